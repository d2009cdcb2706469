/*
 * Splits multichannel 16-bit input into per-channel queues and runs it hop by hop through the
 * spectral processing chain. With alignment enabled the input waits in separate align queues,
 * where ysp_vboxebf3_feed2 estimates the delay between reference and microphones and moves equal
 * amounts of both on to the working queues. ysp_vboxebf3_feed1 then drains those with hop_step.
 * Queue positions count bytes while the hop and the analysis count samples. The steps of a hop
 * rewrite the shared spectra in place, so their order matters.
 */
#include <math.h>
#include <string.h>

#include <algorithm>

#include "ysp/core/debug.h"
#include "ysp/core/fft/fft_align.h"
#include "ysp/core/stats.h"
#include "ysp/engines/vbox_out.h"
#include "ysp/engines/vbox_stage.h"
#include "ysp/engines/vboxebf3.h"

namespace {

using E = ysp_vboxebf3_t;
using Cfg = ysp_vboxebf3_cfg_t;

inline short *samples(ysp_strbuf_t *q)
{
    return (short *)q->data;
}
inline int nsamples(const ysp_strbuf_t *q)
{
    // pos counts bytes, two to a sample.
    return q->pos / 2;
}

/* floor(v + 0.5) saturated to 16 bits. */
inline short round_short(double v)
{
    // Halves go up: 2.5 gives 3 and -2.5 gives -2.
    v = floor(v + 0.5);
    // Only NaN differs from itself; it becomes 0, as its conversion to short is undefined.
    if (!(v == v))
        return 0;
    return v > 32767.0 ? 32767 : (v < -32768.0 ? -32768 : (short)v);
}

/* The chosen channels of the frames into the queues, times an integer
 * factor (saturated). All or nothing: a queue that cannot grow leaves
 * every queue as it was. */
struct Split {
    // Null marks an absent set, which split skips; the second microphone set may be one.
    ysp_strbuf_t **q;
    const int *chan;
    int n;
    int factor;
};

int split(std::initializer_list<Split> parts, const short *data, int nframes, int stride)
{
    // Room for the start positions of the two microphone sets and the reference set that
    // split_input passes.
    int old[2 * YSP_ENGINE_MAX_MICS + YSP_ENGINE_MAX_REFS];
    int no = 0;
    for (const Split &p : parts)
        for (int i = 0; p.q && i < p.n; ++i)
            old[no++] = p.q[i]->pos;
    bool ok = true;
    for (const Split &p : parts)
        if (p.q && ysp_engine_split(p.q, p.chan, p.n, data, nframes, stride))
            ok = false;
    // The second walk visits the queues in the same order as the first, so old[no] again belongs
    // to the queue at hand.
    no = 0;
    for (const Split &p : parts)
        for (int i = 0; p.q && i < p.n; ++i) {
            const int from = old[no++];
            if (!ok) {
                // Moving pos back drops the appended bytes; min makes sure that undoing never
                // lengthens a queue.
                p.q[i]->pos = std::min(p.q[i]->pos, from);
                continue;
            }
            if (p.factor == 1)
                continue;
            // from is a byte offset, so it is added before the cast. Samples ahead of it were
            // scaled by an earlier call and must not be scaled twice.
            short *s = (short *)(p.q[i]->data + from);
            for (int f = 0; f < nframes; ++f)
                s[f] = ysp_engine_mul_short(s[f], p.factor);
        }
    return ok ? 0 : -1;
}

int split_input(E *e, ysp_strbuf_t **mic, ysp_strbuf_t **mic2, ysp_strbuf_t **sp, const short *data,
                int nframes)
{
    const Cfg *c = e->cfg;
    return split({{mic, c->mic_channel, e->nmic, c->t_mic_in_scale},
                  {mic2, c->mic_channel2, e->nmic, c->t_mic_in_scale},
                  {sp, c->sp_channel, e->nsp, c->t_sp_in_scale}},
                 data, nframes, c->channel);
}

/* Time-domain echo cancellation of the hop, written back into the
 * microphone queues. */
void kalman_step(E *e)
{
    const int hop = e->hop;
    // Each sign has its own divisor, so 32767 becomes 1.0 and -32768 becomes -1.0; the write-back
    // multiplies by the matching factor.
    auto to_float = [](short x) { return x > 0 ? (float)x / 32767.0f : (float)x / 32768.0f; };
    for (int i = 0; i < e->nmic; ++i) {
        const short *s = samples(e->mic_queues[i]);
        for (int t = 0; t < hop; ++t)
            e->kalman_mic[i][t] = to_float(s[t]);
    }
    const short *r = samples(e->sp_queues[0]);
    for (int t = 0; t < hop; ++t)
        e->kalman_sp[t] = to_float(r[t]);
    ysp_kalman_feed(e->kalman, e->kalman_mic, e->kalman_sp);
    for (int i = 0; i < e->nmic; ++i) {
        short *s = samples(e->mic_queues[i]);
        const float *y = e->kalman->out[i];
        for (int t = 0; t < hop; ++t)
            s[t] = round_short((double)y[t] * (y[t] > 0 ? 32767.0 : 32768.0));
    }
}

/* The microphone spectra shaped before the echo stage: phase compensation,
 * gain, input equaliser and pre-emphasis. */
void shape_input(E *e)
{
    const Cfg *c = e->cfg;
    const int nmic = e->nmic, nbin = e->nbin;
    if (c->comp_filter)
        for (int i = 0; i < nmic; ++i)
            for (int k = 0; k < nbin; ++k) {
                const ysp_complex_t x = e->fft[i][k], h = c->comp_filter[i][k];
                e->fft[i][k] = {x.a * h.a - x.b * h.b, x.a * h.b + x.b * h.a};
            }
    // A micvolume above 1 replaces in_scale and is not multiplied with it. At 1 or below, or with
    // the AGC enabled, in_scale applies.
    if (!e->agc_enable && e->micvolume > 1.0f) {
        for (int i = 0; i < nmic; ++i)
            ysp_engine_scale(e->fft[i], nbin, e->micvolume);
    } else if (c->in_scale != 1.0f) {
        for (int i = 0; i < nmic; ++i)
            ysp_engine_scale(e->fft[i], nbin, c->in_scale);
    }
    if (c->use_in_eq && e->sp_sil)
        for (int i = 0; i < nmic; ++i)
            for (int k = 0; k < nbin; ++k) {
                e->fft[i][k].a *= c->eq_gains[k];
                e->fft[i][k].b *= c->eq_gains[k];
            }
    int s = c->pre_clip_s, end = c->pre_clip_e;
    if (c->use_freq_preemph && s < end) {
        ysp_engine_bin_range(&s, &end, nbin);
        for (int k = s; k < end; ++k) {
            // The ramp is measured from the configured start, even if the range call moved s. With
            // pre_clip_s 1, nbin 257, ratio 2 and power 1, bin 129 gets 1 + 128/256 = 1.5.
            const float g = (float)(1.0 + (c->pre_mul_ratio - 1.0) *
                                              pow((double)(k - c->pre_clip_s) / (nbin - c->pre_clip_s),
                                                  (double)c->pre_pow_ratio));
            for (int i = 0; i < nmic; ++i) {
                e->fft[i][k].a *= g;
                e->fft[i][k].b *= g;
            }
        }
    }
}

/* Output gate, then the output suppressor, the AGC model and the gain
 * controller. */
void gate_and_gain(E *e)
{
    const Cfg *c = e->cfg;
    const float *mask = e->edra->bin_gain;
    const float g = ysp_float_abs_mean(mask, e->nbin);
    const float t = e->sp_sil ? c->gc_min_thresh : c->echo_gc_min_thresh;
    // A mean gain above the threshold reloads the hold. With gc_cnt 3, the next three low hops
    // count 2, 1, 0 and still pass; the fourth reaches -1 and is muted.
    if (t < g)
        e->gate_cnt = c->gc_cnt;
    else if (e->gate_cnt >= 0)
        --e->gate_cnt; // held at -1: a long silence must not wrap it open
    if (e->gate_cnt < 0) {
        memset(e->out, 0, sizeof(ysp_complex_t) * (size_t)e->nbin);
        // A muted hop skips the stages below, so neither the AGC model nor the gain controller
        // runs on the zeroed spectrum.
        return;
    }
    if (!e->agc_enable)
        return;
    if (e->jmmse2) {
        ysp_jmmse_set_sp_sil(e->jmmse2, e->sp_sil);
        // The mask drives the second suppressor while the reference plays or the mean gain is
        // below 0.2; otherwise it works from the spectrum alone.
        if (g < 0.2f || !e->sp_sil)
            ysp_jmmse_feed_mask(e->jmmse2, e->out, mask);
        else
            ysp_jmmse_denoise(e->jmmse2, e->out);
    }
    if (e->agc_model)
        ysp_vboxebf3_feed_agc2(e, e->out);
    if (e->gc)
        jrn_gain_controller_run(e->gc, e->out, e->hop, nullptr, g);
}

void hop_step(E *e)
{
    const Cfg *c = e->cfg;
    const int nmic = e->nmic, nsp = e->nsp, hop = e->hop, nbin = e->nbin, wins = c->wins;

    // Must come first: it rewrites the queued samples that the microphone analysis below reads.
    if (e->kalman)
        kalman_step(e);
    const float ein = e->eng_notify ? ysp_engine_band_level(e->fft[c->refchannel], nbin) : 0.0f;
    for (int j = 0; j < nsp; ++j)
        ysp_drft_frame_analysis2(e->drft, e->drft_buf, e->sp_overlap[j], e->fft_sp[j],
                                 samples(e->sp_queues[j]), wins, e->analysis_window);
    // Decided before the microphones are analysed, because the choice of microphone set and the
    // input equaliser depend on it.
    e->sp_sil = ysp_engine_hold(ysp_short_variance(samples(e->sp_queues[0]), hop) > c->spenr_thresh,
                                c->spenr_cnt, &e->sp_sil_cnt, e->sp_sil);
    // The second set, if there is one, serves only while the reference plays.
    ysp_strbuf_t **mic = e->mic2_queues && !e->sp_sil ? e->mic2_queues : e->mic_queues;
    for (int i = 0; i < nmic; ++i)
        ysp_drft_frame_analysis2(e->drft, e->drft_buf, e->mic_overlap[i], e->fft[i], samples(mic[i]), wins,
                                 e->analysis_window);
    shape_input(e);

    // Besides filling out, this leaves the bin gains that gate_and_gain averages later in the hop.
    ysp_vboxebf3_feed_edra(e, e->fft, e->fft_sp);
    if (e->mask_bf)
        ysp_vboxebf3_feed_mask_bf(e);
    else
        ysp_vboxebf3_feed_bf(e, e->fft);
    if (c->use_trick1)
        ysp_vboxebf3_trick1(e, e->out, nbin, e->sp_sil);
    // With denoising off and no reference playing, the shaped microphone spectrum replaces the
    // result. The stages above have still run, so their state keeps following the input.
    if (e->sp_sil && !e->denoise_enable)
        memcpy(e->out, e->fft[c->refchannel], sizeof(ysp_complex_t) * (size_t)nbin);

    if (e->eng_notify) {
        float level = 0, ratio = 0;
        ysp_engine_level_report(ein, ysp_engine_band_level(e->out, nbin), &level, &ratio);
        e->eng_notify(e->eng_notify_ths, level, ratio);
    }
    if (c->eng_scale < 1.0f || c->eng_sp_scale < 1.0f) {
        // Attenuation waits until the hold runs out: with eng_cnt 2, the first quiet hop leaves 1
        // and passes unscaled, the second leaves 0 and is scaled.
        if (c->eng_thresh < ysp_engine_power<float>(e->out, 1, nbin - 1))
            e->eng_cnt_left = c->eng_cnt;
        else if (e->eng_cnt_left > 0)
            --e->eng_cnt_left;
        if (e->eng_cnt_left <= 0)
            ysp_engine_scale(e->out, nbin, e->sp_sil ? c->eng_scale : c->eng_sp_scale);
    }
    gate_and_gain(e);
    // Measured after the gate, so a muted hop has zero power and counts as quiet for any threshold
    // of 0 or more.
    e->mic_sil = ysp_engine_hold(ysp_engine_power<float>(e->out, 1, nbin - 1) > c->micenr_thresh,
                                 c->micenr_cnt, &e->mic_sil_cnt, e->mic_sil);
    ysp_vbox_ssl_feed(e);
    if (c->use_cnon)
        ysp_vboxebf3_feed_cnon(e, e->out);

    // The samples are dropped only after the analyses have read them. The second set is popped
    // even when unused, or the two sets would drift apart in time.
    ysp_strbufs_pop(e->mic_queues, nmic, 2 * hop);
    if (e->mic2_queues)
        ysp_strbufs_pop(e->mic2_queues, nmic, 2 * hop);
    ysp_strbufs_pop(e->sp_queues, nsp, 2 * hop);

    int ds = c->de_clip_s, de = c->de_clip_e;
    if (c->de_alpha != 1.0f && ds < de) {
        ysp_engine_bin_range(&ds, &de, nbin);
        const float b = ysp_engine_power<float>(e->out, ds, de);
        if (c->de_thresh < b) {
            // The louder the band, the deeper the cut. For b = 1e10 the natural log is about
            // 23.03, so a is about 0.217, and de_alpha 0.5 gives a factor of about 0.109.
            double a = 5.0 / log((double)b + 1e-9);
            a = a < 0.1 ? 0.1 : (a > 1.0 ? 1.0 : a);
            const float f = (float)a * c->de_alpha;
            ysp_engine_scale(e->out + ds, de - ds, f);
        }
    }
    if (c->use_out_eq && e->sp_sil)
        for (int k = 0; k < nbin; ++k) {
            e->out[k].a *= c->eq_gains[k];
            e->out[k].b *= c->eq_gains[k];
        }
    ysp_vbox_hop_end(e, wins);
}

inline int avail(const E *e)
{
    // The first queue of each side speaks for its set, since the queues of a set are filled and
    // emptied by equal amounts.
    return std::min(nsamples(e->mic_queues[0]), nsamples(e->sp_queues[0]));
}

/* A byte count of 16-bit samples: never half a sample. */
inline int even(int bytes)
{
    return bytes & ~1;
}

} // namespace

