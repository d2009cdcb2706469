/*
 * Scores the directions of a grid by the power of a steered microphone sum in one frequency bin.
 * ysp_gccspec_start must first store the steering vectors of each grid point, both in steer, which
 * the per-point scores read, and in a grid plane, which the array scores use. The public functions
 * are thin choices of template arguments: spectra indexed by microphone or by bin first, and raw
 * power or a normalised root. The ysp_ml functions work on the same object and put a logarithm on
 * top of the normalised score.
 */
#include "ysp/ssl/gccspec.h"

#include <math.h>
#include <stdlib.h>

#include "ysp/core/alloc.h"
#include "ysp/core/debug.h"
#include "ysp/core/rowarray.h"
#include "ysp/ssl/aspec_geom.h"

namespace {

/* |y|^2 of y = sum over m of conj(a_m) x_m(k), accumulated in mic order. */
template <bool BinMajor>
inline float steered_power(const ysp_complex_t *a, ysp_complex_t **fft, int nmic, int k)
{
    // Conjugating a_m takes the steering phase off x_m, so signals from the steered direction add
    // in phase, while others partly cancel.
    float yr = 0.0f, yi = 0.0f;
    for (int m = 0; m < nmic; ++m) {
        const ysp_complex_t &x = ysp_aspec_x<BinMajor>(fft, m, k);
        yr += a[m].a * x.a + a[m].b * x.b;
        yi += a[m].a * x.b - a[m].b * x.a;
    }
    return yr * yr + yi * yi;
}

// The steering vectors have unit length, so p cannot exceed the summed power of the microphones,
// apart from rounding. If sigpow is that sum, the score lies in 0 .. 1: four matched inputs of
// magnitude 1 give y = 4 * 0.5 = 2, p = 4 and a score of 1. Quick returns p and does not read
// sigpow; within one bin the ranking is the same. The normalised form needs sigpow above 0.
template <bool BinMajor, bool Quick>
float score(ysp_gccspec_t *s, ysp_complex_t **fft, int k, int g, float sigpow)
{
    float p = steered_power<BinMajor>(s->steer[g][k], fft, s->nmic, k);
    return Quick ? p : sqrtf(p / sigpow);
}

/* |y_g|^2 of grid points 0 ... n-1 into out; -1 for n outside the grid. */
template <bool BinMajor> int grid_power(ysp_gccspec_t *s, ysp_complex_t **fft, int k, int n, float *out)
{
    if (n < 0 || n > s->ngrid)
        return -1;
    // Spectra stored by bin already have the microphones of bin k side by side and are used in
    // place. The other layout is gathered into xk, a scratch array of the object, so two such
    // calls must not overlap on one object.
    const ysp_complex_t *x = s->xk;
    if (BinMajor)
        x = fft[k];
    else
        for (int m = 0; m < s->nmic; ++m)
            s->xk[m] = fft[m][k];
    ysp_grid_plane_power(&s->grid, k, x, n, out);
    return 0;
}

/* The array forms scale by 1 / P, the per-point ones divide by P. */
template <bool BinMajor, bool Quick>
int score_all(ysp_gccspec_t *s, ysp_complex_t **fft, int k, int n, float *out, float sigpow)
{
    // An empty or negative n succeeds here without touching out, whereas score_grid returns -1 for
    // a negative n.
    if (n <= 0)
        return 0;
    if (grid_power<BinMajor>(s, fft, k, n, out) != 0)
        return -1;
    // Quick leaves the raw powers in out and never divides by sigpow.
    float inv = Quick ? 0.0f : 1.0f / sigpow;
    if (!Quick)
        for (int g = 0; g < n; ++g)
            out[g] = sqrtf(inv * out[g]);
    return 0;
}

// Divides each power by sigpow as the per-point score does, so rounding can differ slightly from
// score_all, which multiplies by the reciprocal.
template <bool BinMajor, bool Quick>
int score_grid(ysp_gccspec_t *s, ysp_complex_t **fft, int k, int n, float *out, float sigpow)
{
    if (grid_power<BinMajor>(s, fft, k, n, out) != 0)
        return -1;
    if (!Quick)
        for (int g = 0; g < n; ++g)
            out[g] = sqrtf(out[g] / sigpow);
    return 0;
}

// Stretches scores near 1: 0 stays 0, 0.5 becomes about 0.69 and 0.9 about 2.30. The order of the
// directions is kept; the score has to stay below 1 for a finite result.
template <bool BinMajor> float ml_score(ysp_ml_t *s, ysp_complex_t **fft, int k, int g, float sigpow)
{
    return -logf(1.0f - score<BinMajor, false>(s, fft, k, g, sigpow));
}

} // namespace

