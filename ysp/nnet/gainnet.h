#ifndef YSP_NNET_GAINNET_H
#define YSP_NNET_GAINNET_H
#include "ysp/core/strbuf.h"
#include "ysp/nnet/dnnnet.h"
#include "ysp/nnet/gain_chain.h"
#include "ysp/nnet/gainnet_cfg.h"
#include "ysp/nnet/grunet.h"
#include "ysp/nnet/lstmnet.h"

/* Gain model of three recurrent stages, GRU or LSTM as the configuration
 * holds them:
 *     in = in_dnn(x), vad = vad(in), noise = noise([vad, in, x]),
 *     gains = denoise_odnn(denoise([noise, vad, x])).
 * One feed delivers one gains vector to the callback before it returns. */
typedef struct {
    ysp_gainnet_cfg_t *cfg; /* shared, not owned */
    ysp_strbuf_t *x;
    ysp_strbuf_t *scratch;
    ysp_strbuf_t *prev;
    ysp_dnnnet_t *in_dnn;
    ysp_grunet_t *vad_gru;
    ysp_lstmnet_t *vad_lstm;
    ysp_grunet_t *noise_gru;
    ysp_lstmnet_t *noise_lstm;
    ysp_grunet_t *denoise_gru;
    ysp_lstmnet_t *denoise_lstm;
    ysp_dnnnet_t *denoise_odnn;
    ysp_gainnet_notify_f notify;
    void *user_data;
} ysp_gainnet_t;

/* Null after a message when a net cannot be built. */
ysp_gainnet_t *ysp_gainnet_new(ysp_gainnet_cfg_t *cfg);
int ysp_gainnet_delete(ysp_gainnet_t *g);
int ysp_gainnet_reset(ysp_gainnet_t *g);
void ysp_gainnet_feed(ysp_gainnet_t *g, const float *x, int n, int is_end);
/* One frame on [a, b]. */
void ysp_gainnet_feed2(ysp_gainnet_t *g, const float *a, int n, const float *b, int m, int is_end);
/* ysp_gainnet_feed of count models of one configuration, model j on x[j],
 * bit for bit; with GRU stages each net's rows are loaded once for several
 * models (see ysp_nnet_dot_n). */
void ysp_gainnet_feed_n(ysp_gainnet_t *const *g, int count, const float *const *x, int n, int is_end);
int ysp_gainnet_set_notify(ysp_gainnet_t *g, void *user_data, ysp_gainnet_notify_f fn);

#endif
