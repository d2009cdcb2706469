#ifndef YSP_NNET_GRUNET_H
#define YSP_NNET_GRUNET_H
#include "ysp/core/queue.h"
#include "ysp/core/source.h"
#include "ysp/core/strbuf.h"
#include "ysp/nnet/nnet.h"

/* Stacked GRU: record and net. Gate blocks r, z, n, hidden rows each. */

typedef struct {
    float **weight_ih; /* 3*hidden rows of in_width */
    float **weight_hh; /* 3*hidden rows of hidden */
    float *bias_ih;
    float *bias_hh;
    int in_width;
    int ih_rows;
    int hh_cols;
    int hh_rows;
} ysp_grunet_wb_t;

typedef struct {
    int in;
    int hidden;
    int layers;
    ysp_grunet_wb_t *wb; /* one per stacked layer */
    float prelu_slope;
    unsigned int use_sigmoid : 1;
    unsigned int use_relu : 1;
    unsigned int use_prelu : 1;
    unsigned int use_tanh : 1;
    unsigned int use_no_nonlinearity : 1;
} ysp_grunet_layer_t;

ysp_grunet_wb_t *ysp_grunet_wb_new(int layers, int hidden, int in);
ysp_grunet_layer_t *ysp_grunet_layer_new(ysp_source_t *src, ysp_strbuf_t *buf);
int ysp_grunet_layer_delete(ysp_grunet_layer_t *layer);

typedef struct {
    ysp_queue_node_t node;
    float *r;
    float *z;
    float *n;
    float *h;
    int hidden;
    ysp_grunet_wb_t *wb;
} ysp_grunet_state_t;

typedef struct {
    ysp_grunet_layer_t *layer; /* shared, not owned */
    void *extra;
    ysp_queue_t states; /* stacked layer 0 at the head */
    float *out;
    void *user_data;
    ysp_nnet_notify_f notify;
} ysp_grunet_t;

/* Null for a record without stacked layers: it cannot run. */
ysp_grunet_t *ysp_grunet_new(ysp_grunet_layer_t *layer, void *extra);
int ysp_grunet_delete(ysp_grunet_t *net);
int ysp_grunet_reset(ysp_grunet_t *net);
int ysp_grunet_set_notify(ysp_grunet_t *net, void *user_data, ysp_nnet_notify_f fn);
/* Reads the record's in values from in; len is not used. */
int ysp_grunet_feed(ysp_grunet_t *net, const float *in, int len, int is_end);
float *ysp_grunet_update_grulayer(ysp_grunet_t *net, const float *in, int len, int *index);
/* Every stacked layer of count nets over one layer record, net j on in[j]
 * (its record's in values), each row of weights loaded once (see
 * ysp_nnet_dot_n); the outputs in the nets' out, no callbacks. */
void ysp_grunet_update_n(ysp_grunet_t *const *nets, const float *const *in, int count);
int ysp_grunet_update_grulayer_rzn(ysp_grunet_state_t *state, const float *in, int len);
void ysp_grunet_update_gru_layer_wb_rz(float *out, const float *x, const float *h, float **weight_ih,
                                       const float *bias_ih, float **weight_hh, const float *bias_hh,
                                       int in_width, int hidden, int rows);
void ysp_grunet_update_gru_layer_wb_n(float *out, const float *r, const float *x, const float *h,
                                      float **weight_ih, const float *bias_ih, float **weight_hh,
                                      const float *bias_hh, int in_width, int hidden, int rows);

#endif
