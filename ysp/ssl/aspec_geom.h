#ifndef YSP_SSL_ASPEC_GEOM_H
#define YSP_SSL_ASPEC_GEOM_H
#include <math.h>

#include "ysp/core/complex.h"

/* Direction geometry and spectrum access shared by the signal-based and
 * pair estimators. */

/* x_m(k) of a channel-major ([mic][bin]) or bin-major ([bin][mic]) frame. */
template <bool BinMajor> inline const ysp_complex_t &ysp_aspec_x(ysp_complex_t **fft, int m, int k)
{
    return BinMajor ? fft[k][m] : fft[m][k];
}

/* Unit vector towards azimuth theta, elevation phi (degrees), rounded per
 * component the way the steering tables are defined. */
struct ysp_aspec_dir {
    float dx, dy, dz;
};

static inline ysp_aspec_dir ysp_aspec_dir_of(float theta, float phi)
{
    const double rad = 0.017453292519943278;
    float phr = (float)(phi * rad);
    double cphi = cos((double)phr);
    float sphi = sinf(phr);
    float thr = (float)(theta * rad);
    double st = sin((double)thr);
    double ct = cos((double)thr);
    return {(float)(ct * cphi), (float)(st * cphi), sphi};
}

/* d . p in single precision. */
static inline float ysp_aspec_dot(const ysp_aspec_dir &d, const float *p)
{
    return d.dy * p[1] + d.dx * p[0] + d.dz * p[2];
}

/* Pair steering of pair p over bins 1 ... nbin-2 from its phase step psi1
 * (radians per bin): the angle k psi1 rounded to single, then single
 * trigonometry. */
static inline void ysp_aspec_pair_row(ysp_complex_t **steer, int nbin, int p, double psi1)
{
    for (int k = 1; k < nbin - 1; ++k) {
        float ph = (float)(k * psi1);
        steer[k][p].a = cosf(ph);
        steer[k][p].b = sinf(ph);
    }
}

/* |p_i - p_j| in single precision. */
static inline float ysp_aspec_pair_dist(const float *a, const float *b)
{
    float dx = a[0] - b[0], dy = a[1] - b[1], dz = a[2] - b[2];
    return sqrtf(dx * dx + dy * dy + dz * dz);
}

/* A grid index an estimator can hold. */
static inline bool ysp_aspec_grid_ok(int g, int ngrid)
{
    return g >= 0 && g < ngrid;
}

#endif
