/*
 * Exercises the gain controller by running spectra through it one frame at a time and recomputing
 * what it should do in plain double arithmetic. A frame's energy drives a tracker whose gain
 * scales the spectrum in place; an optional output hop is then synthesised and limited. Gathering
 * mode instead collects energies, and leaving it turns them into the reference target and mean. In
 * control mode, delayed energies of voiced frames fill a ring that adapts the target. The tests
 * read and write the controller's fields directly, so they depend on its internal layout and on
 * frames being run in order.
 */
#include "ysp/bfio/gain_controller.h"

#include "tests/support/alloc_count.h"
#include "tests/support/cfg_tree.h"
#include "tests/support/dft_oracle.h"
#include "tests/support/tempdir.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <random>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace gain_controller_test {

namespace
{

using Cfg = jrn_ahs_gain_controller_cfg_t;
using Spectrum = std::vector<ysp_complex_t>;
using oracle::cd;

/* A controller over its own configuration (the object keeps a pointer to it). */
struct Gc {
    // Declared in the same object as gc so that it lives at least as long as the controller
    // pointing to it; the destructor deletes gc before the members go away.
    Cfg cfg;
    jrn_gain_controller_t *gc = nullptr;

    explicit Gc(const std::function<void(Cfg &)> &set = {})
    {
        jrn_ahs_gain_controller_cfg_init(&cfg);
        // Warm-up is switched off so that the very first frame is controlled. This happens before
        // set runs, so a test can still ask for a warm-up of its own.
        cfg.vad_init_frame = 0;
        if (set) set(cfg);
        EXPECT_EQ(0, jrn_ahs_gain_controller_cfg_update(&cfg));
        gc = jrn_gain_controller_new(&cfg);
        EXPECT_NE(nullptr, gc);
    }
    ~Gc() { jrn_gain_controller_delete(gc); }
    // A copy would delete the same controller twice, and its gc would go on reading the first
    // object's cfg.
    Gc(const Gc &) = delete;
    Gc &operator=(const Gc &) = delete;

    int hop() const { return cfg.hop_size; }
    // The transform spans two hops, so a full spectrum has hop + 1 bins.
    int n() const { return 2 * cfg.hop_size; }
    int run(Spectrum &X, float prob, float *out = nullptr)
    {
        return jrn_gain_controller_run(gc, X.data(), (int)X.size(), out, prob);
    }
};

/* Only bin 0 set: its energy is X0^2 / n, with the controller's own rounding. */
Spectrum dc(int nbin, int n, float e)
{
    Spectrum X(nbin, {0, 0});
    // The inverse of the energy formula: for n = 256 and e = 0.5 the bin is sqrt(128), about
    // 11.31, and 11.31^2 / 256 gives 0.5 back.
    X[0].a = std::sqrt(e * (float)n);
    return X;
}

// Tests compare with this rather than with the e they asked for, because the square root and the
// square each round in single precision.
float dc_energy(const Spectrum &X, int n)
{
    return X[0].a * X[0].a / (float)n;
}

Spectrum random_spectrum(int nbin, unsigned seed, float scale)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-scale, scale);
    Spectrum X(nbin);
    for (auto &x : X)
        x = {u(rng), u(rng)};
    // Bin 0 and the last bin of a real signal's transform have no imaginary part.
    X[0].b = 0;
    X[nbin - 1].b = 0;
    return X;
}

// Sums the half spectrum, counting bin 0 once and every other bin twice, the last one included.
double naive_energy(const Spectrum &X, int n)
{
    double E = 0;
    for (size_t k = 0; k < X.size(); ++k)
        E += (k ? 2.0 : 1.0) * ((double)X[k].a * X[k].a + (double)X[k].b * X[k].b);
    return E / n;
}

std::vector<cd> to_cd(const Spectrum &X)
{
    std::vector<cd> out;
    for (const auto &x : X)
        out.emplace_back(x.a, x.b);
    return out;
}

/* Unwindowed overlap-add of the inverse transforms scaled by 1/n. */
struct NaiveSynthesis {
    int n;
    std::vector<double> overlap;
    explicit NaiveSynthesis(int n_) : n(n_), overlap(n_ / 2, 0.0) {}
    // Keeps state: call it once per frame, in the order the controller sees them. The first hop is
    // just the first half of its frame, as the overlap starts at zero.
    std::vector<double> hop(const Spectrum &X)
    {
        const std::vector<double> x = oracle::real_idft(to_cd(X), n);
        std::vector<double> out(n / 2);
        for (int i = 0; i < n / 2; ++i) {
            out[i] = x[i] / n + overlap[i];
            overlap[i] = x[n / 2 + i] / n;
        }
        return out;
    }
};

double max_diff(const std::vector<float> &a, const std::vector<double> &b)
{
    double m = 0;
    for (size_t i = 0; i < a.size(); ++i)
        m = std::max(m, std::fabs(a[i] - b[i]));
    return m;
}

/* Runs the body with a fresh temporary directory as the working directory. */
void in_tempdir(const std::function<void(const TempDir &)> &body)
{
    TempDir d;
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir(d.path.c_str()), 0);
    // A failing ASSERT inside the body returns from the body only, so the working directory is
    // still restored below.
    body(d);
    // Done before d is destroyed, so the process does not stand inside the directory at that
    // moment.
    ASSERT_EQ(chdir(cwd), 0);
}

/* ---- configuration ---- */

