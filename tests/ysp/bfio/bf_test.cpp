/*
 * Tests the beamformer outside its weight formulas: configuration, creation, steering, diffuse
 * coherence, starting weights, covariance take-overs and the output of a bin. The usual order is
 * to load a configuration, create the object from it, steer with ysp_bf_update_ovec, start with
 * ysp_bf_init_w, then per bin hand over covariances, update the weights and compute the output.
 * Expected values come from double-precision formulas, the standard library's Bessel function or
 * LAPACK. Many tests read or write the object's arrays directly, and those of refusals capture
 * stdout to count the diagnostics.
 */
#include "ysp/bfio/bf.h"
#include "ysp/bfio/covm.h"

#include "tests/support/alloc_count.h"
#include "tests/support/lapack.h"
#include "tests/support/pi.h"
#include "tests/ysp/bfio/bf_fixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace bf_test {

using namespace bftest;

namespace
{

using ysptest::kPi;

// Counts newlines; the tests rely on a diagnostic being exactly one line.
int lines(const std::string &s) { return (int)std::count(s.begin(), s.end(), '\n'); }

/* g e^(+j omega_k tau_m) in double throughout. */
CVec steering_oracle(const std::vector<Position> &mics, double theta, double phi, int k, int rate, int wins,
                     double speed, bool norm)
{
    const double t = theta * kPi / 180.0, f = phi * kPi / 180.0;
    // Angular frequency of bin k. At 16000 Hz and 512 samples the bins are 31.25 Hz apart.
    const double omega = 2.0 * kPi * k * rate / wins;
    // With four microphones g is 0.5, which gives the whole vector a norm of 1.
    const double g = norm ? 1.0 / std::sqrt((double)mics.size()) : 1.0;
    CVec d;
    for (const Position &p : mics) {
        // The position projected on the unit direction vector, over the speed of sound. A
        // microphone at x = 0.05 m with both angles 0 has 0.05 / 340, about 147 microseconds.
        const double tau = (std::cos(t) * std::cos(f) * p.x + std::sin(t) * std::cos(f) * p.y + std::sin(f) * p.z) / speed;
        d.push_back(std::polar(g, omega * tau));
    }
    return d;
}

/* Re(d^H w) of bin k. */
double response(const ysp_bf_t *bf, int k)
{
    // Equals 1 for weights that pass the steered direction unchanged; the imaginary part is
    // dropped here.
    return dot(widen(bf->ovec[k], bf->nmic), widen(bf->w[k], bf->nmic)).real();
}

// The comparison also accepts negative zero.
bool all_zero(const ysp_complex_t *v, int n)
{
    for (int i = 0; i < n; ++i)
        if (v[i].a != 0.0f || v[i].b != 0.0f)
            return false;
    return true;
}

} // namespace

TEST(BfConfig, DefaultsAndEveryKey)
{
    // Empty text, so what is read back are the defaults. The floats are compared exactly because
    // both sides round the same decimal.
    Config d("");
    EXPECT_EQ(d->rate, 16000);
    EXPECT_EQ(d->speed, 340.0f);
    EXPECT_EQ(d->eye, 0.0f);
    EXPECT_EQ(d->sd_eye, 0.03f);
    EXPECT_EQ(d->mu, 1.0f);
    EXPECT_EQ(d->qrank, 2);
    EXPECT_EQ(d->eig_iter_eps, 0.000001f);
    EXPECT_EQ(d->eig_iter_max_iter, 10);
    EXPECT_EQ(d->post_gramma, 0.8f);
    EXPECT_EQ(d->nmic, 0);
    EXPECT_EQ(d->nmic_pos, 0);
    EXPECT_EQ(d->mic, nullptr);
    // One sum covers ten switches: it is 0 only if all of them are off. The second half of the
    // test expects 10 from the same sum.
    EXPECT_EQ(d->use_mvdr + d->use_sdw_mwf + d->use_r1_mwf + d->use_gev + d->use_vs + d->use_ncov_eig +
                  d->use_scov_evd + d->use_eig_ovec + d->use_norm + d->use_post,
              0);
    // The one switch that is on by default, so it is left out of the sum.
    EXPECT_EQ(d->use_ovec_norm, 1u);

    // Each value differs from its default, so a key that is not read cannot pass unnoticed.
    Config c("rate=8000; speed=343.5; eye=0.01; sd_eye=0; mu=2.5; qrank=1; eig_iter_eps=0.5; eig_iter_max_iter=3;"
             "post_gramma=0.25; use_mvdr=1; use_sdw_mwf=1; use_r1_mwf=1; use_gev=1; use_vs=1; use_ncov_eig=1;"
             "use_scov_evd=1; use_eig_ovec=1; use_norm=1; use_ovec_norm=0; use_post=1;");
    EXPECT_EQ(c->rate, 8000);
    EXPECT_EQ(c->speed, 343.5f);
    EXPECT_EQ(c->eye, 0.01f);
    EXPECT_EQ(c->sd_eye, 0.0f);
    EXPECT_EQ(c->mu, 2.5f);
    EXPECT_EQ(c->qrank, 1);
    EXPECT_EQ(c->eig_iter_eps, 0.5f);
    EXPECT_EQ(c->eig_iter_max_iter, 3);
    EXPECT_EQ(c->post_gramma, 0.25f);
    EXPECT_EQ(c->use_mvdr + c->use_sdw_mwf + c->use_r1_mwf + c->use_gev + c->use_vs + c->use_ncov_eig +
                  c->use_scov_evd + c->use_eig_ovec + c->use_norm + c->use_post,
              10);
    EXPECT_EQ(c->use_ovec_norm, 0u);
}

TEST(BfConfig, SwitchesAreOnOnlyForOne)
{
    // Anything but 1 means off, so 2 and -1 do not count as true, and 11 catches a check of the
    // first character alone. As use_ovec_norm defaults to 1, its 0 shows that such a value is
    // written and not skipped.
    for (const char *v : {"0", "2", "-1", "yes", "11"}) {
        Config c(std::string("use_mvdr=") + v + "; use_gev=" + v + "; use_ovec_norm=" + v + ";");
        EXPECT_EQ(c->use_mvdr, 0u) << v;
        EXPECT_EQ(c->use_gev, 0u) << v;
        EXPECT_EQ(c->use_ovec_norm, 0u) << v;
    }
}

