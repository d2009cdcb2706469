#ifndef YSP_NNET_TDNNNET_H
#define YSP_NNET_TDNNNET_H
#include "ysp/core/queue.h"
#include "ysp/core/source.h"
#include "ysp/core/strbuf.h"
#include "ysp/nnet/nnet.h"

/* Time-delay layer record: LEFT + RIGHT + 1 spliced frames, STEP apart. */
typedef struct {
    int left;
    int right;
    int cols;
    int rows;
    int step;
    float **weight; /* rows x cols; column block j: the j-th spliced frame, oldest first */
    float *bias;    /* rows, or null */
    float prelu_slope;
    unsigned int use_bias : 1;
    unsigned int use_sigmoid : 1;
    unsigned int use_relu : 1;
    unsigned int use_prelu : 1;
    unsigned int use_tanh : 1;
    unsigned int use_no_nonlinearity : 1;
} ysp_tdnnnet_layer_t;

ysp_tdnnnet_layer_t *ysp_tdnnnet_layer_new(ysp_source_t *src, ysp_strbuf_t *buf);
int ysp_tdnnnet_layer_delete(ysp_tdnnnet_layer_t *layer);
int ysp_tdnnnet_layer_update_bias(ysp_tdnnnet_layer_t *layer, ysp_source_t *src);

/* One queued input frame. */
typedef struct {
    ysp_queue_node_t node;
    float *v;
} ysp_tdnnnet_in_t;

typedef struct {
    ysp_tdnnnet_layer_t *layer; /* shared, not owned */
    ysp_queue_t frames;         /* input frames, oldest at the head */
    float *out;                 /* rows values */
    void *extra;
    ysp_nnet_notify_f notify;
    void *user_data;
    int in;                  /* input width: cols / (left + right + 1) */
    int span;                /* frames between the oldest and the newest tap */
    ysp_queue_t spare;       /* frames out of the window */
    ysp_tdnnnet_in_t **taps; /* left + right + 1 frames of the current output */
} ysp_tdnnnet_t;

/* Null, with a message, when the window would not fit in memory. */
ysp_tdnnnet_t *ysp_tdnnnet_new(ysp_tdnnnet_layer_t *layer, void *extra);
int ysp_tdnnnet_delete(ysp_tdnnnet_t *net);
/* Empties the window: the next frame comes after left x step zero frames again. */
int ysp_tdnnnet_reset(ysp_tdnnnet_t *net);
int ysp_tdnnnet_set_notify(ysp_tdnnnet_t *net, void *user_data, ysp_nnet_notify_f fn);
/* len must be the input width: anything else ends the process (status 0).
 * A null in is a zero frame. At end of stream with right context the
 * caller's len values are overwritten with zeros. */
int ysp_tdnnnet_feed(ysp_tdnnnet_t *net, float *in, int len, int is_end);
/* Queues one frame; out when the window was full, else null. */
float *ysp_tdnnnet_update_layer(ysp_tdnnnet_t *net, const float *in, int len);
/* Computes the rows outputs of the full window into out. */
int ysp_tdnnnet_calc_layer(ysp_tdnnnet_t *net, float *out);

#endif
