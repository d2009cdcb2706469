/*
 * Tracks the noise power, and for echo feeds the echo power, of each frequency bin and hands every
 * frame on to a flush that works with these estimates. A feed counts the frame, lets
 * ysp_jmmse_analysis fill power, updates the noise and then calls ysp_jmmse_flush or, with echo,
 * ysp_jmmse_flush2. The feeds differ in what lets a bin count as noise: a minimum-tracking
 * detector, coherence or a mask. The rest prepares the settings, builds the Bark bank that maps
 * bins to bands, and manages the object that keeps all state between frames.
 */
#include "ysp/bfio/jmmse.h"

#include <math.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "ysp/core/cfg_value.h"
#include "ysp/core/debug.h"

namespace {

constexpr int kCountCap = 20000;
constexpr float kNoiseStart = 1e-9f;

inline void count_up(int &v)
{
    // The cap keeps counters from overflowing in an endless stream and lies above 10000, the
    // largest count the search window depends on.
    if (v < kCountCap)
        ++v;
}

/* Settings that hold a whole number in a float field. */
void cfg_value_whole(ysp_local_cfg_t *section, const char *key, float *value)
{
    const char *s = ysp_cfg_value(section, key);
    if (s)
        *value = (float)ysp_cfg_atoi(s);
}

template <class T> T *zalloc(int64_t n)
{
    if (n < 1)
        n = 1;
    // Checked before the cast: where size_t is narrower than 64 bits, a large n would otherwise be
    // cut to a small allocation that succeeds.
    if ((uint64_t)n > SIZE_MAX / sizeof(T))
        return nullptr;
    return (T *)calloc((size_t)n, sizeof(T));
}

/* Bark value of f Hz, given f and f squared separately so the caller can
 * form the square exactly. */
double bark(double f, double f2)
{
    return 13.1 * atan(7.4e-4 * f) + 2.24 * atan(1.85e-8 * f2) + 1e-4 * f;
}

} // namespace

/* ---- configuration ---- */

int ysp_jmmse_cfg_init(ysp_jmmse_cfg_t *cfg)
{
    // Fields not set below stay 0, which leaves every switch except use_bank off. max_gain is in
    // dB and the step limits in dB per second until ysp_jmmse_cfg_update_local converts them.
    memset(cfg, 0, sizeof(*cfg));
    cfg->rate = 16000;
    cfg->step = 256;
    cfg->nbands = 24;
    cfg->noise_suppress = -100.0f;
    cfg->beta = 0.03f;
    cfg->init_sym = 1e7f;
    cfg->max_range = 300;
    cfg->noise_prob = 0.4f;
    cfg->echo_alpha = 0.6f;
    cfg->sed_alpha = 0.93f;
    cfg->atcoe = 1.0f;
    cfg->agc_level = 8000.0f;
    cfg->max_increase_step = 12.0f;
    cfg->max_increase_step2 = 12.0f;
    cfg->max_decrease_step = 40.0f;
    cfg->max_gain = 30.0f;
    cfg->max_out_gain = -1.0f;
    cfg->init_frame = 20;
    cfg->agc_init_frame = 0;
    cfg->max_init_increase_step = 500.0f;
    cfg->max_init_increase_step2 = 500.0f;
    cfg->max_init_decrease_step = 500.0f;
    cfg->init_max_alpha = 0.1f;
    cfg->loudness_pow = -0.33f;
    cfg->echo_suppress = -50.0f;
    cfg->echo_suppress_active = -20.0f;
    cfg->io_alpha = 1.0f;
    cfg->init_tgt_eng = 8e6f;
    cfg->smooth_frame = 200;
    cfg->smooth_scale = 0.9f;
    cfg->tgt_gain_scale = 0.5f;
    cfg->smooth_pframe_thresh = 0.95f;
    cfg->smooth_pframe_thresh2 = 0.7f;
    cfg->smooth_decay = 20.0f;
    cfg->smooth_percent = 0.7f;
    cfg->max_smooth_gain = 2.0f;
    cfg->min_smooth_gain = 0.5f;
    cfg->down_percent = 0.3f;
    cfg->down_frame = 100.0f;
    cfg->down_scale = 0.1f;
    cfg->max_down_gain = 5.0f;
    cfg->min_down_gain = 0.1f;
    cfg->down_thresh = 0.95f;
    cfg->down_cnt = 20.0f;
    cfg->agc_mask_thresh = 0.1f;
    cfg->agc_mask_scale = 1.0f;
    cfg->agc_mask_scale2 = 0.0f;
    cfg->agc_pframe_thresh = 0.1f;
    cfg->echo_agc_pframe_thresh = 0.1f;
    cfg->loudness_thresh = -1.0f;
    cfg->rate_scale = 0.99f;
    cfg->loudness_frame = 20;
    cfg->entropy_clip_s = 250.0f;
    cfg->entropy_clip_e = 3500.0f;
    // With this and the two entropy thresholds below at -1, ysp_jmmse_new allocates no entropy
    // buffers.
    cfg->entropy_thresh = -1.0f;
    cfg->agc_entropy_thresh = -1.0f;
    cfg->echo_agc_entropy_thresh = -1.0f;
    cfg->agc_entropy_cnt = 20;
    cfg->echo_agc_entropy_cnt = 20;
    cfg->b_agc_scale = 1.0f;
    cfg->loudness_thresh2 = -1.0f;
    cfg->loudness_frame2 = 20;
    cfg->agc_mean_mask_thresh = -1.0f;
    cfg->echo_agc_mean_mask_thresh = -1.0f;
    cfg->use_bank = 1;
    return 0;
}

