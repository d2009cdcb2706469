/*
 * Times the feature extraction of one echo suppressor on a 160-sample hop, and next to it
 * speexdsp's denoising preprocessor as the yardstick. The suppressor side builds its state by
 * hand, without an engine or model, and cycles through 64 random spectra made before timing
 * starts. The speexdsp side reads the first microphone of the shared scene instead. CorePct gets
 * the same hop length on both sides.
 */
#include <benchmark/benchmark.h>
#include <speex/speex_preprocess.h>

#include <random>
#include <vector>

#include "bench/engines/peer.h"
#include "ysp/engines/gainnet_bf4_aec.h"

namespace yspbench {
namespace {

enum { kWins = 320, kHop = kWins / 2, kNbin = kHop + 1, kBands = 22, kDelta = 6, kMem = 8, kFrames = 64 };

// One suppressor's feature arrays at 22 bands, 8 rows of history.
struct Suppressor {
    ysp_gainnet_bf4_cfg_t cfg{};
    ysp_gainnet_bf4_aec_t a{};
    std::vector<int> eband = std::vector<int>(kBands);
    // features holds two blocks of 22 + 2 * 6 + 1 = 35 values, hence 70.
    std::vector<float> Ex = std::vector<float>(kBands), Ly = std::vector<float>(kBands),
                       dct = std::vector<float>(kBands * kBands), features = std::vector<float>(70);
    // Must not be resized once the rings below hold pointers to its rows.
    std::vector<std::vector<float>> rows = std::vector<std::vector<float>>(2 * kMem, std::vector<float>(kBands));
    std::vector<float *> ring, ring2;

    Suppressor()
    {
        cfg.nb_bands = kBands;
        cfg.nb_delta_ceps = kDelta;
        cfg.ceps_mem = kMem;
        cfg.use_ceps = 1;
        ysp_gainnet_bf4_xfilterbank_init(eband.data(), kBands, kRate, kNbin);
        ysp_gainnet_bf4_dct_init(dct.data(), kBands);
        for (int i = 0; i < kMem; ++i) {
            ring.push_back(rows[i].data());
            ring2.push_back(rows[kMem + i].data());
        }
        // Positional, so the order has to follow the struct's declaration.
        a = {&cfg, kNbin, eband.data(), Ex.data(), dct.data(), ring.data(), 0, ring2.data(), 0,
             nullptr, nullptr, nullptr, nullptr, nullptr, 0.0f, Ly.data(), features.data(), nullptr, nullptr, nullptr};
    }
};

std::vector<std::vector<ysp_complex_t>> spectra()
{
    // The fixed seed makes every call return the same frames.
    std::mt19937 g(3);
    std::normal_distribution<float> n(0.0f, 300.0f);
    std::vector<std::vector<ysp_complex_t>> s(kFrames, std::vector<ysp_complex_t>(kNbin));
    for (auto &f : s)
        for (auto &c : f) c = {n(g), n(g)};
    return s;
}

// The microphone's and the echo estimate's features of one hop.
void BM_gainnet_bf4_features(benchmark::State &state)
{
    Suppressor s;
    const auto mic = spectra(), echo = spectra();
    std::vector<ysp_complex_t> X(kNbin), Y(kNbin);
    const ysp_gainnet_bf4_feat_t f = ysp_gainnet_bf4_aec_feat(&s.a, s.a.cepstral_mem);
    int h = 0;
    CorePct pct(state, kHop);
    for (auto _ : state) {
        // Fresh copies each pass, since both calls get writable spectra; the copying is timed too.
        X = mic[h % kFrames];
        Y = echo[h % kFrames];
        ++h;
        ysp_gainnet_bf4_frame_features(&f, X.data(), &s.a.memid, s.a.features);
        // The second block starts at 22 + 12 + 1 = 35, right behind the first.
        compute_frame_gaec_features2(&s.a, s.a.features + kBands + 2 * kDelta + 1, X.data(), Y.data());
        benchmark::DoNotOptimize(s.a.features);
    }
}
BENCHMARK(BM_gainnet_bf4_features);

// The peer: speexdsp's preprocessor (denoise on) on the same channel's hop.
void BM_gainnet_bf4_features_speex_preprocess(benchmark::State &state)
{
    const ysptest::EnginePcm &e = engine_scene(2, 1);
    const int hops = e.nsamples / kHop, stride = e.nmic + e.nref;
    SpeexPreprocessState *pre = speex_preprocess_state_init(kHop, kRate);
    int on = 1;
    speex_preprocess_ctl(pre, SPEEX_PREPROCESS_SET_DENOISE, &on);
    std::vector<short> hop(kHop);
    int h = 0;
    {
        // The inner scope ends pct before the preprocessor is destroyed.
        CorePct pct(state, kHop);
        for (auto _ : state) {
            // Samples are interleaved, 3 to a frame here, so hop 1 starts at 160 * 3 = 480.
            const short *p = e.pcm.data() + (size_t)(h++ % hops) * kHop * stride;
            // The preprocessor works in place, so the hop is gathered anew each time.
            for (int i = 0; i < kHop; ++i) hop[i] = p[(size_t)i * stride];
            speex_preprocess_run(pre, hop.data());
            benchmark::DoNotOptimize(hop.data());
        }
    }
    speex_preprocess_state_destroy(pre);
}
BENCHMARK(BM_gainnet_bf4_features_speex_preprocess);

} // namespace
} // namespace yspbench
