/*
 * Puts one of three engines behind a single interface for blocks of interleaved 16-bit samples. A
 * block gets its gains, loses its skipped channels and goes to the engine, whose callbacks pass
 * mono output and directions on to the notify hooks. In cache mode the output is collected first
 * and handed over in pieces matched to the input. The order is new, hooks, start, feeds, delete;
 * the configuration is kept by pointer, must outlive the adapter, and may have its skip list
 * replaced.
 */
#include "app/vboxebf.h"

#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "app/msg.h"
#include "app/skip_channels.h"
#include "ysp/core/debug.h"
#include "ysp/engines/engine_kit.h"

namespace {

// If several flags are set, 6 wins over 4; with none of them set the choice is 3.
int choose_kind(const jrn_vboxebf_cfg_t *cfg)
{
    if (cfg->use_vboxebf6)
        return JRN_VBOXEBF6;
    if (cfg->use_vboxebf4)
        return JRN_VBOXEBF4;
    return JRN_VBOXEBF3;
}

/* What the adapter reads of the chosen engine's configuration. */
struct EngineShape {
    int channel, rate, wins;
    bool derive; /* the kind derives its skip list */
    int m, n, s, p;
};

// A template because the two configuration types are unrelated but use the same field names.
template <class C> EngineShape shape_of(const C *e, bool derive)
{
    return {e->channel, e->rate, e->wins, derive, e->mchannel, e->nmicchannel, e->schannel, e->nspchannel};
}

bool engine_shape(const jrn_vboxebf_cfg_t *cfg, int kind, EngineShape *out)
{
    switch (kind) {
    case JRN_VBOXEBF3:
        if (!cfg->vboxebf3_cfg)
            return false;
        *out = shape_of(cfg->vboxebf3_cfg, true);
        return true;
    case JRN_VBOXEBF4:
        if (!cfg->vboxebf4_cfg)
            return false;
        *out = shape_of(cfg->vboxebf4_cfg, true);
        return true;
    default:
        if (!cfg->vboxebf6_cfg)
            return false;
        // The four zeros are never read, since derive is false for this kind.
        const ysp_vboxebf6_cfg_t *e = cfg->vboxebf6_cfg;
        *out = {e->channel, e->rate, e->wins, false, 0, 0, 0, 0};
        return true;
    }
}

// Returns a reference, so jrn_vboxebf_new can store the engine in the field that belongs to the
// kind.
void *&engine_slot(jrn_vboxebf_t *a)
{
    return a->kind == JRN_VBOXEBF6 ? a->vboxebf6 : a->kind == JRN_VBOXEBF4 ? a->vboxebf4 : a->vboxebf3;
}

void *engine_of(const jrn_vboxebf_t *a)
{
    return a->kind == JRN_VBOXEBF6 ? a->vboxebf6 : a->kind == JRN_VBOXEBF4 ? a->vboxebf4 : a->vboxebf3;
}

/* Replaces the configured skip list by the engine-derived one. */
int apply_derived_skip(jrn_vboxebf_cfg_t *cfg, const EngineShape &sh)
{
    if (!sh.derive || cfg->use_manual || sh.m < sh.n)
        return 0;
    if (sh.m - sh.n > INT_MAX - 5) {
        ysp_debug("mchannel=%d invalid\n", sh.m);
        return -1;
    }
    // Room for the m - n channels plus the one extra that jrn_vboxebf_derive_skip may append; m =
    // 8 and n = 6 give 5 entries.
    const int cap = (sh.m - sh.n > 4 ? sh.m - sh.n : 4) + 1;
    int *list = (int *)malloc(sizeof(int) * (size_t)cap);
    if (!list)
        return -1;
    // Freed only once the new list exists, so a failed allocation leaves the configuration intact.
    // The new list belongs to cfg and stays there after the adapter is deleted.
    free(cfg->skip_channels);
    cfg->skip_channels = list;
    cfg->n_skip_channels = jrn_vboxebf_derive_skip(sh.m, sh.n, sh.s, sh.p, list);
    return 0;
}

/* A writer of channels at rate on dir/name, or null after the failure line.
 * The path is as long as the directory needs. */
ysp_wavfile_t *open_wav(const jrn_vboxebf_cfg_t *cfg, const char *name, int rate, int channels)
{
    const ysp_string_t &dir = cfg->cache_fn;
    // Built from data and length, so the directory needs no terminator.
    std::string path(dir.data ? dir.data : "", dir.data && dir.len > 0 ? (size_t)dir.len : 0);
    path += "/";
    path += name;
    path += ".wav";
    ysp_wavfile_t *w = ysp_wavfile_new(rate);
    ysp_debug("%s:===>[%s]\n", name, path.c_str());
    if (!w || ysp_wavfile_open(w, path.c_str()) != 0) {
        if (w)
            ysp_wavfile_delete(w);
        ysp_debug("=====================>>>>>%s wav open faild\n", name);
        return nullptr;
    }
    w->interval = 0;
    ysp_wavfile_set_channel(w, channels);
    return w;
}

/* The cache-mode path on a block already in the engine's layout. */
void feed2_compacted(jrn_vboxebf_t *a, char *data, int bytes, int is_end)
{
    const jrn_vboxebf_cfg_t *cfg = a->cfg;
    void *e = engine_of(a);
    if (bytes > 0) {
        // A short first block is preceded by zeros, so the engine gets prime_bytes in total: with
        // 8192 due and 2048 given, 6144 zero bytes go in first. The flag has to drop before the
        // recursive call, whose block is also shorter than prime_bytes and would otherwise recurse
        // without end.
        if (a->prime_pending && bytes < a->prime_bytes) {
            a->prime_pending = 0;
            feed2_compacted(a, a->prime_buf, a->prime_bytes - bytes, 0);
        }
        if (cfg->use_log_wav && a->mic_wav)
            ysp_wavfile_write(a->mic_wav, data, bytes);
        a->ops->feed(e, (short *)data, bytes / 2 / a->channel, 0);
    }
    if (is_end)
        a->ops->feed(e, nullptr, 0, 1);
    // Output is one channel wide, so 2048 bytes in on 8 channels make 256 bytes due. If less is
    // cached, nothing is delivered and the bytes wait for a later call. A call without input makes
    // out 0 and the hook receives an empty block.
    const int out = bytes / a->channel;
    if (a->cache_buf->pos >= out) {
        if (a->notify)
            a->notify(a->notify_ths, (short *)a->cache_buf->data, out);
        // Popped after the hook returns, because the hook is given a pointer into the cache.
        ysp_strbuf_pop(a->cache_buf, nullptr, out);
    }
}

/* Gains, then the skip channels out; the block's new length. */
int prepare(jrn_vboxebf_t *a, char *data, int bytes)
{
    const jrn_vboxebf_cfg_t *cfg = a->cfg;
    const int n_skip = cfg->n_skip_channels;
    // The gains come before compaction, while the block still has all its channels: with 6 engine
    // channels, 2 skipped and 2 for the loudspeaker, that is 6 microphone and 2 loudspeaker
    // channels. Both steps rewrite the caller's block in place.
    if (cfg->mic_shift != 1.0f || cfg->spk_shift != 1.0f)
        jrn_data_change_vol2((short *)data, bytes, a->channel + n_skip - cfg->spk_channel, cfg->spk_channel,
                             cfg->mic_shift, cfg->spk_shift);
    if (n_skip >= 1)
        bytes = jrn_skip_channels_compact((short *)data, bytes, a->keep, a->channel, n_skip);
    return bytes;
}

// An engine that lacks a setter has a null entry in its table, and the setting is then passed
// over. The value's type must match the setter's parameter exactly, or deduction fails to compile.
template <class... A> void apply_if(void (*fn)(void *, A...), void *e, A... v)
{
    if (fn)
        fn(e, v...);
}

} // namespace

