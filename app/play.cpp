/*
 * Plays PCM through ALSA for two front ends, one that can pack planar samples into 32-bit slots
 * and one that passes them on unchanged. Both drive the same player, whose opened flag decides
 * whether a write must first open the device again: an underrun closes the device and clears the
 * flag. Opening is serialised by open_lock, and a failed step there ends the process. A front end
 * has to be started before it writes; otherwise the write returns -1.
 */
#include "app/play.h"

#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "app/alsa_ops.h"
#include "ysp/core/debug.h"

namespace {

std::atomic<int> underruns{0};
/* Rewrite depth after an underrun: each player is driven by one thread. */
thread_local int retry_depth = 0;
/* Opening frees alsa-lib's global configuration, which another player's
 * open may be reading. */
pthread_mutex_t open_lock = PTHREAD_MUTEX_INITIALIZER;

// The caller must hold open_lock; it is released before exit so that handlers run by exit do not
// find it locked. The printed code tells the steps apart, since the exit status is 0 for all of
// them.
[[noreturn]] void start_failed(int code)
{
    printf("========================>player start err %d\n", code);
    fflush(stdout);
    pthread_mutex_unlock(&open_lock);
    exit(0);
}

void close_device(jrn_alsa_player_t *p)
{
    jrn_alsa_ops.drain(p->pcm);
    jrn_alsa_ops.drop(p->pcm);
    jrn_alsa_ops.reset(p->pcm);
    jrn_alsa_ops.close(p->pcm);
    // Null tells jrn_alsa_player_stop that there is nothing left to close, as after an underrun
    // whose reopening has not happened yet.
    p->pcm = nullptr;
}

} // namespace

int jrn_alsa_player_underruns(void)
{
    return underruns.load();
}

int jrn_alsa_player_start3(jrn_alsa_player_t *p)
{
    const jrn_alsa_ops_t &a = jrn_alsa_ops;
    pthread_mutex_lock(&open_lock);
    int attempt = 0;
    while (a.open(&p->pcm, p->device, SND_PCM_STREAM_PLAYBACK, 0) < 0) {
        printf("=======================> open pcm failed\n");
        p->pcm = nullptr;
        // Failed opens are retried without a pause; the hundredth failure in a row gives up with
        // code 255.
        if (++attempt == 100)
            start_failed(255);
    }
    a.config_update_free_global();
    snd_pcm_hw_params_t *params = nullptr;
    if (a.params_malloc(&params) < 0)
        start_failed(254);
    if (a.params_any(p->pcm, params) < 0)
        start_failed(253);
    if (a.params_set_access(p->pcm, params, SND_PCM_ACCESS_RW_INTERLEAVED) < 0)
        start_failed(252);
    if (a.params_set_format(p->pcm, params, jrn_alsa_format(p->bytes_per_sample)) < 0)
        start_failed(251);
    if (a.params_set_channels(p->pcm, params, (unsigned int)p->channels) < 0)
        start_failed(250);
    unsigned int rate = (unsigned int)p->rate;
    // The near calls may store a different accepted value in the local variable. p->rate keeps the
    // requested one, so the buffer size printed below is computed from the request.
    if (a.params_set_rate_near(p->pcm, params, &rate, nullptr) < 0)
        start_failed(249);
    unsigned int period_us = (unsigned int)p->period_time * 1000;
    // Rounds the buffer down to whole periods: 100 ms with 32 ms periods gives 32000 x (100000 /
    // 32000) = 96000 us, while 128 ms stays 128000.
    unsigned int buffer_us = period_us * ((unsigned int)p->buf_time * 1000 / period_us);
    printf("=======================>>>>buffer time=%d\n", (int)buffer_us);
    printf("buffer_time:[%d] period_time:[%d]\n", (int)buffer_us, (int)period_us);
    if (a.params_set_period_time_near(p->pcm, params, &period_us, nullptr) < 0)
        start_failed(248);
    if (a.params_set_buffer_time_near(p->pcm, params, &buffer_us, nullptr) < 0)
        start_failed(247);
    if (a.nonblock(p->pcm, p->nonblock) < 0)
        start_failed(245);
    if (a.params_install(p->pcm, params) < 0)
        start_failed(246);
    if (a.prepare(p->pcm) < 0)
        start_failed(0);
    snd_pcm_uframes_t period_size = 0;
    a.params_get_period_size(params, &period_size, nullptr);
    a.params_free(params);
    printf("buffer size=%d period_size=%d\n",
           (int)((long long)p->channels * p->bytes_per_sample * p->rate * p->buf_time / 1000),
           (int)period_size);
    fflush(stdout);
    p->opened = 1;
    pthread_mutex_unlock(&open_lock);
    return 0;
}

