#include "app/ssl_cfg.h"

#include <limits.h>
#include <stdio.h>
#include <stdlib.h>

#include "app/cfg_load.h"
#include "ysp/core/cfg_value.h"
#include "ysp/core/debug.h"
#include "ysp/ssl/maskcov.h"

int jrn_ssl_cfg_init(jrn_ssl_cfg_t *cfg)
{
    *cfg = jrn_ssl_cfg_t{};
    cfg->mic_shift = 1.0f;
    cfg->continue_time = 500;
    cfg->energy_sum = 0;
    cfg->use_maskssl = -1;
    cfg->use_maskssl2 = -1;
    cfg->max_extp = -1;
    cfg->online_tms = -1;
    cfg->online_frame_step = -1;
    cfg->theta_step = -1;
    cfg->specsum_fs = -1;
    cfg->specsum_fe = -1;
    cfg->use_echoenable = -1;
    cfg->echo_shift = 1.0f;
    cfg->theta_range = 5;
    return 0;
}

int jrn_ssl_cfg_clean(jrn_ssl_cfg_t *cfg)
{
    jrn_cfg_delete_loaded(&cfg->ssl_cfg, cfg->use_bin, ysp_ssl_cfg_delete_bin, ysp_ssl_cfg_delete);
    jrn_cfg_delete_loaded(&cfg->gainnet_ssl_cfg, cfg->use_bin, ysp_gainnet_ssl_cfg_delete_bin,
                          ysp_gainnet_ssl_cfg_delete);
    free(cfg->skip_channels);
    cfg->skip_channels = nullptr;
    cfg->n_skip_channels = 0;
    return 0;
}

#define SSL_SWITCH(key) cfg->key = ysp_cfg_value_switch(section, #key, cfg->key)

int jrn_ssl_cfg_update_local(jrn_ssl_cfg_t *cfg, ysp_local_cfg_t *section)
{
    static const jrn_cfg_int_key<jrn_ssl_cfg_t> ints[] = {
        {"continue_time", &jrn_ssl_cfg_t::continue_time},
        {"theta_range", &jrn_ssl_cfg_t::theta_range},
        {"use_maskssl", &jrn_ssl_cfg_t::use_maskssl},
        {"use_maskssl2", &jrn_ssl_cfg_t::use_maskssl2},
        {"max_extp", &jrn_ssl_cfg_t::max_extp},
        {"online_tms", &jrn_ssl_cfg_t::online_tms},
        {"online_frame_step", &jrn_ssl_cfg_t::online_frame_step},
        {"theta_step", &jrn_ssl_cfg_t::theta_step},
        {"specsum_fs", &jrn_ssl_cfg_t::specsum_fs},
        {"specsum_fe", &jrn_ssl_cfg_t::specsum_fe},
        {"use_echoenable", &jrn_ssl_cfg_t::use_echoenable},
    };
    ysp_cfg_value_string(section, "cfg_fn", &cfg->cfg_fn);
    printf("ssl cfg==>[%.*s]\n", cfg->cfg_fn.len, cfg->cfg_fn.data ? cfg->cfg_fn.data : "");
    fflush(stdout);
    SSL_SWITCH(use_bin);
    SSL_SWITCH(use_ssl);
    SSL_SWITCH(use_gainnet_ssl);
    SSL_SWITCH(use_manual);
    ysp_cfg_value_float(section, "mic_shift", &cfg->mic_shift);
    ysp_cfg_value_float(section, "echo_shift", &cfg->echo_shift);
    /* A decimal text: its integer part counts. */
    float energy = (float)cfg->energy_sum;
    ysp_cfg_value_float(section, "energy_sum", &energy);
    /* Converting a float out of the int range is undefined: saturate. */
    cfg->energy_sum = !(energy == energy)        ? 0
                      : energy >= 2147483647.0f  ? INT_MAX
                      : energy <= -2147483648.0f ? INT_MIN
                                                 : (int)energy;
    int ret = jrn_cfg_value_ints(section, cfg, ints);
    ret |= jrn_cfg_skip_channels(section, cfg->use_manual, &cfg->skip_channels, &cfg->n_skip_channels);
    return ret ? -1 : 0;
}

