/*
 * Runs the mask beamformer against values worked out by hand and against a double-precision model,
 * from parsing the configuration to choosing the reference microphone. Mbf usually takes a case
 * through configuration and construction; a test then fills the masks or the running sums inside
 * the object and calls an update, entropy or reference step directly. The object reads its
 * configuration during processing, so a case may change thresholds between frames. State comes in
 * two sets picked by the silent argument: the fields ending in _e serve silent 0, the plain ones
 * silent 1. Exact float comparisons depend on the order of arithmetic, so expressions should not
 * be regrouped.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "tests/support/cfg_tree.h"
#include "tests/support/scene.h"
#include "tests/ysp/bfio/mask_bf_fixture.h"
#include "tests/ysp/bfio/mask_bf_naive.h"

namespace mask_bf_test {

namespace
{

using mask_bf_test::Mbf;
using mask_bf_test::Spectrum;

// Counts the bins of each group in w_group_tbl. The map iterates in ascending key order, so the
// sizes come back by group number, and a gap is reported at the group after it without ending the
// count.
std::vector<int> group_sizes(const ysp_mask_bf_cfg_t &c)
{
    std::map<int, int> n;
    for (int k = 0; k < c.nbin; ++k)
        ++n[c.w_group_tbl[k]];
    std::vector<int> sizes;
    int expect = 1;
    for (auto &g : n) {
        EXPECT_EQ(g.first, expect++); // groups are numbered 1, 2, ... without gaps
        sizes.push_back(g.second);
    }
    return sizes;
}

// Band edges are given in Hz and become bins by f * wins / rate, truncated. The expected high_bin
// of 384 is 6000 * 1024 / 16000, and channel2 is the channel count squared, 4 * 4 = 16.
TEST(MaskBfCfg, DefaultsGiveTheSixBins)
{
    Mbf m("", 4);
    ASSERT_TRUE(m.mb);
    const ysp_mask_bf_cfg_t &c = m.cfg;
    EXPECT_EQ(c.nbin, 513);
    EXPECT_EQ(c.channel2, 16);
    EXPECT_EQ(c.clip_s, 0);
    EXPECT_EQ(c.clip_e, 512);
    EXPECT_EQ(c.low_bin, 12); // 12.8 truncated
    EXPECT_EQ(c.high_bin, 384);
    EXPECT_EQ(c.en_low_bin, 16);
    EXPECT_EQ(c.en_high_bin, 224);
    EXPECT_EQ(c.snr_acc_tuple_n, 0);
    EXPECT_TRUE(c.use_tik_reg && c.use_mvdr && c.use_gev_norm && c.use_phase_corr);
    EXPECT_FALSE(c.use_ref_change || c.use_gev || c.use_phase_corr2);
}

// Both wins and rate differ from the defaults here, so an edge computed with a fixed window or
// rate would show up: 3000 * 512 / 8000 = 192.
TEST(MaskBfCfg, KeysAndSwitches)
{
    Mbf m("wins=512; rate=8000; low_bin=100; high_bin=3000; zeta=0.9; rss_iter=3; "
          "use_ref_change=1; use_mvdr=2; use_gev=1; use_phase_corr=0; refchannel=1; eps=0.25;",
          2);
    ASSERT_TRUE(m.mb);
    EXPECT_EQ(m.cfg.nbin, 257);
    EXPECT_EQ(m.cfg.low_bin, 6); // 100 * 512 / 8000 = 6.4
    EXPECT_EQ(m.cfg.high_bin, 192);
    EXPECT_EQ(m.cfg.zeta, 0.9f);
    EXPECT_EQ(m.cfg.eps, 0.25f);
    EXPECT_EQ(m.cfg.rss_iter, 3);
    EXPECT_EQ(m.mb->refchannel, 1);
    EXPECT_TRUE(m.cfg.use_ref_change && m.cfg.use_gev);
    EXPECT_FALSE(m.cfg.use_mvdr || m.cfg.use_phase_corr); // only 1 switches on
}

// With n limits in snr_acc_tuple each of the five lists needs n + 1 entries, one row for each
// range between and beyond the limits. Without limits no length is checked, which is why lists of
// 1, 7 and 0 entries pass in the last case.
TEST(MaskBfCfg, TupleListLengths)
{
    const char *four = "=[1,2,3,4]; ";
    // Builds the five lists with four entries each and swaps in another text for the one named by
    // except. An empty name matches none of them, so all five stay valid for three limits.
    auto all = [&](const std::string &except, const std::string &list) {
        std::string t;
        for (const char *k : {"scov_alpha_tuple", "s_frame_thresh_tuple", "s_bin_thresh_tuple",
                              "n_bin_thresh_tuple", "En_thresh_tuple"})
            t += k + (k == except ? list : std::string(four));
        return t;
    };
    struct {
        std::string text;
        int ret;
        const char *failing; // list named in the message
        int lists_read;      // of the five, in reading order
    } cases[] = {
        {"snr_acc_tuple=[1,2,3]; " + all("", ""), 0, nullptr, 5},
        {"snr_acc_tuple=[1,2,3]; " + all("s_bin_thresh_tuple", "=[1,2,3]; "), -1,
         "s_bin_thresh_tuple", 3},
        {"snr_acc_tuple=[1,2,3]; " + all("scov_alpha_tuple", "=[1,2,3,4,5]; "), -1,
         "scov_alpha_tuple", 1},
        {"snr_acc_tuple=[1,2,3]; " + all("En_thresh_tuple", "=[]; "), -1, "En_thresh_tuple", 5},
        {"snr_acc_tuple=[1]; n_bin_thresh_tuple=[1,2];", 0, nullptr, 1},
        {"scov_alpha_tuple=[1]; s_bin_thresh_tuple=[1,2,3,4,5,6,7]; En_thresh_tuple=[];", 0,
         nullptr, 3},
    };
    for (auto &c : cases) {
        ysp_mask_bf_cfg_t cfg;
        ysp_mask_bf_cfg_init(&cfg);
        ysptest::CfgTree t(c.text);
        ASSERT_EQ(t.ret, 0) << c.text;
        // The message goes to stdout, so capture has to start before the call and end before the
        // output is compared.
        testing::internal::CaptureStdout();
        EXPECT_EQ(ysp_mask_bf_cfg_update_local(&cfg, t.root), c.ret) << c.text;
        const std::string out = testing::internal::GetCapturedStdout();
        if (c.failing) {
            // The message starts with the function's name and ends with the list's name. What
            // stands between them is left open, so just the two ends are compared.
            const std::string msg =
                std::string(":") + c.failing + " size not match snr_acc_tuple_n\n";
            EXPECT_EQ(out.rfind("ysp_mask_bf_cfg_update_local:", 0), 0u) << out;
            // The length is tested first because out.size() - msg.size() would wrap around for a
            // shorter output, and compare throws on a position past the end.
            EXPECT_TRUE(out.size() > msg.size() &&
                        out.compare(out.size() - msg.size(), msg.size(), msg) == 0)
                << out;
        } else {
            EXPECT_EQ(out, "");
        }
        // Reading stops at the first list of the wrong length but keeps that list, so a failure in
        // s_bin_thresh_tuple, third in order, leaves three pointers set. An empty list also leaves
        // a non-null pointer and counts as read.
        int read = 0;
        for (float *l : {cfg.scov_alpha_tuple, cfg.s_frame_thresh_tuple, cfg.s_bin_thresh_tuple,
                         cfg.n_bin_thresh_tuple, cfg.En_thresh_tuple})
            read += l != nullptr;
        EXPECT_EQ(read, c.lists_read) << c.text;
        ysp_mask_bf_cfg_clean(&cfg); // the lists read stay for this (LSan)
    }
    std::string three = "snr_acc_tuple=[5,10]; " + all("", "");
    // Each nine-character list of four values becomes one of three values, the right length for
    // two limits. The replacement does not contain the search text, so the loop ends.
    for (size_t at; (at = three.find("[1,2,3,4]")) != std::string::npos;)
        three.replace(at, 9, "[0.5,0.25,-3]");
    Mbf m(three, 2);
    ASSERT_EQ(m.ret, 0);
    EXPECT_EQ(m.cfg.snr_acc_tuple_n, 2);
    EXPECT_EQ(m.cfg.snr_acc_tuple[1], 10.0f);
    EXPECT_EQ(m.cfg.scov_alpha_tuple[2], -3.0f);
}

// update_w_cnt has to lie in 1 .. nbin, here 513, both ends included. A zero rate fails in the
// same step, and a failure prints exactly one line.
TEST(MaskBfCfg, UpdateWCntRange)
{
    struct {
        const char *text;
        int ret;
    } cases[] = {
        {"update_w_cnt=0;", -1}, {"update_w_cnt=-1;", -1}, {"update_w_cnt=514;", -1},
        {"update_w_cnt=1;", 0},  {"update_w_cnt=513;", 0}, {"rate=0;", -1},
    };
    for (auto &c : cases) {
        testing::internal::CaptureStdout();
        Mbf m(c.text, 0, false); // with the mask beamformer off: update only
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(m.ret, c.ret) << c.text;
        EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), c.ret ? 1 : 0) << out;
    }
}

// The sizes follow from a group width of nbin / update_w_cnt, truncated, with bin 0 added to group
// 1. For 5 the width is 102: group 1 holds bins 0 to 102, groups 2 to 5 take 102 bins each up to
// bin 510, and the two bins left over open a sixth group. The number of groups can therefore
// exceed update_w_cnt.
TEST(MaskBfCfg, GroupSizes)
{
    struct {
        int cnt;
        std::vector<int> sizes;
    } cases[] = {
        {1, {513}},
        {2, {257, 256}},
        {4, {129, 128, 128, 128}},
        {5, {103, 102, 102, 102, 102, 2}}, // bins 511 and 512 form group 6
        {513,
         [] { // v = 1: group 1 holds bins 0 and 1, and bin 512 is group 513
             std::vector<int> v(512, 1);
             v[0] = 2;
             return v;
         }()},
    };
    for (auto &c : cases) {
        Mbf m("update_w_cnt=" + std::to_string(c.cnt) + ";", 0, false);
        ASSERT_EQ(m.ret, 0);
        EXPECT_EQ(group_sizes(m.cfg), c.sizes) << c.cnt;
    }
    Mbf m("update_w_cnt=5;", 0, false);
    EXPECT_EQ(m.cfg.w_group_tbl[0], 1);
    EXPECT_EQ(m.cfg.w_group_tbl[103], 2);
    EXPECT_EQ(m.cfg.w_group_tbl[511], 6);
}

// The configuration itself is accepted in each case; the refusal comes from ysp_mask_bf_new, which
// knows the channel count and checks the bins against the arrays. The power band must hold at
// least one bin, while the entropy band may be empty. A tuple list that was left out, such as
// En_thresh_tuple beside one limit, passes parsing and is refused here.
TEST(MaskBfNew, RefusesWhatWouldLeaveTheArrays)
{
    struct {
        std::string text;
        int channel;
        bool ok;
    } cases[] = {
        {"", 1, true},
        {"wins=64;", 64, true},
        {"", 0, false},
        {"", -2, false},
        {"wins=64;", 65, false},
        {"refchannel=3;", 4, true},
        {"refchannel=4;", 4, false},
        {"refchannel=-1;", 4, false},
        {"low_bin=3000; high_bin=3000;", 2, false},
        {"low_bin=3000; high_bin=2000;", 2, false},
        {"low_bin=-100;", 2, false},
        {"rate=8000;", 2, false},    // high_bin 768 of 513
        {"high_bin=8000;", 2, true}, // bin 512, the last
        {"en_high_bin=8100;", 2, false},
        {"en_low_bin=8100; en_high_bin=8200;", 2, false},
        {"en_low_bin=300; en_high_bin=200;", 2, true}, // empty entropy band: nothing read
        {"snr_acc_tuple=[5]; scov_alpha_tuple=[1,2]; s_frame_thresh_tuple=[1,2]; "
         "s_bin_thresh_tuple=[1,2]; n_bin_thresh_tuple=[1,2];",
         2, false},
        {"snr_acc_tuple=[5]; scov_alpha_tuple=[1,2]; s_frame_thresh_tuple=[1,2]; "
         "s_bin_thresh_tuple=[1,2]; n_bin_thresh_tuple=[1,2]; En_thresh_tuple=[1,2];",
         2, true},
        {"snr_acc_tuple=[]; scov_alpha_tuple=[1];", 2, true}, // no limits: the rows are never read
    };
    for (auto &c : cases) {
        testing::internal::CaptureStdout();
        Mbf m(c.text, c.channel);
        const std::string out = testing::internal::GetCapturedStdout();
        // Keeps the two steps apart: a failure during parsing or update would also leave mb null
        // and make a refused case pass for the wrong reason.
        ASSERT_EQ(m.ret, 0) << c.text;
        EXPECT_EQ(m.mb != nullptr, c.ok) << c.text << " channel " << c.channel;
        EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), c.ok ? 0 : 1) << c.text << ": " << out;
        // Building the object does not prove that its bands fit, so a frame is run on the accepted
        // cases. This lets an out-of-range access show up under a memory checker.
        if (m.mb) { // a frame touches every band edge
            Spectrum x(c.channel, m.cfg.nbin, 7);
            std::vector<float> s(m.cfg.nbin, 0.5f);
            std::copy(s.begin(), s.end(), m.mb->smask);
            std::copy(s.begin(), s.end(), m.mb->nmask);
            ysp_mask_bf_update(m.mb, x.rows(), 1);
        }
    }
    // The channel count is set, which leaves the missing ysp_mask_bf_cfg_update as the reason for
    // the refusal.
    ysp_mask_bf_cfg_t cfg;
    ysp_mask_bf_cfg_init(&cfg);
    ysp_mask_bf_cfg_set_channel(&cfg, 2);
    testing::internal::CaptureStdout();
    EXPECT_EQ(ysp_mask_bf_new(&cfg), nullptr); // never updated
    EXPECT_NE(testing::internal::GetCapturedStdout(), "");
    ysp_mask_bf_cfg_clean(&cfg);
}

// Reset has to restore the configured reference channel 2 and scov_alpha 0.02 rather than zero,
// and msc goes to 1. The caller's notify pair must survive it.
TEST(MaskBf, ResetValues)
{
    Mbf m("refchannel=2; scov_alpha=0.02;", 3);
    ASSERT_TRUE(m.mb);
    ysp_mask_bf_t *mb = m.mb;
    // Runs once on the new object and once after reset, so both must give the same state. Indices
    // are the last ones for three channels, such as element 8 of the 3 x 3 matrix scov[k], to
    // catch a clear that stops short.
    auto check = [&] {
        EXPECT_EQ(mb->msc, 1.0f);
        EXPECT_EQ(mb->refchannel, 2);
        EXPECT_EQ(mb->scov_alpha, 0.02f);
        EXPECT_EQ(mb->snr, 0.0f);
        EXPECT_EQ(mb->snr_e, 0.0f);
        EXPECT_EQ(mb->nframe, 0);
        EXPECT_EQ(mb->w_group, 0);
        EXPECT_EQ(mb->smask_sum + mb->nmask_sum + mb->smask_sum_e + mb->nmask_sum_e, 0.0f);
        for (int k = 0; k < m.cfg.nbin; ++k) {
            EXPECT_EQ(mb->w_valid[k] + mb->scov_cnt[k] + mb->ncov_cnt[k] + mb->sbin_sel[k], 0);
            EXPECT_EQ(mb->out[k].a, 0.0f);
            EXPECT_EQ(mb->scov[k][8].a, 0.0f);
            EXPECT_EQ(mb->ovec[k][2].b, 0.0f);
            EXPECT_EQ(mb->pow[2][k], 0.0f);
        }
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(mb->spow_sum_e[i] + mb->ch_snr[i], 0.0f);
    };
    check();
    EXPECT_EQ(mb->notify, nullptr);
    EXPECT_EQ(mb->notify_ths, nullptr);
    Spectrum x(3, m.cfg.nbin, 3);
    // Alternating the silent argument puts data into both state sets. The masks add up to 1 in
    // each bin, with nmask running from 0 to 6/7.
    for (int f = 0; f < 5; ++f) {
        for (int k = 0; k < m.cfg.nbin; ++k)
            mb->smask[k] = 1 - (mb->nmask[k] = (k % 7) / 7.0f);
        ysp_mask_bf_update(mb, x.rows(), f % 2);
    }
    // Written by hand so that these fields surely differ from their reset values, whatever the
    // five frames left in them.
    mb->msc = 0.3f;
    mb->refchannel = 0;
    mb->nframe = 9;
    mb->w_valid[4] = mb->scov_cnt[5] = 1;
    mb->out[6].a = mb->scov[7][8].a = mb->ovec[8][2].b = 1;
    int token = 0;
    mb->notify_ths = &token;
    mb->notify = [](void *, ysp_complex_t *) {};
    ysp_mask_bf_reset(mb);
    check();
    EXPECT_EQ(mb->notify_ths, &token);
    EXPECT_NE(mb->notify, nullptr);
}

TEST(MaskBfEntropy, EmptyBandAndDominantBin)
{
    Mbf m("", 1);
    ASSERT_TRUE(m.mb);
    const int nbin = m.cfg.nbin;
    std::vector<ysp_complex_t> y(nbin, ysp_complex_t{0, 0});
    // With no power each bin contributes 0.5, and the divisor is 128 groups of four bins at 0.5
    // each, so 64. Each of the 513 bins then has q = 1/128 and adds log(128) / 128. The q add up
    // to slightly more than 4, not to 1, so this is not a normalised entropy.
    EXPECT_NEAR(ysp_mask_bf_entropy(m.mb, y.data()), 513.0 / 128.0 * std::log(128.0), 1e-4);
    EXPECT_NEAR(ysp_mask_bf_entropy(m.mb, y.data()), 19.446, 1e-3);

    // A bin with 90 % or more of the band power counts as empty; 89 % stays.
    std::mt19937 rng(5);
    std::normal_distribution<float> g;
    for (int k = m.cfg.en_low_bin; k < m.cfg.en_high_bin; ++k)
        y[k] = {0.01f * g(rng), 0.01f * g(rng)};
    double rest = 0;
    for (int k = m.cfg.en_low_bin; k < m.cfg.en_high_bin; ++k)
        rest += (double)y[k].a * y[k].a + (double)y[k].b * y[k].b;
    const int spike = 100;
    // The random value of the spike bin is taken out of the sum, leaving rest as the power of the
    // other bins in the band.
    rest -= (double)y[spike].a * y[spike].a + (double)y[spike].b * y[spike].b;
    y[spike] = {0, 0};
    const float without = ysp_mask_bf_entropy(m.mb, y.data());
    // A power of 9.2 * rest is 9.2 / 10.2 = 0.902 of the band, above the 0.9 limit. The bin is
    // then set to zero, so the result must equal the one without the spike to the last bit.
    y[spike] = {(float)std::sqrt(rest * 9.2), 0}; // 90.2 %
    EXPECT_EQ(ysp_mask_bf_entropy(m.mb, y.data()), without);
    // Here the share is 8.1 / 9.1 = 0.890 and the bin stays. Its power of roughly 0.34 is
    // comparable to the 0.5 added to each bin, enough to move the entropy visibly.
    y[spike] = {(float)std::sqrt(rest * 8.1), 0}; // 89 %
    const float kept = ysp_mask_bf_entropy(m.mb, y.data());
    EXPECT_GT(std::fabs(kept - without), 0.05f);
}

// The cases change the window and the band, down to the eight bins 48 .. 55 with wins=256 and
// en_low_bin=3000. The model in mask_bf_naive gives the expected value.
TEST(MaskBfEntropy, RandomSpectraAgainstDouble)
{
    struct {
        const char *text;
    } cases[] = {
        {""}, {"wins=512;"}, {"en_low_bin=0; en_high_bin=8000;"}, {"wins=256; en_low_bin=3000;"}};
    std::mt19937 rng(11);
    for (auto &c : cases) {
        Mbf m(c.text, 1);
        ASSERT_TRUE(m.mb) << c.text;
        const int nbin = m.cfg.nbin;
        for (int trial = 0; trial < 20; ++trial) {
            std::vector<ysp_complex_t> y(nbin);
            std::vector<std::complex<double>> yd(nbin);
            // The amplitude scale runs from 0.001 to 1000 over seven trials. Small spectra are
            // ruled by the constant 0.5 per bin, large ones by their own shape.
            const float scale = std::pow(10.0f, (float)(trial % 7) - 3);
            std::exponential_distribution<float> e;
            std::normal_distribution<float> g;
            for (int k = 0; k < nbin; ++k) {
                const float amp = scale * e(rng);
                y[k] = {amp * g(rng), amp * g(rng)};
                yd[k] = {y[k].a, y[k].b};
            }
            const double want =
                mask_bf_naive::entropy(yd.data(), m.cfg.wins, m.cfg.en_low_bin, m.cfg.en_high_bin);
            // Single-precision sums over 513 bins drift by about 1e-5 relative.
            EXPECT_NEAR(ysp_mask_bf_entropy(m.mb, y.data()), want, 5e-5 * std::fabs(want))
                << c.text << " " << trial;
        }
    }
}

/* Feeds one frame of statistics with uniform masks. */
void stats_frame(ysp_mask_bf_t *mb, Spectrum &x, float s, float n, int silent)
{
    // The update reads the masks from the object, so they have to be filled before the call.
    std::fill(mb->smask, mb->smask + mb->cfg->nbin, s);
    std::fill(mb->nmask, mb->nmask + mb->cfg->nbin, n);
    ysp_mask_bf_update(mb, x.rows(), silent);
}

