/*
 * Loads a two-dimensional convolution layer from a source and runs it over a stream of frames. The
 * layer holds the checked sizes and the weights; a net built on it holds the stream state, with
 * frames moving between a window queue and a spare queue. Each pushed frame is copied in with
 * padding, and once the window is full the output is computed and the oldest stride_t frames are
 * released. Results come back through the update call or the notify callback, in a buffer the net
 * owns and overwrites at the next output. Ending a stream pushes the tail frames and resets the
 * net.
 */
#include "ysp/nnet/cnnnet.h"

#include <stdlib.h>
#include <string.h>

#include "ysp/core/debug.h"
#include "ysp/nnet/framequeue.h"
#include "ysp/nnet/layer_reader.h"

// One row of kernel_f weights for each output, input and time tap: 2 inputs, 3 outputs and
// kernel_t 2 make 12 rows.
static int weight_rows(const ysp_cnnnet_layer_t *l)
{
    return l->in_channels * l->out_channels * l->kernel_t;
}

// The row count is worked out from the header fields again, so these must not change once the
// weights are allocated.
int ysp_cnnnet_layer_delete(ysp_cnnnet_layer_t *layer)
{
    if (layer) {
        ysp_layer_free_rows(layer->weight, weight_rows(layer));
        free(layer->bias);
        free(layer);
    }
    return 0;
}

// Writes into the existing array, so it may only be called on a layer with use_bias set; bias is
// null otherwise.
int ysp_cnnnet_layer_update_bias(ysp_cnnnet_layer_t *layer, ysp_source_t *src)
{
    ysp_layer_reader r{src, nullptr, "ysp_cnnnet_layer_update_bias"};
    return r.separator() && r.floats(layer->bias, layer->out_channels) ? 0 : -1;
}

// Replaces the weights in place, so the source must hold a block of the same shape as the layer.
int ysp_cnnnet_layer_update_wei(ysp_cnnnet_layer_t *layer, ysp_source_t *src)
{
    ysp_layer_reader r{src, nullptr, "ysp_cnnnet_layer_update_wei"};
    return r.separator() && r.rows(layer->weight, weight_rows(layer), layer->kernel_f) ? 0 : -1;
}

/* Zero steps or taps would divide by zero or loop forever in the net. */
static bool header_ok(const ysp_cnnnet_layer_t *l)
{
    const int positive[] = {l->in_channels, l->out_channels, l->kernel_t, l->kernel_f,
                            l->dilation_t,  l->dilation_f,   l->stride_t, l->stride_f};
    for (int v : positive)
        if (v < 1)
            return false;
    const int non_negative[] = {l->pad_left, l->pad_right, l->lead_frames, l->tail_frames};
    for (int v : non_negative)
        if (v < 0)
            return false;
    long ch = (long)l->in_channels * l->out_channels;
    // The order matters: ch * kernel_t is formed for rows_ok only after size_ok has accepted those
    // two factors.
    return ysp_layer_reader::size_ok(l->in_channels, l->out_channels) &&
           ysp_layer_reader::size_ok(ch, l->kernel_t) &&
           ysp_layer_reader::rows_ok(ch * l->kernel_t, l->kernel_f) &&
           ysp_layer_reader::size_ok((long)l->kernel_t, l->dilation_t) &&
           ysp_layer_reader::size_ok((long)l->kernel_f, l->dilation_f);
}

// The caller owns the result and frees it with ysp_cnnnet_layer_delete. Any failure returns null
// and frees what was built, but the source stays where reading stopped.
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
    ysp_nnet_act_t act;
    if (!r.head(l, false, &act))
        return fail();
    // The array order is the order of the numbers in the source; moving an entry would load values
    // into the wrong fields.
    int *fields[] = {&l->in_channels, &l->out_channels, &l->pad_left, &l->pad_right,
                     &l->lead_frames, &l->tail_frames,  &l->kernel_t, &l->kernel_f,
                     &l->dilation_t,  &l->dilation_f,   &l->stride_t, &l->stride_f};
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
    l->bias = l->use_bias ? (float *)calloc((size_t)l->out_channels, sizeof(float)) : nullptr;
    // A null bias is an error only when the layer uses one.
    if (!l->weight || (l->use_bias && !l->bias))
        return fail();
    // Loading shares the update functions, so a later weight or bias update reads the same block
    // layout as here.
    if (!r.check(__LINE__, ysp_cnnnet_layer_update_wei(l, src) == 0, "error: weight block cut short"))
        return fail();
    if (l->use_bias &&
        (!r.bias_header(__LINE__, l->out_channels, "error: bias ou != out_channel   ") ||
         !r.check(__LINE__, ysp_cnnnet_layer_update_bias(l, src) == 0, "error: bias block cut short")))
        return fail();
    return l;
}