TEST(BfConfig, OnlyArraysOfThreeValuesArePositionsInFileOrder)
{
    // Kept are z, m and q. The others have two, four or no elements, are a plain number, or sit in
    // a nested section. The order is that of the text, not of the names.
    Config c("mic={b=[1,2]; z=[0.5,-1,2.25]; a=[1,2,3,4]; s=7; sub={p=[9,9,9];}; m=[1e-2,0,-3]; e=[]; q=[4,5,6];}");
    ASSERT_EQ(c->nmic, 3);
    ASSERT_EQ(c->nmic_pos, 3);
    const float want[3][3] = {{0.5f, -1.0f, 2.25f}, {0.01f, 0.0f, -3.0f}, {4.0f, 5.0f, 6.0f}};
    for (int m = 0; m < 3; ++m)
        for (int c3 = 0; c3 < 3; ++c3)
            EXPECT_EQ(c->mic[m][c3], want[m][c3]) << m << " " << c3;
}

TEST(BfConfig, MicSectionIsFoundInAnAncestorAndReplacedByALaterOne)
{
    // A bare configuration instead of the Config helper, because three trees in turn are applied
    // to the same object. It has to be cleaned by hand at the end.
    ysp_bf_cfg_t cfg;
    ysp_bf_cfg_init(&cfg);
    {
        // The positions stand at the top level while bf lies inside engine, so the search has to
        // climb from bf through its parents.
        ysptest::CfgTree tree("mic={m0=[0,0,0]; m1=[0.05,0,0];}; engine={bf={use_mvdr=1;};};");
        ASSERT_EQ(tree.ret, 0);
        ysp_local_cfg_t *bf = ysp_local_cfg_find_lc(tree.section("engine"), "bf", 2);
        ASSERT_NE(bf, nullptr);
        ASSERT_EQ(ysp_bf_cfg_update_local(&cfg, bf), 0);
    }
    /* The positions are the configuration's own: the tree is gone. */
    ASSERT_EQ(cfg.nmic, 2);
    // Read after the block has destroyed the tree, so a pointer into the tree would fail here.
    EXPECT_EQ(cfg.mic[1][0], 0.05f);
    EXPECT_EQ(cfg.use_mvdr, 1u);
    {
        // A nearer mic section replaces the two earlier positions with its single one; appending
        // would give three.
        ysptest::CfgTree tree("bf={mic={m0=[1,2,3];};};");
        ASSERT_EQ(ysp_bf_cfg_update_local(&cfg, tree.section("bf")), 0);
    }
    ASSERT_EQ(cfg.nmic, 1);
    EXPECT_EQ(cfg.mic[0][2], 3.0f);
    {
        /* No "mic" anywhere: the positions stay. */
        ysptest::CfgTree tree("bf={mu=3;};");
        ASSERT_EQ(ysp_bf_cfg_update_local(&cfg, tree.section("bf")), 0);
    }
    EXPECT_EQ(cfg.nmic, 1);
    EXPECT_EQ(cfg.mu, 3.0f);
    // Cleaning also resets the pointer and the count, so the structure holds no stale positions.
    ysp_bf_cfg_clean(&cfg);
    EXPECT_EQ(cfg.mic, nullptr);
    EXPECT_EQ(cfg.nmic_pos, 0);
}

