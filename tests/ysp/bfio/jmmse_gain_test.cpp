/*
 * Checks the noise suppressor's gain rule, feed functions and gain control against references
 * computed in the tests. For the gain rule, the live state is copied just before a flush, the
 * frame is recomputed in double from that copy, and both results are compared bin by bin. The
 * behaviour tests push seeded noise and tones through the feeds and look at energies, gains and
 * counters. The gain control is called directly through a fixture that sets power, level gain and
 * frame number by hand. A suppressor reads its configuration through a pointer, so the
 * configuration must outlive it and later edits reach later frames.
 */
#include "ysp/bfio/jmmse.h"

#include "tests/support/alloc_count.h"
#include "tests/support/cfg_tree.h"
#include "tests/support/py_oracle.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace jmmse_gain_test {

namespace
{

using Spectrum = std::vector<ysp_complex_t>;
using CfgEdit = std::function<void(ysp_jmmse_cfg_t &)>;

/* Defaults as a configuration file leaves them: levels and step limits
 * already linear, then the edits. */
ysp_jmmse_cfg_t make_cfg(const std::string &keys = "", const CfgEdit &edit = nullptr)
{
    // The keys become the body of a "sup" group, so each one needs its closing semicolon. The edit
    // runs last and writes the struct directly, so it overrides the keys and must use the units
    // the parsed struct holds.
    ysptest::CfgTree tree("sup={ " + keys + " };");
    ysp_jmmse_cfg_t c;
    ysp_jmmse_cfg_init(&c);
    EXPECT_EQ(ysp_jmmse_cfg_update_local(&c, tree.section("sup")), 0);
    if (edit) edit(c);
    return c;
}

struct SupDelete {
    void operator()(ysp_jmmse_t *s) const { ysp_jmmse_delete(s); }
};
using Sup = std::unique_ptr<ysp_jmmse_t, SupDelete>;

// Each component gets half the variance, so the expected power of a bin is var: with 1e4, both
// parts have a standard deviation of about 70.7. The N + 1 bins include both end bins, which the
// callers mostly leave out of their sums.
Spectrum noise_frame(int N, double var, std::mt19937 &rng)
{
    std::normal_distribution<double> g(0.0, std::sqrt(var / 2.0));
    Spectrum X(N + 1);
    for (auto &x : X)
        x = {(float)g(rng), (float)g(rng)};
    return X;
}

// The range is half open, so energy(X, 1, N) skips bin 0 and bin N. The casts come before the
// products, so squares are formed and summed in double.
double energy(const Spectrum &X, int from, int to)
{
    double e = 0;
    for (int i = from; i < to; ++i)
        e += (double)X[i].a * X[i].a + (double)X[i].b * X[i].b;
    return e;
}

/* ---- exponential integral ---- */

TEST(JmmseExpp, MinusE1FromScipy)
{
    // The points run from near the singularity at 0 up to 101, the upper bound of theta in the
    // gain rule: the posterior SNR is capped at 100 and theta is a ratio below 1 times (1 + post).
    std::vector<double> xs = {1e-6, 1e-3, 0.01, 0.1, 0.3, 0.5, 1, 1.5, 2, 3, 5, 7.5, 10, 20, 40, 70, 101};
    const auto ref = py_oracle("import scipy.special\nout = -scipy.special.exp1(a[0])", {xs});
    ASSERT_EQ(ref.size(), xs.size());
    for (size_t i = 0; i < xs.size(); ++i) {
        const double got = ysp_jmmse_expp(xs[i]);
        /* Single-precision samples leave about 1e-7 absolute error, which
         * is more than 1e-6 relative once -E1 falls below 0.1 (x near 2). */
        if (xs[i] <= 2)
            EXPECT_NEAR(got, ref[i], std::max(1e-6 * std::fabs(ref[i]), 2e-7)) << xs[i];
        else
            EXPECT_NEAR(got, ref[i], 5e-6) << xs[i];
    }
    // -E1 diverges at 0, so the function returns a fixed finite value there. The comparison is
    // exact because the reference below uses the same constant when theta is 0.
    EXPECT_EQ(ysp_jmmse_expp(0.0), -22.44863524504972);
    /* The function is even in x. */
    EXPECT_EQ(ysp_jmmse_expp(-1.5), ysp_jmmse_expp(1.5));
}

/* ---- gain rule against a double-precision transcription ---- */

struct Snapshot {
    // The per-bin arrays hold N bins followed by M bands, so band j sits at index N + j and nall
    // covers both. The smoothed SNR is different: it has M entries with a filter bank and N
    // without, and no offset.
    int N, M, nall, nframe;
    std::vector<double> noise, echo, power, prev, smooth;
};

Snapshot snap(const ysp_jmmse_t *s)
{
    // M is 0 on the per-bin path, and that also selects the length of the smoothed SNR below.
    const int N = s->cfg->step, M = s->bank ? s->cfg->nbands : 0;
    Snapshot k{N, M, s->nall, s->nframe, {}, {}, {}, {}, {}};
    k.noise.assign(s->noise, s->noise + s->nall);
    k.echo.assign(s->echo, s->echo + s->nall);
    k.power.assign(s->power, s->power + s->nall);
    k.prev.assign(s->prev_clean, s->prev_clean + s->nall);
    k.smooth.assign(s->snr_smooth, s->snr_smooth + (M ? M : N));
    return k;
}

struct Expected {
    std::vector<double> gain, prev;
    double pframe;
};

// Computes one frame's gains, next clean-power state and frame probability. The snapshot is taken
// by value because band sums, smoothing and the clean-power update are all done in place on it;
// the suppressor itself is only read.
Expected reference(const ysp_jmmse_t *s, Snapshot k, bool with_echo)
{
    const ysp_jmmse_cfg_t &c = *s->cfg;
    const int N = k.N, M = k.M, nall = k.nall;
    const auto *bank = s->bank;
    // Rebuilds the band part of an array from its bins. Each bin adds to two bands: a bin of 8
    // with weights 0.25 and 0.75 adds 2 to the left band and 6 to the right. The bands are cleared
    // first, so old sums don't leak in.
    auto band_sum = [&](std::vector<double> &a) {
        std::fill(a.begin() + N, a.end(), 0.0);
        for (int i = 0; i < N; ++i) {
            a[N + bank->left_band[i]] += (double)bank->left_weight[i] * a[i];
            a[N + bank->right_band[i]] += (double)bank->right_weight[i] * a[i];
        }
    };
    // The way back: each bin becomes the weighted mix of its two bands. Working in place is
    // possible because the loop writes below N and reads at N and above.
    auto interp = [&](std::vector<double> &a) {
        for (int i = 0; i < N; ++i)
            a[i] = bank->left_weight[i] * a[N + bank->left_band[i]] + bank->right_weight[i] * a[N + bank->right_band[i]];
    };
    if (bank) {
        // The caller overwrites noise and echo in the bins only, so their bands have to be summed
        // again. The power bands are used as the analysis step left them.
        band_sum(k.noise);
        if (with_echo) band_sum(k.echo);
    }
    // The first frame has no earlier clean estimate, so its own power stands in for one.
    if (k.nframe == 1) k.prev = k.power;
    std::vector<double> post(nall), prior(nall), theta(nall), gain(nall), prob(nall), fl(nall);
    // The 1e-9 keeps the divisions by this total finite when noise and echo are both 0.
    auto total = [&](int i) { return k.noise[i] + (with_echo ? k.echo[i] : 0.0) + 1e-9; };
    // Bin 0 is skipped, so its SNRs stay 0; the three-point smoothing below reads prior[0] and
    // relies on that.
    for (int i = 1; i < nall; ++i) {
        const double t = total(i), r = k.power[i] / t;
        /* both SNRs are kept in float arrays; 1 + post loses its digits
         * there when the power is far below the noise */
        post[i] = (float)(r > 101 ? 100 : r - 1);
        // The weight of the current frame grows from 0.1 to just under 0.99 as the previous clean
        // power rises above the noise. With prev equal to the total it is 0.1 + 0.89 * 0.25 =
        // 0.3225, so a posterior SNR of 3 gives a prior of 0.3225 * 3 + 0.6775 * 1 = 1.645.
        const double gm = 0.1 + 0.89 * std::pow(k.prev[i] / (k.prev[i] + t), 2);
        prior[i] = (float)std::min(gm * std::max(0.0, post[i]) + (1 - gm) * k.prev[i] / t, 100.0);
    }
    double pframe;
    // The frame probability follows the mean smoothed SNR z / M: a mean of 0.15 gives 0.1 + 0.899
    // / 2 = 0.5495. A sum of 0 makes the quotient infinite and leaves the lower limit 0.1; the
    // upper limit is 0.999. The loop also stores the new smoothed values, which the presence step
    // reads later.
    if (bank) {
        double z = 0;
        for (int j = 0; j < M; ++j)
            z += k.smooth[j] = 0.7 * k.smooth[j] + 0.3 * prior[N + j];
        pframe = 0.1 + 0.899 / (1 + 0.15 * M / z);
    } else {
        std::vector<double> sm = k.smooth;
        // The new share is 0.15 + 2 * 0.075 = 0.3, the same as on the band path, but spread over
        // three neighbours.
        for (int i = 1; i < N - 1; ++i)
            sm[i] = 0.7 * k.smooth[i] + 0.15 * prior[i] + 0.075 * (prior[i - 1] + prior[i + 1]);
        // The last bin has no right neighbour to use, so it takes the whole 0.3 from itself.
        sm[N - 1] = 0.7 * k.smooth[N - 1] + 0.3 * prior[N - 1];
        k.smooth = sm;
        double z = 0;
        for (int i = 1; i < N; ++i)
            z += k.smooth[i];
        pframe = 0.1 + 0.899 / (1 + 0.15 * (N - 1) / z);
    }
    // The factor is ln(10) / 10, which turns decibels into a power ratio: -25 dB gives about
    // 0.00316.
    const double nf = std::exp(0.2302585 * c.noise_suppress);
    // The echo depth is blended in decibels before conversion, moving towards the active setting
    // as the frame probability rises. With -40 and -15 and a probability of 0.5 the depth is -27.5
    // dB.
    const double ef =
        std::exp(0.2302585 * (pframe * c.echo_suppress_active + (1 - pframe) * c.echo_suppress));
    // The floor is an amplitude, hence the root: it weights each power factor by the share its
    // source has in the total. Noise 3 and echo 1 with factors 0.01 and 0.0001 give sqrt(0.0301 /
    // 4), about 0.087.
    auto floor_of = [&](int i) {
        if (with_echo) return std::sqrt((nf * k.noise[i] + ef * k.echo[i]) / (k.noise[i] + k.echo[i] + 1e-9));
        return std::sqrt(nf * k.noise[i] / (1e-9 + k.noise[i]));
    };
    // The table is indexed by twice theta, in steps of 0.5. It has 21 entries because
    // interpolation at index 19 also reads entry 20; from theta = 10 the closed form takes over.
    static const double T[21] = {0.82157, 1.02017, 1.20461, 1.37534, 1.53363, 1.68092, 1.81865,
                                 1.94811, 2.07038, 2.18638, 2.29688, 2.40255, 2.50391, 2.60144,
                                 2.69551, 2.78647, 2.87458, 2.96015, 3.04333, 3.12431, 3.20326};
    // Returns the estimator gain, limited to 1, and stores theta[i] on the way. The presence step
    // reads that theta, so est(i) has to run first for the same index.
    auto est = [&](int i) {
        const double ratio = prior[i] / (prior[i] + 1);
        theta[i] = ratio * (1 + post[i]);
        const double th = theta[i];
        double A;
        if (c.use_logmmse) {
            // std::expint(-th) equals -E1(th), so the exponent is positive and the gain factor
            // grows as theta shrinks. The special value at 0 avoids an infinite factor, so a prior
            // of 0 still gives a gain of 0 and not NaN.
            A = std::exp(-0.5 * (th == 0 ? -22.44863524504972 : std::expint(-th)));
        } else {
            const double u = 2 * th;
            // For theta = 9.9, u is 19.8 and the index 19, so the result mixes 0.2 of entry 19
            // with 0.8 of entry 20. The 1e-4 under the root keeps theta = 0 finite.
            const int kk = (int)std::floor(u);
            if (kk < 0)
                A = 1;
            else if (kk > 19)
                A = 1 + 0.1296 / th;
            else
                A = ((1 - (u - kk)) * T[kk] + (u - kk) * T[kk + 1]) / std::sqrt(th + 1e-4);
        }
        return std::min(1.0, ratio * A);
    };
    // The a priori probability lies between 0.199 and 0.999 times the frame probability. It can
    // therefore reach neither 0 nor 1, and (1 - a) / a stays finite even when zeta is 0.
    auto presence = [&](double zeta, int i) {
        const double a = (0.199 + 0.8 / (1 + 0.15 / zeta)) * pframe;
        return 1 / (1 + (1 - a) / a * (1 + prior[i]) * std::exp(-theta[i]));
    };
    // Both rules move from the floor f at p = 0 towards the gain g at p = 1. For g = 0.81, f =
    // 0.01 and p = 0.5 the geometric rule gives 0.09 and the square-root rule (0.45 + 0.05)^2 =
    // 0.25. Only the second lifts g to the floor first.
    auto combine = [&](double g, double f, double p) {
        if (c.use_imcra_org) return std::pow(g, p) * std::pow(f, 1 - p);
        return std::pow(p * std::sqrt(std::max(g, f)) + (1 - p) * std::sqrt(f), 2);
    };
    if (bank) {
        // Bands come before bins because their gains, probabilities and floors are what the
        // interpolation spreads over the bins. est(i) again precedes presence(), which needs the
        // theta of that band.
        for (int j = 0; j < M; ++j) {
            const int i = N + j;
            gain[i] = est(i);
            k.prev[i] = 0.2 * k.prev[i] + 0.8 * gain[i] * gain[i] * k.power[i];
            prob[i] = presence(k.smooth[j], i);
            fl[i] = floor_of(i);
        }
        interp(prob);
        interp(gain);
        interp(fl);
        for (int i = 1; i < N; ++i) {
            double g = est(i);
            // At this point gain[i] holds the interpolated band gain, and a bin may exceed it by
            // about three times at most. With a band gain of 0.2 and a bin gain of 0.9, 0.2997 is
            // above 0.2 and the bin is cut to 0.6.
            if (0.333 * g > gain[i]) g = 3 * gain[i];
            // With the bank, the clean-power state takes the estimator gain before the floor and
            // presence are mixed in; the per-bin path below takes the final gain. Swapping the two
            // orders changes the following frames.
            k.prev[i] = 0.2 * k.prev[i] + 0.8 * g * g * k.power[i];
            gain[i] = combine(g, fl[i], prob[i]);
        }
    } else {
        for (int i = 1; i < N; ++i) {
            const double g = est(i);
            gain[i] = combine(g, floor_of(i), presence(k.smooth[i], i));
            k.prev[i] = 0.2 * k.prev[i] + 0.8 * gain[i] * gain[i] * k.power[i];
        }
    }
    return {gain, k.prev, pframe};
}

// One choice of paths: filter bank, log estimator, geometric combination and echo input.
struct RuleCase {
    bool bank, logmmse, imcra, echo;
};

class JmmseRule : public ::testing::TestWithParam<RuleCase>
{
};

TEST_P(JmmseRule, MatchesDoubleTranscription)
{
    // Each frame is compared from the suppressor's own current state, so rounding differences do
    // not build up between the two computations over the eight frames. The state still carries
    // over, so frames after the first test the recursive terms.
    const RuleCase rc = GetParam();
    const int N = 128;
    ysp_jmmse_cfg_t c = make_cfg("noise_suppress=-25; echo_suppress=-40; echo_suppress_active=-15;",
                                 [&](ysp_jmmse_cfg_t &c) {
                                     c.step = N;
                                     c.use_bank = rc.bank;
                                     c.use_logmmse = rc.logmmse;
                                     c.use_imcra_org = rc.imcra;
                                 });
    Sup s(ysp_jmmse_new(&c));
    ASSERT_NE(s, nullptr);
    std::mt19937 rng(17);
    // The exponents spread bin powers over 1e-3 to 1e6, noise over 1e-2 to 1e4 and echo over a
    // tenth of that, so SNRs land on both sides of the caps and of the table's end.
    std::uniform_real_distribution<double> lg(-3, 6), u(0, 1);
    for (int t = 1; t <= 8; ++t) {
        Spectrum X(N + 1);
        for (auto &x : X) {
            const double r = u(rng);
            /* Silent bins and bins far above their noise included. */
            const double amp = r < 0.05 ? 0.0 : r > 0.95 ? 1e5 : std::pow(10.0, lg(rng) / 2);
            const double ph = 6.283 * u(rng);
            x = {(float)(amp * std::cos(ph)), (float)(amp * std::sin(ph))};
        }
        // The frame number is set by hand because the steps are called one at a time. t = 1 takes
        // the first-frame branch.
        s->nframe = t;
        ysp_jmmse_analysis(s.get(), X.data());
        // Noise and echo are written after the analysis and before the snapshot, so the flush and
        // the reference see the same values.
        for (int i = 1; i < N; ++i) {
            s->noise[i] = (float)std::pow(10.0, lg(rng) / 1.5);
            s->echo[i] = (float)std::pow(10.0, lg(rng) / 1.5 - 1);
        }
        // The snapshot must come before the flush, which updates the clean power and the smoothed
        // SNR that the reference starts from.
        const Expected e = reference(s.get(), snap(s.get()), rc.echo);
        const Spectrum before = X;
        (rc.echo ? ysp_jmmse_flush2 : ysp_jmmse_flush)(s.get(), X.data(), 0, nullptr);
        // Called with 0 and nullptr, either flush computes gains and state but leaves the spectrum
        // as it was, byte for byte.
        ASSERT_EQ(0, std::memcmp(before.data(), X.data(), X.size() * sizeof(X[0])));
        EXPECT_NEAR(s->frame_prob, e.pframe, 1e-4 * e.pframe) << t;
        for (int i = 1; i < N; ++i) {
            // The small absolute term is for bins whose expected value is at or near 0, where a
            // relative tolerance alone would demand equality.
            ASSERT_NEAR(s->gain[i], e.gain[i], 1e-4 * e.gain[i] + 1e-9) << "frame " << t << " bin " << i;
            ASSERT_NEAR(s->prev_clean[i], e.prev[i], 1e-4 * e.prev[i] + 1e-6) << "frame " << t << " bin " << i;
        }
    }
}

// Eight of the sixteen combinations, picked so that each pairing of bank and estimator runs twice,
// and each estimator runs with and without echo.
INSTANTIATE_TEST_SUITE_P(Paths, JmmseRule,
                         ::testing::Values(RuleCase{true, false, false, false}, RuleCase{false, false, false, false},
                                           RuleCase{true, true, false, true}, RuleCase{false, true, true, false},
                                           RuleCase{true, false, true, true}, RuleCase{false, false, false, true},
                                           RuleCase{false, true, false, true}, RuleCase{true, true, true, false}));

/* Hand-made SNRs: per-bin path, prev_clean 0, so prior = 0.1 * max(0, post). */
TEST(JmmseRule, HypergeometricEdges)
{
    const int N = 4;
    ysp_jmmse_cfg_t c = make_cfg("", [](ysp_jmmse_cfg_t &c) {
        c.step = N;
        c.use_bank = 0;
        c.noise_suppress = -300; /* floor 0: the result is (p*sqrt(g))^2 */
    });
    Sup s(ysp_jmmse_new(&c));
    ASSERT_NE(s, nullptr);
    // Any frame but the first, or the clean power would be filled from the current power and the
    // prior would no longer be 0.1 * post.
    s->nframe = 2;
    /* bin 1: far above its noise; bin 2: theta just under 10; bin 3: silent */
    const float power[N] = {0, 1e12f, 0, 0};
    std::copy(power, power + N, s->power);
    for (int i = 1; i < N; ++i)
        s->noise[i] = 1.0f;
    /* post = 100 -> prior 10, ratio 10/11, theta = 91.8 */
    s->power[2] = 100.0f; /* post 99 (approx), prior 9.9 */
    Spectrum X(N + 1);
    ysp_jmmse_flush(s.get(), X.data(), 0, nullptr);
    // A power of 1e12 over noise 1 passes the cap, so the posterior SNR is exactly 100 and the
    // prior 0.1 * 100 = 10.
    EXPECT_EQ(s->post_snr[1], 100.0f);
    EXPECT_LE(s->prior_snr[1], 100.0f);
    EXPECT_FLOAT_EQ(s->prior_snr[1], 10.0f);
    const double ratio = 10.0 / 11.0, theta = ratio * 101;
    const double g1 = ratio * (1 + 0.1296 / theta);
    // The presence probability is read back from the suppressor, so the check below isolates the
    // large-theta formula and the combination step.
    const double p1 = s->speech_prob[1];
    EXPECT_NEAR(s->gain[1], p1 * p1 * g1, 1e-5);
    /* silent bin: xi = 0, so the estimator gain is 0 and the floor is all
     * that is left; the log-domain combination shows the 0 itself */
    EXPECT_EQ(s->prior_snr[3], 0.0f);
    EXPECT_FLOAT_EQ(s->gain[3], s->floor_gain[3]);
    // The configuration is edited after creation and the same suppressor flushed again. Bin 3 has
    // no power, so its clean-power state is still 0 and its prior stays 0 in both rounds.
    for (int logmmse = 0; logmmse < 2; ++logmmse) {
        c.use_imcra_org = 1;
        c.use_logmmse = logmmse;
        ysp_jmmse_flush(s.get(), X.data(), 0, nullptr);
        EXPECT_EQ(s->gain[3], 0.0f) << logmmse;
        EXPECT_GT(s->gain[1], 0.5f) << logmmse;
    }
}

/* ---- behaviour on seeded signals ---- */

TEST(JmmseBehaviour, WhiteNoiseAttenuatedBothPaths)
{
    // The step is left at its default, which N has to match. The first 250 frames let the noise
    // estimate settle and the last 50 are measured; 20 dB means the summed output energy is under
    // a hundredth of the input.
    const int N = 256;
    for (int bank = 0; bank < 2; ++bank) {
        ysp_jmmse_cfg_t c = make_cfg("", [&](ysp_jmmse_cfg_t &c) { c.use_bank = bank; });
        Sup s(ysp_jmmse_new(&c));
        ASSERT_NE(s, nullptr);
        std::mt19937 rng(3);
        double ein = 0, eout = 0;
        for (int t = 0; t < 300; ++t) {
            Spectrum X = noise_frame(N, 1e4, rng);
            const double e0 = energy(X, 1, N);
            ysp_jmmse_denoise(s.get(), X.data());
            if (t >= 250) {
                ein += e0;
                eout += energy(X, 1, N);
            }
        }
        EXPECT_GT(10 * std::log10(ein / eout), 20.0) << "bank " << bank;
    }
}

/* Bursts of a tone 20 dB above the whole frame's noise, with pauses long
 * enough that the minimum search never takes them for noise. */
TEST(JmmseBehaviour, ToneAt20dBKeepsItsGain)
{
    const int N = 256, k = 40;
    for (int bank = 0; bank < 2; ++bank) {
        ysp_jmmse_cfg_t c = make_cfg("", [&](ysp_jmmse_cfg_t &c) { c.use_bank = bank; });
        Sup s(ysp_jmmse_new(&c));
        ASSERT_NE(s, nullptr);
        std::mt19937 rng(4);
        // The tone's power is 100 times the noise power summed over all N - 1 inner bins, so 20 dB
        // refers to the frame and not to bin k alone.
        const double var = 1e4, amp = std::sqrt(100 * var * (N - 1));
        int checked = 0;
        for (int t = 0; t < 400; ++t) {
            Spectrum X = noise_frame(N, var, rng);
            // Eight frames on and 24 off, starting after 100 frames of plain noise.
            const bool on = t >= 100 && (t / 8) % 4 == 0;
            const float r = on ? (float)amp : 0.0f;
            X[k].a += r * std::cos(0.7 * t);
            X[k].b += r * std::sin(0.7 * t);
            ysp_jmmse_denoise(s.get(), X.data());
            if (on && t >= 200 && t % 8 >= 3) { /* once the smoothed SNR has risen */
                ASSERT_GT(20 * std::log10(s->gain[k]), -1.0) << "bank " << bank << " frame " << t;
                ++checked;
            }
        }
        // Guards against a schedule under which the assertion above never runs. From frame 200
        // there are six bursts with five checked frames each, 30 in all.
        EXPECT_GT(checked, 20);
    }
}

// With io_alpha 0 the inner bins must come back bit for bit, although both end bins are still
// cleared. The comparison therefore starts at bin 1 and covers N - 1 bins.
TEST(JmmseBehaviour, IoAlphaZeroKeepsTheSpectrum)
{
    const int N = 64;
    ysp_jmmse_cfg_t c = make_cfg("io_alpha=0;", [](ysp_jmmse_cfg_t &c) { c.step = N; });
    Sup s(ysp_jmmse_new(&c));
    std::mt19937 rng(5);
    for (int t = 0; t < 20; ++t) {
        Spectrum X = noise_frame(N, 1e4, rng);
        const Spectrum in = X;
        ysp_jmmse_denoise(s.get(), X.data());
        EXPECT_EQ(X[0].a, 0.0f);
        EXPECT_EQ(X[0].b, 0.0f);
        EXPECT_EQ(X[N].a, 0.0f);
        EXPECT_EQ(X[N].b, 0.0f);
        ASSERT_EQ(0, std::memcmp(in.data() + 1, X.data() + 1, (N - 1) * sizeof(X[0])));
    }
}

TEST(JmmseBehaviour, FlushMaskLeavesXAndAdvancesState)
{
    const int N = 64;
    // Gain control and comfort noise are switched on because both would change X if this call
    // applied its output stages.
    ysp_jmmse_cfg_t c = make_cfg("", [](ysp_jmmse_cfg_t &c) {
        c.step = N;
        c.use_agc = 1;
        c.use_cnon = 1;
    });
    Sup s(ysp_jmmse_new(&c));
    std::mt19937 rng(6);
    std::vector<float> echo(N, 50.0f);
    for (int t = 0; t < 10; ++t) {
        Spectrum X = noise_frame(N, 1e4, rng);
        const Spectrum in = X;
        const std::vector<float> prev(s->prev_clean, s->prev_clean + s->nall);
        const float fp = s->frame_prob;
        ysp_jmmse_flush_mask(s.get(), X.data(), echo.data());
        ASSERT_EQ(0, std::memcmp(in.data(), X.data(), X.size() * sizeof(X[0])));
        EXPECT_EQ(s->nframe, t + 1);
        EXPECT_NE(std::vector<float>(s->prev_clean, s->prev_clean + s->nall), prev);
        EXPECT_NE(s->frame_prob, fp);
    }
}

// Runs once without echo and once with an echo input of zeros. Both must give the same floor,
// since an echo power of 0 removes its term from the sum.
TEST(JmmseBehaviour, SuppressionDepthActsOnTheNextFrame)
{
    const int N = 32;
    for (int echo = 0; echo < 2; ++echo) {
        ysp_jmmse_cfg_t c = make_cfg("", [](ysp_jmmse_cfg_t &c) {
            c.step = N;
            c.use_bank = 0;
        });
        Sup s(ysp_jmmse_new(&c));
        std::mt19937 rng(7);
        std::vector<float> ep(N, 0.0f);
        auto feed = [&] {
            Spectrum X = noise_frame(N, 1e4, rng);
            if (echo)
                ysp_jmmse_feed_echo_denoise(s.get(), X.data(), ep.data());
            else
                ysp_jmmse_denoise(s.get(), X.data());
        };
        // Rebuilds the floor from the state after the feed, using the frame probability, noise and
        // echo that this frame produced.
        auto floor_of = [&](double db) {
            const double nf = std::exp(0.2302585 * db), p = s->frame_prob;
            const double ef = std::exp(0.2302585 * (p * c.echo_suppress_active + (1 - p) * c.echo_suppress));
            const double n = s->noise[5], e = echo ? s->echo[5] : 0.0;
            return std::sqrt((nf * n + (echo ? ef * e : 0.0)) / (n + e + 1e-9));
        };
        for (int t = 0; t < 60; ++t)
            feed();
        EXPECT_NEAR(s->floor_gain[5], floor_of(-100), 1e-4 * floor_of(-100));
        EXPECT_NEAR(s->floor_gain[5], 1e-5, 1e-7);
        // Editing the live configuration is enough: one feed later the floor has moved from 1e-5
        // to about sqrt(0.1) = 0.316.
        c.noise_suppress = -10.0f;
        feed();
        EXPECT_NEAR(s->floor_gain[5], floor_of(-10), 1e-4 * floor_of(-10));
        EXPECT_GT(s->floor_gain[5], 0.3);
    }
}

/* The engines' mask form: gains back in the mask, X untouched, noise
 * following 1 - mask. */
TEST(JmmseBehaviour, UpdateMaskReturnsTheGains)
{
    const int N = 32;
    ysp_jmmse_cfg_t c = make_cfg("", [](ysp_jmmse_cfg_t &c) {
        c.step = N;
        c.use_agc = 1;
        c.use_cnon = 1;
    });
    // Two suppressors share one configuration but keep separate state, so the mask update can be
    // compared with the plain mask feed frame by frame.
    Sup s(ysp_jmmse_new(&c)), ref(ysp_jmmse_new(&c));
    std::mt19937 rng(8);
    for (int t = 0; t < 12; ++t) {
        // Each call needs its own spectrum and mask: the update writes gains over its mask, and
        // the feed may change its spectrum. X is compared with Y before the feed touches Y.
        Spectrum X = noise_frame(N, 1e4, rng), Y = X;
        std::vector<float> mask(N), m2(N);
        for (int i = 0; i < N; ++i)
            mask[i] = m2[i] = (float)((i * 7 + t) % 10) / 10.0f;
        ysp_jmmse_update_mask(s.get(), X.data(), mask.data());
        ASSERT_EQ(0, std::memcmp(X.data(), Y.data(), X.size() * sizeof(X[0])));
        /* the same noise tracking as the mask feed */
        ysp_jmmse_feed_mask(ref.get(), Y.data(), m2.data());
        for (int i = 1; i < N; ++i) {
            ASSERT_EQ(mask[i], s->gain[i]);
            ASSERT_EQ(s->noise[i], ref->noise[i]);
            ASSERT_EQ(s->gain[i], ref->gain[i]);
        }
    }
    EXPECT_EQ(s->nframe, 12);
}

/* b_agc_scale 0 silences the frame inside the gain control, so what is
 * left is the comfort noise alone, at its full level. */
TEST(JmmseBehaviour, ComfortNoiseComesAfterTheGainControl)
{
    const int N = 64;
    ysp_jmmse_cfg_t c = make_cfg("b_agc_scale=0; init_sym=400;", [](ysp_jmmse_cfg_t &c) {
        c.step = N;
        c.use_agc = 1;
        c.use_cnon = 1;
    });
    // Equal input to two fresh suppressors must give identical output, so the comfort noise may
    // not draw on state shared between them.
    Sup s(ysp_jmmse_new(&c)), twin(ysp_jmmse_new(&c));
    std::mt19937 rng(9);
    for (int t = 0; t < 5; ++t) {
        Spectrum X = noise_frame(N, 1e4, rng), Y = X;
        ysp_jmmse_denoise(s.get(), X.data());
        ysp_jmmse_denoise(twin.get(), Y.data());
        ASSERT_EQ(0, std::memcmp(X.data(), Y.data(), X.size() * sizeof(X[0])));
        for (int i = 1; i < N; ++i) {
            const double g = s->gain[i];
            // Only the energy is predicted. A gain of 0.6 with a comfort level of 100 leaves 0.64
            // * 100 = 64, and a gain of 1 or more adds nothing. Noise added before the gain
            // control would have been scaled to 0.
            const double want = g < 1 ? (1 - g * g) * s->cn_floor[i] : 0.0;
            ASSERT_NEAR(energy(X, i, i + 1), want, 1e-4 * want + 1e-6) << i;
        }
    }
}

/* ---- gain control, driven directly ---- */

struct Agc {
    // Drives the gain control alone. The configuration is declared before the suppressor because
    // members are built in that order and destroyed in reverse, so the pointer the suppressor
    // holds stays valid.
    ysp_jmmse_cfg_t c;
    Sup s;
    static constexpr int N = 64;
    Agc(const std::string &keys, const CfgEdit &edit = nullptr)
        : c(make_cfg(keys, [&](ysp_jmmse_cfg_t &c) {
              c.step = N;
              c.use_agc = 1;
              if (edit) edit(c);
          })),
          s(ysp_jmmse_new(&c))
    {
        EXPECT_NE(s, nullptr);
        // A late frame number keeps the start-up ramp out of the way; the ramp test sets its own.
        s->nframe = 1000;
    }
    /* power flat at p (the level sum reads bins 2..N-1) */
    void level(float p)
    {
        for (int i = 0; i < N; ++i)
            s->power[i] = p;
    }
    /* one bin carries nearly all the energy -> low entropy */
    void peaky(float p)
    {
        // The energy goes to bins 20 and 21 in equal parts, which puts the entropy near ln 2 =
        // 0.69.
        level(1e-3f);
        s->power[20] = p;
        s->power[21] = p;
    }
    // The level as the gain control is expected to compute it. The 1 under the root keeps it at 1
    // or more for silence.
    double level_of() const
    {
        double sum = 0;
        for (int i = 2; i < N; ++i)
            sum += (double)s->level_weight[i] * s->power[i];
        return std::sqrt(1 + 2.0 * N * sum);
    }
    /* The factor one frame applied to a unit spectrum. */
    double run(float pframe, const float *mask = nullptr)
    {
        // All bins start at 1, so the value left in bin 5 is the factor itself. Bin 5 is also the
        // one the mask tests can set apart from its neighbours.
        Spectrum X(N + 1, ysp_complex_t{1.0f, 0.0f});
        ysp_jmmse_agc(s.get(), pframe, X.data(), mask);
        return X[5].a;
    }
};

// The gain moves by limited steps, so 3000 frames of constant level give it time to reach its
// target or the maximum.
TEST(JmmseAgc, SteadyGainIsTheFixedPoint)
{
    for (float p : {30.0f, 300.0f, 3000.0f}) {
        Agc a("");
        a.level(p);
        for (int t = 0; t < 3000; ++t)
            a.run(0.9f);
        const double L = a.level_of();
        // For all but very small A the quotient is close to sqrt(A), so the target follows the
        // level to the power 2.5 * loudness_pow. The 1e-4 avoids 0 / 0.
        const double A = std::pow(0.001 * L, 5), target = 0.001 * a.c.agc_level * std::pow(A / (std::sqrt(A) + 1e-4), a.c.loudness_pow);
        const double want = std::min(target, (double)a.c.max_gain);
        EXPECT_NEAR(a.s->level_gain, want, 2e-3 * want) << p;
        EXPECT_NEAR(a.run(0.9f), a.s->level_gain, 1e-6 * want);
    }
}

// During start-up the gain grows by a fixed factor each frame even without speech, up to the
// maximum, and neither the speech counter nor the ceiling moves.
TEST(JmmseAgc, StartUpRampAndCeiling)
{
    Agc a("init_frame=40; agc_init_frame=5;");
    a.level(100.0f);
    a.s->nframe = 0;
    double g = 1;
    for (int t = 1; t < 40; ++t) {
        a.s->nframe = t;
        a.run(0.2f); /* target 300000; init_count is not counted down */
        g = std::min(g * a.c.max_init_increase_step, (double)a.c.max_gain);
        ASSERT_NEAR(a.s->level_gain, g, 1e-4 * g) << t;
    }
    EXPECT_EQ(a.s->init_count, 5);
    EXPECT_EQ(a.s->gain_ceiling, 1.0f);
    /* At and past init_frame a quiet frame leaves the gain alone. */
    a.s->nframe = 40;
    // The frame probability 0.2 counts as no speech, so with the ramp over the gain keeps its last
    // value.
    a.run(0.2f);
    EXPECT_NEAR(a.s->level_gain, g, 1e-4 * g);
    /* A speech frame past init_frame clips to the (slowly growing) ceiling. */
    a.s->nframe = 41;
    // The first speech frame takes one off the counter, 5 to 4, and pulls the ramped gain down to
    // the ceiling.
    a.run(0.9f);
    EXPECT_LE(a.s->level_gain, a.s->gain_ceiling);
    EXPECT_EQ(a.s->init_count, 4);
}

TEST(JmmseAgc, TenfoldJumpFallsFreely)
{
    for (bool jump : {false, true}) {
        Agc a("");
        a.level(1e-2f);
        a.s->level_gain = 20.0f;
        // The ceiling lies above the gain, so it cannot be what lowers it.
        a.s->gain_ceiling = 30.0f;
        // The two previous levels put the new frame on either side of a tenfold rise. After a jump
        // the step limit is dropped and the gain falls by more than twice the normal step;
        // otherwise it falls by exactly one step.
        a.s->prev_level = jump ? 1.0f : 1e6f;
        a.level(1e8f); /* target far below */
        a.run(0.9f);
        if (jump)
            EXPECT_LT(a.s->level_gain, 20.0f * a.c.max_decrease_step * 0.5f);
        else
            EXPECT_FLOAT_EQ(a.s->level_gain, 20.0f * a.c.max_decrease_step);
    }
}

/* Frame kinds: 'b' entropy below the threshold, 'a' at or above it. */
TEST(JmmseAgc, EntropyGateTable)
{
    // Each row gives the keys, the speech/silence flag, the frame kinds and whether the gain is
    // applied to each. A low-entropy frame opens the gate and counts towards the hold: with a
    // count of 3, 'b' and the next two 'a' pass and the third is withheld. The flag selects the
    // threshold: 1 uses the agc_ keys, 0 the echo_agc_ keys.
    const struct {
        const char *keys;
        int sp_sil;
        const char *frames;
        const char *applied;
    } cases[] = {
        /* from reset the hold is 0: the first high frame is withheld */
        {"agc_entropy_thresh=3; agc_entropy_cnt=3;", 1, "aabaaaab", "--+++--+"},
        {"agc_entropy_thresh=3; agc_entropy_cnt=1;", 1, "bab", "+-+"},
        /* echo threshold only: silent frames compare with -1 */
        {"echo_agc_entropy_thresh=3; echo_agc_entropy_cnt=2;", 1, "bbb", "---"},
        {"echo_agc_entropy_thresh=3; echo_agc_entropy_cnt=2;", 0, "baab", "++-+"},
        {"agc_entropy_thresh=3; agc_entropy_cnt=2;", 0, "bb", "--"},
    };
    for (const auto &cs : cases) {
        Agc a(cs.keys, [](ysp_jmmse_cfg_t &c) { c.max_gain = 4.0f; });
        ysp_jmmse_set_sp_sil(a.s.get(), cs.sp_sil);
        // The frame probability 0.2 does not move the gain, so an open gate returns exactly 2 and
        // the comparison below can be exact. The maximum of 4 leaves that value unclipped.
        a.s->level_gain = 2.0f;
        std::string got;
        for (const char *f = cs.frames; *f; ++f) {
            if (*f == 'b')
                a.peaky(1e6f);
            else
                a.level(1e3f);
            got += a.run(0.2f) == 2.0f ? '+' : '-';
        }
        EXPECT_EQ(got, cs.applied) << cs.keys << " sp_sil " << cs.sp_sil;
    }
    /* The two kinds of frame really sit on both sides of the threshold. */
    Agc a("agc_entropy_thresh=3;");
    a.peaky(1e6f);
    // Flat power over the 26 bins of the default band gives about ln 26 = 3.26, and two peaks
    // about 0.69, so 3 separates them.
    EXPECT_LT(ysp_jmmse_entropy(a.s.get()), 3.0f);
    a.level(1e3f);
    EXPECT_GE(ysp_jmmse_entropy(a.s.get()), 3.0f);
}

TEST(JmmseAgc, EntropyMatchesItsFormula)
{
    Agc a("entropy_thresh=2;");
    std::mt19937 rng(10);
    std::exponential_distribution<float> ex(1e-3f);
    for (int i = 0; i < Agc::N; ++i)
        a.s->power[i] = ex(rng);
    const int N = Agc::N, W = 2 * N;
    // With N = 64 the default edges of 250 and 3500 become bins 2 and 28, the upper one excluded.
    // Bins outside the band count as 0 but still enter the entropy sum.
    const int s = (int)(250.0 * W / 16000), e = (int)(3500.0 * W / 16000);
    std::vector<double> b(N + 1, 0.0);
    double T = 1e-10;
    for (int i = s; i < e; ++i)
        T += b[i] = a.s->power[i];
    double S2 = 0;
    // The divisor adds 0.5 once per group of four bins, 16 groups over bins 1 to 64 and so 8 in
    // total, while each share below adds 0.5 per bin. The reference has to keep both to match.
    for (int g = 0; g < W / 8; ++g)
        S2 += 0.5 + b[4 * g + 1] + b[4 * g + 2] + b[4 * g + 3] + b[4 * g + 4];
    double H = 0;
    for (int i = 0; i <= N; ++i) {
        const double u = (b[i] + 0.5) / S2;
        H -= u * std::log(u + 1e-12);
    }
    EXPECT_NEAR(ysp_jmmse_entropy(a.s.get()), H, 1e-4 * std::fabs(H));
}

/* Band edges beyond the spectrum are clipped to it (ASan watches). */
TEST(JmmseAgc, EntropyEdgesBeyondTheSpectrum)
{
    // At N = 64 an edge of 9000 maps to bin 72, past the end, and -500 to bin -4. The third case
    // puts the start behind the end, which leaves an empty band.
    for (const char *keys : {"entropy_clip_e=9000; agc_entropy_thresh=3;", "entropy_clip_s=-500; agc_entropy_thresh=3;",
                             "entropy_clip_s=9000; entropy_clip_e=100; agc_entropy_thresh=3;"}) {
        Agc a(keys);
        a.level(1e3f);
        const float h = ysp_jmmse_entropy(a.s.get());
        EXPECT_TRUE(std::isfinite(h)) << keys;
        a.run(0.9f);
    }
}

TEST(JmmseAgc, MaskGateHolds)
{
    Agc a("agc_mask_cnt=5; agc_mean_mask_thresh=0.5;", [](ysp_jmmse_cfg_t &c) { c.max_gain = 4.0f; });
    a.level(1e3f);
    a.s->level_gain = 2.0f;
    std::vector<float> hi(Agc::N, 0.9f), lo(Agc::N, 0.1f);
    std::string got;
    // A high mask opens the gate for five frames, itself included, so the four low frames after it
    // pass and the fifth is withheld. The leading low frame shows that the gate starts closed.
    const std::vector<float> *seq[] = {&lo, &hi, &lo, &lo, &lo, &lo, &lo, &hi};
    for (auto *m : seq)
        got += a.run(0.2f, m->data()) == 2.0f ? '+' : '-';
    EXPECT_EQ(got, "-+++++-+");
    /* Without a mask the gate stays open. */
    EXPECT_EQ(a.run(0.2f), 2.0f);
}

TEST(JmmseAgc, OutputEnergyLimitUsesTheGainWeightedEnergy)
{
    Agc a("max_out_gain=100;", [](ysp_jmmse_cfg_t &c) { c.max_gain = 4.0f; });
    a.level(1e3f);
    a.s->level_gain = 2.0f;
    Spectrum X(Agc::N + 1, ysp_complex_t{1.0f, 0.0f});
    ysp_jmmse_agc(a.s.get(), 0.2f, X.data(), nullptr);
    /* E = 2 * (N-1) * 4 = 504 > 100: scaled by 2 then by 100/504 */
    EXPECT_NEAR(X[3].a, 2.0 * 100.0 / (2.0 * 4.0 * (Agc::N - 1)), 1e-6);
    // The gain control works on the inner bins only; both end bins keep their input value.
    EXPECT_EQ(X[0].a, 1.0f);
    EXPECT_EQ(X[Agc::N].a, 1.0f);
}

TEST(JmmseAgc, QuietScaleNeverExpiresWithoutItsDetector)
{
    Agc a("b_agc_scale=0.5;");
    a.level(1e3f);
    for (int t = 0; t < 30; ++t)
        ASSERT_FLOAT_EQ(a.run(0.05f), 0.5f); /* below agc_pframe_thresh: only the quiet scale */
    Agc q("b_agc_scale=0.5; loudness_thresh2=1e5; loudness_frame2=2;");
    q.level(0.0f); /* quiet: the hold is loaded */
    // A quiet frame loads the hold with 2. The three loud frames take it to 1, 0 and -1, and the
    // scale applies until it is negative, so the third loud frame is the first at full level.
    EXPECT_FLOAT_EQ(q.run(0.05f), 0.5f);
    q.level(1e9f); /* loud: the hold runs out */
    EXPECT_FLOAT_EQ(q.run(0.05f), 0.5f);
    EXPECT_FLOAT_EQ(q.run(0.05f), 0.5f);
    EXPECT_FLOAT_EQ(q.run(0.05f), 1.0f);
    EXPECT_EQ(q.s->quiet_hold, -1);
}

/* The smoother's first target is the smooth_percent point of the first
 * smooth_frame learning energies. */
TEST(JmmseAgc, SmootherPercentile)
{
    // Values outside 0 to 1 are included because the index must be clamped: with ten energies
    // 0.99, 1.0 and 2.5 all select the largest, and -1 selects the smallest.
    for (float pct : {0.0f, 0.3f, 0.7f, 0.99f, 1.0f, 2.5f, -1.0f}) {
        const int len = 10;
        Agc a("use_agc_smooth=1; smooth_frame=10; smooth_percent=" + std::to_string(pct) + ";",
              [](ysp_jmmse_cfg_t &c) { c.max_gain = 1.0f; });
        a.level(1e3f);
        std::vector<float> es;
        std::mt19937 rng(11);
        std::uniform_real_distribution<float> u(0.5f, 3.0f);
        // One frame more than the history holds: the first ten fill it and the eleventh sets the
        // target.
        for (int t = 0; t <= len; ++t) {
            const float amp = u(rng);
            Spectrum X(Agc::N + 1, ysp_complex_t{amp, 0.0f});
            // The gain is put back to 1 every frame, so the recorded energies are those of the
            // input and match the ones collected here.
            a.s->level_gain = 1.0f;
            ysp_jmmse_agc(a.s.get(), 0.99f, X.data(), nullptr);
            if (t < len) {
                /* no correction while the history fills */
                ASSERT_EQ(X[4].a, amp);
                es.push_back((float)(amp * amp * (Agc::N - 1)));
            }
        }
        const int k = std::clamp((int)std::max((float)len * pct, 0.0f), 0, len - 1);
        std::nth_element(es.begin(), es.begin() + k, es.end());
        EXPECT_NEAR(a.s->target_energy, es[k], 1e-5 * es[k]) << pct;
        EXPECT_EQ(a.s->hist_fill, -1);
    }
}

// Ten frames with histories of three take both the smoother and the down gain through learning and
// into use while power, spectrum and mask are all 0.
TEST(JmmseAgc, ZeroSpectrumStaysFinite)
{
    Agc a("use_agc_smooth=1; smooth_frame=3; use_down_agc=1; down_frame=3; use_agc_mask=1;");
    a.level(0.0f);
    std::vector<float> mask(Agc::N, 0.0f);
    for (int t = 0; t < 10; ++t) {
        Spectrum X(Agc::N + 1, ysp_complex_t{0.0f, 0.0f});
        ysp_jmmse_agc(a.s.get(), 0.99f, X.data(), mask.data());
        for (const auto &x : X)
            ASSERT_TRUE(std::isfinite(x.a) && std::isfinite(x.b)) << t;
    }
    EXPECT_TRUE(std::isfinite(a.s->level_gain));
}

/* down_count holds while frames learn and runs below 0 on the
 * (down_cnt + 1)-th frame after; from then the down gain is not applied. */
TEST(JmmseAgc, DownGainReleases)
{
    // A threshold of 2 is above the frame probabilities used, so the level gain never adapts and
    // the measured factor is the down gain alone.
    Agc a("use_down_agc=1; down_frame=4; down_cnt=3; down_percent=1.0; agc_pframe_thresh=2;");
    a.level(1e4f);
    for (int t = 0; t < 9; ++t) {
        a.run(0.99f);
        ASSERT_EQ(a.s->down_count, 3);
    }
    EXPECT_NE(a.s->down_gain, 1.0f);
    for (int t = 0; t < 3; ++t) {
        const double applied = a.run(0.5f);
        EXPECT_FLOAT_EQ(applied, a.s->down_gain) << t;
        EXPECT_NE(applied, 1.0);
    }
    EXPECT_EQ(a.run(0.5f), 1.0f);
    EXPECT_EQ(a.s->down_count, -1);
}

// Replays the down gain in double. Three frames fill the history and the fourth consumes it
// without adding its own value, so the seven levels cover one full cycle and a refill.
TEST(JmmseAgc, DownGainFollowsItsRule)
{
    Agc a("use_down_agc=1; down_frame=3; down_percent=0.5; agc_pframe_thresh=2;");
    const float levels[] = {1e2f, 1e5f, 1e3f, 1e4f, 3e3f, 1e6f, 10.0f};
    std::vector<double> hist;
    double down = 1;
    int fill = 3;
    for (float p : levels) {
        a.level(p);
        const double S = a.level_of() * a.level_of();
        // Louder frames give a smaller value. For S = 1 the bracket is -118 and the result about
        // 44.6, which the clamp below cuts to 5.
        const double d = 0.05 * std::pow(10.0, -0.025 * (90 * std::pow(S, 0.03) - 208));
        double base = down;
        if (fill > 0) {
            --fill;
            hist.push_back(d);
        } else {
            std::sort(hist.begin(), hist.end());
            // Half of three truncates to index 1, the median. It is mixed with the previous down
            // gain, so the base moves by nine tenths of the way at once.
            base = 0.1 * down + 0.9 * hist[1];
            hist.clear();
            fill = 3;
        }
        auto cl = [](double v) { return std::clamp(v, 0.1, 5.0); };
        const double m = (cl(d) + cl(base)) / 2;
        // The mean is pushed away from 0.6 before the last clamp: 1.0 becomes 1.12 and 0.4 becomes
        // 0.34.
        down = cl(m + 0.3 * (m - 0.6));
        EXPECT_NEAR(a.run(0.99f), down, 1e-4 * down) << p;
    }
}

/* Counters stop at -1 instead of running into INT_MIN (UBSan watches). */
TEST(JmmseAgc, HoldCountersDoNotWrap)
{
    Agc a("use_agc_smooth=1; smooth_frame=2; use_down_agc=1; down_frame=2; agc_entropy_thresh=0.001; "
          "loudness_thresh=1e30; loudness_thresh2=1e-30;");
    a.level(1e3f);
    // From INT_MIN + 1 an unguarded counter would overflow on its second decrement. The thresholds
    // are out of reach for this level, so no detector reloads its counter in the meantime.
    a.s->entropy_hold = INT_MIN + 1;
    a.s->boost_hold = INT_MIN + 1;
    a.s->down_count = INT_MIN + 1;
    a.s->loud_hold = INT_MIN + 1;
    a.s->quiet_hold = INT_MIN + 1;
    for (int t = 0; t < 4; ++t)
        a.run(0.5f);
    EXPECT_LT(a.s->entropy_hold, 0);
    EXPECT_LT(a.s->down_count, 0);
    EXPECT_LT(a.s->loud_hold, 0);
    EXPECT_LT(a.s->quiet_hold, 0);
    // From 2 the counter passes 1 and 0, reaches -1 on the third frame and has to stay there for
    // the other two.
    a.s->entropy_hold = 2;
    for (int t = 0; t < 5; ++t)
        a.run(0.5f);
    EXPECT_EQ(a.s->entropy_hold, -1);
}

TEST(JmmseAgc, MaskWeighting)
{
    Agc a("use_agc_mask=1; agc_mask_thresh=0.3; agc_mask_scale=0.8; agc_mask_scale2=0.1; agc_pframe_thresh=2;",
          [](ysp_jmmse_cfg_t &c) { c.max_gain = 4.0f; });
    a.level(1e3f);
    std::vector<float> mask(Agc::N, 0.5f);
    mask[5] = 0.2f;
    Spectrum X(Agc::N + 1, ysp_complex_t{1.0f, 0.0f});
    ysp_jmmse_agc(a.s.get(), 0.2f, X.data(), mask.data());
    // A mask of 0.5 is above the threshold of 0.3 and gives 1.3. Bin 5 with 0.2 is below it and
    // gets the extra factor 0.2, so 0.2 * 1.06 = 0.212.
    EXPECT_FLOAT_EQ(X[6].a, 0.9f + 0.8f * 0.5f);
    EXPECT_FLOAT_EQ(X[5].a, 0.8f / 4.0f * (0.9f + 0.8f * 0.2f));
    EXPECT_EQ(X[0].a, 1.0f);
}

TEST(JmmseAgc, Quicksort)
{
    std::mt19937 rng(12);
    std::uniform_int_distribution<int> u(-5, 5);
    for (int n : {1, 2, 3, 17, 200}) {
        // Both sort bounds are inclusive. The 99s at either end lie outside the range, so
        // comparing whole vectors also catches a write beyond it. Only 11 values are possible, so
        // the longer inputs contain duplicates.
        std::vector<float> v(n + 2, 99.0f), w;
        for (int i = 1; i <= n; ++i)
            v[i] = (float)u(rng);
        w = v;
        _quickSort(v.data(), 1, n);
        std::sort(w.begin() + 1, w.begin() + 1 + n);
        EXPECT_EQ(v, w) << n;
    }
}

TEST(JmmseGainAlloc, EveryFeedWithEveryOptionAllocatesNothing)
{
    if (!alloc_count_works()) GTEST_SKIP() << "allocator replaced by the sanitizer";
    const int N = 64;
    std::mt19937 rng(13);
    std::vector<Spectrum> frames;
    // Frames and masks are created before counting starts, since building them allocates. The
    // second pass reuses frames the first has already processed, which is fine because only
    // allocations are compared.
    for (int t = 0; t < 40; ++t)
        frames.push_back(noise_frame(N, 1e4, rng));
    std::vector<float> aux(N, 0.6f), echo(N, 10.0f);
    for (int bank = 0; bank < 2; ++bank) {
        ysp_jmmse_cfg_t c = make_cfg("use_agc=1; use_cnon=1; use_echonoise=1; use_agc_smooth=1; smooth_frame=5; "
                                     "use_down_agc=1; down_frame=5; use_agc_mask=1; use_logmmse=1; "
                                     "entropy_thresh=4; agc_entropy_thresh=4; agc_mask_cnt=3;",
                                     [&](ysp_jmmse_cfg_t &c) {
                                         c.step = N;
                                         c.use_bank = bank;
                                     });
        Sup s(ysp_jmmse_new(&c));
        ASSERT_NE(s, nullptr);
        const long before = alloc_count();
        for (int t = 0; t < 40; ++t) {
            ysp_complex_t *X = frames[t].data();
            // Forty frames rotate through six entry points, so each runs at least six times and
            // the five-frame histories fill and are used.
            switch (t % 6) {
            case 0: ysp_jmmse_denoise(s.get(), X); break;
            case 1: ysp_jmmse_feed_cohv(s.get(), X, aux.data()); break;
            case 2: ysp_jmmse_feed_mask(s.get(), X, aux.data()); break;
            case 3: ysp_jmmse_feed_echo_denoise4(s.get(), X, echo.data(), aux.data()); break;
            case 4: ysp_jmmse_flush_mask(s.get(), X, echo.data()); break;
            default: {
                std::vector<float> &m = aux;
                ysp_jmmse_update_mask(s.get(), X, m.data());
                // The mask update leaves gains in the shared mask, so it is reset for the feeds
                // that follow.
                std::fill(m.begin(), m.end(), 0.6f);
            }
            }
        }
        EXPECT_EQ(before, alloc_count()) << "bank " << bank;
    }
}

// A history that is enabled with a length of 0 or less makes creation return null, so callers have
// to check the result.
TEST(JmmseGainNew, RefusesEmptyHistories)
{
    for (const char *keys : {"use_agc_smooth=1; smooth_frame=0;", "use_down_agc=1; down_frame=0;",
                             "use_down_agc=1; down_frame=-3;"}) {
        ysp_jmmse_cfg_t c = make_cfg(keys);
        Sup s(ysp_jmmse_new(&c));
        EXPECT_EQ(s, nullptr) << keys;
    }
}

} // namespace

} // namespace jmmse_gain_test
