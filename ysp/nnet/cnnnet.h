#ifndef YSP_NNET_CNNNET_H
#define YSP_NNET_CNNNET_H
#include "ysp/core/source.h"
#include "ysp/core/strbuf.h"

/* Two-dimensional convolution layer record: time runs over frames, the
 * frequency axis along the values of one input row. */
typedef struct {
    int in_channels;
    int out_channels;
    int pad_left;
    int pad_right;
    int lead_frames;
    int tail_frames;
    int kernel_t;
    int kernel_f;
    int dilation_t;
    int dilation_f;
    int stride_t;
    int stride_f;
    float **weight; /* row ((o*in_channels)+c)*kernel_t+j: kernel_f taps */
    float *bias;    /* out_channels, or null */
    float prelu_slope;
    unsigned int use_bias : 1;
    unsigned int use_sigmoid : 1;
    unsigned int use_tanh : 1;
    unsigned int use_relu : 1;
    unsigned int use_prelu : 1;
    unsigned int use_no_nonlinearity : 1;
} ysp_cnnnet_layer_t;

ysp_cnnnet_layer_t *ysp_cnnnet_layer_new(ysp_source_t *src, ysp_strbuf_t *buf);
int ysp_cnnnet_layer_delete(ysp_cnnnet_layer_t *layer);
int ysp_cnnnet_layer_update_bias(ysp_cnnnet_layer_t *layer, ysp_source_t *src);
int ysp_cnnnet_layer_update_wei(ysp_cnnnet_layer_t *layer, ysp_source_t *src);

#endif
