/*
 * Scores how well a look direction explains the covariance of microphone pairs, for six estimator
 * kinds that share one life cycle. A start turns a direction into per-bin, per-pair table entries
 * at grid index g; the scorer then sums one term per listed pair from a bin's covariance and those
 * entries. Templates choose storage at compile time: five kinds keep steering phases, two of these
 * also a coherence table, and dnmspec2 keeps six tables instead. Tables are indexed by position in
 * the pair list, so start and scoring need the same list in the same order.
 */
#include "ysp/ssl/pairspec.h"

#include <math.h>
#include <stdlib.h>

#include <initializer_list>
#include <type_traits>

#include "ysp/core/alloc.h"
#include "ysp/core/debug.h"
#include "ysp/core/rowarray.h"
#include "ysp/ssl/aspec_geom.h"

namespace {

/* ---- geometry of a pair ---- */

/* Phase step per bin of pair (i, j): the path difference summed in the
 * order below in single precision, then scaled in double. */
double pair_psi1(const ysp_aspec_dir &d, const float *pi, const float *pj, int rate, int nbin, float speed)
{
    float delta = d.dy * pi[1] + d.dx * pi[0] + d.dz * pi[2] - d.dx * pj[0] - d.dy * pj[1] - d.dz * pj[2];
    // Minus omega of bin 1. With rate 16000 and nbin 257 this is -32000 / 512 * pi = -196.35
    // rad/s, so a path difference of 0.1 m at speed 340 gives about -0.0577 rad per bin; bin k
    // then uses k times that.
    double step = (double)(-2 * rate) / (double)(2 * (nbin - 1)) * 3.14159265358979;
    return (double)delta * step * (1.0 / (double)speed);
}

/* x1 of the pair's coherence: omega of bin 1 times distance over speed. */
double pair_x1(const float *pi, const float *pj, int rate, int nbin, float speed)
{
    float d = ysp_aspec_pair_dist(pi, pj);
    // The same scale as in pair_psi1 but unsigned and free of direction: 0.1 m at rate 16000, nbin
    // 257 and speed 340 gives 0.0577.
    return (double)d * ((double)rate / (2.0 * (nbin - 1)) * 6.28318530717958) * (1.0 / (double)speed);
}

/* sin x / x of bin k; coincident microphones get the limit 1 instead of 0/0. */
float pair_gamma(double x1, int k)
{
    // The product is formed in double and rounded once, so the zero test and both uses below see
    // the same single-precision value.
    float xk = (float)(k * x1);
    if (xk == 0.0f)
        return 1.0f;
    return (float)(sin((double)xk) / (double)xk);
}

/* The six table entries of one pair and bin. */
struct dnm_entry {
    // Weights of the two diagonal powers Rii and Rjj.
    float ii, jj;
    // Factors for the cross terms Rji and Rij, in that order.
    ysp_complex_t ji, ij;
    // Scales that the scorer applies to its residual sum A to form the numerator and the
    // denominator.
    float num, den;
};

// Builds the weights from the coherence gam and the cosine and sine of the steering phase. With
// gam 0, c 1 and s 0: U and G are 0.7071, V and F are 0, so ii, jj and the real parts of ji and ij
// are 0.5, num is -0.5 and den is 1.
dnm_entry dnm_tables(float gam, float c, float s)
{
    // Coincident microphones have gam 1, c 1 and s 0, so a is 0, u0 is infinite and U is NaN. The
    // NaN travels into the table and the test at the end of the dnmspec2 term turns that pair into
    // 0.
    float a = 1.0f - gam * c;
    float u0 = (float)(0.7071067811865476 / (double)a);
    float U = a * u0;
    float V = gam * s * u0;
    float Y = s * s + (gam - c) * (gam - c);
    float Z = (gam * s * (gam - c) + s * (gam * c - 1.0f)) / Y;
    float X = ((gam - c) * (gam * c - 1.0f) - s * (gam * s)) / Y;
    float F = U * Z + V * X;
    float G = U * X - V * Z;
    // Mathematically the same quantity as Y, the squared distance between gam and the unit phasor
    // (c, s). Only this copy gets a floor, which keeps h finite.
    float D = gam * gam + 1.0f - 2.0f * gam * c;
    if ((double)D < 1e-12)
        D = (float)((double)D + 1e-12);
    float h = 0.5f / D;
    return {V * V + U * U,
            F * F + G * G,
            {U * G - V * F, V * G + U * F},
            {U * G + V * F, V * G - U * F},
            (gam * gam - 1.0f) * h,
            2.0f * (1.0f - gam * c) * h};
}

/* ---- life cycle, shared by the six kinds ---- */

template <class T> constexpr bool is_dnm = std::is_same<T, ysp_dnmspec2_t>::value;
// Detects at compile time whether a kind has a gamma member; the specialisation below drops out
// when &T::gamma does not exist. Adding a member of that name to a kind therefore switches on its
// allocation, filling and release.
template <class T, class = void> struct has_gamma : std::false_type {
};
template <class T> struct has_gamma<T, std::void_t<decltype(&T::gamma)>> : std::true_type {
};

// Also the cleanup path of pair_new, so it can meet an estimator whose tables were only partly
// allocated. The sizes stored in the struct must still be those used for allocation.
template <class T> int pair_delete(T *s)
{
    if (!s)
        return 0;
    // The branches must be if constexpr: the members named in one do not exist in the types that
    // take the other.
    if constexpr (is_dnm<T>) {
        for (float ***t : {s->dnm_ii, s->dnm_jj, s->dnm_num, s->dnm_den})
            ysp_float_delete_p3(t, s->ngrid, s->nbin);
        ysp_complex_delete_p3(s->dnm_ji, s->ngrid, s->nbin);
        ysp_complex_delete_p3(s->dnm_ij, s->ngrid, s->nbin);
    } else {
        ysp_complex_delete_p3(s->steer, s->ngrid, s->nbin);
    }
    if constexpr (has_gamma<T>::value)
        ysp_float_delete_p2(s->gamma, s->nbin);
    free(s);
    return 0;
}

// Zero sizes pass the check; only negative ones are refused. The sizes are stored before the
// tables are allocated because pair_delete needs them if an allocation fails.
template <class T> T *pair_new(int nbin, int nmic, int npairs, int ngrid)
{
    if (nbin < 0 || nmic < 0 || npairs < 0 || ngrid < 0) {
        ysp_debug("refused size nbin=%d nmic=%d npairs=%d ngrid=%d\n", nbin, nmic, npairs, ngrid);
        return nullptr;
    }
    T *s = ysp_zalloc<T>(1);
    if (!s) {
        ysp_debug("no memory for the estimator\n");
        return nullptr;
    }
    s->nbin = nbin;
    s->nmic = nmic;
    s->npairs = npairs;
    s->ngrid = ngrid;
    bool ok;
    if constexpr (is_dnm<T>) {
        ok = (s->dnm_ii = ysp_float_new_p3(ngrid, nbin, npairs)) != nullptr;
        // The assignment stands left of && so that it runs even after an earlier failure. Each
        // table pointer thus holds its own allocation result by the time pair_delete may see it.
        ok = (s->dnm_jj = ysp_float_new_p3(ngrid, nbin, npairs)) && ok;
        ok = (s->dnm_ji = ysp_complex_new_p3(ngrid, nbin, npairs)) && ok;
        ok = (s->dnm_ij = ysp_complex_new_p3(ngrid, nbin, npairs)) && ok;
        ok = (s->dnm_num = ysp_float_new_p3(ngrid, nbin, npairs)) && ok;
        ok = (s->dnm_den = ysp_float_new_p3(ngrid, nbin, npairs)) && ok;
    } else {
        ok = (s->steer = ysp_complex_new_p3(ngrid, nbin, npairs)) != nullptr;
    }
    if constexpr (has_gamma<T>::value)
        ok = (s->gamma = ysp_float_new_p2(nbin, npairs)) && ok;
    if (ok)
        return s;
    ysp_debug("no memory for %d x %d x %d pair tables\n", ngrid, nbin, npairs);
    pair_delete(s);
    return nullptr;
}

// Zeroing steer wipes the phases of all directions, so each one has to be started again before it
// is scored. The gamma values themselves stay in place; only the flag is cleared.
template <class T> int pair_reset(T *s)
{
    if constexpr (!is_dnm<T>)
        ysp_complex_zero_p3(s->steer, s->ngrid, s->nbin, s->npairs);
    if constexpr (has_gamma<T>::value)
        s->gamma_ready = 0;
    return 0;
}

// Fills the entries of one direction g and leaves the other directions alone. The pair indices
// must lie in 0 .. nmic-1, as they address mic directly.
template <class T>
int pair_start(T *s, float **mic, int rate, float **pairs, float speed, float theta, float phi, int g)
{
    if (!ysp_aspec_grid_ok(g, s->ngrid)) {
        ysp_debug("grid index %d outside 0..%d\n", g, s->ngrid - 1);
        return -1;
    }
    if constexpr (has_gamma<T>::value) {
        // Coherence depends on distance and not on direction, so the first start after a reset
        // fills it for the whole grid. Later starts reuse it even if given other positions, rate
        // or speed; changing those needs a reset first.
        if (!s->gamma_ready) {
            for (int p = 0; p < s->npairs; ++p) {
                double x1 = pair_x1(mic[(int)pairs[p][0]], mic[(int)pairs[p][1]], rate, s->nbin, speed);
                // Bin 0 and bin nbin-1 are skipped here and in the dnmspec2 loop below, so scoring
                // must stay within 1 .. nbin-2. With nbin 257 that is 1 to 255.
                for (int k = 1; k < s->nbin - 1; ++k)
                    s->gamma[k][p] = pair_gamma(x1, k);
            }
            s->gamma_ready = 1;
        }
    }
    ysp_aspec_dir d = ysp_aspec_dir_of(theta, phi);
    for (int p = 0; p < s->npairs; ++p) {
        const float *pi = mic[(int)pairs[p][0]], *pj = mic[(int)pairs[p][1]];
        double psi1 = pair_psi1(d, pi, pj, rate, s->nbin, speed);
        if constexpr (is_dnm<T>) {
            // This kind has no gamma table, so the coherence is worked out again for each
            // direction from the arguments of this call.
            double x1 = pair_x1(pi, pj, rate, s->nbin, speed);
            for (int k = 1; k < s->nbin - 1; ++k) {
                // The phase is scaled in double and rounded once per bin, rather than accumulated
                // from bin to bin, so rounding errors do not build up with k.
                float ph = (float)(k * psi1);
                dnm_entry e = dnm_tables(pair_gamma(x1, k), cosf(ph), sinf(ph));
                s->dnm_ii[g][k][p] = e.ii;
                s->dnm_jj[g][k][p] = e.jj;
                s->dnm_ji[g][k][p] = e.ji;
                s->dnm_ij[g][k][p] = e.ij;
                s->dnm_num[g][k][p] = e.num;
                s->dnm_den[g][k][p] = e.den;
            }
        } else {
            ysp_aspec_pair_row(s->steer[g], s->nbin, p, psi1);
        }
    }
    return 0;
}

/* ---- scoring ---- */

/* The 2 x 2 sub-matrix of pair (i, j). */
struct sub2 {
    float ii, jj;
    ysp_complex_t ij, ji;
};

/* Sum of term(pair p, its sub-matrix) over the list. A term returned in
 * double is added in double and the sum rounded to single after each pair. */
template <class Term> float pair_sum(int nmic, int npairs, float **pairs, const ysp_complex_t *R, Term term)
{
    float sum = 0.0f;
    for (int p = 0; p < npairs; ++p) {
        size_t i = (size_t)(int)pairs[p][0], j = (size_t)(int)pairs[p][1], n = (size_t)nmic;
        // The diagonal powers are taken from the real parts alone. Both off-diagonal entries are
        // read, so R must be filled on both sides of its diagonal.
        sub2 m = {R[i * n + i].a, R[j * n + j].a, R[i * n + j], R[j * n + i]};
        auto t = term(p, m);
        // The lambda's return type selects the arithmetic: changing a literal in a term from 0.5f
        // to 0.5 can turn it into a double term and alter the rounding of the sum.
        if constexpr (std::is_same<decltype(t), double>::value)
            sum = (float)((double)sum + t);
        else
            sum += t;
    }
    return sum;
}

/* Re(x y) in single precision. */
inline float re_mul(const ysp_complex_t &x, const ysp_complex_t &y)
{
    return x.a * y.a - x.b * y.b;
}

/* Pair MVDR power: determinant over the steered difference power. */
inline float mvdr_power(const sub2 &m, float r)
{
    // For a Hermitian R the product Rij Rji is |Rij|^2. With Rii = Rjj = 1 and Rij = r = 0.5 the
    // power is (1 - 0.25) / (2 - 1) = 0.75.
    float det = m.ii * m.jj - re_mul(m.ij, m.ji);
    return det / (m.ii + m.jj - 2.0f * r);
}

} // namespace

