#ifndef TESTS_SUPPORT_FD_PROBE_H
#define TESTS_SUPPORT_FD_PROBE_H
/* What a started command inherits of our descriptors. Header only: the
 * board table's and the board-support library's test programs link no
 * support library. */
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

namespace ysptest {

/* Descriptors a command must not inherit, none close-on-exec: a few just
 * above 2 and one far above them (1000); closed at scope end. */
struct OpenDescriptors {
    std::vector<int> fds;
    OpenDescriptors()
    {
        for (int i = 0; i < 3; ++i) {
            const int fd = open("/dev/null", O_RDONLY);
            if (fd >= 0)
                fds.push_back(fd);
        }
        if (!fds.empty() && dup2(fds[0], 1000) == 1000)
            fds.push_back(1000);
    }
    ~OpenDescriptors()
    {
        for (int fd : fds)
            close(fd);
    }
    /* A shell command running on_held ($n the number) for each of them the
     * shell holds, then exiting 0. */
    std::string shell_probe(const char *on_held = "echo $n") const
    {
        std::string cmd = "for n in";
        for (int fd : fds)
            cmd += " " + std::to_string(fd);
        return cmd + "; do [ -e /proc/$$/fd/$n ] && " + on_held + "; done; exit 0";
    }
};

/* From now on close_range (and, with getdents, the reading of folders)
 * fails with ENOSYS in this process and what it starts, as on a kernel
 * that lacks it. Call in a child of its own: it cannot be undone. False
 * when the process cannot filter its system calls (under an emulator). */
inline bool refuse_close_range(bool getdents)
{
#if defined(__NR_close_range) && defined(__NR_getdents64)
    const unsigned errno_ret = SECCOMP_RET_ERRNO | (ENOSYS & SECCOMP_RET_DATA);
    sock_filter f[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_close_range, 2, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, (unsigned)(getdents ? __NR_getdents64 : __NR_close_range), 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_RET | BPF_K, errno_ret),
    };
    sock_fprog prog = {(unsigned short)(sizeof f / sizeof f[0]), f};
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) == 0 &&
           syscall(__NR_close_range, ~0u, ~0u, 0u) < 0 && errno == ENOSYS;
#else
    (void)getdents;
    return false;
#endif
}

/* Everything left to read on fd, which is then closed. */
inline std::string read_all(int fd)
{
    std::string all;
    char buf[4096];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;)
        all.append(buf, (size_t)n);
    close(fd);
    return all;
}

/* fn's text, run in a child process; "<child failed>" when it did not
 * exit 0. */
inline std::string in_child_text(const std::function<std::string()> &fn)
{
    int fd[2];
    if (pipe(fd) != 0)
        return "<pipe>";
    const pid_t pid = fork();
    if (pid == 0) {
        close(fd[0]);
        const std::string out = fn();
        (void)!write(fd[1], out.data(), out.size());
        _exit(0);
    }
    close(fd[1]);
    const std::string all = read_all(fd[0]);
    int st = 0;
    waitpid(pid, &st, 0);
    return WIFEXITED(st) && WEXITSTATUS(st) == 0 ? all : "<child failed>";
}

/* What fn says in a child holding OpenDescriptors, on each kernel: with
 * close_range, without it (before 5.9), and without it nor a readable
 * /proc/self/fd. The last two are missing where system calls cannot be
 * filtered (under an emulator). */
inline std::vector<std::string> on_each_kernel(const std::function<std::string(const OpenDescriptors &)> &fn)
{
    std::vector<std::string> said;
    for (int refused = 0; refused < 3; ++refused) {
        const std::string got = in_child_text([&] {
            OpenDescriptors d;
            return refused && !refuse_close_range(refused == 2) ? std::string("<no filter>") : fn(d);
        });
        if (got == "<no filter>")
            break;
        said.push_back(got);
    }
    return said;
}

/* fn says want on each kernel on_each_kernel tries; the case counts as
 * skipped when only the kernel as it is could be tried. */
inline void expect_on_each_kernel(const std::function<std::string(const OpenDescriptors &)> &fn,
                                  const std::string &want)
{
    const std::vector<std::string> said = on_each_kernel(fn);
    ASSERT_FALSE(said.empty());
    for (size_t k = 0; k < said.size(); ++k)
        EXPECT_EQ(said[k], want) << "kernel " << k;
    if (said.size() < 3)
        GTEST_SKIP() << "no system call filter here: only the kernel as it is was tried";
}

} // namespace ysptest

#endif
