/*
 * Checks a serial port layer from the terminal attributes up to concurrent writers. The attribute
 * functions are run on plain termios values, with no device. A pseudo-terminal then stands in for
 * the line: the port opens the slave side while the test plays the host on the master side,
 * comparing bytes, speeds and return values. The last checks add threads, with a slow reader and
 * two writers at once, to show that long writes arrive whole and that units from different writers
 * do not mix.
 */
#include "app/uart.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "app/msg.h"
#include "app/uart_proto.h"
#include "tests/support/tempdir.h"

namespace uart_port_test {

namespace
{

/* ---- the attribute changes, without a device ---- */

/* A line with every flag the set-up touches switched on, plus a few it
 * must leave alone. */
struct termios busy_line()
{
    struct termios t;
    // Zeroes the whole struct first, so that every field not set below has a known value when it
    // is compared later.
    memset(&t, 0, sizeof t);
    t.c_cflag = CS7 | PARENB | PARODD | CSTOPB | CRTSCTS | HUPCL;
    t.c_iflag = BRKINT | INPCK | ISTRIP | ICRNL | IXON | IXANY | IXOFF | IGNPAR | IMAXBEL;
    t.c_oflag = OPOST | ONLCR;
    t.c_lflag = ICANON | ECHO | ISIG | IEXTEN | ECHOE | NOFLSH;
    // The opposite of what the set-up writes, which is VMIN 0 and VTIME 3, so a set-up that
    // skipped these fields would be noticed.
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    // The speed is a known one, so the checks can show that the line settings leave it alone.
    cfsetispeed(&t, B4800);
    cfsetospeed(&t, B4800);
    return t;
}

std::string bits_output(struct termios *t, int bits, int stop, int parity, int c_flow)
{
    testing::internal::CaptureStdout();
    // The call returns 0 even for settings it does not know; those are reported only by the
    // printed message, which is what this helper returns.
    EXPECT_EQ(jrn_uart_termios_bits(t, bits, stop, parity, c_flow), 0);
    return testing::internal::GetCapturedStdout();
}

TEST(UartTermios, LineSettingsTable)
{
    struct Case {
        const char *name;
        int bits, stop, parity, c_flow;
        // Flags in set must end up on and flags in cleared must end up off. A flag named in
        // neither, such as PARENB for the unknown parity, must keep the value it had before the
        // call.
        tcflag_t size, set, cleared; // control flags; the rest stay as they were
        const char *message;
    };
    // Worth noting: size 9 ends with the CS5 bits and a message, and a stop value of 3 clears
    // CSTOPB. Software and unknown flow values leave CRTSCTS as it was, which is why it is missing
    // from their cleared column.
    const Case cases[] = {
        {"defaults", 8, 1, 0, 0, CS8, 0, PARENB | CSTOPB | CRTSCTS, nullptr},
        {"odd parity", 8, 1, 1, 0, CS8, PARENB | PARODD, CSTOPB | CRTSCTS, nullptr},
        {"even parity", 8, 1, 2, 0, CS8, PARENB, PARODD | CSTOPB | CRTSCTS, nullptr},
        {"parity 3", 8, 1, 3, 0, CS8, 0, PARENB | CSTOPB | CRTSCTS, nullptr},
        {"parity 3 then stop 2", 8, 2, 3, 0, CS8, CSTOPB, PARENB | CRTSCTS, nullptr},
        {"unknown parity", 8, 1, 7, 0, CS8, 0, CSTOPB | CRTSCTS, "skip check flag : 7\n"},
        {"stop 2", 8, 2, 0, 0, CS8, CSTOPB, PARENB | CRTSCTS, nullptr},
        {"stop 3", 8, 3, 0, 0, CS8, 0, PARENB | CRTSCTS, "unsupported control flag : 3\n"},
        {"size 5", 5, 1, 0, 0, CS5, 0, PARENB | CSTOPB | CRTSCTS, nullptr},
        {"size 6", 6, 1, 0, 0, CS6, 0, PARENB | CSTOPB | CRTSCTS, nullptr},
        {"size 7", 7, 1, 0, 0, CS7, 0, PARENB | CSTOPB | CRTSCTS, nullptr},
        {"size 9", 9, 1, 0, 0, CS5, 0, PARENB | CSTOPB | CRTSCTS, "data flag exclude 9\n"},
        {"hardware flow", 8, 1, 0, 1, CS8, CRTSCTS, PARENB | CSTOPB, nullptr},
        {"software flow", 8, 1, 0, 2, CS8, 0, PARENB | CSTOPB, nullptr},
        {"unknown flow", 8, 1, 0, 5, CS8, 0, PARENB | CSTOPB, nullptr},
    };
    for (const Case &c : cases) {
        // The busy start shows that flags are really cleared, the clear start that they are really
        // set; either one alone would miss half of the errors.
        for (bool busy : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (busy ? ", busy line" : ", clear line"));
            struct termios before = busy_line();
            if (!busy)
                memset(&before, 0, sizeof before);
            struct termios t = before;
            const std::string out = bits_output(&t, c.bits, c.stop, c.parity, c.c_flow);

            EXPECT_EQ(t.c_cflag & CSIZE, c.size);
            EXPECT_EQ(t.c_cflag & c.set, c.set);
            EXPECT_EQ(t.c_cflag & c.cleared, 0u);
            EXPECT_EQ(t.c_cflag & (CLOCAL | CREAD), (tcflag_t)(CLOCAL | CREAD));
            // Everything outside this mask must equal the earlier state. On the busy line that
            // covers HUPCL, and PARENB in the row with the unknown parity.
            const tcflag_t touched = CSIZE | c.set | c.cleared | CLOCAL | CREAD;
            EXPECT_EQ(t.c_cflag & ~touched, before.c_cflag & ~touched);

            /* Raw mode comes last and wins over parity checking and
             * software flow control. */
            const tcflag_t raw_in = BRKINT | INPCK | ISTRIP | ICRNL | IXON | IXANY | IXOFF;
            EXPECT_EQ(t.c_iflag & raw_in, 0u);
            EXPECT_EQ(t.c_iflag & ~raw_in, before.c_iflag & ~raw_in);
            const tcflag_t raw_l = ICANON | ECHO | ISIG | IEXTEN;
            EXPECT_EQ(t.c_lflag & raw_l, 0u);
            EXPECT_EQ(t.c_lflag & ~raw_l, before.c_lflag & ~raw_l);
            // Only OPOST goes; ONLCR stays set in the field but has no effect while output
            // processing is off.
            EXPECT_EQ(t.c_oflag, before.c_oflag & ~(tcflag_t)OPOST);
            // VTIME counts tenths of a second. Together with VMIN 0 it makes a read return
            // whatever has arrived, or 0 after 0.3 s of silence.
            EXPECT_EQ(t.c_cc[VTIME], 3);
            EXPECT_EQ(t.c_cc[VMIN], 0);
            EXPECT_EQ(cfgetispeed(&t), cfgetispeed(&before));

            if (c.message)
                EXPECT_NE(out.find(c.message), std::string::npos) << out;
            else
                EXPECT_EQ(out, "");
        }
    }
}

TEST(UartTermios, SpeedsOfTheTableOnlyBothWays)
{
    const std::pair<int, speed_t> supported[] = {
        {300, B300},         {600, B600},         {1200, B1200},       {1800, B1800},
        {2400, B2400},       {4800, B4800},       {9600, B9600},       {19200, B19200},
        {38400, B38400},     {115200, B115200},   {230400, B230400},   {460800, B460800},
        {500000, B500000},   {576000, B576000},   {921600, B921600},   {1000000, B1000000},
        {1152000, B1152000}, {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000},
        {3000000, B3000000}, {3500000, B3500000},
    };
    for (auto [baud, code] : supported) {
        struct termios t = busy_line();
        EXPECT_EQ(jrn_uart_termios_baud(&t, baud), 0) << baud;
        EXPECT_EQ(cfgetispeed(&t), code) << baud;
        EXPECT_EQ(cfgetospeed(&t), code) << baud;
    }
    // 57600 is a common speed but not in the table, and 115201 shows that a near match is not
    // rounded to a neighbour.
    for (int baud : {57600, 0, -9600, 110, 4000000, 115201}) {
        struct termios t = busy_line();
        const struct termios before = t;
        EXPECT_EQ(jrn_uart_termios_baud(&t, baud), -1) << baud;
        // A refused speed must leave the struct untouched byte for byte, so the caller can go on
        // with the settings it had.
        EXPECT_EQ(memcmp(&t, &before, sizeof t), 0) << baud;
    }
}

/* ---- a pseudo-terminal as the line ---- */

struct Pty {
    int master = -1;
    std::string slave;
    Pty()
    {
        // O_NOCTTY keeps the terminal from becoming the controlling one of the test process, and
        // O_CLOEXEC keeps it out of child programs.
        master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        char name[128];
        // The device end can be opened only after the grant and the unlock, so these run in order
        // and stop at the first failure, which is recorded as a test failure.
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0 ||
            ptsname_r(master, name, sizeof name) != 0) {
            ADD_FAILURE() << "no pseudo-terminal";
            return;
        }
        slave = name;
    }
    ~Pty()
    {
        // A test may close the master itself and set it to -1, and then nothing is closed here a
        // second time.
        if (master >= 0)
            close(master);
    }
    Pty(const Pty &) = delete;
    Pty &operator=(const Pty &) = delete;

