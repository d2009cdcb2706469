#ifndef YSP_ENGINES_VBOXEBF3_H
#define YSP_ENGINES_VBOXEBF3_H
#include "ysp/bfio/bf.h"
#include "ysp/bfio/covm.h"
#include "ysp/bfio/equalizer.h"
#include "ysp/bfio/gain_controller.h"
#include "ysp/bfio/jmmse.h"
#include "ysp/bfio/kalman.h"
#include "ysp/bfio/mask_bf.h"
#include "ysp/bfio/nlms.h"
#include "ysp/bfio/rls.h"
#include "ysp/core/complex.h"
#include "ysp/core/fft/drft.h"
#include "ysp/core/strbuf.h"
#include "ysp/engines/engine_kit.h"
#include "ysp/engines/vbox_edra.h"
#include "ysp/engines/vboxebf3_cfg.h"
#include "ysp/ssl/ssl_grid.h"

/* The reference voice engine: interleaved 16-bit microphone and loudspeaker
 * frames in, one cleaned mono stream out, hop by hop: analysis, per-bin echo
 * cancellation with a neural post-filter, beamforming, output suppression
 * and gain, synthesis and peak control. Single-threaded; the localiser slot
 * alone may be touched from another thread (set_sslenable, ssl_delay_new). */

typedef ysp_vbox_edra<ysp_vboxebf3_cfg_t> ysp_vboxebf3_edra_t;

/* Audio: one hop of n samples. Directions: the localiser's list, valid
 * during the call. Level: dBFS of the output and the echo ratio in dB. */
typedef void (*ysp_vboxebf3_notify_f)(void *user, short *pcm, int n);
typedef void (*ysp_vboxebf3_ssl_notify_f)(void *user, ysp_ssl_extp_t *items, int count, float t0, float t1);
typedef void (*ysp_vboxebf3_eng_notify_f)(void *user, float level_dbfs, float ratio_db);

