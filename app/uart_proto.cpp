/*
 * Turns directions, host bytes and recognised phrases into serial traffic. A direction reading
 * passes through the filter, which smooths it and bridges short gaps, and can then be packed into
 * a report. Host bytes are gathered into frames for a notify hook; a frame given to
 * jrn_uart_cmd_run is looked up in the command table and answered through the context's hooks.
 * Filters share their counters through the record they point to, and the context's upgrading flag
 * marks when reports must wait.
 */
#include "app/uart_proto.h"

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "app/board.h"
#include "ysp/core/debug.h"
#include "ysp/core/file.h"

// For 90 the bytes are FF 00 5A 01 00 5B. The last one wraps, so 255 ends in 00.
void jrn_uart_report(uint8_t out[JRN_UART_REPORT_BYTES], int value)
{
    const uint8_t v = (uint8_t)value;
    out[0] = 0xFF;
    out[1] = 0x00;
    out[2] = v;
    out[3] = 0x01;
    out[4] = 0x00;
    out[5] = (uint8_t)(v + 1);
}

/* ---- direction filter ---- */

jrn_dirfilter_shared_t jrn_dirfilter_process = {1, 0, 0};

// The shared record is attached but not reset: a second filter on the same record carries on with
// its counts and with first as it stands.
void jrn_dirfilter_init(jrn_dirfilter_t *f, jrn_dirfilter_shared_t *shared)
{
    memset(f, 0, sizeof(*f));
    f->shared = shared ? shared : &jrn_dirfilter_process;
    f->smoothed = 90.0f;
    f->anchor = 90.0f;
}

void jrn_dirfilter_configure(jrn_dirfilter_t *f, const jrn_mod_cfg_t *cfg)
{
    f->use_thetaup = cfg->use_thetaup;
    f->debug = cfg->debug;
    f->count = cfg->count;
    f->min_theta = cfg->min_theta;
    f->max_theta = cfg->max_theta;
    // Integer division: 300 gives 2. Since the hold test is err_cnt < hold, 2 bridges a count of
    // one, while 0 or 1 bridges nothing.
    f->hold = cfg->right_delay_time / 128;
    f->min_nspecsum = cfg->min_nspecsum;
    f->sil_specsum = cfg->sil_specsum;
}

// Each path settles v and then jumps to silence, which can still reject it for low level, or
// straight to hold, which may replace "no direction" by the last smoothed one. The shared counters
// and smoothed carry over to the next reading, so the result depends on the order of calls.
int jrn_dirfilter_step(jrn_dirfilter_t *f, int theta, float nspecsum)
{
    jrn_dirfilter_shared_t *s = f->shared;
    int v = JRN_UART_NO_DIRECTION;
    auto reject = [&] {
        v = JRN_UART_NO_DIRECTION;
        ++s->err_cnt;
    };

    // Without smoothing the reading goes out as it came, and only its level can reject it.
    if (!f->use_thetaup) {
        v = theta;
        if (nspecsum <= f->sil_specsum)
            reject();
        goto hold;
    }
    // Not counted as an error here; the test at silence counts it when sil_specsum is at or above
    // the level.
    if (nspecsum <= 0) {
        v = JRN_UART_NO_DIRECTION;
        goto silence;
    }
    // Until one reading is both loud enough and strictly inside the range, v is 0. The reading
    // that ends this phase seeds smoothed but still gives 0 itself, and the anchor stays where it
    // was.
    if (s->first) {
        if (nspecsum > f->min_nspecsum && f->min_theta < theta && theta < f->max_theta) {
            s->first = 0;
            f->smoothed = (float)theta;
        }
        v = 0;
        goto silence;
    }
    if (nspecsum <= f->min_nspecsum) {
        reject();
        goto silence;
    }
    // A loud reading outside the range moves neither smoothed nor anchor; the direction already
    // held is reported again.
    if (theta > f->min_theta && theta < f->max_theta) {
        // Near the anchor the smoothing is slow: from 90, a reading of 95 gives 0.1 * 95 + 0.9 *
        // 90 = 90.5, reported as 90. Right after a jump the weights swap, so smoothed returns
        // quickly. Further away it follows at once: 150 gives 0.9 * 150 + 0.1 * 90 = 144.
        const int d = (int)fabsf(f->anchor - (float)theta);
        if (d < 10) {
            if (s->change_count > 0)
                f->smoothed = (float)(0.9 * theta + 0.1 * f->smoothed);
            else
                f->smoothed = (float)(0.1 * theta + 0.9 * f->smoothed);
            s->change_count = 0;
        } else {
            f->smoothed = (float)(0.9 * theta + 0.1 * f->smoothed);
            ++s->change_count;
        }
        // Take count 3, anchor 90 and repeated readings of 150. The first two are rejected as
        // possible outliers, the third is reported from smoothed, and the fourth makes
        // change_count 4 and moves the anchor to 150. A jump of 10 to 30 degrees is never held
        // back.
        if (s->change_count > f->count) {
            f->anchor = (float)theta;
            s->change_count = 0;
        } else if (d > 30 && (s->change_count == 1 || s->change_count == 2)) {
            reject();
            goto silence;
        }
    }
    v = (int)floorf(f->smoothed);
    s->err_cnt = 0;

silence:
    /* After a rejection above this counts the same reading again. */
    if (nspecsum <= f->sil_specsum)
        reject();

hold:
    // With hold 4, error counts 1 to 3 report the smoothed direction and 4 reports none. A reading
    // rejected twice adds 2, so then only one such reading is bridged. Before the first accepted
    // reading there is no direction to fall back on.
    if (v == JRN_UART_NO_DIRECTION && s->err_cnt > 0 && s->err_cnt < f->hold)
        v = s->first ? JRN_UART_NO_DIRECTION : (int)floorf(f->smoothed);
    if (f->debug) {
        printf("================================================in_theta=%d theta =%d nspecsum = %f "
               "err_cnt=%d\n",
               theta, v, nspecsum, s->err_cnt);
        fflush(stdout);
    }
    return v;
}

