#ifndef YSP_SSL_SSL_SUM_H
#define YSP_SSL_SSL_SUM_H
#include <stddef.h>
#include <stdlib.h>

#include "ysp/core/alloc.h"
#include "ysp/core/cfg_value.h"
#include "ysp/core/debug.h"
#include "ysp/core/complex.h"
#include "ysp/core/queue.h"
#include "ysp/ssl/aspec.h"
#include "ysp/ssl/ssl_grid.h"

/* What the two spectrum-summing localisers share: the band and window
 * arithmetic of their configurations, the buffers of the covariance path,
 * the scoring of one frame straight from its spectrum and the scoring of
 * Hanning-smoothed covariances over the frames they hold. Frames are
 * bin-major: fft[k][m] is microphone m in bin k. */

/* The grid and band settings both configurations carry under the same
 * names: their defaults, their keys (in this order), the limits the update
 * derives, and the grid they give over frames of wins points. */
template <class C> void ysp_ssl_grid_cfg_init(C *c)
{
    c->theta_step = 1;
    c->phi_step = 1;
    c->max_extp = 3;
    c->min_thetasub = 30;
    c->specsum_fs = 0;
    c->specsum_fe = 8000;
    c->specsum_thresh = 0;
    c->lf = 6;
    c->lt = 1;
    c->max_theta = 359;
    c->max_phi = 0;
    c->rate = 16000;
}

template <class C> void ysp_ssl_grid_cfg_read(C *c, ysp_local_cfg_t *section)
{
    ysp_cfg_value_int(section, "max_theta", &c->max_theta);
    ysp_cfg_value_int(section, "max_phi", &c->max_phi);
    ysp_cfg_value_int(section, "theta_step", &c->theta_step);
    ysp_cfg_value_int(section, "phi_step", &c->phi_step);
    ysp_cfg_value_int(section, "max_extp", &c->max_extp);
    ysp_cfg_value_int(section, "min_thetasub", &c->min_thetasub);
    ysp_cfg_value_float(section, "specsum_fs", &c->specsum_fs);
    ysp_cfg_value_float(section, "specsum_fe", &c->specsum_fe);
    ysp_cfg_value_float(section, "specsum_thresh", &c->specsum_thresh);
    ysp_cfg_value_int(section, "lt", &c->lt);
    ysp_cfg_value_int(section, "lf", &c->lf);
}

void ysp_ssl_band(float fs, float fe, int rate, int wins, int *ns, int *ne);

/* The band in bins and the grid limits; the estimators read the frames
 * bin-major. */
template <class C> void ysp_ssl_grid_cfg_derive(C *c, int wins)
{
    c->aspec.use_fftnbinfirst = 1;
    ysp_ssl_band(c->specsum_fs, c->specsum_fe, c->rate, wins, &c->specsum_ns, &c->specsum_ne);
    if (c->use_line) {
        c->max_theta = 180;
        c->max_phi = 0;
    } else {
        c->max_theta = 359;
    }
}

template <class C> ysp_ssl_grid_spec_t ysp_ssl_grid_cfg_spec(const C *c, int wins)
{
    ysp_ssl_grid_spec_t g{};
    g.max_theta = c->max_theta;
    g.theta_step = c->theta_step;
    g.max_phi = c->max_phi;
    g.phi_step = c->phi_step;
    g.mark = c->use_line ? YSP_SSL_MARK_GRID : YSP_SSL_MARK_AUTO;
    g.max_extp = c->max_extp;
    g.rate = c->rate;
    g.wins = wins;
    return g;
}

/* floor(v) as an int, saturated at the int range; NaN gives 0. */
int ysp_ssl_floor_int(double v);
/* ysp_ssl_band: the scored band of wins-point frames, first bin
 * max(1, floor(fs/rate*wins)) and end bin floor(fe/rate*wins), pulled to
 * wins/2 - 1 when it reaches wins/2. */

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
int ysp_ssl_cov_alloc(const ysp_aspec_t *aspec, int nmic, int lt, int lf, const ysp_ssl_cov_bufs_t *b);
void ysp_ssl_cov_free(const ysp_ssl_cov_bufs_t *b);

/* A frame appended to the held frames: what the caller does next. */
enum {
    YSP_SSL_COV_WAIT = 0,       /* the queue is still filling */
    YSP_SSL_COV_SCORE = 1,      /* score the held frames */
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
                       ysp_complex_t **(*frame)(ysp_queue_node_t *node), int ns, int ne, ysp_ssl_extp_t *grid,
                       int ngrid);

