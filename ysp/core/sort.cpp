#include "ysp/core/sort.h"

#include <string.h>

static void swap_items(char *a, char *b, size_t size, void *tmp)
{
    memcpy(tmp, a, size);
    memcpy(a, b, size);
    memcpy(b, tmp, size);
}

/* Lomuto partition around the last item; items equal to the pivot go left.
 * Indexes instead of a pointer before the array, and recursion into the
 * smaller side only, so sorted input cannot exhaust the stack. */
static void sort_range(char *base, long lo, long hi, size_t size, ysp_qsort_cmp_f cmp, void *user, void *tmp)
{
    while (lo < hi) {
        char *pivot = base + (size_t)hi * size;
        long i = lo - 1;
        for (long j = lo; j < hi; ++j) {
            float c = cmp(user, base + (size_t)j * size, pivot);
            if (c > 0 || c != c)
                continue;
            ++i;
            if (i != j)
                swap_items(base + (size_t)i * size, base + (size_t)j * size, size, tmp);
        }
        long p = i + 1;
        if (p != hi)
            swap_items(base + (size_t)p * size, pivot, size, tmp);
        if (p - lo < hi - p) {
            sort_range(base, lo, p - 1, size, cmp, user, tmp);
            lo = p + 1;
        } else {
            sort_range(base, p + 1, hi, size, cmp, user, tmp);
            hi = p - 1;
        }
    }
}

void ysp_qsort(void *first, void *last, int item_size, ysp_qsort_cmp_f cmp, void *user, void *tmp)
{
    if (!first || !last || item_size <= 0 || (char *)last <= (char *)first)
        return;
    long n = (long)(((char *)last - (char *)first) / item_size);
    sort_range((char *)first, 0, n, (size_t)item_size, cmp, user, tmp);
}

float ysp_int_cmp(void *, const int *a, const int *b)
{
    /* Compared, not subtracted: INT_MAX against -1 must not wrap. */
    if (*a == *b)
        return 0.0f;
    long long d = (long long)*a - (long long)*b;
    return (float)d;
}

static float int_cmp_items(void *user, void *a, void *b)
{
    return ysp_int_cmp(user, (const int *)a, (const int *)b);
}

void ysp_qsort_int(int *v, int n)
{
    if (n < 2)
        return;
    int tmp;
    ysp_qsort(v, v + n - 1, (int)sizeof(int), int_cmp_items, nullptr, &tmp);
}