int ysp_jmmse_cfg_clean(ysp_jmmse_cfg_t *)
{
    return 0;
}

int ysp_jmmse_cfg_update_local(ysp_jmmse_cfg_t *cfg, ysp_local_cfg_t *section)
{
// The field name is also the key looked up, so renaming a field renames the setting.
#define JM_INT(k) ysp_cfg_value_int(section, #k, &cfg->k)
#define JM_FLOAT(k) ysp_cfg_value_float(section, #k, &cfg->k)
#define JM_WHOLE(k) cfg_value_whole(section, #k, &cfg->k)
#define JM_SWITCH(k) cfg->k = ysp_cfg_value_switch(section, #k, cfg->k)
    JM_INT(rate);
    JM_INT(step);
    JM_INT(nbands);
    JM_FLOAT(noise_suppress);
    JM_FLOAT(beta);
    JM_FLOAT(init_sym);
    JM_INT(max_range);
    JM_FLOAT(noise_prob);
    JM_FLOAT(echo_alpha);
    JM_FLOAT(sed_alpha);
    JM_FLOAT(atcoe);
    JM_FLOAT(agc_level);
    JM_FLOAT(max_increase_step);
    JM_FLOAT(max_increase_step2);
    JM_FLOAT(max_decrease_step);
    JM_FLOAT(max_gain);
    JM_FLOAT(max_out_gain);
    JM_INT(init_frame);
    JM_INT(agc_init_frame);
    JM_FLOAT(max_init_increase_step);
    JM_FLOAT(max_init_increase_step2);
    JM_FLOAT(max_init_decrease_step);
    JM_FLOAT(init_max_alpha);
    JM_FLOAT(loudness_pow);
    JM_FLOAT(loudness_pow2);
    JM_FLOAT(agc_tolerance);
    JM_FLOAT(gc_gain);
    JM_FLOAT(km_update_thresh);
    JM_FLOAT(km_alpha);
    JM_FLOAT(km_beta);
    JM_FLOAT(pworg);
    JM_FLOAT(pvorg);
    JM_FLOAT(Maximun_Gain);
    JM_FLOAT(Maximun_Atten);
    JM_INT(voice_init_cnt);
    JM_INT(voice_frame);
    JM_FLOAT(voice_precent);
    JM_FLOAT(voice_alpha);
    JM_FLOAT(voice_alpha2);
    JM_FLOAT(voice_prob);
    JM_FLOAT(voice_thresh);
    JM_SWITCH(use_km_agc);
    JM_SWITCH(use_voice_prob);
    JM_FLOAT(echo_suppress);
    JM_FLOAT(echo_suppress_active);
    JM_FLOAT(io_alpha);
    JM_FLOAT(init_tgt_eng);
    JM_INT(smooth_frame);
    JM_FLOAT(smooth_scale);
    JM_FLOAT(tgt_gain_scale);
    JM_FLOAT(smooth_pframe_thresh);
    JM_FLOAT(smooth_pframe_thresh2);
    JM_FLOAT(smooth_decay);
    JM_FLOAT(smooth_percent);
    JM_FLOAT(max_smooth_gain);
    JM_FLOAT(min_smooth_gain);
    JM_FLOAT(down_percent);
    JM_WHOLE(down_frame);
    JM_FLOAT(down_scale);
    JM_FLOAT(max_down_gain);
    JM_FLOAT(min_down_gain);
    JM_FLOAT(down_thresh);
    JM_WHOLE(down_cnt);
    JM_FLOAT(agc_mask_thresh);
    JM_FLOAT(agc_mask_scale);
    JM_FLOAT(agc_mask_scale2);
    JM_FLOAT(agc_pframe_thresh);
    JM_FLOAT(echo_agc_pframe_thresh);
    JM_FLOAT(loudness_thresh);
    JM_FLOAT(rate_scale);
    JM_INT(loudness_frame);
    JM_WHOLE(entropy_clip_s);
    JM_WHOLE(entropy_clip_e);
    JM_FLOAT(entropy_thresh);
    JM_FLOAT(agc_entropy_thresh);
    JM_FLOAT(echo_agc_entropy_thresh);
    JM_INT(agc_entropy_cnt);
    JM_INT(echo_agc_entropy_cnt);
    JM_FLOAT(b_agc_scale);
    JM_FLOAT(loudness_thresh2);
    JM_INT(loudness_frame2);
    JM_FLOAT(agc_mean_mask_thresh);
    JM_FLOAT(echo_agc_mean_mask_thresh);
    JM_INT(agc_mask_cnt);
    JM_INT(echo_agc_mask_cnt);
    JM_SWITCH(use_echonoise);
    JM_SWITCH(use_bank);
    JM_SWITCH(use_logmmse);
    JM_SWITCH(use_imcra_org);
    JM_SWITCH(use_agc);
    JM_SWITCH(use_cnon);
    JM_SWITCH(use_sed);
    JM_SWITCH(use_sed2);
    JM_SWITCH(use_agc_smooth);
    JM_SWITCH(use_down_agc);
    JM_SWITCH(use_agc_mask);
    JM_SWITCH(use_pre_loudness);
#undef JM_INT
#undef JM_FLOAT
#undef JM_WHOLE
#undef JM_SWITCH

    /* Levels and step limits become the linear factors the gain control
     * multiplies by: dB (per second) -> amplitude factor (per frame of
     * step/rate seconds). */
    const double db = 0.11513;
    // The dB scale is ln(10)/20, and hop is 0.016 s for 256 samples at 16 kHz. So a max_gain of 30
    // becomes about 31.6, a rise of 12 dB per second about 1.022 per frame and a fall of 40 dB per
    // second about 0.929 per frame.
    const double hop = (double)cfg->step / cfg->rate;
    if (cfg->agc_level < 1.0f)
        cfg->agc_level = 1.0f;
    // Each factor overwrites its dB value, so this function may run once after ysp_jmmse_cfg_init:
    // a second run would take the exponential of factors.
    cfg->max_gain = (float)exp(db * cfg->max_gain);
    cfg->max_increase_step = (float)exp(db * cfg->max_increase_step * hop);
    cfg->max_increase_step2 = (float)exp(db * cfg->max_increase_step2 * hop);
    cfg->max_init_increase_step = (float)exp(db * cfg->max_init_increase_step * hop);
    cfg->max_init_increase_step2 = (float)exp(db * cfg->max_init_increase_step2 * hop);
    cfg->max_decrease_step = (float)exp(-db * cfg->max_decrease_step * hop);
    cfg->max_init_decrease_step = (float)exp(-db * cfg->max_init_decrease_step * hop);
    return 0;
}

