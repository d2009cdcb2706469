/*
 * Tests a block frequency-domain Kalman echo canceller, from its configuration up to long runs on
 * synthetic echo. A Shape goes through apply into a ysp_kalman_cfg_t, and the Kalman fixture
 * derives the sizes, builds the canceller and feeds it hops of L samples cut from a Scene.
 * Configuration tests check derived sizes, parsing and refusals; behaviour tests check exact
 * outputs, the adaptation gate, the variance floor, allocations and a numpy model of the same
 * recursion. Convergence tests measure echo reduction in dB, also after signals that could leave
 * the canceller in a bad state. Random signals use fixed seeds, so two cancellers can be compared
 * on identical input.
 */
#include "ysp/bfio/kalman.h"

#include "tests/support/alloc_count.h"
#include "tests/support/cfg_tree.h"
#include "tests/support/dft_oracle.h"
#include "tests/support/py_oracle.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <random>
#include <regex>
#include <string>
#include <vector>

#if defined(__SSE__)
#include <xmmintrin.h>
#endif

namespace kalman_test {

namespace
{

using Signal = std::vector<float>;

// The settings a test varies, written with designated initializers, so the fields must be named in
// declaration order. What is left out keeps the default here, not the one ysp_kalman_cfg_init
// would give, because apply overwrites these fields unconditionally.
struct Shape {
    // Frame length in samples. A hop is half of it and a spectrum has one bin more than a hop:
    // 1024 gives 512 and 513.
    int wins = 1024;
    int B = 4;
    int nmic = 1;
    bool nonlinear = false;
    // Entry j is the number of blocks that model power j + 2 of the reference, and 0 skips that
    // power. {2, 0, 3} means two blocks of x^2, none of x^3 and three of x^4, so B = 3 grows to T
    // = 3 + 5 = 8 blocks.
    std::vector<int> B_n{};
    bool sec_iter = false;
    bool res = false;
};

// Replaces the list of block counts. The old pointer is freed first, so cfg must already have been
// initialised or zeroed. An empty list leaves a null pointer with count 0, and the copy then has
// nothing to write.
void set_terms(ysp_kalman_cfg_t *cfg, const std::vector<int> &terms)
{
    free(cfg->B_n);
    cfg->B_n = terms.empty() ? nullptr : (int *)malloc(terms.size() * sizeof(int));
    std::copy(terms.begin(), terms.end(), cfg->B_n);
    cfg->nB_n = (int)terms.size();
}

// Writes only the chosen inputs. L, nbin, channel and T keep their old values until
// ysp_kalman_cfg_update runs.
void apply(ysp_kalman_cfg_t *cfg, const Shape &s)
{
    cfg->wins = s.wins;
    cfg->B = s.B;
    cfg->nmicchannel = s.nmic;
    cfg->use_nonlinear = s.nonlinear;
    cfg->use_sec_iter = s.sec_iter;
    cfg->use_res = s.res;
    set_terms(cfg, s.B_n);
}

/* A configured canceller; the object keeps a pointer to cfg, so this stays put. */
struct Kalman {
    ysp_kalman_cfg_t cfg;
    ysp_kalman_t *k = nullptr;

    // The order matters: tweak runs after the shape so that it can override any field, and before
    // the update so that derived sizes follow its changes. The canceller is created last because
    // it needs those sizes to agree with the settings.
    explicit Kalman(const Shape &s, const std::function<void(ysp_kalman_cfg_t *)> &tweak = {})
    {
        ysp_kalman_cfg_init(&cfg);
        apply(&cfg, s);
        if (tweak) tweak(&cfg);
        EXPECT_EQ(0, ysp_kalman_cfg_update(&cfg));
        k = ysp_kalman_new(&cfg);
        EXPECT_NE(nullptr, k);
    }
    ~Kalman()
    {
        // The canceller goes before its configuration, since it still points at cfg while it is
        // being deleted.
        ysp_kalman_delete(k);
        ysp_kalman_cfg_clean(&cfg);
    }
    // A copy would delete the same canceller a second time, and its k would still point at the cfg
    // of the first object.
    Kalman(const Kalman &) = delete;
    Kalman &operator=(const Kalman &) = delete;

    int L() const { return cfg.L; }

