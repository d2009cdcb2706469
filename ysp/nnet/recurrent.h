/*
 * Builds, runs and frees stacked recurrent layers for any record and state type that has the
 * expected members. ysp_recurrent_layer_new parses a record into weights, ysp_recurrent_net_new
 * makes one State per stacked layer, and ysp_recurrent_update passes an input up through those
 * states. The states point into the layer's weights and the net does not free them, so the layer
 * must outlive its nets. Objects start zeroed and are linked to their owner early, which lets the
 * constructors use the ordinary delete functions when they fail halfway.
 */
#ifndef YSP_NNET_RECURRENT_H
#define YSP_NNET_RECURRENT_H
#include <stdlib.h>
#include <string.h>

#include "ysp/core/queue.h"
#include "ysp/nnet/layer_reader.h"

/* GRU and LSTM records and nets, which differ only in their gate count G,
 * their messages, the vectors of a layer's state and the step of one layer. */

template <class Wb> void ysp_recurrent_wb_delete(Wb *wb, int layers)
{
    if (!wb)
        return;
    /* layers is the number of records to release, not always the number allocated: after a failure
       in record l the constructor passes l + 1. */
    for (int l = 0; l < layers; ++l) {
        ysp_layer_free_rows(wb[l].weight_ih, wb[l].ih_rows);
        ysp_layer_free_rows(wb[l].weight_hh, wb[l].hh_rows);
        free(wb[l].bias_ih);
        free(wb[l].bias_hh);
    }
    free(wb);
}

template <class Wb> Wb *ysp_recurrent_wb_new(int layers, int hidden, int in, int gates)
{
    /* The tests run left to right, so gates and hidden are checked as a pair before their product
       is used as a row count. */
    if (layers < 0 || !ysp_layer_reader::size_ok(gates, hidden) ||
        !ysp_layer_reader::rows_ok((long)gates * hidden, in > hidden ? in : hidden))
        return nullptr;
    /* The whole stack counts against the cap, its records too: else a short
     * header with a huge layer count allocates gigabytes before any float. */
    const long per_layer =
        (long)gates * hidden * (2L * ((in > hidden ? in : hidden) + ysp_layer_reader::kRowFloats) + 2) +
        (long)(sizeof(Wb) / sizeof(float));
    /* per_layer charges each of the gates * hidden rows with two matrix rows at the wider of in
       and hidden, kRowFloats more for each, and two bias values. With in = 40, hidden = 128 and 3
       gates that is 384 * (2 * (128 + kRowFloats) + 2) plus the record. */
    if (!ysp_layer_reader::size_ok(layers, per_layer))
        return nullptr;
    /* calloc of zero bytes may return null, which would look like a failure, so at least one
       record is requested. */
    auto *wb = (Wb *)calloc(layers > 0 ? (size_t)layers : 1, sizeof(Wb));
    if (!wb)
        return nullptr;
    int rows = gates * hidden;
    for (int l = 0; l < layers; ++l) {
        Wb &w = wb[l];
        /* Only the bottom layer sees the input width; the others read the hidden vector of the
           layer below. With in = 40, hidden = 128 and 3 gates, weight_ih is 384 x 40 in layer 0
           and 384 x 128 above it. */
        w.in_width = l == 0 ? in : hidden;
        /* The row counts are set before the allocations because the delete on the failure path
           reads them. */
        w.ih_rows = w.hh_rows = rows;
        w.hh_cols = hidden;
        w.weight_ih = ysp_float_new_p2(rows, w.in_width);
        w.weight_hh = ysp_float_new_p2(rows, hidden);
        w.bias_ih = (float *)calloc(rows > 0 ? (size_t)rows : 1, sizeof(float));
        w.bias_hh = (float *)calloc(rows > 0 ? (size_t)rows : 1, sizeof(float));
        if (!w.weight_ih || !w.weight_hh || !w.bias_ih || !w.bias_hh) {
            ysp_recurrent_wb_delete(wb, l + 1);
            return nullptr;
        }
    }
    return wb;
}

