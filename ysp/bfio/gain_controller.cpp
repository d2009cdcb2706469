/*
 * Levels a stream of half spectra towards a target energy, or gathers frame energies from which
 * that target is derived. In mode 0 a frame passes a warm-up, has its energy measured, may feed
 * the target adaptation and the voice-level freeze, then updates the gain, is scaled and
 * optionally becomes samples. Target adaptation and the switch out of gathering share one
 * histogram routine and its arrays, so each run overwrites the previous result. The settings are
 * borrowed and partly read again on later frames; they must outlive the controller, and their
 * buffer sizes must not grow after creation.
 */
#include "ysp/bfio/gain_controller.h"

#include "ysp/core/alloc.h"
#include "ysp/core/cfg_value.h"
#include "ysp/core/debug.h"
#include "ysp/core/sort.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {

// Starting references. The target is replaced by the first adaptation or by gathered energies,
// while the mean is replaced by gathered energies alone.
constexpr float kStartTarget = 0.007156706f;
constexpr float kStartRefMean = 0.004327825f;
constexpr float kStartDrift = 10.0f;

/* Frames of the speech-probability delay: vad_delay counts milliseconds at
 * 16 kHz, so a frame of hop_size samples spans hop_size / 16 of them. */
int delay_frames(const jrn_ahs_gain_controller_cfg_t *cfg)
{
    // The defaults give 40 / (128 / 16) = 5 frames. A hop below 16 would make the divisor zero, so
    // the hop must be checked before this is called.
    return cfg->vad_delay / (cfg->hop_size / 16);
}

/* Everything a size, index or divisor of the controller comes from; the
 * transform size is left to the transform. */
bool valid_sizes(const jrn_ahs_gain_controller_cfg_t *cfg)
{
    // The upper bound keeps the frame length 2 * hop_size within an int. This test comes first
    // because the delay computation below divides by hop_size / 16.
    if (cfg->hop_size < 16 || cfg->hop_size > INT_MAX / 2) {
        ysp_debug("hop_size %d is not in [16, %d]\n", cfg->hop_size, INT_MAX / 2);
        return false;
    }
    if (delay_frames(cfg) < 1) {
        ysp_debug("vad_delay %d is shorter than one hop of %d\n", cfg->vad_delay, cfg->hop_size);
        return false;
    }
    // The ring index is taken modulo this size, so zero would divide by zero.
    if (cfg->static_size < 1) {
        ysp_debug("static_size %d < 1\n", cfg->static_size);
        return false;
    }
    if (cfg->use_voice_prob && cfg->voice_frame < 1) {
        ysp_debug("voice_frame %d < 1\n", cfg->voice_frame);
        return false;
    }
    return true;
}

// The sign of the difference orders the values upwards; the quantile lookups in this controller
// depend on that order.
float float_cmp(void *, void *a, void *b)
{
    return *(const float *)a - *(const float *)b;
}

void sort_floats(float *v, int n)
{
    float tmp;
    // The sort is given the address of the last element, not one past it, and with no values that
    // address would lie before the array.
    if (n > 1)
        ysp_qsort(v, v + n - 1, (int)sizeof(float), float_cmp, nullptr, &tmp);
}

void limiter_init(jrn_ahs_limiter_t *l, int frame_rate)
{
    l->attack = (float)exp(-2.3 / (0.002 * frame_rate));
    l->release = (float)exp(-2.3 / (0.01 * frame_rate));
    l->spare = 0.01f;
    l->threshold = 0.99f;
    /* Unity, so the first samples pass instead of fading in from silence. */
    l->target = 1.0f;
    l->envelope = 0.0f;
    l->gain = 1.0f;
}

// Reloads the smoothing factors and the update threshold from the settings, so later changes to
// those take effect here and not on the next frame. Target, references, ring and limiter are left
// alone, which lets a mode change set a new target first and then restart.
void restart_tracker(jrn_gain_controller_t *gc)
{
    const jrn_ahs_gain_controller_cfg_t *cfg = gc->cfg;
    gc->alpha = cfg->alpha;
    gc->update_thresh = cfg->update_thresh;
    gc->beta = cfg->beta;
    gc->noise_var = cfg->pvorg;
    gc->gain_var = cfg->pworg;
    gc->level = 0.0f;
    gc->gain = 1.0f;
    // Starts large so that the gain variance grows quickly at first; with alpha = 0.95 it decays
    // to about 9.5 and 9.0 over the first two tracked frames.
    gc->drift = kStartDrift;
}

