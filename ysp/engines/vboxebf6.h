#ifndef YSP_ENGINES_VBOXEBF6_H
#define YSP_ENGINES_VBOXEBF6_H
#include "ysp/bfio/bf.h"
#include "ysp/bfio/covm.h"
#include "ysp/bfio/equalizer.h"
#include "ysp/bfio/gain_controller.h"
#include "ysp/bfio/jmmse.h"
#include "ysp/bfio/nlms.h"
#include "ysp/bfio/rls.h"
#include "ysp/core/complex.h"
#include "ysp/core/fft/drft.h"
#include "ysp/core/strbuf.h"
#include "ysp/engines/engine_kit.h"
#include "ysp/engines/vbox_edra.h"
#include "ysp/engines/vboxebf6_cfg.h"
#include "ysp/ssl/ssl_grid.h"

/* The mixed voice engine: interleaved 16-bit microphone and loudspeaker
 * frames in, one cleaned mono stream out. Per hop it cancels echo, runs the
 * neural post-filter and the beamformer (the model signal) beside a chain of
 * algorithmic suppressors (the algorithmic signal), mixes the two under
 * activity detectors and an entropy gate, and finishes with an output
 * suppressor, comfort noise, synthesis and peak control. Single-threaded;
 * the localiser slot alone may be touched from another thread. */

typedef ysp_vbox_edra<ysp_vboxebf6_cfg_t> ysp_vboxebf6_edra_t;

typedef void (*ysp_vboxebf6_notify_f)(void *user, short *pcm, int n);
typedef void (*ysp_vboxebf6_ssl_notify_f)(void *user, ysp_ssl_extp_t *items, int count, float t0, float t1);
typedef void (*ysp_vboxebf6_eng_notify_f)(void *user, float level_dbfs, float ratio_db);

enum { YSP_VBOXEBF6_MAX_WINS = 1024 }; /* the entropy measure's scratch */

