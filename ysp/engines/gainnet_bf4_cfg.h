#ifndef YSP_ENGINES_GAINNET_BF4_CFG_H
#define YSP_ENGINES_GAINNET_BF4_CFG_H
#include "ysp/bfio/bf.h"
#include "ysp/bfio/covm.h"
#include "ysp/bfio/jenvelope.h"
#include "ysp/bfio/jmmse.h"
#include "ysp/bfio/rls.h"
#include "ysp/core/cfg_file.h"
#include "ysp/core/main_cfg.h"
#include "ysp/core/source.h"
#include "ysp/nnet/gainnet5_cfg.h"
#include "ysp/ssl/aspec.h"
#include "ysp/ssl/maskssl2.h"

/* Settings of the gain-net bf4 engine: framing, channel maps, the neural
 * echo suppressor's model and feature layout, gates, comfort noise,
 * steering and the spatial mask, with eight embedded block configurations
 * and a table of direction-dependent envelope thresholds. Loading checks
 * nothing the engine indexes with; the engine's creation does. */

/* One row of theta_range_jenvelope: azimuth (-1: any), theta_range, unused,
 * envelope_thresh, min_speccrest, right_min_thresh. */
enum { YSP_GAINNET_BF4_ROW = 6 };

typedef struct {
    ysp_main_cfg_t *main_cfg; /* owner when loaded from text */
    ysp_mbin_cfg_t *mbin_cfg; /* owner when loaded from a pack */
    int wins;
    int rate;
    int nb_bands;
    int ceps_mem;
    int nb_delta_ceps;
    int nb_features_total; /* 2 x nb_features */
    int nb_features;       /* per signal */
    float spenr_thresh;
    int spenr_cnt;
    float micenr_thresh;
    int micenr_cnt;
    float micnenr;
    float spnenr;
    const char *mdl_fn; /* points into the parsed text */
    ysp_gainnet5_cfg_t *gainnet5_cfg;
    ysp_jmmse_cfg_t prejmmse;
    float agc_a;
    float agc_b;
    int channel;
    int *mic_channel;
    int nmicchannel;
    int *sp_channel;
    int nspchannel;
    float fft_scale;
    float theta;
    float phi;
    ysp_aspec_cfg_t aspec;
    ysp_covm_cfg_t covm;
    ysp_bf_cfg_t bf;
    ysp_rls_cfg_t echo_rls;
    ysp_jenvelope_cfg_t jenvelope;
    ysp_jmmse_cfg_t jmmse;
    ysp_maskssl2_cfg_t maskssl2;
    int theta_range;
    int lf;
    int lt;
    int specsum_fs; /* Hz when read, bins after the update */
    int specsum_fe;
    int pframe_fs;
    int pframe_fe;
    float pframe_thresh;
    float pframe_alpha;
    float *theta_range_jenvelope; /* rows of YSP_GAINNET_BF4_ROW floats */
    int ntheta_range_jenvelope;
    float jenvel_alpha;
    unsigned int use_line : 1;
    unsigned int from_pack : 1;
    unsigned int use_preemph : 1;
    unsigned int use_postsingle : 1;
    unsigned int use_miccnon : 1;
    unsigned int use_spcnon : 1;
    unsigned int use_ceps : 1;
    unsigned int use_prejmmse : 1;
    unsigned int use_jmmse : 1;
    unsigned int use_jenvelope : 1;
    unsigned int use_sjenvelope : 1;
    unsigned int use_t_r_jenvelope : 1;
    unsigned int use_simple_jenvelope : 1;
    unsigned int use_fftsbf : 1;
    unsigned int use_maskssl2 : 1;
    unsigned int use_ssl_delay : 1;
} ysp_gainnet_bf4_cfg_t;

int ysp_gainnet_bf4_cfg_init(ysp_gainnet_bf4_cfg_t *cfg);
int ysp_gainnet_bf4_cfg_clean(ysp_gainnet_bf4_cfg_t *cfg);
int ysp_gainnet_bf4_cfg_update_local(ysp_gainnet_bf4_cfg_t *cfg, ysp_local_cfg_t *section);
/* Derives the feature counts and bins, loads the model from the file
 * mdl_fn and updates the embedded configurations. */
int ysp_gainnet_bf4_cfg_update(ysp_gainnet_bf4_cfg_t *cfg);
/* The same with the model taken from the pack behind loader. */
int ysp_gainnet_bf4_cfg_update2(ysp_gainnet_bf4_cfg_t *cfg, ysp_source_loader_t *loader);

ysp_gainnet_bf4_cfg_t *ysp_gainnet_bf4_cfg_new(const char *path);
int ysp_gainnet_bf4_cfg_delete(ysp_gainnet_bf4_cfg_t *cfg);
/* The text is the pack's item "./cfg". */
ysp_gainnet_bf4_cfg_t *ysp_gainnet_bf4_cfg_new_bin(const char *path);
int ysp_gainnet_bf4_cfg_delete_bin(ysp_gainnet_bf4_cfg_t *cfg);

#endif