/* Pads the values of rows (zeros when null) into in. Only row_len columns
 * can ever be read, so a row wider than the frame is cut where the padding
 * of the net's own width would have stopped the reads. */
static void in_fill(ysp_cnnnet_in_t *in, float **rows, int width, int pad_left)
{
    // With width 10 and a pad of 1 on each side, row_len is 12 and n starts at 11. A frame of 10
    // is copied whole and followed by one zero; a frame of 20 is cut to 11 values.
    int n = in->row_len - pad_left;
    if (width < n)
        n = width;
    if (n < 0)
        n = 0;
    for (int c = 0; c < in->channels; ++c) {
        float *r = in->rows[c];
        memset(r, 0, (size_t)pad_left * sizeof(float));
        if (rows)
            memcpy(r + pad_left, rows[c], (size_t)n * sizeof(float));
        else
            memset(r + pad_left, 0, (size_t)n * sizeof(float));
        memset(r + pad_left + n, 0, (size_t)(in->row_len - pad_left - n) * sizeof(float));
    }
}

ysp_cnnnet_in_t *ysp_cnnnet_in_new(float **rows, int channels, int width, int pad_left, int pad_right)
{
    // Summed in long long, so three large ints cannot overflow before the limit is tested.
    long long len = (long long)width + pad_left + pad_right;
    if (channels < 0 || width < 0 || pad_left < 0 || pad_right < 0 || len > ysp_layer_reader::kMaxFloats ||
        !ysp_layer_reader::size_ok(channels, (long)len))
        return nullptr;
    auto *in = (ysp_cnnnet_in_t *)calloc(1, sizeof(ysp_cnnnet_in_t));
    if (!in)
        return nullptr;
    in->rows = ysp_float_new_p2(channels, (int)len);
    if (!in->rows) {
        free(in);
        return nullptr;
    }
    in->channels = channels;
    in->row_len = (int)len;
    in_fill(in, rows, width, pad_left);
    return in;
}

int ysp_cnnnet_in_delete(ysp_cnnnet_in_t *in)
{
    if (in) {
        ysp_float_delete_p2(in->rows, in->channels);
        free(in);
    }
    return 0;
}

// Also cleans up a half-built net from ysp_cnnnet_new, which is why both queues are set up there
// before the first step that can fail.
int ysp_cnnnet_delete(ysp_cnnnet_t *net)
{
    if (!net)
        return 0;
    ysp_nnet_frames_free<ysp_cnnnet_in_t>(&net->frames, &net->spare, ysp_cnnnet_in_delete);
    ysp_layer_free_rows(net->out, net->layer->out_channels);
    free(net->taps);
    free(net);
    return 0;
}

