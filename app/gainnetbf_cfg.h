#ifndef APP_GAINNETBF_CFG_H
#define APP_GAINNETBF_CFG_H
#include "app/mix_speech.h"
#include "ysp/engines/gainnet_bf3_cfg.h"
#include "ysp/engines/gainnet_bf4_cfg.h"
#include "ysp/engines/gainnet_bf6_cfg.h"
#include "ysp/core/cfg_file.h"

/* Settings of the gain-net adapter: which engine runs, where its own
 * configuration lives, and how blocks are prepared before it and
 * re-blocked after it. Strings point into the parsed tree. */
typedef struct {
    ysp_string_t cfg_fn;   /* the engine's configuration, text or pack */
    ysp_string_t input_fn; /* input WAV path */
    ysp_string_t out_fn;   /* output WAV path */
    int *skip_channels;    /* capture channels dropped before the engine */
    int n_skip_channels;
    float mic_shift; /* gain on every input sample */
    int cache_len;   /* output block in bytes with use_cachebuf */
    float energy_thr;
    int energy_thr_count;
    int energy_thr_time; /* gate segment in units of 16 samples */
    int left_count;
    float theta;
    float phi;
    int theta_range;
    int use_ssl_delay; /* -1: the engine's own */
    int join_channel;  /* channel count handed to the speech mixer */
    /* Read but not used. */
    float echo_shift;
    float energy_sum;
    float zero_sum;
    float mic_scale;
    int max_extp;
    int online_tms;
    int continue_count;
    int main_channel;
    /* Engine configurations loaded from cfg_fn; each present only when
     * selected and loaded. */
    ysp_gainnet_bf3_cfg_t *gainnet_bf3_cfg;
    ysp_gainnet_bf4_cfg_t *gainnet_bf4_cfg;
    ysp_gainnet_bf6_cfg_t *gainnet_bf6_cfg;
    ysp_mix_speech_cfg_t *mix_speech_cfg;
    ysp_main_cfg_t *main_cfg;
    unsigned int use_bin : 1;
    unsigned int use_gainnet_bf : 1;
    unsigned int use_gainnet_bf3 : 1;
    unsigned int use_gainnet_bf4 : 1;
    unsigned int use_gainnet_bf6 : 1;
    unsigned int use_mix_speech : 1;
    unsigned int use_manual : 1;
    unsigned int use_log_wav : 1;
    unsigned int use_cachebuf : 1;
    unsigned int use_min_sil : 1;
    unsigned int use_energy_debug : 1;
    unsigned int use_ssl_filter : 1; /* not used */
} jrn_gainnetbf_cfg_t;

jrn_gainnetbf_cfg_t *jrn_gainnetbf_cfg_new(const char *path);
int jrn_gainnetbf_cfg_delete(jrn_gainnetbf_cfg_t *cfg);
int jrn_gainnetbf_cfg_init(jrn_gainnetbf_cfg_t *cfg);
/* Deletes the loaded configurations through their own loaders' deletes and
 * frees the skip list. */
int jrn_gainnetbf_cfg_clean(jrn_gainnetbf_cfg_t *cfg);
/* Reads the keys; a number no int holds or a negative energy_thr_count or
 * left_count is refused (-1 after "invalid <key>=<text>"). */
int jrn_gainnetbf_cfg_update_local(jrn_gainnetbf_cfg_t *cfg, ysp_local_cfg_t *section);
/* Loads the selected configurations from cfg_fn; 0 when at least one
 * loaded. */
int jrn_gainnetbf_cfg_update(jrn_gainnetbf_cfg_t *cfg);

#endif
