/*
 * Chains nets of different kinds so that one feed pushes a frame through them all. The builder
 * makes one node per configured layer, in order, and refuses a layer whose input size differs from
 * the output size before it. A feed copies the frame into the input row and starts the first net;
 * after that the data moves by callbacks, each net's output being copied into the next node's
 * buffer and fed on. The last node calls the mask net's own notify. The nets use the
 * configuration's layer records, so the configuration must outlive the mask net.
 */
#include "ysp/nnet/masknet.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "ysp/core/debug.h"
#include "ysp/core/rowarray.h"

static ysp_masknet_node_t *node_of(ysp_queue_node_t *n)
{
    return ysp_queue_data(n, ysp_masknet_node_t, node);
}

// Also runs on half-built nodes, whose unset fields are null from calloc. At most one of the five
// net pointers is set, so this relies on each net's delete accepting null.
static void node_delete(ysp_masknet_node_t *n)
{
    ysp_cnnnet_delete(n->cnn);
    ysp_lstmnet_delete(n->lstm);
    ysp_grunet_delete(n->gru);
    ysp_tdnnnet_delete(n->tdnn);
    ysp_dnnnet_delete(n->dnn);
    if (n->in)
        ysp_float_delete_p2(n->in, n->in_rows);
    free(n->flat);
    free(n);
}

int ysp_masknet_delete(ysp_masknet_t *masknet)
{
    if (!masknet)
        return 0;
    ysp_queue_node_t *n;
    // A node is taken off the queue before it is freed, because its link lies inside the freed
    // block.
    while ((n = ysp_queue_pop(&masknet->nodes)) != nullptr)
        node_delete(node_of(n));
    if (masknet->input)
        ysp_float_delete_p2(masknet->input, masknet->input_rows);
    free(masknet);
    return 0;
}

int ysp_masknet_set_notify(ysp_masknet_t *masknet, void *user_data, ysp_nnet_notify_f fn)
{
    masknet->user_data = user_data;
    masknet->notify = fn;
    return 0;
}

// Declared early because relay and node_feed call each other: each further net in the chain nests
// one level deeper on the stack.
static void node_feed(ysp_masknet_node_t *n, const float *v, int len, int is_end);

/* A net's output goes to the next net, or out of the mask net after the last. */
static void relay(void *user_data, void *extra, float *out, int len, int is_end)
{
    // Matches what node_net_new registers: the node as user_data, the mask net as extra.
    auto *node = (ysp_masknet_node_t *)user_data;
    auto *m = (ysp_masknet_t *)extra;
    if (node->node.next)
        node_feed(node_of(node->node.next), out, len, is_end);
    else if (m->notify)
        m->notify(m->user_data, m, out, len, is_end);
}

static void relay_rows(void *user_data, void *extra, float **rows, int channels, int width, int is_end)
{
    auto *node = (ysp_masknet_node_t *)user_data;
    // Lays the rows end to end: with 2 channels of width 3, row 1 lands in flat[3] to flat[5].
    // flat was sized from out_channels * out_width, so channels * width must not exceed that.
    for (int c = 0; c < channels; ++c)
        memcpy(node->flat + (size_t)c * width, rows[c], (size_t)width * sizeof(float));
    relay(user_data, extra, node->flat, channels * width, is_end);
}

/* Feeds a net behind the first one: the builder made len equal its input. */
static void node_feed(ysp_masknet_node_t *n, const float *v, int len, int is_end)
{
    /* A copy of its own: the CNN and TDNN zero their caller's input at the end. */
    for (int r = 0; r < n->in_rows; ++r)
        memcpy(n->in[r], v + (size_t)r * n->in_width, (size_t)n->in_width * sizeof(float));
    // The flat values are now split into rows: with in_rows = 2 and in_width = 20, values 20 to 39
    // are in in[1]. Kinds other than CNN have a single row.
    switch (n->type) {
    case YSP_LAYER_CNN:
        // The CNN is told the width of one row, not the total len.
        ysp_cnnnet_feed(n->cnn, n->in, n->in_width, is_end);
        break;
    case YSP_LAYER_LSTM:
        ysp_lstmnet_feed(n->lstm, n->in[0], len, is_end);
        break;
    case YSP_LAYER_TDNN:
        ysp_tdnnnet_feed(n->tdnn, n->in[0], len, is_end);
        break;
    case YSP_LAYER_DNN:
        ysp_dnnnet_feed(n->dnn, n->in[0], len, is_end);
        break;
    case YSP_LAYER_GRU:
        ysp_grunet_feed(n->gru, n->in[0], len, is_end);
        break;
    }
}

