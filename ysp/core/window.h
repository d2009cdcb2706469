#ifndef YSP_CORE_WINDOW_H
#define YSP_CORE_WINDOW_H

/* Analysis windows of n points, malloc'd, freed by the caller with free().
 * The first value of every cosine window comes from cos 0, so n = 1 is
 * finite. n < 1 is refused (null). */

/* Hann, 2*pi/(n + 1) per step: never zero at the ends. */
float *ysp_math_create_hanning_window(int n);
/* Hann, 2*pi/(n - 1) per step: zero at both ends. */
float *ysp_math_create_hanning_window2(int n);
/* sin((i + 0.5) * pi / n) */
float *ysp_math_create_sine_window(int n);
/* Hamming, 2*pi/(n - 1) per step: 0.08 at both ends. */
float *ysp_math_create_float_ham_window(int n);
/* The same Hamming as a length-prefixed vector (ysp_vector_new): values at
 * 1..n, angle formed in single precision. */
float *ysp_math_create_ham_window(int n);
/* Power-complementary window: w[i]^2 + w[i + n/2]^2 = 1 for n divisible by 4;
 * 0 at i = 0 and 1 at n/2. */
float *ysp_math_create_conj_window(int n);

#endif
