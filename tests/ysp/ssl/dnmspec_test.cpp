#include "ysp/ssl/dnmspec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <memory>
#include <vector>

#include "tests/support/scene.h"
#include "tests/ysp/ssl/arrays.h"
#include "tests/ysp/ssl/covs.h"
#include "ysp/ssl/covspec.h"

namespace dnmspec_test {

namespace {

using ssltest::kMic4;
using ssltest::kMic5;
using ssltest::rows;
using cd = std::complex<double>;

const int kRate = 16000;
const float kSpeed = 340.0f;

struct Del {
    void operator()(ysp_dnmspec_t *s) const { ysp_dnmspec_delete(s); }
};
using Dnm = std::unique_ptr<ysp_dnmspec_t, Del>;

float flush(ysp_dnmspec_t *s, ysp_complex_t *R, int k, int g)
{
    return ysp_dnmspec_flush_spec_k(s, nullptr, nullptr, R, nullptr, k, g, 0, 0);
}

/* The estimator's own a(theta, phi, k) and Gamma(k). */
struct Model {
    int n;
    std::vector<ysp_complex_t> a, G;
    Model(float **mic, int n_, int nbin, int k, float theta, float phi) : n(n_), a(n_), G(n_ * n_)
    {
        std::vector<float> tau(n);
        ysp_covspec_delays(tau.data(), mic, n, kSpeed, theta, phi);
        ysp_covspec_steer_vec(a.data(), tau.data(), n, kRate, nbin, k);
        ysp_diffuse_gamma(G.data(), mic, n, kRate, nbin, k, kSpeed);
    }
    /* vs a a^H + vn Gamma, formed in double. */
    std::vector<ysp_complex_t> cov(double vs, double vn) const
    {
        std::vector<ysp_complex_t> R;
        for (int i = 0; i < n; ++i)
            for (int j = 0; j < n; ++j) {
                cd v = vs * cd(a[i].a, a[i].b) * std::conj(cd(a[j].a, a[j].b)) + vn * (double)G[i * n + j].a;
                R.push_back({(float)v.real(), (float)v.imag()});
            }
        return R;
    }
};

/* A covariance that is exactly the model scores the whole part of vs / vn;
 * pure diffuse noise scores 0; the edge bins and a NaN score 0. */
TEST(DnmSpec, ModelCovarianceScoresItsRatio)
{
    auto mic = rows(kMic5);
    const int nbin = 33, ngrid = 3;
    Dnm s(ysp_dnmspec_new(nbin, 5, ngrid));
    ASSERT_NE(s, nullptr);
    const float dirs[ngrid][2] = {{15, 0}, {140, 20}, {260.5f, -10}};
    for (int g = 0; g < ngrid; ++g)
        ASSERT_EQ(ysp_dnmspec_start(s.get(), mic.data(), kRate, g, kSpeed, dirs[g][0], dirs[g][1]), 0);
    for (int g = 0; g < ngrid; ++g)
        for (int k = 1; k < nbin - 1; ++k) {
            Model m(mic.data(), 5, nbin, k, dirs[g][0], dirs[g][1]);
            for (double ratio : {3.5, 7.5}) {
                auto R = m.cov(ratio * 0.2, 0.2);
                EXPECT_EQ(flush(s.get(), R.data(), k, g), std::floor(ratio)) << ratio << " g " << g << " k " << k;
            }
            auto N = m.cov(0.0, 0.7);
            EXPECT_EQ(flush(s.get(), N.data(), k, g), 0.0f) << "g " << g << " k " << k;
            // The coordinate powers are those of M R M^H.
            auto R = m.cov(1.0, 0.3);
            flush(s.get(), R.data(), k, g);
            const ysp_complex_t *M = s->basis[g][k];
            for (int i = 0; i < 5; ++i) {
                cd p = 0;
                double scale = 0; // the size of the terms, which may cancel
                for (int j = 0; j < 5; ++j)
                    for (int l = 0; l < 5; ++l) {
                        cd t = cd(M[i * 5 + l].a, M[i * 5 + l].b) * cd(R[l * 5 + j].a, R[l * 5 + j].b) *
                               std::conj(cd(M[i * 5 + j].a, M[i * 5 + j].b));
                        p += t;
                        scale += std::abs(t);
                    }
                ASSERT_NEAR(s->tmp[i].a, p.real(), 1e-5 * scale + 1e-6) << i;
            }
        }
    Model m(mic.data(), 5, nbin, 10, dirs[0][0], dirs[0][1]);
    auto R = m.cov(0.7, 0.2);
    for (int k : {0, nbin - 1})
        EXPECT_EQ(flush(s.get(), R.data(), k, 0), 0.0f);
    R[7].a = NAN;
    EXPECT_EQ(flush(s.get(), R.data(), 10, 0), 0.0f);
}

/* The basis puts the steering vector on one coordinate, and the fit
 * inverts the model: V A = I for the two model columns. */
TEST(DnmSpec, BasisAndFitInvertTheModel)
{
    auto mic = rows(kMic4);
    const int nbin = 33;
    Dnm s(ysp_dnmspec_new(nbin, 4, 1));
    ASSERT_EQ(ysp_dnmspec_start(s.get(), mic.data(), kRate, 0, kSpeed, 33, 5), 0);
    for (int k = 4; k < nbin - 1; ++k) {
        Model m(mic.data(), 4, nbin, k, 33, 5);
        const ysp_complex_t *M = s->basis[0][k], *V = s->fit[0][k];
        std::vector<double> col0(4), col1(4);
        double biggest = 0, rest = 0;
        for (int i = 0; i < 4; ++i) {
            cd t = 0;
            for (int j = 0; j < 4; ++j)
                t += cd(M[i * 4 + j].a, M[i * 4 + j].b) * cd(m.a[j].a, m.a[j].b);
            col0[i] = std::norm(t);
            rest += col0[i];
            biggest = std::max(biggest, col0[i]);
            for (int j = 0; j < 4; ++j) {
                cd h = 0;
                for (int l = 0; l < 4; ++l)
                    h += cd(M[i * 4 + l].a, M[i * 4 + l].b) * (double)m.G[l * 4 + j].a;
                col1[i] += (h * std::conj(cd(M[i * 4 + j].a, M[i * 4 + j].b))).real();
            }
        }
        EXPECT_LT(rest - biggest, 1e-4 * biggest) << k;
        for (int r = 0; r < 2; ++r) {
            double v0 = 0, v1 = 0;
            for (int i = 0; i < 4; ++i) {
                EXPECT_EQ(V[r * 4 + i].b, 0.0f);
                v0 += V[r * 4 + i].a * col0[i];
                v1 += V[r * 4 + i].a * col1[i];
            }
            EXPECT_NEAR(v0, r == 0 ? 1.0 : 0.0, 1e-3) << k << " row " << r;
            EXPECT_NEAR(v1, r == 1 ? 1.0 : 0.0, 1e-3) << k << " row " << r;
        }
    }
}

/* The ratio becomes a whole magnitude; infinities and magnitudes past
 * 2^31 are held at 2^31 and NaN scores 0. One microphone with a unit basis
 * turns the fit's rows straight into v_s = rho and v_n = 1. */
TEST(DnmSpec, RatioToWholeMagnitude)
{
    float origin[1][3] = {{0, 0, 0}};
    auto mic = rows(origin);
    Dnm s(ysp_dnmspec_new(5, 1, 1));
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(ysp_dnmspec_start(s.get(), mic.data(), kRate, 0, kSpeed, 0, 0), 0);
    ysp_complex_t one = {1.0f, 0.0f};
    ysp_complex_t R = {1.0f, 0.0f};
    EXPECT_GE(flush(s.get(), &R, 2, 0), 0.0f); // a single microphone runs, and says nothing
    const struct {
        float rho, want;
    } cases[] = {
        {3.99f, 3.0f},         {-2.5f, 2.0f},          {0.99f, 0.0f},          {-0.5f, 0.0f},
        {3e9f, 2147483648.0f}, {-3e9f, 2147483648.0f}, {INFINITY, 2147483648.0f}, {-INFINITY, 2147483648.0f},
        {NAN, 0.0f},           {-2147483648.0f, 2147483648.0f}, {2147483520.0f, 2147483520.0f},
        {-2147483520.0f, 2147483520.0f},
    };
    for (const auto &c : cases) {
        s->basis[0][2][0] = one;
        s->fit[0][2][0] = {c.rho, 0.0f};
        s->fit[0][2][1] = one;
        EXPECT_EQ(flush(s.get(), &R, 2, 0), c.want) << c.rho;
    }
}

/* Coincident microphones make Gamma singular: the loaded retry keeps the
 * tables finite and the scores whole numbers. */
TEST(DnmSpec, CoincidentMicrophonesStayFinite)
{
    float mic3[3][3] = {{0.02f, 0, 0}, {0.02f, 0, 0}, {-0.03f, 0.01f, 0}};
    auto mic = rows(mic3);
    Dnm s(ysp_dnmspec_new(17, 3, 1));
    ASSERT_EQ(ysp_dnmspec_start(s.get(), mic.data(), kRate, 0, kSpeed, 70, 0), 0);
    ssltest::Cov c(3, 8);
    for (int k = 1; k < 16; ++k) {
        for (int i = 0; i < 9; ++i)
            ASSERT_TRUE(std::isfinite(s->basis[0][k][i].a) && std::isfinite(s->basis[0][k][i].b)) << k;
        float v = flush(s.get(), c.R.data(), k, 0);
        ASSERT_TRUE(v >= 0 && v == std::floor(v)) << k << " " << v;
    }
}

TEST(DnmSpec, RefusalsLeaveNothingBehind)
{
    auto mic = rows(kMic4);
    testing::internal::CaptureStdout();
    EXPECT_EQ(ysp_dnmspec_new(33, 0, 4), nullptr); // no eigen-solver of order 0
    EXPECT_EQ(ysp_dnmspec_new(-1, 4, 4), nullptr);
    EXPECT_EQ(ysp_dnmspec_new(33, 4, -4), nullptr);
    // Tables no address space can hold are refused before any is made.
    EXPECT_EQ(ysp_dnmspec_new(2147483647, 8, 2147483647), nullptr);
    Dnm s(ysp_dnmspec_new(9, 4, 2));
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(ysp_dnmspec_start(s.get(), mic.data(), kRate, 2, kSpeed, 0, 0), -1);
    EXPECT_EQ(ysp_dnmspec_start(s.get(), mic.data(), kRate, -1, kSpeed, 0, 0), -1);
    EXPECT_NE(testing::internal::GetCapturedStdout(), "");
    // Reset zeroes both tables.
    ASSERT_EQ(ysp_dnmspec_start(s.get(), mic.data(), kRate, 1, kSpeed, 40, 0), 0);
    ASSERT_NE(s->basis[1][3][0].a, 0.0f);
    ysp_dnmspec_reset(s.get());
    for (int k = 0; k < 9; ++k) {
        for (int i = 0; i < 16; ++i)
            ASSERT_EQ(s->basis[1][k][i].a, 0.0f);
        for (int i = 0; i < 8; ++i)
            ASSERT_EQ(s->fit[1][k][i].a, 0.0f);
    }
}

/* Geometry the Hermitian solver cannot take (it has no finite d) fails the
 * start with a line naming the solver, and the point, started well before,
 * is left scoring 0 rather than with a basis half rewritten; other points
 * keep theirs. */
TEST(DnmSpec, SolverFailureFailsTheStart)
{
    float bad_pos[4][3] = {{0.035f, 0, 0}, {0, 0.035f, 0}, {-0.035f, NAN, 0}, {0, -0.035f, 0}};
    auto good = rows(kMic4), bad = rows(bad_pos);
    const struct {
        const char *why;
        float **mic;
        float speed, theta;
    } cases[] = {
        {"NaN direction", good.data(), kSpeed, NAN},
        {"speed 0", good.data(), 0.0f, 30.0f},
        {"NaN position", bad.data(), kSpeed, 30.0f},
    };
    const int nbin = 17;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        Dnm s(ysp_dnmspec_new(nbin, 4, 2));
        ASSERT_NE(s, nullptr);
        for (int g = 0; g < 2; ++g)
            ASSERT_EQ(ysp_dnmspec_start(s.get(), good.data(), kRate, g, kSpeed, 60.0f * g, 0), 0);
        testing::internal::CaptureStdout();
        EXPECT_EQ(ysp_dnmspec_start(s.get(), c.mic, kRate, 1, c.speed, c.theta, 0), -1);
        const std::string said = testing::internal::GetCapturedStdout();
        EXPECT_NE(said.find("Hermitian eigen-solver failed"), std::string::npos) << said;
        EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
        for (int k = 1; k < nbin - 1; ++k) {
            Model m0(good.data(), 4, nbin, k, 0, 0), m1(good.data(), 4, nbin, k, 60, 0);
            auto R0 = m0.cov(5.5 * 0.2, 0.2), R1 = m1.cov(5.5 * 0.2, 0.2);
            EXPECT_EQ(flush(s.get(), R1.data(), k, 1), 0.0f) << k;
            EXPECT_EQ(flush(s.get(), R0.data(), k, 0), 5.0f) << k;
        }
    }
}

/* On a symmetric ring the null space of d is a repeated eigenvalue of E;
 * a nearly dependent basis of it makes single (bin, direction) terms swamp
 * the band sum at the same directions on every scene. An 8-microphone 4 cm
 * ring, anechoic (sensor noise only) and in a room (a J0-coherent
 * reverberant field, the talker about 7 dB above it), sample covariances of
 * 100 frames: the band sum over a 2-degree grid peaks within 5 degrees of
 * the talker, and no single term is far above the talker's own best. */
TEST(DnmSpec, EightMicrophoneRingFindsTheTalker)
{
    const int nmic = 8, wins = 128, nbin = wins / 2 + 1, ngrid = 180, nframes = 100;
    const auto pos = ysp_test::ring(nmic, 0.04);
    std::vector<float> xyz;
    for (const auto &p : pos)
        xyz.insert(xyz.end(), {(float)p.x, (float)p.y, (float)p.z});
    std::vector<float *> mic;
    for (int m = 0; m < nmic; ++m)
        mic.push_back(&xyz[3 * m]);
    Dnm s(ysp_dnmspec_new(nbin, nmic, ngrid));
    ASSERT_NE(s, nullptr);
    for (int g = 0; g < ngrid; ++g)
        ASSERT_EQ(ysp_dnmspec_start(s.get(), mic.data(), kRate, g, kSpeed, 2.0f * g, 0), 0);
    for (bool room : {false, true})
        for (double theta : {45.0, 80.0, 200.0, 263.0, 330.0}) {
            SCOPED_TRACE((room ? "room, talker at " : "anechoic, talker at ") + std::to_string(theta));
            ysp_test::Scene sc = ysp_test::talker_in_diffuse(pos, theta, wins, 3);
            sc.speed = kSpeed;
            if (room)
                sc.sources[0].power = 10;
            else
                sc.diffuse_power = 0;
            const auto fr = ysp_test::make_frames(sc, nframes);
            const int at = (int)std::lround(theta / 2) % ngrid;
            std::vector<double> sum(ngrid, 0.0);
            float biggest = 0, talker = 0;
            for (int k = 1; k < nbin - 1; ++k) {
                std::vector<cd> R(nmic * nmic);
                for (int f = 0; f < nframes; ++f) {
                    const auto *x = fr.at(f, k);
                    for (int i = 0; i < nmic; ++i)
                        for (int j = 0; j < nmic; ++j)
                            R[i * nmic + j] += cd(x[i]) * std::conj(cd(x[j])) / (double)nframes;
                }
                auto Rf = ssltest::to_float(R);
                for (int g = 0; g < ngrid; ++g) {
                    const float v = flush(s.get(), Rf.data(), k, g);
                    sum[g] += v;
                    biggest = std::max(biggest, v);
                    if (g == at)
                        talker = std::max(talker, v);
                }
            }
            const int best = (int)(std::max_element(sum.begin(), sum.end()) - sum.begin());
            EXPECT_LE(std::fabs(std::remainder(2.0 * best - theta, 360.0)), 5.0) << "peak at " << 2 * best;
            EXPECT_GE(talker, room ? 3.0f : 20.0f);
            EXPECT_LE(biggest, 2 * talker + 2) << "a single term of " << biggest;
        }
}

} // namespace

} // namespace dnmspec_test
