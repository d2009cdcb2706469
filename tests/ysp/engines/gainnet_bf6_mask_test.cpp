#include <gtest/gtest.h>

#include <math.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/support/alloc_count.h"
#include "tests/support/model_writer.h"
#include "tests/support/py_oracle.h"
#include "tests/ysp/engines/gainnet_bf6_fixture.h"
#include "ysp/engines/gainnet_bf6_mask.h"

namespace gainnet_bf6_mask_test {

namespace {

using namespace bf6test;
using ysptest::EngineCfg;
using ysptest::ModelFamily;

const std::vector<ysp_test::Position> &four()
{
    static const auto p = circle(4, 0.05);
    return p;
}

std::string model(ModelFamily f, int width, int bands, float g)
{
    const std::string name = "bf6_m" + std::to_string((int)f) + "_" + std::to_string(width) + "_" + std::to_string(bands) +
                             "_" + std::to_string(g) + ".pack";
    return ysptest::write_model_pack(name, ysptest::const_model_pack({f, width, 0, bands, g}));
}

// A mask net whose first net is a GRU of in inputs and out outputs: fed a
// frame of another width it would end the process.
std::string gru_first(int in, int out)
{
    std::mt19937 rng(2);
    ysptest::RecurrentSpec r;
    r.in = in;
    r.hidden = out;
    r.layers = 1;
    ysptest::randomize(r, rng);
    ysptest::ModelPack p;
    p.family = ModelFamily::masknet;
    p.model = ysptest::recurrent_record(r);
    return ysptest::write_model_pack("bf6_gru_" + std::to_string(in) + "_" + std::to_string(out) + ".pack", p);
}

// The per-bin block's model at wins 320: 3 x 159 values in, 159 out.
EngineCfg per_bin(ModelFamily f = ModelFamily::gainnet2, float g = 0.5f)
{
    EngineCfg c = base(four(), "use_gccspec").set("mdl_fn", model(f, 477, 159, g));
    if (f == ModelFamily::masknet) c.set("use_masknet", 1);
    return c;
}

ysp_test::Pcm talker(double theta, int nsamples)
{
    ysp_test::Scene s;
    s.mics = four();
    s.sources.push_back({theta, 0, 1e6});
    s.sensor_power = 1e2;
    s.seed = 9;
    return ysp_test::make_pcm(s, nsamples);
}

void zero_fft(ysp_gainnet_bf6_t *e)
{
    for (int c = 0; c < e->nmic; ++c)
        for (int k = 0; k < e->nbin; ++k) e->fft[c][k] = {0, 0};
}

// The block's choice follows the network's output width; what cannot be
// fed or spread is refused at creation, without ending the process.
TEST(GainnetBf6Mask, BlockChoiceAndRefusals)
{
    struct Case {
        const char *name;
        std::function<EngineCfg()> make;
        int block; // 1 gain-mask, 2 per-bin, 0 refused
    };
    const std::vector<Case> cases = {
        {"band_gains", [] { return base(four(), "use_gccspec"); }, 1},
        {"band_gains_mask_net",
         [] { return base(four(), "use_gccspec").set("use_masknet", 1).set("mdl_fn", model(ModelFamily::masknet, 80, 18, 0.5f)); }, 1},
        {"bin_values", [] { return per_bin(); }, 2},
        {"bin_values_mask_net", [] { return per_bin(ModelFamily::masknet); }, 2},
        {"other_width", [] { return base(four(), "use_gccspec").set("mdl_fn", model(ModelFamily::gainnet2, 80, 17, 0.5f)); }, 0},
        {"band_input_width", [] { return base(four(), "use_gccspec").set("mdl_fn", model(ModelFamily::gainnet2, 79, 18, 0.5f)); }, 0},
        {"bin_input_width", [] { return base(four(), "use_gccspec").set("mdl_fn", model(ModelFamily::gainnet2, 476, 159, 0.5f)); }, 0},
        {"mask_net_input_width",
         [] { return base(four(), "use_gccspec").set("use_masknet", 1).set("mdl_fn", model(ModelFamily::masknet, 81, 18, 0.5f)); }, 0},
        {"gru_first", [] { return base(four(), "use_gccspec").set("use_masknet", 1).set("mdl_fn", gru_first(80, 18)); }, 1},
        {"gru_first_input_width",
         [] { return base(four(), "use_gccspec").set("use_masknet", 1).set("mdl_fn", gru_first(81, 18)); }, 0},
        {"gru_first_bin_input_width",
         [] { return base(four(), "use_gccspec").set("use_masknet", 1).set("mdl_fn", gru_first(470, 159)); }, 0},
        {"no_model", [] { return base(four(), "use_gccspec", EngineCfg(), false); }, 0},
        {"one_band", [] { return base(four(), "use_gccspec").set("nb_bands", 1).set("mdl_fn", model(ModelFamily::gainnet2, 29, 1, 0.5f)); }, 0},
        // 64 Bark bands over 161 bins leave low bands without a bin.
        {"band_without_bins",
         [] { return base(four(), "use_gccspec").set("nb_bands", 64).set("mdl_fn", model(ModelFamily::gainnet2, 64 + 2 * 77, 64, 0.5f)); }, 0},
        {"short_history", [] { return base(four(), "use_gccspec").set("ceps_mem", 1); }, 0},
        {"too_many_deltas",
         [] {
             return base(four(), "use_gccspec").set("nb_bands", 4).set("nb_delta_ceps", 5).set("mdl_fn", model(ModelFamily::gainnet2, 4 + 2 * 15, 4, 0.5f));
         }, 0},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        testing::internal::CaptureStdout();
        Engine g(k.make());
        std::string out = testing::internal::GetCapturedStdout();
        ASSERT_NE(g.cfg, nullptr) << out;
        if (k.block == 0) {
            EXPECT_EQ(g.e, nullptr);
            EXPECT_NE(out.find(':'), std::string::npos) << out;
            continue;
        }
        ASSERT_NE(g.e, nullptr) << out;
        EXPECT_EQ(g.e->gmask != nullptr, k.block == 1);
        EXPECT_EQ(g.e->gmask2 != nullptr, k.block == 2);
        // A hop reaches the network, which takes it.
        ASSERT_EQ(ysp_gainnet_bf6_start(g.e, 90, 0), 0);
        EXPECT_EQ(g.feed(std::vector<short>(4 * 160, 100), 4, 0, 160), 0);
        EXPECT_EQ(g.calls, 1);
    }
}

// A gain-mask engine steered to 90 degrees, its spectra cleared.
struct GainMask : Engine {
    explicit GainMask(EngineCfg c) : Engine(c)
    {
        if (!e) return;
        ysp_gainnet_bf6_start(e, 90, 0);
        zero_fft(e);
    }
    ysp_gainnet_bf6_mask_t *m() { return e->gmask; }
    int band_width(int b) { return m()->eband[b + 1] - m()->eband[b]; }
    void feed() { ysp_gainnet_bf6_mask_feed(e, e->fft, e->mask); }
    void fill_mask(float v)
    {
        for (int k = 0; k < e->nbin; ++k) e->mask[k] = v;
    }
};

// A first channel whose band energies add up to 0.09 is silent: mask 0, so
// the beamformer's noise side takes the frame; 0.11 is not.
TEST(GainnetBf6Mask, QuietFrameGivesZeroMask)
{
    for (float energy : {0.09f, 0.11f}) {
        SCOPED_TRACE(energy);
        GainMask g(base(four(), "use_gccspec"));
        ASSERT_NE(g.e, nullptr);
        g.e->fft[0][g.m()->eband[5]] = {sqrtf(energy), 0}; // a band's first bin: all of it in that band
        g.fill_mask(0.7f);
        g.feed();
        float total = 0;
        for (int b = 0; b < 18; ++b) total += g.m()->Ex[b];
        EXPECT_NEAR(total, energy, 1e-6);
        EXPECT_EQ(g.m()->silent, energy < 0.1f ? 1u : 0u);
        for (int k = 1; k <= g.e->nbin - 2; ++k) EXPECT_NEAR(g.e->mask[k], energy < 0.1f ? 0.0f : 0.5f, 1e-6) << k;
    }
}

// The spatial block without use_spec2 and a mask of 1: band 0 gets w0 + 1,
// inner bands the mean of their two widths, the last w(nb-2) - 1. With
// use_spec2 and a mask of 1 a band gets 1, or 0 below 0.05 of energy.
TEST(GainnetBf6Mask, SpatialBlock)
{
    {
        GainMask g(base(four(), "use_gccspec"));
        ASSERT_NE(g.e, nullptr);
        g.fill_mask(1.0f);
        g.feed();
        const int nf = g.cfg->nb_features;
        const float *s = g.m()->feat + 2 * nf;
        EXPECT_NEAR(s[0], g.band_width(0) + 1, 1e-5);
        for (int b = 1; b < 17; ++b) EXPECT_NEAR(s[b], (g.band_width(b - 1) + g.band_width(b)) / 2.0, 1e-5) << b;
        EXPECT_NEAR(s[17], g.band_width(16) - 1, 1e-5);
    }
    GainMask g(base(four(), "use_gccspec").set("use_spec2", 1));
    ASSERT_NE(g.e, nullptr);
    const int *eb = g.m()->eband;
    g.e->fft[0][1] = {1, 0}; // band 0 (its first bin, 0, is cleared by the block)
    for (int b = 1; b < 17; ++b) g.e->fft[0][eb[b]] = {b == 7 ? 0.2f : 1.0f, 0}; // band 7: 0.04
    g.fill_mask(1.0f);
    g.feed();
    const float *s = g.m()->feat + 2 * g.cfg->nb_features;
    for (int b = 0; b < 18; ++b) {
        const bool quiet = b == 7 || b == 17; // band 17 holds no energy
        EXPECT_EQ(g.m()->Ex[b] < 0.05f, quiet) << b;
        EXPECT_FLOAT_EQ(s[b], quiet ? 0.0f : 1.0f) << b;
    }
}

// mask_only: the gain-mask block still advances both rings and the
// per-bin block still builds its features; neither touches the mask.
TEST(GainnetBf6Mask, MaskOnlyKeepsMask)
{
    const ysp_test::Pcm p = talker(90, 1600);
    for (int block : {1, 2}) {
        SCOPED_TRACE(block);
        Engine g(block == 1 ? base(four(), "use_gccspec").set("use_jmmse", 1) : per_bin().set("use_jmmse", 1));
        ASSERT_NE(g.e, nullptr);
        ASSERT_EQ(ysp_gainnet_bf6_start(g.e, 90, 0), 0);
        g.e->mask_only = 1;
        for (int h = 0; h < 10; ++h) {
            ASSERT_EQ(g.feed(p.pcm, 4, h * 160, 160), 0);
            if (block == 1) {
                EXPECT_EQ(g.e->gmask->memid, (h + 1) % 8);
                EXPECT_EQ(g.e->gmask->memid_beam, (h + 1) % 8);
            }
        }
        // The mask is the scan's: recompute it and feed the block again.
        std::vector<float> scan(g.e->mask, g.e->mask + g.e->nbin);
        if (block == 1) {
            ysp_gainnet_bf6_mask_feed(g.e, g.e->fft, g.e->mask);
        } else {
            std::vector<float> before(g.e->gmask2->feat, g.e->gmask2->feat + 477);
            zero_fft(g.e);
            ysp_gainnet_bf6_mask2_feed(g.e, g.e->fft, g.e->mask);
            EXPECT_NE(std::vector<float>(g.e->gmask2->feat, g.e->gmask2->feat + 477), before);
            // A bin with X[k] = 0 has the feature ln 0.01.
            EXPECT_FLOAT_EQ(g.e->gmask2->feat[9], logf(0.01f));
            EXPECT_FLOAT_EQ(g.e->gmask2->feat[159 + 9], logf(0.01f));
            EXPECT_EQ(g.e->gmask2->feat[2 * 159 + 9], g.e->mask[10]);
        }
        EXPECT_EQ(std::vector<float>(g.e->mask, g.e->mask + g.e->nbin), scan);
        EXPECT_EQ(g.calls, 0);
    }
}

// The per-bin features: ln(|X| + 0.01) and ln(|B| + 0.01), B the fixed
// beam, then the mask, against double precision.
TEST(GainnetBf6Mask, PerBinFeatures)
{
    Engine g(per_bin());
    ASSERT_NE(g.e, nullptr);
    ASSERT_EQ(ysp_gainnet_bf6_start(g.e, 90, 0), 0);
    g.e->mask_only = 1;
    for (int c = 0; c < 4; ++c)
        for (int k = 0; k < g.e->nbin; ++k) g.e->fft[c][k] = {(float)sin(k + c), (float)cos(3 * k - c) * 0.01f * k};
    for (int k = 0; k < g.e->nbin; ++k) g.e->mask[k] = (float)k / g.e->nbin;
    ysp_gainnet_bf6_mask2_feed(g.e, g.e->fft, g.e->mask);
    const float *f = g.e->gmask2->feat;
    for (int k = 1; k <= 159; ++k) {
        std::complex<double> x(g.e->fft[0][k].a, g.e->fft[0][k].b), b;
        for (int c = 0; c < 4; ++c)
            b += std::conj(std::complex<double>(g.e->ovec[k][c].a, g.e->ovec[k][c].b)) *
                 std::complex<double>(g.e->fft[c][k].a, g.e->fft[c][k].b);
        EXPECT_NEAR(f[k - 1], log(std::abs(x) + 0.01), 1e-5) << k;
        EXPECT_NEAR(f[159 + k - 1], log(std::abs(b) + 0.01), 2e-5 * (1 + std::abs(log(std::abs(b) + 0.01)))) << k;
        EXPECT_EQ(f[2 * 159 + k - 1], g.e->mask[k]) << k;
    }
}

// The gain-mask features of ten frames of a talker (fixed beam, then the
// first channel, each with its ring) against a float64 numpy transcription
// of the band energies, floored logarithms, cepstrum, deltas and
// variability.
TEST(GainnetBf6Mask, FeaturesMatchNumpy)
{
    const ysp_test::Pcm p = talker(60, 1600);
    Engine g(base(four(), "use_gccspec"));
    ASSERT_NE(g.e, nullptr);
    ASSERT_EQ(ysp_gainnet_bf6_start(g.e, 90, 0), 0);
    g.e->mask_only = 1;
    const int nbin = g.e->nbin, nf = g.cfg->nb_features;
    std::vector<double> spectra, feats, ovec;
    for (int k = 0; k < nbin; ++k)
        for (int c = 0; c < 4; ++c) ovec.insert(ovec.end(), {g.e->ovec[k][c].a, g.e->ovec[k][c].b});
    for (int h = 0; h < 10; ++h) {
        ASSERT_EQ(g.feed(p.pcm, 4, h * 160, 160), 0);
        for (int c = 0; c < 4; ++c)
            for (int k = 0; k < nbin; ++k) spectra.insert(spectra.end(), {g.e->fft[c][k].a, g.e->fft[c][k].b});
        feats.insert(feats.end(), g.e->gmask->feat, g.e->gmask->feat + 2 * nf);
    }
    std::vector<double> eband(g.e->gmask->eband, g.e->gmask->eband + 18);
    const std::vector<double> want = py_oracle(
        "S = a[0].reshape(10, 4, -1, 2); S = S[..., 0] + 1j * S[..., 1]\n"
        "W = a[1].reshape(-1, 4, 2); W = W[..., 0] + 1j * W[..., 1]\n"
        "eb = a[2].astype(int); nb = len(eb); nd = 6; m = 8; nbin = S.shape[2]\n"
        "dct = np.cos(np.outer(np.arange(nb) + 0.5, np.arange(nb)) * np.pi / nb); dct[:, 0] *= np.sqrt(0.5)\n"
        "def feat(X, st):\n"
        "    Ex = np.zeros(nb)\n"
        "    for b in range(nb - 1):\n"
        "        w = eb[b + 1] - eb[b]\n"
        "        for j in range(w):\n"
        "            P = abs(X[eb[b] + j]) ** 2; Ex[b] += (1 - j / w) * P; Ex[b + 1] += j / w * P\n"
        "    Ex[0] *= 2; Ex[-1] *= 2\n"
        "    Ly = np.zeros(nb); top = -2.0; fol = -2.0\n"
        "    for b in range(nb):\n"
        "        Ly[b] = max(top - 7, fol - 1.5, np.log10(Ex[b] + 0.01)); top = max(top, Ly[b]); fol = max(fol - 1.5, Ly[b])\n"
        "    F = np.zeros(nb + 2 * nd + 1); F[:nb] = np.sqrt(2.0 / nb) * (Ly @ dct); F[0] -= 12; F[1] -= 4\n"
        "    R, p = st; R[p] = F[:nb]; c0, c1, c2 = R[p], R[(p - 1) % m], R[(p - 2) % m]; st[1] = (p + 1) % m\n"
        "    F[:nd] = c0[:nd] + c1[:nd] + c2[:nd]; F[nb:nb + nd] = c0[:nd] - c2[:nd]\n"
        "    F[nb + nd:nb + 2 * nd] = c0[:nd] - 2 * c1[:nd] + c2[:nd]\n"
        "    d = ((R[:, None, :] - R[None, :, :]) ** 2).sum(axis=2); np.fill_diagonal(d, np.inf)\n"
        "    F[nb + 2 * nd] = d.min(axis=1).sum() / m - 2.1\n"
        "    return F\n"
        "beam = [np.zeros((m, nb)), 0]; chan = [np.zeros((m, nb)), 0]; out = []\n"
        "for f in range(10):\n"
        "    B = np.zeros(nbin, complex); B[1:-1] = (np.conj(W) * S[f].T).sum(axis=1)[1:-1]\n"
        "    X = S[f, 0].copy(); X[0] = 0; X[-1] = 0\n"
        "    out += [feat(B, beam), feat(X, chan)]\n"
        "out = np.concatenate(out)\n",
        {spectra, ovec, eband});
    ASSERT_EQ(want.size(), feats.size());
    for (size_t i = 0; i < feats.size(); ++i)
        EXPECT_NEAR(feats[i], want[i], 2e-4 * (1 + fabs(want[i]))) << "frame " << i / (2 * nf) << " value " << i % (2 * nf);
}

// Constant networks: the band gain spread to every bin below the last
// band's start (here 1 ... nbin - 2), capped by the suppressor's gains
// where they are lower; a per-bin mask net's constant on bins
// 1 ... nbin - 2.
TEST(GainnetBf6Mask, NetworkOutputReachesMask)
{
    const ysp_test::Pcm p = talker(90, 1600);
    struct Case {
        const char *name;
        EngineCfg cfg;
        float g;
        bool capped;
    };
    const std::vector<Case> cases = {
        {"band_gains", base(four(), "use_gccspec").set("mdl_fn", const_gainnet2(0.3f)), 0.3f, false},
        {"band_gains_capped", base(four(), "use_gccspec").set("mdl_fn", const_gainnet2(0.3f)).set("use_jmmse", 1), 0.3f, true},
        {"bin_values_mask_net", per_bin(ModelFamily::masknet, 0.25f), 0.25f, false},
        {"bin_values_capped", per_bin(ModelFamily::gainnet2, 0.995f).set("use_jmmse", 1), 0.995f, true},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        Engine g(k.cfg);
        ASSERT_NE(g.e, nullptr);
        ASSERT_EQ(ysp_gainnet_bf6_start(g.e, 90, 0), 0);
        int lower = 0;
        for (int h = 0; h < 10; ++h) {
            ASSERT_EQ(g.feed(p.pcm, 4, h * 160, 160), 0);
            for (int k2 = 1; k2 <= g.e->nbin - 2; ++k2) {
                float want = k.g;
                if (k.capped && g.e->jmmse->gain[k2] < want) {
                    want = g.e->jmmse->gain[k2];
                    ++lower;
                }
                ASSERT_NEAR(g.e->mask[k2], want, 1e-6) << "hop " << h << " bin " << k2;
            }
        }
        if (k.capped) {
            EXPECT_GT(lower, 0); // the cap was exercised
        }
        EXPECT_EQ(g.calls, 10);
    }
}

// A network of constant 1 on the sector scene with the suppressor: the
// mask is the suppressor's gains.
TEST(GainnetBf6Mask, UnitNetworkLeavesSuppressorGains)
{
    const ysp_test::Pcm p = talker(90, 1600);
    Engine g(base(four(), "use_mvdrspec").set("mdl_fn", const_gainnet2(1.0f)).set("use_jmmse", 1));
    ASSERT_NE(g.e, nullptr);
    ASSERT_EQ(ysp_gainnet_bf6_start(g.e, 90, 0), 0);
    for (int h = 0; h < 10; ++h) {
        ASSERT_EQ(g.feed(p.pcm, 4, h * 160, 160), 0);
        ASSERT_EQ(g.e->gmask->band_gain[3], 1.0f);
        for (int k = 1; k <= g.e->nbin - 2; ++k) ASSERT_EQ(g.e->mask[k], g.e->jmmse->gain[k]) << h << " " << k;
    }
}

TEST(GainnetBf6Mask, BlocksAllocateNothing)
{
    if (!alloc_count_works()) GTEST_SKIP() << "allocations are not counted in this build";
    const ysp_test::Pcm p = talker(90, 3200);
    for (int block : {1, 2}) {
        SCOPED_TRACE(block);
        Engine g(block == 1 ? base(four(), "use_gccspec").set("use_jmmse", 1) : per_bin().set("use_jmmse", 1));
        ASSERT_NE(g.e, nullptr);
        ASSERT_EQ(ysp_gainnet_bf6_start(g.e, 90, 0), 0);
        EXPECT_EQ(allocs_after_warmup(g, p, 400), 0);
    }
}

} // namespace

} // namespace gainnet_bf6_mask_test
