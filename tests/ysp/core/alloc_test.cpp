#include "ysp/core/alloc.h"

#include <gtest/gtest.h>

#include <stdint.h>
#include <stdlib.h>

namespace alloc_test {

namespace {

TEST(Alloc, AlignedFloatsAreZeroedOnVectorBoundary)
{
    for (int n : {1, 3, 4, 257}) {
        float *p = ysp_aligned_floats(n);
        ASSERT_NE(p, nullptr) << n;
        EXPECT_EQ((uintptr_t)p % 16, 0u) << n;
        for (int i = 0; i < n; ++i)
            EXPECT_EQ(p[i], 0.0f) << n << " at " << i;
        p[n - 1] = 1.0f; /* the whole count is writable (ASan traps otherwise) */
        free(p);
    }
}

TEST(Alloc, EmptyCountsStillAllocate)
{
    for (int64_t n : {int64_t(0), int64_t(-5)}) {
        float *a = ysp_aligned_floats(n);
        int *z = ysp_zalloc<int>(n);
        EXPECT_NE(a, nullptr) << n;
        EXPECT_NE(z, nullptr) << n;
        free(a);
        free(z);
    }
}

/* Counts whose byte size would wrap, or exceed what one object may span on
 * a 32-bit target, are refused before they reach the allocator. */
TEST(Alloc, OversizedCountsAreRefused)
{
    const int64_t too_many = (int64_t)(PTRDIFF_MAX / 4) + 1;
    EXPECT_EQ(ysp_aligned_floats(too_many), nullptr);
    EXPECT_EQ(ysp_zalloc<float>(too_many), nullptr);
    EXPECT_EQ(ysp_zalloc<double>(INT64_MAX), nullptr);
}

TEST(Alloc, ZallocZeroesEveryElement)
{
    struct Pair {
        double a;
        int b;
    };
    Pair *p = ysp_zalloc<Pair>(5);
    ASSERT_NE(p, nullptr);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(p[i].a, 0.0);
        EXPECT_EQ(p[i].b, 0);
    }
    free(p);
}

} // namespace

} // namespace alloc_test
