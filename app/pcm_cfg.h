#ifndef APP_PCM_CFG_H
#define APP_PCM_CFG_H
#include "ysp/core/cfg_value.h"

/* The device keys that the capture and the playback records share. */
template <class Cfg> void jrn_pcm_cfg_init(Cfg *cfg, int channel, int buf_time)
{
    static char device[] = "default";
    cfg->snd_name = ysp_string_t{device, (int)sizeof(device) - 1};
    cfg->channel = channel;
    cfg->sample_rate = 16000;
    cfg->bytes_per_sample = 2;
    cfg->buf_time = buf_time;
}

template <class Cfg> void jrn_pcm_cfg_read(Cfg *cfg, ysp_local_cfg_t *section)
{
    ysp_cfg_value_string(section, "snd_name", &cfg->snd_name);
    ysp_cfg_value_int(section, "channel", &cfg->channel);
    ysp_cfg_value_int(section, "sample_rate", &cfg->sample_rate);
    ysp_cfg_value_int(section, "bytes_per_sample", &cfg->bytes_per_sample);
    ysp_cfg_value_int(section, "buf_time", &cfg->buf_time);
}

#endif
