#ifndef APP_UART_CFG_H
#define APP_UART_CFG_H
#include "ysp/core/cfg_file.h"

/* Settings of the serial line to the host, loaded from a file of their own. */
typedef struct {
    ysp_string_t dev; /* device node path */
    int baude;
    int c_flow; /* 0 none, 1 RTS/CTS, 2 XON/XOFF */
    int bits;
    int parity; /* 0 none, 1 odd, 2 even, 3 none leaving the input check */
    int stop;
    int step_size;     /* not used */
    int read_buf_size; /* not used */
} jrn_uart_cfg_t;

int jrn_uart_cfg_init(jrn_uart_cfg_t *cfg);
int jrn_uart_cfg_clean(jrn_uart_cfg_t *cfg);
/* Prints the device read. -1 when an integer is out of the int range
 * (jrn_cfg_value_int). */
int jrn_uart_cfg_update_local(jrn_uart_cfg_t *cfg, ysp_local_cfg_t *section);
int jrn_uart_cfg_update(jrn_uart_cfg_t *cfg);

#endif
