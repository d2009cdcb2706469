/*
 * Runs whichever echo canceller the engine owns, the RLS before the NLMS, and hands its output and
 * echo estimate to the suppressor; with neither, the reference microphone and the first reference
 * spectrum take their place.
 */
#include <string.h>

#include "ysp/engines/vbox_stage.h"
#include "ysp/engines/vboxebf3.h"

void ysp_vboxebf3_feed_edra(ysp_vboxebf3_t *e, ysp_complex_t **fft, ysp_complex_t **fft_sp)
{
    const ysp_vboxebf3_cfg_t *c = e->cfg;
    const int adapt = e->echo_enable && !e->sp_sil;
    int has_aec = 1;
    if (e->erls) {
        ysp_vbox_cancel<ysp_vboxebf3_t, ysp_rls_t, ysp_rls_feed3>(e, e->erls, fft, fft_sp, c->refchannel,
                                                                  adapt);
    } else if (e->enlms) {
        /* NLMS output 0 belongs to microphone 0. */
        ysp_vbox_cancel<ysp_vboxebf3_t, ysp_nlms_t, ysp_nlms_feed3>(e, e->enlms, fft, fft_sp, 0, adapt);
    } else {
        has_aec = 0;
        const int ref = c->refchannel;
        for (int k = 0; k < e->nbin; ++k) {
            e->out[k] = fft[ref][k];
            e->echo[k] = fft_sp[0][k]; // the engine has at least one reference
        }
    }
    // With echo handling disabled the suppressor is told the reference is silent, so it never uses
    // gbias_e.
    const int sp_sil = e->echo_enable ? e->sp_sil : 1;
    const float gbias = e->denoise_enable ? c->gbias : 1.0f;
    ysp_vboxebf3_edra_feed(e, e->out, e->echo, sp_sil, gbias, has_aec);
}
