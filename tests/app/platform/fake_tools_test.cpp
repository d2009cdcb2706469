/*
 * Runs the board's shell commands against fake tools in a directory built by the board simulator.
 * Each test makes its own run directory, then forks a child whose environment points there; the
 * child builds and runs the commands and reports through its exit code. Tests and fakes exchange
 * data through files in the state directory: one test writes the number to be printed, the other
 * reads back the logged arguments.
 */
#include "app/board.h"

#include "tests/support/tempdir.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace fake_tools_test {

namespace {

/* A run directory from the board simulator, as the end-to-end runs use. */
struct RunDir {
    TempDir dir;
    // Built from dir, so dir has to be declared, and thus initialised, before it.
    std::string path = dir / "run";
    bool ok = false;
    RunDir()
    {
        const std::string build = YSP_BUILD_DIR;
        const std::string cmd = std::string("/usr/bin/python3 ") + YSP_SOURCE_DIR +
                                "/tools/boardsim/boardsim.py " + path + " --alsa-conf-tool " + build +
                                "/app/alsa_conf_tool";
        // Set in the test process, so the simulator and the children forked later inherit it.
        setenv("YSP_EMULATOR", YSP_EMULATOR, 1);
        ok = system(cmd.c_str()) == 0;
    }
    std::string state(const char *name) const { return read_file(path + "/state/" + name); }
};

/* Runs fn in a child whose environment is the run directory's: its root, its
 * fakes first on PATH, its state directory. Returns fn's result. */
template <typename F> int in_run(const RunDir &run, F fn)
{
    const pid_t pid = fork();
    if (pid == 0) {
        setenv("YSP_BOARD_ROOT", (run.path + "/root").c_str(), 1);
        setenv("YSP_FAKE_STATE", (run.path + "/state").c_str(), 1);
        setenv("PATH", (run.path + "/bin:" + getenv("PATH")).c_str(), 1);
        // The result travels as an exit code, which keeps only its low 8 bits. A child ended by a
        // signal gives -1 instead.
        _exit(fn());
    }
    int st = 0;
    waitpid(pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

void set_state(const RunDir &run, const char *name, const std::string &text)
{
    FILE *f = fopen((run.path + "/state/" + name).c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs(text.c_str(), f);
    fclose(f);
}

TEST(FakeTools, FreeSpacePipelinePrintsTheConfiguredNumber)
{
    RunDir run;
    ASSERT_TRUE(run.ok);
    set_state(run, "df_avail", "123456\n");
    // A failed expectation in the child would not reach the parent's test results, so codes 10, 11
    // and 12 tell which step went wrong.
    const int rc = in_run(run, [] {
        char cmd[JRN_BOARD_CMD_MAX], line[64] = {0};
        if (jrn_board_cmd_free_space(cmd, sizeof cmd) != 0)
            return 10;
        FILE *p = jrn_board_popen(cmd, "r");
        if (!p)
            return 11;
        const bool got = fgets(line, sizeof line, p) != nullptr;
        const int st = jrn_board_pclose(p);
        return got && std::string(line) == "123456\n" && st == 0 ? 0 : 12;
    });
    EXPECT_EQ(rc, 0);
}

TEST(FakeTools, MixerAndUpgradeRecordTheirArguments)
{
    RunDir run;
    ASSERT_TRUE(run.ok);
    const int rc = in_run(run, [] {
        char cmd[JRN_BOARD_CMD_MAX];
        int bad = 0;
        for (int numid : {4, 5})
            bad |= jrn_board_cmd_cb_gain(cmd, sizeof cmd, numid, 12) || jrn_board_system(cmd) != 0;
        bad |= jrn_board_cmd_upgrade(cmd, sizeof cmd) || jrn_board_system(cmd) != 0;
        return bad;
    });
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(run.state("amixer.log"), "cset numid=4 12\ncset numid=5 12\n");
#ifdef JRN_BOARD_ROOT_ENV
    const std::string log = run.state("upgrade.log");
    EXPECT_EQ(log.substr(0, log.find('\n')),
              "args: -c " + run.path + "/root/usr/bin/norvale/624_ota_packge/tavrin/res/uart.cfg");
    // The offsets 7 and 5 are the lengths of "start: " and "end: ". atof stops at the first
    // character that is not part of a number, so the rest of the log may follow.
    const double start = atof(log.substr(log.find("start: ") + 7).c_str());
    const double end = atof(log.substr(log.find("end: ") + 5).c_str());
    EXPECT_GT(start, 0);
    EXPECT_GE(end, start);
#endif
}

} // namespace

} // namespace fake_tools_test
