#include "ysp/core/fft/cdft.h"

#include "ysp/core/debug.h"

#include <math.h>
#include <utility>

/* Split-radix decimation in frequency for the e^(+) direction: one radix-4
 * stage leaves the even bins' half-size problem in the first half and the
 * 4k+1 and 4k+3 bins' quarter-size problems in the last two quarters, each
 * in bit-reversed order, so one permutation at the end restores natural
 * order. The e^(-) direction is conj(F+(conj x)): its first stage reads the
 * input conjugated and its permutation conjugates the output. */

namespace {

constexpr double kTwoPi = 6.283185307179586;
/* The twiddle rotation is restarted from sincosf every so many steps, which
 * bounds its single-precision drift to a few ulp. */
constexpr int kRestart = 32;

/* cos and sin of pi/8, pi/4 and 3 pi/8 for the fixed 8- and 16-point kernels. */
constexpr float kC8 = 0.9238795325112867f;
constexpr float kS8 = 0.3826834323650898f;
constexpr float kR2 = 0.7071067811865476f;

/* One split-radix butterfly on point j of a block of 4q points:
 * (x0 + x2, x1 + x3, (t1 + i t2) w1, (t1 - i t2) w3), t1 = x0 - x2, t2 = x1 - x3. */
template <bool kConjIn> inline void butterfly(float *a, int q, int j, float c1, float s1, float c3, float s3)
{
    float *p0 = a + 2 * j, *p1 = p0 + 2 * q, *p2 = p1 + 2 * q, *p3 = p2 + 2 * q;
    const float x0r = p0[0], x1r = p1[0], x2r = p2[0], x3r = p3[0];
    float x0i = p0[1], x1i = p1[1], x2i = p2[1], x3i = p3[1];
    if (kConjIn) {
        x0i = -x0i;
        x1i = -x1i;
        x2i = -x2i;
        x3i = -x3i;
    }
    p0[0] = x0r + x2r;
    p0[1] = x0i + x2i;
    p1[0] = x1r + x3r;
    p1[1] = x1i + x3i;
    const float t1r = x0r - x2r, t1i = x0i - x2i;
    const float t2r = x1r - x3r, t2i = x1i - x3i;
    const float ur = t1r - t2i, ui = t1i + t2r;
    const float vr = t1r + t2i, vi = t1i - t2r;
    p2[0] = ur * c1 - ui * s1;
    p2[1] = ur * s1 + ui * c1;
    p3[0] = vr * c3 - vi * s3;
    p3[1] = vr * s3 + vi * c3;
}

inline void kernel2(float *a)
{
    const float r = a[0] - a[2], i = a[1] - a[3];
    a[0] += a[2];
    a[1] += a[3];
    a[2] = r;
    a[3] = i;
}

/* 4 points, bit-reversed output. */
inline void kernel4(float *a)
{
    butterfly<false>(a, 1, 0, 1.0f, 0.0f, 1.0f, 0.0f);
    kernel2(a);
}

/* Rotation steps of the stage for one block size: e^(i theta) and e^(3i theta)
 * with theta = 2 pi/n, each kept as 1 - alpha + i beta, alpha = 2 sin^2(theta/2):
 * a step cosine stored as a float next to 1 would lose most of its digits and
 * make the magnitude drift by an ulp per step. Made once per transform for
 * every size its stages meet, so small blocks pay no trigonometry. */
struct PassStep {
    double theta;
    float alpha1, beta1, alpha3, beta3;
};

constexpr int kMaxBits = 30;

void make_steps(int n, PassStep *steps)
{
    for (int bits = 5; (1 << bits) <= n; ++bits) {
        PassStep &p = steps[bits];
        p.theta = kTwoPi / (1 << bits);
        const double h1 = sin(0.5 * p.theta), h3 = sin(1.5 * p.theta);
        p.alpha1 = (float)(2.0 * h1 * h1);
        p.beta1 = (float)sin(p.theta);
        p.alpha3 = (float)(2.0 * h3 * h3);
        p.beta3 = (float)sin(3.0 * p.theta);
    }
}

inline void rotate(float &c, float &s, float alpha, float beta)
{
    const float t = c - (alpha * c + beta * s);
    s = s - (alpha * s - beta * c);
    c = t;
}

/* n is a power of two. */
int log2_of(int n)
{
    return __builtin_ctz((unsigned)n);
}

/* The radix-4 stage over a block of n >= 32 points, w = e^(+2 pi i/n). */
template <bool kConjIn> void stage(int n, float *a, const PassStep *steps)
{
    const int q = n / 4;
    const PassStep &p = steps[log2_of(n)];
    for (int j0 = 0; j0 < q; j0 += kRestart) {
        float c1 = 1.0f, s1 = 0.0f, c3 = 1.0f, s3 = 0.0f;
        if (j0 > 0) {
            sincosf((float)(j0 * p.theta), &s1, &c1);
            sincosf((float)(3 * j0 * p.theta), &s3, &c3);
        }
        const int end = j0 + kRestart < q ? j0 + kRestart : q;
        butterfly<kConjIn>(a, q, j0, c1, s1, c3, s3);
        for (int j = j0 + 1; j < end; ++j) {
            rotate(c1, s1, p.alpha1, p.beta1);
            rotate(c3, s3, p.alpha3, p.beta3);
            butterfly<kConjIn>(a, q, j, c1, s1, c3, s3);
        }
    }
}

/* 8 points, e^(+), bit-reversed output. */
void ysp_cftf081(float *a)
{
    butterfly<false>(a, 2, 0, 1.0f, 0.0f, 1.0f, 0.0f);
    butterfly<false>(a, 2, 1, kR2, kR2, -kR2, kR2);
    kernel4(a);
    kernel2(a + 8);
    kernel2(a + 12);
}

/* 16 points, e^(+), bit-reversed output. */
void ysp_cftf161(float *a)
{
    butterfly<false>(a, 4, 0, 1.0f, 0.0f, 1.0f, 0.0f);
    butterfly<false>(a, 4, 1, kC8, kS8, kS8, kC8);
    butterfly<false>(a, 4, 2, kR2, kR2, -kR2, kR2);
    butterfly<false>(a, 4, 3, kS8, kC8, -kC8, -kS8);
    ysp_cftf081(a);
    kernel4(a + 16);
    kernel4(a + 24);
}

void ysp_cftmdl1(int n, float *a, const PassStep *steps)
{
    stage<false>(n, a, steps);
}

void ysp_cftb1st(int n, float *a, const PassStep *steps)
{
    stage<true>(n, a, steps);
}

/* The e^(+) transform of the n points at a, left in bit-reversed order.
 * Depth first, so the small blocks are finished while they sit in cache. */
void ysp_cftrec4(int n, float *a, const PassStep *steps)
{
    if (n == 16) {
        ysp_cftf161(a);
        return;
    }
    if (n == 8) {
        ysp_cftf081(a);
        return;
    }
    ysp_cftmdl1(n, a, steps);
    ysp_cftrec4(n / 2, a, steps);
    ysp_cftrec4(n / 4, a + n, steps);
    ysp_cftrec4(n / 4, a + n + n / 2, steps);
}

template <bool kConj> void permute(int n, float *a)
{
    for (int i = 0, j = 0; i < n; ++i) {
        if (i < j) {
            std::swap(a[2 * i], a[2 * j]);
            std::swap(a[2 * i + 1], a[2 * j + 1]);
            if (kConj) {
                a[2 * i + 1] = -a[2 * i + 1];
                a[2 * j + 1] = -a[2 * j + 1];
            }
        } else if (kConj && i == j) {
            a[2 * i + 1] = -a[2 * i + 1];
        }
        int bit = n >> 1;
        while (j & bit) {
            j ^= bit;
            bit >>= 1;
        }
        j |= bit;
    }
}

void ysp_bitrv2(int n, float *a)
{
    permute<false>(n, a);
}

void ysp_bitrv2conj(int n, float *a)
{
    permute<true>(n, a);
}

} // namespace

