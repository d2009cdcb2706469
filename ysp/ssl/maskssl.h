#ifndef YSP_SSL_MASKSSL_H
#define YSP_SSL_MASKSSL_H
#include "ysp/core/cfg_file.h"
#include "ysp/core/complex.h"
#include "ysp/core/source.h"
#include "ysp/ssl/maskaspec.h"
#include "ysp/ssl/ssl_grid.h"

/* Mask localiser: finds the talker's direction from an engine's spectra and
 * per-bin speech mask. Covariance estimators sum mask-weighted speech and
 * noise outer products per bin and score the grid once per window; the
 * spectrum estimator scores every frame. Online, a window is online_frame
 * frames and is reported through the notify callback inside the feed (an
 * end flag closes it early, reported when at least half full); otherwise an
 * end flag evaluates everything since the reset and leaves the picks in
 * extp / nextp. */

typedef struct {
    int wins;
    int rate;
    ysp_maskaspec_cfg_t maskaspec;
    int theta_step;
    int phi_step;
    int max_theta;
    int max_phi;
    int max_extp;
    int min_thetasub;
    float specsum_fs; /* band edges, Hz */
    float specsum_fe;
    int specsum_ns; /* first band bin */
    int specsum_ne; /* bin after the band */
    float specsum_thresh;
    int online_tms;
    int online_frame; /* online window, frames */
    unsigned int use_line : 1;
    unsigned int use_online : 1;
} ysp_maskssl_cfg_t;

int ysp_maskssl_cfg_init(ysp_maskssl_cfg_t *cfg);
int ysp_maskssl_cfg_clean(ysp_maskssl_cfg_t *cfg);
/* The keys present, then the "maskaspec" sub-section (also from ancestors). */
int ysp_maskssl_cfg_update_local(ysp_maskssl_cfg_t *cfg, ysp_local_cfg_t *section);
/* The scorer's update, then the band bins and the online window in frames. */
int ysp_maskssl_cfg_update(ysp_maskssl_cfg_t *cfg);
int ysp_maskssl_cfg_update2(ysp_maskssl_cfg_t *cfg, ysp_source_loader_t *loader);

typedef struct {
    ysp_maskssl_cfg_t *cfg; /* not owned */
    int nmic;
    int nbin;
    float *scov_wsum, *ncov_wsum; /* [nbin]; covariance estimators only */
    ysp_complex_t **scov, **ncov; /* [nbin][nmic * nmic] raw window sums; covariance estimators only */
    ysp_complex_t *inv_ncov;      /* [nmic * nmic]; maskmvdr only */
    double *inv_work;             /* 2 nmic * nmic complex doubles; maskmvdr only */
    ysp_maskaspec_t *maskaspec;
    ysp_ssl_extp_t *grid;
    int *extp_idx;
    ysp_ssl_extp_t *extp;
    int nextp;
    int ntheta, nphi, ngrid;
    uint64_t nframe; /* frames fed since the reset */
    int online_cnt;
    ysp_ssl_notify_f notify;
    void *user;
    ysp_complex_t *scov_tmp, *ncov_tmp; /* [nmic * nmic] a bin's normalised sums */
    float *spec_k2;                     /* [ngrid] a bin's scores */
    ysp_complex_t fft_bin[64];          /* a bin of channel-major spectra */
} ysp_maskssl_t;

/* Null, with one diagnostic, for more than 64 microphones, a grid the
 * shared grid check refuses, a grid direction the scorer cannot start
 * (maskzds azimuths off its scan circle), band bins outside the spectrum,
 * a negative online window, or when memory runs out. */
ysp_maskssl_t *ysp_maskssl_new(ysp_maskssl_cfg_t *cfg);
int ysp_maskssl_delete(ysp_maskssl_t *obj);
/* Clears the window and the frame count; the scorer and callback stay. */
int ysp_maskssl_reset(ysp_maskssl_t *obj);
int ysp_maskssl_set_notify(ysp_maskssl_t *obj, void *user, ysp_ssl_notify_f fn);
/* One frame: bin-major spectra (nbin rows of nmic), or channel-major (nmic
 * rows of nbin) for _fft2, with nbin mask values; fft may be null (no
 * frame). is_end marks a frame without speech or the end of input. */
void ysp_maskssl_feed_fft(ysp_maskssl_t *obj, ysp_complex_t **fft, const float *mask, int is_end);
void ysp_maskssl_feed_fft2(ysp_maskssl_t *obj, ysp_complex_t **fft, const float *mask, int is_end);

/* Internal steps, exposed for the owner's tests: accumulate a frame if
 * given, then with is_end evaluate the window and pick. */
void ysp_maskssl_flush_spec(ysp_maskssl_t *obj, ysp_complex_t **fft, const float *mask, int is_end);
void ysp_maskssl_flush_spec2(ysp_maskssl_t *obj, ysp_complex_t **fft, const float *mask, int is_end);
void ysp_maskssl_flush_spec_ssl(ysp_maskssl_t *obj);

#endif
