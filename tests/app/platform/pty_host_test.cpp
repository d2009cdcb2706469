/*
 * Drives a pseudo-terminal from both ends: a helper holds the host's side while the tests open the
 * slave as a device would. They compare bytes sent each way, time a read that gets no data, and
 * close and reopen the slave. The slave is made raw before any byte passes, as the terminal layer
 * could otherwise change or swallow control characters.
 */
#include "tests/support/pty_host.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <string>

namespace pty_host_test {

namespace {

struct Fd {
    int fd;
    ~Fd()
    {
        // A failed open leaves -1 here, which must not be closed.
        if (fd >= 0)
            close(fd);
    }
};

/* The device's side: the slave, raw, reads returning after VTIME tenths of a
 * second without data. */
int open_device(const std::string &path, int vtime)
{
    const int fd = open(path.c_str(), O_RDWR | O_NOCTTY);
    struct termios t;
    if (fd < 0 || tcgetattr(fd, &t) != 0)
        return -1;
    cfmakeraw(&t);
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = vtime;
    return tcsetattr(fd, TCSANOW, &t) == 0 ? fd : -1;
}

TEST(PtyHostThreaded, BytesBothWays)
{
    ysp_test::PtyHost host;
    ASSERT_TRUE(host.ok());
    Fd dev{open_device(host.slave_path(), 3)};
    ASSERT_GE(dev.fd, 0);
    // The length is explicit because the text contains a zero byte, where a C string would end.
    const std::string cmd("\x81\x90\x41\xff\x00\x0a\x0d\x03", 8);
    ASSERT_TRUE(host.send(cmd));
    std::string got;
    char buf[64];
    // One read may return only part of the data. A timeout gives 0 and ends the loop, so lost
    // bytes fail the comparison instead of hanging.
    for (ssize_t n; got.size() < cmd.size() && (n = read(dev.fd, buf, sizeof buf)) > 0;)
        got.append(buf, n);
    EXPECT_EQ(got, cmd);

    const std::string reply("\x90\x41\xff\x90\x51\xff\x00\x11\x13", 9);
    ASSERT_EQ(write(dev.fd, reply.data(), reply.size()), (ssize_t)reply.size());
    ASSERT_TRUE(host.wait_for(reply.size(), 5000));
    EXPECT_EQ(host.received(), reply);
}

TEST(PtyHostThreaded, EmptyReadAfterTheInterByteTimeout)
{
    ysp_test::PtyHost host;
    ASSERT_TRUE(host.ok());
    Fd dev{open_device(host.slave_path(), 3)};
    ASSERT_GE(dev.fd, 0);
    char buf[8];
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(read(dev.fd, buf, sizeof buf), 0);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // A VTIME of 3 is 0.3 s; anything from 0.1 to 0.5 s passes.
    EXPECT_NEAR(s, 0.3, 0.2);
}

TEST(PtyHostThreaded, DeviceReopensWithoutHangup)
{
    ysp_test::PtyHost host;
    ASSERT_TRUE(host.ok());
    for (char c : std::string("ab")) {
        // Closed at the end of each round, so this test has no slave open between the two bytes.
        Fd dev{open_device(host.slave_path(), 1)};
        ASSERT_GE(dev.fd, 0);
        ASSERT_EQ(write(dev.fd, &c, 1), 1);
    }
    ASSERT_TRUE(host.wait_for(2, 5000));
    EXPECT_EQ(host.received(), "ab");
}

} // namespace

} // namespace pty_host_test
