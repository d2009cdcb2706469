#ifndef YSP_CORE_COMPLEX_H
#define YSP_CORE_COMPLEX_H
#include <stddef.h>

/* One complex value. Arrays of them are interleaved (re, im, re, im, ...) and
 * other code reads them as plain float pairs, so no field may be added. */
typedef struct {
    float a; /* real */
    float b; /* imaginary */
} ysp_complex_t;

static_assert(sizeof(ysp_complex_t) == 8 && offsetof(ysp_complex_t, b) == 4, "two packed 32-bit floats");

#endif