ysp_cnnnet_t *ysp_cnnnet_new(ysp_cnnnet_layer_t *layer, int width, void *extra)
{
    const ysp_cnnnet_layer_t *l = layer;
    /* The reader has checked that every step and tap count is positive and
     * that kernel x dilation fits in an int. */
    const long window = (long)l->dilation_t * (l->kernel_t - 1) + 1;
    const long long row_len = (long long)width + l->pad_left + l->pad_right;
    /* The last tap of position 0 must lie inside the padded row; the
     * truncating division alone would give 1 for a short negative span. */
    const long long span = row_len - (long long)l->dilation_f * (l->kernel_f - 1) - 1;
    if (width < 1 || span < 0) {
        ysp_debug("error: width %d too narrow for kernel_f %d dilation_f %d\n", width, l->kernel_f,
                  l->dilation_f);
        return nullptr;
    }
    /* Tail frames past the window would only add outputs of zero frames,
     * computed at the end of the stream by the hundred million. */
    if (l->stride_t > window || l->lead_frames >= window || l->tail_frames > window) {
        ysp_debug("error: stride_t %d lead_frames %d tail_frames %d do not fit a window of %ld frames\n",
                  l->stride_t, l->lead_frames, l->tail_frames, window);
        return nullptr;
    }
    if (row_len > ysp_layer_reader::kMaxFloats || !ysp_layer_reader::size_ok(window, l->in_channels) ||
        !ysp_layer_reader::size_ok(window * l->in_channels, (long)row_len)) {
        ysp_debug("error: window of %ld frames of %d x %lld values too large\n", window, l->in_channels,
                  row_len);
        return nullptr;
    }
    auto *net = (ysp_cnnnet_t *)calloc(1, sizeof(ysp_cnnnet_t));
    if (!net)
        return nullptr;
    // The layer is borrowed. Deleting the net does not free it but still reads out_channels from
    // it, so the layer must outlive the net.
    net->layer = layer;
    ysp_queue_init(&net->frames);
    ysp_queue_init(&net->spare);
    // A row of 10 with kernel_f 3 and dilation_f 2 has span 10 - 4 - 1 = 5; stride_f 2 then gives
    // 5 / 2 + 1 = 3 positions, starting at 0, 2 and 4. The last tap reads column 8, still inside
    // the row.
    net->out_width = (int)(span / l->stride_f + 1);
    net->extra = extra;
    net->width = width;
    // With kernel_t 3 and dilation_t 2 this is 2 * 2 + 1 = 5 frames, of which the taps use 0, 2
    // and 4.
    net->window = (int)window;
    net->out = ysp_float_new_p2(l->out_channels, net->out_width);
    net->taps = (ysp_cnnnet_in_t **)calloc((size_t)l->kernel_t, sizeof(ysp_cnnnet_in_t *));
    if (!net->out || !net->taps) {
        ysp_cnnnet_delete(net);
        return nullptr;
    }
    /* lead_frames < window, so the window is the most the queue ever holds. */
    for (long i = 0; i < window; ++i) {
        ysp_cnnnet_in_t *in = ysp_cnnnet_in_new(nullptr, l->in_channels, width, l->pad_left, l->pad_right);
        if (!in) {
            ysp_cnnnet_delete(net);
            return nullptr;
        }
        ysp_queue_push(&net->spare, &in->node);
    }
    return net;
}

int ysp_cnnnet_reset(ysp_cnnnet_t *net)
{
    // Queued frames go back to spare rather than being freed. Clearing started makes the next
    // stream begin with its lead frames again.
    ysp_nnet_frames_drop(&net->frames, &net->spare, net->frames.length);
    net->started = 0;
    return 0;
}

int ysp_cnnnet_set_notify(ysp_cnnnet_t *net, void *user_data, ysp_cnnnet_notify_f fn)
{
    net->user_data = user_data;
    net->notify = fn;
    return 0;
}

static bool width_ok(const ysp_cnnnet_t *net, int width)
{
    // Wider frames pass, since in_fill cuts them; a narrower one would leave columns the net
    // expects without data.
    if (width >= net->width)
        return true;
    ysp_debug("error: frame width %d below the net's %d\n", width, net->width);
    return false;
}

static void queue_frame(ysp_cnnnet_t *net, float **rows, int width)
{
    ysp_queue_node_t *n = ysp_nnet_frames_take(&net->frames, &net->spare);
    // The values are copied, so the caller may reuse its rows as soon as the call returns.
    in_fill(ysp_queue_data(n, ysp_cnnnet_in_t, node), rows, width, net->layer->pad_left);
}

/* One frame into the window (null rows are zeros); the output when full. */
static float **push_frame(ysp_cnnnet_t *net, float **rows, int width)
{
    const ysp_cnnnet_layer_t *l = net->layer;
    if (!net->started) {
        // Zero frames are put in once per stream. With a window of 3 and 2 lead frames, the first
        // real frame already gives an output.
        for (int i = 0; i < l->lead_frames; ++i)
            queue_frame(net, nullptr, 0);
        net->started = 1;
    }
    queue_frame(net, rows, width);
    // Testing for equality is enough: lead_frames is below the window, frames arrive singly and
    // each output drops at least one, so the length cannot step past it.
    if (net->frames.length != net->window)
        return nullptr;
    // Must run before the drop, because the taps point into the queued frames. After the drop the
    // next output is stride_t frames away.
    ysp_cnnnet_calc_layer(net);
    ysp_nnet_frames_drop(&net->frames, &net->spare, l->stride_t);
    return net->out;
}

