#ifndef YSP_ENGINES_VBOXEBF3_CFG_H
#define YSP_ENGINES_VBOXEBF3_CFG_H
#include "ysp/bfio/bankfeat.h"
#include "ysp/bfio/bf.h"
#include "ysp/bfio/covm.h"
#include "ysp/bfio/equalizer.h"
#include "ysp/bfio/gain_controller.h"
#include "ysp/bfio/jmmse.h"
#include "ysp/bfio/kalman.h"
#include "ysp/bfio/mask_bf.h"
#include "ysp/bfio/nlms.h"
#include "ysp/bfio/rls.h"
#include "ysp/core/cfg_file.h"
#include "ysp/core/complex.h"
#include "ysp/core/main_cfg.h"
#include "ysp/core/source.h"
#include "ysp/nnet/gainnet2_cfg.h"
#include "ysp/nnet/gainnet7_cfg.h"
#include "ysp/nnet/gainnet_cfg.h"
#include "ysp/ssl/maskssl.h"
#include "ysp/ssl/maskssl2.h"

/* Configuration of the reference voice engine, from a text file or a
 * resource pack. Each field is named by the key that sets it. The owner may
 * overwrite fields after loading and before building an engine; engines read
 * the record every hop and their level setters write into it. A field's
 * comment gives its unit in brackets; "[Hz -> bin]" marks a key read in Hz
 * that the update turns into an FFT bin index in place. The comments and the
 * defaults of the init make docs/keys.md (keysdoc). */
