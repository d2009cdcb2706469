/*
 * Turns each frame of one channel's spectrum into two sets of per-bin gains, a speech mask and an
 * AGC gain. Feed computes band features, runs the selected denoise net and then the optional AGC
 * net; their callbacks copy the outputs into band arrays, which feed maps, smooths against the
 * last frame, spreads to bins and combines in post_bins. Feed and reset use the arrays untested,
 * so init must have succeeded first. The check is a separate step that compares the built nets
 * with what feed will pass them.
 */
#include "ysp/engines/gainnet_bf3_denoise.h"

#include <limits.h>
#include <math.h>
#include <string.h>

#include "ysp/core/alloc.h"
#include "ysp/engines/engine_kit.h"

namespace {

using D = ysp_gainnet_bf3_denoise_t;
using Cfg = ysp_gainnet_bf3_cfg_t;

// A NaN fails both comparisons and comes back unchanged.
inline float clampf(float v, float lo, float hi)
{
    return v < lo ? lo : (v > hi ? hi : v);
}

/* (ln(1/g - 1) - b) * (-1/a): the inverse of the nets' output logistic,
 * shifted and scaled. */
inline float unsquash(float g, float a, float b)
{
    // Finite only for g strictly between 0 and 1, so callers clamp g first. With a = 1 and b = 0,
    // g = 0.8 gives -ln(0.25), about 1.39, and g = 0.5 gives 0.
    return (logf(1.0f / g - 1.0f) - b) * (-1.0f / a);
}

/* Release smoothing: an immediate attack, a decay by ralpha a frame. */
void smooth(float *gain, float *prev, int n, float ralpha)
{
    for (int b = 0; b < n; ++b) {
        float r = ralpha * prev[b];
        // prev keeps the smoothed value, not the raw one, so the decay is geometric: with ralpha
        // 0.5, a previous 0.8 and raw gains of 0.1, the output runs 0.4, 0.2, 0.1.
        gain[b] = prev[b] = gain[b] > r ? gain[b] : r;
    }
}

int build(D *d, Cfg *c)
{
    if (c->use_gainnet2 && c->use_gainnet4) {
        ysp_debug("use_gainnet2 and use_gainnet4 are both on: choose one denoise model\n");
        return -1;
    }
    const bool has_model = c->use_gainnet2   ? c->gainnet2_cfg != nullptr
                           : c->use_gainnet4 ? c->gainnet4_cfg != nullptr
                                             : c->gainnet7_cfg != nullptr;
    if (!has_model) {
        ysp_debug("no %s denoise model loaded (mdl_fn)\n", c->use_gainnet2   ? "gainnet2"
                                                           : c->use_gainnet4 ? "gainnet4"
                                                                             : "gainnet7");
        return -1;
    }
    // nbin comes from the engine's wins, so the features have to be framed for the same spectrum.
    if (ysp_engine_check_same("bankfeat wins", c->bankfeat.wins, c->wins) != 0 ||
        ysp_engine_check_same("bankfeat rate", c->bankfeat.rate, c->rate) != 0)
        return -1;
    if (c->use_jmmse && ysp_engine_check_same("jmmse step", c->jmmse.step, c->wins / 2) != 0)
        return -1;
    if (c->use_xvector && c->xv_len < 0) {
        ysp_debug("xv_len %d below 0\n", c->xv_len);
        return -1;
    }
    // From here on a failure may leave d half built; init then calls clean, which skips the
    // members still null.
    if (!(d->bankfeat = ysp_bankfeat_new(&c->bankfeat)))
        return -1;
    const int nb = c->bankfeat.nb_bands, nf = c->bankfeat.nb_features;
    // The product is taken in 64 bits so that the test itself cannot overflow. Passing it keeps
    // the later int products of featm_lm and nf in range.
    if (c->featm_lm > 2 && (int64_t)c->featm_lm * nf > INT_MAX / (int)sizeof(float)) {
        ysp_debug("featm_lm %d too long for %d features\n", c->featm_lm, nf);
        return -1;
    }
    for (float **a : {&d->band_gain, &d->band_gain_prev, &d->agc_band_gain, &d->agc_band_gain_prev})
        if (!(*a = ysp_zalloc<float>(nb)))
            return -1;
    if (!(d->bin_gain = ysp_zalloc<float>(d->nbin)) || !(d->agc_bin_gain = ysp_zalloc<float>(d->nbin)))
        return -1;
    if (c->use_xvector && !(d->xvector = ysp_zalloc<float>(c->xv_len)))
        return -1;
    // Holds the past frames only; the current one is passed beside it. With featm_lm 5 and 40
    // features that is 160 floats, and 200 with the current frame.
    if (c->featm_lm > 2 && !(d->feat_hist = ysp_zalloc<float>((int64_t)(c->featm_lm - 1) * nf)))
        return -1;
    /* The builder tests gainnet2 first; the loader, gainnet4. Both on was
     * refused above, so they agree. */
    if (c->use_gainnet2) {
        if (!(d->gainnet2 = ysp_gainnet2_new(c->gainnet2_cfg)))
            return -1;
        // The net calls back with d's address, so the struct must stay where it is after init.
        ysp_gainnet2_set_notify(d->gainnet2, d, ysp_gainnet_bf3_denoise_on_gainnet);
    } else if (c->use_gainnet4) {
        if (!(d->gainnet4 = ysp_gainnet4_new(c->gainnet4_cfg)))
            return -1;
        ysp_gainnet4_set_notify(d->gainnet4, d, ysp_gainnet_bf3_denoise_on_gainnet);
    } else {
        if (!(d->gainnet7 = ysp_gainnet7_new(c->gainnet7_cfg)))
            return -1;
        ysp_gainnet7_set_notify(d->gainnet7, d, ysp_gainnet_bf3_denoise_on_gainnet);
    }
    if (c->agc_gainnet_cfg) {
        if (!(d->agc_gainnet = ysp_gainnet_new(c->agc_gainnet_cfg)))
            return -1;
        ysp_gainnet_set_notify(d->agc_gainnet, d, ysp_gainnet_bf3_agc_on_gainnet);
    }
    if (c->use_jmmse && !(d->jmmse = ysp_jmmse_new(&c->jmmse)))
        return -1;
    return 0;
}

/* The bin gains after the bias, or the suppressor's cap and the AGC
 * ratios; bins 0 and nbin - 1 keep their interpolated values. */
void post_bins(D *d)
{
    const Cfg *c = d->cfg;
    float *g = d->bin_gain, *agc = d->agc_bin_gain;
    const float *m = d->jmmse ? d->jmmse->gain : nullptr;
    const bool has_agc = d->agc_gainnet != nullptr;
    const float bias = c->gbias, eps = c->g_minthresh;
    for (int k = 1; k < d->nbin - 1; ++k) {
        float gk = g[k];
        // A positive bias takes precedence over the suppressor, whose gains then do not cap the
        // mask.
        if (bias > 0) {
            /* The bias goes in twice, around the AGC ratio. */
            gk = fminf(gk + bias, 1.0f);
            // Turns the absolute AGC gain into a boost over the mask, never below 1. Mask 0.3,
            // bias 0.1 and AGC 0.8 give 0.8 / 0.4 = 2, and the mask then ends at 0.5.
            if (has_agc)
                agc[k] = fmaxf(agc[k] / (gk + 0.000001f), 1.0f);
            gk = fminf(gk + bias, 1.0f);
        } else if (m && has_agc) {
            // A mask at or below the threshold gets ratio 1 instead of a division by a tiny
            // number. When the suppressor lowers the mask, the ratio shrinks by the same factor:
            // mask 0.8, AGC 1.6 and cap 0.4 give 2 * 0.5 = 1, with the mask at 0.4.
            float a = gk <= eps ? 1.0f : agc[k] / gk;
            if (m[k] < gk) {
                a *= m[k] / gk;
                gk = m[k];
            }
            agc[k] = fmaxf(a, 1.0f);
        } else if (m) {
            gk = fminf(gk, m[k]);
        } else if (has_agc) {
            agc[k] = gk <= eps ? 1.0f : fmaxf(agc[k] / gk, 1.0f);
        }
        g[k] = gk;
    }
}

} // namespace

