#include "ysp/bfio/jmmse.h"

#include <math.h>
#include <string.h>

#include "ysp/core/sort.h"
#include "ysp/core/stats.h"

/* Gain stage of the suppressor: per-bin gains from a priori / a posteriori
 * SNR and speech presence, their application, the gain control and the
 * comfort noise. */

namespace {

constexpr float kDbToPower = 0.2302585f;

/* Confluent hypergeometric term of the amplitude estimator at steps of 0.5
 * in 2*theta. */
constexpr float kHyperTable[21] = {0.82157f, 1.02017f, 1.20461f, 1.37534f, 1.53363f, 1.68092f, 1.81865f,
                                   1.94811f, 2.07038f, 2.18638f, 2.29688f, 2.40255f, 2.50391f, 2.60144f,
                                   2.69551f, 2.78647f, 2.87458f, 2.96015f, 3.04333f, 3.12431f, 3.20326f};

inline float sq(float x)
{
    return x * x;
}

/* Hold counters only ever compare against small numbers: stopping at -1
 * keeps them from wrapping. */
inline void count_down(int &v)
{
    if (v > -1)
        --v;
}

float amplitude_term(float theta, bool logmmse)
{
    if (logmmse)
        return expf((float)(-0.5 * ysp_jmmse_expp((double)theta)));
    const float u = 2.0f * theta;
    const float k = floorf(u);
    if (k < 0.0f)
        return 1.0f;
    if (k > 19.0f)
        return 1.0f + 0.1296f / theta;
    const int ki = (int)k;
    const float f = u - k;
    return ((1.0f - f) * kHyperTable[ki] + f * kHyperTable[ki + 1]) / sqrtf(theta + 1e-4f);
}

struct Entry {
    float gain;
    float theta;
};

Entry estimator_gain(float xi, float post, bool logmmse)
{
    const float ratio = xi / (xi + 1.0f);
    const float theta = ratio * (1.0f + post);
    float g = ratio * amplitude_term(theta, logmmse);
    return {g < 1.0f ? g : 1.0f, theta};
}

float presence(float zeta, float xi, float theta, float pframe)
{
    const float p1 = 0.199f + 0.8f / (1.0f + 0.15f / zeta);
    const float a = p1 * pframe;
    return 1.0f / (1.0f + ((1.0f - a) / a) * (1.0f + xi) * expf(-theta));
}

float combine(float g, float fl, float p, bool log_domain)
{
    if (log_domain)
        return powf(g, p) * powf(fl, 1.0f - p);
    const float gg = g > fl ? g : fl;
    return sq(p * sqrtf(gg) + (1.0f - p) * sqrtf(fl));
}

void scale(ysp_complex_t *X, int N, float c)
{
    for (int i = 1; i < N; ++i) {
        X[i].a *= c;
        X[i].b *= c;
    }
}

double energy(const ysp_complex_t *X, int N)
{
    double e = 0.0;
    for (int i = 1; i < N; ++i)
        e += (double)X[i].a * X[i].a + (double)X[i].b * X[i].b;
    return e;
}

template <class T> T clamp(T v, T lo, T hi)
{
    return v < lo ? lo : v > hi ? hi : v;
}

/* A percentile position of a history of len entries (the product in
 * single precision, as the fields are), kept inside the history. */
int percentile_index(int len, float percent)
{
    const float k = (float)len * percent;
    if (!(k >= 0.0f))
        return 0;
    return k >= (float)(len - 1) ? len - 1 : (int)k;
}

/* 31-bit uniform draws, one stream per suppressor. */
int draw(unsigned int &s)
{
    s ^= s << 13;
    s ^= s >> 17;
    s ^= s << 5;
    return (int)(s >> 1);
}

template <bool kEcho> void gain_rule(ysp_jmmse_t *sup, ysp_complex_t *X, int apply, const float *mask)
{
    const ysp_jmmse_cfg_t *cfg = sup->cfg;
    const int N = cfg->step;
    const int nall = sup->nall;
    const bool logmmse = cfg->use_logmmse;
    const bool log_domain = cfg->use_imcra_org;
    float *noise = sup->noise, *echo = sup->echo, *power = sup->power;
    float *prev = sup->prev_clean, *prior = sup->prior_snr, *post = sup->post_snr;
    float *gain = sup->gain, *prob = sup->speech_prob, *floor_gain = sup->floor_gain;
    float *smooth = sup->snr_smooth;
    const float nf = expf(kDbToPower * cfg->noise_suppress);

    if (sup->bank) {
        ysp_jmmse_xfilterbank_band_sum(sup->bank, noise, noise + N);
        if (kEcho)
            ysp_jmmse_xfilterbank_band_sum(sup->bank, echo, echo + N);
    }
    if (sup->nframe == 1)
        memcpy(prev, power, (size_t)nall * sizeof(float));

    for (int i = 1; i < nall; ++i) {
        const float t = kEcho ? noise[i] + echo[i] + 1e-9f : noise[i] + 1e-9f;
        const float r = power[i] / t;
        post[i] = r > 101.0f ? 100.0f : r - 1.0f;
        const float gamma = 0.1f + 0.89f * sq(prev[i] / (prev[i] + t));
        const float v = gamma * (post[i] > 0.0f ? post[i] : 0.0f) + (1.0f - gamma) * prev[i] / t;
        prior[i] = v < 100.0f ? v : 100.0f;
    }

    float pframe;
    if (sup->bank) {
        const int M = cfg->nbands;
        float z = 0.0f;
        for (int j = 0; j < M; ++j) {
            smooth[j] = 0.7f * smooth[j] + 0.3f * prior[N + j];
            z += smooth[j];
        }
        pframe = 0.1f + 0.899f / (1.0f + 0.15f * (float)M / z);
    } else {
        for (int i = 1; i < N - 1; ++i)
            smooth[i] = 0.7f * smooth[i] + 0.15f * prior[i] + 0.075f * (prior[i - 1] + prior[i + 1]);
        if (N > 1)
            smooth[N - 1] = 0.7f * smooth[N - 1] + 0.3f * prior[N - 1];
        float z = 0.0f;
        for (int i = 1; i < N; ++i)
            z += smooth[i];
        pframe = 0.1f + 0.899f / (1.0f + 0.15f * (float)(N - 1) / z);
    }

    float ef = 0.0f;
    if (kEcho) {
        const float e = pframe * cfg->echo_suppress_active + (1.0f - pframe) * cfg->echo_suppress;
        ef = expf(kDbToPower * e);
    }
    auto floor_of = [&](int i) {
        if (kEcho)
            return sqrtf((nf * noise[i] + ef * echo[i]) / (noise[i] + echo[i] + 1e-9f));
        return sqrtf(nf * noise[i] / (1e-9f + noise[i]));
    };

    if (sup->bank) {
        const int M = cfg->nbands;
        for (int j = 0; j < M; ++j) {
            const int i = N + j;
            const Entry en = estimator_gain(prior[i], post[i], logmmse);
            gain[i] = en.gain;
            prev[i] = 0.2f * prev[i] + 0.8f * sq(en.gain) * power[i];
            prob[i] = presence(smooth[j], prior[i], en.theta, pframe);
        }
        ysp_jmmse_xfilterbank_interp(sup->bank, prob + N, prob);
        ysp_jmmse_xfilterbank_interp(sup->bank, gain + N, gain);
        for (int j = 0; j < M; ++j)
            floor_gain[N + j] = floor_of(N + j);
        ysp_jmmse_xfilterbank_interp(sup->bank, floor_gain + N, floor_gain);
        for (int i = 1; i < N; ++i) {
            float g = estimator_gain(prior[i], post[i], logmmse).gain;
            /* A bin may not stand far above its band. */
            if (0.333f * g > gain[i])
                g = 3.0f * gain[i];
            prev[i] = 0.2f * prev[i] + 0.8f * sq(g) * power[i];
            gain[i] = combine(g, floor_gain[i], prob[i], log_domain);
        }
    } else {
        for (int i = 1; i < N; ++i) {
            floor_gain[i] = floor_of(i);
            const Entry en = estimator_gain(prior[i], post[i], logmmse);
            prob[i] = presence(smooth[i], prior[i], en.theta, pframe);
            gain[i] = combine(en.gain, floor_gain[i], prob[i], log_domain);
            prev[i] = 0.2f * prev[i] + 0.8f * sq(gain[i]) * power[i];
        }
    }
    sup->frame_prob = pframe;
    if (!apply)
        return;

    X[0] = {0.0f, 0.0f};
    X[N] = {0.0f, 0.0f};
    const double alpha = cfg->io_alpha;
    for (int i = 1; i < N; ++i) {
        const double c = alpha * gain[i] + (1.0 - alpha);
        X[i].a = (float)(X[i].a * c);
        X[i].b = (float)(X[i].b * c);
    }
    if (cfg->use_agc)
        ysp_jmmse_agc(sup, pframe, X, mask);
    if (cfg->use_cnon && N > 1) {
        for (int i = 1; i < N; ++i) {
            const int r = draw(sup->seed);
            const float g2 = sq(gain[i]);
            if (g2 >= 1.0f)
                continue;
            const float a = sqrtf(1.0f - g2) * sqrtf(sup->cn_floor[i]);
            const double phi = (float)r * 2.925836e-9f;
            X[i].a = (float)(X[i].a + a * cos(phi));
            X[i].b = (float)(X[i].b + a * sin(phi));
        }
    }
}

} // namespace