void ysp_cdft(int len, int isgn, float *a)
{
    if (len < 4)
        return;
    if (len & (len - 1)) {
        ysp_debug("refused length %d: not a power of two\n", len);
        return;
    }
    const int n = len / 2;
    if (n == 2) {
        kernel2(a);
        return;
    }
    if (n == 4) {
        const float s = isgn >= 0 ? 1.0f : -1.0f;
        const float x0r = a[0], x0i = a[1], x1r = a[2], x1i = a[3];
        const float x2r = a[4], x2i = a[5], x3r = a[6], x3i = a[7];
        const float er = x0r + x2r, ei = x0i + x2i, fr = x1r + x3r, fi = x1i + x3i;
        const float gr = x0r - x2r, gi = x0i - x2i, hr = x1r - x3r, hi = x1i - x3i;
        a[0] = er + fr;
        a[1] = ei + fi;
        a[4] = er - fr;
        a[5] = ei - fi;
        /* X1 = g + s i h, X3 = g - s i h */
        a[2] = gr - s * hi;
        a[3] = gi + s * hr;
        a[6] = gr + s * hi;
        a[7] = gi - s * hr;
        return;
    }
    if (n <= 16) {
        if (n == 8)
            ysp_cftf081(a);
        else
            ysp_cftf161(a);
        ysp_bitrv2(n, a);
        /* F-(x)[k] = F+(x)[N - k] */
        if (isgn < 0)
            for (int k = 1; k < n / 2; ++k) {
                std::swap(a[2 * k], a[2 * (n - k)]);
                std::swap(a[2 * k + 1], a[2 * (n - k) + 1]);
            }
        return;
    }
    PassStep steps[kMaxBits + 1];
    make_steps(n, steps);
    if (isgn >= 0)
        ysp_cftmdl1(n, a, steps);
    else
        ysp_cftb1st(n, a, steps);
    ysp_cftrec4(n / 2, a, steps);
    ysp_cftrec4(n / 4, a + n, steps);
    ysp_cftrec4(n / 4, a + n + n / 2, steps);
    if (isgn >= 0)
        ysp_bitrv2(n, a);
    else
        ysp_bitrv2conj(n, a);
}
