/*
 * Runs a stacked LSTM one frame at a time and hands the result to a callback. Building, resetting
 * and freeing go through the shared recurrent templates, which are given the LSTM's types and the
 * list of its six state vectors. A feed passes the LSTM step to the shared update, then reports
 * net->out. The step reads the h and c left by the previous frame and overwrites them, so frames
 * must arrive in order.
 */
#include "ysp/nnet/lstmnet.h"

#include <array>
#include <string.h>

#include "ysp/nnet/recurrent.h"

ysp_lstmnet_wb_t *ysp_lstmnet_wb_new(int layers, int hidden, int in)
{
    return ysp_recurrent_wb_new<ysp_lstmnet_wb_t>(layers, hidden, in, 4);
}

ysp_lstmnet_layer_t *ysp_lstmnet_layer_new(ysp_source_t *src, ysp_strbuf_t *buf)
{
    ysp_layer_reader r{src, buf, "ysp_lstmnet_layer_new"};
    return ysp_recurrent_layer_new<ysp_lstmnet_layer_t, ysp_lstmnet_wb_t>(r, 4, "error: empty lstm");
}

int ysp_lstmnet_layer_delete(ysp_lstmnet_layer_t *layer)
{
    return ysp_recurrent_layer_delete(layer);
}

// Yields the addresses of the pointers, so a template can set the fields as well as read them. A
// vector added to the state must be added here too, or the templates will not see it.
static std::array<float **, 6> vectors(ysp_lstmnet_state_t *s)
{
    return {&s->f, &s->i, &s->g, &s->o, &s->h, &s->c};
}

int ysp_lstmnet_delete(ysp_lstmnet_t *net)
{
    return ysp_recurrent_net_delete<ysp_lstmnet_state_t>(net, vectors);
}

ysp_lstmnet_t *ysp_lstmnet_new(ysp_lstmnet_layer_t *layer, void *extra)
{
    return ysp_recurrent_net_new<ysp_lstmnet_t, ysp_lstmnet_state_t>(layer, extra, vectors);
}

int ysp_lstmnet_reset(ysp_lstmnet_t *net)
{
    return ysp_recurrent_net_reset<ysp_lstmnet_state_t>(net, vectors);
}

int ysp_lstmnet_set_notify(ysp_lstmnet_t *net, void *user_data, ysp_nnet_notify_f fn)
{
    net->user_data = user_data;
    net->notify = fn;
    return 0;
}

void ysp_lstmnet_update_lstm_layer_wb(float *out, const float *x, const float *h, float **weight_ih,
                                      const float *bias_ih, float **weight_hh, const float *bias_hh,
                                      int in_width, int hidden, int rows)
{
    // Adds onto what out holds, so the caller clears it first.
    for (int k = 0; k < rows; ++k)
        out[k] += bias_ih[k] + bias_hh[k] + ysp_nnet_dot(weight_ih[k], x, in_width) +
                  ysp_nnet_dot(weight_hh[k], h, hidden);
}

int ysp_lstmnet_update_lstmlayer_ifgoch(ysp_lstmnet_state_t *s, const float *in, int)
{
    const ysp_lstmnet_wb_t *w = s->wb;
    const int H = s->hidden;
    float *gate[4] = {s->i, s->f, s->g, s->o}; /* block order in the weights */
    // All four sums are finished before h changes, since each reads the h of the previous frame.
    // Block b starts at row b * H: with H = 64, g (b = 2) uses rows 128 to 191.
    for (int b = 0; b < 4; ++b) {
        memset(gate[b], 0, (size_t)H * sizeof(float));
        ysp_lstmnet_update_lstm_layer_wb(gate[b], in, s->h, w->weight_ih + b * H, w->bias_ih + b * H,
                                         w->weight_hh + b * H, w->bias_hh + b * H, w->in_width, H, H);
    }
    for (int k = 0; k < H; ++k) {
        s->i[k] = ysp_nnet_sigmoid(s->i[k]);
        s->f[k] = ysp_nnet_sigmoid(s->f[k]);
        s->g[k] = ysp_nnet_tanh(s->g[k]);
        s->o[k] = ysp_nnet_sigmoid(s->o[k]);
        // The c on the right is still the previous frame's. With f = 0.5, c = 2, i = 1 and g =
        // -0.5 the new c is 1 - 0.5 = 0.5. h comes after it because it is taken from the new c.
        s->c[k] = s->f[k] * s->c[k] + s->i[k] * s->g[k];
        s->h[k] = s->o[k] * ysp_nnet_tanh(s->c[k]);
    }
    return 0;
}

float *ysp_lstmnet_update_lstmlayer(ysp_lstmnet_t *net, const float *in, int len, int *index)
{
    return ysp_recurrent_update<ysp_lstmnet_state_t>(net, in, len, index,
                                                     ysp_lstmnet_update_lstmlayer_ifgoch);
}

int ysp_lstmnet_feed(ysp_lstmnet_t *net, const float *in, int len, int is_end)
{
    int index = 0;
    ysp_lstmnet_update_lstmlayer(net, in, len, &index);
    // Without a callback the frame still goes through the update, and the result stays in
    // net->out.
    if (net->notify)
        net->notify(net->user_data, net->extra, net->out, net->layer->hidden, is_end);
    return 0;
}
