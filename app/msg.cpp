/*
 * Makes, recycles and frees the nodes that carry blocks between threads, and applies gain to
 * 16-bit samples in place. A pool gives its hoard two callbacks: one builds a node through
 * node_new, the other frees it through jrn_msg_node_delete. Pushing a node back resets its type
 * and buffer position before it can be popped again.
 */
#include "app/msg.h"

#include <limits.h>
#include <stddef.h>
#include <stdlib.h>

static jrn_msg_node_t *node_new(int bytes)
{
    jrn_msg_node_t *node = (jrn_msg_node_t *)calloc(1, sizeof(jrn_msg_node_t));
    if (!node)
        return nullptr;
    node->buf = ysp_strbuf_new(bytes, 1.0f);
    if (!node->buf) {
        free(node);
        return nullptr;
    }
    node->type = JRN_MSG_BLOCK;
    node->aux = 0;
    return node;
}

jrn_msg_node_t *jrn_msg_node_new(void)
{
    return node_new(JRN_MSG_NODE_BYTES);
}

int jrn_msg_node_delete(jrn_msg_node_t *node)
{
    if (node) {
        ysp_strbuf_delete(node->buf);
        free(node);
    }
    return 0;
}

jrn_msg_t *jrn_msg_new(void)
{
    return jrn_msg_new2(JRN_MSG_NODE_BYTES);
}

jrn_msg_t *jrn_msg_new2(int node_bytes)
{
    if (node_bytes < 1)
        return nullptr;
    jrn_msg_t *pool = (jrn_msg_t *)calloc(1, sizeof(jrn_msg_t));
    if (!pool)
        return nullptr;
    // Set before the hoard receives the pool as its callback argument, because the node maker
    // reads the size from it.
    pool->node_bytes = node_bytes;
    if (ysp_lockhoard_init(
            &pool->hoard, (int)offsetof(jrn_msg_node_t, hoard_n), JRN_MSG_MAX_FREE,
            [](void *user) -> void * { return node_new(((jrn_msg_t *)user)->node_bytes); },
            [](void *node) { return jrn_msg_node_delete((jrn_msg_node_t *)node); }, pool) != 0) {
        free(pool);
        return nullptr;
    }
    return pool;
}

int jrn_msg_delete(jrn_msg_t *pool)
{
    if (pool) {
        // The hoard is embedded in the pool, so it is cleaned while the pool's memory still
        // exists.
        ysp_lockhoard_clean(&pool->hoard);
        free(pool);
    }
    return 0;
}

jrn_msg_node_t *jrn_msg_pop_node(jrn_msg_t *pool)
{
    return (jrn_msg_node_t *)ysp_lockhoard_pop(&pool->hoard);
}

int jrn_msg_push_node(jrn_msg_t *pool, jrn_msg_node_t *node)
{
    node->type = JRN_MSG_BLOCK;
    /* A failed shrink keeps the grown storage; the node stays usable. */
    if (node->buf->length > pool->node_bytes)
        ysp_strbuf_resize(node->buf, pool->node_bytes);
    node->buf->pos = 0;
    return ysp_lockhoard_push(&pool->hoard, node);
}

void jrn_data_change_vol(short *samples, int bytes, float gain)
{
    for (int i = 0, n = bytes / 2; i < n; ++i)
        samples[i] = jrn_data_gain_sample(samples[i], gain);
}

void jrn_data_change_vol2(short *samples, int bytes, int nmic, int nspk, float mic_gain, float spk_gain)
{
    // The sum is taken in 64 bits so that two large counts cannot overflow before the test. Past
    // it, step fits an int and is at least 1, a valid divisor.
    if (nmic < 0 || nspk < 0 || (int64_t)nmic + nspk < 1 || (int64_t)nmic + nspk > INT_MAX || bytes < 1)
        return;
    int step = nmic + nspk;
    // With 16 bytes, nmic 2 and nspk 1, 8 samples / 3 gives 2 frames: six samples change, the last
    // two stay as they were.
    int frames = bytes / 2 / step;
    for (short *f = samples, *end = samples + (ptrdiff_t)frames * step; f < end; f += step) {
        for (int c = 0; c < nmic; ++c)
            f[c] = jrn_data_gain_sample(f[c], mic_gain);
        for (int c = nmic; c < step; ++c)
            f[c] = jrn_data_gain_sample(f[c], spk_gain);
    }
}
