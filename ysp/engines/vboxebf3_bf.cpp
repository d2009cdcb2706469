#include <math.h>
#include <string.h>

#include "ysp/engines/engine_kit.h"
#include "ysp/engines/vbox_stage.h"
#include "ysp/engines/vboxebf3.h"

/* The beamforming stage: one output spectrum per hop from the echo-cancelled
 * microphones and the post-filter's speech mask, and the fade after speech. */

namespace {

inline ysp_complex_t scaled(const ysp_complex_t &x, float g)
{
    return {g * x.a, g * x.b};
}

/* Echo is active while the reference plays and cancellation is on. */
inline bool echo_active(const ysp_vboxebf3_t *e)
{
    return e->echo_enable && !e->sp_sil;
}

/* The weight-rule trade-off of bin k, by band, echo period and the mask
 * gate, scaled by the smoothed mask while the entropy gate is open. */
float step_size(const ysp_vboxebf3_t *e, int k, float m, bool echo)
{
    const ysp_vboxebf3_cfg_t *c = e->cfg;
    bool in = c->bf_clip_s <= k && k < c->bf_clip_e;
    float mu;
    if (echo) {
        if (c->gf_bfmu_thresh >= 0 && !(m > c->gf_bfmu_thresh))
            in = false;
        mu = in ? c->echo_bfmu : c->echo_bfmu2;
    } else {
        mu = in ? c->bfmu : c->bfmu2;
    }
    if (e->mask_mu_hist && e->mu_entropy_count > 0)
        mu = (float)((1.0 - (double)e->mask_mu[k]) * (double)mu);
    return mu;
}

/* The covariance beamformer on the inner band, with the echo estimator
 * while echo is active when the engine has one. */
void covariance_beam(ysp_vboxebf3_t *e, ysp_complex_t **fft, const float *m)
{
    const ysp_vboxebf3_cfg_t *c = e->cfg;
    const bool echo = echo_active(e);
    ysp_covm_t *est = echo && e->echo_covm ? e->echo_covm : e->covm;
    const bool use_speech = e->sp_sil ? c->use_fftsbf : c->use_efftsbf;
    int s, end;
    ysp_vbox_inner_band(c->clip_s, c->clip_e, e->nbin, &s, &end);
    ysp_vbox_covariance_beam(e, fft, m, est, use_speech, s, end,
                             [&](int k) { return step_size(e, k, m[k], echo); });
}

/* One bin's single-channel powers and frame count, with the estimator
 * configuration whose averaging they follow. */
struct SimpleSide {
    float *speech, *noise;
    int *count;
    const ysp_covm_cfg_t *cov;
};

void simple_beam(ysp_vboxebf3_t *e, ysp_complex_t **fft, const float *m)
{
    const ysp_vboxebf3_cfg_t *c = e->cfg;
    const bool echo = echo_active(e);
    const SimpleSide side =
        echo && c->use_echocovm && e->sbf_echo_speech
            ? SimpleSide{e->sbf_echo_speech, e->sbf_echo_noise, e->sbf_echo_count, &c->echo_covm}
            : SimpleSide{e->sbf_speech, e->sbf_noise, e->sbf_count, &c->covm};
    const int n0 = side.cov->init_scovnf;
    const float sa = side.cov->scov_alpha, na = side.cov->ncov_alpha;
    const ysp_complex_t *x = fft[c->refchannel];
    int s, end;
    ysp_vbox_inner_band(c->clip_s, c->clip_e, e->nbin, &s, &end);
    for (int k = s; k < end; ++k) {
        /* The echo rule with its mask gate only where the echo twins are in
         * use; otherwise the band rule alone. */
        const float mu = step_size(e, k, m[k], echo && side.speech == e->sbf_echo_speech);
        const ysp_complex_t xs = scaled(x[k], m[k]);
        const float ps = ysp_vbox_power(xs), pn = ysp_vbox_power(scaled(x[k], 1.0f - m[k]));
        float &S = side.speech[k], &N = side.noise[k];
        const int n = side.count[k];
        if (n < n0) {
            S += ps;
            N += pn;
        } else if (n == n0) {
            if (n0 > 0) { /* nothing was summed otherwise */
                S /= (float)n0;
                N /= (float)n0;
            }
        } else {
            S = (1.0f - sa) * S + sa * ps;
            N = (1.0f - na) * N + na * pn;
        }
        if (n < 2147483647)
            side.count[k] = n + 1; /* only "past n0" matters from then on */
        if (N < 1e-10)
            N = 1e-10f;
        const float r = S / N;
        /* A zero step and a zero ratio would give 0/0; the gain of a zero
         * ratio is 0 for every other step. */
        const float den = mu + r;
        float g = den != 0.0f ? r / den : 0.0f;
        if (e->mu_entropy_count > 0)
            g = (1.0f - c->bf_alpha) + c->bf_alpha * g;
        e->out[k] = scaled(xs, g);
    }
}

} // namespace

