#ifndef YSP_NNET_GAINNET6_H
#define YSP_NNET_GAINNET6_H
#include "ysp/core/strbuf.h"
#include "ysp/nnet/cnnnet.h"
#include "ysp/nnet/gain_chain.h"
#include "ysp/nnet/gainnet6_cfg.h"

/* Two CNNs in series:
 *     g3 = de(de_cnn([x, f2]) flattened)   (de_dnn and three GRU stages),
 *     gains = der(der_cnn([x, g3]) flattened), agc = agc([x, gains]).
 * der_cnn fills its window from de outputs, so the first gains come later
 * than either CNN alone would give them. x is always the current feed's. */
typedef struct {
    ysp_gainnet6_cfg_t *cfg; /* shared, not owned */
    ysp_strbuf_t *x;         /* the features of the current feed */
    ysp_strbuf_t *frame;     /* de_cnn's input row [x, f2] */
    ysp_strbuf_t *frame2;    /* der_cnn's input row [x, g3] */
    ysp_strbuf_t *u;         /* the input of the chain running */
    ysp_strbuf_t *scratch;
    ysp_strbuf_t *prev;
    ysp_cnnnet_t *de_cnn;
    ysp_gainnet_chain_t de; /* no odnn: its output is g3 */
    ysp_cnnnet_t *der_cnn;
    ysp_gainnet_chain_t der;
    ysp_gainnet_chain_t agc; /* empty without use_agc */
    ysp_gainnet_notify_f notify;
    void *user_data;
    ysp_gainnet_notify_f notify2;
    void *user_data2;
} ysp_gainnet6_t;

/* Null, with a message, when a net cannot be built over cfg's records. */
ysp_gainnet6_t *ysp_gainnet6_new(ysp_gainnet6_cfg_t *cfg);
int ysp_gainnet6_delete(ysp_gainnet6_t *g);
int ysp_gainnet6_reset(ysp_gainnet6_t *g);
/* The gains (der output). */
int ysp_gainnet6_set_notify(ysp_gainnet6_t *g, void *user_data, ysp_gainnet_notify_f fn);
/* The agc output, right after the gains it was computed from. */
int ysp_gainnet6_set_notify2(ysp_gainnet6_t *g, void *user_data, ysp_gainnet_notify_f fn);
/* One frame: n features and a second vector of m values. */
void ysp_gainnet6_feed(ysp_gainnet6_t *g, const float *feat, int n, const float *f2, int m, int is_end);

#endif
