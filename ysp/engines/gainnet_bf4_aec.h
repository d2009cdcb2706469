#ifndef YSP_ENGINES_GAINNET_BF4_AEC_H
#define YSP_ENGINES_GAINNET_BF4_AEC_H
#include "ysp/bfio/jmmse.h"
#include "ysp/core/complex.h"
#include "ysp/engines/engine_kit.h"
#include "ysp/engines/gainnet_bf4_cfg.h"
#include "ysp/engines/gainnet_bf4_feat.h"
#include "ysp/nnet/gainnet5.h"

/* One neural echo suppressor of the gain-net bf4 engine: band features of
 * the cancelled microphone spectrum and of its echo estimate feed a
 * gainnet5 model whose band gains become the per-bin mask. */

/* The echo powers of a frame live on the stack: nbin is at most this. */
enum { YSP_GAINNET_BF4_MAX_NBIN = 1025 };

typedef struct {
    ysp_gainnet_bf4_cfg_t *cfg; /* not owned */
    int nbin;
    int *eband;           /* nb */
    float *Ex;            /* nb, scratch */
    float *dct_table;     /* nb x nb */
    float **cepstral_mem; /* ceps_mem x nb, null without use_ceps */
    int memid;
    float **cepstral_mem2; /* the echo estimate's ring */
    int memid2;
    float *band_gain;      /* nb */
    float *band_gain_prev; /* nb */
    float *bin_gain;       /* nbin */
    float *agc_band_gain;  /* nb */
    float *agc_bin_gain;   /* nbin */
    float agc_gain;
    float *Ly;       /* nb, scratch */
    float *features; /* nb_features_total */
    ysp_gainnet5_t *gainnet5;
    ysp_jmmse_t *prejmmse;   /* null without use_prejmmse */
    ysp_engine_rand_t *rand; /* comfort-noise phases: the owner's generator */
} ysp_gainnet_bf4_aec_t;

/* The feature view of a's arrays with the given ring (null: no history). */
ysp_gainnet_bf4_feat_t ysp_gainnet_bf4_aec_feat(const ysp_gainnet_bf4_aec_t *a, float **ring);

/* Y[k] times sqrt(r), r = |conj(X[k]) Y[k]|^2 / (max(|X[k]|^2, |Y[k]|^2)
 * |Y[k]|^2 + 1e-9), and e[k] = |Y[k]|^2 r, for k < nbin: an estimate
 * stronger than the microphone is cut to its magnitude, a weaker one kept. */
void ysp_gainnet_bf4_limit_echo(const ysp_complex_t *X, ysp_complex_t *Y, float *e, int nbin);

/* The echo estimate Y limited bin by bin to the magnitude of the
 * microphone spectrum X (in place), the pre-suppressor run on X with the
 * limited echo powers, then the features of Y into out with the second
 * ring. */
void compute_frame_gaec_features2(ysp_gainnet_bf4_aec_t *a, float *out, ysp_complex_t *X, ysp_complex_t *Y);

/* Fills a caller's record: band map, arrays, the model with both notifies,
 * the pre-suppressor. -1 (after a diagnostic, nothing left allocated) when
 * something cannot be built. Ends reset. */
int ysp_gainnet_bf4_aec_init(ysp_gainnet_bf4_aec_t *a, ysp_gainnet_bf4_cfg_t *cfg);
int ysp_gainnet_bf4_aec_reset(ysp_gainnet_bf4_aec_t *a);
/* Accepts a zero-filled record. */
int ysp_gainnet_bf4_aec_clean(ysp_gainnet_bf4_aec_t *a);
/* X: the microphone spectrum (comfort noise lands here), Y its echo
 * estimate (limited in place); column ch of the bin-major aec_fft is
 * suppressed on bins 1 ... nbin - 2. */
void ysp_gainnet_bf4_aec_feed(ysp_gainnet_bf4_aec_t *a, ysp_complex_t *X, ysp_complex_t *Y,
                              ysp_complex_t **aec_fft, int ch, int sp_sil);
/* ysp_gainnet_bf4_aec_feed of a[i] on X[i], Y[i] and column i for
 * i < count (at most YSP_ENGINE_MAX_MICS), bit for bit, the models run
 * together (ysp_gainnet5_feed_n). */
void ysp_gainnet_bf4_aec_feed_n(ysp_gainnet_bf4_aec_t *a, int count, ysp_complex_t **X, ysp_complex_t **Y,
                                ysp_complex_t **aec_fft, int sp_sil);
/* The model's notifies: band gains, and the AGC outputs mapped through
 * (ln(1/g - 1) - agc_b) / -agc_a with g kept off 0 and 1. */
void ysp_gainnet_bf4_aec_on_gainnet(void *a, float *gains, int len, int end);
void ysp_gainnet_bf4_aec_on_gainnet2(void *a, float *gains, int len, int end);

#endif
