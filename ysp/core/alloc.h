#ifndef YSP_CORE_ALLOC_H
#define YSP_CORE_ALLOC_H

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

/* Zero-filled arrays for the blocks' state, made at creation and released
 * with free(). At least one element is allocated, so an empty array is not
 * mistaken for a failure; null when memory is short or the count is more
 * than an object may span (32-bit targets). */
template <class T> T *ysp_zalloc(int64_t n)
{
    if (n < 1)
        n = 1;
    if ((uint64_t)n > (uint64_t)PTRDIFF_MAX / sizeof(T))
        return nullptr;
    return (T *)calloc((size_t)n, sizeof(T));
}

/* Zero-filled floats on a 16-byte boundary: the vector transforms read and
 * write them whole. Same rules as ysp_zalloc. */
float *ysp_aligned_floats(int64_t n);

#endif
