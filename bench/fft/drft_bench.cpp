/*
 * Times a real transform pair, a half-overlapped analysis and synthesis frame, and the analysis
 * alone, each next to a KissFFT version of the same work, then a second transform object with no
 * peer here. Both sides draw their input from one fixed-seed noise generator and share the same
 * sine window, so their times compare like for like. Setup and release stay outside the timed
 * loops. The frame benchmarks keep history buffers alive between rounds, so each round continues
 * the stream left by the one before.
 */
#include "ysp/core/fft/drft.h"
#include "ysp/core/window.h"

#include <benchmark/benchmark.h>
#include <kiss_fftr.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

namespace {

// The seed defaults to 1 and the generator is rebuilt on each call, so equal n gives equal samples
// and a benchmark and its peer transform the same data. Values lie between -1 and 1.
std::vector<float> signal(int n, unsigned seed = 1)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    std::vector<float> x(n);
    for (float &v : x)
        v = u(rng);
    return x;
}

std::vector<float> sine_window(int n)
{
    // The returned array belongs to the caller and is released with free. Copying it into a vector
    // first means the benchmarks have nothing to release.
    float *w = ysp_math_create_sine_window(n);
    std::vector<float> v(w, w + n);
    std::free(w);
    return v;
}

/* Forward and backward in place; the input is restored each time so the
 * unscaled round trip cannot grow without bound. */
void BM_DrftFftIfft(benchmark::State &state)
{
    const int n = (int)state.range(0);
    ysp_drft_t *d = ysp_drft_new(n);
    const std::vector<float> x = signal(n);
    std::vector<float> r(n);
    for (auto _ : state) {
        // This copy is inside the timed region. The KissFFT pair below makes the same copy, so it
        // adds equally to both figures.
        std::memcpy(r.data(), x.data(), n * sizeof(float));
        ysp_drft_fft(d, r.data());
        ysp_drft_ifft(d, r.data());
        benchmark::DoNotOptimize(r.data());
    }
    ysp_drft_delete(d);
}
// Neither length is a power of two: 320 is 64 * 5 and 480 is 32 * 3 * 5, so the odd factors are
// exercised as well.
BENCHMARK(BM_DrftFftIfft)->Arg(320)->Arg(480);

// The peer: KissFFT's real transform pair of the same length.
void BM_KissFftrFftIfft(benchmark::State &state)
{
    const int n = (int)state.range(0);
    // A KissFFT configuration works in one direction, chosen by the second argument (0 forward, 1
    // inverse), so a round trip needs two. With null memory arguments the library allocates them,
    // and both must be freed at the end.
    kiss_fftr_cfg fwd = kiss_fftr_alloc(n, 0, nullptr, nullptr);
    kiss_fftr_cfg inv = kiss_fftr_alloc(n, 1, nullptr, nullptr);
    const std::vector<float> x = signal(n);
    std::vector<float> r(n);
    // A real signal of n samples has n / 2 + 1 distinct bins, DC and Nyquist included: 161 bins
    // for n = 320.
    std::vector<kiss_fft_cpx> f(n / 2 + 1);
    for (auto _ : state) {
        std::memcpy(r.data(), x.data(), n * sizeof(float));
        kiss_fftr(fwd, r.data(), f.data());
        kiss_fftri(inv, f.data(), r.data());
        benchmark::DoNotOptimize(r.data());
    }
    kiss_fftr_free(fwd);
    kiss_fftr_free(inv);
}
BENCHMARK(BM_KissFftrFftIfft)->Arg(320)->Arg(480);

/* One frame of a stream: analysis and synthesis with the sine window. */
void BM_DrftFrame(benchmark::State &state)
{
    const int n = (int)state.range(0), hop = n / 2;
    ysp_drft_t *d = ysp_drft_new(n);
    const std::vector<float> wa = sine_window(n), in = signal(hop);
    // The vectors start at zero, and prev and mem go back into each call, so they must live
    // outside the loop. Only the first rounds see the silent start.
    std::vector<float> ws(n), frame(n), prev(hop), mem(hop), out(hop);
    std::vector<ysp_complex_t> bins(n / 2 + 1);
    // The synthesis window is computed from the analysis window once, before timing starts, and wa
    // must already be filled.
    ysp_drft_init_synthesis_window(ws.data(), wa.data(), n);
    for (auto _ : state) {
        ysp_drft_frame_analysis(d, frame.data(), prev.data(), bins.data(), in.data(), n, wa.data());
        ysp_drft_frame_synthesis(d, frame.data(), mem.data(), bins.data(), out.data(), n, ws.data());
        benchmark::DoNotOptimize(out.data());
    }
    ysp_drft_delete(d);
}
// The first three sizes are powers of two; 320 adds a length with a factor of 5. The KissFFT frame
// benchmark uses the same list so that the rows pair up.
BENCHMARK(BM_DrftFrame)->Arg(256)->Arg(512)->Arg(1024)->Arg(320);

