#include "ysp/core/thread.h"

#include <atomic>
#include <errno.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <string>
#include <sys/syscall.h>
#include <unistd.h>
#include "tests/support/wait.h"

namespace thread_test {

namespace {

int gettid_now()
{
    return (int)syscall(SYS_gettid);
}

struct Gate {
    sem_t open;
    int seen_tid = 0;
    Gate() { sem_init(&open, 0, 0); }
    ~Gate() { sem_destroy(&open); }
};

int wait_at_gate(void *user, ysp_thread_t *)
{
    auto *g = (Gate *)user;
    g->seen_tid = gettid_now();
    while (sem_wait(&g->open) != 0) {
    }
    return 7;
}

TEST(Thread, StartReturnsWithTheThreadRunningAndItsTidStored)
{
    Gate gate;
    ysp_thread_t t;
    ASSERT_EQ(ysp_thread_init(&t, wait_at_gate, &gate), 0);
    EXPECT_EQ(t.state.load(), YSP_THREAD_CREATED);
    ASSERT_EQ(ysp_thread_start(&t), 0);
    // The route is held at the gate, so the thread cannot have finished.
    EXPECT_EQ(t.state.load(), YSP_THREAD_RUNNING);
    EXPECT_GT(t.tid, 0);
    EXPECT_NE(t.tid, gettid_now());
    sem_post(&gate.open);
    EXPECT_EQ(ysp_thread_join(&t), 0);
    EXPECT_EQ(t.state.load(), YSP_THREAD_FINISHED);
    EXPECT_EQ(gate.seen_tid, t.tid);
    EXPECT_EQ(t.handle, (pthread_t)0);
    EXPECT_EQ(ysp_thread_join(&t), 0); // joined once only
}

TEST(Thread, JoinOfANeverStartedRecordAndANullRoute)
{
    ysp_thread_t t;
    ASSERT_EQ(ysp_thread_init(&t, nullptr, nullptr), 0);
    EXPECT_EQ(ysp_thread_join(&t), 0);
    ASSERT_EQ(ysp_thread_start(&t), 0);
    EXPECT_EQ(ysp_thread_join(&t), 0);
    EXPECT_EQ(t.state.load(), YSP_THREAD_FINISHED);
}

// Restores the process-wide hook whatever the test does.
struct HookGuard {
    explicit HookGuard(ysp_thread_create_f f) { ysp_thread_create_hook = f; }
    ~HookGuard() { ysp_thread_create_hook = nullptr; }
};

int refuse(pthread_t *, void *(*)(void *), void *)
{
    return EAGAIN;
}

TEST(Thread, CreationFailureIsReportedAndTheRecordCanStartAgain)
{
    Gate gate;
    ysp_thread_t t;
    ysp_thread_init(&t, wait_at_gate, &gate);
    {
        HookGuard hook(refuse);
        testing::internal::CaptureStdout();
        EXPECT_EQ(ysp_thread_start(&t), EAGAIN);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find("create thread failed.\n"), std::string::npos) << out;
    }
    EXPECT_EQ(t.state.load(), YSP_THREAD_CREATED);
    EXPECT_EQ(ysp_thread_join(&t), 0);
    ASSERT_EQ(ysp_thread_start(&t), 0);
    sem_post(&gate.open);
    EXPECT_EQ(ysp_thread_join(&t), 0);
    EXPECT_EQ(gate.seen_tid, t.tid);
}

// A signal that reaches the starter while it waits for the handshake must not
// make the start fail. The hook's thread waits until the starter sleeps (in
// the handshake wait), interrupts it, and only then runs the real routine.
struct Interrupter {
    pthread_t starter;
    int starter_tid;
    void *(*routine)(void *);
    void *arg;
};
Interrupter g_int;
std::atomic<int> g_caught{0};

void on_usr1(int)
{
    g_caught.fetch_add(1);
}

char task_state(int tid)
{
    char path[64];
    snprintf(path, sizeof path, "/proc/self/task/%d/stat", tid);
    FILE *f = fopen(path, "r");
    if (!f)
        return '?';
    char state = '?';
    // "tid (comm) S ...": the state follows the last ')'.
    char buf[512];
    size_t n = fread(buf, 1, sizeof buf - 1, f);
    fclose(f);
    buf[n] = 0;
    if (const char *p = strrchr(buf, ')'); p && p[1] && p[2])
        state = p[2];
    return state;
}

void *interrupt_then_run(void *)
{
    /* Bounded: a failed wait shows in the test's checks, not as a hang. */
    ysp_test::wait_until([] { return task_state(g_int.starter_tid) == 'S'; });
    pthread_kill(g_int.starter, SIGUSR1);
    ysp_test::wait_until([] { return g_caught.load() != 0; });
    return g_int.routine(g_int.arg);
}

int create_interrupting(pthread_t *handle, void *(*routine)(void *), void *arg)
{
    g_int.routine = routine;
    g_int.arg = arg;
    return pthread_create(handle, nullptr, interrupt_then_run, nullptr);
}

TEST(Thread, StartSurvivesASignalDuringTheHandshake)
{
    struct sigaction sa = {}, old = {};
    sa.sa_handler = on_usr1;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0; // no restart: the wait sees EINTR
    ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);
    g_int.starter = pthread_self();
    g_int.starter_tid = gettid_now();
    g_caught = 0;

    Gate gate;
    ysp_thread_t t;
    ysp_thread_init(&t, wait_at_gate, &gate);
    {
        HookGuard hook(create_interrupting);
        EXPECT_EQ(ysp_thread_start(&t), 0);
    }
    EXPECT_EQ(g_caught.load(), 1);
    EXPECT_EQ(t.state.load(), YSP_THREAD_RUNNING);
    sem_post(&gate.open);
    EXPECT_EQ(ysp_thread_join(&t), 0);
    EXPECT_EQ(gate.seen_tid, t.tid);
    sigaction(SIGUSR1, &old, nullptr);
}

} // namespace

} // namespace thread_test
