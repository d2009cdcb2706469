/*
 * Times the pitch analysis steps one by one on the same synthetic voiced signal: downsampling, lag
 * search and doubling removal, with an exhaustive search as the yardstick. Everything after the
 * downsampling works on a half-rate buffer prepared outside the timed loop. Buffers hold kMax
 * samples of history followed by the kFrame samples of the frame.
 */
#include "ysp/bfio/maskdenoise/pitch.h"

#include <benchmark/benchmark.h>
#include <cmath>
#include <random>
#include <vector>

namespace
{

/* 16 kHz, 20 ms frames, periods 20 .. 256 samples. */
constexpr int kMin = 20, kMax = 256, kFrame = 320, kBuf = kMax + kFrame;
constexpr int kSearch = kMax - 3 * kMin;

// Fundamental of period 91 samples plus a second harmonic at half its amplitude. The fixed seed
// gives every benchmark the same noise.
std::vector<float> voiced(int n)
{
    std::mt19937 rng(1);
    std::normal_distribution<float> noise(0, 0.05f);
    std::vector<float> x(n);
    for (int i = 0; i < n; i++)
        x[i] = (float)(std::cos(2 * M_PI * i / 91.0) + 0.5 * std::cos(4 * M_PI * i / 91.0 + 1)) +
               noise(rng);
    return x;
}

std::vector<float> downsampled()
{
    std::vector<float> x = voiced(kBuf), lp(kBuf / 2);
    const float *ch[1] = {x.data()};
    pitch_downsample(ch, lp.data(), kBuf, 1);
    return lp;
}

void BM_PitchDownsample(benchmark::State &state)
{
    std::vector<float> x = voiced(kBuf), lp(kBuf / 2);
    const float *ch[1] = {x.data()};
    for (auto _ : state) {
        pitch_downsample(ch, lp.data(), kBuf, 1);
        benchmark::DoNotOptimize(lp.data());
    }
}
BENCHMARK(BM_PitchDownsample);

void BM_PitchSearch(benchmark::State &state)
{
    std::vector<float> lp = downsampled();
    int lag;
    for (auto _ : state) {
        pitch_search(lp.data() + kMax / 2, lp.data(), kFrame, kSearch, &lag);
        benchmark::DoNotOptimize(lag);
    }
}
BENCHMARK(BM_PitchSearch);

/* The peer: the same lags searched exhaustively at half rate, normalised
 * correlation at every lag. What the decimated two-stage search saves. */
void BM_ExhaustiveHalfRateSearch(benchmark::State &state)
{
    std::vector<float> lp = downsampled();
    // The half-rate frame starts 128 samples in, so offset i into y stands for a lag of 128 - i:
    // offsets 0 to 97 cover half-rate lags 128 down to 31.
    const float *x = lp.data() + kMax / 2, *y = lp.data();
    const int n = kFrame / 2, lags = kSearch / 2;
    for (auto _ : state) {
        float best = -1;
        int best_lag = 0;
        // Starting at 1 keeps the division below defined even for a silent window.
        float yy = 1;
        for (int j = 0; j < n; j++)
            yy += y[j] * y[j];
        for (int i = 0; i < lags; i++) {
            float xy = 0;
            for (int j = 0; j < n; j++)
                xy += x[j] * y[i + j];
            if (xy > 0 && xy * xy / yy > best) {
                best = xy * xy / yy;
                best_lag = i;
            }
            // Slides the window energy to the next offset by adding the entering sample and
            // dropping the leaving one, instead of summing 160 squares again.
            yy += y[i + n] * y[i + n] - y[i] * y[i];
        }
        benchmark::DoNotOptimize(best_lag);
    }
}
BENCHMARK(BM_ExhaustiveHalfRateSearch);

void BM_RemoveDoubling(benchmark::State &state)
{
    std::vector<float> lp = downsampled();
    for (auto _ : state) {
        // Twice the true period of 91, so the call starts from a doubled candidate. T is passed by
        // pointer and has to be set again each round.
        int T = 182;
        float g = remove_doubling(lp.data(), kMax, kMin, kFrame, &T, 0, 0);
        benchmark::DoNotOptimize(g);
        benchmark::DoNotOptimize(T);
    }
}
BENCHMARK(BM_RemoveDoubling);

} // namespace
