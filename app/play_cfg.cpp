/*
 * Fills the playback record with defaults, then overlays the keys of a local configuration
 * section. Init has to come first, because the switches are read with the value already in the
 * record as their fallback.
 */
#include "app/play_cfg.h"

#include "app/pcm_cfg.h"

int jrn_play_cfg_init(jrn_play_cfg_t *cfg)
{
    *cfg = jrn_play_cfg_t{};
    jrn_pcm_cfg_init(cfg, 1, 128);
    // Four periods of 32 ms fill the 128 ms buffer set above exactly.
    cfg->period_time = 32;
    cfg->start_time = -1;
    cfg->stop_time = -1;
    cfg->avail_time = -1;
    cfg->silence_time = -1;
    cfg->volume = 50;
    cfg->use_get_soundcard = 1;
    return 0;
}

int jrn_play_cfg_clean(jrn_play_cfg_t *)
{
    return 0;
}

int jrn_play_cfg_update_local(jrn_play_cfg_t *cfg, ysp_local_cfg_t *section)
{
    int ret = jrn_pcm_cfg_read(cfg, section);
    // Results are ORed together, so the remaining keys are still read after one fails.
    for (const auto &k :
         {std::make_pair("period_time", &cfg->period_time), std::make_pair("start_time", &cfg->start_time),
          std::make_pair("stop_time", &cfg->stop_time), std::make_pair("avail_time", &cfg->avail_time),
          std::make_pair("silence_time", &cfg->silence_time), std::make_pair("volume", &cfg->volume)})
        ret |= jrn_cfg_value_int(section, k.first, k.second);
    cfg->use_uac = ysp_cfg_value_switch(section, "use_uac", cfg->use_uac);
    cfg->use_get_soundcard = ysp_cfg_value_switch(section, "use_get_soundcard", cfg->use_get_soundcard);
    cfg->use_set_volume = ysp_cfg_value_switch(section, "use_set_volume", cfg->use_set_volume);
    return ret;
}

int jrn_play_cfg_update(jrn_play_cfg_t *)
{
    return 0;
}
