#include <math.h>
#include <string.h>

#include "ysp/core/stats.h"
#include "ysp/engines/vbox_postfilter.h"
#include "ysp/engines/vbox_stage.h"
#include "ysp/engines/vboxebf6.h"

/* The echo stage: per-bin cancellation on microphone 0, the search of the
 * recent echo estimates for the one that best explains the residual, the
 * neural post-filter, and the algorithmic suppressors beside it. */

namespace {

using cfg_t = ysp_vboxebf6_cfg_t;

/* The newest echo estimate into the history (row L - 1), then per history
 * row d the clamp gain and echo power against out in rows d + 1 (with
 * use_frame_leak) or their per-bin maxima in row 0. With use_frame_leak
 * the row of the largest score wins, the first of equal ones. */
void leak_search(ysp_vboxebf6_t *e)
{
    const cfg_t *c = e->cfg;
    const int L = e->nleak, nbin = e->nbin;
    const size_t cbytes = sizeof(ysp_complex_t) * (size_t)nbin, fbytes = sizeof(float) * (size_t)nbin;
    const ysp_complex_t *out = e->out;
    /* Rotate the row pointers: nothing is copied but the newest row. */
    ysp_complex_t *old = e->echo_hist[0];
    float *old_pow = e->echo_pow_hist[0];
    memmove(e->echo_hist, e->echo_hist + 1, sizeof(*e->echo_hist) * (size_t)(L - 1));
    memmove(e->echo_pow_hist, e->echo_pow_hist + 1, sizeof(*e->echo_pow_hist) * (size_t)(L - 1));
    e->echo_hist[L - 1] = old;
    e->echo_pow_hist[L - 1] = old_pow;
    memcpy(old, e->echo, cbytes);
    for (int k = 0; k < nbin; ++k) {
        e->out_pow[k] = ysp_vbox_power(out[k]);
        old_pow[k] = ysp_vbox_power(old[k]);
    }
    for (int r = 0; r <= L; ++r) {
        memset(e->leak_gain[r], 0, fbytes);
        memset(e->leak_pow[r], 0, fbytes);
    }
    float best_score = 0.0f;
    int best = 0;
    for (int d = 0; d < L; ++d) {
        const ysp_complex_t *x = e->echo_hist[d];
        float *g = e->leak_gain[c->use_frame_leak ? d + 1 : 0],
              *p = e->leak_pow[c->use_frame_leak ? d + 1 : 0];
        float score = 0.0f;
        for (int k = 0; k < nbin; ++k) {
            float power, gain;
            ysp_vbox_echo_share(out[k], x[k], &gain, &power);
            if (c->use_frame_leak) {
                g[k] = gain;
                p[k] = power;
                score += power + gain;
            } else {
                if (gain > g[k])
                    g[k] = gain;
                if (power > p[k])
                    p[k] = power;
            }
        }
        if (c->use_frame_leak && score > best_score) {
            best_score = score;
            best = d;
        }
    }
    if (c->use_frame_leak) {
        memcpy(e->leak_gain[0], e->leak_gain[best + 1], fbytes);
        memcpy(e->leak_pow[0], e->leak_pow[best + 1], fbytes);
    }
}

/* The noise estimate of one suppressor handed to another of the same
 * frame: the bins only; the band values are recomputed before use. */
void hand_noise(const ysp_jmmse_t *from, ysp_jmmse_t *to)
{
    int n = from->cfg->step < to->cfg->step ? from->cfg->step : to->cfg->step;
    if (n > from->nall)
        n = from->nall;
    if (n > to->nall)
        n = to->nall;
    if (n > 0)
        memcpy(to->noise, from->noise, sizeof(float) * (size_t)n);
}

} // namespace

void ysp_vboxebf6_edra_feed(ysp_vboxebf6_edra_t *d, ysp_complex_t *out, ysp_complex_t *echo, int sp_sil,
                            float gbias, float gf_mask_thresh, int has_aec, const float *leak_gain,
                            const float *leak_pow)
{
    const int nbin = d->nbin;
    auto clamp = [&] {
        for (int k = 0; k < nbin; ++k) {
            echo[k].a *= leak_gain[k];
            echo[k].b *= leak_gain[k];
        }
        memcpy(d->bin_gain, leak_pow, sizeof(float) * (size_t)nbin);
    };
    /* One bias rule, only while the reference is silent: full while the
     * speech gains are high, else the bias given. */
    auto add = [&] {
        if (!sp_sil)
            return 0.0f;
        return gf_mask_thresh >= 0.0f && ysp_float_mean(d->band_gain, d->nb_bands) >= gf_mask_thresh ? 1.0f
                                                                                                     : gbias;
    };
    ysp_vbox_edra_run(d, out, echo, sp_sil, has_aec, clamp, add);
}

