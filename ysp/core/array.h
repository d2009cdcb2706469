#ifndef YSP_CORE_ARRAY_H
#define YSP_CORE_ARRAY_H
#include "ysp/core/heap.h"

/* Growable arrays of fixed-size items. Capacity grows 0 -> 2 -> x2. */

typedef struct {
    void *slot;
    int count;
    int item_size;
    unsigned int capacity;
    ysp_heap_t *heap; /* storage is never freed singly: grown-out storage stays here */
} ysp_array_t;

typedef struct {
    void *slot; /* zero-filled */
    int count;
    int item_size;
    unsigned int capacity;
} ysp_larray_t;

ysp_array_t *ysp_array_new_h(ysp_heap_t *heap, int capacity, int item_size);
void *ysp_array_push(ysp_array_t *a);
void *ysp_array_push2(ysp_array_t *a, const void *item);

ysp_larray_t *ysp_larray_new(int capacity, int item_size);
void *ysp_larray_push2(ysp_larray_t *a, const void *item);
int ysp_larray_delete(ysp_larray_t *a);

#endif
