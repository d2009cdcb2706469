#ifndef YSP_NNET_TDNNNET_H
#define YSP_NNET_TDNNNET_H
#include "ysp/core/source.h"
#include "ysp/core/strbuf.h"

/* Time-delay layer record: LEFT + RIGHT + 1 spliced frames, STEP apart. */
typedef struct {
    int left;
    int right;
    int cols;
    int rows;
    int step;
    float **weight; /* rows x cols; column block j: the j-th spliced frame, oldest first */
    float *bias;    /* rows, or null */
    float prelu_slope;
    unsigned int use_bias : 1;
    unsigned int use_sigmoid : 1;
    unsigned int use_relu : 1;
    unsigned int use_prelu : 1;
    unsigned int use_tanh : 1;
    unsigned int use_no_nonlinearity : 1;
} ysp_tdnnnet_layer_t;

ysp_tdnnnet_layer_t *ysp_tdnnnet_layer_new(ysp_source_t *src, ysp_strbuf_t *buf);
int ysp_tdnnnet_layer_delete(ysp_tdnnnet_layer_t *layer);
int ysp_tdnnnet_layer_update_bias(ysp_tdnnnet_layer_t *layer, ysp_source_t *src);

#endif
