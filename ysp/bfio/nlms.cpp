/*
 * Predicts a microphone value per channel as a weighted sum of recent complex reference values,
 * subtracts it, and nudges the weights along the remaining error with a step that follows how
 * coherent echo and residual are. ysp_nlms_cfg_update has to run before ysp_nlms_init, because it
 * derives the tap count that sizes the buffers. Per frame, ysp_nlms_feed3 advances the history and
 * its smoothed power, then hands the channels one by one to ysp_nlms_feed2. Channels own their
 * weights, outputs and three statistics; they share the history, Px, count, step_max and the
 * scratch arrays o and g.
 */
#include "ysp/bfio/nlms.h"

#include <limits.h>
#include <math.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "ysp/bfio/regressor.h"
#include "ysp/core/alloc.h"
#include "ysp/core/cfg_value.h"
#include "ysp/core/debug.h"

namespace {

// The count is only compared with 1 and M, so it can stop growing once it is well past both.
constexpr float kCountCap = 20000.0f;

inline float norm2(ysp_complex_t z)
{
    return z.a * z.a + z.b * z.b;
}

inline ysp_complex_t mul(ysp_complex_t p, ysp_complex_t q)
{
    return {p.a * q.a - p.b * q.b, p.a * q.b + p.b * q.a};
}

/* p * conj(q) */
inline ysp_complex_t mul_conj(ysp_complex_t p, ysp_complex_t q)
{
    return {p.a * q.a + p.b * q.b, p.b * q.a - p.a * q.b};
}

inline float clampf(float v, float lo, float hi)
{
    return v < lo ? lo : (v > hi ? hi : v);
}

/* num / den clamped to [0, hi]. A silent microphone (den = 0) would make the
 * quotient undefined and poison the weights for good: nothing to share gives
 * 0, something over nothing the upper clamp. */
inline float share(float num, float den, float hi)
{
    if (num == 0.0f)
        return 0.0f;
    if (den == 0.0f)
        return hi > 0.0f ? hi : 0.0f;
    return clampf(num / den, 0.0f, hi);
}

// The weights are not conjugated here, which is why the update in ysp_nlms_feed2 multiplies the
// error by conj(x). Changing one side alone would turn the step away from the descent direction.
ysp_complex_t predict(const ysp_complex_t *w, const ysp_complex_t *x, int taps)
{
    ysp_complex_t y = {0.0f, 0.0f};
    for (int k = 0; k < taps; ++k) {
        ysp_complex_t p = mul(w[k], x[k]);
        y.a += p.a;
        y.b += p.b;
    }
    return y;
}

} // namespace

// Leaves taps at 0, so ysp_nlms_init refuses the configuration until ysp_nlms_cfg_update has run.
// The negative power_l_scale switches the step cap off.
int ysp_nlms_cfg_init(ysp_nlms_cfg_t *cfg)
{
    memset(cfg, 0, sizeof(*cfg));
    cfg->channel = 1;
    cfg->M = 4;
    cfg->N = 1;
    cfg->coh_alpha = 0.93f;
    cfg->x_alpha = 0.1f;
    cfg->max_u = 0.4f;
    cfg->min_u = 0.1f;
    cfg->leak_scale = 1.0f;
    cfg->orth_m = 1.0f;
    cfg->orth_s = 0.5f;
    cfg->orth2_m = 1.0f;
    cfg->orth2_s = 0.1f;
    cfg->power_l_scale = -1.0f;
    cfg->use_en_step = 0;
    cfg->use_sec_iter = 0;
    return 0;
}

int ysp_nlms_cfg_clean(ysp_nlms_cfg_t *)
{
    return 0;
}

