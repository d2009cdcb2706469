#include "ysp/bfio/bf.h"
#include "ysp/bfio/covm.h"
#include "ysp/core/rowarray.h"

#include "tests/support/lapack.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <complex>
#include <random>
#include <string>
#include <vector>

/* The beamformer's per-bin MVDR update beside LAPACK's general solver on the
 * same system, its GEV update beside LAPACK's generalised Hermitian solver on
 * the same pair, and one whole frame of the engines' calling order against
 * the 16 ms hop. */

namespace
{

using cd = std::complex<double>;
constexpr int kBins = 16; /* distinct systems cycled through */

/* A parsed-free configuration: n microphones on a 5 cm circle. */
struct Cfg {
    ysp_bf_cfg_t c;
    Cfg(int n, const char *rule)
    {
        ysp_bf_cfg_init(&c);
        c.mic = ysp_float_new_p2(n, 3);
        for (int m = 0; m < n; ++m) {
            c.mic[m][0] = (float)(0.05 * std::cos(2 * M_PI * m / n));
            c.mic[m][1] = (float)(0.05 * std::sin(2 * M_PI * m / n));
        }
        c.nmic = c.nmic_pos = n;
        c.use_mvdr = std::string(rule) == "mvdr";
        c.use_gev = std::string(rule) == "gev";
    }
    ~Cfg() { ysp_bf_cfg_clean(&c); }
};

/* kBins Hermitian positive definite n x n matrices, noise-like (shift 1) or
 * speech-like (shift 0.1). */
std::vector<ysp_complex_t> covs(int n, unsigned seed, float shift)
{
    std::mt19937 rng(seed);
    std::normal_distribution<float> g;
    std::vector<ysp_complex_t> all((size_t)kBins * n * n);
    std::vector<ysp_complex_t> b((size_t)n * n);
    for (int q = 0; q < kBins; ++q) {
        for (auto &v : b)
            v = {g(rng), g(rng)};
        ysp_complex_t *a = &all[(size_t)q * n * n];
        for (int i = 0; i < n; ++i)
            for (int j = 0; j < n; ++j) {
                float re = 0, im = 0;
                for (int l = 0; l < n; ++l) {
                    const ysp_complex_t x = b[i * n + l], y = b[j * n + l];
                    re += x.a * y.a + x.b * y.b;
                    im += x.b * y.a - x.a * y.b;
                }
                a[i * n + j] = {re / n + (i == j ? shift : 0.0f), i == j ? 0.0f : im / n};
            }
    }
    return all;
}

/* A beamformer whose bins 0 .. kBins-1 hold the test systems. */
ysp_bf_t *loaded(Cfg &cfg, int n)
{
    ysp_bf_t *bf = ysp_bf_new(&cfg.c, 2 * kBins);
    ysp_bf_update_ovec(bf, 30.0f, 0.0f);
    ysp_bf_init_w(bf);
    const auto rn = covs(n, 1, 1.0f), rs = covs(n, 2, 0.1f);
    for (int k = 0; k < kBins; ++k)
        for (int p = 0; p < n * n; ++p) {
            bf->ncov[k][p] = rn[(size_t)k * n * n + p];
            if (bf->scov)
                bf->scov[k][p] = rs[(size_t)k * n * n + p];
        }
    return bf;
}

void widen(const ysp_complex_t *m, int n, cd *a)
{
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j)
            a[i + (size_t)j * n] = cd(m[i * n + j].a, m[i * n + j].b);
}

/* One bin's weight update by the rule, cycling through the systems. */
void BM_BfUpdate(benchmark::State &state, const char *rule)
{
    const int n = (int)state.range(0);
    Cfg cfg(n, rule);
    ysp_bf_t *bf = loaded(cfg, n);
    int k = 0;
    for (auto _ : state) {
        ysp_bf_update_w(bf, k);
        benchmark::ClobberMemory();
        k = (k + 1) % kBins;
    }
    ysp_bf_delete(bf);
}
BENCHMARK_CAPTURE(BM_BfUpdate, mvdr, "mvdr")->Arg(4)->Arg(8);
BENCHMARK_CAPTURE(BM_BfUpdate, gev, "gev")->Arg(4)->Arg(8);

