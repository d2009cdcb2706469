#ifndef YSP_CORE_HOARD_H
#define YSP_CORE_HOARD_H
#include "ysp/core/queue.h"

/* Object pool: returned objects are kept for reuse, at most max_free of them.
 * Both lists are stacks threaded through the node embedded in each object:
 * next points towards the top, prev down towards older entries. */

typedef void *(*ysp_hoard_new_f)(void *user);
typedef int (*ysp_hoard_delete_f)(void *object);
typedef int (*ysp_hoard_delete2_f)(void *user, void *object);

typedef struct {
    ysp_queue_node_t *free_top;
    ysp_queue_node_t *use_top;
    ysp_hoard_new_f new_f;
    ysp_hoard_delete_f delete_f;
    ysp_hoard_delete2_f delete2_f;
    void *user;
    int node_offset;
    int max_free;
    int free_count;
    int use_count;
} ysp_hoard_t;

int ysp_hoard_init(ysp_hoard_t *h, int node_offset, int max_free, ysp_hoard_new_f new_f,
                   ysp_hoard_delete_f delete_f, void *user);
int ysp_hoard_init2(ysp_hoard_t *h, int node_offset, int max_free, ysp_hoard_new_f new_f,
                    ysp_hoard_delete2_f delete2_f, void *user);
void *ysp_hoard_pop(ysp_hoard_t *h);
int ysp_hoard_push(ysp_hoard_t *h, void *object);
int ysp_hoard_clean(ysp_hoard_t *h);

#endif