// Writes up to m - n + 1 entries to out. A difference of 2 to 4 takes a fixed row, other
// differences the channels from n upwards. If s exceeds p, one more is appended, however large the
// excess: m = 8, n = 6, s = 2, p = 1 gives 0, 5, 7, while m = 6, n = 5 with s = p gives just 5.
int jrn_vboxebf_derive_skip(int m, int n, int s, int p, int *out)
{
    if (m < n)
        return -1;
    const int k = m - n;
    static const int rows[3][5] = {{0, 5, 7}, {0, 1, 7, 9}, {0, 1, 6, 7, 9}};
    int count;
    int extra;
    if (k >= 2 && k <= 4) {
        const int *row = rows[k - 2];
        for (int i = 0; i < k; ++i)
            out[i] = row[i];
        count = k;
        extra = row[k];
    } else {
        for (int i = 0; i < k; ++i)
            out[i] = n + i;
        count = k;
        extra = n + k;
    }
    if (s > p)
        out[count++] = extra;
    return count;
}

jrn_vboxebf_t *jrn_vboxebf_new(jrn_vboxebf_cfg_t *cfg)
{
    if (!cfg) {
        ysp_debug("cfg is null\n");
        return nullptr;
    }
    auto *a = (jrn_vboxebf_t *)calloc(1, sizeof(jrn_vboxebf_t));
    if (!a)
        return nullptr;
    a->cfg = cfg;
    a->kind = choose_kind(cfg);
    a->ops = jrn_vboxebf_engine_ops(a->kind);
    EngineShape sh{};
    if (!engine_shape(cfg, a->kind, &sh)) {
        ysp_debug("%s cfg missing\n", a->ops->name);
        free(a);
        return nullptr;
    }
    engine_slot(a) = a->ops->engine_new(cfg);
    if (!engine_slot(a)) {
        ysp_debug("%s new failed\n", a->ops->name);
        // A plain free is enough up to here, as the adapter owns nothing else yet; later failures
        // go through jrn_vboxebf_delete.
        free(a);
        return nullptr;
    }
    void *e = engine_of(a);
    a->ops->set_notify(e, a, jrn_vboxebf_on_data);
    a->ops->set_eng_notify(e, a, jrn_vboxebf_on_eng);
    // Only kind 3 reports directions; the other kinds get a callback that drops them.
    a->ops->set_ssl_notify(e, a, a->kind == JRN_VBOXEBF3 ? jrn_vboxebf_on_ssl2 : jrn_vboxebf_on_ssl_new);
    a->channel = sh.channel;
    a->rate = sh.rate;
    int ret = 0;
    // Dividing INT_MAX tests the product wins * channel without overflowing it. A channel count of
    // at least 1 also protects the divisions in the feed functions.
    if (sh.channel < 1 || sh.wins < 1 || sh.wins > INT_MAX / sh.channel || sh.rate < 1) {
        ysp_debug("channel=%d wins=%d rate=%d invalid\n", sh.channel, sh.wins, sh.rate);
        ret = -1;
    }
    if (ret == 0) {
        a->prime_bytes = sh.wins * sh.channel;
        a->prime_buf = (char *)calloc((size_t)a->prime_bytes, 1);
        if (!a->prime_buf)
            ret = -1;
    }
    // Must precede the keep table, which is built from the final skip list.
    if (ret == 0)
        ret = apply_derived_skip(cfg, sh);
    // Keeps twice the sum of engine and skipped channels, the bytes of one input frame, inside the
    // int range.
    if (ret == 0 && cfg->n_skip_channels > INT_MAX / 2 - a->channel) {
        ysp_debug("n_skip_channels=%d invalid\n", cfg->n_skip_channels);
        ret = -1;
    }
    if (ret == 0 && !(a->keep = jrn_skip_channels_keep(cfg->skip_channels, cfg->n_skip_channels, a->channel)))
        ret = -1;
    if (ret == 0 && !(a->cache_buf = ysp_strbuf_new(1024, 1.0f)))
        ret = -1;
    if (ret != 0) {
        jrn_vboxebf_delete(a);
        return nullptr;
    }
    // Started after the last step that can fail, so the error path above never meets a running
    // thread. A failed start is not fatal: delay_started stays 0 and delete does not join.
    if (cfg->use_ssl_delay == 1) {
        ysp_thread_init(&a->delay_thread, jrn_vboxebf_ssl_delay_entry, a);
        a->delay_started = ysp_thread_start(&a->delay_thread) == 0;
        if (!a->delay_started)
            ysp_debug("ssl delay thread start failed\n");
    }
    // A recorder that fails to open stays null and is skipped at each write; the adapter works
    // without it.
    if (cfg->use_log_wav) {
        a->mic_wav = open_wav(cfg, "mic", a->rate, a->channel);
        a->echo_wav = open_wav(cfg, "echo", a->rate, 1);
    }
    return a;
}

