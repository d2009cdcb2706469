/*
 * Allocates 16-byte aligned floats with posix_memalign, which does not clear memory, so the block
 * is zeroed separately.
 */
#include "ysp/core/alloc.h"

#include <string.h>

float *ysp_aligned_floats(int64_t n)
{
    if (n < 1)
        n = 1;
    if ((uint64_t)n > (uint64_t)PTRDIFF_MAX / sizeof(float))
        return nullptr;
    void *p = nullptr;
    if (posix_memalign(&p, 16, (size_t)n * sizeof(float)))
        return nullptr;
    memset(p, 0, (size_t)n * sizeof(float));
    return (float *)p;
}