/* The overrides both mask localisers share: max_extp (unless step b took
 * it), theta_step and the band as bins of the localiser's own framing. */
template <class L> static void override_common(jrn_ssl_cfg_t *cfg, L *l, bool keep_max_extp)
{
    if (!keep_max_extp) {
        if (cfg->max_extp == -1)
            cfg->max_extp = l->max_extp;
        else
            l->max_extp = cfg->max_extp;
    }
    if (cfg->theta_step != -1)
        l->theta_step = cfg->theta_step;
    if (cfg->specsum_fs != -1 || cfg->specsum_fe != -1) {
        int ns = 0, ne = 0;
        ysp_maskcov_band((float)cfg->specsum_fs, (float)cfg->specsum_fe, l->rate, l->wins, &ns, &ne);
        if (cfg->specsum_fs != -1)
            l->specsum_ns = ns;
        if (cfg->specsum_fe != -1)
            l->specsum_ne = ne;
    }
}

static void override_gainnet_ssl(jrn_ssl_cfg_t *cfg)
{
    ysp_gainnet_ssl_cfg_t *g = cfg->gainnet_ssl_cfg;
    if (cfg->use_maskssl != -1) {
        g->use_maskssl = cfg->use_maskssl & 1;
        ysp_debug("maskssl=%d\n", (int)g->use_maskssl);
    }
    if (cfg->use_maskssl2 != -1) {
        g->use_maskssl2 = cfg->use_maskssl2 & 1;
        ysp_debug("maskssl2=%d\n", (int)g->use_maskssl2);
    }
    const bool from_localisers = cfg->use_maskssl == -1 && cfg->use_maskssl2 == -1;
    if (from_localisers) {
        if (g->use_maskssl)
            cfg->max_extp = g->maskssl.max_extp;
        if (g->use_maskssl2)
            cfg->max_extp = g->maskssl2.max_extp;
    }
    if (g->use_maskssl) {
        override_common(cfg, &g->maskssl, from_localisers);
        if (cfg->online_tms != -1) {
            g->maskssl.online_tms = cfg->online_tms;
            g->maskssl.online_frame =
                ysp_maskcov_floor((double)cfg->online_tms * 0.001 * g->rate / (g->wins / 2));
        }
    }
    if (g->use_maskssl2) {
        override_common(cfg, &g->maskssl2, from_localisers);
        if (cfg->online_tms != -1)
            g->maskssl2.online_frame = cfg->online_tms;
        if (cfg->online_frame_step != -1)
            g->maskssl2.online_frame_step = cfg->online_frame_step;
    }
}

int jrn_ssl_cfg_update(jrn_ssl_cfg_t *cfg)
{
    const char *fn = cfg->cfg_fn.len > 0 ? cfg->cfg_fn.data : nullptr;
    int ret = -1;
    if (cfg->use_ssl) {
        if (!fn)
            return -1;
        cfg->ssl_cfg = cfg->use_bin ? ysp_ssl_cfg_new_bin(fn) : ysp_ssl_cfg_new(fn);
        if (cfg->ssl_cfg) {
            cfg->ssl_cfg->notify_time = (float)cfg->continue_time;
            cfg->ssl_cfg->min_energy = (float)cfg->energy_sum;
            ret = 0;
        }
    }
    if (cfg->use_gainnet_ssl && fn) {
        cfg->gainnet_ssl_cfg = cfg->use_bin ? ysp_gainnet_ssl_cfg_new_bin(fn) : ysp_gainnet_ssl_cfg_new(fn);
        if (!cfg->gainnet_ssl_cfg)
            return ret;
        override_gainnet_ssl(cfg);
        return 0;
    }
    return ret;
}

jrn_ssl_cfg_t *jrn_ssl_cfg_new(const char *path)
{
    return jrn_cfg_new<jrn_ssl_cfg_t, jrn_ssl_cfg_init, jrn_ssl_cfg_clean, jrn_ssl_cfg_update_local,
                       jrn_ssl_cfg_update>(path);
}

int jrn_ssl_cfg_delete(jrn_ssl_cfg_t *cfg)
{
    if (cfg)
        ysp_main_cfg_delete(cfg->main_cfg);
    return 0;
}
