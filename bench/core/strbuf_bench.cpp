#include "ysp/core/strbuf.h"

#include <benchmark/benchmark.h>
#include <stdint.h>

#include <deque>
#include <vector>

/* The engines' per-channel FIFO in steady state: one 1024-byte block in,
 * two 512-byte hops out, storage reused. */

namespace {

const int kBlock = 1024;
const int kHop = 512;
const int kChannels = 8;

uint8_t block[kBlock];
uint8_t hop[kHop];

void BM_StrbufFifo(benchmark::State &state)
{
    ysp_strbuf_t *b = ysp_strbuf_new(1024, 1.0f);
    for (auto _ : state) {
        ysp_strbuf_push(b, block, kBlock);
        ysp_strbuf_pop(b, hop, kHop);
        ysp_strbuf_pop(b, hop, kHop);
        benchmark::DoNotOptimize(hop);
    }
    ysp_strbuf_delete(b);
}
BENCHMARK(BM_StrbufFifo);

/* The standard containers as peers, used the same way. */
template <class Fifo> void BM_StdFifo(benchmark::State &state)
{
    Fifo q;
    for (auto _ : state) {
        q.insert(q.end(), block, block + kBlock);
        for (int k = 0; k < 2; ++k) {
            std::copy(q.begin(), q.begin() + kHop, hop);
            q.erase(q.begin(), q.begin() + kHop);
        }
        benchmark::DoNotOptimize(hop);
    }
}
BENCHMARK_TEMPLATE(BM_StdFifo, std::deque<uint8_t>);
BENCHMARK_TEMPLATE(BM_StdFifo, std::vector<uint8_t>);

/* Every channel keeps a hop's worth of history, as a framing engine does,
 * so each pop really moves bytes. */
void BM_StrbufsPop(benchmark::State &state)
{
    ysp_strbuf_t **bufs = ysp_strbufs_new(kChannels);
    for (int c = 0; c < kChannels; ++c)
        ysp_strbuf_push(bufs[c], block, kHop);
    for (auto _ : state) {
        for (int c = 0; c < kChannels; ++c)
            ysp_strbuf_push(bufs[c], block, kBlock);
        ysp_strbufs_pop(bufs, kChannels, kHop);
        ysp_strbufs_pop(bufs, kChannels, kHop);
        benchmark::DoNotOptimize(bufs[0]->data);
    }
    ysp_strbufs_delete(bufs, kChannels);
}
BENCHMARK(BM_StrbufsPop);

template <class Q>
void multi_channel(benchmark::State &state)
{
    std::vector<Q> qs(kChannels);
    for (auto &q : qs)
        q.insert(q.end(), block, block + kHop);
    for (auto _ : state) {
        for (auto &q : qs)
            q.insert(q.end(), block, block + kBlock);
        for (int k = 0; k < 2; ++k)
            for (auto &q : qs)
                q.erase(q.begin(), q.begin() + kHop);
        benchmark::DoNotOptimize(qs[0].size());
    }
}

void BM_DequesPop(benchmark::State &state) { multi_channel<std::deque<uint8_t>>(state); }
BENCHMARK(BM_DequesPop);

void BM_VectorsPop(benchmark::State &state) { multi_channel<std::vector<uint8_t>>(state); }
BENCHMARK(BM_VectorsPop);

} // namespace
