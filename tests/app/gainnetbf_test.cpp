/*
 * Drives the multichannel adapter of app/gainnetbf.h from configuration text to the audio its
 * callback delivers. Cfg writes a mixer file and an adapter file that names it, then loads the
 * pair; Adapter builds on that, hooks a Hub to the output and starts. Each feed then passes
 * through input gain, removal of skipped channels, the mixer and, when asked for, re-blocking
 * before it reaches the Hub. The limiter is state shared by the whole process, so it is reset
 * before a run whose samples are compared. Expected audio comes either from the mixer run directly
 * or from a reference model.
 */
#include "app/gainnetbf.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <math.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "app/mix_speech_internal.h"
#include "tests/app/app_test_util.h"
#include "tests/app/gainnetbf_hub.h"
#include "tests/app/mix_fixture.h"
#include "tests/support/alloc_count.h"
#include "tests/support/pack_writer.h"
#include "tests/support/py_oracle.h"
#include "tests/support/tempdir.h"

namespace gainnetbf_test {

namespace {

using gainnettest::Hub;
using mixtest::cfg_file;

// A target without a channel key: the adapter then sets every gain to 1.0, as the last case of
// SetsUpTheMixerForJoinChannel shows. Tests that want a real gain must pass a mixer text with
// channel in it.
const char kMixText[] = "mic_scale=[1.6];";

/* An adapter configuration from text whose cfg_fn names a mixer file of
 * mix_text. Five mixed channels by default, so that the default skip list
 * (4 5 6 7 9) fits a 10-channel frame; the text may override it. */
struct Cfg {
    // Null when the text is refused, which several tests expect, so check it before use.
    jrn_gainnetbf_cfg_t *cfg;
    // The fixed keys come before the caller's text and a later key wins: join_channel=5 followed
    // by join_channel=6 loads as 6. The mixer file is written first because its path goes into the
    // adapter file.
    explicit Cfg(const std::string &text, const std::string &mix_text = kMixText)
        : cfg(jrn_gainnetbf_cfg_new(
              cfg_file("cfg_fn=\"" + cfg_file(mix_text) + "\"; use_mix_speech=1; join_channel=5; " + text).c_str()))
    {
    }
    ~Cfg() { jrn_gainnetbf_cfg_delete(cfg); }
    // The pointer is owned, so a copy would delete the same configuration twice. This makes
    // Adapter uncopyable too, which keeps the hub address given to the library valid.
    Cfg(const Cfg &) = delete;
    Cfg &operator=(const Cfg &) = delete;
};


/* A started adapter over its configuration, reporting to a Hub; the
 * limiter starts from 1.0. */
struct Adapter {
    // The adapter works on this configuration, so it must outlive it. The destructor body deletes
    // the adapter first, and the members go afterwards.
    Cfg cfg;
    jrn_gainnetbf_t *a = nullptr;
    Hub hub;
    explicit Adapter(const std::string &text, const std::string &mix_text = kMixText) : cfg(text, mix_text)
    {
        // The limiter scale belongs to no single mixer. Without the reset, one test's loud input
        // would change the samples of the next.
        ysp_mix_speech_limiter_reset();
        if (cfg.cfg)
            a = jrn_gainnetbf_new(cfg.cfg);
        // A refused configuration or creation leaves a null for the test to check. The callback is
        // set before the start, so no output can go by unheard.
        if (a) {
            jrn_gainnetbf_set_notify(a, &hub, Hub::on_audio);
            jrn_gainnetbf_start(a);
        }
    }
    // A test that deletes the adapter early must set the pointer to null, or it would be deleted
    // again here.
    ~Adapter() { jrn_gainnetbf_delete(a); }
    // Takes the block by value because the library applies the input gain in the buffer it is
    // given; the caller's samples stay as they were. The length passed on is in bytes, two per
    // sample. A failed assertion here leaves this helper but not the calling test.
    void feed(std::vector<short> block, int is_end = 0)
    {
        ASSERT_EQ(jrn_gainnetbf_feed(a, (char *)block.data(), (int)block.size() * 2, is_end), 0);
    }
};

/* frames x channels of seeded noise. */
std::vector<short> noise(int frames, int channels, int seed, int amp = 3000)
{
    // A fixed seed repeats the same noise on each run. The values may still differ between
    // standard libraries, so tests compare against computed results and not stored samples.
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> d(-amp, amp);
    std::vector<short> v((size_t)frames * channels);
    for (short &s : v)
        s = (short)d(rng);
    return v;
}

/* ---- configuration ---- */

TEST(GainnetbfCfg, DefaultsAndEveryKey)
{
    jrn_gainnetbf_cfg_t d;
    jrn_gainnetbf_cfg_init(&d);
    EXPECT_EQ(d.cfg_fn.len, 0);
    EXPECT_EQ(std::string(d.input_fn.data, d.input_fn.len), "./mic.wav");
    EXPECT_EQ(std::string(d.out_fn.data, d.out_fn.len), "./echo.wav");
    EXPECT_EQ(d.mic_shift, 1.0f);
    EXPECT_EQ(d.cache_len, 4096);
    EXPECT_EQ(d.energy_thr, 10000.0f);
    EXPECT_EQ(d.energy_thr_count, 2);
    EXPECT_EQ(d.energy_thr_time, 1);
    EXPECT_EQ(d.left_count, 2);
    EXPECT_EQ(d.theta, 90.0f);
    EXPECT_EQ(d.phi, 0.0f);
    EXPECT_EQ(d.theta_range, 5);
    EXPECT_EQ(d.use_ssl_delay, -1);
    EXPECT_EQ(d.join_channel, 4);
    EXPECT_EQ(d.echo_shift, 1.0f);
    EXPECT_EQ(d.energy_sum, 1000.0f);
    EXPECT_EQ(d.zero_sum, 2000.0f);
    EXPECT_EQ(d.mic_scale, 1.0f);
    EXPECT_EQ(d.max_extp, 1);
    EXPECT_EQ(d.online_tms, 500);
    EXPECT_EQ(d.continue_count, 1);
    EXPECT_EQ(d.main_channel, 0);
    EXPECT_EQ(d.use_bin + d.use_gainnet_bf + d.use_gainnet_bf3 + d.use_gainnet_bf4 + d.use_gainnet_bf6 +
                  d.use_mix_speech + d.use_manual + d.use_log_wav + d.use_cachebuf + d.use_min_sil +
                  d.use_energy_debug + d.use_ssl_filter,
              0u);
    jrn_gainnetbf_cfg_clean(&d);

    // Every number here differs from its default, so a key that is not read shows up as the
    // default value.
    Cfg c("use_manual=1; skip_channels=[1,3]; mic_shift=0.1; use_log_wav=1; input_fn=a.wav; out_fn=b.wav; "
          "use_cachebuf=1; cache_len=100; use_min_sil=1; use_energy_debug=1; energy_thr=12.5; "
          "energy_thr_count=3; energy_thr_time=4; left_count=5; theta=45.5; phi=10; theta_range=7; "
          "use_ssl_delay=1; join_channel=6; echo_shift=2; energy_sum=3; zero_sum=4; mic_scale=5; max_extp=6; "
          "online_tms=700; continue_count=8; use_ssl_filter=1; main_channel=2; use_gainnet_bf4=2;");
    ASSERT_NE(c.cfg, nullptr);
    const jrn_gainnetbf_cfg_t &k = *c.cfg;
    // 0.1 has no exact binary form, so the expected value is narrowed to float as well; comparing
    // with the double would fail.
    EXPECT_EQ(k.mic_shift, (float)0.1);
    EXPECT_EQ(std::string(k.input_fn.data), "a.wav");
    EXPECT_EQ(std::string(k.out_fn.data), "b.wav");
    EXPECT_EQ(std::vector<int>({k.cache_len, k.energy_thr_count, k.energy_thr_time, k.left_count, k.theta_range,
                                k.use_ssl_delay, k.join_channel, k.max_extp, k.online_tms, k.continue_count,
                                k.main_channel}),
              std::vector<int>({100, 3, 4, 5, 7, 1, 6, 6, 700, 8, 2}));
    EXPECT_EQ(std::vector<float>({k.energy_thr, k.theta, k.phi, k.echo_shift, k.energy_sum, k.zero_sum,
                                  k.mic_scale}),
              std::vector<float>({12.5f, 45.5f, 10, 2, 3, 4, 5}));
    // Seven is the six switches set in the text plus use_mix_speech, which Cfg adds.
    EXPECT_EQ(k.use_manual + k.use_log_wav + k.use_cachebuf + k.use_min_sil + k.use_energy_debug +
                  k.use_ssl_filter + k.use_mix_speech,
              7u);
    /* Only the text 1 turns a switch on. */
    EXPECT_EQ(k.use_gainnet_bf4, 0u);
    EXPECT_EQ(std::vector<int>(k.skip_channels, k.skip_channels + k.n_skip_channels), std::vector<int>({1, 3}));
}

/* Every integer key refuses, as written, a number no int holds (which was
 * once taken wrapped: 4294967297 as 1), and the counts a negative value;
 * the ends of what each key may hold load as written. */
TEST(GainnetbfCfg, IntegersOutOfRangeAreRefusedAsWritten)
{
    // The temporary Cfg is destroyed at the end of the expression, so each probe frees what it
    // loaded.
    const auto loads = [](const std::string &text) { return Cfg(text).cfg != nullptr; };
    const char *const keys[] = {"cache_len",     "energy_thr_count", "energy_thr_time", "left_count",
                                "theta_range",   "use_ssl_delay",    "join_channel",    "max_extp",
                                "online_tms",    "continue_count",   "main_channel"};
    for (const char *key : keys)
        for (const std::string &v : int_overflow_texts())
            expect_refused_as_written(loads, key, v);
    for (const char *key : {"energy_thr_count", "left_count"})
        expect_refused_as_written(loads, key, "-1");

    // These values are only loaded; no adapter is made from them. The two counts appear only at
    // their upper end, since they refuse negatives, and their lower end, 0, follows below.
    Cfg top("cache_len=2147483647; energy_thr_count=2147483647; energy_thr_time=2147483647; "
            "left_count=2147483647; theta_range=-2147483648; use_ssl_delay=-2147483648; max_extp=-2147483648; "
            "online_tms=2147483647; continue_count=-2147483648; main_channel=2147483647;");
    ASSERT_NE(top.cfg, nullptr);
    const jrn_gainnetbf_cfg_t &k = *top.cfg;
    EXPECT_EQ(std::vector<int>({k.cache_len, k.energy_thr_count, k.energy_thr_time, k.left_count, k.theta_range,
                                k.use_ssl_delay, k.max_extp, k.online_tms, k.continue_count, k.main_channel}),
              std::vector<int>({INT_MAX, INT_MAX, INT_MAX, INT_MAX, INT_MIN, INT_MIN, INT_MIN, INT_MAX, INT_MIN,
                                INT_MAX}));
    // Neither count can load as negative, so a sum of 0 means both are 0.
    Cfg zero("energy_thr_count=0; left_count=0;");
    ASSERT_NE(zero.cfg, nullptr);
    EXPECT_EQ(zero.cfg->energy_thr_count + zero.cfg->left_count, 0);
}

// The key replaces the default list as a whole and does not add to it: [8] yields just 8, and an
// empty list drops nothing. The order is kept as written, so [2,0] is not sorted.
TEST(GainnetbfCfg, SkipListDefaultsUnlessManualAndTheKeyReplacesIt)
{
    struct Case {
        const char *text;
        std::vector<int> skip;
    } cases[] = {
        {"", {4, 5, 6, 7, 9}},
        {"use_manual=1;", {}},
        {"use_manual=1; skip_channels=[2,0];", {2, 0}},
        {"skip_channels=[8];", {8}},
        {"skip_channels=[];", {}},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.text);
        Cfg c(k.text);
        ASSERT_NE(c.cfg, nullptr);
        EXPECT_EQ(std::vector<int>(c.cfg->skip_channels, c.cfg->skip_channels + c.cfg->n_skip_channels), k.skip);
    }
}

TEST(GainnetbfCfg, LoadsEachSelectionFromTheSameFile)
{
    const std::string mix = cfg_file("mic_scale=[2,1]; wins=640;");
    // Cfg cannot serve here, as it always adds a cfg_fn and use_mix_speech=1, the very keys these
    // cases leave out.
    auto load = [&](const std::string &text) { return jrn_gainnetbf_cfg_new(cfg_file(text).c_str()); };
    struct Case {
        std::string text;
        bool loads;
    } cases[] = {
        {"use_mix_speech=1;", false},                      /* no cfg_fn */
        {"cfg_fn=\"\"; use_mix_speech=1;", false},         /* empty cfg_fn */
        {"cfg_fn=\"" + mix + "\";", false},                /* nothing selected */
        {"cfg_fn=\"" + mix + "\"; use_gainnet_bf=1;", false},
        {"cfg_fn=\"/nonexistent/bf3.cfg\"; use_gainnet_bf3=1;", false},
        {"cfg_fn=\"/nonexistent/mix.cfg\"; use_mix_speech=1;", false},
        {"cfg_fn=\"" + mix + "\"; use_mix_speech=1; use_bin=1;", false}, /* text is no pack */
        {"cfg_fn=\"" + mix + "\"; use_mix_speech=1;", true},
        {"cfg_fn=\"" + mix + "\"; use_gainnet_bf3=1; use_gainnet_bf6=1; use_mix_speech=1;", true},
    };
    // The paths to files that do not exist show that a selected engine's file really is opened
    // during loading, not later at creation.
    for (const Case &k : cases) {
        SCOPED_TRACE(k.text);
        jrn_gainnetbf_cfg_t *c = load(k.text);
        EXPECT_EQ(c != nullptr, k.loads);
        if (c) {
            ASSERT_NE(c->mix_speech_cfg, nullptr);
            // 640 comes from the mixer text, so seeing it shows that the file named by cfg_fn was
            // parsed.
            EXPECT_EQ(c->mix_speech_cfg->wins, 640);
            /* Only what is selected loads. */
            EXPECT_EQ(c->gainnet_bf3_cfg != nullptr, (bool)c->use_gainnet_bf3);
            EXPECT_EQ(c->gainnet_bf4_cfg, nullptr);
        }
        // Also reached with null for the refused cases.
        jrn_gainnetbf_cfg_delete(c);
    }
    /* From a pack, deleted through the pack loader's delete. */
    std::string pack =
        ysptest::write_temp_file("gmix.bin", ysptest::pack_bytes(2, {{"./cfg", "mic_scale=[3]; wins=160;"}}));
    // With use_bin=1 the same cfg_fn names a pack, and the mixer text is its ./cfg entry. The
    // different wins, 160, tells this load from the plain text one.
    jrn_gainnetbf_cfg_t *b = load("cfg_fn=\"" + pack + "\"; use_bin=1; use_mix_speech=1;");
    ASSERT_NE(b, nullptr);
    ASSERT_NE(b->mix_speech_cfg, nullptr);
    EXPECT_NE(b->mix_speech_cfg->mbin_cfg, nullptr);
    EXPECT_EQ(b->mix_speech_cfg->wins, 160);
    jrn_gainnetbf_cfg_delete(b);
}

TEST(GainnetbfCfg, NamesItsEngineFileOnlyWhenThereIsOne)
{
    const std::string mix = cfg_file(kMixText);
    // The name is printed while loading, so the capture must surround that call. Only one stdout
    // capture can be open at a time, hence each is read before the next begins.
    testing::internal::CaptureStdout();
    jrn_gainnetbf_cfg_t *c = jrn_gainnetbf_cfg_new(cfg_file("cfg_fn=\"" + mix + "\"; use_mix_speech=1;").c_str());
    std::string said = testing::internal::GetCapturedStdout();
    EXPECT_NE(said.find("gainnet_denoise cfg==>[" + mix + "]\n"), std::string::npos) << said;
    jrn_gainnetbf_cfg_delete(c);
    testing::internal::CaptureStdout();
    c = jrn_gainnetbf_cfg_new(cfg_file("cfg_fn=\"\"; use_mix_speech=1;").c_str());
    said = testing::internal::GetCapturedStdout();
    EXPECT_EQ(c, nullptr);
    EXPECT_EQ(said.find("gainnet_denoise"), std::string::npos) << said;
}

/* ---- creation ---- */

TEST(Gainnetbf, TheFirstSelectionDecidesAndOnlyTheMixerRuns)
{
    // Cfg also sets use_mix_speech=1, so the last four cases select two engines at once. The other
    // engine is taken before the mixer, and creation then returns null instead of falling back to
    // it.
    struct Case {
        const char *text;
        bool runs;
    } cases[] = {
        {"", true},
        {"use_gainnet_bf=1;", false},
        {"use_gainnet_bf3=1;", false},
        {"use_gainnet_bf4=1;", false},
        {"use_gainnet_bf6=1;", false},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.text);
        Adapter a(k.text);
        // The configuration has to load in every case, so that a null adapter can only come from
        // creation.
        ASSERT_NE(a.cfg.cfg, nullptr);
        EXPECT_EQ(a.a != nullptr, k.runs);
        if (a.a) {
            EXPECT_EQ(a.a->engine, JRN_GAINNETBF_MIX_SPEECH);
            EXPECT_EQ(a.a->channel, 5);
        }
    }
    // Loading refuses a text that selects nothing, so the switch is cleared in the loaded record
    // to bring creation to that case.
    Cfg none("");
    none.cfg->use_mix_speech = 0;
    EXPECT_EQ(jrn_gainnetbf_new(none.cfg), nullptr);
    EXPECT_EQ(jrn_gainnetbf_new(nullptr), nullptr);
}

