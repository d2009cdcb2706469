#ifndef YSP_CORE_SORT_H
#define YSP_CORE_SORT_H

/* In-place quicksort of the items first..last (inclusive). cmp returns > 0
 * (or NaN) when a belongs after b. Not stable; tmp holds one item. */
typedef float (*ysp_qsort_cmp_f)(void *user, void *a, void *b);

void ysp_qsort(void *first, void *last, int item_size, ysp_qsort_cmp_f cmp, void *user, void *tmp);
float ysp_int_cmp(void *user, const int *a, const int *b);
void ysp_qsort_int(int *v, int n);

#endif
