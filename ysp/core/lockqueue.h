#ifndef YSP_CORE_LOCKQUEUE_H
#define YSP_CORE_LOCKQUEUE_H
#include "ysp/core/queue.h"

#include <pthread.h>

/* An intrusive queue behind one mutex, for any number of pushing and popping
 * threads. It never allocates: the nodes live in their elements. */
typedef struct {
    ysp_queue_t queue;
    pthread_mutex_t mutex;
} ysp_lockqueue_t;

int ysp_lockqueue_init(ysp_lockqueue_t *q);
int ysp_lockqueue_clean(ysp_lockqueue_t *q);
int ysp_lockqueue_push(ysp_lockqueue_t *q, ysp_queue_node_t *node);
/* Null when the queue is empty (or the mutex cannot be taken). */
ysp_queue_node_t *ysp_lockqueue_pop(ysp_lockqueue_t *q);

#endif
