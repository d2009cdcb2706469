/*
 * Times an equalizer with ten bands set to mixed boosts and cuts on a hop of 256 samples.
 */
#include <benchmark/benchmark.h>
#include <vector>

#include "ysp/bfio/equalizer.h"

namespace {

// One output hop through ten bands, with and without the second pass.
void BM_EqualizerFeed(benchmark::State &state)
{
    ysp_equalizer_cfg_t cfg;
    ysp_equalizer_cfg_init(&cfg);
    cfg.nbands = 10;
    cfg.rate = new float[10]{31, 62, 125, 250, 500, 1000, 2000, 4000, 6000, 7500};
    cfg.value = new float[10]{3, -2, 4, -6, 2, 5, -3, 6, -4, 1};
    cfg.extra_filter = state.range(0) != 0;
    ysp_equalizer_t *eq = ysp_equalizer_new(&cfg);
    std::vector<float> hop(256);
    // A repeatable pattern from -1000 to 999 without a generator: i = 1 gives 7919 % 2000 - 1000 =
    // 919.
    for (size_t i = 0; i < hop.size(); ++i)
        hop[i] = (float)((i * 7919) % 2000) - 1000.0f;
    for (auto _ : state) {
        ysp_equalizer_feed_float(eq, hop.data(), (int)hop.size());
        benchmark::DoNotOptimize(hop.data());
    }
    ysp_equalizer_delete(eq);
    // The arrays outlive the equalizer, so this order holds even if it keeps the pointers.
    delete[] cfg.rate;
    delete[] cfg.value;
}
BENCHMARK(BM_EqualizerFeed)->Arg(0)->Arg(1);

} // namespace
