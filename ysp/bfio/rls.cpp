/*
 * Predicts the echo in each output channel from recent reference frames and adapts the prediction
 * weights by recursive least squares. ysp_rls_feed3 shifts the regressor and, when the flag is
 * set, runs ysp_rls_feed2: filter with the old weights, choose a frame weight, form P x and the
 * gain, update P, then W, then lambda, and filter again. Later steps use what earlier ones left in
 * pi, g and residual, so the order matters. ysp_rls_cfg_update must come before ysp_rls_init, and
 * the optional arrays that init allocates fix the mode of the filter.
 */
#include "ysp/bfio/rls.h"

#include <limits.h>
#include <math.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "ysp/bfio/regressor.h"
#include "ysp/core/alloc.h"
#include "ysp/core/cfg_value.h"
#include "ysp/core/debug.h"
#include "ysp/core/rowarray.h"

namespace {

using dcx = ysp_rls_complex_t;

/* sum_k w[k] * x[k], unconjugated: every product in double, accumulated in
 * the float output so it rounds per tap. */
ysp_complex_t predict(const dcx *w, const ysp_complex_t *x, int taps)
{
    ysp_complex_t y = {0.0f, 0.0f};
    for (int k = 0; k < taps; ++k) {
        double xa = x[k].a, xb = x[k].b;
        y.a += w[k].a * xa - w[k].b * xb;
        y.b += w[k].a * xb + w[k].b * xa;
    }
    return y;
}

/* Both outputs from the current weights. */
void outputs(ysp_rls_t *rls, const ysp_complex_t *d, const ysp_complex_t *x)
{
    const int taps = rls->cfg->taps;
    for (int i = 0; i < rls->cfg->channel; ++i) {
        ysp_complex_t y = predict(rls->W + (size_t)i * taps, x, taps);
        rls->echo[i] = y;
        rls->residual[i] = {d[i].a - y.a, d[i].b - y.b};
    }
}

/* pi = P x; returns x^H P x (real for Hermitian P). */
double p_times_x(ysp_rls_t *rls, const ysp_complex_t *x)
{
    const int taps = rls->cfg->taps;
    double xi = 0.0;
    for (int r = 0; r < taps; ++r) {
        const dcx *row = rls->P + (size_t)r * taps;
        double a = 0.0, b = 0.0;
        for (int k = 0; k < taps; ++k) {
            double xa = x[k].a, xb = x[k].b;
            a += row[k].a * xa - row[k].b * xb;
            b += row[k].a * xb + row[k].b * xa;
        }
        rls->pi[r] = {a, b};
        // Adds the real part of conj(x[r]) * pi[r]; the imaginary parts cancel over the sum for a
        // Hermitian P, so they are not computed.
        xi += x[r].a * a + x[r].b * b;
    }
    return xi;
}

/* W[i] += c_i * g for every channel. */
void add_to_weights(ysp_rls_t *rls, const ysp_complex_t *c)
{
    const int taps = rls->cfg->taps;
    for (int i = 0; i < rls->cfg->channel; ++i) {
        dcx *w = rls->W + (size_t)i * taps;
        double ca = c[i].a, cb = c[i].b;
        for (int k = 0; k < taps; ++k) {
            // g already holds the conjugate of the gain, which is what the unconjugated sum in
            // predict needs: the prediction then moves by c times the real number x^H P x / den.
            w[k].a += ca * rls->g[k].a - cb * rls->g[k].b;
            w[k].b += ca * rls->g[k].b + cb * rls->g[k].a;
        }
    }
}

/* Early (direct and early-reflection) power of this frame: the microphone
 * power minus what the reverberation tail of D frames ago still carries. */
double early_power_weight(ysp_rls_t *rls, const ysp_complex_t *d)
{
    const ysp_rls_cfg_t *cfg = rls->cfg;
    const int D = cfg->delay, ch = cfg->channel;
    const float alpha = cfg->w_alpha;
    // count was raised before this call, so 1 is the first adapted frame since a reset. Seeding
    // then overwrites the smoothers that ysp_rls_reset leaves as they were.
    const bool seed = rls->count <= 1.0f;

    /* Rotate the rows: the oldest one becomes the newest. */
    float *oldest = rls->history[0];
    memmove(rls->history, rls->history + 1, (size_t)D * sizeof(float *));
    rls->history[D] = oldest;
    // After the rotation the previous frame's row is at D - 1. With D = 0 there is a single row,
    // read as prev before it is overwritten.
    const float *prev = rls->history[D > 0 ? D - 1 : 0];
    // With T60 = 500 and Td = 50, decay is about 0.691 and the tail factor about 0.251, a drop of
    // 6 dB per Td. An infinite decay gives 0.
    const float tail = (float)exp(-2.0 * cfg->decay);

    double sum = 0.0;
    for (int i = 0; i < ch; ++i) {
        float pw = d[i].a * d[i].a + d[i].b * d[i].b;
        rls->power[i] = pw;
        rls->history[D][i] = seed ? pw : (1.0f - alpha) * prev[i] + alpha * pw;
        // Row 0 is D frames old only once count exceeds D; until then it may hold zeros or powers
        // from before a reset. With D = 2 it is first used at count 3, when it holds frame 1.
        float late = rls->count > (float)D ? rls->history[0][i] * tail : 0.0f;
        rls->late[i] = late;
        rls->bound[i] = (float)fmin(sqrt((double)pw), sqrt((double)late));
        float early = pw - late;
        rls->early[i] = early > 0.0f ? early : 0.0f;
        rls->var[i] = seed ? rls->early[i] : (1.0f - alpha) * rls->var[i] + alpha * rls->early[i];
        sum += rls->var[i];
    }
    // Loud frames get a small weight, which enlarges the denominator of the gain and slows
    // adaptation: with p = 0.75 the exponent is -0.625, so a mean power of 256 gives 1/32.
    return pow(sum / ch + cfg->sigma, cfg->p / 2.0 - 1.0);
}

/* Pulls the prediction towards z, a value no larger in magnitude than the
 * bound, with the scaled dual u; W moves along the regularised gain. */
void admm_refine(ysp_rls_t *rls, const ysp_complex_t *d, const ysp_complex_t *x)
{
    const ysp_rls_cfg_t *cfg = rls->cfg;
    const int taps = cfg->taps, ch = cfg->channel;

    for (int i = 0; i < ch; ++i) {
        rls->yhat[i] = rls->echo[i];
        rls->u[i] = {0.0f, 0.0f};
        rls->z[i] = {0.0f, 0.0f};
    }
    // g is rebuilt from the P just updated; the gain of the main step is no longer needed. Each
    // pass moves the prediction by c * xi / den, so a large px brings it close to u + z: px = 1000
    // adds only 0.002 to xi.
    double den = p_times_x(rls, x) + (double)(2.0f / cfg->px);
    for (int k = 0; k < taps; ++k)
        rls->g[k] = {rls->pi[k].a / den, -rls->pi[k].b / den};

    for (int t = 0; t < cfg->iters; ++t) {
        /* c = u + z - yhat, kept in the echo array as scratch. */
        for (int i = 0; i < ch; ++i)
            rls->echo[i] = {rls->u[i].a + rls->z[i].a - rls->yhat[i].a,
                            rls->u[i].b + rls->z[i].b - rls->yhat[i].b};
        add_to_weights(rls, rls->echo);
        for (int i = 0; i < ch; ++i)
            rls->yhat[i] = predict(rls->W + (size_t)i * taps, x, taps);
        // z and u would serve only a further pass, so the last one ends as soon as yhat matches
        // the new weights; z then dates from the pass before.
        if (t == cfg->iters - 1)
            break;
        for (int i = 0; i < ch; ++i) {
            ysp_complex_t v = {rls->yhat[i].a - rls->u[i].a, rls->yhat[i].b - rls->u[i].b};
            double mag = sqrt((double)v.a * v.a + (double)v.b * v.b);
            // Shrinks v to the bound and keeps its phase: a bound of 2 and a magnitude of 4 give s
            // = 0.5, while smaller values pass nearly unchanged. sigma avoids 0 / 0 when both are
            // zero.
            double s = fmin(1.0, rls->bound[i] / (mag + cfg->sigma));
            rls->z[i] = {(float)(s * v.a), (float)(s * v.b)};
            rls->u[i] = {rls->u[i].a - rls->yhat[i].a + rls->z[i].a,
                         rls->u[i].b - rls->yhat[i].b + rls->z[i].b};
        }
    }

    // The echo array served as scratch in the loop, so both outputs are written again here,
    // whichever source is chosen.
    const ysp_complex_t *out = cfg->use_zvar ? rls->z : rls->yhat;
    for (int i = 0; i < ch; ++i) {
        rls->echo[i] = out[i];
        rls->residual[i] = {d[i].a - out[i].a, d[i].b - out[i].b};
    }
}

/* P = S P S with S = diag(min(1, sqrt(cap / P[r][r]))): every diagonal
 * over the cap lands on it, and a congruence keeps P Hermitian and
 * positive. The off-diagonals go first, while the diagonal still holds the
 * values the factors come from. */
[[gnu::noinline]] void cap_p(ysp_rls_t *rls, double cap)
{
    const int taps = rls->cfg->taps;
    dcx *P = rls->P;
    auto factor = [&](int r) {
        const double d = P[(size_t)r * taps + r].a;
        return d > cap ? sqrt(cap / d) : 1.0;
    };
    for (int r = 0; r < taps; ++r) {
        const double sr = factor(r);
        for (int c = r + 1; c < taps; ++c) {
            // With cap 100, a diagonal of 400 has the factor 0.5: its entries against an uncapped
            // row are halved, and the diagonal itself ends at 400 * 0.25 = 100.
            const double s = sr * factor(c);
            if (s == 1.0)
                continue;
            dcx &v = P[(size_t)r * taps + c];
            v = {v.a * s, v.b * s};
            P[(size_t)c * taps + r] = {v.a, -v.b};
        }
    }
    for (int r = 0; r < taps; ++r) {
        double &d = P[(size_t)r * taps + r].a;
        if (d > cap)
            d = cap;
    }
}

/* Logistic map of the normalised a-priori energy x^H P x: small values
 * (a well-known regressor) push lambda up, values near or above 1 down. */
float adapted_lambda(const ysp_rls_cfg_t *cfg, float lambda, float xi)
{
    float l2 = lambda * lambda;
    // With lambda = 1, xi = 0 gives v = 5.436 and a result near 0.996, while xi = 1 gives exactly
    // 0.5, both before the clamps.
    float v = (float)(-5.436 * ((double)xi - 1.0) / (double)l2);
    if (isnan(v) || v < -1000.0f)
        v = -1000.0f;
    else if (v > 1000.0f)
        v = 1000.0f;
    // A NaN was turned into -1000 above; expf(1000) is then infinite and the quotient 0, which the
    // lower clamp raises to min_lemma.
    float next = (float)(1.0 / (1.0 + (double)expf(-v)));
    if (next > cfg->max_lemma)
        next = cfg->max_lemma;
    if (next < cfg->min_lemma)
        next = cfg->min_lemma;
    return next;
}

/* The outputs see every weight, and a P that is no longer finite reaches
 * the weights on the next adapted frame. */
bool finite_outputs(const ysp_rls_t *rls)
{
    // A finite number times 0 is 0, but infinity or NaN times 0 is NaN, which fails the
    // comparison. This relies on IEEE arithmetic; a fast-math build may fold the product away.
    float sum = 0.0f;
    for (int i = 0; i < rls->cfg->channel; ++i)
        sum += (rls->echo[i].a + rls->echo[i].b) * 0.0f;
    return sum == 0.0f;
}

[[gnu::cold, gnu::noinline]] void restart(ysp_rls_t *rls, const ysp_complex_t *d)
{
    /* lambda stays: it is clamped to its bounds whatever the frame was. */
    const float lambda = rls->lambda;
    // The reset also clears the regressor, so a NaN in an old reference frame cannot return with
    // the next shift. The restarts counter is not touched, which keeps the diagnostic to the first
    // restart.
    ysp_rls_reset(rls);
    rls->lambda = lambda;
    for (int i = 0; i < rls->cfg->channel; ++i)
        rls->residual[i] = d[i];
}

} // namespace

