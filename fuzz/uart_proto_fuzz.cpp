// Host bytes in any chunking through the frame collector and the command
// dispatcher, with the version files' texts from the input. No shell runs
// and no port is written: both are recorded and checked against the table.
//
// Input: byte 0 % 8 + 1 chunk sizes (one byte each, 0 meaning 1, used in
// turn), the fw and algo text lengths (one byte each, 255: file missing),
// the two texts, then the host bytes.
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "app/board.h"
#include "app/uart_proto.h"
#include "fuzz/harness.h"

namespace uart_proto_fuzz {

namespace
{

struct Run {
    jrn_uart_cmd_ctx_t ctx{};
    jrn_uart_collector_t collector;
    std::string fw, algo;
    // A missing file reaches the dispatcher as a null read, an empty one as a buffer of length 0;
    // both must give the default version.
    bool fw_missing = false, algo_missing = false;
    std::vector<std::string> shell;
    std::string written;
};

using yspfuzz::check;

// Models the expected reply apart from the dispatcher. Dots go only from the fw text, then one
// trailing newline is dropped: fw "1.2\n" gives 90 50 "12" FF. The default replaces a body that is
// empty before the newline step, so a lone newline still yields an empty body.
std::string version_reply(const std::string *text, bool fw)
{
    std::string body;
    if (text) {
        for (char ch : *text)
            if (!fw || ch != '.')
                body += ch;
    }
    if (body.empty())
        body = fw ? "F001" : "A001";
    else if (body.back() == '\n')
        body.pop_back();
    return std::string("\x90\x50", 2) + body + "\xff";
}

// Runs for each frame the collector delivers, feeds it to the dispatcher, and compares what the
// hooks recorded with what the returned command calls for.
void on_frame(void *user, const uint8_t *frame, int len)
{
    Run *r = static_cast<Run *>(user);
    check(len >= 2 && len <= JRN_UART_FRAME_MAX && frame[0] == 0x81 && frame[len - 1] == 0xFF);
    for (int i = 1; i < len - 1; ++i)
        check(frame[i] != 0x81 && frame[i] != 0xFF);
    // Cleared per frame, or an earlier command's output would count against this one.
    r->shell.clear();
    r->written.clear();
    const int cmd = jrn_uart_cmd_run(&r->ctx, frame, len);
    check(r->ctx.upgrading.load() == 0);

    // These stay empty for other return values, so a frame that is no known command must neither
    // run a shell command nor write.
    std::vector<std::string> want_shell;
    std::string want_written;
    switch (cmd) {
    case JRN_UART_CMD_SERVICE: {
        char text[JRN_BOARD_CMD_MAX];
        for (int i = 0; i < JRN_BOARD_GADGET_CMDS; ++i) {
            check(jrn_board_cmd_gadget(text, (int)sizeof text, i) == 0);
            want_shell.push_back(text);
        }
        check(jrn_board_cmd_upgrade(text, (int)sizeof text) == 0);
        want_shell.push_back(text);
        want_written = std::string("\x90\x41\xff\x90\x51\xff", 6);
        break;
    }
    case JRN_UART_CMD_FW_VERSION:
        want_written = version_reply(r->fw_missing ? nullptr : &r->fw, true);
        break;
    case JRN_UART_CMD_ALGO_VERSION:
        want_written = version_reply(r->algo_missing ? nullptr : &r->algo, false);
        break;
    default:
        break;
    }
    check(r->shell == want_shell);
    check(r->written == want_written);
}

} // namespace

YSP_FUZZ_TARGET(uart_proto)
{
    size_t at = 0;
    // Takes up to n bytes and moves on; at the end of the input it returns fewer, so later fields
    // come out short or empty.
    auto next = [&](size_t n) {
        std::string s((const char *)data + at, std::min(n, size - at));
        at += s.size();
        return s;
    };
    // A first byte of 10 takes 10 % 8 + 2 = 4 bytes, and substr drops the first, leaving three
    // chunk sizes.
    const std::string sizes = next(size ? data[0] % 8 + 2 : 0).substr(size ? 1 : 0);
    const std::string lens = next(2);
    Run r;
    // An absent length byte counts as 255, so a short input means missing files; a text is at most
    // 254 bytes.
    const int fw_len = lens.size() > 0 ? (uint8_t)lens[0] : 255;
    const int algo_len = lens.size() > 1 ? (uint8_t)lens[1] : 255;
    r.fw_missing = fw_len == 255;
    r.algo_missing = algo_len == 255;
    r.fw = next(r.fw_missing ? 0 : (size_t)fw_len);
    r.algo = next(r.algo_missing ? 0 : (size_t)algo_len);

    r.ctx.user_data = &r;
    r.ctx.write = [](void *u, const void *d, int n) {
        static_cast<Run *>(u)->written.append((const char *)d, (size_t)n);
        return n;
    };
    r.ctx.read_file = [](void *u, const char *path, int *len) -> char * {
        Run *run = static_cast<Run *>(u);
        const bool fw = strcmp(path, jrn_board_path(JRN_BOARD_FW_VERSION)) == 0;
        check(fw || strcmp(path, jrn_board_path(JRN_BOARD_ALGO_VERSION)) == 0);
        if (fw ? run->fw_missing : run->algo_missing)
            return nullptr;
        const std::string &t = fw ? run->fw : run->algo;
        char *buf = (char *)malloc(t.size() + 1);
        memcpy(buf, t.data(), t.size());
        buf[t.size()] = '\0';
        *len = (int)t.size();
        return buf;
    };
    jrn_board_shell_t shell = {};
    shell.user = &r;
    shell.system = [](void *u, const char *cmd) {
        static_cast<Run *>(u)->shell.push_back(cmd);
        return 0;
    };
    jrn_board_set_shell(&shell);

    jrn_uart_collector_init(&r.collector);
    jrn_uart_collector_set_notify(&r.collector, &r, on_frame);
    size_t turn = 0;
    while (at < size) {
        // A size of 0 becomes 1, since an empty chunk would never advance the position; the cast
        // keeps bytes above 127 from turning into huge sizes.
        const size_t want = sizes.empty() ? size - at : std::max<size_t>(1, (uint8_t)sizes[turn++ % sizes.size()]);
        const std::string chunk = next(want);
        yspfuzz::Bytes exact((const uint8_t *)chunk.data(), chunk.size());
        check(jrn_uart_collector_feed(&r.collector, exact.data, exact.len) == 0);
        check(r.collector.len >= 0 && r.collector.len < JRN_UART_FRAME_MAX);
        check(!r.collector.collecting || r.collector.frame[0] == 0x81);
    }
    // The installed shell points at r, a local of this call, so it must not outlive the return.
    jrn_board_set_shell(nullptr);
    return 0;
}

} // namespace uart_proto_fuzz