TEST(GainControllerCfg, ReadsItsKeysThroughTheSectionAndItsAncestors)
{
    // The outer section gives Maximun_Gain, which gc lacks, so 6 is inherited. Both sections give
    // hop_size, and the nearer 64 must win over 32.
    ysptest::CfgTree tree("engine={ Maximun_Gain=6; hop_size=32; gc={ Maximun_Atten=-20; hop_size=64; "
                          "sample_rate=8000; static_size=50; vad_delay=12; voice_precent=0.5; "
                          "use_voice_prob=1; use_update_gali=2; use_evad=1; update_thresh=abc; }; };");
    ASSERT_NE(tree.section("engine"), nullptr);
    ysp_local_cfg_t *gc = ysp_local_cfg_find_lc(tree.section("engine"), "gc", 2);
    ASSERT_NE(gc, nullptr);
    Cfg c;
    jrn_ahs_gain_controller_cfg_init(&c);
    ASSERT_EQ(jrn_ahs_gain_controller_cfg_update_local(&c, gc), 0);
    EXPECT_EQ(c.max_gain_db, 6.0f);
    EXPECT_EQ(c.max_atten_db, -20.0f);
    EXPECT_EQ(c.hop_size, 64);
    EXPECT_EQ(c.sample_rate, 8000);
    EXPECT_EQ(c.static_size, 50);
    EXPECT_EQ(c.vad_delay, 12);
    EXPECT_EQ(c.voice_precent, 0.5f);
    EXPECT_EQ(c.update_thresh, 0.0f); /* not a number */
    EXPECT_EQ(c.use_voice_prob, 1);
    EXPECT_EQ(c.use_update_gali, 0); /* only exactly 1 is on */
    EXPECT_EQ(c.use_evad, 1);
    /* Untouched keys keep their defaults. */
    EXPECT_EQ(c.alpha, 0.95f);
    EXPECT_EQ(c.beta, 0.9f);
    EXPECT_EQ(c.pworg, 0.5f);
    EXPECT_EQ(c.pvorg, 0.05f);
    EXPECT_EQ(c.vad_init_frame, 105);
    EXPECT_EQ(c.voice_frame, 40);
    EXPECT_EQ(c.high_energy_threshold, 10.0f);
    EXPECT_EQ(jrn_ahs_gain_controller_cfg_update(&c), 0);
    EXPECT_EQ(jrn_ahs_gain_controller_cfg_clean(&c), 0);
}

TEST(GainControllerCfg, RefusesSizesItCannotRun)
{
    struct Case {
        const char *what;
        std::function<void(Cfg &)> set;
    } cases[] = {
        {"hop below 16 (its sixteenth is a divisor)", [](Cfg &c) { c.hop_size = 8; }},
        {"negative hop", [](Cfg &c) { c.hop_size = -128; }},
        {"hop whose double overflows", [](Cfg &c) { c.hop_size = 0x40000000; }},
        {"delay shorter than a hop", [](Cfg &c) { c.vad_delay = 7; }},
        {"negative delay", [](Cfg &c) { c.vad_delay = -40; }},
        {"empty ring", [](Cfg &c) { c.static_size = 0; }},
        {"no voice frames", [](Cfg &c) { c.use_voice_prob = 1, c.voice_frame = 0; }},
        {"frame of 7 x 32", [](Cfg &c) { c.hop_size = 112; }},
        {"frame not a multiple of 32", [](Cfg &c) { c.hop_size = 40; }},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        // A bare configuration is used here because Gc expects its update and creation to succeed.
        Cfg c;
        jrn_ahs_gain_controller_cfg_init(&c);
        k.set(c);
        testing::internal::CaptureStdout();
        EXPECT_EQ(jrn_ahs_gain_controller_cfg_update(&c), -1);
        // Creation must refuse by itself as well, even though the caller has gone on after a
        // failed update.
        EXPECT_EQ(jrn_gain_controller_new(&c), nullptr);
        EXPECT_NE(testing::internal::GetCapturedStdout(), "");
    }
}

TEST(GainControllerCfg, DerivesSizesByIntegerDivision)
{
    struct Case {
        int hop, rate, delay, frame_rate, delay_len;
    } cases[] = {
        {128, 16000, 40, 125, 5},
        {48, 16000, 40, 333, 13}, /* 16000/48 and 40/3 both truncate */
        {80, 16000, 9, 200, 1},
        {16, 8000, 1, 500, 1},
    };
    // The delay in frames is vad_delay / (hop / 16), with both divisions truncating: 48 / 16 = 3
    // and 40 / 3 = 13. The sample rate plays no part in it, which the last row shows: 16 / 16 = 1,
    // so a delay of 1 gives one frame at 8000 too.
    for (const auto &k : cases) {
        SCOPED_TRACE(k.hop);
        Gc g([&](Cfg &c) { c.hop_size = k.hop, c.sample_rate = k.rate, c.vad_delay = k.delay; });
        ASSERT_NE(g.gc, nullptr);
        EXPECT_EQ(g.gc->n, 2 * k.hop);
        EXPECT_EQ(g.gc->frame_rate, k.frame_rate);
        EXPECT_EQ(g.gc->delay_len, k.delay_len);
        // Both coefficients come from the truncated frame rate. At 125 frames per second the
        // attack is exp(-2.3 / 0.25), about 0.0001, and the release exp(-2.3 / 1.25), about 0.16.
        EXPECT_EQ(g.gc->limiter.attack, (float)std::exp(-2.3 / (0.002 * k.frame_rate)));
        EXPECT_EQ(g.gc->limiter.release, (float)std::exp(-2.3 / (0.01 * k.frame_rate)));
        EXPECT_EQ(g.gc->limiter.threshold, 0.99f);
        EXPECT_EQ((uintptr_t)g.gc->frame % 16, 0u);
        // From here on, the state of a controller that has seen no frame; the tracker test below
        // starts its own model from the same gain and drift.
        EXPECT_EQ(g.gc->gain, 1.0f);
        EXPECT_EQ(g.gc->target, 0.007156706f);
        EXPECT_EQ(g.gc->ref_mean, 0.004327825f);
        EXPECT_EQ(g.gc->drift, 10.0f);
        EXPECT_EQ(g.gc->mode, 0);
    }
}

/* ---- energy and gathering ---- */

