// The consistency tester on synthetic captures: every channel a copy of the
// played chirp with a known delay and gain plus low noise, faults put in by
// hand, the callback's codes collected as a multiset.
#include <gtest/gtest.h>
#include <malloc.h>
#include <math.h>
#include <sched.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/consist.h"
#include "app/cpu_pin.h"
#include "tests/app/app_test_util.h"
#include "tests/support/alloc_count.h"
#include "tests/support/pack_writer.h"
#include "tests/support/py_oracle.h"
#include "ysp/core/wavfile.h"

namespace consist_test {

namespace {

using Codes = std::multiset<std::pair<int, int>>;
using Samples = std::vector<short>;

// Frame counts in the tests rest on this rate: 16000 frames are one second, a block of 320 is 20
// ms, and a delay of 400 samples is 25 ms.
constexpr int kRate = 16000;

// Mono 16-bit audio as file bytes: the header first, then the samples exactly as they lie in
// memory.
std::string wav_bytes(const Samples &x)
{
    wavehdr_t h;
    wavehdr_init(&h);
    wavehdr_set_fmt(&h, 1, kRate, 2);
    // The size is in bytes, two for each short, so 16000 samples are announced as 32000. The cast
    // comes before the doubling to keep the product in 64 bits.
    wavehdr_set_size(&h, (int64_t)x.size() * 2);
    unsigned char head[WAVEHDR_BYTES];
    wavehdr_to_bytes(&h, head);
    return std::string((const char *)head, WAVEHDR_BYTES) + std::string((const char *)x.data(), x.size() * 2);
}

/* Linear sweep 100 Hz .. 6 kHz: every bin carries signal, so the
 * cross-correlation peak is sharp, and the crest factor stays low. */
Samples chirp(int n, double amplitude)
{
    Samples x(n);
    // The swept frequency is the derivative of the phase, f0 + (f1 - f0) * t / t_end. That is why
    // the quadratic term below is halved: without the 2 the sweep would end near 11.9 kHz, above
    // half the sample rate.
    const double t_end = (double)n / kRate, f0 = 100.0, f1 = 6000.0;
    for (int i = 0; i < n; ++i) {
        const double t = (double)i / kRate;
        x[i] = (short)lrint(amplitude * sin(2 * M_PI * (f0 * t + (f1 - f0) / (2 * t_end) * t * t)));
    }
    return x;
}

// Clamps before rounding, because a value that does not fit would change sign on the way to short:
// 40000 would typically come out as -25536.
short sat(double v)
{
    return (short)lrint(v > 32767 ? 32767 : v < -32768 ? -32768 : v);
}

/* gain * played[n - delay] plus uniform noise of +-2. */
Samples copy_of(const Samples &played, int delay, double gain, unsigned seed)
{
    // A fixed seed makes the noise repeat from run to run. Channels get different seeds, so two
    // copies of the same signal are close but not sample-for-sample equal.
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> noise(-2, 2);
    Samples y(played.size());
    for (size_t i = 0; i < y.size(); ++i) {
        // The index has to be signed, since a size_t minus the delay would wrap at the start. With
        // a delay of 400, y[0] to y[399] hold noise alone and y[400] is the first to carry
        // played[0].
        const long j = (long)i - delay;
        y[i] = sat((j >= 0 && j < (long)played.size() ? gain * played[j] : 0.0) + noise(rng));
    }
    return y;
}

/* Base amplitude: a mean absolute level of about 1000. */
constexpr double kLevel1000 = 1000.0 * M_PI / 2;

// One synthetic capture. The constructor fills the channels from the played chirp, a test then
// damages some of them, and the scene is turned into a configuration and interleaved samples.
// Later changes to the played signal do not reach channels already copied.
struct Scene {
    // Interleaving reads this many samples from each channel without checking, so a channel
    // replaced by a test must be at least this long.
    int nmic = 8, nspk = 2, frames = 16000;
    Samples played = chirp(16000, kLevel1000);
    std::vector<Samples> ch; /* microphones, then references */
    std::string playfn_line; /* empty: the played WAV written beside the pack */
    std::string extra;       /* more configuration lines */

    // The played chirp is ready here because member initialisers run before the body. Microphones
    // get delay 0 and references delay 2, so a healthy reference measures 2 rather than 0.
    Scene(int mics = 8, int refs = 2) : nmic(mics), nspk(refs)
    {
        for (int c = 0; c < nmic + nspk; ++c)
            ch.push_back(copy_of(played, c < nmic ? 0 : 2, 1.0, 100 + c));
    }
    Samples &mic(int one_based) { return ch[one_based - 1]; }
    // References follow the microphones: with 8 microphones, reference 1 is ch[8]. Counting from
    // one matches the channel numbers in the callback.
    Samples &ref(int one_based) { return ch[nmic + one_based - 1]; }

