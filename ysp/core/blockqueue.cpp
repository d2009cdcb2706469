/*
 * Pairs a locked queue with a semaphore so that consumers can sleep until a node arrives.
 */
#include "ysp/core/blockqueue.h"

#include "ysp/core/sem.h"

int ysp_blockqueue_init(ysp_blockqueue_t *q)
{
    int ret = ysp_lockqueue_init(&q->lockqueue);
    if (ret == 0)
        ret = sem_init(&q->sem, 0, 0);
    return ret;
}

int ysp_blockqueue_clean(ysp_blockqueue_t *q)
{
    ysp_lockqueue_clean(&q->lockqueue);
    sem_destroy(&q->sem);
    return 0;
}

int ysp_blockqueue_push(ysp_blockqueue_t *q, ysp_queue_node_t *node)
{
    int ret = ysp_lockqueue_push(&q->lockqueue, node);
    if (ret != 0)
        return ret;
    // Posted after the node is queued: the other way round, a woken consumer could find the queue
    // still empty and return null as if for a wake-up.
    return sem_post(&q->sem);
}

ysp_queue_node_t *ysp_blockqueue_pop(ysp_blockqueue_t *q, int ms, int *timed_out)
{
    bool failed = ysp_sem_acquire(&q->sem, ms) != 0;
    if (timed_out)
        *timed_out = failed;
    return failed ? nullptr : ysp_lockqueue_pop(&q->lockqueue);
}

int ysp_blockqueue_wake(ysp_blockqueue_t *q)
{
    return sem_post(&q->sem);
}
