/*
 * Computes beamformer weights per frequency bin for a microphone array and applies them to
 * spectra. ysp_bf_new sizes the buffers and, given positions, fills the diffuse coherence sdcov;
 * ysp_bf_update_ovec turns a direction into steering vectors, ysp_bf_init_w combines the two into
 * weights, and ysp_bf_output_fft_k applies them to one bin. The covariance updates store noise and
 * speech matrices per bin, or with use_eig_ovec derive the steering from the speech matrix. Calls
 * on one object share scratch buffers, so they must not overlap. The configuration is kept by
 * pointer and must outlive the object's use.
 */
#include "ysp/bfio/bf.h"

#include <limits.h>
#include <math.h>
#include <stdint.h>
#include <stdlib.h>

#include "ysp/bfio/bf_internal.h"
#include "ysp/core/alloc.h"
#include "ysp/core/cfg_value.h"
#include "ysp/core/complex_solver.h"
#include "ysp/core/rowarray.h"

using namespace ysp_bf_detail;

namespace {

// Radians per degree, pi / 180.
constexpr double kDegree = 0.017453292519943278;
constexpr double kTwoPi = 6.28318530717958;

/* Bin spacing in rad/s. */
double bin_step(const ysp_bf_t *bf)
{
    // For 16000 Hz and wins 512, bins are 31.25 Hz apart, which is 196.35 rad/s.
    return bf->cfg->rate * kTwoPi / bf->wins;
}

/* Diffuse coherence of every bin: J0 of the pair distance in radians per
 * bin, plus the loading on the diagonal. */
void coherence(ysp_bf_t *bf)
{
    const ysp_bf_cfg_t *cfg = bf->cfg;
    const int n = bf->nmic;
    // Multiplied by a distance in metres, this gives the phase per bin. For 0.05 m, 340 m/s and
    // the spacing above, d is 0.0289; bin 32, at 1000 Hz, then has the argument 0.924 and a
    // coherence of about 0.80.
    const float u = (float)bin_step(bf) / cfg->speed;
    for (int i = 0; i < n; ++i) {
        const float *p = cfg->mic[i];
        for (int j = i + 1; j < n; ++j) {
            const float *q = cfg->mic[j];
            const float dx = p[0] - q[0], dy = p[1] - q[1], dz = p[2] - q[2];
            const float d = u * sqrtf(dx * dx + dy * dy + dz * dz);
            for (int k = 0; k < bf->nbin; ++k) {
                const float g = (float)ysp_bf_bessel_j0((double)((float)k * d));
                // Coherence in a diffuse field is real and symmetric, so the same value goes to
                // both halves of the matrix.
                bf->sdcov[k][i * n + j] = {g, 0.0f};
                bf->sdcov[k][j * n + i] = {g, 0.0f};
            }
        }
    }
    // In bin 0 each pair has coherence 1, and a matrix of ones can't be inverted. A positive
    // sd_eye, 0.03 by default, lifts the diagonal to 1.03 so that the Cholesky solve works there.
    const float diag = cfg->sd_eye != 0.0f ? 1.0f + cfg->sd_eye : 1.0f;
    for (int k = 0; k < bf->nbin; ++k)
        for (int i = 0; i < n; ++i)
            bf->sdcov[k][i * n + i] = {diag, 0.0f};
}

/* Real diagonal and lower triangle = conjugate of the upper, in place. */
void complete(ysp_complex_t *X, int n)
{
    for (int i = 0; i < n; ++i) {
        X[i * n + i].b = 0.0f;
        for (int j = i + 1; j < n; ++j)
            X[j * n + i] = {X[i * n + j].a, -X[i * n + j].b};
    }
}

void copy(const ysp_complex_t *src, int n2, ysp_complex_t *dst)
{
    for (int p = 0; p < n2; ++p)
        dst[p] = src[p];
}

/* dst = v v^H of X's principal eigenvector, scaled to X's trace. The solver's
 * status is not looked at: on its failure evec holds the last vector. */
void rank1(ysp_bf_t *bf, const ysp_complex_t *X, ysp_complex_t *dst)
{
    const int n = bf->nmic;
    const ysp_complex_t *v = bf->evec;
    // Uses the shared evec as its output, so any vector held there is lost.
    ysp_eig_process_hmaxfv(bf->eig, X, bf->evec);
    float tx = 0.0f, tv = 0.0f;
    for (int i = 0; i < n; ++i) {
        tx += X[i * n + i].a;
        const float d = v[i].a * v[i].a + v[i].b * v[i].b;
        tv += d;
        dst[i * n + i] = {d, 0.0f};
        for (int j = i + 1; j < n; ++j) {
            // This is v[i] times the conjugate of v[j]; the mirrored entry takes its conjugate,
            // which keeps the matrix Hermitian.
            const ysp_complex_t e = {v[i].a * v[j].a + v[i].b * v[j].b, v[i].b * v[j].a - v[i].a * v[j].b};
            dst[i * n + j] = e;
            dst[j * n + i] = {e.a, -e.b};
        }
    }
    // The scaling keeps the total power: with a trace of 6 and a squared vector length of 2,
    // entries are multiplied by 3. A zero vector leaves a zero matrix instead of dividing by 0.
    if (tv != 0.0f) {
        const float f = tx / tv;
        for (int p = 0; p < bf->nmic2; ++p)
            dst[p] = {dst[p].a * f, dst[p].b * f};
    }
}

/* The eigen options switched on after creation find no solver. */
bool has_eig(const ysp_bf_t *bf)
{
    // The configuration is shared and may change at any time, while solver and vector are made
    // once in ysp_bf_new, so their presence is tested rather than the options.
    if (bf->eig && bf->evec)
        return true;
    ysp_debug("the beamformer was made without the eigen options\n");
    return false;
}

bool any_rule(const ysp_bf_cfg_t *c)
{
    // Decides whether ysp_bf_new allocates a speech covariance at all; ysp_bf_update_scov copes
    // with its absence.
    return c->use_mvdr || c->use_sdw_mwf || c->use_r1_mwf || c->use_gev || c->use_vs;
}

bool needs_evec(const ysp_bf_cfg_t *c)
{
    return c->use_ncov_eig || c->use_scov_evd || c->use_eig_ovec;
}

bool needs_eig(const ysp_bf_cfg_t *c)
{
    // The variable-span and gev rules need the solver but not the shared vector, hence two
    // separate tests.
    return c->use_vs || c->use_gev || needs_evec(c);
}

/* The settings that would make the object index or divide out of range. */
bool acceptable(const ysp_bf_cfg_t *cfg, int wins)
{
    const int n = cfg->nmic;
    if (wins < 1 || wins > INT_MAX - 2) {
        ysp_debug("refused wins=%d\n", wins);
        return false;
    }
    // The 64-bit product can't overflow while it is being tested. The limit keeps 4 * nmic * nmic,
    // the largest buffer size derived from it, within int: up to 23170 microphones pass.
    if (n < 0 || (int64_t)n * n > INT_MAX / 4) {
        ysp_debug("refused nmic=%d\n", n);
        return false;
    }
    // No positions at all is accepted, and the object then works without geometry. A partial list
    // is not, since the loops over microphones would index past it.
    if (cfg->nmic_pos > 0 && cfg->nmic_pos < n) {
        ysp_debug("refused nmic=%d with only %d microphone positions\n", n, cfg->nmic_pos);
        return false;
    }
    if (cfg->speed == 0.0f || !isfinite(cfg->speed)) {
        ysp_debug("refused speed=%g\n", (double)cfg->speed);
        return false;
    }
    // The default qrank of 2 is refused for a two-microphone array once use_vs is on.
    if (cfg->use_vs && (cfg->qrank < 0 || cfg->qrank >= n)) {
        ysp_debug("refused qrank=%d: the variable-span rule needs 0 <= qrank < nmic=%d\n", cfg->qrank, n);
        return false;
    }
    return true;
}

} // namespace

