/*
 * Computes gains per frame with two chains, the second fed by the first. A feed stores the
 * features in x and runs ns on them; its done puts [x, ns] into u and runs der, whose done hands
 * the gains to the callback. The buffer x must stay unchanged until u has been filled.
 */
#include "ysp/nnet/gainnet7.h"

#include <stdlib.h>

#include "ysp/core/debug.h"

namespace {

using G = ysp_gainnet7_t;

struct der_spec : ysp_gainnet_chain_spec<G, &G::der, &G::u> {
    static constexpr const char *names[5] = YSP_GAINNET_CHAIN_NAMES("der");
    static void done(G *g, float *gains, int len, int is_end)
    {
        if (g->notify)
            g->notify(g->user_data, gains, len, is_end);
    }
};

// Takes its input straight from x, which leaves u free for der's input. With 40 features and 22 ns
// values, der gets 62 inputs, the features first.
struct ns_spec : ysp_gainnet_chain_spec<G, &G::ns, &G::x> {
    static constexpr const char *names[5] = YSP_GAINNET_CHAIN_NAMES("ns");
    static void done(G *g, float *ns, int len, int is_end)
    {
        ysp_gainnet_concat(g->u, {{ysp_gainnet_floats(g->x), ysp_gainnet_count(g->x)}, {ns, len}});
        ysp_gainnet_chain<G, der_spec>::run(g, is_end);
    }
};

} // namespace

ysp_gainnet7_t *ysp_gainnet7_new(ysp_gainnet7_cfg_t *cfg)
{
    auto *g = (G *)calloc(1, sizeof(G));
    if (!g)
        return nullptr;
    g->cfg = cfg;
    const ysp_gainnet7_cfg_t *c = cfg;
    int ok =
        ysp_gainnet_chain_init(&g->ns, c->ns_dnn, c->ns_gru, c->ns_gru2, c->ns_gru3, c->ns_odnn) == 0 &&
        ysp_gainnet_chain_init(&g->der, c->der_dnn, c->der_gru, c->der_gru2, c->der_gru3, c->der_odnn) == 0;
    // Widths are read only once both chains are set up. The larger one sizes all four buffers, so
    // widths 64 and 104 give 104 for each.
    if (ok) {
        int ns = ysp_gainnet_chain_width(&g->ns), der = ysp_gainnet_chain_width(&g->der);
        int widest = ns > der ? ns : der;
        for (ysp_strbuf_t **b : {&g->x, &g->u, &g->scratch, &g->prev})
            ok = ok && (*b = ysp_gainnet_buf_new(widest)) != nullptr;
    }
    if (!ok) {
        ysp_debug("gainnet7 cannot be built\n");
        // Works on a half-built model because calloc left the buffers not yet made null.
        ysp_gainnet7_delete(g);
        return nullptr;
    }
    ysp_gainnet_chain<G, ns_spec>::bind(g);
    ysp_gainnet_chain<G, der_spec>::bind(g);
    ysp_gainnet7_reset(g);
    return g;
}

int ysp_gainnet7_delete(ysp_gainnet7_t *g)
{
    if (!g)
        return 0;
    ysp_gainnet_chain_clean(&g->ns);
    ysp_gainnet_chain_clean(&g->der);
    for (ysp_strbuf_t *b : {g->x, g->u, g->scratch, g->prev})
        ysp_strbuf_delete(b);
    free(g);
    return 0;
}

// Empties the buffers without freeing them and resets both chains; the callback stays set. All
// four buffers must exist, so new calls it only after the failure check.
int ysp_gainnet7_reset(ysp_gainnet7_t *g)
{
    for (ysp_strbuf_t *b : {g->x, g->u, g->scratch, g->prev})
        b->pos = 0;
    ysp_gainnet_chain_reset(&g->ns);
    ysp_gainnet_chain_reset(&g->der);
    return 0;
}

void ysp_gainnet7_feed(ysp_gainnet7_t *g, const float *feat, int n, int is_end)
{
    ysp_gainnet_concat(g->x, {{feat, n}});
    /* the check fits x in place, so [x, ns] holds the x that ns_dnn saw */
    ysp_gainnet_chain<G, ns_spec>::run(g, is_end);
}

int ysp_gainnet7_set_notify(ysp_gainnet7_t *g, void *user_data, ysp_gainnet_notify_f fn)
{
    g->user_data = user_data;
    g->notify = fn;
    return 0;
}