TEST(Gainnetbf, SetsUpTheMixerForJoinChannel)
{
    // First case: loading normalises 3 over two channels to 3 * 2 / (3 + 1) = 1.5. Creation widens
    // to four channels with targets 1.5, 1, 1, 1, whose sum is 4.5, and scales each by 4 / 4.5,
    // giving about 1.333 and three times 0.889.
    struct Case {
        const char *mix_text;
        std::vector<float> scale;
    } cases[] = {
        /* The first target, normalised, becomes the new first target. */
        {"channel=2; mic_channel=[0,1]; mic_scale=[3,1];", {1.5f * 4 / 4.5f, 4 / 4.5f, 4 / 4.5f, 4 / 4.5f}},
        /* No entries: 1.0. */
        {"channel=2; mic_channel=[0,1];", {1, 1, 1, 1}},
        /* Entries but no channel to hold them: 1.0. */
        {"mic_scale=[3];", {1, 1, 1, 1}},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.mix_text);
        // use_manual=1 empties the default skip list, which would not fit a frame of four channels
        // and would have creation refused.
        Adapter a("join_channel=4; use_manual=1;", k.mix_text);
        ASSERT_NE(a.a, nullptr);
        // Creation writes the channel setup into the configuration's own mixer record, which is
        // why the result is read here and not from the adapter. The mixer text's channel=2 is gone
        // afterwards.
        const ysp_mix_speech_cfg_t *m = a.cfg.cfg->mix_speech_cfg;
        EXPECT_EQ(m->channel, 4);
        EXPECT_EQ(std::vector<int>(m->mic_channel, m->mic_channel + m->n_mic_channel), std::vector<int>({0, 1, 2, 3}));
        for (int i = 0; i < 4; ++i)
            EXPECT_NEAR(m->mic_scale[i], k.scale[i], 1e-6f) << i;
    }
}

