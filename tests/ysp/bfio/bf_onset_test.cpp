#include "ysp/bfio/bf.h"
#include "ysp/bfio/covm.h"
#include "ysp/core/fft/drft.h"

#include "tests/support/pi.h"
#include "tests/support/scene.h"
#include "tests/ysp/bfio/bf_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace bf_onset_test {

/* The covariance beam at start-up and at a talker's onset after silence, at
 * three input levels, and on a steady scene: the estimator and the
 * beamformer driven as the engines drive them (masked feeds, take-overs,
 * weights every few hops, the output of the unmasked microphones),
 * resynthesised. At onsets every 50 ms of output is held against its rule's
 * level over the microphones' peak over that window and 150 ms each side;
 * on the steady scene the beam's net must hardly act. */

namespace
{

constexpr int kWins = 512, kHop = kWins / 2, kRate = 16000, kMics = 4;
constexpr int kWindow = kRate / 20, kAround = 3 * kWindow;
/* A post-filter's mask that lags the onset by about 100 ms hands the
 * talker's first frames to the noise side. */
constexpr int kLagFrames = 7;
/* Near-silence: an output of a few quantisation steps passes. */
constexpr double kFloor = 16.0;

/* One rule as a preset, a scene set-up or docs/engines.md configures it. */
struct Rule {
    const char *name;
    const char *bf;   /* "bf" keys */
    const char *covm; /* "covm" keys */
    int flush;        /* weights every flush-th hop */
    float mu;
    /* Held to keep the talker under the ideal mask. The one-frame window
     * nulls it (docs/engines.md); GEV's unit-norm vector has no
     * distortionless scale. */
    bool keeps_talker;
    /* Its output on one plane wave over a microphone's: microphone 0's image
     * for the Wiener rules; ||x|| = sqrt(nmic) |x_0| for a distortionless
     * beam with unit-norm steering, and at most that for GEV's unit-norm
     * weights. */
    double gain;
};

const Rule kRules[] = {
    {"sdw_mwf", "use_sdw_mwf=1;", "use_covhist=0; use_scov=1;", 2, 0.5f, true, 1.0}, /* the voice preset */
    {"r1_mwf", "use_r1_mwf=1;", "use_covhist=0; use_scov=1;", 2, 0.5f, true, 1.0},
    {"mvdr", "use_mvdr=1; eye=1e6;", "ncov_hist=50;", 4, 1.0f, true, 2.0}, /* the voice engines' scene set-ups */
    {"mvdr_frame", "use_mvdr=1;", "", 1, 1.0f, false, 2.0},                /* gainnet_bf6's */
    {"mvdr_eig", "use_mvdr=1; use_eig_ovec=1; eye=1e-4;", "use_covhist=0; use_scov=1;", 1, 1.0f, true, 2.0}, /* bf3's */
    {"gev", "use_gev=1;", "use_covhist=0; use_scov=1;", 1, 1.0f, false, 2.0},
};

/* A white Gaussian talker at 60 degrees, its peaks at level_db dBFS, from
 * 0 to first_s (none when 0) and from onset_s on; sensor noise of about one
 * quantisation step, and diffuse noise diffuse_db under the talker when
 * that is finite. */
struct Input {
    ysp_test::Pcm pcm;
    int nframes;
};

Input make_input(const std::vector<ysp_test::Position> &mics, double level_db, double first_s, double onset_s,
                 double seconds, double diffuse_db = INFINITY)
{
    ysp_test::Scene s;
    s.mics = mics;
    s.wins = kWins;
    s.coherence = ysp_test::Coherence::bessel_j0;
    /* A Gaussian's peaks reach about four times its RMS. */
    const double p = std::pow(32768.0 * std::pow(10.0, level_db / 20.0) / 4.0, 2.0);
    ysp_test::Source talker;
    talker.theta = 60.0;
    talker.power = p;
    if (first_s > 0) {
        talker.stop = first_s;
        s.sources.push_back(talker);
    }
    talker.start = onset_s;
    talker.stop = 1e30;
    s.sources.push_back(talker);
    s.sensor_power = 1.0;
    if (std::isfinite(diffuse_db))
        s.diffuse_power = p * std::pow(10.0, -diffuse_db / 10.0);
    s.seed = 7;
    Input in{ysp_test::make_pcm(s, (int)(seconds * kRate)), 0};
    in.nframes = in.pcm.nsamples / kHop - 1;
    return in;
}

/* The onset scenes' 4 cm ring, and the voice preset's four microphones: a
 * quarter-and-a-half of an eight-microphone 4 cm circle. */
const std::vector<ysp_test::Position> kRing = ysp_test::ring(kMics, 0.04);
const std::vector<ysp_test::Position> kPreset = {
    {0.0, 0.04, 0.0}, {-0.028284, 0.028284, 0.0}, {-0.04, 0.0, 0.0}, {-0.028284, -0.028284, 0.0}};

struct Frames {
    std::vector<ysp_complex_t> x; /* [frame][bin][mic] */
    std::vector<float> mask;      /* [frame][bin] */
};

std::vector<float> sqrt_hann()
{
    std::vector<float> w(kWins);
    for (int n = 0; n < kWins; ++n)
        w[n] = (float)std::sin(ysptest::kPi * n / kWins);
    return w;
}

/* The spectra of every hop, unscaled as the engines frame them, and the
 * ideal mask from the speech and noise parts; lagging from lag_onset_s
 * when that is not negative. */
Frames analyse(const Input &in, ysp_drft_t *fft, double lag_onset_s)
{
    const int nbin = kWins / 2 + 1;
    const std::vector<float> win = sqrt_hann();
    Frames f;
    f.x.resize((size_t)in.nframes * nbin * kMics);
    f.mask.resize((size_t)in.nframes * nbin);
    std::vector<float> buf(kWins);
    std::vector<ysp_complex_t> spec(nbin);
    std::vector<double> ps(nbin), pn(nbin);
    auto transform = [&](int t, int m, auto sample) {
        for (int n = 0; n < kWins; ++n)
            buf[n] = win[n] * (float)sample(((size_t)t * kHop + n) * kMics + m);
        ysp_drft_fft2(fft, buf.data(), spec.data());
        for (ysp_complex_t &v : spec)
            v = {v.a * kWins, v.b * kWins};
    };
    for (int t = 0; t < in.nframes; ++t) {
        std::fill(ps.begin(), ps.end(), 0.0);
        std::fill(pn.begin(), pn.end(), 0.0);
        for (int m = 0; m < kMics; ++m) {
            transform(t, m, [&](size_t i) { return (double)in.pcm.pcm[i]; });
            for (int k = 0; k < nbin; ++k)
                f.x[((size_t)t * nbin + k) * kMics + m] = spec[k];
            transform(t, m, [&](size_t i) { return in.pcm.speech[i]; });
            for (int k = 0; k < nbin; ++k)
                ps[k] += (double)spec[k].a * spec[k].a + (double)spec[k].b * spec[k].b;
            transform(t, m, [&](size_t i) { return in.pcm.noise[i]; });
            for (int k = 0; k < nbin; ++k)
                pn[k] += (double)spec[k].a * spec[k].a + (double)spec[k].b * spec[k].b;
        }
        for (int k = 0; k < nbin; ++k)
            f.mask[(size_t)t * nbin + k] = ps[k] + pn[k] > 0 ? (float)(ps[k] / (ps[k] + pn[k])) : 0.0f;
    }
    if (lag_onset_s >= 0) {
        const int t0 = (int)(lag_onset_s * kRate / kHop);
        for (int t = std::max(0, t0 - 1); t < std::min(in.nframes, t0 + kLagFrames); ++t)
            std::fill(f.mask.begin() + (size_t)t * nbin, f.mask.begin() + (size_t)(t + 1) * nbin, 0.0f);
    }
    return f;
}

struct Beam {
    std::vector<double> out; /* resynthesised: sample n answers input sample n */
    std::vector<double> linear; /* the same of w^H x */
    /* Bin-frames from frame net_from on, and those whose output is not
     * w^H x: where the net acted. */
    long bins = 0, netted = 0;
};

Beam beam(const Rule &r, const std::vector<ysp_test::Position> &mics, const Frames &f, int nframes, int nsamples,
          ysp_drft_t *fft, int net_from = 0)
{
    const int nbin = kWins / 2 + 1;
    bftest::Config cfg(std::string(r.bf), [&] {
        std::vector<bftest::Position> m;
        for (const auto &p : mics)
            m.push_back({p.x, p.y, p.z});
        return m;
    }());
    cfg->mu = r.mu;
    bftest::Bf bf(ysp_bf_new(cfg.get(), kWins));
    EXPECT_NE(bf, nullptr);
    ysp_covm_cfg_t ccfg;
    ysp_covm_cfg_init(&ccfg);
    {
        ysptest::CfgTree tree(std::string("covm={") + r.covm + "};");
        ysp_covm_cfg_update_local(&ccfg, tree.section("covm"));
    }
    ysp_covm_t *covm = ysp_covm_new(&ccfg, nbin, kMics);
    ysp_bf_update_ovec(bf.get(), 60.0f, 0.0f);
    ysp_bf_init_w(bf.get());

    const std::vector<float> win = sqrt_hann();
    Beam b;
    b.out.assign((size_t)nsamples, 0.0);
    b.linear.assign((size_t)nsamples, 0.0);
    std::vector<ysp_complex_t> yl(nbin);
    std::vector<ysp_complex_t> y(nbin);
    std::vector<float> buf(kWins);
    for (int t = 0; t < nframes; ++t) {
        const bool flush = t % r.flush == 0;
        y[0] = y[nbin - 1] = yl[0] = yl[nbin - 1] = {0.0f, 0.0f};
        for (int k = 1; k < nbin - 1; ++k) {
            const ysp_complex_t *x = &f.x[((size_t)t * nbin + k) * kMics];
            const float m = f.mask[(size_t)t * nbin + k];
            ysp_complex_t xs[kMics], xn[kMics];
            for (int i = 0; i < kMics; ++i) {
                xs[i] = {m * x[i].a, m * x[i].b};
                xn[i] = {(1.0f - m) * x[i].a, (1.0f - m) * x[i].b};
            }
            int ready = ysp_covm_feed_fft3(covm, xn, k, 1);
            if (ready)
                ysp_bf_update_ncov(bf.get(), covm->ncov, k);
            if (covm->scov) {
                ready = ysp_covm_feed_fft3(covm, xs, k, 0);
                if (ready)
                    ysp_bf_update_scov(bf.get(), covm->scov, k);
            }
            if (flush && ready)
                ysp_bf_update_w(bf.get(), k);
            ysp_bf_output_fft_k(bf.get(), x, &y[k], k);
            yl[k] = ysp_complex_dotc(bf->w[k], x, kMics);
            if (t >= net_from) {
                b.bins += 1;
                b.netted += yl[k].a != y[k].a || yl[k].b != y[k].b;
            }
        }
        for (auto [spec, dst] : {std::pair{&y, &b.out}, std::pair{&yl, &b.linear}}) {
            ysp_drft_ifft2(fft, spec->data(), buf.data());
            for (int n = 0; n < kWins; ++n)
                (*dst)[(size_t)t * kHop + n] += (double)(win[n] * buf[n]) / kWins;
        }
    }
    ysp_covm_delete(covm);
    return b;
}

struct Worst {
    double ratio = 0, at_s = 0, out_peak = 0, mic_peak = 0;
};

/* The largest output peak of a 50 ms window over its limit: the rule's gain
 * times the microphones' peak from 150 ms before it to 150 ms after, with
 * 6 dB of headroom, plus the floor. */
Worst worst_window(const std::vector<double> &out, const std::vector<short> &pcm, double gain, double floor,
                   int from)
{
    const int n = (int)out.size();
    std::vector<double> mic(n);
    for (int i = 0; i < n; ++i) {
        double p = 0;
        for (int m = 0; m < kMics; ++m)
            p = std::max(p, std::abs((double)pcm[(size_t)i * kMics + m]));
        mic[i] = p;
    }
    Worst w;
    /* The last hop is not fully synthesised. */
    for (int s = from; s + kWindow <= n - kWins; s += kWindow) {
        const double o = *std::max_element(out.begin() + s, out.begin() + s + kWindow,
                                           [](double a, double b) { return std::abs(a) < std::abs(b); });
        const int a = std::max(0, s - kAround), b = std::min(n, s + kWindow + kAround);
        const double p = *std::max_element(mic.begin() + a, mic.begin() + b);
        const double r = std::abs(o) / (2.0 * gain * p + floor);
        if (r > w.ratio)
            w = {r, (double)s / kRate, std::abs(o), p};
    }
    return w;
}

/* The talker's level in the output over mic 0's, in dB, from from_s on. */
double talker_db(const std::vector<double> &out, const Input &in, double from_s)
{
    double o = 0, m = 0;
    const size_t end = out.size() - kWins;
    for (size_t i = (size_t)(from_s * kRate); i < end; ++i) {
        o += out[i] * out[i];
        const double s = in.pcm.speech[i * kMics];
        m += s * s;
    }
    return 10.0 * std::log10(o / m);
}

} // namespace

