/*
 * Turns a look direction into one complex vector per bin and later scores bins with these vectors.
 * For three of the estimators, start writes unit-length phase vectors through fill_steer; scoring
 * uses them as a delay-and-sum beam, as the base of an MVDR beam, or for a normalised correlation
 * with the spectrum. The maskzds estimator instead tabulates scan directions once in its
 * constructor, and its start solves a linear system per bin for the beam. A grid point must be
 * started after creation or reset before it is scored. Single-point and all-points scoring share
 * the same kernels, so their results agree.
 */
#include "ysp/core/alloc.h"
#include "ysp/core/complex_solver.h"
#include "ysp/core/debug.h"
#include "ysp/core/rowarray.h"
#include "ysp/ssl/maskaspec.h"

#include <math.h>
#if defined(__ARM_NEON)
#include <arm_neon.h>
#endif
#include <stdlib.h>
#include <string.h>

namespace {

const double kDegree = 0.017453292519943278;
const double kTwoPi = 6.28318530717958;

/* Spacing of the bins in rad/s for a transform of 2 (nbin - 1) points. */
double bin_spacing(int rate, int nbin)
{
    // With rate = 16000 and nbin = 257 the transform has 512 points and the bins lie 31.25 Hz,
    // about 196.35 rad/s, apart. nbin must be at least 2.
    return rate * kTwoPi / (2.0 * (nbin - 1));
}

// Gives steering vectors unit length: with 4 microphones each entry has magnitude 0.5 and the
// squares add up to 1. The upper limit of gcc_score rests on this.
float mic_scale(int nmic)
{
    return (float)(1.0 / sqrt((double)nmic));
}

/* s e^(j phase): the phase in single precision, its cosine and sine in double. */
ysp_complex_t phasor(float phase, float s)
{
    return {(float)(cos((double)phase) * s), (float)(sin((double)phase) * s)};
}

#if defined(__ARM_NEON)
/* Both lanes' sums of two vectors: (sum a, sum b). */
inline float32x2_t pair_sums(float32x4_t a, float32x4_t b)
{
    return vpadd_f32(vadd_f32(vget_low_f32(a), vget_high_f32(a)),
                     vadd_f32(vget_low_f32(b), vget_high_f32(b)));
}
#endif

/* sum_j row_j v_j into (re, im); the NEON path takes four microphones at a time. */
inline void row_times(const ysp_complex_t *row, const ysp_complex_t *v, int n, float *re, float *im)
{
#if defined(__ARM_NEON)
    // A count that is not a multiple of four takes the scalar loop for the whole row, so 6
    // microphones use no vector code. The two paths add in a different order and may round
    // differently.
    if ((n & 3) == 0) {
        float32x4_t r = vdupq_n_f32(0), i = vdupq_n_f32(0);
        for (int j = 0; j < n; j += 4) {
            // The load splits four values into real parts in val[0] and imaginary parts in val[1],
            // so ysp_complex_t must be exactly two adjacent floats, a then b.
            const float32x4x2_t x = vld2q_f32(&row[j].a);
            const float32x4x2_t a = vld2q_f32(&v[j].a);
            r = vmlaq_f32(r, x.val[0], a.val[0]);
            r = vmlsq_f32(r, x.val[1], a.val[1]);
            i = vmlaq_f32(i, x.val[0], a.val[1]);
            i = vmlaq_f32(i, x.val[1], a.val[0]);
        }
        const float32x2_t sums = pair_sums(r, i);
        *re = vget_lane_f32(sums, 0);
        *im = vget_lane_f32(sums, 1);
        return;
    }
#endif
    float r = 0, i = 0;
    for (int j = 0; j < n; ++j) {
        r += row[j].a * v[j].a - row[j].b * v[j].b;
        i += row[j].a * v[j].b + row[j].b * v[j].a;
    }
    *re = r;
    *im = i;
}

/* Re(v^H X v) = sum_i Re(conj(v_i) sum_j X(i, j) v_j), single precision. */
inline float quad_form(const ysp_complex_t *X, const ysp_complex_t *v, int n)
{
    float acc = 0;
    for (int i = 0; i < n; ++i) {
        float re, im;
        row_times(X + i * n, v, n, &re, &im);
        // Only the real part is summed, as the imaginary parts cancel for a Hermitian X. row_times
        // reads whole rows, so both triangles must be filled.
        acc += v[i].a * re + v[i].b * im;
    }
    return acc;
}

/* Output ratio w Ps / (Ps + Pn) of the beam v. */
inline float beam_ratio(const ysp_complex_t *S, const ysp_complex_t *N, const ysp_complex_t *v, int n,
                        float w)
{
    // The length of v cancels because it scales ps and pn alike, so maskzds can pass beams that
    // are not normalised. With ps = 3, pn = 1 and w = 0.5 the result is 0.375. A zeroed beam would
    // give 0/0, hence the need to start a direction first.
    const float ps = quad_form(S, v, n);
    const float pn = quad_form(N, v, n);
    return ps * w / (ps + pn);
}

/* Through the MVDR beam u = invN a / d, d = Re(a^H invN a); u^H N u = 1/d. */
inline float mvdr_ratio(const ysp_complex_t *S, const ysp_complex_t *invN, const ysp_complex_t *a,
                        ysp_complex_t *u, int n, float w)
{
    float d = 0;
    for (int i = 0; i < n; ++i) {
        // u first holds invN a, while d gathers Re(conj(a_i) u_i) in the same pass. u is the
        // estimator's tmp, so two threads must not score with one maskmvdr object at once.
        row_times(invN + i * n, a, n, &u[i].a, &u[i].b);
        d += a[i].a * u[i].a + a[i].b * u[i].b;
    }
    const float inv = 1.0f / d;
    for (int i = 0; i < n; ++i) {
        u[i].a *= inv;
        u[i].b *= inv;
    }
    const float ps = quad_form(S, u, n);
    // inv serves as the noise power, so N itself is not needed. If N is the identity, a
    // unit-length a gives d = 1 and u = a, and the score is w Ps / (1 + Ps).
    return ps * w / (inv + ps);
}

/* w sqrt(|a^H x|^2 / |x|^2): the ratio in single precision, root and product in double. */
inline float gcc_score(const ysp_complex_t *x, const ysp_complex_t *a, int n, float w)
{
    float e = 0, cr = 0, ci = 0;
#if defined(__ARM_NEON)
    if ((n & 3) == 0) {
        float32x4_t ev = vdupq_n_f32(0), rv = vdupq_n_f32(0), iv = vdupq_n_f32(0);
        for (int m = 0; m < n; m += 4) {
            const float32x4x2_t xv = vld2q_f32(&x[m].a);
            const float32x4x2_t av = vld2q_f32(&a[m].a);
            ev = vmlaq_f32(ev, xv.val[0], xv.val[0]);
            ev = vmlaq_f32(ev, xv.val[1], xv.val[1]);
            rv = vmlaq_f32(rv, av.val[0], xv.val[0]);
            rv = vmlaq_f32(rv, av.val[1], xv.val[1]);
            iv = vmlaq_f32(iv, av.val[0], xv.val[1]);
            iv = vmlsq_f32(iv, av.val[1], xv.val[0]);
        }
        const float32x2_t c = pair_sums(rv, iv);
        const float32x2_t ee = pair_sums(ev, ev);
        e = vget_lane_f32(ee, 0);
        cr = vget_lane_f32(c, 0);
        ci = vget_lane_f32(c, 1);
    } else
#endif
    {
        for (int m = 0; m < n; ++m) {
            e += x[m].a * x[m].a + x[m].b * x[m].b;
            cr += a[m].a * x[m].a + a[m].b * x[m].b;
            ci += a[m].a * x[m].b - a[m].b * x[m].a;
        }
    }
    // With a of unit length the ratio is at most 1 apart from rounding, so w is the highest score.
    // For 4 microphones with x_m = 2 e^(j p_m) and a_m = 0.5 e^(j p_m), |a^H x|^2 = 16 and e = 16,
    // which gives exactly w. x needs some energy, since e divides.
    const float ratio = (cr * cr + ci * ci) / e;
    return (float)(sqrt((double)ratio) * (double)w);
}

/* The steering table row of one direction: every bin 0 .. nbin - 1. */
void fill_steer(ysp_complex_t **rows, float **mic, int nmic, int nbin, int rate, float speed, float theta,
                float phi)
{
    // theta turns in the x-y plane and phi lifts out of it, so (cx, cy, cz) has unit length; theta
    // = 90, phi = 0 points along y.
    const float th = (float)(theta * kDegree);
    const float ph = (float)(phi * kDegree);
    const float cx = (float)(cos((double)th) * cos((double)ph));
    const float cy = (float)(sin((double)th) * cos((double)ph));
    const float cz = sinf(ph);
    const float inv_speed = 1.0f / speed;
    const double delta = bin_spacing(rate, nbin);
    const float s = mic_scale(nmic);
    for (int k = 0; k < nbin; ++k) {
        const float omega = (float)(k * delta);
        for (int m = 0; m < nmic; ++m) {
            // The position projected on the look direction, over the speed: 0.1 m along x at 343
            // m/s and theta = phi = 0 gives about 0.29 ms. Moving the origin of the coordinates
            // only adds a common phase, which the scores ignore.
            const float tau = (cy * mic[m][1] + cx * mic[m][0] + cz * mic[m][2]) * inv_speed;
            rows[k][m] = phasor(omega * tau, s);
        }
    }
}

bool grid_index_ok(int g, int ngrid)
{
    if (g >= 0 && g < ngrid)
        return true;
    ysp_debug("grid point %d outside 0..%d\n", g, ngrid - 1);
    return false;
}

/* The plain-steering estimators: maskds, maskgcc and maskmvdr share their
 * table and its life cycle. */
template <class T> T *steer_new(int nbin, int nmic, int ngrid)
{
    T *obj = ysp_zalloc<T>(1);
    if (!obj)
        return nullptr;
    // The sizes are stored before the table is made because steer_delete needs them. A failed
    // table is not handled here: the wrapper must test steer along with whatever else its type
    // allocates.
    obj->nbin = nbin;
    obj->nmic = nmic;
    obj->ngrid = ngrid;
    obj->steer = ysp_complex_new_p3(ngrid, nbin, nmic);
    return obj;
}

template <class T> int steer_delete(T *obj)
{
    if (obj) {
        ysp_complex_delete_p3(obj->steer, obj->ngrid, obj->nbin);
        free(obj);
    }
    return 0;
}

template <class T> int steer_reset(T *obj)
{
    ysp_complex_zero_p3(obj->steer, obj->ngrid, obj->nbin, obj->nmic);
    return 0;
}

/* out[g] for every grid point g < n that the table holds. */
template <class T, class F> void each_point(const T *obj, int n, float *out, F score)
{
    // With n = 100 and ngrid = 72 only out[0] to out[71] are written.
    for (int g = 0; g < n && g < obj->ngrid; ++g)
        out[g] = score(g);
}

template <class T> int steer_start(T *obj, float **mic, int rate, int g, float speed, float theta, float phi)
{
    if (!grid_index_ok(g, obj->ngrid))
        return -1;
    fill_steer(obj->steer[g], mic, obj->nmic, obj->nbin, rate, speed, theta, phi);
    return 0;
}

} // namespace

