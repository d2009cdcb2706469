/*
 * Times the engine at three depths, the echo front, the beamforming step and the whole hop, with
 * speexdsp on the same channels for comparison. A random-weight model goes to a temporary file,
 * and Bench names it in a configuration from which it builds and starts the engine. The two stage
 * benchmarks bypass the framing and copy spectra from scene_spectra into the engine's own buffers,
 * while the whole-hop one feeds interleaved PCM. Set-up stays ahead of the CorePct object, so
 * core_pct covers little but the loop.
 */
#include <benchmark/benchmark.h>
#include <math.h>

#include <random>
#include <string>
#include <vector>

#include "bench/engines/peer.h"
#include "tests/support/engine_cfg.h"
#include "tests/support/model_pack.h"
#include "tests/support/model_writer.h"
#include "tests/support/pack_writer.h"
#include "ysp/core/fft/drft.h"
#include "ysp/engines/vboxebf4.h"

namespace yspbench {

namespace {

using namespace ysptest;

// Bench puts no frame length in its configuration, so kWins has to agree with the engine's own:
// the stage benchmarks copy kNbin = 513 bins per channel straight into its buffers.
constexpr int kWins = 1024, kHop = kWins / 2, kNbin = kHop + 1;
/* The default band features: 64 bands and 19 cepstral values. */
constexpr int kFeatures = 83, kBands = 64, kHidden = 64;

/* A gainnet5 with its AGC chain over the default band features, hidden
 * width 64 in every chain, random weights. */
std::string gainnet5_model()
{
    // The fixed seed repeats the weights from run to run, which keeps timings comparable.
    std::mt19937 rng(7);
    auto dense = [&](int i, int o, const char *act) { return random_dense_record(i, o, act, rng, 0.1f); };
    auto gru = [&](int i, int h) { return random_gru_record(i, h, rng, 0.1f); };
    // The second and third GRU take the chain input x beside both earlier outputs, hence 2 * 64 +
    // x inputs: 211 for x = 83.
    auto chain = [&](int x, int out) {
        return dense(x, kHidden, "use_tanh") + gru(kHidden, kHidden) + gru(2 * kHidden + x, kHidden) +
               gru(2 * kHidden + x, kHidden) + dense(kHidden, out, "use_sigmoid");
    };
    ModelPack p;
    p.family = ModelFamily::gainnet5;
    p.cfg_text = "use_agc=1;";
    // The four chains take 83, 230, 147 and 147 inputs and give 64 outputs each. These widths are
    // part of the model's layout, so a change to kFeatures or kBands has to reach all of them.
    p.model = chain(kFeatures, kBands) + chain(2 * kFeatures + kBands, kBands) + chain(kFeatures + kBands, kBands) +
              chain(kFeatures + kBands, kBands);
    return model_pack_bytes(p);
}

/* The engine over nmic microphones on the peer's circle and nref
 * references, 1024-point frames, the gain model with the suppressor's mask,
 * an MVDR beam. */
struct Bench {
    ysp_vboxebf4_cfg_t *cfg = nullptr;
    ysp_vboxebf4_t *e = nullptr;

