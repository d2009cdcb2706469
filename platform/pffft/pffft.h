#ifndef PLATFORM_PFFFT_PFFFT_H
#define PLATFORM_PFFFT_PFFFT_H

/* The ordered single-precision real FFT calls of PFFFT, with its contract:
 * - sizes are positive multiples of 32 whose quotient n/32 has no prime
 *   factor but 2, 3 and 5; other sizes get no setup (null);
 * - forward turns n samples into [X[0], X[n/2], Re X[1], Im X[1], ...,
 *   Re X[n/2-1], Im X[n/2-1]] with X[k] = sum x[j] e^(-2 pi i jk/n); backward
 *   turns that layout back into samples; neither scales, so backward of
 *   forward is n times the input;
 * - input and output are 16-byte aligned (asserted) and may be the same array.
 * Only the real transform is provided. Underneath runs KissFFT's real FFT,
 * staged through a spectrum buffer in the setup, so unlike PFFFT a setup
 * serves one thread at a time and the caller's scratch is not needed. */

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct PFFFT_Setup PFFFT_Setup;

typedef enum { PFFFT_FORWARD, PFFFT_BACKWARD } pffft_direction_t;
typedef enum { PFFFT_REAL, PFFFT_COMPLEX } pffft_transform_t;

/* Blocks on the 16-byte boundary the transforms want, from the layer
 * itself; null when memory is short. Free with pffft_aligned_free. */
void *pffft_aligned_malloc(size_t nb_bytes);
void pffft_aligned_free(void *p);

PFFFT_Setup *pffft_new_setup(int n, pffft_transform_t transform);
void pffft_destroy_setup(PFFFT_Setup *setup);
/* work: n floats of scratch, or null. */
void pffft_transform_ordered(PFFFT_Setup *setup, const float *input, float *output, float *work,
                             pffft_direction_t direction);

#ifdef __cplusplus
}
#endif

#endif
