/*
 * Checks a band-feature extractor: its configuration and band edges, the band energies and
 * interpolated gains, and the cepstral features with their frame history. Most tests build a
 * configuration and extractor through one RAII wrapper, push spectra through it a frame at a time,
 * and compare the result with a numpy or scipy transcription run by the Python oracle, or with
 * values worked out by hand. Spectra reach the oracle as flat lists of doubles, real and imaginary
 * parts alternating, so each script has to undo exactly that layout. With the cepstral history on,
 * a frame's features depend on the frames before it, so the order of calls matters until a reset.
 */
#include "ysp/bfio/bankfeat.h"

#include "tests/support/cfg_tree.h"
#include "tests/support/py_oracle.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace bankfeat_test {

namespace
{

using Spectrum = std::vector<ysp_complex_t>;

/* A configuration updated from the defaults after `set`, and an extractor
 * over it. */
struct Bankfeat {
    ysp_bankfeat_cfg_t cfg;
    ysp_bankfeat_t *bf = nullptr;

    // The non-fatal EXPECT macros are used because gtest's fatal ones return from the enclosing
    // function, which a constructor does not allow. `set` runs between the defaults and the
    // update, so the band table and feature count are derived from the changed values.
    explicit Bankfeat(const std::function<void(ysp_bankfeat_cfg_t &)> &set = {})
    {
        ysp_bankfeat_cfg_init(&cfg);
        if (set) set(cfg);
        EXPECT_EQ(ysp_bankfeat_cfg_update(&cfg), 0);
        bf = ysp_bankfeat_new(&cfg);
        EXPECT_NE(bf, nullptr);
    }
    ~Bankfeat()
    {
        ysp_bankfeat_delete(bf);
        ysp_bankfeat_cfg_clean(&cfg);
    }
    // The destructor frees both members, so a copy would free the same extractor and band table
    // twice.
    Bankfeat(const Bankfeat &) = delete;
    Bankfeat &operator=(const Bankfeat &) = delete;

