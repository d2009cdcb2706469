/*
 * Turns one hop's microphone and reference spectra into echo-reduced spectra and per-bin gains,
 * and splits the result into speech and noise for the beamformer. ysp_vboxebf4_feed_echo runs the
 * RLS cancellers, then takes its echo-front objects through prepare, run_models and apply. The
 * models answer through two callbacks that write band_gain and agc_band_gain, so these must have
 * run before apply reads the bands. Within a step bin_gain first carries the echo power for the
 * jmmse suppressor and then the final gains.
 */
#include <math.h>
#include <string.h>

#include "ysp/core/alloc.h"
#include "ysp/core/stats.h"
#include "ysp/engines/vboxebf4.h"

namespace {

using A = ysp_vboxebf4_aec_t;

// Stops at the first failure and leaves the parts built so far in place; ysp_vboxebf4_aec_init
// releases them, which works because it zeroed the object first.
int build(A *a, ysp_vboxebf4_cfg_t *c)
{
    if (c->use_gainnet6 ? !c->gainnet6_cfg : !c->gainnet5_cfg) {
        ysp_debug("no %s model loaded (mdl_fn)\n", c->use_gainnet6 ? "gainnet6" : "gainnet5");
        return -1;
    }
    if (!(a->feat_e = ysp_bankfeat_new(&c->bankfeat)) || !(a->feat_y = ysp_bankfeat_new(&c->bankfeat)))
        return -1;
    const int nb = c->bankfeat.nb_bands;
    for (float **v : {&a->band_gain, &a->band_gain_prev, &a->agc_band_gain})
        if (!(*v = ysp_zalloc<float>(nb)))
            return -1;
    if (!(a->bin_gain = ysp_zalloc<float>(a->nbin)) || !(a->agc_bin_gain = ysp_zalloc<float>(a->nbin)))
        return -1;
    if (c->use_gainnet6) {
        if (!(a->gainnet6 = ysp_gainnet6_new(c->gainnet6_cfg)))
            return -1;
        // The callbacks get the address of a back as their user pointer, so the object must not
        // move in memory once it is built.
        ysp_gainnet6_set_notify(a->gainnet6, a, ysp_vboxebf4_aec_on_gainnet);
        ysp_gainnet6_set_notify2(a->gainnet6, a, ysp_vboxebf4_aec_on_gainnet2);
    } else {
        if (!(a->gainnet5 = ysp_gainnet5_new(c->gainnet5_cfg)))
            return -1;
        ysp_gainnet5_set_notify(a->gainnet5, a, ysp_vboxebf4_aec_on_gainnet);
        ysp_gainnet5_set_notify2(a->gainnet5, a, ysp_vboxebf4_aec_on_gainnet2);
    }
    if (c->use_jmmse && !(a->jmmse = ysp_jmmse_new(&c->jmmse)))
        return -1;
    return 0;
}

/* A model's band values, at most nb of them. */
void copy_bands(float *dst, const float *src, int len, int nb)
{
    // A negative len copies nothing. With 32 bands and 20 values the first 20 are replaced and the
    // last 12 keep what the previous hop left.
    memcpy(dst, src, sizeof(float) * (size_t)(len < nb ? (len > 0 ? len : 0) : nb));
}

} // namespace

int ysp_vboxebf4_aec_init(ysp_vboxebf4_aec_t *a, ysp_vboxebf4_cfg_t *cfg)
{
    memset(a, 0, sizeof(*a));
    a->cfg = cfg;
    a->nbin = cfg->wins / 2 + 1;
    if (build(a, cfg) != 0) {
        ysp_vboxebf4_aec_clean(a);
        return -1;
    }
    return 0;
}

// Accepts a partly built object. The pointers end up null while cfg and nbin survive, so a second
// call finds nothing to release.
int ysp_vboxebf4_aec_clean(ysp_vboxebf4_aec_t *a)
{
    if (a->feat_e)
        ysp_bankfeat_delete(a->feat_e);
    if (a->feat_y)
        ysp_bankfeat_delete(a->feat_y);
    if (a->gainnet5)
        ysp_gainnet5_delete(a->gainnet5);
    if (a->gainnet6)
        ysp_gainnet6_delete(a->gainnet6);
    if (a->jmmse)
        ysp_jmmse_delete(a->jmmse);
    for (float *v : {a->band_gain, a->band_gain_prev, a->bin_gain, a->agc_band_gain, a->agc_bin_gain})
        free(v);
    ysp_vboxebf4_cfg_t *cfg = a->cfg;
    const int nbin = a->nbin;
    memset(a, 0, sizeof(*a));
    a->cfg = cfg;
    a->nbin = nbin;
    return 0;
}