int ysp_jmmse_cfg_update(ysp_jmmse_cfg_t *)
{
    return 0;
}

/* ---- Bark filterbank ---- */

ysp_jmmse_xfilterbank_t *ysp_jmmse_xfilterbank_new(int nbands, int rate, int nbins)
{
    /* Below 2 Hz the half rate is 0: the band interval would be 0 and every
     * band index 0/0. */
    if (nbands < 2 || rate < 2 || nbins < 1) {
        ysp_debug("refused nbands=%d rate=%d nbins=%d\n", nbands, rate, nbins);
        return nullptr;
    }
    auto *bank = zalloc<ysp_jmmse_xfilterbank_t>(1);
    if (!bank)
        return nullptr;
    bank->nbands = nbands;
    bank->nbins = nbins;
    bank->left_band = zalloc<int>(nbins);
    bank->right_band = zalloc<int>(nbins);
    bank->left_weight = zalloc<float>(nbins);
    bank->right_weight = zalloc<float>(nbins);
    if (!(bank->left_band && bank->right_band && bank->left_weight && bank->right_weight)) {
        ysp_debug("out of memory (nbins=%d)\n", nbins);
        ysp_jmmse_xfilterbank_delete(bank);
        return nullptr;
    }
    /* The square of the half rate overflows 32 bits from 92682 Hz up. */
    const int64_t half = rate / 2;
    const float top = (float)bark((double)half, (double)(half * half));
    // The band centres are spread evenly in Bark from 0 to the half rate, hence nbands - 1 gaps.
    // At 16 kHz with 24 bands, top is about 21.1 and a gap about 0.92.
    const float interval = top / (float)(nbands - 1);
    const float df = (float)rate / (2.0f * (float)nbins);
    for (int i = 0; i < nbins; ++i) {
        const double f = (double)((float)i * df);
        const float b = (float)bark(f, f * f);
        // An odd rate has its half rounded down, so a last bin can lie just past top. It keeps the
        // zero weights from zalloc and adds to no band.
        if (b > top)
            break;
        int k = (int)floorf(b / interval);
        float lw, rw;
        // A bin right at the top would get k = nbands - 1 and a right neighbour past the last
        // band, so it goes to the last pair with its full weight on the upper band.
        if (k > nbands - 2) {
            k = nbands - 2;
            lw = 0.0f;
            rw = 1.0f;
        } else {
            // With 256 bins at 16 kHz, bin 32 lies at 1000 Hz, about 8.49 Bark or 9.24 gaps: band
            // 9 gets weight 0.76 and band 10 gets 0.24. A pair adds up to 1, so no power is lost
            // or doubled.
            const float v = (b - (float)k * interval) / interval;
            lw = 1.0f - v;
            rw = v;
        }
        bank->left_band[i] = k;
        bank->right_band[i] = k + 1;
        bank->left_weight[i] = lw;
        bank->right_weight[i] = rw;
    }
    return bank;
}