// N is not among the keys and taps is not recomputed, so ysp_nlms_cfg_update must follow.
int ysp_nlms_cfg_update_local(ysp_nlms_cfg_t *cfg, ysp_local_cfg_t *section)
{
    ysp_cfg_value_int(section, "channel", &cfg->channel);
    ysp_cfg_value_float(section, "coh_alpha", &cfg->coh_alpha);
    ysp_cfg_value_float(section, "x_alpha", &cfg->x_alpha);
    ysp_cfg_value_int(section, "M", &cfg->M);
    ysp_cfg_value_float(section, "max_u", &cfg->max_u);
    ysp_cfg_value_float(section, "min_u", &cfg->min_u);
    ysp_cfg_value_float(section, "leak_scale", &cfg->leak_scale);
    ysp_cfg_value_float(section, "orth_m", &cfg->orth_m);
    ysp_cfg_value_float(section, "orth_s", &cfg->orth_s);
    ysp_cfg_value_float(section, "orth2_m", &cfg->orth2_m);
    ysp_cfg_value_float(section, "orth2_s", &cfg->orth2_s);
    cfg->use_en_step = ysp_cfg_value_switch(section, "use_en_step", cfg->use_en_step);
    cfg->use_sec_iter = ysp_cfg_value_switch(section, "use_sec_iter", cfg->use_sec_iter);
    ysp_cfg_value_float(section, "power_l_scale", &cfg->power_l_scale);
    return 0;
}

int ysp_nlms_cfg_update(ysp_nlms_cfg_t *cfg)
{
    // The product is formed in 64 bits so the test itself cannot overflow: M = N = 65536 gives
    // 4294967296 and is refused.
    if (cfg->M <= 0 || cfg->N <= 0 || cfg->channel <= 0 || (int64_t)cfg->M * cfg->N > INT_MAX) {
        ysp_debug("refused M=%d N=%d channel=%d\n", cfg->M, cfg->N, cfg->channel);
        return -1;
    }
    cfg->taps = cfg->M * cfg->N;
    return 0;
}

// Keeps the pointer to cfg, not a copy, so cfg must outlive nlms.
int ysp_nlms_init(ysp_nlms_t *nlms, ysp_nlms_cfg_t *cfg)
{
    memset(nlms, 0, sizeof(*nlms));
    if (cfg->taps <= 0 || cfg->channel <= 0 || cfg->N <= 0 || cfg->N > cfg->taps) {
        ysp_debug("refused taps=%d N=%d channel=%d\n", cfg->taps, cfg->N, cfg->channel);
        return -1;
    }
    const int64_t taps = cfg->taps, ch = cfg->channel;
    nlms->cfg = cfg;
    nlms->x = ysp_zalloc<ysp_complex_t>(taps);
    nlms->W = ysp_zalloc<ysp_complex_t>(ch * taps);
    nlms->g = ysp_zalloc<float>(taps);
    nlms->residual = ysp_zalloc<ysp_complex_t>(ch);
    nlms->echo = ysp_zalloc<ysp_complex_t>(ch);
    nlms->Ree = ysp_zalloc<float>(ch);
    nlms->Ryy = ysp_zalloc<float>(ch);
    nlms->Rye = ysp_zalloc<ysp_complex_t>(ch);
    nlms->o = ysp_zalloc<float>(taps);
    if (!(nlms->x && nlms->W && nlms->g && nlms->residual && nlms->echo && nlms->Ree && nlms->Ryy &&
          nlms->Rye && nlms->o)) {
        ysp_debug("out of memory (taps=%d channel=%d)\n", cfg->taps, cfg->channel);
        // The struct was zeroed on entry, so buffers that were not obtained are null and free
        // ignores them.
        ysp_nlms_clean(nlms);
        return -1;
    }
    ysp_nlms_reset(nlms);
    return 0;
}

// Sizes come from the live cfg, so taps and channel must still be what ysp_nlms_init allocated
// for.
void ysp_nlms_reset(ysp_nlms_t *nlms)
{
    const size_t taps = (size_t)nlms->cfg->taps, ch = (size_t)nlms->cfg->channel;
    memset(nlms->x, 0, taps * sizeof(*nlms->x));
    memset(nlms->W, 0, ch * taps * sizeof(*nlms->W));
    memset(nlms->g, 0, taps * sizeof(*nlms->g));
    memset(nlms->residual, 0, ch * sizeof(*nlms->residual));
    memset(nlms->echo, 0, ch * sizeof(*nlms->echo));
    memset(nlms->Ree, 0, ch * sizeof(*nlms->Ree));
    memset(nlms->Ryy, 0, ch * sizeof(*nlms->Ryy));
    memset(nlms->Rye, 0, ch * sizeof(*nlms->Rye));
    memset(nlms->o, 0, taps * sizeof(*nlms->o));
    nlms->Px = 0.0f;
    nlms->count = 0.0f;
    // -1 marks that no step has been taken yet, which lets the first one through uncapped.
    nlms->step_max = -1.0f;
}

