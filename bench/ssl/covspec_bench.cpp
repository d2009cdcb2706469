/*
 * Times two stages of direction scoring over kGrid azimuths: filling the per-direction tables, and
 * turning one covariance matrix per bin into a score per direction. The start benchmarks create
 * and delete their object inside the timed loop, while the scoring benchmarks prepare steering and
 * covariances beforehand and time only the bin and grid loops. Peers redo the work by a plainer
 * route, one solving a linear system per point and bin, the other using a BLAS matrix product.
 * Everything takes the microphone layout from Ring, whose argument is the benchmark's Arg.
 */
#include <benchmark/benchmark.h>
#include <cblas.h>

#include <cmath>
#include <complex>
#include <random>
#include <vector>

#include "bench/ssl/window.h"
#include "tests/ysp/ssl/zds_direct.h"
#include "ysp/core/complex_solver.h"
#include "ysp/ssl/covspec.h"

/* The superdirective starts of a 360-point grid over 159 bins, with the scan
 * sum built once per bin, beside a per-point build of the same tables; and
 * one window's covariance scoring (158 bins x 360 points) beside the
 * reference BLAS computing the same quadratic forms. */

namespace {

using namespace sslbench;

void BM_zdsspec_start(benchmark::State &state)
{
    Ring r((int)state.range(0));
    int n = (int)r.mic.size();
    for (auto _ : state) {
        // A new object per iteration is needed because a start leaves state behind that later
        // starts reuse. Kept outside the loop, the object would carry the scan sum over and the
        // one-time cost per bin would drop out of the result. Allocation and deletion are
        // therefore part of the measured time.
        ysp_zdsspec_t *s = ysp_zdsspec_new(kNbin, n, kGrid);
        for (int g = 0; g < kGrid; ++g)
            ysp_zdsspec_start(s, r.mic.data(), kRate, g, kSpeed, (float)g, 0.0f, 0.5f, 0);
        benchmark::DoNotOptimize(s->w[kGrid - 1][80][0]);
        ysp_zdsspec_delete(s);
    }
}

void BM_zdswspec_start(benchmark::State &state)
{
    Ring r((int)state.range(0));
    int n = (int)r.mic.size();
    for (auto _ : state) {
        ysp_zdswspec_t *s = ysp_zdswspec_new(kNbin, n, kGrid);
        for (int g = 0; g < kGrid; ++g)
            ysp_zdswspec_start(s, r.mic.data(), kRate, g, kSpeed, (float)g, 0.0f, 0.5f, 0);
        // Reading one entry of the last direction keeps the result observable before the object is
        // deleted.
        benchmark::DoNotOptimize(s->u[kGrid - 1][80]);
        ysp_zdswspec_delete(s);
    }
}

/* Peer: the scan sum rebuilt for every grid point and bin, as a start
 * without the cache does. */
void BM_zds_per_point(benchmark::State &state)
{
    Ring r((int)state.range(0));
    int n = (int)r.mic.size();
    // One grid point is enough here, since the object only serves the helper calls and the tables
    // of the solution live in the local vectors.
    ysp_zdsspec_t *any = ysp_zdsspec_new(kNbin, n, 1);
    std::vector<float> tau(n);
    std::vector<ysp_complex_t> S, a(n), w(n);
    // This is as many doubles as an n x (n + 1) complex matrix holds, for example 40 for n = 4.
    std::vector<double> work(n * (n + 1) * 2);
    for (auto _ : state) {
        for (int g = 0; g < kGrid; ++g)
            for (int k = 1; k < kNbin - 1; ++k) {
                // S starts out empty and is filled by this call, so it has to come before S.data()
                // is handed to the solver. The steering vector in a must be ready by then too.
                ssltest::zds_scan_direct(any, r.mic.data(), n, kRate, kSpeed, k, 0.5f, 0, S);
                ysp_zdsspec_flush_ovec(any, a.data(), r.mic.data(), kRate, kSpeed, (float)g, k, tau.data());
                ysp_complex_guass_elimination_p1(S.data(), a.data(), work.data(), n, w.data());
                benchmark::DoNotOptimize(w.data());
            }
    }
    ysp_zdsspec_delete(any);
}

// The functions are template arguments, so one body times any spectrum type whose new, start and
// flush calls share these signatures, and each call is bound at compile time.
template <class T, T *(*New)(int, int, int), int (*Start)(T *, float **, int, int, float, float, float),
          float (*Flush)(T *, float **, ysp_complex_t **, ysp_complex_t *, ysp_complex_t *, int, int, float, float)>
void BM_flush(benchmark::State &state)
{
    Ring r((int)state.range(0));
    Window win((int)r.mic.size());
    T *s = New(kNbin, win.n, kGrid);
    // Each direction must be started before the timed loop scores it.
    for (int g = 0; g < kGrid; ++g)
        Start(s, r.mic.data(), kRate, g, kSpeed, (float)g, 0.0f);
    std::vector<float> out(kGrid);
    for (auto _ : state) {
        // The scores of one bin overwrite those of the bin before, so out ends with the last bin
        // only. The loop measures scoring without any summing over bins.
        for (int k = 1; k < kNbin - 2; ++k)
            for (int g = 0; g < kGrid; ++g)
                out[g] = Flush(s, nullptr, nullptr, win.R[k].data(), win.Ri[k].data(), k, g, 0, win.p0[k]);
        benchmark::DoNotOptimize(out.data());
    }
}

void BM_dswspec_flush_array(benchmark::State &state)
{
    Ring r((int)state.range(0));
    Window win((int)r.mic.size());
    ysp_dswspec_t *s = ysp_dswspec_new(kNbin, win.n, kGrid);
    for (int g = 0; g < kGrid; ++g)
        ysp_dswspec_start(s, r.mic.data(), kRate, g, kSpeed, (float)g, 0.0f);
    std::vector<float> out(kGrid);
    for (auto _ : state) {
        // One call scores all kGrid directions of the bin, replacing the inner loop of BM_flush.
        // The inverse covariance is not passed.
        for (int k = 1; k < kNbin - 2; ++k)
            ysp_dswspec_flush_spec_k2(s, nullptr, nullptr, win.R[k].data(), nullptr, k, kGrid, out.data(), 0,
                                      win.p0[k]);
        benchmark::DoNotOptimize(out.data());
    }
    ysp_dswspec_delete(s);
}

/* Peer: per bin T = R A with cblas_cgemm (A the n x 360 steering matrix),
 * then the 360 column products Re(a^H t) and the same output ratio. */
void BM_cblas_cgemm(benchmark::State &state)
{
    Ring r((int)state.range(0));
    Window win((int)r.mic.size());
    int n = win.n;
    ysp_dsspec_t *s = ysp_dsspec_new(kNbin, n, kGrid);
    for (int g = 0; g < kGrid; ++g)
        ysp_dsspec_start(s, r.mic.data(), kRate, g, kSpeed, (float)g, 0.0f);
    std::vector<std::vector<std::complex<float>>> A(kNbin, std::vector<std::complex<float>>((size_t)n * kGrid));
    // The steering is rearranged from direction, bin, microphone into one matrix per bin with a
    // row per microphone and a column per direction. With 360 directions, microphone 2 and
    // direction 5 land at 2 * 360 + 5 = 725. This happens outside the timed loop.
    for (int k = 0; k < kNbin; ++k)
        for (int m = 0; m < n; ++m)
            for (int g = 0; g < kGrid; ++g)
                A[k][(size_t)m * kGrid + g] = {s->steer[g][k][m].a, s->steer[g][k][m].b};
    std::vector<std::complex<float>> T((size_t)n * kGrid);
    std::vector<float> out(kGrid);
    const std::complex<float> one(1, 0), zero(0, 0);
    // Dividing by n squared turns a^H R a into the output power of weights a / n. For n = 4,
    // unit-modulus steering and R the identity, the sum is 4 and the power 4 / 16 = 0.25.
    float N = (float)(n * n);
    for (auto _ : state) {
        for (int k = 1; k < kNbin - 2; ++k) {
            cblas_cgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, n, kGrid, n, &one, win.R[k].data(), n,
                        A[k].data(), kGrid, &zero, T.data(), kGrid);
            for (int g = 0; g < kGrid; ++g) {
                float S = 0;
                for (int m = 0; m < n; ++m) {
                    const std::complex<float> &a = A[k][(size_t)m * kGrid + g], &t = T[(size_t)m * kGrid + g];
                    // This is the real part of conj(a) * t. For a Hermitian R the imaginary parts
                    // cancel over the sum, so they are not computed.
                    S += a.real() * t.real() + a.imag() * t.imag();
                }
                float P = S / N, d = win.p0[k] - P;
                // The score is output power over the remainder of the bin's power: p0 = 1 and P =
                // 0.25 give 0.25 / 0.75 = 0.33. When the remainder is below 1e-6, or negative
                // through rounding, the fixed factor replaces the division and keeps the score
                // finite.
                out[g] = (double)d < 1e-6 ? P * 1000000.0f : P / d;
            }
        }
        benchmark::DoNotOptimize(out.data());
    }
    ysp_dsspec_delete(s);
}

} // namespace

// The iteration count is fixed, so the library does not repeat these slow builds until its usual
// minimum time is reached.
BENCHMARK(BM_zdsspec_start)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_zdswspec_start)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_zds_per_point)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_flush<ysp_mvdrspec_t, ysp_mvdrspec_new, ysp_mvdrspec_start, ysp_mvdrspec_flush_spec_k>)
    ->Name("BM_mvdrspec_flush")->Arg(8)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_flush<ysp_dsspec_t, ysp_dsspec_new, ysp_dsspec_start, ysp_dsspec_flush_spec_k>)
    ->Name("BM_dsspec_flush")->Arg(8)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_dswspec_flush_array)->Arg(8)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_cblas_cgemm)->Arg(8)->Unit(benchmark::kMicrosecond);