ysp_maskdsspec_t *ysp_maskdsspec_new(int nbin, int nmic, int ngrid)
{
    ysp_maskdsspec_t *obj = steer_new<ysp_maskdsspec_t>(nbin, nmic, ngrid);
    if (obj && !obj->steer) {
        steer_delete(obj);
        return nullptr;
    }
    return obj;
}

int ysp_maskdsspec_delete(ysp_maskdsspec_t *obj)
{
    return steer_delete(obj);
}
int ysp_maskdsspec_reset(ysp_maskdsspec_t *obj)
{
    return steer_reset(obj);
}

int ysp_maskdsspec_start(ysp_maskdsspec_t *obj, float **mic, int rate, int g, float speed, float theta,
                         float phi)
{
    return steer_start(obj, mic, rate, g, speed, theta, phi);
}

float ysp_maskdsspec_flush_spec_k(ysp_maskdsspec_t *obj, const ysp_complex_t *S, const ysp_complex_t *N,
                                  int k, int g, float w)
{
    return beam_ratio(S, N, obj->steer[g][k], obj->nmic, w);
}

void ysp_maskdsspec_flush_spec_k2(ysp_maskdsspec_t *obj, const ysp_complex_t *S, const ysp_complex_t *N,
                                  int k, int n, float *out, float w)
{
    each_point(obj, n, out, [&](int g) { return beam_ratio(S, N, obj->steer[g][k], obj->nmic, w); });
}

