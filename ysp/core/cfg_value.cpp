/*
 * Turns a section's own arrays of one exact length into a float table, walking the items twice:
 * once to count rows, once to fill them.
 */
#include "ysp/core/cfg_value.h"

#include "ysp/core/debug.h"
#include "ysp/core/rowarray.h"

namespace {

template <class F> void each_row(ysp_local_cfg_t *section, int width, F f)
{
    if (!section->items)
        return;
    for (ysp_queue_node_t *q = section->items->queue.head; q; q = q->next) {
        const auto *item = ysp_queue_data(q, ysp_cfg_item_t, link);
        if (item->type == YSP_CFG_ARRAY && ((const ysp_array_t *)item->value)->count == width)
            f((ysp_string_t *const *)((const ysp_array_t *)item->value)->slot);
    }
}

} // namespace

int ysp_cfg_rows(ysp_local_cfg_t *section, int width, float ***rows, int *count)
{
    int n = 0;
    each_row(section, width, [&](ysp_string_t *const *) { ++n; });
    // Allocated before the old rows are freed, so a failure leaves *rows and *count untouched.
    float **r = ysp_float_new_p2(n, width);
    if (!r) {
        ysp_debug("no memory for %d rows of %d numbers\n", n, width);
        return -1;
    }
    int i = 0;
    // The same filter runs in both passes, so i stops at n.
    each_row(section, width, [&](ysp_string_t *const *v) {
        for (int j = 0; j < width; ++j)
            r[i][j] = (float)ysp_str_atof(v[j]->data, v[j]->len);
        ++i;
    });
    ysp_float_delete_p2(*rows, *count);
    *rows = r;
    *count = n;
    return 0;
}
