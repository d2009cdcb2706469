/*
 * Builds the adapter's settings in stages. Defaults go in first, the keys of the parsed section
 * overwrite them, and the selected engine configurations are then loaded from the path those keys
 * gave. The loading stage reads cfg_fn, use_bin and the engine switches, so it has to follow the
 * key reading. Cleaning up reads use_bin again, because each slot must be deleted by the
 * counterpart of the loader that filled it.
 */
#include "app/gainnetbf_cfg.h"

#include <stdio.h>
#include <stdlib.h>

#include "app/cfg_load.h"
#include "ysp/core/cfg_value.h"

// Static storage, because the configuration keeps pointers to these arrays after init has
// returned.
static char kInputFn[] = "./mic.wav";
static char kOutFn[] = "./echo.wav";

int jrn_gainnetbf_cfg_init(jrn_gainnetbf_cfg_t *cfg)
{
    *cfg = jrn_gainnetbf_cfg_t{};
    // The zeroing above has to come first: it makes the engine slots and the skip list null and
    // turns the switches off, so no engine is selected until the section names one.
    cfg->mic_shift = 1.0f;
    // sizeof counts the terminating zero, so one is taken off: "./mic.wav" gets length 9.
    cfg->input_fn = ysp_string_t{kInputFn, (int)sizeof(kInputFn) - 1};
    cfg->out_fn = ysp_string_t{kOutFn, (int)sizeof(kOutFn) - 1};
    cfg->cache_len = 4096;
    cfg->energy_thr = 10000.0f;
    cfg->energy_thr_count = 2;
    // In units of 16 samples, so 1 means a gate segment of 16 samples, or 32 bytes of 16-bit
    // audio.
    cfg->energy_thr_time = 1;
    cfg->left_count = 2;
    cfg->theta = 90.0f;
    cfg->phi = 0.0f;
    cfg->theta_range = 5;
    cfg->use_ssl_delay = -1;
    cfg->join_channel = 4;
    cfg->echo_shift = 1.0f;
    cfg->energy_sum = 1000.0f;
    cfg->zero_sum = 2000.0f;
    cfg->mic_scale = 1.0f;
    cfg->max_extp = 1;
    cfg->online_tms = 500;
    cfg->continue_count = 1;
    cfg->main_channel = 0;
    return 0;
}

// use_bin must still hold its value from load time, since it picks the pack delete or the text
// delete for the four slots.
int jrn_gainnetbf_cfg_clean(jrn_gainnetbf_cfg_t *cfg)
{
    jrn_cfg_delete_loaded(&cfg->gainnet_bf3_cfg, cfg->use_bin, ysp_gainnet_bf3_cfg_delete_bin,
                          ysp_gainnet_bf3_cfg_delete);
    jrn_cfg_delete_loaded(&cfg->gainnet_bf4_cfg, cfg->use_bin, ysp_gainnet_bf4_cfg_delete_bin,
                          ysp_gainnet_bf4_cfg_delete);
    jrn_cfg_delete_loaded(&cfg->gainnet_bf6_cfg, cfg->use_bin, ysp_gainnet_bf6_cfg_delete_bin,
                          ysp_gainnet_bf6_cfg_delete);
    jrn_cfg_delete_loaded(&cfg->mix_speech_cfg, cfg->use_bin, ysp_mix_speech_cfg_delete_bin,
                          ysp_mix_speech_cfg_delete);
    // Pointer and count are reset together, so nothing can index the freed list by a stale count,
    // and a second clean frees null.
    free(cfg->skip_channels);
    cfg->skip_channels = nullptr;
    cfg->n_skip_channels = 0;
    return 0;
}

// The field name doubles as the key text, so renaming a field renames the key in the configuration
// file. The fields are single bits, whose address cannot be taken; the value is therefore passed
// in and assigned back.
#define GAINNETBF_SWITCH(key) cfg->key = ysp_cfg_value_switch(section, #key, cfg->key)