ysp_gccspec_t *ysp_gccspec_new(int nbin, int nmic, int ngrid)
{
    // Negative sizes are refused before they can reach an allocation.
    if (nbin < 0 || nmic < 0 || ngrid < 0) {
        ysp_debug("refused size nbin=%d nmic=%d ngrid=%d\n", nbin, nmic, ngrid);
        return nullptr;
    }
    auto *s = ysp_zalloc<ysp_gccspec_t>(1);
    if (!s)
        return nullptr;
    s->nbin = nbin;
    s->nmic = nmic;
    s->ngrid = ngrid;
    s->steer = ysp_complex_new_p3(ngrid, nbin, nmic);
    s->xk = ysp_zalloc<ysp_complex_t>(nmic);
    // The plane is initialised first in this condition, so it has been set up by the time a
    // failure leads to ysp_gccspec_delete, which cleans it.
    if (ysp_grid_plane_init(&s->grid, nbin, nmic, ngrid) != 0 || !s->steer || !s->xk) {
        ysp_debug("no memory for %d x %d x %d steering\n", ngrid, nbin, nmic);
        ysp_gccspec_delete(s);
        return nullptr;
    }
    return s;
}

// Clears the steering itself, not just running state, so ysp_gccspec_start has to be repeated for
// every grid point before scores mean anything.
int ysp_gccspec_reset(ysp_gccspec_t *s)
{
    ysp_complex_zero_p3(s->steer, s->ngrid, s->nbin, s->nmic);
    ysp_grid_plane_zero(&s->grid);
    return 0;
}

int ysp_gccspec_delete(ysp_gccspec_t *s)
{
    if (!s)
        return 0;
    ysp_complex_delete_p3(s->steer, s->ngrid, s->nbin);
    ysp_grid_plane_clean(&s->grid);
    free(s->xk);
    free(s);
    return 0;
}

// Prepares one grid point; the caller repeats it for each g. Microphone positions and speed must
// use the same length unit, since their quotient is a delay in seconds.
int ysp_gccspec_start(ysp_gccspec_t *s, float **mic, int rate, int g, float speed, float theta, float phi)
{
    if (!ysp_aspec_grid_ok(g, s->ngrid)) {
        ysp_debug("grid index %d outside 0..%d\n", g, s->ngrid - 1);
        return -1;
    }
    ysp_aspec_dir d = ysp_aspec_dir_of(theta, phi);
    float inv_speed = 1.0f / speed;
    float c = (float)(1.0 / sqrt((double)s->nmic));
    // Bin spacing in radians per second. A rate of 16000 with 513 bins gives 15.625 Hz per bin, so
    // bin 64 is 1000 Hz, and a delay of 0.1 ms there is a phase of about 0.63.
    double step = rate * 6.28318530717958 / (2.0 * (s->nbin - 1));
    // The first and last bins get no steering, so callers should score only bins 1 .. nbin - 2.
    for (int k = 1; k < s->nbin - 1; ++k) {
        float w = (float)(step * k);
        ysp_complex_t *a = s->steer[g][k];
        for (int m = 0; m < s->nmic; ++m) {
            float ph = w * (ysp_aspec_dot(d, mic[m]) * inv_speed);
            a[m].a = (float)(cos((double)ph) * c);
            a[m].b = (float)(sin((double)ph) * c);
        }
        // The plane receives the same vector as steer; both must change together or point and
        // array scores would disagree.
        ysp_grid_plane_set(&s->grid, g, k, a);
    }
    return 0;
}

// The four per-point forms pair up: k and k2 read fft[m][k], k3 and k4 read fft[k][m]; k2 and k4
// return raw power. Unnamed parameters have no effect on the result.
float ysp_gccspec_flush_spec_k(ysp_gccspec_t *s, float **, ysp_complex_t **fft, ysp_complex_t *,
                               ysp_complex_t *, int k, int g, float sigpow, float)
{
    return score<false, false>(s, fft, k, g, sigpow);
}

float ysp_gccspec_flush_spec_k2(ysp_gccspec_t *s, float **, ysp_complex_t **fft, ysp_complex_t *,
                                ysp_complex_t *, int k, int g, float sigpow, float)
{
    return score<false, true>(s, fft, k, g, sigpow);
}

