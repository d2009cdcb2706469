/*
 * Checks a plain locked queue and a blocking queue built from such a queue plus a semaphore. Nodes
 * are intrusive: the tests own the Items, push the address of their link, and turn a popped node
 * back into its Item with item_of. A blocking pop ends in one of three ways: a node, null with
 * timed_out 1, or null with timed_out 0 after a wake. The last test runs many threads at once and
 * checks that no node is lost, repeated or reordered.
 */
#include "ysp/core/blockqueue.h"

#include <chrono>
#include <gtest/gtest.h>
#include <stddef.h>
#include <thread>
#include <vector>

namespace blockqueue_test {

namespace {

// The queue links through this struct instead of copying it, so an Item must stay at its address
// for as long as it is queued.
struct Item {
    int producer;
    int seq;
    ysp_queue_node_t link;
};

// Null is passed through, since subtracting the link offset from it would give a bogus non-null
// Item.
Item *item_of(ysp_queue_node_t *n)
{
    return n ? ysp_queue_data(n, Item, link) : nullptr;
}

TEST(LockQueue, FirstInFirstOutAndNullWhenEmpty)
{
    ysp_lockqueue_t q;
    ASSERT_EQ(ysp_lockqueue_init(&q), 0);
    EXPECT_EQ(ysp_lockqueue_pop(&q), nullptr);
    Item a{0, 1, {}}, b{0, 2, {}};
    EXPECT_EQ(ysp_lockqueue_push(&q, &a.link), 0);
    EXPECT_EQ(ysp_lockqueue_push(&q, &b.link), 0);
    EXPECT_EQ(q.queue.length, 2);
    EXPECT_EQ(item_of(ysp_lockqueue_pop(&q)), &a);
    EXPECT_EQ(item_of(ysp_lockqueue_pop(&q)), &b);
    EXPECT_EQ(ysp_lockqueue_pop(&q), nullptr);
    EXPECT_EQ(ysp_lockqueue_clean(&q), 0);
}

struct BlockQueueTest : ::testing::Test {
    ysp_blockqueue_t q;
    void SetUp() override { ASSERT_EQ(ysp_blockqueue_init(&q), 0); }
    void TearDown() override { ysp_blockqueue_clean(&q); }
};

TEST_F(BlockQueueTest, ZeroWaitOnEmptyTimesOut)
{
    int timed_out = 0;
    EXPECT_EQ(ysp_blockqueue_pop(&q, 0, &timed_out), nullptr);
    EXPECT_EQ(timed_out, 1);
    EXPECT_EQ(ysp_blockqueue_pop(&q, 0, nullptr), nullptr); // no flag wanted
}

TEST_F(BlockQueueTest, TwoPushesThreePopsGiveBothThenATimeOut)
{
    Item a{0, 1, {}}, b{0, 2, {}};
    EXPECT_EQ(ysp_blockqueue_push(&q, &a.link), 0);
    EXPECT_EQ(ysp_blockqueue_push(&q, &b.link), 0);
    // The -1 start shows that pop writes the flag on success too, and not just on a time-out.
    int timed_out = -1;
    EXPECT_EQ(item_of(ysp_blockqueue_pop(&q, 100, &timed_out)), &a);
    EXPECT_EQ(timed_out, 0);
    EXPECT_EQ(item_of(ysp_blockqueue_pop(&q, 100, &timed_out)), &b);
    EXPECT_EQ(timed_out, 0);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(ysp_blockqueue_pop(&q, 100, &timed_out), nullptr);
    auto waited = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(timed_out, 1);
    // The deadline is on the realtime clock; allow for its granularity.
    EXPECT_GE(waited, std::chrono::milliseconds(95));
    // The upper bound is loose so that a busy machine does not fail the test.
    EXPECT_LT(waited, std::chrono::seconds(20));
}

// A wake is remembered although nobody waits yet: the first pop uses it up and reports no
// time-out, the second finds nothing left.
TEST_F(BlockQueueTest, WakeOnEmptyReleasesOnePopOnly)
{
    EXPECT_EQ(ysp_blockqueue_wake(&q), 0);
    int timed_out = -1;
    EXPECT_EQ(ysp_blockqueue_pop(&q, 0, &timed_out), nullptr);
    EXPECT_EQ(timed_out, 0);
    EXPECT_EQ(ysp_blockqueue_pop(&q, 0, &timed_out), nullptr);
    EXPECT_EQ(timed_out, 1);
}

TEST_F(BlockQueueTest, UnlimitedWaitEndsWithAPushOrAWake)
{
    Item a{0, 1, {}};
    ysp_queue_node_t *got = nullptr;
    int timed_out = -1;
    // Push and pop may happen in either order here; the outcome must be the same.
    std::thread consumer([&] { got = ysp_blockqueue_pop(&q, -1, &timed_out); });
    ysp_blockqueue_push(&q, &a.link);
    consumer.join();
    EXPECT_EQ(item_of(got), &a);
    EXPECT_EQ(timed_out, 0);

    // Preset to a real node, so a null afterwards must come from the woken pop.
    got = &a.link;
    timed_out = -1;
    std::thread woken([&] { got = ysp_blockqueue_pop(&q, -1, &timed_out); });
    ysp_blockqueue_wake(&q);
    woken.join();
    EXPECT_EQ(got, nullptr);
    EXPECT_EQ(timed_out, 0);
}

// Many producers and consumers: every node arrives exactly once, each
// producer's nodes in its own order, and one wake per consumer ends them all.
TEST_F(BlockQueueTest, ManyProducersManyConsumersConserveNodes)
{
    constexpr int producers = 4, consumers = 4, per_producer = 5000;
    // Sized once and not resized later, because the queue holds pointers into it.
    std::vector<Item> items(producers * per_producer);
    for (int p = 0; p < producers; ++p)
        for (int s = 0; s < per_producer; ++s)
            items[p * per_producer + s] = Item{p, s, {}};

    struct Seen {
        std::vector<int> count;
        bool in_order = true;
        int wakes = 0;
    };
    // One slot per consumer, so the threads record results without a lock; they are read after the
    // joins.
    std::vector<Seen> seen(consumers);
    std::vector<std::thread> threads;
    for (int c = 0; c < consumers; ++c)
        threads.emplace_back([&, c] {
            Seen &me = seen[c];
            me.count.assign(items.size(), 0);
            std::vector<int> last(producers, -1);
            for (;;) {
                int timed_out = -1;
                Item *it = item_of(ysp_blockqueue_pop(&q, -1, &timed_out));
                if (!it) {
                    me.wakes += timed_out == 0;
                    break;
                }
                // One consumer sees a subset of a producer's nodes, so seq may skip values but
                // must rise.
                me.in_order &= it->seq > last[it->producer];
                last[it->producer] = it->seq;
                ++me.count[it->producer * per_producer + it->seq];
            }
        });
    std::vector<std::thread> pushers;
    for (int p = 0; p < producers; ++p)
        pushers.emplace_back([&, p] {
            for (int s = 0; s < per_producer; ++s)
                ysp_blockqueue_push(&q, &items[p * per_producer + s].link);
        });
    for (auto &t : pushers)
        t.join();
    // Sent after all pushes are done; earlier wakes could end every consumer while nodes were
    // still to come.
    for (int c = 0; c < consumers; ++c)
        ysp_blockqueue_wake(&q);
    for (auto &t : threads)
        t.join();

    int wrong = 0;
    for (size_t i = 0; i < items.size(); ++i) {
        int total = 0;
        for (auto &s : seen)
            total += s.count[i];
        wrong += total != 1;
    }
    EXPECT_EQ(wrong, 0);
    for (auto &s : seen) {
        EXPECT_TRUE(s.in_order);
        EXPECT_EQ(s.wakes, 1);
    }
    EXPECT_EQ(q.lockqueue.queue.length, 0);
    // 20000 pushes and 4 wakes were matched by 20004 pops, so the semaphore must be back at zero.
    int value = -1;
    sem_getvalue(&q.sem, &value);
    EXPECT_EQ(value, 0);
}

} // namespace

} // namespace blockqueue_test
