/*
 * Checks the synthetic microphone-array scenes that other tests can build on. A Scene holds
 * microphone positions, sources and noise powers; make_frames turns it into spectra with separate
 * speech, noise and mask, and make_pcm into interleaved samples. The expected phases, coherences
 * and delays are worked out here from the geometry, so an error in the helper is not repeated in
 * the check. Properties of random signals are compared as averages with tolerances.
 */
#include "tests/support/scene.h"

#include "tests/support/pi.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdlib>

namespace scene_test {

using namespace ysp_test;

namespace
{

using ysptest::kPi;

Scene tetra()
{
    Scene s;
    // The four positions do not lie in one plane, so both angles of a source affect the phases.
    // Microphone 0 is off the origin, so forgetting to subtract it would show.
    s.mics = {{0.01, -0.02, 0.0}, {0.05, 0.0, 0.01}, {0.0, 0.04, -0.02}, {-0.03, -0.01, 0.03}};
    s.rate = 16000;
    s.wins = 512;
    s.speed = 343;
    return s;
}

/* Phase of microphone m against microphone 0 for a plane wave from
 * (theta, phi), written out independently of the helper. */
double phase_diff(const Scene &s, int m, int k, double theta, double phi)
{
    const double th = theta / 180.0 * kPi, ph = phi / 180.0 * kPi;
    // Unit vector from the array towards the source, with theta as azimuth and phi as elevation.
    const double ux = std::cos(th) * std::cos(ph), uy = std::sin(th) * std::cos(ph),
                 uz = std::sin(ph);
    const Position &a = s.mics[m], &b = s.mics[0];
    // Positive when microphone m lies nearer the source than microphone 0 and so hears the wave
    // earlier, which gives a positive phase.
    const double dt = ((a.x - b.x) * ux + (a.y - b.y) * uy + (a.z - b.z) * uz) / s.speed;
    return 2 * kPi * s.rate * k / s.wins * dt;
}

} // namespace

TEST(Scene, TwoMicrophoneSteeringMatchesTheWorkedPhase)
{
    Scene s;
    s.mics = {{0, 0, 0}, {0.05, 0, 0}};
    s.wins = 1024;
    for (int k : {0, 1, 100, 512}) {
        const std::vector<cdouble> a = steering(s, 0, 0, bin_omega(s, k));
        EXPECT_NEAR(std::abs(a[0] - 1.0), 0, 1e-12);
        // One bin is 16000 / 1024 = 15.625 Hz wide, the microphones are 0.05 m apart and sound
        // travels at 340 m/s. Bin 100 is 1562.5 Hz, a phase of about 1.44 radians.
        const cdouble want = std::polar(1.0, 6.28318530717958 * k * 15.625 * 0.05 / 340);
        EXPECT_NEAR(std::abs(a[1] - want), 0, 1e-9) << "bin " << k;
    }
}

TEST(Scene, PlaneWaveFramesCarryTheAdvancingPhase)
{
    struct Dir {
        double theta, phi;
    };
    for (Dir d : {Dir{0, 0}, Dir{37, 0}, Dir{200, 25}, Dir{300, -40}}) {
        Scene s = tetra();
        s.sources = {{d.theta, d.phi}};
        const Frames fr = make_frames(s, 3);
        ASSERT_EQ(fr.nbin, 257);
        for (int f = 0; f < fr.nframes; ++f) {
            // Bin 0 is skipped because its phase difference is zero from any direction.
            for (int k = 1; k < fr.nbin; k += 17) {
                const cfloat *x = fr.at(f, k);
                for (int m = 1; m < fr.nmic; ++m) {
                    // Equals x[m] / x[0], which cancels the source's own amplitude and phase and
                    // leaves only the difference in travel.
                    const cdouble r =
                        cdouble(x[m]) * std::conj(cdouble(x[0])) / std::norm(cdouble(x[0]));
                    EXPECT_NEAR(std::abs(r - std::polar(1.0, phase_diff(s, m, k, d.theta, d.phi))),
                                0, 1e-5)
                        << d.theta << "/" << d.phi << " bin " << k << " mic " << m;
                }
                EXPECT_EQ(fr.mask_at(f, k), 1.0f);
            }
        }
    }
}

TEST(Scene, ChannelMajorIsTheTransposeOfBinMajor)
{
    Scene s = tetra();
    s.sources = {{45, 10}};
    s.diffuse_power = 0.5;
    s.sensor_power = 0.1;
    const Frames fr = make_frames(s, 2);
    for (int f = 0; f < 2; ++f)
        for (int m = 0; m < fr.nmic; ++m)
            for (int k = 0; k < fr.nbin; ++k) {
                // Both layouts hold the same value: one runs through the bins of a microphone, the
                // other through the microphones of a bin.
                ASSERT_EQ(fr.channel_major(f)[m * fr.nbin + k], fr.bin_major(f)[k * fr.nmic + m]);
                ASSERT_LT(std::abs(fr.at(f, k)[m] - (fr.speech_at(f, k)[m] + fr.noise_at(f, k)[m])),
                          1e-5f);
            }
}

/* The diffuse part's sample coherence over many frames follows J0 or
 * sin x/x of omega d / c, the functions written out here. */
TEST(Scene, DiffuseNoiseHasTheRequestedCoherence)
{
    for (Coherence kind : {Coherence::bessel_j0, Coherence::sinc}) {
        Scene s = tetra();
        s.coherence = kind;
        s.diffuse_power = 2.0;
        s.wins = 64;
        // The error of such an average falls roughly as 1 / sqrt(6000), about 0.013, which leaves
        // room within the 0.05 tolerance.
        const int nframes = 6000;
        const Frames fr = make_frames(s, nframes);
        for (int k : {0, 3, 9, 20, 32}) {
            const double w = 2 * kPi * s.rate * k / s.wins;
            for (int i = 0; i < fr.nmic; ++i) {
                // Starting at j = i includes each microphone paired with itself, where the
                // distance is 0 and the coherence must be 1.
                for (int j = i; j < fr.nmic; ++j) {
                    cdouble cross = 0;
                    double pi = 0, pj = 0;
                    for (int f = 0; f < nframes; ++f) {
                        const cdouble a = fr.noise_at(f, k)[i], b = fr.noise_at(f, k)[j];
                        cross += a * std::conj(b);
                        pi += std::norm(a);
                        pj += std::norm(b);
                    }
                    const Position &p = s.mics[i], &q = s.mics[j];
                    const double x = w / s.speed * std::hypot(p.x - q.x, p.y - q.y, p.z - q.z);
                    const double want = kind == Coherence::bessel_j0
                                            ? std::cyl_bessel_j(0.0, x)
                                            : (x == 0 ? 1 : std::sin(x) / x);
                    EXPECT_NEAR(pi / nframes, 2.0, 0.15) << "mic " << i << " bin " << k;
                    EXPECT_NEAR(cross.real() / std::sqrt(pi * pj), want, 0.05)
                        << i << "," << j << " bin " << k;
                    // Both models are real-valued, so any clear imaginary part would mean that the
                    // noise favours a direction.
                    EXPECT_NEAR(cross.imag() / std::sqrt(pi * pj), 0.0, 0.05)
                        << i << "," << j << " bin " << k;
                }
            }
        }
    }
}

TEST(Scene, MasksFollowSourcePresence)
{
    Scene s = tetra();
    // The last number is the share of bins in which the source is present. The count below
    // therefore expects about half of the 40 * 257 mask values above 0.5.
    s.sources = {{90, 0, 1.0, 0.5}};
    s.sensor_power = 1e-4;
    const Frames fr = make_frames(s, 40);
    int speech = 0;
    for (int f = 0; f < fr.nframes; ++f)
        for (int k = 0; k < fr.nbin; ++k) {
            const float m = fr.mask_at(f, k);
            ASSERT_GE(m, 0.0f);
            ASSERT_LE(m, 1.0f);
            speech += m > 0.5f;
        }
    EXPECT_NEAR((double)speech / (fr.nframes * fr.nbin), 0.5, 0.03);

    Scene later = s;
    later.sources[0].start = 0.16; /* frame 10 at 256-sample hops */
    const Frames lf = make_frames(later, 20);
    for (int k = 0; k < lf.nbin; ++k) {
        EXPECT_LT(lf.mask_at(9, k), 0.01f);
        // Delaying the start and asking for 20 frames instead of 40 must not change the speech in
        // frames where the source is already active.
        EXPECT_EQ(lf.speech_at(12, k)[0], fr.speech_at(12, k)[0]);
    }
    // Building the same scene twice gives identical values, so tests that use it are repeatable.
    EXPECT_EQ(make_frames(s, 40).mix, fr.mix);
}

/* A microphone 2 samples' travel along +x hears a wave from azimuth 0 two
 * samples early and one from 180 two samples late. */
TEST(Scene, PcmAppliesTheDelayInTime)
{
    Scene s;
    s.mics = {{0, 0, 0}, {2 * 340.0 / 16000, 0, 0}};
    for (double theta : {0.0, 180.0}) {
        s.sources = {{theta, 0, 1000.0 * 1000.0}};
        const Pcm p = make_pcm(s, 20000);
        ASSERT_EQ(p.pcm.size(), 40000u);
        // Samples by which microphone 1 is ahead of microphone 0, negative when it lags.
        const int lead = theta == 0 ? 2 : -2;
        double rms = 0;
        int worst = 0;
        // The margin of 10 at both ends keeps t + lead inside the buffer and leaves nsamples - 20
        // terms for the mean below.
        for (int t = 10; t + 10 < p.nsamples; ++t) {
            worst = std::max(worst, std::abs(p.pcm[2 * t + 1] - p.pcm[2 * (t + lead)]));
            rms += (double)p.pcm[2 * t] * p.pcm[2 * t];
        }
        // A difference of 1 is allowed because the samples are integers and each is rounded by
        // itself.
        EXPECT_LE(worst, 1) << theta;
        EXPECT_NEAR(std::sqrt(rms / (p.nsamples - 20)), 1000.0, 30.0);
    }
}

TEST(Scene, PcmDiffuseNoiseIsCoherentAtCloseSpacing)
{
    Scene s;
    // Spacings of 5 mm and 0.5 m from microphone 0. For the close pair, sin x / x is still about
    // 0.91 at 8000 Hz, the top of the band. For the far pair it first reaches zero at 340 Hz, so
    // most of the band adds almost nothing.
    s.mics = {{0, 0, 0}, {0.005, 0, 0}, {0.5, 0, 0}};
    s.coherence = Coherence::sinc;
    // The power is a mean square, so the root mean square checked below is 500.
    s.diffuse_power = 500.0 * 500.0;
    const Pcm p = make_pcm(s, 64000);
    double c01 = 0, c02 = 0, e0 = 0, e1 = 0, e2 = 0;
    for (int t = 0; t < p.nsamples; ++t) {
        const double a = p.noise[3 * t], b = p.noise[3 * t + 1], c = p.noise[3 * t + 2];
        c01 += a * b;
        c02 += a * c;
        e0 += a * a;
        e1 += b * b;
        e2 += c * c;
    }
    EXPECT_NEAR(std::sqrt(e0 / p.nsamples), 500.0, 25.0);
    /* Broadband correlation: the close pair stays near 1, the far one near 0. */
    EXPECT_GT(c01 / std::sqrt(e0 * e1), 0.9);
    EXPECT_LT(std::fabs(c02 / std::sqrt(e0 * e2)), 0.1);
}

} // namespace scene_test
