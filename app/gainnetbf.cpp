/*
 * Puts several speech engines behind one adapter with a single way to create, start, feed and
 * delete them. The configuration flags choose the engine, and a table of untyped operations
 * carries the calls to it. Input passes through an optional volume change and the removal of
 * skipped channels before it reaches the engine. Output comes back through callbacks that get the
 * adapter as their user pointer, and goes to the log file and the caller's notify function. On the
 * way it may be cut into fixed blocks or, for gainnet_bf3, replaced by the input's first channel
 * with long quiet stretches silenced.
 */
#include "app/gainnetbf.h"

#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "app/msg.h"
#include "app/skip_channels.h"
#include "ysp/core/debug.h"
#include "ysp/core/stats.h"

// The first flag set wins, in the order tested: with both use_gainnet_bf3 and use_gainnet_bf4 set,
// gainnet_bf3 runs and the other flag has no effect.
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

/* ---- the real engines ---- */

static void *bf3_create(jrn_gainnetbf_cfg_t *cfg)
{
    return ysp_gainnet_bf3_new(cfg->gainnet_bf3_cfg);
}

static int bf3_set_notify(void *e, jrn_gainnetbf_t *a)
{
    ysp_gainnet_bf3_set_notify((ysp_gainnet_bf3_t *)e, a, jrn_gainnetbf3_on_data);
    return ysp_gainnet_bf3_set_ssl_notify((ysp_gainnet_bf3_t *)e, a, jrn_gainnetbf_on_ssl);
}

static void *bf4_create(jrn_gainnetbf_cfg_t *cfg)
{
    return ysp_gainnet_bf4_new(cfg->gainnet_bf4_cfg);
}

// Output goes to the callback that knows about cache_len blocks, unlike gainnet_bf3, whose
// callback runs the quiet gate.
static int bf4_set_notify(void *e, jrn_gainnetbf_t *a)
{
    ysp_gainnet_bf4_set_notify((ysp_gainnet_bf4_t *)e, a, jrn_gainnetbf4_on_data);
    return ysp_gainnet_bf4_set_ssl_notify((ysp_gainnet_bf4_t *)e, a, jrn_gainnetbf4_on_ssl);
}

static void *mix_create(jrn_gainnetbf_cfg_t *cfg)
{
    ysp_mix_speech_cfg_t *mc = cfg->mix_speech_cfg;
    // The mixer's channel count comes from join_channel. The first configured microphone scale is
    // passed along with it, or 1.0 when none is configured. This has to happen before the mixer is
    // built from the same configuration.
    const float s = mc->n_mic_scale > 0 && mc->channel > 0 ? mc->mic_scale[0] : 1.0f;
    if (ysp_mix_speech_cfg_set_channel(mc, cfg->join_channel, s) != 0) {
        ysp_debug("join_channel=%d invalid\n", cfg->join_channel);
        return nullptr;
    }
    return ysp_mix_speech_new(mc);
}

static int mix_set_notify(void *e, jrn_gainnetbf_t *a)
{
    return ysp_mix_speech_set_notify((ysp_mix_speech_t *)e, a, jrn_gainnetbf_mix_speech_on_data);
}

/* An engine's typed operation as the table's untyped one. */
#define UNTYPED(E, f) [](void *e) { return f((E *)e); }
// A lambda without captures converts to a plain function pointer, so the table can hold it; the
// cast inside restores the engine type that create returned as void *.
#define UNTYPED_FEED(E, f) [](void *e, const short *d, int n, int end) { return f((E *)e, d, n, end); }

// Indexed by the engine number, so the order must follow the JRN_GAINNETBF_ values. An entry
// without create makes the adapter's construction fail. start and ssl_delay_new may be null and
// are tested before use; destroy, set_notify and feed are called untested, so an entry with create
// needs them.
const jrn_gainnetbf_engine_ops_t jrn_gainnetbf_engine_ops_real[JRN_GAINNETBF_MIX_SPEECH + 1] = {
    {}, /* none */
    {}, /* gainnet_bf: no loader */
    {bf3_create, UNTYPED(ysp_gainnet_bf3_t, ysp_gainnet_bf3_delete), bf3_set_notify, nullptr,
     UNTYPED_FEED(ysp_gainnet_bf3_t, ysp_gainnet_bf3_feed), nullptr},
    {bf4_create, UNTYPED(ysp_gainnet_bf4_t, ysp_gainnet_bf4_delete), bf4_set_notify,
     UNTYPED(ysp_gainnet_bf4_t, ysp_gainnet_bf4_start), UNTYPED_FEED(ysp_gainnet_bf4_t, ysp_gainnet_bf4_feed),
     UNTYPED(ysp_gainnet_bf4_t, ysp_gainnet_bf4_ssl_delay_new)},
    {}, /* gainnet_bf6: no constructor */
    {mix_create, UNTYPED(ysp_mix_speech_t, ysp_mix_speech_delete), mix_set_notify,
     UNTYPED(ysp_mix_speech_t, ysp_mix_speech_start), UNTYPED_FEED(ysp_mix_speech_t, ysp_mix_speech_feed),
     nullptr},
};

