#ifndef YSP_ENGINES_GAINNET_BF6_CFG_H
#define YSP_ENGINES_GAINNET_BF6_CFG_H
#include "ysp/bfio/bf.h"
#include "ysp/bfio/covm.h"
#include "ysp/bfio/jmmse.h"
#include "ysp/core/cfg_file.h"
#include "ysp/core/main_cfg.h"
#include "ysp/core/source.h"
#include "ysp/nnet/gainnet2_cfg.h"
#include "ysp/nnet/masknet_cfg.h"
#include "ysp/ssl/aspec.h"

/* Settings of the gain-net bf6 engine: framing, the mask network's feature
 * sizes and model, the target sector and direction scan, the least-squares
 * beam design, the output's frequency limits, and four embedded block
 * configurations. Loading checks nothing the engine indexes with; the
 * engine's creation does.
 *
 * Read and stored, used by no operation: micnenr, agc_a, agc_b, the
 * specsum bins, use_premask, use_nbands. */
typedef struct {
    ysp_main_cfg_t *main_cfg; /* owner when loaded from text */
    ysp_mbin_cfg_t *mbin_cfg; /* owner when loaded from a pack */
    int wins;
    int rate;
    int nb_bands;
    int ceps_mem;
    int nb_delta_ceps;
    int nb_features; /* per stream */
    int feat_len;    /* nb_bands + 2 x nb_features */
    float micnenr;
    const char *mdl_fn; /* points into the parsed text */
    ysp_gainnet2_cfg_t *gainnet2_cfg;
    ysp_masknet_cfg_t *masknet_cfg;
    float agc_a;
    float agc_b;
    int channel;
    ysp_aspec_cfg_t aspec;
    ysp_covm_cfg_t covm;
    ysp_bf_cfg_t bf;
    int thstep;
    int theta_range;
    int lf;
    float ls_eye;
    int specsum_fs; /* Hz when read, bins after the update */
    int specsum_fe;
    int clip_s;
    int clip_e;
    ysp_jmmse_cfg_t jmmse;
    unsigned int use_line : 1;
    unsigned int from_pack : 1;
    unsigned int use_preemph : 1;
    unsigned int use_ceps : 1;
    unsigned int use_spec2 : 1;
    unsigned int use_jmmse : 1;
    unsigned int use_premask : 1;
    unsigned int use_specmean : 1;
    unsigned int use_nbands : 1;
    unsigned int use_masknet : 1;
    unsigned int use_lsbf : 1;
} ysp_gainnet_bf6_cfg_t;

int ysp_gainnet_bf6_cfg_init(ysp_gainnet_bf6_cfg_t *cfg);
int ysp_gainnet_bf6_cfg_clean(ysp_gainnet_bf6_cfg_t *cfg);
/* 0, the first error of the "aspec" or "covm" section, or the result of
 * the "jmmse" section; a "bf" section that is not read in full is ignored
 * with a diagnostic. */
int ysp_gainnet_bf6_cfg_update_local(ysp_gainnet_bf6_cfg_t *cfg, ysp_local_cfg_t *section);
/* Derives the feature sizes and bins, loads the model from the file mdl_fn
 * and updates the embedded configurations. */
int ysp_gainnet_bf6_cfg_update(ysp_gainnet_bf6_cfg_t *cfg);
/* The same with the model taken from the pack behind loader. */
int ysp_gainnet_bf6_cfg_update2(ysp_gainnet_bf6_cfg_t *cfg, ysp_source_loader_t *loader);

ysp_gainnet_bf6_cfg_t *ysp_gainnet_bf6_cfg_new(const char *path);
int ysp_gainnet_bf6_cfg_delete(ysp_gainnet_bf6_cfg_t *cfg);
/* The text is the pack's item "./cfg". */
ysp_gainnet_bf6_cfg_t *ysp_gainnet_bf6_cfg_new_bin(const char *path);
int ysp_gainnet_bf6_cfg_delete_bin(ysp_gainnet_bf6_cfg_t *cfg);

#endif
