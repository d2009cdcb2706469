/*
 * Checks the gainnet_bf4 engine from creation to sound output: refused configurations, the small
 * pure helpers, the process-wide limiter, the feed loop, the echo front, the debug spatial path
 * and localisation. Most tests build a configuration with base, alter it, load it with a stub
 * Model of fixed outputs, wrap the engine in Bf4Run and feed interleaved 16-bit frames. Output
 * appears after each full hop of 160 frames, so tests count callbacks and then read the engine's
 * own spectra, gains and silence flags, which hold the state of the last hop. Expected values come
 * from naive transforms or from hand arithmetic.
 */
#include <gtest/gtest.h>
#include <math.h>

#include <complex>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "tests/support/alloc_count.h"
#include "tests/support/engine_cfg.h"
#include "tests/support/scene.h"
#include "tests/ysp/engines/gainnet_bf4_fixture.h"
#include "ysp/engines/gainnet_bf4.h"

namespace gainnet_bf4_test {

namespace {

using namespace bf4test;
using ysptest::EngineCfg;
using cd = std::complex<double>;

// A frame is two hops long, so consecutive frames overlap by half. A real transform of 320 samples
// has 320 / 2 + 1 = 161 distinct bins, with bin 0 and bin 160 at the edges.
const int kWins = 320, kHop = 160, kNbin = 161;

// Returns frames * channels samples, interleaved by frame, with independent Gaussian noise of the
// given rms on each channel. The fixed seed makes two calls with equal arguments identical, which
// the tests comparing two runs depend on.
std::vector<short> white(int frames, int channels, double rms, unsigned seed)
{
    std::mt19937 rng(seed);
    std::normal_distribution<double> g(0.0, rms);
    std::vector<short> v((size_t)frames * channels);
    // Rounds to nearest, then clamps before the cast, because converting a double outside the
    // range of short is undefined.
    for (short &s : v) s = (short)std::max(-32768.0, std::min(32767.0, floor(g(rng) + 0.5)));
    return v;
}

// ---- creation ----

struct Refusal {
    const char *name;
    // Edits the configuration or the model before either is loaded, so a case can break one and
    // leave the other as it was.
    std::function<void(EngineCfg &, Model &)> change;
    // A fragment looked for in what creation prints; the text around it may change without failing
    // the case.
    const char *message;
};

// Starts from a setup of two microphones and one reference, applies one case's change, and expects
// creation to return null and to print the reason. Checking the message matters as much as the
// null: it shows that the intended rule refused the setup and not some other one.
TEST(GainnetBf4Engine, CreationRefusesWhatItCannotRun)
{
    const std::vector<Refusal> cases = {
        {"eleven references",
         [](EngineCfg &c, Model &) { c.list("sp_channel", {2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}); },
         "11 references: 0 ... 10 supported"},
        {"no microphones", [](EngineCfg &c, Model &) { c.list("mic_channel", {}).list("sp_channel", {}); }, "0 microphones"},
        {"channel past the frame",
         [](EngineCfg &c, Model &) { c.set("channel", 4).list("sp_channel", {4}); }, "sp_channel[0] = 4 outside 0 ... 3"},
        {"negative channel", [](EngineCfg &c, Model &) { c.list("mic_channel", {0, -1}); }, "mic_channel[1] = -1"},
        {"one band", [](EngineCfg &c, Model &) { c.set("nb_bands", 1); }, "nb_bands 1 below 2"},
        {"a band without bins", [](EngineCfg &c, Model &) { c.set("nb_bands", 64); }, "leaves band 3 without bins"},
        {"more differences than bands", [](EngineCfg &c, Model &) { c.set("nb_delta_ceps", 23); },
         "nb_delta_ceps 23 outside"},
        {"a one-row history", [](EngineCfg &c, Model &) { c.set("ceps_mem", 1); }, "ceps_mem 1 below 2"},
        {"odd frame", [](EngineCfg &c, Model &) { c.set("wins", 321); }, "wins 321 not an even number"},
        {"frame past the echo buffer", [](EngineCfg &c, Model &) { c.set("wins", 4096); }, "wins 4096"},
        {"negative lt", [](EngineCfg &c, Model &) { c.set("lt", -1); }, "lt -1 or lf 6 below 0"},
        {"negative lf", [](EngineCfg &c, Model &) { c.set("lf", -2); }, "lt 1 or lf -2 below 0"},
        {"model of the wrong width", [](EngineCfg &, Model &m) { m.width = 70; },
         "gainnet5 takes rows of 70, the engine feeds 35"},
        {"beamformer of three microphones",
         [](EngineCfg &c, Model &) { c.section("bf", EngineCfg().mics(line(3, 0.05))); },
         "bf microphones is 3, the engine runs 2"},
        {"estimator of three microphones",
         [](EngineCfg &c, Model &) { c.section("aspec", EngineCfg().set("use_gccspec", 1).mics(line(3, 0.05))); },
         "aspec microphones is 3, the engine runs 2"},
        {"localiser of three microphones",
         [](EngineCfg &c, Model &) {
             // The microphones of the localiser are set two sections down, in maskaspec inside
             // maskssl2, yet the refusal names maskssl2.
             c.set("use_maskssl2", 1)
                 .section("maskssl2", EngineCfg().section("maskaspec", EngineCfg().set("use_maskgcc", 1).mics(line(3, 0.05))));
         },
         "maskssl2 has 3 microphones, the engine 2"},
        {"localiser that cannot slide",
         [](EngineCfg &c, Model &) {
             c.set("use_maskssl2", 1)
                 .section("maskssl2", EngineCfg().set("online_frame", 0).section("maskaspec", EngineCfg().set("use_maskgcc", 1)));
         },
         "no localiser"},
    };
    for (const Refusal &r : cases) {
        SCOPED_TRACE(r.name);
        // Built afresh for each case, so one change can't leak into the next.
        EngineCfg c = base(2, 1, line(2, 0.05));
        Model m;
        r.change(c, m);
        CfgPtr cfg = load(c, m);
        // The file itself has to load; the refusal under test belongs to engine creation, not to
        // parsing.
        ASSERT_TRUE(cfg);
        // Capture has to begin before creation, since the reason goes to stdout, and it ends when
        // the text is fetched, before the expectations print anything.
        testing::internal::CaptureStdout();
        ysp_gainnet_bf4_t *e = ysp_gainnet_bf4_new(cfg.get());
        const std::string said = testing::internal::GetCapturedStdout();
        EXPECT_EQ(e, nullptr);
        EXPECT_NE(said.find(r.message), std::string::npos) << said;
        // On the expected path this passes null, so delete has to accept it. If a case wrongly
        // creates an engine, the call frees it.
        ysp_gainnet_bf4_delete(e);
    }
}

TEST(GainnetBf4Engine, NoModelIsRefused)
{
    EngineCfg c = base(2, 0, line(2, 0.05));
    // Writes the file directly instead of going through load, which would supply a Model. The
    // configuration still parses, and the lack of a model is noticed at engine creation.
    CfgPtr cfg(ysp_gainnet_bf4_cfg_new(c.write("bf4e_nomodel.cfg").c_str()));
    ASSERT_TRUE(cfg);
    testing::internal::CaptureStdout();
    EXPECT_EQ(ysp_gainnet_bf4_new(cfg.get()), nullptr);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("no echo-suppressor model"), std::string::npos);
}

// ---- grid and mask ----

TEST(GainnetBf4Engine, GridFollowsTheGeometry)
{
    struct Case {
        float theta, range;
        int use_line;
        // Expected azimuths in order, the steering direction first. The length doubles as the
        // expected return value.
        std::vector<float> grid;
    };
    // The side directions lie at theta plus and minus twice the range: 90 with range 5 gives 100
    // and 80. Off a line they wrap, so 350 + 20 becomes 10. On a line, values outside 0 to 180
    // can't be used: 170 + 20 is dropped, while 160 + 30 becomes 180, its sector edge of 175 still
    // lying below 180. With 90 and range 90 both sides fall away and -1 fills the second place.
    const Case cases[] = {
        {90, 45, 0, {90, 180, 0}},   {90, 45, 1, {90, 180, 0}},  {90, 5, 0, {90, 100, 80}},
        {90, 5, 1, {90, 100, 80}},   {170, 10, 1, {170, 150}},    {350, 10, 0, {350, 10, 330}},
        {10, 10, 1, {10, 30}},       {0, 45, 1, {0, 90}},         {180, 45, 1, {180, 90}},
        {160, 15, 1, {160, 180, 130}}, {10, 10, 0, {10, 30, 350}}, {90, 90, 1, {90, -1}},
    };
    for (const Case &c : cases) {
        // The -7 marks entries that were not written: a count larger than the number of azimuths
        // stored would bring it into the comparison.
        float az[3] = {-7, -7, -7};
        const int n = ysp_gainnet_bf4_grid(c.theta, c.range, c.use_line, az);
        EXPECT_EQ(std::vector<float>(az, az + n), c.grid) << c.theta << " " << c.range << " line " << c.use_line;
    }
}

TEST(GainnetBf4Engine, BinMaskAndFrameScore)
{
    // s holds the value of the steering direction first and those of the side directions after it;
    // k is the bin being judged.
    struct Case {
        std::vector<float> s;
        int k;
        float mask, score;
    };
    // The mask is 1 when the first value is strictly above the others, else -1. The score sums the
    // differences: for 1.0, 0.25, 0.5 it is 0.75 + 0.5 = 1.25, and for -0.1, -0.3, -0.2 it is 0.2
    // + 0.1 = 0.3. Outside the band the mask is still decided but the score is 0.
    const Case cases[] = {
        {{0.5f, 0.2f}, 5, 1, 0.8f},               // two points: the third counts 0
        {{0.5f, 0.5f, 0.1f}, 5, -1, 0},           // equal to a side: noise, no score
        {{0.5f, 0.1f, 0.5f}, 5, -1, 0},
        {{1.0f, 0.25f, 0.5f}, 5, 1, 1.25f},
        {{1.0f, 0.25f, 0.5f}, 1, 1, 0},           // below the band
        {{1.0f, 0.25f, 0.5f}, 9, 1, 0},           // above it
        {{-0.1f, -0.3f, -0.2f}, 5, 1, 0.3f},
    };
    for (const Case &c : cases) {
        // Zero is neither of the two legal marks, so a mask left unwritten fails the comparison.
        float mask = 0;
        // 2 and 8 bound the scoring band: bin 5 lies inside it, bins 1 and 9 outside.
        float score = ysp_gainnet_bf4_mark(c.s.data(), (int)c.s.size(), c.k, 2, 8, &mask);
        EXPECT_EQ(mask, c.mask);
        EXPECT_FLOAT_EQ(score, c.score);
    }
}

// ---- limiter (process-wide: one test per process) ----

TEST(GainnetBf4Limiter, HoldsThenRecoversByTenPercent)
{
    std::vector<float> x(kHop, 1000.0f);
    x[7] = 60000.0f; // peak twice the threshold
    ysp_gainnet_bf4_limit(x.data(), kHop, 0);
    // The peak of 60000 is brought to 30000, so the whole hop is scaled by 0.5 and the quiet
    // samples drop from 1000 to 500 with it.
    EXPECT_FLOAT_EQ(x[7], 30000.0f);
    EXPECT_FLOAT_EQ(x[0], 500.0f);
    // Entry 0 is the scale right after the overload; entry f is the scale applied to the f-th hop
    // that follows.
    std::vector<float> scales = {ysp_gainnet_bf4_limiter_state().scale};
    for (int f = 0; f < 20; ++f) {
        std::vector<float> y(kHop, 1000.0f);
        ysp_gainnet_bf4_limit(y.data(), kHop, 0);
        // The input is a constant 1000, well below the threshold, so output over input gives the
        // scale carried over from the overload.
        scales.push_back(y[0] / 1000.0f);
    }
    // Frames 1-9 after the overload keep 0.5; then 0.55, 0.605, ... 1.
    for (int f = 0; f < 9; ++f) EXPECT_FLOAT_EQ(scales[1 + f], 0.5f) << f;
    double s = 0.5;
    for (int f = 10; f < 18; ++f) {
        // Rounding to float at each step follows a scale kept in single precision. The steps run
        // 0.55, 0.605, 0.6655, 0.732, 0.805, 0.886, 0.974, and the eighth, 1.07, is capped at 1.
        s = std::min(1.0, (double)(float)(s * 1.1));
        EXPECT_NEAR(scales[f], s, 1e-6) << f;
    }
    // Frame 16 is the seventh step of recovery, about 0.974, the last one below unity.
    EXPECT_LT(scales[16], 1.0f);
    EXPECT_FLOAT_EQ(scales[18], 1.0f);
    EXPECT_FLOAT_EQ(scales[20], 1.0f);
}

TEST(GainnetBf4Limiter, SilentMicrophonesBypassAndRestore)
{
    std::vector<float> x(kHop, 0.0f);
    x[0] = 60000.0f;
    ysp_gainnet_bf4_limit(x.data(), kHop, 0);
    ASSERT_FLOAT_EQ(ysp_gainnet_bf4_limiter_state().scale, 0.5f);
    std::vector<float> y(kHop, 0.0f);
    // Above the 30000 threshold, so a limiter still at work would change it.
    y[3] = 40000.0f;
    // The last argument says the microphones are silent. The hop passes untouched and the held
    // attenuation is dropped, so the next audible hop starts from a scale of 1 instead of
    // finishing the recovery.
    ysp_gainnet_bf4_limit(y.data(), kHop, 1);
    EXPECT_EQ(y[3], 40000.0f); // unlimited
    const ysp_gainnet_bf4_limiter_t l = ysp_gainnet_bf4_limiter_state();
    EXPECT_EQ(l.scale, 1.0f);
    EXPECT_EQ(l.last_scale, 1.0f);
    EXPECT_EQ(l.max_cnt, 0);
}

// ---- the engine loop ----

TEST(GainnetBf4Engine, HundredThenSixtyFramesMakeOneHop)
{
    Bf4Run r(load(base(2, 1, line(2, 0.05))));
    ASSERT_TRUE(r.ok());
    const std::vector<short> pcm = white(160, 3, 300.0, 3);
    ASSERT_EQ(r.feed(pcm.data(), 100), 0);
    EXPECT_EQ(r.calls, 0);
    // Skips the 100 frames already fed: 100 frames of 3 channels are 300 samples.
    ASSERT_EQ(r.feed(pcm.data() + 300, 60), 0);
    EXPECT_EQ(r.calls, 1);
    EXPECT_EQ(r.out.size(), (size_t)kHop);
}

// The spectra of a hop against a naive transform of the windowed frame;
// without references aec_fft is that spectrum times the band gains.
TEST(GainnetBf4Engine, NoReferencesLeaveTheSpectraRaw)
{
    EngineCfg c = base(2, 0, line(2, 0.05));
    // Pre-emphasis would alter the samples before the transform, so it is off to allow comparison
    // with the raw input. The scale of 2 reappears as the factor on the expected spectrum below.
    c.set("use_preemph", 0).set("fft_scale", 2);
    Bf4Run r(load(c, Model{0.5f}));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.e->erls, nullptr);
    const int hops = 4;
    const std::vector<short> pcm = white(hops * kHop, 2, 1000.0, 5);
    for (int h = 0; h < hops; ++h) {
        ASSERT_EQ(r.feed(pcm.data() + (size_t)h * kHop * 2, kHop), 0);
        EXPECT_TRUE(r.e->sp_sil);
        for (int m = 0; m < 2; ++m) {
            std::vector<double> frame(kWins, 0.0);
            for (int i = 0; i < kWins; ++i) {
                // The frame of hop h starts one hop before the new samples. For h = 0 its first
                // half has negative times and counts as zeros, as in a freshly created buffer.
                const long t = (long)(h - 1) * kHop + i;
                frame[i] = t >= 0 ? pcm[(size_t)t * 2 + m] : 0.0;
            }
            const auto X = dft_frame(frame);
            const float *G = r.e->aec[m].bin_gain;
            for (int k = 0; k < kNbin; ++k) {
                const cd want = 2.0 * X[k];
                const cd got(r.e->fft[m][k].a, r.e->fft[m][k].b);
                ASSERT_LT(std::abs(got - want), 1e-3 * (1.0 + std::abs(want))) << h << " " << m << " " << k;
                // The edge bins pass unchanged whatever bin_gain holds for them, so their expected
                // gain is 1.
                const double g = (k == 0 || k == kNbin - 1) ? 1.0 : G[k];
                // aec_fft is indexed by bin and then microphone, the reverse of fft and echo_fft.
                const cd aec(r.e->aec_fft[k][m].a, r.e->aec_fft[k][m].b);
                ASSERT_LT(std::abs(aec - g * got), 1e-6 * (1.0 + std::abs(got)));
                ASSERT_EQ(r.e->echo_fft[m][k].a, 0.0f);
                ASSERT_EQ(r.e->echo_fft[m][k].b, 0.0f);
            }
            EXPECT_FLOAT_EQ(G[5], 0.5f);
        }
    }
}

