#include "ysp/bfio/kalman.h"

#include "ysp/core/alloc.h"
#include "ysp/core/cfg_value.h"
#include "ysp/core/debug.h"
#include "ysp/core/rowarray.h"
#include "ysp/core/stats.h"
#include "ysp/core/str.h"

#include <cfloat>
#include <climits>
#include <cmath>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

namespace {

/* Blocks the model holds: B, plus the power terms when they are on. */
int64_t model_blocks(const ysp_kalman_cfg_t *cfg)
{
    int64_t blocks = cfg->B;
    if (cfg->use_nonlinear)
        for (int j = 0; j < cfg->nB_n; ++j)
            blocks += cfg->B_n[j];
    return blocks;
}

bool nonneg_terms(const ysp_kalman_cfg_t *cfg)
{
    if (!cfg->use_nonlinear)
        return true;
    for (int j = 0; j < cfg->nB_n; ++j)
        if (cfg->B_n[j] < 0) {
            ysp_debug("B_n[%d] = %d is negative\n", j, cfg->B_n[j]);
            return false;
        }
    return true;
}

/* Everything a size, index or divisor of the canceller comes from. */
bool valid_sizes(const ysp_kalman_cfg_t *cfg)
{
    if (cfg->nmicchannel < 1) {
        ysp_debug("nmicchannel %d < 1\n", cfg->nmicchannel);
        return false;
    }
    if (cfg->B < 1) {
        ysp_debug("B %d < 1\n", cfg->B);
        return false;
    }
    if (cfg->wins < 2 || cfg->wins % 2) {
        ysp_debug("wins %d is not an even frame length\n", cfg->wins);
        return false;
    }
    if (!nonneg_terms(cfg))
        return false;
    /* Every array of the canceller is indexed by an int. */
    const int64_t nbin = cfg->wins / 2 + 1, blocks = model_blocks(cfg);
    if (blocks > INT_MAX / nbin / cfg->nmicchannel) {
        ysp_debug("%lld blocks of %lld bins are too many\n", (long long)blocks, (long long)nbin);
        return false;
    }
    return true;
}

/* Ages the history rows [first, first + count) by one block and returns the
 * freed (oldest) row, now at first: rows swap pointers, nothing is copied. */
ysp_complex_t *push_block(ysp_complex_t **X, int first, int count)
{
    ysp_complex_t *oldest = X[first + count - 1];
    memmove(&X[first + 1], &X[first], (size_t)(count - 1) * sizeof(*X));
    X[first] = oldest;
    return oldest;
}

/* Echo estimate and output of microphone m with the current weights. */
void estimate(ysp_kalman_t *k, int m, const float *mic)
{
    const ysp_kalman_cfg_t *cfg = k->cfg;
    const int nbin = cfg->nbin, L = cfg->L;
    ysp_complex_t *Y = k->spec;
    const ysp_complex_t *W = k->W[m];
    memset(Y, 0, (size_t)nbin * sizeof(*Y));
    for (int t = 0; t < cfg->T; ++t) {
        const ysp_complex_t *x = k->X[t], *w = W + (size_t)t * nbin;
        for (int i = 0; i < nbin; ++i) {
            Y[i].a += w[i].a * x[i].a - w[i].b * x[i].b;
            Y[i].b += w[i].a * x[i].b + w[i].b * x[i].a;
        }
    }
    ysp_drft_ifft23(k->fft, Y, k->frame);
    /* Overlap-save: only the last hop is free of circular wrap. */
    float *yhat = k->yhat[m], *out = k->out[m];
    for (int i = 0; i < L; ++i) {
        yhat[i] = k->frame[L + i];
        out[i] = mic[i] - yhat[i];
    }
}

/* Spectrum of the output hop of microphone m behind L zeros. */
void error_spectrum(ysp_kalman_t *k, int m, ysp_complex_t *dst)
{
    const int L = k->cfg->L;
    memset(k->frame, 0, (size_t)L * sizeof(float));
    memcpy(k->frame + L, k->out[m], (size_t)L * sizeof(float));
    ysp_drft_fft23(k->fft, k->frame, dst);
}

/* Process noise follows |W|^2, so a path learnt as zero (a muted
 * microphone while the loudspeaker plays) makes it vanish in every block of
 * a bin and pins P at clip_thresh: the filter could no longer re-adapt when
 * the echo returns. A bin whose largest process noise falls below this
 * share of phi_delta_init is raised to it; with ordinary echo every bin
 * keeps some block above it. */
constexpr float kProcessNoiseFloor = 0.01f;

/* After a fault (a muted microphone while the loudspeaker plays, a tone, DC
 * or a square wave that leaves most bins unexcited) P and the process noise
 * sit at their floors and phi_ss follows the returning echo up within a few
 * hops: the gain then stays tiny and the weights take tens of seconds to
 * come back. What tells such a bin from double talk is that its error stays
 * coherent with the reference; there P goes back up to the power of the
 * weight error that coherence shows (at most P_init, a fresh canceller's),
 * until the weights explain that echo again. Near convergence that power
 * is tiny, so a converged canceller keeps its P. */
constexpr float kCoherenceSmoothing = 0.8f;
constexpr float kStuckCoherence = 0.5f;

void reinflate(ysp_kalman_t *k)
{
    const ysp_kalman_cfg_t *cfg = k->cfg;
    const int nbin = cfg->nbin, T = cfg->T, nmic = cfg->nmicchannel;
    const float a = kCoherenceSmoothing, b = 1.0f - a;
    const ysp_complex_t *x = k->X[0];
    for (int i = 0; i < nbin; ++i)
        k->Sxx[i] = a * k->Sxx[i] + b * (x[i].a * x[i].a + x[i].b * x[i].b);
    for (int m = 0; m < nmic; ++m) {
        const ysp_complex_t *e = k->E[m];
        ysp_complex_t *sex = k->Sex[m];
        float *see = k->See[m];
        for (int i = 0; i < nbin; ++i) {
            sex[i].a = a * sex[i].a + b * (e[i].a * x[i].a + e[i].b * x[i].b);
            sex[i].b = a * sex[i].b + b * (e[i].b * x[i].a - e[i].a * x[i].b);
            see[i] = a * see[i] + b * (e[i].a * e[i].a + e[i].b * e[i].b);
        }
    }
    for (int i = 0; i < nbin; ++i) {
        /* The regression of the error on the reference, S_ex / S_xx, is
         * the weight error itself: its power is what P should at least be. */
        double need = 0;
        for (int m = 0; m < nmic; ++m) {
            const ysp_complex_t c = k->Sex[m][i];
            const double cross = (double)c.a * c.a + (double)c.b * c.b, sxx = k->Sxx[i];
            if (cross > 0 && cross > kStuckCoherence * (double)k->See[m][i] * sxx)
                need = fmax(need, cross / (sxx * sxx));
        }
        const float p = (float)fmin(need, (double)cfg->P_init);
        for (int t = 0; t < T; ++t)
            if (k->P[t][i] < p)
                k->P[t][i] = p;
    }
}

void adapt(ysp_kalman_t *k, float **mic)
{
    const ysp_kalman_cfg_t *cfg = k->cfg;
    const int nbin = cfg->nbin, L = cfg->L, wins = cfg->wins, T = cfg->T, nmic = cfg->nmicchannel;
    float *xx = k->power;

    reinflate(k);

    for (int i = 0; i < nbin; ++i) {
        double known = 0;
        for (int t = 0; t < T; ++t) {
            const ysp_complex_t x = k->X[t][i];
            const float p = x.a * x.a + x.b * x.b;
            xx[t * nbin + i] = p;
            known += 0.5 * (double)k->P[t][i] * p;
        }
        /* A bin the reference leaves at exactly 0 in every block has nothing
         * to learn; its error power decays geometrically under a DC or
         * square-wave reference until 0.5 P / phi_ss overflows and poisons W.
         * Elsewhere D >= known > 0 keeps mu |X|^2 <= 1; the cap only catches
         * a denormal |X|^2. */
        const double D = k->phi_ss[i] + known;
        for (int t = 0; t < T; ++t) {
            const double q = known > 0 ? 0.5 * (double)k->P[t][i] / D : 0.0;
            const float mu = (float)(q < FLT_MAX ? q : FLT_MAX);
            k->mu[t][i] = mu;
            k->G[t][i] = {mu * k->X[t][i].a, -mu * k->X[t][i].b};
        }
    }

    /* Constrained update: the weights' impulse response must stay within
     * the first hop, or overlap-save would wrap it around. */
    ysp_complex_t *delta = k->spec;
    for (int m = 0; m < nmic; ++m) {
        const ysp_complex_t *e = k->E[m];
        for (int t = 0; t < T; ++t) {
            const ysp_complex_t *g = k->G[t];
            for (int i = 0; i < nbin; ++i)
                delta[i] = {g[i].a * e[i].a - g[i].b * e[i].b, g[i].a * e[i].b + g[i].b * e[i].a};
            ysp_drft_ifft23(k->fft, delta, k->frame);
            memset(k->frame + L, 0, (size_t)(wins - L) * sizeof(float));
            ysp_drft_fft23(k->fft, k->frame, delta);
            ysp_complex_t *w = k->W[m] + (size_t)t * nbin;
            for (int i = 0; i < nbin; ++i) {
                w[i].a += delta[i].a;
                w[i].b += delta[i].b;
            }
        }
    }

    if (cfg->use_sec_iter)
        for (int m = 0; m < nmic; ++m)
            estimate(k, m, mic[m]);

    const double A2 = (double)cfg->A * cfg->A;
    const float noise_gain = (float)((1.0 - cfg->beta) * (1.0 - A2) / nmic);
    float *largest = k->frame; /* per bin, over the blocks; nbin <= wins */
    for (int t = 0; t < T; ++t) {
        float *pd = k->phi_delta[t];
        for (int i = 0; i < nbin; ++i) {
            float w2 = 0;
            for (int m = 0; m < nmic; ++m) {
                const ysp_complex_t w = k->W[m][(size_t)t * nbin + i];
                w2 += w.a * w.a + w.b * w.b;
            }
            pd[i] = cfg->beta * pd[i] + noise_gain * w2;
            largest[i] = t == 0 || pd[i] > largest[i] ? pd[i] : largest[i];
        }
    }
    const float floor = kProcessNoiseFloor * cfg->phi_delta_init;
    for (int i = 0; i < nbin; ++i)
        if (largest[i] < floor)
            for (int t = 0; t < T; ++t)
                if (k->phi_delta[t][i] < floor)
                    k->phi_delta[t][i] = floor;
    for (int t = 0; t < T; ++t) {
        const float *pd = k->phi_delta[t], *mu = k->mu[t], *xt = xx + (size_t)t * nbin;
        float *P = k->P[t];
        for (int i = 0; i < nbin; ++i) {
            const double p = A2 * (1.0 - 0.5 * (double)mu[i] * xt[i]) * P[i] + pd[i];
            P[i] = (float)(p > cfg->clip_thresh ? p : cfg->clip_thresh);
        }
    }

    if (!cfg->use_res)
        return;
    /* Residual gain 1 - sum mu |X|^2 lies in [0, 1]: the share of the error
     * power the filter does not yet account for. */
    ysp_complex_t *e = k->spec;
    for (int m = 0; m < nmic; ++m) {
        error_spectrum(k, m, e);
        for (int i = 0; i < nbin; ++i) {
            float r = 1;
            for (int t = 0; t < T; ++t)
                r -= k->mu[t][i] * xx[t * nbin + i];
            e[i].a *= r;
            e[i].b *= r;
        }
        ysp_drft_ifft23(k->fft, e, k->frame);
        memcpy(k->out[m], k->frame + L, (size_t)L * sizeof(float));
    }
}

/* The power-term list, each entry a block count. */
int read_terms(ysp_kalman_cfg_t *cfg, const ysp_array_t *list)
{
    const int n = list->count;
    int *terms = n > 0 ? (int *)malloc((size_t)n * sizeof(int)) : nullptr;
    if (n > 0 && !terms)
        return -1;
    int64_t blocks = cfg->B;
    for (int j = 0; j < n; ++j) {
        const ysp_string_t *item = ((ysp_string_t *const *)list->slot)[j];
        const int64_t v = ysp_str_atoi(item->data, item->len);
        /* A negative count would shrink the model below its linear blocks. */
        if (v < 0 || v > INT_MAX || (blocks += v) > INT_MAX) {
            ysp_debug("B_n[%d] = %lld is not a block count\n", j, (long long)v);
            free(terms);
            return -1;
        }
        terms[j] = (int)v;
    }
    free(cfg->B_n);
    cfg->B_n = terms;
    cfg->nB_n = n;
    cfg->T = (int)blocks;
    return 0;
}

} // namespace

