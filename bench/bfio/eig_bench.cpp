/*
 * Times three ways of decomposing small Hermitian matrices: the principal vector alone, all sorted
 * pairs, and LAPACK's zheev_. Each benchmark builds its inputs with hermitian() before the timed
 * loop, then steps through them one per iteration, so a result is an average over several
 * matrices. The generator's seed is fixed, so runs with equal n see identical matrices and their
 * times can be compared directly.
 */
#include "ysp/bfio/eig.h"

#include "tests/support/lapack.h"

#include <benchmark/benchmark.h>

#include <complex>
#include <random>
#include <vector>

/* The solver's principal vector and sorted pairs beside LAPACK's Hermitian
 * solver (eigenvalues and vectors) on the same covariance-like matrices. */

namespace
{

constexpr int kMatrices = 16;

/* kMatrices Hermitian n x n matrices, one after the other. */
std::vector<ysp_complex_t> hermitian(int n)
{
    std::mt19937 rng(2);
    std::normal_distribution<float> g;
    std::vector<ysp_complex_t> m((size_t)kMatrices * n * n);
    for (int q = 0; q < kMatrices; ++q) {
        ysp_complex_t *a = &m[(size_t)q * n * n];
        for (int i = 0; i < n; ++i) {
            // The real diagonal is centred on n, about 4 for a 4 x 4 matrix, while the
            // off-diagonal parts have unit variance.
            a[i * n + i] = {g(rng) + (float)n, 0.0f};
            for (int j = i + 1; j < n; ++j) {
                // Only the upper triangle is drawn; the lower one is its conjugate, which makes
                // the matrix Hermitian exactly and not just up to rounding.
                a[i * n + j] = {g(rng), g(rng)};
                a[j * n + i] = {a[i * n + j].a, -a[i * n + j].b};
            }
        }
    }
    return m;
}

void BM_EigMaxfv(benchmark::State &state)
{
    const int n = (int)state.range(0);
    ysp_eig_t *eig = ysp_eig_new(n);
    const auto m = hermitian(n);
    std::vector<ysp_complex_t> v(n);
    int q = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(ysp_eig_process_maxfv(eig, &m[(size_t)q * n * n], v.data()));
        benchmark::ClobberMemory();
        q = (q + 1) % kMatrices;
    }
    ysp_eig_delete(eig);
}
BENCHMARK(BM_EigMaxfv)->Arg(4)->Arg(8);

void BM_EigFv2(benchmark::State &state)
{
    const int n = (int)state.range(0);
    ysp_eig_t *eig = ysp_eig_new(n);
    const auto m = hermitian(n);
    std::vector<ysp_complex_t> V((size_t)n * n);
    std::vector<float> lambda(n);
    int q = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(ysp_eig_process_fv2(eig, &m[(size_t)q * n * n], V.data(), lambda.data()));
        benchmark::ClobberMemory();
        q = (q + 1) % kMatrices;
    }
    ysp_eig_delete(eig);
}
BENCHMARK(BM_EigFv2)->Arg(4)->Arg(8);

/* zheev_ with its workspace sized once, the matrix widened as the solver does. */
void BM_LapackZheev(benchmark::State &state)
{
    int n = (int)state.range(0);
    const auto m = hermitian(n);
    std::vector<std::complex<double>> a((size_t)n * n);
    std::vector<double> w(n), rwork(3 * n - 2);
    int lwork = -1, info = 0;
    std::complex<double> query;
    // With lwork = -1 zheev_ computes nothing and only returns the best workspace size in query.
    // The two trailing ones are the hidden Fortran lengths of "V" and "U".
    zheev_("V", "U", &n, a.data(), &n, w.data(), &query, &lwork, rwork.data(), &info, 1, 1);
    lwork = (int)query.real();
    std::vector<std::complex<double>> work(lwork);
    int q = 0;
    for (auto _ : state) {
        const ysp_complex_t *src = &m[(size_t)q * n * n];
        // The refill is part of the timed work: zheev_ overwrites a with the eigenvectors, so each
        // call needs its input again. Row-major src goes into column-major storage, element (i, j)
        // landing at i + j * n.
        for (int i = 0; i < n; ++i)
            for (int j = 0; j < n; ++j)
                a[i + (size_t)j * n] = {src[i * n + j].a, src[i * n + j].b};
        zheev_("V", "U", &n, a.data(), &n, w.data(), work.data(), &lwork, rwork.data(), &info, 1, 1);
        benchmark::DoNotOptimize(info);
        benchmark::ClobberMemory();
        q = (q + 1) % kMatrices;
    }
}
BENCHMARK(BM_LapackZheev)->Arg(4)->Arg(8);

} // namespace
