/*
 * Scores how well a bin's covariance fits a source in each prepared grid direction, for six
 * estimators that share one life cycle. A start call fills one direction's vectors for the inner
 * bins and mirrors each into a grid plane, so a direction has to be started before it is scored.
 * Scoring then takes the quadratic form of the covariance, or of its inverse, with that vector and
 * turns the resulting power into a ratio against the bin's mean power. The weighted kinds also
 * store per-bin diffuse-field terms at start and use them to correct that ratio.
 */
#include "ysp/ssl/covspec.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <type_traits>

#include "ysp/core/alloc.h"
#include "ysp/core/complex_solver.h"
#include "ysp/core/debug.h"
#include "ysp/core/rowarray.h"

namespace {

const double kRad = 0.017453292519943278;
const double kTwoPi = 6.28318530717958;

/* omega_k of bin k, rounded to single. */
inline float bin_omega(int rate, int nbin, int k)
{
    // Bin nbin-1 lies at rate/2. With rate 16000 and nbin 257, bin 32 is 32 * 16000 / 512 = 1000
    // Hz, which gives about 6283.2 rad/s.
    return (float)(k * kTwoPi * rate / (2.0 * (nbin - 1)));
}

/* b(deg, k): planar steering, z ignored, single-precision trigonometry. */
void planar_vec(ysp_complex_t *b, float **mic, int nmic, int rate, int nbin, float speed, float deg, int k,
                float *tau)
{
    // The angle is rounded to single before cosf and sinf, whereas ysp_covspec_steer_vec uses
    // double trigonometry. The two can differ in the last bits and are not interchangeable.
    float psi = (float)(deg * kRad);
    float c = cosf(psi), s = sinf(psi);
    for (int m = 0; m < nmic; ++m)
        tau[m] = (c * mic[m][0] + s * mic[m][1]) / speed;
    // A microphone nearer the source gets a larger tau and so a larger phase. At x = 0.1 m, 0
    // degrees and 340 m/s, tau is about 0.000294 s, or about 1.85 rad at 1000 Hz.
    float w = bin_omega(rate, nbin, k);
    for (int m = 0; m < nmic; ++m) {
        float ph = w * tau[m];
        b[m].a = cosf(ph);
        b[m].b = sinf(ph);
    }
}

/* Re(x^H M x), forming t = M x row by row; t is kept in tmp when given. */
float quad_form(const ysp_complex_t *M, const ysp_complex_t *x, int n, ysp_complex_t *tmp)
{
    // Only the real part is summed. For a Hermitian M, such as a covariance or its inverse, the
    // imaginary part is zero apart from rounding.
    float s = 0.0f;
    for (int i = 0; i < n; ++i) {
        const ysp_complex_t *row = M + (size_t)i * n;
        float ta = 0.0f, tb = 0.0f;
        for (int j = 0; j < n; ++j) {
            ta += row[j].a * x[j].a - row[j].b * x[j].b;
            tb += row[j].a * x[j].b + row[j].b * x[j].a;
        }
        // Callers that pass the object's tmp make scoring write to the object, so two such calls
        // on one object must not overlap in time.
        if (tmp)
            tmp[i] = {ta, tb};
        s += x[i].a * ta + x[i].b * tb;
    }
    return s;
}

/* Re(x^H Re(M) x), t = Re(M) x kept in t. */
float real_quad_form(const ysp_complex_t *M, const ysp_complex_t *x, int n, ysp_complex_t *t)
{
    // Ignoring the imaginary parts of M loses nothing for the diffuse coherence matrix and its
    // inverse, which are real. t must not overlap x, because x is still read after t is written.
    float s = 0.0f;
    for (int i = 0; i < n; ++i) {
        const ysp_complex_t *row = M + (size_t)i * n;
        t[i] = {0.0f, 0.0f};
        for (int j = 0; j < n; ++j) {
            t[i].a += row[j].a * x[j].a;
            t[i].b += row[j].a * x[j].b;
        }
        s += x[i].a * t[i].a + x[i].b * t[i].b;
    }
    return s;
}

/* Re(a^H w). */
float real_dot(const ysp_complex_t *a, const ysp_complex_t *w, int n)
{
    // For a look vector a and weights w this is the real part of the beam's gain in the look
    // direction.
    float s = 0.0f;
    for (int i = 0; i < n; ++i)
        s += a[i].a * w[i].a + a[i].b * w[i].b;
    return s;
}

/* The beam power P against the bin's covariance power P0. */
inline float out_ratio(float p, float p0)
{
    // The result is beam power over the remaining power: p = 0.75 against p0 = 1 gives 3. A
    // remainder below 1e-6, including a negative one, is treated as exactly 1e-6, so p = p0 = 1
    // gives 1000000 instead of a division by zero.
    float d = p0 - p;
    if ((double)d < 1e-6)
        return p * 1000000.0f;
    return p / d;
}

bool sizes_ok(int nbin, int nmic, int ngrid)
{
    // Zero is accepted and leads to empty tables; only negative sizes are refused.
    if (nbin < 0 || nmic < 0 || ngrid < 0) {
        ysp_debug("refused size nbin=%d nmic=%d ngrid=%d\n", nbin, nmic, ngrid);
        return false;
    }
    return true;
}

bool grid_ok(int g, int ngrid)
{
    if (g >= 0 && g < ngrid)
        return true;
    ysp_debug("grid index %d outside 0..%d\n", g, ngrid - 1);
    return false;
}

/* Per-call scratch of a start, freed on every return. */
struct Scratch {
    // Slots start null, so the destructor can free all four even when a start used fewer or
    // stopped at a failed allocation.
    void *p[4] = {};
    ~Scratch()
    {
        for (void *q : p)
            free(q);
    }
    // Use each slot index, 0 to 3, once per Scratch. A second get on the same slot would overwrite
    // the pointer and leak the first block.
    template <class T> T *get(int i, int64_t n) { return (T *)(p[i] = ysp_zalloc<T>(n)); }
};

// Returns from the function that uses it, so it fits only functions with an int result. Blocks
// already obtained are released by the Scratch destructor on the way out.
#define YSP_NO_SCRATCH()                                                                                     \
    do {                                                                                                     \
        ysp_debug("no memory for start scratch\n");                                                          \
        return -1;                                                                                           \
    } while (0)

/* ---- the cached superdirective scan sums ---- */

int scan_init(ysp_zds_scan_t *sc, int nbin, int nmic)
{
    // A failure may leave one of the two blocks allocated; est_new then calls est_delete, which
    // releases it through scan_clean. The valid flag is not set here, because the object arrives
    // zero-filled and scan_prepare raises it.
    sc->sigma = ysp_complex_new_p2(nbin, nmic * nmic);
    sc->mic = ysp_zalloc<float>((int64_t)nmic * 3);
    return sc->sigma && sc->mic ? 0 : -1;
}

void scan_clean(ysp_zds_scan_t *sc, int nbin)
{
    // Frees only what the scan points to, since the scan itself is embedded in the estimator.
    ysp_complex_delete_p2(sc->sigma, nbin);
    free(sc->mic);
}

bool scan_matches(const ysp_zds_scan_t *sc, float **mic, int nmic, int rate, float speed, float ls_eye,
                  int use_line)
{
    // The comparison is exact, so any change in geometry or settings forces a rebuild. nbin and
    // nmic are not compared because they are fixed when the object is created.
    if (!sc->valid || sc->rate != rate || sc->speed != speed || sc->ls_eye != ls_eye ||
        sc->use_line != use_line)
        return false;
    for (int m = 0; m < nmic; ++m)
        for (int j = 0; j < 3; ++j)
            if (sc->mic[m * 3 + j] != mic[m][j])
                return false;
    return true;
}

/* Sigma + ls_eye I of every bin: c c^H summed over the whole-degree scan
 * azimuths. Built once for a geometry and reused by every grid point. */
int scan_prepare(ysp_zds_scan_t *sc, int nbin, int nmic, float **mic, int rate, float speed, float ls_eye,
                 int use_line)
{
    // This check makes the scan a cost of the first start only, as long as the settings stay the
    // same across the grid.
    if (scan_matches(sc, mic, nmic, rate, speed, ls_eye, use_line))
        return 0;
    Scratch scr;
    float *tau = scr.get<float>(0, nmic);
    ysp_complex_t *c = scr.get<ysp_complex_t>(1, nmic);
    // Leaving here happens before sigma is touched, so an earlier cached sum still agrees with its
    // stored key.
    if (!tau || !c)
        YSP_NO_SCRATCH();
    // The half circle takes 181 azimuths, 0 to 180. The full circle takes 360 and stops at 359,
    // because 360 would count azimuth 0 twice. Whole degrees are exact in float, so the loop
    // reaches its last value precisely.
    float last = use_line == 1 ? 180.0f : 359.0f;
    for (int k = 1; k < nbin - 1; ++k) {
        ysp_complex_t *S = sc->sigma[k];
        memset(S, 0, sizeof(*S) * (size_t)nmic * nmic);
        for (float psi = 0.0f; psi <= last; psi += 1.0f) {
            planar_vec(c, mic, nmic, rate, nbin, speed, psi, k, tau);
            // Only the upper triangle is accumulated, as c_i times the conjugate of c_j. The lower
            // one is written as its conjugate, which keeps S exactly Hermitian.
            for (int i = 0; i < nmic; ++i) {
                ysp_complex_t &d = S[i * nmic + i];
                d.a += c[i].a * c[i].a + c[i].b * c[i].b;
                d.b = 0.0f;
                for (int j = i + 1; j < nmic; ++j) {
                    ysp_complex_t &e = S[i * nmic + j];
                    e.a += c[i].a * c[j].a + c[i].b * c[j].b;
                    e.b += c[i].b * c[j].a - c[i].a * c[j].b;
                    S[j * nmic + i] = {e.a, -e.b};
                }
            }
        }
        // Each azimuth adds about 1 to every diagonal entry, so ls_eye is weighed against roughly
        // 360, or 181 for a line, and not against 1. A positive value keeps the system solvable
        // when microphones look nearly alike, as at low frequencies.
        for (int i = 0; i < nmic; ++i)
            S[i * nmic + i].a += ls_eye;
    }
    // The key is recorded only once all bins are built, so a match means that sigma is complete.
    for (int m = 0; m < nmic; ++m)
        for (int j = 0; j < 3; ++j)
            sc->mic[m * 3 + j] = mic[m][j];
    sc->rate = rate;
    sc->speed = speed;
    sc->ls_eye = ls_eye;
    sc->use_line = use_line;
    sc->valid = 1;
    return 0;
}

/* ---- object life cycle, shared by the six kinds ---- */

template <class T, class = void> struct has_steer : std::false_type {
};
// Chosen only when T has the named member; otherwise the primary template answers false. These
// traits let one new and delete serve structs with different tables.
template <class T> struct has_steer<T, std::void_t<decltype(&T::steer)>> : std::true_type {
};
template <class T, class = void> struct has_tmp : std::false_type {
};
template <class T> struct has_tmp<T, std::void_t<decltype(&T::tmp)>> : std::true_type {
};
template <class T, class = void> struct has_wgt : std::false_type {
};
template <class T> struct has_wgt<T, std::void_t<decltype(&T::wgt)>> : std::true_type {
};
template <class T, class = void> struct has_uv : std::false_type {
};
// Tests u alone, so a struct that has u must have v as well.
template <class T> struct has_uv<T, std::void_t<decltype(&T::u)>> : std::true_type {
};
template <class T, class = void> struct has_scan : std::false_type {
};
template <class T> struct has_scan<T, std::void_t<decltype(&T::scan)>> : std::true_type {
};

/* The vector table: steering vectors or superdirective weights. */
template <class T> ysp_complex_t ****vectors(T *s)
{
    // The address is returned so that est_new can store the table through it. A type without steer
    // must have a w of the same type.
    if constexpr (has_steer<T>::value)
        return &s->steer;
    else
        return &s->w;
}

template <class T> int est_delete(T *s)
{
    // Accepts null as well as the partly built object that est_new hands over when an allocation
    // fails.
    if (!s)
        return 0;
    ysp_complex_delete_p3(*vectors(s), s->ngrid, s->nbin);
    if constexpr (has_tmp<T>::value)
        free(s->tmp);
    if constexpr (has_wgt<T>::value)
        ysp_float_delete_p2(s->wgt, s->ngrid);
    if constexpr (has_uv<T>::value) {
        ysp_float_delete_p2(s->u, s->ngrid);
        ysp_float_delete_p2(s->v, s->ngrid);
    }
    if constexpr (has_scan<T>::value)
        scan_clean(&s->scan, s->nbin);
    ysp_grid_plane_clean(&s->grid);
    free(s);
    return 0;
}

/* Every table zeroed; null after a diagnostic when memory is short. */
template <class T> T *est_new(int nbin, int nmic, int ngrid)
{
    if (!sizes_ok(nbin, nmic, ngrid))
        return nullptr;
    T *s = ysp_zalloc<T>(1);
    if (!s)
        return nullptr;
    // The sizes are set before any allocation because est_delete reads them to free the tables.
    s->nbin = nbin;
    s->nmic = nmic;
    s->ngrid = ngrid;
    // Each later step has its allocation on the left of "&& ok", so it runs even after a failure
    // and every pointer is assigned before cleanup.
    bool ok = (*vectors(s) = ysp_complex_new_p3(ngrid, nbin, nmic)) != nullptr;
    if constexpr (has_tmp<T>::value)
        ok = (s->tmp = ysp_zalloc<ysp_complex_t>(nmic)) && ok;
    if constexpr (has_wgt<T>::value)
        ok = (s->wgt = ysp_float_new_p2(ngrid, nbin)) && ok;
    if constexpr (has_uv<T>::value) {
        ok = (s->u = ysp_float_new_p2(ngrid, nbin)) && ok;
        ok = (s->v = ysp_float_new_p2(ngrid, nbin)) && ok;
    }
    if constexpr (has_scan<T>::value)
        ok = scan_init(&s->scan, nbin, nmic) == 0 && ok;
    ok = ysp_grid_plane_init(&s->grid, nbin, nmic, ngrid) == 0 && ok;
    if (ok)
        return s;
    ysp_debug("no memory for %d x %d x %d tables\n", ngrid, nbin, nmic);
    est_delete(s);
    return nullptr;
}

/* Only the vector table: start rewrites the float tables with it. */
template <class T> int est_reset(T *s)
{
    // The scan cache survives a reset, so restarting with the same geometry skips the azimuth
    // sums. Directions need a new start before they are scored again.
    ysp_complex_zero_p3(*vectors(s), s->ngrid, s->nbin, s->nmic);
    ysp_grid_plane_zero(&s->grid);
    return 0;
}

/* Scores of grid points 0 ... n-1 of bin k: score(g, S) of each quadratic
 * form S = Re(v_g^H M v_g) over the vector table. */
template <class T, class F> int grid_scores(T *s, const ysp_complex_t *M, int k, int n, float *out, F score)
{
    // A refused n leaves out untouched.
    if (n < 0 || n > s->ngrid)
        return -1;
    if (n == 0)
        return 0;
    // out first receives the raw quadratic forms and is then rewritten in place, so no scratch is
    // needed. The vectors come from the grid plane and not from the vector table, so each start
    // has to update both.
    ysp_grid_plane_quad_form(&s->grid, k, M, n, out);
    for (int g = 0; g < n; ++g)
        out[g] = score(g, out[g]);
    return 0;
}

/* Start of the steered kinds: a(theta, phi, k) of bins 1 ... nbin-2, with
 * the bin's extra work done by per_bin(k, a). */
template <class T, class F>
int steer_start(T *s, float **mic, int rate, int g, float speed, float theta, float phi, F per_bin)
{
    if (!grid_ok(g, s->ngrid))
        return -1;
    Scratch scr;
    float *tau = scr.get<float>(0, s->nmic);
    if (!tau)
        YSP_NO_SCRATCH();
    // Delays depend on the direction but not on the bin, so one set serves the whole loop.
    ysp_covspec_delays(tau, mic, s->nmic, speed, theta, phi);
    // Bins 0 and nbin-1, zero frequency and half the sample rate, get no vector and are not meant
    // to be scored. With nbin below 3 the loop does nothing.
    for (int k = 1; k < s->nbin - 1; ++k) {
        ysp_covspec_steer_vec(s->steer[g][k], tau, s->nmic, rate, s->nbin, k);
        per_bin(k, s->steer[g][k]);
        ysp_grid_plane_set(&s->grid, g, k, s->steer[g][k]);
    }
    return 0;
}

/* Start of the superdirective kinds: per bin the look vector at deg goes
 * into w[g][k] and the solution of (Sigma + ls_eye I) w = a into tmp, then
 * per_bin(k, a, w) finishes the bin. */
template <class T, class F>
int zds_start(T *s, float **mic, int rate, int g, float speed, float deg, float ls_eye, int use_line,
              F per_bin)
{
    if (!grid_ok(g, s->ngrid))
        return -1;
    // The scan is shared by all directions of the object; after the first start this is normally
    // just a comparison.
    if (scan_prepare(&s->scan, s->nbin, s->nmic, mic, rate, speed, ls_eye, use_line) != 0)
        return -1;
    Scratch scr;
    int n = s->nmic;
    float *tau = scr.get<float>(0, n);
    // Room for an n by n+1 complex system in double precision; n = 4 gives 40 doubles.
    double *work = scr.get<double>(1, (int64_t)n * (n + 1) * 2);
    if (!tau || !work)
        YSP_NO_SCRATCH();
    for (int k = 1; k < s->nbin - 1; ++k) {
        ysp_complex_t *a = s->w[g][k];
        planar_vec(a, mic, n, rate, s->nbin, speed, deg, k, tau);
        // sigma[k] serves later directions too, so the solver must leave it unchanged and do its
        // elimination in work.
        ysp_complex_guass_elimination_p1(s->scan.sigma[k], a, work, n, s->tmp);
        per_bin(k, a, s->tmp);
        // Must follow per_bin, which replaces the look vector in a with the weights; copied
        // earlier, the plane would hold the look vector and the grid scores would differ from the
        // per-point ones.
        ysp_grid_plane_set(&s->grid, g, k, a);
    }
    return 0;
}

} // namespace

