/*
 * Checks how an engine configuration is turned into a ysp_gainnet_bf4_cfg_t, both from a text file
 * and from a pack. Each test builds an EngineCfg in memory, lets Loaded write it out and call the
 * matching loader, then looks at the struct that comes back or at the null that stands for a
 * refusal. One table of edits and checks is run against both paths, so the two loaders are held to
 * the same results. Loaded also owns the result and releases it with the delete function that
 * belongs to its path.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/support/engine_cfg.h"
#include "tests/support/engine_models.h"
#include "tests/support/model_pack.h"
#include "ysp/engines/gainnet_bf4_cfg.h"

namespace gainnet_bf4_cfg_test {

namespace {

using namespace ysptest;

// Selects the loader, the way the model is named and the delete function; all three must agree.
enum class Path { text, pack };

const char *path_name(Path p) { return p == Path::text ? "text" : "pack"; }

// Holds the same model parameters as the file written on the text path, so a difference between
// the paths cannot come from the model. The 70 and 22 equal nb_features_total and nb_bands of the
// default case.
std::string model_bytes()
{
    return model_pack_bytes(const_model_pack({ModelFamily::gainnet5, 70, 70, 22, 0.5f}));
}

// Loads c on the given path, the model named as that path expects:
// a file of its own beside a text configuration, the item "./g5.bin" of the
// pack. Deletes on scope exit.
struct Loaded {
    Path path;
    ysp_gainnet_bf4_cfg_t *cfg = nullptr;

    // Takes c by value because mdl_fn is set on it here, after the caller's edits; a test can
    // therefore reuse its own EngineCfg for the next path. A failed load is not reported here: cfg
    // stays null and the test must check it.
    Loaded(Path p, EngineCfg c, bool with_model = true) : path(p)
    {
        if (p == Path::text) {
            if (with_model) c.set("mdl_fn", write_model_pack("bf4_g5.pack", const_model_pack({ModelFamily::gainnet5, 70, 70, 22, 0.5f})));
            // The temporary path string lives until the end of the full expression, so the pointer
            // is valid for the whole call.
            cfg = ysp_gainnet_bf4_cfg_new(c.write("bf4.cfg").c_str());
        } else {
            if (with_model) c.set("mdl_fn", "./g5.bin");
            // The item is packed even when with_model is false; only the reference to it is then
            // left out of the configuration.
            cfg = ysp_gainnet_bf4_cfg_new_bin(c.pack("bf4.pack", {{"./g5.bin", model_bytes()}}).c_str());
        }
    }
    ~Loaded()
    {
        // Refused loads leave null, so there is nothing to release.
        if (!cfg) return;
        if (path == Path::text)
            ysp_gainnet_bf4_cfg_delete(cfg);
        else
            ysp_gainnet_bf4_cfg_delete_bin(cfg);
    }
    // A copy would hold the same cfg pointer and delete it a second time.
    Loaded(const Loaded &) = delete;
    Loaded &operator=(const Loaded &) = delete;
};

// The smallest configuration the table's cases start from: two microphone and three reference
// entries. It sets neither wins nor rate, so cases rely on the defaults of 320 and 16000, and it
// leaves mdl_fn to Loaded.
EngineCfg base()
{
    EngineCfg c;
    c.set("nb_bands", 22).list("mic_channel", {0, 1}).list("sp_channel", {2, 3, 4});
    return c;
}

// One row of the table: edit changes a fresh base() before the load, check examines the struct
// after it. The name appears in the failure trace.
struct Case {
    const char *name;
    std::function<void(EngineCfg &)> edit;
    std::function<void(const ysp_gainnet_bf4_cfg_t &)> check;
};

const std::vector<Case> &cases()
{
    static const std::vector<Case> t = {
        {"defaults",
         [](EngineCfg &) {},
         [](const ysp_gainnet_bf4_cfg_t &c) {
             EXPECT_EQ(c.wins, 320);
             EXPECT_EQ(c.rate, 16000);
             EXPECT_EQ(c.ceps_mem, 8);
             EXPECT_EQ(c.nb_delta_ceps, 6);
             EXPECT_EQ(c.use_preemph, 1u);
             EXPECT_EQ(c.use_ceps, 1u);
             EXPECT_EQ(c.use_sjenvelope, 1u);
             EXPECT_EQ(c.use_maskssl2, 0u);
             EXPECT_FLOAT_EQ(c.theta, 180.0f);
             EXPECT_EQ(c.theta_range, 45);
             EXPECT_FLOAT_EQ(c.agc_a, 0.69f);
             EXPECT_FLOAT_EQ(c.agc_b, 6.9f);
             EXPECT_NE(c.gainnet5_cfg, nullptr);
             EXPECT_EQ(c.ntheta_range_jenvelope, 0);
         }},
        {"ceps_on_by_default",
         [](EngineCfg &c) { c.set("nb_delta_ceps", 6); },
         [](const ysp_gainnet_bf4_cfg_t &c) {
             // With 6 delta coefficients the 22 bands grow by 13 to 35, and the total is twice
             // that, 70.
             EXPECT_EQ(c.nb_features, 35);
             EXPECT_EQ(c.nb_features_total, 70);
         }},
        {"ceps_off",
         [](EngineCfg &c) { c.set("use_ceps", 0); },
         [](const ysp_gainnet_bf4_cfg_t &c) {
             // Only the bands remain, and the total is again doubled: 2 * 22 = 44. The 70-input
             // model is still accepted.
             EXPECT_EQ(c.nb_features, 22);
             EXPECT_EQ(c.nb_features_total, 44);
         }},
        {"switch_only_on_exactly_one",
         [](EngineCfg &c) { c.set("use_line", 2).set("use_jmmse", 1).set("use_preemph", "01").set("use_sjenvelope", -1); },
         [](const ysp_gainnet_bf4_cfg_t &c) {
             // Values are compared as numbers, so "01" counts as one, while 2 and -1 both switch
             // off, even for use_sjenvelope, which is on by default.
             EXPECT_EQ(c.use_line, 0u);
             EXPECT_EQ(c.use_jmmse, 1u);
             EXPECT_EQ(c.use_preemph, 1u);
             EXPECT_EQ(c.use_sjenvelope, 0u);
         }},
        {"theta_range_truncated",
         [](EngineCfg &c) { c.set("theta_range", "4.9"); },
         [](const ysp_gainnet_bf4_cfg_t &c) { EXPECT_EQ(c.theta_range, 4); }},
        {"hz_limits_to_bins",
         [](EngineCfg &c) { c.set("specsum_fs", 10).set("specsum_fe", 16000); },
         [](const ysp_gainnet_bf4_cfg_t &c) {
             // A bin is 16000 / 320 = 50 Hz wide. 10 Hz would fall in bin 0 and is raised to 1;
             // 16000 Hz would be bin 320 and is held at 320 / 2 - 2 = 158.
             EXPECT_EQ(c.specsum_fs, 1);
             EXPECT_EQ(c.specsum_fe, 158);
             EXPECT_EQ(c.pframe_fs, 4); // 200 Hz at 50 Hz a bin
             EXPECT_EQ(c.pframe_fe, 158);
         }},
        {"hz_limits_at_512_points",
         [](EngineCfg &c) { c.set("wins", 512).set("specsum_fs", 300).set("specsum_fe", 3500); },
         [](const ysp_gainnet_bf4_cfg_t &c) {
             // A bin is now 16000 / 512 = 31.25 Hz wide: 300 Hz gives 9.6, cut to 9, and 3500 Hz
             // gives exactly 112. The upper bound moves with wins to 512 / 2 - 2 = 254.
             EXPECT_EQ(c.specsum_fs, 9);
             EXPECT_EQ(c.specsum_fe, 112);
             EXPECT_EQ(c.pframe_fe, 254);
         }},
        {"rows_of_six_only",
         [](EngineCfg &c) {
             // Rows of five and seven numbers and a plain scalar sit between the two good rows, to
             // show that they are skipped without ending the scan or failing the load.
             c.set("use_t_r_jenvelope", 1)
                 .section("theta_range_jenvelope", EngineCfg()
                                                       .list("r5", {1, 2, 3, 4, 5})
                                                       .list("r6", {-1, 45, 0, 0.25, 1.5, 0.125})
                                                       .set("scalar", 3)
                                                       .list("r7", {1, 2, 3, 4, 5, 6, 7})
                                                       .list("r6b", {90, 30, 0, 2, 3, 4}));
         },
         [](const ysp_gainnet_bf4_cfg_t &c) {
             // Must be fatal, since the comparison below reads 2 * 6 = 12 floats from the array.
             // The rows are stored end to end in the order of the section.
             ASSERT_EQ(c.ntheta_range_jenvelope, 2);
             const std::vector<float> want = {-1, 45, 0, 0.25f, 1.5f, 0.125f, 90, 30, 0, 2, 3, 4};
             EXPECT_EQ(std::vector<float>(c.theta_range_jenvelope, c.theta_range_jenvelope + 12), want);
         }},
        {"rows_ignored_without_switch",
         [](EngineCfg &c) {
             c.set("use_t_r_jenvelope", 2).section("theta_range_jenvelope", EngineCfg().list("r6", {1, 2, 3, 4, 5, 6}));
         },
         [](const ysp_gainnet_bf4_cfg_t &c) {
             // The switch is 2, not one, so even a well-formed row is left unread and no array is
             // allocated.
             EXPECT_EQ(c.ntheta_range_jenvelope, 0);
             EXPECT_EQ(c.theta_range_jenvelope, nullptr);
         }},
        {"channel_raised",
         [](EngineCfg &c) { c.set("channel", 4); },
         [](const ysp_gainnet_bf4_cfg_t &c) { EXPECT_EQ(c.channel, 5); }},
        {"channel_kept",
         [](EngineCfg &c) { c.set("channel", 8); },
         [](const ysp_gainnet_bf4_cfg_t &c) { EXPECT_EQ(c.channel, 8); }},
        {"channel_lists_and_canceller_shape",
         [](EngineCfg &c) { c.list("mic_channel", {5, 3, 1}).list("sp_channel", {0}); },
         [](const ysp_gainnet_bf4_cfg_t &c) {
             // The counts are asserted first because the lines below index the arrays by them. The
             // order of the list, 5, 3, 1, must survive.
             ASSERT_EQ(c.nmicchannel, 3);
             ASSERT_EQ(c.nspchannel, 1);
             EXPECT_EQ(std::vector<int>(c.mic_channel, c.mic_channel + 3), (std::vector<int>{5, 3, 1}));
             EXPECT_EQ(c.sp_channel[0], 0);
             // The canceller takes its shape from the list lengths: three microphones and one
             // reference.
             EXPECT_EQ(c.echo_rls.channel, 3);
             EXPECT_EQ(c.echo_rls.N, 1);
             // The lower limit for channel is the number of entries in both lists, here 3 + 1; the
             // base lists give 2 + 3 = 5 in the same way.
             EXPECT_EQ(c.channel, 4);
         }},
        {"maskssl2_unread_without_switch",
         [](EngineCfg &c) { c.section("maskssl2", EngineCfg().set("online_frame", 77).set("wins", 512)); },
         [](const ysp_gainnet_bf4_cfg_t &c) {
             // Both fields keep their own defaults: neither the section's values nor the outer
             // wins of 320 reach them while the switch is off.
             EXPECT_NE(c.maskssl2.online_frame, 77);
             EXPECT_EQ(c.maskssl2.wins, 1024);
         }},
        {"maskssl2_read_and_wins_forced",
         [](EngineCfg &c) {
             c.set("use_maskssl2", 1).section("maskssl2", EngineCfg().set("online_frame", 77).set("wins", 512));
         },
         [](const ysp_gainnet_bf4_cfg_t &c) {
             // The section is read first and wins is then replaced by the outer value, so 77
             // survives but 512 does not.
             EXPECT_EQ(c.maskssl2.online_frame, 77);
             EXPECT_EQ(c.maskssl2.wins, 320);
         }},
        {"maskssl2_wins_forced_without_section",
         [](EngineCfg &c) { c.set("use_maskssl2", 1); },
         [](const ysp_gainnet_bf4_cfg_t &c) { EXPECT_EQ(c.maskssl2.wins, 320); }},
        {"suppressor_step_without_section",
         [](EngineCfg &c) { c.set("use_prejmmse", 1).set("use_jmmse", 1); },
         [](const ysp_gainnet_bf4_cfg_t &c) {
             // The step is half the outer window, 320 / 2.
             EXPECT_EQ(c.prejmmse.step, 160);
             EXPECT_EQ(c.jmmse.step, 160);
         }},
        {"suppressor_step_overrides_section",
         [](EngineCfg &c) {
             c.set("wins", 512).section("prejmmse", EngineCfg().set("step", 64)).section("jmmse", EngineCfg().set("step", 64));
         },
         [](const ysp_gainnet_bf4_cfg_t &c) {
             // Half of 512 replaces the 64 given in each section, and this case does not set the
             // two switches.
             EXPECT_EQ(c.prejmmse.step, 256);
             EXPECT_EQ(c.jmmse.step, 256);
         }},
        {"no_references",
         [](EngineCfg &c) { c.list("sp_channel", {}); },
         [](const ysp_gainnet_bf4_cfg_t &c) {
             // An explicitly empty list loads as zero references, leaving only the two microphones
             // to count towards channel.
             EXPECT_EQ(c.nspchannel, 0);
             EXPECT_EQ(c.echo_rls.N, 0);
             EXPECT_EQ(c.channel, 2);
         }},
        {"angular_spectrum_bin_major",
         [](EngineCfg &c) { c.section("aspec", EngineCfg().set("use_gccspec", 1).set("use_fftnbinfirst", 0)); },
         [](const ysp_gainnet_bf4_cfg_t &c) {
             // The requested 0 is overridden, while use_gccspec from the same section is kept.
             EXPECT_EQ(c.aspec.use_gccspec, 1u);
             EXPECT_EQ(c.aspec.use_fftnbinfirst, 1u);
         }},
        {"default_configuration_without_bands",
         [](EngineCfg &c) { c.set("nb_bands", 0).set("use_ceps", 0); },
         [](const ysp_gainnet_bf4_cfg_t &c) {
             // Zero bands is accepted rather than refused, and twice zero features gives a total
             // of 0.
             EXPECT_EQ(c.nb_bands, 0);
             EXPECT_EQ(c.nb_features_total, 0);
         }},
    };
    return t;
}

TEST(GainnetBf4Cfg, LoadsOnBothPaths)
{
    for (Path p : {Path::text, Path::pack})
        for (const Case &k : cases()) {
            SCOPED_TRACE(std::string(path_name(p)) + " " + k.name);
            // Starts afresh for each case, so no edit carries over to the next.
            EngineCfg c = base();
            k.edit(c);
            Loaded l(p, c);
            // Fatal because the lines below dereference cfg; it leaves the whole test, so later
            // cases do not run after a failed load.
            ASSERT_NE(l.cfg, nullptr);
            EXPECT_EQ(l.cfg->from_pack, p == Path::pack ? 1u : 0u);
            // The parsed source stays attached to the struct, in a different member for each path.
            // The casts give both arms of the conditional one type.
            EXPECT_NE(p == Path::text ? (void *)l.cfg->main_cfg : (void *)l.cfg->mbin_cfg, nullptr);
            k.check(*l.cfg);
        }
}

// Without references the canceller's configuration is left as it is: its
// update would refuse N = 0.
TEST(GainnetBf4Cfg, LoadsWithoutReferences)
{
    EngineCfg c;
    // Here sp_channel is absent altogether, unlike the table's empty list. L is set to 3 to show
    // that the section is still read.
    c.set("nb_bands", 22).list("mic_channel", {0, 1, 2}).section("echo_rls", EngineCfg().set("L", 3));
    for (Path p : {Path::text, Path::pack}) {
        SCOPED_TRACE(path_name(p));
        Loaded l(p, c);
        ASSERT_NE(l.cfg, nullptr);
        EXPECT_EQ(l.cfg->nspchannel, 0);
        EXPECT_EQ(l.cfg->sp_channel, nullptr);
        EXPECT_EQ(l.cfg->echo_rls.N, 0);
        EXPECT_EQ(l.cfg->echo_rls.L, 3);
        EXPECT_EQ(l.cfg->channel, 3);
    }
}

TEST(GainnetBf4Cfg, LoadsWithoutModel)
{
    for (Path p : {Path::text, Path::pack}) {
        SCOPED_TRACE(path_name(p));
        Loaded l(p, base(), false);
        ASSERT_NE(l.cfg, nullptr);
        // Leaving mdl_fn out is allowed and gives a null model configuration; naming a model that
        // cannot be found is a refusal, as tested below.
        EXPECT_EQ(l.cfg->gainnet5_cfg, nullptr);
    }
}

// Each refusal prints a diagnostic and gives null; ASan checks that
// nothing built before the failure leaks.
TEST(GainnetBf4Cfg, RefusalsGiveNull)
{
    struct Bad {
        const char *name;
        std::function<void(EngineCfg &)> edit;
    };
    const std::vector<Bad> bad = {
        {"missing_model", [](EngineCfg &c) { c.set("mdl_fn", "./absent.bin"); }},
        {"envelope_window_refused", [](EngineCfg &c) { c.section("jenvelope", EngineCfg().set("envelope_nf", 0)); }},
        {"maskssl2_refused_when_used",
         [](EngineCfg &c) { c.set("use_maskssl2", 1).section("maskssl2", EngineCfg().set("rate", 0)); }},
    };
    for (Path p : {Path::text, Path::pack})
        for (const Bad &b : bad) {
            SCOPED_TRACE(std::string(path_name(p)) + " " + b.name);
            EngineCfg c = base();
            // Applied before b.edit, so the faulty setting has the last word.
            c.list("sp_channel", {2}).section("echo_rls", EngineCfg().set("L", 2));
            b.edit(c);
            testing::internal::CaptureStdout();
            // The missing_model case passes false, because Loaded would otherwise overwrite
            // "./absent.bin" with the name of a real model.
            Loaded l(p, c, std::string(b.name) != "missing_model");
            std::string out = testing::internal::GetCapturedStdout();
            EXPECT_EQ(l.cfg, nullptr);
            // Only a colon is required, so the wording of the message may change, but it must go
            // to stdout, the stream captured here.
            EXPECT_NE(out.find(':'), std::string::npos) << out;
        }
}

// The same configuration without the switch that reads the faulty
// section loads: the section is never looked at.
TEST(GainnetBf4Cfg, FaultySectionIgnoredWithoutSwitch)
{
    EngineCfg c = base();
    // The same rate of 0 is refused in RefusalsGiveNull, where use_maskssl2 is 1.
    c.section("maskssl2", EngineCfg().set("rate", 0));
    for (Path p : {Path::text, Path::pack}) {
        Loaded l(p, c);
        EXPECT_NE(l.cfg, nullptr) << path_name(p);
    }
}

// Loaded returns early on null, so these direct calls are what exercises the null case of both
// delete functions.
TEST(GainnetBf4Cfg, DeleteOfNullIsHarmless)
{
    EXPECT_EQ(ysp_gainnet_bf4_cfg_delete(nullptr), 0);
    EXPECT_EQ(ysp_gainnet_bf4_cfg_delete_bin(nullptr), 0);
}

} // namespace

} // namespace gainnet_bf4_cfg_test