namespace ysp_bf_detail {

// Solves A v = d and divides by the real part of d^H v, so that the weights pass a signal arriving
// along d with gain 1. With A the identity and d = (1, 1), v is (1, 1), s is 2 and the weights are
// (0.5, 0.5). Returns false, with out untouched, when the Cholesky solve fails. tmp_vec is
// overwritten, so d must not point to it.
bool distortionless(ysp_bf_t *bf, const ysp_complex_t *A, const ysp_complex_t *d, ysp_complex_t *out)
{
    const int n = bf->nmic;
    ysp_complex_t *v = bf->tmp_vec;
    if (ysp_complex_cholesky_p1(A, d, bf->solve_work, n, v) != 0)
        return false;
    float s = 0.0f;
    // The imaginary part is left out because d^H A^-1 d is real for a Hermitian A.
    for (int i = 0; i < n; ++i)
        s += d[i].a * v[i].a + d[i].b * v[i].b;
    return scale_checked(v, n, s, 1.0f / s, out);
}

bool unit_norm(const ysp_complex_t *v, int n, ysp_complex_t *out)
{
    float n2 = 0.0f;
    for (int i = 0; i < n; ++i)
        n2 += v[i].a * v[i].a + v[i].b * v[i].b;
    // A zero vector returns false before out is touched. For (3, 4), n2 is 25 and the factor is
    // 0.2.
    return n2 != 0.0f && scale_checked(v, n, n2, (float)(1.0 / sqrt((double)n2)), out);
}

} // namespace ysp_bf_detail