/* ---- host frames ---- */

void jrn_uart_collector_init(jrn_uart_collector_t *c)
{
    memset(c, 0, sizeof(*c));
}

void jrn_uart_collector_reset(jrn_uart_collector_t *c)
{
    c->collecting = 0;
    c->len = 0;
}

void jrn_uart_collector_set_notify(jrn_uart_collector_t *c, void *user_data, jrn_uart_frame_f fn)
{
    c->user_data = user_data;
    c->notify = fn;
}

// A frame may span several calls or share one with others, because collecting, len and frame
// persist between them. Bytes outside a frame are dropped.
int jrn_uart_collector_feed(jrn_uart_collector_t *c, const void *data, int len)
{
    if (len < 0 || (len > 0 && !data))
        return -1;
    const uint8_t *p = (const uint8_t *)data;
    for (int i = 0; i < len; ++i) {
        const uint8_t b = p[i];
        if (!c->collecting) {
            if (b == 0x81) {
                c->frame[0] = b;
                c->len = 1;
                c->collecting = 1;
            }
            continue;
        }
        if (b == 0x81) {
            /* Neither kept nor the start of a new frame. */
            jrn_uart_collector_reset(c);
            continue;
        }
        // In bounds, since len is reset on reaching JRN_UART_FRAME_MAX and is therefore at most
        // 1023 here.
        c->frame[c->len++] = b;
        if (b == 0xFF) {
            // The length is saved and the state reset before the hook runs, so the hook finds the
            // collector idle. The frame bytes stay in the collector's buffer and the next frame
            // overwrites them; a hook that needs them longer must copy them.
            const int n = c->len;
            jrn_uart_collector_reset(c);
            if (c->notify)
                c->notify(c->user_data, c->frame, n);
        } else if (c->len == JRN_UART_FRAME_MAX) {
            /* Garbage, or a lost 0xFF: drop it and wait for the next 0x81,
             * so a valid command behind it still gets through. */
            ysp_debug("uart frame too long, dropped\n");
            jrn_uart_collector_reset(c);
        }
    }
    return 0;
}

/* ---- host commands ---- */

