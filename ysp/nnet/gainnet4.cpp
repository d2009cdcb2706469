/*
 * Computes gains from features and an x-vector, two branches that meet in the CNN row.
 * ysp_gainnet4_feed stores the features in x, runs xv_dnn, whose callback starts frame with [x,
 * v], and then runs chain ns, whose end appends its output and feeds der_cnn. Each CNN output is
 * flattened into u and drives chain der, which ends in notify. The order matters, as the later
 * steps read buffers that the earlier ones filled.
 */
#include "ysp/nnet/gainnet4.h"

#include <stdlib.h>

#include "ysp/core/debug.h"
#include "ysp/nnet/gainnet_cnn.h"

namespace {

using G = ysp_gainnet4_t;

struct ns_spec : ysp_gainnet_chain_spec<G, &G::ns, &G::x> {
    static constexpr const char *names[5] = YSP_GAINNET_CHAIN_NAMES("ns");
    static void done(G *g, float *ns, int len, int is_end)
    {
        /* frame holds [x, v] since xv_dnn ran. */
        ysp_strbuf_push_float(g->frame, ns, len);
        // Only now is the row whole: 40 features, 16 values of v and 40 of ns make 96.
        ysp_gainnet_cnn_feed(g->der_cnn, g->frame, is_end);
    }
};

struct der_spec : ysp_gainnet_chain_spec<G, &G::der, &G::u> {
    static constexpr const char *names[5] = YSP_GAINNET_CHAIN_NAMES("der");
    static void done(G *g, float *gains, int len, int is_end)
    {
        if (g->notify)
            g->notify(g->user_data, gains, len, is_end);
    }
};

// Starts a new row in place of the last frame's. The end flag is dropped because frame is not fed
// yet; der_cnn gets it through chain ns.
void on_xv(void *user_data, void *, float *v, int len, int)
{
    auto *g = (G *)user_data;
    ysp_gainnet_concat(g->frame, {{ysp_gainnet_floats(g->x), ysp_gainnet_count(g->x)}, {v, len}});
}

void on_der_cnn(void *user_data, void *, float **rows, int channels, int width, int is_end)
{
    auto *g = (G *)user_data;
    ysp_gainnet_cnn_flatten(g->u, rows, channels, width);
    // The next CNN output overwrites u, so the chain has to run on this one before returning.
    ysp_gainnet_chain<G, der_spec>::run(g, is_end);
}

} // namespace

int ysp_gainnet4_delete(ysp_gainnet4_t *g)
{
    if (!g)
        return 0;
    ysp_gainnet_chain_clean(&g->ns);
    ysp_dnnnet_delete(g->xv_dnn);
    ysp_cnnnet_delete(g->der_cnn);
    ysp_gainnet_chain_clean(&g->der);
    for (ysp_strbuf_t *b : {g->x, g->u, g->frame, g->scratch, g->prev})
        ysp_strbuf_delete(b);
    free(g);
    return 0;
}

ysp_gainnet4_t *ysp_gainnet4_new(ysp_gainnet4_cfg_t *cfg)
{
    auto *g = (G *)calloc(1, sizeof(G));
    if (!g)
        return nullptr;
    g->cfg = cfg;
    const ysp_gainnet4_cfg_t *c = cfg;
    g->xv_dnn = ysp_dnnnet_new(c->xv_dnn, nullptr);
    g->der_cnn = ysp_gainnet_cnn_new(c->der_cnn, "der_cnn");
    // Stages after the first failure are not built and stay zeroed by calloc; ysp_gainnet4_delete
    // receives them in that state.
    bool ok =
        g->xv_dnn && g->der_cnn &&
        ysp_gainnet_chain_init(&g->ns, c->ns_dnn, c->ns_gru, c->ns_gru2, c->ns_gru3, c->ns_odnn) == 0 &&
        ysp_gainnet_chain_init(&g->der, c->der_dnn, c->der_gru, c->der_gru2, c->der_gru3, c->der_odnn) == 0;
    if (ok) {
        int widest = 0;
        for (int w : {ysp_gainnet_chain_width(&g->ns), ysp_gainnet_chain_width(&g->der), g->xv_dnn->layer->in,
                      ysp_gainnet_cnn_out_len(g->der_cnn)})
            widest = w > widest ? w : widest;
        for (ysp_strbuf_t **b : {&g->x, &g->u, &g->scratch, &g->prev})
            ok = ok && (*b = ysp_gainnet_buf_new(widest)) != nullptr;
        ok = ok && (g->frame = ysp_gainnet_buf_new(g->der_cnn->width)) != nullptr;
    }
    if (!ok) {
        ysp_debug("gainnet4 cannot be built\n");
        ysp_gainnet4_delete(g);
        return nullptr;
    }
    ysp_gainnet_chain<G, ns_spec>::bind(g);
    ysp_dnnnet_set_notify(g->xv_dnn, g, on_xv);
    ysp_cnnnet_set_notify(g->der_cnn, g, on_der_cnn);
    ysp_gainnet_chain<G, der_spec>::bind(g);
    ysp_gainnet4_reset(g);
    return g;
}

int ysp_gainnet4_reset(ysp_gainnet4_t *g)
{
    for (ysp_strbuf_t *b : {g->x, g->u, g->frame, g->scratch, g->prev})
        b->pos = 0;
    ysp_gainnet_chain_reset(&g->ns);
    ysp_cnnnet_reset(g->der_cnn);
    ysp_gainnet_chain_reset(&g->der);
    return 0;
}

// A null fn turns the output off, while the nets still run and keep their state.
int ysp_gainnet4_set_notify(ysp_gainnet4_t *g, void *user_data, ysp_gainnet_notify_f fn)
{
    g->user_data = user_data;
    g->notify = fn;
    return 0;
}

void ysp_gainnet4_feed(ysp_gainnet4_t *g, const float *feat, int n, const float *xv, int m, int is_end)
{
    // x must be filled first: on_xv copies it into frame during the xv_dnn feed below.
    ysp_gainnet_concat(g->x, {{feat, n}});
    /* The x-vector's output opens the CNN row before chain ns appends its own. */
    const int in = g->xv_dnn->layer->in;
    ysp_dnnnet_feed(g->xv_dnn, ysp_gainnet_fit(g->scratch, xv, m, in, "xv_dnn", 0), in, is_end);
    ysp_gainnet_chain<G, ns_spec>::run(g, is_end);
}
