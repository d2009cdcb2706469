/*
 * Tests text-to-number conversion, length-counted strings and small character helpers. The decimal
 * parsers are checked with tables of edge cases, with cut-off lengths, and with seeded random text
 * against strtoll and strtod. Chinese numerals have their own table, which also tracks how many
 * bytes were left unread. The string tests cover both records freed one by one and copies made in
 * a heap, which go when the heap is deleted.
 */
#include "ysp/core/str.h"

#include <gtest/gtest.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <random>
#include <string>

namespace str_test {

namespace {

int64_t atoi_s(const std::string &s)
{
    return ysp_str_atoi(s.data(), (int)s.size());
}

double atof_s(const std::string &s)
{
    return ysp_str_atof(s.data(), (int)s.size());
}

/* Distance in representable doubles; both must share a sign. */
uint64_t ulps(double a, double b)
{
    // For finite doubles of one sign, the bit patterns read as integers keep the same order, and
    // neighbours differ by 1. memcpy reads those bits without breaking the aliasing rules.
    int64_t ia, ib;
    memcpy(&ia, &a, sizeof(a));
    memcpy(&ib, &b, sizeof(b));
    return ia > ib ? (uint64_t)(ia - ib) : (uint64_t)(ib - ia);
}

TEST(StrAtoi, Table)
{
    // Blanks may come before the sign but not after it, so "- 5" gives 0. A plus sign is not
    // accepted here, whereas the float parser below does take one. For the wrapping case, five
    // times 2^64 drops out of 10^20 - 1.
    struct {
        const char *text;
        int64_t want;
    } cases[] = {
        {"  -42x", -42}, {"+5", 0},      {"-", 0},          {"", 0},       {"   ", 0},
        {"12ab", 12},    {"\t\n\v\f\r7", 7}, {"- 5", 0},    {"007", 7},    {"x1", 0},
        {"-0", 0},       {"9223372036854775807", INT64_MAX}, {"-9223372036854775808", INT64_MIN},
        /* 10^20 - 1 wraps modulo 2^64 instead of overflowing */
        {"99999999999999999999", INT64_C(7766279631452241919)},
    };
    for (auto &c : cases)
        EXPECT_EQ(atoi_s(c.text), c.want) << '"' << c.text << '"';
}

TEST(StrAtoi, StopsAtLength)
{
    EXPECT_EQ(ysp_str_atoi("1234", 2), 12);
    // The two blanks use up the whole length, so the digit is out of reach.
    EXPECT_EQ(ysp_str_atoi("  5", 2), 0);
    EXPECT_EQ(ysp_str_atoi("-7", 1), 0);
    EXPECT_EQ(ysp_str_atoi("7", 0), 0);
    EXPECT_EQ(ysp_str_atoi("7", -3), 0);
}

TEST(StrAtoi, AgreesWithStrtoll)
{
    std::mt19937_64 rng(7);
    const char *blanks[] = {"", " ", "\t ", "\n"};
    const char *tails[] = {"", "x", " 12", ".5", "e3"};
    for (int i = 0; i < 2000; ++i) {
        int64_t v = (int64_t)rng();
        // A shift of 0 keeps all 64 bits, while one of 63 leaves only 0 or -1.
        v >>= rng() % 64; /* every magnitude */
        // 4 and 5 share no factor, so all 20 pairs of blank and tail come up.
        std::string s = std::string(blanks[i % 4]) + std::to_string(v) + tails[i % 5];
        EXPECT_EQ(atoi_s(s), strtoll(s.c_str(), nullptr, 10)) << s;
    }
}

TEST(StrAtoi2, DecimalWrapsLikeInt)
{
    int rest = -1;
    EXPECT_EQ(ysp_str_atoi2(" -17z", 5, &rest), -17);
    // rest is 0 although the z was not used, unlike the numeral parser below, which counts the
    // bytes it left.
    EXPECT_EQ(rest, 0);
    /* 99999999999 mod 2^32 */
    EXPECT_EQ(ysp_str_atoi2("99999999999", 11, &rest), 1215752191);
    EXPECT_EQ(ysp_str_atoi2("", 0, nullptr), 0);
}

TEST(StrAtof, Table)
{
    // An exponent without digits is ignored, so 1e and 1ex both give 1. Values too large for a
    // double give 0 rather than infinity, and so does 1e-1022.
    struct {
        const char *text;
        double want;
    } cases[] = {
        {"1.5e2", 150},   {".5", 0.5},        {"5.", 5},         {".", 0},        {"1e", 1},
        {"1e400", 0},     {"-1e400", 0},      {"0e600", 0},      {"-2.5E-3", -0.0025},
        {" +3", 3},       {"abc", 0},         {"-", 0},          {"", 0},         {"1e+2", 100},
        {"1ex", 1},       {"12abc", 12},      {"1e-1022", 0},    {"1e1025", 0},   {"2e-3x", 0.002},
        {"1e308", 1e308},    {"-1e-300", -1e-300},
    };
    // EXPECT_DOUBLE_EQ allows 4 ulps, which leaves room for rounding when the value is scaled by
    // its exponent.
    for (auto &c : cases)
        EXPECT_DOUBLE_EQ(atof_s(c.text), c.want) << '"' << c.text << '"';
}

TEST(StrAtof, OutOfRangeTextGivesZero)
{
    // The last case is about 1e-200, which a double could hold, but the result is still 0 because
    // its 400 digits are too large before the exponent is applied.
    const std::string cases[] = {
        "1e99999999999999999999", /* the exponent itself would overflow an int */
        "1e-99999999999",
        std::string(400, '9'),    /* the digits alone pass the largest double */
        std::string(400, '9') + "e-600",
    };
    for (auto &s : cases)
        EXPECT_EQ(atof_s(s), 0.0) << s;
}

TEST(StrAtof, StopsAtLength)
{
    // Four bytes are "1.5e", so the exponent has lost its digits and does not count.
    EXPECT_EQ(ysp_str_atof("1.5e2", 4), 1.5);
    EXPECT_EQ(ysp_str_atof("123", 2), 12.0);
    EXPECT_EQ(ysp_str_atof("5", 0), 0.0);
}

TEST(StrAtof, WithinTwoUlpsOfStrtod)
{
    std::mt19937 rng(11);
    char text[64];
    for (int i = 0; i < 20000; ++i) {
        /* Up to 15 significant digits and moderate exponents: the range in
         * which scaling by squared powers of ten stays this close. */
        int digits = 1 + (int)(rng() % 15);
        std::string mant;
        for (int d = 0; d < digits; ++d)
            mant += (char)('0' + rng() % 10);
        // The point may fall before the first digit or after the last, giving forms such as .5 and
        // 5. as well.
        int point = (int)(rng() % (digits + 1));
        mant.insert((size_t)point, ".");
        if (mant == ".")
            mant = "0";
        int e = (int)(rng() % 41) - 20;
        snprintf(text, sizeof(text), "%s%se%d", rng() % 2 ? "-" : "", mant.c_str(), e);
        double want = strtod(text, nullptr);
        double got = atof_s(text);
        // Zero and minus zero compare equal but their bit patterns lie far apart, so zeros must
        // not reach ulps().
        if (want == 0) {
            EXPECT_EQ(got, 0.0) << text;
            continue;
        }
        ASSERT_EQ(got < 0, want < 0) << text;
        EXPECT_LE(ulps(got, want), 2u) << text << " got " << got << " want " << want;
    }
}

TEST(ReadNumber, PutsBackTheCharacterAfterTheNumber)
{
    struct {
        const char *text;
        int ret;
        double value;
        int next; /* what a following get() returns */
    } cases[] = {
        {"42x", 0, 42, 'x'}, {" -1.25 7", 0, -1.25, ' '}, {"3e2", 0, 300, -1}, {"x", -1, 0, -1},
    };
    for (auto &c : cases) {
        const char *s = c.text;
        int len = (int)strlen(s), pos = 0;
        // The cast keeps bytes above 127 from turning negative and being taken for the end marker.
        // At the end pos does not move, which is why unget must ignore -1: otherwise 3e2 would be
        // followed by another 2.
        auto get = [&] { return pos < len ? (unsigned char)s[pos++] : -1; };
        auto unget = [&](int ch) {
            if (ch != -1)
                --pos;
        };
        double v = 0;
        EXPECT_EQ(ysp_read_number(get, unget, &v), c.ret) << s;
        if (c.ret == 0) {
            EXPECT_EQ(v, c.value) << s;
            EXPECT_EQ(get(), c.next) << s;
        }
    }
}

TEST(ChnstrAtoi, Table)
{
    // rest counts unread bytes, and each Chinese character here takes three. A last digit straight
    // after a unit counts in tenths of that unit, so 三百五 is 300 + 50 and 两万五 is 20000 + 5000,
    // while 零 in between makes it a plain 5. A second digit with no unit stops the parse after the
    // first, and an unknown character gives -1.
    struct {
        const char *text;
        int want;
        int rest;
    } cases[] = {
        {"二十五", 25, 0},
        {"一千二百三十四", 1234, 0},
        {"十", 10, 0},
        {"零", 0, 0},
        {"一二", 1, 3},
        {"二十万", 20, 3},
        {"十五个", -1, 3},
        {"三百五", 350, 0},
        {"三百零五", 305, 0},
        {"两万五", 25000, 0},
        {"十五", 15, 0},
        {"幺", 1, 0},
        {"九亿", 900000000, 0},
        {"一万零三百", 10300, 0},
        {"五x", -1, 1},
        {"", 0, 0},
        /* the lead byte of 十 promises three bytes, only two are there */
        {"二\xe5\x8d", -1, 2},
    };
    for (auto &c : cases) {
        // The preset -7 is not an expected result, so a call that leaves rest unwritten fails.
        int rest = -7;
        EXPECT_EQ(ysp_chnstr_atoi(c.text, (int)strlen(c.text), &rest), c.want) << c.text;
        EXPECT_EQ(rest, c.rest) << c.text;
    }
}

TEST(ChnstrAtoi, TruncatedCharacterIsNotReadPastLength)
{
    /* Exactly the two bytes, in their own allocation, so ASan sees an over-read. */
    std::unique_ptr<char[]> two(new char[2]{'\xe5', '\x8d'});
    int rest = 0;
    EXPECT_EQ(ysp_chnstr_atoi(two.get(), 2, &rest), -1);
    EXPECT_EQ(rest, 2);
    // The same two bytes through the general entry point: a lead byte above 127 selects the
    // numeral parser, which must respect the length here too.
    EXPECT_EQ(ysp_str_atoi2(two.get(), 2, &rest), -1);
}

TEST(ChnstrAtoi, HugeNumeralsWrapInsteadOfOverflowing)
{
    const char *s = "九十九百九千九万九亿";
    int v = ysp_chnstr_atoi(s, (int)strlen(s), nullptr);
    (void)v; /* any value: UBSan guards the arithmetic */
}

TEST(StrAtoi2, DispatchesOnMultiByteLead)
{
    int rest = -1;
    const char *s = "三百五";
    EXPECT_EQ(ysp_str_atoi2(s, (int)strlen(s), &rest), 350);
    EXPECT_EQ(rest, 0);
}

TEST(String, NewAndDupKeepBytesBehindTheRecord)
{
    ysp_string_t *s = ysp_string_dup_data("abc", 3);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->len, 3);
    // The bytes start directly after the record, which callers can rely on.
    EXPECT_EQ(s->data, (char *)(s + 1));
    EXPECT_EQ(memcmp(s->data, "abc", 3), 0);
    ysp_string_delete(s);

