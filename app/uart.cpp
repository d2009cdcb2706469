/*
 * Opens a tty, puts it into raw mode at the configured speed and line settings, and sends byte
 * strings over it. jrn_uart_new runs both setters on the fresh descriptor; each reads the current
 * attributes, edits them through its termios function and applies them, so the second keeps what
 * the first set. Writing threads share the descriptor and take turns through write_lock, which
 * lives until jrn_uart_delete.
 */
#include "app/uart.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "ysp/core/debug.h"

namespace {

struct Speed {
    int baud;
    speed_t code;
};

/* 57600 is deliberately absent: the device keeps whatever speed it had. */
constexpr Speed kSpeeds[] = {
    {300, B300},         {600, B600},         {1200, B1200},       {1800, B1800},       {2400, B2400},
    {4800, B4800},       {9600, B9600},       {19200, B19200},     {38400, B38400},     {115200, B115200},
    {230400, B230400},   {460800, B460800},   {500000, B500000},   {576000, B576000},   {921600, B921600},
    {1000000, B1000000}, {1152000, B1152000}, {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000},
    {3000000, B3000000}, {3500000, B3500000},
};

int get_attr(int fd, struct termios *t)
{
    if (tcgetattr(fd, t) != 0) {
        ysp_debug("get fd cofiguration failed\n");
        return -1;
    }
    return 0;
}

// The flush discards unread input as well as unsent output, so changing the settings of a line in
// use loses whatever is queued. TCSANOW then applies them without waiting for output to drain.
int apply_attr(int fd, const struct termios *t)
{
    if (tcflush(fd, TCOFLUSH) != 0) {
        ysp_debug("configure flush failed\n");
        return -1;
    }
    if (tcsetattr(fd, TCSANOW, t) != 0) {
        ysp_debug("configure serial port failed\n");
        return -1;
    }
    return 0;
}

} // namespace

int jrn_uart_termios_baud(struct termios *t, int baud)
{
    for (const Speed &s : kSpeeds) {
        if (s.baud == baud) {
            cfsetispeed(t, s.code);
            cfsetospeed(t, s.code);
            return 0;
        }
    }
    return -1;
}

int jrn_uart_termios_bits(struct termios *t, int bits, int stop, int parity, int c_flow)
{
    // Only 1 turns hardware flow control on; 2 leaves CRTSCTS as the device had it, and other
    // values change nothing.
    if (c_flow == 0)
        t->c_cflag &= ~CRTSCTS;
    else if (c_flow == 1)
        t->c_cflag |= CRTSCTS;
    else if (c_flow == 2)
        t->c_iflag |= IXON | IXANY | IXOFF;

    switch (parity) {
    case 0:
        t->c_cflag &= ~PARENB;
        t->c_iflag &= ~INPCK;
        break;
    case 1:
        t->c_cflag |= PARENB | PARODD;
        t->c_iflag |= INPCK | ISTRIP;
        break;
    case 2:
        t->c_cflag |= PARENB;
        t->c_cflag &= ~PARODD;
        t->c_iflag |= INPCK | ISTRIP;
        break;
    case 3:
        t->c_cflag &= ~(PARENB | CSTOPB);
        break;
    default:
        ysp_debug("skip check flag : %d\n", parity);
        break;
    }

    if (stop == 1)
        t->c_cflag &= ~CSTOPB;
    else if (stop == 2)
        t->c_cflag |= CSTOPB;
    else
        ysp_debug("unsupported control flag : %d\n", stop);

    // The size is a multi-bit field, so it is emptied before a new value is ORed in. CS5 is zero
    // on Linux, which is why case 5 adds nothing.
    t->c_cflag &= ~CSIZE;
    switch (bits) {
    case 5:
        break;
    case 6:
        t->c_cflag |= CS6;
        break;
    case 7:
        t->c_cflag |= CS7;
        break;
    case 8:
        t->c_cflag |= CS8;
        break;
    default:
        ysp_debug("data flag exclude %d\n", bits);
        break;
    }

    /* Raw mode last: it also clears the input parity check and the software
     * flow control set above, so parity is generated on output only and
     * c_flow 2 ends up without flow control. */
    t->c_cflag |= CLOCAL | CREAD;
    // With these left on, input would wait for a newline, be echoed to the host, and raise signals
    // on bytes such as 0x03.
    t->c_lflag &= ~(ICANON | ECHO | ISIG | IEXTEN);
    t->c_iflag &= ~(BRKINT | INPCK | ISTRIP | ICRNL | IXON | IXANY | IXOFF);
    t->c_oflag &= ~OPOST;
    // A read waits at most 0.3 s (VTIME counts tenths) and returns as soon as a byte is there; 0
    // bytes means the line stayed quiet.
    t->c_cc[VTIME] = 3;
    t->c_cc[VMIN] = 0;
    return 0;
}

