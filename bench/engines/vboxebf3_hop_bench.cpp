#include <benchmark/benchmark.h>
#include <math.h>

#include <memory>
#include <string>
#include <vector>

#include "bench/engines/peer.h"
#include "bench/engines/vboxebf3_models.h"
#include "tests/support/engine_cfg.h"
#include "tests/support/pack_writer.h"
#include "ysp/engines/vboxebf3.h"

namespace yspbench {

namespace {

using ysptest::EngineCfg;

struct CfgDeleter {
    void operator()(ysp_vboxebf3_cfg_t *c) const { ysp_vboxebf3_cfg_delete(c); }
};
struct EngineDeleter {
    void operator()(ysp_vboxebf3_t *e) const { ysp_vboxebf3_delete(e); }
};

/* The whole engine at 1024 points: RLS per bin, the echo model of realistic
 * size, MVDR weights every hop steered to the talker, the output
 * suppressor and the windowed mask localiser, over nmic microphones and
 * nref references of the peer's scene. */
std::unique_ptr<ysp_vboxebf3_cfg_t, CfgDeleter> hop_cfg(int nmic, int nref)
{
    static const std::string model = ysptest::write_temp_file("vb3hop_bench_aec.pack", vb3_echo_model());
    EngineCfg c = vbox_hop_cfg(nmic, nref, model);
    c.set("bfflush_cnt", 1).set("use_jmmse2", 1);
    const std::string name = "vb3hop_bench_" + std::to_string(nmic) + "_" + std::to_string(nref) + ".cfg";
    return std::unique_ptr<ysp_vboxebf3_cfg_t, CfgDeleter>(ysp_vboxebf3_cfg_new(c.write(name).c_str()));
}

void sink(void *, short *, int) {}

/* One hop of interleaved frames through ysp_vboxebf3_feed, cycling over
 * the peer's scene; core_pct as the peer's BM_SpeexPeerHop with the same
 * nmic, nref and hop 512. */
void BM_vboxebf3_hop(benchmark::State &state)
{
    const int nmic = (int)state.range(0), nref = (int)state.range(1), hop = 512;
    auto cfg = hop_cfg(nmic, nref);
    std::unique_ptr<ysp_vboxebf3_t, EngineDeleter> e(cfg ? ysp_vboxebf3_new(cfg.get()) : nullptr);
    if (!e) {
        state.SkipWithError("no engine");
        return;
    }
    ysp_vboxebf3_set_notify(e.get(), nullptr, sink);
    ysp_vboxebf3_start(e.get());
    const ysptest::EnginePcm &scene = engine_scene(nmic, nref);
    std::vector<short> pcm = scene.pcm;
    const int ch = nmic + nref, hops = scene.nsamples / hop;
    int h = 0;
    {
        CorePct pct(state, hop);
        for (auto _ : state) {
            ysp_vboxebf3_feed(e.get(), pcm.data() + (size_t)(h++ % hops) * hop * ch, hop, 0);
            benchmark::DoNotOptimize(e->out_short);
        }
    }
}
BENCHMARK(BM_vboxebf3_hop)->Args({4, 1})->Args({8, 2})->ArgNames({"nmic", "nref"})->Unit(benchmark::kMicrosecond);

} // namespace

} // namespace yspbench
