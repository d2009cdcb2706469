/*
 * Builds hubs from the full configuration of Rig and checks what construction prints, logs and
 * leaves in the hub, then how threads start and how the worker entry ends on failure. A typical
 * test changes some keys, calls build, inspects the hub and deletes it. The hub has to be deleted
 * before Rig goes out of scope, because Rig frees the configuration the hub was built from. The
 * start order is observed through a hook and a replaced adapter entry, both process-wide and
 * restored afterwards.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "app/daemon.h"
#include "app/gainnetbf.h"
#include "app/mod.h"
#include "tests/app/mod_rig.h"
#include "tests/app/app_test_util.h"
#include "tests/app/board_root.h"
#include "tests/support/alsa_conf.h"
#include "tests/support/pack_writer.h"
#include "tests/support/pty_host.h"
#include "tests/support/py_oracle.h"
#include "tests/support/shell_recorder.h"
#include "tests/support/tempdir.h"

namespace mod_test {

using namespace modrig;

namespace {

// The reference case: the later tests change one thing at a time against the hub that is built
// here.
TEST(ModNewThreaded, EverySwitchOnBuildsInOrder)
{
    Rig rig;
    std::string out;
    jrn_mod_t *hub = rig.build(&out);
    ASSERT_NE(hub, nullptr) << out;
    // Each piece is searched for after the end of the previous one, so this checks the order as
    // well as the presence. The substr takes off the quotes that the configuration text needs but
    // the printed name lacks.
    EXPECT_TRUE(in_order(out, {"=================>>>>>>>>>>old:", "=================>>>>>>>>>>new:", "BUILD AT ",
                               "MOD_BF_GAINNETBF resname=" + rig.keys["vboxebf_fn"].substr(1, rig.keys["vboxebf_fn"].size() - 2) + "\n",
                               "======================>>>>consist_fn=", "============>>>>>>>>>consist channel=6\n",
                               "MOD NEW OK!!!\n"}));
    // Read while the hub is still open, so the lines must have reached the file by then.
    const std::string log = rig.log();
    EXPECT_TRUE(logged(log, 0, "BUILD AT ")) << log;
    EXPECT_TRUE(logged(log, 0, "MOD_BF_GAINNETBF resname=")) << log;
    EXPECT_TRUE(logged(log, 0, "MODULE NEW OK!")) << log;
    EXPECT_TRUE(in_order(log, {"BUILD AT", "MOD_BF_GAINNETBF", "MODULE NEW OK!"}));

    EXPECT_EQ(hub->theta, 90.0f);
    EXPECT_EQ(hub->prev_theta, 90.0f);
    EXPECT_NE(hub->record, nullptr);
    EXPECT_NE(hub->play, nullptr);
    EXPECT_NE(hub->play2, nullptr);
    EXPECT_NE(hub->in_resample, nullptr);
    EXPECT_NE(hub->gainnetbf, nullptr);
    EXPECT_NE(hub->uart, nullptr);
    EXPECT_NE(hub->consist, nullptr);
    EXPECT_EQ(hub->n_mic_faults, 12);
    // The number Rig scripted as the answer of the free-space command, so it shows that the
    // command's output was parsed.
    EXPECT_EQ(hub->free_space, 123456);
    EXPECT_GE(hub->msg->node_bytes, 10240);
    /* Paths share the start time; the run bit of the tester is clear. */
    const std::string mul = hub->mul_fn->data, single = hub->single_fn->data;
    // The length of "/mul." is 5, so the substr below keeps what follows it, and the
    // single-channel file must end in exactly the same text.
    ASSERT_EQ(mul.rfind(rig.cache.path + "/mul.", 0), 0u) << mul;
    EXPECT_EQ(single, rig.cache.path + "/single." + mul.substr(rig.cache.path.size() + 5));
    EXPECT_EQ(std::string(hub->tmp_fn->data), rig.cache.path + "/tmp.wav");
    EXPECT_EQ(hub->run_flags.load() & JRN_MOD_RUN_CONSIST, 0);
    const auto cmds = rig.shell.commands();
    // Construction runs one shell command and no other.
    ASSERT_EQ(cmds.size(), 1u);
    EXPECT_EQ(cmds[0], "df | grep /dev/by-name/UDISK | awk '{print $4}'");
    jrn_mod_delete(hub);
}

