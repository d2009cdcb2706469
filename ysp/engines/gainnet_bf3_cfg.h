#ifndef YSP_ENGINES_GAINNET_BF3_CFG_H
#define YSP_ENGINES_GAINNET_BF3_CFG_H
#include "ysp/bfio/bankfeat.h"
#include "ysp/bfio/bf.h"
#include "ysp/bfio/covm.h"
#include "ysp/bfio/equalizer.h"
#include "ysp/bfio/jmmse.h"
#include "ysp/core/cfg_file.h"
#include "ysp/core/main_cfg.h"
#include "ysp/core/source.h"
#include "ysp/nnet/gainnet2_cfg.h"
#include "ysp/nnet/gainnet4_cfg.h"
#include "ysp/nnet/gainnet7_cfg.h"
#include "ysp/nnet/gainnet_cfg.h"
#include "ysp/ssl/maskssl.h"
#include "ysp/ssl/maskssl2.h"

/* Settings of the gain-net bf3 engine: framing, the two neural models
 * (denoise: gainnet7, gainnet2 or gainnet4; AGC: gainnet), the gain maps,
 * the silence gate, the beam output's frequency limits and the optional
 * stages, with the configurations of the blocks it embeds. Loaded once
 * from a text file or a resource pack; engines only read it. */
typedef struct {
    ysp_main_cfg_t *main_cfg; /* owner when loaded from a text file */
    ysp_mbin_cfg_t *mbin_cfg; /* owner when loaded from a pack */
    int wins;                 /* frame length; nbin = wins/2 + 1 */
    int rate;
    ysp_covm_cfg_t covm;
    ysp_bf_cfg_t bf;
    ysp_jmmse_cfg_t jmmse;
    ysp_bankfeat_cfg_t bankfeat;
    float micenr_thresh;
    int micenr_cnt;
    const char *mdl_fn; /* denoise model: file, or pack item; points into the parsed text */
    ysp_gainnet7_cfg_t *gainnet7_cfg;
    ysp_gainnet2_cfg_t *gainnet2_cfg;
    ysp_gainnet4_cfg_t *gainnet4_cfg;
    int xv_len;
    ysp_maskssl_cfg_t maskssl;
    ysp_maskssl2_cfg_t maskssl2;
    int channel;
    float g_min, g_max;   /* denoise band gains clamped before the map */
    float g2_min, g2_max; /* AGC band outputs clamped before their map */
    float g_minthresh;    /* bin gains up to it count as zero in the AGC ratio */
    float g_a, g_b;       /* denoise map */
    float agc_a, agc_b;   /* AGC map */
    float agce_thresh;
    const char *agcmdl_fn; /* AGC model, optional; points into the parsed text */
    ysp_gainnet_cfg_t *agc_gainnet_cfg;
    float ralpha; /* release of the band-gain smoothing */
    float theta;
    float phi;
    int pframe_fs; /* Hz, then a bin after the update */
    int pframe_fe;
    float pframe_thresh;
    float pframe_alpha;
    int clip_s; /* Hz, then bins after the update */
    int clip_e;
    int save_s;
    ysp_equalizer_cfg_t eq;
    float gbias;
    int featm_lm; /* frames of feature history for a gainnet2; kept when above 2 */
    float ptpr_thresh, papr_thresh, pnpr_thresh;
    int LM, LD;
    float howllms_palpha, howllms_mufb;
    int howl_cnt, howl_lf;
    unsigned int from_pack : 1; /* models freed with the pack deleters */
    unsigned int use_fixtheta : 1;
    unsigned int use_jmmse : 1;
    unsigned int use_eq : 1;
    unsigned int use_maskssl : 1;
    unsigned int use_maskssl2 : 1;
    unsigned int use_gainnet2 : 1;
    unsigned int use_gainnet4 : 1;
    unsigned int use_fftsbf : 1;
    unsigned int use_xvector : 1;
    unsigned int use_gsigmoid : 1;
    unsigned int use_agcmean : 1;
    unsigned int use_howl_detection : 1;
} ysp_gainnet_bf3_cfg_t;

int ysp_gainnet_bf3_cfg_init(ysp_gainnet_bf3_cfg_t *cfg);
int ysp_gainnet_bf3_cfg_clean(ysp_gainnet_bf3_cfg_t *cfg);
/* The keys, then the sections "bankfeat", "bf", "covm", "jmmse", "eq",
 * "maskssl", "maskssl2"; the first failure is returned. The suppressor's
 * step and the localisers' wins follow the engine's wins, section or not. */
int ysp_gainnet_bf3_cfg_update_local(ysp_gainnet_bf3_cfg_t *cfg, ysp_local_cfg_t *section);
/* Loads the models from files, then derives the blocks' settings and the
 * bins of the Hz limits. */
int ysp_gainnet_bf3_cfg_update(ysp_gainnet_bf3_cfg_t *cfg);
/* The same with the models taken from the pack the loader holds. */
int ysp_gainnet_bf3_cfg_update2(ysp_gainnet_bf3_cfg_t *cfg, ysp_source_loader_t *loader);

/* From a configuration file; null on failure. */
ysp_gainnet_bf3_cfg_t *ysp_gainnet_bf3_cfg_new(const char *path);
int ysp_gainnet_bf3_cfg_delete(ysp_gainnet_bf3_cfg_t *cfg);
/* From a resource pack whose "./cfg" item holds the text; null on failure. */
ysp_gainnet_bf3_cfg_t *ysp_gainnet_bf3_cfg_new_bin(const char *path);
int ysp_gainnet_bf3_cfg_delete_bin(ysp_gainnet_bf3_cfg_t *cfg);

#endif
