/*
 * Checks the sample-rate converter wrapper against a fake converter that records its calls and can
 * be told what to return. Each test fills a record, passes it to the wrapper and compares return
 * values, the exact text on stdout and the calls that reached the fake. The fake's state is
 * global, so the fixture resets it before each test. The later tests cover blocks smaller than the
 * converter's output, where samples are carried from one call to the next and the oldest are
 * dropped once too many are held.
 */
#include "bsp_uac.h"
#include "fake_src.h"
#include "guarded_samples.h"

#include <gtest/gtest.h>

#include <stdint.h>

#include <array>
#include <string>
#include <vector>

namespace {

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

// The settings and call counts of the fake outlive a test, so they are cleared before each one
// starts.
struct Src : ::testing::Test {
    void SetUp() override { fake_src::reset(); }
};

// Value-initialisation leaves handle and work_buffer null, which is how the wrapper sees a record
// that was never set up. The default src_arg of 480 frames is 10 ms at 48 kHz.
BSP_UacSrc_t record(int in_rate, int out_rate, int channels, int src_arg = 480)
{
    BSP_UacSrc_t s{};
    s.in_rate = in_rate;
    s.out_rate = out_rate;
    s.channels = channels;
    s.src_arg = src_arg;
    return s;
}

// A rate is accepted when its whole kHz is 8, 16, 32 or 48, so 8000 to 8999 pass while 7999 and
// 9000 do not. The rows with several bad values fix the order of the checks: input rate, then
// output rate, then channels, with only the first failure printed.
TEST_F(Src, CheckRefusesRatesOutsideTheBandsAndOddChannels)
{
    const struct {
        int in_rate, out_rate, channels, ret;
        const char *printed;
    } cases[] = {
        {7999, 16000, 1, -1, "not support input rate\n"},  {8000, 16000, 1, 0, ""},
        {8999, 16000, 1, 0, ""},                           {9000, 16000, 1, -1, "not support input rate\n"},
        {44100, 16000, 1, -1, "not support input rate\n"}, {48999, 16000, 1, 0, ""},
        {49000, 16000, 1, -1, "not support input rate\n"}, {48000, 7999, 1, -1, "not support output rate\n"},
        {48000, 8000, 1, 0, ""},                           {48000, 8999, 1, 0, ""},
        {48000, 9000, 1, -1, "not support output rate\n"}, {48000, 44100, 1, -1, "not support output rate\n"},
        {48000, 48999, 1, 0, ""},                          {48000, 49000, 1, -1, "not support output rate\n"},
        {48000, 16000, 0, -1, "invalid channel!\n"},       {48000, 16000, 1, 0, ""},
        {48000, 16000, 2, 0, ""},                          {48000, 16000, 3, -1, "invalid channel!\n"},
        {44100, 44100, 3, -1, "not support input rate\n"}, /* input checked first */
        {48000, 44100, 3, -1, "not support output rate\n"},
    };
    for (const auto &k : cases) {
        BSP_UacSrc_t s = record(k.in_rate, k.out_rate, k.channels);
        // Stdout is captured anew for each case, so an accepted record must print nothing and a
        // refused one exactly one message.
        CaptureStdout();
        EXPECT_EQ(_BSP_UacSrcCheck(&s), k.ret) << k.in_rate << " " << k.out_rate << " " << k.channels;
        EXPECT_EQ(GetCapturedStdout(), k.printed) << k.in_rate << " " << k.out_rate << " " << k.channels;
    }
    CaptureStdout();
    EXPECT_EQ(_BSP_UacSrcCheck(nullptr), -1);
    EXPECT_EQ(GetCapturedStdout(), "null ptr!\n");
}

TEST_F(Src, ModeTableCoversTheTwelveDistinctPairs)
{
    const int khz[] = {8, 16, 32, 48};
    // Rows are input rates and columns output rates, both in the order of khz. Modes count along
    // the rows and skip the diagonal, where the rates are equal: 48 to 16 is row 3, column 1,
    // hence mode 10.
    const int want[4][4] = {{-1, 0, 1, 2}, {3, -1, 4, 5}, {6, 7, -1, 8}, {9, 10, 11, -1}};
    for (int i = 0; i < 4; ++i)
        for (int o = 0; o < 4; ++o) {
            CaptureStdout();
            EXPECT_EQ(_BSP_GetConvertMode(khz[i], khz[o]), want[i][o]) << khz[i] << "->" << khz[o];
            EXPECT_EQ(GetCapturedStdout(), want[i][o] < 0 ? "not support convert mode!\n" : "");
        }
    CaptureStdout();
    EXPECT_EQ(_BSP_GetConvertMode(44, 16), -1);
    EXPECT_EQ(GetCapturedStdout(), "not support convert mode!\n");
}

// Rates reach the converter in whole kHz by integer division. 8999 becomes 8, so 8999 to 48000 is
// mode 2, and 32999 becomes 32, so 16000 to 32999 is mode 4.
TEST_F(Src, InitHandsTheConverterItsArgumentsInItsOrder)
{
    const struct {
        int in_rate, out_rate, channels, src_arg, mode;
    } cases[] = {{48000, 16000, 1, 480, 10}, {8999, 48000, 2, 96, 2}, {16000, 32999, 2, 160, 4}};
    for (const auto &k : cases) {
        fake_src::reset();
        BSP_UacSrc_t s = record(k.in_rate, k.out_rate, k.channels, k.src_arg);
        ASSERT_EQ(BSP_UacSrcInit(&s), 0);
        const int in_khz = k.in_rate / 1000;
        const auto &f = fake_src::state();
        // The two converter calls take their values in different orders: the size query starts
        // with the mode and ends with the input kHz, while the init call starts with the input
        // kHz.
        EXPECT_EQ(f.size_calls, (std::vector<std::array<int, 4>>{{k.mode, k.channels, k.src_arg, in_khz}}));
        EXPECT_EQ(f.init_params, (std::vector<std::array<int, 5>>{{in_khz, k.mode, 1, k.channels, k.src_arg}}));
        ASSERT_EQ(f.init_buffers.size(), 1u);
        // The handle expected is 16 past the buffer seen by the init call, not the buffer itself,
        // so handle and work_buffer are not interchangeable.
        EXPECT_EQ(s.handle, f.init_buffers[0] + 16);
        EXPECT_EQ(BSP_UacSrcDeinit(&s), 0);
        EXPECT_EQ(s.handle, nullptr);
        EXPECT_EQ(s.work_buffer, nullptr);
        EXPECT_EQ(f.releases, 1);
    }
}

// Equal rates pass the range check and fail only at the mode lookup, while the other two rows fail
// in the check itself.
TEST_F(Src, InitStopsAtTheFirstFailedStep)
{
    const struct {
        int in_rate, out_rate, channels;
        const char *printed;
    } cases[] = {
        {16000, 16000, 1, "not support convert mode!\n"},
        {44100, 16000, 1, "not support input rate\n"},
        {48000, 16000, 5, "invalid channel!\n"},
    };
    for (const auto &k : cases) {
        BSP_UacSrc_t s = record(k.in_rate, k.out_rate, k.channels);
        CaptureStdout();
        EXPECT_EQ(BSP_UacSrcInit(&s), -1);
        EXPECT_EQ(GetCapturedStdout(), k.printed);
        EXPECT_EQ(s.work_buffer, nullptr);
    }
    // No size query was recorded, so every refusal above came before the converter was touched and
    // before there was a buffer to release.
    EXPECT_TRUE(fake_src::state().size_calls.empty());
    CaptureStdout();
    EXPECT_EQ(BSP_UacSrcInit(nullptr), -1);
    EXPECT_EQ(GetCapturedStdout(), "null ptr!\n");
}

// When the converter refuses, the wrapper has to give back the buffer it had allocated and leave
// both pointers null. Deinit on such a record succeeds without calling the converter's release,
// hence zero releases after 100 rounds.
TEST_F(Src, RefusedConverterLeavesNoWorkBuffer)
{
    fake_src::state().init_fails = true;
    for (int i = 0; i < 100; ++i) { /* under ASan a kept buffer is a leak */
        BSP_UacSrc_t s = record(48000, 16000, 1);
        CaptureStdout();
        EXPECT_EQ(BSP_UacSrcInit(&s), -1);
        EXPECT_EQ(GetCapturedStdout(), "IaaSrc init failed!\n");
        EXPECT_EQ(s.handle, nullptr);
        EXPECT_EQ(s.work_buffer, nullptr);
        EXPECT_EQ(BSP_UacSrcDeinit(&s), 0);
    }
    EXPECT_EQ(fake_src::state().releases, 0);
}

// The converter may still be using the buffer after a failed release, so the record keeps both
// pointers and Deinit can be called again.
TEST_F(Src, FailedReleaseKeepsTheBufferForALaterTry)
{
    BSP_UacSrc_t s = record(16000, 48000, 2, 160);
    ASSERT_EQ(BSP_UacSrcInit(&s), 0);
    char *buffer = s.work_buffer;
    // The converter's own error code is not passed on: -3 here comes back to the caller as -1.
    fake_src::state().release_result = -3;
    CaptureStdout();
    EXPECT_EQ(BSP_UacSrcDeinit(&s), -1);
    EXPECT_EQ(GetCapturedStdout(), "IaaSrc release failed!\n");
    EXPECT_EQ(s.work_buffer, buffer);
    EXPECT_NE(s.handle, nullptr);

    fake_src::state().release_result = 0;
    CaptureStdout();
    EXPECT_EQ(BSP_UacSrcDeinit(&s), 0);
    EXPECT_EQ(GetCapturedStdout(), "");
    EXPECT_EQ(s.handle, nullptr);
    EXPECT_EQ(s.work_buffer, nullptr);
    // The failed attempt counts too: one refused release and one that worked.
    EXPECT_EQ(fake_src::state().releases, 2);

    CaptureStdout();
    EXPECT_EQ(BSP_UacSrcDeinit(nullptr), -1);
    EXPECT_EQ(GetCapturedStdout(), "null ptr!\n");
}

/* A second set-up of a live record is refused and leaves the first
 * converter in place; after a release the record sets up again. */
TEST_F(Src, SetUpTwiceIsRefusedUntilReleased)
{
    BSP_UacSrc_t s = record(48000, 16000, 1);
    ASSERT_EQ(BSP_UacSrcInit(&s), 0);
    void *handle = s.handle;
    char *buffer = s.work_buffer;
    CaptureStdout();
    EXPECT_EQ(BSP_UacSrcInit(&s), -1);
    EXPECT_EQ(GetCapturedStdout(), "converter already set up!\n");
    EXPECT_EQ(s.handle, handle);
    EXPECT_EQ(s.work_buffer, buffer);
    // Still one init call, so the refusal came before the converter saw the second set-up.
    EXPECT_EQ(fake_src::state().init_params.size(), 1u);

    ASSERT_EQ(BSP_UacSrcDeinit(&s), 0);
    ASSERT_EQ(BSP_UacSrcInit(&s), 0);
    EXPECT_EQ(BSP_UacSrcDeinit(&s), 0);
    EXPECT_EQ(fake_src::state().releases, 2);
}

TEST_F(Src, ProcessReturnsTheConvertersCountAndRefusesMissingPieces)
{
    BSP_UacSrc_t s = record(48000, 16000, 2);
    // Sizes count samples, not frames: 480 stereo frames in make 960, and a third as many frames
    // out, 160, make 320.
    short in[960] = {}, out[320];
    CaptureStdout();
    EXPECT_EQ(BSP_UacSrcProcess(&s, in, out), -1); /* never set up */
    EXPECT_EQ(GetCapturedStdout(), "null input ptr!\n");
    ASSERT_EQ(BSP_UacSrcInit(&s), 0);

    EXPECT_EQ(BSP_UacSrcProcess(&s, in, out), 320);
    // A failed run is reported as -1, yet it did reach the converter, so runs counts it as the
    // second.
    fake_src::state().run_result = -1;
    EXPECT_EQ(BSP_UacSrcProcess(&s, in, out), -1);
    EXPECT_EQ(fake_src::state().runs, 2);

    const struct {
        BSP_UacSrc_t *src;
        const short *in;
        short *out;
    } nulls[] = {{nullptr, in, out}, {&s, nullptr, out}, {&s, in, nullptr}};
    for (const auto &k : nulls) {
        CaptureStdout();
        EXPECT_EQ(BSP_UacSrcProcess(k.src, k.in, k.out), -1);
        EXPECT_EQ(GetCapturedStdout(), "null input ptr!\n");
    }
    // The count has not moved: null arguments are refused before the converter runs.
    EXPECT_EQ(fake_src::state().runs, 2);
    EXPECT_EQ(BSP_UacSrcDeinit(&s), 0);
    CaptureStdout();
    EXPECT_EQ(BSP_UacSrcProcess(&s, in, out), -1); /* released */
    EXPECT_EQ(GetCapturedStdout(), "null input ptr!\n");
}

/* The capacity follows the converter's whole-kHz rates, and refuses what
 * BSP_UacSrcInit refuses before it reaches the converter. */
TEST_F(Src, OutCapacityInWholeKhzAndItsRefusals)
{
    // Capacity is src_arg times output kHz over input kHz, rounded up to a whole frame, times the
    // channels. For 8000 to 48999 with 7 frames that is 7 x 48 / 8 = 42 frames, or 84 samples. The
    // last row is refused because six times the largest int, in two channels, does not fit an int.
    const struct {
        int in_rate, out_rate, channels, src_arg, capacity;
        const char *printed;
    } cases[] = {
        {48000, 16000, 1, 480, 160, ""},
        {16999, 8000, 1, 480, 240, ""}, /* 226 from the rates in Hz */
        {8000, 48999, 2, 7, 84, ""},
        {32000, 48000, 2, 1, 4, ""},    /* ceil(1.5) frames */
        {48000, 8000, 1, 1, 1, ""},
        {16000, 16999, 1, 480, -1, "not support convert mode!\n"},
        {44100, 16000, 1, 480, -1, "not support input rate\n"},
        {48000, 7999, 1, 480, -1, "not support output rate\n"},
        {48000, 16000, 3, 480, -1, "invalid channel!\n"},
        {48000, 16000, 1, 0, -1, "invalid src_arg!\n"},
        {48000, 16000, 1, -480, -1, "invalid src_arg!\n"},
        {8000, 48000, 2, 2147483647, -1, "invalid src_arg!\n"},
    };
    for (const auto &k : cases) {
        BSP_UacSrc_t s = record(k.in_rate, k.out_rate, k.channels, k.src_arg);
        CaptureStdout();
        EXPECT_EQ(BSP_UacSrcOutCapacity(&s), k.capacity) << k.in_rate << " -> " << k.out_rate << ", " << k.src_arg;
        EXPECT_EQ(GetCapturedStdout(), k.printed) << k.in_rate << " -> " << k.out_rate << ", " << k.src_arg;
    }
    CaptureStdout();
    EXPECT_EQ(BSP_UacSrcOutCapacity(nullptr), -1);
    EXPECT_EQ(GetCapturedStdout(), "null ptr!\n");
    // The capacity is worked out from the record alone, with no call to the converter's size
    // query.
    EXPECT_TRUE(fake_src::state().size_calls.empty());
}

/* A block sized from the rates in Hz (226 for 16999 -> 8000 Hz at 480
 * frames) gets no more; the converter's 240 are handed out in order over
 * the next calls. Once more is held than one conversion makes, the oldest
 * go, said with their count. */
TEST_F(Src, OutputKeepsToTheBlockFromTheRatesInHzAndCarriesTheRest)
{
    BSP_UacSrc_t s = record(16999, 8000, 1);
    ASSERT_EQ(BSP_UacSrcInit(&s), 0);
    fake_src::state().run_count = 240;
    std::vector<short> in(480);
    // 480 x 8000 / 16999 is just under 226, so 226 is the block a caller gets by rounding up from
    // the rates in Hz.
    GuardedSamples out(226);
    ASSERT_TRUE(out.data());
    // The fake numbers its samples from 0 without gaps, so a lost, repeated or reordered sample
    // shows at the first index where the two differ.
    int expected = 0;
    for (int call = 0; call < 18; ++call) { /* held: 14 more a call, 238 before the 18th */
        CaptureStdout();
        ASSERT_EQ(BSP_UacSrcProcess(&s, in.data(), out.data()), 226) << call;
        EXPECT_EQ(GetCapturedStdout(), "");
        for (int i = 0; i < 226; ++i, ++expected)
            ASSERT_EQ(out.data()[i], (short)expected) << call << " " << i;
    }
    CaptureStdout();
    ASSERT_EQ(BSP_UacSrcProcess(&s, in.data(), out.data()), 226);
    EXPECT_EQ(GetCapturedStdout(), "converter ahead of its reader, oldest samples dropped: 12\n");
    // 18 calls handed out 18 x 226 = 4068 samples, so 4068 would come next. With 12 dropped, the
    // block starts at 4080.
    EXPECT_EQ(out.data()[0], (short)(expected + 252 - 240)); /* 252 held, room for 240 */
    // The gap lies only at the front: after the dropped samples the block runs on without a break.
    for (int i = 1; i < 226; ++i)
        EXPECT_EQ(out.data()[i], (short)(out.data()[0] + i));
    // The last call kept 240, added 240 and handed out 226, which leaves 254. Room for 240 means
    // 14 more are dropped, and the printed figure is the running total, 12 + 14 = 26.
    CaptureStdout();
    ASSERT_EQ(BSP_UacSrcProcess(&s, in.data(), out.data()), 226);
    EXPECT_EQ(GetCapturedStdout(), "converter ahead of its reader, oldest samples dropped: 26\n");
    EXPECT_EQ(BSP_UacSrcDeinit(&s), 0);
}

/* The same caller over many blocks: once a block's worth is held it loses
 * 14 of every 240 samples (5.8 %). The count is checked after every call
 * against what the converter made, less what the caller got, less what is
 * still held (the fake numbers its samples, so those held are the ones
 * after the last handed out). It is printed as it reaches 1, 2, 4, 8, ...
 * and read until the converter is released. */
TEST_F(Src, DroppedSamplesAreCountedAndPrintedAtPowersOfTwo)
{
    BSP_UacSrc_t s = record(16999, 8000, 1);
    ASSERT_EQ(BSP_UacSrcInit(&s), 0);
    EXPECT_EQ(BSP_UacSrcDropped(&s), 0);
    fake_src::state().run_count = 240;
    std::vector<short> in(480);
    GuardedSamples out(226);
    ASSERT_TRUE(out.data());
    const std::string said = "converter ahead of its reader, oldest samples dropped: ";
    long long made = 0, got = 0, lost = 0, lost_at_20 = 0;
    std::vector<long long> printed;
    for (int call = 0; call < 120; ++call) {
        CaptureStdout();
        const int n = BSP_UacSrcProcess(&s, in.data(), out.data());
        const std::string text = GetCapturedStdout();
        ASSERT_EQ(n, 226) << call;
        made += 240;
        got += n;
        // Subtraction in 16 bits stays right even if the sample numbers pass the range of short.
        // After the 18th call the next sample is 4320 and the last one handed out 4067, so 4320 -
        // 1 - 4067 = 252 are held and nothing is lost yet.
        const long long held = (uint16_t)((uint16_t)fake_src::state().next_sample - 1 - (uint16_t)out.data()[n - 1]);
        lost = made - got - held;
        ASSERT_EQ(BSP_UacSrcDropped(&s), lost) << call;
        // By the 20th call the carry is full and 26 samples are lost; from here on each call loses
        // the same 14, which the check after the loop relies on.
        if (call == 19)
            lost_at_20 = lost;
        if (!text.empty()) {
            ASSERT_EQ(text.compare(0, said.size(), said), 0) << text;
            printed.push_back(std::stoll(text.substr(said.size())));
        }
    }
    // The total runs 12, 26, 40, 54, 68 and on in steps of 14, and is printed when it reaches or
    // passes the next power of two. 54 stays silent because 40 had already passed 32 and 64 is not
    // reached until 68.
    EXPECT_EQ(printed, (std::vector<long long>{12, 26, 40, 68, 138, 264, 516, 1034}));
    EXPECT_EQ(lost - lost_at_20, 100 * 14); /* 5.8 % of the last 100 blocks */
    EXPECT_EQ(BSP_UacSrcDeinit(&s), 0);
    // Release ends the count: a released record gives -1 rather than the last total, so it has to
    // be read before Deinit.
    CaptureStdout();
    EXPECT_EQ(BSP_UacSrcDropped(&s), -1);
    EXPECT_EQ(BSP_UacSrcDropped(nullptr), -1);
    EXPECT_EQ(GetCapturedStdout(), "converter not set up!\nnull ptr!\n");
}

/* Where the rates in Hz allow more than the converter makes (8000 -> 8999
 * Hz), a call still writes no more than the capacity; a converter that
 * claims more than that is refused. */
TEST_F(Src, OutputNeverExceedsTheCapacity)
{
    // 480 frames from 8 to 16 kHz make 960 frames, or 1920 samples in stereo. The rates in Hz
    // would allow 1020 frames, or 2040 samples, so here the capacity is the smaller limit.
    BSP_UacSrc_t s = record(8000, 16999, 2);
    ASSERT_EQ(BSP_UacSrcInit(&s), 0);
    const int capacity = BSP_UacSrcOutCapacity(&s);
    ASSERT_EQ(capacity, 1920);
    std::vector<short> in(960);
    GuardedSamples out((size_t)capacity);
    ASSERT_TRUE(out.data());
    fake_src::state().run_count = capacity;
    EXPECT_EQ(BSP_UacSrcProcess(&s, in.data(), out.data()), capacity);
    EXPECT_EQ(out.data()[capacity - 1], (short)(capacity - 1));
    // One stereo frame over the capacity is enough to fail the call, and the message gives the
    // count the converter claimed.
    fake_src::state().run_count = capacity + 2;
    CaptureStdout();
    EXPECT_EQ(BSP_UacSrcProcess(&s, in.data(), out.data()), -1);
    EXPECT_EQ(GetCapturedStdout(), "IaaSrc run gave 1922 samples\n");
    EXPECT_EQ(BSP_UacSrcDeinit(&s), 0);
}

} // namespace
