#ifndef YSP_CORE_FFT_FFT_ALIGN_H
#define YSP_CORE_FFT_FFT_ALIGN_H

/* Delay of a 16-bit block against a reference block by phase-transform
 * cross-correlation: both Hamming-windowed, the cross-spectrum whitened,
 * zero-padded in frequency to up times the length (so the correlation comes
 * back interpolated by up) and its peak searched over the positive delays.
 *
 * There is no delete: X, Y, U and window are malloc'd and freed with free(),
 * then the object itself. */
typedef struct {
    int up;        /* interpolation factor */
    int n;         /* samples per block */
    int nfft;      /* 2^floor(1 + log2 n), see ysp_fft_align_new */
    int nbins;     /* nfft/2 + 1 */
    int L;         /* up * nfft, length of the interpolated correlation */
    int half;      /* L/2 */
    float *X;      /* nfft complex points: reference block, then its spectrum */
    float *Y;      /* nfft complex points: signal block, then its spectrum */
    float *U;      /* L complex points: whitened cross-spectrum, then correlation */
    float *window; /* Hamming as a length-prefixed vector, values at 1..n */
} ysp_fft_align_t;

/* n = nbytes/2 samples per block. nfft is 2 raised to
 * floor(1 + ln n * 1.4426950408889634) in double: the power of two above n,
 * except that for an exact power of two the rounding decides. n < 2, up < 1
 * or a correlation past 2^28 points is refused (null). */
ysp_fft_align_t *ysp_fft_align_new(int nbytes, int up);

/* Delay in samples of block a against the reference block b (byte lengths;
 * the first n samples of each are used), or -1 when alen != blen or the
 * blocks are shorter than n samples. Truncated from the interpolated peak:
 * an integer delay d >= 1 gives d - 1. 0 when no lag correlates positively
 * (a silent block). Each call starts from zeroed buffers, so an aligner can
 * be reused. */
int ysp_fft_align_process(ysp_fft_align_t *al, const short *a, int alen, const short *b, int blen);

/* Sample offset in buf at which the reference block is found, or 0. At most
 * the first 25600 bytes of ref are used; the estimate is repeated every 160
 * samples along buf and the offset on which the most consecutive steps agree
 * wins (ties to the later run). 0 when buf is shorter than that block, the
 * block is under 2 samples, or no step saw a positive delay. */
int ysp_fft_align_xcorr4(const short *buf, int buf_bytes, const short *ref, int ref_bytes);

/* The vote of ysp_fft_align_xcorr4 over per-step delays d[0 .. steps-1], step
 * s sitting at sample 160 s: the winning sample offset, or 0. */
int ysp_fft_align_vote(const int *d, int steps);

#endif