int jrn_vboxebf_delete(jrn_vboxebf_t *a)
{
    if (!a)
        return 0;
    // The thread uses the engine, so it is joined before the engine goes. The engine in turn goes
    // before the cache and the recorders, which its data callback writes to.
    if (a->delay_started)
        ysp_thread_join(&a->delay_thread);
    if (void *e = engine_of(a))
        a->ops->engine_delete(e);
    free(a->prime_buf);
    free(a->keep);
    ysp_strbuf_delete(a->cache_buf);
    if (a->mic_wav)
        ysp_wavfile_delete(a->mic_wav);
    if (a->echo_wav)
        ysp_wavfile_delete(a->echo_wav);
    free(a);
    return 0;
}

int jrn_vboxebf_set_notify(jrn_vboxebf_t *a, void *user, jrn_vboxebf_notify_f fn)
{
    a->notify_ths = user;
    a->notify = fn;
    return 0;
}

int jrn_vboxebf_set_notify3(jrn_vboxebf_t *a, void *user, jrn_vboxebf_notify3_f fn)
{
    a->notify3_ths = user;
    a->notify3 = fn;
    return 0;
}

// A setting of -1 leaves the engine's own value alone. All others are applied before the engine
// starts, and priming is armed anew on every start, though only cache mode acts on it.
int jrn_vboxebf_start(jrn_vboxebf_t *a)
{
    const jrn_vboxebf_cfg_t *cfg = a->cfg;
    const jrn_vboxebf_engine_ops_t *ops = a->ops;
    void *e = engine_of(a);
    if (cfg->mic_volume != -1.0f)
        apply_if(ops->set_micvolume, e, cfg->mic_volume);
    if (cfg->agc_enable != -1)
        apply_if(ops->set_agcenable, e, cfg->agc_enable);
    if (cfg->echo_enable != -1)
        apply_if(ops->set_echoenable, e, cfg->echo_enable);
    if (cfg->denoise_enable != -1)
        apply_if(ops->set_denoiseenable, e, cfg->denoise_enable);
    // Kind 4 is not given these four settings, even when they are configured.
    if (a->kind != JRN_VBOXEBF4) {
        if (cfg->suppress != -1.0f)
            apply_if(ops->set_denoisesuppress, e, cfg->suppress);
        /* The integer part, saturated: a plain cast past the int range is undefined. */
        if (cfg->agc_level != -1.0f)
            apply_if(ops->set_agclevel, e, ysp_engine_trunc(cfg->agc_level));
        if (cfg->ans_level != -1)
            apply_if(ops->set_denoiselevel, e, cfg->ans_level);
        if (cfg->aec_level != -1)
            apply_if(ops->set_echolevel, e, cfg->aec_level);
    }
    if (a->kind == JRN_VBOXEBF3 && cfg->ssl_enable != -1)
        apply_if(ops->set_sslenable, e, cfg->ssl_enable);
    ops->start(e);
    a->prime_pending = 1;
    return 0;
}

