/*
 * Turns interleaved 16-bit frames into one mono 16-bit stream, a hop at a time. ysp_vboxebf4_feed
 * splits the input into per-channel float queues; run_hop works while a full hop is queued, taking
 * spectra through the echo stage and the beamformer into e->y, then through gain, localiser and
 * comfort noise to synthesis and the notify callback. Stages share e->flags, so their order
 * matters: the reference gate runs before the beamformer reads its bit, the microphone gate before
 * the localiser and the peak scaler read theirs.
 */
#include <math.h>
#include <string.h>

#include "ysp/core/stats.h"
#include "ysp/engines/vbox_out.h"
#include "ysp/engines/vboxebf4.h"
#include "ysp/ssl/maskssl.h"
#include "ysp/ssl/maskssl2.h"
#include "ysp/ssl/ssl2.h"

namespace {

using E = ysp_vboxebf4_t;

const float kBound = 32700.0f;

/* The activity hold on one silence bit of flags. */
void gate(unsigned *flags, unsigned bit, int *count, bool loud, int reload)
{
    // The old bit goes in and the answer becomes the new one, so the hold sees its own last
    // decision; each bit needs its own counter.
    if (ysp_engine_hold(loud, reload, count, *flags & bit))
        *flags |= bit;
    else
        *flags &= ~bit;
}

void reference_gate(E *e)
{
    const float *x = (const float *)e->sp_fifo[0]->data;
    const int n = e->hop;
    float sum = 0.0f;
    for (int i = 0; i < n; ++i)
        sum += x[i];
    const float m = sum / n;
    float v = 0.0f;
    for (int i = 0; i < n; ++i)
        v += (x[i] - m) * (x[i] - m);
    // Removing the mean keeps a constant offset from counting as activity: samples 3 and 5 give m
    // = 4 and v = 1, while a steady 100 gives 0.
    v /= n;
    gate(&e->flags, YSP_VBOXEBF4_SP_SIL, &e->ref_count, v > e->cfg->spenr_thresh, e->cfg->spenr_cnt);
}

void localise(E *e)
{
    const ysp_vboxebf4_aec_t *a = &e->aec[0];
    const int sil = (e->flags & YSP_VBOXEBF4_MIC_SIL) ? 1 : 0;
    ysp_engine_ssl_feed(&e->ssl, [&](void *ssl) {
        // The ops pointer tells the slot's type, and the casts depend on it; what is neither ssl2
        // nor maskssl is taken to be maskssl2.
        if (e->ssl.ops == &ysp_engine_ssl_ssl2_ops)
            ysp_ssl2_feed_fft2((ysp_ssl2_t *)ssl, e->speech, 0);
        else if (e->ssl.ops == &ysp_engine_ssl_maskssl_ops)
            ysp_maskssl_feed_fft((ysp_maskssl_t *)ssl, e->ssl_spec, a->bin_gain, sil);
        else
            ysp_maskssl2_feed_fft((ysp_maskssl2_t *)ssl, e->ssl_spec, a->bin_gain, sil);
    });
}

void band_limit(E *e)
{
    const ysp_vboxebf4_cfg_t *c = e->cfg;
    int s = c->de_clip_s, end = c->de_clip_e;
    ysp_engine_bin_range(&s, &end, e->nbin);
    if (c->de_alpha == 1.0f || s >= end)
        return;
    const float ed = ysp_engine_power<float>(e->y, s, end);
    if (!(ed > c->de_thresh))
        return;
    // For large powers, louder means a deeper cut: a power near 22026 has logarithm 10, so g is
    // 0.5, and a de_alpha of 0.8 makes the factor 0.4. The clamp comes before de_alpha, so the
    // final factor can leave 0.1 ... 1.
    double g = 5.0 / logf((float)(ed + 1e-9));
    g = g > 0.1 ? g : 0.1;
    g = g < 1.0 ? g : 1.0;
    ysp_engine_scale(e->y + s, end - s, (float)(g * c->de_alpha));
}

void block_scale(E *e)
{
    if (e->flags & YSP_VBOXEBF4_MIC_SIL) {
        e->bs_scale = e->bs_last = 1.0f;
        e->bs_hold = 0;
        return;
    }
    ysp_vbox_block_scale(e->out, e->hop, kBound, &e->bs_scale, &e->bs_last, &e->bs_hold, nullptr, nullptr);
}

void emit(E *e, const float *x, int n)
{
    // Both callers pass at most one hop. The next call overwrites pcm, so a listener must copy
    // what it wants to keep.
    for (int i = 0; i < n; ++i)
        e->pcm[i] = ysp_engine_to_short(x[i]);
    if (e->notify && n > 0)
        e->notify(e->notify_user, e->pcm, n);
}

void run_hop(E *e)
{
    const ysp_vboxebf4_cfg_t *c = e->cfg;
    const int nbin = e->nbin, hop = e->hop, bytes = hop * (int)sizeof(float);
    const ysp_vboxebf4_aec_t *a = &e->aec[0];
    const float ein = e->eng_notify ? ysp_engine_band_level(e->mic_spec[0], nbin) : 0.0f;
    const bool volume = !(e->flags & YSP_VBOXEBF4_AGC) && e->volume > 1.0f;
    for (int i = 0; i < e->nmic; ++i) {
        ysp_drft_frame_analysis(e->fft, e->frame, e->mic_prev[i], e->mic_spec[i],
                                (const float *)e->mic_fifo[i]->data, c->wins, e->window);
        if (volume)
            ysp_engine_scale(e->mic_spec[i], nbin, e->volume);
    }
    for (int j = 0; j < e->nsp; ++j)
        ysp_drft_frame_analysis(e->fft, e->frame, e->sp_prev[j], e->sp_spec[j],
                                (const float *)e->sp_fifo[j]->data, c->wins, e->window);
    reference_gate(e);
    ysp_vboxebf4_feed_echo(e, e->mic_spec, e->sp_spec);
    ysp_vboxebf4_feed_bf(e);
    if (e->eng_notify) {
        float level, ratio;
        ysp_engine_level_report(ein, ysp_engine_band_level(e->y, nbin), &level, &ratio);
        e->eng_notify(e->eng_notify_user, level, ratio);
    }
    // The model's per-bin gains are averaged into one factor, which keeps the shape of the
    // spectrum; bins 0 and nbin - 1 are left alone. While the reference plays, only a pframe_value
    // above the threshold lets the gain through.
    if (ysp_vboxebf4_aec_has_agc(a) && (e->flags & YSP_VBOXEBF4_AGC) &&
        !(a->feat_e->flags & YSP_BANKFEAT_SILENCE) &&
        (!(e->flags & YSP_VBOXEBF4_SP_SIL) || e->pframe_value > c->pframe_thresh))
        ysp_engine_scale(e->y + 1, nbin - 2, ysp_float_abs_mean(a->agc_bin_gain + 1, nbin - 2));
    // Measured before comfort noise is added, so that noise cannot hold the output active.
    gate(&e->flags, YSP_VBOXEBF4_MIC_SIL, &e->mic_count,
         ysp_engine_power<float>(e->y, 1, nbin - 1) > c->micenr_thresh, c->micenr_cnt);
    localise(e);
    if (c->use_cnon)
        ysp_engine_cnon_add(&e->rand, e->y, a->bin_gain, 1, nbin - 1, c->sym);
    ysp_strbufs_pop(e->mic_fifo, e->nmic, bytes);
    ysp_strbufs_pop(e->sp_fifo, e->nsp, bytes);
    if (c->use_phaseo)
        ysp_engine_scale(e->y, nbin, -1.0f);
    band_limit(e);
    ysp_drft_frame_synthesis(e->fft, e->frame, e->synth_mem, e->y, e->out, c->wins, e->synth_window);
    if (e->eq)
        ysp_equalizer_feed_float(e->eq, e->out, hop);
    block_scale(e);
    emit(e, e->out, hop);
}

} // namespace