/* ---- the six kinds ---- */

#define YSP_PAIRSPEC_LIFE(k)                                                                                 \
    ysp_##k##_t *ysp_##k##_new(int nbin, int nmic, int npairs, int ngrid)                                    \
    {                                                                                                        \
        return pair_new<ysp_##k##_t>(nbin, nmic, npairs, ngrid);                                             \
    }                                                                                                        \
    int ysp_##k##_reset(ysp_##k##_t *s)                                                                      \
    {                                                                                                        \
        return pair_reset(s);                                                                                \
    }                                                                                                        \
    int ysp_##k##_delete(ysp_##k##_t *s)                                                                     \
    {                                                                                                        \
        return pair_delete(s);                                                                               \
    }                                                                                                        \
    int ysp_##k##_start(ysp_##k##_t *s, float **mic, int rate, float **pairs, float speed, float theta,      \
                        float phi, int g)                                                                    \
    {                                                                                                        \
        return pair_start(s, mic, rate, pairs, speed, theta, phi, g);                                        \
    }

// Stamps out new, reset, delete and start for each kind as plain functions over the templates
// above. The scorers differ in their formulas and are written out one by one below.
YSP_PAIRSPEC_LIFE(dsspec2)
YSP_PAIRSPEC_LIFE(mvdrspec2)
YSP_PAIRSPEC_LIFE(musicspec2)
YSP_PAIRSPEC_LIFE(dswspec2)
YSP_PAIRSPEC_LIFE(mvdrwspec2)
YSP_PAIRSPEC_LIFE(dnmspec2)