double ysp_bf_bessel_j0(double x)
{
    const double ax = fabs(x);
    // Below 8 a ratio of polynomials in x * x is used, which needs no absolute value because J0 is
    // even. At 0 it yields about 1.000000003, which becomes exactly 1 in single precision.
    if (ax < 8.0) {
        const double y = x * x;
        const double p = 57568490574.0 +
                         y * (-13362590354.0 +
                              y * (651619640.7 + y * (-11214424.18 + y * (77392.33017 - y * 184.9052456))));
        const double q = 57568490411.0 +
                         y * (1029532985.0 + y * (9494680.718 + y * (59272.64853 + y * (267.8532712 + y))));
        return p / q;
    }
    // From 8 upwards the asymptotic form applies: a cosine and a sine shifted by pi / 4, damped by
    // sqrt(2 / (pi * ax)). The branch also keeps this division away from 0.
    const double z = 8.0 / ax;
    const double y = z * z;
    const double phase = ax - 0.785398164;
    const double a = 1.0 + y * (-0.001098628627 +
                                y * (0.00002734510407 + y * (-0.000002073370639 + y * 0.0000002093887211)));
    const double b =
        -0.01562499995 +
        y * (0.0001430488765 + y * (-0.000006911147651 + y * (0.0000007621095161 - y * 0.0000000934935152)));
    return sqrt(0.636619772 / ax) * (cos(phase) * a - z * sin(phase) * b);
}

// Zeroes the whole record, so the weight rules and eigen options start switched off. A position
// table already held would be lost, not freed; ysp_bf_cfg_clean comes first for a used record.
int ysp_bf_cfg_init(ysp_bf_cfg_t *cfg)
{
    *cfg = ysp_bf_cfg_t{};
    cfg->rate = 16000;
    cfg->speed = 340.0f;
    cfg->eye = 0.0f;
    cfg->sd_eye = 0.03f;
    cfg->mu = 1.0f;
    cfg->qrank = 2;
    cfg->eig_iter_eps = 0.000001f;
    cfg->eig_iter_max_iter = 10;
    cfg->post_gramma = 0.8f;
    cfg->use_ovec_norm = 1;
    return 0;
}

int ysp_bf_cfg_clean(ysp_bf_cfg_t *cfg)
{
    // nmic_pos is the number of rows in mic. nmic may be set lower, so it can't serve as the row
    // count here, and the count is cleared after its last use.
    ysp_float_delete_p2(cfg->mic, cfg->nmic_pos);
    cfg->mic = nullptr;
    cfg->nmic_pos = 0;
    cfg->nmic = 0;
    return 0;
}