    /* Everything the device side wrote, up to n bytes, waiting at most
     * timeout_ms for each piece. */
    std::string take(size_t n, int timeout_ms = 5000)
    {
        std::string got;
        char buf[4096];
        while (got.size() < n) {
            struct pollfd p = {master, POLLIN, 0};
            // Covers both a timeout and an error. The caller gets what came so far, so missing
            // bytes show as a failed comparison and not as a test that hangs.
            if (poll(&p, 1, timeout_ms) <= 0)
                break;
            // Never asks for more than is still wanted, so bytes beyond n stay in the line for the
            // next call.
            ssize_t r = read(master, buf, std::min(sizeof buf, n - got.size()));
            if (r <= 0)
                break;
            got.append(buf, (size_t)r);
        }
        return got;
    }
};

struct Port {
    jrn_uart_cfg_t cfg;
    jrn_uart_t *uart = nullptr;
    // cfg.dev points into this string, so the object has to keep it for as long as the
    // configuration is in use. That is one reason copying is switched off; the other is that two
    // objects would delete the same port.
    std::string dev;
    explicit Port(const std::string &path, int baude = 115200, int c_flow = 0, int stop = 1) : dev(path)
    {
        jrn_uart_cfg_init(&cfg);
        // The configuration takes a pointer with a length, which is why the size is passed along.
        cfg.dev = {&dev[0], (int)dev.size()};
        cfg.baude = baude;
        cfg.c_flow = c_flow;
        cfg.stop = stop;
        uart = jrn_uart_new(&cfg);
    }
    ~Port() { jrn_uart_delete(uart); }
    Port(const Port &) = delete;
    Port &operator=(const Port &) = delete;
};