// Two limits select three rows: row 0 up to and including 5, row 1 above 5 up to and including 10,
// row 2 above 10. An SNR equal to a limit stays in the lower row.
TEST(MaskBfStats, TupleRowFollowsSnr)
{
    Mbf m("snr_acc_tuple=[5,10]; scov_alpha_tuple=[0.1,0.2,0.3]; s_frame_thresh_tuple=[1,1,1]; "
          "s_bin_thresh_tuple=[1,1,1]; n_bin_thresh_tuple=[1,1,1]; En_thresh_tuple=[0,0,0]; "
          "scov_alpha_e=0.7;",
          2);
    ASSERT_TRUE(m.mb);
    Spectrum x(2, m.cfg.nbin, 0);
    struct {
        float snr;
        int silent;
        float alpha;
    } cases[] = {
        {0, 1, 0.1f},  {3, 1, 0.1f}, {5, 1, 0.1f},  {7, 1, 0.2f}, {10, 1, 0.2f},
        {12, 1, 0.3f}, {3, 0, 0.7f}, {12, 0, 0.7f}, // the reference-active keys, tuples or not
    };
    for (auto &c : cases) {
        // The row is chosen from the SNR that stands in the object when the frame begins, so it
        // has to be set before the update.
        m.mb->snr = c.snr;
        stats_frame(m.mb, x, 0.5f, 0.5f, c.silent);
        EXPECT_EQ(m.mb->scov_alpha, c.alpha) << c.snr << " " << c.silent;
    }
    // The row's thresholds classify: s_frame_thresh 1 keeps every frame off speech.
    EXPECT_EQ(m.mb->speech_frame, 0);
}

