/*
 * Measures handing nodes between two threads through the library's blocking queue and through a
 * standard-library one, then a pooled node against new and delete. BM_Echo is a template over the
 * queue class, so both wrappers must offer push, pop and wake. A null result from pop is the
 * signal that stops the echo thread.
 */
#include "ysp/core/blockqueue.h"
#include "ysp/core/lockhoard.h"

#include <benchmark/benchmark.h>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <stddef.h>
#include <thread>
#include <vector>

namespace {

struct Node {
    ysp_queue_node_t link;
    char payload[240];
};

struct YspQueue {
    ysp_blockqueue_t q;
    YspQueue() { ysp_blockqueue_init(&q); }
    ~YspQueue() { ysp_blockqueue_clean(&q); }
    void push(Node *n) { ysp_blockqueue_push(&q, &n->link); }
    // Turns the embedded link back into its Node. Null is passed on unchanged, because the echo
    // loop ends on it.
    Node *pop()
    {
        ysp_queue_node_t *n = ysp_blockqueue_pop(&q, -1, nullptr);
        return n ? ysp_queue_data(n, Node, link) : nullptr;
    }
    void wake() { ysp_blockqueue_wake(&q); }
};

// The peer: the textbook standard-library hand-over queue.
struct StdQueue {
    std::mutex m;
    std::condition_variable cv;
    std::deque<Node *> d;
    void push(Node *n)
    {
        {
            // The inner scope releases the mutex before the notify, so the woken thread does not
            // run straight into a held lock.
            std::lock_guard<std::mutex> lock(m);
            d.push_back(n);
        }
        cv.notify_one();
    }
    Node *pop()
    {
        std::unique_lock<std::mutex> lock(m);
        // The predicate covers spurious wake-ups and a push that came before the wait.
        cv.wait(lock, [this] { return !d.empty(); });
        Node *n = d.front();
        d.pop_front();
        return n;
    }
    // A null entry queues behind earlier nodes, so those are still delivered first.
    void wake() { push(nullptr); }
};

// An echo thread returns every node from `to` on `back`; the benchmark sends
// range(0) nodes and waits for all of them: 1 measures the round-trip
// latency, larger batches the throughput of two threads in a pipeline.
template <class Q> void BM_Echo(benchmark::State &state)
{
    Q to, back;
    std::thread echo([&] {
        while (Node *n = to.pop())
            back.push(n);
    });
    std::vector<Node> nodes(state.range(0));
    for (auto _ : state) {
        for (Node &n : nodes)
            to.push(&n);
        // Collecting the whole batch before the next round matters: a node has a single link and
        // must not be queued again while still in flight.
        for (size_t i = 0; i < nodes.size(); ++i)
            benchmark::DoNotOptimize(back.pop());
    }
    // Has to come before the join, since the echo thread otherwise stays blocked in pop.
    to.wake();
    echo.join();
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
// Wall time is used because the sending thread sleeps while it waits, which its CPU time would not
// show.
BENCHMARK_TEMPLATE(BM_Echo, YspQueue)->Arg(1)->Arg(1024)->UseRealTime();
BENCHMARK_TEMPLATE(BM_Echo, StdQueue)->Arg(1)->Arg(1024)->UseRealTime();

void *node_new(void *) { return new Node(); }
int node_delete(void *n)
{
    delete (Node *)n;
    return 0;
}

void BM_LockHoardPopPush(benchmark::State &state)
{
    ysp_lockhoard_t pool;
    // The pool hands out void pointers, so it is given the place of the link inside Node.
    ysp_lockhoard_init(&pool, offsetof(Node, link), 10, node_new, node_delete, nullptr);
    for (auto _ : state) {
        void *n = ysp_lockhoard_pop(&pool);
        benchmark::DoNotOptimize(n);
        ysp_lockhoard_push(&pool, n);
    }
    ysp_lockhoard_clean(&pool);
}
BENCHMARK(BM_LockHoardPopPush);

void BM_NodeNewDelete(benchmark::State &state)
{
    for (auto _ : state) {
        Node *n = new Node();
        benchmark::DoNotOptimize(n);
        delete n;
    }
}
BENCHMARK(BM_NodeNewDelete);

} // namespace
