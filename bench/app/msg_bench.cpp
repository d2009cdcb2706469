#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <vector>

#include "app/msg.h"

namespace {

std::vector<short> block(int n)
{
    std::vector<short> s(n);
    for (int i = 0; i < n; ++i)
        s[i] = (short)((i * 7919) % 30000 - 15000);
    return s;
}

/* One 20 ms period of 10 channels at 16 kHz. */
void BM_ChangeVol2(benchmark::State &state)
{
    std::vector<short> s = block(3200);
    for (auto _ : state) {
        jrn_data_change_vol2(s.data(), 6400, 8, 2, 1.01f, 0.99f);
        benchmark::DoNotOptimize(s.data());
    }
    state.SetBytesProcessed(state.iterations() * 6400);
}
BENCHMARK(BM_ChangeVol2);

/* One 10 ms mono block of engine output. */
void BM_ChangeVol(benchmark::State &state)
{
    std::vector<short> s = block(160);
    for (auto _ : state) {
        jrn_data_change_vol(s.data(), 320, 1.01f);
        benchmark::DoNotOptimize(s.data());
    }
    state.SetBytesProcessed(state.iterations() * 320);
}
BENCHMARK(BM_ChangeVol);

void BM_PoolPopPush(benchmark::State &state)
{
    jrn_msg_t *pool = jrn_msg_new();
    for (auto _ : state) {
        jrn_msg_node_t *n = jrn_msg_pop_node(pool);
        benchmark::DoNotOptimize(n);
        jrn_msg_push_node(pool, n);
    }
    jrn_msg_delete(pool);
}
BENCHMARK(BM_PoolPopPush);

// The peer: a node and its buffer made and freed for every block.
void BM_NodeNewDelete(benchmark::State &state)
{
    for (auto _ : state) {
        jrn_msg_node_t *n = jrn_msg_node_new();
        benchmark::DoNotOptimize(n);
        jrn_msg_node_delete(n);
    }
}
BENCHMARK(BM_NodeNewDelete);

} // namespace
