#ifndef YSP_ENGINES_VBOXEBF6_CFG_H
#define YSP_ENGINES_VBOXEBF6_CFG_H
#include "ysp/bfio/bankfeat.h"
#include "ysp/bfio/bf.h"
#include "ysp/bfio/covm.h"
#include "ysp/bfio/equalizer.h"
#include "ysp/bfio/gain_controller.h"
#include "ysp/bfio/jmmse.h"
#include "ysp/bfio/nlms.h"
#include "ysp/bfio/rls.h"
#include "ysp/core/cfg_file.h"
#include "ysp/core/main_cfg.h"
#include "ysp/core/source.h"
#include "ysp/nnet/gainnet2_cfg.h"
#include "ysp/nnet/gainnet7_cfg.h"
#include "ysp/nnet/gainnet_cfg.h"
#include "ysp/ssl/maskssl.h"
#include "ysp/ssl/maskssl2.h"

/* Configuration of the mixed voice engine (model and algorithmic
 * suppression), from a text file or a resource pack. Each field is named by
 * the key that sets it. The owner may overwrite fields after loading and
 * before building an engine; engines read the record every hop and their
 * level setters write into it. A field's comment gives its unit in brackets;
 * "[Hz -> bin]" marks a key read in Hz that the update turns into an FFT bin
 * index in place. The comments and the defaults of the init make
 * docs/keys.md (keysdoc). */
