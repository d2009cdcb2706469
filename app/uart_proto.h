#ifndef APP_UART_PROTO_H
#define APP_UART_PROTO_H
#include <stdint.h>

#include <atomic>

#include "app/mod_cfg.h"
#include "app/msg.h"
#include "app/uart.h"
#include "ysp/core/strbuf.h"

/* What travels on the serial line: 6-byte reports to the host, command
 * frames from it, and the replies. The hub's threads call these. */

#define JRN_UART_REPORT_BYTES 6
#define JRN_UART_NO_DIRECTION 230
#define JRN_UART_SPEAKER_ACTIVE 231
/* A host frame, 0x81 included, never holds this many bytes. */
#define JRN_UART_FRAME_MAX 1024

/* FF 00 V 01 00 V+1, V being the value's low byte. The host protocol fixes
 * this frame, so a direction of 230 or 231 cannot be told from the
 * markers. */
void jrn_uart_report(uint8_t out[JRN_UART_REPORT_BYTES], int value);

/* Direction filter. first, change_count and err_cnt are shared by the whole
 * process (jrn_dirfilter_process); the smoothed and anchor directions
 * belong to the filter. */
typedef struct {
    int first;
    int change_count;
    int err_cnt;
} jrn_dirfilter_shared_t;

extern jrn_dirfilter_shared_t jrn_dirfilter_process;

typedef struct {
    /* settings, from the hub configuration (jrn_dirfilter_configure) */
    int use_thetaup;
    int debug;
    int count;
    int min_theta;
    int max_theta;
    int hold; /* right_delay_time / 128 */
    float min_nspecsum;
    float sil_specsum;
    jrn_dirfilter_shared_t *shared;
    float smoothed;
    float anchor;
} jrn_dirfilter_t;

/* Settings off, both directions 90.0; a null shared record means the
 * process-wide one. */
void jrn_dirfilter_init(jrn_dirfilter_t *f, jrn_dirfilter_shared_t *shared);
/* Takes the filter's settings from the hub configuration; the hold is
 * right_delay_time / 128, truncated. */
void jrn_dirfilter_configure(jrn_dirfilter_t *f, const jrn_mod_cfg_t *cfg);
/* One reading; returns the value to report. */
int jrn_dirfilter_step(jrn_dirfilter_t *f, int theta, float nspecsum);

/* Host frames: from 0x81 to 0xFF, in any chunking. The notify runs inside
 * the feed, once per completed frame. */
typedef void (*jrn_uart_frame_f)(void *user_data, const uint8_t *frame, int len);

typedef struct {
    int collecting;
    int len;
    uint8_t frame[JRN_UART_FRAME_MAX];
    void *user_data;
    jrn_uart_frame_f notify;
} jrn_uart_collector_t;

void jrn_uart_collector_init(jrn_uart_collector_t *c);
void jrn_uart_collector_reset(jrn_uart_collector_t *c);
void jrn_uart_collector_set_notify(jrn_uart_collector_t *c, void *user_data, jrn_uart_frame_f fn);
int jrn_uart_collector_feed(jrn_uart_collector_t *c, const void *data, int len);

/* The host's commands, in the order frames are compared with them. */
typedef enum {
    JRN_UART_CMD_SERVICE = 0,
    JRN_UART_CMD_CONSIST_START,
    JRN_UART_CMD_CONSIST_STOP,
    JRN_UART_CMD_FW_VERSION,
    JRN_UART_CMD_ALGO_VERSION,
    JRN_UART_CMD_COUNT
} jrn_uart_cmd_e;

/* The command whose bytes equal the frame, or -1. */
int jrn_uart_cmd_find(const uint8_t *frame, int len);

/* Everything a command reaches besides the board's shell hook. Null hooks
 * do nothing, except read_file, which then is file_read_buf; what it
 * returns is released with free(). */
typedef struct {
    void *user_data;
    /* the port; null when there is none */
    int (*write)(void *user_data, const void *data, int bytes);
    char *(*read_file)(void *user_data, const char *path, int *len);
    void (*consist_start)(void *user_data);
    void (*consist_stop)(void *user_data);
    /* Raised while the upgrade tool runs: reports are held meanwhile. */
    std::atomic<int> upgrading;
} jrn_uart_cmd_ctx_t;

/* Prints the frame and carries out the command it is; returns the command,
 * or -1 for a frame that is none. */
int jrn_uart_cmd_run(jrn_uart_cmd_ctx_t *ctx, const uint8_t *frame, int len);

/* Version replies: 90 50, the text, FF. text is null when the file could
 * not be read. */
int jrn_uart_fw_reply(ysp_strbuf_t *out, const char *text, int len);
int jrn_uart_algo_reply(ysp_strbuf_t *out, const char *text, int len);

/* The serial writer's rule for one node: JRN_MSG_REPORT unless a
 * consistency test or the upgrade tool runs, JRN_MSG_SERIAL_RAW as it is,
 * JRN_MSG_PHRASE as the code of its phrase. Returns the bytes written, 0 when nothing was due or
 * there is no port, -1 when the write failed. The node stays the caller's. */
int jrn_uart_write_node(jrn_uart_t *uart, const jrn_msg_node_t *node, int consist_running, int upgrading);

/* Voice-command phrases to their 6-byte codes. */
int jrn_comm_get_number(const char *text, int bytes, uint8_t *code, int *count);

#endif