// Stores the net's raw outputs, which feed maps afterwards. Outputs beyond nb_bands are dropped;
// with fewer, the remaining bands keep their earlier values, so 20 outputs for 32 bands leave
// bands 20 to 31 alone.
void ysp_gainnet_bf3_denoise_on_gainnet(void *user, float *gains, int len, int)
{
    D *d = (D *)user;
    int n = d->cfg->bankfeat.nb_bands;
    /* A model of fewer outputs must not be read past its end. */
    memcpy(d->band_gain, gains, sizeof(float) * (size_t)(len < n ? (len > 0 ? len : 0) : n));
}

void ysp_gainnet_bf3_agc_on_gainnet(void *user, float *gains, int len, int)
{
    D *d = (D *)user;
    int n = d->cfg->bankfeat.nb_bands;
    memcpy(d->agc_band_gain, gains, sizeof(float) * (size_t)(len < n ? (len > 0 ? len : 0) : n));
}

int ysp_gainnet_bf3_denoise_init(ysp_gainnet_bf3_denoise_t *d, ysp_gainnet_bf3_cfg_t *cfg)
{
    // Earlier contents are overwritten, not freed, so a built block must be cleaned before it is
    // initialised again. cfg is kept by pointer and must outlive d.
    memset(d, 0, sizeof(*d));
    d->cfg = cfg;
    d->nbin = cfg->wins / 2 + 1;
    if (build(d, cfg) != 0) {
        ysp_gainnet_bf3_denoise_clean(d);
        return -1;
    }
    return 0;
}

