/*
 * Feeds the echo stage random or synthesized spectra and compares what it writes with values
 * worked out independently in the tests. Some tests run whole hops through ysp_vboxebf4_feed_echo,
 * while others call one AEC object directly to isolate its scaling, mask or AGC mapping. The stage
 * overwrites its input spectra, so a test that needs the original values copies them before the
 * call. Gains and residuals are read from the engine afterwards, because they describe the hop
 * just fed. Clearing the YSP_VBOXEBF4_SP_SIL flag by hand selects the path in which echo is
 * active.
 */
#include <gtest/gtest.h>
#include <math.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "tests/support/alloc_count.h"
#include "tests/ysp/engines/vboxebf4_fixture.h"
#include "ysp/engines/vboxebf4.h"

namespace vboxebf4_aec_test {

namespace {

using namespace vb4test;
using cplx = ysp_complex_t;
using Spectra = std::vector<std::vector<cplx>>;

/* Random spectra of 16-bit-like magnitude into rows of nbin bins. */
void fill(ysp_complex_t **rows, int n, std::mt19937 &rng, double sd = 300.0)
{
    // Real and imaginary parts are independent draws. Braced initialisers are evaluated left to
    // right, so a given seed always puts the same draw in the same part.
    std::normal_distribution<float> g(0.0f, (float)sd);
    for (int i = 0; i < n; ++i)
        for (int k = 0; k < kNbin; ++k) rows[i][k] = {g(rng), g(rng)};
}

// A deep copy, needed because the engine writes its results into the same rows. Each row must hold
// at least kNbin bins.
Spectra copy(ysp_complex_t **rows, int n)
{
    Spectra s(n);
    for (int i = 0; i < n; ++i) s[i].assign(rows[i], rows[i] + kNbin);
    return s;
}

// Exact comparison without tolerance, for bins that must be passed through untouched. Even a
// multiplication that rounds would show up here.
bool same(const cplx &a, const cplx &b) { return a.a == b.a && a.b == b.b; }

/* x scaled by g, as the engine computes it in single precision. */
cplx times(const cplx &x, float g) { return {x.a * g, x.b * g}; }

void expect_near(const cplx &got, const cplx &want, const char *what, int i, int k)
{
    // The tolerance follows the size of the whole complex value, so a small part next to a large
    // one is not held to its own scale. For want = {300, -400} it is about 0.007; the 1e-6 floor
    // keeps a zero want testable.
    const float tol = 1e-5f * (fabsf(want.a) + fabsf(want.b)) + 1e-6f;
    EXPECT_NEAR(got.a, want.a, tol) << what << " mic " << i << " bin " << k;
    EXPECT_NEAR(got.b, want.b, tol) << what << " mic " << i << " bin " << k;
}

/* One table row: extra text, the model, whether echo is active and
 * denoise on, and what E, speech and noise must be from X (the spectra
 * before the hop) and the engine after it. */
struct Case {
    const char *what;
    // Appended to the base configuration text, so each entry needs its closing semicolon.
    const char *text;
    bool echo_active;
    bool denoise;
    /* The expected E of microphone i at bin k in 1 ... nbin - 2. */
    std::function<cplx(const ysp_vboxebf4_t *, const Spectra &, int i, int k, float g)> e;
    /* The gain the speech column carries over E (before E's own scaling). */
    std::function<float(const ysp_vboxebf4_t *, int i, int k, float g)> gain;
};

TEST(Vboxebf4Echo, GainTableWithConstantModels)
{
    const float g = 0.3f;
    // With a single AEC object every microphone shares its gains, so the index falls back to 0;
    // otherwise microphone i has its own object.
    auto own = [](const ysp_vboxebf4_t *e, int i, int k, float) { return e->aec[e->naec == 1 ? 0 : i].bin_gain[k]; };
    // The canceller's output before any gain, stored by bin first and microphone second. It takes
    // the place of the microphone spectrum as E when echo is active.
    auto raw = [](const ysp_vboxebf4_t *e, int i, int k) {
        return e->rls[k].residual[i];
    };
    // Each row runs with every model below. E and speech have separate expectations because a
    // configuration can leave E unscaled while speech still carries the model's gain: with g =
    // 0.3, E stays x but speech is 0.3 x.
    const std::vector<Case> cases = {
        {"denoise off: gain 1 outside echo", "gbias=0.5;", false, false,
         [](const ysp_vboxebf4_t *, const Spectra &x, int i, int k, float) { return x[i][k]; },
         [](const ysp_vboxebf4_t *, int, int, float) { return 1.0f; }},
        {"gbias 0 leaves the model's gain", "use_fftsbf=1;", false, true,
         [](const ysp_vboxebf4_t *, const Spectra &x, int i, int k, float g) { return times(x[i][k], g); },
         [](const ysp_vboxebf4_t *, int, int, float g) { return g; }},
        {"gbias adds outside echo", "gbias=0.25; use_fftsbf=1;", false, true,
         [](const ysp_vboxebf4_t *, const Spectra &x, int i, int k, float g) { return times(x[i][k], g + 0.25f); },
         [](const ysp_vboxebf4_t *, int, int, float g) { return g + 0.25f; }},
        {"no bias while echo is active", "gbias=0.25;", true, true,
         [&](const ysp_vboxebf4_t *e, const Spectra &, int i, int k, float g) { return times(raw(e, i, k), g); },
         [](const ysp_vboxebf4_t *, int, int, float g) { return g; }},
        {"echo active without use_efftsbf leaves E unscaled", "use_efftsbf=0;", true, true,
         [&](const ysp_vboxebf4_t *e, const Spectra &, int i, int k, float) { return raw(e, i, k); },
         [](const ysp_vboxebf4_t *, int, int, float g) { return g; }},
        {"reference silent without use_fftsbf leaves E unscaled", "", false, true,
         [](const ysp_vboxebf4_t *, const Spectra &x, int i, int k, float) { return x[i][k]; },
         [](const ysp_vboxebf4_t *, int, int, float g) { return g; }},
        {"use_epostsingle spreads microphone 0's gains", "use_epostsingle=1; use_jmmse=1; use_fftsbf=1;", false, true,
         [](const ysp_vboxebf4_t *e, const Spectra &x, int i, int k, float) {
             // Object 0's gain is expected on all three microphones, so a gain computed per
             // microphone would fail for i = 1 and 2.
             return times(x[i][k], e->aec[0].bin_gain[k]);
         },
         own},
        {"one object per microphone", "use_jmmse=1; use_fftsbf=1;", false, true,
         [](const ysp_vboxebf4_t *e, const Spectra &x, int i, int k, float) {
             return times(x[i][k], e->aec[i].bin_gain[k]);
         },
         own},
    };
    const std::vector<Model> models = {{ysptest::ModelFamily::gainnet5, g},
                                       {ysptest::ModelFamily::gainnet5, g, true, 0.25f},
                                       {ysptest::ModelFamily::gainnet6, g, true, 0.25f}};
    // One generator runs through all cases: each gets different spectra, yet a rerun repeats them
    // exactly.
    std::mt19937 rng(11);
    for (const Model &m : models) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.what) + (m.family == ysptest::ModelFamily::gainnet6 ? " (gainnet6)"
                                                : m.agc                                  ? " (gainnet5 agc)"
                                                                                         : " (gainnet5)"));
            ysptest::EngineCfg text = base(3, 1);
            text.text += c.text;
            CfgPtr cfg = load(text, Path::text, m);
            ASSERT_NE(cfg, nullptr);
            EnginePtr e = engine(cfg.get());
            ASSERT_NE(e, nullptr);
            // Both switches are set after the engine is created and before the hop is fed, so the
            // single hop already runs in the wanted state.
            if (!c.denoise) ysp_vboxebf4_set_denoiseenable(e.get(), 0);
            if (c.echo_active) e->flags &= ~(unsigned)YSP_VBOXEBF4_SP_SIL;
            fill(e->mic_spec, 3, rng);
            fill(e->sp_spec, 1, rng);
            // Must come before the feed, which replaces mic_spec with the scaled E.
            const Spectra x = copy(e->mic_spec, 3);
            ysp_vboxebf4_feed_echo(e.get(), e->mic_spec, e->sp_spec);
            for (int i = 0; i < 3; ++i) {
                for (int k = 1; k < kNbin - 1; ++k) {
                    const cplx want = c.e(e.get(), x, i, k, g);
                    // mic_spec is indexed microphone first, while speech, noise and ssl_spec are
                    // indexed bin first.
                    expect_near(e->mic_spec[i][k], want, "E", i, k);
                    // speech = g E and noise = E - speech, from E before its scaling.
                    const cplx before = c.echo_active ? raw(e.get(), i, k) : x[i][k];
                    // Speech and noise must add up to the unscaled E. With a gain of 0.3 and
                    // before.a = 100, speech is 30 and noise 70, even if E itself was also scaled
                    // to 30.
                    const cplx s = times(before, c.gain(e.get(), i, k, g));
                    expect_near(e->speech[k][i], s, "speech", i, k);
                    expect_near(e->noise[k][i], {before.a - s.a, before.b - s.b}, "noise", i, k);
                    EXPECT_TRUE(same(e->ssl_spec[k][i], before)) << "localiser copy, bin " << k;
                }
                // The edge bins are never scaled.
                for (int k : {0, kNbin - 1}) {
                    const cplx edge = c.echo_active ? raw(e.get(), i, k) : x[i][k];
                    EXPECT_TRUE(same(e->mic_spec[i][k], edge)) << "mic " << i << " bin " << k;
                }
            }
            // Stops after the first failing case, since one wrong gain would otherwise repeat over
            // every bin, microphone and model.
            if (::testing::Test::HasFailure()) return;
        }
    }
}