int ysp_kalman_cfg_init(ysp_kalman_cfg_t *cfg)
{
    *cfg = ysp_kalman_cfg_t{};
    cfg->rate = 16000;
    cfg->wins = 1024;
    cfg->nbin = 513;
    cfg->B = 4;
    cfg->L = 512;
    cfg->A = 0.999f;
    cfg->P_init = 0.1f;
    cfg->alpha = 0.8f;
    cfg->beta = 0.5f;
    cfg->update_thresh = 1e-4f;
    cfg->clip_thresh = 1e-4f;
    cfg->phi_delta_init = 0.001f;
    cfg->phi_ss_init = 0.05f;
    cfg->echo_thresh = 0.005f;
    cfg->T = 4;
    return 0;
}

int ysp_kalman_cfg_clean(ysp_kalman_cfg_t *cfg)
{
    free(cfg->B_n);
    cfg->B_n = nullptr;
    cfg->nB_n = 0;
    return 0;
}

int ysp_kalman_cfg_update_local(ysp_kalman_cfg_t *cfg, ysp_local_cfg_t *section)
{
    ysp_cfg_value_int(section, "channel", &cfg->channel);
    ysp_cfg_value_int(section, "nmicchannel", &cfg->nmicchannel);
    ysp_cfg_value_int(section, "nspchannel", &cfg->nspchannel);
    ysp_cfg_value_int(section, "rate", &cfg->rate);
    ysp_cfg_value_int(section, "wins", &cfg->wins);
    ysp_cfg_value_int(section, "nbin", &cfg->nbin);
    ysp_cfg_value_int(section, "B", &cfg->B);
    ysp_cfg_value_int(section, "L", &cfg->L);
    ysp_cfg_value_float(section, "A", &cfg->A);
    ysp_cfg_value_float(section, "P_init", &cfg->P_init);
    ysp_cfg_value_float(section, "alpha", &cfg->alpha);
    ysp_cfg_value_float(section, "beta", &cfg->beta);
    ysp_cfg_value_float(section, "update_thresh", &cfg->update_thresh);
    ysp_cfg_value_float(section, "echo_thresh", &cfg->echo_thresh);
    ysp_cfg_value_float(section, "clip_thresh", &cfg->clip_thresh);
    ysp_cfg_value_float(section, "phi_delta_init", &cfg->phi_delta_init);
    ysp_cfg_value_float(section, "phi_ss_init", &cfg->phi_ss_init);
    cfg->use_sec_iter = ysp_cfg_value_switch(section, "use_sec_iter", cfg->use_sec_iter);
    cfg->use_res = ysp_cfg_value_switch(section, "use_res", cfg->use_res);
    cfg->use_nonlinear = ysp_cfg_value_switch(section, "use_nonlinear", cfg->use_nonlinear);
    cfg->T = cfg->B;
    if (!cfg->use_nonlinear)
        return 0;
    const ysp_array_t *terms = ysp_local_cfg_find_array(section, "B_n", 3);
    if (!terms) {
        ysp_debug("error:B_n value don't have\n");
        return -1;
    }
    return read_terms(cfg, terms);
}

