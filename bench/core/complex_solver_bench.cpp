/*
 * Times the library's complex inversion and its two elimination solvers against LAPACK in double
 * precision, for sizes 2 to 8. Both sides start from the same seeded matrices, which are built,
 * and for LAPACK widened, before the timed loops. Only speed is measured: no result is compared
 * with its peer.
 */
#include "ysp/core/complex_solver.h"

#include "tests/support/lapack.h"

#include <benchmark/benchmark.h>

#include <complex>
#include <random>
#include <vector>

using zd = std::complex<double>;

namespace {

/* A covariance-like matrix: random plus a strong diagonal. */
std::vector<ysp_complex_t> matrix(int n, unsigned seed)
{
    std::mt19937 rng(seed);
    std::normal_distribution<float> g;
    std::vector<ysp_complex_t> m(n * n);
    for (auto &z : m)
        z = {g(rng), g(rng)};
    // Raises the real part of the diagonal by n, so it grows with the number of other terms in a
    // row. Nothing makes the matrix Hermitian.
    for (int i = 0; i < n; ++i)
        m[i * n + i].a += (float)n;
    return m;
}

// Widening float to double is exact, so LAPACK gets the very same values.
std::vector<zd> widen(const std::vector<ysp_complex_t> &m)
{
    std::vector<zd> out(m.size());
    for (size_t i = 0; i < m.size(); ++i)
        out[i] = {m[i].a, m[i].b};
    return out;
}

void BM_Invx4(benchmark::State &state)
{
    const int n = (int)state.range(0), flag = (int)state.range(1);
    const auto a = matrix(n, 1);
    // Scratch for two n by n complex matrices, counted in doubles: 64 for n = 4.
    std::vector<double> work(4 * n * n);
    std::vector<ysp_complex_t> out(n * n);
    for (auto _ : state) {
        benchmark::DoNotOptimize(ysp_complex_invx4(a.data(), work.data(), n, out.data(), flag));
        // Makes the compiler treat the output array as read, so the writes to it cannot be
        // dropped.
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_Invx4)->ArgsProduct({{2, 4, 6, 8}, {0, 1}});

void BM_GaussP1(benchmark::State &state)
{
    const int n = (int)state.range(0);
    // Here b is a single value, which the right-hand side repeats n times.
    const auto a = matrix(n, 1), b = matrix(1, 2);
    std::vector<ysp_complex_t> rhs(n, b[0]), x(n);
    // Scratch for n rows of n + 1 complex values, the matrix with one right-hand side beside it:
    // 40 doubles for n = 4.
    std::vector<double> work(2 * n * (n + 1));
    for (auto _ : state) {
        benchmark::DoNotOptimize(ysp_complex_guass_elimination_p1(a.data(), rhs.data(), work.data(), n, x.data()));
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_GaussP1)->Arg(2)->Arg(4)->Arg(6)->Arg(8);

void BM_GaussP2(benchmark::State &state)
{
    const int n = (int)state.range(0);
    // A full n by n right-hand side, so this solves for n columns at once and needs the scratch of
    // two matrices.
    const auto a = matrix(n, 1), b = matrix(n, 2);
    std::vector<ysp_complex_t> x(n * n);
    std::vector<double> work(4 * n * n);
    for (auto _ : state) {
        benchmark::DoNotOptimize(ysp_complex_guass_elimination_p2(a.data(), b.data(), work.data(), n, x.data()));
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_GaussP2)->Arg(2)->Arg(4)->Arg(6)->Arg(8);

// The peers: LAPACK in double, including the copy the factorisation destroys.
void BM_LapackInverse(benchmark::State &state)
{
    int n = (int)state.range(0), info = 0, lwork = 64 * n;
    const auto a = widen(matrix(n, 1));
    std::vector<zd> m(n * n), work(lwork);
    std::vector<int> ipiv(n);
    for (auto _ : state) {
        // zgetrf_ factors in place and zgetri_ then overwrites the factors with the inverse, so
        // each round starts from a fresh copy. The sizes match, so the assignment reuses the
        // storage.
        m = a;
        zgetrf_(&n, &n, m.data(), &n, ipiv.data(), &info);
        zgetri_(&n, m.data(), &n, ipiv.data(), work.data(), &lwork, &info);
        benchmark::DoNotOptimize(m.data());
    }
}
BENCHMARK(BM_LapackInverse)->Arg(2)->Arg(4)->Arg(6)->Arg(8);

void BM_LapackSolve(benchmark::State &state)
{
    int n = (int)state.range(0), nrhs = (int)state.range(1), info = 0;
    const auto a = widen(matrix(n, 1)), b = widen(matrix(n, 2));
    std::vector<zd> m(n * n), x(n * nrhs);
    std::vector<int> ipiv(n);
    for (auto _ : state) {
        m = a;
        // zgesv_ takes the right-hand sides in x and leaves the solution there, so x is refilled
        // too. b holds n columns, which means nrhs must not exceed n.
        std::copy(b.begin(), b.begin() + n * nrhs, x.begin());
        zgesv_(&n, &nrhs, m.data(), &n, ipiv.data(), x.data(), &n, &info);
        benchmark::DoNotOptimize(x.data());
    }
}
// nrhs 1 is the peer of p1, nrhs n of p2.
BENCHMARK(BM_LapackSolve)->Args({2, 1})->Args({4, 1})->Args({6, 1})->Args({8, 1})->Args({2, 2})->Args({4, 4})
    ->Args({6, 6})->Args({8, 8});

} // namespace
