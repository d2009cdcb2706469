#include <benchmark/benchmark.h>
#include <string.h>

#include <vector>

#include "app/play.h"
#include "app/record.h"

namespace {

/* Skip channels 2 and 5 out of one 20 ms period of 10 channels, as the
 * capture thread does once per period. */
void BM_RemoveSkipChannels(benchmark::State &state)
{
    jrn_record_cfg_t cfg;
    jrn_record_cfg_init(&cfg);
    char keep[10];
    memset(keep, 1, sizeof keep);
    keep[2] = keep[5] = 0;
    jrn_record_t rec = {};
    rec.cfg = &cfg;
    rec.keep = keep;
    std::vector<short> period(3200, 7), work(3200);
    for (auto _ : state) {
        memcpy(work.data(), period.data(), 6400);
        benchmark::DoNotOptimize(jrn_record_remove_skip(&rec, (char *)work.data(), 6400));
    }
    state.SetBytesProcessed(state.iterations() * 6400);
}
BENCHMARK(BM_RemoveSkipChannels);

/* One 10 ms mono block into eight-slot frames, as the USB thread does. */
void BM_PackBlock(benchmark::State &state)
{
    jrn_play_cfg_t cfg;
    jrn_play_cfg_init(&cfg);
    jrn_play_t *p = jrn_play_new(&cfg);
    std::vector<short> block(160, 1234);
    for (auto _ : state)
        benchmark::DoNotOptimize(jrn_play_pack(p, (const char *)block.data(), 320, 1));
    jrn_play_delete(p);
}
BENCHMARK(BM_PackBlock);

} // namespace
