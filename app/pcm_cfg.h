#ifndef APP_PCM_CFG_H
#define APP_PCM_CFG_H
#include <utility>

#include "app/cfg_load.h"
#include "ysp/core/cfg_value.h"

/* What the board's sound devices carry at most, capture and playback: the
 * hub sizes its buffers from these. */
enum { JRN_PCM_MAX_CHANNELS = 32, JRN_PCM_MAX_RATE = 192000 };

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

/* -1 when an integer is out of the int range. */
template <class Cfg> int jrn_pcm_cfg_read(Cfg *cfg, ysp_local_cfg_t *section)
{
    ysp_cfg_value_string(section, "snd_name", &cfg->snd_name);
    int ret = 0;
    for (const auto &k :
         {std::make_pair("channel", &cfg->channel), std::make_pair("sample_rate", &cfg->sample_rate),
          std::make_pair("bytes_per_sample", &cfg->bytes_per_sample),
          std::make_pair("buf_time", &cfg->buf_time)})
        ret |= jrn_cfg_value_int(section, k.first, k.second);
    return ret;
}

#endif
