/*
 * Filters blocks of samples in place through a bank of band-pass filters and adds their weighted
 * outputs to the signal. Settings go from a configuration section through an update that drops
 * flat bands into the filter object, whose reset derives weights and coefficients from them. The
 * object borrows the settings and reads the band count again while filtering, so they must outlive
 * it and the count must not grow. Filter history sits in three-slot rings and carries over from
 * one block to the next.
 */
#include "ysp/bfio/equalizer.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

#include "ysp/core/array.h"
#include "ysp/core/cfg_value.h"
#include "ysp/core/debug.h"
#include "ysp/core/str.h"

int ysp_equalizer_cfg_init(ysp_equalizer_cfg_t *cfg)
{
    memset(cfg, 0, sizeof(*cfg));
    cfg->octave = 0.6666667f;
    cfg->sfreq = 16000.0f;
    cfg->extra_filter = 1;
    return 0;
}

int ysp_equalizer_cfg_clean(ysp_equalizer_cfg_t *cfg)
{
    free(cfg->rate);
    free(cfg->value);
    cfg->rate = cfg->value = nullptr;
    return 0;
}

// Without a rate array the bands already held stay, but value must be present and match the band
// count.
int ysp_equalizer_cfg_update_local(ysp_equalizer_cfg_t *cfg, ysp_local_cfg_t *section)
{
    ysp_cfg_value_float(section, "sfreq", &cfg->sfreq);
    ysp_cfg_value_float(section, "octave", &cfg->octave);
    cfg->extra_filter = ysp_cfg_value_switch(section, "extra_filter", cfg->extra_filter);
    ysp_array_t *rate = ysp_local_cfg_find_array(section, "rate", 4);
    if (rate) {
        float *r = ysp_cfg_array_floats(rate);
        if (!r)
            return -1;
        // Freed after the conversion has succeeded, so a failed one leaves the held rates in
        // place.
        free(cfg->rate);
        cfg->rate = r;
        cfg->nbands = rate->count;
    }
    ysp_array_t *value = ysp_local_cfg_find_array(section, "value", 5);
    if (!value || value->count != cfg->nbands) {
        ysp_debug("error:equalizer value don't have\n");
        return -1;
    }
    float *v = ysp_cfg_array_floats(value);
    if (!v)
        return -1;
    free(cfg->value);
    cfg->value = v;
    return 0;
}

int ysp_equalizer_cfg_update(ysp_equalizer_cfg_t *cfg)
{
    int n = 0;
    for (int i = 0; i < cfg->nbands; ++i)
        n += cfg->value[i] != 0.0f;
    // At least one element is requested, so null means failure even when no band remains.
    auto *rate = (float *)calloc(n > 0 ? (size_t)n : 1, sizeof(float));
    auto *value = (float *)calloc(n > 0 ? (size_t)n : 1, sizeof(float));
    if (!rate || !value) {
        free(rate);
        free(value);
        return -1;
    }
    for (int i = 0, k = 0; i < cfg->nbands; ++i) {
        if (cfg->value[i] != 0.0f) {
            rate[k] = cfg->rate[i];
            value[k++] = cfg->value[i];
        }
    }
    // The kept pairs are already copied: gains {0, 3, 0, -2} leave n = 2 with the rates of bands 1
    // and 3.
    ysp_equalizer_cfg_clean(cfg);
    cfg->rate = rate;
    cfg->value = value;
    cfg->nbands = n;
    return 0;
}

ysp_equalizer_t *ysp_equalizer_new(ysp_equalizer_cfg_t *cfg)
{
    if (cfg->nbands < 0 || (cfg->nbands > 0 && (!cfg->rate || !cfg->value))) {
        ysp_debug("bad band count %d\n", cfg->nbands);
        return nullptr;
    }
    auto *eq = (ysp_equalizer_t *)calloc(1, sizeof(ysp_equalizer_t));
    if (!eq)
        return nullptr;
    eq->bands = (ysp_equalizer_band_t *)calloc(cfg->nbands > 0 ? (size_t)cfg->nbands : 1,
                                               sizeof(ysp_equalizer_band_t));
    if (!eq->bands) {
        free(eq);
        return nullptr;
    }
    eq->cfg = cfg;
    eq->sfreq = cfg->sfreq;
    ysp_equalizer_reset(eq);
    return eq;
}

int ysp_equalizer_delete(ysp_equalizer_t *eq)
{
    if (eq) {
        free(eq->bands);
        free(eq);
    }
    return 0;
}

