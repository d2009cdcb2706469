#include <benchmark/benchmark.h>

#include <complex>
#include <random>
#include <vector>

#include "tests/support/lapack.h"
#include "tests/ysp/bfio/mask_bf_naive.h"
#include "ysp/bfio/mask_bf.h"

namespace
{

/* A frame of Gaussian spectra with a speech mask that alternates between
 * speech-like and noise-like frames. */
struct Frames {
    int nmic, nbin;
    std::vector<std::vector<ysp_complex_t>> x;
    std::vector<ysp_complex_t *> rows;
    std::vector<std::vector<float>> smask, nmask;

    Frames(int nmic_, int nbin_)
        : nmic(nmic_), nbin(nbin_), x(nmic_, std::vector<ysp_complex_t>(nbin_))
    {
        std::mt19937 rng(3);
        std::normal_distribution<float> g;
        std::uniform_real_distribution<float> u;
        for (auto &r : x) {
            for (auto &c : r)
                c = {g(rng), g(rng)};
            rows.push_back(r.data());
        }
        for (int f = 0; f < 2; ++f) {
            smask.emplace_back(nbin);
            nmask.emplace_back(nbin);
            for (int k = 0; k < nbin; ++k) {
                smask[f][k] = f ? 0.05f * u(rng) : u(rng);
                nmask[f][k] = 1 - smask[f][k];
            }
        }
    }
};

struct Object {
    ysp_mask_bf_cfg_t cfg;
    ysp_mask_bf_t *mb;
    explicit Object(int nmic, int update_w_cnt = 1, bool gev = false)
    {
        ysp_mask_bf_cfg_init(&cfg);
        cfg.update_w_cnt = update_w_cnt;
        cfg.use_mvdr = !gev;
        cfg.use_gev = gev;
        ysp_mask_bf_cfg_set_channel(&cfg, nmic);
        ysp_mask_bf_cfg_update(&cfg);
        mb = ysp_mask_bf_new(&cfg);
    }
    ~Object()
    {
        ysp_mask_bf_delete(mb);
        ysp_mask_bf_cfg_clean(&cfg);
    }
};

// The statistics step of one frame (band powers, entropy per microphone,
// classification, reference choice), wins 1024.
void BM_MaskBfStats(benchmark::State &state)
{
    const int nmic = (int)state.range(0);
    Object o(nmic);
    Frames fr(nmic, o.cfg.nbin);
    int f = 0;
    for (auto _ : state) {
        std::copy(fr.smask[f].begin(), fr.smask[f].end(), o.mb->smask);
        std::copy(fr.nmask[f].begin(), fr.nmask[f].end(), o.mb->nmask);
        ysp_mask_bf_update(o.mb, fr.rows.data(), 1);
        benchmark::DoNotOptimize(o.mb->refchannel);
        f ^= 1;
    }
}
BENCHMARK(BM_MaskBfStats)->Arg(4)->Arg(8);

// Peer: the same step transcribed naively in double precision.
void BM_MaskBfStatsNaiveDouble(benchmark::State &state)
{
    const int nmic = (int)state.range(0);
    Object o(nmic);
    Frames fr(nmic, o.cfg.nbin);
    mask_bf_naive::Stats s(o.cfg.wins, nmic, o.cfg.low_bin, o.cfg.high_bin, o.cfg.en_low_bin,
                           o.cfg.en_high_bin);
    std::vector<const std::complex<float> *> x;
    for (auto *r : fr.rows)
        x.push_back(reinterpret_cast<const std::complex<float> *>(r));
    int f = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(s.frame(x.data(), fr.smask[f].data(), fr.nmask[f].data()));
        f ^= 1;
    }
}
BENCHMARK(BM_MaskBfStatsNaiveDouble)->Arg(4)->Arg(8);

// The whole feed per frame, wins 1024 (hop 32 ms at 16 kHz): args are
// microphones, update_w_cnt and the rule (0 MVDR, 1 GEV).
void BM_MaskBfFeed(benchmark::State &state)
{
    const int nmic = (int)state.range(0);
    Object o(nmic, (int)state.range(1), state.range(2) != 0);
    Frames fr(nmic, o.cfg.nbin);
    int f = 0;
    for (int warm = 0; warm < 4; ++warm, f ^= 1) // past frame 1's special case
        ysp_mask_bf_feed(o.mb, fr.rows.data(), fr.smask[f].data(), nullptr, nullptr, 1);
    for (auto _ : state) {
        ysp_mask_bf_feed(o.mb, fr.rows.data(), fr.smask[f].data(), nullptr, nullptr, 1);
        benchmark::DoNotOptimize(o.mb->out);
        f ^= 1;
    }
}
BENCHMARK(BM_MaskBfFeed)->ArgsProduct({{4, 8}, {1, 4}, {0, 1}});

/* Loaded noise matrices and steering vectors of every bin after a few frames. */
struct Solves {
    Object o;
    Solves(int nmic) : o(nmic)
    {
        Frames fr(nmic, o.cfg.nbin);
        for (int f = 0; f < 6; ++f)
            ysp_mask_bf_feed(o.mb, fr.rows.data(), fr.smask[f % 2].data(), nullptr, nullptr, 1);
    }
};

// The MVDR weight solve of all 513 bins.
void BM_MaskBfMvdrSolve(benchmark::State &state)
{
    Solves s((int)state.range(0));
    for (auto _ : state)
        for (int k = 0; k < s.o.cfg.nbin; ++k)
            benchmark::DoNotOptimize(ysp_mask_bf_update_mvdr_w(s.o.mb, k));
}
BENCHMARK(BM_MaskBfMvdrSolve)->Arg(4)->Arg(8);

// Peer: LAPACK's zgesv_ on the same loaded matrices and right-hand sides,
// with the same copy-in of the single-precision data and normalisation.
void BM_MaskBfMvdrSolveZgesv(benchmark::State &state)
{
    const int n = (int)state.range(0);
    Solves s(n);
    ysp_mask_bf_t *mb = s.o.mb;
    std::vector<std::complex<double>> a(n * n), b(n);
    std::vector<int> ipiv(n);
    const int one = 1;
    for (auto _ : state) {
        for (int k = 0; k < s.o.cfg.nbin; ++k) {
            const ysp_complex_t *nc = mb->ncov[k], *v = mb->ovec[k];
            float t = 0;
            for (int i = 0; i < n; ++i)
                t += nc[i * n + i].a;
            const float lambda = s.o.cfg.reg * t + s.o.cfg.eps;
            for (int i = 0; i < n; ++i) {
                for (int j = 0; j < n; ++j) // column-major
                    a[j * n + i] = {nc[i * n + j].a + (i == j ? lambda : 0.0f), nc[i * n + j].b};
                b[i] = {v[i].a, v[i].b};
            }
            int info = 0;
            zgesv_(&n, &one, a.data(), &n, ipiv.data(), b.data(), &n, &info);
            double sr = 0;
            for (int i = 0; i < n; ++i)
                sr += v[i].a * b[i].real() + v[i].b * b[i].imag();
            for (int i = 0; i < n; ++i)
                mb->w[k][i] = {(float)(b[i].real() / sr), (float)(b[i].imag() / sr)};
        }
        benchmark::DoNotOptimize(mb->w);
    }
}
BENCHMARK(BM_MaskBfMvdrSolveZgesv)->Arg(4)->Arg(8);

} // namespace
