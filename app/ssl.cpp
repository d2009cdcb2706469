#include "app/ssl.h"

#include <limits.h>
#include <stdlib.h>

#include "app/msg.h"
#include "app/skip_channels.h"
#include "ysp/core/debug.h"

enum { kChunkFrames = 1024 };

jrn_ssl_feeds_t jrn_ssl_feeds = {
    ysp_ssl_feed_count,
    [](ysp_gainnet_ssl_t *fe, const short *data, int n, int is_end) {
        return ysp_gainnet_ssl_feed(fe, data, n, is_end);
    },
};

static int new_ssl(jrn_ssl_t *a)
{
    if (!a->cfg->ssl_cfg) {
        ysp_debug("ssl cfg missing\n");
        return -1;
    }
    a->ssl = ysp_ssl_new(a->cfg->ssl_cfg);
    if (!a->ssl)
        return -1;
    a->channel = a->cfg->ssl_cfg->stft2.channel;
    ysp_debug("channel=%d\n", a->channel);
    ysp_ssl_set_notify(a->ssl, a, jrn_ssl_on_data);
    return 0;
}

static int new_gainnet_ssl(jrn_ssl_t *a)
{
    if (!a->cfg->gainnet_ssl_cfg) {
        ysp_debug("gainnet_ssl cfg missing\n");
        return -1;
    }
    a->gainnet_ssl = ysp_gainnet_ssl_new(a->cfg->gainnet_ssl_cfg);
    if (!a->gainnet_ssl)
        return -1;
    const int channel = a->cfg->gainnet_ssl_cfg->channel;
    /* One captured layout feeds both: they must agree on its width. */
    if (a->ssl && channel != a->channel) {
        ysp_debug("gainnet_ssl channel=%d differs from ssl channel=%d\n", channel, a->channel);
        return -1;
    }
    a->channel = channel;
    ysp_gainnet_ssl_set_ssl_notify(a->gainnet_ssl, a, jrn_ssl_on_gainnet_ssl);
    return 0;
}

static int new_planar(jrn_ssl_t *a)
{
    a->planar = (short **)calloc((size_t)a->channel, sizeof(short *));
    if (!a->planar)
        return -1;
    for (int c = 0; c < a->channel; ++c)
        if (!(a->planar[c] = (short *)malloc(sizeof(short) * kChunkFrames)))
            return -1;
    return 0;
}

jrn_ssl_t *jrn_ssl_new(jrn_ssl_cfg_t *cfg)
{
    if (!cfg) {
        ysp_debug("cfg is null\n");
        return nullptr;
    }
    auto *a = (jrn_ssl_t *)calloc(1, sizeof(jrn_ssl_t));
    if (!a)
        return nullptr;
    a->cfg = cfg;
    a->channel = 1;
    int ret = 0;
    if (cfg->use_ssl)
        ret = new_ssl(a);
    if (ret == 0 && cfg->use_gainnet_ssl)
        ret = new_gainnet_ssl(a);
    /* A chunk's byte count must fit an int. */
    if (ret == 0 && (a->channel < 1 || cfg->n_skip_channels > INT_MAX / (2 * kChunkFrames) - a->channel)) {
        ysp_debug("channel=%d with %d skipped invalid\n", a->channel, cfg->n_skip_channels);
        ret = -1;
    }
    if (ret == 0 && !(a->keep = jrn_skip_channels_keep(cfg->skip_channels, cfg->n_skip_channels, a->channel)))
        ret = -1;
    if (ret == 0)
        ret = new_planar(a);
    if (ret != 0) {
        jrn_ssl_delete(a);
        return nullptr;
    }
    return a;
}

int jrn_ssl_delete(jrn_ssl_t *a)
{
    if (!a)
        return 0;
    if (a->ssl)
        ysp_ssl_delete(a->ssl);
    if (a->gainnet_ssl)
        ysp_gainnet_ssl_delete(a->gainnet_ssl);
    if (a->planar)
        for (int c = 0; c < a->channel; ++c)
            free(a->planar[c]);
    free(a->planar);
    free(a->keep);
    free(a);
    return 0;
}

int jrn_ssl_set_notify(jrn_ssl_t *a, void *user, jrn_ssl_notify_f fn)
{
    a->notify_ths = user;
    a->notify = fn;
    return 0;
}

int jrn_ssl_start(jrn_ssl_t *a)
{
    if (a->gainnet_ssl) {
        if (a->cfg->use_echoenable != -1)
            ysp_gainnet_ssl_set_echoenable(a->gainnet_ssl, a->cfg->use_echoenable);
        ysp_gainnet_ssl_start(a->gainnet_ssl);
    }
    return 0;
}

static void feed_chunk(jrn_ssl_t *a, short *chunk, int bytes)
{
    const jrn_ssl_cfg_t *cfg = a->cfg;
    if (cfg->mic_shift != 1.0f)
        jrn_data_change_vol(chunk, bytes, cfg->mic_shift);
    if (cfg->n_skip_channels >= 1)
        bytes = jrn_skip_channels_compact(chunk, bytes, a->keep, a->channel, cfg->n_skip_channels);
    const int frames = bytes / (2 * a->channel);
    if (a->ssl) {
        for (int f = 0; f < frames; ++f)
            for (int c = 0; c < a->channel; ++c)
                a->planar[c][f] = chunk[(size_t)f * a->channel + c];
        jrn_ssl_feeds.ssl_feed_count(a->ssl, a->planar, frames, 0);
    }
    if (a->gainnet_ssl)
        jrn_ssl_feeds.gainnet_ssl_feed(a->gainnet_ssl, chunk, frames, 0);
}

int jrn_ssl_feed(jrn_ssl_t *a, char *data, int bytes, int is_end)
{
    const int step = (a->channel + a->cfg->n_skip_channels) * 2 * kChunkFrames;
    for (int pos = 0; data && pos < bytes; pos += step)
        feed_chunk(a, (short *)(data + pos), bytes - pos < step ? bytes - pos : step);
    if (is_end) {
        if (a->ssl)
            jrn_ssl_feeds.ssl_feed_count(a->ssl, nullptr, 0, 1);
        if (a->gainnet_ssl)
            jrn_ssl_feeds.gainnet_ssl_feed(a->gainnet_ssl, nullptr, 0, 1);
    }
    return 0;
}

int jrn_ssl_on_data(void *user, ysp_ssl_extp_t *item)
{
    auto *a = (jrn_ssl_t *)user;
    a->result_copy.theta = item->theta;
    a->result_copy.phi = item->phi;
    a->result_copy.nspecsum = item->nspecsum;
    if (a->notify)
        a->notify(a->notify_ths, &a->result_copy);
    return 0;
}

void jrn_ssl_on_gainnet_ssl(void *, ysp_ssl_extp_t *, int, float, float) {}
