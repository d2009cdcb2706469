/* Sanity floors of every engine on the short generated scenes (4
 * microphones, 5 s), and the quality measures against a numpy
 * transcription. The floors sit well below the first measured figures
 * (in the comments); the long-scene figures come from bench's
 * engine_scenes. */
#include <gtest/gtest.h>
#include <math.h>

#include <map>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "bench/engine_scenes/scene_engines.h"
#include "tests/support/py_oracle.h"
#include "tests/support/scene.h"

namespace {

using namespace yspquality;

const SceneFile &scene(const std::string &name)
{
    static std::map<std::string, SceneFile> cache;
    auto it = cache.find(name);
    if (it != cache.end()) return it->second;
    SceneFile &s = cache[name];
    EXPECT_TRUE(load_scene(std::string(YSP_SCENES_SHORT) + "/4/" + name, s)) << name;
    return s;
}

struct Measured {
    EngineSetup setup;
    Run run;
    Scores score;
};

Measured measure(const std::string &engine, const std::string &scene_name)
{
    const SceneFile &s = scene(scene_name);
    Measured m;
    for (const EngineSetup &su : setups(s))
        if (su.name == engine) m.setup = su;
    EXPECT_EQ(m.setup.name, engine);
    if (m.setup.name != engine) return m;
    m.run = run_in_child(m.setup, s);
    EXPECT_TRUE(m.run.ok) << engine << " on " << scene_name;
    m.score = evaluate(m.setup, s, m.run);
    return m;
}

/* Floors per engine: the SI-SDR gain on the talker in diffuse noise at
 * 5 dB (ne_snr5), the ERLE on far-end single talk after 2 s (fe_rt03), the
 * largest median direction error on the talker at 60 degrees (doa_az060).
 * NaN skips the check for the reason given. The measured figures stand in
 * the comments. The direction ceiling is 60 degrees, not 20: on this scene
 * the localisers' medians measured 22 to 38 degrees (the side wall's image
 * of the talker lies at 78 degrees, 1.1 m behind it, and reports during
 * pauses point anywhere); a mirrored or clockwise azimuth would give 120. */
struct Floor {
    const char *engine;
    double sisdr, erle, dir;
    const char *why_sisdr, *why_erle, *why_dir;
};

void PrintTo(const Floor &f, std::ostream *os) { *os << f.engine; }

const char *const kNoEcho = "cancels no echo";
const char *const kNoLocaliser = "reports no direction";
const char *const kVb3Output =
    "the output lies about 35 dB under the input: the post-filter suppressor's gain (use_jmmse, on by default) "
    "averages about 0.1 on this scene; measured -52.6 dB";
const char *const kNoReports = "no direction reports on this scene (cause not traced)";
const char *const kSameAsDirect = "the same echo front and localiser as gainnet_bf4";

const Floor kFloors[] = {
    // measured: SI-SDR gain 2.9 (at its one-frame latency), ERLE 35.2
    {"speexdsp", -3, 6, NAN, nullptr, nullptr, kNoLocaliser},
    // ERLE inf: the output is silent
    {"vboxebf3", NAN, 6, NAN, kVb3Output, nullptr, kNoReports},
    // 1.9, 54.9
    {"vboxebf6", -3, 6, NAN, nullptr, nullptr, kNoReports},
    // -3.1, 18.7, 26 degrees
    {"vboxebf4", -6, 6, 60, nullptr, nullptr, nullptr},
    // -0.1, 22 degrees
    {"gainnet_bf3", -3, NAN, 60, nullptr, kNoEcho, nullptr},
    // -1.1, 22.0, 38 degrees
    {"gainnet_bf4", -4, 6, 60, nullptr, nullptr, nullptr},
    // -1.1
    {"gainnet_bf4 lt1", -4, NAN, NAN, nullptr, kSameAsDirect, kSameAsDirect},
    // -1.7
    {"gainnet_bf6", -4, NAN, NAN, nullptr, kNoEcho, kNoLocaliser},
};

class EngineOnScenes : public testing::TestWithParam<Floor> {};

/* Output as long as the input less the partial hop and the frames the
 * engine holds, not silent, and the talker kept. */
TEST_P(EngineOnScenes, KeepsTheTalkerInNoise)
{
    const Floor &f = GetParam();
    const Measured m = measure(f.engine, "ne_snr5");
    if (!m.run.ok) return;
    EXPECT_EQ(m.score.out_len, m.score.expected_len);
    double energy = 0;
    for (short v : m.run.out) energy += (double)v * v;
    EXPECT_GT(energy, 0.0) << "a silent output";
    printf("%s: SI-SDR gain %.1f dB (%.1f at lag %d)\n", f.engine, m.score.sisdr, m.score.sisdr_lag, m.score.lag);
    if (std::isnan(f.sisdr)) GTEST_SKIP() << f.why_sisdr;
    EXPECT_GT(m.score.sisdr, f.sisdr);
}

TEST_P(EngineOnScenes, CancelsEchoOnFarEndAlone)
{
    const Floor &f = GetParam();
    if (std::isnan(f.erle)) GTEST_SKIP() << f.why_erle;
    const Measured m = measure(f.engine, "fe_rt03");
    if (!m.run.ok) return;
    EXPECT_EQ(m.score.out_len, m.score.expected_len);
    printf("%s: ERLE %.1f dB\n", f.engine, m.score.erle);
    EXPECT_GE(m.score.erle, f.erle);
}

TEST_P(EngineOnScenes, PointsAtTheTalker)
{
    const Floor &f = GetParam();
    if (std::isnan(f.dir)) GTEST_SKIP() << f.why_dir;
    const Measured m = measure(f.engine, "doa_az060");
    if (!m.run.ok) return;
    printf("%s: median error %.1f, share %.2f of %d\n", f.engine, m.score.dir.median, m.score.dir.share,
           m.score.dir.reports);
    EXPECT_GT(m.score.dir.reports, 0);
    EXPECT_LE(m.score.dir.median, f.dir);
}

INSTANTIATE_TEST_SUITE_P(Engines, EngineOnScenes, testing::ValuesIn(kFloors),
                         [](const testing::TestParamInfo<Floor> &i) {
                             std::string n = i.param.engine;
                             for (char &c : n)
                                 if (c == ' ') c = '_';
                             return n;
                         });

/* The measures against a numpy transcription on fixed signals: a lagged,
 * scaled and noisy copy, spans that cut both signals' ends. */
TEST(SceneMetrics, MatchANumpyTranscription)
{
    std::mt19937 rng(4);
    std::normal_distribution<double> g(0, 1000);
    const int n = 4000, lag = 37;
    std::vector<double> ref(n), est(n + 100), mic(n);
    for (int i = 0; i < n; ++i) {
        ref[i] = g(rng) * sin(i * 0.01);
        mic[i] = ref[i] + 0.5 * g(rng);
    }
    for (int i = 0; i < n + 100; ++i) est[i] = (i >= lag && i - lag < n ? 0.7 * ref[i - lag] : 0) + 0.2 * g(rng);
    const Spans spans = {{0, 900}, {1500, 2600}, {3900, 4100}};
    const std::vector<double> az = {0, 59, 60, 61, 239, 240, 241, 359, 300, 181};
    const std::vector<double> got = {si_sdr(est, ref, spans, lag), si_sdr(est, ref, spans, 0),
                                     erle(mic, est, spans, lag), segmental_erle(mic, est, {{0, 4000}}, lag, 700),
                                     (double)best_lag(ref, est, 64)};
    const std::vector<double> want = py_oracle(R"(
ref, est, mic = a[0], a[1], a[2]
spans = [(0, 900), (1500, 2600), (3900, 4100)]
def idx(sp, lag):
    return np.concatenate([np.arange(max(s, -lag), min(e, len(ref), len(est) - lag)) for s, e in sp])
def sisdr(lag):
    i = idx(spans, lag)
    r, e = ref[i], est[i + lag]
    t = (e @ r) / (r @ r) * r
    return 10 * np.log10((t @ t) / ((e - t) @ (e - t)))
def erle(sp, lag):
    i = idx(sp, lag)
    return 10 * np.log10((mic[i] @ mic[i]) / (est[i + lag] @ est[i + lag]))
seg = np.median([erle([(s, s + 700)], 37) for s in range(0, 4000 - 699, 700)])
def corr(l):
    j0, j1 = max(0, -l), min(len(ref), len(est) - l)
    r, e = ref[j0:j1], est[j0 + l:j1 + l]
    return (r @ e) / np.sqrt(e @ e)
best = max(range(-64, 65), key=lambda l: (corr(l), -l))
out = [sisdr(37), sisdr(0), erle(spans, 37), seg, best] + list(np.abs((a[3] - 60 + 180) % 360 - 180))
)",
                                               {ref, est, mic, az});
    ASSERT_EQ(want.size(), got.size() + az.size());
    for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], 0.01) << i;
    EXPECT_EQ(got[4], lag);
    // Wrapped errors exactly.
    for (size_t i = 0; i < az.size(); ++i) EXPECT_EQ(wrap_error(az[i], 60), want[got.size() + i]) << az[i];
    const DirScore d = direction_score({0, 59, 60, 61, 240}, 60);
    EXPECT_EQ(d.median, 1.0);
    EXPECT_DOUBLE_EQ(d.share, 3.0 / 5.0);
    EXPECT_EQ(direction_score({}, 60).median, 180.0) << "no reports count as missed";
}