namespace {

struct Command {
    uint8_t bytes[8];
    int len;
};

// jrn_uart_cmd_find returns the row index as the command, so the rows must stay in the order of
// jrn_uart_cmd_e.
constexpr Command kCommands[JRN_UART_CMD_COUNT] = {
    {{0x81, 0x01, 0x04, 0xE1, 0x02, 0xFF}, 6},       {{0x81, 0x01, 0x0E, 0x00, 0x00, 0xFF}, 6},
    {{0x81, 0x01, 0x0E, 0x12, 0x01, 0xFF}, 6},       {{0x81, 0x09, 0x04, 0xE5, 0x00, 0x00, 0xFF}, 7},
    {{0x81, 0x09, 0x04, 0xE6, 0x00, 0x00, 0xFF}, 7},
};

constexpr uint8_t kServiceReply[] = {0x90, 0x41, 0xFF, 0x90, 0x51, 0xFF};
constexpr uint8_t kVersionHead[] = {0x90, 0x50};
constexpr uint8_t kVersionTail = 0xFF;

int ctx_write(jrn_uart_cmd_ctx_t *ctx, const void *data, int bytes)
{
    return ctx->write ? ctx->write(ctx->user_data, data, bytes) : 0;
}

int run_shell(const char *text)
{
    ysp_debug("cmd: %s\n", text);
    return jrn_board_system(text);
}

char *ctx_read(jrn_uart_cmd_ctx_t *ctx, const char *path, int *len)
{
    return ctx->read_file ? ctx->read_file(ctx->user_data, path, len) : file_read_buf(path, len);
}

/* Drops one trailing newline; the text has at least one byte. */
int without_newline(const char *text, int len)
{
    return text[len - 1] == '\n' ? len - 1 : len;
}

// Rewinds the buffer first, so it can be reused. The text "A102\n" becomes 90 50 41 31 30 32 FF; a
// missing or empty text is replaced by the fallback. One failed push makes the whole result -1.
int version_reply(ysp_strbuf_t *out, const char *text, int len, const char *fallback)
{
    out->pos = 0;
    int r = ysp_strbuf_push(out, kVersionHead, (int)sizeof(kVersionHead));
    if (text && len > 0)
        r |= ysp_strbuf_push(out, text, without_newline(text, len));
    else
        r |= ysp_strbuf_push(out, fallback, (int)strlen(fallback));
    r |= ysp_strbuf_push(out, &kVersionTail, 1);
    return r ? -1 : 0;
}

// The reply has to go out before the upgrade command starts, while the line is still free. A
// gadget command that cannot be built is skipped alone, but without an upgrade command the
// function ends before raising the flag.
void service_mode(jrn_uart_cmd_ctx_t *ctx)
{
    ysp_debug("---->open uart\n");
    for (int i = 0; i < JRN_BOARD_GADGET_CMDS; ++i) {
        char text[JRN_BOARD_CMD_MAX];
        if (jrn_board_cmd_gadget(text, (int)sizeof(text), i) == 0)
            run_shell(text);
    }
    ctx_write(ctx, kServiceReply, (int)sizeof(kServiceReply));
    char text[JRN_BOARD_CMD_MAX];
    if (jrn_board_cmd_upgrade(text, (int)sizeof(text)) != 0)
        return;
    /* The tool very likely talks over this same line: reports are held
     * until it ends. */
    ctx->upgrading.store(1);
    run_shell(text);
    // Lowered whatever the command returned, or reports would stay held for good.
    ctx->upgrading.store(0);
}

void send_version(jrn_uart_cmd_ctx_t *ctx, int fw)
{
    ysp_debug(fw ? "get fw version\n" : "get algo version\n");
    int len = 0;
    // An unreadable file leaves text null, and the reply builders then send their fallback
    // version. The buffer belongs to this function and is freed on both ways out.
    char *text = ctx_read(ctx, jrn_board_path(fw ? JRN_BOARD_FW_VERSION : JRN_BOARD_ALGO_VERSION), &len);
    ysp_strbuf_t *reply = ysp_strbuf_new(64, 1.0f);
    if (!reply) {
        free(text);
        return;
    }
    /* A reply cut short by a lack of memory is not sent. */
    const int r = fw ? jrn_uart_fw_reply(reply, text, text ? len : 0)
                     : jrn_uart_algo_reply(reply, text, text ? len : 0);
    if (r == 0)
        ctx_write(ctx, reply->data, reply->pos);
    ysp_strbuf_delete(reply);
    free(text);
}

} // namespace

int jrn_uart_cmd_find(const uint8_t *frame, int len)
{
    for (int i = 0; i < JRN_UART_CMD_COUNT; ++i)
        if (len == kCommands[i].len && memcmp(frame, kCommands[i].bytes, (size_t)len) == 0)
            return i;
    return -1;
}

// The frame is printed before the lookup, so unknown ones show up in the output too.
int jrn_uart_cmd_run(jrn_uart_cmd_ctx_t *ctx, const uint8_t *frame, int len)
{
    printf("**********************cmd:");
    for (int i = 0; i < len; ++i)
        printf("0x%02x ", frame[i]);
    printf("\n");
    fflush(stdout);

    const int cmd = jrn_uart_cmd_find(frame, len);
    switch (cmd) {
    case JRN_UART_CMD_SERVICE:
        service_mode(ctx);
        break;
    case JRN_UART_CMD_CONSIST_START:
        ysp_debug("===============>>>>>>>>>>>>consist start\n");
        if (ctx->consist_start)
            ctx->consist_start(ctx->user_data);
        break;
    case JRN_UART_CMD_CONSIST_STOP:
        ysp_debug("===============>>>>>>>>>>>>consist stop\n");
        if (ctx->consist_stop)
            ctx->consist_stop(ctx->user_data);
        break;
    case JRN_UART_CMD_FW_VERSION:
        send_version(ctx, 1);
        break;
    case JRN_UART_CMD_ALGO_VERSION:
        send_version(ctx, 0);
        break;
    default:
        break;
    }
    return cmd;
}

