#include "ysp/bfio/nlms.h"
#include "ysp/bfio/rls.h"
#include "ysp/core/fft/rfft.h"
#include "ysp/core/window.h"

#include <benchmark/benchmark.h>
#include <speex/speex_echo.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <random>
#include <vector>

/* Cost per 16 kHz frame (hop 256, 257 bins) of the per-bin echo filters, and
 * how well and how fast they cancel a synthetic room echo, next to speexdsp's
 * echo canceller (frame 256, tail 1024) on the same 16-bit signals. The
 * filters' cost leaves out the STFT; the peer's includes its own FFTs.
 * Counters: erle_db over the last 2 s; t20_s the end of the first 128 ms
 * block from which every block is cancelled by 20 dB or more (-1: the last
 * one is not). The room response is longer than a hop, so the per-bin
 * filters, which model no leakage between bins, meet a floor the
 * time-domain peer does not have. */

namespace
{

constexpr int kHop = 256, kWin = 512, kBins = kWin / 2 + 1;
constexpr int kFrames = 500; /* 8 s */
constexpr int kIr = 1024;    /* room response length */
constexpr int kT60 = 960;    /* samples to 60 dB down: 60 ms */

struct Scene {
    int ch;
    std::vector<short> ref, mic;               /* mic interleaved */
    std::vector<std::vector<ysp_complex_t>> X; /* frame: bins */
    std::vector<std::vector<ysp_complex_t>> D; /* frame: channel x bins */
};

short to16(double v)
{
    return (short)std::max(-32768.0, std::min(32767.0, std::round(v)));
}

/* Frame t: the sine-windowed samples [t*hop - hop, t*hop + hop). */
std::vector<ysp_complex_t> spectrum(ysp_rfft_t *fft, const float *win, const short *x, int stride,
                                    int t)
{
    std::vector<float> buf(kWin), f(kWin);
    for (int n = 0; n < kWin; ++n) {
        int i = t * kHop - kHop + n;
        buf[n] = i >= 0 ? win[n] * x[(size_t)i * stride] : 0.0f;
    }
    ysp_rfft_process_fft(fft, f.data(), buf.data());
    std::vector<ysp_complex_t> s(kBins);
    for (int k = 0; k < kBins; ++k)
        s[k] = {f[k], (k == 0 || k == kWin / 2) ? 0.0f : -f[kWin / 2 + k]};
    return s;
}

const Scene &scene(int ch)
{
    static std::map<int, Scene> cache;
    auto it = cache.find(ch);
    if (it != cache.end()) return it->second;
    Scene s;
    s.ch = ch;
    const int len = kFrames * kHop + kHop;
    std::mt19937 rng(1234);
    std::normal_distribution<double> g;
    s.ref.resize(len);
    for (auto &v : s.ref)
        v = to16(3000 * g(rng));
    s.mic.resize((size_t)len * ch);
    for (int c = 0; c < ch; ++c) {
        std::vector<double> h(kIr);
        for (int n = 32; n < kIr; ++n)
            h[n] = 0.3 * g(rng) * std::exp(-6.9078 * (n - 32) / (double)kT60);
        for (int i = 0; i < len; ++i) {
            double y = 0;
            for (int n = 0; n < kIr && n <= i; ++n)
                y += h[n] * s.ref[i - n];
            s.mic[(size_t)i * ch + c] = to16(y);
        }
    }
    ysp_rfft_t *fft = ysp_rfft_new(kWin / 2);
    float *win = ysp_math_create_sine_window(kWin);
    for (int t = 0; t < kFrames; ++t) {
        s.X.push_back(spectrum(fft, win, s.ref.data(), 1, t));
        std::vector<ysp_complex_t> d((size_t)ch * kBins);
        for (int c = 0; c < ch; ++c) {
            auto m = spectrum(fft, win, s.mic.data() + c, ch, t);
            std::copy(m.begin(), m.end(), d.begin() + (size_t)c * kBins);
        }
        s.D.push_back(d);
    }
    free(win);
    ysp_rfft_delete(fft);
    return cache.emplace(ch, std::move(s)).first->second;
}

/* ERLE over the last 2 s and the time to 20 dB, from per-frame energies of
 * the microphone and of what is left. */
void report(benchmark::State &state, const std::vector<double> &in, const std::vector<double> &out)
{
    auto db = [&](size_t a, size_t b) {
        double pi = 0, po = 0;
        for (size_t t = a; t < b; ++t) {
            pi += in[t];
            po += out[t];
        }
        return 10 * std::log10(pi / std::max(po, 1e-30));
    };
    const size_t n = in.size(), block = 8;
    state.counters["erle_db"] = db(n - 125, n);
    /* From the end backwards: the first block of the run of blocks at or
     * above 20 dB that lasts to the end. */
    double t20 = -1;
    for (size_t t = (n / block - 1) * block; db(t, t + block) >= 20; t -= block) {
        t20 = (double)(t + block) * kHop / 16000.0;
        if (t == 0) break;
    }
    state.counters["t20_s"] = t20;
}

struct Rls {
    using cfg_t = ysp_rls_cfg_t;
    using filter_t = ysp_rls_t;
    static void setup(cfg_t &c, int taps, int ch, int mode)
    {
        ysp_rls_cfg_init(&c);
        c.L = taps;
        c.channel = ch;
        c.step = kHop;
        c.use_wx = mode == 1;
        c.use_admm = mode == 2;
        ysp_rls_cfg_update(&c);
    }
    static void init(filter_t *f, cfg_t *c) { ysp_rls_init(f, c); }
    static void feed(filter_t *f, const ysp_complex_t *d, const ysp_complex_t *x)
    {
        ysp_rls_feed3(f, d, x, 1);
    }
    static void clean(filter_t *f) { ysp_rls_clean(f); }
};

struct Nlms {
    using cfg_t = ysp_nlms_cfg_t;
    using filter_t = ysp_nlms_t;
    static void setup(cfg_t &c, int taps, int ch, int mode)
    {
        ysp_nlms_cfg_init(&c);
        c.M = taps;
        c.channel = ch;
        c.use_en_step = mode == 1;
        c.use_sec_iter = mode == 1;
        ysp_nlms_cfg_update(&c);
    }
    static void init(filter_t *f, cfg_t *c) { ysp_nlms_init(f, c); }
    static void feed(filter_t *f, const ysp_complex_t *d, const ysp_complex_t *x)
    {
        ysp_nlms_feed3(f, d, x, 1);
    }
    static void clean(filter_t *f) { ysp_nlms_clean(f); }
};

template <class K> void BM_Feed3(benchmark::State &state, const char *mode_names[])
{
    const int taps = (int)state.range(0), ch = (int)state.range(1), mode = (int)state.range(2);
    const Scene &s = scene(ch);
    typename K::cfg_t cfg;
    K::setup(cfg, taps, ch, mode);
    std::vector<typename K::filter_t> bank(kBins);
    for (auto &f : bank)
        K::init(&f, &cfg);

    /* Quality run over the whole scene. */
    std::vector<ysp_complex_t> d(ch);
    std::vector<double> in(kFrames), out(kFrames);
    for (int t = 0; t < kFrames; ++t)
        for (int k = 0; k < kBins; ++k) {
            for (int c = 0; c < ch; ++c)
                d[c] = s.D[t][(size_t)c * kBins + k];
            K::feed(&bank[k], d.data(), &s.X[t][k]);
            for (int c = 0; c < ch; ++c) {
                in[t] += (double)d[c].a * d[c].a + (double)d[c].b * d[c].b;
                out[t] += (double)bank[k].residual[c].a * bank[k].residual[c].a +
                          (double)bank[k].residual[c].b * bank[k].residual[c].b;
            }
        }
    report(state, in, out);

    /* Cost: one frame per iteration, cycling through the scene. */
    int t = 0;
    for (auto _ : state) {
        for (int k = 0; k < kBins; ++k) {
            for (int c = 0; c < ch; ++c)
                d[c] = s.D[t][(size_t)c * kBins + k];
            K::feed(&bank[k], d.data(), &s.X[t][k]);
        }
        benchmark::DoNotOptimize(bank[0].residual);
        t = (t + 1) % kFrames;
    }
    state.SetLabel(mode_names[mode]);
    for (auto &f : bank)
        K::clean(&f);
}

const char *kRlsModes[] = {"plain", "use_wx", "use_admm"};
const char *kNlmsModes[] = {"plain", "use_en_step+use_sec_iter"};

void BM_RlsFeed3(benchmark::State &state)
{
    BM_Feed3<Rls>(state, kRlsModes);
}
void BM_NlmsFeed3(benchmark::State &state)
{
    BM_Feed3<Nlms>(state, kNlmsModes);
}

BENCHMARK(BM_RlsFeed3)->ArgsProduct({{4, 8}, {1, 4}, {0, 1, 2}})->ArgNames({"taps", "ch", "mode"});
BENCHMARK(BM_NlmsFeed3)->ArgsProduct({{4, 8}, {1, 4}, {0, 1}})->ArgNames({"taps", "ch", "mode"});

/* The peer on the time-domain signals: 256-sample frames, 1024-sample tail,
 * the same microphones against the one loudspeaker. */
void BM_SpeexEchoCancellation(benchmark::State &state)
{
    const int ch = (int)state.range(0);
    const Scene &s = scene(ch);
    auto make = [&] {
        SpeexEchoState *st = speex_echo_state_init_mc(kHop, 1024, ch, 1);
        int rate = 16000;
        speex_echo_ctl(st, SPEEX_ECHO_SET_SAMPLING_RATE, &rate);
        return st;
    };
    SpeexEchoState *st = make();
    std::vector<short> out((size_t)kHop * ch);
    std::vector<double> in(kFrames), left(kFrames);
    for (int t = 0; t < kFrames; ++t) {
        const short *rec = s.mic.data() + (size_t)t * kHop * ch;
        speex_echo_cancellation(st, rec, s.ref.data() + (size_t)t * kHop, out.data());
        for (int i = 0; i < kHop * ch; ++i) {
            in[t] += (double)rec[i] * rec[i];
            left[t] += (double)out[i] * out[i];
        }
    }
    report(state, in, left);

    int t = 0;
    for (auto _ : state) {
        speex_echo_cancellation(st, s.mic.data() + (size_t)t * kHop * ch,
                                s.ref.data() + (size_t)t * kHop, out.data());
        benchmark::DoNotOptimize(out.data());
        t = (t + 1) % kFrames;
    }
    speex_echo_state_destroy(st);
}
BENCHMARK(BM_SpeexEchoCancellation)->Arg(1)->Arg(4)->ArgNames({"ch"});

} // namespace
