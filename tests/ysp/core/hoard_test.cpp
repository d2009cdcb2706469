/*
 * Runs an object pool through its limits using callbacks that create, destroy and count small heap
 * objects. The pool links objects through the node embedded in each, which is why init passes the
 * offset of link. Fixture tests run twice, once for each form of delete callback, and must call
 * init before they touch the pool. Both forms add to the same Counts, so the expectations are
 * shared.
 */
#include "ysp/core/hoard.h"

#include <gtest/gtest.h>
#include <stddef.h>

namespace hoard_test {

namespace {

struct Obj {
    int id;
    ysp_queue_node_t link;
};

struct Counts {
    int created = 0;
    int destroyed = 0;
    bool fail_new = false;
};

Counts *g_counts; // for the one-argument delete callback

void *obj_new(void *user)
{
    auto *c = (Counts *)user;
    if (c->fail_new)
        return nullptr;
    // The increment comes first, so ids start at 1 and equal the number of objects created so far.
    return new Obj{++c->created, {}};
}

int obj_delete(void *o)
{
    ++g_counts->destroyed;
    delete (Obj *)o;
    return 0;
}

int obj_delete2(void *user, void *o)
{
    ++((Counts *)user)->destroyed;
    delete (Obj *)o;
    return 0;
}

struct HoardTest : ::testing::TestWithParam<bool> {
    Counts counts;
    ysp_hoard_t h;
    void init(int max_free)
    {
        g_counts = &counts;
        if (GetParam())
            ysp_hoard_init2(&h, offsetof(Obj, link), max_free, obj_new, obj_delete2, &counts);
        else
            ysp_hoard_init(&h, offsetof(Obj, link), max_free, obj_new, obj_delete, &counts);
    }
};

TEST_P(HoardTest, MaxFreeZeroDestroysEveryPushedObject)
{
    init(0);
    Obj *a = (Obj *)ysp_hoard_pop(&h);
    Obj *b = (Obj *)ysp_hoard_pop(&h);
    EXPECT_EQ(h.use_count, 2);
    ysp_hoard_push(&h, a);
    ysp_hoard_push(&h, b);
    EXPECT_EQ(counts.destroyed, 2);
    EXPECT_EQ(h.use_count, 0);
    EXPECT_EQ(h.free_count, 0);
    // Both objects are already gone, so cleaning must not destroy them a second time.
    ysp_hoard_clean(&h);
    EXPECT_EQ(counts.destroyed, 2);
}

TEST_P(HoardTest, KeepsMaxFreeReusesLastInFirstOutAndCleansEverything)
{
    init(2);
    Obj *o[4];
    for (Obj *&p : o)
        p = (Obj *)ysp_hoard_pop(&h);
    EXPECT_EQ(counts.created, 4);
    // Push from the middle of the in-use stack, not just its top.
    ysp_hoard_push(&h, o[1]);
    ysp_hoard_push(&h, o[0]);
    // The limit is 2 and o[1] and o[0] already fill the free list, so this push destroys o[2]
    // instead of keeping it.
    ysp_hoard_push(&h, o[2]); // third free one: destroyed
    EXPECT_EQ(counts.destroyed, 1);
    EXPECT_EQ(h.free_count, 2);
    EXPECT_EQ(h.use_count, 1);
    // o[0] was pushed after o[1], so it comes back first.
    EXPECT_EQ(ysp_hoard_pop(&h), o[0]);
    EXPECT_EQ(ysp_hoard_pop(&h), o[1]);
    EXPECT_EQ(counts.created, 4);
    ysp_hoard_push(&h, o[1]);
    // In use: o[3], o[0]; free: o[1].
    ysp_hoard_clean(&h);
    // One object went on the overflowing push; cleaning adds the two still in use and the one
    // free, 1 + 2 + 1 = 4.
    EXPECT_EQ(counts.destroyed, 4);
    EXPECT_EQ(h.free_count, 0);
    EXPECT_EQ(h.use_count, 0);
    EXPECT_EQ(h.free_top, nullptr);
    EXPECT_EQ(h.use_top, nullptr);

    // A cleaned pool is reusable and does not believe it still holds objects.
    Obj *again = (Obj *)ysp_hoard_pop(&h);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->id, 5);
    ysp_hoard_push(&h, again);
    ysp_hoard_clean(&h);
    EXPECT_EQ(counts.destroyed, 5);
}

TEST_P(HoardTest, FailingOrMissingCreatorGivesNull)
{
    init(2);
    counts.fail_new = true;
    EXPECT_EQ(ysp_hoard_pop(&h), nullptr);
    EXPECT_EQ(h.use_count, 0);
    // With fail_new switched off again, the null below can come only from the absent creator.
    h.new_f = nullptr;
    counts.fail_new = false;
    EXPECT_EQ(ysp_hoard_pop(&h), nullptr);
}

INSTANTIATE_TEST_SUITE_P(DeleteKinds, HoardTest, ::testing::Values(false, true));

TEST(Hoard, NoDestroyFunctionForgetsObjectsAndNullCleanIsAccepted)
{
    Obj o{1, {}};
    ysp_hoard_t h;
    // The creator returns its user pointer, so the pooled object is the local o. With a limit of 0
    // and no delete callback, push has to drop it without freeing stack memory.
    ysp_hoard_init(&h, offsetof(Obj, link), 0, [](void *u) -> void * { return u; }, nullptr, &o);
    EXPECT_EQ(ysp_hoard_pop(&h), &o);
    EXPECT_EQ(ysp_hoard_push(&h, &o), 0);
    EXPECT_EQ(h.use_count, 0);
    EXPECT_EQ(ysp_hoard_clean(nullptr), 0);
}

} // namespace

} // namespace hoard_test
