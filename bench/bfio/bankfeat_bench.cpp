/*
 * Times one feature extraction call on a fixed random spectrum; the extractor's history still
 * advances with each iteration.
 */
#include "ysp/bfio/bankfeat.h"

#include <benchmark/benchmark.h>
#include <random>
#include <vector>

namespace
{

/* One frame's features at the defaults (64 bands over 513 bins, 83 values
 * with history); regression tracking only. */
void BM_BankfeatFlushFrameFeatures(benchmark::State &state)
{
    ysp_bankfeat_cfg_t cfg;
    ysp_bankfeat_cfg_init(&cfg);
    // The update must succeed before the extractor is built from the configuration.
    if (ysp_bankfeat_cfg_update(&cfg) != 0) {
        state.SkipWithError("configuration refused");
        return;
    }
    ysp_bankfeat_t *bf = ysp_bankfeat_new(&cfg);
    std::mt19937 rng(1);
    std::normal_distribution<float> g(0, 1);
    // A real transform of wins samples has wins / 2 + 1 bins: 1024 gives 513.
    std::vector<ysp_complex_t> X(cfg.wins / 2 + 1);
    for (auto &z : X)
        z = {g(rng), g(rng)};
    for (auto _ : state) {
        ysp_bankfeat_flush_frame_features(bf, X.data());
        benchmark::DoNotOptimize(bf->features);
        benchmark::ClobberMemory();
    }
    ysp_bankfeat_delete(bf);
    ysp_bankfeat_cfg_clean(&cfg);
}
BENCHMARK(BM_BankfeatFlushFrameFeatures);

} // namespace
