#ifndef YSP_ENGINES_VBOX_STAGE_H
#define YSP_ENGINES_VBOX_STAGE_H
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include "ysp/bfio/bf.h"
#include "ysp/bfio/covm.h"
#include "ysp/core/alloc.h"
#include "ysp/core/complex.h"
#include "ysp/core/debug.h"
#include "ysp/engines/engine_kit.h"
#include "ysp/engines/vbox_edra.h"
#include "ysp/ssl/maskssl.h"
#include "ysp/ssl/maskssl2.h"

/* Stage pieces the voice engines share beyond the post-filter object: the
 * per-bin echo filters and their loop, the post-filter steps that do not
 * depend on how an engine clamps its echo or biases its mask, the
 * localiser feed and the beams. E is an engine, C its
 * configuration record; both name their fields as the keys do. */

/* ---- echo filters ---- */

/* One filter per bin from cfg; null, with those built freed, when one
 * refuses (the filter says why) or memory is short. */
template <class F, class FC>
F *ysp_vbox_filters_new(int nbin, FC *cfg, int (*init)(F *, FC *), void (*clean)(F *))
{
    F *f = ysp_zalloc<F>(nbin);
    for (int k = 0; f && k < nbin; ++k)
        if (init(&f[k], cfg)) {
            for (int j = 0; j < k; ++j)
                clean(&f[j]);
            free(f);
            ysp_debug("echo filter of bin %d cannot be built\n", k);
            return nullptr;
        }
    return f;
}

template <class F> void ysp_vbox_filters_delete(F *f, int nbin, void (*clean)(F *))
{
    if (!f)
        return;
    for (int k = 0; k < nbin; ++k)
        clean(&f[k]);
    free(f);
}

/* The microphones' mean in bin k; inv is 1 / nmic. */
static inline ysp_complex_t ysp_vbox_mic_mean(ysp_complex_t *const *fft, int nmic, int k, double inv)
{
    float re = 0.0f, im = 0.0f;
    for (int i = 0; i < nmic; ++i) {
        re += fft[i][k].a;
        im += fft[i][k].b;
    }
    return {(float)(re * inv), (float)(im * inv)};
}

/* One adaptive filter per bin (RLS or NLMS, called the same way) on the
 * microphone spectra. ref puts microphone ref in entry 0 of the microphone
 * vector and microphone 0 in its place, so output 0 belongs to microphone
 * ref (0: channel order). With use_erlssingle and use_firstds the
 * microphone mean is the vector's only entry. While adapting, out and echo
 * take output 0's residual and echo estimate and the microphones lose the
 * echo (each its own residual without use_erlssingle); otherwise out is
 * entry 0 and echo is 0, and the filters only shift their reference
 * lines. */
template <class E, class F, void (*feed3)(F *, const ysp_complex_t *, const ysp_complex_t *, int)>
void ysp_vbox_cancel(E *e, F *filters, ysp_complex_t **fft, ysp_complex_t **fft_sp, int ref, int adapt)
{
    const auto *c = e->cfg;
    const int nmic = e->nmic, nsp = e->nsp < YSP_ENGINE_MAX_REFS ? e->nsp : YSP_ENGINE_MAX_REFS;
    const bool single = c->use_erlssingle, mean = single && c->use_firstds;
    /* Zeroed once per hop: entries a filter reads beyond the microphones
     * and references stay 0. */
    ysp_complex_t d[YSP_ENGINE_MAX_MICS];
    ysp_complex_t x[YSP_ENGINE_MAX_REFS];
    memset(d, 0, sizeof d);
    memset(x, 0, sizeof x);
    const double inv = 1.0 / nmic;
    ysp_complex_t *out = e->out, *echo = e->echo;
    for (int k = 0; k < e->nbin; ++k) {
        if (mean) {
            d[0] = ysp_vbox_mic_mean(fft, nmic, k, inv);
        } else if (single) {
            d[0] = fft[ref][k]; // the only entry a one-output filter reads
        } else {
            for (int i = 0; i < nmic; ++i)
                d[i] = fft[i][k];
            d[0] = fft[ref][k];
            d[ref] = fft[0][k];
        }
        for (int j = 0; j < nsp; ++j)
            x[j] = fft_sp[j][k];
        F *f = &filters[k];
        feed3(f, d, x, adapt);
        if (!adapt) {
            out[k] = d[0];
            echo[k].a = echo[k].b = 0.0f;
            continue;
        }
        echo[k] = f->echo[0];
        out[k] = f->residual[0];
        if (single) {
            for (int i = 0; i < nmic; ++i) {
                fft[i][k].a -= echo[k].a;
                fft[i][k].b -= echo[k].b;
            }
        } else {
            for (int i = 0; i < nmic; ++i)
                fft[i][k] = f->residual[i == ref ? 0 : (i == 0 ? ref : i)];
        }
    }
}

