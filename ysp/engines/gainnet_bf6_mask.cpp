/*
 * Rewrites the direction scan's mask for bins 1 to nbin - 2 with the output of a network, in one
 * of two blocks that differ in their features and output width. Each init checks sizes, allocates,
 * and last builds the network with a callback that copies its output into the block. Each feed
 * fills feat, optionally runs the engine's suppressor, runs the network, and reads the copied
 * output as soon as the network call returns. Both blocks take the engine's beam weights,
 * suppressor and mask_only flag from the engine.
 */
#include "ysp/engines/gainnet_bf6_mask.h"

#include <math.h>
#include <string.h>

#include "ysp/core/alloc.h"
#include "ysp/core/debug.h"
#include "ysp/core/rowarray.h"
#include "ysp/engines/engine_kit.h"
#include "ysp/engines/gainnet_bf4_feat.h"

namespace {

/* Values a mask net takes per frame at its first net (a first convolution
 * was built on the caller's width) and gives at its last. */
int masknet_in(const ysp_masknet_t *n, int width)
{
    // Needs a net with at least one node: the head link is turned into the node that holds it.
    const ysp_masknet_node_t *f = ysp_queue_data(n->nodes.head, ysp_masknet_node_t, node);
    switch (f->type) {
    case YSP_LAYER_DNN:
        return f->dnn->layer->in;
    case YSP_LAYER_GRU:
        return f->gru->layer->in;
    case YSP_LAYER_LSTM:
        return f->lstm->layer->in;
    case YSP_LAYER_TDNN:
        // The columns of a TDNN layer cover its whole spliced context, so one frame is a share of
        // them: cols 200 with left 2 and right 2 gives 200 / 5 = 40.
        return f->tdnn->layer->cols / (f->tdnn->layer->left + f->tdnn->layer->right + 1);
    default:
        // A first convolution has no input width of its own to compare, so the caller's width
        // comes back and the check in build_net passes.
        return width;
    }
}

// Recurrent layers give their hidden size and a convolution its flattened output: 8 channels of
// width 16 make 128 values. A type outside the list gives -1, which is no valid width.
int masknet_out(const ysp_masknet_t *n)
{
    const ysp_masknet_node_t *l = ysp_queue_data(n->nodes.tail, ysp_masknet_node_t, node);
    switch (l->type) {
    case YSP_LAYER_DNN:
        return l->dnn->layer->out;
    case YSP_LAYER_GRU:
        return l->gru->layer->hidden;
    case YSP_LAYER_LSTM:
        return l->lstm->layer->hidden;
    case YSP_LAYER_TDNN:
        return l->tdnn->layer->rows;
    case YSP_LAYER_CNN:
        return l->cnn->layer->out_channels * l->cnn->out_width;
    }
    return -1;
}

/* Where each block's network output goes, and how many values. */
float *out_dst(ysp_gainnet_bf6_mask_t *m)
{
    return m->band_gain;
}
int out_len(const ysp_gainnet_bf6_mask_t *m)
{
    return m->cfg->nb_bands;
}
// The overloads on the block type let one deliver and one build_net serve both blocks.
float *out_dst(ysp_gainnet_bf6_mask2_t *m)
{
    return m->bin_out;
}
int out_len(const ysp_gainnet_bf6_mask2_t *m)
{
    // The first and last bin have no network value: 257 bins give 255.
    return m->nbin - 2;
}

// Bounded by the shorter of the two lengths, so a long output can't run past the buffer and a
// short one leaves the tail at its earlier values. user must be the same block type B that
// build_net registered, since the cast is unchecked.
template <class B> void deliver(void *user, const float *g, int len)
{
    B *b = (B *)user;
    const int n = len < out_len(b) ? len : out_len(b);
    if (n > 0)
        memcpy(out_dst(b), g, sizeof(float) * (size_t)n);
}

/* The block's network: the gainnet2 or the mask net of the configuration,
 * taking in values and giving out values through its callback. */
template <class B> int build_net(B *m, ysp_gainnet_bf6_cfg_t *cfg, int in, int out)
{
    // A gainnet2 configuration takes precedence over a mask net. The network is stored in the
    // block before its widths are checked, so a refused one is still freed by the block's clean.
    if (cfg->gainnet2_cfg) {
        if (!(m->gainnet2 = ysp_gainnet2_new(cfg->gainnet2_cfg)))
            return -1;
        if (ysp_engine_check_width("gainnet2", m->gainnet2->icnn->width, in) != 0)
            return -1;
        // A null odnn is passed on as width -1 instead of being dereferenced.
        const ysp_dnnnet_layer_t *o = cfg->gainnet2_cfg->odnn;
        if (ysp_engine_check_same("gainnet2 output width", o ? o->out : -1, out) != 0)
            return -1;
        // A lambda without captures converts to a plain function pointer, so the block travels as
        // the user pointer and must not move while the network lives.
        ysp_gainnet2_set_notify(m->gainnet2, m,
                                [](void *u, float *g, int len, int) { deliver<B>(u, g, len); });
        return 0;
    }
    if (cfg->masknet_cfg) {
        if (!(m->masknet = ysp_masknet_new(cfg->masknet_cfg, in)))
            return -1;
        if (ysp_engine_check_width("mask net", masknet_in(m->masknet, in), in) != 0)
            return -1;
        if (ysp_engine_check_same("mask net output width", masknet_out(m->masknet), out) != 0)
            return -1;
        ysp_masknet_set_notify(m->masknet, m,
                               [](void *u, void *, float *g, int len, int) { deliver<B>(u, g, len); });
        return 0;
    }
    ysp_debug("no mask model (mdl_fn)\n");
    return -1;
}

// After a successful build_net one of the two networks exists, so a null gainnet2 means the mask
// net is there.
template <class B> void feed_net(B *m, int len)
{
    if (m->gainnet2)
        ysp_gainnet2_feed(m->gainnet2, m->feat, 0, len, 0);
    else
        ysp_masknet_feed(m->masknet, m->feat, len, 0);
}

/* B_k = sum over c of conj(ovec[k][c]) fft[c][k]. */
ysp_complex_t fixed_beam(const ysp_gainnet_bf6_t *e, ysp_complex_t **fft, int k)
{
    float re = 0.0f, im = 0.0f;
    for (int c = 0; c < e->nmic; ++c) {
        const ysp_complex_t w = e->ovec[k][c], x = fft[c][k];
        // Real and imaginary part of conj(w) x: for w = i and x = i they are 1 and 0, so a channel
        // in phase with its weight adds a purely real term.
        re += w.a * x.a + w.b * x.b;
        im += w.a * x.b - w.b * x.a;
    }
    return {re, im};
}

// Both streams share the band map, the DCT table and the scratch Ly, so their feature calls must
// run one after the other. Ex, ring and the position given to the call must belong to the same
// stream.
ysp_gainnet_bf4_feat_t features_of(const ysp_gainnet_bf6_mask_t *m, float *Ex, float **ring)
{
    const ysp_gainnet_bf6_cfg_t *c = m->cfg;
    return ysp_gainnet_bf4_feat_t{m->eband, c->nb_bands, c->nb_delta_ceps, m->dct_table, Ex,
                                  m->Ly,    ring,        c->ceps_mem};
}

} // namespace