// A frame is speech when the mask mean exceeds s_frame_thresh and the entropy is below En_thresh,
// noise when neither holds, and mixed when just one does. Equality counts as not met on both
// sides.
TEST(MaskBfStats, BoundaryClassification)
{
    Mbf m("n_bin_thresh=0.75; s_bin_thresh=0.25; zeta=1;", 2);
    ASSERT_TRUE(m.mb);
    ysp_mask_bf_t *mb = m.mb;
    ysp_mask_bf_cfg_t &c = m.cfg;
    const int nbin = c.nbin;
    Spectrum x(2, nbin, 0); // silent: every channel's entropy is the empty band's
    std::vector<ysp_complex_t> zero(nbin, ysp_complex_t{0, 0});
    const float en = ysp_mask_bf_entropy(mb, zero.data());
    enum { NOISE, MIXED, SPEECH };
    struct {
        float sft, Et;
        int kind;
    } cases[] = {
        {0.25f, en, NOISE},                         // ms = sft and En = Et
        {0.2f, en, MIXED},                          // ms > sft, En = Et
        {0.2f, std::nextafter(en, 100.0f), SPEECH}, // ms > sft, En just below Et
        {0.25f, std::nextafter(en, 100.0f), MIXED}, // ms = sft, En < Et
    };
    for (auto &cs : cases) {
        // The thresholds are changed in the configuration after construction; this works because
        // the object keeps using that same struct.
        c.s_frame_thresh = cs.sft;
        c.En_thresh = cs.Et;
        // 0.25 and 0.75 are exact in binary, so the means over the 372 band bins are exact too and
        // the equality cases really hit equality.
        for (int k = 0; k < nbin; ++k) {
            mb->smask[k] = 0.25f; // ms exactly 0.25 over the band
            mb->nmask[k] = 0.75f;
        }
        // These bins lie outside the band and leave the means alone, yet selection covers all
        // bins. Each exceeds its threshold and is the one to be picked in a speech or mixed frame.
        mb->smask[0] = mb->smask[500] = 0.3f; // outside the band [12, 384)
        mb->nmask[7] = 0.8f;
        ysp_mask_bf_update(mb, x.rows(), 1);
        EXPECT_EQ(mb->speech_frame, cs.kind == SPEECH);
        std::vector<int> s(mb->sbin_sel, mb->sbin_sel + nbin), n(mb->nbin_sel, mb->nbin_sel + nbin);
        std::vector<int> none(nbin, 0), want_s = none, want_n = none;
        // A noise frame takes every bin as noise regardless of the masks. In a mixed frame no bin
        // is taken as speech, even though smask exceeds its threshold at bins 0 and 500.
        if (cs.kind == NOISE) want_n.assign(nbin, 1);
        if (cs.kind == MIXED) want_n[7] = 1; // a mask equal to the threshold does not select
        if (cs.kind == SPEECH) want_s[0] = want_s[500] = 1;
        EXPECT_EQ(s, want_s) << cs.kind;
        EXPECT_EQ(n, want_n) << cs.kind;
    }
}