float frame_energy(const jrn_gain_controller_t *gc, const ysp_complex_t *X, int nbin)
{
    float sum = 0.0f;
    // A half spectrum leaves out the mirrored bins, so the bins above 0 are counted twice.
    for (int k = 1; k < nbin; ++k)
        sum += X[k].a * X[k].a + X[k].b * X[k].b;
    const float E = X[0].a * X[0].a + X[0].b * X[0].b + 2.0f * sum;
    return E / (float)gc->n;
}

/* Sorts values and builds the 299-bin histogram over [2 %, 98 %] of them.
 * Values below the first edge count in the first bin, those at or above the
 * last edge in the last bin. */
int draw_histgram(jrn_gain_controller_t *gc, float *values, int count)
{
    // Sorting happens in the caller's buffer, so its time order is lost. For the ring this does no
    // harm: it has just been completed and is refilled from slot 0. count must be at least 1.
    sort_floats(values, count);
    // With 200 values these are entries 4 and 196 of the sorted order, so a few extreme frames do
    // not stretch the bins.
    const float lo = values[(int)(count * 0.02)];
    const float hi = values[(int)(count * 0.98)];
    // The factor is 1/299, so the 300 edges run from lo to about hi. Equal values give a step of 0
    // and all land in the last bin.
    const float step = (hi - lo) * 0.0033444816f;
    float *edges = gc->edges;
    for (int k = 0; k < JRN_GC_NEDGES; ++k)
        edges[k] = lo + (float)k * step;

    // A full ring uses the scratch made at creation, so periodic adaptation allocates nothing;
    // gathered energies of another count need a temporary array.
    int *bins = count == gc->ring_len ? gc->bin_index : ysp_zalloc<int>(count);
    if (!bins) {
        ysp_debug("cannot allocate the bins of %d values\n", count);
        return -1;
    }
    for (int i = 0; i < count; ++i) {
        /* Edges never decrease, so the first edge above the value bounds its bin. */
        const int above = (int)(std::upper_bound(edges, edges + JRN_GC_NEDGES, values[i]) - edges);
        // A value between edges 5 and 6 finds 6 as the first edge above it and goes into bin 5.
        bins[i] = std::min(std::max(above - 1, 0), JRN_GC_NBINS - 1);
    }
    memset(gc->counts, 0, JRN_GC_NBINS * sizeof(int));
    for (int i = 0; i < count; ++i)
        ++gc->counts[bins[i]];
    if (bins != gc->bin_index)
        free(bins);

    const double scale = 1.0 / count;
    float cum = 0.0f;
    for (int k = 0; k < JRN_GC_NBINS; ++k) {
        cum += (float)gc->counts[k];
        gc->cdf[k] = (float)(cum * scale);
        gc->pdf[k] = (float)(gc->counts[k] * scale);
    }
    return 0;
}

/* Moves the target to the clip level at which the ring's clipped mean
 * matches ref_mean, or steps it towards ref_mean when no level does. */