ysp_maskgccspec_t *ysp_maskgccspec_new(int nbin, int nmic, int ngrid)
{
    return ysp_maskdsspec_new(nbin, nmic, ngrid);
}
int ysp_maskgccspec_delete(ysp_maskgccspec_t *obj)
{
    return steer_delete(obj);
}
int ysp_maskgccspec_reset(ysp_maskgccspec_t *obj)
{
    return steer_reset(obj);
}

int ysp_maskgccspec_start(ysp_maskgccspec_t *obj, float **mic, int rate, int g, float speed, float theta,
                          float phi)
{
    return steer_start(obj, mic, rate, g, speed, theta, phi);
}

float ysp_maskgccspec_flush_spec_k(ysp_maskgccspec_t *obj, const ysp_complex_t *fft, int k, int g, float w)
{
    return gcc_score(fft, obj->steer[g][k], obj->nmic, w);
}

void ysp_maskgccspec_flush_spec_k2(ysp_maskgccspec_t *obj, const ysp_complex_t *fft, int k, int n, float *out,
                                   float w)
{
    each_point(obj, n, out, [&](int g) { return gcc_score(fft, obj->steer[g][k], obj->nmic, w); });
}

ysp_maskmvdrspec_t *ysp_maskmvdrspec_new(int nbin, int nmic, int ngrid)
{
    ysp_maskmvdrspec_t *obj = steer_new<ysp_maskmvdrspec_t>(nbin, nmic, ngrid);
    if (obj) {
        obj->tmp = ysp_zalloc<ysp_complex_t>(nmic);
        if (!obj->steer || !obj->tmp) {
            ysp_maskmvdrspec_delete(obj);
            return nullptr;
        }
    }
    return obj;
}

