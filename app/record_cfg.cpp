#include "app/record_cfg.h"

#include "app/cfg_load.h"
#include "app/pcm_cfg.h"

int jrn_record_cfg_init(jrn_record_cfg_t *cfg)
{
    *cfg = jrn_record_cfg_t{};
    jrn_pcm_cfg_init(cfg, 10, 20);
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
    if ((jrn_pcm_cfg_read(cfg, section) | jrn_cfg_value_int(section, "mic_gain", &cfg->mic_gain) |
         jrn_cfg_value_int(section, "cb_gain", &cfg->cb_gain)) != 0)
        return -1;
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

int jrn_record_cfg_update(jrn_record_cfg_t *)
{
    return 0;
}
