#ifndef YSP_BFIO_COVM_H
#define YSP_BFIO_COVM_H
#include "ysp/core/cfg_file.h"
#include "ysp/core/complex.h"
#include "ysp/core/hoard.h"
#include "ysp/core/queue.h"

/* Per-bin spatial covariance of a multi-microphone spectrum: a noise side
 * always, a speech side with use_scov. The owner feeds mask-weighted
 * microphone vectors bin by bin and reads ncov/scov and the counts.
 *
 * Layout of one bin's covariance: nmic x nmic values row after row, (i, j) at
 * i*nmic + j, estimating x_i * conj(x_j). Only the upper triangle with the
 * diagonal is written here, and the diagonal's imaginary part is exactly 0;
 * the lower triangle is zero after reset and otherwise holds whatever the
 * owner last wrote there.
 *
 * Two modes: a window of the last H outer products (use_covhist, the default;
 * H = 1 makes the covariance the latest outer product), or a recursive average
 * that plainly averages the first N frames of a bin and then weights each new
 * frame by alpha. */

typedef struct {
    float ncov_alpha; /* weight of a new noise frame, recursive mode */
    int init_ncovnf;  /* noise frames plainly averaged first */
    float scov_alpha;
    int init_scovnf;
    int ncov_hist; /* window in frames, history mode */
    int scov_hist;
    int ncov_flush_delay; /* recursive mode, feed_fft3: noise applied this many - 1 frames late */
    unsigned char use_scov : 1;
    unsigned char use_covhist : 1;
} ysp_covm_cfg_t;

/* One frame's outer product (upper triangle), pooled per side. */
typedef struct {
    ysp_queue_node_t hoard_n; /* the pool's */
    ysp_queue_node_t q_n;     /* the bin's window */
    ysp_complex_t *cov;       /* nmic * nmic */
} ysp_covm_msg_t;

typedef struct {
    ysp_covm_cfg_t *cfg; /* not owned */
    int nbin;
    int nmic;
    ysp_complex_t **ncov;     /* nbin x nmic*nmic */
    ysp_complex_t **ncov_sum; /* sum over the window, or over the plainly averaged frames */
    float *ncov_cnt;          /* frames applied (recursive) or in the window (history) */
    ysp_complex_t **scov;     /* the speech three: null without use_scov */
    ysp_complex_t **scov_sum;
    float *scov_cnt;
    ysp_queue_t *scov_queue; /* history mode with use_scov, else null */
    ysp_queue_t *ncov_queue; /* history mode, or recursive with ncov_flush_delay > 0, else null */
    ysp_hoard_t scov_hoard;  /* initialised only with use_scov */
    ysp_hoard_t ncov_hoard;
} ysp_covm_t;

int ysp_covm_cfg_init(ysp_covm_cfg_t *cfg);
int ysp_covm_cfg_clean(ysp_covm_cfg_t *cfg);
/* Missing keys keep their values; a switch is on only for the value 1. */
int ysp_covm_cfg_update_local(ysp_covm_cfg_t *cfg, ysp_local_cfg_t *section);
/* -1 with a diagnostic for a history window below 1 on a side that uses one. */
int ysp_covm_cfg_update(ysp_covm_cfg_t *cfg);

/* Null with a diagnostic for nbin or nmic < 1, a configuration that the
 * update step refuses, or a failed allocation (nothing is left allocated).
 * Ends reset. */
ysp_covm_t *ysp_covm_new(ysp_covm_cfg_t *cfg, int nbin, int nmic);
int ysp_covm_delete(ysp_covm_t *covm);
int ysp_covm_reset(ysp_covm_t *covm);

/* The feeds return the side's ready flag, not a status: 1 when the bin's
 * count is > 0 (fft3, fft2) or > 5 (fft) after the frame, else 0. A speech
 * feed without use_scov returns 0 and changes nothing. is_noise != 0 selects
 * the noise side. */
/* x: the nmic values of bin k. */
int ysp_covm_feed_fft3(ysp_covm_t *covm, const ysp_complex_t *x, int k, int is_noise);
/* x: bin-major, x[k][i]. */
int ysp_covm_feed_fft2(ysp_covm_t *covm, ysp_complex_t **x, int k, int is_noise);
/* x: mic-major, x[i][k]. */
int ysp_covm_feed_fft(ysp_covm_t *covm, ysp_complex_t **x, int k, int is_noise);

/* One recursive-mode step of bin k on one side, in each feed's layout. */
int ysp_covm_update_nrnn3(ysp_covm_t *covm, const ysp_complex_t *x, int k);
int ysp_covm_update_srnn3(ysp_covm_t *covm, const ysp_complex_t *x, int k);
int ysp_covm_update_nrnn2(ysp_covm_t *covm, ysp_complex_t **x, int k);
int ysp_covm_update_srnn2(ysp_covm_t *covm, ysp_complex_t **x, int k);
int ysp_covm_update_nrnn(ysp_covm_t *covm, ysp_complex_t **x, int k);
int ysp_covm_update_srnn(ysp_covm_t *covm, ysp_complex_t **x, int k);
/* The recursive step with the oldest queued noise frame of bin k, which goes
 * back to the pool; nothing when the queue is empty. */
int ysp_covm_update_delay_nrnn3(ysp_covm_t *covm, int k);

/* Pool callbacks; user is the estimator. */
void *ysp_covm_ncovmsg_new(void *user);
int ysp_covm_ncovmsg_delete(void *user, void *msg);
void *ysp_covm_scovmsg_new(void *user);
int ysp_covm_scovmsg_delete(void *user, void *msg);

#endif
