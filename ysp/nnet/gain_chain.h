#ifndef YSP_NNET_GAIN_CHAIN_H
#define YSP_NNET_GAIN_CHAIN_H
#include <initializer_list>

#include "ysp/core/strbuf.h"
#include "ysp/nnet/dnnnet.h"
#include "ysp/nnet/grunet.h"

/* What every gain model shares: its callback, the width check in front of
 * each net, the float concatenations in its byte buffers, and the chain
 * dnn -> gru -> gru2 -> gru3 -> odnn that runs on one input vector u:
 *     d = dnn(u), g1 = gru(d), g2 = gru2([g1, d, u]), g3 = gru3([g2, g1, u]),
 *     output = odnn(g3).
 * The nets hand their outputs on only through their notify callbacks, so
 * one feed of the first net runs the whole chain. */

/* gains belong to the model's output net and are valid only during the call. */
typedef void (*ysp_gainnet_notify_f)(void *user_data, float *gains, int len, int is_end);

/* The vector v of len floats, about to be fed to the net called name, whose
 * input is width floats wide. On a mismatch it prints "<name> ifeat len
 * error" (with sizes: followed by len and width) and returns v fitted to
 * width in buf: truncated, or padded with zeros, so that the net never reads
 * past the vector and the frame still reaches the model's callback. v may be
 * buf's own data (fitted in place). buf must already hold width floats of
 * capacity, which the models ensure at new, so the fit never allocates. */
const float *ysp_gainnet_fit(ysp_strbuf_t *buf, const float *v, int len, int width, const char *name,
                             int sizes);

/* Floats held by a buffer. */
inline float *ysp_gainnet_floats(ysp_strbuf_t *buf)
{
    return (float *)buf->data;
}
inline int ysp_gainnet_count(const ysp_strbuf_t *buf)
{
    return buf->pos / (int)sizeof(float);
}

/* Empties buf and fills it with the parts in order. A part that cannot be
 * stored is left out, which the width check in front of the next net then
 * reports and fits. */
struct ysp_gainnet_part {
    const float *v;
    int len;
};
void ysp_gainnet_concat(ysp_strbuf_t *buf, std::initializer_list<ysp_gainnet_part> parts);

/* A byte buffer created as every gain model creates its buffers, with room
 * for floats values already, so that frames of the model's widths never
 * grow it. */
ysp_strbuf_t *ysp_gainnet_buf_new(int floats);

typedef struct {
    ysp_dnnnet_t *dnn;
    ysp_grunet_t *gru;
    ysp_grunet_t *gru2;
    ysp_grunet_t *gru3;
    ysp_dnnnet_t *odnn;
} ysp_gainnet_chain_t;

/* Builds the five nets over their layer records; -1 after a message when
 * one cannot be built (what was built is deleted). Without an odnn record
 * the chain's output is g3. */
int ysp_gainnet_chain_init(ysp_gainnet_chain_t *c, ysp_dnnnet_layer_t *dnn, ysp_grunet_layer_t *gru,
                           ysp_grunet_layer_t *gru2, ysp_grunet_layer_t *gru3, ysp_dnnnet_layer_t *odnn);
/* Deletes and empties the nets; an empty chain is left alone. */
void ysp_gainnet_chain_clean(ysp_gainnet_chain_t *c);
void ysp_gainnet_chain_reset(ysp_gainnet_chain_t *c);
/* Widest input of the chain's nets. */
int ysp_gainnet_chain_width(const ysp_gainnet_chain_t *c);

/* The usual base of a chain's Spec (see below): the chain's nets and its
 * input buffer in M, and messages without sizes. */
template <class M, ysp_gainnet_chain_t M::*C, ysp_strbuf_t *M::*U> struct ysp_gainnet_chain_spec {
    static constexpr ysp_gainnet_chain_t M::*chain = C;
    static constexpr ysp_strbuf_t *M::*input = U;
    static constexpr int sizes[5] = {};
};