/* ---- full-array steering ---- */

void ysp_covspec_delays(float *tau, float **mic, int nmic, float speed, float theta, float phi)
{
    // Unlike planar_vec this uses elevation and z. At phi = 90 the unit vector is practically (0,
    // 0, 1), so only a microphone's height sets its delay.
    double th = (float)(theta * kRad), ph = (float)(phi * kRad);
    float ux = (float)(cos(ph) * cos(th)), uy = (float)(cos(ph) * sin(th)), uz = (float)sin(ph);
    for (int m = 0; m < nmic; ++m)
        tau[m] = (ux * mic[m][0] + uy * mic[m][1] + uz * mic[m][2]) / speed;
}

void ysp_covspec_steer_vec(ysp_complex_t *a, const float *tau, int nmic, int rate, int nbin, int k)
{
    // tau comes from ysp_covspec_delays for the same array. Every entry has modulus 1, which the
    // delay-and-sum scaling by nmic squared relies on.
    float w = bin_omega(rate, nbin, k);
    for (int m = 0; m < nmic; ++m) {
        float ph = w * tau[m];
        a[m].a = (float)cos((double)ph);
        a[m].b = (float)sin((double)ph);
    }
}

void ysp_covspec_inv_loaded(ysp_complex_t *m, double *work, int n, ysp_complex_t *out, int flag)
{
    if (ysp_complex_invx4(m, work, n, out, flag) == 0)
        return;
    // Reached when the first inversion reports failure. The loading is written into m itself, so
    // the caller's matrix changes. Two coincident microphones give rows (1, 1) and (1, 1) with
    // determinant 0; loading makes it 1.01 * 1.01 - 1 = 0.0201.
    for (int i = 0; i < n; ++i)
        m[i * n + i].a = (float)((double)m[i * n + i].a + 0.01);
    ysp_complex_invx4(m, work, n, out, flag);
}

