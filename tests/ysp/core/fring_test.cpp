/*
 * Checks a ring of floats that keeps one value fewer than its capacity and reports the maximum of
 * what it holds. Fixed cases cover small rings and reset, and a longer run is compared with a
 * maximum computed from the full history.
 */
#include "ysp/core/fring.h"

#include <gtest/gtest.h>
#include <vector>

namespace fring_test {

namespace {

struct RingCase {
    int capacity;
    std::vector<float> pushes;
    int used;
    float max;
};

TEST(Fring, HoldsCapacityLessOneMostRecentValues)
{
    // An empty ring reports -1000000 as its maximum. A capacity of 1 leaves no room, so it stays
    // empty after any push.
    const RingCase cases[] = {
        {5, {}, 0, -1000000.0f},
        {5, {1, 2, 3, 4, 5}, 4, 5.0f},
        {5, {9, 1, 2, 3, 4}, 4, 4.0f}, // 9 has dropped out
        {5, {-3, -7}, 2, -3.0f},
        {2, {4, 1}, 1, 1.0f},
        {1, {7, 8}, 0, -1000000.0f},
    };
    for (const RingCase &c : cases) {
        ysp_fring_t *r = ysp_fring_new(c.capacity);
        ASSERT_NE(r, nullptr);
        for (float v : c.pushes)
            ysp_fring_push2(r, v);
        EXPECT_EQ(r->used, c.used) << c.capacity;
        EXPECT_EQ(ysp_fring_max(r), c.max) << c.capacity;
        EXPECT_GE(r->start, 0);
        EXPECT_LT(r->start, c.capacity);
        ysp_fring_reset(r);
        EXPECT_EQ(ysp_fring_max(r), -1000000.0f);
        ysp_fring_delete(r);
    }
    EXPECT_EQ(ysp_fring_new(0), nullptr);
}

TEST(Fring, LongRunMatchesMaxOfLastValues)
{
    ysp_fring_t *r = ysp_fring_new(4);
    std::vector<float> all;
    for (int i = 0; i < 50; ++i) {
        float v = (float)((i * 37) % 11);
        all.push_back(v);
        ysp_fring_push2(r, v);
        float want = -1000000.0f;
        // Capacity 4 means the last three values count, fewer during the first two rounds.
        for (size_t k = all.size() >= 3 ? all.size() - 3 : 0; k < all.size(); ++k)
            want = std::max(want, all[k]);
        ASSERT_EQ(ysp_fring_max(r), want) << i;
    }
    ysp_fring_delete(r);
}

} // namespace

} // namespace fring_test
