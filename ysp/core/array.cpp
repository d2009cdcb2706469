/*
 * Grows two kinds of arrays of fixed-size items by moving them into a block of double the size
 * when the next item does not fit. One kind takes its header and its items from a ysp_heap_t and
 * has no delete of its own; the other uses calloc and free, so its owner must call the matching
 * delete. The push functions return a pointer into the current block.
 */
#include "ysp/core/array.h"

#include <stdlib.h>
#include <string.h>

static unsigned int grown(unsigned int capacity)
{
    return capacity == 0 ? 2 : capacity * 2;
}

ysp_array_t *ysp_array_new_h(ysp_heap_t *heap, int capacity, int item_size)
{
    if (capacity < 0 || item_size <= 0)
        return nullptr;
    ysp_array_t *a = (ysp_array_t *)ysp_heap_malloc(heap, sizeof(ysp_array_t));
    if (!a)
        return nullptr;
    a->slot = capacity > 0 ? ysp_heap_malloc(heap, capacity * item_size) : nullptr;
    if (capacity > 0 && !a->slot)
        return nullptr;
    a->count = 0;
    a->item_size = item_size;
    a->capacity = (unsigned int)capacity;
    a->heap = heap;
    return a;
}

// Counts the new item before the caller has written it, so the caller must fill the returned
// place; a failed growth returns null and leaves the array as it was.
void *ysp_array_push(ysp_array_t *a)
{
    if ((unsigned int)a->count + 1 > a->capacity) {
        unsigned int cap = grown(a->capacity);
        void *slot = ysp_heap_malloc(a->heap, (int)(cap * (unsigned int)a->item_size));
        if (!slot)
            return nullptr;
        if (a->count > 0)
            memcpy(slot, a->slot, (size_t)a->count * (size_t)a->item_size);
        a->slot = slot;
        a->capacity = cap;
    }
    return (char *)a->slot + (size_t)a->item_size * (size_t)a->count++;
}

void *ysp_array_push2(ysp_array_t *a, const void *item)
{
    void *p = ysp_array_push(a);
    if (p)
        memcpy(p, item, (size_t)a->item_size);
    return p;
}

ysp_larray_t *ysp_larray_new(int capacity, int item_size)
{
    if (capacity < 0 || item_size <= 0)
        return nullptr;
    ysp_larray_t *a = (ysp_larray_t *)calloc(1, sizeof(ysp_larray_t));
    if (!a)
        return nullptr;
    a->item_size = item_size;
    a->capacity = (unsigned int)capacity;
    if (capacity > 0) {
        a->slot = calloc((size_t)capacity, (size_t)item_size);
        if (!a->slot) {
            free(a);
            return nullptr;
        }
    }
    return a;
}

void *ysp_larray_push2(ysp_larray_t *a, const void *item)
{
    if ((unsigned int)a->count + 1 > a->capacity) {
        unsigned int cap = grown(a->capacity);
        // calloc keeps the part past the copied items zero-filled. Pointers returned by earlier
        // pushes die with the old block, so item must not point into this array.
        void *slot = calloc(cap, (size_t)a->item_size);
        if (!slot)
            return nullptr;
        if (a->count > 0)
            memcpy(slot, a->slot, (size_t)a->count * (size_t)a->item_size);
        free(a->slot);
        a->slot = slot;
        a->capacity = cap;
    }
    char *p = (char *)a->slot + (size_t)a->item_size * (size_t)a->count++;
    memcpy(p, item, (size_t)a->item_size);
    return p;
}

int ysp_larray_delete(ysp_larray_t *a)
{
    if (a) {
        free(a->slot);
        free(a);
    }
    return 0;
}
