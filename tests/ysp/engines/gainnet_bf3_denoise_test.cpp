/*
 * Tests the denoise step of a gain-net engine one spectrum at a time, with nets that answer a
 * constant, so the expected gains can be worked out by hand. A Block loads a configuration with
 * its models and runs init on it; the tests then feed it spectra, usually made by frames(), and
 * read the gains straight from the block's fields. Nothing may be fed until init has returned 0.
 * With the suppressor on, a feed rewrites the caller's spectrum, so a test that needs the raw
 * values copies them first. The later tests cover what init and the separate check refuse, then
 * reset and allocation.
 */
#include "ysp/engines/gainnet_bf3_denoise.h"

#include <gtest/gtest.h>
#include <math.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "tests/support/alloc_count.h"
#include "tests/ysp/engines/gainnet_bf3_fixture.h"

namespace gainnet_bf3_denoise_test {

namespace {

using namespace ysptest;
using namespace bf3test;
using Spectrum = std::vector<ysp_complex_t>;

/* wins 512 with 16 bands: 257 bins, 25 features. */
constexpr int kWins = 512, kBins = kWins / 2 + 1, kBands = 16, kFeat = 25;

// The bankfeat section has to be there: InitRefusals loads the same wins without it, and init then
// refuses over the bankfeat wins.
EngineCfg base()
{
    return EngineCfg().set("wins", kWins).section("bankfeat", EngineCfg().set("nb_bands", kBands).set("nb_delta_ceps", 4));
}

std::string g7(float g, int width = kFeat) { return model(ModelFamily::gainnet7, width, 0, kBands, g); }
// The AGC net takes the features followed by the band gains, 25 + 16 = 41 values a row;
// CreationChecks passes kFeat alone to provoke the refusal.
std::string agc(float g, int width = kFeat + kBands) { return model(ModelFamily::gainnet, width, 0, kBands, g); }
// lm counts the current frame too, so the second width holds lm - 1 earlier ones: lm 4 gives 25 +
// 75 = 100 inputs, lm 1 gives no second part at all.
std::string g2(int lm, float g = 0.5f) { return model(ModelFamily::gainnet2, kFeat, (lm - 1) * kFeat, kBands, g); }
std::string g4(int xv, float g = 0.5f) { return model(ModelFamily::gainnet4, kFeat, xv, kBands, g); }

/* A loaded configuration and the block built on it. */
struct Block {
    // Must outlive d, which is initialised from it. The destructor's body cleans d before the
    // members are destroyed, so the configuration is still there at that point.
    CfgPtr cfg;
    ysp_gainnet_bf3_denoise_t d{};
    // Stays -1 when the configuration does not load, so a test's check for 0 covers a failed load
    // as well as a refused init.
    int init = -1;