TEST(GainController, GathersFrameEnergiesIntoTheFileAndTheBuffer)
{
    in_tempdir([](const TempDir &d) {
        Gc g([](Cfg &c) { c.hop_size = 64; });
        ASSERT_EQ(jrn_gain_controller_set_mode(g.gc, 1), 0);
        const int nbin = g.hop() + 1;
        Spectrum last(nbin, {0, 0});
        // With n = 128 the energy is 2 * 0.81 / 128, about 0.0127, just above the lower threshold
        // of 0.01. Counted once it would be 0.0063 and the frame would be dropped.
        last[nbin - 1] = {0.9f, 0.0f}; /* the last bin counts twice as well */
        std::vector<Spectrum> frames = {
            dc(nbin, g.n(), 0.5f), last, random_spectrum(nbin, 3, 0.2f), random_spectrum(40, 4, 0.3f),
            dc(nbin, g.n(), 0.005f), /* below low_energy_threshold */
            dc(nbin, g.n(), 20.0f),  /* above high_energy_threshold */
        };
        std::vector<double> want;
        for (auto &X : frames) {
            const Spectrum before = X;
            const double e = naive_energy(X, g.n());
            // Only energies strictly between the two thresholds are kept, which leaves four of the
            // six frames.
            if (e > 0.01 && e < 10) want.push_back(e);
            EXPECT_EQ(g.run(X, 1.0f), 0);
            // Gathering listens only: the spectrum comes back bit for bit, and the frame counter
            // checked after the loop stays at 0.
            EXPECT_EQ(0, memcmp(before.data(), X.data(), X.size() * sizeof(X[0])));
        }
        EXPECT_EQ(g.gc->frames, 0);
        ASSERT_EQ(want.size(), 4u);
        // pos counts bytes, not values.
        ASSERT_EQ(g.gc->energies->pos, (int)(want.size() * sizeof(float)));
        // The controller is still alive here, so its lines must already have reached the file.
        std::istringstream lines(read_file(d / "galis"));
        for (size_t i = 0; i < want.size(); ++i) {
            const float got = ((const float *)g.gc->energies->data)[i];
            EXPECT_NEAR(got, want[i], 1e-6 * want[i]);
            std::string line;
            ASSERT_TRUE(std::getline(lines, line));
            char text[64];
            snprintf(text, sizeof text, "%.10f", got);
            EXPECT_EQ(line, text);
        }
        std::string rest;
        EXPECT_FALSE(std::getline(lines, rest));
    });
}

TEST(GainController, GathersIntoTheBufferWhenTheFileCannotBeOpened)
{
    in_tempdir([](const TempDir &d) {
        // A directory with the file's name makes opening it for writing fail; the energies must
        // still land in the buffer.
        ASSERT_EQ(mkdir((d / "galis").c_str(), 0755), 0);
        Gc g;
        jrn_gain_controller_set_mode(g.gc, 1);
        Spectrum X = dc(g.hop() + 1, g.n(), 0.5f);
        EXPECT_EQ(g.run(X, 1.0f), 0);
        EXPECT_EQ(g.gc->energies->pos, (int)sizeof(float));
    });
}

/* An increasing ramp of 200 energies, gathered and then turned into the
 * reference target and mean. */
TEST(GainController, LeavingGatheringBuildsTheHistogramOfARamp)
{
    in_tempdir([](const TempDir &) {
        Gc g;
        const int nbin = g.hop() + 1;
        jrn_gain_controller_set_mode(g.gc, 1);
        std::vector<float> e;
        for (int j = 0; j < 200; ++j) {
            // Energies rise by 0.001 per frame from 0.02, so e is already sorted and e[j] is also
            // the j-th order statistic.
            Spectrum X = dc(nbin, g.n(), 0.02f + 0.001f * j);
            e.push_back(dc_energy(X, g.n()));
            g.run(X, 1.0f);
        }
        ASSERT_EQ(g.gc->energies->pos, 200 * (int)sizeof(float));
        /* A gain reached before must be restarted. */
        g.gc->gain = 0.25f;
        g.gc->level = 3.0f;
        g.gc->noise_var = 7.0f;
        ASSERT_EQ(jrn_gain_controller_set_mode(g.gc, 0), 0);

        const float *edge = g.gc->edges;
        // The range runs from index 200 * 0.02 = 4 to index 200 * 0.98 = 196, about 0.024 to
        // 0.216. Divided into 299 bins, each is about 0.00064 wide, narrower than the ramp's step.
        EXPECT_EQ(edge[0], e[4]);
        EXPECT_NEAR(edge[299], e[196], 1e-6);
        /* The four below the 2 % value join bin 0; the values from the 98 %
         * value up land in the top bin. */
        EXPECT_EQ(g.gc->counts[0], 5);
        EXPECT_EQ(g.gc->counts[298], 4);
        int total = 0;
        for (int k = 0; k < 299; ++k) {
            total += g.gc->counts[k];
            // The distance between the two lower bounds is the number of values in the half-open
            // bin [edge[k], edge[k + 1]).
            const int lo = (int)(std::lower_bound(e.begin(), e.end(), edge[k]) - e.begin());
            const int hi = (int)(std::lower_bound(e.begin(), e.end(), edge[k + 1]) - e.begin());
            // The end bins are left out because they also hold the outliers, which this count does
            // not see.
            if (k > 0 && k < 298) {
                EXPECT_EQ(g.gc->counts[k], hi - lo) << k;
            }
            EXPECT_NEAR(g.gc->pdf[k], g.gc->counts[k] / 200.0, 1e-7);
        }
        EXPECT_EQ(total, 200);
        EXPECT_NEAR(g.gc->cdf[298], 1.0, 1e-6);

        int first = -1;
        double mean = 0;
        for (int k = 0; k < 299; ++k) {
            // The target is the lower edge of the first bin whose cumulative share exceeds 0.9.
            if (first < 0 && (double)g.gc->cdf[k] > 0.9) first = k;
            // Every value counts at the lower edge of its bin, so this mean lies a little under
            // the true one.
            mean += (double)g.gc->pdf[k] * edge[k];
        }
        EXPECT_EQ(g.gc->ref_target, edge[first]);
        EXPECT_EQ(g.gc->target, edge[first]);
        EXPECT_NEAR(g.gc->ref_mean, mean, 1e-6);
        /* The 90 % point of a ramp from 0.02 to 0.219: about 0.2. */
        EXPECT_NEAR(g.gc->ref_target, 0.2, 0.002);

        EXPECT_EQ(g.gc->gain, 1.0f);
        EXPECT_EQ(g.gc->level, 0.0f);
        EXPECT_EQ(g.gc->noise_var, g.cfg.pvorg);
        EXPECT_EQ(g.gc->gain_var, g.cfg.pworg);
        EXPECT_EQ(g.gc->drift, 10.0f);
    });
}

