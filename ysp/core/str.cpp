/*
 * Builds counted strings in one allocation and turns counted text into numbers. The string helpers
 * put the bytes right behind their record, so a single release frees both. For numbers,
 * ysp_str_atoi2 sizes up the first character with ysp_utf8_bytes and goes either to the ASCII
 * digit loop or to the Chinese numeral reader, which looks up one character at a time in a table.
 */
#include "ysp/core/str.h"

#include <stdlib.h>
#include <string.h>

#include <type_traits>

ysp_string_t *ysp_string_new(int len)
{
    size_t bytes = sizeof(ysp_string_t) + (len > 0 ? (size_t)len : 0);
    ysp_string_t *s = (ysp_string_t *)malloc(bytes);
    if (!s)
        return nullptr;
    s->data = len > 0 ? (char *)(s + 1) : nullptr;
    s->len = len;
    return s;
}

ysp_string_t *ysp_string_dup_data(const void *data, int len)
{
    ysp_string_t *s = ysp_string_new(len);
    if (s && data && len > 0)
        memcpy(s->data, data, (size_t)len);
    return s;
}

ysp_string_t *ysp_heap_dup_string(ysp_heap_t *heap, const void *data, int len)
{
    int n = len > 0 ? len : 0;
    // Record, bytes and NUL must together fit the int size passed to the heap, so the limit is
    // tested by subtraction before the sum is formed.
    if (n > INT32_MAX - (int)sizeof(ysp_string_t) - 1)
        return nullptr;
    ysp_string_t *s = (ysp_string_t *)ysp_heap_malloc(heap, (int)sizeof(ysp_string_t) + n + 1);
    if (!s)
        return nullptr;
    s->data = (char *)(s + 1);
    s->len = len;
    if (data && n > 0)
        memcpy(s->data, data, (size_t)n);
    s->data[n] = 0;
    return s;
}

int ysp_string_delete(ysp_string_t *str)
{
    free(str);
    return 0;
}

int ysp_string_cmp(const ysp_string_t *s, const char *data, int len)
{
    // Lengths decide first, so this is not dictionary order: "b" sorts before "aa".
    if (s->len != len)
        return s->len - len;
    return len > 0 ? strncmp(s->data, data, (size_t)len) : 0;
}

int ysp_str_end_with(const char *data, int data_len, const char *suffix, int suffix_len)
{
    if (data_len < suffix_len)
        return 0;
    if (suffix_len <= 0)
        return 1;
    return strncmp(data + data_len - suffix_len, suffix, (size_t)suffix_len) == 0;
}

char *ysp_data_to_str(const void *data, int len)
{
    if (len < 0)
        return nullptr;
    char *s = (char *)malloc((size_t)len + 1);
    if (!s)
        return nullptr;
    if (data)
        memcpy(s, data, (size_t)len);
    // Null data gives an empty string inside a block of len + 1 bytes.
    s[data ? len : 0] = 0;
    return s;
}

char *ysp_str_dup(const char *s)
{
    return s ? ysp_data_to_str(s, (int)strlen(s)) : nullptr;
}

