#ifndef YSP_SSL_SSL_COV_H
#define YSP_SSL_SSL_COV_H
#include "ysp/core/complex.h"
#include "ysp/core/queue.h"
#include "ysp/ssl/aspec.h"
#include "ysp/ssl/ssl_grid.h"

/* What the two spectrum-summing localisers share: the band and window
 * arithmetic of their configurations, the buffers of the covariance path,
 * the scoring of one frame straight from its spectrum and the scoring of
 * Hanning-smoothed covariances over the frames they hold. Frames are
 * bin-major: fft[k][m] is microphone m in bin k. */

/* floor(v) as an int, saturated at the int range; NaN gives 0. */
int ysp_ssl_floor_int(double v);
/* The scored band of wins-point frames: first bin max(1, floor(fs/rate*wins))
 * and end bin floor(fe/rate*wins), pulled to wins/2 - 1 when it reaches wins/2. */
void ysp_ssl_band(float fs, float fe, int rate, int wins, int *ns, int *ne);

/* The covariance path's buffers, as the localiser's own fields. */
typedef struct {
    ysp_complex_t **cov;
    float **win_t;
    float **win_f;
    ysp_complex_t **inv_cov;
    double **inv_tmp;
} ysp_ssl_cov_bufs_t;

/* -1 after a diagnostic for a smoothing half-width that the queue or the
 * windows cannot hold (lt < 0, or either too large for 2 * l + 1). */
int ysp_ssl_cov_check(int lt, int lf);
/* Allocates what aspec's flags ask for: with need_cov the nmic x nmic
 * covariance and the windows (Hanning of 2 * l + 1 points, or the single
 * weight 1 when l <= 0), with need_inv the inverse and its work area.
 * -1 when memory is short; the caller frees with ysp_ssl_cov_free. */
int ysp_ssl_cov_alloc(const ysp_aspec_t *aspec, int nmic, int lt, int lf,
                      const ysp_ssl_cov_bufs_t *b);
void ysp_ssl_cov_free(const ysp_ssl_cov_bufs_t *b);

/* A frame appended to the held frames: what the caller does next. */
enum {
    YSP_SSL_COV_WAIT = 0,  /* the queue is still filling */
    YSP_SSL_COV_SCORE = 1, /* score the held frames */
    YSP_SSL_COV_SCORE_DROP = 2, /* score them, then give back the oldest */
};
int ysp_ssl_cov_push(ysp_queue_t *q, ysp_queue_node_t *node, int lt);

/* Adds every grid point's score of bins ns .. ne-1 of one frame to the
 * grid sums, each bin with its signal power. */
void ysp_ssl_score_frame(ysp_aspec_t *aspec, ysp_complex_t **fft, int nmic, int ns, int ne,
                         ysp_ssl_extp_t *grid, int ngrid);

/* One scoring of the held frames (oldest first; frame(node) gives a node's
 * spectrum). For each bin k of ns .. ne-1 the covariance is the weighted
 * average over the frames and the bins max(1, k - lf) .. min(k + lf + 1,
 * nbin - 1) - 1, each weight win_t[j] * win_f[i] with j counted from the
 * oldest frame and i from the first bin of the range; then, when aspec asks
 * for it, its inverse, loaded by 0.01 on the diagonal for a second try when
 * the first fails. spec_out, when given and the estimator is one with an
 * array form (gccspec, dswspec), scores all points of a bin in one call;
 * otherwise point by point. */
typedef struct {
    ysp_aspec_t *aspec;
    int nmic; /* the matrix order */
    int nbin;
    int lf;
    ysp_complex_t *cov;
    const float *win_t;
    const float *win_f;
    ysp_complex_t *inv_cov;
    double *inv_tmp;
    float *spec_out;
} ysp_ssl_cov_step_t;
void ysp_ssl_cov_score(const ysp_ssl_cov_step_t *s, const ysp_queue_t *q,
                       ysp_complex_t **(*frame)(ysp_queue_node_t *node), int ns, int ne,
                       ysp_ssl_extp_t *grid, int ngrid);

/* Fills the checked grid and prepares each point in the dispatcher with
 * its float angles; -1 when the estimator refuses a point. */
int ysp_ssl_grid_start_all(const ysp_ssl_grid_spec_t *spec, ysp_ssl_extp_t *grid,
                           ysp_aspec_t *aspec);
/* Clears the sums and flags of n points. */
void ysp_ssl_grid_clear(ysp_ssl_extp_t *grid, int n);
/* Marks the maxima of the whole grid (one non-circular row for a linear
 * array) and selects the separated peaks into extp. */
void ysp_ssl_pick(ysp_ssl_extp_t *grid, int ngrid, int ntheta, int nphi, int use_line,
                  int max_extp, int min_thetasub, float thresh, ysp_ssl_extp_t *extp,
                  int *extp_idx, int *nextp);

#endif
