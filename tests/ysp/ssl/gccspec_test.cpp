/*
 * Checks the gccspec, pair and ml direction scorers against geometry computed in double precision,
 * and checks their variants against each other. An estimator is created for a number of bins,
 * microphones and grid points, start fills the steering of one grid point, and the flush calls
 * then score one bin at a time. Frame keeps one spectrum in channel-major and bin-major order, so
 * both layouts are scored from equal input. The last test builds its estimators from configuration
 * text through ysp_aspec, sums the scores over bins and frames, and expects the peak at the
 * simulated source.
 */
#include "ysp/ssl/gccspec.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/cfg_tree.h"
#include "tests/support/scene.h"
#include "tests/ysp/ssl/arrays.h"
#include "ysp/ssl/aspec.h"
#include "ysp/ssl/gccspec2.h"

namespace gccspec_test {

namespace {

using ssltest::kMic4;
using ssltest::kMic5;
using ssltest::rows;

using ysp_test::cdouble;



// Copies the first nmic rows into the form the scene helper takes, so the reference geometry uses
// the same coordinates as the estimator. Every row needs at least three floats.
std::vector<ysp_test::Position> positions(float **mic, int nmic)
{
    std::vector<ysp_test::Position> p;
    for (int m = 0; m < nmic; ++m)
        p.push_back({mic[m][0], mic[m][1], mic[m][2]});
    return p;
}

// A failed ASSERT returns from the test at once, so the C objects are held in unique_ptr with
// these deleters and are still released on that path.
struct GccDel {
    void operator()(ysp_gccspec_t *s) const { ysp_gccspec_delete(s); }
};
struct Gcc2Del {
    void operator()(ysp_gccspec2_t *s) const { ysp_gccspec2_delete(s); }
};
struct NGcc2Del {
    void operator()(ysp_ngccspec2_t *s) const { ysp_ngccspec2_delete(s); }
};

/* One frame in both layouts, filled per (mic, bin). */
struct Frame {
    int nmic, nbin;
    std::vector<ysp_complex_t> ch, bin;
    std::vector<ysp_complex_t *> chp, binp;
    // chp and binp point into ch and bin, so a copied Frame would still point at the storage of
    // the one it came from. With 4 microphones and 161 bins, microphone 2 at bin 7 is ch[2 * 161 +
    // 7] = ch[329] and bin[7 * 4 + 2] = bin[30].
    Frame(int nmic_, int nbin_) : nmic(nmic_), nbin(nbin_), ch(nmic_ * nbin_), bin(nmic_ * nbin_)
    {
        for (int m = 0; m < nmic; ++m)
            chp.push_back(&ch[(size_t)m * nbin]);
        for (int k = 0; k < nbin; ++k)
            binp.push_back(&bin[(size_t)k * nmic]);
    }
    // Writes through both pointer tables; changing only one would make the layout comparisons fail
    // for reasons that have nothing to do with the estimators.
    void set(int m, int k, ysp_complex_t v) { chp[m][k] = binp[k][m] = v; }
    // Sum of squared magnitudes over the microphones of one bin. The tests pass it as the power by
    // which the normalised scores are divided.
    float power(int k) const
    {
        float p = 0;
        for (int m = 0; m < nmic; ++m)
            p += binp[k][m].a * binp[k][m].a + binp[k][m].b * binp[k][m].b;
        return p;
    }
};

// 161 bins belong to a frame of 2 * (161 - 1) = 320 points, which puts the bins 50 Hz apart at
// this rate.
const int kRate = 16000, kNbin = 161;
const float kSpeed = 340.0f;

TEST(Gccspec, SteeringMatchesDoublePrecisionGeometry)
{
    const struct {
        float theta, phi;
    } dirs[] = {{0, 0}, {37, 0}, {123.4f, 15}, {271, -40}, {359, 80}};
    for (int array = 0; array < 2; ++array) {
        auto mic = array ? rows(kMic5) : rows(kMic4);
        int nmic = (int)mic.size();
        std::unique_ptr<ysp_gccspec_t, GccDel> s(ysp_gccspec_new(kNbin, nmic, 5));
        ASSERT_NE(s, nullptr);
        ysp_test::Scene scene;
        scene.mics = positions(mic.data(), nmic);
        scene.rate = kRate;
        scene.wins = 2 * (kNbin - 1);
        scene.speed = kSpeed;
        for (int g = 0; g < 5; ++g) {
            ASSERT_EQ(ysp_gccspec_start(s.get(), mic.data(), kRate, g, kSpeed, dirs[g].theta, dirs[g].phi), 0);
            for (int k = 0; k < kNbin; ++k) {
                std::vector<cdouble> a =
                    ysp_test::steering(scene, dirs[g].theta, dirs[g].phi, ysp_test::bin_omega(scene, k));
                for (int m = 0; m < nmic; ++m) {
                    // Dividing by sqrt(nmic) gives the steering vector unit norm: with four
                    // microphones every element has magnitude 0.5. The first and last bins are
                    // expected to hold zeros instead, so they add nothing to a score.
                    cdouble want = (k == 0 || k == kNbin - 1) ? 0.0 : a[m] / std::sqrt((double)nmic);
                    const ysp_complex_t &got = s->steer[g][k][m];
                    ASSERT_NEAR(got.a, want.real(), 1e-6) << array << " g=" << g << " k=" << k << " m=" << m;
                    ASSERT_NEAR(got.b, want.imag(), 1e-6) << array << " g=" << g << " k=" << k << " m=" << m;
                }
            }
        }
        // Reset has to clear the steering that start wrote. Grid point 2 at bin 80 is the sample
        // taken.
        ysp_gccspec_reset(s.get());
        for (int m = 0; m < nmic; ++m)
            EXPECT_EQ(s->steer[2][80][m].a, 0.0f);
    }
}

// Pair steering is e^(-j omega (tau_i - tau_j)), one element per pair. It has magnitude one, with
// no division by the number of microphones. The pair list is made of float rows whose entries are
// cut to integers before they index a microphone.
TEST(Gccspec2, PairSteeringMatchesDoublePrecisionGeometry)
{
    auto mic = rows(kMic5);
    float p[4][2] = {{0, 1}, {4, 2}, {3, 0}, {1.7f, 3.2f}}; // the last one truncates to (1, 3)
    float *pairs[4] = {p[0], p[1], p[2], p[3]};
    // The arguments are bins, microphones, pairs and grid points, in that order.
    std::unique_ptr<ysp_gccspec2_t, Gcc2Del> s(ysp_gccspec2_new(kNbin, 5, 4, 2));
    ASSERT_NE(s, nullptr);
    ysp_test::Scene scene;
    scene.mics = positions(mic.data(), 5);
    scene.wins = 2 * (kNbin - 1);
    for (int g = 0; g < 2; ++g) {
        float theta = g ? 200.5f : 33.0f, phi = g ? 25.0f : 0.0f;
        // Here the grid index comes last, while ysp_gccspec_start takes it right after the rate.
        ASSERT_EQ(ysp_gccspec2_start(s.get(), mic.data(), kRate, pairs, kSpeed, theta, phi, g), 0);
        for (int k = 0; k < kNbin; ++k)
            for (int q = 0; q < 4; ++q) {
                int i = (int)p[q][0], j = (int)p[q][1];
                double dt = ysp_test::delay(scene.mics[i], theta, phi, kSpeed) -
                            ysp_test::delay(scene.mics[j], theta, phi, kSpeed);
                // The order of the pair sets the sign. At bin 80, which is 4000 Hz, a delay
                // difference of 62.5 microseconds is a quarter of a period, so the element becomes
                // e^(-j pi/2), or (0, -1). Swapping i and j would give (0, 1).
                cdouble want = (k == 0 || k == kNbin - 1)
                                   ? 0.0
                                   : std::exp(cdouble(0, -ysp_test::bin_omega(scene, k) * dt));
                ASSERT_NEAR(s->steer[g][k][q].a, want.real(), 1e-6) << g << " " << k << " " << q;
                ASSERT_NEAR(s->steer[g][k][q].b, want.imag(), 1e-6) << g << " " << k << " " << q;
            }
    }
}

/* Fixture: gccspec and ml over kMic5 at eight directions, and a frame equal
 * to the steering vector of direction 3 times a complex gain. */
class SignalScores : public ::testing::Test {
  protected:
    static const int ngrid = 8, nmic = 5, match = 3;
    std::vector<float *> mic = rows(kMic5);
    std::unique_ptr<ysp_gccspec_t, GccDel> s{ysp_gccspec_new(kNbin, nmic, ngrid)};
    Frame f{nmic, kNbin};

