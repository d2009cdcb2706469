/*
 * Cuts multichannel 16-bit audio into overlapping frames and delivers a spectrum per channel for
 * each. ysp_stft2_feed gathers samples in input, ysp_stft2_update transforms a frame into a
 * message taken from the hoard, and the notify callback receives it and hands it back through
 * ysp_stft2_push_msg. The configuration must pass through ysp_stft2_cfg_update before
 * ysp_stft2_new, since that is where hop is derived. The object keeps a pointer to the
 * configuration, which therefore has to outlive it.
 */
#include "ysp/core/fft/stft2.h"

#include "ysp/core/cfg_value.h"
#include "ysp/core/debug.h"
#include "ysp/core/rowarray.h"
#include "ysp/core/window.h"

#include <cmath>
#include <stdlib.h>
#include <string.h>

namespace {

const int kMaxFreeMsgs = 10;

/* The buffers hold win samples while the transform is 2 * 2^ceil(log2(win/2))
 * long, and the feed shifts by hop: anything else overruns or never advances. */
bool valid(const ysp_stft2_cfg_t *cfg)
{
    if (cfg->win < 2 || (cfg->win & (cfg->win - 1)) != 0) {
        ysp_debug("win %d is not a power of two >= 2\n", cfg->win);
        return false;
    }
    if (cfg->hop < 1 || cfg->hop > cfg->win) {
        ysp_debug("hop %d outside 1 .. win %d (overlap %f)\n", cfg->hop, cfg->win, cfg->overlap);
        return false;
    }
    if (cfg->channel < 0) {
        ysp_debug("channel %d is negative\n", cfg->channel);
        return false;
    }
    return true;
}

// The first flag set wins, in the order sine, Hamming, Hann, conj. Null means either that no flag
// is set or that the allocation failed; ysp_stft2_new tells the two apart with want_window.
float *window_of(const ysp_stft2_cfg_t *cfg)
{
    if (cfg->use_sine)
        return ysp_math_create_sine_window(cfg->win);
    if (cfg->use_hamming)
        return ysp_math_create_float_ham_window(cfg->win);
    if (cfg->use_hann)
        return ysp_math_create_hanning_window(cfg->win);
    if (cfg->use_conj_window)
        return ysp_math_create_conj_window(cfg->win);
    return nullptr;
}

void *msg_new(void *user)
{
    return ysp_stft2_msg_new((ysp_stft2_t *)user);
}

int msg_delete(void *user, void *msg)
{
    return ysp_stft2_msg_delete((ysp_stft2_t *)user, (ysp_stft2_msg_t *)msg);
}

} // namespace

int ysp_stft2_cfg_init(ysp_stft2_cfg_t *cfg)
{
    *cfg = ysp_stft2_cfg_t{};
    cfg->channel = 4;
    cfg->win = 512;
    // Outside the range valid accepts, so ysp_stft2_new refuses the configuration until the hop
    // has been computed.
    cfg->hop = 0;
    cfg->overlap = 0.75f;
    cfg->use_fftscale = 1;
    return 0;
}

int ysp_stft2_cfg_clean(ysp_stft2_cfg_t *)
{
    return 0;
}

// Leaves hop alone: a new win or overlap reaches it only through a later ysp_stft2_cfg_update.
int ysp_stft2_cfg_update_local(ysp_stft2_cfg_t *cfg, ysp_local_cfg_t *section)
{
    cfg->use_synthesis_window =
        ysp_cfg_value_switch(section, "use_synthesis_window", cfg->use_synthesis_window);
    cfg->use_fftscale = ysp_cfg_value_switch(section, "use_fftscale", cfg->use_fftscale);
    cfg->use_sine = ysp_cfg_value_switch(section, "use_sine", cfg->use_sine);
    cfg->use_hamming = ysp_cfg_value_switch(section, "use_hamming", cfg->use_hamming);
    cfg->use_hann = ysp_cfg_value_switch(section, "use_hann", cfg->use_hann);
    cfg->use_conj_window = ysp_cfg_value_switch(section, "use_conj_window", cfg->use_conj_window);
    ysp_cfg_value_int(section, "channel", &cfg->channel);
    ysp_cfg_value_int(section, "win", &cfg->win);
    ysp_cfg_value_float(section, "overlap", &cfg->overlap);
    return 0;
}

