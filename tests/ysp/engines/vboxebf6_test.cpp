/*
 * Checks what the engine builds, refuses and changes outside the signal path. The fixture's Engine
 * parses a configuration text and creates the engine from it, keeping the configuration, the
 * engine (null if refused) and the printed messages. The level setters write into that
 * configuration, which several engines can share, so a change made through one is seen by the
 * others. Reset reads the levels back from the configuration and restores the switches.
 */
#include "ysp/engines/vboxebf6.h"

#include <gtest/gtest.h>
#include <math.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/ysp/engines/vboxebf6_fixture.h"

namespace vboxebf6_test {

namespace {

using namespace vb6;
using ysptest::EngineCfg;

// Two microphones, to match the two of the default fixture; a localiser with another count is
// refused.
const std::string kMaskssl =
    "maskssl={ use_online=1; online_tms=1000; maskaspec={ mic={m0=[0.03,0,0]; m1=[-0.03,0,0];}; }; };";
const std::string kMaskssl2 = "maskssl2={ online_frame=10; maskaspec={ mic={m0=[0.03,0,0]; m1=[-0.03,0,0];}; }; };";

// Every case must parse but fail to create an engine, and the printed message must name the
// reason. Apart from the first, the cases carry an echo model, so that a missing model does not
// hide the setting under test.
TEST(Vboxebf6, RefusesWhatItCannotRun)
{
    const std::string aec = "aecmdl_fn=" + aec_model() + ";";
    // A readable model with one size a step too large, kFeat + 1, so it is refused for its shape
    // and not for a broken file.
    const std::string wide_aec =
        "aecmdl_fn=" +
        ysptest::write_temp_file("vb6_wide.pack", ysptest::model_pack_bytes(ysptest::const_model_pack(
                                                      {ysptest::ModelFamily::gainnet2, kFeat + 1, kFeat, kBands, 0.5f}))) +
        ";";
    const std::string four_mic_ssl =
        "use_maskssl=1; maskssl={ maskaspec={ mic={a=[0.03,0,0]; b=[-0.03,0,0]; c=[0,0.03,0]; d=[0,-0.03,0];}; }; };";
    struct Case {
        std::string text, message;
    };
    // 2048 is even and still gets the "must be even" message, so that check covers more than
    // parity. The 511 case changes the bankfeat size as well, so the two sizes agree and the odd
    // length is what gets reported.
    const std::vector<Case> cases = {
        {base().text, "no echo model"},
        {base().text + aec + "leak_frame=0;", "leak_frame 0 must be at least 1"},
        {base().text + aec + "leak_frame=-1;", "leak_frame -1 must be at least 1"},
        {base(2, 1, 2048).text + aec, "wins 2048 must be even"},
        {base(2, 1, 510).text + aec + "wins=511; bankfeat={ wins=511; };", "wins 511 must be even"},
        {base(0, 1).text + aec, "microphones"},
        {base(2, 11).text + aec, "references"},
        {base().text + aec + "mic_channel=[0,9]; channel=4;", "mic_channel"},
        {base().text + aec + "mic_channel2=[0,7];", "mic_channel2"},
        {base().text + aec + "mix_channel=[-1];", "mix_channel"},
        {base().text + aec + "nbfchannel=3;", "nbfchannel 3 must be in 1 ... 2"},
        {base().text + aec + four_mic_ssl, "localiser listens to 4 microphones"},
        {base().text + aec + "bankfeat={ wins=256; };", "bankfeat wins"},
        {base().text + wide_aec, "echo model"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        Engine en(c.text);
        // A configuration that exists proves that the text was parsed and that the refusal came
        // from creating the engine.
        ASSERT_NE(en.cfg, nullptr) << en.out;
        EXPECT_EQ(en.e, nullptr);
        EXPECT_NE(en.out.find(c.message), std::string::npos) << en.out;
    }
    // Captured and dropped, so anything printed for a null configuration stays out of the test
    // log.
    testing::internal::CaptureStdout();
    EXPECT_EQ(ysp_vboxebf6_new(nullptr), nullptr);
    testing::internal::GetCapturedStdout();
}

// Covers which localiser is chosen, its creation on demand, and an engine without one.
TEST(Vboxebf6, LocaliserKindAndDeferredCreation)
{
    {
        // Both switches are on: maskssl takes precedence over maskssl2.
        Engine en(with_models().text + "use_maskssl=1; use_maskssl2=1;" + kMaskssl + kMaskssl2);
        ASSERT_NE(en.e, nullptr) << en.out;
        EXPECT_EQ(en.e->ssl.ops, &ysp_engine_ssl_maskssl_ops);
        EXPECT_EQ(en.e->ssl.enable, 1);
    }
    {
        // With use_ssl_delay the localiser is not built with the engine. It stays null and
        // disabled, even across a reset, until ysp_vboxebf6_ssl_delay_new is called.
        Engine en(with_models().text + "use_maskssl2=1; use_ssl_delay=1;" + kMaskssl2);
        ASSERT_NE(en.e, nullptr) << en.out;
        EXPECT_EQ(en.e->ssl.ssl, nullptr);
        EXPECT_EQ(en.e->ssl.enable, 0);
        ysp_vboxebf6_reset(en.e);
        EXPECT_EQ(en.e->ssl.enable, 0);
        EXPECT_EQ(ysp_vboxebf6_ssl_delay_new(en.e), 0);
        EXPECT_NE(en.e->ssl.ssl, nullptr);
        EXPECT_EQ(en.e->ssl.ops, &ysp_engine_ssl_maskssl2_ops);
        EXPECT_EQ(en.e->ssl.enable, 1);
    }
    {
        Engine en(with_models().text);
        ASSERT_NE(en.e, nullptr) << en.out;
        EXPECT_EQ(en.e->ssl.enable, 0);
        // Success and enable = 1 do not prove that a localiser exists; code that uses it has to
        // look at the pointer.
        EXPECT_EQ(ysp_vboxebf6_ssl_delay_new(en.e), 0); // flag set with no localiser
        EXPECT_EQ(en.e->ssl.ssl, nullptr);
        EXPECT_EQ(en.e->ssl.enable, 1);
    }
}

/* The localiser's window stamps arrive as floats with the caller's data. */
TEST(Vboxebf6, LocaliserCallbackForwardsStamps)
{
    Engine en(with_models().text);
    ASSERT_NE(en.e, nullptr);
    struct Seen {
        void *user = nullptr;
        int count = -1;
        float t0 = 0, t1 = 0;
    } seen;
    // The lambda captures nothing, as it must to become a plain function pointer, so the results
    // travel through the user pointer.
    ysp_vboxebf6_set_ssl_notify(en.e, &seen, [](void *u, ysp_ssl_extp_t *, int count, float t0, float t1) {
        Seen *s = (Seen *)u;
        s->user = u;
        s->count = count;
        s->t0 = t0;
        s->t1 = t1;
    });
    ysp_ssl_extp_t item{};
    // 16777217 is 2^24 + 1, the first positive integer a float cannot hold; it rounds to 16777216.
    // The negative stamp shows that the sign survives.
    ysp_vboxebf6_on_ssl2(en.e, &item, 1, 16777217, -3);
    EXPECT_EQ(seen.user, &seen);
    EXPECT_EQ(seen.count, 1);
    EXPECT_EQ(seen.t0, 16777216.0f);
    EXPECT_EQ(seen.t1, -3.0f);
}

// A switch that is off leaves a null pointer, so the pointers tell which blocks exist. Each case
// adds its settings to a working configuration and inspects the new engine.
TEST(Vboxebf6, BuildsTheBlocksTheSwitchesAskFor)
{
    struct Case {
        std::string text;
        std::function<void(const ysp_vboxebf6_t *)> check;
    };
    const std::vector<Case> cases = {
        {"", [](const ysp_vboxebf6_t *e) {
             // Defaults: the RLS echo filter, the adaptive beamformer's covariance and all the
             // suppressors are built, the optional blocks are not.
             EXPECT_NE(e->erls, nullptr);
             EXPECT_EQ(e->enlms, nullptr);
             EXPECT_NE(e->covm, nullptr);
             EXPECT_EQ(e->echo_covm, nullptr);
             for (auto *j : {e->jmmse2, e->jmmse3, e->jmmse4, e->jmmse5}) EXPECT_NE(j, nullptr);
             EXPECT_NE(e->edra->jmmse, nullptr);
             EXPECT_EQ(e->gc, nullptr);
             EXPECT_EQ(e->equalizer, nullptr);
             EXPECT_EQ(e->preemph, nullptr);
             EXPECT_EQ(e->bs_window, nullptr);
             EXPECT_EQ(e->mic2_queues, nullptr);
             EXPECT_EQ(e->agc_model, 0u);
         }},
        {"use_fixtheta=1; use_echocovm=1;", [](const ysp_vboxebf6_t *e) {
             // Fixed steering needs no covariance, so it overrides use_echocovm.
             EXPECT_EQ(e->covm, nullptr);
             EXPECT_EQ(e->echo_covm, nullptr);
         }},
        {"use_echocovm=1; use_nlms=1;", [](const ysp_vboxebf6_t *e) {
             EXPECT_NE(e->echo_covm, nullptr);
             // The two echo filters exclude each other: use_nlms replaces the RLS bank instead of
             // adding to it.
             EXPECT_NE(e->enlms, nullptr);
             EXPECT_EQ(e->erls, nullptr);
         }},
        {"use_jmmse=0; use_jmmse3=0; use_jmmse5=0; use_gc=1; use_bs_win=1; mic_channel2=[1,0];",
         [](const ysp_vboxebf6_t *e) {
             // use_jmmse controls just the suppressor inside the post-filter; jmmse2 has its own
             // switch and is still there.
             EXPECT_EQ(e->edra->jmmse, nullptr);
             EXPECT_NE(e->jmmse2, nullptr);
             EXPECT_EQ(e->jmmse3, nullptr);
             EXPECT_EQ(e->jmmse5, nullptr);
             EXPECT_NE(e->gc, nullptr);
             EXPECT_EQ(e->gc->target, 50000.0f);
             EXPECT_NE(e->bs_window, nullptr);
             EXPECT_NE(e->mic2_queues, nullptr);
         }},
        {"leak_frame=4;", [](const ysp_vboxebf6_t *e) {
             // Rows exist and are zero: the last of each table is readable.
             EXPECT_EQ(e->leak_gain[4][e->nbin - 1] + e->leak_pow[4][0] + e->echo_pow_hist[3][0], 0.0f);
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        // The leak_frame=4 case reads row 4 of the leak tables, which have one row more than the
        // echo history: row 0 for the result and one for each history frame.
        Engine en(with_models().text + c.text);
        ASSERT_NE(en.e, nullptr) << en.out;
        c.check(en.e);
    }
}

/* 1 + f (k - s)^p with f = (m - 1)(nbin - s)^-p, in double. */
TEST(Vboxebf6, PreemphasisCurveAgainstPow)
{
    // The start frequency is turned into a bin: 3000 * 512 / 16000 = 96. With 257 bins the curve
    // rises over 257 - 96 = 161 steps.
    Engine en(with_models().text + "use_freq_preemph=1; pre_clip_s=3000; pre_pow_ratio=1.5; pre_mul_ratio=3;");
    ASSERT_NE(en.e, nullptr) << en.out;
    const int nbin = en.e->nbin, s = en.cfg->pre_clip_s, e = en.cfg->pre_clip_e;
    ASSERT_EQ(s, 96); // 3000 Hz at 512 points
    ASSERT_EQ(e, 256);
    const double f = 2.0 * pow((double)(nbin - s), -1.5);
    // The power term is 0 at the start bin, so the curve joins the flat part at exactly 1.
    EXPECT_EQ(en.e->preemph[s], 1.0f);
    for (int k = s; k < e; ++k) EXPECT_EQ(en.e->preemph[k], (float)(1.0 + f * pow((double)(k - s), 1.5))) << k;
    // One bin short of nbin the curve nearly reaches the top gain.
    EXPECT_NEAR(en.e->preemph[nbin - 1], 3.0, 0.03);
}

// Levels count from 1 to 6 and select an entry of the configuration's tables; values outside are
// moved to the nearest end, so 0 becomes 1 and 99 becomes 6.
TEST(Vboxebf6, LevelSettersWriteTheSharedConfiguration)
{
    // The AGC model and the gain controller are both present, so one AGC level has to update the
    // model's agc_a2, the limits of jmmse4 and the controller's target together.
    Engine en(with_models().text + "agcmdl_fn=" + agc_model() + "; use_gc=1; gbias=0.25;");
    ASSERT_NE(en.e, nullptr) << en.out;
    ysp_vboxebf6_t *e = en.e;
    ysp_vboxebf6_cfg_t *c = en.cfg;
    ASSERT_EQ(e->agc_model, 1u);

    ysp_vboxebf6_set_agclevel(e, 2);
    EXPECT_EQ(e->agclevel, 2);
    EXPECT_FLOAT_EQ(c->agc_a2, 0.71f);
    EXPECT_FLOAT_EQ(c->jmmse4.agc_level, 6000.0f);
    EXPECT_FLOAT_EQ(c->jmmse4.max_gain, 25.0f);
    EXPECT_FLOAT_EQ(e->gc->target, 12500.0f);
    ysp_vboxebf6_set_agclevel(e, 0);
    EXPECT_EQ(e->agclevel, 1);
    EXPECT_FLOAT_EQ(c->agc_a2, 0.51f);
    ysp_vboxebf6_set_agclevel(e, 99);
    EXPECT_EQ(e->agclevel, 6);
    EXPECT_FLOAT_EQ(c->jmmse4.agc_level, 28000.0f);
    EXPECT_FLOAT_EQ(c->jmmse4.max_gain, 45.0f);

    // Saved to show that the denoise level changes the suppression of jmmse2 and jmmse3 and leaves
    // the mask bias alone.
    const float g = c->gbias;
    const std::vector<float> gl(c->gbias_level, c->gbias_level + 6);
    ysp_vboxebf6_set_denoiselevel(e, 3);
    EXPECT_EQ(e->denoiselevel, 3);
    EXPECT_EQ(c->jmmse2.noise_suppress, -15.0f);
    EXPECT_EQ(c->jmmse3.noise_suppress, -15.0f);
    EXPECT_EQ(c->gbias, g);
    EXPECT_EQ(gl, std::vector<float>(c->gbias_level, c->gbias_level + 6));
    // Writes the value directly without searching for a matching level, so denoiselevel still says
    // 3 afterwards.
    ysp_vboxebf6_set_denoisesuppress(e, -42.5f);
    EXPECT_EQ(c->jmmse2.noise_suppress, -42.5f);
    EXPECT_EQ(c->jmmse3.noise_suppress, -42.5f);
    EXPECT_EQ(e->denoiselevel, 3);

    ysp_vboxebf6_set_echolevel(e, 5);
    EXPECT_EQ(c->leak_scale, 2.0f);
    ysp_vboxebf6_set_echolevel(e, -7);
    EXPECT_EQ(e->echolevel, 1);
    EXPECT_EQ(c->leak_scale, 0.0f);

    // A second engine on the same record sees and makes the same changes.
    ysp_vboxebf6_t *o = en.another();
    ASSERT_NE(o, nullptr);
    ysp_vboxebf6_set_denoiselevel(o, 5);
    EXPECT_EQ(c->jmmse2.noise_suppress, -35.0f);
    // Both suppressors point at the same record, which is why a setter on one engine also acts on
    // the other.
    EXPECT_EQ(e->jmmse2->cfg, o->jmmse2->cfg);
    ysp_vboxebf6_set_echolevel(o, 4);
    EXPECT_EQ(c->leak_scale, 1.5f);
    // Deleting one engine must leave the shared configuration intact, because e goes on using it.
    ysp_vboxebf6_delete(o);

    // The switches keep the lowest bit of their argument: 2 and 4 turn them off, 3 turns them on.
    // Callers should pass 0 or 1.
    ysp_vboxebf6_set_agcenable(e, 2);
    EXPECT_EQ(e->agc_enable, 0u);
    ysp_vboxebf6_set_agcenable(e, 3);
    EXPECT_EQ(e->agc_enable, 1u);
    ysp_vboxebf6_set_echoenable(e, 4);
    EXPECT_EQ(e->echo_enable, 0u);
    ysp_vboxebf6_set_denoiseenable(e, 0);
    EXPECT_EQ(e->denoise_enable, 0u);
    ysp_vboxebf6_set_micvolume(e, 2.5f);
    EXPECT_EQ(e->micvolume, 2.5f);
    // Each switch holds 0 or 1, so a sum of 3 means that reset turned all three back on.
    ysp_vboxebf6_reset(e);
    EXPECT_EQ(e->agc_enable + e->echo_enable + e->denoise_enable, 3u);
    EXPECT_EQ(e->micvolume, 1.0f);
}

// A setter always stores the level in the engine but writes to the configuration only for blocks
// that were built.
TEST(Vboxebf6, SettersWithoutTargetsOrLevels)
{
    // Without suppressors the noise setters write nothing.
    Engine en(with_models().text + "use_jmmse2=0; use_jmmse3=0; use_jmmse4=0;");
    ASSERT_NE(en.e, nullptr) << en.out;
    const float ns2 = en.cfg->jmmse2.noise_suppress, lv4 = en.cfg->jmmse4.agc_level;
    ysp_vboxebf6_set_denoiselevel(en.e, 6);
    ysp_vboxebf6_set_denoisesuppress(en.e, -3.0f);
    ysp_vboxebf6_set_agclevel(en.e, 4);
    EXPECT_EQ(en.cfg->jmmse2.noise_suppress, ns2);
    EXPECT_EQ(en.cfg->jmmse4.agc_level, lv4);
    EXPECT_EQ(en.e->agclevel, 4);
    // A group count the owner cleared: level 1 and no write.
    en.cfg->n_aec_level = 0;
    en.cfg->leak_scale = 7.0f;
    ysp_vboxebf6_set_echolevel(en.e, 3);
    EXPECT_EQ(en.e->echolevel, 1);
    EXPECT_EQ(en.cfg->leak_scale, 7.0f);
}

// After a reset the reported AGC level need not be the one last set. With jmmse2 at 9000, setting
// level 2 changes jmmse4, and the reset then searches jmmse2's unchanged level again and returns
// to the first index.
TEST(Vboxebf6, LevelIndexReadsTheSecondSuppressor)
{
    // The index searches jmmse2's level; the setter writes jmmse4's.
    Engine en(with_models().text + "jmmse2={ agc_level=9000; };");
    ASSERT_NE(en.e, nullptr) << en.out;
    const float l2 = en.cfg->jmmse2.agc_level;
    const int first = en.e->agclevel;
    EXPECT_EQ(first, ysp_engine_level_nearest(en.cfg->jmmse_agc_level, 6, l2));
    ysp_vboxebf6_set_agclevel(en.e, 2);
    ysp_vboxebf6_reset(en.e);
    EXPECT_EQ(en.cfg->jmmse2.agc_level, l2);
    EXPECT_EQ(en.e->agclevel, first);
    EXPECT_EQ(en.e->denoiselevel, 6);
    EXPECT_EQ(en.e->echolevel, 6);

    // With the AGC model the index follows agc_a2; with only the gain
    // controller its target.
    Engine model(with_models().text + "agcmdl_fn=" + agc_model() + "; agc_a2=1.3;");
    ASSERT_NE(model.e, nullptr) << model.out;
    EXPECT_EQ(model.e->agclevel, 4);
    // jmmse2 is switched off here because the gain controller's target is used for the index when
    // there is no such suppressor.
    Engine gc(with_models().text + "use_jmmse2=0; use_gc=1; gc_gain=110000;");
    ASSERT_NE(gc.e, nullptr) << gc.out;
    EXPECT_EQ(gc.e->agclevel, 5);
    // With no AGC model, no jmmse2 and no gain controller there is nothing to search, and the
    // index is 1.
    Engine none(with_models().text + "use_jmmse2=0;");
    ASSERT_NE(none.e, nullptr) << none.out;
    EXPECT_EQ(none.e->agclevel, 1);
}

// A new engine must already be in its reset state. The raw bytes of the struct are compared,
// pointers included, so reset may not replace any block it points to directly.
TEST(Vboxebf6, ResetRightAfterNewChangesNothing)
{
    Engine en(with_models().text + "use_freq_preemph=1; use_gc=1; use_bs_win=1; leak_frame=2;");
    ASSERT_NE(en.e, nullptr) << en.out;
    ysp_vboxebf6_t *e = en.e;
    std::vector<unsigned char> before((unsigned char *)e, (unsigned char *)(e + 1));
    // The tables lie behind pointers, so the byte comparison covers their addresses but not their
    // contents; these copies do.
    const std::vector<float> window(e->analysis_window, e->analysis_window + 512);
    const std::vector<float> pre(e->preemph, e->preemph + e->nbin);
    ysp_vboxebf6_reset(e);
    std::vector<unsigned char> after((unsigned char *)e, (unsigned char *)(e + 1));
    EXPECT_EQ(before, after);
    EXPECT_EQ(window, std::vector<float>(e->analysis_window, e->analysis_window + 512));
    EXPECT_EQ(pre, std::vector<float>(e->preemph, e->preemph + e->nbin));
    // The sine window in double.
    for (int i = 0; i < 512; i += 37) EXPECT_EQ(window[i], (float)sin((i + 0.5) * 3.14159265358979 / 512));
}

// The default configuration would build the RLS filter, but with no reference there is nothing to
// cancel. Both filter pointers can therefore be null, and code that uses them must allow for that.
TEST(Vboxebf6, WithoutReferencesNoEchoFilterIsBuilt)
{
    Engine en(with_models(3, 0).text);
    ASSERT_NE(en.e, nullptr) << en.out;
    EXPECT_EQ(en.e->erls, nullptr);
    EXPECT_EQ(en.e->enlms, nullptr);
    EXPECT_EQ(en.e->nsp, 0);
}

} // namespace

} // namespace vboxebf6_test
