/*
 * Times one pop and push on the object pool against a plain new and delete of the same message
 * type, on a single thread.
 */
#include "ysp/core/hoard.h"

#include <benchmark/benchmark.h>
#include <stddef.h>

namespace {

struct Msg {
    ysp_queue_node_t link;
    char payload[240];
};

void *msg_new(void *) { return new Msg(); }
int msg_delete(void *m)
{
    delete (Msg *)m;
    return 0;
}

void BM_HoardPopPush(benchmark::State &state)
{
    ysp_hoard_t h;
    // The pool works on void pointers, so it is told where the link sits in Msg and how to create
    // and free one.
    ysp_hoard_init(&h, offsetof(Msg, link), 10, msg_new, msg_delete, nullptr);
    for (auto _ : state) {
        void *m = ysp_hoard_pop(&h);
        benchmark::DoNotOptimize(m);
        ysp_hoard_push(&h, m);
    }
    ysp_hoard_clean(&h);
}
BENCHMARK(BM_HoardPopPush);

// The peer: what the pool saves.
void BM_NewDelete(benchmark::State &state)
{
    for (auto _ : state) {
        Msg *m = new Msg();
        benchmark::DoNotOptimize(m);
        delete m;
    }
}
BENCHMARK(BM_NewDelete);

} // namespace