    // When the configuration or the engine cannot be made, e stays null and nothing is started;
    // callers test e before use and skip the benchmark.
    Bench(int nmic, int nref, bool single)
    {
        // Static, so the model file is written once per process and later engines reuse its path.
        static const std::string model = write_temp_file("vb4_bench_g5.pack", gainnet5_model());
        EngineCfg c;
        std::vector<double> mics, refs;
        for (int m = 0; m < nmic; ++m) mics.push_back(m);
        // References follow the microphones, as in the scene's frames: with 4 microphones and 2
        // references they are channels 4 and 5.
        for (int r = 0; r < nref; ++r) refs.push_back(nmic + r);
        std::vector<ysp_test::Position> pos;
        for (int m = 0; m < nmic; ++m) pos.push_back({0.04 * cos(2 * M_PI * m / nmic), 0.04 * sin(2 * M_PI * m / nmic), 0});
        c.list("mic_channel", mics).list("sp_channel", refs).set("mdl_fn", model).set("use_jmmse", 1);
        c.set("use_epostsingle", single ? 1 : 0).set("theta", 60);
        c.section("bf", EngineCfg().set("use_mvdr", 1).mics(pos));
        cfg = ysp_vboxebf4_cfg_new(c.write("vb4_bench.cfg").c_str());
        if (cfg) e = ysp_vboxebf4_new(cfg);
        if (e) ysp_vboxebf4_start(e);
    }
    ~Bench()
    {
        // Torn down in reverse order of construction, the engine before the configuration it was
        // built from.
        ysp_vboxebf4_delete(e);
        ysp_vboxebf4_cfg_delete(cfg);
    }
    Bench(const Bench &) = delete;
    Bench &operator=(const Bench &) = delete;
};

/* Every channel's spectra of the peer's scene, hop by hop. */
std::vector<std::vector<std::vector<ysp_complex_t>>> scene_spectra(int nmic, int nref)
{
    const EnginePcm &s = engine_scene(nmic, nref);
    const int ch = nmic + nref, hops = s.nsamples / kHop;
    std::vector<float> window(kWins), frame(kWins), in(kHop);
    // A sine window for half-overlapped frames: the squares of window[i] and window[i + 512] add
    // up to 1.
    for (int i = 0; i < kWins; ++i) window[i] = (float)sin((i + 0.5) * M_PI / kWins);
    // One history per channel, kept across hops. The channel loop runs inside the hop loop, so a
    // shared buffer would mix one channel's past into the next.
    std::vector<std::vector<float>> prev(ch, std::vector<float>(kHop));
    ysp_drft_t *fft = ysp_drft_new(kWins);
    std::vector<std::vector<std::vector<ysp_complex_t>>> out(hops, std::vector<std::vector<ysp_complex_t>>(ch));
    for (int h = 0; h < hops; ++h)
        for (int c = 0; c < ch; ++c) {
            // Picks channel c out of the interleaved frames: with 6 channels, hop 1, sample 0 of
            // channel 2 is pcm[3074].
            for (int i = 0; i < kHop; ++i) in[i] = s.pcm[(size_t)(h * kHop + i) * ch + c];
            out[h][c].resize(kNbin);
            ysp_drft_frame_analysis(fft, frame.data(), prev[c].data(), out[h][c].data(), in.data(), kWins, window.data());
        }
    ysp_drft_delete(fft);
    return out;
}

/* The echo front of one hop with the reference playing. */
void BM_vboxebf4_feed_echo(benchmark::State &state)
{
    const int nmic = (int)state.range(0), nref = (int)state.range(1);
    Bench b(nmic, nref, state.range(2) != 0);
    if (!b.e) {
        state.SkipWithError("no engine");
        return;
    }
    // The transforms are done up front, so the loop times the echo front and the copies into its
    // input buffers, not the analysis.
    const auto spectra = scene_spectra(nmic, nref);
    const int hops = (int)spectra.size();
    ysp_vboxebf4_t *e = b.e;
    int h = 0;
    {
        CorePct pct(state, kHop);
        for (auto _ : state) {
            const auto &hop = spectra[h++ % hops];
            for (int m = 0; m < nmic; ++m) std::copy(hop[m].begin(), hop[m].end(), e->mic_spec[m]);
            for (int r = 0; r < nref; ++r) std::copy(hop[nmic + r].begin(), hop[nmic + r].end(), e->sp_spec[r]);
            // Cleared on every pass, so the loop does not depend on the flag surviving the
            // previous call.
            e->flags &= ~(unsigned)YSP_VBOXEBF4_SP_SIL;
            ysp_vboxebf4_feed_echo(e, e->mic_spec, e->sp_spec);
            benchmark::DoNotOptimize(e->speech[1][0]);
        }
    }
}
BENCHMARK(BM_vboxebf4_feed_echo)
    ->Args({4, 2, 0})
    ->Args({4, 2, 1})
    ->Args({8, 2, 0})
    ->Args({8, 2, 1})
    ->ArgNames({"nmic", "nref", "single"})
    ->Unit(benchmark::kMicrosecond);

/* The beamforming step alone, after the echo front of the same hop. */
void BM_vboxebf4_feed_bf(benchmark::State &state)
{
    const int nmic = (int)state.range(0), nref = (int)state.range(1);
    Bench b(nmic, nref, false);
    if (!b.e) {
        state.SkipWithError("no engine");
        return;
    }
    const auto spectra = scene_spectra(nmic, nref);
    ysp_vboxebf4_t *e = b.e;
    // Hop 9 starts at sample 4608, 288 ms into the scene. It goes through the echo front once,
    // since the beam works on what that stage leaves in the engine; the loop then repeats the beam
    // without new input.
    for (int m = 0; m < nmic; ++m) std::copy(spectra[9][m].begin(), spectra[9][m].end(), e->mic_spec[m]);
    for (int r = 0; r < nref; ++r) std::copy(spectra[9][nmic + r].begin(), spectra[9][nmic + r].end(), e->sp_spec[r]);
    e->flags &= ~(unsigned)YSP_VBOXEBF4_SP_SIL;
    ysp_vboxebf4_feed_echo(e, e->mic_spec, e->sp_spec);
    CorePct pct(state, kHop);
    for (auto _ : state) {
        ysp_vboxebf4_feed_bf(e);
        benchmark::DoNotOptimize(e->y[1]);
    }
}
BENCHMARK(BM_vboxebf4_feed_bf)->Args({4, 2})->Args({8, 2})->ArgNames({"nmic", "nref"})->Unit(benchmark::kMicrosecond);

/* The whole hop through feed: framing, gates, echo front, beam, AGC,
 * synthesis, block scale, conversion. Goal: the 8-microphone hop within
 * 3 % of a core. */
void BM_vboxebf4_hop(benchmark::State &state)
{
    const int nmic = (int)state.range(0), nref = (int)state.range(1);
    Bench b(nmic, nref, false);
    if (!b.e) {
        state.SkipWithError("no engine");
        return;
    }
    const EnginePcm &s = engine_scene(nmic, nref);
    const int hops = s.nsamples / kHop, ch = nmic + nref;
    int h = 0;
    {
        // A hop of 512 samples at 16 kHz lasts 32 ms, so a core_pct of 3 means 0.96 ms of CPU time
        // per hop.
        CorePct pct(state, kHop);
        for (auto _ : state) {
            // The offset counts interleaved samples: with 6 channels hop 1 starts at 3072. After
            // the last hop the scene starts over while the engine keeps its state.
            ysp_vboxebf4_feed(b.e, s.pcm.data() + (size_t)(h++ % hops) * kHop * ch, kHop, 0);
            benchmark::DoNotOptimize(b.e->out[0]);
        }
    }
}
BENCHMARK(BM_vboxebf4_hop)->Args({4, 2})->Args({8, 2})->ArgNames({"nmic", "nref"})->Unit(benchmark::kMicrosecond);

/* The peer on the same channels and hop. */
void BM_vboxebf4_peer(benchmark::State &state)
{
    SpeexPeer p((int)state.range(0), (int)state.range(1), kHop);
    int h = 0;
    CorePct pct(state, kHop);
    for (auto _ : state) {
        p.feed(h++);
        benchmark::DoNotOptimize(p.out.data());
    }
}
// The same arguments as BM_vboxebf4_hop, so the core_pct values compare row by row.
BENCHMARK(BM_vboxebf4_peer)->Args({4, 2})->Args({8, 2})->ArgNames({"nmic", "nref"})->Unit(benchmark::kMicrosecond);

} // namespace

} // namespace yspbench
