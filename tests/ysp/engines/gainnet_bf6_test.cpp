#include <gtest/gtest.h>

#include <math.h>

#include <complex>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/alloc_count.h"
#include "tests/support/py_oracle.h"
#include "tests/ysp/engines/gainnet_bf6_fixture.h"
#include "ysp/core/complex_solver.h"

namespace gainnet_bf6_test {

namespace {

using namespace bf6test;
using ysptest::EngineCfg;

// Every refusal prints a diagnostic and gives null; ASan checks that what
// was built before it is freed.
TEST(GainnetBf6, ConstructorRefusals)
{
    const auto four = circle(4, 0.05);
    struct Bad {
        const char *name;
        std::function<EngineCfg()> make;
    };
    const std::vector<Bad> bad = {
        {"thstep_zero", [&] { return base(four, "use_gccspec").set("thstep", 0); }},
        {"negative_lf", [&] { return base(four, "use_dsspec").set("lf", -1); }},
        {"odd_wins", [&] { return base(four, "use_gccspec").set("wins", 321); }},
        {"no_channels", [&] { return base({}, "use_gccspec"); }},
        {"too_many_channels", [&] { return base(four, "use_gccspec").set("channel", 65); }},
        {"fewer_positions", [&] { return base(four, "use_gccspec").set("channel", 5); }},
        {"aspec_count_differs",
         [&] {
             return EngineCfg()
                 .set("channel", 4)
                 .section("aspec", EngineCfg().set("use_gccspec", 1).mics(circle(3, 0.05)))
                 .section("bf", EngineCfg().mics(four));
         }},
        {"bf_count_differs",
         [&] {
             return EngineCfg()
                 .set("channel", 3)
                 .section("aspec", EngineCfg().set("use_gccspec", 1).mics(circle(3, 0.05)))
                 .section("bf", EngineCfg().mics(four));
         }},
        {"beamformer_refused", [&] { return base(four, "use_gccspec", EngineCfg().set("speed", 0)); }},
        {"estimator_refused",
         [&] {
             return EngineCfg()
                 .set("channel", 4)
                 .section("aspec", EngineCfg().set("use_gccspec", 0).set("use_gccspec2", 1).mics(four).section("pairs_mic", EngineCfg().list("p", {0, 7})))
                 .section("bf", EngineCfg().mics(four));
         }},
    };
    for (const Bad &b : bad) {
        SCOPED_TRACE(b.name);
        testing::internal::CaptureStdout();
        Engine g(b.make());
        std::string out = testing::internal::GetCapturedStdout();
        ASSERT_NE(g.cfg, nullptr) << out;
        EXPECT_EQ(g.e, nullptr);
        EXPECT_NE(out.find(':'), std::string::npos) << out;
    }
    EXPECT_EQ(ysp_gainnet_bf6_new(nullptr), nullptr);
    EXPECT_EQ(ysp_gainnet_bf6_delete(nullptr), 0);
}

TEST(GainnetBf6, SectorAndGrid)
{
    struct Case {
        int use_line, thstep;
        float theta;
        int lo, hi, grid;
    };
    const std::vector<Case> cases = {
        {0, 1, 350, 305, 35, 360}, {0, 1, 10, 325, 55, 360}, {0, 7, 90, 45, 135, 52},
        {1, 1, 180, 135, 180, 181}, {1, 1, 0, 0, 45, 181},  {1, 1, 170, 125, 180, 181},
        {1, 7, 60.9f, 15, 105, 26}, {0, 1, 44.5f, 359, 89, 360}, // -0.5 + 360 = 359.5
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(testing::Message() << "line " << k.use_line << " step " << k.thstep << " theta " << k.theta);
        Engine g(base(circle(2, 0.05), "use_gccspec").set("use_line", k.use_line).set("thstep", k.thstep));
        ASSERT_NE(g.e, nullptr);
        ASSERT_EQ(ysp_gainnet_bf6_start(g.e, k.theta, 0), 0);
        EXPECT_EQ(g.e->theta_lo, k.lo);
        EXPECT_EQ(g.e->theta_hi, k.hi);
        EXPECT_EQ(g.e->aspec->ngrid, k.grid);
    }
}

// d_c = e^(j w_k tau_c) / sqrt(nmic) by the formula in double.
TEST(GainnetBf6, SteeringVectorMatchesFormula)
{
    const auto mics = circle(4, 0.05);
    Engine g(base(mics, "use_gccspec", EngineCfg().set("speed", 343)));
    ASSERT_NE(g.e, nullptr);
    for (float theta : {0.0f, 37.0f, 90.0f, 211.5f, 359.0f})
        for (int k : {1, 6, 80, 159}) {
            ysp_complex_t d[4];
            ysp_gainnet_bf6_flush_ovec(g.e, theta, k, d);
            const double a = theta * M_PI / 180.0, w = 2.0 * M_PI * 16000.0 * k / 320.0;
            for (int c = 0; c < 4; ++c) {
                const double tau = (mics[c].x * cos(a) + mics[c].y * sin(a)) / 343.0;
                EXPECT_NEAR(d[c].a, cos(w * tau) / 2.0, 2e-6) << theta << " " << k << " " << c;
                EXPECT_NEAR(d[c].b, sin(w * tau) / 2.0, 2e-6) << theta << " " << k << " " << c;
            }
        }
}

// The least-squares beams against numpy's solve of the same system in
// double; the bins below 6 and the last one are never designed.
TEST(GainnetBf6, LeastSquaresBeamsMatchNumpy)
{
    struct Geo {
        const char *name;
        std::vector<ysp_test::Position> mics;
        int use_line;
        float theta;
    };
    const std::vector<Geo> geos = {{"circle", circle(4, 0.05), 0, 100.0f}, {"line", line(4, 0.04), 1, 60.7f}};
    for (const Geo &geo : geos) {
        SCOPED_TRACE(geo.name);
        Engine g(base(geo.mics, "use_gccspec").set("use_line", geo.use_line).set("ls_eye", 0.3));
        ASSERT_NE(g.e, nullptr);
        ASSERT_EQ(ysp_gainnet_bf6_start(g.e, geo.theta, 0), 0);
        const int nbin = g.e->nbin, n = 4;
        std::vector<double> xy;
        for (auto &p : geo.mics) xy.insert(xy.end(), {p.x, p.y});
        const std::vector<double> want = py_oracle(
            "xy = a[0].reshape(-1, 2); speed, rate, nbin, lo, hi, top, eye = a[1]\n"
            "n = len(xy); deg = np.arange(0, int(top) + 1); t = np.deg2rad(deg)\n"
            "inside = ((deg >= lo) & (deg <= hi)) if lo <= hi else ((deg >= lo) | (deg <= hi))\n"
            "tau = (np.outer(np.cos(t), xy[:, 0]) + np.outer(np.sin(t), xy[:, 1])) / speed\n"
            "res = []\n"
            "for k in range(6, int(nbin) - 1):\n"
            "    D = np.exp(1j * 2 * np.pi * rate * k / (2 * (nbin - 1)) * tau) / np.sqrt(n)\n"
            "    R = D.T @ D.conj() + eye * np.eye(n)\n"
            "    x = np.linalg.solve(R, D[inside].sum(axis=0)); res += [x.real, x.imag]\n"
            "out = np.array(res)\n",
            {xy,
             {340.0, 16000.0, (double)nbin, (double)g.e->theta_lo, (double)g.e->theta_hi, geo.use_line ? 180.0 : 359.0,
              0.3}});
        ASSERT_EQ(want.size(), (size_t)(nbin - 7) * 2 * n);
        for (int k = 6; k <= nbin - 2; ++k) {
            const double *re = &want[(size_t)(k - 6) * 2 * n], *im = re + n;
            double err = 0, norm = 0;
            for (int c = 0; c < n; ++c) {
                err += std::norm(std::complex<double>(g.e->ovec[k][c].a - re[c], g.e->ovec[k][c].b - im[c]));
                norm += re[c] * re[c] + im[c] * im[c];
            }
            EXPECT_LT(sqrt(err / norm), 1e-4) << "bin " << k;
        }
        for (int k : {0, 1, 2, 3, 4, 5, nbin - 1})
            for (int c = 0; c < n; ++c) {
                EXPECT_EQ(g.e->ovec[k][c].a, 0.0f) << k;
                EXPECT_EQ(g.e->ovec[k][c].b, 0.0f) << k;
            }
    }
}

// Without the design the fixed beams are the start direction's steering
// vectors, at whole degrees.
TEST(GainnetBf6, SteeringBeamsWithoutDesign)
{
    Engine g(base(circle(4, 0.05), "use_gccspec").set("use_lsbf", 0));
    ASSERT_NE(g.e, nullptr);
    ASSERT_EQ(ysp_gainnet_bf6_start(g.e, 75.8f, 0), 0);
    for (int k = 0; k < g.e->nbin; ++k) {
        ysp_complex_t d[4] = {};
        if (k >= 6 && k <= g.e->nbin - 2) ysp_gainnet_bf6_flush_ovec(g.e, 75.0f, k, d);
        for (int c = 0; c < 4; ++c) {
            EXPECT_EQ(g.e->ovec[k][c].a, d[c].a) << k;
            EXPECT_EQ(g.e->ovec[k][c].b, d[c].b) << k;
        }
    }
}

} // namespace

namespace {

// Planar scene audio: a white talker at azimuth theta, weak sensor noise.
ysp_test::Pcm talker(const std::vector<ysp_test::Position> &mics, double theta, int nsamples)
{
    ysp_test::Scene s;
    s.mics = mics;
    s.sources.push_back({theta, 0, 1e6});
    s.sensor_power = 1e2;
    s.seed = 3;
    return ysp_test::make_pcm(s, nsamples);
}

// Mean mask over bins 1 ... nbin - 2 of every hop after the first ten.
double mean_mask(Engine &g, const ysp_test::Pcm &p)
{
    const int hop = g.e->hop, nmic = p.nmic;
    double sum = 0;
    int n = 0;
    for (int h = 0; (h + 1) * hop <= p.nsamples; ++h) {
        EXPECT_EQ(g.feed(p.pcm, nmic, h * hop, hop), 0);
        if (h < 10) continue;
        for (int k = 1; k <= g.e->nbin - 2; ++k) sum += g.e->mask[k];
        n += g.e->nbin - 2;
    }
    return sum / n;
}

// A talker at 90 degrees inside the sector 45 ... 135, then one at 270
// outside it. The spectrum path scores one frame's rank-one spectrum with a
// broad beam that aliases above about 2 kHz on this array, so its bounds are
// looser than the smoothed covariance path's (bounds from a calibration run).
void talker_case(const char *kind, double inside, double outside)
{
    const auto mics = circle(4, 0.05);
    for (double src : {90.0, 270.0}) {
        SCOPED_TRACE(testing::Message() << kind << " talker at " << src);
        Engine g(base(mics, kind));
        ASSERT_NE(g.e, nullptr);
        EXPECT_EQ(g.e->lt_cov != nullptr, std::string(kind) == "use_mvdrspec");
        g.e->mask_only = 1;
        ASSERT_EQ(ysp_gainnet_bf6_start(g.e, 90, 0), 0);
        const double m = mean_mask(g, talker(mics, src, 4000));
        if (src == 90.0)
            EXPECT_GT(m, inside);
        else
            EXPECT_LT(m, outside);
    }
}

TEST(GainnetBf6, TalkerInsideSectorOnSpectra) { talker_case("use_ml", 0.4, 0.2); }

TEST(GainnetBf6, TalkerInsideSectorOnCovariances) { talker_case("use_mvdrspec", 0.8, 0.2); }

// Scores that are all zero (silence) or all negative give mask 0. Two
// microphones in antiphase at bin 1: every direction's delay-and-sum
// phase-transformed cross term is negative.
TEST(GainnetBf6, NoPositiveScoreGivesZero)
{
    Engine g(base(line(2, 0.02), "use_gccspec2").section("aspec", EngineCfg().section("pairs_mic", EngineCfg().list("p", {0, 1}))));
    ASSERT_NE(g.e, nullptr);
    ASSERT_EQ(ysp_gainnet_bf6_start(g.e, 90, 0), 0);
    ysp_complex_t **x = g.e->fft_bm;
    float out = -1;
    ysp_gainnet_bf6_update_aspec(g.e, g.e->aspec, x, 1, 0.0f, &out);
    EXPECT_EQ(out, 0.0f);
    x[1][0] = {1, 0};
    x[1][1] = {-1, 0};
    for (int i = 0; i < g.e->aspec->ngrid; ++i)
        ASSERT_LT(ysp_aspec_flush_spec_k(g.e->aspec, x, nullptr, nullptr, 1, i, 2.0f, 0.0f), 0.0f) << i;
    out = -1;
    ysp_gainnet_bf6_update_aspec(g.e, g.e->aspec, x, 1, 2.0f, &out);
    EXPECT_EQ(out, 0.0f);
}

// With means, a sector that holds no grid point has no mean: mask 0 even
// though every score is positive.
TEST(GainnetBf6, SectorWithoutGridPointGivesZero)
{
    Engine g(base(circle(4, 0.05), "use_gccspec").set("use_specmean", 1).set("thstep", 100).set("theta_range", 10));
    ASSERT_NE(g.e, nullptr);
    ASSERT_EQ(ysp_gainnet_bf6_start(g.e, 50, 0), 0);
    ASSERT_EQ(g.e->aspec->ngrid, 4);
    ysp_complex_t **x = g.e->fft_bm;
    for (int c = 0; c < 4; ++c) x[40][c] = {1.0f + c, 0.5f};
    float out = -1;
    ysp_gainnet_bf6_update_aspec(g.e, g.e->aspec, x, 40, 31.0f, &out);
    EXPECT_EQ(out, 0.0f);
    // The same bin with the sector over a grid point scores.
    ASSERT_EQ(ysp_gainnet_bf6_start(g.e, 100, 0), 0);
    ysp_gainnet_bf6_update_aspec(g.e, g.e->aspec, x, 40, 31.0f, &out);
    EXPECT_GT(out, 0.0f);
}

// A rank-one covariance of 1e30-sized entries: the inversion fails, and the
// loading of 0.01 is lost in single precision, so it fails again. The bins
// get mask 0 instead of a score from a half-written inverse.
TEST(GainnetBf6, UninvertibleCovarianceGivesZero)
{
    Engine g(base(circle(4, 0.05), "use_mvdrspec"));
    ASSERT_NE(g.e, nullptr);
    ASSERT_NE(g.e->lt_icov, nullptr);
    g.e->mask_only = 1;
    ASSERT_EQ(ysp_gainnet_bf6_start(g.e, 90, 0), 0);
    for (int k = 0; k < g.e->nbin; ++k)
        for (int c = 0; c < 4; ++c) g.e->fft_bm[k][c] = {1e15f, 0.0f};
    std::vector<ysp_complex_t> r(16, ysp_complex_t{1e30f, 0.0f}), inv(16);
    std::vector<double> work(64);
    for (int i = 0; i < 4; ++i) r[i * 4 + i].a += 0.01f;
    ASSERT_EQ(ysp_complex_invx4(r.data(), work.data(), 4, inv.data(), 1), -1);
    for (int k = 0; k < g.e->nbin; ++k) g.e->mask[k] = 0.5f;
    ysp_gainnet_bf6_flush_aspec_lt(g.e, g.e->fft_bm);
    for (int k = 0; k < g.e->nbin; ++k) EXPECT_EQ(g.e->mask[k], 0.0f) << k;
}

// One microphone at the origin, no weight rule (the start weights stay 1)
// and no emphasis: the output is the input one hop late without each
// frame's bins 0 and nbin - 1, as numpy frames it in double, saturated to
// 16 bits. The square wave's overshoot passes 32767 and must not wrap.
TEST(GainnetBf6, FramingIdentity)
{
    Engine g(base({{0, 0, 0}}, "use_gccspec").set("use_preemph", 0));
    ASSERT_NE(g.e, nullptr);
    ASSERT_EQ(ysp_gainnet_bf6_start(g.e, 90, 0), 0);
    const int n = 8000;
    std::vector<short> x(n);
    unsigned r = 5;
    for (int i = 0; i < n / 2; ++i) {
        r = r * 1103515245u + 12345u;
        x[i] = (short)((int)((r >> 16) & 0x7fff) - 16384);
    }
    for (int i = n / 2; i < n; ++i) x[i] = (i / 20) % 2 ? 32767 : -32767;
    // Uneven feeds: whole hops and parts of them.
    for (int at = 0, step = 77; at < n; at += step, step = step * 3 % 401 + 1) ASSERT_EQ(g.feed(x, 1, at, std::min(step, n - at)), 0);
    ASSERT_EQ(g.out.size(), (size_t)n);
    const std::vector<double> want = py_oracle(
        "x = a[0]; n = 320; h = 160\n"
        "wa = np.sin(np.pi * (np.arange(n) + 0.5) / n)\n"
        "ws = wa / (wa[np.arange(n) % h] ** 2 + wa[np.arange(n) % h + h] ** 2)\n"
        "xp = np.concatenate([np.zeros(h), x]); mem = np.zeros(h); out = []\n"
        "for t in range(len(x) // h):\n"
        "    F = np.fft.rfft(wa * xp[t * h:t * h + n]); F[0] = 0; F[-1] = 0\n"
        "    y = np.fft.irfft(F, n) * ws\n"
        "    out.append(mem + y[:h]); mem = y[h:]\n"
        "out = np.concatenate(out)\n",
        {to_doubles(x)});
    ASSERT_EQ(want.size(), (size_t)n);
    int over = 0;
    for (int i = 0; i < n; ++i) {
        const double v = std::min(32767.0, std::max(-32768.0, floor(want[i] + 0.5)));
        over += want[i] > 32767.5;
        EXPECT_NEAR(g.out[i], v, 1.0) << i;
    }
    EXPECT_GT(over, 0);
}

// The covariance path with a weight rule: the configuration the feed tests
// share.
EngineCfg full_cfg()
{
    return base(circle(4, 0.05), "use_mvdrspec", EngineCfg().set("use_mvdr", 1)).set("thstep", 5);
}

TEST(GainnetBf6, FeedAccumulatesWholeHops)
{
    const ysp_test::Pcm p = talker(circle(4, 0.05), 30, 1600);
    Engine g(full_cfg());
    ASSERT_NE(g.e, nullptr);
    ASSERT_EQ(ysp_gainnet_bf6_start(g.e, 30, 0), 0);
    // Refused feeds queue nothing: the hop count below stays exact.
    std::vector<const short *> none(4, nullptr);
    testing::internal::CaptureStdout();
    EXPECT_EQ(ysp_gainnet_bf6_feed(nullptr, none.data(), 10), -1);
    EXPECT_EQ(ysp_gainnet_bf6_feed(g.e, nullptr, 10), -1);
    EXPECT_EQ(ysp_gainnet_bf6_feed(g.e, none.data(), 10), -1);
    EXPECT_EQ(g.feed(p.pcm, 4, 0, 10) , 0);
    EXPECT_EQ(ysp_gainnet_bf6_feed(g.e, none.data(), -1), -1);
    std::string diag = testing::internal::GetCapturedStdout();
    EXPECT_NE(diag.find(':'), std::string::npos);
    EXPECT_EQ(g.feed(p.pcm, 4, 10, 149), 0); // 159 samples: less than a hop
    EXPECT_EQ(g.calls, 0);
    EXPECT_EQ(g.feed(p.pcm, 4, 159, 1), 0);
    EXPECT_EQ(g.calls, 1);
    EXPECT_EQ(g.feed(p.pcm, 4, 160, 0), 0);
    EXPECT_EQ(g.feed(p.pcm, 4, 160, 500), 0); // 660 in all: four hops
    EXPECT_EQ(g.calls, 4);
    EXPECT_EQ(g.out.size(), 4u * 160);
}

TEST(GainnetBf6, MaskOnlyGivesNoOutput)
{
    const ysp_test::Pcm p = talker(circle(4, 0.05), 30, 1600);
    Engine g(full_cfg());
    ASSERT_NE(g.e, nullptr);
    g.e->mask_only = 1;
    ASSERT_EQ(ysp_gainnet_bf6_start(g.e, 30, 0), 0);
    ASSERT_EQ(g.feed(p.pcm, 4, 0, 1600), 0);
    EXPECT_EQ(g.calls, 0);
    float sum = 0;
    for (int k = 0; k < g.e->nbin; ++k) sum += g.e->mask[k];
    EXPECT_GT(sum, 0.0f); // the scan still ran
}

// After reset and start the engine gives what a fresh one gives.
TEST(GainnetBf6, ResetForgetsHistory)
{
    const ysp_test::Pcm p = talker(circle(4, 0.05), 30, 3200);
    Engine fresh(full_cfg()), used(full_cfg());
    ASSERT_NE(fresh.e, nullptr);
    ASSERT_NE(used.e, nullptr);
    ASSERT_EQ(ysp_gainnet_bf6_start(used.e, 200, 0), 0);
    ASSERT_EQ(used.feed(p.pcm, 4, 1600, 1555), 0);
    ASSERT_EQ(ysp_gainnet_bf6_reset(used.e), 0);
    used.out.clear();
    for (Engine *g : {&fresh, &used}) {
        ASSERT_EQ(ysp_gainnet_bf6_start(g->e, 30, 0), 0);
        ASSERT_EQ(g->feed(p.pcm, 4, 0, 1600), 0);
    }
    ASSERT_EQ(fresh.out.size(), 1600u);
    EXPECT_EQ(used.out, fresh.out);
    short peak = 0;
    for (short v : fresh.out) peak = std::max<short>(peak, (short)abs(v));
    EXPECT_GT(peak, 10); // not a silent comparison
}

TEST(GainnetBf6, FeedAllocatesNothing)
{
    if (!alloc_count_works()) GTEST_SKIP() << "allocations are not counted in this build";
    const ysp_test::Pcm p = talker(circle(4, 0.05), 30, 3200);
    for (const char *kind : {"use_ml", "use_mvdrspec"}) {
        SCOPED_TRACE(kind);
        Engine g(base(circle(4, 0.05), kind, EngineCfg().set("use_mvdr", 1)).section("covm", EngineCfg().set("use_scov", 1)));
        ASSERT_NE(g.e, nullptr);
        ASSERT_EQ(ysp_gainnet_bf6_start(g.e, 30, 0), 0);
        EXPECT_EQ(allocs_after_warmup(g, p, 400), 0);
        EXPECT_EQ(g.calls, 20);
    }
}

} // namespace

} // namespace gainnet_bf6_test
