#ifndef YSP_CORE_QUEUE_H
#define YSP_CORE_QUEUE_H
#include <stddef.h>

/* Intrusive doubly linked queue: the node lives inside its element, so the
 * queue never allocates. next points towards the tail, prev towards the head. */
typedef struct ysp_queue_node ysp_queue_node_t;
struct ysp_queue_node {
    ysp_queue_node_t *next;
    ysp_queue_node_t *prev;
};

typedef void (*ysp_queue_listener_f)(void *data);

typedef struct {
    ysp_queue_node_t *head; /* pop end */
    ysp_queue_node_t *tail; /* push end */
    int length;
    ysp_queue_listener_f listener;
    void *listener_data;
} ysp_queue_t;

/* The element that embeds node as its member. */
#define ysp_queue_data(node, type, member) ((type *)((char *)(node)-offsetof(type, member)))

void ysp_queue_init(ysp_queue_t *q);
void ysp_queue_set_listener(ysp_queue_t *q, ysp_queue_listener_f listener, void *data);
int ysp_queue_push(ysp_queue_t *q, ysp_queue_node_t *node);
int ysp_queue_push_front(ysp_queue_t *q, ysp_queue_node_t *node);
ysp_queue_node_t *ysp_queue_pop(ysp_queue_t *q);
int ysp_queue_remove(ysp_queue_t *q, ysp_queue_node_t *node);
void *ysp_queue_find(ysp_queue_t *q, int node_offset, int (*cmp)(void *user, void *element), void *user);
ysp_queue_node_t *ysp_queue_peek(ysp_queue_t *q, int index);

#endif
