#ifndef APP_MOD_CFG_H
#define APP_MOD_CFG_H
#include "app/cfg_load.h"
#include "app/play_cfg.h"
#include "app/record_cfg.h"

/* The daemon's top-level configuration. Strings point into the parsed tree,
 * which lives as long as the loaded record. */
typedef struct {
    jrn_record_cfg_t rcd;
    jrn_play_cfg_t usbaudio;
    jrn_play_cfg_t lineout;
    ysp_string_t uart_fn;
    ysp_string_t vboxebf_fn;
    ysp_string_t consist_fn;
    ysp_string_t cache_path; /* empty: no log, no recordings */
    int audio_type;          /* 1 voice engine, 2 gain-net engine, 3 localisation only */
    int max_add_count;
    int max_play_count; /* not used */
    int max_output_length;
    int sleep_time; /* s between cache drops */
    int resample_rate;
    int spknum; /* reference channels, the last ones of a frame */
    int skip_head_tm;
    int count;
    int count2;  /* not used */
    int dtheta;  /* not used */
    int dtheta2; /* not used */
    int min_theta;
    int max_theta;
    int spk_energy_channel; /* negative: no loudspeaker detector */
    int spk_energy_time;
    int spk_energy_cnt;
    int right_delay_time;
    float consist_time;
    float min_nspecsum;
    float sil_specsum;
    float restart_time; /* not used */
    float echo_shift;
    float mic_shift;
    float spk_shift;
    float mic2_shift;
    float spk_energy_threshold;
    unsigned int use_lineout : 1;
    unsigned int use_usbaudio : 1;
    unsigned int use_uart : 1;
    unsigned int debug : 1;
    unsigned int use_log : 1;
    unsigned int use_log_wav : 1;
    unsigned int use_resample : 1;
    unsigned int use_in_resample : 1;
    unsigned int use_thetaup : 1;
    unsigned int use_mul : 1;
    unsigned int use_consist : 1;
    /* Set by the update: use_log_wav with a cache_path to write into. The
     * recordings follow this bit, so no WAV block is posted without a
     * consumer. */
    unsigned int log_wav_on : 1;
} jrn_mod_cfg_t;

int jrn_mod_cfg_init(jrn_mod_cfg_t *cfg);
int jrn_mod_cfg_clean(jrn_mod_cfg_t *cfg);
int jrn_mod_cfg_update_local(jrn_mod_cfg_t *cfg, ysp_local_cfg_t *section);
/* Runs the sections' updates, then refuses (-1, one "invalid key=value"
 * line) a value that would make the hub index out of bounds, divide by zero
 * or spin. */
int jrn_mod_cfg_update(jrn_mod_cfg_t *cfg);

/* Channels of a captured block once the skip channels are removed. */
int jrn_mod_cfg_block_channels(const jrn_mod_cfg_t *cfg);

static inline ysp_main_cfg_t *jrn_mod_cfg_load(const char *path)
{
    return jrn_cfg_load<jrn_mod_cfg_t, jrn_mod_cfg_init, jrn_mod_cfg_clean, jrn_mod_cfg_update_local,
                        jrn_mod_cfg_update>(path);
}

#endif
