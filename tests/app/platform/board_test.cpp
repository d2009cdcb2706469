/*
 * Tests the table of board paths, the builders of shell command texts and the calls that run such
 * texts. Cases that vary the root run in a forked child, which sends its results back through a
 * pipe as lines to be compared with hand-written lists. A build macro decides whether the root
 * counts at all, and a constant that mirrors it picks the expected values. The shell tests replace
 * the shell with a recorder first, then run real commands and look at PATH and the open
 * descriptors from inside them.
 */
#include "app/board.h"

#include "tests/support/fd_probe.h"
#include "tests/support/shell_recorder.h"
#include "tests/support/tempdir.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

namespace {

using Lines = std::vector<std::string>;

/* The root is read once per process: each setting of the variable is tried
 * in a child of its own. root null unsets it. */
Lines in_child(const char *root, const std::function<Lines()> &fn)
{
    int fd[2];
    if (pipe(fd) != 0)
        return {"<pipe>"};
    const pid_t pid = fork();
    if (pid == 0) {
        close(fd[0]);
        if (root)
            setenv("YSP_BOARD_ROOT", root, 1);
        else
            unsetenv("YSP_BOARD_ROOT");
        std::string out;
        // A newline ends each entry, so a result that held one itself would arrive as two.
        for (const std::string &l : fn())
            out += l + "\n";
        (void)!write(fd[1], out.data(), out.size());
        // _exit skips the exit handlers and stdio buffers that the child copied from the test
        // program.
        _exit(0);
    }
    // Must precede the reads: while the parent holds a write end itself, read would not report the
    // end of the data.
    close(fd[1]);
    std::string all;
    char buf[4096];
    // The pipe is emptied before waitpid. A child with more output than the pipe holds would
    // otherwise block in write while the parent waits for it to exit.
    for (ssize_t n; (n = read(fd[0], buf, sizeof buf)) > 0;)
        all.append(buf, n);
    close(fd[0]);
    int st = 0;
    waitpid(pid, &st, 0);
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 0)
        return {"<child failed>"};
    Lines lines;
    // Text after the last newline is dropped, while empty entries are kept: an empty root comes
    // through as an empty first line.
    for (size_t a = 0, b; (b = all.find('\n', a)) != std::string::npos; a = b + 1)
        lines.push_back(all.substr(a, b - a));
    return lines;
}

// Stands in the order of the path ids, because root_and_paths walks them from 0 and the lists are
// compared by position. A new id needs its entry here, or the last slot is a null pointer that
// expected_paths would append to a string.
const char *const kLiteral[JRN_BOARD_PATH_COUNT] = {
    "/mnt/UDISK/norvale/pid.log",
    "/proc/sys/vm/drop_caches",
    "/proc/asound/cards",
    "/sys/class/dmic/dmic_reg_debug",
    "/sys/kernel/config/usb_gadget/g1",
    "/sys/class/udc/",
    "/usr/bin/norvale/624_ota_packge/tavrin/brisk_uartup",
    "/usr/bin/norvale/624_ota_packge/tavrin/res/uart.cfg",
    "/sys/class/mrv_version/mrv_os_version",
    "/usr/bin/norvale/624_ota_packge/tavrin/version.txt",
};

/* The root, then every path of the table. */
Lines root_and_paths()
{
    Lines l{jrn_board_root()};
    for (int i = 0; i < JRN_BOARD_PATH_COUNT; i++)
        l.push_back(jrn_board_path((jrn_board_path_id_t)i));
    return l;
}

Lines expected_paths(const std::string &root)
{
    Lines l{root};
    for (const char *p : kLiteral)
        l.push_back(root + p);
    return l;
}

#ifdef JRN_BOARD_ROOT_ENV
// Lets the same tests hold in both kinds of build: where this is false, a root in the environment
// must change nothing and the expected root is empty.
const bool kRootFollowsEnv = true;
#else
const bool kRootFollowsEnv = false;
#endif

TEST(BoardPath, LiteralWithoutRoot)
{
    EXPECT_EQ(in_child(nullptr, root_and_paths), expected_paths(""));
    EXPECT_EQ(in_child("", root_and_paths), expected_paths(""));
}

TEST(BoardPath, RootPrefixesEveryPathOnlyInTestBuilds)
{
    TempDir root;
    const std::string r = kRootFollowsEnv ? root.path : "";
    EXPECT_EQ(in_child(root.path.c_str(), root_and_paths), expected_paths(r));
    // Trailing slashes are dropped from the root, both as returned and in front of each path.
    EXPECT_EQ(in_child((root.path + "//").c_str(), root_and_paths), expected_paths(r));
}