int ysp_gainnet_bf3_denoise_check(const ysp_gainnet_bf3_denoise_t *d)
{
    const Cfg *c = d->cfg;
    const int nb = c->bankfeat.nb_bands, nf = c->bankfeat.nb_features;
    // Mirrors the dispatch in feed, where use_xvector leads only to gainnet4 and gainnet2 runs
    // only with a history.
    const char *unfed = d->gainnet4 && !c->use_xvector   ? "a gainnet4 denoise model needs use_xvector"
                        : c->use_xvector && !d->gainnet4 ? "use_xvector needs a gainnet4 denoise model"
                        : d->gainnet2 && !d->feat_hist   ? "a gainnet2 denoise model needs featm_lm above 2"
                                                         : nullptr;
    if (unfed) {
        ysp_debug("%s: its net would never be fed\n", unfed);
        return -1;
    }
    // A net without an input layer counts as width 0.
    auto in = [](const ysp_dnnnet_t *net) { return net ? net->layer->in : 0; };
    if (d->gainnet7 && ysp_engine_check_width("gainnet7", in(d->gainnet7->ns.dnn), nf) != 0)
        return -1;
    // The current frame plus featm_lm - 1 past ones.
    if (d->gainnet2 && ysp_engine_check_width("gainnet2", d->gainnet2->icnn->width, c->featm_lm * nf) != 0)
        return -1;
    if (d->gainnet4 && (ysp_engine_check_width("gainnet4", in(d->gainnet4->ns.dnn), nf) != 0 ||
                        ysp_engine_check_width("gainnet4 x-vector", in(d->gainnet4->xv_dnn), c->xv_len) != 0))
        return -1;
    // The AGC net sees the features followed by the denoise band gains, for example 40 + 32 = 72
    // inputs.
    if (d->agc_gainnet && ysp_engine_check_width("AGC gainnet", in(d->agc_gainnet->in_dnn), nf + nb) != 0)
        return -1;
    return 0;
}

int ysp_gainnet_bf3_denoise_clean(ysp_gainnet_bf3_denoise_t *d)
{
    if (d->bankfeat)
        ysp_bankfeat_delete(d->bankfeat);
    if (d->jmmse)
        ysp_jmmse_delete(d->jmmse);
    if (d->gainnet7)
        ysp_gainnet7_delete(d->gainnet7);
    if (d->gainnet2)
        ysp_gainnet2_delete(d->gainnet2);
    if (d->gainnet4)
        ysp_gainnet4_delete(d->gainnet4);
    if (d->agc_gainnet)
        ysp_gainnet_delete(d->agc_gainnet);
    for (float *a : {d->xvector, d->band_gain, d->band_gain_prev, d->bin_gain, d->agc_band_gain,
                     d->agc_band_gain_prev, d->agc_bin_gain, d->feat_hist})
        free(a);
    // Wiping the pointers makes a second clean harmless; cfg and nbin survive it.
    ysp_gainnet_bf3_cfg_t *cfg = d->cfg;
    int nbin = d->nbin;
    memset(d, 0, sizeof(*d));
    d->cfg = cfg;
    d->nbin = nbin;
    return 0;
}

