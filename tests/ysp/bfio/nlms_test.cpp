/*
 * Checks an NLMS echo canceller against a double-precision copy of its recursions, against
 * hand-solved first steps, and by how much echo it removes from a simulated room. A small wrapper
 * owns configuration and filter; a test changes fields through a callback, feeds microphone and
 * reference frames, then reads the filter's arrays. The reference model must get the same frames
 * with the same adapt flag, since both carry history, power and counters from frame to frame.
 * Further tests cover refused sizes and the reading of configuration sections.
 */
#include "ysp/bfio/nlms.h"

#include "tests/support/cfg_tree.h"
#include "tests/ysp/bfio/echo_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <functional>
#include <random>
#include <vector>

namespace nlms_test {

using namespace echotest;

namespace
{

// Owns one filter for the length of a test. The order is fixed: defaults, the test's changes, the
// update that derives taps, then init. Copying is deleted because two copies would both clean the
// same filter state.
struct Nlms {
    ysp_nlms_cfg_t cfg;
    ysp_nlms_t f;

    explicit Nlms(const std::function<void(ysp_nlms_cfg_t &)> &set = {})
    {
        ysp_nlms_cfg_init(&cfg);
        if (set) set(cfg);
        EXPECT_EQ(ysp_nlms_cfg_update(&cfg), 0);
        EXPECT_EQ(ysp_nlms_init(&f, &cfg), 0);
    }
    ~Nlms() { ysp_nlms_clean(&f); }
    Nlms(const Nlms &) = delete;
    Nlms &operator=(const Nlms &) = delete;

    // d holds one value per channel, x the N newest reference values. With flag 0 only history,
    // count and power move on.
    void feed(const std::vector<ysp_complex_t> &d, const std::vector<ysp_complex_t> &x,
              int flag = 1)
    {
        ysp_nlms_feed3(&f, d.data(), x.data(), flag);
    }
    cd echo(int i) const { return to_cd(f.echo[i]); }
    cd residual(int i) const { return to_cd(f.residual[i]); }
    cd W(int i, int k) const { return to_cd(f.W[i * cfg.taps + k]); }
};

/* The filter's recursions once more, in double and in the most literal
 * form: coherence-controlled, proportionate, optionally energy-shared. */
struct NaiveNlms {
    ysp_nlms_cfg_t c;
    int taps;
    // x is ordered newest first in blocks of N, and W has one row of taps per channel. Px and
    // step_max are shared by all channels; step_max = -1 means that no step has been taken yet.
    std::vector<cd> x, W, Rye;
    std::vector<double> Ree, Ryy;
    double Px = 0, step_max = -1, count = 0;
    std::vector<cd> echo, residual;

    explicit NaiveNlms(const ysp_nlms_cfg_t &cfg)
        : c(cfg), taps(cfg.M * cfg.N), x(taps), W((size_t)cfg.channel * taps), Rye(cfg.channel),
          Ree(cfg.channel), Ryy(cfg.channel), echo(cfg.channel), residual(cfg.channel)
    {
    }

    static double clamp(double v, double lo, double hi) { return std::min(std::max(v, lo), hi); }

    void feed(const std::vector<ysp_complex_t> &d, const std::vector<ysp_complex_t> &xnew,
              bool flag)
    {
        count = std::min(count + 1, 20000.0);
        // Moves the history N places towards the old end. With N = 1, [a b c d] becomes [d a b c],
        // and the loop below overwrites the wrapped d with the new value.
        std::rotate(x.rbegin(), x.rbegin() + c.N, x.rend());
        double E = 0;
        for (int n = 0; n < c.N; ++n) {
            x[n] = to_cd(xnew[n]);
            E += std::norm(x[n]);
        }
        // Px starts at 0, so the first frame sets it to E; later ones smooth it. It runs before
        // the flag test because frames without adaptation count towards the power too.
        Px = count <= 1 ? Px + E : c.x_alpha * E + (1 - c.x_alpha) * Px;
        if (!flag) return;
        for (int i = 0; i < c.channel; ++i)
            channel(i, to_cd(d[i]));
    }

