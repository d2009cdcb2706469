/*
 * Supplies the out-of-line parts of the gain models: fitting a vector to a net's input width,
 * joining vectors in a byte buffer, and building, clearing and measuring the five-net chain.
 * Buffer positions count bytes while the lengths passed in count floats. A null dnn marks a chain
 * as empty.
 */
#include "ysp/nnet/gain_chain.h"

#include <string.h>

#include "ysp/core/debug.h"

const float *ysp_gainnet_fit(ysp_strbuf_t *buf, const float *v, int len, int width, const char *name,
                             int sizes)
{
    if (len == width)
        return v;
    if (sizes)
        ysp_debug("%s ifeat len error %d %d\n", name, len, width);
    else
        ysp_debug("%s ifeat len error\n", name);
    // For width 4, a len of 6 keeps 4 values and pads none, a len of 3 keeps 3 and pads one zero,
    // and a negative len gives all zeros.
    int keep = len < 0 ? 0 : len < width ? len : width;
    // Data already in buf stays where it is, and only the end position moves back to the kept
    // values.
    if (v != ysp_gainnet_floats(buf)) {
        buf->pos = 0;
        ysp_strbuf_push_float(buf, v, keep);
    } else {
        buf->pos = keep * (int)sizeof(float);
    }
    ysp_strbuf_push(buf, nullptr, (width - keep) * (int)sizeof(float));
    return ysp_gainnet_floats(buf);
}

void ysp_gainnet_concat(ysp_strbuf_t *buf, std::initializer_list<ysp_gainnet_part> parts)
{
    buf->pos = 0;
    for (const ysp_gainnet_part &p : parts)
        ysp_strbuf_push_float(buf, p.v, p.len);
}

ysp_strbuf_t *ysp_gainnet_buf_new(int floats)
{
    ysp_strbuf_t *buf = ysp_strbuf_new(256, 1.0f);
    if (buf && ysp_strbuf_expand(buf, floats * (int)sizeof(float)) != 0) {
        ysp_strbuf_delete(buf);
        return nullptr;
    }
    return buf;
}

int ysp_gainnet_chain_init(ysp_gainnet_chain_t *c, ysp_dnnnet_layer_t *dnn, ysp_grunet_layer_t *gru,
                           ysp_grunet_layer_t *gru2, ysp_grunet_layer_t *gru3, ysp_dnnnet_layer_t *odnn)
{
    c->dnn = ysp_dnnnet_new(dnn, nullptr);
    c->gru = ysp_grunet_new(gru, nullptr);
    c->gru2 = ysp_grunet_new(gru2, nullptr);
    c->gru3 = ysp_grunet_new(gru3, nullptr);
    c->odnn = odnn ? ysp_dnnnet_new(odnn, nullptr) : nullptr;
    // A missing odnn counts as a failure only when a record was given for it.
    if (!c->dnn || !c->gru || !c->gru2 || !c->gru3 || (odnn && !c->odnn)) {
        ysp_debug("chain net cannot be built\n");
        ysp_gainnet_chain_clean(c);
        return -1;
    }
    return 0;
}

void ysp_gainnet_chain_clean(ysp_gainnet_chain_t *c)
{
    ysp_dnnnet_delete(c->dnn);
    ysp_grunet_delete(c->gru);
    ysp_grunet_delete(c->gru2);
    ysp_grunet_delete(c->gru3);
    ysp_dnnnet_delete(c->odnn);
    // Leaves dnn null, so a later reset or width query sees an empty chain.
    memset(c, 0, sizeof(*c));
}

void ysp_gainnet_chain_reset(ysp_gainnet_chain_t *c)
{
    if (!c->dnn)
        return;
    // Only the GRUs carry state between frames; the dense nets have none to reset.
    ysp_grunet_reset(c->gru);
    ysp_grunet_reset(c->gru2);
    ysp_grunet_reset(c->gru3);
}

int ysp_gainnet_chain_width(const ysp_gainnet_chain_t *c)
{
    if (!c->dnn)
        return 0;
    int w[] = {c->dnn->layer->in, c->gru->layer->in, c->gru2->layer->in, c->gru3->layer->in,
               c->odnn ? c->odnn->layer->in : 0};
    int widest = 0;
    for (int x : w)
        widest = x > widest ? x : widest;
    return widest;
}
