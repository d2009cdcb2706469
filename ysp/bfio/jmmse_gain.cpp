#include "ysp/bfio/jmmse.h"

#include <math.h>
#include <string.h>

#include "ysp/core/sort.h"
#include "ysp/core/stats.h"

/* Gain stage of the suppressor: per-bin gains from a priori / a posteriori
 * SNR and speech presence, their application, the gain control and the
 * comfort noise. */

namespace
{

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
    if (v > -1) --v;
}

float amplitude_term(float theta, bool logmmse)
{
    if (logmmse) return expf((float)(-0.5 * ysp_jmmse_expp((double)theta)));
    const float u = 2.0f * theta;
    const float k = floorf(u);
    if (k < 0.0f) return 1.0f;
    if (k > 19.0f) return 1.0f + 0.1296f / theta;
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
    if (log_domain) return powf(g, p) * powf(fl, 1.0f - p);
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
    if (!(k >= 0.0f)) return 0;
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
        if (kEcho) ysp_jmmse_xfilterbank_band_sum(sup->bank, echo, echo + N);
    }
    if (sup->nframe == 1) memcpy(prev, power, (size_t)nall * sizeof(float));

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
        if (N > 1) smooth[N - 1] = 0.7f * smooth[N - 1] + 0.3f * prior[N - 1];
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
        if (kEcho) return sqrtf((nf * noise[i] + ef * echo[i]) / (noise[i] + echo[i] + 1e-9f));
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
            if (0.333f * g > gain[i]) g = 3.0f * gain[i];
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
    if (!apply) return;

    X[0] = {0.0f, 0.0f};
    X[N] = {0.0f, 0.0f};
    const double alpha = cfg->io_alpha;
    for (int i = 1; i < N; ++i) {
        const double c = alpha * gain[i] + (1.0 - alpha);
        X[i].a = (float)(X[i].a * c);
        X[i].b = (float)(X[i].b * c);
    }
    if (cfg->use_agc) ysp_jmmse_agc(sup, pframe, X, mask);
    if (cfg->use_cnon && N > 1) {
        for (int i = 1; i < N; ++i) {
            const int r = draw(sup->seed);
            const float g2 = sq(gain[i]);
            if (g2 >= 1.0f) continue;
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
        if (!(xp > eps)) return base;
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
        if (fabs(est - last) / (fabs(est) + 1.0) < 1e-7) break;
        if (!(xp / (n + 1) > eps)) break;
        last = est;
    }
    return est + base;
}

