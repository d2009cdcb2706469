/*
 * Reads dense layer records and runs nets over them: output k is bias k plus the dot product of
 * weight row k with the input, and the activation then goes over the finished row. A net owns its
 * output row but borrows the layer record, so several nets can share one record, which must
 * outlive them. Feeding one vector is the batch update with a count of one, followed by the
 * callback.
 */
#include "ysp/nnet/dnnnet.h"

#include <stdlib.h>
#include <string.h>

#include "ysp/nnet/layer_reader.h"

int ysp_dnnnet_layer_delete(ysp_dnnnet_layer_t *layer)
{
    if (layer) {
        ysp_layer_free_rows(layer->weight, layer->out);
        free(layer->bias);
        free(layer);
    }
    return 0;
}

int ysp_dnnnet_layer_update_bias(ysp_dnnnet_layer_t *layer, ysp_source_t *src)
{
    ysp_layer_reader r{src, nullptr, "ysp_dnnnet_layer_update_bias"};
    return r.separator() && r.floats(layer->bias, layer->out) ? 0 : -1;
}

ysp_dnnnet_layer_t *ysp_dnnnet_layer_new(ysp_source_t *src, ysp_strbuf_t *buf)
{
    ysp_layer_reader r{src, buf, "ysp_dnnnet_layer_new"};
    // Zeroed, so a failure at a later step hands ysp_dnnnet_layer_delete null pointers for
    // whatever was not allocated yet.
    auto *l = (ysp_dnnnet_layer_t *)calloc(1, sizeof(ysp_dnnnet_layer_t));
    if (!l)
        return nullptr;
    auto fail = [l] {
        ysp_dnnnet_layer_delete(l);
        return nullptr;
    };
    ysp_nnet_act_t act;
    if (!r.head(l, true, &act))
        return fail();
    l->use_log_softmax = act == YSP_NNET_ACT_LOG_SOFTMAX;
    if (!r.expect("weight")) {
        r.error(__LINE__, "error: no weight ");
        return fail();
    }
    int out, in;
    if (!r.integer(&out) || !r.integer(&in) || !r.rows_ok(out, in)) {
        r.error(__LINE__, "error: bad weight size");
        return fail();
    }
    l->weight = ysp_float_new_p2(out, in);
    // At least one float is requested, since calloc of size zero may return null and the test
    // below would take that for a failure.
    l->bias = l->use_bias ? (float *)calloc(out > 0 ? (size_t)out : 1, sizeof(float)) : nullptr;
    if (!l->weight || (l->use_bias && !l->bias))
        return fail();
    // Set before the values are read: the bias update takes its count from out, and a failed read
    // needs it to free the rows.
    l->out = out;
    l->in = in;
    if (!r.separator() || !r.rows(l->weight, out, in)) {
        r.error(__LINE__, "error: weight block cut short");
        return fail();
    }
    if (!l->use_bias)
        return l;
    if (!r.bias_header(__LINE__, out, "error: bias ou != output_dim   ") ||
        !r.check(__LINE__, ysp_dnnnet_layer_update_bias(l, src) == 0, "error: bias block cut short"))
        return fail();
    return l;
}

ysp_dnnnet_t *ysp_dnnnet_new(ysp_dnnnet_layer_t *layer, void *extra)
{
    auto *net = (ysp_dnnnet_t *)calloc(1, sizeof(ysp_dnnnet_t));
    if (!net)
        return nullptr;
    net->out = (float *)calloc(layer->out > 0 ? (size_t)layer->out : 1, sizeof(float));
    if (!net->out) {
        free(net);
        return nullptr;
    }
    net->layer = layer;
    net->extra = extra;
    return net;
}

int ysp_dnnnet_delete(ysp_dnnnet_t *net)
{
    if (net) {
        free(net->out);
        free(net);
    }
    return 0;
}

// Nothing to clear: a dense net carries no state from one frame to the next.
int ysp_dnnnet_reset(ysp_dnnnet_t *)
{
    return 0;
}

int ysp_dnnnet_set_notify(ysp_dnnnet_t *net, void *user_data, ysp_nnet_notify_f fn)
{
    net->user_data = user_data;
    net->notify = fn;
    return 0;
}

float *ysp_dnnnet_update_layer(ysp_dnnnet_t *net, const float *in, int len)
{
    ysp_dnnnet_update_layer_n(&net, &in, 1, len);
    return net->out;
}

// The nets must all run the layer record of nets[0], and count must be at least 1 because that
// entry is read unconditionally.
void ysp_dnnnet_update_layer_n(ysp_dnnnet_t *const *nets, const float *const *in, int count, int len)
{
    const ysp_dnnnet_layer_t *l = nets[0]->layer;
    /* Never past the weight row, whatever the caller passes. */
    if (len > l->in)
        len = l->in;
    float dot[YSP_NNET_LANES];
    for (int j0 = 0; j0 < count; j0 += YSP_NNET_LANES) {
        // The last block may be partial: with 4 lanes, 10 nets would run as 4, 4 and 2.
        const int m = count - j0 < YSP_NNET_LANES ? count - j0 : YSP_NNET_LANES;
        for (int k = 0; k < l->out; ++k) {
            float b = l->use_bias ? l->bias[k] : 0.0f;
            ysp_nnet_dot_n(l->weight[k], in + j0, m, len, dot);
            for (int j = 0; j < m; ++j)
                nets[j0 + j]->out[k] = b + dot[j];
        }
    }
    // Applied after the last row is summed, because log softmax normalises over the whole output
    // vector.
    ysp_nnet_act_t act = l->use_log_softmax ? YSP_NNET_ACT_LOG_SOFTMAX : ysp_nnet_act_of(l);
    for (int j = 0; j < count; ++j)
        ysp_nnet_activate(nets[j]->out, l->out, act, l->prelu_slope);
}

int ysp_dnnnet_feed(ysp_dnnnet_t *net, const float *in, int len, int is_end)
{
    ysp_dnnnet_update_layer(net, in, len);
    if (net->notify)
        net->notify(net->user_data, net->extra, net->out, net->layer->out, is_end);
    return 0;
}
