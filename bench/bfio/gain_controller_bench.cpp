#include "ysp/bfio/gain_controller.h"

#include <benchmark/benchmark.h>
#include <cstring>
#include <random>
#include <vector>

namespace
{

/* A 512-point frame (257 bins) per hop of 256, as an engine calls it: no
 * output buffer, target adaptation on. The speech probability and the level
 * vary so that voiced energies keep filling the ring (default 200) and the
 * histogram is rebuilt every 200 stored frames or so. */
constexpr int kHop = 256, kBins = kHop + 1, kFrames = 64;

void BM_GainControllerRun(benchmark::State &state)
{
    jrn_ahs_gain_controller_cfg_t cfg;
    jrn_ahs_gain_controller_cfg_init(&cfg);
    cfg.hop_size = kHop;
    cfg.vad_init_frame = 0;
    if (jrn_ahs_gain_controller_cfg_update(&cfg)) {
        state.SkipWithError("configuration refused");
        return;
    }
    jrn_gain_controller_t *gc = jrn_gain_controller_new(&cfg);
    if (!gc) {
        state.SkipWithError("no controller");
        return;
    }
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f), level(0.5f, 4.0f), prob(0.5f, 1.0f);
    std::vector<std::vector<ysp_complex_t>> frames(kFrames, std::vector<ysp_complex_t>(kBins));
    std::vector<float> probs(kFrames);
    for (int f = 0; f < kFrames; ++f) {
        const float s = level(rng);
        for (auto &x : frames[f])
            x = {s * u(rng), s * u(rng)};
        probs[f] = prob(rng);
    }
    /* The controller scales the spectrum in place: each call gets a fresh copy. */
    std::vector<ysp_complex_t> X(kBins);
    int f = 0;
    for (auto _ : state) {
        memcpy(X.data(), frames[f].data(), kBins * sizeof(ysp_complex_t));
        jrn_gain_controller_run(gc, X.data(), kBins, nullptr, probs[f]);
        benchmark::DoNotOptimize(X.data());
        f = (f + 1) % kFrames;
    }
    state.counters["rebuilds"] = (double)(gc->stored / cfg.static_size);
    jrn_gain_controller_delete(gc);
}
BENCHMARK(BM_GainControllerRun);

} // namespace