void adapt_target(jrn_gain_controller_t *gc)
{
    // On failure the previous target stays in force.
    if (draw_histgram(gc, gc->ring, gc->ring_len))
        return;
    const float *edge = gc->edges, *pdf = gc->pdf;
    float *low = gc->low_moment, *up = gc->upper_weight, *mean = gc->clipped_mean;
    low[0] = 0.0f;
    // Bins below k count with their own lower edge, bins from k up with edge k. For edges 1, 2, 3
    // and shares 0.5, 0.25, 0.25 the clipped means are 1, 1.5 and 1.75.
    for (int k = 1; k < JRN_GC_NBINS; ++k)
        low[k] = low[k - 1] + pdf[k - 1] * edge[k - 1];
    up[JRN_GC_NBINS - 1] = pdf[JRN_GC_NBINS - 1];
    for (int k = JRN_GC_NBINS - 2; k >= 0; --k)
        up[k] = up[k + 1] + pdf[k];
    for (int k = 0; k < JRN_GC_NBINS; ++k)
        mean[k] = low[k] + edge[k] * up[k];

    const float m = gc->ref_mean, r = gc->ref_target;
    int first = -1, last = -1;
    // A level qualifies if its clipped mean is within 10 % of ref_mean and the level itself within
    // 50 % of the old target, so one ring cannot move the target further than that.
    for (int k = 0; k < JRN_GC_NBINS; ++k)
        if (fabsf(mean[k] - m) < 0.1f * m && fabsf(edge[k] - r) < 0.5f * r) {
            if (first < 0)
                first = k;
            last = k;
        }
    // The middle of the qualifying range is taken. Without one, the target halves, grows by half
    // or becomes ref_mean: from the starting values, 0.00716 and 0.00433, neither step limit is
    // passed and it becomes 0.00433.
    if (first >= 0)
        gc->ref_target = edge[(first + last) / 2];
    else if (0.5f * r > m)
        gc->ref_target = 0.5f * r;
    else if (1.5f * r < m)
        gc->ref_target = 1.5f * r;
    else
        gc->ref_target = m;
    // Also replaces a target that an owner has written directly.
    gc->target = gc->ref_target;
}

void collect_voiced(jrn_gain_controller_t *gc, float e, float prob)
{
    const jrn_ahs_gain_controller_cfg_t *cfg = gc->cfg;
    float *delay = gc->delay;
    // Read before the shift, this is the energy from delay_len frames ago, matched with the
    // current probability.
    const float o = delay[0];
    // The shift comes before the voice test because unvoiced frames must advance the line too, or
    // energies and probabilities would drift apart.
    memmove(delay, delay + 1, (size_t)(gc->delay_len - 1) * sizeof(float));
    delay[gc->delay_len - 1] = e;
    // The negated form also rejects a NaN. The zeros that first fill the line fail a threshold of
    // zero or more, so they never reach the ring.
    if (!(prob > cfg->pvad_threshold && o > cfg->low_energy_threshold))
        return;
    gc->ring[gc->stored % gc->ring_len] = o;
    ++gc->stored;
    /* Once per completed ring: frames that store nothing keep the target. */
    if (gc->stored % gc->ring_len == 0)
        adapt_target(gc);
}

void voice_prob(jrn_gain_controller_t *gc, float e, float prob)
{
    const jrn_ahs_gain_controller_cfg_t *cfg = gc->cfg;
    if (!(prob > cfg->voice_prob))
        return;
    const int nframe = cfg->voice_frame;
    // Voiced energies fill the buffer first; the next voiced frame evaluates it, and its own
    // energy is not stored. With 40 frames, the 41st triggers the update.
    if (gc->voice_count < nframe) {
        gc->voice_values[gc->voice_count++] = e;
        return;
    }
    sort_floats(gc->voice_values, nframe);
    /* A quantile of 1 or more (or a negative one) takes the loudest (or
     * quietest) frame rather than reading past the buffer. */
    const float q = (float)nframe * cfg->voice_precent;
    // With 40 frames and 0.8 this is entry 32 of the ascending order, the 33rd quietest frame.
    const int i = q >= 0.0f ? (q < (float)nframe ? (int)q : nframe - 1) : 0;
    const float v = gc->voice_values[i];
    // Zero means no level yet. The first batch sets it without counting as an update, so with
    // voice_init_cnt = 4 the freeze can act from the fifth batch on. The early updates use their
    // own smoothing factor, by default 0.2 against 0.6 later, so the level settles quickly.
    if (gc->voice_level == 0.0f) {
        gc->voice_level = v;
    } else if (gc->voice_updates < cfg->voice_init_cnt) {
        ++gc->voice_updates;
        gc->voice_level = cfg->voice_alpha * gc->voice_level + (1.0f - cfg->voice_alpha) * v;
    } else {
        gc->voice_level = cfg->voice_alpha2 * gc->voice_level + (1.0f - cfg->voice_alpha2) * v;
    }
    gc->voice_count = 0;
}