TEST(Gainnetbf, RefusesWhatWouldMisalignFramesOrNeverEnd)
{
    // A frame has join_channel plus the number of skipped channels, and each skipped index must
    // lie inside it and occur once. With join_channel=5 and one entry, 5 is the highest index, so
    // 6 is refused.
    struct Case {
        const char *text, *mix_text, *said;
    } cases[] = {
        {"skip_channels=[4,4];", kMixText, "skip_channels invalid"},
        {"skip_channels=[-1];", kMixText, "skip_channels invalid"},
        {"skip_channels=[6];", kMixText, "skip_channels invalid"}, /* 5 + 1 channels: 0..5 */
        /* The default list needs 10 channels: 4 + 5 leaves channel 9 outside. */
        {"join_channel=4;", kMixText, "skip_channels invalid"},
        {"skip_channels=[9999999999];", kMixText, "skip_channels invalid"},
        {"use_cachebuf=1; cache_len=0;", kMixText, "cache_len=0 invalid"},
        {"join_channel=0;", kMixText, "join_channel=0 invalid"},
        {"join_channel=33;", kMixText, "join_channel=33 invalid"},
        {"", "wins=1;", "wins invalid"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.text);
        // Uses Cfg and not Adapter to keep the two stages apart: all these texts load, and it is
        // creation that refuses them and prints the reason.
        Cfg c(k.text, k.mix_text);
        ASSERT_NE(c.cfg, nullptr);
        testing::internal::CaptureStdout();
        EXPECT_EQ(jrn_gainnetbf_new(c.cfg), nullptr);
        std::string said = testing::internal::GetCapturedStdout();
        EXPECT_NE(said.find(k.said), std::string::npos) << said;
    }
    /* Without re-blocking its length does not matter. */
    Adapter ok("cache_len=0; skip_channels=[4];");
    EXPECT_NE(ok.a, nullptr);
}

