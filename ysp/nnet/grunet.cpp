/*
 * Runs stacked GRU layers one frame at a time, with each layer's h carried in its state from one
 * call to the next. The arithmetic sits in rzn_n, which advances several states over the same
 * weights together. A single net reaches it with a count of one through ysp_recurrent_update, and
 * ysp_grunet_update_n reaches it with groups of nets. Creation, loading, reset and deletion are
 * left to templates shared with other recurrent nets.
 */
#include "ysp/nnet/grunet.h"

#include <array>
#include <string.h>

#include "ysp/nnet/recurrent.h"

// The 3 is the number of gate blocks: r, z and n, so hidden 4 makes 12 weight rows.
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

// Tells the shared templates which float vectors a state has. New, reset and delete all go by this
// list, so a vector added to the state must be added here too.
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

namespace {

/* The gate steps of count (at most YSP_NNET_LANES) states of one layer,
 * state j on x[j] and h[j], each weight row loaded once. */
void wb_rz_n(float *const *out, const float *const *x, const float *const *h, float **weight_ih,
             const float *bias_ih, float **weight_hh, const float *bias_hh, int in_width, int hidden,
             int rows, int count)
{
    // One slot per state, so count must not exceed YSP_NNET_LANES.
    float dx[YSP_NNET_LANES], dh[YSP_NNET_LANES];
    for (int k = 0; k < rows; ++k) {
        ysp_nnet_dot_n(weight_ih[k], x, count, in_width, dx);
        ysp_nnet_dot_n(weight_hh[k], h, count, hidden, dh);
        // Adds to out instead of setting it; the caller has to zero it first.
        for (int j = 0; j < count; ++j)
            out[j][k] += bias_ih[k] + bias_hh[k] + dx[j] + dh[j];
    }
}

void wb_n_n(float *const *out, const float *const *r, const float *const *x, const float *const *h,
            float **weight_ih, const float *bias_ih, float **weight_hh, const float *bias_hh, int in_width,
            int hidden, int rows, int count)
{
    float dx[YSP_NNET_LANES], dh[YSP_NNET_LANES];
    /* The recurrent bias sits inside the reset-gate product. */
    for (int k = 0; k < rows; ++k) {
        ysp_nnet_dot_n(weight_ih[k], x, count, in_width, dx);
        ysp_nnet_dot_n(weight_hh[k], h, count, hidden, dh);
        // The gate scales the whole recurrent part: with dh 0.5 and bias 0.1, r = 0.5 adds 0.3 and
        // r = 0 adds nothing, leaving only the input part.
        for (int j = 0; j < count; ++j)
            out[j][k] += bias_ih[k] + dx[j] + r[j][k] * (dh[j] + bias_hh[k]);
    }
}

// Advances count states by one step, replacing h in place. Weights and hidden size are taken from
// s[0], so all states must share them, and no state may appear twice, since its gate sums would be
// added up twice.
void rzn_n(ysp_grunet_state_t *const *s, const float *const *in, int count)
{
    const ysp_grunet_wb_t *w = s[0]->wb;
    const int H = s[0]->hidden;
    float *r[YSP_NNET_LANES], *z[YSP_NNET_LANES], *n[YSP_NNET_LANES];
    const float *h[YSP_NNET_LANES], *rc[YSP_NNET_LANES];
    for (int j = 0; j < count; ++j) {
        r[j] = s[j]->r;
        z[j] = s[j]->z;
        n[j] = s[j]->n;
        h[j] = s[j]->h;
        // Same memory as r, so wb_n_n sees the gates after the sigmoid.
        rc[j] = s[j]->r;
        memset(r[j], 0, (size_t)H * sizeof(float));
        memset(z[j], 0, (size_t)H * sizeof(float));
        memset(n[j], 0, (size_t)H * sizeof(float));
    }
    // The blocks lie one after another in the weight rows: with H = 4, r uses rows 0 to 3, z rows
    // 4 to 7 and n rows 8 to 11.
    wb_rz_n(r, in, h, w->weight_ih, w->bias_ih, w->weight_hh, w->bias_hh, w->in_width, H, H, count);
    wb_rz_n(z, in, h, w->weight_ih + H, w->bias_ih + H, w->weight_hh + H, w->bias_hh + H, w->in_width, H, H,
            count);
    // The gates must be squashed before the next step, which multiplies by r.
    for (int j = 0; j < count; ++j)
        for (int k = 0; k < H; ++k) {
            r[j][k] = ysp_nnet_sigmoid(r[j][k]);
            z[j][k] = ysp_nnet_sigmoid(z[j][k]);
        }
    wb_n_n(n, rc, in, h, w->weight_ih + 2 * H, w->bias_ih + 2 * H, w->weight_hh + 2 * H, w->bias_hh + 2 * H,
           w->in_width, H, H, count);
    for (int j = 0; j < count; ++j) {
        ysp_grunet_state_t *t = s[j];
        for (int k = 0; k < H; ++k) {
            t->n[k] = ysp_nnet_tanh(t->n[k]);
            // z is the share of the old h that is kept: z 0.75, n 0.2 and h 0.6 give 0.05 + 0.45 =
            // 0.5. Writing h last matters, as the sums above read the old values.
            t->h[k] = (1.0f - t->z[k]) * t->n[k] + t->z[k] * t->h[k];
        }
    }
}

} // namespace

