#include "app/gainnetbf.h"

#include <stdlib.h>
#include <string.h>

#include "app/msg.h"
#include "app/skip_channels.h"
#include "ysp/core/debug.h"

static int choose_engine(const jrn_gainnetbf_cfg_t *cfg)
{
    if (cfg->use_gainnet_bf)
        return JRN_GAINNETBF_BF;
    if (cfg->use_gainnet_bf3)
        return JRN_GAINNETBF_BF3;
    if (cfg->use_gainnet_bf4)
        return JRN_GAINNETBF_BF4;
    if (cfg->use_gainnet_bf6)
        return JRN_GAINNETBF_BF6;
    if (cfg->use_mix_speech)
        return JRN_GAINNETBF_MIX_SPEECH;
    return JRN_GAINNETBF_NONE;
}

static int new_mix_speech(jrn_gainnetbf_t *a)
{
    ysp_mix_speech_cfg_t *mc = a->cfg->mix_speech_cfg;
    if (!mc) {
        ysp_debug("mix_speech cfg missing\n");
        return -1;
    }
    const float s = mc->n_mic_scale > 0 && mc->channel > 0 ? mc->mic_scale[0] : 1.0f;
    if (ysp_mix_speech_cfg_set_channel(mc, a->cfg->join_channel, s) != 0) {
        ysp_debug("join_channel=%d invalid\n", a->cfg->join_channel);
        return -1;
    }
    a->mix_speech = ysp_mix_speech_new(mc);
    if (!a->mix_speech)
        return -1;
    ysp_mix_speech_set_notify(a->mix_speech, a, jrn_gainnetbf_mix_speech_on_data);
    a->channel = mc->channel;
    return 0;
}

static int build_keep(jrn_gainnetbf_t *a)
{
    a->keep = jrn_skip_channels_keep(a->cfg->skip_channels, a->cfg->n_skip_channels, a->channel);
    return a->keep ? 0 : -1;
}

/* A writer on path, or null when the file does not open: logging to it is
 * then skipped without a word. */
static ysp_wavfile_t *open_wav(const ysp_string_t *path, int channels)
{
    ysp_wavfile_t *w = ysp_wavfile_new(16000);
    if (!w)
        return nullptr;
    if (ysp_wavfile_set_channel(w, channels) != 0 || !path->data || ysp_wavfile_open(w, path->data) != 0) {
        ysp_wavfile_delete(w);
        return nullptr;
    }
    return w;
}

jrn_gainnetbf_t *jrn_gainnetbf_new(jrn_gainnetbf_cfg_t *cfg)
{
    if (!cfg) {
        ysp_debug("cfg is null\n");
        return nullptr;
    }
    auto *a = (jrn_gainnetbf_t *)calloc(1, sizeof(jrn_gainnetbf_t));
    if (!a)
        return nullptr;
    a->cfg = cfg;
    a->engine = choose_engine(cfg);
    int ret = -1;
    switch (a->engine) {
    case JRN_GAINNETBF_MIX_SPEECH:
        ret = new_mix_speech(a);
        break;
    case JRN_GAINNETBF_BF3:
    case JRN_GAINNETBF_BF4:
        /* Their configurations are never loaded yet, so nothing can run. */
        ysp_debug("gainnet_bf%d cfg missing\n", a->engine == JRN_GAINNETBF_BF3 ? 3 : 4);
        break;
    case JRN_GAINNETBF_BF:
    case JRN_GAINNETBF_BF6:
        ysp_debug("gainnet_bf%s cannot be created\n", a->engine == JRN_GAINNETBF_BF ? "" : "6");
        break;
    default:
        ysp_debug("no engine selected\n");
        break;
    }
    if (ret == 0 && cfg->use_cachebuf && cfg->cache_len < 1) {
        ysp_debug("cache_len=%d invalid\n", cfg->cache_len);
        ret = -1;
    }
    if (ret == 0)
        ret = build_keep(a);
    if (ret == 0) {
        a->work_buf = ysp_strbuf_new(1024, 1.0f);
        a->gate_in = ysp_strbuf_new(3200, 1.0f);
        a->out_buf = ysp_strbuf_new(1024, 1.0f);
        if (!a->work_buf || !a->gate_in || !a->out_buf)
            ret = -1;
    }
    if (ret != 0) {
        jrn_gainnetbf_delete(a);
        return nullptr;
    }
    if (cfg->use_log_wav) {
        a->in_wav = open_wav(&cfg->input_fn, a->channel);
        a->out_wav = open_wav(&cfg->out_fn, 1);
    }
    a->gate_count = 0;
    return a;
}

