#ifndef APP_CFG_LOAD_H
#define APP_CFG_LOAD_H
#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include "ysp/core/cfg_value.h"
#include "ysp/core/debug.h"
#include "ysp/core/main_cfg.h"
#include "ysp/core/str.h"

/* Loads a configuration record of type T from a text file through its four
 * typed operations: jrn_cfg_load<jrn_uart_cfg_t, jrn_uart_cfg_init,
 * jrn_uart_cfg_clean, jrn_uart_cfg_update_local, jrn_uart_cfg_update>(path).
 * Null when loading fails. */
template <class T, int (*Init)(T *), int (*Clean)(T *), int (*Local)(T *, ysp_local_cfg_t *),
          int (*Update)(T *)>
ysp_main_cfg_t *jrn_cfg_load(const char *path)
{
    return ysp_main_cfg_new((int)sizeof(T), [](void *c) { return Init((T *)c); },
                            [](void *c) { return Clean((T *)c); },
                            [](void *c, ysp_local_cfg_t *s) { return Local((T *)c, s); },
                            [](void *c) { return Update((T *)c); }, path);
}

/* jrn_cfg_load's record, its main_cfg field pointing at the owner that
 * ysp_main_cfg_delete(cfg->main_cfg) frees. */
template <class T, int (*Init)(T *), int (*Clean)(T *), int (*Local)(T *, ysp_local_cfg_t *),
          int (*Update)(T *)>
T *jrn_cfg_new(const char *path)
{
    ysp_main_cfg_t *m = jrn_cfg_load<T, Init, Clean, Local, Update>(path);
    if (!m)
        return nullptr;
    T *cfg = (T *)m->cfg;
    cfg->main_cfg = m;
    return cfg;
}

/* The same from the pack item cfg_name, with update2 taking the pack's
 * model loader. */
template <class T, int (*Init)(T *), int (*Clean)(T *), int (*Local)(T *, ysp_local_cfg_t *),
          int (*Update2)(T *, ysp_source_loader_t *)>
ysp_mbin_cfg_t *jrn_cfg_load_bin(const char *pack, const char *cfg_name)
{
    return ysp_mbin_cfg_new(
        (int)sizeof(T), [](void *c) { return Init((T *)c); }, [](void *c) { return Clean((T *)c); },
        [](void *c, ysp_local_cfg_t *s) { return Local((T *)c, s); },
        [](void *c, ysp_source_loader_t *l) { return Update2((T *)c, l); }, pack, cfg_name, nullptr);
}

/* An integer key as ysp_cfg_value_int reads it, except that a number
 * outside lo..hi (by default the int range) is refused, -1 after
 * "invalid <section>.<key>=<text>", rather than saturated. */
static inline int jrn_cfg_value_int(ysp_local_cfg_t *section, const char *key, int *value, int lo = INT_MIN,
                                    int hi = INT_MAX)
{
    const char *s = ysp_cfg_value(section, key);
    if (!s)
        return 0;
    errno = 0;
    const long long v = strtoll(s, nullptr, 10);
    if (errno == ERANGE || v < lo || v > hi) {
        const bool top = !section->parent;
        ysp_debug("invalid %.*s%s%s=%s\n", top ? 0 : section->name.len, top ? "" : section->name.data,
                  top ? "" : ".", key, s);
        return -1;
    }
    *value = (int)v;
    return 0;
}

/* An integer key of record T and the values it may take. */
template <class T> struct jrn_cfg_int_key {
    const char *key;
    int T::*field;
    int lo = INT_MIN;
    int hi = INT_MAX;
};

/* Every key of the table as jrn_cfg_value_int reads it: -1 when any was
 * refused, after a line for each. */
template <class T, size_t N>
int jrn_cfg_value_ints(ysp_local_cfg_t *section, T *cfg, const jrn_cfg_int_key<T> (&keys)[N])
{
    int ret = 0;
    for (const jrn_cfg_int_key<T> &k : keys)
        ret |= jrn_cfg_value_int(section, k.key, &(cfg->*k.field), k.lo, k.hi);
    return ret;
}

/* A list entry as an int. Entries beyond the int range saturate, so that an
 * index stays out of range instead of wrapping onto a valid one. */
static inline int jrn_cfg_int_entry(const ysp_string_t *s)
{
    if (!s || !s->data)
        return 0;
    int64_t v = ysp_str_atoi(s->data, s->len);
    return v > INT_MAX ? INT_MAX : v < INT_MIN ? INT_MIN : (int)v;
}

static inline float jrn_cfg_float_entry(const ysp_string_t *s)
{
    return s && s->data ? (float)ysp_str_atof(s->data, s->len) : 0.0f;
}

/* The list of key, converted entry by entry, in a new array replacing *out
 * (null for an empty list). A missing key leaves *out and *n as they are.
 * Returns 1 when the key was there, 0 when not, -1 when memory ran out. */
template <class T, T (*Conv)(const ysp_string_t *)>
int jrn_cfg_list(ysp_local_cfg_t *section, const char *key, T **out, int *n)
{
    ysp_array_t *a = ysp_local_cfg_find_array(section, key, (int)strlen(key));
    if (!a)
        return 0;
    free(*out);
    *out = nullptr;
    *n = 0;
    if (a->count <= 0)
        return 1;
    *out = (T *)malloc(sizeof(T) * (size_t)a->count);
    if (!*out)
        return -1;
    for (int i = 0; i < a->count; ++i)
        (*out)[i] = Conv(((ysp_string_t **)a->slot)[i]);
    *n = a->count;
    return 1;
}

/* An engine adapter's skip list: 4, 5, 6, 7, 9 unless use_manual, then the
 * skip_channels key replacing it. -1 when memory ran out. */
static inline int jrn_cfg_skip_channels(ysp_local_cfg_t *section, int use_manual, int **skip, int *n)
{
    static const int kDefault[] = {4, 5, 6, 7, 9};
    if (!use_manual) {
        free(*skip);
        *skip = (int *)malloc(sizeof(kDefault));
        *n = 0;
        if (!*skip)
            return -1;
        memcpy(*skip, kDefault, sizeof(kDefault));
        *n = 5;
    }
    return jrn_cfg_list<int, jrn_cfg_int_entry>(section, "skip_channels", skip, n) < 0 ? -1 : 0;
}

/* Deletes a configuration loaded from text or from a pack, and clears the
 * slot. */
template <class T> void jrn_cfg_delete_loaded(T **cfg, bool bin, int (*del_bin)(T *), int (*del)(T *))
{
    if (*cfg)
        (bin ? del_bin : del)(*cfg);
    *cfg = nullptr;
}

/* When selected, loads *cfg from path through the pack or the text loader;
 * 1 when it loaded. A failed load leaves the slot empty. */
template <class T>
int jrn_cfg_load_selected(bool selected, bool bin, const char *path, T **cfg, T *(*new_bin)(const char *),
                          T *(*new_text)(const char *))
{
    if (!selected)
        return 0;
    *cfg = (bin ? new_bin : new_text)(path);
    return *cfg != nullptr;
}

#endif