/* One step of the scalar Kalman filter driving S G towards T. */
void track_gain(jrn_gain_controller_t *gc, float e, float prob)
{
    const float T = gc->target, alpha = gc->alpha;
    const float S = gc->beta * e + (1.0f - gc->beta) * gc->level;
    // The error pairs the new smoothed energy with the gain from the previous step.
    const float err = T - S * gc->gain;
    gc->level = S;
    // A probability of 0 lets the drift and the noise variance decay but does not stop the gain
    // from moving; the update threshold and the freeze do that.
    gc->drift = alpha * gc->drift + (1.0f - alpha) * prob * T;
    const float w = (1.0f - alpha) * prob * prob;
    gc->noise_var = (float)((double)(alpha * gc->noise_var) + (double)w * (double)(err * err));
    const float V = gc->gain_var;
    // For S = 2, V = 0.5 and noise 2, K = 1 / (2 + 2) = 0.25; with T = 1 and G = 1 the error is -1
    // and G falls to 0.75, on its way to T / S = 0.5.
    const float K = S * V / (gc->noise_var + S * S * V);
    gc->gain += K * err;
    gc->gain_var = V + gc->drift - K * S * V;
}

/* sqrt(G) within [min_gain_db, max_gain_db], written so that a G of 0
 * gives the floor and a G with no logarithm (negative, NaN) the ceiling. */
float amplitude_gain(const jrn_gain_controller_t *gc)
{
    // G is a power gain, hence 10 log10 here and a division by 20 on the way back: G = 0.25 is -6
    // dB and yields 0.5.
    float x = 10.0f * log10f(gc->gain);
    const float top = gc->cfg->max_gain_db;
    if (!(top > x))
        x = top;
    // Applied last, so the floor wins if it lies above the ceiling.
    if (gc->min_gain_db >= x)
        x = gc->min_gain_db;
    return powf(10.0f, 0.05f * x);
}

/* One hop of samples from X: unwindowed overlap-add of the inverse
 * transform, the overlap keeping the second half of the frame. */
void synthesize(jrn_gain_controller_t *gc, const ysp_complex_t *X, float *out, bool limit)
{
    const int n = gc->n, hop = n / 2;
    float *frame = gc->frame;
    ysp_drft_ifft22(gc->fft, X, frame);
    // The inverse transform is unnormalised, so its output is divided by n.
    const float scale = (float)(1.0 / n);
    for (int i = 0; i < n; ++i)
        frame[i] *= scale;
    for (int i = 0; i < hop; ++i)
        out[i] = frame[i] + gc->overlap[i];
    // Limits the finished sum; the half saved for the next hop stays unlimited, so limiter gain is
    // not applied to it twice.
    if (limit)
        jrn_ahs_limiter_process(&gc->limiter, out, hop);
    memcpy(gc->overlap, frame + hop, (size_t)hop * sizeof(float));
}

void run_agc(jrn_gain_controller_t *gc, ysp_complex_t *X, int nbin, float *out, float prob)
{
    const jrn_ahs_gain_controller_cfg_t *cfg = gc->cfg;
    // During warm-up the spectrum passes unscaled and unlimited, and neither the delay line nor
    // the tracker sees the frame. The default 105 frames of 128 samples last 840 ms at 16 kHz.
    if (gc->frames < cfg->vad_init_frame) {
        ++gc->frames;
        if (out)
            synthesize(gc, X, out, false);
        return;
    }
    const float e = frame_energy(gc, X, nbin);
    if (cfg->use_update_gali)
        collect_voiced(gc, e, prob);
    bool frozen = false;
    /* The buffer exists only if the switch was on at creation. */
    if (cfg->use_voice_prob && gc->voice_values) {
        voice_prob(gc, e, prob);
        // A level of 0.5 against an energy of 0.04 gives 12.5, above the default 10, so the gain
        // is held. The small constant keeps a silent frame from dividing by zero.
        frozen = gc->voice_level / ((double)e + 1e-9) > cfg->voice_thresh &&
                 gc->voice_updates >= cfg->voice_init_cnt;
    }
    if (!frozen && e > gc->update_thresh)
        track_gain(gc, e, prob);

    // A frozen or very quiet frame is still scaled, with the gain it inherited.
    const float g = amplitude_gain(gc);
    for (int k = 0; k < nbin; ++k) {
        X[k].a *= g;
        X[k].b *= g;
    }
    if (out)
        synthesize(gc, X, out, true);
    ++gc->frames;
}

