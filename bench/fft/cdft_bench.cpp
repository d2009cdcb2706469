#include "ysp/core/fft/cdft.h"
#include "ysp/core/fft/fft_align.h"

#include <benchmark/benchmark.h>
#include <kiss_fft.h>

#include <random>
#include <stdlib.h>
#include <vector>

namespace {

std::vector<float> points(int n)
{
    std::mt19937 rng(1);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    std::vector<float> a(2 * n);
    for (float &v : a)
        v = u(rng);
    return a;
}

/* In place, so every round transforms the previous result; the values stay
 * finite because the two directions alternate. */
void BM_Cdft(benchmark::State &state)
{
    const int n = (int)state.range(0);
    std::vector<float> a = points(n);
    int sign = -1;
    for (auto _ : state) {
        ysp_cdft(2 * n, sign, a.data());
        sign = -sign;
        benchmark::DoNotOptimize(a.data());
        state.PauseTiming();
        for (float &v : a)
            v *= 1.0f / n;
        state.ResumeTiming();
    }
}
BENCHMARK(BM_Cdft)->Arg(16384)->Arg(65536);

// The peer: KissFFT's complex transform, out of place, twiddles precomputed.
void BM_KissFft(benchmark::State &state)
{
    const int n = (int)state.range(0);
    kiss_fft_cfg cfg = kiss_fft_alloc(n, 0, nullptr, nullptr);
    const std::vector<float> a = points(n);
    std::vector<kiss_fft_cpx> in(n), out(n);
    for (int j = 0; j < n; ++j)
        in[j] = {a[2 * j], a[2 * j + 1]};
    for (auto _ : state) {
        kiss_fft(cfg, in.data(), out.data());
        benchmark::DoNotOptimize(out.data());
    }
    kiss_fft_free(cfg);
}
BENCHMARK(BM_KissFft)->Arg(16384)->Arg(65536);

/* The engine's call: a 32000-byte reference (capped to 25600) over 3 s of
 * 16 kHz signal. */
struct AlignFixture {
    std::vector<short> buf, ref;
    AlignFixture()
    {
        std::mt19937 rng(2);
        std::uniform_int_distribution<int> u(-8000, 8000);
        buf.resize(48000);
        for (short &v : buf)
            v = (short)u(rng);
        ref.assign(buf.begin() + 30000, buf.begin() + 46000);
    }
};

void BM_AlignXcorr4(benchmark::State &state)
{
    const AlignFixture f;
    for (auto _ : state)
        benchmark::DoNotOptimize(ysp_fft_align_xcorr4(f.buf.data(), 96000, f.ref.data(), 32000));
}
BENCHMARK(BM_AlignXcorr4)->Unit(benchmark::kMillisecond);

/* The same vote with a fresh aligner per step, both spectra every step: the
 * cost before the reference spectrum was shared. */
void BM_AlignXcorr4FreshPerStep(benchmark::State &state)
{
    const AlignFixture f;
    const int nb = 25600;
    std::vector<int> d;
    for (auto _ : state) {
        d.clear();
        for (int pos = 0; 96000 - pos >= nb; pos += 320) {
            ysp_fft_align_t *al = ysp_fft_align_new(nb, 4);
            d.push_back(ysp_fft_align_process(al, f.buf.data() + pos / 2, nb, f.ref.data(), nb));
            free(al->X);
            free(al->Y);
            free(al->U);
            free(al->window);
            free(al);
        }
        benchmark::DoNotOptimize(ysp_fft_align_vote(d.data(), (int)d.size()));
    }
}
BENCHMARK(BM_AlignXcorr4FreshPerStep)->Unit(benchmark::kMillisecond);

} // namespace