typedef struct {
    ysp_main_cfg_t *main_cfg; /* not a key: the text loader that owns the record, or null */
    ysp_mbin_cfg_t *mbin_cfg; /* not a key: the pack loader that owns the record, or null */

    int wins;                /* [samples] FFT frame; hop wins/2, wins/2 + 1 bins */
    int rate;                /* [Hz] sample rate, used only for the Hz-to-bin conversions */
    int channel;             /* interleaved channels per input frame; raised to nspchannel +
                              * max(nmicchannel, nmixchannel) at update */
    int *mic_channel;        /* list: interleaved index of each microphone; its length sets nmicchannel */
    int nmicchannel;         /* not a key: microphones, the length of mic_channel */
    int *mic_channel2;       /* list: when given, the microphone spectra are taken from these channels
                              * instead; at least nmicchannel entries */
    int *mix_channel;        /* list: channels queued and dropped hop by hop; no stage reads them */
    int nmixchannel;         /* not a key: the length of mix_channel */
    int *sp_channel;         /* list: interleaved index of each loudspeaker reference; its length sets
                              * nspchannel */
    int nspchannel;          /* not a key: references, the length of sp_channel */
    int nbfchannel;          /* beamformer microphones; 0 means nmicchannel (set at update) */
    float theta;             /* [degrees] steering azimuth, applied by start */
    float phi;               /* [degrees] steering elevation, applied by start */
    int leak_frame;          /* [frames] of the leak echo estimate, at least 1 */
    float leak_scale;        /* [factor] leak factor of the echo estimate; the echo level setter writes
                              * aec_leak_scale */
    const char *mdl_fn;      /* denoise model file or pack item, loaded only with use_nsgainnet */
    const char *aecmdl_fn;   /* echo model file or pack item; the engine requires it */
    const char *agcmdl_fn;   /* AGC model file or pack item; when set the AGC model step runs */
    int featm_lm;            /* [frames] microphone feature history of the post-filter's models */
    int featsp_lm;           /* [frames] echo-estimate feature history of the post-filter's models */
    float g_min;             /* with use_gsigmoid: band gains are clamped to [g_min, g_max] before the
                              * inverse sigmoid */
    float g_max;             /* with use_gsigmoid: see g_min */
    float g_a;               /* with use_gsigmoid: band gain = (g_b - logit(gain)) / g_a, clamped to [0, 1] */
    float g_b;               /* with use_gsigmoid: see g_a */
    float g_minthresh;       /* mask at or below which the AGC-to-mask ratio is not formed (taken as
                              * 1) */
    float gbias;             /* lift added to the mask while the reference is silent (1 with denoise off) */
    float gf_mask_thresh;    /* mean band gain at or above which the lift is 1 instead of gbias;
                              * below 0: off */
    float ralpha;            /* decay limit of the post-filter band gains */
    float ralpha2;           /* decay limit of the AGC model band gains while the reference is silent */
    float echo_ralpha2;      /* decay limit of the AGC model band gains while the reference is active */
    float agc_a;             /* AGC model gain, reference silent: agc_a2 (agc_b - logit(g)) / agc_a, g
                              * clamped to [g2_min, g2_max] */
    float agc_a2;            /* [factor] on the AGC model gains; the AGC level setter writes
                              * agc_model_level */
    float agc_b;             /* AGC model gain map, reference silent: see agc_a */
    float eagc_a;            /* as agc_a while the reference is active */
    float eagc_b;            /* as agc_b while the reference is active */
    float agce_thresh;       /* [power] band energy of the output above which the AGC model step
                              * applies */
    float agcaddg;           /* [factor] extra factor on every AGC model gain */
    float g2_min;            /* AGC model: lower clamp of the model gain before the map */
    float g2_max;            /* AGC model: upper clamp of the model gain before the map */
    int bfflush_cnt;         /* [hops] beamformer weights are recomputed every bfflush_cnt hops */
    float bfmu;              /* beamformer weight-rule trade-off while echo is not active */
    float echo_bfmu;         /* beamformer weight-rule trade-off while echo is active and the near end
                              * is silent */
    float echo_bfmu2;        /* beamformer weight-rule trade-off while echo is active and the near end
                              * talks */
    int clip_s;              /* [Hz -> bin] start of the beamformer band and of the output band */
    int clip_e;              /* [Hz -> bin] end of the beamformer band and of the output band */
    float spenr_thresh;      /* [sample variance] variance of the first reference's hop above which
                              * the reference is active (short hold) */
    int spenr_cnt;           /* [hops] short hold before the reference counts as silent */
    float spenr_thresh2;     /* [sample variance] as spenr_thresh for the long-hold detector */
    int spenr_cnt2;          /* [hops] long hold before the reference counts as silent */
    float micenr_thresh;     /* [power] band energy of the output above which the near end is active */
    int micenr_cnt;          /* [hops] quiet hops before the near end counts as silent */
    float entropy_thresh;    /* [nats] spectral entropy of the output above which a hop counts as
                              * noise-like */
    float e_th;              /* [power] with e_th > 0 a noise-like hop also needs the first microphone's band
                              * energy below e_th */
    int entropy_cnt;         /* [hops] hold of the entropy gate; its second half fades to entropy_scale */
    int entropy_in_cnt;      /* [hops] fade-in after the gate reopens */
    float entropy_scale;     /* [factor] floor of the entropy gate; 1 switches the gate off */
    float entropy_in_scale;  /* [factor] start of the fade-in; 1: no fade-in */
    float denoise_mdl_scale; /* [factor] on the model signal while the reference is silent */
    float aec_mdl_scale;     /* [factor] on the model signal while the reference is active */
    int denoise_clip_s;      /* [Hz -> bin] band start of the model signal while the reference is
                              * silent */
    int denoise_clip_e;      /* [Hz -> bin] band end of the model signal while the reference is
                              * silent */
    int aec_clip_s;          /* [Hz -> bin] band start of the model signal while the reference is active */
    int aec_clip_e;          /* [Hz -> bin] band end of the model signal while the reference is active */
    float denoise_alg_scale; /* [factor] target of the reference-silent algorithmic factor while
                              * the long-hold detector finds the reference silent */
    float denoise_alg_scale2; /* [factor] the same target otherwise, while the near end talks */
    float denoise_alg_scale3; /* [factor] the same target otherwise, while the near end is
                               * silent */
    float aec_alg_scale;      /* [factor] target of the reference-active algorithmic factor while the
                               * long-hold detector finds the reference silent */
    float aec_alg_scale2;     /* [factor] the same target otherwise, while the near end talks */
    float aec_alg_scale3;     /* [factor] the same target otherwise, while the near end is silent */
    float denoise_alg_alpha;  /* smoothing of the reference-silent factor */
    float aec_alg_alpha;      /* smoothing of the reference-active factor */
    float alg_alpha;          /* when not -1, one common smoothing replaces both */
    float jmmse_mask_scale;   /* [factor] on the post-filter mask before the output suppressor */
    float gc_min_thresh;      /* mean post-filter mask at or below which the output gate counts down */
    int gc_cnt;               /* [hops] the output is cleared once the gate has counted down this many hops */
    int b_agc_scale;          /* [factor] on the output spectrum before the AGC while AGC is on; real
                               * text, truncated */
    float gc_gain;            /* the gain controller's initial target */
    int pre_clip_s;           /* [Hz -> bin] pre-emphasis band start */
    int pre_clip_e;           /* [Hz -> bin] pre-emphasis band end */
    float pre_pow_ratio;      /* pre-emphasis curve exponent */
    float pre_mul_ratio;      /* [factor] pre-emphasis gain at the top bin */
    float sym;                /* comfort noise: (1 - mask^2) sym of random phase added to each bin */
    float max_out;            /* [sample value] output peak bound; replaced at update when out_agc_level is
                               * 1 or more */
    int out_agc_level;        /* level 1 .. 6 setting max_out = 10^((75 + 3 (L - 1)) / 20); below 1:
                               * max_out kept */
    float limiter_thresh;     /* [fraction of max_out] limiter knee */
    int max_1;                /* read and stored; no stage of this engine uses it */
    int min_1;                /* read and stored; no stage of this engine uses it */
    int max_2;                /* read and stored; no stage of this engine uses it */
    int min_2;                /* read and stored; no stage of this engine uses it */
    int f_win;                /* read and stored; no stage of this engine uses it */
    int scale;                /* read and stored; no stage of this engine uses it */
    float echo_ralpha;        /* read and stored; no stage of this engine uses it */
    float *freq_mask;         /* list: one AGC weight per band, read with use_freq_mask */
    int nfreq_mask;           /* not a key: the length of freq_mask */

    /* Level tables: level l uses entry l - 1. */
    float *jmmse_agc_level;      /* list: per AGC level: the output suppressor's (jmmse4) AGC level */
    float *jmmse_max_gain;       /* list: per AGC level: the output suppressor's maximum gain */
    float *agc_model_level;      /* list: per AGC level: agc_a2, when the AGC model runs */
    float *gc_gain_level;        /* list: per AGC level: the gain controller's target */
    int n_agc_level;             /* AGC levels; set by the first AGC list, 0 becomes 6 at update */
    float *jmmse_noise_suppress; /* [dB] list: per noise level: noise suppression of jmmse2 and
                                  * jmmse3 */
    float *gbias_level;          /* list: read; no setter uses it */
    int n_ans_level;             /* noise levels; set by the first noise list, 0 becomes 6 at update */
    float *aec_leak_scale;       /* list: per echo level: leak_scale */
    int n_aec_level;             /* echo levels; set by aec_leak_scale, 0 becomes 6 at update */

    ysp_bankfeat_cfg_t bankfeat;      /* band features of the post-filter; its nb_bands fixes the
                                       * length of freq_mask */
    ysp_rls_cfg_t echo_rls;           /* per-bin RLS echo filter, with use_rls and not use_nlms */
    ysp_nlms_cfg_t echo_nlms;         /* per-bin NLMS echo filter, with use_nlms */
    ysp_bf_cfg_t bf;                  /* the beamformer */
    ysp_covm_cfg_t covm;              /* covariance estimator, unless use_fixtheta */
    ysp_covm_cfg_t echo_covm;         /* covariance estimator for echo periods, with use_echocovm */
    ysp_jmmse_cfg_t jmmse;            /* the post-filter's suppressor, with use_jmmse */
    ysp_jmmse_cfg_t jmmse2;           /* algorithmic noise suppressor of reference-silent hops, with
                                       * use_jmmse2 */
    ysp_jmmse_cfg_t jmmse3;           /* algorithmic echo and noise suppressor of reference-active hops,
                                       * with use_jmmse3 */
    ysp_jmmse_cfg_t jmmse4;           /* output suppressor, with use_jmmse4; the AGC level setter writes
                                       * its targets */
    ysp_jmmse_cfg_t jmmse5;           /* suppressor run after jmmse3 in the algorithmic echo stage, with
                                       * use_jmmse5 */
    jrn_ahs_gain_controller_cfg_t gc; /* the spectral gain controller, with use_gc */
    ysp_equalizer_cfg_t eq;           /* the output graphic equalizer, with use_eq */
    ysp_maskssl_cfg_t maskssl;        /* localiser, with use_maskssl */
    ysp_maskssl2_cfg_t maskssl2;      /* localiser, with use_maskssl2 (not use_maskssl) */

    ysp_gainnet7_cfg_t *gainnet7_cfg;   /* derived: the denoise model loaded from mdl_fn */
    ysp_gainnet2_cfg_t *gainnet2_cfg;   /* derived: the echo model loaded from aecmdl_fn */
    ysp_gainnet_cfg_t *agc_gainnet_cfg; /* derived: the AGC model loaded from agcmdl_fn */

    unsigned int use_nlms : 1;         /* NLMS echo filter; first choice when on */
    unsigned int use_rls : 1;          /* RLS echo filter when use_nlms is off */
    unsigned int use_erlssingle : 1;   /* echo filter with one output channel instead of one per
                                        * microphone */
    unsigned int use_firstds : 1;      /* echo-stage option; forced off at update when use_erlssingle
                                        * is off */
    unsigned int use_frame_leak : 1;   /* leak echo estimate */
    unsigned int use_nsgainnet : 1;    /* load the denoise model */
    unsigned int use_gsigmoid : 1;     /* sigmoid post-filter gain map */
    unsigned int use_fftsbf : 1;       /* beamformer fed the masked spectra instead of the raw ones,
                                        * reference silent */
    unsigned int use_efftsbf : 1;      /* as use_fftsbf while the reference is active */
    unsigned int use_agcmean : 1;      /* one mean AGC model gain for every bin */
    unsigned int use_freq_mask : 1;    /* read freq_mask and weight the AGC gains by band */
    unsigned int use_fixtheta : 1;     /* fixed beam: no covariance estimator is built */
    unsigned int use_echocovm : 1;     /* second covariance estimator for echo periods */
    unsigned int use_denoise_mdl : 1;  /* model signal while the reference is silent */
    unsigned int use_denoise_alg : 1;  /* algorithmic signal while the reference is silent */
    unsigned int use_aec_mdl : 1;      /* model signal while the reference is active */
    unsigned int use_aec_alg : 1;      /* algorithmic signal while the reference is active */
    unsigned int use_jmmse : 1;        /* build the suppressor of "jmmse" */
    unsigned int use_jmmse2 : 1;       /* build the suppressor of "jmmse2" */
    unsigned int use_jmmse3 : 1;       /* build the suppressor of "jmmse3" */
    unsigned int use_jmmse4 : 1;       /* build the suppressor of "jmmse4" */
    unsigned int use_jmmse5 : 1;       /* build the suppressor of "jmmse5" */
    unsigned int use_jmmse_mask : 1;   /* output suppressor driven by the post-filter mask */
    unsigned int use_jmmse_state : 1;  /* noise-state hand-over between the two algorithmic
                                        * suppressors */
    unsigned int use_gc : 1;           /* build the gain controller */
    unsigned int use_freq_preemph : 1; /* spectral pre-emphasis of the microphone spectra */
    unsigned int use_cnon : 1;         /* comfort noise; on for an odd value */
    unsigned int use_eq : 1;           /* build the output graphic equalizer */
    unsigned int use_limiter : 1;      /* soft limiter instead of block scaling */
    unsigned int use_bs_win : 1;       /* cross-fade window in block scaling */
    unsigned int use_maskssl : 1;      /* localiser maskssl */
    unsigned int use_maskssl2 : 1;     /* localiser maskssl2 (when use_maskssl is off) */
    unsigned int use_ssl_delay : 1;    /* build the localiser later, on another thread, not in the
                                        * constructor */
    unsigned int loaded_from_pack : 1; /* not a key: the models came from a pack (picks their
                                        * delete) */
} ysp_vboxebf6_cfg_t;

