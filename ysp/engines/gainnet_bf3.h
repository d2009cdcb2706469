#ifndef YSP_ENGINES_GAINNET_BF3_H
#define YSP_ENGINES_GAINNET_BF3_H
#include "ysp/bfio/bf.h"
#include "ysp/bfio/covm.h"
#include "ysp/bfio/equalizer.h"
#include "ysp/core/complex.h"
#include "ysp/core/fft/drft.h"
#include "ysp/core/strbuf.h"
#include "ysp/engines/gainnet_bf3_cfg.h"
#include "ysp/engines/gainnet_bf3_denoise.h"
#include "ysp/ssl/maskssl.h"
#include "ysp/ssl/maskssl2.h"
#include "ysp/ssl/ssl_grid.h"

/* The gain-net bf3 engine: interleaved 16-bit audio of `channel`
 * microphones in, one cleaned mono stream out, one hop of wins/2 samples at
 * a time. Per hop: the spectra of every channel, the neural gains of the
 * first one, a covariance beamformer whose speech and noise statistics are
 * weighted by those gains (or a fixed beam), the neural AGC, a silence
 * gate, a mask localiser, the first channel's spectrum above save_s,
 * synthesis, equaliser and an output limiter shared by every bf3 engine of
 * the process. Single-threaded; callbacks run inside feed. */

typedef void (*ysp_gainnet_bf3_notify_f)(void *user, const short *pcm, int n);

typedef struct {
    ysp_gainnet_bf3_cfg_t *cfg; /* not owned */
    ysp_strbuf_t **chan_bufs;   /* per channel: samples not yet framed (16-bit) */
    float *window;              /* [wins] analysis */
    float *synth_window;        /* [wins] */
    ysp_drft_t *drft;
    float *fft_buf; /* [wins] scratch */
    int nbin;
    float **analysis_mem; /* [channel][hop] */
    float *synth_mem;     /* [hop] */
    ysp_complex_t **fft;  /* [channel][nbin] */
    ysp_gainnet_bf3_denoise_t denoise;
    ysp_covm_t *covm; /* null with use_fixtheta */
    ysp_bf_t *bf;
    ysp_complex_t *beam;    /* [nbin] */
    ysp_maskssl_t *maskssl; /* at most one of the two */
    ysp_maskssl2_t *maskssl2;
    float *out;          /* [hop]; its start carries the 16-bit hop after rounding */
    ysp_equalizer_t *eq; /* with use_eq */
    ysp_gainnet_bf3_notify_f notify;
    void *notify_ths;
    ysp_ssl_notify_f ssl_notify;
    void *ssl_notify_ths;
    int sil_cnt;
    unsigned int mic_sil : 1;
    unsigned int agc_on : 1;
    ysp_complex_t *xvec; /* [channel] a bin's microphone values */
    ysp_complex_t *svec; /* [channel] their speech part */
    ysp_complex_t *nvec; /* [channel] their noise part */
} ysp_gainnet_bf3_t;

/* Null, with one diagnostic and nothing left allocated, for a channel count
 * outside 1 ... 64, wins odd or below 4, a beamformer or localiser geometry
 * that does not fit the channels, band features or a localiser framed
 * differently, negative clip_s, clip_e or save_s, a denoise model that is
 * missing, mis-sized or would never be fed, or a block that cannot be made.
 * Ends reset; both callbacks null. */
ysp_gainnet_bf3_t *ysp_gainnet_bf3_new(ysp_gainnet_bf3_cfg_t *cfg);
int ysp_gainnet_bf3_delete(ysp_gainnet_bf3_t *e);
/* Forgets the queued input, the histories, the statistics and the gate;
 * the output counts as silent until the first loud frame. With
 * use_fixtheta the beam is steered to theta, phi again. The limiter is
 * shared and stays, and so does the equaliser's state. */
int ysp_gainnet_bf3_reset(ysp_gainnet_bf3_t *e);
int ysp_gainnet_bf3_set_notify(ysp_gainnet_bf3_t *e, void *user, ysp_gainnet_bf3_notify_f fn);
int ysp_gainnet_bf3_set_ssl_notify(ysp_gainnet_bf3_t *e, void *user, ysp_ssl_notify_f fn);
/* The localiser's callback: passes its results on to ssl_notify. */
void ysp_gainnet_bf3_on_ssl2(void *e, ysp_ssl_extp_t *list, int count, int start, int end);
/* nframes frames of `channel` interleaved samples; one output hop through
 * notify per full hop of input. The end flag is not read: a partial hop
 * stays queued. -1 with a diagnostic, nothing queued, for a null engine,
 * nframes < 0 or null data with nframes > 0. */
int ysp_gainnet_bf3_feed(ysp_gainnet_bf3_t *e, const short *data, int nframes, int is_end);
/* The beam of the frame in e->fft into e->beam. */
int ysp_gainnet_bf3_feed_bf(ysp_gainnet_bf3_t *e, ysp_complex_t **fft);
/* The AGC gains on the beam, unless the AGC is off, the first channel was
 * silent or the beam's band energy is at most agce_thresh. */
int ysp_gainnet_bf3_feed_agc2(ysp_gainnet_bf3_t *e, ysp_complex_t *beam);

#endif
