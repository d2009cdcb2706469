/*
 * Exercises a growable byte buffer, singly and in per-channel arrays, through its public calls and
 * by reading its fields directly. Content is judged by pos, the count of bytes held, and growth by
 * length, the size of the storage, so the two are checked apart. Two small owners free what a test
 * creates, also when a failed ASSERT returns early. The closing tests use the same buffer as the
 * output of a path normaliser, which replaces the old content instead of appending.
 */
#include "ysp/core/strbuf.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>

namespace strbuf_test {

namespace {

// Copies exactly pos bytes, so embedded zeros are kept and stale bytes beyond pos are ignored.
// With null data the empty literal stands in, which is valid only while pos is 0.
std::string held(const ysp_strbuf_t *b)
{
    return std::string(b->data ? b->data : "", (size_t)b->pos);
}

// Owns one buffer for the length of a scope. Must not be copied, since both copies would delete
// the same pointer.
struct Buf {
    ysp_strbuf_t *b;
    Buf(int size, float rate) : b(ysp_strbuf_new(size, rate)) {}
    ~Buf() { ysp_strbuf_delete(b); }
};

TEST(Strbuf, NewStoresRatePlusOne)
{
    Buf x(16, 1.0f);
    ASSERT_NE(x.b, nullptr);
    EXPECT_EQ(x.b->pos, 0);
    EXPECT_EQ(x.b->length, 16);
    // The stored value is the growth multiplier itself: 1.0 passed in means 100 percent extra,
    // hence a factor of 2.0.
    EXPECT_EQ(x.b->rate, 2.0f);
    EXPECT_EQ(ysp_strbuf_new(-1, 1.0f), nullptr);
}

TEST(Strbuf, GrowsToTheLargerOfRateAndNeed)
{
    struct {
        int size;
        float rate;
        int first, second; /* bytes pushed */
        // Storage expected after both pushes. In the 1024 row, 1000 + 100 bytes no longer fit and
        // 1024 * 2.0 gives 2048; in the row of 10, the 11th byte forces growth to 10 * 1.25,
        // truncated to 12.
        int want_length;
    } cases[] = {
        {4, 0.5f, 5, 0, 6},     /* int(4 * 1.5) beats the 5 needed */
        {4, 0.0f, 9, 0, 9},     /* rate 0: exactly what is needed */
        {4, 0.5f, 4, 0, 4},     /* fits: no growth */
        {1024, 1.0f, 1000, 100, 2048},
        {10, 0.25f, 10, 1, 12}, /* int(12.5) */
        {0, 1.0f, 3, 0, 3},     /* empty storage grows from nothing */
    };
    for (auto &c : cases) {
        Buf x(c.size, c.rate);
        // Different letters for the two pushes show that the second lands behind the first and
        // that growth keeps the old bytes.
        std::string want(c.first, 'a');
        want += std::string(c.second, 'b');
        ysp_strbuf_push(x.b, want.data(), c.first);
        ysp_strbuf_push(x.b, want.data() + c.first, c.second);
        EXPECT_EQ(x.b->length, c.want_length) << c.size << " " << c.rate;
        EXPECT_EQ(held(x.b), want);
    }
}

TEST(Strbuf, PushVariants)
{
    Buf x(2, 1.0f);
    // A zero or negative count is a successful no-op, not an error.
    EXPECT_EQ(ysp_strbuf_push(x.b, "ab", 0), 0);
    EXPECT_EQ(ysp_strbuf_push(x.b, "ab", -3), 0);
    EXPECT_EQ(x.b->pos, 0);
    // A null source still appends: the three bytes are filled with zeros.
    ysp_strbuf_push(x.b, nullptr, 3);
    EXPECT_EQ(held(x.b), std::string(3, '\0'));

    const float f[2] = {1.5f, -2.0f};
    ysp_strbuf_push_float(x.b, f, 2);
    // The count passed is in floats, so two of them add 8 bytes.
    ASSERT_EQ(x.b->pos, 3 + 8);
    EXPECT_EQ(memcmp(x.b->data + 3, f, sizeof(f)), 0);
    // Storage went from 2 to 4 for the first 3 bytes; 11 bytes then exceed 4 * 2 = 8, so the need
    // wins over the rate.
    EXPECT_EQ(x.b->length, 11);
    ysp_strbuf_expand(x.b, 1);
    // Room for one more byte means 12, and 11 * 2 = 22 is larger. Expanding reserves storage only,
    // so pos stays.
    EXPECT_EQ(x.b->length, 22);
    EXPECT_EQ(x.b->pos, 11);
}

TEST(Strbuf, PushFront)
{
    struct {
        int size;
        const char *front;
        int n;
        // A std::string, not a C string, so that the row with two leading zeros keeps its full
        // five bytes.
        std::string want;
    } cases[] = {
        {16, "xy", 2, "xyabc"},
        {3, "xy", 2, "xyabc"}, /* grows while moving */
        {16, nullptr, 2, std::string("\0\0abc", 5)},
        {16, "xy", 0, "abc"},
        {16, "xy", -1, "abc"},
    };
    for (auto &c : cases) {
        Buf x(c.size, 1.0f);
        ysp_strbuf_push(x.b, "abc", 3);
        ysp_strbuf_push_front(x.b, c.front, c.n);
        EXPECT_EQ(held(x.b), c.want);
    }
}

TEST(Strbuf, PushFormatted)
{
    Buf x(4, 1.0f);
    EXPECT_EQ(ysp_strbuf_push_f(x.b, "%d-%s", 42, "ok"), 0);
    EXPECT_EQ(ysp_strbuf_push_f(x.b, "%s", ""), 0);
    EXPECT_EQ(held(x.b), "42-ok");

    /* text beyond the scratch area is cut, not read past it */
    std::string big(5000, 'z');
    ysp_strbuf_push_f(x.b, "%s", big.c_str());
    // Of the 5000 characters 4095 are kept, and they follow the five bytes already held, giving
    // 4100.
    EXPECT_EQ(x.b->pos, 5 + 4095);
    EXPECT_EQ(held(x.b).substr(5), std::string(4095, 'z'));
}

TEST(Strbuf, PopIsAFifo)
{
    Buf x(8, 1.0f);
    ysp_strbuf_push(x.b, "abcdef", 6);
    char out[8] = {0};
    EXPECT_EQ(ysp_strbuf_pop(x.b, out, 2), 0);
    EXPECT_EQ(std::string(out, 2), "ab");
    EXPECT_EQ(held(x.b), "cdef");
    // A null destination discards the bytes but still advances the queue.
    EXPECT_EQ(ysp_strbuf_pop(x.b, nullptr, 1), 0);
    EXPECT_EQ(held(x.b), "def");
    // Asking for 4 bytes with 3 held fails as a whole: nothing is handed over in part, and the
    // content stays.
    EXPECT_EQ(ysp_strbuf_pop(x.b, out, 4), -1);
    EXPECT_EQ(ysp_strbuf_pop(x.b, out, -1), -1);
    EXPECT_EQ(held(x.b), "def");
    EXPECT_EQ(ysp_strbuf_pop(x.b, out, 3), 0);
    EXPECT_EQ(x.b->pos, 0);
    EXPECT_EQ(ysp_strbuf_pop(x.b, out, 0), 0);
}

TEST(Strbuf, ResizeDropsContent)
{
    Buf x(4, 1.0f);
    ysp_strbuf_push(x.b, "abcdefgh", 8);
    // Sets the storage to exactly the size asked for, without the growth rate, and empties the
    // buffer.
    EXPECT_EQ(ysp_strbuf_resize(x.b, 100), 0);
    EXPECT_EQ(x.b->pos, 0);
    EXPECT_EQ(x.b->length, 100);
    EXPECT_EQ(ysp_strbuf_resize(x.b, -1), -1);
    EXPECT_EQ(x.b->length, 100);
    ysp_strbuf_push(x.b, "q", 1);
    EXPECT_EQ(held(x.b), "q");
}

// Owns an array of buffers. The count is kept because the delete call needs it.
struct Channels {
    int n;
    ysp_strbuf_t **bufs;
    explicit Channels(int n) : n(n), bufs(ysp_strbufs_new(n)) {}
    ~Channels() { ysp_strbufs_delete(bufs, n); }
};

TEST(Strbufs, NewGivesDoublingKilobyteBuffers)
{
    Channels c(3);
    ASSERT_NE(c.bufs, nullptr);
    for (int i = 0; i < 3; ++i) {
        ASSERT_NE(c.bufs[i], nullptr);
        EXPECT_EQ(c.bufs[i]->length, 1024);
        EXPECT_EQ(c.bufs[i]->rate, 2.0f);
        EXPECT_EQ(c.bufs[i]->pos, 0);
    }
    Channels none(0);
    EXPECT_NE(none.bufs, nullptr);
    EXPECT_EQ(ysp_strbufs_new(-1), nullptr);
}

TEST(Strbufs, PopDropsOnlyWhereEnoughIsHeld)
{
    Channels c(2);
    ysp_strbuf_push(c.bufs[0], "0123456789abcd", 14);
    ysp_strbuf_push(c.bufs[1], "wxyz", 4);
    // The first buffer holds 14 bytes and keeps the last 4; the second holds fewer than 10 and is
    // skipped whole, not emptied.
    ysp_strbufs_pop(c.bufs, 2, 10);
    EXPECT_EQ(held(c.bufs[0]), "abcd");
    EXPECT_EQ(held(c.bufs[1]), "wxyz");
    ysp_strbufs_pop(c.bufs, 2, 4);
    EXPECT_EQ(c.bufs[0]->pos, 0);
    EXPECT_EQ(c.bufs[1]->pos, 0);
    ysp_strbufs_pop(c.bufs, 2, -5);
}

TEST(Strbufs, ResetTrimsGrownStorage)
{
    Channels c(2);
    ysp_strbuf_push(c.bufs[0], nullptr, 3000);
    ysp_strbuf_push(c.bufs[1], "ab", 2);
    ASSERT_EQ(c.bufs[0]->length, 3000);
    // Reset empties the buffers and also brings the 3000-byte one back to 1024, after which it
    // must still accept data.
    ysp_strbufs_reset(c.bufs, 2);
    EXPECT_EQ(c.bufs[0]->length, 1024);
    EXPECT_EQ(c.bufs[1]->length, 1024);
    EXPECT_EQ(c.bufs[0]->pos, 0);
    EXPECT_EQ(c.bufs[1]->pos, 0);
    ysp_strbuf_push(c.bufs[0], "k", 1);
    EXPECT_EQ(held(c.bufs[0]), "k");
}

// A "." survives only when nothing stands before it in the result, and ".." removes the last kept
// part or, with none left, does nothing. So "x/./.././y" keeps x, drops ".", drops x, keeps the
// now leading "." and ends as "./y".
TEST(Strbuf, RealPath)
{
    struct {
        const char *path;
        const char *want;
    } cases[] = {
        {"a/b/../c", "a/c"},  {"/a//b/", "a/b"}, {"./cfg", "./cfg"}, {"a/./b", "a/b"},
        {"././b", "./b"},     {"a/..", ""},      {"cfg", "cfg"},     {"a/../cfg", "cfg"},
        {"../a", "a"},        {"a/b/../..", ""}, {"./..", ""},       {"", ""},
        {"/", ""},            {"a/../../b", "b"}, {"..", ""},        {"./", "."},
        {"x/./.././y", "./y"},  {"a/...", "a/..."}, {"目录/./文件", "目录/文件"},
    };
    Buf x(4, 1.0f);
    for (auto &c : cases) {
        // Leftover text makes a row fail if the result were appended, which matters most for rows
        // that expect an empty string.
        ysp_strbuf_push(x.b, "old", 3);
        EXPECT_EQ(ysp_strbuf_real_path(x.b, c.path, (int)strlen(c.path)), 0);
        EXPECT_EQ(held(x.b), c.want) << '"' << c.path << '"';
    }
}

TEST(Strbuf, RealPathTakesMultiByteCharactersWhole)
{
    Buf x(4, 1.0f);
    /* a lead byte claiming three bytes swallows the '/' after it */
    const char p[] = "a\xe5/b";
    ysp_strbuf_real_path(x.b, p, 4);
    EXPECT_EQ(held(x.b), "a\xe5/b");
    /* and never reaches past the length */
    ysp_strbuf_real_path(x.b, "ab\xe5", 3);
    EXPECT_EQ(held(x.b), "ab\xe5");
}

} // namespace

} // namespace strbuf_test