int ysp_bf_cfg_update_local(ysp_bf_cfg_t *cfg, ysp_local_cfg_t *section)
{
    ysp_cfg_value_int(section, "rate", &cfg->rate);
    ysp_cfg_value_float(section, "speed", &cfg->speed);
    ysp_cfg_value_float(section, "eye", &cfg->eye);
    ysp_cfg_value_float(section, "sd_eye", &cfg->sd_eye);
    ysp_cfg_value_float(section, "mu", &cfg->mu);
    ysp_cfg_value_int(section, "qrank", &cfg->qrank);
    ysp_cfg_value_float(section, "eig_iter_eps", &cfg->eig_iter_eps);
    ysp_cfg_value_int(section, "eig_iter_max_iter", &cfg->eig_iter_max_iter);
    ysp_cfg_value_float(section, "post_gramma", &cfg->post_gramma);
    cfg->use_mvdr = ysp_cfg_value_switch(section, "use_mvdr", cfg->use_mvdr);
    cfg->use_sdw_mwf = ysp_cfg_value_switch(section, "use_sdw_mwf", cfg->use_sdw_mwf);
    cfg->use_r1_mwf = ysp_cfg_value_switch(section, "use_r1_mwf", cfg->use_r1_mwf);
    cfg->use_gev = ysp_cfg_value_switch(section, "use_gev", cfg->use_gev);
    cfg->use_vs = ysp_cfg_value_switch(section, "use_vs", cfg->use_vs);
    cfg->use_ncov_eig = ysp_cfg_value_switch(section, "use_ncov_eig", cfg->use_ncov_eig);
    cfg->use_scov_evd = ysp_cfg_value_switch(section, "use_scov_evd", cfg->use_scov_evd);
    cfg->use_eig_ovec = ysp_cfg_value_switch(section, "use_eig_ovec", cfg->use_eig_ovec);
    cfg->use_norm = ysp_cfg_value_switch(section, "use_norm", cfg->use_norm);
    cfg->use_ovec_norm = ysp_cfg_value_switch(section, "use_ovec_norm", cfg->use_ovec_norm);
    cfg->use_post = ysp_cfg_value_switch(section, "use_post", cfg->use_post);
    // Without a "mic" part the present positions and nmic stay as they are, and the call succeeds.
    ysp_local_cfg_t *mic = ysp_local_cfg_find_lc(section, "mic", 3);
    if (!mic)
        return 0;
    // On failure the scalar settings above have already been taken over, while nmic keeps its old
    // value.
    if (ysp_cfg_rows(mic, 3, &cfg->mic, &cfg->nmic_pos))
        return -1;
    cfg->nmic = cfg->nmic_pos;
    return 0;
}

int ysp_bf_cfg_update(ysp_bf_cfg_t *)
{
    // Nothing is derived from the settings here; they are checked in ysp_bf_new, where wins is
    // known too.
    return 0;
}

ysp_bf_t *ysp_bf_new(ysp_bf_cfg_t *cfg, int wins)
{
    if (!cfg) {
        ysp_debug("refused: no configuration\n");
        return nullptr;
    }
    if (!acceptable(cfg, wins))
        return nullptr;
    ysp_bf_t *bf = ysp_zalloc<ysp_bf_t>(1);
    if (!bf)
        return nullptr;
    bf->cfg = cfg;
    // The sizes are copied so that a later change of cfg->nmic can't outgrow the buffers.
    bf->nmic = cfg->nmic;
    bf->nmic2 = cfg->nmic * cfg->nmic;
    bf->nbin = wins / 2 + 1;
    bf->wins = wins;
    const int nbin = bf->nbin, n = bf->nmic, n2 = bf->nmic2;
    // The chain stops at the first failed allocation. The pointers after it are still null from
    // the zeroed record, so ysp_bf_delete can take the half-built object.
    bool ok = (bf->sdcov = ysp_complex_new_p2(nbin, n2)) && (bf->ovec = ysp_complex_new_p2(nbin, n)) &&
              (bf->w = ysp_complex_new_p2(nbin, n)) && (bf->ncov = ysp_complex_new_p2(nbin, n2)) &&
              (bf->tmp_mat = ysp_zalloc<ysp_complex_t>(n2)) &&
              (bf->tmp_vec = ysp_zalloc<ysp_complex_t>(2 * n2)) &&
              (bf->solve_work = ysp_zalloc<double>(4 * (int64_t)n2)) && (bf->net = ysp_zalloc<float>(nbin)) &&
              (!any_rule(cfg) || (bf->scov = ysp_complex_new_p2(nbin, n2))) &&
              (!needs_evec(cfg) || (bf->evec = ysp_zalloc<ysp_complex_t>(n))) &&
              (!cfg->use_vs ||
               ((bf->vs_vec = ysp_zalloc<ysp_complex_t>(n2)) && (bf->vs_val = ysp_zalloc<float>(n))));
    if (!ok) {
        ysp_debug("out of memory for %d bins x %d microphones\n", nbin, n);
        ysp_bf_delete(bf);
        return nullptr;
    }
    if (needs_eig(cfg) && !(bf->eig = ysp_eig_new(n))) { /* which says why */
        ysp_bf_delete(bf);
        return nullptr;
    }
    // Depends on geometry, rate, speed and sd_eye alone, so it is computed once; later changes to
    // those settings don't reach sdcov.
    if (cfg->nmic_pos > 0)
        coherence(bf);
    ysp_bf_reset(bf);
    return bf;
}

