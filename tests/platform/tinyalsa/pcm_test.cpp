/*
 * Tests the PCM layer over alsa-lib in three ways: its binary layout and constants, real transfers
 * on cards backed by files, and error recovery with scripted device results. A transfer test opens
 * a stream, checks that it is ready, moves bytes and compares them with the card's file. A failed
 * open still yields a stream carrying an error text, so readiness is tested instead of null.
 * Scripted tests open through the real function table and then swap in their own, which must be
 * undone before the next open.
 */
#include "platform/tinyalsa/pcm_internal.h"
#include "tests/support/alsa_conf.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <stddef.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

namespace {

// A changed size stops the build. Two swapped fields would keep it at 32, so the offsets are
// tested as well.
static_assert(sizeof(struct pcm_config) == 32, "pcm_config is eight 32-bit fields");

TEST(PcmLayout, ConfigFieldsAreEightWordsInOrder)
{
    const struct {
        size_t offset;
        size_t expected;
    } fields[] = {
        {offsetof(pcm_config, channels), 0},        {offsetof(pcm_config, rate), 4},
        {offsetof(pcm_config, period_size), 8},     {offsetof(pcm_config, period_count), 12},
        {offsetof(pcm_config, format), 16},         {offsetof(pcm_config, start_threshold), 20},
        {offsetof(pcm_config, stop_threshold), 24}, {offsetof(pcm_config, silence_threshold), 28},
    };
    for (const auto &f : fields)
        EXPECT_EQ(f.offset, f.expected);
    EXPECT_EQ(sizeof(pcm_config), 32u);
    EXPECT_EQ(sizeof(enum pcm_format), 4u);
}

TEST(PcmLayout, FlagAndFormatValues)
{
    // Playback has no bit of its own: it is the absence of PCM_IN, and the option bits are
    // combined with either direction.
    EXPECT_EQ(PCM_OUT, 0);
    EXPECT_EQ(PCM_IN, 0x10000000);
    EXPECT_EQ(PCM_MMAP, 0x1);
    EXPECT_EQ(PCM_NOIRQ, 0x2);
    EXPECT_EQ(PCM_NORESTART, 0x4);
    EXPECT_EQ(PCM_MONOTONIC, 0x8);
    EXPECT_EQ(PCM_NONBLOCK, 0x10);
    const int formats[] = {PCM_FORMAT_INVALID, PCM_FORMAT_S16_LE, PCM_FORMAT_S32_LE, PCM_FORMAT_S8,
                           PCM_FORMAT_S24_LE,  PCM_FORMAT_S24_3LE, PCM_FORMAT_S16_BE, PCM_FORMAT_S24_BE,
                           PCM_FORMAT_S24_3BE, PCM_FORMAT_S32_BE, PCM_FORMAT_MAX};
    // The list starts at -1, so entry i must equal i - 1: PCM_FORMAT_S16_LE is 0 and
    // PCM_FORMAT_MAX is 9.
    for (int i = 0; i < (int)(sizeof formats / sizeof formats[0]); ++i)
        EXPECT_EQ(formats[i], i - 1);
}

// Streams whose open failed are closed here too, since they are not null.
struct PcmCloser {
    void operator()(struct pcm *p) const { pcm_close(p); }
};
using Pcm = std::unique_ptr<struct pcm, PcmCloser>;

pcm_config make_config(unsigned channels, unsigned period, unsigned count, pcm_format format = PCM_FORMAT_S16_LE)
{
    // Zeroes the thresholds, which asks the layer for its defaults.
    pcm_config c{};
    c.channels = channels;
    c.rate = 48000;
    c.period_size = period;
    c.period_count = count;
    c.format = format;
    return c;
}

// Without the i >> 8 term the bytes would repeat every 256, and a swapped or repeated block could
// go unseen. With seed 1, byte 0 is 17 and byte 256 is 18.
std::string pattern(size_t bytes, unsigned seed)
{
    std::string s(bytes, '\0');
    for (size_t i = 0; i < bytes; ++i)
        s[i] = (char)((i * 131 + seed * 17 + (i >> 8)) & 0xFF);
    return s;
}

/* Every test that reaches alsa-lib gets its own card files; alsa-lib's cached
 * global configuration is released after, so LeakSanitizer sees no leak. */
struct AlsaTest : ::testing::Test {
    ysp_test::AlsaCards cards;
    // A fatal failure here keeps the test body from running without cards.
    void SetUp() override { ASSERT_TRUE(cards.ok()); }
    // Runs after the test body's locals are gone, so its streams are closed before the
    // configuration is freed.
    void TearDown() override { snd_config_update_free_global(); }
};

TEST_F(AlsaTest, PlaybackBytesReachEachCardsOwnFile)
{
    pcm_config c = make_config(2, 256, 4);
    // A frame is 2 channels of 2 bytes, so three periods of 256 frames are 3072 bytes. Different
    // seeds and lengths reveal data that went to the wrong card.
    const std::string a = pattern(256 * 4 * 3, 1), b = pattern(256 * 4 * 2, 2);
    {
        Pcm p0(pcm_open(0, 0, PCM_OUT, &c)), p1(pcm_open(1, 0, PCM_OUT, &c));
        ASSERT_TRUE(pcm_is_ready(p0.get())) << pcm_get_error(p0.get());
        ASSERT_TRUE(pcm_is_ready(p1.get())) << pcm_get_error(p1.get());
        EXPECT_EQ(pcm_writei(p0.get(), a.data(), 256 * 3), 256 * 3);
        EXPECT_EQ(pcm_writei(p1.get(), b.data(), 256 * 2), 256 * 2);
    }
    // The inner scope has closed both streams by now, so the files are read after playback has
    // finished. A plain comparison keeps binary data out of a failure message.
    EXPECT_TRUE(cards.played(0, 0) == a);
    EXPECT_TRUE(cards.played(1, 0) == b);
}

TEST_F(AlsaTest, CaptureReturnsTheInputFileInOrder)
{
    const std::string in = pattern(4 * 1024 * 3, 3);
    ASSERT_TRUE(cards.set_capture(0, 0, in));
    pcm_config c = make_config(2, 1024, 4);
    Pcm p(pcm_open(0, 0, PCM_IN, &c));
    ASSERT_TRUE(pcm_is_ready(p.get())) << pcm_get_error(p.get());
    // The file holds three periods and the test reads two, so no read depends on what happens at
    // the end of the file.
    std::string got(in.size() - 4096, '\0');
    for (size_t at = 0; at < got.size(); at += 4096)
        ASSERT_EQ(pcm_readi(p.get(), &got[at], 1024), 1024);
    EXPECT_TRUE(got == in.substr(0, got.size()));
}

TEST_F(AlsaTest, MappedTransfersMoveBytesBothWays)
{
    const std::string in = pattern(4 * 512 * 2, 4);
    ASSERT_TRUE(cards.set_capture(2, 1, in));
    pcm_config c = make_config(2, 256, 4);
    {
        Pcm out(pcm_open(2, 1, PCM_OUT | PCM_MMAP, &c));
        ASSERT_TRUE(pcm_is_ready(out.get())) << pcm_get_error(out.get());
        // The mapped calls take a length in bytes and return 0 on success, while pcm_writei and
        // pcm_readi count frames both ways.
        EXPECT_EQ(pcm_mmap_write(out.get(), in.data(), (unsigned)in.size()), 0);
        // The stream has the mmap flag, so this refusal comes from the direction alone.
        EXPECT_EQ(pcm_mmap_read(out.get(), &std::string(16, '\0')[0], 16), -ENOSYS);
    }
    EXPECT_TRUE(cards.played(2, 1) == in);

    Pcm cap(pcm_open(2, 1, PCM_IN | PCM_MMAP, &c));
    ASSERT_TRUE(pcm_is_ready(cap.get())) << pcm_get_error(cap.get());
    std::string got(1024 * 4, '\0');
    EXPECT_EQ(pcm_mmap_read(cap.get(), &got[0], (unsigned)got.size()), 0);
    EXPECT_TRUE(got == in.substr(0, got.size()));
    EXPECT_EQ(pcm_mmap_write(cap.get(), got.data(), 16), -ENOSYS);
}

TEST_F(AlsaTest, MappedCallsNeedTheMmapFlag)
{
    ASSERT_TRUE(cards.set_capture(0, 0, pattern(8192, 5)));
    pcm_config c = make_config(2, 256, 4);
    char buf[64] = {};
    Pcm out(pcm_open(0, 0, PCM_OUT, &c)), in(pcm_open(0, 0, PCM_IN, &c));
    ASSERT_TRUE(pcm_is_ready(out.get()) && pcm_is_ready(in.get()));
    // Here the direction is right and only the flag is missing; the result is the same -ENOSYS.
    EXPECT_EQ(pcm_mmap_write(out.get(), buf, sizeof buf), -ENOSYS);
    EXPECT_EQ(pcm_mmap_read(in.get(), buf, sizeof buf), -ENOSYS);
}

TEST_F(AlsaTest, WrongDirectionIsRefused)
{
    ASSERT_TRUE(cards.set_capture(0, 0, pattern(8192, 5)));
    pcm_config c = make_config(2, 256, 4);
    char buf[64] = {};
    Pcm out(pcm_open(0, 0, PCM_OUT, &c)), in(pcm_open(0, 0, PCM_IN, &c));
    ASSERT_TRUE(pcm_is_ready(out.get()) && pcm_is_ready(in.get()));
    // Plain transfers in the wrong direction give -EINVAL, unlike the mapped calls with their
    // -ENOSYS.
    EXPECT_EQ(pcm_readi(out.get(), buf, 4), -EINVAL);
    EXPECT_EQ(pcm_writei(in.get(), buf, 4), -EINVAL);
}

TEST_F(AlsaTest, CaptureWithoutInputFileFailsTheOpen)
{
    pcm_config c = make_config(2, 256, 4);
    // No capture file was set for card 3, so the open has nothing to read from.
    Pcm p(pcm_open(3, 0, PCM_IN, &c));
    ASSERT_NE(p.get(), nullptr);
    EXPECT_FALSE(pcm_is_ready(p.get()));
    EXPECT_GT(strlen(pcm_get_error(p.get())), 0u);
    // The message must fit in 128 bytes with its terminator.
    EXPECT_LT(strlen(pcm_get_error(p.get())), 128u);
    char buf[16];
    // A stream that is not ready must answer a read with an error.
    EXPECT_LT(pcm_readi(p.get(), buf, 1), 0);
}

TEST_F(AlsaTest, ThresholdsInEffectAreReported)
{
    ASSERT_TRUE(cards.set_capture(0, 0, pattern(8192, 6)));
    // The buffer is 1024 * 4 = 4096 frames. For a zero threshold, playback starts at half a buffer
    // (2048) and stops at a whole one, while capture starts at 1 frame and stops at ten buffers
    // (40960). A silence threshold of 4096 is reported as 4095; the other nonzero values come back
    // unchanged.
    const struct {
        unsigned flags, start, stop, silence;
        unsigned want_start, want_stop, want_silence;
    } cases[] = {
        {PCM_OUT, 0, 0, 0, 2048, 4096, 0},
        {PCM_IN, 0, 0, 0, 1, 40960, 0},
        {PCM_OUT, 4096, 4096, 4096, 4096, 4096, 4095}, /* silence of a whole buffer */
        {PCM_IN, 4096, 4096, 4096, 4096, 4096, 4095},
        {PCM_OUT, 100, 200, 300, 100, 200, 300},
    };
    for (const auto &k : cases) {
        pcm_config c = make_config(2, 1024, 4);
        c.start_threshold = k.start;
        c.stop_threshold = k.stop;
        c.silence_threshold = k.silence;
        Pcm p(pcm_open(0, 0, k.flags, &c));
        ASSERT_TRUE(pcm_is_ready(p.get())) << pcm_get_error(p.get());
        const pcm_config *got = pcm_get_config(p.get());
        EXPECT_EQ(got->start_threshold, k.want_start) << k.flags;
        EXPECT_EQ(got->stop_threshold, k.want_stop) << k.flags;
        EXPECT_EQ(got->silence_threshold, k.want_silence) << k.flags;
        EXPECT_EQ(pcm_get_buffer_size(p.get()), 4096u);
        EXPECT_EQ(pcm_get_channels(p.get()), 2u);
        EXPECT_EQ(pcm_get_rate(p.get()), 48000u);
        EXPECT_EQ(pcm_get_format(p.get()), PCM_FORMAT_S16_LE);
    }
}

TEST_F(AlsaTest, FramesAndBytesFollowChannelsAndSampleWidth)
{
    const struct {
        unsigned channels;
        pcm_format format;
        unsigned bytes_per_sample;
    } cases[] = {
        {1, PCM_FORMAT_S16_LE, 2}, {2, PCM_FORMAT_S16_LE, 2}, {2, PCM_FORMAT_S32_LE, 4},
        {1, PCM_FORMAT_S8, 1},     {2, PCM_FORMAT_S24_3LE, 3},
    };
    for (const auto &k : cases) {
        pcm_config c = make_config(k.channels, 256, 4, k.format);
        Pcm p(pcm_open(0, 0, PCM_OUT, &c));
        ASSERT_TRUE(pcm_is_ready(p.get())) << pcm_get_error(p.get());
        const unsigned frame = k.channels * k.bytes_per_sample;
        EXPECT_EQ(pcm_format_to_bits(k.format), 8 * k.bytes_per_sample);
        EXPECT_EQ(pcm_frames_to_bytes(p.get(), 1000), 1000 * frame);
        // A partial frame is rounded away: for stereo S24_3LE a frame is 6 bytes, and 6005 bytes
        // give 1000 frames.
        EXPECT_EQ(pcm_bytes_to_frames(p.get(), 1000 * frame + frame - 1), 1000u);
    }
    // These 24-bit samples sit in 4-byte words, so the width is that of the storage; the packed
    // S24_3LE above gives 24.
    EXPECT_EQ(pcm_format_to_bits(PCM_FORMAT_S24_LE), 32u);
}

TEST_F(AlsaTest, MissingConfigurationIsNotReady)
{
    Pcm p(pcm_open(0, 0, PCM_OUT, nullptr));
    ASSERT_NE(p.get(), nullptr);
    EXPECT_FALSE(pcm_is_ready(p.get()));
    EXPECT_STRNE(pcm_get_error(p.get()), "");
}

/* Scripted device errors through the table every alsa-lib call goes through. */
struct Script {
    // Must hold at least one value before next() is called, because the index is clamped to size()
    // - 1.
    std::vector<snd_pcm_sframes_t> results; /* the last one repeats */
    int calls = 0;
    int prepares = 0;
    int open_error = 0;
    snd_pcm_sframes_t next()
    {
        snd_pcm_sframes_t r = results[std::min<size_t>(calls, results.size() - 1)];
        ++calls;
        return r;
    }
};
// The table holds plain functions with no context argument, so they reach the current test's
// script through this pointer, set in SetUp.
Script *script;

// Neither scripted transfer touches the device or the buffer; the caller sees only the next
// result.
snd_pcm_sframes_t scripted_write(snd_pcm_t *, const void *, snd_pcm_uframes_t) { return script->next(); }
snd_pcm_sframes_t scripted_read(snd_pcm_t *, void *, snd_pcm_uframes_t) { return script->next(); }
// Counts the call and still prepares the real device, so the stream's state stays genuine.
int counted_prepare(snd_pcm_t *h)
{
    ++script->prepares;
    return snd_pcm_prepare(h);
}
// Returns the scripted error and leaves the handle argument unset.
int failing_open(snd_pcm_t **, const char *, snd_pcm_stream_t, int) { return script->open_error; }

struct ScriptedAlsa : AlsaTest {
    Script s;
    // Starts as a copy of the real table, so entries that SetUp does not replace still reach
    // alsa-lib.
    tinyalsa::alsa_ops table = tinyalsa::alsa_lib;
    void SetUp() override
    {
        AlsaTest::SetUp();
        script = &s;
        table.writei = scripted_write;
        table.readi = scripted_read;
        table.prepare = counted_prepare;
        table.open = failing_open;
    }
    void TearDown() override
    {
        // The layer was given a pointer to a member of this fixture, so it must be taken back
        // before the fixture is destroyed.
        tinyalsa::set_alsa_ops(nullptr);
        AlsaTest::TearDown();
    }
    /* Opens through the real table, then swaps in the scripted one. */
    Pcm open(unsigned flags)
    {
        pcm_config c = make_config(2, 256, 4);
        Pcm p(pcm_open(0, 0, flags, &c));
        EXPECT_TRUE(pcm_is_ready(p.get())) << pcm_get_error(p.get());
        // The swap has to follow the open, since the scripted table refuses to open anything.
        tinyalsa::set_alsa_ops(&table);
        return p;
    }
};

TEST_F(ScriptedAlsa, TransfersRecoverFromXrunAndSuspend)
{
    // The reads are scripted, but a capture stream still needs a file before it can open.
    ASSERT_TRUE(cards.set_capture(0, 0, pattern(8192, 7)));
    const int bound = tinyalsa::max_restarts;
    // After the scripted results come the expected return value, transfer calls, prepares and xrun
    // count. Two xruns take three calls with a prepare between each pair. A lasting xrun takes the
    // first try plus bound restarts; the last failure is counted but not followed by a prepare. A
    // suspend is recovered in the same way without counting as an xrun.
    const struct {
        const char *what;
        unsigned flags;
        std::vector<snd_pcm_sframes_t> results;
        int want, calls, prepares, xruns;
    } cases[] = {
        {"xrun", 0, {-EPIPE, 64}, 64, 2, 1, 1},
        {"two xruns", 0, {-EPIPE, -EPIPE, 64}, 64, 3, 2, 2},
        {"xrun, no restart", PCM_NORESTART, {-EPIPE, 64}, -EPIPE, 1, 0, 1},
        {"suspend", 0, {-ESTRPIPE, 64}, 64, 2, 1, 0},
        {"would block", PCM_NONBLOCK, {-EAGAIN, 64}, -EAGAIN, 1, 0, 0},
        {"other error", 0, {-EIO, 64}, -EIO, 1, 0, 0},
        {"lasting xrun", 0, {-EPIPE}, -EPIPE, bound + 1, bound, bound + 1},
    };
    char buf[256 * 4] = {};
    for (unsigned dir : {(unsigned)PCM_OUT, (unsigned)PCM_IN}) {
        for (const auto &k : cases) {
            Pcm p = open(dir | k.flags);
            // Assigning in place resets the counters while the global pointer keeps pointing at s.
            s = Script{k.results};
            int got = dir == PCM_IN ? pcm_readi(p.get(), buf, 64) : pcm_writei(p.get(), buf, 64);
            // The real table must be back before p closes at the end of this round and before the
            // next round opens a stream.
            tinyalsa::set_alsa_ops(nullptr);
            EXPECT_EQ(got, k.want) << k.what << " dir " << dir;
            EXPECT_EQ(s.calls, k.calls) << k.what << " dir " << dir;
            EXPECT_EQ(s.prepares, k.prepares) << k.what << " dir " << dir;
            // The counter is a field of the stream itself, visible through the internal header.
            EXPECT_EQ(p->xruns, (unsigned)k.xruns) << k.what << " dir " << dir;
        }
    }
}

TEST_F(ScriptedAlsa, RefusedOpenLeavesAStreamThatIsNotReady)
{
    s.open_error = -EBUSY;
    // The table is swapped before the open this time, because the open itself must fail.
    tinyalsa::set_alsa_ops(&table);
    pcm_config c = make_config(2, 256, 4);
    Pcm p(pcm_open(1, 2, PCM_OUT, &c));
    EXPECT_FALSE(pcm_is_ready(p.get()));
    // The text must name the device, here card 1 and device 2, as well as the system's reason.
    EXPECT_NE(strstr(pcm_get_error(p.get()), "hw:1,2"), nullptr) << pcm_get_error(p.get());
    EXPECT_NE(strstr(pcm_get_error(p.get()), strerror(EBUSY)), nullptr) << pcm_get_error(p.get());
}

} // namespace
