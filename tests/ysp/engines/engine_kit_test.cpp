/*
 * Checks a set of small engine helpers against literal tables or against formulas recomputed in
 * double inside the test. Most of it feeds boundary input on purpose (absent, empty, NaN, out of
 * range) and pins the exact fallback, so changing a rounding or clamping rule shows up as one
 * failing row. Settings reach the helpers as short configuration texts parsed into a CfgTree.
 * Levels and Queues own the C memory the helpers hand out and release it when the test scope ends.
 * The last test runs real transforms over several hops, where state carried between calls decides
 * the result.
 */
#include "ysp/engines/engine_kit.h"

#include <gtest/gtest.h>
#include <math.h>
#include <string.h>
#include <algorithm>
#include <string>
#include <vector>

#include "tests/support/alloc_count.h"
#include "tests/support/cfg_tree.h"
#include "tests/support/pack_writer.h"
#include "ysp/core/fft/drft.h"
#include "ysp/core/rbin2.h"

namespace engine_kit_test {

namespace {

using ysptest::CfgTree;

TEST(EngineKitValues, SwitchesAndNumbers)
{
    // (text or null for absent, exact-1 switch, lowest-bit switch) with both starting on.
    struct {
        // The two switches read the same text differently. "3" is not 1, so the exact switch is
        // off, but its lowest bit is set, so the odd one is on. "01" counts as 1 because the
        // number is compared and not the text. Starting both at 1 means a 0 can only come from the
        // text, while an absent key leaves the 1 alone.
        const char *text;
        int exact, odd;
    } cases[] = {{"1", 1, 1}, {"01", 1, 1}, {"2", 0, 0}, {"3", 0, 1}, {"-1", 0, 1}, {"0", 0, 0}, {nullptr, 1, 1},
                 // Past the int range the number saturates, as on the board: odd.
                 {"4294967296", 0, 1}, {"2147483648", 0, 1}};
    for (auto &c : cases) {
        // The absent case still parses a tree, one holding a different key, so it tests a missing
        // key and not a missing tree.
        CfgTree t(c.text ? std::string("s=") + c.text + ";" : std::string("other=1;"));
        ASSERT_EQ(t.ret, 0);
        EXPECT_EQ(ysp_cfg_value_switch(t.root, "s", 1), c.exact) << (c.text ? c.text : "absent");
        EXPECT_EQ(ysp_engine_cfg_odd(t.root, "s", 1), c.odd) << (c.text ? c.text : "absent");
    }
    // Integer text read into a float field, real text into an int field.
    CfgTree t("f=3; i=3.7; j=-2.9;");
    float f = 0;
    int i = 0, j = 0;
    ysp_cfg_value_float(t.root, "f", &f);
    // Real text is cut toward zero: 3.7 gives 3 and -2.9 gives -2, where rounding down would give
    // -3.
    ysp_cfg_value_int(t.root, "i", &i);
    ysp_cfg_value_int(t.root, "j", &j);
    EXPECT_EQ(f, 3.0f);
    EXPECT_EQ(i, 3);
    EXPECT_EQ(j, -2);
}

TEST(EngineKitValues, HzToBins)
{
    // The bin is hz * wins / rate cut to a whole number: 150 * 1024 / 16000 is 9.6 and gives 9,
    // not 10. 3500 Hz lands on 224 exactly.
    struct {
        float hz;
        int bin;
    } plain[] = {{150, 9}, {3500, 224}, {4000, 256}, {8000, 512}, {0, 0}};
    for (auto &c : plain) EXPECT_EQ(ysp_engine_hz_bin(c.hz, 1024, 16000), c.bin) << c.hz;
    // Band edges: first at least 1, last at most wins/2 - 2, both orders.
    EXPECT_EQ(ysp_engine_bin_first(ysp_engine_hz_pos(10, 1024, 16000)), 1);
    // 10 Hz falls at 0.64, which would be bin 0, so the lower edge is raised to 1.
    EXPECT_EQ(ysp_engine_bin_first(ysp_engine_hz_pos2(10, 1024, 16000)), 1);
    // 8000 Hz falls at 512, above the cap of 1024 / 2 - 2 = 510. With a 320 window the position is
    // 160 and the cap 158.
    EXPECT_EQ(ysp_engine_bin_last(ysp_engine_hz_pos(8000, 1024, 16000), 1024), 510);
    EXPECT_EQ(ysp_engine_bin_last(ysp_engine_hz_pos2(8000, 1024, 16000), 1024), 510);
    EXPECT_EQ(ysp_engine_bin_last(ysp_engine_hz_pos(8000, 320, 16000), 320), 158);
    // The first bin is cut down like the plain conversion: 300 * 512 / 16000 is 9.6 and the band
    // starts at 9, not 10.
    EXPECT_EQ(ysp_engine_bin_first(ysp_engine_hz_pos(300, 512, 16000)), 9);
    EXPECT_EQ(ysp_engine_bin_last(ysp_engine_hz_pos(3000, 512, 16000), 512), 96);
    // Absurd settings saturate instead of overflowing the conversion.
    EXPECT_EQ(ysp_engine_hz_bin(1e30f, 1024, 16000), 2147483647);
    // The lowest int is written as a subtraction because 2147483648 does not fit an int literal.
    // NaN has no nearest end to saturate to and gives 0.
    EXPECT_EQ(ysp_engine_hz_bin(-1e30f, 1024, 16000), -2147483647 - 1);
    EXPECT_EQ(ysp_engine_hz_bin(NAN, 1024, 16000), 0);
    EXPECT_EQ(ysp_engine_bin_first(ysp_engine_hz_pos(1e30f, 1024, 1)), 2147483647);
    // The upper edge is capped from above only, so an absurdly low frequency comes back as the
    // lowest int and not as bin 1.
    EXPECT_EQ(ysp_engine_bin_last(ysp_engine_hz_pos(-1e30f, 1024, 1), 1024), -2147483647 - 1);

    // The start is held within 0..nbin, then the end within start..nbin. A reversed 30..20
    // therefore becomes the empty 30..30, and 600..700 becomes the empty 513..513.
    struct {
        int s, e, nbin, rs, re;
    } ranges[] = {{-3, 600, 513, 0, 513}, {10, 20, 513, 10, 20}, {30, 20, 513, 30, 30}, {600, 700, 513, 513, 513}};
    for (auto &r : ranges) {
        int s = r.s, e = r.e;
        ysp_engine_bin_range(&s, &e, r.nbin);
        EXPECT_EQ(s, r.rs);
        EXPECT_EQ(e, r.re);
        // An empty range is all a loop from s to e would see.
        EXPECT_LE(e, r.nbin);
    }
}

// Holds one table per entry of ysp_engine_level_lists, with a single count for all the lists of a
// group. A list therefore can't have a length of its own: reading or filling it works on the count
// its sisters use.
struct Levels {
    // Null until a list is read or filled, so the destructor can free all entries even when load
    // stopped halfway.
    float *list[YSP_ENGINE_LEVEL_LISTS] = {};
    // Indexed by group, not by list. Zero means that no list has set the size yet.
    int count[3] = {};
    ~Levels()
    {
        for (float *l : list) free(l);
    }
    // Reads all the lists before filling any, because a fill needs the final count of its group.
    // In one pass, list 4 would get six defaults before gbias_level, list 5, had set the count to
    // four. Returns -1 at the first refusal, and the tables made so far stay with the struct.
    int load(ysp_local_cfg_t *s)
    {
        for (int i = 0; i < YSP_ENGINE_LEVEL_LISTS; ++i) {
            const ysp_engine_level_list_t *d = &ysp_engine_level_lists[i];
            // Passing the group's count lets the first list present set it and the later ones be
            // compared with it.
            if (ysp_engine_levels_read(s, d, &list[i], &count[d->group]) != 0) return -1;
        }
        for (int i = 0; i < YSP_ENGINE_LEVEL_LISTS; ++i) {
            const ysp_engine_level_list_t *d = &ysp_engine_level_lists[i];
            if (ysp_engine_levels_fill(d, &list[i], &count[d->group]) != 0) return -1;
        }
        return 0;
    }
    // Copies a table out using its group's count, so it is meant for use after a load that
    // returned 0.
    std::vector<float> get(int i) const { return std::vector<float>(list[i], list[i] + count[ysp_engine_level_lists[i].group]); }
};

TEST(EngineKitLevels, TablesFromListsAndDefaults)
{
    {
        Levels l;
        CfgTree t("x=1;");
        ASSERT_EQ(l.load(t.root), 0);
        // With no list in the configuration, all three groups fall back to six levels.
        EXPECT_EQ(l.count[0], 6);
        EXPECT_EQ(l.count[1], 6);
        EXPECT_EQ(l.count[2], 6);
        EXPECT_EQ(l.get(3), (std::vector<float>{6250, 12500, 25000, 50000, 100000, 200000}));
        EXPECT_EQ(l.get(2), (std::vector<float>{0.51f, 0.71f, 1.0f, 1.4f, 1.96f, 2.74f}));
    }
    {
        // Four gbias levels alone set the group; its sister gets the first four defaults.
        Levels l;
        CfgTree t("gbias_level=[0.1,0.2,0.3,0.4];");
        ASSERT_EQ(l.load(t.root), 0);
        // The count comes from the length of the list given, so a short list shortens the whole
        // group instead of being padded to six.
        EXPECT_EQ(l.count[1], 4);
        EXPECT_EQ(l.get(4), (std::vector<float>{0, -5, -15, -25}));
        EXPECT_EQ(l.get(5), (std::vector<float>{0.1f, 0.2f, 0.3f, 0.4f}));
    }
    {
        // Eight AGC levels: the sisters repeat their sixth default.
        Levels l;
        CfgTree t("jmmse_agc_level=[1,2,3,4,5,6,7,8];");
        ASSERT_EQ(l.load(t.root), 0);
        EXPECT_EQ(l.count[0], 8);
        EXPECT_EQ(l.get(3), (std::vector<float>{6250, 12500, 25000, 50000, 100000, 200000, 200000, 200000}));
        // Checks the same padding on another sister: the eighth entry repeats the sixth default,
        // 45.
        EXPECT_EQ(l.get(1).back(), 45.0f);
    }
    {
        // An empty list alone is no list: its group gets six levels of defaults.
        Levels l;
        CfgTree t("gbias_level=[];");
        ASSERT_EQ(l.load(t.root), 0);
        EXPECT_EQ(l.count[1], 6);
        EXPECT_EQ(l.get(5), (std::vector<float>{0, 0.5f, 0.8f, 0.9f, 0.95f, 1.0f}));
    }
    // A sister of another length, and an empty list after a count, are refused with the list's message.
    const char *bad[][2] = {{"jmmse_agc_level=[1,2,3]; gc_gain_level=[1,2];", "gc_gain_level size not match n_agc_level"},
                            {"jmmse_noise_suppress=[1]; gbias_level=[];", "gbias_level size not match n_ans_level"}};
    for (auto &b : bad) {
        Levels l;
        CfgTree t(b[0]);
        // The text itself must parse, so that the -1 below comes from the level rules and not from
        // the parser.
        ASSERT_EQ(t.ret, 0) << b[0];
        testing::internal::CaptureStdout();
        EXPECT_EQ(l.load(t.root), -1);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find(b[1]), std::string::npos) << out;
    }
}

TEST(EngineKitLevels, NearestClampAndOutputBound)
{
    const float gc[] = {6250, 12500, 25000, 50000, 100000, 200000};
    // Levels count from 1, and a tie goes to the lower one: 37500 is 12500 away from both 25000
    // and 50000 and gives level 3. 75000 is a tie as well and gives 4, while 75001 is nearer to
    // 100000 and gives 5. Values outside the table take its first or last level.
    struct {
        float v;
        int level;
    } near[] = {{50000, 4}, {37500, 3}, {0, 1}, {1e9f, 6}, {75000, 4}, {75001, 5}};
    for (auto &c : near) EXPECT_EQ(ysp_engine_level_nearest(gc, 6, c.v), c.level) << c.v;
    // With no levels to search the answer is still 1, the lowest valid level. The clamp below
    // agrees for a count of 0.
    EXPECT_EQ(ysp_engine_level_nearest(gc, 0, 5), 1);

    struct {
        int l, count, want;
    } clamp[] = {{0, 6, 1}, {-5, 6, 1}, {99, 6, 6}, {3, 6, 3}, {4, 0, 1}};
    for (auto &c : clamp) EXPECT_EQ(ysp_engine_level_clamp(c.l, c.count), c.want);

    // Level 1 stands for 75 dB and each step adds 3 dB, turned into an amplitude with 10^(dB /
    // 20). The steps end at level 6, so 7 to 9 give the same bound as 6.
    for (int l = 1; l <= 9; ++l) {
        int m = l < 6 ? l : 6;
        EXPECT_EQ(ysp_engine_max_out(l, 32700), (float)pow(10.0, (75.0 + 3.0 * (m - 1)) / 20.0)) << l;
    }
    // Level 6 is 75 + 15 = 90 dB, and 10^4.5 is 31622.777. The literal checks the result without
    // relying on the formula in the loop.
    EXPECT_EQ(ysp_engine_max_out(9, 32700), 31622.777f);
    // Level 0 and below choose no step, and the caller's own bound comes back unchanged.
    EXPECT_EQ(ysp_engine_max_out(0, 32700), 32700.0f);
    EXPECT_EQ(ysp_engine_max_out(-1, 1234), 1234.0f);
}

TEST(EngineKitChecks, RefuseWithOneLine)
{
    // With eight channels the valid indexes are 0 to 7, so 7 passes while 8 and -1 are refused.
    const int ok[] = {0, 3, 7}, bad[] = {0, 8}, neg[] = {-1};
    // The calls run while this array is being built, before any capture starts. That is why one
    // refusal is repeated further down to look at its message.
    struct {
        int got, want;
    } cases[] = {
        {ysp_engine_check_channels("mic_channel", ok, 3, 8), 0},
        {ysp_engine_check_channels("mic_channel", bad, 2, 8), -1},
        {ysp_engine_check_channels("sp_channel", neg, 1, 8), -1},
        {ysp_engine_check_counts(64, 10), 0},
        {ysp_engine_check_counts(65, 1), -1},
        {ysp_engine_check_counts(0, 1), -1},
        {ysp_engine_check_counts(2, 11), -1},
        {ysp_engine_check_same("bankfeat wins", 1024, 1024), 0},
        {ysp_engine_check_same("bankfeat wins", 512, 1024), -1},
        {ysp_engine_check_width("gainnet5", 42, 42), 0},
        {ysp_engine_check_width("gainnet5", 40, 42), -1},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) EXPECT_EQ(cases[i].got, cases[i].want) << i;
    testing::internal::CaptureStdout();
    ysp_engine_check_channels("mic_channel", bad, 2, 8);
    std::string out = testing::internal::GetCapturedStdout();
    // Rebuilds the line from the expected prefix and whatever follows the first colon, so only the
    // prefix is pinned. With no colon at all, find gives npos, npos + 1 wraps to 0, and the
    // comparison fails as it should.
    EXPECT_EQ(out, "ysp_engine_check_channels:" + out.substr(out.find(':') + 1));
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1);
}

