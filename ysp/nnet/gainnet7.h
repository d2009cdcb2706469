#ifndef YSP_NNET_GAINNET7_H
#define YSP_NNET_GAINNET7_H
#include "ysp/core/strbuf.h"
#include "ysp/nnet/gain_chain.h"
#include "ysp/nnet/gainnet7_cfg.h"

/* Gain model of the chains ns and der:
 *     ns = ns(x), gains = der([x, ns]).
 * An agc chain in the configuration takes no part. One feed calls the
 * callback once. */
typedef struct {
    ysp_gainnet7_cfg_t *cfg; /* shared, not owned */
    ysp_strbuf_t *x;
    ysp_strbuf_t *u;
    ysp_strbuf_t *scratch;
    ysp_strbuf_t *prev;
    ysp_gainnet_chain_t ns;
    ysp_gainnet_chain_t der;
    ysp_gainnet_notify_f notify;
    void *user_data;
} ysp_gainnet7_t;

/* Null after a message when a net cannot be built. */
ysp_gainnet7_t *ysp_gainnet7_new(ysp_gainnet7_cfg_t *cfg);
int ysp_gainnet7_delete(ysp_gainnet7_t *g);
int ysp_gainnet7_reset(ysp_gainnet7_t *g);
void ysp_gainnet7_feed(ysp_gainnet7_t *g, const float *feat, int n, int is_end);
int ysp_gainnet7_set_notify(ysp_gainnet7_t *g, void *user_data, ysp_gainnet_notify_f fn);

#endif