    int N() const { return cfg.nb_bands; }
    int nbins() const { return cfg.wins / 2 + 1; }
    std::vector<int> eband() const { return {cfg.eband, cfg.eband + cfg.nb_bands}; }
    // Returns a copy, so a vector kept from one frame survives the next flush.
    std::vector<float> features() const { return {bf->features, bf->features + cfg.nb_features}; }
    std::vector<float> flush(const Spectrum &X)
    {
        ysp_bankfeat_flush_frame_features(bf, X.data());
        return features();
    }
    bool silent() const { return bf->flags & YSP_BANKFEAT_SILENCE; }
};

// Turns the cepstral history off, which leaves one feature per band: no deltas, no variability
// value and no offsets.
auto plain(int N = 64, int wins = 1024)
{
    return [=](ysp_bankfeat_cfg_t &c) {
        c.nb_bands = N;
        c.wins = wins;
        c.use_ceps = 0;
    };
}

/* Random spectra whose band levels range over many decades, with quiet
 * stretches, so the log floors come into play. */
std::vector<Spectrum> random_frames(int frames, int nbins, unsigned seed)
{
    // A fixed seed repeats the same frames on every run. The distributions may give other numbers
    // under another standard library, which does no harm because extractor and oracle are fed the
    // same spectra.
    std::mt19937 rng(seed);
    std::normal_distribution<float> g(0, 1);
    std::uniform_real_distribution<float> u(0, 1);
    std::vector<Spectrum> out(frames, Spectrum(nbins));
    for (auto &X : out) {
        // The exponent runs from -1 to 2, so frame amplitudes lie between 0.1 and 100; a draw of
        // 0.5 gives about 3.16.
        const float level = std::pow(10.0f, 3 * u(rng) - 1);
        // The quiet stretch is up to about a third of the bins long. It may start near the end,
        // where the bin loop cuts it off.
        const int quiet_from = (int)(u(rng) * nbins), quiet_len = (int)(u(rng) * nbins / 3);
        for (int k = 0; k < nbins; ++k) {
            float a = level * std::exp(g(rng));
            // A factor of 1e-5 in amplitude is 1e-10 in power, which takes even a loud frame's
            // bins far below the 0.01 added before the logarithm.
            if (k >= quiet_from && k < quiet_from + quiet_len) a *= 1e-5f;
            X[k] = {a * g(rng), a * g(rng)};
        }
    }
    return out;
}

// Lays the frames end to end as re, im, re, im. The oracle scripts rely on this order when they
// slice with a step of 2 or reshape to (frame, bin, 2).
std::vector<double> flat(const std::vector<Spectrum> &frames)
{
    std::vector<double> v;
    for (const auto &X : frames)
        for (const auto &z : X) {
            v.push_back(z.a);
            v.push_back(z.b);
        }
    return v;
}

// The tolerance is relative for large values and absolute below 1: with rel = 1e-5, a wanted 1e6
// may be off by 10 and a wanted 0.01 by 1e-5. A size mismatch ends this helper but not the test
// that called it.
void expect_near_rel(const std::vector<float> &got, const std::vector<double> &want, double rel,
                     const std::string &what)
{
    ASSERT_EQ(got.size(), want.size()) << what;
    for (size_t i = 0; i < got.size(); ++i)
        EXPECT_NEAR(got[i], want[i], rel * std::max(1.0, std::fabs(want[i])))
            << what << " [" << i << "]";
}

/* ---- configuration and band edges ---- */

TEST(Bankfeat, DefaultBandTable)
{
    Bankfeat f;
    const std::vector<int> want = {0,   3,   5,   7,   9,   12,  14,  16,  18,  21,  23,  25,  28,
                                   30,  32,  35,  37,  40,  43,  45,  48,  51,  54,  57,  60,  64,
                                   67,  70,  74,  78,  82,  86,  90,  94,  99,  104, 109, 115, 121,
                                   127, 134, 141, 148, 156, 165, 174, 184, 195, 206, 218, 231, 245,
                                   261, 277, 294, 312, 332, 353, 375, 399, 424, 451, 481, 512};
    EXPECT_EQ(f.eband(), want);
    // 64 band coefficients, two sets of 9 deltas and one variability value: 64 + 2 * 9 + 1 = 83.
    EXPECT_EQ(f.cfg.nb_features, 83);
    EXPECT_EQ(f.N(), 64);
    EXPECT_EQ(f.cfg.ceps_mem, 8);
    EXPECT_EQ(f.cfg.nb_delta_ceps, 9);
    EXPECT_EQ(f.cfg.use_ceps, 1u);
    // A new extractor reports silence before it has seen a frame.
    EXPECT_TRUE(f.silent());
}

/* The band-edge recipe transcribed to numpy float32 (double atan and sum):
 * its top-of-scale value must be the documented one, and the edge tables of
 * other shapes must match bin for bin, boundaries included. */
TEST(Bankfeat, BandTablesMatchAFloat32Transcription)
{
    // A band's edge is the first bin whose scaled bark value reaches that band, and -1 marks a
    // band no bin falls into. The last edge is then forced to the Nyquist bin. Intermediate
    // results are rounded to float32 on purpose: a bin lying almost on a boundary could otherwise
    // land in the neighbouring band.
    const char *code =
        "f32 = np.float32\n"
        "def bark(f):\n"
        "    f = f32(f)\n"
        "    s = (np.float64(f32(13.1)) * np.arctan(np.float64(f32(7.4e-4) * f))\n"
        "         + np.float64(f32(2.24)) * np.arctan(np.float64(f32(1.85e-8) * (f * f)))\n"
        "         + np.float64(f32(1e-4) * f))\n"
        "    return f32(s)\n"
        "N, rate, nbins = (int(v) for v in a[0])\n"
        "df = f32(rate / (2.0 * (nbins - 1)))\n"
        "bmax = bark(f32(rate // 2))\n"
        "scale = f32(N - 1) / bmax\n"
        "e = [-1] * N\n"
        "for i in range(nbins):\n"
        "    b = bark(f32(i) * df)\n"
        "    if b > bmax: break\n"
        "    k = int(np.floor(scale * b))\n"
        "    if e[k] == -1: e[k] = i\n"
        "e[N - 1] = nbins - 1\n"
        "out = [float(bmax)] + e\n";
    auto bm = py_oracle(code, {{64, 16000, 513}});
    ASSERT_FALSE(bm.empty());
    EXPECT_EQ((float)bm[0], 21.132853f);

    // With a single band the scale is 0 and bin 0 claims the edge, but the closing assignment
    // replaces it, so the one edge is bin 512.
    struct Case {
        int N, rate, wins;
    } cases[] = {{64, 16000, 512}, {100, 16000, 1024}, {22, 8000, 256},
                 {48, 48000, 960}, {256, 16000, 8192}, {1, 16000, 1024}};
    for (const Case &c : cases) {
        std::vector<int> got(c.N);
        ysp_bankfeat_cfg_xfilterbank_init(got.data(), c.N, c.rate, c.wins / 2 + 1);
        // The script returns the top-of-scale value first, so band b is found at want[b + 1].
        auto want = py_oracle(code, {{(double)c.N, (double)c.rate, (double)(c.wins / 2 + 1)}});
        ASSERT_EQ(want.size(), got.size() + 1);
        for (int b = 0; b < c.N; ++b)
            EXPECT_EQ(got[b], (int)want[b + 1])
                << c.N << " bands, wins " << c.wins << ", band " << b;
    }
}

TEST(Bankfeat, ReadsItsSectionAndTheEngineAbove)
{
    ysptest::CfgTree tree("rate=8000; use_ceps=1;\n"
                          "bankfeat={ wins=512; nb_bands=32; ceps_mem=4; nb_delta_ceps=6; };\n");
    ASSERT_EQ(tree.ret, 0);
    ysp_bankfeat_cfg_t c;
    ysp_bankfeat_cfg_init(&c);
    // Set against the value in the text, so that the 1 expected below can only have come from the
    // level above the section.
    c.use_ceps = 0;
    ASSERT_EQ(ysp_bankfeat_cfg_update_local(&c, tree.section("bankfeat")), 0);
    EXPECT_EQ(c.rate, 8000);
    EXPECT_EQ(c.wins, 512);
    EXPECT_EQ(c.nb_bands, 32);
    EXPECT_EQ(c.ceps_mem, 4);
    EXPECT_EQ(c.nb_delta_ceps, 6);
    EXPECT_EQ(c.use_ceps, 1u);
    // Reading a section fills in the plain settings; the band table is built by the full update
    // that follows.
    EXPECT_EQ(c.eband, nullptr);
    ASSERT_EQ(ysp_bankfeat_cfg_update(&c), 0);
    EXPECT_EQ(c.nb_features, 32 + 12 + 1);

    /* A repeated update replaces the table (the leak checker sees the old
     * one freed). */
    c.nb_bands = 16;
    ASSERT_EQ(ysp_bankfeat_cfg_update(&c), 0);
    EXPECT_EQ(c.nb_features, 16 + 12 + 1);
    // The last edge is the Nyquist bin of a 512-sample frame, whatever the band count.
    EXPECT_EQ(c.eband[15], 256);

    /* A switch is on only at exactly 1. */
    ysptest::CfgTree two("bankfeat={ use_ceps=2; };");
    ASSERT_EQ(ysp_bankfeat_cfg_update_local(&c, two.section("bankfeat")), 0);
    EXPECT_EQ(c.use_ceps, 0u);
    // The second text does not mention the band count, so the earlier value has to stay.
    EXPECT_EQ(c.nb_bands, 16);
    ysp_bankfeat_cfg_clean(&c);
    EXPECT_EQ(c.eband, nullptr);
}

TEST(Bankfeat, RefusesUnusableSizes)
{
    // Each case spoils a working configuration in one respect. In the first, at 16 kHz a
    // 256-sample frame has bins 62.5 Hz apart: bin 1 scales to about 1.8 and bin 2 to about 3.6,
    // so band 2 gets no bin.
    struct Case {
        const char *what;
        std::function<void(ysp_bankfeat_cfg_t &)> set;
    } cases[] = {
        {"bands without bins", [](ysp_bankfeat_cfg_t &c) { c.wins = 256; }},
        {"no band", [](ysp_bankfeat_cfg_t &c) { c.nb_bands = 0; }},
        {"257 bands", [](ysp_bankfeat_cfg_t &c) { c.nb_bands = 257, c.wins = 16384; }},
        {"history of one", [](ysp_bankfeat_cfg_t &c) { c.ceps_mem = 1; }},
        {"more deltas than bands",
         [](ysp_bankfeat_cfg_t &c) { c.nb_bands = 8, c.nb_delta_ceps = 9; }},
        {"negative deltas", [](ysp_bankfeat_cfg_t &c) { c.nb_delta_ceps = -1; }},
        {"no rate", [](ysp_bankfeat_cfg_t &c) { c.rate = 0; }},
        {"no half rate", [](ysp_bankfeat_cfg_t &c) { c.rate = 1; }},
        {"one-sample frame", [](ysp_bankfeat_cfg_t &c) { c.wins = 1; }},
        /* bin indexes past 2^24 are not exact in single precision */
        {"frame of 2^25 + 2", [](ysp_bankfeat_cfg_t &c) { c.wins = (1 << 25) + 2; }},
    };
    for (const Case &k : cases) {
        ysp_bankfeat_cfg_t c;
        ysp_bankfeat_cfg_init(&c);
        // A good update first gives the configuration a band table, so the null check below proves
        // that the refused update dropped it.
        ASSERT_EQ(ysp_bankfeat_cfg_update(&c), 0);
        k.set(c);
        // Both refusals print to standard output. The capture is closed before the checks because
        // gtest allows one stdout capture at a time and the next case starts its own.
        testing::internal::CaptureStdout();
        EXPECT_EQ(ysp_bankfeat_cfg_update(&c), -1) << k.what;
        EXPECT_EQ(ysp_bankfeat_new(&c), nullptr) << k.what;
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find("ysp_bankfeat_cfg_update:"), std::string::npos) << k.what;
        EXPECT_NE(out.find("ysp_bankfeat_new:"), std::string::npos) << k.what;
        EXPECT_EQ(c.eband, nullptr) << k.what;
        ysp_bankfeat_cfg_clean(&c);
    }