/* The four recordings' formats, read back by Python's wave module. */
TEST(ModNewThreaded, RecordingHeaders)
{
    // The switch affects only the first file: with input resampling it is written at 16000,
    // without it at the captured 48000.
    for (bool in_resample : {true, false}) {
        Rig rig;
        rig.keys["use_in_resample"] = in_resample ? "1" : "0";
        std::string out;
        jrn_mod_t *hub = rig.build(&out);
        ASSERT_NE(hub, nullptr);
        // The names are copied into strings because they belong to the hub, which is deleted
        // before the files are read.
        const std::string files[] = {hub->mul_fn->data, hub->single_fn->data, hub->tmp_fn->data,
                                     rig.cache / "consit.wav"};
        jrn_mod_delete(hub); /* closes them */
        const double mul_rate = in_resample ? 16000.0 : 48000.0;
        // Four numbers per file: rate, channels, bytes per sample and frames. The 8 is the ten
        // captured channels less the two skipped, and the frame counts are 0 because the hub was
        // never started.
        const std::vector<double> want = {mul_rate, 8, 2, 0, 16000, 1, 2, 0, 16000, 2, 2, 0, 48000, 8, 2, 0};
        std::string code = "import wave\nout = []\nfor p in [";
        for (const auto &f : files)
            code += "'" + f + "', ";
        code += "]:\n    w = wave.open(p)\n    out += [w.getframerate(), w.getnchannels(), w.getsampwidth(), "
                "w.getnframes()]\n";
        EXPECT_EQ(py_oracle(code.c_str()), want);
    }
}

TEST(ModNewThreaded, FreeSpaceIsTheLastLine)
{
    // Earlier lines are passed over, a missing final newline does not matter, and text that is no
    // number counts as 0. The largest case needs more than 32 bits.
    const struct {
        std::string output;
        long long want;
    } cases[] = {{"123456\n", 123456}, {"10\n20\n345\n", 345}, {"77", 77}, {"", 0}, {"\n", 0},
                 {"abc\n", 0},          {"99999999999\n", 99999999999LL}};
    for (const auto &c : cases) {
        FILE *f = fmemopen((void *)c.output.data(), c.output.size(), "r");
        if (c.output.empty())
            f = fopen("/dev/null", "r");
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(jrn_mod_read_free_space(f), c.want) << c.output;
        fclose(f);
    }
    /* A line longer than the read buffer: the last piece read counts. */
    std::string longline = std::string(1500, '1') + "\n";
    FILE *f = fmemopen((void *)longline.data(), longline.size(), "r");
    // The line is 1501 bytes with its newline. A 1024-byte buffer takes 1023 characters first,
    // which leaves 477 ones, the 1501 - 1024 used here. A number that long is beyond long long, so
    // strtoll returns LLONG_MAX.
    EXPECT_EQ(jrn_mod_read_free_space(f), strtoll(std::string(longline.size() - 1024, '1').c_str(), nullptr, 10));
    fclose(f);
}

TEST(ModNewThreaded, NoOutputFromTheFreeSpaceCommandIsZero)
{
    Rig rig;
    ysp_test::ShellRecorder quiet; /* takes the shell over: popen gives nothing */
    quiet.script_popen("", 0, true);
    std::string out;
    jrn_mod_t *hub = rig.build(&out);
    // Without an answer the free space is unknown, yet the hub is still built.
    ASSERT_NE(hub, nullptr);
    EXPECT_EQ(hub->free_space, 0);
    jrn_mod_delete(hub);
}

/* Every step that can fail: its message, no hub, and (under the leak
 * checker) nothing left behind. */
