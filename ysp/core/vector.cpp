#include "ysp/core/vector.h"

#include <stdlib.h>
#include <string.h>

float *ysp_vector_new(int n)
{
    if (n < 0)
        return nullptr;
    size_t bytes = ((size_t)4 * ((size_t)n + 1) + 7) / 8 * 8;
    float *v = (float *)calloc(1, bytes);
    if (v)
        memcpy(v, &n, sizeof(int));
    return v;
}
