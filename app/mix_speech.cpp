/*
 * Mixes chosen channels of interleaved 16-bit input into one mono stream. Feeding splits the input
 * into one queue per mic_channel entry; whenever half a window is queued, a block is mixed, handed
 * to the callback and popped. Channel gains drift toward their targets while the first queue is
 * active and back toward 1 while it is silent, and a limiter scale carried from block to block
 * reacts to peaks. Settings are read first, sized to the channel count, and checked when a mixer
 * is made. The mixer keeps a pointer to them, so they must outlive it with their channel count
 * unchanged.
 */
#include "app/mix_speech.h"

#include <limits.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include "app/cfg_load.h"
#include "app/mix_speech_internal.h"
#include "ysp/core/cfg_value.h"
#include "ysp/core/debug.h"

/* One limiter scale for the whole process: the system runs one mixer. */
static float g_limiter = 1.0f;

float ysp_mix_speech_limiter(void)
{
    return g_limiter;
}

// Making a mixer does not touch the scale, so a new one starts with whatever the last one left
// unless this is called.
void ysp_mix_speech_limiter_reset(void)
{
    g_limiter = 1.0f;
}

int ysp_mix_speech_cfg_init(ysp_mix_speech_cfg_t *cfg)
{
    *cfg = ysp_mix_speech_cfg_t{};
    // Half of this is the block length: 320 gives blocks of 160 samples, 10 ms at 16000 samples
    // per second.
    cfg->wins = 320;
    cfg->channel = 0;
    cfg->rate = 16000;
    // max_1 and min_1 are the hard bounds of an output sample; max_2 and min_2 are the lower
    // levels beyond which the limiter scale is recomputed.
    cfg->max_1 = 32000;
    cfg->min_1 = -32000;
    cfg->max_2 = 30000;
    cfg->min_2 = -30000;
    cfg->f_win = 128;
    cfg->mix_type = 0;
    // Number of blocks a gain takes to travel between 1 and its target, give or take one step.
    cfg->scale_cnt = 20;
    cfg->micenr_thresh = 300.0f;
    cfg->micenr_cnt = 10;
    return 0;
}

int ysp_mix_speech_cfg_clean(ysp_mix_speech_cfg_t *cfg)
{
    free(cfg->mic_channel);
    free(cfg->mic_scale);
    free(cfg->scale_step);
    free(cfg->scale_given);
    cfg->mic_channel = nullptr;
    cfg->mic_scale = cfg->scale_step = cfg->scale_given = nullptr;
    cfg->n_mic_channel = 0;
    return 0;
}

// Zero passes here because it is the default before any channel is configured; cfg_fault later
// insists on at least 1.
static int channel_ok(int channel)
{
    if (channel < 0 || channel > YSP_MIX_SPEECH_MAX_CHANNEL) {
        ysp_debug("channel=%d invalid\n", channel);
        return 0;
    }
    return 1;
}

/* Targets and steps for cfg->channel: 1.0, the first given entries over
 * them, scaled to mean 1; steps in double. */
static int build_scale(ysp_mix_speech_cfg_t *cfg, const float *given, int n_given)
{
    const int n = cfg->channel;
    // At least one element is requested, since malloc(0) may return null and would be mistaken for
    // a failure.
    float *scale = (float *)malloc(sizeof(float) * (size_t)(n > 0 ? n : 1));
    float *step = (float *)malloc(sizeof(float) * (size_t)(n > 0 ? n : 1));
    if (!scale || !step) {
        free(scale);
        free(step);
        return -1;
    }
    float sum = 0.0f;
    for (int i = 0; i < n; ++i) {
        scale[i] = i < n_given ? given[i] : 1.0f;
        sum += scale[i];
    }
    // With 4 channels and one given entry of 2, the values 2, 1, 1, 1 sum to 5 and the factor is
    // 0.8, giving 1.6, 0.8, 0.8, 0.8. A zero sum yields entries that are not finite, which
    // cfg_fault refuses.
    const float factor = (float)n / sum;
    for (int i = 0; i < n; ++i) {
        scale[i] *= factor;
        // With scale_cnt 20, a target of 1.6 gets a step of 0.03 and a target of 0.8 a step of
        // 0.01.
        step[i] = (float)(fabs((double)scale[i] - 1.0) / cfg->scale_cnt);
    }
    // The old arrays go only after both new ones are complete, so a failed allocation leaves the
    // configuration as it was.
    free(cfg->mic_scale);
    free(cfg->scale_step);
    cfg->mic_scale = scale;
    cfg->scale_step = step;
    return 0;
}