typedef struct {
    ysp_vboxebf3_cfg_t *cfg; /* borrowed */
    int nmic;                /* cfg->nmicchannel */
    int nsp;                 /* cfg->nspchannel */
    int hop;                 /* wins/2 */
    int nbin;                /* wins/2 + 1 */

    ysp_strbuf_t **mic_queues;  /* nmic queues of 16-bit samples */
    ysp_strbuf_t **mic2_queues; /* nmic, only with mic_channel2 */
    ysp_strbuf_t **sp_queues;   /* nsp */

    float *analysis_window;  /* wins */
    float *synthesis_window; /* wins */
    ysp_drft_t *drft;        /* wins points */
    float *drft_buf;         /* wins */
    float **mic_overlap;     /* nmic x hop */
    float **sp_overlap;      /* nsp x hop */
    float *out_overlap;      /* hop */
    ysp_complex_t **fft;     /* nmic x nbin: microphone spectra */
    ysp_complex_t **fft_sp;  /* nsp x nbin: reference spectra */
    ysp_complex_t *out;      /* nbin: output spectrum */
    ysp_complex_t *echo;     /* nbin: echo estimate of the reference microphone */

    /* Echo filter: NLMS, else RLS, else the time-domain Kalman canceller. */
    ysp_rls_t *erls;   /* nbin filters, or null */
    ysp_nlms_t *enlms; /* nbin filters, or null */
    ysp_kalman_t *kalman;
    float **kalman_mic; /* nmic x hop, with use_kalman */
    float *kalman_sp;   /* hop, with use_kalman */

    ysp_vboxebf3_edra_t *edra; /* post-filter */

    ysp_covm_t *covm;      /* unless use_fixtheta */
    ysp_covm_t *echo_covm; /* with use_echocovm, unless use_fixtheta */
    ysp_bf_t *bf;
    ysp_mask_bf_t *mask_bf; /* with use_mask_bf */
    /* Single-channel beamformer (use_simple_bf); the echo twins also need
     * use_echocovm. nbin each. */
    float *sbf_speech;
    float *sbf_noise;
    int *sbf_count;
    float *sbf_echo_speech;
    float *sbf_echo_noise;
    int *sbf_echo_count;
    /* Mask history: n_mask_mu rows of nbin, row 0 oldest, and the smoothed
     * mask (nbin; the one row of its history that is ever read). Null when
     * n_mask_mu is 0. */
    float *mask_mu_hist;
    float *mask_mu;
    float *entropy_pow;  /* nbin scratch */
    float *entropy_band; /* wins scratch */

    float *out_pcm;              /* hop: the synthesised output */
    short *out_short;            /* hop: the 16-bit output handed to notify */
    ysp_equalizer_t *equalizer;  /* with use_eq */
    ysp_engine_ssl_slot_t ssl;   /* maskssl or maskssl2, and ssl_enable */
    ysp_jmmse_t *jmmse2;         /* with use_jmmse2 */
    jrn_gain_controller_t *gc;   /* with use_gc */
    ysp_engine_rand_t cnon_rand; /* comfort-noise phases */

    /* Block scaling. */
    float *bs_window; /* hop, with use_bs_win */
    float bs_scale;
    float bs_min_scale;
    float bs_last_scale;
    int bs_hold;

    /* Alignment front (use_sp_align); never reset. */
    ysp_strbuf_t **align_mic_queues; /* nmic */
    ysp_strbuf_t **align_sp_queues;  /* nsp */
    int align_mic_pos;               /* bytes already handed on */
    int align_sp_pos;
    int align_keep; /* 4 x rate bytes */
    int align_wait; /* hops before the next estimate */
    int *align_est; /* one_align_cnt delays in bytes */
    int align_est_cnt;

    ysp_vboxebf3_notify_f notify;
    void *notify_ths;
    ysp_vboxebf3_ssl_notify_f ssl_notify;
    void *ssl_notify_ths;
    ysp_vboxebf3_eng_notify_f eng_notify;
    void *eng_notify_ths;

    int sp_sil_cnt;
    int mic_sil_cnt;
    int gate_cnt;
    int eng_cnt_left;
    int bfflush_count;
    int mu_entropy_count;
    int gf_mask_count;
    int trick1_count;
    float micvolume;
    int agclevel;
    int denoiselevel;
    int echolevel;

    unsigned int sp_sil : 1;    /* the reference is silent */
    unsigned int mic_sil : 1;   /* the output is silent */
    unsigned int agc_model : 1; /* an AGC model is loaded */
    unsigned int agc_enable : 1;
    unsigned int echo_enable : 1;
    unsigned int denoise_enable : 1;
} ysp_vboxebf3_t;

/* ---- life cycle ---- */

/* Builds exactly the blocks the switches call for, then resets. Null with a
 * diagnostic for a configuration the engine cannot run. */
ysp_vboxebf3_t *ysp_vboxebf3_new(ysp_vboxebf3_cfg_t *cfg);
/* Frees everything but the configuration. */
void ysp_vboxebf3_delete(ysp_vboxebf3_t *e);
/* The start state; the configuration is not touched. The beamformer loses
 * its steering: start again before feeding. */
void ysp_vboxebf3_reset(ysp_vboxebf3_t *e);
/* Steers the beamformer to the configured theta and phi, initial weights. */
void ysp_vboxebf3_start(ysp_vboxebf3_t *e);
/* nframes interleaved frames of cfg->channel samples; the callbacks run
 * inside. -1 with a diagnostic for a null engine, nframes < 0 or null data
 * with frames; nothing is queued then. */
int ysp_vboxebf3_feed(ysp_vboxebf3_t *e, short *data, int nframes, int is_end);
void ysp_vboxebf3_set_notify(ysp_vboxebf3_t *e, void *user, ysp_vboxebf3_notify_f fn);
void ysp_vboxebf3_set_ssl_notify(ysp_vboxebf3_t *e, void *user, ysp_vboxebf3_ssl_notify_f fn);
void ysp_vboxebf3_set_eng_notify(ysp_vboxebf3_t *e, void *user, ysp_vboxebf3_eng_notify_f fn);

/* ---- run-time controls ----
 * Levels and noise settings write into the shared configuration, so every
 * engine built from it sees them. */