// Mean square 150 on the reference for one hop (above 100): the canceller
// adapts on that hop and the next nine; the tenth quiet hop silences it.
TEST(GainnetBf4Engine, ReferenceGateHangsOverTenHops)
{
    EngineCfg c = base(2, 1, line(2, 0.05));
    c.set("use_preemph", 0);
    Bf4Run r(load(c));
    ASSERT_TRUE(r.ok());
    std::vector<short> hop((size_t)kHop * 3, 0);
    // Channel 2 is the reference. In five samples two have magnitude 15 and three have 10, so the
    // mean square is (2 * 225 + 3 * 100) / 5 = 150. The alternating signs cancel over ten samples,
    // which leaves no constant offset.
    for (int i = 0; i < kHop; ++i) hop[(size_t)i * 3 + 2] = (short)((i % 5 < 2 ? 15 : 10) * (i % 2 ? -1 : 1));
    std::vector<short> quiet((size_t)kHop * 3, 0);
    ASSERT_EQ(r.feed(hop.data(), kHop), 0);
    EXPECT_FALSE(r.e->sp_sil);
    for (int q = 1; q <= 10; ++q) {
        ASSERT_EQ(r.feed(quiet.data(), kHop), 0);
        // The flag has to stay clear for quiet hops 1 to 9 and flip exactly on the tenth, so both
        // an early and a late gate fail.
        EXPECT_EQ((bool)r.e->sp_sil, q == 10) << q;
    }
}