TEST(GainController, GatheringAgainForgetsWhatWasGathered)
{
    in_tempdir([](const TempDir &) {
        Gc g;
        jrn_gain_controller_set_mode(g.gc, 1);
        Spectrum X = dc(g.hop() + 1, g.n(), 0.5f);
        g.run(X, 1.0f);
        // Entering gathering again while already in it empties the buffer.
        jrn_gain_controller_set_mode(g.gc, 1);
        EXPECT_EQ(g.gc->energies->pos, 0);
        g.gc->gain = 0.25f;
        /* Nothing gathered: control resumes with the tracker as it was. */
        EXPECT_EQ(jrn_gain_controller_set_mode(g.gc, 0), 0);
        EXPECT_EQ(g.gc->mode, 0);
        EXPECT_EQ(g.gc->gain, 0.25f);
        // With an empty buffer no histogram is built, so the reference target is still the one
        // from creation.
        EXPECT_EQ(g.gc->ref_target, 0.007156706f);
    });
}

/* ---- the gain tracker and its clamp ---- */

TEST(GainController, TrackerBringsTheLevelToTheTarget)
{
    struct Case {
        float e, prob;
    } cases[] = {{0.02f, 1.0f}, {0.002f, 1.0f}, {0.05f, 0.6f}};
    for (const auto &k : cases) {
        SCOPED_TRACE(k.e);
        // Target adaptation is off, so T stays constant for the whole run.
        Gc g([](Cfg &c) { c.use_update_gali = 0; });
        const double T = g.gc->target, alpha = g.cfg.alpha, beta = g.cfg.beta;
        // S is the smoothed level, G the gain, R the drift, P the noise variance and V the gain
        // variance, started as in a new controller.
        double S = 0, G = 1, R = 10, P = g.cfg.pvorg, V = g.cfg.pworg;
        for (int t = 0; t < 400; ++t) {
            Spectrum X = dc(g.hop() + 1, g.n(), k.e);
            const double e = dc_energy(X, g.n()), x0 = X[0].a;
            g.run(X, k.prob);
            // A scalar Kalman-style step whose order matters: the error uses the new level with
            // the old gain, and K uses the variance from before this frame. For e = 0.02, S
            // becomes 0.018, the error about -0.0108 and K about 0.189, so G goes from 1 to about
            // 0.998.
            S = beta * e + (1 - beta) * S;
            const double err = T - S * G;
            R = alpha * R + (1 - alpha) * k.prob * T;
            P = alpha * P + (1 - alpha) * k.prob * k.prob * err * err;
            const double K = S * V / (P + S * S * V);
            G += K * err;
            V = V + R - K * S * V;
            ASSERT_NEAR(g.gc->gain, G, 1e-3 * std::fabs(G)) << t;
            ASSERT_NEAR(g.gc->level, S, 1e-5 * S);
            // G is a gain on energy, hence 10 log10; the factor 0.05 then turns decibels into an
            // amplitude, so between the limits the spectrum is scaled by sqrt(G).
            const double db = std::clamp(10 * std::log10(G), -30.0, 0.0);
            ASSERT_NEAR(X[0].a, x0 * std::pow(10.0, 0.05 * db), 1e-3 * x0) << t;
        }
        // Convergence is judged on the unclamped gain. For e = 0.002 G has to grow to about 3.6,
        // while the applied gain stays at the 0 dB ceiling.
        EXPECT_NEAR(g.gc->level * g.gc->gain, T, 1e-3 * T);
    }
}

/* The applied amplitude gain for a gain G, seen on a frame quiet enough
 * to leave G alone. */
float applied(Gc &g, float G)
{
    g.gc->gain = G;
    Spectrum X = dc(g.hop() + 1, g.n(), 1e-6f);
    // Read before the run, which scales X in place.
    const float x0 = X[0].a;
    g.run(X, 1.0f);
    return X[0].a / x0;
}

TEST(GainController, ClampsTheGainInDecibels)
{
    Gc g([](Cfg &c) { c.use_update_gali = 0; });
    // The floor of -30 dB as an amplitude: 10^(-30 / 20), about 0.0316.
    const float floor = std::pow(10.0f, -1.5f);
    struct Case {
        float G, want;
    } cases[] = {
        {0.0f, floor},       /* log of 0 is -inf: the floor */
        {-1.0f, 1.0f},       /* no logarithm: the ceiling */
        {NAN, 1.0f},         /* likewise */
        {1e30f, 1.0f},       /* above 0 dB */
        {INFINITY, 1.0f},    /* likewise */
        {1e-6f, floor},      /* -60 dB */
        {0.1f, std::sqrt(0.1f)},
        {0.25f, 0.5f},
        {1.0f, 1.0f},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.G);
        EXPECT_NEAR(applied(g, k.G), k.want, 1e-6);
        /* A quiet frame keeps G as it was, NaN included. */
        if (std::isnan(k.G))
            EXPECT_TRUE(std::isnan(g.gc->gain));
        else
            EXPECT_EQ(g.gc->gain, k.G);
    }
    /* The ceiling is read every frame, the floor was copied at creation. */
    g.cfg.max_gain_db = 6.0f;
    g.cfg.max_atten_db = -10.0f;
    // A gain of 100 is 20 dB and is cut to the new 6 dB ceiling, an amplitude of 10^0.3, about 2.
    // The gain of 2 below is 3 dB and passes uncut.
    EXPECT_NEAR(applied(g, 100.0f), std::pow(10.0f, 0.3f), 1e-5);
    EXPECT_NEAR(applied(g, 2.0f), std::sqrt(2.0f), 1e-5);
    EXPECT_NEAR(applied(g, 1e-6f), floor, 1e-6);
}