static inline float ysp_vbox_power(const ysp_complex_t &x)
{
    return x.a * x.a + x.b * x.b;
}

/* The powers of spec on bins [s, end) into P; then a bin holding 0.9 or
 * more of their sum (plus 1e-10) is zeroed: a single dominant bin (a tone,
 * a click) says nothing of the spread. */
static inline void ysp_vbox_spread_powers(const ysp_complex_t *spec, int s, int end, float *P)
{
    float S = 0.0f;
    for (int k = s; k < end; ++k) {
        P[k] = ysp_vbox_power(spec[k]);
        S += P[k];
    }
    S = (float)(S + 1e-10);
    for (int k = s; k < end; ++k)
        if ((double)(P[k] / S) >= 0.9)
            P[k] = 0.0f;
}

/* ---- post-filter steps ---- */

static inline float ysp_vbox_clampf(float v, float lo, float hi)
{
    return v < lo ? lo : (v > hi ? hi : v);
}

/* A gain may fall by at most the factor alpha a frame. */
static inline void ysp_vbox_decay_limit(float *g, float *prev, int n, float alpha)
{
    for (int b = 0; b < n; ++b) {
        const float floor = alpha * prev[b];
        if (g[b] < floor)
            g[b] = floor;
        prev[b] = g[b];
    }
}

/* The model's sigmoid output, clamped to [lo, hi], back to (B - ln(1/g - 1)) / A. */
static inline double ysp_vbox_unsquash(float g, float lo, float hi, float a, float b)
{
    return ((double)b - ysp_engine_inv_logistic(ysp_vbox_clampf(g, lo, hi))) / a;
}

/* The echo estimate's features and their place in the history. */
template <class C> void ysp_vbox_edra_echo_features(ysp_vbox_edra<C> *d, const ysp_complex_t *echo)
{
    const C *c = d->cfg;
    ysp_bankfeat_flush_frame_features(d->bankfeat_sp, (ysp_complex_t *)echo);
    if (!d->feat_hist)
        return;
    /* Echo-estimate frames: slots featm_lm - 1 on, newest first. */
    const size_t bytes = sizeof(float) * (size_t)d->nfeat;
    float *first = d->feat_hist + (size_t)(c->featm_lm - 1) * d->nfeat;
    memmove(first + d->nfeat, first, bytes * (size_t)(c->featsp_lm - 1));
    memcpy(first, d->bankfeat_sp->features, bytes);
}

/* Band gains from the echo model, or the denoise model while the reference
 * is silent; the sigmoid inversion; the AGC model; the decay limit; the mask
 * spread over the bins and its raw copy. */
template <class C> void ysp_vbox_edra_gains(ysp_vbox_edra<C> *d, int sp_sil)
{
    const C *c = d->cfg;
    const int nb = d->nb_bands;
    const float *feat = d->bankfeat->features;
    if (sp_sil && d->denoise_gainnet)
        ysp_gainnet7_feed(d->denoise_gainnet, feat, d->nfeat, 0);
    else if (d->feat_hist)
        ysp_gainnet2_feed2(d->aec_gainnet, feat, d->nfeat, d->feat_hist, d->nfeat * d->nfeat_hist, 0);
    else
        ysp_gainnet2_feed2(d->aec_gainnet, feat, d->nfeat, d->bankfeat_sp->features, d->nfeat, 0);
    if (c->use_gsigmoid)
        for (int b = 0; b < nb; ++b)
            d->band_gain[b] = ysp_vbox_clampf(
                (float)ysp_vbox_unsquash(d->band_gain[b], c->g_min, c->g_max, c->g_a, c->g_b), 0.0f, 1.0f);
    if (d->agc_gainnet) {
        ysp_gainnet_feed2(d->agc_gainnet, feat, d->nfeat, d->band_gain, nb, 0);
        const float A = sp_sil ? c->agc_a : c->eagc_a, B = sp_sil ? c->agc_b : c->eagc_b;
        for (int b = 0; b < nb; ++b) {
            const double y = c->agc_a2 * ysp_vbox_unsquash(d->agc_band_gain[b], c->g2_min, c->g2_max, A, B);
            d->agc_band_gain[b] = y >= 0.0 ? (float)y : d->band_gain[b];
        }
        ysp_vbox_decay_limit(d->agc_band_gain, d->agc_band_gain_prev, nb,
                             sp_sil ? c->ralpha2 : c->echo_ralpha2);
        ysp_bankfeat_interp_band_gain(d->bankfeat, d->nbin, d->agc_bin_gain, d->agc_band_gain);
    }
    ysp_vbox_decay_limit(d->band_gain, d->band_gain_prev, nb, c->ralpha);
    ysp_bankfeat_interp_band_gain(d->bankfeat, d->nbin, d->bin_gain, d->band_gain);
    memcpy(d->bin_gain_raw, d->bin_gain, sizeof(float) * (size_t)d->nbin);
}