TEST(GainnetBf4Engine, ChannelsBetweenMicrophonesAndReferencesAreIgnored)
{
    // Both runs draw the same noise from the same seed; they differ just in channels 4 and 5,
    // which are zeroed in the second. Exact equality of the output then shows that these channels
    // have no influence.
    auto run = [](bool noisy) {
        EngineCfg c = base(4, 0, line(4, 0.04));
        c.set("channel", 8).list("mic_channel", {0, 1, 2, 3}).list("sp_channel", {6, 7});
        Bf4Run r(load(c));
        std::vector<short> pcm = white(20 * kHop, 8, 2000.0, 9);
        for (int f = 0; f < 20 * kHop; ++f)
            for (int ch : {4, 5}) pcm[(size_t)f * 8 + ch] = noisy ? pcm[(size_t)f * 8 + ch] : 0;
        // EXPECT and not ASSERT, because an ASSERT returns without a value and can't be used in a
        // lambda that returns the output.
        EXPECT_EQ(r.feed(pcm.data(), 20 * kHop), 0);
        EXPECT_EQ(r.calls, 20);
        return r.out;
    };
    EXPECT_EQ(run(true), run(false));
}

// Reset silences both gates, forgets the unframed samples and the grid;
// start sets the grid count from the geometry.
TEST(GainnetBf4Engine, ResetThenStart)
{
    EngineCfg c = base(2, 1, line(2, 0.05));
    c.set("use_line", 1).set("theta", 170).set("theta_range", 10);
    Bf4Run r(load(c));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.e->aspec->ngrid, 2); // 170, 150
    // The 40 extra frames stay behind in the input buffers after five hops, so the reset has
    // something to forget.
    const std::vector<short> pcm = white(5 * kHop + 40, 3, 3000.0, 8);
    ASSERT_EQ(r.feed(pcm.data(), 5 * kHop + 40), 0);
    ASSERT_FALSE(r.e->sp_sil);
    ASSERT_FALSE(r.e->mic_sil);
    ysp_gainnet_bf4_reset(r.e.get());
    EXPECT_TRUE(r.e->sp_sil);
    EXPECT_TRUE(r.e->mic_sil);
    EXPECT_EQ(r.e->sp_sil_cnt, 0);
    EXPECT_EQ(r.e->mic_sil_cnt, 0);
    EXPECT_EQ(r.e->mic_bufs[0]->pos, 0);
    EXPECT_EQ(r.e->aspec->ngrid, 0);
    EXPECT_EQ(r.e->maskssl2.enable, 0); // no localiser
    ysp_gainnet_bf4_start(r.e.get());
    EXPECT_EQ(r.e->aspec->ngrid, 2);
    // After the reset the first hop needs a whole hop of new samples.
    const int calls = r.calls;
    // Had the 40 old frames survived the reset, a hop would complete here after 120 new ones. No
    // callback until sample 160 proves that they were dropped.
    ASSERT_EQ(r.feed(pcm.data(), kHop - 1), 0);
    EXPECT_EQ(r.calls, calls);
    ASSERT_EQ(r.feed(pcm.data(), 1), 0);
    EXPECT_EQ(r.calls, calls + 1);
}