    /* Never updated: no table to work with. */
    ysp_bankfeat_cfg_t c;
    ysp_bankfeat_cfg_init(&c);
    testing::internal::CaptureStdout();
    EXPECT_EQ(ysp_bankfeat_new(&c), nullptr);
    testing::internal::GetCapturedStdout();
}

/* The largest band count fills the frame's log scratch exactly. */
TEST(Bankfeat, TwoHundredFiftySixBands)
{
    Bankfeat f([](ysp_bankfeat_cfg_t &c) { c.nb_bands = 256, c.wins = 8192; });
    EXPECT_EQ(f.cfg.nb_features, 256 + 18 + 1);
    auto X = random_frames(1, f.nbins(), 3)[0];
    auto v = f.flush(X);
    for (float x : v)
        ASSERT_TRUE(std::isfinite(x));
}

/* ---- band energies and gains ---- */

/* Triangular weights are the linear interpolation of a unit pulse over the
 * band edges (np.interp); bins from the last edge up count nothing. */
TEST(Bankfeat, BandEnergiesMatchInterpolatedWeights)
{
    for (int wins : {1024, 512}) { /* 512: band 1 owns one bin */
        Bankfeat f([=](ysp_bankfeat_cfg_t &c) { c.wins = wins; });
        auto X = random_frames(1, f.nbins(), 5)[0];
        std::vector<float> E(f.N());
        ysp_bankfeat_compute_band_energy(f.bf, E.data(), X.data());
        auto e = f.eband();
        // Between edges 0 and 3, bin 1 gives 2/3 of its power to band 0 and 1/3 to band 1. The
        // outer bands have half a triangle each, hence the doubling. np.interp holds its end value
        // from the last edge on, so those bins have to be zeroed explicitly.
        auto want = py_oracle("e = a[0]; N = len(e)\n"
                              "p = a[1][0::2] ** 2 + a[1][1::2] ** 2\n"
                              "k = np.arange(len(p)); p[k >= e[-1]] = 0\n"
                              "out = np.array([np.sum(p * np.interp(k, e, np.eye(N)[b]))"
                              " for b in range(N)])\n"
                              "out[0] *= 2; out[-1] *= 2\n",
                              {to_doubles(e), flat({X})});
        expect_near_rel(E, want, 1e-5, "wins " + std::to_string(wins));
    }
}