#undef UNTYPED
#undef UNTYPED_FEED

// A writable copy, and the one the adapter really uses. Adapters keep a pointer into it, so
// changing an entry also affects those already built.
jrn_gainnetbf_engine_ops_t jrn_gainnetbf_engine_ops[JRN_GAINNETBF_MIX_SPEECH + 1] = {
    jrn_gainnetbf_engine_ops_real[0], jrn_gainnetbf_engine_ops_real[1], jrn_gainnetbf_engine_ops_real[2],
    jrn_gainnetbf_engine_ops_real[3], jrn_gainnetbf_engine_ops_real[4], jrn_gainnetbf_engine_ops_real[5],
};

/* ---- the adapter ---- */

/* The deciding selection's loaded configuration, or null. */
static const void *engine_cfg(const jrn_gainnetbf_t *a)
{
    switch (a->engine) {
    case JRN_GAINNETBF_BF3:
        return a->cfg->gainnet_bf3_cfg;
    case JRN_GAINNETBF_BF4:
        return a->cfg->gainnet_bf4_cfg;
    case JRN_GAINNETBF_MIX_SPEECH:
        return a->cfg->mix_speech_cfg;
    default:
        return nullptr;
    }
}

/* The channel count the engine takes; the mixer's after its set-up. */
static int engine_channel(const jrn_gainnetbf_t *a)
{
    switch (a->engine) {
    case JRN_GAINNETBF_BF3:
        return a->cfg->gainnet_bf3_cfg->channel;
    case JRN_GAINNETBF_BF4:
        return a->cfg->gainnet_bf4_cfg->channel;
    default:
        return a->cfg->mix_speech_cfg->channel;
    }
}

// Indexed by the engine number, like the operations table.
static const char *const kEngineName[] = {
    "", "gainnet_bf", "gainnet_bf3", "gainnet_bf4", "gainnet_bf6", "mix_speech"};

// Leaves a partly filled adapter behind on failure; the caller deletes it, including an engine
// that was built before the channel check failed.
static int new_engine(jrn_gainnetbf_t *a)
{
    switch (a->engine) {
    case JRN_GAINNETBF_BF:
    case JRN_GAINNETBF_BF6:
        ysp_debug("%s cannot be created\n", kEngineName[a->engine]);
        return -1;
    case JRN_GAINNETBF_NONE:
        ysp_debug("no engine selected\n");
        return -1;
    default:
        break;
    }
    if (!engine_cfg(a)) {
        ysp_debug("%s cfg missing\n", kEngineName[a->engine]);
        return -1;
    }
    /* Written before the engine is built: it decides whether the engine
     * builds its localiser now or leaves it to the first feed. */
    if (a->engine == JRN_GAINNETBF_BF4 && a->cfg->use_ssl_delay != -1)
        a->cfg->gainnet_bf4_cfg->use_ssl_delay = a->cfg->use_ssl_delay & 1;
    a->ops = &jrn_gainnetbf_engine_ops[a->engine];
    if (!a->ops->create)
        return -1;
    a->eng = a->ops->create(a->cfg);
    if (!a->eng)
        return -1;
    a->ops->set_notify(a->eng, a);
    a->channel = engine_channel(a);
    // Feeding divides by the channel count, so zero must not get past this point.
    if (a->channel < 1) {
        ysp_debug("channel=%d invalid\n", a->channel);
        return -1;
    }
    return 0;
}

/* The gate's segment in bytes, or -1 (with a message) when it is empty, and
 * the walk would never end, or too long to be held. */
