#ifndef APP_GAINNETBF_H
#define APP_GAINNETBF_H
#include "app/gainnetbf_cfg.h"
#include "app/mix_speech.h"
#include "ysp/core/strbuf.h"
#include "ysp/engines/gainnet_bf3.h"
#include "ysp/engines/gainnet_bf4.h"
#include "ysp/core/wavfile.h"

/* The hub's engine for audio_type 2: prepares each captured block (input
 * gain, skip channels, WAV log), feeds the selected engine and hands its
 * mono output to the hub: re-blocked (bf4, mixer) or, for bf3, replaced by
 * channel 0 of the input passed through an energy gate. */

/* The hub's audio callback: 16-bit mono samples, length in bytes. */
typedef void (*jrn_gainnetbf_notify_f)(void *user, short *pcm, int bytes);

/* The selection that decides, in order of precedence. */
enum {
    JRN_GAINNETBF_NONE = 0,
    JRN_GAINNETBF_BF,
    JRN_GAINNETBF_BF3,
    JRN_GAINNETBF_BF4,
    JRN_GAINNETBF_BF6,
    JRN_GAINNETBF_MIX_SPEECH,
};

struct jrn_gainnetbf_s;

/* How the adapter drives one kind of engine; tests put a fake in the
 * table. */
typedef struct {
    void *(*create)(jrn_gainnetbf_cfg_t *cfg); /* null when it cannot run */
    int (*destroy)(void *engine);
    /* Registers the adapter's output and direction callbacks. */
    int (*set_notify)(void *engine, struct jrn_gainnetbf_s *adapter);
    int (*start)(void *engine); /* null: none */
    int (*feed)(void *engine, const short *data, int frames, int is_end);
    int (*ssl_delay_new)(void *engine); /* null: none */
} jrn_gainnetbf_engine_ops_t;

/* Indexed by JRN_GAINNETBF_*; entries without create cannot run. */
extern jrn_gainnetbf_engine_ops_t jrn_gainnetbf_engine_ops[JRN_GAINNETBF_MIX_SPEECH + 1];
extern const jrn_gainnetbf_engine_ops_t jrn_gainnetbf_engine_ops_real[JRN_GAINNETBF_MIX_SPEECH + 1];

typedef struct jrn_gainnetbf_s {
    jrn_gainnetbf_cfg_t *cfg; /* not owned */
    int engine;               /* JRN_GAINNETBF_* */
    void *eng;                /* the engine or mixer, driven through ops */
    const jrn_gainnetbf_engine_ops_t *ops;
    void *notify_ths;
    jrn_gainnetbf_notify_f notify;
    int channel;            /* channels the engine takes */
    int *keep;              /* per engine channel, its index in a captured frame */
    ysp_strbuf_t *work_buf; /* the current block, compacted */
    ysp_strbuf_t *gate_in;  /* channel 0 input of the energy gate */
    char *gate_zero;        /* one segment of zeros; with use_min_sil only */
    int gate_count;
    int ssl_delay_done;    /* bf4's deferred localiser has been asked for */
    ysp_strbuf_t *out_buf; /* gate or re-blocked output */
    ysp_wavfile_t *in_wav; /* with use_log_wav, when the file opened */
    ysp_wavfile_t *out_wav;
} jrn_gainnetbf_t;

/* Null (with a message) when the deciding selection cannot run, its
 * configuration is missing, the skip list repeats an entry or names one
 * outside a frame, re-blocking has no block length, or the energy gate's
 * segment is empty or too long to hold. */
jrn_gainnetbf_t *jrn_gainnetbf_new(jrn_gainnetbf_cfg_t *cfg);
/* Deletes the engine, the buffers and the WAV writers; the configuration
 * stays. */
int jrn_gainnetbf_delete(jrn_gainnetbf_t *adapter);
int jrn_gainnetbf_set_notify(jrn_gainnetbf_t *adapter, void *user, jrn_gainnetbf_notify_f fn);
int jrn_gainnetbf_start(jrn_gainnetbf_t *adapter);
/* data: interleaved 16-bit frames of channel + n_skip_channels samples,
 * changed in place by mic_shift. */
int jrn_gainnetbf_feed(jrn_gainnetbf_t *adapter, char *data, int bytes, int is_end);

/* The plain output: WAV log, then the hub. */
void jrn_gainnetbf_on_data(void *user, const short *pcm, int n);
/* bf4's and the mixer's output: WAV log, then the hub, whole or
 * re-blocked. */
void jrn_gainnetbf4_on_data(void *user, const short *pcm, int n);
void jrn_gainnetbf_mix_speech_on_data(void *user, short *pcm, int n);
/* bf3's output: plain, or with use_min_sil the energy gate over channel 0
 * of the input, the engine's samples dropped. */
void jrn_gainnetbf3_on_data(void *user, const short *pcm, int n);
/* Direction results of bf3 and bf4: accepted and dropped. */
void jrn_gainnetbf_on_ssl(void *user, ysp_ssl_extp_t *items, int count, int start, int end);
void jrn_gainnetbf4_on_ssl(void *user, ysp_ssl_extp_t *items, int count, float start, float end);

#endif