typedef struct {
    ysp_main_cfg_t *main_cfg; /* not a key: the text loader that owns the record, or null */
    ysp_mbin_cfg_t *mbin_cfg; /* not a key: the pack loader that owns the record, or null */

    int wins;                /* [samples] FFT frame; hop wins/2, wins/2 + 1 bins */
    int rate;                /* [Hz] sample rate; the Hz keys are converted with it */
    int channel;             /* interleaved channels per input frame; raised to nmicchannel + nspchannel at
                              * update */
    int *mic_channel;        /* list: interleaved index of each microphone; its length sets nmicchannel */
    int nmicchannel;         /* not a key: microphones, the length of mic_channel */
    int *mic_channel2;       /* list: microphone indices used while the reference is active; at least
                              * nmicchannel entries, or null */
    int *sp_channel;         /* list: interleaved index of each loudspeaker reference; its length sets
                              * nspchannel */
    int nspchannel;          /* not a key: references, the length of sp_channel */
    int *mul_skip_channel;   /* list: read and turned into mul_skip_mic; no step of this engine
                              * applies it */
    int nmul_skip_channel;   /* not a key: the length of mul_skip_channel */
    int *mul_skip_mic;       /* derived: per microphone, 1 when its channel is in mul_skip_channel;
                              * nothing reads it */
    int nmul_skip_mic;       /* derived: the sum of mul_skip_mic */
    int nbfchannel;          /* beamformer channels; 0 means nmicchannel (set at update) */
    int refchannel;          /* microphone whose spectrum stands in for the output and feeds the level
                              * report */
    int mchannel;            /* read by the adapter only, for its skip list */
    int schannel;            /* read by the adapter only, for its skip list */
    int t_mic_in_scale;      /* [factor] integer factor on every microphone sample as it is split */
    int t_sp_in_scale;       /* [factor] integer factor on every reference sample as it is split */
    float in_scale;          /* [factor] on the microphone spectra; not applied while micvolume > 1 with
                              * AGC off */
    float theta;             /* [degrees] steering azimuth */
    float phi;               /* [degrees] steering elevation */
    const char *aecmdl_fn;   /* echo model: a model pack file, or an item of the pack the record
                              * came from */
    const char *mdl_fn;      /* denoise model, loaded only with use_nsgainnet; file or pack item as
                              * aecmdl_fn */
    const char *agcmdl_fn;   /* AGC model; when set the AGC model step runs; file or pack item as
                              * aecmdl_fn */
    int featm_lm;            /* [frames] microphone feature history of the post-filter's models */
    int featsp_lm;           /* [frames] echo-estimate feature history of the post-filter's models */
    float g_min;             /* with use_gsigmoid: band gains are clamped to [g_min, g_max] before the
                              * inverse sigmoid */
    float g_max;             /* with use_gsigmoid: see g_min */
    float g_a;               /* with use_gsigmoid: band gain = (g_b - logit(gain)) / g_a, clamped to [0, 1] */
    float g_b;               /* with use_gsigmoid: see g_a */
    float g_minthresh;       /* mask at or below which the AGC-to-mask ratio is not formed (taken as
                              * 1) */
    float gbias;             /* lift added to the mask while the reference is silent; the noise setters
                              * write 1 - f */
    float gbias_e;           /* lift added to the mask while the reference is active */
    float gbias2;            /* lift used instead of gbias for gf_mask_cnt hops after gf_mask_thresh was
                              * reached */
    float mask_w_thresh;     /* read; no step of this engine uses it */
    int mask_w_cnt;          /* read; no step of this engine uses it */
    float gf_mask_thresh;    /* mean band gain at or above which gbias2 replaces gbias; below 0:
                              * off */
    int gf_mask_cnt;         /* [hops] how long gbias2 stays after gf_mask_thresh was reached */
    float gf_bfmu_thresh;    /* mask at or below which a bin takes echo_bfmu2 during echo; below 0:
                              * off */
    int bfflush_cnt;         /* [hops] beamformer weights are recomputed every bfflush_cnt hops */
    float bfmu;              /* beamformer weight-rule trade-off inside [bf_clip_s, bf_clip_e) */
    float bfmu2;             /* beamformer weight-rule trade-off outside [bf_clip_s, bf_clip_e) */
    float echo_bfmu;         /* as bfmu while echo is active */
    float echo_bfmu2;        /* as bfmu2 while echo is active */
    float ralpha;            /* decay limit of the post-filter band gains */
    float ralpha2;           /* decay limit of the AGC model band gains while the reference is silent */
    float echo_ralpha2;      /* decay limit of the AGC model band gains while the reference is active */
    float echo_ralpha;       /* read; no step of this engine uses it */
    int clip_s;              /* [Hz -> bin] start of the band the beamformer output keeps */
    int clip_e;              /* [Hz -> bin] end (exclusive) of the band the beamformer output keeps */
    int bf_clip_s;           /* [Hz -> bin] start of the band that takes bfmu / echo_bfmu */
    int bf_clip_e;           /* [Hz -> bin] end (exclusive) of the band that takes bfmu / echo_bfmu */
    int n_mask_mu;           /* [hops] length of the mask history of the beamformer step */
    float mu_t_alpha;        /* mask smoothing over time */
    float mu_f_alpha;        /* mask smoothing over frequency */
    int mu_mask_s;           /* [Hz -> bin] start of the mask band */
    int mu_mask_e;           /* [Hz -> bin] end of the mask band */
    float bf_alpha;          /* [factor] with use_simple_bf, while the entropy gate is open, the beam
                              * gain g becomes (1 - bf_alpha) + bf_alpha g */
    float mu_entropy_thresh; /* [nats] entropy (250-3500 Hz) of the masked reference below
                              * which, reference silent, the entropy gate opens; 0 or less: off */
    int mu_entropy_cnt;      /* [hops] the entropy gate stays open this long */
    int trick1_clip_s;       /* [Hz -> bin] trick1 band start while the reference is silent */
    int trick1_clip_s_e;     /* [Hz -> bin] trick1 band start while the reference is active */
    int trick1_clip_e;       /* [Hz -> bin] trick1 band end while the reference is silent */
    int trick1_clip_e_e;     /* [Hz -> bin] trick1 band end while the reference is active */
    int trick1_cnt;          /* [hops] trick1 fade length while the reference is silent */
    int trick1_cnt_e;        /* [hops] trick1 fade length while the reference is active */
    float trick1_thresh;     /* [power] band power above which trick1 sees speech, reference silent */
    float trick1_thresh2;    /* [power] band power below which the fixed empty-band entropy
                              * threshold is used */
    float trick1_thresh_e;   /* [power] band power above which trick1 sees speech, reference
                              * active */
    float trick1_scale;      /* [factor] spectrum floor after the fade, reference silent */
    float trick1_scale_e;    /* [factor] spectrum floor after the fade, reference active */
    float trick1_entropy_thresh; /* [nats] entropy below which trick1 sees speech, reference
                                  * silent */
    int trick1_entropy_clip_s;   /* [Hz] start of trick1's entropy band; stays in Hz */
    int trick1_entropy_clip_e;   /* [Hz] end of trick1's entropy band; stays in Hz */
    float spenr_thresh;          /* [sample variance] variance of the first reference's hop above which
                                  * the reference is active */
    int spenr_cnt;               /* [hops] quiet hops before the reference counts as silent */
    float micenr_thresh;         /* [power] output power (bins 1 .. nbin-2) above which the near end is
                                  * active */
    int micenr_cnt;              /* [hops] quiet hops before the near end counts as silent */
    float gc_min_thresh;         /* mean mask at or below which the output gate counts down, reference
                                  * silent */
    float echo_gc_min_thresh;    /* as gc_min_thresh while the reference is active */
    int gc_cnt;           /* [hops] the output is cleared once the gate has counted down this many hops */
    float eng_scale;      /* [factor] on a low-energy output while the reference is silent; both 1 or
                           * more: off */
    float eng_sp_scale;   /* [factor] on a low-energy output while the reference is active */
    float eng_thresh;     /* [power] output power below which the low-energy hold counts; integer
                           * text */
    int eng_cnt;          /* [hops] low-energy hold before eng_scale / eng_sp_scale apply */
    float gc_gain;        /* the gain controller's initial target */
    float agc_a;          /* AGC model gain, reference silent: agc_a2 (agc_b - logit(g)) / agc_a, g
                           * clamped to [g2_min, g2_max] */
    float agc_a2;         /* [factor] on the AGC model gains; the AGC level setter writes
                           * agc_model_level */
    float agc_b;          /* AGC model gain map, reference silent: see agc_a */
    float eagc_a;         /* as agc_a while the reference is active */
    float eagc_b;         /* as agc_b while the reference is active */
    float agce_thresh;    /* [power] band energy of the output above which the AGC model step
                           * applies */
    float agcaddg;        /* [factor] extra factor on every AGC model gain */
    float g2_min;         /* AGC model: lower clamp of the model gain before the map */
    float g2_max;         /* AGC model: upper clamp of the model gain before the map */
    const char *eq_fn;    /* text file of wins/2 + 1 per-bin gains, read with use_in_eq or
                           * use_out_eq */
    int pre_clip_s;       /* [Hz -> bin] pre-emphasis band start */
    int pre_clip_e;       /* [Hz -> bin] pre-emphasis band end */
    float pre_pow_ratio;  /* pre-emphasis curve exponent */
    float pre_mul_ratio;  /* [factor] pre-emphasis gain at the top bin */
    int de_clip_s;        /* [Hz -> bin] band attenuator start */
    int de_clip_e;        /* [Hz -> bin] band attenuator end */
    float de_thresh;      /* [power] band power above which the attenuator acts */
    float de_alpha;       /* [factor] band attenuator factor; 1 turns it off */
    float sym;            /* comfort noise: (1 - mask^2) sym of random phase added to each bin */
    int cnon_clip_s;      /* [Hz -> bin] comfort noise band start */
    int cnon_clip_e;      /* [Hz -> bin] comfort noise band end */
    float max_out;        /* [sample value] output peak bound; replaced at update when out_agc_level is
                           * 1 or more */
    int out_agc_level;    /* level 1 .. 6 setting max_out = 10^((75 + 3 (L - 1)) / 20); below 1:
                           * max_out kept */
    float limiter_thresh; /* [fraction of max_out] limiter knee */
    int min_align_tm;     /* [ms] smallest reference delay accepted by the alignment front */
    int max_align_tm;     /* [ms] largest reference delay accepted by the alignment front */
    int global_align_cnt; /* [feeds] wait after an accepted alignment before estimating again */
    int sub_align_cnt;    /* [feeds] wait between two delay estimates */
    int one_align_cnt;    /* estimates collected before an alignment is decided */
    int one_max_tm;       /* [ms] largest spread of the collected estimates that is accepted */
    int one_align_tm;     /* [ms] largest distance of their mean from their median that is accepted */
    int min_align_bytes;  /* [bytes] derived: min_align_tm of 16-bit samples at rate */
    int max_align_bytes;  /* [bytes] derived: max_align_tm of 16-bit samples at rate */
    float *compsamp;      /* [samples] list: per-microphone delay, at most 1, applied through
                           * comp_filter */
    int ncompsamp;        /* not a key: the length of compsamp */
    float *freq_mask;     /* list: one AGC weight per band, read with use_freq_mask */
    int nfreq_mask;       /* not a key: the length of freq_mask */
    float *mic_scale;     /* list: read with use_mic_scale, nmicchannel entries; no step of this
                           * engine applies it */
    float vad_thresh;     /* read; no step of this engine uses it */
    int vad_cnt;          /* read; no step of this engine uses it */
    int vad_delay;        /* read; no step of this engine uses it */
    int vad_clip_s;       /* [Hz -> bin] converted; no step of this engine uses it */
    int vad_clip_e;       /* [Hz -> bin] converted; no step of this engine uses it */

    /* Level tables: level l uses entry l - 1. */
    float *jmmse_agc_level;      /* list: per AGC level: the output suppressor's (jmmse2) AGC level */
    float *jmmse_max_gain;       /* list: per AGC level: the output suppressor's maximum gain */
    float *agc_model_level;      /* list: per AGC level: agc_a2, when the AGC model runs */
    float *gc_gain_level;        /* list: per AGC level: the gain controller's target */
    int n_agc_level;             /* AGC levels; set by the first AGC list, 0 becomes 6 at update */
    float *jmmse_noise_suppress; /* [dB] list: per noise level: the output suppressor's noise
                                  * suppression */
    float *gbias_level;          /* list: per noise level: suppression f; gbias = 1 - f, use_fftsbf = f
                                  * >= 0.5 */
    int n_ans_level;             /* noise levels; set by the first noise list, 0 becomes 6 at update */
    float *aec_leak_scale;       /* list: per echo level; the echo setter stores the level only, no
                                  * step reads the list */
    int n_aec_level;             /* echo levels; set by aec_leak_scale, 0 becomes 6 at update */

    /* Derived. */
    float *eq_gains;             /* [factor] derived: eq_len per-bin gains from eq_fn, padded with 1 to
                                  * wins/2 + 1 */
    int eq_len;                  /* derived: entries of eq_gains */
    ysp_complex_t **comp_filter; /* derived: ncomp_filter rows of wins/2 + 1 bins, a delay of
                                  * compsamp per microphone */
    int ncomp_filter;            /* derived: rows of comp_filter */

    ysp_bankfeat_cfg_t bankfeat;      /* band features of the post-filter */
    ysp_rls_cfg_t echo_rls;           /* per-bin RLS echo filter, with use_rls */
    ysp_nlms_cfg_t echo_nlms;         /* per-bin NLMS echo filter, with use_nlms */
    ysp_kalman_cfg_t echo_kalman;     /* Kalman echo canceller, with use_kalman */
    ysp_bf_cfg_t bf;                  /* the per-bin beamformer */
    ysp_mask_bf_cfg_t mask_bf;        /* the mask beamformer, with use_mask_bf */
    ysp_covm_cfg_t covm;              /* noise covariance estimator, unless use_fixtheta */
    ysp_covm_cfg_t echo_covm;         /* covariance estimator for echo periods, with use_echocovm */
    ysp_jmmse_cfg_t jmmse;            /* the post-filter's suppressor, with use_jmmse; step forced to
                                       * wins/2 */
    ysp_jmmse_cfg_t jmmse2;           /* the output suppressor, with use_jmmse2; step forced to wins/2 */
    ysp_jmmse_cfg_t mul_jmmse;        /* read only; no step of this engine runs it */
    jrn_ahs_gain_controller_cfg_t gc; /* the spectral gain controller, with use_gc */
    ysp_equalizer_cfg_t eq;           /* the output graphic equalizer, with use_eq */
    ysp_maskssl_cfg_t maskssl;        /* localiser, with use_maskssl; wins forced to the engine's */
    ysp_maskssl2_cfg_t maskssl2;      /* localiser, with use_maskssl2 (not use_maskssl); wins forced
                                       * to the engine's */

    ysp_gainnet7_cfg_t *gainnet7_cfg;   /* derived: the denoise model loaded from mdl_fn */
    ysp_gainnet2_cfg_t *gainnet2_cfg;   /* derived: the echo model loaded from aecmdl_fn */
    ysp_gainnet_cfg_t *agc_gainnet_cfg; /* derived: the AGC model loaded from agcmdl_fn */

    unsigned int use_rls : 1;           /* RLS echo filter (after use_nlms in priority) */
    unsigned int use_nlms : 1;          /* NLMS echo filter; first choice when on */
    unsigned int use_kalman : 1;        /* Kalman echo canceller when neither use_nlms nor use_rls */
    unsigned int use_erlssingle : 1;    /* RLS or NLMS filter with one output channel instead of
                                         * one per microphone */
    unsigned int use_firstds : 1;       /* read by the echo stage; forced off at update when
                                         * use_erlssingle is off */
    unsigned int use_echocovm : 1;      /* second covariance estimator for echo periods */
    unsigned int use_nsgainnet : 1;     /* load and run the denoise model */
    unsigned int use_gsigmoid : 1;      /* sigmoid post-filter gain map */
    unsigned int use_fftsbf : 1;        /* beamformer fed the masked spectra instead of the raw ones,
                                         * reference silent; the noise setters write it */
    unsigned int use_efftsbf : 1;       /* as use_fftsbf while the reference is active */
    unsigned int use_mul_mask : 1;      /* read; no step of this engine uses it */
    unsigned int use_mul_echo_mask : 1; /* read; no step of this engine uses it */
    unsigned int use_mask_w_mean : 1;   /* read; no step of this engine uses it */
    unsigned int use_mask_bf : 1;       /* mask beamformer instead of the covariance beamformer */
    unsigned int use_fixtheta : 1;      /* fixed beam: no covariance estimator is built */
    unsigned int use_simple_bf : 1;     /* simplified beamformer path */
    unsigned int use_trick1 : 1;        /* run trick1 on the output */
    unsigned int use_jmmse : 1;         /* build the post-filter's suppressor */
    unsigned int use_jmmse2 : 1;        /* build the output suppressor */
    unsigned int use_mul_jmmse : 1;     /* read; no step of this engine uses it */
    unsigned int use_gc : 1;            /* build the gain controller */
    unsigned int use_agcmean : 1;       /* one mean AGC model gain for every bin */
    unsigned int use_freq_mask : 1;     /* read freq_mask and weight the AGC gains by band */
    unsigned int use_in_eq : 1;         /* eq_gains on the microphone spectra while the reference is
                                         * silent */
    unsigned int use_out_eq : 1;        /* eq_gains on the output spectrum while the reference is
                                         * silent */
    unsigned int use_freq_preemph : 1;  /* spectral pre-emphasis of the microphones over
                                         * [pre_clip_s, pre_clip_e) */
    unsigned int use_cnon : 1;          /* comfort noise; on for an odd value */
    unsigned int use_eq : 1;            /* build the output graphic equalizer */
    unsigned int use_limiter : 1;       /* soft limiter instead of block scaling */
    unsigned int use_bs_win : 1;        /* cross-fade window in block scaling */
    unsigned int use_maskssl : 1;       /* localiser maskssl */
    unsigned int use_maskssl2 : 1;      /* localiser maskssl2 (when use_maskssl is off) */
    unsigned int use_ssl_delay : 1;     /* build the localiser later, on another thread, not in the
                                         * constructor */
    unsigned int use_sp_align : 1;      /* reference alignment front */
    unsigned int use_mic_scale : 1;     /* read mic_scale; no step of this engine applies it */
    unsigned int use_mul_bf : 1;        /* read; only sizes buffers no step of this engine uses */
    unsigned int use_mul_echo_bf : 1;   /* read; only sizes buffers no step of this engine uses */
    unsigned int use_mul_out : 1;       /* read; only sizes buffers no step of this engine uses */
    unsigned int loaded_from_pack : 1;  /* not a key: the models came from a pack (picks their
                                         * delete) */
} ysp_vboxebf3_cfg_t;