int jrn_gainnetbf_cfg_update_local(jrn_gainnetbf_cfg_t *cfg, ysp_local_cfg_t *section)
{
    ysp_cfg_value_string(section, "cfg_fn", &cfg->cfg_fn);
    if (cfg->cfg_fn.len > 0) {
        printf("gainnet_denoise cfg==>[%.*s]\n", cfg->cfg_fn.len, cfg->cfg_fn.data);
        // Flushed so that the path is visible before loading begins, even when stdout is buffered.
        fflush(stdout);
    }
    GAINNETBF_SWITCH(use_bin);
    GAINNETBF_SWITCH(use_gainnet_bf);
    GAINNETBF_SWITCH(use_gainnet_bf3);
    GAINNETBF_SWITCH(use_gainnet_bf4);
    GAINNETBF_SWITCH(use_gainnet_bf6);
    GAINNETBF_SWITCH(use_mix_speech);
    GAINNETBF_SWITCH(use_manual);
    ysp_cfg_value_float(section, "mic_shift", &cfg->mic_shift);
    GAINNETBF_SWITCH(use_log_wav);
    ysp_cfg_value_string(section, "input_fn", &cfg->input_fn);
    ysp_cfg_value_string(section, "out_fn", &cfg->out_fn);
    GAINNETBF_SWITCH(use_cachebuf);
    GAINNETBF_SWITCH(use_min_sil);
    GAINNETBF_SWITCH(use_energy_debug);
    ysp_cfg_value_float(section, "energy_thr", &cfg->energy_thr);
    ysp_cfg_value_float(section, "theta", &cfg->theta);
    ysp_cfg_value_float(section, "phi", &cfg->phi);
    ysp_cfg_value_float(section, "echo_shift", &cfg->echo_shift);
    ysp_cfg_value_float(section, "energy_sum", &cfg->energy_sum);
    ysp_cfg_value_float(section, "zero_sum", &cfg->zero_sum);
    ysp_cfg_value_float(section, "mic_scale", &cfg->mic_scale);
    GAINNETBF_SWITCH(use_ssl_filter);
    /* Counts no run can use are refused here; the sizes, the gate's
     * segment and join_channel are checked when the adapter is made. */
    static const jrn_cfg_int_key<jrn_gainnetbf_cfg_t> ints[] = {
        {"cache_len", &jrn_gainnetbf_cfg_t::cache_len},
        {"energy_thr_count", &jrn_gainnetbf_cfg_t::energy_thr_count, 0},
        {"energy_thr_time", &jrn_gainnetbf_cfg_t::energy_thr_time},
        {"left_count", &jrn_gainnetbf_cfg_t::left_count, 0},
        {"theta_range", &jrn_gainnetbf_cfg_t::theta_range},
        {"use_ssl_delay", &jrn_gainnetbf_cfg_t::use_ssl_delay},
        {"join_channel", &jrn_gainnetbf_cfg_t::join_channel},
        {"max_extp", &jrn_gainnetbf_cfg_t::max_extp},
        {"online_tms", &jrn_gainnetbf_cfg_t::online_tms},
        {"continue_count", &jrn_gainnetbf_cfg_t::continue_count},
        {"main_channel", &jrn_gainnetbf_cfg_t::main_channel},
    };
    // Held back instead of returned at once: the skip list is still read after a refused number,
    // and the call still ends in failure.
    const int ret = jrn_cfg_value_ints(section, cfg, ints);
    // use_manual is passed along, so its switch has to be read before this call.
    if (jrn_cfg_skip_channels(section, cfg->use_manual, &cfg->skip_channels, &cfg->n_skip_channels) != 0)
        return -1;
    return ret;
}

int jrn_gainnetbf_cfg_update(jrn_gainnetbf_cfg_t *cfg)
{
    // Without a path no slot is touched.
    if (cfg->cfg_fn.len <= 0)
        return -1;
    const char *fn = cfg->cfg_fn.data;
    const bool bin = cfg->use_bin;
    int loaded = 0;
    /* A failed load leaves its slot empty; the adapter refuses to run it.
     * use_gainnet_bf has no loader at all. */
    loaded += jrn_cfg_load_selected(cfg->use_gainnet_bf3, bin, fn, &cfg->gainnet_bf3_cfg,
                                    ysp_gainnet_bf3_cfg_new_bin, ysp_gainnet_bf3_cfg_new);
    loaded += jrn_cfg_load_selected(cfg->use_gainnet_bf4, bin, fn, &cfg->gainnet_bf4_cfg,
                                    ysp_gainnet_bf4_cfg_new_bin, ysp_gainnet_bf4_cfg_new);
    loaded += jrn_cfg_load_selected(cfg->use_gainnet_bf6, bin, fn, &cfg->gainnet_bf6_cfg,
                                    ysp_gainnet_bf6_cfg_new_bin, ysp_gainnet_bf6_cfg_new);
    loaded += jrn_cfg_load_selected(cfg->use_mix_speech, bin, fn, &cfg->mix_speech_cfg,
                                    ysp_mix_speech_cfg_new_bin, ysp_mix_speech_cfg_new);
    // One success is enough: if bf3 loads and bf4 fails, the result is 0. With use_gainnet_bf as
    // the sole selection nothing is counted and the result is -1.
    return loaded > 0 ? 0 : -1;
}

jrn_gainnetbf_cfg_t *jrn_gainnetbf_cfg_new(const char *path)
{
    return jrn_cfg_new<jrn_gainnetbf_cfg_t, jrn_gainnetbf_cfg_init, jrn_gainnetbf_cfg_clean,
                       jrn_gainnetbf_cfg_update_local, jrn_gainnetbf_cfg_update>(path);
}

int jrn_gainnetbf_cfg_delete(jrn_gainnetbf_cfg_t *cfg)
{
    if (cfg)
        ysp_main_cfg_delete(cfg->main_cfg);
    return 0;
}
