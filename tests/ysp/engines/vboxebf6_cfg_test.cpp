#include "ysp/engines/vboxebf6_cfg.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/support/cfg_tree.h"
#include "tests/support/engine_cfg.h"
#include "tests/support/engine_models.h"
#include "tests/support/pack_writer.h"
#include "tests/support/tempdir.h"

namespace vboxebf6_cfg_test {

namespace {

using namespace ysptest;
using cfg_t = ysp_vboxebf6_cfg_t;

/* One key: its reading, its default, a text for it and what the loaded
 * record then holds (Hz keys as bins at 512 points and 8 kHz). */
struct Key {
    const char *name;
    std::function<double(const cfg_t *)> get;
    double def;
    const char *text;
    double loaded;
};

#define K(k, def, text, loaded) {#k, [](const cfg_t *c) { return (double)c->k; }, def, text, loaded}
const std::vector<Key> kKeys = {
    K(wins, 1024, "512", 512),
    K(rate, 16000, "8000", 8000),
    K(channel, 0, "3", 7), // 1 reference + 6 mix channels
    K(nbfchannel, 0, "3", 3),
    K(theta, 180.0f, "90", 90.0f),
    K(phi, 0.0f, "10", 10.0f),
    K(use_nlms, 0, "0", 0),
    K(use_rls, 1, "1", 1),
    K(use_erlssingle, 1, "0", 0),
    K(use_firstds, 0, "1", 0), // switched off without use_erlssingle
    K(leak_frame, 1, "3", 3),
    K(use_frame_leak, 0, "1", 1),
    K(leak_scale, 1.5f, "2.5", 2.5f),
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
    K(gf_mask_thresh, -1.0f, "0.5", 0.5f),
    K(ralpha, 0.0f, "0.1", 0.1f),
    K(ralpha2, 0.0f, "0.2", 0.2f),
    K(echo_ralpha2, 0.0f, "0.3", 0.3f),
    K(use_fftsbf, 0, "1", 1),
    K(use_efftsbf, 1, "0", 0),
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
    K(use_fixtheta, 0, "1", 1),
    K(use_echocovm, 0, "1", 1),
    K(bfflush_cnt, 1, "2", 2),
    K(bfmu, 1.0f, "0.5", 0.5f),
    K(echo_bfmu, 1.0f, "0.7", 0.7f),
    K(echo_bfmu2, 1.0f, "0.8", 0.8f),
    K(clip_s, 0, "150", 9), // 9.6
    K(clip_e, 8000, "4000", 256),
    K(spenr_thresh, 100.0f, "101", 101.0f),
    K(spenr_cnt, 10, "11", 11),
    K(spenr_thresh2, 10000.0f, "9000", 9000.0f),
    K(spenr_cnt2, 1000, "999", 999),
    K(micenr_thresh, 300.0f, "301", 301.0f),
    K(micenr_cnt, 10, "12", 12),
    K(entropy_thresh, 3.5f, "3.25", 3.25f),
    K(e_th, 0.0f, "5", 5.0f),
    K(entropy_cnt, 40, "30", 30),
    K(entropy_in_cnt, 40, "20", 20),
    K(entropy_scale, 1.0f, "0.5", 0.5f),
    K(entropy_in_scale, 1.0f, "0.25", 0.25f),
    K(use_denoise_mdl, 1, "0", 0),
    K(use_denoise_alg, 1, "0", 0),
    K(use_aec_mdl, 1, "0", 0),
    K(use_aec_alg, 1, "0", 0),
    K(denoise_mdl_scale, 1.0f, "0.5", 0.5f),
    K(aec_mdl_scale, 1.0f, "0.75", 0.75f),
    K(denoise_clip_s, 0, "100", 6),
    K(denoise_clip_e, 8000, "3000", 192),
    K(aec_clip_s, 0, "200", 12),
    K(aec_clip_e, 8000, "3500", 224),
    K(denoise_alg_scale, 1.0f, "0.1", 0.1f),
    K(denoise_alg_scale2, 1.0f, "0.2", 0.2f),
    K(denoise_alg_scale3, 1.0f, "0.3", 0.3f),
    K(aec_alg_scale, 1.0f, "0.4", 0.4f),
    K(aec_alg_scale2, 1.0f, "0.5", 0.5f),
    K(aec_alg_scale3, 1.0f, "0.6", 0.6f),
    K(denoise_alg_alpha, 0.1f, "0.5", 0.5f),
    K(aec_alg_alpha, 0.1f, "0.6", 0.6f),
    K(alg_alpha, -1.0f, "0.7", 0.7f),
    K(use_jmmse, 1, "0", 0),
    K(use_jmmse2, 1, "0", 0),
    K(use_jmmse3, 1, "0", 0),
    K(use_jmmse4, 1, "0", 0),
    K(use_jmmse5, 1, "0", 0),
    K(use_jmmse_mask, 1, "0", 0),
    K(jmmse_mask_scale, 1.0f, "0.9", 0.9f),
    K(use_jmmse_state, 1, "0", 0),
    K(gc_min_thresh, 0.0f, "0.1", 0.1f),
    K(gc_cnt, 10, "11", 11),
    K(b_agc_scale, 1, "2.9", 2), // a real number, truncated
    K(use_gc, 0, "1", 1),
    K(gc_gain, 50000.0f, "40000", 40000.0f),
    K(use_freq_preemph, 0, "1", 1),
    K(pre_clip_s, 4000, "2000", 128),
    K(pre_clip_e, 8000, "3000", 192),
    K(pre_pow_ratio, 2.0f, "3", 3.0f),
    K(pre_mul_ratio, 2.0f, "4", 4.0f),
    K(use_cnon, 0, "3", 1), // lowest bit
    K(sym, 0.01f, "0.02", 0.02f),
    K(use_eq, 0, "1", 1),
    K(max_out, 32700.0f, "30000", 30000.0f),
    K(out_agc_level, -1, "0", 0),
    K(limiter_thresh, 0.9f, "0.8", 0.8f),
    K(use_limiter, 1, "0", 0),
    K(use_bs_win, 0, "1", 1),
    K(use_maskssl, 0, "1", 1),
    K(use_maskssl2, 0, "1", 1),
    K(use_ssl_delay, 0, "1", 1),
    K(max_1, 32000, "1", 1),
    K(min_1, -32000, "2", 2),
    K(max_2, 30000, "3", 3),
    K(min_2, -30000, "4", 4),
    K(f_win, 128, "5", 5),
    K(scale, 1, "6", 6),
    K(echo_ralpha, 0.0f, "0.4", 0.4f),
};
#undef K

/* Everything a load decides, one line per value, for comparing records. */
std::string describe(const cfg_t *c)
{
    std::string s;
    auto add = [&s](const std::string &name, double v) { s += name + "=" + cfg_number(v) + "\n"; };
    auto add_list = [&](const std::string &name, const auto *v, int n) {
        for (int i = 0; v && i < n; ++i) add(name + "[" + std::to_string(i) + "]", v[i]);
        if (!v) s += name + "=null\n";
    };
    for (const Key &k : kKeys) add(k.name, k.get(c));
    add("nmicchannel", c->nmicchannel);
    add("nmixchannel", c->nmixchannel);
    add("nspchannel", c->nspchannel);
    add_list("mic_channel", c->mic_channel, c->nmicchannel);
    add_list("mic_channel2", c->mic_channel2, c->nmicchannel);
    add_list("mix_channel", c->mix_channel, c->nmixchannel);
    add_list("sp_channel", c->sp_channel, c->nspchannel);
    add_list("freq_mask", c->freq_mask, c->nfreq_mask);
    add_list("jmmse_agc_level", c->jmmse_agc_level, c->n_agc_level);
    add_list("jmmse_max_gain", c->jmmse_max_gain, c->n_agc_level);
    add_list("agc_model_level", c->agc_model_level, c->n_agc_level);
    add_list("gc_gain_level", c->gc_gain_level, c->n_agc_level);
    add_list("jmmse_noise_suppress", c->jmmse_noise_suppress, c->n_ans_level);
    add_list("gbias_level", c->gbias_level, c->n_ans_level);
    add_list("aec_leak_scale", c->aec_leak_scale, c->n_aec_level);
    for (const ysp_jmmse_cfg_t *j : {&c->jmmse, &c->jmmse2, &c->jmmse3, &c->jmmse4, &c->jmmse5}) {
        add("step", j->step);
        add("agc_level", j->agc_level);
        add("max_gain", j->max_gain);
        add("noise_suppress", j->noise_suppress);
    }
    add("bf.nmic", c->bf.nmic);
    add("rls", c->echo_rls.channel * 100 + c->echo_rls.N);
    add("nlms", c->echo_nlms.channel * 100 + c->echo_nlms.N);
    add("maskssl.wins", c->maskssl.wins);
    add("maskssl2.wins", c->maskssl2.wins);
    add("models", (c->gainnet7_cfg != nullptr) + 2 * (c->gainnet2_cfg != nullptr) + 4 * (c->agc_gainnet_cfg != nullptr));
    return s;
}

std::string ns_model() { return model_pack_bytes(const_model_pack({ModelFamily::gainnet7, 8, 0, 4, 0.5f})); }
std::string aec_model() { return model_pack_bytes(const_model_pack({ModelFamily::gainnet2, 8, 6, 4, 0.5f})); }
std::string agc_model() { return model_pack_bytes(const_model_pack({ModelFamily::gainnet, 8, 0, 4, 0.5f})); }

EngineCfg base()
{
    EngineCfg c;
    c.list("mic_channel", {0, 1, 2, 3}).list("sp_channel", {4});
    return c;
}

/* A load through the text loader or the pack loader; null on failure. */
struct Loaded {
    cfg_t *cfg = nullptr;
    bool pack = false;
    std::string out; // what the load printed
    explicit Loaded(const std::string &text, bool from_pack = false, const std::vector<PackItem> &items = {})
        : pack(from_pack)
    {
        const std::string path = from_pack ? EngineCfg{text}.pack("vb6.pack", items) : EngineCfg{text}.write("vb6.cfg");
        testing::internal::CaptureStdout();
        cfg = from_pack ? ysp_vboxebf6_cfg_new_bin(path.c_str()) : ysp_vboxebf6_cfg_new(path.c_str());
        out = testing::internal::GetCapturedStdout();
    }
    ~Loaded() { pack ? ysp_vboxebf6_cfg_delete_bin(cfg) : ysp_vboxebf6_cfg_delete(cfg); }
    Loaded(const Loaded &) = delete;
    Loaded &operator=(const Loaded &) = delete;
};

EngineCfg full_cfg(const std::string &ns, const std::string &aec, const std::string &agc)
{
    EngineCfg c = base();
    for (const Key &k : kKeys) c.set(k.name, k.text);
    c.list("mic_channel2", {3, 2, 1, 0}).list("mix_channel", {5, 6, 7, 8, 9, 10});
    c.set("mdl_fn", ns).set("aecmdl_fn", aec).set("agcmdl_fn", agc);
    c.section("bankfeat", EngineCfg().set("nb_bands", 8).set("nb_delta_ceps", 2).set("wins", 512).set("rate", 8000));
    c.section("jmmse", EngineCfg().set("step", 100).set("agc_level", 3000).set("max_gain", 20));
    c.section("jmmse4", EngineCfg().set("agc_level", 5000));
    c.section("jmmse5", EngineCfg().set("noise_suppress", -7));
    EngineCfg lists;
    lists.list("freq_mask", {1, 0.9, 0.8, 0.7, 0.6, 0.5, 0.4, 0.3});
    lists.list("jmmse_agc_level", {1000, 2000, 3000});
    lists.list("aec_leak_scale", {0.1, 0.2});
    c.section("maskssl2", lists);
    return c;
}

TEST(Vboxebf6Cfg, DefaultsOfEveryKeyAfterAnEmptySection)
{
    CfgTree tree("");
    ASSERT_EQ(tree.ret, 0);
    cfg_t c{};
    ASSERT_EQ(ysp_vboxebf6_cfg_init(&c), 0);
    ASSERT_EQ(ysp_vboxebf6_cfg_update_local(&c, tree.root), 0);
    for (const Key &k : kKeys) EXPECT_EQ(k.get(&c), k.def) << k.name;
    EXPECT_EQ(c.nmicchannel + c.nmixchannel + c.nspchannel, 0);
    EXPECT_EQ(c.jmmse_agc_level, nullptr);
    EXPECT_EQ(c.loaded_from_pack, 0u);
    for (const ysp_jmmse_cfg_t *j : {&c.jmmse, &c.jmmse2, &c.jmmse3, &c.jmmse4, &c.jmmse5}) EXPECT_EQ(j->step, 512);
    EXPECT_EQ(c.maskssl.wins, 1024);
    EXPECT_EQ(c.maskssl2.wins, 1024);
    ysp_vboxebf6_cfg_clean(&c);
}

TEST(Vboxebf6Cfg, EveryKeyOfATextConfigurationAndThePackGivesTheSame)
{
    const std::string ns = write_temp_file("ns.pack", ns_model());
    const std::string aec = write_temp_file("aec.pack", aec_model());
    const std::string agc = write_temp_file("agc.pack", agc_model());
    Loaded l(full_cfg(ns, aec, agc).text);
    ASSERT_NE(l.cfg, nullptr) << l.out;
    const cfg_t *c = l.cfg;
    for (const Key &k : kKeys) EXPECT_FLOAT_EQ(k.get(c), k.loaded) << k.name;
    EXPECT_EQ(c->nmicchannel, 4);
    EXPECT_EQ(c->nmixchannel, 6);
    EXPECT_EQ(c->nspchannel, 1);
    EXPECT_EQ(c->mic_channel2[3], 0);
    EXPECT_EQ(c->mix_channel[5], 10);
    EXPECT_EQ(c->nfreq_mask, 8);
    EXPECT_FLOAT_EQ(c->freq_mask[7], 0.3f);
    EXPECT_EQ(c->n_agc_level, 3);
    EXPECT_FLOAT_EQ(c->gc_gain_level[2], 25000.0f);
    EXPECT_EQ(c->n_ans_level, 6);
    EXPECT_EQ(c->n_aec_level, 2);
    for (const ysp_jmmse_cfg_t *j : {&c->jmmse, &c->jmmse2, &c->jmmse3, &c->jmmse4, &c->jmmse5})
        EXPECT_EQ(j->step, 256); // the section's 100 is overridden
    EXPECT_EQ(c->jmmse5.noise_suppress, -7.0f);
    EXPECT_EQ(c->maskssl.wins, 512);
    EXPECT_EQ(c->maskssl2.wins, 512);
    EXPECT_EQ(c->bf.nmic, 3);
    EXPECT_EQ(c->echo_rls.channel, 4); // one per microphone without use_erlssingle
    EXPECT_EQ(c->echo_rls.N, 1);
    EXPECT_NE(c->gainnet7_cfg, nullptr);
    EXPECT_NE(c->gainnet2_cfg, nullptr);
    EXPECT_NE(c->agc_gainnet_cfg, nullptr);
    EXPECT_NE(c->main_cfg, nullptr);
    EXPECT_EQ(c->mbin_cfg, nullptr);

    Loaded p(full_cfg("./ns.bin", "./aec.bin", "models//agc.bin").text, true,
             {{"./ns.bin", ns_model()}, {"./aec.bin", aec_model()}, {"models/agc.bin", agc_model()}});
    ASSERT_NE(p.cfg, nullptr) << p.out;
    EXPECT_EQ(describe(p.cfg), describe(c));
    EXPECT_EQ(p.cfg->loaded_from_pack, 1u);
    EXPECT_NE(p.cfg->mbin_cfg, nullptr);
    EXPECT_EQ(p.cfg->main_cfg, nullptr);
}

struct Edge {
    const char *what;
    const char *text;
    std::function<void(const cfg_t *)> check;
};

std::vector<float> first(const float *v, int n) { return std::vector<float>(v, v + n); }

TEST(Vboxebf6Cfg, EdgeCasesOnTheTextAndThePackPath)
{
    const std::vector<Edge> edges = {
        {"switch 2 is off", "use_limiter=2; use_jmmse3=2; use_aec_alg=2;",
         [](const cfg_t *c) { EXPECT_EQ(c->use_limiter + c->use_jmmse3 + c->use_aec_alg, 0u); }},
        {"use_cnon 3 is on", "use_cnon=3;", [](const cfg_t *c) { EXPECT_EQ(c->use_cnon, 1u); }},
        {"use_cnon 2 is off", "use_cnon=2;", [](const cfg_t *c) { EXPECT_EQ(c->use_cnon, 0u); }},
        {"without maskssl2 the lists are not read", "use_freq_mask=1; freq_mask=[1]; gbias_level=[1,2]; jmmse_agc_level=[1];",
         [](const cfg_t *c) {
             EXPECT_EQ(c->freq_mask, nullptr);
             EXPECT_EQ(c->n_agc_level * 100 + c->n_ans_level * 10 + c->n_aec_level, 666);
             EXPECT_EQ(first(c->gbias_level, 6), (std::vector<float>{0, 0.5f, 0.8f, 0.9f, 0.95f, 1.0f}));
             EXPECT_EQ(first(c->jmmse_agc_level, 6), (std::vector<float>{4200, 6000, 9000, 13500, 20000, 28000}));
             EXPECT_EQ(first(c->aec_leak_scale, 6), (std::vector<float>{0, 0.5f, 1, 1.5f, 2, 2.5f}));
         }},
        {"an empty maskssl2 finds the lists at the engine's level; ans padded to 4", "maskssl2={}; gbias_level=[1,2,3,4];",
         [](const cfg_t *c) {
             EXPECT_EQ(c->n_ans_level, 4);
             EXPECT_EQ(first(c->gbias_level, 4), (std::vector<float>{1, 2, 3, 4}));
             EXPECT_EQ(first(c->jmmse_noise_suppress, 4), (std::vector<float>{0, -5, -15, -25}));
         }},
        {"eight agc levels pad the sisters with their last default",
         "maskssl2={ jmmse_agc_level=[1,2,3,4,5,6,7,8]; };",
         [](const cfg_t *c) {
             EXPECT_EQ(c->n_agc_level, 8);
             EXPECT_EQ(first(c->gc_gain_level + 5, 3), (std::vector<float>{200000, 200000, 200000}));
             EXPECT_EQ(first(c->agc_model_level + 5, 3), (std::vector<float>{2.74f, 2.74f, 2.74f}));
             EXPECT_EQ(c->n_aec_level, 6);
         }},
        {"no denoise model without use_nsgainnet", "use_nsgainnet=0; mdl_fn=/no/such.pack;",
         [](const cfg_t *c) { EXPECT_EQ(c->gainnet7_cfg, nullptr); }},
        {"four microphones, six mix channels and one reference give channel 7",
         "mix_channel=[5,6,7,8,9,10]; channel=2;",
         [](const cfg_t *c) {
             EXPECT_EQ(c->channel, 7);
             EXPECT_EQ(c->nbfchannel, 4);
             EXPECT_EQ(c->bf.nmic, 4);
         }},
        {"a wider channel stays", "channel=9;", [](const cfg_t *c) { EXPECT_EQ(c->channel, 9); }},
        {"out_agc_level 9", "out_agc_level=9;", [](const cfg_t *c) { EXPECT_EQ(c->max_out, 31622.777f); }},
        {"out_agc_level 3", "out_agc_level=3;", [](const cfg_t *c) { EXPECT_EQ(c->max_out, 11220.185f); }},
        {"out_agc_level 0", "out_agc_level=0;", [](const cfg_t *c) { EXPECT_EQ(c->max_out, 32700.0f); }},
        {"b_agc_scale 1.9 is 1", "b_agc_scale=1.9;", [](const cfg_t *c) { EXPECT_EQ(c->b_agc_scale, 1); }},
        {"Hz keys truncate: 150 Hz is bin 9", "clip_s=150; aec_clip_e=4000; denoise_clip_s=8000;",
         [](const cfg_t *c) {
             EXPECT_EQ(c->clip_s, 9);
             EXPECT_EQ(c->clip_e, 512);
             EXPECT_EQ(c->aec_clip_e, 256);
             EXPECT_EQ(c->denoise_clip_s, 512);
             EXPECT_EQ(c->pre_clip_s, 256);
         }},
        {"suppressor sections do not set their bins", "jmmse3={ step=100; }; jmmse5={ step=7; };",
         [](const cfg_t *c) {
             for (const ysp_jmmse_cfg_t *j : {&c->jmmse, &c->jmmse2, &c->jmmse3, &c->jmmse4, &c->jmmse5})
                 EXPECT_EQ(j->step, 512);
         }},
        {"localisers frame as the engine", "maskssl={ wins=256; }; maskssl2={ wins=256; };",
         [](const cfg_t *c) {
             EXPECT_EQ(c->maskssl.wins, 1024);
             EXPECT_EQ(c->maskssl2.wins, 1024);
         }},
        {"RLS with one output", "", [](const cfg_t *c) {
             EXPECT_EQ(c->echo_rls.channel * 100 + c->echo_rls.N, 101);
             EXPECT_EQ(c->use_firstds, 0u);
         }},
        {"use_firstds stays with use_erlssingle", "use_firstds=1;",
         [](const cfg_t *c) { EXPECT_EQ(c->use_firstds, 1u); }},
        {"NLMS before RLS", "use_nlms=1; use_erlssingle=0; sp_channel=[4,5];",
         [](const cfg_t *c) {
             EXPECT_EQ(c->echo_nlms.channel * 100 + c->echo_nlms.N, 402);
             EXPECT_EQ(c->channel, 6);
         }},
        {"mic_channel2 may be longer", "mic_channel2=[5,6,7,8,9];",
         [](const cfg_t *c) { EXPECT_EQ(c->mic_channel2[4], 9); }},
    };
    for (bool pack : {false, true}) {
        for (const Edge &e : edges) {
            SCOPED_TRACE(std::string(e.what) + (pack ? " (pack)" : " (text)"));
            Loaded l(base().text + e.text, pack);
            ASSERT_NE(l.cfg, nullptr) << l.out;
            e.check(l.cfg);
        }
    }
}

TEST(Vboxebf6Cfg, WithoutReferencesNoEchoFilterIsConfigured)
{
    // Zero references would be refused by the filters' configuration.
    for (const char *filter : {"", "use_nlms=1;"}) {
        SCOPED_TRACE(filter);
        Loaded l(EngineCfg().list("mic_channel", {0, 1}).text + filter);
        ASSERT_NE(l.cfg, nullptr) << l.out;
        EXPECT_EQ(l.cfg->nspchannel, 0);
        EXPECT_EQ(l.cfg->sp_channel, nullptr);
        EXPECT_EQ(l.cfg->channel, 2);
    }
}

TEST(Vboxebf6Cfg, RefusalsPrintTheirMessageAndLoadNothing)
{
    const std::string missing = TempDir() / "none.pack";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"maskssl2={}; jmmse_agc_level=[1,2]; jmmse_max_gain=[1,2,3];", "jmmse_max_gain size not match n_agc_level"},
        {"maskssl2={}; jmmse_agc_level=[1,2]; agc_model_level=[1];", "agc_model_level size not match n_agc_level"},
        {"maskssl2={}; jmmse_max_gain=[1,2]; gc_gain_level=[1,2,3];", "gc_gain_level size not match n_agc_level"},
        {"maskssl2={}; gbias_level=[1,2]; jmmse_noise_suppress=[1];", "gbias_level size not match n_ans_level"},
        {"maskssl2={}; jmmse_noise_suppress=[1,2]; gbias_level=[1];", "gbias_level size not match n_ans_level"},
        {"maskssl2={}; jmmse_noise_suppress=[1]; gbias_level=[];", "gbias_level size not match n_ans_level"},
        {"maskssl2={}; gbias_level=[];", "gbias_level is empty"},
        {"maskssl2={}; aec_leak_scale=[];", "aec_leak_scale is empty"},
        {"maskssl2={}; jmmse_agc_level=[];", "jmmse_agc_level is empty"},
        {"use_freq_mask=1; maskssl2={}; freq_mask=[1,2];", "freq_mask and nb_bands must have the same length"},
        {"mic_channel2=[0,1];", "mic_channel2 has 2 values, 4 needed"},
        {"aecmdl_fn=" + missing + ";", ""},
        {"agcmdl_fn=" + missing + ";", ""},
        {"mdl_fn=" + missing + ";", ""},
        {"bankfeat={ nb_bands=0; };", ""},
    };
    for (bool pack : {false, true}) {
        for (const auto &[text, message] : cases) {
            SCOPED_TRACE(text + (pack ? " (pack)" : " (text)"));
            Loaded l(base().text + text, pack);
            EXPECT_EQ(l.cfg, nullptr);
            EXPECT_NE(l.out.find(message), std::string::npos) << l.out;
            // The record's own messages name its update_local.
            const bool own = message.find("must have") != std::string::npos ||
                             message.find("size not match") != std::string::npos ||
                             message.find("is empty") != std::string::npos;
            if (own) {
                EXPECT_NE(l.out.find("ysp_vboxebf6_cfg_update_local:"), std::string::npos) << l.out;
            }
        }
    }
}