TEST(Vboxebf4Echo, EchoEstimateKeepsItsCoherentPart)
{
    // One frame: |conj(E) Y|^2 = Pe Py, so c = min(1, Pe / Py) and the
    // scaled estimate's power is min(Py, Pe).
    CfgPtr cfg = load(base(1, 1));
    EnginePtr e = engine(cfg.get());
    ASSERT_NE(e, nullptr);
    std::mt19937 rng(3);
    std::vector<cplx> E(kNbin), Y(kNbin);
    std::normal_distribution<float> n(0.0f, 1.0f);
    // Amplitude scales run from 1 to 1000 for E and from 1 to 100 for Y. The periods 7 and 5 share
    // no factor, so the bins go through all 35 pairings and either signal can be the stronger.
    for (int k = 0; k < kNbin; ++k) {
        // Powers well above the 1e-9 guard of the denominator.
        const float se = (float)pow(10.0, (k % 7) / 2.0), sy = (float)pow(10.0, (k % 5) / 2.0);
        E[k] = {se * n(rng), se * n(rng)};
        Y[k] = {sy * n(rng), sy * n(rng)};
    }
    const std::vector<cplx> Y0 = Y;
    // Y is scaled in place. The engine is fresh and fed once, so no earlier frame enters the
    // coherence and the one-frame formula holds.
    ysp_vboxebf4_aec_feed(&e->aec[0], 0.0f, E.data(), Y.data(), e->speech, e->noise, 0, 1);
    for (int k = 0; k < kNbin; ++k) {
        const double pe = (double)E[k].a * E[k].a + (double)E[k].b * E[k].b;
        const double py = (double)Y0[k].a * Y0[k].a + (double)Y0[k].b * Y0[k].b;
        // The power ratio is applied as an amplitude, hence the root. With pe = 4 and py = 16, s
        // is 0.5 and the scaled power is 4; with pe = 100 and py = 16, s is 1 and Y is unchanged.
        const double s = sqrt(std::min(1.0, pe / py));
        EXPECT_NEAR(Y[k].a, Y0[k].a * s, 1e-5 * fabs(Y0[k].a * s) + 1e-30) << k;
        EXPECT_NEAR(Y[k].b, Y0[k].b * s, 1e-5 * fabs(Y0[k].b * s) + 1e-30) << k;
        const double p = (double)Y[k].a * Y[k].a + (double)Y[k].b * Y[k].b;
        // Squaring doubles the relative error of the amplitude, so this bound is wider than the
        // two above.
        EXPECT_NEAR(p, std::min(py, pe), 3e-5 * std::min(py, pe)) << k;
    }
}