int ysp_rls_cfg_init(ysp_rls_cfg_t *cfg)
{
    memset(cfg, 0, sizeof(*cfg));
    cfg->L = 4;
    cfg->N = 1;
    // taps is 1 here although L * N is 4: ysp_rls_cfg_update brings taps, delay and decay in line
    // with the other fields.
    cfg->taps = 1;
    cfg->channel = 1;
    cfg->lemma = 0.99f;
    cfg->sigma = 1e-10f;
    cfg->p = 0.75f;
    cfg->w_alpha = 0.8f;
    cfg->Td = 50;
    cfg->T60 = 500;
    cfg->delay = 0;
    cfg->decay = 0.0f;
    cfg->rate = 16000;
    cfg->step = 512;
    cfg->iters = 3;
    cfg->px = 1000.0f;
    cfg->Q_eye = 0.0f;
    cfg->Q_eye_alpha = -1.0f;
    // Both bounds at exactly 1 switch the adaptation off in ysp_rls_feed2, so lambda stays at
    // lemma, even though 0.99 lies outside them.
    cfg->min_lemma = 1.0f;
    cfg->max_lemma = 1.0f;
    cfg->use_wx = 0;
    cfg->use_admm = 0;
    cfg->use_zvar = 0;
    cfg->max_P = 1e4f;
    return 0;
}

