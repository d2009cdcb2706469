/*
 * Feeds hand-built spectra to ysp_vboxebf3_entropy on a stage made from a configuration text. Two
 * tests rest on properties of the sum itself: its value on silence, and the dropping of a bin that
 * holds nearly all the power. The last gathers inputs and results over several window sizes, rates
 * and bands, then checks them all in a single numpy run.
 */
#include <gtest/gtest.h>
#include <math.h>

#include <random>
#include <string>
#include <vector>

#include "tests/support/py_oracle.h"
#include "tests/ysp/engines/vboxebf3_bf_fixture.h"

namespace vboxebf3_entropy_test {

/* The spectral entropy of the beamforming stage against an all-zero band's
 * closed form and a float64 numpy transcription. */

namespace {

std::string cfg_text(int wins, int rate = 16000)
{
    ysptest::EngineCfg bf;
    bf.set("use_mvdr", 1);
    return vb3bf::base_cfg(ysp_test::ring(2, 0.05), wins, bf).set("rate", rate).text;
}

TEST(Vboxebf3Entropy, ZeroBandGivesBinsOverBlocksTimesLogBlocks)
{
    for (int wins : {1024, 512, 320}) {
        vb3bf::Stage st(cfg_text(wins));
        ASSERT_EQ(st.ret, 0);
        std::vector<ysp_complex_t> x(st.nbin, ysp_complex_t{0, 0});
        const int L = wins / 8;
        // With no power each bin contributes 0.5 and each of the L blocks adds 0.5 to the total,
        // so p = 0.5 / (0.5 L) = 1 / L for all nbin bins. At wins 1024 that is 513 / 128 * ln 128
        // = 19.446; p sums to about 4, not 1.
        const double want = (double)st.nbin / L * log((double)L);
        const float h = ysp_vboxebf3_entropy(&st.e, x.data(), 250, 3500);
        EXPECT_NEAR(h, want, 1e-5 * want) << wins;
        if (wins == 1024) {
            EXPECT_NEAR(h, 19.446, 1e-3);
        }
        /* Outside the band the spectrum does not count. */
        for (int k = 0; k < st.nbin; ++k)
            if (k < 250 * wins / 16000 || k >= 3500 * wins / 16000) x[k] = {1e3f, -2e3f};
        EXPECT_EQ(ysp_vboxebf3_entropy(&st.e, x.data(), 250, 3500), h) << wins;
    }
}

TEST(Vboxebf3Entropy, SingleDominantBinIsRemoved)
{
    vb3bf::Stage st(cfg_text(1024));
    ASSERT_EQ(st.ret, 0);
    std::vector<ysp_complex_t> zero(st.nbin, ysp_complex_t{0, 0});
    const float h0 = ysp_vboxebf3_entropy(&st.e, zero.data(), 250, 3500);
    std::vector<ysp_complex_t> x = zero;
    /* Three small bins, none dominant among themselves, and a loud one. */
    x[120] = x[130] = x[150] = {1.0f, 0.0f};
    std::vector<ysp_complex_t> small = x;
    x[100] = {3e4f, 1e4f};
    // The loud bin has power 1e9 against 3 for the rest, a share above 0.9, so it is zeroed and
    // exact equality holds. The small bins have a third each and stay.
    EXPECT_EQ(ysp_vboxebf3_entropy(&st.e, x.data(), 250, 3500), ysp_vboxebf3_entropy(&st.e, small.data(), 250, 3500));
    /* Two equal bins each hold half: both count and the entropy drops. */
    x = zero;
    x[100] = x[140] = {3e4f, 1e4f};
    // Each bin now has p near 0.5, so the entropy falls from about 19.4 to about ln 2.
    EXPECT_LT(ysp_vboxebf3_entropy(&st.e, x.data(), 250, 3500), h0 - 1.0f);
}

TEST(Vboxebf3Entropy, RandomSpectraMatchFloat64Transcription)
{
    struct Case {
        int wins, rate;
        float fs, fe;
        bool dominant;
    };
    // At 1024 points and 16 kHz, 9000 Hz maps to bin 576 and is clamped to nbin = 513; -50 Hz maps
    // to -3 and is clamped to 0.
    const std::vector<Case> cases = {
        {1024, 16000, 250, 3500, false}, {1024, 16000, 250, 3500, true}, {512, 16000, 0, 8000, false},
        {320, 16000, 100, 7000, false},  {1024, 16000, 250, 9000, false}, /* band past the last bin */
        {512, 8000, 300, 3400, true},    {1024, 16000, -50, 600, false},
    };
    std::mt19937 rng(11);
    std::normal_distribution<float> g;
    std::vector<double> par, re, im;
    std::vector<float> got;
    for (const Case &c : cases) {
        vb3bf::Stage st(cfg_text(c.wins, c.rate));
        ASSERT_EQ(st.ret, 0);
        std::vector<ysp_complex_t> x(st.nbin);
        for (int k = 0; k < st.nbin; ++k) {
            const float s = 100.0f * (1.0f + 10.0f * (float)(k % 7 == 0));
            x[k] = {s * g(rng), s * g(rng)};
        }
        // This bin, 64 or 32 here, must lie inside the band or the removal would go untested.
        if (c.dominant) x[st.nbin / 8] = {3e5f, -2e5f};
        got.push_back(ysp_vboxebf3_entropy(&st.e, x.data(), c.fs, c.fe));
        // The fifth value is where this spectrum starts in re and im, so it must be taken before
        // the bins are appended.
        par.insert(par.end(), {(double)c.wins, (double)c.rate, c.fs, c.fe, (double)re.size()});
        for (const auto &v : x) {
            re.push_back(v.a);
            im.push_back(v.b);
        }
    }
    // The block sums start at bin 1, so bin 0 adds to the entropy but not to the total T.
    const char *code = R"(
par = a[0].reshape(-1, 5)
X = a[1] + 1j * a[2]
out = []
for wins, rate, fs, fe, off in par:
    wins, rate, off = int(wins), int(rate), int(off)
    nbin = wins // 2 + 1
    x = X[off:off + nbin]
    s = min(max(int(fs * wins / rate), 0), nbin)
    e = min(max(int(fe * wins / rate), s), nbin)
    P = np.zeros(nbin)
    P[s:e] = np.abs(x[s:e]) ** 2
    P[P / (P.sum() + 1e-10) >= 0.9] = 0
    L = wins // 8
    T = (0.5 + P[1:4 * L + 1].reshape(L, 4).sum(axis=1)).sum()
    p = (P + 0.5) / T
    out.append(-(p * np.log(p + 1e-12)).sum())
)";
    const std::vector<double> want = py_oracle(code, {par, re, im});
    ASSERT_EQ(want.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) EXPECT_NEAR(got[i], want[i], 1e-4) << "case " << i;
}

} // namespace

} // namespace vboxebf3_entropy_test
