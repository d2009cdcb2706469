/*
 * Turns one frame of multichannel spectra and its masks into a beamformed spectrum in out. The
 * feed stores the masks and bounds the post mask, has the frame classified and its bins selected,
 * folds the frame into the covariances, and then runs the MVDR or GEV rule. That order matters,
 * because the accumulation reads the selections and mask powers, and the weight solvers read the
 * normalised scov and ncov. Both rules rebuild weights for one bin group per frame, so a bin is
 * filtered with stored weights between its turns. The scratch buffers tmp, tmp2, tmp_mat, tmp_mat2
 * and tmp_vec are shared by the solver steps, so their contents last only until the next step that
 * uses them.
 */
#include <limits.h>
#include <math.h>
#include <string.h>

#include "ysp/bfio/mask_bf.h"
#include "ysp/core/complex_solver.h"

using mb_t = ysp_mask_bf_t;
using cfg_t = ysp_mask_bf_cfg_t;

/* Element by element: acc = a*acc + b*x, each side multiplied first. */
static void blend(ysp_complex_t *acc, float a, float b, const ysp_complex_t *x, int n)
{
    for (int e = 0; e < n; ++e) {
        acc[e].a = a * acc[e].a + b * x[e].a;
        acc[e].b = a * acc[e].b + b * x[e].b;
    }
}

// Works element by element, so dst may be src, as the in-place callers below rely on.
static void scale(ysp_complex_t *dst, const ysp_complex_t *src, float g, int n)
{
    for (int e = 0; e < n; ++e)
        dst[e] = {g * src[e].a, g * src[e].b};
}

/* Adds w times one frame's outer product to a speech or noise accumulator:
 * plainly for the first 99 updates of the bin, recursively from the 100th. */
static void accumulate(ysp_complex_t *sum, float *wsum, int *cnt, float w, float alpha,
                       const ysp_complex_t *inst, int nmic2)
{
    // sum and wsum go through the same recursion, so sum / wsum stays a weighted mean across the
    // switch. With alpha 0.05, a wsum of 50 and w = 1, the 100th update gives 0.05 + 0.95 * 50 =
    // 47.55.
    if (++*cnt <= 99) {
        for (int e = 0; e < nmic2; ++e) {
            sum[e].a += w * inst[e].a;
            sum[e].b += w * inst[e].b;
        }
        *wsum += w;
    } else {
        blend(sum, 1 - alpha, alpha * w, inst, nmic2);
        *wsum = alpha * w + (1 - alpha) * *wsum;
    }
}

/* Squares of the real diagonal, summed. */
static float diag_sq(const ysp_complex_t *m, int nmic)
{
    float s = 0;
    for (int i = 0; i < nmic; ++i)
        s += m[i * nmic + i].a * m[i * nmic + i].a;
    return s;
}

