/*
 * Runs the chains ns, de, der and, if configured, agc over one frame, each output being joined
 * with the stored features to form the next input. A single feed starts ns only; each chain's done
 * hook prepares u and runs the next chain, so the whole frame unfolds inside that first call. The
 * feed of several models takes the same steps chain by chain instead, calling the shared output
 * functions directly. x and f2 hold the frame's inputs throughout, while u is rewritten between
 * chains.
 */
#include "ysp/nnet/gainnet5.h"

#include <stdlib.h>

#include "ysp/core/debug.h"

namespace {

using G = ysp_gainnet5_t;

// Ties a chain member to the buffer it reads its input from.
template <ysp_gainnet_chain_t G::*C, ysp_strbuf_t *G::*U> using spec = ysp_gainnet_chain_spec<G, C, U>;

struct ns_spec : spec<&G::ns, &G::x> {
    static constexpr const char *names[5] = YSP_GAINNET_CHAIN_NAMES("ns");
    /* only this message carries the sizes */
    static constexpr int sizes[5] = {0, 0, 1, 0, 0};
    static void done(G *g, float *ns, int len, int is_end);
};

// de, der and agc all read u, so each must have finished with it before the next input is written
// there.
struct de_spec : spec<&G::de, &G::u> {
    static constexpr const char *names[5] = YSP_GAINNET_CHAIN_NAMES("de");
    static void done(G *g, float *de, int len, int is_end);
};

struct der_spec : spec<&G::der, &G::u> {
    static constexpr const char *names[5] = YSP_GAINNET_CHAIN_NAMES("der");
    static void done(G *g, float *gains, int len, int is_end);
};

struct agc_spec : spec<&G::agc, &G::u> {
    static constexpr const char *names[5] = YSP_GAINNET_CHAIN_NAMES("agc");
    static void done(G *g, float *agc, int len, int is_end)
    {
        if (g->notify2)
            g->notify2(g->user_data2, agc, len, is_end);
    }
};

/* What follows each chain's output, but running the next chain: the
 * single feed's callbacks and the feed of several models share it. */
void ns_out(G *g, float *ns, int len)
{
    // The order is fixed by the weights of de_dnn. With 64 values in x, 32 in ns and 16 in f2, u
    // holds 112 and f2 starts at index 96.
    ysp_gainnet_concat(g->u, {{ysp_gainnet_floats(g->x), ysp_gainnet_count(g->x)},
                              {ns, len},
                              {ysp_gainnet_floats(g->f2), ysp_gainnet_count(g->f2)}});
}

// ns and f2 are left out from here on: 64 values of x and 32 of de give der an input of 96.
void de_out(G *g, float *de, int len)
{
    ysp_gainnet_concat(g->u, {{ysp_gainnet_floats(g->x), ysp_gainnet_count(g->x)}, {de, len}});
}

void der_out(G *g, float *gains, int len, int is_end)
{
    /* [x, gains] is taken before the callback, which may write to gains */
    if (g->agc.dnn)
        ysp_gainnet_concat(g->u, {{ysp_gainnet_floats(g->x), ysp_gainnet_count(g->x)}, {gains, len}});
    if (g->notify)
        g->notify(g->user_data, gains, len, is_end);
}

// Defined down here because it runs de_spec, which is declared after ns_spec.
void ns_spec::done(G *g, float *ns, int len, int is_end)
{
    ns_out(g, ns, len);
    ysp_gainnet_chain<G, de_spec>::run(g, is_end);
}

void de_spec::done(G *g, float *de, int len, int is_end)
{
    de_out(g, de, len);
    ysp_gainnet_chain<G, der_spec>::run(g, is_end);
}

void der_spec::done(G *g, float *gains, int len, int is_end)
{
    der_out(g, gains, len, is_end);
    if (g->agc.dnn)
        ysp_gainnet_chain<G, agc_spec>::run(g, is_end);
}

// Keeps both inputs for the whole frame: x goes into the input of every chain, f2 into that of de.
void take_input(G *g, const float *feat, int n, const float *f2, int m)
{
    ysp_gainnet_concat(g->x, {{feat, n}});
    ysp_gainnet_concat(g->f2, {{f2, m}});
}

} // namespace