int ysp_equalizer_calc_coeffs(ysp_equalizer_t *eq, const float *rate)
{
    const float w = 6.2831855f / eq->sfreq;
    // Half the bandwidth as a ratio: an octave of 2/3 gives 2^(1/3) = 1.26, putting the lower edge
    // of a 1000 Hz band near 794 Hz.
    const float factor = (float)pow(2.0, (double)eq->cfg->octave / 2.0);
    for (int i = 0; i < eq->cfg->nbands; ++i) {
        ysp_equalizer_band_t *b = &eq->bands[i];
        const float f0 = rate[i];
        const float th0 = f0 * w;
        const double c0 = cosf(th0);
        const float th1 = truncf(f0) * (w / factor);
        const double s1 = sinf(th1), c1 = cosf(th1);
        const float A = (float)(0.5 * c0 * c0 + 0.5 - c0 * c1 - s1 * s1);
        const float B = (float)(s1 * s1 + 0.5 * c0 * c0 - 0.5 + c1 * c1 - c0 * c1);
        const float C = (float)(0.125 + 0.125 * c0 * c0 - 0.25 * c0 * c1 - 0.25 * s1 * s1);
        // Completes the square of A x^2 + B x + C = 0 into (x - h)^2 = -k; a positive k has no
        // real root, and the band stays silent.
        const float k = (C - B * B / (4.0f * A)) / A;
        b->alpha = b->beta = b->gamma = 0.0f;
        if (k > 0.0f)
            continue;
        const float h = -B / (2.0f * A);
        const float r = sqrtf(-k);
        const float lo = h - r, hi = h + r;
        // From the smaller root come alpha = (1 - beta) / 2 and gamma = (1 + beta) cos(th0), which
        // give the band unit response at its centre.
        const float x0 = lo < hi ? lo : hi;
        const float beta = 2.0f * x0, alpha = 0.5f - x0, gamma = (x0 + 0.5f) * 2.0f * (float)c0;
        /* A centre below 1 Hz makes A zero: a NaN band would poison every
         * later sample, so it is silenced like a band without a design. */
        if (isfinite(beta) && isfinite(alpha) && isfinite(gamma)) {
            b->beta = beta;
            b->alpha = alpha;
            b->gamma = gamma;
        }
    }
    return 0;
}

/* Per-object generator: the dither is reproducible and shares no state. */
static uint32_t next_random(uint32_t *s)
{
    *s = *s * 1103515245u + 12345u;
    return *s >> 16;
}

int ysp_equalizer_reset(ysp_equalizer_t *eq)
{
    const ysp_equalizer_cfg_t *cfg = eq->cfg;
    // Clears history and coefficients together, so the gains and coefficients must be computed
    // after it.
    memset(eq->bands, 0, (size_t)cfg->nbands * sizeof(ysp_equalizer_band_t));
    eq->preamp = 4.0f;
    // 0 dB gives weight 0, 6 dB gives (e^0.481 - 1) * 0.252 = 0.156, and cuts come out negative.
    for (int i = 0; i < cfg->nbands; ++i)
        eq->bands[i].gain = (float)((exp(0.080178365 * cfg->value[i]) - 1.0) * 0.2522020637989044);
    ysp_equalizer_calc_coeffs(eq, cfg->rate);
    uint32_t seed = 1;
    for (float &d : eq->dither)
        d = (float)((int)(next_random(&seed) % 4u) - 2);
    eq->di = 0;
    eq->cur = 2;
    eq->prev = 1;
    eq->prev2 = 0;
    return 0;
}

int ysp_equalizer_feed_float(ysp_equalizer_t *eq, float *samples, int n)
{
    const int nb = eq->cfg->nbands;
    const bool second = eq->cfg->extra_filter;
    for (int i = 0; i < n; ++i) {
        const int c = eq->cur, p = eq->prev, p2 = eq->prev2;
        const float d = eq->dither[eq->di];
        const float g = d + samples[i] * eq->preamp;
        float acc = 0.0f;
        for (int k = 0; k < nb; ++k) {
            ysp_equalizer_band_t *b = &eq->bands[k];
            b->x[c] = g;
            b->y[c] = b->alpha * (g - b->x[p2]) + b->gamma * b->y[p] - b->beta * b->y[p2];
            acc += b->gain * b->y[c];
        }
        if (second) {
            // Serial, unlike the first pass: a band filters the sum that already holds the bands
            // before it, using the same coefficients but its own history.
            for (int k = 0; k < nb; ++k) {
                ysp_equalizer_band_t *b = &eq->bands[k];
                b->x2[c] = acc;
                b->y2[c] = b->alpha * (acc - b->x2[p2]) + b->gamma * b->y2[p] - b->beta * b->y2[p2];
                acc += b->gain * b->y2[c];
            }
        }
        // With a preamp of 4, 0.25 g is the input plus 0.25 d; taking 0.25 d away leaves the dry
        // signal, and dither remains just in what the bands passed.
        const float sum = acc + 0.25f * g;
        samples[i] = sum - 0.25f * d;
        // The roles rotate from (2, 1, 0) to (0, 2, 1), so the oldest slot is overwritten next and
        // no history is moved.
        eq->cur = (c + 1) % 3;
        eq->prev = (p + 1) % 3;
        eq->prev2 = (p2 + 1) % 3;
        eq->di = (eq->di + 1) % 256;
    }
    return 0;
}
