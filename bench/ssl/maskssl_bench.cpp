#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "tests/ysp/ssl/maskssl_oracle.h"
#include "ysp/core/cfg_file.h"
#include "ysp/ssl/maskssl.h"

/* The mask localiser at its defaults (wins 320, band bins 1 .. 158, 360
 * directions): one frame's accumulation, and one window's evaluation (for
 * the localiser with its peak picking), each beside the double-precision
 * transcription of the same step (LAPACK inverting N for MVDR). "rt" is how
 * many times the step fits in a 10 ms hop. */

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
        std::string text = "maskssl={maskaspec={mic={";
        for (int m = 0; m < nmic; ++m) {
            const double a = 2 * M_PI * m / nmic;
            text += "m" + std::to_string(m) + "=[" + std::to_string(0.05 * std::cos(a)) + "," +
                    std::to_string(0.05 * std::sin(a)) + ",0];";
        }
        text += "}";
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
    maskssl_oracle::Window window()
    {
        return maskssl_oracle::Window(obj->nbin, obj->nmic, cfg.specsum_ns, cfg.specsum_ne);
    }
    ysp_complex_t ***steer() const
    {
        const ysp_maskaspec_t *a = obj->maskaspec;
        return a->maskmvdrspec ? a->maskmvdrspec->steer : a->maskdsspec->steer;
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

void BM_NaiveFrame(benchmark::State &state)
{
    Setup s((int)state.range(0), kDs);
    maskssl_oracle::Window w = s.window();
    int f = 0;
    for (auto _ : state) {
        w.add([&](int k) { return s.frame(f)[k]; }, s.mask_at(f));
        f = (f + 1) % Setup::kFrames;
    }
    benchmark::DoNotOptimize(w.S[1].data());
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

template <Kind K> void BM_NaiveEval(benchmark::State &state)
{
    Setup s((int)state.range(0), K);
    maskssl_oracle::Window w = s.window();
    for (int f = 0; f < Setup::kFrames; ++f)
        w.add([&](int k) { return s.frame(f)[k]; }, s.mask_at(f));
    std::vector<double> sum(s.obj->ngrid);
    for (auto _ : state) {
        w.score(s.steer(), s.obj->ngrid, K == kMvdr, sum.data());
        benchmark::DoNotOptimize(sum.data());
    }
    real_time(state, 0.01);
}

} // namespace

BENCHMARK(BM_MasksslFrame)->Arg(4)->Arg(8);
BENCHMARK(BM_NaiveFrame)->Arg(4)->Arg(8);
BENCHMARK_TEMPLATE(BM_MasksslEval, kDs)->Arg(4)->Arg(8);
BENCHMARK_TEMPLATE(BM_NaiveEval, kDs)->Arg(4)->Arg(8);
BENCHMARK_TEMPLATE(BM_MasksslEval, kMvdr)->Arg(4)->Arg(8);
BENCHMARK_TEMPLATE(BM_NaiveEval, kMvdr)->Arg(4)->Arg(8);
