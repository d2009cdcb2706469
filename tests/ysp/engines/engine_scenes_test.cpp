/* Quality floors of every engine on the short generated scenes (5 s; 4
 * microphones, double talk 8 s, the direction on 8), and the quality
 * measures against a numpy transcription. The long-scene figures come from
 * bench's engine_scenes. */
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

EngineSetup setup(const std::string &engine, const SceneFile &s)
{
    for (const EngineSetup &su : setups(s))
        if (su.name == engine) return su;
    ADD_FAILURE() << "no set-up " << engine;
    return {};
}

/* An engine's scores on one scene, its run checked for length. */
Scores measure(const std::string &engine, const std::string &scene_name, int nmic = 4)
{
    const SceneFile &s = scene(scene_name, nmic);
    const EngineSetup su = setup(engine, s);
    if (su.name != engine) return {};
    const Run run = run_in_child(su, s);
    EXPECT_TRUE(run.ok) << engine << " on " << scene_name;
    if (!run.ok) return {};
    const Scores c = evaluate(su, s, run);
    EXPECT_EQ(c.out_len, c.expected_len) << engine << " on " << scene_name;
    return c;
}

/* The scores a row is judged on; a scene not run leaves NaN. */
struct Outcome {
    Scores ne, fe, dt, doa; /* ne_snr5, fe_rt03, dt, doa_az060 on 8 microphones */
    double peer_erle = NAN; /* speexdsp's on fe_rt03 */
};

/* [lo, hi]; NaN is outside. */
struct Band {
    double lo = -INFINITY, hi = INFINITY;
    bool holds(double v) const { return v >= lo && v <= hi; }
};

/* A check a row is known to miss: why, and the band its figure keeps
 * meanwhile, close to the figure measured. */
struct Miss {
    const char *why = nullptr;
    Band floor;
};

/* What every engine must do on the short scenes, as set up for the scene
 * bench (bench/engine_scenes/scene_engines.h):
 * - ne_snr5 (diffuse noise at 5 dB): the talker's level within 3 dB of the
 *   microphone's, an SI-SDR gain of at least 1 dB (a copy of the
 *   microphone has 0), and in the talker's pauses the noise at least 3 dB
 *   further down than the talker;
 * - an engine that takes the reference: on fe_rt03 (far-end single talk,
 *   from 2 s) an ERLE at least speexdsp's, and on dt, while the loudspeaker
 *   plays, the talker within 6 dB of its level and an SI-SDR gain of at
 *   least 3 dB;
 * - an engine that localises: reports, and a median error of at most 10
 *   degrees for the talker at 60 degrees on the 8-microphone ring
 *   (doa_az060).
 * A check a row is known to miss names the reason and keeps a band of its
 * own around the figure measured (the figures in the comments), and trips
 * when the target is met, so that the row is brought up to date. */
struct Floor {
    const char *engine;
    bool echo, localiser;
    Miss level, sisdr, noise, erle, dir; /* known shortfalls */
};

void PrintTo(const Floor &f, std::ostream *os) { *os << f.engine; }

const char *const kLouder = "the output carries the talker 3 to 5 dB above the microphone (the beam's gain "
                           "toward the steered talker)";
const char *const kConstModel = "a constant model: no mask tells the talker from the noise";
const char *const kBf4Echo = "no echo canceller of its own beyond the pre-suppressor and a constant model";
const char *const kGainNetDir = "the gain-net localisation front end with a constant model";

/* A known miss: the talker's level within 1.5 dB of the figure, an SI-SDR
 * gain or noise level within 1 dB, an ERLE within 3 dB, a median within 10
 * degrees. */
Miss level_near(const char *why, double db) { return {why, {db - 1.5, db + 1.5}}; }
Miss at_least(const char *why, double floor) { return {why, {floor, INFINITY}}; }
Miss at_most(const char *why, double ceiling) { return {why, {-INFINITY, ceiling}}; }

/* Measured on the short scenes, in the order talker level, SI-SDR gain,
 * noise against the talker (ne_snr5); ERLE (fe_rt03, speexdsp 35.2); talker
 * level and SI-SDR gain in double talk (dt); median error (doa_az060). */
