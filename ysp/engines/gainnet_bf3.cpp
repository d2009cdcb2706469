/*
 * Runs the bf3 engine from 16-bit input to a limited mono hop, along with its construction, reset
 * and teardown. For each hop, feed transforms every channel, has the denoiser derive a mask from
 * channel 0, and lets feed_bf use that mask to steer the beam or to mask a fixed one. The beam may
 * then be scaled by the AGC, and its energy sets the silence flag that the localiser and the
 * limiter receive. The order of these steps is fixed, since each reads what earlier ones left in
 * the engine. The limiter state is shared by the whole process, so engines influence each other's
 * output level.
 */
#include "ysp/engines/gainnet_bf3.h"

#include <math.h>
#include <string.h>

#include "ysp/core/alloc.h"
#include "ysp/core/debug.h"
#include "ysp/core/rowarray.h"
#include "ysp/core/stats.h"
#include "ysp/engines/engine_kit.h"

namespace {

using E = ysp_gainnet_bf3_t;
using Cfg = ysp_gainnet_bf3_cfg_t;

/* The output limiter, shared by every bf3 engine of the process and never
 * reset. */
constexpr float kLimit = 32700.0f;
ysp_engine_limiter_t g_limiter = {1.0f, 1.0f, 0};

/* The sizes and framings the per-frame loops rely on. */
int check(const Cfg *c)
{
    if (ysp_engine_check_counts(c->channel, 0) != 0)
        return -1;
    if (c->wins < 4 || c->wins % 2 != 0) {
        ysp_debug("wins %d: an even frame of at least 4 samples is needed\n", c->wins);
        return -1;
    }
    if (ysp_engine_check_same("bf microphones", c->bf.nmic, c->channel) != 0)
        return -1;
    // Only negative limits are refused here. Their upper side is dealt with per hop, where they
    // pass through ysp_engine_bin_range together with nbin.
    if (c->clip_s < 0 || c->clip_e < 0 || c->save_s < 0) {
        ysp_debug("negative bin limits: clip_s %d, clip_e %d, save_s %d\n", c->clip_s, c->clip_e, c->save_s);
        return -1;
    }
    // use_maskssl takes precedence when both switches are set, matching the choice in build. With
    // neither set, the values read here go unused.
    const int ssl_mics = c->use_maskssl ? c->maskssl.maskaspec.nmic : c->maskssl2.maskaspec.nmic;
    const int ssl_wins = c->use_maskssl ? c->maskssl.wins : c->maskssl2.wins;
    if (c->use_maskssl || c->use_maskssl2) {
        // Fewer localiser microphones than channels are accepted, more are not: the localiser is
        // handed the engine's own spectra, which have just channel rows.
        if (ssl_mics > c->channel) {
            ysp_debug("the localiser has %d microphones, the engine %d channels\n", ssl_mics, c->channel);
            return -1;
        }
        if (ysp_engine_check_same("localiser wins", ssl_wins, c->wins) != 0)
            return -1;
    }
    return 0;
}

// Stops at the first failure and frees nothing itself; ysp_gainnet_bf3_new then hands the partly
// built engine to delete.
int build(E *e, Cfg *c)
{
    const int wins = c->wins, hop = wins / 2, nbin = e->nbin, ch = c->channel;
    if (!(e->chan_bufs = ysp_strbufs_new(ch)))
        return -1;
    if (!(e->window = ysp_zalloc<float>(wins)) || !(e->synth_window = ysp_zalloc<float>(wins)) ||
        !(e->fft_buf = ysp_zalloc<float>(wins)) || !(e->synth_mem = ysp_zalloc<float>(hop)) ||
        !(e->out = ysp_zalloc<float>(hop)) || !(e->beam = ysp_zalloc<ysp_complex_t>(nbin)) ||
        !(e->xvec = ysp_zalloc<ysp_complex_t>(ch)) || !(e->svec = ysp_zalloc<ysp_complex_t>(ch)) ||
        !(e->nvec = ysp_zalloc<ysp_complex_t>(ch)))
        return -1;
    if (!(e->analysis_mem = ysp_float_new_p2(ch, hop)) || !(e->fft = ysp_complex_new_p2(ch, nbin)))
        return -1;
    if (!(e->drft = ysp_drft_new(wins)))
        return -1;
    if (ysp_gainnet_bf3_denoise_init(&e->denoise, c) != 0)
        return -1;
    if (ysp_gainnet_bf3_denoise_check(&e->denoise) != 0)
        return -1;
    // A fixed beam gathers no statistics, so covm stays null in that mode. Code that uses it must
    // test the pointer or be on the adaptive path.
    if (!c->use_fixtheta && !(e->covm = ysp_covm_new(&c->covm, nbin, ch)))
        return -1;
    if (!(e->bf = ysp_bf_new(&c->bf, wins)))
        return -1;
    if (c->use_eq && !(e->eq = ysp_equalizer_new(&c->eq)))
        return -1;
    // At most one localiser is built. Both report through the same relay, so the rest of the
    // engine need not know which one runs.
    if (c->use_maskssl) {
        if (!(e->maskssl = ysp_maskssl_new(&c->maskssl)))
            return -1;
        ysp_maskssl_set_notify(e->maskssl, e, ysp_gainnet_bf3_on_ssl2);
    } else if (c->use_maskssl2) {
        if (!(e->maskssl2 = ysp_maskssl2_new(&c->maskssl2)))
            return -1;
        ysp_maskssl2_set_notify(e->maskssl2, e, ysp_gainnet_bf3_on_ssl2);
    }
    return 0;
}

} // namespace