// Pointers end up null, so a second call is harmless; cfg survives.
void ysp_nlms_clean(ysp_nlms_t *nlms)
{
    free(nlms->x);
    free(nlms->W);
    free(nlms->g);
    free(nlms->residual);
    free(nlms->echo);
    free(nlms->Ree);
    free(nlms->Ryy);
    free(nlms->Rye);
    free(nlms->o);
    ysp_nlms_cfg_t *cfg = nlms->cfg;
    memset(nlms, 0, sizeof(*nlms));
    nlms->cfg = cfg;
}

void ysp_nlms_feed3(ysp_nlms_t *nlms, const ysp_complex_t *d, const ysp_complex_t *xnew, int flag)
{
    const ysp_nlms_cfg_t *cfg = nlms->cfg;
    if (nlms->count < kCountCap)
        nlms->count += 1.0f;
    ysp_regressor_push(nlms->x, cfg->taps, xnew, cfg->N);

    float energy = 0.0f;
    for (int n = 0; n < cfg->N; ++n)
        energy += norm2(xnew[n]);
    // The first frame sets Px outright. Smoothing from 0 with x_alpha = 0.1 would give a tenth of
    // the energy and thus a step ten times too large.
    if (nlms->count <= 1.0f)
        nlms->Px += energy;
    else
        nlms->Px = cfg->x_alpha * energy + (1.0f - cfg->x_alpha) * nlms->Px;

    // With flag 0 the history, power and count still advance, but weights, echo and residual keep
    // their previous values.
    if (!flag)
        return;
    for (int i = 0; i < cfg->channel; ++i)
        ysp_nlms_feed2(nlms, d + i, nlms->W + (size_t)i * cfg->taps, nlms->residual + i, nlms->Ree + i,
                       nlms->Ryy + i, nlms->Rye + i, nlms->echo + i);
}

