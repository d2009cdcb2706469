#ifndef YSP_NNET_GAINNET2_CFG_H
#define YSP_NNET_GAINNET2_CFG_H
#include "ysp/core/cfg_file.h"
#include "ysp/core/main_cfg.h"
#include "ysp/core/rbin2.h"
#include "ysp/core/source.h"
#include "ysp/nnet/cnnnet.h"
#include "ysp/nnet/dnnnet.h"
#include "ysp/nnet/grunet.h"

/* Model configuration of gainnet2: icnn, sdnn (with use_sdnn), the chain
 * dnn1, gru1, gru2, gru3, odnn, and with use_agc the chain agc. Read-only
 * once loaded: every model built on it shares the layer records. */
typedef struct {
    char *model_fn; /* item of the model file; points into the parsed text */
    int ifeat_len;  /* stored, not used */
    ysp_cnnnet_layer_t *icnn;
    ysp_dnnnet_layer_t *sdnn;
    ysp_dnnnet_layer_t *dnn1;
    ysp_grunet_layer_t *gru1;
    ysp_grunet_layer_t *gru2;
    ysp_grunet_layer_t *gru3;
    ysp_dnnnet_layer_t *odnn;
    ysp_dnnnet_layer_t *agc_dnn;
    ysp_grunet_layer_t *agc_gru;
    ysp_grunet_layer_t *agc_gru2;
    ysp_grunet_layer_t *agc_gru3;
    ysp_dnnnet_layer_t *agc_odnn;
    ysp_cfg_file_t *parser;   /* nested load only */
    ysp_rbin2_t *pack;        /* nested load only */
    ysp_mbin_cfg_t *mbin_cfg; /* standalone load only: owns the record */
    unsigned int use_agc : 1;
    unsigned int use_sdnn : 1;
} ysp_gainnet2_cfg_t;

int ysp_gainnet2_cfg_init(ysp_gainnet2_cfg_t *cfg);
int ysp_gainnet2_cfg_clean(ysp_gainnet2_cfg_t *cfg);
int ysp_gainnet2_cfg_update_local(ysp_gainnet2_cfg_t *cfg, ysp_local_cfg_t *section);
int ysp_gainnet2_cfg_update_mdl(ysp_gainnet2_cfg_t *cfg, ysp_source_t *src);
int ysp_gainnet2_cfg_update2(ysp_gainnet2_cfg_t *cfg, ysp_source_loader_t *loader);
/* From a model pack file of its own; free with the _bin2 delete. */
ysp_gainnet2_cfg_t *ysp_gainnet2_cfg_new_bin2(const char *path);
int ysp_gainnet2_cfg_delete_bin2(ysp_gainnet2_cfg_t *cfg);
/* From a model pack stored at offset of the pack file path; free with the
 * _bin3 delete. */
ysp_gainnet2_cfg_t *ysp_gainnet2_cfg_new_bin3(const char *path, int offset);
int ysp_gainnet2_cfg_delete_bin3(ysp_gainnet2_cfg_t *cfg);

#endif
