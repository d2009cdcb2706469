/*
 * Resamples interleaved 16-bit audio block by block with speexdsp. Init checks the settings
 * against the mode table, creates the resampler and writes a small header into the caller's
 * buffer, whose address becomes the handle. Run and Release accept a handle only while that header
 * carries the live magic. The resampler keeps filter history between blocks, so each stream needs
 * its own converter and its blocks in order.
 */
#include "src_linux.h"

#include <speex/speex_resampler.h>

#include <stdint.h>

#include <new>

namespace {

constexpr uint32_t live_magic = 0x53524331u; /* "SRC1" */
constexpr int quality = 5;
// Keeps the product in IaaSrc_Init small: 48000 * 48 is 2,304,000, well inside an int.
constexpr int max_src_arg = 48000;

struct Rates {
    int in_khz, out_khz;
};

// Indexed by mode, so the order of the rows is part of the interface.
constexpr Rates modes[] = {
    {8, 16},  {8, 32},  {8, 48},  {16, 8},  {16, 32}, {16, 48},
    {32, 8},  {32, 16}, {32, 48}, {48, 8},  {48, 16}, {48, 32},
};
constexpr int mode_count = sizeof modes / sizeof modes[0];

/* Lives at the start of the caller's work buffer. speexdsp allocates its
 * own state, so the buffer holds only this header and a pointer to it. */
struct Converter {
    uint32_t magic;
    int channels;
    int src_arg;
    spx_uint32_t out_frames_max;
    SpeexResamplerState *resampler;
};

bool valid(int mode, int channels, int src_arg, int in_khz)
{
    // The mode range is tested before it indexes the table. The input rate must agree with the
    // mode: mode 3 passes with 16 and is refused with 8.
    return mode >= 0 && mode < mode_count && modes[mode].in_khz == in_khz && (channels == 1 || channels == 2) &&
           src_arg >= 1 && src_arg <= max_src_arg;
}

Converter *converter(IaaSrc_Handle handle)
{
    // This reads the header, so the work buffer must still be allocated whenever a handle is
    // passed in.
    Converter *c = static_cast<Converter *>(handle);
    return c && c->magic == live_magic ? c : nullptr;
}

} // namespace

extern "C" {

unsigned int IaaSrc_GetBufferSize(int mode, int channels, int src_arg, int in_khz)
{
    return valid(mode, channels, src_arg, in_khz) ? sizeof(Converter) : 0;
}

IaaSrc_Handle IaaSrc_Init(char *work_buffer, const IaaSrc_Params *params)
{
    if (!work_buffer || !params || params->one != 1 ||
        !valid(params->mode, params->channels, params->src_arg, params->in_khz))
        return nullptr;
    const Rates r = modes[params->mode];
    int err = 0;
    SpeexResamplerState *rs = speex_resampler_init((spx_uint32_t)params->channels, (spx_uint32_t)r.in_khz * 1000,
                                                   (spx_uint32_t)r.out_khz * 1000, quality, &err);
    if (!rs || err != RESAMPLER_ERR_SUCCESS) {
        if (rs)
            speex_resampler_destroy(rs);
        return nullptr;
    }
    // The header is written only once the resampler exists, so a refused call leaves the work
    // buffer untouched.
    Converter *c = new (work_buffer) Converter;
    c->magic = live_magic;
    c->channels = params->channels;
    c->src_arg = params->src_arg;
    // Rounds up: 100 frames from 48 to 32 kHz give (3200 + 47) / 48 = 67.
    c->out_frames_max = (spx_uint32_t)((params->src_arg * r.out_khz + r.in_khz - 1) / r.in_khz);
    c->resampler = rs;
    return c;
}

int IaaSrc_Run(IaaSrc_Handle handle, const short *in, short *out, int *count)
{
    Converter *c = converter(handle);
    if (!c || !in || !out || !count)
        return -1;
    // speexdsp takes out_frames as the room available and replaces it with the frames written.
    spx_uint32_t in_frames = (spx_uint32_t)c->src_arg, out_frames = c->out_frames_max;
    if (speex_resampler_process_interleaved_int(c->resampler, in, &in_frames, out, &out_frames) !=
        RESAMPLER_ERR_SUCCESS)
        return -1;
    *count = (int)out_frames * c->channels;
    return 0;
}

int IaaSrc_Release(IaaSrc_Handle handle)
{
    Converter *c = converter(handle);
    if (!c)
        return -1;
    speex_resampler_destroy(c->resampler);
    c->resampler = nullptr;
    // With the magic cleared, a second Release or a late Run gets -1 as long as the buffer is
    // neither freed nor reused.
    c->magic = 0;
    return 0;
}

} // extern "C"
