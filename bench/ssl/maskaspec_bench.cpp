/*
 * Times the scoring of every direction at one frequency bin for three kinds of mask-based beam,
 * each paired with a BLAS version of the same formula. Scorer turns a kind into configuration
 * text, builds the scorer from it and starts all directions; the BLAS peers build one too, but
 * only to copy its steering matrix. The matrix benchmarks seed their generators alike and draw in
 * the same order, so a pair works on equal matrices. Steering and input are prepared before the
 * timed loop.
 */
#include <benchmark/benchmark.h>
#include <cblas.h>

#include <cmath>
#include <complex>
#include <random>
#include <string>
#include <vector>

#include "bench/ssl/circle_mics.h"
#include "ysp/core/cfg_file.h"
#include "ysp/ssl/maskaspec.h"

/* Scoring all 360 directions of one bin, against the reference BLAS doing
 * the same quadratic forms: X A by cgemm for the steering matrix A (one
 * column per direction), then the column dot products with A. */

namespace
{

using cf = std::complex<float>;
// kK is the one bin scored throughout; it must stay below kBin, because it indexes the steering
// tables.
const int kGrid = 360, kBin = 257, kK = 100;

enum Kind { kDs, kMvdr, kGcc };

/* A scorer of nmic microphones on a 5 cm circle, all directions started. */
struct Scorer {
    ysp_cfg_file_t *file = nullptr;
    ysp_maskaspec_cfg_t cfg;
    ysp_maskaspec_t *obj = nullptr;

    Scorer(int nmic, Kind kind)
    {
        std::string text = "maskaspec={" + circle_mics(nmic);
        // Delay-and-sum adds no option and so relies on being the default. The GCC case switches
        // it off explicitly, while the MVDR case only adds its own switch.
        text += kind == kMvdr  ? "use_maskmvdr=1;"
                : kind == kGcc ? "use_maskds=0; use_maskgcc=1;"
                               : "";
        text += "}";
        file = ysp_cfg_file_new();
        ysp_cfg_file_feed(file, text.data(), (int)text.size());
        ysp_maskaspec_cfg_init(&cfg);
        // The 9 is the length of "maskaspec" and has to change with the name.
        ysp_maskaspec_cfg_update_local(&cfg, ysp_local_cfg_find_lc(file->main, "maskaspec", 9));
        obj = ysp_maskaspec_new(&cfg, kBin, kGrid);
        for (int g = 0; g < kGrid; ++g)
            ysp_maskaspec_start(obj, g, (float)g, 0);
    }
    ~Scorer()
    {
        // Teardown runs against the order of construction: the scorer goes before the
        // configuration it was built from, and the parsed file goes last.
        ysp_maskaspec_delete(obj);
        ysp_maskaspec_cfg_clean(&cfg);
        ysp_cfg_file_delete(file);
    }

    /* The steering of bin k as an nmic x kGrid row-major matrix. */
    std::vector<cf> steering(int k) const
    {
        const int n = cfg.nmic;
        // MVDR is tried first because its configuration does not switch delay-and-sum off, so
        // testing in the other order could pick the steering of the wrong beam. GCC is the
        // fallback and must exist if the other two are null.
        ysp_complex_t ***steer = obj->maskmvdrspec ? obj->maskmvdrspec->steer
                                 : obj->maskdsspec ? obj->maskdsspec->steer
                                                   : obj->maskgccspec->steer;
        std::vector<cf> a((size_t)n * kGrid);
        // Stored by direction, then bin, then microphone, the steering becomes one row per
        // microphone: m = 1 and g = 10 go to index 370.
        for (int g = 0; g < kGrid; ++g)
            for (int m = 0; m < n; ++m)
                a[(size_t)m * kGrid + g] = {steer[g][k][m].a, steer[g][k][m].b};
        return a;
    }
};

/* B B^H + I, Hermitian positive definite. */
std::vector<cf> random_pd(int n, std::mt19937 &rng)
{
    std::normal_distribution<float> g;
    std::vector<cf> b((size_t)n * n), m((size_t)n * n);
    for (auto &v : b)
        v = {g(rng), g(rng)};
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) {
            // Starting the diagonal at 1 adds the identity. For any nonzero x the form x^H M x is
            // then |B^H x|^2 + |x|^2, which is above zero, so dividing by such a form is well
            // defined.
            cf s = i == j ? 1.0f : 0.0f;
            for (int r = 0; r < n; ++r)
                s += b[i * n + r] * std::conj(b[j * n + r]);
            m[i * n + j] = s;
        }
    return m;
}

// Reinterprets the storage without copying, which relies on ysp_complex_t being laid out as a real
// float followed by an imaginary one. The pointer is valid only as long as the vector.
const ysp_complex_t *yc(const std::vector<cf> &v)
{
    return (const ysp_complex_t *)v.data();
}

template <Kind K> void BM_MaskScoreK2(benchmark::State &state)
{
    const int n = (int)state.range(0);
    Scorer s(n, K);
    std::mt19937 rng(3);
    // S is drawn before N, the order the peers use as well. N is passed for both of the last two
    // matrix arguments, so the MVDR case gets the same matrix that its peer calls invN.
    const std::vector<cf> S = random_pd(n, rng), N = random_pd(n, rng);
    std::vector<cf> x(n);
    for (auto &v : x)
        v = {0.3f, -0.2f};
    std::vector<float> out(kGrid);
    for (auto _ : state) {
        ysp_maskaspec_flush_spec_k2(s.obj, yc(x), yc(S), yc(N), yc(N), kK, kGrid, out.data(), 0.7f);
        benchmark::DoNotOptimize(out.data());
    }
}

