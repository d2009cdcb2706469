#ifndef YSP_CORE_FFT_RFFT_H
#define YSP_CORE_FFT_RFFT_H

/* Radix-2 real FFT of a power-of-two length N.
 *
 * Spectra use a split layout: f[k] = Re X[k] for k = 0 .. N/2, then
 * f[N/2 + k] = -Im X[k] for k = 1 .. N/2 - 1, with X[k] = sum x[n] e^(-2 pi i kn/N).
 * The forward transform is unnormalised, the inverse scales by 1/N.
 * One object serves one thread at a time: transforms share its scratch. */

/* Twiddle rotator for the long passes (13 and up), where walking the large
 * table costs more than rotating: restarted at (1, 0) for every block. */
typedef struct {
    float cos;
    float sin;
    float step_cos;
    float step_sin;
} ysp_rfft_osc_t;

typedef struct {
    int half;            /* N/2: the requested size rounded up to a power of two */
    int len;             /* N */
    int nbits;           /* log2 N */
    int *bitrev;         /* N entries */
    float *cos_table;    /* passes 3 .. nbits-1, level p at 2^(p-1) - 4; null when nbits <= 3 */
    float *buffer;       /* N floats of scratch */
    ysp_rfft_osc_t *osc; /* one per pass from 13 up; null when there is none */
} ysp_rfft_t;

/* Smallest p with 2^p >= x (0 for x = 1). Needs x >= 1. */
int ysp_rfft_next_pow(int x);
/* N = 2 * 2^ceil(log2 x), so N >= 2x. x < 1 or N > 2^30 is refused (null). */
ysp_rfft_t *ysp_rfft_new(int x);
void ysp_rfft_delete(ysp_rfft_t *rfft);
/* N samples x -> N values f in the split layout; f and x must differ. */
void ysp_rfft_process_fft(ysp_rfft_t *rfft, float *f, const float *x);
/* N values f in the split layout -> N samples x, times 1/N; f and x must differ. */
void ysp_rfft_process_ifft(ysp_rfft_t *rfft, const float *f, float *x);
/* The same, each sample then multiplied by gain (bit for bit as a separate
 * loop would), in one sweep. */
void ysp_rfft_process_ifft_times(ysp_rfft_t *rfft, const float *f, float *x, float gain);

/* X * conj(Y) / |X * conj(Y)| / N per bin, both spectra and the result in the
 * split layout of N = 2 * half; a bin where the product is zero gives 0. */
void ysp_xcorr_freq_mult(const float *x, const float *y, float *out, int half);
/* Lag of the phase-transform cross-correlation peak of two 16-bit signals
 * (lengths in bytes), searched over lags 0 .. L-1 and -L .. -1 with
 * L = min(N/2, max_lag). Positive: a is b delayed, a[n] ~ b[n - lag]. The
 * peak value goes to *peak when peak is not null. Allocates per call. */
float ysp_rfft_xcorr3(const short *a, int a_bytes, const short *b, int b_bytes, int max_lag, float *peak);
/* The same over every lag, rounded to the nearest integer. */
int ysp_rfft_xcorr2(const short *a, int a_bytes, const short *b, int b_bytes);

#endif