int ysp_rls_cfg_clean(ysp_rls_cfg_t *)
{
    return 0;
}

int ysp_rls_cfg_update_local(ysp_rls_cfg_t *cfg, ysp_local_cfg_t *section)
{
    ysp_cfg_value_int(section, "L", &cfg->L);
    ysp_cfg_value_int(section, "N", &cfg->N);
    ysp_cfg_value_int(section, "channel", &cfg->channel);
    ysp_cfg_value_float(section, "lemma", &cfg->lemma);
    ysp_cfg_value_float(section, "w_alpha", &cfg->w_alpha);
    ysp_cfg_value_float(section, "sigma", &cfg->sigma);
    ysp_cfg_value_float(section, "p", &cfg->p);
    // The switches are bit-fields, which have no address, so they are passed and returned by
    // value, unlike the other keys.
    cfg->use_wx = ysp_cfg_value_switch(section, "use_wx", cfg->use_wx);
    ysp_cfg_value_int(section, "Td", &cfg->Td);
    ysp_cfg_value_int(section, "T60", &cfg->T60);
    ysp_cfg_value_int(section, "rate", &cfg->rate);
    ysp_cfg_value_int(section, "step", &cfg->step);
    ysp_cfg_value_int(section, "iters", &cfg->iters);
    ysp_cfg_value_float(section, "px", &cfg->px);
    ysp_cfg_value_float(section, "Q_eye", &cfg->Q_eye);
    ysp_cfg_value_float(section, "Q_eye_alpha", &cfg->Q_eye_alpha);
    ysp_cfg_value_float(section, "min_lemma", &cfg->min_lemma);
    ysp_cfg_value_float(section, "max_lemma", &cfg->max_lemma);
    cfg->use_admm = ysp_cfg_value_switch(section, "use_admm", cfg->use_admm);
    cfg->use_zvar = ysp_cfg_value_switch(section, "use_zvar", cfg->use_zvar);
    ysp_cfg_value_float(section, "max_P", &cfg->max_P);
    return 0;
}

