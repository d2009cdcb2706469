/*
 * Checks the in-place sort and its int comparator against std::sort, on a small thread stack, and
 * on structs with equal or NaN keys. The int form takes a count. The generic form takes pointers
 * to the first and last items, a comparator returning a signed float, and one spare item as
 * scratch.
 */
#include "ysp/core/sort.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <gtest/gtest.h>
#include <pthread.h>
#include <random>
#include <vector>

namespace sort_test {

namespace {

std::vector<int> sorted_copy(std::vector<int> v)
{
    std::sort(v.begin(), v.end());
    return v;
}

TEST(Qsort, IntsMatchStdSort)
{
    std::mt19937 rng(3);
    std::vector<std::vector<int>> inputs = {{}, {5}, {3, 1, 2}, {INT_MAX, -1, INT_MIN, 0, INT_MAX, INT_MIN}};
    std::vector<int> random(10000), ascending(3000), descending(3000), equal(3000, 42);
    for (int &x : random)
        x = (int)rng();
    for (int i = 0; i < (int)ascending.size(); ++i)
        ascending[i] = i;
    for (int i = 0; i < (int)descending.size(); ++i)
        descending[i] = -i;
    for (auto *v : {&random, &ascending, &descending, &equal})
        inputs.push_back(*v);
    for (auto &in : inputs) {
        std::vector<int> v = in;
        ysp_qsort_int(v.data(), (int)v.size());
        EXPECT_EQ(v, sorted_copy(in)) << "n=" << in.size();
    }
}

// Sorted input is the worst case of a last-item pivot: recursing into the
// larger side would need one frame per item. A small thread stack shows it.
TEST(Qsort, SortedInputRunsInASmallStack)
{
    // Static storage lets the thread function below use v without a capture; a capturing lambda
    // would not convert to the function pointer pthread_create takes.
    static std::vector<int> v(10000);
    for (int i = 0; i < (int)v.size(); ++i)
        v[i] = i;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // 131072 bytes for 10000 items is about 13 bytes each, too little for a stack frame per item.
    pthread_attr_setstacksize(&attr, 128 * 1024);
    pthread_t t;
    ASSERT_EQ(pthread_create(
                  &t, &attr,
                  [](void *) -> void * {
                      ysp_qsort_int(v.data(), (int)v.size());
                      return nullptr;
                  },
                  nullptr),
              0);
    pthread_join(t, nullptr);
    pthread_attr_destroy(&attr);
    EXPECT_TRUE(std::is_sorted(v.begin(), v.end()));
}

TEST(Qsort, IntCompareDoesNotOverflow)
{
    // INT_MAX - (-1) and INT_MIN - 1 both leave the int range, so a plain int subtraction could
    // report the wrong sign.
    int a = INT_MAX, b = -1, c = INT_MIN, d = 1;
    EXPECT_GT(ysp_int_cmp(nullptr, &a, &b), 0.0f);
    EXPECT_LT(ysp_int_cmp(nullptr, &c, &d), 0.0f);
    int x = 7, y = 3;
    EXPECT_EQ(ysp_int_cmp(nullptr, &x, &y), 4.0f);
    EXPECT_EQ(ysp_int_cmp(nullptr, &y, &x), -4.0f);
    EXPECT_EQ(ysp_int_cmp(nullptr, &x, &x), 0.0f);
}

struct Rec {
    float key;
    int tag;
};

// Orders by ascending key. If either key is NaN the difference is NaN, and both < 0 and > 0 are
// false.
float rec_cmp(void *, void *a, void *b)
{
    return ((Rec *)a)->key - ((Rec *)b)->key;
}

TEST(Qsort, WideItemsAndNanAsUnordered)
{
    std::vector<Rec> v = {{3, 0}, {1, 1}, {2, 2}, {1, 3}, {0, 4}};
    Rec tmp;
    // The second pointer is the last item itself, not one past it.
    ysp_qsort(&v[0], &v[v.size() - 1], sizeof(Rec), rec_cmp, nullptr, &tmp);
    // Only keys are compared, as tags 1 and 3 share key 1 and may end up in either order.
    for (size_t i = 1; i < v.size(); ++i)
        EXPECT_LE(v[i - 1].key, v[i].key);

    // A NaN is never moved in a partition pass that cannot order it; the
    // sort must terminate and keep every item.
    std::vector<Rec> w = {{2, 0}, {NAN, 1}, {1, 2}, {3, 3}};
    ysp_qsort(&w[0], &w[w.size() - 1], sizeof(Rec), rec_cmp, nullptr, &tmp);
    std::vector<int> tags;
    for (auto &r : w)
        tags.push_back(r.tag);
    std::sort(tags.begin(), tags.end());
    EXPECT_EQ(tags, (std::vector<int>{0, 1, 2, 3}));
}

} // namespace

} // namespace sort_test
