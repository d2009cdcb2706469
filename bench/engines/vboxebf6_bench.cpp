#include <benchmark/benchmark.h>
#include <math.h>
#include <string.h>

#include <random>
#include <string>
#include <vector>

#include "bench/engines/peer.h"
#include "bench/engines/vboxebf3_models.h"
#include "tests/support/engine_cfg.h"
#include "tests/support/model_pack.h"
#include "tests/support/model_writer.h"
#include "tests/support/pack_writer.h"
#include "ysp/engines/vboxebf6.h"

namespace yspbench {

namespace {

using namespace ysptest;

constexpr int kWins = 1024, kHop = kWins / 2;

/* The reference engine's echo model (default band features: 83 per frame,
 * 64 bands), and a denoise model of two chains of hidden width 128, random
 * weights. */
const std::string &echo_model()
{
    static const std::string path = write_temp_file("vb6_bench_aec.pack", vb3_echo_model());
    return path;
}

const std::string &denoise_model()
{
    static const std::string path = [] {
        const int n = 83, hidden = 128, bands = 64;
        std::mt19937 rng(7);
        auto chain = [&](int x, int out) {
            return random_dense_record(x, hidden, "use_tanh", rng, 0.1f) + random_gru_record(hidden, hidden, rng, 0.1f) +
                   random_gru_record(2 * hidden + x, hidden, rng, 0.1f) +
                   random_gru_record(2 * hidden + x, hidden, rng, 0.1f) +
                   random_dense_record(hidden, out, "use_sigmoid", rng, 0.1f);
        };
        ModelPack p;
        p.family = ModelFamily::gainnet7;
        p.model = chain(n, bands) + chain(n + bands, bands);
        return write_temp_file("vb6_bench_ns.pack", model_pack_bytes(p));
    }();
    return path;
}

/* nmic microphones on the peer's 4 cm ring, nref references after them,
 * both models, MVDR weights every hop steered to the talker and the
 * windowed mask localiser, as the reference engine's hop benchmark. */
EngineCfg common_cfg(int nmic, int nref)
{
    std::vector<double> mics, refs;
    std::vector<ysp_test::Position> ring;
    for (int i = 0; i < nmic; ++i) {
        mics.push_back(i);
        ring.push_back({0.04 * cos(2 * M_PI * i / nmic), 0.04 * sin(2 * M_PI * i / nmic), 0});
    }
    for (int j = 0; j < nref; ++j) refs.push_back(nmic + j);
    EngineCfg c;
    c.set("wins", kWins)
        .list("mic_channel", mics)
        .list("sp_channel", refs)
        .set("aecmdl_fn", echo_model())
        .set("mdl_fn", denoise_model())
        .set("theta", 60)
        .set("use_maskssl2", 1);
    c.section("bf", EngineCfg().set("use_mvdr", 1).mics(ring));
    c.section("maskssl2", EngineCfg().section("maskaspec", EngineCfg().mics(ring)));
    return c;
}

/* The mixed engine with all five suppressors (the default) and the entropy
 * gate on. */
ysp_vboxebf6_cfg_t *vb6_cfg(int nmic, int nref, int leak_frame)
{
    EngineCfg c = common_cfg(nmic, nref);
    c.set("entropy_scale", 0.5).set("leak_frame", leak_frame).set("use_frame_leak", leak_frame > 1);
    return ysp_vboxebf6_cfg_new(
        c.write("vb6_bench_" + std::to_string(nmic) + "_" + std::to_string(nref) + "_" + std::to_string(leak_frame) + ".cfg")
            .c_str());
}

/* Every hop of the peer's scene through the engine, one hop per
 * iteration; core_pct as the peer's BM_SpeexPeerHop with the same nmic,
 * nref and hop 512. */
void run_hops(benchmark::State &state, ysp_vboxebf6_cfg_t *cfg, int nmic, int nref)
{
    ysp_vboxebf6_t *e = cfg ? ysp_vboxebf6_new(cfg) : nullptr;
    if (!e) {
        state.SkipWithError("no engine");
        return;
    }
    ysp_vboxebf6_start(e);
    const EnginePcm &s = engine_scene(nmic, nref);
    const int hops = s.nsamples / kHop, nch = nmic + nref;
    int h = 0;
    {
        CorePct pct(state, kHop);
        for (auto _ : state) {
            ysp_vboxebf6_feed(e, s.pcm.data() + (size_t)(h++ % hops) * kHop * nch, kHop, 0);
            benchmark::ClobberMemory();
        }
    }
    ysp_vboxebf6_delete(e);
}

void BM_vboxebf6_hop(benchmark::State &state)
{
    const int nmic = (int)state.range(0), nref = (int)state.range(1);
    ysp_vboxebf6_cfg_t *cfg = vb6_cfg(nmic, nref, 1);
    run_hops(state, cfg, nmic, nref);
    ysp_vboxebf6_cfg_delete(cfg);
}
BENCHMARK(BM_vboxebf6_hop)->Args({4, 1})->Args({8, 2})->ArgNames({"nmic", "nref"})->Unit(benchmark::kMicrosecond);

/* The echo stage alone with the reference playing: cancellation, the leak
 * search over L estimates, the post-filter and the algorithmic chain, on
 * the scene's spectra. */
void BM_vboxebf6_feed_edra(benchmark::State &state)
{
    const int nmic = (int)state.range(0), L = (int)state.range(1), nref = 1;
    ysp_vboxebf6_cfg_t *cfg = vb6_cfg(nmic, nref, L);
    ysp_vboxebf6_t *e = cfg ? ysp_vboxebf6_new(cfg) : nullptr;
    if (!e) {
        state.SkipWithError("no engine");
        if (cfg) ysp_vboxebf6_cfg_delete(cfg);
        return;
    }
    // The scene's spectra, hop by hop, through the engine's own analysis.
    const EnginePcm &s = engine_scene(nmic, nref);
    const int hops = s.nsamples / kHop, nch = nmic + nref, nbin = e->nbin;
    std::vector<ysp_complex_t> spectra((size_t)hops * nch * nbin);
    std::vector<short> x(kHop);
    std::vector<std::vector<float>> prev(nch, std::vector<float>(kHop));
    for (int h = 0; h < hops; ++h)
        for (int c = 0; c < nch; ++c) {
            for (int i = 0; i < kHop; ++i) x[i] = s.pcm[((size_t)h * kHop + i) * nch + c];
            ysp_drft_frame_analysis2(e->drft, e->drft_buf, prev[c].data(), &spectra[((size_t)h * nch + c) * nbin],
                                     x.data(), kWins, e->analysis_window);
        }
    e->sp_sil = 0;
    int h = 0;
    {
        CorePct pct(state, kHop);
        for (auto _ : state) {
            const ysp_complex_t *hop = &spectra[(size_t)(h++ % hops) * nch * nbin];
            for (int m = 0; m < nmic; ++m) memcpy(e->fft[m], hop + (size_t)m * nbin, sizeof(ysp_complex_t) * nbin);
            memcpy(e->fft_sp[0], hop + (size_t)nmic * nbin, sizeof(ysp_complex_t) * nbin);
            ysp_vboxebf6_feed_edra(e, e->fft, e->fft_sp);
            benchmark::DoNotOptimize(e->alg_fft);
        }
    }
    ysp_vboxebf6_delete(e);
    ysp_vboxebf6_cfg_delete(cfg);
}
BENCHMARK(BM_vboxebf6_feed_edra)->Args({4, 1})->Args({4, 4})->Args({8, 1})->Args({8, 4})->ArgNames({"nmic", "L"});

} // namespace

} // namespace yspbench