/* ---- feeding ---- */

TEST(Gainnetbf, DropsSkipChannelsKeepingTheOrderAndLogsBothWays)
{
    TempDir dir;
    // The test does not create the in directory itself before naming a log file there.
    Adapter a("join_channel=5; use_log_wav=1; input_fn=\"" + dir / "in/mic.wav" + "\"; out_fn=\"" +
              dir / "echo.wav" + "\";");
    ASSERT_NE(a.a, nullptr);
    ASSERT_EQ(a.a->channel, 5);
    // Sample values are t * 16 + c, and with c below 16 each one tells its frame and channel. The
    // largest is 499 * 16 + 9 = 7993, well inside a short.
    const int frames = 500;
    std::vector<short> block((size_t)frames * 10);
    for (int t = 0; t < frames; ++t)
        for (int c = 0; c < 10; ++c)
            block[(size_t)t * 10 + c] = (short)(t * 16 + c);
    a.feed(block);
    a.feed(block);
    // The logs are read only once the adapter is gone. The pointer is cleared because the
    // destructor deletes it too.
    jrn_gainnetbf_delete(a.a);
    a.a = nullptr;

    // The first four values are channels, rate, bytes per sample and frames; samples follow from
    // index 4. The input log holds five channels, so it is written after the skipped ones are
    // dropped.
    std::vector<double> in = wave_read(dir / "in/mic.wav");
    ASSERT_EQ(in.size(), 4u + 2 * frames * 5);
    EXPECT_EQ(std::vector<double>(in.begin(), in.begin() + 4), std::vector<double>({5, 16000, 2, 2 * frames}));
    // What remains of 0 to 9 without the default skip list 4 5 6 7 9.
    const int kept[5] = {0, 1, 2, 3, 8};
    for (int t = 0; t < 2 * frames; ++t)
        for (int j = 0; j < 5; ++j)
            ASSERT_EQ(in[4 + (size_t)t * 5 + j], (t % frames) * 16 + kept[j]) << t << " " << j;

    std::vector<double> out = wave_read(dir / "echo.wav");
    // 1000 / 160 gives six whole steps, 960 samples; the last 40 frames stay in the mixer and
    // reach neither the hub nor the log.
    ASSERT_EQ(a.hub.pcm.size(), 960u); /* 1000 frames: six half windows */
    ASSERT_EQ(out.size(), 4u + a.hub.pcm.size());
    EXPECT_EQ(std::vector<double>(out.begin(), out.begin() + 4), std::vector<double>({1, 16000, 2, 960}));
    for (size_t i = 0; i < a.hub.pcm.size(); ++i)
        ASSERT_EQ(out[4 + i], a.hub.pcm[i]) << i;
}

