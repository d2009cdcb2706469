/*
 * Exercises byte sources over a string in memory and over temporary files, and the parsers that
 * read from them. The binary and text float readers, the integer reader and the token reader
 * return 0 on success and -1 on failure. Several tests read one more character after a parse, to
 * see exactly where it left the source. The last tests cover loading through a callback, where the
 * callback's own result must reach the caller.
 */
#include "ysp/core/source.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string>
#include <vector>

#include "tests/support/pack_writer.h"

namespace source_test {

namespace {

// Keeps its own copy of the text and hands that buffer to s, so the bytes live as long as the
// source. The destructor body runs before the members are destroyed, so s is cleaned while text
// still exists.
struct StrSource {
    ysp_source_t s;
    std::string text;
    explicit StrSource(std::string t) : text(std::move(t))
    {
        ysp_source_init_str(&s, text.data(), (int)text.size());
    }
    ~StrSource() { ysp_source_clean_str(&s); }
};

TEST(Source, EndianProbeAndSwapFlag)
{
    ysp_source_t s;
    ysp_source_init(&s);
    uint32_t probe = 0x01020304;
    // The lowest address holds 0x04 only when the least significant byte comes first.
    bool little = *(unsigned char *)&probe == 0x04;
    EXPECT_EQ(ysp_is_little_endian(), little ? 1 : 0);
    // Binary data is big-endian by default, so a little-endian host must swap. Comparing with 1u
    // also requires the flag to be the lowest bit.
    EXPECT_EQ(s.flags & YSP_SOURCE_SWAP, little ? 1u : 0u);
}

TEST(Source, BinaryFloatsBigEndianAndHostOrder)
{
    // The explicit length is needed because the bytes contain zeros, which would end a plain
    // literal early. 0x3f800000 is 1.0f and 0x40000000 is 2.0f.
    const std::string big("\x3f\x80\x00\x00\x40\x00\x00\x00", 8);
    const std::string little("\x00\x00\x80\x3f\x00\x00\x00\x40", 8);
    float out[2] = {};
    {
        StrSource s(big);
        ASSERT_EQ(ysp_source_read_float(&s.s, out, 2, 1), 0);
        EXPECT_EQ(out[0], 1.0f);
        EXPECT_EQ(out[1], 2.0f);
    }
    {
        StrSource s(little);
        ASSERT_EQ(ysp_source_read_float_little(&s.s, out, 2, 1), 0);
        EXPECT_EQ(out[0], 1.0f);
        EXPECT_EQ(out[1], 2.0f);
    }
    {
        // Seven bytes hold one whole float, but two were asked for, so the call as a whole fails.
        StrSource s(big.substr(0, 7)); // one byte short
        EXPECT_EQ(ysp_source_read_float(&s.s, out, 2, 1), -1);
    }
    // Through a file source, whose get_buf is used.
    std::string path = ysptest::write_temp_file("big.bin", big);
    auto reader = [](void *user, ysp_source_t *src) {
        return ysp_source_read_float(src, (float *)user, 2, 1);
    };
    float f[2] = {};
    ASSERT_EQ(ysp_source_load_file_v(nullptr, f, reader, path.c_str()), 0);
    EXPECT_EQ(f[0], 1.0f);
    EXPECT_EQ(f[1], 2.0f);
}

TEST(Source, TextFloatsStopAtFirstFailure)
{
    float out[4] = {0, 0, 0, 99};
    StrSource a("1 2.5 -3e1");
    EXPECT_EQ(ysp_source_read_float(&a.s, out, 3, 0), 0);
    EXPECT_EQ(out[0], 1.0f);
    EXPECT_EQ(out[1], 2.5f);
    EXPECT_EQ(out[2], -30.0f);
    StrSource b("1 2.5 -3e1");
    // 99 marks a slot that must stay untouched when the fourth number is missing.
    float more[4] = {0, 0, 0, 99};
    EXPECT_EQ(ysp_source_read_float(&b.s, more, 4, 0), -1);
    EXPECT_EQ(more[2], -30.0f); // the three that were there are filled
    EXPECT_EQ(more[3], 99.0f);
}

TEST(Source, IntegerReader)
{
    // next is the character read after the parse. A character that ends a number stays in the
    // source, so 42x leaves x. One that cannot start a number is used up: -5 fails on the minus
    // sign and the next read gives 5.
    struct {
        const char *text;
        int ret;
        int value;
        int next;
    } cases[] = {
        {"42x", 0, 42, 'x'}, {"  \t7 ", 0, 7, ' '}, {"-5", -1, 0, '5'}, {"", -1, 0, -1}, {"x1", -1, 0, '1'},
    };
    for (auto &c : cases) {
        StrSource s(c.text);
        int v = 0;
        EXPECT_EQ(ysp_source_atoi(&s.s, &v), c.ret) << c.text;
        EXPECT_EQ(v, c.value) << c.text;
        EXPECT_EQ(ysp_source_read_char(&s.s), c.next) << c.text;
    }
}

TEST(Source, GenericTokenReader)
{
    // Quotes of either kind keep blanks inside a token, and an unclosed quote at the end still
    // gives one empty token. Octal 101 is 65, the letter A, while an unknown escape such as \q
    // gives the letter itself.
    struct {
        const char *text;
        std::vector<std::string> tokens;
        int last; // result after the tokens
    } cases[] = {
        {"'abc' def", {"abc", "def"}, -1},
        {"a\\101b", {"aAb"}, -1},
        {"\"x y\"\tz\n", {"x y", "z"}, -1},
        {"a\\qb", {"aqb"}, -1},
        {"\"", {""}, -1},
        {"a\\18", {}, -1}, // non-octal digit inside an octal escape
        {"ab\\", {}, -1},  // backslash at the end
        {" \v\f ", {}, -1},
    };
    for (auto &c : cases) {
        StrSource s(c.text);
        // One buffer serves all tokens of a case, so each read must replace the earlier text. Its
        // length is taken from pos, not from a terminator.
        ysp_strbuf_t *buf = ysp_strbuf_new(16, 0.5f);
        for (const std::string &want : c.tokens) {
            ASSERT_EQ(ysp_source_read_string(&s.s, buf), 0) << c.text;
            EXPECT_EQ(std::string(buf->data, buf->pos), want) << c.text;
        }
        EXPECT_EQ(ysp_source_read_string(&s.s, buf), c.last) << c.text;
        ysp_strbuf_delete(buf);
    }
}

TEST(Source, ReadFloatFileStopsAtFirstNonNumber)
{
    std::string path = ysptest::write_temp_file("nums.txt", "1 2 3 x 4");
    // Starts at -1 so that a count left unwritten would show.
    int count = -1;
    float *v = ysp_file_read_float(path.c_str(), &count);
    ASSERT_NE(v, nullptr);
    ASSERT_EQ(count, 3);
    EXPECT_EQ(v[2], 3.0f);
    free(v);
    EXPECT_EQ(ysp_file_read_float("/nonexistent/nums.txt", &count), nullptr);
    // A failed open must overwrite the 3 left by the call before.
    EXPECT_EQ(count, 0);
}

// A number that ends exactly at a 4096-byte buffer boundary and the end of
// the file: the end marker must not be put back as a byte.
TEST(Source, TextFileOfExactlyOneBufferEndingInADigit)
{
    std::string text;
    int n = 0;
    // The loop adds 4 bytes a turn and stops at 4088, after 1022 numbers. Blanks then fill up to
    // 4095 and the digit 7 is byte 4096, which makes n 1023.
    while (text.size() < 4096 - 8) {
        text += "1.5 ";
        ++n;
    }
    while (text.size() < 4095)
        text += ' ';
    text += '7';
    ++n;
    ASSERT_EQ(text.size(), 4096u);
    std::string path = ysptest::write_temp_file("boundary.txt", text);
    // Run in a child: a wrong unget ends the process with status 0, which
    // would otherwise pass for success.
    EXPECT_EXIT(
        {
            int count = 0;
            float *v = ysp_file_read_float(path.c_str(), &count);
            bool ok = v && count == n && v[n - 1] == 7.0f;
            free(v);
            exit(ok ? 42 : 1);
        },
        testing::ExitedWithCode(42), "");
}

TEST(Source, MissingFileReportsAndSkipsTheReader)
{
    bool called = false;
    auto reader = [](void *user, ysp_source_t *) {
        *(bool *)user = true;
        return 0;
    };
    testing::internal::CaptureStdout();
    int ret = ysp_source_load_file_v(nullptr, &called, reader, "/nonexistent/m.bin");
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(ret, -1);
    EXPECT_FALSE(called);
    EXPECT_NE(out.find("load /nonexistent/m.bin failed."), std::string::npos) << out;

    // A failing reader is reported too, and its result passed on.
    std::string path = ysptest::write_temp_file("any.bin", "abc");
    // -7 differs from the -1 of a failed open, so the test can tell that the reader's own result
    // came back.
    auto failing = [](void *, ysp_source_t *) { return -7; };
    testing::internal::CaptureStdout();
    EXPECT_EQ(ysp_source_load_file_v(nullptr, nullptr, failing, path.c_str()), -7);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("failed."), std::string::npos);
}

TEST(Source, LoaderCallsItsLoadWithItsHook)
{
    struct Seen {
        void *hook;
        std::string name;
    } seen;
    auto load = [](void *hook, void *user, ysp_source_reader_f, const char *name) {
        auto *s = (Seen *)user;
        s->hook = hook;
        s->name = name;
        return 5;
    };
    // Only the address of hook is used; its value is never read. The reader can be null below
    // because this load function ignores it.
    int hook;
    ysp_source_loader_t loader{&hook, load};
    EXPECT_EQ(ysp_source_loader_load(&loader, &seen, nullptr, "m.bin"), 5);
    EXPECT_EQ(seen.hook, &hook);
    EXPECT_EQ(seen.name, "m.bin");
}

TEST(Source, StringUngetOfEndMarkerIsANoOp)
{
    StrSource s("ab");
    EXPECT_EQ(ysp_source_read_char(&s.s), 'a');
    EXPECT_EQ(ysp_source_read_char(&s.s), 'b');
    EXPECT_EQ(ysp_source_read_char(&s.s), -1);
    // -1 is the end marker and not a byte that was read. Stepping back for it would make the next
    // read return b again.
    s.s.unget(s.s.data, -1);
    EXPECT_EQ(ysp_source_read_char(&s.s), -1); // no repeated last byte
}

} // namespace

} // namespace source_test