TEST(BfCreate, RefusalsGiveOneDiagnosticAndNull)
{
    struct Case {
        const char *name;
        const char *keys;
        // The sentinel is -99 because -1 and 0 are themselves values under test.
        int nmic; /* written after loading, as the engines do; -99 keeps it */
        int wins;
        bool refused;
    };
    // square_5cm has four positions, so nmic = 5 lacks one while nmic = 3 leaves one unused. qrank
    // must lie in 0 to 3, but only if VS is on. With 1 << 20 microphones a single covariance would
    // need 2^40 elements.
    const Case cases[] = {
        {"defaults", "", -99, 512, false},
        {"wins 0", "", -99, 0, true},
        {"wins negative", "", -99, -2, true},
        {"negative nmic", "", -1, 512, true},
        {"huge nmic", "", 1 << 20, 512, true},
        {"fewer positions than nmic", "", 5, 512, true},
        {"more positions than nmic", "", 3, 512, false},
        {"zero speed", "speed=0;", -99, 512, true},
        {"vs qrank -1", "use_vs=1; qrank=-1;", -99, 512, true},
        {"vs qrank nmic", "use_vs=1; qrank=4;", -99, 512, true},
        {"vs qrank 0", "use_vs=1; qrank=0;", -99, 512, false},
        {"vs qrank nmic-1", "use_vs=1; qrank=3;", -99, 512, false},
        {"qrank unused without vs", "qrank=9;", -99, 512, false},
        {"eigen-solver for no microphone", "use_gev=1;", 0, 512, true},
        {"no microphone, no rule", "", 0, 512, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Config cfg(c.keys, square_5cm());
        // Loading sets nmic to the number of positions, so the override has to come after it.
        if (c.nmic != -99)
            cfg->nmic = c.nmic;
        // The capture is closed again before the checks, since gtest allows only one stdout
        // capture at a time.
        testing::internal::CaptureStdout();
        Bf bf(ysp_bf_new(cfg.get(), c.wins));
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(bf == nullptr, c.refused);
        // Accepted configurations must stay silent, so a stray message fails the test as well.
        EXPECT_EQ(lines(out), c.refused ? 1 : 0) << out;
    }
    EXPECT_EQ(ysp_bf_new(nullptr, 512), nullptr);
}

TEST(BfCreate, OptionalArraysExistUnderTheirConditions)
{
    // The flags say which optional arrays must exist; an unexpected array fails just like a
    // missing one.
    struct Case {
        const char *keys;
        bool scov, evec, vs, eig;
    };
    // The five weight rules need a speech covariance. The three eigen options need evec instead,
    // and only VS has its own vectors and values. The eigen-solver exists wherever something is
    // decomposed: GEV, VS and the three options.
    const Case cases[] = {
        {"", false, false, false, false},
        {"use_mvdr=1;", true, false, false, false},
        {"use_sdw_mwf=1;", true, false, false, false},
        {"use_r1_mwf=1;", true, false, false, false},
        {"use_gev=1;", true, false, false, true},
        {"use_vs=1;", true, false, true, true},
        {"use_ncov_eig=1;", false, true, false, true},
        {"use_scov_evd=1;", false, true, false, true},
        {"use_eig_ovec=1;", false, true, false, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.keys);
        Config cfg(c.keys, square_5cm());
        Bf bf(ysp_bf_new(cfg.get(), 64));
        ASSERT_NE(bf, nullptr);
        // 64 / 2 + 1 bins, and 4 * 4 elements in one covariance.
        EXPECT_EQ(bf->nbin, 33);
        EXPECT_EQ(bf->nmic, 4);
        EXPECT_EQ(bf->nmic2, 16);
        EXPECT_EQ(bf->wins, 64);
        EXPECT_EQ(bf->scov != nullptr, c.scov);
        EXPECT_EQ(bf->evec != nullptr, c.evec);
        EXPECT_EQ(bf->vs_vec != nullptr, c.vs);
        EXPECT_EQ(bf->vs_val != nullptr, c.vs);
        EXPECT_EQ(bf->eig != nullptr, c.eig);
    }
}

TEST(BfSteering, FourMicrophonesIn3DAgainstTheDoubleFormula)
{
    // The four points do not lie in one plane, so mistakes in the elevation or in a single
    // coordinate change the phases.
    const std::vector<Position> mics = {{0.03, 0.01, 0.0}, {-0.02, 0.025, 0.01}, {-0.015, -0.03, -0.02},
                                        {0.02, -0.02, 0.03}};
    // Azimuth and elevation in degrees, including negative angles and ones beyond 180. At
    // elevation -90 the cosine vanishes and only z counts.
    const double angles[][2] = {{0, 0}, {30, 0}, {90, 45}, {-135, -20}, {200, 80}, {359, -90}};
    for (int norm = 0; norm <= 1; ++norm) {
        Config cfg(std::string("use_ovec_norm=") + (norm ? "1;" : "0;"), mics);
        Bf bf(ysp_bf_new(cfg.get(), 512));
        ASSERT_NE(bf, nullptr);
        for (const auto &a : angles) {
            // The same object is steered to all directions in turn, so each call must fully
            // overwrite the previous vector.
            ASSERT_EQ(ysp_bf_update_ovec(bf.get(), (float)a[0], (float)a[1]), 0);
            double worst = 0.0;
            for (int k = 0; k < bf->nbin; ++k) {
                const CVec want = steering_oracle(mics, a[0], a[1], k, 16000, 512, 340.0, norm);
                worst = std::max(worst, max_diff(widen(bf->ovec[k], 4), want));
            }
            EXPECT_LE(worst, 1e-6) << a[0] << " " << a[1] << " norm " << norm;
        }
    }
}

TEST(BfCoherence, BesselJ0AgainstTheStandardLibrary)
{
    std::vector<double> xs;
    // Covers 0 to 200 in steps of 0.01.
    for (int i = 0; i <= 20000; ++i)
        xs.push_back(i * 0.01);
    // Points very close to 8 on both sides, where a jump too narrow for the grid would show.
    for (double e : {1e-12, 1e-9, 1e-6})
        xs.insert(xs.end(), {8.0 - e, 8.0 + e});
    double worst = 0.0;
    for (double x : xs) {
        worst = std::max(worst, std::fabs(ysp_bf_bessel_j0(x) - std::cyl_bessel_j(0.0, x)));
        // J0 is even. The standard function takes no negative argument, so the function is
        // compared with itself, and exactly.
        EXPECT_EQ(ysp_bf_bessel_j0(-x), ysp_bf_bessel_j0(x)) << x;
    }
    EXPECT_LE(worst, 1e-8);
}

TEST(BfCoherence, RealSymmetricJ0OfTheBinDistanceWithLoading)
{
    // The default loading of 0.03, none, and a negative one, giving diagonals of 1.03, 1 and 0.5.
    for (const char *keys : {"", "sd_eye=0;", "sd_eye=-0.5;"}) {
        SCOPED_TRACE(keys);
        Config cfg(keys, square_5cm());
        Bf bf(ysp_bf_new(cfg.get(), 256));
        ASSERT_NE(bf, nullptr);
        const double diag = 1.0 + cfg->sd_eye;
        for (int k = 0; k < bf->nbin; ++k) {
            const ysp_complex_t *G = bf->sdcov[k];
            for (int i = 0; i < 4; ++i) {
                // J0 of distance zero is 1, so the diagonal is 1 + sd_eye in every bin. The sum is
                // formed in double and rounded once, hence the exact comparison.
                EXPECT_EQ(G[i * 4 + i].a, (float)diag);
                for (int j = 0; j < 4; ++j) {
                    EXPECT_EQ(G[i * 4 + j].b, 0.0f);
                    EXPECT_EQ(G[i * 4 + j].a, G[j * 4 + i].a);
                    if (j == i)
                        continue;
                    const Position &p = square_5cm()[i], &q = square_5cm()[j];
                    const double d = std::sqrt((p.x - q.x) * (p.x - q.x) + (p.y - q.y) * (p.y - q.y));
                    // The argument is omega_k * d / c. Bins are 62.5 Hz apart, so bin 1 and a
                    // distance of 5 cm give about 0.058, and J0 is still close to 1.
                    const double want = std::cyl_bessel_j(0.0, 2.0 * kPi * k * 16000.0 / 256.0 * d / 340.0);
                    EXPECT_NEAR(G[i * 4 + j].a, want, 2e-6) << k << " " << i << " " << j;
                }
            }
        }
        /* Reset keeps the coherence. */
        const CVec before = widen(bf->sdcov[7], 16);
        // The coherence depends on geometry and configuration, not on the signal, so a reset must
        // leave it; bin 7 stands for the others.
        ysp_bf_reset(bf.get());
        EXPECT_EQ(widen(bf->sdcov[7], 16), before);
    }
}

TEST(BfInitW, SuperdirectiveWeightsAgainstZgesv)
{
    Config cfg("", square_5cm());
    Bf bf(ysp_bf_new(cfg.get(), 512));
    ASSERT_NE(bf, nullptr);
    // The starting weights are computed from the steering, so it must be set before ysp_bf_init_w.
    ysp_bf_update_ovec(bf.get(), 60.0f, 10.0f);
    ysp_bf_init_w(bf.get());
    int n = 4, one = 1;
    for (int k = 0; k < bf->nbin; ++k) {
        std::vector<cd> a(16), v(4);
        std::vector<int> ipiv(4);
        for (int i = 0; i < 4; ++i)
            for (int j = 0; j < 4; ++j)
                a[i + j * 4] = val(bf->sdcov[k][i * 4 + j]);
        const CVec d = widen(bf->ovec[k], 4);
        v = d;
        int info = -1;
        zgesv_(&n, &one, a.data(), &n, ipiv.data(), v.data(), &n, &info);
        ASSERT_EQ(info, 0);
        // The weights are v / Re(d^H v) with v the solution of G v = d, which makes the response
        // in the steered direction 1.
        const cd s = dot(d, v).real();
        for (cd &x : v)
            x /= s;
        // Relative to the size of the weights, because superdirective weights can grow large where
        // the coherence matrix is close to singular.
        EXPECT_LE(max_diff(widen(bf->w[k], 4), v), 1e-4 * norm(v)) << k;
        EXPECT_NEAR(response(bf.get(), k), 1.0, 1e-5) << k;
    }
}

/* The documented small cases, one table. */
TEST(BfEdgeCases, Table)
{
    const std::vector<Position> pair = {{0, 0, 0}, {0.05, 0, 0}};
    // Each case builds its own objects, so none depends on the order of the table. The loop at the
    // end runs them under their names.
    const std::vector<std::pair<const char *, std::function<void()>>> cases = {
        {"two microphones 5 cm apart, broadside zero",
         [&] {
             Config cfg("", pair);
             Bf bf(ysp_bf_new(cfg.get(), 1024));
             ysp_bf_update_ovec(bf.get(), 0.0f, 0.0f);
             const double g = 1.0 / std::sqrt(2.0);
             // First bin, second, an inner one and the last (1024 / 2).
             for (int k : {0, 1, 100, 512}) {
                 EXPECT_NEAR(bf->ovec[k][0].a, g, 1e-7);
                 EXPECT_EQ(bf->ovec[k][0].b, 0.0f);
                 // Angle 0 points along the x axis, so the full spacing counts as path difference.
                 // Bins are 16000 / 1024 = 15.625 Hz apart; bin 100 gives about 1.44 radians. The
                 // first microphone is at the origin and keeps phase zero exactly.
                 const cd want = std::polar(g, 6.28318530717958 * k * 15.625 * 0.05 / 340.0);
                 EXPECT_NEAR(std::abs(val(bf->ovec[k][1]) - want), 0.0, 1e-6) << k;
             }
         }},
        {"bin 0: steering g, coherence all ones with 1 + sd_eye on the diagonal",
         [&] {
             // At frequency zero all phases vanish and J0(0) is 1. The steering is then 1 /
             // sqrt(4) = 0.5 and the diagonal 1 + 0.25; these values are exact in binary, so they
             // are compared for equality.
             Config cfg("sd_eye=0.25;", square_5cm());
             Bf bf(ysp_bf_new(cfg.get(), 512));
             ysp_bf_update_ovec(bf.get(), 123.0f, -40.0f);
             for (int m = 0; m < 4; ++m)
                 EXPECT_EQ(val(bf->ovec[0][m]), cd(0.5, 0.0));
             for (int i = 0; i < 4; ++i)
                 for (int j = 0; j < 4; ++j)
                     EXPECT_EQ(val(bf->sdcov[0][i * 4 + j]), cd(i == j ? 1.25 : 1.0, 0.0));
         }},
        {"use_ovec_norm 0: unit-magnitude steering",
         [&] {
             Config cfg("use_ovec_norm=0;", square_5cm());
             Bf bf(ysp_bf_new(cfg.get(), 512));
             ysp_bf_update_ovec(bf.get(), 77.0f, 12.0f);
             for (int k = 0; k < bf->nbin; ++k)
                 for (int m = 0; m < 4; ++m)
                     EXPECT_NEAR(std::abs(val(bf->ovec[k][m])), 1.0, 1e-6);
         }},
        {"Re(d^H w) = 1 in every bin after init_w",
         [&] {
             // Far less loading than the default 0.03 puts the coherence matrix closer to singular
             // in the low bins, so the tolerance is wider than in the zgesv test.
             Config cfg("sd_eye=0.001;", square_5cm());
             Bf bf(ysp_bf_new(cfg.get(), 512));
             ysp_bf_update_ovec(bf.get(), 45.0f, 0.0f);
             ysp_bf_init_w(bf.get());
             for (int k = 0; k < bf->nbin; ++k)
                 EXPECT_NEAR(response(bf.get(), k), 1.0, 1e-4) << k;
         }},
        {"noise take-over leaves the estimator's matrix Hermitian",
         [&] {
             Config cfg("", square_5cm());
             Bf bf(ysp_bf_new(cfg.get(), 16));
             std::mt19937 rng(3);
             const CVec R = random_cov(4, rng, 0.1);
             CovArray est(bf->nbin, 16);
             // Only the upper triangle is filled, as the estimator delivers it; the take-over has
             // to mirror it into the lower one.
             store_upper(R, 4, est.p[5]);
             for (int i = 0; i < 4; ++i)
                 est.p[5][i * 4 + i].b = 0.5f; /* whatever sits there goes */
             ysp_bf_update_ncov(bf.get(), est.p, 5);
             EXPECT_EQ(val(est.p[5][2 * 4 + 0]), std::conj(val(est.p[5][0 * 4 + 2])));
             for (int i = 0; i < 4; ++i) {
                 EXPECT_EQ(est.p[5][i * 4 + i].b, 0.0f);
                 for (int j = 0; j < 4; ++j)
                     EXPECT_EQ(val(est.p[5][j * 4 + i]), std::conj(val(est.p[5][i * 4 + j])));
             }
             // The beamformer's own copy must equal the completed matrix, and the neighbouring bin
             // must stay untouched.
             EXPECT_EQ(widen(bf->ncov[5], 16), widen(est.p[5], 16));
             EXPECT_TRUE(all_zero(bf->ncov[4], 16));
         }},
        {"use_ncov_eig: rank 1 with the trace kept, then eye 0.01 on the diagonal",
         [&] {
             // The second run adds the diagonal loading. It is subtracted again below, so both
             // runs go through the same rank-1 checks.
             for (const char *keys : {"use_ncov_eig=1;", "use_ncov_eig=1; eye=0.01;"}) {
                 Config cfg(keys, square_5cm());
                 const double eye = cfg->eye;
                 Bf bf(ysp_bf_new(cfg.get(), 16));
                 std::mt19937 rng(4);
                 const CVec R = random_cov(4, rng, 0.2);
                 CovArray est(bf->nbin, 16);
                 store_upper(R, 4, est.p[2]);
                 ysp_bf_update_ncov(bf.get(), est.p, 2);
                 CVec got = widen(bf->ncov[2], 16);
                 double trace = 0.0;
                 for (int i = 0; i < 4; ++i) {
                     trace += R[i * 4 + i].real();
                     got[i * 4 + i] -= eye;
                 }
                 /* Without the loading: the column of the largest diagonal
                  * element spans the rest, and the trace is X's. */
                 double t = 0.0;
                 int c = 0;
                 for (int i = 0; i < 4; ++i) {
                     t += got[i * 4 + i].real();
                     // The largest diagonal element serves as pivot, which keeps the test below
                     // from comparing products of values near zero.
                     if (got[i * 4 + i].real() > got[c * 4 + c].real())
                         c = i;
                 }
                 EXPECT_NEAR(t, trace, 1e-5 * trace) << keys;
                 // In a rank-1 matrix every 2 x 2 minor is zero, so each element times the pivot
                 // equals the product of its entries in the pivot's row and column. These are
                 // products of two elements, hence a tolerance that grows with the square of the
                 // trace.
                 for (int i = 0; i < 4; ++i)
                     for (int j = 0; j < 4; ++j)
                         EXPECT_NEAR(std::abs(got[i * 4 + j] * got[c * 4 + c] - got[i * 4 + c] * got[c * 4 + j]), 0.0,
                                     1e-5 * trace * trace)
                             << keys;
             }
         }},
        {"use_eig_ovec alone: only ovec changes, to a unit-norm principal eigenvector",
         [&] {
             Config cfg("use_eig_ovec=1;", square_5cm());
             Bf bf(ysp_bf_new(cfg.get(), 16));
             ASSERT_NE(bf, nullptr);
             // Without a weight rule no speech covariance is kept, so the take-over has to work
             // from the estimator's matrix alone.
             ASSERT_EQ(bf->scov, nullptr);
             ysp_bf_update_ovec(bf.get(), 0.0f, 0.0f);
             ysp_bf_init_w(bf.get());
             // Snapshots of the weights of the treated bin and of the steering of its neighbour,
             // neither of which may change.
             const CVec w = widen(bf->w[3], 4), other = widen(bf->ovec[2], 4);
             std::mt19937 rng(5);
             CVec u(4);
             std::normal_distribution<double> gauss;
             for (cd &x : u)
                 x = cd(gauss(rng), gauss(rng));
             // A strong rank-1 part along u plus a small identity. Adding a multiple of the
             // identity moves the eigenvalues but not the eigenvectors, so the principal one is u.
             CVec R = outer(u, 3.0);
             for (int i = 0; i < 4; ++i)
                 R[i * 4 + i] += 0.01;
             CovArray est(bf->nbin, 16);
             store_upper(R, 4, est.p[3]);
             ysp_bf_update_scov(bf.get(), est.p, 3);
             const CVec d = widen(bf->ovec[3], 4);
             EXPECT_NEAR(norm(d), 1.0, 1e-6);
             // An eigenvector is fixed only up to a phase, so the magnitude of the inner product
             // is compared, not the elements.
             EXPECT_NEAR(std::abs(dot(u, d)) / norm(u), 1.0, 1e-5);
             EXPECT_EQ(widen(bf->w[3], 4), w);
             EXPECT_EQ(widen(bf->ovec[2], 4), other);
         }},
        {"output: w = (1, 0) gives a, w = (0, j) gives -j b",
         [&] {
             Config cfg("", pair);
             Bf bf(ysp_bf_new(cfg.get(), 16));
             const ysp_complex_t x[2] = {{1.5f, -2.0f}, {0.25f, 3.0f}};
             ysp_complex_t y;
             bf->w[1][0] = {1.0f, 0.0f};
             ysp_bf_output_fft_k(bf.get(), x, &y, 1);
             EXPECT_EQ(val(y), cd(1.5, -2.0));
             bf->w[1][0] = {0.0f, 0.0f};
             // The output conjugates the weight: conj(j) * (0.25 + 3j) = 3 - 0.25j. Without the
             // conjugate the sign would flip.
             bf->w[1][1] = {0.0f, 1.0f};
             ysp_bf_output_fft_k(bf.get(), x, &y, 1);
             EXPECT_EQ(val(y), cd(0.0, -1.0) * cd(0.25, 3.0));
         }},
        {"after reset, before start, every output is 0",
         [&] {
             Config cfg("use_mvdr=1;", square_5cm());
             Bf bf(ysp_bf_new(cfg.get(), 16));
             ysp_bf_update_ovec(bf.get(), 10.0f, 0.0f);
             ysp_bf_init_w(bf.get());
             // The start comes first so that there is something to clear. Reset must wipe the
             // weights, the steering and both covariances.
             ysp_bf_reset(bf.get());
             const ysp_complex_t x[4] = {{1, 2}, {3, -4}, {-5, 6}, {7, 8}};
             for (int k = 0; k < bf->nbin; ++k) {
                 // Preset to 9 so that a zero shows that the output was written, not merely left
                 // alone.
                 ysp_complex_t y = {9.0f, 9.0f};
                 ysp_bf_output_fft_k(bf.get(), x, &y, k);
                 EXPECT_EQ(val(y), cd(0.0, 0.0)) << k;
                 EXPECT_TRUE(all_zero(bf->ovec[k], 4));
                 EXPECT_TRUE(all_zero(bf->ncov[k], 16));
                 EXPECT_TRUE(all_zero(bf->scov[k], 16));
             }
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.first);
        c.second();
    }
}

/* w^H x in double, and the tolerance of a single-precision sum of it. */
struct Linear {
    cd y;
    double tol;
};
Linear linear(const ysp_complex_t *w, const ysp_complex_t *x, int n)
{
    Linear l{0.0, 0.0};
    for (int i = 0; i < n; ++i) {
        l.y += std::conj(val(w[i])) * val(x[i]);
        // Sums the magnitudes of the terms instead of taking |y|: when the terms cancel, y is
        // small but the rounding error still follows their size.
        l.tol += std::abs(val(w[i])) * std::abs(val(x[i]));
    }
    // About eight times the float epsilon, room for the few roundings of a short sum.
    l.tol *= 1e-6;
    return l;
}

void random_vector(std::mt19937 &rng, double scale, ysp_complex_t *v, int n)
{
    std::normal_distribution<float> g;
    for (int i = 0; i < n; ++i)
        v[i] = {(float)scale * g(rng), (float)scale * g(rng)};
}

/* Weights no rule computed are the caller's to choose: the output is w^H x
 * in every bin, however loud that is against the microphones. */
TEST(BfOutput, WeightsNoRuleComputedGiveWhx)
{
    std::mt19937 rng(5);
    const std::vector<Position> pair = {{0, 0, 0}, {0.05, 0, 0}};
    struct Case {
        const char *what;
        const char *keys;
        std::vector<Position> mics;
        int wins;
        bool caller; /* random weights of norm about 3 written by the caller */
    };
    const Case cases[] = {
        {"superdirective start, four microphones", "", square_5cm(), 512, false},
        {"superdirective start, two microphones 5 cm apart", "", pair, 1024, false},
        {"caller's weights", "", square_5cm(), 508, true},
        /* A rule ran and armed the net, then a new start: the start's
         * weights hold again. */
        {"superdirective start after a rule's weights", "use_mvdr=1;", square_5cm(), 512, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Config cfg(c.keys, c.mics);
        Bf bf(ysp_bf_new(cfg.get(), c.wins));
        ASSERT_NE(bf, nullptr);
        const int n = bf->nmic;
        ysp_bf_update_ovec(bf.get(), 60.0f, 0.0f);
        ysp_bf_init_w(bf.get());
        if (cfg->use_mvdr) {
            // Lets the MVDR rule run in every bin, which sets net above zero and so arms the limit
            // on the output. The noise lies mainly along the steering, with an identity added to
            // keep the matrix invertible.
            CovArray est(bf->nbin, n * n);
            for (int k = 0; k < bf->nbin; ++k) {
                CVec rn = outer(widen(bf->ovec[k], n), 1e4);
                for (int i = 0; i < n; ++i)
                    rn[i * n + i] += 1.0;
                store_upper(rn, n, est.p[k]);
                ysp_bf_update_ncov(bf.get(), est.p, k);
                ysp_bf_update_w(bf.get(), k);
                ASSERT_GT(bf->net[k], 0.0f) << k;
            }
            // Starting anew must replace the rule's weights and disarm the limit too. If the limit
            // stayed armed, loud outputs would be scaled and miss w^H x below.
            ysp_bf_init_w(bf.get());
        }
        // Written straight into the array after the start, so the object does not learn of a rule
        // and must not limit them.
        if (c.caller)
            for (int k = 0; k < bf->nbin; ++k)
                random_vector(rng, 1.5, bf->w[k], n);
        int louder = 0; /* past ||x||, and past twice it */
        int much_louder = 0;
        for (int frame = 0; frame < 20; ++frame) {
            for (int k = 0; k < bf->nbin; ++k) {
                ysp_complex_t x[4], y;
                random_vector(rng, 100.0, x, n);
                ASSERT_EQ(ysp_bf_output_fft_k(bf.get(), x, &y, k), 0);
                const Linear want = linear(bf->w[k], x, n);
                ASSERT_NEAR(std::abs(val(y) - want.y), 0.0, want.tol) << "bin " << k << ", frame " << frame;
                // Squared norm of the input. The comparisons below use squares, so twice the level
                // in amplitude becomes a factor of 4.
                const double x2 = std::pow(norm(widen(x, n)), 2);
                louder += std::norm(want.y) > x2;
                much_louder += std::norm(want.y) > 4.0 * x2;
            }
        }
        /* The inputs reach where a bound at ||x||, or a net at twice it,
         * would act. */
        EXPECT_GT(louder, 20);
        EXPECT_GT(much_louder, 5);
    }
}

/* Weights a rule computed are held to twice their rule's level on one
 * plane wave, and only above it: a distortionless beam gives ||x|| / ||d||
 * on its steered talker, a Wiener rule at most ||x|| (1/nmic of it with
 * use_norm), and GEV's unit-norm weights never reach twice ||x||. */
TEST(BfOutput, RuleWeightsAreHeldAtTwiceTheirRulesLevel)
{
    struct Case {
        const char *keys;
        double level; /* over ||x|| */
    };
    // MVDR with normalised steering has ||d|| = 1 and level 1. Without normalisation four unit
    // elements give ||d|| = 2, so the level is 0.5. The Wiener rules have level 1, and use_norm
    // divides it by the four microphones to 0.25.
    const Case cases[] = {
        {"use_mvdr=1;", 1.0},
        {"use_mvdr=1; use_ovec_norm=0;", 0.5},
        {"use_sdw_mwf=1;", 1.0},
        {"use_sdw_mwf=1; use_norm=1;", 0.25},
        {"use_r1_mwf=1;", 1.0},
        {"use_r1_mwf=1; use_norm=1;", 0.25},
    };
    std::mt19937 rng(9);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.keys);
        Config cfg(c.keys, square_5cm());
        Bf bf(ysp_bf_new(cfg.get(), 16));
        ASSERT_NE(bf, nullptr);
        ysp_bf_update_ovec(bf.get(), 60.0f, 0.0f);
        ysp_bf_init_w(bf.get());
        const int k = 3;
        /* Noise nearly singular and off the steering: weights far above
         * their rule's level, a fault's shape. */
        CovArray n_est(bf->nbin, 16), s_est(bf->nbin, 16);
        // The noise comes from 66 degrees, 6 degrees off the steering, with only a tiny floor in
        // the other directions. Suppressing it while keeping the 60-degree talker takes very large
        // weights.
        CVec rn = outer(steering_oracle(square_5cm(), 66.0, 0.0, k, 16000, 16, 340.0, true), 1e6);
        for (int i = 0; i < 4; ++i)
            rn[i * 4 + i] += 1e-3;
        store_upper(rn, 4, n_est.p[k]);
        store_upper(outer(widen(bf->ovec[k], 4), 1e9), 4, s_est.p[k]);
        ysp_bf_update_ncov(bf.get(), n_est.p, k);
        if (bf->scov)
            ysp_bf_update_scov(bf.get(), s_est.p, k);
        ASSERT_EQ(ysp_bf_update_w(bf.get(), k), 0);
        const CVec w = widen(bf->w[k], 4);
        // With weights of norm above four times the level, an input along them would exceed the
        // limit at least twofold, so the limit is bound to matter.
        ASSERT_GT(norm(w), 4.0 * c.level);
        /* Inputs from across the weights to along them. */
        int held = 0, kept = 0;
        // Exponents for the share along the weights, from 1e-7 up to 1, so that outputs fall on
        // both sides of the limit.
        std::uniform_real_distribution<double> along(-7.0, 0.0);
        for (int t = 0; t < 200; ++t) {
            ysp_complex_t x[4], y;
            random_vector(rng, 1.0, x, 4);
            CVec u = widen(x, 4);
            const cd p = dot(w, u) / dot(w, w);
            const double a = std::pow(10.0, along(rng));
            for (int i = 0; i < 4; ++i)
                u[i] = (u[i] - p * w[i]) / norm(u) + a * w[i] / norm(w);
            store(u, x);
            ysp_bf_output_fft_k(bf.get(), x, &y, k);
            const Linear want = linear(bf->w[k], x, 4);
            // Twice the rule's level times the input norm: level 0.25 and a unit input allow an
            // output of 0.5.
            const double limit = 2.0 * c.level * norm(u);
            if (std::abs(want.y) <= limit) {
                ++kept;
                EXPECT_NEAR(std::abs(val(y) - want.y), 0.0, want.tol);
            } else {
                ++held;
                /* Scaled, not turned. */
                EXPECT_NEAR(std::abs(val(y)), limit, 1e-5 * limit);
                EXPECT_NEAR(std::abs(val(y) / std::abs(val(y)) - want.y / std::abs(want.y)), 0.0, 1e-5);
            }
        }
        // Both branches must have been taken often, or the checks inside them would prove little.
        EXPECT_GT(held, 10);
        EXPECT_GT(kept, 10);
    }
}

/* Overflowed or undefined weights give silence, not NaN for the
 * overlap-add and every stage after it to keep. */
TEST(BfOutput, NonFiniteWeightsOrSumsGiveZero)
{
    const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char *what;
        ysp_complex_t w0;
        ysp_complex_t x0;
    };
    // Inf times 0 is NaN, so even a silent microphone spoils the sum. In the last case both
    // factors are finite, but 3e38 * 3e38 is far beyond the float maximum of about 3.4e38.
    const Case cases[] = {
        {"infinite weight on a silent microphone (Inf x 0)", {inf, 0.0f}, {0.0f, 0.0f}},
        {"infinite weight", {0.0f, -inf}, {1.0f, 2.0f}},
        {"NaN weight", {nan, 1.0f}, {1.0f, 2.0f}},
        {"a sum past the float range", {3e38f, 0.0f}, {3e38f, 0.0f}},
    };
    // Run without and with a rule's weights, since the output limit is armed only after a rule has
    // run and zero must come out either way.
    for (const char *keys : {"", "use_mvdr=1;"}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.what) + (*keys ? ", a rule's weights" : ", the caller's weights"));
            Config cfg(keys, square_5cm());
            Bf bf(ysp_bf_new(cfg.get(), 16));
            ysp_bf_update_ovec(bf.get(), 0.0f, 0.0f);
            ysp_bf_init_w(bf.get());
            if (cfg->use_mvdr) {
                CovArray est(bf->nbin, 16);
                store_upper(identity(4), 4, est.p[2]);
                ysp_bf_update_ncov(bf.get(), est.p, 2);
                ysp_bf_update_w(bf.get(), 2);
            }
            // Replaced only after the rule has run, so the bin keeps the limit that the rule set
            // while its first weight is unusable.
            bf->w[2][0] = c.w0;
            const ysp_complex_t x[4] = {c.x0, {1.0f, 0.0f}, {0.0f, 1.0f}, {-1.0f, 0.5f}};
            ysp_complex_t y = {7.0f, 7.0f};
            // Silence counts as a normal result: the call returns 0, and the preset 7 must have
            // been overwritten.
            EXPECT_EQ(ysp_bf_output_fft_k(bf.get(), x, &y, 2), 0);
            EXPECT_EQ(val(y), cd(0.0, 0.0));
        }
    }
}