double now_s()
{
    struct timespec ts;
    // The monotonic clock does not jump when the system time is set, so the difference of two
    // readings is a true waiting time.
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec * 1e-9;
}

TEST(UartPort, MissingDeviceGivesNoPort)
{
    testing::internal::CaptureStdout();
    Port p("/nonexistent/ttyS9");
    EXPECT_EQ(p.uart, nullptr);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("uart device does not exits!"), std::string::npos);

    jrn_uart_cfg_t cfg;
    jrn_uart_cfg_init(&cfg); // no dev at all
    testing::internal::CaptureStdout();
    EXPECT_EQ(jrn_uart_new(&cfg), nullptr);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("uart device does not exits!"), std::string::npos);
    // Deleting a port that was never opened is allowed and gives 0, which the Port destructor
    // relies on after a failed open.
    EXPECT_EQ(jrn_uart_delete(nullptr), 0);
}

TEST(UartPort, NotATerminalStillOpensAndSaysWhatFailed)
{
    /* The settings fail on a plain file; the port stays open, as the
     * failures of those steps leave it. */
    char path[] = "/tmp/ysp-uart-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    // Only the file is needed, as the port opens it again by its path.
    close(fd);
    testing::internal::CaptureStdout();
    {
        Port p(path);
        EXPECT_NE(p.uart, nullptr);
    }
    EXPECT_NE(testing::internal::GetCapturedStdout().find("get fd cofiguration failed"), std::string::npos);
    unlink(path);
}

