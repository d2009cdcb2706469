/*
 * Splits interleaved 16-bit input into per-channel queues and runs the whole chain once for each
 * full hop they hold. A pass turns queued samples into spectra, calls the stages that fill the
 * engine's output and algorithmic spectra, then weighs, mixes and suppresses them before the hop
 * is popped. Silence holds, the gate and entropy counters and the smoothed factors stay in the
 * engine from one hop to the next, so hops must run in stream order, each exactly once.
 */
#include <math.h>
#include <string.h>

#include "ysp/core/stats.h"
#include "ysp/engines/vbox_out.h"
#include "ysp/engines/vbox_stage.h"
#include "ysp/engines/vboxebf6.h"
#include "ysp/ssl/maskssl.h"
#include "ysp/ssl/maskssl2.h"

/* The frame pipeline: analysis, the stages, mixing of the model and the
 * algorithmic signal, output suppression, comfort noise, synthesis, peak
 * control and 16-bit output, one hop at a time. */

namespace {

using cfg_t = ysp_vboxebf6_cfg_t;

/* Power of the first n samples of a queue about their mean. */
double ref_power(const ysp_strbuf_t *q, int n)
{
    // The mean comes out first so that a constant offset does not count as reference sound:
    // samples 5 and 7 give mean 6 and power 1. n must be above zero, since both results are
    // divided by it.
    const short *x = (const short *)q->data;
    double m = 0.0;
    for (int i = 0; i < n; ++i)
        m += x[i];
    m /= n;
    double p = 0.0;
    for (int i = 0; i < n; ++i)
        p += (x[i] - m) * (x[i] - m);
    return p / n;
}

double band_energy(const ysp_complex_t *x, int nbin)
{
    return ysp_engine_power<float>(x, 1, nbin - 1);
}

/* alpha f + (1 - alpha) t: the first product in single precision, the
 * sum in double. */
float smooth(float alpha, float f, float t)
{
    const float p = alpha * f;
    return (float)((double)p + (1.0 - (double)alpha) * (double)t);
}

/* The model signal (out) within its band and scaled, plus the algorithmic
 * signal times its factor; or the algorithmic signal alone. */
void mix(ysp_complex_t *out, const ysp_complex_t *alg, int nbin, bool mdl, bool use_alg, int cs, int ce,
         float scale, float factor)
{
    // Without the model signal, use_alg is not consulted and whatever out held is overwritten.
    if (!mdl) {
        for (int k = 0; k < nbin; ++k)
            out[k] = {alg[k].a * factor, alg[k].b * factor};
        return;
    }
    // The memsets and the loop below need 0 <= cs <= ce <= nbin; a negative length would turn into
    // a huge size_t.
    ysp_engine_bin_range(&cs, &ce, nbin);
    memset(out, 0, sizeof(*out) * (size_t)cs);
    for (int k = cs; k < ce; ++k)
        out[k] = {out[k].a * scale, out[k].b * scale};
    memset(out + ce, 0, sizeof(*out) * (size_t)(nbin - ce));
    // The sum runs over all bins, so outside cs..ce the result is the algorithmic signal alone.
    if (use_alg)
        for (int k = 0; k < nbin; ++k) {
            out[k].a += alg[k].a * factor;
            out[k].b += alg[k].b * factor;
        }
}

/* The output suppressor on out, driven by the post-filter's mask, or by
 * the residual echo with the entropy gate's fade. */
void output_suppress(ysp_vboxebf6_t *e)
{
    const cfg_t *c = e->cfg;
    // This is the post-filter's own array, scaled in place. The comfort noise in hop() therefore
    // sees the scaled mask, while the gate's mean was taken before the scaling.
    float *mask = e->edra->bin_gain;
    for (int k = 0; k < e->nbin; ++k)
        mask[k] *= c->jmmse_mask_scale;
    if (c->use_jmmse_mask) {
        ysp_jmmse_feed_mask(e->jmmse4, e->out, mask);
        return;
    }
    const int half = c->entropy_cnt / 2;
    // With entropy_scale at 1 hop() never steps the entropy counter, so the counter must not
    // decide anything here.
    if (c->entropy_scale == 1.0f || e->entropy_count > half) {
        ysp_jmmse_feed_echo_denoise4(e->jmmse4, e->out, e->echo_pow, nullptr);
    } else if (e->entropy_count > 0) {
        ysp_jmmse_feed_echo_denoise4(e->jmmse4, e->out, e->echo_pow, nullptr);
        /* A float ratio: an integer one would make the fade a no-op. */
        const double r = (double)(e->entropy_count + half) / (double)c->entropy_cnt;
        // Continues from full level as the count falls below half: with entropy_cnt 10 and a count
        // of 3, r is (3 + 5) / 10 = 0.8 and the gain 0.8^5, about 0.33. At a count of 5 it is
        // still 1.
        ysp_engine_scale(e->out, e->nbin, (float)pow(r, 5.0));
    }
}

void hop(ysp_vboxebf6_t *e)
{
    const cfg_t *c = e->cfg;
    const int hop = e->hop, wins = 2 * hop, nbin = e->nbin, nmic = e->nmic;
    const int bytes = hop * (int)sizeof(short);

    float ein = 0.0f;
    if (e->eng_notify)
        ein = ysp_engine_band_level(e->fft[0], nbin);
    for (int j = 0; j < e->nsp; ++j)
        ysp_drft_frame_analysis2(e->drft, e->drft_buf, e->sp_overlap[j], e->fft_sp[j],
                                 (const short *)e->sp_queues[j]->data, wins, e->analysis_window);
    // Without references the power is 0. The queue's first hop samples are measured, so this must
    // come before the pops at the end.
    const double p = e->nsp > 0 ? ref_power(e->sp_queues[0], hop) : 0.0;
    e->sp_sil = ysp_engine_hold(p > c->spenr_thresh, c->spenr_cnt, &e->sp_sil_cnt, e->sp_sil);
    e->sp_sil_long =
        ysp_engine_hold(p > c->spenr_thresh2, c->spenr_cnt2, &e->sp_sil_long_cnt, e->sp_sil_long);

    // The second set of queues, when present, replaces the first for analysis only; available()
    // and the end notification still use mic_queues.
    ysp_strbuf_t **mq = e->mic2_queues ? e->mic2_queues : e->mic_queues;
    for (int i = 0; i < nmic; ++i)
        ysp_drft_frame_analysis2(e->drft, e->drft_buf, e->mic_overlap[i], e->fft[i],
                                 (const short *)mq[i]->data, wins, e->analysis_window);
    if (!e->agc_enable && e->micvolume > 1.0f && e->denoise_enable)
        for (int i = 0; i < nmic; ++i)
            ysp_engine_scale(e->fft[i], nbin, e->micvolume);
    // The echo stage returns early while the reference is silent and leaves echo_pow alone, so the
    // last active hop's values would otherwise reach output_suppress.
    if (e->sp_sil)
        memset(e->echo_pow, 0, sizeof(float) * (size_t)nbin);
    if (e->preemph) {
        int s = c->pre_clip_s, end = c->pre_clip_e;
        ysp_engine_bin_range(&s, &end, nbin);
        for (int i = 0; i < nmic; ++i)
            for (int k = s; k < end; ++k) {
                e->fft[i][k].a *= e->preemph[k];
                e->fft[i][k].b *= e->preemph[k];
            }
    }

    ysp_vboxebf6_feed_edra(e, e->fft, e->fft_sp);
    ysp_vboxebf6_feed_bf(e, e->fft);

    if (e->eng_notify) {
        float level, ratio;
        ysp_engine_level_report(ein, ysp_engine_band_level(e->out, nbin), &level, &ratio);
        e->eng_notify(e->eng_notify_ths, level, ratio);
    }

    const float *mask = e->edra->bin_gain;
    const float mean = ysp_float_abs_mean(mask, nbin);
    // The gate closes on quiet hop number gc_cnt + 1: with gc_cnt 2 the count goes 1, 0, -1. One
    // hop above the threshold reloads it.
    if (mean > c->gc_min_thresh)
        e->gate_cnt = c->gc_cnt;
    else if (e->gate_cnt > -1) /* -1 already means closed: no wrap */
        --e->gate_cnt;

    // No mix runs further down in this case, so the microphone spectrum set here is what goes on
    // to the output steps.
    if (e->sp_sil && !e->denoise_enable)
        memcpy(e->out, e->fft[0], sizeof(ysp_complex_t) * (size_t)nbin);
    if (c->b_agc_scale != 1 && e->agc_enable)
        ysp_engine_scale(e->out, nbin, (float)c->b_agc_scale);
    // Only the model signal is silenced; the mix below can still add the algorithmic one.
    if (e->gate_cnt < 0) {
        memset(e->out, 0, sizeof(ysp_complex_t) * (size_t)nbin);
    } else if (e->agc_enable) {
        if (e->agc_model)
            ysp_vboxebf6_feed_agc2(e, e->out);
        else if (e->gc)
            jrn_gain_controller_run(e->gc, e->out, hop, nullptr, mean);
    }

    e->mic_sil = ysp_engine_hold(band_energy(e->out, nbin) > c->micenr_thresh, c->micenr_cnt, &e->mic_sil_cnt,
                                 e->mic_sil);

    float den_t, aec_t;
    if (e->sp_sil_long) {
        den_t = c->denoise_alg_scale;
        aec_t = c->aec_alg_scale;
    } else if (e->mic_sil) {
        den_t = c->denoise_alg_scale3;
        aec_t = c->aec_alg_scale3;
    } else {
        den_t = c->denoise_alg_scale2;
        aec_t = c->aec_alg_scale2;
    }
    // Both factors advance on every hop, whichever mix is used, so a switch between the two paths
    // starts from an up-to-date value.
    e->aec_alg_factor = smooth(c->aec_alg_alpha, e->aec_alg_factor, aec_t);
    e->denoise_alg_factor = smooth(c->denoise_alg_alpha, e->denoise_alg_factor, den_t);
    float dfac = e->denoise_alg_factor, afac = e->aec_alg_factor;
    // An alg_alpha of -1 keeps the two factors separate; any other value puts one shared factor in
    // place of both.
    if (c->alg_alpha != -1.0f) {
        e->alg_factor = smooth(c->alg_alpha, e->alg_factor, e->sp_sil_long ? den_t : aec_t);
        dfac = afac = e->alg_factor;
    }
    if (c->entropy_scale != 1.0f) {
        // The gate steps its counters on each call, so it must be called once per hop. The entropy
        // is taken from out before the mix changes it.
        const float g = ysp_vboxebf6_entropy_gate(e, ysp_vboxebf6_entropy(e, e->out),
                                                  (float)band_energy(e->fft[0], nbin));
        dfac *= g;
        afac *= g;
    }

    if (!e->sp_sil)
        mix(e->out, e->alg_fft, nbin, c->use_aec_mdl, c->use_aec_alg, c->aec_clip_s, c->aec_clip_e,
            c->aec_mdl_scale, afac);
    else if (e->denoise_enable)
        mix(e->out, e->alg_fft, nbin, c->use_denoise_mdl, c->use_denoise_alg, c->denoise_clip_s,
            c->denoise_clip_e, c->denoise_mdl_scale, dfac);

    if (e->jmmse4 && e->denoise_enable)
        output_suppress(e);
    ysp_vbox_clear_outside(c->clip_s, c->clip_e, e->out, nbin);
    ysp_vbox_ssl_feed(e);
    if (c->use_cnon)
        ysp_engine_cnon_add(&e->cnon_rand, e->out, mask, 1, nbin - 1, c->sym);

    ysp_strbufs_pop(e->mic_queues, nmic, bytes);
    ysp_strbufs_pop(e->mix_queues, e->nmix, bytes);
    if (e->mic2_queues)
        ysp_strbufs_pop(e->mic2_queues, nmic, bytes);
    ysp_strbufs_pop(e->sp_queues, e->nsp, bytes);

    ysp_vbox_hop_end(e, wins);
}

/* Samples every queue of a hop needs before it can run. */
int available(const ysp_vboxebf6_t *e)
{
    // pos counts bytes. One queue of each kind is enough, because every split gets the same
    // nframes and every hop pops the same bytes.
    int a = e->mic_queues[0]->pos / (int)sizeof(short);
    if (e->nsp > 0) {
        const int r = e->sp_queues[0]->pos / (int)sizeof(short);
        if (r < a)
            a = r;
    }
    return a;
}

} // namespace

