#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "tests/ysp/engines/vboxebf3_echo_fixture.h"

namespace vboxebf3_postfilter_test {

namespace {

using namespace vb3echo;

/* One post-filter call on the engine's out and echo. */
void feed(Engine &en, const Spectrum &out, const Spectrum &echo, int sp_sil, float gbias, int has_aec)
{
    memcpy(en.e->out, out.data(), sizeof(ysp_complex_t) * out.size());
    memcpy(en.e->echo, echo.data(), sizeof(ysp_complex_t) * echo.size());
    ysp_vboxebf3_edra_feed(en.e, en.e->out, en.e->echo, sp_sil, gbias, has_aec);
}

/* The AGC map of a model output g, in double. */
double agc_map(double g, double lo, double hi, double a2, double a, double b)
{
    g = std::min(std::max(g, lo), hi);
    return a2 * (b - log(1.0 / g - 1.0)) / a;
}

/* The last bin lies past the bands: bins 0 ... nbin - 2 carry the band gain. */
void expect_bins(const float *v, int nbin, double want, double tol, const char *what)
{
    for (int k = 1; k < nbin - 1; ++k) ASSERT_NEAR(v[k], want, tol) << what << " bin " << k;
}

/* Which model gives the band gains: the echo model (0.25) while the
 * reference plays, the denoise model (0.75) while it is silent, the echo
 * model again when there is no denoise model. */
TEST(Vboxebf3Postfilter, ModelByReferenceState)
{
    struct Case {
        int sp_sil;
        bool denoise;
        float band;
    };
    for (const Case &c : {Case{0, true, 0.25f}, Case{1, true, 0.75f}, Case{0, false, 0.25f}, Case{1, false, 0.25f}}) {
        SCOPED_TRACE(testing::Message() << "sp_sil " << c.sp_sil << (c.denoise ? " with" : " without") << " denoise");
        EngineSetup s;
        s.denoise_g = c.denoise ? 0.75f : 0.0f;
        s.extra = kv("use_jmmse", 0);
        Engine en(s);
        ASSERT_NE(en.e, nullptr);
        std::mt19937 rng(1);
        const int nbin = en.e->nbin;
        for (int t = 0; t < 3; ++t) feed(en, noise(nbin, rng, 100), noise(nbin, rng, 30), c.sp_sil, 0.0f, 1);
        for (int b = 0; b < kBands; ++b) EXPECT_NEAR(en.d()->band_gain[b], c.band, 1e-6) << b;
        expect_bins(en.d()->bin_gain, nbin, c.band, 1e-6, "mask");
        expect_bins(en.d()->bin_gain_raw, nbin, c.band, 1e-6, "raw mask");
    }
}

/* The sigmoid inversion: 0.9 with the default map is (2.94 - ln(1/0.9 - 1))
 * / 5.88, about 0.874; outputs past g_min and g_max are clamped first and the
 * result to [0, 1]. */
TEST(Vboxebf3Postfilter, SigmoidInversion)
{
    struct Case {
        float g;
        std::string keys;
        double want;
    };
    const double at09 = (2.94 - log(1.0 / 0.9 - 1.0)) / 5.88;
    EXPECT_NEAR(at09, 0.874, 5e-4);
    const double clamp_lo = std::max((2.94 - log(1.0 / 0.3 - 1.0)) / 5.88, 0.0);
    for (const Case &c : {Case{0.9f, "", at09}, Case{0.99f, kv("g_max", 0.9), at09},
                          Case{0.1f, kv("g_min", 0.3), clamp_lo}, Case{0.9f, kv("g_b", 10), 1.0},
                          Case{0.2f, kv("g_b", -3), 0.0}}) {
        SCOPED_TRACE(testing::Message() << c.g << " " << c.keys);
        EngineSetup s;
        s.aec_g = c.g;
        s.extra = kv("use_gsigmoid", 1) + c.keys;
        Engine en(s);
        ASSERT_NE(en.e, nullptr);
        std::mt19937 rng(1);
        feed(en, noise(en.e->nbin, rng, 100), noise(en.e->nbin, rng, 30), 0, 0.0f, 1);
        for (int b = 0; b < kBands; ++b) EXPECT_NEAR(en.d()->band_gain[b], c.want, 2e-6) << b;
    }
}

/* The AGC map uses (agc_a, agc_b) while the reference is silent and
 * (eagc_a, eagc_b) while it plays, scaled by agc_a2 with no upper bound; a
 * value below 0 gives way to the band's suppression gain. */
TEST(Vboxebf3Postfilter, AgcMapByReferenceState)
{
    struct Case {
        int sp_sil;
        float agc_g;
        double agc_b, eagc_b;
    };
    const double a2 = 3.0;
    for (const Case &c : {Case{1, 0.5f, 6.9, 2.0}, Case{0, 0.5f, 6.9, 2.0}, Case{1, 0.05f, 0.0, 6.9},
                          Case{0, 0.05f, 6.9, 0.0}, Case{0, 0.9f, 6.9, 6.9}}) {
        SCOPED_TRACE(testing::Message() << c.sp_sil << " " << c.agc_g << " " << c.agc_b << " " << c.eagc_b);
        EngineSetup s;
        s.agc_g = c.agc_g;
        s.extra = kv("use_jmmse", 0) + kv("agc_a2", a2) + kv("agc_b", c.agc_b) + kv("eagc_a", 0.5) + kv("eagc_b", c.eagc_b);
        Engine en(s);
        ASSERT_NE(en.e, nullptr);
        std::mt19937 rng(1);
        feed(en, noise(en.e->nbin, rng, 100), noise(en.e->nbin, rng, 30), c.sp_sil, 0.0f, 1);
        double y = c.sp_sil ? agc_map(c.agc_g, 0.05, 0.95, a2, 0.69, c.agc_b) : agc_map(c.agc_g, 0.05, 0.95, a2, 0.5, c.eagc_b);
        if (y < 0) y = 0.25;
        for (int b = 0; b < kBands; ++b) EXPECT_NEAR(en.d()->agc_band_gain[b], y, 2e-5 * std::max(y, 1.0)) << b;
        // No bias, no suppressor: the AGC gains divided by the mask, at least 1.
        expect_bins(en.d()->agc_bin_gain, en.e->nbin, std::max(y / 0.25, 1.0), 1e-4 * std::max(y / 0.25, 1.0), "agc");
    }
}

/* A gain may fall by at most its alpha a frame: the band gain by ralpha in
 * both states, the AGC gain by ralpha2 while the reference is silent and by
 * echo_ralpha2 while it plays. The sigmoid map g_a 1, g_b 0 turns the echo
 * model's 0.9 into 1 and the denoise model's 0.1 into 0. */
TEST(Vboxebf3Postfilter, DecayLimits)
{
    struct Case {
        int first, second; // sp_sil of the two frames
        double agc_alpha;
    };
    // agc_b / eagc_b make the AGC value 8 in the first frame's state and 1 in the second's.
    for (const Case &c : {Case{0, 1, 0.5}, Case{1, 0, 0.25}}) {
        SCOPED_TRACE(c.first);
        EngineSetup s;
        s.aec_g = 0.9f;
        s.denoise_g = 0.1f;
        s.agc_g = 0.5f;
        const double hi = 8, lo = 1;
        s.extra = kv("use_gsigmoid", 1) + kv("g_a", 1) + kv("g_b", 0) + kv("ralpha", 0.6) + kv("ralpha2", 0.5) +
                  kv("echo_ralpha2", 0.25) + kv("agc_a", 1) + kv("eagc_a", 1) + kv("agc_b", c.first ? hi : lo) +
                  kv("eagc_b", c.first ? lo : hi);
        Engine en(s);
        ASSERT_NE(en.e, nullptr);
        std::mt19937 rng(1);
        const int nbin = en.e->nbin;
        feed(en, noise(nbin, rng, 100), noise(nbin, rng, 30), c.first, 0.0f, 1);
        const double band1 = c.first ? 0.0 : 1.0;
        for (int b = 0; b < kBands; ++b) {
            ASSERT_NEAR(en.d()->band_gain[b], band1, 1e-6);
            ASSERT_NEAR(en.d()->agc_band_gain[b], hi, 1e-5);
        }
        feed(en, noise(nbin, rng, 100), noise(nbin, rng, 30), c.second, 0.0f, 1);
        const double band2 = c.first ? 1.0 : 0.6; // a rise is taken at once, a fall by ralpha
        for (int b = 0; b < kBands; ++b) {
            ASSERT_NEAR(en.d()->band_gain[b], band2, 1e-6);
            ASSERT_NEAR(en.d()->agc_band_gain[b], std::max(lo, c.agc_alpha * hi), 1e-5);
        }
        expect_bins(en.d()->bin_gain_raw, nbin, band2, 1e-6, "mask");
    }
}

/* The bias and limit rules on bins 1 ... nbin - 2, with the suppressor's
 * gains J of the frame read back, the echo model giving 0.5 and the AGC
 * model (when loaded) 4 with agc_a 1, agc_b and eagc_b 4 - ln(1). Bins 0
 * and nbin - 1 keep the interpolated mask. */
TEST(Vboxebf3Postfilter, BiasAndLimitRules)
{
    struct Case {
        const char *name;
        int sp_sil, has_aec;
        bool jmmse, agc;
        float gbias, gbias_e;
    };
    const Case cases[] = {
        {"bias while the reference is silent", 1, 1, true, true, 0.2f, 0.0f},
        {"echo bias while it plays", 0, 1, true, true, 0.2f, 0.3f},
        {"no echo bias: suppressor and AGC", 0, 1, true, true, 0.2f, 0.0f},
        {"suppressor alone", 1, 1, true, false, 0.0f, 0.0f},
        {"AGC alone", 1, 1, false, true, 0.0f, 0.0f},
        {"suppressor ignored without echo filters", 1, 0, true, true, 0.0f, 0.0f},
        {"neither", 0, 1, false, false, 0.0f, 0.0f},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EngineSetup s;
        s.aec_g = 0.5f;
        s.agc_g = c.agc ? 0.5f : 0.0f;
        s.extra = kv("use_jmmse", c.jmmse) + kv("gbias_e", c.gbias_e) + kv("agc_a", 1) + kv("agc_b", 4) +
                  kv("eagc_a", 1) + kv("eagc_b", 4);
        Engine en(s);
        ASSERT_NE(en.e, nullptr);
        ASSERT_EQ(en.d()->jmmse != nullptr, c.jmmse);
        const int nbin = en.e->nbin;
        std::mt19937 rng(3);
        // Noise, then tones in every eighth bin: the suppressor keeps the
        // tones and cuts the rest, so J lies on both sides of the mask.
        std::vector<float> before;
        for (int t = 0; t < 30; ++t) {
            Spectrum out = noise(nbin, rng, 30), echo = noise(nbin, rng, 10);
            if (t == 29)
                for (int k = 3; k < nbin; k += 8) out[k].a += 3e4f;
            if (c.jmmse) before.assign(en.d()->jmmse->gain, en.d()->jmmse->gain + nbin);
            feed(en, out, echo, c.sp_sil, c.gbias, c.has_aec);
        }
        const float *J = c.jmmse ? en.d()->jmmse->gain : nullptr;
        if (c.jmmse && !c.has_aec) {
            // Without echo filters the suppressor is not run at all.
            EXPECT_TRUE(std::equal(before.begin(), before.end(), J));
        }
        const float add = c.sp_sil ? c.gbias : c.gbias_e;
        int capped = 0, kept = 0;
        for (int k = 1; k < nbin - 1; ++k) {
            double g = 0.5, a = c.agc ? 4.0 : 0.0;
            if (add > 0) {
                g = std::min(g + add, 1.0);
                if (c.agc) a = std::max(a / (g + 1e-6), 1.0);
            } else if (c.jmmse && c.has_aec) {
                if (c.agc) a /= g;
                if (g > J[k]) {
                    a = a * J[k] / g;
                    g = J[k];
                    ++capped;
                } else {
                    ++kept;
                }
                if (c.agc) a = std::max(a, 1.0);
            } else if (c.agc) {
                a = std::max(a / g, 1.0);
            }
            ASSERT_NEAR(en.d()->bin_gain[k], g, 1e-6) << k;
            ASSERT_NEAR(en.d()->agc_bin_gain[k], a, 1e-5 * std::max(a, 1.0)) << k;
        }
        EXPECT_NEAR(en.d()->bin_gain[0], en.d()->bin_gain_raw[0], 0.0);
        EXPECT_NEAR(en.d()->bin_gain[nbin - 1], en.d()->bin_gain_raw[nbin - 1], 0.0);
        if (c.jmmse && c.has_aec && add <= 0) {
            EXPECT_GT(capped, 0);
            EXPECT_GT(kept, 0);
        }
    }
}

/* A mask at or below g_minthresh takes an AGC gain of 1 instead of a
 * division. */
TEST(Vboxebf3Postfilter, AgcGainAtTheMaskFloor)
{
    EngineSetup s;
    s.aec_g = 0.3f;
    s.agc_g = 0.5f;
    s.extra = kv("use_jmmse", 0) + kv("g_minthresh", 0.35);
    Engine en(s);
    ASSERT_NE(en.e, nullptr);
    std::mt19937 rng(1);
    feed(en, noise(en.e->nbin, rng, 100), noise(en.e->nbin, rng, 30), 1, 0.0f, 1);
    expect_bins(en.d()->agc_bin_gain, en.e->nbin, 1.0, 0.0, "agc");
}

/* gf_mask_cnt 3: a frame whose mean band gain reaches gf_mask_thresh puts
 * gbias2 in force for it and the two frames after it; gf_mask_thresh -1
 * never switches. The denoise model (0.75) runs on the first frame; hiding
 * it lets the echo model (0.25) run on the others. */
TEST(Vboxebf3Postfilter, BiasSwitchHold)
{
    struct Case {
        double thresh;
        std::vector<double> mask; // bins 1 ... nbin - 2, frame by frame
        std::vector<int> count;
    };
    const double b = 0.1, b2 = 0.5;
    const Case cases[] = {
        {0.5, {1.0, 0.75, 0.75, 0.35, 0.35}, {3, 2, 1, 0, 0}},
        {-1, {0.85, 0.35, 0.35, 0.35, 0.35}, {0, 0, 0, 0, 0}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.thresh);
        EngineSetup s;
        s.denoise_g = 0.75f;
        s.extra = kv("gf_mask_thresh", c.thresh) + kv("gf_mask_cnt", 3) + kv("gbias2", b2);
        Engine en(s);
        ASSERT_NE(en.e, nullptr);
        ysp_gainnet7_t *denoise = en.d()->denoise_gainnet;
        std::mt19937 rng(1);
        for (size_t t = 0; t < c.mask.size(); ++t) {
            en.d()->denoise_gainnet = t == 0 ? denoise : nullptr;
            feed(en, noise(en.e->nbin, rng, 100), noise(en.e->nbin, rng, 30), 1, (float)b, 1);
            expect_bins(en.d()->bin_gain, en.e->nbin, c.mask[t], 1e-6, "mask");
            EXPECT_EQ(en.e->gf_mask_count, c.count[t]) << t;
        }
        en.d()->denoise_gainnet = denoise;
    }
}

/* Reference silent and noise suppression disabled (a gbias of 1 from the
 * stage): bins 1 ... nbin - 2 of the mask are 1 and the AGC gains
 * max(agc / (1 + 1e-6), 1). */
TEST(Vboxebf3Postfilter, DenoiseDisabledWhileSilent)
{
    EngineSetup s;
    s.nmic = 2;
    s.denoise_g = 0.3f;
    s.agc_g = 0.6f;
    Engine en(s);
    ASSERT_NE(en.e, nullptr);
    ysp_vboxebf3_t *e = en.e;
    e->denoise_enable = 0;
    e->sp_sil = 1;
    std::mt19937 rng(4);
    for (int t = 0; t < 3; ++t) {
        for (int i = 0; i < 2; ++i) {
            Spectrum m = noise(e->nbin, rng, 100);
            memcpy(e->fft[i], m.data(), sizeof(ysp_complex_t) * e->nbin);
        }
        Spectrum r = noise(e->nbin, rng, 100);
        memcpy(e->fft_sp[0], r.data(), sizeof(ysp_complex_t) * e->nbin);
        ysp_vboxebf3_feed_edra(e, e->fft, e->fft_sp);
    }
    const double agc = agc_map(0.6, 0.05, 0.95, 1.0, 0.69, 6.9);
    expect_bins(en.d()->bin_gain, e->nbin, 1.0, 0.0, "mask");
    expect_bins(en.d()->agc_bin_gain, e->nbin, std::max(agc / (1 + 1e-6), 1.0), 2e-5 * agc, "agc");
    expect_bins(en.d()->bin_gain_raw, e->nbin, 0.3, 1e-6, "raw mask");
}

/* The feature history, featm_lm - 1 echo-cancelled frames then featsp_lm
 * echo-estimate frames, newest first in each part, and the row the echo
 * model saw, against extractors fed the same spectra (the echo as the
 * post-filter clamped it). */
TEST(Vboxebf3Postfilter, FeatureHistory)
{
    struct Case {
        int featm, featsp;
    };
    for (const Case &c : {Case{2, 1}, Case{3, 2}, Case{1, 3}, Case{1, 1}}) {
        SCOPED_TRACE(testing::Message() << c.featm << " " << c.featsp);
        EngineSetup s;
        s.featm_lm = c.featm;
        s.featsp_lm = c.featsp;
        Engine en(s);
        ASSERT_NE(en.e, nullptr);
        const int rows = c.featm + c.featsp - 1;
        if (rows < 2) {
            EXPECT_EQ(en.d()->feat_hist, nullptr);
        } else {
            ASSERT_NE(en.d()->feat_hist, nullptr);
        }
        ysp_bankfeat_t *fo = ysp_bankfeat_new(&en.cfg->bankfeat), *fe = ysp_bankfeat_new(&en.cfg->bankfeat);
        std::vector<std::vector<float>> out_feat, echo_feat; // newest last
        std::mt19937 rng(8);
        for (int t = 0; t < 4; ++t) {
            Spectrum out = noise(en.e->nbin, rng, 100), echo = noise(en.e->nbin, rng, 60);
            feed(en, out, echo, 0, 0.0f, 1);
            ysp_bankfeat_flush_frame_features(fo, out.data());
            ysp_bankfeat_flush_frame_features(fe, en.e->echo);
            out_feat.emplace_back(fo->features, fo->features + kFeat);
            echo_feat.emplace_back(fe->features, fe->features + kFeat);
        }
        // The echo model's row of the last frame: its features, then the
        // previous echo-cancelled frames and the echo-estimate frames up to
        // the current one (the echo estimate's alone without a history).
        std::vector<float> row = out_feat[3];
        for (int age = 1; age < c.featm; ++age) row.insert(row.end(), out_feat[3 - age].begin(), out_feat[3 - age].end());
        for (int age = 0; age < c.featsp; ++age)
            row.insert(row.end(), echo_feat[3 - age].begin(), echo_feat[3 - age].end());
        const ysp_strbuf_t *fed = en.d()->aec_gainnet->frame;
        ASSERT_EQ(fed->pos, (int)(row.size() * sizeof(float)));
        EXPECT_EQ(memcmp(fed->data, row.data(), row.size() * sizeof(float)), 0);
        const float *h = en.d()->feat_hist;
        for (int r = 0; r < rows && h; ++r) {
            const bool echo_row = r >= c.featm - 1;
            const int age = echo_row ? r - (c.featm - 1) : r;
            const std::vector<float> &want = (echo_row ? echo_feat : out_feat)[3 - age];
            for (int i = 0; i < kFeat; ++i) ASSERT_EQ(h[r * kFeat + i], want[i]) << "row " << r << " feature " << i;
        }
        ysp_bankfeat_delete(fo);
        ysp_bankfeat_delete(fe);
    }
}

/* The suppressor reference learns from the echo power PY (|out conj(y)|^2 =
 * PE PY): a suppressor fed that power in double matches the one inside. */
TEST(Vboxebf3Postfilter, SuppressorSeesTheEchoPower)
{
    EngineSetup s;
    Engine en(s);
    ASSERT_NE(en.e, nullptr);
    ASSERT_NE(en.d()->jmmse, nullptr);
    const int nbin = en.e->nbin;
    ysp_jmmse_t *twin = ysp_jmmse_new(&en.cfg->jmmse);
    ASSERT_NE(twin, nullptr);
    std::mt19937 rng(6);
    std::vector<float> pw(nbin);
    for (int t = 0; t < 12; ++t) {
        Spectrum out = noise(nbin, rng, 100), echo = noise(nbin, rng, t < 6 ? 20.0f : 300.0f);
        for (int k = 0; k < nbin; ++k) {
            const double pe = (double)out[k].a * out[k].a + (double)out[k].b * out[k].b;
            const double py = (double)echo[k].a * echo[k].a + (double)echo[k].b * echo[k].b;
            pw[k] = (float)(py * pe * py / (pe * py + 1e-9));
        }
        Spectrum x = out;
        ysp_jmmse_flush_mask(twin, x.data(), pw.data());
        feed(en, out, echo, 0, 0.0f, 1);
        // The residual is only read.
        EXPECT_EQ(memcmp(en.e->out, out.data(), sizeof(ysp_complex_t) * nbin), 0);
    }
    for (int k = 1; k < nbin - 1; ++k) EXPECT_NEAR(en.d()->jmmse->gain[k], twin->gain[k], 1e-4) << k;
    ysp_jmmse_delete(twin);
}

/* A time band ending at 9000 Hz lies past the last bin at 16 kHz; the
 * smoothed mask stays inside its row (the sanitizers watch) and equals the
 * newest mask where that is the largest of the history. */
TEST(Vboxebf3Postfilter, MaskBandPastTheLastBin)
{
    EngineSetup s;
    s.extra = kv("use_jmmse", 0) + kv("n_mask_mu", 3) + kv("mu_mask_s", 0) + kv("mu_mask_e", 9000);
    Engine en(s);
    ASSERT_NE(en.e, nullptr);
    ASSERT_GT(en.cfg->mu_mask_e, en.e->nbin);
    std::mt19937 rng(1);
    for (int t = 0; t < 4; ++t) feed(en, noise(en.e->nbin, rng, 100), noise(en.e->nbin, rng, 30), 0, 0.0f, 1);
    for (int k = 0; k < en.e->nbin; ++k) EXPECT_EQ(en.e->mask_mu[k], en.d()->bin_gain[k]) << k;
}

} // namespace

} // namespace vboxebf3_postfilter_test
