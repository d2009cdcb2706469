/*
 * Checks how configuration text becomes a vboxebf4 record. One table pairs each listed key with
 * its default and with a text and the value loaded from it, and another pairs extra text with a
 * check on the finished record. Both run through the two load paths, text and pack, so the paths
 * are held to the same results. The remaining tests cover loads without a model, which succeed but
 * give no engine, and loads that must return null. Each case builds its own configuration, so no
 * state passes from one to the next.
 */
#include "ysp/engines/vboxebf4_cfg.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/support/cfg_tree.h"
#include "tests/support/tempdir.h"
#include "tests/ysp/engines/vboxebf4_fixture.h"

namespace vboxebf4_cfg_test {

namespace {

using namespace vb4test;
using cfg_t = ysp_vboxebf4_cfg_t;

/* One key: its reading, its default, a text for it and what the loaded
 * record then holds (Hz keys as bins at 512 points and 16 kHz). */
struct Key {
    // The spelling used in the configuration text; it also labels a failed check.
    const char *name;
    std::function<double(const cfg_t *)> get;
    double def;
    const char *text;
    double loaded;
};

// The stringized member name serves as the key, so key and field cannot drift apart. Reading the
// member as an expression and casting it to double lets one table hold integer, float and flag
// fields.
#define K(k, def, text, loaded) {#k, [](const cfg_t *c) { return (double)c->k; }, def, text, loaded}
// The expected bins depend on the wins and rate rows: 1000 Hz gives 1000 / 16000 x 512 = 32. The
// defaults are compared before any such conversion, so those of the frequency keys stand in Hz.
const std::vector<Key> kKeys = {
    K(wins, 1024, "512", 512),
    K(rate, 16000, "16000", 16000),
    K(channel, 0, "2", 3), // raised to 2 microphones + 1 reference
    K(nbfchannel, 0, "1", 1),
    K(mchannel, 8, "6", 6),
    K(schannel, 2, "1", 1),
    K(theta, 180.0f, "90", 90.0f),
    K(phi, 0.0f, "10", 10.0f),
    K(spenr_thresh, 100.0f, "101", 101.0f),
    K(spenr_cnt, 10, "11", 11),
    K(micenr_thresh, 300.0f, "301", 301.0f),
    K(micenr_cnt, 10, "12", 12),
    K(agc_a, 0.69f, "0.7", 0.7f),
    K(agc_a2, 1.0f, "0.9", 0.9f),
    K(agc_b, 6.9f, "7", 7.0f),
    K(ralpha, 0.6f, "0.5", 0.5f),
    K(gbias, 0.0f, "0.2", 0.2f),
    K(bfmu, 1.0f, "0.5", 0.5f),
    K(echo_bfmu, 1.0f, "0.7", 0.7f),
    K(pframe_fs, 200, "1000", 32),
    K(pframe_fe, 8000, "4000", 128),
    K(pframe_thresh, -1.0f, "0.3", 0.3f),
    K(pframe_alpha, 1.0f, "0.5", 0.5f),
    K(clip_s, 0, "150", 4), // 4.8
    K(clip_e, 8000, "4000", 128),
    K(de_clip_s, 0, "500", 16),
    K(de_clip_e, 8000, "3500", 112),
    K(de_thresh, 10000.0f, "9000", 9000.0f),
    K(de_alpha, 1.0f, "0.5", 0.5f),
    K(sym, 0.01f, "0.02", 0.02f),
    K(use_epostsingle, 0, "1", 1),
    K(use_fixtheta, 0, "1", 1),
    K(use_jmmse, 0, "1", 1),
    K(use_eq, 0, "1", 1),
    K(use_ssl, 0, "0", 0),
    K(use_maskssl, 0, "0", 0),
    K(use_maskssl2, 0, "0", 0),
    K(use_ssl_delay, 0, "1", 1),
    K(use_fftsbf, 0, "1", 1),
    K(use_efftsbf, 1, "0", 0),
    K(use_aecmmse, 1, "0", 0),
    K(use_demmse, 1, "0", 0),
    K(use_phaseo, 0, "1", 1),
    K(use_echocovm, 0, "1", 1),
    K(use_cnon, 0, "1", 1),
    K(use_gainnet6, 0, "0", 0),
};
#undef K

// Defaults are read after init and a local update from an empty tree. The second half sets all
// keys at once, so a key that disturbs another one's field shows up too.
TEST(Vboxebf4Cfg, DefaultsAndEveryKeyOnBothPaths)
{
    ysptest::CfgTree tree("");
    ASSERT_EQ(tree.ret, 0);
    cfg_t d{};
    ysp_vboxebf4_cfg_init(&d);
    ASSERT_EQ(ysp_vboxebf4_cfg_update_local(&d, tree.root), 0);
    // Exact comparison works because the defaults are float literals widened to double, just as
    // the getter widens the field.
    for (const Key &k : kKeys) EXPECT_EQ(k.get(&d), k.def) << k.name;
    EXPECT_EQ(d.jmmse.step, 512); // follows the default frame without a section
    ysp_vboxebf4_cfg_clean(&d);

    for (Path p : {Path::text, Path::pack}) {
        SCOPED_TRACE(p == Path::text ? "text" : "pack");
        ysptest::EngineCfg c = base(2, 1);
        for (const Key &k : kKeys) c.set(k.name, k.text);
        CfgPtr cfg = load(c, p);
        ASSERT_NE(cfg, nullptr);
        // The values come from parsed decimal text, so they are compared as floats within a few
        // units in the last place.
        for (const Key &k : kKeys) EXPECT_FLOAT_EQ(k.get(cfg.get()), k.loaded) << k.name;
        EXPECT_EQ(cfg->bf.nmic, 1);
        // Half of the 512-point frame set by the wins row.
        EXPECT_EQ(cfg->jmmse.step, 256);
        EXPECT_NE(cfg->gainnet5_cfg, nullptr);
        EXPECT_EQ(cfg->gainnet6_cfg, nullptr);
        EXPECT_EQ(cfg->from_pack, p == Path::pack ? 1u : 0u);
    }
}

/* Extra text over four microphones on 0 ... 3 and references on 8, 9, at
 * the default 1024-point frame, then a check of the loaded record. */
struct Edge {
    const char *what;
    const char *text;
    std::function<void(const cfg_t *)> check;
};

// Each edge gets a fresh configuration on each path, so its text meets defaults and not the
// leftovers of another edge.
TEST(Vboxebf4Cfg, EdgeCasesOnBothPaths)
{
    const std::vector<Edge> edges = {
        {"the speech band of the default frame", "",
         [](const cfg_t *c) {
             EXPECT_EQ(c->pframe_fs, 12); // trunc(200 / 16000 x 1024)
             EXPECT_EQ(c->pframe_fe, 510); // 8000 Hz capped at 512 - 2
             // The clip ends reach bin 8000 / 16000 x 1024 = 512; the cap at 510 applies to
             // pframe_fe and not to them.
             EXPECT_EQ(c->clip_e, 512);
             EXPECT_EQ(c->de_clip_e, 512);
         }},
        {"channels derived from the lists", "",
         [](const cfg_t *c) {
             // Four microphones plus two references make 6 channels, while the beamformer and the
             // echo filter's channel count take the 4 microphones alone.
             EXPECT_EQ(c->channel, 6);
             EXPECT_EQ(c->nbfchannel, 4);
             EXPECT_EQ(c->bf.nmic, 4);
             EXPECT_EQ(c->echo_rls.channel, 4);
             EXPECT_EQ(c->echo_rls.N, 2);
         }},
        {"a speech band starting at 0 Hz starts at bin 1", "pframe_fs=0; pframe_fe=100;",
         [](const cfg_t *c) {
             // Bin 0 is raised to 1; the end is 100 / 16000 x 1024 = 6.4, cut to 6.
             EXPECT_EQ(c->pframe_fs, 1);
             EXPECT_EQ(c->pframe_fe, 6);
         }},
        {"switches other than 1 are off, use_cnon too", "use_cnon=3; use_efftsbf=2; use_demmse=-1; use_phaseo=01;",
         [](const cfg_t *c) {
             // Nonzero is not enough to switch a feature on: 3, 2 and -1 all read as off, while 01
             // has the value 1 and counts as on.
             EXPECT_EQ(c->use_cnon, 0u);
             EXPECT_EQ(c->use_efftsbf, 0u);
             EXPECT_EQ(c->use_demmse, 0u);
             EXPECT_EQ(c->use_phaseo, 1u);
         }},
        {"the localisers keep their own frame", "maskssl={ wins=256; }; ssl2={ wins=400; };",
         [](const cfg_t *c) {
             // The main frame is 1024 here and must not overwrite the sizes given in these
             // sections.
             EXPECT_EQ(c->maskssl.wins, 256);
             EXPECT_EQ(c->ssl2.wins, 400);
         }},
        {"the suppressor's bins follow the frame", "jmmse={ step=100; };",
         [](const cfg_t *c) { EXPECT_EQ(c->jmmse.step, 512); }},
        {"a wider channel stays", "channel=12;", [](const cfg_t *c) { EXPECT_EQ(c->channel, 12); }},
        {"an echo covariance section loads and is cleaned", "echo_covm={ ncov_hist=3; use_scov=1; };",
         [](const cfg_t *c) {
             EXPECT_EQ(c->echo_covm.ncov_hist, 3);
             EXPECT_EQ(c->echo_covm.use_scov, 1u);
         }},
        {"gainnet6 is loaded instead", "use_gainnet6=1;",
         [](const cfg_t *c) {
             EXPECT_EQ(c->gainnet5_cfg, nullptr);
             EXPECT_NE(c->gainnet6_cfg, nullptr);
         }},
    };
    for (Path p : {Path::text, Path::pack}) {
        for (const Edge &e : edges) {
            SCOPED_TRACE(std::string(e.what) + (p == Path::text ? " (text)" : " (pack)"));
            ysptest::EngineCfg c;
            c.list("mic_channel", {0, 1, 2, 3}).list("sp_channel", {8, 9});
            c.text += e.text;
            // The model supplied has to be of the family the text selects, so the switch is looked
            // up in the edge's own text.
            const bool g6 = std::string(e.text).find("use_gainnet6") != std::string::npos;
            CfgPtr cfg = load(c, p, Model{g6 ? ysptest::ModelFamily::gainnet6 : ysptest::ModelFamily::gainnet5});
            ASSERT_NE(cfg, nullptr);
            e.check(cfg.get());
        }
    }
}

// A missing model is not a load error: the record comes back with both model pointers null, and
// the refusal comes when the engine is built, with a message naming the selected family.
TEST(Vboxebf4Cfg, WithoutAModelItLoadsButBuildsNoEngine)
{
    for (Path p : {Path::text, Path::pack}) {
        for (bool g6 : {false, true}) {
            SCOPED_TRACE(std::string(p == Path::text ? "text" : "pack") + (g6 ? " gainnet6" : " gainnet5"));
            ysptest::EngineCfg c = base(2, 1);
            if (g6) c.set("use_gainnet6", 1);
            CfgPtr cfg = load(c, p, {}, false);
            ASSERT_NE(cfg, nullptr);
            EXPECT_EQ(cfg->gainnet5_cfg, nullptr);
            EXPECT_EQ(cfg->gainnet6_cfg, nullptr);
            std::string out;
            EXPECT_EQ(engine(cfg.get(), &out), nullptr);
            EXPECT_NE(out.find(g6 ? "no gainnet6 model" : "no gainnet5 model"), std::string::npos) << out;
        }
    }
}

// In contrast to a record with no model at all, naming a model file that is absent or unreadable
// fails the whole load, and so does a section with an impossible size.
TEST(Vboxebf4Cfg, MissingOrBrokenModelsAndSectionsRefuseTheLoad)
{
    TempDir dir;
    const std::string broken = ysptest::write_temp_file("vb4_broken.pack", "not a pack");
    const std::vector<std::pair<Path, std::string>> cases = {
        {Path::pack, "mdl_fn=./none.bin;"},
        {Path::text, "mdl_fn=" + (dir / "none.pack") + ";"},
        {Path::text, "mdl_fn=" + broken + ";"},
        {Path::text, "use_gainnet6=1; mdl_fn=" + broken + ";"},
        {Path::text, "bankfeat={ nb_bands=0; };"},
        {Path::pack, "bankfeat={ nb_bands=0; };"},
        {Path::text, "echo_rls={ L=0; };"},
    };
    for (const auto &[p, text] : cases) {
        SCOPED_TRACE(text);
        ysptest::EngineCfg c = base(2, 1);
        c.text += text;
        // GoogleTest allows one stdout capture at a time, so it is ended in the same round, before
        // the result is checked.
        testing::internal::CaptureStdout();
        CfgPtr cfg = load(c, p, {}, false);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(cfg, nullptr);
    }
}

} // namespace

} // namespace vboxebf4_cfg_test