void ysp_jmmse_xfilterbank_delete(ysp_jmmse_xfilterbank_t *bank)
{
    // Null and partly filled banks are accepted, as the failed-allocation paths need.
    if (!bank)
        return;
    free(bank->left_band);
    free(bank->right_band);
    free(bank->left_weight);
    free(bank->right_weight);
    free(bank);
}

void ysp_jmmse_xfilterbank_band_sum(const ysp_jmmse_xfilterbank_t *bank, const float *a, float *out)
{
    // Bands are accumulated, so out is cleared first and must not overlap the nbins inputs.
    memset(out, 0, (size_t)bank->nbands * sizeof(*out));
    for (int i = 0; i < bank->nbins; ++i) {
        out[bank->left_band[i]] += bank->left_weight[i] * a[i];
        out[bank->right_band[i]] += bank->right_weight[i] * a[i];
    }
}

void ysp_jmmse_xfilterbank_interp(const ysp_jmmse_xfilterbank_t *bank, const float *c, float *out)
{
    // The weights of the band sum in reverse: each bin blends its two bands, so equal band values
    // come back unchanged in every bin that has weights.
    for (int i = 0; i < bank->nbins; ++i)
        out[i] =
            bank->left_weight[i] * c[bank->left_band[i]] + bank->right_weight[i] * c[bank->right_band[i]];
}

/* ---- object ---- */

