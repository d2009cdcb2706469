#include "ysp/core/vector.h"

#include "ysp/core/debug.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

float *ysp_vector_new(int n)
{
    /* With a 32-bit size_t, 4 (n + 1) wraps for n >= 2^30 - 1 and would give
     * a tiny block whose word 0 claims a huge count. */
    if (n < 0 || (size_t)n > (SIZE_MAX - 7) / 4 - 1) {
        ysp_debug("count %d invalid\n", n);
        return nullptr;
    }
    size_t bytes = ((size_t)4 * ((size_t)n + 1) + 7) / 8 * 8;
    float *v = (float *)calloc(1, bytes);
    if (v)
        memcpy(v, &n, sizeof(int));
    return v;
}
