#include "app/record.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <initializer_list>

#include "app/alsa_ops.h"
#include "app/board.h"
#include "ysp/core/debug.h"

namespace {

/* Runs a gain command until it could be started: system(3) gives -1 only
 * when no shell ran. A command that ran and failed is not repeated. Bounded
 * so that a machine out of processes cannot hold the hub in construction. */
void run_gain_command(const char *cmd, const char *what)
{
    for (int attempt = 0;; ++attempt) {
        printf("%s\n", cmd);
        fflush(stdout);
        if (jrn_board_system(cmd) != -1)
            return;
        if (attempt == 50) {
            printf("set %s gain failed\n", what);
            fflush(stdout);
            return;
        }
        printf("restart set %s gain!\n", what);
        fflush(stdout);
        jrn_alsa_ops.sleep_us(100000);
    }
}

/* One command per register (or mixer control) of a gain. */
int run_gain_commands(int (*text)(char *, int, int, int), std::initializer_list<int> targets, int gain,
                      const char *what)
{
    char cmd[JRN_BOARD_CMD_MAX];
    for (int target : targets) {
        if (text(cmd, sizeof cmd, target, gain) != 0)
            return -1;
        run_gain_command(cmd, what);
    }
    return 0;
}

void close_pcm(snd_pcm_t *pcm)
{
    jrn_alsa_ops.reset(pcm);
    jrn_alsa_ops.drain(pcm);
    jrn_alsa_ops.close(pcm);
}

} // namespace

int jrn_record_get_sound_card(const char *name)
{
    return jrn_sound_card_lookup(name);
}

int jrn_record_set_mic_gain(jrn_record_t *record)
{
    int gain = record->cfg->mic_gain;
    printf("set mic gain: %d\n", gain);
    /* The register takes three hex digits at most. */
    if (gain < 0 || gain > 0xfff) {
        printf("mic_gain out of range: %d\n", gain);
        fflush(stdout);
        return -1;
    }
    return run_gain_commands(jrn_board_cmd_mic_gain, {0x30, 0x34}, gain, "mic");
}

int jrn_record_set_cb_gain(jrn_record_t *record)
{
    int gain = record->cfg->cb_gain;
    printf("set cb gain: %d\n", gain);
    return run_gain_commands(jrn_board_cmd_cb_gain, {4, 5}, gain, "cb");
}

jrn_alsa_recorder_t *jrn_alsa_recorder_start2(const char *device, int rate, int channels,
                                              int bytes_per_sample, int buf_time, int nonblock)
{
    const jrn_alsa_ops_t &a = jrn_alsa_ops;
    snd_pcm_t *pcm = nullptr;
    int err = a.open(&pcm, device, SND_PCM_STREAM_CAPTURE, 0);
    if (err < 0) {
        printf("open failed: %s\n", snd_strerror(err));
        fflush(stdout);
        return nullptr;
    }
    snd_pcm_hw_params_t *params = nullptr;
    unsigned int set_rate = (unsigned int)rate, buffer_us = 0, period_us = 0;
    bool ok = a.params_malloc(&params) >= 0 && a.params_any(pcm, params) >= 0 &&
              a.params_set_access(pcm, params, SND_PCM_ACCESS_RW_INTERLEAVED) >= 0 &&
              a.params_set_format(pcm, params, jrn_alsa_format(bytes_per_sample)) >= 0 &&
              a.params_set_rate_near(pcm, params, &set_rate, nullptr) >= 0 &&
              a.params_set_channels(pcm, params, (unsigned int)channels) >= 0 &&
              a.params_get_buffer_time_max(params, &buffer_us, nullptr) >= 0;
    if (ok) {
        if ((long long)buf_time * 4000 < (long long)buffer_us)
            buffer_us = (unsigned int)buf_time * 4000;
        period_us = buffer_us / 4;
        ok = a.params_set_period_time_near(pcm, params, &period_us, nullptr) >= 0 &&
             a.params_set_buffer_time_near(pcm, params, &buffer_us, nullptr) >= 0 &&
             a.nonblock(pcm, nonblock ? 1 : 0) >= 0 && a.params_install(pcm, params) >= 0 &&
             a.prepare(pcm) >= 0;
    }
    if (params)
        a.params_free(params);
    if (!ok) {
        close_pcm(pcm);
        return nullptr;
    }
    jrn_alsa_recorder_t *r = (jrn_alsa_recorder_t *)calloc(1, sizeof(jrn_alsa_recorder_t));
    if (!r) {
        close_pcm(pcm);
        return nullptr;
    }
    r->pcm = pcm;
    r->rate = (int)set_rate;
    r->channels = channels;
    r->bytes_per_sample = bytes_per_sample;
    r->nonblock = nonblock;
    return r;
}

