/*
 * Checks the in-place real FFT of ysp_drft_t against a definition-based DFT oracle, signals with
 * known spectra, and the separate bin-output call used here for a power of two. A typical test
 * builds a plan with make_drft, transforms a float buffer in place and unpacks it with
 * from_half_complex before comparing bins. The error bounds come from relative_tolerance, which
 * reads the plan's own factor list, so the layout pinned by FactorTables also underpins the other
 * tests. Neither direction divides by n: forward followed by backward gives n times the input.
 */
#include "ysp/core/fft/drft.h"

#include "tests/support/dft_oracle.h"
#include "tests/support/pi.h"

#include <algorithm>
#include <cmath>
#include <gtest/gtest.h>
#include <memory>
#include <vector>

namespace drft_test {

namespace {

using oracle::cd;
using Drft = std::unique_ptr<ysp_drft_t, decltype(&ysp_drft_delete)>;

Drft make_drft(int n)
{
    // The plan constructor returns null for a length it refuses. A null unique_ptr never calls its
    // deleter, so callers can assert on the result directly.
    return Drft(ysp_drft_new(n), &ysp_drft_delete);
}

using ysptest::kPi;

/* Half-complex order -> bins 0 .. n/2. */
std::vector<cd> from_half_complex(const std::vector<float> &r)
{
    const int n = (int)r.size();
    std::vector<cd> bins(n / 2 + 1);
    bins[0] = r[0];
    // Each inner bin is a (real, imaginary) pair starting at r[1]. For n = 7 the loop fills bins 1
    // to 3 from r[1] to r[6]; for n = 2 it does not run.
    for (int k = 1; 2 * k < n; ++k)
        bins[k] = {r[2 * k - 1], r[2 * k]};
    // Only an even length has a Nyquist bin. It is purely real and takes the single last slot.
    if (n % 2 == 0)
        bins[n / 2] = r[n - 1];
    return bins;
}

/* Single-precision rounding of a transform, relative to a spectrum of full
 * scale sqrt(n) * rms, grows with the number of passes, ~1e-7 * log2(n). An
 * odd-radix pass sums ip terms whose twiddles come from repeated rotation in
 * single precision, so it adds ~1e-8 * ip^2 (a 1021-point prime loses two
 * digits). A wrong twiddle, sign or index costs ~1. */
double relative_tolerance(const ysp_drft_t *d)
{
    int largest = 1;
    for (int i = 0; i < d->factors[1]; ++i)
        largest = std::max(largest, d->factors[2 + i]);
    // The largest factor dominates for big primes: 1024 = 4^5 allows about 6e-6, while 1021 allows
    // about 0.03.
    return 5e-7 * std::log2(2.0 * d->n) + 3e-8 * largest * largest;
}

TEST(Drft, FactorTables)
{
    // The factor array holds n, the number of factors, the factors in pass order, then a zero. A
    // lone 2 is moved to the front, ahead of the 4s: 480 becomes 2, 4, 4, 3, 5.
    const struct {
        int n;
        std::vector<int> factors;
        bool radix2;
    } cases[] = {
        {1024, {4, 4, 4, 4, 4}, true}, {512, {2, 4, 4, 4, 4}, true}, {320, {4, 4, 4, 5}, false},
        {480, {2, 4, 4, 3, 5}, false}, {18, {2, 3, 3}, false},       {7, {7}, false},
        {2, {2}, true},                {4, {4}, true},               {1000, {2, 4, 5, 5, 5}, false},
        {1021, {1021}, false},
    };
    for (const auto &c : cases) {
        Drft d = make_drft(c.n);
        ASSERT_NE(d, nullptr) << c.n;
        EXPECT_EQ(d->n, c.n);
        EXPECT_EQ(d->factors[0], c.n);
        ASSERT_EQ(d->factors[1], (int)c.factors.size()) << c.n;
        EXPECT_EQ(std::vector<int>(d->factors + 2, d->factors + 2 + c.factors.size()), c.factors) << c.n;
        EXPECT_EQ(d->factors[2 + c.factors.size()], 0) << c.n;
        EXPECT_EQ(d->flags, c.radix2 ? YSP_DRFT_RADIX2 : 0) << c.n;
        EXPECT_EQ(d->rfft != nullptr, c.radix2) << c.n;
        if (c.radix2) {
            EXPECT_EQ(d->rfft->len, c.n);
        }
        EXPECT_EQ(d->setup, nullptr);
    }
    for (int n : {1, 0, -4})
        EXPECT_EQ(ysp_drft_new(n), nullptr) << n;
}

/* Sizes that take every pass both ways: radix 4 and 2 with ido = 1, 2, odd
 * and even; radix 3 and the odd-radix passes with ido = 1 and above; primes. */
const int kSizes[] = {2,  3,  4,  5,  6,  7,  8,  9,   11,  12,  16,  18,  20,  25,  27,  32,  35,  45,
                      49, 60, 77, 96, 97, 101, 121, 125, 128, 210, 243, 320, 343, 360, 480, 512, 1000, 1021, 1024};

TEST(Drft, ForwardMatchesTheDefinitionAndRoundTripsTimesN)
{
    for (int n : kSizes) {
        Drft d = make_drft(n);
        ASSERT_NE(d, nullptr) << n;
        const std::vector<float> x = oracle::random_signal(n, 100 + n);
        std::vector<float> r = x;
        ysp_drft_fft(d.get(), r.data());
        const double scale = std::sqrt((double)n) * oracle::rms(x);
        EXPECT_LT(oracle::max_error(from_half_complex(r), oracle::real_dft(x)), relative_tolerance(d.get()) * scale)
            << n;

        // The backward transform overwrites the spectrum in r, so the forward comparison has to
        // come before this call.
        ysp_drft_ifft(d.get(), r.data());
        std::vector<double> nx(x.begin(), x.end());
        for (double &v : nx)
            v *= n;
        EXPECT_LT(oracle::max_error(r, nx), relative_tolerance(d.get()) * n * oracle::rms(x)) << n;
    }
}

TEST(Drft, BackwardMatchesTheDefinition)
{
    for (int n : kSizes) {
        Drft d = make_drft(n);
        std::vector<float> r = oracle::random_signal(n, 200 + n);
        if (n % 2 == 0)
            r[n - 1] *= 0.5f; /* keep the Nyquist term of the same size as the rest */
        const std::vector<double> want = oracle::real_idft(from_half_complex(r), n);
        ysp_drft_ifft(d.get(), r.data());
        EXPECT_LT(oracle::max_error(r, want), relative_tolerance(d.get()) * std::sqrt((double)n)) << n;
    }
}

TEST(Drft, ImpulseConstantAndSineSign)
{
    for (int n : {7, 18, 20, 320, 480, 1024}) {
        Drft d = make_drft(n);
        const double tol = relative_tolerance(d.get()) * n;

        std::vector<float> r(n, 0.0f);
        r[0] = 1.0f;
        ysp_drft_fft(d.get(), r.data());
        for (const cd &b : from_half_complex(r)) {
            EXPECT_NEAR(b.real(), 1.0, tol) << n;
            EXPECT_NEAR(b.imag(), 0.0, tol) << n;
        }

        r.assign(n, 0.25f);
        ysp_drft_fft(d.get(), r.data());
        EXPECT_NEAR(r[0], 0.25 * n, tol) << n;
        for (int i = 1; i < n; ++i)
            EXPECT_NEAR(r[i], 0.0, tol) << n << " at " << i;

        for (int j = 0; j < n; ++j)
            r[j] = (float)std::sin(2 * kPi * j / n);
        ysp_drft_fft(d.get(), r.data());
        // One sine cycle has X[1] = -i * n/2 under the e^(-) convention, and Im X[1] sits in r[2].
        // For n = 20 that slot must hold -10; a flipped sign convention would give +10.
        for (int i = 0; i < n; ++i)
            EXPECT_NEAR(r[i], i == 2 ? -n / 2.0 : 0.0, tol) << n << " at " << i;
    }
}

TEST(Drft, PowerOfTwoRunsThePassesAndAgreesWithTheSpectrumPath)
{
    const int n = 1024;
    Drft d = make_drft(n);
    ASSERT_TRUE(d->flags & YSP_DRFT_RADIX2);
    const std::vector<float> x = oracle::random_signal(n, 7);
    std::vector<ysp_complex_t> bins(n / 2 + 1);
    ysp_drft_fft2(d.get(), x.data(), bins.data());
    std::vector<float> r = x;
    ysp_drft_fft(d.get(), r.data());
    // The bin-output call scales its result by 1/n and the in-place one does not, so its bins are
    // multiplied by n before the comparison.
    std::vector<cd> scaled(bins.size());
    for (size_t k = 0; k < bins.size(); ++k)
        scaled[k] = cd(bins[k].a, bins[k].b) * (double)n;
    EXPECT_LT(oracle::max_error(from_half_complex(r), scaled), relative_tolerance(d.get()) * std::sqrt((double)n));
}

} // namespace

} // namespace drft_test
