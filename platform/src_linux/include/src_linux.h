#ifndef SRC_LINUX_H
#define SRC_LINUX_H

/* Block sample-rate converter with the four calls of the SoC vendor's
 * libSRC_LINUX.so; this one is our own, over speexdsp, so that the vendor's
 * library can replace it on the device without a rebuild of its users.
 *
 * A converter turns one block of src_arg input frames (interleaved 16-bit,
 * 1 or 2 channels) into floor or ceil of src_arg * out / in output frames,
 * in and out being the mode's rates in kHz, exactly that many when src_arg
 * is a multiple of in / gcd(in, out): any multiple of 12 suits every mode,
 * e.g. 480. The output buffer must hold ceil(src_arg * out / in) * channels
 * samples, never more being written. */

#ifdef __cplusplus
extern "C" {
#endif

/* mode: input -> output kHz
 *  0: 8->16   1: 8->32   2: 8->48
 *  3: 16->8   4: 16->32  5: 16->48
 *  6: 32->8   7: 32->16  8: 32->48
 *  9: 48->8  10: 48->16 11: 48->32 */
typedef struct {
    int in_khz;   /* the mode's input rate */
    int mode;     /* 0-11 */
    int one;      /* always 1 */
    int channels; /* 1 or 2 */
    int src_arg;  /* input frames per channel in one block, 1-48000 */
} IaaSrc_Params;

typedef void *IaaSrc_Handle;

/* Bytes of work buffer IaaSrc_Init needs, or 0 for settings it would refuse. */
unsigned int IaaSrc_GetBufferSize(int mode, int channels, int src_arg, int in_khz);
/* Sets a converter up in work_buffer; its handle, or 0 when refused. */
IaaSrc_Handle IaaSrc_Init(char *work_buffer, const IaaSrc_Params *params);
/* Converts one block; *count gets the output samples (frames * channels).
 * 0, or -1 for a bad handle or a null buffer. */
int IaaSrc_Run(IaaSrc_Handle handle, const short *in, short *out, int *count);
/* 0, or -1 for a bad handle. The work buffer is the caller's to free after. */
int IaaSrc_Release(IaaSrc_Handle handle);

#ifdef __cplusplus
}
#endif

#endif
