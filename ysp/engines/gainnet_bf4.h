#ifndef YSP_ENGINES_GAINNET_BF4_H
#define YSP_ENGINES_GAINNET_BF4_H
#include "ysp/bfio/bf.h"
#include "ysp/bfio/covm.h"
#include "ysp/bfio/jenvelope.h"
#include "ysp/bfio/jmmse.h"
#include "ysp/bfio/rls.h"
#include "ysp/core/fft/drft.h"
#include "ysp/core/fring.h"
#include "ysp/core/hoard.h"
#include "ysp/core/queue.h"
#include "ysp/core/strbuf.h"
#include "ysp/engines/engine_kit.h"
#include "ysp/engines/gainnet_bf4_aec.h"
#include "ysp/engines/gainnet_bf4_cfg.h"
#include "ysp/ssl/aspec.h"
#include "ysp/ssl/maskssl2.h"

/* The gain-net bf4 engine: interleaved microphone and loudspeaker-reference
 * PCM in, one cleaned 16-bit mono hop out per wins/2 samples. Per hop: DC
 * removal and pre-emphasis, framing, reference and microphone gates, a
 * per-bin RLS echo canceller, a neural echo suppressor per microphone, a
 * spatial speech/noise mask from angular-spectrum scores at the steering
 * azimuth and two side azimuths, optionally smoothed over frames and bins
 * and overruled per frame by a tracker, then the mask-driven covariance
 * beamformer, post-filter, synthesis, de-emphasis and the process-wide
 * limiter. Single-threaded; callbacks run inside feed. */

/* One frame on its way through the spatial stage. */
typedef struct {
    ysp_queue_node_t hoard_n; /* the pool's */
    ysp_queue_node_t q_n;     /* the covariance queue's */
    ysp_queue_node_t held_n;  /* the envelope tracker's in-flight list */
    ysp_complex_t **fft;      /* nbin x nmic */
    float *mask;              /* nbin: +1 speech, -1 noise; bins 0 and nbin - 1 stay 0 */
    /* The covariance path's: per bin the upper triangle of fft[k] fft[k]^H,
     * row by row, made once when the frame is queued; else null. */
    ysp_complex_t *outer;
} ysp_gainnet_bf4_fft_t;

typedef void (*ysp_gainnet_bf4_notify_f)(void *user, const short *pcm, int n);
typedef void (*ysp_gainnet_bf4_ssl_notify_f)(void *user, ysp_ssl_extp_t *list, int count, float start,
                                             float end);

typedef struct {
    ysp_gainnet_bf4_cfg_t *cfg; /* not owned */
    int nmic, nsp, hop, nbin;
    ysp_strbuf_t **mic_bufs; /* 16-bit samples not yet framed */
    ysp_strbuf_t **sp_bufs;
    float **dc_mem;     /* nmic + nsp rows of 2; null without use_preemph */
    float *preemph_mem; /* nmic + nsp; null without use_preemph */
    float deemph_mem;
    float *window;       /* wins */
    float *synth_window; /* wins */
    ysp_drft_t *drft;
    float *fft_buf;          /* wins */
    float *hop_buf;          /* hop: one channel's new samples */
    float **analysis_mem;    /* nmic x hop */
    float **sp_analysis_mem; /* nsp x hop */
    float *synth_mem;        /* hop */

    /* echo front */
    ysp_complex_t **fft;      /* nmic x nbin */
    ysp_complex_t **sp_fft;   /* nsp x nbin */
    ysp_rls_t *erls;          /* nbin filters; none without references */
    ysp_complex_t **echo_fft; /* nmic x nbin */
    ysp_complex_t **aec_fft;  /* nbin x nmic */
    ysp_gainnet_bf4_aec_t *aec;
    int naec;
    ysp_engine_rand_t rand; /* comfort-noise phases */

    /* spatial stage */
    ysp_hoard_t fft_hoard;
    ysp_queue_t fft_queue;
    ysp_queue_t held; /* records the envelope tracker holds */
    long fft_created; /* records ever made by the pool */
    ysp_aspec_t *aspec;
    ysp_complex_t *cov;     /* nmic x nmic; only when the estimator needs one */
    float *win_t;           /* 2 lt + 1 */
    float *win_f;           /* 2 lf + 1 */
    ysp_complex_t *inv_cov; /* nmic x nmic; only when the estimator needs an inverse */
    double *inv_tmp;        /* 2 nmic x nmic complex doubles */
    ysp_jenvelope_t *jenvelope;
    ysp_fring_t *fring;
    float env;
    int env_cnt;
    float scores[3];

    /* output stage */
    ysp_covm_t *covm;
    ysp_bf_t *bf;
    ysp_jmmse_t *jmmse;
    ysp_engine_ssl_slot_t maskssl2; /* the localiser and its ssl_on flag */
    ysp_complex_t *beam;            /* nbin */
    float *out;                     /* hop */
    short *pcm;                     /* hop */
    ysp_gainnet_bf4_notify_f notify;
    void *notify_ths;
    ysp_gainnet_bf4_ssl_notify_f ssl_notify;
    void *ssl_notify_ths;
    int sp_sil_cnt;
    int mic_sil_cnt;
    unsigned int sp_sil : 1;
    unsigned int mic_sil : 1;
} ysp_gainnet_bf4_t;

