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
 * overwrite fields after loading and before building an engine; engines
 * read the record every hop and their level setters write into it. Fields
 * marked "Hz" hold FFT bins once loaded. */
typedef struct {
    ysp_main_cfg_t *main_cfg; /* text loader, or null */
    ysp_mbin_cfg_t *mbin_cfg; /* pack loader, or null */

    int wins; /* frame; hop wins/2, wins/2 + 1 bins */
    int rate;
    int channel; /* interleaved channels, at least nmicchannel + nspchannel */
    int *mic_channel;
    int nmicchannel;
    int *mic_channel2; /* at least nmicchannel entries, or null */
    int *sp_channel;
    int nspchannel;
    int *mul_skip_channel;
    int nmul_skip_channel;
    int *mul_skip_mic; /* per microphone: 1 when its channel is in mul_skip_channel */
    int nmul_skip_mic; /* their sum */
    int nbfchannel;
    int refchannel;
    int mchannel;
    int schannel;
    int t_mic_in_scale;
    int t_sp_in_scale;
    float in_scale;
    float theta;
    float phi;
    const char *aecmdl_fn; /* names point into the parsed text */
    const char *mdl_fn;
    const char *agcmdl_fn;
    int featm_lm;
    int featsp_lm;
    float g_min;
    float g_max;
    float g_a;
    float g_b;
    float g_minthresh;
    float gbias;
    float gbias_e;
    float gbias2;
    float mask_w_thresh;
    int mask_w_cnt;
    float gf_mask_thresh;
    int gf_mask_cnt;
    float gf_bfmu_thresh;
    int bfflush_cnt;
    float bfmu;
    float bfmu2;
    float echo_bfmu;
    float echo_bfmu2;
    float ralpha;
    float ralpha2;
    float echo_ralpha2;
    float echo_ralpha;
    int clip_s; /* Hz */
    int clip_e;
    int bf_clip_s;
    int bf_clip_e;
    int n_mask_mu;
    float mu_t_alpha;
    float mu_f_alpha;
    int mu_mask_s; /* Hz */
    int mu_mask_e;
    float bf_alpha;
    float mu_entropy_thresh;
    int mu_entropy_cnt;
    int trick1_clip_s; /* Hz */
    int trick1_clip_s_e;
    int trick1_clip_e;
    int trick1_clip_e_e;
    int trick1_cnt;
    int trick1_cnt_e;
    float trick1_thresh;
    float trick1_thresh2;
    float trick1_thresh_e;
    float trick1_scale;
    float trick1_scale_e;
    float trick1_entropy_thresh;
    int trick1_entropy_clip_s; /* stays in Hz */
    int trick1_entropy_clip_e;
    float spenr_thresh;
    int spenr_cnt;
    float micenr_thresh;
    int micenr_cnt;
    float gc_min_thresh;
    float echo_gc_min_thresh;
    int gc_cnt;
    float eng_scale;
    float eng_sp_scale;
    float eng_thresh; /* read as an integer */
    int eng_cnt;
    float gc_gain;
    float agc_a;
    float agc_a2;
    float agc_b;
    float eagc_a;
    float eagc_b;
    float agce_thresh;
    float agcaddg;
    float g2_min;
    float g2_max;
    const char *eq_fn;
    int pre_clip_s; /* Hz */
    int pre_clip_e;
    float pre_pow_ratio;
    float pre_mul_ratio;
    int de_clip_s; /* Hz */
    int de_clip_e;
    float de_thresh;
    float de_alpha;
    float sym;
    int cnon_clip_s; /* Hz */
    int cnon_clip_e;
    float max_out;
    int out_agc_level;
    float limiter_thresh;
    int min_align_tm; /* ms */
    int max_align_tm;
    int global_align_cnt;
    int sub_align_cnt;
    int one_align_cnt;
    int one_max_tm;
    int one_align_tm;
    int min_align_bytes; /* of 16-bit samples at rate */
    int max_align_bytes;
    float *compsamp; /* per microphone delay in samples */
    int ncompsamp;
    float *freq_mask; /* one weight per band */
    int nfreq_mask;
    float *mic_scale; /* nmicchannel entries */
    float vad_thresh;
    int vad_cnt;
    int vad_delay;
    int vad_clip_s; /* Hz */
    int vad_clip_e;

    /* Level tables: level l uses entry l - 1. */
    float *jmmse_agc_level;
    float *jmmse_max_gain;
    float *agc_model_level;
    float *gc_gain_level;
    int n_agc_level;
    float *jmmse_noise_suppress;
    float *gbias_level;
    int n_ans_level;
    float *aec_leak_scale;
    int n_aec_level;

    /* Derived. */
    float *eq_gains; /* eq_len entries, at least wins/2 + 1 (short files padded with 1) */
    int eq_len;
    ysp_complex_t **comp_filter; /* ncomp_filter rows of wins/2 + 1 bins */
    int ncomp_filter;

    ysp_bankfeat_cfg_t bankfeat;
    ysp_rls_cfg_t echo_rls;
    ysp_nlms_cfg_t echo_nlms;
    ysp_kalman_cfg_t echo_kalman;
    ysp_bf_cfg_t bf;
    ysp_mask_bf_cfg_t mask_bf;
    ysp_covm_cfg_t covm;
    ysp_covm_cfg_t echo_covm;
    ysp_jmmse_cfg_t jmmse;
    ysp_jmmse_cfg_t jmmse2;
    ysp_jmmse_cfg_t mul_jmmse;
    jrn_ahs_gain_controller_cfg_t gc;
    ysp_equalizer_cfg_t eq;
    ysp_maskssl_cfg_t maskssl;
    ysp_maskssl2_cfg_t maskssl2;

    ysp_gainnet7_cfg_t *gainnet7_cfg;    /* denoise model (mdl_fn) */
    ysp_gainnet2_cfg_t *gainnet2_cfg;    /* echo model (aecmdl_fn) */
    ysp_gainnet_cfg_t *agc_gainnet_cfg; /* AGC model (agcmdl_fn) */

    unsigned int use_rls : 1;
    unsigned int use_nlms : 1;
    unsigned int use_kalman : 1;
    unsigned int use_erlssingle : 1;
    unsigned int use_firstds : 1;
    unsigned int use_echocovm : 1;
    unsigned int use_nsgainnet : 1;
    unsigned int use_gsigmoid : 1;
    unsigned int use_fftsbf : 1;
    unsigned int use_efftsbf : 1;
    unsigned int use_mul_mask : 1;
    unsigned int use_mul_echo_mask : 1;
    unsigned int use_mask_w_mean : 1;
    unsigned int use_mask_bf : 1;
    unsigned int use_fixtheta : 1;
    unsigned int use_simple_bf : 1;
    unsigned int use_trick1 : 1;
    unsigned int use_jmmse : 1;
    unsigned int use_jmmse2 : 1;
    unsigned int use_mul_jmmse : 1;
    unsigned int use_gc : 1;
    unsigned int use_agcmean : 1;
    unsigned int use_freq_mask : 1;
    unsigned int use_in_eq : 1;
    unsigned int use_out_eq : 1;
    unsigned int use_freq_preemph : 1;
    unsigned int use_cnon : 1;
    unsigned int use_eq : 1;
    unsigned int use_limiter : 1;
    unsigned int use_bs_win : 1;
    unsigned int use_maskssl : 1;
    unsigned int use_maskssl2 : 1;
    unsigned int use_ssl_delay : 1;
    unsigned int use_sp_align : 1;
    unsigned int use_mic_scale : 1;
    unsigned int use_mul_bf : 1;
    unsigned int use_mul_echo_bf : 1;
    unsigned int use_mul_out : 1;
    unsigned int loaded_from_pack : 1; /* models were read from a pack */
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
