/*
 * Checks the speech mixer from configuration text to delivered samples. A text is written to a
 * file and loaded into a configuration, a mixer is made from it, interleaved 16-bit frames are fed
 * in, and a callback gathers the single-channel blocks together with the limiter scale after each
 * one. The tests then compare those blocks, or the mixer's gains and silence state, with values
 * worked out by hand or with a reference model. The limiter scale belongs to the process and
 * outlives a mixer, so the helper that builds a mixer resets it first. Loading and creation refuse
 * different things, and are tested apart for that reason.
 */
#include "app/mix_speech.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <math.h>

#include <random>
#include <string>
#include <vector>

#include "app/mix_speech_internal.h"
#include "tests/app/app_test_util.h"
#include "tests/app/mix_fixture.h"
#include "tests/support/pack_writer.h"
#include "tests/support/tempdir.h"

namespace mix_speech_test {

namespace {

using mixtest::Collected;
using mixtest::MixCfg;

/* A mixer over a loaded configuration, collecting its output; the limiter
 * starts from 1.0. */
struct Mix {
    // The destructor body deletes the mixer before this member is destroyed, so the configuration
    // outlives the mixer made from it.
    MixCfg cfg;
    ysp_mix_speech_t *mix = nullptr;
    // Its address is handed to the mixer as the callback's user pointer, so a Mix has to stay
    // where it was built. MixCfg cannot be copied, which keeps Mix from being copied too.
    Collected got;
    explicit Mix(const std::string &text) : cfg(text)
    {
        // Without the reset, a scale left below 1.0 by an earlier test would shrink the first
        // samples of this one.
        ysp_mix_speech_limiter_reset();
        if (cfg.cfg)
            mix = ysp_mix_speech_new(cfg.cfg);
        // A text that fails to load or to make a mixer leaves mix null, so tests check mix before
        // they feed.
        if (mix)
            ysp_mix_speech_set_notify(mix, &got, Collected::on_data);
    }
    ~Mix() { ysp_mix_speech_delete(mix); }
    /* frames of channel samples, each frame from fn(frame, channel). */
    template <class Fn> void feed(int frames, Fn fn)
    {
        // The row width is the configured channel count, not the number of mic_channel entries, so
        // unrouted channels must be supplied as well.
        const int ch = cfg.cfg->channel;
        std::vector<short> x((size_t)frames * ch);
        // Frames are interleaved: with 4 channels, frame 2 of channel 1 lands at index 2 * 4 + 1 =
        // 9.
        for (int t = 0; t < frames; ++t)
            for (int c = 0; c < ch; ++c)
                x[(size_t)t * ch + c] = fn(t, c);
        // A failed assertion here returns from feed only, and the calling test carries on.
        ASSERT_EQ(ysp_mix_speech_feed(mix, x.data(), frames, 0), 0);
    }
};

// Returns a copy, so a result taken from the mixer's gains stays as it was while later feeding
// changes them.
std::vector<float> arr(const float *p, int n) { return std::vector<float>(p, p + n); }

// A tolerance of 0 asks for equal values. A size mismatch ends the helper before the loop could
// index past the shorter vector.
void expect_floats(const std::vector<float> &got, const std::vector<float> &want, float tol)
{
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i)
        EXPECT_NEAR(got[i], want[i], tol) << "at " << i;
}

/* ---- configuration ---- */

TEST(MixSpeechCfg, DefaultsAndTargetsMeanOne)
{
    MixCfg d("");
    ASSERT_NE(d.cfg, nullptr);
    const ysp_mix_speech_cfg_t &c = *d.cfg;
    EXPECT_EQ(c.wins, 320);
    EXPECT_EQ(c.channel, 0);
    EXPECT_EQ(c.rate, 16000);
    EXPECT_EQ(c.max_1, 32000);
    EXPECT_EQ(c.min_1, -32000);
    EXPECT_EQ(c.max_2, 30000);
    EXPECT_EQ(c.min_2, -30000);
    EXPECT_EQ(c.f_win, 128);
    EXPECT_EQ(c.mix_type, 0);
    EXPECT_EQ(c.scale_cnt, 20);
    EXPECT_FLOAT_EQ(c.micenr_thresh, 300.0f);
    EXPECT_EQ(c.micenr_cnt, 10);
    EXPECT_EQ(c.n_mic_channel, 0);
    EXPECT_EQ(c.n_mic_scale, 0.0f);

    // Targets are padded or cut to the channel count, then scaled to a mean of 1.0. For [2,1,1,1]
    // the sum is 5, so the factor is 4 / 5 and the targets are 1.6 and 0.8. For [4] on three
    // channels the entries become 4, 1, 1 with factor 3 / 6, giving 2.0 and 0.5. A step is the
    // distance from 1.0 divided by scale_cnt, 20 by default: 0.6 / 20 = 0.03.
    struct Case {
        const char *text;
        std::vector<float> scale, step;
    } cases[] = {
        {"channel=4; mic_channel=[0,1,2,3]; mic_scale=[2,1,1,1];", {1.6f, 0.8f, 0.8f, 0.8f}, {0.03f, 0.01f, 0.01f, 0.01f}},
        /* No channel key: the count comes from mic_channel, and the targets
         * are built for it from the same entries. */
        {"mic_channel=[0,1,2,3]; mic_scale=[2,1,1,1];", {1.6f, 0.8f, 0.8f, 0.8f}, {0.03f, 0.01f, 0.01f, 0.01f}},
        /* Entries beyond the channels are dropped, missing ones are 1.0. */
        {"channel=2; mic_channel=[0,1]; mic_scale=[3,1,7]; scale_cnt=10;", {1.5f, 0.5f}, {0.05f, 0.05f}},
        {"channel=3; mic_channel=[0,1]; mic_scale=[4];", {2.0f, 0.5f, 0.5f}, {0.05f, 0.025f, 0.025f}},
        {"channel=3; mic_channel=[2];", {1, 1, 1}, {0, 0, 0}},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.text);
        MixCfg m(k.text);
        ASSERT_NE(m.cfg, nullptr);
        ASSERT_EQ(m.cfg->channel, (int)k.scale.size());
        expect_floats(arr(m.cfg->mic_scale, m.cfg->channel), k.scale, 1e-6f);
        /* The steps in double from the stored targets. */
        std::vector<float> want_step;
        // Follows the same order of precision as the stored steps: float target, double
        // arithmetic, then float. That makes the exact comparison possible, and the looser check
        // against the table catches targets that are themselves wrong.
        for (int i = 0; i < m.cfg->channel; ++i)
            want_step.push_back((float)(fabs((double)m.cfg->mic_scale[i] - 1.0) / m.cfg->scale_cnt));
        EXPECT_EQ(arr(m.cfg->scale_step, m.cfg->channel), want_step);
        expect_floats(want_step, k.step, 1e-6f);
    }
    // Two channels but three written scales: the count keeps what was written, and is held as a
    // float.
    MixCfg three("mic_channel=[0,1]; mic_scale=[1,2,3];");
    EXPECT_EQ(three.cfg->n_mic_scale, 3.0f);
}

