/*
 * Queues each channel's samples as floats and, whenever a full half window is waiting, runs one
 * hop through filtering, transform, denoising, beam and resynthesis, handing 16-bit samples to the
 * notify callback. Consecutive frames overlap by half, so filter, analysis and synthesis memories
 * carry over from hop to hop. With the gate present, each hop's speech estimates also travel in a
 * pooled record that the gate's callback passes to the localiser and then returns to the pool.
 * Channel queues grow and shrink together, which is why channel 0's fill level stands for all of
 * them.
 */
#include <math.h>
#include <stdio.h>
#include <string.h>

#include "ysp/core/debug.h"
#include "ysp/core/rowarray.h"
#include "ysp/engines/engine_kit.h"
#include "ysp/engines/gainnet_bf.h"

/* The frame loop: high-pass, framing, denoisers, the gate with the
 * localiser, the beam, the AGC and overlap-add synthesis. */

namespace {

/* y = x + m0; m0 = m1 + b0 x - a0 y; m1 = b1 x - a1 y, the states formed in
 * double and kept as floats. */
void highpass(float *s, int n, float *m, const float *a, const float *b)
{
    // The coefficient on x itself is 1, so b[0] and b[1] belong to the delayed inputs. x must be
    // saved first because y replaces it in s.
    for (int i = 0; i < n; ++i) {
        const float x = s[i];
        const float y = x + m[0];
        m[0] = (float)((double)m[1] + (double)b[0] * x - (double)a[0] * y);
        m[1] = (float)((double)b[1] * x - (double)a[1] * y);
        s[i] = y;
    }
}

// Needs at least hop samples in each queue. Only those are filtered in place; later ones stay raw
// until their own hop, so no sample passes the filter twice.
void process_hop(ysp_gainnet_bf_t *e)
{
    const ysp_gainnet_bf_cfg_t *c = e->cfg;
    const int ch = c->channel, wins = c->wins, hop = wins / 2, nbin = e->nbin;
    const float *x[YSP_ENGINE_MAX_MICS];
    for (int i = 0; i < ch; ++i) {
        float *s = (float *)e->chan_bufs[i]->data;
        highpass(s, hop, e->hp_mem[i], e->hp_a[i], e->hp_b[i]);
        // The frame is the previous hop followed by this one: with wins 512, 256 old samples and
        // 256 new. The new ones are then kept as the next frame's first half.
        memcpy(e->fft_buf, e->analysis_mem[i], sizeof(float) * (size_t)hop);
        memcpy(e->fft_buf + hop, s, sizeof(float) * (size_t)hop);
        memcpy(e->analysis_mem[i], s, sizeof(float) * (size_t)hop);
        ysp_gainnet_bf_window_apply(e->window, e->fft_buf, wins);
        ysp_drft_fft2(e->drft, e->fft_buf, e->fft[i]);
        x[i] = s;
    }
    ysp_gainnet_bf_feed_denoise(e, e->fft, x, e->speech_fft, e->noise_fft);
    if (e->jenvelope) {
        // Channel 0's gains alone make the gate's score, summed without the first and last bins.
        const float *g = e->denoise[0].bin_gain;
        float score = 0.0f;
        for (int k = 1; k < nbin - 1; ++k)
            score += g[k];
        /* The gate holds a frame for its look-ahead: it gets a copy of this
         * hop's estimates, not the array the next hop overwrites. */
        ysp_gainnet_bf_frame_t *f = (ysp_gainnet_bf_frame_t *)ysp_hoard_pop(&e->frame_hoard);
        if (f) {
            ysp_complex_cpy_p2(f->fft, e->speech_fft, ch, nbin);
            // The record must be on the held list before the gate gets it, because the gate's
            // callback unlinks it from there.
            ysp_queue_push(&e->held, &f->held_n);
            ysp_jenvelope_feed(e->jenvelope, f, 0, score);
        } else {
            ysp_debug("no frame record for the gate\n");
        }
    }
    // The beam writes its result over channel 0's spectrum, so the denoisers must have read e->fft
    // before this.
    ysp_gainnet_bf_feed_bf(e, e->fft, e->speech_fft, e->noise_fft);
    if (e->agc)
        ysp_gainnet_bf_feed_agc(e, e->fft[0]);
    // x points into these queues, so the hop is dropped only after the denoisers have used it.
    ysp_strbufs_pop(e->chan_bufs, ch, hop * (int)sizeof(float));
    ysp_drft_ifft2(e->drft, e->fft[0], e->fft_buf);
    ysp_gainnet_bf_window_apply(e->window, e->fft_buf, wins);
    // The first half completes the tail saved from the previous frame; the output therefore lags
    // the input by one hop.
    for (int i = 0; i < hop; ++i)
        e->out[i] = e->fft_buf[i] + e->synth_mem[i];
    memcpy(e->synth_mem, e->fft_buf + hop, sizeof(float) * (size_t)hop);
    short *pcm = (short *)e->out;
    /* In place: sample i is read before any later sample's storage is hit. */
    for (int i = 0; i < hop; ++i)
        pcm[i] = ysp_gainnet_bf_round(e->out[i]);
    if (e->notify)
        e->notify(e->notify_ths, pcm, hop, 0);
}

// Delivers channel 0's remainder, shorter than a hop, without filter or beam. With hop 256, 600
// queued samples give two hops and leave 88 here. The caller has checked notify.
void end_stream(ysp_gainnet_bf_t *e)
{
    ysp_strbuf_t *q = e->chan_bufs[0];
    const int n = q->pos / (int)sizeof(float);
    if (n == 0) {
        e->notify(e->notify_ths, nullptr, 0, 1);
        return;
    }
    const float *v = (const float *)q->data;
    short *pcm = (short *)q->data;
    // The queued values are whole numbers that came from shorts, so they fit without saturation.
    for (int i = 0; i < n; ++i)
        pcm[i] = (short)floor((double)v[i] + 0.5);
    e->notify(e->notify_ths, pcm, n, 1);
}

} // namespace