int jrn_alsa_recorder_read(jrn_alsa_recorder_t *r, char *data, int bytes)
{
    const jrn_alsa_ops_t &a = jrn_alsa_ops;
    int frame = r->bytes_per_sample * r->channels;
    snd_pcm_sframes_t ret = a.readi(r->pcm, data, (snd_pcm_uframes_t)(bytes / frame));
    if (ret == -EPIPE) {
        printf("***********over run\n");
        int err = a.prepare(r->pcm);
        if (err < 0) {
            a.recover(r->pcm, -EPIPE, 0);
            printf("Can't recovery from underrun, prepare failed: %s\n", snd_strerror(err));
        }
        fflush(stdout);
        a.hwsync(r->pcm);
        return -EPIPE;
    }
    if (ret == -ESTRPIPE) {
        int err;
        while ((err = a.resume(r->pcm)) == -EAGAIN)
            a.sleep_s(1);
        if (err < 0) {
            err = a.prepare(r->pcm);
            if (err < 0) {
                a.recover(r->pcm, -ESTRPIPE, 0);
                printf("Can't recovery from suspend, prepare failed: %s\n", snd_strerror(err));
                fflush(stdout);
            }
        }
        a.hwsync(r->pcm);
        return -ESTRPIPE;
    }
    if (ret < 0) {
        int err = a.recover(r->pcm, (int)ret, 0);
        if (err < 0)
            return err;
    }
    a.hwsync(r->pcm);
    return ret > 0 ? (int)ret * frame : (int)ret;
}

int jrn_alsa_recorder_stop(jrn_alsa_recorder_t *r)
{
    if (r) {
        close_pcm(r->pcm);
        free(r);
    }
    return 0;
}

jrn_record_t *jrn_record_new(jrn_record_cfg_t *cfg)
{
    jrn_record_t *record = (jrn_record_t *)calloc(1, sizeof(jrn_record_t));
    if (!record)
        return nullptr;
    record->cfg = cfg;
    if (cfg->use_gain_set) {
        jrn_record_set_mic_gain(record);
        jrn_record_set_cb_gain(record);
    }
    char device[32];
    const char *name = cfg->snd_name.data;
    if (cfg->use_get_card) {
        int card = jrn_record_get_sound_card(cfg->snd_name.data);
        if (card < 0) {
            free(record);
            return nullptr;
        }
        snprintf(device, sizeof device, "hw:%d,0", card);
        printf("==================>>>>>>>>>>>record snd_name = %s\n", device);
        fflush(stdout);
        name = device;
    }
    record->recorder = jrn_alsa_recorder_start2(name, cfg->sample_rate, cfg->channel, cfg->bytes_per_sample,
                                                cfg->buf_time, cfg->use_nonblock);
    if (!record->recorder) {
        printf(">>>>>alsa recorder start failed.\n");
        fflush(stdout);
        free(record);
        return nullptr;
    }
    int bytes =
        (int)((long long)cfg->buf_time * cfg->sample_rate * cfg->bytes_per_sample * cfg->channel / 1000);
    if (bytes < 2 * cfg->channel) {
        ysp_debug("period of %d bytes holds no frame\n", bytes);
        jrn_record_delete(record);
        return nullptr;
    }
    record->buf = ysp_strbuf_new(bytes, 1.0f);
    record->keep = (char *)malloc((size_t)cfg->channel);
    if (!record->buf || !record->keep) {
        jrn_record_delete(record);
        return nullptr;
    }
    memset(record->buf->data, 0, (size_t)bytes);
    memset(record->keep, 1, (size_t)cfg->channel);
    int nskip = 0;
    const int *skip = jrn_record_cfg_skip(cfg, &nskip);
    for (int i = 0; i < nskip; ++i)
        if (skip[i] >= 0 && skip[i] < cfg->channel)
            record->keep[skip[i]] = 0;
    return record;
}

int jrn_record_delete(jrn_record_t *record)
{
    if (record) {
        ysp_strbuf_delete(record->buf);
        free(record->keep);
        jrn_alsa_recorder_stop(record->recorder);
        free(record);
    }
    return 0;
}

int jrn_record_remove_skip(const jrn_record_t *record, char *data, int bytes)
{
    const int channels = record->cfg->channel;
    const int frames = bytes / 2 / channels;
    short *s = (short *)data;
    int kept = 0;
    for (int f = 0; f < frames; ++f)
        for (int c = 0; c < channels; ++c)
            if (record->keep[c])
                s[kept++] = s[f * channels + c];
    return 2 * kept;
}

ysp_strbuf_t *jrn_record_read(jrn_record_t *record)
{
    ysp_strbuf_t *buf = record->buf;
    int n = jrn_alsa_recorder_read(record->recorder, buf->data, buf->length);
    if (n < 1) {
        printf(">>>read bytes = %d\n", n);
        fflush(stdout);
        buf->pos = n;
        return buf;
    }
    buf->pos = jrn_record_remove_skip(record, buf->data, n);
    return buf;
}