    // Failures are left in cfg and init for the test to assert on, because gtest's fatal
    // assertions cannot be used in a constructor.
    Block(const EngineCfg &e, const std::string &denoise, const std::string &agc_model = "")
    {
        std::vector<NamedModel> m;
        // The key is set only when there are model bytes, so leaving a model out gives a
        // configuration that does not name it.
        if (!denoise.empty()) m.push_back({"mdl_fn", "d.bin", denoise});
        if (!agc_model.empty()) m.push_back({"agcmdl_fn", "a.bin", agc_model});
        cfg = load(e, Path::text, m);
        if (cfg) init = ysp_gainnet_bf3_denoise_init(&d, cfg.get());
    }
    ~Block()
    {
        // After a refused init there is nothing to clean; InitRefusals holds init to that.
        if (init == 0) ysp_gainnet_bf3_denoise_clean(&d);
    }
    // A copy would share d's pointers, and both destructors would clean them.
    Block(const Block &) = delete;
    Block &operator=(const Block &) = delete;
};

/* Noise, with strong tones in every sixteenth bin from frame onset on:
 * once the suppressor has learnt the noise, it keeps the new tones and
 * cuts the rest. */
std::vector<Spectrum> frames(int n, unsigned seed = 3, int onset = 0)
{
    std::mt19937 rng(seed);
    std::normal_distribution<float> noise(0.0f, 300.0f);
    std::vector<Spectrum> out(n, Spectrum(kBins));
    for (int t = 0; t < n; ++t)
        for (int k = 0; k < kBins; ++k) {
            // Both parts are drawn for every bin whatever onset is, so two calls with the same
            // seed give the same noise and differ only in where the tones start.
            out[t][k] = {noise(rng), noise(rng)};
            // Bins 5, 21, ... 245, sixteen in all. The tone is a thousand times the noise's
            // deviation of 300, and with onset 0 it is present from the first frame.
            if (k % 16 == 5 && t >= onset) out[t][k].a += 3e5f;
        }
    return out;
}

/* The map of the net outputs, in double. */
double unsquash(double g, double lo, double hi, double a, double b)
{
    // Without the limits a g of 0 would divide by zero and a g of 1 would take the logarithm of 0.
    g = std::min(std::max(g, lo), hi);
    // Solves g = 1 / (1 + exp(b - a * x)) for x. With a 5.88 and b 2.94, g 0.3 gives log(2.333) =
    // 0.847, less 2.94 is -2.093, and over -5.88 that is 0.356.
    return (log(1.0 / g - 1.0) - b) * (-1.0 / a);
}

// Compares both maps with unsquash() after a single frame. One frame is enough because a rising
// gain is taken at once; only a fall is smoothed, as ReleaseByRalpha shows.
TEST(GainnetBf3Denoise, SigmoidAndAgcMaps)
{
    struct Case {
        float g, agc_g;
        double band, agc_band; // after the first frame, rounded
    };
    const Case cases[] = {
        {0.05f, 0.05f, 0.0, 5.73}, {0.3f, 0.5f, 0.356, 10.0}, {0.5f, 0.95f, 0.5, 14.27}, {0.95f, 0.5f, 1.0, 10.0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.g);
        Block b(EngineCfg(base()).set("use_gsigmoid", 1), g7(c.g), agc(c.agc_g));
        ASSERT_EQ(b.init, 0);
        Spectrum s = frames(1)[0];
        ysp_gainnet_bf3_denoise_feed(&b.d, s.data());
        // The denoise gain is also held to 0 ... 1, which matters at both ends: 0.05 maps to about
        // -0.0008 and 0.95 to about 1.0007. The AGC value has no such upper limit and reaches
        // 14.27.
        const double band = std::min(std::max(unsquash(c.g, 0.05, 0.95, 5.88, 2.94), 0.0), 1.0);
        double agc_band = unsquash(c.agc_g, 0.05, 0.95, 0.69, 6.9);
        // Holds unsquash() itself to the rounded values in the table, so that a mistake in the
        // helper cannot hide the same mistake in the engine.
        EXPECT_NEAR(band, c.band, 5e-4);
        EXPECT_NEAR(agc_band, c.agc_band, 5e-3);
        if (agc_band < 0) agc_band = band;
        for (int k = 0; k < kBands; ++k) {
            EXPECT_NEAR(b.d.band_gain[k], band, 2e-5);
            EXPECT_NEAR(b.d.agc_band_gain[k], agc_band, 2e-4);
        }
        // Constant bands give constant bins; the last bin is past the bands.
        const double agc_bin = band <= 1e-6 ? 1.0 : std::max(agc_band / band, 1.0);
        for (int k = 1; k < kBins - 1; ++k) {
            ASSERT_NEAR(b.d.bin_gain[k], band, 2e-5) << k;
            // The AGC bin gain is a ratio to the denoise gain, 10 / 0.356 = 28.1 in the second
            // case, so the tolerance grows with it.
            ASSERT_NEAR(b.d.agc_bin_gain[k], agc_bin, 2e-4 * agc_bin) << k;
        }
        EXPECT_EQ(b.d.bin_gain[kBins - 1], 0.0f);
    }
}

/* A net output falling from 0.9 to 0.1 is released by ralpha a frame;
 * without an AGC model the AGC gains stay zero. */
TEST(GainnetBf3Denoise, ReleaseByRalpha)
{
    Block b(base(), g7(0.9f));
    ASSERT_EQ(b.init, 0);
    // Loaded only for its gainnet7 configuration, from which the replacement net is made. The item
    // name can be blank because the text path does not use it.
    CfgPtr low = load(base(), Path::text, {{"mdl_fn", "", g7(0.1f)}});
    ASSERT_NE(low, nullptr);
    std::vector<Spectrum> in = frames(4);
    // Each step is 0.6 of the one before: 0.9, 0.54, 0.324, 0.1944. All of them are still above
    // the net's new 0.1, so the release alone decides the gain in these frames.
    const float want[] = {0.9f, 0.54f, 0.324f, 0.1944f};
    for (int t = 0; t < 4; ++t) {
        if (t == 1) {
            // The same block, its net now answering 0.1.
            ysp_gainnet7_delete(b.d.gainnet7);
            b.d.gainnet7 = ysp_gainnet7_new(low->gainnet7_cfg);
            // The new net has no listener yet. Without this its answers would not reach the block,
            // and the gains would not follow them.
            ysp_gainnet7_set_notify(b.d.gainnet7, &b.d, ysp_gainnet_bf3_denoise_on_gainnet);
        }
        ysp_gainnet_bf3_denoise_feed(&b.d, in[t].data());
        for (int k = 0; k < kBands; ++k) EXPECT_NEAR(b.d.band_gain[k], want[t], 1e-6) << t;
        for (int k = 1; k < kBins - 1; ++k) ASSERT_NEAR(b.d.bin_gain[k], want[t], 1e-6) << t << " " << k;
        for (int k = 0; k < kBins; ++k) ASSERT_EQ(b.d.agc_bin_gain[k], 0.0f);
    }
}

/* A mapped AGC value below zero takes the band's denoise gain. */
TEST(GainnetBf3Denoise, NegativeAgcValueTakesTheDenoiseGain)
{
    // With agc_b 0 the answer 0.05 maps to log(19) / -0.69, about -4.27. The band then takes the
    // denoise gain 0.7, and the bin ratio 0.7 / 0.7 is 1.
    Block b(EngineCfg(base()).set("agc_b", 0), g7(0.7f), agc(0.05f));
    ASSERT_EQ(b.init, 0);
    for (Spectrum &s : frames(3)) {
        ysp_gainnet_bf3_denoise_feed(&b.d, s.data());
        for (int k = 0; k < kBands; ++k) EXPECT_NEAR(b.d.agc_band_gain[k], 0.7f, 1e-6);
        for (int k = 1; k < kBins - 1; ++k) ASSERT_NEAR(b.d.agc_bin_gain[k], 1.0f, 1e-6);
    }
}

/* agc_a 1, agc_b 2 and an AGC net answering 0.5: AGC band gain 2. */
EngineCfg agc_two(EngineCfg e)
{
    // At 0.5 the logarithm is log(1) = 0, so the map reduces to agc_b / agc_a = 2.
    return e.set("agc_a", 1).set("agc_b", 2);
}

/* The bias goes in twice around the AGC division; the suppressor is not
 * consulted. */
TEST(GainnetBf3Denoise, BiasAroundTheAgcDivision)
{
    struct Case {
        float g, bin, agc;
    };
    // With bias 0.2, a gain of 0.5 becomes 0.7, divides the AGC gain 2 and then becomes 0.9. The
    // sum is capped at 1 both times: 0.9 divides as 1, not 1.1. For 0.1 the steps are 0.3 and 0.5.
    // The extra 1e-6 in the divisors is part of the expected division.
    const Case cases[] = {{0.5f, 0.9f, 2.0f / 0.700001f}, {0.9f, 1.0f, 2.0f / 1.000001f}, {0.1f, 0.5f, 2.0f / 0.300001f}};
    for (int jmmse = 0; jmmse < 2; ++jmmse)
        for (const Case &c : cases) {
            SCOPED_TRACE(std::to_string(c.g) + (jmmse ? " with the suppressor" : ""));
            // The expected values are the same for both settings of use_jmmse: with a bias set,
            // the suppressor's gains must not lower the mask.
            Block b(agc_two(EngineCfg(base()).set("gbias", 0.2).set("use_jmmse", jmmse)), g7(c.g), agc(0.5f));
            ASSERT_EQ(b.init, 0);
            for (Spectrum &s : frames(3)) ysp_gainnet_bf3_denoise_feed(&b.d, s.data());
            for (int k = 1; k < kBins - 1; ++k) {
                ASSERT_NEAR(b.d.bin_gain[k], c.bin, 1e-6) << k;
                ASSERT_NEAR(b.d.agc_bin_gain[k], c.agc, 1e-5) << k;
            }
        }
}

/* The suppressor's cap and the AGC ratios, bin by bin, against the
 * suppressor's own gains of the frame. The configuration has no "jmmse"
 * section: the suppressor still spans the engine's bins. */
TEST(GainnetBf3Denoise, SuppressorAndAgcCases)
{
    struct Case {
        int jmmse, agc;
        float minthresh;
    };
    // A g_minthresh of 0.9 lies above the net's 0.8, so the AGC ratio must fall back to 1 instead
    // of 2 / 0.8 = 2.5.
    const Case cases[] = {{1, 1, 1e-6f}, {1, 0, 1e-6f}, {0, 1, 1e-6f}, {0, 0, 1e-6f}, {0, 1, 0.9f}, {1, 1, 0.9f}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.jmmse) + " " + std::to_string(c.agc) + " " + std::to_string(c.minthresh));
        Block b(agc_two(EngineCfg(base()).set("use_jmmse", c.jmmse).set("g_minthresh", c.minthresh)), g7(0.8f),
                c.agc ? agc(0.5f) : "");
        ASSERT_EQ(b.init, 0);
        ASSERT_EQ(b.d.jmmse != nullptr, c.jmmse == 1);
        if (c.jmmse) {
            ASSERT_EQ(b.cfg->jmmse.step, kBins - 1);
        }
        // Tones in the last frame only: kept there, the noise cut.
        std::vector<Spectrum> in = frames(40, 3, 39);
        // The first 39 frames are noise alone, from which the suppressor learns. Its gains are
        // read after the last feed, so they belong to the frame with the tones.
        for (Spectrum &s : in) ysp_gainnet_bf3_denoise_feed(&b.d, s.data());
        int capped = 0, kept = 0;
        for (int k = 1; k < kBins - 1; ++k) {
            double g = 0.8, a = c.agc ? 2.0 : 0.0;
            if (c.agc) a = g <= c.minthresh ? 1.0 : a / g;
            if (c.jmmse) {
                double m = b.d.jmmse->gain[k];
                if (m < g) {
                    // Must come before g is overwritten, since it needs the uncapped gain. With m
                    // 0.6 the ratio 2.5 becomes 1.875; with m 0.2 it becomes 0.625, which the
                    // floor below lifts to 1.
                    a *= m / g;
                    g = m;
                    ++capped;
                } else {
                    ++kept;
                }
            }
            // The floor applies only with an AGC model; without one the expected value stays 0.
            if (c.agc) a = std::max(a, 1.0);
            ASSERT_NEAR(b.d.bin_gain[k], g, 1e-6) << k;
            // Without an AGC model the tolerance is 0 as well, so the gain must then be exactly
            // zero.
            ASSERT_NEAR(b.d.agc_bin_gain[k], a, 1e-5 * a) << k;
        }
        if (c.jmmse) {
            // Both branches have to occur in the frame, otherwise the loop would have tested only
            // one of the two rules.
            EXPECT_GT(capped, 0);
            EXPECT_GT(kept, 0);
        }
    }
}