int ysp_gainnet_bf_feed(ysp_gainnet_bf_t *e, const short *const *data, int len, int is_end)
{
    if (!e) {
        ysp_debug("no engine\n");
        return -1;
    }
    const int ch = e->cfg->channel, hop = e->cfg->wins / 2;
    if (len < 0 || (len > 0 && !data)) {
        ysp_debug("bad input: len %d, data %p\n", len, (const void *)data);
        return -1;
    }
    if (len > 0) {
        for (int i = 0; i < ch; ++i)
            if (!data[i]) {
                ysp_debug("no samples for channel %d\n", i);
                return -1;
            }
        // Byte counts are ints, so the sum is formed in 64 bits: on an empty queue 536870911
        // samples pass and 536870912 are refused.
        if ((int64_t)len * (int64_t)sizeof(float) + e->chan_bufs[0]->pos > 0x7fffffff) {
            ysp_debug("len %d past what a queue can hold\n", len);
            return -1;
        }
        // All queues grow before any sample is stored, so a failed growth cannot leave the
        // channels with different fill levels.
        for (int i = 0; i < ch; ++i) {
            ysp_strbuf_t *q = e->chan_bufs[i];
            if (ysp_strbuf_expand(q, len * (int)sizeof(float)) != 0) {
                ysp_debug("queue of channel %d cannot grow\n", i);
                return -1;
            }
        }
        for (int i = 0; i < ch; ++i) {
            ysp_strbuf_t *q = e->chan_bufs[i];
            float *dst = (float *)(q->data + q->pos);
            for (int j = 0; j < len; ++j)
                dst[j] = (float)data[i][j];
            q->pos += len * (int)sizeof(float);
        }
    }
    while (e->chan_bufs[0]->pos >= hop * (int)sizeof(float))
        process_hop(e);
    if (is_end && e->notify)
        end_stream(e);
    return 0;
}