float ysp_vboxebf6_entropy_gate(ysp_vboxebf6_t *e, float h, float em)
{
    const cfg_t *c = e->cfg;
    if (h > c->entropy_thresh && (c->e_th <= 0.0f || em < c->e_th)) {
        if (e->entropy_count > -1)
            --e->entropy_count; /* -1 already means run out: no wrap */
        e->entropy_speech = e->entropy_restart = 0;
    } else {
        // One low-entropy frame only sets entropy_speech; the second in a row reloads the count.
        // entropy_restart has to read the old count before the reload, as it records whether the
        // gate had run out.
        if (e->entropy_speech) {
            e->entropy_restart = e->entropy_count <= 0;
            e->entropy_count = c->entropy_cnt;
        } else {
            e->entropy_speech = 1;
        }
        if (e->entropy_restart)
            e->entropy_in_count = c->entropy_in_cnt;
    }
    const int half = c->entropy_cnt / 2, cnt = e->entropy_count;
    const float s = c->entropy_scale;
    if (cnt <= 0)
        return s;
    // half is at least 1 here because cnt is. With entropy_cnt 10 and cnt 3 the power is 0.6^0.1,
    // about 0.95, so the gain falls slowly from 1 towards s.
    if (cnt <= half)
        return (float)(s + (1.0 - s) * pow(1.0 - (double)(half - cnt) / half, 0.1));
    if (e->entropy_in_count <= 0)
        return 1.0f;
    --e->entropy_in_count;
    if (c->entropy_in_scale == 1.0f)
        return 1.0f;
    if (c->entropy_in_cnt <= 0)
        return 1.0f; /* an owner's change since the count was set */
    // The count was already lowered, so with entropy_in_cnt 4 the first x is 1/4 and the last is
    // 1, which ends the cubic rise at exactly full gain.
    const double x = (double)(c->entropy_in_cnt - e->entropy_in_count) / c->entropy_in_cnt;
    const float si = c->entropy_in_scale;
    return (float)(si + (1.0 - si) * x * x * x);
}

int ysp_vboxebf6_feed(ysp_vboxebf6_t *e, const short *data, int nframes, int is_end)
{
    if (!e || nframes < 0 || (!data && nframes > 0)) {
        ysp_debug("bad feed: engine %p, %d frames, data %p\n", (void *)e, nframes, (const void *)data);
        return -1;
    }
    const cfg_t *c = e->cfg;
    const int ch = c->channel;
    if (ysp_engine_split(e->mic_queues, c->mic_channel, e->nmic, data, nframes, ch) ||
        ysp_engine_split(e->mix_queues, c->mix_channel, e->nmix, data, nframes, ch) ||
        ysp_engine_split(e->sp_queues, c->sp_channel, e->nsp, data, nframes, ch) ||
        (e->mic2_queues && ysp_engine_split(e->mic2_queues, c->mic_channel2, e->nmic, data, nframes, ch)))
        return -1;
    int a = available(e);
    while (a >= e->hop) {
        hop(e);
        a = available(e);
    }
    // Less than one hop is left, and it goes out unprocessed with its length in samples: 700
    // samples into empty queues with a hop of 160 leave 60.
    if (is_end && a > 0 && e->notify)
        e->notify(e->notify_ths, (short *)e->mic_queues[0]->data, a);
    return 0;
}