TEST(Vboxebf4Echo, MaskRuleOnlyLowersTheGainAndScalesTheAgc)
{
    // A high model gain so that the suppressor's mask falls below it in
    // many bins; the AGC bin value follows the gain's ratio.
    const float g = 0.9f, agc_g = 0.25f;
    // The expected AGC value inverts a logistic and then applies a linear map. For 0.25: log(3) is
    // about 1.099, minus 6.9 gives -5.801, and division by -0.69 gives about 8.41.
    const double agc = (log(1.0 / agc_g - 1.0) - 6.9) * (-1.0 / 0.69);
    struct Rule {
        const char *what;
        const char *text;
        int update;
        // Takes the model gain g and the suppressor gain h, and is applied only where h is below
        // g.
        std::function<double(double g, double h)> apply;
    };
    // With g = 0.9 and h = 0.5 the rows expect 0.7, 0.9, 0.5 and 0.9. Each option is switched off
    // under the update value for which it matters.
    const std::vector<Rule> rules = {
        {"u = 1 averages", "", 1, [](double g, double h) { return (g + h) / 2; }},
        {"u = 1 without use_demmse", "use_demmse=0;", 1, [](double g, double) { return g; }},
        {"u = 0 replaces", "", 0, [](double, double h) { return h; }},
        {"u = 0 without use_aecmmse", "use_aecmmse=0;", 0, [](double g, double) { return g; }},
    };
    std::mt19937 rng(5);
    for (const Rule &r : rules) {
        SCOPED_TRACE(r.what);
        ysptest::EngineCfg text = base(1, 1).set("use_jmmse", 1);
        text.text += r.text;
        CfgPtr cfg = load(text, Path::text, {ysptest::ModelFamily::gainnet5, g, true, agc_g});
        ASSERT_NE(cfg, nullptr);
        EnginePtr e = engine(cfg.get());
        ASSERT_NE(e, nullptr);
        ysp_vboxebf4_aec_t *a = &e->aec[0];
        std::vector<cplx> E(kNbin), Y(kNbin);
        std::normal_distribution<float> n(0.0f, 1.0f);
        for (int hop = 0; hop < 3; ++hop) {
            for (int k = 0; k < kNbin; ++k) {
                // Every third bin has a residual far above the echo estimate's 100, the others one
                // below it. This is meant to give bins where the suppressor stays above the model
                // gain and bins where it falls below.
                const float level = k % 3 == 0 ? 3000.0f : 30.0f;
                E[k] = {level * n(rng), level * n(rng)};
                Y[k] = {100 * n(rng), 100 * n(rng)};
            }
            ysp_vboxebf4_aec_feed(a, 0.0f, E.data(), Y.data(), e->speech, e->noise, 0, r.update);
        }
        int lowered = 0, kept = 0;
        for (int k = 1; k < kNbin - 1; ++k) {
            const double h = a->jmmse->gain[k];
            // The suppressor's gain is read after the last hop, the same hop that produced
            // bin_gain. The two would not match if taken from different hops.
            const double want = h < g ? r.apply(g, h) : g;
            EXPECT_NEAR(a->bin_gain[k], want, 1e-5) << k;
            EXPECT_LE(a->bin_gain[k], g + 1e-6f) << k;
            // The AGC value shrinks by the same ratio as the gain: if 0.9 drops to 0.7, about 8.41
            // drops to about 6.54.
            EXPECT_NEAR(a->agc_bin_gain[k], agc * want / g, 1e-4 * agc) << k;
            (h < g ? lowered : kept)++;
        }
        // Both branches must really occur; without these counts the test could pass with the mask
        // never applied.
        EXPECT_GT(lowered, 10);
        EXPECT_GT(kept, 10);
    }
}

