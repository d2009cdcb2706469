#ifndef APP_PLAY_CFG_H
#define APP_PLAY_CFG_H
#include "ysp/core/cfg_file.h"

/* Settings of one playback device (sections "usbaudio" and "lineout"). */
typedef struct {
    ysp_string_t snd_name; /* device, or the card's short name with use_get_soundcard */
    int channel;
    int sample_rate;
    int bytes_per_sample;
    int buf_time;    /* ms; also sizes the packing buffer */
    int period_time; /* ms */
    int start_time;  /* the four times are only kept */
    int stop_time;
    int avail_time;
    int silence_time;
    int volume;
    unsigned int use_uac : 1;
    unsigned int use_get_soundcard : 1;
    unsigned int use_set_volume : 1;
} jrn_play_cfg_t;

int jrn_play_cfg_init(jrn_play_cfg_t *cfg);
int jrn_play_cfg_clean(jrn_play_cfg_t *cfg);
int jrn_play_cfg_update_local(jrn_play_cfg_t *cfg, ysp_local_cfg_t *section);
int jrn_play_cfg_update(jrn_play_cfg_t *cfg);

#endif
