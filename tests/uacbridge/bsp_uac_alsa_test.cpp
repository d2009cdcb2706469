/*
 * Runs the UAC calls against ALSA cards set up by a fixture, with no fake in between. Each test
 * loads capture data into a card, opens a pair, sends or reads known byte patterns and compares
 * them with what the card played or held. What was played is read after the pair is closed.
 */
#include "bsp_uac.h"
#include "tests/support/alsa_conf.h"

#include <alsa/asoundlib.h>
#include <gtest/gtest.h>

#include <string>

extern "C" int send_frames_from_c(const char *const *payloads, const uint32_t *sizes, int count);

namespace {

// 13 x i alone repeats every 256 bytes. The i >> 10 term shifts the pattern by one each 1024 bytes
// and the seed shifts it as a whole, so swapped or repeated blocks do not compare equal.
std::string pattern(size_t bytes, unsigned seed)
{
    std::string s(bytes, '\0');
    for (size_t i = 0; i < bytes; ++i)
        s[i] = (char)((i * 13 + seed * 71 + (i >> 10)) & 0xFF);
    return s;
}

/* There is no /proc/asound here, so the library's own pair is on card 0. */
struct BspAlsa : ::testing::Test {
    ysp_test::AlsaCards cards;
    void SetUp() override { ASSERT_TRUE(cards.ok()); }
    void TearDown() override
    {
        // Some tests leave the global pair open. It is closed before ALSA's cached configuration
        // is freed, so that the next test loads its own.
        BSP_UacDeinit();
        snd_config_update_free_global();
    }
};

TEST_F(BspAlsa, DescriptorsSentFromCReachTheCard)
{
    ASSERT_TRUE(cards.set_capture(0, 0, pattern(4096, 1)));
    ASSERT_EQ(BSP_UacInit(), 0);
    const std::string a = pattern(4096, 2), b = pattern(1024, 3), c = pattern(2048, 4);
    const char *payloads[] = {a.data(), b.data(), c.data()};
    const uint32_t sizes[] = {(uint32_t)a.size(), (uint32_t)b.size(), (uint32_t)c.size()};
    EXPECT_EQ(send_frames_from_c(payloads, sizes, 3), 0);
    EXPECT_EQ(BSP_UacDeinit(), 0);
    EXPECT_TRUE(cards.played(0, 0) == a + b + c);
}

TEST_F(BspAlsa, GetFrameReadsOnePeriodPerCall)
{
    const std::string in = pattern(4096 * 3, 5);
    ASSERT_TRUE(cards.set_capture(0, 0, in));
    ASSERT_EQ(BSP_UacInit(), 0);
    std::string got(4096 * 2, '\0');
    // One period is 1024 frames of two 16-bit channels, 4096 bytes. The second read must go on
    // where the first stopped.
    EXPECT_EQ(BSP_UacGetFrame(&got[0], 4096), 4096);
    EXPECT_EQ(BSP_UacGetFrame(&got[4096], 4096), 4096);
    EXPECT_TRUE(got == in.substr(0, got.size()));
}

TEST_F(BspAlsa, CallersPairsWriteToTheirOwnCard)
{
    ASSERT_TRUE(cards.set_capture(1, 0, pattern(4096 * 2, 6)));
    const std::string m = pattern(4096, 7), s = pattern(4096, 8);

    BSP_UacDev_t dev{};
    dev.card = 1;
    ASSERT_EQ(BSP_UacInit_m(&dev), 0);
    EXPECT_EQ(BSP_UacSendFrame_m(&dev, const_cast<char *>(m.data()), (uint32_t)m.size()), 0);
    EXPECT_EQ(BSP_UacDeinit_m(&dev), 0);
    EXPECT_TRUE(cards.played(1, 0) == m);

    BSP_UacStatus_t wanted = {2, 48000, 2, 48000}, actual = {};
    ASSERT_EQ(BSP_UacInit_s(&dev, &wanted, &actual), 0);
    EXPECT_EQ(actual.in_rate, 48000);
    EXPECT_EQ(BSP_UacSendFrame_m(&dev, const_cast<char *>(s.data()), (uint32_t)s.size()), 0);
    std::string got(4096, '\0');
    EXPECT_EQ(BSP_UacGetFrame_m(&dev, &got[0], 4096), 4096);
    EXPECT_EQ(BSP_UacDeinit_m(&dev), 0);
    EXPECT_TRUE(cards.played(1, 0) == s); /* each open starts the file afresh */
    // Card 0 stayed silent, so the caller's card number was used for both opens.
    EXPECT_EQ(cards.played(0, 0), "");
}

} // namespace