template <class Layer> int ysp_recurrent_layer_delete(Layer *layer)
{
    if (layer) {
        ysp_recurrent_wb_delete(layer->wb, layer->layers);
        free(layer);
    }
    return 0;
}

template <class Layer, class Wb>
Layer *ysp_recurrent_layer_new(ysp_layer_reader &r, int gates, const char *empty_msg)
{
    int in, hidden, layers;
    /* The record starts with the input width, the hidden width and the layer count, then the
       activation, then for each stacked layer the input weights and bias followed by the hidden
       weights and bias. */
    if (!r.integer(&in) || !r.integer(&hidden) || !r.integer(&layers)) {
        r.error(__LINE__, "error: bad layer size");
        return nullptr;
    }
    auto *l = (Layer *)calloc(1, sizeof(Layer));
    if (!l)
        return nullptr;
    l->in = in;
    l->hidden = hidden;
    l->layers = layers;
    l->wb = ysp_recurrent_wb_new<Wb>(layers, hidden, in, gates);
    if (!l->wb) {
        r.error(__LINE__, "error: bad layer size");
        /* wb is null here, so the count is cleared to match it before the delete. */
        l->layers = 0;
        ysp_recurrent_layer_delete(l);
        return nullptr;
    }
    auto fail = [l] {
        ysp_recurrent_layer_delete(l);
        return nullptr;
    };
    ysp_nnet_act_t act;
    if (!r.activation(__LINE__, false, &act, &l->prelu_slope))
        return fail();
    ysp_nnet_set_act(l, act);
    const int rows = gates * hidden;
    /* One weight block and its bias; the block must fit the matrix that was
     * allocated from the header. */
    auto block = [&](const char *wname, float **m, int cols, const char *bname, float *bias,
                     const char *count_msg) {
        /* The size message prints both numbers even when the first could not be read, so they need
           a value from the start. */
        int wr = -1, wc = -1, n = -1;
        /* Reading and comparing are separate steps, so that a missing token gets the caller's
           empty_msg and a wrong one gets the name that was wanted. */
        if (!r.token()) {
            r.error(__LINE__, "%s", empty_msg);
            return false;
        }
        if (!r.is(wname)) {
            r.error(__LINE__, "error: no %s ", wname);
            return false;
        }
        if (!r.integer(&wr) || !r.integer(&wc) || wr != rows || wc != cols) {
            r.error(__LINE__, "error: %s size %d %d, expected %d %d", wname, wr, wc, rows, cols);
            return false;
        }
        if (!r.separator() || !r.rows(m, rows, cols)) {
            r.error(__LINE__, "error: weight block cut short");
            return false;
        }
        if (!r.expect(bname)) {
            r.error(__LINE__, "error: no %s ", bname);
            return false;
        }
        if (!r.integer(&n) || n != rows) {
            r.error(__LINE__, "%s", count_msg);
            return false;
        }
        if (!r.separator() || !r.floats(bias, rows)) {
            r.error(__LINE__, "error: bias block cut short");
            return false;
        }
        return true;
    };
    for (int k = 0; k < layers; ++k) {
        Wb &w = l->wb[k];
        if (!block("weight_ih_l", w.weight_ih, w.in_width, "bias_ih_l", w.bias_ih,
                   "error: bias ou != output_idim   ") ||
            !block("weight_hh_l", w.weight_hh, hidden, "bias_hh_l", w.bias_hh,
                   "error: bias ou != output_hdim   "))
            return fail();
    }
    return l;
}

/* One zeroed vector per member pointer of a state. */
inline bool ysp_recurrent_vectors_new(float **const *vecs, int count, int hidden)
{
    /* Stops at the first failure. Vectors already made stay in the state and the rest are still
       null, so deleting the net releases exactly what exists. */
    for (int i = 0; i < count; ++i) {
        *vecs[i] = (float *)calloc(hidden > 0 ? (size_t)hidden : 1, sizeof(float));
        if (!*vecs[i])
            return false;
    }
    return true;
}