TEST(Bankfeat, OneBinBandAndNyquist)
{
    Bankfeat f([](ysp_bankfeat_cfg_t &c) { c.wins = 512; });
    auto e = f.eband();
    ASSERT_EQ(e[2] - e[1], 1);
    Spectrum X(f.nbins(), {0, 0});
    // A bin on a band's edge has full weight there and none in the neighbours, so band 1 receives
    // exactly 3 * 3 + 4 * 4 = 25. The Nyquist bin's 10000 must show up nowhere.
    X[e[1]] = {3, 4};
    X[f.nbins() - 1] = {100, 0}; /* the Nyquist bin */
    std::vector<float> E(f.N());
    ysp_bankfeat_compute_band_energy(f.bf, E.data(), X.data());
    for (int b = 0; b < f.N(); ++b)
        EXPECT_EQ(E[b], b == 1 ? 25.0f : 0.0f) << b;
}

TEST(Bankfeat, GainsSpreadLinearlyBetweenBandEdges)
{
    Bankfeat f;
    const int nbins = f.nbins();
    // Starting from -1 shows that every bin is written, including the Nyquist bin, which has to
    // become 0.
    std::vector<float> ones(f.N(), 1.0f), g(nbins, -1.0f);
    ysp_bankfeat_interp_band_gain(f.bf, nbins, g.data(), ones.data());
    for (int k = 0; k < nbins; ++k)
        EXPECT_EQ(g[k], k < 512 ? 1.0f : 0.0f) << k;

    std::mt19937 rng(9);
    std::uniform_real_distribution<float> u(0, 1);
    std::vector<float> gains(f.N());
    for (float &x : gains)
        x = u(rng);
    ysp_bankfeat_interp_band_gain(f.bf, nbins, g.data(), gains.data());
    auto want = py_oracle("k = np.arange(513); g = np.interp(k, a[0], a[1]); g[k >= a[0][-1]] = 0\n"
                          "out = g\n",
                          {to_doubles(f.eband()), to_doubles(gains)});
    expect_near_rel(g, want, 1e-6, "gains");
    // At its own edge a band's gain has weight 1, so equality is exact. The last band is left out
    // because its edge is the zeroed Nyquist bin.
    for (int b = 0; b < f.N() - 1; ++b)
        EXPECT_EQ(g[f.cfg.eband[b]], gains[b]) << b;

    /* A shorter output is written only up to its end. */
    std::vector<float> shortg(100 + 8, -1.0f);
    // Bin 100 lies between edges 99 and 104, so the output ends in the middle of a band. The 8
    // extra elements catch a write past the end.
    ysp_bankfeat_interp_band_gain(f.bf, 100, shortg.data(), gains.data());
    for (int k = 0; k < 100; ++k)
        EXPECT_EQ(shortg[k], g[k]) << k;
    for (int k = 100; k < 108; ++k)
        EXPECT_EQ(shortg[k], -1.0f) << k;
}