int ysp_gainnet_bf6_model_out_width(ysp_gainnet_bf6_cfg_t *cfg, int width)
{
    if (cfg->gainnet2_cfg)
        return cfg->gainnet2_cfg->odnn ? cfg->gainnet2_cfg->odnn->out : -1;
    if (!cfg->masknet_cfg || width < 1)
        return -1;
    // The output width of a mask net can depend on its input width, so a temporary net is built
    // only to be measured.
    ysp_masknet_t *probe = ysp_masknet_new(cfg->masknet_cfg, width);
    if (!probe)
        return -1;
    const int out = masknet_out(probe);
    ysp_masknet_delete(probe);
    return out;
}

int ysp_gainnet_bf6_mask_init(ysp_gainnet_bf6_mask_t *m, ysp_gainnet_bf6_cfg_t *cfg, int nbin)
{
    // Zeroing first lets clean run after any failure below, and cfg is set at once because clean
    // takes the ring's row count from it.
    memset(m, 0, sizeof(*m));
    m->cfg = cfg;
    m->nbin = nbin;
    const int nb = cfg->nb_bands;
    if (nb < 2) {
        ysp_debug("nb_bands=%d: the gain mask needs at least 2 bands\n", nb);
        return -1;
    }
    if (cfg->use_ceps && cfg->ceps_mem < 2) {
        ysp_debug("ceps_mem=%d: the cepstral history needs at least 2 frames\n", cfg->ceps_mem);
        return -1;
    }
    if (cfg->use_ceps && (cfg->nb_delta_ceps < 0 || cfg->nb_delta_ceps > nb)) {
        ysp_debug("nb_delta_ceps=%d outside 0 ... nb_bands=%d\n", cfg->nb_delta_ceps, nb);
        return -1;
    }
    // With use_ceps, 22 bands and 6 deltas give 22 + 12 + 1 = 35 features per stream and feat_len
    // 22 + 70 = 92. The feed writes at offsets 0, nb_features and 2 nb_features, so sizes that
    // disagree would run past feat.
    if (cfg->feat_len != nb + 2 * cfg->nb_features || cfg->nb_features < nb) {
        ysp_debug("feature sizes do not match the bands (nb_features=%d feat_len=%d)\n", cfg->nb_features,
                  cfg->feat_len);
        return -1;
    }
    bool ok = (m->eband = ysp_zalloc<int>(nb)) && (m->Ex = ysp_zalloc<float>(nb)) &&
              (m->dct_table = ysp_zalloc<float>((int64_t)nb * nb)) && (m->Ex_beam = ysp_zalloc<float>(nb)) &&
              (m->band_gain = ysp_zalloc<float>(nb)) && (m->bin_mask = ysp_zalloc<float>(nbin)) &&
              (m->Ly = ysp_zalloc<float>(nb)) && (m->feat = ysp_zalloc<float>(cfg->feat_len)) &&
              (m->Em = ysp_zalloc<float>(nb)) && (m->Xm = ysp_zalloc<ysp_complex_t>(nbin));
    if (ok && cfg->use_ceps)
        ok = (m->cepstral_mem = ysp_float_new_p2(cfg->ceps_mem, nb)) &&
             (m->cepstral_mem_beam = ysp_float_new_p2(cfg->ceps_mem, nb));
    if (!ok) {
        ysp_debug("no memory\n");
        return -1;
    }
    ysp_gainnet_bf4_xfilterbank_init(m->eband, nb, cfg->rate, nbin);
    // A negative entry marks a band without bins; used as a first bin it would index in front of
    // the spectrum.
    for (int b = 0; b < nb; ++b)
        if (m->eband[b] < 0) {
            ysp_debug("band %d of %d has no bins at wins=%d\n", b, nb, cfg->wins);
            return -1;
        }
    ysp_gainnet_bf4_dct_init(m->dct_table, nb);
    return build_net(m, cfg, cfg->feat_len, nb);
}

