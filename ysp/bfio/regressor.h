#ifndef YSP_BFIO_REGRESSOR_H
#define YSP_BFIO_REGRESSOR_H
#include <string.h>

#include "ysp/core/complex.h"

/* Echo-filter regressor of taps values, frames of n values, newest first:
 * every frame moves back one place, the oldest drops out, xnew enters at 0. */
static inline void ysp_regressor_push(ysp_complex_t *x, int taps, const ysp_complex_t *xnew, int n)
{
    if (taps > n)
        memmove(x + n, x, (size_t)(taps - n) * sizeof(*x));
    memcpy(x, xnew, (size_t)(taps < n ? taps : n) * sizeof(*x));
}

#endif