/* ---- diffuse coherence ---- */

void ysp_diffuse_gamma(ysp_complex_t *gamma, float **mic, int nmic, int rate, int nbin, int k, float speed)
{
    // Each entry is sin x / x with x = 2 pi f d / speed. Spacing 0.17 m at 1000 Hz and 340 m/s
    // gives x = pi and a coherence of about 0; half that spacing gives about 0.64.
    float fk = (float)((double)k * rate / (2.0 * (nbin - 1)));
    float inv_speed = 1.0f / speed;
    for (int i = 0; i < nmic; ++i) {
        gamma[i * nmic + i] = {1.0f, 0.0f};
        for (int j = i + 1; j < nmic; ++j) {
            float dx = mic[i][0] - mic[j][0], dy = mic[i][1] - mic[j][1], dz = mic[i][2] - mic[j][2];
            float d = sqrtf(dx * dx + dy * dy + dz * dz);
            float x = (float)((double)(d * inv_speed) * ((double)fk * kTwoPi));
            /* Coincident microphones: the limit of sin x / x. */
            float v = x == 0.0f ? 1.0f : (float)(sin((double)x) / (double)x);
            gamma[i * nmic + j] = gamma[j * nmic + i] = {v, 0.0f};
        }
    }
}

void ysp_zdsspec_flush_ovec(ysp_zdsspec_t *s, ysp_complex_t *out, float **mic, int rate, float speed,
                            float deg, int k, float *delay)
{
    // Gives the look vector from before the solve, as zds_start computes it. out and delay each
    // need room for nmic entries, and nothing in the object is changed.
    planar_vec(out, mic, s->nmic, rate, s->nbin, speed, deg, k, delay);
}