float ysp_gccspec_flush_spec_k3(ysp_gccspec_t *s, float **, ysp_complex_t **fft, ysp_complex_t *,
                                ysp_complex_t *, int k, int g, float sigpow, float)
{
    return score<true, false>(s, fft, k, g, sigpow);
}

float ysp_gccspec_flush_spec_k4(ysp_gccspec_t *s, float **, ysp_complex_t **fft, ysp_complex_t *,
                                ysp_complex_t *, int k, int g, float sigpow, float)
{
    return score<true, true>(s, fft, k, g, sigpow);
}

// Array forms in the same order of layout and scaling, filling out for grid points 0 .. n - 1.
int ysp_gccspec_flush_spec_k_2(ysp_gccspec_t *s, float **, ysp_complex_t **fft, ysp_complex_t *,
                               ysp_complex_t *, int k, int n, float *out, float sigpow, float)
{
    return score_all<false, false>(s, fft, k, n, out, sigpow);
}

int ysp_gccspec_flush_spec_k2_2(ysp_gccspec_t *s, float **, ysp_complex_t **fft, ysp_complex_t *,
                                ysp_complex_t *, int k, int n, float *out, float sigpow, float)
{
    return score_all<false, true>(s, fft, k, n, out, sigpow);
}

int ysp_gccspec_flush_spec_k3_2(ysp_gccspec_t *s, float **, ysp_complex_t **fft, ysp_complex_t *,
                                ysp_complex_t *, int k, int n, float *out, float sigpow, float)
{
    return score_all<true, false>(s, fft, k, n, out, sigpow);
}

int ysp_gccspec_flush_spec_k4_2(ysp_gccspec_t *s, float **, ysp_complex_t **fft, ysp_complex_t *,
                                ysp_complex_t *, int k, int n, float *out, float sigpow, float)
{
    return score_all<true, true>(s, fft, k, n, out, sigpow);
}

// Like the array forms above, but through score_grid, with its division and its refusal of
// negative n.
int ysp_gccspec_flush_grid_k(ysp_gccspec_t *s, float **, ysp_complex_t **fft, ysp_complex_t *,
                             ysp_complex_t *, int k, int n, float *out, float sigpow, float)
{
    return score_grid<false, false>(s, fft, k, n, out, sigpow);
}

int ysp_gccspec_flush_grid_k2(ysp_gccspec_t *s, float **, ysp_complex_t **fft, ysp_complex_t *,
                              ysp_complex_t *, int k, int n, float *out, float sigpow, float)
{
    return score_grid<false, true>(s, fft, k, n, out, sigpow);
}

int ysp_gccspec_flush_grid_k3(ysp_gccspec_t *s, float **, ysp_complex_t **fft, ysp_complex_t *,
                              ysp_complex_t *, int k, int n, float *out, float sigpow, float)
{
    return score_grid<true, false>(s, fft, k, n, out, sigpow);
}

int ysp_gccspec_flush_grid_k4(ysp_gccspec_t *s, float **, ysp_complex_t **fft, ysp_complex_t *,
                              ysp_complex_t *, int k, int n, float *out, float sigpow, float)
{
    return score_grid<true, true>(s, fft, k, n, out, sigpow);
}

// An object from here is an ordinary ysp_gccspec_t, so its steering is shared by both families of
// scores.
ysp_ml_t *ysp_ml_new(int nbin, int nmic, int ngrid)
{
    return ysp_gccspec_new(nbin, nmic, ngrid);
}
int ysp_ml_reset(ysp_ml_t *s)
{
    return ysp_gccspec_reset(s);
}
int ysp_ml_delete(ysp_ml_t *s)
{
    return ysp_gccspec_delete(s);
}

int ysp_ml_start(ysp_ml_t *s, float **mic, int rate, int g, float speed, float theta, float phi)
{
    return ysp_gccspec_start(s, mic, rate, g, speed, theta, phi);
}

// Always uses the normalised score, so sigpow matters here; this form reads fft[m][k].
float ysp_ml_flush_spec_k(ysp_ml_t *s, float **, ysp_complex_t **fft, ysp_complex_t *, ysp_complex_t *, int k,
                          int g, float sigpow, float)
{
    return ml_score<false>(s, fft, k, g, sigpow);
}

// Same score for spectra stored by bin.
float ysp_ml_flush_spec_k2(ysp_ml_t *s, float **, ysp_complex_t **fft, ysp_complex_t *, ysp_complex_t *,
                           int k, int g, float sigpow, float)
{
    return ml_score<true>(s, fft, k, g, sigpow);
}
