/*
 * Checks the UAC layer against a fake PCM device and a made-up proc directory: struct layout,
 * parsing of the card's stream status, and opening, moving data and closing. The fake logs each
 * open, close and write and can refuse chosen formats, which drives the fallback paths. Tests
 * write status files under the fixture's root, call the library and compare return values, printed
 * text and the log. The global pair belongs to the library and outlives a test, so the Pair
 * fixture closes it after each one.
 */
#include "bsp_uac.h"
#include "proc_fixture.h"

#include <gtest/gtest.h>
#include <string.h>

#include <set>
#include <string>
#include <tuple>
#include <vector>

namespace {

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

// Callers are compiled separately and pass these structs by value or by address, so a field that
// moves would make the library read the wrong bytes without a compile error.
TEST(BspUacLayout, FrameDescriptorHasDataAt8AndBytesAt84)
{
    EXPECT_EQ(sizeof(BSP_UacFrame_t), 88u);
    EXPECT_EQ(offsetof(BSP_UacFrame_t, data), 8u);
    EXPECT_EQ(offsetof(BSP_UacFrame_t, bytes), 84u);
    const struct {
        size_t offset, want;
    } status[] = {{offsetof(BSP_UacStatus_t, out_channels), 0},
                  {offsetof(BSP_UacStatus_t, out_rate), 4},
                  {offsetof(BSP_UacStatus_t, in_channels), 8},
                  {offsetof(BSP_UacStatus_t, in_rate), 12}};
    for (const auto &s : status)
        EXPECT_EQ(s.offset, s.want);
    EXPECT_EQ(offsetof(BSP_UacDev_t, card), 0u);
    EXPECT_EQ(offsetof(BSP_UacDev_t, device), 1u);
    EXPECT_EQ(offsetof(BSP_UacDev_t, inited), 4u);
}

// The key picks the rule: Channel takes 1 or 2, and Rate takes the bands starting at 8000, 16000,
// 32000 and 48000, each 1000 wide. A key with no rule passes whatever its value, as 12345 does for
// Format.
TEST(BspUacValue, ChannelsAndRatesAreCheckedOtherKeysAreNot)
{
    const struct {
        int value;
        const char *key;
        int want;
    } cases[] = {
        {0, "Channel", -1},    {1, "Channel", 0},     {2, "Channel", 0},    {3, "Channel", -1},
        {7999, "Rate", -1},    {8000, "Rate", 0},     {8999, "Rate", 0},    {9000, "Rate", -1},
        {16000, "Rate", 0},    {32999, "Rate", 0},    {44100, "Rate", -1},  {48000, "Rate", 0},
        {48999, "Rate", 0},    {49000, "Rate", -1},   {-8000, "Rate", -1},  {12345, "Format", 0},
    };
    for (const auto &k : cases)
        EXPECT_EQ(_BSP_UAC_CheckValue(k.value, k.key), k.want) << k.key << " " << k.value;
}

// Every accepted number overwrites the one before, and refused ones are skipped: 16000, 48000,
// 44100 leaves 48000. Eight numbers are looked at whether accepted or not, so a 16000 in eighth
// place counts and one in ninth does not. One too large for an int is skipped in the same way.
TEST(BspUacValue, TheLastAcceptedOfAtMostEightNumbersAfterTheKeyWins)
{
    const struct {
        const char *line, *key;
        int want;
    } cases[] = {
        {"    Channels: 2\n", "Channel", 2},
        {"    Rates: 16000, 48000, 44100\n", "Rate", 48000},
        {"    Rates: 44100\n", "Rate", -7},
        {"    Channel map: FL FR\n", "Channel", -7},
        {"5 Channels\n", "Channel", -7}, /* numbers before the key do not count */
        {"Rates: 1 2 3 4 5 6 7 16000\n", "Rate", 16000},
        {"Rates: 1 2 3 4 5 6 7 8 16000\n", "Rate", -7},
        {"Rates: 99999999999999999999 8000\n", "Rate", 8000},
        {"    Format: S16_LE\n", "Rate", -7},
    };
    for (const auto &k : cases) {
        // -7 is no valid channel count or rate, so finding it afterwards means that nothing was
        // stored.
        int value = -7;
        _BSP_UAC_GetValue(k.line, &value, k.key);
        EXPECT_EQ(value, k.want) << k.line;
    }
    int value = -7;
    // A line without the key is told apart by its return value, not only by the untouched output.
    EXPECT_EQ(_BSP_UAC_GetValue("Format: S16_LE", &value, "Rate"), -1);
}

// The numbers on the Interface, Altset and Endpoint lines must not be taken for settings, and the
// Channel map line contains the key Channel but no number.
const char typical_status[] = "USB Audio Gadget at usb\n"
                              "\n"
                              "Playback:\n"
                              "  Status: Stop\n"
                              "  Interface 1\n"
                              "    Altset 1\n"
                              "    Format: S16_LE\n"
                              "    Channels: 2\n"
                              "    Endpoint: 1 OUT (ASYNC)\n"
                              "    Rates: 48000\n"
                              "    Channel map: FL FR\n"
                              "\n"
                              "Capture:\n"
                              "  Status: Stop\n"
                              "  Interface 2\n"
                              "    Altset 1\n"
                              "    Format: S16_LE\n"
                              "    Channels: 1\n"
                              "    Endpoint: 2 IN (ASYNC)\n"
                              "    Rates: 16000\n";

struct StatusReader : ProcFixture {};

// Direction 1 reads the Playback stretches into the out fields and 0 the Capture stretches into
// the in fields. The fields asked for start at 0, so a 0 left in either one means nothing valid
// was found and the call fails. In the row with two playback stretches, channels come from the
// first and the rate from the second, while the 8000 under Capture between them is ignored.
TEST_F(StatusReader, ReadsEachDirectionFromItsOwnStretch)
{
    const struct {
        const char *what;
        const char *file;
        int direction, ret;
        BSP_UacStatus_t want;
        const char *printed;
    } cases[] = {
        {"typical, playback", typical_status, 1, 0, {2, 48000, -1, -1}, ""},
        {"typical, capture", typical_status, 0, 0, {-1, -1, 1, 16000}, ""},
        {"channel and rate lines", "Playback:\nChannels: 2\nRate: 48000\n", 1, 0, {2, 48000, -1, -1}, ""},
        {"44100 is refused", "Playback:\nChannels: 2\nRates: 44100\n", 1, -1, {2, 0, -1, -1},
         "Playback status not support!\n"},
        {"several rates", "Playback:\n Channels: 2\n Rates: 8000, 32000, 44100\n", 1, 0, {2, 32000, -1, -1}, ""},
        {"channel map only", "Playback:\n Channel map: FL FR\n Rates: 48000\n", 1, -1, {0, 48000, -1, -1},
         "Playback status not support!\n"},
        {"number past 31 characters",
         "Playback:\n Channels: 2\n    Rates:                      48000\n", 1, -1, {2, 0, -1, -1},
         "Playback status not support!\n"},
        {"nine numbers", "Capture:\n Channels: 1\nRates: 1 2 3 4 5 6 7 8 16000\n", 0, -1, {-1, -1, 1, 0},
         "Capture status not support!\n"},
        {"capture first, capture", "Capture:\n Channels: 1\n Rates: 16000\nPlayback:\n Channels: 2\n Rates: 48000\n",
         0, 0, {-1, -1, 2, 48000}, ""},
        {"capture first, playback", "Capture:\n Channels: 1\n Rates: 16000\nPlayback:\n Channels: 2\n Rates: 48000\n",
         1, 0, {2, 48000, -1, -1}, ""},
        {"every playback stretch", "Playback:\n Channels: 1\nCapture:\n Rates: 8000\nPlayback:\n Rates: 32000\n", 1, 0,
         {1, 32000, -1, -1}, ""},
        {"no capture heading", "Playback:\n Channels: 2\n Rates: 48000\n", 0, -1, {-1, -1, 0, 0},
         "Capture status not support!\n"},
    };
    for (const auto &k : cases) {
        put("card2/stream0", k.file);
        // -1 is never a result of parsing, so it shows that the fields of the other direction were
        // left alone.
        BSP_UacStatus_t got = {-1, -1, -1, -1};
        CaptureStdout();
        EXPECT_EQ(_BSP_UacGetCardStatus(k.direction, 2, &got), k.ret) << k.what;
        EXPECT_EQ(GetCapturedStdout(), k.printed) << k.what;
        EXPECT_EQ(got.out_channels, k.want.out_channels) << k.what;
        EXPECT_EQ(got.out_rate, k.want.out_rate) << k.what;
        EXPECT_EQ(got.in_channels, k.want.in_channels) << k.what;
        EXPECT_EQ(got.in_rate, k.want.in_rate) << k.what;
    }
}

// A file that cannot be opened leaves the caller's values as they were, unlike a file without
// usable values, which sets them to 0.
TEST_F(StatusReader, MissingFileIsReportedWithItsPath)
{
    BSP_UacStatus_t got = {5, 6, 7, 8};
    CaptureStdout();
    EXPECT_EQ(_BSP_UacGetCardStatus(1, 7, &got), -1);
    EXPECT_EQ(GetCapturedStdout(), "file " + root + "/card7/stream0 not exist!\n");
    EXPECT_EQ(got.out_channels, 5);
    EXPECT_EQ(got.in_rate, 8);
}

/* Describes one open for comparison: "out 2x48000/4" and the like. */
std::string describe(const fake_pcm::Open &o)
{
    // Direction rests on PCM_IN alone, so blocking and non-blocking playback both read as out.
    // Card and device are left out and need their own checks.
    return std::string(o.flags & PCM_IN ? "in " : "out ") + std::to_string(o.cfg().channels) + "x" +
           std::to_string(o.cfg().rate) + "/" + std::to_string(o.cfg().period_count);
}

std::vector<std::string> describe(const std::vector<fake_pcm::Open> &opens)
{
    std::vector<std::string> v;
    for (const auto &o : opens)
        v.push_back(describe(o));
    return v;
}

/* The fake device takes only the formats listed, e.g. "in 1x16000/2". */
void accept_only(std::set<std::string> formats)
{
    // The set is captured by value because the fake calls this function long after accept_only has
    // returned.
    fake_pcm::state().accept = [formats](const fake_pcm::Open &o) { return formats.count(describe(o)) > 0; };
}

// Closing goes first, while the fixture's fake device and files are still in place. Deinit with
// nothing open returns 0, so tests that close the pair themselves are not disturbed.
struct Pair : ProcFixture {
    void TearDown() override
    {
        BSP_UacDeinit();
        ProcFixture::TearDown();
    }
};

// The card number comes from the cards file, where the gadget is card 1 behind a codec. A second
// Init looks the card up and prints it again but opens nothing more.
TEST_F(Pair, GlobalPairOpensOnceOnTheGadgetCard)
{
    put("cards", " 0 [codec          ]: codec\n 1 [UAC1Gadget     ]: UAC1_Gadget\n");
    CaptureStdout();
    EXPECT_EQ(BSP_UacInit(), 0);
    EXPECT_EQ(BSP_UacInit(), 0);
    EXPECT_EQ(GetCapturedStdout(), "uac_config->card=1\nuac_config->card=1\n");
    const auto &s = fake_pcm::state();
    ASSERT_EQ(s.opens.size(), 2u);
    // Playback is opened first and does not block, unlike in a pair the caller owns.
    EXPECT_EQ(s.opens[0].flags, (unsigned)PCM_NONBLOCK);
    EXPECT_EQ(s.opens[1].flags, (unsigned)PCM_IN);
    for (const auto &o : s.opens) {
        EXPECT_EQ(o.card, 1u);
        EXPECT_EQ(o.cfg().channels, 2u);
        EXPECT_EQ(o.cfg().rate, 48000u);
        EXPECT_EQ(o.cfg().period_size, 1024u);
        EXPECT_EQ(o.cfg().period_count, 4u);
        EXPECT_EQ(o.cfg().start_threshold, 0u);
    }

    char payload[4096];
    memset(payload, 'p', sizeof payload);
    BSP_UacFrame_t frame;
    memset(&frame, 0xEE, sizeof frame); /* the library must read only data and bytes */
    frame.data = payload;
    frame.bytes = 4000;
    EXPECT_EQ(BSP_UacSendFrame(frame), 0);
    // The device counts frames: 4000 bytes at two channels of 2 bytes are 1000 frames.
    EXPECT_EQ(s.writes, std::vector<unsigned>{1000});
    EXPECT_EQ(s.written, std::string(4000, 'p'));

    std::vector<char> in(4096);
    // The size passed does not limit the read: even with 0 a full period of 1024 x 4 = 4096 bytes
    // is returned, so the buffer must hold one period.
    EXPECT_EQ(BSP_UacGetFrame(in.data(), 0), 4096);
    // A failed read gives 0 bytes, while -1 is what a pair without an open capture stream returns.
    fake_pcm::state().read_results = {-5};
    EXPECT_EQ(BSP_UacGetFrame(in.data(), 4096), 0);

    EXPECT_EQ(BSP_UacDeinit(), 0);
    EXPECT_EQ(describe(s.closes), (std::vector<std::string>{"out 2x48000/4", "in 2x48000/4"}));
    EXPECT_EQ(s.live, 0);
    // Closing twice is allowed, and sending after the close is refused rather than passed to the
    // device.
    EXPECT_EQ(BSP_UacDeinit(), 0);
    EXPECT_EQ(BSP_UacSendFrame(frame), -1);
}

// Both families refuse to move data on a pair that was never opened, yet closing such a pair
// succeeds. None of these calls may open a device on its own.
TEST_F(Pair, NothingMovesBeforeInit)
{
    char buf[64];
    BSP_UacFrame_t frame{};
    frame.data = buf;
    frame.bytes = sizeof buf;
    EXPECT_EQ(BSP_UacGetFrame(buf, sizeof buf), -1);
    EXPECT_EQ(BSP_UacSendFrame(frame), -1);
    BSP_UacDev_t dev{};
    EXPECT_EQ(BSP_UacGetFrame_m(&dev, buf, sizeof buf), -1);
    EXPECT_EQ(BSP_UacSendFrame_m(&dev, buf, sizeof buf), -1);
    EXPECT_EQ(BSP_UacDeinit_m(&dev), 0);
    EXPECT_TRUE(fake_pcm::state().opens.empty());
    EXPECT_EQ(BSP_UacInit_m(nullptr), -1);
    EXPECT_EQ(BSP_UacGetFrame_m(nullptr, buf, sizeof buf), -1);
}

// Capture is optional for the global pair: Init still returns 0 and sending works, so a caller
// learns of the missing capture only from the printed line or from GetFrame returning -1. The
// ffffffff is -1 printed in hex.
TEST_F(Pair, CaptureFailureKeepsPlayback)
{
    accept_only({"out 2x48000/4"});
    CaptureStdout();
    EXPECT_EQ(BSP_UacInit(), 0);
    EXPECT_EQ(GetCapturedStdout(), "ST_UAC_Init PCM_IN failed. s32Ret =ffffffff \n");
    char buf[4096] = {};
    EXPECT_EQ(BSP_UacGetFrame(buf, sizeof buf), -1);
    BSP_UacFrame_t frame{};
    frame.data = buf;
    frame.bytes = sizeof buf;
    EXPECT_EQ(BSP_UacSendFrame(frame), 0);
    EXPECT_EQ(BSP_UacDeinit(), 0);
    EXPECT_EQ(fake_pcm::state().live, 0);
}

// Playback is required. Its failure ends Init at once, so one open is logged and capture is not
// tried even though the device would accept it.
TEST_F(Pair, PlaybackFailureOpensNothing)
{
    accept_only({"in 2x48000/4"});
    CaptureStdout();
    EXPECT_EQ(BSP_UacInit(), -1);
    EXPECT_EQ(GetCapturedStdout(), "ST_UAC_Init PCM_OUT failed. s32Ret =ffffffff \n");
    EXPECT_EQ(fake_pcm::state().opens.size(), 1u);
    EXPECT_EQ(fake_pcm::state().live, 0);
    char buf[16];
    EXPECT_EQ(BSP_UacGetFrame(buf, sizeof buf), -1);
}

TEST_F(Pair, DeinitOrsBothResultsAndEachFamilyClosesInItsOrder)
{
    EXPECT_EQ(BSP_UacInit(), 0);
    BSP_UacDev_t dev{};
    dev.card = 3;
    dev.device = 1;
    EXPECT_EQ(BSP_UacInit_m(&dev), 0);
    auto &s = fake_pcm::state();
    s.closes.clear();

    ST_UAC_Handle_t *broken = dev.out_handle; /* Uninit refuses it and frees nothing */
    // A PCM that is not ready makes ST_UAC_Uninit refuse the handle, which lets one side of the
    // close fail while the other works.
    fake_pcm::set_ready(broken->pcm, false);
    CaptureStdout();
    EXPECT_EQ(BSP_UacDeinit_m(&dev), -1);
    const std::string said = GetCapturedStdout();
    EXPECT_NE(said.find("ST_UAC_Uninit PCM_OUT failed"), std::string::npos) << said;
    EXPECT_EQ(said.find("PCM_IN"), std::string::npos) << said;
    // The pair counts as closed although one handle is left, so another Deinit_m cannot be relied
    // on to free it. The test releases it directly at the end.
    EXPECT_EQ(dev.inited, 0);
    /* The refused handle is reported and kept; the closed one is cleared. */
    EXPECT_EQ(dev.out_handle, broken);
    EXPECT_EQ(dev.in_handle, nullptr);
    EXPECT_EQ(BSP_UacDeinit(), 0);
    // The first entry is the caller's capture stream. The other two are the global pair, which
    // closes playback before capture; the refused playback stream does not appear.
    EXPECT_EQ(describe(s.closes), (std::vector<std::string>{"in 2x48000/4", "out 2x48000/4", "in 2x48000/4"}));

    fake_pcm::set_ready(broken->pcm, true);
    EXPECT_EQ(ST_UAC_Uninit(broken), 0);
    EXPECT_EQ(s.live, 0);
}

// The cards file names card 1, but the caller's card 3 and device 1 are used and nothing is
// printed, so no lookup takes place.
TEST_F(Pair, CallersPairKeepsCardAndDeviceWithBlockingPlayback)
{
    put("cards", " 1 [UAC1Gadget     ]: UAC1_Gadget\n");
    BSP_UacDev_t dev{};
    dev.card = 3;
    dev.device = 1;
    CaptureStdout();
    EXPECT_EQ(BSP_UacInit_m(&dev), 0);
    EXPECT_EQ(BSP_UacInit_m(&dev), 0);
    EXPECT_EQ(GetCapturedStdout(), "");
    const auto &s = fake_pcm::state();
    ASSERT_EQ(s.opens.size(), 2u);
    // PCM_OUT without PCM_NONBLOCK means that a write waits for room instead of returning early.
    EXPECT_EQ(s.opens[0].flags, (unsigned)PCM_OUT);
    EXPECT_EQ(s.opens[1].flags, (unsigned)PCM_IN);
    for (const auto &o : s.opens) {
        EXPECT_EQ(o.card, 3u);
        EXPECT_EQ(o.device, 1u);
        // 4096 frames is the whole buffer, 4 periods of 1024, so playback starts by itself only
        // once the buffer is full. The global pair sets a start threshold of 0 instead.
        EXPECT_EQ(o.cfg().start_threshold, 4096u);
        EXPECT_EQ(o.cfg().stop_threshold, 4096u);
        EXPECT_EQ(o.cfg().silence_threshold, 4096u);
    }
    char buf[4096] = {};
    EXPECT_EQ(BSP_UacSendFrame_m(&dev, buf, 400), 0);
    EXPECT_EQ(BSP_UacGetFrame_m(&dev, buf, sizeof buf), 4096);
    EXPECT_EQ(BSP_UacDeinit_m(&dev), 0);
    EXPECT_EQ(s.live, 0);
}

// One scripted negotiation: what the caller wants, what the device and the status file offer, and
// the result. opens lists every attempt in order, refused ones included, while open_after lists
// only the streams still open when the call returns.
struct Negotiation {
    const char *what;
    BSP_UacStatus_t wanted;
    std::set<std::string> device_takes;
    const char *status;         /* card0/stream0, null: missing */
    const char *status_late;    /* written when the 1x16000 fallback is refused */
    int ret;
    BSP_UacStatus_t actual;
    std::vector<std::string> opens;
    std::vector<std::string> open_after; /* streams left open */
    const char *printed;        /* "@" stands for the status file's path */
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// Negotiation; without it a failing case would be printed as raw bytes.
void PrintTo(const Negotiation &n, std::ostream *os) { *os << n.what; }

// Each text gives the two directions different formats, so reading the wrong stretch would show up
// as a wrong open.
const char host_1x16000[] = "Playback:\n Channels: 2\n Rates: 48000\nCapture:\n Channels: 1\n Rates: 16000\n";
const char host_2x32000[] = "Playback:\n Channels: 1\n Rates: 16000\nCapture:\n Channels: 2\n Rates: 32000\n";

// Each stream is first tried as wanted, then as the status file says. Playback that still fails is
// given up and the call can succeed without it; 0 wanted channels skip it altogether. Capture must
// open: with no status file it is tried at 1x16000, and if that is refused the file is read once
// more. When capture fails for good, playback is closed too and the result is -1. The number after
// the slash is the period count, 2 at 1x16000 and 4 for the other formats here.
const Negotiation negotiations[] = {
    {"host chose 1x16000 for capture", {2, 48000, 2, 48000}, {"out 2x48000/4", "in 1x16000/2"}, host_1x16000,
     nullptr, 0, {2, 48000, 1, 16000}, {"out 2x48000/4", "in 2x48000/4", "in 1x16000/2"},
     {"out 2x48000/4", "in 1x16000/2"}, ""},
    {"wanted formats open", {2, 48000, 2, 48000}, {"out 2x48000/4", "in 2x48000/4"}, nullptr, nullptr, 0,
     {2, 48000, 2, 48000}, {"out 2x48000/4", "in 2x48000/4"}, {"out 2x48000/4", "in 2x48000/4"}, ""},
    {"no playback wanted", {0, 48000, 2, 48000}, {"in 2x48000/4"}, nullptr, nullptr, 0, {0, 48000, 2, 48000},
     {"in 2x48000/4"}, {"in 2x48000/4"}, ""},
    {"fallback opens", {2, 48000, 2, 48000}, {"out 2x48000/4", "in 1x16000/2"}, nullptr, nullptr, 0,
     {2, 48000, 1, 16000}, {"out 2x48000/4", "in 2x48000/4", "in 1x16000/2"},
     {"out 2x48000/4", "in 1x16000/2"}, "file @ not exist!\nST_UAC_Init PCM_IN Reconfig. s32Ret =0 \n"},
    {"fallback refused, no status again", {2, 48000, 2, 48000}, {"out 2x48000/4"}, nullptr, nullptr, -1,
     {2, 48000, 2, 48000}, {"out 2x48000/4", "in 2x48000/4", "in 1x16000/2"}, {},
     "file @ not exist!\nST_UAC_Init PCM_IN Reconfig. s32Ret =ffffffff \nfile @ not exist!\n"},
    {"fallback refused, status appears", {2, 48000, 2, 48000}, {"out 2x48000/4", "in 2x32000/4"}, nullptr,
     host_2x32000, 0, {2, 48000, 2, 32000}, {"out 2x48000/4", "in 2x48000/4", "in 1x16000/2", "in 2x32000/4"},
     {"out 2x48000/4", "in 2x32000/4"}, "file @ not exist!\nST_UAC_Init PCM_IN Reconfig. s32Ret =ffffffff \n"},
    {"host's capture refused too", {2, 48000, 2, 48000}, {"out 2x48000/4"}, host_2x32000, nullptr, -1,
     {2, 48000, 2, 32000}, {"out 2x48000/4", "in 2x48000/4", "in 2x32000/4"}, {},
     "ST_UAC_Init PCM_IN failed. s32Ret =ffffffff \n"},
    {"playback at the host's format", {2, 48000, 2, 32000}, {"out 1x16000/2", "in 2x32000/4"}, host_2x32000,
     nullptr, 0, {1, 16000, 2, 32000}, {"out 2x48000/4", "out 1x16000/2", "in 2x32000/4"},
     {"out 1x16000/2", "in 2x32000/4"}, ""},
    {"host's playback refused too", {2, 48000, 2, 32000}, {"in 2x32000/4"}, host_2x32000, nullptr, 0,
     {1, 16000, 2, 32000}, {"out 2x48000/4", "out 1x16000/2", "in 2x32000/4"}, {"in 2x32000/4"},
     "ST_UAC_Init PCM_OUT failed. s32Ret =ffffffff \n"},
    {"no playback status", {2, 48000, 2, 48000}, {"in 2x48000/4"}, nullptr, nullptr, 0, {2, 48000, 2, 48000},
     {"out 2x48000/4", "in 2x48000/4"}, {"in 2x48000/4"}, "file @ not exist!\n"},
};

struct Negotiated : ProcFixture, ::testing::WithParamInterface<Negotiation> {};

TEST_P(Negotiated, OpensWhatTheDeviceTakesAndReportsIt)
{
    const Negotiation &k = GetParam();
    accept_only(k.device_takes);
    if (k.status)
        put("card0/stream0", k.status);
    // The file has to appear after the 1x16000 refusal and before the second read. Writing it from
    // inside the refusal hits that moment without threads or waiting.
    if (k.status_late)
        fake_pcm::state().on_refuse = [&](const fake_pcm::Open &o) {
            if (describe(o) == "in 1x16000/2")
                put("card0/stream0", k.status_late);
        };
    BSP_UacDev_t dev{};
    // The -9 marks fields that were never written. The rows that return -1 expect real values too,
    // so actual is filled in on failure as well.
    BSP_UacStatus_t actual = {-9, -9, -9, -9};
    CaptureStdout();
    EXPECT_EQ(BSP_UacInit_s(&dev, &k.wanted, &actual), k.ret);
    std::string printed = GetCapturedStdout(), want = k.printed;
    // The path depends on the fixture's root, so it is filled in at run time. The loop ends only
    // because the inserted path has no @ of its own.
    for (size_t at; (at = want.find('@')) != std::string::npos;)
        want.replace(at, 1, root + "/card0/stream0");
    EXPECT_EQ(printed, want);
    EXPECT_EQ(actual.out_channels, k.actual.out_channels);
    EXPECT_EQ(actual.out_rate, k.actual.out_rate);
    EXPECT_EQ(actual.in_channels, k.actual.in_channels);
    EXPECT_EQ(actual.in_rate, k.actual.in_rate);

    const auto &s = fake_pcm::state();
    EXPECT_EQ(describe(s.opens), k.opens);
    for (const auto &o : s.opens) {
        EXPECT_EQ(o.cfg().period_size, 1024u);
        // The threshold follows the period count of each attempt: 2048 frames at 1x16000 and 4096
        // with four periods.
        EXPECT_EQ(o.cfg().start_threshold, 1024u * o.cfg().period_count);
    }
    EXPECT_EQ(s.live, (int)k.open_after.size());
    EXPECT_EQ(dev.inited, k.ret == 0);
    bool playback_open = false;
    for (const auto &o : k.open_after)
        playback_open |= o.rfind("out", 0) == 0;
    // Success does not promise playback, so out_handle has to be null when that stream was given
    // up, and sending then returns -1.
    EXPECT_EQ(dev.out_handle != nullptr, playback_open);
    char buf[4096] = {};
    EXPECT_EQ(BSP_UacSendFrame_m(&dev, buf, 4), dev.out_handle ? 0 : -1);
    // Closing returns 0 after a failed negotiation as well, and no stream may be left open in
    // either case.
    EXPECT_EQ(BSP_UacDeinit_m(&dev), 0);
    EXPECT_EQ(s.live, 0);
}

INSTANTIATE_TEST_SUITE_P(Branches, Negotiated, ::testing::ValuesIn(negotiations),
                         [](const ::testing::TestParamInfo<Negotiation> &i) {
                             std::string n = i.param.what;
                             // GoogleTest allows only letters, digits and underscores in these
                             // names, so "wanted formats open" becomes wanted_formats_open. The
                             // texts must still differ after this change, because names have to be
                             // unique.
                             for (char &c : n)
                                 if (!isalnum((unsigned char)c))
                                     c = '_';
                             return n;
                         });

// Init_s on an open pair returns 0 without opening or negotiating again, and does not fill in
// actual. A caller that needs the format has to keep it from the first call. A null argument gives
// -1 even while the pair is open.
TEST_F(Pair, NegotiatedPairAlreadyOpenLeavesActualAlone)
{
    BSP_UacDev_t dev{};
    BSP_UacStatus_t wanted = {2, 48000, 2, 48000}, actual = {};
    ASSERT_EQ(BSP_UacInit_s(&dev, &wanted, &actual), 0);
    BSP_UacStatus_t untouched = {-3, -3, -3, -3};
    EXPECT_EQ(BSP_UacInit_s(&dev, &wanted, &untouched), 0);
    EXPECT_EQ(untouched.out_channels, -3);
    EXPECT_EQ(untouched.in_rate, -3);
    EXPECT_EQ(fake_pcm::state().opens.size(), 2u);
    EXPECT_EQ(BSP_UacInit_s(nullptr, &wanted, &actual), -1);
    EXPECT_EQ(BSP_UacInit_s(&dev, nullptr, &actual), -1);
    EXPECT_EQ(BSP_UacInit_s(&dev, &wanted, nullptr), -1);
    EXPECT_EQ(BSP_UacDeinit_m(&dev), 0);
}

// The device takes playback but no capture format, so the first call opens playback and has to
// close it again before it returns -1.
TEST_F(Pair, FailedNegotiationLeavesNothingOpenAndCanBeRetried)
{
    accept_only({"out 2x48000/4"});
    BSP_UacDev_t dev{};
    BSP_UacStatus_t wanted = {2, 48000, 2, 48000}, actual;
    CaptureStdout();
    EXPECT_EQ(BSP_UacInit_s(&dev, &wanted, &actual), -1);
    GetCapturedStdout();
    EXPECT_EQ(fake_pcm::state().live, 0);
    EXPECT_EQ(dev.out_handle, nullptr);

    accept_only({"out 2x48000/4", "in 2x48000/4"});
    // With the log cleared, only the second attempt is compared. Playback appears in it again,
    // which shows that the retry started from nothing and did not reuse a stream.
    fake_pcm::state().opens.clear();
    EXPECT_EQ(BSP_UacInit_s(&dev, &wanted, &actual), 0);
    EXPECT_EQ(describe(fake_pcm::state().opens), (std::vector<std::string>{"out 2x48000/4", "in 2x48000/4"}));
    EXPECT_EQ(BSP_UacDeinit_m(&dev), 0);
    EXPECT_EQ(fake_pcm::state().live, 0);
}

} // namespace
