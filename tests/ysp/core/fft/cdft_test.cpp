/*
 * Checks the in-place complex float FFT ysp_cdft against independent answers. Buffers interleave
 * real and imaginary parts, so n points are passed as length 2 * n. Since the call overwrites its
 * buffer, the random-signal tests keep the input and transform a copy. Short lengths are compared
 * with a double-precision sum and long ones with KissFFT, both through relative_error; the other
 * tests rely on a round trip, an impulse and hand-worked values.
 */
#include "ysp/core/fft/cdft.h"

#include "tests/support/pi.h"

#include <kiss_fft.h>

#include <cmath>
#include <complex>
#include <gtest/gtest.h>
#include <random>
#include <vector>

namespace cdft_test {

namespace {

using cd = std::complex<double>;
using ysptest::kPi;

std::vector<float> random_points(int n, unsigned seed)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    std::vector<float> a(2 * n);
    for (float &v : a)
        v = u(rng);
    return a;
}

/* A[k] = sum a[j] e^(sign 2 pi i jk/N) in double. */
std::vector<cd> naive_dft(const std::vector<float> &a, int sign)
{
    const int n = (int)a.size() / 2;
    // The factor depends only on jk mod n, so n table entries serve all n * n terms and no angle
    // exceeds one turn. For n = 8, j = 3, k = 5 the term uses turn[15 % 8] = turn[7].
    std::vector<cd> turn(n), out(n);
    for (int j = 0; j < n; ++j)
        turn[j] = std::polar(1.0, sign * 2 * kPi * j / n);
    for (int k = 0; k < n; ++k) {
        cd s = 0;
        for (int j = 0; j < n; ++j)
            s += cd(a[2 * j], a[2 * j + 1]) * turn[(long)k * j % n];
        out[k] = s;
    }
    return out;
}

/* Largest point error relative to the signal's rms, which every output
 * point's error scales with. */
double relative_error(const std::vector<float> &got, const std::vector<cd> &want, const std::vector<float> &in)
{
    double power = 0, worst = 0;
    for (float v : in)
        power += (double)v * v;
    // The sum is not divided by the count: by Parseval, its root is already the rms magnitude of
    // the unscaled output points. The input must not be all zeros.
    const double scale = std::sqrt(power);
    for (size_t k = 0; k < want.size(); ++k)
        worst = std::max(worst, std::abs(cd(got[2 * k], got[2 * k + 1]) - want[k]));
    return worst / scale;
}

TEST(Cdft, BothDirectionsMatchTheDefinition)
{
    for (int n = 1; n <= 4096; n *= 2)
        for (int sign : {1, -1}) {
            const std::vector<float> in = random_points(n, n + (sign > 0));
            std::vector<float> a = in;
            ysp_cdft(2 * n, sign, a.data());
            // The bound grows with the number of radix-2 stages: 2e-7 at n = 1, where the
            // transform is the identity, and 2.6e-6 at n = 4096.
            EXPECT_LT(relative_error(a, naive_dft(in, sign), in), 2e-7 * (1 + std::log2(n)))
                << "N=" << n << " sign " << sign;
        }
}

TEST(Cdft, LongTransformsMatchKissFft)
{
    for (int n = 1 << 13; n <= 1 << 16; n *= 2)
        for (int sign : {1, -1}) {
            const std::vector<float> in = random_points(n, 3 * n + (sign > 0));
            /* KissFFT's forward transform is the e^(-) one, its inverse unscaled. */
            kiss_fft_cfg cfg = kiss_fft_alloc(n, sign > 0, nullptr, nullptr);
            std::vector<kiss_fft_cpx> kin(n), kout(n);
            for (int j = 0; j < n; ++j)
                kin[j] = {in[2 * j], in[2 * j + 1]};
            kiss_fft(cfg, kin.data(), kout.data());
            kiss_fft_free(cfg);
            std::vector<cd> want(n);
            for (int k = 0; k < n; ++k)
                want[k] = {kout[k].r, kout[k].i};

            std::vector<float> a = in;
            ysp_cdft(2 * n, sign, a.data());
            EXPECT_LT(relative_error(a, want, in), 2e-7 * (1 + std::log2(n))) << "N=" << n << " sign " << sign;
        }
}

TEST(Cdft, RoundTripScalesByN)
{
    for (int n = 2; n <= 1 << 16; n *= 4) {
        const std::vector<float> in = random_points(n, 11 * n);
        std::vector<float> a = in;
        // Neither direction scales, so the pair returns n times the input and the comparison
        // divides by n.
        ysp_cdft(2 * n, -1, a.data());
        ysp_cdft(2 * n, 1, a.data());
        double worst = 0;
        for (int j = 0; j < 2 * n; ++j)
            worst = std::max(worst, std::abs(a[j] / (double)n - in[j]));
        EXPECT_LT(worst, 1e-6 * (1 + std::log2(n))) << "N=" << n;
    }
}

TEST(Cdft, ImpulseGivesOnes)
{
    for (int n = 2; n <= 1 << 14; n *= 2)
        for (int sign : {1, -1}) {
            std::vector<float> a(2 * n, 0.0f);
            a[0] = 1.0f;
            ysp_cdft(2 * n, sign, a.data());
            for (int k = 0; k < n; ++k) {
                // The single one only ever meets zeros in the butterflies, so nothing rounds and
                // exact equality holds. ASSERT stops at the first bad bin instead of reporting
                // thousands.
                ASSERT_EQ(a[2 * k], 1.0f) << "N=" << n << " k=" << k;
                ASSERT_EQ(a[2 * k + 1], 0.0f) << "N=" << n << " k=" << k;
            }
        }
}

TEST(Cdft, SmallLengthsInClosedForm)
{
    /* Four points: X1 = (x0 - x2) -/+ i (x1 - x3); small integers keep it exact. */
    const float x[8] = {1, 2, -3, 5, 7, -11, 13, 17};
    const cd p[4] = {{1, 2}, {-3, 5}, {7, -11}, {13, 17}};
    for (int sign : {1, -1}) {
        float a[8];
        std::copy(x, x + 8, a);
        ysp_cdft(8, sign, a);
        // For sign 1, X1 = (-6 + 13i) + i(-16 - 12i) = 6 - 3i and X3 = -18 + 29i; sign -1 swaps
        // the two.
        const cd i(0, sign);
        const cd want[4] = {p[0] + p[1] + p[2] + p[3], (p[0] - p[2]) + i * (p[1] - p[3]),
                            p[0] - p[1] + p[2] - p[3], (p[0] - p[2]) - i * (p[1] - p[3])};
        for (int k = 0; k < 4; ++k) {
            EXPECT_EQ(a[2 * k], want[k].real()) << sign << " " << k;
            EXPECT_EQ(a[2 * k + 1], want[k].imag()) << sign << " " << k;
        }
    }

    float two[4] = {1, 2, 3, 5};
    ysp_cdft(4, -1, two);
    EXPECT_EQ(std::vector<float>(two, two + 4), (std::vector<float>{4, 7, -2, -3}));

    /* Below two points, and lengths that are not powers of two: untouched. */
    for (int len : {-4, 0, 1, 2, 3, 6, 12, 24}) {
        // The length counts floats, so 24 means 12 points, and the buffer of 24 floats covers the
        // longest case.
        std::vector<float> a = random_points(12, len + 100), before = a;
        ysp_cdft(len, 1, a.data());
        EXPECT_EQ(a, before) << len;
    }
}

} // namespace

} // namespace cdft_test
