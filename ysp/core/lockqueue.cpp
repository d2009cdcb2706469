/*
 * Guards each push and pop with a mutex held only while the links change. Pop does not wait for an
 * element.
 */
#include "ysp/core/lockqueue.h"

#include <errno.h>
#include <stdio.h>

int ysp_lockqueue_init(ysp_lockqueue_t *q)
{
    ysp_queue_init(&q->queue);
    return pthread_mutex_init(&q->mutex, nullptr);
}

// Nodes still queued are left alone; their owners must release them.
int ysp_lockqueue_clean(ysp_lockqueue_t *q)
{
    pthread_mutex_destroy(&q->mutex);
    return 0;
}

int ysp_lockqueue_push(ysp_lockqueue_t *q, ysp_queue_node_t *node)
{
    int ret = pthread_mutex_lock(&q->mutex);
    if (ret != 0) {
        // pthread functions return the error instead of setting errno, which perror reads.
        errno = ret;
        perror("ysp_lockqueue_push");
        return -1;
    }
    ysp_queue_push(&q->queue, node);
    pthread_mutex_unlock(&q->mutex);
    return 0;
}

ysp_queue_node_t *ysp_lockqueue_pop(ysp_lockqueue_t *q)
{
    if (pthread_mutex_lock(&q->mutex) != 0)
        return nullptr;
    ysp_queue_node_t *node = ysp_queue_pop(&q->queue);
    pthread_mutex_unlock(&q->mutex);
    return node;
}
