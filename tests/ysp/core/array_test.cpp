#include "ysp/core/array.h"
#include "ysp/core/vector.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <stdint.h>
#include <stdlib.h>
#include <vector>

namespace array_test {

namespace {

const std::vector<unsigned> kCapacities = {2, 2, 4, 4, 8, 8, 8, 8, 16};

TEST(Array, GrowsFromZeroAndKeepsValues)
{
    ysp_heap_t *h = ysp_heap_new(4096);
    ysp_array_t *a = ysp_array_new_h(h, 0, sizeof(double));
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->capacity, 0u);
    for (int i = 0; i < (int)kCapacities.size(); ++i) {
        double v = i * 1.5;
        auto *slot = (double *)(i % 2 ? ysp_array_push2(a, &v) : ysp_array_push(a));
        ASSERT_NE(slot, nullptr);
        *slot = v;
        EXPECT_EQ(a->capacity, kCapacities[i]);
        EXPECT_EQ(a->count, i + 1);
    }
    for (int i = 0; i < a->count; ++i)
        EXPECT_EQ(((double *)a->slot)[i], i * 1.5);
    ysp_heap_delete(h);
}

TEST(LArray, GrowsZeroFilledAndKeepsValues)
{
    ysp_larray_t *a = ysp_larray_new(0, sizeof(int));
    ASSERT_NE(a, nullptr);
    for (int i = 0; i < (int)kCapacities.size(); ++i) {
        int v = 100 + i;
        int *slot = (int *)ysp_larray_push2(a, &v);
        ASSERT_NE(slot, nullptr);
        EXPECT_EQ(*slot, v);
        EXPECT_EQ(a->capacity, kCapacities[i]);
        // The room above count is zeroed.
        for (unsigned k = a->count; k < a->capacity; ++k)
            EXPECT_EQ(((int *)a->slot)[k], 0);
    }
    for (int i = 0; i < a->count; ++i)
        EXPECT_EQ(((int *)a->slot)[i], 100 + i);
    EXPECT_EQ(ysp_larray_delete(a), 0);
}

TEST(Vector, CountInWordZeroAndZeroedValuesFromOne)
{
    for (int n : {0, 1, 5, 6}) {
        float *v = ysp_vector_new(n);
        ASSERT_NE(v, nullptr);
        EXPECT_EQ(ysp_vector_size(v), n);
        for (int i = 1; i <= n; ++i)
            EXPECT_EQ(v[i], 0.0f);
        if (n)
            v[n] = 1.0f; // last element is writable (sanitizer build)
        free(v);
    }
}

// Counts whose 4 (n + 1) bytes pass SIZE_MAX exist only with a 32-bit
// size_t; they must be refused, not wrapped round to a small allocation.
TEST(Vector, CountBeyondTheAddressSpaceIsRefused)
{
    int tried = 0;
    for (int n : {(1 << 30) - 1, 1 << 30, INT_MAX}) {
        if ((uint64_t)4 * ((uint64_t)n + 1) + 7 <= SIZE_MAX)
            continue; // fits: far too large to allocate in a test
        EXPECT_EQ(ysp_vector_new(n), nullptr) << n;
        ++tried;
    }
    if (!tried)
        GTEST_SKIP() << "every int count fits a 64-bit size_t";
}

} // namespace

} // namespace array_test