static int gate_segment(const jrn_gainnetbf_cfg_t *cfg)
{
    // The unit is 16 samples of two bytes, which is 1 ms at 16 kHz: 10 gives 320 bytes. The upper
    // bound keeps the product within half of INT_MAX.
    if (cfg->energy_thr_time < 1 || cfg->energy_thr_time > INT_MAX / 64) {
        ysp_debug("energy_thr_time=%d invalid\n", cfg->energy_thr_time);
        return -1;
    }
    return cfg->energy_thr_time * 32;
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

// The configuration is kept by pointer and also written to, so it must outlive the adapter. After
// the first failure ret skips the remaining steps.
jrn_gainnetbf_t *jrn_gainnetbf_new(jrn_gainnetbf_cfg_t *cfg)
{
    if (!cfg) {
        ysp_debug("cfg is null\n");
        return nullptr;
    }
    // Zeroed memory lets the delete function tell which parts of a half-built adapter exist.
    auto *a = (jrn_gainnetbf_t *)calloc(1, sizeof(jrn_gainnetbf_t));
    if (!a)
        return nullptr;
    a->cfg = cfg;
    a->engine = choose_engine(cfg);
    int ret = new_engine(a);
    if (ret == 0 && cfg->use_cachebuf && cfg->cache_len < 1) {
        ysp_debug("cache_len=%d invalid\n", cfg->cache_len);
        ret = -1;
    }
    if (ret == 0 && cfg->use_min_sil) {
        const int seg = gate_segment(cfg);
        a->gate_zero = seg > 0 ? (char *)calloc(1, (size_t)seg) : nullptr;
        if (!a->gate_zero)
            ret = -1;
    }
    if (ret == 0) {
        a->keep = jrn_skip_channels_keep(cfg->skip_channels, cfg->n_skip_channels, a->channel);
        if (!a->keep)
            ret = -1;
    }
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
    // Log files are opened last and cannot fail the construction. The input log has the engine's
    // channel count because it is written after skipped channels are removed; the output log is
    // mono.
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
    // ops is set before eng, so a non-null engine implies a valid table entry.
    if (a->eng)
        a->ops->destroy(a->eng);
    free(a->keep);
    ysp_strbuf_delete(a->work_buf);
    ysp_strbuf_delete(a->gate_in);
    ysp_strbuf_delete(a->out_buf);
    free(a->gate_zero);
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
    // Zero or positive angles replace those in the engine's own configuration, and negative ones
    // leave it as loaded. They are written before the engine's start runs.
    if (a->engine == JRN_GAINNETBF_BF4) {
        const jrn_gainnetbf_cfg_t *cfg = a->cfg;
        ysp_gainnet_bf4_cfg_t *c = cfg->gainnet_bf4_cfg;
        if (cfg->theta >= 0)
            c->theta = cfg->theta;
        if (cfg->phi >= 0)
            c->phi = cfg->phi;
        if (cfg->theta_range >= 0)
            c->theta_range = cfg->theta_range;
    }
    if (a->ops->start)
        a->ops->start(a->eng);
    return 0;
}

/* Appends channel 0 of each compacted frame to the gate's input. */
static void gate_push(jrn_gainnetbf_t *a, const short *pcm, int frames)
{
    if (ysp_strbuf_expand(a->gate_in, frames * 2) != 0)
        return;
    short *to = (short *)(a->gate_in->data + a->gate_in->pos);
    for (int t = 0; t < frames; ++t)
        to[t] = pcm[(size_t)t * a->channel];
    a->gate_in->pos += frames * 2;
}

int jrn_gainnetbf_feed(jrn_gainnetbf_t *a, char *data, int bytes, int is_end)
{
    const jrn_gainnetbf_cfg_t *cfg = a->cfg;
    // The flag is set before the call, so the localiser is requested once, at the first feed,
    // whatever the result.
    if (a->engine == JRN_GAINNETBF_BF4 && !a->ssl_delay_done && cfg->gainnet_bf4_cfg->use_ssl_delay) {
        a->ssl_delay_done = 1;
        if (a->ops->ssl_delay_new)
            a->ops->ssl_delay_new(a->eng);
    }
    if (bytes > 0 && data) {
        // The volume change is given the caller's own buffer; the later steps work on the copy in
        // work_buf.
        if (cfg->mic_shift != 1.0f)
            jrn_data_change_vol((short *)data, bytes, cfg->mic_shift);
        a->work_buf->pos = 0;
        if (ysp_strbuf_push(a->work_buf, data, bytes) != 0)
            return 0;
        if (cfg->n_skip_channels >= 1)
            a->work_buf->pos = jrn_skip_channels_compact((short *)a->work_buf->data, a->work_buf->pos,
                                                         a->keep, a->channel, cfg->n_skip_channels);
        if (a->in_wav && a->work_buf->pos > 0)
            ysp_wavfile_write(a->in_wav, a->work_buf->data, a->work_buf->pos);
        // Bytes to 16-bit samples to frames: 1280 bytes at 4 channels are 160 frames.
        const int frames = a->work_buf->pos / 2 / a->channel;
        /* The gate's input belongs to bf3's output path: only there is it
         * consumed. */
        if (cfg->use_min_sil && a->engine == JRN_GAINNETBF_BF3)
            gate_push(a, (const short *)a->work_buf->data, frames);
        // The gate's input is filled before this call, so output raised during it already finds
        // the matching samples.
        a->ops->feed(a->eng, (const short *)a->work_buf->data, frames, 0);
    }
    // The end is a separate call without samples, so it reaches the engine even when this feed
    // brought no data.
    if (is_end)
        a->ops->feed(a->eng, nullptr, 0, 1);
    return 0;
}

static void hand_on(jrn_gainnetbf_t *a, const void *pcm, int bytes)
{
    // Without a callback the output is dropped here. Lengths are in bytes from this point on,
    // while the engines count samples.
    if (a->notify)
        a->notify(a->notify_ths, (short *)pcm, bytes);
}

void jrn_gainnetbf_on_data(void *user, const short *pcm, int n)
{
    auto *a = (jrn_gainnetbf_t *)user;
    if (a->out_wav)
        ysp_wavfile_write(a->out_wav, pcm, n * 2);
    hand_on(a, pcm, n * 2);
}

void jrn_gainnetbf4_on_data(void *user, const short *pcm, int n)
{
    auto *a = (jrn_gainnetbf_t *)user;
    if (!a->cfg->use_cachebuf) {
        jrn_gainnetbf_on_data(user, pcm, n);
        return;
    }
    const int bytes = n * 2;
    if (a->out_wav)
        ysp_wavfile_write(a->out_wav, pcm, bytes);
    if (ysp_strbuf_push(a->out_buf, pcm, bytes) != 0)
        return;
    /* Every whole block held goes out, so that blocks shorter than one
     * output call do not pile up. */
    const int len = a->cfg->cache_len;
    // With cache_len 640 and calls of 256 samples, the first 512 bytes wait; the second call makes
    // 1024, sends 640 and keeps 384. Construction refuses a cache_len below 1, with which this
    // loop would not end.
    while (a->out_buf->pos >= len) {
        hand_on(a, a->out_buf->data, len);
        ysp_strbuf_pop(a->out_buf, nullptr, len);
    }
}

void jrn_gainnetbf_mix_speech_on_data(void *user, short *pcm, int n)
{
    jrn_gainnetbf4_on_data(user, pcm, n);
}

void jrn_gainnetbf3_on_data(void *user, const short *pcm, int n)
{
    auto *a = (jrn_gainnetbf_t *)user;
    const jrn_gainnetbf_cfg_t *cfg = a->cfg;
    if (!cfg->use_min_sil) {
        jrn_gainnetbf_on_data(user, pcm, n);
        return;
    }
    /* The engine's hop only paces the gate; what goes on is the input. Every
     * segment walked is removed, so each input sample goes out once. */
    const int seg = cfg->energy_thr_time * 32;
    int pos = 0;
    // The comparison is strict, so one exact segment waits for more input: with 960 bytes held and
    // 320 per segment, two go out and 320 bytes stay.
    while (a->gate_in->pos - pos > seg) {
        const short *s = (const short *)(a->gate_in->data + pos);
        const float e = ysp_short_energy(s, seg / 2);
        if (cfg->use_energy_debug) {
            printf("========>>energy=[%f] / energy_threshold=[%f]\n", e, cfg->energy_thr);
            fflush(stdout);
        }
        // With energy_thr_count 3, the first three quiet segments in a row pass unchanged and the
        // fourth onwards become zeros of equal length, so timing is kept. A segment at or above
        // the threshold resets the count.
        if (e < cfg->energy_thr) {
            // Stopping at INT_MAX avoids an overflow, after which a long silence could count as
            // short again.
            if (a->gate_count < INT_MAX)
                ++a->gate_count;
            ysp_strbuf_push(a->out_buf,
                            a->gate_count <= cfg->energy_thr_count ? (const char *)s : a->gate_zero, seg);
        } else {
            a->gate_count = 0;
            ysp_strbuf_push(a->out_buf, s, seg);
        }
        pos += seg;
    }
    // Removed in one go after the walk, because s points into this buffer while segments are
    // copied.
    if (pos > 0)
        ysp_strbuf_pop(a->gate_in, nullptr, pos);
    // Everything gathered in this call leaves as one block, and out_buf is empty again for the
    // next.
    if (a->out_buf->pos > 0) {
        if (a->out_wav)
            ysp_wavfile_write(a->out_wav, a->out_buf->data, a->out_buf->pos);
        hand_on(a, a->out_buf->data, a->out_buf->pos);
        a->out_buf->pos = 0;
    }
}

// Localisation results are accepted and dropped, here and in the gainnet_bf4 variant below.
void jrn_gainnetbf_on_ssl(void *, ysp_ssl_extp_t *, int, int, int) {}

void jrn_gainnetbf4_on_ssl(void *, ysp_ssl_extp_t *, int, float, float) {}
