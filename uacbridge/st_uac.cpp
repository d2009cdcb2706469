/*
 * Fills stream settings, opens a tinyalsa PCM from them and moves audio blocks through it. A
 * caller prepares a record with ST_UAC_Config, which looks the card up under proc_root, or with
 * ST_UAC_Config_m, which keeps the card and device already in the record. ST_UAC_Init turns the
 * record into a heap handle that the transfer calls take until ST_UAC_Uninit closes it. Entry
 * points that take a handle test its mark first, so a null handle ends in -1 and a line on
 * standard error.
 */
#include "st_uac.h"

#include "uac_internal.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace uacbridge {

const char *proc_root = "/proc/asound";

void say(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vprintf(fmt, ap);
    va_end(ap);
    // Without the flush a message could sit in the stdio buffer when standard output is a pipe or
    // a file.
    fflush(stdout);
}

} // namespace uacbridge

namespace {

constexpr uint32_t magic_mark = 0xEFDA0000u;
constexpr uint32_t magic_mask = 0xFFFF0000u;

bool checked(const ST_UAC_Handle_t *handle, const char *name)
{
    // Null reads as magic 0, which can't match the mark. The mask drops the lower half, so
    // 0xEFDA1234 passes as well as 0xEFDA0000.
    uint32_t magic = handle ? handle->magic : 0;
    if ((magic & magic_mask) == magic_mark)
        return true;
    fprintf(stderr, "%s: magic: %x %x\n", name, magic & magic_mask, magic_mark);
    return false;
}

/* The gadget card's number from the kernel's card list, 0 when absent.
 * A line reads " 1 [UAC1Gadget     ]: ..."; atoi skips the leading blanks. */
int find_gadget_card()
{
    char path[512];
    snprintf(path, sizeof path, "%s/cards", uacbridge::proc_root);
    FILE *f = fopen(path, "r");
    if (!f)
        return 0;
    // The result 0 also stands for an unreadable list, so a caller can't tell "no gadget" from a
    // gadget that is card 0.
    int card = 0;
    char line[256];
    while (fgets(line, sizeof line, f)) {
        if (strstr(line, "[UAC1Gadget")) {
            card = atoi(line);
            uacbridge::say("uac_config->card=%d\n", card);
            break;
        }
    }
    fclose(f);
    return card;
}

// Leaves card, device and reserved as they are, which is what lets ST_UAC_Config_m work on a card
// chosen by the caller.
void fill(ST_UAC_Config_t *cfg, uint32_t flags, uint32_t channels, uint32_t rate, uint32_t period_size,
          uint32_t period_count, uint32_t format, uint32_t threshold)
{
    cfg->flags = flags;
    cfg->config.channels = channels;
    cfg->config.rate = rate;
    cfg->config.period_size = period_size;
    cfg->config.period_count = period_count;
    cfg->config.format = (enum pcm_format)format;
    cfg->config.start_threshold = threshold;
    cfg->config.stop_threshold = threshold;
    cfg->config.silence_threshold = threshold;
}

void release(ST_UAC_Handle_t *handle)
{
    // The mark goes before the memory does. The PCM isn't closed here, so callers close it first.
    handle->magic = 0;
    free(handle->config);
    free(handle);
}

} // namespace

