#ifndef APP_RESAMPLE_H
#define APP_RESAMPLE_H

#include "ysp/core/strbuf.h"

/* Receives each converted chunk: bytes is twice the sample count. */
typedef void (*ysp_resample_notify_f)(void *user, short *samples, int bytes);

typedef int (*ysp_resample_process_f)(void *handle, double factor, float *in, int in_len, int last,
                                      int *in_used, float *out, int out_len);

/* 16-bit mono rate conversion in fixed chunks through libresample. */
typedef struct {
    ysp_strbuf_t *pending; /* input bytes not yet converted */
    float *fin;            /* chunk */
    float *fout;           /* chunk */
    short *sout;           /* chunk */
    int chunk;             /* input limit and output room of one conversion call */
    void *handle;          /* null until started */
    double factor;         /* out rate / in rate */
    void *user;
    ysp_resample_notify_f notify;
    ysp_resample_process_f process; /* resample_process; tests replace it */
} ysp_resample_t;

ysp_resample_t *ysp_resample_new(int chunk);
int ysp_resample_delete(ysp_resample_t *r);
void ysp_resample_set_notify(ysp_resample_t *r, void *user, ysp_resample_notify_f notify);
/* Drops the old handle and the pending input, then opens a converter for
 * out_rate / in_rate. -1 when it cannot be opened: the resampler then has
 * no handle until a start succeeds. */
int ysp_resample_start(ysp_resample_t *r, int in_rate, int out_rate);
/* Converts whole chunks of what is pending; with is_end the rest goes in
 * one last call. -1 without a handle. */
int ysp_resample_feed(ysp_resample_t *r, const char *samples, int bytes, int is_end);

/* A converted value as a 16-bit sample. */
short ysp_resample_to_short(float v);

#endif
