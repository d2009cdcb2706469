#include "app/record_cfg.h"

#include "app/cfg_load.h"
#include "ysp/core/cfg_value.h"

static char kDefaultDevice[] = "default";

int jrn_record_cfg_init(jrn_record_cfg_t *cfg)
{
    *cfg = jrn_record_cfg_t{};
    cfg->snd_name = ysp_string_t{kDefaultDevice, (int)sizeof(kDefaultDevice) - 1};
    cfg->channel = 10;
    cfg->sample_rate = 16000;
    cfg->bytes_per_sample = 2;
    cfg->buf_time = 20;
    cfg->mic_gain = 196;
    cfg->cb_gain = 15;
    return 0;
}

int jrn_record_cfg_clean(jrn_record_cfg_t *cfg)
{
    ysp_larray_delete(cfg->skip_channels);
    cfg->skip_channels = nullptr;
    return 0;
}

int jrn_record_cfg_update_local(jrn_record_cfg_t *cfg, ysp_local_cfg_t *section)
{
    ysp_cfg_value_string(section, "snd_name", &cfg->snd_name);
    ysp_cfg_value_int(section, "channel", &cfg->channel);
    ysp_cfg_value_int(section, "sample_rate", &cfg->sample_rate);
    ysp_cfg_value_int(section, "bytes_per_sample", &cfg->bytes_per_sample);
    ysp_cfg_value_int(section, "buf_time", &cfg->buf_time);
    ysp_cfg_value_int(section, "mic_gain", &cfg->mic_gain);
    ysp_cfg_value_int(section, "cb_gain", &cfg->cb_gain);
    cfg->use_gain_set = ysp_cfg_value_switch(section, "use_gain_set", cfg->use_gain_set);
    cfg->use_get_card = ysp_cfg_value_switch(section, "use_get_card", cfg->use_get_card);
    cfg->use_nonblock = ysp_cfg_value_switch(section, "use_nonblock", cfg->use_nonblock);
    ysp_array_t *a = ysp_local_cfg_find_array(section, "skip_channels", 13);
    if (a) {
        ysp_larray_delete(cfg->skip_channels);
        cfg->skip_channels = nullptr;
        if (a->count > 0) {
            cfg->skip_channels = ysp_larray_new(a->count, (int)sizeof(int));
            if (!cfg->skip_channels)
                return -1;
            for (int i = 0; i < a->count; ++i) {
                int ch = jrn_cfg_int_entry(((ysp_string_t **)a->slot)[i]);
                if (!ysp_larray_push2(cfg->skip_channels, &ch))
                    return -1;
            }
        }
    }
    return 0;
}

int jrn_record_cfg_update(jrn_record_cfg_t *) { return 0; }