/* ---- features ---- */

/* Without history the features are exactly the orthonormal DCT-II of the
 * log band energies, no offsets; loud bands keep the floors out of it. */
TEST(Bankfeat, CepstrumIsTheOrthonormalDct)
{
    Bankfeat f(plain());
    EXPECT_EQ(f.cfg.nb_features, 64);
    std::mt19937 rng(2);
    std::normal_distribution<float> g(0, 1);
    Spectrum X(f.nbins());
    for (int k = 0; k < f.nbins(); ++k)
        X[k] = {10 * g(rng), 10 * g(rng)};
    auto c = f.flush(X);
    // The input is the extractor's own band energies, so this checks the logarithm and the
    // transform independently of the band weights.
    auto want = py_oracle("import scipy.fft\n"
                          "out = scipy.fft.dct(np.log10(a[0] + 0.01), type=2, norm='ortho')\n",
                          {std::vector<double>(f.bf->Ex, f.bf->Ex + f.N())});
    expect_near_rel(c, want, 1e-4, "cepstrum");
    EXPECT_FALSE(f.silent());
}

TEST(Bankfeat, SilenceFlag)
{
    Bankfeat f(plain());
    const int N = f.N();
    Spectrum X(f.nbins(), {0, 0});
    auto c = f.flush(X);
    EXPECT_TRUE(f.silent());
    /* Every log energy is log10(0.01) = -2: only the DC coefficient. */
    EXPECT_NEAR(c[0], -2 * std::sqrt((double)N), 1e-5);
    for (int i = 1; i < N; ++i)
        EXPECT_NEAR(c[i], 0, 1e-4) << i;

    /* A total of exactly 0.1 is not silent, one step below it is. The first
     * bin of an inner band counts once, undoubled. */
    const float r = std::sqrt(0.1f);
    // The boundary check needs a root whose single-precision square rounds back to exactly 0.1f.
    ASSERT_EQ(r * r, 0.1f);
    // The other bins are still zero, so this one bin's power is the frame's total energy.
    X[f.cfg.eband[1]] = {r, 0};
    f.flush(X);
    EXPECT_EQ(f.bf->Ex[1], 0.1f);
    EXPECT_FALSE(f.silent());
    X[f.cfg.eband[1]] = {std::nextafter(r, 0.0f), 0};
    f.flush(X);
    EXPECT_TRUE(f.silent());
}