TEST(MixSpeechCfg, TextAndPackGiveTheSameRecordAndSetChannelRebuildsIt)
{
    // Apart from mix_type, the values differ from the defaults, so a key that only one loader read
    // would show up as a difference. The spot checks on wins, micenr_cnt and micenr_thresh catch
    // both loaders missing those keys.
    const std::string text = "wins=640; channel=4; rate=8000; max_1=31000; min_1=-31000; max_2=29000; "
                             "min_2=-29000; f_win=64; mix_type=0; scale_cnt=10; micenr_thresh=250.5; "
                             "micenr_cnt=7; mic_channel=[3,1]; mic_scale=[2,1,1,1];";
    MixCfg t(text);
    std::string pack = ysptest::write_temp_file(
        "mix.bin", ysptest::pack_bytes(2, {{"./cfg", text}, {"other.bin", "\x01\x02"}}));
    ysp_mix_speech_cfg_t *b = ysp_mix_speech_cfg_new_bin(pack.c_str());
    ASSERT_NE(t.cfg, nullptr);
    ASSERT_NE(b, nullptr);
    // The record shows which loader made it: the pack loader sets mbin_cfg and leaves main_cfg
    // null, while the text loader sets main_cfg.
    EXPECT_NE(b->mbin_cfg, nullptr);
    EXPECT_EQ(b->main_cfg, nullptr);
    EXPECT_NE(t.cfg->main_cfg, nullptr);
    const ysp_mix_speech_cfg_t &x = *t.cfg, &y = *b;
    EXPECT_EQ(std::vector<int>({x.wins, x.channel, x.rate, x.max_1, x.min_1, x.max_2, x.min_2, x.f_win, x.mix_type,
                                x.scale_cnt, x.micenr_cnt}),
              std::vector<int>({y.wins, y.channel, y.rate, y.max_1, y.min_1, y.max_2, y.min_2, y.f_win, y.mix_type,
                                y.scale_cnt, y.micenr_cnt}));
    EXPECT_EQ(x.wins, 640);
    EXPECT_EQ(x.micenr_cnt, 7);
    EXPECT_EQ(x.micenr_thresh, y.micenr_thresh);
    EXPECT_EQ(x.micenr_thresh, 250.5f);
    EXPECT_EQ(std::vector<int>(x.mic_channel, x.mic_channel + x.n_mic_channel),
              std::vector<int>(y.mic_channel, y.mic_channel + y.n_mic_channel));
    EXPECT_EQ(arr(x.mic_scale, 4), arr(y.mic_scale, 4));
    EXPECT_EQ(arr(x.scale_step, 4), arr(y.scale_step, 4));
    EXPECT_EQ(x.n_mic_scale, y.n_mic_scale);

    /* 1.6 1 1 1 scaled by 4 / 4.6, steps over scale_cnt 10. */
    ASSERT_EQ(ysp_mix_speech_cfg_set_channel(b, 4, 1.6f), 0);
    EXPECT_EQ(b->channel, 4);
    // The routing [3,1] from the file is replaced by one entry per channel, each mapped to itself.
    EXPECT_EQ(std::vector<int>(b->mic_channel, b->mic_channel + b->n_mic_channel), std::vector<int>({0, 1, 2, 3}));
    const double k = 4.0 / 4.6;
    // With k about 0.8696 the targets are about 1.3913 and 0.8696, and the steps about 0.0391 and
    // 0.0130.
    expect_floats(arr(b->mic_scale, 4), {(float)(1.6 * k), (float)k, (float)k, (float)k}, 1e-6f);
    expect_floats(arr(b->scale_step, 4),
                  {(float)((1.6 * k - 1) / 10), (float)((1 - k) / 10), (float)((1 - k) / 10), (float)((1 - k) / 10)},
                  1e-6f);
    /* Growing past what the file gave reallocates both arrays. */
    ASSERT_EQ(ysp_mix_speech_cfg_set_channel(b, 8, 1.0f), 0);
    expect_floats(arr(b->mic_scale, 8), std::vector<float>(8, 1.0f), 0);
    expect_floats(arr(b->scale_step, 8), std::vector<float>(8, 0.0f), 0);
    EXPECT_EQ(b->mic_channel[7], 7);
    // Zero is refused here although the loader accepts channel=0, and 33 is one above the largest
    // count. A refused call leaves the earlier count of 8 in place.
    EXPECT_EQ(ysp_mix_speech_cfg_set_channel(b, 0, 1.0f), -1);
    EXPECT_EQ(ysp_mix_speech_cfg_set_channel(b, 33, 1.0f), -1);
    EXPECT_EQ(b->channel, 8);
    // A record from the pack loader has its own delete function, which is why it is not held in a
    // MixCfg.
    ysp_mix_speech_cfg_delete_bin(b);
}

