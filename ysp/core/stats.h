#ifndef YSP_CORE_STATS_H
#define YSP_CORE_STATS_H

/* Vector statistics for per-frame use. Sums run in four single-precision
 * lanes, so they may differ from a sequential sum by rounding. Sums over
 * n <= 0 are 0; the means, energy and variance divide that 0 by n (NaN for
 * n = 0). The maxima read a[0] first and return 0 for n < 1. */

float ysp_float_max(const float *a, int n);
float ysp_float_abs_max(const float *a, int n);
float ysp_float_mean(const float *a, int n);
float ysp_float_abs_mean(const float *a, int n);
float ysp_int_sum(const int *a, int n);
/* Mean square; each square is an exact 32-bit integer. */
float ysp_short_energy(const short *a, int n);
/* Population variance (divides by n). */
float ysp_short_variance(const short *a, int n);
/* |-32768| counts as 32768. */
float ysp_short_abs_sum(const short *a, int n);
float ysp_short_abs_mean(const short *a, int n);
/* c[i] = a[i] * b[i] */
void ysp_float_mult(const float *a, const float *b, float *c, int n);

#endif
