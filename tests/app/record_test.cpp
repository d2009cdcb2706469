/*
 * Checks capture: finding a card by name, setting gains through shell commands, opening and
 * reading the recorder, and the whole path through jrn_record_new and jrn_record_read. The card
 * list comes from a board file written by the test, the commands end up in a ShellRecorder, and an
 * AlsaFake gives scripted results and logs the order of calls. The threaded test uses AlsaCards
 * instead and feeds known bytes through a fifo, so what is read can be compared with what was
 * sent. The configs are built from short texts and must outlive the records that point to them.
 */
#include <errno.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "app/mod_cfg.h"
#include "app/play.h"
#include "app/record.h"
#include "tests/app/alsa_fake.h"
#include "tests/app/app_test_util.h"
#include "tests/app/board_root.h"
#include "tests/support/alsa_conf.h"
#include "tests/support/cfg_tree.h"
#include "tests/support/py_oracle.h"
#include "tests/support/shell_recorder.h"

namespace record_test {

namespace {

using RecordCfg = SectionCfg<jrn_record_cfg_t, jrn_record_cfg_init, jrn_record_cfg_clean, jrn_record_cfg_update_local>;

// Text after the last newline is not returned, so each entry is a complete line of output.
std::vector<std::string> lines(const std::string &s)
{
    std::vector<std::string> out;
    size_t p = 0;
    for (size_t n; (n = s.find('\n', p)) != std::string::npos; p = n + 1)
        out.push_back(s.substr(p, n - p));
    return out;
}

// Cards 1 and 13 share a name, so the first match has to win. hidden_name stands only in a
// continuation line and must not be found, and 12 checks that a number of two digits is read
// whole.
const char kCards[] = " 0 [audiocodec     ]: audiocodec - audiocodec\n"
                      "                      audiocodec\n"
                      " 1 [UAC1Gadget     ]: UAC1_Gadget - UAC1_Gadget\n"
                      "                      UAC1_Gadget 0\n"
                      " 2 [snddmic        ]: snddmic - snddmic\n"
                      "                      hidden_name\n"
                      "12 [sndahub        ]: sndahub - sndahub\n"
                      "                      sndahub\n"
                      "13 [UAC1Second     ]: UAC1_Gadget - UAC1_Gadget\n"
                      "                      UAC1_Gadget 1\n";

// The wanted name must be a beginning of the card's name: U finds UAC1_Gadget, but "UAC1_Gadget
// 0x" is longer than the name and finds nothing. The recorder and the player have a lookup each,
// and both must agree.
TEST(SoundCard, FoundByThePrefixOfItsShortName)
{
    ASSERT_TRUE(write_board_file(JRN_BOARD_SOUND_CARDS, kCards));
    const struct {
        const char *name;
        int card;
    } cases[] = {{"U", 1},      {"UAC1_Gadget", 1}, {"audiocodec", 0}, {"sndahub", 12},
                 {"snddmic", 2}, {"hidden_name", -1}, {"nothere", -1}, {"UAC1_Gadget 0x", -1}};
    for (const auto &c : cases) {
        int got = 0;
        std::string out = stdout_of([&] { got = jrn_record_get_sound_card(c.name); });
        EXPECT_EQ(got, c.card) << c.name;
        EXPECT_EQ(jrn_play_get_sound_card(c.name), c.card) << c.name;
        const std::string line = c.card >= 0 ? "get asound card success card = " + std::to_string(c.card) + "."
                                             : "[ERROR]:Get asound card failed.";
        EXPECT_NE(out.find(line), std::string::npos) << out;
        // Position 0 means that the name is printed before anything else.
        EXPECT_EQ(out.find(std::string("cardneme: ") + c.name + "\n"), 0u) << out;
    }
    std::string out = stdout_of([] { jrn_record_get_sound_card("UAC"); });
    EXPECT_NE(out.find("get asound card success card = 1. cardid = UAC1Gadget. deviceid = UAC1_Gadget. "
                       "cardname = UAC1_Gadget.\n"),
              std::string::npos)
        << out;
}

// Fields of 300 characters must not spoil the entry: at least 200 of the name are kept, as a
// search with 200 still finds card 3. Of the file only a first part is looked at, so an entry
// behind 5000 bytes is not found.
TEST(SoundCard, LongFieldsAndLongFilesAreCut)
{
    std::string name(300, 'n'), id(300, 'i'), drv(300, 'd');
    std::string text = " 3 [" + id + "]: " + drv + " - " + name + "\n  x\n";
    while (text.size() < 5000)
        text += " 9 [x]: y - z\n  w\n";
    text += " 7 [late]: late - late_card\n  l\n";
    ASSERT_TRUE(write_board_file(JRN_BOARD_SOUND_CARDS, text));
    // -2 is no result of the lookup, so it can't be taken for a card that was not found.
    int got = -2;
    stdout_of([&] { got = jrn_record_get_sound_card(std::string(200, 'n').c_str()); });
    EXPECT_EQ(got, 3);
    stdout_of([&] { got = jrn_record_get_sound_card("late_card"); });
    EXPECT_EQ(got, -1);
    // A missing file gives the same -1 and message as an unknown card.
    remove_board_file(JRN_BOARD_SOUND_CARDS);
    std::string out = stdout_of([&] { got = jrn_play_get_sound_card("U"); });
    EXPECT_EQ(got, -1);
    EXPECT_NE(out.find("[ERROR]:Get asound card failed."), std::string::npos);
}

// The mic gain goes to two registers and the cb gain to two mixer controls, in this order. 196 is
// 0xc4, and the byte is repeated four times to c4c4c4c4.
TEST(GainCommands, ExactTextsInOrder)
{
    const std::string reg = jrn_board_path(JRN_BOARD_MIC_GAIN_REG);
    const struct {
        int gain;
        const char *hex;
    } cases[] = {{196, "c4c4c4c4"}, {10, " a a a a"}};
    for (const auto &c : cases) {
        RecordCfg rc("mic_gain=" + std::to_string(c.gain) + "; cb_gain=15;");
        // The gain functions need nothing from the record but its config, so no device is opened.
        jrn_record_t rec = {};
        rec.cfg = &rc.cfg;
        ysp_test::ShellRecorder shell;
        std::string out = stdout_of([&] {
            jrn_record_set_mic_gain(&rec);
            jrn_record_set_cb_gain(&rec);
        });
        const std::vector<std::string> want = {std::string("echo 1,0x30,0x") + c.hex + " > " + reg,
                                               std::string("echo 1,0x34,0x") + c.hex + " > " + reg,
                                               "amixer cset numid=4 15", "amixer cset numid=5 15"};
        EXPECT_EQ(shell.commands(), want);
        // Each command is printed as well as run, with the same text.
        EXPECT_EQ(lines(out), (std::vector<std::string>{"set mic gain: " + std::to_string(c.gain), want[0], want[1],
                                                         "set cb gain: 15", want[2], want[3]}));
    }
}

// Only a result of -1, where no shell was started, leads to another try. A command that ran and
// failed is left alone.
TEST(GainCommands, RetriedOnlyWhenNoShellRanAndNotForEver)
{
    AlsaFake pauses; /* the retry pause goes through the same table */
    RecordCfg rc("");
    jrn_record_t rec = {};
    rec.cfg = &rc.cfg;
    {
        ysp_test::ShellRecorder shell;
        shell.script_system(1 << 8); /* ran, failed: not repeated */
        for (int i = 0; i < 3; ++i)
            shell.script_system(-1);
        std::string out = stdout_of([&] { jrn_record_set_mic_gain(&rec); });
        // The first command runs once, with exit status 1. The second gets -1 three times and then
        // works, so 1 + 3 + 1 = 5.
        EXPECT_EQ(shell.commands().size(), 5u);
        size_t restarts = 0;
        for (const auto &l : lines(out))
            restarts += l == "restart set mic gain!";
        EXPECT_EQ(restarts, 3u) << out;
    }
    {
        ysp_test::ShellRecorder shell;
        // More failures than the function can use up, so that its own limit ends the loop and not
        // the end of the script.
        for (int i = 0; i < 200; ++i)
            shell.script_system(-1);
        std::string out = stdout_of([&] { jrn_record_set_cb_gain(&rec); });
        // Each of the two commands is tried once and repeated 50 times.
        EXPECT_EQ(shell.commands().size(), 2u * 51);
        EXPECT_EQ(lines(out).back(), "set cb gain failed");
    }
    // A gain out of range, too large or negative, sends no mic command at all. The cb gain isn't
    // affected and goes out with its default of 15.
    for (int gain : {0x1000, -1}) {
        RecordCfg big("mic_gain=" + std::to_string(gain) + ";");
        jrn_record_t r2 = {};
        r2.cfg = &big.cfg;
        ysp_test::ShellRecorder shell;
        std::string out = stdout_of([&] {
            jrn_record_set_mic_gain(&r2);
            jrn_record_set_cb_gain(&r2);
        });
        EXPECT_EQ(shell.commands(), (std::vector<std::string>{"amixer cset numid=4 15", "amixer cset numid=5 15"}));
        EXPECT_NE(out.find("mic_gain out of range: " + std::to_string(gain)), std::string::npos);
    }
}

// The wish is four periods of 20 ms, 80000 us. If the device allows only 50000 us, the buffer
// takes that maximum and the period becomes a quarter of it, 12500 us, so there are four periods
// either way.
TEST(RecorderOpen, AsksForFourPeriodsUnlessTheDeviceHoldsLess)
{
    const struct {
        unsigned int max_us;
        unsigned int buffer, period;
    } cases[] = {{500000, 80000, 20000}, {50000, 50000, 12500}};
    for (const auto &c : cases) {
        AlsaFake alsa;
        alsa.buffer_time_max = c.max_us;
        jrn_alsa_recorder_t *r = jrn_alsa_recorder_start2("hw:1,0", 16000, 10, 2, 20, 0);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(alsa.buffer_us, std::vector<unsigned int>{c.buffer});
        EXPECT_EQ(alsa.period_us, std::vector<unsigned int>{c.period});
        // The maximum has to be asked for before the two times are set, because both are derived
        // from it.
        EXPECT_EQ(alsa.calls(), (std::vector<std::string>{"open", "params_malloc", "any", "access", "format", "rate",
                                                          "channels", "buffer_time_max", "period_time",
                                                          "buffer_time", "nonblock", "install", "prepare",
                                                          "params_free"}));
        jrn_alsa_recorder_stop(r);
    }
    /* A failing step frees the parameters and closes the device. */
    AlsaFake alsa;
    alsa.script("install", {-EINVAL});
    EXPECT_EQ(jrn_alsa_recorder_start2("hw:1,0", 16000, 10, 2, 20, 0), nullptr);
    // Only the end matters here: the clean-up after the failed install. The caller gets a null
    // pointer and has nothing to stop.
    const auto calls = alsa.calls();
    EXPECT_EQ(std::vector<std::string>(calls.end() - 4, calls.end()),
              (std::vector<std::string>{"params_free", "reset", "drain", "close"}));
}

// A read that failed returns an error even when the device was brought back, so the caller has to
// read again. hwsync follows unless recover was called for another error and failed itself; then
// the result of recover is returned. Frames are turned into bytes: 7 frames of 10 channels with 2
// bytes are 140.
TEST(RecorderRead, ErrorsAreRecoveredAsTheDeviceAllows)
{
    const struct {
        const char *name;
        long read;
        std::vector<std::pair<std::string, std::vector<long>>> scripts;
        int ret;
        std::vector<std::string> calls; /* after readi */
        const char *message;
    } cases[] = {
        {"overrun", -EPIPE, {}, -EPIPE, {"prepare", "hwsync"}, "***********over run"},
        {"overrun, prepare fails", -EPIPE, {{"prepare", {-EIO}}}, -EPIPE, {"prepare", "recover", "hwsync"},
         "Can't recovery from underrun, prepare failed"},
        {"suspend", -ESTRPIPE, {{"resume", {-EAGAIN, -EAGAIN, 0}}}, -ESTRPIPE,
         {"resume", "sleep_s", "resume", "sleep_s", "resume", "hwsync"}, ""},
        {"suspend, resume fails", -ESTRPIPE, {{"resume", {-ENOSYS}}}, -ESTRPIPE,
         {"resume", "prepare", "hwsync"}, ""},
        {"suspend, all fail", -ESTRPIPE, {{"resume", {-ENOSYS}}, {"prepare", {-EIO}}}, -ESTRPIPE,
         {"resume", "prepare", "recover", "hwsync"}, "Can't recovery from suspend, prepare failed"},
        {"other", -EIO, {{"recover", {-EBADFD}}}, -EBADFD, {"recover"}, ""},
        {"other, recovered", -EIO, {}, -EIO, {"recover", "hwsync"}, ""},
        {"nothing", 0, {}, 0, {"hwsync"}, ""},
        {"frames", 7, {}, 7 * 20, {"hwsync"}, ""},
    };
    for (const auto &c : cases) {
        AlsaFake alsa;
        jrn_alsa_recorder_t *r = jrn_alsa_recorder_start2("hw:1,0", 16000, 10, 2, 20, 0);
        ASSERT_NE(r, nullptr);
        // The open calls prepare too, so the log is cleared and the scripts are set only after it.
        alsa.log.clear();
        alsa.script("readi", {c.read});
        for (const auto &s : c.scripts)
            alsa.script(s.first, s.second);
        char buf[6400];
        int ret = 0;
        std::string out = stdout_of([&] { ret = jrn_alsa_recorder_read(r, buf, sizeof buf); });
        EXPECT_EQ(ret, c.ret) << c.name;
        std::vector<std::string> want = {"readi"};
        want.insert(want.end(), c.calls.begin(), c.calls.end());
        EXPECT_EQ(alsa.calls(), want) << c.name;
        // An empty message is found in any output, so those cases check no text.
        EXPECT_NE(out.find(c.message), std::string::npos) << c.name << ": " << out;
        if (!alsa.recover_err.empty()) {
            // recover must be given the error of the read, not that of a prepare that failed in
            // between.
            EXPECT_EQ(alsa.recover_err[0], (int)c.read) << c.name;
        }
        jrn_alsa_recorder_stop(r);
    }
}

/* n periods as the capture thread reads them. */
std::string capture(jrn_record_t *rec, int n)
{
    // ADD_FAILURE is used because the ASSERT macros can't return from a function with a result.
    // The loop stops at the first empty or failed read, so the caller gets what came before it.
    std::string got;
    for (int i = 0; i < n; ++i) {
        ysp_strbuf_t *b = jrn_record_read(rec);
        if (b->pos < 1) {
            ADD_FAILURE() << "read " << i << " gave " << b->pos;
            break;
        }
        got.append(b->data, (size_t)b->pos);
    }
    return got;
}

// A period is 320 frames of 10 channels with 2 bytes, 6400 bytes or 20 ms. The three configs cover
// a plain device name, two channels taken out, and a name that is looked up in the card list.
TEST(RecordThreaded, PeriodsReadBackWithSkipChannelsRemoved)
{
    ASSERT_TRUE(write_board_file(JRN_BOARD_SOUND_CARDS, kCards));
    const int periods = 100;
    const size_t period = 6400;
    const std::string scene = random_bytes(period * periods, 3);
    for (const char *text : {"snd_name=\"hw:1,0\";", "snd_name=\"hw:1,0\"; skip_channels=[2, 5];",
                             "snd_name=UAC1; use_get_card=1;"}) {
        ysp_test::AlsaCards cards;
        ASSERT_TRUE(cards.ok());
        int fd = cards.capture_fifo(1, 0);
        ASSERT_GE(fd, 0);
        RecordCfg rc(text);
        jrn_record_t *rec = nullptr;
        std::string out = stdout_of([&] { rec = jrn_record_new(&rc.cfg); });
        ASSERT_NE(rec, nullptr) << text << out;
        EXPECT_EQ(rec->buf->length, 6400);
        if (rc.cfg.use_get_card) {
            EXPECT_NE(out.find("record snd_name = hw:1,0\n"), std::string::npos) << out;
        }
        // If data goes missing the read could block for ever; the alarm then ends the process
        // after 30 seconds.
        alarm(30);
        ysp_test::FifoFeeder feeder(fd, scene, period, 20.0, 0.0);
        std::string got = capture(rec, periods);
        alarm(0);
        EXPECT_TRUE(feeder.join());
        jrn_record_delete(rec);
        int nskip = 0;
        jrn_record_cfg_skip(&rc.cfg, &nskip);
        if (nskip == 0) {
            EXPECT_TRUE(got == scene) << text;
            continue;
        }
        // Eight of ten channels are left, so 640000 bytes become 512000.
        ASSERT_EQ(got.size(), scene.size() / 10 * 8);
        // Copied into shorts, since a string promises no alignment for them.
        std::vector<short> in(scene.size() / 2);
        memcpy(in.data(), scene.data(), scene.size());
        // The captured samples are interleaved, ten to a row, and the skip numbers count from 0.
        const auto want = py_oracle("out = np.delete(a[0].reshape(-1, 10), [2, 5], axis=1)", {to_doubles(in)});
        std::vector<short> kept(got.size() / 2);
        memcpy(kept.data(), got.data(), got.size());
        EXPECT_TRUE(to_doubles(kept) == want);
    }
}

// Both ways to fail, a card that isn't in the list and a device that doesn't open, end in a null
// pointer with a message of their own.
TEST(Record, MissingCardOrDeviceGivesNoObject)
{
    ASSERT_TRUE(write_board_file(JRN_BOARD_SOUND_CARDS, kCards));
    RecordCfg missing("snd_name=nocard; use_get_card=1;");
    jrn_record_t *rec = nullptr;
    std::string out = stdout_of([&] { rec = jrn_record_new(&missing.cfg); });
    EXPECT_EQ(rec, nullptr);
    EXPECT_NE(out.find("[ERROR]:Get asound card failed."), std::string::npos);

    AlsaFake alsa;
    alsa.script("open", {-ENOENT});
    RecordCfg plain("snd_name=x;");
    out = stdout_of([&] { rec = jrn_record_new(&plain.cfg); });
    EXPECT_EQ(rec, nullptr);
    EXPECT_NE(out.find(">>>>>alsa recorder start failed."), std::string::npos);
    EXPECT_NE(out.find("open failed: "), std::string::npos);
}

// The gains are set while the record is made, and making it reads no samples yet.
TEST(Record, GainsComeBeforeTheCardLookup)
{
    ASSERT_TRUE(write_board_file(JRN_BOARD_SOUND_CARDS, kCards));
    AlsaFake alsa;
    ysp_test::ShellRecorder shell;
    RecordCfg rc("snd_name=UAC1; use_get_card=1; use_gain_set=1;");
    jrn_record_t *rec = nullptr;
    std::string out = stdout_of([&] { rec = jrn_record_new(&rc.cfg); });
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(shell.commands().size(), 4u);
    EXPECT_LT(out.find("set cb gain"), out.find("cardneme"));
    EXPECT_EQ(alsa.calls("readi").size(), 0u);
    /* A failed read gives its result as the length. */
    alsa.script("readi", {-EIO});
    alsa.script("recover", {-EIO});
    // The length of the returned buffer can be negative, here -EIO, which is -5. A caller must
    // check it before using it as a size.
    out = stdout_of([&] { EXPECT_EQ(jrn_record_read(rec)->pos, -EIO); });
    EXPECT_NE(out.find(">>>read bytes = -5\n"), std::string::npos);
    jrn_record_delete(rec);
}

} // namespace

} // namespace record_test
