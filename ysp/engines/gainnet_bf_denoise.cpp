/*
 * Splits each channel's spectrum into a speech and a noise estimate with gains from a network. For
 * each channel, prepare derives features from the spectrum and the newest time samples, the
 * network's callback stores band gains, and finish turns these into bin gains and splits. Pitch
 * history, cepstral ring and gains belong to each denoiser, while the window, the transform and
 * its buffer are the engine's. The DCT table is filled by the reset, which must therefore precede
 * the first feed. The mean gain of the first channel also drives the level that the AGC tests.
 */
#include <math.h>
#include <string.h>

#include "ysp/bfio/maskdenoise/pitch.h"
#include "ysp/core/alloc.h"
#include "ysp/core/debug.h"
#include "ysp/core/rowarray.h"
#include "ysp/core/stats.h"
#include "ysp/engines/engine_kit.h"
#include "ysp/engines/gainnet_bf.h"
#include "ysp/engines/gainnet_bf4_feat.h"

/* The per-channel neural denoiser: band energies, cepstrum with its history,
 * a pitch estimate with the band correlation against the pitch-delayed
 * frame, a gain net, an optional pitch filter and suppressor cap, and the
 * split of the spectrum into speech and noise estimates. */

namespace {

// Accepts null because the pf_ arrays exist only with use_pitch_filter.
void zero(float *p, int n)
{
    if (p)
        memset(p, 0, sizeof(float) * (size_t)n);
}

/* Triangular band sums of Re X Re P + Im X Im P. */
void band_corr(float *out, const int *eband, int nb, const ysp_complex_t *X, const ysp_complex_t *P)
{
    // The real part of X times conj(P): large where the two spectra agree in phase, negative where
    // they oppose.
    ysp_gainnet_band_fold(out, eband, nb, [X, P](int k) { return X[k].a * P[k].a + X[k].b * P[k].b; });
}

/* The pitch filter: adds the pitch-delayed spectrum where the net's gain
 * says the band is more voiced than its correlation shows, then brings the
 * band energies back to what they were. */
void pitch_filter(ysp_gainnet_bf_denoise_t *d, ysp_complex_t *spec)
{
    const ysp_gainnet_bf_cfg_t *c = d->cfg;
    const int nb = c->nb_bands, nbin = d->nbin;
    const float *g = d->band_gain;
    for (int b = 0; b < nb; ++b) {
        double r;
        // A correlation above the gain gives full strength 1. Otherwise a gain of 1 gives strength
        // 0, and p = 0.5 with g = 0.8 gives 0.09 / 0.481 = 0.187, whose root is 0.43. The clamp
        // keeps the root's argument within 0 to 1.
        if (d->pitch_corr[b] > g[b]) {
            r = 1.0;
        } else {
            const double p = d->pitch_corr[b], gg = (double)g[b] * g[b];
            r = p * p * (1.0 - gg) / (0.001 + gg * (1.0 - p * p));
            r = sqrt(r < 0.0 ? 0.0 : (r > 1.0 ? 1.0 : r));
        }
        // Brings the pitch spectrum to the frame's amplitude: energies 4 and 1 double r. The small
        // constant avoids a division by zero.
        r *= sqrt((double)d->band_e[b] / (1e-8 + (double)d->pitch_band_e[b]));
        d->pf_r[b] = (float)r;
    }
    ysp_gainnet_band_to_bin(d->pf_rf, d->pf_r, c->eband, nb, nbin);
    for (int k = 0; k < nbin; ++k) {
        spec[k].a += d->pf_rf[k] * d->pitch_fft[k].a;
        spec[k].b += d->pf_rf[k] * d->pitch_fft[k].b;
    }
    // band_e still holds the energies from before the addition, so a band that grew from 4 to 9 is
    // scaled by sqrt(4 / 9), about 0.67.
    compute_band_energy(d->pf_new_e, c->eband, nb, spec);
    for (int b = 0; b < nb; ++b)
        d->pf_norm[b] = (float)sqrt((double)d->band_e[b] / (1e-8 + (double)d->pf_new_e[b]));
    ysp_gainnet_band_to_bin(d->pf_normf, d->pf_norm, c->eband, nb, nbin);
    for (int k = 0; k < nbin; ++k) {
        spec[k].a *= d->pf_normf[k];
        spec[k].b *= d->pf_normf[k];
    }
}

// The two parts add up to spec: a gain of 0.3 sends 0.3 of a bin to speech and 0.7 to noise. The
// first and last bin of both outputs are not written. speech must not be the same array as spec,
// which is read again for the noise after speech is stored.
void split(const float *gain, const ysp_complex_t *spec, ysp_complex_t *speech, ysp_complex_t *noise,
           int nbin)
{
    for (int k = 1; k < nbin - 1; ++k) {
        const float g = gain[k], h = 1.0f - gain[k];
        speech[k] = {g * spec[k].a, g * spec[k].b};
        noise[k] = {h * spec[k].a, h * spec[k].b};
    }
}

} // namespace