int ysp_kalman_cfg_update(ysp_kalman_cfg_t *cfg)
{
    cfg->L = cfg->wins / 2;
    cfg->nbin = cfg->L + 1;
    if (cfg->channel < cfg->nmicchannel + cfg->nspchannel)
        cfg->channel = cfg->nmicchannel + cfg->nspchannel;
    if (!valid_sizes(cfg))
        return -1;
    cfg->T = (int)model_blocks(cfg);
    /* Only the transform knows which lengths it takes. */
    ysp_drft_t *probe = ysp_drft_new2(cfg->wins);
    if (!probe) {
        ysp_debug("wins %d is not a transform size\n", cfg->wins);
        return -1;
    }
    ysp_drft_delete2(probe);
    return 0;
}

ysp_kalman_t *ysp_kalman_new(ysp_kalman_cfg_t *cfg)
{
    if (!valid_sizes(cfg))
        return nullptr;
    if (cfg->L != cfg->wins / 2 || cfg->nbin != cfg->L + 1 || cfg->T != model_blocks(cfg)) {
        ysp_debug("L %d, nbin %d, T %d do not follow from wins %d and the blocks: run the update\n", cfg->L,
                  cfg->nbin, cfg->T, cfg->wins);
        return nullptr;
    }
    ysp_kalman_t *k = ysp_zalloc<ysp_kalman_t>(1);
    if (!k)
        return nullptr;
    k->cfg = cfg;
    const int nmic = cfg->nmicchannel, T = cfg->T, nbin = cfg->nbin, L = cfg->L, wins = cfg->wins;
    k->fft = ysp_drft_new2(wins);
    k->ref = ysp_aligned_floats(wins);
    k->yhat = ysp_float_new_p2(nmic, L);
    k->out = ysp_float_new_p2(nmic, L);
    k->P = ysp_float_new_p2(T, nbin);
    k->phi_ss = ysp_zalloc<float>(nbin);
    k->phi_delta = ysp_float_new_p2(T, nbin);
    k->mu = ysp_float_new_p2(T, nbin);
    k->level_ring = ysp_zalloc<float>(cfg->B);
    k->X = ysp_complex_new_p2(T, nbin);
    k->G = ysp_complex_new_p2(T, nbin);
    k->W = ysp_complex_new_p2(nmic, T * nbin);
    k->E = ysp_complex_new_p2(nmic, nbin);
    k->spec = ysp_zalloc<ysp_complex_t>(T * nbin);
    k->power = ysp_zalloc<float>(T * nbin);
    k->frame = ysp_aligned_floats(wins);
    k->Sex = ysp_complex_new_p2(nmic, nbin);
    k->See = ysp_float_new_p2(nmic, nbin);
    k->Sxx = ysp_zalloc<float>(nbin);
    if (!k->fft || !k->ref || !k->yhat || !k->out || !k->P || !k->phi_ss || !k->phi_delta || !k->mu ||
        !k->level_ring || !k->X || !k->G || !k->W || !k->E || !k->spec || !k->power || !k->frame || !k->Sex ||
        !k->See || !k->Sxx) {
        ysp_debug("cannot allocate a canceller of %d microphones, %d blocks of %d bins\n", nmic, T, nbin);
        ysp_kalman_delete(k);
        return nullptr;
    }
    ysp_kalman_reset(k);
    return k;
}