// Rejected calls return -1 and must leave the queue of a partly filled hop alone. The engine gets
// 100 good frames, then the bad calls, then the remaining 60, and its output has to equal that of
// an engine which never saw the bad calls.
TEST(GainnetBf4Engine, BadFeedsQueueNothing)
{
    Bf4Run r(load(base(2, 1, line(2, 0.05))));
    ASSERT_TRUE(r.ok());
    const std::vector<short> pcm = white(2 * kHop, 3, 500.0, 4);
    ASSERT_EQ(r.feed(pcm.data(), 100), 0);
    testing::internal::CaptureStdout();
    EXPECT_EQ(r.feed(nullptr, 5), -1);
    EXPECT_EQ(r.feed(pcm.data(), -1), -1);
    EXPECT_EQ(ysp_gainnet_bf4_feed(nullptr, pcm.data(), 5, 0), -1);
    const std::string said = testing::internal::GetCapturedStdout();
    EXPECT_NE(said.find("bad input"), std::string::npos);
    EXPECT_NE(said.find("no engine"), std::string::npos);
    // No data is fine when the count is zero; null is an error when frames are announced.
    EXPECT_EQ(r.feed(nullptr, 0), 0);
    // The queued 100 frames are intact: 60 more make exactly one hop.
    ASSERT_EQ(r.feed(pcm.data() + 300, 59), 0);
    EXPECT_EQ(r.calls, 0);
    ASSERT_EQ(r.feed(pcm.data() + 3 * 159, 1), 0);
    EXPECT_EQ(r.calls, 1);

    // The same input fed cleanly gives the same sample values.
    Bf4Run clean(load(base(2, 1, line(2, 0.05))));
    ASSERT_EQ(clean.feed(pcm.data(), 160), 0);
    EXPECT_EQ(clean.out, r.out);
}

