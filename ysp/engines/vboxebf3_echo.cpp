#include <string.h>

#include "ysp/engines/vboxebf3.h"

namespace {

/* One adaptive filter per bin, RLS or NLMS, called the same way. swap puts
 * the reference microphone in entry 0 of the microphone vector and
 * microphone 0 in its place, so output 0 belongs to the reference
 * microphone; without it output 0 belongs to microphone 0. */
template <class F, void (*feed3)(F *, const ysp_complex_t *, const ysp_complex_t *, int)>
void cancel(ysp_vboxebf3_t *e, F *filters, ysp_complex_t **fft, ysp_complex_t **fft_sp, bool swap, int adapt)
{
    const ysp_vboxebf3_cfg_t *c = e->cfg;
    const int nmic = e->nmic, nsp = e->nsp < YSP_ENGINE_MAX_REFS ? e->nsp : YSP_ENGINE_MAX_REFS;
    const int ref = swap ? c->refchannel : 0;
    const bool single = c->use_erlssingle, mean = single && c->use_firstds;
    /* Zeroed once per hop: entries a filter reads beyond the microphones
     * and references stay 0. */
    ysp_complex_t d[YSP_ENGINE_MAX_MICS];
    ysp_complex_t x[YSP_ENGINE_MAX_REFS];
    memset(d, 0, sizeof d);
    memset(x, 0, sizeof x);
    const double inv = 1.0 / nmic;
    ysp_complex_t *out = e->out, *echo = e->echo;
    for (int k = 0; k < e->nbin; ++k) {
        if (mean) {
            float re = 0.0f, im = 0.0f;
            for (int i = 0; i < nmic; ++i) {
                re += fft[i][k].a;
                im += fft[i][k].b;
            }
            d[0].a = (float)(re * inv);
            d[0].b = (float)(im * inv);
        } else if (single) {
            d[0] = fft[ref][k]; // the only entry a one-output filter reads
        } else {
            for (int i = 0; i < nmic; ++i) d[i] = fft[i][k];
            d[0] = fft[ref][k];
            d[ref] = fft[0][k];
        }
        for (int j = 0; j < nsp; ++j) x[j] = fft_sp[j][k];
        F *f = &filters[k];
        feed3(f, d, x, adapt);
        if (!adapt) {
            out[k] = d[0];
            echo[k].a = echo[k].b = 0.0f;
            continue;
        }
        echo[k] = f->echo[0];
        out[k] = f->residual[0];
        if (single) {
            for (int i = 0; i < nmic; ++i) {
                fft[i][k].a -= echo[k].a;
                fft[i][k].b -= echo[k].b;
            }
        } else {
            for (int i = 0; i < nmic; ++i) fft[i][k] = f->residual[i == ref ? 0 : (i == 0 ? ref : i)];
        }
    }
}

} // namespace

void ysp_vboxebf3_feed_edra(ysp_vboxebf3_t *e, ysp_complex_t **fft, ysp_complex_t **fft_sp)
{
    const ysp_vboxebf3_cfg_t *c = e->cfg;
    const int adapt = e->echo_enable && !e->sp_sil;
    int has_aec = 1;
    if (e->erls) {
        cancel<ysp_rls_t, ysp_rls_feed3>(e, e->erls, fft, fft_sp, true, adapt);
    } else if (e->enlms) {
        cancel<ysp_nlms_t, ysp_nlms_feed3>(e, e->enlms, fft, fft_sp, false, adapt);
    } else {
        has_aec = 0;
        const int ref = c->refchannel;
        for (int k = 0; k < e->nbin; ++k) {
            e->out[k] = fft[ref][k];
            e->echo[k] = fft_sp[0][k]; // the engine has at least one reference
        }
    }
    const int sp_sil = e->echo_enable ? e->sp_sil : 1;
    const float gbias = e->denoise_enable ? c->gbias : 1.0f;
    ysp_vboxebf3_edra_feed(e, e->out, e->echo, sp_sil, gbias, has_aec);
}