void ysp_jmmse_flush(ysp_jmmse_t *sup, ysp_complex_t *X, int apply, const float *mask)
{
    gain_rule<false>(sup, X, apply, mask);
}

void ysp_jmmse_flush2(ysp_jmmse_t *sup, ysp_complex_t *X, int apply, const float *mask)
{
    gain_rule<true>(sup, X, apply, mask);
}

double ysp_jmmse_expp(double x)
{
    static constexpr double kNode[5] = {-0.9061798453330994, -0.5384693145751953, 0.0, 0.5384693145751953,
                                        0.9061798453330994};
    static constexpr double kWeight[5] = {0.2369268834590912, 0.47862866520881653, 0.5688889026641846,
                                          0.47862866520881653, 0.2369268834590912};
    double xp, base, eps;
    bool first_flat = false;
    if (x == 0.0) {
        xp = (double)1e-10f;
        base = -22.44863524504972;
        eps = 1e-14;
        first_flat = true;
    } else {
        xp = fabs(x);
        base = log(xp) + 0.5772156715393066;
        eps = xp * 9.999999747378752e-05;
        if (!(xp > eps))
            return base;
    }
    double last = 1e35, est = 0.0;
    for (int n = 1;; ++n) {
        const double h = xp / n;
        double sum = 0.0;
        if (!(n == 1 && first_flat)) {
            for (int k = 0; k < n; ++k) {
                const double mid = (k + 0.5) * h;
                for (int q = 0; q < 5; ++q) {
                    const double t = mid + 0.5 * h * kNode[q];
                    const double e = (double)expf((float)-t);
                    sum += kWeight[q] * ((e - 1.0) / t);
                }
            }
        }
        est = 0.5 * h * sum;
        if (fabs(est - last) / (fabs(est) + 1.0) < 1e-7)
            break;
        if (!(xp / (n + 1) > eps))
            break;
        last = est;
    }
    return est + base;
}

