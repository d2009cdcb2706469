/*
 * Turns frames into gains through a run of callbacks: ysp_gainnet2_feed2 builds the CNN row in
 * frame and feeds icnn, on_icnn flattens the result into u, and the chain reads u and hands its
 * last output to notify. With sdnn present, on_icnn feeds it first and on_sdnn puts its output
 * into u before the chain starts. The CNN window and the recurrent state carry over between
 * frames, so frames go in stream order, with ysp_gainnet2_reset between streams.
 */
#include "ysp/nnet/gainnet2.h"

#include <stdlib.h>

#include "ysp/core/debug.h"
#include "ysp/nnet/gainnet_cnn.h"

namespace {

using G = ysp_gainnet2_t;

struct chain_spec : ysp_gainnet_chain_spec<G, &G::chain, &G::u> {
    static constexpr const char *names[5] = {"dnn1", "gru1", "gru2", "gru3", "odnn"};
    static void done(G *g, float *gains, int len, int is_end)
    {
        if (g->notify)
            g->notify(g->user_data, gains, len, is_end);
    }
};

void on_sdnn(void *user_data, void *, float *out, int len, int is_end)
{
    auto *g = (G *)user_data;
    // Overwrites the CNN values in u, because the chain takes its input from there whether or not
    // sdnn ran.
    ysp_gainnet_concat(g->u, {{out, len}});
    ysp_gainnet_chain<G, chain_spec>::run(g, is_end);
}

void on_icnn(void *user_data, void *, float **rows, int channels, int width, int is_end)
{
    auto *g = (G *)user_data;
    ysp_gainnet_cnn_flatten(g->u, rows, channels, width);
    if (!g->sdnn) {
        ysp_gainnet_chain<G, chain_spec>::run(g, is_end);
        return;
    }
    const int n = g->sdnn->layer->in;
    const float *v =
        ysp_gainnet_fit(g->scratch, ysp_gainnet_floats(g->u), ysp_gainnet_count(g->u), n, "sdnn", 0);
    ysp_dnnnet_feed(g->sdnn, v, n, is_end);
}

} // namespace

// Also clears up after a failed ysp_gainnet2_new, when the nets and buffers not reached are still
// null from calloc. cfg stays, being shared.
int ysp_gainnet2_delete(ysp_gainnet2_t *g)
{
    if (!g)
        return 0;
    ysp_cnnnet_delete(g->icnn);
    ysp_dnnnet_delete(g->sdnn);
    ysp_gainnet_chain_clean(&g->chain);
    for (ysp_strbuf_t *b : {g->u, g->scratch, g->prev, g->frame})
        ysp_strbuf_delete(b);
    free(g);
    return 0;
}

ysp_gainnet2_t *ysp_gainnet2_new(ysp_gainnet2_cfg_t *cfg)
{
    auto *g = (G *)calloc(1, sizeof(G));
    if (!g)
        return nullptr;
    g->cfg = cfg;
    const ysp_gainnet2_cfg_t *c = cfg;
    g->icnn = ysp_gainnet_cnn_new(c->icnn, "icnn");
    if (c->use_sdnn)
        g->sdnn = ysp_dnnnet_new(c->sdnn, nullptr);
    bool ok = g->icnn && (!c->use_sdnn || g->sdnn) &&
              ysp_gainnet_chain_init(&g->chain, c->dnn1, c->gru1, c->gru2, c->gru3, c->odnn) == 0;
    if (ok) {
        // u, scratch and prev get one common size, the widest need: a chain width of 128, a
        // flattened CNN output of 320 and an sdnn input of 256 give 320.
        int widest = ysp_gainnet_chain_width(&g->chain);
        for (int w : {ysp_gainnet_cnn_out_len(g->icnn), g->sdnn ? g->sdnn->layer->in : 0})
            widest = w > widest ? w : widest;
        for (ysp_strbuf_t **b : {&g->u, &g->scratch, &g->prev})
            ok = ok && (*b = ysp_gainnet_buf_new(widest)) != nullptr;
        ok = ok && (g->frame = ysp_gainnet_buf_new(g->icnn->width)) != nullptr;
    }
    if (!ok) {
        ysp_debug("gainnet2 cannot be built\n");
        ysp_gainnet2_delete(g);
        return nullptr;
    }
    ysp_cnnnet_set_notify(g->icnn, g, on_icnn);
    if (g->sdnn)
        ysp_dnnnet_set_notify(g->sdnn, g, on_sdnn);
    ysp_gainnet_chain<G, chain_spec>::bind(g);
    ysp_gainnet2_reset(g);
    return g;
}

// Needs a fully built model, since every buffer is dereferenced; the storage is kept and only the
// fill position goes back to 0.
int ysp_gainnet2_reset(ysp_gainnet2_t *g)
{
    for (ysp_strbuf_t *b : {g->u, g->scratch, g->prev, g->frame})
        b->pos = 0;
    ysp_cnnnet_reset(g->icnn);
    ysp_gainnet_chain_reset(&g->chain);
    return 0;
}

int ysp_gainnet2_set_notify(ysp_gainnet2_t *g, void *user_data, ysp_gainnet_notify_f fn)
{
    g->user_data = user_data;
    g->notify = fn;
    return 0;
}

void ysp_gainnet2_feed2(ysp_gainnet2_t *g, const float *a, int n, const float *b, int m, int is_end)
{
    ysp_gainnet_concat(g->frame, {{a, n}, {b, m}});
    ysp_gainnet_cnn_feed(g->icnn, g->frame, is_end);
}

void ysp_gainnet2_feed(ysp_gainnet2_t *g, const float *row, int k, int n, int is_end)
{
    (void)k;
    ysp_gainnet2_feed2(g, row, n, nullptr, 0, is_end);
}
