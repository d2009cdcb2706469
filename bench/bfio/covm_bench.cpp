#include "ysp/bfio/covm.h"

#include <benchmark/benchmark.h>
#include <cblas.h>

#include <random>
#include <vector>

/* One frame of noise feeds over 257 bins x 8 microphones, beside the
 * reference BLAS Hermitian rank-one update of the same upper triangles. */

namespace
{

constexpr int kBins = 257, kMics = 8, kFrames = 16;

/* kFrames frames of kBins bin vectors, cycled through by the loops. */
std::vector<ysp_complex_t> spectra()
{
    std::mt19937 rng(1);
    std::normal_distribution<float> g;
    std::vector<ysp_complex_t> x((size_t)kFrames * kBins * kMics);
    for (auto &v : x)
        v = {g(rng), g(rng)};
    return x;
}

void BM_CovmFeedFft3(benchmark::State &state)
{
    ysp_covm_cfg_t cfg;
    ysp_covm_cfg_init(&cfg);
    cfg.use_covhist = state.range(0) == 0;
    ysp_covm_t *covm = ysp_covm_new(&cfg, kBins, kMics);
    const auto x = spectra();
    int t = 0;
    for (auto _ : state) {
        const ysp_complex_t *frame = &x[(size_t)t * kBins * kMics];
        for (int k = 0; k < kBins; ++k)
            benchmark::DoNotOptimize(ysp_covm_feed_fft3(covm, frame + (size_t)k * kMics, k, 1));
        benchmark::ClobberMemory();
        t = (t + 1) % kFrames;
    }
    state.SetLabel(cfg.use_covhist ? "window H=1" : "recursive");
    state.SetItemsProcessed(state.iterations() * kBins);
    ysp_covm_delete(covm);
}
BENCHMARK(BM_CovmFeedFft3)->Arg(0)->Arg(1);

/* A += alpha x x^H on the upper triangle of each bin, nothing else. */
void BM_BlasCher(benchmark::State &state)
{
    std::vector<ysp_complex_t> A((size_t)kBins * kMics * kMics);
    const auto x = spectra();
    int t = 0;
    for (auto _ : state) {
        const ysp_complex_t *frame = &x[(size_t)t * kBins * kMics];
        for (int k = 0; k < kBins; ++k)
            cblas_cher(CblasRowMajor, CblasUpper, kMics, 0.1f, frame + (size_t)k * kMics, 1,
                       &A[(size_t)k * kMics * kMics], kMics);
        benchmark::ClobberMemory();
        t = (t + 1) % kFrames;
    }
    state.SetItemsProcessed(state.iterations() * kBins);
}
BENCHMARK(BM_BlasCher);

} // namespace
