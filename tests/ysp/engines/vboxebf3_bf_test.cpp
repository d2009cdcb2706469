/*
 * Runs the beamforming, mask beamforming and trick1 functions hop by hop and compares spectra,
 * weights, counters and the step size left in cfg.bf.mu with values worked out separately. text()
 * joins a base configuration with a test's keys, a Stage is built from it, and fill() writes
 * random spectra and a mask into the arrays the engine record points at. Expected values come from
 * SimpleOracle, from a second beamformer object or from a scene whose speech and noise are known
 * apart. The random generators have fixed seeds, so a failure repeats. The last test uses a
 * constructed engine in place of a Stage.
 */
#include <gtest/gtest.h>
#include <math.h>

#include <complex>
#include <random>
#include <string>
#include <vector>

#include "tests/support/alloc_count.h"
#include "tests/support/beam_bound.h"
#include "tests/support/scene.h"
#include "tests/ysp/engines/vboxebf3_bf_fixture.h"
#include "tests/ysp/engines/vboxebf3_fixture.h"

namespace vboxebf3_bf_test {

/* The beamforming stage of the reference engine: its band limits, the fixed,
 * single-channel and covariance modes against naive double-precision
 * formulas and a scene, the estimator choice, the mask beamformer's scaling
 * and the trick1 fade. */

namespace {

using ysptest::EngineCfg;
using cd = std::complex<double>;

// Widens to double, so the expected values are computed at a higher precision than the float
// results they are held against.
cd val(const ysp_complex_t &v) { return cd(v.a, v.b); }

/* Complex Gaussian spectra on every microphone and a mask in [0.05, 0.95]. */
void fill(vb3bf::Stage &st, std::mt19937 &rng)
{
    // The arrays are overwritten in place and not resized, because st.e holds raw pointers into
    // them.
    std::normal_distribution<float> g;
    std::uniform_real_distribution<float> u(0.05f, 0.95f);
    for (auto &row : st.fft_rows)
        for (auto &v : row) v = {g(rng), g(rng)};
    for (float &m : st.bin_gain) m = u(rng);
}

// The extra keys are appended as text after the base configuration, so a caller can add whole
// sections such as covm as well as single values.
std::string text(int nmic, int wins, const EngineCfg &keys, const EngineCfg &bf = EngineCfg().set("use_mvdr", 1))
{
    EngineCfg c = vb3bf::base_cfg(ysp_test::ring(nmic, 0.05), wins, bf);
    c.text += keys.text;
    return c.text;
}

// Rounds down to a bin at a 16 kHz rate: with wins 512, 500 Hz gives 16 and 300 Hz gives 9 (from
// 9.6).
int bin(double hz, int wins) { return (int)(hz * wins / 16000.0); }

// With wins 1024 a clip_e of 8000 falls on the last bin, 512, while 9000 would fall on 576, past
// the 513 bins. Both must leave bins 0 and 512 at zero and every bin between them non-zero.
TEST(Vboxebf3Bf, FullBandClearsOnlyTheEdgeBins)
{
    struct Case {
        const char *mode;
        double clip_e;
    };
    for (const Case c : std::vector<Case>{{"", 8000}, {"", 9000}, {"use_fixtheta", 9000}, {"use_simple_bf", 8000},
                                          {"use_simple_bf", 9000}}) {
        EngineCfg k;
        k.set("clip_s", 0).set("clip_e", c.clip_e).set("trick1_clip_e", 9000).set("trick1_clip_e_e", 9000);
        /* Averaged noise of more frames than microphones: a noise of lower
         * rank would be nulled exactly, and so would the input. */
        k.set("trick1_entropy_clip_e", 9000).section("covm", EngineCfg().set("use_covhist", 0));
        if (*c.mode) k.set(c.mode, 1);
        vb3bf::Stage st(text(4, 1024, k));
        ASSERT_EQ(st.ret, 0) << c.mode;
        std::mt19937 rng(3);
        for (int f = 0; f < 8; ++f) {
            fill(st, rng);
            ysp_vboxebf3_feed_bf(&st.e, st.e.fft);
        }
        const int nbin = st.nbin;
        EXPECT_EQ(st.out[0].a, 0.0f);
        EXPECT_EQ(st.out[0].b, 0.0f);
        EXPECT_EQ(st.out[nbin - 1].a, 0.0f);
        EXPECT_EQ(st.out[nbin - 1].b, 0.0f);
        int zero = 0;
        for (int k2 = 1; k2 < nbin - 1; ++k2) zero += st.out[k2].a == 0.0f && st.out[k2].b == 0.0f;
        EXPECT_EQ(zero, 0) << c.mode << " " << c.clip_e;
        /* The trick1 and entropy bands past the last bin stay inside the spectrum. */
        ysp_vboxebf3_trick1(&st.e, st.e.out, nbin, 1);
        // Called for a silent and for a playing reference, because trick1 reads separate keys for
        // the two.
        ysp_vboxebf3_trick1(&st.e, st.e.out, nbin, 0);
    }
}

// With use_fixtheta the weights do not adapt, so the output must equal the initial beam applied to
// the masked microphones. No covariance estimator is created, and the flush counter must not move.
TEST(Vboxebf3Bf, FixedSteeringIsTheInitialBeamOfTheMaskedMicrophones)
{
    EngineCfg k;
    k.set("use_fixtheta", 1).set("clip_s", 500).set("clip_e", 3000).set("theta", 60);
    const int wins = 512;
    vb3bf::Stage st(text(4, wins, k));
    ASSERT_EQ(st.ret, 0);
    EXPECT_EQ(st.e.covm, nullptr);
    /* The weights from a beamformer of our own, steered the same way. */
    ysp_bf_t *ref = ysp_bf_new(&st.cfg.bf, wins);
    ASSERT_NE(ref, nullptr);
    // The angles repeat the theta key set above and a phi of 0; changing the key alone would make
    // the two beams differ.
    ysp_bf_update_ovec(ref, 60.0f, 0.0f);
    ysp_bf_init_w(ref);
    std::mt19937 rng(4);
    // 500 and 3000 Hz give bins 16 and 96. Both edges are excluded, so bins 17 to 95 carry output
    // and the rest must be zero.
    const int s = bin(500, wins), e = bin(3000, wins);
    for (int f = 0; f < 4; ++f) {
        fill(st, rng);
        const int count = st.e.bfflush_count;
        ysp_vboxebf3_feed_bf(&st.e, st.e.fft);
        EXPECT_EQ(st.e.bfflush_count, count);
        for (int k2 = 0; k2 < st.nbin; ++k2) {
            cd want = 0.0;
            if (k2 > s && k2 < e)
                for (int i = 0; i < 4; ++i)
                    want += std::conj(val(ref->w[k2][i])) * ((double)st.bin_gain[k2] * val(st.fft[i][k2]));
            EXPECT_NEAR(std::abs(val(st.out[k2]) - want), 0.0, 1e-5 * (1.0 + std::abs(want))) << "bin " << k2;
        }
    }
    ysp_bf_delete(ref);
}

/* The single-channel Wiener gain in double: accumulate while fewer than n0
 * frames were seen, divide on the n0-th, then average recursively. */
struct SimpleOracle {
    // S and N hold speech and noise power for each bin, first as sums and later as averages; n
    // counts the frames seen.
    std::vector<double> S, N;
    std::vector<int> n;
    explicit SimpleOracle(int nbin) : S(nbin), N(nbin), n(nbin) {}
    // With n0 = 100, calls 1 to 100 add up, call 101 divides the sums by 100 and leaves its own
    // powers out, and call 102 is the first recursive one. The gain needs only the ratio S / N, so
    // it is already usable while the two are still sums.
    cd step(int k, cd x, double m, double mu, int n0, double sa, double na, bool gate, double bf_alpha)
    {
        const cd xs = m * x;
        const double ps = std::norm(xs), pn = std::norm((1.0 - m) * x);
        if (n[k] < n0) {
            S[k] += ps;
            N[k] += pn;
        } else if (n[k] == n0) {
            // With n0 = 0 the first call lands here with empty sums, and dividing would give 0/0.
            if (n0 > 0) {
                S[k] /= n0;
                N[k] /= n0;
            }
        } else {
            S[k] = (1 - sa) * S[k] + sa * ps;
            N[k] = (1 - na) * N[k] + na * pn;
        }
        ++n[k];
        // The floor is written back to the state, so it also enters the next frame's average. It
        // keeps the ratio finite when the noise power is zero.
        if (N[k] < 1e-10) N[k] = 1e-10;
        const double r = S[k] / N[k];
        // A ratio of 3 with mu 1 gives 0.75; a larger mu lowers the gain.
        double g = r / (mu + r);
        // An open gate limits how far the gain can fall: with bf_alpha 0.6 a gain of 0.5 becomes
        // 0.4 + 0.6 * 0.5 = 0.7, and the lowest possible value is 0.4.
        if (gate) g = (1 - bf_alpha) + bf_alpha * g;
        // The gain is applied to the masked input, not to the raw one.
        return g * xs;
    }
};

// Compares the use_simple_bf path with SimpleOracle, once with the entropy gate closed and once
// with it held open by a threshold of 1000. refchannel 1 selects the microphone whose spectrum the
// oracle is given.
TEST(Vboxebf3Bf, SingleChannelAveragesFirstThenRecurses)
{
    const int wins = 512;
    for (bool gate : {false, true}) {
        EngineCfg k;
        k.set("use_simple_bf", 1).set("refchannel", 1).set("bfmu", 0.7).set("bfmu2", 1.3).set("bf_clip_e", 4000);
        k.set("bf_alpha", 0.6).set("mu_entropy_thresh", gate ? 1000 : 0);
        k.section("covm", EngineCfg().set("init_scovnf", 100).set("scov_alpha", 0.2).set("ncov_alpha", 0.05));
        vb3bf::Stage st(text(2, wins, k));
        ASSERT_EQ(st.ret, 0);
        // The values 0, 0.3 and 0.6 repeat over the bins, so an open gate scales the step size by
        // 1, 0.7 or 0.4 depending on the bin.
        for (int k2 = 0; k2 < st.nbin; ++k2) st.mask_mu[k2] = 0.3f * (float)(k2 % 3);
        SimpleOracle o(st.nbin);
        std::mt19937 rng(6);
        // 102 frames are the fewest that reach the recursive branch with init_scovnf 100.
        for (int f = 1; f <= 102; ++f) {
            fill(st, rng);
            std::vector<cd> x(st.nbin);
            for (int k2 = 0; k2 < st.nbin; ++k2) x[k2] = val(st.fft[1][k2]);
            ysp_vboxebf3_feed_bf(&st.e, st.e.fft);
            EXPECT_EQ(st.e.mu_entropy_count, gate ? 20 : 0);
            double worst = 0;
            for (int k2 = 1; k2 < st.nbin - 1; ++k2) {
                // bf_clip_e 4000 is bin 128: bins below it use bfmu, bin 128 and above use bfmu2.
                double mu = k2 < bin(4000, wins) ? 0.7 : 1.3;
                if (gate) mu *= 1.0 - st.mask_mu[k2];
                const cd want = o.step(k2, x[k2], st.bin_gain[k2], (float)mu, 100, 0.2, 0.05, gate, 0.6);
                // The 1e-3 keeps the relative error bounded where the expected output is close to
                // zero.
                worst = std::max(worst, std::abs(val(st.out[k2]) - want) / (1e-3 + std::abs(want)));
            }
            // Checks the first frame, the last summed one (100), the dividing one (101) and the
            // first recursive one (102). The oracle still has to step through all the frames
            // between, because it carries state.
            if (f == 1 || f >= 100) {
                EXPECT_LT(worst, 1e-4) << "frame " << f << " gate " << gate;
            }
        }
    }
}

// Covers the settings in which a count, a power or a step size of zero could end up as a divisor.
// Only finiteness is checked, not the value.
TEST(Vboxebf3Bf, SingleChannelStaysFinite)
{
    struct Case {
        const char *keys;
        bool silent; /* all-zero spectra */
    };
    const std::vector<Case> cases = {
        {"covm={init_scovnf=0;};", false}, /* nothing to average: no 0/0 on the first frame */
        {"covm={init_scovnf=-1;};", false},
        {"covm={init_scovnf=0;};", true},
        {"bfmu=0;bfmu2=0;", true}, /* a zero step on a zero ratio */
    };
    for (const Case &c : cases) {
        EngineCfg k;
        k.set("use_simple_bf", 1).text += c.keys;
        vb3bf::Stage st(text(2, 512, k));
        ASSERT_EQ(st.ret, 0);
        std::mt19937 rng(8);
        for (int f = 0; f < 3; ++f) {
            fill(st, rng);
            if (c.silent)
                for (auto &row : st.fft_rows) std::fill(row.begin(), row.end(), ysp_complex_t{0, 0});
            ysp_vboxebf3_feed_bf(&st.e, st.e.fft);
            // Bad bins are counted first, so a failure prints one line per frame and not one per
            // bin.
            int bad = 0;
            for (const auto &v : st.out) bad += !std::isfinite(v.a) || !std::isfinite(v.b);
            EXPECT_EQ(bad, 0) << c.keys << " frame " << f;
        }
    }
}

/* The entropy gate opens (count = mu_entropy_cnt) on a low-entropy frame
 * while the reference is silent, and only a positive threshold has one; the
 * step size of the last bin is left in the shared "bf" section. */
TEST(Vboxebf3Bf, EntropyGateScalesTheStepSizeOnlyWithAPositiveThreshold)
{
    struct Case {
        double thresh;
        int sp_sil;
        int count_before, count_after;
        double mu_factor;
    };
    const std::vector<Case> cases = {
        {0, 1, 0, 0, 1.0},    {-1, 1, 0, 0, 1.0}, /* no gate: the count stays */
        {20, 1, 3, 7, 0.75},  /* 19.446 < 20: open, mu x (1 - mask_mu) */
        {19, 1, 3, 2, 0.75},  /* not below: runs down, still open */
        {20, 0, 3, 2, 0.75},  /* the reference plays: runs down */
        {20, 0, 1, 0, 1.0},   /* ... and closes */
    };
    for (const Case &c : cases) {
        EngineCfg k;
        k.set("mu_entropy_thresh", c.thresh).set("mu_entropy_cnt", 7).set("bfmu", 0.5).set("bfmu2", 2);
        k.set("bf_clip_e", 2000).set("clip_e", 6000).set("echo_bfmu2", 3);
        const int wins = 1024;
        vb3bf::Stage st(text(4, wins, k));
        ASSERT_EQ(st.ret, 0);
        st.e.sp_sil = c.sp_sil;
        st.e.echo_enable = 0; /* the band rule either way */
        st.e.mu_entropy_count = c.count_before;
        // The band ends below bin 384, so bin 383 is the last one processed and its step size is
        // what remains in cfg.bf.mu. It lies above bf_clip_e (bin 128), so the base value is bfmu2
        // = 2, and an open gate gives 2 * (1 - 0.25) = 1.5.
        const int last = bin(6000, wins) - 1;
        st.mask_mu[last] = 0.25f;
        /* The masked reference is zero: the entropy of an empty band. */
        std::fill(st.bin_gain.begin(), st.bin_gain.end(), 0.0f);
        ysp_vboxebf3_feed_bf(&st.e, st.e.fft);
        EXPECT_EQ(st.e.mu_entropy_count, c.count_after) << c.thresh << " " << c.sp_sil;
        EXPECT_FLOAT_EQ(st.cfg.bf.mu, (float)(2.0 * c.mu_factor)) << c.thresh << " " << c.sp_sil;
        /* With the count run out, no scaling. */
        st.e.mu_entropy_count = 0;
        // With the threshold at zero the low-entropy frame cannot open the gate again. The second
        // hop must return to 2, which shows that the step size is derived afresh and not scaled on
        // top of the last one.
        st.cfg.mu_entropy_thresh = 0;
        ysp_vboxebf3_feed_bf(&st.e, st.e.fft);
        EXPECT_FLOAT_EQ(st.cfg.bf.mu, 2.0f);
    }
}

/* The step size by band, echo period and mask gate, read back from the
 * shared "bf" section after the hop (the last bin's), and the input the
 * beam is applied to: the speech vector or the raw microphones. */
TEST(Vboxebf3Bf, StepSizeAndInputOfTheCovarianceBeam)
{
    struct Case {
        int sp_sil, echo_enable;
        double gf_bfmu_thresh, mask, bf_clip_e;
        const char *keys;
        float mu;
        // True when the weights act on the microphones times the mask, false when they act on the
        // raw microphones.
        bool speech_input;
    };
    // The bin read back is 191. A bf_clip_e of 7000 (bin 224) puts it in the lower band, 2000 (bin
    // 64) in the upper one. In an echo period the smaller step, 3, needs both the lower band and a
    // mask that passes the gate. The input choice follows sp_sil alone: the row with cancellation
    // off has the ordinary step size but still the speech vector.
    const std::vector<Case> cases = {
        {1, 1, -1, 0.7, 7000, "", 0.5f, false},
        {1, 1, -1, 0.7, 2000, "", 2.0f, false},
        {0, 1, -1, 0.3, 7000, "", 3.0f, true},  /* echo: its own steps, no gate */
        {0, 1, 0.5, 0.3, 7000, "", 4.0f, true}, /* the mask does not pass the gate */
        {0, 1, 0.5, 0.7, 7000, "", 3.0f, true},
        {0, 1, 0.5, 0.7, 2000, "", 4.0f, true},
        {0, 0, 0.5, 0.3, 7000, "", 0.5f, true}, /* cancellation off: no echo period */
        {1, 1, -1, 0.7, 7000, "use_fftsbf=1;", 0.5f, true},
        {0, 1, -1, 0.7, 7000, "use_efftsbf=0;", 3.0f, false},
    };
    const int wins = 512, last = bin(6000, wins) - 1;
    for (const Case &c : cases) {
        EngineCfg k;
        k.set("mu_entropy_thresh", 0).set("clip_e", 6000).set("bf_clip_e", c.bf_clip_e).set("bfmu", 0.5);
        k.set("bfmu2", 2).set("echo_bfmu", 3).set("echo_bfmu2", 4).set("gf_bfmu_thresh", c.gf_bfmu_thresh);
        k.section("covm", EngineCfg().set("use_covhist", 0)).text += c.keys;
        vb3bf::Stage st(text(4, wins, k));
        ASSERT_EQ(st.ret, 0);
        st.e.sp_sil = c.sp_sil;
        st.e.echo_enable = c.echo_enable;
        std::mt19937 rng(16);
        // Six random frames on four microphones are enough for the noise covariance to reach full
        // rank.
        for (int f = 0; f < 6; ++f) {
            fill(st, rng);
            // Set after fill(), which would otherwise replace the chosen mask value with a random
            // one.
            st.bin_gain[last] = (float)c.mask;
            ysp_vboxebf3_feed_bf(&st.e, st.e.fft);
        }
        const std::string what = std::to_string(&c - cases.data());
        EXPECT_FLOAT_EQ(st.cfg.bf.mu, c.mu) << what;
        cd want = 0.0;
        // The weights are read after the hop, as the output is formed with the ones the hop leaves
        // behind.
        for (int i = 0; i < 4; ++i)
            want += std::conj(val(st.e.bf->w[last][i])) * ((c.speech_input ? c.mask : 1.0) * val(st.fft[i][last]));
        EXPECT_NEAR(std::abs(val(st.out[last]) - want), 0.0, 1e-5 * (1.0 + std::abs(want))) << what;
    }
}

/* Which estimator and which single-channel arrays move while echo is
 * active (the reference plays and cancellation is on). */
TEST(Vboxebf3Bf, EchoPeriodsFeedTheEchoEstimatorOnly)
{
    struct Case {
        int sp_sil, echo_enable, use_echocovm;
        bool echo_moves;
    };
    // The first row is the only real echo period with an echo estimator. In the last row there is
    // none, so the ordinary estimator must take the echo frame too.
    const std::vector<Case> cases = {
        {0, 1, 1, true}, {1, 1, 1, false}, {0, 0, 1, false}, {0, 1, 0, false},
    };
    // After a single frame on a new stage, a non-zero counter marks a bin that was updated. The
    // two helpers differ only in the counter type, float for the covariances and int for the
    // single-channel arrays.
    auto moved = [](const float *cnt, int n) {
        int c = 0;
        for (int k = 0; k < n; ++k) c += cnt[k] != 0.0f;
        return c;
    };
    auto moved_i = [](const int *cnt, int n) {
        int c = 0;
        for (int k = 0; k < n; ++k) c += cnt[k] != 0;
        return c;
    };
    for (const Case &c : cases)
        for (bool simple : {false, true}) {
            EngineCfg k;
            k.set("use_echocovm", c.use_echocovm).set("clip_s", 300).set("clip_e", 3000);
            if (simple) k.set("use_simple_bf", 1);
            vb3bf::Stage st(text(2, 512, k));
            ASSERT_EQ(st.ret, 0);
            st.e.sp_sil = c.sp_sil;
            st.e.echo_enable = c.echo_enable;
            std::mt19937 rng(9);
            fill(st, rng);
            ysp_vboxebf3_feed_bf(&st.e, st.e.fft);
            // Bins strictly inside the band: 96 - 9 - 1 = 86, that is 10 to 95.
            const int inner = bin(3000, 512) - bin(300, 512) - 1;
            const std::string what = std::to_string(c.sp_sil) + std::to_string(c.echo_enable) +
                                     std::to_string(c.use_echocovm) + (simple ? " simple" : "");
            if (simple) {
                EXPECT_EQ(moved_i(st.e.sbf_count, st.nbin), c.echo_moves ? 0 : inner) << what;
                if (st.e.sbf_echo_count) {
                    EXPECT_EQ(moved_i(st.e.sbf_echo_count, st.nbin), c.echo_moves ? inner : 0) << what;
                }
            } else {
                EXPECT_EQ(moved(st.e.covm->ncov_cnt, st.nbin), c.echo_moves ? 0 : inner) << what;
                if (st.e.echo_covm) {
                    EXPECT_EQ(moved(st.e.echo_covm->ncov_cnt, st.nbin), c.echo_moves ? inner : 0) << what;
                }
            }
        }
}

struct SceneResult {
    // The signal-to-noise gain over the reference microphone, followed by frame counts taken from
    // frame 12 on. The last two count breaches of the schedule and should be zero.
    double gain_db;
    int flush_frames, flush_frames_unchanged, other_frames_changed;
};

/* A talker from the steering direction in diffuse noise on 4 microphones of
 * a 5 cm circle, the ideal mask as the post-filter's, 300 frames. */
SceneResult scene_run(bool use_scov, int bfflush_cnt)
{
    // The talker's angle, 60 degrees, and the ring have to match the theta key and the geometry
    // text() writes, or the beam would point away from the talker.
    const ysp_test::Scene s = ysp_test::talker_in_diffuse(ysp_test::ring(4, 0.05), 60.0, 512, 5);
    const int nframes = 300, measured = 100;
    const ysp_test::Frames fr = ysp_test::make_frames(s, nframes);

    EngineCfg k;
    k.set("theta", 60).set("refchannel", 2).set("bfflush_cnt", bfflush_cnt).set("bfmu", 0.5).set("bfmu2", 2);
    k.set("bf_clip_e", 6000).set("clip_s", 100).set("clip_e", 7000);
    k.section("covm", EngineCfg().set("use_covhist", 0).set("use_scov", use_scov ? 1 : 0).set("init_ncovnf", 10)
                          .set("init_scovnf", 10).set("ncov_alpha", 0.05).set("scov_alpha", 0.05));
    vb3bf::Stage st(text(4, s.wins, k));
    EXPECT_EQ(st.ret, 0);
    if (st.ret) return {};
    const int last = bin(7000, s.wins) - 1;
    // Bin 223 lies above bf_clip_e, so its step size is 2, or 2 * (1 - 0.5) = 1 while the entropy
    // gate is open. The loop below expects one of these two.
    st.mask_mu[last] = 0.5f;
    SceneResult r{0, 0, 0, 0};
    double in_s = 0, in_n = 0, out_s = 0, out_n = 0;
    std::vector<ysp_complex_t> before;
    for (int f = 0; f < nframes; ++f) {
        for (int i = 0; i < 4; ++i)
            for (int k2 = 0; k2 < st.nbin; ++k2) {
                const auto v = fr.at(f, k2)[i];
                st.fft[i][k2] = {v.real(), v.imag()};
            }
        for (int k2 = 0; k2 < st.nbin; ++k2) st.bin_gain[k2] = fr.mask_at(f, k2);
        before.clear();
        // Copied before the hop, four weights per bin, because the engine overwrites them in
        // place.
        for (int k2 = 0; k2 < st.nbin; ++k2) before.insert(before.end(), st.e.bf->w[k2], st.e.bf->w[k2] + 4);
        // Read before the hop, since feeding moves the counter. A full counter marks a hop that
        // computes new weights.
        const bool flush = st.e.bfflush_count == bfflush_cnt;
        ysp_vboxebf3_feed_bf(&st.e, st.e.fft);
        const float mu = st.e.mu_entropy_count > 0 ? 1.0f : 2.0f;
        EXPECT_FLOAT_EQ(st.cfg.bf.mu, mu) << "frame " << f;
        int changed = 0;
        for (int k2 = 0; k2 < st.nbin; ++k2)
            for (int i = 0; i < 4; ++i) {
                const ysp_complex_t &a = before[(size_t)k2 * 4 + i], &b = st.e.bf->w[k2][i];
                changed += a.a != b.a || a.b != b.b;
            }
        /* Once the noise covariances have full rank every solve succeeds. */
        if (f >= 12) {
            // On a scheduled hop, finding no changed weight is counted as an error; on any other
            // hop, finding a changed one is.
            r.flush_frames += flush;
            (flush ? r.flush_frames_unchanged : r.other_frames_changed) += flush ? changed == 0 : changed > 0;
        }
        // Only the last 100 frames enter the gain, after the estimators have had 200 frames to
        // settle.
        if (f < nframes - measured) continue;
        for (int k2 = bin(100, s.wins) + 1; k2 < bin(7000, s.wins); ++k2) {
            cd ys = 0.0, yn = 0.0, y = 0.0;
            double px = 0.0;
            // The beam is linear, so the same weights can be applied to speech and noise
            // separately to find how much of each gets through.
            for (int i = 0; i < 4; ++i) {
                const cd w = std::conj(val(st.e.bf->w[k2][i]));
                ys += w * cd(fr.speech_at(f, k2)[i]);
                yn += w * cd(fr.noise_at(f, k2)[i]);
                y += w * cd(fr.at(f, k2)[i]);
                px += std::norm(cd(fr.at(f, k2)[i]));
            }
            /* The output and its parts, where the beam's net acts too. */
            const double g = ysp_test::beam_bound(y, px, st.e.bf->net[k2]);
            EXPECT_NEAR(std::abs(val(st.out[k2]) - g * y), 0.0, 1e-4 * (1.0 + std::abs(y)));
            // Index 2 is the microphone named by refchannel, so input and output are compared at
            // the same reference.
            in_s += std::norm(fr.speech_at(f, k2)[2]);
            in_n += std::norm(fr.noise_at(f, k2)[2]);
            out_s += g * g * std::norm(ys);
            out_n += g * g * std::norm(yn);
        }
    }
    r.gain_db = 10 * log10(out_s / out_n) - 10 * log10(in_s / in_n);
    return r;
}

// Checks that new weights appear exactly on the scheduled hops, and that computing them on every
// third hop still gives a useful gain.
TEST(Vboxebf3Bf, CovarianceBeamImprovesTheSceneAndFlushesOnSchedule)
{
    for (bool scov : {false, true}) {
        const SceneResult every = scene_run(scov, 1);
        const SceneResult third = scene_run(scov, 3);
        /* Calibrated once: 6.5 dB with weights every frame, 5.6 dB every
         * third frame (the same with and without speech covariances). */
        EXPECT_GE(every.gain_db, 5.0) << "use_scov " << scov;
        EXPECT_GE(third.gain_db, 5.0) << "use_scov " << scov;
        // Frames 12 to 299 are 288 hops. With a count of 3 the scheduled ones are 12, 15, up to
        // 297, which makes 96.
        EXPECT_EQ(every.flush_frames, 288);
        EXPECT_EQ(third.flush_frames, 96);
        for (const SceneResult *r : {&every, &third}) {
            EXPECT_EQ(r->flush_frames_unchanged, 0) << "use_scov " << scov;
            EXPECT_EQ(r->other_frames_changed, 0) << "use_scov " << scov;
        }
    }
}

// A second mask beamformer with the same configuration gets spectra scaled by hand. The stage must
// give the same output scaled back up, and must leave its input spectra as they were.
TEST(Vboxebf3Bf, MaskBeamformerSeesScaledSpectraAndGivesThemBack)
{
    const int wins = 512;
    EngineCfg k;
    k.set("use_mask_bf", 1).section("mask_bf", EngineCfg().set("wins", wins).set("init_cnt", 5));
    vb3bf::Stage st(text(4, wins, k));
    ASSERT_EQ(st.ret, 0);
    ASSERT_NE(st.e.mask_bf, nullptr);
    ysp_mask_bf_t *ref = ysp_mask_bf_new(&st.cfg.mask_bf);
    ASSERT_NE(ref, nullptr);
    std::mt19937 rng(12);
    // For wins 512 the factors are 1/64 and 64. Powers of two only change the float exponent, so
    // the comparisons below can ask for exact equality; another wins may need a tolerance.
    const float down = wins / 32768.0f, up = 32768.0f / wins;
    for (int f = 0; f < 30; ++f) {
        fill(st, rng);
        // Seven hops with a silent reference are followed by three with a playing one, so the
        // beamformer goes through both states several times.
        st.e.sp_sil = f % 10 < 7;
        // Taken before the hop, so that the input can be compared afterwards.
        const auto copy = st.fft_rows;
        auto scaled = copy;
        std::vector<ysp_complex_t *> rows;
        for (auto &r : scaled) {
            for (auto &v : r) v = {v.a * down, v.b * down};
            rows.push_back(r.data());
        }
        ysp_mask_bf_feed(ref, rows.data(), st.bin_gain.data(), nullptr, nullptr, st.e.sp_sil);
        ysp_vboxebf3_feed_mask_bf(&st.e);
        int diff = 0;
        for (int k2 = 0; k2 < st.nbin; ++k2)
            diff += st.out[k2].a != ref->out[k2].a * up || st.out[k2].b != ref->out[k2].b * up;
        EXPECT_EQ(diff, 0) << "frame " << f;
        int changed = 0;
        for (int i = 0; i < 4; ++i)
            for (int k2 = 0; k2 < st.nbin; ++k2)
                changed += st.fft[i][k2].a != copy[i][k2].a || st.fft[i][k2].b != copy[i][k2].b;
        EXPECT_EQ(changed, 0) << "frame " << f;
    }
    ysp_mask_bf_delete(ref);
}

// Feeds one loud frame followed by quiet ones and checks the factor applied to each. A frame taken
// for speech reloads the counter, quiet frames count it down, and below zero the fixed scale takes
// over.
TEST(Vboxebf3Bf, Trick1FadesAfterSpeechThenHoldsTheFloor)
{
    struct Case {
        int sp_sil;
        const char *keys; /* extra configuration */
        bool speech_like; /* is the loud frame taken for speech */
        std::vector<float> factors; /* on the loud frame, then the quiet ones */
    };
    // The factor is the square of the remaining share of the count. In the first row a count of 5
    // gives (4/5)^2 = 0.64, then 0.36, 0.16, 0.04 and 0, before the scale of 0.001. With
    // trick1_cnt_e=2 the steps are 1, 0.25 and 0. A negative count skips the fade, so even the
    // loud frame gets the scale.
    const std::vector<Case> cases = {
        {1, "", true, {1, 0.64f, 0.36f, 0.16f, 0.04f, 0, 0.001f, 0.001f}},
        {0, "trick1_cnt_e=2;trick1_scale_e=0.01;", true, {1, 0.25f, 0, 0.01f, 0.01f}},
        {1, "trick1_cnt=-2;trick1_scale=0.1;", true, {0.1f, 0.1f, 0.1f}},
        /* entropy threshold below the loud frame's measure: never speech */
        {1, "trick1_entropy_thresh=3;", false, {0.001f, 0.001f}},
        /* ... unless its energy is below trick1_thresh2: then the empty-band value */
        {1, "trick1_entropy_thresh=3;trick1_thresh2=1e12;", true, {1, 0.64f}},
        /* the threshold does not apply while the reference plays */
        {0, "trick1_entropy_thresh=3;", true, {1, 0.64f}},
    };
    const int wins = 1024;
    for (const Case &c : cases) {
        EngineCfg k;
        k.set("use_trick1", 1);
        k.text += c.keys;
        vb3bf::Stage st(text(2, wins, k));
        ASSERT_EQ(st.ret, 0);
        std::mt19937 rng(13);
        std::normal_distribution<float> g;
        std::vector<ysp_complex_t> loud(st.nbin), quiet(st.nbin);
        for (int k2 = 0; k2 < st.nbin; ++k2) {
            loud[k2] = {100 * g(rng), 100 * g(rng)};
            quiet[k2] = {0.001f * g(rng), 0.001f * g(rng)};
        }
        for (size_t f = 0; f < c.factors.size(); ++f) {
            // trick1 works in place, so it is given a copy and the source stays available for the
            // comparison.
            std::vector<ysp_complex_t> x = f == 0 ? loud : quiet;
            ysp_vboxebf3_trick1(&st.e, x.data(), st.nbin, c.sp_sil);
            const std::vector<ysp_complex_t> &in = f == 0 ? loud : quiet;
            int wrong = 0;
            for (int k2 = 0; k2 < st.nbin; ++k2)
                wrong += std::abs(x[k2].a - in[k2].a * c.factors[f]) > 1e-6f * std::abs(in[k2].a) ||
                         std::abs(x[k2].b - in[k2].b * c.factors[f]) > 1e-6f * std::abs(in[k2].b);
            EXPECT_EQ(wrong, 0) << c.keys << " sp_sil " << c.sp_sil << " frame " << f;
            if (f == 0) {
                // A loud frame not taken for speech moves the counter from its initial 0 to -1,
                // which is why the scale applies at once.
                EXPECT_EQ(st.e.trick1_count, c.speech_like ? (c.sp_sil ? st.cfg.trick1_cnt : st.cfg.trick1_cnt_e) : -1);
            }
        }
    }
}

// Each mode runs eight hops to warm up and then eight that must not change the allocation count.
TEST(Vboxebf3Bf, HopsAllocateNothing)
{
    if (!alloc_count_works()) GTEST_SKIP() << "allocations are not counted here";
    const std::vector<std::string> modes = {
        "",                                    /* covariance, history windows */
        "covm={use_covhist=0;use_scov=1;};",   /* covariance, recursive with speech */
        "use_fixtheta=1;", "use_simple_bf=1;use_echocovm=1;", "use_mask_bf=1;mask_bf={wins=512;init_cnt=2;};",
    };
    for (const std::string &m : modes) {
        EngineCfg k;
        // With a count of 2, both the warm-up and the measured half contain hops that compute
        // weights and hops that reuse them.
        k.set("use_trick1", 1).set("bfflush_cnt", 2);
        k.text += m;
        vb3bf::Stage st(text(4, 512, k));
        ASSERT_EQ(st.ret, 0) << m;
        std::mt19937 rng(14);
        auto hop = [&](int f) {
            fill(st, rng);
            // The reference plays on every fourth hop, so the echo paths are measured as well.
            st.e.sp_sil = f % 4 != 0;
            if (st.e.mask_bf)
                ysp_vboxebf3_feed_mask_bf(&st.e);
            else
                ysp_vboxebf3_feed_bf(&st.e, st.e.fft);
            ysp_vboxebf3_trick1(&st.e, st.e.out, st.nbin, st.e.sp_sil);
        };
        for (int f = 0; f < 8; ++f) hop(f);
        // Taken after the warm-up, so allocations made on the first hops do not count.
        const long before = alloc_count();
        for (int f = 8; f < 16; ++f) hop(f);
        EXPECT_EQ(alloc_count(), before) << m;
    }
}

/* The stage on an engine the constructor built: every array it reads has
 * the size it assumes (under the sanitizers), the output stays finite and a
 * hop allocates nothing. */
TEST(Vboxebf3Bf, RunsOnABuiltEngine)
{
    const std::vector<std::vector<std::pair<std::string, std::string>>> modes = {
        {}, {{"use_fixtheta", "1"}}, {{"use_simple_bf", "1"}, {"use_echocovm", "1"}},
        {{"use_echocovm", "1"}, {"covm", "{use_covhist=0;use_scov=1;}"}, {"echo_covm", "{use_covhist=0;}"}},
        {{"use_mask_bf", "1"}, {"mask_bf", "{wins=512;init_cnt=2;}"}},
    };
    for (const auto &mode : modes) {
        EngineCfg c = vb3test::base();
        // Both upper limits lie past 8000 Hz, so the constructed arrays are also tried with band
        // edges beyond the last bin.
        c.set("use_trick1", 1).set("clip_e", 9000).set("trick1_entropy_clip_e", 9000);
        std::string label;
        for (const auto &kv : mode) {
            c.set(kv.first, kv.second);
            label += kv.first + "=" + kv.second + " ";
        }
        // cfg is declared before e, so the engine is destroyed before the configuration it was
        // made from.
        vb3test::CfgPtr cfg = vb3test::load_with_models(c);
        ASSERT_NE(cfg, nullptr);
        vb3test::EnginePtr e = vb3test::make(cfg.get());
        ASSERT_NE(e, nullptr);
        ysp_vboxebf3_start(e.get());
        std::mt19937 rng(15);
        std::normal_distribution<float> g;
        std::uniform_real_distribution<float> u(0.05f, 0.95f);
        long before = 0;
        for (int f = 0; f < 16; ++f) {
            // Everything in the loop from here on is measured, including the filling and the
            // expectation, so code added there must not allocate when it passes.
            if (f == 8) before = alloc_count();
            for (int i = 0; i < e->nmic; ++i)
                for (int k2 = 0; k2 < e->nbin; ++k2) e->fft[i][k2] = {g(rng), g(rng)};
            // Written straight into the engine's own arrays, since fill() works on a Stage only.
            for (int k2 = 0; k2 < e->nbin; ++k2) e->edra->bin_gain[k2] = u(rng);
            e->sp_sil = f % 4 != 0;
            if (e->mask_bf)
                ysp_vboxebf3_feed_mask_bf(e.get());
            else
                ysp_vboxebf3_feed_bf(e.get(), e->fft);
            ysp_vboxebf3_trick1(e.get(), e->out, e->nbin, e->sp_sil);
            int bad = 0;
            for (int k2 = 0; k2 < e->nbin; ++k2) bad += !std::isfinite(e->out[k2].a) || !std::isfinite(e->out[k2].b);
            EXPECT_EQ(bad, 0) << label << "frame " << f;
        }
        // Without a working counter only this check is dropped; the finiteness checks above have
        // already run.
        if (alloc_count_works()) {
            EXPECT_EQ(alloc_count(), before) << label;
        }
    }
}

} // namespace

} // namespace vboxebf3_bf_test
