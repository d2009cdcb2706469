#include "ysp/nnet/cnnnet.h"

#include <stdlib.h>

#include "ysp/nnet/layer_reader.h"

static int weight_rows(const ysp_cnnnet_layer_t *l)
{
    return l->in_channels * l->out_channels * l->kernel_t;
}

int ysp_cnnnet_layer_delete(ysp_cnnnet_layer_t *layer)
{
    if (layer) {
        ysp_layer_free_rows(layer->weight, weight_rows(layer));
        free(layer->bias);
        free(layer);
    }
    return 0;
}

int ysp_cnnnet_layer_update_bias(ysp_cnnnet_layer_t *layer, ysp_source_t *src)
{
    ysp_layer_reader r{src, nullptr, "ysp_cnnnet_layer_update_bias"};
    return r.separator() && r.floats(layer->bias, layer->out_channels) ? 0 : -1;
}

int ysp_cnnnet_layer_update_wei(ysp_cnnnet_layer_t *layer, ysp_source_t *src)
{
    ysp_layer_reader r{src, nullptr, "ysp_cnnnet_layer_update_wei"};
    return r.separator() && r.rows(layer->weight, weight_rows(layer), layer->kernel_f) ? 0 : -1;
}

/* Zero steps or taps would divide by zero or loop forever in the net. */
static bool header_ok(const ysp_cnnnet_layer_t *l)
{
    const int positive[] = {l->in_channels, l->out_channels, l->kernel_t,  l->kernel_f,
                            l->dilation_t,  l->dilation_f,   l->stride_t, l->stride_f};
    for (int v : positive)
        if (v < 1)
            return false;
    const int non_negative[] = {l->pad_left, l->pad_right, l->lead_frames, l->tail_frames};
    for (int v : non_negative)
        if (v < 0)
            return false;
    long ch = (long)l->in_channels * l->out_channels;
    return ysp_layer_reader::size_ok(l->in_channels, l->out_channels) &&
           ysp_layer_reader::size_ok(ch, l->kernel_t) &&
           ysp_layer_reader::size_ok(ch * l->kernel_t, l->kernel_f) &&
           ysp_layer_reader::size_ok((long)l->kernel_t, l->dilation_t) &&
           ysp_layer_reader::size_ok((long)l->kernel_f, l->dilation_f);
}

ysp_cnnnet_layer_t *ysp_cnnnet_layer_new(ysp_source_t *src, ysp_strbuf_t *buf)
{
    ysp_layer_reader r{src, buf, "ysp_cnnnet_layer_new"};
    auto *l = (ysp_cnnnet_layer_t *)calloc(1, sizeof(ysp_cnnnet_layer_t));
    if (!l)
        return nullptr;
    auto fail = [l] {
        /* Rows are known only once they are allocated. */
        if (!l->weight)
            l->in_channels = 0;
        ysp_cnnnet_layer_delete(l);
        return nullptr;
    };
    int use_bias = r.bias_keyword(__LINE__);
    if (use_bias < 0)
        return fail();
    l->use_bias = use_bias;
    ysp_nnet_act_t act;
    if (!r.activation(__LINE__, false, &act, &l->prelu_slope))
        return fail();
    ysp_nnet_set_act(l, act);
    int *fields[] = {&l->in_channels, &l->out_channels, &l->pad_left,   &l->pad_right,
                     &l->lead_frames, &l->tail_frames,  &l->kernel_t,   &l->kernel_f,
                     &l->dilation_t,  &l->dilation_f,   &l->stride_t,   &l->stride_f};
    for (int *f : fields) {
        if (!r.integer(f)) {
            r.error(__LINE__, "error: bad cnn header");
            return fail();
        }
    }
    if (!header_ok(l)) {
        r.error(__LINE__, "error: bad cnn header");
        return fail();
    }
    if (!r.expect("weight")) {
        r.error(__LINE__, "error: no weight ");
        return fail();
    }
    int rows = -1, cols = -1;
    if (!r.integer(&rows) || !r.integer(&cols) || rows != weight_rows(l)) {
        r.error(__LINE__, "error :in error ou = %d  out_channel = %d, in_channel =%d, kernel_size=[%d %d]",
                cols, l->out_channels, l->in_channels, l->kernel_t, l->kernel_f);
        return fail();
    }
    l->weight = ysp_float_new_p2(rows, l->kernel_f);
    l->bias = use_bias ? (float *)calloc((size_t)l->out_channels, sizeof(float)) : nullptr;
    if (!l->weight || (use_bias && !l->bias))
        return fail();
    if (!r.check(__LINE__, ysp_cnnnet_layer_update_wei(l, src) == 0, "error: weight block cut short"))
        return fail();
    if (use_bias && (!r.bias_header(__LINE__, l->out_channels, "error: bias ou != out_channel   ") ||
                     !r.check(__LINE__, ysp_cnnnet_layer_update_bias(l, src) == 0,
                              "error: bias block cut short")))
        return fail();
    return l;
}
