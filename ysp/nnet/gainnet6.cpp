/*
 * Computes gains per frame through two CNNs and up to three chains, control passing from callback
 * to callback. A feed stores x and gives de_cnn its row; when that CNN has an output, on_cnn
 * flattens it into u and runs de, whose done builds der_cnn's row. The same callback then runs
 * der, which reports the gains and, if agc was built, starts it on [x, gains]. Only the feed
 * writes x, so the later steps can still join it to their results.
 */
#include "ysp/nnet/gainnet6.h"

#include <stdlib.h>

#include "ysp/core/debug.h"
#include "ysp/nnet/gainnet_cnn.h"

namespace {

using G = ysp_gainnet6_t;

/* The chains run nested (de's end feeds der_cnn, der's end starts agc) and
 * share u: each is done with it before the next one fills it. */
struct de_spec : ysp_gainnet_chain_spec<G, &G::de, &G::u> {
    static constexpr const char *names[5] = YSP_GAINNET_CHAIN_NAMES("de");
    static void done(G *g, float *g3, int len, int is_end)
    {
        ysp_gainnet_concat(g->frame2, {{ysp_gainnet_floats(g->x), ysp_gainnet_count(g->x)}, {g3, len}});
        ysp_gainnet_cnn_feed(g->der_cnn, g->frame2, is_end);
    }
};

struct agc_spec : ysp_gainnet_chain_spec<G, &G::agc, &G::u> {
    static constexpr const char *names[5] = YSP_GAINNET_CHAIN_NAMES("agc");
    static void done(G *g, float *agc, int len, int is_end)
    {
        if (g->notify2)
            g->notify2(g->user_data2, agc, len, is_end);
    }
};

struct der_spec : ysp_gainnet_chain_spec<G, &G::der, &G::u> {
    static constexpr const char *names[5] = YSP_GAINNET_CHAIN_NAMES("der");
    static void done(G *g, float *gains, int len, int is_end)
    {
        /* [x, gains] is taken before the callback, which may write to gains. */
        const bool agc = g->agc.dnn != nullptr;
        // The der chain has finished with u by now, so it can be refilled as agc's input.
        if (agc)
            ysp_gainnet_concat(g->u, {{ysp_gainnet_floats(g->x), ysp_gainnet_count(g->x)}, {gains, len}});
        if (g->notify)
            g->notify(g->user_data, gains, len, is_end);
        if (agc)
            ysp_gainnet_chain<G, agc_spec>::run(g, is_end);
    }
};

// Output callback of both CNNs, with Spec choosing the chain that follows. For instance, 16
// channels of width 5 become 80 values in u, which is where de and der take their input.
template <class Spec> void on_cnn(void *user_data, void *, float **rows, int channels, int width, int is_end)
{
    auto *g = (G *)user_data;
    ysp_gainnet_cnn_flatten(g->u, rows, channels, width);
    ysp_gainnet_chain<G, Spec>::run(g, is_end);
}

} // namespace

// Also clears up after a failed ysp_gainnet6_new: members not reached by then are still zero from
// calloc. The configuration is left alone because other models may share it.
int ysp_gainnet6_delete(ysp_gainnet6_t *g)
{
    if (!g)
        return 0;
    ysp_cnnnet_delete(g->de_cnn);
    ysp_gainnet_chain_clean(&g->de);
    ysp_cnnnet_delete(g->der_cnn);
    ysp_gainnet_chain_clean(&g->der);
    ysp_gainnet_chain_clean(&g->agc);
    for (ysp_strbuf_t *b : {g->x, g->frame, g->frame2, g->u, g->scratch, g->prev})
        ysp_strbuf_delete(b);
    free(g);
    return 0;
}