void _quickSort(float *a, int low, int high)
{
    if (low >= high)
        return;
    float tmp;
    ysp_qsort(
        a + low, a + high, sizeof(float), [](void *, void *x, void *y) { return *(float *)x - *(float *)y; },
        nullptr, &tmp);
}

float ysp_jmmse_entropy(ysp_jmmse_t *sup)
{
    const ysp_jmmse_cfg_t *cfg = sup->cfg;
    const int N = cfg->step;
    const int W = 2 * N;
    float *bins = sup->entropy_bins, *groups = sup->entropy_groups;
    const float *power = sup->power;
    /* Band edges past the spectrum would index beyond both arrays. */
    const double sd = (double)cfg->entropy_clip_s * W / cfg->rate;
    const double ed = (double)cfg->entropy_clip_e * W / cfg->rate;
    const int e = ed >= N ? N : ed > 0.0 ? (int)ed : 0;
    int s = sd >= N ? N : sd > 0.0 ? (int)sd : 0;
    if (s > e)
        s = e;
    const int K = W / 8;

    memset(bins, 0, ((size_t)N + 1) * sizeof(float));
    memset(groups, 0, (size_t)W * sizeof(float));
    float total = 1e-10f;
    for (int i = s; i < e; ++i) {
        bins[i] = power[i];
        total += bins[i];
    }
    for (int i = s; i < e; ++i)
        if (bins[i] / total >= 0.9f)
            bins[i] = 0.0f;
    float s2 = 0.0f;
    for (int g = 0; g < K; ++g) {
        groups[g] = 0.5f + bins[4 * g + 1] + bins[4 * g + 2] + bins[4 * g + 3] + bins[4 * g + 4];
        s2 += groups[g];
    }
    double h = 0.0;
    for (int i = 0; i <= N; ++i) {
        const float u = (bins[i] + 0.5f) / s2;
        h -= u * logf((float)((double)u + 1e-12));
    }
    return (float)h;
}