TEST(BoardPath, UnusableRootIsIgnored)
{
    TempDir dir;
    const std::string file = dir / "plain";
    FILE *f = fopen(file.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fclose(f);
    // A relative path, a missing one, a plain file and one over the length limit. Each falls back
    // to the paths without a root instead of giving an error.
    for (const std::string &bad : {std::string("relative/dir"), dir / "missing", file,
                                   "/" + std::string(JRN_BOARD_ROOT_MAX + 8, 'x')})
        EXPECT_EQ(in_child(bad.c_str(), root_and_paths), expected_paths("")) << bad;
}

/* The root goes into shell command lines: anything there but path
 * characters could run a command of its own. */
TEST(BoardPath, RootWithShellCharactersIsIgnored)
{
    TempDir dir;
    for (const std::string name : {"x;touch PWNED;", "a b", "$(id)", "`id`", "q'uote", "new\nline", "a|b", "a&b"}) {
        const std::string root = dir / name;
        // The directory is really created, so its name is the only ground left for ignoring it; a
        // missing one would be ignored anyway.
        ASSERT_EQ(mkdir(root.c_str(), 0700), 0) << name;
        EXPECT_EQ(in_child(root.c_str(), root_and_paths), expected_paths("")) << name;
    }
    /* Every character a root may hold. */
    const std::string fine = dir / "Az09._+-";
    ASSERT_EQ(mkdir(fine.c_str(), 0700), 0);
    EXPECT_EQ(in_child(fine.c_str(), root_and_paths), expected_paths(kRootFollowsEnv ? fine : ""));
}

TEST(BoardPath, OutsideTheTableIsNull)
{
    // The count is one past the last id. The cast -1 lands below the table or, where the enum is
    // unsigned, far above it.
    EXPECT_EQ(jrn_board_path(JRN_BOARD_PATH_COUNT), nullptr);
    EXPECT_EQ(jrn_board_path((jrn_board_path_id_t)-1), nullptr);
}

/* Every command text of the application, in a fixed order. */
Lines all_commands()
{
    char buf[JRN_BOARD_CMD_MAX];
    Lines l;
    // The builder runs as the argument, so buf is filled before the lambda copies it into the
    // list. That lets one buffer serve all the commands.
    auto take = [&](int rc) { l.push_back(rc == 0 ? buf : "<refused>"); };
    take(jrn_board_cmd_mic_gain(buf, sizeof buf, 0x30, 196));
    take(jrn_board_cmd_mic_gain(buf, sizeof buf, 0x34, 196));
    take(jrn_board_cmd_mic_gain(buf, sizeof buf, 0x30, 10));
    take(jrn_board_cmd_cb_gain(buf, sizeof buf, 4, 12));
    take(jrn_board_cmd_cb_gain(buf, sizeof buf, 5, 12));
    take(jrn_board_cmd_drop_caches(buf, sizeof buf));
    take(jrn_board_cmd_free_space(buf, sizeof buf));
    // The steps come in index order and match the ten expected lines from rm to ls.
    for (int i = 0; i < JRN_BOARD_GADGET_CMDS; i++)
        take(jrn_board_cmd_gadget(buf, sizeof buf, i));
    take(jrn_board_cmd_upgrade(buf, sizeof buf));
    return l;
}

/* Copied by hand from the command descriptions, with the root spliced in
 * where a fixed board path stands. */
Lines expected_commands(const std::string &r)
{
    const std::string g = r + "/sys/kernel/config/usb_gadget/g1";
    const std::string ota = r + "/usr/bin/norvale/624_ota_packge/tavrin";
    // 196 is c4 in hex and stands four times in a row. 10 takes two columns padded with a blank,
    // hence " a" and not "0a".
    return {
        "echo 1,0x30,0xc4c4c4c4 > " + r + "/sys/class/dmic/dmic_reg_debug",
        "echo 1,0x34,0xc4c4c4c4 > " + r + "/sys/class/dmic/dmic_reg_debug",
        "echo 1,0x30,0x a a a a > " + r + "/sys/class/dmic/dmic_reg_debug",
        "amixer cset numid=4 12",
        "amixer cset numid=5 12",
        "echo 2 > " + r + "/proc/sys/vm/drop_caches",
        "df | grep /dev/by-name/UDISK | awk '{print $4}'",
        "rm " + g + "/configs/c.1/f*",
        "echo 0x18d1 > " + g + "/idVendor",
        "echo 0x2d05 > " + g + "/idProduct",
        "mkdir " + g + "/functions/ffs.adb",
        "mkdir " + g + "/functions/uac1.gs0",
        "mkdir " + g + "/functions/acm.usb0",
        "ln -s " + g + "/functions/uac1.gs0 " + g + "/configs/c.1/f0",
        "ln -s " + g + "/functions/acm.usb0/ " + g + "/configs/c.1/f1",
        "ln -s " + g + "/functions/ffs.adb " + g + "/configs/c.1/f2",
        "ls " + r + "/sys/class/udc/ | xargs echo > " + g + "/UDC",
        ota + "/brisk_uartup -c " + ota + "/res/uart.cfg",
    };
}

TEST(BoardCommand, TextsAsDescribedWithoutRoot)
{
    EXPECT_EQ(in_child(nullptr, all_commands), expected_commands(""));
}

TEST(BoardCommand, RootOnlyInTableTexts)
{
    TempDir root;
    // The amixer and df texts contain no path from the table, so they must stay the same when a
    // root is set.
    EXPECT_EQ(in_child(root.path.c_str(), all_commands),
              expected_commands(kRootFollowsEnv ? root.path : ""));
}

TEST(BoardCommand, RefusedArguments)
{
    char buf[JRN_BOARD_CMD_MAX];
    struct Case {
        const char *what;
        std::function<int(char *, int)> fn;
    } cases[] = {
        {"register", [](char *b, int n) { return jrn_board_cmd_mic_gain(b, n, 0x31, 1); }},
        {"numid", [](char *b, int n) { return jrn_board_cmd_cb_gain(b, n, 6, 1); }},
        {"step -1", [](char *b, int n) { return jrn_board_cmd_gadget(b, n, -1); }},
        {"step 10", [](char *b, int n) { return jrn_board_cmd_gadget(b, n, JRN_BOARD_GADGET_CMDS); }},
    };
    for (const Case &c : cases) {
        // The x would survive a refusal that left the buffer alone; the empty string afterwards
        // shows that it is cleared.
        buf[0] = 'x';
        EXPECT_EQ(c.fn(buf, sizeof buf), -1) << c.what;
        EXPECT_STREQ(buf, "") << c.what;
    }
    // The text exactly fills the buffer with its NUL, or does not fit.
    const std::string text = "echo 2 > " + std::string(jrn_board_path(JRN_BOARD_DROP_CACHES));
    std::vector<char> exact(text.size() + 1);
    EXPECT_EQ(jrn_board_cmd_drop_caches(exact.data(), (int)exact.size()), 0);
    EXPECT_EQ(text, exact.data());
    // One byte less leaves room for the text but not for its NUL, which counts as not fitting.
    EXPECT_EQ(jrn_board_cmd_drop_caches(exact.data(), (int)exact.size() - 1), -1);
    EXPECT_STREQ(exact.data(), "");
    // Without a buffer, or with a size of 0, not even an empty string can be stored, so only the
    // return value is checked.
    EXPECT_EQ(jrn_board_cmd_drop_caches(nullptr, 64), -1);
    EXPECT_EQ(jrn_board_cmd_drop_caches(buf, 0), -1);
}

TEST(BoardCommand, WideGainKeepsThreeHexDigits)
{
    char buf[JRN_BOARD_CMD_MAX];
    ASSERT_EQ(jrn_board_cmd_mic_gain(buf, sizeof buf, 0x30, 0x1234), 0);
    // 0x1234 keeps its first three digits and each repeat is 123. The 24 characters compared are
    // the 12 of "echo 1,0x30,", then 0x and ten digits, which end inside the fourth repeat.
    EXPECT_EQ(std::string(buf).substr(0, 24), "echo 1,0x30,0x1231231231");
    ASSERT_EQ(jrn_board_cmd_mic_gain(buf, sizeof buf, 0x30, 0), 0);
    EXPECT_EQ(std::string(buf).substr(0, 22), "echo 1,0x30,0x 0 0 0 0");
}

TEST(BoardShell, RecorderSeesTextsAndScriptsResults)
{
    ysp_test::ShellRecorder rec;
    rec.script_system(-1);
    // A wait status carries the exit code in its second byte, so 3 << 8 reads back as exit code 3.
    // Scripted results are used in call order, and once both are spent the third call gives 0.
    rec.script_system(3 << 8);
    rec.script_popen("12345\n", 0);
    // The true makes this popen return null, yet its text is still recorded.
    rec.script_popen("", 0, true);
    EXPECT_EQ(jrn_board_system("first"), -1);
    const int st = jrn_board_system("second");
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 3);
    EXPECT_EQ(jrn_board_system("third"), 0);
    FILE *f = jrn_board_popen("df | grep x", "r");
    ASSERT_NE(f, nullptr);
    char line[64] = {0};
    ASSERT_NE(fgets(line, sizeof line, f), nullptr);
    EXPECT_STREQ(line, "12345\n");
    EXPECT_EQ(fgets(line, sizeof line, f), nullptr);
    EXPECT_EQ(jrn_board_pclose(f), 0);
    EXPECT_EQ(jrn_board_popen("fails", "r"), nullptr);
    EXPECT_EQ(rec.commands(), (Lines{"first", "second", "third", "df | grep x", "fails"}));
}