TEST(GainController, ResetKeepsTheGain)
{
    Gc g([](Cfg &c) { c.use_update_gali = 0, c.use_voice_prob = 1; });
    // Thirty speech frames stay under the default voice_frame of 40, so the collection is partly
    // filled and there is something for the reset to clear.
    for (int t = 0; t < 30; ++t) {
        Spectrum X = dc(g.hop() + 1, g.n(), 0.05f);
        g.run(X, 0.9f);
    }
    const float G = g.gc->gain;
    ASSERT_LT(G, 0.5f);
    ASSERT_GT(g.gc->voice_count, 0);
    jrn_gain_controller_reset(g.gc);
    EXPECT_EQ(g.gc->voice_count, 0);
    EXPECT_EQ(g.gc->voice_level, 0.0f);
    EXPECT_EQ(g.gc->voice_updates, 0);
    for (int i = 0; i < g.cfg.voice_frame; ++i)
        EXPECT_EQ(g.gc->voice_values[i], 0.0f);
    // Only the voice statistics start over; the next frame continues with the gain reached so far.
    EXPECT_EQ(g.gc->gain, G);
    EXPECT_NEAR(applied(g, G), std::sqrt(G), 1e-6);
}

/* ---- warm-up and the output hop ---- */

TEST(GainController, WarmUpPassesTheSpectrumAndItsHopUnchanged)
{
    for (bool with_out : {false, true}) {
        SCOPED_TRACE(with_out);
        Gc g([](Cfg &c) { c.vad_init_frame = 4; });
        const int hop = g.hop();
        NaiveSynthesis naive(g.n());
        std::vector<float> out(hop);
        for (int t = 0; t < 4; ++t) {
            /* Loud enough for the limiter to act, were it run. */
            Spectrum X = random_spectrum(hop + 1, 10 + t, 16.0f);
            const Spectrum before = X;
            ASSERT_EQ(g.run(X, 1.0f, with_out ? out.data() : nullptr), 0);
            EXPECT_EQ(0, memcmp(before.data(), X.data(), X.size() * sizeof(X[0])));
            EXPECT_EQ(g.gc->frames, t + 1);
            if (!with_out) continue;
            // The overlap has to be kept during warm-up too, so the model is advanced on each of
            // these frames.
            const std::vector<double> want = naive.hop(X);
            EXPECT_LT(max_diff(out, want), 1e-5);
            // Peaks above 1.5 in a hop that matches the plain overlap-add show that the limiter
            // was skipped.
            EXPECT_GT(*std::max_element(want.begin(), want.end()), 1.5);
        }
        // The fifth frame is the first one under control, and its energy is far above the target,
        // so it is attenuated at once.
        Spectrum X = dc(hop + 1, g.n(), 2.0f);
        const float x0 = X[0].a;
        g.run(X, 1.0f, with_out ? out.data() : nullptr);
        EXPECT_LT(X[0].a, x0);
        EXPECT_EQ(g.gc->frames, 5);
    }
}

TEST(GainController, OutputHopIsTheLimitedOverlapAddOfTheScaledSpectrum)
{
    /* Ceiling and floor at 0 dB hold the gain at 1, so the hops stay loud. */
    Gc g([](Cfg &c) { c.use_update_gali = 0, c.max_atten_db = 0; });
    const int hop = g.hop();
    NaiveSynthesis naive(g.n());
    // A copy by value, taken before the first frame, so it runs through the same states as the
    // controller's own limiter.
    jrn_ahs_limiter_t limiter = g.gc->limiter;
    std::vector<float> out(hop);
    float loudest = 0;
    for (int t = 0; t < 3; ++t) {
        Spectrum X = random_spectrum(hop + 1, 20 + t, 20.0f);
        ASSERT_EQ(g.run(X, 1.0f, out.data()), 0);
        const std::vector<double> plain = naive.hop(X);
        std::vector<float> want(plain.begin(), plain.end());
        // Limiting comes after the overlap-add and works on the finished hop; the overlap kept for
        // the next frame stays unlimited.
        jrn_ahs_limiter_process(&limiter, want.data(), hop);
        for (int i = 0; i < hop; ++i)
            ASSERT_NEAR(out[i], want[i], 1e-4) << t << " " << i;
        for (double v : plain)
            loudest = std::max(loudest, (float)std::fabs(v));
    }
    // Confirms that the signal really was loud enough to make the limiter act.
    EXPECT_GT(loudest, 2.0f);
}

TEST(GainController, RefusesAnOutputHopOfTheWrongSize)
{
    Gc g;
    std::vector<float> out(g.hop(), 7.0f);
    // An output hop needs exactly hop + 1 bins; one too few, one too many and a single bin are all
    // refused before anything is touched.
    for (int nbin : {g.hop(), g.hop() + 2, 1}) {
        Spectrum X = dc(nbin, g.n(), 0.5f);
        const Spectrum before = X;
        testing::internal::CaptureStdout();
        EXPECT_EQ(g.run(X, 1.0f, out.data()), -1);
        EXPECT_NE(testing::internal::GetCapturedStdout(), "");
        EXPECT_EQ(0, memcmp(before.data(), X.data(), X.size() * sizeof(X[0])));
        EXPECT_EQ(out[0], 7.0f);
    }
    testing::internal::CaptureStdout();
    EXPECT_EQ(jrn_gain_controller_run(g.gc, nullptr, 0, nullptr, 1.0f), -1);
    testing::internal::GetCapturedStdout();
    // Refused calls do not count as frames.
    EXPECT_EQ(g.gc->frames, 0);
    /* Without an output buffer any number of bins will do. */
    Spectrum X = dc(10, g.n(), 0.5f);
    EXPECT_EQ(g.run(X, 1.0f), 0);
    EXPECT_EQ(g.gc->frames, 1);
}

/* ---- the limiter ---- */

