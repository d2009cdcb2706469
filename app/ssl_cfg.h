#ifndef APP_SSL_CFG_H
#define APP_SSL_CFG_H
#include "ysp/core/cfg_file.h"
#include "ysp/core/main_cfg.h"
#include "ysp/ssl/gainnet_ssl.h"
#include "ysp/ssl/ssl.h"

/* Settings of the localisation adapter: which localiser runs, where its
 * configuration lives, the overrides written into it, and how blocks are
 * prepared before it. Strings point into the parsed tree. */
typedef struct {
    ysp_string_t cfg_fn; /* the localiser's configuration, text or pack */
    int *skip_channels;  /* capture channels dropped before the localiser */
    int n_skip_channels;
    float mic_shift;   /* gain on every input sample */
    int continue_time; /* ms: the block localiser's notify_time */
    int energy_sum;    /* the block localiser's min_energy */
    int use_maskssl;   /* -1: the front end's own */
    int use_maskssl2;
    int max_extp;
    int online_tms; /* ms */
    int online_frame_step;
    int theta_step;
    int specsum_fs; /* Hz */
    int specsum_fe;
    int use_echoenable; /* -1: left as it is at start */
    /* Read but not used. */
    float echo_shift;
    int theta_range;
    ysp_ssl_cfg_t *ssl_cfg;                 /* loaded with use_ssl */
    ysp_gainnet_ssl_cfg_t *gainnet_ssl_cfg; /* loaded with use_gainnet_ssl */
    ysp_main_cfg_t *main_cfg;
    unsigned int use_bin : 1;
    unsigned int use_ssl : 1;
    unsigned int use_gainnet_ssl : 1;
    unsigned int use_manual : 1;
} jrn_ssl_cfg_t;

jrn_ssl_cfg_t *jrn_ssl_cfg_new(const char *path);
int jrn_ssl_cfg_delete(jrn_ssl_cfg_t *cfg);
int jrn_ssl_cfg_init(jrn_ssl_cfg_t *cfg);
/* Deletes the loaded localiser configurations and frees the skip list. */
int jrn_ssl_cfg_clean(jrn_ssl_cfg_t *cfg);
/* -1 when an integer is out of the int range (jrn_cfg_value_int). */
int jrn_ssl_cfg_update_local(jrn_ssl_cfg_t *cfg, ysp_local_cfg_t *section);
/* Loads the selected localiser configurations from cfg_fn and writes the
 * overrides into them; -1 when nothing usable is selected or loads. */
int jrn_ssl_cfg_update(jrn_ssl_cfg_t *cfg);

#endif