ysp_jmmse_t *ysp_jmmse_new(ysp_jmmse_cfg_t *cfg)
{
    const int N = cfg->step;
    if (N < 1 || cfg->rate <= 0 || (cfg->use_bank && (cfg->nbands < 2 || cfg->rate < 2))) {
        ysp_debug("refused step=%d rate=%d nbands=%d use_bank=%d\n", cfg->step, cfg->rate, cfg->nbands,
                  (int)cfg->use_bank);
        return nullptr;
    }
    /* The gain control's histories are indexed up to these lengths. */
    if ((cfg->use_agc_smooth && cfg->smooth_frame < 1) ||
        (cfg->use_down_agc && !(cfg->down_frame >= 1.0f && cfg->down_frame < 1e8f))) {
        // A NaN down_frame ends up here too, because the range test is negated. The upper limit
        // keeps the later casts to int in range.
        ysp_debug("refused smooth_frame=%d down_frame=%g\n", cfg->smooth_frame, (double)cfg->down_frame);
        return nullptr;
    }
    // Arrays of this length hold step bins followed by nbands bands, 256 + 24 = 280 by default.
    // The sum is formed in 64 bits so it can be tested before it is stored as an int.
    const int64_t nall = cfg->use_bank ? (int64_t)N + cfg->nbands : N;
    if (nall >= INT32_MAX) {
        ysp_debug("refused step=%d nbands=%d\n", cfg->step, cfg->nbands);
        return nullptr;
    }
    auto *sup = zalloc<ysp_jmmse_t>(1);
    if (!sup)
        return nullptr;
    sup->cfg = cfg;
    sup->nall = (int)nall;
    sup->noise_eps = 1e-9f;
    bool ok = true;
    if (cfg->use_bank) {
        sup->bank = ysp_jmmse_xfilterbank_new(cfg->nbands, cfg->rate, N);
        ok = sup->bank != nullptr;
    }
    // Remembers a failure and lets the list run on, so one test after the last allocation covers
    // them all and ysp_jmmse_delete frees what was obtained.
    auto take = [&ok](auto *p) {
        ok = ok && p;
        return p;
    };
    sup->nupdate = take(zalloc<int>(N));
    sup->noise = take(zalloc<float>(nall));
    /* Always there: an echo feed on a configuration without use_echonoise
     * would otherwise write through a null pointer. */
    sup->echo = take(zalloc<float>(nall));
    sup->power = take(zalloc<float>(nall));
    sup->prev_clean = take(zalloc<float>(nall));
    sup->prior_snr = take(zalloc<float>(nall));
    sup->post_snr = take(zalloc<float>(nall));
    /* Owners read bins 0..step. */
    sup->gain = take(zalloc<float>(nall > N + 1 ? nall : N + 1));
    sup->speech_prob = take(zalloc<float>(nall));
    sup->floor_gain = take(zalloc<float>(nall));
    sup->snr_smooth = take(zalloc<float>(cfg->use_bank ? cfg->nbands : N));
    sup->smooth_power = take(zalloc<float>(N));
    sup->min_power = take(zalloc<float>(N));
    sup->tmp_min_power = take(zalloc<float>(N));
    sup->noise_update = take(zalloc<unsigned char>(N));
    sup->cn_power = take(zalloc<float>(N));
    sup->cn_floor = take(zalloc<float>(N));
    sup->level_weight = take(zalloc<float>(N));
    if (cfg->use_agc_smooth)
        sup->energy_hist = take(zalloc<float>(cfg->smooth_frame));
    if (cfg->use_down_agc)
        sup->down_hist = take(zalloc<float>((int)cfg->down_frame));
    if (cfg->entropy_thresh != -1.0f || cfg->agc_entropy_thresh != -1.0f ||
        cfg->echo_agc_entropy_thresh != -1.0f) {
        sup->entropy_bins = take(zalloc<float>((int64_t)N + 1));
        sup->entropy_groups = take(zalloc<float>(2 * (int64_t)N));
    }
    if (!ok) {
        ysp_debug("out of memory (step=%d nbands=%d)\n", cfg->step, cfg->nbands);
        ysp_jmmse_delete(sup);
        return nullptr;
    }
    ysp_jmmse_reset(sup);
    return sup;
}

