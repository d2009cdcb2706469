#include <math.h>
#include <string.h>

#include "ysp/core/stats.h"
#include "ysp/engines/vbox_postfilter.h"
#include "ysp/engines/vbox_stage.h"
#include "ysp/engines/vboxebf3.h"

namespace {

/* The bias in force: gbias2 while the speech gains were recently above the
 * threshold. */
float bias_switch(ysp_vboxebf3_t *e, float gbias)
{
    const ysp_vboxebf3_cfg_t *c = e->cfg;
    const ysp_vboxebf3_edra_t *d = e->edra;
    if (!(c->gf_mask_thresh >= 0.0f)) return gbias;
    if (ysp_float_mean(d->band_gain, d->nb_bands) >= c->gf_mask_thresh)
        e->gf_mask_count = c->gf_mask_cnt;
    else if (e->gf_mask_count > 0)
        --e->gf_mask_count;
    return e->gf_mask_count > 0 ? c->gbias2 : gbias;
}

} // namespace

void ysp_vboxebf3_edra_feed(ysp_vboxebf3_t *e, ysp_complex_t *out, ysp_complex_t *echo, int sp_sil, float gbias,
                            int has_aec)
{
    ysp_vboxebf3_edra_t *d = e->edra;
    const ysp_vboxebf3_cfg_t *c = d->cfg;
    /* The echo estimate scaled to about |out| at most, its power into the
     * suppressor's scratch, bin by bin. */
    auto clamp = [&] {
        for (int k = 0; k < d->nbin; ++k) {
            float gain;
            ysp_vbox_echo_share(out[k], echo[k], &gain, &d->bin_gain[k]);
            echo[k].a *= gain;
            echo[k].b *= gain;
        }
    };
    /* The hold of the bias switch moves every frame, also while the
     * reference plays. */
    auto add = [&] {
        const float bias = bias_switch(e, gbias);
        return sp_sil ? bias : c->gbias_e;
    };
    ysp_vbox_edra_run(d, out, echo, sp_sil, has_aec, clamp, add);
    if (e->mask_mu_hist)
        ysp_vbox_mask_smooth(e->mask_mu_hist, c->n_mask_mu, d->nbin, e->mask_mu, d->bin_gain, c->mu_mask_s,
                             c->mu_mask_e, c->mu_t_alpha, c->mu_f_alpha);
}

void ysp_vbox_mask_smooth(float *hist, int n, int nbin, float *mu, const float *g, int s, int e, float ta, float fa)
{
    if (n < 1 || nbin < 1) return;
    memmove(hist, hist + nbin, sizeof(float) * (size_t)(n - 1) * nbin);
    memcpy(hist + (size_t)(n - 1) * nbin, g, sizeof(float) * (size_t)nbin);
    memcpy(mu, g, sizeof(float) * (size_t)nbin);
    /* Band edges come from Hz and may lie past the last bin. An empty time
     * band leaves the frequency step's edge where it is. */
    e = e < 0 ? 0 : (e > nbin ? nbin : e);
    s = s < 0 ? 0 : s;
    for (int k = s; k < e; ++k) {
        int best = 0;
        float top = hist[k];
        for (int r = 1; r < n; ++r) {
            const float v = hist[(size_t)r * nbin + k];
            if (v >= top) {
                top = v;
                best = r;
            }
        }
        if (best != n - 1) mu[k] = (1.0f - ta) * g[k] + ta * top;
    }
    /* Each bin is read before it is written, so the maximum runs over the
     * values the time step left. */
    float top = mu[0];
    for (int k = 1; k < e; ++k)
        if (mu[k] > top) top = mu[k];
    for (int k = e; k < nbin; ++k) {
        if (mu[k] > top)
            top = mu[k];
        else
            mu[k] = (1.0f - fa) * g[k] + fa * top;
    }
}
