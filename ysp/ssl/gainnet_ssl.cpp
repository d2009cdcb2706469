/*
 * Turns interleaved 16-bit audio into hop-by-hop input for a sound source localiser. Feeding
 * splits a block into one queue per microphone and sp channel; once the queues hold half a window,
 * that hop is transformed, run through a gain stage that yields a per-bin mask, gated for silence
 * and handed to whichever localiser was built. Results return through a callback that relays them
 * to the caller's own. The queues advance in equal steps. The caller's configuration is kept by
 * pointer and read from feed to delete, so it must outlive the object with its sizes unchanged.
 */
#include "ysp/ssl/gainnet_ssl.h"

#include "ysp/core/alloc.h"
#include "ysp/core/debug.h"
#include "ysp/core/rowarray.h"

#include <limits.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>

namespace {

/* Room for n more samples in every queue, or none touched: the queues
 * must stay in lockstep. */
bool make_room(ysp_strbuf_t **bufs, int nch, int n)
{
    // Queue sizes are int byte counts, so n is checked by division before n * sizeof(short) could
    // overflow.
    if (n > INT_MAX / (int)sizeof(short))
        return false;
    for (int i = 0; i < nch; ++i)
        if (ysp_strbuf_expand(bufs[i], n * (int)sizeof(short)))
            return false;
    return true;
}

/* Appends every frame's sample of the given input channels to their queues. */
void queue_channels(ysp_strbuf_t **bufs, const int *chans, int nch, const short *data, int n, int channel)
{
    // pos is the end of the queued data in bytes, hence the casts. With channel = 4 and chans[i] =
    // 2 the samples read are data[2], data[6], data[10] and so on. Space must already have been
    // reserved by make_room, as nothing is checked here.
    for (int i = 0; i < nch; ++i) {
        ysp_strbuf_t *buf = bufs[i];
        short *dst = (short *)(buf->data + buf->pos);
        const short *src = data + chans[i];
        for (int f = 0; f < n; ++f)
            dst[f] = src[(size_t)f * channel];
        buf->pos += n * (int)sizeof(short);
    }
}

/* Opens on a hop above the threshold, closes cnt hops after the last one. */
void gate(float level, float thresh, int cnt, int *count, ysp_gainnet_ssl_t *obj, bool sp)
{
    const unsigned int silent = sp ? obj->sp_silent : obj->mic_silent;
    unsigned int now = silent;
    // With cnt = 3 a loud hop sets the count to 3, the next quiet hops leave 2 and 1, and the
    // third reaches 0 and closes the gate. Another loud hop in between restarts the count. A cnt
    // of 1 or less closes on the first quiet hop.
    if (level > thresh) {
        *count = cnt;
        now = 0;
    } else if (!silent) {
        *count -= 1;
        if (*count <= 0)
            now = 1;
    }
    if (sp)
        obj->sp_silent = now;
    else
        obj->mic_silent = now;
}

// Population variance in squared sample units, which is the scale the threshold must use: samples
// 1 and 3 have mean 2 and variance 1. Removing the mean keeps a constant offset from counting as
// signal. n must be positive.
float hop_variance(const short *x, int n)
{
    const float c = 1.0f / n;
    float sum = 0;
    for (int i = 0; i < n; ++i)
        sum += x[i];
    const float mean = sum * c;
    float var = 0;
    for (int i = 0; i < n; ++i) {
        const float d = x[i] - mean;
        var += d * d;
    }
    return var * c;
}

// Consumes one hop from the front of each queue. The caller must have checked that a full hop is
// waiting.
void process_hop(ysp_gainnet_ssl_t *obj)
{
    const ysp_gainnet_ssl_cfg_t *cfg = obj->cfg;
    const int wins = cfg->wins, hop = wins / 2, nmic = cfg->nmic, nsp = cfg->nsp;
    const int nbin = obj->nbin;
    for (int i = 0; i < nmic; ++i)
        ysp_drft_frame_analysis2(obj->drft, obj->frame, obj->mic_hist[i], obj->mic_fft[i],
                                 (const short *)obj->mic_bufs[i]->data, wins, obj->window);
    for (int j = 0; j < nsp; ++j)
        ysp_drft_frame_analysis2(obj->drft, obj->frame, obj->sp_hist[j], obj->sp_fft[j],
                                 (const short *)obj->sp_bufs[j]->data, wins, obj->window);
    // Only the first sp channel drives this gate. Without sp channels the level is 0, so any
    // threshold of 0 or more keeps it silent.
    const float var = nsp > 0 ? hop_variance((const short *)obj->sp_bufs[0]->data, hop) : 0;
    gate(var, cfg->spenr_thresh, cfg->spenr_cnt, &obj->sp_cnt, obj, true);
    ysp_gainnet_ssl_feed_edra(obj, obj->mic_fft, obj->sp_fft);
    const float *mask = obj->edra->mask;
    // The spectrum is copied to fft_bin, turned from [mic][bin] to [bin][mic], before the gain is
    // applied in place. The localiser therefore gets unscaled spectra with the mask beside them,
    // while mic_fft holds the scaled ones. The first and last bins are neither copied nor scaled.
    for (int k = 1; k < nbin - 1; ++k) {
        const float g = mask[k];
        for (int m = 0; m < nmic; ++m) {
            obj->fft_bin[k][m] = obj->mic_fft[m][k];
            obj->mic_fft[m][k].a *= g;
            obj->mic_fft[m][k].b *= g;
        }
    }
    // Energy of the first microphone after the gain, so sound that the mask suppresses does not
    // hold the microphone gate open.
    float E = 0;
    for (int k = 1; k < nbin - 1; ++k) {
        const ysp_complex_t v = obj->mic_fft[0][k];
        E += v.a * v.a + v.b * v.b;
    }
    gate(E, cfg->micenr_thresh, cfg->micenr_cnt, &obj->mic_cnt, obj, false);
    // The localiser is fed on silent hops too, with the flag telling it so.
    if (obj->maskssl2)
        ysp_maskssl2_feed_fft(obj->maskssl2, obj->fft_bin, mask, obj->mic_silent);
    else if (obj->maskssl)
        ysp_maskssl_feed_fft(obj->maskssl, obj->fft_bin, mask, obj->mic_silent);
    // Popped last, because the transforms and the variance read straight from the queue fronts.
    const int bytes = hop * (int)sizeof(short);
    ysp_strbufs_pop(obj->mic_bufs, nmic, bytes);
    if (nsp > 0)
        ysp_strbufs_pop(obj->sp_bufs, nsp, bytes);
}

/* The localiser's geometry must not ask for more microphones than arrive. */
bool localiser_fits(int want, int have)
{
    // Rows of fft_bin hold one value per front-end microphone, so a larger localiser would index
    // past their end.
    if (want <= have)
        return true;
    ysp_debug("localiser over %d microphones, front end has %d\n", want, have);
    return false;
}

} // namespace

