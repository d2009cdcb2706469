#include <benchmark/benchmark.h>
#include <math.h>

#include <random>
#include <string>
#include <vector>

#include "bench/engines/peer.h"
#include "bench/engines/random_layers.h"
#include "tests/support/engine_cfg.h"
#include "tests/support/model_pack.h"
#include "tests/support/model_writer.h"
#include "ysp/core/rowarray.h"
#include "ysp/engines/gainnet_bf4.h"

namespace yspbench {

namespace {

using namespace ysptest;

enum { kWins = 320, kHop = kWins / 2, kBands = 22, kFeatures = 35, kHidden = 64 };

/* A gainnet5 of the engine's feature width with random weights: each chain
 * a dense layer, three GRUs and a sigmoid output, kHidden wide. */
std::string gainnet5_model()
{
    RandomLayers l(8);
    auto chain = [&](int x, int out) { return l.chain(x, kHidden, out); };
    ModelPack p;
    p.family = ModelFamily::gainnet5;
    const int x = kFeatures, ns = kBands, de = kBands;
    p.model = chain(x, ns) + chain(x + ns + x, de) + chain(x + de, kBands);
    return model_pack_bytes(p);
}

/* The engine on the peer's scene: nmic microphones on its 4 cm circle,
 * nref references, steered at the talker; the direct path with the gcc
 * estimator, or (cov) the covariance path with lt 1, lf 6 and the MVDR
 * estimator, which needs the inverse and the trace. */
struct Engine {
    ysp_gainnet_bf4_cfg_t *cfg = nullptr;
    ysp_gainnet_bf4_t *e = nullptr;
    const EnginePcm &pcm;
    int nch, hops;

    Engine(int nmic, int nref, bool cov = false)
        : pcm(engine_scene(nmic, nref)), nch(nmic + nref), hops(pcm.nsamples / kHop)
    {
        static const std::string model = write_temp_file("bf4_bench_g5.pack", gainnet5_model());
        std::vector<ysp_test::Position> mics;
        std::vector<double> mc, sc;
        for (int m = 0; m < nmic; ++m) {
            double a = 2 * M_PI * m / nmic;
            mics.push_back({0.04 * cos(a), 0.04 * sin(a), 0});
            mc.push_back(m);
        }
        for (int r = 0; r < nref; ++r) sc.push_back(nmic + r);
        EngineCfg c;
        c.set("wins", kWins).set("nb_bands", kBands).set("mdl_fn", model).list("mic_channel", mc).list("sp_channel", sc);
        c.set("theta", 60).set("use_jmmse", 1);
        c.section("bf", EngineCfg().set("use_mvdr", 1).mics(mics));
        if (cov) {
            c.set("lt", 1).set("lf", 6);
            c.section("aspec", EngineCfg().set("use_gccspec", 0).set("use_mvdrspec", 1).mics(mics));
        } else {
            c.section("aspec", EngineCfg().set("use_gccspec", 1).mics(mics));
        }
        cfg = ysp_gainnet_bf4_cfg_new(c.write("bf4_bench.cfg").c_str());
        if (cfg) e = ysp_gainnet_bf4_new(cfg);
        if (!e) return;
        ysp_gainnet_bf4_set_notify(e, nullptr, [](void *, const short *pcm, int) { benchmark::DoNotOptimize(pcm); });
        ysp_gainnet_bf4_start(e);
        for (int h = 0; h < hops / 2; ++h) feed(h); // past the filters' and covariances' start-up
    }
    ~Engine()
    {
        ysp_gainnet_bf4_delete(e);
        ysp_gainnet_bf4_cfg_delete(cfg);
    }
    void feed(int h) { ysp_gainnet_bf4_feed(e, pcm.pcm.data() + (size_t)(h % hops) * kHop * nch, kHop, 0); }
};

void BM_gainnet_bf4_hop(benchmark::State &state)
{
    Engine g((int)state.range(0), (int)state.range(1), state.range(2) != 0);
    if (!g.e) {
        state.SkipWithError("no engine");
        return;
    }
    int h = 0;
    CorePct pct(state, kHop);
    for (auto _ : state) g.feed(h++);
}
BENCHMARK(BM_gainnet_bf4_hop)
    ->Args({4, 1, 0})
    ->Args({4, 1, 1})
    ->Args({8, 2, 0})
    ->Args({8, 2, 1})
    ->ArgNames({"nmic", "nref", "cov"});

/* The covariance path's scoring of one frame with three queued: per bin
 * (2 lt + 1)(2 lf + 1) outer products, one inversion and three scores, then
 * the frame's way through the output stage. */
void BM_gainnet_bf4_flush_aspec_lt(benchmark::State &state)
{
    Engine g(4, 1, true);
    if (!g.e) {
        state.SkipWithError("no engine");
        return;
    }
    ysp_gainnet_bf4_t *e = g.e;
    // The queue holds 2 lt frames between hops; one more makes a full window.
    ysp_gainnet_bf4_fft_t *r = (ysp_gainnet_bf4_fft_t *)ysp_hoard_pop(&e->fft_hoard);
    ysp_complex_cpy_p2(r->fft, e->aec_fft, e->nbin, e->nmic);
    ysp_gainnet_bf4_queue_push(e, r);
    CorePct pct(state, kHop);
    for (auto _ : state) {
        ysp_gainnet_bf4_flush_aspec_lt(e, 1);
        benchmark::DoNotOptimize(e->beam);
    }
}
BENCHMARK(BM_gainnet_bf4_flush_aspec_lt);

/* The stages of one hop on a warmed-up engine: 0 the echo front
 * (canceller and suppressors), 1 the spatial stage with the output (mask,
 * beamformer, post-filter, synthesis), 2 the neural suppressors alone. */
void BM_gainnet_bf4_stage(benchmark::State &state)
{
    Engine g((int)state.range(0), (int)state.range(1));
    if (!g.e) {
        state.SkipWithError("no engine");
        return;
    }
    ysp_gainnet_bf4_t *e = g.e;
    e->sp_sil = 0; // the canceller adapts, as while the loudspeaker plays
    CorePct pct(state, kHop);
    for (auto _ : state) {
        if (state.range(2) == 0)
            ysp_gainnet_bf4_feed_aec(e, e->fft, e->sp_fft);
        else if (state.range(2) == 1)
            ysp_gainnet_bf4_feed_bf(e, e->aec_fft);
        else
            for (int i = 0; i < e->naec; ++i)
                ysp_gainnet_bf4_aec_feed(&e->aec[i], e->fft[i], e->echo_fft[i], e->aec_fft, i, 0);
        benchmark::DoNotOptimize(e->out);
    }
}
BENCHMARK(BM_gainnet_bf4_stage)
    ->Args({8, 2, 0})
    ->Args({8, 2, 1})
    ->Args({8, 2, 2})
    ->ArgNames({"nmic", "nref", "stage"});

/* The peer at the engine's hop and channels, in the same run. */
void BM_gainnet_bf4_peer_hop(benchmark::State &state)
{
    SpeexPeer p((int)state.range(0), (int)state.range(1), kHop);
    int h = 0;
    CorePct pct(state, kHop);
    for (auto _ : state) {
        p.feed(h++);
        benchmark::DoNotOptimize(p.out.data());
    }
}
BENCHMARK(BM_gainnet_bf4_peer_hop)->Args({4, 1})->Args({8, 2})->ArgNames({"nmic", "nref"});

} // namespace

} // namespace yspbench
