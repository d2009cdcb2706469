#ifndef YSP_ENGINES_VBOX_EDRA_H
#define YSP_ENGINES_VBOX_EDRA_H
#include <stdlib.h>
#include <string.h>

#include "ysp/bfio/bankfeat.h"
#include "ysp/bfio/jmmse.h"
#include "ysp/core/alloc.h"
#include "ysp/engines/engine_kit.h"
#include "ysp/nnet/gainnet.h"
#include "ysp/nnet/gainnet2.h"
#include "ysp/nnet/gainnet7.h"

/* The voice engines' post-filter object: band features of the cancelled
 * spectrum and of its echo estimate, the feature history, band and bin
 * gains, the AGC gains, the echo, noise and AGC models and an optional
 * suppressor used as a gain reference. vboxebf3 and vboxebf6 lay it out
 * the same way over their own configurations (C: the engine's record, which
 * names its fields as the keys do). */
template <class C> struct ysp_vbox_edra {
    C *cfg; /* shared, not owned */
    int nbin;
    int nb_bands;                /* of the "bankfeat" configuration */
    int nfeat;                   /* features per frame, both extractors */
    ysp_bankfeat_t *bankfeat;    /* of the echo-cancelled spectrum */
    ysp_bankfeat_t *bankfeat_sp; /* of the echo estimate */
    /* (featm_lm + featsp_lm - 1) rows of nfeat: featm_lm - 1 echo-cancelled
     * frames then featsp_lm echo-estimate frames, newest first in each part.
     * Null unless featm_lm + featsp_lm > 2. */
    float *feat_hist;
    int nfeat_hist;        /* its rows */
    float *band_gain;      /* nb_bands, written by the echo and denoise models */
    float *band_gain_prev; /* nb_bands */
    float *bin_gain;       /* nbin: the speech mask (scratch for the echo power first) */
    float *bin_gain_raw;   /* nbin: the mask as interpolated */
    float *agc_band_gain;  /* nb_bands, written by the AGC model */
    float *agc_band_gain_prev;
    float *agc_bin_gain;             /* nbin */
    float *mask_tmp;                 /* nbin scratch of the mask smoothing */
    ysp_gainnet2_t *aec_gainnet;     /* always */
    ysp_gainnet7_t *denoise_gainnet; /* when the denoise model was loaded */
    ysp_gainnet_t *agc_gainnet;      /* when the AGC model was loaded */
    ysp_jmmse_t *jmmse;              /* with use_jmmse */
};

/* A model callback's copy: at most n gains, never past what it delivered. */
static inline void ysp_vbox_edra_copy(float *dst, int n, const float *gains, int len)
{
    const int m = len < n ? (len > 0 ? len : 0) : n;
    if (m > 0)
        memcpy(dst, gains, sizeof(float) * (size_t)m);
}

/* The three model callbacks of an engine, user data the object. */
typedef struct {
    ysp_gainnet_notify_f aec;
    ysp_gainnet_notify_f denoise;
    ysp_gainnet_notify_f agc;
} ysp_vbox_edra_notify_t;

template <class C> void ysp_vbox_edra_delete(ysp_vbox_edra<C> *d)
{
    if (!d)
        return;
    if (d->bankfeat)
        ysp_bankfeat_delete(d->bankfeat);
    if (d->bankfeat_sp)
        ysp_bankfeat_delete(d->bankfeat_sp);
    if (d->aec_gainnet)
        ysp_gainnet2_delete(d->aec_gainnet);
    if (d->denoise_gainnet)
        ysp_gainnet7_delete(d->denoise_gainnet);
    if (d->agc_gainnet)
        ysp_gainnet_delete(d->agc_gainnet);
    if (d->jmmse)
        ysp_jmmse_delete(d->jmmse);
    for (float *a : {d->feat_hist, d->band_gain, d->band_gain_prev, d->bin_gain, d->bin_gain_raw,
                     d->agc_band_gain, d->agc_band_gain_prev, d->agc_bin_gain, d->mask_tmp})
        free(a);
    free(d);
}

/* What the models are fed must be what they take: a short convolution row
 * would never give gains. */
template <class C> int ysp_vbox_edra_check(const ysp_vbox_edra<C> *d)
{
    const int nf = d->nfeat, len2 = d->feat_hist ? nf * d->nfeat_hist : nf;
    if (ysp_engine_check_width("echo model", d->aec_gainnet->icnn ? d->aec_gainnet->icnn->width : 0,
                               nf + len2))
        return -1;
    auto in = [](const ysp_dnnnet_t *net) { return net ? net->layer->in : 0; };
    if (d->denoise_gainnet && ysp_engine_check_width("denoise model", in(d->denoise_gainnet->ns.dnn), nf))
        return -1;
    if (d->agc_gainnet && ysp_engine_check_width("AGC model", in(d->agc_gainnet->in_dnn), nf + d->nb_bands))
        return -1;
    return 0;
}