// Registered with either localiser. Here user is the front end itself, while obj->user is the
// caller's pointer; results are dropped while no callback is set.
void ysp_gainnet_ssl_on_ssl2(void *user, ysp_ssl_extp_t *list, int count, int start_ms, int end_ms)
{
    auto *obj = (ysp_gainnet_ssl_t *)user;
    if (obj->notify)
        obj->notify(obj->user, list, count, (float)start_ms, (float)end_ms);
}

ysp_gainnet_ssl_t *ysp_gainnet_ssl_new(ysp_gainnet_ssl_cfg_t *cfg)
{
    auto *obj = ysp_zalloc<ysp_gainnet_ssl_t>(1);
    if (!obj) {
        ysp_debug("no memory\n");
        return nullptr;
    }
    obj->cfg = cfg;
    const int wins = cfg->wins, hop = wins / 2, nmic = cfg->nmic, nsp = cfg->nsp;
    obj->nbin = hop + 1;
    const int nbin = obj->nbin;
    obj->mic_bufs = ysp_strbufs_new(nmic);
    obj->sp_bufs = nsp > 0 ? ysp_strbufs_new(nsp) : nullptr;
    obj->window = ysp_zalloc<float>(wins);
    obj->frame = ysp_zalloc<float>(wins);
    obj->mic_hist = ysp_float_new_p2(nmic, hop);
    obj->sp_hist = nsp > 0 ? ysp_float_new_p2(nsp, hop) : nullptr;
    obj->mic_fft = ysp_complex_new_p2(nmic, nbin);
    obj->sp_fft = nsp > 0 ? ysp_complex_new_p2(nsp, nbin) : nullptr;
    obj->fft_bin = ysp_complex_new_p2(nbin, nmic);
    obj->echo_fft = ysp_zalloc<ysp_complex_t>(nbin);
    obj->err_fft = ysp_zalloc<ysp_complex_t>(nbin);
    obj->drft = ysp_drft_new(wins);
    // The sp arrays stay null when there are no sp channels, so they count as failures only when
    // nsp is not 0.
    bool ok = obj->mic_bufs && obj->window && obj->frame && obj->mic_hist && obj->mic_fft && obj->fft_bin &&
              obj->echo_fft && obj->err_fft && obj->drft &&
              (nsp == 0 || (obj->sp_bufs && obj->sp_hist && obj->sp_fft));
    if (!ok)
        ysp_debug("no memory\n");
    if (ok && nsp > 0) {
        obj->erls = ysp_zalloc<ysp_rls_t>(nbin);
        ok = obj->erls != nullptr;
        // The loop stops at the first failure, yet delete cleans all nbin filters, so
        // ysp_rls_clean must also accept one that was never set up.
        for (int k = 0; ok && k < nbin; ++k)
            if (ysp_rls_init(&obj->erls[k], &cfg->echo_rls)) {
                ysp_debug("echo filter of bin %d not set up\n", k);
                ok = false;
            }
    }
    if (ok) {
        obj->edra = ysp_zalloc<ysp_gainnet_ssl_edra_t>(1);
        ok = obj->edra && ysp_gainnet_ssl_edra_init(obj->edra, cfg) == 0;
        if (!ok)
            ysp_debug("gain stage not built\n");
    }
    // At most one localiser is built, and use_maskssl wins when both are requested. The size check
    // comes first, so a misfit is refused before anything is allocated.
    if (ok && cfg->use_maskssl) {
        ok = localiser_fits(cfg->maskssl.maskaspec.nmic, nmic) &&
             (obj->maskssl = ysp_maskssl_new(&cfg->maskssl)) != nullptr;
        if (ok)
            ysp_maskssl_set_notify(obj->maskssl, obj, ysp_gainnet_ssl_on_ssl2);
    } else if (ok && cfg->use_maskssl2) {
        ok = localiser_fits(cfg->maskssl2.maskaspec.nmic, nmic) &&
             (obj->maskssl2 = ysp_maskssl2_new(&cfg->maskssl2)) != nullptr;
        if (ok)
            ysp_maskssl2_set_notify(obj->maskssl2, obj, ysp_gainnet_ssl_on_ssl2);
    }
    if (!ok) {
        ysp_gainnet_ssl_delete(obj);
        return nullptr;
    }
    // Needed for more than clearing: reset is what fills the window and sets the gates to silent.
    ysp_gainnet_ssl_reset(obj);
    return obj;
}

