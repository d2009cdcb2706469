/*
 * Opens a raw pseudo-terminal pair and collects what arrives at its master in a background thread.
 * The constructor starts run(), which appends to in_ under lock_ and wakes wait_for(); the
 * destructor stops the thread through the stop_ pipe before closing descriptors.
 */
#include "pty_host.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>

namespace ysp_test {

PtyHost::PtyHost()
{
    const int m = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (m < 0)
        return;
    char name[128];
    struct termios t;
    // A failure leaves master_ at -1, so ok() is false; a slave already opened is closed by the
    // destructor.
    if (grantpt(m) != 0 || unlockpt(m) != 0 || ptsname_r(m, name, sizeof name) != 0 ||
        (slave_ = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC)) < 0 || tcgetattr(slave_, &t) != 0 ||
        (cfmakeraw(&t), tcsetattr(slave_, TCSANOW, &t)) != 0 || pipe2(stop_, O_CLOEXEC) != 0) {
        close(m);
        return;
    }
    master_ = m;
    slave_path_ = name;
    // Started last, because run() reads master_ and stop_ without a lock.
    reader_ = std::thread([this] { run(); });
}

PtyHost::~PtyHost()
{
    // The poll in run() has no timeout, so a byte in the pipe is what wakes it for the join.
    if (reader_.joinable()) {
        (void)!write(stop_[1], "", 1);
        reader_.join();
    }
    for (int fd : {master_, slave_, stop_[0], stop_[1]})
        if (fd >= 0)
            close(fd);
}

void PtyHost::run()
{
    struct pollfd p[2] = {{master_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    char buf[4096];
    while (poll(p, 2, -1) >= 0 && !(p[1].revents & POLLIN)) {
        if (!(p[0].revents & POLLIN))
            continue;
        const ssize_t n = read(master_, buf, sizeof buf);
        if (n <= 0)
            continue;
        std::lock_guard<std::mutex> g(lock_);
        in_.append(buf, n);
        arrived_.notify_all();
    }
}

bool PtyHost::send(const std::string &bytes)
{
    return ok() && write(master_, bytes.data(), bytes.size()) == (ssize_t)bytes.size();
}

std::string PtyHost::received()
{
    std::lock_guard<std::mutex> g(lock_);
    return in_;
}

bool PtyHost::wait_for(size_t n, int timeout_ms)
{
    std::unique_lock<std::mutex> g(lock_);
    // The predicate is checked first, so bytes that arrived before the call count too.
    return arrived_.wait_for(g, std::chrono::milliseconds(timeout_ms), [&] { return in_.size() >= n; });
}

} // namespace ysp_test