void ysp_zdswspec_flush_ovec(ysp_zdswspec_t *s, ysp_complex_t *out, float **mic, int rate, float speed,
                             int deg, int k, float *delay)
{
    // Takes whole degrees, matching ysp_zdswspec_start, which truncates its azimuth.
    planar_vec(out, mic, s->nmic, rate, s->nbin, speed, (float)deg, k, delay);
}

/* ---- MVDR and delay-and-sum ---- */

ysp_mvdrspec_t *ysp_mvdrspec_new(int nbin, int nmic, int ngrid)
{
    return est_new<ysp_mvdrspec_t>(nbin, nmic, ngrid);
}

int ysp_mvdrspec_reset(ysp_mvdrspec_t *s)
{
    return est_reset(s);
}

int ysp_mvdrspec_delete(ysp_mvdrspec_t *s)
{
    return est_delete(s);
}

int ysp_mvdrspec_start(ysp_mvdrspec_t *s, float **mic, int rate, int g, float speed, float theta, float phi)
{
    return steer_start(s, mic, rate, g, speed, theta, phi, [](int, ysp_complex_t *) {});
}

float ysp_mvdrspec_flush_spec_k(ysp_mvdrspec_t *s, float **, ysp_complex_t **, ysp_complex_t *,
                                ysp_complex_t *inv_cov, int k, int g, float, float covpow)
{
    // The beam power is 1 / (a^H R^-1 a). For four microphones with R the identity, S = 4, the
    // power is 0.25 and, with covpow 1, the score is 0.25 / 0.75 = 0.33. g and k are not checked
    // here.
    float S = quad_form(inv_cov, s->steer[g][k], s->nmic, s->tmp);
    return out_ratio(1.0f / S, covpow);
}