// Also takes a partly built object from a failed new, which is why members are tested before use.
// Row counts come from the configuration, which is not freed.
int ysp_gainnet_ssl_delete(ysp_gainnet_ssl_t *obj)
{
    if (!obj)
        return 0;
    const ysp_gainnet_ssl_cfg_t *cfg = obj->cfg;
    const int nmic = cfg->nmic, nsp = cfg->nsp;
    if (obj->mic_bufs)
        ysp_strbufs_delete(obj->mic_bufs, nmic);
    if (obj->sp_bufs)
        ysp_strbufs_delete(obj->sp_bufs, nsp);
    free(obj->window);
    free(obj->frame);
    if (obj->drft)
        ysp_drft_delete(obj->drft);
    ysp_float_delete_p2(obj->mic_hist, nmic);
    ysp_float_delete_p2(obj->sp_hist, nsp);
    ysp_complex_delete_p2(obj->mic_fft, nmic);
    ysp_complex_delete_p2(obj->sp_fft, nsp);
    if (obj->erls) {
        for (int k = 0; k < obj->nbin; ++k)
            ysp_rls_clean(&obj->erls[k]);
        free(obj->erls);
    }
    ysp_complex_delete_p2(obj->fft_bin, obj->nbin);
    free(obj->echo_fft);
    free(obj->err_fft);
    if (obj->edra) {
        ysp_gainnet_ssl_edra_clean(obj->edra);
        free(obj->edra);
    }
    if (obj->maskssl)
        ysp_maskssl_delete(obj->maskssl);
    if (obj->maskssl2)
        ysp_maskssl2_delete(obj->maskssl2);
    free(obj);
    return 0;
}