// The step for one state: the address of each pointer acts as an array of one. It adds to out and
// leaves the sigmoid to the caller.
void ysp_grunet_update_gru_layer_wb_rz(float *out, const float *x, const float *h, float **weight_ih,
                                       const float *bias_ih, float **weight_hh, const float *bias_hh,
                                       int in_width, int hidden, int rows)
{
    wb_rz_n(&out, &x, &h, weight_ih, bias_ih, weight_hh, bias_hh, in_width, hidden, rows, 1);
}

// Expects r already squashed by the sigmoid, and leaves the tanh to the caller.
void ysp_grunet_update_gru_layer_wb_n(float *out, const float *r, const float *x, const float *h,
                                      float **weight_ih, const float *bias_ih, float **weight_hh,
                                      const float *bias_hh, int in_width, int hidden, int rows)
{
    wb_n_n(&out, &r, &x, &h, weight_ih, bias_ih, weight_hh, bias_hh, in_width, hidden, rows, 1);
}

int ysp_grunet_update_grulayer_rzn(ysp_grunet_state_t *s, const float *in, int)
{
    rzn_n(&s, &in, 1);
    return 0;
}

float *ysp_grunet_update_grulayer(ysp_grunet_t *net, const float *in, int len, int *index)
{
    return ysp_recurrent_update<ysp_grunet_state_t>(net, in, len, index, ysp_grunet_update_grulayer_rzn);
}

void ysp_grunet_update_n(ysp_grunet_t *const *nets, const float *const *in, int count)
{
    ysp_grunet_state_t *s[YSP_NNET_LANES];
    const float *x[YSP_NNET_LANES];
    for (int j0 = 0; j0 < count; j0 += YSP_NNET_LANES) {
        // The last group may be smaller: if there were 4 lanes, 10 nets would run as 4, 4 and 2.
        const int m = count - j0 < YSP_NNET_LANES ? count - j0 : YSP_NNET_LANES;
        ysp_queue_node_t *node[YSP_NNET_LANES];
        for (int j = 0; j < m; ++j) {
            node[j] = nets[j0 + j]->states.head;
            x[j] = in[j0 + j];
        }
        /* Stacked layer by layer, each taking the h just made below it. */
        while (node[0]) {
            // The first net's list ends the loop for the whole group, so all nets need equally
            // many stacked layers.
            for (int j = 0; j < m; ++j)
                s[j] = ysp_queue_data(node[j], ysp_grunet_state_t, node);
            rzn_n(s, x, m);
            for (int j = 0; j < m; ++j) {
                x[j] = s[j]->h;
                node[j] = node[j]->next;
            }
        }
        // Width and activation come from the group's first net and are applied to the others as
        // well.
        const ysp_grunet_layer_t *l = nets[j0]->layer;
        for (int j = 0; j < m; ++j) {
            ysp_grunet_t *net = nets[j0 + j];
            // The activation works on a copy, because h itself must reach the next frame
            // unactivated.
            memcpy(net->out, x[j], (size_t)l->hidden * sizeof(float));
            ysp_nnet_activate(net->out, l->hidden, ysp_nnet_act_of(l), l->prelu_slope);
        }
    }
}

int ysp_grunet_feed(ysp_grunet_t *net, const float *in, int len, int is_end)
{
    // The update requires an index to work on; its final value is not needed here.
    int index = 0;
    ysp_grunet_update_grulayer(net, in, len, &index);
    if (net->notify)
        net->notify(net->user_data, net->extra, net->out, net->layer->hidden, is_end);
    return 0;
}