TEST(ModNewThreaded, FailuresLeaveNothing)
{
    // Each row overrides keys of a complete configuration, so exactly one step is made to fail
    // while all that comes before it succeeds. The log pairs hold the level and the text.
    const struct {
        const char *what;
        Keys change;
        std::vector<std::string> out;
        std::vector<std::pair<int, std::string>> log;
    } cases[] = {
        {"capture", {{"rcd", "{snd_name=nocard; use_get_card=1; channel=10; skip_channels=[8, 9];}"}},
         {"capture device open failed"},
         {{2, "capture device open failed"}}},
        {"type 4",
         {{"audio_type", "4"}},
         {"not supported bf type, please check res/cfg."},
         {{1, "not supported bf type, please check res/cfg."}, {2, "audio engine new fiald! type=4"}}},
        {"type 1", {{"audio_type", "1"}}, {"MOD_BF_VBOXEBF resname="}, {{2, "audio engine new fiald! type=1"}}},
        {"type 3", {{"audio_type", "3"}}, {"MOD_BF_SSL resname="}, {{2, "audio engine new fiald! type=3"}}},
        {"adapter cfg", {{"vboxebf_fn", "\"/nonexistent/adapter.cfg\""}}, {"MOD_BF_GAINNETBF resname=/nonexistent"},
         {{2, "audio engine new fiald! type=2"}}},
    };
    // A fresh Rig per row gives each its own cache directory, so a message found in the log comes
    // from this row.
    for (const auto &c : cases) {
        Rig rig;
        std::string out;
        jrn_mod_t *hub = rig.build(&out, c.change);
        EXPECT_EQ(hub, nullptr) << c.what;
        EXPECT_TRUE(in_order(out, c.out)) << c.what;
        // The success line has to be missing too, since a late failure could otherwise follow it.
        EXPECT_EQ(out.find("MOD NEW OK!!!"), std::string::npos) << c.what;
        // The log is opened before any of these steps, so the reason for a failure is found in the
        // file although no hub exists.
        const std::string log = rig.log();
        for (const auto &l : c.log)
            EXPECT_TRUE(logged(log, l.first, l.second)) << c.what << ": " << l.second << "\n" << log;
        // Null in the expected case. EXPECT does not end the test, so a hub that was built after
        // all is still released here.
        jrn_mod_delete(hub);
    }
}

/* Components that may be missing without stopping the hub. */
TEST(ModNewThreaded, MissingPartsLeaveAWorkingHub)
{
    // The tester's channels and speaker channels must add up to the captured block. Rig's pack has
    // 6 + 2 = 8 and fits, while the 4 + 2 here does not.
    const struct {
        const char *what;
        Keys change;
        std::string log; /* at level 2 */
    } cases[] = {
        {"serial device", {{"uart_fn", in_quotes(ysptest::write_temp_file("nodev.cfg", "dev=/nonexistent/tty;\n"))}}, ""},
        {"serial file", {{"uart_fn", "\"/nonexistent/uart.cfg\""}}, ""},
        {"tester pack", {{"consist_fn", "\"/nonexistent/consist.pack\""}}, "consist cfg load failed"},
        {"tester width", {{"consist_fn", in_quotes(consist_pack(4, 2))}}, "consist cfg channel=4 spchannel=2, captured 8 channels"},
    };
    for (const auto &c : cases) {
        Rig rig;
        std::string out;
        jrn_mod_t *hub = rig.build(&out, c.change);
        ASSERT_NE(hub, nullptr) << c.what << out;
        EXPECT_NE(out.find("MOD NEW OK!!!"), std::string::npos) << c.what;
        // A row changes a single key, so the first entry of the map tells which part is missing.
        if (c.change.begin()->first == "uart_fn") {
            EXPECT_EQ(hub->uart, nullptr) << c.what;
        } else {
            EXPECT_EQ(hub->consist, nullptr) << c.what;
            EXPECT_EQ(hub->consist_cfg, nullptr) << c.what;
            // Construction switches the tester off in the configuration itself, so code that reads
            // the switch later agrees with the hub. The record is therefore not read-only to the
            // hub.
            EXPECT_EQ(rig.cfg()->use_consist, 0u) << c.what;
            // The line that announces a working tester must not appear when it was dropped.
            EXPECT_EQ(out.find(">>>consist channel="), std::string::npos) << c.what;
            EXPECT_TRUE(logged(rig.log(), 2, c.log)) << c.what << "\n" << rig.log();
        }
        jrn_mod_delete(hub);
    }
}

/* The report reads nine microphones; the array holds at least ten. */
/* The files the hub holds open (log, recordings, the tester's pack) must
 * not reach a command it starts, such as the upgrade tool. */