/* Values the net of e takes per frame; a CNN's depend on its width. */
static int input_len(const ysp_masknet_layer_t *e)
{
    switch (e->type) {
    case YSP_LAYER_LSTM:
        return e->lstm->in;
    case YSP_LAYER_TDNN:
        // cols spans the whole context window, so it is divided by the frames in it: cols = 160
        // with left = 2 and right = 1 gives 160 / 4 = 40 values per frame.
        return e->tdnn->cols / (e->tdnn->left + e->tdnn->right + 1);
    case YSP_LAYER_DNN:
        return e->dnn->in;
    case YSP_LAYER_GRU:
        return e->gru->in;
    }
    // Reached for a CNN; the builder then works out the width itself.
    return 0;
}

// Needs a net that is already built, because a CNN's out_width is kept in the net and not in its
// layer record.
static int output_len(const ysp_masknet_node_t *n)
{
    switch (n->type) {
    case YSP_LAYER_CNN:
        return n->cnn->layer->out_channels * n->cnn->out_width;
    case YSP_LAYER_LSTM:
        return n->lstm->layer->hidden;
    case YSP_LAYER_TDNN:
        return n->tdnn->layer->rows;
    case YSP_LAYER_DNN:
        return n->dnn->layer->out;
    case YSP_LAYER_GRU:
        return n->gru->layer->hidden;
    }
    return 0;
}

/* The net of e; a CNN takes width values per channel row. */
static bool node_net_new(ysp_masknet_node_t *n, const ysp_masknet_layer_t *e, int width, ysp_masknet_t *m)
{
    n->type = e->type;
    switch (e->type) {
    case YSP_LAYER_CNN:
        n->cnn = ysp_cnnnet_new(e->cnn, width, m);
        if (!n->cnn)
            return false;
        ysp_cnnnet_set_notify(n->cnn, n, relay_rows);
        // Must follow the creation of the CNN, whose out_width output_len reads. On failure the
        // node keeps what it has, and the builder's cleanup frees it.
        n->flat = (float *)calloc((size_t)output_len(n), sizeof(float));
        return n->flat != nullptr;
    case YSP_LAYER_LSTM:
        n->lstm = ysp_lstmnet_new(e->lstm, m);
        return n->lstm && ysp_lstmnet_set_notify(n->lstm, n, relay) == 0;
    case YSP_LAYER_TDNN:
        n->tdnn = ysp_tdnnnet_new(e->tdnn, m);
        return n->tdnn && ysp_tdnnnet_set_notify(n->tdnn, n, relay) == 0;
    case YSP_LAYER_DNN:
        n->dnn = ysp_dnnnet_new(e->dnn, m);
        return n->dnn && ysp_dnnnet_set_notify(n->dnn, n, relay) == 0;
    case YSP_LAYER_GRU:
        n->gru = ysp_grunet_new(e->gru, m);
        return n->gru && ysp_grunet_set_notify(n->gru, n, relay) == 0;
    }
    return false;
}