/* Bias and limits of the mask, bins 1 ... nbin - 2. add > 0 lifts the mask
 * by add; otherwise the suppressor's gains (with has_aec) cap it. The AGC
 * gains keep agc * mask near the AGC gain and never fall below 1. */
template <class C> void ysp_vbox_edra_limit(ysp_vbox_edra<C> *d, float add, int has_aec)
{
    float *g = d->bin_gain, *agc = d->agc_bin_gain;
    const bool has_agc = d->agc_gainnet != nullptr;
    const float *J = d->jmmse && has_aec ? d->jmmse->gain : nullptr;
    const float eps = d->cfg->g_minthresh;
    for (int k = 1; k < d->nbin - 1; ++k) {
        if (add > 0.0f) {
            g[k] = fminf(g[k] + add, 1.0f);
            if (has_agc)
                agc[k] = fmaxf(agc[k] / (g[k] + 1e-6f), 1.0f);
        } else if (J && has_agc) {
            float a = g[k] > eps ? agc[k] / g[k] : 1.0f;
            if (g[k] > J[k]) {
                a = a * J[k] / g[k];
                g[k] = J[k];
            }
            agc[k] = fmaxf(a, 1.0f);
        } else if (J) {
            g[k] = fminf(g[k], J[k]);
        } else if (has_agc) {
            agc[k] = g[k] > eps ? fmaxf(agc[k] / g[k], 1.0f) : 1.0f;
        }
    }
}

/* The echo-cancelled features into the history, after the model saw the
 * previous ones. */
template <class C> void ysp_vbox_edra_history(ysp_vbox_edra<C> *d)
{
    const C *c = d->cfg;
    if (!d->feat_hist || c->featm_lm <= 1)
        return;
    const size_t bytes = sizeof(float) * (size_t)d->nfeat;
    memmove(d->feat_hist + d->nfeat, d->feat_hist, bytes * (size_t)(c->featm_lm - 2));
    memcpy(d->feat_hist, d->bankfeat->features, bytes);
}

/* One frame of the post-filter on the cancelled spectrum out and its echo
 * estimate. With has_aec, clamp() first scales echo to what the residual
 * still explains and leaves the echo power in d->bin_gain for the
 * suppressor. add() gives the mask bias of ysp_vbox_edra_limit once the
 * band gains are known. */
template <class C, class Clamp, class Add>
void ysp_vbox_edra_run(ysp_vbox_edra<C> *d, ysp_complex_t *out, ysp_complex_t *echo, int sp_sil, int has_aec,
                       Clamp clamp, Add add)
{
    ysp_bankfeat_flush_frame_features(d->bankfeat, out);
    if (has_aec)
        clamp();
    ysp_vbox_edra_echo_features(d, echo);
    if (d->jmmse && has_aec)
        ysp_jmmse_flush_mask(d->jmmse, out, d->bin_gain);
    ysp_vbox_edra_gains(d, sp_sil);
    ysp_vbox_edra_limit(d, add(), has_aec);
    ysp_vbox_edra_history(d);
}

/* ---- localiser ---- */

/* The mask localiser in the engine's slot, if any, on the microphone
 * spectra and the mask as interpolated. */