int ysp_vboxebf3_feed(ysp_vboxebf3_t *e, short *data, int nframes, int is_end)
{
    // Null data is accepted with zero frames, so a caller can send an end mark alone.
    if (!e || nframes < 0 || (!data && nframes > 0)) {
        ysp_debug("refused feed of %d frames%s\n", nframes,
                  e ? (data ? "" : " without data") : " to no engine");
        return -1;
    }
    if (e->cfg->use_sp_align) {
        if (split_input(e, e->align_mic_queues, nullptr, e->align_sp_queues, data, nframes))
            return -1;
        ysp_vboxebf3_feed2(e, nullptr, 0);
        return 0;
    }
    if (split_input(e, e->mic_queues, e->mic2_queues, e->sp_queues, data, nframes))
        return -1;
    ysp_vboxebf3_feed1(e, nullptr, 0, is_end);
    return 0;
}

/* Queued input has been split already by ysp_vboxebf3_feed; data, when
 * given here, is split first. */
void ysp_vboxebf3_feed1(ysp_vboxebf3_t *e, short *data, int nframes, int is_end)
{
    if (nframes > 0 && split_input(e, e->mic_queues, e->mic2_queues, e->sp_queues, data, nframes))
        return;
    while (avail(e) >= e->hop)
        hop_step(e);
    const int rest = nsamples(e->mic_queues[0]);
    // A tail shorter than a hop is handed over as queued input, without passing through hop_step.
    if (is_end && rest > 0 && rest < e->hop && e->notify)
        e->notify(e->notify_ths, samples(e->mic_queues[0]), rest);
}

