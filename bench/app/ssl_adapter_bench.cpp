// The localisation adapter with the real block localiser over 8 microphones
// of a 10-channel capture, per 20 ms block as the engine thread feeds it;
// beside it the localiser fed the same block directly as planar channels,
// so the difference is the adapter's preparation (skip, de-interleave).
#include <benchmark/benchmark.h>
#include <math.h>
#include <stdio.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "app/ssl.h"

namespace {

constexpr int kMics = 8, kWidth = 10, kFrames = 320; /* 20 ms at 16 kHz */

std::string write_file(const std::string &name, const std::string &text)
{
    const std::string path = "/tmp/" + name + "." + std::to_string(getpid());
    FILE *f = fopen(path.c_str(), "wb");
    if (f) {
        fwrite(text.data(), 1, text.size(), f);
        fclose(f);
    }
    return path;
}

std::string adapter_file()
{
    std::string mics;
    for (int m = 0; m < kMics; ++m)
        mics += "m" + std::to_string(m) + "=[" + std::to_string(0.04 * cos(m * M_PI / 4)) + "," +
                std::to_string(0.04 * sin(m * M_PI / 4)) + ",0];";
    const std::string loc = write_file("bench_loc.cfg", "stft2={channel=8;}; max_phi=0; aspec={mic={" + mics + "};};");
    return write_file("bench_ssl.cfg",
                      "cfg_fn=\"" + loc + "\"; use_ssl=1; use_manual=1; skip_channels=[8, 9]; continue_time=500;");
}

std::vector<short> capture(int frames)
{
    std::mt19937 rng(5);
    std::uniform_int_distribution<int> d(-3000, 3000);
    std::vector<short> x((size_t)frames * kWidth);
    for (auto &s : x)
        s = (short)d(rng);
    return x;
}

/* Five seconds of blocks, cycled. */
constexpr int kBlocks = 250;

void BM_SslAdapterFeed20ms(benchmark::State &state)
{
    jrn_ssl_cfg_t *cfg = jrn_ssl_cfg_new(adapter_file().c_str());
    jrn_ssl_t *a = cfg ? jrn_ssl_new(cfg) : nullptr;
    if (!a) {
        state.SkipWithError("adapter not created");
        jrn_ssl_cfg_delete(cfg);
        return;
    }
    const std::vector<short> in = capture(kFrames * kBlocks);
    std::vector<short> block((size_t)kFrames * kWidth);
    int b = 0;
    for (auto _ : state) {
        /* The adapter compacts in place: each round gets a fresh copy. */
        std::copy(in.begin() + (size_t)b * block.size(), in.begin() + (size_t)(b + 1) * block.size(), block.begin());
        b = (b + 1) % kBlocks;
        jrn_ssl_feed(a, (char *)block.data(), (int)block.size() * 2, 0);
    }
    /* Seconds of audio per second of CPU: 1 / (50 x the time per block). */
    state.counters["x_realtime"] = benchmark::Counter(0.02 * (double)state.iterations(), benchmark::Counter::kIsRate);
    jrn_ssl_delete(a);
    jrn_ssl_cfg_delete(cfg);
}
BENCHMARK(BM_SslAdapterFeed20ms);

/* The peer: the localiser alone on the same blocks, already planar. */
void BM_SslFeedCountDirect20ms(benchmark::State &state)
{
    jrn_ssl_cfg_t *cfg = jrn_ssl_cfg_new(adapter_file().c_str());
    ysp_ssl_t *s = cfg ? ysp_ssl_new(cfg->ssl_cfg) : nullptr;
    if (!s) {
        state.SkipWithError("localiser not created");
        jrn_ssl_cfg_delete(cfg);
        return;
    }
    const std::vector<short> in = capture(kFrames * kBlocks);
    std::vector<std::vector<short>> planar((size_t)kMics * kBlocks, std::vector<short>(kFrames));
    for (int blk = 0; blk < kBlocks; ++blk)
        for (int f = 0; f < kFrames; ++f)
            for (int c = 0; c < kMics; ++c)
                planar[(size_t)blk * kMics + c][f] = in[((size_t)blk * kFrames + f) * kWidth + c];
    short *rows[kMics];
    std::vector<short> block((size_t)kFrames * kWidth);
    int b = 0;
    for (auto _ : state) {
        /* The same copy as the adapter's round, to compare like with like. */
        std::copy(in.begin() + (size_t)b * block.size(), in.begin() + (size_t)(b + 1) * block.size(), block.begin());
        benchmark::DoNotOptimize(block.data());
        for (int c = 0; c < kMics; ++c)
            rows[c] = planar[(size_t)b * kMics + c].data();
        b = (b + 1) % kBlocks;
        ysp_ssl_feed_count(s, rows, kFrames, 0);
    }
    /* Seconds of audio per second of CPU: 1 / (50 x the time per block). */
    state.counters["x_realtime"] = benchmark::Counter(0.02 * (double)state.iterations(), benchmark::Counter::kIsRate);
    ysp_ssl_delete(s);
    jrn_ssl_cfg_delete(cfg);
}
BENCHMARK(BM_SslFeedCountDirect20ms);

} // namespace
