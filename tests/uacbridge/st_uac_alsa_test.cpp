/*
 * Runs the ST_UAC calls through the real alsa-lib, with the AlsaCards helper supplying what a card
 * captures and returning what was played on it. Each test builds a config record and passes it to
 * ST_UAC_Init; where that succeeds, the test moves frames, closes the handle and compares bytes
 * with a generated pattern. Playback is compared after ST_UAC_Uninit, once the stream is closed.
 */
#include "st_uac.h"
#include "tests/support/alsa_conf.h"

#include <alsa/asoundlib.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

// The i * 7 part repeats every 256 bytes, so on its own each 4096-byte period would look the same.
// i >> 9 adds 8 from one period to the next, which makes a repeated, lost or swapped period show
// up; seed sets the tests' data apart.
std::string pattern(size_t bytes, unsigned seed)
{
    std::string s(bytes, '\0');
    for (size_t i = 0; i < bytes; ++i)
        s[i] = (char)((i * 7 + seed * 31 + (i >> 9)) & 0xFF);
    return s;
}

struct StUacAlsa : ::testing::Test {
    ysp_test::AlsaCards cards;
    void SetUp() override { ASSERT_TRUE(cards.ok()); }
    // Drops the configuration alsa-lib caches for the whole process, so the next test does not
    // open its cards through this one's settings.
    void TearDown() override { snd_config_update_free_global(); }

    static ST_UAC_Config_t config(uint8_t card, uint32_t flags)
    {
        ST_UAC_Config_t cfg{};
        cfg.card = card;
        ST_UAC_Config_m(&cfg, flags, 2, 48000, 1024, 4, 0);
        return cfg;
    }
};

TEST_F(StUacAlsa, CaptureReadsOnePeriodPerCall)
{
    const std::string in = pattern(4096 * 3, 1);
    ASSERT_TRUE(cards.set_capture(0, 0, in));
    ST_UAC_Config_t cfg = config(0, PCM_IN);
    ST_UAC_Handle_t *h = nullptr;
    ASSERT_EQ(ST_UAC_Init(&h, &cfg), 0);
    // This 4096 counts frames, 1024 * 4 periods. The 4096 used below is bytes: one period of 1024
    // frames at 4 bytes each.
    EXPECT_EQ(ST_UAC_GetPcm_BufSize(h), 4096);
    std::string got(4096 * 2, '\0');
    for (int i = 0; i < 2; ++i) {
        // A size of 0 asks for the full read, and the call stores the number of bytes it
        // delivered.
        ST_UAC_Frame_t f{0, &got[4096 * i], 0};
        ASSERT_EQ(ST_UAC_GetFrame(h, &f), 0);
        EXPECT_EQ(f.bytes, 4096u);
    }
    EXPECT_TRUE(got == in.substr(0, got.size()));
    EXPECT_EQ(ST_UAC_Uninit(h), 0);
}

TEST_F(StUacAlsa, CaptureIntoASmallerBufferReadsOnlyWhatFits)
{
    const std::string in = pattern(4096 * 2, 2);
    ASSERT_TRUE(cards.set_capture(0, 0, in));
    ST_UAC_Config_t cfg = config(0, PCM_IN);
    ST_UAC_Handle_t *h = nullptr;
    ASSERT_EQ(ST_UAC_Init(&h, &cfg), 0);
    std::unique_ptr<char[]> small(new char[1000]);
    // 1000 bytes hold 250 whole frames, less than a period, so the read has to shrink to fit.
    ST_UAC_Frame_t f{0, small.get(), 1000};
    ASSERT_EQ(ST_UAC_GetFrame(h, &f), 0);
    EXPECT_EQ(f.bytes, 1000u);
    EXPECT_TRUE(std::string(small.get(), 1000) == in.substr(0, 1000));
    EXPECT_EQ(ST_UAC_Uninit(h), 0);
}

TEST_F(StUacAlsa, PlaybackReachesTheConfiguredCard)
{
    const std::string out = pattern(4096 * 5, 3);
    {
        ST_UAC_Config_t cfg = config(1, 0);
        ST_UAC_Handle_t *h = nullptr;
        ASSERT_EQ(ST_UAC_Init(&h, &cfg), 0);
        for (int i = 0; i < 5; ++i) {
            ST_UAC_Frame_t f{0, const_cast<char *>(&out[4096 * i]), 4096};
            ASSERT_EQ(ST_UAC_SendFrame(h, &f), 0);
        }
        EXPECT_EQ(ST_UAC_Uninit(h), 0);
    }
    EXPECT_TRUE(cards.played(1, 0) == out);
    // Silence on card 0 shows that the card number was used and not a default.
    EXPECT_EQ(cards.played(0, 0), "");
}

TEST_F(StUacAlsa, MappedPairMovesBytesBothWays)
{
    const std::string data = pattern(4096 * 2, 4);
    ASSERT_TRUE(cards.set_capture(0, 0, data));
    ST_UAC_Handle_t *out = nullptr, *in = nullptr;
    ST_UAC_Config_t co = config(0, PCM_MMAP), ci = config(0, PCM_IN | PCM_MMAP);
    ASSERT_EQ(ST_UAC_Init(&out, &co), 0);
    ASSERT_EQ(ST_UAC_Init(&in, &ci), 0);
    ST_UAC_Frame_t w{0, const_cast<char *>(data.data()), (uint32_t)data.size()};
    EXPECT_EQ(ST_UAC_MmapSendFrame(out, &w), 0);
    std::string got(4096, '\0');
    ST_UAC_Frame_t r{0, &got[0], 4096};
    EXPECT_EQ(ST_UAC_MmapGetFrame(in, &r), 0);
    EXPECT_TRUE(got == data.substr(0, 4096));
    EXPECT_EQ(ST_UAC_MmapGetFrame(out, &r), -1); /* wrong direction */
    EXPECT_EQ(ST_UAC_Uninit(out), 0);
    EXPECT_EQ(ST_UAC_Uninit(in), 0);
    EXPECT_TRUE(cards.played(0, 0) == data);
}

TEST_F(StUacAlsa, CaptureWithoutADeviceFailsInitWithAlsasReason)
{
    ST_UAC_Config_t cfg = config(4, PCM_IN);
    ST_UAC_Handle_t *h = nullptr;
    testing::internal::CaptureStderr();
    EXPECT_EQ(ST_UAC_Init(&h, &cfg), -1);
    /* alsa-lib writes its own line first */
    std::string all = testing::internal::GetCapturedStderr();
    auto at = all.find("ST_UAC_Init: ");
    ASSERT_NE(at, std::string::npos) << all;
    std::string err = all.substr(at);
    EXPECT_NE(err.find("hw:4,0"), std::string::npos) << err;
    EXPECT_EQ(err.substr(err.size() - 2), " \n") << err;
    // A failed init leaves the caller's pointer as it was, here null.
    EXPECT_EQ(h, nullptr);
}

} // namespace
