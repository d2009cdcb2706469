/*
 * Serves allocations by advancing a pointer through a list of malloc'ed blocks, searching from cur
 * towards the newest. When no block fits, a fresh one is appended; requests that cannot fit a
 * block get their own memory, recorded inside the arena. Single allocations cannot be given back,
 * and nothing here locks, so threads sharing a heap must take turns.
 */
#include "ysp/core/heap.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

/* Separate requests are aligned like in-block ones: 32-bit ARM malloc only
 * guarantees 8 bytes, and callers rely on 16 for vector loads. */
static const int kLargeAlign = 16;

void ysp_queue2_push(ysp_queue2_t *q, ysp_queue2_node_t *node)
{
    node->next = nullptr;
    node->prev = q->last;
    if (q->last)
        q->last->next = node;
    else
        q->first = node;
    q->last = node;
}

// The node must be on this queue: a null neighbour is taken to mean that it is the first or last,
// and the queue's end is moved accordingly.
void ysp_queue2_remove(ysp_queue2_t *q, ysp_queue2_node_t *node)
{
    if (node->prev)
        node->prev->next = node->next;
    else
        q->first = node->next;
    if (node->next)
        node->next->prev = node->prev;
    else
        q->last = node->prev;
    node->next = node->prev = nullptr;
}

ysp_queue2_node_t *ysp_queue2_pop(ysp_queue2_t *q)
{
    ysp_queue2_node_t *node = q->first;
    if (node)
        ysp_queue2_remove(q, node);
    return node;
}

static char *align_up(char *p, int align)
{
    if (align <= 1)
        return p;
    uintptr_t a = (uintptr_t)align;
    // Rounds up to a multiple of align, which need not be a power of two: address 40 with align 16
    // becomes 48, and 48 stays.
    return (char *)(((uintptr_t)p + a - 1) / a * a);
}

static ysp_heap_block_t *next_block(ysp_heap_block_t *b)
{
    return (ysp_heap_block_t *)b->link.next;
}

static ysp_heap_block_t *add_block(ysp_heap_t *heap)
{
    char *mem = (char *)malloc(heap->block_size);
    if (!mem)
        return nullptr;
    ysp_heap_block_t *b = (ysp_heap_block_t *)mem;
    b->start = mem + sizeof(ysp_heap_block_t);
    b->end = mem + heap->block_size;
    b->first_free = b->start;
    b->miss = 0;
    // Header and payload share one malloc, so freeing the header later releases both.
    ysp_queue2_push(&heap->blocks, &b->link);
    return b;
}

ysp_heap_t *ysp_heap_new(int block_size)
{
    // A block must have room for at least one byte after its header.
    if (block_size <= (int)sizeof(ysp_heap_block_t))
        return nullptr;
    ysp_heap_t *heap = (ysp_heap_t *)calloc(1, sizeof(ysp_heap_t));
    if (!heap)
        return nullptr;
    heap->align = 16;
    heap->block_size = block_size;
    heap->max_in_block = block_size - (int)sizeof(ysp_heap_block_t);
    heap->cur = add_block(heap);
    if (!heap->cur) {
        free(heap);
        return nullptr;
    }
    return heap;
}

static void *malloc_large(ysp_heap_t *heap, int bytes)
{
    void *p = nullptr;
    if (posix_memalign(&p, kLargeAlign, (size_t)bytes) != 0)
        return nullptr;
    // The record comes from the arena itself and therefore needs no free of its own.
    ysp_heap_large_t *rec = (ysp_heap_large_t *)ysp_heap_malloc(heap, sizeof(ysp_heap_large_t));
    if (!rec) {
        /* Untracked memory would never be freed. */
        free(p);
        return nullptr;
    }
    rec->ptr = p;
    rec->size = bytes;
    ysp_queue2_push(&heap->larges, &rec->link);
    return p;
}

// Called once the search from cur has found no room.
void *ysp_heap_malloc_block(ysp_heap_t *heap, int bytes)
{
    ysp_heap_block_t *b = add_block(heap);
    if (!b)
        return nullptr;
    void *p;
    char *m = align_up(b->first_free, heap->align);
    // Alignment can eat into even a fresh block, so a request close to max_in_block may still not
    // fit and is then allocated separately.
    if (m + bytes <= b->end) {
        b->first_free = m + bytes;
        p = m;
    } else {
        p = malloc_large(heap, bytes);
    }
    // The search cannot move cur off the last block, as nothing follows it. Now that a block has
    // been appended, cur skips to the next one with few misses and space left, or returns to the
    // first block if there is none.
    if (heap->cur->miss > 2) {
        ysp_heap_block_t *c = next_block(heap->cur);
        while (c && !(c->miss <= 2 && c->first_free < c->end))
            c = next_block(c);
        heap->cur = c ? c : (ysp_heap_block_t *)heap->blocks.first;
    }
    return p;
}

void *ysp_heap_malloc(ysp_heap_t *heap, int bytes)
{
    if (bytes <= 0)
        return nullptr;
    if (bytes > heap->max_in_block)
        return malloc_large(heap, bytes);
    for (ysp_heap_block_t *b = heap->cur; b; b = next_block(b)) {
        char *m = align_up(b->first_free, heap->align);
        if (m <= b->end && b->end - m >= bytes) {
            b->first_free = m + bytes;
            return m;
        }
        // A block that fails a third request is passed over by later searches, which bounds the
        // walk at the cost of its unused tail.
        if (++b->miss > 2 && next_block(b))
            heap->cur = next_block(b);
    }
    return ysp_heap_malloc_block(heap, bytes);
}

void *ysp_heap_zalloc(ysp_heap_t *heap, int bytes)
{
    void *p = ysp_heap_malloc(heap, bytes);
    if (p)
        memset(p, 0, (size_t)bytes);
    return p;
}

// Null and empty strings both give null, as does a failed allocation, so callers cannot tell these
// apart.
char *ysp_heap_dup_str(ysp_heap_t *heap, const char *s)
{
    if (!s || !*s)
        return nullptr;
    int n = (int)strlen(s) + 1;
    char *d = (char *)ysp_heap_malloc(heap, n);
    if (d)
        memcpy(d, s, (size_t)n);
    return d;
}

void ysp_heap_delete(ysp_heap_t *heap)
{
    if (!heap)
        return;
    /* The tracking records live in the blocks: walk them first. */
    for (ysp_queue2_node_t *n = heap->larges.first; n; n = n->next)
        free(((ysp_heap_large_t *)n)->ptr);
    ysp_queue2_node_t *n;
    // The link is the first member of the block header, so the node's address is the one malloc
    // returned.
    while ((n = ysp_queue2_pop(&heap->blocks)) != nullptr)
        free(n);
    free(heap);
}