/* After a loud band the quieter ones step down by 1.5 decades per band and
 * never fall more than 7 below the loudest so far. */
TEST(Bankfeat, LogFloorsStepDown)
{
    Bankfeat f(plain());
    Spectrum X(f.nbins(), {0, 0});
    X[f.cfg.eband[10]] = {1000, 0}; /* band 10 alone: 1e6 */
    auto c = f.flush(X);
    // The expected log levels from band 10 on are 6, 4.5, 3, 1.5 and 0. At band 15 another step
    // would give -1.5, but the limit of 7 below the peak holds it at -1. Bands before the loud one
    // keep log10(0.01) = -2, since the floor runs upwards only.
    std::vector<double> Ly;
    for (int i = 0; i < f.N(); ++i) /* from band 15 on: 6 - 7 */
        Ly.push_back(i < 10 ? -2.0 : i < 15 ? 6 - 1.5 * (i - 10) : -1.0);
    auto want =
        py_oracle("import scipy.fft\nout = scipy.fft.dct(a[0], type=2, norm='ortho')\n", {Ly});
    expect_near_rel(c, want, 1e-4, "cepstrum");
}

/* The whole feature vector over 12 frames (the history wraps at frame 9)
 * against a float64 numpy transcription. */
const char kFeatures[] =
    "import scipy.fft\n"
    "e = a[0].astype(int); N = len(e); M, D = (int(v) for v in a[1])\n"
    "nb = e[-1] + 1\n"
    "spec = a[2].reshape(-1, nb, 2)\n"
    "k = np.arange(nb)\n"
    "W = np.array([np.interp(k, e, np.eye(N)[b]) for b in range(N)])\n"
    "W[:, k >= e[-1]] = 0\n"
    "hist = np.zeros((M, N)); h = 0; out = []\n"
    "for X in spec:\n"
    "    E = W @ (X[:, 0] ** 2 + X[:, 1] ** 2); E[0] *= 2; E[-1] *= 2\n"
    "    Ly = np.log10(E + 0.01); follow = lmax = -2.0\n"
    "    for i in range(N):\n"
    "        Ly[i] = max(Ly[i], follow - 1.5, lmax - 7)\n"
    "        lmax = max(lmax, Ly[i]); follow = max(follow - 1.5, Ly[i])\n"
    "    c = scipy.fft.dct(Ly, type=2, norm='ortho')\n"
    "    c[0] -= 12; c[1] -= 4\n"
    "    c1 = hist[(h - 1) % M].copy(); c2 = hist[(h - 2) % M].copy()\n"
    "    hist[h] = c; h = (h + 1) % M\n"
    "    d = ((hist[:, None, :] - hist[None, :, :]) ** 2).sum(-1)\n"
    "    np.fill_diagonal(d, np.inf)\n"
    "    out.append(np.concatenate([c[:D] + c1[:D] + c2[:D], c[D:],\n"
    "        c[:D] - c2[:D], c[:D] - 2 * c1[:D] + c2[:D], [d.min(1).sum() / M - 2.1]]))\n";