TEST(BfMends, ZeroNormalisersKeepThePreviousState)
{
    /* Reset, then init_w without steering: d = 0 gives Re(d^H v) = 0. */
    Config cfg("", square_5cm());
    Bf bf(ysp_bf_new(cfg.get(), 64));
    // No steering has been set, so the normaliser is zero in every bin. The weights must stay at
    // their initial zeros instead of turning into NaN.
    ysp_bf_init_w(bf.get());
    for (int k = 0; k < bf->nbin; ++k) {
        EXPECT_TRUE(all_zero(bf->w[k], 4)) << k;
    }
    /* ... and after a start, the weights of the start stay. */
    ysp_bf_update_ovec(bf.get(), 20.0f, 0.0f);
    ysp_bf_init_w(bf.get());
    const CVec w = widen(bf->w[9], 4);
    // Clears the steering by hand behind the object's back, so that the next start meets a zero
    // normaliser while good weights are in place.
    ysp_complex_zero_p2(bf->ovec, bf->nbin, 4);
    ysp_bf_init_w(bf.get());
    EXPECT_EQ(widen(bf->w[9], 4), w);

    /* use_eig_ovec with a first decomposition that fails leaves a zero
     * eigenvector: the steering stays. */
    Config ecfg("use_eig_ovec=1;", square_5cm());
    Bf ebf(ysp_bf_new(ecfg.get(), 16));
    ysp_bf_update_ovec(ebf.get(), 30.0f, 0.0f);
    const CVec d = widen(ebf->ovec[4], 4);
    CovArray est(ebf->nbin, 16);
    // A NaN in the covariance makes the decomposition fail. It is the first one for this bin, so
    // there is no earlier eigenvector to fall back on.
    est.p[4][0] = {std::numeric_limits<float>::quiet_NaN(), 0.0f};
    // Captured only to keep the test output quiet; what is printed is not checked.
    testing::internal::CaptureStdout();
    ysp_bf_update_scov(ebf.get(), est.p, 4);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(widen(ebf->ovec[4], 4), d);
}