void _quickSort(float *a, int low, int high)
{
    if (low >= high) return;
    float tmp;
    ysp_qsort(
        a + low, a + high, sizeof(float),
        [](void *, void *x, void *y) { return *(float *)x - *(float *)y; }, nullptr, &tmp);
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
    if (s > e) s = e;
    const int K = W / 8;

    memset(bins, 0, ((size_t)N + 1) * sizeof(float));
    memset(groups, 0, (size_t)W * sizeof(float));
    float total = 1e-10f;
    for (int i = s; i < e; ++i) {
        bins[i] = power[i];
        total += bins[i];
    }
    for (int i = s; i < e; ++i)
        if (bins[i] / total >= 0.9f) bins[i] = 0.0f;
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

void ysp_jmmse_agc(ysp_jmmse_t *sup, float pframe, ysp_complex_t *X, const float *mask)
{
    const ysp_jmmse_cfg_t *cfg = sup->cfg;
    const int N = cfg->step;
    const bool silent = sup->sp_sil;

    const float entropy_gate = silent ? cfg->agc_entropy_thresh : cfg->echo_agc_entropy_thresh;
    const int entropy_len = silent ? cfg->agc_entropy_cnt : cfg->echo_agc_entropy_cnt;
    const float mask_gate = silent ? cfg->agc_mean_mask_thresh : cfg->echo_agc_mean_mask_thresh;
    const int mask_len = silent ? cfg->agc_mask_cnt : cfg->echo_agc_mask_cnt;
    int &mask_hold = silent ? sup->mask_hold : sup->echo_mask_hold;
    bool enable = true;

    if (mask && (cfg->agc_mask_cnt > 0 || cfg->echo_agc_mask_cnt > 0)) {
        const float m = ysp_float_mean(mask, N);
        if (sup->mask_hold > 0) --sup->mask_hold;
        if (sup->echo_mask_hold > 0) --sup->echo_mask_hold;
        if (mask_len <= 0) {
            enable = true;
        } else if (m > mask_gate) {
            mask_hold = mask_len;
            enable = true;
        } else {
            enable = mask_hold != 0;
        }
    }

    float H = -2.0f;
    const bool gated_entropy = cfg->agc_entropy_thresh != -1.0f || cfg->echo_agc_entropy_thresh != -1.0f;
    /* Without its work arrays (no threshold at creation) there is no
     * entropy to measure. */
    if (sup->entropy_bins && (gated_entropy || cfg->entropy_thresh != -1.0f)) {
        H = ysp_jmmse_entropy(sup);
        if (gated_entropy) {
            if (entropy_gate <= H)
                count_down(sup->entropy_hold);
            else
                sup->entropy_hold = entropy_len;
            if (sup->entropy_hold <= 0) enable = false;
        }
    }

    double S = 1.0;
    if (N > 2) {
        double sum = 0.0;
        for (int i = 2; i < N; ++i)
            sum += (double)sup->level_weight[i] * sup->power[i];
        S = 1.0 + 2.0 * N * sum;
    }
    const float L = (float)sqrt(S);

    if (cfg->loudness_thresh2 > 0.0f) {
        if (L < cfg->loudness_thresh2)
            sup->quiet_hold = cfg->loudness_frame2;
        else
            count_down(sup->quiet_hold);
    }
    if (cfg->b_agc_scale != 1.0f && sup->quiet_hold >= 0) scale(X, N, cfg->b_agc_scale);

    if (cfg->loudness_thresh > 0.0f) {
        if (L > cfg->loudness_thresh)
            sup->loud_hold = cfg->loudness_frame;
        else
            count_down(sup->loud_hold);
    }

    float target, inc, dec;
    bool startup;
    if (pframe > 0.3f) {
        const float rate = pframe * pframe * (sup->loud_hold > 0 ? cfg->rate_scale : 0.03f);
        if (cfg->use_pre_loudness) {
            const float x = 0.001f * L > 0.01f ? 0.001f * L : 0.01f;
            sup->level_avg = (1.0f - rate) * sup->level_avg + rate * powf(x, -1.0f / cfg->loudness_pow);
        } else {
            sup->level_avg = (1.0f - rate) * sup->level_avg + rate * powf(0.001f * L, 5.0f);
        }
        sup->level_norm = (1.0f - rate) * sup->level_norm + rate * sqrtf(sup->level_avg);
        if (sup->gain_ceiling < cfg->max_gain)
            sup->gain_ceiling *= 1.0f + cfg->init_max_alpha * pframe * pframe;
        target = 0.001f * cfg->agc_level * powf(sup->level_avg / (sup->level_norm + 1e-4f), cfg->loudness_pow);
        if (sup->init_count > 0) --sup->init_count;
        startup = sup->init_count > 0;
    } else {
        target = 300000.0f;
        startup = sup->init_count > 0;
    }
    inc = startup ? cfg->max_init_increase_step : cfg->max_increase_step;
    dec = startup ? cfg->max_init_decrease_step : cfg->max_decrease_step;

    const int nframe = sup->nframe;
    const bool update = nframe < cfg->init_frame ||
                        (pframe > 0.5f && (H < cfg->entropy_thresh || cfg->entropy_thresh == -1.0f) &&
                         nframe > cfg->init_frame) ||
                        sup->level_gain > target;
    if (update) {
        float g = target < inc * sup->level_gain ? target : inc * sup->level_gain;
        /* A tenfold jump in level may fall as far as it needs. */
        if (dec * sup->level_gain > g && 10.0f * sup->prev_level > L) g = dec * sup->level_gain;
        if (g > cfg->max_gain) g = cfg->max_gain;
        if (g > sup->gain_ceiling && nframe > cfg->init_frame) g = sup->gain_ceiling;
        sup->level_gain = g;
    }

    const bool pass = pframe > cfg->agc_pframe_thresh && enable;
    auto plain = [&] {
        if (cfg->max_out_gain == -1.0f) {
            if (!cfg->use_down_agc) scale(X, N, sup->level_gain);
            return;
        }
        scale(X, N, sup->level_gain);
        const double E = sup->level_gain * energy(X, N);
        if (E > cfg->max_out_gain) scale(X, N, (float)(cfg->max_out_gain / E));
    };
    auto smoother = [&](float g) {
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
            if (E > 0.05f * T0) {
                sup->boost_hold = 20;
                h = 20;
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
        if (h > 0 && pframe > cfg->smooth_pframe_thresh2) s = 1.0f + (c - 1.0f) * (float)h / cfg->smooth_decay;
        if (sup->hist_fill > 0) s = 1.0f;
        scale(X, N, s);
    };

    /* Histories exist only for the switches set at creation. */
    const bool smoothing = cfg->use_agc_smooth && sup->energy_hist;
    if (cfg->use_down_agc && sup->down_hist) {
        const double d = 0.05 * pow(10.0, -0.025 * (90.0 * pow(S, 0.03) - 208.0));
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
        sup->down_gain = (float)clamp(a + 0.3 * (a - 0.6), lo, hi);
        if (smoothing) {
            sup->level_gain = sup->down_count < 0 ? 1.0f : sup->down_gain;
            if (pass) smoother(sup->level_gain);
        } else {
            if (sup->down_count >= 0) scale(X, N, sup->down_gain);
            if (pass) plain();
        }
    } else if (pass) {
        if (smoothing)
            smoother(sup->level_gain);
        else
            plain();
    }

    if (cfg->use_agc_mask && mask) {
        const float lo = cfg->agc_mask_scale / cfg->max_gain;
        for (int i = 1; i < N; ++i) {
            const float w = (1.0f - cfg->agc_mask_scale2) + cfg->agc_mask_scale * mask[i];
            const float c = mask[i] < cfg->agc_mask_thresh ? lo * w : w;
            X[i].a *= c;
            X[i].b *= c;
        }
    }
    sup->prev_level = L;
}
