#include <benchmark/benchmark.h>
#include <math.h>

#include <random>
#include <vector>

#include "app/gainnetbf.h"
#include "app/mix_speech.h"

/* The speech mixer on 320-frame blocks (two half windows) beside a plain
 * loop of the same arithmetic over the interleaved block, which shows what
 * the per-channel queues cost; and the gain-net adapter's whole feed path on
 * a 10-channel 20 ms block. */

namespace {

const int kFrames = 320;

std::vector<short> noise(int samples)
{
    std::mt19937 rng(1);
    std::uniform_int_distribution<int> d(-12000, 12000);
    std::vector<short> v((size_t)samples);
    for (short &s : v)
        s = (short)d(rng);
    return v;
}

void sink(void *, short *pcm, int) { benchmark::DoNotOptimize(pcm); }

void BM_MixSpeechFeed(benchmark::State &state)
{
    const int ch = (int)state.range(0);
    /* Defaults, then ch channels with the first target 1.6. */
    ysp_mix_speech_cfg_t *cfg = ysp_mix_speech_cfg_new(nullptr);
    ysp_mix_speech_cfg_set_channel(cfg, ch, 1.6f);
    ysp_mix_speech_t *mix = ysp_mix_speech_new(cfg);
    ysp_mix_speech_set_notify(mix, nullptr, sink);
    std::vector<short> x = noise(kFrames * ch);
    for (auto _ : state)
        ysp_mix_speech_feed(mix, x.data(), kFrames, 0);
    state.SetItemsProcessed(state.iterations() * kFrames);
    ysp_mix_speech_delete(mix);
    ysp_mix_speech_cfg_delete(cfg);
}
BENCHMARK(BM_MixSpeechFeed)->Arg(4)->Arg(8);

/* The same steps straight over the interleaved block: speech gate, gain
 * steps, weighted sum and limiter, per half window, no queues. */
void BM_MixReferenceLoop(benchmark::State &state)
{
    const int ch = (int)state.range(0);
    const int h = kFrames / 2;
    std::vector<short> x = noise(kFrames * ch), out((size_t)h);
    std::vector<float> gain((size_t)ch, 1.0f), scale((size_t)ch, 1.0f), step((size_t)ch, 0.01f);
    scale[0] = 1.6f;
    float f = 1.0f;
    bool is_sil = true;
    int sil_count = 0;
    for (auto _ : state) {
        for (int b = 0; b < 2; ++b) {
            const short *blk = x.data() + (size_t)b * h * ch;
            float mean = 0.0f, var = 0.0f;
            for (int k = 0; k < h; ++k)
                mean += blk[(size_t)k * ch];
            mean /= (float)h;
            for (int k = 0; k < h; ++k) {
                float d = blk[(size_t)k * ch] - mean;
                var += d * d;
            }
            var /= (float)h;
            if (var > 300.0f) {
                is_sil = false;
                sil_count = 10;
            } else if (!is_sil && --sil_count <= 0) {
                is_sil = true;
            }
            for (int i = 0; i < ch; ++i) {
                const float t = is_sil ? 1.0f : scale[(size_t)i];
                const double d = (double)gain[(size_t)i] - t;
                if (d > step[(size_t)i])
                    gain[(size_t)i] -= step[(size_t)i];
                else if (d < -step[(size_t)i])
                    gain[(size_t)i] += step[(size_t)i];
            }
            for (int k = 0; k < h; ++k) {
                float sum = 0.0f;
                for (int i = 0; i < ch; ++i)
                    sum += gain[(size_t)i] * (float)blk[(size_t)k * ch + i];
                int y = (int)(f * sum);
                if (y > 30000) {
                    f = (float)(30000.0 / y);
                    y = y < 32000 ? y : 32000;
                } else if (y < -30000) {
                    f = (float)(-30000.0 / y);
                    y = y > -32000 ? y : -32000;
                }
                out[(size_t)k] = (short)y;
                if (f < 1.0f)
                    f = (float)(f + (1.0 - f) / 128);
            }
            benchmark::DoNotOptimize(out.data());
        }
    }
    state.SetItemsProcessed(state.iterations() * kFrames);
}
BENCHMARK(BM_MixReferenceLoop)->Arg(4)->Arg(8);

void hub(void *, short *pcm, int) { benchmark::DoNotOptimize(pcm); }

/* 20 ms of 10 captured channels: skip 4 5 6 7 9, five mixed. */
void BM_GainnetbfFeed(benchmark::State &state)
{
    /* Defaults with the mixer selected, as a file would give them. */
    jrn_gainnetbf_cfg_t *cfg = jrn_gainnetbf_cfg_new(nullptr);
    ysp_local_cfg_t *none = nullptr;
    jrn_gainnetbf_cfg_update_local(cfg, none);
    cfg->use_mix_speech = 1;
    cfg->join_channel = 5;
    cfg->mic_shift = 1.5f;
    cfg->mix_speech_cfg = ysp_mix_speech_cfg_new(nullptr);
    jrn_gainnetbf_t *a = jrn_gainnetbf_new(cfg);
    jrn_gainnetbf_set_notify(a, nullptr, hub);
    const std::vector<short> x = noise(kFrames * 10);
    std::vector<short> block = x;
    for (auto _ : state) {
        /* The gain works in place: a fresh copy each time, as the hub's
         * node would be (a 6400-byte copy, timed with the rest). */
        block = x;
        jrn_gainnetbf_feed(a, (char *)block.data(), (int)block.size() * 2, 0);
    }
    state.SetItemsProcessed(state.iterations() * kFrames);
    jrn_gainnetbf_delete(a);
    jrn_gainnetbf_cfg_delete(cfg);
}
BENCHMARK(BM_GainnetbfFeed);

} // namespace