void ysp_mask_bf_feed_covm(ysp_mask_bf_t *mb, ysp_complex_t **x, int is_ref_silent)
{
    const cfg_t *cfg = mb->cfg;
    const int nbin = cfg->nbin, nmic = cfg->channel, nmic2 = cfg->channel2;
    // The reference state picks which pair of accumulators this frame feeds and which pair scov
    // and ncov are derived from. The update counters are not split this way: scov_cnt and ncov_cnt
    // count a bin's updates over both states.
    ysp_complex_t **S = is_ref_silent ? mb->scov_sum : mb->scov_sum_e;
    ysp_complex_t **N = is_ref_silent ? mb->ncov_sum : mb->ncov_sum_e;
    float *Sw = is_ref_silent ? mb->scov_wsum : mb->scov_wsum_e;
    float *Nw = is_ref_silent ? mb->ncov_wsum : mb->ncov_wsum_e;
    const float an = is_ref_silent ? cfg->ncov_alpha : cfg->ncov_alpha_e;
    const float as = mb->scov_alpha;
    const float keep = 0.9f, take = 1.0f - 0.9f;
    for (int k = 0; k < nbin; ++k) {
        ysp_complex_t *inst = mb->inst_cov[k];
        for (int i = 0; i < nmic; ++i) {
            const ysp_complex_t xi = x[i][k];
            for (int j = 0; j < nmic; ++j) {
                const ysp_complex_t xj = x[j][k];
                // This is x_i * conj(x_j), so the matrix is Hermitian with a real diagonal. The
                // trace and diagonal sums elsewhere read the real parts alone for that reason.
                inst[i * nmic + j] = {xi.a * xj.a + xi.b * xj.b, xi.b * xj.a - xi.a * xj.b};
            }
        }
        // The coherence covariance moves on speech frames alone, by a fixed 0.9 / 0.1 recursion
        // over the whole spectrum, whether or not the bin was selected.
        if (mb->speech_frame)
            blend(mb->msc_cov[k], keep, take, inst, nmic2);
        if (mb->sbin_sel[k])
            accumulate(S[k], &Sw[k], &mb->scov_cnt[k], mb->smask_pow[k], as, inst, nmic2);
        if (mb->nbin_sel[k])
            accumulate(N[k], &Nw[k], &mb->ncov_cnt[k], mb->nmask_pow[k], an, inst, nmic2);
        // Runs for unselected bins too, since the reference state may have switched to the other
        // pair since the last frame. The 1e-10 keeps an accumulator that is still empty at a zero
        // matrix instead of dividing 0 by 0.
        scale(mb->scov[k], S[k], (float)(1.0 / ((double)Sw[k] + 1e-10)), nmic2);
        scale(mb->ncov[k], N[k], (float)(1.0 / ((double)Nw[k] + 1e-10)), nmic2);
        // A gamma of 0 or below leaves the speech covariance without noise subtraction.
        if (!(cfg->gamma > 0))
            continue;
        const float ds = sqrtf(diag_sq(mb->scov[k], nmic));
        const float dn = cfg->gamma * sqrtf(diag_sq(mb->ncov[k], nmic));
        // The share of noise to subtract is the ratio of the diagonal norms, held within 0 and 1.
        // With gamma 2, a speech norm of 2 and a noise norm of 4, beta is 2 / 8 = 0.25. A larger
        // gamma therefore subtracts less, and speech that is strong against the noise loses the
        // full ncov at most.
        double beta = (double)ds / ((double)dn + 1e-10);
        if (!(beta >= 0))
            beta = 0; // NaN too
        if (beta > 1)
            beta = 1;
        const float b = (float)beta;
        ysp_complex_t *s = mb->scov[k];
        const ysp_complex_t *n = mb->ncov[k];
        for (int e = 0; e < nmic2; ++e) {
            s[e].a = s[e].a - b * n[e].a;
            s[e].b = s[e].b - b * n[e].b;
        }
    }
}

static void unit_ref(ysp_complex_t *v, int nmic, int r)
{
    memset(v, 0, sizeof(*v) * nmic);
    v[r].a = 1;
}

static float energy(const ysp_complex_t *v, int nmic)
{
    float e = 0;
    for (int i = 0; i < nmic; ++i)
        e += v[i].a * v[i].a + v[i].b * v[i].b;
    return e;
}

/* Unit steering vector; e_r when there is nothing to normalise. */
static void normalise(ysp_complex_t *v, int nmic, int r)
{
    const float e = energy(v, nmic);
    // e is a squared length, so the limit corresponds to a length of 1e-16.
    if (e < 1e-32) {
        unit_ref(v, nmic, r);
        return;
    }
    scale(v, v, 1.0f / (sqrtf(e) + 1e-16f), nmic);
}

/* Rotates v so that its element r is real and non-negative, then
 * renormalises. */
static void phase_correct(ysp_complex_t *v, int nmic, int r)
{
    // Copied first because the loop overwrites v[r]. Multiplying by conj(c) turns element r into
    // |c|^2 and stretches the vector by |c|, hence the renormalisation. If c is 0 the whole vector
    // becomes 0.
    const ysp_complex_t c = v[r];
    for (int i = 0; i < nmic; ++i) {
        const ysp_complex_t e = v[i];
        v[i] = {e.a * c.a + e.b * c.b, e.b * c.a - e.a * c.b};
    }
    v[r].b = 0;
    scale(v, v, 1.0f / (sqrtf(energy(v, nmic)) + 1e-16f), nmic);
}