int ysp_gainnet_bf_denoise_init(ysp_gainnet_bf_denoise_t *d, ysp_gainnet_bf_cfg_t *cfg)
{
    memset(d, 0, sizeof(*d));
    d->cfg = cfg;
    const int nb = cfg->nb_bands, nbin = cfg->wins / 2 + 1;
    d->nbin = nbin;
    bool ok = (d->pitch_fft = ysp_zalloc<ysp_complex_t>(nbin)) && (d->band_e = ysp_zalloc<float>(nb)) &&
              (d->pitch_band_e = ysp_zalloc<float>(nb)) && (d->pitch_corr = ysp_zalloc<float>(nb)) &&
              (d->pitch_corr_dct = ysp_zalloc<float>(nb)) &&
              (d->dct_table = ysp_zalloc<float>((int64_t)nb * nb)) &&
              (d->cepstral_mem = ysp_float_new_p2(cfg->ceps_mem, nb)) &&
              (d->pitch_buf = ysp_zalloc<float>(cfg->pitch_buf_size)) &&
              (d->pitch_lp = ysp_zalloc<float>(cfg->pitch_buf_size / 2)) &&
              (d->band_gain = ysp_zalloc<float>(nb)) && (d->bin_gain = ysp_zalloc<float>(nbin)) &&
              (d->log_e = ysp_zalloc<float>(nb)) && (d->features = ysp_zalloc<float>(cfg->nb_features));
    if (ok && cfg->use_pitch_filter)
        ok = (d->pf_r = ysp_zalloc<float>(nb)) && (d->pf_new_e = ysp_zalloc<float>(nb)) &&
             (d->pf_norm = ysp_zalloc<float>(nb)) && (d->pf_rf = ysp_zalloc<float>(nbin)) &&
             (d->pf_normf = ysp_zalloc<float>(nbin));
    if (!ok) {
        ysp_debug("no memory for a denoiser\n");
        return -1;
    }
    // This and the later failure return without freeing; what was built stays in d for clean.
    if (!(d->gainnet = ysp_gainnet_new(cfg->gainnet_cfg)))
        return -1;
    ysp_gainnet_set_notify(d->gainnet, d, ysp_gainnet_bf_denoise_on_gainnet);
    if (cfg->use_jmmse && !(d->jmmse = ysp_jmmse_new(&cfg->jmmse))) {
        ysp_debug("no suppressor for a denoiser\n");
        return -1;
    }
    return 0;
}

void ysp_gainnet_bf_denoise_clean(ysp_gainnet_bf_denoise_t *d)
{
    ysp_float_delete_p2(d->cepstral_mem, d->cfg->ceps_mem);
    for (void *p :
         {(void *)d->pitch_fft, (void *)d->band_e, (void *)d->pitch_band_e, (void *)d->pitch_corr,
          (void *)d->pitch_corr_dct, (void *)d->dct_table, (void *)d->pitch_buf, (void *)d->pitch_lp,
          (void *)d->band_gain, (void *)d->bin_gain, (void *)d->pf_r, (void *)d->pf_new_e, (void *)d->pf_norm,
          (void *)d->pf_rf, (void *)d->pf_normf, (void *)d->log_e, (void *)d->features})
        free(p);
    if (d->gainnet)
        ysp_gainnet_delete(d->gainnet);
    if (d->jmmse)
        ysp_jmmse_delete(d->jmmse);
    // cfg survives the clearing because another clean would read the ring's row count through it.
    ysp_gainnet_bf_cfg_t *cfg = d->cfg;
    memset(d, 0, sizeof(*d));
    d->cfg = cfg;
}

void ysp_gainnet_bf_denoise_reset(ysp_gainnet_bf_denoise_t *d)
{
    const ysp_gainnet_bf_cfg_t *c = d->cfg;
    const int nb = c->nb_bands, nbin = d->nbin;
    ysp_gainnet_bf4_dct_init(d->dct_table, nb);
    for (float *p : {d->band_e, d->pitch_band_e, d->pitch_corr, d->pitch_corr_dct, d->band_gain, d->log_e,
                     d->pf_r, d->pf_new_e, d->pf_norm})
        zero(p, nb);
    for (float *p : {d->bin_gain, d->pf_rf, d->pf_normf})
        zero(p, nbin);
    zero(d->pitch_buf, c->pitch_buf_size);
    zero(d->pitch_lp, c->pitch_buf_size / 2);
    zero(d->features, c->nb_features);
    memset(d->pitch_fft, 0, sizeof(ysp_complex_t) * (size_t)nbin);
    ysp_float_zero_p2(d->cepstral_mem, c->ceps_mem, nb);
    d->memid = 0;
    d->last_gain = 0.0f;
    d->last_period = 0;
    ysp_gainnet_reset(d->gainnet);
    if (d->jmmse)
        ysp_jmmse_reset(d->jmmse);
}