TEST(EngineKitNumbers, SixteenBitsAndInverseLogistic)
{
    // Halves round upward, as in floor(x + 0.5): 0.5 gives 1, -0.5 gives 0 and -1.5 gives -1.
    // Values beyond 16 bits, infinities included, stop at the nearest end, and NaN gives 0.
    struct {
        float x;
        short s;
    } cases[] = {{32767.4f, 32767}, {32767.5f, 32767}, {-32768.5f, -32768}, {40000, 32767}, {-40000, -32768},
                 {NAN, 0},          {0.5f, 1},         {-0.5f, 0},          {-1.5f, -1},   {1.49f, 1},
                 {INFINITY, 32767}, {-INFINITY, -32768}};
    for (auto &c : cases) EXPECT_EQ(ysp_engine_to_short(c.x), c.s) << c.x;

    EXPECT_EQ(ysp_engine_mul_short(20000, 2), 32767);
    EXPECT_EQ(ysp_engine_mul_short(-20000, 2), -32768);
    EXPECT_EQ(ysp_engine_mul_short(-300, 3), -900);
    // The negative of -32768 is 32768, one more than a short can hold, so it saturates to 32767
    // instead of wrapping back to -32768.
    EXPECT_EQ(ysp_engine_mul_short(-32768, -1), 32767);

    // The function is log(1 / x - 1), which is infinite at 0 and 1. The results expected below
    // show the input held about 1e-6 away from both ends, and NaN must give something finite too.
    const float v[] = {0, 1e-7f, 0.5f, 0.9f, 1, NAN};
    for (float x : v) EXPECT_TRUE(std::isfinite(ysp_engine_inv_logistic(x))) << x;
    EXPECT_EQ(ysp_engine_inv_logistic(0.5f), 0.0);
    // 0.9f is widened as it stands because it differs from the double 0.9 by far more than the
    // tolerance of 1e-12.
    EXPECT_NEAR(ysp_engine_inv_logistic(0.9f), log(1.0 / (double)0.9f - 1.0), 1e-12);
    EXPECT_NEAR(ysp_engine_inv_logistic(0), log(1e6 - 1.0), 1e-9);
    EXPECT_NEAR(ysp_engine_inv_logistic(1), -log(1e6 - 1.0), 1e-6);
}

