#include "ysp/nnet/grunet.h"

#include <stdlib.h>
#include <string.h>

#include "ysp/nnet/recurrent.h"

ysp_grunet_wb_t *ysp_grunet_wb_new(int layers, int hidden, int in)
{
    return ysp_recurrent_wb_new<ysp_grunet_wb_t>(layers, hidden, in, 3);
}

ysp_grunet_layer_t *ysp_grunet_layer_new(ysp_source_t *src, ysp_strbuf_t *buf)
{
    ysp_layer_reader r{src, buf, "ysp_grunet_layer_new"};
    return ysp_recurrent_layer_new<ysp_grunet_layer_t, ysp_grunet_wb_t>(r, 3, "error: empty gru");
}

int ysp_grunet_layer_delete(ysp_grunet_layer_t *layer)
{
    return ysp_recurrent_layer_delete(layer);
}

static ysp_grunet_state_t *state_of(ysp_queue_node_t *n)
{
    return ysp_queue_data(n, ysp_grunet_state_t, node);
}

int ysp_grunet_delete(ysp_grunet_t *net)
{
    if (!net)
        return 0;
    ysp_queue_node_t *n;
    while ((n = ysp_queue_pop(&net->states)) != nullptr) {
        ysp_grunet_state_t *s = state_of(n);
        free(s->r);
        free(s->z);
        free(s->n);
        free(s->h);
        free(s);
    }
    free(net->out);
    free(net);
    return 0;
}

ysp_grunet_t *ysp_grunet_new(ysp_grunet_layer_t *layer, void *extra)
{
    if (layer->layers < 1)
        return nullptr;
    auto *net = (ysp_grunet_t *)calloc(1, sizeof(ysp_grunet_t));
    if (!net)
        return nullptr;
    net->layer = layer;
    net->extra = extra;
    ysp_queue_init(&net->states);
    for (int l = 0; l < layer->layers; ++l) {
        auto *s = (ysp_grunet_state_t *)calloc(1, sizeof(ysp_grunet_state_t));
        if (!s) {
            ysp_grunet_delete(net);
            return nullptr;
        }
        ysp_queue_push(&net->states, &s->node);
        float **const vecs[] = {&s->r, &s->z, &s->n, &s->h};
        if (!ysp_recurrent_vectors_new(vecs, 4, layer->hidden)) {
            ysp_grunet_delete(net);
            return nullptr;
        }
        s->hidden = layer->hidden;
        s->wb = &layer->wb[l];
    }
    net->out = (float *)calloc(layer->hidden > 0 ? (size_t)layer->hidden : 1, sizeof(float));
    if (!net->out) {
        ysp_grunet_delete(net);
        return nullptr;
    }
    ysp_grunet_reset(net);
    return net;
}

int ysp_grunet_reset(ysp_grunet_t *net)
{
    size_t bytes = (size_t)net->layer->hidden * sizeof(float);
    for (ysp_queue_node_t *n = net->states.head; n; n = n->next) {
        ysp_grunet_state_t *s = state_of(n);
        memset(s->r, 0, bytes);
        memset(s->z, 0, bytes);
        memset(s->n, 0, bytes);
        memset(s->h, 0, bytes);
    }
    memset(net->out, 0, bytes);
    return 0;
}

int ysp_grunet_set_notify(ysp_grunet_t *net, void *user_data, ysp_nnet_notify_f fn)
{
    net->user_data = user_data;
    net->notify = fn;
    return 0;
}

void ysp_grunet_update_gru_layer_wb_rz(float *out, const float *x, const float *h, float **weight_ih,
                                       const float *bias_ih, float **weight_hh, const float *bias_hh,
                                       int in_width, int hidden, int rows)
{
    for (int k = 0; k < rows; ++k)
        out[k] += bias_ih[k] + bias_hh[k] + ysp_nnet_dot(weight_ih[k], x, in_width) +
                  ysp_nnet_dot(weight_hh[k], h, hidden);
}

void ysp_grunet_update_gru_layer_wb_n(float *out, const float *r, const float *x, const float *h,
                                      float **weight_ih, const float *bias_ih, float **weight_hh,
                                      const float *bias_hh, int in_width, int hidden, int rows)
{
    /* The recurrent bias sits inside the reset-gate product. */
    for (int k = 0; k < rows; ++k)
        out[k] += bias_ih[k] + ysp_nnet_dot(weight_ih[k], x, in_width) +
                  r[k] * (ysp_nnet_dot(weight_hh[k], h, hidden) + bias_hh[k]);
}

int ysp_grunet_update_grulayer_rzn(ysp_grunet_state_t *s, const float *in, int)
{
    const ysp_grunet_wb_t *w = s->wb;
    const int H = s->hidden;
    memset(s->r, 0, (size_t)H * sizeof(float));
    memset(s->z, 0, (size_t)H * sizeof(float));
    memset(s->n, 0, (size_t)H * sizeof(float));
    ysp_grunet_update_gru_layer_wb_rz(s->r, in, s->h, w->weight_ih, w->bias_ih, w->weight_hh,
                                      w->bias_hh, w->in_width, H, H);
    ysp_grunet_update_gru_layer_wb_rz(s->z, in, s->h, w->weight_ih + H, w->bias_ih + H,
                                      w->weight_hh + H, w->bias_hh + H, w->in_width, H, H);
    for (int k = 0; k < H; ++k) {
        s->r[k] = ysp_nnet_sigmoid(s->r[k]);
        s->z[k] = ysp_nnet_sigmoid(s->z[k]);
    }
    ysp_grunet_update_gru_layer_wb_n(s->n, s->r, in, s->h, w->weight_ih + 2 * H, w->bias_ih + 2 * H,
                                     w->weight_hh + 2 * H, w->bias_hh + 2 * H, w->in_width, H, H);
    for (int k = 0; k < H; ++k) {
        s->n[k] = ysp_nnet_tanh(s->n[k]);
        s->h[k] = (1.0f - s->z[k]) * s->n[k] + s->z[k] * s->h[k];
    }
    return 0;
}

float *ysp_grunet_update_grulayer(ysp_grunet_t *net, const float *in, int len, int *index)
{
    /* in feeds stacked layer *index; each layer above takes the h just made below it. */
    const float *x = in;
    ysp_queue_node_t *n = ysp_queue_peek(&net->states, *index);
    for (; n; n = n->next, ++*index) {
        ysp_grunet_state_t *s = state_of(n);
        ysp_grunet_update_grulayer_rzn(s, x, len);
        x = s->h;
    }
    memcpy(net->out, state_of(net->states.tail)->h, (size_t)net->layer->hidden * sizeof(float));
    ysp_nnet_activate(net->out, net->layer->hidden, ysp_nnet_act_of(net->layer), net->layer->prelu_slope);
    return net->out;
}

int ysp_grunet_feed(ysp_grunet_t *net, const float *in, int len, int is_end)
{
    int index = 0;
    ysp_grunet_update_grulayer(net, in, len, &index);
    if (net->notify)
        net->notify(net->user_data, net->extra, net->out, net->layer->hidden, is_end);
    return 0;
}