extern "C" {

int ST_UAC_Config(ST_UAC_Config_t *cfg, uint32_t flags, uint32_t channels, uint32_t rate, uint32_t period_size,
                  uint32_t period_count, uint32_t format)
{
    if (!cfg)
        return -1;
    cfg->card = (uint8_t)find_gadget_card();
    cfg->device = 0;
    fill(cfg, flags, channels, rate, period_size, period_count, format, 0);
    return 0;
}

int ST_UAC_Config_m(ST_UAC_Config_t *cfg, uint32_t flags, uint32_t channels, uint32_t rate,
                    uint32_t period_size, uint32_t period_count, uint32_t format)
{
    if (!cfg)
        return -1;
    // The thresholds are in frames: 4 periods of 1024 give 4096, the whole buffer.
    fill(cfg, flags, channels, rate, period_size, period_count, format, period_size * period_count);
    return 0;
}

int ST_UAC_Init(ST_UAC_Handle_t **handle, const ST_UAC_Config_t *cfg)
{
    if (!handle || !cfg)
        return -1;
    ST_UAC_Handle_t *h = (ST_UAC_Handle_t *)calloc(1, sizeof *h);
    ST_UAC_Config_t *copy = (ST_UAC_Config_t *)malloc(sizeof *copy);
    // Both allocations are tested together; free accepts null, so whichever one succeeded is
    // released.
    if (!h || !copy) {
        fprintf(stderr, "%s Failed: No mem\n", "ST_UAC_Init");
        free(copy);
        free(h);
        return -1;
    }
    *copy = *cfg;
    h->magic = magic_mark;
    // The handle owns this copy, so the caller may change or drop its own record after the call.
    h->config = copy;
    h->pcm = pcm_open(copy->card, copy->device, copy->flags, &copy->config);
    // tinyalsa reports a failed open through pcm_is_ready, and the error text belongs to the PCM,
    // so it is printed before the close.
    if (!pcm_is_ready(h->pcm)) {
        fprintf(stderr, "%s: %s \n", "ST_UAC_Init", pcm_get_error(h->pcm));
        pcm_close(h->pcm);
        release(h);
        return -1;
    }
    *handle = h;
    return 0;
}

int ST_UAC_Uninit(ST_UAC_Handle_t *handle)
{
    if (!checked(handle, "ST_UAC_Uninit") || !pcm_is_ready(handle->pcm))
        return -1;
    // On success the caller's pointer is dangling and must not be used again.
    pcm_close(handle->pcm);
    release(handle);
    return 0;
}

int ST_UAC_GetPcm_BufSize(ST_UAC_Handle_t *handle)
{
    if (!checked(handle, "ST_UAC_GetPcm_BufSize"))
        return -1;
    return (int)pcm_get_buffer_size(handle->pcm);
}

int ST_UAC_SendFrame(ST_UAC_Handle_t *handle, const ST_UAC_Frame_t *frame)
{
    if (!checked(handle, "ST_UAC_SendFrame") || !frame)
        return -1;
    // Bytes are rounded down to whole frames: with 4-byte frames, 10 bytes send 2 frames.
    return pcm_writei(handle->pcm, frame->data, pcm_bytes_to_frames(handle->pcm, frame->bytes)) < 0 ? -1 : 0;
}

int ST_UAC_GetFrame(ST_UAC_Handle_t *handle, ST_UAC_Frame_t *frame)
{
    if (!checked(handle, "ST_UAC_GetFrame") || !frame)
        return -1;
    // With 16-bit stereo and 4 periods of 1024 frames, the buffer is 4096 frames; taken as bytes
    // and divided by 4 per frame, that gives 1024. A frame->bytes of 0 sets no limit, so data must
    // then hold this full amount.
    struct pcm *pcm = handle->pcm;
    /* The buffer size in frames taken as a byte count: one period whenever
     * the period count is twice the channel count, as the bridge sets it. */
    unsigned int frames = pcm_bytes_to_frames(pcm, pcm_get_buffer_size(pcm));
    /* Never more than the caller said its buffer holds. */
    if (frame->bytes && frame->bytes < pcm_frames_to_bytes(pcm, frames)) {
        frames = pcm_bytes_to_frames(pcm, frame->bytes);
        // A limit smaller than one frame, such as 3 bytes with 4-byte frames, is an error rather
        // than an empty read.
        if (!frames)
            return -1;
    }
    int got = pcm_readi(pcm, frame->data, frames);
    if (got < 0)
        return -1;
    // The field is both limit and result, so a caller that reuses the record sets it again before
    // the next read.
    frame->bytes = pcm_frames_to_bytes(pcm, (unsigned int)got);
    return 0;
}

int ST_UAC_MmapSendFrame(ST_UAC_Handle_t *handle, const ST_UAC_Frame_t *frame)
{
    if (!checked(handle, "ST_UAC_MmapSendFrame") || !frame)
        return -1;
    // The mapped calls take a byte count directly, with no conversion to frames.
    return pcm_mmap_write(handle->pcm, frame->data, frame->bytes) < 0 ? -1 : 0;
}

int ST_UAC_MmapGetFrame(ST_UAC_Handle_t *handle, ST_UAC_Frame_t *frame)
{
    if (!checked(handle, "ST_UAC_MmapGetFrame") || !frame)
        return -1;
    return pcm_mmap_read(handle->pcm, frame->data, frame->bytes) < 0 ? -1 : 0;
}

} // extern "C"
