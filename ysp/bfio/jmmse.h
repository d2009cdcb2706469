#ifndef YSP_BFIO_JMMSE_H
#define YSP_BFIO_JMMSE_H
#include "ysp/core/cfg_file.h"
#include "ysp/core/complex.h"

/* Single-channel noise and residual-echo suppressor working in place on a
 * half spectrum of step+1 bins. Each feed counts the frame, measures the
 * power and Bark-band powers, updates the per-bin noise (and echo) power
 * estimates by its own rule, then runs the gain stage. The configuration
 * record is shared with the owner and read anew every frame. */

typedef struct {
    int rate;
    int step; /* highest bin; per-bin arrays have step entries */
    int nbands;
    float noise_suppress; /* dB, converted every frame */
    float beta;           /* lower bound of the noise-update weight */
    float init_sym;       /* initial comfort-noise floor */
    int max_range;        /* cap of the minimum-search window, frames */
    float noise_prob;     /* presence threshold of the detector */
    float echo_alpha;     /* per-frame decay of the echo estimate */
    float sed_alpha;
    float atcoe;
    float agc_level; /* linear from here on: update_local converts */
    float max_increase_step;
    float max_increase_step2;
    float max_decrease_step;
    float max_gain;
    float max_out_gain;
    int init_frame;
    int agc_init_frame;
    float max_init_increase_step;
    float max_init_increase_step2;
    float max_init_decrease_step;
    float init_max_alpha;
    float loudness_pow;
    float loudness_pow2;
    float agc_tolerance;
    float gc_gain;
    float km_update_thresh;
    float km_alpha;
    float km_beta;
    float pworg;
    float pvorg;
    float Maximun_Gain;
    float Maximun_Atten;
    int voice_init_cnt;
    int voice_frame;
    float voice_precent;
    float voice_alpha;
    float voice_alpha2;
    float voice_prob;
    float voice_thresh;
    unsigned char use_km_agc : 1;
    unsigned char use_voice_prob : 1;
    float echo_suppress;        /* dB, converted every frame */
    float echo_suppress_active; /* dB, converted every frame */
    float io_alpha;
    float init_tgt_eng;
    int smooth_frame;
    float smooth_scale;
    float tgt_gain_scale;
    float smooth_pframe_thresh;
    float smooth_pframe_thresh2;
    float smooth_decay;
    float smooth_percent;
    float max_smooth_gain;
    float min_smooth_gain;
    float down_percent;
    float down_frame; /* whole number */
    float down_scale;
    float max_down_gain;
    float min_down_gain;
    float down_thresh;
    float down_cnt; /* whole number */
    float agc_mask_thresh;
    float agc_mask_scale;
    float agc_mask_scale2;
    float agc_pframe_thresh;
    float echo_agc_pframe_thresh;
    float loudness_thresh;
    float rate_scale;
    int loudness_frame;
    float entropy_clip_s; /* whole number of Hz */
    float entropy_clip_e; /* whole number of Hz */
    float entropy_thresh;
    float agc_entropy_thresh;
    float echo_agc_entropy_thresh;
    int agc_entropy_cnt;
    int echo_agc_entropy_cnt;
    float b_agc_scale;
    float loudness_thresh2;
    int loudness_frame2;
    float agc_mean_mask_thresh;
    float echo_agc_mean_mask_thresh;
    int agc_mask_cnt;
    int echo_agc_mask_cnt;
    unsigned char use_echonoise : 1;
    unsigned char use_bank : 1;
    unsigned char use_logmmse : 1;
    unsigned char use_imcra_org : 1;
    unsigned char use_agc : 1;
    unsigned char use_cnon : 1;
    unsigned char use_sed : 1;
    unsigned char use_sed2 : 1;
    unsigned char use_agc_smooth : 1;
    unsigned char use_down_agc : 1;
    unsigned char use_agc_mask : 1;
    unsigned char use_pre_loudness : 1;
} ysp_jmmse_cfg_t;

/* Each bin i below nbins lies between bands left_band[i] and
 * left_band[i] + 1 with the two weights (summing to 1). */
typedef struct {
    int *left_band;
    int *right_band;
    float *left_weight;
    float *right_weight;
    int nbands;
    int nbins;
} ysp_jmmse_xfilterbank_t;

typedef struct {
    ysp_jmmse_cfg_t *cfg;          /* shared, not owned */
    int nframe;                    /* up to 20000 */
    ysp_jmmse_xfilterbank_t *bank; /* with use_bank, else null */
    int nall;                      /* step, plus nbands with the filterbank */
    float noise_eps;               /* 1e-9 */
    int *nupdate;                  /* [step] noise updates per bin, up to 20000 */
    /* [nall]: bins first, band values after them */
    float *noise;
    float *echo;
    float *power;
    float *prev_clean;
    float *prior_snr;
    float *post_snr;
    float *gain; /* at least step+1 entries: owners read it by bin */
    float *speech_prob;
    float *floor_gain;
    float *snr_smooth; /* [nbands] with the filterbank, else [step] */
    /* minimum-statistics detector */
    int nseen;                   /* up to 20000 */
    int window_count;            /* up to 20000 */
    float *smooth_power;         /* [step] */
    float *min_power;            /* [step] minimum over this and the last window */
    float *tmp_min_power;        /* [step] minimum over this window */
    unsigned char *noise_update; /* [step] 1 where speech is likely */
    float *cn_power;             /* [step] */
    float *cn_floor;             /* [step] comfort-noise power */
    float *level_weight;         /* [step] */
    /* gain control */
    float level_avg;  /* long-term level, compressed */
    float level_norm; /* running normaliser of level_avg */
    float prev_level;
    float gain_ceiling; /* grows with speech up to max_gain */
    float level_gain;
    float *energy_hist; /* [smooth_frame] with use_agc_smooth */
    float target_energy;
    int hist_fill;   /* to fill before the first target; -1 after */
    int hist_refill; /* to refill before the next target */
    int boost_hold;
    float *down_hist; /* [down_frame] with use_down_agc */
    float down_gain;
    int down_fill;
    int down_count; /* below 0 the down gain is released */
    int loud_hold;  /* kept across resets */
    int quiet_hold; /* kept across resets */
    int init_count;
    float *entropy_bins;   /* [step+1] when an entropy threshold is set */
    float *entropy_groups; /* [2*step] likewise */
    int mask_hold;
    int echo_mask_hold;
    int entropy_hold;
    unsigned int seed; /* comfort-noise generator */
    float frame_prob;
    unsigned char sp_sil : 1; /* 1 while the loudspeaker reference is silent */
} ysp_jmmse_t;