#undef YSP_PAIRSPEC_LIFE

float ysp_dsspec2_flush_spec_k(ysp_dsspec2_t *s, float **pairs, ysp_complex_t **, ysp_complex_t *cov,
                               ysp_complex_t *, int k, int g, float, float)
{
    // With unit powers and a cross term of 0.5 in phase with the steering, r is 0.5 and the term
    // is 3 / 1 = 3; a quarter turn away r is 0 and the term is 1.
    const ysp_complex_t *e = s->steer[g][k];
    return pair_sum(s->nmic, s->npairs, pairs, cov, [e](int p, const sub2 &m) {
        float r = re_mul(m.ij, e[p]);
        return (m.ii + m.jj + 2.0f * r) / (m.ii + m.jj - 2.0f * r);
    });
}

float ysp_mvdrspec2_flush_spec_k(ysp_mvdrspec2_t *s, float **pairs, ysp_complex_t **, ysp_complex_t *cov,
                                 ysp_complex_t *, int k, int g, float, float)
{
    const ysp_complex_t *e = s->steer[g][k];
    return pair_sum(s->nmic, s->npairs, pairs, cov, [e](int p, const sub2 &m) {
        float P = mvdr_power(m, re_mul(m.ij, e[p]));
        // Ratio of the steered power to the rest of the mean power: P = 0.75 against a mean of 1
        // gives 0.75 / 0.25 = 3.
        return (double)P / ((double)(m.ii + m.jj) * 0.5 - (double)P);
    });
}

