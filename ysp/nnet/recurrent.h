#ifndef YSP_NNET_RECURRENT_H
#define YSP_NNET_RECURRENT_H
#include <stdlib.h>

#include "ysp/nnet/layer_reader.h"

/* Reading and freeing of GRU and LSTM records, which differ only in their
 * gate count G and their messages. */

template <class Wb>
void ysp_recurrent_wb_delete(Wb *wb, int layers)
{
    if (!wb)
        return;
    for (int l = 0; l < layers; ++l) {
        ysp_layer_free_rows(wb[l].weight_ih, wb[l].ih_rows);
        ysp_layer_free_rows(wb[l].weight_hh, wb[l].hh_rows);
        free(wb[l].bias_ih);
        free(wb[l].bias_hh);
    }
    free(wb);
}

template <class Wb>
Wb *ysp_recurrent_wb_new(int layers, int hidden, int in, int gates)
{
    if (layers < 0 || !ysp_layer_reader::size_ok(gates, hidden) ||
        !ysp_layer_reader::size_ok((long)gates * hidden, in > hidden ? in : hidden))
        return nullptr;
    auto *wb = (Wb *)calloc(layers > 0 ? (size_t)layers : 1, sizeof(Wb));
    if (!wb)
        return nullptr;
    int rows = gates * hidden;
    for (int l = 0; l < layers; ++l) {
        Wb &w = wb[l];
        w.in_width = l == 0 ? in : hidden;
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

template <class Layer>
int ysp_recurrent_layer_delete(Layer *layer)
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
        int wr = -1, wc = -1, n = -1;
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
    for (int i = 0; i < count; ++i) {
        *vecs[i] = (float *)calloc(hidden > 0 ? (size_t)hidden : 1, sizeof(float));
        if (!*vecs[i])
            return false;
    }
    return true;
}

#endif