// The configuration is kept by pointer and must outlive the engine, as feed, reset and delete all
// read it.
ysp_gainnet_bf3_t *ysp_gainnet_bf3_new(ysp_gainnet_bf3_cfg_t *cfg)
{
    if (!cfg) {
        ysp_debug("no configuration\n");
        return nullptr;
    }
    if (check(cfg) != 0)
        return nullptr;
    E *e = ysp_zalloc<E>(1);
    if (!e)
        return nullptr;
    e->cfg = cfg;
    e->nbin = cfg->wins / 2 + 1;
    e->denoise.cfg = cfg; /* so that delete can tell an unbuilt block */
    if (build(e, cfg) != 0) {
        ysp_debug("gain-net bf3 engine not built\n");
        ysp_gainnet_bf3_delete(e);
        return nullptr;
    }
    ysp_gainnet_bf3_reset(e);
    return e;
}

int ysp_gainnet_bf3_delete(ysp_gainnet_bf3_t *e)
{
    if (!e)
        return -1;
    const int ch = e->cfg->channel;
    if (e->chan_bufs)
        ysp_strbufs_delete(e->chan_bufs, ch);
    // Arrays that build never reached are still null from the zeroed allocation, and free ignores
    // them.
    for (void *a : {(void *)e->window, (void *)e->synth_window, (void *)e->fft_buf, (void *)e->synth_mem,
                    (void *)e->out, (void *)e->beam, (void *)e->xvec, (void *)e->svec, (void *)e->nvec})
        free(a);
    if (e->analysis_mem)
        ysp_float_delete_p2(e->analysis_mem, ch);
    if (e->fft)
        ysp_complex_delete_p2(e->fft, ch);
    if (e->drft)
        ysp_drft_delete(e->drft);
    ysp_gainnet_bf3_denoise_clean(&e->denoise);
    if (e->covm)
        ysp_covm_delete(e->covm);
    if (e->bf)
        ysp_bf_delete(e->bf);
    if (e->eq)
        ysp_equalizer_delete(e->eq);
    if (e->maskssl)
        ysp_maskssl_delete(e->maskssl);
    if (e->maskssl2)
        ysp_maskssl2_delete(e->maskssl2);
    free(e);
    return 0;
}