TEST(EngineKitNoise, OneDrawPerBinFromAReproducibleSequence)
{
    ysp_engine_rand_t r;
    ysp_engine_rand_reset(&r);
    // The sequence, written out: x = x * 1103515245 + 12345 mod 2^32, the low 31 bits.
    uint64_t x = 1;
    std::vector<uint32_t> seq;
    for (int i = 0; i < 8; ++i) {
        // The product stays below 2^63, so 64 bits hold it before the modulus. All 32 bits carry
        // over to the next step and only the value handed out is masked. The first one is
        // 1103515245 + 12345 = 1103527590.
        x = (x * 1103515245u + 12345u) % 4294967296u;
        seq.push_back((uint32_t)(x & 0x7fffffff));
    }
    for (int i = 0; i < 4; ++i) EXPECT_EQ(ysp_engine_rand_next(&r), seq[i]);

    ysp_engine_rand_reset(&r);
    ysp_complex_t out[6] = {};
    // Covers a gain below 1, exactly 1, zero and above 1 inside the range, with a zero gain on
    // both sides of it.
    const float gain[6] = {0, 0.5f, 1.0f, 0.0f, 2.0f, 0};
    ysp_engine_cnon_add(&r, out, gain, 1, 5, 3.0f);
    for (int k = 1; k < 5; ++k) {
        // Maps a 31-bit draw onto one full turn, as 2^31 * 2.9258362e-9 is about 6.2832.
        float phi = (float)seq[k - 1] * 2.9258362e-9f;
        float g = gain[k] * gain[k];
        // The noise makes up for what the gain removed. A gain of 0.5 leaves (1 - 0.25) * 3 =
        // 2.25, a gain of 0 the full 3, and a gain of 1 or more adds nothing.
        float w = g < 1 ? (1 - g) * 3.0f : 0;
        EXPECT_NEAR(out[k].a, w * cos((double)phi), 1e-6) << k;
        EXPECT_NEAR(out[k].b, w * sin((double)phi), 1e-6) << k;
    }
    // Bins 0 and 5 have a gain of 0 and would get full noise if the range 1..5 included them. The
    // end is exclusive.
    EXPECT_EQ(out[0].a, 0.0f);
    EXPECT_EQ(out[5].a, 0.0f);
    // Bins with a gain of 1 or more drew too: the next draw is the fifth.
    EXPECT_EQ(ysp_engine_rand_next(&r), seq[4]);
    ysp_engine_rand_reset(&r);
    EXPECT_EQ(ysp_engine_rand_next(&r), seq[0]);
}

