/*
 * Scales one microphone's column of the bin-major spectrum by gains that a model derives from the
 * microphone spectrum and its echo estimate. A feed has three steps: prepare fills the two feature
 * rows, the model runs on them, and apply turns the band gains into bin gains and multiplies. The
 * model delivers its results through two callbacks that write band_gain and agc_band_gain, so
 * apply must follow the model run. Cepstral rings and the previous band gains carry over from hop
 * to hop until a reset.
 */
#include <math.h>
#include <string.h>

#include "ysp/core/alloc.h"
#include "ysp/core/debug.h"
#include "ysp/core/rowarray.h"
#include "ysp/core/stats.h"
#include "ysp/engines/gainnet_bf4_aec.h"

namespace {

// The switch is read from the model's own configuration, not the engine's, and a missing model
// configuration counts as off.
bool has_agc(const ysp_gainnet_bf4_aec_t *a)
{
    return a->cfg->gainnet5_cfg && a->cfg->gainnet5_cfg->use_agc;
}

/* Band values to bins by linear interpolation between band starts; bins
 * from the last band start on stay 0. */
void bands_to_bins(const int *eband, int nb, const float *band, float *bin, int nbin)
{
    memset(bin, 0, sizeof(float) * (size_t)nbin);
    // Starts 4 and 8 with band values 1 and 0 give bins 4 to 7 the values 1, 0.75, 0.5 and 0.25.
    // Fewer than two bands leave every bin at 0.
    for (int b = 0; b + 1 < nb; ++b) {
        const int n = eband[b + 1] - eband[b];
        // Two bands may start on the same bin; skipping the empty span avoids a division by zero.
        if (n <= 0)
            continue;
        const float step = 1.0f / (float)n;
        for (int j = 0; j < n; ++j) {
            const float frac = (float)j * step;
            bin[eband[b] + j] = (1.0f - frac) * band[b] + frac * band[b + 1];
        }
    }
}

} // namespace

int ysp_gainnet_bf4_aec_init(ysp_gainnet_bf4_aec_t *a, ysp_gainnet_bf4_cfg_t *cfg)
{
    // Null pointers let the clean-up run after a failure at any later step. This clears rand too,
    // so the owner sets it after this call and before a feed that adds comfort noise.
    memset(a, 0, sizeof(*a));
    a->cfg = cfg;
    a->nbin = cfg->wins / 2 + 1;
    const int nb = cfg->nb_bands, nbin = a->nbin;
    // The chain stops at the first failed allocation; the pointers after it stay null, which free
    // accepts.
    bool ok = (a->eband = ysp_zalloc<int>(nb)) && (a->Ex = ysp_zalloc<float>(nb)) &&
              (a->dct_table = ysp_zalloc<float>((int64_t)nb * nb)) &&
              (a->band_gain = ysp_zalloc<float>(nb)) && (a->band_gain_prev = ysp_zalloc<float>(nb)) &&
              (a->bin_gain = ysp_zalloc<float>(nbin)) && (a->agc_band_gain = ysp_zalloc<float>(nb)) &&
              (a->agc_bin_gain = ysp_zalloc<float>(nbin)) && (a->Ly = ysp_zalloc<float>(nb)) &&
              (a->features = ysp_zalloc<float>(cfg->nb_features_total));
    if (ok && cfg->use_ceps)
        ok = (a->cepstral_mem = ysp_float_new_p2(cfg->ceps_mem, nb)) &&
             (a->cepstral_mem2 = ysp_float_new_p2(cfg->ceps_mem, nb));
    if (!ok) {
        ysp_debug("no memory for the echo suppressor\n");
        ysp_gainnet_bf4_aec_clean(a);
        return -1;
    }
    ysp_gainnet_bf4_xfilterbank_init(a->eband, nb, cfg->rate, nbin);
    if (!cfg->gainnet5_cfg || !(a->gainnet5 = ysp_gainnet5_new(cfg->gainnet5_cfg))) {
        ysp_debug("no echo-suppressor model\n");
        ysp_gainnet_bf4_aec_clean(a);
        return -1;
    }
    // The model is given the address of this record as callback argument, so the record must not
    // be moved or copied elsewhere once it is initialised.
    ysp_gainnet5_set_notify(a->gainnet5, a, ysp_gainnet_bf4_aec_on_gainnet);
    ysp_gainnet5_set_notify2(a->gainnet5, a, ysp_gainnet_bf4_aec_on_gainnet2);
    if (cfg->use_prejmmse && !(a->prejmmse = ysp_jmmse_new(&cfg->prejmmse))) {
        ysp_debug("no pre-suppressor\n");
        ysp_gainnet_bf4_aec_clean(a);
        return -1;
    }
    ysp_gainnet_bf4_aec_reset(a);
    return 0;
}

