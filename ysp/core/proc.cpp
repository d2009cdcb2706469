#include "ysp/core/proc.h"

#include "ysp/core/file.h"

#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

/* Signal handlers may only call async-signal-safe functions: no stdio, no
 * exit(). Lines are built in a local buffer and written in one write(). */
namespace {

struct Line {
    char buf[128];
    size_t len = 0;

    Line &operator<<(const char *s)
    {
        while (*s && len < sizeof buf)
            buf[len++] = *s++;
        return *this;
    }
    Line &operator<<(long v)
    {
        char digits[24];
        int n = 0;
        unsigned long u = v < 0 ? 0UL - (unsigned long)v : (unsigned long)v;
        do
            digits[n++] = (char)('0' + u % 10);
        while (u /= 10);
        if (v < 0 && len < sizeof buf)
            buf[len++] = '-';
        while (n && len < sizeof buf)
            buf[len++] = digits[--n];
        return *this;
    }
    void write_out() const
    {
        size_t done = 0;
        while (done < len) {
            ssize_t n = write(STDOUT_FILENO, buf + done, len - done);
            if (n <= 0)
                return;
            done += (size_t)n;
        }
    }
};

} // namespace

void ysp_proc_dump_stack()
{
    (Line() << "not support\n").write_out();
}

void proc_process_sig(int sig)
{
    (Line() << "proc_process_sig"
            << ":" << (long)__LINE__ << ":" << (long)getpid() << ": receive " << (long)sig << " signal.\n")
        .write_out();
    if (sig == SIGSEGV || sig == SIGFPE) {
        ysp_proc_dump_stack();
        _exit(0);
    }
}

int pid_setup_signal()
{
    signal(SIGPIPE, proc_process_sig);
    signal(SIGSEGV, proc_process_sig);
    signal(SIGFPE, proc_process_sig);
    return 0;
}

/* A parent leaves with _exit: its copy of the stdio buffers belongs to the
 * child now, and flushing it here too would print it twice. A step that
 * fails ends the process with status 1, so that the failure shows. */
void pid_daemonize()
{
    signal(SIGTTOU, SIG_IGN);
    signal(SIGTTIN, SIG_IGN);
    signal(SIGTSTP, SIG_IGN);
    pid_t pid = fork();
    if (pid < 0) {
        perror("pid_daemonize");
        _exit(1);
    }
    if (pid > 0)
        _exit(0);
    if (setsid() < 0) {
        perror("pid_daemonize");
        _exit(1);
    }
    signal(SIGHUP, SIG_IGN);
    pid = fork();
    if (pid < 0) {
        perror("pid_daemonize");
        _exit(1);
    }
    if (pid > 0)
        _exit(0);
}

int pid_save_file(int pid, const char *path)
{
    char text[16];
    int len = snprintf(text, sizeof text, "%d", pid);
    return file_write_buf(path, text, len);
}
