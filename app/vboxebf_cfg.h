#ifndef APP_VBOXEBF_CFG_H
#define APP_VBOXEBF_CFG_H
#include "ysp/core/cfg_file.h"
#include "ysp/core/main_cfg.h"
#include "ysp/engines/vboxebf3_cfg.h"
#include "ysp/engines/vboxebf4_cfg.h"
#include "ysp/engines/vboxebf6_cfg.h"

/* Settings of the voice-engine adapter: which voice engine runs, where its
 * own configuration lives, and overrides copied into that configuration
 * once loaded. Every override has a sentinel meaning "not set", which
 * leaves the engine's own value. Strings point into the parsed tree. */
typedef struct {
    ysp_string_t cfg_fn;   /* the engine's configuration, text or pack */
    ysp_string_t cache_fn; /* directory of the WAV logs */
    int *skip_channels;    /* capture channels dropped before the engine */
    int n_skip_channels;
    float mic_shift;
    float spk_shift;
    float echo_shift;
    int spk_channel;

    /* Run-time levels, applied through the engine's setters at start;
     * -1 (-1.0) when not set. */
    float mic_volume;
    int agc_enable;
    int echo_enable;
    int denoise_enable;
    float suppress;
    float agc_level;
    int ans_level;
    int aec_level;
    int ssl_enable;

    /* Localiser overrides; -1 when not set. */
    int use_ssl;
    int use_maskssl;
    int use_maskssl2;
    int max_extp; /* after loading: the active localiser's count, or 1 */
    int online_tms;
    int theta_step;
    int online_frame_step;
    int specsum_fs; /* Hz */
    int specsum_fe; /* Hz */
    int lf;

    /* Engine overrides: floats against -1.0 or -100000.0, ints against -1,
     * the suppression levels against 100000.0. */
    float gbias;
    float agca;
    float bfmu;
    float echo_bfmu;
    float spenr_thresh;
    float sym;
    int use_fftsbf;
    int use_cnon;
    int use_erlssingle;
    int use_ssl_delay;
    float noise_suppress;
    float echo_suppress;
    float echo_suppress_active;

    /* Read, and printed where the dump lists them, but not used. */
    ysp_string_t theta_fn;
    int channel;
    int continue_count;
    int theta_range;
    float energy_sum;
    float zero_sum;

    /* The loaded engine configuration: at most one slot is set. */
    ysp_vboxebf3_cfg_t *vboxebf3_cfg;
    ysp_vboxebf4_cfg_t *vboxebf4_cfg;
    ysp_vboxebf6_cfg_t *vboxebf6_cfg;
    ysp_main_cfg_t *main_cfg;

    unsigned int use_bin : 1;
    unsigned int use_vboxebf3 : 1;
    unsigned int use_vboxebf4 : 1;
    unsigned int use_vboxebf6 : 1;
    unsigned int use_ahs : 1;
    unsigned int use_log_wav : 1;
    unsigned int use_cache_mode : 1;
    unsigned int use_manual : 1;
    unsigned int use_ssl_filter : 1;    /* not used */
    unsigned int use_ssl_and_jform : 1; /* not used */
    unsigned int use_thread : 1;        /* not used */
} jrn_vboxebf_cfg_t;

/* Loads the adapter file, prints its dump, loads the chosen engine's
 * configuration and applies the overrides. Null on failure. */
jrn_vboxebf_cfg_t *jrn_vboxebf_cfg_new(const char *path);
int jrn_vboxebf_cfg_delete(jrn_vboxebf_cfg_t *cfg);
int jrn_vboxebf_cfg_init(jrn_vboxebf_cfg_t *cfg);
/* Deletes the engine configuration through its own loader's delete and
 * frees the skip list. */
int jrn_vboxebf_cfg_clean(jrn_vboxebf_cfg_t *cfg);
/* -1 when an integer is out of the int range (jrn_cfg_value_int). */
int jrn_vboxebf_cfg_update_local(jrn_vboxebf_cfg_t *cfg, ysp_local_cfg_t *section);
/* 0, or -1 when no engine is chosen, cfg_fn is empty, or the engine
 * configuration does not load or its localisers do not update. */
int jrn_vboxebf_cfg_update(jrn_vboxebf_cfg_t *cfg);
/* The suppression and AGC levels into the engine's enabled suppressor
 * sections. */
int jrn_vboxebf_cfg_set_agcanc(jrn_vboxebf_cfg_t *cfg);
void jrn_vboxebf_cfg_printf(const jrn_vboxebf_cfg_t *cfg);

#endif