float ysp_dswspec2_flush_spec_k(ysp_dswspec2_t *s, float **pairs, ysp_complex_t **, ysp_complex_t *cov,
                                ysp_complex_t *, int k, int g, float, float)
{
    const ysp_complex_t *e = s->steer[g][k];
    const float *gam = s->gamma[k];
    return pair_sum(s->nmic, s->npairs, pairs, cov, [e, gam](int p, const sub2 &m) {
        float r = re_mul(m.ij, e[p]);
        // Takes out what diffuse noise alone would give. With unit powers, r = 0.5 and gam = 0.5,
        // the first part is 0.25 * 3 / 1 = 0.75 and the subtracted part is also 0.75, so the term
        // is 0; with gam = 0 it is 1.5 - 0.5 = 1. Terms can be negative.
        float rho = ((1.0f - gam[p]) * 0.5f * (m.ii + m.jj + 2.0f * r)) / (m.ii + m.jj - 2.0f * r);
        return rho - (gam[p] + 1.0f) * 0.5f;
    });
}

float ysp_mvdrwspec2_flush_spec_k(ysp_mvdrwspec2_t *s, float **pairs, ysp_complex_t **, ysp_complex_t *cov,
                                  ysp_complex_t *, int k, int g, float, float)
{
    const ysp_complex_t *e = s->steer[g][k];
    const float *gam = s->gamma[k];
    return pair_sum(s->nmic, s->npairs, pairs, cov, [e, gam](int p, const sub2 &m) {
        // The single-precision power is widened here, so the correction runs in double. Unit
        // powers, r = 0.5 and gam = 0.5 give P = 0.75 and again 0.1875 / 0.25 - 0.75 = 0.
        double P = mvdr_power(m, re_mul(m.ij, e[p]));
        return ((double)(1.0f - gam[p]) * 0.5 * P) / ((double)(m.ii + m.jj) * 0.5 - P) -
               (double)(gam[p] + 1.0f) * 0.5;
    });
}