/* Builds the object over c: extractors, buffers, the echo model (required),
 * the denoise and AGC models when loaded, the suppressor with use_jmmse.
 * Null with a diagnostic, everything freed, when something cannot be built
 * or does not fit the engine's frame. */
template <class C> ysp_vbox_edra<C> *ysp_vbox_edra_new(C *c, const ysp_vbox_edra_notify_t &cb)
{
    if (!c->gainnet2_cfg) {
        ysp_debug("no echo model loaded (aecmdl_fn)\n");
        return nullptr;
    }
    if (ysp_engine_check_same("bankfeat wins", c->bankfeat.wins, c->wins) ||
        ysp_engine_check_same("bankfeat rate", c->bankfeat.rate, c->rate))
        return nullptr;
    if (c->featm_lm < 1 || c->featsp_lm < 1 || c->featm_lm > 1024 || c->featsp_lm > 1024) {
        ysp_debug("feature histories featm_lm %d and featsp_lm %d must lie in 1 ... 1024\n", c->featm_lm,
                  c->featsp_lm);
        return nullptr;
    }
    ysp_vbox_edra<C> *d = ysp_zalloc<ysp_vbox_edra<C>>(1);
    if (!d)
        return nullptr;
    d->cfg = c;
    d->nbin = c->wins / 2 + 1;
    d->nb_bands = c->bankfeat.nb_bands;
    d->nfeat = c->bankfeat.nb_features;
    bool ok =
        (d->bankfeat = ysp_bankfeat_new(&c->bankfeat)) && (d->bankfeat_sp = ysp_bankfeat_new(&c->bankfeat));
    const int nhist = c->featm_lm + c->featsp_lm - 1;
    if (ok && nhist > 1) {
        d->nfeat_hist = nhist;
        ok = (d->feat_hist = ysp_zalloc<float>((int64_t)nhist * d->nfeat)) != nullptr;
    }
    for (float **a : {&d->band_gain, &d->band_gain_prev, &d->agc_band_gain, &d->agc_band_gain_prev})
        ok = ok && (*a = ysp_zalloc<float>(d->nb_bands));
    for (float **a : {&d->bin_gain, &d->bin_gain_raw, &d->agc_bin_gain, &d->mask_tmp})
        ok = ok && (*a = ysp_zalloc<float>(d->nbin));
    ok = ok && (d->aec_gainnet = ysp_gainnet2_new(c->gainnet2_cfg));
    if (ok)
        ysp_gainnet2_set_notify(d->aec_gainnet, d, cb.aec);
    if (ok && c->gainnet7_cfg) {
        ok = (d->denoise_gainnet = ysp_gainnet7_new(c->gainnet7_cfg)) != nullptr;
        if (ok)
            ysp_gainnet7_set_notify(d->denoise_gainnet, d, cb.denoise);
    }
    if (ok && c->agc_gainnet_cfg) {
        ok = (d->agc_gainnet = ysp_gainnet_new(c->agc_gainnet_cfg)) != nullptr;
        if (ok)
            ysp_gainnet_set_notify(d->agc_gainnet, d, cb.agc);
    }
    if (ok && c->use_jmmse)
        ok = (d->jmmse = ysp_jmmse_new(&c->jmmse)) != nullptr;
    if (!ok || ysp_vbox_edra_check(d)) {
        if (!ok)
            ysp_debug("post-filter cannot be built\n");
        ysp_vbox_edra_delete(d);
        return nullptr;
    }
    return d;
}

/* Extractors, history and every gain zeroed; models and suppressor reset. */
template <class C> void ysp_vbox_edra_reset(ysp_vbox_edra<C> *d)
{
    ysp_bankfeat_reset(d->bankfeat);
    ysp_bankfeat_reset(d->bankfeat_sp);
    if (d->feat_hist)
        memset(d->feat_hist, 0, sizeof(float) * (size_t)d->nfeat_hist * (size_t)d->nfeat);
    for (float *a : {d->band_gain, d->band_gain_prev, d->agc_band_gain, d->agc_band_gain_prev})
        memset(a, 0, sizeof(float) * (size_t)d->nb_bands);
    for (float *a : {d->bin_gain, d->bin_gain_raw, d->agc_bin_gain, d->mask_tmp})
        memset(a, 0, sizeof(float) * (size_t)d->nbin);
    ysp_gainnet2_reset(d->aec_gainnet);
    if (d->denoise_gainnet)
        ysp_gainnet7_reset(d->denoise_gainnet);
    if (d->agc_gainnet)
        ysp_gainnet_reset(d->agc_gainnet);
    if (d->jmmse)
        ysp_jmmse_reset(d->jmmse);
}

#endif
