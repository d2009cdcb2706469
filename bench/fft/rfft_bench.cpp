/*
 * Times the forward and inverse real transforms separately, each with a KissFFT peer at the same
 * three lengths. Fixed-seed noise serves as samples in one direction and as a spectrum in the
 * other. Every transform here writes to a separate output buffer, and only that call is timed.
 */
#include "ysp/core/fft/rfft.h"

#include <benchmark/benchmark.h>
#include <kiss_fftr.h>

#include <random>
#include <vector>

namespace {

std::vector<float> signal(int n)
{
    std::mt19937 rng(1);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    std::vector<float> x(n);
    for (float &v : x)
        v = u(rng);
    return x;
}

void BM_RfftForward(benchmark::State &state)
{
    const int n = (int)state.range(0);
    // The constructor takes half the real length: 256 for n = 512, while the buffers hold all n
    // floats.
    ysp_rfft_t *r = ysp_rfft_new(n / 2);
    std::vector<float> x = signal(n), f(n);
    for (auto _ : state) {
        ysp_rfft_process_fft(r, f.data(), x.data());
        benchmark::DoNotOptimize(f.data());
    }
    ysp_rfft_delete(r);
}
BENCHMARK(BM_RfftForward)->Arg(256)->Arg(512)->Arg(1024);

void BM_RfftInverse(benchmark::State &state)
{
    const int n = (int)state.range(0);
    ysp_rfft_t *r = ysp_rfft_new(n / 2);
    // Noise stands directly for the packed spectrum, which fills n floats, against the n + 2
    // floats in KissFFT's n / 2 + 1 complex bins.
    std::vector<float> f = signal(n), x(n);
    for (auto _ : state) {
        ysp_rfft_process_ifft(r, f.data(), x.data());
        benchmark::DoNotOptimize(x.data());
    }
    ysp_rfft_delete(r);
}
BENCHMARK(BM_RfftInverse)->Arg(256)->Arg(512)->Arg(1024);

// The peer: KissFFT's real transform of the same length (its inverse is
// unscaled, ours scales by 1/N).
void BM_KissFftrForward(benchmark::State &state)
{
    const int n = (int)state.range(0);
    kiss_fftr_cfg cfg = kiss_fftr_alloc(n, 0, nullptr, nullptr);
    std::vector<float> x = signal(n);
    std::vector<kiss_fft_cpx> f(n / 2 + 1);
    for (auto _ : state) {
        kiss_fftr(cfg, x.data(), f.data());
        benchmark::DoNotOptimize(f.data());
    }
    kiss_fftr_free(cfg);
}
BENCHMARK(BM_KissFftrForward)->Arg(256)->Arg(512)->Arg(1024);

void BM_KissFftrInverse(benchmark::State &state)
{
    const int n = (int)state.range(0);
    kiss_fftr_cfg cfg = kiss_fftr_alloc(n, 1, nullptr, nullptr);
    // Two extra values are drawn because each bin takes a pair. For n = 256 there are 129 bins,
    // and the last, k = 128, reads raw[256] and raw[257].
    std::vector<float> raw = signal(n + 2), x(n);
    std::vector<kiss_fft_cpx> f(n / 2 + 1);
    for (int k = 0; k <= n / 2; ++k)
        f[k] = {raw[2 * k], raw[2 * k + 1]};
    for (auto _ : state) {
        kiss_fftri(cfg, f.data(), x.data());
        benchmark::DoNotOptimize(x.data());
    }
    kiss_fftr_free(cfg);
}
BENCHMARK(BM_KissFftrInverse)->Arg(256)->Arg(512)->Arg(1024);

} // namespace