int ysp_gainnet_bf4_aec_reset(ysp_gainnet_bf4_aec_t *a)
{
    const ysp_gainnet_bf4_cfg_t *c = a->cfg;
    const int nb = c->nb_bands;
    const size_t bands = sizeof(float) * (size_t)nb, bins = sizeof(float) * (size_t)a->nbin;
    // The table is filled here and not in init, which relies on its closing reset for it.
    ysp_gainnet_bf4_dct_init(a->dct_table, nb);
    memset(a->Ex, 0, bands);
    if (a->cepstral_mem) {
        ysp_float_zero_p2(a->cepstral_mem, c->ceps_mem, nb);
        ysp_float_zero_p2(a->cepstral_mem2, c->ceps_mem, nb);
    }
    // The write positions go back to the start together with the zeroed rings.
    a->memid = a->memid2 = 0;
    memset(a->band_gain, 0, bands);
    memset(a->band_gain_prev, 0, bands);
    memset(a->agc_band_gain, 0, bands);
    memset(a->bin_gain, 0, bins);
    memset(a->agc_bin_gain, 0, bins);
    a->agc_gain = 0.0f;
    memset(a->Ly, 0, bands);
    memset(a->features, 0, sizeof(float) * (size_t)c->nb_features_total);
    if (a->gainnet5)
        ysp_gainnet5_reset(a->gainnet5);
    if (a->prejmmse)
        ysp_jmmse_reset(a->prejmmse);
    return 0;
}

int ysp_gainnet_bf4_aec_clean(ysp_gainnet_bf4_aec_t *a)
{
    // The rings are freed with the row count in the configuration, so ceps_mem must still be what
    // it was at init and the configuration must outlive the record.
    const int rows = a->cfg ? a->cfg->ceps_mem : 0;
    for (void *p : {(void *)a->eband, (void *)a->Ex, (void *)a->dct_table, (void *)a->band_gain,
                    (void *)a->band_gain_prev, (void *)a->bin_gain, (void *)a->agc_band_gain,
                    (void *)a->agc_bin_gain, (void *)a->Ly, (void *)a->features})
        free(p);
    if (a->cepstral_mem)
        ysp_float_delete_p2(a->cepstral_mem, rows);
    if (a->cepstral_mem2)
        ysp_float_delete_p2(a->cepstral_mem2, rows);
    if (a->gainnet5)
        ysp_gainnet5_delete(a->gainnet5);
    if (a->prejmmse)
        ysp_jmmse_delete(a->prejmmse);
    // Only the configuration pointer survives the wipe. All owned pointers become null, so a
    // second clean frees nothing.
    ysp_gainnet_bf4_cfg_t *cfg = a->cfg;
    memset(a, 0, sizeof(*a));
    a->cfg = cfg;
    return 0;
}

void ysp_gainnet_bf4_aec_on_gainnet(void *user, float *gains, int len, int end)
{
    (void)len;
    (void)end;
    ysp_gainnet_bf4_aec_t *a = (ysp_gainnet_bf4_aec_t *)user;
    // The copy length comes from nb_bands and not from len, so the model must deliver at least
    // that many gains.
    memcpy(a->band_gain, gains, sizeof(float) * (size_t)a->cfg->nb_bands);
}

void ysp_gainnet_bf4_aec_on_gainnet2(void *user, float *gains, int len, int end)
{
    (void)len;
    (void)end;
    ysp_gainnet_bf4_aec_t *a = (ysp_gainnet_bf4_aec_t *)user;
    // The minus sign turns (x - agc_b) * inv_a into (agc_b - x) / agc_a. With agc_a 0.69 and agc_b
    // 6.9, an output of 0.5 gives x = ln(1) = 0 and a gain of 10.
    const float inv_a = -1.0f / a->cfg->agc_a;
    /* A saturated output would map to an infinite gain and poison the
     * covariances downstream for good. */
    for (int b = 0; b < a->cfg->nb_bands; ++b)
        a->agc_band_gain[b] = ((float)ysp_engine_inv_logistic(gains[b]) - a->cfg->agc_b) * inv_a;
}