TEST(Vboxebf4Echo, AgcOutputsMapToFiniteGains)
{
    CfgPtr cfg = load(base(1, 1), Path::text, {ysptest::ModelFamily::gainnet5, 0.5f, true});
    EnginePtr e = engine(cfg.get());
    ASSERT_NE(e, nullptr);
    // The outputs 0 and 1 are the ends where the inverse logistic divides by zero or takes the log
    // of zero, so they check that the result stays finite. An output of 0.5 makes the log zero and
    // leaves 6.9 / 0.69 = 10.
    float v[kBands] = {0.5f, 0.0f, 1.0f, 0.25f, 0.5f, 0.5f, 0.5f, 0.5f};
    ysp_vboxebf4_aec_on_gainnet2(&e->aec[0], v, kBands, 0);
    const float *a = e->aec[0].agc_band_gain;
    EXPECT_NEAR(a[0], 10.0, 1e-5); // agc_b x agc_a2 / agc_a
    EXPECT_TRUE(std::isfinite(a[1]) && std::isfinite(a[2])) << a[1] << " " << a[2];
    EXPECT_NEAR(a[3], (log(3.0) - 6.9) / -0.69, 1e-5);
    // A model of more outputs than bands writes no further.
    std::vector<float> wide(kBands + 4, 0.5f);
    // Cleared so that a value left by the first call cannot satisfy the check below. The pointer a
    // still refers to the same array.
    e->aec[0].agc_band_gain[kBands - 1] = 0;
    ysp_vboxebf4_aec_on_gainnet2(&e->aec[0], wide.data(), (int)wide.size(), 0);
    EXPECT_NEAR(a[kBands - 1], 10.0, 1e-5);
}