ysp_masknet_t *ysp_masknet_new(ysp_masknet_cfg_t *cfg, int width)
{
    auto *m = (ysp_masknet_t *)calloc(1, sizeof(ysp_masknet_t));
    if (!m)
        return nullptr;
    // Comes before any use of fail, whose delete pops from this queue.
    ysp_queue_init(&m->nodes);
    auto fail = [m] {
        ysp_masknet_delete(m);
        return nullptr;
    };
    int index = 0, prev_len = 0;
    for (ysp_queue_node_t *q = cfg->layers.head; q; q = q->next, ++index) {
        const auto *e = ysp_queue_data(q, ysp_masknet_layer_t, link);
        auto *n = (ysp_masknet_node_t *)calloc(1, sizeof(ysp_masknet_node_t));
        if (!n)
            return fail();
        // Queued before its net is built, so that every later failure frees the node along with
        // the rest.
        ysp_queue_push(&m->nodes, &n->node);
        int rows = 1, cols = input_len(e);
        if (e->type == YSP_LAYER_CNN) {
            rows = e->cnn->in_channels;
            // The output before is shared out over the channels: 120 values for 3 channels give a
            // width of 40. 121 also gives 40, but then 3 * 40 differs from 121 and the size check
            // below rejects the layer.
            cols = index == 0 ? width : prev_len / rows;
        }
        if (!node_net_new(n, e, cols, m)) {
            ysp_debug("error: layer %d (type %d) cannot run\n", index, e->type);
            return fail();
        }
        if (index == 0) {
            /* The first net reads straight from the input rows. */
            m->input_rows = rows;
            // Holds the larger of the two: a net taking 40 values with width = 32 gets a row of
            // 40, and with width = 64 a row of 64.
            m->input_width = cols > width ? cols : width;
        } else if ((long)rows * cols != prev_len) {
            ysp_debug("error: layer %d takes %d x %d values, the layer before gives %d\n", index, rows, cols,
                      prev_len);
            return fail();
        } else {
            n->in = ysp_float_new_p2(rows, cols);
            if (!n->in)
                return fail();
            n->in_rows = rows;
            n->in_width = cols;
        }
        // Taken only now, when the net exists; the next round checks its layer against it.
        prev_len = output_len(n);
    }
    if (index == 0) {
        ysp_debug("error: no layers\n");
        return fail();
    }
    // Allocated after the loop because its size comes from the first layer.
    m->input = ysp_float_new_p2(m->input_rows, m->input_width);
    if (!m->input)
        return fail();
    return m;
}

/* Row 0 takes the frame; -1 when it does not fit. */
static bool input_fits(const ysp_masknet_t *m, int len)
{
    if (len >= 0 && len <= m->input_width)
        return true;
    ysp_debug("error: %d values, the input row holds %d\n", len, m->input_width);
    return false;
}

int ysp_masknet_feed(ysp_masknet_t *masknet, const float *in, int len, int is_end)
{
    ysp_queue_node_t *q = masknet->nodes.head;
    // A mask net from ysp_masknet_new has at least one node, so this is for an empty queue only.
    if (!q)
        return -1;
    ysp_masknet_node_t *n = node_of(q);
    int want = 0;
    switch (n->type) {
    case YSP_LAYER_CNN:
        if (n->cnn->layer->in_channels != 1)
            ysp_debug("error: depth %d cnn in!=ich 1/%d\n", 1, n->cnn->layer->in_channels);
        break;
    case YSP_LAYER_LSTM:
    case YSP_LAYER_GRU:
        want = n->type == YSP_LAYER_LSTM ? n->lstm->layer->in : n->gru->layer->in;
        // Compared before input_fits, so with a recurrent first net an overlong frame ends the
        // process and does not return -1.
        if (len != want) {
            /* No function-and-line prefix: the gain models print it so. */
            printf("ifeat len error  %d/%d\n", len, want);
            fflush(stdout);
            exit(0);
        }
        break;
    case YSP_LAYER_TDNN:
    case YSP_LAYER_DNN:
        break;
    default:
        return 0;
    }
    // Guards the copy into row 0. A shorter frame passes for the kinds without an exact check
    // above.
    if (!input_fits(masknet, len))
        return -1;
    // With len 0 nothing is copied, in may be null, and row 0 keeps its earlier contents.
    if (len > 0)
        memcpy(masknet->input[0], in, (size_t)len * sizeof(float));
    // The nets get the mask net's own row and not the caller's in, so whatever they write there
    // leaves the caller's data alone.
    switch (n->type) {
    case YSP_LAYER_CNN:
        return ysp_cnnnet_feed(n->cnn, masknet->input, len, is_end);
    case YSP_LAYER_LSTM:
        return ysp_lstmnet_feed(n->lstm, masknet->input[0], len, is_end);
    case YSP_LAYER_GRU:
        return ysp_grunet_feed(n->gru, masknet->input[0], len, is_end);
    case YSP_LAYER_TDNN:
        return ysp_tdnnnet_feed(n->tdnn, masknet->input[0], len, is_end);
    default:
        return ysp_dnnnet_feed(n->dnn, masknet->input[0], len, is_end);
    }
}