int ysp_bf_delete(ysp_bf_t *bf)
{
    if (!bf)
        return 0;
    // The row count must be the nbin the object was made with. The configuration belongs to the
    // caller and stays.
    ysp_complex_delete_p2(bf->sdcov, bf->nbin);
    ysp_complex_delete_p2(bf->ovec, bf->nbin);
    ysp_complex_delete_p2(bf->w, bf->nbin);
    ysp_complex_delete_p2(bf->scov, bf->nbin);
    ysp_complex_delete_p2(bf->ncov, bf->nbin);
    free(bf->tmp_mat);
    free(bf->tmp_vec);
    free(bf->evec);
    free(bf->solve_work);
    free(bf->net);
    free(bf->vs_vec);
    free(bf->vs_val);
    ysp_eig_delete(bf->eig);
    free(bf);
    return 0;
}

int ysp_bf_reset(ysp_bf_t *bf)
{
    // Clears steering, weights and covariances but leaves sdcov, which no per-frame call would
    // rebuild. With zero weights the output is zero until a direction is set and the weights are
    // computed again.
    ysp_complex_zero_p2(bf->ovec, bf->nbin, bf->nmic);
    ysp_complex_zero_p2(bf->w, bf->nbin, bf->nmic);
    ysp_complex_zero_p2(bf->ncov, bf->nbin, bf->nmic2);
    if (bf->scov)
        ysp_complex_zero_p2(bf->scov, bf->nbin, bf->nmic2);
    for (int k = 0; k < bf->nbin; ++k)
        bf->net[k] = 0.0f;
    return 0;
}

int ysp_bf_update_ovec(ysp_bf_t *bf, float theta, float phi)
{
    const ysp_bf_cfg_t *cfg = bf->cfg;
    const int n = bf->nmic;
    if (cfg->nmic_pos < 1) {
        // Warns once per object, since this may be called for many frames, and still returns 0.
        if (!bf->ovec_warned)
            ysp_debug("no microphone positions: steering left as it is\n");
        bf->ovec_warned = 1;
        return 0;
    }
    const float th = (float)(theta * kDegree);
    const float ph = (float)(phi * kDegree);
    // Components of the unit vector towards the source, with theta as the angle in the x-y plane
    // and phi as the elevation above it.
    const float a = (float)(cos((double)th) * cos((double)ph));
    const float b = (float)(sin((double)th) * cos((double)ph));
    const float c = (float)sin((double)ph);
    const float inv_speed = 1.0f / cfg->speed;
    /* The delays go to the scratch vector: steering allocates nothing. */
    ysp_complex_t *tau = bf->tmp_vec;
    for (int m = 0; m < n; ++m) {
        const float *p = cfg->mic[m];
        // The position projected on the direction, divided by the speed. For theta and phi 0, a
        // microphone at x = 0.034 m and 340 m/s gives 0.1 ms, a phase of 0.628 rad at 1000 Hz.
        tau[m].a = (b * p[1] + a * p[0] + c * p[2]) * inv_speed;
    }
    // Gives the steering vector unit length: with 4 microphones each entry has magnitude 0.5. The
    // weights don't follow a new direction by themselves; ysp_bf_init_w has to be called again.
    const double g = cfg->use_ovec_norm ? 1.0 / sqrt((double)n) : 1.0;
    const double step = bin_step(bf);
    for (int k = 0; k < bf->nbin; ++k) {
        const float omega = (float)(k * step);
        for (int m = 0; m < n; ++m) {
            const float phase = omega * tau[m].a;
            bf->ovec[k][m] = {(float)(g * cos((double)phase)), (float)(g * sin((double)phase))};
        }
    }
    return 0;
}