TEST(BfMends, SpeechTakeOverWithoutRuleCompletesAndKeepsTheWeights)
{
    /* An estimator with a speech side in front of a beamformer without
     * rules, in the engines' calling order. */
    Config cfg("", square_5cm());
    Bf bf(ysp_bf_new(cfg.get(), 32));
    // The point of this test: with no weight rule there is no speech matrix to copy into, yet the
    // take-over must still succeed.
    ASSERT_EQ(bf->scov, nullptr);
    ysp_covm_cfg_t ccfg;
    ysp_covm_cfg_init(&ccfg);
    ccfg.use_scov = 1;
    ccfg.use_covhist = 0;
    ysp_covm_t *covm = ysp_covm_new(&ccfg, bf->nbin, 4);
    ASSERT_NE(covm, nullptr);
    ysp_bf_update_ovec(bf.get(), 0.0f, 0.0f);
    ysp_bf_init_w(bf.get());
    // The starting weights, to be compared bit for bit after all frames.
    std::vector<CVec> w0;
    for (int k = 0; k < bf->nbin; ++k)
        w0.push_back(widen(bf->w[k], 4));
    std::mt19937 rng(8);
    std::normal_distribution<float> g;
    for (int f = 0; f < 20; ++f) {
        for (int k = 1; k < bf->nbin - 1; ++k) {
            ysp_complex_t xn[4], xs[4], y;
            for (int m = 0; m < 4; ++m) {
                xn[m] = {g(rng), g(rng)};
                xs[m] = {g(rng), g(rng)};
            }
            // A take-over follows only when the estimator reports a result for the bin. The last
            // argument selects the side: 1 feeds the noise covariance, 0 the speech covariance.
            if (ysp_covm_feed_fft3(covm, xn, k, 1))
                ysp_bf_update_ncov(bf.get(), covm->ncov, k);
            if (ysp_covm_feed_fft3(covm, xs, k, 0)) {
                EXPECT_EQ(ysp_bf_update_scov(bf.get(), covm->scov, k), 0);
                EXPECT_EQ(ysp_bf_update_w(bf.get(), k), 0);
            }
            ysp_bf_output_fft_k(bf.get(), xs, &y, k);
        }
    }
    for (int k = 1; k < bf->nbin - 1; ++k) {
        EXPECT_EQ(widen(bf->w[k], 4), w0[k]) << k;
        // The speech matrix of the estimator must have been completed to a Hermitian one, although
        // the beamformer keeps no copy; one element below the diagonal is checked against its
        // mirror.
        EXPECT_EQ(val(covm->scov[k][3 * 4 + 1]), std::conj(val(covm->scov[k][1 * 4 + 3]))) << k;
    }
    ysp_covm_delete(covm);
}