    // Has a side effect: with playfn_line empty, the played WAV is written to a temporary file and
    // named in the text. A line of "-" leaves the key out, and other text goes in as it stands,
    // which lets a test name a file that does not exist.
    std::string cfg_text() const
    {
        std::string text = "channel=" + std::to_string(nmic) + ";\nspchannel=" + std::to_string(nspk) + ";\n";
        if (playfn_line.empty())
            text += "playfn=" + ysptest::write_temp_file("played.wav", wav_bytes(played)) + ";\n";
        else if (playfn_line != "-")
            text += playfn_line + "\n";
        return text + extra;
    }
    std::vector<short> interleaved() const
    {
        const int n = nmic + nspk;
        // Samples are stored frame by frame. With 8 microphones and 2 references, reference 1 of
        // frame 3 lands at 3 * 10 + 8 = 38.
        std::vector<short> x((size_t)frames * n);
        for (int f = 0; f < frames; ++f)
            for (int c = 0; c < n; ++c)
                x[(size_t)f * n + c] = ch[c][f];
        return x;
    }
};

std::string pack_of(const std::string &cfg_text)
{
    return ysptest::write_temp_file("consist.pack", ysptest::pack_bytes(2, {{"./cfg", cfg_text}}));
}

// Gathers what the callback reports. The lock is there because reports can come from a worker
// thread as well as the feeding one. Tests read the members without it, so they may do so only
// after the feed that ends the test has returned.
struct Collector {
    std::mutex mutex;
    Codes codes;
    std::map<std::pair<int, int>, float> values;

    static void on(void *user, int code, int channel, float value)
    {
        auto *c = (Collector *)user;
        std::lock_guard<std::mutex> lock(c->mutex);
        // A multiset keeps repeats, so a code sent twice for one channel is told apart from a code
        // sent once. The map of values keeps only the last value for such a pair.
        c->codes.insert({code, channel});
        c->values[{code, channel}] = value;
    }
};

/* A loaded configuration and a running tester, deleted at scope end. */
struct Tester {
    ysp_consist_cfg_t *cfg = nullptr;
    ysp_consist_t *t = nullptr;
    // The tester holds this member's address as its callback argument, so a Tester must stay where
    // it was built and not be copied. The destructor body deletes the tester before this member
    // goes away.
    Collector got;

