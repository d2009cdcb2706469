#include "ysp/nnet/tdnnnet.h"

#include <stdlib.h>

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
        if (!l->weight)
            l->rows = 0;
        ysp_tdnnnet_layer_delete(l);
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
    if (!r.integer(&l->left) || !r.integer(&l->right) || !r.integer(&l->step) || l->left < 0 ||
        l->right < 0 || l->step < 0 || (long)l->left + l->right + 1 > 0x7fffffffL) {
        r.error(__LINE__, "error: bad tdnn header");
        return fail();
    }
    if (!r.expect("weight")) {
        r.error(__LINE__, "error: no weight ");
        return fail();
    }
    if (!r.integer(&l->rows) || !r.integer(&l->cols) || !r.size_ok(l->rows, l->cols)) {
        r.error(__LINE__, "error: bad weight size");
        return fail();
    }
    if (l->cols % (l->left + l->right + 1) != 0)
        r.error(__LINE__, "error :in error in = %d  left_context = %d, right_context =%d", l->cols,
                l->left, l->right);
    l->weight = ysp_float_new_p2(l->rows, l->cols);
    l->bias = use_bias ? (float *)calloc(l->rows > 0 ? (size_t)l->rows : 1, sizeof(float)) : nullptr;
    if (!l->weight || (use_bias && !l->bias))
        return fail();
    if (!r.check(__LINE__, r.separator() && r.rows(l->weight, l->rows, l->cols), "error: weight block cut short"))
        return fail();
    if (use_bias && (!r.bias_header(__LINE__, l->rows, "error: bias ou != output_dim   ") ||
                     !r.check(__LINE__, ysp_tdnnnet_layer_update_bias(l, src) == 0,
                              "error: bias block cut short")))
        return fail();
    return l;
}
