/*
 * Moves objects between a stack of free ones and a stack of those in use, finding each object from
 * its embedded node by a fixed offset. Pop prefers a free object and otherwise calls new_f; push
 * keeps the object or destroys it once enough are free.
 */
#include "ysp/core/hoard.h"

static void stack_push(ysp_queue_node_t **top, ysp_queue_node_t *node)
{
    node->next = nullptr;
    node->prev = *top;
    if (*top)
        (*top)->next = node;
    *top = node;
}

// Works at any depth, since objects come back in any order. A null next marks the top.
static void stack_unlink(ysp_queue_node_t **top, ysp_queue_node_t *node)
{
    if (node->next)
        node->next->prev = node->prev;
    else
        *top = node->prev;
    if (node->prev)
        node->prev->next = node->next;
    node->next = node->prev = nullptr;
}

static void *object_of(const ysp_hoard_t *h, ysp_queue_node_t *node)
{
    return (char *)node - h->node_offset;
}

// At most one of the two callbacks is set, by whichever init was used; with neither, the object is
// merely dropped.
static void destroy(ysp_hoard_t *h, void *object)
{
    if (h->delete_f)
        h->delete_f(object);
    else if (h->delete2_f)
        h->delete2_f(h->user, object);
}

static void init(ysp_hoard_t *h, int node_offset, int max_free, ysp_hoard_new_f new_f, void *user)
{
    *h = ysp_hoard_t{};
    h->node_offset = node_offset;
    h->max_free = max_free;
    h->new_f = new_f;
    h->user = user;
}

int ysp_hoard_init(ysp_hoard_t *h, int node_offset, int max_free, ysp_hoard_new_f new_f,
                   ysp_hoard_delete_f delete_f, void *user)
{
    init(h, node_offset, max_free, new_f, user);
    h->delete_f = delete_f;
    return 0;
}

int ysp_hoard_init2(ysp_hoard_t *h, int node_offset, int max_free, ysp_hoard_new_f new_f,
                    ysp_hoard_delete2_f delete2_f, void *user)
{
    init(h, node_offset, max_free, new_f, user);
    h->delete2_f = delete2_f;
    return 0;
}

// A reused object still has its earlier contents. Null means that new_f failed or is absent, and
// the counts are then unchanged.
void *ysp_hoard_pop(ysp_hoard_t *h)
{
    ysp_queue_node_t *node;
    if (h->free_top) {
        node = h->free_top;
        stack_unlink(&h->free_top, node);
        --h->free_count;
    } else if (h->new_f) {
        void *object = h->new_f(h->user);
        if (!object)
            return nullptr;
        node = (ysp_queue_node_t *)((char *)object + h->node_offset);
    } else {
        return nullptr;
    }
    stack_push(&h->use_top, node);
    ++h->use_count;
    return object_of(h, node);
}

// The object must be in use in this pool. It is unlinked before destroy, which may free the node
// with it.
int ysp_hoard_push(ysp_hoard_t *h, void *object)
{
    ysp_queue_node_t *node = (ysp_queue_node_t *)((char *)object + h->node_offset);
    stack_unlink(&h->use_top, node);
    if (h->free_count < h->max_free) {
        stack_push(&h->free_top, node);
        ++h->free_count;
    } else {
        destroy(h, object);
    }
    --h->use_count;
    return 0;
}

static void destroy_stack(ysp_hoard_t *h, ysp_queue_node_t *top)
{
    while (top) {
        // The node lies inside the object, so the link is read before the object goes.
        ysp_queue_node_t *below = top->prev;
        destroy(h, object_of(h, top));
        top = below;
    }
}

// Objects still in use are destroyed too, so pointers held by callers become invalid. The
// callbacks and limits stay set.
int ysp_hoard_clean(ysp_hoard_t *h)
{
    if (!h)
        return 0;
    destroy_stack(h, h->free_top);
    destroy_stack(h, h->use_top);
    h->free_top = h->use_top = nullptr;
    /* A pool reused after clean must not believe it still holds free objects. */
    h->free_count = 0;
    h->use_count = 0;
    return 0;
}