int ysp_jmmse_cfg_init(ysp_jmmse_cfg_t *cfg);
int ysp_jmmse_cfg_clean(ysp_jmmse_cfg_t *cfg);
/* Reads every key present (ancestors included), then converts agc_level,
 * max_gain and the step limits to linear per-frame factors. The conversion
 * is applied to whatever the record holds, so a second call converts the
 * converted values again. */
int ysp_jmmse_cfg_update_local(ysp_jmmse_cfg_t *cfg, ysp_local_cfg_t *section);
int ysp_jmmse_cfg_update(ysp_jmmse_cfg_t *cfg);

/* Null with a diagnostic when nbands < 2, rate <= 0, nbins < 1 or memory
 * runs out. */
ysp_jmmse_xfilterbank_t *ysp_jmmse_xfilterbank_new(int nbands, int rate, int nbins);
void ysp_jmmse_xfilterbank_delete(ysp_jmmse_xfilterbank_t *bank);
/* out[0..nbands-1] = weighted sums of a[0..nbins-1] */
void ysp_jmmse_xfilterbank_band_sum(const ysp_jmmse_xfilterbank_t *bank, const float *a, float *out);
/* out[0..nbins-1] from band values c[0..nbands-1] */
void ysp_jmmse_xfilterbank_interp(const ysp_jmmse_xfilterbank_t *bank, const float *c, float *out);

/* Null with a diagnostic when step < 1, rate <= 0, nbands < 2 with
 * use_bank, or memory runs out. The sizing fields (step, nbands, use_bank)
 * must not change while the object lives. */
ysp_jmmse_t *ysp_jmmse_new(ysp_jmmse_cfg_t *cfg);
void ysp_jmmse_reset(ysp_jmmse_t *sup);
void ysp_jmmse_delete(ysp_jmmse_t *sup);
void ysp_jmmse_set_sp_sil(ysp_jmmse_t *sup, int v);

/* X: step+1 bins, changed in place. Vectors are indexed by bin. */
void ysp_jmmse_denoise(ysp_jmmse_t *sup, ysp_complex_t *X);
void ysp_jmmse_flush_denoise_mask(ysp_jmmse_t *sup, ysp_complex_t *X);
/* A bin with cohv <= 0 also updates its noise (NaN does not count). */
void ysp_jmmse_feed_cohv(ysp_jmmse_t *sup, ysp_complex_t *X, const float *cohv);
/* Updates every bin with (1 - mask) times its power; mask may be null. */
void ysp_jmmse_feed_mask(ysp_jmmse_t *sup, ysp_complex_t *X, const float *mask);
void ysp_jmmse_feed_echo_denoise(ysp_jmmse_t *sup, ysp_complex_t *X, const float *echo_pow);
/* mask may be null. */
void ysp_jmmse_feed_echo_denoise4(ysp_jmmse_t *sup, ysp_complex_t *X, const float *echo_pow,
                                  const float *mask);
/* Gains only: X is not written. */
void ysp_jmmse_flush_mask(ysp_jmmse_t *sup, ysp_complex_t *X, const float *echo_pow);

/* Stages of a feed. */
void ysp_jmmse_analysis(ysp_jmmse_t *sup, const ysp_complex_t *X);
void ysp_jmmse_update_noise_prob(ysp_jmmse_t *sup);
/* Gain stage, noise only (flush) and with residual echo (flush2). apply = 0
 * computes the gains and leaves X alone; mask (may be null) goes to the
 * gain control. */
void ysp_jmmse_flush(ysp_jmmse_t *sup, ysp_complex_t *X, int apply, const float *mask);
void ysp_jmmse_flush2(ysp_jmmse_t *sup, ysp_complex_t *X, int apply, const float *mask);

/* -E1(x) for x > 0; x = 0 gives -22.44863524504972. */
double ysp_jmmse_expp(double x);
/* One frame whose noise follows 1 - mask; the gains come back in mask
 * (bins 1..step-1) and X is left alone. */
void ysp_jmmse_update_mask(ysp_jmmse_t *sup, ysp_complex_t *X, float *mask);

/* Gain control of one suppressed frame (bins 1..step-1 scaled in place);
 * mask may be null. */
void ysp_jmmse_agc(ysp_jmmse_t *sup, float pframe, ysp_complex_t *X, const float *mask);
/* Spectral entropy of the current power spectrum; needs the entropy work
 * arrays. */
float ysp_jmmse_entropy(ysp_jmmse_t *sup);
/* Ascending sort of a[low..high]. */
void _quickSort(float *a, int low, int high);

#endif