TEST(MixSpeechCfg, LoadersReturnNullOnFailure)
{
    EXPECT_EQ(ysp_mix_speech_cfg_new("/nonexistent/mix.cfg"), nullptr);
    EXPECT_EQ(ysp_mix_speech_cfg_new_bin("/nonexistent/mix.bin"), nullptr);
    // The pack itself can be written and opened by name, but it has no cfg entry to load.
    std::string pack = ysptest::write_temp_file("nocfg.bin", ysptest::pack_bytes(2, {{"./other", "a=1;"}}));
    EXPECT_EQ(ysp_mix_speech_cfg_new_bin(pack.c_str()), nullptr);
    /* Channel counts the mixer can never hold are refused at loading. */
    EXPECT_EQ(MixCfg("channel=-1;").cfg, nullptr);
    EXPECT_EQ(MixCfg("channel=33;").cfg, nullptr);
    EXPECT_EQ(MixCfg("channel=99999999999; mic_scale=[1];").cfg, nullptr);
    std::string many = "mic_channel=[";
    // Builds 33 routing entries with no channel key. The count then comes from the list, and 33 is
    // over the limit of 32.
    for (int i = 0; i < 33; ++i)
        many += std::to_string(i) + (i < 32 ? "," : "];");
    EXPECT_EQ(MixCfg(many).cfg, nullptr);
}