    // Runs before each test of the fixture. A fatal failure here makes the framework skip the test
    // body, so the bodies can use s without checking it again.
    void SetUp() override
    {
        ASSERT_NE(s, nullptr);
        // The directions differ in both angles: grid point 0 is (2, -10) and the matching grid
        // point 3 is (137, 5) degrees.
        for (int g = 0; g < ngrid; ++g)
            ASSERT_EQ(ysp_gccspec_start(s.get(), mic.data(), kRate, g, kSpeed, 45.0f * g + 2.0f, 5.0f * g - 10.0f), 0);
        const std::complex<float> gain(0.3f, -1.7f);
        for (int k = 0; k < kNbin; ++k)
            for (int m = 0; m < nmic; ++m) {
                std::complex<float> a(s->steer[match][k][m].a, s->steer[match][k][m].b);
                // Steering is zero in the first and last bins, so a * gain would leave them
                // silent. The bare gain keeps their power above zero, about 5 * 2.98 = 14.9, and a
                // score of 0 there then comes from the steering and not from an empty input.
                std::complex<float> x = k == 0 || k == kNbin - 1 ? gain : a * gain;
                f.set(m, k, {x.real(), x.imag()});
            }
    }
    // One entry to the four single-direction forms. The pointer table has to match the form
    // chosen: k and k2 read channel-major rows, k3 and k4 read bin-major rows. The position rows
    // and the two matrix arguments are null because these calls need just the spectrum and the
    // stored steering.
    float gcc(int k, int g, float p, bool bin_major = false, bool quick = false)
    {
        auto fn = bin_major ? (quick ? ysp_gccspec_flush_spec_k4 : ysp_gccspec_flush_spec_k3)
                            : (quick ? ysp_gccspec_flush_spec_k2 : ysp_gccspec_flush_spec_k);
        return fn(s.get(), nullptr, bin_major ? f.binp.data() : f.chp.data(), nullptr, nullptr, k, g, p, 0);
    }
};

// The score is |a^H x| / sqrt(P) with a of unit norm, so by the Cauchy-Schwarz inequality it
// cannot exceed 1, and it reaches 1 when x is a multiple of a. In the matching direction |a^H x|
// is |gain| and P is |gain|^2, about 2.98. The small margins cover float rounding.
TEST_F(SignalScores, MatchScoresOneAndOtherDirectionsAtMostOne)
{
    for (int k = 1; k < kNbin - 1; ++k) {
        float p = f.power(k);
        EXPECT_NEAR(gcc(k, match, p), 1.0f, 1e-6f) << k;
        for (int g = 0; g < ngrid; ++g)
            EXPECT_LE(gcc(k, g, p), 1.0f + 1e-6f) << k << " " << g;
    }
    // Low bins cannot tell directions apart; high ones can.
    EXPECT_LT(gcc(120, match + 1, f.power(120)), 0.9f);
    // Bins 0 and nbin-1 carry no steering.
    EXPECT_EQ(gcc(0, match, 2.0f), 0.0f);
    EXPECT_EQ(gcc(kNbin - 1, match, 2.0f), 0.0f);
}

TEST_F(SignalScores, LayoutsAgreeAndQuickIgnoresPower)
{
    for (int k = 0; k < kNbin; ++k)
        for (int g = 0; g < ngrid; ++g) {
            float p = f.power(k);
            // Equality is exact, so both layouts have to add their terms in the same order.
            // Reordering the sum in one form alone could change the last bit and fail here.
            ASSERT_EQ(gcc(k, g, p, true), gcc(k, g, p)) << k << " " << g;
            float q = gcc(k, g, p, false, true);
            ASSERT_EQ(gcc(k, g, p, true, true), q);
            // The quick forms give the same bits for a power of 0, for 123 and for the true power,
            // so a caller that uses them can skip computing it.
            ASSERT_EQ(gcc(k, g, 0.0f, false, true), q);
            ASSERT_EQ(gcc(k, g, 123.0f, true, true), q);
            if (k > 0 && k < kNbin - 1) { // quick = |y|^2 = P * normalised^2
                // The tolerance grows with the power. In the matching direction p and q are both
                // about 2.98, which allows an error of about 3e-5.
                ASSERT_NEAR(q, p * gcc(k, g, p) * gcc(k, g, p), 1e-5f * p);
            }
        }
}

TEST_F(SignalScores, ArrayFormsMatchPerBinForms)
{
    using arr_f = int (*)(ysp_gccspec_t *, float **, ysp_complex_t **, ysp_complex_t *, ysp_complex_t *, int,
                          int, float *, float, float);
    // The array forms take a number of directions and an output array where the single forms take
    // a grid index. They return 0 and score grid points 0 to n - 1.
    const struct {
        arr_f fn;
        bool bin_major, quick;
    } forms[] = {{ysp_gccspec_flush_spec_k_2, false, false},
                 {ysp_gccspec_flush_spec_k2_2, false, true},
                 {ysp_gccspec_flush_spec_k3_2, true, false},
                 {ysp_gccspec_flush_spec_k4_2, true, true}};
    for (const auto &c : forms)
        for (int k = 0; k < kNbin; ++k) {
            float p = f.power(k);
            // The extra slot guards against a write past the end. Scores are magnitudes or
            // squares, so -5 cannot be mistaken for one.
            float out[ngrid + 1];
            out[ngrid] = -5.0f;
            ASSERT_EQ(c.fn(s.get(), nullptr, c.bin_major ? f.binp.data() : f.chp.data(), nullptr, nullptr, k,
                           ngrid, out, p, 0),
                      0);
            EXPECT_EQ(out[ngrid], -5.0f); // n directions, no more
            for (int g = 0; g < ngrid; ++g) {
                float want = gcc(k, g, p, c.bin_major, c.quick);
                // Quick results must match bit for bit. The normalised ones may differ by one step
                // of float precision, about 1.2e-7 near 1, because multiplying by a reciprocal can
                // round differently from dividing.
                if (c.quick)
                    ASSERT_EQ(out[g], want) << k << " " << g;
                else // the reciprocal of the power is formed once
                    ASSERT_LE(std::fabs(out[g] - want), std::nextafter(want, INFINITY) - want) << k << " " << g;
            }
        }
}

TEST_F(SignalScores, MlIsTheLogOfTheComplement)
{
    for (int k = 1; k < kNbin - 1; k += 3)
        for (int g = 0; g < ngrid; ++g) {
            // In the matching direction 1 - score is almost nothing but rounding, so its logarithm
            // has no stable value to compare.
            if (g == match)
                continue;
            float p = f.power(k);
            // A normalised score of 0.9 becomes -log(0.1), about 2.303, and a score of 0 becomes
            // 0. The subtraction is done in double to keep the digits of the reference.
            double want = -std::log(1.0 - (double)gcc(k, g, p));
            float got = ysp_ml_flush_spec_k(s.get(), nullptr, f.chp.data(), nullptr, nullptr, k, g, p, 0);
            ASSERT_NEAR(got, want, 1e-6 * std::fabs(want) + 1e-7) << k << " " << g;
            ASSERT_EQ(ysp_ml_flush_spec_k2(s.get(), nullptr, f.binp.data(), nullptr, nullptr, k, g, p, 0), got);
        }
}

TEST(Ml, ExactMatchIsInfinite)
{
    // Microphones at the origin: every steering element is exactly 1/2.
    float z[4][3] = {};
    auto mic = rows(z);
    // The ml object is released by the gccspec deleter, and the fixture above passes a gccspec
    // object to the ml scorers, so the two types are interchangeable here.
    std::unique_ptr<ysp_ml_t, GccDel> s(ysp_ml_new(kNbin, 4, 1));
    ASSERT_EQ(ysp_ml_start(s.get(), mic.data(), kRate, 0, kSpeed, 30.0f, 0.0f), 0);
    EXPECT_EQ(s->steer[0][7][2].a, 0.5f);
    Frame f(4, kNbin);
    for (int m = 0; m < 4; ++m)
        f.set(m, 7, {1.0f, 0.0f});
    // The values are powers of two, so nothing is rounded: the product is 4 * 0.5 = 2, the root of
    // the power is 2, the score is exactly 1, and -log(0) is positive infinity.
    float got = ysp_ml_flush_spec_k(s.get(), nullptr, f.chp.data(), nullptr, nullptr, 7, 0, 4.0f, 0);
    EXPECT_TRUE(std::isinf(got) && got > 0) << got;
}

/* A pair list over kMic4 and the spectrum of a plane wave from direction
 * (theta, phi) with the pair estimators' own sign convention. */
struct PairCase {
    std::vector<float *> mic = rows(kMic4);
    float p[6][2] = {{0, 1}, {0, 2}, {0, 3}, {1, 2}, {1, 3}, {2, 3}};
    // These point into p of this same object, so a copied PairCase would keep using the pairs of
    // the original.
    float *pairs[6] = {p[0], p[1], p[2], p[3], p[4], p[5]};
    Frame f{4, kNbin};
    void wave(double theta, double phi)
    {
        ysp_test::Scene scene;
        scene.mics = positions(mic.data(), 4);
        scene.wins = 2 * (kNbin - 1);
        for (int k = 0; k < kNbin; ++k) {
            auto a = ysp_test::steering(scene, theta, phi, ysp_test::bin_omega(scene, k));
            for (int m = 0; m < 4; ++m) {
                // The gain has magnitude one, since 0.64 + 0.36 = 1, and it cancels in the product
                // of one channel with the conjugate of another. Pair scores therefore do not
                // depend on it.
                cdouble x = a[m] * cdouble(0.8, 0.6);
                f.set(m, k, {(float)x.real(), (float)x.imag()});
            }
        }
    }
};

TEST(PairScores, MatchingPhaseScoresOnePerPair)
{
    PairCase c;
    std::unique_ptr<ysp_gccspec2_t, Gcc2Del> g2(ysp_gccspec2_new(kNbin, 4, 6, 2));
    std::unique_ptr<ysp_ngccspec2_t, NGcc2Del> n2(ysp_ngccspec2_new(kNbin, 4, 6, 2));
    for (int g = 0; g < 2; ++g) {
        float theta = g ? 90.0f : 57.0f; // 90: pair (0, 2) is perpendicular and its phase exactly 0
        ASSERT_EQ(ysp_gccspec2_start(g2.get(), c.mic.data(), kRate, c.pairs, kSpeed, theta, 0, g), 0);
        ASSERT_EQ(ysp_ngccspec2_start(n2.get(), c.mic.data(), kRate, c.pairs, kSpeed, theta, 0, g), 0);
    }
    // The wave comes from direction 0 of the two estimators, so the scores that follow use grid
    // index 0.
    c.wave(57.0, 0.0);
    for (int k = 1; k < kNbin - 1; ++k) {
        // Each of the six pairs adds the cosine of its remaining phase, which is 1 when the
        // steering cancels the phase of the wave.
        EXPECT_NEAR(ysp_gccspec2_flush_spec_k(g2.get(), c.pairs, c.f.chp.data(), nullptr, nullptr, k, 0, 0, 0), 6.0f, 6e-6f);
        // tanh of sqrt|u| magnifies the rounding left in u: about 1e-3 per pair.
        EXPECT_NEAR(ysp_ngccspec2_flush_spec_k(n2.get(), c.pairs, c.f.chp.data(), nullptr, nullptr, k, 0, 0, 0), 6.0f, 2e-2f);
    }
    // One pair whose phase difference is exactly what direction 1 says.
    float *one[1] = {c.p[1]};
    // The one-pair objects keep the 90 degree direction at grid index 0, the only one they have.
    std::unique_ptr<ysp_gccspec2_t, Gcc2Del> g1(ysp_gccspec2_new(kNbin, 4, 1, 1));
    std::unique_ptr<ysp_ngccspec2_t, NGcc2Del> n1(ysp_ngccspec2_new(kNbin, 4, 1, 1));
    ASSERT_EQ(ysp_gccspec2_start(g1.get(), c.mic.data(), kRate, one, kSpeed, 90.0f, 0, 0), 0);
    ASSERT_EQ(ysp_ngccspec2_start(n1.get(), c.mic.data(), kRate, one, kSpeed, 90.0f, 0, 0), 0);
    for (int k = 0; k < kNbin; ++k) {
        // Equal values on both microphones give a phase difference of exactly zero, and 3 + 4j has
        // magnitude exactly 5, so normalising adds no rounding and the scores can be compared with
        // 1 exactly. This overwrites the plane wave, so it has to follow the six-pair checks.
        c.f.set(0, k, {3.0f, 4.0f});
        c.f.set(2, k, {3.0f, 4.0f});
    }
    for (int k = 1; k < kNbin - 1; ++k) {
        EXPECT_EQ(ysp_gccspec2_flush_spec_k2(g1.get(), one, c.f.binp.data(), nullptr, nullptr, k, 0, 0, 0), 1.0f);
        EXPECT_EQ(ysp_ngccspec2_flush_spec_k2(n1.get(), one, c.f.binp.data(), nullptr, nullptr, k, 0, 0, 0), 1.0f);
    }
    // Bins 0 and nbin-1: no steering and no alpha, so 0 and 1 per pair.
    for (int k : {0, kNbin - 1}) {
        EXPECT_EQ(ysp_gccspec2_flush_spec_k(g2.get(), c.pairs, c.f.chp.data(), nullptr, nullptr, k, 0, 0, 0), 0.0f);
        EXPECT_EQ(ysp_ngccspec2_flush_spec_k(n2.get(), c.pairs, c.f.chp.data(), nullptr, nullptr, k, 0, 0, 0), 6.0f);
    }
}

TEST(PairScores, LayoutsAgree)
{
    PairCase c;
    c.wave(200.0, 10.0);
    // One microphone changes per bin, for example microphone 2 at bin 6. The arguments are read
    // before set writes, so the new value is built from the old one.
    for (int k = 0; k < kNbin; ++k) // disturb the plane wave so every term differs
        c.f.set(k % 4, k, {c.f.chp[k % 4][k].a * 0.5f, c.f.chp[k % 4][k].b + 0.25f});
    std::unique_ptr<ysp_gccspec2_t, Gcc2Del> g2(ysp_gccspec2_new(kNbin, 4, 6, 3));
    std::unique_ptr<ysp_ngccspec2_t, NGcc2Del> n2(ysp_ngccspec2_new(kNbin, 4, 6, 3));
    for (int g = 0; g < 3; ++g) {
        ASSERT_EQ(ysp_gccspec2_start(g2.get(), c.mic.data(), kRate, c.pairs, kSpeed, 100.0f * g, 10, g), 0);
        ASSERT_EQ(ysp_ngccspec2_start(n2.get(), c.mic.data(), kRate, c.pairs, kSpeed, 100.0f * g, 10, g), 0);
    }
    for (int k = 1; k < kNbin - 1; ++k)
        for (int g = 0; g < 3; ++g) {
            float a = ysp_gccspec2_flush_spec_k(g2.get(), c.pairs, c.f.chp.data(), nullptr, nullptr, k, g, 0, 0);
            // The last two arguments are 9 here and 0 in the call above, so equal results also
            // show that neither of them affects a pair score.
            ASSERT_EQ(ysp_gccspec2_flush_spec_k2(g2.get(), c.pairs, c.f.binp.data(), nullptr, nullptr, k, g, 9, 9), a);
            ASSERT_LE(std::fabs(a), 6.0f);
            float b = ysp_ngccspec2_flush_spec_k(n2.get(), c.pairs, c.f.chp.data(), nullptr, nullptr, k, g, 0, 0);
            ASSERT_EQ(ysp_ngccspec2_flush_spec_k2(n2.get(), c.pairs, c.f.binp.data(), nullptr, nullptr, k, g, 9, 9), b);
            ASSERT_GE(b, 0.0f);
            ASSERT_LE(b, 6.0f);
        }
}

TEST(Ngccspec2, AlphaIsFilledOnTheFirstStartAfterReset)
{
    PairCase c;
    std::unique_ptr<ysp_ngccspec2_t, NGcc2Del> s(ysp_ngccspec2_new(kNbin, 4, 6, 2));
    // Expects alpha to be speed * 10 / (rate * distance) in every inner bin and 0 in the first and
    // last. A pair 0.05 m apart gets 3400 / 800 = 4.25, and doubling the distance halves it to
    // 2.125. scale says which geometry alpha should reflect.
    auto check = [&](float scale) {
        for (int q = 0; q < 6; ++q) {
            const float *a = kMic4[(int)c.p[q][0]], *b = kMic4[(int)c.p[q][1]];
            double d = scale * std::hypot(a[0] - b[0], a[1] - b[1], a[2] - b[2]);
            double want = kSpeed * 10.0 / (kRate * d);
            EXPECT_EQ(s->alpha[0][q], 0.0f);
            EXPECT_EQ(s->alpha[kNbin - 1][q], 0.0f);
            for (int k = 1; k < kNbin - 1; ++k)
                ASSERT_NEAR(s->alpha[k][q], want, 1e-6 * want) << q << " " << k;
        }
    };
    ASSERT_EQ(ysp_ngccspec2_start(s.get(), c.mic.data(), kRate, c.pairs, kSpeed, 0, 0, 0), 0);
    EXPECT_EQ(s->alpha_ready, 1u);
    check(1.0f);
    // Doubling all coordinates doubles every pair distance, so an alpha computed from these rows
    // differs from the first by a factor of two.
    float wide[4][3];
    for (int m = 0; m < 4; ++m)
        for (int j = 0; j < 3; ++j)
            wide[m][j] = 2.0f * kMic4[m][j];
    auto wmic = rows(wide);
    ASSERT_EQ(ysp_ngccspec2_start(s.get(), wmic.data(), kRate, c.pairs, kSpeed, 10, 0, 1), 0);
    check(1.0f); // a later start only steers
    // Reset clears the steering and the ready flag. The flag is what makes the next start compute
    // alpha again, so switching to another geometry needs a reset first.
    ysp_ngccspec2_reset(s.get());
    EXPECT_EQ(s->alpha_ready, 0u);
    EXPECT_EQ(s->steer[1][50][2].a, 0.0f);
    check(1.0f); // reset leaves alpha as it was
    ASSERT_EQ(ysp_ngccspec2_start(s.get(), wmic.data(), kRate, c.pairs, kSpeed, 10, 0, 1), 0);
    check(2.0f);
}

/* Plane waves of the scene helper, through the dispatcher: the band sums
 * over bins 1 ... 158 of a 320-point frame peak at the source. */
TEST(PlaneWave, SignalKindsPeakAtTheSourceOnA360PointGrid)
{
    // The estimator takes its geometry from this text and the waves take theirs from kMic4. Both
    // must describe the same array, or the peak would move away from the source.
    const char *mics = "mic={ a=[0.035,0,0]; b=[0,0.035,0]; c=[-0.035,0,0]; d=[0,-0.035,0]; };"
                       "pairs_mic={ p=[0,1]; q=[0,2]; r=[0,3]; s=[1,2]; t=[1,3]; u=[2,3]; };";
    const struct {
        const char *flags;
    } kinds[] = {{""}, {"use_fftnbinfirst=1;"}, {"use_gccspec=0; use_ml=1;"}, {"use_gccspec=0; use_gccspec2=1;"},
                 {"use_gccspec=0; use_ngccspec2=1; use_fftnbinfirst=1;"}};
    const double sources[] = {37.0, 211.4};
    for (double theta : sources) {
        ysp_test::Scene scene;
        for (auto &m : kMic4)
            scene.mics.push_back({m[0], m[1], m[2]});
        scene.wins = 320;
        scene.sources.push_back({});
        scene.sources[0].theta = theta;
        scene.sensor_power = 0.01;
        scene.seed = 11;
        const int nframes = 3, nbin = 161;
        ysp_test::Frames fr = ysp_test::make_frames(scene, nframes);
        for (const auto &kind : kinds) {
            ysp_aspec_cfg_t cfg;
            ysp_aspec_cfg_init(&cfg);
            ysptest::CfgTree t(std::string("aspec={ ") + mics + kind.flags + " };");
            ASSERT_EQ(ysp_aspec_cfg_update_local(&cfg, t.section("aspec")), 0);
            ysp_aspec_t *a = ysp_aspec_new(&cfg, nbin, 360);
            ASSERT_NE(a, nullptr);
            for (int g = 0; g < 360; ++g)
                ASSERT_EQ(ysp_aspec_start(a, g, (float)g, 0.0f), 0);
            // The caller sets the number of active directions. The scoring loop below runs up to
            // this field.
            a->ngrid = 360;
            std::vector<double> sum(360, 0.0);
            for (int f = 0; f < nframes; ++f) {
                std::vector<ysp_complex_t *> x;
                const ysp_test::cfloat *base = cfg.use_fftnbinfirst ? fr.bin_major(f) : fr.channel_major(f);
                int nrow = cfg.use_fftnbinfirst ? nbin : 4, ncol = cfg.use_fftnbinfirst ? 4 : nbin;
                // There are 161 rows of 4 values in the bin-major layout and 4 rows of 161
                // otherwise. The cast relies on both complex types being a real float followed by
                // an imaginary one.
                for (int r = 0; r < nrow; ++r)
                    x.push_back((ysp_complex_t *)(base + (size_t)r * ncol));
                for (int k = 1; k <= 158; ++k) {
                    float p = 0;
                    for (int m = 0; m < 4; ++m)
                        p += std::norm(fr.at(f, k)[m]);
                    for (int g = 0; g < a->ngrid; ++g)
                        sum[g] += ysp_aspec_flush_spec_k(a, x.data(), nullptr, nullptr, k, g, p, 0.0f);
                }
            }
            // Grid point g was started at g degrees, so the index of the largest sum is itself the
            // azimuth.
            int best = (int)(std::max_element(sum.begin(), sum.end()) - sum.begin());
            // The remainder wraps the difference into -180 to 180, so a peak at 359 for a source
            // at 1 counts as 2 degrees off and not 358.
            double err = std::fabs(std::remainder(best - theta, 360.0));
            EXPECT_LE(err, 1.0) << kind.flags << " source " << theta << " peak " << best;
            // The object goes first and the configuration it was created from is cleaned
            // afterwards.
            ysp_aspec_delete(a);
            ysp_aspec_cfg_clean(&cfg);
        }
    }
}

} // namespace

} // namespace gccspec_test