/* The first list of each group can only meet a count from an earlier read
 * of the same record. */
TEST(Vboxebf6Cfg, FirstListOfAGroupAgainstAnEarlierCount)
{
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"jmmse_agc_level", "jmmse_agc_level size not match n_agc_level"},
        {"jmmse_noise_suppress", "jmmse_noise_suppress size not match n_ans_level"},
        {"aec_leak_scale", "aec_leak_scale size not match n_aec_level"},
    };
    for (const auto &[key, message] : cases) {
        SCOPED_TRACE(key);
        CfgTree once("maskssl2={}; " + key + "=[1,2];"), again("maskssl2={}; " + key + "=[1,2,3];");
        cfg_t c{};
        ysp_vboxebf6_cfg_init(&c);
        ASSERT_EQ(ysp_vboxebf6_cfg_update_local(&c, once.root), 0);
        testing::internal::CaptureStdout();
        EXPECT_EQ(ysp_vboxebf6_cfg_update_local(&c, again.root), -1);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(out.rfind("ysp_vboxebf6_cfg_update_local:", 0), 0u) << out;
        EXPECT_NE(out.find(message), std::string::npos) << out;
        ysp_vboxebf6_cfg_clean(&c);
    }
}

} // namespace

} // namespace vboxebf6_cfg_test