void ysp_jmmse_reset(ysp_jmmse_t *sup)
{
    // Sizes are read from cfg again, so step, nbands, smooth_frame and down_frame must still be
    // what ysp_jmmse_new allocated for. Nothing is allocated here, so the call can be repeated
    // between streams.
    const ysp_jmmse_cfg_t *cfg = sup->cfg;
    const int N = cfg->step;
    const size_t nall = (size_t)sup->nall;
    const size_t nsmooth = (size_t)(sup->bank ? cfg->nbands : N);
    const size_t ngain = nall > (size_t)N + 1 ? nall : (size_t)N + 1;

    sup->nframe = 0;
    sup->nseen = 0;
    sup->window_count = 0;
    memset(sup->noise_update, 0, (size_t)N);
    memset(sup->smooth_power, 0, (size_t)N * sizeof(float));
    memset(sup->min_power, 0, (size_t)N * sizeof(float));
    memset(sup->tmp_min_power, 0, (size_t)N * sizeof(float));
    /* Band entries of noise and echo are rebuilt by the gain stage before
     * they are read. */
    for (int i = 0; i < N; ++i) {
        // With the count at 0, a bin's first update gets weight 1/1 and replaces kNoiseStart
        // outright.
        sup->nupdate[i] = 0;
        sup->noise[i] = kNoiseStart;
        sup->echo[i] = kNoiseStart;
    }
    memset(sup->snr_smooth, 0, nsmooth * sizeof(float));
    memset(sup->speech_prob, 0, nall * sizeof(float));
    memset(sup->floor_gain, 0, nall * sizeof(float));
    memset(sup->post_snr, 0, nall * sizeof(float));
    memset(sup->prior_snr, 0, nall * sizeof(float));
    memset(sup->power, 0, nall * sizeof(float));
    memset(sup->prev_clean, 0, nall * sizeof(float));
    memset(sup->gain, 0, ngain * sizeof(float));

    /* Loudness weighting of the gain control's level measure: a falling
     * slope with a bump around 3.8 kHz where the ear is most sensitive. */
    const double half = cfg->rate / 2.0;
    for (int i = 0; i < N; ++i) {
        const double f = i * half / N;
        const double d = f - 3800.0;
        const double w = 0.35 - 0.35 * f / 16000.0 + 0.73 * exp(-d * d / (2.0 * 9e5));
        // At 3800 Hz w is 0.35 - 0.083 + 0.73, close to 1. Above about 15.5 kHz it drops under
        // 0.01 and later turns negative, where its square would grow again. The floor 1e-4 is 0.01
        // squared, so the curve has no jump there.
        sup->level_weight[i] = w >= 0.01 ? (float)(w * w) : 1e-4f;
    }
    for (int i = 0; i < N; ++i) {
        sup->cn_power[i] = 1.0f;
        // A high start lets measured power pull the floor down quickly; from a start that is too
        // low it could only climb by 0.03 % per frame.
        sup->cn_floor[i] = cfg->init_sym;
    }

    sup->level_avg = 1e-15f;
    sup->level_norm = 1e-15f;
    sup->prev_level = 1.0f;
    sup->gain_ceiling = 1.0f;
    sup->level_gain = 1.0f;
    if (sup->energy_hist)
        memset(sup->energy_hist, 0, (size_t)cfg->smooth_frame * sizeof(float));
    sup->target_energy = cfg->init_tgt_eng;
    sup->hist_fill = cfg->smooth_frame;
    sup->hist_refill = cfg->smooth_frame;
    sup->boost_hold = 0;
    if (sup->down_hist)
        memset(sup->down_hist, 0, (size_t)cfg->down_frame * sizeof(float));
    sup->down_gain = 1.0f;
    sup->down_fill = (int)cfg->down_frame;
    sup->down_count = (int)cfg->down_cnt;
    sup->init_count = cfg->agc_init_frame;
    if (sup->entropy_bins) {
        memset(sup->entropy_bins, 0, ((size_t)N + 1) * sizeof(float));
        memset(sup->entropy_groups, 0, 2 * (size_t)N * sizeof(float));
    }
    sup->mask_hold = 0;
    sup->echo_mask_hold = 0;
    sup->entropy_hold = 0;
    sup->seed = 0x2545F491u;
    sup->frame_prob = 0.0f;
    // A reset puts this back to 1, so ysp_jmmse_set_sp_sil has to be called after it.
    sup->sp_sil = 1;
}

void ysp_jmmse_delete(ysp_jmmse_t *sup)
{
    if (!sup)
        return;
    ysp_jmmse_xfilterbank_delete(sup->bank);
    free(sup->nupdate);
    free(sup->noise);
    free(sup->echo);
    free(sup->power);
    free(sup->prev_clean);
    free(sup->prior_snr);
    free(sup->post_snr);
    free(sup->gain);
    free(sup->speech_prob);
    free(sup->floor_gain);
    free(sup->snr_smooth);
    free(sup->smooth_power);
    free(sup->min_power);
    free(sup->tmp_min_power);
    free(sup->noise_update);
    free(sup->cn_power);
    free(sup->cn_floor);
    free(sup->level_weight);
    free(sup->energy_hist);
    free(sup->down_hist);
    free(sup->entropy_bins);
    free(sup->entropy_groups);
    free(sup);
}

void ysp_jmmse_set_sp_sil(ysp_jmmse_t *sup, int v)
{
    // Only the lowest bit counts: 2 gives 0 and 3 gives 1.
    sup->sp_sil = v & 1;
}

/* ---- per-frame stages ---- */

void ysp_jmmse_analysis(ysp_jmmse_t *sup, const ysp_complex_t *X)
{
    const ysp_jmmse_cfg_t *cfg = sup->cfg;
    const int N = cfg->step;
    float *power = sup->power;
    // Bin 0 is left out here and in the noise and echo updates, so its power is not measured.
    for (int i = 1; i < N; ++i)
        power[i] = X[i].a * X[i].a + X[i].b * X[i].b;
    if (cfg->use_cnon) {
        // The feeds count the frame before the analysis, so tracking starts with the 51st, when
        // cn_power has long moved away from its start value of 1.
        const bool track = sup->nframe > 50;
        for (int i = 1; i < N; ++i) {
            sup->cn_power[i] = 0.1f * power[i] + 0.9f * sup->cn_power[i];
            if (track) {
                /* Falls with weight 0.7 towards a lower smoothed power,
                 * otherwise creeps up by 0.03 % per frame. */
                const float fl = sup->cn_floor[i];
                // A floor of 100 and a smoothed power of 50 give 50 + 0.3 * 50 = 65, then about
                // 65.02. With the power at or above the floor, m equals fl and only the creep
                // remains.
                const float m = sup->cn_power[i] < fl ? sup->cn_power[i] : fl;
                sup->cn_floor[i] = (m + 0.3f * (fl - m)) * 1.0003f;
            }
        }
    }
    // The bank was built with N bins, so it reads power[0] to power[N - 1] and writes from
    // power[N] on without overlap.
    if (sup->bank)
        ysp_jmmse_xfilterbank_band_sum(sup->bank, power, power + N);
}

