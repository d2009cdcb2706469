/*
 * Holds the state of one stream and the function pointers that carry calls to alsa-lib. pcm_open
 * fills the record, and the transfers then read its handle and flags and count xruns in it. The
 * table belongs to the process, not to a stream, and set_alsa_ops replaces it as a whole.
 */
#ifndef TINYALSA_PCM_INTERNAL_H
#define TINYALSA_PCM_INTERNAL_H

/* Not exported: the stream record and the table through which every call
 * into alsa-lib goes, so that tests can inject device errors. */

#include <alsa/asoundlib.h>
#include "tinyalsa/pcm.h"

// The static out_of_memory record is initialised by position, so moving a field means changing it
// too.
struct pcm {
    snd_pcm_t *handle; /* null: not ready */
    // As given to pcm_open; every transfer reads direction and restart behaviour from here.
    unsigned int flags;
    struct pcm_config config; /* thresholds as in effect */
    unsigned int xruns;
    // Written while opening; a failed transfer reports only its return code.
    char error[128];
};

namespace tinyalsa {

// Entries are called without a null check, so a replacement table has to fill each one that will
// be reached. A new field needs its function at the same position in alsa_lib.
struct alsa_ops {
    int (*open)(snd_pcm_t **pcm, const char *name, snd_pcm_stream_t stream, int mode);
    int (*close)(snd_pcm_t *pcm);
    int (*hw_params_malloc)(snd_pcm_hw_params_t **params);
    void (*hw_params_free)(snd_pcm_hw_params_t *params);
    int (*hw_params_any)(snd_pcm_t *pcm, snd_pcm_hw_params_t *params);
    int (*hw_params_set_access)(snd_pcm_t *pcm, snd_pcm_hw_params_t *params, snd_pcm_access_t access);
    int (*hw_params_set_format)(snd_pcm_t *pcm, snd_pcm_hw_params_t *params, snd_pcm_format_t format);
    int (*hw_params_set_channels)(snd_pcm_t *pcm, snd_pcm_hw_params_t *params, unsigned int val);
    int (*hw_params_set_rate_resample)(snd_pcm_t *pcm, snd_pcm_hw_params_t *params, unsigned int val);
    int (*hw_params_set_rate)(snd_pcm_t *pcm, snd_pcm_hw_params_t *params, unsigned int val, int dir);
    int (*hw_params_set_period_size)(snd_pcm_t *pcm, snd_pcm_hw_params_t *params, snd_pcm_uframes_t val,
                                     int dir);
    int (*hw_params_set_periods)(snd_pcm_t *pcm, snd_pcm_hw_params_t *params, unsigned int val, int dir);
    int (*hw_params)(snd_pcm_t *pcm, snd_pcm_hw_params_t *params);
    int (*sw_params_malloc)(snd_pcm_sw_params_t **params);
    void (*sw_params_free)(snd_pcm_sw_params_t *params);
    int (*sw_params_current)(snd_pcm_t *pcm, snd_pcm_sw_params_t *params);
    int (*sw_params_set_avail_min)(snd_pcm_t *pcm, snd_pcm_sw_params_t *params, snd_pcm_uframes_t val);
    int (*sw_params_set_start_threshold)(snd_pcm_t *pcm, snd_pcm_sw_params_t *params, snd_pcm_uframes_t val);
    int (*sw_params_set_stop_threshold)(snd_pcm_t *pcm, snd_pcm_sw_params_t *params, snd_pcm_uframes_t val);
    int (*sw_params_set_silence_threshold)(snd_pcm_t *pcm, snd_pcm_sw_params_t *params, snd_pcm_uframes_t val);
    int (*sw_params)(snd_pcm_t *pcm, snd_pcm_sw_params_t *params);
    int (*prepare)(snd_pcm_t *pcm);
    int (*start)(snd_pcm_t *pcm);
    int (*drop)(snd_pcm_t *pcm);
    // Yields a state, not an error code; with_recovery uses it to see whether capture still has to
    // be started.
    snd_pcm_state_t (*state)(snd_pcm_t *pcm);
    // The four transfers return frames moved or a negative error code.
    snd_pcm_sframes_t (*writei)(snd_pcm_t *pcm, const void *buffer, snd_pcm_uframes_t size);
    snd_pcm_sframes_t (*readi)(snd_pcm_t *pcm, void *buffer, snd_pcm_uframes_t size);
    snd_pcm_sframes_t (*mmap_writei)(snd_pcm_t *pcm, const void *buffer, snd_pcm_uframes_t size);
    snd_pcm_sframes_t (*mmap_readi)(snd_pcm_t *pcm, void *buffer, snd_pcm_uframes_t size);
    const char *(*strerror)(int errnum);
};

// The extern is needed: a const object at namespace scope would otherwise be local to its source
// file.
extern const alsa_ops alsa_lib;

/* Installs a table (null: alsa_lib) and returns the one it replaces. */
const alsa_ops *set_alsa_ops(const alsa_ops *ops);

/* How many times one transfer prepares the stream again before giving up. */
constexpr int max_restarts = 8;

} // namespace tinyalsa

#endif
