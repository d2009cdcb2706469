/*
 * Estimates how far one 16-bit block lags another. load_spectrum fills X with the reference and Y
 * with the signal, and correlate then combines them into U, so both must be loaded first. Because
 * correlate writes only U, ysp_fft_align_xcorr4 loads X once and refills Y for each step, then
 * lets ysp_fft_align_vote reduce the per-step delays to one offset.
 */
#include "ysp/core/fft/fft_align.h"

#include "ysp/core/debug.h"
#include "ysp/core/fft/cdft.h"
#include "ysp/core/window.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

namespace {

/* 12800 samples: nfft stays at 16384 and the correlation at 65536 points. */
constexpr int kMaxRefBytes = 25600;
constexpr int kStepBytes = 320;
constexpr int kUp = 4;
constexpr int kMaxBits = 28;

void align_free(ysp_fft_align_t *al)
{
    if (!al)
        return;
    free(al->X);
    free(al->Y);
    free(al->U);
    free(al->window);
    free(al);
}

/* Windowed samples in the real parts, everything else zero, then the e^(-)
 * transform. */
void load_spectrum(const ysp_fft_align_t *al, float *dst, const short *s)
{
    // The transform works in place, so on reuse dst still holds the last spectrum, which would
    // otherwise remain in the imaginary parts and the padding.
    memset(dst, 0, sizeof(float) * 2 * al->nfft);
    for (int i = 0; i < al->n; ++i)
        dst[2 * i] = (float)s[i] * al->window[i + 1];
    ysp_cdft(2 * al->nfft, -1, dst);
}

/* Delay from the spectra in X (reference) and Y (signal). */
int correlate(ysp_fft_align_t *al)
{
    const float *x = al->X, *y = al->Y;
    float *u = al->U;
    for (int k = 0; k < al->nbins; ++k) {
        const double xr = x[2 * k], xi = x[2 * k + 1], yr = y[2 * k], yi = y[2 * k + 1];
        // X times the conjugate of Y: a signal lagging by D samples peaks at lag -D * up, which
        // wraps round to index L - D * up.
        const double zr = xr * yr + xi * yi, zi = xi * yr - xr * yi;
        const double r = 1.0 / (sqrt(zr * zr + zi * zi) + 1e-7);
        u[2 * k] = (float)(zr * r);
        u[2 * k + 1] = (float)(zi * r);
    }
    /* Only the non-negative frequencies: the interpolated correlation comes
     * back as an analytic signal, whose real part is what we search. */
    memset(u + 2 * al->nbins, 0, sizeof(float) * 2 * (al->L - al->nbins));
    ysp_cdft(2 * al->L, 1, u);

    /* The negative lags: the signal lags the reference. */
    const float *neg = u + 2 * (al->L - al->half);
    // Index i stands for lag i - half, so the scan runs from the longest delay down to lag -1, and
    // on a tie the longer delay stays.
    float best = neg[0] > 0.0f ? neg[0] : 0.0f;
    int at = 0;
    for (int i = 1; i < al->half; ++i)
        if (neg[2 * i] > best) {
            best = neg[2 * i];
            at = i;
        }
    /* Nothing correlates (a silent block): no delay rather than the farthest. */
    if (!(best > 0.0f))
        return 0;
    // With up 4 and a true delay of 10 samples the peak sits at half - 40, which gives (40 - 1) /
    // 4 = 9.
    return (al->half - at - 1) / al->up;
}

} // namespace

ysp_fft_align_t *ysp_fft_align_new(int nbytes, int up)
{
    const int n = nbytes >> 1;
    if (n < 2 || up < 1) {
        ysp_debug("refused block of %d bytes, up %d\n", nbytes, up);
        return nullptr;
    }
    // The factor is 1 / ln 2. For 640 bytes n is 320 and log2 n about 8.32, so bits is 9, nfft 512
    // and, with up 4, L 2048.
    const int bits = (int)floor(1.0 + log((double)n) * 1.4426950408889634);
    if (bits > kMaxBits || ((long long)up << bits) > (1LL << kMaxBits)) {
        ysp_debug("refused block of %d bytes, up %d: correlation too long\n", nbytes, up);
        return nullptr;
    }
    ysp_fft_align_t *al = (ysp_fft_align_t *)calloc(1, sizeof(*al));
    if (!al)
        return nullptr;
    al->up = up;
    al->n = n;
    al->nfft = (int)pow(2.0, bits);
    al->nbins = al->nfft / 2 + 1;
    al->L = up * al->nfft;
    al->half = al->L / 2;
    al->X = (float *)calloc(2 * (size_t)al->nfft, sizeof(float));
    al->Y = (float *)calloc(2 * (size_t)al->nfft, sizeof(float));
    al->U = (float *)calloc(2 * (size_t)al->L, sizeof(float));
    al->window = ysp_math_create_ham_window(n);
    if (!al->X || !al->Y || !al->U || !al->window) {
        align_free(al);
        return nullptr;
    }
    return al;
}

int ysp_fft_align_process(ysp_fft_align_t *al, const short *a, int alen, const short *b, int blen)
{
    if (alen != blen)
        return -1;
    if (alen / 2 < al->n) {
        ysp_debug("blocks of %d bytes are shorter than %d samples\n", alen, al->n);
        return -1;
    }
    // The reference is the second block; swapping the two would move the peak into the half of U
    // that is not searched.
    load_spectrum(al, al->X, b);
    load_spectrum(al, al->Y, a);
    return correlate(al);
}

int ysp_fft_align_vote(const int *d, int steps)
{
    const int step = kStepBytes / 2;
    bool has_cur = false, has_best = false;
    int cur = 0, cur_run = 0, best = 0, best_run = 0;
    for (int s = 0; s < steps; ++s) {
        // Steps that see the same match agree on this sum: delays 300 and 140 at steps 0 and 1
        // both give 300. A zero delay can extend a run but not start one.
        const int cand = s * step + d[s];
        if (has_cur && cur == cand) {
            ++cur_run;
            continue;
        }
        if (has_cur && (!has_best || best_run <= cur_run)) {
            has_best = true;
            best = cur;
            best_run = cur_run;
        }
        has_cur = d[s] > 0;
        cur = has_cur ? cand : 0;
        cur_run = has_cur ? 1 : 0;
    }
    // A run that lasts to the final step has not been compared yet.
    if (has_cur && (!has_best || cur_run >= best_run))
        return cur;
    return has_best ? best : 0;
}

int ysp_fft_align_xcorr4(const short *buf, int buf_bytes, const short *ref, int ref_bytes)
{
    const int nb = ref_bytes < kMaxRefBytes ? ref_bytes : kMaxRefBytes;
    if (nb < 4 || buf_bytes < nb)
        return 0;
    ysp_fft_align_t *al = ysp_fft_align_new(nb, kUp);
    // At least 1 here, and the last block still ends inside buf: 32000 against 25600 bytes gives
    // 21 steps, the last covering samples 3200 to 15999.
    const int steps = (buf_bytes - nb) / kStepBytes + 1;
    int *d = (int *)malloc(sizeof(int) * steps);
    if (!al || !d) {
        align_free(al);
        free(d);
        return 0;
    }
    /* The reference spectrum is the same for every step. */
    load_spectrum(al, al->X, ref);
    for (int s = 0; s < steps; ++s) {
        load_spectrum(al, al->Y, buf + s * (kStepBytes / 2));
        d[s] = correlate(al);
    }
    const int at = ysp_fft_align_vote(d, steps);
    free(d);
    align_free(al);
    return at;
}