TEST(GainLimiter, NeverAmplifiesAndHoldsPeaksAtTheThreshold)
{
    Gc g;
    // One copied limiter is used for the whole test, so each block below starts from the state the
    // block before it left behind.
    jrn_ahs_limiter_t l = g.gc->limiter;
    /* Quiet samples pass untouched from the first one on. */
    std::vector<float> quiet = oracle::random_signal(256, 1);
    std::vector<float> y = quiet;
    jrn_ahs_limiter_process(&l, y.data(), (int)y.size());
    // Exact equality: a gain of 1 must not disturb even the last bit.
    EXPECT_EQ(y, quiet);

    /* Held peaks of either sign come out at the threshold. */
    for (float peak : {5.0f, -5.0f, 40.0f}) {
        SCOPED_TRACE(peak);
        std::vector<float> p(32, peak);
        jrn_ahs_limiter_process(&l, p.data(), (int)p.size());
        for (float v : p)
            EXPECT_NEAR(v, std::copysign(0.99f, peak), 2e-3);
    }
    /* And after them the gain comes back to 1. */
    std::vector<float> after(64, 0.5f);
    jrn_ahs_limiter_process(&l, after.data(), (int)after.size());
    // The first sample after the peaks is still held down, because the gain recovers gradually.
    EXPECT_LT(after[0], 0.5f);
    EXPECT_NEAR(after.back(), 0.5f, 1e-6);

    /* A loud noise: every sample is scaled by a gain in (0, 1]. */
    std::vector<float> x = oracle::random_signal(4096, 2);
    for (float &v : x)
        v *= 6.0f;
    y = x;
    jrn_ahs_limiter_process(&l, y.data(), (int)y.size());
    float largest = 0;
    for (size_t i = 0; i < x.size(); ++i) {
        // The factor leaves room for single-precision rounding only.
        ASSERT_LE(std::fabs(y[i]), std::fabs(x[i]) * (1 + 1e-6f)) << i;
        // A zero sample has no ratio to test.
        if (x[i] != 0) {
            ASSERT_GT(y[i] / x[i], 0.0f) << i;
        }
        largest = std::max(largest, std::fabs(y[i]));
    }
    /* Truncation lets a sample of 1.999 through at 0.99 of itself at most. */
    EXPECT_LT(largest, 2.0f);
    EXPECT_GT(largest, 0.9f);
}

/* ---- target adaptation ---- */

enum Branch { kMatch, kHalf, kOneAndHalf, kMean };

/* The target a completed ring of these values should give, worked out in
 * double from the sorted values by the definitions: 299 bins between the
 * 2 % and 98 % values, outliers in the end bins, and the clip level whose
 * clipped mean (values above it counted at it, the others at their bin's
 * lower edge) lies within 10 % of m and whose edge lies within 50 % of r. */
float expected_target(std::vector<float> v, float r, float m, Branch *branch)
{
    std::sort(v.begin(), v.end());
    const int n = (int)v.size();
    // The indices truncate: 20 values give 0 and 19, and 50 give 1 and 49.
    const float lo = v[(int)(n * 0.02)], hi = v[(int)(n * 0.98)];
    const float step = (hi - lo) * 0.0033444816f;
    std::vector<float> edge(300);
    for (int k = 0; k < 300; ++k)
        edge[k] = lo + (float)k * step;
    std::vector<double> pdf(299, 0.0);
    for (float x : v) {
        // Bin 0 is also where values below the first edge end up, since no bin in the loop claims
        // them.
        int b = 0;
        if (x >= edge[299])
            b = 298;
        else
            for (int k = 0; k < 299; ++k)
                if (edge[k] <= x && x < edge[k + 1]) b = k;
        pdf[b] += 1.0 / n;
    }
    // The first and the last matching bin are remembered and the one halfway between them is
    // taken, even if some bins in between do not match.
    int first = -1, last = -1;
    for (int k = 0; k < 299; ++k) {
        double cm = 0;
        for (int i = 0; i < 299; ++i)
            cm += pdf[i] * (i < k ? edge[i] : edge[k]);
        if (std::fabs(cm - m) < 0.1 * m && std::fabs(edge[k] - r) < 0.5 * r) {
            if (first < 0) first = k;
            last = k;
        }
    }
    if (first >= 0) return *branch = kMatch, edge[(first + last) / 2];
    // Without a match the result is m held between 0.5 r and 1.5 r. For r = 0.1, m = 0.001 gives
    // 0.05, m = 1 gives 0.15 and m = 0.13 stays 0.13.
    if (0.5f * r > m) return *branch = kHalf, 0.5f * r;
    if (1.5f * r < m) return *branch = kOneAndHalf, 1.5f * r;
    return *branch = kMean, m;
}

TEST(GainController, TargetFollowsTheDelayedVoicedEnergies)
{
    /* Delay of 24 ms at a hop of 8 ms: three frames. */
    Gc g([](Cfg &c) { c.vad_delay = 24, c.static_size = 20; });
    ASSERT_EQ(g.gc->delay_len, 3);
    g.gc->ref_target = 0.1f;
    g.gc->ref_mean = 0.08f;
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> energy(0.003f, 0.3f), prob(0.0f, 1.0f);
    // A model of the delay line, oldest entry first, and of the ring, both starting at zero like
    // the controller's.
    std::vector<float> delay(3, 0.0f), ring(20, 0.0f);
    int stored = 0, rebuilds = 0, matched = 0;
    float ref_target = 0.1f;
    for (int t = 0; t < 300; ++t) {
        Spectrum X = dc(g.hop() + 1, g.n(), energy(rng));
        const float e = dc_energy(X, g.n()), p = prob(rng);
        g.run(X, p);
        // The energy leaving the delay line is three frames old, but the speech probability of the
        // current frame decides whether it is stored.
        const float o = delay[0];
        delay.erase(delay.begin());
        delay.push_back(e);
        if (p > 0.8f && o > 0.01f) {
            ring[stored++ % 20] = o;
            if (stored % 20 == 0) {
                Branch b;
                ref_target = expected_target(ring, ref_target, 0.08f, &b);
                // The controller leaves its ring sorted after a rebuild and then overwrites it
                // from the start, so the model has to sort too or the ring comparison below would
                // fail.
                std::sort(ring.begin(), ring.end());
                ++rebuilds;
                matched += b == kMatch;
            }
        }
        for (int i = 0; i < 3; ++i)
            ASSERT_EQ(g.gc->delay[i], delay[i]) << t;
        ASSERT_EQ(g.gc->stored, stored) << t;
        for (int i = 0; i < 20; ++i)
            ASSERT_EQ(g.gc->ring[i], ring[i]) << t;
        ASSERT_FLOAT_EQ(g.gc->ref_target, ref_target) << t;
        // Before the first rebuild the target is still the one from creation, while ref_target was
        // set by hand above.
        if (rebuilds) {
            ASSERT_EQ(g.gc->target, g.gc->ref_target) << t;
        }
    }
    // Guards against a run that passes without having rebuilt the target or found a matching bin.
    EXPECT_GE(rebuilds, 2);
    EXPECT_GE(matched, 1);
}