int ysp_rls_cfg_update(ysp_rls_cfg_t *cfg)
{
    if (cfg->L <= 0 || cfg->N <= 0 || cfg->channel <= 0) {
        ysp_debug("refused L=%d N=%d channel=%d\n", cfg->L, cfg->N, cfg->channel);
        return -1;
    }
    // The product is formed in 64 bits because, for example, 65536 x 65536 does not fit an int.
    if ((int64_t)cfg->L * cfg->N > INT_MAX) {
        ysp_debug("refused taps %d x %d\n", cfg->L, cfg->N);
        return -1;
    }
    if (cfg->Td <= 0 || cfg->step <= 0) {
        ysp_debug("refused Td=%d step=%d\n", cfg->Td, cfg->step);
        return -1;
    }
    // The added 0.5 makes the later cast round to the nearest hop: 16000 Hz, 50 ms and a step of
    // 512 give 1.5625 + 0.5, hence 2 frames.
    double delay = cfg->rate * (double)cfg->Td * 0.001 / cfg->step + 0.5;
    if (!(delay >= 0.0 && delay < (double)INT_MAX)) {
        ysp_debug("refused delay %g frames (rate=%d Td=%d step=%d)\n", delay, cfg->rate, cfg->Td, cfg->step);
        return -1;
    }
    /* The frame weight and the ADMM bound divide by a power plus sigma: a
     * silent frame would turn the weights into NaN for good. */
    if ((cfg->use_wx || cfg->use_admm) && !(cfg->sigma > 0.0f)) {
        ysp_debug("refused sigma=%g with use_wx=%d use_admm=%d\n", cfg->sigma, cfg->use_wx, cfg->use_admm);
        return -1;
    }
    // Written as a negated comparison so that NaN is refused too.
    if (!(cfg->max_P > 0.0f)) {
        ysp_debug("refused max_P=%g\n", cfg->max_P);
        return -1;
    }
    // The derived fields are stored after every check has passed, so a refused update leaves their
    // former values in place.
    cfg->taps = cfg->L * cfg->N;
    cfg->delay = (int)delay;
    /* T60 < Td: no energy survives one Td, the late estimate is 0. */
    int periods = cfg->T60 / cfg->Td;
    cfg->decay = periods == 0 ? INFINITY : (float)(6.907755278982138 / periods);
    return 0;
}

