#ifndef YSP_BFIO_MASKDENOISE_PITCH_H
#define YSP_BFIO_MASKDENOISE_PITCH_H

/* Pitch period and gain of a voiced signal, and linear prediction from an
 * autocorrelation. No state between calls; scratch lives on the stack in
 * fixed sizes, and a call whose sizes do not fit it (or that would read
 * outside its buffers) prints a diagnostic and aborts, in every build.
 *
 * Rates: "full" is the caller's rate, "half" the output of pitch_downsample.
 * LPC sign: A(z) = 1 + sum_k lpc[k] z^-(k+1), so the predictor of x[n] is
 * -sum_k lpc[k] x[n-1-k]. */

/* x[c] holds len samples of channel c (channels 1 or 2); writes len / 2
 * half-rate values to x_lp: the channels' sum, low-passed by [1 2 1] / 4,
 * decimated, then whitened in place by y[n] = x[n] + sum_k c[k] x[n-1-k]
 * with c from A(z) (1 + 0.8 z^-1), so that the pitch peaks stand out.
 * Needs 14 <= len < 4096. */
void pitch_downsample(const float *const x[], float *x_lp, int len, int channels);

/* xc[i] = sum_{j < len} x[j] y[i + j] for i < max_pitch; y holds
 * len + max_pitch - 1 values. */
void celt_pitch_xcorr(const float *x, const float *y, float *xc, int len, int max_pitch);

/* x_lp: len / 2 half-rate values of the current frame; y: (len + max_pitch) / 2
 * half-rate values it is compared against. Writes the full-rate lag into y
 * (0 <= *pitch < max_pitch) where x_lp correlates best; len and max_pitch count
 * full-rate samples, max_pitch >= 4. */
void pitch_search(const float *x_lp, const float *y, int len, int max_pitch, int *pitch);

/* x: maxperiod / 2 half-rate values of history followed by N / 2 values of
 * the current frame. *T0 is a full-rate period estimate; it is replaced by
 * the period once multiples of the true period are undone, never below
 * minperiod. prev_period and prev_gain come from the previous frame and make
 * a period close to it easier to accept. Returns the pitch gain. */
float remove_doubling(const float *x, int maxperiod, int minperiod, int N, int *T0, int prev_period,
                      float prev_gain);

/* p coefficients from ac[0..p] by Levinson-Durbin; stops once the residual
 * is 30 dB down (the rest stay 0), all 0 for a zero signal. */
void _celt_lpc(float *lpc, const float *ac, int p);

/* ac[k] = sum_i w[i] w[i - k] for k = 0..lag over n samples, where w is x
 * tapered by window[0..overlap) at both ends (window may be null when
 * overlap is 0). Returns 0. */
int _celt_autocorr(const float *x, float *ac, const float *window, int overlap, int lag, int n);

#endif
