#ifndef APP_GAINNETBF_H
#define APP_GAINNETBF_H
#include "app/gainnetbf_cfg.h"
#include "app/mix_speech.h"
#include "ysp/core/strbuf.h"
#include "ysp/core/wavfile.h"

/* The hub's engine for audio_type 2: prepares each captured block (input
 * gain, skip channels, WAV log), feeds the selected engine and hands its
 * mono output to the hub, optionally re-blocked. Of the engines only the
 * speech mixer runs so far. */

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

typedef struct {
    jrn_gainnetbf_cfg_t *cfg; /* not owned */
    int engine;               /* JRN_GAINNETBF_* */
    ysp_mix_speech_t *mix_speech;
    void *notify_ths;
    jrn_gainnetbf_notify_f notify;
    int channel;           /* channels the engine takes */
    int *keep;             /* per engine channel, its index in a captured frame */
    ysp_strbuf_t *work_buf; /* the current block, compacted */
    ysp_strbuf_t *gate_in;  /* channel 0 input of the energy gate */
    int gate_count;
    ysp_strbuf_t *out_buf; /* re-blocked output */
    ysp_wavfile_t *in_wav; /* with use_log_wav, when the file opened */
    ysp_wavfile_t *out_wav;
} jrn_gainnetbf_t;

/* Null (with a message) when the deciding selection cannot run, its
 * configuration is missing, the skip list repeats an entry or names one
 * outside a frame, or re-blocking has no block length. */
jrn_gainnetbf_t *jrn_gainnetbf_new(jrn_gainnetbf_cfg_t *cfg);
/* Deletes the engine, the buffers and the WAV writers; the configuration
 * stays. */
int jrn_gainnetbf_delete(jrn_gainnetbf_t *adapter);
int jrn_gainnetbf_set_notify(jrn_gainnetbf_t *adapter, void *user, jrn_gainnetbf_notify_f fn);
int jrn_gainnetbf_start(jrn_gainnetbf_t *adapter);
/* data: interleaved 16-bit frames of channel + n_skip_channels samples,
 * changed in place by mic_shift. */
int jrn_gainnetbf_feed(jrn_gainnetbf_t *adapter, char *data, int bytes, int is_end);

/* The mixer's output: WAV log, then the hub, whole or re-blocked. */
void jrn_gainnetbf_mix_speech_on_data(void *user, short *pcm, int n);

#endif