// The transcription adds the newest three cepstra for the first D coefficients and passes the rest
// through, then appends c - c2, c - 2 c1 + c2 and the variability. That last value averages, over
// the history, each entry's squared distance to its nearest other entry, less 2.1. On the first of
// these frames seven of the eight entries are still zero and have distance 0, so it is |c|^2 / 8 -
// 2.1.
TEST(Bankfeat, FeatureVectorsOverTwelveFrames)
{
    Bankfeat f;
    const int F = 12, nf = f.cfg.nb_features;
    auto frames = random_frames(F, f.nbins(), 7);
    std::vector<float> got;
    for (int t = 0; t < F; ++t) {
        auto v = f.flush(frames[t]);
        got.insert(got.end(), v.begin(), v.end());
        // Frames 0 to 7 fill the eight slots and bring the index back to 0; frame 8 overwrites
        // slot 0 and leaves it at 1.
        if (t == 8) {
            EXPECT_EQ(f.bf->ceps_idx, 1);
        }
    }
    auto want = py_oracle(kFeatures, {to_doubles(f.eband()),
                                      {(double)f.cfg.ceps_mem, (double)f.cfg.nb_delta_ceps},
                                      flat(frames)});
    ASSERT_EQ(want.size(), got.size());
    for (int t = 0; t < F; ++t)
        expect_near_rel(std::vector<float>(got.begin() + t * nf, got.begin() + (t + 1) * nf),
                        std::vector<double>(want.begin() + t * nf, want.begin() + (t + 1) * nf),
                        1e-4, "frame " + std::to_string(t));

    /* Reset goes back to the start: the same frames give the same vectors. */
    ysp_bankfeat_reset(f.bf);
    EXPECT_TRUE(f.silent());
    EXPECT_EQ(f.bf->ceps_idx, 0);
    for (float x : f.features())
        EXPECT_EQ(x, 0.0f);
    // Equality is exact because the same arithmetic is repeated on the same input. A cepstrum left
    // in the history would change the deltas and the variability of the first frames.
    for (int t = 0; t < F; ++t)
        EXPECT_EQ(f.flush(frames[t]),
                  std::vector<float>(got.begin() + t * nf, got.begin() + (t + 1) * nf))
            << "frame " << t;
}

/* Another shape: few deltas, a short history that wraps every third frame. */
TEST(Bankfeat, FeatureVectorsShortHistory)
{
    Bankfeat f([](ysp_bankfeat_cfg_t &c) {
        c.rate = 8000, c.wins = 256, c.nb_bands = 22, c.ceps_mem = 3, c.nb_delta_ceps = 4;
    });
    // Seven frames wrap the three-slot history twice and begin a third round.
    const int F = 7, nf = f.cfg.nb_features;
    ASSERT_EQ(nf, 22 + 8 + 1);
    auto frames = random_frames(F, f.nbins(), 11);
    std::vector<float> got;
    for (const auto &X : frames) {
        auto v = f.flush(X);
        got.insert(got.end(), v.begin(), v.end());
    }
    // The literal 3 and 4 are the history length and delta count set above and must change with
    // them.
    auto want = py_oracle(kFeatures, {to_doubles(f.eband()), {3, 4}, flat(frames)});
    ASSERT_EQ(want.size(), got.size());
    for (int t = 0; t < F; ++t)
        expect_near_rel(std::vector<float>(got.begin() + t * nf, got.begin() + (t + 1) * nf),
                        std::vector<double>(want.begin() + t * nf, want.begin() + (t + 1) * nf),
                        1e-4, "frame " + std::to_string(t));
}

} // namespace

} // namespace bankfeat_test