TEST(BoardShell, DefaultIsTheRealShell)
{
    {
        // Created and destroyed at once: the commands below reach the real shell only if the
        // recorder puts it back when it goes.
        ysp_test::ShellRecorder rec;
    }
    const int st = jrn_board_system("exit 3");
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 3);
    FILE *f = jrn_board_popen("echo 42; exit 5", "r");
    ASSERT_NE(f, nullptr);
    char line[16] = {0};
    ASSERT_NE(fgets(line, sizeof line, f), nullptr);
    EXPECT_STREQ(line, "42\n");
    const int pst = jrn_board_pclose(f);
    ASSERT_TRUE(WIFEXITED(pst));
    EXPECT_EQ(WEXITSTATUS(pst), 5);
}

/* What a command sees of the process: its PATH, then the descriptors the
 * shell holds, whatever the caller's PATH and open files. */
Lines shell_view()
{
    // A PATH unlike the expected one, so that a command which merely inherited it would be
    // noticed.
    setenv("PATH", "/nowhere:/usr/bin", 1);
    const int leaked = open("/dev/null", O_RDONLY); /* not close-on-exec */
    // $$ is the shell's own process id. The closing colon keeps ls from being the last command: a
    // shell may replace itself with that one, and the directory that ls opens would then be listed
    // as well.
    FILE *f = jrn_board_popen("echo \"$PATH\"; ls /proc/$$/fd; :", "r");
    Lines l;
    char line[4096];
    while (f && fgets(line, sizeof line, f))
        l.push_back(std::string(line, strcspn(line, "\n")));
    l.push_back(f ? std::to_string(jrn_board_pclose(f)) : "<no stream>");
    // This call returns a status and no text, so the shell compares PATH itself, with the EXPECTED
    // that the test set before the fork.
    l.push_back(std::to_string(jrn_board_system("test \"$PATH\" = \"$EXPECTED\"")));
    close(leaked);
    return l;
}