typedef struct {
    ysp_vboxebf6_cfg_t *cfg; /* borrowed */
    int nmic;                /* cfg->nmicchannel */
    int nsp;                 /* cfg->nspchannel */
    int hop;                 /* wins/2 */
    int nmix;                /* cfg->nmixchannel */
    int nleak;               /* cfg->leak_frame */

    ysp_strbuf_t **mic_queues;  /* nmic queues of 16-bit samples */
    ysp_strbuf_t **mix_queues;  /* nmixchannel */
    ysp_strbuf_t **mic2_queues; /* nmic, only with mic_channel2 */
    ysp_strbuf_t **sp_queues;   /* nsp */

    float *analysis_window;  /* wins */
    float *synthesis_window; /* wins */
    ysp_drft_t *drft;        /* wins points */
    int nbin;                /* wins/2 + 1 */
    float *drft_buf;         /* wins */
    float **mic_overlap;     /* (nmic + 1) x hop */
    float **sp_overlap;      /* nsp x hop */
    float *out_overlap;      /* hop */
    ysp_complex_t **fft;     /* (nmic + 1) x nbin: microphone spectra */
    ysp_complex_t **fft_sp;  /* nsp x nbin: reference spectra */
    ysp_rls_t *erls;         /* nbin filters, or null */
    ysp_nlms_t *enlms;       /* nbin filters, or null */
    ysp_complex_t *out;      /* nbin: output spectrum */
    ysp_complex_t *echo;     /* nbin: echo estimate of microphone 0 */
    ysp_vboxebf6_edra_t *edra;
    ysp_covm_t *covm;      /* unless use_fixtheta */
    ysp_covm_t *echo_covm; /* with use_echocovm, unless use_fixtheta */
    ysp_bf_t *bf;
    int bfflush_count;
    ysp_engine_ssl_slot_t ssl; /* maskssl or maskssl2, and ssl_enable */
    float *out_pcm;            /* hop: the synthesised output */
    short *out_short;          /* hop: the 16-bit output handed to notify */
    ysp_jmmse_t *jmmse2;
    ysp_jmmse_t *jmmse3;
    ysp_jmmse_t *jmmse4;
    ysp_jmmse_t *jmmse5;
    jrn_gain_controller_t *gc;
    ysp_complex_t *alg_fft;      /* nbin: the algorithmic spectrum */
    ysp_complex_t *alg_fft_save; /* nbin: before the fifth suppressor */
    float *echo_pow;             /* nbin: residual-echo power */
    ysp_complex_t **echo_hist;   /* leak_frame x nbin, row leak_frame - 1 newest */
    float **echo_pow_hist;       /* leak_frame x nbin */
    float **leak_gain;           /* (leak_frame + 1) x nbin, row 0 the result */
    float **leak_pow;            /* (leak_frame + 1) x nbin */
    float *out_pow;              /* nbin */
    ysp_equalizer_t *equalizer;  /* with use_eq */

    ysp_vboxebf6_notify_f notify;
    void *notify_ths;
    ysp_vboxebf6_ssl_notify_f ssl_notify;
    void *ssl_notify_ths;
    ysp_vboxebf6_eng_notify_f eng_notify;
    void *eng_notify_ths;

    int sp_sil_cnt;
    int sp_sil_long_cnt;
    int mic_sil_cnt;
    int entropy_count; /* floored at -1 */
    int entropy_in_count;
    int entropy_speech;
    int entropy_restart;
    float *preemph; /* nbin, with use_freq_preemph */
    float micvolume;
    ysp_engine_rand_t cnon_rand; /* comfort-noise phases */

    /* Block scaling. */
    float *bs_window; /* hop, with use_bs_win */
    float bs_scale;
    float bs_min_scale;
    float bs_last_scale;
    int bs_hold;

    int gate_cnt; /* floored at -1 */
    float aec_alg_factor;
    float denoise_alg_factor;
    float alg_factor;
    int agclevel;
    int denoiselevel;
    int echolevel;

    unsigned int sp_sil : 1;      /* the reference is silent */
    unsigned int sp_sil_long : 1; /* ... for the long hold */
    unsigned int mic_sil : 1;     /* the output is silent */
    unsigned int agc_model : 1;   /* an AGC model is loaded */
    unsigned int agc_enable : 1;
    unsigned int echo_enable : 1;
    unsigned int denoise_enable : 1;
    unsigned int noise_state_aec : 1; /* the noise estimate was last handed to jmmse3 */
} ysp_vboxebf6_t;

/* ---- life cycle ---- */

/* Builds exactly the blocks the switches call for, then resets. Null with a
 * diagnostic for a configuration the engine cannot run. */
ysp_vboxebf6_t *ysp_vboxebf6_new(ysp_vboxebf6_cfg_t *cfg);
void ysp_vboxebf6_delete(ysp_vboxebf6_t *e);
/* The start state; writes nothing into the configuration. The beamformer
 * loses its steering: start again before feeding. */
void ysp_vboxebf6_reset(ysp_vboxebf6_t *e);
/* Steers the beamformer to the configured theta and phi, initial weights. */
void ysp_vboxebf6_start(ysp_vboxebf6_t *e);
/* nframes interleaved frames of cfg->channel samples; the callbacks run
 * inside. -1 with a diagnostic for a null engine, nframes < 0 or null data
 * with frames; nothing is queued then. */
int ysp_vboxebf6_feed(ysp_vboxebf6_t *e, const short *data, int nframes, int is_end);
void ysp_vboxebf6_set_notify(ysp_vboxebf6_t *e, void *user, ysp_vboxebf6_notify_f fn);
void ysp_vboxebf6_set_ssl_notify(ysp_vboxebf6_t *e, void *user, ysp_vboxebf6_ssl_notify_f fn);
void ysp_vboxebf6_set_eng_notify(ysp_vboxebf6_t *e, void *user, ysp_vboxebf6_eng_notify_f fn);