int ysp_maskmvdrspec_delete(ysp_maskmvdrspec_t *obj)
{
    // tmp has to go first, because steer_delete frees the object that holds the pointer.
    if (obj)
        free(obj->tmp);
    return steer_delete(obj);
}

int ysp_maskmvdrspec_reset(ysp_maskmvdrspec_t *obj)
{
    return steer_reset(obj);
}

int ysp_maskmvdrspec_start(ysp_maskmvdrspec_t *obj, float **mic, int rate, int g, float speed, float theta,
                           float phi)
{
    return steer_start(obj, mic, rate, g, speed, theta, phi);
}

float ysp_maskmvdrspec_flush_spec_k(ysp_maskmvdrspec_t *obj, const ysp_complex_t *S,
                                    const ysp_complex_t *invN, int k, int g, float w)
{
    return mvdr_ratio(S, invN, obj->steer[g][k], obj->tmp, obj->nmic, w);
}

void ysp_maskmvdrspec_flush_spec_k2(ysp_maskmvdrspec_t *obj, const ysp_complex_t *S,
                                    const ysp_complex_t *invN, int k, int n, float *out, float w)
{
    each_point(obj, n, out,
               [&](int g) { return mvdr_ratio(S, invN, obj->steer[g][k], obj->tmp, obj->nmic, w); });
}

