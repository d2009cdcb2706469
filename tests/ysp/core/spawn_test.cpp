// The shell a command runs in holds none of our descriptors above 2, by
// whichever way the kernel lets them be closed.
#include "ysp/core/spawn.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/fd_probe.h"

namespace spawn_test {

namespace {

/* Which of fds (and of 0 to 2) are open, as "0 1 2 7 ". */
std::string open_of(const std::vector<int> &fds)
{
    std::string s;
    for (int fd : {0, 1, 2})
        if (fcntl(fd, F_GETFD) != -1)
            s += std::to_string(fd) + " ";
    for (int fd : fds)
        if (fcntl(fd, F_GETFD) != -1)
            s += std::to_string(fd) + " ";
    return s;
}

/* Each way on its own, in a child: everything above 2 goes but the
 * descriptor kept, the pipe that carries the child's answer back. */
TEST(Spawn, EachWayClosesAllAboveTwoButTheKeptOne)
{
    const long limit = sysconf(_SC_OPEN_MAX);
    ASSERT_GT(limit, 1000);
    const std::function<int(int)> ways[] = {
        [&](int keep) { return ysp_spawn_close_fds(keep, limit), 0; },
        [&](int keep) { return ysp_spawn_close_listed(keep); },
        [&](int keep) { return ysp_spawn_close_upto(keep, limit), 0; },
    };
    for (const auto &way : ways) {
        int p[2];
        ASSERT_EQ(pipe(p), 0);
        const pid_t pid = fork();
        if (pid == 0) {
            ysptest::OpenDescriptors d;
            d.fds.push_back(p[1]);
            const std::string before = open_of(d.fds);
            const std::string after = way(p[1]) == 0 ? open_of(d.fds) : "<failed>";
            const std::string out = before + "| " + after;
            (void)!write(p[1], out.data(), out.size());
            _exit(0);
        }
        close(p[1]);
        const std::string got = ysptest::read_all(p[0]);
        waitpid(pid, nullptr, 0);
        /* Before: 0 1 2, four probes and the pipe; after: 0 1 2 and the
         * pipe. */
        const size_t bar = got.find("| ");
        ASSERT_NE(bar, std::string::npos) << got;
        EXPECT_EQ(std::count(got.begin(), got.begin() + bar, ' '), 8) << got;
        EXPECT_EQ(got.substr(bar + 2), "0 1 2 " + std::to_string(p[1]) + " ") << got;
    }
}

/* What the shell prints of the probe descriptors it holds, after "begin", and
 * its status. */
std::string shell_sees(const ysptest::OpenDescriptors &d)
{
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0)
        return "<pipe>";
    pid_t pid;
    const int r = ysp_spawn_shell(("echo begin; " + d.shell_probe()).c_str(), "/usr/bin:/bin", p[1], 1, &pid);
    close(p[1]);
    const std::string out = ysptest::read_all(p[0]);
    if (r != 0)
        return "<not started>";
    int st = -1;
    waitpid(pid, &st, 0);
    return out + std::to_string(st);
}

/* With close_range, without it (a kernel before 5.9), and without it nor
 * a readable /proc/self/fd: the same clean shell each time. */
TEST(Spawn, ShellHoldsNoDescriptorAboveTwoOnAnyKernel)
{
    const auto run = [](const ysptest::OpenDescriptors &d) {
        return std::to_string(d.fds.size()) + " " + shell_sees(d);
    };
    ysptest::expect_on_each_kernel(run, "4 begin\n0");
}

TEST(Spawn, ShellGetsTheFixedPathAndTheRestOfTheEnvironment)
{
    setenv("SPAWN_TEST_PROBE", "kept", 1);
    pid_t pid;
    ASSERT_EQ(ysp_spawn_shell("test \"$PATH\" = /x:/usr/bin:/bin && test \"$SPAWN_TEST_PROBE\" = kept",
                              "/x:/usr/bin:/bin", -1, -1, &pid),
              0);
    int st = -1;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
    unsetenv("SPAWN_TEST_PROBE");
    EXPECT_EQ(ysp_spawn_shell(nullptr, "/bin", -1, -1, &pid), -1);
}

} // namespace

} // namespace spawn_test
