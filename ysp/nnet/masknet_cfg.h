#ifndef YSP_NNET_MASKNET_CFG_H
#define YSP_NNET_MASKNET_CFG_H
#include "ysp/core/cfg_file.h"
#include "ysp/core/main_cfg.h"
#include "ysp/core/queue.h"
#include "ysp/core/rbin2.h"
#include "ysp/core/source.h"
#include "ysp/nnet/cnnnet.h"
#include "ysp/nnet/dnnnet.h"
#include "ysp/nnet/grunet.h"
#include "ysp/nnet/lstmnet.h"
#include "ysp/nnet/model_cfg.h"
#include "ysp/nnet/tdnnnet.h"

/* Model configuration of the mask net: one or more layers of any kind, in
 * model-file order. */

/* One layer of the file; only the slot of its type is set. */
typedef struct {
    ysp_queue_node_t link;
    ysp_cnnnet_layer_t *cnn;
    ysp_lstmnet_layer_t *lstm;
    ysp_tdnnnet_layer_t *tdnn;
    ysp_dnnnet_layer_t *dnn;
    ysp_grunet_layer_t *gru;
    int type; /* YSP_LAYER_CNN .. YSP_LAYER_GRU */
} ysp_masknet_layer_t;

typedef struct {
    char *model_fn;     /* item of the model file; points into the parsed text */
    ysp_queue_t layers; /* ysp_masknet_layer_t, file order */
    int layer_count;
    int ifeat_len;            /* stored, not used */
    ysp_cfg_file_t *parser;   /* nested load only */
    ysp_rbin2_t *pack;        /* nested load only */
    ysp_mbin_cfg_t *mbin_cfg; /* standalone load only: owns the record */
} ysp_masknet_cfg_t;

int ysp_masknet_cfg_init(ysp_masknet_cfg_t *cfg);
int ysp_masknet_cfg_clean(ysp_masknet_cfg_t *cfg);
int ysp_masknet_cfg_update_local(ysp_masknet_cfg_t *cfg, ysp_local_cfg_t *section);
/* Reads layers up to the end of the data; at least one. */
int ysp_masknet_cfg_update_mdl(ysp_masknet_cfg_t *cfg, ysp_source_t *src);
int ysp_masknet_cfg_update2(ysp_masknet_cfg_t *cfg, ysp_source_loader_t *loader);
/* From a model pack file of its own; free with the _bin2 delete. */
ysp_masknet_cfg_t *ysp_masknet_cfg_new_bin2(const char *path);
int ysp_masknet_cfg_delete_bin2(ysp_masknet_cfg_t *cfg);
/* From a model pack stored at offset of the pack file path; free with the
 * _bin3 delete. */
ysp_masknet_cfg_t *ysp_masknet_cfg_new_bin3(const char *path, int offset);
int ysp_masknet_cfg_delete_bin3(ysp_masknet_cfg_t *cfg);

#endif
