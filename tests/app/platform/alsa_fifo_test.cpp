/*
 * Checks simulated ALSA cards in both directions. For capture, the device is opened first, then a
 * feeder writes seeded random bytes into the card's FIFO while the test reads them back period by
 * period and compares the two strings. For playback, different bytes go to two cards and each
 * card's file is compared with what was written. Both directions share one routine that sets the
 * hardware parameters.
 */
#include "tests/support/alsa_conf.h"

#include <alsa/asoundlib.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <random>
#include <string>

namespace alsa_fifo_test {

namespace {

const int kRate = 16000, kChannels = 10, kPeriods = 100;
// 16000 * 20 / 1000 gives 320 frames, and with 10 channels of 2 bytes a period is 6400 bytes.
const int kPeriodFrames = kRate * 20 / 1000;
const size_t kPeriodBytes = kPeriodFrames * kChannels * 2;

struct PcmClose {
    void operator()(snd_pcm_t *p) const { snd_pcm_close(p); }
};
using Pcm = std::unique_ptr<snd_pcm_t, PcmClose>;

/* Opened the way the daemon's capture does: 16-bit interleaved, a buffer of
 * four times the 20 ms read (or the device's maximum), a period near a quarter. */
Pcm open_pcm(const char *name, snd_pcm_stream_t dir, int rate, int channels)
{
    snd_pcm_t *h = nullptr;
    if (snd_pcm_open(&h, name, dir, 0) < 0)
        return nullptr;
    // From here the handle has an owner, so each early return below closes it.
    Pcm pcm(h);
    snd_pcm_hw_params_t *hw;
    snd_pcm_hw_params_alloca(&hw);
    unsigned r = rate, buffer_us = 0, period_us;
    int d = 0;
    if (snd_pcm_hw_params_any(h, hw) < 0 ||
        snd_pcm_hw_params_set_access(h, hw, SND_PCM_ACCESS_RW_INTERLEAVED) < 0 ||
        snd_pcm_hw_params_set_format(h, hw, SND_PCM_FORMAT_S16_LE) < 0 ||
        snd_pcm_hw_params_set_rate_near(h, hw, &r, nullptr) < 0 ||
        snd_pcm_hw_params_set_channels(h, hw, channels) < 0 ||
        snd_pcm_hw_params_get_buffer_time_max(hw, &buffer_us, &d) < 0)
        return nullptr;
    // The cap of 80000 us makes the period 20000 us, the length of one read. A device with a
    // smaller maximum keeps that, and its period shrinks with it.
    if (buffer_us > 20 * 4000)
        buffer_us = 20 * 4000;
    period_us = buffer_us / 4;
    if (snd_pcm_hw_params_set_period_time_near(h, hw, &period_us, nullptr) < 0 ||
        snd_pcm_hw_params_set_buffer_time_near(h, hw, &buffer_us, nullptr) < 0 ||
        snd_pcm_hw_params(h, hw) < 0 || snd_pcm_prepare(h) < 0)
        return nullptr;
    return pcm;
}

std::string scene_bytes(size_t n, unsigned seed)
{
    // A fixed seed gives the same bytes on each run, and random content makes a lost, repeated or
    // shifted period show up as a difference.
    std::mt19937 rng(seed);
    std::string s(n, 0);
    for (char &c : s)
        c = (char)(rng() & 0xff);
    return s;
}

/* Reads kPeriods periods of one period each, as the capture thread does. */
std::string capture(snd_pcm_t *pcm)
{
    std::string got;
    std::string buf(kPeriodBytes, 0);
    for (int i = 0; i < kPeriods; i++) {
        const snd_pcm_sframes_t n = snd_pcm_readi(pcm, &buf[0], kPeriodFrames);
        // A short read or a negative error code ends the loop. The result is then shorter than the
        // scene, so the caller's size check fails too.
        if (n != kPeriodFrames) {
            ADD_FAILURE() << "read " << i << " gave " << n;
            break;
        }
        got += buf;
    }
    return got;
}

class FifoCaptureThreaded : public ::testing::TestWithParam<double> {};

TEST_P(FifoCaptureThreaded, PeriodsReadBackByteIdentical)
{
    ysp_test::AlsaCards cards;
    ASSERT_TRUE(cards.ok());
    const int fd = cards.capture_fifo(1, 0);
    ASSERT_GE(fd, 0);
    // Opened before any data: the FIFO is held read-write, so this cannot block.
    alarm(30);
    Pcm pcm = open_pcm("hw:1,0", SND_PCM_STREAM_CAPTURE, kRate, kChannels);
    ASSERT_NE(pcm, nullptr);
    const std::string scene = scene_bytes(kPeriodBytes * kPeriods, 7);
    ysp_test::FifoFeeder feeder(fd, scene, kPeriodBytes, 20.0, GetParam());
    const std::string got = capture(pcm.get());
    // Cancels the alarm, which would have ended the process after 30 seconds had a read blocked.
    alarm(0);
    EXPECT_TRUE(feeder.join());
    ASSERT_EQ(got.size(), scene.size());
    size_t first = 0;
    // The first difference is searched for by hand so that a failure can name its period: byte
    // 13000 / 6400 lies in period 2.
    while (first < got.size() && got[first] == scene[first])
        first++;
    EXPECT_EQ(first, scene.size()) << "first difference in period " << first / kPeriodBytes;
}

// Real time, then as fast as the reader takes.
INSTANTIATE_TEST_SUITE_P(Paced, FifoCaptureThreaded, ::testing::Values(1.0, 0.0));

TEST(AlsaFiles, PlaybackCardsWriteSeparateFilesWithoutCaptureFile)
{
    ysp_test::AlsaCards cards;
    ASSERT_TRUE(cards.ok());
    // 640 bytes are 20 ms of mono sound. Lengths and seeds both differ, so files swapped between
    // the cards would be noticed.
    const std::string a = scene_bytes(640 * 4, 1), b = scene_bytes(640 * 6, 2);
    for (auto [card, bytes] : {std::pair<int, const std::string *>{0, &a}, {2, &b}}) {
        const std::string name = "hw:" + std::to_string(card) + ",0";
        Pcm pcm = open_pcm(name.c_str(), SND_PCM_STREAM_PLAYBACK, kRate, 1);
        ASSERT_NE(pcm, nullptr) << name;
        ASSERT_EQ(snd_pcm_writei(pcm.get(), bytes->data(), bytes->size() / 2),
                  (snd_pcm_sframes_t)(bytes->size() / 2));
        // Waits for the frames still buffered, so that the file is complete when it is compared
        // after the loop.
        snd_pcm_drain(pcm.get());
        EXPECT_NE(access(cards.in_path(card, 0).c_str(), F_OK), 0) << "no capture file needed";
    }
    EXPECT_EQ(cards.played(0, 0), a);
    EXPECT_EQ(cards.played(2, 0), b);
}

} // namespace

} // namespace alsa_fifo_test