TEST(ModNewThreaded, FilesAreClosedOnExec)
{
    Rig rig;
    std::string out;
    jrn_mod_t *hub = rig.build(&out);
    ASSERT_NE(hub, nullptr) << out;
    int seen = 0;
    // Goes through the process's own descriptor numbers; readlink fails for one that is not open,
    // and the loop moves on.
    for (int fd = 0; fd < 1024; ++fd) {
        char link[64], target[4096];
        snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        // readlink writes no terminator, so the string below is built from the returned length.
        const ssize_t n = readlink(link, target, sizeof target - 1);
        if (n <= 0)
            continue;
        const std::string t(target, (size_t)n);
        // The test process has descriptors of its own, for the cards and the terminal among
        // others, so only paths in the cache directory and the pack are judged.
        const bool ours = t.rfind(rig.cache.path + "/", 0) == 0 || t.find(".pack") != std::string::npos;
        if (!ours)
            continue;
        // Counted so that the test cannot pass by finding no files at all.
        ++seen;
        EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC) << t;
    }
    /* jvoice.log, the four recordings and the pack at least. */
    EXPECT_GE(seen, 6);
    jrn_mod_delete(hub);
}

TEST(ModNewThreaded, FaultArrayHoldsTheReport)
{
    Rig rig;
    // Without skipping, the block is 4 wide, so the other keys have to follow: the tester becomes
    // 2 + 2, and the energy channel 3, the last valid index, because Rig's 7 would be refused.
    rig.keys["rcd"] = "{snd_name=\"hw:0,0\"; channel=4; sample_rate=48000; buf_time=10;}";
    rig.keys["consist_fn"] = in_quotes(consist_pack(2, 2));
    rig.keys["spk_energy_channel"] = "3";
    std::string out;
    jrn_mod_t *hub = rig.build(&out);
    ASSERT_NE(hub, nullptr) << out;
    EXPECT_NE(out.find("consist channel=2\n"), std::string::npos);
    // Four channels alone would need fewer entries; ten is the lower bound of the array.
    EXPECT_EQ(hub->n_mic_faults, 10);
    for (int i = 0; i < hub->n_mic_faults; ++i)
        EXPECT_EQ(hub->mic_faults[i], 0);
    jrn_mod_delete(hub);
}

/* An adapter whose frame width is not the captured one is only warned of. */
TEST(ModNewThreaded, AdapterWidthMismatchWarns)
{
    Rig rig;
    // Skipping only channel 9 leaves a block of 9. The tester pack is changed to 7 + 2 to match,
    // so the adapter is the only part that disagrees.
    rig.keys["rcd"] = "{snd_name=\"hw:0,0\"; channel=10; skip_channels=[9]; sample_rate=48000; buf_time=10;}";
    rig.keys["consist_fn"] = in_quotes(consist_pack(7, 2));
    std::string out;
    jrn_mod_t *hub = rig.build(&out);
    ASSERT_NE(hub, nullptr) << out;
    // The hub keeps the engine as an untyped pointer. This cast holds because Rig sets audio_type
    // to 2, the gain-net adapter.
    auto *a = (jrn_gainnetbf_t *)hub->gainnetbf;
    // The adapter's full width is the channels it works on plus those it skips itself.
    const std::string warn = "engine takes " + std::to_string(a->channel + a->cfg->n_skip_channels) +
                             " channels, a captured block has 9";
    EXPECT_NE(out.find(warn), std::string::npos) << out;
    EXPECT_TRUE(logged(rig.log(), 2, warn));
    jrn_mod_delete(hub);

    // The unchanged configuration serves as the counterpart: its block of 8 fits the adapter, so
    // no warning may appear.
    Rig same;
    std::string out2;
    hub = same.build(&out2);
    ASSERT_NE(hub, nullptr);
    EXPECT_EQ(out2.find("engine takes"), std::string::npos) << out2;
    jrn_mod_delete(hub);
}

TEST(ModNewThreaded, LogPathAsLongAsTheCachePath)
{
    Rig rig;
    std::string dir = rig.cache.path + "/";
    // Pads the last path component until the whole is 200 characters long. The test does not
    // create this directory, so finding the log there also shows that it was made on the way.
    while (dir.size() < 200)
        dir += "d";
    rig.keys["cache_path"] = in_quotes(dir);
    std::string out;
    jrn_mod_t *hub = rig.build(&out);
    ASSERT_NE(hub, nullptr);
    ASSERT_NE(hub->log, nullptr);
    EXPECT_TRUE(logged(read_file(dir + "/jvoice.log"), 0, "MODULE NEW OK!"));
    jrn_mod_delete(hub);
}

