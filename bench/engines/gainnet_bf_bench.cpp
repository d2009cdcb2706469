#include <benchmark/benchmark.h>
#include <speex/speex_preprocess.h>
#include <string.h>

#include <string>
#include <vector>

#include "bench/engines/peer.h"
#include "bench/engines/random_layers.h"
#include "tests/support/model_pack.h"
#include "tests/support/tempdir.h"
#include "tests/ysp/engines/gainnet_bf_fixture.h"

namespace yspbench {

namespace {

using namespace ysptest;

/* A gainnet of the usual denoiser size: 42 features, a 24-wide tanh layer,
 * GRUs of 24, 48 and 96, 22 sigmoid band gains; random weights. */
const std::string &gainnet_model()
{
    static const std::string path = [] {
        RandomLayers l(11);
        ModelPack p;
        p.family = ModelFamily::gainnet;
        p.model = l.dense(42, 24, "use_tanh") + l.gru(24, 24) + l.gru(24 + 24 + 42, 48) +
                  l.gru(48 + 24 + 42, 96) + l.dense(96, 22, "use_sigmoid");
        return write_temp_file("gbf_bench_gainnet.pack", model_pack_bytes(p));
    }();
    return path;
}

/* The engine at wins 320 with per-channel denoisers (pitch filter and
 * suppressor), the AGC and, with ssl, the gate and the localiser. */
EngineCfg bench_cfg(int nmic, bool ssl)
{
    EngineCfg c = gbftest::base(nmic);
    c.set("mdl_fn", gainnet_model()).set("agcmdl_fn", gainnet_model());
    c.set("use_pitch_filter", 1).set("use_jmmse", 1).set("use_agc", 1).set("use_jenvl_ssl", ssl ? 1 : 0);
    return c;
}

std::vector<std::vector<short>> planar(int nmic)
{
    const EnginePcm &e = engine_scene(nmic, 1);
    std::vector<std::vector<short>> ch(nmic, std::vector<short>(e.nsamples));
    for (int n = 0; n < e.nsamples; ++n)
        for (int m = 0; m < nmic; ++m) ch[m][n] = e.pcm[(size_t)n * (nmic + 1) + m];
    return ch;
}

/* A warmed engine; its output and log lines go nowhere. */
struct Warm {
    gbftest::Engine g;
    std::vector<std::vector<short>> ch;
    int hop, hops, h = 0;
    explicit Warm(int nmic, bool ssl = true) : g(bench_cfg(nmic, ssl)), ch(planar(nmic)), hop(160), hops((int)ch[0].size() / 160)
    {
        if (!g.e) return;
        ysp_gainnet_bf_set_notify(g.e, nullptr, nullptr);
        for (int i = 0; i < 50; ++i) next();
    }
    void next()
    {
        const short *p[64];
        for (size_t m = 0; m < ch.size(); ++m) p[m] = ch[m].data() + (size_t)(h % hops) * hop;
        ++h;
        ysp_gainnet_bf_feed(g.e, p, hop, 0);
    }
};

/* One channel's denoiser step: suppressor, features with the pitch search,
 * the net, the pitch filter, the split. */
void BM_gainnet_bf_denoise_feed(benchmark::State &state)
{
    Warm w(1);
    if (!w.g.e) {
        state.SkipWithError("no engine");
        return;
    }
    ysp_gainnet_bf_t *e = w.g.e;
    std::vector<ysp_complex_t> spec(e->fft[0], e->fft[0] + e->nbin), work(spec);
    std::vector<float> x(e->analysis_mem[0], e->analysis_mem[0] + 160);
    CorePct pct(state, 160);
    for (auto _ : state) {
        memcpy(work.data(), spec.data(), sizeof(ysp_complex_t) * spec.size());
        ysp_gainnet_bf_denoise_feed(e, &e->denoise[0], work.data(), x.data(), e->speech_fft[0], e->noise_fft[0]);
        benchmark::DoNotOptimize(e->speech_fft[0]);
    }
}
BENCHMARK(BM_gainnet_bf_denoise_feed);

/* The peer of one channel's denoiser: speexdsp's preprocessor (denoise on)
 * on the same channel and hop. */
void BM_gainnet_bf_peer_preprocess(benchmark::State &state)
{
    const std::vector<std::vector<short>> ch = planar(1);
    SpeexPreprocessState *pre = speex_preprocess_state_init(160, kRate);
    int on = 1;
    speex_preprocess_ctl(pre, SPEEX_PREPROCESS_SET_DENOISE, &on);
    std::vector<short> buf(160);
    const int hops = (int)ch[0].size() / 160;
    int h = 0;
    {
        CorePct pct(state, 160);
        for (auto _ : state) {
            memcpy(buf.data(), ch[0].data() + (size_t)(h++ % hops) * 160, sizeof(short) * 160);
            speex_preprocess_run(pre, buf.data());
            benchmark::DoNotOptimize(buf.data());
        }
    }
    speex_preprocess_state_destroy(pre);
}
BENCHMARK(BM_gainnet_bf_peer_preprocess);

/* Whole hops: high-pass, framing, denoisers, (gate and localiser), beam,
 * AGC, synthesis. */
void BM_gainnet_bf_hop(benchmark::State &state)
{
    Warm w((int)state.range(0), state.range(1) != 0);
    if (!w.g.e) {
        state.SkipWithError("no engine");
        return;
    }
    CorePct pct(state, 160);
    for (auto _ : state) w.next();
}
BENCHMARK(BM_gainnet_bf_hop)->Args({4, 1})->Args({8, 1})->Args({8, 0})->ArgNames({"nmic", "ssl"});

/* The stages of one hop on a warmed engine: 0 the denoisers of every
 * channel, 1 the covariance beamformer, 2 the AGC. */
void BM_gainnet_bf_stage(benchmark::State &state)
{
    const int nmic = (int)state.range(0), stage = (int)state.range(1);
    Warm w(nmic);
    if (!w.g.e) {
        state.SkipWithError("no engine");
        return;
    }
    ysp_gainnet_bf_t *e = w.g.e;
    const int nbin = e->nbin;
    std::vector<std::vector<ysp_complex_t>> spec(nmic);
    std::vector<std::vector<float>> x(nmic);
    std::vector<const float *> xp(nmic);
    for (int m = 0; m < nmic; ++m) {
        spec[m].assign(e->fft[m], e->fft[m] + nbin);
        x[m].assign(e->analysis_mem[m], e->analysis_mem[m] + 160);
        xp[m] = x[m].data();
    }
    CorePct pct(state, 160);
    for (auto _ : state) {
        for (int m = 0; m < nmic; ++m) memcpy(e->fft[m], spec[m].data(), sizeof(ysp_complex_t) * nbin);
        if (stage == 0)
            ysp_gainnet_bf_feed_denoise(e, e->fft, xp.data(), e->speech_fft, e->noise_fft);
        else if (stage == 1)
            ysp_gainnet_bf_feed_bf(e, e->fft, e->speech_fft, e->noise_fft);
        else
            ysp_gainnet_bf_feed_agc(e, e->fft[0]);
        benchmark::DoNotOptimize(e->fft[0]);
    }
}
BENCHMARK(BM_gainnet_bf_stage)
    ->Args({8, 0})
    ->Args({8, 1})
    ->Args({8, 2})
    ->ArgNames({"nmic", "stage"});

} // namespace

} // namespace yspbench