/* v = m v, rss_iter times, with tmp_vec between. */
static void power_steps(mb_t *mb, const ysp_complex_t *m, ysp_complex_t *v)
{
    const int nmic = mb->cfg->channel;
    // Power iteration towards the dominant eigenvector, starting from the v passed in, so the
    // estimate carries on from earlier frames. The product goes to tmp_vec because a row must not
    // read elements of v that are already replaced. With rss_iter at 0, v stays as it is.
    for (int it = 0; it < mb->cfg->rss_iter; ++it) {
        for (int i = 0; i < nmic; ++i) {
            float re = 0, im = 0;
            for (int j = 0; j < nmic; ++j) {
                const ysp_complex_t a = m[i * nmic + j], b = v[j];
                re += a.a * b.a - a.b * b.b;
                im += a.a * b.b + a.b * b.a;
            }
            mb->tmp_vec[i] = {re, im};
        }
        memcpy(v, mb->tmp_vec, sizeof(*v) * nmic);
    }
}

/* The loaded noise matrix of bin k into tmp_mat. */
static void load_noise(mb_t *mb, int k, float e)
{
    const cfg_t *cfg = mb->cfg;
    const int nmic = cfg->channel;
    const ysp_complex_t *n = mb->ncov[k];
    memcpy(mb->tmp_mat, n, sizeof(*n) * cfg->channel2);
    // Without use_tik_reg the loading is the constant eye and e has no effect. With it, the
    // loading follows the noise level: reg 0.01, a trace of 4 and e = 0.001 give 0.041. The load
    // goes on a copy, so ncov itself stays unloaded.
    float lambda = cfg->eye;
    if (cfg->use_tik_reg) {
        float t = 0;
        for (int i = 0; i < nmic; ++i)
            t += n[i * nmic + i].a;
        lambda = cfg->reg * t + e;
    }
    for (int i = 0; i < nmic; ++i)
        mb->tmp_mat[i * nmic + i].a += lambda;
}

/* w = L^-1 a / Re(a^H L^-1 a). A singular L or a normaliser that is 0 or not
 * finite leaves w as it was: -1. */
static int mvdr_weights(mb_t *mb, int k, const ysp_complex_t *a, ysp_complex_t *w)
{
    const cfg_t *cfg = mb->cfg;
    const int nmic = cfg->channel;
    // nframe is already counted for the current frame, so with init_cnt = 10 frames 1 to 9 use
    // init_eps.
    load_noise(mb, k, mb->nframe < cfg->init_cnt ? cfg->init_eps : cfg->eps);
    if (ysp_complex_cholesky_p1(mb->tmp_mat, a, mb->tmp2, nmic, mb->tmp_vec) != 0)
        return -1;
    // For a Hermitian L the form a^H L^-1 a is real, so the real part suffices. Dividing by it
    // makes w^H a = 1, which passes a signal along a unchanged.
    float s = 0;
    for (int i = 0; i < nmic; ++i)
        s += a[i].a * mb->tmp_vec[i].a + a[i].b * mb->tmp_vec[i].b;
    const float g = 1.0f / s;
    // The finite test also catches a NaN sum and one so small that its reciprocal overflows. w is
    // written after both exits, so a failure cannot leave it half updated.
    if (s == 0 || !isfinite(g))
        return -1;
    scale(w, mb->tmp_vec, g, nmic);
    return 0;
}

int ysp_mask_bf_update_mvdr_w(ysp_mask_bf_t *mb, int k)
{
    return mvdr_weights(mb, k, mb->ovec[k], mb->w[k]);
}

// Loads the noise matrix afresh and solves for the phase-corrected vector ovec2, independently of
// the first solve.
int ysp_mask_bf_update_mvdr_w2(ysp_mask_bf_t *mb, int k)
{
    return mvdr_weights(mb, k, mb->ovec2[k], mb->w2[k]);
}

