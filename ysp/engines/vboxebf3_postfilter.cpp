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
    if (!(c->gf_mask_thresh >= 0.0f))
        return gbias;
    if (ysp_float_mean(d->band_gain, d->nb_bands) >= c->gf_mask_thresh)
        e->gf_mask_count = c->gf_mask_cnt;
    else if (e->gf_mask_count > 0)
        --e->gf_mask_count;
    return e->gf_mask_count > 0 ? c->gbias2 : gbias;
}

} // namespace

void ysp_vboxebf3_edra_feed(ysp_vboxebf3_t *e, ysp_complex_t *out, ysp_complex_t *echo, int sp_sil,
                            float gbias, int has_aec)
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