TEST(EngineKitReport, LevelAndRatio)
{
    std::vector<ysp_complex_t> x(9);
    double sum = 0;
    for (int k = 0; k < 9; ++k) {
        x[k] = {(float)(k * 10 + 1), (float)(-k * 3)};
        // The first and last bins stay out of the sum. The others count twice, which is the factor
        // 2 below, since a real signal's spectrum has a mirror image of them.
        if (k >= 1 && k <= 7) sum += (double)x[k].a * x[k].a + (double)x[k].b * x[k].b;
    }
    EXPECT_NEAR(ysp_engine_band_level(x.data(), 9), sqrt(2 * sum), 1e-4);

    // 90.30899869919436 is 20 * log10(32768), so levels are in dB relative to 16-bit full scale,
    // and silence reads as amplitude 1 instead of minus infinity. For 100 in and 90 out the
    // difference is 10 and the ratio 20 * log10(90 / 10), about 19.1 dB.
    struct {
        float ein, e;
        double level, ratio;
    } cases[] = {
        {0, 0, -90.30899869919436, 0},         // nothing yet
        {0, 2.5f, 20 * log10(3.0) - 90.30899869919436, 0}, // first report: d is E truncated
        {0, 1.5f, 20 * log10(2.0) - 90.30899869919436, 20 * log10(2.0)},
        {100, 90, 20 * log10(90.0) - 90.30899869919436, 20 * log10(9.0)},
        {90.5f, 90, 20 * log10(90.0) - 90.30899869919436, 20 * log10(90e6)}, // d 0: 1e-6
        {32767, 32767, 20 * log10(32767.0) - 90.30899869919436, 20 * log10(32767e6)},
        {3e9f, 0, -90.30899869919436, 0},
    };
    for (auto &c : cases) {
        float level, ratio;
        ysp_engine_level_report(c.ein, c.e, &level, &ratio);
        EXPECT_FLOAT_EQ(level, (float)c.level) << c.ein << " " << c.e;
        EXPECT_FLOAT_EQ(ratio, (float)c.ratio) << c.ein << " " << c.e;
    }
}