void gather(jrn_gain_controller_t *gc, const ysp_complex_t *X, int nbin)
{
    const jrn_ahs_gain_controller_cfg_t *cfg = gc->cfg;
    const float e = frame_energy(gc, X, nbin);
    // The bounds are exclusive, and a NaN energy is dropped as well.
    if (!(cfg->low_energy_threshold < e && e < cfg->high_energy_threshold))
        return;
    /* Opened per line so that the file is whole whenever the process dies. */
    FILE *f = fopen("galis", "ae");
    if (f) {
        fprintf(f, "%.10f\n", e);
        fclose(f);
    }
    if (ysp_strbuf_push_float(gc->energies, &e, 1))
        ysp_debug("cannot keep energy %f\n", e);
}

} // namespace

int jrn_ahs_gain_controller_cfg_init(jrn_ahs_gain_controller_cfg_t *cfg)
{
    *cfg = jrn_ahs_gain_controller_cfg_t{};
    cfg->update_thresh = 1e-5f;
    cfg->alpha = 0.95f;
    cfg->beta = 0.9f;
    cfg->pworg = 0.5f;
    cfg->pvorg = 0.05f;
    cfg->max_gain_db = 0.0f;
    cfg->max_atten_db = -30.0f;
    // At 16 kHz this hop lasts 8 ms and makes the transform 256 points long.
    cfg->hop_size = 128;
    cfg->sample_rate = 16000;
    cfg->static_size = 200;
    cfg->pvad_threshold = 0.8f;
    cfg->low_energy_threshold = 0.01f;
    cfg->high_energy_threshold = 10.0f;
    cfg->vad_delay = 40;
    cfg->vad_init_frame = 105;
    cfg->voice_init_cnt = 4;
    cfg->voice_frame = 40;
    cfg->voice_precent = 0.8f;
    cfg->voice_alpha = 0.2f;
    cfg->voice_alpha2 = 0.6f;
    cfg->voice_prob = 0.7f;
    cfg->voice_thresh = 10.0f;
    cfg->use_evad = 0;
    cfg->use_update_gali = 1;
    cfg->use_voice_prob = 0;
    return 0;
}

// The settings hold no pointers, so there is nothing to release.
int jrn_ahs_gain_controller_cfg_clean(jrn_ahs_gain_controller_cfg_t *)
{
    return 0;
}

// Takes the values as they come; the sizes are checked by the update and again at creation. The
// key spellings, such as "Maximun_Gain", are what configuration files must use.
int jrn_ahs_gain_controller_cfg_update_local(jrn_ahs_gain_controller_cfg_t *cfg, ysp_local_cfg_t *section)
{
    ysp_cfg_value_float(section, "update_thresh", &cfg->update_thresh);
    ysp_cfg_value_float(section, "alpha", &cfg->alpha);
    ysp_cfg_value_float(section, "beta", &cfg->beta);
    ysp_cfg_value_float(section, "pworg", &cfg->pworg);
    ysp_cfg_value_float(section, "pvorg", &cfg->pvorg);
    ysp_cfg_value_float(section, "Maximun_Gain", &cfg->max_gain_db);
    ysp_cfg_value_float(section, "Maximun_Atten", &cfg->max_atten_db);
    ysp_cfg_value_int(section, "hop_size", &cfg->hop_size);
    ysp_cfg_value_int(section, "sample_rate", &cfg->sample_rate);
    ysp_cfg_value_int(section, "static_size", &cfg->static_size);
    ysp_cfg_value_float(section, "pvad_threshold", &cfg->pvad_threshold);
    ysp_cfg_value_float(section, "low_energy_threshold", &cfg->low_energy_threshold);
    ysp_cfg_value_float(section, "high_energy_threshold", &cfg->high_energy_threshold);
    ysp_cfg_value_int(section, "vad_delay", &cfg->vad_delay);
    ysp_cfg_value_int(section, "vad_init_frame", &cfg->vad_init_frame);
    ysp_cfg_value_int(section, "voice_init_cnt", &cfg->voice_init_cnt);
    ysp_cfg_value_int(section, "voice_frame", &cfg->voice_frame);
    ysp_cfg_value_float(section, "voice_precent", &cfg->voice_precent);
    ysp_cfg_value_float(section, "voice_alpha", &cfg->voice_alpha);
    ysp_cfg_value_float(section, "voice_alpha2", &cfg->voice_alpha2);
    ysp_cfg_value_float(section, "voice_prob", &cfg->voice_prob);
    ysp_cfg_value_float(section, "voice_thresh", &cfg->voice_thresh);
    cfg->use_evad = ysp_cfg_value_switch(section, "use_evad", cfg->use_evad);
    cfg->use_update_gali = ysp_cfg_value_switch(section, "use_update_gali", cfg->use_update_gali);
    cfg->use_voice_prob = ysp_cfg_value_switch(section, "use_voice_prob", cfg->use_voice_prob);
    return 0;
}

