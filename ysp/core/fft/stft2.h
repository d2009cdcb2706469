#ifndef YSP_CORE_FFT_STFT2_H
#define YSP_CORE_FFT_STFT2_H
#include "ysp/core/cfg_file.h"
#include "ysp/core/complex.h"
#include "ysp/core/fft/rfft.h"
#include "ysp/core/hoard.h"
#include "ysp/core/queue.h"

#include <stdint.h>

/* Streaming multichannel STFT: 16-bit audio in blocks of any length becomes
 * one pooled message of bin-major spectra per hop. The receiver owns each
 * message it is handed until it gives it back with ysp_stft2_push_msg. */

typedef struct {
    int channel;
    int win; /* frame length, a power of two */
    int hop; /* derived from win and overlap by the update step */
    float overlap;
    unsigned char use_sine : 1;
    unsigned char use_hann : 1;
    unsigned char use_hamming : 1;
    unsigned char use_fftscale : 1;
    unsigned char use_conj_window : 1;
    unsigned char use_synthesis_window : 1; /* kept for the configuration's sake only */
} ysp_stft2_cfg_t;

typedef struct {
    ysp_queue_node_t pool_link;  /* the pool's; must stay first */
    ysp_queue_node_t queue_link; /* the receiver's */
    ysp_complex_t **fft;         /* nbin x channel: fft[k][c] is bin k of channel c */
    /* First sample of the frame, per channel, since creation or reset, as
     * the nearest float: exact below 2^24 samples (17.5 min at 16 kHz), then
     * off by up to 2^-24 of the count. start_sample holds it exactly. */
    float start;
    int flag; /* 0 when created; never touched by the STFT */
    int64_t start_sample;
} ysp_stft2_msg_t;

/* pos: real (not zero-filled) samples in the frame; msg is null, pos 0, when
 * a stream ends with nothing pending. */
typedef int (*ysp_stft2_notify_f)(void *user, ysp_stft2_msg_t *msg, int pos, int is_end);

typedef struct {
    ysp_stft2_cfg_t *cfg; /* not owned */
    ysp_hoard_t msg_hoard;
    ysp_rfft_t *rfft;
    float *window; /* null without a window flag */
    float *fft;    /* win floats, split layout */
    float *frame;  /* win floats: the windowed copy, so input keeps the raw overlap */
    float **input; /* channel x win */
    int nbin;
    int pos;
    float scale;
    ysp_stft2_notify_f notify;
    void *user;
    int64_t samples; /* per channel since creation or reset */
} ysp_stft2_t;

int ysp_stft2_cfg_init(ysp_stft2_cfg_t *cfg);
int ysp_stft2_cfg_clean(ysp_stft2_cfg_t *cfg);
/* Missing keys keep their values; a flag is on only for the value 1. */
int ysp_stft2_cfg_update_local(ysp_stft2_cfg_t *cfg, ysp_local_cfg_t *section);
/* Derives hop; -1 unless win is a power of two >= 2, 1 <= hop <= win and channel >= 0. */
int ysp_stft2_cfg_update(ysp_stft2_cfg_t *cfg);

/* Null for a configuration that the update step would refuse. */
ysp_stft2_t *ysp_stft2_new(ysp_stft2_cfg_t *cfg);
int ysp_stft2_delete(ysp_stft2_t *s);
int ysp_stft2_reset(ysp_stft2_t *s);
int ysp_stft2_set_notify(ysp_stft2_t *s, void *user, ysp_stft2_notify_f notify);
/* data[c] holds len samples of channel c; data may be null when len is 0. */
int ysp_stft2_feed(ysp_stft2_t *s, short **data, int len, int is_end);
int ysp_stft2_push_msg(ysp_stft2_t *s, ysp_stft2_msg_t *msg);

ysp_stft2_msg_t *ysp_stft2_msg_new(ysp_stft2_t *s);
int ysp_stft2_msg_delete(ysp_stft2_t *s, ysp_stft2_msg_t *msg);
/* Sends one frame from the current buffers. */
int ysp_stft2_update(ysp_stft2_t *s, int is_end);

#endif
