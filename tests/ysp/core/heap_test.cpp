#include "ysp/core/heap.h"

#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>

namespace heap_test {

namespace {

int count(const ysp_queue2_t &q)
{
    int n = 0;
    for (ysp_queue2_node_t *p = q.first; p; p = p->next)
        ++n;
    return n;
}

bool inside(const ysp_heap_t *h, const void *p)
{
    for (ysp_queue2_node_t *n = h->blocks.first; n; n = n->next) {
        auto *b = (const ysp_heap_block_t *)n;
        if ((const char *)p >= b->start && (const char *)p < b->end)
            return true;
    }
    return false;
}

struct HeapTest : ::testing::Test {
    ysp_heap_t *h = ysp_heap_new(4096);
    ~HeapTest() override { ysp_heap_delete(h); }
};

TEST_F(HeapTest, RequestSizesAreAlignedAndTrackedWhenTooLarge)
{
    ASSERT_NE(h, nullptr);
    const int fit = h->max_in_block;
    EXPECT_EQ(fit, 4096 - (int)sizeof(ysp_heap_block_t));
    struct Case {
        int bytes;
        bool separate;
    } cases[] = {{1, false}, {16, false}, {fit + 1, true}, {5000, true}, {100, false}};
    int larges = 0;
    for (const Case &c : cases) {
        void *p = ysp_heap_malloc(h, c.bytes);
        ASSERT_NE(p, nullptr) << c.bytes;
        EXPECT_EQ((uintptr_t)p % 16, 0u) << c.bytes;
        memset(p, 0xab, (size_t)c.bytes); // the sanitizer build checks the bounds
        EXPECT_EQ(inside(h, p), !c.separate) << c.bytes;
        larges += c.separate;
        EXPECT_EQ(count(h->larges), larges);
    }
    auto *last = (ysp_heap_large_t *)h->larges.last;
    EXPECT_EQ(last->size, 5000);
}

TEST_F(HeapTest, LargestInBlockRequestComesFromAFreshBlock)
{
    // A fresh block's payload start is rounded up to 16; the full payload fits
    // only when malloc's block and the header size leave it aligned already.
    // Where malloc aligns to 8 that depends on what the process allocated
    // before: the first block, else the one added for the request, else a
    // separate allocation.
    void *p = ysp_heap_malloc(h, h->max_in_block);
    ASSERT_NE(p, nullptr);
    auto aligned_start = [](const ysp_queue2_node_t *n) {
        return (uintptr_t)((const ysp_heap_block_t *)n)->start % 16 == 0;
    };
    EXPECT_EQ(inside(h, p), aligned_start(h->blocks.first) || aligned_start(h->blocks.last));
    EXPECT_EQ((uintptr_t)p % 16, 0u);
}

TEST_F(HeapTest, ZeroOrNegativeSizeGivesNull)
{
    EXPECT_EQ(ysp_heap_malloc(h, 0), nullptr);
    EXPECT_EQ(ysp_heap_malloc(h, -5), nullptr);
    EXPECT_EQ(ysp_heap_zalloc(h, 0), nullptr);
}

TEST_F(HeapTest, ZallocZeroesAndDupStrCopies)
{
    auto *p = (unsigned char *)ysp_heap_zalloc(h, 300);
    for (int i = 0; i < 300; ++i)
        ASSERT_EQ(p[i], 0);
    char *s = ysp_heap_dup_str(h, "main");
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s, "main");
    EXPECT_EQ(ysp_heap_dup_str(h, ""), nullptr);
    EXPECT_EQ(ysp_heap_dup_str(h, nullptr), nullptr);
}

TEST_F(HeapTest, ThreeMissesMoveTheCurrentBlock)
{
    auto *first = (ysp_heap_block_t *)h->blocks.first;
    const int big = h->max_in_block - 64; // two of these never share a block
    ASSERT_NE(ysp_heap_malloc(h, big), nullptr);
    EXPECT_EQ(h->cur, first);
    for (int miss = 1; miss <= 3; ++miss) {
        ASSERT_NE(ysp_heap_malloc(h, big), nullptr);
        EXPECT_EQ(first->miss, (unsigned)miss);
    }
    EXPECT_EQ(count(h->blocks), 4);
    EXPECT_NE(h->cur, first);
    // Small requests still fit in the first block's tail, but the search now
    // starts past it.
    void *p = ysp_heap_malloc(h, 16);
    EXPECT_FALSE((char *)p >= first->start && (char *)p < first->end);
}

TEST_F(HeapTest, BlockWithRoomIsFoundAgainWhenCurrentHasMissedTooOften)
{
    const int big = h->max_in_block - 64;
    auto *b0 = (ysp_heap_block_t *)h->blocks.first;
    ysp_heap_malloc(h, big);
    // Misses on b0 make b1 (created by the second request) current.
    for (int i = 0; i < 3; ++i)
        ysp_heap_malloc(h, big);
    auto *cur = h->cur;
    ASSERT_NE(cur, b0);
    // Fill the current block so that it misses three more times; adding a
    // block then picks the first newer block that has room and few misses.
    for (int i = 0; i < 6; ++i)
        ASSERT_NE(ysp_heap_malloc(h, big), nullptr);
    EXPECT_NE(h->cur, cur);
    EXPECT_LE(h->cur->miss, 2u);
}

TEST(Heap, TooSmallBlockSizeIsRefused)
{
    EXPECT_EQ(ysp_heap_new(0), nullptr);
    EXPECT_EQ(ysp_heap_new((int)sizeof(ysp_heap_block_t)), nullptr);
}

TEST(Heap, ManySeparateAndBlockAllocationsAreAllReleased)
{
    // Leaks would show in the sanitizer build.
    ysp_heap_t *h = ysp_heap_new(4096);
    for (int i = 1; i < 2000; i += 7)
        ASSERT_NE(ysp_heap_malloc(h, i * 3), nullptr);
    ysp_heap_delete(h);
}

TEST(Queue2, PushPopRemoveKeepBothEnds)
{
    ysp_queue2_t q{};
    ysp_queue2_node_t a{}, b{}, c{};
    ysp_queue2_push(&q, &a);
    ysp_queue2_push(&q, &b);
    ysp_queue2_push(&q, &c);
    ysp_queue2_remove(&q, &b);
    EXPECT_EQ(b.next, nullptr);
    EXPECT_EQ(b.prev, nullptr);
    EXPECT_EQ(ysp_queue2_pop(&q), &a);
    EXPECT_EQ(ysp_queue2_pop(&q), &c);
    EXPECT_EQ(ysp_queue2_pop(&q), nullptr);
    EXPECT_EQ(q.last, nullptr);
}

} // namespace

} // namespace heap_test
