#ifndef YSP_NNET_GAINNET5_H
#define YSP_NNET_GAINNET5_H
#include "ysp/core/strbuf.h"
#include "ysp/nnet/gain_chain.h"
#include "ysp/nnet/gainnet5_cfg.h"

/* Gain model of the chains ns, de and der, and with use_agc an agc chain
 * with an output of its own:
 *     ns = ns(x), de = de([x, ns, f2]), gains = der([x, de]),
 *     agc = agc([x, gains]).
 * One feed calls the callback once with the gains and then, with an agc
 * chain, the second callback once. */
typedef struct {
    ysp_gainnet5_cfg_t *cfg; /* shared, not owned */
    ysp_strbuf_t *x;
    ysp_strbuf_t *f2;
    ysp_strbuf_t *u;
    ysp_strbuf_t *scratch;
    ysp_strbuf_t *prev;
    ysp_gainnet_chain_t ns;
    ysp_gainnet_chain_t de;
    ysp_gainnet_chain_t der;
    ysp_gainnet_chain_t agc; /* empty without use_agc */
    ysp_gainnet_notify_f notify;
    void *user_data;
    ysp_gainnet_notify_f notify2;
    void *user_data2;
} ysp_gainnet5_t;

/* Null after a message when a net cannot be built. */
ysp_gainnet5_t *ysp_gainnet5_new(ysp_gainnet5_cfg_t *cfg);
int ysp_gainnet5_delete(ysp_gainnet5_t *g);
int ysp_gainnet5_reset(ysp_gainnet5_t *g);
void ysp_gainnet5_feed(ysp_gainnet5_t *g, const float *feat, int n, const float *f2, int m, int is_end);
/* ysp_gainnet5_feed of count models of one configuration, model j on
 * feat[j] and f2[j], bit for bit, each net's rows loaded once for several
 * models (see ysp_nnet_dot_n). Each model's callbacks come in its own
 * order; model j's gains may come before model j - 1's agc output. */
void ysp_gainnet5_feed_n(ysp_gainnet5_t *const *g, int count, const float *const *feat, int n,
                         const float *const *f2, int m, int is_end);
/* The gains (der output). */
int ysp_gainnet5_set_notify(ysp_gainnet5_t *g, void *user_data, ysp_gainnet_notify_f fn);
/* The agc output. */
int ysp_gainnet5_set_notify2(ysp_gainnet5_t *g, void *user_data, ysp_gainnet_notify_f fn);

#endif