/* KissFFT's frame analysis: keep the new half, window, forward, 1/n. */
void kiss_analysis(kiss_fftr_cfg fwd, std::vector<float> &frame, std::vector<float> &prev, const std::vector<float> &in,
                   const std::vector<float> &wa, std::vector<kiss_fft_cpx> &bins)
{
    // The length comes from frame, so frame must have exactly the size fwd was allocated for, with
    // prev and in holding at least half of it.
    const int n = (int)frame.size(), hop = n / 2;
    // Scaling the bins by 1/n here cancels the gain of n from KissFFT's unscaled inverse, so the
    // synthesis side needs no factor of its own.
    const float s = 1.0f / n;
    // The old half must be copied out of prev before prev takes the new input. For n = 256,
    // frame[0..127] gets the previous hop and frame[128..255] the current one.
    std::memcpy(frame.data(), prev.data(), hop * sizeof(float));
    std::memcpy(frame.data() + hop, in.data(), hop * sizeof(float));
    std::memcpy(prev.data(), in.data(), hop * sizeof(float));
    for (int i = 0; i < n; ++i)
        frame[i] *= wa[i];
    kiss_fftr(fwd, frame.data(), bins.data());
    for (auto &b : bins) {
        b.r *= s;
        b.i *= s;
    }
}

// The same frame done with KissFFT: the analysis, inverse, window,
// overlap-add.
void BM_KissFftrFrame(benchmark::State &state)
{
    const int n = (int)state.range(0), hop = n / 2;
    kiss_fftr_cfg fwd = kiss_fftr_alloc(n, 0, nullptr, nullptr);
    kiss_fftr_cfg inv = kiss_fftr_alloc(n, 1, nullptr, nullptr);
    const std::vector<float> wa = sine_window(n), in = signal(hop);
    std::vector<float> ws(n), frame(n), prev(hop), mem(hop), out(hop);
    std::vector<kiss_fft_cpx> bins(n / 2 + 1);
    ysp_drft_init_synthesis_window(ws.data(), wa.data(), n);
    for (auto _ : state) {
        kiss_analysis(fwd, frame, prev, in, wa, bins);
        // The inverse reuses frame as its output. Nothing is lost, because the next analysis
        // refills all n samples before reading them.
        kiss_fftri(inv, bins.data(), frame.data());
        for (int i = 0; i < n; ++i)
            frame[i] *= ws[i];
        // The first half of this frame is added to the tail saved from the last one, so it must
        // run before mem is overwritten. For n = 512, out takes frame[0..255] plus mem, and
        // frame[256..511] then becomes the new mem.
        for (int i = 0; i < hop; ++i)
            out[i] = mem[i] + frame[i];
        std::memcpy(mem.data(), frame.data() + hop, hop * sizeof(float));
        benchmark::DoNotOptimize(out.data());
    }
    kiss_fftr_free(fwd);
    kiss_fftr_free(inv);
}
BENCHMARK(BM_KissFftrFrame)->Arg(256)->Arg(512)->Arg(1024)->Arg(320);

/* Frame analysis alone at the engines' power-of-two sizes: keep the new
 * half, window, forward transform, bins scaled by 1/n. */
void BM_DrftFrameAnalysis(benchmark::State &state)
{
    const int n = (int)state.range(0), hop = n / 2;
    ysp_drft_t *d = ysp_drft_new(n);
    const std::vector<float> wa = sine_window(n), in = signal(hop);
    std::vector<float> frame(n), prev(hop);
    std::vector<ysp_complex_t> bins(n / 2 + 1);
    for (auto _ : state) {
        ysp_drft_frame_analysis(d, frame.data(), prev.data(), bins.data(), in.data(), n, wa.data());
        benchmark::DoNotOptimize(bins.data());
    }
    ysp_drft_delete(d);
}
BENCHMARK(BM_DrftFrameAnalysis)->Arg(256)->Arg(512)->Arg(1024);

// The same analysis with KissFFT.
void BM_KissFftrFrameAnalysis(benchmark::State &state)
{
    const int n = (int)state.range(0), hop = n / 2;
    kiss_fftr_cfg fwd = kiss_fftr_alloc(n, 0, nullptr, nullptr);
    const std::vector<float> wa = sine_window(n), in = signal(hop);
    std::vector<float> frame(n), prev(hop);
    std::vector<kiss_fft_cpx> bins(n / 2 + 1);
    for (auto _ : state) {
        kiss_analysis(fwd, frame, prev, in, wa, bins);
        benchmark::DoNotOptimize(bins.data());
    }
    kiss_fftr_free(fwd);
}
BENCHMARK(BM_KissFftrFrameAnalysis)->Arg(256)->Arg(512)->Arg(1024);

/* The PFFFT-backed object: a forward and a scaled inverse. */
void BM_DrftPffftFftIfft(benchmark::State &state)
{
    const int n = (int)state.range(0);
    ysp_drft_t *d = ysp_drft_new2(n);
    void *p = nullptr, *q = nullptr;
    // PFFFT's SIMD code requires 16-byte aligned sample buffers, which a vector of float does not
    // promise by its type.
    if (posix_memalign(&p, 16, n * sizeof(float)) || posix_memalign(&q, 16, n * sizeof(float))) {
        state.SkipWithError("no memory");
        return;
    }
    float *x = (float *)p, *y = (float *)q;
    const std::vector<float> s = signal(n);
    std::memcpy(x, s.data(), n * sizeof(float));
    std::vector<ysp_complex_t> bins(n / 2 + 1);
    for (auto _ : state) {
        // The inverse writes to y instead of back into x, and this loop has no restoring copy,
        // unlike BM_DrftFftIfft, so the two timings include different work.
        ysp_drft_fft23(d, x, bins.data());
        ysp_drft_ifft23(d, bins.data(), y);
        benchmark::DoNotOptimize(y);
    }
    std::free(p);
    std::free(q);
    // An object made by ysp_drft_new2 is paired with ysp_drft_delete2, not with the
    // ysp_drft_delete used above.
    ysp_drft_delete2(d);
}
BENCHMARK(BM_DrftPffftFftIfft)->Arg(320)->Arg(512);

} // namespace