TEST(BfOnset, NoRuleMakesItsOutputMuchLouderThanItsInput)
{
    ysp_drft_t *fft = ysp_drft_new(kWins);
    struct Case {
        const char *what;
        double first_s, onset_s; /* the talker from 0 to first_s (none when 0), then from onset_s */
        double from_s;           /* windows measured from here */
    };
    const Case cases[] = {{"start-up", 0.0, 0.0, 0.0}, {"onset after silence", 1.0, 1.5, 1.2}};
    for (const Case &c : cases) {
        for (double level : {-60.0, -30.0, -10.0}) {
            const Input in = make_input(kRing, level, c.first_s, c.onset_s, 2.5);
            for (bool lagging : {false, true}) {
                const Frames f = analyse(in, fft, lagging ? c.onset_s : -1.0);
                for (const Rule &r : kRules) {
                    const Beam b = beam(r, kRing, f, in.nframes, in.pcm.nsamples, fft);
                    const Worst w = worst_window(b.out, in.pcm.pcm, r.gain, kFloor, (int)(c.from_s * kRate));
                    const std::string where = std::string(c.what) + ", " + std::to_string((int)level) + " dBFS, " +
                                              (lagging ? "lagging" : "ideal") + " mask, " + r.name;
                    EXPECT_LE(w.ratio, 1.0) << where << ": " << w.out_peak << " at " << w.at_s << " s against "
                                            << w.mic_peak;
                    if (r.keeps_talker && !lagging) {
                        EXPECT_GT(talker_db(b.out, in, c.onset_s + 0.5), -3.0) << where;
                    }
                }
            }
        }
    }
    ysp_drft_delete(fft);
}