/* ---- run-time controls ----
 * Levels and noise settings write into the shared configuration. */
void ysp_vboxebf6_set_micvolume(ysp_vboxebf6_t *e, float v);
void ysp_vboxebf6_set_agcenable(ysp_vboxebf6_t *e, int v);
void ysp_vboxebf6_set_echoenable(ysp_vboxebf6_t *e, int v);
void ysp_vboxebf6_set_denoiseenable(ysp_vboxebf6_t *e, int v);
void ysp_vboxebf6_set_agclevel(ysp_vboxebf6_t *e, int l);
void ysp_vboxebf6_set_echolevel(ysp_vboxebf6_t *e, int l);
void ysp_vboxebf6_set_denoiselevel(ysp_vboxebf6_t *e, int l);
void ysp_vboxebf6_set_denoisesuppress(ysp_vboxebf6_t *e, float f);
/* Builds the localiser skipped under use_ssl_delay, resets it and enables
 * localisation; may run on another thread than feed. -1 when it cannot be
 * built. */
int ysp_vboxebf6_ssl_delay_new(ysp_vboxebf6_t *e);

/* ---- internals shared by the stages ---- */

void ysp_vboxebf6_set_3A_level(ysp_vboxebf6_t *e);
void ysp_vboxebf6_on_ssl2(void *engine, ysp_ssl_extp_t *items, int count, int t0, int t1);
ysp_vboxebf6_edra_t *ysp_vboxebf6_edra_init(ysp_vboxebf6_cfg_t *cfg);
void ysp_vboxebf6_edra_reset(ysp_vboxebf6_edra_t *edra);
void ysp_vboxebf6_edra_clean(ysp_vboxebf6_edra_t *edra);
void ysp_vboxebf6_aec_on_gainnet(void *edra, float *gains, int len, int is_end);
void ysp_vboxebf6_denoise_on_gainnet(void *edra, float *gains, int len, int is_end);
void ysp_vboxebf6_agc_on_gainnet(void *edra, float *gains, int len, int is_end);

/* Echo cancellation of microphone 0 into out and echo, the leak search, the
 * post-filter and the algorithmic chain into alg_fft. */
void ysp_vboxebf6_feed_edra(ysp_vboxebf6_t *e, ysp_complex_t **fft, ysp_complex_t **fft_sp);
/* Post-filter of one hop with the echo clamp of the leak search (rows 0 of
 * leak_gain and leak_pow). */
void ysp_vboxebf6_edra_feed(ysp_vboxebf6_edra_t *edra, ysp_complex_t *out, ysp_complex_t *echo, int sp_sil,
                            float gbias, float gf_mask_thresh, int has_aec, const float *leak_gain,
                            const float *leak_pow);
/* The algorithmic suppressors on alg_fft, in place. */
void ysp_vboxebf6_aec_feed(ysp_vboxebf6_t *e, ysp_complex_t *alg_fft, ysp_complex_t *echo);
/* Beamforming into out. */
void ysp_vboxebf6_feed_bf(ysp_vboxebf6_t *e, ysp_complex_t **fft);
/* Spectral entropy of spec over 250 ... 3500 Hz; at most ln(wins / 8). */
float ysp_vboxebf6_entropy(ysp_vboxebf6_t *e, const ysp_complex_t *spec);

/* One hop of the pipeline's entropy gate from the measure h and the first
 * microphone's band energy em: the factor on this hop's mixing factors. */
float ysp_vboxebf6_entropy_gate(ysp_vboxebf6_t *e, float h, float em);
/* Output stage pieces, shared with the reference engine. */
void ysp_vboxebf6_feed_agc2(ysp_vboxebf6_t *e, ysp_complex_t *out);
void ysp_vboxebf6_control_bs(ysp_vboxebf6_t *e, float *x, int n);

#endif