/* Re(a_g^H (X A)_g) for every column g. */
void column_forms(const std::vector<cf> &A, const std::vector<cf> &XA, int n, float *out)
{
    // With X Hermitian each form is real, so only the real parts are summed.
    for (int g = 0; g < kGrid; ++g) {
        float acc = 0;
        for (int m = 0; m < n; ++m)
            acc += (std::conj(A[(size_t)m * kGrid + g]) * XA[(size_t)m * kGrid + g]).real();
        out[g] = acc;
    }
}

void BM_CgemmDs(benchmark::State &state)
{
    const int n = (int)state.range(0);
    Scorer s(n, kDs);
    std::mt19937 rng(3);
    const std::vector<cf> S = random_pd(n, rng), N = random_pd(n, rng), A = s.steering(kK);
    std::vector<cf> SA(A.size()), NA(A.size());
    std::vector<float> ps(kGrid), pn(kGrid), out(kGrid);
    const cf one = 1, zero = 0;
    for (auto _ : state) {
        cblas_cgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, n, kGrid, n, &one, S.data(), n,
                    A.data(), kGrid, &zero, SA.data(), kGrid);
        cblas_cgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, n, kGrid, n, &one, N.data(), n,
                    A.data(), kGrid, &zero, NA.data(), kGrid);
        column_forms(A, SA, n, ps.data());
        column_forms(A, NA, n, pn.data());
        // The score is the speech share of the output power times 0.7, the same factor the scorer
        // gets as its last argument. With ps = 3 and pn = 1 it is 3 * 0.7 / 4 = 0.525.
        for (int g = 0; g < kGrid; ++g)
            out[g] = ps[g] * 0.7f / (ps[g] + pn[g]);
        benchmark::DoNotOptimize(out.data());
    }
}

void BM_CgemmMvdr(benchmark::State &state)
{
    const int n = (int)state.range(0);
    Scorer s(n, kMvdr);
    std::mt19937 rng(3);
    const std::vector<cf> S = random_pd(n, rng), invN = random_pd(n, rng), A = s.steering(kK);
    std::vector<cf> U(A.size()), SU(A.size());
    std::vector<float> d(kGrid), ps(kGrid), out(kGrid);
    const cf one = 1, zero = 0;
    for (auto _ : state) {
        cblas_cgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, n, kGrid, n, &one, invN.data(), n,
                    A.data(), kGrid, &zero, U.data(), kGrid);
        column_forms(A, U, n, d.data());
        // Dividing N^-1 a by d = a^H N^-1 a gives the MVDR weights, which pass the look direction
        // with gain 1. U is overwritten in place, so d must be taken first.
        for (int m = 0; m < n; ++m)
            for (int g = 0; g < kGrid; ++g)
                U[(size_t)m * kGrid + g] *= 1.0f / d[g];
        cblas_cgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, n, kGrid, n, &one, S.data(), n,
                    U.data(), kGrid, &zero, SU.data(), kGrid);
        column_forms(U, SU, n, ps.data());
        // The noise power left by these weights is 1 / d, so no second product with the noise
        // matrix is needed. With d = 2 and ps = 1.5 the score is 1.5 * 0.7 / 2 = 0.525.
        for (int g = 0; g < kGrid; ++g)
            out[g] = ps[g] * 0.7f / (1.0f / d[g] + ps[g]);
        benchmark::DoNotOptimize(out.data());
    }
}

void BM_CgemvGcc(benchmark::State &state)
{
    const int n = (int)state.range(0);
    Scorer s(n, kGcc);
    const std::vector<cf> A = s.steering(kK);
    std::vector<cf> x(n, cf(0.3f, -0.2f)), y(kGrid);
    std::vector<float> out(kGrid);
    const cf one = 1, zero = 0;
    for (auto _ : state) {
        cblas_cgemv(CblasRowMajor, CblasConjTrans, n, kGrid, &one, A.data(), kGrid, x.data(), 1,
                    &zero, y.data(), 1);
        // The input energy is summed inside the timed loop because it is part of the score. For n
        // = 4 it is 4 * 0.13 = 0.52.
        float e = 0;
        for (int m = 0; m < n; ++m)
            e += std::norm(x[m]);
        // If every steering entry were 1, four microphones would give |y|^2 = 2.08, and the score
        // would be sqrt(2.08 / 0.52) * 0.7 = 1.4.
        for (int g = 0; g < kGrid; ++g)
            out[g] = (float)(std::sqrt((double)(std::norm(y[g]) / e)) * 0.7);
        benchmark::DoNotOptimize(out.data());
    }
}

} // namespace

// Each scorer is registered next to its BLAS peer, so the two appear on neighbouring lines of the
// report.
BENCHMARK_TEMPLATE(BM_MaskScoreK2, kDs)->Arg(4)->Arg(8);
BENCHMARK(BM_CgemmDs)->Arg(4)->Arg(8);
BENCHMARK_TEMPLATE(BM_MaskScoreK2, kMvdr)->Arg(4)->Arg(8);
BENCHMARK(BM_CgemmMvdr)->Arg(4)->Arg(8);
BENCHMARK_TEMPLATE(BM_MaskScoreK2, kGcc)->Arg(4)->Arg(8);
BENCHMARK(BM_CgemvGcc)->Arg(4)->Arg(8);
