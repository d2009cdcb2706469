/*
 * Turns one hop of microphone and reference spectra into echo-cancelled spectra and a per-bin
 * speech mask. ysp_gainnet_ssl_feed_edra runs the filters bin by bin and hands one error and one
 * echo spectrum to ysp_gainnet_ssl_edra_feed, which computes band features and feeds one of the
 * two nets. The nets answer through callbacks that write the shared gain array; the gain stage
 * then limits its decay and spreads it over the bins.
 */
#include "ysp/core/alloc.h"
#include "ysp/core/debug.h"
#include "ysp/ssl/gainnet_ssl.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

namespace {

/* A narrower net output than the bands is copied as far as it goes. */
void take_gains(void *user, const float *gains, int len)
{
    auto *edra = (ysp_gainnet_ssl_edra_t *)user;
    const int nb = edra->cfg->bankfeat.nb_bands;
    // The mismatch is reported once per instance, and a reset does not rearm it. Surplus gains are
    // dropped; bands that a narrow net does not reach keep their previous value.
    if (len != nb && !edra->width_told) {
        edra->width_told = 1;
        ysp_debug("net gives %d gains for %d bands\n", len, nb);
    }
    const int n = len < nb ? len : nb;
    if (n > 0)
        memcpy(edra->gain, gains, sizeof(float) * n);
}

} // namespace

void ysp_gainnet_ssl_aec_on_gainnet(void *user, float *gains, int len, int)
{
    take_gains(user, gains, len);
}

void ysp_gainnet_ssl_denoise_on_gainnet(void *user, float *gains, int len, int)
{
    take_gains(user, gains, len);
}

// Expects an updated configuration. After -1 the parts built so far remain in the record for
// ysp_gainnet_ssl_edra_clean; the zero fill makes the others null.
int ysp_gainnet_ssl_edra_init(ysp_gainnet_ssl_edra_t *edra, ysp_gainnet_ssl_cfg_t *cfg)
{
    *edra = ysp_gainnet_ssl_edra_t{};
    edra->cfg = cfg;
    edra->nbin = cfg->wins / 2 + 1;
    const int nb = cfg->bankfeat.nb_bands;
    edra->err_feat = ysp_bankfeat_new(&cfg->bankfeat);
    edra->echo_feat = ysp_bankfeat_new(&cfg->bankfeat);
    edra->gain = ysp_zalloc<float>(nb);
    edra->gain_last = ysp_zalloc<float>(nb);
    edra->mask = ysp_zalloc<float>(edra->nbin);
    if (!edra->err_feat || !edra->echo_feat || !edra->gain || !edra->gain_last || !edra->mask)
        return -1;
    edra->aec_net = ysp_gainnet2_new(cfg->aec_cfg);
    edra->ns_net = ysp_gainnet7_new(cfg->ns_cfg);
    if (!edra->aec_net || !edra->ns_net)
        return -1;
    // Both nets keep the address of edra, so the record must not be moved after this point.
    ysp_gainnet2_set_notify(edra->aec_net, edra, ysp_gainnet_ssl_aec_on_gainnet);
    ysp_gainnet7_set_notify(edra->ns_net, edra, ysp_gainnet_ssl_denoise_on_gainnet);
    if (cfg->use_jmmse) {
        edra->jmmse = ysp_jmmse_new(&cfg->jmmse);
        if (!edra->jmmse)
            return -1;
    }
    return 0;
}

void ysp_gainnet_ssl_edra_clean(ysp_gainnet_ssl_edra_t *edra)
{
    ysp_bankfeat_delete(edra->err_feat);
    ysp_bankfeat_delete(edra->echo_feat);
    free(edra->gain);
    free(edra->gain_last);
    free(edra->mask);
    if (edra->aec_net)
        ysp_gainnet2_delete(edra->aec_net);
    if (edra->ns_net)
        ysp_gainnet7_delete(edra->ns_net);
    if (edra->jmmse)
        ysp_jmmse_delete(edra->jmmse);
    *edra = ysp_gainnet_ssl_edra_t{};
}

// gain_last is cleared as well, otherwise the decay floor would carry old gains into the new
// stream.
void ysp_gainnet_ssl_edra_reset(ysp_gainnet_ssl_edra_t *edra)
{
    const int nb = edra->cfg->bankfeat.nb_bands;
    ysp_bankfeat_reset(edra->err_feat);
    ysp_bankfeat_reset(edra->echo_feat);
    memset(edra->gain, 0, sizeof(float) * nb);
    memset(edra->gain_last, 0, sizeof(float) * nb);
    memset(edra->mask, 0, sizeof(float) * edra->nbin);
    ysp_gainnet2_reset(edra->aec_net);
    ysp_gainnet7_reset(edra->ns_net);
    if (edra->jmmse)
        ysp_jmmse_reset(edra->jmmse);
}

