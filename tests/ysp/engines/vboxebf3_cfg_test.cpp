/*
 * Checks how a vboxebf3 engine configuration is read into a record, from text and from a pack, and
 * what the load derives from it. The kKeys table drives the defaults test, builds the full
 * configuration and feeds describe(), so a row added there is covered in all three places. Most
 * tests append a few keys to the text of base() and hand it to Loaded, which writes the file,
 * loads it with stdout captured and frees the record at scope end. Tests that need the stage
 * before the full load call init and update_local on a local record and must clean it themselves.
 * Pack and text loads are compared through describe(), which turns a record into lines of text.
 */
#include "ysp/engines/vboxebf3_cfg.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <math.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/support/cfg_tree.h"
#include "tests/support/engine_cfg.h"
#include "tests/support/engine_models.h"
#include "tests/support/pack_writer.h"
#include "tests/support/tempdir.h"

namespace vboxebf3_cfg_test {

namespace {

using namespace ysptest;
using cfg_t = ysp_vboxebf3_cfg_t;

/* One key: its reading, its default, a text for it in the full
 * configuration and what the loaded record then holds (Hz keys as bins at
 * 512 points and 8 kHz). */
struct Key {
    // Both the key written into the configuration text and the label in failure messages and
    // dumps.
    const char *name;
    std::function<double(const cfg_t *)> get;
    // Compared exactly, so a float key needs its default written as a float literal: 0.05 as a
    // double differs from the stored 0.05f.
    double def;
    const char *text;
    // Differs from the text where the load adjusts the value: clip_s "150" becomes 150 x 512 /
    // 8000 = 9.6, cut to 9.
    double loaded;
};

// Builds the text key and the field access from the same token, so a key must be spelled exactly
// like its record field. The cast to double lets integer, bit and float fields share one getter
// type; both integers and floats of these sizes survive it exactly.
#define K(k, def, text, loaded) {#k, [](const cfg_t *c) { return (double)c->k; }, def, text, loaded}
// The loaded column holds only for the whole table applied together over base(), because keys
// affect each other: wins and rate set the bin width, and use_erlssingle "0" forces use_firstds to
// 0. Changing the text of one row can therefore change what another row must expect.
const std::vector<Key> kKeys = {
    K(wins, 1024, "512", 512),
    K(rate, 16000, "8000", 8000),
    K(channel, 0, "3", 5), // raised to 4 microphones + 1 reference
    K(nbfchannel, 0, "3", 3),
    K(refchannel, 0, "2", 2),
    K(mchannel, 8, "6", 6),
    K(schannel, 2, "1", 1),
    K(t_mic_in_scale, 1, "2", 2),
    K(t_sp_in_scale, 1, "3", 3),
    K(in_scale, 1.0f, "1.5", 1.5f),
    K(theta, 180.0f, "90", 90.0f),
    K(phi, 0.0f, "10", 10.0f),
    K(use_rls, 1, "1", 1),
    K(use_nlms, 0, "0", 0),
    K(use_kalman, 0, "1", 1),
    K(use_erlssingle, 1, "0", 0),
    K(use_firstds, 0, "1", 0), // switched off without use_erlssingle
    K(use_echocovm, 0, "1", 1),
    K(use_nsgainnet, 1, "01", 1),
    K(featm_lm, 1, "2", 2),
    K(featsp_lm, 1, "3", 3),
    K(g_min, 0.05f, "0.1", 0.1f),
    K(g_max, 0.95f, "0.9", 0.9f),
    K(g_a, 5.88f, "4", 4.0f),
    K(g_b, 2.94f, "2", 2.0f),
    K(g_minthresh, 0.000001f, "0.00001", 0.00001f),
    K(use_gsigmoid, 0, "1", 1),
    K(gbias, 0.0f, "0.2", 0.2f),
    K(gbias_e, 0.0f, "0.3", 0.3f),
    K(gbias2, 1.0f, "0.5", 0.5f),
    K(use_fftsbf, 0, "1", 1),
    K(use_efftsbf, 1, "0", 0),
    K(use_mul_mask, 1, "0", 0),
    K(use_mul_echo_mask, 1, "0", 0),
    K(mask_w_thresh, 0.02f, "0.03", 0.03f),
    K(mask_w_cnt, 40, "41", 41),
    K(use_mask_w_mean, 0, "1", 1),
    K(gf_mask_thresh, -1.0f, "0.5", 0.5f),
    K(gf_mask_cnt, 0, "3", 3),
    K(gf_bfmu_thresh, -1.0f, "0.25", 0.25f),
    K(use_mask_bf, 0, "1", 1),
    K(use_fixtheta, 0, "1", 1),
    K(use_simple_bf, 0, "1", 1),
    K(bfflush_cnt, 1, "2", 2),
    K(bfmu, 1.0f, "0.5", 0.5f),
    K(bfmu2, 1.0f, "0.6", 0.6f),
    K(echo_bfmu, 1.0f, "0.7", 0.7f),
    K(echo_bfmu2, 1.0f, "0.8", 0.8f),
    K(ralpha, 0.0f, "0.1", 0.1f),
    K(ralpha2, 0.0f, "0.2", 0.2f),
    K(echo_ralpha2, 0.0f, "0.3", 0.3f),
    K(echo_ralpha, 0.0f, "0.4", 0.4f),
    K(clip_s, 0, "150", 9), // 9.6
    K(clip_e, 8000, "4000", 256),
    K(bf_clip_s, 0, "200", 12),
    K(bf_clip_e, 8000, "3000", 192),
    K(n_mask_mu, 4, "5", 5),
    K(mu_t_alpha, 0.5f, "0.4", 0.4f),
    K(mu_f_alpha, 0.8f, "0.7", 0.7f),
    K(mu_mask_s, 0, "100", 6),
    K(mu_mask_e, 1000, "2000", 128),
    K(bf_alpha, 1.0f, "0.9", 0.9f),
    K(mu_entropy_thresh, 20.0f, "21", 21.0f),
    K(mu_entropy_cnt, 20, "21", 21),
    K(use_trick1, 0, "1", 1),
    K(trick1_clip_s, 150, "250", 16),
    K(trick1_clip_s_e, 150, "300", 19),
    K(trick1_clip_e, 3500, "3000", 192),
    K(trick1_clip_e_e, 3500, "2500", 160),
    K(trick1_cnt, 5, "6", 6),
    K(trick1_cnt_e, 5, "7", 7),
    K(trick1_thresh, 10.0f, "11", 11.0f),
    K(trick1_thresh2, 0.0f, "1", 1.0f),
    K(trick1_thresh_e, 10.0f, "12", 12.0f),
    K(trick1_scale, 0.001f, "0.002", 0.002f),
    K(trick1_scale_e, 0.001f, "0.003", 0.003f),
    K(trick1_entropy_thresh, 40.0f, "41", 41.0f),
    K(trick1_entropy_clip_s, 250, "300", 300), // stays in Hz
    K(trick1_entropy_clip_e, 3500, "3000", 3000),
    K(spenr_thresh, 100.0f, "101", 101.0f),
    K(spenr_cnt, 10, "11", 11),
    K(micenr_thresh, 300.0f, "301", 301.0f),
    K(micenr_cnt, 10, "12", 12),
    K(gc_min_thresh, 0.0f, "0.1", 0.1f),
    K(echo_gc_min_thresh, 0.0f, "0.2", 0.2f),
    K(gc_cnt, 10, "11", 11),
    K(eng_scale, 1.0f, "0.5", 0.5f),
    K(eng_sp_scale, 1.0f, "0.6", 0.6f),
    K(eng_thresh, 5000.0f, "4000.9", 4000.0f), // integer text
    K(eng_cnt, 20, "21", 21),
    K(use_jmmse, 1, "0", 0),
    K(use_jmmse2, 0, "1", 1),
    K(use_mul_jmmse, 0, "1", 1),
    K(use_gc, 0, "1", 1),
    K(gc_gain, 50000.0f, "40000", 40000.0f),
    K(agc_a, 0.69f, "0.7", 0.7f),
    K(agc_a2, 1.0f, "0.9", 0.9f),
    K(agc_b, 6.9f, "7", 7.0f),
    K(eagc_a, 0.69f, "0.6", 0.6f),
    K(eagc_b, 6.9f, "6", 6.0f),
    K(agce_thresh, 0.1f, "0.2", 0.2f),
    K(agcaddg, 1.0f, "2", 2.0f),
    K(g2_min, 0.05f, "0.1", 0.1f),
    K(g2_max, 0.95f, "0.9", 0.9f),
    K(use_agcmean, 0, "1", 1),
    K(use_freq_mask, 0, "1", 1),
    K(use_in_eq, 0, "1", 1),
    K(use_out_eq, 0, "1", 1),
    K(use_freq_preemph, 0, "1", 1),
    K(pre_clip_s, 4000, "2000", 128),
    K(pre_clip_e, 8000, "3000", 192),
    K(pre_pow_ratio, 2.0f, "3", 3.0f),
    K(pre_mul_ratio, 2.0f, "4", 4.0f),
    K(de_clip_s, 0, "500", 32),
    K(de_clip_e, 8000, "3500", 224),
    K(de_thresh, 10000.0f, "9000", 9000.0f),
    K(de_alpha, 1.0f, "0.5", 0.5f),
    K(use_cnon, 0, "3", 1), // lowest bit
    K(sym, 0.01f, "0.02", 0.02f),
    K(cnon_clip_s, 0, "250", 16),
    K(cnon_clip_e, 8000, "3900", 249), // 249.6
    K(use_eq, 0, "1", 1),
    K(max_out, 32700.0f, "30000", 30000.0f),
    K(out_agc_level, -1, "0", 0),
    K(limiter_thresh, 0.9f, "0.8", 0.8f),
    K(use_limiter, 1, "0", 0),
    K(use_bs_win, 0, "1", 1),
    K(use_maskssl, 0, "1", 1),
    K(use_maskssl2, 0, "1", 1),
    K(use_ssl_delay, 0, "1", 1),
    K(use_sp_align, 0, "1", 1),
    K(min_align_tm, 0, "10", 10),
    K(max_align_tm, 0, "100", 100),
    K(global_align_cnt, 0, "3", 3),
    K(sub_align_cnt, 0, "4", 4),
    K(one_align_cnt, 10, "11", 11),
    K(one_max_tm, 200, "201", 201),
    K(one_align_tm, 40, "41", 41),
    K(use_mic_scale, 0, "1", 1),
    K(use_mul_bf, 0, "1", 1),
    K(use_mul_echo_bf, 0, "1", 1),
    K(use_mul_out, 0, "1", 1),
    K(vad_thresh, 0.08f, "0.09", 0.09f),
    K(vad_cnt, 20, "21", 21),
    K(vad_delay, 0, "2", 2),
    K(vad_clip_s, 150, "200", 12),
    K(vad_clip_e, 3000, "2000", 128),
};
#undef K

/* Everything a load decides, one line per value, for comparing records. */
std::string describe(const cfg_t *c)
{
    // Values are written in a fixed order, so two records are equal in everything listed here
    // exactly when the strings are, and a mismatch shows up as a differing line. A field missing
    // from this function is not compared by the pack and repeat-load tests.
    std::string s;
    auto add = [&s](const std::string &name, double v) { s += name + "=" + cfg_number(v) + "\n"; };
    auto add_list = [&](const std::string &name, const auto *v, int n) {
        // A null list gives one "null" line instead of elements, which keeps an absent list apart
        // from one that is present but empty. The generic pointer parameter serves both the int
        // and the float lists.
        for (int i = 0; v && i < n; ++i) add(name + "[" + std::to_string(i) + "]", v[i]);
        if (!v) s += name + "=null\n";
    };
    for (const Key &k : kKeys) add(k.name, k.get(c));
    add("nmicchannel", c->nmicchannel);
    add("nspchannel", c->nspchannel);
    add_list("mic_channel", c->mic_channel, c->nmicchannel);
    add_list("mic_channel2", c->mic_channel2, c->nmicchannel);
    add_list("sp_channel", c->sp_channel, c->nspchannel);
    add_list("mul_skip_channel", c->mul_skip_channel, c->nmul_skip_channel);
    // This list has one flag per microphone, so its length is nmicchannel; nmul_skip_mic is the
    // number of flags set, not the length.
    add_list("mul_skip_mic", c->mul_skip_mic, c->nmicchannel);
    add("nmul_skip_mic", c->nmul_skip_mic);
    add("min_align_bytes", c->min_align_bytes);
    add("max_align_bytes", c->max_align_bytes);
    add_list("compsamp", c->compsamp, c->ncompsamp);
    add_list("freq_mask", c->freq_mask, c->nfreq_mask);
    add_list("mic_scale", c->mic_scale, c->nmicchannel);
    add_list("eq_gains", c->eq_gains, c->eq_len);
    // Each row holds wins/2 + 1 complex values. Weighting b by 3 folds a pair into one number that
    // still changes when a nonzero b flips its sign.
    for (int i = 0; c->comp_filter && i < c->ncomp_filter; ++i)
        for (int k = 0; k <= c->wins / 2; ++k) add("comp", c->comp_filter[i][k].a + 3.0 * c->comp_filter[i][k].b);
    add_list("jmmse_agc_level", c->jmmse_agc_level, c->n_agc_level);
    add_list("jmmse_max_gain", c->jmmse_max_gain, c->n_agc_level);
    add_list("agc_model_level", c->agc_model_level, c->n_agc_level);
    add_list("gc_gain_level", c->gc_gain_level, c->n_agc_level);
    add_list("jmmse_noise_suppress", c->jmmse_noise_suppress, c->n_ans_level);
    add_list("gbias_level", c->gbias_level, c->n_ans_level);
    add_list("aec_leak_scale", c->aec_leak_scale, c->n_aec_level);
    // The three suppressors write the same labels, so only their order in the dump tells them
    // apart.
    for (const ysp_jmmse_cfg_t *j : {&c->jmmse, &c->jmmse2, &c->mul_jmmse}) {
        add("step", j->step);
        add("agc_level", j->agc_level);
        add("max_gain", j->max_gain);
        add("max_increase_step", j->max_increase_step);
        add("max_decrease_step", j->max_decrease_step);
    }
    add("bf.nmic", c->bf.nmic);
    add("mask_bf.channel", c->mask_bf.channel);
    // Packs two small numbers into one: 402 reads as 4 channels and N = 2. This stays readable
    // only while N is below 100.
    add("rls", c->echo_rls.channel * 100 + c->echo_rls.N);
    add("nlms", c->echo_nlms.channel * 100 + c->echo_nlms.N);
    add("kalman", c->echo_kalman.nmicchannel);
    add("maskssl.wins", c->maskssl.wins);
    add("maskssl2.wins", c->maskssl2.wins);
    // Pointers differ between any two live records, so only the presence of each model is
    // recorded, one bit per model; 7 means that all three are loaded.
    add("models", (c->gainnet7_cfg != nullptr) + 2 * (c->gainnet2_cfg != nullptr) + 4 * (c->agc_gainnet_cfg != nullptr));
    return s;
}

/* Models of every outer width the tests care nothing about: they load. */
std::string ns_model() { return model_pack_bytes(const_model_pack({ModelFamily::gainnet7, 8, 0, 4, 0.5f})); }
// The family has to suit the key the pack is named under: gainnet2 goes with aecmdl_fn and fills
// gainnet2_cfg.
std::string aec_model() { return model_pack_bytes(const_model_pack({ModelFamily::gainnet2, 8, 6, 4, 0.5f})); }
// Goes with agcmdl_fn and fills agc_gainnet_cfg.
std::string agc_model() { return model_pack_bytes(const_model_pack({ModelFamily::gainnet, 8, 0, 4, 0.5f})); }

// Four microphones and one reference, everything else left at its default. The edge cases count on
// this: wins 1024 at 16000 Hz makes a bin 15.625 Hz wide, and lists with one value per microphone
// need four values.
EngineCfg base()
{
    EngineCfg c;
    c.list("mic_channel", {0, 1, 2, 3}).list("sp_channel", {4});
    return c;
}

/* Loads text through the text loader; null on failure. */
struct Loaded {
    // Owned by this object; a test may change the record but must not delete it.
    cfg_t *cfg = nullptr;
    std::string out; // what the load printed
    // The load is finished when the constructor returns, so a later object may overwrite the same
    // file name without disturbing this one.
    explicit Loaded(const std::string &text, const std::string &name = "vb3.cfg")
    {
        std::string path = EngineCfg{text}.write(name);
        // Googletest allows one stdout capture at a time, so a Loaded must not be created while a
        // test has its own capture open.
        testing::internal::CaptureStdout();
        cfg = ysp_vboxebf3_cfg_new(path.c_str());
        out = testing::internal::GetCapturedStdout();
    }
    // Also runs after a refused load, so the delete function is called with null in the refusal
    // tests.
    ~Loaded() { ysp_vboxebf3_cfg_delete(cfg); }
    // A copy would hold the same record and delete it a second time.
    Loaded(const Loaded &) = delete;
    Loaded &operator=(const Loaded &) = delete;
};

/* The full configuration: every key of the table set away from its default,
 * every list, a "maskssl2" sub-section carrying the late lists, and the
 * three models under the names given. */
EngineCfg full_cfg(const std::string &ns, const std::string &aec, const std::string &agc, const std::string &eq)
{
    // The microphone and reference lists come from base(); the table has no row for them, and the
    // channel row's expected 5 depends on them.
    EngineCfg c = base();
    for (const Key &k : kKeys) c.set(k.name, k.text);
    c.list("mic_channel2", {3, 2, 1, 0}).list("mul_skip_channel", {1, 3});
    c.set("mdl_fn", ns).set("aecmdl_fn", aec).set("agcmdl_fn", agc).set("eq_fn", eq);
    // The table switches use_freq_mask on, which demands as many freq_mask values as nb_bands, so
    // the 8 here and the eight values below must change together.
    c.section("bankfeat", EngineCfg().set("nb_bands", 8).set("nb_delta_ceps", 2).set("wins", 512).set("rate", 8000));
    // The step is deliberately wrong: the load must replace it with half the engine's window, 512
    // / 2 = 256.
    c.section("jmmse", EngineCfg().set("step", 100).set("agc_level", 3000).set("max_gain", 20));
    c.section("jmmse2", EngineCfg().set("agc_level", 5000));
    // These lists are read only when a maskssl2 section exists, so they are collected separately
    // and placed inside it.
    EngineCfg lists;
    lists.list("freq_mask", {1, 0.9, 0.8, 0.7, 0.6, 0.5, 0.4, 0.3});
    lists.list("mic_scale", {1, 1.1, 1.2, 1.3});
    lists.list("compsamp", {0, 0.25, -0.5, 1});
    // Three values set the level count of the whole AGC group to 3; the sister lists are not given
    // and must take their first three defaults.
    lists.list("jmmse_agc_level", {1000, 2000, 3000});
    lists.list("aec_leak_scale", {0.1, 0.2});
    c.section("maskssl2", lists);
    return c;
}

// Writes n gains, one per line, and returns the path. Gain k is 0.5 + 0.001k, so each position can
// be recognised: index 256 holds 0.756. An engine with window wins expects wins/2 + 1 of them, 257
// for 512.
std::string eq_file(int n, const std::string &name = "eq.txt")
{
    std::string text;
    for (int k = 0; k < n; ++k) text += cfg_number(0.5 + k * 0.001) + "\n";
    return EngineCfg{text}.write(name);
}

// Stops after update_local, before the steps that only the full load performs. Hz keys are
// therefore still in Hz here, for instance clip_e at 8000 rather than a bin number.
TEST(Vboxebf3Cfg, DefaultsOfEveryKeyAfterAnEmptySection)
{
    CfgTree tree("");
    ASSERT_EQ(tree.ret, 0);
    cfg_t c{};
    ASSERT_EQ(ysp_vboxebf3_cfg_init(&c), 0);
    ASSERT_EQ(ysp_vboxebf3_cfg_update_local(&c, tree.root), 0);
    for (const Key &k : kKeys) EXPECT_EQ(k.get(&c), k.def) << k.name;
    EXPECT_EQ(c.nmicchannel, 0);
    EXPECT_EQ(c.mic_channel, nullptr);
    EXPECT_EQ(c.compsamp, nullptr);
    EXPECT_EQ(c.jmmse_agc_level, nullptr);
    // The six built-in levels per group are not filled in at this stage; the full load supplies
    // them, as the edge cases show.
    EXPECT_EQ(c.n_agc_level + c.n_ans_level + c.n_aec_level, 0);
    EXPECT_EQ(c.loaded_from_pack, 0u);
    // Without their sections the suppressors and localisers still frame as
    // the engine does.
    for (const ysp_jmmse_cfg_t *j : {&c.jmmse, &c.jmmse2, &c.mul_jmmse}) EXPECT_EQ(j->step, 512);
    EXPECT_EQ(c.maskssl.wins, 1024);
    EXPECT_EQ(c.maskssl2.wins, 1024);
    // The record itself is a local variable, so only its contents are released, not the record.
    ysp_vboxebf3_cfg_clean(&c);
}

// Loads the table with every list, section and model at once, then checks the values that the load
// derives from several keys together.
TEST(Vboxebf3Cfg, EveryKeyOfATextConfiguration)
{
    const std::string ns = write_temp_file("ns.pack", ns_model());
    const std::string aec = write_temp_file("aec.pack", aec_model());
    const std::string agc = write_temp_file("agc.pack", agc_model());
    Loaded l(full_cfg(ns, aec, agc, eq_file(257)).text);
    ASSERT_NE(l.cfg, nullptr) << l.out;
    const cfg_t *c = l.cfg;
    for (const Key &k : kKeys) EXPECT_FLOAT_EQ(k.get(c), k.loaded) << k.name;
    EXPECT_EQ(describe(c).find("mic_channel2[3]=0\n") != std::string::npos, true);
    EXPECT_EQ(c->nmicchannel, 4);
    EXPECT_EQ(c->nspchannel, 1);
    // The channels to skip, 1 and 3, are turned into flags by microphone position; mic_channel is
    // 0 to 3 here, so positions 1 and 3 are set.
    EXPECT_EQ(std::vector<int>(c->mul_skip_mic, c->mul_skip_mic + 4), (std::vector<int>{0, 1, 0, 1}));
    EXPECT_EQ(c->nmul_skip_mic, 2);
    EXPECT_EQ(c->min_align_bytes, 160); // 2 x 8000 x 10 / 1000
    EXPECT_EQ(c->max_align_bytes, 1600);
    EXPECT_EQ(c->nfreq_mask, 8);
    EXPECT_FLOAT_EQ(c->freq_mask[7], 0.3f);
    EXPECT_FLOAT_EQ(c->mic_scale[3], 1.3f);
    ASSERT_EQ(c->eq_len, 257);
    EXPECT_FLOAT_EQ(c->eq_gains[256], 0.756f);
    ASSERT_NE(c->comp_filter, nullptr);
    EXPECT_EQ(c->ncomp_filter, 4);
    EXPECT_EQ(c->n_agc_level, 3);
    EXPECT_FLOAT_EQ(c->jmmse_agc_level[2], 3000.0f);
    // gc_gain_level is not in the text, so this is the third of its built-in levels, kept because
    // the group has three.
    EXPECT_FLOAT_EQ(c->gc_gain_level[2], 25000.0f);
    // Neither list of the noise suppression group is given, so its count stays at the built-in 6.
    EXPECT_EQ(c->n_ans_level, 6);
    EXPECT_EQ(c->n_aec_level, 2);
    EXPECT_FLOAT_EQ(c->aec_leak_scale[1], 0.2f);
    EXPECT_EQ(c->jmmse.step, 256); // the section's 100 is overridden
    // mul_jmmse has no section in the text and still gets 512 / 2.
    EXPECT_EQ(c->mul_jmmse.step, 256);
    EXPECT_EQ(c->maskssl.wins, 512);
    EXPECT_EQ(c->maskssl2.wins, 512);
    // Follows nbfchannel = 3, not the four microphones; only nbfchannel 0 falls back to the
    // microphone count.
    EXPECT_EQ(c->bf.nmic, 3);
    EXPECT_EQ(c->mask_bf.channel, 3);
    EXPECT_EQ(c->echo_rls.channel, 4); // one per microphone without use_erlssingle
    EXPECT_EQ(c->echo_rls.N, 1);
    EXPECT_NE(c->gainnet7_cfg, nullptr);
    EXPECT_NE(c->gainnet2_cfg, nullptr);
    EXPECT_NE(c->agc_gainnet_cfg, nullptr);
    EXPECT_EQ(c->loaded_from_pack, 0u);
    // A text load keeps its parsed tree in main_cfg, whereas a pack load fills mbin_cfg and leaves
    // this one null.
    EXPECT_NE(c->main_cfg, nullptr);
    EXPECT_EQ(c->mbin_cfg, nullptr);
}

/* Edge cases over the base configuration: extra text, then a check. */
struct Edge {
    const char *what;
    // Appended after the base text, so a key given in both takes the later value: sp_channel=[4,5]
    // replaces the base's single reference.
    const char *text;
    std::function<void(const cfg_t *)> check;
};

// Copies n values so that a plain array compares and prints as a vector; v must hold at least n
// values.
std::vector<float> first(const float *v, int n) { return std::vector<float>(v, v + n); }

TEST(Vboxebf3Cfg, EdgeCases)
{
    const std::vector<Edge> edges = {
        {"switch 2 is off", "use_limiter=2; use_trick1=2;",
         [](const cfg_t *c) { EXPECT_EQ(c->use_limiter + c->use_trick1, 0u); }},
        {"use_cnon 3 is on", "use_cnon=3;", [](const cfg_t *c) { EXPECT_EQ(c->use_cnon, 1u); }},
        {"use_cnon 2 is off", "use_cnon=2;", [](const cfg_t *c) { EXPECT_EQ(c->use_cnon, 0u); }},
        /* Numbers no int holds saturate as on the board, not wrapped (to 0). */
        {"use_cnon 4294967296 is on", "use_cnon=4294967296;", [](const cfg_t *c) { EXPECT_EQ(c->use_cnon, 1u); }},
        {"eng_thresh past the int range", "eng_thresh=4294967296; eng_cnt=-4294967297;",
         [](const cfg_t *c) {
             // 4294967296 is 2^32 and would wrap to 0 in 32 bits, and -4294967297 would wrap to
             // -1; both must stop at the limits of int instead.
             EXPECT_EQ(c->eng_thresh, (float)INT_MAX);
             EXPECT_EQ(c->eng_cnt, INT_MIN);
         }},
        {"without maskssl2 the late lists are not read",
         "use_mic_scale=1; mic_scale=[1]; compsamp=[5,5,5,5]; gbias_level=[1,2]; jmmse_agc_level=[1];",
         [](const cfg_t *c) {
             // compsamp values of 5 and a single mic_scale for four microphones would each refuse
             // the load if they were read, so the successful load is itself part of the check.
             EXPECT_EQ(c->compsamp, nullptr);
             EXPECT_EQ(c->comp_filter, nullptr);
             EXPECT_EQ(c->mic_scale, nullptr);
             // Three counts in one number: 6 AGC, 6 noise suppression and 6 echo levels, all built
             // in.
             EXPECT_EQ(c->n_agc_level * 100 + c->n_ans_level * 10 + c->n_aec_level, 666);
             EXPECT_EQ(first(c->gbias_level, 6), (std::vector<float>{0, 0.5f, 0.8f, 0.9f, 0.95f, 1.0f}));
         }},
        {"an empty maskssl2 finds the lists at the engine's level", "maskssl2={}; gbias_level=[1,2,3,4];",
         [](const cfg_t *c) {
             // The given list sets the group's count to 4, and jmmse_noise_suppress is cut to its
             // first four defaults.
             EXPECT_EQ(c->n_ans_level, 4);
             EXPECT_EQ(first(c->gbias_level, 4), (std::vector<float>{1, 2, 3, 4}));
             EXPECT_EQ(first(c->jmmse_noise_suppress, 4), (std::vector<float>{0, -5, -15, -25}));
         }},
        {"eight agc levels pad the sisters with their last default",
         "maskssl2={ jmmse_agc_level=[1,2,3,4,5,6,7,8]; };",
         [](const cfg_t *c) {
             // Index 5 is the last of the six built-in levels, so indices 6 and 7 must repeat it.
             // The echo group has its own count and stays at 6.
             EXPECT_EQ(c->n_agc_level, 8);
             EXPECT_EQ(first(c->gc_gain_level + 5, 3), (std::vector<float>{200000, 200000, 200000}));
             EXPECT_EQ(first(c->jmmse_max_gain + 5, 3), (std::vector<float>{45, 45, 45}));
             EXPECT_EQ(c->n_aec_level, 6);
         }},
        {"nbfchannel 0 gives the microphones; channel rises", "channel=4; use_mask_bf=1;",
         [](const cfg_t *c) {
             // nbfchannel 0 resolves to 4 microphones, and channel is lifted from 4 to 4 + 1
             // reference = 5.
             EXPECT_EQ(c->nbfchannel, 4);
             EXPECT_EQ(c->bf.nmic, 4);
             EXPECT_EQ(c->mask_bf.channel, 4);
             EXPECT_EQ(c->channel, 5);
         }},
        {"a wider channel stays", "channel=9;", [](const cfg_t *c) { EXPECT_EQ(c->channel, 9); }},
        {"out_agc_level 9", "out_agc_level=9;", [](const cfg_t *c) { EXPECT_EQ(c->max_out, 31622.777f); }},
        {"out_agc_level 1", "out_agc_level=1;", [](const cfg_t *c) { EXPECT_EQ(c->max_out, 5623.413f); }},
        {"out_agc_level 0", "out_agc_level=0;", [](const cfg_t *c) { EXPECT_EQ(c->max_out, 32700.0f); }},
        {"Hz keys truncate", "clip_s=4000; clip_e=150; vad_clip_s=8000; trick1_entropy_clip_s=4000;",
         [](const cfg_t *c) {
             // With 1024 points at 16 kHz, 4000 Hz is bin 256 and 150 Hz is 9.6, cut to 9. The
             // untouched default vad_clip_e of 3000 Hz is converted as well, to 192, while the
             // entropy limits stay in Hz.
             EXPECT_EQ(c->clip_s, 256);
             EXPECT_EQ(c->clip_e, 9);
             EXPECT_EQ(c->vad_clip_s, 512);
             EXPECT_EQ(c->vad_clip_e, 192);
             EXPECT_EQ(c->trick1_entropy_clip_s, 4000);
         }},
        {"sections do not set the suppressors' bins", "jmmse={ step=100; }; mul_jmmse={ step=7; };",
         [](const cfg_t *c) {
             EXPECT_EQ(c->jmmse.step, 512);
             EXPECT_EQ(c->jmmse2.step, 512);
             EXPECT_EQ(c->mul_jmmse.step, 512);
         }},
        {"localisers frame as the engine", "maskssl={ wins=256; }; maskssl2={ wins=256; };",
         [](const cfg_t *c) {
             EXPECT_EQ(c->maskssl.wins, 1024);
             EXPECT_EQ(c->maskssl2.wins, 1024);
         }},
        {"RLS with one output", "", [](const cfg_t *c) {
             // 101 means one channel and N = 1: with use_erlssingle on by default, a single echo
             // output is set up for all microphones.
             EXPECT_EQ(c->echo_rls.channel * 100 + c->echo_rls.N, 101);
             EXPECT_EQ(c->use_firstds, 0u);
         }},
        {"use_firstds stays with use_erlssingle", "use_firstds=1;",
         [](const cfg_t *c) { EXPECT_EQ(c->use_firstds, 1u); }},
        {"NLMS before RLS", "use_nlms=1; use_erlssingle=0; sp_channel=[4,5];",
         [](const cfg_t *c) {
             // use_rls is still on by default, so this shows that NLMS wins when both are set. 402
             // is four channels, one per microphone, with N = 2 references, and channel becomes 4
             // + 2 = 6.
             EXPECT_EQ(c->echo_nlms.channel * 100 + c->echo_nlms.N, 402);
             EXPECT_EQ(c->channel, 6);
         }},
        {"Kalman last", "use_rls=0; use_kalman=1;",
         [](const cfg_t *c) { EXPECT_EQ(c->echo_kalman.nmicchannel, 4); }},
        {"mic_channel2 may be longer", "mic_channel2=[5,6,7,8,9];",
         [](const cfg_t *c) { EXPECT_EQ(c->mic_channel2[4], 9); }},
        {"a denoise model is not loaded without use_nsgainnet", "use_nsgainnet=0; mdl_fn=/no/such.pack;",
         [](const cfg_t *c) { EXPECT_EQ(c->gainnet7_cfg, nullptr); }},
    };
    for (const Edge &e : edges) {
        SCOPED_TRACE(e.what);
        Loaded l(base().text + e.text);
        // A fatal failure leaves the whole test, so edges after one that does not load are not
        // run.
        ASSERT_NE(l.cfg, nullptr) << l.out;
        e.check(l.cfg);
    }
}

TEST(Vboxebf3Cfg, ShortEqFileWarnsAndIsPaddedWithUnitGains)
{
    // One gain fewer than the 513 that 1024 points need: the load warns but succeeds, and the
    // missing last gain becomes 1.
    Loaded l(base().text + "use_out_eq=1; eq_fn=" + eq_file(512) + ";");
    ASSERT_NE(l.cfg, nullptr) << l.out;
    EXPECT_NE(l.out.find("eq_len is not equal to wins/2+1"), std::string::npos) << l.out;
    ASSERT_EQ(l.cfg->eq_len, 513);
    EXPECT_FLOAT_EQ(l.cfg->eq_gains[511], 0.5f + 511 * 0.001f);
    EXPECT_EQ(l.cfg->eq_gains[512], 1.0f);

    // eq_file() rewrites the same eq.txt; that is harmless because the previous object has already
    // read its gains.
    Loaded exact(base().text + "use_in_eq=1; eq_fn=" + eq_file(513) + ";");
    ASSERT_NE(exact.cfg, nullptr) << exact.out;
    EXPECT_EQ(exact.out.find("eq_len"), std::string::npos);
    EXPECT_EQ(exact.cfg->eq_len, 513);

    Loaded longer(base().text + "use_in_eq=1; eq_fn=" + eq_file(600) + ";");
    ASSERT_NE(longer.cfg, nullptr) << longer.out;
    EXPECT_NE(longer.out.find("eq_len is not equal"), std::string::npos);
    // Surplus gains are kept and counted, not cut to 513, so eq_len may exceed wins/2 + 1.
    EXPECT_EQ(longer.cfg->eq_len, 600);
}

// Within a group, the first list given sets the level count and a later list of another length is
// refused. Each row must fail for its own reason only, since base() alone loads.
TEST(Vboxebf3Cfg, RefusalsPrintTheirMessageAndLoadNothing)
{
    const std::string missing = TempDir() / "none.pack";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"maskssl2={}; jmmse_agc_level=[1,2]; jmmse_max_gain=[1,2,3];",
         "jmmse_max_gain size not match n_agc_level"},
        {"maskssl2={}; jmmse_agc_level=[1,2]; agc_model_level=[1];", "agc_model_level size not match n_agc_level"},
        {"maskssl2={}; jmmse_max_gain=[1,2]; gc_gain_level=[1,2,3];", "gc_gain_level size not match n_agc_level"},
        {"maskssl2={}; jmmse_noise_suppress=[1,2]; gbias_level=[1];", "gbias_level size not match n_ans_level"},
        {"maskssl2={}; jmmse_noise_suppress=[1]; gbias_level=[];", "gbias_level size not match n_ans_level"},
        {"maskssl2={}; gbias_level=[];", "gbias_level is empty"},
        {"maskssl2={}; aec_leak_scale=[];", "aec_leak_scale is empty"},
        {"use_in_eq=1;", "eq_fn is not set"},
        {"use_out_eq=1; eq_fn=" + missing + ";", "cannot be read"},
        {"use_freq_mask=1; maskssl2={}; freq_mask=[1,2];", "freq_mask and nb_bands must have the same length"},
        {"use_mic_scale=1; maskssl2={}; mic_scale=[1,1];", "mic_scale and nmicchannel must have the same length"},
        {"maskssl2={}; compsamp=[0,1.5,0,0];", "compsamper>1 not supported"},
        {"maskssl2={}; compsamp=[0,0.5];", "compsamp has 2 values, 4 needed"},
        {"mic_channel2=[0,1];", "mic_channel2 has 2 values, 4 needed"},
        {"aecmdl_fn=" + missing + ";", ""},
        {"agcmdl_fn=" + missing + ";", ""},
        {"mdl_fn=" + missing + ";", ""},
        {"bankfeat={ nb_bands=0; };", ""},
    };
    for (const auto &[text, message] : cases) {
        SCOPED_TRACE(text);
        Loaded l(base().text + text);
        EXPECT_EQ(l.cfg, nullptr);
        // Rows with an empty message pass this check trivially, because an empty string is found
        // in any text; for them only the null record counts.
        EXPECT_NE(l.out.find(message), std::string::npos) << l.out;
    }
}

