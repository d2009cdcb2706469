#include <benchmark/benchmark.h>
#include <math.h>

#include <random>
#include <vector>

#include "bench/engines/peer.h"
#include "tests/ysp/engines/vboxebf3_bf_fixture.h"
#include "ysp/core/fft/drft.h"

namespace yspbench {

namespace {

using ysptest::EngineCfg;

/* The reference engine's beamforming stage alone at 1024 points (513 bins,
 * hop 512) on every microphone of the peer's scene: the covariance
 * estimator, the weight rule and the output of every bin, with the entropy
 * gate on. Args: microphones, bfflush_cnt, rule (0 MVDR, 1 GEV, 2 the
 * speech-distortion weighted Wiener rule of the voice presets; the last two
 * with speech covariances). */
void BM_vboxebf3_feed_bf(benchmark::State &state)
{
    static const char *const kRules[] = {"use_mvdr", "use_gev", "use_sdw_mwf"};
    const int nmic = (int)state.range(0), flush = (int)state.range(1), rule = (int)state.range(2);
    const int wins = 1024, hop = wins / 2, nbin = hop + 1;
    EngineCfg bf;
    bf.set(kRules[rule], 1);
    EngineCfg k;
    k.set("theta", 60).set("bfflush_cnt", flush);
    k.section("covm", EngineCfg().set("use_covhist", 0).set("use_scov", rule != 0));
    EngineCfg c = vb3bf::base_cfg(ysp_test::ring(nmic, 0.04), wins, bf);
    c.text += k.text;
    vb3bf::Stage st(c.text);
    if (st.ret) {
        state.SkipWithError("no stage");
        return;
    }
    // Every microphone's spectra, hop by hop, and a mask per hop.
    const ysptest::EnginePcm &e = engine_scene(nmic, 1);
    const int hops = e.nsamples / hop;
    std::vector<float> window(wins), frame(wins);
    for (int i = 0; i < wins; ++i) window[i] = (float)sin((i + 0.5) * M_PI / wins);
    ysp_drft_t *fft = ysp_drft_new(wins);
    std::vector<std::vector<ysp_complex_t>> spectra((size_t)hops * nmic, std::vector<ysp_complex_t>(nbin));
    std::vector<ysp_complex_t *> rows((size_t)hops * nmic);
    for (int m = 0; m < nmic; ++m) {
        std::vector<short> pcm(e.nsamples);
        for (int n = 0; n < e.nsamples; ++n) pcm[n] = e.pcm[(size_t)n * (nmic + 1) + m];
        std::vector<float> prev(hop);
        for (int h = 0; h < hops; ++h) {
            std::vector<ysp_complex_t> &s = spectra[(size_t)h * nmic + m];
            ysp_drft_frame_analysis2(fft, frame.data(), prev.data(), s.data(), pcm.data() + (size_t)h * hop, wins,
                                     window.data());
            rows[(size_t)h * nmic + m] = s.data();
        }
    }
    ysp_drft_delete(fft);
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> u(0.05f, 0.95f);
    std::vector<std::vector<float>> masks(hops, std::vector<float>(nbin));
    for (auto &m : masks)
        for (float &v : m) v = u(rng);
    int h = 0;
    {
        CorePct pct(state, hop);
        for (auto _ : state) {
            const int i = h++ % hops;
            st.e.fft = &rows[(size_t)i * nmic];
            st.edra.bin_gain = masks[i].data();
            ysp_vboxebf3_feed_bf(&st.e, st.e.fft);
            benchmark::DoNotOptimize(st.out.data());
        }
    }
}
BENCHMARK(BM_vboxebf3_feed_bf)
    ->Args({4, 1, 0})
    ->Args({4, 4, 0})
    ->Args({4, 1, 1})
    ->Args({8, 1, 0})
    ->Args({8, 4, 0})
    ->Args({8, 1, 1})
    ->Args({4, 1, 2})
    ->Args({4, 4, 2})
    ->Args({8, 1, 2})
    ->Args({8, 4, 2})
    ->ArgNames({"nmic", "bfflush", "rule"});

} // namespace

} // namespace yspbench