int jrn_uart_set_baud(int fd, int baud)
{
    struct termios t;
    if (get_attr(fd, &t) != 0)
        return -1;
    // The result is not looked at: for 57600 the table has no row, t keeps its old speed, and the
    // call still returns 0 if applying works.
    jrn_uart_termios_baud(&t, baud);
    return apply_attr(fd, &t);
}

int jrn_uart_set_bits(int fd, int bits, int stop, int parity, int c_flow)
{
    struct termios t;
    if (get_attr(fd, &t) != 0)
        return -1;
    jrn_uart_termios_bits(&t, bits, stop, parity, c_flow);
    return apply_attr(fd, &t);
}

jrn_uart_t *jrn_uart_new(const jrn_uart_cfg_t *cfg)
{
    const char *dev = cfg->dev.data;
    if (!dev || access(dev, F_OK) != 0) {
        ysp_debug("uart device does not exits!\n");
        return nullptr;
    }
    jrn_uart_t *uart = (jrn_uart_t *)calloc(1, sizeof(*uart));
    if (!uart)
        return nullptr;
    uart->cfg = cfg;
    /* Close-on-exec: the shell commands and the upgrade tool must not
     * inherit the line. */
    uart->fd = open(dev, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (uart->fd < 0) {
        ysp_debug("open uart failed: %s \n", strerror(errno));
        free(uart);
        return nullptr;
    }
    // O_NONBLOCK keeps open() from waiting for a carrier while CLOCAL is not yet set. Clearing it
    // afterwards makes writes block and lets VTIME govern reads.
    if (fcntl(uart->fd, F_SETFL, 0) != 0) {
        ysp_debug("fcntl failed!\n");
        close(uart->fd);
        free(uart);
        return nullptr;
    }
    /* A port whose settings failed still carries bytes; the failures are
     * printed by the setters. */
    jrn_uart_set_baud(uart->fd, cfg->baude);
    jrn_uart_set_bits(uart->fd, cfg->bits, cfg->stop, cfg->parity, cfg->c_flow);
    pthread_mutex_init(&uart->write_lock, nullptr);
    return uart;
}

int jrn_uart_delete(jrn_uart_t *uart)
{
    if (!uart)
        return 0;
    if (uart->fd > 0)
        close(uart->fd);
    pthread_mutex_destroy(&uart->write_lock);
    free(uart);
    return 0;
}

int jrn_uart_write(jrn_uart_t *uart, const void *data, int bytes)
{
    // Tested before the port itself, so an empty write succeeds even with a null port.
    if (bytes == 0)
        return 0;
    if (!uart || bytes < 0 || !data) {
        ysp_debug("nothing to write: %d bytes\n", bytes);
        return -1;
    }
    const char *p = (const char *)data;
    int left = bytes;
    pthread_mutex_lock(&uart->write_lock);
    // write() may take only a part: of 6 bytes it can accept 4, and the next pass sends the other
    // 2. A failure in between returns -1 although 4 bytes are already out.
    while (left > 0) {
        ssize_t n = write(uart->fd, p, (size_t)left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            fprintf(stderr, "write error!\n");
            pthread_mutex_unlock(&uart->write_lock);
            return -1;
        }
        p += n;
        left -= (int)n;
    }
    pthread_mutex_unlock(&uart->write_lock);
    return bytes;
}
