#ifndef APP_RECORD_H
#define APP_RECORD_H
#include <alsa/asoundlib.h>

#include "app/record_cfg.h"
#include "ysp/core/strbuf.h"

typedef struct {
    snd_pcm_t *pcm;
    int rate; /* as the device set it */
    int channels;
    int bytes_per_sample;
    int nonblock;
} jrn_alsa_recorder_t;

/* The capture device, read one period at a time. */
typedef struct {
    jrn_record_cfg_t *cfg; /* not owned */
    jrn_alsa_recorder_t *recorder;
    ysp_strbuf_t *buf; /* one period */
    char *keep;        /* per channel: 1 unless it is a skip channel */
} jrn_record_t;

/* Sets the gains when asked, finds and opens the device; null on failure. */
jrn_record_t *jrn_record_new(jrn_record_cfg_t *cfg);
int jrn_record_delete(jrn_record_t *record);
/* One period with the skip channels removed; buf->pos is the byte count,
 * or the read's result (0 or a negative ALSA error) when nothing came. */
ysp_strbuf_t *jrn_record_read(jrn_record_t *record);
/* Removes the skip channels from whole frames in place; the bytes kept. */
int jrn_record_remove_skip(const jrn_record_t *record, char *data, int bytes);
int jrn_record_get_sound_card(const char *name);
int jrn_record_set_mic_gain(jrn_record_t *record);
int jrn_record_set_cb_gain(jrn_record_t *record);

jrn_alsa_recorder_t *jrn_alsa_recorder_start2(const char *device, int rate, int channels,
                                              int bytes_per_sample, int buf_time, int nonblock);
int jrn_alsa_recorder_read(jrn_alsa_recorder_t *recorder, char *data, int bytes);
int jrn_alsa_recorder_stop(jrn_alsa_recorder_t *recorder);

#endif