/* Every integer key refuses, as written, a number no int holds (which was
 * once taken wrapped: 4294967297 as 1); the channel count what the mixer
 * cannot hold, scale_cnt what it cannot divide by and micenr_cnt a count
 * below zero. The ends of what each key may hold load as written. */
TEST(MixSpeechCfg, IntegersOutOfRangeAreRefusedAsWritten)
{
    const auto loads = [](const std::string &text) { return MixCfg(text).cfg != nullptr; };
    const char *const keys[] = {"wins",  "channel",  "rate",      "max_1",     "min_1",     "max_2",
                                "min_2", "f_win",    "mix_type",  "scale_cnt", "micenr_cnt"};
    for (const char *key : keys)
        for (const std::string &v : int_overflow_texts())
            expect_refused_as_written(loads, key, v);
    const std::pair<const char *, const char *> meaningless[] = {
        {"channel", "-1"}, {"channel", "33"}, {"scale_cnt", "0"}, {"scale_cnt", "-1"}, {"micenr_cnt", "-1"},
    };
    for (const auto &c : meaningless)
        expect_refused_as_written(loads, c.first, c.second);

    // Loading only asks whether a key can hold the number. A window of 2147483647 loads here,
    // while creation refuses the smaller 1908846576 in the next test.
    MixCfg top("wins=2147483647; channel=32; rate=-2147483648; max_1=2147483647; min_1=-2147483648; "
               "max_2=2147483647; min_2=-2147483648; f_win=2147483647; mix_type=-2147483648; "
               "scale_cnt=2147483647; micenr_cnt=2147483647;");
    ASSERT_NE(top.cfg, nullptr);
    const ysp_mix_speech_cfg_t &k = *top.cfg;
    EXPECT_EQ(std::vector<int>({k.wins, k.channel, k.rate, k.max_1, k.min_1, k.max_2, k.min_2, k.f_win, k.mix_type,
                                k.scale_cnt, k.micenr_cnt}),
              std::vector<int>({INT_MAX, 32, INT_MIN, INT_MAX, INT_MIN, INT_MAX, INT_MIN, INT_MAX, INT_MIN, INT_MAX,
                                INT_MAX}));
    // A channel count of 0 is what a text without the key gives, and 1 is the smallest scale_cnt
    // that can be divided by.
    MixCfg low("channel=0; scale_cnt=1; micenr_cnt=0;");
    ASSERT_NE(low.cfg, nullptr);
    EXPECT_EQ(std::vector<int>({low.cfg->channel, low.cfg->scale_cnt, low.cfg->micenr_cnt}),
              std::vector<int>({0, 1, 0}));
}