/* One talker always speaking in diffuse noise 5 dB under it, ideal masks,
 * the voice preset's microphones: healthy estimates after the first second,
 * so the net must hardly act, for each rule driven as its users drive it and
 * on the preset's estimator. */
TEST(BfNet, ActsOnHardlyAnyBinOfASteadyScene)
{
    ysp_drft_t *fft = ysp_drft_new(kWins);
    const Input in = make_input(kPreset, -30.0, 0.0, 0.0, 4.0, 5.0);
    const Frames f = analyse(in, fft, -1.0);
    const int from = kRate / kHop;
    for (const char *covm : {"", "use_covhist=0; use_scov=1;"}) {
        for (Rule r : kRules) {
            const bool own = !*covm;
            if (!own) {
                if (std::string(r.name) == "mvdr_frame")
                    r.name = "mvdr eye 0";
                r.covm = covm;
            }
            const Beam b = beam(r, kPreset, f, in.nframes, in.pcm.nsamples, fft, from);
            const double share = (double)b.netted / b.bins;
            const std::string where = std::string(r.name) + (own ? "" : " on the preset's estimator");
            EXPECT_LT(share, 0.01) << where;
            /* What it touched is no share of the talker. */
            const double kept = talker_db(b.out, in, 1.0), linear = talker_db(b.linear, in, 1.0);
            EXPECT_NEAR(kept, linear, 0.1) << where;
            printf("%s: the net on %.2f %% of bin-frames, the talker %.2f dB (w^H x: %.2f)\n", where.c_str(),
                   100.0 * share, kept, linear);
        }
    }
    ysp_drft_delete(fft);
}

} // namespace bf_onset_test
