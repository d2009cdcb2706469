/*
 * Times normalised steered-response scoring of one random spectrum frame, with the directions
 * visited one call at a time, handed over as an array, or computed by a BLAS matrix-vector
 * product. Setup does the untimed work for all three: it places the microphones on a circle,
 * starts every direction, and draws the spectra and their energy per bin. The generator seed is
 * fixed, so for a given microphone count the three score the same data. Scores land in one shared
 * output array that each bin overwrites.
 */
#include <benchmark/benchmark.h>
#include <cblas.h>

#include <cmath>
#include <complex>
#include <random>
#include <vector>

#include "ysp/ssl/gccspec.h"

/* One frame of normalised delay-and-sum scoring at the localiser's defaults:
 * 158 bins x 360 directions, channel-major spectra. The budget is the 10 ms
 * hop of a 320-point frame at 16 kHz. */

namespace {

// The bin range is half open: bins 1 to 158 are scored, which makes 158 of the 161.
const int kNbin = 161, kGrid = 360, kBin0 = 1, kBin1 = 159;

// Owns the scorer s and frees it on destruction. The pointers in xp refer to the rows of x, so x
// must not be resized once they are taken.
struct Setup {
    int nmic;
    ysp_gccspec_t *s;
    std::vector<std::vector<ysp_complex_t>> x;
    std::vector<ysp_complex_t *> xp;
    std::vector<float> power;
    std::vector<float> out;

    explicit Setup(int nmic_) : nmic(nmic_), x(nmic_, std::vector<ysp_complex_t>(kNbin)), power(kNbin), out(kGrid)
    {
        std::vector<std::vector<float>> pos(nmic);
        std::vector<float *> mic;
        for (int m = 0; m < nmic; ++m) {
            // Microphones sit at equal angles on a circle of radius 0.035. With nmic = 4, m = 1
            // gives a quarter turn and the position (0, 0.035, 0).
            double a = 2 * M_PI * m / nmic;
            pos[m] = {(float)(0.035 * cos(a)), (float)(0.035 * sin(a)), 0.0f};
            mic.push_back(pos[m].data());
        }
        s = ysp_gccspec_new(kNbin, nmic, kGrid);
        for (int g = 0; g < kGrid; ++g)
            ysp_gccspec_start(s, mic.data(), 16000, g, 340.0f, (float)g, 0.0f);
        std::mt19937 rng(3);
        std::normal_distribution<float> n;
        for (int m = 0; m < nmic; ++m) {
            for (int k = 0; k < kNbin; ++k) {
                x[m][k] = {n(rng), n(rng)};
                // Sums the squared magnitude over microphones; power starts at zero from the
                // initialiser list. The scoring calls take this total as their normaliser.
                power[k] += x[m][k].a * x[m][k].a + x[m][k].b * x[m][k].b;
            }
            xp.push_back(x[m].data());
        }
    }
    ~Setup() { ysp_gccspec_delete(s); }
};

void BM_gccspec_per_bin(benchmark::State &state)
{
    Setup st((int)state.range(0));
    for (auto _ : state) {
        for (int k = kBin0; k < kBin1; ++k)
            for (int g = 0; g < kGrid; ++g)
                st.out[g] = ysp_gccspec_flush_spec_k(st.s, nullptr, st.xp.data(), nullptr, nullptr, k, g,
                                                     st.power[k], 0);
        benchmark::DoNotOptimize(st.out.data());
        // Forces the writes to out to count as visible, so the work on earlier bins is not dropped
        // because later bins overwrite it.
        benchmark::ClobberMemory();
    }
}

void BM_gccspec_array(benchmark::State &state)
{
    Setup st((int)state.range(0));
    for (auto _ : state) {
        for (int k = kBin0; k < kBin1; ++k)
            ysp_gccspec_flush_spec_k_2(st.s, nullptr, st.xp.data(), nullptr, nullptr, k, kGrid, st.out.data(),
                                       st.power[k], 0);
        benchmark::DoNotOptimize(st.out.data());
        benchmark::ClobberMemory();
    }
}

/* Peer: all steered responses of a bin as one product y = A^H x with the
 * reference BLAS, A the bin's nmic x 360 steering matrix, then the same
 * normalisation. */
void BM_cblas_cgemv(benchmark::State &state)
{
    Setup st((int)state.range(0));
    int nmic = st.nmic;
    std::vector<std::vector<std::complex<float>>> a(kNbin, std::vector<std::complex<float>>((size_t)nmic * kGrid));
    std::vector<std::vector<std::complex<float>>> xb(kNbin, std::vector<std::complex<float>>(nmic));
    for (int k = 0; k < kNbin; ++k)
        for (int m = 0; m < nmic; ++m) {
            // Spectra are stored by microphone, while the product needs one contiguous vector per
            // bin, so both operands are rearranged before timing starts.
            xb[k][m] = {st.x[m][k].a, st.x[m][k].b};
            for (int g = 0; g < kGrid; ++g)
                a[k][(size_t)m * kGrid + g] = {st.s->steer[g][k][m].a, st.s->steer[g][k][m].b};
        }
    std::vector<std::complex<float>> y(kGrid);
    const std::complex<float> one(1, 0), zero(0, 0);
    for (auto _ : state) {
        for (int k = kBin0; k < kBin1; ++k) {
            // With the conjugate transpose, the nmic x kGrid matrix yields kGrid outputs, y[g]
            // being the sum over m of conj(a[m][g]) * x[m].
            cblas_cgemv(CblasRowMajor, CblasConjTrans, nmic, kGrid, &one, a[k].data(), kGrid, xb[k].data(), 1,
                        &zero, y.data(), 1);
            float inv = 1.0f / st.power[k];
            // Dividing by the bin energy removes the signal level. For four microphones with
            // unit-modulus steering and x equal to the steering vector, |y| squared is 16 and the
            // energy 4, so the score is sqrt(4) = 2.
            for (int g = 0; g < kGrid; ++g)
                st.out[g] = sqrtf(inv * std::norm(y[g]));
        }
        benchmark::DoNotOptimize(st.out.data());
        benchmark::ClobberMemory();
    }
}

} // namespace

BENCHMARK(BM_gccspec_per_bin)->Arg(4)->Arg(8)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_gccspec_array)->Arg(4)->Arg(8)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_cblas_cgemv)->Arg(4)->Arg(8)->Unit(benchmark::kMicrosecond);
