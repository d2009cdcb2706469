/*
 * Checks the deadline arithmetic and the acquire and release helpers of the semaphore wrapper. The
 * deadline tests pass in a fixed time, so they read no clock and repeat exactly. The others run on
 * a real sem_t that starts at zero, and read a zero return as success.
 */
#include "ysp/core/sem.h"

#include <gtest/gtest.h>
#include <stdint.h>
#include <thread>
#include <vector>

namespace sem_test {

namespace {

constexpr int64_t ns_per_s = 1000000000;

int64_t total_ns(const timespec &t)
{
    return (int64_t)t.tv_sec * ns_per_s + t.tv_nsec;
}

// Every millisecond offset against current times that leave exactly that
// much of the second, so the carry boundary is hit for each ms.
TEST(SemDeadline, EqualsNowPlusMsAndStaysNormalised)
{
    std::vector<long> nows = {0, 1, 999999999};
    // k = 1 gives 999000000 and k = 999 gives 1000000, so a wait of k ms lands exactly on the next
    // second.
    for (long k = 1; k <= 999; ++k)
        nows.push_back(ns_per_s - k * 1000000);
    int bad = 0;
    for (long nsec : nows) {
        for (int ms = 0; ms < 2100; ++ms) {
            timespec now{1700000000, nsec}, d{};
            ysp_sem_deadline(&now, ms, &d);
            bool ok = d.tv_nsec >= 0 && d.tv_nsec < ns_per_s &&
                      total_ns(d) == total_ns(now) + (int64_t)ms * 1000000;
            // bad counts every mismatch, but the messages stop after five.
            if (!ok && bad++ < 5)
                ADD_FAILURE() << "now.nsec=" << nsec << " ms=" << ms << " -> " << d.tv_sec << "."
                              << d.tv_nsec;
        }
    }
    EXPECT_EQ(bad, 0);
}

TEST(SemDeadline, ExactFillOfTheSecondCarries)
{
    timespec now{10, 500000000}, d{};
    ysp_sem_deadline(&now, 500, &d);
    EXPECT_EQ(d.tv_sec, 11);
    EXPECT_EQ(d.tv_nsec, 0);
}

struct Sem {
    sem_t s;
    Sem() { sem_init(&s, 0, 0); }
    ~Sem() { sem_destroy(&s); }
    int value()
    {
        int v = -1;
        sem_getvalue(&s, &v);
        return v;
    }
};

TEST(Sem, ZeroWaitFailsOnEmptyAndTakesAPost)
{
    Sem sem;
    EXPECT_NE(ysp_sem_acquire(&sem.s, 0), 0);
    EXPECT_EQ(ysp_sem_release(&sem.s, 1), 0);
    EXPECT_EQ(ysp_sem_acquire(&sem.s, 0), 0);
    EXPECT_NE(ysp_sem_acquire(&sem.s, 0), 0);
}

TEST(Sem, ReleaseOfNothingOrLessPostsNothing)
{
    Sem sem;
    EXPECT_EQ(ysp_sem_release(&sem.s, 0), 0);
    EXPECT_EQ(ysp_sem_release(&sem.s, -3), 0);
    EXPECT_EQ(sem.value(), 0);
}

TEST(Sem, ReleaseOfThreeLetsThreeUnlimitedWaitersThrough)
{
    Sem sem;
    int got[3] = {-1, -1, -1};
    std::vector<std::thread> waiters;
    // Each thread writes only its own element, and the joins come before the reads, so no lock is
    // needed. The release may run before a thread waits; the count then keeps the post for it.
    for (int &g : got)
        waiters.emplace_back([&sem, &g] { g = ysp_sem_acquire(&sem.s, -1); });
    EXPECT_EQ(ysp_sem_release(&sem.s, 3), 0);
    for (auto &t : waiters)
        t.join();
    for (int g : got)
        EXPECT_EQ(g, 0);
    EXPECT_EQ(sem.value(), 0);
}

} // namespace

} // namespace sem_test