/* Null, after one diagnostic and with nothing left allocated, for a
 * configuration the engine cannot run: counts, channel positions, band
 * layout, framing, smoothing widths, model width, block microphone counts,
 * or a block that cannot be built. Ends reset. */
ysp_gainnet_bf4_t *ysp_gainnet_bf4_new(ysp_gainnet_bf4_cfg_t *cfg);
int ysp_gainnet_bf4_delete(ysp_gainnet_bf4_t *e);
/* Start must follow: reset clears the steering and the grid. */
int ysp_gainnet_bf4_reset(ysp_gainnet_bf4_t *e);
/* Steers the beamformer to theta, phi and sets up the grid (and, with
 * rows, the tracker thresholds) from the configuration. */
int ysp_gainnet_bf4_start(ysp_gainnet_bf4_t *e);
int ysp_gainnet_bf4_set_notify(ysp_gainnet_bf4_t *e, void *user, ysp_gainnet_bf4_notify_f fn);
int ysp_gainnet_bf4_set_ssl_notify(ysp_gainnet_bf4_t *e, void *user, ysp_gainnet_bf4_ssl_notify_f fn);
/* The deferred localiser, built on the caller's thread; -1 when it cannot
 * be built. */
int ysp_gainnet_bf4_ssl_delay_new(ysp_gainnet_bf4_t *e);
/* len frames of cfg->channel interleaved samples; the end flag is not read.
 * -1 with a diagnostic, nothing queued, for a null engine, len < 0 or null
 * data with len > 0. */
int ysp_gainnet_bf4_feed(ysp_gainnet_bf4_t *e, const short *data, int len, int end);

/* Steps of a hop, exposed for the tests. */
void ysp_gainnet_bf4_feed_aec(ysp_gainnet_bf4_t *e, ysp_complex_t **fft, ysp_complex_t **sp_fft);
void ysp_gainnet_bf4_feed_bf(ysp_gainnet_bf4_t *e, ysp_complex_t **aec_fft);
void ysp_gainnet_bf4_flush_aspec(ysp_gainnet_bf4_t *e, ysp_gainnet_bf4_fft_t *record);
void ysp_gainnet_bf4_flush_aspec_lt(ysp_gainnet_bf4_t *e, int index);
/* The frame decision on a scored record: the simple tracker, the envelope
 * tracker (which takes a copy), or straight to the output stage. */
void ysp_gainnet_bf4_decide(ysp_gainnet_bf4_t *e, ysp_gainnet_bf4_fft_t *record, float score);
void ysp_gainnet_bf4_flush(ysp_gainnet_bf4_t *e, ysp_gainnet_bf4_fft_t *record);
void ysp_gainnet_bf4_on_jenvelope(void *e, ysp_jenvelope_msg_t *msg, int state, int end, int idx);
void ysp_gainnet_bf4_on_ssl2(void *e, ysp_ssl_extp_t *list, int count, int start, int end);
/* cov = the weighted covariance of bin k over the queued records and
 * bins k - lf ... k + lf (inside 1 ... nbin - 2), Hermitian. */
void ysp_gainnet_bf4_smooth_cov(ysp_gainnet_bf4_t *e, int k);
/* Queues a frame for the covariance path, its outer products made. */
void ysp_gainnet_bf4_queue_push(ysp_gainnet_bf4_t *e, ysp_gainnet_bf4_fft_t *r);
/* Pool callbacks; user is the engine. */
void *ysp_gainnet_bf4_fft_new(void *e);
int ysp_gainnet_bf4_fft_delete(void *e, void *record);

/* The spatial stage's share of new, delete, reset and start. */
int ysp_gainnet_bf4_spatial_init(ysp_gainnet_bf4_t *e);
void ysp_gainnet_bf4_spatial_clean(ysp_gainnet_bf4_t *e);
void ysp_gainnet_bf4_spatial_reset(ysp_gainnet_bf4_t *e);
void ysp_gainnet_bf4_spatial_start(ysp_gainnet_bf4_t *e);

/* The grid azimuths for steering theta and side spacing range (degrees):
 * 2 or 3 of them into az, the count returned. */
int ysp_gainnet_bf4_grid(float theta, float range, int use_line, float *az);
/* The mask of bin k from its n grid scores s (steering first): +1, or -1
 * when a side scores at least as high; returns the bin's share of the frame
 * score, 2 s0 - s1 - s2 when bin k lies in fs ... fe and s0 beats both
 * sides (a missing third point counts 0). */
float ysp_gainnet_bf4_mark(const float *s, int n, int k, int fs, int fe, float *mask);
/* Starts the grid of a line geometry; phi is not used. */
int ysp_gainnet_bf4_start_aspec2(ysp_aspec_t *aspec, float theta, float phi, float range);

/* The output limiter's state, shared by every engine of the process. */
typedef ysp_engine_limiter_t ysp_gainnet_bf4_limiter_t;
/* Limits n samples in place; mic_sil bypasses and restores 1. */
void ysp_gainnet_bf4_limit(float *out, int n, int mic_sil);
ysp_gainnet_bf4_limiter_t ysp_gainnet_bf4_limiter_state(void);

#endif
