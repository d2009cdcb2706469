#include "bsp_uac.h"

#include "uac_internal.h"

#include "src_linux.h"

#include <limits.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <new>

using uacbridge::say;

namespace {

/* The library's own pair; card and device unused. */
BSP_UacDev_t global_pair;

constexpr uint32_t period_frames = 1024;

/* The pair's common shape: 2 channels at 48 kHz in 4 periods. The library's
 * pair looks the gadget card up, a caller's record brings its own. */
int open_fixed_pair(BSP_UacDev_t *dev, bool own_card, uint32_t playback_flags)
{
    if (dev->inited)
        return 0;
    dev->out_handle = nullptr;
    dev->in_handle = nullptr;
    auto config = own_card ? ST_UAC_Config_m : ST_UAC_Config;
    ST_UAC_Config_t cfg{};
    cfg.card = dev->card;
    cfg.device = dev->device;
    config(&cfg, playback_flags, 2, 48000, period_frames, 4, PCM_FORMAT_S16_LE);
    int ret = ST_UAC_Init(&dev->out_handle, &cfg);
    if (ret != 0) {
        say("ST_UAC_Init PCM_OUT failed. s32Ret =%x \n", (unsigned)ret);
        return -1;
    }
    config(&cfg, PCM_IN, 2, 48000, period_frames, 4, PCM_FORMAT_S16_LE);
    ret = ST_UAC_Init(&dev->in_handle, &cfg);
    if (ret != 0)
        say("ST_UAC_Init PCM_IN failed. s32Ret =%x \n", (unsigned)ret);
    dev->inited = 1;
    return 0;
}

/* A handle the stream layer refuses is still open (or not ours): it stays
 * in the record, reported, for the caller to deal with. */
int close_one(ST_UAC_Handle_t **handle, const char *which)
{
    if (!*handle)
        return 0;
    int ret = ST_UAC_Uninit(*handle);
    if (ret != 0) {
        say("ST_UAC_Uninit %s failed, handle %p kept\n", which, (void *)*handle);
        return ret;
    }
    *handle = nullptr;
    return ret;
}

int close_pair(BSP_UacDev_t *dev, bool capture_first)
{
    if (!dev->inited)
        return 0;
    auto in = [dev] { return close_one(&dev->in_handle, "PCM_IN"); };
    auto out = [dev] { return close_one(&dev->out_handle, "PCM_OUT"); };
    int ret = capture_first ? in() | out() : out() | in();
    dev->inited = 0;
    return ret;
}

int send(BSP_UacDev_t *dev, void *data, uint32_t bytes)
{
    if (!dev->inited || !dev->out_handle)
        return -1;
    ST_UAC_Frame_t frame = {0, data, bytes};
    return ST_UAC_SendFrame(dev->out_handle, &frame);
}

int get(BSP_UacDev_t *dev, void *data, uint32_t len)
{
    if (!dev->inited || !dev->in_handle)
        return -1;
    ST_UAC_Frame_t frame = {0, data, len};
    if (ST_UAC_GetFrame(dev->in_handle, &frame) != 0)
        return 0;
    return (int)frame.bytes;
}

/* One stream of a negotiated pair: period 1024, two periods per channel. */
int open_stream(const BSP_UacDev_t *dev, ST_UAC_Handle_t **handle, uint32_t flags, int channels, int rate)
{
    ST_UAC_Config_t cfg{};
    cfg.card = dev->card;
    cfg.device = dev->device;
    ST_UAC_Config_m(&cfg, flags, (uint32_t)channels, (uint32_t)rate, period_frames, 2 * (uint32_t)channels,
                    PCM_FORMAT_S16_LE);
    return ST_UAC_Init(handle, &cfg);
}

bool in_rate_band(int rate)
{
    int khz = rate / 1000;
    return rate >= 0 && (khz == 8 || khz == 16 || khz == 32 || khz == 48);
}

/* The host's playback format is listed under each "Playback" heading up to
 * the next "Capture"; its capture format under the first "Capture" to the
 * end. Short reads split long lines: a key and its number count only when
 * they fall in the same piece. */
void read_status(FILE *f, int direction, BSP_UacStatus_t *status)
{
    int *channels = direction == 1 ? &status->out_channels : &status->in_channels;
    int *rate = direction == 1 ? &status->out_rate : &status->in_rate;
    *channels = 0;
    *rate = 0;
    bool counting = false;
    char line[32];
    while (fgets(line, sizeof line, f)) {
        if (direction == 1) {
            if (strstr(line, "Playback")) {
                counting = true;
                continue;
            }
            if (strstr(line, "Capture")) {
                counting = false;
                continue;
            }
        } else if (!counting) {
            counting = strstr(line, "Capture") != nullptr;
            continue;
        }
        if (counting) {
            _BSP_UAC_GetValue(line, channels, "Channel");
            _BSP_UAC_GetValue(line, rate, "Rate");
        }
    }
}

} // namespace

