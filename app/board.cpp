/*
 * Supplies the board's fixed paths, builds the shell command texts from them, and runs commands
 * through a replaceable set of three functions. The paths and the PATH of the shell are worked out
 * once, at first use, and stay fixed from then on. Command builders only write text; running it is
 * a separate call that takes a copy of the installed functions and calls through it. The built-in
 * functions start a shell child, and for streams they remember the child's pid so that closing can
 * wait for it.
 */
#include "app/board.h"

#include "ysp/core/debug.h"
#include "ysp/core/spawn.h"

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

namespace {

#define JRN_OTA_DIR "/usr/bin/norvale/624_ota_packge/tavrin"

// Indexed by jrn_board_path_id_t, so the order here must follow the enum. An entry starts with a
// slash because the root is put in front without a separator.
const char *const literal[JRN_BOARD_PATH_COUNT] = {
    "/mnt/UDISK/norvale/pid.log",
    "/proc/sys/vm/drop_caches",
    "/proc/asound/cards",
    "/sys/class/dmic/dmic_reg_debug",
    "/sys/kernel/config/usb_gadget/g1",
    "/sys/class/udc/",
    JRN_OTA_DIR "/brisk_uartup",
    JRN_OTA_DIR "/res/uart.cfg",
    "/sys/class/mrv_version/mrv_os_version",
    JRN_OTA_DIR "/version.txt",
};

/* Where the shell finds the board's tools. */
const char *const tool_dirs[] = {"/usr/sbin", "/usr/bin", "/sbin", "/bin"};

#ifdef JRN_BOARD_ROOT_ENV
/* Paths go into shell command lines unquoted. */
bool path_chars_only(const std::string &s)
{
    for (unsigned char c : s)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              strchr("/._+-", c)))
            return false;
    return true;
}

/* The variable as a root: an absolute directory, without trailing slashes. */
std::string root_from_env()
{
    const char *v = getenv("YSP_BOARD_ROOT");
    if (!v || !*v)
        return "";
    std::string r(v);
    // Stops at one character so that "/" itself survives to the checks below, which look at r[0].
    while (r.size() > 1 && r.back() == '/')
        r.pop_back();
    if (!path_chars_only(r)) {
        ysp_debug("YSP_BOARD_ROOT=%s holds more than letters, digits and / . _ + -: not used\n", v);
        return "";
    }
    struct stat st;
    if (r[0] != '/' || r.size() > JRN_BOARD_ROOT_MAX || stat(r.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        ysp_debug("YSP_BOARD_ROOT=%s is not an absolute directory: not used\n", v);
        return "";
    }
    // The root "/" becomes empty, as otherwise the paths would start with two slashes.
    return r == "/" ? "" : r;
}
#endif

// The strings are filled in by the constructor and then left alone, which lets the accessors hand
// out their c_str pointers.
struct Table {
    std::string root;
    std::string path[JRN_BOARD_PATH_COUNT];
    std::string shell_path;
    Table()
    {
#ifdef JRN_BOARD_ROOT_ENV
        root = root_from_env();
#endif
        // With the root /tmp/b, the card list becomes /tmp/b/proc/asound/cards, and shell_path
        // starts with /tmp/b/usr/sbin and goes on to the plain /usr/sbin after the root's four
        // directories.
        for (int i = 0; i < JRN_BOARD_PATH_COUNT; i++)
            path[i] = root + literal[i];
        /* Under a root its tool directories come first, then the system's. */
        for (const std::string &prefix :
             root.empty() ? std::vector<std::string>{""} : std::vector<std::string>{root, ""})
            for (const char *d : tool_dirs)
                shell_path += (shell_path.empty() ? "" : ":") + prefix + d;
    }
};

const Table &table()
{
    // A function-local static is built by the first caller while others wait, so threads may race
    // to the first call. A later change of the environment has no effect.
    static const Table t;
    return t;
}

// Does no range check: callers pass enum constants or, in jrn_board_path, an id already checked.
const char *P(jrn_board_path_id_t id)
{
    return table().path[id].c_str();
}

__attribute__((format(printf, 3, 4))) int put(char *buf, int size, const char *fmt, ...)
{
    if (!buf || size <= 0)
        return -1;
    va_list ap;
    va_start(ap, fmt);
    const int n = vsnprintf(buf, size, fmt, ap);
    va_end(ap);
    // vsnprintf returns the length it needed without the NUL, so a text of 5 characters in a
    // buffer of 5 bytes is refused. Emptying the buffer keeps a cut command from being run by a
    // caller that ignores the result.
    if (n < 0 || n >= size) {
        buf[0] = 0;
        return -1;
    }
    return 0;
}

int refuse(char *buf, int size)
{
    if (buf && size > 0)
        buf[0] = 0;
    return -1;
}

/* "/bin/sh -c cmd" with the caller's environment but the fixed PATH, and
 * none of our descriptors but 0 to 2: the upgrade tool must not hold the
 * recordings, the log or the sound devices, whoever opened them. fd, when
 * not negative, becomes the child's descriptor to_fd. */
int spawn_shell(const char *cmd, int fd, int to_fd, pid_t *pid)
{
    return ysp_spawn_shell(cmd, table().shell_path.c_str(), fd, to_fd, pid);
}

/* The wait status, as system(3) gives it. */
int wait_status(pid_t pid)
{
    int status = 0;
    // A signal may interrupt the wait, which is then repeated; giving up would leave the child
    // unreaped.
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR)
            return -1;
    return status;
}