void ysp_mask_bf_output_fft_k2(ysp_mask_bf_t *mb, ysp_complex_t *xk, ysp_complex_t *y, int k)
{
    const cfg_t *cfg = mb->cfg;
    const float m = mb->msc, lo = cfg->msc_low_thresh, hi = cfg->msc_high_thresh;
    // a is the share of w and 1 - a that of w2. With limits 0.3 and 0.7, a coherence of 0.4 gives
    // a = 0.25, so w2 contributes three quarters. If the limits are equal or reversed, the ramp is
    // skipped and the choice becomes a hard switch at hi.
    float a = 0;
    if (m > hi)
        a = 1;
    else if (m >= lo && hi > lo) // equal limits would divide 0 by 0
        a = (m - lo) / (hi - lo);
    const float b = 1 - a;
    const ysp_complex_t *w = mb->w[k], *w2 = mb->w2[k];
    float re = 0, im = 0;
    for (int i = 0; i < cfg->channel; ++i) {
        const ysp_complex_t x = xk[i];
        const float p_re = w[i].a * x.a + w[i].b * x.b, p_im = w[i].a * x.b - w[i].b * x.a;
        const float q_re = w2[i].a * x.a + w2[i].b * x.b, q_im = w2[i].a * x.b - w2[i].b * x.a;
        re += a * p_re + b * q_re;
        im += a * p_im + b * q_im;
    }
    *y = {re, im};
}

/* Post mask on the output and the group wrap, the end of both rules. */
static void finish_frame(mb_t *mb)
{
    const cfg_t *cfg = mb->cfg;
    for (int k = 0; k < cfg->nbin; ++k) {
        mb->out[k].a = mb->post_mask[k] * mb->out[k].a;
        mb->out[k].b = mb->post_mask[k] * mb->out[k].b;
    }
    // The rules increment w_group before use, so starting from 0 with update_w_cnt = 4 the frames
    // see 1, 2, 3, 4 and then 1 again. A bin is refreshed when its w_group_tbl entry equals that
    // number.
    if (mb->w_group % cfg->update_w_cnt == 0)
        mb->w_group = 0;
}

void ysp_mask_bf_feed_mvdr(ysp_mask_bf_t *mb, ysp_complex_t **x)
{
    const cfg_t *cfg = mb->cfg;
    const int nbin = cfg->nbin, nmic = cfg->channel, nmic2 = cfg->channel2;
    ++mb->w_group;
    for (int k = 0; k < nbin; ++k) {
        const int r = mb->refchannel;
        // The first frame seeds the steering vectors with the reference microphone, giving the
        // power iteration of later frames a start.
        if (mb->nframe == 1) {
            unit_ref(mb->ovec[k], nmic, r);
            if (cfg->use_phase_corr2)
                unit_ref(mb->ovec2[k], nmic, r);
            continue;
        }
        // Dividing by the diagonal norm keeps repeated products in float range without changing
        // the direction. An all-zero scov yields a zero vector, which normalise turns into the
        // reference unit vector.
        const float d = sqrtf(diag_sq(mb->scov[k], nmic));
        scale(mb->tmp_mat2, mb->scov[k], 1.0f / (d + 1e-16f), nmic2);
        power_steps(mb, mb->tmp_mat2, mb->ovec[k]);
        normalise(mb->ovec[k], nmic, r);
        // Here the rotation goes into a copy and ovec keeps its own phase as the next start. The
        // use_phase_corr branch rotates ovec itself and is reached only when use_phase_corr2 is
        // off.
        if (cfg->use_phase_corr2) {
            memcpy(mb->ovec2[k], mb->ovec[k], sizeof(ysp_complex_t) * nmic);
            phase_correct(mb->ovec2[k], nmic, r);
        } else if (cfg->use_phase_corr) {
            phase_correct(mb->ovec[k], nmic, r);
        }
    }
    // Gathers the bin's microphones contiguously for the dot product. The array size is why
    // channel must not exceed YSP_MASK_BF_MAX_CHANNEL.
    ysp_complex_t xk[YSP_MASK_BF_MAX_CHANNEL];
    for (int k = 0; k < nbin; ++k) {
        for (int i = 0; i < nmic; ++i)
            xk[i] = x[i][k];
        if (cfg->w_group_tbl[k] == mb->w_group) {
            // A bin whose solve fails keeps the weights it had.
            int ok = ysp_mask_bf_update_mvdr_w(mb, k) == 0;
            // The second solve runs even if the first failed, and a bin first becomes valid when
            // both succeed in the same frame. A later failure does not clear w_valid.
            if (cfg->use_phase_corr2)
                ok = ysp_mask_bf_update_mvdr_w2(mb, k) == 0 && ok;
            if (ok)
                mb->w_valid[k] = 1;
        }
        // Until a bin has had a successful solve, the reference microphone passes through, still
        // subject to the post mask.
        if (!mb->w_valid[k])
            mb->out[k] = xk[mb->refchannel];
        else if (cfg->use_phase_corr2)
            ysp_mask_bf_output_fft_k2(mb, xk, &mb->out[k], k);
        else
            mb->out[k] = ysp_complex_dotc(mb->w[k], xk, nmic);
    }
    finish_frame(mb);
}

