#ifndef APP_UART_H
#define APP_UART_H
#include <pthread.h>
#include <termios.h>

#include "app/uart_cfg.h"

/* The serial line to the host controller: a raw tty at the configured speed
 * and line settings. Three hub threads write to it (reports, command
 * replies, the consistency report); one reads. */

typedef struct {
    const jrn_uart_cfg_t *cfg; /* not owned */
    int fd;
    /* Held for a whole byte string, so a 6-byte report never lands inside
     * a reply. Reads take no lock. */
    pthread_mutex_t write_lock;
} jrn_uart_t;

jrn_uart_t *jrn_uart_new(const jrn_uart_cfg_t *cfg);
int jrn_uart_delete(jrn_uart_t *uart);
/* Every byte or -1; 0 for an empty write. */
int jrn_uart_write(jrn_uart_t *uart, const void *data, int bytes);

int jrn_uart_set_baud(int fd, int baud);
int jrn_uart_set_bits(int fd, int bits, int stop, int parity, int c_flow);

/* The attribute changes the two setters apply, without a device: speed
 * (an unsupported baud rate leaves the attributes as they are), then line
 * settings and raw mode. Each prints what it refuses; 0, or -1 for a speed
 * outside the table. */
int jrn_uart_termios_baud(struct termios *t, int baud);
int jrn_uart_termios_bits(struct termios *t, int bits, int stop, int parity, int c_flow);

#endif