/* From a text file; model names are model pack files. Null on failure. */
ysp_vboxebf3_cfg_t *ysp_vboxebf3_cfg_new(const char *path);
int ysp_vboxebf3_cfg_delete(ysp_vboxebf3_cfg_t *cfg);
/* From the item "./cfg" of a resource pack; model names are items of the
 * same pack. Null on failure. */
ysp_vboxebf3_cfg_t *ysp_vboxebf3_cfg_new_bin(const char *pack_path);
int ysp_vboxebf3_cfg_delete_bin(ysp_vboxebf3_cfg_t *cfg);

int ysp_vboxebf3_cfg_init(ysp_vboxebf3_cfg_t *cfg);
int ysp_vboxebf3_cfg_clean(ysp_vboxebf3_cfg_t *cfg);
/* Reads one section: 0, -1 with a diagnostic, or a sub-section's error. */
int ysp_vboxebf3_cfg_update_local(ysp_vboxebf3_cfg_t *cfg, ysp_local_cfg_t *section);
/* Loads the models and derives the rest: 0, -1, or a sub-section's error. */
int ysp_vboxebf3_cfg_update(ysp_vboxebf3_cfg_t *cfg);
int ysp_vboxebf3_cfg_update2(ysp_vboxebf3_cfg_t *cfg, ysp_source_loader_t *loader);
/* comp_filter from compsamp: a delay of compsamp[i] samples per bin for
 * each microphone. -1 with a diagnostic for a delay above 1 sample or fewer
 * delays than microphones. */
int ysp_vboxebf3_cfg_update_comp_filter(ysp_vboxebf3_cfg_t *cfg);

#endif
