#ifndef APP_ALSA_OPS_H
#define APP_ALSA_OPS_H
#include <alsa/asoundlib.h>

/* Every alsa-lib call of the recorder and the players, and their pauses,
 * go through this table so tests can make the device fail in each way.
 * Internal to the application; the daemon never changes it. */
typedef struct {
    int (*open)(snd_pcm_t **pcm, const char *name, snd_pcm_stream_t stream, int mode);
    int (*close)(snd_pcm_t *pcm);
    int (*drain)(snd_pcm_t *pcm);
    int (*drop)(snd_pcm_t *pcm);
    int (*reset)(snd_pcm_t *pcm);
    int (*prepare)(snd_pcm_t *pcm);
    int (*recover)(snd_pcm_t *pcm, int err, int silent);
    int (*hwsync)(snd_pcm_t *pcm);
    int (*resume)(snd_pcm_t *pcm);
    int (*nonblock)(snd_pcm_t *pcm, int nonblock);
    int (*wait)(snd_pcm_t *pcm, int ms);
    snd_pcm_sframes_t (*readi)(snd_pcm_t *pcm, void *buf, snd_pcm_uframes_t frames);
    snd_pcm_sframes_t (*writei)(snd_pcm_t *pcm, const void *buf, snd_pcm_uframes_t frames);
    int (*config_update_free_global)(void);
    int (*params_malloc)(snd_pcm_hw_params_t **params);
    void (*params_free)(snd_pcm_hw_params_t *params);
    int (*params_any)(snd_pcm_t *pcm, snd_pcm_hw_params_t *params);
    int (*params_set_access)(snd_pcm_t *pcm, snd_pcm_hw_params_t *params, snd_pcm_access_t access);
    int (*params_set_format)(snd_pcm_t *pcm, snd_pcm_hw_params_t *params, snd_pcm_format_t format);
    int (*params_set_channels)(snd_pcm_t *pcm, snd_pcm_hw_params_t *params, unsigned int channels);
    int (*params_set_rate_near)(snd_pcm_t *pcm, snd_pcm_hw_params_t *params, unsigned int *rate, int *dir);
    int (*params_get_buffer_time_max)(const snd_pcm_hw_params_t *params, unsigned int *us, int *dir);
    int (*params_set_period_time_near)(snd_pcm_t *pcm, snd_pcm_hw_params_t *params, unsigned int *us,
                                       int *dir);
    int (*params_set_buffer_time_near)(snd_pcm_t *pcm, snd_pcm_hw_params_t *params, unsigned int *us,
                                       int *dir);
    int (*params_get_period_size)(const snd_pcm_hw_params_t *params, snd_pcm_uframes_t *frames, int *dir);
    int (*params_install)(snd_pcm_t *pcm, snd_pcm_hw_params_t *params);
    void (*sleep_s)(unsigned int s);
    void (*sleep_us)(unsigned int us);
} jrn_alsa_ops_t;

extern jrn_alsa_ops_t jrn_alsa_ops;
/* alsa-lib's own functions and the real pauses. */
extern const jrn_alsa_ops_t jrn_alsa_ops_real;

/* Sample format of a width of 1 to 4 bytes; SND_PCM_FORMAT_UNKNOWN else. */
snd_pcm_format_t jrn_alsa_format(int bytes_per_sample);

/* Looks a card up in the board's list of sound cards by the start of its
 * short name: its number, or -1. Shared by capture and playback. */
int jrn_sound_card_lookup(const char *name);

#endif
