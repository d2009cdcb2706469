#ifndef YSP_CORE_HEAP_H
#define YSP_CORE_HEAP_H

/* Arena: objects that live and die together. Allocation is a pointer bump in
 * fixed-size blocks; requests too large for a block are allocated on their
 * own and tracked; everything is released at once by ysp_heap_delete. */

typedef struct ysp_queue2_node ysp_queue2_node_t;
struct ysp_queue2_node {
    ysp_queue2_node_t *next;
    ysp_queue2_node_t *prev;
};

typedef struct {
    ysp_queue2_node_t *first;
    ysp_queue2_node_t *last;
} ysp_queue2_t;

void ysp_queue2_push(ysp_queue2_t *q, ysp_queue2_node_t *node);
ysp_queue2_node_t *ysp_queue2_pop(ysp_queue2_t *q);
void ysp_queue2_remove(ysp_queue2_t *q, ysp_queue2_node_t *node);

typedef struct {
    ysp_queue2_node_t link;
    char *start; /* payload, right after this header */
    char *end;   /* block start + block size */
    char *first_free;
    unsigned int miss;
} ysp_heap_block_t;

typedef struct {
    ysp_queue2_node_t link;
    void *ptr;
    int size;
} ysp_heap_large_t;

typedef struct {
    ysp_queue2_t blocks; /* oldest first */
    ysp_queue2_t larges;
    int align;
    int block_size;
    int max_in_block; /* block size less the block header */
    ysp_heap_block_t *cur;
} ysp_heap_t;

ysp_heap_t *ysp_heap_new(int block_size);
void ysp_heap_delete(ysp_heap_t *heap);
void *ysp_heap_malloc(ysp_heap_t *heap, int bytes);
void *ysp_heap_malloc_block(ysp_heap_t *heap, int bytes);
void *ysp_heap_zalloc(ysp_heap_t *heap, int bytes);
char *ysp_heap_dup_str(ysp_heap_t *heap, const char *s);

#endif
