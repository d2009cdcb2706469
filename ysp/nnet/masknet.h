#ifndef YSP_NNET_MASKNET_H
#define YSP_NNET_MASKNET_H
#include "ysp/core/queue.h"
#include "ysp/nnet/cnnnet.h"
#include "ysp/nnet/dnnnet.h"
#include "ysp/nnet/grunet.h"
#include "ysp/nnet/lstmnet.h"
#include "ysp/nnet/masknet_cfg.h"
#include "ysp/nnet/nnet.h"
#include "ysp/nnet/tdnnnet.h"

/* The nets of a mask-net model in file order. A frame goes to the first
 * net; each net's output feeds the next through its callback, and the last
 * net's output goes to the mask net's callback, all inside the feed. */

/* One net of the chain; only the net of its type is set. */
typedef struct {
    ysp_queue_node_t node;
    ysp_cnnnet_t *cnn;
    ysp_lstmnet_t *lstm;
    ysp_grunet_t *gru;
    ysp_tdnnnet_t *tdnn;
    ysp_dnnnet_t *dnn;
    int type;   /* YSP_LAYER_CNN .. YSP_LAYER_GRU */
    float **in; /* behind the first net: the output of the one before, in_rows x in_width */
    int in_rows;
    int in_width;
    float *flat; /* a CNN's output rows, back to back, for the next net */
} ysp_masknet_node_t;

typedef struct {
    ysp_queue_t nodes; /* first net at the head */
    int input_rows;
    float **input;   /* the first net's rows; row 0 receives each frame */
    int input_width; /* values each input row holds */
    ysp_nnet_notify_f notify;
    void *user_data;
} ysp_masknet_t;

/* One net per layer of cfg, whose records it shares. width: the values per
 * frame the caller feeds (the first net's input width when that is larger).
 * Null, with a message, when a net cannot be built or a layer does not take
 * what the layer before it gives. */
ysp_masknet_t *ysp_masknet_new(ysp_masknet_cfg_t *cfg, int width);
int ysp_masknet_delete(ysp_masknet_t *masknet);
/* fn receives the last net's output (a CNN's rows back to back) with the
 * mask net as extra. */
int ysp_masknet_set_notify(ysp_masknet_t *masknet, void *user_data, ysp_nnet_notify_f fn);
/* A first GRU or LSTM (or TDNN) net given a len other than its input width
 * ends the process with status 0. -1 when len exceeds the input rows. */
int ysp_masknet_feed(ysp_masknet_t *masknet, const float *in, int len, int is_end);

#endif