/* From a text file; model names are model pack files. Null on failure. */
ysp_vboxebf6_cfg_t *ysp_vboxebf6_cfg_new(const char *path);
int ysp_vboxebf6_cfg_delete(ysp_vboxebf6_cfg_t *cfg);
/* From the item "./cfg" of a resource pack; model names are items of the
 * same pack. Null on failure. */
ysp_vboxebf6_cfg_t *ysp_vboxebf6_cfg_new_bin(const char *pack_path);
int ysp_vboxebf6_cfg_delete_bin(ysp_vboxebf6_cfg_t *cfg);

int ysp_vboxebf6_cfg_init(ysp_vboxebf6_cfg_t *cfg);
int ysp_vboxebf6_cfg_clean(ysp_vboxebf6_cfg_t *cfg);
/* Reads one section: 0, -1 with a diagnostic, or a sub-section's error. */
int ysp_vboxebf6_cfg_update_local(ysp_vboxebf6_cfg_t *cfg, ysp_local_cfg_t *section);
/* Loads the models and derives the rest: 0, -1, or a sub-section's error. */
int ysp_vboxebf6_cfg_update(ysp_vboxebf6_cfg_t *cfg);
int ysp_vboxebf6_cfg_update2(ysp_vboxebf6_cfg_t *cfg, ysp_source_loader_t *loader);

#endif
