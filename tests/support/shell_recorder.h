#ifndef TESTS_SUPPORT_SHELL_RECORDER_H
#define TESTS_SUPPORT_SHELL_RECORDER_H

#include "app/board.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace ysp_test {

/* Takes the application's shell for its lifetime: no command runs, every
 * text is kept in order, and results come from a script. Unscripted
 * commands succeed (system 0; popen empty output, status 0). Header-only, so
 * only programs that link the application compile it. */
class ShellRecorder {
public:
    ShellRecorder()
    {
        const jrn_board_shell_t s = {do_system, do_popen, do_pclose, this};
        jrn_board_set_shell(&s);
    }
    ~ShellRecorder() { jrn_board_set_shell(nullptr); }
    ShellRecorder(const ShellRecorder &) = delete;
    ShellRecorder &operator=(const ShellRecorder &) = delete;

    std::vector<std::string> commands()
    {
        std::lock_guard<std::mutex> g(lock_);
        return commands_;
    }
    /* What the next system() returns (-1, or a wait status such as 3 << 8). */
    void script_system(int result)
    {
        std::lock_guard<std::mutex> g(lock_);
        system_.push_back(result);
    }
    /* The next popen() reads output (at most a pipe's capacity) and its
     * pclose() returns status; fail makes that popen() return null. */
    void script_popen(const std::string &output, int status = 0, bool fail = false)
    {
        std::lock_guard<std::mutex> g(lock_);
        popen_.push_back({output, status, fail});
    }

private:
    struct Pipe {
        std::string output;
        int status;
        bool fail;
    };

    static int do_system(void *user, const char *cmd)
    {
        auto *r = static_cast<ShellRecorder *>(user);
        std::lock_guard<std::mutex> g(r->lock_);
        r->commands_.push_back(cmd ? cmd : "(null)");
        if (r->system_.empty())
            return 0;
        const int v = r->system_.front();
        r->system_.pop_front();
        return v;
    }

    static FILE *do_popen(void *user, const char *cmd, const char *)
    {
        auto *r = static_cast<ShellRecorder *>(user);
        std::lock_guard<std::mutex> g(r->lock_);
        r->commands_.push_back(cmd ? cmd : "(null)");
        Pipe p{"", 0, false};
        if (!r->popen_.empty()) {
            p = r->popen_.front();
            r->popen_.pop_front();
        }
        int fd[2];
        if (p.fail || pipe2(fd, O_CLOEXEC) != 0)
            return nullptr;
        const bool whole = write(fd[1], p.output.data(), p.output.size()) == (ssize_t)p.output.size();
        close(fd[1]);
        FILE *f = whole ? fdopen(fd[0], "r") : nullptr;
        if (!f) {
            close(fd[0]);
            return nullptr;
        }
        r->status_.push_back({f, p.status});
        return f;
    }

    static int do_pclose(void *user, FILE *f)
    {
        auto *r = static_cast<ShellRecorder *>(user);
        std::lock_guard<std::mutex> g(r->lock_);
        for (auto it = r->status_.begin(); it != r->status_.end(); ++it)
            if (it->first == f) {
                const int st = it->second;
                r->status_.erase(it);
                fclose(f);
                return st;
            }
        return -1;
    }

    std::mutex lock_;
    std::vector<std::string> commands_;
    std::deque<int> system_;
    std::deque<Pipe> popen_;
    std::vector<std::pair<FILE *, int>> status_;
};

} // namespace ysp_test

#endif
