#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "bench/ssl/circle_mics.h"
#include "tests/support/scene.h"
#include "tests/ysp/ssl/maskwin_oracle.h"
#include "ysp/core/cfg_file.h"
#include "ysp/ssl/maskssl2.h"

/* The windowed mask localiser at its defaults (4 microphones on a 5 cm
 * circle, wins 1024, band 1 .. 510, 360 directions, a window of 31 frames
 * moved by 2): the two feeds of one report period, one of them evaluating.
 * "x_realtime" is the 64 ms those two hops last over the time they take.
 * Peer in the same run: the double transcription of the same work that the
 * tests hold the localiser against (LAPACK's inverse for the MVDR beam). */

namespace
{

const int kFrames = 33, kWins = 1024, kMic = 4;

enum Kind { kDs, kMvdr, kGcc, kGccK2, kGccEach };

std::string aspec_of(Kind kind)
{
    std::string text = circle_mics(kMic);
    if (kind == kMvdr) text += "use_maskmvdr=1;";
    if (kind >= kGcc) text += "use_maskds=0; use_maskgcc=1;";
    return text;
}

struct Setup {
    ysp_cfg_file_t *file = nullptr;
    ysp_maskssl2_cfg_t cfg;
    ysp_test::Scene scene;
    ysp_test::Frames frames;

    explicit Setup(Kind kind)
    {
        std::string text = "maskssl2={";
        if (kind == kGccK2) text += "use_spec_k2=1;";
        if (kind == kGccEach) text += "use_each_comp=1;";
        text += "maskaspec={" + aspec_of(kind) + "}}";
        file = ysp_cfg_file_new();
        ysp_cfg_file_feed(file, text.data(), (int)text.size());
        ysp_maskssl2_cfg_init(&cfg);
        ysp_maskssl2_cfg_update_local(&cfg, ysp_local_cfg_find_lc(file->main, "maskssl2", 8));
        ysp_maskssl2_cfg_update(&cfg);
        for (int m = 0; m < kMic; ++m)
            scene.mics.push_back({cfg.maskaspec.mic[m][0], cfg.maskaspec.mic[m][1], 0});
        scene.wins = kWins;
        ysp_test::Source src;
        src.theta = 70;
        src.presence = 0.5;
        scene.sources.push_back(src);
        scene.diffuse_power = 0.05;
        scene.sensor_power = 0.01;
        frames = ysp_test::make_frames(scene, kFrames);
    }
    ~Setup()
    {
        ysp_maskssl2_cfg_clean(&cfg);
        ysp_cfg_file_delete(file);
    }
    std::vector<ysp_complex_t *> rows(int f) const
    {
        std::vector<ysp_complex_t *> r;
        for (int k = 0; k < frames.nbin; ++k)
            r.push_back((ysp_complex_t *)frames.at(f, k));
        return r;
    }
    const float *mask(int f) const { return &frames.mask[(size_t)f * frames.nbin]; }
};

void report_rate(benchmark::State &state)
{
    state.counters["x_realtime"] =
        benchmark::Counter((double)state.iterations() * 0.064, benchmark::Counter::kIsRate);
}

template <Kind K> void BM_MaskSsl2ReportPeriod(benchmark::State &state)
{
    Setup s(K);
    ysp_maskssl2_t *obj = ysp_maskssl2_new(&s.cfg);
    std::vector<std::vector<ysp_complex_t *>> rows;
    for (int f = 0; f < kFrames; ++f)
        rows.push_back(s.rows(f));
    for (int f = 0; f < 31; ++f) /* the window fills and is evaluated once */
        ysp_maskssl2_feed_fft(obj, rows[f].data(), s.mask(f), 0);
    int f = 31;
    for (auto _ : state) {
        ysp_maskssl2_feed_fft(obj, rows[f].data(), s.mask(f), 0);
        ysp_maskssl2_feed_fft(obj, rows[f + 1].data(), s.mask(f + 1), 0);
        benchmark::DoNotOptimize(obj->grid);
        f = f == 31 ? 29 : 31; /* any frames will do: reuse the last ones */
    }
    report_rate(state);
    ysp_maskssl2_delete(obj);
}

std::vector<double> grid_azimuths()
{
    std::vector<double> az;
    for (int g = 0; g < 360; ++g)
        az.push_back(g);
    return az;
}

/* The double transcription: a whole covariance window, or the two new
 * frames' band sums for the spectrum estimator. */
template <Kind K> void BM_DoubleOracle(benchmark::State &state)
{
    Setup s(K);
    const auto st = maskwin_oracle::make_steer(s.scene, grid_azimuths());
    std::vector<const maskwin_oracle::cf *> frames;
    std::vector<const float *> masks;
    for (int f = 0; f < 31; ++f) {
        frames.push_back(s.frames.bin_major(f));
        masks.push_back(s.mask(f));
    }
    for (auto _ : state) {
        if (K == kGcc) {
            for (int f = 0; f < 2; ++f)
                benchmark::DoNotOptimize(maskwin_oracle::gcc_frame(
                    st, frames[f], masks[f], s.cfg.specsum_ns, s.cfg.specsum_ne, 1));
        } else {
            benchmark::DoNotOptimize(maskwin_oracle::cov_window(
                st, frames, masks, s.cfg.specsum_ns, s.cfg.specsum_ne, 1, K == kMvdr));
        }
    }
    report_rate(state);
}

} // namespace

BENCHMARK_TEMPLATE(BM_MaskSsl2ReportPeriod, kDs)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_DoubleOracle, kDs)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_MaskSsl2ReportPeriod, kMvdr)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_DoubleOracle, kMvdr)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_MaskSsl2ReportPeriod, kGcc)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_MaskSsl2ReportPeriod, kGccK2)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_MaskSsl2ReportPeriod, kGccEach)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_DoubleOracle, kGcc)->Unit(benchmark::kMillisecond);
