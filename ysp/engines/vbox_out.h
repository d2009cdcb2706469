#ifndef YSP_ENGINES_VBOX_OUT_H
#define YSP_ENGINES_VBOX_OUT_H
#include <math.h>

#include "ysp/bfio/bankfeat.h"
#include "ysp/bfio/equalizer.h"
#include "ysp/core/complex.h"
#include "ysp/core/fft/drft.h"
#include "ysp/core/stats.h"
#include "ysp/engines/engine_kit.h"

/* The voice engines' output stage: the AGC model step on the output
 * spectrum, comfort noise, and the peak control of the synthesised hop (soft
 * limiter or block scaling). vboxebf3 and vboxebf6 share it; E is the
 * engine, whose fields and configuration keys carry the same names in both
 * (edra, nbin, agc_enable, mic_sil, bs_*, cfg->max_out, ...). */

/* Scales bins 1 ... nbin - 2 of out by the post-filter's AGC gains, when AGC
 * is on, the last feature frame was not silent and the band energy of out
 * is above agce_thresh. */
template <class E> void ysp_vbox_feed_agc2(E *e, ysp_complex_t *out)
{
    const auto *c = e->cfg;
    auto *d = e->edra;
    const int nb = d->nb_bands, nbin = e->nbin;
    float *E_band = d->bankfeat->Ex;
    ysp_bankfeat_compute_band_energy(d->bankfeat, E_band, out);
    float S = 0.0f;
    for (int b = 0; b < nb; ++b)
        S += E_band[b];
    if (!e->agc_enable || (d->bankfeat->flags & YSP_BANKFEAT_SILENCE) || !(S > c->agce_thresh))
        return;
    /* A band count that does not divide nbin - 1 would index past the
     * weights at the top bins: the last band's weight serves them. */
    int step = (nbin - 1) / nb;
    if (step < 1)
        step = 1;
    const float *fm = c->use_freq_mask ? c->freq_mask : nullptr;
    auto weight = [&](int k) { return fm[k / step < nb ? k / step : nb - 1]; };
    const float *g = d->agc_bin_gain;
    const float m = c->use_agcmean ? ysp_float_abs_mean(g + 1, nbin - 2) : 0.0f;
    for (int k = 1; k < nbin - 1; ++k) {
        float a = (c->use_agcmean ? m : g[k]) * c->agcaddg;
        if (fm)
            a *= weight(k);
        out[k].a *= a;
        out[k].b *= a;
    }
}

/* Comfort noise on bins max(s, 1) ... up to e (nbin - 1 when e >= nbin),
 * weighted by 1 - mask^2. */
template <class E> void ysp_vbox_feed_cnon(E *e, ysp_complex_t *out, const float *mask)
{
    const auto *c = e->cfg;
    const int s = c->cnon_clip_s > 1 ? c->cnon_clip_s : 1;
    const int end = c->cnon_clip_e >= e->nbin ? e->nbin - 1 : c->cnon_clip_e;
    ysp_engine_cnon_add(&e->cnon_rand, out, mask, s, end, c->sym);
}

/* Soft limiter: samples beyond +-T (of the bound M = (int)max_out) bend
 * exponentially towards +-M without reaching it. */
static inline void ysp_vbox_limiter(float *x, int n, float max_out, float thresh)
{
    const float M = (float)ysp_engine_trunc(max_out) / 32768.0f;
    const float T = M * thresh;
    const float K = (1.0f - thresh) * M;
    for (int i = 0; i < n; ++i) {
        const double u = x[i] / 32768.0;
        if (u > T)
            x[i] = (float)(32768.0 * ((double)T + (1.0 - exp((double)T - u)) * (double)K));
        else if (u < -T)
            x[i] = (float)(32768.0 * (-(double)T + (exp(u + (double)T) - 1.0) * (double)K));
    }
}

/* Block scaling of a hop on its state: a hop peaking above bound is scaled
 * down to it; the smallest factor (min_scale) holds for a few hops, then
 * recovers by 10 % a hop. With a window the first half of the hop fades
 * from the last hop's factor (last_scale) to this one. */
static inline void ysp_vbox_block_scale(float *x, int n, float bound, float *scale, float *min_scale,
                                        int *hold, const float *window, float *last_scale)
{
    const float a = ysp_float_abs_max(x, n);
    int h = *hold;
    if (a > bound) {
        const float s = bound / a;
        *hold = h = 5;
        if (s < *min_scale)
            *min_scale = s;
        *scale = *min_scale;
    }
    const float f = *scale;
    int i = 0;
    if (window) {
        const float last = *last_scale;
        for (; i < n / 2; ++i)
            x[i] *= window[i] * f + last * (1.0f - window[i]);
    }
    for (; i < n; ++i)
        x[i] *= f;
    if (window)
        *last_scale = f;
    bool recover = h < 1;
    if (!recover)
        recover = (*hold = h - 1) == 0;
    if (recover && *scale < 1.0f) {
        float r = *scale * 1.1f;
        if (r > 1.0f)
            r = 1.0f;
        *scale = *min_scale = r;
    }
}

/* The block scaling of vboxebf3 and vboxebf6 with their max_out; silent
 * microphones return it to 1 at once. */
template <class E> void ysp_vbox_control_bs(E *e, float *x, int n)
{
    if (e->mic_sil) {
        e->bs_scale = e->bs_min_scale = 1.0f;
        e->bs_hold = 0;
        return;
    }
    ysp_vbox_block_scale(x, n, e->cfg->max_out, &e->bs_scale, &e->bs_min_scale, &e->bs_hold, e->bs_window,
                         &e->bs_last_scale);
}

/* The end of a hop: synthesis of out, the equaliser, the soft limiter or
 * block scaling, and the 16-bit hop handed to notify. */
template <class E> void ysp_vbox_hop_end(E *e, int wins)
{
    const auto *c = e->cfg;
    const int hop = e->hop;
    ysp_drft_frame_synthesis(e->drft, e->drft_buf, e->out_overlap, e->out, e->out_pcm, wins,
                             e->synthesis_window);
    if (e->equalizer)
        ysp_equalizer_feed_float(e->equalizer, e->out_pcm, hop);
    if (c->use_limiter)
        ysp_vbox_limiter(e->out_pcm, hop, c->max_out, c->limiter_thresh);
    else
        ysp_vbox_control_bs(e, e->out_pcm, hop);
    for (int t = 0; t < hop; ++t)
        e->out_short[t] = ysp_engine_to_short(e->out_pcm[t]);
    if (e->notify)
        e->notify(e->notify_ths, e->out_short, hop);
}

/* Block-scaling start state. */
template <class E> void ysp_vbox_bs_reset(E *e)
{
    e->bs_scale = e->bs_min_scale = e->bs_last_scale = 1.0f;
    e->bs_hold = 0;
}

#endif
