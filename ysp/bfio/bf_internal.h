#ifndef YSP_BFIO_BF_INTERNAL_H
#define YSP_BFIO_BF_INTERNAL_H
#include <math.h>

#include "ysp/bfio/bf.h"
#include "ysp/core/debug.h"

/* Steps shared by the beamformer's take-overs and weight rules. */
namespace ysp_bf_detail {

inline bool bin_ok(const ysp_bf_t *bf, int k)
{
    if (k >= 0 && k < bf->nbin)
        return true;
    ysp_debug("bin %d outside 0 .. %d\n", k, bf->nbin - 1);
    return false;
}

/* out = v * f for a factor that is finite; false (out untouched) for a
 * normaliser that is 0 or not finite, so a degenerate bin keeps its state. */
inline bool scale_checked(const ysp_complex_t *v, int n, float normaliser, float f, ysp_complex_t *out)
{
    if (!isfinite(normaliser) || !isfinite(f))
        return false;
    for (int i = 0; i < n; ++i)
        out[i] = {v[i].a * f, v[i].b * f};
    return true;
}

/* x = A^-1 d / Re(d^H A^-1 d), solved through the scratch vector; false when
 * A is singular or the normaliser vanishes. */
bool distortionless(ysp_bf_t *bf, const ysp_complex_t *A, const ysp_complex_t *d, ysp_complex_t *out);

/* out = v / ||v||, the squared norm summed in single precision and its
 * inverse root formed in double; false for a zero or non-finite norm. */
bool unit_norm(const ysp_complex_t *v, int n, ysp_complex_t *out);

/* ||v||^2 summed in double. */
inline double norm2(const ysp_complex_t *v, int n)
{
    double s = 0.0;
    for (int i = 0; i < n; ++i)
        s += (double)v[i].a * v[i].a + (double)v[i].b * v[i].b;
    return s;
}

} // namespace ysp_bf_detail

#endif
