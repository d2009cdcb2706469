#ifndef YSP_SSL_MASKSSL2_H
#define YSP_SSL_MASKSSL2_H
#include "ysp/core/cfg_file.h"
#include "ysp/core/complex.h"
#include "ysp/core/hoard.h"
#include "ysp/core/queue.h"
#include "ysp/core/source.h"
#include "ysp/ssl/maskaspec.h"
#include "ysp/ssl/ssl_grid.h"

/* Windowed mask localiser: keeps the last online_frame frames of an
 * engine's spectra and speech masks, and every online_frame_step frames
 * scores the grid over the window, picks the strongest separated directions
 * and reports them through the notify callback inside the feed. Options:
 * after a silent frame only the newer frames count (use_sil_delay); a
 * two-row grid over two microphone geometries gives each result the azimuth
 * seen by the second one in phi (use_simple_phi); a single reported azimuth
 * is steadied by a start delay and a confirmation count (use_smooth). */

typedef struct {
    int wins;
    int rate;
    ysp_maskaspec_cfg_t maskaspec;
    int theta_step;
    int phi_step;
    int max_theta;
    int min_theta;
    int max_phi; /* two-row grid: elevation of the first row */
    int min_phi; /* two-row grid: elevation of the second row */
    int max_extp;
    int min_thetasub;
    float specsum_fs; /* band edges, Hz */
    float specsum_fe;
    int specsum_ns; /* first band bin */
    int specsum_ne; /* bin after the band */
    float specsum_thresh;
    float specsum_thresh2;
    int online_frame;      /* window length, frames */
    int online_frame_step; /* frames dropped after each evaluation */
    float smooth_theta;
    int smooth_cnt;
    int delay_cnt;
    int freq_skip;
    unsigned int use_line : 1;
    unsigned int use_smooth : 1;
    unsigned int use_sil_delay : 1;
    unsigned int use_each_comp : 1;
    unsigned int use_simple_phi : 1;
    unsigned int use_spec_k2 : 1;
} ysp_maskssl2_cfg_t;

int ysp_maskssl2_cfg_init(ysp_maskssl2_cfg_t *cfg);
int ysp_maskssl2_cfg_clean(ysp_maskssl2_cfg_t *cfg);
/* The keys present, then the "maskaspec" sub-section (also from ancestors). */
int ysp_maskssl2_cfg_update_local(ysp_maskssl2_cfg_t *cfg, ysp_local_cfg_t *section);
/* The scorer's update, then the band bins. */
int ysp_maskssl2_cfg_update(ysp_maskssl2_cfg_t *cfg);
int ysp_maskssl2_cfg_update2(ysp_maskssl2_cfg_t *cfg, ysp_source_loader_t *loader);

/* One frame of the window. */
typedef struct {
    ysp_queue_node_t hoard_n;
    ysp_queue_node_t q_n;
    ysp_complex_t **fft; /* [nbin][nmic] */
    float *mask;         /* [nbin] */
    float *spec;         /* [ngrid] band sums of the frame's scores; spec[0] -1: not scored */
    float **bin_spec;    /* [nbin][ngrid] scores on arrival (use_each_comp), else null */
} ysp_maskssl2_msg_t;

typedef struct {
    ysp_maskssl2_cfg_t *cfg; /* not owned */
    int nmic;
    int nbin;
    ysp_hoard_t msg_hoard;
    ysp_queue_t msg_queue;        /* the window, oldest first */
    float *scov_wsum, *ncov_wsum; /* [nbin]; covariance estimators only */
    ysp_complex_t **scov, **ncov; /* [nbin][nmic * nmic]; covariance estimators only */
    ysp_complex_t *inv_ncov;      /* [nmic * nmic]; maskmvdr only */
    double *inv_work;             /* 2 nmic * nmic complex doubles; maskmvdr only */
    ysp_maskaspec_t *maskaspec;
    ysp_ssl_extp_t *grid;
    int *extp_idx;
    ysp_ssl_extp_t *extp;
    int nextp;
    int ntheta, nphi, ngrid;
    uint64_t nframe; /* frames fed since the reset */
    ysp_ssl_notify_f notify;
    void *user;
    float last_theta; /* -1 nothing reported yet, -2 start delay running or just over */
    float cand_theta;
    int hold_cnt;
    int delay;
    int sil_cnt;
    float *spec_k2;       /* [ngrid]; use_spec_k2 only */
    ysp_ssl_extp_t *pick; /* [max_extp] picks of the two-row picker's selections */
} ysp_maskssl2_t;

/* Null, with one diagnostic, for a window or step that cannot slide
 * (online_frame < 1, online_frame_step outside 1 .. online_frame), a
 * freq_skip < 1, band bins outside 0 .. nbin, a grid the shared grid check
 * refuses, a grid direction the scorer cannot start (maskzds azimuths off
 * its scan circle, a two-row grid without a second geometry), or when
 * memory runs out. */
ysp_maskssl2_t *ysp_maskssl2_new(ysp_maskssl2_cfg_t *cfg);
int ysp_maskssl2_delete(ysp_maskssl2_t *obj);
int ysp_maskssl2_reset(ysp_maskssl2_t *obj);
int ysp_maskssl2_set_notify(ysp_maskssl2_t *obj, void *user, ysp_ssl_notify_f fn);
/* One frame: bin-major spectra (nbin rows of nmic), or channel-major
 * (nmic rows of nbin) for _fft2, and nbin mask values; fft may be null
 * (no frame). is_end marks a frame without speech or the end of input. */
void ysp_maskssl2_feed_fft(ysp_maskssl2_t *obj, ysp_complex_t **fft, const float *mask, int is_end);
void ysp_maskssl2_feed_fft2(ysp_maskssl2_t *obj, ysp_complex_t **fft, const float *mask, int is_end);

/* Internal steps, exposed for the owner's tests. */
ysp_maskssl2_msg_t *ysp_maskssl2_msg_new(ysp_maskssl2_t *obj);
int ysp_maskssl2_msg_delete(ysp_maskssl2_t *obj, ysp_maskssl2_msg_t *msg);
/* Adds one frame to the window's sums (a null message adds nothing). */
void ysp_maskssl2_flush_spec(ysp_maskssl2_t *obj, ysp_maskssl2_msg_t *msg);
/* Evaluates the window's sums and picks the peaks. */
void ysp_maskssl2_flush_spec(ysp_maskssl2_t *obj);
void ysp_maskssl2_flush_spec_ssl(ysp_maskssl2_t *obj);
void ysp_maskssl2_flush_spec_ssl2(ysp_maskssl2_t *obj);
void ysp_maskssl2_notify_data(ysp_maskssl2_t *obj);

#endif
