#ifndef APP_MSG_H
#define APP_MSG_H
#include <stdint.h>

#include "ysp/core/lockhoard.h"
#include "ysp/core/queue.h"
#include "ysp/core/strbuf.h"

/* What a node carries. The numbers are fixed; 1 means one thing on the
 * consistency queue and another on the USB queue. */
typedef enum {
    JRN_MSG_BLOCK = -1,        /* a capture block to the engine, engine output to line-out; a fresh node */
    JRN_MSG_CONSIST_BLOCK = 0, /* a capture block for the consistency test */
    JRN_MSG_CONSIST_END = 1,   /* empty: the end of the test's input */
    JRN_MSG_USB_VOICE = 1,     /* engine output shaped for the USB device, not played */
    JRN_MSG_REPORT = 4,        /* a 6-byte serial report */
    JRN_MSG_PHRASE = 5,        /* voice-command text, sent as its code */
    JRN_MSG_WAV_INPUT = 6,     /* the engine's input, to the mul recording */
    JRN_MSG_WAV_OUTPUT = 7,    /* engine output, to the single recording */
    JRN_MSG_SERIAL_RAW = 8,    /* bytes for the serial line as they are */
    JRN_MSG_MIC_COPY = 9,      /* the first microphone, mono: played on USB, recorded in tmp */
} jrn_msg_type_t;

/* A block, report or request travelling between hub threads. */
typedef struct {
    ysp_queue_node_t q_n;     /* in one blocking queue */
    ysp_queue_node_t hoard_n; /* in the pool's free or in-use list */
    ysp_strbuf_t *buf;
    int16_t type; /* a jrn_msg_type_t; JRN_MSG_BLOCK in a fresh or returned node */
    int16_t aux;  /* 0 in a fresh node */
} jrn_msg_node_t;

/* The hub's node pool: at most 100 free nodes kept, no bound on nodes in
 * use. */
typedef struct {
    ysp_lockhoard_t hoard;
    int node_bytes; /* a fresh buffer's size, and what a grown one shrinks to */
} jrn_msg_t;

enum { JRN_MSG_NODE_BYTES = 10240, JRN_MSG_MAX_FREE = 100 };

jrn_msg_node_t *jrn_msg_node_new(void);
int jrn_msg_node_delete(jrn_msg_node_t *node);

jrn_msg_t *jrn_msg_new(void);
/* A pool whose buffers hold node_bytes, so that periods larger than
 * 10240 bytes travel without growing a buffer each time. */
jrn_msg_t *jrn_msg_new2(int node_bytes);
int jrn_msg_delete(jrn_msg_t *pool);
/* Type -1, empty payload, aux as the last user left it. Null only when
 * memory runs out. */
jrn_msg_node_t *jrn_msg_pop_node(jrn_msg_t *pool);
int jrn_msg_push_node(jrn_msg_t *pool, jrn_msg_node_t *node);

/* The node of a queue link. */
static inline jrn_msg_node_t *jrn_msg_node_of(ysp_queue_node_t *q_n)
{
    return ysp_queue_data(q_n, jrn_msg_node_t, q_n);
}

/* Saturating gains on 16-bit samples, in place: the float product truncated
 * toward zero, clamped to -32768..32767. */
void jrn_data_change_vol(short *samples, int bytes, float gain);
/* Frames of nmic microphone then nspk reference samples; whole frames only. */
void jrn_data_change_vol2(short *samples, int bytes, int nmic, int nspk, float mic_gain, float spk_gain);

/* One sample of the gains above. */
static inline short jrn_data_gain_sample(short s, float gain)
{
    float v = (float)s * gain;
    /* Compared in float before the conversion, which is undefined out of
     * range; NaN goes to 0. */
    if (v >= 32767.0f)
        return 32767;
    if (v <= -32768.0f)
        return -32768;
    if (v != v)
        return 0;
    return (short)(int)v;
}

#endif
