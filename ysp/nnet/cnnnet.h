#ifndef YSP_NNET_CNNNET_H
#define YSP_NNET_CNNNET_H
#include "ysp/core/queue.h"
#include "ysp/core/source.h"
#include "ysp/core/strbuf.h"

/* Two-dimensional convolution layer record: time runs over frames, the
 * frequency axis along the values of one input row. */
typedef struct {
    int in_channels;
    int out_channels;
    int pad_left;
    int pad_right;
    int lead_frames;
    int tail_frames;
    int kernel_t;
    int kernel_f;
    int dilation_t;
    int dilation_f;
    int stride_t;
    int stride_f;
    float **weight; /* row ((o*in_channels)+c)*kernel_t+j: kernel_f taps */
    float *bias;    /* out_channels, or null */
    float prelu_slope;
    unsigned int use_bias : 1;
    unsigned int use_sigmoid : 1;
    unsigned int use_tanh : 1;
    unsigned int use_relu : 1;
    unsigned int use_prelu : 1;
    unsigned int use_no_nonlinearity : 1;
} ysp_cnnnet_layer_t;

ysp_cnnnet_layer_t *ysp_cnnnet_layer_new(ysp_source_t *src, ysp_strbuf_t *buf);
int ysp_cnnnet_layer_delete(ysp_cnnnet_layer_t *layer);
int ysp_cnnnet_layer_update_bias(ysp_cnnnet_layer_t *layer, ysp_source_t *src);
int ysp_cnnnet_layer_update_wei(ysp_cnnnet_layer_t *layer, ysp_source_t *src);

/* rows: channels rows of width values, owned by the net, valid only during the call. */
typedef void (*ysp_cnnnet_notify_f)(void *user_data, void *extra, float **rows, int channels, int width,
                                    int is_end);

/* One queued frame: every row is pad_left zeros, the values, pad_right zeros. */
typedef struct {
    ysp_queue_node_t node;
    float **rows;
    int channels;
    int row_len;
} ysp_cnnnet_in_t;

typedef struct {
    ysp_cnnnet_layer_t *layer; /* shared, not owned */
    ysp_queue_t frames;        /* the time window, oldest at the head */
    int out_width;
    float **out; /* out_channels rows of out_width */
    void *extra;
    ysp_cnnnet_notify_f notify;
    void *user_data;
    unsigned int started : 1; /* lead frames queued since the last reset or end of stream */
    int width;                /* values per input row the net was built for */
    int window;               /* frames one output spans */
    ysp_queue_t spare;        /* frames out of the window */
    ysp_cnnnet_in_t **taps;   /* kernel_t frames of the current output */
} ysp_cnnnet_t;

/* Null, with a message, for a layer and width that cannot produce an output
 * or would read outside a frame. */
ysp_cnnnet_t *ysp_cnnnet_new(ysp_cnnnet_layer_t *layer, int width, void *extra);
int ysp_cnnnet_delete(ysp_cnnnet_t *net);
int ysp_cnnnet_reset(ysp_cnnnet_t *net);
int ysp_cnnnet_set_notify(ysp_cnnnet_t *net, void *user_data, ysp_cnnnet_notify_f fn);
/* rows: in_channels rows of width values, width at least the creation width
 * (else -1); null rows are zeros. At end of stream with tail frames the
 * caller's rows are overwritten with zeros. */
int ysp_cnnnet_feed(ysp_cnnnet_t *net, float **rows, int width, int is_end);
/* Ends a stream whose last frame came without is_end: the tail frames run
 * as at an end of stream, then the net is reset. */
int ysp_cnnnet_flush(ysp_cnnnet_t *net);
/* Queues one frame; the output rows when the window was full, else null. */
float **ysp_cnnnet_update_layer(ysp_cnnnet_t *net, float **rows, int width);
/* A padded frame of channels rows; zeros when rows is null. */
ysp_cnnnet_in_t *ysp_cnnnet_in_new(float **rows, int channels, int width, int pad_left, int pad_right);
int ysp_cnnnet_in_delete(ysp_cnnnet_in_t *in);
/* Computes the output rows from the full window. */
int ysp_cnnnet_calc_layer(ysp_cnnnet_t *net);

#endif
