#ifndef YSP_CORE_BLOCKQUEUE_H
#define YSP_CORE_BLOCKQUEUE_H
#include "ysp/core/lockqueue.h"

#include <semaphore.h>

/* Unbounded hand-over queue: producers never block, consumers wait with an
 * optional time-out. The semaphore counts pushed nodes plus wake-ups. */
typedef struct {
    ysp_lockqueue_t lockqueue;
    sem_t sem;
} ysp_blockqueue_t;

int ysp_blockqueue_init(ysp_blockqueue_t *q);
int ysp_blockqueue_clean(ysp_blockqueue_t *q);
int ysp_blockqueue_push(ysp_blockqueue_t *q, ysp_queue_node_t *node);
/* Waits up to ms milliseconds (ms < 0: without limit). Null with *timed_out 1
 * when the wait failed for any reason, null with *timed_out 0 after a
 * wake-up. timed_out may be null. */
ysp_queue_node_t *ysp_blockqueue_pop(ysp_blockqueue_t *q, int ms, int *timed_out);
/* Lets one waiting (or the next) consumer return null without a node. */
int ysp_blockqueue_wake(ysp_blockqueue_t *q);

#endif
