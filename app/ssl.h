#ifndef APP_SSL_H
#define APP_SSL_H
#include "app/ssl_cfg.h"
#include "ysp/ssl/gainnet_ssl.h"
#include "ysp/ssl/ssl.h"

/* The hub's engine for audio_type 3: no audio output, only the talker's
 * direction. Prepares each captured block (input gain, skip channels) and
 * feeds the selected localisers in chunks of at most 1024 frames; every
 * direction the block localiser reports goes to the hub. */

/* What the hub receives of a report. */
typedef struct jrn_ssl_result {
    int theta;
    int phi;
    float nspecsum;
} jrn_ssl_result_t;

typedef void (*jrn_ssl_notify_f)(void *user, const jrn_ssl_result_t *result);

typedef struct {
    jrn_ssl_cfg_t *cfg; /* not owned */
    ysp_ssl_t *ssl;
    ysp_gainnet_ssl_t *gainnet_ssl;
    void *notify_ths;
    jrn_ssl_notify_f notify;
    int channel;    /* channels the localisers take */
    int *keep;      /* per localiser channel, its index in a captured frame */
    short **planar; /* [channel][1024] */
    jrn_ssl_result_t result_copy;
} jrn_ssl_t;

/* Null (with a message) when a selected localiser has no configuration or
 * cannot be created, the two selected localisers take different channel
 * counts, or the skip list repeats an entry or names one outside a frame. */
jrn_ssl_t *jrn_ssl_new(jrn_ssl_cfg_t *cfg);
/* Deletes the localisers and buffers; the configuration stays. */
int jrn_ssl_delete(jrn_ssl_t *adapter);
int jrn_ssl_set_notify(jrn_ssl_t *adapter, void *user, jrn_ssl_notify_f fn);
/* Sets the front end's echo switch when configured, then starts it. */
int jrn_ssl_start(jrn_ssl_t *adapter);
/* data: interleaved 16-bit frames of channel + n_skip_channels samples,
 * changed in place. */
int jrn_ssl_feed(jrn_ssl_t *adapter, char *data, int bytes, int is_end);

/* The localisers' callbacks. */
int jrn_ssl_on_data(void *adapter, ysp_ssl_extp_t *item);
void jrn_ssl_on_gainnet_ssl(void *adapter, ysp_ssl_extp_t *list, int count, float start_ms, float end_ms);

/* The localisers' feeds as the adapter calls them: tests replace them to
 * watch what the adapter hands over. */
typedef struct {
    int (*ssl_feed_count)(ysp_ssl_t *ssl, short **data, int n, int is_end);
    int (*gainnet_ssl_feed)(ysp_gainnet_ssl_t *fe, const short *data, int n, int is_end);
} jrn_ssl_feeds_t;
extern jrn_ssl_feeds_t jrn_ssl_feeds;

#endif
