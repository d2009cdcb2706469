/*
 * Links and unlinks nodes that the caller owns; nothing here allocates or frees, so a node must
 * outlive its stay in the queue. Both push functions finish the links and then go through notify,
 * which calls the listener and counts the node. Nothing here locks.
 */
#include "ysp/core/queue.h"

void ysp_queue_init(ysp_queue_t *q)
{
    *q = ysp_queue_t{};
}

void ysp_queue_set_listener(ysp_queue_t *q, ysp_queue_listener_f listener, void *data)
{
    q->listener = listener;
    q->listener_data = data;
}

/* The listener sees the node linked but the old length: callers count on it. */
static void notify(ysp_queue_t *q)
{
    if (q->listener)
        q->listener(q->listener_data);
    ++q->length;
}

int ysp_queue_push(ysp_queue_t *q, ysp_queue_node_t *node)
{
    node->next = nullptr;
    node->prev = q->tail;
    if (q->tail)
        q->tail->next = node;
    else
        q->head = node;
    q->tail = node;
    // For a push onto an empty queue the listener finds head and tail set and length still 0; it
    // becomes 1 after the listener returns.
    notify(q);
    return 0;
}

int ysp_queue_push_front(ysp_queue_t *q, ysp_queue_node_t *node)
{
    node->prev = nullptr;
    node->next = q->head;
    if (q->head)
        q->head->prev = node;
    else
        q->tail = node;
    q->head = node;
    notify(q);
    return 0;
}

static void unlink_node(ysp_queue_t *q, ysp_queue_node_t *node)
{
    if (node->prev)
        node->prev->next = node->next;
    else
        q->head = node->next;
    if (node->next)
        node->next->prev = node->prev;
    else
        q->tail = node->prev;
    node->next = node->prev = nullptr;
    --q->length;
}

ysp_queue_node_t *ysp_queue_pop(ysp_queue_t *q)
{
    ysp_queue_node_t *node = q->head;
    if (q->length <= 0 || !node)
        return nullptr;
    unlink_node(q, node);
    return node;
}

// node must be linked in q: a node with both links null is taken for the sole element, and head
// and tail are cleared.
int ysp_queue_remove(ysp_queue_t *q, ysp_queue_node_t *node)
{
    if (q->length > 0)
        unlink_node(q, node);
    return 0;
}

// node_offset is the node's byte offset inside its element. The search runs from the head, and cmp
// returns 0 for a match.
void *ysp_queue_find(ysp_queue_t *q, int node_offset, int (*cmp)(void *user, void *element), void *user)
{
    for (ysp_queue_node_t *n = q->head; n; n = n->next) {
        void *element = (char *)n - node_offset;
        if (cmp(user, element) == 0)
            return element;
    }
    return nullptr;
}

ysp_queue_node_t *ysp_queue_peek(ysp_queue_t *q, int index)
{
    if (index >= q->length)
        return nullptr;
    ysp_queue_node_t *n = q->head;
    for (int i = 0; i < index && n; ++i)
        n = n->next;
    return n;
}
