/*
 * Copies list-valued configuration keys into heap arrays held by the caller's record, validates
 * their lengths and converts frequency fields to bins. A missing key is no error and leaves the
 * record as it was, while failures return -1. Level tables are read first and filled with defaults
 * afterwards, with lists of one group sharing a single count; the separate check walks the same
 * tables without changing the record.
 */
#include "ysp/engines/vbox_cfg.h"

#include "ysp/core/alloc.h"
#include "ysp/core/str.h"

#include <stdio.h>

int ysp_vbox_cfg_ints(ysp_local_cfg_t *section, const char *key, int **list, int *count)
{
    ysp_array_t *a = ysp_local_cfg_find_array(section, key, (int)strlen(key));
    if (!a)
        return 0;
    int *v = ysp_zalloc<int>(a->count);
    if (!v) {
        ysp_debug("no memory for %s\n", key);
        return -1;
    }
    ysp_string_t *const *items = (ysp_string_t *const *)a->slot;
    for (int i = 0; i < a->count; ++i)
        v[i] = (int)ysp_str_atoi(items[i]->data, items[i]->len);
    // The old list is released only once its replacement is complete, so a failed allocation
    // leaves the earlier list and count usable.
    free(*list);
    *list = v;
    if (count)
        *count = a->count;
    return 0;
}

int ysp_vbox_cfg_floats(ysp_local_cfg_t *section, const char *key, float **list, int *count)
{
    ysp_array_t *a = ysp_local_cfg_find_array(section, key, (int)strlen(key));
    if (!a)
        return 0;
    // The helper's array passes to *list, which the record later frees.
    float *v = ysp_cfg_array_floats(a);
    if (!v) {
        ysp_debug("no memory for %s\n", key);
        return -1;
    }
    free(*list);
    *list = v;
    if (count)
        *count = a->count;
    return 0;
}

int ysp_vbox_cfg_at_least(const char *key, int have, int need)
{
    if (have >= need)
        return 0;
    ysp_debug("%s has %d values, %d needed\n", key, have, need);
    return -1;
}

int ysp_vbox_levels_check(ysp_local_cfg_t *section, const ysp_vbox_levels_t *lv, char *msg, int len)
{
    // Working on copies keeps the record's counts untouched.
    int count[3] = {*lv->count[0], *lv->count[1], *lv->count[2]};
    for (int i = 0; i < YSP_ENGINE_LEVEL_LISTS; ++i) {
        const ysp_engine_level_list_t *def = &ysp_engine_level_lists[i];
        // A reference, so the first list found fixes the length for the rest of its group: after
        // one of 6 entries, one of 5 fails.
        int &n = count[def->group];
        ysp_array_t *a = ysp_local_cfg_find_array(section, def->key, (int)strlen(def->key));
        if (!a)
            continue;
        if (a->count == 0 && n < 1) {
            snprintf(msg, (size_t)len, "%s is empty", def->key);
            return -1;
        }
        if (n < 1) {
            n = a->count;
        } else if (a->count != n) {
            snprintf(msg, (size_t)len, "%s", def->message);
            return -1;
        }
    }
    return 0;
}

// A failure midway leaves the lists already read in the record, for ysp_vbox_levels_free to
// release.
int ysp_vbox_levels_read(ysp_local_cfg_t *section, const ysp_vbox_levels_t *lv)
{
    for (int i = 0; i < YSP_ENGINE_LEVEL_LISTS; ++i) {
        const ysp_engine_level_list_t *def = &ysp_engine_level_lists[i];
        int *count = lv->count[def->group];
        ysp_array_t *a = ysp_local_cfg_find_array(section, def->key, (int)strlen(def->key));
        if (a && a->count == 0 && *count < 1) {
            ysp_debug("%s is empty\n", def->key);
            return -1;
        }
        if (ysp_engine_levels_read(section, def, lv->list[i], count) != 0)
            return -1;
    }
    return 0;
}

int ysp_vbox_levels_fill(const ysp_vbox_levels_t *lv)
{
    for (int i = 0; i < YSP_ENGINE_LEVEL_LISTS; ++i) {
        const ysp_engine_level_list_t *def = &ysp_engine_level_lists[i];
        if (ysp_engine_levels_fill(def, lv->list[i], lv->count[def->group]) != 0)
            return -1;
    }
    return 0;
}

void ysp_vbox_levels_free(const ysp_vbox_levels_t *lv)
{
    for (float **l : lv->list) {
        // Clearing the pointer makes a repeated call harmless, since free accepts null.
        free(*l);
        *l = nullptr;
    }
}

int ysp_vbox_cfg_freq_mask(ysp_local_cfg_t *section, int use, int nb_bands, float **list, int *count)
{
    if (!use)
        return 0;
    if (ysp_vbox_cfg_floats(section, "freq_mask", list, count) != 0)
        return -1;
    // A list kept from an earlier read is measured too; with no list at all the band count is not
    // compared.
    if (*list && *count != nb_bands) {
        ysp_debug("freq_mask and nb_bands must have the same length\n");
        return -1;
    }
    return 0;
}

// With wins 512 and rate 16000, 300 Hz becomes 9.6 and is stored as 9. The fields are overwritten
// in place, so convert them once only: a second pass would turn that 9 into 0.
void ysp_vbox_cfg_hz_bins(int *const *fields, int n, int wins, int rate)
{
    for (int i = 0; i < n; ++i)
        *fields[i] = ysp_engine_trunc((double)*fields[i] * wins * (1.0 / rate));
}