namespace {

/* The feed up to the model's input: comfort noise, both feature rows. */
void prepare(ysp_gainnet_bf4_aec_t *a, ysp_complex_t *X, ysp_complex_t *Y)
{
    const ysp_gainnet_bf4_cfg_t *c = a->cfg;
    const int nbin = a->nbin, nf = c->nb_features;
    if ((c->use_miccnon || c->use_spcnon) && nbin > 2) {
        // The first and last bins get no noise. One phase is drawn per bin and shared by both
        // spectra, so the number of draws does not depend on which of the two switches is on.
        for (int k = 1; k < nbin - 1; ++k) {
            const float phi = ysp_engine_rand_phase(a->rand);
            const float co = cosf(phi), si = sinf(phi);
            if (c->use_miccnon) {
                X[k].a += c->micnenr * co;
                X[k].b += c->micnenr * si;
            }
            if (c->use_spcnon) {
                Y[k].a += c->spnenr * co;
                Y[k].b += c->spnenr * si;
            }
        }
    }
    // The microphone row is made first, after the noise is in. The second call limits Y in place
    // and runs the pre-suppressor, whose gains apply reads later in the same hop.
    const ysp_gainnet_bf4_feat_t f = ysp_gainnet_bf4_aec_feat(a, a->cepstral_mem);
    ysp_gainnet_bf4_frame_features(&f, X, &a->memid, a->features);
    compute_frame_gaec_features2(a, a->features + nf, X, Y);
}

/* The feed after the model: the gains on column ch of aec_fft. */
void apply(ysp_gainnet_bf4_aec_t *a, ysp_complex_t **aec_fft, int ch, int sp_sil)
{
    const ysp_gainnet_bf4_cfg_t *c = a->cfg;
    const int nbin = a->nbin, nb = c->nb_bands;
    const bool agc = has_agc(a);
    if (nb > 0) {
        // With sp_sil set, a band gain may fall to no less than 0.6 of its previous value. The
        // floored value is what gets stored, so from 1.0 a model output of 0 gives 0.6, then 0.36.
        if (sp_sil)
            for (int b = 0; b < nb; ++b)
                a->band_gain[b] = fmaxf(a->band_gain[b], 0.6f * a->band_gain_prev[b]);
        memcpy(a->band_gain_prev, a->band_gain, sizeof(float) * (size_t)nb);
    }
    float *G = a->bin_gain, *A = a->agc_bin_gain;
    bands_to_bins(a->eband, nb, a->band_gain, G, nbin);
    if (agc)
        bands_to_bins(a->eband, nb, a->agc_band_gain, A, nbin);
    // The smaller of the two gains wins in each inner bin.
    if (a->prejmmse) {
        const float *m = a->prejmmse->gain;
        for (int k = 1; k < nbin - 1; ++k)
            if (m[k] < G[k]) {
                // The AGC gain shrinks by the same ratio: G 0.8, m 0.4 and A 2 give A 1. This must
                // come before G[k] is overwritten, as it needs the old value.
                if (agc)
                    A[k] *= m[k] / G[k];
                G[k] = m[k];
            }
    }
    for (int k = 1; k < nbin - 1; ++k) {
        aec_fft[k][ch].a *= G[k];
        aec_fft[k][ch].b *= G[k];
    }
    if (agc && nbin > 2) {
        // The AGC acts as one gain for the whole frame, the mean over the inner bins. Bins from
        // the last band start on are 0 in A and lower that mean.
        a->agc_gain = ysp_float_abs_mean(A + 1, nbin - 2);
        for (int k = 1; k < nbin - 1; ++k) {
            aec_fft[k][ch].a *= a->agc_gain;
            aec_fft[k][ch].b *= a->agc_gain;
        }
    }
}

} // namespace

void ysp_gainnet_bf4_aec_feed(ysp_gainnet_bf4_aec_t *a, ysp_complex_t *X, ysp_complex_t *Y,
                              ysp_complex_t **aec_fft, int ch, int sp_sil)
{
    const int nf = a->cfg->nb_features;
    prepare(a, X, Y);
    ysp_gainnet5_feed(a->gainnet5, a->features, nf, a->features + nf, nf, 0);
    apply(a, aec_fft, ch, sp_sil);
}

// The feature width is taken from a[0] and used for all records, so they must share one feature
// layout.
void ysp_gainnet_bf4_aec_feed_n(ysp_gainnet_bf4_aec_t *a, int count, ysp_complex_t **X, ysp_complex_t **Y,
                                ysp_complex_t **aec_fft, int sp_sil)
{
    const int nf = a->cfg->nb_features;
    ysp_gainnet5_t *g[YSP_ENGINE_MAX_MICS] = {};
    const float *f[YSP_ENGINE_MAX_MICS] = {}, *f2[YSP_ENGINE_MAX_MICS] = {};
    for (int i = 0; i < count; ++i) {
        // All feature rows must be ready before the joint model run. Noise phases are drawn here
        // and not in apply, so records sharing a generator draw in the same order as in single
        // feeds.
        prepare(&a[i], X[i], Y[i]);
        g[i] = a[i].gainnet5;
        f[i] = a[i].features;
        f2[i] = a[i].features + nf;
    }
    ysp_gainnet5_feed_n(g, count, f, nf, f2, nf, 0);
    for (int i = 0; i < count; ++i)
        apply(&a[i], aec_fft, i, sp_sil);
}