YSP_COVSPEC_GRID(mvdrspec)
{
    (void)pairs, (void)fft, (void)sigpow, (void)cov;
    // The lambda repeats the per-point arithmetic in the same order; change both together, or the
    // grid pass and the single call will drift apart.
    return grid_scores(s, inv_cov, k, n, out, [&](int, float S) { return out_ratio(1.0f / S, covpow); });
}

ysp_dsspec_t *ysp_dsspec_new(int nbin, int nmic, int ngrid)
{
    return est_new<ysp_dsspec_t>(nbin, nmic, ngrid);
}

int ysp_dsspec_reset(ysp_dsspec_t *s)
{
    return est_reset(s);
}

int ysp_dsspec_delete(ysp_dsspec_t *s)
{
    return est_delete(s);
}

int ysp_dsspec_start(ysp_dsspec_t *s, float **mic, int rate, int g, float speed, float theta, float phi)
{
    return steer_start(s, mic, rate, g, speed, theta, phi, [](int, ysp_complex_t *) {});
}

float ysp_dsspec_flush_spec_k(ysp_dsspec_t *s, float **, ysp_complex_t **, ysp_complex_t *cov,
                              ysp_complex_t *, int k, int g, float, float covpow)
{
    // Dividing by nmic squared undoes the gain of summing aligned channels. Four identical unit
    // channels at zero phase give S = 16 and a power of 1, the same as covpow.
    float S = quad_form(cov, s->steer[g][k], s->nmic, s->tmp);
    return out_ratio(S / (float)(s->nmic * s->nmic), covpow);
}