    // A length of zero or less is stored as given, but data is null.
    for (int len : {0, -2}) {
        s = ysp_string_new(len);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->data, nullptr);
        EXPECT_EQ(s->len, len);
        ysp_string_delete(s);
    }
    // There is nothing to copy here, so only the length is checked and not the content.
    s = ysp_string_dup_data(nullptr, 4);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->len, 4);
    ysp_string_delete(s);
}

TEST(String, ArenaCopyIsAlwaysTerminated)
{
    ysp_heap_t *h = ysp_heap_new(4096);
    ASSERT_NE(h, nullptr);
    // Unlike ysp_string_new, the heap copy has usable data even for null input or a negative
    // length. len still keeps the value passed in, so -1 goes with an empty string.
    struct {
        const char *data;
        int len;
        const char *want;
    } cases[] = {{"key=1", 3, "key"}, {"", 0, ""}, {nullptr, 0, ""}, {"abc", -1, ""}};
    for (auto &c : cases) {
        ysp_string_t *s = ysp_heap_dup_string(h, c.data, c.len);
        ASSERT_NE(s, nullptr);
        ASSERT_NE(s->data, nullptr);
        EXPECT_EQ(s->data, (char *)(s + 1));
        EXPECT_EQ(s->len, c.len);
        EXPECT_STREQ(s->data, c.want);
    }
    /* larger than a block: still one allocation with its NUL */
    std::string big(10000, 'q');
    ysp_string_t *s = ysp_heap_dup_string(h, big.data(), (int)big.size());
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(std::string(s->data), big);
    ysp_heap_delete(h);
}