    /* Feeds hop h of the signals. */
    void feed(std::vector<Signal> &mic, const Signal &ref, int h)
    {
        // The rows point into the microphone signals, so nothing is copied. Each signal must hold
        // at least (h + 1) * L samples. The vector allocates on each call, which is why the
        // allocation test bypasses this method.
        std::vector<float *> rows;
        for (Signal &m : mic)
            rows.push_back(m.data() + (size_t)h * L());
        ysp_kalman_feed(k, rows.data(), ref.data() + (size_t)h * L());
    }
    // Returned by value, so a kept result survives the next feed, which writes its own output into
    // the same buffer.
    Signal out(int m) const { return Signal(k->out[m], k->out[m] + cfg.L); }
    std::vector<ysp_complex_t> weights(int m) const
    {
        // The blocks of one microphone lie end to end: bin i of block t is at t * nbin + i. With
        // wins = 256 and T = 2 that makes 2 * 129 = 258 values.
        return std::vector<ysp_complex_t>(k->W[m], k->W[m] + (size_t)cfg.T * cfg.nbin);
    }
};

/* Loudspeaker samples as they reach the echo path. */
using Drive = std::function<double(double)>;

/* A reference and the microphones that hear it through known FIRs (naive
 * double convolution), plus seeded near-end noise of rms `noise`. */
struct Scene {
    // The undistorted signal handed to the canceller, even when the microphones heard a distorted
    // version of it.
    Signal ref;
    std::vector<Signal> mic;
    // The true taps of each microphone, kept so that learned weights can be compared with them.
    std::vector<std::vector<double>> fir;
};

// Gaussian taps under an exponential envelope. The scale falls from 0.1 at the first tap to about
// 0.1 * exp(-3) = 0.005 at the last, whatever the length, so a longer path also decays more
// slowly.
std::vector<double> decaying_fir(int taps, unsigned seed)
{
    std::mt19937 rng(seed);
    std::normal_distribution<double> g(0, 1);
    std::vector<double> h(taps);
    for (int i = 0; i < taps; ++i)
        h[i] = 0.1 * g(rng) * std::exp(-3.0 * i / taps);
    return h;
}

// The number of entries in taps sets the number of microphones. Each gets its own path, seeded 100
// + m, while the noise generator runs on from one microphone to the next, so their noise differs.
Scene echo_scene(int samples, const std::vector<int> &taps, double noise = 0,
                 const Drive &drive = {})
{
    Scene s;
    s.ref = oracle::random_signal(samples, 11);
    std::vector<double> x(samples);
    // Only the signal entering the echo path is distorted. The reference stays as it was, so a
    // nonlinear drive leaves echo that a purely linear model cannot explain.
    for (int i = 0; i < samples; ++i)
        x[i] = drive ? drive(s.ref[i]) : s.ref[i];
    std::mt19937 rng(23);
    std::normal_distribution<double> g(0, noise);
    for (size_t m = 0; m < taps.size(); ++m) {
        s.fir.push_back(decaying_fir(taps[m], 100 + (unsigned)m));
        const double *h = s.fir.back().data(), *xp = x.data();
        Signal d(samples);
        for (int i = 0; i < samples; ++i) {
            double acc = 0;
            // The sum stops at the first sample, which treats the loudspeaker as silent before the
            // scene starts: sample 0 uses one tap, sample 5 up to six.
            for (int j = 0, n = std::min(taps[m], i + 1); j < n; ++j)
                acc += h[j] * xp[i - j];
            d[i] = (float)(acc + (noise > 0 ? g(rng) : 0));
        }
        s.mic.push_back(std::move(d));
    }
    return s;
}

double energy(const float *x, int n)
{
    // Summed in double, because a float sum over many small squares would lose digits and shift
    // the dB figures.
    double e = 0;
    for (int i = 0; i < n; ++i)
        e += (double)x[i] * x[i];
    return e;
}

// Takes a ratio of energies, not of amplitudes: 100 gives 20 dB. Where amplitudes are compared,
// the factor is 20 instead.
double db(double ratio)
{
    return 10 * std::log10(ratio);
}

/* Runs every hop of a scene; returns the ERLE (dB) of each microphone over
 * the last `tail` hops. */
std::vector<double> run_erle(Kalman &kal, Scene &s, int tail)
{
    // Integer division drops a trailing partial hop, which could not be fed.
    const int L = kal.L(), hops = (int)s.ref.size() / L;
    std::vector<double> in(s.mic.size()), res(s.mic.size());
    for (int h = 0; h < hops; ++h) {
        kal.feed(s.mic, s.ref, h);
        // Earlier hops are still fed, because the canceller has to converge on them; they are only
        // left out of the two energy sums.
        if (h < hops - tail) continue;
        for (size_t m = 0; m < s.mic.size(); ++m) {
            in[m] += energy(s.mic[m].data() + (size_t)h * L, L);
            res[m] += energy(kal.k->out[m], L);
        }
    }
    std::vector<double> erle;
    for (size_t m = 0; m < s.mic.size(); ++m)
        erle.push_back(db(in[m] / res[m]));
    return erle;
}

bool all_finite(const float *v, size_t n)
{
    return std::all_of(v, v + n, [](float x) { return std::isfinite(x); });
}

/* ------------------------------------------------------------------------ */

TEST(KalmanCfg, UpdateDerivesHopBinsBlocksAndChannels)
{
    ysp_kalman_cfg_t cfg;
    ysp_kalman_cfg_init(&cfg);
    // The defaults must be consistent before any update: 1024 gives a hop of 512 and 513 bins, and
    // T equals B while there are no power terms.
    EXPECT_EQ(1024, cfg.wins);
    EXPECT_EQ(513, cfg.nbin);
    EXPECT_EQ(512, cfg.L);
    EXPECT_EQ(4, cfg.B);
    EXPECT_EQ(4, cfg.T);
    EXPECT_EQ(nullptr, cfg.B_n);
    EXPECT_FLOAT_EQ(0.999f, cfg.A);
    EXPECT_FALSE(cfg.use_sec_iter || cfg.use_res || cfg.use_nonlinear);

    cfg.wins = 512;
    cfg.B = 3;
    cfg.nmicchannel = 4;
    cfg.nspchannel = 2;
    set_terms(&cfg, {2, 0, 3});
    ASSERT_EQ(0, ysp_kalman_cfg_update(&cfg));
    EXPECT_EQ(256, cfg.L);
    EXPECT_EQ(257, cfg.nbin);
    // With channel not set by hand, the update makes it the sum of both kinds: 4 microphones + 2
    // loudspeakers.
    EXPECT_EQ(6, cfg.channel);
    EXPECT_EQ(3, cfg.T) << "the power terms count only with use_nonlinear";
    cfg.use_nonlinear = 1;
    // Larger than the 4 + 2 that are needed, so the update must keep it instead of putting 6 back.
    // In the same call T becomes 3 + 2 + 0 + 3 = 8, now that the terms count.
    cfg.channel = 9;
    ASSERT_EQ(0, ysp_kalman_cfg_update(&cfg));
    EXPECT_EQ(8, cfg.T);
    EXPECT_EQ(9, cfg.channel);
    ysp_kalman_cfg_clean(&cfg);
    EXPECT_EQ(nullptr, cfg.B_n);

    // Cleaning must also accept a zeroed configuration that was never initialised, where there is
    // no list to free.
    ysp_kalman_cfg_t zero{};
    EXPECT_EQ(0, ysp_kalman_cfg_clean(&zero));
}

/* Read as the engine does: its own section, with the engine's keys above it. */
TEST(KalmanCfg, ReadsItsSectionAndTheEngineAbove)
{
    // The channel counts, wins and the missing rate belong to the outer level, the rest to the
    // section. Only the section is passed to the reader, so finding the outer values shows that it
    // looks at the parent too.
    ysptest::CfgTree tree(
        "nmicchannel=3; nspchannel=1; wins=256;"
        "echo_kalman={ B=3; A=0.99; P_init=0.25; alpha=0.7; beta=0.4; update_thresh=0.002;"
        " echo_thresh=0.01; clip_thresh=0.001; phi_delta_init=0.02; phi_ss_init=0.5;"
        " use_sec_iter=1; use_res=2; use_nonlinear=1; B_n=[2, 0, 3]; };");
    ASSERT_NE(nullptr, tree.section("echo_kalman"));
    ysp_kalman_cfg_t cfg;
    ysp_kalman_cfg_init(&cfg);
    ASSERT_EQ(0, ysp_kalman_cfg_update_local(&cfg, tree.section("echo_kalman")));
    EXPECT_EQ(3, cfg.nmicchannel);
    EXPECT_EQ(1, cfg.nspchannel);
    EXPECT_EQ(256, cfg.wins);
    EXPECT_EQ(16000, cfg.rate) << "a missing key keeps its default";
    EXPECT_EQ(3, cfg.B);
    // Same order as the entries of got below, so an index printed by a failure names the same
    // field in both arrays.
    const float want[] = {0.99f, 0.25f, 0.7f, 0.4f, 0.002f, 0.01f, 0.001f, 0.02f, 0.5f};
    const float got[] = {cfg.A,           cfg.P_init,         cfg.alpha,
                         cfg.beta,        cfg.update_thresh,  cfg.echo_thresh,
                         cfg.clip_thresh, cfg.phi_delta_init, cfg.phi_ss_init};
    for (int i = 0; i < 9; ++i)
        EXPECT_FLOAT_EQ(want[i], got[i]) << i;
    EXPECT_TRUE(cfg.use_sec_iter);
    EXPECT_FALSE(cfg.use_res) << "a switch is on only at 1";
    EXPECT_TRUE(cfg.use_nonlinear);
    ASSERT_EQ(3, cfg.nB_n);
    EXPECT_EQ((std::vector<int>{2, 0, 3}), std::vector<int>(cfg.B_n, cfg.B_n + 3));
    // The block count is already right after reading, 3 + 2 + 0 + 3, while the hop and bin sizes
    // are only checked after the update that follows.
    EXPECT_EQ(8, cfg.T);

    ASSERT_EQ(0, ysp_kalman_cfg_update(&cfg));
    EXPECT_EQ(128, cfg.L);
    EXPECT_EQ(129, cfg.nbin);
    EXPECT_EQ(4, cfg.channel);
    ysp_kalman_t *k = ysp_kalman_new(&cfg);
    EXPECT_NE(nullptr, k);
    ysp_kalman_delete(k);
    ysp_kalman_cfg_clean(&cfg);
}

TEST(KalmanCfg, PowerTermLists)
{
    // A list in the text, the expected return value, and the T and nB_n expected afterwards. An
    // empty list is valid, and a list with the switch off is not taken over. A negative count, or
    // one too large for a 32-bit int, is an error.
    struct Case {
        const char *text;
        int ret;
        int T;
        int nB_n;
    } cases[] = {
        {"B=2; use_nonlinear=1; B_n=[];", 0, 2, 0},
        {"B=2; use_nonlinear=0; B_n=[4];", 0, 2, 0},
        {"B=2; use_nonlinear=1; B_n=[1, -1];", -1, 2, 0},
        {"B=2; use_nonlinear=1; B_n=[5000000000];", -1, 2, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        ysptest::CfgTree tree(c.text);
        ASSERT_NE(nullptr, tree.root);
        ysp_kalman_cfg_t cfg;
        ysp_kalman_cfg_init(&cfg);
        EXPECT_EQ(c.ret, ysp_kalman_cfg_update_local(&cfg, tree.root));
        // Checked after failures as well: a refused list must leave no partial count behind, so
        // nB_n is 0 and T is just the B = 2 that was read.
        EXPECT_EQ(c.T, cfg.T);
        EXPECT_EQ(c.nB_n, cfg.nB_n);
        ysp_kalman_cfg_clean(&cfg);
    }
}

TEST(KalmanCfg, PowerTermsWithoutAListAreAnError)
{
    // The switch is on but the key is absent altogether, which is an error, unlike the empty list
    // that the previous test accepts.
    ysptest::CfgTree tree("wins=512; use_nonlinear=1;");
    ysp_kalman_cfg_t cfg;
    ysp_kalman_cfg_init(&cfg);
    // The message goes to standard output. The match covers the whole captured text, so any
    // further output fails the test, while the number in the message may be anything.
    testing::internal::CaptureStdout();
    EXPECT_EQ(-1, ysp_kalman_cfg_update_local(&cfg, tree.root));
    const std::string said = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(std::regex_match(
        said, std::regex("ysp_kalman_cfg_update_local:[0-9]+:error:B_n value don't have\n")))
        << said;
    EXPECT_EQ(512, cfg.wins) << "what was read before stays";
    ysp_kalman_cfg_clean(&cfg);
}

TEST(KalmanCfg, RefusesSizesTheCancellerCannotRun)
{
    // Each case spoils one setting of an otherwise valid configuration. A length of 1000 is even
    // and still refused, so the even check alone is not enough.
    struct Case {
        const char *what;
        std::function<void(ysp_kalman_cfg_t *)> set;
    } cases[] = {
        {"odd wins", [](ysp_kalman_cfg_t *c) { c->wins = 1023; }},
        {"wins the transform lacks", [](ysp_kalman_cfg_t *c) { c->wins = 1000; }},
        {"zero wins", [](ysp_kalman_cfg_t *c) { c->wins = 0; }},
        {"negative wins", [](ysp_kalman_cfg_t *c) { c->wins = -1024; }},
        {"no blocks", [](ysp_kalman_cfg_t *c) { c->B = 0; }},
        {"negative blocks", [](ysp_kalman_cfg_t *c) { c->B = -2; }},
        {"no microphones", [](ysp_kalman_cfg_t *c) { c->nmicchannel = 0; }},
        {"negative microphones", [](ysp_kalman_cfg_t *c) { c->nmicchannel = -1; }},
        {"negative power term",
         [](ysp_kalman_cfg_t *c) {
             c->use_nonlinear = 1;
             set_terms(c, {2, -3});
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ysp_kalman_cfg_t cfg;
        ysp_kalman_cfg_init(&cfg);
        // Set before the case runs, so that the microphone cases can override it and the others
        // cannot fail for lack of microphones.
        cfg.nmicchannel = 2;
        c.set(&cfg);
        EXPECT_EQ(-1, ysp_kalman_cfg_update(&cfg));
        /* new refuses it too, also with the derived sizes filled in by hand. */
        cfg.L = cfg.wins / 2;
        // For wins = 1000 this gives 500 and 501, which agree with each other. The refusal then
        // has to come from the length itself and not from stale derived sizes.
        cfg.nbin = cfg.L + 1;
        EXPECT_EQ(nullptr, ysp_kalman_new(&cfg));
        ysp_kalman_cfg_clean(&cfg);
    }
}

TEST(KalmanCfg, NewRefusesSizesTheUpdateDidNotDerive)
{
    ysp_kalman_cfg_t cfg;
    ysp_kalman_cfg_init(&cfg);
    cfg.nmicchannel = 1;
    // Starts from a valid state, so that each refusal below comes from one change made without a
    // new update.
    ASSERT_EQ(0, ysp_kalman_cfg_update(&cfg));
    cfg.wins = 512; /* L and nbin still those of 1024 */
    EXPECT_EQ(nullptr, ysp_kalman_new(&cfg));
    ASSERT_EQ(0, ysp_kalman_cfg_update(&cfg));
    cfg.use_nonlinear = 1;
    // With B at its default of 4 the list needs T = 6, but T is still 4 from the last update.
    // Accepting that would leave no room for the two x^2 blocks.
    set_terms(&cfg, {2}); /* T still B */
    EXPECT_EQ(nullptr, ysp_kalman_new(&cfg));
    // A fresh update is all it takes to make the same settings acceptable, which shows that the
    // refusals were about the derived sizes.
    ASSERT_EQ(0, ysp_kalman_cfg_update(&cfg));
    ysp_kalman_t *k = ysp_kalman_new(&cfg);
    EXPECT_NE(nullptr, k);
    ysp_kalman_delete(k);
    ysp_kalman_cfg_clean(&cfg);
}

/* ------------------------------------------------------------------------ */

TEST(Kalman, FirstCallReturnsTheMicrophones)
{
    // The comparison is exact because the weights start at zero and the output is computed before
    // they adapt. The second estimate, which would use the adapted weights, is left off here.
    Kalman kal({.wins = 256, .B = 2, .nmic = 2});
    std::vector<Signal> mic = {oracle::random_signal(128, 1), oracle::random_signal(128, 2)};
    const Signal ref = oracle::random_signal(128, 3);
    kal.feed(mic, ref, 0);
    EXPECT_EQ(mic[0], kal.out(0));
    EXPECT_EQ(mic[1], kal.out(1));
}

TEST(Kalman, ResetRestartsFromScratch)
{
    // Switches on the power terms, the second estimate and the residual gain together, so that
    // state belonging to any of them would show up if the reset missed it.
    Kalman kal({.wins = 128,
                .B = 3,
                .nmic = 2,
                .nonlinear = true,
                .B_n = {1, 2},
                .sec_iter = true,
                .res = true});
    Scene s = echo_scene(40 * 64, {100, 150}, 0.01);
    // Two entries per hop: microphone 0 of hop h at 2 * h and microphone 1 at 2 * h + 1.
    std::vector<Signal> first;
    for (int h = 0; h < 40; ++h) {
        kal.feed(s.mic, s.ref, h);
        first.push_back(kal.out(0));
        first.push_back(kal.out(1));
    }
    ysp_kalman_reset(kal.k);
    for (int h = 0; h < 40; ++h) {
        kal.feed(s.mic, s.ref, h);
        // Exact equality, since the same input from the same state runs the same arithmetic. A
        // tolerance could hide a small remainder of old state.
        ASSERT_EQ(first[2 * h], kal.out(0)) << h;
        ASSERT_EQ(first[2 * h + 1], kal.out(1)) << h;
    }
}

TEST(Kalman, SilentReferenceClosesTheGateAfterBHops)
{
    const int B = 3, L = 128, talk = 40;
    /* use_res too: with the gate closed no residual gain may touch out. */
    Kalman kal({.wins = 2 * L, .B = B, .nmic = 1, .res = true});
    Scene s = echo_scene((talk + B + 3) * L, {200}, 0.01);
    // The microphones were computed before this, so they keep their echo and noise. The canceller
    // still has a non-zero error to adapt from, and only the closed gate stops it.
    std::fill(s.ref.begin() + talk * L, s.ref.end(), 0.0f);
    /* The frame of hop talk still holds the last loudspeaker hop, so the
     * level ring is all silent from hop talk + B on. */
    for (int h = 0; h < talk + B; ++h)
        kal.feed(s.mic, s.ref, h);
    // Taken after hop 42, the last that may adapt. Frame 40 still holds hop 39, so the silent
    // levels come from hops 41, 42 and 43 and fill the ring of 3 at hop 43, which is talk + B.
    const auto W = kal.weights(0);
    const std::vector<float> P(kal.k->P[0], kal.k->P[0] + kal.cfg.nbin);
    for (int h = talk + B; h < talk + B + 3; ++h) {
        SCOPED_TRACE(h);
        kal.feed(s.mic, s.ref, h);
        const auto w = kal.weights(0);
        // Compares bytes, so even a change of sign on a zero counts as adaptation.
        ASSERT_EQ(0, memcmp(W.data(), w.data(), W.size() * sizeof(W[0])))
            << "adapted with the gate closed";
        ASSERT_EQ(P, std::vector<float>(kal.k->P[0], kal.k->P[0] + kal.cfg.nbin));
        /* Every block of the history is silent too: no echo estimate, no residual gain. */
        ASSERT_EQ(Signal(s.mic[0].begin() + h * L, s.mic[0].begin() + (h + 1) * L), kal.out(0));
    }
}

TEST(Kalman, StateErrorVarianceStaysAtOrAboveItsFloor)
{
    // The floor is passed through tweak, as Shape has no field for it.
    const float clip = 0.02f;
    Kalman kal({.wins = 256, .B = 2, .nmic = 2},
               [&](ysp_kalman_cfg_t *c) { c->clip_thresh = clip; });
    Scene s = echo_scene(100 * 128, {150, 250}, 0.001);
    bool floored = false;
    for (int h = 0; h < 100; ++h) {
        kal.feed(s.mic, s.ref, h);
        for (int t = 0; t < kal.cfg.T; ++t)
            for (int i = 0; i < kal.cfg.nbin; ++i) {
                // Checked after each hop and not just at the end, because P can be raised again
                // later and would hide a dip.
                ASSERT_GE(kal.k->P[t][i], clip) << "hop " << h;
                // Exact equality is intended: a floored value is the floor itself, not something
                // near it. Without one such value, the lower bound would hold for trivial reasons.
                floored |= kal.k->P[t][i] == clip;
            }
    }
    EXPECT_TRUE(floored) << "the floor was never reached, so never tested";
}

TEST(Kalman, EmptyPowerListIsTheLinearCanceller)
{
    // Both cancellers end up with T = 3, since an empty list adds no blocks. Their outputs must
    // then match bit for bit on every hop, even though the echo is distorted.
    Kalman linear({.wins = 128, .B = 3, .nmic = 2, .sec_iter = true, .res = true});
    Kalman empty(
        {.wins = 128, .B = 3, .nmic = 2, .nonlinear = true, .sec_iter = true, .res = true});
    Scene s = echo_scene(60 * 64, {100, 150}, 0.01, [](double x) { return x + 0.3 * x * x; });
    for (int h = 0; h < 60; ++h) {
        linear.feed(s.mic, s.ref, h);
        empty.feed(s.mic, s.ref, h);
        ASSERT_EQ(linear.out(0), empty.out(0));
        ASSERT_EQ(linear.out(1), empty.out(1));
    }
}

TEST(Kalman, FeedAllocatesNothing)
{
    if (!alloc_count_works()) GTEST_SKIP() << "the sanitizers own malloc";
    // Read before the fixture is built, so that the check after it can prove the counter sees the
    // canceller's own allocations. Otherwise an unchanged count later would mean nothing.
    const long before_new = alloc_count();
    Kalman kal({.wins = 256,
                .B = 2,
                .nmic = 2,
                .nonlinear = true,
                .B_n = {1, 2},
                .sec_iter = true,
                .res = true});
    ASSERT_GT(alloc_count(), before_new) << "the counter does not see the canceller's allocations";
    Scene s = echo_scene(20 * 128, {100, 200}, 0.01);
    // A stack array in place of Kalman::feed, whose vector would allocate and spoil the count. The
    // second reading of the counter comes after the scene is built for the same reason.
    float *rows[2];
    const long before = alloc_count();
    for (int h = 0; h < 20; ++h) {
        rows[0] = s.mic[0].data() + h * 128;
        rows[1] = s.mic[1].data() + h * 128;
        ysp_kalman_feed(kal.k, rows, s.ref.data() + h * 128);
    }
    EXPECT_EQ(before, alloc_count());
}

/* A reference whose bins are exactly 0 in every frame except a few, and
 * microphones that are exactly 0: the error power reaches 0 and those bins
 * have nothing to adapt from. Nothing may turn into NaN or infinity. */
TEST(Kalman, ZeroBinsWithSilentMicrophonesStayFinite)
{
    // Changes the floating-point mode of the current thread for the life of the object and then
    // restores the saved control word, so later tests run as before. On other processors it is
    // empty and does nothing.
    struct FlushToZero { /* as the device runs: error powers decay to 0, not to a denormal */
#if defined(__SSE__)
        unsigned saved = _mm_getcsr();
        FlushToZero()
        {
            // Sets two bits of the SSE control register: 0x8000 flushes denormal results to zero
            // and 0x0040 treats denormal inputs as zero.
            _mm_setcsr(saved | 0x8040);
        }
        ~FlushToZero()
        {
            _mm_setcsr(saved);
        }
#elif defined(__arm__)
        uint32_t saved;
        FlushToZero()
        {
            asm volatile("vmrs %0, fpscr" : "=r"(saved));
            // Bit 24 is the flush-to-zero bit of this register; the other bits are written back as
            // they were read.
            asm volatile("vmsr fpscr, %0" ::"r"(saved | (1u << 24)));
        }
        ~FlushToZero()
        {
            asm volatile("vmsr fpscr, %0" ::"r"(saved));
        }
#elif defined(__aarch64__)
        uint64_t saved;
        FlushToZero()
        {
            asm volatile("mrs %0, fpcr" : "=r"(saved));
            // The same bit position as in the 32-bit register, here in a 64-bit one.
            asm volatile("msr fpcr, %0" ::"r"(saved | (1ull << 24)));
        }
        ~FlushToZero()
        {
            asm volatile("msr fpcr, %0" ::"r"(saved));
        }
#endif
    };
    // Two ways to reach an error power of exactly 0: starting there, or decaying from 0.05 over
    // enough hops to underflow.
    struct Case {
        const char *what;
        float phi_ss_init;
        int hops;
    } cases[] = {
        {"error power 0 from the start", 0.0f, 50},
        {"error power decayed to 0", 0.05f, 3000},
    };
    const int wins = 128, L = wins / 2;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Declared before the canceller, so the mode is active for its construction and all
        // feeding, and is restored only after the canceller is gone.
        FlushToZero ftz;
        Kalman kal({.wins = wins, .B = 4, .nmic = 1, .res = true},
                   [&](ysp_kalman_cfg_t *cfg) { cfg->phi_ss_init = c.phi_ss_init; });
        /* 1000, 0, -1000, 0, ...: only bin wins/4 of a whole frame is non-zero. */
        Signal ref(c.hops * L);
        // Repeats every 4 samples, and a hop of 64 is a multiple of 4, so whole frames are
        // identical. The first frame is half empty and spreads over odd bins, but bin 32 is still
        // its only non-zero even one.
        for (size_t i = 0; i < ref.size(); ++i)
            ref[i] = i % 2 ? 0.0f : (i % 4 ? -1000.0f : 1000.0f);
        std::vector<Signal> mic(1, Signal(ref.size()));
        for (int h = 0; h < c.hops; ++h)
            kal.feed(mic, ref, h);
        const int T = kal.cfg.T, nbin = kal.cfg.nbin;
        EXPECT_TRUE(all_finite(kal.k->out[0], L));
        // Reads the complex weights as a plain run of floats, two per value, starting at the real
        // part of the first.
        EXPECT_TRUE(all_finite(&kal.k->W[0][0].a, 2 * (size_t)T * nbin));
        for (int t = 0; t < T; ++t) {
            EXPECT_TRUE(all_finite(kal.k->P[t], nbin));
            EXPECT_TRUE(all_finite(kal.k->mu[t], nbin));
        }
        // Bin 2 is even and is not bin 32, so the reference never excites it. With a silent
        // microphone the step size there is 0 divided by 0 unless that is caught, and it must come
        // out as 0.
        EXPECT_EQ(0.0f, kal.k->phi_ss[2]) << "the case did not reach the 0/0";
        EXPECT_EQ(0.0f, kal.k->mu[0][2]);
    }
}

/* ------------------------------------------------------------------------ */

/* The whole recursion once more, in numpy's double precision and FFT. */
const char kReference[] = R"(
c = a[0]
wins, B, nmic = int(c[0]), int(c[1]), int(c[2])
A, P_init, alpha, beta, upd, clip, pd0, ps0, eth = c[3:12]
sec, res, nl = int(c[12]), int(c[13]), int(c[14])
Bn = [int(v) for v in c[15:]] if nl else []
L = wins // 2; nb = L + 1; T = B + sum(Bn)
ref = a[1]; mics = a[2:2 + nmic]; hops = len(ref) // L
X = np.zeros((T, nb), complex); W = np.zeros((nmic, T, nb), complex)
P = np.full((T, nb), P_init); pd = np.full((T, nb), pd0); ps = np.full(nb, ps0)
ring = np.zeros(B); ri = 0; buf = np.zeros(wins); outs = []
Sxx = np.zeros(nb); Sex = np.zeros((nmic, nb), complex); See = np.zeros((nmic, nb))
def frame_of(o):
    return np.fft.rfft(np.concatenate([np.zeros(L), o]))
def estimate(m, mic):
    return mic[m] - np.fft.irfft((W[m] * X).sum(0), wins)[L:]
for h in range(hops):
    buf = np.concatenate([buf[L:], ref[h * L:(h + 1) * L]])
    X[1:B] = X[0:B - 1].copy(); X[0] = np.fft.rfft(buf)
    level = np.abs(X[0]).sum() / nb
    ring[ri] = level; ri = (ri + 1) % B
    s = B; p = buf.copy()
    for n in Bn:
        p = p * buf
        if n > 0:
            X[s + 1:s + n] = X[s:s + n - 1].copy(); X[s] = np.fft.rfft(p)
        s += n
    mic = [mm[h * L:(h + 1) * L] for mm in mics]
    out = [estimate(m, mic) for m in range(nmic)]
    E = np.array([frame_of(o) for o in out])
    f = 0.75 + 0.25 * alpha if level > eth else alpha
    ps = f * ps + (1 - f) * (np.abs(E) ** 2).mean(0)
    if ring.max() > upd:
        # error coherent with the newest reference block: P up to the power
        # of the regression of the error on it, at most P_init
        Sxx = 0.8 * Sxx + 0.2 * np.abs(X[0]) ** 2
        Sex = 0.8 * Sex + 0.2 * E * np.conj(X[0])
        See = 0.8 * See + 0.2 * np.abs(E) ** 2
        cross = np.abs(Sex) ** 2
        stuck = (cross > 0) & (cross > 0.5 * See * Sxx)
        need = np.where(stuck, cross / np.where(stuck, Sxx * Sxx, 1), 0).max(0)
        P = np.maximum(P, np.minimum(need, P_init))
        xx = np.abs(X) ** 2
        D = ps + 0.5 * (P * xx).sum(0)
        mu = np.where(D > 0, 0.5 * P / np.where(D > 0, D, 1), 0)
        for m in range(nmic):
            for t in range(T):
                d = np.fft.irfft(mu[t] * np.conj(X[t]) * E[m], wins); d[L:] = 0
                W[m, t] += np.fft.rfft(d)
        if sec:
            out = [estimate(m, mic) for m in range(nmic)]
        pd = beta * pd + (1 - beta) * (1 - A * A) * (np.abs(W) ** 2).mean(0)
        P = np.maximum(A * A * (1 - 0.5 * mu * xx) * P + pd, clip)
        if res:
            R = 1 - (mu * xx).sum(0)
            out = [np.fft.irfft(R * frame_of(o), wins)[L:] for o in out]
    outs.append(np.array(out))
out = np.concatenate([np.array(outs).ravel(), W.real.ravel(), W.imag.ravel(), P.ravel(), ps, pd.ravel()])
)";

// Runs the canceller beside the numpy model, which per hop shifts the block spectra, forms the
// output with the old weights and smooths the error power. If a recent reference level exceeds the
// threshold, it raises P where the error still follows the reference, computes the step sizes and
// adapts each block, cutting its update to the first half. The optional second estimate, the new P
// with its floor and the optional residual gain come after that, in this order.
TEST(Kalman, FollowsADoublePrecisionReference)
{
    // Small sizes keep the model quick: 33 bins, and 64 hops of 32 samples. The paths of 70 and 90
    // taps both fit into the 3 * 32 = 96 taps of the linear blocks.
    const int wins = 64, L = 32, B = 3, hops = 64;
    const Shape cases[] = {
        {.wins = wins, .B = B, .nmic = 2},
        {.wins = wins, .B = B, .nmic = 2, .sec_iter = true},
        {.wins = wins, .B = B, .nmic = 2, .res = true},
        {.wins = wins,
         .B = B,
         .nmic = 2,
         .nonlinear = true,
         .B_n = {2, 0, 1},
         .sec_iter = true,
         .res = true},
    };
    /* Distorted echo and near-end noise, and a silent stretch that closes the gate. */
    Scene s = echo_scene(hops * L, {70, 90}, 0.02, [](double x) { return x + 0.2 * x * x; });
    // The echo stays in the microphones. Eight silent hops are enough for the gate: frame 30 is
    // still mixed, the ring of 3 is silent from hop 33 on, and hop 38 opens it again, so both
    // transitions are compared.
    std::fill(s.ref.begin() + 30 * L, s.ref.begin() + 38 * L, 0.0f);
    for (const Shape &shape : cases) {
        SCOPED_TRACE(::testing::Message() << "sec_iter " << shape.sec_iter << " res " << shape.res
                                          << " terms " << shape.B_n.size());
        Kalman kal(shape);
        const ysp_kalman_cfg_t &c = kal.cfg;
        // The order is fixed by how the model unpacks its first array: three sizes, nine constants
        // with echo_thresh last, three switches, then the power list. A field moved here must move
        // there as well.
        std::vector<double> params = {(double)wins,
                                      (double)B,
                                      2,
                                      c.A,
                                      c.P_init,
                                      c.alpha,
                                      c.beta,
                                      c.update_thresh,
                                      c.clip_thresh,
                                      c.phi_delta_init,
                                      c.phi_ss_init,
                                      c.echo_thresh,
                                      (double)shape.sec_iter,
                                      (double)shape.res,
                                      (double)shape.nonlinear};
        params.insert(params.end(), shape.B_n.begin(), shape.B_n.end());
        const std::vector<double> want = py_oracle(
            kReference, {params, to_doubles(s.ref), to_doubles(s.mic[0]), to_doubles(s.mic[1])});
        const int T = c.T, nbin = c.nbin;
        // nout counts the output samples, hop by hop and microphone by microphone. nw is the size
        // of the real parts of the weights for both microphones, and the imaginary parts follow
        // with the same size.
        const size_t nout = (size_t)hops * 2 * L, nw = 2 * (size_t)T * nbin;
        // Guards the offsets used below. With the power terms T is 6, so 4096 outputs, 2 * 396
        // weight parts, 2 * 198 for P and phi_delta and 33 for phi_ss make 5317 values.
        ASSERT_EQ(nout + 2 * nw + 2 * (size_t)T * nbin + nbin, want.size());

        double out_err = 0, out_scale = 0;
        for (int h = 0; h < hops; ++h) {
            kal.feed(s.mic, s.ref, h);
            for (int m = 0; m < 2; ++m)
                for (int i = 0; i < L; ++i) {
                    // Finds sample i of microphone m in hop h: hop 2, microphone 1, sample 5 is at
                    // (2 * 2 + 1) * 32 + 5 = 165.
                    const double r = want[((size_t)h * 2 + m) * L + i];
                    out_err = std::max(out_err, std::abs(kal.k->out[m][i] - r));
                    out_scale = std::max(out_scale, std::abs(r));
                }
        }
        // Relative to the largest output sample, since a per-sample ratio would blow up wherever
        // the output passes through zero.
        EXPECT_LT(out_err, 1e-5 * out_scale);

        /* Largest error of a state array against its reference, relative to the reference's largest
         * value. */
        auto rel = [&](size_t at, size_t n, const std::function<double(size_t)> &ours) {
            double e = 0, m = 0;
            for (size_t i = 0; i < n; ++i) {
                e = std::max(e, std::abs(ours(i) - want[at + i]));
                m = std::max(m, std::abs(want[at + i]));
            }
            // One scale for the whole array, so a tiny bin is judged against the largest one and
            // not against itself.
            return e / m;
        };
        const size_t blocks = (size_t)T * nbin;
        // i / blocks picks the microphone and i % blocks the position in its flat run of blocks.
        // The offsets passed from here on follow the order in which the model concatenates its
        // results.
        EXPECT_LT(rel(nout, nw, [&](size_t i) { return kal.k->W[i / blocks][i % blocks].a; }),
                  1e-5);
        EXPECT_LT(rel(nout + nw, nw, [&](size_t i) { return kal.k->W[i / blocks][i % blocks].b; }),
                  1e-5);
        EXPECT_LT(
            rel(nout + 2 * nw, blocks, [&](size_t i) { return kal.k->P[i / nbin][i % nbin]; }),
            1e-5);
        EXPECT_LT(rel(nout + 2 * nw + blocks, nbin, [&](size_t i) { return kal.k->phi_ss[i]; }),
                  1e-5);
        EXPECT_LT(rel(nout + 2 * nw + blocks + nbin, blocks,
                      [&](size_t i) { return kal.k->phi_delta[i / nbin][i % nbin]; }),
                  1e-5);
    }
}

/* ------------------------------------------------------------------------ */

TEST(KalmanConvergence, IdentifiesAKnownEchoPath)
{
    // 160000 / 512 gives 312 hops, about ten seconds, and the last 31 of them, about one second,
    // are measured.
    const int L = 512, B = 4, hops = 16000 * 10 / L;
    Kalman kal({.wins = 2 * L, .B = B, .nmic = 2});
    // The first path has 1948 taps and nearly fills the 2048 the blocks can hold. The second ends
    // inside block 1, so blocks 2 and 3 have to learn zero.
    Scene s = echo_scene(hops * L, {B * L - 100, 700});
    const std::vector<double> erle = run_erle(kal, s, 16000 / L);
    for (int m = 0; m < 2; ++m) {
        SCOPED_TRACE(m);
        EXPECT_GT(erle[m], 50);
        /* Block t should hold the spectrum of taps [tL, tL + L) followed by L zeros. */
        double miss = 0, norm = 0, path = 0;
        for (double v : s.fir[m])
            path += v * v;
        for (int t = 0; t < B; ++t) {
            std::vector<float> seg(2 * L);
            // Taps past the end of the path stay zero in seg, and its second half is never
            // written. For the path of 700 taps, block 1 gets 188 taps and the later blocks none.
            for (int j = 0; j < L; ++j)
                if (t * L + j < (int)s.fir[m].size()) seg[j] = (float)s.fir[m][t * L + j];
            const std::vector<oracle::cd> H = oracle::real_dft(seg);
            std::vector<oracle::cd> W(L + 1);
            for (int i = 0; i <= L; ++i) {
                const ysp_complex_t w = kal.k->W[m][t * (L + 1) + i];
                W[i] = {w.a, w.b};
                miss += std::norm(W[i] - H[i]);
                norm += std::norm(H[i]);
            }
            /* Overlap-save needs every block's impulse response within its first hop. */
            const std::vector<double> ir = oracle::real_idft(W, 2 * L);
            double tail = 0;
            // The sum of squares is divided by (2L)^2 to undo the missing scale. Energy in this
            // half would wrap around into the output samples, so it must be negligible against the
            // whole path.
            for (int j = L; j < 2 * L; ++j) /* the oracle's inverse is unscaled */
                tail += ir[j] * ir[j] / (4.0 * L * L);
            EXPECT_LT(tail, 1e-9 * path) << "block " << t;
        }
        // Compares the weights themselves, not the output: the squared error over all blocks must
        // be below 1e-5 of the energy of the true spectra.
        EXPECT_LT(db(miss / norm), -50);
    }
}

TEST(KalmanConvergence, PowerTermsCancelLoudspeakerDistortion)
{
    // 96000 / 512 gives 187 hops, about six seconds.
    const int L = 512, hops = 16000 * 6 / L;
    const Drive distort = [](double x) { return x + 0.2 * x * x; };
    // No noise, so the distortion is what limits the linear canceller. Both cancellers hear the
    // same scene.
    Scene s = echo_scene(hops * L, {1000}, 0, distort);
    Kalman linear({.wins = 2 * L, .B = 4, .nmic = 1});
    // The two x^2 blocks cover 1024 taps, enough for the path of 1000 that the squared part
    // travels through as well.
    Kalman powers({.wins = 2 * L, .B = 4, .nmic = 1, .nonlinear = true, .B_n = {2}});
    const double lin = run_erle(linear, s, 16000 / L)[0],
                 nonlin = run_erle(powers, s, 16000 / L)[0];
    EXPECT_GT(nonlin, lin + 20) << "linear " << lin << " dB, with x^2 " << nonlin << " dB";
}

/* ------------------------------------------------------------------------ */
/* What a device hears before anyone talks, then speech-like echo. */

/* Noise through a 700 Hz resonance, gated by a 3 Hz syllable envelope
 * with pauses: a band-limited, bursty reference like speech. */
Signal speech_like(int n, unsigned seed, double level)
{
    std::mt19937 rng(seed);
    std::normal_distribution<double> g(0, 1);
    Signal s(n);
    // Coefficients of a two-pole filter with its poles at radius 0.95 and at the angle of 700 Hz
    // for 16000 samples per second. A radius below 1 keeps the recursion stable.
    const double r = 0.95, c = 2 * r * std::cos(2 * M_PI * 700 / 16000);
    double y1 = 0, y2 = 0;
    for (int i = 0; i < n; ++i) {
        const double y = g(rng) + c * y1 - r * r * y2;
        y2 = y1;
        y1 = y;
        const double t = i / 16000.0;
        // Negative half waves are cut to zero, which makes the pauses. The slow 0.4 Hz term shifts
        // the phase so that the bursts are not strictly periodic.
        const double env = std::max(0.0, std::sin(2 * M_PI * 3 * t + 0.7 * std::sin(2 * M_PI * 0.4 * t)));
        s[i] = (float)(level * 0.1 * y * env);
    }
    return s;
}

// As long as x: the tail after its last sample is dropped, and samples before its start count as
// zero.
Signal convolve(const Signal &x, const std::vector<double> &h)
{
    Signal d(x.size());
    for (size_t i = 0; i < x.size(); ++i) {
        double acc = 0;
        for (size_t j = 0; j < h.size() && j <= i; ++j)
            acc += h[j] * x[i - j];
        d[i] = (float)acc;
    }
    return d;
}

/* One microphone, 4 linear blocks, and with nonlinear 2 blocks of x^2. */
Shape one_mic(int wins, bool nonlinear)
{
    return {.wins = wins,
            .B = 4,
            .nmic = 1,
            .nonlinear = nonlinear,
            .B_n = nonlinear ? std::vector<int>{2} : std::vector<int>{}};
}

/* Each of these for a few seconds: the narrow-band references leave bins
 * at exactly 0 while their error power decays (alpha 0 speeds the decay
 * up), and a silent microphone under a playing loudspeaker teaches a
 * zero path. Afterwards the canceller must cancel speech-like echo within
 * 3 dB of a fresh one, and no state may ever be NaN or infinite. */
TEST(KalmanConvergence, RecoversFromWhatADeviceHears)
{
    // 64000 samples of prelude are 500 hops of 128, and the talk is 1250 hops. The room of 300
    // taps fits into the 4 * 128 = 512 taps of the linear blocks.
    const int rate = 16000, wins = 256, L = wins / 2, before = 4 * rate, talk = 10 * rate;
    const std::vector<double> room = decaying_fir(300, 5);
    const Signal far = speech_like(talk, 9, 0.3);
    // Built with the same room that the preludes use, so a canceller that learned the room there
    // is not misled by a changed path.
    Signal near = convolve(far, room);
    std::mt19937 rng(77);
    std::normal_distribution<float> noise(0, 3e-4f); /* about 45 dB below the echo */
    for (float &v : near)
        v += noise(rng);

    // One signal before the talk, given sample by sample. When mic_hears_ref is true the
    // microphone signal is the reference through the room, and mic stays empty and is not called.
    struct Prelude {
        const char *name;
        std::function<float(int)> ref;
        bool mic_hears_ref; /* else the microphone takes `mic` */
        std::function<float(int)> mic;
    };
    const Signal talker = speech_like(before, 4, 1.0), loudspeaker = speech_like(before, 3, 0.3);
    const Prelude preludes[] = {
        {"DC offset", [](int) { return 0.3f; }, true, {}},
        {"square wave", [](int i) { return (i / 32) % 2 ? 0.3f : -0.3f; }, true, {}},
        {"1 kHz tone", [&](int i) { return (float)(0.3 * std::sin(2 * M_PI * 1000.0 * i / rate)); }, true, {}},
        {"silence", [](int) { return 0.0f; }, true, {}},
        {"silent reference, loud microphone", [](int) { return 0.0f; }, false,
         [&](int i) { return talker[i]; }},
        {"loud reference, muted microphone", [&](int i) { return loudspeaker[i]; }, false,
         [](int) { return 0.0f; }},
    };

    // In the numpy model the smoothing factor is then 0.75 while the loudspeaker is above the echo
    // threshold and 0 below it, where the error power becomes that of the current hop at once.
    const auto tweak = [](ysp_kalman_cfg_t *c) { c->alpha = 0.0f; };
    // Covers the output and the adaptive state, including the step sizes, because a bad value in P
    // or mu can sit in one bin before it reaches the output.
    const auto finite_state = [](const Kalman &kal) {
        const int T = kal.cfg.T, nbin = kal.cfg.nbin;
        bool ok = all_finite(kal.k->out[0], kal.cfg.L) && all_finite(kal.k->phi_ss, nbin) &&
                  all_finite(&kal.k->W[0][0].a, 2 * (size_t)T * nbin);
        for (int t = 0; t < T; ++t)
            ok = ok && all_finite(kal.k->P[t], nbin) && all_finite(kal.k->phi_delta[t], nbin) &&
                 all_finite(kal.k->mu[t], nbin);
        return ok;
    };
    /* ERLE over the last 2 s of the talk. */
    const auto erle = [&](Kalman &kal) {
        // Hop numbers start again at 0 for the talk signals, but the canceller keeps whatever
        // state it had. That carried-over state is what the comparison is about.
        std::vector<Signal> mic{near};
        const int hops = talk / L, tail = 2 * rate / L;
        double in = 0, res = 0;
        bool finite = true;
        for (int h = 0; h < hops; ++h) {
            kal.feed(mic, far, h);
            // Reports only the first bad hop. Infinity and NaN tend to persist, and the same
            // failure on 1250 hops would bury the useful number.
            if (finite && !finite_state(kal)) {
                ADD_FAILURE() << "not finite from talk hop " << h;
                finite = false;
            }
            // tail is 32000 / 128 = 250 hops, so the first eight seconds are left for recovery.
            if (h < hops - tail) continue;
            in += energy(mic[0].data() + (size_t)h * L, L);
            res += energy(kal.k->out[0], L);
        }
        return db(in / res);
    };

    for (bool nonlinear : {false, true}) {
        const Shape shape = one_mic(wins, nonlinear);
        Kalman fresh(shape, tweak);
        // Measured once per shape and used as the yardstick for all the preludes, which run with
        // the same settings and the same talk.
        const double want = erle(fresh);
        ASSERT_GT(want, 30) << "the fresh canceller does not cancel, so nothing is compared";
        for (const Prelude &p : preludes) {
            SCOPED_TRACE(::testing::Message() << p.name << (nonlinear ? ", with x^2" : ""));
            Signal x(before), d(before);
            for (int i = 0; i < before; ++i)
                x[i] = p.ref(i);
            if (p.mic_hears_ref)
                d = convolve(x, room);
            else
                for (int i = 0; i < before; ++i)
                    d[i] = p.mic(i);
            // A new canceller for each prelude, so that no prelude inherits what an earlier one
            // taught.
            Kalman kal(shape, tweak);
            std::vector<Signal> mic{d};
            bool finite = true;
            // Stops at the first non-finite state; going on would only repeat the failure.
            for (int h = 0; h < before / L && finite; ++h) {
                kal.feed(mic, x, h);
                finite = finite_state(kal);
                EXPECT_TRUE(finite) << "hop " << h;
            }
            EXPECT_GT(erle(kal), want - 3);
        }
    }
}

/* After each fault, the default canceller cancels the returning echo
 * within 3 dB of a fresh one over the tenth second (with P left at its
 * floor a muted microphone cost 20 dB there), and then keeps a near-end
 * talker in double talk at its level. Slow under emulation: keep native
 * only. */
TEST(KalmanConvergence, FaultRecoveryLikeAFreshCanceller)
{
    const int rate = 16000, wins = 1024, L = wins / 2, fault = 8 * rate;
    // Dividing first and multiplying after rounds down to whole hops: 160000 becomes 312 * 512 =
    // 159744 and 48000 becomes 93 * 512 = 47616. The double talk therefore starts exactly on a hop
    // boundary.
    const int talk = 10 * rate / L * L, dtalk = 3 * rate / L * L; /* whole hops */
    const std::vector<double> room = decaying_fir(300, 5);
    const Signal far = speech_like(talk + dtalk, 9, 0.3), talker = speech_like(dtalk, 21, 0.3);
    Signal echo = convolve(far, room), mic = echo;
    std::mt19937 rng(77);
    std::normal_distribution<float> noise(0, 3e-5f); /* about 50 dB below the echo */
    for (float &v : mic)
        v += noise(rng);
    // The near-end talker is added directly and not through the room, and starts only after the
    // echo-only part used for the echo reduction figure.
    for (int i = 0; i < dtalk; ++i)
        mic[talk + i] += talker[i];

    /* ERLE over the tenth second, and the gain the talker goes through in
     * the double talk that follows (its projection on the output). */
    struct Result {
        double erle, talker_db;
    };
    // Continues from the state kal is in, feeds the echo-only part and then the double talk, and
    // sums over a different window in each.
    const auto run = [&](Kalman &kal) {
        std::vector<Signal> m{mic};
        double in = 0, res = 0, cross = 0, own = 0;
        for (int h = 0; h < (talk + dtalk) / L; ++h) {
            kal.feed(m, far, h);
            const int at = h * L;
            // Only hops lying wholly in the last 16000 samples before the double talk count. That
            // begins at sample 143744, so hops 281 to 311 are used, 31 in all.
            if (at >= talk - rate && at + L <= talk) {
                in += energy(mic.data() + at, L);
                res += energy(kal.k->out[0], L);
            }
            if (at >= talk)
                for (int i = 0; i < L; ++i) {
                    // If the output is g times the talker plus something unrelated to it, cross /
                    // own comes close to g. Half the amplitude gives 0.5, or about -6 dB.
                    cross += (double)kal.k->out[0][i] * talker[at - talk + i];
                    own += (double)talker[at - talk + i] * talker[at - talk + i];
                }
        }
        // The talker gain is an amplitude ratio, hence the factor 20. A cross that is negative or
        // zero gives NaN or minus infinity, and neither passes the check for nearness to 0 dB.
        return Result{db(in / res), 20 * std::log10(cross / own)};
    };

    // Another seed than the far-end talk, so the canceller does not meet the same signal before
    // and after the fault.
    const Signal loudspeaker = speech_like(fault, 3, 0.3);
    struct Fault {
        const char *name;
        std::function<float(int)> ref;
        bool muted; /* else the microphone hears the reference through the room */
    };
    const Fault faults[] = {
        {"muted microphone", [&](int i) { return loudspeaker[i]; }, true},
        {"1 kHz tone", [&](int i) { return (float)(0.3 * std::sin(2 * M_PI * 1000.0 * i / rate)); }, false},
        {"DC", [](int) { return 0.3f; }, false},
        {"square wave", [](int i) { return (i / 32) % 2 ? 0.3f : -0.3f; }, false},
    };
    for (bool nonlinear : {false, true}) {
        const Shape shape = one_mic(wins, nonlinear);
        Kalman fresh(shape);
        const Result want = run(fresh);
        ASSERT_GT(want.erle, 40) << "the fresh canceller does not cancel, so nothing is compared";
        for (const Fault &f : faults) {
            SCOPED_TRACE(::testing::Message() << f.name << (nonlinear ? ", with x^2" : ""));
            // d starts at zero and is replaced only when the microphone hears the room, so the
            // muted case needs nothing more.
            Signal x(fault), d(fault, 0.0f);
            for (int i = 0; i < fault; ++i)
                x[i] = f.ref(i);
            if (!f.muted)
                d = convolve(x, room);
            Kalman kal(shape);
            std::vector<Signal> m{d};
            // 128000 / 512 = 250 hops of the fault, fed without any check, since only the recovery
            // afterwards is judged here.
            for (int h = 0; h < fault / L; ++h)
                kal.feed(m, x, h);
            const Result got = run(kal);
            EXPECT_GT(got.erle, want.erle - 3) << "fresh " << want.erle << " dB";
            // Within 3 dB either way means an amplitude between about 0.71 and 1.41 of the
            // original, so both suppressing and boosting the talker would fail.
            EXPECT_NEAR(got.talker_db, 0.0, 3.0);
        }
    }
}

} // namespace

} // namespace kalman_test