/* With the suppressor, the spectrum comes back suppressed as the suppressor
 * alone would leave it; the features are those of the raw spectrum. */
TEST(GainnetBf3Denoise, FeaturesBeforeTheSuppressorAndSpectrumSuppressedInPlace)
{
    Block b(EngineCfg(base()).set("use_jmmse", 1), g7(0.5f));
    ASSERT_EQ(b.init, 0);
    // A second suppressor and feature extractor on the same configuration serve as the reference.
    // They carry state from frame to frame, so they must see the same frames in the same order as
    // the block; only then can the results be compared exactly.
    ysp_jmmse_t *sup = ysp_jmmse_new(&b.cfg->jmmse);
    ysp_bankfeat_t *feat = ysp_bankfeat_new(&b.cfg->bankfeat);
    ASSERT_NE(sup, nullptr);
    ASSERT_NE(feat, nullptr);
    int changed = 0;
    for (Spectrum &s : frames(8)) {
        // Copied before the feed, which overwrites s. One copy goes through the reference
        // suppressor, the other stays raw for the features.
        Spectrum raw = s, want = s;
        ysp_jmmse_flush_denoise_mask(sup, want.data());
        ysp_bankfeat_flush_frame_features(feat, raw.data());
        ysp_gainnet_bf3_denoise_feed(&b.d, s.data());
        for (int k = 0; k < kBins; ++k) {
            ASSERT_EQ(s[k].a, want[k].a) << k;
            ASSERT_EQ(s[k].b, want[k].b) << k;
            // A suppressor that changed nothing would pass all the equalities above, so the test
            // also counts the bins whose real part moved.
            changed += s[k].a != raw[k].a;
        }
        for (int i = 0; i < kFeat; ++i) ASSERT_EQ(b.d.bankfeat->features[i], feat->features[i]) << i;
    }
    EXPECT_GT(changed, 0);
    ysp_bankfeat_delete(feat);
    ysp_jmmse_delete(sup);
}