// The frame's entropy is the lowest over the microphones: one channel with
// a spectrum in the band makes a speech frame even when the others are silent.
TEST(MaskBfStats, LowestEntropyOverTheMicrophones)
{
    for (int loud = 0; loud < 3; ++loud) {
        Mbf m("", 3);
        ASSERT_TRUE(m.mb);
        Spectrum x(3, m.cfg.nbin, 0), noise(1, m.cfg.nbin, 12);
        // The row keeps its length, so the copy fits the existing storage and the pointers handed
        // out by rows() stay valid. A longer row could move the data away from them.
        x.v[loud] = noise.v[0];
        stats_frame(m.mb, x, 0.5f, 0.5f, 1);
        EXPECT_EQ(m.mb->speech_frame, 1) << loud;
    }
    Mbf m("", 3);
    Spectrum silent(3, m.cfg.nbin, 0);
    // Three silent channels give the empty band's entropy of about 19.446, too high for speech
    // although the mask mean is the same as above.
    stats_frame(m.mb, silent, 0.5f, 0.5f, 1);
    EXPECT_EQ(m.mb->speech_frame, 0);
}

// The speech sums decay by zeta once smask_sum exceeds 0.1, the noise sums once nmask_sum exceeds
// 0.5, independently of each other. This keeps small sums from fading before enough has been
// gathered.
TEST(MaskBfStats, DecayOnlyAboveThePowerThresholds)
{
    Mbf m("zeta=0.5;", 2);
    ASSERT_TRUE(m.mb);
    ysp_mask_bf_t *mb = m.mb;
    Spectrum x(2, m.cfg.nbin, 0);
    struct {
        float smask_sum, nmask_sum;
        float sf, nf;
    } cases[] = {
        {0.1f, 0.5f, 1, 1}, // equal to s_power_thresh and n_power_thresh
        {0.11f, 0.5f, 0.5f, 1},
        {0.1f, 0.51f, 1, 0.5f},
        {2.0f, 3.0f, 0.5f, 0.5f},
    };
    for (auto &c : cases) {
        for (int silent : {0, 1}) {
            ysp_mask_bf_reset(mb);
            float *ss = silent ? &mb->smask_sum : &mb->smask_sum_e,
                  *ns = silent ? &mb->nmask_sum : &mb->nmask_sum_e;
            float *sp = silent ? mb->spow_sum : mb->spow_sum_e,
                  *np = silent ? mb->npow_sum : mb->npow_sum_e;
            float *other = silent ? mb->spow_sum_e : mb->spow_sum;
            *ss = c.smask_sum;
            *ns = c.nmask_sum;
            sp[1] = np[1] = other[1] = 8;
            // Zero masks add no power, so what changes in the sums is the decay alone.
            stats_frame(mb, x, 0, 0, silent); // a noise frame adding nothing
            EXPECT_EQ(mb->speech_frame, 0);
            EXPECT_EQ(*ss, c.smask_sum * c.sf);
            EXPECT_EQ(*ns, c.nmask_sum * c.nf);
            EXPECT_EQ(sp[1], 8 * c.sf);
            EXPECT_EQ(np[1], 8 * c.nf);
            EXPECT_EQ(other[1], 8.0f); // the other state set is not touched
        }
    }
}

