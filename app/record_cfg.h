#ifndef APP_RECORD_CFG_H
#define APP_RECORD_CFG_H
#include "ysp/core/array.h"
#include "ysp/core/cfg_file.h"

/* Settings of the capture device (section "rcd"). */
typedef struct {
    ysp_string_t snd_name; /* device, or the card's short name with use_get_card */
    int channel;           /* channels captured per frame */
    int sample_rate;
    int bytes_per_sample;
    int buf_time;                /* period in ms; the ALSA buffer is four periods */
    ysp_larray_t *skip_channels; /* int channel indexes removed from every frame; null when none */
    int mic_gain;
    int cb_gain;
    unsigned int use_gain_set : 1;
    unsigned int use_get_card : 1;
    unsigned int use_nonblock : 1;
} jrn_record_cfg_t;

int jrn_record_cfg_init(jrn_record_cfg_t *cfg);
/* Frees the skip-channel list. */
int jrn_record_cfg_clean(jrn_record_cfg_t *cfg);
int jrn_record_cfg_update_local(jrn_record_cfg_t *cfg, ysp_local_cfg_t *section);
int jrn_record_cfg_update(jrn_record_cfg_t *cfg);

/* The skip list's entries and their number (0 for none). */
static inline const int *jrn_record_cfg_skip(const jrn_record_cfg_t *cfg, int *count)
{
    *count = cfg->skip_channels ? cfg->skip_channels->count : 0;
    return cfg->skip_channels ? (const int *)cfg->skip_channels->slot : nullptr;
}

#endif