TEST(Gainnetbf, InputGainReachesEverySampleWithSaturation)
{
    Adapter a("mic_shift=2.0; join_channel=5;");
    ASSERT_NE(a.a, nullptr);
    std::vector<short> block = noise(160, 10, 4, 12000);
    // Index 9 is channel 9 of frame 0, and index 18 is channel 8 of frame 1. Doubled they would be
    // 40000 and -40000, so both must clamp; the noise stays within 24000 and does not.
    block[9] = 20000;   /* a reference channel that is skipped */
    block[18] = -20000; /* one that is kept */
    // Calls the library directly because Adapter::feed hands over a copy, which would hide the
    // gain applied in place. The buffer also keeps its ten channels, so the compaction must happen
    // elsewhere.
    std::vector<short> fed = block;
    ASSERT_EQ(jrn_gainnetbf_feed(a.a, (char *)fed.data(), (int)fed.size() * 2, 0), 0);
    for (size_t i = 0; i < block.size(); ++i)
        ASSERT_EQ(fed[i], (short)std::max(-32768, std::min(32767, 2 * block[i]))) << i;
    EXPECT_EQ(fed[9], 32767);
    EXPECT_EQ(fed[18], -32768);
}

/* The bytes the hub gets are what the mixer makes of the compacted input,
 * with or without re-blocking. */
