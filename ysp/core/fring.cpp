/*
 * Keeps a sliding window of floats in a circular buffer and finds its largest value by a linear
 * scan. A push into a full ring drops the oldest value first, so it never fails for lack of room.
 */
#include "ysp/core/fring.h"

#include <stdlib.h>

ysp_fring_t *ysp_fring_new(int capacity)
{
    if (capacity <= 0)
        return nullptr;
    ysp_fring_t *r = (ysp_fring_t *)calloc(1, sizeof(ysp_fring_t));
    if (!r)
        return nullptr;
    r->items = (float *)calloc((size_t)capacity, sizeof(float));
    if (!r->items) {
        free(r);
        return nullptr;
    }
    r->capacity = capacity;
    return r;
}

int ysp_fring_delete(ysp_fring_t *ring)
{
    if (ring) {
        free(ring->items);
        free(ring);
    }
    return 0;
}

int ysp_fring_reset(ysp_fring_t *ring)
{
    ring->start = 0;
    ring->used = 0;
    return 0;
}

int ysp_fring_push2(ysp_fring_t *ring, float value)
{
    // With capacity 4, start 0 and used 3, start moves to 1, used falls to 2 and the new value
    // lands in slot 3.
    if (ring->used >= ring->capacity - 1) {
        ring->start = (ring->start + 1) % ring->capacity;
        --ring->used;
    }
    /* With capacity 1, used is -1 here: the value lands and is gone again. */
    ring->items[(ring->start + ring->used + ring->capacity) % ring->capacity] = value;
    ++ring->used;
    return 0;
}

float ysp_fring_max(ysp_fring_t *ring)
{
    // An empty ring answers with this floor value instead of reading a stale slot.
    if (ring->used < 1)
        return -1000000.0f;
    float m = ring->items[ring->start];
    for (int i = 1; i < ring->used; ++i) {
        float v = ring->items[(ring->start + i) % ring->capacity];
        if (v > m)
            m = v;
    }
    return m;
}