TEST(UartPort, PtyTakesSpeedFlowAndStopBits)
{
    Pty pty;
    Port p(pty.slave, 9600, 1, 2);
    ASSERT_NE(p.uart, nullptr);
    struct termios t;
    ASSERT_EQ(tcgetattr(p.uart->fd, &t), 0);
    EXPECT_EQ(cfgetispeed(&t), (speed_t)B9600);
    EXPECT_EQ(cfgetospeed(&t), (speed_t)B9600);
    EXPECT_TRUE(t.c_cflag & CRTSCTS);
    EXPECT_TRUE(t.c_cflag & CSTOPB);
    EXPECT_FALSE(t.c_lflag & (ICANON | ECHO));
    EXPECT_EQ(t.c_cc[VMIN], 0);
    EXPECT_EQ(t.c_cc[VTIME], 3);
    /* Blocking, and not handed to shell children. */
    EXPECT_EQ(fcntl(p.uart->fd, F_GETFL) & O_NONBLOCK, 0);
    EXPECT_TRUE(fcntl(p.uart->fd, F_GETFD) & FD_CLOEXEC);
}

TEST(UartPort, UnsupportedSpeedKeepsTheLinesSpeed)
{
    Pty pty;
    {
        // The first port sets 4800 and stays open while the second asks for a speed the table
        // lacks. The second still opens, and the line must keep 4800.
        Port first(pty.slave, 4800);
        ASSERT_NE(first.uart, nullptr);
        Port second(pty.slave, 57600);
        ASSERT_NE(second.uart, nullptr);
        struct termios t;
        ASSERT_EQ(tcgetattr(second.uart->fd, &t), 0);
        EXPECT_EQ(cfgetispeed(&t), (speed_t)B4800);
        EXPECT_EQ(cfgetospeed(&t), (speed_t)B4800);
    }
}

TEST(UartPort, RawBytesBothWaysAndAnIdleReadReturns)
{
    Pty pty;
    Port p(pty.slave);
    ASSERT_NE(p.uart, nullptr);
    // Bytes that an ordinary terminal would act on: 0x03 interrupts, 0x0d turns into a newline,
    // 0x11 and 0x13 start and stop the flow, 0x7f erases. The last two have the top bit set, which
    // ISTRIP would remove. The length is given because the text is binary.
    const std::string to_device("\x03\x0d\x0a\x11\x13\x7f\x81\xff", 8);
    ASSERT_EQ(write(pty.master, to_device.data(), to_device.size()), (ssize_t)to_device.size());
    std::string got;
    char buf[64];
    // A read may bring only part of the bytes, so the pieces are joined. The limit of 20 rounds,
    // each at most about 0.3 s when idle, ends the loop if bytes are lost.
    for (int i = 0; i < 20 && got.size() < to_device.size(); ++i) {
        ssize_t n = read(p.uart->fd, buf, sizeof buf);
        ASSERT_GE(n, 0);
        got.append(buf, (size_t)n);
    }
    EXPECT_EQ(got, to_device);

    // With output processing on, each newline would leave as a carriage return and a newline, and
    // the comparison would fail.
    const std::string to_host("\n\x90\x50\r\n\xff", 6);
    EXPECT_EQ(jrn_uart_write(p.uart, to_host.data(), (int)to_host.size()), (int)to_host.size());
    EXPECT_EQ(pty.take(to_host.size()), to_host);

    /* Nothing to read: back after VTIME, 0.3 s (wide bounds for loaded
     * machines and emulators). */
    const double t0 = now_s();
    EXPECT_EQ(read(p.uart->fd, buf, sizeof buf), 0);
    const double waited = now_s() - t0;
    EXPECT_GT(waited, 0.2);
    EXPECT_LT(waited, 3.0);
}