/* A gainnet2 with four frames of features: the net takes the features and
 * the three previous frames', newest first, and its gains arrive. */
TEST(GainnetBf3Denoise, Gainnet2HistoryNewestFirst)
{
    Block b(EngineCfg(base()).set("use_gainnet2", 1).set("featm_lm", 4), g2(4, 0.3f));
    ASSERT_EQ(b.init, 0);
    ASSERT_NE(b.d.feat_hist, nullptr);
    EXPECT_EQ(ysp_gainnet_bf3_denoise_check(&b.d), 0);
    ysp_bankfeat_t *feat = ysp_bankfeat_new(&b.cfg->bankfeat);
    std::vector<std::vector<float>> f;
    testing::internal::CaptureStdout();
    // Five frames for a row of four: the first frame must have dropped out by the end, which shows
    // that the history shifts and does not merely fill up.
    for (Spectrum &s : frames(5, 11)) {
        ysp_bankfeat_flush_frame_features(feat, s.data());
        // Copied out, because the extractor reuses its feature array for the next frame.
        f.emplace_back(feat->features, feat->features + kFeat);
        ysp_gainnet_bf3_denoise_feed(&b.d, s.data());
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    // The row of the fifth frame: f5, f4, f3, f2.
    ASSERT_EQ(ysp_gainnet_count(b.d.gainnet2->frame), 4 * kFeat);
    const float *row = ysp_gainnet_floats(b.d.gainnet2->frame);
    // f counts from zero, so f[4 - j] runs from the fifth frame at j 0 back to the second at j 3.
    for (int j = 0; j < 4; ++j)
        for (int i = 0; i < kFeat; ++i) ASSERT_EQ(row[j * kFeat + i], f[4 - j][i]) << j << " " << i;
    // The history after it: f5, f4, f3.
    for (int j = 0; j < 3; ++j)
        for (int i = 0; i < kFeat; ++i) ASSERT_EQ(b.d.feat_hist[j * kFeat + i], f[4 - j][i]) << j << " " << i;
    for (int k = 0; k < kBands; ++k) EXPECT_NEAR(b.d.band_gain[k], 0.3f, 1e-6);
    ysp_bankfeat_delete(feat);
}

/* A gainnet2 without a history is never fed: the mask stays zero. */
TEST(GainnetBf3Denoise, Gainnet2WithoutHistoryIsNeverFed)
{
    for (int lm : {1, 2}) {
        SCOPED_TRACE(lm);
        // The model's width fits lm in both cases, so what the check reports below is the absent
        // history and not a wrong row length.
        Block b(EngineCfg(base()).set("use_gainnet2", 1).set("featm_lm", lm), g2(lm, 0.7f));
        ASSERT_EQ(b.init, 0);
        EXPECT_EQ(b.d.feat_hist, nullptr);
        for (Spectrum &s : frames(4)) ysp_gainnet_bf3_denoise_feed(&b.d, s.data());
        for (int k = 0; k < kBins; ++k) ASSERT_EQ(b.d.bin_gain[k], 0.0f) << k;
        testing::internal::CaptureStdout();
        // Init accepts such a configuration; only this separate check turns it down, so a caller
        // that skips it gets a mask of zeros.
        EXPECT_EQ(ysp_gainnet_bf3_denoise_check(&b.d), -1);
        EXPECT_NE(testing::internal::GetCapturedStdout().find("never be fed"), std::string::npos);
    }
}

/* What the engine refuses at creation besides what init refuses. */
TEST(GainnetBf3Denoise, CreationChecks)
{
    struct Case {
        const char *what;
        EngineCfg cfg;
        std::string denoise, agc_model;
        int want;
        const char *message;
    };
    // Init accepts all of these, and the check decides. The widths in the messages are the model's
    // own: 24 where the features give 25, 25 where the AGC net needs 41, 8 against an x-vector of
    // 6, and 100 for four frames where featm_lm 3 gives 75.
    const Case cases[] = {
        {"gainnet7 of the feature width", base(), g7(0.5f), agc(0.5f), 0, ""},
        {"gainnet4 with its x-vector", EngineCfg(base()).set("use_gainnet4", 1).set("use_xvector", 1).set("xv_len", 6),
         g4(6), "", 0, ""},
        {"gainnet2 with a history", EngineCfg(base()).set("use_gainnet2", 1).set("featm_lm", 3), g2(3), "", 0, ""},
        {"gainnet4 without use_xvector", EngineCfg(base()).set("use_gainnet4", 1), g4(256), "", -1, "never be fed"},
        {"use_xvector with a gainnet7", EngineCfg(base()).set("use_xvector", 1), g7(0.5f), "", -1, "never be fed"},
        {"gainnet7 one input short", base(), g7(0.5f, kFeat - 1), "", -1, "gainnet7 takes rows of 24"},
        {"AGC net without the band gains", base(), g7(0.5f), agc(0.5f, kFeat), -1, "AGC gainnet takes rows of 25"},
        {"x-vector of another length", EngineCfg(base()).set("use_gainnet4", 1).set("use_xvector", 1).set("xv_len", 6),
         g4(8), "", -1, "x-vector takes rows of 8"},
        {"gainnet2 for a longer history", EngineCfg(base()).set("use_gainnet2", 1).set("featm_lm", 3), g2(4), "", -1,
         "gainnet2 takes rows of 100"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Block b(c.cfg, c.denoise, c.agc_model);
        ASSERT_EQ(b.init, 0);
        testing::internal::CaptureStdout();
        EXPECT_EQ(ysp_gainnet_bf3_denoise_check(&b.d), c.want);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find(c.message), std::string::npos) << out;
    }
}

/* What init refuses, leaving nothing allocated. */
TEST(GainnetBf3Denoise, InitRefusals)
{
    struct Case {
        const char *what;
        EngineCfg cfg;
        std::string denoise;
        const char *message;
        // Changes the loaded structure just before init, for values that are set past the loader.
        // A null entry leaves an empty function, which the loop skips.
        std::function<void(ysp_gainnet_bf3_cfg_t *)> edit;
    };
    // The edits break one rule each: a jmmse step of 128 where 257 bins need 256, a length below
    // zero, and a featm_lm of 2^30, whose history of 25 values a frame no 32-bit int can count.
    const Case cases[] = {
        {"no denoise model", base(), "", "no gainnet7 denoise model", nullptr},
        {"both gainnet2 and gainnet4", EngineCfg(base()).set("use_gainnet2", 1).set("use_gainnet4", 1), g4(256),
         "both on", nullptr},
        {"band features framed for another size", EngineCfg().set("wins", kWins), g7(0.5f, 83), "bankfeat wins",
         nullptr},
        {"a suppressor of another size", EngineCfg(base()).set("use_jmmse", 1), g7(0.5f), "jmmse step",
         [](ysp_gainnet_bf3_cfg_t *c) { c->jmmse.step = 128; }},
        {"a negative x-vector length", EngineCfg(base()).set("use_gainnet4", 1).set("use_xvector", 1), g4(256),
         "xv_len", [](ysp_gainnet_bf3_cfg_t *c) { c->xv_len = -1; }},
        {"a history that cannot be counted", EngineCfg(base()).set("use_gainnet2", 1), g2(1), "featm_lm",
         [](ysp_gainnet_bf3_cfg_t *c) { c->featm_lm = 1 << 30; }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Written out instead of using a Block, whose constructor runs init at once and leaves no
        // moment for the edit.
        std::vector<NamedModel> m;
        if (!c.denoise.empty()) m.push_back({"mdl_fn", "d.bin", c.denoise});
        CfgPtr cfg = load(c.cfg, Path::text, m);
        ASSERT_NE(cfg, nullptr);
        if (c.edit) c.edit(cfg.get());
        // Not zeroed here, so the null pointers checked below must have been written by init
        // itself. No clean follows either: a refusing init has to release whatever it had already
        // made.
        ysp_gainnet_bf3_denoise_t d;
        testing::internal::CaptureStdout();
        EXPECT_EQ(ysp_gainnet_bf3_denoise_init(&d, cfg.get()), -1);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find(c.message), std::string::npos) << out;
        EXPECT_EQ(d.bankfeat, nullptr);
        EXPECT_EQ(d.band_gain, nullptr);
    }
}

/* The configurations the allocation and reset tests run. */
struct Rig {
    const char *what;
    EngineCfg cfg;
    std::string denoise, agc_model;
};

// One rig for each of the three denoise net families, with the optional stages spread over them. A
// new stage with state or buffers of its own belongs in one of these, so that both the reset and
// the allocation test run it.
std::vector<Rig> rigs()
{
    return {
        {"gainnet7, AGC, suppressor, map", EngineCfg(base()).set("use_jmmse", 1).set("use_gsigmoid", 1), g7(0.4f),
         agc(0.6f)},
        {"gainnet2 with history, bias", EngineCfg(base()).set("use_gainnet2", 1).set("featm_lm", 3).set("gbias", 0.1),
         g2(3), agc(0.5f)},
        {"gainnet4 with x-vector", EngineCfg(base()).set("use_gainnet4", 1).set("use_xvector", 1).set("xv_len", 5),
         g4(5), ""},
    };
}

/* After a reset the block gives what a new one gives; the x-vector is left
 * as it was. */
TEST(GainnetBf3Denoise, ResetStartsAfresh)
{
    for (const Rig &s : rigs()) {
        SCOPED_TRACE(s.what);
        Block used(s.cfg, s.denoise, s.agc_model), fresh(s.cfg, s.denoise, s.agc_model);
        ASSERT_EQ(used.init, 0);
        ASSERT_EQ(fresh.init, 0);
        // Seven frames of another seed fill the histories, the smoothing and the noise estimate
        // with values that would show in the comparison if the reset missed any of them.
        for (Spectrum &x : frames(7, 5)) ysp_gainnet_bf3_denoise_feed(&used.d, x.data());
        if (used.d.xvector) {
            // A marker to show that the reset leaves the x-vector alone. It is put back to 0
            // afterwards, because the fresh block starts from zeros and both nets must get the
            // same input.
            used.d.xvector[0] = 5;
            ysp_gainnet_bf3_denoise_reset(&used.d);
            EXPECT_EQ(used.d.xvector[0], 5.0f);
            used.d.xvector[0] = 0;
        } else {
            ysp_gainnet_bf3_denoise_reset(&used.d);
        }
        // Each block needs its own copy, as the rig with the suppressor changes the spectra it is
        // fed.
        std::vector<Spectrum> a = frames(6), c = a;
        for (size_t t = 0; t < a.size(); ++t) {
            ysp_gainnet_bf3_denoise_feed(&used.d, a[t].data());
            ysp_gainnet_bf3_denoise_feed(&fresh.d, c[t].data());
            for (int k = 0; k < kBins; ++k) {
                ASSERT_EQ(used.d.bin_gain[k], fresh.d.bin_gain[k]) << t << " " << k;
                ASSERT_EQ(used.d.agc_bin_gain[k], fresh.d.agc_bin_gain[k]) << t << " " << k;
                ASSERT_EQ(a[t][k].a, c[t][k].a) << t << " " << k;
            }
        }
    }
}

/* The x-vector starts as zeros. */
TEST(GainnetBf3Denoise, XvectorStartsAsZeros)
{
    Block b(EngineCfg(base()).set("use_gainnet4", 1).set("use_xvector", 1).set("xv_len", 7), g4(7));
    ASSERT_EQ(b.init, 0);
    ASSERT_NE(b.d.xvector, nullptr);
    for (int i = 0; i < 7; ++i) EXPECT_EQ(b.d.xvector[i], 0.0f);
    // Without use_xvector no vector is allocated, so code that fills one in has to test the
    // pointer first.
    Block none(base(), g7(0.5f));
    ASSERT_EQ(none.init, 0);
    EXPECT_EQ(none.d.xvector, nullptr);
}

// Runs each rig through feeds, a reset and one more feed, and requires the allocation count to
// stand still throughout.
TEST(GainnetBf3Denoise, FeedAllocatesNothing)
{
    if (!alloc_count_works()) GTEST_SKIP() << "allocations not counted here";
    for (const Rig &s : rigs()) {
        SCOPED_TRACE(s.what);
        Block b(s.cfg, s.denoise, s.agc_model);
        ASSERT_EQ(b.init, 0);
        // Built before the count is taken, since the vectors allocate. The first feed also stays
        // outside the count, so only the later ones are held to the rule.
        std::vector<Spectrum> in = frames(6);
        ysp_gainnet_bf3_denoise_feed(&b.d, in[0].data());
        long before = alloc_count();
        for (size_t t = 1; t < in.size(); ++t) ysp_gainnet_bf3_denoise_feed(&b.d, in[t].data());
        ysp_gainnet_bf3_denoise_reset(&b.d);
        ysp_gainnet_bf3_denoise_feed(&b.d, in[0].data());
        EXPECT_EQ(alloc_count(), before);
    }
}

} // namespace

} // namespace gainnet_bf3_denoise_test