TEST(Gainnetbf, HandsTheMixerOutputOnWholeOrReblocked)
{
    const std::vector<short> in = noise(16000, 10, 9, 9000);
    /* The mixer alone on the five kept channels. */
    mixtest::MixCfg direct("mic_scale=[1.6];");
    ASSERT_EQ(ysp_mix_speech_cfg_set_channel(direct.cfg, 5, 1.0f), 0);
    // Both sides must start from the same limiter scale; each Adapter below resets it again.
    ysp_mix_speech_limiter_reset();
    ysp_mix_speech_t *mix = ysp_mix_speech_new(direct.cfg);
    ASSERT_NE(mix, nullptr);
    /* set_channel on the loaded record takes the normalised 1.6, as the
     * adapter does. */
    ASSERT_EQ(ysp_mix_speech_cfg_set_channel(direct.cfg, 5, 1.6f * 5 / 5.6f), 0);
    mixtest::Collected want;
    ysp_mix_speech_set_notify(mix, &want, mixtest::Collected::on_data);
    std::vector<short> compact;
    for (int t = 0; t < 16000; ++t)
        for (int c : {0, 1, 2, 3, 8})
            compact.push_back(in[(size_t)t * 10 + c]);
    // The length here counts frames, not bytes. The whole second goes in at once while the adapter
    // gets 320 frames at a time, so equal output also shows that the split of the input does not
    // matter.
    ysp_mix_speech_feed(mix, compact.data(), 16000, 0);
    ysp_mix_speech_delete(mix);
    ASSERT_EQ(want.out.size(), 16000u);

    // Without re-blocking a call carries one mixer step, 160 samples or 320 bytes.
    struct Case {
        const char *text;
        int block_bytes;
    } cases[] = {{"", 320}, {"use_cachebuf=1; cache_len=4096;", 4096}, {"use_cachebuf=1; cache_len=100;", 100}};
    for (const Case &k : cases) {
        SCOPED_TRACE(k.text);
        Adapter a(std::string("join_channel=5; ") + k.text, "channel=5; mic_scale=[1.6];");
        ASSERT_NE(a.a, nullptr);
        for (int t = 0; t < 16000; t += 320) {
            const size_t before = a.hub.calls.size();
            // Each feed makes 640 bytes. In blocks of 100 the first feed sends six and leaves 40,
            // the second six and leaves 80, and the third, with 720 bytes at hand, seven and
            // leaves 20.
            a.feed(std::vector<short>(in.begin() + (size_t)t * 10, in.begin() + (size_t)(t + 320) * 10));
            if (k.block_bytes == 100) {
                /* Two outputs of 320 bytes a feed: three or four blocks
                 * each, never more than 99 bytes left over. */
                EXPECT_GE(a.hub.calls.size() - before, 6u);
                EXPECT_LE(a.hub.calls.size() - before, 7u);
                EXPECT_LT(a.a->out_buf->pos, 100);
            }
        }
        for (int bytes : a.hub.calls)
            ASSERT_EQ(bytes, k.block_bytes);
        const size_t n = a.hub.pcm.size();
        // pcm counts samples and pos counts bytes, hence the factors of 2. For 4096 the 32000
        // bytes split into seven blocks and 3328 bytes still held, so only the delivered part is
        // compared.
        ASSERT_EQ(n * 2 + a.a->out_buf->pos, want.out.size() * 2);
        EXPECT_TRUE(std::equal(a.hub.pcm.begin(), a.hub.pcm.end(), want.out.begin()));
    }
}