TEST(Vboxebf4Echo, SpeechPresenceSmoothsTheFirstObjectsGains)
{
    CfgPtr cfg = load(base(2, 1).set("use_jmmse", 1).set("pframe_alpha", 0.5).set("pframe_fs", 1000).set("pframe_fe", 4000),
                      Path::text, {ysptest::ModelFamily::gainnet5, 0.8f});
    EnginePtr e = engine(cfg.get());
    ASSERT_NE(e, nullptr);
    // Both limits correspond to 31.25 Hz per bin: 1000 / 31.25 = 32 and 4000 / 31.25 = 128.
    ASSERT_EQ(cfg->pframe_fs, 32);
    ASSERT_EQ(cfg->pframe_fe, 128);
    std::mt19937 rng(9);
    double want = 0;
    for (int hop = 0; hop < 3; ++hop) {
        // The louder middle hop is there to vary the gains, so that the smoothing has a change to
        // follow.
        fill(e->mic_spec, 2, rng, hop == 1 ? 3000.0 : 100.0);
        fill(e->sp_spec, 1, rng);
        ysp_vboxebf4_feed_echo(e.get(), e->mic_spec, e->sp_spec);
        double m = 0;
        // The upper limit is exclusive, which leaves 96 bins. Only object 0 counts, although the
        // engine has two microphones.
        for (int k = 32; k < 128; ++k) m += fabs(e->aec[0].bin_gain[k]);
        // The recursion starts from zero, so the first hop gives half of its mean. A constant mean
        // of 0.8 would give 0.4, 0.6 and 0.7.
        want = 0.5 * want + 0.5 * (m / 96);
        EXPECT_NEAR(e->pframe_value, want, 1e-5 * want) << hop;
    }
}

/* Microphone and reference spectra of an echo-only scene, hop by hop. */
struct EchoScene {
    // Indexed by hop, then channel, then bin. Each ref entry has one channel.
    std::vector<Spectra> mic, ref;
};

EchoScene echo_scene(int nmic, int nsamples)
{
    ysptest::EngineScene s;
    s.scene.mics = circle(nmic);
    s.scene.sensor_power = 1;
    s.nref = 1;
    s.delay = 20;
    for (int m = 0; m < nmic; ++m) {
        std::vector<double> h(96);
        // Every microphone gets its own echo path, a cosine of different phase under a decay that
        // has fallen below one hundredth by the last of the 96 taps.
        for (int j = 0; j < 96; ++j) h[j] = 0.4 * exp(-j / 20.0) * cos(0.5 * j + m);
        s.fir.push_back(h);
    }
    const ysptest::EnginePcm pcm = ysptest::make_engine_pcm(s, nsamples);
    // The PCM is interleaved with the microphones first and the reference last. Samples after the
    // last full hop are dropped.
    const int hop = kWins / 2, hops = nsamples / hop, stride = nmic + 1;
    std::vector<float> window(kWins), frame(kWins), in(hop);
    // At half overlap the squares of this sine window add up to one, because the second half is
    // the cosine of the first.
    for (int i = 0; i < kWins; ++i) window[i] = (float)sin((i + 0.5) * M_PI / kWins);
    // Each channel keeps its own previous half window across hops; sharing one would mix channels
    // within a frame.
    std::vector<std::vector<float>> prev(stride, std::vector<float>(hop));
    ysp_drft_t *fft = ysp_drft_new(kWins);
    EchoScene out;
    for (int h = 0; h < hops; ++h) {
        Spectra spec(stride, std::vector<cplx>(kNbin));
        for (int c = 0; c < stride; ++c) {
            for (int i = 0; i < hop; ++i) in[i] = pcm.pcm[(size_t)(h * hop + i) * stride + c];
            ysp_drft_frame_analysis(fft, frame.data(), prev[c].data(), spec[c].data(), in.data(), kWins, window.data());
        }
        // The reference must be taken before the resize, which cuts that last channel off and
        // leaves only microphones.
        out.ref.push_back({spec[nmic]});
        spec.resize(nmic);
        out.mic.push_back(spec);
    }
    ysp_drft_delete(fft);
    return out;
}