int ysp_char_to_hex(int c)
{
    c &= 0xff;
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

int ysp_utf8_bytes(int c)
{
    // After the top bit, each further set bit from bit 5 down adds a byte: 0xE4 is 11100100, so
    // bit 5 counts, bit 4 stops, and the result is 3. The result can reach 8, so code that steps
    // by it checks the bytes left.
    signed char lead = (signed char)c;
    if (lead >= 0)
        return 1;
    int n = 2;
    for (int bit = 5; bit >= 0 && (lead >> bit & 1); --bit)
        ++n;
    return n;
}

namespace {

/* Digits accumulate modulo 2^bits like the callers' integer settings would,
 * without the undefined behaviour of signed overflow. */
template <class T> T decimal(const char *s, int len)
{
    // A '-' is the one sign accepted, and text without a leading number gives 0. Reading
    // 4294967297 as int wraps to 1.
    typedef typename std::make_unsigned<T>::type U;
    int i = 0;
    while (i < len && ysp_is_blank((unsigned char)s[i]))
        ++i;
    bool neg = i < len && s[i] == '-';
    if (neg)
        ++i;
    U v = 0;
    for (; i < len && s[i] >= '0' && s[i] <= '9'; ++i)
        v = v * 10u + (U)(s[i] - '0');
    return (T)(neg ? U(0) - v : v);
}

/* A counted text seen as a byte stream for the number reader. */
struct TextCursor {
    const char *s;
    int len;
    int pos;
    // The unsigned cast keeps byte 0xFF apart from the end mark -1.
    int get() { return pos < len ? (unsigned char)s[pos++] : -1; }
    void unget(int c)
    {
        if (c != -1 && pos > 0)
            --pos;
    }
};

struct Numeral {
    const char *text;
    int len;
    int value;
};

const Numeral chnstrs[] = {
    {"零", 3, 0},  {"一", 3, 1},   {"幺", 3, 1},    {"两", 3, 2},     {"二", 3, 2},         {"三", 3, 3},
    {"四", 3, 4},  {"五", 3, 5},   {"六", 3, 6},    {"七", 3, 7},     {"八", 3, 8},         {"九", 3, 9},
    {"十", 3, 10}, {"百", 3, 100}, {"千", 3, 1000}, {"万", 3, 10000}, {"亿", 3, 100000000},
};

const Numeral *find_numeral(const char *s, int n)
{
    for (const Numeral &e : chnstrs)
        if (e.len == n && memcmp(e.text, s, (size_t)n) == 0)
            return &e;
    return nullptr;
}

/* Totals wrap like 32-bit ints instead of overflowing. */
int wrap(long long v)
{
    return (int)(unsigned int)v;
}

} // namespace

int64_t ysp_str_atoi(const char *s, int len)
{
    return decimal<int64_t>(s, len);
}

double ysp_str_atof(const char *s, int len)
{
    TextCursor t{s, len > 0 ? len : 0, 0};
    double v = 0.0;
    if (ysp_read_number([&t] { return t.get(); }, [&t](int c) { t.unget(c); }, &v) != 0)
        return 0.0;
    return v;
}

int ysp_str_atoi2(const char *s, int len, int *rest)
{
    if (len > 0 && ysp_utf8_bytes(s[0]) > 1)
        return ysp_chnstr_atoi(s, len, rest);
    if (rest)
        *rest = 0;
    return decimal<int>(s, len);
}

int ysp_chnstr_atoi(const char *s, int len, int *rest)
{
    // total is the value so far, pending a digit waiting for its unit (-1 for none), last_unit the
    // latest unit read. 三万五千 goes 3 pending, 30000, 5 pending, then 35000.
    int total = 0;
    int pending = -1;
    int last_unit = -1;
    bool zero_seen = false;
    int result;
    int pos = 0;
    for (;;) {
        if (pos >= len) {
            result = total;
            break;
        }
        int n = ysp_utf8_bytes(s[pos]);
        /* A character cut short by the end of the text is no numeral. */
        const Numeral *e = n <= len - pos ? find_numeral(s + pos, n) : nullptr;
        if (!e) {
            // An unknown character fails the whole parse, even after valid numerals; rest then
            // counts from that character.
            result = -1;
            break;
        }
        int v = e->value;
        if (v >= 10) {
            // A unit without a digit counts as itself when it opens the number: 十五 is 10, then 5 *
            // 10 / 10 more, giving 15.
            if (pending < 0) {
                if (total != 0) {
                    result = total;
                    break;
                }
                total = v;
            } else if (v < last_unit) {
                total = wrap(total + (long long)pending * v);
            } else {
                // A unit at least as large as the last scales everything read so far: 一百零五万 is
                // (100 + 5) * 10000 = 1050000.
                total = wrap(((long long)total + pending) * v);
            }
            last_unit = v;
            pending = -1;
        } else {
            // Two digits in a row end the number before the second: 二三 returns 2 with 3 bytes in
            // rest.
            if (pending > 0) {
                result = wrap((long long)total + pending);
                break;
            }
            // A digit after a leading zero ends the parse: 零五 returns 0 and leaves 五 unread.
            if (pos != 0 && total == 0) {
                result = 0;
                break;
            }
            if (v == 0 && total > 0) {
                // A pending 0 lets the next digit replace it, and zero_seen switches off the
                // one-place-lower rule below.
                zero_seen = true;
                pending = 0;
            } else if (pos + n == len) {
                /* A trailing digit after a unit counts one place lower:
                 * 三百五 is 350, but 三百零五 is 305. */
                if (v > 0)
                    total = wrap(total + (long long)(!zero_seen && last_unit >= 0 ? v * last_unit / 10 : v));
            } else {
                pending = v;
            }
        }
        pos += n;
    }
    if (rest)
        *rest = len - pos < 0 ? 0 : len - pos;
    return result;
}
