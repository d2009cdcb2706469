/*
 * Runs a time-delay layer over a stream of frames and gives one output for each input frame. A
 * window of span + 1 frames is kept in a queue, and frames that leave it return to a spare queue,
 * so buffers are reused. ysp_tdnnnet_feed drives ysp_tdnnnet_update_layer, which queues a frame,
 * computes once the window is full and then drops the oldest. Zero frames stand in for the context
 * before the first frame and after the last. The layer belongs to the caller and must outlive the
 * net.
 */
#include "ysp/nnet/tdnnnet.h"

#include <stdlib.h>
#include <string.h>

#include "ysp/core/debug.h"
#include "ysp/nnet/framequeue.h"
#include "ysp/nnet/layer_reader.h"

int ysp_tdnnnet_layer_delete(ysp_tdnnnet_layer_t *layer)
{
    if (layer) {
        ysp_layer_free_rows(layer->weight, layer->rows);
        free(layer->bias);
        free(layer);
    }
    return 0;
}

int ysp_tdnnnet_layer_update_bias(ysp_tdnnnet_layer_t *layer, ysp_source_t *src)
{
    // Overwrites the bias in place, so the layer must have been made with use_bias. Also used by
    // ysp_tdnnnet_layer_new for the first read.
    ysp_layer_reader r{src, nullptr, "ysp_tdnnnet_layer_update_bias"};
    return r.separator() && r.floats(layer->bias, layer->rows) ? 0 : -1;
}

ysp_tdnnnet_layer_t *ysp_tdnnnet_layer_new(ysp_source_t *src, ysp_strbuf_t *buf)
{
    ysp_layer_reader r{src, buf, "ysp_tdnnnet_layer_new"};
    auto *l = (ysp_tdnnnet_layer_t *)calloc(1, sizeof(ysp_tdnnnet_layer_t));
    if (!l)
        return nullptr;
    auto fail = [l] {
        // rows may already hold a value from the header while the matrix does not exist; clearing
        // it keeps the delete from walking rows that were never made.
        if (!l->weight)
            l->rows = 0;
        ysp_tdnnnet_layer_delete(l);
        return nullptr;
    };
    ysp_nnet_act_t act;
    if (!r.head(l, false, &act))
        return fail();
    // With left and right not negative, left + right + 1 cannot be zero, which the divisions by it
    // rely on.
    if (!r.integer(&l->left) || !r.integer(&l->right) || !r.integer(&l->step) || l->left < 0 ||
        l->right < 0 || l->step < 0 || (long)l->left + l->right + 1 > 0x7fffffffL) {
        r.error(__LINE__, "error: bad tdnn header");
        return fail();
    }
    if (!r.expect("weight")) {
        r.error(__LINE__, "error: no weight ");
        return fail();
    }
    if (!r.integer(&l->rows) || !r.integer(&l->cols) || !r.rows_ok(l->rows, l->cols)) {
        r.error(__LINE__, "error: bad weight size");
        return fail();
    }
    if (l->cols % (l->left + l->right + 1) != 0)
        r.error(__LINE__, "error :in error in = %d  left_context = %d, right_context =%d", l->cols, l->left,
                l->right);
    l->weight = ysp_float_new_p2(l->rows, l->cols);
    // A null bias is the normal form of a layer without one, so it counts as a failed allocation
    // only when use_bias is set.
    l->bias = l->use_bias ? (float *)calloc(l->rows > 0 ? (size_t)l->rows : 1, sizeof(float)) : nullptr;
    if (!l->weight || (l->use_bias && !l->bias))
        return fail();
    if (!r.check(__LINE__, r.separator() && r.rows(l->weight, l->rows, l->cols),
                 "error: weight block cut short"))
        return fail();
    if (l->use_bias &&
        (!r.bias_header(__LINE__, l->rows, "error: bias ou != output_dim   ") ||
         !r.check(__LINE__, ysp_tdnnnet_layer_update_bias(l, src) == 0, "error: bias block cut short")))
        return fail();
    return l;
}

static int in_delete(ysp_tdnnnet_in_t *in)
{
    free(in->v);
    free(in);
    return 0;
}

int ysp_tdnnnet_delete(ysp_tdnnnet_t *net)
{
    if (!net)
        return 0;
    ysp_nnet_frames_free<ysp_tdnnnet_in_t>(&net->frames, &net->spare, in_delete);
    free(net->out);
    free(net->taps);
    free(net);
    return 0;
}