TEST(BfGeometry, WithoutPositionsSteeringStaysAndIsReportedOnce)
{
    Config cfg("use_mvdr=1;");
    // Here no position at all is known, which is accepted, whereas having some but fewer than nmic
    // is refused at creation.
    cfg->nmic = 4; /* the engine's channel count */
    Bf bf(ysp_bf_new(cfg.get(), 32));
    ASSERT_NE(bf, nullptr);
    EXPECT_TRUE(all_zero(bf->sdcov[3], 16));
    // Marks planted in the steering and the weights show whether the calls below write to them.
    bf->ovec[2][1] = {0.5f, 0.25f};
    bf->w[2][1] = {0.75f, 0.0f};
    testing::internal::CaptureStdout();
    ysp_bf_update_ovec(bf.get(), 30.0f, 0.0f);
    ysp_bf_update_ovec(bf.get(), 60.0f, 0.0f);
    ysp_bf_init_w(bf.get());
    const std::string out = testing::internal::GetCapturedStdout();
    // Two steering calls and one start, but a single message, so that a caller steering again and
    // again does not flood the output.
    EXPECT_EQ(lines(out), 1) << out;
    EXPECT_EQ(val(bf->ovec[2][1]), cd(0.5, 0.25));
    EXPECT_EQ(val(bf->w[2][1]), cd(0.75, 0.0));
}