// Needs a fully built object, as the feature blocks and arrays are used without a null test.
// Zeroing band_gain_prev also restarts the decay floor in apply.
int ysp_vboxebf4_aec_reset(ysp_vboxebf4_aec_t *a)
{
    const int nb = a->cfg->bankfeat.nb_bands;
    ysp_bankfeat_reset(a->feat_e);
    ysp_bankfeat_reset(a->feat_y);
    for (float *v : {a->band_gain, a->band_gain_prev, a->agc_band_gain})
        memset(v, 0, sizeof(float) * (size_t)nb);
    memset(a->bin_gain, 0, sizeof(float) * (size_t)a->nbin);
    memset(a->agc_bin_gain, 0, sizeof(float) * (size_t)a->nbin);
    if (a->gainnet5)
        ysp_gainnet5_reset(a->gainnet5);
    if (a->gainnet6)
        ysp_gainnet6_reset(a->gainnet6);
    if (a->jmmse)
        ysp_jmmse_reset(a->jmmse);
    return 0;
}

int ysp_vboxebf4_aec_has_agc(const ysp_vboxebf4_aec_t *a)
{
    return a->gainnet6 ? a->cfg->gainnet6_cfg->use_agc : a->cfg->gainnet5_cfg->use_agc;
}

void ysp_vboxebf4_aec_on_gainnet(void *user, float *gains, int len, int)
{
    A *a = (A *)user;
    copy_bands(a->band_gain, gains, len, a->cfg->bankfeat.nb_bands);
}

// With the default agc_a 0.69, agc_a2 1 and agc_b 6.9, an inverse of 0 maps to -6.9 * (-1 / 0.69)
// = 10 and an inverse of 6.9 maps to 0. agc_a must not be 0.
void ysp_vboxebf4_aec_on_gainnet2(void *user, float *values, int len, int)
{
    A *a = (A *)user;
    const ysp_vboxebf4_cfg_t *c = a->cfg;
    const int n = len < c->bankfeat.nb_bands ? len : c->bankfeat.nb_bands;
    // A saturated output (0 or 1 in single precision) is clamped by the
    // inverse, so the gain stays finite.
    for (int b = 0; b < n; ++b)
        a->agc_band_gain[b] =
            (float)((ysp_engine_inv_logistic(values[b]) - c->agc_b) * (-c->agc_a2 / c->agc_a));
}