int ysp_kalman_delete(ysp_kalman_t *k)
{
    if (!k)
        return 0;
    const ysp_kalman_cfg_t *cfg = k->cfg;
    const int nmic = cfg->nmicchannel, T = cfg->T;
    ysp_drft_delete2(k->fft);
    free(k->ref);
    ysp_float_delete_p2(k->yhat, nmic);
    ysp_float_delete_p2(k->out, nmic);
    ysp_float_delete_p2(k->P, T);
    free(k->phi_ss);
    ysp_float_delete_p2(k->phi_delta, T);
    ysp_float_delete_p2(k->mu, T);
    free(k->level_ring);
    ysp_complex_delete_p2(k->X, T);
    ysp_complex_delete_p2(k->G, T);
    ysp_complex_delete_p2(k->W, nmic);
    ysp_complex_delete_p2(k->E, nmic);
    free(k->spec);
    free(k->power);
    free(k->frame);
    ysp_complex_delete_p2(k->Sex, nmic);
    ysp_float_delete_p2(k->See, nmic);
    free(k->Sxx);
    free(k);
    return 0;
}

int ysp_kalman_reset(ysp_kalman_t *k)
{
    const ysp_kalman_cfg_t *cfg = k->cfg;
    const int nmic = cfg->nmicchannel, T = cfg->T, nbin = cfg->nbin, L = cfg->L;
    memset(k->ref, 0, (size_t)cfg->wins * sizeof(float));
    ysp_float_zero_p2(k->yhat, nmic, L);
    ysp_float_zero_p2(k->out, nmic, L);
    ysp_float_zero_p2(k->mu, T, nbin);
    ysp_complex_zero_p2(k->X, T, nbin);
    ysp_complex_zero_p2(k->G, T, nbin);
    ysp_complex_zero_p2(k->W, nmic, T * nbin);
    ysp_complex_zero_p2(k->E, nmic, nbin);
    ysp_complex_zero_p2(k->Sex, nmic, nbin);
    ysp_float_zero_p2(k->See, nmic, nbin);
    memset(k->Sxx, 0, (size_t)nbin * sizeof(float));
    for (int t = 0; t < T; ++t)
        for (int i = 0; i < nbin; ++i) {
            k->P[t][i] = cfg->P_init;
            k->phi_delta[t][i] = cfg->phi_delta_init;
        }
    for (int i = 0; i < nbin; ++i)
        k->phi_ss[i] = cfg->phi_ss_init;
    memset(k->level_ring, 0, (size_t)cfg->B * sizeof(float));
    k->ring_index = 0;
    return 0;
}

