#include <math.h>
#include <string.h>

#include "ysp/core/stats.h"
#include "ysp/engines/vbox_postfilter.h"
#include "ysp/engines/vboxebf3.h"

namespace {

using Edra = ysp_vboxebf3_edra_t;
using Cfg = ysp_vboxebf3_cfg_t;

inline float clampf(float v, float lo, float hi) { return v < lo ? lo : (v > hi ? hi : v); }

/* Echo power into pow and the echo estimate scaled to about |out| at
 * most, bin by bin. */
void echo_power_and_clamp(const ysp_complex_t *out, ysp_complex_t *echo, float *pow, int nbin)
{
    for (int k = 0; k < nbin; ++k) {
        float gain;
        ysp_vbox_echo_share(out[k], echo[k], &gain, &pow[k]);
        echo[k].a *= gain;
        echo[k].b *= gain;
    }
}

/* A gain may fall by at most the factor alpha a frame. */
void decay_limit(float *g, float *prev, int n, float alpha)
{
    for (int b = 0; b < n; ++b) {
        const float floor = alpha * prev[b];
        if (g[b] < floor) g[b] = floor;
        prev[b] = g[b];
    }
}

/* The model's sigmoid output, clamped to [lo, hi], back to (B - ln(1/g - 1)) / A. */
inline double unsquash(float g, float lo, float hi, float a, float b)
{
    return ((double)b - ysp_engine_inv_logistic(clampf(g, lo, hi))) / a;
}

/* Band gains of the frame from the echo model, or from the denoise model
 * while the reference is silent. */
void run_model(Edra *d, int sp_sil)
{
    const float *feat = d->bankfeat->features;
    if (sp_sil && d->denoise_gainnet) {
        ysp_gainnet7_feed(d->denoise_gainnet, feat, d->nfeat, 0);
    } else if (d->feat_hist) {
        ysp_gainnet2_feed2(d->aec_gainnet, feat, d->nfeat, d->feat_hist, d->nfeat * d->nfeat_hist, 0);
    } else {
        ysp_gainnet2_feed2(d->aec_gainnet, feat, d->nfeat, d->bankfeat_sp->features, d->nfeat, 0);
    }
}

/* The AGC model on the features and the band gains, mapped, held and
 * spread over the bins. */
void run_agc(Edra *d, int sp_sil)
{
    const Cfg *c = d->cfg;
    const int nb = d->nb_bands;
    ysp_gainnet_feed2(d->agc_gainnet, d->bankfeat->features, d->nfeat, d->band_gain, nb, 0);
    const float A = sp_sil ? c->agc_a : c->eagc_a, B = sp_sil ? c->agc_b : c->eagc_b;
    for (int b = 0; b < nb; ++b) {
        const double y = c->agc_a2 * unsquash(d->agc_band_gain[b], c->g2_min, c->g2_max, A, B);
        d->agc_band_gain[b] = y >= 0.0 ? (float)y : d->band_gain[b];
    }
    decay_limit(d->agc_band_gain, d->agc_band_gain_prev, nb, sp_sil ? c->ralpha2 : c->echo_ralpha2);
    ysp_bankfeat_interp_band_gain(d->bankfeat, d->nbin, d->agc_bin_gain, d->agc_band_gain);
}

/* The bias in force: gbias2 while the speech gains were recently above the
 * threshold. */
float bias_switch(ysp_vboxebf3_t *e, float gbias)
{
    const Cfg *c = e->cfg;
    const Edra *d = e->edra;
    if (!(c->gf_mask_thresh >= 0.0f)) return gbias;
    if (ysp_float_mean(d->band_gain, d->nb_bands) >= c->gf_mask_thresh)
        e->gf_mask_count = c->gf_mask_cnt;
    else if (e->gf_mask_count > 0)
        --e->gf_mask_count;
    return e->gf_mask_count > 0 ? c->gbias2 : gbias;
}

/* Bias and limits of the mask, bins 1 ... nbin - 2; the AGC gains keep
 * agc * mask near the AGC gain and never fall below 1. */
void limit_mask(Edra *d, int sp_sil, float bias, int has_aec)
{
    const Cfg *c = d->cfg;
    float *g = d->bin_gain, *agc = d->agc_bin_gain;
    const bool has_agc = d->agc_gainnet != nullptr;
    const float *J = d->jmmse && has_aec ? d->jmmse->gain : nullptr;
    const float add = sp_sil ? bias : c->gbias_e;
    const float eps = c->g_minthresh;
    for (int k = 1; k < d->nbin - 1; ++k) {
        if (add > 0.0f) {
            g[k] = fminf(g[k] + add, 1.0f);
            if (has_agc) agc[k] = fmaxf(agc[k] / (g[k] + 1e-6f), 1.0f);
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

} // namespace

void ysp_vboxebf3_edra_feed(ysp_vboxebf3_t *e, ysp_complex_t *out, ysp_complex_t *echo, int sp_sil, float gbias,
                            int has_aec)
{
    Edra *d = e->edra;
    const Cfg *c = d->cfg;
    const int nb = d->nb_bands, nfeat = d->nfeat;
    const size_t feat_bytes = sizeof(float) * (size_t)nfeat;

    ysp_bankfeat_flush_frame_features(d->bankfeat, out);
    if (has_aec) echo_power_and_clamp(out, echo, d->bin_gain, d->nbin);
    ysp_bankfeat_flush_frame_features(d->bankfeat_sp, echo);
    if (d->feat_hist) {
        /* Echo-estimate frames: slots featm_lm - 1 on, newest first. */
        float *first = d->feat_hist + (size_t)(c->featm_lm - 1) * nfeat;
        memmove(first + nfeat, first, feat_bytes * (size_t)(c->featsp_lm - 1));
        memcpy(first, d->bankfeat_sp->features, feat_bytes);
    }
    if (d->jmmse && has_aec) ysp_jmmse_flush_mask(d->jmmse, out, d->bin_gain);
    run_model(d, sp_sil);
    if (c->use_gsigmoid)
        for (int b = 0; b < nb; ++b)
            d->band_gain[b] = clampf((float)unsquash(d->band_gain[b], c->g_min, c->g_max, c->g_a, c->g_b), 0.0f, 1.0f);
    if (d->agc_gainnet) run_agc(d, sp_sil);
    decay_limit(d->band_gain, d->band_gain_prev, nb, c->ralpha);
    ysp_bankfeat_interp_band_gain(d->bankfeat, d->nbin, d->bin_gain, d->band_gain);
    memcpy(d->bin_gain_raw, d->bin_gain, sizeof(float) * (size_t)d->nbin);
    limit_mask(d, sp_sil, bias_switch(e, gbias), has_aec);
    if (d->feat_hist && c->featm_lm > 1) {
        /* Echo-cancelled frames, after the model saw the previous ones. */
        memmove(d->feat_hist + nfeat, d->feat_hist, feat_bytes * (size_t)(c->featm_lm - 2));
        memcpy(d->feat_hist, d->bankfeat->features, feat_bytes);
    }
    if (e->mask_mu_hist)
        ysp_vbox_mask_smooth(e->mask_mu_hist, c->n_mask_mu, d->nbin, e->mask_mu, d->bin_gain, c->mu_mask_s,
                             c->mu_mask_e, c->mu_t_alpha, c->mu_f_alpha);
}

void ysp_vbox_mask_smooth(float *hist, int n, int nbin, float *mu, const float *g, int s, int e, float ta, float fa)
{
    if (n < 1 || nbin < 1) return;
    memmove(hist, hist + nbin, sizeof(float) * (size_t)(n - 1) * nbin);
    memcpy(hist + (size_t)(n - 1) * nbin, g, sizeof(float) * (size_t)nbin);
    memcpy(mu, g, sizeof(float) * (size_t)nbin);
    /* Band edges come from Hz and may lie past the last bin. An empty time
     * band leaves the frequency step's edge where it is. */
    e = e < 0 ? 0 : (e > nbin ? nbin : e);
    s = s < 0 ? 0 : s;
    for (int k = s; k < e; ++k) {
        int best = 0;
        float top = hist[k];
        for (int r = 1; r < n; ++r) {
            const float v = hist[(size_t)r * nbin + k];
            if (v >= top) {
                top = v;
                best = r;
            }
        }
        if (best != n - 1) mu[k] = (1.0f - ta) * g[k] + ta * top;
    }
    /* Each bin is read before it is written, so the maximum runs over the
     * values the time step left. */
    float top = mu[0];
    for (int k = 1; k < e; ++k)
        if (mu[k] > top) top = mu[k];
    for (int k = e; k < nbin; ++k) {
        if (mu[k] > top)
            top = mu[k];
        else
            mu[k] = (1.0f - fa) * g[k] + fa * top;
    }
}
