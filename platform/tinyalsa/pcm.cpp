/*
 * Implements the pcm_* C interface on alsa-lib. pcm_open allocates a record, opens the device,
 * applies hardware then software parameters, prepares the stream and stores the handle only once
 * all of that worked, so a null handle marks a record that carries an error text instead of a
 * stream. Transfers run through with_recovery, which prepares the stream again after an xrun or
 * suspend; the mapped ones loop over it in move_all. Device calls go through the shared ops
 * pointer, which set_alsa_ops swaps.
 */
#include "pcm_internal.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>

namespace tinyalsa {

// Initialised by position, so the order must match the fields of alsa_ops. Neighbours such as
// prepare, start and drop share a signature, and swapping them would still compile.
const alsa_ops alsa_lib = {
    snd_pcm_open,
    snd_pcm_close,
    snd_pcm_hw_params_malloc,
    snd_pcm_hw_params_free,
    snd_pcm_hw_params_any,
    snd_pcm_hw_params_set_access,
    snd_pcm_hw_params_set_format,
    snd_pcm_hw_params_set_channels,
    snd_pcm_hw_params_set_rate_resample,
    snd_pcm_hw_params_set_rate,
    snd_pcm_hw_params_set_period_size,
    snd_pcm_hw_params_set_periods,
    snd_pcm_hw_params,
    snd_pcm_sw_params_malloc,
    snd_pcm_sw_params_free,
    snd_pcm_sw_params_current,
    snd_pcm_sw_params_set_avail_min,
    snd_pcm_sw_params_set_start_threshold,
    snd_pcm_sw_params_set_stop_threshold,
    snd_pcm_sw_params_set_silence_threshold,
    snd_pcm_sw_params,
    snd_pcm_prepare,
    snd_pcm_start,
    snd_pcm_drop,
    snd_pcm_state,
    snd_pcm_writei,
    snd_pcm_readi,
    snd_pcm_mmap_writei,
    snd_pcm_mmap_readi,
    snd_strerror,
};

// One pointer for the whole process: a swap also affects streams already open, since a record
// keeps its handle but not its table.
static const alsa_ops *ops = &alsa_lib;

const alsa_ops *set_alsa_ops(const alsa_ops *next)
{
    const alsa_ops *prev = ops;
    // ops is never null after this, so call sites need no check. Only the pointer is kept: a table
    // must outlive the time it is installed.
    ops = next ? next : &alsa_lib;
    return prev;
}

} // namespace tinyalsa

using tinyalsa::ops;