ysp_maskzdsspec_t *ysp_maskzdsspec_new2(int nbin, int nmic, int ngrid, float **mic, float speed, int rate,
                                        int use_line)
{
    ysp_maskzdsspec_t *obj = ysp_zalloc<ysp_maskzdsspec_t>(1);
    if (!obj)
        return nullptr;
    obj->nbin = nbin;
    obj->nmic = nmic;
    obj->ngrid = ngrid;
    // Whole degrees with both ends included: 181 rows for a linear array, which cannot tell one
    // side of its axis from the other, and 360 for the circle. It is set before the allocations
    // because ysp_maskzdsspec_delete2 takes its row count from it when one of them fails.
    obj->max_scan = use_line ? 180 : 359;
    const int nscan = obj->max_scan + 1;
    obj->scan_tau = ysp_float_new_p2(nscan, nmic);
    obj->omega = ysp_zalloc<float>(nbin);
    obj->w = ysp_complex_new_p3(ngrid, nbin, nmic);
    obj->scan_steer = ysp_complex_new_p3(nscan, nbin, nmic);
    obj->tmp = ysp_zalloc<ysp_complex_t>(nmic);
    obj->mat = ysp_zalloc<ysp_complex_t>((int64_t)nmic * nmic);
    // The matrix beside its right-hand side, as pairs of doubles: 4 microphones need 2 * 4 * 5 =
    // 40. The cast keeps the product in 64 bits.
    obj->work = ysp_zalloc<double>(2 * (int64_t)nmic * (nmic + 1));
    if (!obj->scan_tau || !obj->omega || !obj->w || !obj->scan_steer || !obj->tmp || !obj->mat ||
        !obj->work) {
        ysp_maskzdsspec_delete2(obj);
        return nullptr;
    }

    const float inv_speed = 1.0f / speed;
    // One row per degree in the x-y plane; the z of a microphone plays no part.
    for (int t = 0; t < nscan; ++t) {
        const float rad = (float)(t * kDegree);
        const float sn = t == 0 ? 0.0f : sinf(rad);
        const float cs = t == 0 ? 1.0f : cosf(rad);
        for (int m = 0; m < nmic; ++m)
            obj->scan_tau[t][m] = (sn * mic[m][1] + cs * mic[m][0]) * inv_speed;
    }
    const float delta = (float)bin_spacing(rate, nbin);
    for (int k = 0; k < nbin; ++k)
        obj->omega[k] = (float)k * delta;
    const float s = mic_scale(nmic);
    // Start only looks these vectors up, so positions, rate and speed are fixed here and a change
    // of them needs a new object.
    for (int t = 0; t < nscan; ++t)
        for (int k = 0; k < nbin; ++k)
            for (int m = 0; m < nmic; ++m)
                obj->scan_steer[t][k][m] = phasor(obj->omega[k] * obj->scan_tau[t][m], s);
    return obj;
}

int ysp_maskzdsspec_delete2(ysp_maskzdsspec_t *obj)
{
    if (!obj)
        return 0;
    const int nscan = obj->max_scan + 1;
    ysp_float_delete_p2(obj->scan_tau, nscan);
    free(obj->omega);
    ysp_complex_delete_p3(obj->w, obj->ngrid, obj->nbin);
    ysp_complex_delete_p3(obj->scan_steer, nscan, obj->nbin);
    free(obj->tmp);
    free(obj->mat);
    free(obj->work);
    free(obj);
    return 0;
}

int ysp_maskzdsspec_reset2(ysp_maskzdsspec_t *obj)
{
    ysp_complex_zero_p3(obj->w, obj->ngrid, obj->nbin, obj->nmic);
    return 0;
}