jrn_alsa_player_t *jrn_alsa_player_start4(const char *device, int rate, int channels, int bytes_per_sample,
                                          int buf_time, int period_time, int start_time, int stop_time,
                                          int avail_time, int silence_time, int nonblock)
{
    jrn_alsa_player_t *p = (jrn_alsa_player_t *)calloc(1, sizeof(jrn_alsa_player_t));
    if (!p)
        return nullptr;
    // A private copy, since jrn_play_start passes a name held in a local array and a reopen after
    // an underrun needs it later.
    p->device = strdup(device);
    if (!p->device) {
        free(p);
        return nullptr;
    }
    p->channels = channels;
    p->rate = rate;
    p->buf_time = buf_time;
    p->period_time = period_time;
    p->start_time = start_time;
    p->stop_time = stop_time;
    p->avail_time = avail_time;
    p->silence_time = silence_time;
    p->bytes_per_sample = bytes_per_sample;
    p->frame_size = bytes_per_sample * channels;
    p->nonblock = nonblock ? 1 : 0;
    jrn_alsa_player_start3(p);
    return p;
}

jrn_alsa_player_t *jrn_alsa_player_start(const char *device, int rate, int channels, int bytes_per_sample,
                                         int buf_time, int period_time, int nonblock)
{
    return jrn_alsa_player_start4(device, rate, channels, bytes_per_sample, buf_time, period_time, -1, -1, -1,
                                  -1, nonblock);
}

int jrn_alsa_player_write(jrn_alsa_player_t *p, const char *data, int bytes)
{
    const jrn_alsa_ops_t &a = jrn_alsa_ops;
    if (!p->opened)
        jrn_alsa_player_start3(p);
    // A trailing part of a frame is dropped: 10 bytes with 4-byte frames asks for 2 frames, and a
    // full write then returns 8.
    snd_pcm_uframes_t frames = (snd_pcm_uframes_t)(bytes / p->frame_size);
    snd_pcm_sframes_t ret;
    if (p->nonblock) {
        ret = a.writei(p->pcm, data, frames);
    } else {
        // In blocking mode -EAGAIN is not passed on: the loop waits on the device and offers the
        // same block again.
        while ((ret = a.writei(p->pcm, data, frames)) == -EAGAIN) {
            printf("ret=%d\n", (int)ret);
            a.wait(p->pcm, 3);
        }
    }
    if (ret == -EPIPE) {
        int count = ++underruns;
        p->opened = 0;
        close_device(p);
        printf("player underrun ret=%d cnt=%d bytes=%d kx=%d\n", (int)ret, count, bytes, retry_depth);
        fflush(stdout);
        // A second underrun, met in the nested call, stops here instead of recursing further. The
        // device is left closed with opened at 0, so the next write reopens it.
        if (retry_depth != 0)
            return -EPIPE;
        retry_depth = 1;
        int again = jrn_alsa_player_write(p, data, bytes);
        retry_depth = 0;
        return again;
    }
    if (ret == -ESTRPIPE) {
        printf("player error ret=%d\n", (int)ret);
        fflush(stdout);
        int err;
        while ((err = a.resume(p->pcm)) == -EAGAIN)
            a.sleep_s(1);
        if (err < 0) {
            err = a.prepare(p->pcm);
            if (err < 0) {
                err = a.recover(p->pcm, -ESTRPIPE, 0);
                printf("Can't recovery from suspend, prepare failed: %s\n", snd_strerror(err));
                fflush(stdout);
                return err;
            }
        }
        // Even when the device is back, the block has not been written, so the caller gets
        // -ESTRPIPE.
        return (int)ret;
    }
    // ALSA's recover gives 0 when it succeeds, so a result of 0 means the device is ready again
    // but nothing of this block was written.
    if (ret < 0)
        return a.recover(p->pcm, (int)ret, 0);
    return (int)ret * p->frame_size;
}

int jrn_alsa_player_stop(jrn_alsa_player_t *p)
{
    if (p) {
        p->opened = 0;
        if (p->pcm)
            close_device(p);
        free(p->device);
        free(p);
    }
    return 0;
}

int jrn_play_get_sound_card(const char *name)
{
    return jrn_sound_card_lookup(name);
}

jrn_play_t *jrn_play_new(jrn_play_cfg_t *cfg)
{
    jrn_play_t *play = (jrn_play_t *)calloc(1, sizeof(jrn_play_t));
    if (!play)
        return nullptr;
    play->cfg = cfg;
    if (!cfg->use_uac) {
        // One ms of buf_time reserves 3200 packed frames of 32 bytes. The product is taken in 64
        // bits and bounded so that pack_bytes fits an int: 128 gives 13107200, and 20971 is the
        // largest value accepted.
        long long bytes = (long long)cfg->buf_time * 102400;
        if (bytes < 32 || bytes > 0x7fffffff) {
            ysp_debug("packing buffer of %lld bytes refused\n", bytes);
            free(play);
            return nullptr;
        }
        play->pack_bytes = (int)bytes;
        play->pack = (char *)malloc((size_t)bytes);
        if (!play->pack) {
            free(play);
            return nullptr;
        }
    }
    return play;
}

