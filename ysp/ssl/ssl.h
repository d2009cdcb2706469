#ifndef YSP_SSL_SSL_H
#define YSP_SSL_SSL_H
#include "ysp/core/cfg_file.h"
#include "ysp/core/complex.h"
#include "ysp/core/fft/stft2.h"
#include "ysp/core/main_cfg.h"
#include "ysp/core/queue.h"
#include "ysp/core/source.h"
#include "ysp/ssl/aspec.h"
#include "ysp/ssl/ssl_grid.h"

/* Block localiser over multichannel 16-bit PCM: frames the channels with
 * its own STFT, sums every grid direction's scores over a band and over a
 * block of notify_len samples, and reports the block's best directions
 * once when the best sum exceeds min_energy. */

typedef struct {
    ysp_main_cfg_t *main_cfg; /* owner when loaded from a text file */
    ysp_mbin_cfg_t *mbin_cfg; /* owner when loaded from a pack */
    ysp_stft2_cfg_t stft2;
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
    float notify_time; /* block length, ms */
    float min_energy;
    int notify_len; /* block length, samples per channel */
    int rate;
    unsigned int use_stft2 : 1;
    unsigned int use_line : 1;
} ysp_ssl_cfg_t;

int ysp_ssl_cfg_init(ysp_ssl_cfg_t *cfg);
int ysp_ssl_cfg_clean(ysp_ssl_cfg_t *cfg);
int ysp_ssl_cfg_update_local(ysp_ssl_cfg_t *cfg, ysp_local_cfg_t *section);
/* Also selects the estimators' bin-major forms: the STFT's frames are bin-major. */
int ysp_ssl_cfg_update(ysp_ssl_cfg_t *cfg);
int ysp_ssl_cfg_update2(ysp_ssl_cfg_t *cfg, ysp_source_loader_t *loader);
/* From a text file, or from the item "./cfg" of a pack; null when loading fails. */
ysp_ssl_cfg_t *ysp_ssl_cfg_new(const char *path);
int ysp_ssl_cfg_delete(ysp_ssl_cfg_t *cfg);
ysp_ssl_cfg_t *ysp_ssl_cfg_new_bin(const char *path);
int ysp_ssl_cfg_delete_bin(ysp_ssl_cfg_t *cfg);

/* A block's report: extp[0] is the best direction. The return value is not used. */
typedef int (*ysp_ssl_block_notify_f)(void *user, ysp_ssl_extp_t *extp);

typedef struct {
    ysp_ssl_cfg_t *cfg; /* not owned */
    ysp_stft2_t *stft2;
    int nmic;
    int nbin;
    ysp_queue_t msg_queue; /* held frames, oldest first; kept across blocks */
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
    int nsample; /* samples per channel in the current block */
    void *ths;
    ysp_ssl_block_notify_f notify;
} ysp_ssl_t;

/* Derives notify_len again from rate and notify_time, which the owner may
 * have written after loading. Null after a diagnostic for an STFT or grid
 * that cannot be made, lt < 0, an "aspec" microphone count other than the
 * STFT's channel count, or an estimator that cannot be created. */
ysp_ssl_t *ysp_ssl_new(ysp_ssl_cfg_t *cfg);
int ysp_ssl_delete(ysp_ssl_t *ssl);
int ysp_ssl_set_notify(ysp_ssl_t *ssl, void *user, ysp_ssl_block_notify_f notify);
/* data: nmic channels of n samples (null when n is 0). -1 for n < 0. */
int ysp_ssl_feed_count(ysp_ssl_t *ssl, short **data, int n, int is_end);

/* The STFT's frame callback; pos is not used. */
int ysp_ssl_on_stft2(void *ssl, ysp_stft2_msg_t *msg, int pos, int is_end);
void ysp_ssl_flush_aspec_lt(ysp_ssl_t *ssl);
void ysp_ssl_flush_spec_ssl(ysp_ssl_t *ssl);

#endif