/* The net names of the chain called x, in chain order. */
#define YSP_GAINNET_CHAIN_NAMES(x)                                                                           \
    {                                                                                                        \
        x "_dnn", x "_gru", x "_gru2", x "_gru3", x "_odnn"                                                  \
    }

/* A chain of model M. Spec names the chain and tells where it lives:
 *     static ysp_gainnet_chain_t M::*const chain;  the five nets
 *     static ysp_strbuf_t *M::*const input;        the buffer holding u
 *     static const char *const names[5];           net names for messages
 *     static const int sizes[5];                   1: that message adds the sizes
 *     static void done(M *m, float *out, int len, int is_end);  the output
 * ysp_gainnet_chain_spec gives the first, second and fourth. M has the
 * byte buffers scratch (concatenations, fits) and prev. */
template <class M, class Spec> struct ysp_gainnet_chain {
    /* Points the nets' callbacks at this chain's handlers, with m as user data. */
    static void bind(M *m)
    {
        ysp_gainnet_chain_t &c = m->*Spec::chain;
        ysp_dnnnet_set_notify(c.dnn, m, on_dnn);
        ysp_grunet_set_notify(c.gru, m, on_gru);
        ysp_grunet_set_notify(c.gru2, m, on_gru2);
        ysp_grunet_set_notify(c.gru3, m, on_gru3);
        if (c.odnn)
            ysp_dnnnet_set_notify(c.odnn, m, on_odnn);
    }

    /* Runs the chain on the vector in its input buffer; done is called
     * before this returns. */
    static void run(M *m, int is_end)
    {
        ysp_dnnnet_t *dnn = (m->*Spec::chain).dnn;
        ysp_dnnnet_feed(dnn, in_dnn(m), dnn->layer->in, is_end);
    }

    /* The chain of count models (at most YSP_NNET_LANES) in step, each
     * net's rows loaded once for all (see ysp_nnet_dot_n), then
     * out(m, output, len) for each model in order; done is not called. */
    template <class Out> static void run_n(M *const *ms, int count, Out out)
    {
        ysp_dnnnet_t *dnn[YSP_NNET_LANES], *odnn[YSP_NNET_LANES];
        ysp_grunet_t *gru[3][YSP_NNET_LANES];
        const float *v[YSP_NNET_LANES];
        for (int j = 0; j < count; ++j) {
            const ysp_gainnet_chain_t &c = ms[j]->*Spec::chain;
            dnn[j] = c.dnn;
            gru[0][j] = c.gru;
            gru[1][j] = c.gru2;
            gru[2][j] = c.gru3;
            odnn[j] = c.odnn;
            v[j] = in_dnn(ms[j]);
        }
        ysp_dnnnet_update_layer_n(dnn, v, count, dnn[0]->layer->in);
        for (int j = 0; j < count; ++j)
            v[j] = in_gru(ms[j], dnn[j]->out, dnn[j]->layer->out);
        ysp_grunet_update_n(gru[0], v, count);
        for (int j = 0; j < count; ++j)
            v[j] = in_gru2(ms[j], gru[0][j]->out, gru[0][j]->layer->hidden);
        ysp_grunet_update_n(gru[1], v, count);
        for (int j = 0; j < count; ++j)
            v[j] = in_gru3(ms[j], gru[1][j]->out, gru[1][j]->layer->hidden);
        ysp_grunet_update_n(gru[2], v, count);
        const int h3 = gru[2][0]->layer->hidden;
        if (!odnn[0]) {
            for (int j = 0; j < count; ++j)
                out(ms[j], gru[2][j]->out, h3);
            return;
        }
        for (int j = 0; j < count; ++j)
            v[j] = in_odnn(ms[j], gru[2][j]->out, h3);
        ysp_dnnnet_update_layer_n(odnn, v, count, odnn[0]->layer->in);
        for (int j = 0; j < count; ++j)
            out(ms[j], odnn[j]->out, odnn[j]->layer->out);
    }

  private:
    /* Each net's input from the output before it, as the callbacks and
     * run_n both build it. */
    static const float *in_dnn(M *m)
    {
        ysp_strbuf_t *u = m->*Spec::input;
        return ysp_gainnet_fit(u, ysp_gainnet_floats(u), ysp_gainnet_count(u),
                               (m->*Spec::chain).dnn->layer->in, Spec::names[0], Spec::sizes[0]);
    }

    static const float *in_gru(M *m, const float *d, int len)
    {
        ysp_gainnet_concat(m->prev, {{d, len}});
        return fit(m, d, len, (m->*Spec::chain).gru, 1);
    }

    static const float *in_gru2(M *m, const float *g1, int len)
    {
        ysp_strbuf_t *u = m->*Spec::input;
        /* prev holds d until g1 replaces it, after [g1, d, u] is built */
        ysp_gainnet_concat(m->scratch, {{g1, len},
                                        {ysp_gainnet_floats(m->prev), ysp_gainnet_count(m->prev)},
                                        {ysp_gainnet_floats(u), ysp_gainnet_count(u)}});
        ysp_gainnet_concat(m->prev, {{g1, len}});
        return fit_scratch(m, (m->*Spec::chain).gru2, 2);
    }

    static const float *in_gru3(M *m, const float *g2, int len)
    {
        ysp_strbuf_t *u = m->*Spec::input;
        ysp_gainnet_concat(m->scratch, {{g2, len},
                                        {ysp_gainnet_floats(m->prev), ysp_gainnet_count(m->prev)},
                                        {ysp_gainnet_floats(u), ysp_gainnet_count(u)}});
        return fit_scratch(m, (m->*Spec::chain).gru3, 3);
    }

    static const float *in_odnn(M *m, const float *g3, int len)
    {
        return ysp_gainnet_fit(m->scratch, g3, len, (m->*Spec::chain).odnn->layer->in, Spec::names[4],
                               Spec::sizes[4]);
    }

    static void on_dnn(void *user, void *, float *d, int len, int is_end)
    {
        M *m = (M *)user;
        ysp_grunet_t *net = (m->*Spec::chain).gru;
        ysp_grunet_feed(net, in_gru(m, d, len), net->layer->in, is_end);
    }

    static void on_gru(void *user, void *, float *g1, int len, int is_end)
    {
        M *m = (M *)user;
        ysp_grunet_t *net = (m->*Spec::chain).gru2;
        ysp_grunet_feed(net, in_gru2(m, g1, len), net->layer->in, is_end);
    }

    static void on_gru2(void *user, void *, float *g2, int len, int is_end)
    {
        M *m = (M *)user;
        ysp_grunet_t *net = (m->*Spec::chain).gru3;
        ysp_grunet_feed(net, in_gru3(m, g2, len), net->layer->in, is_end);
    }

    static void on_gru3(void *user, void *, float *g3, int len, int is_end)
    {
        M *m = (M *)user;
        ysp_dnnnet_t *odnn = (m->*Spec::chain).odnn;
        if (!odnn) {
            Spec::done(m, g3, len, is_end);
            return;
        }
        ysp_dnnnet_feed(odnn, in_odnn(m, g3, len), odnn->layer->in, is_end);
    }

    static void on_odnn(void *user, void *, float *out, int len, int is_end)
    {
        Spec::done((M *)user, out, len, is_end);
    }

    /* A net output v for a GRU: a mismatch is fitted into scratch. */
    static const float *fit(M *m, const float *v, int len, ysp_grunet_t *net, int k)
    {
        return ysp_gainnet_fit(m->scratch, v, len, net->layer->in, Spec::names[k], Spec::sizes[k]);
    }

    static const float *fit_scratch(M *m, ysp_grunet_t *net, int k)
    {
        return fit(m, ysp_gainnet_floats(m->scratch), ysp_gainnet_count(m->scratch), net, k);
    }
};

#endif
