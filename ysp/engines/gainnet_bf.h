#ifndef YSP_ENGINES_GAINNET_BF_H
#define YSP_ENGINES_GAINNET_BF_H
#include <stdint.h>

#include "ysp/bfio/bf.h"
#include "ysp/bfio/covm.h"
#include "ysp/bfio/jenvelope.h"
#include "ysp/bfio/jmmse.h"
#include "ysp/core/complex.h"
#include "ysp/core/fft/drft.h"
#include "ysp/core/hoard.h"
#include "ysp/core/queue.h"
#include "ysp/core/strbuf.h"
#include "ysp/nnet/gainnet.h"
#include "ysp/ssl/ssl2.h"

/* The gain-net bf engine: planar 16-bit channels in, one cleaned mono hop
 * of wins/2 samples out. Per hop every channel is high-passed and framed,
 * a neural denoiser (band, cepstral and pitch features) splits each
 * spectrum into speech and noise estimates, a covariance beamformer forms
 * one beam from them, an optional neural AGC scales it, and overlap-add
 * synthesis gives the output. Optionally an envelope gate on the denoiser
 * gains chooses the frames a localiser sees. Single-threaded; callbacks run
 * inside the feed. */

/* The engine's settings, filled by its caller (there is no loader). */
typedef struct {
    int channel;
    int wins;
    int rate;
    int pitch_min_period;
    int pitch_max_period;
    int pitch_frame_size;
    int pitch_buf_size;
    int nb_bands;
    int ceps_mem;
    int nb_delta_ceps;
    int nb_features;
    int *eband; /* nb_bands first bins, strictly increasing, last nbin - 1 */
    ysp_gainnet_cfg_t *gainnet_cfg;
    ysp_jmmse_cfg_t jmmse;
    int agc_feat_len;
    ysp_gainnet_cfg_t *agc_gainnet_cfg;
    float agc_a;
    float agc_b;
    ysp_jenvelope_cfg_t jenvelope;
    ysp_ssl2_cfg_t ssl2;
    ysp_covm_cfg_t covm;
    ysp_bf_cfg_t bf;
    float agc_level_thresh;
    float level_alpha;
    unsigned int use_pitch_filter : 1;
    unsigned int use_one_denoise : 1;
    unsigned int use_jenvl_ssl : 1;
    unsigned int use_jmmse : 1;
    unsigned int use_agc : 1;
} ysp_gainnet_bf_cfg_t;

/* One channel's denoiser. */
typedef struct {
    ysp_gainnet_bf_cfg_t *cfg; /* not owned */
    int nbin;
    ysp_complex_t *pitch_fft; /* nbin: spectrum of the pitch-delayed frame */
    float *band_e;
    float *pitch_band_e;
    float *pitch_corr;
    float *pitch_corr_dct;
    float *dct_table;     /* nb x nb */
    float **cepstral_mem; /* ceps_mem x nb */
    int memid;
    float *pitch_buf; /* pitch_buf_size, newest last */
    float *pitch_lp;  /* pitch_buf_size / 2 */
    float last_gain;
    int last_period;
    float *band_gain;
    float *bin_gain;                  /* nbin: the speech mask */
    float *pf_r, *pf_new_e, *pf_norm; /* nb each; with use_pitch_filter only */
    float *pf_rf, *pf_normf;          /* nbin each; with use_pitch_filter only */
    float *log_e;
    float *features; /* nb_features */
    ysp_gainnet_t *gainnet;
    ysp_jmmse_t *jmmse; /* with use_jmmse */
} ysp_gainnet_bf_denoise_t;

/* The AGC block. */
typedef struct {
    ysp_gainnet_bf_cfg_t *cfg; /* not owned */
    int nbin;
    int *eband; /* the AGC's own band map */
    float *band_e;
    float *dct_table;
    float **cepstral_mem;
    int memid;
    float *agc_gain;
    float *agc_bin_gain;
    float *log_e;
    float *features; /* nb_features */
    ysp_gainnet_t *gainnet;
} ysp_gainnet_bf_agc_t;

/* The speech estimates of one hop, held while the gate decides. */
typedef struct {
    ysp_queue_node_t hoard_n; /* the pool's */
    ysp_queue_node_t held_n;  /* the engine's in-flight list */
    ysp_complex_t **fft;      /* channel x nbin */
} ysp_gainnet_bf_frame_t;

typedef void (*ysp_gainnet_bf_notify_f)(void *user, const short *pcm, int n, int is_end);