float ysp_vboxebf3_entropy(ysp_vboxebf3_t *e, const ysp_complex_t *spec, float fs, float fe)
{
    const int nbin = e->nbin;
    if (nbin <= 0)
        return 0.0f;
    const int wins = e->cfg->wins, rate = e->cfg->rate;
    float *P = e->entropy_pow, *B = e->entropy_band;
    memset(P, 0, sizeof(*P) * (size_t)nbin);
    memset(B, 0, sizeof(*B) * (size_t)wins);
    int s = ysp_engine_trunc((double)fs * wins / rate), end = ysp_engine_trunc((double)fe * wins / rate);
    ysp_engine_bin_range(&s, &end, nbin);
    ysp_vbox_spread_powers(spec, s, end, P);
    const int L = wins / 8;
    float T = 0.0f;
    for (int j = 0; j < L; ++j) {
        B[j] = 0.5f + P[4 * j + 1] + P[4 * j + 2] + P[4 * j + 3] + P[4 * j + 4];
        T += B[j];
    }
    float H = 0.0f;
    for (int k = 0; k < nbin; ++k) {
        const float p = (P[k] + 0.5f) / T;
        H -= p * logf((float)(p + 1e-12));
    }
    return H;
}

void ysp_vboxebf3_feed_bf(ysp_vboxebf3_t *e, ysp_complex_t **fft)
{
    const ysp_vboxebf3_cfg_t *c = e->cfg;
    const int nbin = e->nbin;
    const float *m = e->edra->bin_gain;
    /* The masked reference exists only for the entropy gate: every bin is
     * overwritten or cleared below. */
    const float g = (float)c->wins * (1.0f / 32768.0f);
    const ysp_complex_t *xr = fft[c->refchannel];
    for (int k = 0; k < nbin; ++k)
        e->out[k] = scaled(xr[k], m[k] * g);
    if (c->mu_entropy_thresh > 0) {
        float h = ysp_vboxebf3_entropy(e, e->out, 250.0f, 3500.0f);
        if (h < c->mu_entropy_thresh && e->sp_sil)
            e->mu_entropy_count = c->mu_entropy_cnt;
        else if (e->mu_entropy_count > 0)
            --e->mu_entropy_count;
    }
    e->out[0] = e->out[nbin - 1] = ysp_complex_t{0.0f, 0.0f};
    if (c->use_fixtheta)
        ysp_vbox_fixed_beam(e, fft, m);
    else if (c->use_simple_bf)
        simple_beam(e, fft, m);
    else
        covariance_beam(e, fft, m);
    ysp_vbox_clear_outside(c->clip_s, c->clip_e, e->out, nbin);
}

void ysp_vboxebf3_feed_mask_bf(ysp_vboxebf3_t *e)
{
    const ysp_vboxebf3_cfg_t *c = e->cfg;
    const int nbin = e->nbin, nbf = c->nbfchannel;
    const float down = (float)c->wins / 32768.0f, up = 32768.0f / (float)c->wins;
    for (int i = 0; i < nbf; ++i)
        for (int k = 0; k < nbin; ++k)
            e->fft[i][k] = scaled(e->fft[i][k], down);
    ysp_mask_bf_feed(e->mask_bf, e->fft, e->edra->bin_gain, nullptr, nullptr, e->sp_sil);
    for (int k = 0; k < nbin; ++k)
        e->out[k] = scaled(e->mask_bf->out[k], up);
    /* Later readers of fft (the bypass copy, the localiser) see the spectra
     * as the covariance path leaves them. */
    for (int i = 0; i < nbf; ++i)
        for (int k = 0; k < nbin; ++k)
            e->fft[i][k] = scaled(e->fft[i][k], up);
}

void ysp_vboxebf3_trick1(ysp_vboxebf3_t *e, ysp_complex_t *spec, int n, int sp_sil)
{
    const ysp_vboxebf3_cfg_t *c = e->cfg;
    int s = sp_sil ? c->trick1_clip_s : c->trick1_clip_s_e,
        end = sp_sil ? c->trick1_clip_e : c->trick1_clip_e_e;
    const int K = sp_sil ? c->trick1_cnt : c->trick1_cnt_e;
    const float thresh = sp_sil ? c->trick1_thresh : c->trick1_thresh_e;
    const float floor_scale = sp_sil ? c->trick1_scale : c->trick1_scale_e;
    ysp_engine_bin_range(&s, &end, n);
    float E = 0.0f;
    for (int k = s; k < end; ++k)
        E += ysp_vbox_power(spec[k]);
    const float H =
        ysp_vboxebf3_entropy(e, spec, (float)c->trick1_entropy_clip_s, (float)c->trick1_entropy_clip_e);
    /* The first threshold is the measure of an empty band at 1024 points. */
    const float T = sp_sil ? (E < c->trick1_thresh2 ? 19.4460506f : c->trick1_entropy_thresh) : 40.0f;
    float factor = 1.0f;
    if (E > thresh && H < T) {
        e->trick1_count = K;
        if (K < 0)
            factor = floor_scale;
    } else {
        if (e->trick1_count > -1)
            --e->trick1_count;
        const int cnt = e->trick1_count;
        if (cnt < 0) {
            factor = floor_scale;
        } else if (cnt < K) {
            const float r = (float)cnt / (float)K;
            factor = r * r;
        }
    }
    if (factor != 1.0f)
        for (int k = 0; k < n; ++k)
            spec[k] = scaled(spec[k], factor);
}
