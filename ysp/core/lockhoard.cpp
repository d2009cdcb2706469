/*
 * Runs each pop and push of a pool under one mutex, so an object can be taken by one thread and
 * returned by another.
 */
#include "ysp/core/lockhoard.h"

int ysp_lockhoard_init(ysp_lockhoard_t *pool, int node_offset, int max_free, ysp_hoard_new_f new_f,
                       ysp_hoard_delete_f delete_f, void *user)
{
    int ret = pthread_mutex_init(&pool->mutex, nullptr);
    if (ret == 0)
        ret = ysp_hoard_init(&pool->hoard, node_offset, max_free, new_f, delete_f, user);
    return ret;
}

// Takes no lock: all threads must have finished with the pool first.
int ysp_lockhoard_clean(ysp_lockhoard_t *pool)
{
    ysp_hoard_clean(&pool->hoard);
    pthread_mutex_destroy(&pool->mutex);
    return 0;
}

void *ysp_lockhoard_pop(ysp_lockhoard_t *pool)
{
    // Null can thus mean a failed lock as well as no object.
    if (pthread_mutex_lock(&pool->mutex) != 0)
        return nullptr;
    void *object = ysp_hoard_pop(&pool->hoard);
    pthread_mutex_unlock(&pool->mutex);
    return object;
}

int ysp_lockhoard_push(ysp_lockhoard_t *pool, void *object)
{
    int ret = pthread_mutex_lock(&pool->mutex);
    if (ret != 0)
        return ret;
    ret = ysp_hoard_push(&pool->hoard, object);
    pthread_mutex_unlock(&pool->mutex);
    return ret;
}