// Owns n byte queues and reads them back as samples. pos counts bytes, so the end pointer is
// computed before the cast to short.
struct Queues {
    ysp_strbuf_t **q;
    int n;
    explicit Queues(int n) : q(ysp_strbufs_new(n)), n(n) {}
    ~Queues() { ysp_strbufs_delete(q, n); }
    std::vector<short> at(int i) const { return std::vector<short>((short *)q[i]->data, (short *)(q[i]->data + q[i]->pos)); }
};

TEST(EngineKitInput, SplitsInterleavedFramesAndRefusesBadInput)
{
    const int stride = 5, frames = 7;
    std::vector<short> pcm(stride * frames);
    for (int f = 0; f < frames; ++f)
        for (int c = 0; c < stride; ++c) pcm[f * stride + c] = (short)(100 * c + f);
    Queues qs(3);
    // Out of order and with gaps, so a split that ignored the channel map would fail. Each sample
    // is 100 * channel + frame and tells where it came from.
    const int chan[3] = {3, 0, 4};
    ASSERT_EQ(ysp_engine_split(qs.q, chan, 3, pcm.data(), frames, stride), 0);
    // A second call must append: queue 0 then holds 300 to 306 followed by 300 and 301.
    ASSERT_EQ(ysp_engine_split(qs.q, chan, 3, pcm.data(), 2, stride), 0);
    for (int i = 0; i < 3; ++i) {
        std::vector<short> want;
        for (int f = 0; f < frames; ++f) want.push_back((short)(100 * chan[i] + f));
        for (int f = 0; f < 2; ++f) want.push_back((short)(100 * chan[i] + f));
        EXPECT_EQ(qs.at(i), want) << i;
    }
    testing::internal::CaptureStdout();
    EXPECT_EQ(ysp_engine_split(qs.q, chan, 3, pcm.data(), -1, stride), -1);
    EXPECT_EQ(ysp_engine_split(qs.q, chan, 3, nullptr, 4, stride), -1);
    // 2^30 frames of five channels overflow an int, and the buffer holds just 35 samples, so the
    // refusal has to come before any sample is read.
    EXPECT_EQ(ysp_engine_split(qs.q, chan, 3, pcm.data(), 1 << 30, stride), -1);
    testing::internal::GetCapturedStdout();
    // A null buffer is accepted when there are no frames to read from it.
    EXPECT_EQ(ysp_engine_split(qs.q, chan, 3, nullptr, 0, stride), 0);
    // Still 7 + 2 samples, so the refused calls left no partial data in any queue.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(qs.at(i).size(), 9u);
}