int ysp_gainnet_ssl_reset(ysp_gainnet_ssl_t *obj)
{
    const ysp_gainnet_ssl_cfg_t *cfg = obj->cfg;
    const int wins = cfg->wins, hop = wins / 2, nmic = cfg->nmic, nsp = cfg->nsp;
    const int nbin = obj->nbin;
    ysp_strbufs_reset(obj->mic_bufs, nmic);
    if (nsp > 0)
        ysp_strbufs_reset(obj->sp_bufs, nsp);
    // Half-sine window. Squares of values half a window apart add up to 1: for wins = 4, window[0]
    // is about 0.383 and window[2] about 0.924, giving 0.146 + 0.854.
    for (int i = 0; i < wins; ++i)
        obj->window[i] = (float)sin((i + 0.5) * (3.14159265358979 / wins));
    ysp_float_zero_p2(obj->mic_hist, nmic, hop);
    ysp_complex_zero_p2(obj->mic_fft, nmic, nbin);
    if (nsp > 0) {
        ysp_float_zero_p2(obj->sp_hist, nsp, hop);
        ysp_complex_zero_p2(obj->sp_fft, nsp, nbin);
    }
    ysp_complex_zero_p2(obj->fft_bin, nbin, nmic);
    if (obj->erls)
        for (int k = 0; k < nbin; ++k)
            ysp_rls_reset(&obj->erls[k]);
    memset(obj->echo_fft, 0, sizeof(ysp_complex_t) * nbin);
    memset(obj->err_fft, 0, sizeof(ysp_complex_t) * nbin);
    ysp_gainnet_ssl_edra_reset(obj->edra);
    obj->sp_cnt = obj->mic_cnt = 0;
    obj->sp_silent = obj->mic_silent = 1;
    if (obj->maskssl)
        ysp_maskssl_reset(obj->maskssl);
    if (obj->maskssl2)
        ysp_maskssl2_reset(obj->maskssl2);
    // Echo processing is switched back on, so a caller who disabled it must do so again after a
    // reset. The notify callback and its user pointer survive.
    obj->echo_enable = 1;
    return 0;
}

int ysp_gainnet_ssl_start(ysp_gainnet_ssl_t *)
{
    return 0;
}

int ysp_gainnet_ssl_set_ssl_notify(ysp_gainnet_ssl_t *obj, void *user, ysp_gainnet_ssl_notify_f fn)
{
    obj->user = user;
    obj->notify = fn;
    return 0;
}

int ysp_gainnet_ssl_set_echoenable(ysp_gainnet_ssl_t *obj, int enable)
{
    // Only the lowest bit counts: 3 enables, 2 disables.
    obj->echo_enable = enable & 1;
    return 0;
}

int ysp_gainnet_ssl_feed(ysp_gainnet_ssl_t *obj, const short *data, int n, int)
{
    const ysp_gainnet_ssl_cfg_t *cfg = obj->cfg;
    if (!data || n <= 0)
        return 0;
    // Room is secured in all queues before any sample is written. If that fails the whole block is
    // dropped, so no channel runs ahead of another.
    if (!make_room(obj->mic_bufs, cfg->nmic, n) || !make_room(obj->sp_bufs, cfg->nsp, n)) {
        ysp_debug("no memory to queue %d frames\n", n);
        return 0;
    }
    queue_channels(obj->mic_bufs, cfg->mic_channel, cfg->nmic, data, n, cfg->channel);
    if (cfg->nsp > 0)
        queue_channels(obj->sp_bufs, cfg->sp_channel, cfg->nsp, data, n, cfg->channel);
    const int bytes = cfg->wins / 2 * (int)sizeof(short);
    // One queue stands for all, since they hold equal amounts. With wins = 512 a hop is 256
    // frames, so 600 frames fed into empty queues run two hops and leave 88 for the next call.
    while (obj->mic_bufs[0]->pos >= bytes)
        process_hop(obj);
    return 0;
}