TEST(GainnetBf4Engine, FeedAllocatesNothingAfterWarmUp)
{
    if (!alloc_count_works()) GTEST_SKIP() << "allocations not counted here";
    EngineCfg c = base(2, 1, line(2, 0.05));
    // Switches on optional stages so that their work in the feed path is counted too.
    c.set("use_jmmse", 1).set("use_miccnon", 1).set("use_prejmmse", 1);
    Bf4Run r(load(c, Model{0.8f, true}));
    ASSERT_TRUE(r.ok());
    // The test's own output vector grows during the feed. Room for 200 hops, twice what is fed,
    // keeps that growth out of the count.
    r.out.reserve(200 * kHop);
    const std::vector<short> pcm = white(100 * kHop, 3, 2000.0, 6);
    ASSERT_EQ(r.feed(pcm.data(), 50 * kHop), 0);
    // Read after 50 warm-up hops, so buffers that are set up on first use don't count against the
    // steady state.
    const long before = alloc_count();
    for (int h = 50; h < 100; ++h) ASSERT_EQ(r.feed(pcm.data() + (size_t)h * kHop * 3, kHop), 0);
    EXPECT_EQ(alloc_count(), before);
    EXPECT_EQ(r.calls, 100);
}

// ---- echo front ----

// While the reference is silent the filters only take the reference in:
// fft and echo_fft stay as they were, and the delay line is current.
TEST(GainnetBf4Echo, SilentReferenceKeepsTheDelayLineCurrent)
{
    EngineCfg c = base(2, 1, line(2, 0.05));
    // Noise of rms 3000 has a mean square of about 9e6, far below this threshold of 1e8, so a loud
    // reference is still treated as silent.
    c.set("use_preemph", 0).set("spenr_thresh", std::string("100000000"));
    Bf4Run r(load(c));
    ASSERT_TRUE(r.ok());
    const std::vector<short> pcm = white(6 * kHop, 3, 3000.0, 12);
    ASSERT_EQ(r.feed(pcm.data(), 6 * kHop), 0);
    ASSERT_TRUE(r.e->sp_sil);
    const int N = r.e->erls[0].cfg->N;
    for (int k = 0; k < kNbin; ++k) {
        // x[0] must equal the reference spectrum of the last hop. If the filters skipped silent
        // hops, they would resume on stale reference data once the gate opened.
        EXPECT_EQ(r.e->erls[k].x[0].a, r.e->sp_fft[0][k].a) << k;
        EXPECT_EQ(r.e->erls[k].x[0].b, r.e->sp_fft[0][k].b) << k;
        EXPECT_EQ(r.e->echo_fft[0][k].a, 0.0f);
        EXPECT_EQ(r.e->aec_fft[k][1].a, r.e->fft[1][k].a * ((k == 0 || k == kNbin - 1) ? 1.0f : r.e->aec[1].bin_gain[k]));
    }
    EXPECT_EQ(N, 1);
}

TEST(GainnetBf4Echo, PostsingleSpreadsTheFirstGains)
{
    EngineCfg c = base(3, 1, line(3, 0.04));
    c.set("use_postsingle", 1).set("use_preemph", 0);
    Bf4Run r(load(c, Model{0.6f, true, 0.7f}));
    ASSERT_TRUE(r.ok());
    // One suppressor serves three microphones: its gains are worked out once and then applied to
    // the other channels.
    EXPECT_EQ(r.e->naec, 1);
    const std::vector<short> pcm = white(3 * kHop, 4, 2000.0, 13);
    ASSERT_EQ(r.feed(pcm.data(), 2 * kHop), 0);
    // Take the next hop apart: the canceller's output, then the gains.
    ysp_gainnet_bf4_t *e = r.e.get();
    // Freeze the inputs of the echo front and run it by hand.
    const std::vector<short> one(pcm.begin() + 2 * kHop * 4, pcm.end());
    ASSERT_EQ(r.feed(one.data(), kHop), 0);
    ysp_complex_t **fft = e->fft;
    // The expected values come from a copy taken before the second run, so they hold even if the
    // echo front writes to fft.
    std::vector<std::vector<ysp_complex_t>> keep(3, std::vector<ysp_complex_t>(kNbin));
    for (int m = 0; m < 3; ++m)
        for (int k = 0; k < kNbin; ++k) keep[m][k] = fft[m][k];
    e->sp_sil = 1; // no adaptation: aec_fft starts from fft
    ysp_gainnet_bf4_feed_aec(e, e->fft, e->sp_fft);
    const ysp_gainnet_bf4_aec_t &a = e->aec[0];
    EXPECT_GT(a.agc_gain, 0.0f);
    for (int k = 0; k < kNbin; ++k)
        for (int m = 1; m < 3; ++m) {
            // The other microphones get the product of the bin gain and the single AGC gain of
            // suppressor 0, with the edge bins again passing at 1.
            const float g = (k == 0 || k == kNbin - 1) ? 1.0f : a.bin_gain[k] * a.agc_gain;
            EXPECT_FLOAT_EQ(e->aec_fft[k][m].a, keep[m][k].a * g) << k << " " << m;
            EXPECT_FLOAT_EQ(e->aec_fft[k][m].b, keep[m][k].b * g) << k << " " << m;
        }
}