void ysp_vboxebf3_set_micvolume(ysp_vboxebf3_t *e, float v);
void ysp_vboxebf3_set_agcenable(ysp_vboxebf3_t *e, int v);
void ysp_vboxebf3_set_echoenable(ysp_vboxebf3_t *e, int v);
void ysp_vboxebf3_set_denoiseenable(ysp_vboxebf3_t *e, int v);
void ysp_vboxebf3_set_agclevel(ysp_vboxebf3_t *e, int l);
void ysp_vboxebf3_set_denoiselevel(ysp_vboxebf3_t *e, int l);
void ysp_vboxebf3_set_echolevel(ysp_vboxebf3_t *e, int l);
void ysp_vboxebf3_set_denoisesuppress(ysp_vboxebf3_t *e, float f);
/* Lowest bit; 0 also flushes the localiser's pending window. */
void ysp_vboxebf3_set_sslenable(ysp_vboxebf3_t *e, int v);
/* Builds the localiser skipped under use_ssl_delay, resets it and enables
 * localisation; may run on another thread than feed. -1 when it cannot be
 * built. */
int ysp_vboxebf3_ssl_delay_new(ysp_vboxebf3_t *e);

/* ---- internals shared by the stages ---- */

/* The level indices from the current AGC setting and the table counts. */
void ysp_vboxebf3_set_3A_level(ysp_vboxebf3_t *e);
/* The localiser's callback: forwards with float stamps. */
void ysp_vboxebf3_on_ssl2(void *engine, ysp_ssl_extp_t *items, int count, int t0, int t1);

/* Post-filter object: built (null on failure), reset and freed. */
ysp_vboxebf3_edra_t *ysp_vboxebf3_edra_init(ysp_vboxebf3_cfg_t *cfg);
void ysp_vboxebf3_edra_reset(ysp_vboxebf3_edra_t *edra);
void ysp_vboxebf3_edra_clean(ysp_vboxebf3_edra_t *edra);
/* Model callbacks, user data the post-filter object. */
void ysp_vboxebf3_aec_on_gainnet(void *edra, float *gains, int len, int is_end);
void ysp_vboxebf3_denoise_on_gainnet(void *edra, float *gains, int len, int is_end);
void ysp_vboxebf3_agc_on_gainnet(void *edra, float *gains, int len, int is_end);

/* Frame pipeline without and with the alignment front. */
void ysp_vboxebf3_feed1(ysp_vboxebf3_t *e, short *data, int nframes, int is_end);
void ysp_vboxebf3_feed2(ysp_vboxebf3_t *e, short *data, int nframes);
/* Accepts (0) or rejects (-1) the collected delay estimates. */
int ysp_vboxebf3_align(ysp_vboxebf3_t *e);

/* Echo cancellation of the hop's spectra into out, echo and fft, then the
 * post-filter (vboxebf3_echo.cpp). */
void ysp_vboxebf3_feed_edra(ysp_vboxebf3_t *e, ysp_complex_t **fft, ysp_complex_t **fft_sp);
/* Post-filter: masks and AGC gains of one hop; echo is rescaled in place
 * when has_aec. */
void ysp_vboxebf3_edra_feed(ysp_vboxebf3_t *e, ysp_complex_t *out, ysp_complex_t *echo, int sp_sil,
                            float gbias, int has_aec);

/* Beamforming into out (vboxebf3_bf.cpp). */
void ysp_vboxebf3_feed_bf(ysp_vboxebf3_t *e, ysp_complex_t **fft);
void ysp_vboxebf3_feed_mask_bf(ysp_vboxebf3_t *e);
/* Fades and floors the first n bins of spec after speech ends. */
void ysp_vboxebf3_trick1(ysp_vboxebf3_t *e, ysp_complex_t *spec, int n, int sp_sil);
/* Spectral entropy of spec over [fs, fe) Hz. */
float ysp_vboxebf3_entropy(ysp_vboxebf3_t *e, const ysp_complex_t *spec, float fs, float fe);

/* Output stage. */
void ysp_vboxebf3_feed_agc2(ysp_vboxebf3_t *e, ysp_complex_t *out);
void ysp_vboxebf3_feed_cnon(ysp_vboxebf3_t *e, ysp_complex_t *out);
void ysp_vboxebf3_control_bs(ysp_vboxebf3_t *e, float *x, int n);
/* The soft limiter of the peak control, in place. */
void ysp_vboxebf3_limiter(ysp_vboxebf3_t *e, float *x, int n);

#endif
