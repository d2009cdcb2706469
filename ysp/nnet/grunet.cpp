#include "ysp/nnet/grunet.h"

#include <array>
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

static std::array<float **, 4> vectors(ysp_grunet_state_t *s)
{
    return {&s->r, &s->z, &s->n, &s->h};
}

int ysp_grunet_delete(ysp_grunet_t *net)
{
    return ysp_recurrent_net_delete<ysp_grunet_state_t>(net, vectors);
}

ysp_grunet_t *ysp_grunet_new(ysp_grunet_layer_t *layer, void *extra)
{
    return ysp_recurrent_net_new<ysp_grunet_t, ysp_grunet_state_t>(layer, extra, vectors);
}

int ysp_grunet_reset(ysp_grunet_t *net)
{
    return ysp_recurrent_net_reset<ysp_grunet_state_t>(net, vectors);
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
    return ysp_recurrent_update<ysp_grunet_state_t>(net, in, len, index, ysp_grunet_update_grulayer_rzn);
}

int ysp_grunet_feed(ysp_grunet_t *net, const float *in, int len, int is_end)
{
    int index = 0;
    ysp_grunet_update_grulayer(net, in, len, &index);
    if (net->notify)
        net->notify(net->user_data, net->extra, net->out, net->layer->hidden, is_end);
    return 0;
}