// The order within a speech frame is decay, SNR, accumulation. The SNR therefore describes the
// frames before this one; adding the new power first would change ch_snr. En_thresh=100 leaves the
// decision to the mask mean.
TEST(MaskBfStats, SpeechFrameSeesDecayedSumsBeforeAccumulation)
{
    Mbf m("En_thresh=100; zeta=0.5;", 2);
    ASSERT_TRUE(m.mb);
    ysp_mask_bf_t *mb = m.mb;
    Spectrum x(2, m.cfg.nbin, 21);
    mb->smask_sum = 4;
    mb->nmask_sum = 6;
    mb->spow_sum[0] = 10;
    mb->spow_sum[1] = 20;
    mb->npow_sum[0] = mb->npow_sum[1] = 3;
    stats_frame(mb, x, 0.75f, 0.25f, 1); // band means 0.75 and 0.25, exact
    ASSERT_EQ(mb->speech_frame, 1);
    // After the decay by 0.5 the mask sums are 2 and 3. Channel 1 then has 10 / 2.001 = 4.998 for
    // speech and 1.5 / 3.001 = 0.4998 for noise, an SNR of about 10. The casts to float are part
    // of the exact result.
    const float a = (float)(1.0 / (2.0 + 0.001)), b = (float)(1.0 / (3.0 + 0.001));
    EXPECT_EQ(mb->ch_spow[1], a * 10.0f);
    EXPECT_EQ(mb->ch_npow[1], b * 1.5f);
    EXPECT_EQ(mb->ch_snr[1], (float)((double)(a * 10.0f) / ((double)(b * 1.5f) + 1e-9)));
    // Then the frame's band powers are added with the band mean 0.75.
    float p1 = 0;
    // Summed in float and in ascending bin order because the comparison below is exact; a double
    // sum would differ in the last bits.
    for (int k = m.cfg.low_bin; k < m.cfg.high_bin; ++k)
        p1 += (x.v[1][k].b * x.v[1][k].b + x.v[1][k].a * x.v[1][k].a) * 0.75f;
    EXPECT_EQ(mb->spow[1], p1);
    EXPECT_EQ(mb->spow_sum[1], 10.0f + 0.75f * p1);
    EXPECT_EQ(mb->smask_sum, 2.75f);
    EXPECT_EQ(mb->npow_sum[1], 1.5f); // no noise bins on a speech frame
}

