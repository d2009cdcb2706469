/*
 * Checks how the gainnet_bf3 configuration is read, completed with models and turned into working
 * values, from a text file and from a pack. The table tests build a setting with EngineCfg, pass
 * it through load on either path and inspect the finished record or the null of a refusal. The
 * later tests drive init, update_local, update or update2, and clean by hand on a record of their
 * own, so that a half-finished state can be examined. Together they fix the order of the stages:
 * keys and sections are read first, models are loaded next, and only then are Hz limits and the
 * blocks' settings derived.
 */
#include "ysp/engines/gainnet_bf3_cfg.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/support/cfg_tree.h"
#include "tests/support/engine_cfg.h"
#include "tests/support/engine_models.h"
#include "tests/support/pack_writer.h"
#include "tests/ysp/engines/gainnet_bf3_fixture.h"
#include "ysp/core/rbin2.h"

namespace gainnet_bf3_cfg_test {

namespace {

using namespace ysptest;
using namespace bf3test;
using Cfg = ysp_gainnet_bf3_cfg_t;

// The two ways into the same record: ysp_gainnet_bf3_cfg_new reads a text file,
// ysp_gainnet_bf3_cfg_new_bin a pack. Tests loop over both so that a rule added to one path alone
// shows up as a failure on the other.
const Path kPaths[] = {Path::text, Path::pack};

/* A scorer section whose second geometry has fewer microphones than the
 * first: its update refuses. */
EngineCfg two_geometries()
{
    // The outer geometry has m0 and m1, the nested mic2 only m0. The text itself is well formed,
    // so the refusal comes from the update and not from the reading.
    EngineCfg mic;
    mic.text = "m0=[0,0,0];\nm1=[0.1,0,0];\nmic2={ m0=[1,1,1]; };\n";
    return EngineCfg().section("mic", mic);
}

/* Defaults and conversions, the same on both load paths. */
TEST(GainnetBf3Cfg, SettingsTableOnBothPaths)
{
    // The expect callback gets the record after the load has finished, so it sees derived values
    // (bins, framing) and not the figures as written.
    struct Case {
        const char *what;
        EngineCfg cfg;
        std::function<void(const Cfg *)> expect;
    };
    const Case cases[] = {
        {"empty section: the defaults, every switch off, no model", EngineCfg(),
         [](const Cfg *c) {
             // These two figures set the scale of the bins below: a limit in Hz becomes Hz * wins
             // / rate, here Hz * 0.064.
             EXPECT_EQ(c->wins, 1024);
             EXPECT_EQ(c->rate, 16000);
             EXPECT_EQ(c->channel, 4);
             EXPECT_EQ(c->micenr_cnt, 10);
             EXPECT_FLOAT_EQ(c->micenr_thresh, 300.0f);
             EXPECT_EQ(c->xv_len, 256);
             EXPECT_FLOAT_EQ(c->g_min, 0.05f);
             EXPECT_FLOAT_EQ(c->g_max, 0.95f);
             EXPECT_FLOAT_EQ(c->g2_min, 0.05f);
             EXPECT_FLOAT_EQ(c->g2_max, 0.95f);
             EXPECT_FLOAT_EQ(c->g_minthresh, 0.000001f);
             EXPECT_FLOAT_EQ(c->g_a, 5.88f);
             EXPECT_FLOAT_EQ(c->g_b, 2.94f);
             EXPECT_FLOAT_EQ(c->agc_a, 0.69f);
             EXPECT_FLOAT_EQ(c->agc_b, 6.9f);
             EXPECT_FLOAT_EQ(c->agce_thresh, 0.1f);
             EXPECT_FLOAT_EQ(c->ralpha, 0.6f);
             EXPECT_FLOAT_EQ(c->theta, 180.0f);
             EXPECT_FLOAT_EQ(c->pframe_thresh, 0.1f);
             EXPECT_FLOAT_EQ(c->pframe_alpha, 0.2f);
             EXPECT_FLOAT_EQ(c->gbias, 0.0f);
             EXPECT_EQ(c->featm_lm, 1);
             EXPECT_FLOAT_EQ(c->pnpr_thresh, 15.0f);
             EXPECT_EQ(c->LM, 8);
             EXPECT_EQ(c->LD, 2);
             EXPECT_FLOAT_EQ(c->howllms_mufb, 0.01f);
             EXPECT_EQ(c->howl_cnt, 50);
             EXPECT_EQ(c->howl_lf, 5);
             // 200 Hz is bin 12.8; 8000 Hz is cut to wins/2 - 2.
             EXPECT_EQ(c->pframe_fs, 12);
             EXPECT_EQ(c->pframe_fe, 510);
             // 48 kHz is far past the last bin: no zeroing, no copy-back.
             EXPECT_EQ(c->clip_s, 0);
             EXPECT_EQ(c->clip_e, 3072);
             EXPECT_EQ(c->save_s, 3072);
             // One sum covers the switches, since none can be negative; a failure shows that some
             // switch is on but not which.
             EXPECT_EQ(c->use_fixtheta + c->use_jmmse + c->use_eq + c->use_maskssl + c->use_maskssl2 +
                           c->use_gainnet2 + c->use_gainnet4 + c->use_fftsbf + c->use_xvector + c->use_gsigmoid +
                           c->use_agcmean + c->use_howl_detection,
                       0);
             EXPECT_EQ(c->mdl_fn, nullptr);
             EXPECT_EQ(c->agcmdl_fn, nullptr);
             EXPECT_EQ(c->gainnet7_cfg, nullptr);
             EXPECT_EQ(c->gainnet2_cfg, nullptr);
             EXPECT_EQ(c->gainnet4_cfg, nullptr);
             EXPECT_EQ(c->agc_gainnet_cfg, nullptr);
             // The suppressor and the localisers follow the engine's framing
             // without sections of their own.
             EXPECT_EQ(c->jmmse.step, 512);
             EXPECT_EQ(c->maskssl.wins, 1024);
             EXPECT_EQ(c->maskssl2.wins, 1024);
             EXPECT_NE(c->bankfeat.eband, nullptr);
         }},
        {"a switch is on for exactly 1", EngineCfg().set("use_eq", 2).set("use_jmmse", 1).set("use_gsigmoid", "01"),
         [](const Cfg *c) {
             // A 2 counts as off, so the reading compares with 1 and does not test for nonzero.
             // The text 01 still counts as on, so the comparison is made on the number and not on
             // the characters.
             EXPECT_EQ(c->use_eq, 0u);
             EXPECT_EQ(c->use_jmmse, 1u);
             EXPECT_EQ(c->use_gsigmoid, 1u);
         }},
        {"pframe limits raised to bin 1 and cut to wins/2 - 2",
         EngineCfg().set("pframe_fs", 10).set("pframe_fe", 8000),
         [](const Cfg *c) {
             // 10 Hz is 0.64 of a bin and would truncate to 0, so the lower limit lifts it to 1.
             // 8000 Hz is bin 512, cut to 1024/2 - 2 = 510.
             EXPECT_EQ(c->pframe_fs, 1);
             EXPECT_EQ(c->pframe_fe, 510);
         }},
        {"Hz limits to bins, truncated", EngineCfg().set("clip_e", 7000).set("clip_s", 150).set("save_s", 7999),
         [](const Cfg *c) {
             // 7000 Hz falls exactly on bin 448, while 150 Hz is 9.6 and 7999 Hz is 511.9.
             // Rounding to nearest would give 10 and 512. Unlike the pframe limits, save_s may
             // reach 511, past wins/2 - 2.
             EXPECT_EQ(c->clip_e, 448);
             EXPECT_EQ(c->clip_s, 9);
             EXPECT_EQ(c->save_s, 511);
         }},
        {"other framing", EngineCfg().set("wins", 512).set("rate", 8000).set("clip_e", 3000).set("pframe_fe", 4000),
         [](const Cfg *c) {
             // 512 / 8000 is again 0.064 bin per Hz, so 3000 Hz is bin 192. 4000 Hz is bin 256,
             // but the cut follows the new window: 512/2 - 2 = 254. The suppressor's step is half
             // the window.
             EXPECT_EQ(c->clip_e, 192);
             EXPECT_EQ(c->pframe_fe, 254);
             EXPECT_EQ(c->jmmse.step, 256);
             EXPECT_EQ(c->maskssl.wins, 512);
             EXPECT_EQ(c->maskssl2.wins, 512);
         }},
        {"counts written as reals are truncated", EngineCfg().set("howl_cnt", "7.9").set("howl_lf", "-2.5"),
         [](const Cfg *c) {
             // Truncation is toward zero: -2.5 becomes -2, where rounding down would give -3.
             EXPECT_EQ(c->howl_cnt, 7);
             EXPECT_EQ(c->howl_lf, -2);
         }},
        {"floats rounded to single", EngineCfg().set("g_a", "0.1").set("agc_b", "1e-3"),
         [](const Cfg *c) {
             // Compared exactly, not within a tolerance, so the stored value must be the very
             // float nearest to the written decimal.
             EXPECT_EQ(c->g_a, 0.1f);
             EXPECT_EQ(c->agc_b, 0.001f);
         }},
        {"both localiser sections derived; the sections' own keys kept",
         EngineCfg()
             .set("wins", 512)
             .set("use_maskssl", 1)
             .set("use_maskssl2", 1)
             .section("maskssl", EngineCfg().set("specsum_fs", 1000).set("specsum_fe", 4000).set("wins", 2048))
             .section("maskssl2", EngineCfg().set("specsum_fs", 500).set("specsum_fe", 2000)),
         [](const Cfg *c) {
             // The section's own wins of 2048 loses to the engine's 512, and the bins are worked
             // out after that: 1000 * 512 / 16000 = 32, where 2048 would have given 128.
             EXPECT_EQ(c->maskssl.wins, 512);
             EXPECT_EQ(c->maskssl2.wins, 512);
             EXPECT_EQ(c->maskssl.specsum_ns, 32);
             EXPECT_EQ(c->maskssl.specsum_ne, 128);
             EXPECT_EQ(c->maskssl2.specsum_ns, 16);
             EXPECT_EQ(c->maskssl2.specsum_ne, 64);
         }},
        {"suppressor section: step follows the engine, the rest is its own",
         EngineCfg().set("wins", 512).section("jmmse", EngineCfg().set("step", 64).set("noise_suppress", -20)),
         [](const Cfg *c) {
             // The step of 64 written in the section is overwritten by half the engine's window,
             // 512/2.
             EXPECT_EQ(c->jmmse.step, 256);
             EXPECT_FLOAT_EQ(c->jmmse.noise_suppress, -20.0f);
         }},
        {"band features from their section, the engine's keys inherited",
         EngineCfg().set("wins", 512).section("bankfeat", EngineCfg().set("nb_bands", 16).set("nb_delta_ceps", 4)),
         [](const Cfg *c) {
             // The section names no wins, so this 512 can only come from the engine's level.
             EXPECT_EQ(c->bankfeat.wins, 512);
             EXPECT_EQ(c->bankfeat.nb_bands, 16);
             EXPECT_EQ(c->bankfeat.nb_features, 25);
         }},
    };
    for (const Case &k : cases)
        for (Path p : kPaths) {
            // The trace is still in force while the callback runs, so failures inside it also name
            // the case and the path.
            SCOPED_TRACE(std::string(k.what) + (p == Path::text ? " (text)" : " (pack)"));
            CfgPtr c = load(k.cfg, p);
            // A null record ends the whole test, remaining cases included, because the lines below
            // read through it.
            ASSERT_NE(c, nullptr);
            EXPECT_EQ(c->from_pack, p == Path::pack ? 1u : 0u);
            // Just one of the two sources is held by the record, and it has to agree with
            // from_pack.
            EXPECT_EQ(c->main_cfg != nullptr, p == Path::text);
            EXPECT_EQ(c->mbin_cfg != nullptr, p == Path::pack);
            k.expect(c.get());
        }
}

/* Localisers not switched on keep their section's reading underived. */
TEST(GainnetBf3Cfg, LocalisersDerivedOnlyWhenSwitchedOn)
{
    // Both sections carry the same limit but only the second localiser is switched on, so a
    // difference in the results can come from the switch alone.
    EngineCfg e = EngineCfg()
                      .set("use_maskssl2", 1)
                      .section("maskssl", EngineCfg().set("specsum_fs", 1000))
                      .section("maskssl2", EngineCfg().set("specsum_fs", 1000));
    for (Path p : kPaths) {
        CfgPtr c = load(e, p);
        ASSERT_NE(c, nullptr);
        // 1000 Hz at the default framing is 1000 * 1024 / 16000 = bin 64.
        EXPECT_EQ(c->maskssl2.specsum_ns, 64);
        EXPECT_NE(c->maskssl.specsum_ns, 64);
    }
}

/* Every model kind on both paths: the right slot filled, and the deletes
 * leave nothing behind (checked under LeakSanitizer). */
TEST(GainnetBf3Cfg, ModelsOfEveryKindLoadAndFree)
{
    // An empty switches string sets no key, which selects the gainnet7 kind.
    struct Case {
        const char *switches;
        ModelFamily family;
        bool agc;
    };
    const Case cases[] = {
        {"", ModelFamily::gainnet7, false},
        {"", ModelFamily::gainnet7, true},
        {"use_gainnet2", ModelFamily::gainnet2, true},
        {"use_gainnet4", ModelFamily::gainnet4, false},
        {"use_gainnet4", ModelFamily::gainnet4, true},
    };
    for (const Case &k : cases)
        for (Path p : kPaths) {
            SCOPED_TRACE(std::string(k.switches) + (k.agc ? " agc" : "") + (p == Path::text ? " text" : " pack"));
            EngineCfg e;
            if (*k.switches) e.set(k.switches, 1);
            // Each entry gives the configuration key, the file name stored under it and the file's
            // content.
            std::vector<NamedModel> m = {{"mdl_fn", "./mdl.bin", model(k.family, 8, 3)}};
            if (k.agc) m.push_back({"agcmdl_fn", "agc/net.bin", model(ModelFamily::gainnet, 12)});
            CfgPtr c = load(e, p, m);
            ASSERT_NE(c, nullptr);
            // All three denoise slots are checked each time, so a model put in a second slot as
            // well is caught too.
            EXPECT_EQ(c->gainnet7_cfg != nullptr, k.family == ModelFamily::gainnet7);
            EXPECT_EQ(c->gainnet2_cfg != nullptr, k.family == ModelFamily::gainnet2);
            EXPECT_EQ(c->gainnet4_cfg != nullptr, k.family == ModelFamily::gainnet4);
            EXPECT_EQ(c->agc_gainnet_cfg != nullptr, k.agc);
        }
}

/* Both switches on: the loader takes the gainnet4 (the block refuses the
 * combination). */
TEST(GainnetBf3Cfg, LoaderPrefersGainnet4)
{
    for (Path p : kPaths) {
        // The model supplied is a gainnet4. A loader that chose gainnet2 would be handed the wrong
        // kind and refuse, so a successful load already shows the preference.
        CfgPtr c = load(EngineCfg().set("use_gainnet2", 1).set("use_gainnet4", 1), p,
                        {{"mdl_fn", "m.bin", model(ModelFamily::gainnet4, 8, 3)}});
        ASSERT_NE(c, nullptr);
        EXPECT_NE(c->gainnet4_cfg, nullptr);
        EXPECT_EQ(c->gainnet2_cfg, nullptr);
    }
}

/* Refused loads return null and leave nothing allocated, also when a model
 * was loaded before the failure. */
TEST(GainnetBf3Cfg, RefusedLoadsFreeEverything)
{
    const std::string g7 = model(ModelFamily::gainnet7, 8);
    struct Case {
        const char *what;
        EngineCfg cfg;
        std::vector<NamedModel> models;
    };
    // The cases fail at different stages, from the first model to a localiser's update after both
    // models are in memory, so the cleanup is exercised with different amounts already allocated.
    const Case cases[] = {
        {"a denoise model that does not parse", EngineCfg(), {{"mdl_fn", "m.bin", "not a pack"}}},
        {"a model of the wrong kind", EngineCfg().set("use_gainnet2", 1), {{"mdl_fn", "m.bin", g7}}},
        {"the AGC model fails after the denoise model loaded", EngineCfg(),
         {{"mdl_fn", "m.bin", g7}, {"agcmdl_fn", "a.bin", "junk"}}},
        {"an equalizer section without values", EngineCfg().section("eq", EngineCfg().set("sfreq", 100)),
         {{"mdl_fn", "m.bin", g7}}},
        {"a localiser update refusing after the models loaded",
         EngineCfg().set("use_maskssl", 1).section("maskssl", EngineCfg().section("maskaspec", two_geometries())),
         {{"mdl_fn", "m.bin", g7}, {"agcmdl_fn", "a.bin", model(ModelFamily::gainnet, 12)}}},
    };
    for (const Case &k : cases)
        for (Path p : kPaths) {
            SCOPED_TRACE(std::string(k.what) + (p == Path::text ? " (text)" : " (pack)"));
            testing::internal::CaptureStdout();
            CfgPtr c = load(k.cfg, p, k.models);
            std::string out = testing::internal::GetCapturedStdout();
            EXPECT_EQ(c, nullptr);
            // A refusal must also print something; the wording is left open here.
            EXPECT_NE(out, "");
        }
    // A pack lacking the named item; a text naming a file that is not there.
    testing::internal::CaptureStdout();
    // The key names none.bin but no such item is put in the pack. Both failing calls print into
    // one capture, and the searches below tell them apart by file name.
    EXPECT_EQ(ysp_gainnet_bf3_cfg_new_bin(EngineCfg().set("mdl_fn", "none.bin").pack("bf3_missing.pack").c_str()),
              nullptr);
    EXPECT_EQ(ysp_gainnet_bf3_cfg_new(EngineCfg().set("mdl_fn", "/nonexistent/m.bin").write("bf3_missing.cfg").c_str()),
              nullptr);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("none.bin"), std::string::npos) << out;
    EXPECT_NE(out.find("/nonexistent/m.bin"), std::string::npos) << out;
}

/* A missing model stops the update before any block's setting or Hz limit
 * is derived. */
TEST(GainnetBf3Cfg, MissingModelFailsBeforeAnythingIsDerived)
{
    // The pack is readable and holds an item under another name, so update2 fails on looking up
    // ./m.bin and not on the pack itself.
    std::string pack_path = EngineCfg().pack("bf3_items.pack", {{"./other.bin", "x"}});
    for (Path p : kPaths) {
        SCOPED_TRACE(p == Path::text ? "text" : "pack");
        Cfg c;
        ysp_gainnet_bf3_cfg_init(&c);
        // This points at a literal, and clean runs on the record later, so the test relies on
        // clean leaving mdl_fn unfreed.
        c.mdl_fn = p == Path::text ? "/nonexistent/m.bin" : "./m.bin";
        c.use_maskssl = c.use_maskssl2 = 1;
        // Converting a limit to a bin would not give a negative number, so -7 surviving shows that
        // the derivation did not run.
        c.maskssl.specsum_ns = c.maskssl2.specsum_ns = -7;
        testing::internal::CaptureStdout();
        int r;
        if (p == Path::text) {
            r = ysp_gainnet_bf3_cfg_update(&c);
        } else {
            ysp_rbin2_t *pack = ysp_rbin2_new();
            ASSERT_EQ(ysp_rbin2_read(pack, pack_path.c_str()), 0);
            // The loader pairs the open pack with the function that fetches an item from it. The
            // pack has to stay open until update2 returns, and the test deletes it itself.
            ysp_source_loader_t loader = {pack, ysp_rbin2_load_file};
            r = ysp_gainnet_bf3_cfg_update2(&c, &loader);
            ysp_rbin2_delete(pack);
        }
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(r, -1);
        // The path is recorded before any model is loaded, so it is set even though the update
        // failed.
        EXPECT_EQ(c.from_pack, p == Path::pack ? 1u : 0u);
        EXPECT_EQ(c.bankfeat.eband, nullptr);
        EXPECT_EQ(c.bankfeat.nb_features, 0);
        EXPECT_EQ(c.maskssl.specsum_ns, -7);
        EXPECT_EQ(c.maskssl2.specsum_ns, -7);
        // Limits are converted in place: the same field holds Hz before the update and a bin after
        // it. Still 200 and 48000 here, they would read 12 and 3072 had the conversion run.
        EXPECT_EQ(c.pframe_fs, 200);
        EXPECT_EQ(c.clip_e, 48000);
        ysp_gainnet_bf3_cfg_clean(&c);
    }
}

/* update_local returns the first section's failure at once: the sections
 * before it are read and framed, those after it are not reached. */
TEST(GainnetBf3Cfg, FirstSectionFailureStopsTheReading)
{
    // The eq section has no values and is the one that fails; jmmse is read before it and the
    // localisers after it.
    CfgTree t("wins=512; channel=6; jmmse={ noise_suppress=-30; }; eq={ sfreq=100; };"
              "maskssl={ specsum_fs=1000; }; maskssl2={ specsum_fs=1000; };");
    ASSERT_NE(t.root, nullptr);
    Cfg c;
    ysp_gainnet_bf3_cfg_init(&c);
    // The starting values are taken from init and not written out, so the test holds whatever the
    // localisers' defaults are.
    const int ssl_wins = c.maskssl.wins, ssl2_wins = c.maskssl2.wins;
    const float fs = c.maskssl.specsum_fs;
    testing::internal::CaptureStdout();
    EXPECT_NE(ysp_gainnet_bf3_cfg_update_local(&c, t.root), 0);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(c.channel, 6);
    // Half of wins=512: the suppressor is framed as soon as its section is read, not at the end of
    // the reading.
    EXPECT_EQ(c.jmmse.step, 256);
    EXPECT_FLOAT_EQ(c.jmmse.noise_suppress, -30.0f);
    // Neither the engine's 512 nor the section's 1000 Hz has reached the localisers.
    EXPECT_EQ(c.maskssl.wins, ssl_wins);
    EXPECT_EQ(c.maskssl2.wins, ssl2_wins);
    EXPECT_EQ(c.maskssl.specsum_fs, fs);
    ysp_gainnet_bf3_cfg_clean(&c);
}

/* An absent key keeps what the record holds: a second reading of a text
 * without the switches changes none of them. */
TEST(GainnetBf3Cfg, AbsentKeysKeepTheirValues)
{
    // The second text writes use_agcmean=0 but leaves use_jmmse out, which separates a switch
    // turned off from one not mentioned. Both trees outlive the clean at the end, so mdl_fn stays
    // readable whether it was copied or points into the first tree.
    CfgTree first("use_jmmse=1; use_agcmean=1; g_a=3; featm_lm=4; mdl_fn=a.bin;");
    CfgTree second("use_agcmean=0; g_b=1;");
    Cfg c;
    ysp_gainnet_bf3_cfg_init(&c);
    ASSERT_EQ(ysp_gainnet_bf3_cfg_update_local(&c, first.root), 0);
    ASSERT_EQ(ysp_gainnet_bf3_cfg_update_local(&c, second.root), 0);
    EXPECT_EQ(c.use_jmmse, 1u);
    EXPECT_EQ(c.use_agcmean, 0u);
    EXPECT_FLOAT_EQ(c.g_a, 3.0f);
    EXPECT_FLOAT_EQ(c.g_b, 1.0f);
    EXPECT_EQ(c.featm_lm, 4);
    EXPECT_STREQ(c.mdl_fn, "a.bin");
    ysp_gainnet_bf3_cfg_clean(&c);
}

} // namespace

} // namespace gainnet_bf3_cfg_test