int ysp_mix_speech_cfg_update_local(ysp_mix_speech_cfg_t *cfg, ysp_local_cfg_t *section)
{
    /* scale_cnt divides and micenr_cnt is counted down from: both are held
     * to what they can mean here. Sizes and levels are checked when a mixer
     * is made. */
    static const jrn_cfg_int_key<ysp_mix_speech_cfg_t> ints[] = {
        {"wins", &ysp_mix_speech_cfg_t::wins},
        {"channel", &ysp_mix_speech_cfg_t::channel, 0, YSP_MIX_SPEECH_MAX_CHANNEL},
        {"rate", &ysp_mix_speech_cfg_t::rate},
        {"max_1", &ysp_mix_speech_cfg_t::max_1},
        {"min_1", &ysp_mix_speech_cfg_t::min_1},
        {"max_2", &ysp_mix_speech_cfg_t::max_2},
        {"min_2", &ysp_mix_speech_cfg_t::min_2},
        {"f_win", &ysp_mix_speech_cfg_t::f_win},
        {"mix_type", &ysp_mix_speech_cfg_t::mix_type},
        {"scale_cnt", &ysp_mix_speech_cfg_t::scale_cnt, 1},
        {"micenr_cnt", &ysp_mix_speech_cfg_t::micenr_cnt, 0},
    };
    int ret = jrn_cfg_value_ints(section, cfg, ints);
    ysp_cfg_value_float(section, "micenr_thresh", &cfg->micenr_thresh);
    if (ret != 0)
        return -1;
    if (jrn_cfg_list<int, jrn_cfg_int_entry>(section, "mic_channel", &cfg->mic_channel, &cfg->n_mic_channel) <
        0)
        return -1;
    int n_given = 0;
    ret = jrn_cfg_list<float, jrn_cfg_float_entry>(section, "mic_scale", &cfg->scale_given, &n_given);
    if (ret < 0)
        return -1;
    // The stored count changes only when the list was found; the targets are built either way,
    // with 1 for channels that have no entry.
    if (ret > 0)
        cfg->n_mic_scale = (float)n_given;
    return build_scale(cfg, cfg->scale_given, (int)cfg->n_mic_scale);
}

int ysp_mix_speech_cfg_update(ysp_mix_speech_cfg_t *cfg)
{
    // A mic_channel list longer than channel raises it: channel 2 with four entries becomes 4. A
    // shorter list is left alone, as it just picks some of the captured channels.
    if (cfg->n_mic_channel > cfg->channel) {
        cfg->channel = cfg->n_mic_channel;
        if (!channel_ok(cfg->channel))
            return -1;
        /* The targets were sized by the count read before; rebuilt from the
         * same entries so that every buffer has one. */
        return build_scale(cfg, cfg->scale_given, (int)cfg->n_mic_scale);
    }
    return 0;
}

int ysp_mix_speech_cfg_update2(ysp_mix_speech_cfg_t *cfg, ysp_source_loader_t *)
{
    // The loader is ignored because these settings refer to no further files.
    return ysp_mix_speech_cfg_update(cfg);
}

ysp_mix_speech_cfg_t *ysp_mix_speech_cfg_new(const char *path)
{
    return jrn_cfg_new<ysp_mix_speech_cfg_t, ysp_mix_speech_cfg_init, ysp_mix_speech_cfg_clean,
                       ysp_mix_speech_cfg_update_local, ysp_mix_speech_cfg_update>(path);
}