int real_system(void *, const char *cmd)
{
    pid_t pid;
    return spawn_shell(cmd, -1, -1, &pid) == 0 ? wait_status(pid) : -1;
}

/* The children of the streams popen handed out. */
std::mutex popen_lock;
// A FILE does not tell which process is at its other end, so real_pclose looks the pid up here.
// Guarded by popen_lock.
std::vector<std::pair<FILE *, pid_t>> popened;

FILE *real_popen(void *, const char *cmd, const char *mode)
{
    const bool reading = mode && mode[0] == 'r';
    if (!mode || (!reading && mode[0] != 'w'))
        return nullptr;
    int fds[2];
    // Close-on-exec keeps our end out of other programs started meanwhile. A stray copy of a write
    // end would keep its reader from seeing the end of the data.
    if (pipe2(fds, O_CLOEXEC) != 0)
        return nullptr;
    // For "r" the child writes into fds[1] as its standard output and we read fds[0]; for "w" the
    // child reads fds[0] as its standard input and we write fds[1].
    const int ours = reading ? fds[0] : fds[1], theirs = reading ? fds[1] : fds[0];
    pid_t pid;
    const int r = spawn_shell(cmd, theirs, reading ? 1 : 0, &pid);
    // The parent's copy of the child's end must go, or a reading parent would wait for more data
    // after the child has exited.
    close(theirs);
    FILE *f = r == 0 ? fdopen(ours, reading ? "r" : "w") : nullptr;
    if (!f) {
        // Closing our end comes before the wait, so that a child blocked on the pipe is released
        // and can exit.
        close(ours);
        if (r == 0)
            wait_status(pid);
        return nullptr;
    }
    std::lock_guard<std::mutex> g(popen_lock);
    popened.emplace_back(f, pid);
    return f;
}

int real_pclose(void *, FILE *f)
{
    pid_t pid = -1;
    {
        // The lock covers the lookup alone; the wait below may take long and must not hold up
        // other streams. A stream missing from the list gives -1 and is left open.
        std::lock_guard<std::mutex> g(popen_lock);
        for (auto it = popened.begin(); it != popened.end(); ++it)
            if (it->first == f) {
                pid = it->second;
                popened.erase(it);
                break;
            }
    }
    if (pid < 0)
        return -1;
    // Closing flushes what was written and ends the child's input. Waiting first would hang on a
    // child that reads until end of file.
    fclose(f);
    return wait_status(pid);
}

const jrn_board_shell_t real_shell = {real_system, real_popen, real_pclose, nullptr};

std::mutex shell_lock;
jrn_board_shell_t shell = real_shell;

jrn_board_shell_t current_shell()
{
    // Returns a copy so that the lock is released before the command runs; a long command then
    // blocks neither other commands nor jrn_board_set_shell.
    std::lock_guard<std::mutex> g(shell_lock);
    return shell;
}

} // namespace

const char *jrn_board_root(void)
{
    return table().root.c_str();
}

const char *jrn_board_shell_path(void)
{
    return table().shell_path.c_str();
}