YSP_COVSPEC_GRID(dsspec)
{
    (void)pairs, (void)fft, (void)sigpow, (void)inv_cov;
    return grid_scores(s, cov, k, n, out,
                       [&](int, float S) { return out_ratio(S / (float)(s->nmic * s->nmic), covpow); });
}

/* ---- superdirective ---- */

ysp_zdsspec_t *ysp_zdsspec_new(int nbin, int nmic, int ngrid)
{
    return est_new<ysp_zdsspec_t>(nbin, nmic, ngrid);
}

int ysp_zdsspec_reset(ysp_zdsspec_t *s)
{
    return est_reset(s);
}

int ysp_zdsspec_delete(ysp_zdsspec_t *s)
{
    return est_delete(s);
}

int ysp_zdsspec_start(ysp_zdsspec_t *s, float **mic, int rate, int g, float speed, float theta, float,
                      float ls_eye, int use_line)
{
    int n = s->nmic;
    // Elevation is ignored. The weights are copied out of tmp because the next bin's solve
    // overwrites it.
    return zds_start(
        s, mic, rate, g, speed, theta, ls_eye, use_line,
        [n](int, ysp_complex_t *a, const ysp_complex_t *w) { memcpy(a, w, sizeof(*a) * (size_t)n); });
}

float ysp_zdsspec_flush_spec_k(ysp_zdsspec_t *s, float **, ysp_complex_t **, ysp_complex_t *cov,
                               ysp_complex_t *, int k, int g, float, float covpow)
{
    // The weights already carry their own scale, so there is no division by nmic squared as in the
    // delay-and-sum kind.
    return out_ratio(quad_form(cov, s->w[g][k], s->nmic, s->tmp), covpow);
}