int ysp_rls_init(ysp_rls_t *rls, ysp_rls_cfg_t *cfg)
{
    // Clearing first lets the failure path below call ysp_rls_clean, which frees whatever was
    // allocated and meets null for the rest.
    memset(rls, 0, sizeof(*rls));
    // delay + 1 rows are allocated later, so INT_MAX is refused to keep that sum from overflowing.
    if (cfg->taps <= 0 || cfg->channel <= 0 || cfg->delay < 0 || cfg->delay == INT_MAX) {
        ysp_debug("refused taps=%d channel=%d delay=%d\n", cfg->taps, cfg->channel, cfg->delay);
        return -1;
    }
    const int64_t taps = cfg->taps, ch = cfg->channel;
    rls->cfg = cfg;
    rls->x = ysp_zalloc<ysp_complex_t>(taps);
    rls->W = ysp_zalloc<dcx>(ch * taps);
    rls->P = ysp_zalloc<dcx>(taps * taps);
    rls->g = ysp_zalloc<dcx>(taps);
    rls->pi = ysp_zalloc<dcx>(taps);
    rls->residual = ysp_zalloc<ysp_complex_t>(ch);
    rls->echo = ysp_zalloc<ysp_complex_t>(ch);
    bool ok = rls->x && rls->W && rls->P && rls->g && rls->pi && rls->residual && rls->echo;
    // use_wx wins when both switches are set. ysp_rls_feed2 looks at the wx and history pointers
    // rather than the switches, so changing a switch after init does not change the mode.
    if (cfg->use_wx) {
        rls->wx = ysp_zalloc<ysp_complex_t>(ch);
        ok = ok && rls->wx;
    } else if (cfg->use_admm) {
        rls->power = ysp_zalloc<float>(ch);
        rls->early = ysp_zalloc<float>(ch);
        rls->late = ysp_zalloc<float>(ch);
        rls->bound = ysp_zalloc<float>(ch);
        rls->history = ysp_float_new_p2(cfg->delay + 1, cfg->channel);
        rls->var = ysp_zalloc<float>(ch);
        rls->yhat = ysp_zalloc<ysp_complex_t>(ch);
        rls->u = ysp_zalloc<ysp_complex_t>(ch);
        rls->z = ysp_zalloc<ysp_complex_t>(ch);
        ok = ok && rls->power && rls->early && rls->late && rls->bound && rls->history && rls->var &&
             rls->yhat && rls->u && rls->z;
    }
    if (!ok) {
        ysp_debug("out of memory (taps=%d channel=%d delay=%d)\n", cfg->taps, cfg->channel, cfg->delay);
        ysp_rls_clean(rls);
        return -1;
    }
    ysp_rls_reset(rls);
    return 0;
}