int ysp_stft2_cfg_update(ysp_stft2_cfg_t *cfg)
{
    const float hop = (float)cfg->win * (1 - cfg->overlap);
    /* Range-check before converting: a huge or NaN product has no int value. */
    cfg->hop = hop >= 1 && hop < (float)cfg->win + 1 ? (int)hop : 0;
    return valid(cfg) ? 0 : -1;
}

ysp_stft2_t *ysp_stft2_new(ysp_stft2_cfg_t *cfg)
{
    if (!valid(cfg))
        return nullptr;
    ysp_stft2_t *s = (ysp_stft2_t *)calloc(1, sizeof(ysp_stft2_t));
    if (!s)
        return nullptr;
    // Kept by reference: win, hop and channel are read again on each feed, and channel once more
    // when the input rows are deleted.
    s->cfg = cfg;
    s->nbin = cfg->win / 2 + 1;
    ysp_hoard_init2(&s->msg_hoard, 0, kMaxFreeMsgs, msg_new, msg_delete, s);
    s->input = ysp_float_new_p2(cfg->channel, cfg->win);
    // ysp_rfft_new doubles the size it is given, so 256 yields the 512-point transform that a win
    // of 512 needs.
    s->rfft = ysp_rfft_new(cfg->win / 2);
    s->window = window_of(cfg);
    // Without a window the spectrum stays unscaled even when use_fftscale is set.
    s->scale = s->window && cfg->use_fftscale ? (float)(1.0 / std::sqrt((double)cfg->win)) : 1.0f;
    s->fft = (float *)calloc(cfg->win, sizeof(float));
    s->frame = (float *)calloc(cfg->win, sizeof(float));
    const bool want_window = cfg->use_sine || cfg->use_hamming || cfg->use_hann || cfg->use_conj_window;
    if (!s->input || !s->rfft || !s->fft || !s->frame || (want_window && !s->window)) {
        ysp_debug("out of memory for win %d, %d channels\n", cfg->win, cfg->channel);
        ysp_stft2_delete(s);
        return nullptr;
    }
    return s;
}

int ysp_stft2_delete(ysp_stft2_t *s)
{
    if (!s)
        return 0;
    // msg_delete reads nbin through the user pointer, so the hoard has to go before s is freed.
    ysp_hoard_clean(&s->msg_hoard);
    ysp_float_delete_p2(s->input, s->cfg->channel);
    ysp_rfft_delete(s->rfft);
    free(s->window);
    free(s->fft);
    free(s->frame);
    free(s);
    return 0;
}

// Old samples may stay in input: the next feed writes from position 0, and a final short frame is
// zeroed past pos.
int ysp_stft2_reset(ysp_stft2_t *s)
{
    s->pos = 0;
    s->samples = 0;
    return 0;
}

int ysp_stft2_set_notify(ysp_stft2_t *s, void *user, ysp_stft2_notify_f notify)
{
    s->user = user;
    s->notify = notify;
    return 0;
}

ysp_stft2_msg_t *ysp_stft2_msg_new(ysp_stft2_t *s)
{
    ysp_stft2_msg_t *msg = (ysp_stft2_msg_t *)calloc(1, sizeof(ysp_stft2_msg_t));
    if (!msg)
        return nullptr;
    msg->fft = ysp_complex_new_p2(s->nbin, s->cfg->channel);
    if (!msg->fft) {
        free(msg);
        return nullptr;
    }
    msg->flag = 0;
    return msg;
}

int ysp_stft2_msg_delete(ysp_stft2_t *s, ysp_stft2_msg_t *msg)
{
    ysp_complex_delete_p2(msg->fft, s->nbin);
    free(msg);
    return 0;
}

