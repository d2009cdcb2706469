#ifndef YSP_NNET_GAINNET2_H
#define YSP_NNET_GAINNET2_H
#include "ysp/core/strbuf.h"
#include "ysp/nnet/cnnnet.h"
#include "ysp/nnet/dnnnet.h"
#include "ysp/nnet/gain_chain.h"
#include "ysp/nnet/gainnet2_cfg.h"

/* Echo-suppression gain model: the CNN icnn over a short history of frames,
 * optionally the dense sdnn, then the chain dnn1, gru1, gru2, gru3, odnn:
 *     u = icnn([a, b]) flattened (sdnn(u) with use_sdnn), gains = chain(u).
 * One callback per CNN output: none while its window fills, several at an
 * end-of-stream flush. */
typedef struct {
    ysp_gainnet2_cfg_t *cfg; /* shared, not owned */
    ysp_strbuf_t *u;         /* chain input */
    ysp_strbuf_t *scratch;
    ysp_strbuf_t *prev;
    ysp_strbuf_t *frame; /* icnn's input row */
    ysp_cnnnet_t *icnn;
    ysp_dnnnet_t *sdnn;        /* only with use_sdnn */
    ysp_gainnet_chain_t chain; /* dnn1, gru1, gru2, gru3, odnn */
    ysp_gainnet_notify_f notify;
    void *user_data;
} ysp_gainnet2_t;

/* Null, with a message, when a net cannot be built over cfg's records. */
ysp_gainnet2_t *ysp_gainnet2_new(ysp_gainnet2_cfg_t *cfg);
int ysp_gainnet2_delete(ysp_gainnet2_t *g);
int ysp_gainnet2_reset(ysp_gainnet2_t *g);
int ysp_gainnet2_set_notify(ysp_gainnet2_t *g, void *user_data, ysp_gainnet_notify_f fn);
/* One frame: the CNN row [a, b] of n + m values. */
void ysp_gainnet2_feed2(ysp_gainnet2_t *g, const float *a, int n, const float *b, int m, int is_end);
/* One frame: the CNN row is row's n values; k has no effect on the gains. */
void ysp_gainnet2_feed(ysp_gainnet2_t *g, const float *row, int k, int n, int is_end);

#endif