/* Fills the checked grid and prepares each point in the dispatcher with
 * its float angles; -1 when the estimator refuses a point. */
int ysp_ssl_grid_start_all(const ysp_ssl_grid_spec_t *spec, ysp_ssl_extp_t *grid, ysp_aspec_t *aspec);
/* Marks the maxima of the whole grid (one non-circular row for a linear
 * array) and selects the separated peaks into extp. */
void ysp_ssl_pick(ysp_ssl_extp_t *grid, int ngrid, int ntheta, int nphi, int use_line, int max_extp,
                  int min_thetasub, float thresh, ysp_ssl_extp_t *extp, int *extp_idx, int *nextp);

/* The parts of a localiser L (fields grid, extp_idx, extp, nextp, ntheta,
 * nphi, ngrid, aspec and the covariance buffers, named as in both) that
 * are made, picked and freed alike. */
template <class L> ysp_ssl_cov_bufs_t ysp_ssl_bufs_of(L *s)
{
    return {&s->cov, &s->win_t, &s->win_f, &s->inv_cov, &s->inv_tmp};
}

/* After the checks: the grid and result lists, the dispatcher for nbin
 * bins with every point started, and the covariance buffers for a matrix
 * of nmic. -1 after one diagnostic; the caller then frees with
 * ysp_ssl_grid_parts_free. */
template <class L, class C>
int ysp_ssl_grid_parts_new(L *s, C *cfg, const ysp_ssl_grid_spec_t *spec, int ntheta, int nphi, int ngrid,
                           int nbin, int nmic)
{
    s->ntheta = ntheta;
    s->nphi = nphi;
    s->ngrid = ngrid;
    s->grid = ysp_zalloc<ysp_ssl_extp_t>(ngrid);
    s->extp_idx = ysp_zalloc<int>(cfg->max_extp);
    s->extp = ysp_zalloc<ysp_ssl_extp_t>(cfg->max_extp);
    if (!s->grid || !s->extp_idx || !s->extp) {
        ysp_debug("no memory for %d points\n", ngrid);
        return -1;
    }
    s->aspec = ysp_aspec_new(&cfg->aspec, nbin, ngrid); /* says why when it fails */
    if (!s->aspec)
        return -1;
    ysp_aspec_reset(s->aspec);
    const ysp_ssl_cov_bufs_t b = ysp_ssl_bufs_of(s);
    if (ysp_ssl_grid_start_all(spec, s->grid, s->aspec) != 0 ||
        ysp_ssl_cov_alloc(s->aspec, nmic, cfg->lt, cfg->lf, &b) != 0)
        return -1;
    return 0;
}

template <class L> void ysp_ssl_grid_parts_free(L *s)
{
    const ysp_ssl_cov_bufs_t b = ysp_ssl_bufs_of(s);
    ysp_ssl_cov_free(&b);
    ysp_aspec_delete(s->aspec);
    free(s->grid);
    free(s->extp_idx);
    free(s->extp);
}

/* The peak picking over L's grid with its configuration's settings. */
template <class L> void ysp_ssl_pick_of(L *s)
{
    const auto *c = s->cfg;
    ysp_ssl_pick(s->grid, s->ngrid, s->ntheta, s->nphi, c->use_line, c->max_extp, c->min_thetasub,
                 c->specsum_thresh, s->extp, s->extp_idx, &s->nextp);
}

/* One covariance scoring of L's held frames (Msg keeps its spectrum in fft
 * and its queue node in queue_link). */
template <class Msg> ysp_complex_t **ysp_ssl_frame_of(ysp_queue_node_t *node)
{
    return reinterpret_cast<Msg *>(reinterpret_cast<char *>(node) - offsetof(Msg, queue_link))->fft;
}

template <class Msg, class L> void ysp_ssl_cov_score_of(L *s, int nmic, float *spec_out)
{
    const auto *c = s->cfg;
    const ysp_ssl_cov_step_t step = {s->aspec, nmic,     s->nbin,    c->lf,      s->cov,
                                     s->win_t, s->win_f, s->inv_cov, s->inv_tmp, spec_out};
    ysp_ssl_cov_score(&step, &s->msg_queue, ysp_ssl_frame_of<Msg>, c->specsum_ns, c->specsum_ne, s->grid,
                      s->ngrid);
}

#endif
