#ifndef TESTS_SUPPORT_ALLOC_COUNT_H
#define TESTS_SUPPORT_ALLOC_COUNT_H

/* Heap allocations made by the calling thread so far: every malloc, calloc
 * and realloc, so operator new and the C++ containers too; posix_memalign
 * is not seen. For showing that a per-frame path allocates nothing:
 *     if (!alloc_count_works()) GTEST_SKIP();
 *     long before = alloc_count(); feed(...); EXPECT_EQ(before, alloc_count());
 * Under the sanitizers, which own malloc, nothing is counted. */
long alloc_count();
bool alloc_count_works();

#endif