typedef struct {
    ysp_gainnet_bf_cfg_t *cfg; /* not owned */
    ysp_strbuf_t **chan_bufs;  /* float samples not yet processed */
    float **hp_mem;            /* channel x 2 */
    float **hp_a;
    float **hp_b;
    float *window; /* hop */
    ysp_drft_t *drft;
    float *fft_buf; /* wins */
    int nbin;
    float **analysis_mem; /* channel x hop */
    float *synth_mem;     /* hop */
    ysp_complex_t **fft;  /* channel x nbin; row 0 receives the beam */
    ysp_complex_t **speech_fft;
    ysp_complex_t **noise_fft;
    ysp_gainnet_bf_denoise_t *denoise;
    int ndenoise;
    float level;
    ysp_gainnet_bf_agc_t *agc;
    float *out; /* hop; carries the 16-bit samples handed out */
    ysp_jenvelope_t *jenvelope;
    ysp_ssl2_t *ssl2;
    ysp_covm_t *covm;
    ysp_bf_t *bf;
    ysp_gainnet_bf_notify_f notify;
    void *notify_ths;
    ysp_ssl_notify_f ssl_notify;
    void *ssl_notify_ths;
    ysp_hoard_t frame_hoard; /* gate records */
    ysp_queue_t held;        /* records the gate still holds */
    long frames_created;     /* records ever made by the pool */
    unsigned int in_sil : 1;
} ysp_gainnet_bf_t;

/* Frames released by the gate of every engine of the process; never reset. */
extern uint64_t ysp_gainnet_bf_nframe;

/* Null, after one diagnostic and with nothing left allocated, for a
 * configuration the engine cannot run (sizes, band table, pitch sizes,
 * models and their widths, block settings) or a block that is not built.
 * Ends reset. */
ysp_gainnet_bf_t *ysp_gainnet_bf_new(ysp_gainnet_bf_cfg_t *cfg);
int ysp_gainnet_bf_delete(ysp_gainnet_bf_t *e);
int ysp_gainnet_bf_reset(ysp_gainnet_bf_t *e);
int ysp_gainnet_bf_set_notify(ysp_gainnet_bf_t *e, void *user, ysp_gainnet_bf_notify_f fn);
int ysp_gainnet_bf_set_ssl_notify(ysp_gainnet_bf_t *e, void *user, ysp_ssl_notify_f fn);

/* data: channel pointers to len samples each. -1 with a diagnostic, nothing
 * queued, for a null engine, len < 0, or null data with len > 0. */
int ysp_gainnet_bf_feed(ysp_gainnet_bf_t *e, const short *const *data, int len, int is_end);

/* sin(pi/2 sin^2(pi (i + 0.5) / wins)) for i < wins/2, in double. */
void ysp_gainnet_bf_window_init(float *window, int wins);
/* x[i] and x[wins - 1 - i] times window[i], i < wins/2. */
void ysp_gainnet_bf_window_apply(const float *window, float *x, int wins);

/* The denoiser. */
int ysp_gainnet_bf_denoise_init(ysp_gainnet_bf_denoise_t *d, ysp_gainnet_bf_cfg_t *cfg);
void ysp_gainnet_bf_denoise_clean(ysp_gainnet_bf_denoise_t *d);
void ysp_gainnet_bf_denoise_reset(ysp_gainnet_bf_denoise_t *d);
void ysp_gainnet_bf_denoise_on_gainnet(void *d, float *gains, int len, int is_end);
void ysp_gainnet_bf_denoise_feed(ysp_gainnet_bf_t *e, ysp_gainnet_bf_denoise_t *d, ysp_complex_t *spec,
                                 const float *x, ysp_complex_t *speech, ysp_complex_t *noise);
/* Every channel, then the engine's level. x[c]: channel c's hop. */
void ysp_gainnet_bf_feed_denoise(ysp_gainnet_bf_t *e, ysp_complex_t **fft, const float *const *x,
                                 ysp_complex_t **speech, ysp_complex_t **noise);

/* The AGC. */
ysp_gainnet_bf_agc_t *ysp_gainnet_bf_agc_new(ysp_gainnet_bf_cfg_t *cfg);
void ysp_gainnet_bf_agc_delete(ysp_gainnet_bf_agc_t *a);
void ysp_gainnet_bf_agc_reset(ysp_gainnet_bf_agc_t *a);
void ysp_gainnet_bf_agc_on_gainnet(void *a, float *gains, int len, int is_end);
void ysp_gainnet_bf_feed_agc(ysp_gainnet_bf_t *e, ysp_complex_t *spec);
/* The AGC's band map: the Bark map of the gain-net suppressors. */
void ysp_gainnet_bf_xfilterbank_init(int *eband, int nb, int rate, int nbin);

/* Steps of a hop, exposed for the tests. */
void ysp_gainnet_bf_feed_bf(ysp_gainnet_bf_t *e, ysp_complex_t **fft, ysp_complex_t **speech,
                            ysp_complex_t **noise);
void ysp_gainnet_bf_on_jenvl(void *e, ysp_jenvelope_msg_t *msg, int state, int is_end, int idx);
void ysp_gainnet_bf_on_ssl2(void *e, ysp_ssl_extp_t *list, int count, int start_ms, int end_ms);
/* An output sample: floor(v + 0.5) below 32767 in magnitude, else +-32767. */
short ysp_gainnet_bf_round(float v);
/* The time stamp of released frame t: wins t / 2 / (rate / 1000) ms. */
double ysp_gainnet_bf_frame_ms(int wins, int rate, uint64_t t);
/* Pool callbacks; user is the engine. */
void *ysp_gainnet_bf_frame_new(void *e);
int ysp_gainnet_bf_frame_delete(void *e, void *frame);

#endif