ysp_gainnet5_t *ysp_gainnet5_new(ysp_gainnet5_cfg_t *cfg)
{
    auto *g = (G *)calloc(1, sizeof(G));
    if (!g)
        return nullptr;
    g->cfg = cfg;
    const ysp_gainnet5_cfg_t *c = cfg;
    // Without use_agc the agc chain stays zeroed by calloc, and its null dnn is what the later
    // code tests to leave the chain out.
    int ok =
        ysp_gainnet_chain_init(&g->ns, c->ns_dnn, c->ns_gru, c->ns_gru2, c->ns_gru3, c->ns_odnn) == 0 &&
        ysp_gainnet_chain_init(&g->de, c->de_dnn, c->de_gru, c->de_gru2, c->de_gru3, c->de_odnn) == 0 &&
        ysp_gainnet_chain_init(&g->der, c->der_dnn, c->der_gru, c->der_gru2, c->der_gru3, c->der_odnn) == 0 &&
        (!c->use_agc ||
         ysp_gainnet_chain_init(&g->agc, c->agc_dnn, c->agc_gru, c->agc_gru2, c->agc_gru3, c->agc_odnn) == 0);
    if (ok) {
        // One size serves all five buffers: chain widths of 112, 96, 96 and 80 give 112.
        int widest = 0;
        for (const ysp_gainnet_chain_t *ch : {&g->ns, &g->de, &g->der, &g->agc}) {
            int w = ysp_gainnet_chain_width(ch);
            widest = w > widest ? w : widest;
        }
        for (ysp_strbuf_t **b : {&g->x, &g->f2, &g->u, &g->scratch, &g->prev})
            ok = ok && (*b = ysp_gainnet_buf_new(widest)) != nullptr;
    }
    if (!ok) {
        ysp_debug("gainnet5 cannot be built\n");
        ysp_gainnet5_delete(g);
        return nullptr;
    }
    ysp_gainnet_chain<G, ns_spec>::bind(g);
    ysp_gainnet_chain<G, de_spec>::bind(g);
    ysp_gainnet_chain<G, der_spec>::bind(g);
    if (g->agc.dnn)
        ysp_gainnet_chain<G, agc_spec>::bind(g);
    ysp_gainnet5_reset(g);
    return g;
}

int ysp_gainnet5_delete(ysp_gainnet5_t *g)
{
    if (!g)
        return 0;
    for (ysp_gainnet_chain_t *ch : {&g->ns, &g->de, &g->der, &g->agc})
        ysp_gainnet_chain_clean(ch);
    for (ysp_strbuf_t *b : {g->x, g->f2, g->u, g->scratch, g->prev})
        ysp_strbuf_delete(b);
    free(g);
    return 0;
}

int ysp_gainnet5_reset(ysp_gainnet5_t *g)
{
    for (ysp_strbuf_t *b : {g->x, g->f2, g->u, g->scratch, g->prev})
        b->pos = 0;
    for (ysp_gainnet_chain_t *ch : {&g->ns, &g->de, &g->der, &g->agc})
        ysp_gainnet_chain_reset(ch);
    return 0;
}

void ysp_gainnet5_feed(ysp_gainnet5_t *g, const float *feat, int n, const float *f2, int m, int is_end)
{
    take_input(g, feat, n, f2, m);
    /* the check fits x in place, so every later [x, ...] holds the x that
     * ns_dnn saw */
    ysp_gainnet_chain<G, ns_spec>::run(g, is_end);
}

// The models in a batch must be distinct, because all inputs are stored before any chain runs and
// a repeated model would keep only its last one.
void ysp_gainnet5_feed_n(ysp_gainnet5_t *const *g, int count, const float *const *feat, int n,
                         const float *const *f2, int m, int is_end)
{
    for (int j0 = 0; j0 < count; j0 += YSP_NNET_LANES) {
        G *const *gs = g + j0;
        // The last batch may be short: if YSP_NNET_LANES were 4, a count of 10 would go as 4, 4
        // and 2.
        const int k = count - j0 < YSP_NNET_LANES ? count - j0 : YSP_NNET_LANES;
        for (int j = 0; j < k; ++j)
            take_input(gs[j], feat[j0 + j], n, f2[j0 + j], m);
        // Each chain finishes for all k models before the next starts, so the hooks only fill each
        // model's own u and must not run a chain themselves.
        ysp_gainnet_chain<G, ns_spec>::run_n(gs, k, ns_out);
        ysp_gainnet_chain<G, de_spec>::run_n(gs, k, de_out);
        // The hook is called without an end flag, so the lambda brings is_end along.
        ysp_gainnet_chain<G, der_spec>::run_n(
            gs, k, [is_end](G *x, float *gains, int len) { der_out(x, gains, len, is_end); });
        // The first model answers for the batch, which holds because all models share one
        // configuration.
        if (gs[0]->agc.dnn)
            ysp_gainnet_chain<G, agc_spec>::run_n(
                gs, k, [is_end](G *x, float *agc, int len) { agc_spec::done(x, agc, len, is_end); });
    }
}

// A null fn silences the gains only; der still runs, and so does agc if present.
int ysp_gainnet5_set_notify(ysp_gainnet5_t *g, void *user_data, ysp_gainnet_notify_f fn)
{
    g->user_data = user_data;
    g->notify = fn;
    return 0;
}

int ysp_gainnet5_set_notify2(ysp_gainnet5_t *g, void *user_data, ysp_gainnet_notify_f fn)
{
    g->user_data2 = user_data;
    g->notify2 = fn;
    return 0;
}
