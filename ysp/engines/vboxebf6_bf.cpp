#include <math.h>
#include <string.h>

#include "ysp/engines/vbox_stage.h"
#include "ysp/engines/vboxebf6.h"

/* The beamforming stage: fixed steering or the covariance beamformer with
 * one step size per hop, and the spectral entropy of the pipeline's gate. */

void ysp_vboxebf6_feed_bf(ysp_vboxebf6_t *e, ysp_complex_t **fft)
{
    const ysp_vboxebf6_cfg_t *c = e->cfg;
    const int nbin = e->nbin;
    const float *m = e->edra->bin_gain;
    e->out[0] = e->out[nbin - 1] = ysp_complex_t{0.0f, 0.0f};
    if (c->use_fixtheta) {
        ysp_vbox_fixed_beam(e, fft, m);
    } else {
        const bool echo = e->echo_enable && !e->sp_sil;
        const float mu = echo ? (e->mic_sil ? c->echo_bfmu : c->echo_bfmu2) : c->bfmu;
        ysp_covm_t *est = echo && e->echo_covm ? e->echo_covm : e->covm;
        const bool use_speech = e->sp_sil ? c->use_fftsbf : c->use_efftsbf;
        int s, end;
        ysp_vbox_inner_band(c->clip_s, c->clip_e, nbin, &s, &end);
        ysp_vbox_covariance_beam(e, fft, m, est, use_speech, s, end, [mu](int) { return mu; });
        e->bf->cfg->mu = mu; /* also when the band is empty */
    }
    ysp_vbox_clear_outside(c->clip_s, c->clip_e, e->out, nbin);
}

float ysp_vboxebf6_entropy(ysp_vboxebf6_t *e, const ysp_complex_t *X)
{
    const int wins = 2 * e->hop, rate = e->cfg->rate; /* the frame as built: at most 1024 */
    if (wins <= 0)
        return 0.0f;
    const int nbin = e->nbin;
    float P[YSP_VBOXEBF6_MAX_WINS];
    float B[YSP_VBOXEBF6_MAX_WINS];
    /* Blocks reach bin 4 (wins / 8) - 1 < nbin; creation keeps wins <= 1024. */
    const int L = wins / 8;
    memset(P, 0, sizeof(float) * (size_t)(4 * L > nbin ? 4 * L : nbin));
    int s = ysp_engine_trunc(250.0 * wins / rate), end = ysp_engine_trunc(3500.0 * wins / rate);
    ysp_engine_bin_range(&s, &end, nbin);
    ysp_vbox_spread_powers(X, s, end, P);
    float T = 0.0f;
    for (int j = 0; j < L; ++j) {
        B[j] = 0.5f + P[4 * j] + P[4 * j + 1] + P[4 * j + 2] + P[4 * j + 3];
        T += B[j];
    }
    float H = 0.0f;
    for (int j = 0; j < L; ++j) {
        const float p = B[j] / T;
        H -= p * logf((float)(p + 1e-12));
    }
    return H;
}
