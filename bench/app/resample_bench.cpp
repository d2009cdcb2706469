/*
 * Times two resamplers on the same looped tone, 320 input samples per iteration. Each keeps one
 * state for the whole run, so filter history carries from block to block and setup stays outside
 * the timing.
 */
#include <benchmark/benchmark.h>
#include <math.h>
#include <speex/speex_resampler.h>

#include <vector>

#include "app/resample.h"

namespace {

std::vector<short> tone(int n)
{
    // 1000 Hz at 16000 Hz repeats every 16 samples, so a 320-sample block holds 20 whole periods
    // and wrapping to the start leaves no jump.
    std::vector<short> s(n);
    for (int i = 0; i < n; ++i)
        s[i] = (short)lrint(8000.0 * sin(2.0 * M_PI * 1000.0 * i / 16000.0));
    return s;
}

/* 16 kHz to 48 kHz, one 20 ms engine block per iteration, as the hub feeds
 * it. */
void BM_ResampleFeed(benchmark::State &state)
{
    const std::vector<short> in = tone(320 * 100);
    ysp_resample_t *r = ysp_resample_new(960);
    long out = 0;
    ysp_resample_set_notify(r, &out, [](void *user, short *, int bytes) { *(long *)user += bytes / 2; });
    ysp_resample_start(r, 16000, 48000);
    size_t off = 0;
    for (auto _ : state) {
        ysp_resample_feed(r, (const char *)(in.data() + off), 640, 0);
        off = (off + 320) % in.size();
    }
    benchmark::DoNotOptimize(out);
    state.SetItemsProcessed(state.iterations() * 320);
    ysp_resample_delete(r);
}
BENCHMARK(BM_ResampleFeed);

// The peer: speexdsp's resampler at quality 5 on the same stream.
void BM_SpeexResample(benchmark::State &state)
{
    const std::vector<short> in = tone(320 * 100);
    int err = 0;
    SpeexResamplerState *st = speex_resampler_init(1, 16000, 48000, 5, &err);
    // 320 samples at three times the rate give 960; 64 more leave room for a block that yields
    // extra.
    std::vector<short> out(960 + 64);
    size_t off = 0;
    for (auto _ : state) {
        // Speex overwrites both counts with the samples consumed and produced, so they are set
        // again each round.
        spx_uint32_t n_in = 320, n_out = (spx_uint32_t)out.size();
        speex_resampler_process_int(st, 0, in.data() + off, &n_in, out.data(), &n_out);
        benchmark::DoNotOptimize(out.data());
        off = (off + 320) % in.size();
    }
    state.SetItemsProcessed(state.iterations() * 320);
    speex_resampler_destroy(st);
}
BENCHMARK(BM_SpeexResample);

} // namespace
