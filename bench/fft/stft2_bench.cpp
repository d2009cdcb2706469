/*
 * Measures feeding multichannel PCM noise through the short-time transform, with a callback that
 * returns each output message to the object that produced it.
 */
#include "ysp/core/fft/stft2.h"

#include <benchmark/benchmark.h>

#include <random>
#include <vector>

namespace {

// The user pointer is the transform itself, as registered below. A null message is skipped, since
// there is nothing to hand back.
int give_back(void *user, ysp_stft2_msg_t *msg, int, int)
{
    if (msg)
        ysp_stft2_push_msg((ysp_stft2_t *)user, msg);
    return 0;
}

/* One second of 16 kHz audio on 4 channels, win 512, hop 128, in 10 ms
 * blocks. No peer: this guards against regressions only. */
void BM_Stft2Feed(benchmark::State &state)
{
    ysp_stft2_cfg_t cfg;
    ysp_stft2_cfg_init(&cfg);
    // The benchmark argument selects this option, set after the defaults are filled in and before
    // the update call.
    cfg.use_sine = (int)state.range(0);
    ysp_stft2_cfg_update(&cfg);
    ysp_stft2_t *s = ysp_stft2_new(&cfg);
    ysp_stft2_set_notify(s, s, give_back);
    const int rate = 16000, block = 160;
    std::mt19937 rng(1);
    std::uniform_int_distribution<int> u(-20000, 20000);
    std::vector<std::vector<short>> pcm(4, std::vector<short>(rate));
    for (auto &c : pcm)
        for (short &v : c)
            v = (short)u(rng);
    for (auto _ : state) {
        // One round makes 16000 / 160 = 100 feeds. The block divides the rate exactly, so the row
        // pointers never run past the end.
        for (int i = 0; i < rate; i += block) {
            short *rows[4] = {pcm[0].data() + i, pcm[1].data() + i, pcm[2].data() + i, pcm[3].data() + i};
            ysp_stft2_feed(s, rows, block, 0);
        }
        benchmark::ClobberMemory();
    }
    ysp_stft2_delete(s);
}
BENCHMARK(BM_Stft2Feed)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

} // namespace