int ysp_gainnet_bf3_reset(ysp_gainnet_bf3_t *e)
{
    if (!e)
        return -1;
    const Cfg *c = e->cfg;
    const int wins = c->wins, hop = wins / 2, ch = c->channel;
    ysp_strbufs_reset(e->chan_bufs, ch);
    // A sine window whose squares sum to 1 across half a frame: wins 4 gives 0.383, 0.924, 0.924,
    // 0.383, and 0.146 + 0.854 = 1 for samples 0 and 2.
    for (int i = 0; i < wins; ++i)
        e->window[i] = (float)sin((i + 0.5) * M_PI / wins);
    // Has to follow the loop above, because the synthesis window is derived from the analysis
    // window.
    ysp_drft_init_synthesis_window(e->synth_window, e->window, wins);
    ysp_float_zero_p2(e->analysis_mem, ch, hop);
    memset(e->synth_mem, 0, sizeof(float) * (size_t)hop);
    ysp_complex_zero_p2(e->fft, ch, e->nbin);
    memset(e->beam, 0, sizeof(ysp_complex_t) * (size_t)e->nbin);
    if (e->covm)
        ysp_covm_reset(e->covm);
    ysp_bf_reset(e->bf);
    /* Nothing else steers a fixed beam: without this its weights would
     * stay zero and the output silent. */
    if (c->use_fixtheta) {
        // The direction is set before ysp_bf_init_w, and both calls come after ysp_bf_reset, which
        // leaves the weights at zero.
        ysp_bf_update_ovec(e->bf, c->theta, c->phi);
        ysp_bf_init_w(e->bf);
    }
    ysp_gainnet_bf3_denoise_reset(&e->denoise);
    if (e->maskssl)
        ysp_maskssl_reset(e->maskssl);
    if (e->maskssl2)
        ysp_maskssl2_reset(e->maskssl2);
    e->sil_cnt = 0;
    // A fresh engine counts as silent until the beam's energy says otherwise.
    e->mic_sil = 1;
    e->agc_on = 1;
    return 0;
}

int ysp_gainnet_bf3_set_notify(ysp_gainnet_bf3_t *e, void *user, ysp_gainnet_bf3_notify_f fn)
{
    if (!e)
        return -1;
    e->notify = fn;
    e->notify_ths = user;
    return 0;
}

int ysp_gainnet_bf3_set_ssl_notify(ysp_gainnet_bf3_t *e, void *user, ysp_ssl_notify_f fn)
{
    if (!e)
        return -1;
    e->ssl_notify = fn;
    e->ssl_notify_ths = user;
    return 0;
}

// The localiser holds this relay and not the user's callback, so ysp_gainnet_bf3_set_ssl_notify
// can change the receiver at any time. Without a receiver the report is dropped.
void ysp_gainnet_bf3_on_ssl2(void *user, ysp_ssl_extp_t *list, int count, int start, int end)
{
    E *e = (E *)user;
    if (e->ssl_notify)
        e->ssl_notify(e->ssl_notify_ths, list, count, start, end);
}