TEST(BfGeometry, MorePositionsThanMicrophonesUseTheFirst)
{
    std::vector<Position> six = square_5cm();
    six.push_back({0.1, 0.2, 0.3});
    six.push_back({-0.3, 0.0, 0.1});
    Config big("", six);
    // Loading six positions sets nmic to 6; lowering it leaves two positions without a microphone.
    big->nmic = 4;
    Config four("", square_5cm());
    Bf a(ysp_bf_new(big.get(), 64)), b(ysp_bf_new(four.get(), 64));
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    ysp_bf_update_ovec(a.get(), 33.0f, 5.0f);
    ysp_bf_update_ovec(b.get(), 33.0f, 5.0f);
    for (int k = 0; k < a->nbin; ++k) {
        // Exact equality, since the extra positions must have no influence on the computation at
        // all.
        EXPECT_EQ(widen(a->sdcov[k], 16), widen(b->sdcov[k], 16));
        EXPECT_EQ(widen(a->ovec[k], 4), widen(b->ovec[k], 4));
    }
}

TEST(BfBins, OutOfRangeBinsAreRefused)
{
    // With VS on, the speech covariance, the VS arrays and the eigen-solver exist, so the bin
    // number is the only ground for refusal.
    Config cfg("use_vs=1; qrank=1;", square_5cm());
    Bf bf(ysp_bf_new(cfg.get(), 16));
    CovArray est(bf->nbin, 16);
    ysp_complex_t x[4] = {}, y;
    // The two nearest invalid values: valid bins run from 0 to nbin - 1, here 0 to 8.
    for (int k : {-1, bf->nbin}) {
        testing::internal::CaptureStdout();
        EXPECT_EQ(ysp_bf_update_ncov(bf.get(), est.p, k), -1);
        EXPECT_EQ(ysp_bf_update_scov(bf.get(), est.p, k), -1);
        EXPECT_EQ(ysp_bf_update_w(bf.get(), k), -1);
        EXPECT_EQ(ysp_bf_output_fft_k(bf.get(), x, &y, k), -1);
        EXPECT_EQ(lines(testing::internal::GetCapturedStdout()), 4);
    }
}