// Once the queues hold a hop, feeding and popping allocates nothing.
TEST(EngineKitInput, NoAllocationOnceTheQueuesHoldAHop)
{
    if (!alloc_count_works()) GTEST_SKIP();
    const int stride = 5, frames = 7;
    std::vector<short> pcm(stride * frames, 1);
    Queues qs(3);
    const int chan[3] = {3, 0, 4};
    ASSERT_EQ(ysp_engine_split(qs.q, chan, 3, pcm.data(), frames, stride), 0);
    // Empties the queues after a first hop has made them grow. pos is passed because the pop takes
    // bytes.
    ysp_strbufs_pop(qs.q, 3, qs.q[0]->pos);
    long before = alloc_count();
    for (int round = 0; round < 50; ++round) {
        ASSERT_EQ(ysp_engine_split(qs.q, chan, 3, pcm.data(), frames, stride), 0);
        // Takes out the 7 samples of 2 bytes just added. Popping less would let the queues grow
        // and allocate in the end.
        ysp_strbufs_pop(qs.q, 3, frames * 2);
    }
    EXPECT_EQ(alloc_count(), before);
}

TEST(EngineKitCfg, RowsOfSixInFileOrder)
{
    CfgTree t("r={ a=[1,2,3,4,5,6]; five=[1,2,3,4,5]; s=7; sub={ x=[9,9,9,9,9,9]; }; b=[6,5,4,3,2,1];"
              " seven=[1,2,3,4,5,6,7]; a=[7,8,9,10,11,12]; c=[-1.5,0,0,0,0,2.25]; };"
              " top=[0,0,0,0,0,0];");
    ASSERT_EQ(t.ret, 0);
    float *rows = nullptr;
    // Starts at a value no count can have, so a call that forgot to set it would be noticed.
    int n = -1;
    ASSERT_EQ(ysp_engine_cfg_rows(t.section("r"), 6, &rows, &n), 0);
    // a written twice keeps its first place with its later value; the
    // sub-section's row and the ancestor's are not read.
    std::vector<float> got(rows, rows + 6 * n);
    // The rows belong to the caller. The pointer is left stale here, so the null expected from the
    // next call proves that it was written.
    free(rows);
    EXPECT_EQ(n, 3);
    EXPECT_EQ(got, (std::vector<float>{7, 8, 9, 10, 11, 12, 6, 5, 4, 3, 2, 1, -1.5f, 0, 0, 0, 0, 2.25f}));

    CfgTree none("r={ s=1; };");
    ASSERT_EQ(ysp_engine_cfg_rows(none.section("r"), 6, &rows, &n), 0);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(rows, nullptr);
    // A missing section counts as one without rows and is not an error.
    EXPECT_EQ(ysp_engine_cfg_rows(nullptr, 6, &rows, &n), 0);
}

