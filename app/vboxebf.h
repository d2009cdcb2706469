#ifndef APP_VBOXEBF_H
#define APP_VBOXEBF_H
#include "app/vboxebf_cfg.h"
#include "ysp/core/strbuf.h"
#include "ysp/core/thread.h"
#include "ysp/core/wavfile.h"
#include "ysp/ssl/ssl_grid.h"

/* The hub's engine for audio_type 1: runs one voice engine. Each captured
 * block gets its input gains and loses its skip channels before the
 * engine; the engine's output goes to the hub's audio callback, whole or
 * re-blocked to the input's size, and the reference engine's directions to
 * the hub's direction callback. All on the hub's engine thread, but for a
 * one-shot thread that builds a deferred localiser. */

/* The hub's audio callback: 16-bit mono samples, length in bytes. */
typedef void (*jrn_vboxebf_notify_f)(void *user, short *pcm, int bytes);
/* The hub's direction callback: azimuth in degrees and its score. */
typedef void (*jrn_vboxebf_notify3_f)(void *user, int theta, float specsum);

/* The engines' callbacks, as the three voice engines declare them. */
typedef void (*jrn_vboxebf_pcm_f)(void *user, short *pcm, int n);
typedef void (*jrn_vboxebf_ssl_f)(void *user, ysp_ssl_extp_t *items, int count, float a, float b);
typedef void (*jrn_vboxebf_eng_f)(void *user, float level_dbfs, float ratio_db);

enum {
    JRN_VBOXEBF3 = 0,
    JRN_VBOXEBF4,
    JRN_VBOXEBF6,
    JRN_VBOXEBF_KINDS,
};

/* What the adapter calls of an engine, which it holds untyped. The setters
 * a kind lacks are null. Tests swap a kind's table for a fake engine. */
typedef struct {
    const char *name;
    void *(*engine_new)(jrn_vboxebf_cfg_t *cfg); /* from the kind's loaded configuration */
    void (*engine_delete)(void *e);
    void (*start)(void *e);
    int (*feed)(void *e, short *data, int nframes, int is_end);
    void (*set_notify)(void *e, void *user, jrn_vboxebf_pcm_f fn);
    void (*set_ssl_notify)(void *e, void *user, jrn_vboxebf_ssl_f fn);
    void (*set_eng_notify)(void *e, void *user, jrn_vboxebf_eng_f fn);
    void (*set_micvolume)(void *e, float v);
    void (*set_agcenable)(void *e, int v);
    void (*set_echoenable)(void *e, int v);
    void (*set_denoiseenable)(void *e, int v);
    void (*set_denoisesuppress)(void *e, float v);
    void (*set_agclevel)(void *e, int v);
    void (*set_denoiselevel)(void *e, int v);
    void (*set_echolevel)(void *e, int v);
    void (*set_sslenable)(void *e, int v);
    int (*ssl_delay_new)(void *e);
} jrn_vboxebf_engine_ops_t;

/* The table of a kind (JRN_VBOXEBF*), null outside them; writable for tests. */
jrn_vboxebf_engine_ops_t *jrn_vboxebf_engine_ops(int kind);

typedef struct {
    jrn_vboxebf_cfg_t *cfg; /* not owned */
    /* The engine of the chosen kind; the others stay null. */
    void *vboxebf3;
    void *vboxebf4;
    void *vboxebf6;
    void *notify_ths;
    jrn_vboxebf_notify_f notify;
    void *notify3_ths;
    jrn_vboxebf_notify3_f notify3;
    int channel; /* the engine's interleaved channels */
    int rate;
    char *prime_buf; /* wins x channel zero bytes, cache mode's first block */
    int prime_bytes;
    ysp_strbuf_t *cache_buf; /* engine output held in cache mode */
    ysp_wavfile_t *mic_wav;  /* with use_log_wav, when the file opened */
    ysp_wavfile_t *echo_wav;
    ysp_thread_t delay_thread;
    int kind; /* JRN_VBOXEBF* */
    const jrn_vboxebf_engine_ops_t *ops;
    int *keep; /* per engine channel, its index in a captured frame */
    unsigned int prime_pending : 1;
    unsigned int delay_started : 1;
} jrn_vboxebf_t;

/* Null (with a message) when the chosen engine's configuration is missing
 * or the engine cannot be created, the engine's channel, rate or frame
 * is unusable, or the skip list (configured or derived) repeats an entry or
 * names one outside a captured frame. */
jrn_vboxebf_t *jrn_vboxebf_new(jrn_vboxebf_cfg_t *cfg);
/* Joins the localiser thread, deletes the engine, the buffers and the WAV
 * writers; the configuration stays. */
int jrn_vboxebf_delete(jrn_vboxebf_t *adapter);
int jrn_vboxebf_set_notify(jrn_vboxebf_t *adapter, void *user, jrn_vboxebf_notify_f fn);
int jrn_vboxebf_set_notify3(jrn_vboxebf_t *adapter, void *user, jrn_vboxebf_notify3_f fn);
/* The configured run-time levels, then the engine's start. */
int jrn_vboxebf_start(jrn_vboxebf_t *adapter);
/* data: interleaved 16-bit frames of channel + n_skip_channels samples,
 * changed in place (gains, then compaction). */
int jrn_vboxebf_feed(jrn_vboxebf_t *adapter, char *data, int bytes, int is_end);
/* Cache mode's path of feed: the output re-blocked to each input's size. */
int jrn_vboxebf_on_feed2(jrn_vboxebf_t *adapter, char *data, int bytes, int is_end);

/* The engine's callbacks. */
void jrn_vboxebf_on_data(void *user, short *pcm, int n);
void jrn_vboxebf_on_ssl2(void *user, ysp_ssl_extp_t *items, int count, float a, float b);
void jrn_vboxebf_on_ssl_new(void *user, ysp_ssl_extp_t *items, int count, float a, float b);
void jrn_vboxebf_on_eng(void *user, float level_dbfs, float ratio_db);
int jrn_vboxebf_ssl_delay_entry(void *user, ysp_thread_t *thread);

/* The engine-derived skip list for m microphone channels of which n are
 * used and s loudspeaker channels of which p are used, into out, which
 * holds max(m - n, 4) + 1 entries; the count, or -1 when m < n. */
int jrn_vboxebf_derive_skip(int m, int n, int s, int p, int *out);

#endif
