/*
 * Checks the mutex-guarded pool first from one thread and then from several at once. The callbacks
 * count creations and destructions in g_counts, and the tests compare those totals with the lists
 * of the inner hoard. Those lists are read directly, without the lock, which works because no
 * other thread is running at that point.
 */
#include "ysp/core/lockhoard.h"

#include <gtest/gtest.h>
#include <stddef.h>
#include <thread>
#include <vector>

namespace lockhoard_test {

namespace {

struct Obj {
    int id;
    ysp_queue_node_t link;
};

// Only touched by the callbacks, which run under the pool's mutex.
struct Counts {
    int created = 0;
    int destroyed = 0;
};
Counts g_counts;

void *obj_new(void *user)
{
    auto *c = (Counts *)user;
    return new Obj{++c->created, {}};
}

int obj_delete(void *o)
{
    ++g_counts.destroyed;
    delete (Obj *)o;
    return 0;
}

struct LockHoardTest : ::testing::Test {
    ysp_lockhoard_t pool;
    void init(int max_free)
    {
        // The counters outlive a single test, so each one starts them from zero again.
        g_counts = Counts{};
        ASSERT_EQ(ysp_lockhoard_init(&pool, offsetof(Obj, link), max_free, obj_new, obj_delete,
                                     &g_counts),
                  0);
    }
};

TEST_F(LockHoardTest, KeepsAtMostMaxFreeReturnedObjects)
{
    init(100);
    std::vector<void *> out;
    for (int i = 0; i < 150; ++i)
        out.push_back(ysp_lockhoard_pop(&pool));
    for (void *o : out)
        EXPECT_EQ(ysp_lockhoard_push(&pool, o), 0);
    EXPECT_EQ(g_counts.created, 150);
    // Of 150 returned objects the first 100 fill the free list and the other 50 are destroyed on
    // return.
    EXPECT_EQ(g_counts.destroyed, 50);
    EXPECT_EQ(pool.hoard.free_count, 100);
    // Reuse instead of creating.
    void *again = ysp_lockhoard_pop(&pool);
    EXPECT_EQ(g_counts.created, 150);
    ysp_lockhoard_push(&pool, again);
    EXPECT_EQ(ysp_lockhoard_clean(&pool), 0);
    // The reused object went back before the clean, so 100 free ones are destroyed on top of the
    // earlier 50.
    EXPECT_EQ(g_counts.destroyed, 150);
}

TEST_F(LockHoardTest, ThreadsSharingThePoolLoseNothing)
{
    init(5);
    // Up to 4 * 3 = 12 objects can be out at once against a free limit of 5, so the threads can
    // hit both reuse and destruction.
    constexpr int threads = 4, rounds = 2000, held = 3;
    std::vector<std::thread> ts;
    for (int t = 0; t < threads; ++t)
        ts.emplace_back([this] {
            for (int r = 0; r < rounds; ++r) {
                void *o[held];
                for (void *&p : o)
                    p = ysp_lockhoard_pop(&pool);
                for (void *p : o)
                    ysp_lockhoard_push(&pool, p);
            }
        });
    for (auto &t : ts)
        t.join();
    EXPECT_EQ(pool.hoard.use_count, 0);
    EXPECT_LE(pool.hoard.free_count, 5);
    // Nothing is in use any more, so an object created but not destroyed must be on the free list;
    // a lost or doubly freed one would break the equality.
    EXPECT_EQ(g_counts.created - g_counts.destroyed, pool.hoard.free_count);
    ysp_lockhoard_clean(&pool);
    EXPECT_EQ(g_counts.created, g_counts.destroyed);
}

} // namespace

} // namespace lockhoard_test
