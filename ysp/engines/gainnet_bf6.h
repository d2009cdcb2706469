#ifndef YSP_ENGINES_GAINNET_BF6_H
#define YSP_ENGINES_GAINNET_BF6_H
#include "ysp/bfio/bf.h"
#include "ysp/bfio/covm.h"
#include "ysp/bfio/jmmse.h"
#include "ysp/core/complex.h"
#include "ysp/core/fft/drft.h"
#include "ysp/core/strbuf.h"
#include "ysp/engines/gainnet_bf6_cfg.h"
#include "ysp/ssl/aspec.h"

/* The gain-net bf6 engine: planar 16-bit audio of `channel` microphones in,
 * one mono hop of wins/2 samples out per hop. Each bin's speech mask is the
 * share of its directional energy that the angular spectrum finds inside a
 * sector around the start direction (optionally refined by a mask network);
 * a covariance beamformer uses it as its speech/noise weighting.
 *
 * Life cycle: new, start (steers; again after every reset), feed, delete.
 * The configuration outlives the engine. */

typedef struct ysp_gainnet_bf6_mask ysp_gainnet_bf6_mask_t;
typedef struct ysp_gainnet_bf6_mask2 ysp_gainnet_bf6_mask2_t;

typedef void (*ysp_gainnet_bf6_notify_f)(void *user, const short *pcm, int n);

typedef struct {
    ysp_gainnet_bf6_cfg_t *cfg; /* not owned */
    ysp_strbuf_t **chan_bufs;   /* nmic FIFOs of float samples */
    float **dc_mem;             /* nmic x 2, or null: no emphasis */
    float *preemph_mem;         /* nmic */
    float deemph_mem;
    float *window;
    float *synth_window;
    ysp_drft_t *drft;
    float *fft_buf; /* wins */
    int nbin;
    float **analysis_mem;   /* nmic x hop */
    float *synth_mem;       /* hop */
    ysp_complex_t **fft;    /* nmic x nbin */
    ysp_complex_t **fft_bm; /* nbin x nmic */
    float *mask;            /* nbin */
    ysp_aspec_t *aspec;
    ysp_complex_t *lt_cov;  /* nmic x nmic, or null: scan on the spectra */
    ysp_complex_t *lt_icov; /* nmic x nmic, or null */
    float *lt_win;          /* 2 lf + 1, with lt_cov */
    double *lt_work;        /* inversion scratch, with lt_icov */
    ysp_complex_t **ovec;   /* nbin x nmic fixed beams */
    int theta_lo;
    int theta_hi;
    ysp_covm_t *covm;
    ysp_bf_t *bf;
    ysp_complex_t *beam; /* nbin */
    ysp_gainnet_bf6_mask_t *gmask;
    ysp_gainnet_bf6_mask2_t *gmask2;
    ysp_jmmse_t *jmmse; /* with use_jmmse */
    float *out;         /* hop; carries the 16-bit samples after rounding */
    ysp_gainnet_bf6_notify_f notify;
    void *notify_ths;
    unsigned int mask_only : 1;
    /* scratch of the engine's own */
    int nmic;
    int hop;
    ysp_complex_t *svec, *nvec; /* nmic: speech and noise vectors of a bin */
    ysp_complex_t *ls_r;        /* nmic x nmic: beam design */
    ysp_complex_t *ls_b;        /* nmic */
    double *ls_work;            /* nmic x (nmic + 1) complex doubles */
    double *ls_acc;             /* the design's sums: nmic x nmic and nmic complex doubles */
    float *scores;              /* one bin's scores over the direction grid */
} ysp_gainnet_bf6_t;

/* Null, with a diagnostic and nothing left allocated, for a null
 * configuration, odd wins, thstep < 1, negative lf, a channel count outside
 * 1 ... 64, fewer "bf" positions than channels, a beamformer or angular-
 * spectrum microphone count other than channel, no mask model, a model
 * whose output is neither nb_bands nor nbin - 2 values, or a block that
 * cannot be built. */
ysp_gainnet_bf6_t *ysp_gainnet_bf6_new(ysp_gainnet_bf6_cfg_t *cfg);
int ysp_gainnet_bf6_delete(ysp_gainnet_bf6_t *e);
/* Empties the FIFOs, zeroes every history and the fixed beams, resets the
 * blocks; start must follow. */
int ysp_gainnet_bf6_reset(ysp_gainnet_bf6_t *e);
int ysp_gainnet_bf6_set_notify(ysp_gainnet_bf6_t *e, void *user, ysp_gainnet_bf6_notify_f fn);
/* Steers the beamformer, registers the direction grid, sets the sector
 * and designs the fixed beams of bins 6 ... nbin - 2. */
int ysp_gainnet_bf6_start(ysp_gainnet_bf6_t *e, float theta, float phi);
/* data: nmic pointers to len samples each. One notify per complete hop.
 * -1 with a diagnostic, nothing queued, for a null engine, a null channel
 * array or pointer, or a negative len. */
int ysp_gainnet_bf6_feed(ysp_gainnet_bf6_t *e, const short *const *data, int len);

/* ---- the steps of a hop, exposed for tests ---- */

/* d(theta, k): the far-field steering vector, 1/sqrt(nmic) each. */
void ysp_gainnet_bf6_flush_ovec(ysp_gainnet_bf6_t *e, float theta, int k, ysp_complex_t *d);
/* Whether a direction in degrees lies inside the sector [lo, hi] (through
 * 0 when lo > hi). */
static inline int ysp_gainnet_bf6_in_sector(int lo, int hi, int a)
{
    return lo <= hi ? (a >= lo && a <= hi) : (a >= lo || a <= hi);
}
/* The sector share of bin k from the spectra (E the first power), or from
 * a covariance and its inverse (E the second power), into *out. */
void ysp_gainnet_bf6_update_aspec(ysp_gainnet_bf6_t *e, ysp_aspec_t *aspec, ysp_complex_t **fft_bm, int k,
                                  float E, float *out);
void ysp_gainnet_bf6_update_aspec2(ysp_gainnet_bf6_t *e, ysp_aspec_t *aspec, ysp_complex_t *cov,
                                   ysp_complex_t *icov, int k, float E, float *out);
/* The scan of one frame on the spectra, or on frequency-smoothed
 * covariances, then the mask block and the beamformer. */
void ysp_gainnet_bf6_flush_aspec(ysp_gainnet_bf6_t *e, ysp_complex_t **fft_bm);
void ysp_gainnet_bf6_flush_aspec_lt(ysp_gainnet_bf6_t *e, ysp_complex_t **fft_bm);
/* Beamformer, then synthesis and output. */
void ysp_gainnet_bf6_flush(ysp_gainnet_bf6_t *e, ysp_complex_t **fft_bm);
void ysp_gainnet_bf6_flush2(ysp_gainnet_bf6_t *e);

#endif
