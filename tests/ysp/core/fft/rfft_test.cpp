#include "ysp/core/fft/rfft.h"

#include <kiss_fftr.h>

#include "tests/support/dft_oracle.h"
#include "tests/support/pi.h"
#include "tests/ysp/core/fft/rfft_pinned.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <complex>
#include <gtest/gtest.h>
#include <memory>
#include <random>
#include <vector>

namespace rfft_test {

namespace {

using Rfft = std::unique_ptr<ysp_rfft_t, decltype(&ysp_rfft_delete)>;

Rfft make_rfft(int x)
{
    return Rfft(ysp_rfft_new(x), &ysp_rfft_delete);
}

/* An object of length exactly n (a power of two >= 2). */
Rfft rfft_of_length(int n)
{
    return make_rfft(n / 2);
}

using ysptest::kPi;

/* From 2^14 points on the twiddles are rotated in single precision; for
 * pi/2^14 and finer the step cosine rounds to 1, so the rotation's magnitude
 * creeps up by sin^2 per step. Relative to full scale that costs up to ~4e-4
 * at 2^16; a missing per-block restart or a wrong step would cost ~1. */
const double kOscillatorError = 1e-3;

/* Split layout -> complex bins, imaginary parts of DC and Nyquist zero. */
std::vector<std::complex<double>> unpack(const std::vector<float> &f)
{
    const int n = (int)f.size(), h = n / 2;
    std::vector<std::complex<double>> out(h + 1);
    out[0] = f[0];
    out[h] = f[h];
    for (int k = 1; k < h; ++k)
        out[k] = {f[k], -f[h + k]};
    return out;
}

TEST(Rfft, SizesFromTheBitCount)
{
    const std::pair<int, int> next_pow[] = {{1, 0}, {2, 1}, {3, 2}, {4, 2}, {5, 3}, {1024, 10}, {1025, 11}};
    for (auto [x, p] : next_pow)
        EXPECT_EQ(ysp_rfft_next_pow(x), p) << x;

    const struct {
        int x, len, nbits;
    } sizes[] = {{256, 512, 9}, {160, 512, 9}, {1, 2, 1}, {2, 4, 2}, {3, 8, 3}};
    for (auto s : sizes) {
        Rfft r = make_rfft(s.x);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->len, s.len) << s.x;
        EXPECT_EQ(r->half, s.len / 2) << s.x;
        EXPECT_EQ(r->nbits, s.nbits) << s.x;
    }