TEST(BoardShell, CommandsRunWithTheFixedPathAndOnlyTheStandardDescriptors)
{
    TempDir root;
    for (const char *r : {(const char *)nullptr, root.path.c_str()}) {
        const std::string under = kRootFollowsEnv && r ? r : "";
        std::string want = "/usr/sbin:/usr/bin:/sbin:/bin";
        // The four directories come first under the root and then plain, so a tool placed in the
        // root is found before the system's own.
        if (!under.empty())
            want = under + "/usr/sbin:" + under + "/usr/bin:" + under + "/sbin:" + under + "/bin:" + want;
        setenv("EXPECTED", want.c_str(), 1);
        const Lines l = in_child(r, [] {
            Lines v{jrn_board_shell_path()};
            for (const std::string &s : shell_view())
                v.push_back(s);
            return v;
        });
        // The shortest good answer has five lines: the path as reported, PATH as seen, one
        // descriptor and two statuses. The iterators below need that many, and a failed child
        // sends back just one.
        ASSERT_GE(l.size(), 5u) << (r ? r : "no root");
        EXPECT_EQ(l[0], want);
        EXPECT_EQ(l[1], want);
        /* 0 to 2 at most: the pipe is 1. */
        const Lines fds(l.begin() + 2, l.end() - 2);
        EXPECT_NE(std::find(fds.begin(), fds.end(), "1"), fds.end());
        for (const std::string &fd : fds)
            EXPECT_LE(atoi(fd.c_str()), 2) << fd;
        EXPECT_EQ(l[l.size() - 2], "0");
        EXPECT_EQ(l.back(), "0");
    }
    unsetenv("EXPECTED");
}

/* Both ways into the shell, with close_range, without it (a kernel before
 * 5.9) and without it nor a readable /proc/self/fd: no descriptor of ours
 * above 2 reaches the command, however high. */
TEST(BoardShell, CommandsHoldNoDescriptorAboveTwoOnAnyKernel)
{
    const auto run = [](const ysptest::OpenDescriptors &d) {
        // One string takes in the number of open descriptors, the command's output and both
        // statuses, so that each kernel case can be held against the same text.
        std::string out = std::to_string(d.fds.size()) + " ";
        FILE *f = jrn_board_popen(("echo begin; " + d.shell_probe()).c_str(), "r");
        char line[64];
        while (f && fgets(line, sizeof line, f))
            out += line;
        out += std::to_string(f ? jrn_board_pclose(f) : -1) + " ";
        return out + std::to_string(jrn_board_system(d.shell_probe("exit 1").c_str()));
    };
    // Four descriptors were open, the probe printed nothing after begin, and both commands ended
    // with status 0.
    ysptest::expect_on_each_kernel(run, "4 begin\n0 0");
}

} // namespace
