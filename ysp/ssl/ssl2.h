#ifndef YSP_SSL_SSL2_H
#define YSP_SSL_SSL2_H
#include "ysp/core/cfg_file.h"
#include "ysp/core/complex.h"
#include "ysp/core/hoard.h"
#include "ysp/core/queue.h"
#include "ysp/ssl/aspec.h"
#include "ysp/ssl/ssl_grid.h"

/* Grid localiser over an engine's spectra: every grid direction's scores
 * summed over a band of bins and over a window of frames, the strongest
 * separated directions picked at the end of each online window or at an
 * end mark. Covariance estimators see Hanning-smoothed covariances over
 * neighbouring frames and bins. */

typedef struct {
    int wins; /* frame length; frames advance wins/2 samples */
    ysp_aspec_cfg_t aspec;
    int theta_step;
    int phi_step;
    int max_extp;
    int min_thetasub;
    float specsum_fs;
    float specsum_fe;
    int specsum_ns; /* first scored bin */
    int specsum_ne; /* end bin, exclusive */
    float specsum_thresh;
    int lf;
    int lt;
    int max_theta; /* derived: 359, or 180 with use_line */
    int max_phi;
    int rate;
    int online_tms;
    int online_frame; /* frames of an online window */
    unsigned int use_line : 1;
    unsigned int use_online : 1;
} ysp_ssl2_cfg_t;

int ysp_ssl2_cfg_init(ysp_ssl2_cfg_t *cfg);
int ysp_ssl2_cfg_clean(ysp_ssl2_cfg_t *cfg);
int ysp_ssl2_cfg_update_local(ysp_ssl2_cfg_t *cfg, ysp_local_cfg_t *section);
/* Also selects the estimators' bin-major forms: the frames are held bin-major. */
int ysp_ssl2_cfg_update(ysp_ssl2_cfg_t *cfg);

typedef struct {
    ysp_queue_node_t pool_link; /* the pool's; first */
    ysp_queue_node_t queue_link;
    ysp_complex_t **fft; /* [nbin][nmic] */
} ysp_ssl2_msg_t;

typedef struct {
    ysp_ssl2_cfg_t *cfg; /* shared */
    ysp_hoard_t msg_hoard;
    int nmic;
    int nbin;
    ysp_queue_t msg_queue; /* held frames, oldest first */
    ysp_complex_t *cov;    /* covariance path only */
    float *win_t;
    float *win_f;
    ysp_complex_t *inv_cov; /* estimators that read the inverse only */
    double *inv_tmp;
    ysp_aspec_t *aspec;
    ysp_ssl_extp_t *grid;
    int *extp_idx;
    ysp_ssl_extp_t *extp;
    int nextp;
    int ntheta;
    int nphi;
    int ngrid;
    float *spec_out;
    uint64_t nframe; /* frames scored since the reset */
    int online_cnt;  /* frames still missing in the online window */
    void *ths;
    ysp_ssl_notify_f notify;
} ysp_ssl2_t;

/* Null after a diagnostic for a grid the localiser cannot mark, lt < 0, or
 * an estimator that cannot be created. */
ysp_ssl2_t *ysp_ssl2_new(ysp_ssl2_cfg_t *cfg);
int ysp_ssl2_delete(ysp_ssl2_t *ssl);
int ysp_ssl2_reset(ysp_ssl2_t *ssl);
int ysp_ssl2_set_notify(ysp_ssl2_t *ssl, void *user, ysp_ssl_notify_f notify);
/* fft: nmic rows of nbin values (feed_fft) or nbin rows of nmic values
 * (feed_fft2); null with is_end marks the end of a stream without a frame. */
void ysp_ssl2_feed_fft(ysp_ssl2_t *ssl, ysp_complex_t **fft, int is_end);
void ysp_ssl2_feed_fft2(ysp_ssl2_t *ssl, ysp_complex_t **fft, int is_end);

ysp_ssl2_msg_t *ysp_ssl2_msg_new(ysp_ssl2_t *ssl);
int ysp_ssl2_msg_delete(ysp_ssl2_t *ssl, ysp_ssl2_msg_t *msg);
void ysp_ssl2_flush_aspec(ysp_ssl2_t *ssl, ysp_ssl2_msg_t *msg);
void ysp_ssl2_flush_aspec_lt(ysp_ssl2_t *ssl);
void ysp_ssl2_flush_spec_ssl2(ysp_ssl2_t *ssl);

#endif