int ysp_mix_speech_cfg_delete(ysp_mix_speech_cfg_t *cfg)
{
    if (cfg)
        ysp_main_cfg_delete(cfg->main_cfg);
    return 0;
}

ysp_mix_speech_cfg_t *ysp_mix_speech_cfg_new_bin(const char *pack)
{
    ysp_mbin_cfg_t *m =
        jrn_cfg_load_bin<ysp_mix_speech_cfg_t, ysp_mix_speech_cfg_init, ysp_mix_speech_cfg_clean,
                         ysp_mix_speech_cfg_update_local, ysp_mix_speech_cfg_update2>(pack, "./cfg");
    if (!m)
        return nullptr;
    ysp_mix_speech_cfg_t *cfg = (ysp_mix_speech_cfg_t *)m->cfg;
    // Stored in the configuration so that the matching delete can find the pack from the
    // configuration pointer alone.
    cfg->mbin_cfg = m;
    return cfg;
}

int ysp_mix_speech_cfg_delete_bin(ysp_mix_speech_cfg_t *cfg)
{
    if (cfg)
        ysp_mbin_cfg_delete(cfg->mbin_cfg);
    return 0;
}

// Selects channels 0 to n-1 in order and gives the first one weight s before scaling: n = 2 and s
// = 3 end as 1.5 and 0.5. Call it before a mixer is made from cfg, because the queues and gains
// are sized by channel at that moment.
int ysp_mix_speech_cfg_set_channel(ysp_mix_speech_cfg_t *cfg, int n, float s)
{
    if (!cfg || n < 1 || !channel_ok(n))
        return -1;
    int *chan = (int *)malloc(sizeof(int) * (size_t)n);
    if (!chan)
        return -1;
    for (int i = 0; i < n; ++i)
        chan[i] = i;
    const int old_channel = cfg->channel;
    // build_scale reads the count from cfg, so it is set beforehand and put back if the build
    // fails.
    cfg->channel = n;
    if (build_scale(cfg, &s, 1) != 0) {
        cfg->channel = old_channel;
        free(chan);
        return -1;
    }
    free(cfg->mic_channel);
    cfg->mic_channel = chan;
    cfg->n_mic_channel = n;
    return 0;
}

/* The name of the first field that would make the mixer index outside its
 * buffers or divide by zero; null when there is none. */
static const char *cfg_fault(const ysp_mix_speech_cfg_t *cfg)
{
    if (cfg->channel < 1 || cfg->channel > YSP_MIX_SPEECH_MAX_CHANNEL)
        return "channel";
    if (cfg->n_mic_channel < 1 || cfg->n_mic_channel > cfg->channel || !cfg->mic_channel)
        return "mic_channel";
    for (int i = 0; i < cfg->n_mic_channel; ++i)
        if (cfg->mic_channel[i] < 0 || cfg->mic_channel[i] >= cfg->channel)
            return "mic_channel";
    // Below 2, half a window would be 0 samples and the loop in feed would never end.
    if (cfg->wins < 2 || cfg->wins > YSP_MIX_SPEECH_MAX_WINS)
        return "wins";
    if (cfg->f_win < 1)
        return "f_win";
    // With max_2 at least 1 and min_2 at most -1, a sample that trips the limiter is never 0, so
    // dividing by it is defined and the new scale lies between 0 and 1.
    if (cfg->max_2 < 1)
        return "max_2";
    if (cfg->min_2 > -1)
        return "min_2";
    if (!cfg->mic_scale || !cfg->scale_step)
        return "mic_scale";
    float sum = 0.0f;
    for (int i = 0; i < cfg->channel; ++i) {
        if (!isfinite(cfg->mic_scale[i]))
            return "mic_scale";
        sum += cfg->mic_scale[i];
    }
    // Written as a negation so that a NaN sum is refused too.
    if (!(sum > 0.0f))
        return "mic_scale";
    return nullptr;
}

