#include <benchmark/benchmark.h>

#include <speex/speex_echo.h>
#include <speex/speex_preprocess.h>

#include <random>
#include <string>
#include <vector>

#include "tests/support/gainnet_ssl_pack.h"
#include "tests/support/pack_writer.h"
#include "ysp/ssl/gainnet_ssl.h"

/* One hop of the gain-net localisation front end at 4 microphones and one
 * reference, wins 1024 (RLS on 513 bins, two feature banks, the echo net,
 * the suppressor, the windowed mask localiser's accumulation), with the
 * reference active so the filters adapt. "x_realtime" is the 32 ms of a hop
 * over the time it takes. Peer in the same run: speexdsp's echo canceller
 * on every microphone plus its preprocessor on the first, over the same
 * PCM. */

namespace
{

const int kWins = 1024, kHop = kWins / 2, kMic = 4, kCh = kMic + 1, kHops = 64;

/* Interleaved microphones (noise plus an echo of the reference) and the
 * reference. */
std::vector<short> make_pcm()
{
    std::mt19937 rng(3);
    std::normal_distribution<double> d(0, 1000);
    const int n = kHops * kHop;
    std::vector<double> ref(n);
    for (double &r : ref)
        r = d(rng);
    std::vector<short> pcm((size_t)n * kCh);
    for (int i = 0; i < n; ++i) {
        const double echo = 0.5 * (i >= 30 ? ref[i - 30] : 0);
        for (int m = 0; m < kMic; ++m)
            pcm[(size_t)i * kCh + m] = (short)(0.3 * d(rng) + echo);
        pcm[(size_t)i * kCh + kMic] = (short)ref[i];
    }
    return pcm;
}

ysp_gainnet_ssl_cfg_t *load()
{
    ysptest::GainnetSslModels m;
    m.bands = 64;
    m.features = 64 + 2 * 9 + 1; /* the band features at their defaults */
    const std::string text =
        "mdl_fn=ns.pack; aecmdl_fn=aec.pack; mic_channel=[0,1,2,3]; sp_channel=[4]; "
        "use_maskssl2=1; maskssl2={maskaspec={mic={m0=[0.05,0,0]; m1=[0,0.05,0]; "
        "m2=[-0.05,0,0]; m3=[0,-0.05,0];}}}\n";
    return ysp_gainnet_ssl_cfg_new_bin(
        ysptest::write_temp_file("bench_gnssl.pack", ysptest::gainnet_ssl_pack_bytes(text, m))
            .c_str());
}

void BM_GainnetSslHop(benchmark::State &state)
{
    ysp_gainnet_ssl_cfg_t *cfg = load();
    ysp_gainnet_ssl_t *obj = cfg ? ysp_gainnet_ssl_new(cfg) : nullptr;
    if (!obj) {
        state.SkipWithError("front end not built");
        ysp_gainnet_ssl_cfg_delete_bin(cfg);
        return;
    }
    const std::vector<short> pcm = make_pcm();
    int h = 0;
    for (auto _ : state) {
        ysp_gainnet_ssl_feed(obj, pcm.data() + (size_t)h * kHop * kCh, kHop);
        h = (h + 1) % kHops;
    }
    state.counters["x_realtime"] = benchmark::Counter(
        (double)state.iterations() * kHop / 16000, benchmark::Counter::kIsRate);
    ysp_gainnet_ssl_delete(obj);
    ysp_gainnet_ssl_cfg_delete_bin(cfg);
}
BENCHMARK(BM_GainnetSslHop)->Unit(benchmark::kMicrosecond);

void BM_SpeexEchoAndPreprocessHop(benchmark::State &state)
{
    const std::vector<short> pcm = make_pcm();
    SpeexEchoState *echo = speex_echo_state_init_mc(kHop, kWins, kMic, 1);
    SpeexPreprocessState *pre = speex_preprocess_state_init(kHop, 16000);
    int rate = 16000, on = 1;
    speex_echo_ctl(echo, SPEEX_ECHO_SET_SAMPLING_RATE, &rate);
    speex_preprocess_ctl(pre, SPEEX_PREPROCESS_SET_DENOISE, &on);
    std::vector<short> mic((size_t)kHop * kMic), ref(kHop), out((size_t)kHop * kMic), first(kHop);
    int h = 0;
    for (auto _ : state) {
        const short *in = pcm.data() + (size_t)h * kHop * kCh;
        for (int i = 0; i < kHop; ++i) {
            for (int m = 0; m < kMic; ++m)
                mic[(size_t)i * kMic + m] = in[(size_t)i * kCh + m];
            ref[i] = in[(size_t)i * kCh + kMic];
        }
        speex_echo_cancellation(echo, mic.data(), ref.data(), out.data());
        for (int i = 0; i < kHop; ++i)
            first[i] = out[(size_t)i * kMic];
        speex_preprocess_run(pre, first.data());
        benchmark::DoNotOptimize(first.data());
        h = (h + 1) % kHops;
    }
    state.counters["x_realtime"] = benchmark::Counter(
        (double)state.iterations() * kHop / 16000, benchmark::Counter::kIsRate);
    speex_preprocess_state_destroy(pre);
    speex_echo_state_destroy(echo);
}
BENCHMARK(BM_SpeexEchoAndPreprocessHop)->Unit(benchmark::kMicrosecond);

} // namespace