TEST(UartPort, WriteResults)
{
    Pty pty;
    Port p(pty.slave);
    ASSERT_NE(p.uart, nullptr);
    EXPECT_EQ(jrn_uart_write(p.uart, "x", 0), 0);
    // A length of zero is answered before the data matter, so even a null pointer gives 0. A
    // negative length or a missing port gives -1 below.
    EXPECT_EQ(jrn_uart_write(p.uart, nullptr, 0), 0);
    testing::internal::CaptureStdout();
    EXPECT_EQ(jrn_uart_write(p.uart, "x", -1), -1);
    EXPECT_EQ(jrn_uart_write(nullptr, "x", 1), -1);
    testing::internal::GetCapturedStdout();

    /* The host end gone: the write fails and says so on standard error. */
    close(pty.master);
    // Tells the destructor that the descriptor is already closed; closing it twice could hit
    // another file that has since been given the same number.
    pty.master = -1;
    testing::internal::CaptureStderr();
    EXPECT_EQ(jrn_uart_write(p.uart, "abc", 3), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "write error!\n");
}

TEST(UartPort, WriterRuleTable)
{
    Pty pty;
    Port p(pty.slave);
    ASSERT_NE(p.uart, nullptr);

    // One node serves all the cases, with its type and buffer refilled each time.
    jrn_msg_node_t *node = jrn_msg_node_new();
    ASSERT_NE(node, nullptr);
    struct Kind {
        int type;
        std::string payload;
        // Types 4 and 8 go out as they are. Type 5 is a command looked up by its text, so a known
        // one becomes six fixed bytes and an unknown one sends nothing. The types 6 and -1 are not
        // written to the line at all.
        std::string sent; // what goes out when it is due
        bool held_by_tests;
    };
    const std::string report("\xff\x00\x5f\x01\x00\x60", 6);
    const Kind kinds[] = {
        {4, report, report, true},
        {8, std::string("\x01\x02\xff", 3), std::string("\x01\x02\xff", 3), false},
        {5, "关机", std::string("\x99\x23\x01\x01\xfe\xaa", 6), false},
        {5, "nothing", "", false},
        {6, report, "", false},
        {-1, report, "", false},
    };
    std::string want;
    for (const Kind &k : kinds) {
        for (int consist : {0, 1}) {
            for (int upgrading : {0, 1}) {
                for (bool port : {true, false}) {
                    SCOPED_TRACE(testing::Message() << "type " << k.type << " consist " << consist << " upgrading "
                                                    << upgrading << " port " << port);
                    node->type = (int16_t)k.type;
                    // Rewinds the buffer so that the push replaces the previous payload instead of
                    // adding to it.
                    node->buf->pos = 0;
                    ysp_strbuf_push(node->buf, k.payload.data(), (int)k.payload.size());
                    // Only the kind marked as held waits for the consist and upgrading states; the
                    // others go out regardless. Without a port nothing is due, and the expected
                    // result is 0.
                    const bool due = port && !(k.held_by_tests && (consist || upgrading));
                    testing::internal::CaptureStdout();
                    const int r = jrn_uart_write_node(port ? p.uart : nullptr, node, consist, upgrading);
                    testing::internal::GetCapturedStdout();
                    EXPECT_EQ(r, due ? (int)k.sent.size() : 0);
                    if (due)
                        want += k.sent;
                    // Writing must not use up the payload, as the position still covers all of it
                    // afterwards.
                    EXPECT_EQ(node->buf->pos, (int)k.payload.size()) << "payload left as it was";
                }
            }
        }
    }
    // The marker closes the stream. A byte sent in a case that should be silent would push it out
    // of place, so one comparison at the end covers every combination.
    const std::string end = "<end>";
    ASSERT_EQ(jrn_uart_write(p.uart, end.data(), (int)end.size()), (int)end.size());
    EXPECT_EQ(pty.take(want.size() + end.size()), want + end);
    jrn_msg_node_delete(node);
}

/* ---- several writers, a slow host ---- */

