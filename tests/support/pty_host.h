#ifndef TESTS_SUPPORT_PTY_HOST_H
#define TESTS_SUPPORT_PTY_HOST_H

#include <stddef.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace ysp_test {

/* The host end of a serial line: a pseudo-terminal whose slave path goes in
 * the device's serial configuration. A thread reads the master all the time,
 * so the device's writes never block; the host's own copy of the slave stays
 * open, so the line never hangs up between device processes. The slave
 * starts raw (no echo); the device sets its own mode. */
class PtyHost {
public:
    PtyHost();
    ~PtyHost();
    PtyHost(const PtyHost &) = delete;
    PtyHost &operator=(const PtyHost &) = delete;

    bool ok() const { return master_ >= 0; }
    const std::string &slave_path() const { return slave_path_; }
    /* Writes to the device; false on a short write. */
    bool send(const std::string &bytes);
    /* Everything the device wrote so far. */
    std::string received();
    /* Waits until at least n bytes came in, at most timeout_ms; false then. */
    bool wait_for(size_t n, int timeout_ms);

private:
    void run();
    int master_ = -1, slave_ = -1, stop_[2] = {-1, -1};
    std::string slave_path_;
    std::mutex lock_;
    std::condition_variable arrived_;
    std::string in_;
    std::thread reader_;
};

} // namespace ysp_test

#endif