/* Voiced frames until exactly one ring is complete, with energies from
 * make(i); frame 0 finds an empty delay line and stores nothing. */
void fill_ring(Gc &g, const std::function<float(int)> &make)
{
    // One frame more than the ring holds: the last one, at 0.5, only pushes the previous energy
    // out of the delay line and stays in it. This relies on a delay of one frame and on energies
    // above 0.01.
    for (int i = 0; i <= g.cfg.static_size; ++i) {
        Spectrum X = dc(g.hop() + 1, g.n(), i < g.cfg.static_size ? make(i) : 0.5f);
        g.run(X, 1.0f);
    }
    ASSERT_EQ(g.gc->stored, g.cfg.static_size);
}

TEST(GainController, TargetBranchesAndOneRebuildPerRing)
{
    struct Case {
        Branch branch;
        float lo, hi, r, m;
    } cases[] = {
        {kMatch, 0.02f, 0.2f, 0.1f, 0.08f},
        {kHalf, 1.0f, 2.0f, 0.1f, 0.001f},
        {kOneAndHalf, 1.0f, 2.0f, 0.1f, 1.0f},
        {kMean, 1.0f, 2.0f, 0.1f, 0.13f},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.branch);
        Gc g([](Cfg &c) { c.vad_delay = 8, c.static_size = 50; });
        // The reference pair is planted by hand, which selects the branch without a gathering run.
        g.gc->ref_target = k.r;
        g.gc->ref_mean = k.m;
        std::vector<float> values;
        std::mt19937 rng(11);
        std::uniform_real_distribution<float> u(k.lo, k.hi);
        fill_ring(g, [&](int) {
            values.push_back(dc_energy(dc(g.hop() + 1, g.n(), u(rng)), g.n()));
            return values.back();
        });
        Branch b;
        const float want = expected_target(values, k.r, k.m, &b);
        EXPECT_EQ(b, k.branch);
        EXPECT_FLOAT_EQ(g.gc->ref_target, want);
        EXPECT_EQ(g.gc->target, g.gc->ref_target);
        /* Frames that store nothing leave the target where it is. */
        for (int t = 0; t < 10; ++t) {
            Spectrum X = dc(g.hop() + 1, g.n(), 0.5f);
            // A probability of 0.5 is too low for storing, so stored stays at a full multiple of
            // the ring size. The target must not be rebuilt again from the same ring.
            g.run(X, 0.5f);
        }
        EXPECT_EQ(g.gc->ref_target, want);
        EXPECT_EQ(g.gc->target, want);
    }
}

TEST(GainController, ClippedMeanWeighsEveryBinOnce)
{
    // With 120 values the range runs from index 2 to index 117, so both end bins receive outliers.
    Gc g([](Cfg &c) { c.vad_delay = 8, c.static_size = 120; });
    std::vector<float> values;
    std::mt19937 rng(5);
    // The long tail puts the top values far above the bulk, where clipping makes a clear
    // difference to the mean.
    std::exponential_distribution<float> expo(10.0f);
    fill_ring(g, [&](int) {
        values.push_back(dc_energy(dc(g.hop() + 1, g.n(), 0.02f + expo(rng)), g.n()));
        return values.back();
    });
    const float *edge = g.gc->edges, *pdf = g.gc->pdf;
    double total = 0;
    for (int k = 0; k < 299; ++k)
        total += pdf[k];
    // If the shares did not add up to 1, the clipped means below would be off by the same factor.
    ASSERT_NEAR(total, 1.0, 1e-5);
    for (int k = 0; k < 299; ++k) {
        double cm = 0;
        for (int i = 0; i < 299; ++i)
            cm += (double)pdf[i] * (i < k ? edge[i] : edge[k]);
        EXPECT_NEAR(g.gc->clipped_mean[k], cm, 1e-5 * cm) << k;
    }
    /* Clipped at the lowest edge everything counts at that edge. */
    EXPECT_NEAR(g.gc->clipped_mean[0], edge[0], 1e-5 * edge[0]);
    /* At the top edge the estimate is the clipped mean of the values
     * themselves, short of at most one bin width for values counted at
     * their bin's lower edge, and long by the outliers below the first edge. */
    double exact = 0, below = 0;
    for (float v : values) {
        exact += std::min(v, edge[298]);
        below += std::max(0.0f, edge[0] - v);
    }
    exact /= (double)values.size();
    below /= (double)values.size();
    const double width = edge[1] - edge[0];
    EXPECT_LE(g.gc->clipped_mean[298], exact + below + 1e-6);
    EXPECT_GE(g.gc->clipped_mean[298], exact - width - 1e-6);
}

/* ---- the voice-level freeze ---- */

