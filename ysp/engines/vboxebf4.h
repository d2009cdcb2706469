#ifndef YSP_ENGINES_VBOXEBF4_H
#define YSP_ENGINES_VBOXEBF4_H
#include "ysp/bfio/bankfeat.h"
#include "ysp/bfio/bf.h"
#include "ysp/bfio/covm.h"
#include "ysp/bfio/equalizer.h"
#include "ysp/bfio/jmmse.h"
#include "ysp/bfio/rls.h"
#include "ysp/core/complex.h"
#include "ysp/core/fft/drft.h"
#include "ysp/core/strbuf.h"
#include "ysp/engines/engine_kit.h"
#include "ysp/engines/vboxebf4_cfg.h"
#include "ysp/nnet/gainnet5.h"
#include "ysp/nnet/gainnet6.h"
#include "ysp/ssl/ssl_grid.h"

/* The small voice engine: interleaved 16-bit microphone and loudspeaker
 * frames in, one cleaned mono stream of wins/2-sample hops out. Per hop a
 * per-bin RLS echo canceller and neural gains (the echo front), a
 * covariance beamformer, an optional model AGC, an optional localiser,
 * comfort noise, a band limiter, synthesis, an equalizer and a block-scale
 * limiter. Single-threaded; everything runs inside feed. */

/* One echo-front object: the gains of one microphone (or of all, with
 * use_epostsingle). */
typedef struct {
    ysp_vboxebf4_cfg_t *cfg; /* not owned */
    int nbin;
    ysp_bankfeat_t *feat_e;   /* features of the echo-reduced spectrum */
    ysp_bankfeat_t *feat_y;   /* features of the scaled echo estimate */
    float *band_gain;         /* [nb_bands] model output, smoothed in place */
    float *band_gain_prev;    /* [nb_bands] */
    float *bin_gain;          /* [nbin] the echo power during a step, then the gains */
    float *agc_band_gain;     /* [nb_bands] the mapped AGC outputs */
    float *agc_bin_gain;      /* [nbin] */
    ysp_gainnet5_t *gainnet5; /* exactly one of the two */
    ysp_gainnet6_t *gainnet6;
    ysp_jmmse_t *jmmse; /* with use_jmmse */
} ysp_vboxebf4_aec_t;

/* Bits of flags; localisation is the localiser slot's enable flag. */
enum {
    YSP_VBOXEBF4_SP_SIL = 1 << 0,  /* reference silent */
    YSP_VBOXEBF4_MIC_SIL = 1 << 1, /* microphones silent */
    YSP_VBOXEBF4_AGC = 1 << 2,
    YSP_VBOXEBF4_ECHO = 1 << 3, /* echo suppression */
    YSP_VBOXEBF4_DENOISE = 1 << 4,
};

typedef void (*ysp_vboxebf4_notify_f)(void *user, short *pcm, int n);
typedef void (*ysp_vboxebf4_ssl_notify_f)(void *user, ysp_ssl_extp_t *items, int count, float start,
                                          float end);
typedef void (*ysp_vboxebf4_eng_notify_f)(void *user, float level_dbfs, float ratio_db);

typedef struct {
    ysp_vboxebf4_cfg_t *cfg; /* not owned */
    int nbin;
    int hop;
    int nmic;
    int nsp;
    int nbf;
    ysp_strbuf_t **mic_fifo; /* [nmic] float samples */
    ysp_strbuf_t **sp_fifo;  /* [nsp] */
    float *window;           /* [wins] analysis */
    float *synth_window;     /* [wins] */
    ysp_drft_t *fft;
    float *frame;              /* [wins] scratch */
    float **mic_prev;          /* [nmic][hop] analysis memories */
    float **sp_prev;           /* [nsp][hop] */
    float *synth_mem;          /* [hop] overlap */
    float *out;                /* [hop] the synthesised hop */
    short *pcm;                /* [hop] */
    ysp_complex_t **mic_spec;  /* [nmic][nbin]: X, then the echo front's E */
    ysp_complex_t **echo_spec; /* [nmic][nbin]: the echo estimates Y_i */
    ysp_complex_t **sp_spec;   /* [nsp][nbin] */
    ysp_complex_t *y;          /* [nbin] output spectrum */
    ysp_complex_t *bf_x;       /* [nbf] one bin's microphone vector */
    ysp_complex_t **speech;    /* [nbin][nbf] g E */
    ysp_complex_t **noise;     /* [nbin][nbf] (1 - g) E */
    ysp_complex_t **ssl_spec;  /* [nbin][nbf] E for the mask localisers */
    ysp_rls_t *rls;            /* [nbin] */
    ysp_vboxebf4_aec_t *aec;   /* [naec] */
    int naec;                  /* 1 with use_epostsingle, else nmic */
    ysp_covm_t *covm;          /* null with use_fixtheta */
    ysp_covm_t *echo_covm;     /* with use_echocovm */
    ysp_bf_t *bf;
    ysp_equalizer_t *eq; /* with use_eq */
    ysp_engine_ssl_slot_t ssl;
    ysp_engine_rand_t rand;
    ysp_vboxebf4_notify_f notify;
    void *notify_user;
    ysp_vboxebf4_ssl_notify_f ssl_notify;
    void *ssl_notify_user;
    ysp_vboxebf4_eng_notify_f eng_notify;
    void *eng_notify_user;
    unsigned flags;
    int ref_count;
    int mic_count;
    float pframe_value;
    float volume;
    float bs_scale;
    float bs_last;
    int bs_hold;
} ysp_vboxebf4_t;