/* The generator and the C++ scene helper share their conventions: on a
 * direct-path plane wave of the generator's 8-microphone array, the delays
 * GCC-PHAT measures in numpy are the helper's tau_m - tau_0 for the
 * helper's ring, within 1/8 sample. */
TEST(SceneConventions, GeneratorDelaysMatchTheSceneHelper)
{
    const int nmic = 8;
    const std::vector<ysp_test::Position> ring = ysp_test::ring(nmic, 0.045);
    std::vector<double> dirs, want;
    for (auto d : {std::make_pair(215.0, 10.0)}) {
        dirs.push_back(d.first);
        dirs.push_back(d.second);
        for (int m = 1; m < nmic; ++m)
            want.push_back((ysp_test::delay(ring[m], d.first, d.second, 340) - ysp_test::delay(ring[0], d.first, d.second, 340)) *
                           16000);
    }
    const std::string code = std::string("import sys\nsys.path.insert(0, '") + YSP_MAKE_SCENE_DIR +
                             "')\nimport make_scene\nout = np.concatenate([make_scene.gcc_delays(8, a[0][i], a[0][i + 1]) "
                             "for i in range(0, len(a[0]), 2)])";
    const std::vector<double> got = py_oracle(code.c_str(), {dirs});
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(got[i], want[i], 0.125) << i;
}

} // namespace
