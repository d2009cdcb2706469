#include "ysp/engines/vbox_postfilter.h"

#include <gtest/gtest.h>
#include <math.h>

#include <algorithm>
#include <random>
#include <vector>

namespace vbox_postfilter_test {

namespace {

/* PX = PE PY for any pair, so the echo power is PY PE PY / (PE PY + 1e-9)
 * and the clamped echo has magnitude about min(|y|, |out|); checked in
 * double over magnitudes from near silence to full scale, either one the
 * larger. */
TEST(VboxEchoShare, PowerAndClampAgainstDouble)
{
    std::mt19937 rng(11);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    std::uniform_real_distribution<double> decade(-3.0, 4.0);
    int clamped = 0, kept = 0;
    for (int i = 0; i < 20000; ++i) {
        const double so = pow(10.0, decade(rng)), sy = pow(10.0, decade(rng));
        ysp_complex_t out = {(float)(so * unit(rng)), (float)(so * unit(rng))};
        ysp_complex_t y = {(float)(sy * unit(rng)), (float)(sy * unit(rng))};
        float gain = -1, pw = -1;
        ysp_vbox_echo_share(out, y, &gain, &pw);
        const double pe = (double)out.a * out.a + (double)out.b * out.b;
        const double py = (double)y.a * y.a + (double)y.b * y.b;
        const double want_pow = py * pe * py / (pe * py + 1e-9);
        ASSERT_NEAR(pw, want_pow, 1e-5 * want_pow + 1e-30) << i;
        const double mag = gain * sqrt(py);
        const double want_mag = sqrt(py) * sqrt(pe * py / (std::max(pe, py) * py + 1e-9));
        ASSERT_NEAR(mag, want_mag, 1e-5 * want_mag + 1e-30) << i;
        // Away from the 1e-9 floor the clamp is min(|y|, |out|).
        if (pe * py > 1e-2) {
            ASSERT_NEAR(mag, std::min(sqrt(py), sqrt(pe)), 1e-5 * mag) << i;
        }
        (py > pe ? clamped : kept)++;
    }
    EXPECT_GT(clamped, 1000);
    EXPECT_GT(kept, 1000);
}

/* A silent estimate or a silent residual gives a zero power and gain, not a
 * NaN. */
TEST(VboxEchoShare, SilenceGivesZero)
{
    const ysp_complex_t zero = {0, 0}, some = {3, -4};
    for (auto pair : {std::make_pair(zero, some), std::make_pair(some, zero), std::make_pair(zero, zero)}) {
        float gain = -1, pw = -1;
        ysp_vbox_echo_share(pair.first, pair.second, &gain, &pw);
        EXPECT_EQ(gain, 0.0f);
        EXPECT_EQ(pw, 0.0f);
    }
}

/* Three frames into a history of three rows, eight bins, time band [1, 4),
 * t alpha 0.5, f alpha 0.8, worked by hand. */
TEST(VboxMaskSmooth, HandTable)
{
    constexpr int kBins = 8;
    const float r0[kBins] = {0.1f, 0.2f, 0.3f, 0.8f, 1.0f, 0.0f, 0.0f, 0.0f};
    const float r1[kBins] = {0.1f, 0.9f, 0.6f, 0.8f, 0.0f, 0.0f, 0.0f, 0.0f};
    const float g[kBins] = {0.1f, 0.5f, 0.6f, 0.4f, 0.2f, 0.9f, 0.3f, 0.95f};
    const float want[kBins] = {
        0.1f,
        0.7f,  // the peak of an older row: 0.5 g + 0.5 max
        0.6f,  // the newest row ties the largest: unchanged
        0.6f,  // two older rows tie
        0.6f,  // above the band: 0.2 g + 0.8 running max (0.7), the older 1.0 ignored
        0.9f,  // above the running maximum: kept, and the maximum grows
        0.78f, // pulled towards the grown maximum
        0.95f,
    };
    std::vector<float> hist(3 * kBins, 0.0f), mu(kBins);
    for (const float *frame : {r0, r1, g}) ysp_vbox_mask_smooth(hist.data(), 3, kBins, mu.data(), frame, 1, 4, 0.5f, 0.8f);
    for (int k = 0; k < kBins; ++k) EXPECT_NEAR(mu[k], want[k], 1e-6) << k;
    // The history holds the three frames, oldest first.
    for (int k = 0; k < kBins; ++k) {
        EXPECT_EQ(hist[k], r0[k]);
        EXPECT_EQ(hist[kBins + k], r1[k]);
        EXPECT_EQ(hist[2 * kBins + k], g[k]);
    }
}

/* One row, or a time band that is empty, leaves the band as fed; band edges
 * past the last bin (Hz settings at a low rate) stay inside the arrays. */
TEST(VboxMaskSmooth, NoTimeStepAndBoundedEdges)
{
    constexpr int kBins = 6;
    const float peak[kBins] = {1, 1, 1, 1, 1, 1};
    const float g[kBins] = {0.2f, 0.4f, 0.3f, 0.5f, 0.1f, 0.6f};
    struct Case {
        int n, s, e;
    };
    for (const Case &c : {Case{1, 1, 4}, Case{3, 4, 4}, Case{3, 5, 2}}) {
        SCOPED_TRACE(testing::Message() << c.n << " " << c.s << " " << c.e);
        std::vector<float> hist((size_t)c.n * kBins, 0.0f), mu(kBins);
        ysp_vbox_mask_smooth(hist.data(), c.n, kBins, mu.data(), peak, c.s, c.e, 0.5f, 0.8f);
        ysp_vbox_mask_smooth(hist.data(), c.n, kBins, mu.data(), g, c.s, c.e, 0.5f, 0.8f);
        for (int k = 0; k < std::min(c.e, kBins); ++k) EXPECT_EQ(mu[k], g[k]) << k;
    }
    // Edges past the bins: the whole spectrum is the time band, no frequency step.
    std::vector<float> hist(2 * kBins, 0.0f), mu(kBins);
    ysp_vbox_mask_smooth(hist.data(), 2, kBins, mu.data(), peak, -3, 1000, 0.5f, 0.8f);
    ysp_vbox_mask_smooth(hist.data(), 2, kBins, mu.data(), g, -3, 1000, 0.5f, 0.8f);
    for (int k = 0; k < kBins; ++k) EXPECT_NEAR(mu[k], 0.5f * g[k] + 0.5f, 1e-6) << k;
}

} // namespace

} // namespace vbox_postfilter_test
