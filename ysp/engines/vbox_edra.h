#ifndef YSP_ENGINES_VBOX_EDRA_H
#define YSP_ENGINES_VBOX_EDRA_H
#include "ysp/bfio/bankfeat.h"
#include "ysp/bfio/jmmse.h"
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
    int nb_bands; /* of the "bankfeat" configuration */
    int nfeat;    /* features per frame, both extractors */
    ysp_bankfeat_t *bankfeat;    /* of the echo-cancelled spectrum */
    ysp_bankfeat_t *bankfeat_sp; /* of the echo estimate */
    /* (featm_lm + featsp_lm - 1) rows of nfeat: featm_lm - 1 echo-cancelled
     * frames then featsp_lm echo-estimate frames, newest first in each part.
     * Null unless featm_lm + featsp_lm > 2. */
    float *feat_hist;
    int nfeat_hist; /* its rows */
    float *band_gain;      /* nb_bands, written by the echo and denoise models */
    float *band_gain_prev; /* nb_bands */
    float *bin_gain;       /* nbin: the speech mask (scratch for the echo power first) */
    float *bin_gain_raw;   /* nbin: the mask as interpolated */
    float *agc_band_gain;  /* nb_bands, written by the AGC model */
    float *agc_band_gain_prev;
    float *agc_bin_gain;   /* nbin */
    float *mask_tmp;       /* nbin scratch of the mask smoothing */
    ysp_gainnet2_t *aec_gainnet;     /* always */
    ysp_gainnet7_t *denoise_gainnet; /* when the denoise model was loaded */
    ysp_gainnet_t *agc_gainnet;      /* when the AGC model was loaded */
    ysp_jmmse_t *jmmse;              /* with use_jmmse */
};

#endif