int ysp_kalman_feed(ysp_kalman_t *k, float **mic, const float *ref)
{
    const ysp_kalman_cfg_t *cfg = k->cfg;
    const int nbin = cfg->nbin, L = cfg->L, B = cfg->B, nmic = cfg->nmicchannel;

    memmove(k->ref, k->ref + L, (size_t)L * sizeof(float));
    memcpy(k->ref + L, ref, (size_t)L * sizeof(float));
    ysp_complex_t *xnew = push_block(k->X, 0, B);
    ysp_drft_fft23(k->fft, k->ref, xnew);

    double sum = 0;
    for (int i = 0; i < nbin; ++i)
        sum += sqrt((double)xnew[i].a * xnew[i].a + (double)xnew[i].b * xnew[i].b);
    const float level = (float)(sum / nbin);
    k->level_ring[k->ring_index] = level;
    k->ring_index = (k->ring_index + 1) % B;

    if (cfg->use_nonlinear) {
        int first = B;
        for (int j = 0; j < cfg->nB_n; ++j) {
            ysp_float_mult(j ? k->frame : k->ref, k->ref, k->frame, cfg->wins);
            const int count = cfg->B_n[j];
            if (count > 0)
                ysp_drft_fft23(k->fft, k->frame, push_block(k->X, first, count));
            first += count;
        }
    }

    for (int m = 0; m < nmic; ++m) {
        estimate(k, m, mic[m]);
        error_spectrum(k, m, k->E[m]);
    }

    const float a = level > cfg->echo_thresh ? 0.75f + 0.25f * cfg->alpha : cfg->alpha;
    for (int i = 0; i < nbin; ++i) {
        float pe = 0;
        for (int m = 0; m < nmic; ++m)
            pe += k->E[m][i].a * k->E[m][i].a + k->E[m][i].b * k->E[m][i].b;
        k->phi_ss[i] = a * k->phi_ss[i] + (1 - a) * (pe / nmic);
    }

    if (ysp_float_max(k->level_ring, B) > cfg->update_thresh)
        adapt(k, mic);
    return 0;
}
