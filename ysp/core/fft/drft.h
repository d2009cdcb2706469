#ifndef YSP_CORE_FFT_DRFT_H
#define YSP_CORE_FFT_DRFT_H
#include "ysp/core/complex.h"
#include "ysp/core/fft/rfft.h"

struct PFFFT_Setup;

/* Real FFT of n points, the transform every engine frames its audio with.
 *
 * ysp_drft_fft / ysp_drft_ifft run mixed-radix passes on any n >= 2, in place,
 * in half-complex order: r[0] = X[0], r[2k-1] = Re X[k], r[2k] = Im X[k]
 * (k = 1 .. (n-1)/2), and for even n r[n-1] = X[n/2], with
 * X[k] = sum x[j] e^(-2 pi i jk/n). Both are unscaled: ifft of fft is n x.
 *
 * The spectrum operations give n/2+1 bins: ysp_drft_fft2 scales by 1/n and
 * ysp_drft_ifft2 is unscaled, so the pair returns the input. For a power of
 * two they run on the radix-2 transform (flag bit 0). The frame operations
 * frame a stream with a hop of n/2: the caller owns the frame buffer (n),
 * the previous half per channel (n/2), the overlap memory (n/2) and both
 * windows (n), zeroes the memories on reset, and passes the object's n.
 * Bins 0 and n/2 come out with zero imaginary parts, which the inverses
 * ignore. Odd n is not supported there.
 *
 * An object of ysp_drft_new2 runs on PFFFT instead and takes only
 * ysp_drft_fft23 (bins X[k], unscaled), ysp_drft_ifft22 (unscaled inverse),
 * ysp_drft_ifft23 (inverse times 1/n) and ysp_drft_delete2; the arrays given
 * to them must be 16-byte aligned. The two kinds are never mixed.
 *
 * One object serves one thread at a time: every operation uses its scratch. */

#define YSP_DRFT_RADIX2 0x01 /* flags: the spectrum operations use rfft */

typedef struct {
    int n;
    float *trig_cache;  /* 3n: pass scratch [0, n), twiddles [n, 2n) */
    int *factors;       /* 32: n, number of factors, then the factors */
    ysp_rfft_t *rfft;   /* length n, power-of-two n only */
    PFFFT_Setup *setup; /* PFFFT kind only */
    float *work;        /* n floats (2n, 16-byte aligned, in the PFFFT kind) */
    unsigned char flags;
} ysp_drft_t;

/* n < 2 is refused (null), as is a failed allocation. */
ysp_drft_t *ysp_drft_new(int n);
void ysp_drft_delete(ysp_drft_t *drft);
void ysp_drft_fft(ysp_drft_t *drft, float *data);
void ysp_drft_ifft(ysp_drft_t *drft, float *data);

/* out[k] = X[k]/n, k = 0 .. n/2. */
void ysp_drft_fft2(ysp_drft_t *drft, const float *in, ysp_complex_t *out);
/* n samples from n/2+1 bins, unscaled. */
void ysp_drft_ifft2(ysp_drft_t *drft, const ysp_complex_t *in, float *out);
/* frame = window * (prev, in); prev = in; out = ysp_drft_fft2(frame). */
void ysp_drft_frame_analysis(ysp_drft_t *drft, float *frame, float *prev, ysp_complex_t *out, const float *in,
                             int n, const float *window);
/* The same on 16-bit samples, taken as floats without scaling. */
void ysp_drft_frame_analysis2(ysp_drft_t *drft, float *frame, float *prev, ysp_complex_t *out,
                              const short *in, int n, const float *window);
/* frame = window * ysp_drft_ifft2(in); out = mem + first half; mem = second half. */
void ysp_drft_frame_synthesis(ysp_drft_t *drft, float *frame, float *mem, const ysp_complex_t *in, float *out,
                              int n, const float *window);
/* ws[i] = wa[i] / (wa[i mod n/2]^2 + wa[i mod n/2 + n/2]^2), so that analysis
 * and synthesis with unchanged spectra rebuild the input one hop late.
 * Where that sum is zero the window is 0. */
void ysp_drft_init_synthesis_window(float *synthesis, const float *analysis, int n);

/* Null when PFFFT has no setup for n: a positive multiple of 32 whose
 * quotient n/32 has no prime factor but 2, 3 and 5. */
ysp_drft_t *ysp_drft_new2(int n);
void ysp_drft_delete2(ysp_drft_t *drft);
void ysp_drft_fft23(ysp_drft_t *drft, const float *in, ysp_complex_t *out);
void ysp_drft_ifft22(ysp_drft_t *drft, const ysp_complex_t *in, float *out);
void ysp_drft_ifft23(ysp_drft_t *drft, const ysp_complex_t *in, float *out);

#endif