void ysp_vboxebf3_feed2(ysp_vboxebf3_t *e, short *data, int nframes)
{
    const Cfg *c = e->cfg;
    if (nframes > 0 && split_input(e, e->align_mic_queues, nullptr, e->align_sp_queues, data, nframes))
        return;
    ysp_strbuf_t *mic0 = e->align_mic_queues[0], *sp0 = e->align_sp_queues[0];
    // The wait counts calls of this function, not samples, so its length in time depends on how
    // much each call brings.
    if (e->align_wait > 0) {
        --e->align_wait;
    } else if (mic0->pos > e->align_keep && sp0->pos > e->align_keep && e->align_est_cnt < c->one_align_cnt) {
        // Subtracting from a short pointer steps back rate samples, the last second of reference.
        // The queue must therefore hold at least 2 * rate bytes, which the align_keep test has to
        // ensure.
        const short *S = (const short *)(sp0->data + sp0->pos) - c->rate;
        // Only the first hop of that second is tested. If it is quiet, no estimate is taken and no
        // wait starts, so the next call tries again.
        if (ysp_short_variance(S, e->hop) > c->spenr_thresh) {
            const int l = ysp_fft_align_xcorr4(samples(mic0), mic0->pos, S, 2 * c->rate);
            // Doubled because ysp_vboxebf3_align works in bytes.
            e->align_est[e->align_est_cnt++] = 2 * l;
            e->align_wait = c->sub_align_cnt;
        }
    }
    // ysp_vboxebf3_align empties the estimate list whatever it returns, so a refused set is
    // collected anew; only an accepted one starts the long wait.
    if (e->align_est_cnt == c->one_align_cnt && ysp_vboxebf3_align(e) == 0)
        e->align_wait = c->global_align_cnt;
    if (sp0->pos == 0)
        e->align_sp_pos = 0;

    const int bytes = 2 * e->hop;
    // Both sides advance by the same amount and so stay paired. The comparison is strict: with a
    // hop of 160, 320 pending bytes wait, while 322 let 320 through.
    while (mic0->pos - e->align_mic_pos > bytes && sp0->pos - e->align_sp_pos > bytes) {
        for (int i = 0; i < e->nmic; ++i)
            ysp_strbuf_push(e->mic_queues[i], e->align_mic_queues[i]->data + e->align_mic_pos, bytes);
        for (int j = 0; j < e->nsp; ++j)
            ysp_strbuf_push(e->sp_queues[j], e->align_sp_queues[j]->data + e->align_sp_pos, bytes);
        e->align_mic_pos += bytes;
        e->align_sp_pos += bytes;
    }
    ysp_vboxebf3_feed1(e, nullptr, 0, 0);

    if (mic0->pos > e->align_keep && sp0->pos > e->align_keep) {
        // Cuts both sides equally, down to about align_keep bytes in the shorter one, to keep
        // history for the next correlation. With align_keep 64000 and queues of 64650 and 70000
        // bytes, 650 go.
        const int cut = even(std::min(mic0->pos, sp0->pos) - e->align_keep);
        ysp_strbufs_pop(e->align_mic_queues, e->nmic, cut);
        ysp_strbufs_pop(e->align_sp_queues, e->nsp, cut);
        // Read positions count from the front of the queue, so they move back with the data.
        e->align_mic_pos = std::max(0, e->align_mic_pos - cut);
        e->align_sp_pos = std::max(0, e->align_sp_pos - cut);
    }
}

