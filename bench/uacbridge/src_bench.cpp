// The rate-converter wrapper and our converter library against speexdsp
// called directly on the same blocks.
#include "bsp_uac.h"

#include <benchmark/benchmark.h>
#include <math.h>
#include <speex/speex_resampler.h>

#include <vector>

namespace {

std::vector<short> tone_blocks(int channels, int frames, double rate)
{
    std::vector<short> v((size_t)frames * channels);
    // Each channel carries its own tone, 700 Hz and 1100 Hz in stereo, and the amplitude of 12000
    // stays well inside 16 bits.
    for (int i = 0; i < frames; ++i)
        for (int c = 0; c < channels; ++c)
            v[(size_t)i * channels + c] = (short)lrint(12000 * sin(2 * M_PI * (700.0 + 400 * c) * i / rate));
    return v;
}

constexpr int blocks = 50;

void wrapper(benchmark::State &state, int in_rate, int out_rate, int channels, int src_arg)
{
    BSP_UacSrc_t src{};
    src.in_rate = in_rate;
    src.out_rate = out_rate;
    src.channels = channels;
    src.src_arg = src_arg;
    if (BSP_UacSrcInit(&src) != 0) {
        // SkipWithError does not leave the function, so the return is needed to keep an unprepared
        // converter out of the loop.
        state.SkipWithError("set-up failed");
        return;
    }
    std::vector<short> in = tone_blocks(channels, src_arg * blocks, in_rate);
    // One frame more than the exact ratio leaves room for rounding: 480 frames from 48000 to 16000
    // give 160 + 1 = 161.
    std::vector<short> out((size_t)(src_arg * out_rate / in_rate + 1) * channels);
    for (auto _ : state)
        for (int b = 0; b < blocks; ++b)
            benchmark::DoNotOptimize(BSP_UacSrcProcess(&src, &in[(size_t)b * src_arg * channels], out.data()));
    BSP_UacSrcDeinit(&src);
    // An item is one block, so the reported rate is blocks per second.
    state.SetItemsProcessed(state.iterations() * blocks);
}

void speex(benchmark::State &state, int in_rate, int out_rate, int channels, int src_arg)
{
    int err = 0;
    SpeexResamplerState *rs = speex_resampler_init(channels, in_rate, out_rate, 5, &err);
    std::vector<short> in = tone_blocks(channels, src_arg * blocks, in_rate);
    std::vector<short> out((size_t)(src_arg * out_rate / in_rate + 1) * channels);
    for (auto _ : state)
        for (int b = 0; b < blocks; ++b) {
            // Speex overwrites both lengths with the frames it consumed and produced, so they are
            // set afresh for each block.
            spx_uint32_t in_len = src_arg, out_len = (spx_uint32_t)(out.size() / channels);
            speex_resampler_process_interleaved_int(rs, &in[(size_t)b * src_arg * channels], &in_len, out.data(),
                                                    &out_len);
            benchmark::DoNotOptimize(out_len);
        }
    speex_resampler_destroy(rs);
    state.SetItemsProcessed(state.iterations() * blocks);
}

// Arguments are input rate, output rate, channels and input frames per block. Each wrapper entry
// has a speex twin with equal values; 480 frames at 48000 and 160 at 16000 both last 10 ms.
BENCHMARK_CAPTURE(wrapper, mode10_48to16_stereo_480, 48000, 16000, 2, 480);
BENCHMARK_CAPTURE(speex, mode10_48to16_stereo_480, 48000, 16000, 2, 480);
BENCHMARK_CAPTURE(wrapper, mode5_16to48_stereo_160, 16000, 48000, 2, 160);
BENCHMARK_CAPTURE(speex, mode5_16to48_stereo_160, 16000, 48000, 2, 160);

} // namespace