TEST(ModNewThreaded, PreviousLogKeptOneGeneration)
{
    Rig rig;
    // Both streams are temporaries, closed at the end of their statements, so the files are
    // complete before the hub renames them.
    std::ofstream(rig.cache / "jvoice.log") << "first worker\n";
    std::ofstream(rig.cache / "jvoice.log.1") << "older worker\n";
    std::string out;
    jrn_mod_t *hub = rig.build(&out);
    ASSERT_NE(hub, nullptr);
    // The former current log has taken the place of the older one, whose text is gone. The
    // comparison is exact, so appending would fail too.
    EXPECT_EQ(read_file(rig.cache / "jvoice.log.1"), "first worker\n");
    EXPECT_TRUE(logged(rig.log(), 0, "MODULE NEW OK!"));
    jrn_mod_delete(hub);
}

/* What the start hook saw: each thread with the run bits of that moment,
 * and the adapter start in between. */
struct StartLog {
    // Static because the hook and the adapter's start are plain function pointers that cannot
    // carry an object. Only one StartLog can therefore be in use at a time.
    static std::vector<std::pair<std::string, int>> seen;
    static jrn_mod_engine_ops_t saved;
    static int hook(jrn_mod_t *hub, ysp_thread_t *t)
    {
        // A thread is recognised by the address of its member in the hub. The tester's thread is
        // listed although no test expects it, so that it would show up by name if it were started
        // here.
        const std::pair<ysp_thread_t *, const char *> names[] = {
            {&hub->usbaudio_thread, "usb"},  {&hub->lineout_thread, "lineout"}, {&hub->jform_thread, "engine"},
            {&hub->savepcm_thread, "wav"},   {&hub->uart_thread, "uart-w"},     {&hub->uart_read_thread, "uart-r"},
            {&hub->rcd_thread, "capture"},   {&hub->consist_thread, "consist"},
        };
        for (const auto &n : names)
            if (n.first == t)
                seen.push_back({n.second, hub->run_flags.load()});
        return 0;
    }
    // The adapter is given no hub, so there are no run bits to read and -1 stands in their place.
    static int start(void *adapter)
    {
        seen.push_back({"adapter", -1});
        // Passes on to the real start, so the hub runs as usual while being watched.
        return saved.start(adapter);
    }
    StartLog()
    {
        seen.clear();
        jrn_mod_thread_start_hook = hook;
        // The copy must be taken before the entry is replaced. In the other order saved.start
        // would be the replacement and would call itself without end.
        saved = *jrn_mod_engine_ops(2);
        jrn_mod_engine_ops(2)->start = start;
    }
    // The hook and the table are shared by the whole process, so leaving them in place would
    // affect each later test.
    ~StartLog()
    {
        jrn_mod_thread_start_hook = nullptr;
        *jrn_mod_engine_ops(2) = saved;
    }
};
std::vector<std::pair<std::string, int>> StartLog::seen;
jrn_mod_engine_ops_t StartLog::saved;

TEST(ModStartThreaded, OrderAndRunBits)
{
    for (bool all : {true, false}) {
        Rig rig;
        // Only the optional threads and the block resampler are switched off. The engine and the
        // capture have no switch among these and must still start.
        if (!all)
            for (const char *k : {"use_usbaudio", "use_lineout", "use_uart", "use_log_wav", "use_resample"})
                rig.keys[k] = "0";
        std::string out;
        jrn_mod_t *hub = rig.build(&out);
        ASSERT_NE(hub, nullptr);
        // Installed after the build and removed at the end of each pass, with a list that starts
        // empty.
        StartLog starts;
        EXPECT_EQ(jrn_mod_start(hub), 0);
        // Each thread adds its own bit, and the bit is already set when the start is seen, so a
        // thread that looks at once finds it on. With everything on, the engine sees 0x10 + 0x20 +
        // 0x04 = 0x34. Capture comes last with 0x02, after the threads that take its data.
        const std::vector<std::pair<std::string, int>> want =
            all ? std::vector<std::pair<std::string, int>>{{"usb", 0x10},   {"lineout", 0x30}, {"adapter", -1},
                                                           {"engine", 0x34}, {"wav", 0x35},     {"uart-w", 0x75},
                                                           {"uart-r", 0xF5}, {"capture", 0xF7}}
                : std::vector<std::pair<std::string, int>>{{"adapter", -1}, {"engine", 0x04}, {"capture", 0x06}};
        EXPECT_EQ(StartLog::seen, want);
        /* The block resampler runs only when asked for. */
        EXPECT_EQ(hub->resample->handle != nullptr, all);
        jrn_mod_delete(hub);
    }
}