/* Null with a diagnostic, everything built so far freed, for what the
 * engine cannot run: no model of the selected kind, 1 ... 64 microphones
 * and 1 ... 10 references, channel indices outside 0 ... channel - 1,
 * nbfchannel outside 1 ... nmic, an odd or tiny frame, band features,
 * suppressor or localiser framed otherwise than the engine, a localiser
 * of another microphone count than nbfchannel, a model of another input
 * width than the echo front feeds, or a block that cannot be built. Ends
 * reset. */
ysp_vboxebf4_t *ysp_vboxebf4_new(ysp_vboxebf4_cfg_t *cfg);
int ysp_vboxebf4_delete(ysp_vboxebf4_t *e);
/* Starting must follow: reset clears the beamformer's steering. */
int ysp_vboxebf4_reset(ysp_vboxebf4_t *e);
/* Steers the beam to the configured theta, phi and sets its start weights. */
int ysp_vboxebf4_start(ysp_vboxebf4_t *e);
/* nframes frames of channel interleaved samples. 0, or -1 with a diagnostic
 * (nothing queued) for a null engine, nframes < 0 or null data with
 * nframes > 0. With is_end the samples short of a hop go out unprocessed. */
int ysp_vboxebf4_feed(ysp_vboxebf4_t *e, const short *data, int nframes, int is_end);
int ysp_vboxebf4_set_notify(ysp_vboxebf4_t *e, void *user, ysp_vboxebf4_notify_f fn);
int ysp_vboxebf4_set_ssl_notify(ysp_vboxebf4_t *e, void *user, ysp_vboxebf4_ssl_notify_f fn);
int ysp_vboxebf4_set_eng_notify(ysp_vboxebf4_t *e, void *user, ysp_vboxebf4_eng_notify_f fn);
/* Between feeds. */
int ysp_vboxebf4_set_micvolume(ysp_vboxebf4_t *e, float volume);
int ysp_vboxebf4_set_agcenable(ysp_vboxebf4_t *e, int v);
int ysp_vboxebf4_set_echoenable(ysp_vboxebf4_t *e, int v);
int ysp_vboxebf4_set_denoiseenable(ysp_vboxebf4_t *e, int v);
/* Builds the first enabled localiser and installs it (reset, localisation
 * on), also from another thread than the feeding one; one installed
 * before is replaced. 0, or -1 when none is enabled or it cannot be built. */
int ysp_vboxebf4_ssl_delay_new(ysp_vboxebf4_t *e);

/* The localisers' callback: the engine's, with the times as floats. */
void ysp_vboxebf4_on_ssl2(void *user, ysp_ssl_extp_t *items, int count, int start, int end);
/* The beamforming step of one hop: fills y from the echo front's spectra
 * and arrays. */
void ysp_vboxebf4_feed_bf(ysp_vboxebf4_t *e);

/* ---- echo front ---- */

/* Builds one object in a; -1 with a diagnostic, nothing left allocated,
 * when the model of the selected kind is missing or a part cannot be
 * built. */
int ysp_vboxebf4_aec_init(ysp_vboxebf4_aec_t *a, ysp_vboxebf4_cfg_t *cfg);
int ysp_vboxebf4_aec_clean(ysp_vboxebf4_aec_t *a);
int ysp_vboxebf4_aec_reset(ysp_vboxebf4_aec_t *a);
/* Whether the model delivers AGC values. */
int ysp_vboxebf4_aec_has_agc(const ysp_vboxebf4_aec_t *a);
/* One step on the echo-reduced spectrum E and the echo estimate Y (scaled
 * in place) with bias b and update flag u; speech and noise (nbin rows)
 * get their column, or nothing for a column < 0. */
void ysp_vboxebf4_aec_feed(ysp_vboxebf4_aec_t *a, float bias, const ysp_complex_t *E, ysp_complex_t *Y,
                           ysp_complex_t **speech, ysp_complex_t **noise, int column, int update);
void ysp_vboxebf4_aec_on_gainnet(void *a, float *gains, int len, int is_end);
void ysp_vboxebf4_aec_on_gainnet2(void *a, float *values, int len, int is_end);
/* The echo front of one hop over the engine's microphone and reference
 * spectra: echo cancelled per bin, gains computed and applied, the speech,
 * noise and localiser arrays filled, pframe_value updated. */
void ysp_vboxebf4_feed_echo(ysp_vboxebf4_t *e, ysp_complex_t **mic_spectra, ysp_complex_t **ref_spectra);

#endif