int ysp_stft2_push_msg(ysp_stft2_t *s, ysp_stft2_msg_t *msg)
{
    return ysp_hoard_push(&s->msg_hoard, msg);
}

int ysp_stft2_update(ysp_stft2_t *s, int is_end)
{
    ysp_stft2_msg_t *msg = (ysp_stft2_msg_t *)ysp_hoard_pop(&s->msg_hoard);
    if (!msg) {
        ysp_debug("no memory for a frame message\n");
        return -1;
    }
    const int win = s->cfg->win, half = win / 2;
    // Stream position of input[c][0]. With win 512 and hop 128 the second frame is complete at 640
    // samples, so it starts at 640 - 512 = 128.
    msg->start_sample = s->samples - s->pos;
    msg->start = (float)msg->start_sample;
    const float *f = s->fft;
    const float sc = s->scale;
    ysp_complex_t **out = msg->fft;
    for (int c = 0; c < s->cfg->channel; ++c) {
        const float *x = s->input[c];
        // The product goes to frame and not back into input, because the last win - hop samples
        // are windowed afresh in the next frame.
        if (s->window) {
            for (int j = 0; j < win; ++j)
                s->frame[j] = s->window[j] * x[j];
            x = s->frame;
        }
        ysp_rfft_process_fft(s->rfft, s->fft, x);
        /* Times exactly 1 changes no value, so one loop serves both scales. */
        out[0][c] = {sc * f[0], 0.0f};
        // The transform stores the negated imaginary part at half + k, so the sign is turned back
        // here; bins 0 and half are purely real.
        for (int k = 1; k < half; ++k)
            out[k][c] = {sc * f[k], -(sc * f[half + k])};
        out[half][c] = {sc * f[half], 0.0f};
    }
    if (s->notify)
        s->notify(s->user, msg, s->pos, is_end);
    else
        ysp_stft2_push_msg(s, msg); /* nobody would ever give it back */
    return 0;
}

int ysp_stft2_feed(ysp_stft2_t *s, short **data, int len, int is_end)
{
    const int win = s->cfg->win, hop = s->cfg->hop, channels = s->cfg->channel;
    for (int i = 0; i < len;) {
        // pos stays below win between rounds, so n is at least 1. Feeding 700 samples from empty
        // with win 512 and hop 128 takes 512, 128 and 60, emits two frames and leaves pos at 444.
        const int n = win - s->pos < len - i ? win - s->pos : len - i;
        for (int c = 0; c < channels; ++c) {
            float *dst = s->input[c] + s->pos;
            const short *src = data[c] + i;
            for (int j = 0; j < n; ++j)
                dst[j] = src[j] * 3.0517578e-05f;
        }
        s->pos += n;
        s->samples += n;
        i += n;
        if (s->pos >= win) {
            ysp_stft2_update(s, 0);
            // Only after the update, which needs the full pos for the start sample and the
            // callback.
            s->pos -= hop;
            // Source and destination overlap when hop is less than half of win, hence memmove.
            for (int c = 0; c < channels; ++c)
                memmove(s->input[c], s->input[c] + hop, (size_t)(win - hop) * sizeof(float));
        }
    }
    if (is_end) {
        // Nothing is buffered, so the listener gets the end of the stream as a null message.
        if (s->pos < 1) {
            if (s->notify)
                s->notify(s->user, nullptr, 0, is_end);
        } else {
            // The tail past pos may hold samples of earlier frames. The callback still receives
            // the unpadded count in pos.
            for (int c = 0; c < channels; ++c)
                memset(s->input[c] + s->pos, 0, (size_t)(win - s->pos) * sizeof(float));
            ysp_stft2_update(s, 1);
        }
        // samples keeps counting, so later frames carry on the same time line unless
        // ysp_stft2_reset is called.
        s->pos = 0;
    }
    return 0;
}