const Floor kFloors[] = {
    // +3.9, 2.1, -11.2; 40.2; -3.3, 4.6; 3
    {"vboxebf3", true, true, level_near(kLouder, 3.9), {}, {}, {}, {}},
    // -2.5, 2.0, -11.3; 53.4; -3.5, 4.6; 3
    {"vboxebf6", true, true, {}, {}, {}, {}, {}},
    // +4.8, -0.6, -0.6; 11.0; +4.3, 10.9; 7.5 (10 reports)
    {"vboxebf4", true, true, level_near(kLouder, 4.8), at_least(kConstModel, -1.6), at_most(kConstModel, 0.4),
     at_least(kConstModel, 8.0), {}},
    // +4.2, -0.2, -7.6; 14
    {"gainnet_bf3", false, true, level_near(kLouder, 4.2), at_least(kConstModel, -1.2), {}, {},
     at_most(kGainNetDir, 24.0)},
    // +2.1, -1.1, -12.4; 22.0; -1.1, 6.8; 21
    {"gainnet_bf4", true, true, {}, at_least(kConstModel, -2.1), {}, at_least(kBf4Echo, 19.0),
     at_most(kGainNetDir, 31.0)},
    {"gainnet_bf4 lt1", true, true, {}, at_least(kConstModel, -2.1), {}, at_least(kBf4Echo, 19.0),
     at_most(kGainNetDir, 31.0)},
    // +3.1, -1.7, -2.2
    {"gainnet_bf6", false, false, level_near(kLouder, 3.1), at_least(kConstModel, -2.7), at_most(kConstModel, -1.2),
     {}, {}},
};

enum Part { kNoise, kEcho, kDirection };

struct Check {
    Part part;
    const char *what;
    double value;
    Band target;
    Miss miss;
    bool audio() const { return part != kDirection; }
    bool meets() const { return target.holds(value); }
    /* The row's verdict: the target, or a known miss's own band. */
    bool passes() const { return miss.why ? miss.floor.holds(value) : meets(); }
};

/* Every check of a row on an outcome: the one code that scores the
 * engines and the do-nothing outputs. */
std::vector<Check> checks(const Floor &f, const Outcome &o)
{
    std::vector<Check> v = {
        {kNoise, "the talker's level on ne_snr5 (dB)", o.ne.talker, {-3.0, 3.0}, f.level},
        {kNoise, "SI-SDR gain on ne_snr5 (dB)", o.ne.sisdr, {1.0, INFINITY}, f.sisdr},
        {kNoise, "noise in the talker's pauses against the talker (dB)", o.ne.noise, {-INFINITY, -3.0}, f.noise},
    };
    if (f.echo) {
        v.push_back({kEcho, "ERLE on fe_rt03 (dB)", o.fe.erle, {o.peer_erle, INFINITY}, f.erle});
        v.push_back({kEcho, "the talker's level in double talk (dB)", o.dt.talker_dt, {-6.0, 6.0}, {}});
        v.push_back({kEcho, "SI-SDR gain in double talk (dB)", o.dt.sisdr_dt, {3.0, INFINITY}, {}});
    }
    if (f.localiser)
        v.push_back({kDirection, "median direction error (degrees; no reports: none)",
                     o.doa.dir.reports > 0 ? o.doa.dir.median : NAN, {0.0, 10.0}, f.dir});
    return v;
}

void expect_checks(const Floor &f, const Outcome &o, Part part)
{
    for (const Check &c : checks(f, o)) {
        if (c.part != part) continue;
        printf("%s: %s %.1f\n", f.engine, c.what, c.value);
        if (!c.miss.why) {
            EXPECT_TRUE(c.meets()) << c.what << " " << c.value << " outside [" << c.target.lo << ", " << c.target.hi
                                   << "]";
            continue;
        }
        EXPECT_TRUE(c.passes()) << c.what << " " << c.value << " left the known shortfall's band ["
                                << c.miss.floor.lo << ", " << c.miss.floor.hi << "] (" << c.miss.why << ")";
        EXPECT_FALSE(c.meets()) << c.what << " " << c.value << " now meets the target: the known shortfall ("
                                << c.miss.why << ") is gone, drop it";
    }
}

class EngineOnScenes : public testing::TestWithParam<Floor> {};

TEST_P(EngineOnScenes, KeepsTheTalkerInNoise)
{
    Outcome o;
    o.ne = measure(GetParam().engine, "ne_snr5");
    expect_checks(GetParam(), o, kNoise);
}

TEST_P(EngineOnScenes, CancelsEchoAndKeepsTheTalkerInDoubleTalk)
{
    const Floor &f = GetParam();
    if (!f.echo) GTEST_SKIP() << "takes no reference";
    Outcome o;
    o.fe = measure(f.engine, "fe_rt03");
    o.peer_erle = measure("speexdsp", "fe_rt03").erle;
    o.dt = measure(f.engine, "dt");
    printf("speexdsp: ERLE %.1f\n", o.peer_erle);
    expect_checks(f, o, kEcho);
}

