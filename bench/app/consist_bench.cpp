// The end-of-test analysis of the consistency tester: 8 microphones and 2
// references, 10 s at 16 kHz, timed from the end mark to the return, with
// and without the delay checks; one delay estimate of that length beside it.
#include <benchmark/benchmark.h>
#include <math.h>
#include <stdio.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "app/consist.h"
#include "ysp/core/fft/rfft.h"
#include "ysp/core/wavfile.h"

namespace {

constexpr int kRate = 16000, kFrames = 10 * kRate, kMics = 8, kRefs = 2;

std::vector<short> chirp()
{
    std::vector<short> x(kFrames);
    const double t_end = (double)kFrames / kRate;
    for (int i = 0; i < kFrames; ++i) {
        const double t = (double)i / kRate;
        x[i] = (short)lrint(1571.0 * sin(2 * M_PI * (100.0 * t + 5900.0 / (2 * t_end) * t * t)));
    }
    return x;
}

std::string played_path()
{
    static const std::string path = [] {
        std::string p = "/tmp/ysp-consist-bench-" + std::to_string(getpid()) + ".wav";
        std::vector<short> x = chirp();
        ysp_wavfile_t *w = ysp_wavfile_new(kRate);
        ysp_wavfile_open(w, p.c_str());
        ysp_wavfile_write(w, x.data(), (int)x.size() * 2);
        ysp_wavfile_delete(w);
        return p;
    }();
    return path;
}

/* Every channel the played chirp, the references two samples late. */
std::vector<short> capture()
{
    std::vector<short> x = chirp(), out((size_t)kFrames * (kMics + kRefs));
    for (int f = 0; f < kFrames; ++f)
        for (int c = 0; c < kMics + kRefs; ++c) {
            const int src = c < kMics ? f : f - 2;
            out[(size_t)f * (kMics + kRefs) + c] = (short)((src >= 0 ? x[src] : 0) + (f * 7 + c) % 5 - 2);
        }
    return out;
}

void BM_ConsistAnalysis(benchmark::State &state)
{
    ysp_consist_cfg_t cfg{};
    ysp_consist_cfg_init(&cfg);
    cfg.use_xcorr = state.range(0) != 0;
    std::string play = played_path();
    cfg.playfn = &play[0];
    const std::vector<short> x = capture();
    /* The analysis prints a few lines per channel; they do not belong here. */
    FILE *keep = stdout;
    stdout = fopen("/dev/null", "w");
    ysp_consist_t *t = ysp_consist_new(&cfg);
    for (auto _ : state) {
        state.PauseTiming();
        ysp_consist_reset(t);
        ysp_consist_feed2(t, x.data(), kFrames, 0);
        state.ResumeTiming();
        ysp_consist_feed2(t, nullptr, 0, 1);
    }
    ysp_consist_delete(t);
    fclose(stdout);
    stdout = keep;
}
BENCHMARK(BM_ConsistAnalysis)->ArgName("xcorr")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

/* Peer: one delay estimate over the whole test. */
void BM_Xcorr2TenSeconds(benchmark::State &state)
{
    const std::vector<short> a = chirp();
    for (auto _ : state)
        benchmark::DoNotOptimize(ysp_rfft_xcorr2(a.data(), kFrames * 2, a.data(), kFrames * 2));
}
BENCHMARK(BM_Xcorr2TenSeconds)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