// The copy is needed because finish reads the gains after the network call has returned. Each
// denoiser registers itself as user, so networks run together still write to separate band_gain
// arrays.
void ysp_gainnet_bf_denoise_on_gainnet(void *user, float *gains, int len, int is_end)
{
    (void)len;
    (void)is_end;
    ysp_gainnet_bf_denoise_t *d = (ysp_gainnet_bf_denoise_t *)user;
    memcpy(d->band_gain, gains, sizeof(float) * (size_t)d->cfg->nb_bands);
}

namespace {

/* The step up to the net: suppressor, band energies, pitch search and
 * features. False when the frame is too quiet for the net: then the
 * features and the gains are zero. */
bool prepare(ysp_gainnet_bf_t *e, ysp_gainnet_bf_denoise_t *d, ysp_complex_t *spec, const float *x)
{
    const ysp_gainnet_bf_cfg_t *c = d->cfg;
    const int nb = c->nb_bands, nd = c->nb_delta_ceps, nbin = d->nbin, wins = c->wins, hop = wins / 2;
    const int buf = c->pitch_buf_size, mx = c->pitch_max_period, mn = c->pitch_min_period,
              fr = c->pitch_frame_size;
    float *F = d->features;
    // Comes ahead of the quiet test, so the suppressor sees each frame.
    if (d->jmmse)
        ysp_jmmse_flush_denoise_mask(d->jmmse, spec);
    compute_band_energy(d->band_e, c->eband, nb, spec);

    // Drops the oldest hop and appends the newest: with a buffer of 1024 and a hop of 256, 768
    // samples move down and x fills places 768 to 1023.
    memmove(d->pitch_buf, d->pitch_buf + hop, sizeof(float) * (size_t)(buf - hop));
    memcpy(d->pitch_buf + buf - hop, x, sizeof(float) * (size_t)hop);
    const float *const chans[1] = {d->pitch_buf};
    pitch_downsample(chans, d->pitch_lp, buf, 1);
    int T = 0;
    // The search returns an offset from the longest period, so it is turned into a period by
    // subtraction: a maximum of 768 and an offset of 468 give 300. The previous period and gain
    // then guide remove_doubling, which may change T.
    pitch_search(d->pitch_lp + mx / 2, d->pitch_lp, fr, mx - 3 * mn, &T);
    T = mx - T;
    const float pg = remove_doubling(d->pitch_lp, mx, mn, fr, &T, d->last_period, d->last_gain);
    d->last_period = T;
    d->last_gain = pg;

    float *frame = e->fft_buf;
    // Takes a frame that ends T samples before the newest one: buffer 1728, frame 960 and T = 300
    // give samples 468 to 1427. The buffer must hold at least wins + T samples. The engine's FFT
    // buffer is scratch here, so channels must be prepared one at a time.
    memcpy(frame, d->pitch_buf + buf - wins - T, sizeof(float) * (size_t)wins);
    ysp_gainnet_bf_window_apply(e->window, frame, wins);
    ysp_drft_fft2(e->drft, frame, d->pitch_fft);
    compute_band_energy(d->pitch_band_e, c->eband, nb, d->pitch_fft);
    band_corr(d->pitch_corr, c->eband, nb, spec, d->pitch_fft);
    // Dividing by the root of both energies makes the correlation independent of level; 0.001
    // pulls very quiet bands towards 0. pitch_filter uses these values again.
    for (int b = 0; b < nb; ++b)
        d->pitch_corr[b] =
            (float)(d->pitch_corr[b] / sqrt(0.001 + (double)d->band_e[b] * d->pitch_band_e[b]));
    ysp_gainnet_dct(d->dct_table, nb, d->pitch_corr, d->pitch_corr_dct);
    float *pf = F + nb + 2 * nd;
    for (int i = 0; i < nd; ++i)
        pf[i] = d->pitch_corr_dct[i];
    pf[0] = (float)(pf[0] - 1.3);
    pf[1] = (float)(pf[1] - 0.9);
    // A linear map of the period: 300 becomes 0 and 400 becomes 1. It follows the nd pitch values,
    // and the history's return value comes after it, so 22 bands and 6 deltas need 42 features.
    F[nb + 3 * nd] = (float)(0.01 * (T - 300));

    ysp_gainnet_log_energy(d->band_e, d->log_e, nb);
    float E = 0.0f;
    for (int b = 0; b < nb; ++b)
        E += d->band_e[b];
    // Returns before the history call, so quiet frames don't enter the cepstral ring, though the
    // pitch buffer and period have already moved on. With bin_gain at zero, finish sends the inner
    // bins entirely to the noise.
    if ((double)E < 0.04) {
        zero(F, c->nb_features);
        zero(d->bin_gain + 1, nbin - 2);
        return false;
    }
    ysp_gainnet_dct(d->dct_table, nb, d->log_e, F);
    F[nb + 3 * nd + 1] = ysp_gainnet_ceps_history(d->cepstral_mem, c->ceps_mem, nb, nd, &d->memid, F);
    return true;
}

/* The step after the net (ran: the net ran on this frame): pitch filter,
 * bin gains, the split. */
void finish(ysp_gainnet_bf_denoise_t *d, ysp_complex_t *spec, ysp_complex_t *speech, ysp_complex_t *noise,
            bool ran)
{
    const ysp_gainnet_bf_cfg_t *c = d->cfg;
    const int nb = c->nb_bands, nbin = d->nbin;
    // Without a run, band_gain is left from an earlier frame, so neither the pitch filter nor the
    // bin gains may use it.
    if (ran) {
        // Alters spec in place, so the split below divides the filtered spectrum.
        if (c->use_pitch_filter)
            pitch_filter(d, spec);
        ysp_gainnet_band_to_bin(d->bin_gain, d->band_gain, c->eband, nb, nbin);
        if (d->jmmse)
            for (int k = 1; k < nbin - 1; ++k)
                d->bin_gain[k] = fminf(d->bin_gain[k], d->jmmse->gain[k]);
    }
    split(d->bin_gain, spec, speech, noise, nbin);
}

} // namespace