TEST(Gainnetbf, ReblockingDeliversTheFirstBlockOnTheThirteenthOutput)
{
    Adapter a("use_cachebuf=1; cache_len=4096;");
    ASSERT_NE(a.a, nullptr);
    // Each feed of 160 frames yields 320 bytes. Twelve make 3840, short of 4096; the thirteenth
    // makes 4160, which sends one block and leaves 64 bytes.
    for (int call = 1; call <= 13; ++call) {
        a.feed(noise(160, 10, call));
        EXPECT_EQ(a.hub.calls.size(), call < 13 ? 0u : 1u) << call;
    }
    EXPECT_EQ(a.hub.calls[0], 4096);
    EXPECT_EQ(a.a->out_buf->pos, 64);
}

TEST(Gainnetbf, EndOfStreamLeavesAPartialBlockUnsent)
{
    Adapter a("use_manual=1; join_channel=4;");
    ASSERT_NE(a.a, nullptr);
    // 300 frames give one step of 160 and leave 140 waiting, even with the end flag set.
    a.feed(noise(300, 4, 1), 1);
    EXPECT_EQ(a.hub.pcm.size(), 160u);
    // An end call without data is accepted and does not flush the remainder either.
    ASSERT_EQ(jrn_gainnetbf_feed(a.a, nullptr, 0, 1), 0);
    EXPECT_EQ(a.hub.pcm.size(), 160u);
    // The 140 waiting frames survive the end of stream: 20 more complete a second step, and the
    // total becomes 320.
    a.feed(noise(20, 4, 2));
    EXPECT_EQ(a.hub.pcm.size(), 320u);
}

TEST(Gainnetbf, TheMixerLeavesTheEnergyGateInputAlone)
{
    Adapter a("use_min_sil=1; use_manual=1; join_channel=4;");
    ASSERT_NE(a.a, nullptr);
    std::vector<short> block = noise(320, 4, 6);
    // 3000 feeds of 320 frames are one minute at 16000 a second. The gate buffer is checked after
    // each feed, so that a brief fill would not go unnoticed.
    for (int i = 0; i < 60 * 50; ++i) {
        a.feed(block);
        ASSERT_EQ(a.a->gate_in->pos, 0);
    }
    EXPECT_EQ(a.hub.pcm.size(), 60u * 16000);
}