TEST(MixSpeech, CreationRefusesWhatWouldIndexOutsideOrDivideByZero)
{
    // Each text loads, and creation must then refuse it and name the field. Channel 2 of two is
    // past the last index, 1. A window of 1 halves to a block of 0 samples. Scales 1 and -1 sum to
    // 0, which the normalisation would divide by, and 1e39 is beyond what a float holds.
    struct Case {
        const char *text, *field;
    } cases[] = {
        {"channel=2;", "mic_channel"},
        {"channel=0;", "channel"},
        {"channel=2; mic_channel=[0,2];", "mic_channel"},
        {"channel=2; mic_channel=[-1];", "mic_channel"},
        {"channel=2; mic_channel=[0]; wins=1;", "wins"},
        {"channel=2; mic_channel=[0]; wins=1908846576;", "wins"},
        {"channel=2; mic_channel=[0]; f_win=0;", "f_win"},
        {"channel=2; mic_channel=[0]; max_2=0;", "max_2"},
        {"channel=2; mic_channel=[0]; min_2=0;", "min_2"},
        {"channel=2; mic_channel=[0,1]; mic_scale=[1,-1];", "mic_scale"},
        {"channel=2; mic_channel=[0,1]; mic_scale=[1e39,1];", "mic_scale"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.text);
        MixCfg m(k.text);
        ASSERT_NE(m.cfg, nullptr);
        testing::internal::CaptureStdout();
        // A non-fatal check on purpose: a fatal one would leave the test with the stdout capture
        // still open, and gtest allows one capture at a time.
        EXPECT_EQ(ysp_mix_speech_new(m.cfg), nullptr);
        std::string said = testing::internal::GetCapturedStdout();
        EXPECT_NE(said.find(std::string(k.field) + " invalid"), std::string::npos) << said;
    }
    EXPECT_EQ(ysp_mix_speech_new(nullptr), nullptr);
    /* The smallest that works. */
    MixCfg big("channel=1; mic_channel=[0]; wins=1048576;");
    ysp_mix_speech_t *largest = ysp_mix_speech_new(big.cfg);
    EXPECT_NE(largest, nullptr);
    ysp_mix_speech_delete(largest);
    // A window of 2 gives blocks of one sample.
    MixCfg ok("channel=1; mic_channel=[0]; wins=2; f_win=1; max_2=1; min_2=-1;");
    ysp_mix_speech_t *m = ysp_mix_speech_new(ok.cfg);
    ASSERT_NE(m, nullptr);
    // A new mixer starts in silence with its gains at 1.0, so it has to hear speech before they
    // move toward their targets.
    EXPECT_EQ(m->sil_count, 0);
    EXPECT_EQ(m->is_sil, 1u);
    EXPECT_EQ(m->gain[0], 1.0f);
    EXPECT_EQ(ysp_mix_speech_start(m), 0);
    ysp_mix_speech_delete(m);
}

/* ---- feeding ---- */

TEST(MixSpeech, RoutesChosenChannelsAndSumsOnlyFilledQueues)
{
    // The levels differ enough that a sum tells which channels went in: 100 + 10 = 110, and 10 +
    // 5000 + 1000 = 6010. Without mic_scale the gains stay at 1.0, and the sums stay far below the
    // soft level, so the output is exact.
    const short level[4] = {100, 1000, 10, 5000};
    auto frame = [&](int, int c) { return level[c]; };
    struct Case {
        const char *text;
        short want;
    } cases[] = {
        {"channel=4; mic_channel=[0,2];", 110},
        {"channel=4; mic_channel=[2,3,1];", 6010},
        /* Four channels with two entries: the unfilled queues add nothing. */
        {"channel=4; mic_channel=[0,1];", 1100},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.text);
        Mix m(k.text);
        ASSERT_NE(m.mix, nullptr);
        m.feed(480, frame);
        ASSERT_EQ(m.got.out.size(), 480u);
        for (short s : m.got.out)
            ASSERT_EQ(s, k.want);
    }
}

TEST(MixSpeech, WholeHalfWindowsOnlyAndTheRestStaysBuffered)
{
    Mix m("channel=2; mic_channel=[0,1]; wins=320;");
    ASSERT_NE(m.mix, nullptr);
    auto ramp = [](int t, int c) { return (short)(t + c); };
    // A window of 320 delivers in blocks of 160, so 159 frames are one short.
    m.feed(159, ramp);
    EXPECT_EQ(m.got.calls, 0);
    // No data with a count of 0 is accepted, and the final argument of 1 does not push out the 159
    // buffered frames.
    ASSERT_EQ(ysp_mix_speech_feed(m.mix, nullptr, 0, 1), 0);
    EXPECT_EQ(m.got.calls, 0);
    m.feed(1, [](int, int c) { return (short)(159 + c); });
    EXPECT_EQ(m.got.calls, 1);
    // Carries the ramp on from frame 160. Of 330 frames, 320 complete two more blocks and 10 stay
    // buffered.
    m.feed(330, [](int t, int c) { return (short)(160 + t + c); });
    EXPECT_EQ(m.got.calls, 3);
    ASSERT_EQ(m.got.out.size(), 480u);
    // The two channels hold t and t + 1, so the sum is 2t + 1. A sample lost or repeated where two
    // feeds meet would break the sequence.
    for (int t = 0; t < 480; ++t)
        ASSERT_EQ(m.got.out[t], 2 * t + 1) << t;
    // Null data is refused as soon as the count is not 0.
    EXPECT_EQ(ysp_mix_speech_feed(m.mix, nullptr, 5, 0), -1);
    EXPECT_EQ(ysp_mix_speech_feed(m.mix, nullptr, -1, 0), -1);
}

