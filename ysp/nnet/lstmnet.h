/*
 * Types and calls of a stacked LSTM that is fed frame by frame. The layer record holds sizes and
 * weights and can serve several nets; what changes from frame to frame sits in the states, which
 * each net queues for itself. Set the callback before feeding, because a feed returns only a
 * status and delivers its output through notify.
 */
#ifndef YSP_NNET_LSTMNET_H
#define YSP_NNET_LSTMNET_H
#include "ysp/core/queue.h"
#include "ysp/core/source.h"
#include "ysp/core/strbuf.h"
#include "ysp/nnet/nnet.h"

/* Stacked LSTM: record and net. Gate blocks i, f, g, o, hidden rows each. */

typedef struct {
    /* Rows are grouped by gate: with hidden = 64 there are 256 rows, and rows 64 to 127 belong to
       f. */
    float **weight_ih; /* 4*hidden rows of in_width */
    float **weight_hh; /* 4*hidden rows of hidden */
    /* One value per weight row, in the same gate order; bias_hh is laid out alike and both are
       added. */
    float *bias_ih;
    float *bias_hh;
    int in_width;
    int ih_rows;
    int hh_cols;
    int hh_rows;
} ysp_lstmnet_wb_t;

typedef struct {
    int in;
    int hidden;
    int layers;
    ysp_lstmnet_wb_t *wb;
    float prelu_slope;
    unsigned int use_sigmoid : 1;
    unsigned int use_relu : 1;
    unsigned int use_prelu : 1;
    unsigned int use_tanh : 1;
    unsigned int use_no_nonlinearity : 1;
} ysp_lstmnet_layer_t;

ysp_lstmnet_wb_t *ysp_lstmnet_wb_new(int layers, int hidden, int in);
ysp_lstmnet_layer_t *ysp_lstmnet_layer_new(ysp_source_t *src, ysp_strbuf_t *buf);
int ysp_lstmnet_layer_delete(ysp_lstmnet_layer_t *layer);

typedef struct {
    ysp_queue_node_t node;
    float *f;
    float *i;
    float *g;
    float *o;
    /* The output of the step, and its recurrent input on the next frame. */
    float *h;
    float *c;
    int hidden;
    ysp_lstmnet_wb_t *wb;
} ysp_lstmnet_state_t;

typedef struct {
    ysp_lstmnet_layer_t *layer; /* shared, not owned */
    /* Handed back unchanged as the callback's second argument. */
    void *extra;
    ysp_queue_t states;
    float *out;
    void *user_data;
    ysp_nnet_notify_f notify;
} ysp_lstmnet_t;

ysp_lstmnet_t *ysp_lstmnet_new(ysp_lstmnet_layer_t *layer, void *extra);
int ysp_lstmnet_delete(ysp_lstmnet_t *net);
int ysp_lstmnet_reset(ysp_lstmnet_t *net);
int ysp_lstmnet_set_notify(ysp_lstmnet_t *net, void *user_data, ysp_nnet_notify_f fn);
/* is_end only travels on to the callback; the feed does not call ysp_lstmnet_reset. */
int ysp_lstmnet_feed(ysp_lstmnet_t *net, const float *in, int len, int is_end);
float *ysp_lstmnet_update_lstmlayer(ysp_lstmnet_t *net, const float *in, int len, int *index);
/* len is ignored: in must hold wb->in_width values. */
int ysp_lstmnet_update_lstmlayer_ifgoch(ysp_lstmnet_state_t *state, const float *in, int len);
void ysp_lstmnet_update_lstm_layer_wb(float *out, const float *x, const float *h, float **weight_ih,
                                      const float *bias_ih, float **weight_hh, const float *bias_hh,
                                      int in_width, int hidden, int rows);

#endif