ysp_mix_speech_t *ysp_mix_speech_new(ysp_mix_speech_cfg_t *cfg)
{
    if (!cfg) {
        ysp_debug("cfg is null\n");
        return nullptr;
    }
    if (const char *field = cfg_fault(cfg)) {
        ysp_debug("%s invalid\n", field);
        return nullptr;
    }
    auto *mix = (ysp_mix_speech_t *)calloc(1, sizeof(ysp_mix_speech_t));
    if (!mix)
        return nullptr;
    // Set before the allocations, because deleting a half-built mixer reads the channel count
    // through cfg.
    mix->cfg = cfg;
    mix->fifo = ysp_strbufs_new(cfg->channel);
    /* Zeroed, so that a mix_type that skips mixing delivers silence first. */
    mix->mix_out = (short *)calloc((size_t)(cfg->wins / 2), sizeof(short));
    mix->gain = (float *)malloc(sizeof(float) * (size_t)cfg->channel);
    if (!mix->fifo || !mix->mix_out || !mix->gain) {
        ysp_mix_speech_delete(mix);
        return nullptr;
    }
    for (int i = 0; i < cfg->channel; ++i)
        mix->gain[i] = 1.0f;
    mix->sil_count = 0;
    // Starting silent keeps the gains at 1 until the first active block.
    mix->is_sil = 1;
    return mix;
}

int ysp_mix_speech_delete(ysp_mix_speech_t *mix)
{
    if (!mix)
        return 0;
    if (mix->fifo)
        ysp_strbufs_delete(mix->fifo, mix->cfg->channel);
    free(mix->mix_out);
    free(mix->gain);
    free(mix);
    return 0;
}

int ysp_mix_speech_start(ysp_mix_speech_t *)
{
    return 0;
}

int ysp_mix_speech_set_notify(ysp_mix_speech_t *mix, void *user, ysp_mix_speech_notify_f fn)
{
    // The callback receives the mixer's own output buffer, which the next block overwrites, so a
    // receiver that needs the samples later must copy them.
    mix->notify_ths = user;
    mix->notify = fn;
    return 0;
}

/* A float sum as an integer, truncated toward zero; beyond the int range it
 * saturates and NaN reads as 0, where a plain conversion is undefined. */
static inline int trunc_sample(float s)
{
    // The bound is 2 to the power 31, because INT_MAX itself has no exact float value.
    if (s >= 2147483648.0f)
        return INT_MAX;
    if (s <= -2147483648.0f)
        return INT_MIN;
    if (s != s)
        return 0;
    return (int)s;
}

