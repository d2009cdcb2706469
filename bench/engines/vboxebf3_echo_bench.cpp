#include <benchmark/benchmark.h>
#include <math.h>
#include <speex/speex_echo.h>
#include <string.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/engines/peer.h"
#include "bench/engines/vboxebf3_models.h"
#include "tests/support/engine_cfg.h"
#include "tests/support/model_pack.h"
#include "tests/support/model_writer.h"
#include "tests/support/pack_writer.h"
#include "ysp/core/fft/drft.h"
#include "ysp/engines/vboxebf3.h"

namespace yspbench {

namespace {

using namespace ysptest;

constexpr int kWins = 1024, kHop = kWins / 2, kBins = kHop + 1;

struct CfgDeleter {
    void operator()(ysp_vboxebf3_cfg_t *c) const { ysp_vboxebf3_cfg_delete(c); }
};

/* The engine with its defaults (RLS of 4 frames per bin, the suppressor
 * reference, mask smoothing) over nmic microphones and one reference. */
std::unique_ptr<ysp_vboxebf3_cfg_t, CfgDeleter> engine_cfg(int nmic, bool single)
{
    static const std::string model = write_temp_file("vb3echo_bench_aec.pack", vb3_echo_model());
    std::vector<double> mics;
    for (int i = 0; i < nmic; ++i) mics.push_back(i);
    EngineCfg c;
    c.set("wins", kWins)
        .list("mic_channel", mics)
        .list("sp_channel", {(double)nmic})
        .set("use_erlssingle", single)
        .set("aecmdl_fn", model)
        .section("bf", EngineCfg().mics(ysp_test::ring(nmic, 0.04)));
    const std::string name = "vb3echo_bench_" + std::to_string(nmic) + (single ? "s" : "m") + ".cfg";
    return std::unique_ptr<ysp_vboxebf3_cfg_t, CfgDeleter>(ysp_vboxebf3_cfg_new(c.write(name).c_str()));
}

/* Spectra of every hop of every channel of interleaved frames: [hop][chan]. */
std::vector<std::vector<std::vector<ysp_complex_t>>> all_spectra(const std::vector<short> &pcm, int nchan)
{
    const int hops = (int)(pcm.size() / nchan) / kHop;
    std::vector<float> window(kWins), frame(kWins);
    for (int i = 0; i < kWins; ++i) window[i] = (float)sin((i + 0.5) * M_PI / kWins);
    std::vector<std::vector<std::vector<ysp_complex_t>>> out(
        hops, std::vector<std::vector<ysp_complex_t>>(nchan, std::vector<ysp_complex_t>(kBins)));
    ysp_drft_t *fft = ysp_drft_new(kWins);
    std::vector<short> x((size_t)hops * kHop);
    for (int ch = 0; ch < nchan; ++ch) {
        std::vector<float> prev(kHop, 0.0f);
        for (size_t i = 0; i < x.size(); ++i) x[i] = pcm[i * nchan + ch];
        for (int h = 0; h < hops; ++h)
            ysp_drft_frame_analysis2(fft, frame.data(), prev.data(), out[h][ch].data(), x.data() + (size_t)h * kHop,
                                     kWins, window.data());
    }
    ysp_drft_delete(fft);
    return out;
}

using Hop = std::vector<std::vector<ysp_complex_t>>; /* [chan][bin]: microphones, then the reference */

/* An engine over the configuration, the reference active; null engine when
 * it cannot be built. */
struct Stage {
    std::unique_ptr<ysp_vboxebf3_cfg_t, CfgDeleter> cfg;
    ysp_vboxebf3_t *en = nullptr;
    int nmic;
    Stage(int nmic, bool single) : cfg(engine_cfg(nmic, single)), nmic(nmic)
    {
        if (cfg) en = ysp_vboxebf3_new(cfg.get());
        if (en) en->sp_sil = 0;
    }
    ~Stage()
    {
        if (en) ysp_vboxebf3_delete(en);
    }
    Stage(const Stage &) = delete;
    Stage &operator=(const Stage &) = delete;
    /* One hop's spectra through the echo stage and its post-filter. */
    void feed(const Hop &hop)
    {
        for (int m = 0; m < nmic; ++m) memcpy(en->fft[m], hop[m].data(), sizeof(ysp_complex_t) * kBins);
        memcpy(en->fft_sp[0], hop[nmic].data(), sizeof(ysp_complex_t) * kBins);
        ysp_vboxebf3_feed_edra(en, en->fft, en->fft_sp);
    }
};

/* The peer's room without talker and noise: echo alone, for ERLE. */
const EnginePcm &echo_only(int nmic)
{
    static std::vector<std::unique_ptr<EnginePcm>> cache(16);
    if (cache[nmic]) return *cache[nmic];
    EngineScene s;
    s.scene.mics = ysp_test::ring(nmic, 0.04);
    s.scene.sensor_power = 1;
    s.delay = 40;
    for (int m = 0; m < nmic; ++m) {
        std::vector<double> h(256);
        for (int j = 0; j < 256; ++j) h[j] = 0.3 * exp(-j / 40.0) * cos(0.3 * j + m);
        s.fir.push_back(h);
    }
    cache[nmic].reset(new EnginePcm(make_engine_pcm(s, kRate * kSeconds)));
    return *cache[nmic];
}

/* ERLE in dB of the stage's out against the reference microphone, over the
 * second half of the echo-only scene. */
double stage_erle(int nmic, bool single)
{
    auto spec = all_spectra(echo_only(nmic).pcm, nmic + 1);
    Stage st(nmic, single);
    if (!st.en) return 0;
    double in = 0, out = 0;
    const int hops = (int)spec.size(), ref = st.cfg->refchannel;
    for (int h = 0; h < hops; ++h) {
        st.feed(spec[h]);
        if (h < hops / 2) continue;
        for (int k = 1; k < kBins - 1; ++k) {
            in += (double)spec[h][ref][k].a * spec[h][ref][k].a + (double)spec[h][ref][k].b * spec[h][ref][k].b;
            out += (double)st.en->out[k].a * st.en->out[k].a + (double)st.en->out[k].b * st.en->out[k].b;
        }
    }
    return 10 * log10(in / out);
}

/* ERLE in dB of speexdsp's canceller (the peer's settings) on microphone 0
 * of the same scene. */
double speex_erle(int nmic)
{
    const EnginePcm &e = echo_only(nmic);
    const int hops = e.nsamples / kHop;
    SpeexEchoState *st = speex_echo_state_init_mc(kHop, kFilter, nmic, 1);
    int rate = kRate;
    speex_echo_ctl(st, SPEEX_ECHO_SET_SAMPLING_RATE, &rate);
    std::vector<short> mic((size_t)kHop * nmic), out((size_t)kHop * nmic);
    double in = 0, res = 0;
    for (int h = 0; h < hops; ++h) {
        for (int n = 0; n < kHop; ++n)
            for (int m = 0; m < nmic; ++m) mic[(size_t)n * nmic + m] = e.pcm[((size_t)h * kHop + n) * (nmic + 1) + m];
        speex_echo_cancellation(st, mic.data(), e.ref.data() + (size_t)h * kHop, out.data());
        if (h < hops / 2) continue;
        for (int n = 0; n < kHop; ++n) {
            in += (double)mic[(size_t)n * nmic] * mic[(size_t)n * nmic];
            res += (double)out[(size_t)n * nmic] * out[(size_t)n * nmic];
        }
    }
    speex_echo_state_destroy(st);
    return 10 * log10(in / std::max(res, 1.0));
}

/* One hop of the echo stage with its post-filter, on the peer's scene (a
 * talker in diffuse noise and echo). Counters: core_pct as the peer's, and
 * erle_db of the stage and of speexdsp on the echo alone. */
void BM_vboxebf3_feed_edra(benchmark::State &state)
{
    const int nmic = (int)state.range(0);
    const bool single = state.range(1) != 0;
    Stage st(nmic, single);
    if (!st.en) {
        state.SkipWithError("no engine");
        return;
    }
    auto spec = all_spectra(engine_scene(nmic, 1).pcm, nmic + 1);
    const int hops = (int)spec.size();
    int h = 0;
    {
        CorePct pct(state, kHop);
        for (auto _ : state) {
            st.feed(spec[h++ % hops]);
            benchmark::DoNotOptimize(st.en->edra->bin_gain);
        }
    }
    state.counters["erle_db"] = stage_erle(nmic, single);
    state.counters["speex_erle_db"] = speex_erle(nmic);
}
BENCHMARK(BM_vboxebf3_feed_edra)->Args({4, 1})->Args({8, 1})->Args({8, 0})->ArgNames({"nmic", "single"});

/* The post-filter alone on the stage's out and echo of the same hops: how
 * much of the stage is the echo model and the mask work. */
void BM_vboxebf3_edra_feed(benchmark::State &state)
{
    Stage st(4, true);
    if (!st.en) {
        state.SkipWithError("no engine");
        return;
    }
    auto spec = all_spectra(engine_scene(4, 1).pcm, 4 + 1);
    const int hops = (int)spec.size();
    std::vector<std::vector<ysp_complex_t>> outs(hops), echoes(hops);
    for (int h = 0; h < hops; ++h) {
        st.feed(spec[h]);
        outs[h].assign(st.en->out, st.en->out + kBins);
        echoes[h].assign(st.en->echo, st.en->echo + kBins);
    }
    int h = 0;
    {
        CorePct pct(state, kHop);
        for (auto _ : state) {
            const int i = h++ % hops;
            memcpy(st.en->echo, echoes[i].data(), sizeof(ysp_complex_t) * kBins);
            ysp_vboxebf3_edra_feed(st.en, outs[i].data(), st.en->echo, 0, 0.0f, 1);
            benchmark::DoNotOptimize(st.en->edra->bin_gain);
        }
    }
}
BENCHMARK(BM_vboxebf3_edra_feed);

} // namespace

} // namespace yspbench