void ysp_rls_reset(ysp_rls_t *rls)
{
    const ysp_rls_cfg_t *cfg = rls->cfg;
    const size_t taps = (size_t)cfg->taps, ch = (size_t)cfg->channel;
    memset(rls->x, 0, taps * sizeof(*rls->x));
    memset(rls->W, 0, ch * taps * sizeof(*rls->W));
    memset(rls->P, 0, taps * taps * sizeof(*rls->P));
    // P starts as the identity. From an all-zero P the gain would be zero, and without diagonal
    // loading the weights would never move.
    for (size_t r = 0; r < taps; ++r)
        rls->P[r * taps + r].a = 1.0;
    memset(rls->g, 0, taps * sizeof(*rls->g));
    memset(rls->pi, 0, taps * sizeof(*rls->pi));
    if (rls->wx)
        memset(rls->wx, 0, ch * sizeof(*rls->wx));
    memset(rls->residual, 0, ch * sizeof(*rls->residual));
    memset(rls->echo, 0, ch * sizeof(*rls->echo));
    rls->count = 0.0f;
    rls->lambda = cfg->lemma;
}

void ysp_rls_clean(ysp_rls_t *rls)
{
    // The row count is read from the configuration, so cfg must still exist and delay must be
    // unchanged since init. A zero-filled record has no history and skips the access to cfg.
    if (rls->history)
        ysp_float_delete_p2(rls->history, rls->cfg->delay + 1);
    free(rls->x);
    free(rls->W);
    free(rls->P);
    free(rls->g);
    free(rls->pi);
    free(rls->wx);
    free(rls->power);
    free(rls->early);
    free(rls->late);
    free(rls->bound);
    free(rls->var);
    free(rls->yhat);
    free(rls->u);
    free(rls->z);
    free(rls->residual);
    free(rls->echo);
    ysp_rls_cfg_t *cfg = rls->cfg;
    // With the pointers nulled, a second call has nothing left to free.
    memset(rls, 0, sizeof(*rls));
    rls->cfg = cfg;
}

void ysp_rls_feed3(ysp_rls_t *rls, const ysp_complex_t *d, const ysp_complex_t *xnew, int flag)
{
    // The shift happens even without adaptation, so the regressor holds consecutive frames when
    // the flag is set again.
    ysp_regressor_push(rls->x, rls->cfg->taps, xnew, rls->cfg->N);
    if (flag)
        ysp_rls_feed2(rls, d, rls->x);
}