ysp_gainnet6_t *ysp_gainnet6_new(ysp_gainnet6_cfg_t *cfg)
{
    // Zeroed memory matters beyond the failure path: agc.dnn stays null without use_agc, and done
    // and new test it to see whether the chain exists.
    auto *g = (G *)calloc(1, sizeof(G));
    if (!g)
        return nullptr;
    g->cfg = cfg;
    const ysp_gainnet6_cfg_t *c = cfg;
    g->de_cnn = ysp_gainnet_cnn_new(c->de_cnn, "de_cnn");
    g->der_cnn = ysp_gainnet_cnn_new(c->der_cnn, "der_cnn");
    // The && chain stops at the first net that fails. The de chain gets no output layer.
    bool ok =
        g->de_cnn && g->der_cnn &&
        ysp_gainnet_chain_init(&g->de, c->de_dnn, c->de_gru, c->de_gru2, c->de_gru3, nullptr) == 0 &&
        ysp_gainnet_chain_init(&g->der, c->der_dnn, c->der_gru, c->der_gru2, c->der_gru3, c->der_odnn) == 0 &&
        (!c->use_agc ||
         ysp_gainnet_chain_init(&g->agc, c->agc_dnn, c->agc_gru, c->agc_gru2, c->agc_gru3, c->agc_odnn) == 0);
    if (ok) {
        // One size serves all four work buffers, since u takes CNN outputs as well as chain
        // inputs. With chain widths 128 and 96 and CNN outputs 80 and 160, widest is 160.
        int widest = 0;
        for (int w : {ysp_gainnet_chain_width(&g->de), ysp_gainnet_chain_width(&g->der),
                      ysp_gainnet_chain_width(&g->agc), ysp_gainnet_cnn_out_len(g->de_cnn),
                      ysp_gainnet_cnn_out_len(g->der_cnn)})
            widest = w > widest ? w : widest;
        for (ysp_strbuf_t **b : {&g->x, &g->u, &g->scratch, &g->prev})
            ok = ok && (*b = ysp_gainnet_buf_new(widest)) != nullptr;
        // The two row buffers are sized by the CNN that reads them, not by widest.
        ok = ok && (g->frame = ysp_gainnet_buf_new(g->de_cnn->width)) != nullptr &&
             (g->frame2 = ysp_gainnet_buf_new(g->der_cnn->width)) != nullptr;
    }
    if (!ok) {
        ysp_debug("gainnet6 cannot be built\n");
        ysp_gainnet6_delete(g);
        return nullptr;
    }
    // The CNNs keep g as their user data, so the model must stay at this address for its lifetime.
    ysp_cnnnet_set_notify(g->de_cnn, g, on_cnn<de_spec>);
    ysp_gainnet_chain<G, de_spec>::bind(g);
    ysp_cnnnet_set_notify(g->der_cnn, g, on_cnn<der_spec>);
    ysp_gainnet_chain<G, der_spec>::bind(g);
    if (g->agc.dnn)
        ysp_gainnet_chain<G, agc_spec>::bind(g);
    ysp_gainnet6_reset(g);
    return g;
}

// Starts a new stream: buffers are emptied but kept, and callbacks stay set. It reads through
// every buffer pointer, so it needs a fully built model.
int ysp_gainnet6_reset(ysp_gainnet6_t *g)
{
    for (ysp_strbuf_t *b : {g->x, g->frame, g->frame2, g->u, g->scratch, g->prev})
        b->pos = 0;
    ysp_cnnnet_reset(g->de_cnn);
    ysp_gainnet_chain_reset(&g->de);
    ysp_cnnnet_reset(g->der_cnn);
    ysp_gainnet_chain_reset(&g->der);
    ysp_gainnet_chain_reset(&g->agc);
    return 0;
}

int ysp_gainnet6_set_notify(ysp_gainnet6_t *g, void *user_data, ysp_gainnet_notify_f fn)
{
    g->user_data = user_data;
    g->notify = fn;
    return 0;
}

int ysp_gainnet6_set_notify2(ysp_gainnet6_t *g, void *user_data, ysp_gainnet_notify_f fn)
{
    g->user_data2 = user_data;
    g->notify2 = fn;
    return 0;
}

void ysp_gainnet6_feed(ysp_gainnet6_t *g, const float *feat, int n, const float *f2, int m, int is_end)
{
    // Must precede the CNN call, as the nested callbacks read x before that call returns.
    ysp_gainnet_concat(g->x, {{feat, n}});
    ysp_gainnet_concat(g->frame, {{feat, n}, {f2, m}});
    ysp_gainnet_cnn_feed(g->de_cnn, g->frame, is_end);
    /* With stride_t > 1 de_cnn's last output may come without the end flag;
     * der_cnn, still mid-stream then, ends its stream here. */
    if (is_end && g->der_cnn->started)
        ysp_cnnnet_flush(g->der_cnn);
}