int ysp_gainnet_bf3_denoise_reset(ysp_gainnet_bf3_denoise_t *d)
{
    const Cfg *c = d->cfg;
    const int nb = c->bankfeat.nb_bands;
    ysp_bankfeat_reset(d->bankfeat);
    // Clearing the previous gains as well keeps the release smoothing from carrying old gains into
    // the new stream.
    for (float *a : {d->band_gain, d->band_gain_prev, d->agc_band_gain, d->agc_band_gain_prev})
        memset(a, 0, sizeof(float) * (size_t)nb);
    memset(d->bin_gain, 0, sizeof(float) * (size_t)d->nbin);
    memset(d->agc_bin_gain, 0, sizeof(float) * (size_t)d->nbin);
    if (d->feat_hist)
        memset(d->feat_hist, 0, sizeof(float) * (size_t)(c->featm_lm - 1) * c->bankfeat.nb_features);
    if (d->gainnet7)
        ysp_gainnet7_reset(d->gainnet7);
    if (d->gainnet2)
        ysp_gainnet2_reset(d->gainnet2);
    if (d->gainnet4)
        ysp_gainnet4_reset(d->gainnet4);
    if (d->agc_gainnet)
        ysp_gainnet_reset(d->agc_gainnet);
    if (d->jmmse)
        ysp_jmmse_reset(d->jmmse);
    return 0;
}

int ysp_gainnet_bf3_denoise_feed(ysp_gainnet_bf3_denoise_t *d, ysp_complex_t *spec)
{
    const Cfg *c = d->cfg;
    const int nb = c->bankfeat.nb_bands, nf = c->bankfeat.nb_features;
    ysp_bankfeat_flush_frame_features(d->bankfeat, spec);
    const float *feat = d->bankfeat->features;
    /* After the features: the beamformer and localiser see the suppressed
     * channel, the nets the raw one. */
    if (d->jmmse)
        ysp_jmmse_flush_denoise_mask(d->jmmse, spec);
    /* An unfed net leaves last frame's band gains. */
    if (c->use_xvector) {
        if (d->gainnet4)
            ysp_gainnet4_feed(d->gainnet4, feat, nf, d->xvector, c->xv_len, 0);
    } else if (d->gainnet7) {
        ysp_gainnet7_feed(d->gainnet7, feat, nf, 0);
    } else if (d->gainnet2 && d->feat_hist) {
        ysp_gainnet2_feed2(d->gainnet2, feat, nf, d->feat_hist, (c->featm_lm - 1) * nf, 0);
    }
    // The inner clamp keeps the logarithm finite when g_min and g_max lie inside 0 and 1; the
    // outer one brings the unbounded result back to a gain.
    if (c->use_gsigmoid)
        for (int b = 0; b < nb; ++b)
            d->band_gain[b] =
                clampf(unsquash(clampf(d->band_gain[b], c->g_min, c->g_max), c->g_a, c->g_b), 0, 1);
    if (d->agc_gainnet) {
        // Runs before band_gain is smoothed below, so the AGC net sees this frame's mapped gains
        // without the release tail.
        ysp_gainnet_feed2(d->agc_gainnet, feat, nf, d->band_gain, nb, 0);
        for (int b = 0; b < nb; ++b) {
            float y = unsquash(clampf(d->agc_band_gain[b], c->g2_min, c->g2_max), c->agc_a, c->agc_b);
            // A negative result falls back to the band's denoise gain, which asks for no boost
            // there.
            d->agc_band_gain[b] = y < 0 ? d->band_gain[b] : y;
        }
        smooth(d->agc_band_gain, d->agc_band_gain_prev, nb, c->ralpha);
        ysp_bankfeat_interp_band_gain(d->bankfeat, d->nbin, d->agc_bin_gain, d->agc_band_gain);
    }
    smooth(d->band_gain, d->band_gain_prev, nb, c->ralpha);
    ysp_bankfeat_interp_band_gain(d->bankfeat, d->nbin, d->bin_gain, d->band_gain);
    // Needs both interpolated arrays, since it divides one by the other.
    post_bins(d);
    if (d->feat_hist) {
        // Done last, so that the net saw this frame only once, as feat. With featm_lm 4 the
        // history t-1, t-2, t-3 becomes t, t-1, t-2; the ranges overlap, hence memmove.
        memmove(d->feat_hist + nf, d->feat_hist, sizeof(float) * (size_t)(c->featm_lm - 2) * nf);
        memcpy(d->feat_hist, feat, sizeof(float) * (size_t)nf);
    }
    return 0;
}