void ysp_vboxebf6_aec_feed(ysp_vboxebf6_t *e, ysp_complex_t *alg_fft, ysp_complex_t *)
{
    const cfg_t *c = e->cfg;
    const int nbin = e->nbin;
    if (e->sp_sil) {
        if (e->jmmse2) {
            if (e->jmmse3 && c->use_jmmse_state && e->noise_state_aec) {
                hand_noise(e->jmmse3, e->jmmse2);
                e->noise_state_aec = 0;
            }
            ysp_jmmse_denoise(e->jmmse2, alg_fft);
        } else if (e->jmmse3) {
            ysp_jmmse_denoise(e->jmmse3, alg_fft);
        }
        return;
    }
    const float *lp = e->leak_pow[0];
    for (int k = 0; k < nbin; ++k)
        e->echo_pow[k] = c->leak_scale * lp[k];
    if (e->jmmse3) {
        if (c->use_jmmse_state && e->jmmse2 && !e->noise_state_aec) {
            hand_noise(e->jmmse2, e->jmmse3);
            e->noise_state_aec = 1;
        }
        ysp_jmmse_feed_echo_denoise(e->jmmse3, alg_fft, e->echo_pow);
    }
    if (e->jmmse5) {
        ysp_complex_t *save = e->alg_fft_save;
        memcpy(save, alg_fft, sizeof(ysp_complex_t) * (size_t)nbin);
        ysp_jmmse_denoise(e->jmmse5, alg_fft);
        /* The spectrum keeps the share of its power that the fifth
         * suppressor removes, at least 0.1 of its amplitude. */
        for (int k = 0; k < nbin; ++k) {
            const float ps = ysp_vbox_power(save[k]), pa = ysp_vbox_power(alg_fft[k]);
            double r = (ps - pa) / (ps + 1e-9);
            if (r < 0.1)
                r = 0.1;
            if (r > 1.0)
                r = 1.0;
            const float rf = (float)r;
            alg_fft[k].a = rf * save[k].a;
            alg_fft[k].b = rf * save[k].b;
        }
    }
}

void ysp_vboxebf6_feed_edra(ysp_vboxebf6_t *e, ysp_complex_t **fft, ysp_complex_t **fft_sp)
{
    const cfg_t *c = e->cfg;
    const int nbin = e->nbin, nmic = e->nmic;
    if (e->sp_sil) {
        const double inv = 1.0 / nmic;
        for (int k = 0; k < nbin; ++k)
            e->alg_fft[k] = ysp_vbox_mic_mean(fft, nmic, k, inv);
    }
    const int adapt = e->echo_enable && !e->sp_sil;
    int has_aec = 1;
    /* Microphone 0 plays the reference microphone on both filter kinds. */
    if (e->erls) {
        ysp_vbox_cancel<ysp_vboxebf6_t, ysp_rls_t, ysp_rls_feed3>(e, e->erls, fft, fft_sp, 0, adapt);
    } else if (e->enlms) {
        ysp_vbox_cancel<ysp_vboxebf6_t, ysp_nlms_t, ysp_nlms_feed3>(e, e->enlms, fft, fft_sp, 0, adapt);
    } else {
        has_aec = 0;
        memcpy(e->out, fft[0], sizeof(ysp_complex_t) * (size_t)nbin);
        /* Without references there is no echo to report. */
        if (e->nsp > 0)
            memcpy(e->echo, fft_sp[0], sizeof(ysp_complex_t) * (size_t)nbin);
        else
            memset(e->echo, 0, sizeof(ysp_complex_t) * (size_t)nbin);
    }
    if (!e->sp_sil) {
        memcpy(e->alg_fft, e->out, sizeof(ysp_complex_t) * (size_t)nbin);
        leak_search(e);
    }
    const int sp_sil = e->echo_enable ? e->sp_sil : 1;
    const float gbias = e->denoise_enable ? c->gbias : 1.0f;
    ysp_vboxebf6_edra_feed(e->edra, e->out, e->echo, sp_sil, gbias, c->gf_mask_thresh, has_aec,
                           e->leak_gain[0], e->leak_pow[0]);
    ysp_vboxebf6_aec_feed(e, e->alg_fft, e->echo);
}
