/*
 * Adapts a CNN to gain models that pass one flat vector per frame, both into it and out of it.
 */
#include "ysp/nnet/gainnet_cnn.h"

#include "ysp/core/debug.h"
#include "ysp/nnet/gain_chain.h"

ysp_cnnnet_t *ysp_gainnet_cnn_new(ysp_cnnnet_layer_t *layer, const char *name)
{
    /* Every frame is one row: a second input channel would be read from
     * behind it. */
    if (layer->in_channels != 1) {
        ysp_debug("error: %s takes one input row, not %d\n", name, layer->in_channels);
        return nullptr;
    }
    // The row width follows from the kernel's reach: kernel_f 5 with dilation_f 2 gives 10.
    return ysp_cnnnet_new(layer, layer->kernel_f * layer->dilation_f, nullptr);
}

int ysp_gainnet_cnn_out_len(const ysp_cnnnet_t *cnn)
{
    return cnn->layer->out_channels * cnn->out_width;
}

void ysp_gainnet_cnn_feed(ysp_cnnnet_t *cnn, ysp_strbuf_t *buf, int is_end)
{
    // The CNN expects an array of row pointers; the address of this one pointer serves as an array
    // of one.
    float *row = ysp_gainnet_floats(buf);
    ysp_cnnnet_feed(cnn, &row, ysp_gainnet_count(buf), is_end);
}

void ysp_gainnet_cnn_flatten(ysp_strbuf_t *buf, float **rows, int channels, int width)
{
    // Drops the previous output, since the pushes below append.
    buf->pos = 0;
    for (int c = 0; c < channels; ++c)
        ysp_strbuf_push_float(buf, rows[c], width);
}
