#ifndef YSP_ENGINES_GAINNET_BF3_DENOISE_H
#define YSP_ENGINES_GAINNET_BF3_DENOISE_H
#include "ysp/bfio/bankfeat.h"
#include "ysp/bfio/jmmse.h"
#include "ysp/core/complex.h"
#include "ysp/engines/gainnet_bf3_cfg.h"
#include "ysp/nnet/gainnet.h"
#include "ysp/nnet/gainnet2.h"
#include "ysp/nnet/gainnet4.h"
#include "ysp/nnet/gainnet7.h"

/* The gain-net bf3 engine's gains from its first channel: the speech mask
 * bin_gain (denoise net, map, smoothing, spread to bins, bias or suppressor
 * cap) and the AGC gains agc_bin_gain (AGC net on the features and the
 * denoise band gains). Owned by the engine; all arrays are made at init. */
typedef struct {
    ysp_gainnet_bf3_cfg_t *cfg; /* not owned */
    int nbin;
    ysp_bankfeat_t *bankfeat;
    float *xvector; /* [xv_len], with use_xvector only; zeros */
    float *band_gain;
    float *band_gain_prev;
    float *bin_gain; /* [nbin] */
    float *agc_band_gain;
    float *agc_band_gain_prev;
    float *agc_bin_gain;      /* [nbin] */
    float *feat_hist;         /* [(featm_lm - 1) * nb_features], newest first; only when featm_lm > 2 */
    ysp_gainnet7_t *gainnet7; /* exactly one of the three: the denoise net */
    ysp_gainnet2_t *gainnet2;
    ysp_gainnet4_t *gainnet4;
    ysp_gainnet_t *agc_gainnet; /* when the AGC model is loaded */
    ysp_jmmse_t *jmmse;         /* with use_jmmse */
} ysp_gainnet_bf3_denoise_t;

/* Builds the block in d. -1 with a diagnostic, and nothing left allocated,
 * when the selected denoise model is not loaded (no mdl_fn), when both
 * use_gainnet2 and use_gainnet4 are on, when the band features' or the
 * suppressor's framing differs from the engine's, or when a part cannot be
 * built. */
int ysp_gainnet_bf3_denoise_init(ysp_gainnet_bf3_denoise_t *d, ysp_gainnet_bf3_cfg_t *cfg);
/* What an engine refuses besides: a denoise net that would never be fed
 * (a gainnet4 without use_xvector, use_xvector with another model, a
 * gainnet2 without a history) and a model whose input width differs from
 * what the block feeds it. 0, or -1 with a diagnostic. */
int ysp_gainnet_bf3_denoise_check(const ysp_gainnet_bf3_denoise_t *d);
int ysp_gainnet_bf3_denoise_clean(ysp_gainnet_bf3_denoise_t *d);
int ysp_gainnet_bf3_denoise_reset(ysp_gainnet_bf3_denoise_t *d);
/* One frame of the first channel's spectrum (nbin bins): fills bin_gain
 * and agc_bin_gain; with use_jmmse the spectrum is suppressed in place. */
int ysp_gainnet_bf3_denoise_feed(ysp_gainnet_bf3_denoise_t *d, ysp_complex_t *spec);

/* The nets' callbacks: the band gains of the frame. */
void ysp_gainnet_bf3_denoise_on_gainnet(void *d, float *gains, int len, int is_end);
void ysp_gainnet_bf3_agc_on_gainnet(void *d, float *gains, int len, int is_end);

#endif