int ysp_bf_init_w(ysp_bf_t *bf)
{
    for (int k = 0; k < bf->nbin; ++k) {
        // Needs the coherence and the steering to be in place. When the Cholesky solve fails, the
        // bin keeps its earlier weights.
        distortionless(bf, bf->sdcov[k], bf->ovec[k], bf->w[k]);
        // A value of 0 turns off the output limit in ysp_bf_output_fft_k for these weights.
        bf->net[k] = 0.0f;
    }
    return 0;
}

int ysp_bf_update_ncov(ysp_bf_t *bf, ysp_complex_t **cov, int k)
{
    if (!bin_ok(bf, k))
        return -1;
    const int n = bf->nmic;
    ysp_complex_t *X = cov[k];
    ysp_complex_t *R = bf->ncov[k];
    // Changes the caller's matrix, even when the call then fails for want of a solver.
    complete(X, n);
    if (bf->cfg->use_ncov_eig && !has_eig(bf))
        return -1;
    if (bf->cfg->use_ncov_eig)
        rank1(bf, X, R);
    else
        copy(X, bf->nmic2, R);
    // The loading comes last, so it also covers the rank-one result, which for more than one
    // microphone has no inverse of its own.
    const float eye = bf->cfg->eye;
    if (eye > 0.0f)
        for (int i = 0; i < n; ++i)
            R[i * n + i].a += eye;
    return 0;
}

int ysp_bf_update_scov(ysp_bf_t *bf, ysp_complex_t **cov, int k)
{
    if (!bin_ok(bf, k))
        return -1;
    const ysp_bf_cfg_t *cfg = bf->cfg;
    ysp_complex_t *X = cov[k];
    complete(X, bf->nmic);
    // Asks for the solver just where a branch below will use it: use_scov_evd without a speech
    // covariance has nothing to compute and still succeeds.
    if ((cfg->use_eig_ovec || (cfg->use_scov_evd && bf->scov)) && !has_eig(bf))
        return -1;
    // Takes precedence over the other branches: the bin's steering is renewed and scov[k] is not
    // written.
    if (cfg->use_eig_ovec) {
        /* ovec[k]: the bin's last principal vector (its steering before the first). */
        ysp_eig_process_hmaxfv_near(bf->eig, X, bf->ovec[k], bf->evec);
        // If the solver delivers a zero vector, the previous steering stays.
        unit_norm(bf->evec, bf->nmic, bf->ovec[k]);
    } else if (!bf->scov) {
        /* No weight rule keeps a speech covariance. */
    } else if (cfg->use_scov_evd) {
        // Keeps the principal direction alone, scaled to the trace of the input, so the power
        // level of the speech is preserved.
        rank1(bf, X, bf->scov[k]);
    } else {
        copy(X, bf->nmic2, bf->scov[k]);
    }
    return 0;
}

int ysp_bf_output_fft_k(ysp_bf_t *bf, const ysp_complex_t *x, ysp_complex_t *y, int k)
{
    if (!bin_ok(bf, k))
        return -1;
    ysp_complex_t v = ysp_complex_dotc(bf->w[k], x, bf->nmic);
    // In double precision the squares of large floats don't overflow: 1e20 squared exceeds the
    // float range but fits here. A non-finite q therefore means that v itself is infinite or not a
    // number, and the bin is silenced.
    const double q = (double)v.a * v.a + (double)v.b * v.b;
    if (!isfinite(q)) {
        *y = {0.0f, 0.0f};
        return 0;
    }
    const float net = bf->net[k];
    // Limits the output power to net times norm2 of the input. With norm2 4 and net 0.5, p is 2;
    // an output power of 8 gives f = 0.5 and comes down to 2. Both parts are scaled alike, so the
    // phase is unchanged.
    if (net > 0.0f) {
        const double p = norm2(x, bf->nmic) * net;
        if (q > p) {
            const float f = (float)sqrt(p / q);
            v = {v.a * f, v.b * f};
        }
    }
    *y = v;
    return 0;
}