// Null means either a refused width or a window not yet full. This path bypasses the notify
// callback and adds no tail frames.
float **ysp_cnnnet_update_layer(ysp_cnnnet_t *net, float **rows, int width)
{
    return width_ok(net, width) ? push_frame(net, rows, width) : nullptr;
}

static void deliver(ysp_cnnnet_t *net, float **out, int end)
{
    if (out && net->notify)
        net->notify(net->user_data, net->extra, out, net->layer->out_channels, net->out_width, end);
}

/* The tail frames after the last one, the end flag on the last of them. */
static void run_tail(ysp_cnnnet_t *net, float **rows, int width)
{
    const int tail = net->layer->tail_frames;
    for (int i = 1; i <= tail; ++i)
        deliver(net, push_frame(net, rows, width), i == tail);
    // Runs even with no tail frames, so every ended stream leaves the net ready for a new one.
    ysp_cnnnet_reset(net);
}

// Ends a stream when no last frame is at hand; null rows make the tail frames zeros.
int ysp_cnnnet_flush(ysp_cnnnet_t *net)
{
    run_tail(net, nullptr, 0);
    return 0;
}

int ysp_cnnnet_calc_layer(ysp_cnnnet_t *net)
{
    const ysp_cnnnet_layer_t *l = net->layer;
    const int kt = l->kernel_t, kf = l->kernel_f, df = l->dilation_f, sf = l->stride_f;
    const int ow = net->out_width;
    // Expects a full window, as push_frame ensures, with one tap for every dilation_t-th frame.
    ysp_nnet_frames_gather(&net->frames, l->dilation_t, kt, net->taps);
    const ysp_nnet_act_t act = ysp_nnet_act_of(l);
    for (int o = 0; o < l->out_channels; ++o) {
        float *out = net->out[o];
        // The loops below add into out, so the previous output has to be cleared first.
        memset(out, 0, (size_t)ow * sizeof(float));
        for (int c = 0; c < l->in_channels; ++c) {
            for (int j = 0; j < kt; ++j) {
                /* Tap 0 meets the oldest frame of the window. */
                const float *w = l->weight[(o * l->in_channels + c) * kt + j];
                // Both factors use input channel c. With 2 inputs and kernel_t 3, output 1, input
                // 0, tap 2 takes weight row (1 * 2 + 0) * 3 + 2 = 8.
                const float *f = net->taps[j]->rows[c];
                for (int p = 0; p < ow; ++p) {
                    // out_width was chosen so that the last position plus (kf - 1) * df stays
                    // within the padded row; no bounds test is needed here.
                    const float *x = f + p * sf;
                    float s = 0.0f;
                    for (int k = 0; k < kf; ++k)
                        s += w[k] * x[k * df];
                    out[p] += s;
                }
            }
        }
        // Added once per output value, after all inputs and taps are summed and before the
        // activation.
        if (l->use_bias)
            for (int p = 0; p < ow; ++p)
                out[p] += l->bias[o];
        ysp_nnet_activate(out, ow, act, l->prelu_slope);
    }
    return 0;
}

int ysp_cnnnet_feed(ysp_cnnnet_t *net, float **rows, int width, int is_end)
{
    const ysp_cnnnet_layer_t *l = net->layer;
    // Refused before anything is queued, so a bad frame leaves the stream state as it was.
    if (!width_ok(net, width))
        return -1;
    float **out = push_frame(net, rows, width);
    if (!is_end) {
        deliver(net, out, 0);
        return 0;
    }
    // This output carries the end flag only if no tail follows; otherwise run_tail puts it on the
    // last tail push.
    deliver(net, out, l->tail_frames <= 0);
    // The caller's own rows are overwritten with zeros and serve as the tail frames, so their
    // contents are lost after the last feed. Null rows need no clearing.
    if (l->tail_frames > 0 && rows)
        for (int c = 0; c < l->in_channels; ++c)
            memset(rows[c], 0, (size_t)width * sizeof(float));
    run_tail(net, rows, width);
    return 0;
}
