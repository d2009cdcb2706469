#ifndef UACBRIDGE_BSP_UAC_H
#define UACBRIDGE_BSP_UAC_H

/* The bridge: a playback/capture pair on the USB-audio gadget card, opened
 * with one call. The pair lives in the library (BSP_UacInit family), in a
 * record the caller owns (_m family), or is opened at the formats the USB
 * host negotiated (BSP_UacInit_s). Calls return 0 or -1 unless stated.
 *
 * Nothing here takes a lock: one caller opens, uses and closes the library's
 * pair, and callers serialise the use of their own records. */

#include "st_uac.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Zero-fill a record before its first use: the library reads inited and
 * the handles of a record it has never opened. */
typedef struct {
    uint8_t card; /* set by the caller */
    uint8_t device;
    int inited;
    ST_UAC_Handle_t *out_handle;
    ST_UAC_Handle_t *in_handle;
} BSP_UacDev_t;

typedef struct {
    int out_channels;
    int out_rate;
    int in_channels;
    int in_rate;
} BSP_UacStatus_t;

/* Passed by value; the library reads only data and bytes. */
typedef struct {
    uint8_t reserved0[8];
    void *data;
    uint8_t reserved1[84 - 8 - sizeof(void *)];
    uint32_t bytes;
} BSP_UacFrame_t;

#if defined(__cplusplus) || (defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L)
#ifdef __cplusplus
#define BSP_UAC_ASSERT static_assert
#else
#define BSP_UAC_ASSERT _Static_assert
#endif
BSP_UAC_ASSERT(sizeof(BSP_UacFrame_t) == 88, "BSP_UacFrame_t is 88 bytes");
BSP_UAC_ASSERT(offsetof(BSP_UacFrame_t, data) == 8, "data at 8");
BSP_UAC_ASSERT(offsetof(BSP_UacFrame_t, bytes) == 84, "bytes at 84");
#undef BSP_UAC_ASSERT
#endif

/* The library's pair: non-blocking playback and blocking capture, both 2
 * channels at 48000 Hz, on the gadget card. Already open: 0. Without
 * playback -1; without capture the pair still opens. */
int BSP_UacInit(void);
/* Closes both streams; the OR of their results. */
int BSP_UacDeinit(void);
int BSP_UacSendFrame(BSP_UacFrame_t frame);
/* Reads one period, or what fits in a non-zero len: the bytes read, 0 when
 * the read failed, -1 without an open capture stream. */
int BSP_UacGetFrame(void *data, uint32_t len);

/* The same on the caller's record, on its card and device, with blocking
 * playback. */
int BSP_UacInit_m(BSP_UacDev_t *dev);
int BSP_UacDeinit_m(BSP_UacDev_t *dev);
int BSP_UacSendFrame_m(BSP_UacDev_t *dev, void *data, uint32_t bytes);
int BSP_UacGetFrame_m(BSP_UacDev_t *dev, void *data, uint32_t len);

/* Opens dev's pair at the wanted formats (playback only when both of its
 * values are non-zero), falling back to what the host negotiated, read from
 * the card's stream-status file, and for capture at last to 1 channel at
 * 16000 Hz. actual gets the formats opened. 0 once capture is open, even when
 * playback is not. */
int BSP_UacInit_s(BSP_UacDev_t *dev, const BSP_UacStatus_t *wanted, BSP_UacStatus_t *actual);

/* Reads the host's format from /proc/asound/card<card>/stream0: direction 1
 * the playback pair of status, 0 the capture pair. */
int _BSP_UacGetCardStatus(int direction, int card, BSP_UacStatus_t *status);
/* Stores into value each number after key in line that
 * _BSP_UAC_CheckValue accepts; -1 when key is not in line. */
int _BSP_UAC_GetValue(const char *line, int *value, const char *key);
/* "Channel": 1 or 2; "Rate": 8, 16, 32 or 48 kHz (the whole kHz band); any
 * value for another key. 0 when accepted. */
int _BSP_UAC_CheckValue(int value, const char *key);

/* Rate conversion of interleaved 16-bit blocks through the vendor's
 * converter library. The caller sets in_rate, out_rate (8, 16, 32 or 48 kHz,
 * two different ones), channels (1 or 2) and src_arg, the input frames per
 * channel in one block; the library sets the rest. */
typedef struct {
    int in_rate;
    int out_rate;
    int channels;
    int src_arg;
    void *handle;
    char *work_buffer;
} BSP_UacSrc_t;

/* A record still holding a converter or work buffer is refused: release it
 * with BSP_UacSrcDeinit first. */
int BSP_UacSrcInit(BSP_UacSrc_t *src);
/* Converts src_arg * channels samples of in into out, which must hold
 * ceil(src_arg * out_rate / in_rate) * channels samples, or
 * BSP_UacSrcOutCapacity(src) if fewer; never more is written. What the
 * converter made beyond that comes first in the next call's output; when
 * more is held than one conversion makes, the oldest is dropped, counted
 * (BSP_UacSrcDropped) and printed when the count reaches 1, 2, 4, 8, ...
 * Returns the output sample count, or -1. */
int BSP_UacSrcProcess(BSP_UacSrc_t *src, const short *in, short *out);
/* Samples dropped since BSP_UacSrcInit; -1 for a record not set up. */
long long BSP_UacSrcDropped(const BSP_UacSrc_t *src);
/* Samples one BSP_UacSrcProcess call may write: the converter works from
 * the whole kHz of each rate, so ceil(src_arg * (out_rate / 1000) /
 * (in_rate / 1000)) * channels in integer kHz, which for a rate inside a band
 * but off its exact value (16999 Hz counts as 16 kHz) exceeds the count
 * from the rates in Hz. -1 for a record BSP_UacSrcInit would refuse for its
 * rates or channels, or a src_arg below 1. */
int BSP_UacSrcOutCapacity(const BSP_UacSrc_t *src);
/* -1 when the converter refuses to release: the work buffer then stays. */
int BSP_UacSrcDeinit(BSP_UacSrc_t *src);

/* Set-up steps of BSP_UacSrcInit: the record's check, and the converter's
 * mode for a pair of whole kHz rates (-1 for any other pair). */
int _BSP_UacSrcCheck(BSP_UacSrc_t *src);
int _BSP_GetConvertMode(int in_khz, int out_khz);

#ifdef __cplusplus
}
#endif

#endif
