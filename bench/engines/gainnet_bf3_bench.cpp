#include <benchmark/benchmark.h>
#include <math.h>

#include <random>
#include <string>
#include <vector>

#include "bench/engines/peer.h"
#include "tests/support/engine_cfg.h"
#include "tests/support/model_pack.h"
#include "tests/support/model_writer.h"
#include "tests/support/pack_writer.h"
#include "ysp/core/fft/drft.h"
#include "ysp/engines/gainnet_bf3.h"
#include "ysp/engines/gainnet_bf3_denoise.h"

namespace yspbench {

namespace {

using namespace ysptest;

/* A gainnet7 of the default band features' size: 83 features in, 64 band
 * gains out, hidden width 128 in both chains, random weights. */
std::string gainnet7_model(int in, int bands, int hidden)
{
    std::mt19937 rng(5);
    auto dense = [&](int i, int o, const char *act) { return random_dense_record(i, o, act, rng, 0.1f); };
    auto gru = [&](int i, int h) { return random_gru_record(i, h, rng, 0.1f); };
    auto chain = [&](int x, int out) {
        return dense(x, hidden, "use_tanh") + gru(hidden, hidden) + gru(2 * hidden + x, hidden) +
               gru(2 * hidden + x, hidden) + dense(hidden, out, "use_sigmoid");
    };
    ModelPack p;
    p.family = ModelFamily::gainnet7;
    p.model = chain(in, bands) + chain(in + bands, bands);
    return model_pack_bytes(p);
}

/* The denoise block of the gain-net bf3 at 1024 points (513 bins, hop 512)
 * with the suppressor, on the first microphone of the peer's scene. */
void BM_gainnet_bf3_denoise_feed(benchmark::State &state)
{
    const int wins = 1024, hop = wins / 2, nmic = 4;
    std::string model = write_temp_file("bf3_bench_g7.pack", gainnet7_model(83, 64, 128));
    EngineCfg c;
    c.set("mdl_fn", model).set("use_jmmse", 1).set("use_gsigmoid", 1);
    ysp_gainnet_bf3_cfg_t *cfg = ysp_gainnet_bf3_cfg_new(c.write("bf3_bench.cfg").c_str());
    ysp_gainnet_bf3_denoise_t d;
    if (!cfg || ysp_gainnet_bf3_denoise_init(&d, cfg) != 0 || ysp_gainnet_bf3_denoise_check(&d) != 0) {
        state.SkipWithError("no denoise block");
        if (cfg) ysp_gainnet_bf3_cfg_delete(cfg);
        return;
    }
    // The first microphone's spectra, hop by hop.
    const ysptest::EnginePcm &e = engine_scene(nmic, 1);
    const int hops = e.nsamples / hop;
    std::vector<short> mic0(e.nsamples);
    for (int n = 0; n < e.nsamples; ++n) mic0[n] = e.pcm[(size_t)n * (nmic + 1)];
    std::vector<float> window(wins), frame(wins), prev(hop);
    for (int i = 0; i < wins; ++i) window[i] = (float)sin((i + 0.5) * M_PI / wins);
    ysp_drft_t *fft = ysp_drft_new(wins);
    std::vector<std::vector<ysp_complex_t>> spectra(hops, std::vector<ysp_complex_t>(hop + 1));
    for (int h = 0; h < hops; ++h)
        ysp_drft_frame_analysis2(fft, frame.data(), prev.data(), spectra[h].data(), mic0.data() + (size_t)h * hop,
                                 wins, window.data());
    ysp_drft_delete(fft);
    std::vector<ysp_complex_t> x(hop + 1);
    int h = 0;
    {
        CorePct pct(state, hop);
        for (auto _ : state) {
            x = spectra[h++ % hops];
            ysp_gainnet_bf3_denoise_feed(&d, x.data());
            benchmark::DoNotOptimize(d.bin_gain);
        }
    }
    ysp_gainnet_bf3_denoise_clean(&d);
    ysp_gainnet_bf3_cfg_delete(cfg);
}
BENCHMARK(BM_gainnet_bf3_denoise_feed);

/* The whole engine at 1024 points on nmic microphones of the peer's scene
 * (4 cm ring), the denoise block above with the suppressor, recursive
 * noise and speech statistics and the MVDR (steered to the speech
 * statistics) or GEV rule. */
struct Bf3Bench {
    ysp_gainnet_bf3_cfg_t *cfg = nullptr;
    ysp_gainnet_bf3_t *e = nullptr;
    std::vector<short> pcm; // nmic interleaved channels
    int nmic, hops;