int jrn_gainnetbf_delete(jrn_gainnetbf_t *a)
{
    if (!a)
        return 0;
    ysp_mix_speech_delete(a->mix_speech);
    free(a->keep);
    ysp_strbuf_delete(a->work_buf);
    ysp_strbuf_delete(a->gate_in);
    ysp_strbuf_delete(a->out_buf);
    if (a->in_wav)
        ysp_wavfile_delete(a->in_wav);
    if (a->out_wav)
        ysp_wavfile_delete(a->out_wav);
    free(a);
    return 0;
}

int jrn_gainnetbf_set_notify(jrn_gainnetbf_t *a, void *user, jrn_gainnetbf_notify_f fn)
{
    a->notify_ths = user;
    a->notify = fn;
    return 0;
}

int jrn_gainnetbf_start(jrn_gainnetbf_t *a)
{
    if (a->mix_speech)
        ysp_mix_speech_start(a->mix_speech);
    return 0;
}

int jrn_gainnetbf_feed(jrn_gainnetbf_t *a, char *data, int bytes, int is_end)
{
    const jrn_gainnetbf_cfg_t *cfg = a->cfg;
    if (bytes > 0 && data) {
        if (cfg->mic_shift != 1.0f)
            jrn_data_change_vol((short *)data, bytes, cfg->mic_shift);
        a->work_buf->pos = 0;
        if (ysp_strbuf_push(a->work_buf, data, bytes) != 0)
            return 0;
        if (cfg->n_skip_channels >= 1)
            a->work_buf->pos = jrn_skip_channels_compact((short *)a->work_buf->data, a->work_buf->pos, a->keep,
                                                         a->channel, cfg->n_skip_channels);
        if (a->in_wav && a->work_buf->pos > 0)
            ysp_wavfile_write(a->in_wav, a->work_buf->data, a->work_buf->pos);
        /* The energy gate's input belongs to bf3's output path: only that
         * engine consumes it. */
        const int frames = a->work_buf->pos / 2 / a->channel;
        if (a->mix_speech)
            ysp_mix_speech_feed(a->mix_speech, (const short *)a->work_buf->data, frames, 0);
    }
    if (is_end && a->mix_speech)
        ysp_mix_speech_feed(a->mix_speech, nullptr, 0, 1);
    return 0;
}

void jrn_gainnetbf_mix_speech_on_data(void *user, short *pcm, int n)
{
    auto *a = (jrn_gainnetbf_t *)user;
    const int bytes = n * 2;
    if (a->out_wav)
        ysp_wavfile_write(a->out_wav, pcm, bytes);
    if (!a->cfg->use_cachebuf) {
        if (a->notify)
            a->notify(a->notify_ths, pcm, bytes);
        return;
    }
    if (ysp_strbuf_push(a->out_buf, pcm, bytes) != 0)
        return;
    /* Every whole block held goes out, so that blocks shorter than one
     * output call do not pile up. */
    const int len = a->cfg->cache_len;
    while (a->out_buf->pos >= len) {
        if (a->notify)
            a->notify(a->notify_ths, (short *)a->out_buf->data, len);
        ysp_strbuf_pop(a->out_buf, nullptr, len);
    }
}