TEST(GainnetBf4Echo, ReleaseWhileTheReferenceIsSilent)
{
    EngineCfg c = base(2, 0, line(2, 0.05));
    Bf4Run r(load(c, Model{0.1f}));
    ASSERT_TRUE(r.ok());
    ysp_gainnet_bf4_aec_t *a = &r.e->aec[0];
    // Starting from full gain makes the fall towards the model's 0.1 visible.
    for (int b = 0; b < kBands; ++b) a->band_gain_prev[b] = 1.0f;
    std::vector<ysp_complex_t> X(kNbin, ysp_complex_t{1.0f, 0.0f}), Y(kNbin, ysp_complex_t{0.0f, 0.0f});
    // With a silent reference a gain may fall to no less than 0.6 of its previous value per hop:
    // 1, 0.6, 0.36, 0.216, 0.1296. The next step would be 0.0778, below the model's 0.1, so the
    // gain settles there.
    const float want[] = {0.6f, 0.36f, 0.216f, 0.1296f, 0.1f, 0.1f};
    for (float w : want) {
        // The last argument tells the suppressor whether the reference is silent; 1 selects the
        // slow release and 0, used further down, the immediate drop.
        ysp_gainnet_bf4_aec_feed(a, X.data(), Y.data(), r.e->aec_fft, 0, 1);
        EXPECT_NEAR(a->band_gain[3], w, 1e-6);
        EXPECT_FLOAT_EQ(a->bin_gain[0], a->band_gain[0]); // bin 0 takes band 0
        EXPECT_EQ(a->bin_gain[kNbin - 1], 0.0f);
    }
    // While the reference plays the drop is immediate.
    for (int b = 0; b < kBands; ++b) a->band_gain_prev[b] = 1.0f;
    ysp_gainnet_bf4_aec_feed(a, X.data(), Y.data(), r.e->aec_fft, 0, 0);
    EXPECT_NEAR(a->band_gain[3], 0.1f, 1e-6);
}

TEST(GainnetBf4Echo, ComfortNoiseAddsHalfUnitVectors)
{
    EngineCfg c = base(2, 0, line(2, 0.05));
    c.set("use_miccnon", 1).set("micnenr", 0.5);
    Bf4Run r(load(c));
    ASSERT_TRUE(r.ok());
    std::vector<ysp_complex_t> X(kNbin), Y(kNbin, ysp_complex_t{0.0f, 0.0f});
    for (int k = 0; k < kNbin; ++k) X[k] = ysp_complex_t{(float)(k % 7) - 3.0f, (float)(k % 3)};
    // The noise is added to X in place, so the original has to be copied first.
    const std::vector<ysp_complex_t> X0 = X;
    ysp_gainnet_bf4_aec_feed(&r.e->aec[0], X.data(), Y.data(), r.e->aec_fft, 0, 1);
    for (int k = 0; k < kNbin; ++k) {
        // The length of the difference doesn't depend on the direction of the added vector, so
        // random phases need no prediction. It has to be micnenr, 0.5, on inner bins and zero at
        // the edges.
        const double d = std::hypot((double)X[k].a - X0[k].a, (double)X[k].b - X0[k].b);
        EXPECT_NEAR(d, (k == 0 || k == kNbin - 1) ? 0.0 : 0.5, 1e-5) << k;
        EXPECT_EQ(Y[k].a, 0.0f); // use_spcnon off
    }
}

// A pre-suppressor gain below the model's caps it, and the AGC value of
// the bin shrinks by the same ratio before the mean.
TEST(GainnetBf4Echo, PreSuppressorCapsTheGains)
{
    EngineCfg c = base(2, 0, line(2, 0.05));
    c.set("use_prejmmse", 1);
    Bf4Run r(load(c, Model{0.7f, true, 0.5f}));
    ASSERT_TRUE(r.ok());
    ysp_gainnet_bf4_aec_t *a = &r.e->aec[0];
    std::mt19937 rng(3);
    std::normal_distribution<float> g(0.0f, 100.0f);
    std::vector<ysp_complex_t> X(kNbin), Y(kNbin);
    int capped = 0;
    for (int f = 0; f < 20; ++f) {
        for (int k = 0; k < kNbin; ++k) {
            X[k] = ysp_complex_t{g(rng), g(rng)};
            // Makes the echo estimate a scaled copy of the microphone signal, so that the
            // pre-suppressor has a reason to go below the model's 0.7. The count of capped bins at
            // the end confirms that it did.
            Y[k] = ysp_complex_t{0.8f * X[k].a, 0.8f * X[k].b};
        }
        // The final 0 marks the reference as playing, so the slow release can't hold gains above
        // the values expected here.
        ysp_gainnet_bf4_aec_feed(a, X.data(), Y.data(), r.e->aec_fft, 0, 0);
        const float *m = a->prejmmse->gain;
        double mean = 0;
        for (int k = 1; k < kNbin - 1; ++k) {
            const float want = std::min(0.7f, m[k]);
            ASSERT_NEAR(a->bin_gain[k], want, 1e-6) << k;
            // For example, a pre-suppressor gain of 0.35 halves the model's 0.7, so the AGC value
            // of that bin falls from 10 to 5.
            const float agc = 10.0f * (m[k] < 0.7f ? m[k] / 0.7f : 1.0f); // 0.5 maps to 10
            ASSERT_NEAR(a->agc_bin_gain[k], agc, 1e-4) << k;
            mean += agc;
            capped += m[k] < 0.7f;
        }
        // The mean runs over the 159 inner bins, after the capping.
        EXPECT_NEAR(a->agc_gain, mean / (kNbin - 2), 1e-3);
    }
    EXPECT_GT(capped, 0);
}

