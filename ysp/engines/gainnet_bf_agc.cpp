/*
 * Scales the inner bins of the beam spectrum in place with gains from a second network. Creation
 * allocates the state and registers the callback, but the DCT table is filled only by the reset,
 * so a reset must come before the first feed. A feed builds cepstral features, runs the network,
 * whose callback leaves band gains in agc_gain, and spreads these to bins. They are applied only
 * if the frame has enough energy and the engine's level, which the denoiser updates, is above a
 * threshold.
 */
#include <math.h>
#include <string.h>

#include "ysp/core/alloc.h"
#include "ysp/core/debug.h"
#include "ysp/core/rowarray.h"
#include "ysp/engines/engine_kit.h"
#include "ysp/engines/gainnet_bf.h"
#include "ysp/engines/gainnet_bf4_feat.h"

/* The neural AGC on the beam: the denoiser's cepstral features without the
 * pitch part, a second gain net, and its outputs mapped through an inverse
 * logistic to band gains that may exceed 1. */

void ysp_gainnet_bf_xfilterbank_init(int *eband, int nb, int rate, int nbin)
{
    ysp_gainnet_bf4_xfilterbank_init(eband, nb, rate, nbin);
}

ysp_gainnet_bf_agc_t *ysp_gainnet_bf_agc_new(ysp_gainnet_bf_cfg_t *cfg)
{
    ysp_gainnet_bf_agc_t *a = ysp_zalloc<ysp_gainnet_bf_agc_t>(1);
    if (!a)
        return nullptr;
    // Set before any allocation, because the delete on the failure path reads cfg for the ring's
    // row count.
    a->cfg = cfg;
    const int nb = cfg->nb_bands, nbin = cfg->wins / 2 + 1;
    a->nbin = nbin;
    bool ok = (a->eband = ysp_zalloc<int>(nb)) && (a->band_e = ysp_zalloc<float>(nb)) &&
              (a->dct_table = ysp_zalloc<float>((int64_t)nb * nb)) &&
              (a->cepstral_mem = ysp_float_new_p2(cfg->ceps_mem, nb)) &&
              (a->agc_gain = ysp_zalloc<float>(nb)) && (a->agc_bin_gain = ysp_zalloc<float>(nbin)) &&
              (a->log_e = ysp_zalloc<float>(nb)) && (a->features = ysp_zalloc<float>(cfg->nb_features));
    if (ok) {
        ysp_gainnet_bf_xfilterbank_init(a->eband, nb, cfg->rate, nbin);
        for (int b = 0; b < nb && ok; ++b)
            if (a->eband[b] < 0) {
                ysp_debug("AGC band %d of %d has no bins\n", b, nb);
                ok = false;
            }
    }
    // The network is built only once the arrays exist and each band has bins; its callback writes
    // into agc_gain.
    if (ok && (a->gainnet = ysp_gainnet_new(cfg->agc_gainnet_cfg)))
        ysp_gainnet_set_notify(a->gainnet, a, ysp_gainnet_bf_agc_on_gainnet);
    if (!ok || !a->gainnet) {
        ysp_gainnet_bf_agc_delete(a);
        return nullptr;
    }
    return a;
}

void ysp_gainnet_bf_agc_delete(ysp_gainnet_bf_agc_t *a)
{
    if (!a)
        return;
    ysp_float_delete_p2(a->cepstral_mem, a->cfg->ceps_mem);
    for (void *p : {(void *)a->eband, (void *)a->band_e, (void *)a->dct_table, (void *)a->agc_gain,
                    (void *)a->agc_bin_gain, (void *)a->log_e, (void *)a->features})
        free(p);
    if (a->gainnet)
        ysp_gainnet_delete(a->gainnet);
    free(a);
}

void ysp_gainnet_bf_agc_reset(ysp_gainnet_bf_agc_t *a)
{
    const int nb = a->cfg->nb_bands;
    ysp_gainnet_bf4_dct_init(a->dct_table, nb);
    for (float *p : {a->band_e, a->agc_gain, a->log_e})
        memset(p, 0, sizeof(float) * (size_t)nb);
    ysp_float_zero_p2(a->cepstral_mem, a->cfg->ceps_mem, nb);
    memset(a->agc_bin_gain, 0, sizeof(float) * (size_t)a->nbin);
    memset(a->features, 0, sizeof(float) * (size_t)a->cfg->nb_features);
    a->memid = 0;
    ysp_gainnet_reset(a->gainnet);
}

void ysp_gainnet_bf_agc_on_gainnet(void *user, float *gains, int len, int is_end)
{
    (void)len;
    (void)is_end;
    ysp_gainnet_bf_agc_t *a = (ysp_gainnet_bf_agc_t *)user;
    const ysp_gainnet_bf_cfg_t *c = a->cfg;
    /* A saturated output of 0 or 1 would give an infinite gain. */
    for (int b = 0; b < c->nb_bands; ++b)
        a->agc_gain[b] = ((float)ysp_engine_inv_logistic(gains[b]) - c->agc_b) * (-1.0f / c->agc_a);
}

void ysp_gainnet_bf_feed_agc(ysp_gainnet_bf_t *e, ysp_complex_t *spec)
{
    ysp_gainnet_bf_agc_t *a = e->agc;
    const ysp_gainnet_bf_cfg_t *c = a->cfg;
    const int nb = c->nb_bands, nd = c->nb_delta_ceps, nbin = a->nbin;
    compute_band_energy(a->band_e, a->eband, nb, spec);
    ysp_gainnet_log_energy(a->band_e, a->log_e, nb);
    float E = 0.0f;
    for (int b = 0; b < nb; ++b)
        E += a->band_e[b];
    ysp_gainnet_dct(a->dct_table, nb, a->log_e, a->features);
    // The history's return value takes the place after the cepstrum and two delta blocks: index 34
    // for 22 bands and 6 deltas.
    a->features[nb + 2 * nd] =
        ysp_gainnet_ceps_history(a->cepstral_mem, c->ceps_mem, nb, nd, &a->memid, a->features);
    // Runs before the energy test, so the network and the cepstral history also see quiet frames;
    // only the gains are withheld from them.
    ysp_gainnet_feed(a->gainnet, a->features, c->agc_feat_len, 0);
    if ((double)E < 0.1)
        return;
    ysp_gainnet_band_to_bin(a->agc_bin_gain, a->agc_gain, a->eband, nb, nbin);
    // A level equal to the threshold leaves the spectrum unchanged.
    if (!(c->agc_level_thresh < e->level))
        return;
    for (int k = 1; k < nbin - 1; ++k) {
        spec[k].a *= a->agc_bin_gain[k];
        spec[k].b *= a->agc_bin_gain[k];
    }
}