TEST(MixSpeech, LimiterDropsPastTheSoftLevelAndRecoversSlowly)
{
    /* One-sample blocks show the scale after every sample. */
    struct Case {
        const char *name;
        // A value of 2000000000 makes the recovery step, 0.25 / 2000000000, too small to change a
        // float near 0.75, so the scale can be seen as it was before recovery.
        int f_win;
        short in;
        short out;
        // Two channels of 20000 sum to 40000. The scale becomes 30000 / 40000 = 0.75, taken from
        // the sum before it is clamped to 32000, and it applies from the next sample on. Recovery
        // then adds 1 / f_win of the distance to 1.0: 0.75 + 0.25 / 128.
        float f;
    } cases[] = {
        {"40000 clamped, scale before recovery", 2000000000, 20000, 32000, 0.75f},
        {"40000 clamped, one recovery step", 128, 20000, 32000, (float)(0.75 + 0.25 / 128)},
        {"-31000 kept", 2000000000, -15500, -31000, (float)(30000.0 / 31000.0)},
        {"-31000 kept, one recovery step", 128, -15500, -31000,
         (float)((double)(float)(30000.0 / 31000.0) + (1.0 - (double)(float)(30000.0 / 31000.0)) / 128)},
        {"inside the soft levels", 128, 15000, 30000, 1.0f},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        Mix m("channel=2; mic_channel=[0,1]; wins=2; f_win=" + std::to_string(k.f_win) + ";");
        ASSERT_NE(m.mix, nullptr);
        m.feed(1, [&](int, int) { return k.in; });
        ASSERT_EQ(m.got.out.size(), 1u);
        EXPECT_EQ(m.got.out[0], k.out);
        EXPECT_EQ(m.got.f[0], k.f);
    }
    /* The scale is the process's, not the mixer's: a new mixer starts
     * where the last one left it. */
    Mix a("channel=1; mic_channel=[0]; wins=2; max_2=100; min_2=-100; f_win=2000000000;");
    // The sum of 400 is four times the soft level of 100, so the scale drops to 0.25.
    a.feed(1, [](int, int) { return (short)400; });
    EXPECT_EQ(a.got.f[0], 0.25f);
    MixCfg c2("channel=1; mic_channel=[0]; wins=2;");
    // Made by hand rather than through Mix, whose constructor would reset the scale this check
    // depends on.
    ysp_mix_speech_t *b = ysp_mix_speech_new(c2.cfg);
    Collected got;
    ysp_mix_speech_set_notify(b, &got, Collected::on_data);
    short x = 1000;
    ysp_mix_speech_feed(b, &x, 1, 0);
    // 1000 * 0.25 = 250. Recovering before scaling would give about 255, so this also fixes the
    // order of the two steps.
    EXPECT_EQ(got.out[0], 250);
    ysp_mix_speech_delete(b);
}

TEST(MixSpeech, GainsTravelToTheirTargetsInSpeechAndBackInSilence)
{
    Mix m("channel=4; mic_channel=[0,1,2,3]; mic_scale=[2,1,1,1]; scale_cnt=20; micenr_cnt=10;");
    ASSERT_NE(m.mix, nullptr);
    std::mt19937 rng(3);
    std::uniform_int_distribution<int> loud(-2000, 2000);
    auto speech = [&](int, int) { return (short)loud(rng); };
    auto quiet = [](int, int) { return (short)3; };
    // Points into the mixer, so each later read sees the gains as the last feed left them.
    const float *g = m.mix->gain;
    // Nineteen half windows of 160 frames, each moving the gain by one step: 1 + 19 * 0.03 = 1.57,
    // one step short of the target.
    m.feed(160 * 19, speech);
    EXPECT_GT(g[0], 1.55f);
    EXPECT_LT(g[0], 1.6f - 0.01f);
    m.feed(160, speech);
    EXPECT_NEAR(g[0], 1.6f, 1e-5f);
    EXPECT_NEAR(g[1], 0.8f, 1e-5f);
    EXPECT_EQ(m.mix->is_sil, 0u);
    // During speech the countdown is held at micenr_cnt, ready for the next pause.
    EXPECT_EQ(m.mix->sil_count, 10);
    /* Nine quiet half windows count down; the tenth turns silent and the
     * gains start back toward 1.0 in it. */
    m.feed(160 * 9, quiet);
    EXPECT_EQ(m.mix->is_sil, 0u);
    EXPECT_NEAR(g[0], 1.6f, 1e-5f);
    m.feed(160, quiet);
    EXPECT_EQ(m.mix->is_sil, 1u);
    EXPECT_NEAR(g[0], 1.57f, 1e-5f);
    EXPECT_NEAR(g[1], 0.81f, 1e-5f);
    /* Settled within one step of 1.0, where the steps stop. */
    m.feed(160 * 19, quiet);
    const std::vector<float> settled = arr(g, 4);
    for (int i = 0; i < 4; ++i)
        EXPECT_LE(fabsf(g[i] - 1.0f), m.cfg.cfg->scale_step[i]) << i;
    // Further silence must leave the gains exactly equal, which rules out swinging back and forth
    // around 1.0.
    m.feed(160 * 5, quiet);
    EXPECT_EQ(arr(g, 4), settled);
}

