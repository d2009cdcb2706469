#ifndef YSP_NNET_DNNNET_H
#define YSP_NNET_DNNNET_H
#include "ysp/core/source.h"
#include "ysp/core/strbuf.h"
#include "ysp/nnet/nnet.h"

/* Dense (fully connected) layer record and the net that runs it. */

typedef struct {
    int in;
    int out;
    float **weight; /* out rows of in floats */
    float *bias;    /* out floats, or null */
    float prelu_slope;
    unsigned int use_bias : 1;
    unsigned int use_sigmoid : 1;
    unsigned int use_relu : 1;
    unsigned int use_prelu : 1;
    unsigned int use_tanh : 1;
    unsigned int use_no_nonlinearity : 1;
    unsigned int use_log_softmax : 1;
} ysp_dnnnet_layer_t;

ysp_dnnnet_layer_t *ysp_dnnnet_layer_new(ysp_source_t *src, ysp_strbuf_t *buf);
int ysp_dnnnet_layer_delete(ysp_dnnnet_layer_t *layer);
int ysp_dnnnet_layer_update_bias(ysp_dnnnet_layer_t *layer, ysp_source_t *src);

typedef struct {
    ysp_dnnnet_layer_t *layer; /* shared, not owned */
    float *out;
    void *extra;
    ysp_nnet_notify_f notify;
    void *user_data;
} ysp_dnnnet_t;

ysp_dnnnet_t *ysp_dnnnet_new(ysp_dnnnet_layer_t *layer, void *extra);
int ysp_dnnnet_delete(ysp_dnnnet_t *net);
int ysp_dnnnet_reset(ysp_dnnnet_t *net);
int ysp_dnnnet_set_notify(ysp_dnnnet_t *net, void *user_data, ysp_nnet_notify_f fn);
/* Sums over len inputs (at most the layer's in width). */
float *ysp_dnnnet_update_layer(ysp_dnnnet_t *net, const float *in, int len);
int ysp_dnnnet_feed(ysp_dnnnet_t *net, const float *in, int len, int is_end);
/* ysp_dnnnet_update_layer of count nets over one layer record, net j on
 * in[j], each row of weights loaded once (see ysp_nnet_dot_n); no
 * callbacks. */
void ysp_dnnnet_update_layer_n(ysp_dnnnet_t *const *nets, const float *const *in, int count, int len);

#endif