namespace {

/* The feed up to the model: both feature rows, the coherent echo powers in
 * bin_gain, the suppressor. */
void prepare(A *a, const ysp_complex_t *E, ysp_complex_t *Y)
{
    const int nbin = a->nbin;
    float *g = a->bin_gain;
    ysp_bankfeat_flush_frame_features(a->feat_e, E);
    // The echo estimate's coherent part: c = |R|^2 / (max(Pe, Py) Py), with
    // R = conj(E) Y, so c = min(1, Pe / Py) for a single frame.
    for (int k = 0; k < nbin; ++k) {
        // With Pe = 1 and Py = 4, r2 and m are both 4, coh is 4 / 16 = 0.25, g becomes 1 and Y is
        // halved. With the powers swapped coh is 1 and Y stays, so the scaled echo is limited to
        // the power of E.
        const float pe = E[k].a * E[k].a + E[k].b * E[k].b;
        const float py = Y[k].a * Y[k].a + Y[k].b * Y[k].b;
        const float ra = E[k].a * Y[k].a + E[k].b * Y[k].b;
        const float rb = E[k].a * Y[k].b - E[k].b * Y[k].a;
        const float r2 = ra * ra + rb * rb;
        const float m = pe > py ? pe : py;
        // The small constant makes the quotient 0 for a bin without echo, where r2 and py are both
        // 0.
        const float coh = (float)((double)r2 / ((double)(m * py) + 1e-9));
        g[k] = py * coh;
        const float s = sqrtf(coh);
        Y[k].a *= s;
        Y[k].b *= s;
    }
    ysp_bankfeat_flush_frame_features(a->feat_y, Y);
    if (a->jmmse)
        ysp_jmmse_flush_mask(a->jmmse, (ysp_complex_t *)E, g);
}

/* The models of a[0 .. count) on their feature rows; gainnet5 models run
 * together. */
void run_models(A *a, int count)
{
    const int nf = a->cfg->bankfeat.nb_features;
    if (a->gainnet6) {
        for (int i = 0; i < count; ++i)
            ysp_gainnet6_feed(a[i].gainnet6, a[i].feat_e->features, nf, a[i].feat_y->features, nf, 0);
        return;
    }
    // count must not exceed YSP_ENGINE_MAX_MICS. Though run together, each model answers to its
    // own object through the pointer registered in build.
    ysp_gainnet5_t *g[YSP_ENGINE_MAX_MICS] = {};
    const float *fe[YSP_ENGINE_MAX_MICS] = {}, *fy[YSP_ENGINE_MAX_MICS] = {};
    for (int i = 0; i < count; ++i) {
        g[i] = a[i].gainnet5;
        fe[i] = a[i].feat_e->features;
        fy[i] = a[i].feat_y->features;
    }
    ysp_gainnet5_feed_n(g, count, fe, nf, fy, nf, 0);
}

/* The feed after the model: the gains, and the speech and noise columns. */
void apply(A *a, float bias, const ysp_complex_t *E, ysp_complex_t **speech, ysp_complex_t **noise,
           int column, int update)
{
    const ysp_vboxebf4_cfg_t *c = a->cfg;
    const int nbin = a->nbin, nb = c->bankfeat.nb_bands;
    float *g = a->bin_gain;
    float *bg = a->band_gain, *prev = a->band_gain_prev;
    for (int b = 0; b < nb; ++b) {
        // Without active echo a gain may fall only by the factor ralpha per hop: at 0.6, a drop
        // from 1 to 0.1 goes through 0.6, 0.36, 0.216 and 0.13. During echo the model's gain
        // counts at once.
        if (update) {
            const float r = c->ralpha * prev[b];
            if (bg[b] < r)
                bg[b] = r;
        }
        prev[b] = bg[b];
    }
    // Overwrites the echo power that prepare left in g, so the suppressor must have used it by
    // now.
    ysp_bankfeat_interp_band_gain(a->feat_e, nbin, g, bg);
    const bool agc = ysp_vboxebf4_aec_has_agc(a) != 0;
    if (agc)
        ysp_bankfeat_interp_band_gain(a->feat_e, nbin, a->agc_bin_gain, a->agc_band_gain);

    const bool avg = update && c->use_demmse, replace = !update && c->use_aecmmse;
    if (a->jmmse && (avg || replace)) {
        const float *h = a->jmmse->gain;
        for (int k = 1; k < nbin - 1; ++k) {
            // Only a mask below the gain counts, and a NaN mask is skipped too. For g = 0.8 and h
            // = 0.4, averaging gives 0.6 and replacing gives 0.4; the AGC gain shrinks by the same
            // ratio, 0.75 or 0.5.
            if (!(h[k] < g[k]))
                continue;
            const float g2 = avg ? (g[k] + h[k]) / 2 : h[k];
            if (agc)
                a->agc_bin_gain[k] *= g2 / g[k];
            g[k] = g2;
        }
    }
    // Added after the mask so that the mask cannot lower it again. A bias of 1 lifts each
    // non-negative gain to 1.
    if (update && bias > 0)
        for (int k = 1; k < nbin - 1; ++k)
            g[k] = fminf(g[k] + bias, 1.0f);
    if (column < 0)
        return;
    // The speech column must already hold E, because it is scaled in place. The two parts add up
    // to E: a gain of 0.75 splits 4 into 3 and 1. The first and last bins are left as they were.
    for (int k = 1; k < nbin - 1; ++k) {
        ysp_complex_t *s = &speech[k][column];
        s->a *= g[k];
        s->b *= g[k];
        noise[k][column].a = E[k].a - s->a;
        noise[k][column].b = E[k].b - s->b;
    }
}

} // namespace

