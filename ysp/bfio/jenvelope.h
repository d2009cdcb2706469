#ifndef YSP_BFIO_JENVELOPE_H
#define YSP_BFIO_JENVELOPE_H
#include <stdint.h>
#include <stdio.h>

#include "ysp/core/cfg_file.h"
#include "ysp/core/hoard.h"
#include "ysp/core/queue.h"

/* Envelope gate: per-frame scores become a peak envelope (window maxima,
 * interpolated), and each frame is handed back as speech (0), noise (1) or
 * hang-over (2), with a look-ahead of left_nf frames. */

typedef struct {
    int envelope_nf;
    float envelope_thresh;
    float min_speccrest;
    int left_nf;
    int right_nf;
    float right_min_thresh;
    int max_rise_nf;
    int idx;
    unsigned int use_envelope2 : 1;
    unsigned int debug : 1;
} ysp_jenvelope_cfg_t;

int ysp_jenvelope_cfg_init(ysp_jenvelope_cfg_t *cfg);
int ysp_jenvelope_cfg_clean(ysp_jenvelope_cfg_t *cfg);
int ysp_jenvelope_cfg_update_local(ysp_jenvelope_cfg_t *cfg, ysp_local_cfg_t *section);
/* Refuses a window that could never complete (envelope_nf < 1) or a
 * negative look-ahead. */
int ysp_jenvelope_cfg_update(ysp_jenvelope_cfg_t *cfg);

typedef struct {
    ysp_queue_node_t pool_link;
    ysp_queue_node_t node;
    float value; /* the score when fed, the envelope when released */
    void *item;  /* the owner's, not owned */
} ysp_jenvelope_msg_t;

/* msg is valid only during the call; a final call carries a null msg and is_end 1. */
typedef void (*ysp_jenvelope_notify_f)(void *user, ysp_jenvelope_msg_t *msg, int state, int is_end, int idx);

typedef struct {
    ysp_jenvelope_cfg_t *cfg; /* not owned; thresholds are read live */
    uint64_t released;        /* frames released since the reset */
    float prev_max;
    ysp_queue_t frames;
    ysp_hoard_t pool;
    ysp_queue_t crest_queue;
    float last;
    int hang;
    FILE *file;
    ysp_jenvelope_notify_f notify;
    void *user;
    int idx;
    unsigned int started : 1;
    unsigned int have_last : 1;
    unsigned int falling : 1;
    unsigned int crest_seen : 1;
    unsigned int second_rise : 1;
} ysp_jenvelope_t;

ysp_jenvelope_t *ysp_jenvelope_new(ysp_jenvelope_cfg_t *cfg);
int ysp_jenvelope_delete(ysp_jenvelope_t *gate);
int ysp_jenvelope_reset(ysp_jenvelope_t *gate);
int ysp_jenvelope_set_notify(ysp_jenvelope_t *gate, void *user, ysp_jenvelope_notify_f notify);
int ysp_jenvelope_feed(ysp_jenvelope_t *gate, void *item, int is_end, float value);
int ysp_jenvelope_flush_envelope2(ysp_jenvelope_t *gate, ysp_jenvelope_msg_t *msg);
int ysp_jenvelope_flush_envelope2_crest_trough(ysp_jenvelope_t *gate, int final);
void *ysp_jenvelope_msg_new(void *gate);
int ysp_jenvelope_msg_delete(void *gate, void *msg);

#endif
