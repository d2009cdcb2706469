#ifndef UACBRIDGE_ST_UAC_H
#define UACBRIDGE_ST_UAC_H

/* One PCM stream of the USB-audio gadget card in a checked handle: the lower
 * layer of uacbridge. All calls return 0 or -1 unless stated otherwise. A
 * handle is used by one thread at a time; the layer keeps no state of its
 * own. */

#include <stddef.h>
#include <stdint.h>
#include <tinyalsa/pcm.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    uint8_t card;
    uint8_t device;
    uint8_t reserved[2];
    uint32_t flags;            /* PCM_IN, PCM_NONBLOCK, ...; 0 is blocking playback */
    struct pcm_config config; /* handed to pcm_open as it is */
} ST_UAC_Config_t;

typedef struct {
    uint32_t magic; /* upper half 0xEFDA; the lower half means nothing */
    ST_UAC_Config_t *config;
    struct pcm *pcm;
} ST_UAC_Handle_t;

typedef struct {
    uint32_t reserved;
    void *data;
    uint32_t bytes;
} ST_UAC_Frame_t;

#if defined(__cplusplus) || (defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L)
#ifdef __cplusplus
#define ST_UAC_ASSERT static_assert
#else
#define ST_UAC_ASSERT _Static_assert
#endif
/* Callers of the library lay this record out byte for byte. */
ST_UAC_ASSERT(sizeof(ST_UAC_Config_t) == 40, "ST_UAC_Config_t is 40 bytes");
ST_UAC_ASSERT(offsetof(ST_UAC_Config_t, card) == 0, "card at 0");
ST_UAC_ASSERT(offsetof(ST_UAC_Config_t, device) == 1, "device at 1");
ST_UAC_ASSERT(offsetof(ST_UAC_Config_t, flags) == 4, "flags at 4");
ST_UAC_ASSERT(offsetof(ST_UAC_Config_t, config) == 8, "pcm_config at 8");
ST_UAC_ASSERT(offsetof(ST_UAC_Config_t, config.channels) == 8, "channels at 8");
ST_UAC_ASSERT(offsetof(ST_UAC_Config_t, config.rate) == 12, "rate at 12");
ST_UAC_ASSERT(offsetof(ST_UAC_Config_t, config.period_size) == 16, "period size at 16");
ST_UAC_ASSERT(offsetof(ST_UAC_Config_t, config.period_count) == 20, "period count at 20");
ST_UAC_ASSERT(offsetof(ST_UAC_Config_t, config.format) == 24, "format at 24");
ST_UAC_ASSERT(offsetof(ST_UAC_Config_t, config.start_threshold) == 28, "start threshold at 28");
ST_UAC_ASSERT(offsetof(ST_UAC_Config_t, config.stop_threshold) == 32, "stop threshold at 32");
ST_UAC_ASSERT(offsetof(ST_UAC_Config_t, config.silence_threshold) == 36, "silence threshold at 36");
#undef ST_UAC_ASSERT
#endif

/* Fills cfg for the gadget card found in the card list (card 0 when there is
 * none), device 0 and default thresholds. Always 0 for a record. */
int ST_UAC_Config(ST_UAC_Config_t *cfg, uint32_t flags, uint32_t channels, uint32_t rate, uint32_t period_size,
                  uint32_t period_count, uint32_t format);
/* The same on cfg's own card and device, with all three thresholds at
 * period_size * period_count. */
int ST_UAC_Config_m(ST_UAC_Config_t *cfg, uint32_t flags, uint32_t channels, uint32_t rate,
                    uint32_t period_size, uint32_t period_count, uint32_t format);

int ST_UAC_Init(ST_UAC_Handle_t **handle, const ST_UAC_Config_t *cfg);
/* Frees nothing, and returns -1, unless the stream is ready. */
int ST_UAC_Uninit(ST_UAC_Handle_t *handle);
/* The stream's buffer in frames, or -1. */
int ST_UAC_GetPcm_BufSize(ST_UAC_Handle_t *handle);

/* Writes frame->bytes bytes; a short non-blocking write still counts as done. */
int ST_UAC_SendFrame(ST_UAC_Handle_t *handle, const ST_UAC_Frame_t *frame);
/* Reads one buffer's worth divided by the frame size (one period with the
 * library's own settings), or only the whole frames that fit in a non-zero
 * frame->bytes when that is less. frame->bytes becomes the bytes read. */
int ST_UAC_GetFrame(ST_UAC_Handle_t *handle, ST_UAC_Frame_t *frame);
/* Mapped transfers of exactly frame->bytes bytes; need PCM_MMAP in flags. */
int ST_UAC_MmapSendFrame(ST_UAC_Handle_t *handle, const ST_UAC_Frame_t *frame);
int ST_UAC_MmapGetFrame(ST_UAC_Handle_t *handle, ST_UAC_Frame_t *frame);

#ifdef __cplusplus
}
#endif

#endif
