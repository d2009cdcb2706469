#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "ysp/engines/engine_kit.h"
#include "tests/support/wait.h"

namespace ssl_slot_test {

namespace {

// A stand-in localiser: remembers the hops it was fed, its resets and
// flushes, and reports each hop to the engine's list.
struct FakeSsl {
    int id;
    std::vector<long> *reports; // engine-side, written under the slot's lock
    std::vector<long> hops;
    int resets = 0, flushes = 0;
    static std::atomic<int> alive;
    FakeSsl(int id, std::vector<long> *reports) : id(id), reports(reports) { ++alive; }
    ~FakeSsl() { --alive; }
    void feed(long hop)
    {
        hops.push_back(hop);
        reports->push_back(hop);
    }
};
std::atomic<int> FakeSsl::alive{0};

const ysp_engine_ssl_ops_t fake_ops = {
    [](void *s) { return ++((FakeSsl *)s)->resets, 0; },
    [](void *s) { ++((FakeSsl *)s)->flushes; },
    [](void *s) { return delete (FakeSsl *)s, 0; },
};

struct Slot {
    ysp_engine_ssl_slot_t s;
    Slot() { EXPECT_EQ(ysp_engine_ssl_init(&s), 0); }
    ~Slot() { ysp_engine_ssl_clean(&s); }
    // One engine hop: the localiser call under the lock.
    void hop(long h)
    {
        ysp_engine_ssl_feed(&s, [h](void *ssl) { ((FakeSsl *)ssl)->feed(h); });
    }
};

TEST(EngineSslSlot, EnableFlushResetAndReplace)
{
    std::vector<long> reports;
    {
        Slot slot;
        // No localiser: the bit changes, nothing is fed.
        ysp_engine_ssl_set_enable(&slot.s, 1);
        EXPECT_EQ(slot.s.enable, 1);
        slot.hop(0);
        ysp_engine_ssl_reset(&slot.s);
        EXPECT_EQ(slot.s.enable, 0);

        auto *a = new FakeSsl(1, &reports);
        ysp_engine_ssl_install(&slot.s, a, &fake_ops);
        EXPECT_EQ(a->resets, 1);
        EXPECT_EQ(slot.s.enable, 1);
        slot.hop(1);
        struct {
            int v, enable, flushes;
        } steps[] = {{2, 0, 0}, {3, 1, 0}, {0, 0, 1}, {1, 1, 1}, {-2, 0, 1}, {0, 0, 2}};
        long h = 2;
        for (auto &st : steps) {
            ysp_engine_ssl_set_enable(&slot.s, st.v);
            EXPECT_EQ(slot.s.enable, st.enable) << st.v;
            EXPECT_EQ(a->flushes, st.flushes) << st.v;
            size_t before = a->hops.size();
            slot.hop(h++);
            EXPECT_EQ(a->hops.size(), before + (size_t)st.enable) << st.v;
        }
        ysp_engine_ssl_reset(&slot.s);
        EXPECT_EQ(slot.s.enable, 1);
        EXPECT_EQ(a->resets, 2);

        // A second install replaces the first, which is deleted.
        auto *b = new FakeSsl(2, &reports);
        ysp_engine_ssl_install(&slot.s, b, &fake_ops);
        EXPECT_EQ(FakeSsl::alive, 1);
        slot.hop(100);
        EXPECT_EQ(b->hops, std::vector<long>{100});
    }
    EXPECT_EQ(FakeSsl::alive, 0);
}

// One thread feeds hops while another installs, enables, disables and
// flushes: no race, and a localiser installed while hop h runs is fed
// from hop h + 1 at the latest.
TEST(EngineSslSlotThreaded, InstallAndEnableWhileFeeding)
{
    std::vector<long> reports;
    Slot slot;
    std::atomic<long> done{0}; // hops finished
    std::atomic<bool> stop{false};
    std::thread engine([&] {
        for (long h = 0; !stop; ++h) {
            slot.hop(h);
            done = h + 1;
        }
    });
    struct Seen {
        FakeSsl *ssl;
        long before, after;
    };
    std::vector<Seen> seen;
    for (int round = 0; round < 50; ++round) {
        auto *ssl = new FakeSsl(round, &reports);
        long before = done;
        ysp_engine_ssl_install(&slot.s, ssl, &fake_ops);
        long after = done;
        // Wait until it has been fed, so the next install does not delete it unseen.
        long first = 0;
        const bool fed_in_time = ysp_test::wait_until([&] {
            pthread_mutex_lock(&slot.s.lock);
            bool fed = !ssl->hops.empty();
            first = fed ? ssl->hops.front() : 0;
            pthread_mutex_unlock(&slot.s.lock);
            return fed;
        });
        EXPECT_TRUE(fed_in_time) << round;
        if (!fed_in_time)
            break; // the engine thread is stopped and joined below
        EXPECT_GE(first, before);
        EXPECT_LE(first, after + 1);
        ysp_engine_ssl_set_enable(&slot.s, 0);
        pthread_mutex_lock(&slot.s.lock);
        size_t fed = ssl->hops.size();
        EXPECT_EQ(ssl->flushes, 1);
        pthread_mutex_unlock(&slot.s.lock);
        long mark = done;
        if (!ysp_test::wait_until([&] { return done >= mark + 3; })) {
            ADD_FAILURE() << "engine stalled in round " << round;
            break;
        }
        pthread_mutex_lock(&slot.s.lock);
        EXPECT_EQ(ssl->hops.size(), fed); // disabled: not fed
        pthread_mutex_unlock(&slot.s.lock);
        ysp_engine_ssl_set_enable(&slot.s, round % 2 ? 1 : 3);
    }
    stop = true;
    engine.join();
    EXPECT_EQ(FakeSsl::alive, 1);
    // Reports arrive in hop order.
    for (size_t i = 1; i < reports.size(); ++i) ASSERT_LT(reports[i - 1], reports[i]);
}

} // namespace

} // namespace ssl_slot_test