ysp_tdnnnet_t *ysp_tdnnnet_new(ysp_tdnnnet_layer_t *layer, void *extra)
{
    const ysp_tdnnnet_layer_t *l = layer;
    // taps and span are computed in long long because step has no upper limit. With left = right =
    // 2, step = 3 and 200 columns there are 5 taps, each 40 wide, and span = 3 * 4 = 12, so 13
    // frames are allocated.
    const long long taps = (long long)l->left + l->right + 1;
    const int in = (int)(l->cols / taps);
    /* The reader keeps left, right and step non-negative; step is unbounded. */
    const long long span = (long long)l->step * (taps - 1);
    /* At step 0 the span is 0 whatever the context, but the tap table
     * still holds left + right + 1 entries. */
    if (span >= ysp_layer_reader::kMaxFloats || taps > ysp_layer_reader::kMaxFloats ||
        !ysp_layer_reader::size_ok((long)span + 1, in)) {
        ysp_debug("error: step %d with context %d/%d spans too many frames\n", l->step, l->left, l->right);
        return nullptr;
    }
    auto *net = (ysp_tdnnnet_t *)calloc(1, sizeof(ysp_tdnnnet_t));
    if (!net)
        return nullptr;
    net->layer = layer;
    ysp_queue_init(&net->frames);
    ysp_queue_init(&net->spare);
    net->extra = extra;
    net->in = in;
    net->span = (int)span;
    net->out = (float *)calloc(l->rows > 0 ? (size_t)l->rows : 1, sizeof(float));
    net->taps = (ysp_tdnnnet_in_t **)calloc((size_t)taps, sizeof(ysp_tdnnnet_in_t *));
    if (!net->out || !net->taps) {
        ysp_tdnnnet_delete(net);
        return nullptr;
    }
    /* The window grows to span + 1 frames and then loses one per output. */
    for (long long i = 0; i <= span; ++i) {
        auto *f = (ysp_tdnnnet_in_t *)calloc(1, sizeof(ysp_tdnnnet_in_t));
        float *v = f ? (float *)calloc(in > 0 ? (size_t)in : 1, sizeof(float)) : nullptr;
        if (!v) {
            free(f);
            ysp_tdnnnet_delete(net);
            return nullptr;
        }
        f->v = v;
        // All frames start as spare and the window is empty, which is how the first update
        // recognises the start of a stream.
        ysp_queue_push(&net->spare, &f->node);
    }
    return net;
}

int ysp_tdnnnet_reset(ysp_tdnnnet_t *net)
{
    // Frames move to the spare queue and are not freed, so a reset allocates nothing.
    ysp_nnet_frames_drop(&net->frames, &net->spare, net->frames.length);
    return 0;
}

int ysp_tdnnnet_set_notify(ysp_tdnnnet_t *net, void *user_data, ysp_nnet_notify_f fn)
{
    // With a null fn the feed still computes but delivers nothing.
    net->user_data = user_data;
    net->notify = fn;
    return 0;
}

static void queue_frame(ysp_tdnnnet_t *net, const float *in)
{
    // At most span frames are queued on entry, since the left padding is no longer than span and
    // each output drops a frame, so one of the span + 1 frames is free.
    ysp_queue_node_t *n = ysp_nnet_frames_take(&net->frames, &net->spare);
    float *v = ysp_queue_data(n, ysp_tdnnnet_in_t, node)->v;
    if (in)
        memcpy(v, in, (size_t)net->in * sizeof(float));
    else
        memset(v, 0, (size_t)net->in * sizeof(float));
}

int ysp_tdnnnet_calc_layer(ysp_tdnnnet_t *net, float *out)
{
    const ysp_tdnnnet_layer_t *l = net->layer;
    const int taps = l->left + l->right + 1, in = net->in;
    // Needs a full window: picks every step-th frame, oldest first, into taps.
    ysp_nnet_frames_gather(&net->frames, l->step, taps, net->taps);
    for (int o = 0; o < l->rows; ++o) {
        float s = 0.0f;
        for (int j = 0; j < taps; ++j)
            s += ysp_nnet_dot(l->weight[o] + (size_t)j * in, net->taps[j]->v, in);
        out[o] = l->use_bias ? l->bias[o] + s : s;
    }
    ysp_nnet_activate(out, l->rows, ysp_nnet_act_of(l), l->prelu_slope);
    return 0;
}

float *ysp_tdnnnet_update_layer(ysp_tdnnnet_t *net, const float *in, int len)
{
    const ysp_tdnnnet_layer_t *l = net->layer;
    if (len != net->in) {
        /* A model that does not fit its features: the supervisor restarts the worker. */
        ysp_debug("error feat_len != input_dim\n");
        exit(0);
    }
    // An empty window marks the start of a stream. With left = right = 2 and step = 3, 6 zero
    // frames go in first, so the window of 13 fills at the 7th real frame and that output is
    // centred on the first.
    if (l->left > 0 && net->frames.length == 0)
        for (int i = 0; i < l->left * l->step; ++i)
            queue_frame(net, nullptr);
    queue_frame(net, in);
    if (net->frames.length <= net->span)
        return nullptr;
    ysp_tdnnnet_calc_layer(net, net->out);
    // Dropped only after the computation, because taps points at the queued frames.
    ysp_nnet_frames_drop(&net->frames, &net->spare, 1);
    return net->out;
}

int ysp_tdnnnet_feed(ysp_tdnnnet_t *net, float *in, int len, int is_end)
{
    const ysp_tdnnnet_layer_t *l = net->layer;
    auto deliver = [net, l](float *out, int end) {
        if (out && net->notify)
            net->notify(net->user_data, net->extra, out, l->rows, end);
    };
    float *out = ysp_tdnnnet_update_layer(net, in, len);
    if (!is_end) {
        deliver(out, 0);
        return 0;
    }
    const int n = l->right * l->step;
    // Without right context no output is pending, so the output for this frame is itself the last.
    if (n <= 0) {
        deliver(out, 1);
    } else {
        deliver(out, 0);
        if (in)
            memset(in, 0, (size_t)len * sizeof(float));
        // Each zero frame pushes out one delayed output: with right = 2 and step = 3, six of them
        // follow and the sixth carries the end mark.
        for (int i = 1; i <= n; ++i)
            deliver(ysp_tdnnnet_update_layer(net, in, len), i == n);
    }
    // The next feed then begins a new stream with its own left padding.
    ysp_tdnnnet_reset(net);
    return 0;
}