    /* A power of two gives exactly twice itself, the numbers next to it the
     * neighbouring powers: no logarithm rounding may double N. */
    for (int k = 0; k <= 20; ++k) {
        const int x = 1 << k;
        std::vector<std::pair<int, int>> cases = {{x, 2 * x}, {x + 1, 4 * x}};
        if (k >= 2)
            cases.push_back({x - 1, 2 * x});
        for (auto [in, len] : cases) {
            Rfft r = make_rfft(in);
            ASSERT_NE(r, nullptr) << in;
            EXPECT_EQ(r->len, len) << in;
            EXPECT_EQ(1 << r->nbits, len) << in;
            EXPECT_EQ(r->cos_table == nullptr, r->nbits <= 3) << in;
            EXPECT_EQ(r->osc == nullptr, r->nbits <= 13) << in;
        }
    }
    EXPECT_EQ(ysp_rfft_new(0), nullptr);
    EXPECT_EQ(ysp_rfft_new(-5), nullptr);
    EXPECT_EQ(ysp_rfft_new((1 << 29) + 1), nullptr);
}

TEST(Rfft, TablesAndPermutation)
{
    Rfft r = rfft_of_length(1 << 15);
    for (int j = 0; j < r->len; ++j) {
        int rev = 0;
        for (int b = 0; b < r->nbits; ++b)
            rev |= ((j >> b) & 1) << (r->nbits - 1 - b);
        ASSERT_EQ(r->bitrev[j], rev) << j;
    }
    for (int p = 3; p < r->nbits; ++p)
        for (int j = 0; j < (1 << (p - 1)); ++j)
            ASSERT_EQ(r->cos_table[(1 << (p - 1)) - 4 + j], (float)std::cos(j * kPi / (1 << p))) << p << " " << j;
    EXPECT_EQ(r->osc[0].step_cos, 0.99999994f);
    EXPECT_EQ(r->osc[0].step_sin, 0.00038349518f);
    EXPECT_EQ(r->osc[1].step_sin, (float)std::sin(kPi / 16384));
}

TEST(Rfft, ForwardAndInverseMatchTheDefinition)
{
    for (int n = 2; n <= 4096; n *= 2) {
        Rfft r = rfft_of_length(n);
        ASSERT_EQ(r->len, n);
        const double tol = 2e-7 * std::log2(n) * std::sqrt(n) + 1e-7;

        std::vector<float> x = oracle::random_signal(n, n), f(n);
        ysp_rfft_process_fft(r.get(), f.data(), x.data());
        auto want = oracle::real_dft(x);
        auto got = unpack(f);
        for (int k = 0; k <= n / 2; ++k)
            ASSERT_LT(std::abs(got[k] - want[k]), tol) << "n=" << n << " k=" << k;

        /* Inverse from a random spectrum: the real synthesis sum over the
         * half spectrum, conjugate-symmetric half counted twice. */
        std::vector<float> spec = oracle::random_signal(n, 7 * n), y(n);
        ysp_rfft_process_ifft(r.get(), spec.data(), y.data());
        auto bins = unpack(spec);
        std::vector<std::complex<double>> turn(n);
        for (int j = 0; j < n; ++j)
            turn[j] = std::polar(1.0, 2 * kPi * j / n);
        for (int j = 0; j < n; ++j) {
            std::complex<double> s = bins[0] + bins[n / 2] * (j % 2 ? -1.0 : 1.0);
            for (int k = 1; k < n / 2; ++k)
                s += 2.0 * bins[k] * turn[(long)k * j % n];
            ASSERT_NEAR(y[j], s.real() / n, tol / n * 4) << "n=" << n << " j=" << j;
        }
    }
}

TEST(Rfft, KnownSignals)
{
    for (int n = 2; n <= 2048; n *= 2) {
        Rfft r = rfft_of_length(n);
        std::vector<float> x(n, 0.0f), f(n);
        x[0] = 1.0f;
        ysp_rfft_process_fft(r.get(), f.data(), x.data());
        for (int k = 0; k < n; ++k)
            ASSERT_EQ(f[k], k <= n / 2 ? 1.0f : 0.0f) << "impulse n=" << n << " k=" << k;
        if (n < 8)
            continue;
        /* cos lands in Re X[1]; sin in the stored -Im X[1] with a plus sign. */
        for (int shape = 0; shape < 2; ++shape) {
            for (int j = 0; j < n; ++j)
                x[j] = (float)(shape == 0 ? std::cos(2 * kPi * j / n) : std::sin(2 * kPi * j / n));
            ysp_rfft_process_fft(r.get(), f.data(), x.data());
            const int at = shape == 0 ? 1 : n / 2 + 1;
            for (int k = 0; k < n; ++k)
                ASSERT_NEAR(f[k], k == at ? n / 2.0 : 0.0, 1e-5 * n) << "shape " << shape << " n=" << n << " k=" << k;
        }
    }

    /* Length 4 in closed form; small integers keep it exact. */
    Rfft r4 = rfft_of_length(4);
    const float f4[] = {3, -5, 7, 11};
    float x4[4];
    ysp_rfft_process_ifft(r4.get(), f4, x4);
    EXPECT_EQ(x4[0], (3 + 7 + 2 * -5) / 4.0f);
    EXPECT_EQ(x4[1], (3 - 7 + 2 * 11) / 4.0f);
    EXPECT_EQ(x4[2], (3 + 7 - 2 * -5) / 4.0f);
    EXPECT_EQ(x4[3], (3 - 7 - 2 * 11) / 4.0f);
}

TEST(Rfft, RoundTripEveryLengthAndInputUntouched)
{
    for (int n = 2; n <= (1 << 16); n *= 2) {
        Rfft r = rfft_of_length(n);
        std::vector<float> x = oracle::random_signal(n, 3 * n), keep = x, f(n), y(n);
        ysp_rfft_process_fft(r.get(), f.data(), x.data());
        std::vector<float> fkeep = f;
        ysp_rfft_process_ifft(r.get(), f.data(), y.data());
        ASSERT_EQ(x, keep) << n;
        ASSERT_EQ(f, fkeep) << n;
        double worst = 0;
        for (int j = 0; j < n; ++j)
            worst = std::max(worst, (double)std::fabs(y[j] - x[j]));
        EXPECT_LT(worst, n < (1 << 14) ? 1e-7 * std::log2(n) : kOscillatorError) << "n=" << n;
    }
}

TEST(Rfft, OscillatorPassesAgreeWithKissFft)
{
    for (int n : {1 << 14, 1 << 15, 1 << 16}) {
        Rfft r = rfft_of_length(n);
        std::vector<float> x = oracle::random_signal(n, n + 1), f(n);
        ysp_rfft_process_fft(r.get(), f.data(), x.data());

        kiss_fftr_cfg cfg = kiss_fftr_alloc(n, 0, nullptr, nullptr);
        ASSERT_NE(cfg, nullptr);
        std::vector<kiss_fft_cpx> want(n / 2 + 1);
        kiss_fftr(cfg, x.data(), want.data());
        kiss_fftr_free(cfg);

        auto got = unpack(f);
        const double scale = oracle::rms(x) * std::sqrt(n);
        double worst = 0;
        for (int k = 0; k <= n / 2; ++k)
            worst = std::max(worst, std::abs(got[k] - std::complex<double>(want[k].r, want[k].i)));
        EXPECT_LT(worst / scale, kOscillatorError) << "n=" << n;
    }
}

TEST(XcorrFreqMult, UnitMagnitudeAndZeroBins)
{
    const int half = 8, n = 2 * half;
    std::vector<float> x = oracle::random_signal(n, 1), y = oracle::random_signal(n, 2), out(n);
    /* A bin where both spectra vanish, and one where only one does. */
    x[3] = x[half + 3] = y[3] = y[half + 3] = 0.0f;
    y[5] = y[half + 5] = 0.0f;
    y[half] = 0.0f;
    ysp_xcorr_freq_mult(x.data(), y.data(), out.data(), half);
    auto xb = unpack(x), yb = unpack(y), ob = unpack(out);
    for (int k = 0; k <= half; ++k) {
        std::complex<double> p = xb[k] * std::conj(yb[k]);
        std::complex<double> want = std::abs(p) == 0 ? 0.0 : p / std::abs(p) / (double)n;
        EXPECT_NEAR(ob[k].real(), want.real(), 1e-7) << k;
        EXPECT_NEAR(ob[k].imag(), want.imag(), 1e-7) << k;
        EXPECT_TRUE(std::isfinite(out[k]) && std::isfinite(out[(half + k) % n])) << k;
    }
}

using oracle::random_pcm;

int bytes(const std::vector<short> &v)
{
    return (int)(v.size() * sizeof(short));
}

TEST(Xcorr, FindsTheDelayAndItsSign)
{
    std::vector<short> b = random_pcm(1000, 5);
    std::vector<short> a(b.size(), 0);
    std::copy(b.begin(), b.end() - 7, a.begin() + 7);
    EXPECT_EQ(ysp_rfft_xcorr2(a.data(), bytes(a), b.data(), bytes(b)), 7);
    EXPECT_EQ(ysp_rfft_xcorr2(b.data(), bytes(b), a.data(), bytes(a)), -7);
    /* Only the common length takes part. */
    std::vector<short> longer = b;
    longer.resize(1500, 1234);
    EXPECT_EQ(ysp_rfft_xcorr2(a.data(), bytes(a), longer.data(), bytes(longer)), 7);

    /* A search window too short to reach the delay cannot report it. */
    float peak = 0;
    float lag = ysp_rfft_xcorr3(a.data(), bytes(a), b.data(), bytes(b), 5, &peak);
    EXPECT_GE(lag, -5.0f);
    EXPECT_LE(lag, 4.0f);
    EXPECT_NE(lag, 7.0f);
}

TEST(Xcorr, SelfPeakIsOneOverN)
{
    std::vector<short> a = random_pcm(700, 9);
    float peak = -1;
    EXPECT_EQ(ysp_rfft_xcorr3(a.data(), bytes(a), a.data(), bytes(a), bytes(a), &peak), 0.0f);
    EXPECT_NEAR(peak, 1.0 / 2048, 1e-6);
    EXPECT_EQ(ysp_rfft_xcorr2(a.data(), bytes(a), a.data(), bytes(a)), 0);
}

/* Lag 0 of the phase-normalised correlation in double: the mean phase
 * alignment over all N bins, times the two 1/N factors. */
double lag0_reference(const std::vector<short> &a, const std::vector<short> &b)
{
    const int m = (int)std::min(a.size(), b.size());
    int n = 2;
    while (n < 2 * m)
        n *= 2;
    std::vector<float> wa(n, 0.0f), wb(n, 0.0f);
    for (int i = 0; i < m; ++i) {
        double w = 0.54 - 0.46 * std::cos(2 * kPi * i / (m - 1));
        wa[i] = (float)(a[i] * w);
        wb[i] = (float)(b[i] * w);
    }
    auto xa = oracle::real_dft(wa), xb = oracle::real_dft(wb);
    double sum = 0;
    for (int k = 0; k <= n / 2; ++k) {
        std::complex<double> p = xa[k] * std::conj(xb[k]);
        double c = std::abs(p) == 0 ? 0 : p.real() / std::abs(p);
        sum += (k == 0 || k == n / 2) ? c : 2 * c;
    }
    return sum / n / n;
}

TEST(Xcorr, MaxLagZeroSearchesOnlyLagZero)
{
    std::vector<short> b = random_pcm(300, 13);
    std::vector<short> a(b.size(), 0);
    std::copy(b.begin(), b.end() - 3, a.begin() + 3);
    float peak = 0;
    EXPECT_EQ(ysp_rfft_xcorr3(a.data(), bytes(a), b.data(), bytes(b), 0, &peak), 0.0f);
    EXPECT_NEAR(peak, lag0_reference(a, b), 2e-7);
    EXPECT_EQ(ysp_rfft_xcorr3(a.data(), bytes(a), b.data(), bytes(b), bytes(a), &peak), 3.0f);
}

TEST(Xcorr, DegenerateInputsStayFinite)
{
    std::vector<short> zeros(256, 0);
    float peak = -1;
    EXPECT_EQ(ysp_rfft_xcorr3(zeros.data(), bytes(zeros), zeros.data(), bytes(zeros), 512, &peak), 0.0f);
    EXPECT_EQ(peak, 0.0f);
    EXPECT_EQ(ysp_rfft_xcorr2(zeros.data(), bytes(zeros), zeros.data(), bytes(zeros)), 0);

    /* One sample each: the window's divisor m - 1 is zero. */
    const short one_a[] = {1200}, one_b[] = {-300};
    EXPECT_EQ(ysp_rfft_xcorr3(one_a, 2, one_a, 2, 2, &peak), 0.0f);
    EXPECT_TRUE(std::isfinite(peak));
    EXPECT_FLOAT_EQ(peak, 0.5f);
    /* Opposite signs: lag 0 holds -1/N, the zero-padded lag -1 wins. */
    EXPECT_EQ(ysp_rfft_xcorr3(one_a, 3, one_b, 2, 2, &peak), -1.0f);
    EXPECT_EQ(peak, 0.0f);

    /* Less than one sample is refused rather than read. */
    EXPECT_EQ(ysp_rfft_xcorr3(one_a, 1, one_b, 2, 2, &peak), 0.0f);
    EXPECT_EQ(peak, 0.0f);
    EXPECT_EQ(ysp_rfft_xcorr2(one_a, 2, one_b, 0), 0);
}

} // namespace

