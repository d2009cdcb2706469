/*
 * Builds the synthetic scene that the engine benchmarks share and times speexdsp on it as a
 * baseline. engine_scene renders four seconds of PCM once per pair of microphone and reference
 * counts. SpeexPeer copies the microphones out of the mixed frames, and feed takes one hop through
 * canceller and preprocessor, whose state carries over to the next hop.
 */
#include "bench/engines/peer.h"

#include <math.h>

#include <map>
#include <utility>

namespace yspbench {

const ysptest::EnginePcm &engine_scene(int nmic, int nref)
{
    // Entries are never erased and map nodes do not move, so returned references stay valid as
    // more scenes are added.
    static std::map<std::pair<int, int>, ysptest::EnginePcm> cache;
    auto key = std::make_pair(nmic, nref);
    auto it = cache.find(key);
    if (it != cache.end()) return it->second;
    ysptest::EngineScene s;
    for (int m = 0; m < nmic; ++m) {
        double a = 2 * M_PI * m / nmic;
        s.scene.mics.push_back({0.04 * cos(a), 0.04 * sin(a), 0});
    }
    s.scene.sources = {{60, 0, 4e6}};
    s.scene.diffuse_power = 1e4;
    s.scene.sensor_power = 100;
    s.nref = nref;
    s.delay = 40;
    // Paths are stored microphone by microphone: with nref 2, microphone 1 and reference 0 land in
    // fir[2].
    for (int m = 0; m < nmic; ++m)
        for (int r = 0; r < nref; ++r) {
            std::vector<double> h(256);
            for (int j = 0; j < 256; ++j) h[j] = 0.3 * exp(-j / 40.0) * cos(0.3 * j + m + 2 * r);
            s.fir.push_back(h);
        }
    return cache[key] = ysptest::make_engine_pcm(s, kRate * kSeconds);
}

SpeexPeer::SpeexPeer(int nmic, int nref, int hop) : nmic(nmic), nref(nref), hop(hop)
{
    const ysptest::EnginePcm &e = engine_scene(nmic, nref);
    hops = e.nsamples / hop;
    mic.resize((size_t)e.nsamples * nmic);
    for (int n = 0; n < e.nsamples; ++n)
        for (int m = 0; m < nmic; ++m) mic[(size_t)n * nmic + m] = e.pcm[(size_t)n * (nmic + nref) + m];
    ref = e.ref;
    out.resize((size_t)hop * nmic);
    echo = speex_echo_state_init_mc(hop, kFilter, nmic, nref);
    int rate = kRate;
    speex_echo_ctl(echo, SPEEX_ECHO_SET_SAMPLING_RATE, &rate);
    pre = speex_preprocess_state_init(hop, kRate);
    int on = 1;
    speex_preprocess_ctl(pre, SPEEX_PREPROCESS_SET_DENOISE, &on);
}

SpeexPeer::~SpeexPeer()
{
    speex_preprocess_state_destroy(pre);
    speex_echo_state_destroy(echo);
}

// The hop index wraps: 64000 samples give 125 hops of 512, so h = 125 replays hop 0. Compacting
// out upwards in place works because the source index i * nmic is never below i, so no sample is
// overwritten before it is read.
void SpeexPeer::feed(int h)
{
    h %= hops;
    speex_echo_cancellation(echo, mic.data() + (size_t)h * hop * nmic, ref.data() + (size_t)h * hop * nref,
                            out.data());
    // The first microphone's cleaned hop, de-interleaved in place.
    for (int i = 0; i < hop; ++i) out[i] = out[(size_t)i * nmic];
    speex_preprocess_run(pre, out.data());
}

namespace {

void BM_SpeexPeerHop(benchmark::State &state)
{
    SpeexPeer p((int)state.range(0), (int)state.range(1), (int)state.range(2));
    int h = 0;
    // Made after the peer, so that building the scene and filters is not counted.
    CorePct pct(state, p.hop);
    for (auto _ : state) {
        p.feed(h++);
        benchmark::DoNotOptimize(p.out.data());
    }
}
BENCHMARK(BM_SpeexPeerHop)
    ->Args({4, 1, 512})
    ->Args({4, 2, 512})
    ->Args({8, 1, 512})
    ->Args({8, 2, 512})
    ->Args({8, 1, 160})
    ->Args({4, 1, 160})
    ->ArgNames({"nmic", "nref", "hop"});

} // namespace

} // namespace yspbench