// The reference moves when the best channel's SNR is strictly more than snr_thresh times that of
// the current one. With switching on, the SNR of the resulting reference enters the smoothing;
// with it off, that of the best channel does, even though the reference stays.
TEST(MaskBfRef, SwitchRules)
{
    struct {
        const char *text;
        std::vector<float> spow; // normalised speech power per channel; noise power 1 everywhere
        int ref_before, ref_after;
        int candidate; // whose SNR enters the smoothing
    } cases[] = {
        {"use_ref_change=1;", {1, 4, 4, 1}, 0, 1, 1},               // a tie: the lower index
        {"use_ref_change=1; snr_thresh=2;", {2, 4, 1, 1}, 0, 0, 0}, // exactly the factor: stays
        {"use_ref_change=1; snr_thresh=1.99;", {2, 4, 1, 1}, 0, 1, 1},
        {"use_ref_change=1;", {1, 1, 1, 1}, 2, 2, 2},    // all equal: channel 0 is not better
        {"", {1, 4, 8, 1}, 0, 0, 2},                     // off: stays, l is the candidate's
        {"use_ref_change=1;", {3000, 1, 1, 1}, 3, 0, 0}, // l = min(snr, 50)
    };
    for (auto &c : cases) {
        Mbf m(c.text, 4);
        ASSERT_TRUE(m.mb);
        ysp_mask_bf_t *mb = m.mb;
        mb->refchannel = c.ref_before;
        // Together with the 0.001 added in the normalisation these sums give 1, so each channel's
        // SNR is practically its spow entry.
        mb->smask_sum = 1 - 0.001f;
        mb->nmask_sum = 1 - 0.001f;
        for (int i = 0; i < 4; ++i) {
            mb->spow_sum[i] = c.spow[i];
            mb->npow_sum[i] = 1;
        }
        mb->snr = 2;
        ysp_mask_bf_get_ref_channel_snr(mb, 1);
        EXPECT_EQ(mb->refchannel, c.ref_after) << c.text;
        const float l = std::min(mb->ch_snr[c.candidate], 50.0f);
        // For the first case this is 0.05 * 4 + 0.95 * 2 = 2.1. In the last case 3000 is capped at
        // 50, which gives 4.4.
        EXPECT_EQ(mb->snr, (float)(0.05 * l + 0.95 * 2.0)) << c.text;
        EXPECT_EQ(mb->snr_e, 0.0f);
    }
}