void ysp_jmmse_update_noise_prob(ysp_jmmse_t *sup)
{
    const ysp_jmmse_cfg_t *cfg = sup->cfg;
    const int N = cfg->step;
    const float *power = sup->power;
    float *S = sup->smooth_power;
    float *Smin = sup->min_power;
    float *Stmp = sup->tmp_min_power;

    count_up(sup->window_count);
    count_up(sup->nseen);

    // Edge bins take the full 0.2 from their own power. Inner bins split it as 0.05, 0.1 and 0.05,
    // so the weights sum to 1 in both cases.
    S[0] = 0.8f * S[0] + 0.2f * power[0];
    S[N - 1] = 0.8f * S[N - 1] + 0.2f * power[N - 1];
    for (int i = 1; i < N - 1; ++i)
        S[i] = 0.8f * S[i] + 0.05f * power[i - 1] + 0.1f * power[i] + 0.05f * power[i + 1];

    /* The search window grows as the detector settles. */
    int len = sup->nseen < 100 ? 15 : sup->nseen < 1000 ? 50 : sup->nseen < 10000 ? 150 : 300;
    // A max_range of 40 gives a window of 15 at first and 40 from the 100th frame on.
    if (len > cfg->max_range)
        len = cfg->max_range;

    // A minimum kept forever could not follow noise that gets louder. At each turn the lowest
    // value since the last turn becomes the minimum and tmp_min_power starts over from the current
    // frame, so min_power looks back over one to two windows. With len 15 a turn comes every 16th
    // frame.
    if (sup->window_count > len) {
        sup->window_count = 0;
        for (int i = 0; i < N; ++i) {
            Smin[i] = Stmp[i] < S[i] ? Stmp[i] : S[i];
            Stmp[i] = S[i];
        }
    } else {
        for (int i = 0; i < N; ++i) {
            if (S[i] < Smin[i])
                Smin[i] = S[i];
            if (S[i] < Stmp[i])
                Stmp[i] = S[i];
        }
    }
    // The flag is 1 for speech. At noise_prob 0.4 that takes more than 2.5 times the minimum: with
    // a minimum of 10, a smoothed power of 20 gives 8 and counts as noise, while 30 gives 12 and
    // counts as speech.
    for (int i = 0; i < N; ++i)
        sup->noise_update[i] = cfg->noise_prob * S[i] > Smin[i];
}

namespace {

/* Every feed's noise update: bins 1..N-1 for which update(i) holds move
 * towards input(i), fast while the bin has few updates behind it. */
template <class Update, class Input> void track_noise(ysp_jmmse_t *sup, Update update, Input input)
{
    const int N = sup->cfg->step;
    const float beta = sup->cfg->beta;
    float *noise = sup->noise;
    for (int i = 1; i < N; ++i) {
        if (!update(i))
            continue;
        count_up(sup->nupdate[i]);
        // Weights 1, 1/2, 1/3 and so on make the estimate a plain average at first. With beta 0.03
        // the 34th update would weigh 0.0294, so from there the fixed weight applies and old
        // frames fade out.
        float b = 1.0f / (float)sup->nupdate[i];
        if (b < beta)
            b = beta;
        const float v = b * input(i) + (1.0f - b) * noise[i];
        // A mask value above 1 makes the input negative, which a noise power must not become.
        noise[i] = v < 0.0f ? 0.0f : v;
    }
}

/* Bins the detector does not flag as speech, and bins quieter than their
 * noise estimate. */
void track_noise_gated(ysp_jmmse_t *sup)
{
    // The test runs before track_noise writes the bin, so power is compared with the previous
    // estimate. Its second condition lets the estimate fall even in bins flagged as speech.
    const unsigned char *flag = sup->noise_update;
    const float *power = sup->power, *noise = sup->noise;
    track_noise(
        sup, [&](int i) { return flag[i] == 0 || power[i] < noise[i]; }, [&](int i) { return power[i]; });
}

void track_echo(ysp_jmmse_t *sup, const float *echo_pow)
{
    const int N = sup->cfg->step;
    const float alpha = sup->cfg->echo_alpha;
    float *echo = sup->echo;
    for (int i = 1; i < N; ++i) {
        // The echo rises at once and falls by echo_alpha per frame: with 0.6, a power of 100
        // followed by silence reads 60, then 36.
        const float decayed = alpha * echo[i];
        echo[i] = decayed > echo_pow[i] ? decayed : echo_pow[i];
    }
}

/* Counting, analysis and the detector-gated noise update shared by most
 * feeds. */
void measure_gated(ysp_jmmse_t *sup, const ysp_complex_t *X)
{
    // The order is fixed: the analysis fills power, the detector turns it into noise_update, and
    // the noise update reads both.
    count_up(sup->nframe);
    ysp_jmmse_analysis(sup, X);
    ysp_jmmse_update_noise_prob(sup);
    track_noise_gated(sup);
}

} // namespace