int ysp_maskzdsspec_start2(ysp_maskzdsspec_t *obj, float **mic, int rate, int g, float speed, float theta,
                           float phi, float ls_eye, int use_line, int th_step)
{
    (void)mic;
    (void)rate;
    (void)speed;
    (void)phi;
    if (!grid_index_ok(g, obj->ngrid))
        return -1;
    const int last = use_line ? 180 : 359;
    const int target = (int)theta;
    // The negated range test also refuses NaN. theta is cut toward zero, so -0.5 uses row 0 and
    // 359.9 uses row 359. A table built for a line cannot serve the full circle, but a full table
    // can be scanned over its first 181 rows.
    if (th_step < 1 || last > obj->max_scan || !(theta > -1.0f && theta < (float)(obj->max_scan + 1))) {
        ysp_debug("scan step %d, circle 0..%d or azimuth %g outside the scan table\n", th_step, last, theta);
        return -1;
    }
    const int n = obj->nmic;
    ysp_complex_t *R = obj->mat;
    // The first and last bin are left out and keep the zeros of creation or reset; with 257 bins,
    // 1 to 255 get a beam.
    for (int k = 1; k < obj->nbin - 1; ++k) {
        memset(R, 0, sizeof(ysp_complex_t) * n * n);
        // A step of 5 takes 72 directions on the circle, 0 to 355, and 37 on a line, 0 to 180. a
        // holds whole numbers, so the cast to a row is exact.
        for (float a = 0; a <= (float)last; a += (float)th_step) {
            const ysp_complex_t *c = obj->scan_steer[(int)a][k];
            for (int i = 0; i < n; ++i) {
                R[i * n + i].a += c[i].a * c[i].a + c[i].b * c[i].b;
                for (int j = i + 1; j < n; ++j) {
                    // R(i, j) gains c_i conj(c_j), and the lower triangle gets the conjugate,
                    // which keeps R Hermitian.
                    const float re = c[i].a * c[j].a + c[i].b * c[j].b;
                    const float im = c[i].b * c[j].a - c[i].a * c[j].b;
                    R[i * n + j].a += re;
                    R[i * n + j].b += im;
                    R[j * n + i].a += re;
                    R[j * n + i].b -= im;
                }
            }
        }
        // The sum is not divided by the number of directions: 72 directions and 4 microphones put
        // 72 / 4 = 18 on the diagonal, so the same ls_eye weighs less at a finer th_step. A
        // positive ls_eye keeps low bins solvable, where the scan vectors are almost equal and R
        // is close to rank one.
        for (int i = 0; i < n; ++i)
            R[i * n + i].a += ls_eye;
        // Solves R w = c for the scan vector c of the target direction. When the solve fails, the
        // bin keeps the weights it had before, and the remaining bins are still computed.
        if (ysp_complex_guass_elimination_p1(R, obj->scan_steer[target][k], obj->work, n, obj->tmp) == 0)
            memcpy(obj->w[g][k], obj->tmp, sizeof(ysp_complex_t) * n);
    }
    return 0;
}

// k should be a bin that start fills, 1 to nbin - 2; ysp_maskcov_band stays within that range when
// nbin = wins / 2 + 1.
float ysp_maskzdsspec_flush_spec_k(ysp_maskzdsspec_t *obj, const ysp_complex_t *S, const ysp_complex_t *N,
                                   int k, int g, float w)
{
    return beam_ratio(S, N, obj->w[g][k], obj->nmic, w);
}

void ysp_maskzdsspec_flush_spec_k2(ysp_maskzdsspec_t *obj, const ysp_complex_t *S, const ysp_complex_t *N,
                                   int k, int n, float *out, float w)
{
    each_point(obj, n, out, [&](int g) { return beam_ratio(S, N, obj->w[g][k], obj->nmic, w); });
}