/* The first list of each group can only meet a count from an earlier read of
 * the same record. */
TEST(Vboxebf3Cfg, FirstListOfAGroupAgainstAnEarlierCount)
{
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"jmmse_agc_level", "jmmse_agc_level size not match n_agc_level"},
        {"jmmse_noise_suppress", "jmmse_noise_suppress size not match n_ans_level"},
        {"aec_leak_scale", "aec_leak_scale size not match n_aec_level"},
    };
    for (const auto &[key, message] : cases) {
        SCOPED_TRACE(key);
        // Two values first and three in the second tree, so the second read meets a count of 2.
        CfgTree once("maskssl2={}; " + key + "=[1,2];"), again("maskssl2={}; " + key + "=[1,2,3];");
        cfg_t c{};
        // Initialised once and not between the reads: a second init would not leave the earlier
        // count to collide with.
        ysp_vboxebf3_cfg_init(&c);
        // Placed before the capture starts, because a fatal failure inside it would return with
        // stdout still redirected.
        ASSERT_EQ(ysp_vboxebf3_cfg_update_local(&c, once.root), 0);
        testing::internal::CaptureStdout();
        EXPECT_EQ(ysp_vboxebf3_cfg_update_local(&c, again.root), -1);
        EXPECT_NE(testing::internal::GetCapturedStdout().find(message), std::string::npos);
        // The record still holds what the first read allocated, so it is cleaned after the refused
        // update too.
        ysp_vboxebf3_cfg_clean(&c);
    }
}