TEST(MixSpeech, SkippedMixingDeliversZerosFirst)
{
    Mix m("channel=1; mic_channel=[0]; mix_type=1;");
    ASSERT_NE(m.mix, nullptr);
    // Two full blocks go in, and the callback still receives all 320 samples, as zeros in place of
    // 1234.
    m.feed(320, [](int, int) { return (short)1234; });
    ASSERT_EQ(m.got.out.size(), 320u);
    for (short s : m.got.out)
        ASSERT_EQ(s, 0);
}

/* 30 s of speech-like input with pauses and full-scale bursts, in blocks
 * of changing size, against the numpy reference. */
TEST(MixSpeech, AgreesWithTheReferenceModel)
{
    TempDir dir;
    const std::string prefix = dir / "o";
    ASSERT_TRUE(mixtest::run_oracle(prefix, 30, 1));
    std::vector<int16_t> in = mixtest::read_raw(prefix + ".in.raw");
    std::vector<int16_t> want = mixtest::read_raw(prefix + ".out.raw");
    std::vector<float> want_f = mixtest::read_f32(prefix + ".f.raw");
    ASSERT_EQ(in.size(), 30u * 16000 * 4);

    // The mixer needs the same channels and scales as the reference run, or the outputs could not
    // be compared.
    Mix m(mixtest::oracle_cfg_text());
    ASSERT_NE(m.mix, nullptr);
    std::mt19937 rng(5);
    // Blocks of 1 to 700 frames can fall short of a half window of 160 or span several, so the
    // result must not depend on how the input is split.
    std::uniform_int_distribution<int> block(1, 700);
    const int frames = (int)in.size() / 4;
    for (int t = 0; t < frames;) {
        int n = std::min(block(rng), frames - t);
        ASSERT_EQ(ysp_mix_speech_feed(m.mix, in.data() + (size_t)t * 4, n, 0), 0);
        t += n;
    }
    // 480000 frames are exactly 3000 half windows, so nothing stays buffered at the end.
    ASSERT_EQ(m.got.out.size(), want.size());
    ASSERT_EQ(m.got.f.size(), want_f.size());
    int clipped = 0, off = 0;
    for (size_t i = 0; i < want.size(); ++i) {
        // A difference of 1 is allowed for rounding. The count goes up only on a real mismatch,
        // and just the first nine are reported.
        if (abs(m.got.out[i] - want[i]) > 1 && ++off < 10)
            ADD_FAILURE() << "sample " << i << ": " << m.got.out[i] << " vs " << want[i];
        clipped += abs(want[i]) >= 30000;
    }
    EXPECT_EQ(off, 0);
    // The scale carries over from block to block, so comparing it after each one shows where the
    // two mixers part.
    for (size_t b = 0; b < want_f.size(); ++b)
        ASSERT_NEAR(m.got.f[b], want_f[b], 1e-6f) << "block " << b;
    /* The signal did reach the limiter. */
    EXPECT_GT(clipped, 100);
    // The lowest scale must fall below 0.9, so agreement is shown with the limiter clearly at work
    // and not merely resting near 1.0.
    EXPECT_LT(*std::min_element(want_f.begin(), want_f.end()), 0.9f);
}

} // namespace

} // namespace mix_speech_test