/* Speed work on the passes must not change one output bit: every length's
 * forward and inverse outputs hash to the values of the pinned table. */
TEST(Rfft, OutputBitsArePinned)
{
    for (const auto &t : rfftpin::kTable) {
        const uint64_t got = rfftpin::transform_hash(t.n, ysp_rfft_new, ysp_rfft_process_fft, ysp_rfft_process_ifft,
                                                     ysp_rfft_delete);
        EXPECT_EQ(got, t.hash) << "n = " << t.n << std::hex << " got 0x" << got;
    }
}

/* The inverse times a gain is the inverse followed by the multiplication,
 * bit for bit, at every length. */
TEST(Rfft, InverseTimesAGainIsTheInverseThenTheProduct)
{
    for (int n = 1; n <= 4096; n *= 2) {
        Rfft r = rfft_of_length(n < 2 ? 2 : n);
        const int len = r->len;
        const std::vector<float> f = rfftpin::lcg_signal(len, 3u + len);
        std::vector<float> a(len), b(len);
        for (float gain : {1.0f, (float)len, -0.3f}) {
            ysp_rfft_process_ifft(r.get(), f.data(), a.data());
            for (float &v : a)
                v *= gain;
            ysp_rfft_process_ifft_times(r.get(), f.data(), b.data(), gain);
            ASSERT_EQ(std::memcmp(a.data(), b.data(), len * sizeof(float)), 0) << len << " gain " << gain;
        }
    }
}

} // namespace rfft_test
