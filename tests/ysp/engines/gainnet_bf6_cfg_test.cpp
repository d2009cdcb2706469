/*
 * Checks the loader of the bf6 engine's configuration, once from a text file and once from a pack,
 * expecting the same values from both. A table of cases pairs an edit of an otherwise empty
 * configuration with a check of the loaded fields. Loaded writes the edited configuration, loads
 * it and later deletes it with the call that matches its path. Further tests cover which network
 * gets loaded, loads that must fail, and deletion of null.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/support/engine_cfg.h"
#include "tests/support/engine_models.h"
#include "tests/support/model_pack.h"
#include "ysp/engines/gainnet_bf6_cfg.h"

namespace gainnet_bf6_cfg_test {

namespace {

using namespace ysptest;

enum class Path { text, pack };

const char *path_name(Path p) { return p == Path::text ? "text" : "pack"; }

// A constant network of 80 inputs and 18 outputs of 0.5. 80 is feat_len at 18 bands with cepstra;
// cases with feat_len 26 or 54 load the same network, so these tests expect the loader to accept a
// width that differs from feat_len.
ModelPack model(bool masknet)
{
    return masknet ? const_model_pack({ModelFamily::masknet, 80, 0, 18, 0.5f})
                   : const_model_pack({ModelFamily::gainnet2, 80, 0, 18, 0.5f});
}

// Loads c on the given path, the model beside a text configuration or as
// the pack's item "./m.bin" (a gainnet2, or a mask net with use_masknet).
// Deletes on scope exit.
struct Loaded {
    // Kept for the destructor, which must pick the delete call that matches the loader.
    Path path;
    ysp_gainnet_bf6_cfg_t *cfg = nullptr;

    // c is taken by value, so setting mdl_fn here leaves the caller's configuration as it was.
    // With with_model false, an mdl_fn set by the caller survives.
    Loaded(Path p, EngineCfg c, bool with_model = true, bool masknet = false) : path(p)
    {
        if (p == Path::text) {
            if (with_model) c.set("mdl_fn", write_model_pack("bf6_m.pack", model(masknet)));
            cfg = ysp_gainnet_bf6_cfg_new(c.write("bf6.cfg").c_str());
        } else {
            if (with_model) c.set("mdl_fn", "./m.bin");
            // The item is packed even when with_model is false; then nothing set here refers to
            // it. Its name must equal the mdl_fn value above for the model to be found.
            cfg = ysp_gainnet_bf6_cfg_new_bin(c.pack("bf6.pack", {{"./m.bin", model_pack_bytes(model(masknet))}}).c_str());
        }
    }
    ~Loaded()
    {
        if (!cfg) return;
        if (path == Path::text)
            ysp_gainnet_bf6_cfg_delete(cfg);
        else
            ysp_gainnet_bf6_cfg_delete_bin(cfg);
    }
    // A copy would hold the same cfg, and both destructors would delete it.
    Loaded(const Loaded &) = delete;
    Loaded &operator=(const Loaded &) = delete;
};

// edit runs on a fresh EngineCfg before the load; check runs only once the load has given a
// non-null configuration.
struct Case {
    const char *name;
    std::function<void(EngineCfg &)> edit;
    std::function<void(const ysp_gainnet_bf6_cfg_t &)> check;
};

const std::vector<Case> &cases()
{
    static const std::vector<Case> t = {
        {"defaults",
         [](EngineCfg &) {},
         [](const ysp_gainnet_bf6_cfg_t &c) {
             EXPECT_EQ(c.wins, 320);
             EXPECT_EQ(c.rate, 16000);
             EXPECT_EQ(c.nb_bands, 0);
             EXPECT_EQ(c.ceps_mem, 8);
             EXPECT_EQ(c.nb_delta_ceps, 6);
             // nb_bands + 2 * nb_delta_ceps + 1 = 0 + 12 + 1.
             EXPECT_EQ(c.nb_features, 13);
             // Two feature blocks plus one value per band: 2 * 13 + 0.
             EXPECT_EQ(c.feat_len, 26);
             EXPECT_FLOAT_EQ(c.micnenr, 0.5f);
             EXPECT_FLOAT_EQ(c.agc_a, 0.69f);
             EXPECT_FLOAT_EQ(c.agc_b, 6.9f);
             EXPECT_EQ(c.channel, 4);
             EXPECT_EQ(c.thstep, 1);
             EXPECT_EQ(c.theta_range, 45);
             EXPECT_EQ(c.lf, 6);
             EXPECT_FLOAT_EQ(c.ls_eye, 0.5f);
             EXPECT_EQ(c.specsum_fs, 1);
             EXPECT_EQ(c.specsum_fe, 158); // 160, cut to wins/2 - 2
             EXPECT_EQ(c.clip_s, 0);
             EXPECT_EQ(c.clip_e, 160); // nbin - 1: no output bin zeroed
             // Half of wins: 320 / 2.
             EXPECT_EQ(c.jmmse.step, 160);
             EXPECT_EQ(c.aspec.use_fftnbinfirst, 1u);
             EXPECT_EQ(c.use_preemph, 1u);
             EXPECT_EQ(c.use_ceps, 1u);
             EXPECT_EQ(c.use_nbands, 1u);
             EXPECT_EQ(c.use_lsbf, 1u);
             for (unsigned f : {(unsigned)c.use_line, (unsigned)c.use_spec2, (unsigned)c.use_jmmse, (unsigned)c.use_premask,
                                (unsigned)c.use_specmean, (unsigned)c.use_masknet})
                 EXPECT_EQ(f, 0u);
             EXPECT_NE(c.gainnet2_cfg, nullptr);
             EXPECT_EQ(c.masknet_cfg, nullptr);
         }},
        {"eighteen_bands_with_ceps",
         [](EngineCfg &c) { c.set("nb_bands", 18); },
         [](const ysp_gainnet_bf6_cfg_t &c) {
             // 18 + 2 * 6 + 1 = 31, and feat_len is 2 * 31 + 18 = 80.
             EXPECT_EQ(c.nb_features, 31);
             EXPECT_EQ(c.feat_len, 80);
         }},
        {"eighteen_bands_without_ceps",
         [](EngineCfg &c) { c.set("nb_bands", 18).set("use_ceps", 0); },
         [](const ysp_gainnet_bf6_cfg_t &c) {
             // Without cepstra the deltas and the extra value drop out, leaving the 18 bands;
             // feat_len is then 2 * 18 + 18 = 54.
             EXPECT_EQ(c.nb_features, 18);
             EXPECT_EQ(c.feat_len, 54);
         }},
        {"keys_read",
         [](EngineCfg &c) {
             c.set("channel", 6).set("thstep", 7).set("theta_range", 30).set("lf", 3).set("ls_eye", 0.25)
                 .set("micnenr", 0.75).set("agc_a", 1.5).set("agc_b", 2.5).set("ceps_mem", 4).set("nb_delta_ceps", 2);
         },
         [](const ysp_gainnet_bf6_cfg_t &c) {
             EXPECT_EQ(c.channel, 6);
             EXPECT_EQ(c.thstep, 7);
             EXPECT_EQ(c.theta_range, 30);
             EXPECT_EQ(c.lf, 3);
             EXPECT_FLOAT_EQ(c.ls_eye, 0.25f);
             EXPECT_FLOAT_EQ(c.micnenr, 0.75f);
             EXPECT_FLOAT_EQ(c.agc_a, 1.5f);
             EXPECT_FLOAT_EQ(c.agc_b, 2.5f);
             EXPECT_EQ(c.ceps_mem, 4);
             // No bands and 2 deltas: 0 + 2 * 2 + 1.
             EXPECT_EQ(c.nb_features, 5);
         }},
        {"switch_only_on_exactly_one",
         [](EngineCfg &c) {
             // 2 and -1 must read as off, while "01" counts as 1. use_lsbf and use_nbands are on
             // by default, so their zeros below show that the key was read and did not fall back
             // to the default.
             c.set("use_line", 2).set("use_jmmse", 1).set("use_preemph", "01").set("use_lsbf", -1)
                 .set("use_specmean", 1).set("use_spec2", 1).set("use_premask", 1).set("use_nbands", 0);
         },
         [](const ysp_gainnet_bf6_cfg_t &c) {
             EXPECT_EQ(c.use_line, 0u);
             EXPECT_EQ(c.use_jmmse, 1u);
             EXPECT_EQ(c.use_preemph, 1u);
             EXPECT_EQ(c.use_lsbf, 0u);
             EXPECT_EQ(c.use_specmean, 1u);
             EXPECT_EQ(c.use_spec2, 1u);
             EXPECT_EQ(c.use_premask, 1u);
             EXPECT_EQ(c.use_nbands, 0u);
         }},
        {"hz_to_bins",
         [](EngineCfg &c) {
             // At wins 320 and 16000 Hz a bin is 50 Hz wide. The quotient is truncated, not
             // rounded: 3990 / 50 = 79.8 gives 79.
             c.set("specsum_fs", 310).set("specsum_fe", 3990).set("clip_s", 150).set("clip_e", 7000);
         },
         [](const ysp_gainnet_bf6_cfg_t &c) {
             EXPECT_EQ(c.specsum_fs, 6);  // 6.2
             EXPECT_EQ(c.specsum_fe, 79); // 79.8
             EXPECT_EQ(c.clip_s, 3);      // 3.0
             EXPECT_EQ(c.clip_e, 140);
         }},
        {"hz_to_bins_at_512_points",
         [](EngineCfg &c) { c.set("wins", 512).set("specsum_fs", 10).set("clip_s", 100).set("clip_e", 9000); },
         [](const ysp_gainnet_bf6_cfg_t &c) {
             EXPECT_EQ(c.specsum_fs, 1);
             EXPECT_EQ(c.specsum_fe, 254);
             EXPECT_EQ(c.clip_s, 3);   // 3.2
             // 9000 / 31.25 = 288, past the last bin, 256.
             EXPECT_EQ(c.clip_e, 288); // not clamped here: the engine keeps it in range
             EXPECT_EQ(c.jmmse.step, 256);
         }},
        {"suppressor_step_overrides_section",
         [](EngineCfg &c) { c.set("use_jmmse", 1).section("jmmse", EngineCfg().set("step", 64)); },
         [](const ysp_gainnet_bf6_cfg_t &c) { EXPECT_EQ(c.jmmse.step, 160); }},
        {"sections_read",
         [](EngineCfg &c) {
             c.section("aspec", EngineCfg().set("use_gccspec", 1).set("use_fftnbinfirst", 0))
                 .section("covm", EngineCfg().set("ncov_hist", 9))
                 .section("bf", EngineCfg().set("use_mvdr", 1).set("speed", 300).mics({{0.05, 0, 0}, {0, 0.05, 0}, {-0.05, 0, 0}}));
         },
         [](const ysp_gainnet_bf6_cfg_t &c) {
             EXPECT_EQ(c.aspec.use_gccspec, 1u);
             // Stays on although the section sets it to 0.
             EXPECT_EQ(c.aspec.use_fftnbinfirst, 1u);
             EXPECT_EQ(c.covm.ncov_hist, 9);
             EXPECT_EQ(c.bf.use_mvdr, 1u);
             EXPECT_FLOAT_EQ(c.bf.speed, 300.0f);
             // Counted from the three positions given in the section.
             EXPECT_EQ(c.bf.nmic, 3);
         }},
    };
    return t;
}

TEST(GainnetBf6Cfg, LoadsOnBothPaths)
{
    for (Path p : {Path::text, Path::pack})
        for (const Case &k : cases()) {
            SCOPED_TRACE(std::string(path_name(p)) + " " + k.name);
            // Fresh for each case, so that no edit carries over to the next.
            EngineCfg c;
            k.edit(c);
            Loaded l(p, c);
            // The checks below dereference cfg; a failure here ends the whole test, not just this
            // case.
            ASSERT_NE(l.cfg, nullptr);
            EXPECT_EQ(l.cfg->from_pack, p == Path::pack ? 1u : 0u);
            // Each path keeps its own source handle. The casts give both branches of the
            // conditional one type.
            EXPECT_NE(p == Path::text ? (void *)l.cfg->main_cfg : (void *)l.cfg->mbin_cfg, nullptr);
            k.check(*l.cfg);
        }
}

TEST(GainnetBf6Cfg, ModelKindFollowsSwitch)
{
    for (Path p : {Path::text, Path::pack}) {
        SCOPED_TRACE(path_name(p));
        EngineCfg c;
        c.set("use_masknet", 1);
        Loaded mask(p, c, true, true);
        ASSERT_NE(mask.cfg, nullptr);
        EXPECT_NE(mask.cfg->masknet_cfg, nullptr);
        EXPECT_EQ(mask.cfg->gainnet2_cfg, nullptr);
        // A configuration without mdl_fn still loads, with neither network present.
        Loaded none(p, EngineCfg(), false);
        ASSERT_NE(none.cfg, nullptr);
        EXPECT_EQ(none.cfg->masknet_cfg, nullptr);
        EXPECT_EQ(none.cfg->gainnet2_cfg, nullptr);
    }
}

// Each refusal prints a diagnostic and gives null; ASan checks that
// nothing loaded before the failure leaks.
TEST(GainnetBf6Cfg, RefusalsGiveNull)
{
    struct Bad {
        const char *name;
        // False where edit sets its own mdl_fn, which Loaded would otherwise overwrite.
        bool with_model;
        std::function<void(EngineCfg &)> edit;
    };
    const std::vector<Bad> bad = {
        {"missing_model", false, [](EngineCfg &c) { c.set("mdl_fn", "./absent.bin"); }},
        // A gainnet2 file read as a mask net's: its layers are not the mask net's.
        {"model_of_other_kind", true, [](EngineCfg &c) { c.set("use_masknet", 1); }},
        {"covariance_window", true, [](EngineCfg &c) { c.section("covm", EngineCfg().set("ncov_hist", 0)); }},
        {"feature_count_overflow", true,
         [](EngineCfg &c) { c.set("nb_bands", 2000000000).set("nb_delta_ceps", 2000000000); }},
    };
    for (Path p : {Path::text, Path::pack})
        for (const Bad &b : bad) {
            SCOPED_TRACE(std::string(path_name(p)) + " " + b.name);
            EngineCfg c;
            b.edit(c);
            // Capture spans only the load, and ends before the expectations so that their own
            // messages are not swallowed.
            testing::internal::CaptureStdout();
            Loaded l(p, c, b.with_model);
            std::string out = testing::internal::GetCapturedStdout();
            EXPECT_EQ(l.cfg, nullptr);
            // Only a colon is required, so the wording of the diagnostics can change freely.
            EXPECT_NE(out.find(':'), std::string::npos) << out;
        }
}

TEST(GainnetBf6Cfg, DeleteOfNullIsHarmless)
{
    // The Engine fixture relies on this: its destructor passes cfg on without a null check.
    EXPECT_EQ(ysp_gainnet_bf6_cfg_delete(nullptr), 0);
    EXPECT_EQ(ysp_gainnet_bf6_cfg_delete_bin(nullptr), 0);
}

} // namespace

} // namespace gainnet_bf6_cfg_test