// msc is the coherence between the reference and each other channel, averaged over the usable bins
// of a channel and then over the channels. It is updated with silent 1 only.
TEST(MaskBfRef, CoherenceOnlyWhileTheReferenceIsSilent)
{
    Mbf m("low_bin=0; high_bin=250;", 3); // bins 0 .. 15
    ASSERT_TRUE(m.mb);
    ysp_mask_bf_t *mb = m.mb;
    const int n = 3;
    std::mt19937 rng(2);
    std::uniform_real_distribution<float> u(0.1f, 2.0f);
    double chan_sum[3] = {}, chan_cnt[3] = {};
    for (int k = 0; k < 16; ++k) {
        ysp_complex_t *c = mb->msc_cov[k];
        for (int i = 0; i < n; ++i)
            c[i * n + i] = {u(rng), 0};
        if (k == 3) c[2 * n + 2].a = 1e-12f; // channel 2 of this bin is silent: skipped
        if (k == 5) c[0].a = 0;              // the reference is silent: skipped for all
        for (int i = 1; i < n; ++i) {
            // Since 0.6 and 0.8 squared add up to 1, the coherence of a bin equals scale squared.
            // Bin 8 would reach 4 and must count as 1.
            const float scale = k == 8 ? 2.0f : u(rng) / 2.0f; // bin 8 clamps at 1
            const float re = scale * std::sqrt(c[0].a * c[i * n + i].a) * 0.6f,
                        im = re * 4.0f / 3.0f;
            c[i] = {re, im}; // row 0 (the reference), column i
            // The expected counts differ by channel: channel 1 uses 15 of the 16 bins, channel 2
            // only 14.
            if (k == 3 && i == 2) continue;
            if (k == 5) continue;
            const double coh =
                ((double)re * re + (double)im * im) / ((double)c[0].a * c[i * n + i].a);
            chan_sum[i] += std::min(coh, 1.0);
            chan_cnt[i] += 1;
        }
    }
    for (int i = 0; i < 3; ++i)
        mb->npow_sum[i] = mb->spow_sum[i] = mb->npow_sum_e[i] = mb->spow_sum_e[i] = 1;
    // With silent 0 the SNR goes to snr_e, while msc and snr keep their reset values.
    ysp_mask_bf_get_ref_channel_snr(mb, 0);
    EXPECT_EQ(mb->msc, 1.0f);
    EXPECT_EQ(mb->snr, 0.0f);
    EXPECT_NE(mb->snr_e, 0.0f);
    ysp_mask_bf_get_ref_channel_snr(mb, 1);
    const double want = (chan_sum[1] / chan_cnt[1] + chan_sum[2] / chan_cnt[2]) / 2;
    EXPECT_NEAR(mb->msc, want, 1e-6);
    // No bin with power on both sides: msc keeps its value.
    for (int k = 0; k < m.cfg.nbin; ++k)
        mb->msc_cov[k][0].a = 0;
    ysp_mask_bf_get_ref_channel_snr(mb, 1);
    EXPECT_NEAR(mb->msc, want, 1e-6);
}