int jrn_ahs_gain_controller_cfg_update(jrn_ahs_gain_controller_cfg_t *cfg)
{
    if (!valid_sizes(cfg))
        return -1;
    /* Only the transform knows which lengths it takes. */
    ysp_drft_t *probe = ysp_drft_new2(2 * cfg->hop_size);
    if (!probe) {
        ysp_debug("2 x hop_size %d is not a transform size\n", cfg->hop_size);
        return -1;
    }
    ysp_drft_delete2(probe);
    return 0;
}

jrn_gain_controller_t *jrn_gain_controller_new(jrn_ahs_gain_controller_cfg_t *cfg)
{
    if (!valid_sizes(cfg))
        return nullptr;
    jrn_gain_controller_t *gc = ysp_zalloc<jrn_gain_controller_t>(1);
    if (!gc)
        return nullptr;
    gc->cfg = cfg;
    const int hop = cfg->hop_size;
    gc->n = 2 * hop;
    gc->frame_rate = cfg->sample_rate / hop;
    gc->delay_len = delay_frames(cfg);
    gc->ring_len = cfg->static_size;
    gc->nedges = JRN_GC_NEDGES;
    gc->fft = ysp_drft_new2(gc->n);
    gc->delay = ysp_zalloc<float>(gc->delay_len);
    gc->ring = ysp_zalloc<float>(gc->ring_len);
    gc->edges = ysp_zalloc<float>(JRN_GC_NEDGES);
    gc->cdf = ysp_zalloc<float>(JRN_GC_NBINS);
    gc->pdf = ysp_zalloc<float>(JRN_GC_NBINS);
    gc->counts = ysp_zalloc<int>(JRN_GC_NBINS);
    gc->low_moment = ysp_zalloc<float>(JRN_GC_NBINS);
    gc->upper_weight = ysp_zalloc<float>(JRN_GC_NBINS);
    gc->clipped_mean = ysp_zalloc<float>(JRN_GC_NBINS);
    gc->bin_index = ysp_zalloc<int>(gc->ring_len);
    gc->frame = ysp_aligned_floats(gc->n);
    gc->overlap = ysp_zalloc<float>(hop);
    gc->energies = ysp_strbuf_new(1024, 1);
    if (cfg->use_voice_prob)
        gc->voice_values = ysp_zalloc<float>(cfg->voice_frame);
    // One test covers the whole set: the record starts zeroed, so what could not be made is null
    // and the delete routine can take the partly built controller.
    if (!gc->fft || !gc->delay || !gc->ring || !gc->edges || !gc->cdf || !gc->pdf || !gc->counts ||
        !gc->low_moment || !gc->upper_weight || !gc->clipped_mean || !gc->bin_index || !gc->frame ||
        !gc->overlap || !gc->energies || (cfg->use_voice_prob && !gc->voice_values)) {
        ysp_debug("cannot create a gain controller of hop %d, ring %d, delay %d\n", hop, gc->ring_len,
                  gc->delay_len);
        jrn_gain_controller_delete(gc);
        return nullptr;
    }
    restart_tracker(gc);
    gc->target = kStartTarget;
    gc->ref_target = kStartTarget;
    gc->ref_mean = kStartRefMean;
    gc->min_gain_db = cfg->max_atten_db;
    limiter_init(&gc->limiter, gc->frame_rate);
    return gc;
}

