/*
 * Tests a noise suppressor that works in place on frames of complex spectrum bins, from its
 * configuration through its filterbank to its noise and echo estimates. A record is filled with
 * defaults, then either edited directly or loaded from configuration text, and the suppressor is
 * built from it before frames are fed. The checks read the suppressor's own arrays, which hold the
 * step bins first and, with the filterbank on, the band entries behind them. Expected values come
 * from formulas written out again in the tests, often from a snapshot of the state taken just
 * before a feed. Random frames use fixed seeds, so a run can be repeated exactly.
 */
#include "ysp/bfio/jmmse.h"

#include "tests/support/alloc_count.h"
#include "tests/support/cfg_tree.h"
#include "tests/support/tempdir.h"
#include "ysp/core/main_cfg.h"

#include <gtest/gtest.h>
#include <limits.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace jmmse_test {

namespace
{

using CfgEdit = std::function<void(ysp_jmmse_cfg_t &)>;

// Defaults come first and the edit runs on top, so an edit needs to name only the fields it
// changes. ysp_jmmse_cfg_update_local is not called here, so fields such as max_gain still hold
// their unconverted decibel values.
ysp_jmmse_cfg_t make_cfg(const CfgEdit &edit = nullptr)
{
    ysp_jmmse_cfg_t c;
    ysp_jmmse_cfg_init(&c);
    if (edit) edit(c);
    return c;
}

// Lets unique_ptr release the suppressor through the library's own call. unique_ptr skips the
// deleter for a null pointer, so a refused creation needs no special handling.
struct SupDelete {
    void operator()(ysp_jmmse_t *s) const { ysp_jmmse_delete(s); }
};
using Sup = std::unique_ptr<ysp_jmmse_t, SupDelete>;

// The result is null when ysp_jmmse_new refuses the record, so callers check it before reading the
// state. They also declare the record before the Sup, which makes the suppressor go first at the
// end of the scope.
Sup make_sup(ysp_jmmse_cfg_t *c)
{
    return Sup(ysp_jmmse_new(c));
}

using Spectrum = std::vector<ysp_complex_t>;

/* Complex Gaussian bins with E|X[i]|^2 = var[i] (bins 0..N). */
Spectrum noise_frame(const std::vector<double> &var, std::mt19937 &rng)
{
    // The power splits evenly over the real and imaginary parts: var = 50 gives s = 5, so each
    // part has variance 25 and their sum is 50.
    std::normal_distribution<double> g(0.0, 1.0);
    Spectrum X(var.size());
    for (size_t i = 0; i < var.size(); ++i) {
        const double s = std::sqrt(var[i] / 2.0);
        // Braces fix the order of evaluation from left to right, so the real part takes the first
        // draw and a given seed yields the same frame with any compiler.
        X[i] = {(float)(s * g(rng)), (float)(s * g(rng))};
    }
    return X;
}

// N + 1 purely real bins, counting both edges, with power amp * amp: an amp of 2 is seen as power
// 4.
Spectrum flat_frame(int N, float amp)
{
    return Spectrum(N + 1, ysp_complex_t{amp, 0.0f});
}

/* Feeds work in place: give each frame its own copy of the input. */
template <class Feed, class... Args> void feed_copy(Feed feed, ysp_jmmse_t *s, const Spectrum &X, Args... args)
{
    // Only the spectrum is copied. Pointers in args, such as a mask, reach the feed unchanged.
    Spectrum Y = X;
    feed(s, Y.data(), args...);
}

// For power ratios, hence the factor 10: a ratio of 1 gives 0 dB and a ratio of 2 about 3 dB.
// Amplitude ratios must be squared first.
double db(double ratio)
{
    return 10.0 * std::log10(ratio);
}

/* ---- configuration ---- */

/* The keys in the order of the record, as the configuration files spell
 * them (misspellings included). */
const char *const kKeys[] = {
    "rate", "step", "nbands", "noise_suppress", "beta", "init_sym", "max_range", "noise_prob",
    "echo_alpha", "sed_alpha", "atcoe", "agc_level", "max_increase_step", "max_increase_step2",
    "max_decrease_step", "max_gain", "max_out_gain", "init_frame", "agc_init_frame",
    "max_init_increase_step", "max_init_increase_step2", "max_init_decrease_step", "init_max_alpha",
    "loudness_pow", "loudness_pow2", "agc_tolerance", "gc_gain", "km_update_thresh", "km_alpha",
    "km_beta", "pworg", "pvorg", "Maximun_Gain", "Maximun_Atten", "voice_init_cnt", "voice_frame",
    "voice_precent", "voice_alpha", "voice_alpha2", "voice_prob", "voice_thresh", "use_km_agc",
    "use_voice_prob", "echo_suppress", "echo_suppress_active", "io_alpha", "init_tgt_eng",
    "smooth_frame", "smooth_scale", "tgt_gain_scale", "smooth_pframe_thresh", "smooth_pframe_thresh2",
    "smooth_decay", "smooth_percent", "max_smooth_gain", "min_smooth_gain", "down_percent",
    "down_frame", "down_scale", "max_down_gain", "min_down_gain", "down_thresh", "down_cnt",
    "agc_mask_thresh", "agc_mask_scale", "agc_mask_scale2", "agc_pframe_thresh",
    "echo_agc_pframe_thresh", "loudness_thresh", "rate_scale", "loudness_frame", "entropy_clip_s",
    "entropy_clip_e", "entropy_thresh", "agc_entropy_thresh", "echo_agc_entropy_thresh",
    "agc_entropy_cnt", "echo_agc_entropy_cnt", "b_agc_scale", "loudness_thresh2", "loudness_frame2",
    "agc_mean_mask_thresh", "echo_agc_mean_mask_thresh", "agc_mask_cnt", "echo_agc_mask_cnt",
    "use_echonoise", "use_bank", "use_logmmse", "use_imcra_org", "use_agc", "use_cnon", "use_sed",
    "use_sed2", "use_agc_smooth", "use_down_agc", "use_agc_mask", "use_pre_loudness",
};

// Builds a record from the defaults plus the given keys, after the conversion of the decibel
// fields. An empty body therefore gives the converted defaults.
ysp_jmmse_cfg_t loaded(const std::string &body)
{
    ysptest::CfgTree tree("sup={ " + body + " };");
    // EXPECT rather than ASSERT, since a fatal assertion needs a function returning void. The
    // message shows which text failed to parse.
    EXPECT_EQ(tree.ret, 0) << body;
    ysp_jmmse_cfg_t c = make_cfg();
    EXPECT_EQ(ysp_jmmse_cfg_update_local(&c, tree.section("sup")), 0);
    return c;
}

/* Which bits of the record a change touched. */
std::vector<unsigned char> changed_bits(const ysp_jmmse_cfg_t &a, const ysp_jmmse_cfg_t &b)
{
    // The records are compared as raw bytes, so no field has to be named. XOR leaves a 1 only
    // where the bits differ: 0x03 against 0x01 gives 0x02.
    std::vector<unsigned char> pa(sizeof a), pb(sizeof b), d(sizeof a);
    std::memcpy(pa.data(), &a, sizeof a);
    std::memcpy(pb.data(), &b, sizeof b);
    for (size_t i = 0; i < d.size(); ++i)
        d[i] = pa[i] ^ pb[i];
    return d;
}

TEST(JmmseCfg, EveryKeyIsReadIntoAFieldOfItsOwn)
{
    // Stops the test when the length of the list changes, so a key cannot drop out of the check
    // unnoticed.
    ASSERT_EQ(std::size(kKeys), 97u);
    // The baseline takes the same path as the changed records, conversion included, so a
    // difference can come only from the one key that was set.
    const ysp_jmmse_cfg_t base = loaded("");
    std::vector<std::vector<unsigned char>> touched;
    for (const char *key : kKeys) {
        const std::string k = key;
        /* 3 is no key's default; switches turn over. */
        const char *v = k == "use_bank" ? "0" : k.rfind("use_", 0) == 0 ? "1" : "3";
        const auto d = changed_bits(base, loaded(k + "=" + v + ";"));
        bool any = false;
        for (unsigned char x : d)
            any = any || x;
        // Non-fatal, so one run reports all the keys that were not read.
        EXPECT_TRUE(any) << key << " not read";
        /* rate and step also move the derived step limits. */
        if (k != "rate" && k != "step") touched.push_back(d);
    }
    // Two keys stored in the same field with the same value leave the same pattern, so their AND
    // is nonzero. With 95 patterns left after rate and step, this compares 95 * 94 / 2 = 4465
    // pairs.
    for (size_t a = 0; a < touched.size(); ++a)
        for (size_t b = a + 1; b < touched.size(); ++b)
            for (size_t i = 0; i < touched[a].size(); ++i)
                ASSERT_EQ(touched[a][i] & touched[b][i], 0) << "two keys share byte " << i;
}

TEST(JmmseCfg, DerivedValuesOfTheDefaults)
{
    const ysp_jmmse_cfg_t c = loaded("");
    // A step of 256 samples at 16000 Hz lasts 0.016 s. The step limits are given in dB per second:
    // 12 dB/s is 0.192 dB per step, and exp(0.11513 * 0.192) = 1.0224, where 0.11513 is about
    // ln(10) / 20.
    const double hop = 256.0 / 16000.0;
    EXPECT_FLOAT_EQ(c.max_gain, (float)std::exp(0.11513 * 30));
    // The plain number backs up the formula: 30 dB is an amplitude ratio of 10^1.5 = 31.62. It
    // would expose a wrong constant that the formula above shares with the code.
    EXPECT_NEAR(c.max_gain, 31.62, 0.01);
    EXPECT_FLOAT_EQ(c.max_increase_step, (float)std::exp(0.11513 * 12 * hop));
    EXPECT_NEAR(c.max_increase_step, 1.0224, 1e-4);
    EXPECT_FLOAT_EQ(c.max_increase_step2, c.max_increase_step);
    // The key holds a positive rate of 40 and the conversion supplies the minus sign, so the
    // result is a factor below 1: 0.64 dB down per step gives 0.929.
    EXPECT_FLOAT_EQ(c.max_decrease_step, (float)std::exp(-0.11513 * 40 * hop));
    EXPECT_NEAR(c.max_decrease_step, 0.9290, 1e-4);
    EXPECT_FLOAT_EQ(c.max_init_increase_step, (float)std::exp(0.11513 * 500 * hop));
    EXPECT_NEAR(c.max_init_increase_step, 2.512, 1e-3);
    EXPECT_FLOAT_EQ(c.max_init_increase_step2, c.max_init_increase_step);
    EXPECT_FLOAT_EQ(c.max_init_decrease_step, (float)std::exp(-0.11513 * 500 * hop));
    EXPECT_NEAR(c.max_init_decrease_step, 0.398, 1e-3);
    /* dB fields stay dB: the suppressor converts them every frame. */
    EXPECT_EQ(c.noise_suppress, -100.0f);
    EXPECT_EQ(c.echo_suppress, -50.0f);
    EXPECT_EQ(c.agc_level, 8000.0f);
    EXPECT_EQ(c.rate, 16000);
    EXPECT_EQ(c.step, 256);
    EXPECT_EQ(c.nbands, 24);
    EXPECT_EQ(c.use_bank, 1);
    EXPECT_EQ(c.use_echonoise, 0);
    EXPECT_EQ(c.init_sym, 1e7f);
}

/* A whole-number key past the int range saturates, as on the board, rather
 * than wrapping (4294967296 as 0). */
TEST(JmmseCfg, WholeNumbersPastTheIntRangeSaturate)
{
    // The first value is 2^32, which a narrowing cast would turn into 0. The second does not fit
    // 64 bits either, so the limit has to hold while the digits are parsed as well. Both keys
    // stand at the top level, so the root itself is passed as the section.
    ysptest::CfgTree tree("down_frame=4294967296; down_cnt=-99999999999999999999;");
    ASSERT_EQ(tree.ret, 0);
    ysp_jmmse_cfg_t c = make_cfg();
    ASSERT_EQ(ysp_jmmse_cfg_update_local(&c, tree.root), 0);
    // The field is a float, and INT_MAX has no exact float: the cast rounds it to 2147483648.
    // INT_MIN is a power of two and stays exact.
    EXPECT_EQ(c.down_frame, (float)INT_MAX);
    EXPECT_EQ(c.down_cnt, (float)INT_MIN);
}

TEST(JmmseCfg, KeysFromTheSectionAndItsAncestors)
{
    // The keys are spread over three levels. rate is found only at the root and max_range only in
    // engine, while step appears twice and the inner 128 must win over the outer 999.
    ysptest::CfgTree tree("rate=8000; step=999;\n"
                          "engine={ max_range=7;\n"
                          "  sup={ step=128; nbands=16; beta=0.05; down_frame=100.7; down_cnt=12.9;\n"
                          "    entropy_clip_s=300.5; entropy_clip_e=-3000.9; use_bank=2; use_cnon=01;\n"
                          "    use_echonoise=1; use_pre_loudness=1; Maximun_Gain=3.5; agc_level=0.5;\n"
                          "    init_frame=soon; max_gain=0; max_decrease_step=10; }; };\n");
    ASSERT_EQ(tree.ret, 0);
    // sup is looked up inside engine, so the section handed to the update has two ancestors to
    // search.
    ysp_local_cfg_t *sup = ysp_local_cfg_find_lc(tree.section("engine"), "sup", 3);
    ASSERT_NE(sup, nullptr);
    ysp_jmmse_cfg_t c = make_cfg();
    ASSERT_EQ(ysp_jmmse_cfg_update_local(&c, sup), 0);
    EXPECT_EQ(c.rate, 8000);
    EXPECT_EQ(c.step, 128);
    EXPECT_EQ(c.max_range, 7);
    EXPECT_EQ(c.nbands, 16);
    EXPECT_FLOAT_EQ(c.beta, 0.05f);
    // Whole-number keys lose their fraction even though the field is a float. The cut is toward
    // zero, as entropy_clip_e shows: -3000.9 becomes -3000, where rounding down would give -3001.
    EXPECT_EQ(c.down_frame, 100.0f);
    EXPECT_EQ(c.down_cnt, 12.0f);
    EXPECT_EQ(c.entropy_clip_s, 300.0f);
    EXPECT_EQ(c.entropy_clip_e, -3000.0f);
    // A 2 does not count as on: it turns off a switch whose default is 1. The leading zero of 01
    // does no harm to use_cnon.
    EXPECT_EQ(c.use_bank, 0);
    EXPECT_EQ(c.use_cnon, 1);
    EXPECT_EQ(c.use_echonoise, 1);
    EXPECT_EQ(c.use_pre_loudness, 1);
    EXPECT_EQ(c.use_agc_smooth, 0);
    EXPECT_FLOAT_EQ(c.Maximun_Gain, 3.5f);
    // 0.5 is raised to the lower limit of 1.
    EXPECT_EQ(c.agc_level, 1.0f);
    // The word "soon" is no number and reads as 0, not as the default.
    EXPECT_EQ(c.init_frame, 0);
    // 0 dB is a gain of exp(0) = 1.
    EXPECT_EQ(c.max_gain, 1.0f);
    // The step length uses the loaded step and rate, 128 / 8000 = 0.016 s, so the conversion has
    // to wait until both keys are known. With the default rate of 16000 it would be half as long.
    EXPECT_FLOAT_EQ(c.max_decrease_step, (float)std::exp(-0.11513 * 10 * 128.0 / 8000.0));
    /* untouched keys keep their defaults */
    EXPECT_FLOAT_EQ(c.noise_prob, 0.4f);
    EXPECT_EQ(c.smooth_frame, 200);
}

// The conversion keeps no mark that it has run, so a second call takes the converted values for
// decibels. A max_gain of 30 becomes 31.62 and then about 38.1. One call per initialised record is
// therefore the rule for meaningful values.
TEST(JmmseCfg, SecondUpdateLocalConvertsAgain)
{
    ysptest::CfgTree tree("sup={ };");
    ysp_jmmse_cfg_t c = make_cfg();
    ASSERT_EQ(ysp_jmmse_cfg_update_local(&c, tree.section("sup")), 0);
    ASSERT_EQ(ysp_jmmse_cfg_update_local(&c, tree.section("sup")), 0);
    const double hop = 256.0 / 16000.0;
    // Rounded to float here because the field is a float, and the second conversion starts from
    // that rounded value.
    const float g1 = (float)std::exp(0.11513 * 30);
    EXPECT_FLOAT_EQ(c.max_gain, (float)std::exp(0.11513 * g1));
    const float up1 = (float)std::exp(0.11513 * 12 * hop);
    EXPECT_FLOAT_EQ(c.max_increase_step, (float)std::exp(0.11513 * up1 * hop));
    // The first pass turns 40 into the factor 0.929, and the second reads this as a rate of 0.929
    // dB per second, giving about 0.998 per step.
    const float down1 = (float)std::exp(-0.11513 * 40 * hop);
    EXPECT_FLOAT_EQ(c.max_decrease_step, (float)std::exp(-0.11513 * down1 * hop));
}

TEST(JmmseCfg, LoadsThroughTheTextDriver)
{
    TempDir dir;
    {
        // The stream is a temporary that closes at the end of the statement, so the text is on
        // disk before the driver opens the file.
        std::ofstream(dir / "sup.cfg") << "step=128;\nuse_echonoise=1;\nnoise_suppress=-25;\n";
    }
    using C = ysp_jmmse_cfg_t;
    // The driver knows the record only as sizeof(C) bytes behind a void pointer. The lambdas cast
    // it back and, as they capture nothing, convert to plain function pointers.
    ysp_main_cfg_t *m = ysp_main_cfg_new(
        sizeof(C), [](void *c) { return ysp_jmmse_cfg_init((C *)c); },
        [](void *c) { return ysp_jmmse_cfg_clean((C *)c); },
        [](void *c, ysp_local_cfg_t *lc) { return ysp_jmmse_cfg_update_local((C *)c, lc); },
        [](void *c) { return ysp_jmmse_cfg_update((C *)c); }, (dir / "sup.cfg").c_str());
    ASSERT_NE(m, nullptr);
    auto *c = (ysp_jmmse_cfg_t *)m->cfg;
    EXPECT_EQ(c->step, 128);
    EXPECT_EQ(c->use_echonoise, 1);
    EXPECT_EQ(c->noise_suppress, -25.0f);
    // Also shows that the driver converts exactly once: a second ysp_jmmse_cfg_update_local would
    // give about 38.1.
    EXPECT_FLOAT_EQ(c->max_gain, (float)std::exp(0.11513 * 30));
    Sup s = make_sup(c);
    EXPECT_NE(s, nullptr);
    // The suppressor goes before the main configuration because the record it was built from
    // belongs to m.
    s.reset();
    ysp_main_cfg_delete(m);
}

/* ---- filterbank ---- */

double bark_ref(double f)
{
    // All three terms rise with f, so a higher bin never falls into a lower band. For f = 8000 the
    // sum is about 18.39 + 1.95 + 0.8 = 21.13.
    return 13.1 * std::atan(7.4e-4 * f) + 2.24 * std::atan(1.85e-8 * f * f) + 1e-4 * f;
}

struct BankCase {
    int nbands, rate, nbins;
};

// Empty fixture that only carries the sizes of one case to the test.
class JmmseBank : public testing::TestWithParam<BankCase>
{
};

TEST_P(JmmseBank, MatchesTheBarkFormulaInDouble)
{
    const BankCase p = GetParam();
    ysp_jmmse_xfilterbank_t *bank = ysp_jmmse_xfilterbank_new(p.nbands, p.rate, p.nbins);
    ASSERT_NE(bank, nullptr);
    // nbands bands have nbands - 1 gaps, with the first band at 0 Hz and the last at half the
    // rate. For 24 bands at 16000 Hz the gap is 21.13 / 23 = 0.919. A single band would divide by
    // zero.
    const double top = bark_ref(p.rate / 2), interval = top / (p.nbands - 1);
    // The bins split half the rate into nbins parts, 31.25 Hz each for 16000 Hz and 256 bins. The
    // last one, 255, lies at 7968.75 Hz, just below half the rate.
    const double df = (double)p.rate / (2.0 * p.nbins);
    std::vector<double> lw(p.nbins), rw(p.nbins);
    std::vector<int> band(p.nbins);
    for (int i = 0; i < p.nbins; ++i) {
        const double b = bark_ref(i * df);
        // The integer part picks the left band and the fraction is the weight of the right one.
        // Bin 100 of 256 at 16000 Hz lies at 3125 Hz and 15.94 on the scale, 17.35 gaps up, so
        // band 17 takes about 0.65 of it and band 18 about 0.35.
        int k = (int)std::floor(b / interval);
        double v = b / interval - k;
        // The right band is k + 1 and must exist, so k may not pass nbands - 2. A bin that would
        // gives its full weight to the last band.
        if (k > p.nbands - 2) k = p.nbands - 2, v = 1.0;
        band[i] = k;
        lw[i] = 1.0 - v;
        rw[i] = v;
        EXPECT_EQ(bank->left_band[i], k) << "bin " << i;
        EXPECT_EQ(bank->right_band[i], bank->left_band[i] + 1);
        EXPECT_NEAR(bank->left_weight[i], lw[i], 1e-4) << "bin " << i;
        // Weights that sum to 1 keep the total when a bin is split over two bands, which the sum
        // check further down depends on.
        EXPECT_NEAR(bank->left_weight[i] + bank->right_weight[i], 1.0, 1e-6) << "bin " << i;
    }

    std::mt19937 rng(p.nbins);
    std::uniform_real_distribution<double> u(0.0, 100.0);
    std::vector<float> a(p.nbins);
    for (auto &x : a)
        x = (float)u(rng);
    // The reference spreads each bin over its two bands in double, from the weights computed above
    // and not from those of the bank.
    std::vector<double> want(p.nbands, 0.0);
    for (int i = 0; i < p.nbins; ++i) {
        want[band[i]] += lw[i] * a[i];
        want[band[i] + 1] += rw[i] * a[i];
    }
    // The sums cannot be negative here, so the -1 reveals a band that was left unwritten or added
    // to instead of overwritten.
    std::vector<float> got(p.nbands, -1.0f);
    ysp_jmmse_xfilterbank_band_sum(bank, a.data(), got.data());
    double total = 0.0;
    for (int j = 0; j < p.nbands; ++j) {
        // The added 1.0 keeps the tolerance above zero for a band that no bin reaches. With a
        // single bin, at 0 Hz, everything goes to band 0 and the others must come out as 0.
        EXPECT_NEAR(got[j], want[j], 1e-5 * (want[j] + 1.0)) << "band " << j;
        total += got[j];
    }
    double sum_a = 0.0;
    for (float x : a)
        sum_a += x;
    EXPECT_NEAR(total, sum_a, 1e-5 * sum_a);

    /* Interpolating constant band values gives that constant in every bin. */
    std::vector<float> c(p.nbands, 2.5f), back(p.nbins);
    ysp_jmmse_xfilterbank_interp(bank, c.data(), back.data());
    for (int i = 0; i < p.nbins; ++i)
        EXPECT_NEAR(back[i], 2.5f, 1e-5f);
    ysp_jmmse_xfilterbank_delete(bank);
}

// Besides usual sizes, the cases cover the smallest band count of 2, more bands than bins (40 over
// 32), a high rate, and a single bin.
INSTANTIATE_TEST_SUITE_P(Sizes, JmmseBank,
                         testing::Values(BankCase{24, 16000, 256}, BankCase{16, 8000, 128},
                                         BankCase{2, 16000, 64}, BankCase{40, 16000, 32},
                                         BankCase{24, 96000, 480}, BankCase{24, 16000, 1}));

/* ---- creation ---- */

TEST(JmmseNew, RefusesSizesThatBreakTheArrays)
{
    // Each edit spoils one field and leaves the rest at defaults that ysp_jmmse_new accepts, so
    // the refusal can be traced to that field.
    const CfgEdit bad[] = {
        [](ysp_jmmse_cfg_t &c) { c.step = 0; },
        [](ysp_jmmse_cfg_t &c) { c.step = -4; },
        [](ysp_jmmse_cfg_t &c) { c.nbands = 1; },
        [](ysp_jmmse_cfg_t &c) { c.nbands = 0; },
        [](ysp_jmmse_cfg_t &c) { c.rate = 0; },
        /* a half rate of 0 Hz leaves the filterbank no band interval */
        [](ysp_jmmse_cfg_t &c) { c.rate = 1; },
    };
    for (const auto &edit : bad) {
        ysp_jmmse_cfg_t c = make_cfg(edit);
        // A refusal prints a message that starts with the function name. The capture ends before
        // the checks, so their own failure reports still reach the console.
        testing::internal::CaptureStdout();
        Sup s = make_sup(&c);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(s, nullptr);
        EXPECT_NE(out.find("ysp_jmmse_new:"), std::string::npos) << out;
    }
    /* Without the filterbank the band count sizes nothing. */
    ysp_jmmse_cfg_t c = make_cfg([](ysp_jmmse_cfg_t &c) {
        c.nbands = 1;
        c.use_bank = 0;
    });
    Sup s = make_sup(&c);
    ASSERT_NE(s, nullptr);
    // With the bank off the arrays cover the 256 bins alone; the bank would add one entry per
    // band.
    EXPECT_EQ(s->nall, 256);
    EXPECT_EQ(s->bank, nullptr);
}

TEST(JmmseNew, HighRateBuildsItsFilterbank)
{
    ysp_jmmse_cfg_t c = make_cfg([](ysp_jmmse_cfg_t &c) {
        c.rate = 96000;
        c.step = 960;
    });
    Sup s = make_sup(&c);
    ASSERT_NE(s, nullptr);
    ASSERT_NE(s->bank, nullptr);
    // 960 bins followed by 24 band entries.
    EXPECT_EQ(s->nall, 960 + 24);
    /* The last bin lies just below half the rate, in the last band pair. */
    EXPECT_EQ(s->bank->right_band[959], 23);
    // Bin 959 lies at 47950 Hz, only 50 Hz under half the rate, so nearly all its weight goes to
    // the upper band of the pair.
    EXPECT_GT(s->bank->right_weight[959], 0.99f);
}

/* A one-bin spectrum has no bin to measure: only the frame count moves. */
TEST(JmmseNew, StepOneFeedsTouchNoBin)
{
    for (int bank = 0; bank < 2; ++bank) {
        ysp_jmmse_cfg_t c = make_cfg([&](ysp_jmmse_cfg_t &c) {
            c.step = 1;
            c.use_bank = bank;
            c.use_cnon = 1;
        });
        Sup s = make_sup(&c);
        ASSERT_NE(s, nullptr);
        // For a step of 1 the frame has just bins 0 and 1, the two edges, and neither is measured.
        Spectrum X = flat_frame(1, 100.0f);
        // Well above the 1e-9 start value, so an echo estimate written to bin 0 would show.
        const float v[2] = {5.0f, 5.0f};
        ysp_jmmse_denoise(s.get(), X.data());
        ysp_jmmse_flush_denoise_mask(s.get(), X.data());
        ysp_jmmse_feed_cohv(s.get(), X.data(), v);
        ysp_jmmse_feed_mask(s.get(), X.data(), v);
        ysp_jmmse_feed_echo_denoise(s.get(), X.data(), v);
        ysp_jmmse_feed_echo_denoise4(s.get(), X.data(), v, nullptr);
        ysp_jmmse_flush_mask(s.get(), X.data(), v);
        // Each of the seven calls counts as one frame, the flush calls included.
        EXPECT_EQ(s->nframe, 7);
        EXPECT_EQ(s->power[0], 0.0f);
        EXPECT_EQ(s->noise[0], 1e-9f);
        EXPECT_EQ(s->echo[0], 1e-9f);
        EXPECT_EQ(s->nupdate[0], 0);
    }
}

/* ---- reset ---- */

TEST(JmmseReset, StartState)
{
    ysp_jmmse_cfg_t c = make_cfg([](ysp_jmmse_cfg_t &c) {
        c.step = 128;
        c.rate = 16000;
        c.use_cnon = 1;
        c.init_sym = 123.0f;
    });
    Sup s = make_sup(&c);
    ASSERT_NE(s, nullptr);
    const int N = 128;
    std::mt19937 rng(5);
    // Eighty frames are enough to move the state away from its start, including the comfort floor,
    // which holds still for the first 50.
    for (int t = 0; t < 80; ++t) {
        Spectrum X = noise_frame(std::vector<double>(N + 1, 50.0), rng);
        ysp_jmmse_denoise(s.get(), X.data());
    }
    // Entries from N on belong to the bands. The two marks make it visible whether the reset
    // writes there.
    s->noise[N + 3] = 7.0f;
    s->echo[N + 3] = 8.0f;
    // Leaves 0, which differs from the start value 1, so the later check proves that the reset
    // writes this field.
    ysp_jmmse_set_sp_sil(s.get(), 2);
    EXPECT_EQ(s->sp_sil, 0);
    ysp_jmmse_reset(s.get());

    EXPECT_EQ(s->nframe, 0);
    EXPECT_EQ(s->nseen, 0);
    EXPECT_EQ(s->window_count, 0);
    EXPECT_EQ(s->sp_sil, 1);
    for (int i = 0; i < N; ++i) {
        ASSERT_EQ(s->nupdate[i], 0);
        ASSERT_EQ(s->noise[i], 1e-9f);
        ASSERT_EQ(s->echo[i], 1e-9f);
        ASSERT_EQ(s->power[i], 0.0f);
        ASSERT_EQ(s->smooth_power[i], 0.0f);
        ASSERT_EQ(s->min_power[i], 0.0f);
        ASSERT_EQ(s->tmp_min_power[i], 0.0f);
        ASSERT_EQ(s->noise_update[i], 0);
        ASSERT_EQ(s->cn_power[i], 1.0f);
        ASSERT_EQ(s->cn_floor[i], 123.0f);
        // Bins are 62.5 Hz apart.
        const double f = i * 8000.0 / N;
        // The weight peaks near 3800 Hz and is squared after a lower limit of 0.01. Bin 60 at 3750
        // Hz gives w = 0.268 + 0.729 = 0.997, squared 0.994. At this rate w stays above the limit,
        // so the squared branch holds for all bins.
        const double w = 0.35 - 0.35 * f / 16000 + 0.73 * std::exp(-(f - 3800) * (f - 3800) / 1.8e6);
        ASSERT_NEAR(s->level_weight[i], w >= 0.01 ? w * w : 1e-4, 1e-6) << i;
    }
    /* The gain stage rebuilds the band entries before reading them. */
    EXPECT_EQ(s->noise[N + 3], 7.0f);
    EXPECT_EQ(s->echo[N + 3], 8.0f);
    // Runs to N inclusive, as gain also has an entry for the upper edge bin.
    for (int i = 0; i <= N; ++i)
        ASSERT_EQ(s->gain[i], 0.0f);
    EXPECT_EQ(s->noise_eps, 1e-9f);
    ysp_jmmse_set_sp_sil(s.get(), 3);
    EXPECT_EQ(s->sp_sil, 1);
}

/* ---- noise tracking ---- */

/* White noise seen through a gentle 20 dB tilt. */
std::vector<double> shaped_variance(int N)
{
    // Falls from 1e4 at bin 0 through 1e3 at N / 2 to 1e2 at bin N.
    std::vector<double> var(N + 1);
    for (int i = 0; i <= N; ++i)
        var[i] = 1e4 * std::pow(10.0, -2.0 * i / N);
    return var;
}

// Runs the same noise through three feeds that decide differently when to learn, and requires the
// averaged estimate to match the true variance bin by bin.
TEST(JmmseNoise, TracksWhiteNoiseWithinOneDecibel)
{
    const int N = 64;
    const auto var = shaped_variance(N);
    using Feed = std::function<void(ysp_jmmse_t *, ysp_complex_t *)>;
    const std::vector<std::pair<const char *, Feed>> feeds = {
        {"denoise", [](ysp_jmmse_t *s, ysp_complex_t *X) { ysp_jmmse_denoise(s, X); }},
        {"mask", [](ysp_jmmse_t *s, ysp_complex_t *X) { ysp_jmmse_feed_mask(s, X, nullptr); }},
        {"cohv",
         [](ysp_jmmse_t *s, ysp_complex_t *X) {
             // Positive coherence keeps that gate shut, so the estimate can learn only through the
             // detector.
             const std::vector<float> coh(N, 0.9f);
             ysp_jmmse_feed_cohv(s, X, coh.data());
         }},
    };
    for (const auto &[name, feed] : feeds) {
        ysp_jmmse_cfg_t c = make_cfg([](ysp_jmmse_cfg_t &c) { c.step = N; });
        Sup s = make_sup(&c);
        ASSERT_NE(s, nullptr);
        // Seeded anew for each feed, so the three get identical frames and their results can be
        // compared.
        std::mt19937 rng(11);
        std::vector<double> mean(N, 0.0);
        for (int t = 0; t < 1500; ++t) {
            Spectrum X = noise_frame(var, rng);
            feed(s.get(), X.data());
            // The first 1000 frames are for settling and the last 500 are averaged. Single-frame
            // estimates fluctuate too much for a 1 dB limit.
            for (int i = 0; t >= 1000 && i < N; ++i)
                mean[i] += s->noise[i] / 500.0;
        }
        /* Bins 1 and N-1 smooth without one neighbour (bin 0 is never
         * measured); their noisier smoothed power is flagged more often, and
         * flagged frames update only when quieter than the estimate. */
        for (int i = 1; i < N; ++i) {
            const double tol = i == 1 || i == N - 1 ? 3.0 : 1.0;
            EXPECT_NEAR(db(mean[i] / var[i]), 0.0, tol) << name << " bin " << i;
        }
    }
}

TEST(JmmseNoise, ToneBinsAreFlaggedAndNotTracked)
{
    const int N = 64, k = 20;
    const auto var = shaped_variance(N);
    ysp_jmmse_cfg_t c = make_cfg([](ysp_jmmse_cfg_t &c) { c.step = N; });
    Sup s = make_sup(&c);
    ASSERT_NE(s, nullptr);
    std::mt19937 rng(12);
    // Lets the estimate settle on the plain noise before the tone starts.
    for (int t = 0; t < 600; ++t) {
        Spectrum X = noise_frame(var, rng);
        ysp_jmmse_denoise(s.get(), X.data());
    }
    const float before = s->noise[k];
    // 30 dB above the noise of the bin: var[20] is about 2371, so the amplitude is about 1540.
    const float amp = (float)std::sqrt(var[k] * 1000.0);
    for (int t = 0; t < 40; ++t) {
        Spectrum X = noise_frame(var, rng);
        X[k].a += amp;
        ysp_jmmse_denoise(s.get(), X.data());
        ASSERT_EQ(s->noise_update[k], 1) << "frame " << t;
    }
    // Compares with the estimate from before the tone, so 40 flagged frames may shift it by half a
    // decibel at most; the next check ties it to the true variance.
    EXPECT_NEAR(db(s->noise[k] / before), 0.0, 0.5);
    EXPECT_NEAR(db(s->noise[k] / var[k]), 0.0, 1.0);
    // Bin 10 is far from the tone and must still count as noise, so the flag is local to the
    // tone's surroundings.
    EXPECT_EQ(s->noise_update[k - 10], 0);
}

/* min_power holds the zeros of the reset until the second window restart,
 * so every bin counts as speech and, above its 1e-9 start, keeps it. */
TEST(JmmseNoise, DetectorStartsFromZeroMinima)
{
    // The expected frames follow 2 * (min(max_range, 15) + 1): 1 gives 4, 4 gives 10, and 15 and
    // 300 both give 32. Two windows have to pass, and at the start their length is capped.
    const struct {
        int max_range, first_minimum;
    } cases[] = {{300, 32}, {15, 32}, {4, 10}, {1, 4}};
    for (const auto &cs : cases) {
        ysp_jmmse_cfg_t c = make_cfg([&](ysp_jmmse_cfg_t &c) {
            c.step = 16;
            c.max_range = cs.max_range;
        });
        Sup s = make_sup(&c);
        ASSERT_NE(s, nullptr);
        Spectrum X = flat_frame(16, 2.0f);
        for (int t = 1; t < cs.first_minimum; ++t) {
            feed_copy(ysp_jmmse_denoise, s.get(), X);
            ASSERT_EQ(s->min_power[5], 0.0f) << cs.max_range << " frame " << t;
            ASSERT_EQ(s->noise_update[5], 1);
            ASSERT_EQ(s->noise[5], 1e-9f);
            ASSERT_EQ(s->nupdate[5], 0);
        }
        // This is the frame in which the minimum first becomes nonzero, so the flag clears and the
        // estimate learns within the same call.
        feed_copy(ysp_jmmse_denoise, s.get(), X);
        EXPECT_GT(s->min_power[5], 0.0f) << cs.max_range;
        EXPECT_EQ(s->noise_update[5], 0);
        /* The first update takes the power whole. */
        EXPECT_EQ(s->nupdate[5], 1);
        // Amplitude 2 is power 4. The weight of a first update is 1, so nothing of the 1e-9 start
        // value remains and the comparison can be exact.
        EXPECT_EQ(s->noise[5], 4.0f);
    }
}

TEST(JmmseNoise, CountersStopAt20000)
{
    ysp_jmmse_cfg_t c = make_cfg([](ysp_jmmse_cfg_t &c) {
        c.step = 4;
        c.use_bank = 0;
    });
    Sup s = make_sup(&c);
    ASSERT_NE(s, nullptr);
    Spectrum X = flat_frame(4, 1.0f);
    // Ten frames more than the limit, to show that the counters stay there and do not wrap or
    // restart.
    for (int t = 0; t < 20010; ++t)
        ysp_jmmse_feed_mask(s.get(), X.data(), nullptr);
    EXPECT_EQ(s->nframe, 20000);
    EXPECT_EQ(s->nupdate[1], 20000);
    EXPECT_EQ(s->nseen, 0); /* the mask feed skips the detector */
    /* Past the counter's end the weight is beta, not 1/20000. */
    Spectrum Y = flat_frame(4, 3.0f);
    // Read back rather than assumed, because X was fed in place over and over and need not have
    // kept its power.
    const float n0 = s->noise[2];
    ysp_jmmse_feed_mask(s.get(), Y.data(), nullptr);
    // The weight is the larger of 1 / count and beta, here 0.03, so the estimate keeps following
    // changes after any number of frames. The new power is 3 * 3 = 9.
    EXPECT_FLOAT_EQ(s->noise[2], 0.03f * 9.0f + 0.97f * n0);

    for (int t = 0; t < 20010; ++t)
        ysp_jmmse_denoise(s.get(), X.data());
    // nseen starts moving only now, because denoise runs the detector that the mask feed skipped.
    EXPECT_EQ(s->nseen, 20000);
    EXPECT_LE(s->window_count, 300);
}

TEST(JmmseNoise, MaskWeightsTheUpdate)
{
    const int N = 8;
    ysp_jmmse_cfg_t c = make_cfg([](ysp_jmmse_cfg_t &c) {
        c.step = N;
        c.use_bank = 0;
    });
    Sup s = make_sup(&c);
    ASSERT_NE(s, nullptr);
    Spectrum X = flat_frame(N, 2.0f);
    // Twenty updates with constant power leave the estimate at 4 and set the next weight to 1 /
    // 21, still above the 0.03 minimum.
    for (int t = 0; t < 20; ++t)
        feed_copy(ysp_jmmse_feed_mask, s.get(), X, nullptr);
    for (int i = 1; i < N; ++i)
        ASSERT_FLOAT_EQ(s->noise[i], 4.0f);
    std::vector<float> mask(N, 0.0f);
    mask[3] = 1.0f;
    mask[4] = 0.5f;
    // A copy, since the feed overwrites s->noise and the expected values need the old estimate.
    const std::vector<float> n0(s->noise, s->noise + N);
    const float b = 1.0f / 21.0f;
    feed_copy(ysp_jmmse_feed_mask, s.get(), X, mask.data());
    // The mask is the share of speech: the update takes (1 - mask) * power. Mask 1 only lets the
    // estimate decay, 4 * 20 / 21 = 3.81; mask 0.5 gives (2 + 80) / 21 = 3.90; mask 0 keeps it at
    // 4.
    EXPECT_FLOAT_EQ(s->noise[3], (1 - b) * n0[3]);
    EXPECT_FLOAT_EQ(s->noise[4], b * 2.0f + (1 - b) * n0[4]);
    EXPECT_FLOAT_EQ(s->noise[5], b * 4.0f + (1 - b) * n0[5]);
}

/* A loud frame after a quiet stretch: every bin is flagged and above its
 * noise, so only an incoherent bin may update. */
TEST(JmmseNoise, CoherenceOpensTheGate)
{
    const int N = 8;
    ysp_jmmse_cfg_t c = make_cfg([](ysp_jmmse_cfg_t &c) {
        c.step = N;
        c.use_bank = 0;
    });
    Sup s = make_sup(&c);
    ASSERT_NE(s, nullptr);
    const std::vector<float> coherent(N, 1.0f);
    Spectrum quiet = flat_frame(N, 1.0f);
    // Forty frames outlast the start-up in which zero minima flag the bins, so the estimate has
    // begun to learn before the loud frame.
    for (int t = 0; t < 40; ++t)
        ysp_jmmse_feed_cohv(s.get(), quiet.data(), coherent.data());
    const std::vector<float> n0(s->noise, s->noise + N);
    const std::vector<int> u0(s->nupdate, s->nupdate + N);

    // The gate opens for values <= 0, here bins 1, 2 and 6. Negative zero equals zero and opens
    // it, NaN fails the comparison and keeps it shut, and even 1e-30 is enough to keep it shut.
    std::vector<float> cohv = {1.0f, 0.0f, -1.0f, 0.5f, NAN, 1e-30f, -0.0f, 1.0f};
    Spectrum loud = flat_frame(N, 10.0f);
    ysp_jmmse_feed_cohv(s.get(), loud.data(), cohv.data());
    for (int i = 1; i < N; ++i) {
        ASSERT_EQ(s->noise_update[i], 1) << i;
        const bool open = cohv[i] <= 0.0f;
        EXPECT_EQ(s->nupdate[i], u0[i] + (open ? 1 : 0)) << i;
        // With 8 earlier updates the weight is 1 / 9. From 33 on, 1 / 34 would fall below 0.03, so
        // the minimum applies.
        const float b = std::max(1.0f / (float)(u0[i] + 1), 0.03f);
        EXPECT_FLOAT_EQ(s->noise[i], open ? b * 100.0f + (1 - b) * n0[i] : n0[i]) << i;
    }
}

/* Bins 0 and N are never measured: what they hold changes nothing. */
TEST(JmmseNoise, EdgeBinsAreIgnored)
{
    const int N = 32;
    for (int bank = 0; bank < 2; ++bank) {
        ysp_jmmse_cfg_t c = make_cfg([&](ysp_jmmse_cfg_t &c) {
            c.step = N;
            c.use_bank = bank;
            c.use_cnon = 1;
            c.use_echonoise = 1;
        });
        Sup a = make_sup(&c), b = make_sup(&c);
        ASSERT_NE(a, nullptr);
        ASSERT_NE(b, nullptr);
        std::mt19937 rng(3);
        const std::vector<double> var(N + 1, 10.0);
        std::vector<float> aux(N, 0.2f);
        for (int t = 0; t < 120; ++t) {
            // Y starts as a copy of X and then differs only in its two edge bins, so a difference
            // between the two suppressors can come only from those bins.
            Spectrum X = noise_frame(var, rng), Y = X;
            Y[0] = {1e6f, -3.0f};
            Y[N] = {-1e5f, 0.0f};
            // Rotates through five feeds, 24 frames each, so edge values leaking in through one of
            // them would carry on into the shared state.
            const int op = t % 5;
            for (auto [s, Z] : {std::pair{a.get(), &X}, std::pair{b.get(), &Y}}) {
                if (op == 0) ysp_jmmse_denoise(s, Z->data());
                if (op == 1) ysp_jmmse_feed_cohv(s, Z->data(), aux.data());
                if (op == 2) ysp_jmmse_feed_mask(s, Z->data(), aux.data());
                if (op == 3) ysp_jmmse_feed_echo_denoise4(s, Z->data(), aux.data(), aux.data());
                if (op == 4) ysp_jmmse_flush_mask(s, Z->data(), aux.data());
            }
        }
        const int nall = a->nall;
        // Pointers to members let one loop cover several arrays. These three also hold the band
        // entries, so nall values are compared; the next group has only N bins. memcmp demands
        // identical bits, with no rounding allowance.
        for (auto arr : {&ysp_jmmse_t::noise, &ysp_jmmse_t::echo, &ysp_jmmse_t::power})
            EXPECT_EQ(0, std::memcmp(a.get()->*arr, b.get()->*arr, nall * sizeof(float)));
        for (auto arr : {&ysp_jmmse_t::smooth_power, &ysp_jmmse_t::min_power, &ysp_jmmse_t::cn_floor})
            EXPECT_EQ(0, std::memcmp(a.get()->*arr, b.get()->*arr, N * sizeof(float)));
        EXPECT_EQ(b->power[0], 0.0f);
        EXPECT_EQ(b->noise[0], 1e-9f);
        EXPECT_EQ(b->echo[0], 1e-9f);
        EXPECT_EQ(b->nupdate[0], 0);
        // The floor of bin 0 still has its start value, although use_cnon is on and the other bins
        // were tracked.
        EXPECT_EQ(b->cn_floor[0], c.init_sym);
    }
}

TEST(JmmseNoise, ComfortFloorWaitsFiftyFrames)
{
    ysp_jmmse_cfg_t c = make_cfg([](ysp_jmmse_cfg_t &c) {
        c.step = 8;
        c.use_cnon = 1;
        c.init_sym = 1000.0f;
    });
    Sup s = make_sup(&c);
    ASSERT_NE(s, nullptr);
    Spectrum X = flat_frame(8, 2.0f); /* power 4, far below the floor */
    for (int t = 1; t <= 50; ++t) {
        feed_copy(ysp_jmmse_denoise, s.get(), X);
        ASSERT_EQ(s->cn_floor[3], 1000.0f) << "frame " << t;
    }
    // Worked out before the feed, which overwrites cn_power: a tenth of the new power 4 plus nine
    // tenths of the old average.
    const float cn = 0.1f * 4.0f + 0.9f * s->cn_power[3];
    feed_copy(ysp_jmmse_denoise, s.get(), X);
    EXPECT_FLOAT_EQ(s->cn_power[3], cn);
    // When the power lies below the floor, the floor keeps 30 % of the distance and then grows by
    // 0.03 %. For cn = 4 that is (4 + 0.3 * 996) * 1.0003, about 303.
    EXPECT_FLOAT_EQ(s->cn_floor[3], (cn + 0.3f * (1000.0f - cn)) * 1.0003f);

    /* Above the floor it creeps up by 0.03 % a frame. */
    Spectrum loud = flat_frame(8, 1000.0f);
    // Power 1e6 lifts the average by a tenth of the remaining distance per frame, so it is far
    // above the floor by the end of the loop.
    for (int t = 0; t < 100; ++t)
        feed_copy(ysp_jmmse_denoise, s.get(), loud);
    const float fl = s->cn_floor[3];
    feed_copy(ysp_jmmse_denoise, s.get(), loud);
    EXPECT_FLOAT_EQ(s->cn_floor[3], fl * 1.0003f);
}

/* The echo estimate decays by echo_alpha and follows a louder input at
 * once; it exists with or without use_echonoise. */
TEST(JmmseEcho, DecaysAndFollowsThePeak)
{
    for (int on = 0; on < 2; ++on) {
        ysp_jmmse_cfg_t c = make_cfg([&](ysp_jmmse_cfg_t &c) {
            c.step = 8;
            c.use_echonoise = on;
        });
        Sup s = make_sup(&c);
        ASSERT_NE(s, nullptr);
        Spectrum X = flat_frame(8, 1.0f);
        // The estimate is the larger of the new power and 0.6 times the old estimate. From 10 it
        // goes to 6 and 3.6, as an input of 1 is smaller; then 5 beats 2.16 and is taken at once.
        const float pows[] = {10.0f, 1.0f, 1.0f, 5.0f};
        const float want[] = {10.0f, 6.0f, 3.6f, 5.0f};
        for (int t = 0; t < 4; ++t) {
            std::vector<float> e(8, pows[t]);
            // Alternates between two feeds on one state, which works only if both apply the same
            // echo rule.
            if (t % 2)
                ysp_jmmse_feed_echo_denoise(s.get(), X.data(), e.data());
            else
                ysp_jmmse_flush_mask(s.get(), X.data(), e.data());
            for (int i = 1; i < 8; ++i)
                ASSERT_FLOAT_EQ(s->echo[i], want[t]) << "on=" << on << " t=" << t;
        }
        std::vector<float> e(8, 0.0f);
        ysp_jmmse_feed_echo_denoise4(s.get(), X.data(), e.data(), nullptr);
        // Silence leaves just the decay, 5 * 0.6 = 3, also with a null last argument.
        EXPECT_FLOAT_EQ(s->echo[4], 3.0f);
        EXPECT_EQ(s->echo[0], 1e-9f);
        /* The noise feeds leave it alone. */
        ysp_jmmse_denoise(s.get(), X.data());
        // Another decay would have given 1.8.
        EXPECT_FLOAT_EQ(s->echo[4], 3.0f);
    }
}

TEST(JmmseAlloc, FeedsAllocateNothing)
{
    if (!alloc_count_works())
        GTEST_SKIP() << "allocator replaced by the sanitizer";
    const int N = 64;
    std::mt19937 rng(9);
    const auto var = shaped_variance(N);
    // Frames are drawn before counting starts, so the growth of these vectors does not show up in
    // the result.
    std::vector<Spectrum> frames;
    for (int t = 0; t < 60; ++t)
        frames.push_back(noise_frame(var, rng));
    std::vector<float> aux(N, 0.3f);
    for (int bank = 0; bank < 2; ++bank) {
        ysp_jmmse_cfg_t c = make_cfg([&](ysp_jmmse_cfg_t &c) {
            c.step = N;
            c.use_bank = bank;
            c.use_cnon = 1;
            c.use_echonoise = 1;
        });
        Sup s = make_sup(&c);
        ASSERT_NE(s, nullptr);
        // Taken after creation, which may allocate; from here on the count must stand still.
        const long before = alloc_count();
        for (int t = 0; t < 60; ++t) {
            ysp_complex_t *X = frames[t].data();
            switch (t % 7) {
            case 0: ysp_jmmse_denoise(s.get(), X); break;
            case 1: ysp_jmmse_flush_denoise_mask(s.get(), X); break;
            case 2: ysp_jmmse_feed_cohv(s.get(), X, aux.data()); break;
            // Case 3 comes at t = 3, 10, 17 and so on, alternately odd and even, so this feed runs
            // both with a mask and without one.
            case 3: ysp_jmmse_feed_mask(s.get(), X, t % 2 ? aux.data() : nullptr); break;
            case 4: ysp_jmmse_feed_echo_denoise(s.get(), X, aux.data()); break;
            case 5: ysp_jmmse_feed_echo_denoise4(s.get(), X, aux.data(), aux.data()); break;
            case 6: ysp_jmmse_flush_mask(s.get(), X, aux.data()); break;
            }
            // The reset falls inside the counted stretch, so it has to reuse the existing arrays
            // too.
            if (t == 30) ysp_jmmse_reset(s.get());
        }
        EXPECT_EQ(alloc_count(), before);
    }
}

} // namespace

} // namespace jmmse_test