static void ysp_mix_speech_norm_mix(ysp_mix_speech_t *mix, int h)
{
    const ysp_mix_speech_cfg_t *cfg = mix->cfg;
    const short *x0 = (const short *)mix->fifo[0]->data;
    float mean = 0.0f;
    for (int k = 0; k < h; ++k)
        mean += (float)x0[k];
    // Subtracting the mean keeps a constant offset from counting as activity. Samples alternating
    // between 20 and -20 have variance 400 and pass the default threshold of 300; at 10 and -10
    // the variance is 100 and they do not.
    mean /= (float)h;
    float var = 0.0f;
    for (int k = 0; k < h; ++k) {
        float d = (float)x0[k] - mean;
        var += d * d;
    }
    var /= (float)h;
    // An active block refills the countdown. With micenr_cnt 10, nine quiet blocks in a row still
    // count as active and the tenth switches to silence.
    if (var > cfg->micenr_thresh) {
        mix->is_sil = 0;
        mix->sil_count = cfg->micenr_cnt;
    } else if (!mix->is_sil && --mix->sil_count <= 0) {
        mix->is_sil = 1;
    }

    // A gain moves only when it is more than one step away, so it settles within a step of its
    // goal and does not swing around it. A target of exactly 1 has step 0 and stays put.
    for (int i = 0; i < cfg->channel; ++i) {
        const float step = cfg->scale_step[i];
        float &g = mix->gain[i];
        if (!mix->is_sil) {
            float d = g - cfg->mic_scale[i];
            if (d > step)
                g -= step;
            else if (d < -step)
                g += step;
        } else {
            double d = g - 1.0;
            if (d > step)
                g -= step;
            else if (d < -step)
                g += step;
        }
    }

    /* Only the filled queues are summed: one per mic_channel entry. */
    const int n = cfg->n_mic_channel;
    const short *x[YSP_MIX_SPEECH_MAX_CHANNEL];
    // Queue i holds the channel named by mic_channel[i], so gain i belongs to that list entry and
    // not to captured channel i. With the list 2, 0, the first gain scales captured channel 2.
    for (int i = 0; i < n; ++i)
        x[i] = (const short *)mix->fifo[i]->data;
    const float *gain = mix->gain;
    float f = g_limiter;
    for (int k = 0; k < h; ++k) {
        float sum = 0.0f;
        for (int i = 0; i < n; ++i)
            sum += gain[i] * (float)x[i][k];
        // The scale in force comes from earlier samples, so a sudden peak is first met by the hard
        // bounds. From f = 1, a sum of 40000 with the defaults sets f to 30000 / 40000 = 0.75 for
        // what follows, while this sample is cut to 32000.
        const int y0 = trunc_sample(f * sum);
        int y = y0;
        if (y0 > cfg->max_2) {
            f = (float)((double)cfg->max_2 / y0);
            y = y0 < cfg->max_1 ? y0 : cfg->max_1;
        } else if (y0 < cfg->min_2) {
            f = (float)((double)cfg->min_2 / y0);
            y = y0 > cfg->min_1 ? y0 : cfg->min_1;
        }
        mix->mix_out[k] = (short)y;
        // Closes 1/f_win of the gap to 1 on each sample: with 128, 0.75 becomes about 0.752. As
        // f_win is at least 1, the scale does not climb past 1.
        if (f < 1.0f)
            f = (float)(f + (1.0 - f) / cfg->f_win);
    }
    g_limiter = f;
}

int ysp_mix_speech_feed(ysp_mix_speech_t *mix, const short *data, int frames, int)
{
    // Frames are turned into bytes as an int below, two per sample, hence the upper limit.
    if (!mix || frames < 0 || (frames > 0 && !data) || frames > INT_MAX / 2)
        return -1;
    const ysp_mix_speech_cfg_t *cfg = mix->cfg;
    const int n = cfg->n_mic_channel;
    const size_t stride = (size_t)cfg->channel;
    if (frames > 0) {
        // Room is made in all n queues before anything is copied, so a failed allocation cannot
        // leave them holding different amounts.
        for (int i = 0; i < n; ++i)
            if (ysp_strbuf_expand(mix->fifo[i], frames * 2) != 0)
                return -1;
        for (int i = 0; i < n; ++i) {
            ysp_strbuf_t *q = mix->fifo[i];
            short *dst = (short *)(q->data + q->pos);
            // Starts at the wanted channel and skips a whole frame each time: channel 2 of 4 reads
            // samples 2, 6, 10 and so on.
            const short *src = data + cfg->mic_channel[i];
            for (int t = 0; t < frames; ++t)
                dst[t] = src[(size_t)t * stride];
            q->pos += frames * 2;
        }
    }
    const int h = cfg->wins / 2;
    // Testing the first queue is enough, as the n queues are filled and popped by equal amounts.
    // Feeding 400 frames into empty queues with wins 320 delivers two blocks of 160 and leaves 80
    // frames for the next call; the end flag is ignored, so such a rest is not flushed.
    while (mix->fifo[0]->pos >= h * 2) {
        if (cfg->mix_type == 0)
            ysp_mix_speech_norm_mix(mix, h);
        if (mix->notify)
            mix->notify(mix->notify_ths, mix->mix_out, h);
        // Popped last, because mixing reads the block from the front of the queues.
        ysp_strbufs_pop(mix->fifo, n, h * 2);
    }
    return 0;
}