float ysp_musicspec2_flush_spec_k(ysp_musicspec2_t *s, float **pairs, ysp_complex_t **, ysp_complex_t *cov,
                                  ysp_complex_t *, int k, int g, float, float)
{
    const ysp_complex_t *e = s->steer[g][k];
    return pair_sum(s->nmic, s->npairs, pairs, cov, [e](int p, const sub2 &m) {
        float mag = m.ij.a * m.ij.a + m.ij.b * m.ij.b;
        /* No cross term: the principal vector is not defined, and 0/0 would
         * spoil the bin for every direction. The pair says nothing. */
        if (mag == 0.0f)
            return 0.0;
        float t = m.ii + m.jj;
        float det = m.ii * m.jj - mag;
        // Equals (Rii - Rjj)^2 + 4 |Rij|^2 in exact arithmetic, the discriminant of the 2 x 2
        // eigenvalue equation; the plus sign below picks the larger eigenvalue.
        float disc = t * t - 4.0f * det;
        float lambda = (float)(((double)t + sqrt((double)disc)) / 2.0);
        float l = lambda - m.ii;
        // The principal vector is scaled to (1, w) with w = (lambda - Rii) / Rij, written as a
        // multiplication by the conjugate of Rij over its squared magnitude.
        float wa = l * m.ij.a / mag, wb = -l * m.ij.b / mag;
        double re = (double)wa * e[p].a + (double)wb * e[p].b;
        double im = (double)wa * e[p].b - (double)wb * e[p].a;
        double va = (1.0 + re) * (1.0 + re) + im * im;
        double vv = 1.0 + ((double)wa * wa + (double)wb * wb);
        /* |a|^2 is 2 only up to the rounding of e (about 1e-7), far above
         * the 1e-10 guard: with it the matched direction's denominator
         * could turn negative. */
        double aa = 1.0 + ((double)e[p].a * e[p].a + (double)e[p].b * e[p].b);
        // One minus the squared cosine between principal vector and steering vector, inverted.
        // Unit powers with Rij = 0.5 give lambda 1.5 and w = 1: steering 1 yields va = 4 and vv *
        // aa = 4, so the guard alone leaves about 1e10, while steering -1 yields va = 0 and a term
        // of about 1.
        return 1.0 / (1.0000000001 - va / (vv * aa));
    });
}

float ysp_dnmspec2_flush_spec_k(ysp_dnmspec2_t *s, float **pairs, ysp_complex_t **, ysp_complex_t *cov,
                                ysp_complex_t *, int k, int g, float, float)
{
    const float *ii = s->dnm_ii[g][k], *jj = s->dnm_jj[g][k];
    const float *num = s->dnm_num[g][k], *den = s->dnm_den[g][k];
    const ysp_complex_t *ji = s->dnm_ji[g][k], *ij = s->dnm_ij[g][k];
    return pair_sum(s->nmic, s->npairs, pairs, cov, [&](int p, const sub2 &m) {
        // A is the part left after cancelling the steered source and B the part aligned with it.
        // With the gam 0, phase 0 table, unit powers and a cross term of 0.5: A = 0.5, B = 1.5, n
        // = -0.25 + 0.75 = 0.5 and d = 0.5, so the term is 1. A cross term of 0 makes A and B
        // equal and the term 0.
        float A = ii[p] * m.ii + jj[p] * m.jj - 2.0f * re_mul(m.ji, ji[p]);
        float B = ii[p] * m.ii + jj[p] * m.jj + 2.0f * re_mul(m.ij, ij[p]);
        float n = (float)((double)(A * num[p]) + (double)B * 0.5);
        float d = A * den[p];
        /* Written so that NaN fails both tests. */
        return n > 0.0f && d > 0.0f ? n / d : 0.0f;
    });
}