YSP_COVSPEC_GRID(zdsspec)
{
    (void)pairs, (void)fft, (void)sigpow, (void)inv_cov;
    return grid_scores(s, cov, k, n, out, [&](int, float S) { return out_ratio(S, covpow); });
}

/* ---- weighted MVDR ---- */

ysp_mvdrwspec_t *ysp_mvdrwspec_new(int nbin, int nmic, int ngrid)
{
    return est_new<ysp_mvdrwspec_t>(nbin, nmic, ngrid);
}

int ysp_mvdrwspec_reset(ysp_mvdrwspec_t *s)
{
    return est_reset(s);
}

int ysp_mvdrwspec_delete(ysp_mvdrwspec_t *s)
{
    return est_delete(s);
}

int ysp_mvdrwspec_start(ysp_mvdrwspec_t *s, float **mic, int rate, int g, float speed, float theta, float phi)
{
    int n = s->nmic;
    // Allocated once here and reused by every bin through the lambda, which captures by reference.
    Scratch scr;
    auto *t = scr.get<ysp_complex_t>(0, n);
    auto *gam = scr.get<ysp_complex_t>(1, (int64_t)n * n);
    auto *inv = scr.get<ysp_complex_t>(2, (int64_t)n * n);
    double *work = scr.get<double>(3, (int64_t)n * n * 4);
    if (!t || !gam || !inv || !work)
        YSP_NO_SCRATCH();
    return steer_start(s, mic, rate, g, speed, theta, phi, [&](int k, ysp_complex_t *a) {
        // gam is rebuilt for each bin, so diagonal loading added by a failed inversion does not
        // carry over to the next one.
        ysp_diffuse_gamma(gam, mic, n, rate, s->nbin, k, speed);
        ysp_covspec_inv_loaded(gam, work, n, inv, 1);
        // W = a^H G^-1 a, with G the diffuse coherence; 1/W is the share of a diffuse field's
        // power that this beam would pass.
        s->wgt[g][k] = real_quad_form(inv, a, n, t);
    });
}

float ysp_mvdrwspec_flush_spec_k(ysp_mvdrwspec_t *s, float **, ysp_complex_t **, ysp_complex_t *,
                                 ysp_complex_t *inv_cov, int k, int g, float, float covpow)
{
    float r = out_ratio(1.0f / quad_form(inv_cov, s->steer[g][k], s->nmic, s->tmp), covpow);
    float W = s->wgt[g][k];
    // Removes the diffuse share, so a purely diffuse field scores about 0. With W = 4 and covpow
    // 1, its power is 1/4 and r = 1/3, giving (3 * 1/3 - 1) / 4 = 0.
    return ((W - 1.0f) * r - 1.0f) / W;
}

YSP_COVSPEC_GRID(mvdrwspec)
{
    (void)pairs, (void)fft, (void)sigpow, (void)cov;
    return grid_scores(s, inv_cov, k, n, out, [&](int g, float S) {
        float r = out_ratio(1.0f / S, covpow);
        float W = s->wgt[g][k];
        return ((W - 1.0f) * r - 1.0f) / W;
    });
}

/* ---- weighted delay-and-sum ---- */

ysp_dswspec_t *ysp_dswspec_new(int nbin, int nmic, int ngrid)
{
    return est_new<ysp_dswspec_t>(nbin, nmic, ngrid);
}

int ysp_dswspec_reset(ysp_dswspec_t *s)
{
    return est_reset(s);
}

int ysp_dswspec_delete(ysp_dswspec_t *s)
{
    return est_delete(s);
}

int ysp_dswspec_start(ysp_dswspec_t *s, float **mic, int rate, int g, float speed, float theta, float phi)
{
    int n = s->nmic;
    Scratch scr;
    auto *gam = scr.get<ysp_complex_t>(1, (int64_t)n * n);
    auto *t = scr.get<ysp_complex_t>(2, n);
    if (!gam || !t)
        YSP_NO_SCRATCH();
    return steer_start(s, mic, rate, g, speed, theta, phi, [&](int k, ysp_complex_t *a) {
        ysp_diffuse_gamma(gam, mic, n, rate, s->nbin, k, speed);
        // W = a^H G a needs no inverse. Divided by nmic squared it is the share of a diffuse field
        // that delay-and-sum passes.
        s->wgt[g][k] = real_quad_form(gam, a, n, t);
    });
}

