#ifndef YSP_CORE_STR_H
#define YSP_CORE_STR_H
#include <float.h>
#include <math.h>
#include <stdint.h>

#include "ysp/core/heap.h"

/* Counted string. The bytes follow the record in the same allocation and
 * carry no NUL, except the arena copy, which configuration keys and values
 * rely on being NUL-terminated. A string of length 0 or less made by
 * ysp_string_new/ysp_string_dup_data has null data. */
typedef struct {
    char *data;
    int len;
} ysp_string_t;

ysp_string_t *ysp_string_new(int len);
ysp_string_t *ysp_string_dup_data(const void *data, int len);
ysp_string_t *ysp_heap_dup_string(ysp_heap_t *heap, const void *data, int len);
int ysp_string_delete(ysp_string_t *str);
int ysp_string_cmp(const ysp_string_t *s, const char *data, int len);

int ysp_str_end_with(const char *data, int data_len, const char *suffix, int suffix_len);
char *ysp_data_to_str(const void *data, int len);
char *ysp_str_dup(const char *s);
int ysp_char_to_hex(int c);
int ysp_utf8_bytes(int c);

/* Parsers read at most len bytes; the text need not end in a NUL. */
int64_t ysp_str_atoi(const char *s, int len);
double ysp_str_atof(const char *s, int len);
int ysp_str_atoi2(const char *s, int len, int *rest);
int ysp_chnstr_atoi(const char *s, int len, int *rest);

/* Space and tab .. carriage return, as everywhere text is tokenised. */
inline bool ysp_is_blank(int c)
{
    return c == ' ' || (c >= 9 && c <= 13);
}

/* The decimal number reader behind ysp_str_atof, shared with every reader
 * that pulls bytes one at a time. get() yields the next byte (0..255) or -1
 * at the end; unget(c) puts back the character that ended the number.
 * Returns 0 with *out set, or -1 (nothing stored). */
template <class Get, class Unget> int ysp_read_number(Get &&get, Unget &&unget, double *out)
{
    int c = get();
    while (ysp_is_blank(c))
        c = get();
    bool neg = false;
    if (c == '+' || c == '-') {
        neg = c == '-';
        c = get();
    }
    double m = 0.0;
    int exp10 = 0;
    int digits = 0;
    for (; c >= '0' && c <= '9'; c = get(), ++digits)
        m = m * 10.0 + (c - '0');
    if (c == '.') {
        for (c = get(); c >= '0' && c <= '9'; c = get(), ++digits, --exp10)
            m = m * 10.0 + (c - '0');
    }
    if (digits == 0)
        return -1;
    if (neg)
        m = -m;
    if (c == 'e' || c == 'E') {
        c = get();
        bool eneg = false;
        if (c == '+' || c == '-') {
            eneg = c == '-';
            c = get();
        }
        /* Saturate well outside the accepted range instead of overflowing. */
        int e = 0;
        for (; c >= '0' && c <= '9'; c = get())
            if (e < 100000)
                e = e * 10 + (c - '0');
        exp10 += eneg ? -e : e;
    }
    if (exp10 < -1021 || exp10 > 1024)
        return -1;
    /* 0 times an overflowed power of ten would be NaN; 0 stays 0. */
    if (m != 0.0) {
        unsigned int k = (unsigned int)(exp10 < 0 ? -exp10 : exp10);
        for (double f = 10.0; k; k >>= 1, f *= f) {
            if (k & 1u)
                m = exp10 < 0 ? m / f : m * f;
        }
    }
    /* Catches both signs of overflow and inf/inf. */
    if (!(fabs(m) <= DBL_MAX))
        return -1;
    unget(c);
    *out = m;
    return 0;
}

#endif