TEST(Vboxebf4Echo, RlsCancelsTheEchoWhileTheReferencePlays)
{
    const int nmic = 2;
    const EchoScene scene = echo_scene(nmic, 16000 * 3 / 2);
    // With use_efftsbf off E is not scaled by the model's gain, so the measured reduction comes
    // from the canceller alone.
    CfgPtr cfg = load(base(nmic, 1).set("use_efftsbf", 0));
    EnginePtr e = engine(cfg.get());
    ASSERT_NE(e, nullptr);
    e->flags &= ~(unsigned)YSP_VBOXEBF4_SP_SIL;
    double in = 0, out = 0;
    for (size_t h = 0; h < scene.mic.size(); ++h) {
        // The scene is copied into the engine's rows at every hop because the feed overwrites
        // them, while the scene is still needed as the input energy.
        for (int i = 0; i < nmic; ++i) std::copy(scene.mic[h][i].begin(), scene.mic[h][i].end(), e->mic_spec[i]);
        std::copy(scene.ref[h][0].begin(), scene.ref[h][0].end(), e->sp_spec[0]);
        ysp_vboxebf4_feed_echo(e.get(), e->mic_spec, e->sp_spec);
        // The first 20 hops are fed but not measured, giving the filter time to adapt. Skipping
        // before the feed would only postpone the adaptation.
        if (h < 20) continue;
        for (int i = 0; i < nmic; ++i)
            for (int k = 1; k < kNbin - 1; ++k) {
                const cplx &x = scene.mic[h][i][k], &y = e->mic_spec[i][k];
                in += (double)x.a * x.a + (double)x.b * x.b;
                out += (double)y.a * y.a + (double)y.b * y.b;
            }
    }
    // A power ratio summed over all measured hops, microphones and inner bins. The limit of -15 dB
    // means that at most about 3.2 percent of the energy may remain.
    const double db = 10 * log10(out / in);
    RecordProperty("echo_reduction_db", std::to_string(db));
    // A least-squares fit of the same 4-frame per-bin model over the whole
    // scene (numpy) leaves -17.2 dB: the rest is leakage between bins.
    EXPECT_LT(db, -15.0);
}

TEST(Vboxebf4Echo, AHopAllocatesNothing)
{
    // Without a working counter the comparison below would hold trivially, so the test is skipped
    // rather than passed.
    if (!alloc_count_works()) GTEST_SKIP() << "allocations are not counted here";
    for (const Model &m : {Model{ysptest::ModelFamily::gainnet5, 0.5f, true}, Model{ysptest::ModelFamily::gainnet6, 0.5f, true}}) {
        CfgPtr cfg = load(base(2, 1).set("use_jmmse", 1), Path::text, m);
        EnginePtr e = engine(cfg.get());
        ASSERT_NE(e, nullptr);
        std::mt19937 rng(1);
        for (int hop = 0; hop < 6; ++hop) {
            fill(e->mic_spec, 2, rng);
            fill(e->sp_spec, 1, rng);
            // Hops 1 and 2 check the path with a silent reference, hops 3 to 5 the one with echo
            // active. The switch itself is counted too, so entering the echo path may not allocate
            // either.
            if (hop == 3) e->flags &= ~(unsigned)YSP_VBOXEBF4_SP_SIL;
            // Read after the spectra are filled, so that only the feed lies between the two
            // counts.
            const long before = alloc_count();
            ysp_vboxebf4_feed_echo(e.get(), e->mic_spec, e->sp_spec);
            // The first hop is exempt; from the second on the count must not move.
            if (hop >= 1) {
                EXPECT_EQ(alloc_count(), before) << "hop " << hop;
            }
        }
    }
}

} // namespace

} // namespace vboxebf4_aec_test