int ysp_vboxebf4_feed(ysp_vboxebf4_t *e, const short *data, int nframes, int is_end)
{
    if (!e) {
        ysp_debug("no engine\n");
        return -1;
    }
    const ysp_vboxebf4_cfg_t *c = e->cfg;
    if (ysp_engine_split_float(e->mic_fifo, c->mic_channel, e->nmic, data, nframes, c->channel) != 0)
        return -1;
    if (ysp_engine_split_float(e->sp_fifo, c->sp_channel, e->nsp, data, nframes, c->channel) != 0) {
        // The queues move in lockstep: take the microphones' part back.
        for (int i = 0; i < e->nmic; ++i)
            e->mic_fifo[i]->pos -= nframes * (int)sizeof(float);
        return -1;
    }
    const int bytes = e->hop * (int)sizeof(float);
    // One queue stands for all, since they are filled and popped by equal amounts.
    while (e->mic_fifo[0]->pos >= bytes)
        run_hop(e);
    if (is_end) {
        // The rest goes out unprocessed, once.
        const int rest = e->mic_fifo[0]->pos;
        // Less than a hop is left here, and only microphone 0 is sent. The samples are read in
        // place, so the pops must follow.
        emit(e, (const float *)e->mic_fifo[0]->data, rest / (int)sizeof(float));
        ysp_strbufs_pop(e->mic_fifo, e->nmic, rest);
        ysp_strbufs_pop(e->sp_fifo, e->nsp, rest);
    }
    return 0;
}