TEST(BfBins, EigenOptionsSwitchedOnAfterCreationAreRefused)
{
    for (const char *option : {"use_ncov_eig", "use_scov_evd", "use_eig_ovec"}) {
        // MVDR allocates the speech covariance but no eigen-solver, so a later eigen option finds
        // its solver missing.
        Config cfg("use_mvdr=1;", square_5cm());
        Bf bf(ysp_bf_new(cfg.get(), 16));
        const std::string o = option;
        // Writes all three switches, so exactly one is on in each round.
        cfg->use_ncov_eig = o == "use_ncov_eig";
        cfg->use_scov_evd = o == "use_scov_evd";
        cfg->use_eig_ovec = o == "use_eig_ovec";
        CovArray est(bf->nbin, 16);
        // Row 0, column 1, in the upper triangle. Its mirror at index 4 (row 1, column 0) must
        // become the conjugate, even though the call is refused.
        est.p[2][1] = {1.0f, 2.0f};
        testing::internal::CaptureStdout();
        // use_ncov_eig acts in the noise take-over, the other two in the speech take-over, so the
        // matching call is made.
        const int r = o == "use_ncov_eig" ? ysp_bf_update_ncov(bf.get(), est.p, 2) : ysp_bf_update_scov(bf.get(), est.p, 2);
        EXPECT_EQ(lines(testing::internal::GetCapturedStdout()), 1) << option;
        EXPECT_EQ(r, -1) << option;
        /* The estimator's matrix is completed all the same. */
        EXPECT_EQ(val(est.p[2][4]), cd(1.0, -2.0)) << option;
    }
}

TEST(BfPerFrame, TakeOversRulesAndOutputAllocateNothing)
{
    // Without a working counter both readings would agree whatever happens, so the test is skipped
    // instead of passing for nothing.
    if (!alloc_count_works())
        GTEST_SKIP() << "allocations are not counted in this build";
    // Together the five configurations run every weight rule once and every eigen option once.
    for (const char *keys : {"use_mvdr=1; use_ncov_eig=1;", "use_gev=1; use_scov_evd=1;", "use_vs=1; qrank=1;",
                             "use_r1_mwf=1; use_eig_ovec=1;", "use_sdw_mwf=1;"}) {
        Config cfg(keys, square_5cm());
        Bf bf(ysp_bf_new(cfg.get(), 16));
        ysp_bf_update_ovec(bf.get(), 0.0f, 0.0f);
        ysp_bf_init_w(bf.get());
        std::mt19937 rng(1);
        CovArray n(bf->nbin, 16), s(bf->nbin, 16);
        store_upper(random_cov(4, rng, 0.1), 4, n.p[3]);
        store_upper(random_cov(4, rng, 0.1), 4, s.p[3]);
        const ysp_complex_t x[4] = {{1, 0}, {0, 1}, {1, 1}, {2, 0}};
        ysp_complex_t y;
        // Read after all setup, so that only the per-frame calls and the steering change are
        // counted. Creating objects and test matrices may allocate.
        const long before = alloc_count();
        ysp_bf_update_ncov(bf.get(), n.p, 3);
        ysp_bf_update_scov(bf.get(), s.p, 3);
        ysp_bf_update_w(bf.get(), 3);
        ysp_bf_output_fft_k(bf.get(), x, &y, 3);
        ysp_bf_update_ovec(bf.get(), 10.0f, 0.0f);
        EXPECT_EQ(alloc_count(), before) << keys;
    }
}

} // namespace bf_test
