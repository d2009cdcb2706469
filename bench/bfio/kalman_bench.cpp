#include "ysp/bfio/kalman.h"

#include <benchmark/benchmark.h>
#include <speex/speex_echo.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>
#include <random>
#include <vector>

namespace
{

/* 16 kHz; hop 512 of a 1024-point frame, 4 linear blocks: 128 ms of echo path. */
constexpr int kRate = 16000, kHop = 512, kBlocks = 4, kSeconds = 8, kHops = kRate * kSeconds / kHop;
constexpr int kMaxMic = 6;

/* Loudspeaker noise at 16-bit scale and each microphone hearing it through
 * its own decaying room response, with a little near-end noise; whole
 * 16-bit samples so that both cancellers see the same input. */
struct Scene {
    std::vector<short> ref;
    std::vector<std::vector<short>> mic;
    Scene()
    {
        const int n = kHops * kHop;
        std::mt19937 rng(5);
        std::normal_distribution<double> g(0, 1);
        std::vector<double> x(n);
        ref.resize(n);
        for (int i = 0; i < n; ++i) {
            x[i] = std::clamp(std::round(3000 * g(rng)), -32768.0, 32767.0);
            ref[i] = (short)x[i];
        }
        for (int m = 0; m < kMaxMic; ++m) {
            const int taps = 900 + 150 * m;
            std::vector<double> h(taps);
            for (int j = 0; j < taps; ++j)
                h[j] = 0.05 * g(rng) * std::exp(-4.0 * j / taps);
            std::vector<short> d(n);
            for (int i = 0; i < n; ++i) {
                double acc = 3 * g(rng);
                for (int j = 0, e = std::min(taps, i + 1); j < e; ++j)
                    acc += h[j] * x[i - j];
                d[i] = (short)std::clamp(std::round(acc), -32768.0, 32767.0);
            }
            mic.push_back(std::move(d));
        }
    }
};

const Scene &scene()
{
    static const Scene s;
    return s;
}

double db(double in, double out)
{
    return 10 * std::log10(in / out);
}

struct Ours {
    ysp_kalman_cfg_t cfg;
    ysp_kalman_t *k;
    std::vector<std::vector<float>> mic;
    std::vector<float> ref;
    std::vector<float *> rows;

    Ours(int nmic, bool terms)
    {
        ysp_kalman_cfg_init(&cfg);
        cfg.nmicchannel = nmic;
        cfg.B = kBlocks;
        if (terms) {
            cfg.use_nonlinear = 1;
            cfg.nB_n = 2;
            cfg.B_n = (int *)malloc(2 * sizeof(int));
            cfg.B_n[0] = cfg.B_n[1] = 2;
        }
        ysp_kalman_cfg_update(&cfg);
        k = ysp_kalman_new(&cfg);
        /* Full scale 1, as the engine hands samples over. */
        const Scene &s = scene();
        auto scaled = [](const std::vector<short> &v) {
            std::vector<float> f(v.size());
            for (size_t i = 0; i < v.size(); ++i)
                f[i] = v[i] / 32768.0f;
            return f;
        };
        ref = scaled(s.ref);
        for (int m = 0; m < nmic; ++m)
            mic.push_back(scaled(s.mic[m]));
        rows.resize(nmic);
    }
    ~Ours()
    {
        ysp_kalman_delete(k);
        ysp_kalman_cfg_clean(&cfg);
    }
    void feed(int h)
    {
        for (size_t m = 0; m < mic.size(); ++m)
            rows[m] = mic[m].data() + (size_t)h * kHop;
        ysp_kalman_feed(k, rows.data(), ref.data() + (size_t)h * kHop);
    }
    /* Echo in and out over the last two seconds, all microphones. */
    double erle()
    {
        double in = 0, out = 0;
        for (int h = 0; h < kHops; ++h) {
            feed(h);
            if (h < kHops - 2 * kRate / kHop) continue;
            for (size_t m = 0; m < mic.size(); ++m)
                for (int i = 0; i < kHop; ++i) {
                    in += (double)rows[m][i] * rows[m][i];
                    out += (double)k->out[m][i] * k->out[m][i];
                }
        }
        return db(in, out);
    }
};

/* speexdsp's multi-microphone canceller over the same 512-sample hops and a
 * 2048-tap filter: the echo path length our four blocks cover. */
struct Peer {
    SpeexEchoState *st;
    int nmic;
    std::vector<short> mic, out; /* interleaved */

    explicit Peer(int n) : nmic(n)
    {
        st = speex_echo_state_init_mc(kHop, kBlocks * kHop, nmic, 1);
        int rate = kRate;
        speex_echo_ctl(st, SPEEX_ECHO_SET_SAMPLING_RATE, &rate);
        const Scene &s = scene();
        mic.resize((size_t)kHops * kHop * nmic);
        for (size_t i = 0; i < s.ref.size(); ++i)
            for (int m = 0; m < nmic; ++m)
                mic[i * nmic + m] = s.mic[m][i];
        out.resize((size_t)kHop * nmic);
    }
    ~Peer() { speex_echo_state_destroy(st); }
    void feed(int h)
    {
        speex_echo_cancellation(st, mic.data() + (size_t)h * kHop * nmic,
                                scene().ref.data() + (size_t)h * kHop, out.data());
    }
    double erle()
    {
        double in = 0, res = 0;
        for (int h = 0; h < kHops; ++h) {
            feed(h);
            if (h < kHops - 2 * kRate / kHop) continue;
            const short *x = mic.data() + (size_t)h * kHop * nmic;
            for (int i = 0; i < kHop * nmic; ++i) {
                in += (double)x[i] * x[i];
                res += (double)out[i] * out[i];
            }
        }
        return db(in, res);
    }
};

/* Converged quality, worked out once per configuration. */
template <class Make> double erle_of(int key, Make make)
{
    static std::map<int, double> cache;
    auto it = cache.find(key);
    if (it == cache.end()) it = cache.emplace(key, make()).first;
    return it->second;
}

/* One hop of every microphone, with the reference loud enough to keep the
 * adaptation gate open. Args: microphones, power terms (0: linear, 1: B_n = [2, 2]). */
void BM_KalmanFeed(benchmark::State &state)
{
    const int nmic = (int)state.range(0);
    const bool terms = state.range(1) != 0;
    state.counters["ERLE_dB"] = erle_of(nmic * 2 + terms, [&] { return Ours(nmic, terms).erle(); });
    Ours ours(nmic, terms);
    int h = 0;
    for (auto _ : state) {
        ours.feed(h);
        benchmark::DoNotOptimize(ours.k->out[0][0]);
        h = (h + 1) % kHops;
    }
}
BENCHMARK(BM_KalmanFeed)->ArgsProduct({{1, 4, 6}, {0, 1}})->ArgNames({"nmic", "terms"});

// The peer: speexdsp's echo canceller on the same hops.
void BM_SpeexEchoMultiMic(benchmark::State &state)
{
    const int nmic = (int)state.range(0);
    state.counters["ERLE_dB"] = erle_of(nmic, [&] { return Peer(nmic).erle(); });
    Peer peer(nmic);
    int h = 0;
    for (auto _ : state) {
        peer.feed(h);
        benchmark::DoNotOptimize(peer.out.data());
        h = (h + 1) % kHops;
    }
}
BENCHMARK(BM_SpeexEchoMultiMic)->Arg(1)->Arg(4)->Arg(6)->ArgNames({"nmic"});

} // namespace
