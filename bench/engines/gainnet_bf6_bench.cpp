#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>
#include <vector>

#include "bench/engines/peer.h"
#include "tests/ysp/engines/gainnet_bf6_fixture.h"
#include "ysp/engines/gainnet_bf6_mask.h"

namespace yspbench {

namespace {

using ysptest::EngineCfg;

/* The peer's geometry (a 4 cm circle) with the estimator kind; the
 * covariance kind runs the smoothed-covariance scan. MVDR weights. */
EngineCfg bf6_cfg(int nmic, bool cov)
{
    return bf6test::base(bf6test::circle(nmic, 0.04), cov ? "use_mvdrspec" : "use_gccspec",
                         EngineCfg().set("use_mvdr", 1));
}

/* The peer's scene, microphones only, as planar channels. */
std::vector<std::vector<short>> planar(int nmic)
{
    const ysptest::EnginePcm &e = engine_scene(nmic, 1);
    return bf6test::planar(e.pcm, nmic, e.nsamples, nmic + 1);
}

/* One scan of the 360-point grid over bins 1 ... 159 of a talker frame,
 * without the beamformer (about 57 000 scores). */
void BM_gainnet_bf6_flush_aspec(benchmark::State &state)
{
    const bool cov = state.range(0) != 0;
    bf6test::Engine g(bf6_cfg(4, cov));
    if (!g.e) {
        state.SkipWithError("no engine");
        return;
    }
    ysp_gainnet_bf6_start(g.e, 60, 0);
    auto ch = planar(4);
    const short *p[4] = {ch[0].data(), ch[1].data(), ch[2].data(), ch[3].data()};
    ysp_gainnet_bf6_feed(g.e, p, 3200);
    g.e->mask_only = 1;
    {
        CorePct pct(state, g.e->hop);
        for (auto _ : state) {
            if (cov)
                ysp_gainnet_bf6_flush_aspec_lt(g.e, g.e->fft_bm);
            else
                ysp_gainnet_bf6_flush_aspec(g.e, g.e->fft_bm);
            benchmark::DoNotOptimize(g.e->mask);
        }
    }
    state.counters["grid"] = g.e->aspec->ngrid;
}
BENCHMARK(BM_gainnet_bf6_flush_aspec)->Arg(0)->Arg(1)->ArgName("cov");

/* Whole hops of 160 samples: framing, scan, beamformer, synthesis. */
void BM_gainnet_bf6_hop(benchmark::State &state)
{
    const int nmic = (int)state.range(0);
    bf6test::Engine g(bf6_cfg(nmic, state.range(1) != 0));
    if (!g.e) {
        state.SkipWithError("no engine");
        return;
    }
    g.out.reserve(1 << 20);
    ysp_gainnet_bf6_start(g.e, 60, 0);
    auto ch = planar(nmic);
    const int hop = g.e->hop, hops = (int)ch[0].size() / hop;
    std::vector<const short *> p(nmic);
    int h = 0;
    {
        CorePct pct(state, hop);
        for (auto _ : state) {
            for (int m = 0; m < nmic; ++m) p[m] = ch[m].data() + (size_t)(h % hops) * hop;
            ++h;
            ysp_gainnet_bf6_feed(g.e, p.data(), hop);
            if (g.out.size() > (1 << 19)) g.out.clear();
        }
    }
}
/* The gain-mask block alone at wins 320: fixed beam, both feature
 * streams, the spatial block and a constant gainnet2 of 80 inputs and 18
 * bands, spread to bins. */
void BM_gainnet_bf6_mask_feed(benchmark::State &state)
{
    bf6test::Engine g(bf6_cfg(4, false));
    if (!g.e || !g.e->gmask) {
        state.SkipWithError("no gain-mask block");
        return;
    }
    ysp_gainnet_bf6_start(g.e, 60, 0);
    auto ch = planar(4);
    const short *p[4] = {ch[0].data(), ch[1].data(), ch[2].data(), ch[3].data()};
    ysp_gainnet_bf6_feed(g.e, p, 3200);
    std::vector<float> scan(g.e->mask, g.e->mask + g.e->nbin);
    {
        CorePct pct(state, g.e->hop);
        for (auto _ : state) {
            std::copy(scan.begin(), scan.end(), g.e->mask);
            ysp_gainnet_bf6_mask_feed(g.e, g.e->fft, g.e->mask);
            benchmark::DoNotOptimize(g.e->mask);
        }
    }
}
BENCHMARK(BM_gainnet_bf6_mask_feed);

BENCHMARK(BM_gainnet_bf6_hop)->Args({4, 0})->Args({4, 1})->Args({8, 0})->Args({8, 1})->ArgNames({"nmic", "cov"});

} // namespace

} // namespace yspbench
