/*
 * Builds, clears, copies and frees two- and three-level pointer arrays of float and complex
 * elements. The templates hold the logic once, and the exported functions only fix the element
 * type. A three-level array is an array of two-level ones, so its building and freeing go through
 * the two-level templates. An array must be deleted with the same leading dimensions it was built
 * with, since they decide how many pointers are freed.
 */
#include "ysp/core/rowarray.h"

#include "ysp/core/alloc.h"
#include "ysp/core/debug.h"

#include <stdlib.h>
#include <string.h>

namespace {

template <class T> void zero_p2(T **p, int rows, int cols)
{
    // A negative cols would become a huge length once converted to size_t, so it must stop here.
    if (cols <= 0)
        return;
    for (int r = 0; r < rows; ++r)
        memset(p[r], 0, (size_t)cols * sizeof(T));
}

template <class T> void delete_p2(T **p, int rows)
{
    if (!p)
        return;
    for (int r = 0; r < rows; ++r)
        free(p[r]);
    free(p);
}

template <class T> T **new_p2(int rows, int cols)
{
    if (rows < 0 || cols < 0) {
        ysp_debug("refused size %d x %d\n", rows, cols);
        return nullptr;
    }
    T **p = ysp_zalloc<T *>(rows);
    if (!p)
        return nullptr;
    for (int r = 0; r < rows; ++r) {
        p[r] = ysp_zalloc<T>(cols);
        if (!p[r]) {
            ysp_debug("out of memory\n");
            // Row r was not allocated, so r is passed as the row count: a failure at r = 2 frees
            // p[0], p[1] and then p.
            delete_p2(p, r);
            return nullptr;
        }
    }
    return p;
}

template <class T> void delete_p3(T ***p, int d1, int d2)
{
    if (!p)
        return;
    for (int i = 0; i < d1; ++i)
        delete_p2(p[i], d2);
    free(p);
}

template <class T> T ***new_p3(int d1, int d2, int d3)
{
    if (d1 < 0 || d2 < 0 || d3 < 0) {
        ysp_debug("refused size %d x %d x %d\n", d1, d2, d3);
        return nullptr;
    }
    T ***p = ysp_zalloc<T **>(d1);
    if (!p)
        return nullptr;
    for (int i = 0; i < d1; ++i) {
        p[i] = new_p2<T>(d2, d3);
        if (!p[i]) {
            // The failing block has already released its own rows in new_p2, which leaves only the
            // i complete blocks before it.
            delete_p3(p, i, d2);
            return nullptr;
        }
    }
    return p;
}

} // namespace

float **ysp_float_new_p2(int rows, int cols)
{
    return new_p2<float>(rows, cols);
}
void ysp_float_zero_p2(float **p, int rows, int cols)
{
    zero_p2(p, rows, cols);
}
void ysp_float_delete_p2(float **p, int rows)
{
    delete_p2(p, rows);
}
float ***ysp_float_new_p3(int d1, int d2, int d3)
{
    return new_p3<float>(d1, d2, d3);
}
void ysp_float_delete_p3(float ***p, int d1, int d2)
{
    delete_p3(p, d1, d2);
}

ysp_complex_t **ysp_complex_new_p2(int rows, int cols)
{
    return new_p2<ysp_complex_t>(rows, cols);
}
void ysp_complex_zero_p2(ysp_complex_t **p, int rows, int cols)
{
    zero_p2(p, rows, cols);
}
void ysp_complex_delete_p2(ysp_complex_t **p, int rows)
{
    delete_p2(p, rows);
}
ysp_complex_t ***ysp_complex_new_p3(int d1, int d2, int d3)
{
    return new_p3<ysp_complex_t>(d1, d2, d3);
}
void ysp_complex_delete_p3(ysp_complex_t ***p, int d1, int d2)
{
    delete_p3(p, d1, d2);
}

// Copies elements, not row pointers, so each array keeps its own rows.
void ysp_complex_cpy_p2(ysp_complex_t **dst, ysp_complex_t **src, int rows, int cols)
{
    if (cols <= 0)
        return;
    for (int r = 0; r < rows; ++r)
        memcpy(dst[r], src[r], (size_t)cols * sizeof(ysp_complex_t));
}

void ysp_complex_zero_p3(ysp_complex_t ***p, int d1, int d2, int d3)
{
    for (int i = 0; i < d1; ++i)
        zero_p2(p[i], d2, d3);
}