TEST_P(EngineOnScenes, PointsAtTheTalker)
{
    const Floor &f = GetParam();
    if (!f.localiser) GTEST_SKIP() << "reports no direction";
    Outcome o;
    o.doa = measure(f.engine, "doa_az060", 8);
    printf("%s: share %.2f of %d reports\n", f.engine, o.doa.dir.share, o.doa.dir.reports);
    expect_checks(f, o, kDirection);
}

/* Outputs that do nothing useful, made from microphone 0 as the row's
 * set-up would deliver them (its latency and length). Each reports the
 * talker's true direction as often as the row's engine reports on the
 * scene, so that only the audio can tell them from the engine. */
enum DoNothing { kPassThrough, kLouderCopy, kDither, kSilence, kMuteWhileFarEnd };
const char *const kDoNothingNames[] = {"pass-through", "1.5 x microphone 0", "1-LSB dither",
                                       "silence", "mute while the reference plays"};

Run do_nothing(DoNothing kind, const EngineSetup &su, const SceneFile &s, size_t reports)
{
    Run r;
    r.ok = true;
    const int len = su.hop > 1 ? (s.nsamples / su.hop - su.held) * su.hop : s.nsamples;
    r.out.assign((size_t)len, 0);
    if (s.talker) r.az.assign(reports, (int)lround(s.azimuth));
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> lsb(-1, 1);
    // The 10 ms blocks in which the reference plays.
    std::vector<bool> far((size_t)s.nsamples / kBlock + 1, false);
    for (int n = 0; n < s.nsamples; ++n)
        if (s.pcm[(size_t)n * (s.nmic + 1) + s.nmic] != 0) far[(size_t)n / kBlock] = true;
    for (int n = 0; n + su.latency < len && n < s.nsamples; ++n) {
        const double x = s.mic0[(size_t)n];
        double y = x;
        if (kind == kLouderCopy) y = 1.5 * x;
        if (kind == kDither) y = x + lsb(rng);
        if (kind == kSilence || (kind == kMuteWhileFarEnd && far[(size_t)n / kBlock])) y = 0;
        r.out[(size_t)(n + su.latency)] = (short)lround(std::max(-32768.0, std::min(32767.0, y)));
    }
    return r;
}

/* The test of the floors: scored by the same code, every do-nothing output
 * fails at least one audio check of every row. Its direction reports are
 * the truth, so the direction check passes and cannot decide. */
TEST_P(EngineOnScenes, FloorsFailEveryDoNothingOutput)
{
    const Floor &f = GetParam();
    static const double peer = measure("speexdsp", "fe_rt03").erle;
    struct At {
        Scores Outcome::*slot;
        const char *name;
        int nmic;
    };
    const At scenes[] = {{&Outcome::ne, "ne_snr5", 4}, {&Outcome::fe, "fe_rt03", 4}, {&Outcome::dt, "dt", 4},
                         {&Outcome::doa, "doa_az060", 8}};
    // The row's engine's report count on the direction scene.
    size_t reports = 0;
    if (f.localiser) {
        const SceneFile &s = scene("doa_az060", 8);
        const yspquality::Run run = run_in_child(setup(f.engine, s), s);
        ASSERT_TRUE(run.ok) << f.engine << " on doa_az060";
        reports = run.az.size();
        printf("%s: %zu reports on doa_az060\n", f.engine, reports);
    }
    for (int k = kPassThrough; k <= kMuteWhileFarEnd; ++k) {
        Outcome o;
        o.peer_erle = peer;
        for (const At &at : scenes) {
            const SceneFile &s = scene(at.name, at.nmic);
            const EngineSetup su = setup(f.engine, s);
            o.*at.slot = evaluate(su, s, do_nothing((DoNothing)k, su, s, reports));
        }
        std::string failed;
        int n = 0, audio = 0;
        for (const Check &c : checks(f, o)) {
            if (!c.audio()) {
                EXPECT_TRUE(c.passes()) << f.engine << ", " << kDoNothingNames[k] << ": " << c.what << " " << c.value
                                        << " with the true direction in every report";
                continue;
            }
            ++audio;
            if (c.passes()) continue;
            ++n;
            failed += std::string("\n  ") + c.what + " " + std::to_string(c.value);
        }
        printf("%s, %s: fails %d of %d audio checks%s\n", f.engine, kDoNothingNames[k], n, audio, failed.c_str());
        EXPECT_GE(n, 1) << f.engine << " passes every audio check on " << kDoNothingNames[k];
    }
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