int ysp_mask_bf_update_gev_w(ysp_mask_bf_t *mb, int k)
{
    const cfg_t *cfg = mb->cfg;
    const int nmic = cfg->channel, nmic2 = cfg->channel2, r = mb->refchannel;
    load_noise(mb, k, cfg->eps);
    ysp_complex_t *X = mb->tmp_mat2, *v = mb->ovec[k];
    // X = L^-1 scov, whose dominant eigenvector maximises the speech-to-noise ratio. The early
    // return comes before v or w is touched.
    if (ysp_complex_guass_elimination_p2(mb->tmp_mat, mb->scov[k], mb->tmp2, nmic, X) != 0)
        return -1;
    // On the first frame v is still the reference unit vector and goes straight to the phase
    // alignment.
    if (mb->nframe > 1) {
        float t = 1e-16f;
        for (int i = 0; i < nmic; ++i)
            t += X[i * nmic + i].a;
        // Brings the trace to nmic: with 4 microphones and a trace of 8 the factor is 0.5. The
        // diagonal norm is then divided out before the power steps.
        scale(X, X, (float)nmic / t, nmic2);
        const float d = sqrtf(diag_sq(X, nmic));
        scale(X, X, 1.0f / (d + 1e-16f), nmic2);
        power_steps(mb, X, v);
        normalise(v, nmic, r);
        if (cfg->use_phase_corr)
            phase_correct(v, nmic, r);
    }
    // Align the phase on the reference row of the loaded noise matrix.
    float s_re = 0, s_im = 0;
    // Sums l_j * conj(v_j) and reduces it to a unit phase u. After w = u * v, the sum of conj(l_j)
    // * w_j is real and non-negative, which ties the arbitrary phase of an eigenvector to a fixed
    // reference. ovec keeps the unrotated vector.
    for (int j = 0; j < nmic; ++j) {
        const ysp_complex_t l = mb->tmp_mat[r * nmic + j];
        s_re += l.a * v[j].a + l.b * v[j].b;
        s_im += l.b * v[j].a - l.a * v[j].b;
    }
    const float g = 1.0f / (sqrtf(s_re * s_re + s_im * s_im) + 1e-16f);
    const float u_re = s_re * g, u_im = s_im * g;
    ysp_complex_t *w = mb->w[k];
    for (int i = 0; i < nmic; ++i)
        w[i] = {u_re * v[i].a - u_im * v[i].b, u_re * v[i].b + u_im * v[i].a};
    return 0;
}

void ysp_mask_bf_update_gev_w_nrom(ysp_mask_bf_t *mb, int k)
{
    const int nmic = mb->cfg->channel;
    const ysp_complex_t *N = mb->ncov[k];
    ysp_complex_t *w = mb->w[k], *u = mb->tmp, *v = mb->tmp + nmic;
    // u holds the row w^H N and v the row w^H N^2, side by side in tmp. Both are built by
    // accumulation, so they must start at zero. N is the plain ncov, not the loaded copy the solve
    // used.
    memset(u, 0, sizeof(*u) * 2 * nmic);
    for (int j = 0; j < nmic; ++j) {
        for (int i = 0; i < nmic; ++i) { // conj(w_i) N(i, j)
            const ysp_complex_t n = N[i * nmic + j];
            u[j].a += w[i].a * n.a + w[i].b * n.b;
            u[j].b += w[i].a * n.b - w[i].b * n.a;
        }
    }
    for (int j = 0; j < nmic; ++j) {
        for (int i = 0; i < nmic; ++i) {
            const ysp_complex_t n = N[i * nmic + j];
            v[j].a += u[i].a * n.a - u[i].b * n.b;
            v[j].b += u[i].a * n.b + u[i].b * n.a;
        }
    }
    float z_re = 0, z_im = 0, p_re = 0, p_im = 0;
    for (int j = 0; j < nmic; ++j) {
        z_re += w[j].a * v[j].a - w[j].b * v[j].b;
        z_im += w[j].a * v[j].b + w[j].b * v[j].a;
        p_re += u[j].a * w[j].a - u[j].b * w[j].b;
        p_im += u[j].a * w[j].b + u[j].b * w[j].a;
    }
    const ysp_complex_t rho = ysp_complex_sqrf(z_re / (float)nmic, z_im / (float)nmic);
    const float D = sqrtf(p_re * p_re + p_im * p_im) + 1e-9f;
    const float a = rho.a / D, b = rho.b / D;
    // The gain cancels the noise level and the previous length of w. For N = 2I, a unit w and 4
    // microphones, the root is sqrt(4 / 4) = 1 and the denominator 2, so w is halved to a length
    // of 1 / sqrt(4).
    scale(w, w, sqrtf(a * a + b * b), nmic);
}

