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

} // namespace

} // namespace yspbench