int jrn_play_delete(jrn_play_t *play)
{
    if (play) {
        jrn_play_stop(play);
        free(play->pack);
        free(play);
    }
    return 0;
}

int jrn_play_start(jrn_play_t *play)
{
    const jrn_play_cfg_t *c = play->cfg;
    if (c->use_get_soundcard) {
        int card = jrn_play_get_sound_card(c->snd_name.data);
        if (card < 0)
            return -1;
        char device[32];
        snprintf(device, sizeof device, "hw:%d,0", card);
        // use_uac also selects non-blocking writes, so the packed path is the blocking one.
        play->player = jrn_alsa_player_start4(device, c->sample_rate, c->channel, c->bytes_per_sample,
                                              c->buf_time, c->period_time, c->start_time, c->stop_time,
                                              c->avail_time, c->silence_time, c->use_uac);
    } else {
        play->player = jrn_alsa_player_start(c->snd_name.data, c->sample_rate, c->channel,
                                             c->bytes_per_sample, c->buf_time, c->period_time, c->use_uac);
    }
    return 0;
}

// Turns planar 16-bit input into frames of eight 4-byte slots: a zero byte, the slot number 1 to
// 8, then the sample's two bytes in input order. Missing channels get zero samples but keep their
// number; channels past the eighth are left out.
int jrn_play_pack(jrn_play_t *play, const char *samples, int bytes, int channels)
{
    if (!play->pack || channels < 1)
        return -1;
    const int frames = bytes / (2 * channels);
    // For example, 1280 bytes in 2 channels are 320 frames, which need 10240 bytes and give 2560
    // words. The product is widened because frames * 32 could overflow an int.
    if ((long long)frames * 32 > play->pack_bytes) {
        ysp_debug("block of %d frames does not fit the packing buffer\n", frames);
        return -1;
    }
    const unsigned char *in = (const unsigned char *)samples;
    unsigned char *out = (unsigned char *)play->pack;
    for (int i = 0; i < frames; ++i, out += 32) {
        for (int k = 0; k < 8; ++k) {
            out[4 * k] = 0;
            out[4 * k + 1] = (unsigned char)(k + 1);
            if (k < channels) {
                // Channel k starts k * frames samples into the block: with 320 frames, channel 1
                // begins at byte 640.
                const unsigned char *s = in + 2 * ((size_t)k * frames + i);
                out[4 * k + 2] = s[0];
                out[4 * k + 3] = s[1];
            } else {
                out[4 * k + 2] = 0;
                out[4 * k + 3] = 0;
            }
        }
    }
    play->words = 8 * frames;
    return 32 * frames;
}

int jrn_play_write(jrn_play_t *play, const char *samples, int bytes, int channels)
{
    if (!play->player)
        return -1;
    if (play->cfg->use_uac)
        return jrn_alsa_player_write(play->player, samples, bytes);
    int packed = jrn_play_pack(play, samples, bytes, channels);
    if (packed < 0)
        return -1;
    // The result counts packed bytes, 32 per full frame, not bytes of the caller's input.
    return jrn_alsa_player_write(play->player, play->pack, packed);
}

int jrn_play_stop(jrn_play_t *play)
{
    // jrn_alsa_player_stop accepts null and the pointer is cleared next, so the stop made by
    // jrn_play_delete may follow an earlier one.
    jrn_alsa_player_stop(play->player);
    play->player = nullptr;
    return 0;
}

jrn_play2_t *jrn_play2_new(jrn_play_cfg_t *cfg)
{
    jrn_play2_t *play = (jrn_play2_t *)calloc(1, sizeof(jrn_play2_t));
    if (play)
        play->cfg = cfg;
    return play;
}

int jrn_play2_delete(jrn_play2_t *play)
{
    if (play) {
        jrn_play2_stop(play);
        free(play);
    }
    return 0;
}

int jrn_play2_start(jrn_play2_t *play)
{
    const jrn_play_cfg_t *c = play->cfg;
    // snd_name is taken directly as the device name; use_get_soundcard is not consulted here, and
    // the four extra times stay -1.
    play->player = jrn_alsa_player_start(c->snd_name.data, c->sample_rate, c->channel, c->bytes_per_sample,
                                         c->buf_time, c->period_time, c->use_uac);
    return 0;
}

int jrn_play2_write(jrn_play2_t *play, const char *samples, int bytes)
{
    if (!play->player)
        return -1;
    return jrn_alsa_player_write(play->player, samples, bytes);
}

int jrn_play2_stop(jrn_play2_t *play)
{
    jrn_alsa_player_stop(play->player);
    play->player = nullptr;
    return 0;
}
