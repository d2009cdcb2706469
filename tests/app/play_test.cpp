/*
 * Checks playback from the packing of samples up to the sound that arrives at a device. A PlayCfg
 * is filled from a config text, new makes the object, start opens its player, write sends blocks
 * and delete ends it. Where an AlsaFake is in place it logs the calls by name and gives scripted
 * results, so a test can clear the log after the open and compare exact sequences. Starts that end
 * the process run in a forked child. The threaded test has no fake: two players run at once and
 * their sound is read back from AlsaCards.
 */
#include <errno.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <string>
#include <thread>
#include <vector>

#include "app/play.h"
#include "tests/app/alsa_fake.h"
#include "tests/app/app_test_util.h"
#include "tests/app/board_root.h"
#include "tests/support/alsa_conf.h"
#include "tests/support/cfg_tree.h"
#include "tests/support/py_oracle.h"

namespace play_test {

namespace {

using PlayCfg = SectionCfg<jrn_play_cfg_t, jrn_play_cfg_init, jrn_play_cfg_clean, jrn_play_cfg_update_local>;

// A mono block of 320 bytes is 160 frames. Each frame becomes 8 slots of 4 bytes, so there are 160
// * 8 = 1280 words, and the result is their size, 5120 bytes.
TEST(PlayPack, EightTaggedSlotsPerFrame)
{
    PlayCfg pc("use_uac=0;");
    jrn_play_t *p = jrn_play_new(&pc.cfg);
    ASSERT_NE(p, nullptr);
    std::vector<short> block(160, 0);
    block[0] = 4660;
    ASSERT_EQ(jrn_play_pack(p, (const char *)block.data(), 320, 1), 5120);
    EXPECT_EQ(p->words, 1280);
    // The tags count from 1 and are there even in slots without a channel, whose samples are 0.
    // 4660 is 0x1234, so the low byte 0x34 comes first.
    const unsigned char want[32] = {0, 1, 0x34, 0x12, 0, 2, 0, 0, 0, 3, 0, 0, 0, 4, 0, 0,
                                    0, 5, 0,    0,    0, 6, 0, 0, 0, 7, 0, 0, 0, 8, 0, 0};
    EXPECT_EQ(memcmp(p->pack, want, 32), 0);
    jrn_play_delete(p);
}

// Three channels leave five slots with zero samples; nine are one more than there are slots, and
// the ninth is dropped. The packed size is 32 * 50 = 1600 bytes both times, as it depends on the
// frames alone.
TEST(PlayPack, PlanarChannelsAgainstTheRule)
{
    PlayCfg pc("use_uac=0;");
    jrn_play_t *p = jrn_play_new(&pc.cfg);
    for (int channels : {3, 9}) {
        const int frames = 50;
        // Channel k of frame i is in[k * 50 + i]. A mono block can't tell this layout from an
        // interleaved one, so several channels are needed here.
        std::vector<short> in(frames * channels);
        // The fixed seed gives the same samples in each run.
        std::mt19937 rng(channels);
        for (short &s : in)
            s = (short)(rng() & 0xffff);
        ASSERT_EQ(jrn_play_pack(p, (const char *)in.data(), (int)in.size() * 2, channels), 32 * frames);
        // Copied out because the next round packs into the same object.
        std::vector<unsigned char> got(p->pack, p->pack + 32 * frames);
        /* Slot k of frame i: 0, k + 1, then channel k's sample (planar) when
         * the block has that channel. */
        const auto want = py_oracle("ch = int(a[1][0]); x = a[0].astype(np.int64).reshape(ch, -1).T & 0xffff\n"
                                    "n = x.shape[0]\n"
                                    "s = np.zeros((n, 8), dtype=np.int64); m = min(ch, 8); s[:, :m] = x[:, :m]\n"
                                    "b = np.zeros((n, 8, 4), dtype=np.int64)\n"
                                    "b[:, :, 1] = np.arange(1, 9); b[:, :, 2] = s & 0xff; b[:, :, 3] = s >> 8\n"
                                    "out = b",
                                    {to_doubles(in), {(double)channels}});
        EXPECT_TRUE(to_doubles(got) == want) << channels;
    }
    jrn_play_delete(p);
}

// The buffer of 102400 bytes holds 102400 / 32 = 3200 mono frames. One frame more would need
// 102432 bytes, and such a block is refused whole, before the device is called.
TEST(PlayPack, BlockLargerThanTheBufferIsRefused)
{
    AlsaFake alsa;
    PlayCfg pc("use_uac=0; use_get_soundcard=0; buf_time=1;");
    jrn_play_t *p = jrn_play_new(&pc.cfg);
    ASSERT_EQ(p->pack_bytes, 102400);
    // A write without an open player gives -1 too, so the player must be open for the -1 below to
    // speak of the size.
    stdout_of([&] { jrn_play_start(p); });
    std::vector<char> block(3201 * 2, 0);
    alsa.log.clear();
    stdout_of([&] { EXPECT_EQ(jrn_play_write(p, block.data(), (int)block.size(), 1), -1); });
    EXPECT_EQ(alsa.count("writei"), 0);
    // The refusal leaves the object usable, and a block that fills the buffer to the last byte
    // still goes out.
    stdout_of([&] { EXPECT_EQ(jrn_play_write(p, block.data(), 3200 * 2, 1), 3200 * 32); });
    stdout_of([&] { jrn_play_delete(p); });
}

TEST(PlayStart, CardLookupChoosesTheDevice)
{
    ASSERT_TRUE(write_board_file(JRN_BOARD_SOUND_CARDS, " 0 [a    ]: a - codec\n  codec\n"
                                                       " 1 [UAC1Gadget]: UAC1_Gadget - UAC1_Gadget\n  x\n"));
    AlsaFake alsa;
    // UAC1 is the beginning of the card name UAC1_Gadget in the board file. That entry has number
    // 1, which gives the device hw:1,0.
    PlayCfg usb("snd_name=UAC1; use_uac=1; channel=2; sample_rate=48000;");
    jrn_play_t *p = jrn_play_new(&usb.cfg);
    // With use_uac=1 the samples aren't spread over tagged slots, so there is no pack buffer.
    EXPECT_EQ(p->pack, nullptr);
    stdout_of([&] { EXPECT_EQ(jrn_play_start(p), 0); });
    ASSERT_NE(p->player, nullptr);
    EXPECT_EQ(alsa.opened, std::vector<std::string>{"hw:1,0"});
    EXPECT_EQ(p->player->nonblock, 1);
    // Two channels of 2 bytes each.
    EXPECT_EQ(p->player->frame_size, 4);
    stdout_of([&] { jrn_play_delete(p); });

    /* Not found: no device, and writing to it calls nothing. */
    PlayCfg none("snd_name=nothing;");
    p = jrn_play_new(&none.cfg);
    // Cleared before the start, so the empty log further down covers both the failed start and the
    // write after it.
    alsa.log.clear();
    stdout_of([&] { EXPECT_EQ(jrn_play_start(p), -1); });
    char block[64] = {};
    EXPECT_EQ(jrn_play_write(p, block, 64, 1), -1);
    EXPECT_TRUE(alsa.calls().empty());
    jrn_play_delete(p);

    /* The line-out player opens its name as it stands. */
    PlayCfg line("snd_name=UAC1;");
    jrn_play2_t *l = jrn_play2_new(&line.cfg);
    // The list still holds hw:1,0 from the first player.
    alsa.opened.clear();
    stdout_of([&] { jrn_play2_start(l); });
    EXPECT_EQ(alsa.opened, std::vector<std::string>{"UAC1"});
    EXPECT_EQ(l->player->nonblock, 0);
    stdout_of([&] { jrn_play2_delete(l); });
}

// The buffer time is rounded down to whole periods: 100 / 32 gives 3, and 3 * 32 ms is 96000 us.
// 128 ms is exactly 4 periods and stays as it is.
TEST(PlayerOpen, BufferIsAWholeNumberOfPeriods)
{
    const struct {
        int buf_time, period_time;
        unsigned int buffer, period;
    } cases[] = {{128, 32, 128000, 32000}, {100, 32, 96000, 32000}};
    for (const auto &c : cases) {
        // A new fake for each case, so that its lists hold the values of one open only.
        AlsaFake alsa;
        jrn_alsa_player_t *p = nullptr;
        std::string out =
            stdout_of([&] { p = jrn_alsa_player_start("hw:0,0", 16000, 1, 2, c.buf_time, c.period_time, 0); });
        EXPECT_EQ(alsa.buffer_us, std::vector<unsigned int>{c.buffer});
        EXPECT_EQ(alsa.period_us, std::vector<unsigned int>{c.period});
        EXPECT_NE(out.find("buffer_time:[" + std::to_string(c.buffer) + "] period_time:[" +
                           std::to_string(c.period) + "]\n"),
                  std::string::npos);
        // This line reports the time that was asked for, not the rounded one: for 100 ms it is 2 *
        // 16000 * 100 / 1000 = 3200 bytes. The period is in frames, 16000 * 32 / 1000 = 512.
        EXPECT_NE(out.find("buffer size=" + std::to_string(2 * 16000 * c.buf_time / 1000) + " period_size=512\n"),
                  std::string::npos)
            << out;
        EXPECT_EQ(p->opened, 1);
        EXPECT_EQ(alsa.calls()[1], "config_update_free_global");
        stdout_of([&] { jrn_alsa_player_stop(p); });
    }
}

// An underrun closes the device, opens it again and writes the same block once more. The caller
// sees only the result of the second write, here the full 640 bytes.
TEST(PlayerWrite, UnderrunReopensAndRewritesOnce)
{
    AlsaFake alsa;
    jrn_alsa_player_t *p = nullptr;
    stdout_of([&] { p = jrn_alsa_player_start("hw:0,0", 16000, 1, 2, 128, 32, 0); });
    char block[640] = {};
    // The counter isn't kept in the player and may have been raised by other tests, so only the
    // difference counts.
    const int before = jrn_alsa_player_underruns();
    alsa.log.clear();
    // Only the first writei fails; the one after the reopen gets the normal answer of the fake.
    alsa.script("writei", {-EPIPE});
    std::string out = stdout_of([&] { EXPECT_EQ(jrn_alsa_player_write(p, block, 640), 640); });
    EXPECT_EQ(jrn_alsa_player_underruns(), before + 1);
    EXPECT_EQ(alsa.count("open"), 1);
    EXPECT_EQ(alsa.count("writei"), 2);
    const auto calls = alsa.calls();
    EXPECT_EQ(std::vector<std::string>(calls.begin(), calls.begin() + 6),
              (std::vector<std::string>{"writei", "drain", "drop", "reset", "close", "open"}));
    // -32 is -EPIPE, and kx is the depth of the rewrite, 0 for the first attempt.
    EXPECT_NE(out.find("player underrun ret=-32 cnt=" + std::to_string(before + 1) + " bytes=640 kx=0\n"),
              std::string::npos)
        << out;

    /* A second underrun inside the rewrite ends it, and the depth is back
     * to 0 for the next block. */
    alsa.log.clear();
    alsa.script("writei", {-EPIPE, -EPIPE});
    out = stdout_of([&] { EXPECT_EQ(jrn_alsa_player_write(p, block, 640), -EPIPE); });
    EXPECT_EQ(alsa.count("writei"), 2);
    EXPECT_NE(out.find("kx=1\n"), std::string::npos);
    // The second underrun closes the device without opening it again.
    EXPECT_EQ(p->opened, 0);
    alsa.log.clear();
    alsa.script("writei", {-EPIPE});
    stdout_of([&] { EXPECT_EQ(jrn_alsa_player_write(p, block, 640), 640); });
    // Two calls show that this block had its own rewrite. With a depth left at 1 the first
    // underrun would have ended it.
    EXPECT_EQ(alsa.count("writei"), 2);
    stdout_of([&] { jrn_alsa_player_stop(p); });
}

TEST(PlayerWrite, FullDeviceAndSuspend)
{
    // In the blocking case the 80 frames taken are 160 bytes, and the rest of the 640 is left to
    // the caller. After a suspend the block isn't written again even if resume works; the caller
    // gets -ESTRPIPE. Where recover is called and fails, its result replaces the first error, as
    // -EBADFD does for -EIO.
    const struct {
        const char *name;
        int nonblock;
        std::vector<std::pair<std::string, std::vector<long>>> scripts;
        int ret;
        std::vector<std::string> calls;
    } cases[] = {
        {"non-blocking full", 1, {{"writei", {-EAGAIN}}}, -EAGAIN, {"writei", "recover"}},
        {"blocking full", 0, {{"writei", {-EAGAIN, -EAGAIN, 80}}}, 160,
         {"writei", "wait", "writei", "wait", "writei"}},
        {"suspend", 0, {{"writei", {-ESTRPIPE}}, {"resume", {-EAGAIN, 0}}}, -ESTRPIPE,
         {"writei", "resume", "sleep_s", "resume"}},
        {"suspend, all fail", 0, {{"writei", {-ESTRPIPE}}, {"resume", {-ENOSYS}}, {"prepare", {-EIO}}, {"recover", {-EIO}}},
         -EIO, {"writei", "resume", "prepare", "recover"}},
        {"other", 0, {{"writei", {-EIO}}, {"recover", {-EBADFD}}}, -EBADFD, {"writei", "recover"}},
    };
    for (const auto &c : cases) {
        AlsaFake alsa;
        jrn_alsa_player_t *p = nullptr;
        stdout_of([&] { p = jrn_alsa_player_start("hw:0,0", 16000, 1, 2, 128, 32, c.nonblock); });
        // The scripts come after the open because the open calls prepare as well and would use up
        // a result meant for the write.
        alsa.log.clear();
        for (const auto &s : c.scripts)
            alsa.script(s.first, s.second);
        /* -EAGAIN non-blocking goes to recover, which the fake answers 0
         * unless scripted: the path every other error takes. */
        if (c.nonblock)
            alsa.script("recover", {-EAGAIN});
        char block[640] = {};
        stdout_of([&] { EXPECT_EQ(jrn_alsa_player_write(p, block, 640), c.ret) << c.name; });
        EXPECT_EQ(alsa.calls(), c.calls) << c.name;
        stdout_of([&] { jrn_alsa_player_stop(p); });
    }
}

using PlayerDeathTest = testing::Test;

// A failing step prints its number and ends the process with status 0, so the number can be seen
// only in the output. googletest runs suites named DeathTest before the others, which puts these
// forks ahead of the test that starts threads.
TEST(PlayerDeathTest, FailingStepEndsTheProcessWithItsNumber)
{
    const struct {
        const char *step;
        int code;
    } cases[] = {{"params_malloc", 254}, {"any", 253},         {"access", 252},  {"format", 251},
                 {"channels", 250},      {"rate", 249},        {"period_time", 248}, {"buffer_time", 247},
                 {"nonblock", 245},      {"install", 246},     {"prepare", 0}};
    for (const auto &c : cases) {
        testing::internal::CaptureStdout();
        // The child inherits the redirected stdout, so its output lands in the capture of the
        // parent.
        pid_t pid = fork();
        if (pid == 0) {
            AlsaFake alsa;
            alsa.script(c.step, {-EINVAL});
            jrn_alsa_player_start("hw:0,0", 16000, 1, 2, 128, 32, 0);
            // Reached only if the start returns; status 9 then fails the check for 0.
            _exit(9);
        }
        int status = 0;
        // Waiting first makes sure that the child has written all its output before the capture is
        // read.
        waitpid(pid, &status, 0);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.step;
        EXPECT_NE(out.find("========================>player start err " + std::to_string(c.code) + "\n"),
                  std::string::npos)
            << c.step << out;
    }
}

// No fake here: the name is one that can't be opened, so each try fails. After 100 of them the
// start gives up with number 255 and ends the process.
TEST(PlayerDeathTest, UnknownDeviceIsTriedAHundredTimes)
{
    ysp_test::AlsaCards cards;
    ASSERT_TRUE(cards.ok());
    testing::internal::CaptureStdout();
    pid_t pid = fork();
    if (pid == 0) {
        jrn_alsa_player_start("no_such_pcm", 16000, 1, 2, 128, 32, 0);
        _exit(9);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    size_t n = 0;
    for (size_t p = 0; (p = out.find("=======================> open pcm failed\n", p)) != std::string::npos; ++p)
        ++n;
    EXPECT_EQ(n, 100u);
    EXPECT_NE(out.find("player start err 255\n"), std::string::npos);
}

// The two kinds of player must not disturb each other when they run in one process. Each writes 40
// blocks of 320 bytes, one as they are and one packed.
TEST(PlayThreaded, LineOutAndUsbPlayTogetherIntoTheirFiles)
{
    ysp_test::AlsaCards cards;
    ASSERT_TRUE(cards.ok());
    PlayCfg line("snd_name=\"hw:0,0\";");
    PlayCfg usb("snd_name=\"hw:2,0\"; use_get_soundcard=0; use_uac=0; channel=8; bytes_per_sample=4;");
    const std::string a = random_bytes(320 * 40, 1), b = random_bytes(320 * 40, 2);
    // Captured once around both threads, since stdout belongs to the whole process and googletest
    // allows one capture at a time.
    testing::internal::CaptureStdout();
    std::thread t1([&] {
        jrn_play2_t *p = jrn_play2_new(&line.cfg);
        jrn_play2_start(p);
        for (size_t off = 0; off < a.size(); off += 320)
            EXPECT_EQ(jrn_play2_write(p, a.data() + off, 320), 320);
        jrn_play2_delete(p);
    });
    std::thread t2([&] {
        jrn_play_t *p = jrn_play_new(&usb.cfg);
        jrn_play_start(p);
        for (size_t off = 0; off < b.size(); off += 320)
            EXPECT_EQ(jrn_play_write(p, b.data() + off, 320, 1), 5120);
        jrn_play_delete(p);
    });
    t1.join();
    t2.join();
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(cards.played(0, 0) == a);
    const std::string packed = cards.played(2, 0);
    // Each mono sample of 2 bytes becomes a frame of 32, hence the factor 16.
    ASSERT_EQ(packed.size(), b.size() * 16);
    bool same = true;
    // Only the first slot is compared: its tag 1 in byte 1, then the two bytes of the sample.
    for (size_t i = 0; i < b.size() / 2; ++i)
        same = same && packed[32 * i + 1] == 1 && packed[32 * i + 2] == b[2 * i] && packed[32 * i + 3] == b[2 * i + 1];
    EXPECT_TRUE(same);
}

} // namespace

} // namespace play_test