float ysp_dswspec_flush_spec_k(ysp_dswspec_t *s, float **, ysp_complex_t **, ysp_complex_t *cov,
                               ysp_complex_t *, int k, int g, float, float covpow)
{
    float N = (float)(s->nmic * s->nmic);
    // Passing null for tmp makes this call leave the object unchanged.
    float r = out_ratio(quad_form(cov, s->steer[g][k], s->nmic, nullptr) / N, covpow);
    float W = s->wgt[g][k];
    // Again zero for a purely diffuse field. With N = 16 and W = 4, r = 4 / 12, so (12 * 1/3 - 4)
    // / 16 = 0.
    return ((N - W) * r - W) / N;
}

YSP_COVSPEC_GRID(dswspec)
{
    (void)pairs, (void)fft, (void)sigpow, (void)inv_cov;
    return grid_scores(s, cov, k, n, out, [&](int g, float S) {
        float N = (float)(s->nmic * s->nmic);
        float r = out_ratio(S / N, covpow);
        float W = s->wgt[g][k];
        return ((N - W) * r - W) / N;
    });
}

int ysp_dswspec_flush_spec_k2(ysp_dswspec_t *s, float **, ysp_complex_t **, ysp_complex_t *cov,
                              ysp_complex_t *, int k, int n, float *out, float, float covpow)
{
    // A negative n counts as nothing to do here, while the grid form returns -1 for it. An n above
    // ngrid is still refused by grid_scores.
    if (n <= 0)
        return 0;
    float N = (float)(s->nmic * s->nmic);
    // Multiplying by the reciprocal can round differently from the division in the other two
    // forms, so expect agreement only up to the last bits.
    float inv = 1.0f / N;
    return grid_scores(s, cov, k, n, out, [&](int g, float S) {
        float r = out_ratio(S * inv, covpow);
        float W = s->wgt[g][k];
        return ((N - W) * r - W) * inv;
    });
}

/* ---- weighted superdirective ---- */

ysp_zdswspec_t *ysp_zdswspec_new(int nbin, int nmic, int ngrid)
{
    return est_new<ysp_zdswspec_t>(nbin, nmic, ngrid);
}

int ysp_zdswspec_reset(ysp_zdswspec_t *s)
{
    return est_reset(s);
}

int ysp_zdswspec_delete(ysp_zdswspec_t *s)
{
    return est_delete(s);
}

int ysp_zdswspec_start(ysp_zdswspec_t *s, float **mic, int rate, int g, float speed, float theta, float,
                       float ls_eye, int use_line)
{
    int n = s->nmic;
    Scratch scr;
    auto *gam = scr.get<ysp_complex_t>(1, (int64_t)n * n);
    if (!gam)
        YSP_NO_SCRATCH();
    // The azimuth is cut towards zero to whole degrees, so 30.7 is prepared as 30 and -30.7 as
    // -30.
    return zds_start(s, mic, rate, g, speed, (float)(int)theta, ls_eye, use_line,
                     [&](int k, ysp_complex_t *a, ysp_complex_t *w) {
                         // The order matters: v needs the look vector still in a, the copy then
                         // replaces it with the weights, and only after that may w serve as
                         // scratch for u.
                         s->v[g][k] = real_dot(a, w, n);
                         memcpy(a, w, sizeof(*a) * (size_t)n);
                         ysp_diffuse_gamma(gam, mic, n, rate, s->nbin, k, speed);
                         s->u[g][k] = real_quad_form(gam, a, n, w);
                     });
}

float ysp_zdswspec_flush_spec_k(ysp_zdswspec_t *s, float **, ysp_complex_t **, ysp_complex_t *cov,
                                ysp_complex_t *, int k, int g, float, float covpow)
{
    float r = out_ratio(quad_form(cov, s->w[g][k], s->nmic, nullptr), covpow);
    float u = s->u[g][k], v = s->v[g][k];
    // With covpow 1 and beam power p this equals (p - u) / (v - p), where u is the diffuse power
    // passed and v the look gain. For u = 0.2, v = 1 and p = 0.6, r = 1.5 and the score is (1.2 -
    // 0.2) / 1 = 1.
    return ((1.0f - u) * r - u) / (r * v - r + v);
}

YSP_COVSPEC_GRID(zdswspec)
{
    (void)pairs, (void)fft, (void)sigpow, (void)inv_cov;
    // The plane holds the solved weights for this kind, so S is already the beam power and goes
    // into the ratio unscaled.
    return grid_scores(s, cov, k, n, out, [&](int g, float S) {
        float r = out_ratio(S, covpow);
        float u = s->u[g][k], v = s->v[g][k];
        return ((1.0f - u) * r - u) / (r * v - r + v);
    });
}
