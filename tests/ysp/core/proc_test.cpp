#include "ysp/core/proc.h"

#include "tests/support/tempdir.h"

#include <gtest/gtest.h>
#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace proc_test {

namespace {

// The handler prints on standard output; death tests read standard error.
void raise_with_stdout_on_stderr(int sig)
{
    fflush(stdout); // whatever the runner printed stays out of the match
    dup2(2, 1);
    pid_setup_signal();
    raise(sig);
}

// Re-executing the binary for each death test, unless the runner chose a
// style: qemu-user cannot re-execute a foreign binary and asks for "fast".
void prefer_threadsafe_death_tests()
{
    if (!getenv("GTEST_DEATH_TEST_STYLE"))
        GTEST_FLAG_SET(death_test_style, "threadsafe");
}

TEST(ProcDeathTest, FaultSignalsEndTheProcessWithStatusZero)
{
    prefer_threadsafe_death_tests();
    for (int sig : {SIGSEGV, SIGFPE}) {
        std::string expected = "^proc_process_sig:[0-9]+:[0-9]+: receive " + std::to_string(sig) +
                               " signal\\.\nnot support\n$";
        EXPECT_EXIT(raise_with_stdout_on_stderr(sig), ::testing::ExitedWithCode(0), expected);
    }
}

TEST(ProcDeathTest, BrokenPipeIsReportedAndSurvived)
{
    prefer_threadsafe_death_tests();
    EXPECT_EXIT(
        {
            raise_with_stdout_on_stderr(SIGPIPE);
            fprintf(stderr, "still here\n");
            _exit(3);
        },
        ::testing::ExitedWithCode(3), "receive 13 signal\\.\nstill here\n$");
}

TEST(Proc, DumpStackSaysItCannot)
{
    testing::internal::CaptureStdout();
    ysp_proc_dump_stack();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "not support\n");
}

TEST(Proc, PidFileHoldsTheBareNumber)
{
    TempDir dir;
    std::string path = dir / "run/pid.log";
    EXPECT_EQ(pid_save_file(1234, path.c_str()), 0);
    EXPECT_EQ(read_file(path), "1234");
    EXPECT_EQ(pid_save_file(-7, path.c_str()), 0);
    EXPECT_EQ(read_file(path), "-7");
}

// The test process adopts the orphans (child subreaper), so both the session
// leader and the daemon are reaped here and nothing is left behind. qemu-user
// refuses the subreaper: there init adopts them, and the ids are still checked.
TEST(Proc, DaemonizeLeavesAGrandchildInANewSession)
{
    const bool reaper = prctl(PR_SET_CHILD_SUBREAPER, 1) == 0;
    ASSERT_TRUE(reaper || errno == EINVAL) << strerror(errno);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    fflush(nullptr);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(fds[0]);
        pid_daemonize();
        long ids[3] = {(long)getpid(), (long)getsid(0), (long)getpgrp()};
        ssize_t n = write(fds[1], ids, sizeof ids);
        _exit(n == (ssize_t)sizeof ids ? 0 : 2);
    }
    close(fds[1]);
    long ids[3] = {0, 0, 0};
    ssize_t got = read(fds[0], ids, sizeof ids);
    close(fds[0]);

    int status = -1;
    EXPECT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    ASSERT_EQ(got, (ssize_t)sizeof ids);
    pid_t daemon = (pid_t)ids[0], leader = (pid_t)ids[1];
    // The session leader was the middle process; the daemon is not a leader,
    // so it cannot take a controlling terminal back.
    EXPECT_NE(leader, getsid(0));
    EXPECT_NE(leader, daemon);
    EXPECT_NE(daemon, child);
    EXPECT_EQ(ids[2], leader);
    if (!reaper)
        return;
    for (pid_t p : {leader, daemon}) {
        status = -1;
        EXPECT_EQ(waitpid(p, &status, 0), p);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << p << ": " << status;
    }
    prctl(PR_SET_CHILD_SUBREAPER, 0);
}

} // namespace

} // namespace proc_test
