#ifndef YSP_CORE_FFT_CDFT_H
#define YSP_CORE_FFT_CDFT_H

/* In-place complex FFT of N = len/2 points, N a power of two.
 *
 * Point j is a[2j] + i a[2j + 1]. isgn >= 0 computes A[k] = sum a[j] e^(+2 pi i jk/N),
 * isgn < 0 the same with e^(-2 pi i jk/N); neither is scaled, so the -1
 * transform followed by the +1 transform multiplies the data by N. Output is
 * in natural order. A len below 4 leaves the data unchanged; a len that is not
 * a power of two is refused (diagnostic, data unchanged).
 * No tables and no set-up: twiddles come from sincosf inside each pass. */
void ysp_cdft(int len, int isgn, float *a);

#endif