void ysp_jmmse_denoise(ysp_jmmse_t *sup, ysp_complex_t *X)
{
    measure_gated(sup, X);
    ysp_jmmse_flush(sup, X, 1, nullptr);
}

void ysp_jmmse_flush_denoise_mask(ysp_jmmse_t *sup, ysp_complex_t *X)
{
    ysp_jmmse_denoise(sup, X);
}

void ysp_jmmse_feed_cohv(ysp_jmmse_t *sup, ysp_complex_t *X, const float *cohv)
{
    // These are the steps of measure_gated without its last one. Calling it and then adding the
    // coherence test would count and average some bins twice in a frame.
    count_up(sup->nframe);
    ysp_jmmse_analysis(sup, X);
    ysp_jmmse_update_noise_prob(sup);
    const unsigned char *flag = sup->noise_update;
    const float *power = sup->power, *noise = sup->noise;
    /* Incoherent bins carry no direct speech, whatever the detector says. */
    track_noise(
        sup, [&](int i) { return flag[i] == 0 || power[i] < noise[i] || cohv[i] <= 0.0f; },
        [&](int i) { return power[i]; });
    ysp_jmmse_flush(sup, X, 1, nullptr);
}

namespace {

/* Every bin follows the part of its power the mask leaves to noise. */
void measure_masked(ysp_jmmse_t *sup, const ysp_complex_t *X, const float *mask)
{
    // The detector does not run here, so window_count, nseen and the tracked minima stand still
    // during masked feeds.
    count_up(sup->nframe);
    ysp_jmmse_analysis(sup, X);
    const float *power = sup->power;
    // A mask of 0.75 on a power of 8 feeds 2 into the noise; without a mask the full power counts
    // as noise.
    if (mask)
        track_noise(
            sup, [](int) { return true; }, [&](int i) { return (1.0f - mask[i]) * power[i]; });
    else
        track_noise(
            sup, [](int) { return true; }, [&](int i) { return power[i]; });
}

} // namespace

void ysp_jmmse_feed_mask(ysp_jmmse_t *sup, ysp_complex_t *X, const float *mask)
{
    measure_masked(sup, X, mask);
    ysp_jmmse_flush(sup, X, 1, mask);
}

void ysp_jmmse_update_mask(ysp_jmmse_t *sup, ysp_complex_t *X, float *mask)
{
    measure_masked(sup, X, mask);
    ysp_jmmse_flush(sup, X, 0, nullptr);
    // The mask is input first and output now, so it must not be null even though measure_masked
    // accepts that. Entry 0 stays as the caller set it.
    for (int i = 1; i < sup->cfg->step; ++i)
        mask[i] = sup->gain[i];
}

void ysp_jmmse_feed_echo_denoise(ysp_jmmse_t *sup, ysp_complex_t *X, const float *echo_pow)
{
    ysp_jmmse_feed_echo_denoise4(sup, X, echo_pow, nullptr);
}

void ysp_jmmse_feed_echo_denoise4(ysp_jmmse_t *sup, ysp_complex_t *X, const float *echo_pow,
                                  const float *mask)
{
    // The mask goes to the flush only, and the noise follows the detector, unlike in
    // ysp_jmmse_feed_mask. The echo estimate takes in this frame before ysp_jmmse_flush2 runs.
    measure_gated(sup, X);
    track_echo(sup, echo_pow);
    ysp_jmmse_flush2(sup, X, 1, mask);
}

void ysp_jmmse_flush_mask(ysp_jmmse_t *sup, ysp_complex_t *X, const float *echo_pow)
{
    // Advances the same noise, echo and detector state as ysp_jmmse_feed_echo_denoise4, so a frame
    // passed to both would be counted twice.
    measure_gated(sup, X);
    track_echo(sup, echo_pow);
    ysp_jmmse_flush2(sup, X, 0, nullptr);
}