template <class E> void ysp_vbox_ssl_feed(E *e)
{
    ysp_engine_ssl_feed(&e->ssl, [e](void *ssl) {
        if (e->ssl.ops == &ysp_engine_ssl_maskssl2_ops)
            ysp_maskssl2_feed_fft2((ysp_maskssl2_t *)ssl, e->fft, e->edra->bin_gain_raw, e->mic_sil);
        else
            ysp_maskssl_feed_fft2((ysp_maskssl_t *)ssl, e->fft, e->edra->bin_gain_raw, e->mic_sil);
    });
}

/* ---- beamforming ---- */

/* The bins strictly inside the clip band [clip_s + 1, clip_e), never bin 0
 * nor the last bin, whatever the band says. */
static inline void ysp_vbox_inner_band(int clip_s, int clip_e, int nbin, int *s, int *e)
{
    *s = clip_s < 0 ? 1 : clip_s + 1; /* clip_s + 1 without overflow */
    *e = clip_e;
    ysp_engine_bin_range(s, e, nbin - 1);
    if (*s < 1)
        *s = 1;
    if (*e < *s)
        *e = *s;
}

/* Bins 0 ... clip_s (none for clip_s < 0) and clip_e ... nbin - 1 cleared. */
static inline void ysp_vbox_clear_outside(int clip_s, int clip_e, ysp_complex_t *out, int nbin)
{
    int s = 0, e = clip_s < 0 ? 0 : (clip_s >= nbin ? nbin : clip_s + 1);
    ysp_engine_bin_range(&s, &e, nbin);
    memset(out + s, 0, sizeof(*out) * (size_t)(e - s));
    s = clip_e;
    e = nbin;
    ysp_engine_bin_range(&s, &e, nbin);
    memset(out + s, 0, sizeof(*out) * (size_t)(e - s));
}

/* The covariance beamformer over bins [s, end): per bin the step size
 * mu(k) into the beamformer's configuration, the masked speech and noise
 * vectors into the estimator, the weights recomputed where a covariance
 * is ready on a flush hop, and the beam of the speech vector (use_speech)
 * or of the raw one into out[k]. Then the flush countdown moves. */
template <class E, class Mu>
void ysp_vbox_covariance_beam(E *e, ysp_complex_t **fft, const float *m, ysp_covm_t *est, bool use_speech,
                              int s, int end, Mu mu)
{
    const auto *c = e->cfg;
    const int nbf = c->nbfchannel;
    const bool flush = e->bfflush_count == c->bfflush_cnt;
    ysp_complex_t xs[YSP_ENGINE_MAX_MICS], xn[YSP_ENGINE_MAX_MICS], raw[YSP_ENGINE_MAX_MICS];
    for (int k = s; k < end; ++k) {
        e->bf->cfg->mu = mu(k);
        const float g = m[k], gn = 1.0f - m[k];
        for (int i = 0; i < nbf; ++i) {
            raw[i] = fft[i][k];
            xs[i] = {g * raw[i].a, g * raw[i].b};
            xn[i] = {gn * raw[i].a, gn * raw[i].b};
        }
        const int nready = ysp_covm_feed_fft3(est, xn, k, 1);
        if (nready)
            ysp_bf_update_ncov(e->bf, est->ncov, k);
        int ready = nready;
        if (est->scov) {
            ready = ysp_covm_feed_fft3(est, xs, k, 0);
            if (ready)
                ysp_bf_update_scov(e->bf, est->scov, k);
        }
        if (flush && ready)
            ysp_bf_update_w(e->bf, k);
        ysp_bf_output_fft_k(e->bf, use_speech ? xs : raw, &e->out[k], k);
    }
    /* A period below 1 flushes once and then never: the count stops
     * instead of wrapping. */
    if (e->bfflush_count == 1)
        e->bfflush_count = c->bfflush_cnt;
    else if (e->bfflush_count > -2147483647 - 1)
        --e->bfflush_count;
}

/* The fixed beam of the masked microphones on bins 1 ... nbin - 2. */
template <class E> void ysp_vbox_fixed_beam(E *e, ysp_complex_t **fft, const float *m)
{
    const int nbf = e->cfg->nbfchannel;
    ysp_complex_t x[YSP_ENGINE_MAX_MICS];
    for (int k = 1; k < e->nbin - 1; ++k) {
        for (int i = 0; i < nbf; ++i)
            x[i] = {m[k] * fft[i][k].a, m[k] * fft[i][k].b};
        ysp_bf_output_fft_k(e->bf, x, &e->out[k], k);
    }
}

#endif