void ysp_rls_feed2(ysp_rls_t *rls, const ysp_complex_t *d, const ysp_complex_t *x)
{
    const ysp_rls_cfg_t *cfg = rls->cfg;
    const int taps = cfg->taps, ch = cfg->channel;
    const float lambda = rls->lambda;
    const bool admm = rls->history != nullptr;

    rls->count += 1.0f;
    outputs(rls, d, x); /* a-priori: residual holds the error e */

    double w = 1.0;
    if (rls->wx) {
        double sum = 0.0;
        for (int i = 0; i < ch; ++i) {
            const ysp_complex_t e = rls->residual[i];
            if (rls->count == 1.0f)
                rls->wx[i] = e;
            else
                rls->wx[i] = {(1.0f - cfg->w_alpha) * rls->wx[i].a + cfg->w_alpha * e.a,
                              (1.0f - cfg->w_alpha) * rls->wx[i].b + cfg->w_alpha * e.b};
            // The complex error is smoothed before its power is taken, so errors whose sign
            // alternates partly cancel instead of adding up.
            sum += (double)rls->wx[i].a * rls->wx[i].a + (double)rls->wx[i].b * rls->wx[i].b;
        }
        w = pow(sum / ch + cfg->sigma, cfg->p / 2.0 - 1.0);
    } else if (admm) {
        w = early_power_weight(rls, d);
    }

    // Must run before P changes: pi and xi belong to the old P, and the gain and the update of P
    // both need them.
    const double xi = p_times_x(rls, x);
    const float xi_f = (float)xi;
    const double den = lambda / w + xi;
    for (int k = 0; k < taps; ++k)
        rls->g[k] = {rls->pi[k].a / den, -rls->pi[k].b / den};

    // The loading is added to the diagonal on every adapted frame, after the division by lambda,
    // so it can accumulate until the cap stops it.
    float kappa = cfg->Q_eye;
    if (cfg->Q_eye_alpha != -1.0f) {
        float energy = 0.0f;
        for (int k = 0; k < taps; ++k)
            energy += x[k].a * x[k].a + x[k].b * x[k].b;
        kappa += cfg->Q_eye_alpha * energy;
    }

    /* P = (P - pi g) / lambda on the upper triangle, mirrored below. */
    const double inv_lambda = 1.0f / lambda, cap = cfg->max_P;
    bool over = false;
    for (int r = 0; r < taps; ++r) {
        dcx *row = rls->P + (size_t)r * taps;
        const dcx pr = rls->pi[r];
        const dcx *g = rls->g;
        // The diagonal of pi g is |pi[r]|^2 / den, a real number; writing the imaginary part as
        // zero keeps rounding from making P non-Hermitian.
        row[r].a = (row[r].a - (pr.a * g[r].a - pr.b * g[r].b)) * inv_lambda + kappa;
        row[r].b = 0.0;
        over |= row[r].a > cap;
        for (int c = r + 1; c < taps; ++c) {
            dcx v = {(row[c].a - (pr.a * g[c].a - pr.b * g[c].b)) * inv_lambda,
                     (row[c].b - (pr.a * g[c].b + pr.b * g[c].a)) * inv_lambda};
            row[c] = v;
            rls->P[(size_t)c * taps + r] = {v.a, -v.b};
        }
    }

    // With lambda = 0.99 and no loading, a diagonal entry that the reference never excites grows
    // from 1 past 1e4 after 917 frames.
    if (over)
        cap_p(rls, cap);

    // residual still holds the a-priori error here, so this must precede the second call of
    // outputs. With lambda / w = 1 and xi = 3 the step removes 3/4 of the error.
    add_to_weights(rls, rls->residual);

    // The new lambda takes effect on the next adapted frame; this one used the old value in both
    // the gain and P.
    if (cfg->min_lemma != 1.0f || cfg->max_lemma != 1.0f)
        rls->lambda = adapted_lambda(cfg, lambda, xi_f);

    // The caller receives the outputs of the adapted weights, and admm_refine takes its starting
    // prediction from this echo.
    outputs(rls, d, x);
    if (admm)
        admm_refine(rls, d, x);
    if (!finite_outputs(rls)) {
        if (rls->restarts++ == 0)
            ysp_debug("state of the filter at %p is no longer finite: reset\n", (void *)rls);
        restart(rls, d);
    }
}