void ysp_gainnet_bf_feed_bf(ysp_gainnet_bf_t *e, ysp_complex_t **fft, ysp_complex_t **speech,
                            ysp_complex_t **noise)
{
    ysp_covm_t *covm = e->covm;
    ysp_bf_t *bf = e->bf;
    const int nbin = bf->nbin, nmic = bf->nmic;
    ysp_complex_t xv[YSP_ENGINE_MAX_MICS];
    for (int k = 1; k < nbin - 1; ++k) {
        // Without a speech covariance, new noise statistics alone renew the weights. With one, the
        // weights wait for the speech update below, which then uses the latest noise covariance.
        if (ysp_covm_feed_fft(covm, noise, k, 1)) {
            ysp_bf_update_ncov(bf, covm->ncov, k);
            if (!covm->scov)
                ysp_bf_update_w(bf, k);
        }
        if (covm->scov && ysp_covm_feed_fft(covm, speech, k, 0)) {
            ysp_bf_update_scov(bf, covm->scov, k);
            ysp_bf_update_w(bf, k);
        }
        for (int m = 0; m < nmic; ++m)
            xv[m] = speech[m][k];
        ysp_bf_output_fft_k(bf, xv, &fft[0][k], k);
    }
    // The loop skips the two edge bins, which would otherwise still hold channel 0's input
    // spectrum.
    fft[0][0] = fft[0][nbin - 1] = {0.0f, 0.0f};
}

// Halves round upward: 2.5 gives 3 and -2.5 gives -2. A NaN fails both comparisons and gives
// -32767.
short ysp_gainnet_bf_round(float v)
{
    /* Magnitudes of 32767 and more saturate, so -32768 never occurs. */
    if (fabsf(v) < 32767.0f)
        return (short)floor((double)v + 0.5);
    return v > 0.0f ? 32767 : -32767;
}

// A frame advances by half a window: wins 512 at rate 16000 and t 100 give 512 * 100 * 0.5 / 16 =
// 1600 ms.
double ysp_gainnet_bf_frame_ms(int wins, int rate, uint64_t t)
{
    const int per_ms = rate / 1000;
    /* Single precision while the count is exact in a float. */
    if (t < (1ull << 24))
        return (float)wins * (float)t * 0.5f / (float)per_ms;
    return (double)wins * (double)t * 0.5 / per_ms;
}

void ysp_gainnet_bf_on_jenvl(void *user, ysp_jenvelope_msg_t *msg, int state, int is_end, int idx)
{
    (void)is_end;
    (void)idx;
    if (!msg)
        return;
    ysp_gainnet_bf_t *e = (ysp_gainnet_bf_t *)user;
    ysp_gainnet_bf_frame_t *f = (ysp_gainnet_bf_frame_t *)msg->item;
    // Counts frames as the gate releases them, silent ones included, starting from 0.
    const uint64_t t = ysp_gainnet_bf_nframe++;
    const double ms = ysp_gainnet_bf_frame_ms(e->cfg->wins, e->cfg->rate, t);
    if (state == 0 || state == 2) {
        if (e->in_sil) {
            e->in_sil = 0;
            printf("speech start %f ms\n", ms);
            fflush(stdout);
        }
        ysp_ssl2_feed_fft(e->ssl2, f->fft, 0);
    } else if (!e->in_sil) {
        // Only the first silent frame after speech closes the localiser's segment and resets it;
        // further silent frames just return their record.
        e->in_sil = 1;
        printf("speech end %f ms\n", ms);
        fflush(stdout);
        ysp_ssl2_feed_fft(e->ssl2, nullptr, 1);
        ysp_ssl2_reset(e->ssl2);
    }
    // Unlink before giving the record back; f must not be touched after the push.
    ysp_queue_remove(&e->held, &f->held_n);
    ysp_hoard_push(&e->frame_hoard, f);
}

void ysp_gainnet_bf_on_ssl2(void *user, ysp_ssl_extp_t *list, int count, int start_ms, int end_ms)
{
    ysp_gainnet_bf_t *e = (ysp_gainnet_bf_t *)user;
    if (e->ssl_notify)
        e->ssl_notify(e->ssl_notify_ths, list, count, start_ms, end_ms);
}