// "1.0.2\n" is reduced to "102\n", and version_reply drops the newline: 90 50 31 30 32 FF. A text
// of dots alone leaves nothing and gets the fallback. The copy never outgrows len, as bytes are
// only removed.
int jrn_uart_fw_reply(ysp_strbuf_t *out, const char *text, int len)
{
    /* Every '.' goes; what is left, if anything, is the version. */
    char *digits = nullptr;
    int n = 0;
    if (text && len > 0) {
        digits = (char *)malloc((size_t)len);
        if (!digits)
            return -1;
        for (int i = 0; i < len; ++i)
            if (text[i] != '.')
                digits[n++] = text[i];
    }
    if (n > 0) {
        printf("fw version: %.*s\n", n, digits);
        fflush(stdout);
    }
    const int r = version_reply(out, digits, n, "F001");
    free(digits);
    return r;
}

int jrn_uart_algo_reply(ysp_strbuf_t *out, const char *text, int len)
{
    if (text && len > 0) {
        printf("algo version: %.*s\n", len, text);
        fflush(stdout);
    }
    return version_reply(out, text, len, "A001");
}

/* ---- voice commands ---- */

namespace {

struct Phrase {
    const char *text;
    uint8_t code[JRN_UART_REPORT_BYTES];
};

const Phrase kPhrases[] = {
    {"开机", {0x99, 0x23, 0x80, 0x01, 0x7F, 0xAA}},
    {"关机", {0x99, 0x23, 0x01, 0x01, 0xFE, 0xAA}},
    {"切换OPS通道", {0x99, 0x23, 0x11, 0x01, 0xEE, 0xAA}},
    {"回到主页", {0x99, 0x23, 0x00, 0x01, 0xFF, 0xAA}},
    {"切换HDMI1通道", {0x99, 0x23, 0x0E, 0x01, 0xF1, 0xAA}},
    {"切换HDMI2通道", {0x99, 0x23, 0x0F, 0x01, 0xF0, 0xAA}},
    {"切换HDMI3通道", {0x99, 0x23, 0x10, 0x01, 0xEF, 0xAA}},
    {"切换VGA通道", {0x99, 0x23, 0x0B, 0x01, 0xF4, 0xAA}},
    {"音量加大", {0x99, 0x23, 0x17, 0x01, 0xE8, 0xAA}},
    {"音量降低", {0x99, 0x23, 0x18, 0x01, 0xE7, 0xAA}},
    {"启动白板", {0x70, 0x00, 0x00, 0x00, 0x01, 0xAA}},
    {"启动批注", {0x70, 0x00, 0x00, 0x00, 0x02, 0xAA}},
    {"启动录音", {0x70, 0x00, 0x00, 0x00, 0x03, 0xAA}},
    {"启动相机", {0x70, 0x00, 0x00, 0x00, 0x04, 0xAA}},
    {"启动光感", {0x70, 0x00, 0x00, 0x00, 0x05, 0xAA}},
    {"启动音乐模式", {0x70, 0x00, 0x00, 0x00, 0x06, 0xAA}},
};

} // namespace

// The text needs no terminator, as the comparison stops after the given number of bytes; the first
// row that agrees wins, so row order matters. code must have room for JRN_UART_REPORT_BYTES, and
// without a match code and count stay untouched.
int jrn_comm_get_number(const char *text, int bytes, uint8_t *code, int *count)
{
    if (!text || bytes < 0)
        return -1;
    for (const Phrase &p : kPhrases) {
        if (strncmp(p.text, text, (size_t)bytes) != 0)
            continue;
        memcpy(code, p.code, sizeof(p.code));
        for (uint8_t b : p.code)
            printf("%x ", b);
        printf("\n");
        fflush(stdout);
        *count = JRN_UART_REPORT_BYTES;
        return 0;
    }
    return -1;
}

int jrn_uart_write_node(jrn_uart_t *uart, const jrn_msg_node_t *node, int consist_running, int upgrading)
{
    if (!uart || !node || !node->buf)
        return 0;
    const ysp_strbuf_t *b = node->buf;
    switch (node->type) {
    case JRN_MSG_REPORT:
        /* Direction and loudspeaker reports wait out a test or an upgrade. */
        if (consist_running || upgrading)
            return 0;
        return jrn_uart_write(uart, b->data, b->pos);
    // Raw bytes ignore both flags, so they still go out while reports wait.
    case JRN_MSG_SERIAL_RAW:
        return jrn_uart_write(uart, b->data, b->pos);
    case JRN_MSG_PHRASE: {
        uint8_t code[JRN_UART_REPORT_BYTES];
        int count = 0;
        // An unknown phrase counts as nothing to send, not as a failed write.
        if (jrn_comm_get_number(b->data, b->pos, code, &count) != 0)
            return 0;
        return jrn_uart_write(uart, code, count);
    }
    default:
        return 0;
    }
}
