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

/* w^H x over n elements, summed in single precision in index order: a
 * beamformer's output of one bin. */
static inline ysp_complex_t ysp_complex_dotc(const ysp_complex_t *w, const ysp_complex_t *x, int n)
{
    float re = 0.0f, im = 0.0f;
    for (int i = 0; i < n; ++i) {
        re += w[i].a * x[i].a + w[i].b * x[i].b;
        im += w[i].a * x[i].b - w[i].b * x[i].a;
    }
    ysp_complex_t y = {re, im};
    return y;
}

#endif
