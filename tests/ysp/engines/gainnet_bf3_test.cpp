#include "ysp/engines/gainnet_bf3.h"

#include <gtest/gtest.h>
#include <math.h>

#include <algorithm>
#include <complex>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "tests/support/alloc_count.h"
#include "tests/support/beam_bound.h"
#include "tests/support/scene.h"
#include "tests/ysp/engines/gainnet_bf3_fixture.h"

namespace gainnet_bf3_test {

/* The limiter is shared by every engine of the process: ctest runs each of
 * these tests in a process of its own, and every input starts with a
 * silent hop, which puts the limiter back at 1 whatever ran before. */
namespace {

using namespace ysptest;
using namespace bf3test;
using ysp_test::Position;

/* 1024 points (513 bins, hop 512) with 16 bands: 25 features. */
constexpr int kWins = 1024, kHop = kWins / 2, kBins = kHop + 1, kBands = 16, kFeat = 25;
constexpr double kT = 32700.0;

std::string g7(float g) { return model(ModelFamily::gainnet7, kFeat, 0, kBands, g); }
std::string agc(float g) { return model(ModelFamily::gainnet, kFeat + kBands, 0, kBands, g); }

std::vector<Position> ring(int n, double r)
{
    std::vector<Position> p;
    for (int m = 0; m < n; ++m) p.push_back({r * cos(2 * M_PI * m / n), r * sin(2 * M_PI * m / n), 0});
    return p;
}

EngineCfg base(int channel, const std::vector<Position> &mics, const EngineCfg &bf = EngineCfg())
{
    EngineCfg b = bf;
    b.mics(mics);
    return EngineCfg()
        .set("wins", kWins)
        .set("channel", channel)
        .section("bankfeat", EngineCfg().set("nb_bands", kBands).set("nb_delta_ceps", 4))
        .section("bf", b);
}

/* One microphone at the origin, a fixed beam and a mask of exactly 1 (the
 * net's 0.95 is mapped onto 1): the beam is the input spectrum. */
EngineCfg identity_cfg() { return base(1, {{0, 0, 0}}).set("use_fixtheta", 1).set("use_gsigmoid", 1); }

/* A covariance beam of two microphones: recursive statistics with a
 * speech side, MVDR steered to the speech covariance's principal vector. */
EngineCfg cov_cfg(int nmic = 2)
{
    return base(nmic, ring(nmic, 0.03), EngineCfg().set("use_mvdr", 1).set("use_eig_ovec", 1).set("eye", 1e-4))
        .section("covm", EngineCfg().set("use_scov", 1).set("use_covhist", 0));
}

/* An engine on a loaded configuration that records what it emits. */
struct Engine {
    CfgPtr cfg;
    ysp_gainnet_bf3_t *e = nullptr;
    std::vector<short> out;
    int hops = 0;
    std::function<void(Engine &)> on_hop; // runs inside notify

    Engine(const EngineCfg &c, const std::vector<NamedModel> &models)
    {
        cfg = load(c, Path::text, models);
        if (cfg) e = ysp_gainnet_bf3_new(cfg.get());
        if (e) ysp_gainnet_bf3_set_notify(e, this, on_pcm);
    }
    ~Engine()
    {
        if (e) ysp_gainnet_bf3_delete(e);
    }
    Engine(const Engine &) = delete;
    Engine &operator=(const Engine &) = delete;