TEST(GainnetBf4Echo, AgcMapAndSaturatedOutputs)
{
    EngineCfg c = base(2, 0, line(2, 0.05));
    Bf4Run r(load(c, Model{0.5f, true}));
    ASSERT_TRUE(r.ok());
    ysp_gainnet_bf4_aec_t *a = &r.e->aec[0];
    std::vector<float> g(kBands, 0.5f);
    g[1] = 0.9f;
    g[2] = 0.1f;
    g[3] = 0.0f;
    g[4] = 1.0f;
    // Hands the model's output to the suppressor directly. The expected points fit 10 + 10/3 *
    // log10(g / (1 - g)): 0.9 has odds of 9 and gives 13.18, and 0.1 mirrors it at 6.82. At 0 and
    // 1 that logarithm has no finite value, so just finiteness is required of them.
    ysp_gainnet_bf4_aec_on_gainnet2(a, g.data(), kBands, 0);
    EXPECT_NEAR(a->agc_band_gain[0], 10.0f, 1e-5);
    EXPECT_NEAR(a->agc_band_gain[1], 13.18f, 0.005);
    EXPECT_NEAR(a->agc_band_gain[2], 6.82f, 0.005);
    EXPECT_TRUE(std::isfinite(a->agc_band_gain[3]));
    EXPECT_TRUE(std::isfinite(a->agc_band_gain[4]));
}

// Models whose AGC output saturates at 0 or 1 keep the engine finite.
TEST(GainnetBf4Echo, SaturatedAgcKeepsTheSpectraFinite)
{
    for (float agc : {0.0f, 1.0f}) {
        EngineCfg c = base(2, 0, line(2, 0.05));
        Bf4Run r(load(c, Model{0.5f, true, agc}));
        ASSERT_TRUE(r.ok());
        const std::vector<short> pcm = white(10 * kHop, 2, 2000.0, 14);
        ASSERT_EQ(r.feed(pcm.data(), 10 * kHop), 0);
        for (int k = 0; k < kNbin; ++k)
            for (int m = 0; m < 2; ++m) {
                ASSERT_TRUE(std::isfinite(r.e->aec_fft[k][m].a)) << agc << " " << k;
                ASSERT_TRUE(std::isfinite(r.e->aec_fft[k][m].b)) << agc << " " << k;
            }
        // Excludes both rails, 32767 and -32768, so an output driven into clipping fails even
        // though the spectra are finite.
        for (short s : r.out) ASSERT_LT(std::abs((int)s), 32767);
    }
}

// Echo through a room response per microphone: after 2 s the canceller
// output is well below the microphones.
TEST(GainnetBf4Echo, CancelsEchoOfAScene)
{
    ysptest::EngineScene s;
    s.scene.mics = line(2, 0.05);
    s.scene.sensor_power = 1.0;
    s.nref = 1;
    s.ref_power = 1e6;
    s.delay = 8;
    std::mt19937 rng(21);
    std::normal_distribution<double> g(0.0, 1.0);
    for (int m = 0; m < 2; ++m) {
        std::vector<double> h(120);
        // A decaying random response for each microphone. By its last tap the envelope is down to
        // exp(-4.76), under 0.01, and its 120 samples are shorter than one hop.
        for (int j = 0; j < 120; ++j) h[j] = 0.3 * g(rng) * exp(-j / 25.0);
        s.fir.push_back(h);
    }
    // Two seconds at 16 kHz are 200 hops for adapting; the 8 hops after them are measured.
    const int n = 2 * 16000 + 8 * kHop;
    const ysptest::EnginePcm p = ysptest::make_engine_pcm(s, n);
    EngineCfg c = base(2, 1, line(2, 0.05));
    c.set("use_preemph", 0);
    Bf4Run r(load(c));
    ASSERT_TRUE(r.ok());
    double emic = 0, eaec = 0;
    for (int h = 0; h * kHop + kHop <= n; ++h) {
        ASSERT_EQ(r.feed(p.pcm.data() + (size_t)h * kHop * 3, kHop), 0);
        if (h * kHop < 2 * 16000) continue;
        for (int m = 0; m < 2; ++m) {
            std::vector<double> frame(kWins);
            // Rebuilds the engine's frame from the raw input, the previous hop followed by the
            // current one. The index can't go negative, because measuring starts at hop 200.
            for (int i = 0; i < kWins; ++i) frame[i] = p.pcm[(size_t)((h - 1) * kHop + i) * 3 + m];
            const auto X = dft_frame(frame);
            for (int k = 1; k < kNbin - 1; ++k) {
                emic += std::norm(X[k]);
                eaec += std::norm(cd(r.e->aec_fft[k][m].a, r.e->aec_fft[k][m].b));
            }
        }
    }
    const double erle = 10.0 * log10(emic / eaec);
    // 16.6 dB measured; per-bin filters leave the cross-band leakage.
    EXPECT_GT(erle, 12.0) << erle;
}

// ---- the direct spatial path ----

