/*
 * Loads small configuration texts and compares the resulting records, and the lines printed on the
 * way, with literal values. Loaded writes a text to a file and runs the whole load, so the checks
 * and the derived values take part. Read parses a text into a tree and runs only the top-level
 * reader, which lets a test look at the reader's own results. The records borrow their strings
 * from the parsed tree, so both helpers keep the source of those strings for as long as the record
 * is in use. Refusals are recognised by a null result together with the printed message.
 */
#include <gtest/gtest.h>
#include <limits.h>
#include <string.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "app/mod_cfg.h"
#include "app/uart_cfg.h"
#include "tests/app/app_test_util.h"
#include "tests/support/cfg_tree.h"
#include "tests/support/tempdir.h"

namespace mod_cfg_test {

namespace {

/* A configuration text loaded as the daemon loads its file. */
struct Loaded {
    // The directory is a member, so it is removed only after the destructor body has let go of the
    // configuration read from it.
    TempDir dir;
    // Stays null when the load refuses the text. mod() and uart() go through it without a check,
    // so a test asserts on it first.
    ysp_main_cfg_t *main = nullptr;
    std::string out; /* what the load printed */

    // The uart flag picks the record type for the whole object, and the accessor used later has to
    // agree with it.
    explicit Loaded(const std::string &text, bool uart = false)
    {
        // The stream is a temporary that closes at the end of this statement, so the text is on
        // disk before the loader opens the file.
        std::ofstream(dir / "a.cfg") << text;
        // GoogleTest allows one stdout capture at a time. It is therefore opened and closed inside
        // the constructor, which lets a test hold two Loaded objects, as the defaults test does.
        testing::internal::CaptureStdout();
        std::string path = dir / "a.cfg";
        // The serial loader is the generic template given the record's own init, clean, reader and
        // check functions, while the hub has a ready-made loader. Both yield the same
        // ysp_main_cfg_t, so one destructor serves both.
        main = uart ? jrn_cfg_load<jrn_uart_cfg_t, jrn_uart_cfg_init, jrn_uart_cfg_clean,
                                   jrn_uart_cfg_update_local, jrn_uart_cfg_update>(path.c_str())
                    : jrn_mod_cfg_load(path.c_str());
        out = testing::internal::GetCapturedStdout();
    }
    ~Loaded() { ysp_main_cfg_delete(main); }
    // An unchecked cast of the untyped record, right only for an object built with uart left
    // false.
    jrn_mod_cfg_t *mod() const { return (jrn_mod_cfg_t *)main->cfg; }
    jrn_uart_cfg_t *uart() const { return (jrn_uart_cfg_t *)main->cfg; }
};

/* A text read into a record by the top-level reader alone (no checks). */
struct Read {
    // Declared before cfg because the record's strings point into this tree. Members are destroyed
    // in reverse order, so the tree outlasts the record.
    ysptest::CfgTree tree;
    jrn_mod_cfg_t cfg;
    bool ok;
    explicit Read(const std::string &text) : tree(text)
    {
        // Runs before the tree is looked at. Keys that are absent leave these defaults standing,
        // and the destructor can clean the record even when parsing failed and the reader never
        // ran.
        jrn_mod_cfg_init(&cfg);
        // The && keeps the reader away from a tree that did not parse; ok then is false and cfg
        // holds plain defaults.
        ok = tree.ret == 0 && jrn_mod_cfg_update_local(&cfg, tree.root) == 0;
    }
    ~Read() { jrn_mod_cfg_clean(&cfg); }
};

// Copies by length rather than up to a terminator. A null string turns into a visible marker, so a
// comparison fails with readable text instead of crashing.
std::string str(const ysp_string_t &s) { return s.data ? std::string(s.data, (size_t)s.len) : "<null>"; }

// Copies the list out so that it can be compared by value. With no skipped channels n is 0 and the
// range is empty.
std::vector<int> skips(const jrn_record_cfg_t &r)
{
    int n = 0;
    const int *p = jrn_record_cfg_skip(&r, &n);
    return std::vector<int>(p, p + n);
}

/* The record's values in declaration order, for tables. */
std::vector<int> ints_of(const jrn_mod_cfg_t &c)
{
    // The order here has to match the literal lists in the tests. A failure shows only a position,
    // so a new field needs its value added at the same place in each list.
    return {c.audio_type,  c.max_add_count, c.max_play_count, c.max_output_length,  c.sleep_time,
            c.resample_rate, c.spknum,      c.skip_head_tm,   c.count,              c.count2,
            c.dtheta,      c.dtheta2,       c.min_theta,      c.max_theta,          c.spk_energy_channel,
            c.spk_energy_time, c.spk_energy_cnt, c.right_delay_time};
}

std::vector<float> floats_of(const jrn_mod_cfg_t &c)
{
    // The values compared with this list are either exact in binary, such as 0.125, or written as
    // float literals, such as 0.84f, so equality needs no tolerance.
    return {c.consist_time, c.min_nspecsum, c.sil_specsum, c.restart_time,        c.echo_shift,
            c.mic_shift,    c.spk_shift,    c.mic2_shift,  c.spk_energy_threshold};
}

std::vector<unsigned> switches_of(const jrn_mod_cfg_t &c)
{
    // The last entry, log_wav_on, is not a key of its own. It follows from use_log_wav and the
    // cache path, so it is 1 in the all-on test only because that text also names a path.
    return {c.use_lineout,  c.use_usbaudio,    c.use_uart,    c.debug,   c.use_log,     c.use_log_wav,
            c.use_resample, c.use_in_resample, c.use_thetaup, c.use_mul, c.use_consist, c.log_wav_on};
}

// Pins the defaults that other tests build on, such as ten captured channels and an energy channel
// of 9, the last index among those ten.
TEST(ModCfg, NothingSetGivesTheDefaultsOfEveryRecord)
{
    // A comment alone is a valid configuration, and the defaults pass the checks without any key
    // being set.
    Loaded l("# nothing\n");
    ASSERT_NE(l.main, nullptr);
    const jrn_mod_cfg_t &c = *l.mod();
    EXPECT_EQ(c.uart_fn.len, 0);
    EXPECT_EQ(c.vboxebf_fn.len, 0);
    EXPECT_EQ(c.consist_fn.len, 0);
    EXPECT_EQ(c.cache_path.len, 0);
    EXPECT_EQ(ints_of(c), (std::vector<int>{1, 160, 100, 30, 21600, 16000, 2, 200, 5, 3, 10, 10, 30, 150, 9,
                                            128, 10, 3072}));
    EXPECT_EQ(floats_of(c), (std::vector<float>{10.0f, 0.84f, 0.5f, 3000.0f, 1, 1, 1, 1, 1000.0f}));
    EXPECT_EQ(switches_of(c), std::vector<unsigned>(12, 0));

    const jrn_record_cfg_t &r = c.rcd;
    EXPECT_EQ(str(r.snd_name), "default");
    EXPECT_EQ(r.channel, 10);
    EXPECT_EQ(r.sample_rate, 16000);
    EXPECT_EQ(r.bytes_per_sample, 2);
    EXPECT_EQ(r.buf_time, 20);
    EXPECT_TRUE(skips(r).empty());
    EXPECT_EQ(r.mic_gain, 196);
    EXPECT_EQ(r.cb_gain, 15);
    // The fields are summed because a sum of unsigned switches is 0 only when each of them is 0.
    EXPECT_EQ(r.use_gain_set + r.use_get_card + r.use_nonblock, 0u);

    // Both playback records start from the same values, so one loop covers them and would show a
    // default that drifted in just one.
    for (const jrn_play_cfg_t *p : {&c.usbaudio, &c.lineout}) {
        EXPECT_EQ(str(p->snd_name), "default");
        EXPECT_EQ(p->channel, 1);
        EXPECT_EQ(p->sample_rate, 16000);
        EXPECT_EQ(p->bytes_per_sample, 2);
        EXPECT_EQ(p->buf_time, 128);
        EXPECT_EQ(p->period_time, 32);
        EXPECT_EQ(p->start_time, -1);
        EXPECT_EQ(p->stop_time, -1);
        EXPECT_EQ(p->avail_time, -1);
        EXPECT_EQ(p->silence_time, -1);
        EXPECT_EQ(p->volume, 50);
        EXPECT_EQ(p->use_uac, 0u);
        EXPECT_EQ(p->use_get_soundcard, 1u);
        EXPECT_EQ(p->use_set_volume, 0u);
    }

    // The serial record is loaded from an entirely empty file, which is accepted as well.
    Loaded u("", true);
    ASSERT_NE(u.main, nullptr);
    const jrn_uart_cfg_t &s = *u.uart();
    EXPECT_EQ(s.dev.len, 0);
    EXPECT_EQ(s.baude, 115200);
    EXPECT_EQ(s.c_flow, 0);
    EXPECT_EQ(s.bits, 8);
    EXPECT_EQ(s.parity, 0);
    EXPECT_EQ(s.stop, 1);
    EXPECT_EQ(s.step_size, 1536);
    EXPECT_EQ(s.read_buf_size, 32);
}

TEST(ModCfg, EveryKeyIsReadAndUnknownKeysAreIgnored)
{
    // The values differ from the defaults and, within the integer list and within the float list,
    // from each other. A key that is not read, or one stored in its neighbour's field, therefore
    // changes the result. The unknown section holds audio_type=2 to show that it cannot disturb
    // the top-level 3.
    Loaded l("uart_fn=u.cfg; vboxebf_fn=v.cfg; consist_fn=c.bin; cache_path=/tmp/c;"
             "audio_type=3; max_add_count=7; max_play_count=8; max_output_length=9; sleep_time=11;"
             "resample_rate=48000; spknum=1; skip_head_tm=12; count=13; count2=14; dtheta=15; dtheta2=16;"
             "min_theta=17; max_theta=18; spk_energy_channel=-1; spk_energy_time=19; spk_energy_cnt=20;"
             "right_delay_time=255; consist_time=1.5; min_nspecsum=0.25; sil_specsum=0.125;"
             "restart_time=7.5; echo_shift=2; mic_shift=3; spk_shift=4; mic2_shift=5;"
             "spk_energy_threshold=6; use_lineout=1; use_usbaudio=1; use_uart=1; debug=1; use_log=1;"
             "use_log_wav=1; use_resample=1; use_in_resample=1; use_thetaup=1; use_mul=1; use_consist=1;"
             "no_such_key=5; other={audio_type=2;};");
    ASSERT_NE(l.main, nullptr) << l.out;
    const jrn_mod_cfg_t &c = *l.mod();
    EXPECT_EQ(str(c.uart_fn), "u.cfg");
    EXPECT_EQ(str(c.vboxebf_fn), "v.cfg");
    EXPECT_EQ(str(c.consist_fn), "c.bin");
    EXPECT_EQ(str(c.cache_path), "/tmp/c");
    EXPECT_EQ(ints_of(c), (std::vector<int>{3, 7, 8, 9, 11, 48000, 1, 12, 13, 14, 15, 16, 17, 18, -1, 19, 20, 255}));
    EXPECT_EQ(floats_of(c), (std::vector<float>{1.5f, 0.25f, 0.125f, 7.5f, 2, 3, 4, 5, 6}));
    EXPECT_EQ(switches_of(c), std::vector<unsigned>(12, 1));
}

TEST(ModCfg, SectionKeysAreRead)
{
    // The rcd section leaves out bytes_per_sample, since the validation table shows widths 1 and 4
    // refused there. The playback section has no such limit to 2 and sets 4.
    Loaded l("rcd={snd_name=mics; channel=12; sample_rate=48000; buf_time=10; skip_channels=[2, 5];"
             "mic_gain=10; cb_gain=3; use_gain_set=1; use_get_card=1; use_nonblock=1;};"
             "usbaudio={snd_name=uac; channel=2; sample_rate=48000; bytes_per_sample=4; buf_time=64;"
             "period_time=16; start_time=1; stop_time=2; avail_time=3; silence_time=4; volume=5;"
             "use_uac=1; use_get_soundcard=0; use_set_volume=1;};"
             "uart_fn=x;");
    ASSERT_NE(l.main, nullptr) << l.out;
    const jrn_mod_cfg_t &c = *l.mod();
    EXPECT_EQ(str(c.rcd.snd_name), "mics");
    EXPECT_EQ(c.rcd.channel, 12);
    EXPECT_EQ(c.rcd.sample_rate, 48000);
    EXPECT_EQ(c.rcd.buf_time, 10);
    EXPECT_EQ(skips(c.rcd), (std::vector<int>{2, 5}));
    // The block width is what remains after skipping: 12 captured channels less the two in the
    // list give 10.
    EXPECT_EQ(jrn_mod_cfg_block_channels(&c), 10);
    EXPECT_EQ(c.rcd.mic_gain, 10);
    EXPECT_EQ(c.rcd.cb_gain, 3);
    EXPECT_EQ(c.rcd.use_gain_set + c.rcd.use_get_card + c.rcd.use_nonblock, 3u);
    const jrn_play_cfg_t &p = c.usbaudio;
    EXPECT_EQ(str(p.snd_name), "uac");
    // Paired with want by position, so the two arrays must keep the same order and length; the
    // index in the failure message names the entry.
    const int ints[] = {p.channel,    p.sample_rate, p.bytes_per_sample, p.buf_time,     p.period_time,
                        p.start_time, p.stop_time,   p.avail_time,       p.silence_time, p.volume};
    const int want[] = {2, 48000, 4, 64, 16, 1, 2, 3, 4, 5};
    for (size_t i = 0; i < sizeof(ints) / sizeof(ints[0]); ++i)
        EXPECT_EQ(ints[i], want[i]) << "int " << i;
    EXPECT_EQ(p.use_uac, 1u);
    EXPECT_EQ(p.use_get_soundcard, 0u);
    EXPECT_EQ(p.use_set_volume, 1u);
    // The lineout section is absent here, so its name must stay at the default although usbaudio
    // sets one.
    EXPECT_EQ(str(c.lineout.snd_name), "default");
}

TEST(ModCfg, SwitchIsOnOnlyForTheValueOne)
{
    // The comparison is by number, since 01 counts as on. The last two values are 2^32 + 1 and
    // -(2^32 - 1), which would both become 1 if cut to 32 bits and must still give off. Unlike the
    // integer keys, a switch with such a value does not make the read fail.
    const struct {
        const char *text;
        unsigned on;
    } cases[] = {{"1", 1},   {"01", 1}, {"2", 0},          {"true", 0},
                 {"\"\"", 0}, {"-1", 0}, {"4294967297", 0}, {"-4294967295", 0}};
    for (const auto &c : cases) {
        /* One switch off by default, one on by default. */
        Read r(std::string("use_log=") + c.text + "; usbaudio={use_get_soundcard=" + c.text + ";};");
        ASSERT_TRUE(r.ok) << c.text;
        EXPECT_EQ(r.cfg.use_log, c.on) << c.text;
        EXPECT_EQ(r.cfg.usbaudio.use_get_soundcard, c.on) << c.text;
    }
}

TEST(ModCfg, StringsPointIntoTheTree)
{
    Read r("cache_path=/mnt/cache; rcd={snd_name=\"hw:1,0\";}; lineout={snd_name=out;};");
    ASSERT_TRUE(r.ok);
    const ysptest::CfgTree &t = r.tree;
    const jrn_mod_cfg_t &cfg = r.cfg;
    // The last argument is the length of the key, and cache_path has ten letters. The value
    // /mnt/cache happens to be ten long too, which is the 10 expected further down.
    const ysp_string_t *v = ysp_local_cfg_find_string(t.root, "cache_path", 10);
    ASSERT_NE(v, nullptr);
    // Compares addresses, not text. The record holds no copy, so it must not be used after the
    // tree is gone.
    EXPECT_EQ(cfg.cache_path.data, v->data);
    EXPECT_EQ(cfg.cache_path.len, 10);
    // The byte after the counted length is a terminator, so the data can also be handed to
    // functions that expect a C string.
    EXPECT_EQ(cfg.cache_path.data[cfg.cache_path.len], '\0');
    EXPECT_EQ(cfg.rcd.snd_name.data, ysp_local_cfg_find_string(t.section("rcd"), "snd_name", 8)->data);
    EXPECT_EQ(cfg.lineout.snd_name.data, ysp_local_cfg_find_string(t.section("lineout"), "snd_name", 8)->data);
}

TEST(ModCfg, SectionsFallBackOnTheTopLevelNeverOnASibling)
{
    // Each section leaves out something that another one sets. The empty usbaudio takes channel 6
    // from the top level but keeps its own buf_time of 128, not the 64 of lineout, and lineout
    // keeps 16000 although rcd has 48000.
    Read r("channel=6; rcd={sample_rate=48000;}; usbaudio={}; lineout={buf_time=64; period_time=8;};");
    ASSERT_TRUE(r.ok);
    const jrn_mod_cfg_t &cfg = r.cfg;
    EXPECT_EQ(cfg.rcd.channel, 6);
    EXPECT_EQ(cfg.rcd.sample_rate, 48000);
    EXPECT_EQ(cfg.usbaudio.channel, 6);
    EXPECT_EQ(cfg.usbaudio.buf_time, 128);
    EXPECT_EQ(cfg.usbaudio.period_time, 32);
    EXPECT_EQ(cfg.lineout.buf_time, 64);
    EXPECT_EQ(cfg.lineout.sample_rate, 16000);

    /* Without the section its record keeps its defaults. */
    Read top("channel=6;");
    ASSERT_TRUE(top.ok);
    // The top-level 6 is reached only through a section that is present, so rcd stays at 10 and
    // lineout at 1.
    EXPECT_EQ(top.cfg.rcd.channel, 10);
    EXPECT_EQ(top.cfg.lineout.channel, 1);
}

TEST(ModCfg, DelayIsKeptAsWrittenAndRecordingsNeedACachePath)
{
    // The two values lie on either side of the largest 8-bit number, so a delay narrowed to a byte
    // would turn 256 into 0.
    for (int v : {255, 256}) {
        Loaded l("right_delay_time=" + std::to_string(v) + ";");
        ASSERT_NE(l.main, nullptr);
        EXPECT_EQ(l.mod()->right_delay_time, v);
    }
    // use_log_wav keeps what the file says, and log_wav_on tells whether recordings are really
    // made. Code that needs to know if files exist has to look at the second.
    const struct {
        const char *text;
        unsigned use_log_wav, on;
    } cases[] = {{"use_log_wav=1;", 1, 0},
                 {"use_log_wav=1; cache_path=\"\";", 1, 0},
                 {"use_log_wav=1; cache_path=/c;", 1, 1},
                 {"use_log_wav=0; cache_path=/c;", 0, 0}};
    for (const auto &c : cases) {
        Loaded l(c.text);
        ASSERT_NE(l.main, nullptr) << c.text;
        EXPECT_EQ(l.mod()->use_log_wav, c.use_log_wav) << c.text;
        EXPECT_EQ(l.mod()->log_wav_on, c.on) << c.text;
    }
}

TEST(ModCfg, SkipListIsReplacedNotLeakedWhenReadTwice)
{
    // Two trees are needed because both must stay alive while the one record is read from first
    // one and then the other. The second list is shorter, so the count has to be replaced along
    // with the pointer: a stale count of 3 would run past the single entry.
    ysptest::CfgTree t("rcd={skip_channels=[1, 3, 4];};");
    ysptest::CfgTree t2("rcd={skip_channels=[7];};");
    jrn_mod_cfg_t cfg;
    jrn_mod_cfg_init(&cfg);
    ASSERT_EQ(jrn_mod_cfg_update_local(&cfg, t.root), 0);
    EXPECT_EQ(skips(cfg.rcd), (std::vector<int>{1, 3, 4}));
    ASSERT_EQ(jrn_mod_cfg_update_local(&cfg, t2.root), 0);
    EXPECT_EQ(skips(cfg.rcd), (std::vector<int>{7}));
    jrn_mod_cfg_clean(&cfg);
    // The list belongs to the record, unlike its strings, and cleaning also resets the pointer so
    // that nothing refers to the released memory.
    EXPECT_EQ(cfg.rcd.skip_channels, nullptr);
}

TEST(UartCfg, KeysAreReadAndTheDeviceIsPrinted)
{
    // Values such as step_size=5 are taken as they come, since the serial record accepts numbers
    // across the whole int range.
    Loaded l("dev=/dev/ttyS3; baude=9600; c_flow=1; bits=7; parity=2; stop=2; step_size=5; read_buf_size=6;",
             true);
    ASSERT_NE(l.main, nullptr);
    const jrn_uart_cfg_t &u = *l.uart();
    EXPECT_EQ(str(u.dev), "/dev/ttyS3");
    const int ints[] = {u.baude, u.c_flow, u.bits, u.parity, u.stop, u.step_size, u.read_buf_size};
    const int want[] = {9600, 1, 7, 2, 2, 5, 6};
    for (size_t i = 0; i < sizeof(ints) / sizeof(ints[0]); ++i)
        EXPECT_EQ(ints[i], want[i]) << "int " << i;
    // Compares the entire output, so a good load prints this line and nothing else.
    EXPECT_EQ(l.out, "dev=/dev/ttyS3\n");

    // A missing device is no reason to refuse the file. The load succeeds and prints an empty
    // name.
    Loaded none("baude=1;", true);
    ASSERT_NE(none.main, nullptr);
    EXPECT_EQ(none.out, "dev=\n");
}

/* A number no int holds is refused as written, whatever key holds it,
 * instead of being read as the platform's atoi reads it (baude=4294976896
 * as 9600 on the build machine, INT_MAX on the board); the ends of the int
 * range are taken as written. */
TEST(UartCfg, IntegersOutOfRangeAreRefusedAsWritten)
{
    const struct {
        const char *key;
        // A pointer to member ties each key's text to its field, so one table serves both for
        // writing the configuration and for reading the result back.
        int jrn_uart_cfg_t::*field;
    } keys[] = {
        {"baude", &jrn_uart_cfg_t::baude}, {"c_flow", &jrn_uart_cfg_t::c_flow},
        {"bits", &jrn_uart_cfg_t::bits},   {"parity", &jrn_uart_cfg_t::parity},
        {"stop", &jrn_uart_cfg_t::stop},   {"step_size", &jrn_uart_cfg_t::step_size},
        {"read_buf_size", &jrn_uart_cfg_t::read_buf_size},
    };
    std::vector<std::string> values = int_overflow_texts();
    // This is 2^32 + 9600, so a wrapped read would give a believable baud rate and go unnoticed.
    values.push_back("4294976896");
    // One bad key is placed in each text, so the message has to name that very key.
    for (const auto &k : keys)
        for (const std::string &v : values) {
            const std::string kv = std::string(k.key) + "=" + v;
            Loaded l("dev=/dev/ttyS3; " + kv + ";", true);
            EXPECT_EQ(l.main, nullptr) << kv;
            // The newline is part of the search, so the number has to be printed in full up to its
            // last digit.
            EXPECT_NE(l.out.find("invalid " + kv + "\n"), std::string::npos) << kv << "\n" << l.out;
        }
    // All the keys get the same end value in one text. A good load shows that no key has a
    // narrower limit than int.
    for (const int end : {INT_MAX, INT_MIN}) {
        std::string text = "dev=/dev/ttyS3;";
        for (const auto &k : keys)
            text += std::string(k.key) + "=" + std::to_string(end) + ";";
        Loaded l(text, true);
        ASSERT_NE(l.main, nullptr) << l.out;
        EXPECT_EQ(l.out, "dev=/dev/ttyS3\n");
        for (const auto &k : keys)
            EXPECT_EQ(l.uart()->*k.field, end) << k.key;
    }
}

/* Each rule: the text that breaks it and the line it prints, or the
 * boundary that passes (empty message). */
TEST(ModCfgValidation, RefusesValuesTheHubCannotRunWith)
{
    // Some boundaries come in pairs around INT_MAX. For rcd, 192000 * 32 channels * 2 bytes * 174
    // is 2138112000 and fits, while 175 gives 2150400000 and does not. For skip_head_tm, 6710886 *
    // 320 is 2147483520 and 6710887 * 320 is 2147483840, where 320 is the bytes in a millisecond
    // of ten 2-byte channels at 16 kHz.
    const struct {
        // A text can need extra keys because the defaults depend on each other. Skipping channel 0
        // leaves nine, numbered 0 to 8, so the default energy channel 9 is refused. Skipping two
        // leaves eight, and 7 is the last that passes. Likewise a single captured channel needs
        // spknum and the energy channel lowered.
        const char *text;
        // The number is normally the one written. A skip list entry is the exception: 4294967298
        // is held at INT_MAX and refused as that, where a wrapped read would give 2, a channel
        // that exists.
        const char *msg;
    } cases[] = {
        {"rcd={channel=0;};", "invalid rcd.channel=0"},
        {"rcd={channel=1;}; spknum=0; spk_energy_channel=0;", ""},
        {"rcd={sample_rate=0;};", "invalid rcd.sample_rate=0"},
        {"rcd={sample_rate=1;};", ""},
        {"rcd={buf_time=0;};", "invalid rcd.buf_time=0"},
        {"rcd={buf_time=1;};", ""},
        {"rcd={bytes_per_sample=4;};", "invalid rcd.bytes_per_sample=4"},
        {"rcd={bytes_per_sample=1;};", "invalid rcd.bytes_per_sample=1"},
        {"rcd={sample_rate=2000000000;};", "invalid rcd.sample_rate=2000000000"},
        /* Counts and rates the devices carry; the key refused is the one
         * out of range, as written. */
        {"rcd={channel=33;};", "invalid rcd.channel=33"},
        {"rcd={channel=2147483647;};", "invalid rcd.channel=2147483647"},
        {"rcd={sample_rate=192001;};", "invalid rcd.sample_rate=192001"},
        {"rcd={channel=32; sample_rate=192000; buf_time=174;};", ""},
        {"rcd={channel=32; sample_rate=192000; buf_time=175;};", "invalid rcd.buf_time=175"},
        {"use_usbaudio=1; use_mul=0; usbaudio={use_uac=1; channel=4194304; sample_rate=16000;};",
         "invalid usbaudio.channel=4194304"},
        {"use_usbaudio=1; usbaudio={use_uac=1; channel=32; sample_rate=192000;};", ""},
        {"use_usbaudio=1; usbaudio={sample_rate=192001;};", "invalid usbaudio.sample_rate=192001"},
        {"use_lineout=1; lineout={channel=33;};", "invalid lineout.channel=33"},
        {"use_lineout=1; lineout={sample_rate=2147483647;};", "invalid lineout.sample_rate=2147483647"},
        {"use_resample=1; resample_rate=192001;", "invalid resample_rate=192001"},
        {"use_resample=1; resample_rate=192000;", ""},
        {"rcd={skip_channels=[3, 3];};", "invalid rcd.skip_channels=3"},
        {"rcd={skip_channels=[10];};", "invalid rcd.skip_channels=10"},
        {"rcd={skip_channels=[-1];};", "invalid rcd.skip_channels=-1"},
        {"rcd={skip_channels=[4294967298];};", "invalid rcd.skip_channels=2147483647"},
        {"rcd={channel=2; skip_channels=[0, 1];};", "invalid rcd.skip_channels=2"},
        {"rcd={channel=2; skip_channels=[0];}; spknum=1; spk_energy_channel=0;", ""},
        {"rcd={skip_channels=[0];};", "invalid spk_energy_channel=9"},
        {"rcd={skip_channels=[0, 9];}; spk_energy_channel=7;", ""},
        {"spknum=-1;", "invalid spknum=-1"},
        {"spknum=11;", "invalid spknum=11"},
        {"spknum=10;", ""},
        {"spk_energy_channel=10;", "invalid spk_energy_channel=10"},
        {"spk_energy_channel=-7; spk_energy_time=0;", ""},
        {"spk_energy_time=0;", "invalid spk_energy_time=0"},
        {"spk_energy_time=1;", ""},
        {"spk_energy_time=67108864;", "invalid spk_energy_time=67108864"},
        {"skip_head_tm=6710887;", "invalid skip_head_tm=6710887"},
        {"skip_head_tm=6710886;", ""},
        {"skip_head_tm=-6710887;", "invalid skip_head_tm=-6710887"},
        {"consist_time=1e30;", "invalid consist_time=1e+30"},
        {"consist_time=6000;", ""},
        {"use_lineout=1; lineout={channel=0;};", "invalid lineout.channel=0"},
        {"use_lineout=0; lineout={channel=0; period_time=0;};", ""},
        {"use_lineout=1; lineout={sample_rate=0;};", "invalid lineout.sample_rate=0"},
        {"use_usbaudio=1; usbaudio={bytes_per_sample=0;};", "invalid usbaudio.bytes_per_sample=0"},
        {"use_usbaudio=1; usbaudio={bytes_per_sample=5;};", "invalid usbaudio.bytes_per_sample=5"},
        {"use_usbaudio=1; use_lineout=1; usbaudio={bytes_per_sample=1;}; lineout={bytes_per_sample=4;};", ""},
        {"use_lineout=1; lineout={period_time=0;};", "invalid lineout.period_time=0"},
        {"use_usbaudio=1; usbaudio={buf_time=31;};", "invalid usbaudio.buf_time=31"},
        {"use_usbaudio=1; usbaudio={buf_time=32;};", ""},
        {"use_usbaudio=1; usbaudio={buf_time=20972;};", "invalid usbaudio.buf_time=20972"},
        {"use_usbaudio=1; usbaudio={buf_time=20971;};", ""},
        {"use_usbaudio=1; usbaudio={buf_time=20972; use_uac=1;};", ""},
        {"use_lineout=1; lineout={buf_time=2147484;};", "invalid lineout.buf_time=2147484"},
        {"use_resample=1; resample_rate=0;", "invalid resample_rate=0"},
        {"use_resample=0; resample_rate=0;", ""},
        {"use_resample=1; resample_rate=1;", ""},
        {"sleep_time=0;", "invalid sleep_time=0"},
        {"sleep_time=1;", ""},
        /* A number that no int holds is refused as written, whatever key
         * holds it, instead of being taken wrapped (4294967297 as 1) or as
         * -1; the reader refuses it. */
        {"rcd={buf_time=99999999999999999999;};", "invalid rcd.buf_time=99999999999999999999"},
        {"rcd={sample_rate=4294983296;};", "invalid rcd.sample_rate=4294983296"},
        {"rcd={mic_gain=-2147483649;};", "invalid rcd.mic_gain=-2147483649"},
        {"max_play_count=4294967297;", "invalid max_play_count=4294967297"},
        {"sleep_time=2147483648;", "invalid sleep_time=2147483648"},
        {"usbaudio={volume=-99999999999;};", "invalid usbaudio.volume=-99999999999"},
        {"lineout={period_time=2147483648;};", "invalid lineout.period_time=2147483648"},
        /* Read through the section from the top level. */
        {"channel=4294967306; rcd={};", "invalid rcd.channel=4294967306"},
    };
    // The playback and resample rules apply only while their switch is on, which is why the same
    // bad values pass in the rows with use_lineout=0 and use_resample=0.
    for (const auto &c : cases) {
        Loaded l(c.text);
        // An empty message marks a row that must load, and the absence of any "invalid" line is
        // checked as well as the result.
        if (!*c.msg) {
            EXPECT_NE(l.main, nullptr) << c.text << "\n" << l.out;
            EXPECT_EQ(l.out.find("invalid"), std::string::npos) << c.text;
            continue;
        }
        EXPECT_EQ(l.main, nullptr) << c.text;
        // Matching up to the newline keeps a longer number from passing for the expected one.
        EXPECT_NE(l.out.find(std::string(c.msg) + "\n"), std::string::npos) << c.text << "\n" << l.out;
        // The table mixes numbers refused while reading with values refused by the later checks.
        // The two stages end with different lines, so either one is accepted.
        EXPECT_TRUE(l.out.find("update failed") != std::string::npos ||
                    l.out.find("update lc failed") != std::string::npos)
            << c.text;
    }
}

/* Integers at the ends of the int range are taken as written. */
TEST(ModCfgValidation, IntRangeEndsAreTaken)
{
    // The three keys have no narrower limit in this text, so only the conversion to int is tested.
    Loaded l("max_play_count=2147483647; count2=-2147483648; usbaudio={volume=-2147483648;};");
    ASSERT_NE(l.main, nullptr) << l.out;
    EXPECT_EQ(l.mod()->max_play_count, 2147483647);
    // INT_MIN is written as a subtraction because 2147483648 does not fit an int, and the minus
    // sign would be applied only after the literal had been given a wider type.
    EXPECT_EQ(l.mod()->count2, -2147483647 - 1);
    EXPECT_EQ(l.mod()->usbaudio.volume, -2147483647 - 1);
}

} // namespace

} // namespace mod_cfg_test