// In direct mode output reaches the hook from the engine's data callback, with no cache between.
// The end of the stream is a separate, empty engine call, so a last block with data is fed in full
// first.
int jrn_vboxebf_feed(jrn_vboxebf_t *a, char *data, int bytes, int is_end)
{
    if (a->cfg->use_cache_mode)
        return jrn_vboxebf_on_feed2(a, data, bytes, is_end);
    void *e = engine_of(a);
    if (bytes > 0 && data) {
        bytes = prepare(a, data, bytes);
        if (a->cfg->use_log_wav && a->mic_wav && bytes > 0)
            ysp_wavfile_write(a->mic_wav, data, bytes);
        a->ops->feed(e, (short *)data, bytes / 2 / a->channel, 0);
    }
    if (is_end)
        a->ops->feed(e, nullptr, 0, 1);
    return 0;
}

int jrn_vboxebf_on_feed2(jrn_vboxebf_t *a, char *data, int bytes, int is_end)
{
    if (bytes > 0 && data)
        bytes = prepare(a, data, bytes);
    else
        bytes = 0;
    feed2_compacted(a, data, bytes, is_end);
    return 0;
}

// Recording comes before the gain, so the echo file holds the engine's own level. In cache mode
// the samples only wait here, and feed2_compacted delivers them.
void jrn_vboxebf_on_data(void *user, short *pcm, int n)
{
    auto *a = (jrn_vboxebf_t *)user;
    const jrn_vboxebf_cfg_t *cfg = a->cfg;
    const int bytes = 2 * n;
    if (cfg->use_log_wav && a->echo_wav && bytes > 0)
        ysp_wavfile_write(a->echo_wav, pcm, bytes);
    if (cfg->echo_shift != 1.0f)
        jrn_data_change_vol(pcm, bytes, cfg->echo_shift);
    if (cfg->use_cache_mode) {
        ysp_strbuf_push(a->cache_buf, pcm, bytes);
        return;
    }
    if (a->notify)
        a->notify(a->notify_ths, pcm, bytes);
}

void jrn_vboxebf_on_ssl2(void *user, ysp_ssl_extp_t *items, int count, float, float)
{
    auto *a = (jrn_vboxebf_t *)user;
    if (!a->notify3)
        return;
    if (count < 1) {
        // An empty result still makes one call, with direction 0 and level -10, so the receiver
        // hears of every round.
        a->notify3(a->notify3_ths, 0, -10.0f);
        return;
    }
    for (int i = 0; i < count; ++i)
        a->notify3(a->notify3_ths, items[i].theta, items[i].nspecsum);
}

void jrn_vboxebf_on_ssl_new(void *, ysp_ssl_extp_t *, int, float, float) {}

void jrn_vboxebf_on_eng(void *, float, float) {}

int jrn_vboxebf_ssl_delay_entry(void *user, ysp_thread_t *)
{
    auto *a = (jrn_vboxebf_t *)user;
    void *e = engine_of(a);
    a->ops->ssl_delay_new(e);
    // jrn_vboxebf_start applies the same setting from another thread, with no fixed order between
    // the two, so it is set again once ssl_delay_new has returned.
    if (a->cfg->ssl_enable != -1 && a->kind == JRN_VBOXEBF3)
        apply_if(a->ops->set_sslenable, e, a->cfg->ssl_enable);
    return 0;
}
