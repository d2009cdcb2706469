/*
 * Checks the equalizer and the pre-emphasis filters against independent arithmetic. Each equalizer
 * test builds a configuration from text, creates the object from it where one is needed, and
 * compares coefficients or in-place output with a closed-form response or a plain recursion in
 * double. The equalizer keeps its history in the object, while the pre-emphasis calls keep theirs
 * in the caller's variables, so in both cases successive blocks must be fed in order to join up.
 */
#include <cmath>
#include <complex>
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <vector>

#include "tests/support/cfg_tree.h"
#include "ysp/bfio/equalizer.h"
#include "ysp/bfio/preemph.h"

namespace equalizer_test {

namespace {

// Owns one configuration for a test's scope, so the clean call also runs when a failed ASSERT
// leaves the test early.
struct Cfg {
    ysp_equalizer_cfg_t c;
    Cfg() { ysp_equalizer_cfg_init(&c); }
    ~Cfg() { ysp_equalizer_cfg_clean(&c); }
    int load(const std::string &text)
    {
        ysptest::CfgTree t(text);
        EXPECT_EQ(t.ret, 0) << text;
        // Reading the keys comes first and the derived update follows only when that returned 0,
        // so a failed read is the result the caller sees. The tree is destroyed on return, while c
        // goes on being used.
        int ret = ysp_equalizer_cfg_update_local(&c, t.root);
        return ret == 0 ? ysp_equalizer_cfg_update(&c) : ret;
    }
};

TEST(EqualizerCfg, ArraysAndZeroDbBands)
{
    struct {
        const char *text;
        int ret;
        int nbands;
    } cases[] = {
        {"rate=[100,1000,4000]; value=[3,0,-6];", 0, 2},
        {"rate=[1000]; value=[0];", 0, 0},
        {"value=[];", 0, 0},
        {"", -1, 0},               // value is required
        {"value=[3];", -1, 0},     // value without rate
        {"rate=[1000];", -1, 1},   // rate without value
        {"rate=[1,2]; value=[1];", -1, 2},
    };
    for (auto &c : cases) {
        Cfg cfg;
        testing::internal::CaptureStdout();
        EXPECT_EQ(cfg.load(c.text), c.ret) << c.text;
        std::string out = testing::internal::GetCapturedStdout();
        // The band count is checked on failures too: a rate list without values still leaves its
        // own length here, while a successful load has dropped the 0 dB bands.
        EXPECT_EQ(cfg.c.nbands, c.nbands) << c.text;
        if (c.ret) {
            EXPECT_NE(out.find(":error:equalizer value don't have\n"), std::string::npos) << out;
        }
    }
    Cfg cfg;
    ASSERT_EQ(cfg.load("rate=[100,1000,4000]; value=[3,0,-6]; sfreq=8000; octave=1; extra_filter=2;"), 0);
    // Dropping the 0 dB band at 1000 closes the gap in both arrays, so 4000 and -6 move from index
    // 2 to index 1.
    EXPECT_EQ(cfg.c.rate[0], 100.0f);
    EXPECT_EQ(cfg.c.rate[1], 4000.0f);
    EXPECT_EQ(cfg.c.value[1], -6.0f);
    EXPECT_EQ(cfg.c.sfreq, 8000.0f);
    EXPECT_EQ(cfg.c.octave, 1.0f);
    EXPECT_EQ(cfg.c.extra_filter, 0u); // only 1 switches on
}

// Evaluates the band's transfer function alpha(1 - z^-2) / (1 - gamma z^-1 + beta z^-2) on the
// unit circle at f. This is the same difference equation that naive() runs sample by sample.
std::complex<double> response(const ysp_equalizer_band_t &b, double f, double fs)
{
    std::complex<double> z1 = std::polar(1.0, -2.0 * M_PI * f / fs), z2 = z1 * z1;
    return (double)b.alpha * (1.0 - z2) / (1.0 - (double)b.gamma * z1 + (double)b.beta * z2);
}

TEST(Equalizer, BandsPeakAtTheirCentreWithHalfPowerAtTheEdge)
{
    for (double f0 = 250; f0 <= 7900; f0 *= 1.37) {
        Cfg cfg;
        ASSERT_EQ(cfg.load("rate=[" + std::to_string(f0) + "]; value=[6];"), 0);
        ysp_equalizer_t *eq = ysp_equalizer_new(&cfg.c);
        ASSERT_NE(eq, nullptr);
        const ysp_equalizer_band_t &b = eq->bands[0];
        ASSERT_NE(b.alpha, 0.0f) << f0;
        EXPECT_NEAR(std::norm(response(b, f0, 16000)), 1.0, 1e-4) << f0;
        // Without an octave key the lower half-power edge lies a third of an octave below the
        // centre: for 250 Hz that is 250 / 1.26, about 198 Hz.
        EXPECT_NEAR(std::norm(response(b, f0 / std::pow(2.0, 1.0 / 3.0), 16000)), 0.5, 0.02) << f0;
        ysp_equalizer_delete(eq);
    }
}

/* The equalizer's recursion in double, on the object's own dither table. */
std::vector<float> naive(const ysp_equalizer_t *eq, const std::vector<float> &in)
{
    const int nb = eq->cfg->nbands;
    std::vector<double> x(nb * 3), y(nb * 3), x2(nb * 3), y2(nb * 3);
    std::vector<float> out;
    for (size_t n = 0; n < in.size(); ++n) {
        // Three-slot history: c is the current sample, p the one before and p2 the one before
        // that. Sample 0 uses slots 2, 1, 0 and sample 1 uses 0, 2, 1, so nothing has to be
        // shifted.
        int c = (n + 2) % 3, p = (n + 1) % 3, p2 = n % 3;
        // The bands see four times the input plus a dither value that repeats every 256 samples.
        double d = eq->dither[n % 256], g = d + 4.0 * in[n], acc = 0;
        for (int k = 0; k < nb; ++k) {
            const ysp_equalizer_band_t &b = eq->bands[k];
            x[k * 3 + c] = g;
            y[k * 3 + c] = b.alpha * (g - x[k * 3 + p2]) + b.gamma * y[k * 3 + p] - b.beta * y[k * 3 + p2];
            acc += b.gain * y[k * 3 + c];
        }
        if (eq->cfg->extra_filter) {
            for (int k = 0; k < nb; ++k) {
                const ysp_equalizer_band_t &b = eq->bands[k];
                // In the first pass the bands work in parallel on g. Here they work in series:
                // each one filters the sum that already holds the output of the bands before it,
                // so the band order matters.
                x2[k * 3 + c] = acc;
                y2[k * 3 + c] = b.alpha * (acc - x2[k * 3 + p2]) + b.gamma * y2[k * 3 + p] - b.beta * y2[k * 3 + p2];
                acc += b.gain * y2[k * 3 + c];
            }
        }
        // The direct path reduces to the input sample, because the dither added to g is subtracted
        // again; it remains only in what the bands filtered.
        out.push_back((float)(acc + 0.25 * g - 0.25 * d));
    }
    return out;
}

TEST(Equalizer, MatchesADoubleModelWithAndWithoutTheSecondPass)
{
    std::mt19937 rng(6);
    std::normal_distribution<float> noise(0.0f, 3000.0f);
    std::vector<float> in(3000);
    for (float &v : in)
        v = noise(rng);
    for (const char *extra : {"1", "0"}) {
        Cfg cfg;
        ASSERT_EQ(cfg.load(std::string("rate=[125,250,500,1000,2000,4000,6000]; value=[4,-3,6,-8,2,5,-12];"
                                       " extra_filter=") + extra + ";"),
                  0);
        ysp_equalizer_t *eq = ysp_equalizer_new(&cfg.c);
        // Gains from the slider mapping in double.
        EXPECT_EQ(eq->bands[0].gain, (float)((std::exp(0.080178365 * 4) - 1.0) * 0.2522020637989044));
        std::vector<float> want = naive(eq, in), got = in;
        // Two calls: state carries over.
        ysp_equalizer_feed_float(eq, got.data(), 1234);
        // 1234 is a multiple of neither 3 nor 256, so the second call matches only if the history
        // slot and the dither position continue where the first call stopped.
        ysp_equalizer_feed_float(eq, got.data() + 1234, (int)got.size() - 1234);
        double peak = 0;
        for (float v : want)
            peak = std::max(peak, (double)std::fabs(v));
        // The tolerance scales with the loudest expected sample, since a relative bound would be
        // meaningless for samples near zero.
        for (size_t i = 0; i < got.size(); ++i)
            ASSERT_NEAR(got[i], want[i], 1e-4 * peak) << extra << " at " << i;
        for (float d : eq->dither)
            EXPECT_TRUE(d == -2 || d == -1 || d == 0 || d == 1);
        ysp_equalizer_delete(eq);
    }
}

TEST(Equalizer, NoBandsPassesTheInput)
{
    Cfg cfg;
    ASSERT_EQ(cfg.load("rate=[1000,2000]; value=[0,0];"), 0);
    ysp_equalizer_t *eq = ysp_equalizer_new(&cfg.c);
    std::vector<float> v = {0.0f, 1.0f, -1234.5f, 32767.0f, 0.125f};
    std::vector<float> in = v;
    ysp_equalizer_feed_float(eq, v.data(), (int)v.size());
    for (size_t i = 0; i < v.size(); ++i)
        EXPECT_NEAR(v[i], in[i], 1e-6 * std::max(1.0f, std::fabs(in[i]))) << i;
    // A length of zero must be accepted as well.
    ysp_equalizer_feed_float(eq, v.data(), 0);
    ysp_equalizer_delete(eq);
}

// A centre below 1 Hz gives alpha 0, so the band stays in the list but contributes nothing; the
// 1000 Hz band beside it still runs.
TEST(Equalizer, BandsBelowOneHertzAreSilencedNotNan)
{
    for (const char *f : {"0", "0.5"}) {
        Cfg cfg;
        ASSERT_EQ(cfg.load(std::string("rate=[") + f + ",1000]; value=[6,3];"), 0);
        ysp_equalizer_t *eq = ysp_equalizer_new(&cfg.c);
        EXPECT_EQ(eq->bands[0].alpha, 0.0f) << f;
        std::vector<float> v(500, 100.0f);
        ysp_equalizer_feed_float(eq, v.data(), (int)v.size());
        for (float x : v)
            ASSERT_TRUE(std::isfinite(x)) << f;
        ysp_equalizer_delete(eq);
    }
}

TEST(Preemph, DcRemovalFollowsItsDirectForm)
{
    std::mt19937 rng(2);
    std::uniform_real_distribution<float> d(-1000, 1000);
    std::vector<float> x(400);
    for (float &v : x)
        v = d(rng);
    std::vector<float> y = x;
    float state[2] = {0, 0};
    ysp_preemph_dc(y.data(), state, 150);
    // Same state array as the call before, so the split at 150 must leave no seam.
    ysp_preemph_dc(y.data() + 150, state, 250);
    std::vector<double> want(x.size());
    for (size_t n = 0; n < x.size(); ++n) {
        double xm1 = n >= 1 ? x[n - 1] : 0, xm2 = n >= 2 ? x[n - 2] : 0;
        double ym1 = n >= 1 ? want[n - 1] : 0, ym2 = n >= 2 ? want[n - 2] : 0;
        want[n] = 0.982 * (x[n] - 2 * xm1 + xm2) + 1.964 * ym1 - 0.9645508 * ym2;
        ASSERT_NEAR(y[n], want[n], 1e-5 * 4000) << n; // single-precision recursion near its poles
    }
    // The second difference in the numerator is zero for a constant, so only the start-up
    // transient is left, and it has decayed long before sample 4000.
    std::vector<float> dc(4000, 5000.0f);
    float s2[2] = {0, 0};
    ysp_preemph_dc(dc.data(), s2, (int)dc.size());
    EXPECT_LT(std::fabs(dc.back()), 1.0f);
}

TEST(Preemph, EmphasisAndDeEmphasisUndoEachOther)
{
    std::vector<float> x = {1, -2, 3.5f, 0, 8, -8, 0.25f};
    std::vector<float> y = x;
    // Each sample loses 0.9 times the input before it; the return value is the last input, which
    // the next block would need as its memory.
    float m1 = ysp_preemph_asis(y.data(), (int)y.size(), 0.0f);
    EXPECT_EQ(m1, x.back());
    EXPECT_EQ(y[1], -2.0f - 0.9f * 1.0f);
    // The inverse feeds back its own output, so it returns the last output sample instead.
    float m2 = ysp_preemph_asis2(y.data(), (int)y.size(), 0.0f);
    EXPECT_EQ(m2, y.back());
    for (size_t i = 0; i < x.size(); ++i)
        EXPECT_NEAR(y[i], x[i], 1e-5) << i;
    // A zero or negative length hands the memory back unchanged.
    EXPECT_EQ(ysp_preemph_asis(y.data(), 0, 7.0f), 7.0f);
    EXPECT_EQ(ysp_preemph_asis2(y.data(), -1, 3.0f), 3.0f);
}

} // namespace

} // namespace equalizer_test