    Bf3Bench(int nmic, bool gev) : nmic(nmic)
    {
        static const std::string model = write_temp_file("bf3_bench_g7.pack", gainnet7_model(83, 64, 128));
        EngineCfg bf;
        if (gev)
            bf.set("use_gev", 1);
        else
            bf.set("use_mvdr", 1).set("use_eig_ovec", 1);
        std::vector<ysp_test::Position> mics;
        for (int m = 0; m < nmic; ++m) mics.push_back({0.04 * cos(2 * M_PI * m / nmic), 0.04 * sin(2 * M_PI * m / nmic), 0});
        bf.set("eye", 1).mics(mics);
        EngineCfg c;
        c.set("mdl_fn", model)
            .set("channel", nmic)
            .set("use_jmmse", 1)
            .set("use_gsigmoid", 1)
            .section("bf", bf)
            .section("covm", EngineCfg().set("use_scov", 1).set("use_covhist", 0));
        cfg = ysp_gainnet_bf3_cfg_new(c.write("bf3_bench_" + std::to_string(nmic) + ".cfg").c_str());
        if (cfg) e = ysp_gainnet_bf3_new(cfg);
        const ysptest::EnginePcm &sc = engine_scene(nmic, 1);
        hops = sc.nsamples / 512;
        pcm.resize((size_t)sc.nsamples * nmic);
        for (int n = 0; n < sc.nsamples; ++n)
            for (int m = 0; m < nmic; ++m) pcm[(size_t)n * nmic + m] = sc.pcm[(size_t)n * (nmic + 1) + m];
    }
    ~Bf3Bench()
    {
        if (e) ysp_gainnet_bf3_delete(e);
        if (cfg) ysp_gainnet_bf3_cfg_delete(cfg);
    }
    Bf3Bench(const Bf3Bench &) = delete;
    Bf3Bench &operator=(const Bf3Bench &) = delete;
    void feed(int h) { ysp_gainnet_bf3_feed(e, pcm.data() + (size_t)(h % hops) * 512 * nmic, 512, 0); }
};

void BM_gainnet_bf3_hop(benchmark::State &state)
{
    Bf3Bench b((int)state.range(0), state.range(1) != 0);
    if (!b.e) {
        state.SkipWithError("no engine");
        return;
    }
    int h = 0;
    for (; h < 20; ++h) b.feed(h); // past the plain averaging's first frames
    CorePct pct(state, 512);
    for (auto _ : state) b.feed(h++);
}
BENCHMARK(BM_gainnet_bf3_hop)->ArgsProduct({{4, 8}, {0, 1}})->ArgNames({"nmic", "gev"});

/* The beamformer stage alone, on the spectra and mask of the last hop. */
void BM_gainnet_bf3_beam(benchmark::State &state)
{
    Bf3Bench b((int)state.range(0), state.range(1) != 0);
    if (!b.e) {
        state.SkipWithError("no engine");
        return;
    }
    for (int h = 0; h < 20; ++h) b.feed(h);
    CorePct pct(state, 512);
    for (auto _ : state) {
        ysp_gainnet_bf3_feed_bf(b.e, b.e->fft);
        benchmark::DoNotOptimize(b.e->beam);
    }
}
BENCHMARK(BM_gainnet_bf3_beam)->ArgsProduct({{4, 8}, {0, 1}})->ArgNames({"nmic", "gev"});

} // namespace

} // namespace yspbench