// Model items are looked up by exact name, then by the name with its path
// normalised; normalising keeps a leading ".", so "./m.bin" and "m.bin" are
// different names.
TEST(EngineKitCfg, PackItemFoundUnderItsNormalisedName)
{
    std::string path = ysptest::write_temp_file(
        "kit_names.pack", ysptest::pack_bytes(2, {{"./cfg", "a=1;"}, {"m.bin", "model"}, {"./n.bin", "model 2"}}));
    ysp_rbin2_t *pack = ysp_rbin2_new();
    ASSERT_EQ(ysp_rbin2_read(pack, path.c_str()), 0);
    // The name asked for, then the stored name it should find, or null for none. "x/../m.bin"
    // reduces to "m.bin", while "n.bin" misses because the pack stores "./n.bin".
    const char *cases[][2] = {{"m.bin", "m.bin"},     {"x/../m.bin", "m.bin"},   {"m.bin/", "m.bin"},
                              {"./m.bin", nullptr},    {"./n.bin", "./n.bin"},    {".//n.bin", "./n.bin"},
                              {"./a/../n.bin", "./n.bin"}, {"n.bin", nullptr}};
    for (auto &c : cases) {
        ysp_rbin2_item_t *item = ysp_rbin2_get(pack, c[0], (int)strlen(c[0]));
        if (!c[1]) {
            EXPECT_EQ(item, nullptr) << c[0];
            continue;
        }
        ASSERT_NE(item, nullptr) << c[0];
        // Built from the item's length, so the test doesn't rely on a terminator after the name.
        EXPECT_EQ(std::string(item->name.data, item->name.len), c[1]);
        EXPECT_GT(item->offset, 0);
    }
    EXPECT_EQ(std::string(pack->path), path);
    ysp_rbin2_delete(pack);
}

