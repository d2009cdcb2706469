#ifndef YSP_NNET_GAINNET_CNN_H
#define YSP_NNET_GAINNET_CNN_H
#include "ysp/core/strbuf.h"
#include "ysp/nnet/cnnnet.h"

/* The CNN in front of a gain model's chain: one input row per frame, the
 * output rows flattened into one vector. */

/* A CNN over a record with one input channel, built for kernel_f x
 * dilation_f values per row. Null, with a message, otherwise. */
ysp_cnnnet_t *ysp_gainnet_cnn_new(ysp_cnnnet_layer_t *layer, const char *name);

/* Values one output of cnn flattens to. */
int ysp_gainnet_cnn_out_len(const ysp_cnnnet_t *cnn);

/* Feeds buf's floats to cnn as its one input row. The CNN's own check
 * drops a row narrower than it was built for, with a message. At end of
 * stream the CNN zeroes the row. */
void ysp_gainnet_cnn_feed(ysp_cnnnet_t *cnn, ysp_strbuf_t *buf, int is_end);

/* The CNN's rows into buf, row 0 first. */
void ysp_gainnet_cnn_flatten(ysp_strbuf_t *buf, float **rows, int channels, int width);

#endif
