#ifndef YSP_NNET_FRAMEQUEUE_H
#define YSP_NNET_FRAMEQUEUE_H
#include <initializer_list>

#include "ysp/core/queue.h"

/* The time window of the CNN and TDNN nets: queued frames (oldest at the
 * head) drawn from a spare list that the net fills when it is created, so a
 * feed never allocates. The window never holds more frames than were made. */

/* Moves a spare frame to the tail of the window; null when none is left. */
inline ysp_queue_node_t *ysp_nnet_frames_take(ysp_queue_t *frames, ysp_queue_t *spare)
{
    ysp_queue_node_t *n = ysp_queue_pop(spare);
    if (n)
        ysp_queue_push(frames, n);
    return n;
}

/* Returns the count oldest frames (or all there are) to the spare list. */
inline void ysp_nnet_frames_drop(ysp_queue_t *frames, ysp_queue_t *spare, int count)
{
    for (int i = 0; i < count; ++i) {
        ysp_queue_node_t *n = ysp_queue_pop(frames);
        if (!n)
            return;
        ysp_queue_push(spare, n);
    }
}

/* taps[j] = the frame j * step places from the oldest, j < count; the
 * window must hold (count - 1) * step + 1 frames. */
template <class Frame>
void ysp_nnet_frames_gather(const ysp_queue_t *frames, int step, int count, Frame **taps)
{
    ysp_queue_node_t *n = frames->head;
    for (int j = 0; j < count; ++j) {
        taps[j] = ysp_queue_data(n, Frame, node);
        for (int s = 0; s < step && j + 1 < count; ++s)
            n = n->next;
    }
}

/* Frees every frame of both lists with del. */
template <class Frame, class Del> void ysp_nnet_frames_free(ysp_queue_t *frames, ysp_queue_t *spare, Del del)
{
    for (ysp_queue_t *q : {frames, spare}) {
        ysp_queue_node_t *n;
        while ((n = ysp_queue_pop(q)) != nullptr)
            del(ysp_queue_data(n, Frame, node));
    }
}

#endif