// Adapts one channel; the pointers address that channel's own slices. The history and Px must
// already include the current frame.
void ysp_nlms_feed2(ysp_nlms_t *nlms, const ysp_complex_t *d, ysp_complex_t *W, ysp_complex_t *residual,
                    float *Ree, float *Ryy, ysp_complex_t *Rye, ysp_complex_t *echo)
{
    const ysp_nlms_cfg_t *cfg = nlms->cfg;
    const int taps = cfg->taps;
    const ysp_complex_t *x = nlms->x;

    /* A-priori prediction, and with use_en_step how much of the microphone
     * power each tap and the whole estimate already explain: taps that
     * explain a lot take smaller steps. */
    ysp_complex_t y = {0.0f, 0.0f};
    float fp = 1.0f, fe = 1.0f;
    if (cfg->use_en_step) {
        const float d2 = norm2(*d);
        float xx = 0.0f;
        for (int k = 0; k < taps; ++k) {
            ysp_complex_t p = mul(W[k], x[k]);
            y.a += p.a;
            y.b += p.b;
            xx += norm2(x[k]);
            // With orth_m = 1 and orth_s = 0.5 the factor runs from 1.5 down to 0.5. For 4 taps, a
            // tap giving 1/16 of the microphone power has share 0.5 and factor 1.
            nlms->o[k] = (cfg->orth_m + cfg->orth_s) - share(2.0f * taps * norm2(p), d2, 2.0f * cfg->orth_s);
        }
        // Mean tap power scaled by 0.001: 500 gives 0.5, below 100 the factor stays at 0.1, above
        // 1000 at 1.
        double pw = 0.001 * ((double)xx / taps);
        fp = (float)(pw < 0.1 ? 0.1 : (pw > 1.0 ? 1.0 : pw));
        fe = (cfg->orth2_m + cfg->orth2_s) - share(2.0f * norm2(y), d2, 2.0f * cfg->orth2_s);
    } else {
        y = predict(W, x, taps);
        for (int k = 0; k < taps; ++k)
            nlms->o[k] = 1.0f;
    }
    ysp_complex_t e = {d->a - y.a, d->b - y.b};
    *echo = y;
    *residual = e;

    const float e2 = norm2(e), y2 = norm2(y);
    const ysp_complex_t ye = mul_conj(y, e);
    float mu;
    if (nlms->count <= (float)cfg->M) {
        /* Start-up: too few frames for a coherence; sum, then average. */
        *Ree += e2;
        *Ryy += y2;
        Rye->a += ye.a;
        Rye->b += ye.b;
        mu = cfg->min_u / (nlms->Px + 1e-9f);
        // Turns the sums into means, so the smoothing that follows does not start from values M
        // times too large.
        if (nlms->count == (float)cfg->M) {
            *Ree /= cfg->M;
            *Ryy /= cfg->M;
            Rye->a /= cfg->M;
            Rye->b /= cfg->M;
        }
    } else {
        // coh_alpha weighs the new frame: at 0.93 only 7% of the old value remains.
        const float a = cfg->coh_alpha;
        *Ree = a * e2 + (1.0f - a) * *Ree;
        *Ryy = a * y2 + (1.0f - a) * *Ryy;
        *Rye = {a * ye.a + (1.0f - a) * Rye->a, a * ye.b + (1.0f - a) * Rye->b};
        // Dividing by the larger power lowers the result when the echo outweighs the residual: Ree
        // = 1, Ryy = 4, |Rye|^2 = 4 gives 4/16 = 0.25, where plain coherence would be 1.
        const double big = *Ree > *Ryy ? *Ree : *Ryy;
        const double coh = (double)norm2(*Rye) / (big * *Ryy + 1e-9);
        /* Coherent echo power over the residual power, within [min_u, max_u]. */
        const double lo = (double)cfg->min_u * e2, hi = (double)cfg->max_u * e2;
        // With coh = 0.5, y2 = 2, e2 = 4 and limits 0.1 and 0.4, num is 1, between 0.4 and 1.6, so
        // mu is about 0.25 / Px. A zero error makes both limits 0 and the step 0.
        double num = coh * y2;
        num = num < hi ? num : hi;
        num = num > lo ? num : lo;
        mu = (float)(num / ((double)nlms->Px * e2 + 1e-9));
    }

    if (cfg->power_l_scale > 0.0f) {
        // Limits growth relative to the largest step so far: at scale 1.5 and step_max 0.2, mu
        // stops at 0.3, which then becomes the new maximum. The channels share this maximum, so
        // their order matters.
        if (nlms->step_max != -1.0f && mu > cfg->power_l_scale * nlms->step_max)
            mu = cfg->power_l_scale * nlms->step_max;
        if (mu > nlms->step_max)
            nlms->step_max = mu;
    }

    /* Proportionate gains: large taps learn faster, none slower than 1/11
     * of the largest. */
    float amax = 0.0f;
    for (int k = 0; k < taps; ++k) {
        // The small term keeps gains nonzero while all weights are 0; without it the filter could
        // never leave its reset state.
        nlms->g[k] = sqrtf(norm2(W[k]) + 1e-9f);
        if (nlms->g[k] > amax)
            amax = nlms->g[k];
    }
    float sum = 0.0f;
    for (int k = 0; k < taps; ++k) {
        nlms->g[k] += 0.1f * amax;
        sum += nlms->g[k];
    }
    // Gains sum to just under 1, so mu sets the overall step whatever the tap count. Four equal
    // weights get about 0.2475 each.
    const float scale = (float)(0.99 / (double)(sum + 1e-9f));
    for (int k = 0; k < taps; ++k)
        nlms->g[k] *= scale;

    const float base = mu * fp * fe;
    for (int k = 0; k < taps; ++k) {
        const float s = base * nlms->o[k] * nlms->g[k];
        const ysp_complex_t ex = mul_conj(e, x[k]);
        W[k].a += s * ex.a;
        W[k].b += s * ex.b;
    }

    // Recomputes the outputs with the updated weights; the statistics keep the error from before
    // the update.
    if (cfg->use_sec_iter) {
        y = predict(W, x, taps);
        *echo = y;
        *residual = {d->a - y.a, d->b - y.b};
    }
}
