#ifndef YSP_CORE_SPAWN_H
#define YSP_CORE_SPAWN_H
#include <errno.h>
#include <fcntl.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

/* "/bin/sh -c cmd" in the caller's environment with a fixed PATH, holding
 * no descriptor of the caller's but 0 to 2, whatever the C library and the
 * kernel offer. Header only: the board-support stand-in, a shared library
 * of its own, uses it without the runtime library. */

extern char **environ;

/* The pieces below run in the child between fork and exec: system calls
 * only, nothing that allocates or locks. */

/* Closes every descriptor from 3 up but keep, as /proc/self/fd lists them
 * (read with the raw system call: opendir allocates). -1 when the folder
 * cannot be read, some descriptors then still open. */
static inline int ysp_spawn_close_listed(int keep)
{
#ifdef SYS_getdents64
    const int dir = open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0)
        return -1;
    struct entry {
        uint64_t ino;
        int64_t off;
        unsigned short reclen;
        unsigned char type;
        char name[1];
    };
    alignas(8) char buf[2048];
    for (;;) {
        const long n = syscall(SYS_getdents64, dir, buf, sizeof buf);
        if (n <= 0) {
            close(dir);
            return n == 0 ? 0 : -1;
        }
        for (long at = 0; at < n;) {
            const entry *e = (const entry *)(buf + at);
            at += e->reclen;
            int fd = 0;
            const char *c = e->name;
            for (; *c >= '0' && *c <= '9' && fd < (1 << 27); ++c)
                fd = fd * 10 + (*c - '0');
            /* Closing while reading is safe: the folder is walked by
             * descriptor number. */
            if (!*c && c != e->name && fd > 2 && fd != dir && fd != keep)
                close(fd);
        }
    }
#else
    (void)keep;
    return -1;
#endif
}

/* Closes every descriptor from 3 below limit but keep, one by one. */
static inline void ysp_spawn_close_upto(int keep, long limit)
{
    for (long fd = 3; fd < limit; ++fd)
        if (fd != keep)
            close((int)fd);
}

/* Every descriptor from 3 up but keep: with close_range where the kernel
 * has it (5.9 on), else as /proc/self/fd lists them, else each number below
 * limit (the descriptor limit, read before fork). */
static inline void ysp_spawn_close_fds(int keep, long limit)
{
#ifdef SYS_close_range
    const bool below = keep <= 3 || syscall(SYS_close_range, 3u, (unsigned)keep - 1, 0u) == 0;
    if (below && syscall(SYS_close_range, keep < 3 ? 3u : (unsigned)keep + 1, ~0u, 0u) == 0)
        return;
#endif
    if (ysp_spawn_close_listed(keep) != 0)
        ysp_spawn_close_upto(keep, limit);
}

/* Starts "/bin/sh -c cmd" in the caller's environment with PATH=path, its
 * descriptor to_fd (0 to 2: every one above is closed) a copy of fd when fd
 * is not negative, and none of the caller's other descriptors above 2. 0
 * with *pid the shell's; -1 (errno set) when it could not be started. */
static inline int ysp_spawn_shell(const char *cmd, const char *path, int fd, int to_fd, pid_t *pid)
{
    if (!cmd || !path || !pid) {
        errno = EINVAL;
        return -1;
    }
    const std::string path_env = std::string("PATH=") + path;
    std::vector<char *> env;
    for (char **e = environ; e && *e; ++e)
        if (strncmp(*e, "PATH=", 5) != 0)
            env.push_back(*e);
    env.push_back(const_cast<char *>(path_env.c_str()));
    env.push_back(nullptr);
    char sh[] = "sh", dash_c[] = "-c";
    char *argv[] = {sh, dash_c, const_cast<char *>(cmd), nullptr};
    const long open_max = sysconf(_SC_OPEN_MAX);
    const long limit = open_max > 0 ? open_max : 1 << 20;
    /* The child writes why exec failed here; an exec that works closes it. */
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0)
        return -1;
    const pid_t child = fork();
    if (child == 0) {
        int out = report[1];
        if (out <= 2)
            out = fcntl(out, F_DUPFD_CLOEXEC, 3);
        if (fd < 0 || (fd == to_fd ? fcntl(fd, F_SETFD, 0) : dup2(fd, to_fd)) >= 0) {
            ysp_spawn_close_fds(out, limit);
            execve("/bin/sh", argv, env.data());
        }
        const int e = errno;
        (void)!write(out, &e, sizeof e);
        _exit(127);
    }
    const int fork_errno = errno;
    close(report[1]);
    if (child < 0) {
        close(report[0]);
        errno = fork_errno;
        return -1;
    }
    int e = 0;
    ssize_t n;
    while ((n = read(report[0], &e, sizeof e)) < 0 && errno == EINTR) {
    }
    close(report[0]);
    if (n == (ssize_t)sizeof e) {
        while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
        }
        errno = e;
        return -1;
    }
    *pid = child;
    return 0;
}

#endif