namespace {

/* Handed out when even the record cannot be allocated, so that callers can
 * rely on pcm_open never returning null. */
struct pcm out_of_memory = {nullptr, 0, {}, 0, "cannot allocate the stream record"};

__attribute__((format(printf, 2, 3))) void set_error(struct pcm *pcm, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    // Longer text is cut to 127 characters and still terminated.
    vsnprintf(pcm->error, sizeof pcm->error, fmt, ap);
    va_end(ap);
}

bool to_alsa_format(enum pcm_format format, snd_pcm_format_t *out)
{
    // Indexed by the value of enum pcm_format, so the entries must stay in the order of that enum.
    static const snd_pcm_format_t table[PCM_FORMAT_MAX] = {
        SND_PCM_FORMAT_S16_LE,  SND_PCM_FORMAT_S32_LE, SND_PCM_FORMAT_S8,
        SND_PCM_FORMAT_S24_LE,  SND_PCM_FORMAT_S24_3LE, SND_PCM_FORMAT_S16_BE,
        SND_PCM_FORMAT_S24_BE,  SND_PCM_FORMAT_S24_3BE, SND_PCM_FORMAT_S32_BE,
    };
    if (format < 0 || format >= PCM_FORMAT_MAX)
        return false;
    *out = table[format];
    return true;
}

// Saturates instead of wrapping: 4294967296 becomes 4294967295, not 0.
unsigned int clamp_frames(unsigned long long frames)
{
    return frames > 0xFFFFFFFFull ? 0xFFFFFFFFu : (unsigned int)frames;
}

/* Each step names itself in the error text when the device refuses it. */
bool step(struct pcm *pcm, int err, const char *what)
{
    // Positive results count as success too. Callers chain steps with &&, so the first refusal
    // ends the chain and its text is the one kept.
    if (err >= 0)
        return true;
    set_error(pcm, "cannot set %s: %s", what, ops->strerror(err));
    return false;
}

bool set_hw_params(struct pcm *pcm, snd_pcm_t *h, snd_pcm_format_t format)
{
    snd_pcm_hw_params_t *hw = nullptr;
    if (ops->hw_params_malloc(&hw) < 0) {
        set_error(pcm, "cannot allocate hw params");
        return false;
    }
    const struct pcm_config &c = pcm->config;
    snd_pcm_access_t access =
        (pcm->flags & PCM_MMAP) ? SND_PCM_ACCESS_MMAP_INTERLEAVED : SND_PCM_ACCESS_RW_INTERLEAVED;
    // hw_params_any must come first, as it opens the full range that each later call narrows.
    // Direction 0 asks for the exact value, and with resampling off the rate has to be one the
    // hardware runs at. Nothing reaches the device until the final hw_params installs the set.
    bool ok = step(pcm, ops->hw_params_any(h, hw), "hw params") &&
              step(pcm, ops->hw_params_set_access(h, hw, access), "access") &&
              step(pcm, ops->hw_params_set_format(h, hw, format), "format") &&
              step(pcm, ops->hw_params_set_channels(h, hw, c.channels), "channels") &&
              step(pcm, ops->hw_params_set_rate_resample(h, hw, 0), "resampling off") &&
              step(pcm, ops->hw_params_set_rate(h, hw, c.rate, 0), "rate") &&
              step(pcm, ops->hw_params_set_period_size(h, hw, c.period_size, 0), "period size") &&
              step(pcm, ops->hw_params_set_periods(h, hw, c.period_count, 0), "period count") &&
              step(pcm, ops->hw_params(h, hw), "hw params");
    // The chain only records its result, so success and failure both free the container here.
    ops->hw_params_free(hw);
    return ok;
}

// Zero thresholds are replaced by defaults in pcm->config itself, so pcm_get_config shows what was
// applied. With 4 periods of 1024 frames the buffer is 4096: playback starts at 2048 and stops at
// 4096, capture starts at 1 and stops at 40960.
bool set_sw_params(struct pcm *pcm, snd_pcm_t *h)
{
    struct pcm_config &c = pcm->config;
    const bool capture = pcm->flags & PCM_IN;
    // Widened before multiplying: 65536 * 65536 stays 4294967296 instead of wrapping to 0 in 32
    // bits.
    const unsigned long long buffer = (unsigned long long)c.period_size * c.period_count;
    if (!c.start_threshold)
        c.start_threshold = capture ? 1 : clamp_frames(buffer / 2);
    if (!c.stop_threshold)
        c.stop_threshold = clamp_frames(capture ? buffer * 10 : buffer);
    /* alsa-lib refuses a silence threshold of the whole buffer, which the
     * kernel would take; one frame less fills the same silence. */
    if (buffer && c.silence_threshold >= buffer)
        c.silence_threshold = clamp_frames(buffer - 1);

    snd_pcm_sw_params_t *sw = nullptr;
    if (ops->sw_params_malloc(&sw) < 0) {
        set_error(pcm, "cannot allocate sw params");
        return false;
    }
    // Loads the current values first, so settings not named below keep them.
    bool ok = step(pcm, ops->sw_params_current(h, sw), "sw params") &&
              step(pcm, ops->sw_params_set_avail_min(h, sw, c.period_size), "avail min") &&
              step(pcm, ops->sw_params_set_start_threshold(h, sw, c.start_threshold), "start threshold") &&
              step(pcm, ops->sw_params_set_stop_threshold(h, sw, c.stop_threshold), "stop threshold") &&
              step(pcm, ops->sw_params_set_silence_threshold(h, sw, c.silence_threshold),
                   "silence threshold") &&
              step(pcm, ops->sw_params(h, sw), "sw params");
    ops->sw_params_free(sw);
    return ok;
}

bool is_capture(const struct pcm *pcm) { return pcm->flags & PCM_IN; }

/* One transfer with the recovery every transfer shares: an xrun or suspend
 * prepares the stream and tries again, a bounded number of times. Capture is
 * started here, because a start threshold above the read size would
 * otherwise never start it. */
template <typename Move>
int with_recovery(struct pcm *pcm, Move move)
{
    // With max_restarts at 8, the stream is prepared at most eight times and the ninth failed
    // transfer is returned.
    for (int restarts = 0;; ++restarts) {
        // Checked on every round, because the prepare below puts a capture stream back into this
        // state.
        if (is_capture(pcm) && ops->state(pcm->handle) == SND_PCM_STATE_PREPARED) {
            int err = ops->start(pcm->handle);
            if (err < 0)
                return err;
        }
        snd_pcm_sframes_t moved = move();
        if (moved >= 0)
            return (int)moved;
        // Counted even when the error is then returned; suspends are not counted.
        if (moved == -EPIPE)
            ++pcm->xruns;
        // Other errors go straight back to the caller. Under PCM_NORESTART xruns and suspends do
        // too, and the caller has to prepare the stream itself.
        if ((moved != -EPIPE && moved != -ESTRPIPE) || (pcm->flags & PCM_NORESTART) ||
            restarts == tinyalsa::max_restarts)
            return (int)moved;
        int err = ops->prepare(pcm->handle);
        if (err < 0)
            return err;
    }
}

/* Loops until every frame moved: the mapped calls report no partial count. */
template <typename Buffer, typename Move>
int move_all(struct pcm *pcm, Buffer data, unsigned int count, bool capture, Move move)
{
    // The null test must stay first, as the others read the record.
    if (!pcm || !(pcm->flags & PCM_MMAP) || is_capture(pcm) != capture)
        return -ENOSYS;
    if (!pcm->handle)
        return -EBADFD;
    const unsigned int frame_bytes = pcm_frames_to_bytes(pcm, 1);
    // count is in bytes and rounds down to whole frames: with 4-byte frames, 10 bytes make 2
    // frames.
    const unsigned int frames = pcm_bytes_to_frames(pcm, count);
    for (unsigned int done = 0; done < frames;) {
        // The offset is in bytes, the length in frames: with 4-byte frames and 256 done, the next
        // move starts 1024 bytes in.
        int moved = with_recovery(pcm, [&] { return move(pcm->handle, data + done * frame_bytes, frames - done); });
        if (moved < 0)
            return moved;
        // Without this a device that moves nothing would keep the loop running forever.
        if (moved == 0)
            return -EIO;
        done += (unsigned int)moved;
    }
    return 0;
}

} // namespace