TEST(GainController, VoiceLevelTracksAQuantileOfSpeechFrames)
{
    // Four speech frames per update, the quantile at index 4 * 0.5 = 2, and two fast updates
    // before the slow smoothing starts.
    Gc g([](Cfg &c) {
        c.use_update_gali = 0, c.use_voice_prob = 1, c.voice_frame = 4, c.voice_precent = 0.5f,
        c.voice_init_cnt = 2;
    });
    const int nbin = g.hop() + 1, n = g.n();
    auto frame = [&](float e, float p) {
        Spectrum X = dc(nbin, n, e);
        g.run(X, p);
        return dc_energy(X, n);
    };
    /* A quiet frame with little speech: does it move G? */
    auto quiet_moves_gain = [&]() {
        const float G = g.gc->gain;
        Spectrum X = dc(nbin, n, 0.005f);
        const float x0 = X[0].a;
        g.run(X, 0.1f);
        // Whether or not the gain is frozen, it is still applied: the root of G clamped to 0.001
        // and 1, which are -30 and 0 dB.
        EXPECT_NEAR(X[0].a / x0, std::sqrt(std::clamp(g.gc->gain, 0.001f, 1.0f)), 1e-6);
        return g.gc->gain != G;
    };

    float level = 0;
    int updates = 0;
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE(round);
        std::vector<float> kept;
        // Fed out of order, so the stored values can match only if the controller sorts them.
        for (int j : {3, 1, 0, 2}) {
            kept.push_back(dc_energy(dc(nbin, n, 0.05f * (j + 1) + 0.01f * round), n));
            frame(0.05f * (j + 1) + 0.01f * round, 0.9f);
            frame(0.3f, 0.7f); /* not above voice_prob */
        }
        EXPECT_EQ(g.gc->voice_count, 4);
        /* Full: this frame updates the level and is not kept. */
        const float trigger = frame(0.9f, 0.95f);
        EXPECT_EQ(g.gc->voice_count, 0);
        std::sort(kept.begin(), kept.end());
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(g.gc->voice_values[i], kept[i]);
            EXPECT_NE(g.gc->voice_values[i], trigger);
        }
        // In round 0 the kept energies are about 0.05, 0.10, 0.15 and 0.20, and index 2 picks
        // 0.15.
        const float v = kept[2];
        if (level == 0) {
            level = v; /* the first one is not counted */
        } else if (updates < 2) {
            // Fast smoothing, new value weighted 0.8: round 1 gives 0.2 * 0.15 + 0.8 * 0.16 =
            // 0.158 and round 2 gives about 0.168. Round 3 uses the slower weight of 0.4 and gives
            // about 0.173.
            ++updates;
            level = 0.2f * level + (1 - 0.2f) * v;
        } else {
            level = 0.6f * level + (1 - 0.6f) * v;
        }
        EXPECT_FLOAT_EQ(g.gc->voice_level, level);
        EXPECT_EQ(g.gc->voice_updates, updates);
        /* The freeze needs a level 10 times louder and the first updates done. */
        EXPECT_EQ(quiet_moves_gain(), updates < 2);
        const float G = g.gc->gain;
        // At 0.05 the level is only three to four times louder, so the gain moves again even after
        // the fast updates, despite the low speech probability.
        frame(0.05f, 0.1f);
        EXPECT_NE(g.gc->gain, G);
    }
}

TEST(GainController, VoiceQuantileStaysInsideTheFrames)
{
    struct Case {
        float precent;
        int index;
    } cases[] = {{0.5f, 2}, {0.99f, 3}, {1.0f, 3}, {2.5f, 3}, {0.0f, 0}, {-0.3f, 0}, {NAN, 0}};
    // The index is 4 * precent, truncated and held within 0 to 3: 0.99 gives 3.96 and so 3, 2.5
    // gives 10 and is cut to 3, and NaN falls to 0.
    for (const auto &k : cases) {
        SCOPED_TRACE(k.precent);
        Gc g([&](Cfg &c) {
            c.use_update_gali = 0, c.use_voice_prob = 1, c.voice_frame = 4, c.voice_precent = k.precent;
        });
        std::vector<float> kept;
        for (int j = 0; j < 5; ++j) {
            // Energies fall from 0.45 to 0.15 over the four kept frames; the fifth, at 0.05,
            // triggers the update and is not among the values.
            Spectrum X = dc(g.hop() + 1, g.n(), 0.1f * (4 - j) + 0.05f);
            if (j < 4) kept.push_back(dc_energy(X, g.n()));
            g.run(X, 1.0f);
        }
        std::sort(kept.begin(), kept.end());
        // The first update takes the quantile without smoothing, so the comparison can be exact.
        EXPECT_EQ(g.gc->voice_level, kept[k.index]);
    }
}

/* ---- per-frame cost ---- */

TEST(GainController, ControlAllocatesNothingPerFrame)
{
    if (!alloc_count_works()) GTEST_SKIP();
    // The short warm-up, ring and voice buffer make 200 frames pass through warm-up, several
    // target rebuilds and several voice updates.
    Gc g([](Cfg &c) {
        c.vad_init_frame = 5, c.static_size = 16, c.vad_delay = 16, c.use_voice_prob = 1, c.voice_frame = 8;
    });
    std::vector<float> out(g.hop());
    // Built before counting starts, because creating a spectrum allocates.
    std::vector<Spectrum> frames;
    for (int t = 0; t < 8; ++t)
        frames.push_back(random_spectrum(g.hop() + 1, 30 + t, 0.5f));
    Spectrum X(g.hop() + 1);
    const long before = alloc_count();
    for (int t = 0; t < 200; ++t) {
        // The run scales X in place, so each frame is copied in afresh; without this the energies
        // would shrink from frame to frame.
        memcpy(X.data(), frames[t % 8].data(), X.size() * sizeof(X[0]));
        jrn_gain_controller_run(g.gc, X.data(), (int)X.size(), t % 2 ? out.data() : nullptr, 0.95f);
    }
    EXPECT_EQ(alloc_count(), before);
    // At least two full rings of 16 and a voice level above zero show that the costlier paths ran
    // while allocations were being counted.
    EXPECT_GE(g.gc->stored, 32);
    EXPECT_GT(g.gc->voice_level, 0.0f);
}

} // namespace

} // namespace gain_controller_test