/* Speech from one direction over diffuse noise; channel 2's noise is 6 dB
 * weaker. The ideal masks drive the statistics. */
TEST(MaskBfRef, SceneMovesTheReferenceToTheQuieterMicrophone)
{
    ysp_test::Scene s;
    const double r = 0.035;
    for (int i = 0; i < 4; ++i)
        s.mics.push_back({r * std::cos(i * M_PI / 2), r * std::sin(i * M_PI / 2), 0});
    s.wins = 1024;
    s.sources = {{30, 0, 1.0, 0.7, 1.6, 1e30}}; // speech from frame 50 on
    s.diffuse_power = 0.3;
    s.sensor_power = 0.05;
    s.seed = 9;
    const int nframes = 200;
    const ysp_test::Frames fr = ysp_test::make_frames(s, nframes);
    for (int change : {1, 0}) {
        Mbf m(change ? "use_ref_change=1;" : "", 4);
        ASSERT_TRUE(m.mb);
        ysp_mask_bf_t *mb = m.mb;
        Spectrum x(4, fr.nbin, 0);
        double snr = 0;
        int speech = 0;
        for (int f = 0; f < nframes; ++f) {
            for (int k = 0; k < fr.nbin; ++k) {
                for (int i = 0; i < 4; ++i) {
                    // Halving the noise amplitude cuts its power to a quarter, so channel 2 should
                    // have about four times the SNR of the others. The check below asks for a
                    // factor of 2.
                    const std::complex<float> v =
                        fr.speech_at(f, k)[i] + (i == 2 ? 0.5f : 1.0f) * fr.noise_at(f, k)[i];
                    x.v[i][k] = {v.real(), v.imag()};
                }
                mb->smask[k] = fr.mask_at(f, k);
                mb->nmask[k] = 1 - fr.mask_at(f, k);
            }
            ysp_mask_bf_update(mb, x.rows(), 1);
            // ch_snr and snr change on speech frames only, so the model recursion has to skip the
            // other frames as well.
            if (!mb->speech_frame) continue;
            ++speech;
            int h = 0;
            for (int i = 1; i < 4; ++i)
                if (mb->ch_snr[i] > mb->ch_snr[h]) h = i;
            // The first five speech frames are left out of the channel comparison, as the speech
            // sums are still building up from little data.
            if (speech > 5) {
                EXPECT_EQ(h, 2) << f;
                for (int i : {0, 1, 3})
                    EXPECT_GT(mb->ch_snr[2], 2.0f * mb->ch_snr[i]) << f;
            }
            snr = 0.05 * std::min((double)mb->ch_snr[h], 50.0) + 0.95 * snr;
        }
        EXPECT_GT(speech, 100);
        // Both runs measure channel 2 as the best, but the reference moves there only when
        // use_ref_change is set.
        EXPECT_EQ(mb->refchannel, change ? 2 : 0);
        EXPECT_NEAR(mb->snr, snr, 1e-4 * snr);
    }
}

} // namespace

} // namespace mask_bf_test
