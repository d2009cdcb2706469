/*
 * Scores one frequency bin of one frame against a steered direction by how well the phase
 * differences of microphone pairs agree. A start call per grid point fills that direction's pair
 * steering and the flush calls only read it, so a direction has to be started before it is scored,
 * and again after a reset. Both estimators share the steering and the phase match; ngccspec2 also
 * keeps a weight per pair, derived from the spacing by the first start after creation or a reset.
 */
#include "ysp/ssl/gccspec2.h"

#include <math.h>
#include <stdlib.h>

#include "ysp/core/alloc.h"
#include "ysp/core/debug.h"
#include "ysp/core/rowarray.h"
#include "ysp/ssl/aspec_geom.h"

namespace {

/* Re(c e) / |c| of pair p, c = x_i conj(x_j): the phase-transformed match of
 * the measured phase difference against the steered one. */
template <bool BinMajor>
inline float phat(ysp_complex_t **fft, const float *pair, const ysp_complex_t &e, int k)
{
    // Dividing by |c| leaves only phase, so a loud bin counts no more than a quiet one. The
    // steering carries the opposite phase to c: for c = 2j and e = -j the numerator is 0 * 0 - 2 *
    // -1 = 2, and 2 / 2 gives the full match of 1.
    const ysp_complex_t &xi = ysp_aspec_x<BinMajor>(fft, (int)pair[0], k);
    const ysp_complex_t &xj = ysp_aspec_x<BinMajor>(fft, (int)pair[1], k);
    float cr = xi.a * xj.a + xi.b * xj.b;
    float ci = xi.b * xj.a - xi.a * xj.b;
    return (cr * e.a - ci * e.b) / sqrtf(cr * cr + ci * ci);
}

template <bool BinMajor> float gcc2_score(ysp_gccspec2_t *s, float **pairs, ysp_complex_t **fft, int k, int g)
{
    const ysp_complex_t *e = s->steer[g][k];
    // The sum is not divided by npairs: with unit steering, four pairs in full agreement score 4,
    // and an empty pair list scores 0.
    float sum = 0.0f;
    for (int p = 0; p < s->npairs; ++p)
        sum += phat<BinMajor>(fft, pairs[p], e[p], k);
    return sum;
}

template <bool BinMajor>
float ngcc2_score(ysp_ngccspec2_t *s, float **pairs, ysp_complex_t **fft, int k, int g)
{
    const ysp_complex_t *e = s->steer[g][k];
    const float *alpha = s->alpha[k];
    float sum = 0.0f;
    for (int p = 0; p < s->npairs; ++p) {
        // For unit steering u is the squared distance between the measured and steered phasors, 0
        // at a match and 4 at opposite phase. Rounding can take it just below 0, hence fabsf
        // before the root. A match adds 1 - tanh(0) = 1; with alpha 4.25, opposite phase adds 1 -
        // tanh(8.5), nearly 0.
        float u = 2.0f - 2.0f * phat<BinMajor>(fft, pairs[p], e[p], k);
        sum += (float)(1.0 - tanh(alpha[p] * sqrt((double)fabsf(u))));
    }
    return sum;
}

/* Pair steering e^(-j 2 pi f_k (tau_i - tau_j)) of direction g. */
void pair_steer(ysp_complex_t **steer, int nbin, int npairs, float **mic, int rate, float **pairs,
                float speed, float theta, float phi)
{
    ysp_aspec_dir d = ysp_aspec_dir_of(theta, phi);
    for (int p = 0; p < npairs; ++p) {
        float delta = ysp_aspec_dot(d, mic[(int)pairs[p][0]]) - ysp_aspec_dot(d, mic[(int)pairs[p][1]]);
        // Phase advance per bin in radians. Bins lie rate / (2 (nbin - 1)) Hz apart, so 16000 and
        // 257 give 31.25 Hz, and a delta of 0.05 at speed 340 gives about -0.0289.
        double dp = delta * (-2.0 * rate) / (2.0 * (nbin - 1)) * 3.14159265358979 * (1.0 / speed);
        ysp_aspec_pair_row(steer, nbin, p, dp);
    }
}

bool sizes_ok(int nbin, int nmic, int npairs, int ngrid)
{
    if (nbin < 0 || nmic < 0 || npairs < 0 || ngrid < 0) {
        ysp_debug("refused size nbin=%d nmic=%d npairs=%d ngrid=%d\n", nbin, nmic, npairs, ngrid);
        return false;
    }
    return true;
}

bool grid_ok(int g, int ngrid)
{
    if (ysp_aspec_grid_ok(g, ngrid))
        return true;
    ysp_debug("grid index %d outside 0..%d\n", g, ngrid - 1);
    return false;
}

} // namespace

