/* Quality floors of every engine on the short generated scenes (5 s; 4
 * microphones, the direction on 8), and the quality measures against a
 * numpy transcription. The long-scene figures come from bench's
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

namespace engine_scenes_test {

namespace {

using namespace yspquality;

const SceneFile &scene(const std::string &name, int nmic = 4)
{
    static std::map<std::string, SceneFile> cache;
    const std::string path = std::string(YSP_SCENES_SHORT) + "/" + std::to_string(nmic) + "/" + name;
    auto it = cache.find(path);
    if (it != cache.end()) return it->second;
    SceneFile &s = cache[path];
    EXPECT_TRUE(load_scene(path, s)) << path;
    return s;
}

struct Measured {
    EngineSetup setup;
    Run run;
    Scores score;
};

Measured measure(const std::string &engine, const std::string &scene_name, int nmic = 4)
{
    const SceneFile &s = scene(scene_name, nmic);
    Measured m;
    for (const EngineSetup &su : setups(s))
        if (su.name == engine) m.setup = su;
    EXPECT_EQ(m.setup.name, engine);
    if (m.setup.name != engine) return m;
    m.run = run_in_child(m.setup, s);
    EXPECT_TRUE(m.run.ok) << engine << " on " << scene_name;
    m.score = evaluate(m.setup, s, m.run);
    if (m.run.ok) {
        EXPECT_EQ(m.score.out_len, m.score.expected_len) << engine << " on " << scene_name;
    }
    return m;
}

/* What every engine must do on the short scenes, as set up for the scene
 * bench (bench/engine_scenes/scene_engines.h):
 * - keep the talker in diffuse noise at 5 dB (ne_snr5): its level within
 *   3 dB of the microphone's and an SI-SDR gain of at least 0 dB;
 * - an engine that takes the reference: on far-end single talk after 2 s
 *   (fe_rt03) an ERLE at least speexdsp's on the same scene, with the
 *   talker kept as above on the same set-up;
 * - an engine that localises: a median error of at most 10 degrees for the
 *   talker at 60 degrees on the 8-microphone ring (doa_az060), with the
 *   informative model where a mask drives it.
 * A check an engine is known to miss names the reason: it is then expected
 * to fail, and the test fails when it starts passing. The figures measured
 * when this was written stand in the comments. */
struct Floor {
    const char *engine;
    bool echo, localiser;
    const char *short_level, *short_sisdr, *short_erle, *short_dir; /* known shortfalls */
};

void PrintTo(const Floor &f, std::ostream *os) { *os << f.engine; }

const char *const kLouder = "the output carries the talker 3 to 5 dB above the microphone (the beam's gain "
                           "toward the steered talker, not traced)";
const char *const kConstModel = "a constant model: no mask tells the talker from the noise";
const char *const kBf4Echo = "no echo canceller of its own beyond the pre-suppressor and a constant model";
const char *const kGainNetDir = "the gain-net localisation front end with a constant model";

const Floor kFloors[] = {
    // talker +3.9 dB, SI-SDR gain 2.1 dB, ERLE 40.2 (speexdsp 35.2), 3 degrees
    {"vboxebf3", true, true, kLouder, nullptr, nullptr, nullptr},
    // -2.5 dB, 2.0 dB, 55.3, 3 degrees
    {"vboxebf6", true, true, nullptr, nullptr, nullptr, nullptr},
    // +4.8 dB, -0.6 dB, 11.0, 7.5 degrees
    {"vboxebf4", true, true, kLouder, kConstModel, kConstModel, nullptr},
    // +4.2 dB, -0.2 dB, 14 degrees
    {"gainnet_bf3", false, true, kLouder, kConstModel, nullptr, kGainNetDir},
    // +2.1 dB, -1.1 dB, 22.0, 21 degrees
    {"gainnet_bf4", true, true, nullptr, kConstModel, kBf4Echo, kGainNetDir},
    {"gainnet_bf4 lt1", true, true, nullptr, kConstModel, kBf4Echo, kGainNetDir},
    // +3.0 dB (2.95), -1.5 dB
    {"gainnet_bf6", false, false, nullptr, kConstModel, nullptr, nullptr},
};

/* ok holds the check; a known shortfall turns it round. */
void expect_floor(bool ok, const char *shortfall, const std::string &what)
{
    if (shortfall)
        EXPECT_FALSE(ok) << what << " now holds: the known shortfall (" << shortfall << ") is gone, drop it";
    else
        EXPECT_TRUE(ok) << what;
}

void expect_talker_kept(const Floor &f)
{
    const Measured m = measure(f.engine, "ne_snr5");
    if (!m.run.ok) return;
    printf("%s: talker kept %.1f dB, SI-SDR gain %.1f dB (%.1f at lag %d)\n", f.engine, m.score.talker, m.score.sisdr,
           m.score.sisdr_lag, m.score.lag);
    // Whatever an engine is known to miss, the talker is there.
    EXPECT_GT(m.score.talker, -6.0) << "the talker's level (silence gives -inf)";
    expect_floor(fabs(m.score.talker) <= 3.0, f.short_level, "the talker's level within 3 dB");
    expect_floor(m.score.sisdr >= 0.0, f.short_sisdr, "SI-SDR gain >= 0 dB");
}

class EngineOnScenes : public testing::TestWithParam<Floor> {};

TEST_P(EngineOnScenes, KeepsTheTalkerInNoise) { expect_talker_kept(GetParam()); }

TEST_P(EngineOnScenes, CancelsEchoOnFarEndAloneAndKeepsTheTalker)
{
    const Floor &f = GetParam();
    if (!f.echo) GTEST_SKIP() << "takes no reference";
    const Measured m = measure(f.engine, "fe_rt03");
    const Measured peer = measure("speexdsp", "fe_rt03");
    if (!m.run.ok || !peer.run.ok) return;
    printf("%s: ERLE %.1f dB, speexdsp %.1f dB\n", f.engine, m.score.erle, peer.score.erle);
    expect_floor(m.score.erle >= peer.score.erle, f.short_erle, "ERLE at least speexdsp's");
    expect_talker_kept(f);
}

TEST_P(EngineOnScenes, PointsAtTheTalker)
{
    const Floor &f = GetParam();
    if (!f.localiser) GTEST_SKIP() << "reports no direction";
    const Measured m = measure(f.engine, "doa_az060", 8);
    if (!m.run.ok) return;
    printf("%s: median error %.1f, share %.2f of %d\n", f.engine, m.score.dir.median, m.score.dir.share,
           m.score.dir.reports);
    expect_floor(m.score.dir.reports > 0 && m.score.dir.median <= 10.0, f.short_dir, "median error <= 10 degrees");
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
                                     (double)best_lag(ref, est, 64), kept_level(est, ref, spans, lag)};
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
def kept(lag):
    i = idx(spans, lag)
    r, e = ref[i], est[i + lag]
    return 20 * np.log10((e @ r) / (r @ r))
out = [sisdr(37), sisdr(0), erle(spans, 37), seg, best, kept(37)] + list(np.abs((a[3] - 60 + 180) % 360 - 180))
)",
                                               {ref, est, mic, az});
    ASSERT_EQ(want.size(), got.size() + az.size());
    for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], 0.01) << i;
    EXPECT_EQ(got[4], lag);
    EXPECT_NEAR(got[5], 20 * log10(0.7), 0.1) << "the scale of the lagged copy";
    std::vector<double> silent(est.size(), 0.0);
    EXPECT_EQ(kept_level(silent, ref, spans, lag), -INFINITY);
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

} // namespace engine_scenes_test