const char *jrn_board_path(jrn_board_path_id_t id)
{
    if ((int)id < 0 || id >= JRN_BOARD_PATH_COUNT)
        return nullptr;
    return P(id);
}

int jrn_board_cmd_mic_gain(char *buf, int size, int reg, int gain)
{
    if (reg != 0x30 && reg != 0x34)
        return refuse(buf, size);
    /* Two hex digits padded with a blank; a wider value keeps its first three. */
    char g[4];
    snprintf(g, sizeof g, "%2x", (unsigned)gain);
    // Repeats the gain four times: reg 0x30 with gain 0x1f gives "echo 1,0x30,0x1f1f1f1f" and the
    // redirection to the register file.
    return put(buf, size, "echo 1,0x%02x,0x%s%s%s%s > %s", reg, g, g, g, g, P(JRN_BOARD_MIC_GAIN_REG));
}

int jrn_board_cmd_cb_gain(char *buf, int size, int numid, int gain)
{
    if (numid != 4 && numid != 5)
        return refuse(buf, size);
    return put(buf, size, "amixer cset numid=%d %d", numid, gain);
}

int jrn_board_cmd_drop_caches(char *buf, int size)
{
    return put(buf, size, "echo 2 > %s", P(JRN_BOARD_DROP_CACHES));
}

int jrn_board_cmd_free_space(char *buf, int size)
{
    return put(buf, size, "%s", "df | grep /dev/by-name/UDISK | awk '{print $4}'");
}

int jrn_board_cmd_gadget(char *buf, int size, int step)
{
    struct Step {
        const char *fmt;
        jrn_board_path_id_t a, b;
    };
    // The order matters: old links go first, a function directory must exist before the link to
    // it, and the controller name is written to UDC last, which activates the finished gadget.
    static const Step steps[JRN_BOARD_GADGET_CMDS] = {
        {"rm %s/configs/c.1/f*", JRN_BOARD_GADGET, JRN_BOARD_GADGET},
        {"echo 0x18d1 > %s/idVendor", JRN_BOARD_GADGET, JRN_BOARD_GADGET},
        {"echo 0x2d05 > %s/idProduct", JRN_BOARD_GADGET, JRN_BOARD_GADGET},
        {"mkdir %s/functions/ffs.adb", JRN_BOARD_GADGET, JRN_BOARD_GADGET},
        {"mkdir %s/functions/uac1.gs0", JRN_BOARD_GADGET, JRN_BOARD_GADGET},
        {"mkdir %s/functions/acm.usb0", JRN_BOARD_GADGET, JRN_BOARD_GADGET},
        {"ln -s %s/functions/uac1.gs0 %s/configs/c.1/f0", JRN_BOARD_GADGET, JRN_BOARD_GADGET},
        {"ln -s %s/functions/acm.usb0/ %s/configs/c.1/f1", JRN_BOARD_GADGET, JRN_BOARD_GADGET},
        {"ln -s %s/functions/ffs.adb %s/configs/c.1/f2", JRN_BOARD_GADGET, JRN_BOARD_GADGET},
        {"ls %s | xargs echo > %s/UDC", JRN_BOARD_UDC_DIR, JRN_BOARD_GADGET},
    };
    if (step < 0 || step >= JRN_BOARD_GADGET_CMDS)
        return refuse(buf, size);
    const Step &s = steps[step];
    /* A format with one %s ignores the second argument. */
    return put(buf, size, s.fmt, P(s.a), P(s.b));
}

int jrn_board_cmd_upgrade(char *buf, int size)
{
    return put(buf, size, "%s -c %s", P(JRN_BOARD_UPGRADE_TOOL), P(JRN_BOARD_UPGRADE_CFG));
}

int jrn_board_system(const char *cmd)
{
    const jrn_board_shell_t s = current_shell();
    return s.system(s.user, cmd);
}

FILE *jrn_board_popen(const char *cmd, const char *mode)
{
    const jrn_board_shell_t s = current_shell();
    return s.popen(s.user, cmd, mode);
}

int jrn_board_pclose(FILE *f)
{
    const jrn_board_shell_t s = current_shell();
    return s.pclose(s.user, f);
}

void jrn_board_set_shell(const jrn_board_shell_t *sh)
{
    std::lock_guard<std::mutex> g(shell_lock);
    shell = sh ? *sh : real_shell;
}
