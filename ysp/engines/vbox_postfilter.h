#ifndef YSP_ENGINES_VBOX_POSTFILTER_H
#define YSP_ENGINES_VBOX_POSTFILTER_H
#include <math.h>

#include "ysp/core/complex.h"

/* Pieces of the voice engines' post-filter that stand alone. */

/* How much of a residual out the echo estimate y still explains, in one
 * bin. With PE = |out|^2, PY = |y|^2 and PX = |out conj(y)|^2 (products in
 * single precision): *gain = sqrt(PX / (max(PE, PY) PY + 1e-9)), which
 * scales y down to about |out| where it is larger, and *pow = PX / (PE PY +
 * 1e-9) PY, the echo power; both divisions in double. */
static inline void ysp_vbox_echo_share(ysp_complex_t out, ysp_complex_t y, float *gain, float *pow)
{
    const float cr = out.a * y.a + out.b * y.b;
    const float ci = out.a * y.b - out.b * y.a;
    const float px = cr * cr + ci * ci;
    const float pe = out.a * out.a + out.b * out.b;
    const float py = y.a * y.a + y.b * y.b;
    const float pepy = pe * py;
    const float mpy = (pe > py ? pe : py) * py;
    *pow = (float)(px / (pepy + 1e-9) * py);
    *gain = (float)sqrt(px / (mpy + 1e-9));
}

/* The mask history and its smoothed copy. hist holds n rows of nbin, row 0
 * the oldest: g becomes the newest row and mu a copy of it. Over bins
 * [s, e) a bin whose largest stored value is in an older row (the newer row
 * wins a tie) moves towards it: mu = (1 - ta) g + ta max. Then a running
 * maximum over mu from bin 0 up to e - 1 pulls every higher bin towards
 * it, mu = (1 - fa) g + fa max, unless that bin is larger and raises the
 * maximum instead. s and e are bounded to 0 ... nbin. */
void ysp_vbox_mask_smooth(float *hist, int n, int nbin, float *mu, const float *g, int s, int e, float ta,
                          float fa);

#endif