extern "C" {

int BSP_UacInit(void) { return open_fixed_pair(&global_pair, false, PCM_NONBLOCK); }

int BSP_UacDeinit(void) { return close_pair(&global_pair, false); }

int BSP_UacSendFrame(BSP_UacFrame_t frame) { return send(&global_pair, frame.data, frame.bytes); }

int BSP_UacGetFrame(void *data, uint32_t len) { return get(&global_pair, data, len); }

int BSP_UacInit_m(BSP_UacDev_t *dev) { return dev ? open_fixed_pair(dev, true, PCM_OUT) : -1; }

int BSP_UacDeinit_m(BSP_UacDev_t *dev) { return dev ? close_pair(dev, true) : -1; }

int BSP_UacSendFrame_m(BSP_UacDev_t *dev, void *data, uint32_t bytes) { return dev ? send(dev, data, bytes) : -1; }

int BSP_UacGetFrame_m(BSP_UacDev_t *dev, void *data, uint32_t len) { return dev ? get(dev, data, len) : -1; }

int BSP_UacInit_s(BSP_UacDev_t *dev, const BSP_UacStatus_t *wanted, BSP_UacStatus_t *actual)
{
    if (!dev || !wanted || !actual)
        return -1;
    if (dev->inited)
        return 0;
    dev->out_handle = nullptr;
    dev->in_handle = nullptr;
    *actual = *wanted;

    if (wanted->out_channels && wanted->out_rate &&
        open_stream(dev, &dev->out_handle, PCM_OUT, wanted->out_channels, wanted->out_rate) != 0 &&
        _BSP_UacGetCardStatus(1, dev->card, actual) == 0) {
        int ret = open_stream(dev, &dev->out_handle, PCM_OUT, actual->out_channels, actual->out_rate);
        if (ret != 0)
            say("ST_UAC_Init PCM_OUT failed. s32Ret =%x \n", (unsigned)ret);
    }

    if (open_stream(dev, &dev->in_handle, PCM_IN, wanted->in_channels, wanted->in_rate) != 0) {
        if (_BSP_UacGetCardStatus(0, dev->card, actual) != 0) {
            int ret = open_stream(dev, &dev->in_handle, PCM_IN, 1, 16000);
            say("ST_UAC_Init PCM_IN Reconfig. s32Ret =%x \n", (unsigned)ret);
            if (ret == 0) {
                actual->in_channels = 1;
                actual->in_rate = 16000;
                dev->inited = 1;
                return 0;
            }
            if (_BSP_UacGetCardStatus(0, dev->card, actual) != 0) {
                close_one(&dev->out_handle, "PCM_OUT"); /* the record stays closed: leave nothing open */
                return -1;
            }
        }
        int ret = open_stream(dev, &dev->in_handle, PCM_IN, actual->in_channels, actual->in_rate);
        if (ret != 0) {
            say("ST_UAC_Init PCM_IN failed. s32Ret =%x \n", (unsigned)ret);
            close_one(&dev->out_handle, "PCM_OUT");
            return -1;
        }
    }
    dev->inited = 1;
    return 0;
}

int _BSP_UacGetCardStatus(int direction, int card, BSP_UacStatus_t *status)
{
    if (!status || (direction != 0 && direction != 1))
        return -1;
    char path[512];
    snprintf(path, sizeof path, "%s/card%d/stream0", uacbridge::proc_root, card);
    FILE *f = fopen(path, "r");
    if (!f) {
        say("file %s not exist!\n", path);
        return -1;
    }
    read_status(f, direction, status);
    fclose(f);
    if (direction == 1 && (!status->out_channels || !status->out_rate)) {
        say("Playback status not support!\n");
        return -1;
    }
    if (direction == 0 && (!status->in_channels || !status->in_rate)) {
        say("Capture status not support!\n");
        return -1;
    }
    return 0;
}

int _BSP_UAC_GetValue(const char *line, int *value, const char *key)
{
    if (!line || !value || !key)
        return -1;
    const char *p = strstr(line, key);
    if (!p)
        return -1;
    constexpr int max_numbers = 8;
    for (int numbers = 0; *p && numbers < max_numbers;) {
        if (*p < '0' || *p > '9') {
            ++p;
            continue;
        }
        long long n = 0;
        for (; *p >= '0' && *p <= '9'; ++p)
            if (n <= INT_MAX)
                n = n * 10 + (*p - '0');
        ++numbers;
        if (n <= INT_MAX && _BSP_UAC_CheckValue((int)n, key) == 0)
            *value = (int)n;
    }
    return 0;
}

int _BSP_UAC_CheckValue(int value, const char *key)
{
    if (key && strcmp(key, "Channel") == 0)
        return value == 1 || value == 2 ? 0 : -1;
    if (key && strcmp(key, "Rate") == 0)
        return in_rate_band(value) ? 0 : -1;
    return 0;
}

namespace {

/* At the start of the work buffer, the vendor's part after it: what one
 * conversion made beyond what the caller's block holds, handed out first
 * next call. */
struct SrcCarry {
    int capacity;  /* samples one conversion may make */
    int limit;     /* samples one call hands out */
    int store;     /* samples the carry holds, one conversion included */
    int pending = 0;
    unsigned long long dropped = 0;
    short *samples() { return reinterpret_cast<short *>(this + 1); }
};

SrcCarry *carry_of(const BSP_UacSrc_t *src) { return reinterpret_cast<SrcCarry *>(src->work_buffer); }

/* Whether a count going from before to after reached a power of two on
 * the way: the drop message's 1, 2, 4, 8, ... */
bool passes_power_of_two(unsigned long long before, unsigned long long after)
{
    return after > before && (1ull << (63 - __builtin_clzll(after))) > before;
}

/* Samples a caller's block held before the capacity existed: from the
 * rates in Hz, ceil(src_arg * out_rate / in_rate) * channels. */
long long hz_rule_samples(const BSP_UacSrc_t &src)
{
    const long long frames = ((long long)src.src_arg * src.out_rate + src.in_rate - 1) / src.in_rate;
    return frames * src.channels;
}

} // namespace

int _BSP_UacSrcCheck(BSP_UacSrc_t *src)
{
    if (!src) {
        say("null ptr!\n");
        return -1;
    }
    if (!in_rate_band(src->in_rate)) {
        say("not support input rate\n");
        return -1;
    }
    if (!in_rate_band(src->out_rate)) {
        say("not support output rate\n");
        return -1;
    }
    if (src->channels != 1 && src->channels != 2) {
        say("invalid channel!\n");
        return -1;
    }
    return 0;
}

int _BSP_GetConvertMode(int in_khz, int out_khz)
{
    static const struct {
        int in_khz, out_khz;
    } modes[] = {
        {8, 16},  {8, 32},  {8, 48},  {16, 8},  {16, 32}, {16, 48},
        {32, 8},  {32, 16}, {32, 48}, {48, 8},  {48, 16}, {48, 32},
    };
    for (int mode = 0; mode < (int)(sizeof modes / sizeof modes[0]); ++mode)
        if (modes[mode].in_khz == in_khz && modes[mode].out_khz == out_khz)
            return mode;
    say("not support convert mode!\n");
    return -1;
}

int BSP_UacSrcInit(BSP_UacSrc_t *src)
{
    if (_BSP_UacSrcCheck(src) != 0)
        return -1;
    /* Set up twice would lose the first converter and its buffer. */
    if (src->handle || src->work_buffer) {
        say("converter already set up!\n");
        return -1;
    }
    const int in_khz = src->in_rate / 1000;
    const int mode = _BSP_GetConvertMode(in_khz, src->out_rate / 1000);
    if (mode < 0)
        return -1;
    const int capacity = BSP_UacSrcOutCapacity(src);
    if (capacity < 0)
        return -1;
    const unsigned long long store = 2ull * (unsigned)capacity;
    const unsigned long long align = alignof(max_align_t);
    const unsigned long long vendor_at = (sizeof(SrcCarry) + store * sizeof(short) + align - 1) / align * align;
    const unsigned long long bytes = vendor_at + IaaSrc_GetBufferSize(mode, src->channels, src->src_arg, in_khz);
    src->work_buffer = bytes <= SIZE_MAX && store <= INT_MAX ? (char *)malloc((size_t)bytes) : nullptr;
    if (!src->work_buffer) {
        say("malloc workingbufptr failed!\n");
        return -1;
    }
    IaaSrc_Params params = {in_khz, mode, 1, src->channels, src->src_arg};
    src->handle = IaaSrc_Init(src->work_buffer + vendor_at, &params);
    if (!src->handle) {
        say("IaaSrc init failed!\n");
        /* the caller gives up on -1 and would never free it */
        free(src->work_buffer);
        src->work_buffer = nullptr;
        return -1;
    }
    SrcCarry *c = new (src->work_buffer) SrcCarry;
    c->capacity = capacity;
    c->limit = (int)std::min<long long>(hz_rule_samples(*src), capacity);
    c->store = (int)store;
    return 0;
}

int BSP_UacSrcProcess(BSP_UacSrc_t *src, const short *in, short *out)
{
    /* Without a converter or an output there is nothing the vendor's call
     * could safely do. */
    if (!src || !in || !out || !src->handle) {
        say("null input ptr!\n");
        return -1;
    }
    SrcCarry *c = carry_of(src);
    short *held = c->samples();
    /* Room for one whole block behind what is held: a caller that takes
     * less than the converter makes (a rate off its band's exact value)
     * loses the oldest it has not taken, never memory. */
    const int room = c->store - c->capacity;
    if (c->pending > room) {
        const int drop = c->pending - room;
        memmove(held, held + drop, (size_t)room * sizeof(short));
        c->pending = room;
        const unsigned long long before = c->dropped;
        c->dropped += (unsigned long long)drop;
        if (passes_power_of_two(before, c->dropped))
            say("converter ahead of its reader, oldest samples dropped: %llu\n", c->dropped);
    }
    int count = 0;
    if (IaaSrc_Run(src->handle, in, held + c->pending, &count) != 0)
        return -1;
    if (count < 0 || count > c->capacity) {
        say("IaaSrc run gave %d samples\n", count);
        return -1;
    }
    c->pending += count;
    const int n = std::min(c->pending, c->limit);
    memcpy(out, held, (size_t)n * sizeof(short));
    c->pending -= n;
    memmove(held, held + n, (size_t)c->pending * sizeof(short));
    return n;
}

int BSP_UacSrcOutCapacity(const BSP_UacSrc_t *src)
{
    BSP_UacSrc_t rec = src ? *src : BSP_UacSrc_t{};
    if (_BSP_UacSrcCheck(src ? &rec : nullptr) != 0)
        return -1;
    const int in_khz = rec.in_rate / 1000, out_khz = rec.out_rate / 1000;
    if (_BSP_GetConvertMode(in_khz, out_khz) < 0)
        return -1;
    if (rec.src_arg < 1) {
        say("invalid src_arg!\n");
        return -1;
    }
    const long long frames = ((long long)rec.src_arg * out_khz + in_khz - 1) / in_khz;
    const long long samples = frames * rec.channels;
    if (samples > INT_MAX) {
        say("invalid src_arg!\n");
        return -1;
    }
    return (int)samples;
}

long long BSP_UacSrcDropped(const BSP_UacSrc_t *src)
{
    if (!src) {
        say("null ptr!\n");
        return -1;
    }
    if (!src->handle || !src->work_buffer) {
        say("converter not set up!\n");
        return -1;
    }
    return (long long)carry_of(src)->dropped;
}

int BSP_UacSrcDeinit(BSP_UacSrc_t *src)
{
    if (!src) {
        say("null ptr!\n");
        return -1;
    }
    if (src->handle && IaaSrc_Release(src->handle) != 0) {
        say("IaaSrc release failed!\n");
        return -1;
    }
    src->handle = nullptr;
    free(src->work_buffer);
    src->work_buffer = nullptr;
    return 0;
}

} // extern "C"
