#ifndef YSP_NNET_GAINNET7_CFG_H
#define YSP_NNET_GAINNET7_CFG_H
#include "ysp/core/cfg_file.h"
#include "ysp/core/main_cfg.h"
#include "ysp/core/rbin2.h"
#include "ysp/core/source.h"
#include "ysp/nnet/dnnnet.h"
#include "ysp/nnet/grunet.h"

/* Model configuration of gainnet7: the chains ns and der, and with use_agc
 * the chain agc, which the model itself never runs. Read-only once loaded:
 * every model built on it shares the layer records. */
typedef struct {
    char *model_fn; /* item of the model file; points into the parsed text */
    ysp_dnnnet_layer_t *ns_dnn;
    ysp_grunet_layer_t *ns_gru;
    ysp_grunet_layer_t *ns_gru2;
    ysp_grunet_layer_t *ns_gru3;
    ysp_dnnnet_layer_t *ns_odnn;
    ysp_dnnnet_layer_t *der_dnn;
    ysp_grunet_layer_t *der_gru;
    ysp_grunet_layer_t *der_gru2;
    ysp_grunet_layer_t *der_gru3;
    ysp_dnnnet_layer_t *der_odnn;
    ysp_dnnnet_layer_t *agc_dnn;
    ysp_grunet_layer_t *agc_gru;
    ysp_grunet_layer_t *agc_gru2;
    ysp_grunet_layer_t *agc_gru3;
    ysp_dnnnet_layer_t *agc_odnn;
    ysp_cfg_file_t *parser;   /* nested load only */
    ysp_rbin2_t *pack;        /* nested load only */
    ysp_mbin_cfg_t *mbin_cfg; /* standalone load only: owns the record */
    unsigned int use_agc : 1;
} ysp_gainnet7_cfg_t;

int ysp_gainnet7_cfg_init(ysp_gainnet7_cfg_t *cfg);
int ysp_gainnet7_cfg_clean(ysp_gainnet7_cfg_t *cfg);
int ysp_gainnet7_cfg_update_local(ysp_gainnet7_cfg_t *cfg, ysp_local_cfg_t *section);
int ysp_gainnet7_cfg_update_mdl(ysp_gainnet7_cfg_t *cfg, ysp_source_t *src);
int ysp_gainnet7_cfg_update2(ysp_gainnet7_cfg_t *cfg, ysp_source_loader_t *loader);
/* From a model pack file of its own; free with the _bin2 delete. */
ysp_gainnet7_cfg_t *ysp_gainnet7_cfg_new_bin2(const char *path);
int ysp_gainnet7_cfg_delete_bin2(ysp_gainnet7_cfg_t *cfg);
/* From a model pack stored at offset of the pack file path; free with the
 * _bin3 delete. */
ysp_gainnet7_cfg_t *ysp_gainnet7_cfg_new_bin3(const char *path, int offset);
int ysp_gainnet7_cfg_delete_bin3(ysp_gainnet7_cfg_t *cfg);

#endif