int ysp_gainnet_bf6_mask_clean(ysp_gainnet_bf6_mask_t *m)
{
    if (!m)
        return 0;
    // Must equal the row count at allocation, so cfg has to outlive the block with ceps_mem
    // unchanged.
    const int rows = m->cfg ? m->cfg->ceps_mem : 0;
    free(m->eband);
    free(m->Ex);
    free(m->dct_table);
    ysp_float_delete_p2(m->cepstral_mem, rows);
    free(m->Ex_beam);
    ysp_float_delete_p2(m->cepstral_mem_beam, rows);
    free(m->band_gain);
    free(m->bin_mask);
    free(m->Ly);
    free(m->feat);
    free(m->Em);
    free(m->Xm);
    if (m->gainnet2)
        ysp_gainnet2_delete(m->gainnet2);
    if (m->masknet)
        ysp_masknet_delete(m->masknet);
    memset(m, 0, sizeof(*m));
    return 0;
}

int ysp_gainnet_bf6_mask_reset(ysp_gainnet_bf6_mask_t *m)
{
    const int nb = m->cfg->nb_bands;
    if (m->cepstral_mem) {
        ysp_float_zero_p2(m->cepstral_mem, m->cfg->ceps_mem, nb);
        ysp_float_zero_p2(m->cepstral_mem_beam, m->cfg->ceps_mem, nb);
    }
    m->memid = m->memid_beam = 0;
    memset(m->band_gain, 0, sizeof(float) * nb);
    memset(m->bin_mask, 0, sizeof(float) * m->nbin);
    m->silent = 0;
    if (m->gainnet2)
        ysp_gainnet2_reset(m->gainnet2);
    return 0;
}

int ysp_gainnet_bf6_mask2_init(ysp_gainnet_bf6_mask2_t *m, ysp_gainnet_bf6_cfg_t *cfg, int nbin)
{
    memset(m, 0, sizeof(*m));
    m->nbin = nbin;
    // Three runs of nbin - 2 values: 257 bins give 765.
    m->feat_len = 3 * (nbin - 2);
    if (!(m->bin_out = ysp_zalloc<float>(nbin - 2)) || !(m->feat = ysp_zalloc<float>(m->feat_len))) {
        ysp_debug("no memory\n");
        return -1;
    }
    return build_net(m, cfg, m->feat_len, nbin - 2);
}

int ysp_gainnet_bf6_mask2_clean(ysp_gainnet_bf6_mask2_t *m)
{
    if (!m)
        return 0;
    free(m->bin_out);
    free(m->feat);
    if (m->gainnet2)
        ysp_gainnet2_delete(m->gainnet2);
    if (m->masknet)
        ysp_masknet_delete(m->masknet);
    memset(m, 0, sizeof(*m));
    return 0;
}

int ysp_gainnet_bf6_mask2_reset(ysp_gainnet_bf6_mask2_t *m)
{
    memset(m->bin_out, 0, sizeof(float) * (m->nbin - 2));
    if (m->gainnet2)
        ysp_gainnet2_reset(m->gainnet2);
    return 0;
}