void ysp_mask_bf_feed_gev(ysp_mask_bf_t *mb, ysp_complex_t **x)
{
    const cfg_t *cfg = mb->cfg;
    const int nbin = cfg->nbin, nmic = cfg->channel;
    ++mb->w_group;
    // Seeds every bin, not just the current group, since the other groups take their first power
    // steps in later frames. Unlike in the MVDR rule, a steering vector then moves only when its
    // group's turn comes.
    if (mb->nframe == 1)
        for (int k = 0; k < nbin; ++k)
            unit_ref(mb->ovec[k], nmic, mb->refchannel);
    for (int k = 0; k < nbin; ++k) {
        if (cfg->w_group_tbl[k] != mb->w_group)
            continue;
        // A bin whose solve fails keeps its weights and steering vector.
        if (ysp_mask_bf_update_gev_w(mb, k) != 0)
            continue;
        // Has to follow a fresh solve, because it rescales w in place.
        if (cfg->use_gev_norm)
            ysp_mask_bf_update_gev_w_nrom(mb, k);
        mb->w_valid[k] = 1;
    }
    ysp_complex_t xk[YSP_MASK_BF_MAX_CHANNEL];
    for (int k = 0; k < nbin; ++k) {
        for (int i = 0; i < nmic; ++i)
            xk[i] = x[i][k];
        mb->out[k] = mb->w_valid[k] ? ysp_complex_dotc(mb->w[k], xk, nmic) : xk[mb->refchannel];
    }
    finish_frame(mb);
}

void ysp_mask_bf_feed(ysp_mask_bf_t *mb, ysp_complex_t **x, const float *smask, const float *nmask,
                      const float *post_mask, int is_ref_silent)
{
    const cfg_t *cfg = mb->cfg;
    const int nbin = cfg->nbin;
    if (mb->nframe < INT_MAX)
        ++mb->nframe; /* only compared with small counts: held, not wrapped */
    // Copied before the other two masks because both fall back on mb->smask when their argument is
    // null.
    memcpy(mb->smask, smask, sizeof(float) * nbin);
    if (nmask)
        memcpy(mb->nmask, nmask, sizeof(float) * nbin);
    else
        for (int k = 0; k < nbin; ++k)
            mb->nmask[k] = 1 - mb->smask[k];
    memcpy(mb->post_mask, post_mask ? post_mask : mb->smask, sizeof(float) * nbin);
    float clip = is_ref_silent ? cfg->post_clip : cfg->post_clip_e;
    if (mb->nframe < cfg->init_cnt)
        clip = cfg->init_post_clip;
    // Bounds the suppression from below: with clip 0.1 a mask of 0.02 becomes 0.1, and 1.3 becomes
    // 1. fmaxf returns its other operand for a NaN, so a NaN mask value ends up at the clip.
    for (int k = 0; k < nbin; ++k)
        mb->post_mask[k] = fminf(fmaxf(mb->post_mask[k], clip), 1.0f);
    ysp_mask_bf_update(mb, x, is_ref_silent);
    ysp_mask_bf_feed_covm(mb, x, is_ref_silent);
    // MVDR wins when both flags are set. With neither, out is not rewritten and w_group does not
    // advance, yet notify still runs.
    if (cfg->use_mvdr)
        ysp_mask_bf_feed_mvdr(mb, x);
    else if (cfg->use_gev)
        ysp_mask_bf_feed_gev(mb, x);
    if (mb->notify)
        mb->notify(mb->notify_ths, mb->out);
}
