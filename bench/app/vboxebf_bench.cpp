// The voice-engine adapter's own work per 20 ms block of a 10-channel
// capture: input gains on both channel groups and dropping the five skip
// channels, with an engine that does nothing. Each block is restored from
// a copy first (the adapter changes it in place); the copy alone runs
// beside it, so the difference is the adapter's.
#include <benchmark/benchmark.h>
#include <string.h>

#include <random>
#include <vector>

#include "app/vboxebf.h"

namespace {

constexpr int kWidth = 10, kChannel = 5, kFrames = 320; /* 20 ms at 16 kHz */

std::vector<short> capture()
{
    std::mt19937 rng(5);
    std::uniform_int_distribution<int> d(-3000, 3000);
    std::vector<short> x((size_t)kFrames * kWidth);
    for (auto &s : x)
        s = (short)d(rng);
    return x;
}

jrn_vboxebf_engine_ops_t null_engine()
{
    static int engine;
    jrn_vboxebf_engine_ops_t t{};
    t.name = "null";
    t.engine_new = [](jrn_vboxebf_cfg_t *) -> void * { return &engine; };
    t.engine_delete = [](void *) {};
    t.start = [](void *) {};
    t.feed = [](void *, short *data, int nframes, int) {
        benchmark::DoNotOptimize(data);
        return nframes;
    };
    t.set_notify = [](void *, void *, jrn_vboxebf_pcm_f) {};
    t.set_ssl_notify = [](void *, void *, jrn_vboxebf_ssl_f) {};
    t.set_eng_notify = [](void *, void *, jrn_vboxebf_eng_f) {};
    return t;
}

void BM_VboxebfAdapterFeed20ms(benchmark::State &state)
{
    jrn_vboxebf_engine_ops_t *slot = jrn_vboxebf_engine_ops(JRN_VBOXEBF3);
    const jrn_vboxebf_engine_ops_t saved = *slot;
    *slot = null_engine();
    ysp_vboxebf3_cfg_t engine_cfg{};
    engine_cfg.channel = kChannel, engine_cfg.rate = 16000, engine_cfg.wins = 512;
    engine_cfg.mchannel = 8, engine_cfg.nmicchannel = 4, engine_cfg.schannel = 2, engine_cfg.nspchannel = 1;
    jrn_vboxebf_cfg_t cfg;
    jrn_vboxebf_cfg_init(&cfg);
    cfg.vboxebf3_cfg = &engine_cfg;
    cfg.use_vboxebf3 = 1;
    cfg.mic_shift = 2.0f;
    cfg.spk_shift = 0.5f;
    cfg.spk_channel = 2;
    jrn_vboxebf_t *a = jrn_vboxebf_new(&cfg); /* skips 0 1 6 7 9 */
    const std::vector<short> in = capture();
    std::vector<short> block(in.size());
    for (auto _ : state) {
        memcpy(block.data(), in.data(), in.size() * 2);
        jrn_vboxebf_feed(a, (char *)block.data(), (int)block.size() * 2, 0);
        benchmark::ClobberMemory();
    }
    jrn_vboxebf_delete(a);
    cfg.vboxebf3_cfg = nullptr;
    jrn_vboxebf_cfg_clean(&cfg);
    *slot = saved;
}
BENCHMARK(BM_VboxebfAdapterFeed20ms);

void BM_VboxebfBlockCopy20ms(benchmark::State &state)
{
    const std::vector<short> in = capture();
    std::vector<short> block(in.size());
    for (auto _ : state) {
        memcpy(block.data(), in.data(), in.size() * 2);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_VboxebfBlockCopy20ms);

} // namespace