TEST(ModCpuThreaded, PinsTheCallingThread)
{
    TempDir dir;
    // A zeroed hub with nothing but a log is enough, because pinning uses no other part of it.
    jrn_mod_t hub{};
    hub.log = ysp_log_new((dir / "cpu.log").c_str());
    ASSERT_NE(hub.log, nullptr);
    std::string out, status;
    // Pinning changes the calling thread for good, so it is done in a thread that ends right
    // afterwards and the test's own thread keeps its processors.
    std::thread t([&] {
        out = stdout_of([&] { jrn_mod_set_cpu(&hub, 0); });
        // Read from inside the thread, under its kernel id, because the entry in /proc disappears
        // when the thread ends.
        status = read_file("/proc/self/task/" + std::to_string((long)syscall(SYS_gettid)) + "/status");
    });
    t.join();
    // The newline makes the list exactly 0; a range such as 0-3 would not match.
    EXPECT_NE(status.find("Cpus_allowed_list:\t0\n"), std::string::npos) << status;
    EXPECT_TRUE(in_order(out, {"Set returned by pthread_getaffinity_np() contained:\n", "    CPU 0\n"})) << out;
    EXPECT_EQ(out.find("    CPU 1\n"), std::string::npos);
    // CPU 1024 is one past the highest number a cpu_set_t holds, so the request cannot be met and
    // the error path is taken.
    std::thread t2([&] { out = stdout_of([&] { jrn_mod_set_cpu(&hub, 1024); }); });
    t2.join();
    const std::string log = read_file(dir / "cpu.log");
    EXPECT_TRUE(logged(log, 0, "cpu number=")) << log;
    EXPECT_TRUE(logged(log, 2, "pthread_setaffinity_np error ")) << log;
    EXPECT_TRUE(logged(log, 0, "Set returned by pthread_getaffinity_np() contained:")) << log;
    ysp_log_delete(hub.log);
}

TEST(ModFlushToZeroThreaded, InheritedByThreads)
{
    // The product is 1e-40, below the smallest normal float of about 1.2e-38 but still
    // representable as a denormal. volatile keeps the compiler from working it out in advance,
    // which would ignore the processor's mode.
    volatile float a = 1e-20f, b = 1e-20f;
    // Both start with the opposite of the expected result, so a thread that did not write its
    // value makes the test fail.
    float plain = 0, flushed = 1;
    std::thread([&] { plain = a * b; }).join();
    // The mode is set in one thread and the product computed in its child, which shows the
    // inheritance. Both threads end here, so the test's own thread keeps its normal arithmetic.
    std::thread([&] {
        jrn_set_flush_to_zero();
        std::thread([&] { flushed = a * b; }).join();
    }).join();
    EXPECT_GT(plain, 0.0f);
    EXPECT_EQ(flushed, 0.0f);
}

TEST(ModWorker, ConfigurationThatDoesNotLoad)
{
    // Starts at -1 so that the 0 below must come from the worker. It returns 0 for a failed load
    // as well, and only the printed line tells the cause.
    int ret = -1;
    const std::string out = stdout_of([&] { ret = jformssl_run("/nonexistent/hub.cfg"); });
    EXPECT_EQ(ret, 0);
    EXPECT_NE(out.find("main_cfg new failed."), std::string::npos) << out;
}

TEST(ModWorker, HubThatDoesNotBuild)
{
    // Supplies the cards and files only. The worker loads the configuration from the path by
    // itself, so build is not called and Rig has no configuration to free.
    Rig rig;
    rig.keys["audio_type"] = "4";
    const std::string path = ysptest::write_temp_file("worker4.cfg", render(rig.keys));
    int ret = -1;
    const std::string out = stdout_of([&] { ret = jformssl_run(path.c_str()); });
    EXPECT_EQ(ret, 0);
    // The reason printed by the construction comes first, followed by the worker's own line.
    EXPECT_TRUE(in_order(out, {"not supported bf type, please check res/cfg.", "mod new failed."}));
}

} // namespace

} // namespace mod_test