TEST(Gainnetbf, WavLogsResolveAgainstTheWorkingDirectoryAndOnlyWhenAsked)
{
    TempDir dir;
    // The working directory belongs to the whole process, so the old one is kept and restored for
    // the tests that follow.
    char old[4096];
    ASSERT_NE(getcwd(old, sizeof old), nullptr);
    ASSERT_EQ(chdir(dir.path.c_str()), 0);
    {
        // The inner scope deletes the adapter before the files are looked for.
        Adapter a("");
        ASSERT_NE(a.a, nullptr);
        a.feed(noise(640, 10, 1));
    }
    struct stat st;
    // Must be taken before the second adapter runs, since that one creates the same two names.
    const bool mic_without = stat("mic.wav", &st) == 0, echo_without = stat("echo.wav", &st) == 0;
    {
        Adapter a("use_log_wav=1;");
        ASSERT_NE(a.a, nullptr);
        a.feed(noise(640, 10, 1));
    }
    // Results are stored and judged only after the return to the old directory, because the
    // relative names mean nothing there.
    const bool mic_with = stat("mic.wav", &st) == 0, echo_with = stat("echo.wav", &st) == 0;
    ASSERT_EQ(chdir(old), 0);
    EXPECT_FALSE(mic_without);
    EXPECT_FALSE(echo_without);
    EXPECT_TRUE(mic_with);
    EXPECT_TRUE(echo_with);
    /* A log file that cannot be made is skipped without a word. */
    Adapter quiet("use_log_wav=1; input_fn=\"/proc/no/mic.wav\"; out_fn=\"\";");
    ASSERT_NE(quiet.a, nullptr);
    // A null log pointer stands for a log that could not be opened; feeding goes on, and 640
    // frames still give four steps of 160.
    EXPECT_EQ(quiet.a->in_wav, nullptr);
    EXPECT_EQ(quiet.a->out_wav, nullptr);
    quiet.feed(noise(640, 10, 1));
    EXPECT_EQ(quiet.hub.pcm.size(), 640u);
}

/* Ten minutes of input as fast as it goes: the output stays the reference
 * model's, the limiter scale stays in (0, 1], and after the first second no
 * feed allocates. */
TEST(Gainnetbf, SoakAgainstTheReferenceModel)
{
    TempDir dir;
    const std::string prefix = dir / "soak";
    /* The adapter hands the mixer its first normalised target, 1.6, as the
     * first entry. */
    ASSERT_TRUE(mixtest::run_oracle(prefix, 600, 7, "1.6"));
    std::vector<int16_t> in = mixtest::read_raw(prefix + ".in.raw");
    std::vector<int16_t> want = mixtest::read_raw(prefix + ".out.raw");
    // 600 seconds of four channels at 16000 frames a second, which also guards against a cut-off
    // reference file.
    ASSERT_EQ(in.size(), 600u * 16000 * 4);

    // The first target normalises to 2 * 4 / (2 + 1 + 1 + 1) = 1.6, the value passed to the
    // reference model.
    Adapter a("use_manual=1; join_channel=4;", "channel=4; mic_scale=[2,1,1,1];");
    ASSERT_NE(a.a, nullptr);
    // The hub's vectors must not grow during the run, or their allocations would be counted
    // against the feed. One call comes per 160 samples, with one entry to spare.
    a.hub.pcm.reserve(want.size());
    a.hub.calls.reserve(want.size() / 160 + 1);
    std::vector<short> block(320 * 4);
    const int blocks = (int)in.size() / (int)block.size();
    long allocs = 0;
    float f_min = 1.0f, f_max = 0.0f;
    for (int b = 0; b < blocks; ++b) {
        std::copy(in.begin() + (size_t)b * block.size(), in.begin() + (size_t)(b + 1) * block.size(), block.begin());
        const long before = alloc_count();
        // Adapter::feed would copy the block and so allocate on every round; the direct call
        // leaves only the library's own allocations between the two counts.
        jrn_gainnetbf_feed(a.a, (char *)block.data(), (int)block.size() * 2, 0);
        // 50 blocks of 320 frames are the first second, in which buffers may still grow.
        if (b >= 50)
            allocs += alloc_count() - before;
        const float f = ysp_mix_speech_limiter();
        ASSERT_TRUE(isfinite(f)) << b;
        f_min = std::min(f_min, f);
        f_max = std::max(f_max, f);
    }
    EXPECT_GT(f_min, 0.0f);
    EXPECT_LE(f_max, 1.0f);
    // The scale must have dropped clearly below 1, otherwise the input never made the limiter work
    // and the comparison would say little about it.
    EXPECT_LT(f_min, 0.9f);
    ASSERT_EQ(a.hub.pcm.size(), want.size());
    int off = 0;
    for (size_t i = 0; i < want.size(); ++i) {
        // A difference of 1 is allowed for rounding. Every larger one is counted, but only the
        // first nine are printed, to keep a broken run readable.
        if (abs(a.hub.pcm[i] - want[i]) > 1 && ++off < 10) {
            ADD_FAILURE() << "sample " << i << ": " << a.hub.pcm[i] << " vs " << want[i];
        }
    }
    EXPECT_EQ(off, 0);
    // Where allocations cannot be counted, a total of 0 would prove nothing, so the check is left
    // out.
    if (alloc_count_works()) {
        EXPECT_EQ(allocs, 0);
    }
}

} // namespace

} // namespace gainnetbf_test