/* Reads the master in small pieces with pauses, as a slow host would. */
std::string read_slowly(int master, size_t n)
{
    std::string got;
    // Small pieces with a pause after each keep the sender's buffer full, which forces long writes
    // to wait. Up to 10 s are allowed for each piece, not for the whole.
    char buf[257];
    while (got.size() < n) {
        struct pollfd p = {master, POLLIN, 0};
        if (poll(&p, 1, 10000) <= 0)
            break;
        ssize_t r = read(master, buf, sizeof buf);
        if (r <= 0)
            break;
        got.append(buf, (size_t)r);
        usleep(200);
    }
    return got;
}

TEST(UartPortThreaded, LongWriteArrivesWholeThroughASlowHost)
{
    Pty pty;
    Port p(pty.slave);
    ASSERT_NE(p.uart, nullptr);
    std::string data(64 * 1024, '\0');
    // The sequence i * 7 repeats every 256 bytes, so i / 256 is added to make neighbouring blocks
    // differ; otherwise a lost block of 256 bytes could be seen only by the length.
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = (char)(i * 7 + i / 256);
    std::string got;
    // The reader has to run beside the write: 64 KiB may not fit into the line's buffer, and the
    // write could then wait for a host that never starts reading.
    std::thread host([&] { got = read_slowly(pty.master, data.size()); });
    EXPECT_EQ(jrn_uart_write(p.uart, data.data(), (int)data.size()), (int)data.size());
    host.join();
    EXPECT_EQ(got.size(), data.size());
    // Compared as a plain truth value, so a failure does not print both 64 KiB strings.
    EXPECT_TRUE(got == data) << "bytes lost or reordered";
}

TEST(UartPortThreaded, ReportsNeverLandInsideAReply)
{
    /* A tty serialises whole write calls by itself, but a write can still
     * end early (a signal) and be resumed; a FIFO shows what then happens,
     * as it splits every write longer than PIPE_BUF that meets a full pipe.
     * The line settings fail on it, the port stays usable. */
    TempDir dir;
    const std::string path = dir / "line";
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    testing::internal::CaptureStdout();
    Port p(path);
    testing::internal::GetCapturedStdout();
    ASSERT_NE(p.uart, nullptr);
    // The port already holds the FIFO open for writing, so this open does not have to wait for a
    // writer.
    const int host_fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(host_fd, 0);
    /* Replies long enough to be written in several pieces. */
    const int kReplies = 8, kReplyBytes = 20000, kReports = 400;
    std::string reply = "\x90\x50";
    // Two header bytes, 19997 of filling and one end byte make 20000. That is more than Linux's
    // PIPE_BUF of 4096, so the system may split such a write.
    reply += std::string(kReplyBytes - 3, 'v');
    reply += "\xff";
    uint8_t rep[JRN_UART_REPORT_BYTES];
    jrn_uart_report(rep, 95);
    const std::string report((const char *)rep, sizeof rep);
    const size_t total = kReplies * reply.size() + kReports * report.size();

    std::string got;
    std::thread host([&] { got = read_slowly(host_fd, total); });
    // Replies come from this thread while the main thread sends reports through the same port, so
    // the two kinds of write meet again and again.
    std::thread replies([&] {
        for (int i = 0; i < kReplies; ++i)
            jrn_uart_write(p.uart, reply.data(), (int)reply.size());
    });
    for (int i = 0; i < kReports; ++i)
        jrn_uart_write(p.uart, report.data(), (int)report.size());
    // The writers finish first, and the reader can then collect the rest; it must still be running
    // until then, or a full FIFO would block them.
    replies.join();
    host.join();
    close(host_fd);

    ASSERT_EQ(got.size(), total);
    int n_reply = 0, n_report = 0;
    // Walks the stream one whole unit at a time. If a report had landed inside a reply, the text
    // at that position would match neither unit and the test would stop there with the byte
    // offset.
    for (size_t i = 0; i < got.size();) {
        if (got.compare(i, report.size(), report) == 0) {
            ++n_report;
            i += report.size();
        } else if (got.compare(i, reply.size(), reply) == 0) {
            ++n_reply;
            i += reply.size();
        } else {
            FAIL() << "torn unit at byte " << i;
        }
    }
    EXPECT_EQ(n_reply, kReplies);
    EXPECT_EQ(n_report, kReports);
}

} // namespace

} // namespace uart_port_test
