#ifndef YSP_CORE_CFG_VALUE_H
#define YSP_CORE_CFG_VALUE_H
#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include "ysp/core/alloc.h"
#include "ysp/core/cfg_file.h"
#include "ysp/core/str.h"

/* Reading one setting of a component from its section (ancestors
 * included). A missing key leaves the setting as it was; text that is not
 * a number reads as 0. */

/* atoi as the board's 32-bit long gives it: a number no int holds
 * saturates, where a 64-bit long would wrap it (4294967296 as 0), so a
 * file reads the same on the board and on the build machine. errno is left
 * as it was. */
static inline int ysp_cfg_atoi(const char *s)
{
    const int saved = errno;
    const long long v = strtoll(s, nullptr, 10);
    errno = saved;
    return v > INT_MAX ? INT_MAX : v < INT_MIN ? INT_MIN : (int)v;
}

/* The value's text, or null when the key is missing. */
static inline const char *ysp_cfg_value(ysp_local_cfg_t *section, const char *key)
{
    const ysp_string_t *v = ysp_local_cfg_find_string(section, key, (int)strlen(key));
    if (!v)
        return nullptr;
    return v->data ? v->data : "";
}

static inline void ysp_cfg_value_int(ysp_local_cfg_t *section, const char *key, int *value)
{
    const char *s = ysp_cfg_value(section, key);
    if (s)
        *value = ysp_cfg_atoi(s);
}

static inline void ysp_cfg_value_float(ysp_local_cfg_t *section, const char *key, float *value)
{
    const char *s = ysp_cfg_value(section, key);
    if (s)
        *value = (float)atof(s);
}

/* The value as a counted string pointing into the tree, which ends it with
 * a NUL; no copy is made. */
static inline void ysp_cfg_value_string(ysp_local_cfg_t *section, const char *key, ysp_string_t *value)
{
    const ysp_string_t *v = ysp_local_cfg_find_string(section, key, (int)strlen(key));
    if (v)
        *value = *v;
}

/* A switch is on exactly when its integer value is 1 (a number no int
 * holds, such as 4294967297, is not). Returns the new state (1 or 0), or
 * current when the key is missing. */
static inline int ysp_cfg_value_switch(ysp_local_cfg_t *section, const char *key, int current)
{
    const char *s = ysp_cfg_value(section, key);
    return s ? strtoll(s, nullptr, 10) == 1 : current;
}

/* An array item's elements read as numbers into a new float array (one
 * element at least, so an empty array is not taken for a failure); null when
 * memory is short. Freed with free(). */
static inline float *ysp_cfg_array_floats(const ysp_array_t *a)
{
    float *v = ysp_zalloc<float>(a->count);
    if (!v)
        return nullptr;
    ysp_string_t *const *items = (ysp_string_t *const *)a->slot;
    for (int i = 0; i < a->count; ++i)
        v[i] = (float)ysp_str_atof(items[i]->data, items[i]->len);
    return v;
}

/* The items of section that are arrays of exactly width numbers, in file
 * order, as a new row array (rowarray.h) that replaces the *count rows in
 * *rows, which are freed. -1 with a diagnostic when memory is short, the
 * old rows kept. */
int ysp_cfg_rows(ysp_local_cfg_t *section, int width, float ***rows, int *count);

#endif