namespace {

/* ---- gain control: constants ---- */

/* Speech presence above which the level tracker learns. */
constexpr float kTrackPresence = 0.3f;
/* The tracker's rate per squared presence outside a loud hold: slow, so a
 * few loud words do not move the long-term level. */
constexpr float kQuietRate = 0.03f;
/* The target while nothing is tracked: above any gain, so the gain can only
 * rise by its step, up to max_gain. */
constexpr float kIdleTarget = 300000.0f;
/* Levels are tracked in thousands of the spectrum's amplitude unit. */
constexpr float kLevelUnit = 0.001f;
/* The scaled level's floor before its negative power: no division by 0. */
constexpr float kLevelFloor = 0.01f;
/* The plain tracker follows the level's fifth power: loud frames dominate. */
constexpr float kLevelPower = 5.0f;
/* Keeps the normalised level finite while its norm is still 0. */
constexpr float kNormFloor = 1e-4f;
/* Speech presence above which a frame may update the gain. */
constexpr float kUpdatePresence = 0.5f;
/* A level this many times below the last frame's may fall past the step
 * limit: the talker stopped, not a word ended. */
constexpr float kJumpRatio = 10.0f;
/* The smoother's boost restarts on a frame above this share of the learnt
 * target energy... */
constexpr float kBoostShare = 0.05f;
/* ...and fades over this many frames. */
constexpr int kBoostFrames = 20;
/* Down gain d = kDownGain 10^(-kDownSlope (kDownIndex S^kDownExp - kDownOffset)):
 * kDownIndex S^kDownExp is a compressed loudness index of the level sum S;
 * d is 1 near index 156 and falls 0.5 dB per unit above it. */
constexpr double kDownGain = 0.05;
constexpr double kDownSlope = 0.025;
constexpr double kDownIndex = 90.0;
constexpr double kDownExp = 0.03;
constexpr double kDownOffset = 208.0;
/* The averaged down gain is pushed this share further from kDownPivot, so
 * it moves more than either of its inputs. */
constexpr double kDownSpread = 0.3;
constexpr double kDownPivot = 0.6;

/* The gates in force, chosen by whether the loudspeaker is silent. */
struct AgcGates {
    float entropy;
    int entropy_len;
    float mask;
    int mask_len;
    int *mask_hold;
};

AgcGates agc_gates(ysp_jmmse_t *sup)
{
    const ysp_jmmse_cfg_t *cfg = sup->cfg;
    if (sup->sp_sil)
        return {cfg->agc_entropy_thresh, cfg->agc_entropy_cnt, cfg->agc_mean_mask_thresh, cfg->agc_mask_cnt,
                &sup->mask_hold};
    return {cfg->echo_agc_entropy_thresh, cfg->echo_agc_entropy_cnt, cfg->echo_agc_mean_mask_thresh,
            cfg->echo_agc_mask_cnt, &sup->echo_mask_hold};
}

/* The mask gate: a frame with a mean mask above the threshold enables the
 * gain for the hold's length. Both holds run down every frame. */
bool agc_mask_gate(ysp_jmmse_t *sup, const float *mask, const AgcGates &g)
{
    const ysp_jmmse_cfg_t *cfg = sup->cfg;
    if (!mask || (cfg->agc_mask_cnt <= 0 && cfg->echo_agc_mask_cnt <= 0))
        return true;
    const float m = ysp_float_mean(mask, cfg->step);
    if (sup->mask_hold > 0)
        --sup->mask_hold;
    if (sup->echo_mask_hold > 0)
        --sup->echo_mask_hold;
    if (g.mask_len <= 0)
        return true;
    if (m > g.mask) {
        *g.mask_hold = g.mask_len;
        return true;
    }
    return *g.mask_hold != 0;
}

/* The spectral entropy, -2 when no threshold asks for it; a run of flat,
 * noise-like frames at or above the chosen threshold withholds the gain. */
float agc_entropy_gate(ysp_jmmse_t *sup, const AgcGates &g, bool *enable)
{
    const ysp_jmmse_cfg_t *cfg = sup->cfg;
    const bool gated = cfg->agc_entropy_thresh != -1.0f || cfg->echo_agc_entropy_thresh != -1.0f;
    /* Without its work arrays (no threshold at creation) there is no
     * entropy to measure. */
    if (!sup->entropy_bins || (!gated && cfg->entropy_thresh == -1.0f))
        return -2.0f;
    const float H = ysp_jmmse_entropy(sup);
    if (gated) {
        if (g.entropy <= H)
            count_down(sup->entropy_hold);
        else
            sup->entropy_hold = g.entropy_len;
        if (sup->entropy_hold <= 0)
            *enable = false;
    }
    return H;
}

/* The weighted level sum S = 1 + 2N sum w[i] P[i] over bins 2 ... N - 1. */
double agc_level_sum(const ysp_jmmse_t *sup)
{
    const int N = sup->cfg->step;
    if (N <= 2)
        return 1.0;
    double sum = 0.0;
    for (int i = 2; i < N; ++i)
        sum += (double)sup->level_weight[i] * sup->power[i];
    return 1.0 + 2.0 * N * sum;
}

/* The quiet scale and the loud hold, from the level L. */
void agc_holds(ysp_jmmse_t *sup, float L, ysp_complex_t *X)
{
    const ysp_jmmse_cfg_t *cfg = sup->cfg;
    if (cfg->loudness_thresh2 > 0.0f) {
        if (L < cfg->loudness_thresh2)
            sup->quiet_hold = cfg->loudness_frame2;
        else
            count_down(sup->quiet_hold);
    }
    if (cfg->b_agc_scale != 1.0f && sup->quiet_hold >= 0)
        scale(X, cfg->step, cfg->b_agc_scale);
    if (cfg->loudness_thresh > 0.0f) {
        if (L > cfg->loudness_thresh)
            sup->loud_hold = cfg->loudness_frame;
        else
            count_down(sup->loud_hold);
    }
}

/* The level tracker: learns the long-term level on speech and gives the
 * target gain and this frame's rise and fall limits. */
float agc_track(ysp_jmmse_t *sup, float pframe, float L, float *inc, float *dec)
{
    const ysp_jmmse_cfg_t *cfg = sup->cfg;
    float target;
    if (pframe > kTrackPresence) {
        const float rate = pframe * pframe * (sup->loud_hold > 0 ? cfg->rate_scale : kQuietRate);
        if (cfg->use_pre_loudness) {
            const float x = kLevelUnit * L > kLevelFloor ? kLevelUnit * L : kLevelFloor;
            sup->level_avg = (1.0f - rate) * sup->level_avg + rate * powf(x, -1.0f / cfg->loudness_pow);
        } else {
            sup->level_avg = (1.0f - rate) * sup->level_avg + rate * powf(kLevelUnit * L, kLevelPower);
        }
        sup->level_norm = (1.0f - rate) * sup->level_norm + rate * sqrtf(sup->level_avg);
        if (sup->gain_ceiling < cfg->max_gain)
            sup->gain_ceiling *= 1.0f + cfg->init_max_alpha * pframe * pframe;
        target = kLevelUnit * cfg->agc_level *
                 powf(sup->level_avg / (sup->level_norm + kNormFloor), cfg->loudness_pow);
        if (sup->init_count > 0)
            --sup->init_count;
    } else {
        target = kIdleTarget;
    }
    const bool startup = sup->init_count > 0;
    *inc = startup ? cfg->max_init_increase_step : cfg->max_increase_step;
    *dec = startup ? cfg->max_init_decrease_step : cfg->max_decrease_step;
    return target;
}

/* The gain update: towards the target within the step limits, the
 * ceiling and max_gain; every frame during start-up, on confident speech,
 * and whenever the gain is above the target. */
void agc_update(ysp_jmmse_t *sup, float pframe, float L, float H, float target, float inc, float dec)
{
    const ysp_jmmse_cfg_t *cfg = sup->cfg;
    const int nframe = sup->nframe;
    const bool update =
        nframe < cfg->init_frame ||
        (pframe > kUpdatePresence && (H < cfg->entropy_thresh || cfg->entropy_thresh == -1.0f) &&
         nframe > cfg->init_frame) ||
        sup->level_gain > target;
    if (!update)
        return;
    float g = target < inc * sup->level_gain ? target : inc * sup->level_gain;
    if (dec * sup->level_gain > g && kJumpRatio * sup->prev_level > L)
        g = dec * sup->level_gain;
    if (g > cfg->max_gain)
        g = cfg->max_gain;
    if (g > sup->gain_ceiling && nframe > cfg->init_frame)
        g = sup->gain_ceiling;
    sup->level_gain = g;
}

/* The level gain as it is, its output energy capped by max_out_gain. */
void agc_plain(ysp_jmmse_t *sup, ysp_complex_t *X)
{
    const ysp_jmmse_cfg_t *cfg = sup->cfg;
    const int N = cfg->step;
    if (cfg->max_out_gain == -1.0f) {
        if (!cfg->use_down_agc)
            scale(X, N, sup->level_gain);
        return;
    }
    scale(X, N, sup->level_gain);
    const double E = sup->level_gain * energy(X, N);
    if (E > cfg->max_out_gain)
        scale(X, N, (float)(cfg->max_out_gain / E));
}

/* The gain g, then a correction towards a percentile of the recent output
 * energies, strongest just after a loud frame. */
void agc_smoother(ysp_jmmse_t *sup, float pframe, ysp_complex_t *X, float g)
{
    const ysp_jmmse_cfg_t *cfg = sup->cfg;
    const int N = cfg->step;
    scale(X, N, g);
    const float E = (float)(g * energy(X, N));
    const float T0 = sup->target_energy;
    const int len = cfg->smooth_frame;
    float *hist = sup->energy_hist;
    const int k = percentile_index(len, cfg->smooth_percent);
    int h;
    if (pframe > cfg->smooth_pframe_thresh) {
        if (sup->hist_fill > 0) {
            --sup->hist_fill;
            hist[sup->hist_fill] = E;
        } else if (sup->hist_fill == 0) {
            sup->hist_fill = -1;
            _quickSort(hist, 0, len - 1);
            sup->target_energy = hist[k];
        } else if (sup->hist_refill > 0) {
            --sup->hist_refill;
            hist[sup->hist_refill] = E;
        } else {
            _quickSort(hist, 0, len - 1);
            sup->target_energy =
                cfg->smooth_scale * sup->target_energy + (1.0f - cfg->smooth_scale) * hist[k];
            sup->hist_refill = len;
        }
        if (E > kBoostShare * T0) {
            sup->boost_hold = kBoostFrames;
            h = kBoostFrames;
        } else {
            count_down(sup->boost_hold);
            h = sup->boost_hold;
        }
    } else {
        count_down(sup->boost_hold);
        h = sup->boost_hold;
    }
    float c;
    /* Silence has no ratio to its target. */
    if (E > 0.0f)
        c = clamp((1.0f - cfg->tgt_gain_scale) + cfg->tgt_gain_scale * sup->target_energy / E,
                  cfg->min_smooth_gain, cfg->max_smooth_gain);
    else
        c = sup->target_energy > 0.0f ? cfg->max_smooth_gain : 1.0f;
    float s = 1.0f;
    if (h > 0 && pframe > cfg->smooth_pframe_thresh2)
        s = 1.0f + (c - 1.0f) * (float)h / cfg->smooth_decay;
    if (sup->hist_fill > 0)
        s = 1.0f;
    scale(X, N, s);
}

/* The down gain: a loudness-driven attenuation learnt over a percentile of
 * recent frames, then the smoother or the plain gain when the frame
 * passes the gates. */
void agc_down(ysp_jmmse_t *sup, float pframe, double S, ysp_complex_t *X, bool smoothing, bool pass)
{
    const ysp_jmmse_cfg_t *cfg = sup->cfg;
    const double d = kDownGain * pow(10.0, -kDownSlope * (kDownIndex * pow(S, kDownExp) - kDownOffset));
    const int len = (int)cfg->down_frame;
    double base;
    if (pframe > cfg->down_thresh) {
        sup->down_count = (int)cfg->down_cnt;
        if (sup->down_fill > 0) {
            --sup->down_fill;
            sup->down_hist[sup->down_fill] = (float)d;
            base = sup->down_gain;
        } else {
            _quickSort(sup->down_hist, 0, len - 1);
            base = (double)cfg->down_scale * sup->down_gain +
                   (1.0 - cfg->down_scale) * sup->down_hist[percentile_index(len, cfg->down_percent)];
            sup->down_fill = len;
        }
    } else {
        count_down(sup->down_count);
        base = sup->down_gain;
    }
    const double lo = cfg->min_down_gain, hi = cfg->max_down_gain;
    const double a = (clamp(d, lo, hi) + clamp(base, lo, hi)) / 2.0;
    sup->down_gain = (float)clamp(a + kDownSpread * (a - kDownPivot), lo, hi);
    if (smoothing) {
        sup->level_gain = sup->down_count < 0 ? 1.0f : sup->down_gain;
        if (pass)
            agc_smoother(sup, pframe, X, sup->level_gain);
    } else {
        if (sup->down_count >= 0)
            scale(X, cfg->step, sup->down_gain);
        if (pass)
            agc_plain(sup, X);
    }
}

/* Bins weighted by the mask; bins below its threshold lose the gain. */
void agc_mask_weight(const ysp_jmmse_t *sup, ysp_complex_t *X, const float *mask)
{
    const ysp_jmmse_cfg_t *cfg = sup->cfg;
    const float lo = cfg->agc_mask_scale / cfg->max_gain;
    for (int i = 1; i < cfg->step; ++i) {
        const float w = (1.0f - cfg->agc_mask_scale2) + cfg->agc_mask_scale * mask[i];
        const float c = mask[i] < cfg->agc_mask_thresh ? lo * w : w;
        X[i].a *= c;
        X[i].b *= c;
    }
}

} // namespace

void ysp_jmmse_agc(ysp_jmmse_t *sup, float pframe, ysp_complex_t *X, const float *mask)
{
    const ysp_jmmse_cfg_t *cfg = sup->cfg;
    const AgcGates gates = agc_gates(sup);
    bool enable = agc_mask_gate(sup, mask, gates);
    const float H = agc_entropy_gate(sup, gates, &enable);
    const double S = agc_level_sum(sup);
    const float L = (float)sqrt(S);
    agc_holds(sup, L, X);
    float inc, dec;
    const float target = agc_track(sup, pframe, L, &inc, &dec);
    agc_update(sup, pframe, L, H, target, inc, dec);

    const bool pass = pframe > cfg->agc_pframe_thresh && enable;
    /* Histories exist only for the switches set at creation. */
    const bool smoothing = cfg->use_agc_smooth && sup->energy_hist;
    if (cfg->use_down_agc && sup->down_hist)
        agc_down(sup, pframe, S, X, smoothing, pass);
    else if (pass && smoothing)
        agc_smoother(sup, pframe, X, sup->level_gain);
    else if (pass)
        agc_plain(sup, X);
    if (cfg->use_agc_mask && mask)
        agc_mask_weight(sup, X, mask);
    sup->prev_level = L;
}