void ysp_vboxebf4_feed_bf(ysp_vboxebf4_t *e)
{
    ysp_vboxebf4_cfg_t *c = e->cfg;
    const int nbin = e->nbin, nbf = e->nbf;
    ysp_complex_t *y = e->y;
    int s = c->clip_s + 1, end = c->clip_e;
    ysp_engine_bin_range(&s, &end, nbin);
    // The loops below write only bins s ... end - 1, so the others are cleared or values from an
    // earlier hop could stay.
    memset(y, 0, sizeof(ysp_complex_t) * (size_t)s);
    memset(y + end, 0, sizeof(ysp_complex_t) * (size_t)(nbin - end));
    if (c->use_fixtheta) {
        for (int k = s; k < end; ++k)
            ysp_bf_output_fft_k(e->bf, e->speech[k], &y[k], k);
        return;
    }
    ysp_covm_t *cov = e->covm;
    if ((e->flags & YSP_VBOXEBF4_ECHO) && !(e->flags & YSP_VBOXEBF4_SP_SIL)) {
        if (e->echo_covm)
            cov = e->echo_covm;
        // mu is rewritten on each adaptive hop, so tune bfmu or echo_bfmu and not bf.mu.
        c->bf.mu = c->echo_bfmu;
    } else {
        c->bf.mu = c->bfmu;
    }
    for (int k = s; k < end; ++k) {
        for (int i = 0; i < nbf; ++i)
            e->bf_x[i] = e->mic_spec[i][k];
        const int noise = ysp_covm_feed_fft2(cov, e->noise, k, 1);
        if (noise)
            ysp_bf_update_ncov(e->bf, cov->ncov, k);
        if (cov->scov) {
            // The weights stay at their start values: the speech side only
            // feeds the beamformer's own copy.
            if (ysp_covm_feed_fft2(cov, e->speech, k, 0))
                ysp_bf_update_scov(e->bf, cov->scov, k);
        } else if (noise) {
            // Weights are computed again only on bins whose noise covariance was just handed over;
            // the other bins keep their last ones.
            ysp_bf_update_w(e->bf, k);
        }
        ysp_bf_output_fft_k(e->bf, e->bf_x, &y[k], k);
    }
}