    // A failed load or creation leaves t null instead of stopping, so a test has to check t before
    // it runs anything.
    explicit Tester(const Scene &s)
    {
        cfg = ysp_consist_cfg_new_bin(pack_of(s.cfg_text()).c_str());
        if (cfg)
            t = ysp_consist_new(cfg);
        if (t)
            ysp_consist_set_notify(t, &got, Collector::on);
    }
    ~Tester()
    {
        // The tester goes first because it was built on the configuration. After a failed load
        // both pointers are null, and both deletes are still called.
        ysp_consist_delete(t);
        ysp_consist_cfg_delete_bin(cfg);
    }
    /* Feeds the scene in 20 ms blocks, then the end. */
    void run(const Scene &s)
    {
        // One tester can be run several times, and the expected codes are those of a single run,
        // so the last run's reports are dropped first.
        got.codes.clear();
        got.values.clear();
        const std::vector<short> x = s.interleaved();
        const int n = s.nmic + s.nspk, block = 320;
        // The feed counts frames while the pointer moves by samples, hence the factor n. The
        // minimum shortens the last block when the frame count is no multiple of 320; 16000 frames
        // make exactly 50 blocks. A failed assertion here leaves only this helper, and the calling
        // test goes on.
        for (int f = 0; f < s.frames; f += block)
            ASSERT_EQ(ysp_consist_feed2(t, x.data() + (size_t)f * n, std::min(block, s.frames - f), 0), 0);
        // The end is a call of its own with no data. The tests read codes and results right after
        // it, so the evaluation must be finished when it returns.
        ASSERT_EQ(ysp_consist_feed2(t, nullptr, 0, 1), 0);
    }
    const ysp_consist_result_t &mic(int one_based) const { return t->results[one_based - 1]; }
    // Results follow the capture's layout, references after microphones, with the offset taken
    // from the loaded configuration rather than from the scene.
    const ysp_consist_result_t &ref(int one_based) const { return t->results[cfg->channel + one_based - 1]; }
};

/* Codes 10 and 11 once per channel: what every finished test reports. */
Codes levels(int nmic, int nspk)
{
    Codes c;
    for (int i = 1; i <= nmic; ++i)
        c.insert({YSP_CONSIST_MIC_LEVEL, i});
    for (int j = 1; j <= nspk; ++j)
        c.insert({YSP_CONSIST_SPK_LEVEL, j});
    return c;
}

// Adds multiplicities instead of merging: a pair listed twice in b is expected twice. The first
// operand is taken by value, so the caller's set stays as it was.
Codes operator+(Codes a, const Codes &b)
{
    a.insert(b.begin(), b.end());
    return a;
}

std::vector<double> doubles(const Samples &x)
{
    return std::vector<double>(x.begin(), x.end());
}

TEST(ConsistCfg, DefaultsAndKeysFromThePack)
{
    // Only playfn is given, so the other values read back below are the loader's defaults.
    ysp_consist_cfg_t *d = ysp_consist_cfg_new_bin(pack_of("playfn=play.wav;\n").c_str());
    ASSERT_NE(d, nullptr);
    EXPECT_STREQ(d->playfn, "play.wav");
    EXPECT_EQ(d->channel, 8);
    EXPECT_EQ(d->spchannel, 2);
    EXPECT_EQ(d->use_xcorr, 1u);
    EXPECT_EQ(d->use_equal, 0u);
    const float defaults[] = {35000, 50, 200, 180, 800, 700, 800, 200, 180, 600, 500};
    const float got[] = {d->eq_offset,       d->nil_er,         d->mic_corr_er,   d->mic_corr_aver,
                         d->mic_energy_er,   d->mic_energy_aver, d->mic_energy_min, d->spk_corr_er,
                         d->spk_corr_aver,   d->spk_energy_er,   d->spk_energy_aver};
    for (size_t i = 0; i < sizeof(got) / sizeof(got[0]); ++i)
        EXPECT_EQ(got[i], defaults[i]) << i;
    ysp_consist_cfg_delete_bin(d);

    // The values differ from the defaults and, among the thresholds, from one another. A key that
    // is ignored, or stored in a neighbour's field, therefore shows up, and 1.5 shows that
    // fractions survive.
    ysp_consist_cfg_t *c = ysp_consist_cfg_new_bin(
        pack_of("channel=10;spchannel=0;use_xcorr=0;use_equal=1;eq_offset=1.5;nil_er=2;mic_corr_er=3;"
                "mic_corr_aver=4;mic_energy_er=5;mic_energy_aver=6;mic_energy_min=7;spk_corr_er=8;"
                "spk_corr_aver=9;spk_energy_er=10;spk_energy_aver=11;")
            .c_str());
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->playfn, nullptr);
    EXPECT_EQ(c->channel, 10);
    EXPECT_EQ(c->spchannel, 0);
    EXPECT_EQ(c->use_xcorr, 0u);
    EXPECT_EQ(c->use_equal, 1u);
    const float set[] = {c->eq_offset,      c->nil_er,          c->mic_corr_er,    c->mic_corr_aver,
                         c->mic_energy_er,  c->mic_energy_aver, c->mic_energy_min, c->spk_corr_er,
                         c->spk_corr_aver,  c->spk_energy_er,   c->spk_energy_aver};
    const float want[] = {1.5f, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
    for (size_t i = 0; i < sizeof(set) / sizeof(set[0]); ++i)
        EXPECT_EQ(set[i], want[i]) << i;
    ysp_consist_cfg_delete_bin(c);
}

TEST(ConsistCfg, ChannelCountsTheArraysCannotHoldAreRefused)
{
    for (const char *text : {"channel=0;", "channel=11;", "channel=-1;", "spchannel=11;", "spchannel=-1;"}) {
        testing::internal::CaptureStdout();
        ysp_consist_cfg_t *cfg = ysp_consist_cfg_new_bin(pack_of(text).c_str());
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(cfg, nullptr) << text;
        // The key is the text before the equals sign, "channel" for "channel=11;". The message
        // printed on refusal must contain it, so the user can tell which setting was wrong.
        const std::string key(text, strchr(text, '=') - text);
        EXPECT_NE(out.find(key + "="), std::string::npos) << out;
        // Null on the expected path; it frees the configuration if a bad count was accepted after
        // all.
        ysp_consist_cfg_delete_bin(cfg);
    }
    EXPECT_EQ(ysp_consist_cfg_new_bin("/nonexistent/consist.pack"), nullptr);
}

/* The counts are refused as written when no int holds them or the arrays
 * cannot: 4294967297 microphones and as many references once read as one
 * each. Held to ten each, their sum fits. */
TEST(ConsistCfg, CountsOutOfRangeAreRefusedAsWritten)
{
    // Deletes at once and answers only whether the load succeeded, so the many values tried below
    // leave nothing behind. The pointer is compared, never followed, after the delete.
    const auto loads = [](const std::string &text) {
        ysp_consist_cfg_t *cfg = ysp_consist_cfg_new_bin(pack_of(text).c_str());
        ysp_consist_cfg_delete_bin(cfg);
        return cfg != nullptr;
    };
    for (const char *key : {"channel", "spchannel"}) {
        std::vector<std::string> values = int_overflow_texts();
        values.insert(values.end(), {"-1", "11", "2147483647", "-2147483648"});
        for (const std::string &v : values)
            expect_refused_as_written(loads, key, v);
    }
    // 4294967297 is 2^32 + 1, which is 1 once cut to 32 bits. Two counts of 2147483647 fit an int
    // singly, but their sum does not.
    EXPECT_FALSE(loads("channel=4294967297; spchannel=4294967297;"));
    EXPECT_FALSE(loads("channel=2147483647; spchannel=2147483647;"));
    // The smallest and largest accepted layouts. A tester is created as well, since a
    // configuration that loads must also be one that can be built on.
    for (const char *text : {"channel=1; spchannel=0;", "channel=10; spchannel=10;"}) {
        ysp_consist_cfg_t *cfg = ysp_consist_cfg_new_bin(pack_of(text).c_str());
        ASSERT_NE(cfg, nullptr) << text;
        ysp_consist_t *t = ysp_consist_new(cfg);
        EXPECT_NE(t, nullptr) << text;
        ysp_consist_delete(t);
        ysp_consist_cfg_delete_bin(cfg);
    }
}

TEST(ConsistMeasures, MeanAndSpreadMatchANumpyPort)
{
    // In the first case the running mean is 3000 when 9000 arrives, 6000 away and over the limit
    // of 5000, so it is left out and the mean is 3000. The spread still counts it: sqrt(0 + 100^2
    // + 100^2 + 6000^2), about 6001.7.
    const std::vector<std::vector<float>> cases = {
        {3000, 3100, 2900, 9000},      // an outlier left out of both means
        {0, 3000},                     // nothing within 1000 of the first mean
        {1000, 7000, 12000, 1500},     // the running mean moves as values are taken
        {-400, 400, 0, 5, 1200, 1000}, // delays
        {42},
    };
    // The port divides by the full count when no value is near the first mean. For {0, 3000} that
    // mean is 1500, both values are 1500 away, the sum of none is 0, and the result is mean 0 with
    // spread 3000.
    const char *port = "v = a[0]\n"
                       "s, k = v[0], 1\n"
                       "for x in v[1:]:\n"
                       "    if abs(x - s / k) <= 5000.0:\n"
                       "        s += x; k += 1\n"
                       "m1 = s / k\n"
                       "near = v[np.abs(v - m1) <= 1000.0]\n"
                       "m2 = near.sum() / (len(near) if len(near) else len(v))\n"
                       "out = [m2, np.sqrt(((v - m2) ** 2).sum())]\n";
    for (const auto &v : cases) {
        float mean, spread;
        ysp_consist_mean_spread(v.data(), (int)v.size(), &mean, &spread);
        std::vector<double> want = py_oracle(port, {std::vector<double>(v.begin(), v.end())});
        ASSERT_EQ(want.size(), 2u);
        // The absolute part of the tolerance is needed where the expected mean is 0, as a relative
        // one alone would demand exact equality there.
        EXPECT_NEAR(mean, want[0], 1e-5 * fabs(want[0]) + 1e-3) << v[0];
        EXPECT_NEAR(spread, want[1], 1e-5 * want[1] + 1e-3) << v[0];
    }
    // Both start at 1 so that the zeros checked below must have been written by the call, even
    // with no values given.
    float mean = 1, spread = 1;
    ysp_consist_mean_spread(nullptr, 0, &mean, &spread);
    EXPECT_EQ(mean, 0.0f);
    EXPECT_EQ(spread, 0.0f);
}

TEST(ConsistMeasures, CrackleCountMatchesNumpy)
{
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> loud(-32768, 32767), quiet(-6000, 6000);
    Samples x(20000);
    for (short &v : x)
        v = (short)(rng() % 4 ? quiet(rng) : loud(rng));
    // The samples are widened before the magnitude is taken, because -32768 has no positive
    // counterpart in 16 bits. The loop leaves out two samples at either end, which lack a full set
    // of four neighbours.
    const char *port = "x = np.abs(a[0].astype(np.int64))\n"
                       "n = 0\n"
                       "for i in range(2, len(x) - 2):\n"
                       "    m = x[i]\n"
                       "    if m > 16383:\n"
                       "        r = np.abs(m - x[[i-2, i-1, i+1, i+2]]) / m\n"
                       "        n += int((r >= 0.8).sum() >= 3)\n"
                       "out = [n]\n";
    const std::vector<double> want = py_oracle(port, {doubles(x)});
    ASSERT_EQ(want.size(), 1u);
    const int got = ysp_consist_crackles(x.data(), (int)x.size());
    // Guards against an empty comparison: equal counts would prove little if the random signal
    // held hardly any crackles.
    EXPECT_GT(got, 100);
    EXPECT_EQ(got, (int)want[0]);

    const short spike[] = {0, 0, 30000, 0, 0};
    EXPECT_EQ(ysp_consist_crackles(spike, 5), 1);
    EXPECT_EQ(ysp_consist_crackles(spike, 4), 0);
    const short edge[] = {0, 30000, 0, 0, 0}; // no two neighbours on the left
    EXPECT_EQ(ysp_consist_crackles(edge, 5), 0);
    // Against 30000 the neighbours 0 and 6000 differ by 1.0 and 0.8 of the peak, but 6001 only by
    // 0.79997, so two of four qualify where three are needed.
    const short two[] = {0, 6000, 30000, 6001, 6001}; // only two neighbours far enough
    EXPECT_EQ(ysp_consist_crackles(two, 5), 0);
    const short three[] = {0, 6000, 30000, 6000, 6001}; // 0.8 exactly counts
    EXPECT_EQ(ysp_consist_crackles(three, 5), 1);
}

TEST(ConsistTester, AllGoodReportsOnlyLevelsEqualToNumpysMeanMagnitude)
{
    Scene s;
    Tester t(s);
    ASSERT_NE(t.t, nullptr);
    t.run(s);
    EXPECT_EQ(t.got.codes, levels(8, 2));
    std::vector<std::vector<double>> in;
    for (const Samples &c : s.ch)
        in.push_back(doubles(c));
    const std::vector<double> want = py_oracle("out = [np.mean(np.abs(x)) for x in a]", in);
    ASSERT_EQ(want.size(), 10u);
    for (int c = 0; c < 10; ++c) {
        const bool mic = c < 8;
        // Maps the channel index to code and number: index 0 is code 10 on channel 1, index 8 is
        // code 11 on channel 1.
        const float got = t.got.values[{mic ? 10 : 11, mic ? c + 1 : c - 7}];
        EXPECT_NEAR(got, want[c], 0.01 * want[c]) << c;
    }
    // Microphones against their neighbours, references against the played signal.
    for (int i = 1; i <= 8; ++i) {
        EXPECT_EQ(t.mic(i).corr, 0.0f) << i;
        // ref is a zero-based index: microphones 1 to 4 are measured against microphone 8, and 5
        // to 8 against microphone 1.
        EXPECT_EQ(t.mic(i).ref, i <= 4 ? 7 : 0) << i;
    }
    EXPECT_EQ(t.ref(1).corr, 2.0f);
    EXPECT_EQ(t.ref(2).corr, 2.0f);
    EXPECT_EQ(t.t->flags.load() & YSP_CONSIST_LAST_REF, YSP_CONSIST_LAST_REF);
    EXPECT_EQ(t.t->flags.load() & YSP_CONSIST_READY, 0);
}

TEST(ConsistTester, SilentMicrophoneInEachHalf)
{
    Scene s;
    s.mic(2).assign(s.frames, 0); // the worker's half
    s.mic(7).assign(s.frames, 0); // the caller's half
    Tester t(s);
    ASSERT_NE(t.t, nullptr);
    t.run(s);
    // Code 0 from the all-zero check, once more from the worker's own check;
    // the levels of 0 stay out of the spread, so nobody gets code 4.
    EXPECT_EQ(t.got.codes, (levels(8, 2) + Codes{{0, 2}, {0, 2}, {0, 7}}));
    // faults is indexed from zero, so these are microphones 2 and 7. Both hold 1, although the
    // code came twice for the first and once for the second.
    EXPECT_EQ(t.t->faults[1], 1u);
    EXPECT_EQ(t.t->faults[6], 1u);
}

TEST(ConsistTester, ClippingNeedsTwentyOneFullScaleSamples)
{
    // The limit lies between 20 and 21 full-scale samples. It also shows in max, which reads 32767
    // once the limit is passed and 32766 below it.
    const struct {
        bool mic;
        int channel, count;
        Codes extra;
        float max;
    } cases[] = {
        {true, 3, 21, {{YSP_CONSIST_MIC_CLIP, 3}}, 32767},
        {true, 3, 20, {}, 32766},
        {true, 6, 21, {{YSP_CONSIST_MIC_CLIP, 6}}, 32767},
        {false, 2, 21, {{YSP_CONSIST_SPK_CLIP, 2}}, 32767},
        {false, 2, 20, {}, 32766},
    };
    for (const auto &c : cases) {
        Scene s;
        Samples &x = c.mic ? s.mic(c.channel) : s.ref(c.channel);
        // A run, so that no full-scale sample stands alone as a crackle.
        for (int k = 0; k < c.count; ++k)
            x[5000 + k] = 32767;
        Tester t(s);
        ASSERT_NE(t.t, nullptr);
        t.run(s);
        // The run adds no crackle. Even its first sample has two full-scale neighbours on the
        // right, so at most two of its four differ enough, and three are needed.
        EXPECT_EQ(t.got.codes, levels(8, 2) + c.extra) << c.mic << c.channel << " " << c.count;
        const ysp_consist_result_t &r = c.mic ? t.mic(c.channel) : t.ref(c.channel);
        EXPECT_EQ(r.nclip, c.count);
        EXPECT_EQ(r.max, c.max);
    }
}

TEST(ConsistTester, ThreeCracklesFlagAMicrophoneTwoDoNot)
{
    const struct {
        int channel, spikes;
    } cases[] = {{2, 3}, {6, 3}, {6, 2}, {2, 2}};
    // The chirp stays within about 1573 with noise, so a spike of 30000 differs from its
    // neighbours by about 0.95 of its height, well over 0.8. Spikes 2000 samples apart are not
    // neighbours, and the changing sign shows that magnitude counts.
    for (const auto &c : cases) {
        Scene s;
        for (int k = 0; k < c.spikes; ++k)
            s.mic(c.channel)[3000 + 2000 * k] = (short)(k % 2 ? -30000 : 30000);
        Tester t(s);
        ASSERT_NE(t.t, nullptr);
        t.run(s);
        const Codes extra = c.spikes > 2 ? Codes{{YSP_CONSIST_MIC_ENERGY, c.channel}} : Codes{};
        EXPECT_EQ(t.got.codes, levels(8, 2) + extra) << c.channel << " " << c.spikes;
        // The same rule without a loop: offsets 0, 1, 3 and 4 line up the neighbours two before,
        // one before, one after and two after, and offset 2 is the sample itself. The maximum with
        // 1 avoids dividing by zero.
        const std::vector<double> want =
            py_oracle("x = np.abs(a[0].astype(np.int64))\n"
                      "c = x[2:-2]\n"
                      "r = [np.abs(c - x[k:len(x)-4+k]) / np.maximum(c, 1) >= 0.8 for k in (0, 1, 3, 4)]\n"
                      "out = [int(((c > 16383) & (sum(r) >= 3)).sum())]\n",
                      {doubles(s.mic(c.channel))});
        ASSERT_EQ(want.size(), 1u);
        EXPECT_EQ(t.mic(c.channel).ncrack, (int)want[0]);
        EXPECT_EQ(t.mic(c.channel).ncrack, c.spikes);
    }
}

TEST(ConsistTester, AMicrophoneOutOfStepGetsCodeThreeAlone)
{
    // Neither is microphone 1 or 8, against which the others are measured, so the delay shows on
    // this channel alone.
    for (int channel : {3, 6}) {
        Scene s;
        s.mic(channel) = copy_of(s.played, 400, 1.0, 1);
        Tester t(s);
        ASSERT_NE(t.t, nullptr);
        t.run(s);
        // The extra parentheses keep the comma inside the braces from splitting the macro's
        // arguments.
        EXPECT_EQ(t.got.codes, (levels(8, 2) + Codes{{YSP_CONSIST_MIC_CORR, channel}})) << channel;
        EXPECT_EQ(t.mic(channel).corr, 400.0f);
        EXPECT_EQ((t.got.values[{YSP_CONSIST_MIC_CORR, channel}]), 400.0f);
    }
}

TEST(ConsistTester, OneLoudMicrophoneOfFourGetsCodeFour)
{
    Scene s(4, 2);
    // Levels come out near 3000, 3100, 2900 and 9000. The last is about 6000 from the mean of the
    // rest, and even at gain 9 the peak stays near 14100, clear of clipping.
    const double gains[] = {3.0, 3.1, 2.9, 9.0};
    for (int i = 0; i < 4; ++i)
        s.ch[i] = copy_of(s.played, 0, gains[i], 10 + i);
    Tester t(s);
    ASSERT_NE(t.t, nullptr);
    t.run(s);
    EXPECT_EQ(t.got.codes, (levels(4, 2) + Codes{{YSP_CONSIST_MIC_ENERGY, 4}}));
    const std::vector<double> want = py_oracle("v = np.array([np.mean(np.abs(x)) for x in a])\n"
                                               "s, k = v[0], 1\n"
                                               "for x in v[1:]:\n"
                                               "    if abs(x - s / k) <= 5000.0:\n"
                                               "        s += x; k += 1\n"
                                               "near = v[np.abs(v - s / k) <= 1000.0]\n"
                                               "m2 = near.sum() / len(near)\n"
                                               "out = [m2, np.sqrt(((v - m2) ** 2).sum())]\n",
                                               {doubles(s.ch[0]), doubles(s.ch[1]), doubles(s.ch[2]),
                                                doubles(s.ch[3])});
    ASSERT_EQ(want.size(), 2u);
    float mean, spread;
    // Recomputed from the levels the tester stored, so this checks those levels as well as the
    // formula.
    ysp_consist_mean_spread(t.t->energy, 4, &mean, &spread);
    EXPECT_NEAR(mean, want[0], 1e-4 * want[0]);
    EXPECT_NEAR(spread, want[1], 1e-4 * want[1]);
    EXPECT_GT(spread, 800.0f);
}

TEST(ConsistTester, ReferenceChannelFaults)
{
    const struct {
        const char *what;
        void (*fault)(Scene &);
        Codes extra;
    } cases[] = {
        {"silent", [](Scene &s) { s.ref(3).assign(s.frames, 0); },
         // nil from the zero check and from the worker; level 0 is far from the rest
         {{YSP_CONSIST_SPK_NIL, 3}, {YSP_CONSIST_SPK_NIL, 3}, {YSP_CONSIST_SPK_ENERGY, 3}}},
        {"out of level", [](Scene &s) { s.ref(3) = copy_of(s.played, 2, 3.0, 5); },
         {{YSP_CONSIST_SPK_ENERGY, 3}}},
        {"delayed", [](Scene &s) { s.ref(3) = copy_of(s.played, 402, 1.0, 5); }, {{YSP_CONSIST_SPK_CORR, 3}}},
    };
    for (const auto &c : cases) {
        // Three references, so that two good ones remain to show the third as the odd one. The
        // delayed case uses 402, which is 400 beyond the usual 2.
        Scene s(8, 3);
        c.fault(s);
        Tester t(s);
        ASSERT_NE(t.t, nullptr);
        t.run(s);
        EXPECT_EQ(t.got.codes, levels(8, 3) + c.extra) << c.what;
    }
}

TEST(ConsistTester, EqualPairGetsCodeOneOnBoth)
{
    Scene s;
    // The comparison for equal channels is off by default and has to be asked for.
    s.extra = "use_equal=1;\n";
    // Pairs apart by a tenth of their level, except (1, 2): the same samples.
    for (int i = 2; i <= 8; ++i)
        s.mic(i) = copy_of(s.played, 0, i % 2 ? 1.0 : 1.1, 20 + i);
    // Comes after the loop, which rebuilds microphone 2. Neighbours 2 to 8 alternate between
    // levels of about 1100 and 1000, so this copy makes the one adjacent pair that matches.
    s.mic(1) = s.mic(2);
    Tester t(s);
    ASSERT_NE(t.t, nullptr);
    t.run(s);
    EXPECT_EQ(t.got.codes, (levels(8, 2) + Codes{{YSP_CONSIST_MIC_EQUAL, 1}, {YSP_CONSIST_MIC_EQUAL, 2}}));
}

TEST(ConsistTester, MicrophonesOutOfStepSwitchToThePlayedSignalUntilReset)
{
    Scene s;
    for (int i = 1; i <= 8; ++i)
        s.mic(i) = copy_of(s.played, i == 1 ? 12 : 7, 1.0, 30 + i);
    Tester t(s);
    ASSERT_NE(t.t, nullptr);
    t.run(s);
    // Once the flag is cleared, the delays below are read against the played signal: 12 and 7 as
    // put in, with ref at -1 because no microphone serves as reference.
    EXPECT_EQ(t.t->flags.load() & YSP_CONSIST_LAST_REF, 0);
    for (int i = 1; i <= 8; ++i) {
        EXPECT_EQ(t.mic(i).corr, i == 1 ? 12.0f : 7.0f) << i;
        EXPECT_EQ(t.mic(i).ref, -1) << i;
    }
    EXPECT_EQ(t.got.codes, levels(8, 2));

    ysp_consist_reset(t.t);
    EXPECT_EQ(t.t->flags.load() & (YSP_CONSIST_LAST_REF | YSP_CONSIST_READY),
              YSP_CONSIST_LAST_REF | YSP_CONSIST_READY);
    Scene aligned;
    // Works on a tester built for the other scene because both have the same channel counts and
    // the same played chirp.
    t.run(aligned);
    for (int i = 1; i <= 8; ++i) {
        EXPECT_EQ(t.mic(i).corr, 0.0f) << i;
        EXPECT_EQ(t.mic(i).ref, i <= 4 ? 7 : 0) << i;
    }
}

TEST(ConsistTester, TwoMicrophonesOutOfStepKeepEachOtherAsReference)
{
    // With two microphones the second check compares each with itself, so
    // the switch never happens and each delay is read against the other.
    Scene s(2, 1);
    s.mic(2) = copy_of(s.played, 5, 1.0, 40);
    Tester t(s);
    ASSERT_NE(t.t, nullptr);
    t.run(s);
    EXPECT_EQ(t.t->flags.load() & YSP_CONSIST_LAST_REF, YSP_CONSIST_LAST_REF);
    // The sign tells which side is late: microphone 1 is 5 samples ahead of microphone 2, and
    // microphone 2 is 5 behind microphone 1.
    EXPECT_EQ(t.mic(1).corr, -5.0f);
    EXPECT_EQ(t.mic(1).ref, 1);
    EXPECT_EQ(t.mic(2).corr, 5.0f);
    EXPECT_EQ(t.mic(2).ref, 0);
    EXPECT_EQ(t.got.codes, levels(2, 1));
}

TEST(ConsistTester, NoInputReportsEveryChannelSilent)
{
    Scene s;
    Tester t(s);
    ASSERT_NE(t.t, nullptr);
    // Ends the test directly, since run() would feed the scene first. With no frames, a channel
    // gets its silent code once and no level code, unlike a zeroed channel in a real recording.
    ASSERT_EQ(ysp_consist_feed2(t.t, nullptr, 0, 1), 0);
    Codes want;
    for (int i = 1; i <= 8; ++i)
        want.insert({YSP_CONSIST_MIC_NIL, i});
    want.insert({YSP_CONSIST_SPK_NIL, 1});
    want.insert({YSP_CONSIST_SPK_NIL, 2});
    EXPECT_EQ(t.got.codes, want);
}

TEST(ConsistTester, MissingPlayedSignalRunsToTheEnd)
{
    // The first line leaves the key out, the second names a file that cannot be opened. Either way
    // the microphones are still judged against one another.
    for (const char *line : {"-", "playfn=/nonexistent/played.wav;"}) {
        Scene s;
        s.playfn_line = line;
        Tester t(s);
        ASSERT_NE(t.t, nullptr);
        t.run(s);
        EXPECT_EQ(t.got.codes, levels(8, 2)) << line;
        EXPECT_EQ(t.ref(1).corr, 0.0f); // against silence
    }
}

TEST(ConsistTester, BadFeedsAreRefused)
{
    Scene s;
    Tester t(s);
    ASSERT_NE(t.t, nullptr);
    // Null data is refused only together with a positive frame count; null with 0 frames is how
    // the end is signalled.
    EXPECT_EQ(ysp_consist_feed2(t.t, nullptr, 5, 0), -1);
    EXPECT_EQ(ysp_consist_feed2(t.t, s.played.data(), -1, 0), -1);
    // A refused feed must leave the buffer position where it was.
    EXPECT_EQ(t.t->bufs[0]->pos, 0);
}

/* Live heap bytes over every arena, so the workers' too. */
size_t live_bytes()
{
    return mallinfo2().uordblks;
}

TEST(ConsistTester, TwentyTestsInARowKeepTheHeapFlat)
{
    // One silent and one delayed microphone, so the repeated tests also pass through fault
    // reporting. One recording is 16000 * 10 * 2 = 320000 bytes, so even a single lost one exceeds
    // the slack allowed at the end.
    Scene s;
    s.mic(2).assign(s.frames, 0);
    s.mic(5) = copy_of(s.played, 400, 1.0, 3);
    Tester t(s);
    ASSERT_NE(t.t, nullptr);
    size_t after_two = 0;
    for (int k = 0; k < 20; ++k) {
        t.run(s);
        ASSERT_EQ(t.got.codes, (levels(8, 2) + Codes{{0, 2}, {0, 2}, {YSP_CONSIST_MIC_CORR, 5}})) << k;
        ysp_consist_reset(t.t);
        // The baseline is taken after the second test, when memory that is allocated once and kept
        // is already counted.
        if (k == 1)
            after_two = live_bytes();
    }
    // Checked only after the loop, so the twenty tests and their codes are still verified when the
    // heap cannot be measured.
    if (!alloc_count_works())
        GTEST_SKIP() << "the sanitizers own the heap; LeakSanitizer checks at exit";
    // Worker threads' arenas come and go with scheduling: allow their slack,
    // far below what one lost recording per test would add.
    EXPECT_LE(live_bytes(), after_two + 65536);
}

TEST(CpuPin, PinsTheCallingThreadAndReportsTheSet)
{
    std::vector<std::pair<int, std::string>> lines;
    // -2 is neither result checked for in these tests, so the 0 expected below must come from the
    // call.
    int ret = -2;
    cpu_set_t seen;
    // Pinning lasts for the life of a thread, so it is done on a short-lived one; the thread
    // running the tests keeps its own processors.
    std::thread th([&] {
        ret = jrn_cpu_pin(0, [](void *u, int kind, const char *text) {
            ((std::vector<std::pair<int, std::string>> *)u)->push_back({kind, text});
        }, &lines);
        // An id of 0 means the calling thread, so this has to run inside the thread, before it
        // ends.
        sched_getaffinity(0, sizeof(seen), &seen);
    });
    th.join();
    EXPECT_EQ(ret, 0);
    EXPECT_EQ(CPU_COUNT(&seen), 1);
    EXPECT_TRUE(CPU_ISSET(0, &seen));
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].first, JRN_CPU_COUNT);
    // Only the start is compared, since the number that follows depends on the machine.
    EXPECT_EQ(lines[0].second.rfind("cpu number=", 0), 0u);
    EXPECT_EQ(lines[1], std::make_pair((int)JRN_CPU_SET_HEAD,
                                       std::string("Set returned by pthread_getaffinity_np() contained:\n")));
    EXPECT_EQ(lines[2], std::make_pair((int)JRN_CPU_SET_ITEM, std::string("    CPU 0\n")));
}

TEST(CpuPin, AnEmptySetIsReportedAndTheThreadRunsOn)
{
    std::vector<int> kinds;
    int ret = 0;
    std::thread th([&] {
        // 4096 is past the 1024 processors a glibc cpu_set_t can hold, so no processor is
        // selected.
        ret = jrn_cpu_pin(4096, [](void *u, int kind, const char *) { ((std::vector<int> *)u)->push_back(kind); },
                          &kinds);
    });
    th.join();
    EXPECT_EQ(ret, -1);
    // Looks for the error among the reported kinds without fixing its place or what else is
    // reported.
    EXPECT_NE(std::find(kinds.begin(), kinds.end(), (int)JRN_CPU_SET_ERROR), kinds.end());
}

} // namespace

} // namespace consist_test