// With the tracker's debug switch the beamformer passes microphone 0 on
// speech bins and nothing on noise bins.
TEST(GainnetBf4Engine, DebugPathCarriesMicrophoneZeroOnSpeechBins)
{
    const double theta = 60;
    ysp_test::Scene sc;
    sc.mics = line(2, 0.05);
    sc.wins = kWins;
    sc.sources.push_back({theta, 0.0, 1e6});
    sc.sensor_power = 100;
    const int hops = 60;
    const ysp_test::Pcm p = ysp_test::make_pcm(sc, hops * kHop);
    EngineCfg c = base(2, 0, line(2, 0.05));
    c.set("use_preemph", 0).section("jenvelope", EngineCfg().set("debug", 1));
    Bf4Run r(load(c));
    ASSERT_TRUE(r.ok());
    // Second half of the previous synthesis frame; it is zero before the first hop, as nothing
    // precedes it.
    std::vector<double> tail(kHop, 0.0);
    int plus = 0, minus = 0;
    for (int h = 0; h < hops; ++h) {
        ASSERT_EQ(r.feed(p.pcm.data() + (size_t)h * kHop * 2, kHop), 0);
        ASSERT_EQ(r.calls, h + 1);
        // The record just used is the top of the pool.
        const ysp_gainnet_bf4_fft_t *rec =
            ysp_queue_data(r.e->fft_hoard.free_top, ysp_gainnet_bf4_fft_t, hoard_n);
        // Edge bins stay at zero, as do noise bins, so the expected beam consists solely of inner
        // bins marked as speech.
        std::vector<cd> beam(kNbin, 0.0);
        for (int k = 1; k < kNbin - 1; ++k) {
            ASSERT_TRUE(rec->mask[k] == 1.0f || rec->mask[k] == -1.0f);
            if (rec->mask[k] > 0) {
                beam[k] = cd(rec->fft[k][0].a, rec->fft[k][0].b);
                ++plus;
            } else {
                ++minus;
            }
        }
        // Rebuilds the expected sound by overlap-add: the first half of this frame plus the saved
        // second half of the last one is a finished hop. The tolerance of 1 absorbs rounding
        // differences at half values.
        const std::vector<double> y = idft_frame(beam, kWins);
        for (int i = 0; i < kHop; ++i) {
            const double want = floor(y[i] + tail[i] + 0.5);
            ASSERT_NEAR(r.out[(size_t)h * kHop + i], want, 1.0) << h << " " << i;
        }
        for (int i = 0; i < kHop; ++i) tail[i] = y[kHop + i];
    }
    EXPECT_GT(plus, 3 * minus); // a talker at the steering azimuth is mostly speech
    // Without any noise bins the muting branch would have gone untested.
    EXPECT_GT(minus, 0);
}

} // namespace

// ---- localisation ----

namespace {

// Filled by the localiser callback through its user pointer. A last_end of -1 means that it was
// never called.
struct Heard {
    int calls = 0, items = 0;
    float last_end = -1;
};

// Builds a two-microphone setup without references and with the localiser switched on. When
// delayed is set, creation leaves the localiser out until ysp_gainnet_bf4_ssl_delay_new is called.
// The nested microphone line must match the engine's two, or creation refuses it.
EngineCfg with_localiser(bool delayed)
{
    EngineCfg c = base(2, 0, line(2, 0.05));
    c.set("use_maskssl2", 1).set("use_ssl_delay", delayed ? 1 : 0);
    c.section("maskssl2", EngineCfg().set("online_frame", 20).set("online_frame_step", 10).section(
                              "maskaspec", EngineCfg().set("use_maskgcc", 1).mics(line(2, 0.05))));
    return c;
}

} // namespace

TEST(GainnetBf4Engine, LocaliserReportsAndANullCallbackSilencesIt)
{
    ysp_test::Scene sc;
    sc.mics = line(2, 0.05);
    sc.wins = kWins;
    sc.sources.push_back({60.0, 0.0, 1e6});
    const int hops = 60;
    const ysp_test::Pcm p = ysp_test::make_pcm(sc, hops * kHop);
    // Runs the same scene with a callback and with null. Sound output must come to 60 hops both
    // times, so a missing listener may silence the reports but not disturb the audio.
    for (bool with_fn : {true, false}) {
        Bf4Run r(load(with_localiser(false)));
        ASSERT_TRUE(r.ok());
        ASSERT_NE(r.e->maskssl2.ssl, nullptr);
        EXPECT_EQ(r.e->maskssl2.enable, 1);
        Heard heard;
        // A lambda without captures converts to a plain function pointer. The typed null gives the
        // conditional a common type, which a bare nullptr and a lambda don't have.
        ysp_gainnet_bf4_set_ssl_notify(r.e.get(), &heard,
                                       with_fn ? [](void *u, ysp_ssl_extp_t *, int n, float, float end) {
                                           Heard *h = (Heard *)u;
                                           ++h->calls;
                                           h->items += n;
                                           h->last_end = end;
                                       }
                                               : (ysp_gainnet_bf4_ssl_notify_f) nullptr);
        ASSERT_EQ(r.feed(p.pcm.data(), hops * kHop), 0);
        EXPECT_EQ(r.calls, hops);
        if (with_fn) {
            EXPECT_GT(heard.calls, 0);
            EXPECT_GT(heard.last_end, 0.0f);
        } else {
            EXPECT_EQ(heard.calls, 0);
        }
    }
}

TEST(GainnetBf4Engine, DeferredLocaliserIsBuiltLater)
{
    Bf4Run r(load(with_localiser(true)));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.e->maskssl2.ssl, nullptr);
    EXPECT_EQ(r.e->maskssl2.enable, 0);
    ASSERT_EQ(ysp_gainnet_bf4_ssl_delay_new(r.e.get()), 0);
    EXPECT_NE(r.e->maskssl2.ssl, nullptr);
    EXPECT_EQ(r.e->maskssl2.enable, 1);
    // With a localiser in place a reset leaves it enabled, unlike in ResetThenStart, where none
    // exists and the flag is 0.
    ysp_gainnet_bf4_reset(r.e.get());
    EXPECT_EQ(r.e->maskssl2.enable, 1);
}

} // namespace gainnet_bf4_test