extern "C" {

// Never returns null: the caller tests pcm_is_ready, reads pcm_get_error on failure, and passes
// the record to pcm_close either way.
struct pcm *pcm_open(unsigned int card, unsigned int device, unsigned int flags, const struct pcm_config *config)
{
    // Zeroed memory gives a null handle and an empty error text, so the early returns below hand
    // back a record that is not ready.
    struct pcm *pcm = (struct pcm *)calloc(1, sizeof *pcm);
    if (!pcm)
        return &out_of_memory;
    pcm->flags = flags;
    if (!config) {
        set_error(pcm, "no configuration");
        return pcm;
    }
    // A copy, so filling in default thresholds leaves the caller's configuration alone.
    pcm->config = *config;
    snd_pcm_format_t format;
    if (!to_alsa_format(config->format, &format)) {
        set_error(pcm, "unknown format %d", (int)config->format);
        return pcm;
    }

    // The longest name is 3 + 10 + 1 + 10 = 24 characters plus the terminator.
    char name[32];
    snprintf(name, sizeof name, "hw:%u,%u", card, device);
    snd_pcm_t *h = nullptr;
    int err = ops->open(&h, name, (flags & PCM_IN) ? SND_PCM_STREAM_CAPTURE : SND_PCM_STREAM_PLAYBACK,
                        (flags & PCM_NONBLOCK) ? SND_PCM_NONBLOCK : 0);
    if (err < 0) {
        set_error(pcm, "cannot open device '%s': %s", name, ops->strerror(err));
        return pcm;
    }
    // Hardware parameters go first because the software ones are set against the configured
    // buffer; prepare needs both in place.
    if (!set_hw_params(pcm, h, format) || !set_sw_params(pcm, h) ||
        !step(pcm, ops->prepare(h), "prepared state")) {
        // pcm->handle is still null here, so pcm_close will not close h a second time.
        ops->close(h);
        return pcm;
    }
    pcm->handle = h;
    return pcm;
}

int pcm_close(struct pcm *pcm)
{
    // out_of_memory is static storage and must not reach free.
    if (!pcm || pcm == &out_of_memory)
        return 0;
    if (pcm->handle)
        ops->close(pcm->handle);
    free(pcm);
    return 0;
}

int pcm_is_ready(const struct pcm *pcm) { return pcm && pcm->handle; }

// Points into the record, so the text is valid only until pcm_close.
const char *pcm_get_error(const struct pcm *pcm) { return pcm ? pcm->error : ""; }

const struct pcm_config *pcm_get_config(const struct pcm *pcm) { return pcm ? &pcm->config : nullptr; }

unsigned int pcm_get_channels(const struct pcm *pcm) { return pcm ? pcm->config.channels : 0; }

unsigned int pcm_get_rate(const struct pcm *pcm) { return pcm ? pcm->config.rate : 0; }

enum pcm_format pcm_get_format(const struct pcm *pcm) { return pcm ? pcm->config.format : PCM_FORMAT_INVALID; }

// In frames, not bytes.
unsigned int pcm_get_buffer_size(const struct pcm *pcm)
{
    return pcm ? pcm->config.period_size * pcm->config.period_count : 0;
}

unsigned int pcm_format_to_bits(enum pcm_format format)
{
    switch (format) {
    case PCM_FORMAT_S8:
        return 8;
    case PCM_FORMAT_S16_LE:
    case PCM_FORMAT_S16_BE:
        return 16;
    case PCM_FORMAT_S24_3LE:
    case PCM_FORMAT_S24_3BE:
        return 24;
    case PCM_FORMAT_S24_LE: /* 24 bits in a 32-bit container */
    case PCM_FORMAT_S24_BE:
    case PCM_FORMAT_S32_LE:
    case PCM_FORMAT_S32_BE:
        return 32;
    default:
        return 0;
    }
}

unsigned int pcm_frames_to_bytes(const struct pcm *pcm, unsigned int frames)
{
    if (!pcm)
        return 0;
    // Two channels of S24_LE take 2 * (32 / 8) = 8 bytes a frame, so 512 frames are 4096 bytes.
    return frames * pcm->config.channels * (pcm_format_to_bits(pcm->config.format) / 8);
}

unsigned int pcm_bytes_to_frames(const struct pcm *pcm, unsigned int bytes)
{
    unsigned int frame_bytes = pcm_frames_to_bytes(pcm, 1);
    // An unknown format or zero channels gives a frame size of 0, which must not become a divisor.
    return frame_bytes ? bytes / frame_bytes : 0;
}

int pcm_prepare(struct pcm *pcm) { return pcm && pcm->handle ? ops->prepare(pcm->handle) : -EBADFD; }

int pcm_start(struct pcm *pcm) { return pcm && pcm->handle ? ops->start(pcm->handle) : -EBADFD; }

// Drops the frames still queued instead of playing them out.
int pcm_stop(struct pcm *pcm) { return pcm && pcm->handle ? ops->drop(pcm->handle) : -EBADFD; }

// Returns the frames moved, which may be fewer than frame_count, or a negative error code.
int pcm_writei(struct pcm *pcm, const void *data, unsigned int frame_count)
{
    if (!pcm || !pcm->handle || is_capture(pcm))
        return -EINVAL;
    return with_recovery(pcm, [&] { return ops->writei(pcm->handle, data, frame_count); });
}

int pcm_readi(struct pcm *pcm, void *data, unsigned int frame_count)
{
    if (!pcm || !pcm->handle || !is_capture(pcm))
        return -EINVAL;
    return with_recovery(pcm, [&] { return ops->readi(pcm->handle, data, frame_count); });
}

// Takes bytes where pcm_writei takes frames, and returns 0 rather than a count once everything has
// moved.
int pcm_mmap_write(struct pcm *pcm, const void *data, unsigned int count)
{
    return move_all(pcm, (const char *)data, count, false,
                    [](snd_pcm_t *h, const char *p, unsigned int n) { return ops->mmap_writei(h, p, n); });
}

int pcm_mmap_read(struct pcm *pcm, void *data, unsigned int count)
{
    return move_all(pcm, (char *)data, count, true,
                    [](snd_pcm_t *h, char *p, unsigned int n) { return ops->mmap_readi(h, p, n); });
}

} // extern "C"