// Reads the mask that the denoiser left in bin_gain, so the denoiser must have been fed the same
// hop first. The result goes to e->beam.
int ysp_gainnet_bf3_feed_bf(ysp_gainnet_bf3_t *e, ysp_complex_t **fft)
{
    if (!e || !fft)
        return -1;
    const Cfg *c = e->cfg;
    const int nbin = e->nbin, ch = c->channel;
    const float *m = e->denoise.bin_gain;
    ysp_complex_t *beam = e->beam, *x = e->xvec, *s = e->svec, *n = e->nvec;
    beam[0] = beam[nbin - 1] = {0.0f, 0.0f};
    if (c->use_fixtheta) {
        // A fixed beam is formed from the masked spectra, with the same channel 0 mask applied to
        // every channel.
        for (int k = 1; k < nbin - 1; ++k) {
            for (int i = 0; i < ch; ++i)
                s[i] = {fft[i][k].a * m[k], fft[i][k].b * m[k]};
            ysp_bf_output_fft_k(e->bf, s, &beam[k], k);
        }
    } else {
        int ks = c->clip_s + 1, ke = nbin;
        ysp_engine_bin_range(&ks, &ke, nbin);
        ysp_covm_t *covm = e->covm;
        for (int k = ks; k < ke; ++k) {
            // The mask divides each bin into two parts that add up to the input again: with g
            // 0.75, a value of 2 becomes 1.5 speech and 0.5 noise.
            const float g = m[k], ng = 1.0f - g;
            for (int i = 0; i < ch; ++i) {
                x[i] = fft[i][k];
                s[i] = {x[i].a * g, x[i].b * g};
                n[i] = {x[i].a * ng, x[i].b * ng};
            }
            // The noise part goes first, so a new noise covariance is in place before the speech
            // step recomputes the weights. Without a speech covariance no such step follows, and
            // the weights are updated right here.
            if (ysp_covm_feed_fft3(covm, n, k, 1) == 1) {
                ysp_bf_update_ncov(e->bf, covm->ncov, k);
                if (!covm->scov)
                    ysp_bf_update_w(e->bf, k);
            }
            if (covm->scov && ysp_covm_feed_fft3(covm, s, k, 0) == 1) {
                ysp_bf_update_scov(e->bf, covm->scov, k);
                ysp_bf_update_w(e->bf, k);
            }
            // Formed after any weight update, so the current hop already benefits from it.
            // use_fftsbf decides whether the beam is made from the masked or the unmasked
            // channels.
            ysp_bf_output_fft_k(e->bf, c->use_fftsbf ? s : x, &beam[k], k);
        }
    }
    // The beam array persists between hops, so bins skipped by the loop would keep old content.
    // With clip_s 3 the loop starts at bin 4 and this clears 1 to 3.
    int zs = 1, ze = c->clip_s + 1;
    ysp_engine_bin_range(&zs, &ze, nbin);
    memset(beam + zs, 0, sizeof(ysp_complex_t) * (size_t)(ze - zs));
    // Bins from clip_e upwards are cleared only now, so on the adaptive path their covariances and
    // weights are still kept up to date.
    zs = c->clip_e;
    ze = nbin;
    ysp_engine_bin_range(&zs, &ze, nbin);
    memset(beam + zs, 0, sizeof(ysp_complex_t) * (size_t)(ze - zs));
    return 0;
}

int ysp_gainnet_bf3_feed_agc2(ysp_gainnet_bf3_t *e, ysp_complex_t *beam)
{
    if (!e || !beam)
        return -1;
    const Cfg *c = e->cfg;
    ysp_bankfeat_t *bank = e->denoise.bankfeat;
    const int nb = c->bankfeat.nb_bands, nbin = e->nbin;
    // Overwrites the band energies in the denoiser's own bankfeat with those of the beam. The gate
    // below thus judges the beam, while the silence flag comes from the denoiser's block.
    ysp_bankfeat_compute_band_energy(bank, bank->Ex, beam);
    float energy = 0.0f;
    for (int b = 0; b < nb; ++b)
        energy += bank->Ex[b];
    // Written as a negated comparison so that a NaN energy also leaves the beam unscaled.
    if (!e->agc_on || (bank->flags & YSP_BANKFEAT_SILENCE) || !(energy > c->agce_thresh))
        return 0;
    const float *gain = e->denoise.agc_bin_gain;
    if (c->use_agcmean) {
        // One common gain keeps the shape of the spectrum. The first and last bins are left out:
        // with nbin 5 and inner gains 1, 2 and 3, bins 1 to 3 are all scaled by 2.
        const float mean = nbin > 2 ? ysp_float_mean(gain + 1, nbin - 2) : 0.0f;
        for (int k = 1; k < nbin - 1; ++k) {
            beam[k].a *= mean;
            beam[k].b *= mean;
        }
    } else {
        for (int k = 1; k < nbin - 1; ++k) {
            beam[k].a *= gain[k];
            beam[k].b *= gain[k];
        }
    }
    return 0;
}