TEST(Vboxebf3Cfg, PackLoadsTheSameRecordAsText)
{
    // The equaliser file stays on disk for both loads; only the models travel inside the pack.
    const std::string eq = eq_file(257);
    const std::string ns = write_temp_file("ns.pack", ns_model());
    const std::string aec = write_temp_file("aec.pack", aec_model());
    const std::string agc = write_temp_file("agc.pack", agc_model());
    Loaded text(full_cfg(ns, aec, agc, eq).text);
    ASSERT_NE(text.cfg, nullptr) << text.out;

    // Model packs nested as items behind other items, one named with its
    // path normalised away.
    const std::string pack = full_cfg("./ns.bin", "./aec.bin", "models//agc.bin", eq)
                                 .pack("vb3.pack", {{"./ns.bin", ns_model()},
                                                    {"./aec.bin", aec_model()},
                                                    {"models/agc.bin", agc_model()}});
    // Records from this loader are released with delete_bin, so Loaded, which calls the text
    // loader's delete, cannot hold one.
    cfg_t *c = ysp_vboxebf3_cfg_new_bin(pack.c_str());
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(describe(c), describe(text.cfg));
    EXPECT_EQ(c->loaded_from_pack, 1u);
    EXPECT_NE(c->mbin_cfg, nullptr);
    EXPECT_EQ(c->main_cfg, nullptr);
    ysp_vboxebf3_cfg_delete_bin(c);

    // A model item that is not there refuses the whole configuration.
    const std::string short_pack = full_cfg("./ns.bin", "./aec.bin", "./agc.bin", eq)
                                       .pack("vb3b.pack", {{"./ns.bin", ns_model()}, {"./agc.bin", agc_model()}});
    // Keeps the refusal's output out of the test log; the text is dropped because only the null
    // result matters.
    testing::internal::CaptureStdout();
    EXPECT_EQ(ysp_vboxebf3_cfg_new_bin(short_pack.c_str()), nullptr);
    testing::internal::GetCapturedStdout();
}