// The engines' framing: sine analysis window, its overlap-add synthesis
// window, hop wins/2: the output is the input one hop late.
TEST(EngineKitFraming, AnalysisThenSynthesisGivesTheInputOneHopLate)
{
    for (int wins : {320, 512, 1024}) {
        const int hop = wins / 2, nbin = hop + 1, hops = 8;
        // prev and mem carry half a window from one hop to the next, so the short and the float
        // path each need their own pair. frame, spec and out are shared by both.
        std::vector<float> win(wins), syn(wins), frame(wins), prev(hop), prev_f(hop), mem(hop), mem_f(hop), out(hop);
        std::vector<ysp_complex_t> spec(nbin);
        // Squares of this window half a window apart add up to 1, as sin^2 + cos^2, which lets the
        // overlapped halves restore the input.
        for (int i = 0; i < wins; ++i) win[i] = (float)sin((i + 0.5) * M_PI / wins);
        ysp_drft_init_synthesis_window(syn.data(), win.data(), wins);
        ysp_drft_t *d = ysp_drft_new(wins);
        ASSERT_NE(d, nullptr);
        std::vector<short> in(hop * hops);
        for (size_t i = 0; i < in.size(); ++i) in[i] = (short)(240 * sin(0.05 * i) + 60 * cos(0.31 * i));
        std::vector<float> got, got_f;
        for (int h = 0; h < hops; ++h) {
            ysp_drft_frame_analysis2(d, frame.data(), prev.data(), spec.data(), in.data() + h * hop, wins, win.data());
            ysp_drft_frame_synthesis(d, frame.data(), mem.data(), spec.data(), out.data(), wins, syn.data());
            got.insert(got.end(), out.begin(), out.end());
            // The same samples as floats, so both analysis entry points must give the same output.
            std::vector<float> fin(in.begin() + h * hop, in.begin() + (h + 1) * hop);
            ysp_drft_frame_analysis(d, frame.data(), prev_f.data(), spec.data(), fin.data(), wins, win.data());
            ysp_drft_frame_synthesis(d, frame.data(), mem_f.data(), spec.data(), out.data(), wins, syn.data());
            got_f.insert(got_f.end(), out.begin(), out.end());
        }
        ysp_drft_delete(d);
        // The first hop of output has no earlier input behind it and is skipped. For a window of
        // 320, got[160] is compared with in[0].
        for (int i = hop; i < hop * hops; ++i) {
            ASSERT_NEAR(got[i], in[i - hop], 1e-3) << wins << " " << i;
            ASSERT_NEAR(got_f[i], in[i - hop], 1e-3) << wins << " " << i;
        }
    }
}

} // namespace

} // namespace engine_kit_test
