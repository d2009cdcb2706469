#ifndef YSP_BFIO_MASK_BF_H
#define YSP_BFIO_MASK_BF_H
#include "ysp/core/cfg_file.h"
#include "ysp/core/complex.h"

/* Beamformer driven by time-frequency masks. Per frame it classifies the
 * frame as speech, noise or mixed, picks the reference microphone by SNR,
 * keeps mask-weighted speech and noise covariances per bin (one set while the
 * loudspeaker reference is silent, one while it is active: the _e fields),
 * recomputes MVDR or GEV weights for one group of bins and leaves the output
 * spectrum in out. Spectra are channel-major: x[i][k] is microphone i, bin k. */

/* The feed gathers a bin's microphone vector into a fixed array. */
enum { YSP_MASK_BF_MAX_CHANNEL = 64 };

typedef struct {
    int wins;
    int rate;
    int channel; /* nmic; set by the owner through ysp_mask_bf_cfg_set_channel */
    int refchannel;
    /* Given in Hz, bins after the update. */
    int clip_s;
    int clip_e;
    int low_bin; /* statistics band [low_bin, high_bin) */
    int high_bin;
    int en_low_bin; /* entropy band [en_low_bin, en_high_bin) */
    int en_high_bin;
    float post_clip;
    float post_clip_e;
    float init_post_clip;
    int init_cnt;
    float zeta;
    float s_power_thresh;
    float n_power_thresh;
    float s_frame_thresh;
    float s_bin_thresh;
    float n_bin_thresh;
    float En_thresh;
    float scov_alpha;
    float ncov_alpha;
    float s_frame_thresh_e;
    float s_bin_thresh_e;
    float n_bin_thresh_e;
    float En_thresh_e;
    float scov_alpha_e;
    float ncov_alpha_e;
    float msc_low_thresh;
    float msc_high_thresh;
    float snr_thresh;
    float gamma;
    float eye;
    int rss_iter;
    int update_w_cnt;
    float reg;
    float eps;
    float init_eps;
    /* Owned lists; every other list has snr_acc_tuple_n + 1 rows when
     * snr_acc_tuple is given. */
    float *snr_acc_tuple;
    float *scov_alpha_tuple;
    float *s_frame_thresh_tuple;
    float *s_bin_thresh_tuple;
    float *n_bin_thresh_tuple;
    float *En_thresh_tuple;
    int snr_acc_tuple_n;
    int nbin;         /* wins/2 + 1 */
    int channel2;     /* channel * channel */
    int *w_group_tbl; /* owned, nbin: weight-update group of each bin */
    unsigned char use_ref_change : 1;
    unsigned char use_tik_reg : 1;
    unsigned char use_mvdr : 1;
    unsigned char use_gev : 1;
    unsigned char use_gev_norm : 1;
    unsigned char use_phase_corr : 1;
    unsigned char use_phase_corr2 : 1;
} ysp_mask_bf_cfg_t;

typedef void (*ysp_mask_bf_notify_f)(void *ths, ysp_complex_t *out);

typedef struct {
    ysp_mask_bf_cfg_t *cfg; /* not owned */
    float *smask;
    float *nmask;
    float *post_mask;
    float **pow; /* nmic x nbin, written inside the statistics band */
    float *spow;
    float *npow;
    float *smask_pow;
    float *nmask_pow;
    int *sbin_sel;
    int *nbin_sel;
    float *ent_pow;  /* nbin */
    float *ent_band; /* wins */
    float scov_alpha;
    ysp_complex_t *tmp;       /* max(2 nmic2, nbin) */
    double *tmp2;             /* max(2 nmic2, nbin) complex doubles: solver work */
    ysp_complex_t **inst_cov; /* nbin x nmic2, element (i, j) at i*nmic + j */
    ysp_complex_t **msc_cov;
    ysp_complex_t **scov_sum;
    ysp_complex_t **ncov_sum;
    ysp_complex_t **scov_sum_e;
    ysp_complex_t **ncov_sum_e;
    ysp_complex_t **scov;
    ysp_complex_t **ncov;
    ysp_complex_t *tmp_mat;  /* nmic2 */
    ysp_complex_t *tmp_mat2; /* nmic2 */
    ysp_complex_t **ovec;    /* nbin x nmic */
    ysp_complex_t **ovec2;
    ysp_complex_t **w;
    ysp_complex_t **w2;
    ysp_complex_t *tmp_vec; /* nmic */
    ysp_complex_t *out;     /* nbin */
    float *scov_wsum;
    float *ncov_wsum;
    float *scov_wsum_e;
    float *ncov_wsum_e;
    int *scov_cnt;
    int *ncov_cnt;
    float *spow_sum;
    float *npow_sum;
    float *spow_sum_e;
    float *npow_sum_e;
    float *ch_spow;
    float *ch_npow;
    float *ch_snr;
    float snr;
    float snr_e;
    float msc;
    float smask_sum;
    float nmask_sum;
    float smask_sum_e;
    float nmask_sum_e;
    int refchannel;
    int nframe;
    int w_group;
    int *w_valid;
    int speech_frame;
    void *notify_ths;
    ysp_mask_bf_notify_f notify;
} ysp_mask_bf_t;

