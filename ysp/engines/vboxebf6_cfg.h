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
 * level setters write into it. Fields marked "Hz" hold FFT bins once
 * loaded. */
typedef struct {
    ysp_main_cfg_t *main_cfg; /* text loader, or null */
    ysp_mbin_cfg_t *mbin_cfg; /* pack loader, or null */

    int wins; /* frame; hop wins/2, wins/2 + 1 bins */
    int rate;
    int channel; /* interleaved channels, at least nspchannel + max(nmicchannel, nmixchannel) */
    int *mic_channel;
    int nmicchannel;
    int *mic_channel2; /* at least nmicchannel entries, or null */
    int *mix_channel;
    int nmixchannel;
    int *sp_channel;
    int nspchannel;
    int nbfchannel;
    float theta;
    float phi;
    int leak_frame;
    float leak_scale;
    const char *mdl_fn; /* names point into the parsed text */
    const char *aecmdl_fn;
    const char *agcmdl_fn;
    int featm_lm;
    int featsp_lm;
    float g_min;
    float g_max;
    float g_a;
    float g_b;
    float g_minthresh;
    float gbias;
    float gf_mask_thresh;
    float ralpha;
    float ralpha2;
    float echo_ralpha2;
    float agc_a;
    float agc_a2;
    float agc_b;
    float eagc_a;
    float eagc_b;
    float agce_thresh;
    float agcaddg;
    float g2_min;
    float g2_max;
    int bfflush_cnt;
    float bfmu;
    float echo_bfmu;
    float echo_bfmu2;
    int clip_s; /* Hz */
    int clip_e;
    float spenr_thresh;
    int spenr_cnt;
    float spenr_thresh2;
    int spenr_cnt2;
    float micenr_thresh;
    int micenr_cnt;
    float entropy_thresh;
    float e_th;
    int entropy_cnt;
    int entropy_in_cnt;
    float entropy_scale;
    float entropy_in_scale;
    float denoise_mdl_scale;
    float aec_mdl_scale;
    int denoise_clip_s; /* Hz */
    int denoise_clip_e;
    int aec_clip_s; /* Hz */
    int aec_clip_e;
    float denoise_alg_scale;
    float denoise_alg_scale2;
    float denoise_alg_scale3;
    float aec_alg_scale;
    float aec_alg_scale2;
    float aec_alg_scale3;
    float denoise_alg_alpha;
    float aec_alg_alpha;
    float alg_alpha;
    float jmmse_mask_scale;
    float gc_min_thresh;
    int gc_cnt;
    int b_agc_scale; /* read as a real number, truncated */
    float gc_gain;
    int pre_clip_s; /* Hz */
    int pre_clip_e;
    float pre_pow_ratio;
    float pre_mul_ratio;
    float sym;
    float max_out;
    int out_agc_level;
    float limiter_thresh;
    int max_1; /* stored only */
    int min_1;
    int max_2;
    int min_2;
    int f_win;
    int scale;
    float echo_ralpha;
    float *freq_mask; /* one weight per band */
    int nfreq_mask;

    /* Level tables: level l uses entry l - 1. */
    float *jmmse_agc_level;
    float *jmmse_max_gain;
    float *agc_model_level;
    float *gc_gain_level;
    int n_agc_level;
    float *jmmse_noise_suppress;
    float *gbias_level; /* read, no setter uses it */
    int n_ans_level;
    float *aec_leak_scale;
    int n_aec_level;

    ysp_bankfeat_cfg_t bankfeat;
    ysp_rls_cfg_t echo_rls;
    ysp_nlms_cfg_t echo_nlms;
    ysp_bf_cfg_t bf;
    ysp_covm_cfg_t covm;
    ysp_covm_cfg_t echo_covm;
    ysp_jmmse_cfg_t jmmse;
    ysp_jmmse_cfg_t jmmse2;
    ysp_jmmse_cfg_t jmmse3;
    ysp_jmmse_cfg_t jmmse4;
    ysp_jmmse_cfg_t jmmse5;
    jrn_ahs_gain_controller_cfg_t gc;
    ysp_equalizer_cfg_t eq;
    ysp_maskssl_cfg_t maskssl;
    ysp_maskssl2_cfg_t maskssl2;

    ysp_gainnet7_cfg_t *gainnet7_cfg;    /* denoise model (mdl_fn) */
    ysp_gainnet2_cfg_t *gainnet2_cfg;    /* echo model (aecmdl_fn) */
    ysp_gainnet_cfg_t *agc_gainnet_cfg; /* AGC model (agcmdl_fn) */

    unsigned int use_nlms : 1;
    unsigned int use_rls : 1;
    unsigned int use_erlssingle : 1;
    unsigned int use_firstds : 1;
    unsigned int use_frame_leak : 1;
    unsigned int use_nsgainnet : 1;
    unsigned int use_gsigmoid : 1;
    unsigned int use_fftsbf : 1;
    unsigned int use_efftsbf : 1;
    unsigned int use_agcmean : 1;
    unsigned int use_freq_mask : 1;
    unsigned int use_fixtheta : 1;
    unsigned int use_echocovm : 1;
    unsigned int use_denoise_mdl : 1;
    unsigned int use_denoise_alg : 1;
    unsigned int use_aec_mdl : 1;
    unsigned int use_aec_alg : 1;
    unsigned int use_jmmse : 1;
    unsigned int use_jmmse2 : 1;
    unsigned int use_jmmse3 : 1;
    unsigned int use_jmmse4 : 1;
    unsigned int use_jmmse5 : 1;
    unsigned int use_jmmse_mask : 1;
    unsigned int use_jmmse_state : 1;
    unsigned int use_gc : 1;
    unsigned int use_freq_preemph : 1;
    unsigned int use_cnon : 1;
    unsigned int use_eq : 1;
    unsigned int use_limiter : 1;
    unsigned int use_bs_win : 1;
    unsigned int use_maskssl : 1;
    unsigned int use_maskssl2 : 1;
    unsigned int use_ssl_delay : 1;
    unsigned int loaded_from_pack : 1; /* models were read from a pack */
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
