#include "ysp/bfio/maskdenoise/pitch.h"

#include "ysp/core/debug.h"

#include <math.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

/* Not assert(): these guard fixed stack arrays, so they must hold in release
 * builds too. */
#define PITCH_REQUIRE(cond)                                                                                  \
    do {                                                                                                     \
        if (!(cond)) {                                                                                       \
            ysp_debug("check failed: %s\n", #cond);                                                          \
            abort();                                                                                         \
        }                                                                                                    \
    } while (0)

namespace {

constexpr int kLp4Max = 1024;      /* x_lp4 and y_lp4 */
constexpr int kXcorrMax = 512;     /* half-rate correlations of pitch_search */
constexpr int kYyMax = 1024;       /* energies per lag of remove_doubling */
constexpr int kWindowedMax = 2048; /* tapered copy of _celt_autocorr */

/* For the candidate T0 / k, the k' of the second lag T0 k' / k that must
 * correlate as well (k = 2 uses T0 + T1, or T0 when that is past the history). */
const int second_check[16] = {0, 0, 3, 2, 3, 2, 5, 2, 3, 2, 3, 2, 5, 2, 3, 2};

float inner_prod(const float *x, const float *y, int n)
{
    float sum = 0;
    for (int i = 0; i < n; i++)
        sum += x[i] * y[i];
    return sum;
}

void dual_inner_prod(const float *x, const float *y1, const float *y2, int n, float *xy1, float *xy2)
{
    float s1 = 0, s2 = 0;
    for (int i = 0; i < n; i++) {
        s1 += x[i] * y1[i];
        s2 += x[i] * y2[i];
    }
    *xy1 = s1;
    *xy2 = s2;
}

/* Four lags per pass so each x[j] is loaded once; every lag still sums in
 * order of j, so the result equals four inner_prod calls. */
void xcorr_kernel4(const float *x, const float *y, float sum[4], int len)
{
    PITCH_REQUIRE(len >= 3);
    float s0 = 0, s1 = 0, s2 = 0, s3 = 0;
    for (int j = 0; j < len; j++) {
        const float xj = x[j];
        s0 += xj * y[j];
        s1 += xj * y[j + 1];
        s2 += xj * y[j + 2];
        s3 += xj * y[j + 3];
    }
    sum[0] = s0;
    sum[1] = s1;
    sum[2] = s2;
    sum[3] = s3;
}

/* The two lags of best normalised correlation xcorr^2 / energy(y window).
 * Only positive correlations count: a negative one is an anti-phase match. */
void find_best_pitch(const float *xcorr, const float *y, int len, int max_pitch, int best_pitch[2])
{
    float syy = 1;
    for (int j = 0; j < len; j++)
        syy += y[j] * y[j];
    float best_num[2] = {-1, -1};
    float best_den[2] = {0, 0};
    best_pitch[0] = 0;
    best_pitch[1] = 1;
    for (int i = 0; i < max_pitch; i++) {
        if (xcorr[i] > 0) {
            /* So that the square of a loud signal's correlation stays finite. */
            float xcorr16 = xcorr[i] * 1e-12f;
            float num = xcorr16 * xcorr16;
            if (num * best_den[1] > best_num[1] * syy) {
                if (num * best_den[0] > best_num[0] * syy) {
                    best_num[1] = best_num[0];
                    best_den[1] = best_den[0];
                    best_pitch[1] = best_pitch[0];
                    best_num[0] = num;
                    best_den[0] = syy;
                    best_pitch[0] = i;
                } else {
                    best_num[1] = num;
                    best_den[1] = syy;
                    best_pitch[1] = i;
                }
            }
        }
        syy += y[i + len] * y[i + len] - y[i] * y[i];
        syy = fmaxf(1, syy);
    }
}

/* Parabola-free sub-sample step: lean towards the neighbour that is almost
 * as strong as the peak. */
int interpolation_offset(float a, float b, float c)
{
    if (c - a > 0.7f * (b - a))
        return 1;
    if (a - c > 0.7f * (b - c))
        return -1;
    return 0;
}

float pitch_gain(float xy, float xx, float yy)
{
    return xy / sqrtf(1 + xx * yy);
}

} // namespace

int _celt_autocorr(const float *x, float *ac, const float *window, int overlap, int lag, int n)
{
    PITCH_REQUIRE(n > 0 && n < kWindowedMax);
    PITCH_REQUIRE(overlap >= 0 && overlap <= n && (overlap == 0 || window));
    PITCH_REQUIRE(lag >= 0 && lag <= n);
    float xx[kWindowedMax];
    const float *xptr = x;
    if (overlap > 0) {
        memcpy(xx, x, sizeof(float) * n);
        for (int i = 0; i < overlap; i++) {
            xx[i] = x[i] * window[i];
            xx[n - i - 1] = x[n - i - 1] * window[i];
        }
        xptr = xx;
    }
    /* The bulk through the correlation kernel, then the last lag products
     * that the shorter run left out. */
    int fast_n = n - lag;
    celt_pitch_xcorr(xptr, xptr, ac, fast_n, lag + 1);
    for (int k = 0; k <= lag; k++) {
        float d = 0;
        for (int i = k + fast_n; i < n; i++)
            d += xptr[i] * xptr[i - k];
        ac[k] += d;
    }
    return 0;
}

void _celt_lpc(float *lpc, const float *ac, int p)
{
    for (int i = 0; i < p; i++)
        lpc[i] = 0;
    /* Also refuses a negative or NaN energy, which no signal has. */
    if (!(ac[0] > 0))
        return;
    float error = ac[0];
    for (int i = 0; i < p; i++) {
        float rr = 0;
        for (int j = 0; j < i; j++)
            rr += lpc[j] * ac[i - j];
        rr += ac[i + 1];
        float r = -rr / error;
        lpc[i] = r;
        for (int j = 0; j < (i + 1) >> 1; j++) {
            float tmp1 = lpc[j];
            float tmp2 = lpc[i - 1 - j];
            lpc[j] = tmp1 + r * tmp2;
            lpc[i - 1 - j] = tmp2 + r * tmp1;
        }
        error = error - r * r * error;
        /* 30 dB of prediction gain is all the whitening needs. */
        if (error < 0.001f * ac[0])
            break;
    }
}

void celt_pitch_xcorr(const float *x, const float *y, float *xc, int len, int max_pitch)
{
    PITCH_REQUIRE(max_pitch > 0);
    PITCH_REQUIRE(((uintptr_t)x & 3) == 0);
    int i = 0;
    for (; i < max_pitch - 3; i += 4)
        xcorr_kernel4(x, y + i, xc + i, len);
    for (; i < max_pitch; i++)
        xc[i] = inner_prod(x, y + i, len);
}

void pitch_downsample(const float *const x[], float *x_lp, int len, int channels)
{
    PITCH_REQUIRE(channels == 1 || channels == 2);
    const int half = len >> 1;
    for (int c = 0; c < channels; c++) {
        const float *xc = x[c];
        /* [1 2 1] / 4 keeps the decimation by 2 from aliasing. */
        float first = 0.5f * (xc[0] + 0.5f * xc[1]);
        x_lp[0] = c ? x_lp[0] + first : first;
        for (int i = 1; i < half; i++) {
            float v = 0.5f * (xc[2 * i] + 0.5f * (xc[2 * i - 1] + xc[2 * i + 1]));
            x_lp[i] = c ? x_lp[i] + v : v;
        }
    }

    float ac[5];
    _celt_autocorr(x_lp, ac, nullptr, 0, 4, half);
    /* White-noise floor and a lag window: -40 dB, and a bandwidth expansion
     * that keeps the 4th-order fit from locking onto narrow peaks. */
    ac[0] *= 1.0001f;
    for (int i = 1; i <= 4; i++) {
        const float w = 0.008f * i;
        ac[i] -= ac[i] * w * w;
    }
    float lpc[4];
    _celt_lpc(lpc, ac, 4);
    float g = 1;
    for (int i = 0; i < 4; i++) {
        g = 0.9f * g;
        lpc[i] = lpc[i] * g;
    }
    /* A(z) times (1 + 0.8 z^-1): the extra zero tilts the whitened spectrum
     * back down so high bands do not dominate the correlations. */
    const float c1 = 0.8f;
    const float num[5] = {lpc[0] + c1, lpc[1] + c1 * lpc[0], lpc[2] + c1 * lpc[1], lpc[3] + c1 * lpc[2],
                          c1 * lpc[3]};
    float mem[5] = {0, 0, 0, 0, 0};
    for (int i = 0; i < half; i++) {
        const float in = x_lp[i];
        float sum = in;
        for (int k = 0; k < 5; k++)
            sum += num[k] * mem[k];
        for (int k = 4; k > 0; k--)
            mem[k] = mem[k - 1];
        mem[0] = in;
        x_lp[i] = sum;
    }
}

void pitch_search(const float *x_lp, const float *y, int len, int max_pitch, int *pitch)
{
    PITCH_REQUIRE(len > 0 && max_pitch > 0);
    const int lag = len + max_pitch;
    PITCH_REQUIRE((len >> 2) < kLp4Max);
    PITCH_REQUIRE((lag >> 2) < kLp4Max);
    PITCH_REQUIRE((max_pitch >> 1) < kXcorrMax);
    float x_lp4[kLp4Max];
    float y_lp4[kLp4Max];
    float xcorr[kXcorrMax];

    /* Plain decimation: the half-rate signals are already low-passed. */
    for (int j = 0; j < len >> 2; j++)
        x_lp4[j] = x_lp[2 * j];
    for (int j = 0; j < lag >> 2; j++)
        y_lp4[j] = y[2 * j];

    int best_pitch[2] = {0, 0};
    celt_pitch_xcorr(x_lp4, y_lp4, xcorr, len >> 2, max_pitch >> 2);
    find_best_pitch(xcorr, y_lp4, len >> 2, max_pitch >> 2, best_pitch);

    /* Half rate, only around the two coarse winners. */
    for (int i = 0; i < max_pitch >> 1; i++) {
        xcorr[i] = 0;
        if (abs(i - 2 * best_pitch[0]) > 2 && abs(i - 2 * best_pitch[1]) > 2)
            continue;
        xcorr[i] = fmaxf(-1, inner_prod(x_lp, y + i, len >> 1));
    }
    find_best_pitch(xcorr, y, len >> 1, max_pitch >> 1, best_pitch);

    int offset = 0;
    if (best_pitch[0] > 0 && best_pitch[0] < (max_pitch >> 1) - 1)
        offset =
            interpolation_offset(xcorr[best_pitch[0] - 1], xcorr[best_pitch[0]], xcorr[best_pitch[0] + 1]);
    *pitch = 2 * best_pitch[0] - offset;
}

float remove_doubling(const float *x, int maxperiod, int minperiod, int N, int *T0_, int prev_period,
                      float prev_gain)
{
    const int minperiod0 = minperiod;
    maxperiod /= 2;
    minperiod /= 2;
    prev_period /= 2;
    N /= 2;
    PITCH_REQUIRE(maxperiod + 1 < kYyMax);
    /* Two lags at least, so the +-1 refinement stays inside the history. */
    PITCH_REQUIRE(maxperiod >= 2 && N >= 0);
    float yy_lookup[kYyMax];
    x += maxperiod;

    /* A lag of 0 (or less) would read past the frame's end. */
    int T0 = *T0_ / 2;
    if (T0 >= maxperiod)
        T0 = maxperiod - 1;
    if (T0 < 1)
        T0 = 1;
    const int T1_min = minperiod > 1 ? minperiod : 1;

    float xx, xy;
    dual_inner_prod(x, x, x - T0, N, &xx, &xy);
    /* Energy of the window i samples back, slid one sample at a time. */
    yy_lookup[0] = xx;
    float yy = xx;
    for (int i = 1; i <= maxperiod; i++) {
        yy = yy + x[-i] * x[-i] - x[N - i] * x[N - i];
        yy_lookup[i] = fmaxf(0, yy);
    }
    yy = yy_lookup[T0];
    float best_xy = xy;
    float best_yy = yy;
    const float g0 = pitch_gain(xy, xx, yy);
    float g = g0;
    int T = T0;

    /* A period T0 also correlates at 2 T0, 3 T0...: try T0 / k, checked
     * against a second multiple of it so a one-off match does not win. */
    for (int k = 2; k <= 15; k++) {
        const int T1 = (2 * T0 + k) / (2 * k);
        if (T1 < T1_min)
            break;
        int T1b;
        if (k == 2)
            T1b = T1 + T0 > maxperiod ? T0 : T0 + T1;
        else
            T1b = (2 * second_check[k] * T0 + k) / (2 * k);
        float xy2;
        dual_inner_prod(x, x - T1, x - T1b, N, &xy, &xy2);
        xy = 0.5f * (xy + xy2);
        yy = 0.5f * (yy_lookup[T1] + yy_lookup[T1b]);
        const float g1 = pitch_gain(xy, xx, yy);
        /* Continuity with the previous frame lowers the bar. */
        float cont = 0;
        if (abs(T1 - prev_period) <= 1)
            cont = prev_gain;
        else if (abs(T1 - prev_period) <= 2 && 5 * k * k < T0)
            cont = 0.5f * prev_gain;
        float thresh = fmaxf(0.3f, 0.7f * g0 - cont);
        /* Short periods pick up the signal's short-term correlation. */
        if (T1 < 3 * minperiod)
            thresh = fmaxf(0.4f, 0.85f * g0 - cont);
        if (g1 > thresh) {
            best_xy = xy;
            best_yy = yy;
            T = T1;
            g = g1;
        }
    }

    float pg = best_yy <= best_xy ? 1.0f : best_xy / (best_yy + 1);
    float xcorr[3];
    for (int k = 0; k < 3; k++)
        xcorr[k] = inner_prod(x, x - (T + k - 1), N);
    const int offset = interpolation_offset(xcorr[0], xcorr[1], xcorr[2]);
    if (pg > g)
        pg = g;
    *T0_ = 2 * T + offset;
    if (*T0_ < minperiod0)
        *T0_ = minperiod0;
    return pg;
}
