#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "bench/ssl/circle_mics.h"
#include "tests/ysp/ssl/maskwin_oracle.h"
#include "ysp/core/cfg_file.h"
#include "ysp/ssl/maskssl.h"

/* The mask localiser at its defaults (wins 320, band bins 1 .. 158, 360
 * directions): one frame's accumulation, one window's evaluation with its
 * peak picking, and a whole window (50 frames and the evaluation). Peers:
 * the double-precision transcription of the window (LAPACK inverting N for
 * MVDR), over the same 50 frames, and over one frame and no directions for
 * the accumulation. "rt" is how many times the step fits in the time it
 * covers (a frame's 10 ms hop, or the 500 ms of a window); the evaluation
 * alone is set against one hop. */

namespace
{

enum Kind { kDs, kMvdr };

/* A localiser of nmic microphones on a 5 cm circle, with random frames. */
struct Setup {
    ysp_cfg_file_t *file = nullptr;
    ysp_maskssl_cfg_t cfg;
    ysp_maskssl_t *obj = nullptr;
    std::vector<ysp_complex_t> data;
    std::vector<ysp_complex_t *> rows;
    std::vector<float> mask;
    static const int kFrames = 50;

    Setup(int nmic, Kind kind)
    {
        std::string text = "maskssl={maskaspec={" + circle_mics(nmic);
        text += kind == kMvdr ? "use_maskmvdr=1;" : "";
        text += "}}";
        file = ysp_cfg_file_new();
        ysp_cfg_file_feed(file, text.data(), (int)text.size());
        ysp_maskssl_cfg_init(&cfg);
        ysp_maskssl_cfg_update_local(&cfg, ysp_local_cfg_find_lc(file->main, "maskssl", 7));
        ysp_maskssl_cfg_update(&cfg);
        obj = ysp_maskssl_new(&cfg);
        const int nbin = obj->nbin;
        std::mt19937 rng(5);
        std::normal_distribution<float> g;
        std::uniform_real_distribution<float> u(0, 1);
        data.resize((size_t)kFrames * nbin * nmic);
        for (auto &v : data)
            v = {g(rng), g(rng)};
        for (int f = 0; f < kFrames; ++f)
            for (int k = 0; k < nbin; ++k)
                rows.push_back(&data[((size_t)f * nbin + k) * nmic]);
        mask.resize((size_t)kFrames * nbin);
        for (auto &m : mask)
            m = u(rng);
    }
    ~Setup()
    {
        ysp_maskssl_delete(obj);
        ysp_maskssl_cfg_clean(&cfg);
        ysp_cfg_file_delete(file);
    }
    ysp_complex_t **frame(int f) { return &rows[(size_t)f * obj->nbin]; }
    float *mask_at(int f) { return &mask[(size_t)f * obj->nbin]; }
    /* The transcription's view: the array, its directions, the frames. */
    ysp_test::Scene scene() const
    {
        ysp_test::Scene sc;
        for (int m = 0; m < obj->nmic; ++m) {
            const float *p = cfg.maskaspec.mic[m];
            sc.mics.push_back({p[0], p[1], p[2]});
        }
        sc.wins = cfg.wins;
        sc.rate = cfg.rate;
        sc.speed = cfg.maskaspec.speed;
        return sc;
    }
    std::vector<const ysp_test::cfloat *> frames(int n)
    {
        std::vector<const ysp_test::cfloat *> f;
        for (int i = 0; i < n; ++i)
            f.push_back((const ysp_test::cfloat *)frame(i)[0]);
        return f;
    }
    std::vector<const float *> masks(int n)
    {
        std::vector<const float *> m;
        for (int i = 0; i < n; ++i)
            m.push_back(mask_at(i));
        return m;
    }
};

void real_time(benchmark::State &state, double seconds_per_iteration)
{
    state.counters["rt"] = benchmark::Counter(seconds_per_iteration * (double)state.iterations(),
                                              benchmark::Counter::kIsRate);
}

void BM_MasksslFrame(benchmark::State &state)
{
    Setup s((int)state.range(0), kDs);
    int f = 0;
    for (auto _ : state) {
        ysp_maskssl_flush_spec(s.obj, s.frame(f), s.mask_at(f), 0);
        f = (f + 1) % Setup::kFrames;
    }
    benchmark::DoNotOptimize(s.obj->scov[1]);
    real_time(state, 0.01);
}

/* The transcription over one frame and no directions: its accumulation
 * and normalisation. */
void BM_NaiveFrame(benchmark::State &state)
{
    Setup s((int)state.range(0), kDs);
    const maskwin_oracle::Steer none = maskwin_oracle::make_steer(s.scene(), {});
    const auto frames = s.frames(1);
    const auto masks = s.masks(1);
    for (auto _ : state)
        benchmark::DoNotOptimize(maskwin_oracle::cov_window(none, frames, masks, s.cfg.specsum_ns,
                                                            s.cfg.specsum_ne, 1, false));
    real_time(state, 0.01);
}

/* One window's evaluation: the sums stay raw, so it repeats unchanged. */
template <Kind K> void BM_MasksslEval(benchmark::State &state)
{
    Setup s((int)state.range(0), K);
    for (int f = 0; f < Setup::kFrames; ++f)
        ysp_maskssl_flush_spec(s.obj, s.frame(f), s.mask_at(f), 0);
    for (auto _ : state) {
        ysp_maskssl_flush_spec(s.obj, nullptr, nullptr, 1);
        benchmark::DoNotOptimize(s.obj->extp);
    }
    real_time(state, 0.01);
}

/* A whole window: 50 frames and the evaluation. */
template <Kind K> void BM_MasksslWindow(benchmark::State &state)
{
    Setup s((int)state.range(0), K);
    for (auto _ : state) {
        for (int f = 0; f < Setup::kFrames; ++f)
            ysp_maskssl_flush_spec(s.obj, s.frame(f), s.mask_at(f), 0);
        ysp_maskssl_flush_spec(s.obj, nullptr, nullptr, 1);
        benchmark::DoNotOptimize(s.obj->extp);
        ysp_maskssl_reset(s.obj);
    }
    real_time(state, 0.01 * Setup::kFrames);
}

template <Kind K> void BM_NaiveWindow(benchmark::State &state)
{
    Setup s((int)state.range(0), K);
    std::vector<double> azimuths;
    for (int g = 0; g < s.obj->ngrid; ++g)
        azimuths.push_back(g);
    const maskwin_oracle::Steer st = maskwin_oracle::make_steer(s.scene(), azimuths);
    const auto frames = s.frames(Setup::kFrames);
    const auto masks = s.masks(Setup::kFrames);
    for (auto _ : state)
        benchmark::DoNotOptimize(maskwin_oracle::cov_window(st, frames, masks, s.cfg.specsum_ns,
                                                            s.cfg.specsum_ne, 1, K == kMvdr));
    real_time(state, 0.01 * Setup::kFrames);
}

} // namespace

BENCHMARK(BM_MasksslFrame)->Arg(4)->Arg(8);
BENCHMARK(BM_NaiveFrame)->Arg(4)->Arg(8);
BENCHMARK_TEMPLATE(BM_MasksslEval, kDs)->Arg(4)->Arg(8);
BENCHMARK_TEMPLATE(BM_MasksslEval, kMvdr)->Arg(4)->Arg(8);
BENCHMARK_TEMPLATE(BM_MasksslWindow, kDs)->Arg(4)->Arg(8);
BENCHMARK_TEMPLATE(BM_NaiveWindow, kDs)->Arg(4)->Arg(8);
BENCHMARK_TEMPLATE(BM_MasksslWindow, kMvdr)->Arg(4)->Arg(8);
BENCHMARK_TEMPLATE(BM_NaiveWindow, kMvdr)->Arg(4)->Arg(8);