/* The same solve and normalisation through zgesv_, widened as ours is. */
void BM_LapackZgesvMvdr(benchmark::State &state)
{
    int n = (int)state.range(0), one = 1, info = 0;
    Cfg cfg(n, "mvdr");
    ysp_bf_t *bf = loaded(cfg, n);
    std::vector<cd> a((size_t)n * n), v(n);
    std::vector<int> ipiv(n);
    std::vector<ysp_complex_t> w(n);
    int k = 0;
    for (auto _ : state) {
        widen(bf->ncov[k], n, a.data());
        for (int i = 0; i < n; ++i)
            v[i] = cd(bf->ovec[k][i].a, bf->ovec[k][i].b);
        zgesv_(&n, &one, a.data(), &n, ipiv.data(), v.data(), &n, &info);
        double s = 0.0;
        for (int i = 0; i < n; ++i)
            s += bf->ovec[k][i].a * v[i].real() + bf->ovec[k][i].b * v[i].imag();
        for (int i = 0; i < n; ++i)
            w[i] = {(float)(v[i].real() / s), (float)(v[i].imag() / s)};
        benchmark::DoNotOptimize(w.data());
        benchmark::ClobberMemory();
        k = (k + 1) % kBins;
    }
    ysp_bf_delete(bf);
}
BENCHMARK(BM_LapackZgesvMvdr)->Arg(4)->Arg(8);

/* Rs u = lambda Rn u on the same pair, workspace sized once. */
void BM_LapackZhegv(benchmark::State &state)
{
    int n = (int)state.range(0), itype = 1, info = 0, lwork = -1;
    Cfg cfg(n, "gev");
    ysp_bf_t *bf = loaded(cfg, n);
    std::vector<cd> a((size_t)n * n), b((size_t)n * n);
    std::vector<double> lambda(n), rwork(3 * n - 2);
    cd query;
    zhegv_(&itype, "V", "U", &n, a.data(), &n, b.data(), &n, lambda.data(), &query, &lwork, rwork.data(), &info,
           1, 1);
    lwork = (int)query.real();
    std::vector<cd> work(lwork);
    int k = 0;
    for (auto _ : state) {
        widen(bf->scov[k], n, a.data());
        widen(bf->ncov[k], n, b.data());
        zhegv_(&itype, "V", "U", &n, a.data(), &n, b.data(), &n, lambda.data(), work.data(), &lwork, rwork.data(),
               &info, 1, 1);
        benchmark::DoNotOptimize(info);
        benchmark::ClobberMemory();
        k = (k + 1) % kBins;
    }
    ysp_bf_delete(bf);
}
BENCHMARK(BM_LapackZhegv)->Arg(4)->Arg(8);

/* 257 bins x 8 microphones, MVDR, estimator in recursive mode with a speech
 * side: feeds, take-overs, weight update and output of every bin. The
 * "x_realtime" counter is 16 ms of audio over the time one frame takes. */
void BM_BfFrameMvdr(benchmark::State &state)
{
    constexpr int kMics = 8, kWins = 512, kFrames = 8;
    Cfg cfg(kMics, "mvdr");
    ysp_bf_t *bf = ysp_bf_new(&cfg.c, kWins);
    ysp_covm_cfg_t ccfg;
    ysp_covm_cfg_init(&ccfg);
    ccfg.use_scov = 1;
    ccfg.use_covhist = 0;
    ysp_covm_t *covm = ysp_covm_new(&ccfg, bf->nbin, kMics);
    ysp_bf_update_ovec(bf, 30.0f, 0.0f);
    ysp_bf_init_w(bf);
    std::mt19937 rng(3);
    std::normal_distribution<float> g;
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    /* kFrames frames of spectra and masks, cycled. */
    std::vector<ysp_complex_t> x((size_t)kFrames * bf->nbin * kMics);
    std::vector<float> mask((size_t)kFrames * bf->nbin);
    for (auto &v : x)
        v = {g(rng), g(rng)};
    for (auto &m : mask)
        m = u(rng);
    std::vector<ysp_complex_t> out(bf->nbin);
    int f = 0;
    for (auto _ : state) {
        for (int k = 0; k < bf->nbin; ++k) {
            const ysp_complex_t *xk = &x[((size_t)f * bf->nbin + k) * kMics];
            const float m = mask[(size_t)f * bf->nbin + k];
            ysp_complex_t xn[kMics], xs[kMics];
            for (int i = 0; i < kMics; ++i) {
                xn[i] = {(1.0f - m) * xk[i].a, (1.0f - m) * xk[i].b};
                xs[i] = {m * xk[i].a, m * xk[i].b};
            }
            if (ysp_covm_feed_fft3(covm, xn, k, 1))
                ysp_bf_update_ncov(bf, covm->ncov, k);
            if (ysp_covm_feed_fft3(covm, xs, k, 0)) {
                ysp_bf_update_scov(bf, covm->scov, k);
                ysp_bf_update_w(bf, k);
            }
            ysp_bf_output_fft_k(bf, xk, &out[k], k);
        }
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
        f = (f + 1) % kFrames;
    }
    state.counters["x_realtime"] = benchmark::Counter((double)state.iterations() * 0.016, benchmark::Counter::kIsRate);
    ysp_covm_delete(covm);
    ysp_bf_delete(bf);
}
BENCHMARK(BM_BfFrameMvdr);

} // namespace
