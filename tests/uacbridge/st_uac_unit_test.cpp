/*
 * Checks the ST_UAC calls against the scripted PCM layer, so that errors, short transfers and
 * exact request sizes can be produced at will. A test fills a config record, opens a handle
 * through ST_UAC_Init, queues results in fake_pcm::state() and then compares both the return value
 * and what the fake logged. ProcFixture resets that shared state and points proc_root at a
 * temporary folder before each fixture test, which lets the card search read a made-up card list.
 * Messages on stdout and stderr are compared to the letter, so rewording one breaks a test.
 */
#include "proc_fixture.h"
#include "st_uac.h"

#include <gtest/gtest.h>
#include <stddef.h>
#include <string.h>

#include <functional>
#include <memory>
#include <vector>

namespace {

using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

// Callers fill this record by offset, so no field may move. card and device take bytes 0 and 1,
// two bytes of padding align flags at 4, and the eight 4-byte PCM fields run from 8 to 39, which
// gives 40 in all.
TEST(StUacLayout, ConfigRecordIsFortyBytesAsCallersLayItOut)
{
    const struct {
        const char *field;
        size_t offset, size, want_offset, want_size;
    } fields[] = {
        {"card", offsetof(ST_UAC_Config_t, card), sizeof(uint8_t), 0, 1},
        {"device", offsetof(ST_UAC_Config_t, device), sizeof(uint8_t), 1, 1},
        {"flags", offsetof(ST_UAC_Config_t, flags), sizeof(uint32_t), 4, 4},
        {"channels", offsetof(ST_UAC_Config_t, config.channels), sizeof(unsigned), 8, 4},
        {"rate", offsetof(ST_UAC_Config_t, config.rate), sizeof(unsigned), 12, 4},
        {"period_size", offsetof(ST_UAC_Config_t, config.period_size), sizeof(unsigned), 16, 4},
        {"period_count", offsetof(ST_UAC_Config_t, config.period_count), sizeof(unsigned), 20, 4},
        {"format", offsetof(ST_UAC_Config_t, config.format), sizeof(pcm_format), 24, 4},
        {"start", offsetof(ST_UAC_Config_t, config.start_threshold), sizeof(unsigned), 28, 4},
        {"stop", offsetof(ST_UAC_Config_t, config.stop_threshold), sizeof(unsigned), 32, 4},
        {"silence", offsetof(ST_UAC_Config_t, config.silence_threshold), sizeof(unsigned), 36, 4},
    };
    for (const auto &f : fields) {
        EXPECT_EQ(f.offset, f.want_offset) << f.field;
        EXPECT_EQ(f.size, f.want_size) << f.field;
    }
    EXPECT_EQ(sizeof(ST_UAC_Config_t), 40u);
    EXPECT_EQ(offsetof(ST_UAC_Handle_t, magic), 0u);
}

// Flags of 0 mean playback. Stereo at 16 bits makes a frame 4 bytes, so a period of 1024 frames is
// 4096 bytes; the sizes in the tests below rest on that.
ST_UAC_Config_t playback_config(uint8_t card = 0, uint8_t device = 0)
{
    ST_UAC_Config_t cfg{};
    cfg.card = card;
    cfg.device = device;
    ST_UAC_Config_m(&cfg, 0, 2, 48000, 1024, 4, 0);
    return cfg;
}

struct StUac : ProcFixture {
    // Uses EXPECT because the ASSERT macros cannot be used in a function that returns a value. h
    // stays null if init fails, so callers check it before going on.
    ST_UAC_Handle_t *open(const ST_UAC_Config_t &cfg)
    {
        ST_UAC_Handle_t *h = nullptr;
        EXPECT_EQ(ST_UAC_Init(&h, &cfg), 0);
        return h;
    }
};

TEST_F(StUac, InitHandsCardDeviceFlagsAndPcmConfigOverUnchanged)
{
    ST_UAC_Config_t cfg{};
    cfg.card = 3;
    cfg.device = 2;
    ST_UAC_Config_m(&cfg, PCM_IN | PCM_NONBLOCK, 1, 16000, 160, 7, 0);
    // ST_UAC_Config_m has just set this to 160 * 7 = 1120. An odd value put in afterwards shows
    // that init passes the threshold on and does not work it out again.
    cfg.config.stop_threshold = 12345;
    ST_UAC_Handle_t *h = open(cfg);
    ASSERT_NE(h, nullptr);
    const auto &o = fake_pcm::state().opens.at(0);
    EXPECT_EQ(o.card, 3u);
    EXPECT_EQ(o.device, 2u);
    EXPECT_EQ(o.flags, (unsigned)(PCM_IN | PCM_NONBLOCK));
    // The PCM part starts 8 bytes into the record and is 32 bytes long; comparing raw bytes covers
    // all its fields at once.
    EXPECT_EQ(memcmp(o.config, reinterpret_cast<const unsigned char *>(&cfg) + 8, 32), 0);
    // The tag is in the upper 16 bits; the lower half is left out of the comparison.
    EXPECT_EQ(h->magic & 0xFFFF0000u, 0xEFDA0000u);
    EXPECT_EQ(memcmp(h->config, &cfg, sizeof cfg), 0);
    EXPECT_EQ(ST_UAC_GetPcm_BufSize(h), 7 * 160);
    EXPECT_EQ(ST_UAC_Uninit(h), 0);
    EXPECT_EQ(fake_pcm::state().live, 0);
}

TEST_F(StUac, RefusedOpenReportsTheErrorAndLeavesNothing)
{
    fake_pcm::state().accept = [](const fake_pcm::Open &) { return false; };
    ST_UAC_Config_t cfg = playback_config();
    // A marker address that is never dereferenced: if init stored anything on failure, even null,
    // the check below would see it.
    ST_UAC_Handle_t *h = reinterpret_cast<ST_UAC_Handle_t *>(0x1);
    CaptureStderr();
    EXPECT_EQ(ST_UAC_Init(&h, &cfg), -1);
    EXPECT_EQ(GetCapturedStderr(), "ST_UAC_Init: refused by the fake \n");
    EXPECT_EQ(h, reinterpret_cast<ST_UAC_Handle_t *>(0x1));
    // The fake counts a refused stream as live until it is closed, so 0 means init closed it
    // before returning.
    EXPECT_EQ(fake_pcm::state().live, 0);
}

TEST_F(StUac, EveryHandleCallChecksTheMagic)
{
    // Name and call go together because the error line starts with the name of the function that
    // was called. The frames are empty: the handle has to be rejected before their data matters.
    const std::vector<std::pair<const char *, std::function<int(ST_UAC_Handle_t *)>>> calls = {
        {"ST_UAC_Uninit", [](ST_UAC_Handle_t *h) { return ST_UAC_Uninit(h); }},
        {"ST_UAC_GetPcm_BufSize", [](ST_UAC_Handle_t *h) { return ST_UAC_GetPcm_BufSize(h); }},
        {"ST_UAC_SendFrame",
         [](ST_UAC_Handle_t *h) {
             ST_UAC_Frame_t f{0, nullptr, 0};
             return ST_UAC_SendFrame(h, &f);
         }},
        {"ST_UAC_GetFrame",
         [](ST_UAC_Handle_t *h) {
             ST_UAC_Frame_t f{0, nullptr, 0};
             return ST_UAC_GetFrame(h, &f);
         }},
        {"ST_UAC_MmapSendFrame",
         [](ST_UAC_Handle_t *h) {
             ST_UAC_Frame_t f{0, nullptr, 0};
             return ST_UAC_MmapSendFrame(h, &f);
         }},
        {"ST_UAC_MmapGetFrame",
         [](ST_UAC_Handle_t *h) {
             ST_UAC_Frame_t f{0, nullptr, 0};
             return ST_UAC_MmapGetFrame(h, &f);
         }},
    };
    // The message prints the upper half of the tag found, then the one expected: 0x12345678 shows
    // as 12340000, and a null handle shows as 0. The two null pointers would be of no use to a
    // call that went past the check.
    ST_UAC_Handle_t forged{0x12345678u, nullptr, nullptr};
    for (const auto &c : calls) {
        CaptureStderr();
        EXPECT_EQ(c.second(&forged), -1) << c.first;
        EXPECT_EQ(GetCapturedStderr(), std::string(c.first) + ": magic: 12340000 efda0000\n");
        CaptureStderr();
        EXPECT_EQ(c.second(nullptr), -1) << c.first;
        EXPECT_EQ(GetCapturedStderr(), std::string(c.first) + ": magic: 0 efda0000\n");
    }
    // No rejected call may have reached the PCM layer.
    EXPECT_TRUE(fake_pcm::state().writes.empty() && fake_pcm::state().reads.empty());
}

TEST_F(StUac, SendWritesWholeFramesAndOnlyANegativeResultFails)
{
    ST_UAC_Handle_t *h = open(playback_config());
    ASSERT_NE(h, nullptr);
    auto &s = fake_pcm::state();
    // The first write fails, the second takes 3 of 1024 frames, and the third finds the queue
    // empty and takes them all. A short write still returns 0, so the caller is not told of it.
    s.write_results = {-EPIPE, 3};
    // 4099 bytes are 1024 frames of 4 bytes and 3 bytes over; the remainder is not sent.
    std::vector<char> data(4099, 'x');
    ST_UAC_Frame_t f{0, data.data(), 4099};
    EXPECT_EQ(ST_UAC_SendFrame(h, &f), -1);
    EXPECT_EQ(ST_UAC_SendFrame(h, &f), 0); /* short write */
    EXPECT_EQ(ST_UAC_SendFrame(h, &f), 0);
    EXPECT_EQ(s.writes, (std::vector<unsigned>{1024, 1024, 1024}));
    EXPECT_EQ(ST_UAC_Uninit(h), 0);
}

TEST_F(StUac, GetReadsOneBufferOverFrameSizeOrWhatFitsTheCallersBuffer)
{
    ST_UAC_Config_t cfg = playback_config();
    ST_UAC_Config_m(&cfg, PCM_IN, 2, 48000, 1024, 4, 0);
    ST_UAC_Handle_t *h = open(cfg);
    ASSERT_NE(h, nullptr);
    // bytes is the room in the caller's buffer on entry and the amount read on return. 0 or
    // anything above 4096 gives the full 1024 frames. 1001 is rounded down to 250 frames, so 1000
    // comes back. 3 bytes cannot hold one frame: the call fails without reading and leaves the
    // size alone.
    const struct {
        uint32_t bytes;
        int ret;
        unsigned frames_asked;
        uint32_t bytes_after;
    } cases[] = {
        {0, 0, 1024, 4096},     {4096, 0, 1024, 4096}, {100000, 0, 1024, 4096},
        {1000, 0, 250, 1000},   {1001, 0, 250, 1000},  {4, 0, 1, 4},
        {3, -1, 0, 3},
    };
    for (const auto &k : cases) {
        // The log builds up over the whole test, so it is emptied for each case to leave just that
        // case's request.
        fake_pcm::state().reads.clear();
        std::unique_ptr<char[]> buf(new char[k.bytes ? k.bytes : 4096]); /* exact size: ASan sees overruns */
        ST_UAC_Frame_t f{0, buf.get(), k.bytes};
        EXPECT_EQ(ST_UAC_GetFrame(h, &f), k.ret) << k.bytes;
        EXPECT_EQ(f.bytes, k.bytes_after) << k.bytes;
        if (k.frames_asked)
            EXPECT_EQ(fake_pcm::state().reads, std::vector<unsigned>{k.frames_asked}) << k.bytes;
        else
            EXPECT_TRUE(fake_pcm::state().reads.empty()) << k.bytes;
    }
    EXPECT_EQ(ST_UAC_Uninit(h), 0);
}

TEST_F(StUac, FailedReadKeepsTheHandleUsable)
{
    ST_UAC_Config_t cfg = playback_config();
    ST_UAC_Config_m(&cfg, PCM_IN, 2, 48000, 1024, 4, 0);
    ST_UAC_Handle_t *h = open(cfg);
    ASSERT_NE(h, nullptr);
    fake_pcm::state().read_results = {-EIO};
    std::vector<char> buf(4096);
    ST_UAC_Frame_t f{0, buf.data(), 0};
    EXPECT_EQ(ST_UAC_GetFrame(h, &f), -1);
    // The failed call must leave the size at 0, because the same frame is used again and 0 is what
    // asks for a full read.
    EXPECT_EQ(f.bytes, 0u);
    EXPECT_EQ(ST_UAC_GetFrame(h, &f), 0);
    EXPECT_EQ(f.bytes, 4096u);
    EXPECT_EQ((unsigned char)buf[4095], 0xA5);
    EXPECT_EQ(ST_UAC_Uninit(h), 0);
}

TEST_F(StUac, MappedPairMovesTheGivenBytes)
{
    // One playback handle serves both directions here, since the fake does not check the direction
    // of a mapped transfer.
    ST_UAC_Handle_t *h = open(playback_config());
    ASSERT_NE(h, nullptr);
    auto &s = fake_pcm::state();
    // One scripted failure for each direction; the second call of each finds its queue empty and
    // gets 0, the success value of mapped calls.
    s.write_results = {-EIO};
    s.read_results = {-EPIPE};
    std::vector<char> buf(1000, 'q');
    ST_UAC_Frame_t f{0, buf.data(), 1000};
    EXPECT_EQ(ST_UAC_MmapSendFrame(h, &f), -1);
    EXPECT_EQ(ST_UAC_MmapSendFrame(h, &f), 0);
    EXPECT_EQ(ST_UAC_MmapGetFrame(h, &f), -1);
    EXPECT_EQ(ST_UAC_MmapGetFrame(h, &f), 0);
    // Mapped sizes are passed on in bytes: 1000, not the 250 frames that ST_UAC_SendFrame would
    // ask for.
    EXPECT_EQ(s.writes, (std::vector<unsigned>{1000, 1000}));
    EXPECT_EQ(s.reads, (std::vector<unsigned>{1000, 1000}));
    EXPECT_EQ(ST_UAC_Uninit(h), 0);
}

// Card and device are set first because the call has no arguments for them and must not clear
// them. The three thresholds become the buffer size in frames, 1024 * 4 = 4096, and a format
// argument of 0 comes out as S16_LE.
TEST_F(StUac, ConfigMKeepsCardAndDeviceAndSetsThresholdsToTheBuffer)
{
    ST_UAC_Config_t cfg{};
    cfg.card = 5;
    cfg.device = 1;
    EXPECT_EQ(ST_UAC_Config_m(&cfg, PCM_IN, 2, 48000, 1024, 4, 0), 0);
    EXPECT_EQ(cfg.card, 5);
    EXPECT_EQ(cfg.device, 1);
    EXPECT_EQ(cfg.flags, (uint32_t)PCM_IN);
    EXPECT_EQ(cfg.config.channels, 2u);
    EXPECT_EQ(cfg.config.rate, 48000u);
    EXPECT_EQ(cfg.config.period_size, 1024u);
    EXPECT_EQ(cfg.config.period_count, 4u);
    EXPECT_EQ(cfg.config.format, PCM_FORMAT_S16_LE);
    EXPECT_EQ(cfg.config.start_threshold, 4096u);
    EXPECT_EQ(cfg.config.stop_threshold, 4096u);
    EXPECT_EQ(cfg.config.silence_threshold, 4096u);
}

// Laid out like /proc/asound/cards: two lines a card, with the number and the bracketed id on the
// first one.
const char two_cards[] = " 0 [audiocodec     ]: audiocodec - audiocodec\n"
                         "                      audiocodec\n"
                         " 1 [UAC1Gadget     ]: UAC1_Gadget - UAC1_Gadget\n"
                         "                      UAC1_Gadget 0\n";

TEST_F(StUac, ConfigFindsTheGadgetCardInTheCardList)
{
    // With no gadget or no file the call still returns 0, picks card 0 and prints nothing, so the
    // return value does not tell a caller whether a gadget was found. The last case starts its
    // line with 14 to catch a search that reads a single digit.
    const struct {
        const char *what;
        const char *cards; /* null: no file */
        int card;
        const char *printed;
    } cases[] = {
        {"gadget is card 1", two_cards, 1, "uac_config->card=1\n"},
        {"no gadget", " 0 [audiocodec     ]: audiocodec - audiocodec\n", 0, ""},
        {"no file", nullptr, 0, ""},
        {"first match wins", " 2 [UAC1Gadget     ]: a\n 3 [UAC1Gadget_1   ]: b\n", 2, "uac_config->card=2\n"},
        {"two digits", " 0 [x]: y\n14 [UAC1Gadget     ]: UAC1_Gadget\n", 14, "uac_config->card=14\n"},
    };
    for (const auto &k : cases) {
        if (k.cards)
            put("cards", k.cards);
        else
            remove("cards");
        ST_UAC_Config_t cfg;
        // Filling the record with 0x77 exposes any checked field the call leaves unwritten: card
        // would read 119 instead of 0.
        memset(&cfg, 0x77, sizeof cfg);
        CaptureStdout();
        EXPECT_EQ(ST_UAC_Config(&cfg, PCM_NONBLOCK, 2, 48000, 1024, 4, 0), 0) << k.what;
        EXPECT_EQ(GetCapturedStdout(), k.printed) << k.what;
        EXPECT_EQ(cfg.card, k.card) << k.what;
        EXPECT_EQ(cfg.device, 0) << k.what;
        EXPECT_EQ(cfg.flags, (uint32_t)PCM_NONBLOCK) << k.what;
        EXPECT_EQ(cfg.config.period_count, 4u) << k.what;
        // Unlike ST_UAC_Config_m, which sets 4096 for the same arguments, this call leaves the
        // three thresholds at 0.
        EXPECT_EQ(cfg.config.start_threshold, 0u) << k.what;
        EXPECT_EQ(cfg.config.stop_threshold, 0u) << k.what;
        EXPECT_EQ(cfg.config.silence_threshold, 0u) << k.what;
    }
}

} // namespace