/* A net holds layer, extra, states (stacked layer 0 at the head) and out;
 * each State holds node, hidden, wb and the vectors vectors(State *) lists. */
template <class State, class Net, class Vectors> int ysp_recurrent_net_delete(Net *net, Vectors vectors)
{
    if (!net)
        return 0;
    ysp_queue_node_t *n;
    /* The node lies inside its State, so it is unlinked before the State is freed. The layer is
       left alone, as other nets may share it. */
    while ((n = ysp_queue_pop(&net->states)) != nullptr) {
        State *s = ysp_queue_data(n, State, node);
        for (float **p : vectors(s))
            free(*p);
        free(s);
    }
    free(net->out);
    free(net);
    return 0;
}

template <class State, class Net, class Vectors> int ysp_recurrent_net_reset(Net *net, Vectors vectors)
{
    /* Clears the recurrent memory and the last output but keeps the buffers, which were all
       allocated with the layer's hidden width. */
    size_t bytes = (size_t)net->layer->hidden * sizeof(float);
    for (ysp_queue_node_t *n = net->states.head; n; n = n->next)
        for (float **p : vectors(ysp_queue_data(n, State, node)))
            memset(*p, 0, bytes);
    memset(net->out, 0, bytes);
    return 0;
}

template <class Net, class State, class Layer, class Vectors>
Net *ysp_recurrent_net_new(Layer *layer, void *extra, Vectors vectors)
{
    /* An update reads the tail of states for its output, so a net without any stacked layer is
       refused. */
    if (layer->layers < 1)
        return nullptr;
    auto *net = (Net *)calloc(1, sizeof(Net));
    if (!net)
        return nullptr;
    net->layer = layer;
    net->extra = extra;
    ysp_queue_init(&net->states);
    for (int l = 0; l < layer->layers; ++l) {
        auto *s = (State *)calloc(1, sizeof(State));
        if (!s) {
            ysp_recurrent_net_delete<State>(net, vectors);
            return nullptr;
        }
        /* Queued before its vectors are allocated, so that the delete on the failure path finds
           it. Pushing in layer order also puts layer 0 at the head. */
        ysp_queue_push(&net->states, &s->node);
        const auto vecs = vectors(s);
        if (!ysp_recurrent_vectors_new(vecs.data(), (int)vecs.size(), layer->hidden)) {
            ysp_recurrent_net_delete<State>(net, vectors);
            return nullptr;
        }
        s->hidden = layer->hidden;
        s->wb = &layer->wb[l];
    }
    net->out = (float *)calloc(layer->hidden > 0 ? (size_t)layer->hidden : 1, sizeof(float));
    if (!net->out) {
        ysp_recurrent_net_delete<State>(net, vectors);
        return nullptr;
    }
    ysp_recurrent_net_reset<State>(net, vectors);
    return net;
}

/* in feeds stacked layer *index; each layer above takes the h just made below
 * it. The top h, through the record's activation, is the net's output. */
template <class State, class Net, class Step>
float *ysp_recurrent_update(Net *net, const float *in, int len, int *index, Step step)
{
    /* *index is advanced once per layer run: starting at 0 with three layers it ends at 3. len is
       passed unchanged to each step, also where x is the h of the layer below. */
    const float *x = in;
    ysp_queue_node_t *n = ysp_queue_peek(&net->states, *index);
    for (; n; n = n->next, ++*index) {
        State *s = ysp_queue_data(n, State, node);
        step(s, x, len);
        x = s->h;
    }
    /* The activation works in place, so it is applied to a copy; applied to h itself it would
       change the state that the next step starts from. */
    memcpy(net->out, ysp_queue_data(net->states.tail, State, node)->h,
           (size_t)net->layer->hidden * sizeof(float));
    ysp_nnet_activate(net->out, net->layer->hidden, ysp_nnet_act_of(net->layer), net->layer->prelu_slope);
    return net->out;
}

#endif
