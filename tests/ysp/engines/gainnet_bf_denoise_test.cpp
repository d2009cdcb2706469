/*
 * Pulse trains are cut into hops, turned into spectra the way the engine does it, and fed one
 * frame at a time to a single denoiser or to the engine's multi-channel entry point. The checks
 * then read the output spectra and the state the denoiser keeps between frames: gains, pitch
 * period, features and ring index. Frames must go in order, because both the framing helper and
 * the denoiser carry history from one to the next. Expected values come from exact arithmetic on
 * the inputs, from a separately created suppressor, or from a float64 computation in Python that
 * is given the engine's own pitch periods.
 */
#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <vector>

#include "tests/support/alloc_count.h"
#include "tests/support/py_oracle.h"
#include "tests/ysp/engines/gainnet_bf_fixture.h"
#include "ysp/core/rowarray.h"
#include "ysp/engines/gainnet_bf4_feat.h"

namespace gainnet_bf_denoise_test {

namespace {

using gbftest::Engine;
using Spectrum = std::vector<ysp_complex_t>;

/* Frames one channel as the engine does: [previous hop, hop], the engine's
 * window, its transform. */
struct Framer {
    ysp_gainnet_bf_t *e;
    // prev starts as zeros, so the first frame of a stream is half silence.
    std::vector<float> prev, frame;
    explicit Framer(ysp_gainnet_bf_t *engine)
        : e(engine), prev(engine->cfg->wins / 2, 0.0f), frame(engine->cfg->wins)
    {
    }
    // x must hold one hop, wins / 2 samples; the result has nbin = hop + 1 bins. With wins = 320
    // that is 160 samples in and 161 bins out.
    Spectrum operator()(const float *x)
    {
        const int hop = (int)prev.size();
        // The old hop has to reach the frame before prev is overwritten with x. prev keeps
        // unwindowed samples, since the window works in place on frame and the next call windows
        // them again in the other half.
        memcpy(frame.data(), prev.data(), sizeof(float) * hop);
        memcpy(frame.data() + hop, x, sizeof(float) * hop);
        memcpy(prev.data(), x, sizeof(float) * hop);
        ysp_gainnet_bf_window_apply(e->window, frame.data(), 2 * hop);
        Spectrum s(e->nbin);
        ysp_drft_fft2(e->drft, frame.data(), s.data());
        return s;
    }
};

/* Counts the net's deliveries on the way to the denoiser's own callback. */
struct NetCounter {
    ysp_gainnet_bf_denoise_t *d;
    int feeds = 0;
    // Takes over the net's callback and registers its own address, so the counter must stay where
    // it was built for as long as the net may deliver. A copy would leave the callback pointing at
    // the original. The delivery is passed on, otherwise the denoiser would never receive its
    // gains.
    explicit NetCounter(ysp_gainnet_bf_denoise_t *den) : d(den) { ysp_gainnet_set_notify(d->gainnet, this, on); }
    static void on(void *u, float *g, int len, int end)
    {
        NetCounter *c = (NetCounter *)u;
        ++c->feeds;
        ysp_gainnet_bf_denoise_on_gainnet(c->d, g, len, end);
    }
};

// Both spectra are prefilled with 7, a value that tells a bin the feed never wrote from one it set
// to zero.
struct Out {
    Spectrum speech, noise;
    explicit Out(int nbin) : speech(nbin, {7.0f, 7.0f}), noise(nbin, {7.0f, 7.0f}) {}
};

ysptest::EngineCfg cfg1(int n = 1)
{
    ysptest::EngineCfg c = gbftest::base(n, 0.3f);
    return c;
}

TEST(GainnetBfDenoise, QuietFrameIsAllNoiseAndSkipsTheNet)
{
    Engine g(cfg1());
    ASSERT_NE(g.e, nullptr);
    ysp_gainnet_bf_denoise_t *d = &g.e->denoise[0];
    NetCounter count(d);
    Framer frame(g.e);
    const int nbin = g.e->nbin, hop = nbin - 1;
    const std::vector<float> loud = gbftest::pulses(hop, 80, 3000.0f, 100.0f, 3);
    Spectrum s = frame(loud.data());
    Out o(nbin);
    // The loud frame goes first so that gains, features and the ring index hold real values. The
    // zeros checked after the quiet frame then show that it cleared them, not that they were never
    // set.
    ysp_gainnet_bf_denoise_feed(g.e, d, s.data(), loud.data(), o.speech.data(), o.noise.data());
    ASSERT_EQ(count.feeds, 1);
    const int memid = d->memid;
    EXPECT_EQ(d->bin_gain[nbin - 1], 0.0f) << "the last band start gets no gain";
    /* Energy below 0.04 over all bands: each bin 0.01 + 0.005i. */
    Spectrum quiet(nbin, {0.01f, 0.005f});
    const std::vector<float> x(hop, 0.0f);
    Out q(nbin);
    // Each quiet bin has power 0.0001 + 0.000025 = 0.000125, so 161 bins sum to about 0.02, under
    // the 0.04 limit even with the two end bands doubled.
    ysp_gainnet_bf_denoise_feed(g.e, d, quiet.data(), x.data(), q.speech.data(), q.noise.data());
    EXPECT_EQ(count.feeds, 1);
    // A quiet frame must not advance the ring of past cepstra, or later delta features would be
    // taken against a frame that was skipped.
    EXPECT_EQ(d->memid, memid);
    for (int k = 1; k < nbin - 1; ++k) {
        EXPECT_EQ(q.speech[k].a, 0.0f);
        EXPECT_EQ(q.speech[k].b, 0.0f);
        EXPECT_EQ(q.noise[k].a, quiet[k].a);
        EXPECT_EQ(q.noise[k].b, quiet[k].b);
    }
    // Bins 0 and nbin - 1 are left to the caller: the prefilled 7 must survive the feed.
    for (int k : {0, nbin - 1}) EXPECT_EQ(q.speech[k].a, 7.0f) << "bin " << k << " written";
    for (int i = 0; i < g.rec.cfg.nb_features; ++i) EXPECT_EQ(d->features[i], 0.0f);
}

TEST(GainnetBfDenoise, OneDenoiserSpreadsChannelZerosMask)
{
    ysptest::EngineCfg c = cfg1(3);
    c.set("use_one_denoise", 1).set("use_jmmse", 1).set("level_alpha", 0.25);
    Engine g(c);
    ASSERT_NE(g.e, nullptr);
    const int nbin = g.e->nbin, hop = nbin - 1;
    // The three framers share the engine's window and transform, but each copy owns its prev, so
    // the channels' histories stay apart.
    std::vector<Framer> frames(3, Framer(g.e));
    for (int t = 0; t < 3; ++t) {
        std::vector<std::vector<float>> x(3);
        for (int ch = 0; ch < 3; ++ch) {
            x[ch] = gbftest::pulses(hop, 80 + 3 * ch, 2000.0f, 200.0f, 11 + 3 * t + ch);
            const Spectrum s = frames[ch](x[ch].data());
            memcpy(g.e->fft[ch], s.data(), sizeof(ysp_complex_t) * nbin);
        }
        std::vector<Spectrum> before(3);
        // The copy is taken before the feed because the suppressor may rewrite a spectrum in
        // place. Channels 1 and 2 must come through unchanged, and their outputs are compared with
        // these values.
        for (int ch = 0; ch < 3; ++ch) before[ch].assign(g.e->fft[ch], g.e->fft[ch] + nbin);
        const float *xp[3] = {x[0].data(), x[1].data(), x[2].data()};
        const float level0 = g.e->level;
        ysp_gainnet_bf_feed_denoise(g.e, g.e->fft, xp, g.e->speech_fft, g.e->noise_fft);
        const float *m = g.e->denoise[0].bin_gain;
        for (int ch = 1; ch < 3; ++ch)
            for (int k = 1; k < nbin - 1; ++k) {
                ASSERT_EQ(g.e->fft[ch][k].a, before[ch][k].a) << "channel " << ch << " suppressed";
                EXPECT_EQ(g.e->speech_fft[ch][k].a, m[k] * before[ch][k].a);
                EXPECT_EQ(g.e->speech_fft[ch][k].b, m[k] * before[ch][k].b);
                EXPECT_EQ(g.e->noise_fft[ch][k].a, (1.0f - m[k]) * before[ch][k].a);
                EXPECT_EQ(g.e->noise_fft[ch][k].b, (1.0f - m[k]) * before[ch][k].b);
            }
        double mean = 0.0;
        // Bins 2 to nbin - 2 are nbin - 3 values, 158 of them for 161 bins. With level_alpha 0.25,
        // an old level of 0.2 and a mean of 0.6 give 0.15 + 0.15 = 0.3.
        for (int k = 2; k <= nbin - 2; ++k) mean += fabs(m[k]);
        mean /= nbin - 3;
        EXPECT_NEAR(g.e->level, 0.75 * level0 + 0.25 * mean, 1e-6);
    }
    EXPECT_GT(g.e->level, 0.0f);
}

/* The spectrum changes through the suppressor (as a suppressor of its own
 * would change it) and the pitch filter only. */
TEST(GainnetBfDenoise, SpectrumChangesOnlyThroughSuppressorAndPitchFilter)
{
    struct Case {
        bool pf, jmmse;
    };
    for (const Case k : {Case{false, false}, Case{false, true}, Case{true, false}}) {
        SCOPED_TRACE(testing::Message() << "pitch filter " << k.pf << " suppressor " << k.jmmse);
        ysptest::EngineCfg c = cfg1();
        c.set("use_pitch_filter", k.pf).set("use_jmmse", k.jmmse);
        Engine g(c);
        ASSERT_NE(g.e, nullptr);
        // Created once, outside the frame loop, so that it sees the same frames in the same order
        // as the engine's suppressor.
        ysp_jmmse_t *own = ysp_jmmse_new(&g.rec.cfg.jmmse);
        ASSERT_NE(own, nullptr);
        ysp_gainnet_bf_denoise_t *d = &g.e->denoise[0];
        Framer frame(g.e);
        const int nbin = g.e->nbin, hop = nbin - 1;
        bool changed = false;
        for (int t = 0; t < 6; ++t) {
            const std::vector<float> x = gbftest::pulses(hop, 80, 3000.0f, 300.0f, 40 + t);
            Spectrum s = frame(x.data()), expect = s;
            if (k.jmmse) ysp_jmmse_flush_denoise_mask(own, expect.data());
            Out o(nbin);
            ysp_gainnet_bf_denoise_feed(g.e, d, s.data(), x.data(), o.speech.data(), o.noise.data());
            for (int b = 0; b < nbin; ++b)
                if (s[b].a != expect[b].a || s[b].b != expect[b].b) changed = true;
        }
        // One differing bin in six frames sets the flag. Without the pitch filter the spectra must
        // therefore match exactly, with or without the suppressor.
        EXPECT_EQ(changed, k.pf);
        // Checks between the creation and this line have to stay EXPECT, since a failing ASSERT
        // returns from the test and would leak own.
        ysp_jmmse_delete(own);
    }
}

/* A 200 Hz pulse train at 16 kHz: period 80 once the history is full. */
TEST(GainnetBfDenoise, PitchOfPulseTrain)
{
    Engine g(cfg1());
    ASSERT_NE(g.e, nullptr);
    ysp_gainnet_bf_denoise_t *d = &g.e->denoise[0];
    Framer frame(g.e);
    const int nbin = g.e->nbin, hop = nbin - 1, nb = 22, nd = 6;
    const std::vector<float> x = gbftest::pulses(12 * hop, 80, 8000.0f, 10.0f, 9);
    for (int t = 0; t < 12; ++t) {
        Spectrum s = frame(&x[t * hop]);
        Out o(nbin);
        ysp_gainnet_bf_denoise_feed(g.e, d, s.data(), &x[t * hop], o.speech.data(), o.noise.data());
        // The period feature sits at index 22 + 3 * 6 = 40; a period of 80 gives 0.01 * (80 - 300)
        // = -2.2.
        EXPECT_EQ(d->features[nb + 3 * nd], (float)(0.01 * (d->last_period - 300)));
        // The pitch history of 576 samples spans 3.6 hops of 160, so it is filled by the fourth
        // frame and the period is checked from the fifth on.
        if (t >= 4) {
            EXPECT_NEAR(d->last_period, 80, 1) << "frame " << t;
        }
    }
}

/* Steps 2 to 15 in float64, with the engine's pitch period per frame. */
const char *kFeatureOracle = R"(
nb, nd, nf, wins, buf, m = 22, 6, 42, 320, 576, 8
hop = wins // 2; nbin = hop + 1
eb = a[0].astype(int); F = len(a[3])
X = a[1].reshape(F, nbin, 2); X = X[..., 0] + 1j * X[..., 1]
xs = a[2].reshape(F, hop); Ts = a[3].astype(int)
i = np.arange(hop); s = np.sin(np.pi * (i + 0.5) / wins); w = np.sin(np.pi / 2 * s * s)
W = np.concatenate([w, w[::-1]])
def fold(v):
    E = np.zeros(nb)
    for b in range(nb - 1):
        n = eb[b + 1] - eb[b]
        for j in range(n):
            f = j / n
            E[b] += (1 - f) * v[eb[b] + j]; E[b + 1] += f * v[eb[b] + j]
    E[0] *= 2; E[-1] *= 2
    return E
D = np.array([[np.cos((r + 0.5) * c * np.pi / nb) * (np.sqrt(0.5) if c == 0 else 1.0) for c in range(nb)] for r in range(nb)])
dct = lambda v: np.sqrt(2.0 / nb) * (v @ D)
pb = np.zeros(buf); ring = np.zeros((m, nb)); mem = 0; out = []
for t in range(F):
    x = X[t]; Ex = fold(np.abs(x) ** 2)
    pb = np.concatenate([pb[hop:], xs[t]])
    T = Ts[t]
    P = np.fft.rfft(pb[buf - wins - T: buf - T] * W) / wins
    Ep = fold(np.abs(P) ** 2)
    corr = fold(x.real * P.real + x.imag * P.imag) / np.sqrt(0.001 + Ex * Ep)
    f = np.zeros(nf)
    f[nb + 2 * nd: nb + 3 * nd] = dct(corr)[:nd]
    f[nb + 2 * nd] -= 1.3; f[nb + 2 * nd + 1] -= 0.9
    f[nb + 3 * nd] = 0.01 * (T - 300)
    lm = fo = -2.0; Ly = np.zeros(nb)
    for b in range(nb):
        L = max(lm - 7, max(fo - 1.5, np.log10(0.01 + Ex[b])))
        Ly[b] = L; lm = max(lm, L); fo = max(fo - 1.5, L)
    if Ex.sum() < 0.04:
        out.append(np.zeros(nf)); continue
    c0 = dct(Ly); c0[0] -= 12; c0[1] -= 4
    ring[mem] = c0; c1 = ring[(mem - 1) % m]; c2 = ring[(mem - 2) % m]; mem = (mem + 1) % m
    f[:nb] = c0
    f[:nd] = c0[:nd] + c1[:nd] + c2[:nd]
    f[nb:nb + nd] = c0[:nd] - c2[:nd]
    f[nb + nd:nb + 2 * nd] = c0[:nd] - 2 * c1[:nd] + c2[:nd]
    V = sum(min(np.sum((ring[r] - ring[q]) ** 2) for q in range(m) if q != r) for r in range(m))
    f[nb + 3 * nd + 1] = V / m - 2.1
    out.append(f)
out = np.array(out)
)";

TEST(GainnetBfDenoise, FeaturesMatchFloat64Transcription)
{
    Engine g(cfg1());
    ASSERT_NE(g.e, nullptr);
    ysp_gainnet_bf_denoise_t *d = &g.e->denoise[0];
    Framer frame(g.e);
    const int nbin = g.e->nbin, hop = nbin - 1, nf = 42, F = 12;
    std::vector<float> x = gbftest::pulses(F * hop, 83, 4000.0f, 400.0f, 21);
    /* Frames 5 and 6 silent: the frame and its predecessor's half are zero. */
    for (int i = 4 * hop; i < 7 * hop; ++i) x[i] = 0.0f;
    std::vector<double> spec, xs, Ts, got;
    int silent = 0;
    for (int t = 0; t < F; ++t) {
        Spectrum s = frame(&x[t * hop]);
        // The spectrum is saved before the feed, which may change it in place.
        for (const ysp_complex_t &v : s) spec.push_back(v.a), spec.push_back(v.b);
        for (int i = 0; i < hop; ++i) xs.push_back(x[t * hop + i]);
        Out o(nbin);
        ysp_gainnet_bf_denoise_feed(g.e, d, s.data(), &x[t * hop], o.speech.data(), o.noise.data());
        // The oracle takes the period as given, so this test covers the features computed from it
        // and not the pitch search.
        Ts.push_back(d->last_period);
        bool zero = true;
        for (int i = 0; i < nf; ++i) got.push_back(d->features[i]), zero = zero && d->features[i] == 0.0f;
        silent += zero;
    }
    // Hops 4 to 6 are zero. Frame 4 still holds hop 3 in its first half and frame 7 holds hop 7 in
    // its second, which leaves exactly frames 5 and 6 silent.
    ASSERT_EQ(silent, 2);
    const std::vector<double> eb(g.rec.cfg.eband, g.rec.cfg.eband + 22);
    const std::vector<double> want = py_oracle(kFeatureOracle, {eb, spec, xs, Ts});
    ASSERT_EQ(want.size(), got.size());
    for (size_t i = 0; i < got.size(); ++i)
        EXPECT_NEAR(got[i], want[i], 2e-4 + 2e-4 * fabs(want[i])) << "frame " << i / nf << " feature " << i % nf;
}

TEST(GainnetBfDenoise, PitchFilterKeepsBandEnergies)
{
    /* Gains of 0.01 sit below the correlation of a pulse train, whose frame
     * one period back is the frame itself. */
    ysptest::EngineCfg c = gbftest::base(1, 0.01f);
    c.set("use_pitch_filter", 1);
    Engine g(c);
    ASSERT_NE(g.e, nullptr);
    ysp_gainnet_bf_denoise_t *d = &g.e->denoise[0];
    Framer frame(g.e);
    const int nbin = g.e->nbin, hop = nbin - 1, nb = 22;
    const std::vector<float> x = gbftest::pulses(10 * hop, 80, 8000.0f, 0.0f, 5);
    int checked = 0;
    for (int t = 0; t < 10; ++t) {
        Spectrum s = frame(&x[t * hop]);
        Out o(nbin);
        ysp_gainnet_bf_denoise_feed(g.e, d, s.data(), &x[t * hop], o.speech.data(), o.noise.data());
        if (t < 5) continue;
        std::vector<float> after(nb);
        // s now holds the filtered spectrum, so its band energies are measured afresh and compared
        // with those the denoiser recorded.
        compute_band_energy(after.data(), g.rec.cfg.eband, nb, s.data());
        for (int b = 0; b < nb; ++b) {
            EXPECT_NEAR(after[b], d->band_e[b], 1e-4 * d->band_e[b] + 1e-6) << "frame " << t << " band " << b;
            // Where the pitch correlation exceeds the gain, the filter strength is the amplitude
            // ratio of frame to pitch frame: energies 4 and 1 give 2. The 1e-8 keeps an empty
            // pitch band from dividing by zero.
            if (d->pitch_corr[b] > d->band_gain[b]) {
                ++checked;
                EXPECT_NEAR(d->pf_r[b], sqrt((double)d->band_e[b] / (1e-8 + d->pitch_band_e[b])),
                            1e-5 * d->pf_r[b]);
            }
        }
    }
    // Guards against a vacuous pass: five frames of 22 bands offer at most 110 cases, and more
    // than 20 must have taken the branch above.
    EXPECT_GT(checked, 20);
}

TEST(GainnetBfDenoise, AllocatesNothingPerFrame)
{
    if (!alloc_count_works()) GTEST_SKIP();
    ysptest::EngineCfg c = cfg1(2);
    c.set("use_pitch_filter", 1).set("use_jmmse", 1);
    Engine g(c);
    ASSERT_NE(g.e, nullptr);
    const int nbin = g.e->nbin, hop = nbin - 1;
    const std::vector<float> x = gbftest::pulses(8 * hop, 80, 3000.0f, 300.0f, 2);
    Framer frame(g.e);
    std::vector<Spectrum> specs;
    // The spectra are built before counting starts, because the framer allocates a new vector per
    // call.
    for (int t = 0; t < 8; ++t) specs.push_back(frame(&x[t * hop]));
    const long before = alloc_count();
    for (int t = 0; t < 8; ++t) {
        // The channels are refilled for every frame, as the pitch filter and suppressor work on
        // these buffers in place.
        for (int ch = 0; ch < 2; ++ch) memcpy(g.e->fft[ch], specs[t].data(), sizeof(ysp_complex_t) * nbin);
        const float *xp[2] = {&x[t * hop], &x[t * hop]};
        ysp_gainnet_bf_feed_denoise(g.e, g.e->fft, xp, g.e->speech_fft, g.e->noise_fft);
    }
    // The count was read before the first feed, so even that one may not allocate; there is no
    // warm-up.
    EXPECT_EQ(alloc_count(), before);
}

} // namespace

} // namespace gainnet_bf_denoise_test
