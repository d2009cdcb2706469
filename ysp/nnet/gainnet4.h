#ifndef YSP_NNET_GAINNET4_H
#define YSP_NNET_GAINNET4_H
#include "ysp/core/strbuf.h"
#include "ysp/nnet/cnnnet.h"
#include "ysp/nnet/dnnnet.h"
#include "ysp/nnet/gain_chain.h"
#include "ysp/nnet/gainnet4_cfg.h"

/* Gain model with an x-vector:
 *     v = xv_dnn(xv), ns = ns(x), u = der_cnn([x, v, ns]) flattened,
 *     gains = der(u).
 * One callback per CNN output: none while its window fills, several at an
 * end-of-stream flush. */
typedef struct {
    ysp_gainnet4_cfg_t *cfg; /* shared, not owned */
    ysp_strbuf_t *x;         /* the features as fed: chain ns's input */
    ysp_strbuf_t *u;         /* chain der's input */
    ysp_strbuf_t *frame;     /* der_cnn's input row [x, v, ns] */
    ysp_strbuf_t *scratch;
    ysp_strbuf_t *prev;
    ysp_gainnet_chain_t ns;
    ysp_dnnnet_t *xv_dnn;
    ysp_cnnnet_t *der_cnn;
    ysp_gainnet_chain_t der;
    ysp_gainnet_notify_f notify;
    void *user_data;
} ysp_gainnet4_t;

/* Null, with a message, when a net cannot be built over cfg's records. */
ysp_gainnet4_t *ysp_gainnet4_new(ysp_gainnet4_cfg_t *cfg);
int ysp_gainnet4_delete(ysp_gainnet4_t *g);
int ysp_gainnet4_reset(ysp_gainnet4_t *g);
int ysp_gainnet4_set_notify(ysp_gainnet4_t *g, void *user_data, ysp_gainnet_notify_f fn);
/* One frame: n features and the x-vector's m values. */
void ysp_gainnet4_feed(ysp_gainnet4_t *g, const float *feat, int n, const float *xv, int m, int is_end);

#endif
