#ifndef YSP_CORE_LOCKHOARD_H
#define YSP_CORE_LOCKHOARD_H
#include "ysp/core/hoard.h"

#include <pthread.h>

/* An object pool shared between threads. The new and delete callbacks run
 * under the pool's mutex. */
typedef struct {
    ysp_hoard_t hoard;
    pthread_mutex_t mutex;
} ysp_lockhoard_t;

int ysp_lockhoard_init(ysp_lockhoard_t *pool, int node_offset, int max_free, ysp_hoard_new_f new_f,
                       ysp_hoard_delete_f delete_f, void *user);
int ysp_lockhoard_clean(ysp_lockhoard_t *pool);
void *ysp_lockhoard_pop(ysp_lockhoard_t *pool);
int ysp_lockhoard_push(ysp_lockhoard_t *pool, void *object);

#endif
