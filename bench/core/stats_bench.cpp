/*
 * Compares the library's element-wise float product and 16-bit energy with simple loops over 1024
 * random values. The generators are seeded, so a library call and its loop see the same data.
 */
#include "ysp/core/stats.h"

#include <benchmark/benchmark.h>

#include <random>
#include <vector>

namespace {

constexpr int kLen = 1024;

// Seeded afresh on each call, so two calls return equal vectors and the products below are
// squares.
std::vector<float> floats()
{
    std::mt19937 rng(2);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    std::vector<float> v(kLen);
    for (float &x : v)
        x = u(rng);
    return v;
}

std::vector<short> shorts()
{
    std::mt19937 rng(3);
    std::uniform_int_distribution<int> u(-32768, 32767);
    std::vector<short> v(kLen);
    for (short &x : v)
        x = (short)u(rng);
    return v;
}

void BM_FloatMult(benchmark::State &state)
{
    std::vector<float> a = floats(), b = floats(), c(kLen);
    for (auto _ : state) {
        ysp_float_mult(a.data(), b.data(), c.data(), kLen);
        benchmark::DoNotOptimize(c.data());
    }
}
BENCHMARK(BM_FloatMult);

// Peers: the plain loops the lane versions replace.
void BM_FloatMultScalarLoop(benchmark::State &state)
{
    std::vector<float> a = floats(), b = floats(), c(kLen);
    for (auto _ : state) {
        const float *pa = a.data(), *pb = b.data();
        float *pc = c.data();
        // Hides the pointer's origin from the compiler, which could otherwise work out the loop
        // once and reuse the result.
        benchmark::DoNotOptimize(pa);
        for (int i = 0; i < kLen; ++i)
            pc[i] = pa[i] * pb[i];
        benchmark::DoNotOptimize(pc);
    }
}
BENCHMARK(BM_FloatMultScalarLoop);

void BM_ShortEnergy(benchmark::State &state)
{
    std::vector<short> a = shorts();
    for (auto _ : state)
        benchmark::DoNotOptimize(ysp_short_energy(a.data(), kLen));
}
BENCHMARK(BM_ShortEnergy);

void BM_ShortEnergyScalarLoop(benchmark::State &state)
{
    std::vector<short> a = shorts();
    for (auto _ : state) {
        const short *p = a.data();
        benchmark::DoNotOptimize(p);
        // The square is taken in int, where even -32768 fits as 1073741824. The sum of 1024 such
        // squares would not fit, hence the float total.
        float s = 0.0f;
        for (int i = 0; i < kLen; ++i)
            s += (float)((int)p[i] * (int)p[i]);
        // Dividing by the length makes this a mean square rather than a sum.
        benchmark::DoNotOptimize(s / kLen);
    }
}
BENCHMARK(BM_ShortEnergyScalarLoop);

} // namespace