void ysp_gainnet_bf_denoise_feed(ysp_gainnet_bf_t *e, ysp_gainnet_bf_denoise_t *d, ysp_complex_t *spec,
                                 const float *x, ysp_complex_t *speech, ysp_complex_t *noise)
{
    const bool ran = prepare(e, d, spec, x);
    if (ran)
        ysp_gainnet_feed(d->gainnet, d->features, d->cfg->nb_features, 0);
    finish(d, spec, speech, noise, ran);
}

void ysp_gainnet_bf_feed_denoise(ysp_gainnet_bf_t *e, ysp_complex_t **fft, const float *const *x,
                                 ysp_complex_t **speech, ysp_complex_t **noise)
{
    const ysp_gainnet_bf_cfg_t *c = e->cfg;
    const int nbin = e->nbin;
    // Only channel 0 is analysed; its bin gains split the other channels too, whose own denoisers
    // do not advance.
    if (c->use_one_denoise) {
        ysp_gainnet_bf_denoise_feed(e, &e->denoise[0], fft[0], x[0], speech[0], noise[0]);
        for (int ch = 1; ch < c->channel; ++ch)
            split(e->denoise[0].bin_gain, fft[ch], speech[ch], noise[ch], nbin);
    } else {
        // The nets of the channels loud enough run together.
        bool ran[YSP_ENGINE_MAX_MICS] = {};
        ysp_gainnet_t *g[YSP_ENGINE_MAX_MICS] = {};
        const float *f[YSP_ENGINE_MAX_MICS] = {};
        int n = 0;
        for (int ch = 0; ch < c->channel; ++ch) {
            ysp_gainnet_bf_denoise_t *d = &e->denoise[ch];
            // g and f are packed without gaps while ran stays indexed by channel: if channels 0
            // and 2 of three are loud, n is 2 and channel 2 sits at place 1.
            if ((ran[ch] = prepare(e, d, fft[ch], x[ch]))) {
                g[n] = d->gainnet;
                f[n++] = d->features;
            }
        }
        ysp_gainnet_feed_n(g, n, f, c->nb_features, 0);
        // Quiet channels are finished as well, since their speech and noise must still be written
        // for this frame.
        for (int ch = 0; ch < c->channel; ++ch)
            finish(&e->denoise[ch], fft[ch], speech[ch], noise[ch], ran[ch]);
    }
    // Averages bins 2 to nbin - 2 of the first channel's gains, 254 values for 257 bins. The
    // smoothing moves the level by level_alpha of the difference: from 0.5 towards 1.0 with 0.1
    // gives 0.55.
    const float a = ysp_float_abs_mean(e->denoise[0].bin_gain + 2, nbin - 3);
    e->level = (1.0f - c->level_alpha) * e->level + c->level_alpha * a;
}