void ysp_gainnet_bf6_mask_feed(ysp_gainnet_bf6_t *e, ysp_complex_t **fft, float *mask)
{
    ysp_gainnet_bf6_mask_t *m = e->gmask;
    const ysp_gainnet_bf6_cfg_t *cfg = m->cfg;
    const int nbin = m->nbin, nb = cfg->nb_bands, nf = cfg->nb_features;
    // The loop fills only the inner bins, so clearing is what keeps the first and last bin of the
    // beam at zero.
    memset(e->beam, 0, sizeof(ysp_complex_t) * nbin);
    for (int k = 1; k <= nbin - 2; ++k)
        e->beam[k] = fixed_beam(e, fft, k);
    const ysp_gainnet_bf4_feat_t fb = features_of(m, m->Ex_beam, m->cepstral_mem_beam);
    ysp_gainnet_bf4_frame_features(&fb, e->beam, &m->memid_beam, m->feat);
    ysp_complex_t *X = fft[0];
    // Changes the caller's spectrum: the first and last bin of channel 0 are zeroed before its
    // energies are taken, and stay zero afterwards.
    X[0] = X[nbin - 1] = {0.0f, 0.0f};
    const ysp_gainnet_bf4_feat_t fx = features_of(m, m->Ex, m->cepstral_mem);
    ysp_gainnet_bf4_frame_features(&fx, X, &m->memid, m->feat + nf);
    float total = 0.0f;
    for (int b = 0; b < nb; ++b)
        total += m->Ex[b];
    // Relies on Ex as just filled by the feature call above.
    m->silent = total < 0.1f;
    float *spatial = m->feat + 2 * nf;
    if (cfg->use_spec2) {
        // The square root of the energy ratio is an amplitude ratio: a mask of 0.5 in a whole band
        // gives sqrt(0.25) = 0.5. Bands with energy below 0.05 give 0, which also avoids dividing
        // by almost nothing.
        for (int k = 0; k < nbin; ++k)
            m->Xm[k] = {mask[k] * X[k].a, mask[k] * X[k].b};
        compute_band_energy(m->Em, m->eband, nb, m->Xm);
        for (int b = 0; b < nb; ++b)
            spatial[b] = m->Ex[b] < 0.05f ? 0.0f : fminf(1.0f, sqrtf(m->Em[b] / m->Ex[b]));
    } else {
        ysp_gainnet_band_fold(spatial, m->eband, nb, [mask](int k) { return mask[k]; });
    }
    if (e->mask_only)
        return;
    // Needs the scan's mask, so it runs before mask is overwritten below, and it runs on silent
    // frames too.
    if (e->jmmse)
        ysp_jmmse_update_mask(e->jmmse, X, mask);
    // A silent frame skips the network; band_gain keeps its last values while the inner bins of
    // the mask go to 0.
    if (m->silent) {
        memset(m->bin_mask + 1, 0, sizeof(float) * (nbin - 2));
    } else {
        feed_net(m, cfg->feat_len);
        ysp_gainnet_band_to_bin(m->bin_mask, m->band_gain, m->eband, nb, nbin);
        // The lower gain wins: 0.8 from the network and 0.3 from the suppressor give 0.3.
        if (e->jmmse)
            for (int k = 1; k <= nbin - 2; ++k)
                m->bin_mask[k] = fminf(m->bin_mask[k], e->jmmse->gain[k]);
    }
    memcpy(mask + 1, m->bin_mask + 1, sizeof(float) * (nbin - 2));
}

void ysp_gainnet_bf6_mask2_feed(ysp_gainnet_bf6_t *e, ysp_complex_t **fft, float *mask)
{
    ysp_gainnet_bf6_mask2_t *m = e->gmask2;
    const int n = m->nbin;
    ysp_complex_t *X = fft[0];
    // The added 0.01 keeps the logarithm finite: an empty bin gives log(0.01), about -4.6.
    auto log_mag = [](ysp_complex_t v) {
        return logf((float)(sqrt((double)v.a * v.a + (double)v.b * v.b) + 0.01));
    };
    // Bin k lands at place k - 1 of each run: with 257 bins, bin 1 fills places 0, 255 and 510.
    for (int k = 1; k <= n - 2; ++k) {
        m->feat[k - 1] = log_mag(X[k]);
        m->feat[n - 2 + k - 1] = log_mag(fixed_beam(e, fft, k));
        m->feat[2 * (n - 2) + k - 1] = mask[k];
    }
    if (e->mask_only)
        return;
    if (e->jmmse)
        ysp_jmmse_flush_denoise_mask(e->jmmse, X);
    feed_net(m, m->feat_len);
    // bin_out starts at bin 1 while the suppressor's gains start at bin 0, hence the shift by one.
    if (e->jmmse)
        for (int k = 1; k <= n - 2; ++k)
            m->bin_out[k - 1] = fminf(m->bin_out[k - 1], e->jmmse->gain[k]);
    memcpy(mask + 1, m->bin_out, sizeof(float) * (n - 2));
}
