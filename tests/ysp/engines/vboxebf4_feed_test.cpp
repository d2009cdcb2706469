/*
 * Feeds synthetic audio into vboxebf4 engines and checks what they hand out through their
 * callbacks. Most signal tests use a setup whose output equals its input one hop late, so a single
 * stage switched on shows up as a known gain, sign or added noise. Others watch engine state after
 * each hop, or count allocations. The last group simulates a talker in diffuse noise at four
 * microphones to check the beamformer's gain, its weights and the reported directions.
 * Configurations, models and engines come from the shared fixture, and a record has to outlive the
 * engine built from it.
 */
#include <gtest/gtest.h>
#include <math.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "tests/support/alloc_count.h"
#include "tests/support/scene.h"
#include "tests/ysp/engines/vboxebf4_fixture.h"
#include "ysp/engines/vboxebf4.h"

namespace vboxebf4_feed_test {

namespace {

using namespace vb4test;

// Frames overlap by half, so one hop of new samples completes a frame and yields one hop of
// output.
constexpr int kHop = kWins / 2;

/* What an engine hands out: the audio and the level reports. */
struct Out {
    std::vector<short> pcm;
    std::vector<int> calls; // samples per audio call
    std::vector<std::pair<float, float>> levels;
    // One direction report: theta is that of the first item, or -1 when the report lists none.
    struct Dir {
        int count;
        int theta;
        float start, end;
    };
    std::vector<Dir> dirs;
};

// The engine keeps o as the user pointer of its callbacks, so o must stay at its address for as
// long as the engine is fed. Samples are copied out inside the callback.
void listen(ysp_vboxebf4_t *e, Out *o)
{
    ysp_vboxebf4_set_notify(e, o, [](void *u, short *pcm, int n) {
        Out *o = (Out *)u;
        o->pcm.insert(o->pcm.end(), pcm, pcm + n);
        o->calls.push_back(n);
    });
    ysp_vboxebf4_set_eng_notify(e, o, [](void *u, float level, float ratio) {
        ((Out *)u)->levels.push_back({level, ratio});
    });
    ysp_vboxebf4_set_ssl_notify(e, o, [](void *u, ysp_ssl_extp_t *items, int count, float start, float end) {
        ((Out *)u)->dirs.push_back({count, count > 0 ? items[0].theta : -1, start, end});
    });
}

/* Interleaved frames of channels from per-channel signals. */
std::vector<short> interleave(const std::vector<std::vector<short>> &ch)
{
    // Sample n of channel c lands at n x channels + c. The first signal sets the length, so there
    // must be at least one and the others must not be shorter.
    std::vector<short> v(ch[0].size() * ch.size());
    for (size_t n = 0; n < ch[0].size(); ++n)
        for (size_t c = 0; c < ch.size(); ++c) v[n * ch.size() + c] = ch[c][n];
    return v;
}

// Chunks are counted in frames, not samples, and must be positive for the loop to advance. The end
// is sent as a separate call without data. A failed assertion leaves only this helper; the calling
// test carries on.
void feed(ysp_vboxebf4_t *e, const std::vector<short> &pcm, int channels, int chunk, int is_end = 0)
{
    const int frames = (int)pcm.size() / channels;
    for (int f = 0; f < frames; f += chunk) {
        const int n = std::min(chunk, frames - f);
        ASSERT_EQ(ysp_vboxebf4_feed(e, pcm.data() + (size_t)f * channels, n, 0), 0);
    }
    if (is_end) {
        ASSERT_EQ(ysp_vboxebf4_feed(e, nullptr, 0, 1), 0);
    }
}

/* One microphone at the origin and a silent reference: with denoise off
 * every gain is 1, no weight rule moves the superdirective start weight 1,
 * and the whole spectrum is kept, so the output is the input one hop
 * late. */
struct Identity {
    // Declared before e, so it is destroyed after the engine that was built on it.
    CfgPtr cfg;
    EnginePtr e;
    Out out;
    explicit Identity(const std::string &text = "", const Model &m = {}, bool denoise = false)
    {
        ysptest::EngineCfg c = base(1, 1);
        c.text += text;
        cfg = load(c, Path::text, m);
        // A constructor cannot use the fatal assertions, so a failed load or build leaves e null
        // and each test asserts on that.
        if (!cfg) return;
        // The limits are written as bins straight into the loaded record, since the keys take Hz.
        // All bins 0 ... kNbin - 1 lie strictly between the two.
        cfg->clip_s = -1;
        cfg->clip_e = kNbin;
        e = engine(cfg.get());
        if (!e) return;
        ysp_vboxebf4_set_denoiseenable(e.get(), denoise ? 1 : 0);
        // Hands the engine the address of a member, so an Identity must not be moved or copied
        // once built.
        listen(e.get(), &out);
    }
};

std::vector<short> noise(int n, double sd, unsigned seed)
{
    std::mt19937 rng(seed);
    std::normal_distribution<double> g(0, sd);
    std::vector<short> v(n);
    // Clamping comes before the cast because converting an out-of-range double to short is
    // undefined. A fixed seed repeats the same samples.
    for (short &s : v) s = (short)std::max(-32768.0, std::min(32767.0, floor(g(rng) + 0.5)));
    return v;
}

std::vector<short> sine(int n, double amp, double bin, double phase = 0.3)
{
    // The bin counts periods per kWins samples, so a whole number falls exactly on a transform
    // bin. There is no clamp: amp has to stay within the range of a short.
    std::vector<short> v(n);
    for (int i = 0; i < n; ++i) v[i] = (short)floor(amp * sin(2 * M_PI * bin * i / kWins + phase) + 0.5);
    return v;
}

TEST(Vboxebf4Feed, OutputIsTheInputOneHopLateInAnyChunks)
{
    // The 100 samples past the 30th hop never complete a frame and, as no end is sent, must not
    // appear in the output.
    const std::vector<short> mic = noise(kHop * 30 + 100, 2000, 1);
    const std::vector<short> pcm = interleave({mic, std::vector<short>(mic.size(), 0)});
    // The fixed beam reads the speech array, which carries E with gain 1.
    for (const char *text : {"", "use_fixtheta=1;"}) {
    std::vector<short> first;
    for (int chunk : {1, 512, 4096}) {
        SCOPED_TRACE(std::string(text) + " chunk " + std::to_string(chunk));
        Identity id(text);
        ASSERT_NE(id.e, nullptr);
        feed(id.e.get(), pcm, 2, chunk);
        ASSERT_EQ(id.out.pcm.size(), (size_t)30 * kHop);
        // Starts one hop in, because output sample i pairs with input sample i - kHop. The
        // tolerance of 1 leaves room for rounding.
        for (size_t i = kHop; i < id.out.pcm.size(); ++i) ASSERT_NEAR(id.out.pcm[i], mic[i - kHop], 1) << i;
        // The output for single-frame chunks becomes the reference, and the larger chunks must
        // match it exactly.
        if (first.empty())
            first = id.out.pcm;
        else
            EXPECT_EQ(id.out.pcm, first);
        // The fixed beam works without a noise covariance, so the estimator exists just for the
        // empty text.
        EXPECT_EQ(id.e->covm == nullptr, *text != 0);
    }
    }
}

// With use_echocovm there are two noise estimators, and each hop advances one of them, chosen by
// whether the reference is active. The step size switches along with it.
TEST(Vboxebf4Feed, EchoHopsUseTheEchoEstimatorAndStep)
{
    ysptest::EngineCfg c = base(2, 1).set("use_echocovm", 1).set("bfmu", 0.25).set("echo_bfmu", 0.75).set("spenr_cnt", 2);
    // Turns the covariance history off in both estimators, so that their frame counters can be
    // followed hop by hop.
    const ysptest::EngineCfg recursive = ysptest::EngineCfg().set("use_covhist", 0);
    c.section("covm", recursive).section("echo_covm", recursive);
    CfgPtr cfg = load(c);
    EnginePtr e = engine(cfg.get());
    ASSERT_NE(e, nullptr);
    ASSERT_NE(e->echo_covm, nullptr);
    const int k = 40;
    // Hops of a loud reference, then quiet ones: the reference is silent
    // after two quiet hops.
    const std::string plan = "LLLQQQQ";
    // With spenr_cnt 2 the first quiet hop, number 3, still counts as echo. That makes four hops
    // at 0.75 and then three at 0.25.
    const std::vector<float> mu = {0.75f, 0.75f, 0.75f, 0.75f, 0.25f, 0.25f, 0.25f};
    // The counters mirror the steps: one stands still while the other runs, so they always add up
    // to the hops fed so far.
    const std::vector<float> echo_frames = {1, 2, 3, 4, 4, 4, 4}, frames = {0, 0, 0, 0, 1, 2, 3};
    for (size_t h = 0; h < plan.size(); ++h) {
        std::vector<short> ref = plan[h] == 'L' ? noise(kHop, 300, 9 + (unsigned)h) : std::vector<short>(kHop, 0);
        feed(e.get(), interleave({noise(kHop, 500, 20 + (unsigned)h), noise(kHop, 500, 40 + (unsigned)h), ref}), 3, kHop);
        // The engine writes the step in use into the record it was built from, which is why it can
        // be read here after each hop.
        EXPECT_EQ(cfg->bf.mu, mu[h]) << h;
        EXPECT_EQ(e->echo_covm->ncov_cnt[k], echo_frames[h]) << h;
        EXPECT_EQ(e->covm->ncov_cnt[k], frames[h]) << h;
    }
}

/* The output over the input one hop late, on a hop's worth of samples
 * away from the first hops: least squares of out = r x. */
double ratio(const std::vector<short> &out, const std::vector<short> &in, int hop_index)
{
    // The hop index must be at least 1, as the input is read one hop earlier, and that input must
    // not be all zero or the division has no meaning.
    double xy = 0, xx = 0;
    for (int i = hop_index * kHop; i < (hop_index + 1) * kHop; ++i) {
        xy += (double)out[i] * in[i - kHop];
        xx += (double)in[i - kHop] * in[i - kHop];
    }
    return xy / xx;
}

TEST(Vboxebf4Feed, BlockScaleHoldsThenRecovers)
{
    // Volume 2 with AGC off doubles the input: a 20000 sample leaves as
    // 40000, which the block scale brings to 32700.
    struct Case {
        const char *what;
        const char *text;
        std::vector<double> want; // the scale of output hops 8 ... 16
        bool saturates;
    };
    // 32700 / 40000 = 0.8175. Two recovery steps give 0.899 and 0.989; a third would pass 1, so
    // the scale stops at 1.
    const double s = 32700.0 / 40000.0;
    // The microphone threshold picks the branch: at 0 the microphones count as active and the
    // scale applies, while at 1e30 they count as silent and the doubled spike runs into the 16-bit
    // limit.
    const std::vector<Case> cases = {
        {"overload: held for four more hops, then x1.1 per hop", "micenr_thresh=0;",
         {1, s, s, s, s, s, s * 1.1, s * 1.1 * 1.1, 1}, false},
        {"microphones silent: no scaling, the conversion saturates", "micenr_thresh=1e30;",
         {1, 1, 1, 1, 1, 1, 1, 1, 1}, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Identity id(c.text);
        ASSERT_NE(id.e, nullptr);
        ysp_vboxebf4_set_agcenable(id.e.get(), 0);
        ysp_vboxebf4_set_micvolume(id.e.get(), 2.0f);
        std::vector<short> mic = sine(kHop * 20, 1000, 20.0);
        // Sample 100 of input hop 8; the delay of one hop moves it to sample 100 of output hop 9.
        const int spike = 8 * kHop + 100; // leaves in output hop 9
        mic[spike] = 20000;
        feed(id.e.get(), interleave({mic, std::vector<short>(mic.size(), 0)}), 2, 4096);
        ASSERT_EQ(id.out.pcm.size(), mic.size());
        for (size_t j = 0; j < c.want.size(); ++j) {
            const int h = 8 + (int)j;
            // The spike is zeroed on both sides, at its input place and one hop later in the
            // output. Its square, 4e8, would outweigh the rest of the hop, and a saturated spike
            // would falsify the fitted scale.
            std::vector<short> x = mic;
            x[spike] = 0;
            std::vector<short> y = id.out.pcm;
            y[spike + kHop] = 0;
            // Dividing by the volume of 2 leaves the block scale alone.
            EXPECT_NEAR(ratio(y, x, h) / 2.0, c.want[j], 2e-3) << "hop " << h;
        }
        EXPECT_EQ(id.out.pcm[spike + kHop], c.saturates ? 32767 : (short)floor(40000 * s + 0.5));
    }
}

// Replays a pattern of loud and quiet reference hops and records the silence bit after each one as
// a letter, a for active and s for silent.
TEST(Vboxebf4Feed, ReferenceGateCountsQuietHops)
{
    CfgPtr cfg = load(base(1, 1).set("spenr_cnt", 3).set("spenr_thresh", 100));
    EnginePtr e = engine(cfg.get());
    ASSERT_NE(e, nullptr);
    // Reference hops: loud (variance 400), quiet (a constant: variance 0).
    // Loud hops clear the bit at once and restart the count of 3 quiet hops.
    const std::string plan = "LLQQQQLQQQQ";
    std::vector<short> mic = noise(kHop, 100, 3);
    // The first letter is the state before any audio: a new engine starts out with the reference
    // taken as silent.
    std::string trace = (e->flags & YSP_VBOXEBF4_SP_SIL) ? "s" : "a";
    for (size_t h = 0; h < plan.size(); ++h) {
        // The measure is variance, not power: a constant 500 is quiet, while noise of deviation 20
        // has variance 400, above the threshold of 100.
        std::vector<short> ref = plan[h] == 'L' ? noise(kHop, 20, 4 + (unsigned)h) : std::vector<short>(kHop, 500);
        feed(e.get(), interleave({mic, ref}), 2, kHop);
        trace += (e->flags & YSP_VBOXEBF4_SP_SIL) ? 's' : 'a';
    }
    // Four quiet hops after the two loud ones read a, a, s, s: the bit is set on the third. The
    // single loud hop in between makes the count start again from zero.
    EXPECT_EQ(trace, "saaaassaaass");
}

TEST(Vboxebf4Feed, ShortFeedsWaitAndTheEndPassesTheRestUnprocessed)
{
    Identity id;
    ASSERT_NE(id.e, nullptr);
    const std::vector<short> mic = noise(kHop + 100, 1000, 5);
    const std::vector<short> pcm = interleave({mic, std::vector<short>(mic.size(), 0)});
    // 200 frames are fewer than one hop, so they are queued and nothing is handed out.
    ASSERT_EQ(ysp_vboxebf4_feed(id.e.get(), pcm.data(), 200, 0), 0);
    EXPECT_TRUE(id.out.pcm.empty());
    // Resumes at frame 200, which is sample 400 with two channels. The total of kHop + 100 frames
    // gives one processed hop and a rest of 100 in a call of its own.
    ASSERT_EQ(ysp_vboxebf4_feed(id.e.get(), pcm.data() + 400, kHop + 100 - 200, 1), 0);
    ASSERT_EQ(id.out.calls, (std::vector<int>{kHop, 100}));
    // The rest is the raw input.
    EXPECT_EQ(std::vector<short>(id.out.pcm.begin() + kHop, id.out.pcm.end()),
              std::vector<short>(mic.begin() + kHop, mic.end()));
    // ... and goes out once.
    ASSERT_EQ(ysp_vboxebf4_feed(id.e.get(), nullptr, 0, 1), 0);
    EXPECT_EQ(id.out.calls.size(), 2u);
}

// Level reports come once per hop even for digital silence, with a fixed finite level and a ratio
// of exactly 0.
TEST(Vboxebf4Feed, SilentOutputReportsTheFloorLevel)
{
    Identity id;
    ASSERT_NE(id.e, nullptr);
    feed(id.e.get(), std::vector<short>(2 * 4 * kHop, 0), 2, kHop);
    ASSERT_EQ(id.out.levels.size(), 4u);
    for (const auto &[level, r] : id.out.levels) {
        EXPECT_EQ(level, (float)-90.30899869919436);
        EXPECT_EQ(r, 0.0f);
    }
}

/* The band energy of a stationary sine's frame, by a double DFT of the
 * sine-windowed frame over bins [s, e), scaled by 1/n as the engine's. */
double band_energy(const std::vector<short> &x, int start, int s, int e)
{
    // Sums bins s ... e - 1 on one side of the spectrum, without doubling for the mirrored half.
    // The samples start ... start + kWins - 1 must exist.
    double sum = 0;
    for (int k = s; k < e; ++k) {
        double re = 0, im = 0;
        for (int i = 0; i < kWins; ++i) {
            const double w = sin((i + 0.5) * M_PI / kWins) * x[start + i];
            re += w * cos(2 * M_PI * k * i / kWins);
            im -= w * sin(2 * M_PI * k * i / kWins);
        }
        sum += (re * re + im * im) / ((double)kWins * kWins);
    }
    return sum;
}

TEST(Vboxebf4Feed, BandLimiterAndModelAgc)
{
    // A sine at bin 64 (2 kHz) in the limiter's band 1 ... 3 kHz
    // (bins 32 ... 95), its amplitude set for a band energy of e^10.
    const double e1 = band_energy(sine(4 * kWins, 1000, 64), kWins, 32, 96) / 1e6;
    // Energy grows with the square of the amplitude, so e1, the energy at amplitude 1, gives the
    // factor needed for e^10.
    const double amp = sqrt(exp(10.0) / e1);
    // Bin 64 fits 32 whole periods into a hop, so successive frames see the same samples and the
    // band energy stays constant.
    const std::vector<short> mic = sine(kHop * 16, amp, 64);
    // Measured again on the rounded samples, to be sure that the scaling reached its target.
    const double ed = band_energy(mic, 6 * kHop, 32, 96);
    ASSERT_NEAR(log(ed), 10.0, 0.01);
    // The AGC chain's output v maps to (ln(1/v - 1) - 6.9) / -0.69 = 1.5.
    const float v = (float)(1.0 / (1.0 + exp(6.9 - 1.5 * 0.69)));
    // With v about 0.00283, ln(1/v - 1) is 5.865, and (5.865 - 6.9) / -0.69 = 1.5. The gain is
    // worked out again from v because v was rounded to float.
    const double agc = (log(1.0 / v - 1.0) - 6.9) / -0.69;
    struct Case {
        const char *what;
        std::string text;
        Model model;
        double want;
    };
    const std::string band = "de_clip_s=1000; de_clip_e=3000; de_thresh=10000; ";
    // e^10 is about 22026, above a threshold of 10000 and far below 1e9. The AGC cases leave
    // de_alpha at its default of 1, which keeps the limiter out of their result. The model's gain
    // of 0.5 has no effect either, as denoise is off.
    const std::vector<Case> cases = {
        {"de_alpha 1 never acts", band + "de_alpha=1;", {}, 1.0},
        {"de_alpha 0.5 over e^10: 0.5 x 5 / 10", band + "de_alpha=0.5;", {}, 0.25},
        {"below the threshold nothing", "de_clip_s=1000; de_clip_e=3000; de_thresh=1e9; de_alpha=0.5;", {}, 1.0},
        {"the model AGC acts on reference-silent hops with pframe_thresh -1", "",
         {ysptest::ModelFamily::gainnet5, 0.5f, true, v}, agc},
        {"not when pframe_value stays below the threshold", "pframe_thresh=2;",
         {ysptest::ModelFamily::gainnet5, 0.5f, true, v}, 1.0},
        {"gainnet6's AGC too", "", {ysptest::ModelFamily::gainnet6, 0.5f, true, v}, agc},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Identity id(c.text, c.model);
        ASSERT_NE(id.e, nullptr);
        feed(id.e.get(), interleave({mic, std::vector<short>(mic.size(), 0)}), 2, 4096);
        // Measuring from hop 6 on leaves the start-up out, and the tolerance is relative to the
        // expected gain.
        for (int h = 6; h < 16; ++h) EXPECT_NEAR(ratio(id.out.pcm, mic, h), c.want, 2e-3 * c.want) << "hop " << h;
    }
}

// Same setup as the plain delay test, with every sample expected at the opposite sign.
TEST(Vboxebf4Feed, PhaseOptionNegates)
{
    Identity id("use_phaseo=1;");
    ASSERT_NE(id.e, nullptr);
    const std::vector<short> mic = noise(kHop * 6, 1000, 8);
    feed(id.e.get(), interleave({mic, std::vector<short>(mic.size(), 0)}), 2, 4096);
    for (size_t i = kHop; i < id.out.pcm.size(); ++i) ASSERT_NEAR(id.out.pcm[i], -mic[i - kHop], 1) << i;
}

/* The engine's comfort-noise generator reproduced: x = 1 at reset,
 * x = x * 1103515245 + 12345, r = the low 31 bits. */
struct Lcg {
    uint32_t x = 1;
    uint32_t next()
    {
        // Unsigned arithmetic wraps modulo 2^32 by definition. The state keeps all 32 bits and
        // only the result is masked: the first value from x = 1 is 1103527590.
        x = x * 1103515245u + 12345u;
        return x & 0x7fffffffu;
    }
};

TEST(Vboxebf4Feed, ComfortNoiseFollowsTheGeneratorOverTheInnerBins)
{
    // Denoise on with gain 0.5 and no bias: the speech array is shaped, E
    // is not (reference silent, no use_fftsbf), so the output is the input
    // plus the noise sym (1 - 0.25) (cos, sin) of each inner bin.
    const float sym = 20.0f, g = 0.5f;
    const std::vector<short> mic = noise(kHop * 8, 1000, 6);
    const std::vector<short> pcm = interleave({mic, std::vector<short>(mic.size(), 0)});
    // Two engines that differ only in the noise settings get the same audio, so subtracting their
    // outputs leaves the comfort noise alone.
    Identity plain("", {ysptest::ModelFamily::gainnet5, g}, true);
    Identity cn("use_cnon=1; sym=20;", {ysptest::ModelFamily::gainnet5, g}, true);
    ASSERT_NE(plain.e, nullptr);
    ASSERT_NE(cn.e, nullptr);
    feed(plain.e.get(), pcm, 2, 4096);
    feed(cn.e.get(), pcm, 2, 4096);
    ASSERT_EQ(cn.out.pcm.size(), plain.out.pcm.size());
    // Expected difference: each hop's noise spectrum, inverse DFT in double,
    // sine window, overlap-add.
    Lcg r;
    // The second half of the previous frame, added to the first half of the next; it starts at
    // zero like a fresh engine.
    std::vector<double> mem(kHop, 0.0), diff;
    for (int h = 0; h < 8; ++h) {
        std::vector<double> re(kNbin, 0.0), im(kNbin, 0.0);
        // The weight is (1 - 0.25) x 20 = 15 for each inner bin, since the gain is the same in all
        // of them.
        const double w = (double)((1.0f - g * g) * sym);
        // One draw per inner bin, in rising order, and none for the first and last bin. The
        // generator runs on across hops, so one draw too many or too few would shift all the
        // angles after it.
        for (int k = 1; k < kNbin - 1; ++k) {
            // The factor is close to 2 pi / 2^31, so the 31-bit value maps onto one full turn.
            const float phi = (float)r.next() * 2.9258362e-9f;
            re[k] = w * cos(phi);
            im[k] = w * sin(phi);
        }
        std::vector<double> frame(kWins);
        for (int n = 0; n < kWins; ++n) {
            double s = re[0] + re[kNbin - 1] * ((n & 1) ? -1 : 1);
            // Inner bins count twice, for themselves and their conjugates. There is no 1 / kWins
            // here because the engine's spectrum already carries that scale.
            for (int k = 1; k < kNbin - 1; ++k)
                s += 2 * (re[k] * cos(2 * M_PI * k * n / kWins) - im[k] * sin(2 * M_PI * k * n / kWins));
            frame[n] = s * sin((n + 0.5) * M_PI / kWins);
        }
        for (int n = 0; n < kHop; ++n) {
            diff.push_back(mem[n] + frame[n]);
            mem[n] = frame[kHop + n];
        }
    }
    double peak = 0;
    for (size_t i = 0; i < diff.size(); ++i) {
        peak = std::max(peak, fabs(diff[i]));
        // Both outputs are rounded to integers, which alone can put their difference off by 1; the
        // rest is for float arithmetic.
        ASSERT_NEAR(cn.out.pcm[i] - plain.out.pcm[i], diff[i], 1.5) << i;
    }
    // Guards against a vacuous pass: without it, an expected noise of nearly zero would satisfy
    // the comparison.
    EXPECT_GT(peak, 100.0);
}

// A refused feed returns -1, prints a reason and leaves the queues as they were.
TEST(Vboxebf4Feed, BadFeedsQueueNothing)
{
    Identity id;
    ASSERT_NE(id.e, nullptr);
    const std::vector<short> pcm(2 * 100, 7);
    testing::internal::CaptureStdout();
    EXPECT_EQ(ysp_vboxebf4_feed(nullptr, pcm.data(), 100, 0), -1);
    EXPECT_EQ(ysp_vboxebf4_feed(id.e.get(), pcm.data(), -1, 0), -1);
    // A missing buffer with a positive count is refused even when the end flag is set; only a
    // count of 0 may come without data.
    EXPECT_EQ(ysp_vboxebf4_feed(id.e.get(), nullptr, 100, 1), -1);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("no engine"), std::string::npos) << out;
    EXPECT_NE(out.find("bad input"), std::string::npos) << out;
    EXPECT_EQ(id.e->mic_fifo[0]->pos, 0);
    EXPECT_EQ(id.e->sp_fifo[0]->pos, 0);
    // Had any of the refused frames been queued, this end would hand them out as the rest.
    ASSERT_EQ(ysp_vboxebf4_feed(id.e.get(), nullptr, 0, 1), 0);
    EXPECT_TRUE(id.out.pcm.empty());
}

// Runs with several optional stages and a localiser switched on, so that their work on each hop is
// included in the count.
TEST(Vboxebf4Feed, AHopAllocatesNothingAfterWarmUp)
{
    if (!alloc_count_works()) GTEST_SKIP() << "allocations are not counted here";
    ysptest::EngineCfg c = base(2, 1).set("use_jmmse", 1).set("use_cnon", 1).set("use_eq", 1);
    with_ssl(c, "maskssl2", 2);
    CfgPtr cfg = load(c, Path::text, {ysptest::ModelFamily::gainnet5, 0.5f, true});
    EnginePtr e = engine(cfg.get());
    ASSERT_NE(e, nullptr);
    Out out;
    listen(e.get(), &out);
    // The callbacks append to these vectors, so room is reserved beforehand; otherwise the test's
    // own growth would be counted as the engine's.
    out.pcm.reserve(kHop * 64);
    out.calls.reserve(64);
    out.levels.reserve(64);
    out.dirs.reserve(64);
    const std::vector<short> pcm = interleave({noise(kHop * 12, 1000, 1), noise(kHop * 12, 1000, 2), noise(kHop * 12, 800, 3)});
    const std::vector<short> warm(pcm.begin(), pcm.begin() + 3 * kHop * 6), rest(pcm.begin() + 3 * kHop * 6, pcm.end());
    feed(e.get(), warm, 3, kHop);
    // Taken after the warm-up and after the sample vectors exist, so that only the feeds lie
    // between the two readings.
    const long before = alloc_count();
    for (int h = 0; h < 6; ++h) ASSERT_EQ(ysp_vboxebf4_feed(e.get(), rest.data() + 3 * kHop * h, kHop, 0), 0);
    EXPECT_EQ(alloc_count(), before);
    // Six warm-up hops and six counted ones: the counted feeds really did process audio.
    EXPECT_EQ(out.calls.size(), 12u);
}

} // namespace

namespace {

/* A talker and diffuse noise at four microphones on the 4 cm circle, and a
 * silent reference; the parts of the first microphone's signal. */
struct TalkScene {
    std::vector<short> pcm; // 4 microphones and the reference, interleaved
    std::vector<double> speech0, noise0;
};

TalkScene talk_scene(double theta, int nsamples, double diffuse)
{
    ysp_test::Scene s;
    s.mics = circle(4);
    s.sources = {{theta, 0, 1e6}};
    s.diffuse_power = diffuse;
    s.sensor_power = 100;
    s.seed = 3;
    const ysp_test::Pcm p = ysp_test::make_pcm(s, nsamples);
    TalkScene t;
    // Resizing fills with zeros and the loop writes channels 0 ... 3 only, which leaves the fifth
    // as the silent reference.
    t.pcm.resize((size_t)nsamples * 5);
    for (int n = 0; n < nsamples; ++n) {
        for (int m = 0; m < 4; ++m) t.pcm[(size_t)n * 5 + m] = p.pcm[(size_t)n * 4 + m];
        // Keeps speech and noise at microphone 0 apart, so that the input ratio can be computed
        // from the true parts.
        t.speech0.push_back(p.speech[(size_t)n * 4]);
        t.noise0.push_back(p.noise[(size_t)n * 4]);
    }
    return t;
}

/* Least squares of y[n] = sum_l a_l x[n - d - l], l = -8 ... 8, over
 * [from, to): the fitted part's power over the rest's, in dB. */
double snr_db(const std::vector<double> &y, const std::vector<double> &x, int d, int from, int to)
{
    // Seventeen taps centred on delay d let the fit absorb small shifts and colouring by the
    // beamformer; what no such filter of x explains counts as noise. The range must keep n - d - 8
    // and n - d + 8 inside x.
    const int L = 17;
    std::vector<double> a((size_t)L * (L + 1), 0.0);
    auto xs = [&](int n, int l) { return x[(size_t)(n - d - (l - 8))]; };
    for (int n = from; n < to; ++n)
        for (int i = 0; i < L; ++i) {
            // Builds the normal equations row by row; the extra last column holds the right-hand
            // side.
            for (int j = 0; j < L; ++j) a[(size_t)i * (L + 1) + j] += xs(n, i) * xs(n, j);
            a[(size_t)i * (L + 1) + L] += xs(n, i) * y[n];
        }
    for (int c = 0; c < L; ++c) // Gauss-Jordan, the system is positive definite
        for (int r = 0; r < L; ++r) {
            if (r == c) continue;
            const double f = a[(size_t)r * (L + 1) + c] / a[(size_t)c * (L + 1) + c];
            // Columns left of c are already zero in the pivot row, so the update can start at c.
            for (int k = c; k <= L; ++k) a[(size_t)r * (L + 1) + k] -= f * a[(size_t)c * (L + 1) + k];
        }
    double fit = 0, rest = 0;
    for (int n = from; n < to; ++n) {
        double p = 0;
        // The pivots were not scaled to 1, so each coefficient is its right-hand side over its
        // diagonal entry.
        for (int i = 0; i < L; ++i) p += a[(size_t)i * (L + 1) + L] / a[(size_t)i * (L + 1) + i] * xs(n, i);
        fit += p * p;
        rest += (y[n] - p) * (y[n] - p);
    }
    return 10 * log10(fit / rest);
}

TEST(Vboxebf4Beam, SteeredBeamDoesNotLoseToTheFirstMicrophone)
{
    const int n = 16000 * 3 / 2;
    const TalkScene t = talk_scene(180, n, 4e5);
    double ps = 0, pn = 0;
    // Skips the first 20 hops, the same stretch that the output measurement leaves out while the
    // estimates settle.
    for (int i = kHop * 20; i < n; ++i) {
        ps += t.speech0[i] * t.speech0[i];
        pn += t.noise0[i] * t.noise0[i];
    }
    const double in_db = 10 * log10(ps / pn);
    ysptest::EngineCfg c = base(4, 1).set("use_jmmse", 1);
    c.section("bf", ysptest::EngineCfg().set("use_mvdr", 1).set("eye", 0.01).mics(circle(4)));
    c.section("covm", ysptest::EngineCfg().set("use_covhist", 0).set("ncov_alpha", 0.05).set("init_ncovnf", 10));
    CfgPtr cfg = load(c, Path::text, {ysptest::ModelFamily::gainnet5, 0.8f});
    EnginePtr e = engine(cfg.get());
    ASSERT_NE(e, nullptr);
    Out out;
    listen(e.get(), &out);
    feed(e.get(), t.pcm, 5, 4096);
    // 24000 samples hold 93 whole hops; the remainder stays queued because no end is sent.
    ASSERT_EQ(out.pcm.size(), (size_t)n / kHop * kHop);
    const std::vector<double> y(out.pcm.begin(), out.pcm.end());
    const double out_db = snr_db(y, t.speech0, kHop, kHop * 20, (int)y.size());
    RecordProperty("snr_gain_db", std::to_string(out_db - in_db));
    // 2.4 dB on the first calibration run.
    EXPECT_GT(out_db - in_db, 1.5) << "in " << in_db << " out " << out_db;
}

TEST(Vboxebf4Beam, WithASpeechCovarianceTheWeightsStayAtTheirStart)
{
    const TalkScene t = talk_scene(180, kHop * 24, 1e5);
    ysptest::EngineCfg c = base(4, 1);
    c.section("bf", ysptest::EngineCfg().set("use_mvdr", 1).mics(circle(4)));
    c.section("covm", ysptest::EngineCfg().set("use_scov", 1));
    CfgPtr cfg = load(c);
    EnginePtr e = engine(cfg.get());
    ASSERT_NE(e, nullptr);
    ASSERT_NE(e->covm->scov, nullptr);
    // The weights are copied because they live inside the engine and may be changed in place. Bin
    // k, microphone m is stored at 4k + m.
    std::vector<ysp_complex_t> start;
    for (int k = 0; k < kNbin; ++k) start.insert(start.end(), e->bf->w[k], e->bf->w[k] + 4);
    feed(e.get(), t.pcm, 5, 4096);
    std::vector<ysp_complex_t> after;
    for (int k = 0; k < kNbin; ++k) after.insert(after.end(), e->bf->w[k], e->bf->w[k] + 4);
    // Compares for exact equality: the weights must not have been touched at all, not merely have
    // ended up close.
    for (size_t i = 0; i < start.size(); ++i) ASSERT_TRUE(start[i].a == after[i].a && start[i].b == after[i].b) << i;
    // The noise side did reach the beamformer: its copy is no longer zero.
    double sum = 0;
    // Shows that the audio got as far as the covariance, so unchanged weights are not simply the
    // result of nothing having run.
    for (int k = 1; k < kNbin - 1; ++k) sum += fabs(e->bf->ncov[k][0].a);
    EXPECT_GT(sum, 0.0);
    // Without it the weights move.
    cfg->covm.use_scov = 0;
    // The second engine is built from the same record after the switch is cleared, and its weights
    // are compared with the first engine's start weights. The first engine is not fed again.
    EnginePtr moving = engine(cfg.get());
    ASSERT_NE(moving, nullptr);
    feed(moving.get(), t.pcm, 5, 4096);
    int changed = 0;
    for (int k = 1; k < kNbin - 1; ++k) changed += moving->bf->w[k][0].a != start[(size_t)k * 4].a;
    // Looks at the real part of the first microphone's weight in each inner bin and asks for more
    // than half to have moved, since a few may stay put.
    EXPECT_GT(changed, kNbin / 2);
}

TEST(Vboxebf4Ssl, LocalisersReportFromTheirArraysWithFloatTimes)
{
    // Windows of 10 hops give 48 / 10 = 4 reports and leave 8 hops unreported; windows of 4 give
    // 12.
    const int hops = 48;
    const TalkScene t = talk_scene(90, kHop * hops, 1e4);
    struct Case {
        const char *kind;
        int reports;
    };
    // Online windows of 10 frames (160 ms) for ssl2 and maskssl, 4 frames
    // for maskssl2: every full window reports.
    for (const Case &k : {Case{"ssl2", hops / 10}, Case{"maskssl", hops / 10}, Case{"maskssl2", hops / 4}}) {
        SCOPED_TRACE(k.kind);
        // A microphone threshold of 0 keeps the hops from being treated as silent.
        ysptest::EngineCfg c = base(4, 1).set("micenr_thresh", 0).set("use_jmmse", 1);
        with_ssl(c, k.kind, 4);
        CfgPtr cfg = load(c, Path::text, {ysptest::ModelFamily::gainnet5, 0.9f});
        EnginePtr e = engine(cfg.get());
        ASSERT_NE(e, nullptr);
        Out out;
        listen(e.get(), &out);
        feed(e.get(), t.pcm, 5, 4096);
        ASSERT_EQ((int)out.dirs.size(), k.reports);
        for (const Out::Dir &d : out.dirs) {
            // The times are floats but must hold whole numbers.
            EXPECT_EQ(d.start, floorf(d.start));
            EXPECT_EQ(d.end, floorf(d.end));
            EXPECT_GT(d.end, d.start);
            ASSERT_GT(d.count, 0);
            // Each report has to point within 30 degrees of the talker, not just their average.
            EXPECT_NEAR(d.theta, 90, 30);
        }
    }
}

} // namespace

} // namespace vboxebf4_feed_test