int ysp_vboxebf3_align(ysp_vboxebf3_t *e)
{
    const Cfg *c = e->cfg;
    // b is one millisecond in bytes: 32 at a rate of 16000. The limits one_align_tm and one_max_tm
    // are thus milliseconds.
    const int n = c->one_align_cnt, b = c->rate / 500;
    int *est = e->align_est;
    e->align_est_cnt = 0;
    std::sort(est, est + n);
    // The middle estimate, or the upper of the two middle ones: index 2 for both n = 4 and n = 5.
    const int M = est[(n - 2) / 2 + 1];
    // With more than four estimates the smallest and largest are left out of the mean and the
    // spread.
    const int first = n <= 4 ? 0 : 1, last = n <= 4 ? n : n - 1;
    float sum = 0.0f;
    for (int i = first; i < last; ++i)
        sum += (float)est[i];
    const int A = (int)(sum / (float)(last - first));
    const int R = abs(est[last - 1] - est[first]);
    // Refuses sets that disagree. At rate 16000, the estimates 3200, 6400, 6464, 6496, 12800 give
    // M 6464, A 6453 and R 96: the mean is within 1 ms of the median and the spread is 3 ms.
    if (abs(A - M) / b > c->one_align_tm || M <= 0 || R / b > c->one_max_tm)
        return -1;
    const int L = e->align_sp_queues[0]->pos;
    // L - 2 * rate is where the matched second starts in the reference queue, M where it was found
    // in the microphone queue. A positive a means surplus reference at the front.
    const int a = L - 2 * c->rate - M;
    if (abs(a) > c->max_align_bytes)
        return -1;
    if (a >= 0) {
        // Removes the surplus and rate / 100 bytes more, so the reference runs slightly ahead: 160
        // bytes, or 5 ms, at 16000.
        ysp_strbufs_pop(e->align_sp_queues, e->nsp, even(std::min(L, a + c->rate / 100)));
    } else if (-a < c->min_align_bytes) {
        ysp_strbufs_pop(e->align_sp_queues, e->nsp, even(std::min(L, c->rate / 100)));
    } else {
        // Leaves the reference min_align_bytes ahead instead of level. With rate 16000, L 64000
        // and M 35200, a is -3200; a min_align_bytes of 640 gives a pad of 2560.
        const int pad = even(-a - c->min_align_bytes);
        for (int j = 0; j < e->nsp; ++j)
            ysp_strbuf_push_front(e->align_sp_queues[j], nullptr, pad);
    }
    return 0;
}
