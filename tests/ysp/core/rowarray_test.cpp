/*
 * Checks the two- and three-level arrays of floats and complex numbers, which are tables of
 * pointers to separately allocated rows. Each test allocates, writes through plain indexing, then
 * zeroes or copies and deletes with the same dimensions. Dimensions of zero are valid and give an
 * empty array, while negative ones make the allocation return null.
 */
#include "ysp/core/rowarray.h"

#include <gtest/gtest.h>

namespace rowarray_test {

namespace {

TEST(RowArray, FloatRowsAreSeparateAndZeroed)
{
    float **p = ysp_float_new_p2(3, 4);
    ASSERT_NE(p, nullptr);
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 4; ++c)
            EXPECT_EQ(p[r][c], 0.0f);
    /* Rows are not contiguous: writing the end of one row must not reach the
     * start of the next, and under ASan a stray index would trap. */
    p[1][3] = 7.0f;
    EXPECT_EQ(p[2][0], 0.0f);
    EXPECT_NE(p[1] + 4, p[2]);
    // Swapping whole rows by pointer must be allowed. Zeroing and deleting afterwards go through
    // the pointers, so they work in whatever order the rows stand.
    float *t = p[0];
    p[0] = p[2];
    p[2] = t;
    EXPECT_EQ(p[1][3], 7.0f);
    ysp_float_zero_p2(p, 3, 4);
    EXPECT_EQ(p[1][3], 0.0f);
    ysp_float_delete_p2(p, 3);
}

TEST(RowArray, ThreeDimensionsEveryLevelAddressable)
{
    float ***f = ysp_float_new_p3(2, 3, 5);
    ysp_complex_t ***c = ysp_complex_new_p3(2, 3, 5);
    ASSERT_NE(f, nullptr);
    ASSERT_NE(c, nullptr);
    for (int i = 0; i < 2; ++i)
        for (int j = 0; j < 3; ++j)
            for (int k = 0; k < 5; ++k) {
                EXPECT_EQ(f[i][j][k], 0.0f);
                EXPECT_EQ(c[i][j][k].a, 0.0f);
                EXPECT_EQ(c[i][j][k].b, 0.0f);
                // Gives each element its own value, for example 124 at [1][2][4]. Because the zero
                // checks run just before each write, an element that shared memory with an earlier
                // nonzero one would fail them.
                f[i][j][k] = (float)(100 * i + 10 * j + k);
                c[i][j][k] = {(float)i, (float)(j * 5 + k)};
            }
    EXPECT_EQ(f[1][2][4], 124.0f);
    EXPECT_EQ(f[0][1][0], 10.0f);
    ysp_complex_zero_p3(c, 2, 3, 5);
    for (int i = 0; i < 2; ++i)
        for (int j = 0; j < 3; ++j)
            for (int k = 0; k < 5; ++k)
                EXPECT_TRUE(c[i][j][k].a == 0.0f && c[i][j][k].b == 0.0f);
    // Delete takes only the outer dimensions, as a row is released whole whatever its length.
    ysp_float_delete_p3(f, 2, 3);
    ysp_complex_delete_p3(c, 2, 3);
}

TEST(RowArray, ComplexCopyZeroAndEmptyDimensions)
{
    ysp_complex_t **a = ysp_complex_new_p2(3, 2);
    ysp_complex_t **b = ysp_complex_new_p2(3, 2);
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 2; ++c)
            a[r][c] = {(float)r, (float)-c};
    // The destination comes first: b receives the values of a.
    ysp_complex_cpy_p2(b, a, 3, 2);
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 2; ++c)
            EXPECT_TRUE(b[r][c].a == (float)r && b[r][c].b == (float)-c);

    /* Loops over a dimension <= 0 touch nothing. */
    ysp_complex_zero_p2(b, 0, 2);
    ysp_complex_zero_p2(b, 3, 0);
    ysp_complex_zero_p2(b, -1, 2);
    // Null is acceptable here because a first dimension of 0 means that no pointer is followed.
    ysp_complex_zero_p3(nullptr, 0, 3, 3);
    ysp_complex_cpy_p2(nullptr, nullptr, 0, 2);
    ysp_complex_cpy_p2(b, a, -2, 2);
    // Still the copied value, -c for c = 1, so none of the calls above wrote to b.
    EXPECT_EQ(b[2][1].b, -1.0f);
    // An empty middle dimension still gives a non-null array with two planes to release.
    ysp_complex_t ***c3 = ysp_complex_new_p3(2, 0, 4);
    ASSERT_NE(c3, nullptr);
    ysp_complex_zero_p3(c3, 2, 0, 4);
    ysp_complex_delete_p3(c3, 2, 0);

    ysp_complex_zero_p2(b, 3, 2);
    EXPECT_EQ(b[2][1].b, 0.0f);
    // Zeroing b leaves a alone, which shows that the copy moved values and not row pointers.
    EXPECT_EQ(a[2][1].b, -1.0f);
    ysp_complex_delete_p2(a, 3);
    ysp_complex_delete_p2(b, 3);

    // Even 0 by 0 returns a pointer that has to be deleted, which keeps null free to mean refusal.
    float **empty = ysp_float_new_p2(0, 0);
    ASSERT_NE(empty, nullptr);
    ysp_float_delete_p2(empty, 0);
    ysp_float_delete_p2(nullptr, 3);
}

TEST(RowArray, NegativeDimensionsAreRefused)
{
    // Each call has one negative dimension, and between them they cover the first, middle and last
    // position.
    EXPECT_EQ(ysp_float_new_p2(-1, 4), nullptr);
    EXPECT_EQ(ysp_float_new_p2(4, -1), nullptr);
    EXPECT_EQ(ysp_float_new_p3(2, -3, 1), nullptr);
    EXPECT_EQ(ysp_complex_new_p2(-5, 1), nullptr);
    EXPECT_EQ(ysp_complex_new_p3(1, 1, -1), nullptr);
}

} // namespace

} // namespace rowarray_test