// Runs all three phases for a single object, while ysp_vboxebf4_feed_echo interleaves them across
// objects so that gainnet5 models can share one call.
void ysp_vboxebf4_aec_feed(ysp_vboxebf4_aec_t *a, float bias, const ysp_complex_t *E, ysp_complex_t *Y,
                           ysp_complex_t **speech, ysp_complex_t **noise, int column, int update)
{
    prepare(a, E, Y);
    run_models(a, 1);
    apply(a, bias, E, speech, noise, column, update);
}

void ysp_vboxebf4_feed_echo(ysp_vboxebf4_t *e, ysp_complex_t **X, ysp_complex_t **R)
{
    const ysp_vboxebf4_cfg_t *c = e->cfg;
    const int nbin = e->nbin, nmic = e->nmic, nsp = e->nsp, nbf = e->nbf;
    const bool echo_on = (e->flags & YSP_VBOXEBF4_ECHO) != 0, sp_sil = (e->flags & YSP_VBOXEBF4_SP_SIL) != 0;
    const bool active = echo_on && !sp_sil;
    ysp_complex_t d[YSP_ENGINE_MAX_MICS], x[YSP_ENGINE_MAX_REFS];
    for (int k = 0; k < nbin; ++k) {
        for (int i = 0; i < nmic; ++i)
            d[i] = X[i][k];
        for (int j = 0; j < nsp; ++j)
            x[j] = R[j][k];
        ysp_rls_t *rls = &e->rls[k];
        // The filter is fed on every hop, but its output is used only while echo is active.
        // Otherwise X stays as it came and the estimate is zeroed, so no echo of an earlier hop
        // reaches the features.
        ysp_rls_feed3(rls, d, x, active);
        for (int i = 0; i < nmic; ++i) {
            if (active) {
                X[i][k] = rls->residual[i];
                e->echo_spec[i][k] = rls->echo[i];
            } else {
                e->echo_spec[i][k] = {0.0f, 0.0f};
            }
            if (i < nbf)
                e->speech[k][i] = e->ssl_spec[k][i] = X[i][k];
        }
    }

    // A bias of 1 stands for denoising off. Since apply adds it only with update set, the gains
    // still suppress while echo is active.
    const float bias = (e->flags & YSP_VBOXEBF4_DENOISE) ? c->gbias : 1.0f;
    const int update = !echo_on || sp_sil;
    // Microphones past the beamformer's columns have gains but no column.
    for (int i = 0; i < e->naec; ++i)
        prepare(&e->aec[i], X[i], e->echo_spec[i]);
    run_models(e->aec, e->naec);
    for (int i = 0; i < e->naec; ++i)
        apply(&e->aec[i], bias, X[i], e->speech, e->noise, i < nbf ? i : -1, update);
    // A single object has seen microphone 0 only, so its gains also split the other columns.
    // Column 0 was done by apply, hence the start at 1.
    if (e->naec == 1) {
        const float *g = e->aec[0].bin_gain;
        for (int k = 1; k < nbin - 1; ++k)
            for (int i = 1; i < nbf; ++i) {
                ysp_complex_t *s = &e->speech[k][i];
                s->a *= g[k];
                s->b *= g[k];
                e->noise[k][i].a = X[i][k].a - s->a;
                e->noise[k][i].b = X[i][k].b - s->b;
            }
    }

    // Has to follow the noise columns, which subtract from the unscaled X. It covers microphones
    // past nbf as well, and with echo suppression off neither switch matters.
    if (!echo_on || (sp_sil ? c->use_fftsbf : c->use_efftsbf)) {
        for (int i = 0; i < nmic; ++i) {
            const float *g = e->aec[e->naec == 1 ? 0 : i].bin_gain;
            for (int k = 1; k < nbin - 1; ++k) {
                X[i][k].a *= g[k];
                X[i][k].b *= g[k];
            }
        }
    }

    // Local copies, so that fitting the range to nbin leaves the configuration alone. An empty
    // range counts as a mean of 0.
    int s = c->pframe_fs, end = c->pframe_fe;
    ysp_engine_bin_range(&s, &end, nbin);
    const float m = end > s ? ysp_float_abs_mean(e->aec[0].bin_gain + s, end - s) : 0.0f;
    // With pframe_alpha 0.25, an old value of 0.4 and a mean of 0.8 give 0.3 + 0.2 = 0.5.
    e->pframe_value = (1.0f - c->pframe_alpha) * e->pframe_value + c->pframe_alpha * m;
}