TEST(String, Compare)
{
    ysp_string_t *s = ysp_string_dup_data("abc", 3);
    EXPECT_EQ(ysp_string_cmp(s, "abc", 3), 0);
    // When the shared part is equal the result is the difference in length: 3 - 2 = 1 here and 3 -
    // 5 = -2 below.
    EXPECT_EQ(ysp_string_cmp(s, "ab", 2), 1);
    EXPECT_EQ(ysp_string_cmp(s, "abcde", 5), -2);
    EXPECT_LT(ysp_string_cmp(s, "abd", 3), 0);
    EXPECT_GT(ysp_string_cmp(s, "abb", 3), 0);
    ysp_string_delete(s);

    /* strncmp stops at a NUL inside the counted bytes */
    s = ysp_string_dup_data("a\0x", 3);
    EXPECT_EQ(ysp_string_cmp(s, "a\0y", 3), 0);
    ysp_string_delete(s);

    s = ysp_string_new(0);
    // Both sides have null data, and equal zero lengths make them equal.
    EXPECT_EQ(ysp_string_cmp(s, nullptr, 0), 0);
    ysp_string_delete(s);
}

TEST(String, SmallHelpers)
{
    EXPECT_EQ(ysp_str_end_with("main.cfg", 8, ".cfg", 4), 1);
    EXPECT_EQ(ysp_str_end_with("main.cfg", 8, ".bin", 4), 0);
    // A suffix longer than the text cannot match, while an empty one always does.
    EXPECT_EQ(ysp_str_end_with("cfg", 3, ".cfg", 4), 0);
    EXPECT_EQ(ysp_str_end_with("cfg", 3, "", 0), 1);

    char *s = ysp_data_to_str("abcdef", 3);
    EXPECT_STREQ(s, "abc");
    free(s);
    // Null data still yields an allocated empty string that must be freed, whereas ysp_str_dup
    // returns null for null.
    s = ysp_data_to_str(nullptr, 5);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s[0], 0);
    free(s);
    s = ysp_str_dup("hello");
    EXPECT_STREQ(s, "hello");
    free(s);
    EXPECT_EQ(ysp_str_dup(nullptr), nullptr);

    // Only the low byte counts: 0x100 + 'b' is still 11, and -1 becomes 0xff, which is no hex
    // digit.
    struct {
        int c;
        int want;
    } hex[] = {{'0', 0}, {'9', 9}, {'a', 10}, {'F', 15}, {'g', -1}, {'G', -1}, {0x100 + 'b', 11}, {-1, -1}};
    for (auto &h : hex)
        EXPECT_EQ(ysp_char_to_hex(h.c), h.want) << h.c;

    // The lead byte's leading one bits give the size: 0xe5 is 11100101, so three. Where char is
    // signed, (char)0xe5 is negative, and its higher bits must not change the answer. 0x80 and
    // 0xff cannot start a UTF-8 character but still give fixed results, 2 and 8.
    struct {
        int lead;
        int want;
    } utf8[] = {{'a', 1}, {(char)0xe5, 3}, {0xc3, 2}, {(char)0xf0, 4}, {0x80, 2}, {0xff, 8}, {0x7f, 1}};
    for (auto &u : utf8)
        EXPECT_EQ(ysp_utf8_bytes(u.lead), u.want) << u.lead;
    EXPECT_EQ(ysp_utf8_bytes("十"[0]), 3);
}

} // namespace

} // namespace str_test