TEST(Vboxebf3Cfg, TwoLoadsOfOneTextAreEqual)
{
    // The suppressors' AGC factors are converted once per load.
    const std::string text =
        base().text + "jmmse={ agc_level=3000; max_gain=20; }; jmmse2={ agc_level=5000; }; maskssl2={};";
    // Separate file names keep both configurations on disk side by side, and both records are
    // alive while they are compared.
    Loaded a(text, "a.cfg"), b(text, "b.cfg");
    ASSERT_NE(a.cfg, nullptr);
    ASSERT_NE(b.cfg, nullptr);
    EXPECT_EQ(describe(a.cfg), describe(b.cfg));
    // Reads the same AGC level directly through the suppressor's own functions, converting it
    // once. A second conversion during the engine load would give both engine records the same
    // wrong value, which comparing them with each other could not reveal.
    CfgTree jm("agc_level=3000;");
    ysp_jmmse_cfg_t j;
    ysp_jmmse_cfg_init(&j);
    ysp_jmmse_cfg_update_local(&j, jm.root);
    EXPECT_EQ(a.cfg->jmmse.agc_level, j.agc_level);
    ysp_jmmse_cfg_clean(&j);
}

TEST(Vboxebf3Cfg, PhaseTableAgainstDoubleCosSin)
{
    Loaded l(base().text + "maskssl2={ compsamp=[0,0.3,-0.7,1]; };");
    ASSERT_NE(l.cfg, nullptr) << l.out;
    const cfg_t *c = l.cfg;
    // Must repeat the compsamp values in the text above, one per microphone.
    const double d[] = {0, 0.3, -0.7, 1};
    for (int i = 0; i < 4; ++i) {
        for (int k = 0; k <= 512; ++k) {
            // A shift of d samples turns bin k by 2 pi d k / wins; the table stores the cosine in
            // a and the negated sine in b. For d = 0.3 and k = 512 the angle is 0.3 pi, giving a =
            // 0.588 and b = -0.809.
            const double angle = 2 * M_PI * d[i] * k / 1024.0;
            EXPECT_NEAR(c->comp_filter[i][k].a, cos(angle), 1e-6) << i << " " << k;
            EXPECT_NEAR(c->comp_filter[i][k].b, -sin(angle), 1e-6) << i << " " << k;
        }
    }
    // Zero shift must give exactly 1, not merely a value within the tolerance.
    for (int k = 0; k <= 512; ++k) EXPECT_EQ(c->comp_filter[0][k].a, 1.0f);
    // One full sample at the top bin is an angle of pi, so the cosine is exactly -1.
    EXPECT_EQ(c->comp_filter[3][512].a, -1.0f);
}

TEST(Vboxebf3Cfg, OwnerOverridesBeforeDeleteLoseNothing)
{
    // The owner may rewrite counts after loading; the tables still free
    // whole (LSan).
    Loaded l(base().text + "maskssl2={ compsamp=[0,0.1,0.2,0.3]; };");
    ASSERT_NE(l.cfg, nullptr);
    // The table was built with four rows; the rebuild must release all four although the
    // microphone count now says one.
    l.cfg->nmicchannel = 1;
    cfg_t *c = l.cfg;
    EXPECT_EQ(ysp_vboxebf3_cfg_update_comp_filter(c), 0);
    EXPECT_EQ(c->ncomp_filter, 1);
    // The destructor of l now runs with a microphone count of 0 while the table has one row, so
    // freeing has to follow ncomp_filter and not nmicchannel.
    c->nmicchannel = 0;
}

} // namespace

} // namespace vboxebf3_cfg_test
