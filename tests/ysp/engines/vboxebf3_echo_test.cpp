#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "tests/support/alloc_count.h"
#include "tests/support/engine_cfg.h"
#include "tests/ysp/engines/vboxebf3_echo_fixture.h"
#include "ysp/core/fft/drft.h"
#include "ysp/engines/vbox_postfilter.h"

namespace vboxebf3_echo_test {

namespace {

using namespace vb3echo;

enum class Filter { rls, nlms, none };

/* Switches that pick the echo filter, and the one-output-channel choice. */
std::string filter_keys(Filter f, bool single, bool firstds, int refchannel)
{
    return kv("use_rls", f == Filter::rls) + kv("use_nlms", f == Filter::nlms) + kv("use_kalman", f == Filter::none) +
           kv("use_erlssingle", single) + kv("use_firstds", firstds) + kv("refchannel", refchannel);
}

/* ---- cancellation on a room ---- */

/* A white reference through a short decaying response per microphone, no
 * talker, a little sensor noise, at 1024 points. */
const ysptest::EnginePcm &room(int nmic)
{
    static ysptest::EnginePcm pcm;
    if (pcm.nmic == nmic) return pcm;
    ysptest::EngineScene s;
    for (int m = 0; m < nmic; ++m)
        s.scene.mics.push_back({0.04 * cos(2 * M_PI * m / nmic), 0.04 * sin(2 * M_PI * m / nmic), 0});
    s.scene.wins = 1024;
    s.scene.sensor_power = 1;
    s.nref = 1;
    s.ref_power = 1e6;
    s.delay = 24;
    for (int m = 0; m < nmic; ++m) {
        std::vector<double> h(96);
        for (int j = 0; j < 96; ++j) h[j] = 0.4 * exp(-j / 16.0) * cos(0.45 * j + 1.3 * m);
        s.fir.push_back(h);
    }
    pcm = ysptest::make_engine_pcm(s, 2 * 16000);
    return pcm;
}

/* Spectra of every hop of one channel of the interleaved frames. */
std::vector<Spectrum> spectra(const std::vector<short> &pcm, int stride, int chan, int wins)
{
    const int hop = wins / 2, n = (int)(pcm.size() / stride), hops = n / hop;
    std::vector<float> window(wins), frame(wins), prev(hop);
    for (int i = 0; i < wins; ++i) window[i] = (float)sin((i + 0.5) * M_PI / wins);
    std::vector<short> x(n);
    for (int i = 0; i < n; ++i) x[i] = pcm[(size_t)i * stride + chan];
    ysp_drft_t *fft = ysp_drft_new(wins);
    std::vector<Spectrum> out(hops, Spectrum(hop + 1));
    for (int h = 0; h < hops; ++h)
        ysp_drft_frame_analysis2(fft, frame.data(), prev.data(), out[h].data(), x.data() + (size_t)h * hop, wins,
                                 window.data());
    ysp_drft_delete(fft);
    return out;
}

double band_power(const ysp_complex_t *x, int k0, int k1)
{
    double p = 0;
    for (int k = k0; k < k1; ++k) p += (double)x[k].a * x[k].a + (double)x[k].b * x[k].b;
    return p;
}

/* After a second of white echo the cancelled spectrum of the microphone out
 * stands for (the reference microphone on the RLS path, microphone 0 on the
 * NLMS path) lies well below that microphone's input over 250 Hz ... 7 kHz,
 * in the last 20 hops; with one filter output per microphone so does every
 * microphone's own spectrum. */
TEST(Vboxebf3Echo, CancelsRoomEcho)
{
    constexpr int kMics = 4, kWins = 1024, kRef = 1;
    constexpr double kMinErleDb = 17.0;
    const ysptest::EnginePcm &pcm = room(kMics);
    std::vector<std::vector<Spectrum>> mic(kMics);
    for (int m = 0; m < kMics; ++m) mic[m] = spectra(pcm.pcm, kMics + 1, m, kWins);
    const std::vector<Spectrum> ref = spectra(pcm.pcm, kMics + 1, kMics, kWins);
    const int hops = (int)ref.size(), k0 = 16, k1 = 448;
    struct Case {
        Filter f;
        bool single;
    };
    for (const Case &c : {Case{Filter::rls, true}, Case{Filter::rls, false}, Case{Filter::nlms, true},
                          Case{Filter::nlms, false}}) {
        SCOPED_TRACE(std::string(c.f == Filter::rls ? "RLS" : "NLMS") + (c.single ? " single" : " per microphone"));
        EngineSetup s;
        s.wins = kWins;
        s.nmic = kMics;
        s.extra = filter_keys(c.f, c.single, false, kRef);
        Engine en(s);
        ASSERT_NE(en.e, nullptr);
        const int own = c.f == Filter::rls ? kRef : 0;
        double in_out = 0, cancelled_out = 0;
        std::vector<double> in(kMics, 0.0), cancelled(kMics, 0.0);
        for (int h = 0; h < hops; ++h) {
            for (int m = 0; m < kMics; ++m) memcpy(en.e->fft[m], mic[m][h].data(), sizeof(ysp_complex_t) * (kWins / 2 + 1));
            memcpy(en.e->fft_sp[0], ref[h].data(), sizeof(ysp_complex_t) * (kWins / 2 + 1));
            ysp_vboxebf3_feed_edra(en.e, en.e->fft, en.e->fft_sp);
            if (h < hops - 20) continue;
            in_out += band_power(mic[own][h].data(), k0, k1);
            cancelled_out += band_power(en.e->out, k0, k1);
            for (int m = 0; m < kMics; ++m) {
                in[m] += band_power(mic[m][h].data(), k0, k1);
                cancelled[m] += band_power(en.e->fft[m], k0, k1);
            }
        }
        const double erle = 10 * log10(in_out / cancelled_out);
        RecordProperty(std::string(c.f == Filter::rls ? "rls" : "nlms") + (c.single ? "_single" : "_each"),
                       std::to_string(erle));
        EXPECT_GT(erle, kMinErleDb);
        if (!c.single) {
            for (int m = 0; m < kMics; ++m) EXPECT_GT(10 * log10(in[m] / cancelled[m]), kMinErleDb) << m;
        }
    }
}

/* ---- the channel rules against filters fed by hand ---- */

/* One hop's run-time bits. */
struct Hop {
    int echo_enable, sp_sil;
};

struct Expect {
    std::vector<Spectrum> fft;
    Spectrum out, echo; // echo before the post-filter's clamp
};

/* Filters of the engine's own configuration fed by the rules: the expected
 * microphone spectra, out and echo estimate of one hop. */
template <class F>
void oracle_hop(std::vector<F> &filters, bool swap, const ysp_vboxebf3_cfg_t *c, int nmic, int nsp,
                const std::vector<Spectrum> &fft, const std::vector<Spectrum> &sp, int adapt, Expect &x,
                void (*feed3)(F *, const ysp_complex_t *, const ysp_complex_t *, int))
{
    const int nbin = (int)fft[0].size(), ref = swap ? c->refchannel : 0;
    const int channels = c->use_erlssingle ? 1 : nmic;
    x.fft = fft;
    x.out.assign(nbin, {0, 0});
    x.echo.assign(nbin, {0, 0});
    for (int k = 0; k < nbin; ++k) {
        std::vector<ysp_complex_t> d(64, {0, 0}), r(10, {0, 0});
        for (int i = 0; i < nmic; ++i) d[i] = fft[i][k];
        std::swap(d[0], d[ref]);
        if (c->use_erlssingle && c->use_firstds) {
            float re = 0, im = 0;
            for (int i = 0; i < nmic; ++i) {
                re += fft[i][k].a;
                im += fft[i][k].b;
            }
            std::fill(d.begin(), d.end(), ysp_complex_t{0, 0});
            d[0] = {(float)(re * (1.0 / nmic)), (float)(im * (1.0 / nmic))};
        }
        for (int j = 0; j < nsp; ++j) r[j] = sp[j][k];
        feed3(&filters[k], d.data(), r.data(), adapt);
        if (!adapt) {
            x.out[k] = d[0];
            continue;
        }
        x.out[k] = filters[k].residual[0];
        x.echo[k] = filters[k].echo[0];
        for (int i = 0; i < nmic; ++i) {
            if (channels == 1) {
                x.fft[i][k].a -= x.echo[k].a;
                x.fft[i][k].b -= x.echo[k].b;
            } else {
                // Output ch holds the microphone that sat in entry ch.
                const int ch = i == 0 ? ref : (i == ref ? 0 : i);
                x.fft[i][k] = filters[k].residual[ch];
            }
        }
    }
}

struct RuleCase {
    const char *name;
    Filter f;
    bool single, firstds;
    int refchannel;
    std::vector<Hop> hops;
};

const std::vector<Hop> kAlways = {{1, 0}, {1, 0}, {1, 0}, {1, 0}, {1, 0}, {1, 0}};
/* Echo off on hops 1 and 2, the reference silent on hops 3 and 4. */
const std::vector<Hop> kPaused = {{1, 0}, {0, 0}, {0, 0}, {1, 1}, {1, 1}, {1, 0}, {1, 0}};

/* Every microphone spectrum, out and the echo estimate bit for bit as the
 * same filters fed by the rules give them; the echo the post-filter leaves
 * is the estimate clamped to about |out|. Pauses leave the spectra alone,
 * zero the echo, give out the reference microphone and tell the post-filter
 * the reference is silent (its denoise model, 0.75, runs instead of the
 * echo model, 0.25); filters that only shifted meanwhile match filters that
 * never adapted on those hops. */
TEST(Vboxebf3Echo, ChannelRulesAgainstFiltersFedByHand)
{
    constexpr int kMics = 4, kRefs = 2;
    const std::vector<RuleCase> cases = {
        {"RLS, one output: every microphone loses the reference microphone's echo", Filter::rls, true, false, 1,
         kAlways},
        {"RLS, one output on the microphone mean", Filter::rls, true, true, 2, kAlways},
        {"RLS per microphone, reference microphone 2", Filter::rls, false, false, 2, kAlways},
        {"RLS per microphone with pauses", Filter::rls, false, false, 1, kPaused},
        {"RLS, one output, with pauses", Filter::rls, true, false, 3, kPaused},
        {"NLMS per microphone, reference microphone 2: out is microphone 0's", Filter::nlms, false, false, 2,
         kAlways},
        {"NLMS, one output, reference microphone 3", Filter::nlms, true, false, 3, kPaused},
        {"NLMS, one output on the microphone mean", Filter::nlms, true, true, 1, kAlways},
    };
    for (const RuleCase &rc : cases) {
        SCOPED_TRACE(rc.name);
        EngineSetup s;
        s.nmic = kMics;
        s.nsp = kRefs;
        s.denoise_g = 0.75f;
        s.extra = filter_keys(rc.f, rc.single, rc.firstds, rc.refchannel);
        Engine en(s);
        ASSERT_NE(en.e, nullptr);
        ysp_vboxebf3_t *e = en.e;
        const int nbin = e->nbin;
        ASSERT_EQ(rc.f == Filter::rls, e->erls != nullptr);
        ASSERT_EQ(rc.f == Filter::nlms, e->enlms != nullptr);
        std::vector<ysp_rls_t> rls(rc.f == Filter::rls ? nbin : 0);
        std::vector<ysp_nlms_t> nlms(rc.f == Filter::nlms ? nbin : 0);
        for (ysp_rls_t &f : rls) ASSERT_EQ(ysp_rls_init(&f, &en.cfg->echo_rls), 0);
        for (ysp_nlms_t &f : nlms) ASSERT_EQ(ysp_nlms_init(&f, &en.cfg->echo_nlms), 0);
        std::mt19937 rng(5);
        for (size_t h = 0; h < rc.hops.size(); ++h) {
            SCOPED_TRACE(h);
            // Echo of the references plus a little local noise, per microphone.
            std::vector<Spectrum> sp, mic;
            for (int j = 0; j < kRefs; ++j) sp.push_back(noise(nbin, rng, 100.0f));
            for (int i = 0; i < kMics; ++i) {
                Spectrum m = noise(nbin, rng, 5.0f);
                for (int k = 0; k < nbin; ++k)
                    for (int j = 0; j < kRefs; ++j) {
                        const float ga = 0.3f + 0.1f * i - 0.2f * j, gb = 0.05f * (i - j);
                        m[k].a += ga * sp[j][k].a - gb * sp[j][k].b;
                        m[k].b += ga * sp[j][k].b + gb * sp[j][k].a;
                    }
                mic.push_back(m);
            }
            for (int i = 0; i < kMics; ++i) memcpy(e->fft[i], mic[i].data(), sizeof(ysp_complex_t) * nbin);
            for (int j = 0; j < kRefs; ++j) memcpy(e->fft_sp[j], sp[j].data(), sizeof(ysp_complex_t) * nbin);
            e->echo_enable = rc.hops[h].echo_enable;
            e->sp_sil = rc.hops[h].sp_sil;
            const int adapt = e->echo_enable && !e->sp_sil;
            Expect x;
            if (rc.f == Filter::rls)
                oracle_hop(rls, true, en.cfg.get(), kMics, kRefs, mic, sp, adapt, x, ysp_rls_feed3);
            else
                oracle_hop(nlms, false, en.cfg.get(), kMics, kRefs, mic, sp, adapt, x,
                           ysp_nlms_feed3);
            ysp_vboxebf3_feed_edra(e, e->fft, e->fft_sp);
            for (int k = 0; k < nbin; ++k) {
                for (int i = 0; i < kMics; ++i) {
                    ASSERT_EQ(e->fft[i][k].a, x.fft[i][k].a) << i << " " << k;
                    ASSERT_EQ(e->fft[i][k].b, x.fft[i][k].b) << i << " " << k;
                }
                ASSERT_EQ(e->out[k].a, x.out[k].a) << k;
                ASSERT_EQ(e->out[k].b, x.out[k].b) << k;
                float gain, pw;
                ysp_vbox_echo_share(x.out[k], x.echo[k], &gain, &pw);
                ASSERT_EQ(e->echo[k].a, x.echo[k].a * gain) << k;
                ASSERT_EQ(e->echo[k].b, x.echo[k].b * gain) << k;
            }
            const float band = adapt ? 0.25f : 0.75f;
            for (int b = 0; b < kBands; ++b) ASSERT_NEAR(e->edra->band_gain[b], band, 1e-6) << b;
        }
        for (ysp_rls_t &f : rls) ysp_rls_clean(&f);
        for (ysp_nlms_t &f : nlms) ysp_nlms_clean(&f);
    }
}

/* Without a per-bin filter (the time-domain canceller alone) out is the
 * reference microphone and the echo the first reference, untouched by any
 * clamp; the microphone spectra stay as they are. */
TEST(Vboxebf3Echo, NoPerBinFilter)
{
    EngineSetup s;
    s.nmic = 3;
    s.nsp = 2;
    s.extra = filter_keys(Filter::none, true, false, 2);
    Engine en(s);
    ASSERT_NE(en.e, nullptr);
    ysp_vboxebf3_t *e = en.e;
    ASSERT_EQ(e->erls, nullptr);
    ASSERT_EQ(e->enlms, nullptr);
    std::mt19937 rng(9);
    for (int h = 0; h < 3; ++h) {
        std::vector<Spectrum> mic, sp;
        for (int i = 0; i < 3; ++i) mic.push_back(noise(e->nbin, rng, 10.0f));
        // References louder than the microphones: a clamp would show.
        for (int j = 0; j < 2; ++j) sp.push_back(noise(e->nbin, rng, 1000.0f));
        for (int i = 0; i < 3; ++i) memcpy(e->fft[i], mic[i].data(), sizeof(ysp_complex_t) * e->nbin);
        for (int j = 0; j < 2; ++j) memcpy(e->fft_sp[j], sp[j].data(), sizeof(ysp_complex_t) * e->nbin);
        ysp_vboxebf3_feed_edra(e, e->fft, e->fft_sp);
        EXPECT_EQ(memcmp(e->out, mic[2].data(), sizeof(ysp_complex_t) * e->nbin), 0);
        EXPECT_EQ(memcmp(e->echo, sp[0].data(), sizeof(ysp_complex_t) * e->nbin), 0);
        for (int i = 0; i < 3; ++i) EXPECT_EQ(memcmp(e->fft[i], mic[i].data(), sizeof(ysp_complex_t) * e->nbin), 0);
    }
}

/* After the first hops neither the stage nor its post-filter allocates:
 * RLS with one output per microphone and every model loaded. */
TEST(Vboxebf3Echo, HopAllocatesNothing)
{
    if (!alloc_count_works()) GTEST_SKIP() << "allocations are not counted here";
    EngineSetup s;
    s.nmic = 4;
    s.denoise_g = 0.5f;
    s.agc_g = 0.5f;
    s.featm_lm = 2;
    s.featsp_lm = 2;
    s.extra = filter_keys(Filter::rls, false, false, 1) + kv("use_gsigmoid", 1);
    Engine en(s);
    ASSERT_NE(en.e, nullptr);
    ysp_vboxebf3_t *e = en.e;
    std::mt19937 rng(2);
    std::vector<std::vector<Spectrum>> in(8);
    for (std::vector<Spectrum> &hop : in) {
        for (int i = 0; i < 4; ++i) hop.push_back(noise(e->nbin, rng, 50.0f));
        hop.push_back(noise(e->nbin, rng, 500.0f));
    }
    long before = 0;
    for (int h = 0; h < 8; ++h) {
        for (int i = 0; i < 4; ++i) memcpy(e->fft[i], in[h][i].data(), sizeof(ysp_complex_t) * e->nbin);
        memcpy(e->fft_sp[0], in[h][4].data(), sizeof(ysp_complex_t) * e->nbin);
        e->sp_sil = h % 3 == 2; // both models
        if (h == 4) before = alloc_count();
        ysp_vboxebf3_feed_edra(e, e->fft, e->fft_sp);
    }
    EXPECT_EQ(alloc_count(), before);
}

} // namespace

} // namespace vboxebf3_echo_test