void jrn_gain_controller_delete(jrn_gain_controller_t *gc)
{
    if (!gc)
        return;
    ysp_strbuf_delete(gc->energies);
    free(gc->frame);
    free(gc->overlap);
    ysp_drft_delete2(gc->fft);
    free(gc->edges);
    free(gc->cdf);
    free(gc->pdf);
    free(gc->counts);
    free(gc->low_moment);
    free(gc->upper_weight);
    free(gc->clipped_mean);
    free(gc->ring);
    free(gc->delay);
    free(gc->bin_index);
    free(gc->voice_values);
    free(gc);
}

void jrn_gain_controller_reset(jrn_gain_controller_t *gc)
{
    // Uses voice_frame from the settings, which must therefore still fit the buffer made at
    // creation.
    if (gc->voice_values)
        memset(gc->voice_values, 0, (size_t)gc->cfg->voice_frame * sizeof(float));
    gc->voice_count = 0;
    gc->voice_updates = 0;
    // Zero marks the level as unset, and with the update count cleared the freeze waits for its
    // full run of batches again.
    gc->voice_level = 0.0f;
}

int jrn_gain_controller_set_mode(jrn_gain_controller_t *gc, int mode)
{
    gc->mode = mode;
    if (mode == 1) {
        // Entering the gathering mode discards energies kept from an earlier session.
        gc->energies->pos = 0;
        return 0;
    }
    // The buffer position counts bytes. The energies are not cleared afterwards, so leaving again
    // without new gathering derives the same references and restarts the tracker.
    const int count = gc->energies->pos / (int)sizeof(float);
    if (count < 1)
        return 0;
    if (draw_histgram(gc, (float *)gc->energies->data, count))
        return -1;
    for (int k = 0; k < JRN_GC_NBINS; ++k)
        if ((double)gc->cdf[k] > 0.9) {
            gc->ref_target = gc->edges[k];
            break;
        }
    float mean = 0.0f;
    // The mean counts a value at its bin's lower edge, the same convention the adaptation uses, so
    // the two means are comparable.
    for (int k = 0; k < JRN_GC_NBINS; ++k)
        mean += gc->pdf[k] * gc->edges[k];
    gc->ref_mean = mean;
    gc->target = gc->ref_target;
    restart_tracker(gc);
    return 0;
}

int jrn_gain_controller_run(jrn_gain_controller_t *gc, ysp_complex_t *X, int nbin, float *out, float prob)
{
    const int hop = gc->n / 2;
    // The inverse transform needs the complete half spectrum, 129 bins for a hop of 128; without
    // an output buffer a shorter one will do.
    if (nbin < 1 || (out && nbin != hop + 1)) {
        ysp_debug("%d bins%s; the hop of %d needs %d\n", nbin, out ? " with an output buffer" : "", hop,
                  hop + 1);
        return -1;
    }
    // Mode 0 alone runs the controller; other values gather and leave X and out untouched.
    if (gc->mode == 0)
        run_agc(gc, X, nbin, out, prob);
    else
        gather(gc, X, nbin);
    return 0;
}

// Envelope, target and gain persist between calls, so splitting a signal into blocks does not
// change the result.
void jrn_ahs_limiter_process(jrn_ahs_limiter_t *l, float *samples, int count)
{
    for (int i = 0; i < count; ++i) {
        // The fraction is cut off before measuring, so a sample between -1 and 1 counts as
        // silence.
        const float mag = fabsf(truncf(samples[i]));
        const float c = mag > l->envelope ? l->attack : l->release;
        l->envelope = (float)((double)(l->envelope * c) + (double)(1.0f - c) * mag);
        /* Above the threshold the gain brings the envelope down onto it. */
        const float target =
            l->envelope == 0.0f || l->envelope < l->threshold ? 1.0f : l->threshold / l->envelope;
        /* Fast down, slow back up. */
        const float c2 = target < l->target ? l->attack : l->release;
        // Stored after the comparison above, which needs the previous sample's target. An envelope
        // of 1.98 gives 0.99 / 1.98 = 0.5, and the gain then glides there.
        l->target = target;
        l->gain = (1.0f - c2) * target + c2 * l->gain;
        samples[i] *= l->gain;
    }
}