ysp_gccspec2_t *ysp_gccspec2_new(int nbin, int nmic, int npairs, int ngrid)
{
    if (!sizes_ok(nbin, nmic, npairs, ngrid))
        return nullptr;
    auto *s = ysp_zalloc<ysp_gccspec2_t>(1);
    if (!s)
        return nullptr;
    *s = {nbin, nmic, npairs, ngrid, ysp_complex_new_p3(ngrid, nbin, npairs)};
    if (!s->steer) {
        ysp_debug("no memory for %d x %d x %d steering\n", ngrid, nbin, npairs);
        free(s);
        return nullptr;
    }
    return s;
}

int ysp_gccspec2_reset(ysp_gccspec2_t *s)
{
    ysp_complex_zero_p3(s->steer, s->ngrid, s->nbin, s->npairs);
    return 0;
}

int ysp_gccspec2_delete(ysp_gccspec2_t *s)
{
    if (!s)
        return 0;
    ysp_complex_delete_p3(s->steer, s->ngrid, s->nbin);
    free(s);
    return 0;
}

int ysp_gccspec2_start(ysp_gccspec2_t *s, float **mic, int rate, float **pairs, float speed, float theta,
                       float phi, int g)
{
    if (!grid_ok(g, s->ngrid))
        return -1;
    pair_steer(s->steer[g], s->nbin, s->npairs, mic, rate, pairs, speed, theta, phi);
    return 0;
}

float ysp_gccspec2_flush_spec_k(ysp_gccspec2_t *s, float **pairs, ysp_complex_t **fft, ysp_complex_t *,
                                ysp_complex_t *, int k, int g, float, float)
{
    return gcc2_score<false>(s, pairs, fft, k, g);
}

float ysp_gccspec2_flush_spec_k2(ysp_gccspec2_t *s, float **pairs, ysp_complex_t **fft, ysp_complex_t *,
                                 ysp_complex_t *, int k, int g, float, float)
{
    return gcc2_score<true>(s, pairs, fft, k, g);
}

ysp_ngccspec2_t *ysp_ngccspec2_new(int nbin, int nmic, int npairs, int ngrid)
{
    if (!sizes_ok(nbin, nmic, npairs, ngrid))
        return nullptr;
    auto *s = ysp_zalloc<ysp_ngccspec2_t>(1);
    if (!s)
        return nullptr;
    // Sizes go in before the arrays are checked because the failure path hands s to
    // ysp_ngccspec2_delete, which frees rows by nbin and ngrid.
    s->nbin = nbin;
    s->nmic = nmic;
    s->npairs = npairs;
    s->ngrid = ngrid;
    s->alpha = ysp_float_new_p2(nbin, npairs);
    s->steer = ysp_complex_new_p3(ngrid, nbin, npairs);
    if (!s->alpha || !s->steer) {
        ysp_debug("no memory for %d x %d x %d steering\n", ngrid, nbin, npairs);
        ysp_ngccspec2_delete(s);
        return nullptr;
    }
    return s;
}

int ysp_ngccspec2_reset(ysp_ngccspec2_t *s)
{
    s->alpha_ready = 0;
    ysp_complex_zero_p3(s->steer, s->ngrid, s->nbin, s->npairs);
    return 0;
}

int ysp_ngccspec2_delete(ysp_ngccspec2_t *s)
{
    if (!s)
        return 0;
    ysp_float_delete_p2(s->alpha, s->nbin);
    ysp_complex_delete_p3(s->steer, s->ngrid, s->nbin);
    free(s);
    return 0;
}

int ysp_ngccspec2_start(ysp_ngccspec2_t *s, float **mic, int rate, float **pairs, float speed, float theta,
                        float phi, int g)
{
    if (!grid_ok(g, s->ngrid))
        return -1;
    // The weights depend on pair spacing, speed and rate but not on direction, so one start
    // computes them for the whole grid. Later starts ignore changes in those inputs until a reset
    // clears the flag.
    if (!s->alpha_ready) {
        for (int p = 0; p < s->npairs; ++p) {
            float dist = ysp_aspec_pair_dist(mic[(int)pairs[p][0]], mic[(int)pairs[p][1]]);
            // Closer pairs get a larger weight and so a sharper response: 340 * 10 / (16000 *
            // 0.05) = 4.25, against 2.125 at a spacing of 0.1.
            float alpha = (speed * 10.0f) / ((float)rate * dist);
            for (int k = 1; k < s->nbin - 1; ++k)
                s->alpha[k][p] = alpha;
        }
        s->alpha_ready = 1;
    }
    pair_steer(s->steer[g], s->nbin, s->npairs, mic, rate, pairs, speed, theta, phi);
    return 0;
}

float ysp_ngccspec2_flush_spec_k(ysp_ngccspec2_t *s, float **pairs, ysp_complex_t **fft, ysp_complex_t *,
                                 ysp_complex_t *, int k, int g, float, float)
{
    return ngcc2_score<false>(s, pairs, fft, k, g);
}

float ysp_ngccspec2_flush_spec_k2(ysp_ngccspec2_t *s, float **pairs, ysp_complex_t **fft, ysp_complex_t *,
                                  ysp_complex_t *, int k, int g, float, float)
{
    return ngcc2_score<true>(s, pairs, fft, k, g);
}