    // One channel's step: predict, choose mu, share it over the taps, correct the weights. Channel
    // order matters, since the step_max left by channel 0 already bounds channel 1 in the same
    // frame.
    void channel(int i, cd d)
    {
        cd *w = &W[(size_t)i * taps];
        cd y = 0;
        double xx = 0;
        for (int k = 0; k < taps; ++k) {
            y += w[k] * x[k];
            xx += std::norm(x[k]);
        }
        std::vector<double> o(taps, 1.0);
        double fp = 1, fe = 1;
        // o and fe fall as the estimate explains more of the microphone power d2. With orth_m 1
        // and orth_s 0.5, o[k] runs from 1.5 for a tap that contributes nothing down to 0.5. fp
        // grows with the mean reference power per tap: 500 gives 0.5, with limits at 0.1 and 1.
        if (c.use_en_step) {
            double d2 = std::norm(d);
            for (int k = 0; k < taps; ++k)
                o[k] = c.orth_m + c.orth_s -
                       clamp(2.0 * taps * std::norm(w[k] * x[k]) / d2, 0, 2 * c.orth_s);
            fp = clamp(0.001 * xx / taps, 0.1, 1);
            fe = c.orth2_m + c.orth2_s - clamp(2 * std::norm(y) / d2, 0, 2 * c.orth2_s);
        }
        cd e = d - y;
        echo[i] = y;
        residual[i] = e;
        double mu;
        // Until the history can be full, the statistics are plain sums. On frame M they are
        // divided by M and become the averages that the recursion continues from.
        if (count <= c.M) {
            Ree[i] += std::norm(e);
            Ryy[i] += std::norm(y);
            Rye[i] += y * std::conj(e);
            mu = c.min_u / (Px + 1e-9);
            if (count == c.M) {
                Ree[i] /= c.M;
                Ryy[i] /= c.M;
                Rye[i] /= c.M;
            }
        } else {
            double a = c.coh_alpha;
            Ree[i] = a * std::norm(e) + (1 - a) * Ree[i];
            Ryy[i] = a * std::norm(y) + (1 - a) * Ryy[i];
            Rye[i] = a * y * std::conj(e) + (1 - a) * Rye[i];
            // At most about 1, because |Rye|^2 cannot exceed Ree * Ryy when all three are averaged
            // with the same weights.
            double coh = std::norm(Rye[i]) / (std::max(Ree[i], Ryy[i]) * Ryy[i] + 1e-9);
            double e2 = std::norm(e);
            // In effect coh * |y|^2 / |e|^2, held between min_u and max_u and divided by Px.
            // Everything is multiplied by e2, so a zero error gives mu = 0. If the bounds cross,
            // min_u wins.
            mu = std::max(c.min_u * e2, std::min(c.max_u * e2, coh * std::norm(y))) /
                 (Px * e2 + 1e-9);
        }
        // A step may exceed the largest so far by the factor power_l_scale at most: with 1.5 and
        // step_max 0.1, mu stops at 0.15, which then becomes step_max.
        if (c.power_l_scale > 0) {
            if (step_max != -1) mu = std::min(mu, c.power_l_scale * step_max);
            step_max = std::max(step_max, mu);
        }
        std::vector<double> a(taps);
        double m = 0, S = 1e-9;
        for (int k = 0; k < taps; ++k) {
            // Gains follow the tap magnitudes, but a tenth of the largest is added so that small
            // taps keep learning: magnitudes 1 and 0 become 1.1 and 0.1, hence gains of about
            // 0.908 and 0.083. The 1e-9 gives all-zero weights a start.
            a[k] = std::sqrt(std::norm(w[k]) + 1e-9);
            m = std::max(m, a[k]);
        }
        for (int k = 0; k < taps; ++k)
            S += a[k] += 0.1 * m;
        for (int k = 0; k < taps; ++k)
            w[k] += mu * fp * fe * o[k] * (a[k] * 0.99 / S) * e * std::conj(x[k]);
        // Only the outputs are renewed with the corrected weights; the averages have already used
        // the error from before the correction.
        if (c.use_sec_iter) {
            y = 0;
            for (int k = 0; k < taps; ++k)
                y += w[k] * x[k];
            echo[i] = y;
            residual[i] = d - y;
        }
    }
};

struct Mode {
    int M, N, channel;
    int en_step, sec_iter;
    float power_l_scale;
};

class NlmsMatchesNaive : public ::testing::TestWithParam<Mode>
{
};

/* Float against double over a run long enough to leave start-up, with
 * references and echo at realistic spectral magnitudes. */
TEST_P(NlmsMatchesNaive, OverRandomFrames)
{
    const Mode m = GetParam();
    std::mt19937 rng(200 + m.M + 7 * m.N + 31 * m.channel + m.en_step);
    Nlms f([&](ysp_nlms_cfg_t &c) {
        c.M = m.M;
        c.N = m.N;
        c.channel = m.channel;
        c.use_en_step = m.en_step;
        c.use_sec_iter = m.sec_iter;
        c.power_l_scale = m.power_l_scale;
    });
    NaiveNlms ref(f.cfg);
    EchoPath room(m.M, m.N, m.channel, rng);
    for (int t = 0; t < 150; ++t) {
        auto x = white(m.N, rng, 30.0f);
        auto d = room.push(x.data());
        auto n = white(m.channel, rng, 3.0f);
        for (int i = 0; i < m.channel; ++i)
            d[i] = {d[i].a + n[i].a, d[i].b + n[i].b};
        // With M = 3 the skipped frame 2 is the one where count reaches M, so that mode also
        // covers sums that are never averaged.
        const bool flag = t % 5 != 2;
        f.feed(d, x, flag);
        ref.feed(d, x, flag);
        for (int i = 0; i < m.channel; ++i) {
            // Relative to microphone plus echo, since the echo alone is 0 on the first frame.
            double scale = std::abs(to_cd(d[i])) + std::abs(ref.echo[i]);
            ASSERT_LT(std::abs(f.echo(i) - ref.echo[i]), 2e-4 * scale)
                << "frame " << t << " ch " << i;
            ASSERT_LT(std::abs(f.residual(i) - ref.residual[i]), 2e-4 * scale) << "frame " << t;
        }
    }
    EXPECT_NEAR(f.f.Px, ref.Px, 1e-4 * ref.Px);
}

INSTANTIATE_TEST_SUITE_P(Modes, NlmsMatchesNaive,
                         ::testing::Values(Mode{4, 1, 1, 0, 0, -1}, Mode{4, 2, 3, 0, 0, -1},
                                           Mode{1, 1, 1, 0, 0, -1}, Mode{4, 1, 2, 1, 0, -1},
                                           Mode{3, 2, 2, 0, 1, -1}, Mode{4, 2, 3, 1, 1, -1},
                                           Mode{4, 1, 2, 0, 0, 1.5f}));

/* The gain of every tap when all weights are 0: just under 0.99 / taps. */
double equal_gain(int taps)
{
    // Each magnitude is sqrt(1e-9) plus a tenth of the largest, which is the same value. For 4
    // taps the gain comes to about 0.2475.
    double a = 1.1 * std::sqrt(1e-9);
    return a * 0.99 / (taps * a + 1e-9);
}

/* mu recovered from a step taken from W = 0: W_k = mu * g * e * conj(x_k). */
double first_step_mu(Nlms &f, int k, cd e, cd x)
{
    // Holds for channel 0 with use_en_step off, and needs e and x to be non-zero.
    return std::abs(f.W(0, k)) / (equal_gain(f.cfg.taps) * std::abs(e) * std::abs(x));
}

TEST(Nlms, ClosedForms)
{
    /* First adapted frame: echo 0, residual d, start-up step min_u / Px. */
    {
        Nlms f([](ysp_nlms_cfg_t &c) { c.M = 4; });
        f.feed({{1, 2}}, {{3, 0}});
        EXPECT_EQ(f.echo(0), cd(0, 0));
        EXPECT_EQ(f.residual(0), cd(1, 2));
        EXPECT_EQ(f.f.Px, 9.0f);
        for (int k = 1; k < 4; ++k)
            EXPECT_EQ(f.f.g[k], f.f.g[0]);
        EXPECT_NEAR(f.f.g[0], equal_gain(4), 1e-6 * equal_gain(4));
        EXPECT_LT(f.f.g[0] * 4, 0.99f);
        EXPECT_NEAR(first_step_mu(f, 0, {1, 2}, {3, 0}), 0.1 / 9, 1e-6 * 0.1 / 9);
    }
    /* After start-up with a zero estimate: the lower bound. */
    {
        Nlms f([](ysp_nlms_cfg_t &c) { c.M = 1; });
        // Uses up the single start-up frame without touching W and leaves Px = 1. On the next
        // frame the estimate is 0, so coh is 0 and mu falls to about 0.1 / 1.3 = 0.077.
        f.feed({{0, 0}}, {{1, 0}}, 0);
        f.feed({{0.5f, 0}}, {{2, 0}}); /* count 2 > M, W = 0 */
        const double px = 0.1 * 4 + 0.9 * 1, e2 = 0.25;
        const double mu = 0.1 * e2 / (px * e2 + 1e-9);
        EXPECT_NEAR(f.f.Px, px, 1e-6);
        EXPECT_NEAR(first_step_mu(f, 0, {0.5, 0}, {2, 0}), mu, 1e-6 * mu);
    }
    /* power_l_scale 0.5: the first step sets step_max, all later ones are
     * at most half of it. */
    {
        Nlms f([](ysp_nlms_cfg_t &c) {
            c.power_l_scale = 0.5f;
            c.channel = 2;
        });
        std::mt19937 rng(43);
        f.feed(white(2, rng), {{1, 0}});
        const float first = 0.1f / (1.0f + 1e-9f);
        EXPECT_FLOAT_EQ(f.f.step_max, first);
        for (int t = 0; t < 30; ++t) {
            // The quieter reference lets Px sink, which would raise min_u / Px above the first
            // step if nothing bounded it.
            f.feed(white(2, rng), white(1, rng, 0.01f));
            EXPECT_EQ(f.f.step_max, first);
        }
    }
    /* use_sec_iter: one tap, mu * g * |x|^2 = 0.99 leaves 1 % of the error. */
    {
        Nlms f([](ysp_nlms_cfg_t &c) {
            c.M = 1;
            c.min_u = 1.0f;
            c.use_sec_iter = 1;
        });
        f.feed({{4, -2}}, {{0.5f, 0.5f}});
        // mu is about 2, the gain 0.99 and |x|^2 0.5, so the residual shrinks from (4, -2) to
        // about (0.04, -0.02).
        const double left = 1 - 1.0 / (0.5 + 1e-9) * equal_gain(1) * 0.5; /* about 0.01 */
        EXPECT_NEAR(left, 0.01, 1e-4);
        EXPECT_NEAR(f.f.residual[0].a, 4 * left, 1e-6);
        EXPECT_NEAR(f.f.residual[0].b, -2 * left, 1e-6);
    }
}

TEST(Nlms, StartUpSumsAreAveragedAtCountM)
{
    std::mt19937 rng(47);
    for (bool adapt_at_m : {true, false}) {
        Nlms f([](ysp_nlms_cfg_t &c) { c.M = 3; });
        double sum = 0;
        for (int t = 1; t <= 3; ++t) {
            auto d = white(1, rng);
            bool flag = t < 3 || adapt_at_m;
            f.feed(d, white(1, rng), flag);
            // With use_sec_iter off the residual is the same error that entered Ree.
            if (flag) sum += std::norm(f.residual(0));
        }
        /* Without an adapting call at count = M the sum is never divided. */
        EXPECT_NEAR(f.f.Ree[0], adapt_at_m ? sum / 3 : sum, 1e-5 * sum) << adapt_at_m;
    }
}

TEST(Nlms, CountAndPowerAdvanceWithoutAdapting)
{
    Nlms f([](ysp_nlms_cfg_t &c) { c.M = 2; });
    f.feed({{1, 1}}, {{1, 0}});
    const ysp_complex_t e0 = f.f.residual[0], y0 = f.f.echo[0];
    f.feed({{5, 5}}, {{0, 2}}, 0);
    EXPECT_EQ(f.f.count, 2.0f);
    EXPECT_FLOAT_EQ(f.f.Px, 0.1f * 4 + 0.9f * 1);
    EXPECT_EQ(f.f.x[0].b, 2.0f);
    EXPECT_EQ(f.f.x[1].a, 1.0f);
    EXPECT_EQ(f.f.residual[0].a, e0.a);
    EXPECT_EQ(f.f.echo[0].b, y0.b);
    // 20010 frames on top of the first 2 would make 20012, which is past the cap.
    for (int t = 0; t < 20010; ++t)
        f.feed({{0, 0}}, {{0, 0}}, 0);
    EXPECT_EQ(f.f.count, 20000.0f);
}

/* A silent microphone frame with use_en_step: nothing to share, the weights
 * stay finite and keep learning afterwards. */
TEST(Nlms, SilentMicrophoneKeepsWeightsFinite)
{
    std::mt19937 rng(53);
    Nlms f([](ysp_nlms_cfg_t &c) {
        c.use_en_step = 1;
        c.channel = 2;
    });
    /* W = 0 explains nothing of nothing: every share is 0, the factors
     * their largest. */
    f.feed({{0, 0}, {0, 0}}, {{30, 10}});
    for (int k = 0; k < 4; ++k)
        EXPECT_EQ(f.f.o[k], 1.5f);
    EchoPath room(4, 1, 2, rng);
    for (int t = 0; t < 60; ++t) {
        auto x = white(1, rng, 30.0f);
        auto d = room.push(x.data());
        if (t % 10 == 7) d[0] = d[1] = {0, 0};
        f.feed(d, x);
        for (int k = 0; k < 8; ++k)
            ASSERT_TRUE(std::isfinite(f.f.W[k].a) && std::isfinite(f.f.W[k].b)) << t;
        if (t % 10 == 7) { /* the estimate explains more than everything: upper clamp */
            // Checked against channel 1. A non-zero w * x over a d of 0 is an infinite share,
            // clamped to 1, so 1.5 - 1 = 0.5; a tap with zero weight keeps 1.5.
            for (int k = 0; k < 4; ++k)
                EXPECT_FLOAT_EQ(f.f.o[k], std::abs(f.W(1, k)) > 0 ? 0.5f : 1.5f);
        }
    }
}

TEST(Nlms, ConfigurationRefusesEmptySizes)
{
    const std::function<void(ysp_nlms_cfg_t &)> bad[] = {
        [](ysp_nlms_cfg_t &c) { c.M = 0; },
        [](ysp_nlms_cfg_t &c) { c.M = -4; },
        [](ysp_nlms_cfg_t &c) { c.N = 0; },
        [](ysp_nlms_cfg_t &c) { c.channel = 0; },
        [](ysp_nlms_cfg_t &c) {
            // 65536 * 65536 is 2^32, which does not fit a 32-bit taps.
            c.M = 1 << 16;
            c.N = 1 << 16;
        },
    };
    for (const auto &set : bad) {
        ysp_nlms_cfg_t c;
        ysp_nlms_cfg_init(&c);
        set(c);
        testing::internal::CaptureStdout();
        EXPECT_EQ(ysp_nlms_cfg_update(&c), -1);
        EXPECT_NE(testing::internal::GetCapturedStdout().find("ysp_nlms_cfg_update:"),
                  std::string::npos);
    }
    ysp_nlms_cfg_t c;
    ysp_nlms_cfg_init(&c);
    ASSERT_EQ(ysp_nlms_cfg_update(&c), 0);
    EXPECT_EQ(c.taps, 4);
}

TEST(Nlms, ReadsItsSectionAndTheEngineAbove)
{
    /* N is the owner's alone: a key of that name is not read. */
    ysptest::CfgTree tree(
        "M=6; use_sec_iter=1;\n"
        "echo_nlms={ channel=2; N=5; coh_alpha=0.9; x_alpha=0.2; max_u=0.5; min_u=0.05;\n"
        "  leak_scale=0.7; orth_m=1.1; orth_s=0.4; orth2_m=0.9; orth2_s=0.2;\n"
        "  use_en_step=3; power_l_scale=1.5; };\n");
    ASSERT_EQ(tree.ret, 0);
    ysp_nlms_cfg_t c;
    ysp_nlms_cfg_init(&c);
    // Set to 1 first, so that the 0 below proves the 3 was read and taken as off.
    c.use_en_step = 1;
    ASSERT_EQ(ysp_nlms_cfg_update_local(&c, tree.section("echo_nlms")), 0);
    EXPECT_EQ(c.channel, 2);
    EXPECT_EQ(c.M, 6);
    EXPECT_EQ(c.N, 1);
    EXPECT_EQ(c.coh_alpha, 0.9f);
    EXPECT_EQ(c.x_alpha, 0.2f);
    EXPECT_EQ(c.max_u, 0.5f);
    EXPECT_EQ(c.min_u, 0.05f);
    EXPECT_EQ(c.leak_scale, 0.7f);
    EXPECT_EQ(c.orth_m, 1.1f);
    EXPECT_EQ(c.orth_s, 0.4f);
    EXPECT_EQ(c.orth2_m, 0.9f);
    EXPECT_EQ(c.orth2_s, 0.2f);
    EXPECT_EQ(c.use_en_step, 0);
    EXPECT_EQ(c.use_sec_iter, 1);
    EXPECT_EQ(c.power_l_scale, 1.5f);
    // taps is derived by the update, so it has to run after the owner sets N: 6 * 3 = 18.
    c.N = 3;
    ASSERT_EQ(ysp_nlms_cfg_update(&c), 0);
    EXPECT_EQ(c.taps, 18);

    ysptest::CfgTree empty("echo_nlms={ };");
    ysp_nlms_cfg_t d;
    ysp_nlms_cfg_init(&d);
    ASSERT_EQ(ysp_nlms_cfg_update_local(&d, empty.section("echo_nlms")), 0);
    EXPECT_EQ(d.M, 4);
    EXPECT_EQ(d.power_l_scale, -1.0f);
}

// Echo reduction in dB over the last measure frames, all channels pooled: a residual at 1/1000 of
// the microphone power gives 30. noise is relative to the reference level of 30; it is part of d
// but cannot be predicted from x, so it limits the result.
double erle_db(Nlms &f, EchoPath &room, int frames, float noise, std::mt19937 &rng, int measure)
{
    double pd = 0, pe = 0;
    for (int t = 0; t < frames; ++t) {
        auto x = white(room.refs, rng, 30.0f);
        auto d = room.push(x.data());
        if (noise > 0) {
            auto n = white(room.channels, rng, 30.0f * noise);
            for (int i = 0; i < room.channels; ++i)
                d[i] = {d[i].a + n[i].a, d[i].b + n[i].b};
        }
        f.feed(d, x);
        if (t >= frames - measure)
            for (int i = 0; i < room.channels; ++i) {
                pd += std::norm(to_cd(d[i]));
                pe += std::norm(f.residual(i));
            }
    }
    return 10 * std::log10(pd / pe);
}

TEST(Nlms, IdentifiesAKnownEchoPath)
{
    struct Case {
        int M, N, channel;
        int en_step;
        float noise;
        double min_erle;
    };
    const Case cases[] = {{4, 1, 1, 0, 0.0f, 30},
                          {4, 2, 3, 0, 0.0f, 30},
                          {4, 1, 2, 1, 0.0f, 30},
                          {4, 1, 1, 0, 0.01f, 25},
                          {4, 2, 2, 1, 0.01f, 25}};
    for (const Case &c : cases) {
        // Reseeded for each case, so that its room and signals do not depend on the cases before
        // it.
        std::mt19937 rng(59);
        EchoPath room(c.M, c.N, c.channel, rng);
        Nlms f([&](ysp_nlms_cfg_t &k) {
            k.M = c.M;
            k.N = c.N;
            k.channel = c.channel;
            k.use_en_step = c.en_step;
        });
        double erle = erle_db(f, room, 600, c.noise, rng, 100);
        EXPECT_GT(erle, c.min_erle) << c.M << "x" << c.N << " ch " << c.channel << " en "
                                    << c.en_step << " noise " << c.noise;
    }
}

} // namespace

} // namespace nlms_test