    static void on_pcm(void *user, const short *pcm, int n)
    {
        Engine *s = (Engine *)user;
        s->out.insert(s->out.end(), pcm, pcm + n);
        ++s->hops;
        if (s->on_hop) s->on_hop(*s);
    }
    /* Interleaved frames in calls of chunk frames. */
    void feed(const std::vector<short> &pcm, int chunk)
    {
        const int ch = cfg->channel, frames = (int)pcm.size() / ch;
        for (int f = 0; f < frames; f += chunk)
            ASSERT_EQ(ysp_gainnet_bf3_feed(e, pcm.data() + (size_t)f * ch, std::min(chunk, frames - f), 0), 0);
    }
};

std::vector<NamedModel> models(float g, float agc_g = -1)
{
    std::vector<NamedModel> m{{"mdl_fn", "d.bin", g7(g)}};
    if (agc_g >= 0) m.push_back({"agcmdl_fn", "a.bin", agc(agc_g)});
    return m;
}

/* Gaussian samples of the given rms, rounded and kept inside 16 bits. */
void noise(std::vector<short> &x, size_t from, size_t n, double rms, unsigned seed)
{
    std::mt19937 rng(seed);
    std::normal_distribution<double> g(0.0, rms);
    for (size_t i = from; i < from + n; ++i) x[i] = (short)std::max(-20000.0, std::min(20000.0, std::round(g(rng))));
}

std::vector<float> sine_window()
{
    std::vector<float> w(kWins);
    for (int i = 0; i < kWins; ++i) w[i] = (float)sin((i + 0.5) * M_PI / kWins);
    return w;
}

/* The beam path of one microphone with a unit mask, from the framing
 * alone: each frame's spectrum without bins 0 and nbin - 1, times gain,
 * synthesised; the hop's beam energy over bins 1 ... nbin - 2 in energy. */
std::vector<double> expected_beam(const std::vector<short> &x, double gain, std::vector<double> *energy = nullptr)
{
    std::vector<float> win = sine_window(), syn(kWins), frame(kWins), prev(kHop), mem(kHop), out(kHop);
    ysp_drft_init_synthesis_window(syn.data(), win.data(), kWins);
    ysp_drft_t *d = ysp_drft_new(kWins);
    std::vector<ysp_complex_t> spec(kBins);
    std::vector<double> y;
    for (size_t h = 0; h + kHop <= x.size(); h += kHop) {
        ysp_drft_frame_analysis2(d, frame.data(), prev.data(), spec.data(), x.data() + h, kWins, win.data());
        spec[0] = spec[kBins - 1] = {0, 0};
        double e = 0;
        for (int k = 1; k < kBins - 1; ++k) {
            spec[k] = {(float)(spec[k].a * gain), (float)(spec[k].b * gain)};
            e += (double)spec[k].a * spec[k].a + (double)spec[k].b * spec[k].b;
        }
        if (energy) energy->push_back(e);
        ysp_drft_frame_synthesis(d, frame.data(), mem.data(), spec.data(), out.data(), kWins, syn.data());
        y.insert(y.end(), out.begin(), out.end());
    }
    ysp_drft_delete(d);
    return y;
}

TEST(GainnetBf3, FixedBeamOfOneMicrophoneGivesTheInputOneHopLate)
{
    std::vector<short> x(32 * kHop + 300);
    noise(x, kHop, x.size() - kHop, 3000, 11); // a silent first hop
    const std::vector<double> want = expected_beam(x, 1.0);
    std::vector<short> first;
    for (int chunk : {1, 512, 4096}) {
        SCOPED_TRACE(chunk);
        Engine en(identity_cfg(), models(0.95f));
        ASSERT_NE(en.e, nullptr);
        en.feed(x, chunk);
        ASSERT_EQ(en.out.size(), x.size() / kHop * kHop);
        for (size_t i = 0; i < en.out.size(); ++i) ASSERT_NEAR(en.out[i], want[i], 1.0) << i;
        if (first.empty())
            first = en.out;
        else
            EXPECT_EQ(en.out, first);
        // The input is late by one hop: its first hop is the silent one.
        double num = 0, den = 0;
        for (size_t i = kHop; i + kHop < en.out.size(); ++i) {
            num += (double)en.out[i] * x[i - kHop];
            den += (double)x[i - kHop] * x[i - kHop];
        }
        EXPECT_GT(num / den, 0.99);
    }
}

/* Hops fed and emitted: nothing before a full hop, the rest kept, and the
 * end flag never flushes a partial hop. */
TEST(GainnetBf3, EmitsWholeHopsOnly)
{
    Engine en(identity_cfg(), models(0.95f));
    ASSERT_NE(en.e, nullptr);
    std::vector<short> x(kHop, 100);
    ASSERT_EQ(ysp_gainnet_bf3_feed(en.e, x.data(), 300, 0), 0);
    EXPECT_EQ(en.hops, 0);
    ASSERT_EQ(ysp_gainnet_bf3_feed(en.e, x.data(), 212, 0), 0);
    EXPECT_EQ(en.hops, 1);
    EXPECT_EQ(en.out.size(), (size_t)kHop);
    EXPECT_EQ(en.e->chan_bufs[0]->pos, 0);
    ASSERT_EQ(ysp_gainnet_bf3_feed(en.e, x.data(), 100, 0), 0);
    ASSERT_EQ(ysp_gainnet_bf3_feed(en.e, nullptr, 0, 1), 0);
    EXPECT_EQ(en.hops, 1);
    EXPECT_EQ(en.e->chan_bufs[0]->pos, 100 * (int)sizeof(short));
}

/* The gate and the limiter against their rules in double precision, on a
 * beam of twice the input (an AGC net whose map gives 2 in every bin):
 * the silence gate on each frame's beam energy, then the limiter. Returns
 * the factor each frame got. */
std::vector<double> limited(const std::vector<double> &pre, const std::vector<double> &energy, double thresh, int cnt,
                            std::vector<double> &y)
{
    double scale = 1, last = 1;
    int max_cnt = 0, sil_cnt = 0;
    bool sil = true;
    std::vector<double> applied;
    y = pre;
    for (size_t f = 0; f < energy.size(); ++f) {
        if (energy[f] > thresh) {
            sil = false;
            sil_cnt = cnt;
        } else if (!sil && --sil_cnt <= 0) {
            sil = true;
        }
        double *o = &y[f * kHop];
        if (sil) {
            scale = last = 1;
            max_cnt = 0;
            applied.push_back(1);
            continue;
        }
        double peak = 0;
        for (int i = 0; i < kHop; ++i) peak = std::max(peak, fabs(o[i]));
        if (peak > kT) {
            scale = last = std::min(kT / peak, last);
            max_cnt = 10;
        }
        for (int i = 0; i < kHop; ++i) o[i] *= scale;
        applied.push_back(scale);
        if (max_cnt > 0) --max_cnt;
        if (max_cnt == 0 && scale < 1) scale = last = std::min(1.0, scale * 1.1);
    }
    return applied;
}

TEST(GainnetBf3, GateAndSharedLimiter)
{
    struct Case {
        const char *name;
        double after_rms; // the hops after the overload
        int after_hops;
    };
    const Case cases[] = {{"recovery", 1000, 26}, {"silence", 4, 16}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A silent hop, three loud ones, a hop with one full-scale sample,
        // then the hops after it, and two loud ones at the end.
        const int n_hops = 1 + 3 + 1 + c.after_hops + 2;
        std::vector<short> x((size_t)n_hops * kHop, 0);
        noise(x, kHop, 3 * kHop, 2000, 1);
        x[4 * kHop + 200] = 32700;
        noise(x, 5 * kHop, (size_t)c.after_hops * kHop, c.after_rms, 2);
        noise(x, (size_t)(5 + c.after_hops) * kHop, 2 * kHop, 1000, 3);
        std::vector<double> energy, y;
        const std::vector<double> pre = expected_beam(x, 2.0, &energy);
        const std::vector<double> scale = limited(pre, energy, 300.0, 10, y);

        Engine en(identity_cfg().set("agc_a", 1).set("agc_b", 2), models(0.95f, 0.5f));
        ASSERT_NE(en.e, nullptr);
        en.feed(x, 4096);
        ASSERT_EQ(en.out.size(), y.size());
        for (size_t i = 0; i < y.size(); ++i) ASSERT_NEAR(en.out[i], y[i], 1.5) << i;

        // The overload is the hop with the full-scale sample: it comes out
        // at hop 5 (one late); its peak is twice T.
        EXPECT_NEAR(scale[5], 0.5, 0.002);
        if (c.after_rms > 100) {
            for (int f = 5; f < 15; ++f) EXPECT_NEAR(scale[f], scale[5], 1e-9) << f;
            double want = scale[5];
            for (int f = 15; f < 22; ++f) {
                want *= 1.1;
                EXPECT_NEAR(scale[f], want, 1e-6) << f;
            }
            EXPECT_NEAR(scale[21], 0.974, 0.003);
            for (size_t f = 22; f < scale.size(); ++f) EXPECT_EQ(scale[f], 1.0) << f;
        } else {
            // Ten quiet frames follow the overload, the tenth already
            // unlimited, and the next loud frame starts again at 1.
            for (int f = 6; f < 15; ++f) EXPECT_NEAR(scale[f], scale[5], 1e-9) << f;
            for (size_t f = 15; f < scale.size(); ++f) EXPECT_EQ(scale[f], 1.0) << f;
            EXPECT_EQ(en.e->mic_sil, 0u);
        }
    }
}

/* The 16-bit conversion saturates: a silent frame is not limited, so a
 * beam of twice a 20000 sample gives the largest values. */
TEST(GainnetBf3, UnlimitedSilentFrameSaturates)
{
    Engine en(identity_cfg().set("agc_a", 1).set("agc_b", 2).set("micenr_thresh", "1000000000"), models(0.95f, 0.5f));
    ASSERT_NE(en.e, nullptr);
    std::vector<short> x(3 * kHop, 0);
    noise(x, kHop, kHop, 300, 4);
    x[kHop + 100] = 20000;
    x[kHop + 300] = -20000;
    en.feed(x, 4096);
    EXPECT_EQ(en.e->mic_sil, 1u);
    ASSERT_EQ(en.out.size(), x.size());
    EXPECT_EQ(en.out[2 * kHop + 100], 32767);
    EXPECT_EQ(en.out[2 * kHop + 300], -32768);
}

/* Two microphones of independent noise plus a common part. */
std::vector<short> two_mics(int hops, unsigned seed = 5)
{
    std::vector<short> a((size_t)hops * kHop), b(a.size()), c(a.size());
    noise(a, kHop, a.size() - kHop, 2000, seed);
    noise(b, kHop, a.size() - kHop, 500, seed + 1);
    noise(c, kHop, a.size() - kHop, 500, seed + 2);
    std::vector<short> x(2 * a.size());
    for (size_t i = 0; i < a.size(); ++i) {
        x[2 * i] = (short)(a[i] + b[i]);
        x[2 * i + 1] = (short)(a[i] + c[i]);
    }
    return x;
}

/* Per channel, the spectra of a signal given as interleaved doubles,
 * framed as the engine frames its input: [channel][frame][bin]. */
using Spectra = std::vector<std::vector<std::vector<ysp_complex_t>>>;
Spectra frame_all(const std::vector<double> &x, int nch)
{
    const int n = (int)x.size() / nch;
    std::vector<float> win = sine_window(), frame(kWins), prev(kHop), in(kHop);
    ysp_drft_t *d = ysp_drft_new(kWins);
    Spectra out(nch);
    for (int c = 0; c < nch; ++c) {
        std::fill(prev.begin(), prev.end(), 0.0f);
        for (int h = 0; h + kHop <= n; h += kHop) {
            for (int i = 0; i < kHop; ++i) in[i] = (float)x[(size_t)(h + i) * nch + c];
            out[c].emplace_back(kBins);
            ysp_drft_frame_analysis(d, frame.data(), prev.data(), out[c].back().data(), in.data(), kWins, win.data());
        }
    }
    ysp_drft_delete(d);
    return out;
}

/* The first channel's spectra as the engine frames them, without the
 * suppressor. */
std::vector<std::vector<ysp_complex_t>> first_channel(const std::vector<short> &x, int ch)
{
    return frame_all(std::vector<double>(x.begin(), x.end()), ch)[0];
}

std::complex<double> cd(const ysp_complex_t &v) { return {v.a, v.b}; }

bool zero(const ysp_complex_t &v) { return v.a == 0.0f && v.b == 0.0f; }
bool same(const ysp_complex_t &u, const ysp_complex_t &v) { return u.a == v.a && u.b == v.b; }

/* Which bins the beam carries, checked on the spectrum synthesised at the
 * twelfth hop. */
TEST(GainnetBf3, BinLimitsOfTheBeam)
{
    struct Case {
        const char *name;
        EngineCfg cfg;
        std::function<void(const ysp_gainnet_bf3_t *, const std::vector<ysp_complex_t> &raw0)> check;
    };
    auto nonzero_from = [](const ysp_gainnet_bf3_t *e, int s, int end) {
        int n = 0;
        for (int k = s; k < end; ++k) n += !zero(e->beam[k]);
        return n;
    };
    const Case cases[] = {
        {"clip_s 47 Hz", cov_cfg().set("clip_s", 47),
         [&](const ysp_gainnet_bf3_t *e, const std::vector<ysp_complex_t> &) {
             for (int k = 0; k <= 3; ++k) EXPECT_TRUE(zero(e->beam[k])) << k;
             for (int k = 1; k <= 3; ++k) EXPECT_EQ(e->covm->ncov_cnt[k], 0.0f) << k;
             EXPECT_GT(e->covm->ncov_cnt[4], 0.0f);
             EXPECT_EQ(nonzero_from(e, 4, kBins), kBins - 4);
         }},
        {"clip_e 7000 Hz", cov_cfg().set("clip_e", 7000),
         [&](const ysp_gainnet_bf3_t *e, const std::vector<ysp_complex_t> &) {
             EXPECT_EQ(nonzero_from(e, 448, kBins), 0);
             EXPECT_EQ(nonzero_from(e, 1, 448), 447);
         }},
        {"save_s 6250 Hz", cov_cfg().set("save_s", 6250),
         [&](const ysp_gainnet_bf3_t *e, const std::vector<ysp_complex_t> &raw0) {
             for (int k = 400; k < kBins - 1; ++k) EXPECT_TRUE(same(e->beam[k], raw0[k])) << k;
             EXPECT_FALSE(same(e->beam[399], raw0[399]));
             EXPECT_FALSE(zero(e->beam[kBins - 1]));
             EXPECT_FALSE(same(e->beam[kBins - 1], raw0[kBins - 1]));
         }},
        {"save_s 6250 Hz after the suppressor", cov_cfg().set("save_s", 6250).set("use_jmmse", 1),
         [&](const ysp_gainnet_bf3_t *e, const std::vector<ysp_complex_t> &raw0) {
             int suppressed = 0;
             for (int k = 400; k < kBins - 1; ++k) {
                 EXPECT_TRUE(same(e->beam[k], e->fft[0][k])) << k;
                 suppressed += !same(e->beam[k], raw0[k]);
             }
             EXPECT_GT(suppressed, 100);
             EXPECT_FALSE(same(e->beam[399], e->fft[0][399]));
         }},
        {"covariance beam carries the last bin", cov_cfg(),
         [&](const ysp_gainnet_bf3_t *e, const std::vector<ysp_complex_t> &) {
             EXPECT_TRUE(zero(e->beam[0]));
             EXPECT_EQ(nonzero_from(e, 1, kBins), kBins - 1);
         }},
        {"fixed beam drops the last bin", base(2, ring(2, 0.03)).set("use_fixtheta", 1),
         [&](const ysp_gainnet_bf3_t *e, const std::vector<ysp_complex_t> &) {
             EXPECT_TRUE(zero(e->beam[0]));
             EXPECT_TRUE(zero(e->beam[kBins - 1]));
             EXPECT_EQ(nonzero_from(e, 1, kBins - 1), kBins - 2);
         }},
    };
    const std::vector<short> x = two_mics(14);
    const auto raw = first_channel(x, 2);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Engine en(c.cfg, models(0.5f));
        ASSERT_NE(en.e, nullptr);
        bool checked = false;
        en.on_hop = [&](Engine &s) {
            if (s.hops != 12) return;
            c.check(s.e, raw[11]);
            checked = true;
        };
        en.feed(x, 4096);
        EXPECT_TRUE(checked);
    }
}

/* The statistics of each bin are the frames' outer products weighted by
 * the mask: m for speech, 1 - m for noise, with the suppressed first
 * channel (plain averages over the first frames), against a double
 * precision sum of what the engine framed. The mask is the net's 0.3 or
 * the suppressor's gain where lower. */
TEST(GainnetBf3, CovariancesWeightedByTheMask)
{
    Engine en(cov_cfg().set("use_jmmse", 1), models(0.3f));
    ASSERT_NE(en.e, nullptr);
    const int nmic = 2, frames = 12;
    std::vector<std::complex<double>> ncov((size_t)kBins * 4), scov(ncov.size());
    int partial = 0;
    en.on_hop = [&](Engine &s) {
        const ysp_gainnet_bf3_t *e = s.e;
        for (int k = 1; k < kBins; ++k) {
            const double m = e->denoise.bin_gain[k];
            partial += m > 0.05 && m < 0.95;
            for (int i = 0; i < nmic; ++i)
                for (int j = 0; j < nmic; ++j) {
                    const std::complex<double> o = cd(e->fft[i][k]) * std::conj(cd(e->fft[j][k]));
                    ncov[(size_t)k * 4 + i * 2 + j] += (1 - m) * (1 - m) * o;
                    scov[(size_t)k * 4 + i * 2 + j] += m * m * o;
                }
        }
    };
    en.feed(two_mics(frames), 4096);
    ASSERT_EQ(en.hops, frames);
    EXPECT_GT(partial, frames * kBins / 2); // the mask is no switch
    for (int k = 1; k < kBins; ++k)
        for (int p : {0, 1, 3}) { // the upper triangle
            const std::complex<double> n = ncov[(size_t)k * 4 + p] / (double)frames;
            const std::complex<double> sp = scov[(size_t)k * 4 + p] / (double)frames;
            const double tn = 1e-5 * (ncov[(size_t)k * 4].real() + ncov[(size_t)k * 4 + 3].real()) / frames + 1e-9;
            const double ts = 1e-5 * (scov[(size_t)k * 4].real() + scov[(size_t)k * 4 + 3].real()) / frames + 1e-9;
            ASSERT_NEAR(en.e->covm->ncov[k][p].a, n.real(), tn) << k << " " << p;
            ASSERT_NEAR(en.e->covm->ncov[k][p].b, n.imag(), tn) << k << " " << p;
            ASSERT_NEAR(en.e->covm->scov[k][p].a, sp.real(), ts) << k << " " << p;
            ASSERT_NEAR(en.e->covm->scov[k][p].b, sp.imag(), ts) << k << " " << p;
        }
}

/* The covariance beam is w^H of the speech vector with use_fftsbf, of
 * the microphones' values otherwise, with the weights of the frame. */
TEST(GainnetBf3, BeamOfSpeechOrRawVector)
{
    for (int sbf : {0, 1}) {
        SCOPED_TRACE(sbf);
        Engine en(cov_cfg().set("use_fftsbf", sbf), models(0.3f));
        ASSERT_NE(en.e, nullptr);
        double err = 0, sum = 0;
        en.on_hop = [&](Engine &s) {
            const ysp_gainnet_bf3_t *e = s.e;
            for (int k = 1; k < kBins; ++k) {
                const double m = sbf ? e->denoise.bin_gain[k] : 1.0;
                std::complex<double> y = 0;
                for (int i = 0; i < 2; ++i) y += std::conj(cd(e->bf->w[k][i])) * cd(e->fft[i][k]) * m;
                err += std::norm(cd(e->beam[k]) - y);
                sum += std::norm(y);
            }
        };
        en.feed(two_mics(10), 4096);
        EXPECT_GT(sum, 0);
        EXPECT_LT(err, 1e-10 * sum);
    }
}

/* With use_eq the synthesised hop goes through the equaliser before the
 * limiter: the output is the identity's, equalised by an equaliser of the
 * same settings. */
TEST(GainnetBf3, EqualiserOnTheSynthesisedHop)
{
    EngineCfg c = identity_cfg().set("use_eq", 1);
    c.text += "eq={ rate=[500, 2000]; value=[6, -4]; };\n";
    Engine en(c, models(0.95f));
    ASSERT_NE(en.e, nullptr);
    std::vector<short> x(20 * kHop);
    noise(x, kHop, x.size() - kHop, 2000, 13);
    const std::vector<double> pre = expected_beam(x, 1.0);
    std::vector<float> want(pre.begin(), pre.end());
    ysp_equalizer_t *eq = ysp_equalizer_new(&en.cfg->eq);
    ASSERT_NE(eq, nullptr);
    for (size_t h = 0; h < want.size(); h += kHop) ysp_equalizer_feed_float(eq, want.data() + h, kHop);
    ysp_equalizer_delete(eq);
    en.feed(x, 4096);
    ASSERT_EQ(en.out.size(), want.size());
    double diff = 0, change = 0;
    for (size_t i = 0; i < want.size(); ++i) {
        ASSERT_NEAR(en.out[i], want[i], 1.0) << i;
        diff += (want[i] - pre[i]) * (want[i] - pre[i]);
        change += pre[i] * pre[i];
    }
    EXPECT_GT(diff, 0.01 * change); // the equaliser does change the sound
}

int ssl_reports = 0;
void count_ssl(void *, ysp_ssl_extp_t *, int count, int, int) { ssl_reports += count > 0; }

/* Both localisers asked for: only the first is built and fed; a null
 * callback drops its results while it keeps running. */
TEST(GainnetBf3, OnlyTheFirstLocaliserRuns)
{
    const std::string ssl = "use_online=1; online_tms=200; theta_step=5; maskaspec={ mic={m0=[0.03,0,0]; m1=[-0.03,0,0];}; };";
    EngineCfg c = cov_cfg().set("use_maskssl", 1).set("use_maskssl2", 1);
    c.text += "maskssl={" + ssl + "}; maskssl2={" + ssl + "};\n";
    const std::vector<short> x = two_mics(24);
    for (bool with_callback : {true, false}) {
        SCOPED_TRACE(with_callback);
        Engine en(c, models(0.5f));
        ASSERT_NE(en.e, nullptr);
        EXPECT_NE(en.e->maskssl, nullptr);
        EXPECT_EQ(en.e->maskssl2, nullptr);
        ssl_reports = 0;
        ysp_gainnet_bf3_set_ssl_notify(en.e, nullptr, with_callback ? count_ssl : nullptr);
        en.feed(x, 4096);
        EXPECT_EQ(en.e->maskssl->nframe + en.e->maskssl->online_cnt > 0, true);
        if (with_callback)
            EXPECT_EQ(ssl_reports, 3);
        else
            EXPECT_EQ(ssl_reports, 0);
    }
}

/* The AGC step on a beam of its own, with a ramp of AGC gains. */
TEST(GainnetBf3, AgcStepScalesTheBeam)
{
    struct Case {
        const char *name;
        bool mean, silent, agc_off;
        float level; // beam values
        bool applies;
    };
    const Case cases[] = {{"per bin", false, false, false, 1.0f, true},
                          {"mean", true, false, false, 1.0f, true},
                          {"first channel silent", false, true, false, 1.0f, false},
                          {"AGC off", false, false, true, 1.0f, false},
                          {"beam energy at most the threshold", false, false, false, 1e-3f, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Engine en(identity_cfg().set("use_agcmean", c.mean ? 1 : 0), models(0.95f, 0.5f));
        ASSERT_NE(en.e, nullptr);
        ysp_gainnet_bf3_t *e = en.e;
        std::vector<short> x(4 * kHop);
        noise(x, 0, x.size(), 1000, 9);
        en.feed(x, 4096);
        ASSERT_FALSE(e->denoise.bankfeat->flags & YSP_BANKFEAT_SILENCE);
        if (c.silent) e->denoise.bankfeat->flags |= YSP_BANKFEAT_SILENCE;
        if (c.agc_off) e->agc_on = 0;
        double sum = 0;
        for (int k = 0; k < kBins; ++k) {
            e->denoise.agc_bin_gain[k] = 1.0f + 0.01f * k;
            if (k >= 1 && k < kBins - 1) sum += e->denoise.agc_bin_gain[k];
        }
        const double mean = sum / (kBins - 2);
        std::vector<ysp_complex_t> beam(kBins), before;
        for (int k = 0; k < kBins; ++k) beam[k] = {c.level, -0.5f * c.level};
        before = beam;
        ASSERT_EQ(ysp_gainnet_bf3_feed_agc2(e, beam.data()), 0);
        EXPECT_TRUE(same(beam[0], before[0]));
        EXPECT_TRUE(same(beam[kBins - 1], before[kBins - 1]));
        for (int k = 1; k < kBins - 1; ++k) {
            const double g = !c.applies ? 1.0 : c.mean ? mean : e->denoise.agc_bin_gain[k];
            ASSERT_NEAR(beam[k].a, before[k].a * g, 1e-5 * g) << k;
            ASSERT_NEAR(beam[k].b, before[k].b * g, 1e-5 * g) << k;
        }
    }
}

/* After a reset the engine behaves as a new one: queued samples, framing
 * and synthesis memories, statistics, weights, gains, gate and localiser
 * are all forgotten. */
TEST(GainnetBf3, ResetForgetsEverything)
{
    EngineCfg c = cov_cfg().set("use_jmmse", 1).set("use_maskssl", 1);
    c.text += "maskssl={ use_online=1; online_tms=200; theta_step=5; maskaspec={ mic={m0=[0.03,0,0]; m1=[-0.03,0,0];}; }; };\n";
    const std::vector<short> x = two_mics(16, 21), other = two_mics(9, 40);
    Engine fresh(c, models(0.95f, 0.5f)), used(c, models(0.95f, 0.5f));
    ASSERT_NE(fresh.e, nullptr);
    ASSERT_NE(used.e, nullptr);
    std::vector<int> reports[2];
    auto keep = [](void *u, ysp_ssl_extp_t *list, int count, int start, int) {
        ((std::vector<int> *)u)->push_back(count > 0 ? list[0].theta * 100000 + start : -1);
    };
    ysp_gainnet_bf3_set_ssl_notify(fresh.e, &reports[0], keep);
    ysp_gainnet_bf3_set_ssl_notify(used.e, &reports[1], keep);
    fresh.feed(x, 4096);
    used.feed(other, 333);
    ASSERT_EQ(ysp_gainnet_bf3_feed(used.e, other.data(), 100, 0), 0); // a partial hop queued
    ASSERT_GT(used.e->chan_bufs[0]->pos, 0);
    ASSERT_EQ(ysp_gainnet_bf3_reset(used.e), 0);
    used.out.clear();
    reports[1].clear();
    used.feed(x, 4096);
    EXPECT_EQ(used.out, fresh.out);
    EXPECT_EQ(reports[1], reports[0]);
    EXPECT_FALSE(reports[0].empty());
}

/* A bad feed is refused and changes nothing: the output equals that of a
 * run without it. */
TEST(GainnetBf3, BadFeedsAreRefused)
{
    const std::vector<short> x = two_mics(8);
    Engine clean(cov_cfg(), models(0.5f)), mixed(cov_cfg(), models(0.5f));
    ASSERT_NE(clean.e, nullptr);
    ASSERT_NE(mixed.e, nullptr);
    clean.feed(x, 700);
    EXPECT_EQ(ysp_gainnet_bf3_feed(nullptr, x.data(), 10, 0), -1);
    const int frames = (int)x.size() / 2;
    for (int f = 0; f < frames; f += 700) {
        EXPECT_EQ(ysp_gainnet_bf3_feed(mixed.e, x.data(), -1, 0), -1);
        EXPECT_EQ(ysp_gainnet_bf3_feed(mixed.e, nullptr, 5, 0), -1);
        ASSERT_EQ(ysp_gainnet_bf3_feed(mixed.e, x.data() + (size_t)f * 2, std::min(700, frames - f), 0), 0);
    }
    EXPECT_EQ(mixed.out, clean.out);
    EXPECT_EQ(clean.hops, 8);
}

/* After warm-up, a hop allocates nothing, with every optional stage on. */
TEST(GainnetBf3, FeedAllocatesNothingAfterWarmUp)
{
    if (!alloc_count_works()) GTEST_SKIP() << "allocations are not counted here";
    EngineCfg c = cov_cfg().set("use_jmmse", 1).set("use_eq", 1).set("use_maskssl2", 1);
    c.text += "maskssl2={ theta_step=5; maskaspec={ mic={m0=[0.03,0,0]; m1=[-0.03,0,0];}; }; };\n";
    c.section("covm", EngineCfg().set("use_scov", 1).set("ncov_hist", 4).set("scov_hist", 4));
    Engine en(c, models(0.5f, 0.5f));
    ASSERT_NE(en.e, nullptr);
    en.out.reserve(64 * kHop);
    const std::vector<short> x = two_mics(60);
    const int frames = (int)x.size() / 2, warm = 40 * kHop;
    ASSERT_EQ(ysp_gainnet_bf3_feed(en.e, x.data(), warm, 0), 0);
    const long before = alloc_count();
    for (int f = warm; f + kHop <= frames; f += kHop)
        ASSERT_EQ(ysp_gainnet_bf3_feed(en.e, x.data() + (size_t)f * 2, kHop, 0), 0);
    EXPECT_EQ(alloc_count(), before);
    EXPECT_EQ(en.hops, 60);
}

/* Configurations that would overrun the per-bin vectors, or whose parts
 * cannot be made, build no engine (and leak nothing). */
TEST(GainnetBf3, RefusedConfigurations)
{
    using Edit = std::function<void(ysp_gainnet_bf3_cfg_t *)>;
    struct Case {
        const char *name;
        EngineCfg cfg;
        std::vector<NamedModel> m;
        Edit edit;
    };
    const std::string four = "mic={m0=[0.03,0,0]; m1=[-0.03,0,0]; m2=[0,0.03,0]; m3=[0,-0.03,0];};";
    EngineCfg ssl_four = cov_cfg().set("use_maskssl", 1);
    ssl_four.text += "maskssl={ maskaspec={" + four + "}; };\n";
    EngineCfg bad_ssl2 = cov_cfg().set("use_maskssl2", 1);
    bad_ssl2.text += "maskssl2={ online_frame=0; maskaspec={ mic={m0=[0.03,0,0]; m1=[-0.03,0,0];}; }; };\n";
    const Case cases[] = {
        {"no channels", cov_cfg(), models(0.5f), [](ysp_gainnet_bf3_cfg_t *c) { c->channel = 0; }},
        {"65 channels", cov_cfg(), models(0.5f), [](ysp_gainnet_bf3_cfg_t *c) { c->channel = 65; }},
        {"beamformer of 3 microphones on 2 channels", base(2, ring(3, 0.03)), models(0.5f), nullptr},
        {"beamformer without positions", base(2, {}).set("use_fixtheta", 1), models(0.5f), nullptr},
        {"odd wins", cov_cfg(), models(0.5f), [](ysp_gainnet_bf3_cfg_t *c) { c->wins = 1023; }},
        {"band features framed at 512",
         EngineCfg(cov_cfg()).section("bankfeat", EngineCfg().set("wins", 512)), models(0.5f), nullptr},
        {"localiser of 4 microphones on 2 channels", ssl_four, models(0.5f), nullptr},
        {"localiser framed differently", EngineCfg(ssl_four).set("channel", 4), models(0.5f),
         [](ysp_gainnet_bf3_cfg_t *c) { c->maskssl.wins = 512; }},
        {"negative clip_s", cov_cfg().set("clip_s", -100), models(0.5f), nullptr},
        {"negative clip_e", cov_cfg().set("clip_e", -100), models(0.5f), nullptr},
        {"negative save_s", cov_cfg().set("save_s", -100), models(0.5f), nullptr},
        {"no denoise model", cov_cfg(), {}, nullptr},
        {"gainnet4 without x-vector", cov_cfg().set("use_gainnet4", 1),
         {{"mdl_fn", "d.bin", model(ModelFamily::gainnet4, kFeat, 8, kBands, 0.5f)}}, nullptr},
        {"denoise model of the wrong width", cov_cfg(),
         {{"mdl_fn", "d.bin", model(ModelFamily::gainnet7, kFeat + 1, 0, kBands, 0.5f)}}, nullptr},
        {"covariance window the estimator refuses", cov_cfg(), models(0.5f),
         [](ysp_gainnet_bf3_cfg_t *c) {
             c->covm.use_covhist = 1;
             c->covm.ncov_hist = 0;
         }},
        {"localiser that cannot slide", bad_ssl2, models(0.5f), nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        CfgPtr cfg = load(c.cfg, Path::text, c.m);
        ASSERT_NE(cfg, nullptr);
        ysp_gainnet_bf3_cfg_t saved = *cfg;
        if (c.edit) c.edit(cfg.get());
        EXPECT_EQ(ysp_gainnet_bf3_new(cfg.get()), nullptr);
        *cfg = saved; // the deleters free what the loader made
    }
    EXPECT_EQ(ysp_gainnet_bf3_new(nullptr), nullptr);
}

std::vector<ysp_ssl_extp_t> best_directions;
void keep_best(void *, ysp_ssl_extp_t *list, int count, int, int)
{
    if (count > 0) best_directions.push_back(list[0]);
}

/* The power ratio, in dB, of y's speech part to the rest from frame
 * first on: the speech part is y's projection on the clean speech s, per
 * bin and block of eight frames, in double precision. */
double projected_snr(const std::vector<double> &y, const std::vector<double> &s, int first)
{
    const auto Y = frame_all(y, 1)[0], S = frame_all(s, 1)[0];
    const int block = 8, blocks = ((int)Y.size() - first) / block;
    double ps = 0, pr = 0;
    for (int b = 0; b < blocks; ++b)
        for (int k = 1; k < kBins - 1; ++k) {
            std::complex<double> ys = 0;
            double ss = 0;
            for (int f = first + b * block; f < first + (b + 1) * block; ++f) {
                ys += cd(Y[f][k]) * std::conj(cd(S[f][k]));
                ss += std::norm(cd(S[f][k]));
            }
            const std::complex<double> alpha = ss > 0 ? ys / ss : 0.0;
            for (int f = first + b * block; f < first + (b + 1) * block; ++f) {
                const std::complex<double> p = alpha * cd(S[f][k]);
                ps += std::norm(p);
                pr += std::norm(cd(Y[f][k]) - p);
            }
        }
    return 10 * log10(ps / pr);
}

struct Rule {
    const char *name;
    EngineCfg bf;
    double min_gain_db;     // per-frame beam against the first microphone
    double min_out_gain_db; // synthesised output
};

/* A talker at 60 degrees in diffuse noise on four microphones, from
 * 0.4 s on; the mask is the suppressor's gain. Measured from 0.8 s, once
 * the statistics have seen the talker:
 * - each frame's beam is linear in the microphone spectra, given the
 *   suppressor's gains on the first channel and the weights of the frame;
 *   applied to the scene's speech and noise parts, framed alike, they
 *   split the beam into its speech and noise, whose power ratio is held
 *   against the first microphone's;
 * - the synthesised output, by its projection on the clean speech at the
 *   first microphone, against the same measure on that microphone's
 *   input;
 * - the localiser's last report points at the talker. */
void talker_in_diffuse_noise(const Rule &r)
{
    ysp_test::Scene sc;
    sc.mics = ring(4, 0.05);
    sc.sources = {{60, 0, 4e6}};
    sc.sources[0].start = 0.4;
    sc.diffuse_power = 1e6;
    sc.sensor_power = 1e4;
    sc.seed = 3;
    const int n = 20480, nmic = 4, first = 25;
    const ysp_test::Pcm pcm = ysp_test::make_pcm(sc, n);
    std::vector<double> mix(pcm.pcm.begin(), pcm.pcm.end());
    const Spectra S = frame_all(pcm.speech, nmic), N = frame_all(pcm.noise, nmic), X = frame_all(mix, nmic);

    const bool fixed = r.name[0] == 'f';
    EngineCfg c = base(nmic, sc.mics, r.bf)
                      .set("use_jmmse", 1)
                      .set("use_gsigmoid", 1)
                      .set("use_maskssl", 1)
                      .set("use_fixtheta", fixed ? 1 : 0)
                      .set("theta", 60)
                      .section("covm", EngineCfg().set("use_scov", 1).set("use_covhist", 0));
    EngineCfg mic;
    mic.mics(sc.mics);
    c.section("maskssl", EngineCfg().set("use_online", 1).set("theta_step", 5).section(
                             "maskaspec", EngineCfg(mic).set("use_maskds", 0).set("use_maskgcc", 1)));
    Engine en(c, models(0.95f));
    ASSERT_NE(en.e, nullptr);
    best_directions.clear();
    ysp_gainnet_bf3_set_ssl_notify(en.e, nullptr, keep_best);
    double ps = 0, pn = 0, ps0 = 0, pn0 = 0, miss = 0, beam = 0;
    en.on_hop = [&](Engine &s) {
        const int f = s.hops - 1;
        if (f < first) return;
        const ysp_gainnet_bf3_t *e = s.e;
        for (int k = 1; k < kBins - 1; ++k) {
            const std::complex<double> x0 = cd(X[0][f][k]);
            if (std::abs(x0) == 0) continue;
            // The suppressor's gain, from what it left of the first channel.
            const std::complex<double> g = cd(e->fft[0][k]) / x0;
            const double m = fixed ? e->denoise.bin_gain[k] : 1.0;
            std::complex<double> ys = 0, yn = 0;
            double px = 0;
            for (int ch = 0; ch < nmic; ++ch) {
                const std::complex<double> v = m * (ch == 0 ? g : 1.0);
                const std::complex<double> w = std::conj(cd(e->bf->w[k][ch])) * v;
                ys += w * cd(S[ch][f][k]);
                yn += w * cd(N[ch][f][k]);
                px += std::norm(v * cd(X[ch][f][k]));
            }
            // Where the beam's net acts, on what the beamformer was given.
            const double b = ysp_test::beam_bound(ys + yn, px, e->bf->net[k]);
            ys *= b;
            yn *= b;
            ps += std::norm(ys);
            pn += std::norm(yn);
            ps0 += std::norm(cd(S[0][f][k]));
            pn0 += std::norm(cd(N[0][f][k]));
            miss += std::norm(cd(e->beam[k]) - ys - yn);
            beam += std::norm(cd(e->beam[k]));
        }
    };
    en.feed(pcm.pcm, 4096);
    ASSERT_EQ((int)en.out.size(), n / kHop * kHop);
    // The split accounts for the beam (up to the input's rounding).
    EXPECT_LT(miss, 1e-4 * beam);
    const double in_db = 10 * log10(ps0 / pn0), beam_db = 10 * log10(ps / pn);
    printf("%s: beam SNR %.2f dB, first microphone %.2f dB\n", r.name, beam_db, in_db);
    EXPECT_GE(beam_db, in_db + r.min_gain_db);

    ASSERT_FALSE(best_directions.empty());
    const ysp_ssl_extp_t last = best_directions.back();
    const int off = std::abs(((last.theta - 60) % 360 + 540) % 360 - 180);
    EXPECT_LE(off, 10) << last.theta;

    // The output without its hop of delay.
    std::vector<double> y(en.out.begin() + kHop, en.out.end()), s0(y.size()), x0(y.size());
    for (size_t i = 0; i < y.size(); ++i) {
        s0[i] = pcm.speech[i * nmic];
        x0[i] = pcm.pcm[i * nmic];
    }
    const double snr[2] = {projected_snr(x0, s0, first), projected_snr(y, s0, first)};
    printf("%s: output SNR %.2f dB, first microphone %.2f dB\n", r.name, snr[1], snr[0]);
    EXPECT_GE(snr[1], snr[0] + r.min_out_gain_db);
}

/* Floors from a calibration run, with a margin of about 1.5 dB: the
 * frames' beams gain 1.4 (MVDR), 3.7 (GEV) and 5.2 dB (fixed) over the
 * first microphone; the synthesised output gains 2.9 dB with the fixed
 * beam but loses 3.5 dB with the covariance rules, whose steering and
 * weights change phase from frame to frame (the eigenvector's), which the
 * overlap-add turns into a loss. */
TEST(GainnetBf3, TalkerInDiffuseNoiseMvdr)
{
    talker_in_diffuse_noise({"MVDR", EngineCfg().set("use_mvdr", 1).set("use_eig_ovec", 1).set("eye", 1), 0.0, -5.0});
}

TEST(GainnetBf3, TalkerInDiffuseNoiseGev)
{
    talker_in_diffuse_noise({"GEV", EngineCfg().set("use_gev", 1).set("eye", 1), 2.0, -5.0});
}

TEST(GainnetBf3, TalkerInDiffuseNoiseFixedBeam)
{
    talker_in_diffuse_noise({"fixed", EngineCfg(), 3.5, 1.5});
}

} // namespace

} // namespace gainnet_bf3_test