void ysp_gainnet_ssl_edra_feed(ysp_gainnet_ssl_edra_t *edra, ysp_complex_t *err, ysp_complex_t *echo, int s)
{
    const ysp_gainnet_ssl_cfg_t *cfg = edra->cfg;
    const int nbin = edra->nbin, nb = cfg->bankfeat.nb_bands, nf = cfg->bankfeat.nb_features;
    float *mask = edra->mask;
    ysp_bankfeat_flush_frame_features(edra->err_feat, err);
    for (int k = 0; k < nbin; ++k) {
        const ysp_complex_t e = err[k], y = echo[k];
        const float Pe = e.a * e.a + e.b * e.b;
        const float Py = y.a * y.a + y.b * y.b;
        const float re = e.a * y.a + e.b * y.b;
        const float im = e.b * y.a - e.a * y.b;
        const float X = re * re + im * im;
        const float D = (Pe > Py ? Pe : Py) * Py;
        // For a single bin X equals Pe * Py, so rho comes to min(1, Pe / Py). With e = 1 and y =
        // 2, X is 4, D is 16 and rho 0.25; the echo is scaled by 0.5 to the size of the error. The
        // small term gives 0 for a silent echo bin instead of 0 / 0.
        const float rho = (float)((double)X / ((double)D + 1e-9));
        mask[k] = Py * rho;
        const float r = sqrtf(rho);
        echo[k].a *= r;
        echo[k].b *= r;
    }
    ysp_bankfeat_flush_frame_features(edra->echo_feat, echo);
    // Until here mask holds the limited echo power Py * rho, which the suppressor takes as input.
    // It has to run before the band gains overwrite mask.
    if (edra->jmmse)
        ysp_jmmse_flush_mask(edra->jmmse, err, mask);
    if (s)
        ysp_gainnet7_feed(edra->ns_net, edra->err_feat->features, nf, 0);
    else
        ysp_gainnet2_feed2(edra->aec_net, edra->err_feat->features, nf, edra->echo_feat->features, nf, 0);
    // Rises pass at once, falls are slowed. With ralpha 0.5 and a last gain of 0.8, a net gain of
    // 0.1 gives 0.4 now and 0.2 on the next hop. Both nets share the floor, so it also holds
    // across a switch between them.
    for (int b = 0; b < nb; ++b) {
        float g = edra->gain_last[b] * cfg->ralpha;
        if (g < edra->gain[b])
            g = edra->gain[b];
        edra->gain[b] = edra->gain_last[b] = g;
    }
    ysp_bankfeat_interp_band_gain(edra->err_feat, nbin, mask, edra->gain);
    if (edra->jmmse) {
        const float *cap = edra->jmmse->gain;
        // The suppressor can only lower the mask. The first and last bins keep the interpolated
        // gain.
        for (int k = 1; k < nbin - 1; ++k)
            if (cap[k] < mask[k])
                mask[k] = cap[k];
    }
}

void ysp_gainnet_ssl_feed_edra(ysp_gainnet_ssl_t *obj, ysp_complex_t **mic_fft, ysp_complex_t **sp_fft)
{
    const ysp_gainnet_ssl_cfg_t *cfg = obj->cfg;
    const int nmic = cfg->nmic, nsp = cfg->nsp;
    const bool firstds = cfg->use_erlssingle && cfg->use_firstds;
    /* Without references there is no filter: nothing ever adapts. */
    const int a = obj->echo_enable && !obj->sp_silent && obj->erls;
    const float inv = 1.0f / nmic;
    ysp_complex_t x[YSP_GAINNET_SSL_MAX_MIC];
    ysp_complex_t r[YSP_GAINNET_SSL_MAX_SP];
    for (int k = 0; k < obj->nbin; ++k) {
        if (firstds) {
            ysp_complex_t sum{0, 0};
            for (int m = 0; m < nmic; ++m) {
                sum.a += mic_fft[m][k].a;
                sum.b += mic_fft[m][k].b;
            }
            x[0] = ysp_complex_t{sum.a * inv, sum.b * inv};
        } else {
            for (int m = 0; m < nmic; ++m)
                x[m] = mic_fft[m][k];
        }
        if (obj->erls) {
            for (int j = 0; j < nsp; ++j)
                r[j] = sp_fft[j][k];
            // The filter is fed even when a is 0, but its output is then ignored and the spectra
            // pass uncancelled.
            ysp_rls_feed3(&obj->erls[k], x, r, a);
        }
        if (a) {
            const ysp_rls_t *f = &obj->erls[k];
            const ysp_complex_t y = f->echo[0];
            obj->echo_fft[k] = y;
            obj->err_fft[k] = f->residual[0];
            // A single filter yields one echo estimate, subtracted from every microphone;
            // otherwise each microphone takes its own residual.
            if (cfg->use_erlssingle) {
                for (int m = 0; m < nmic; ++m) {
                    mic_fft[m][k].a -= y.a;
                    mic_fft[m][k].b -= y.b;
                }
            } else {
                for (int m = 0; m < nmic; ++m)
                    mic_fft[m][k] = f->residual[m];
            }
        } else {
            obj->err_fft[k] = x[0];
            obj->echo_fft[k] = ysp_complex_t{0, 0};
        }
    }
    // With echo handling off, the denoise net runs whatever the loudspeaker does.
    const int s = obj->echo_enable ? obj->sp_silent : 1;
    ysp_gainnet_ssl_edra_feed(obj->edra, obj->err_fft, obj->echo_fft, s);
}
