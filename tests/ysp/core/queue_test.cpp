/*
 * Checks an intrusive queue, where each Item carries its own link node and the test owns the
 * storage. The first test drives push, push-front, pop and remove at random, mirrors each change
 * in a std::deque, and compares length and order after every step. A Listener hooked to the queue
 * records what it sees during each push. The second test fixes the answers for peek, find and an
 * empty queue.
 */
#include "ysp/core/queue.h"

#include <deque>
#include <gtest/gtest.h>
#include <random>
#include <vector>

namespace queue_test {

namespace {

struct Item {
    int value;
    ysp_queue_node_t node;
};

struct Listener {
    ysp_queue_t *q = nullptr;
    int calls = 0;
    std::vector<int> lengths_seen;
    bool linked_when_called = true;
    ysp_queue_node_t *expect = nullptr;
};

void on_push(void *data)
{
    auto *l = (Listener *)data;
    ++l->calls;
    l->lengths_seen.push_back(l->q->length);
    // The node must already be an end of the list when the callback runs. The result is and-ed in,
    // so one bad call stays visible until the end of the test.
    l->linked_when_called &= (l->q->head == l->expect || l->q->tail == l->expect);
}

std::vector<int> contents(ysp_queue_t *q)
{
    std::vector<int> v;
    for (ysp_queue_node_t *n = q->head; n; n = n->next)
        v.push_back(ysp_queue_data(n, Item, node)->value);
    // The back links must agree.
    std::vector<int> back;
    // Walking back from the tail and inserting at the front rebuilds forward order, so a wrong
    // prev link shows up as a difference.
    for (ysp_queue_node_t *n = q->tail; n; n = n->prev)
        back.insert(back.begin(), ysp_queue_data(n, Item, node)->value);
    EXPECT_EQ(v, back);
    return v;
}

TEST(Queue, RandomOperationsMatchADequeModel)
{
    std::mt19937 rng(7);
    std::vector<Item> items(64);
    for (int i = 0; i < 64; ++i)
        items[i].value = i;
    std::vector<bool> queued(64, false);
    ysp_queue_t q;
    ysp_queue_init(&q);
    Listener l;
    l.q = &q;
    ysp_queue_set_listener(&q, on_push, &l);
    std::deque<int> model;
    int pushes = 0;

    for (int step = 0; step < 5000; ++step) {
        int op = (int)(rng() % 4);
        int i = (int)(rng() % 64);
        // A node has one pair of links and can be queued once, so a push drawn for a queued item
        // is skipped. Nothing changes in that step, but the checks below still run.
        if (op <= 1 && !queued[i]) {
            // Must be set before the push, because the listener runs inside it.
            l.expect = &items[i].node;
            if (op == 0) {
                ysp_queue_push(&q, &items[i].node);
                model.push_back(i);
            } else {
                ysp_queue_push_front(&q, &items[i].node);
                model.push_front(i);
            }
            queued[i] = true;
            // The model already holds the new item, so size - 1 is the length before the push. The
            // listener therefore runs after linking but before length is raised: the first push
            // reports 0.
            ASSERT_EQ(l.lengths_seen.back(), (int)model.size() - 1);
            ++pushes;
        } else if (op == 2) {
            ysp_queue_node_t *n = ysp_queue_pop(&q);
            if (model.empty()) {
                ASSERT_EQ(n, nullptr);
            } else {
                ASSERT_EQ(ysp_queue_data(n, Item, node)->value, model.front());
                queued[model.front()] = false;
                model.pop_front();
            }
        } else if (op == 3 && queued[i]) {
            ysp_queue_remove(&q, &items[i].node);
            EXPECT_EQ(items[i].node.next, nullptr);
            EXPECT_EQ(items[i].node.prev, nullptr);
            model.erase(std::find(model.begin(), model.end(), i));
            queued[i] = false;
        }
        ASSERT_EQ(q.length, (int)model.size());
        ASSERT_EQ(contents(&q), std::vector<int>(model.begin(), model.end()));
    }
    // Pops and removals must not call the listener.
    EXPECT_EQ(l.calls, pushes);
    EXPECT_TRUE(l.linked_when_called);
}

TEST(Queue, PeekFindAndEmptyOperations)
{
    Item it[3] = {{10, {}}, {20, {}}, {30, {}}};
    ysp_queue_t q;
    ysp_queue_init(&q);
    EXPECT_EQ(ysp_queue_pop(&q), nullptr);
    EXPECT_EQ(ysp_queue_remove(&q, &it[0].node), 0); // empty: nothing happens
    EXPECT_EQ(q.length, 0);
    for (Item &i : it)
        ysp_queue_push(&q, &i.node);

    // Index -1 gives the front item just as 0 does, while an index of 3 or more, past the last of
    // the three items, gives null.
    struct {
        int index;
        Item *want;
    } peeks[] = {{-1, &it[0]}, {0, &it[0]}, {1, &it[1]}, {2, &it[2]}, {3, nullptr}, {99, nullptr}};
    for (auto &p : peeks) {
        ysp_queue_node_t *n = ysp_queue_peek(&q, p.index);
        EXPECT_EQ(n ? ysp_queue_data(n, Item, node) : nullptr, p.want) << p.index;
    }
    int key = 20;
    // The key comes first and the element second. The element is the whole Item, not its node,
    // which is why find is given the node's offset. A result of 0 is a match: key 25 gives -15, -5
    // and 5, so nothing is found.
    auto cmp = [](void *user, void *element) { return ((Item *)element)->value - *(int *)user; };
    EXPECT_EQ(ysp_queue_find(&q, offsetof(Item, node), cmp, &key), &it[1]);
    key = 25;
    EXPECT_EQ(ysp_queue_find(&q, offsetof(Item, node), cmp, &key), nullptr);
    EXPECT_EQ(q.length, 3);
}

} // namespace

} // namespace queue_test