int ysp_mask_bf_cfg_init(ysp_mask_bf_cfg_t *cfg);
int ysp_mask_bf_cfg_clean(ysp_mask_bf_cfg_t *cfg);
/* -1 when a list's length does not fit snr_acc_tuple; the lists read so far
 * stay for clean. */
int ysp_mask_bf_cfg_update_local(ysp_mask_bf_cfg_t *cfg, ysp_local_cfg_t *section);
/* -1 unless 1 <= update_w_cnt <= nbin. */
int ysp_mask_bf_cfg_update(ysp_mask_bf_cfg_t *cfg);
void ysp_mask_bf_cfg_set_channel(ysp_mask_bf_cfg_t *cfg, int channel);

/* Null when the configuration cannot drive the object: channel outside
 * 1 .. 64, refchannel outside the channels, an empty statistics band, a
 * band past nbin, snr_acc_tuple without all five row lists, no update. */
ysp_mask_bf_t *ysp_mask_bf_new(ysp_mask_bf_cfg_t *cfg);
void ysp_mask_bf_delete(ysp_mask_bf_t *mb);
void ysp_mask_bf_reset(ysp_mask_bf_t *mb);

/* Frame statistics, classification, bin selection and reference choice. */
void ysp_mask_bf_update(ysp_mask_bf_t *mb, ysp_complex_t **x, int is_ref_silent);
float ysp_mask_bf_entropy(ysp_mask_bf_t *mb, ysp_complex_t *y);
void ysp_mask_bf_get_ref_channel_snr(ysp_mask_bf_t *mb, int is_ref_silent);

/* One frame: x is nmic rows of nbin values; the speech mask is required,
 * the noise mask (null: 1 - speech mask) and the post mask (null: the
 * speech mask) are optional. The output spectrum is left in out and handed
 * to notify when one is set. Allocates nothing. */
void ysp_mask_bf_feed(ysp_mask_bf_t *mb, ysp_complex_t **x, const float *smask, const float *nmask,
                      const float *post_mask, int is_ref_silent);
/* The frame's outer products, coherence covariance, speech and noise
 * accumulators of the selected state and the normalised scov / ncov. */
void ysp_mask_bf_feed_covm(ysp_mask_bf_t *mb, ysp_complex_t **x, int is_ref_silent);
void ysp_mask_bf_feed_mvdr(ysp_mask_bf_t *mb, ysp_complex_t **x);
void ysp_mask_bf_feed_gev(ysp_mask_bf_t *mb, ysp_complex_t **x);
/* Weights of bin k; -1, with the weights (and the GEV steering vector) left
 * as they were, when the loaded noise matrix is singular or the MVDR
 * normaliser is 0 or not finite. */
int ysp_mask_bf_update_mvdr_w(ysp_mask_bf_t *mb, int k);
int ysp_mask_bf_update_mvdr_w2(ysp_mask_bf_t *mb, int k);
int ysp_mask_bf_update_gev_w(ysp_mask_bf_t *mb, int k);
/* Rescales the GEV weights of bin k to sqrt(|w^H N^2 w| / nmic) / (|w^H N w| + 1e-9). */
void ysp_mask_bf_update_gev_w_nrom(ysp_mask_bf_t *mb, int k);
/* y = blend of w^H xk and w2^H xk by the coherence msc. */
void ysp_mask_bf_output_fft_k2(ysp_mask_bf_t *mb, ysp_complex_t *xk, ysp_complex_t *y, int k);

#endif