// The last argument is ignored, so an end mark flushes nothing. Samples short of a full hop stay
// queued for the next call.
int ysp_gainnet_bf3_feed(ysp_gainnet_bf3_t *e, const short *data, int nframes, int)
{
    if (!e) {
        ysp_debug("no engine\n");
        return -1;
    }
    const Cfg *c = e->cfg;
    const int ch = c->channel, hop = c->wins / 2, nbin = e->nbin;
    // An identity map, so input channel i goes to queue i. The array bounds ch at
    // YSP_ENGINE_MAX_MICS.
    int chan[YSP_ENGINE_MAX_MICS];
    for (int i = 0; i < ch; ++i)
        chan[i] = i;
    if (ysp_engine_split(e->chan_bufs, chan, ch, data, nframes, ch) != 0)
        return -1;
    const int hop_bytes = hop * (int)sizeof(short);
    // pos counts bytes: wins 512 needs 256 samples, or 512 bytes. Testing queue 0 is enough only
    // as long as all queues are filled and popped by equal amounts.
    while (e->chan_bufs[0]->pos >= hop_bytes) {
        for (int i = 0; i < ch; ++i)
            ysp_drft_frame_analysis2(e->drft, e->fft_buf, e->analysis_mem[i], e->fft[i],
                                     (const short *)e->chan_bufs[i]->data, c->wins, e->window);
        ysp_gainnet_bf3_denoise_feed(&e->denoise, e->fft[0]);
        ysp_gainnet_bf3_feed_bf(e, e->fft);
        if (e->denoise.agc_gainnet)
            ysp_gainnet_bf3_feed_agc2(e, e->beam);
        // Measured after the AGC but before channel 0's bins are copied in below, so those bins do
        // not affect the silence decision.
        const float energy = ysp_engine_power<float>(e->beam, 1, nbin - 1);
        e->mic_sil = ysp_engine_hold(energy > c->micenr_thresh, c->micenr_cnt, &e->sil_cnt, e->mic_sil);
        if (e->maskssl2)
            ysp_maskssl2_feed_fft2(e->maskssl2, e->fft, e->denoise.bin_gain, e->mic_sil);
        else if (e->maskssl)
            ysp_maskssl_feed_fft2(e->maskssl, e->fft, e->denoise.bin_gain, e->mic_sil);
        // Popped only after the analysis, which reads the samples straight from the queues.
        ysp_strbufs_pop(e->chan_bufs, ch, hop_bytes);
        int ks = c->save_s, ke = nbin - 1;
        ysp_engine_bin_range(&ks, &ke, nbin);
        // Replaces the beam from save_s up to bin nbin - 2 with channel 0's spectrum, including
        // bins that clip_e had cleared. With nbin 257 and save_s 200, bins 200 to 255 are copied.
        memcpy(e->beam + ks, e->fft[0] + ks, sizeof(ysp_complex_t) * (size_t)(ke - ks));
        ysp_drft_frame_synthesis(e->drft, e->fft_buf, e->synth_mem, e->beam, e->out, c->wins,
                                 e->synth_window);
        if (e->eq)
            ysp_equalizer_feed_float(e->eq, e->out, hop);
        // Runs after the equalizer, which can raise peaks, and directly before the conversion to
        // 16 bits.
        ysp_engine_limit(&g_limiter, kLimit, YSP_ENGINE_LIMIT_HOLD, e->out, hop, e->mic_sil);
        /* The 16-bit hop over the start of out: sample i lands on bytes
         * already read. */
        char *pcm = (char *)e->out;
        // The loop must run upwards: sample 3 is written to bytes 6 and 7, which belong to out[1],
        // read two passes earlier.
        for (int i = 0; i < hop; ++i) {
            const short v = ysp_engine_to_short(e->out[i]);
            memcpy(pcm + (size_t)i * sizeof(short), &v, sizeof(short));
        }
        // pcm lies inside e->out and is overwritten by the next hop, so a receiver that needs the
        // samples later must copy them during the call.
        if (e->notify)
            e->notify(e->notify_ths, (const short *)pcm, hop);
    }
    return 0;
}
