/*
 * Exercises a vboxebf3 engine through its public calls and by reading and writing its fields
 * directly. Tests write a configuration as text, load it, build an engine from it and then compare
 * fields or processed buffers with values worked out independently here. The first group covers
 * construction, refusal and reset, the second the run-time controls and the localiser, the third
 * the output steps for gain, comfort noise, limiting and block scaling. The engine keeps using the
 * configuration it was built from, and setters write into it, so a configuration must outlive its
 * engines and is shared by engines built on it.
 */
#include "ysp/engines/vboxebf3.h"

#include <gtest/gtest.h>
#include <math.h>
#include <stdint.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "tests/support/alloc_count.h"
#include "tests/ysp/engines/vboxebf3_fixture.h"
#include "tests/support/wait.h"

namespace vboxebf3_test {

namespace {

using namespace vb3test;
using ysptest::EngineCfg;

/* The blocks an engine holds, by the names of their fields. */
std::set<std::string> blocks(const ysp_vboxebf3_t *e)
{
    // A name that stands for several pointers is reported when the whole group is set, so a
    // half-built group looks missing and fails the comparison in the test below. The edra block is
    // dereferenced unchecked, so pass a successfully built engine.
    std::set<std::string> s;
    auto add = [&](const char *name, bool has) {
        if (has) s.insert(name);
    };
    add("mic2_queues", e->mic2_queues);
    add("erls", e->erls);
    add("enlms", e->enlms);
    add("kalman", e->kalman);
    // Kept apart from "kalman" because the hop buffers can exist without the filter: with use_rls
    // left on, use_kalman=1 yields the buffers and no Kalman filter.
    add("kalman_hops", e->kalman_mic && e->kalman_sp);
    add("covm", e->covm);
    add("echo_covm", e->echo_covm);
    add("mask_bf", e->mask_bf);
    add("sbf", e->sbf_speech && e->sbf_noise && e->sbf_count);
    add("sbf_echo", e->sbf_echo_speech && e->sbf_echo_noise && e->sbf_echo_count);
    add("mask_mu", e->mask_mu_hist && e->mask_mu);
    add("equalizer", e->equalizer);
    // Both localiser kinds share one slot, so the operations table is what tells them apart; at
    // most one of the two names can be in the set.
    add("maskssl", e->ssl.ssl && e->ssl.ops == &ysp_engine_ssl_maskssl_ops);
    add("maskssl2", e->ssl.ssl && e->ssl.ops == &ysp_engine_ssl_maskssl2_ops);
    add("jmmse2", e->jmmse2);
    add("gc", e->gc);
    add("bs_window", e->bs_window);
    add("align", e->align_mic_queues && e->align_sp_queues && e->align_est);
    add("agc_model", e->agc_model);
    add("edra.jmmse", e->edra->jmmse);
    add("edra.denoise", e->edra->denoise_gainnet);
    add("edra.agc", e->edra->agc_gainnet);
    add("edra.feat_hist", e->edra->feat_hist);
    return s;
}

// Four microphones on a cross, each 0.05 from the centre. The refusal table has a localiser with a
// fifth microphone, which the engine turns down, so keep the count at four here.
const std::string kMaskssl2 = "{use_online=1; online_tms=200; maskaspec={mic={m0=[0.05,0,0]; m1=[0,0.05,0]; "
                              "m2=[-0.05,0,0]; m3=[0,-0.05,0];};};}";
// The same section text serves under either key. This copy relies on kMaskssl2 being defined above
// it, since globals of one source file are initialised in order of definition.
const std::string kMaskssl = kMaskssl2;

// One row of the build table: the keys to add, and how the resulting set of blocks differs from
// the default one.
struct BuildCase {
    const char *name;
    std::vector<std::pair<std::string, std::string>> keys;
    std::set<std::string> expect; // besides the default covm, erls, mask_mu, edra.jmmse
    std::set<std::string> absent; // defaults that must be gone
};

// The sets are compared for equality, so a block built without being asked for fails just like a
// missing one. When a new block is added to the engine, add it to blocks() too, or this test
// cannot notice it.
TEST(Vboxebf3Object, BuildsExactlyTheBlocksItsSwitchesCallFor)
{
    const std::string ns = ns_model(), agc = agc_model(), aec2 = aec_model(8, 0.5f, 2);
    const std::vector<BuildCase> cases = {
        {"defaults", {}, {}, {}},
        {"nlms before rls", {{"use_nlms", "1"}}, {"enlms"}, {"erls"}},
        {"kalman alone", {{"use_rls", "0"}, {"use_kalman", "1"}, {"echo_kalman", "{wins=512;}"}},
         {"kalman", "kalman_hops"}, {"erls"}},
        {"kalman hops beside rls", {{"use_kalman", "1"}, {"echo_kalman", "{wins=512;}"}}, {"kalman_hops"}, {}},
        {"no filter", {{"use_rls", "0"}}, {}, {"erls"}},
        {"fixed beam", {{"use_fixtheta", "1"}, {"use_echocovm", "1"}}, {}, {"covm"}},
        {"echo estimator", {{"use_echocovm", "1"}}, {"echo_covm"}, {}},
        {"mask beamformer", {{"use_mask_bf", "1"}, {"mask_bf", "{wins=512;}"}}, {"mask_bf"}, {}},
        {"simple beamformer", {{"use_simple_bf", "1"}}, {"sbf"}, {}},
        {"simple beamformer, echo twins", {{"use_simple_bf", "1"}, {"use_echocovm", "1"}},
         {"sbf", "sbf_echo", "echo_covm"}, {}},
        {"no mask history", {{"n_mask_mu", "0"}}, {}, {"mask_mu"}},
        {"equalizer", {{"use_eq", "1"}}, {"equalizer"}, {}},
        {"output suppressor, no post-filter one", {{"use_jmmse2", "1"}, {"use_jmmse", "0"}}, {"jmmse2"},
         {"edra.jmmse"}},
        {"gain controller", {{"use_gc", "1"}}, {"gc"}, {}},
        {"cross-fade window", {{"use_bs_win", "1"}}, {"bs_window"}, {}},
        {"first-kind localiser", {{"use_maskssl", "1"}, {"maskssl", kMaskssl}}, {"maskssl"}, {}},
        {"second-kind localiser", {{"use_maskssl2", "1"}, {"maskssl2", kMaskssl2}}, {"maskssl2"}, {}},
        {"first kind wins",
         {{"use_maskssl", "1"}, {"use_maskssl2", "1"}, {"maskssl", kMaskssl}, {"maskssl2", kMaskssl2}},
         {"maskssl"},
         {}},
        {"deferred localiser", {{"use_maskssl2", "1"}, {"use_ssl_delay", "1"}, {"maskssl2", kMaskssl2}}, {}, {}},
        {"second microphone set", {{"mic_channel2", "[3,2,1,0]"}}, {"mic2_queues"}, {}},
        {"alignment front", {{"use_sp_align", "1"}}, {"align"}, {}},
        {"denoise and AGC models", {{"mdl_fn", ns}, {"agcmdl_fn", agc}}, {"edra.denoise", "edra.agc", "agc_model"}, {}},
        {"denoise model not wanted", {{"mdl_fn", ns}, {"use_nsgainnet", "0"}}, {}, {}},
        {"feature history", {{"featm_lm", "2"}, {"aecmdl_fn", aec2}}, {"edra.feat_hist"}, {}},
    };
    for (const BuildCase &bc : cases) {
        EngineCfg c = base();
        // An echo model is set for each row because the engine refuses to start without one, as
        // the first refusal case shows.
        c.set("aecmdl_fn", aec_model());
        for (auto &kv : bc.keys) {
            // Sections and lists are appended as raw "key=value;" text, while scalar values and
            // file names go through set(). An empty value has a null first character and so takes
            // the set() branch.
            if (kv.second[0] == '{' || kv.second[0] == '[')
                c.text += kv.first + "=" + kv.second + ";\n";
            else
                c.set(kv.first, kv.second);
        }
        // Declared before the engine so that it is destroyed after it; the engine still points at
        // this configuration.
        CfgPtr cfg = load(c);
        ASSERT_TRUE(cfg) << bc.name;
        std::string out;
        EnginePtr e = make(cfg.get(), &out);
        ASSERT_TRUE(e) << bc.name << ": " << out;
        // The expected set starts from the defaults, loses the absent names and then gains the
        // extra ones. For "nlms before rls" that gives covm, mask_mu, edra.jmmse and enlms.
        std::set<std::string> want = {"covm", "erls", "mask_mu", "edra.jmmse"};
        for (auto &a : bc.absent) want.erase(a);
        want.insert(bc.expect.begin(), bc.expect.end());
        EXPECT_EQ(blocks(e.get()), want) << bc.name;
        // The enable value must be exactly 1 when a localiser exists and 0 when it does not. The
        // deferred row checks the second half: its switch is on, yet nothing has been built.
        EXPECT_EQ(e->ssl.enable, e->ssl.ssl != nullptr) << bc.name;
        if (e->gc) {
            EXPECT_EQ(e->gc->target, 50000.0f);
        }
        if (e->align_mic_queues) {
            EXPECT_EQ(e->align_keep, 4 * 16000);
        }
        if (e->edra->feat_hist) {
            EXPECT_EQ(e->edra->nfeat_hist, 2);
        }
    }
}

// One configuration that loads but that the engine must refuse, with a fragment its diagnostic has
// to contain.
struct RefuseCase {
    const char *name;
    std::string extra;   // appended to the base text
    const char *message; // part of the diagnostic
    bool no_echo_model = false;
};

// Loading is asserted to succeed in each case, so the refusal is proved to come from building the
// engine and not from reading the text. Checking the message as well guards against a case being
// refused for some other reason.
TEST(Vboxebf3Object, RefusesWhatItCannotRun)
{
    // The 13 and 12 passed here add up to the 25 named in the expected message, one short of the
    // 26 values the engine feeds.
    std::string wide_aec = model_file(ysptest::ModelFamily::gainnet2, 13, 12, 8, 0.5f);
    std::string wide_ns = model_file(ysptest::ModelFamily::gainnet7, 12, 0, 8, 0.5f);
    std::string wide_agc = model_file(ysptest::ModelFamily::gainnet, 13, 0, 8, 0.5f);
    std::string m65, c65;
    // Lists channels 0 to 64, which makes 65 microphones; the matching case therefore puts its
    // reference on channel 65, the next free one.
    for (int i = 0; i < 65; ++i) m65 += (i ? "," : "") + std::to_string(i);
    // Several rows sit right on a boundary. With channel=5 the valid indices are 0 to 4, so the 5
    // in mic_channel2 is the first bad one, and refchannel 4 is the first index past four
    // microphones. Keep such values at the edge, or an off-by-one in the check goes unseen.
    const std::vector<RefuseCase> cases = {
        {"no echo model", "", "no echo model", true},
        {"no reference", "sp_channel=[]; use_rls=0;", "no reference channel"},
        {"65 microphones", "mic_channel=[" + m65 + "]; sp_channel=[65];", "65 microphones"},
        {"11 references", "sp_channel=[4,5,6,7,8,9,10,11,12,13,14];", "11 references"},
        {"microphone channel past the frame", "channel=5; mic_channel=[0,1,2,9];", "mic_channel"},
        {"second set past the frame", "channel=5; mic_channel2=[0,1,2,5];", "mic_channel2"},
        {"reference microphone past the array", "refchannel=4;", "refchannel 4"},
        {"negative reference microphone", "refchannel=-1;", "refchannel -1"},
        {"more beamformer channels than microphones", "nbfchannel=5;", "nbfchannel 5"},
        {"localiser of more microphones",
         "use_maskssl2=1; maskssl2={maskaspec={mic={m0=[0.05,0,0]; m1=[0,0.05,0]; m2=[-0.05,0,0]; m3=[0,-0.05,0]; "
         "m4=[0,0,0.05];};};};",
         "localiser reads 5 microphones"},
        {"band features of another frame", "bankfeat={nb_bands=8; nb_delta_ceps=2; wins=1024; rate=16000;};",
         "bankfeat wins"},
        {"band features of another rate", "bankfeat={nb_bands=8; nb_delta_ceps=2; wins=512; rate=8000;};",
         "bankfeat rate"},
        {"Kalman canceller of another frame", "use_rls=0; use_kalman=1; echo_kalman={wins=1024;};",
         "echo_kalman wins"},
        {"mask beamformer of another frame", "use_mask_bf=1; mask_bf={wins=1024;};", "mask_bf wins"},
        {"echo model of another width", "aecmdl_fn=" + wide_aec + ";", "echo model takes rows of 25, the engine feeds 26"},
        {"denoise model of another width", "mdl_fn=" + wide_ns + ";", "denoise model takes rows of"},
        {"AGC model of another width", "agcmdl_fn=" + wide_agc + ";", "AGC model takes rows of"},
        {"alignment with a second set", "use_sp_align=1; mic_channel2=[3,2,1,0];", "mic_channel2"},
        {"alignment from one estimate", "use_sp_align=1; one_align_cnt=1;", "one_align_cnt of at least 2"},
        {"alignment from no estimate", "use_sp_align=1; one_align_cnt=0;", "one_align_cnt of at least 2"},
    };
    for (const RefuseCase &rc : cases) {
        EngineCfg c = base();
        if (!rc.no_echo_model) c.set("aecmdl_fn", aec_model());
        c.text += rc.extra + "\n";
        CfgPtr cfg = load(c);
        ASSERT_TRUE(cfg) << rc.name;
        std::string out;
        EnginePtr e = make(cfg.get(), &out);
        EXPECT_FALSE(e) << rc.name;
        EXPECT_NE(out.find(rc.message), std::string::npos) << rc.name << ": " << out;
    }
    // A null configuration must give a null engine, not a crash. GoogleTest allows one stdout
    // capture at a time, so the capture has to be closed again even though its text is dropped.
    testing::internal::CaptureStdout();
    EXPECT_EQ(ysp_vboxebf3_new(nullptr), nullptr);
    testing::internal::GetCapturedStdout();
}

/* Everything reset restores, as numbers. */
std::vector<double> state(const ysp_vboxebf3_t *e)
{
    // Values are flattened in a fixed order, so two results are comparable only for the same
    // engine or for engines with the same blocks. Floats convert to double exactly, which makes
    // comparing the vectors an exact comparison, and a NaN anywhere makes them unequal.
    std::vector<double> v;
    auto put = [&](double x) { v.push_back(x); };
    // A null array adds nothing, which lets optional blocks such as sbf_speech be listed without a
    // check at the call.
    auto arr = [&](const float *a, int n) {
        for (int i = 0; a && i < n; ++i) put(a[i]);
    };
    auto carr = [&](const ysp_complex_t *a, int n) {
        for (int i = 0; a && i < n; ++i) {
            put(a[i].a);
            put(a[i].b);
        }
    };
    const int nbin = e->nbin, hop = e->hop;
    for (int i = 0; i < e->nmic; ++i) {
        put(e->mic_queues[i]->pos);
        if (e->mic2_queues) put(e->mic2_queues[i]->pos);
        arr(e->mic_overlap[i], hop);
        carr(e->fft[i], nbin);
    }
    for (int j = 0; j < e->nsp; ++j) {
        put(e->sp_queues[j]->pos);
        arr(e->sp_overlap[j], hop);
        carr(e->fft_sp[j], nbin);
    }
    arr(e->analysis_window, 2 * hop);
    arr(e->synthesis_window, 2 * hop);
    arr(e->out_overlap, hop);
    carr(e->out, nbin);
    carr(e->echo, nbin);
    arr(e->mask_mu, nbin);
    arr(e->mask_mu_hist, nbin * e->cfg->n_mask_mu);
    arr(e->sbf_speech, nbin);
    arr(e->out_pcm, hop);
    const auto *d = e->edra;
    arr(d->band_gain, d->nb_bands);
    arr(d->band_gain_prev, d->nb_bands);
    arr(d->bin_gain, nbin);
    arr(d->agc_bin_gain, nbin);
    arr(d->bankfeat->features, d->nfeat);
    // Reads the erls, covm and bf blocks without null checks, so the engine must be configured to
    // have them, as the default one is.
    for (int k = 0; k < nbin; ++k) put(e->erls[k].count);
    // Bin 3 stands for the whole covariance and beam. The reset test feeds its frames into this
    // same bin; change one and the other must follow, or the disturbance is no longer visible.
    put(e->covm->ncov_cnt[3]);
    carr(e->bf->w[3], e->bf->nmic);
    // The casts give the braced list a single element type, which the range-based loop needs to
    // deduce it; the enable flags are unsigned and the counters are int.
    for (int x : {(int)e->sp_sil, (int)e->mic_sil, (int)e->agc_enable, (int)e->echo_enable, (int)e->denoise_enable,
                  e->ssl.enable, e->sp_sil_cnt, e->mic_sil_cnt, e->gate_cnt, e->eng_cnt_left, e->bfflush_count,
                  e->mu_entropy_count, e->gf_mask_count, e->trick1_count, e->agclevel, e->denoiselevel,
                  e->echolevel, e->bs_hold})
        put(x);
    for (float x : {e->micvolume, e->bs_scale, e->bs_min_scale, e->bs_last_scale}) put(x);
    // The generator state is included so that comfort noise is shown to restart from its first
    // draw after a reset.
    put(e->cnon_rand.state);
    return v;
}

// Takes a snapshot of a new engine, checks that an immediate reset changes nothing, then spoils
// the state and checks that reset brings the same snapshot back. A field added to the engine is
// covered only once state() reads it and the disturbing part changes it.
TEST(Vboxebf3Object, ResetRestoresTheStartState)
{
    EngineCfg c = base();
    // The counters start from 3 and 7 so that a reset which merely zeroed them would fail. The
    // second microphone set and the localiser are switched on so that their state takes part as
    // well.
    c.set("bfflush_cnt", 3).set("eng_cnt", 7).set("use_maskssl2", 1).set("mic_channel2", "[3,2,1,0]");
    c.text += "maskssl2=" + kMaskssl2 + ";\n";
    CfgPtr cfg = load_with_models(c);
    ASSERT_TRUE(cfg);
    EnginePtr e = make(cfg.get());
    ASSERT_TRUE(e);
    const std::vector<double> start = state(e.get());
    // The documented start values.
    EXPECT_TRUE(e->sp_sil && e->mic_sil && e->agc_enable && e->echo_enable && e->denoise_enable);
    EXPECT_EQ(e->ssl.enable, 1);
    EXPECT_EQ(e->bfflush_count, 3);
    EXPECT_EQ(e->eng_cnt_left, 7);
    EXPECT_EQ(e->micvolume, 1.0f);
    EXPECT_EQ(e->agclevel, 1); // no AGC target at all
    EXPECT_EQ(e->denoiselevel, 6);
    EXPECT_EQ(e->echolevel, 6);
    // A sine window sampled at half steps, so sample i equals sample 511 - i, and the squares of
    // samples i and i + 256 add up to 1. The comparison is exact, against a value computed in
    // double and rounded once to float.
    for (int i = 0; i < 512; ++i)
        ASSERT_EQ(e->analysis_window[i], (float)sin((i + 0.5) * 3.14159265358979323846 / 512)) << i;

    ysp_vboxebf3_reset(e.get());
    EXPECT_EQ(state(e.get()), start) << "reset right after new";

    // Disturb every counter, array and block, then reset.
    ysp_vboxebf3_t *p = e.get();
    // From here on the engine is written to directly, with values that differ from the start
    // state, so that a field reset forgets stays different in the second comparison.
    std::vector<short> junk(700, 1234);
    ysp_strbuf_push(p->mic_queues[1], junk.data(), 600);
    ysp_strbuf_push(p->mic2_queues[2], junk.data(), 600);
    ysp_strbuf_push(p->sp_queues[0], junk.data(), 1400);
    p->mic_overlap[2][5] = p->sp_overlap[0][7] = p->out_overlap[3] = 9.0f;
    p->fft[1][4] = p->fft_sp[0][9] = p->out[2] = p->echo[8] = {3.0f, -1.0f};
    // With 257 bins, index 700 is 2 * 257 + 186 and falls in the third run of bins, so this also
    // catches a reset that clears just the first run. The history must hold at least three runs
    // for the index to be valid.
    p->mask_mu[4] = p->mask_mu_hist[700] = 0.7f;
    p->out_pcm[2] = 11.0f;
    p->edra->band_gain[1] = p->edra->band_gain_prev[2] = p->edra->bin_gain[3] = p->edra->agc_bin_gain[4] = 0.3f;
    std::vector<ysp_complex_t> spec(p->nbin, {100.0f, 50.0f});
    ysp_bankfeat_flush_frame_features(p->edra->bankfeat, spec.data());
    std::vector<ysp_complex_t> x(p->nmic, {1.0f, 0.5f});
    // The frames go into bin 3, the bin whose count and weights state() reads, and they come
    // before ysp_vboxebf3_start, which sets up the beam.
    for (int f = 0; f < 8; ++f) ysp_covm_feed_fft3(p->covm, x.data(), 3, 1);
    ysp_vboxebf3_start(p);
    std::vector<ysp_complex_t> ref(1, {1.0f, 1.0f});
    ysp_rls_feed3(&p->erls[5], x.data(), ref.data(), 1);
    p->sp_sil = p->mic_sil = p->agc_enable = p->echo_enable = p->denoise_enable = 0;
    // The values 5 here and 4 on the next line differ from zero and from the configured 7 and 3,
    // so neither a skipped nor a zeroed counter can match by accident.
    p->sp_sil_cnt = p->mic_sil_cnt = p->gate_cnt = p->eng_cnt_left = 5;
    p->bfflush_count = p->mu_entropy_count = p->gf_mask_count = p->trick1_count = 4;
    p->agclevel = p->denoiselevel = p->echolevel = 2;
    p->bs_hold = 3;
    p->bs_scale = p->bs_min_scale = p->bs_last_scale = 0.5f;
    p->micvolume = 2.0f;
    ysp_engine_rand_next(&p->cnon_rand);
    // A value of 2 switches the localiser off without flushing it, which leaves the enable at 0
    // for reset to restore to 1.
    ysp_vboxebf3_set_sslenable(p, 2);
    // The suppress setter writes 1 - 0.3 into the shared configuration. Reset restores the engine
    // but must leave that value in place, which is why gbias is compared separately and is not
    // part of state().
    const float gbias = cfg->gbias;
    ysp_vboxebf3_set_denoisesuppress(p, 0.3f);
    ysp_vboxebf3_reset(p);
    EXPECT_EQ(state(p), start) << "reset after disturbing";
    EXPECT_NE(cfg->gbias, gbias) << "reset leaves the configuration alone";
}

/* ---- run-time controls ---- */

struct Rig {
    // Members are destroyed in reverse order, so the engine goes before the configuration it
    // points to. Keep this order.
    CfgPtr cfg;
    EnginePtr e;
};

Rig rig(EngineCfg c)
{
    // ASSERT macros cannot be used in a function that returns a value, so a failure is recorded
    // with EXPECT and the caller must test r.e before using it.
    Rig r;
    r.cfg = load_with_models(c);
    EXPECT_TRUE(r.cfg);
    if (r.cfg) r.e = make(r.cfg.get());
    EXPECT_TRUE(r.e);
    return r;
}

// The AGC level goes to one target, picked in the order AGC model, output suppressor, gain
// controller. The cases with several of them switched on check both that the first choice is
// written and that the others keep their values.
TEST(Vboxebf3Controls, SettersClampAndWriteTheirOneTarget)
{
    const std::string agc = agc_model();
    // Each case gets a fresh configuration and engine, since the setters modify the configuration
    // and would otherwise leak into the next case.
    struct Case {
        const char *name;
        std::string keys;
        std::function<void(ysp_vboxebf3_t *)> act;
        std::function<void(const ysp_vboxebf3_t *)> check;
    };
    const std::vector<Case> cases = {
        {"level 0 is level 1", "use_gc=1;", [](ysp_vboxebf3_t *e) { ysp_vboxebf3_set_agclevel(e, 0); },
         [](const ysp_vboxebf3_t *e) {
             EXPECT_EQ(e->agclevel, 1);
             EXPECT_EQ(e->gc->target, 6250.0f);
         }},
        {"level -5 is level 1", "use_gc=1;", [](ysp_vboxebf3_t *e) { ysp_vboxebf3_set_agclevel(e, -5); },
         [](const ysp_vboxebf3_t *e) { EXPECT_EQ(e->agclevel, 1); }},
        {"level 99 is level 6", "use_gc=1;", [](ysp_vboxebf3_t *e) { ysp_vboxebf3_set_agclevel(e, 99); },
         [](const ysp_vboxebf3_t *e) {
             EXPECT_EQ(e->agclevel, 6);
             EXPECT_EQ(e->gc->target, 200000.0f);
         }},
        {"AGC model before the output suppressor", "use_jmmse2=1; use_gc=1; agcmdl_fn=" + agc + ";",
         [](ysp_vboxebf3_t *e) {
             // 123 is a marker no level would write here: if it survives, the output suppressor
             // was left alone while level 2 went to agc_a2 as 0.71.
             e->cfg->jmmse2.agc_level = 123.0f;
             ysp_vboxebf3_set_agclevel(e, 2);
         },
         [](const ysp_vboxebf3_t *e) {
             EXPECT_EQ(e->cfg->agc_a2, 0.71f);
             EXPECT_EQ(e->cfg->jmmse2.agc_level, 123.0f);
             EXPECT_EQ(e->gc->target, 50000.0f);
         }},
        {"output suppressor before the gain controller", "use_jmmse2=1; use_gc=1;",
         [](ysp_vboxebf3_t *e) { ysp_vboxebf3_set_agclevel(e, 5); },
         [](const ysp_vboxebf3_t *e) {
             EXPECT_EQ(e->cfg->jmmse2.agc_level, 20000.0f);
             EXPECT_EQ(e->cfg->jmmse2.max_gain, 35.0f);
             // Still the default target, which shows that level 5 stopped at the output suppressor
             // and did not reach the gain controller.
             EXPECT_EQ(e->gc->target, 50000.0f);
             EXPECT_EQ(e->cfg->agc_a2, 1.0f);
         }},
        {"noise level with the output suppressor", "use_jmmse2=1;",
         [](ysp_vboxebf3_t *e) { ysp_vboxebf3_set_denoiselevel(e, 3); },
         [](const ysp_vboxebf3_t *e) {
             EXPECT_EQ(e->denoiselevel, 3);
             EXPECT_EQ(e->cfg->jmmse2.noise_suppress, -15.0f);
             EXPECT_TRUE(e->cfg->use_fftsbf);
             // Written as a subtraction on purpose. In single precision 1.0f - 0.8f is slightly
             // below 0.2f, so the literal 0.2f would fail this exact comparison.
             EXPECT_EQ(e->cfg->gbias, 1.0f - 0.8f);
         }},
        {"noise level 99 without it", "", [](ysp_vboxebf3_t *e) { ysp_vboxebf3_set_denoiselevel(e, 99); },
         [](const ysp_vboxebf3_t *e) {
             EXPECT_EQ(e->denoiselevel, 6);
             EXPECT_TRUE(e->cfg->use_fftsbf);
             EXPECT_EQ(e->cfg->gbias, 0.0f);
         }},
        {"noise level 1 turns use_fftsbf off", "use_fftsbf=1;",
         [](ysp_vboxebf3_t *e) { ysp_vboxebf3_set_denoiselevel(e, 1); },
         [](const ysp_vboxebf3_t *e) {
             EXPECT_FALSE(e->cfg->use_fftsbf);
             EXPECT_EQ(e->cfg->gbias, 1.0f);
         }},
        {"suppress 0.5", "", [](ysp_vboxebf3_t *e) { ysp_vboxebf3_set_denoisesuppress(e, 0.5f); },
         [](const ysp_vboxebf3_t *e) {
             // 0.5 is the lowest value that turns use_fftsbf on in these two cases and 0.49 turns
             // it off, while gbias becomes one minus the value in both.
             EXPECT_TRUE(e->cfg->use_fftsbf);
             EXPECT_EQ(e->cfg->gbias, 0.5f);
         }},
        {"suppress 0.49", "use_fftsbf=1;", [](ysp_vboxebf3_t *e) { ysp_vboxebf3_set_denoisesuppress(e, 0.49f); },
         [](const ysp_vboxebf3_t *e) {
             EXPECT_FALSE(e->cfg->use_fftsbf);
             EXPECT_EQ(e->cfg->gbias, 1.0f - 0.49f);
         }},
        {"echo level only stores", "", [](ysp_vboxebf3_t *e) { ysp_vboxebf3_set_echolevel(e, 0); },
         [](const ysp_vboxebf3_t *e) {
             EXPECT_EQ(e->echolevel, 1);
             EXPECT_EQ(e->cfg->aec_leak_scale[0], 0.0f);
         }},
        {"echo level 99", "", [](ysp_vboxebf3_t *e) { ysp_vboxebf3_set_echolevel(e, 99); },
         [](const ysp_vboxebf3_t *e) { EXPECT_EQ(e->echolevel, 6); }},
        {"enables take the lowest bit", "",
         [](ysp_vboxebf3_t *e) {
             // In binary 2 is 10, 3 is 11 and 4 is 100, so the lowest bits are 0, 1 and 0. A plain
             // non-zero test would wrongly enable the first and the third.
             ysp_vboxebf3_set_agcenable(e, 2);
             ysp_vboxebf3_set_echoenable(e, 3);
             ysp_vboxebf3_set_denoiseenable(e, 4);
             ysp_vboxebf3_set_micvolume(e, 2.5f);
         },
         [](const ysp_vboxebf3_t *e) {
             EXPECT_EQ(e->agc_enable, 0u);
             EXPECT_EQ(e->echo_enable, 1u);
             EXPECT_EQ(e->denoise_enable, 0u);
             EXPECT_EQ(e->micvolume, 2.5f);
         }},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.name);
        Rig r = rig(EngineCfg{base().text + tc.keys + "\n"});
        // rig() has already recorded the failure, so the case is skipped to avoid dereferencing a
        // null engine while the remaining ones still run.
        if (!r.e) continue;
        tc.act(r.e.get());
        tc.check(r.e.get());
    }
}

// Collects what the localiser reports. The times start at -1 for both ends, so the later check
// that t0 is less than t1 cannot pass without a report.
struct Report {
    int calls = 0, count = 0;
    float t0 = -1, t1 = -1;
};

void on_report(void *user, ysp_ssl_extp_t *, int count, float t0, float t1)
{
    // The user pointer given to ysp_vboxebf3_set_ssl_notify comes back here as the Report. Calls
    // are counted, while the other fields keep the latest report only.
    Report *r = (Report *)user;
    ++r->calls;
    r->count = count;
    r->t0 = t0;
    r->t1 = t1;
}

/* A few frames of noise straight into the engine's localiser. The
 * first kind reports a window at least half full when flushed; the second
 * only full windows, which it reports as they fill. */
void feed_localiser(ysp_vboxebf3_t *e, int frames)
{
    // The seed is fixed and the generator is made anew on each call, so a second call repeats the
    // frames of the first. The engine's own spectra are overwritten on the way.
    std::mt19937 rng(5);
    std::normal_distribution<float> g;
    std::vector<float> mask(e->nbin, 0.9f);
    for (int f = 0; f < frames; ++f) {
        for (int i = 0; i < e->nmic; ++i)
            for (int k = 0; k < e->nbin; ++k) e->fft[i][k] = {100 * g(rng), 100 * g(rng)};
        // The localiser is reached through the engine's feed wrapper, which passes it as an
        // untyped pointer. The operations table decides which type it really is; a wrong cast here
        // would be undefined behaviour.
        ysp_engine_ssl_feed(&e->ssl, [&](void *s) {
            if (e->ssl.ops == &ysp_engine_ssl_maskssl_ops)
                ysp_maskssl_feed_fft2((ysp_maskssl_t *)s, e->fft, mask.data(), 0);
            else
                ysp_maskssl2_feed_fft2((ysp_maskssl2_t *)s, e->fft, mask.data(), 0);
        });
    }
}

// Tells the two ways of switching off apart: 2 stops quietly and keeps the pending window, 0 also
// flushes it and so produces a report.
TEST(Vboxebf3Controls, LocalisationSwitchFlushesOnlyOnZero)
{
    EngineCfg c = base();
    c.text += "use_maskssl=1;\n" + localiser("maskssl", "use_online=1; online_tms=1000;");
    Rig r = rig(c);
    ASSERT_TRUE(r.e);
    Report rep;
    ysp_vboxebf3_set_ssl_notify(r.e.get(), &rep, on_report);
    feed_localiser(r.e.get(), 30);
    ASSERT_EQ(rep.calls, 0) << "the window is far from full";
    ysp_vboxebf3_set_sslenable(r.e.get(), 2);
    EXPECT_EQ(r.e->ssl.enable, 0);
    EXPECT_EQ(rep.calls, 0) << "2 disables without flushing";
    ysp_vboxebf3_set_sslenable(r.e.get(), 1);
    EXPECT_EQ(r.e->ssl.enable, 1);
    // These ten frames join the 30 fed before the quiet switch-off, making 40 in the window when 0
    // flushes it. The deferred test below gets its single report from 40 frames fed in one go.
    feed_localiser(r.e.get(), 10);
    ysp_vboxebf3_set_sslenable(r.e.get(), 0);
    EXPECT_EQ(r.e->ssl.enable, 0);
    ASSERT_EQ(rep.calls, 1) << "0 flushes the pending window";
    EXPECT_GT(rep.count, 0);
    // The times must be whole numbers: a value equal to its own floor has no fraction.
    EXPECT_EQ(rep.t0, floorf(rep.t0));
    EXPECT_EQ(rep.t1, floorf(rep.t1));
    EXPECT_LT(rep.t0, rep.t1);
}

// With use_ssl_delay the engine starts without a localiser, and the switch must tolerate that.
// ysp_vboxebf3_ssl_delay_new then installs one and returns 0 on success.
TEST(Vboxebf3Controls, DeferredLocaliserIsBuiltResetAndEnabled)
{
    EngineCfg c = base();
    c.text += "use_maskssl=1; use_ssl_delay=1;\n" + localiser("maskssl", "use_online=1; online_tms=1000;");
    Rig r = rig(c);
    ASSERT_TRUE(r.e);
    EXPECT_EQ(r.e->ssl.ssl, nullptr);
    EXPECT_EQ(r.e->ssl.enable, 0);
    ysp_vboxebf3_set_sslenable(r.e.get(), 1); // only the bit, nothing to feed
    ysp_vboxebf3_set_sslenable(r.e.get(), 0);
    ASSERT_EQ(ysp_vboxebf3_ssl_delay_new(r.e.get()), 0);
    EXPECT_EQ(r.e->ssl.ops, &ysp_engine_ssl_maskssl_ops);
    // The switch was last set to 0, so this shows that installing the localiser turns it on by
    // itself.
    EXPECT_EQ(r.e->ssl.enable, 1);
    Report rep;
    ysp_vboxebf3_set_ssl_notify(r.e.get(), &rep, on_report);
    feed_localiser(r.e.get(), 40);
    ysp_vboxebf3_set_sslenable(r.e.get(), 0);
    EXPECT_EQ(rep.calls, 1);
    // A second call replaces the first localiser without leaking it.
    ASSERT_EQ(ysp_vboxebf3_ssl_delay_new(r.e.get()), 0);
    EXPECT_EQ(r.e->ssl.enable, 1);
}

// A plain int is enough because it is cleared before the feeder thread starts and read after the
// join, with the reports arriving on the feeder in between.
int directions = 0;
void on_direction(void *, ysp_ssl_extp_t *, int count, float, float)
{
    if (count > 0) ++directions;
}

// The adapter's one-shot thread builds the deferred localiser and switches
// localisation while the engine thread feeds; the localiser reports from
// the hops after it is installed.
TEST(Vboxebf3Controls, DeferredLocaliserInstalledWhileFeeding)
{
    EngineCfg c = base();
    c.text += "use_maskssl2=1; use_ssl_delay=1;\n" + localiser("maskssl2");
    Rig r = rig(c);
    ASSERT_TRUE(r.e);
    ysp_vboxebf3_t *e = r.e.get();
    // Registered before any localiser exists, so reports can only arrive if the engine keeps the
    // callback and applies it to the localiser installed later.
    ysp_vboxebf3_set_ssl_notify(e, nullptr, on_direction);
    ysp_vboxebf3_start(e); // a beam, so the output is not silent
    directions = 0;
    const int hops = 90;
    const ysptest::EnginePcm pcm = talker_pcm(hops * 256);
    // The two atomics order the threads: done tells the main thread that feeding is under way, and
    // installed lets the feeder go past hop 10.
    std::atomic<int> done{0};
    std::atomic<bool> installed{false};
    std::thread feeder([&] {
        for (int h = 0; h < hops; ++h) {
            // Past hop 10 only once the localiser is in: its window must
            // have frames left to fill.
            if (h == 10 && !ysp_test::wait_until([&] { return installed.load(); }))
                break;
            // The samples are five interleaved channels, so a hop is 256 * 5 = 1280 shorts and hop
            // 10 starts at short 12800. The cast is there because the call takes a non-const
            // pointer.
            ysp_vboxebf3_feed(e, const_cast<short *>(pcm.pcm.data()) + (size_t)h * 256 * 5, 256, 0);
            done = h + 1;
        }
    });
    // Uses EXPECT because leaving the test early would destroy a thread that is still joinable,
    // and that terminates the program.
    EXPECT_TRUE(ysp_test::wait_until([&] { return done >= 5; })); // the feeder is joined below
    EXPECT_EQ(ysp_vboxebf3_ssl_delay_new(e), 0);
    // Set even if the installation failed, since the feeder would otherwise sit at hop 10 until
    // its wait gives up.
    installed = true;
    // Off with 2 and not with 0: a flush could call on_direction from this thread while the feeder
    // is also reporting.
    ysp_vboxebf3_set_sslenable(e, 2);
    ysp_vboxebf3_set_sslenable(e, 1);
    feeder.join();
    EXPECT_GT(directions, 0);
}

// Level settings live in the configuration, so a write through one engine is seen by the other.
// Each engine keeps its own agclevel index, though, which is why b has to be reset before it shows
// 5.
TEST(Vboxebf3Controls, TwoEnginesOnOneConfigurationShareTheLevels)
{
    CfgPtr cfg = load_with_models(EngineCfg{base().text + "use_jmmse2=1;\n"});
    ASSERT_TRUE(cfg);
    EnginePtr a = make(cfg.get()), b = make(cfg.get());
    ASSERT_TRUE(a && b);
    ysp_vboxebf3_set_agclevel(a.get(), 5);
    ysp_vboxebf3_reset(b.get());
    EXPECT_EQ(b->agclevel, 5) << "b's level index reads a's write";
    EXPECT_EQ(b->jmmse2->cfg->agc_level, 20000.0f);
    ysp_vboxebf3_set_denoiselevel(b.get(), 2);
    EXPECT_EQ(a->cfg->jmmse2.noise_suppress, -5.0f);
    EXPECT_EQ(a->cfg->gbias, 0.5f);
}

// The index is worked out backwards from the value of the active target. A tie goes to the lower
// entry: 37500 lies midway between 25000 (level 3) and 50000 (level 4) and gives 3. Values outside
// the table take the end entry, as 10 does with level 1.
TEST(Vboxebf3Controls, LevelIndexIsTheNearestEntryOfTheActiveTarget)
{
    const std::string agc = agc_model();
    struct Case {
        const char *name;
        std::string keys;
        std::function<void(ysp_vboxebf3_t *)> set;
        int level;
    };
    const std::vector<Case> cases = {
        {"gain controller at 50000", "use_gc=1;", [](ysp_vboxebf3_t *) {}, 4},
        {"gain controller halfway between 25000 and 50000", "use_gc=1; gc_gain=37500;", [](ysp_vboxebf3_t *) {}, 3},
        {"gain controller target moved", "use_gc=1;", [](ysp_vboxebf3_t *e) { e->gc->target = 190000.0f; }, 6},
        {"AGC model at agc_a2 1.0", "agcmdl_fn=" + agc + ";", [](ysp_vboxebf3_t *) {}, 3},
        {"AGC model at agc_a2 1.3", "agc_a2=1.3; use_jmmse2=1; agcmdl_fn=" + agc + ";", [](ysp_vboxebf3_t *) {},
         4},
        {"output suppressor at 9000", "use_jmmse2=1; use_gc=1;",
         [](ysp_vboxebf3_t *e) { e->cfg->jmmse2.agc_level = 9000.0f; }, 3},
        {"output suppressor below every entry", "use_jmmse2=1;",
         [](ysp_vboxebf3_t *e) { e->cfg->jmmse2.agc_level = 10.0f; }, 1},
        {"no target", "", [](ysp_vboxebf3_t *) {}, 1},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.name);
        Rig r = rig(EngineCfg{base().text + tc.keys + "\n"});
        if (!r.e) continue;
        tc.set(r.e.get());
        // Called directly because the cases change the targets behind the setters' backs, which
        // leaves the index from construction out of date.
        ysp_vboxebf3_set_3A_level(r.e.get());
        EXPECT_EQ(r.e->agclevel, tc.level);
    }
}

/* ---- output stage ---- */

std::vector<ysp_complex_t> random_spectrum(int nbin, unsigned seed, float scale)
{
    // The same seed gives the same spectrum, with real and imaginary parts spread around zero by
    // scale.
    std::mt19937 rng(seed);
    std::normal_distribution<float> g;
    std::vector<ysp_complex_t> x(nbin);
    for (auto &v : x) v = {scale * g(rng), scale * g(rng)};
    return x;
}

TEST(Vboxebf3Output, AgcStepAgainstDoubleOracle)
{
    struct Geometry {
        int wins, bands;
    };
    // 22 bands at 1024 points: the step of 23 bins would index band 22 at
    // the top bins; they take the last band's weight.
    for (Geometry geo : {Geometry{512, 8}, Geometry{1024, 22}}) {
        for (int mean = 0; mean < 2; ++mean)
            for (int fmask = 0; fmask < 2; ++fmask) {
                SCOPED_TRACE("wins " + std::to_string(geo.wins) + " mean " + std::to_string(mean) + " freq_mask " +
                             std::to_string(fmask));
                EngineCfg c = base(4, geo.wins, geo.bands);
                std::vector<double> fm;
                // Each band gets a different weight, so a bin that uses its neighbour's weight
                // shows up as an error. The range is 0.5 for band 0 up to 1.55 for band 21.
                for (int b = 0; b < geo.bands; ++b) fm.push_back(0.5 + 0.05 * b);
                EngineCfg lists;
                lists.list("freq_mask", fm);
                c.set("use_agcmean", mean).set("use_freq_mask", fmask).set("agcaddg", 1.5);
                // The band weights are read from the maskssl2 section, although use_maskssl2 is
                // not set in this test.
                c.set("agcmdl_fn", agc_model(geo.bands)).section("maskssl2", lists);
                c.set("aecmdl_fn", aec_model(geo.bands));
                CfgPtr cfg = load(c);
                ASSERT_TRUE(cfg);
                EnginePtr e = make(cfg.get());
                ASSERT_TRUE(e);
                const int nbin = e->nbin;
                std::mt19937 rng(11);
                std::uniform_real_distribution<float> u(0.2f, 3.0f);
                float *g = e->edra->agc_bin_gain;
                // Bins 3, 10, 17 and so on get a negative gain. Applied per bin, the sign must be
                // kept; in the mean, the magnitude counts.
                for (int k = 0; k < nbin; ++k) g[k] = (k % 7 == 3) ? -u(rng) : u(rng);
                const std::vector<ysp_complex_t> in = random_spectrum(nbin, 3, 1.0f);
                std::vector<ysp_complex_t> out = in;
                // Clears the silence flag, since a silent last frame makes the step leave the
                // spectrum alone.
                e->edra->bankfeat->flags = 0;
                ysp_vboxebf3_feed_agc2(e.get(), out.data());

                // The first and last bins are left out of both the sum and the count, so 257 bins
                // are averaged over 255.
                double m = 0;
                for (int k = 1; k < nbin - 1; ++k) m += fabs((double)g[k]);
                m /= nbin - 2;
                // Integer division gives 256 / 8 = 32 and 512 / 22 = 23. In the second case bins
                // 506 to 511 divide to 22, one past the last band, which is what the clamp below
                // takes care of.
                const int step = (nbin - 1) / geo.bands;
                for (int k = 0; k < nbin; ++k) {
                    double a = 1;
                    // The first and last bins keep a factor of 1 whatever the switches say.
                    if (k >= 1 && k < nbin - 1) {
                        a = (mean ? m : g[k]) * 1.5;
                        if (fmask) a *= fm[std::min(k / step, geo.bands - 1)];
                    }
                    EXPECT_NEAR(out[k].a, in[k].a * a, 2e-6 * fabs(in[k].a * a) + 1e-12) << k;
                    EXPECT_NEAR(out[k].b, in[k].b * a, 2e-6 * fabs(in[k].b * a) + 1e-12) << k;
                }
                // An exact check of the highest scaled bin, where 511 / 23 = 22 is clamped to 21.
                // The factors are multiplied in this order in single precision, because another
                // order could round differently.
                if (fmask && !mean && geo.bands == 22) {
                    EXPECT_EQ(out[511].a, in[511].a * (g[511] * 1.5f * (float)fm[21])) << "top bin, last weight";
                }

                // Nothing happens with AGC off, a silent last frame, or too
                // little band energy.
                std::vector<std::function<void()>> quiet = {
                    [&] { ysp_vboxebf3_set_agcenable(e.get(), 0); },
                    [&] { e->edra->bankfeat->flags = YSP_BANKFEAT_SILENCE; },
                    [&] { cfg->agce_thresh = 1e30f; },
                };
                for (auto &q : quiet) {
                    // All three conditions are put back before q spoils one, so each pass shows
                    // that its single condition is enough to stop the step.
                    ysp_vboxebf3_set_agcenable(e.get(), 1);
                    e->edra->bankfeat->flags = 0;
                    cfg->agce_thresh = 0.1f;
                    q();
                    std::vector<ysp_complex_t> o2 = in;
                    ysp_vboxebf3_feed_agc2(e.get(), o2.data());
                    for (int k = 0; k < nbin; ++k) ASSERT_TRUE(o2[k].a == in[k].a && o2[k].b == in[k].b) << k;
                }
            }
    }
}

/* The comfort-noise phases: x = x * 1103515245 + 12345 mod 2^32 from 1,
 * the low 31 bits, times 2 pi / 2^31 in single precision. */
struct Lcg {
    // Unsigned arithmetic wraps, which supplies the mod 2^32. From 1 the first state is
    // 1103527590, already below 2^31, and its phase is about 3.2287. The sum must stay in single
    // precision, since the test compares results exactly.
    uint32_t x = 1;
    float phase()
    {
        x = x * 1103515245u + 12345u;
        return (float)(x & 0x7fffffffu) * 2.9258362e-9f;
    }
};

TEST(Vboxebf3Output, ComfortNoiseFollowsTheSeededDraws)
{
    struct Band {
        const char *s, *e;
        int first, end; // bins drawn: [first, end)
    };
    // At 16 kHz and 512 points a bin is 31.25 Hz wide, so 1000 and 3000 Hz become bins 32 and 96.
    // The limits 0 and 20000 are pulled in to 1 and 256, which keeps the first and last bins free
    // of noise.
    for (Band band : {Band{"0", "8000", 1, 256}, Band{"1000", "3000", 32, 96}, Band{"0", "20000", 1, 256}}) {
        SCOPED_TRACE(std::string(band.s) + " .. " + band.e);
        EngineCfg c = base();
        c.set("use_cnon", 3).set("sym", 0.25).set("cnon_clip_s", band.s).set("cnon_clip_e", band.e);
        Rig r = rig(c);
        ASSERT_TRUE(r.e);
        ysp_vboxebf3_t *e = r.e.get();
        const int nbin = e->nbin;
        float *mask = e->edra->bin_gain;
        std::mt19937 rng(2);
        // Goes above 1 so that some bins have a squared mask of 1 or more and must receive no
        // noise.
        std::uniform_real_distribution<float> u(0.0f, 1.2f);
        for (int k = 0; k < nbin; ++k) mask[k] = u(rng);
        const std::vector<ysp_complex_t> in = random_spectrum(nbin, 9, 0.1f);

        // Takes the generator by reference, so successive calls continue the sequence as
        // successive hops do.
        auto expect = [&](Lcg &lcg) {
            std::vector<ysp_complex_t> x = in;
            for (int k = band.first; k < band.end; ++k) {
                // The phase is drawn before the mask is looked at, so a bin that gets no noise
                // still uses up a draw. With a mask of 0.6, g is 0.36 and the noise amplitude (1 -
                // 0.36) * 0.25 = 0.16.
                const float phi = lcg.phase();
                const float g = mask[k] * mask[k];
                if (g < 1.0f) {
                    const float w = (1.0f - g) * 0.25f;
                    x[k].a += w * cosf(phi);
                    x[k].b += w * sinf(phi);
                }
            }
            return x;
        };
        auto same = [&](const std::vector<ysp_complex_t> &a, const std::vector<ysp_complex_t> &b) {
            for (int k = 0; k < nbin; ++k)
                if (a[k].a != b[k].a || a[k].b != b[k].b) return false;
            return true;
        };
        Lcg lcg;
        std::vector<ysp_complex_t> o1 = in, o2 = in;
        ysp_vboxebf3_feed_cnon(e, o1.data());
        EXPECT_TRUE(same(o1, expect(lcg))) << "first hop";
        ysp_vboxebf3_feed_cnon(e, o2.data());
        EXPECT_TRUE(same(o2, expect(lcg))) << "second hop continues the sequence";

        // A mask of 1 adds nothing but takes its draws.
        std::vector<float> keep(mask, mask + nbin);
        std::fill(mask, mask + nbin, 1.0f);
        std::vector<ysp_complex_t> o3 = in;
        ysp_vboxebf3_feed_cnon(e, o3.data());
        EXPECT_TRUE(same(o3, in));
        // Moves the reference generator on by one hop, one draw per bin of the band, for instance
        // 64 draws for bins 32 to 95.
        for (int k = band.first; k < band.end; ++k) lcg.phase();
        std::copy(keep.begin(), keep.end(), mask);
        std::vector<ysp_complex_t> o4 = in;
        ysp_vboxebf3_feed_cnon(e, o4.data());
        EXPECT_TRUE(same(o4, expect(lcg))) << "after the unit mask";

        ysp_vboxebf3_reset(e);
        // Reset also restores bin_gain, so the mask has to be written again before the first hop
        // can be reproduced.
        for (int k = 0; k < nbin; ++k) mask[k] = keep[k];
        std::vector<ysp_complex_t> o5 = in;
        ysp_vboxebf3_feed_cnon(e, o5.data());
        EXPECT_TRUE(same(o5, o1)) << "reset restarts the sequence";
    }
}

/* The closed form in double, with M, T and K in single precision. */
double limit(double x, float max_out, float thresh)
{
    // For max_out 32700 and thresh 0.9 the bend T lies at 29430 on the sample scale and K at 3270.
    // Input up to T passes unchanged; above it the output approaches T + K = M, so it tends to
    // 32700. An input of 32700 comes out at about 29741.
    const float M = (float)(int)max_out / 32768.0f, T = M * thresh, K = (1.0f - thresh) * M;
    const double u = x / 32768.0;
    if (u > T) return 32768.0 * (T + (1.0 - exp(T - u)) * K);
    if (u < -T) return 32768.0 * (-T + (exp(u + T) - 1.0) * K);
    return x;
}

// Pins the two configuration values first, because 29430 and 32700 below are derived from them.
TEST(Vboxebf3Output, LimiterFollowsItsClosedForm)
{
    Rig r = rig(base());
    ASSERT_TRUE(r.e);
    ASSERT_EQ(r.cfg->max_out, 32700.0f);
    ASSERT_EQ(r.cfg->limiter_thresh, 0.9f);
    std::vector<float> x;
    for (double v = -200000; v <= 200000; v += 97.5) x.push_back((float)v);
    // Adds the bend itself, a point just past it and huge values, which the 97.5 step of the sweep
    // does not reach.
    for (float v : {29430.0f, -29430.0f, 29431.0f, 1e9f, -1e9f}) x.push_back(v);
    std::vector<float> y = x;
    ysp_vboxebf3_limiter(r.e.get(), y.data(), (int)y.size());
    for (size_t i = 0; i < x.size(); ++i) {
        const double want = limit(x[i], 32700.0f, 0.9f);
        EXPECT_NEAR(y[i], want, 1e-6 * fabs(want) + 1e-3) << x[i];
        if (fabs(x[i]) <= 29430.0f) {
            EXPECT_EQ(y[i], x[i]);
        }
        // Rounded to the nearest integer, as for 16-bit output, the magnitude must not exceed
        // max_out, even for an input of 1e9.
        EXPECT_LE(fabs(floor(y[i] + 0.5)), 32700.0) << x[i];
    }
    // Continuous at +-T.
    const float T = (float)32700 / 32768.0f * 0.9f;
    for (double s : {1.0, -1.0}) {
        // The two points lie about 0.003 to either side of the bend, wide enough to stay distinct
        // as floats, whose spacing is about 0.002 there. The slope drops from 1 to about 0.1 at
        // this point, but the value must not jump.
        float below = (float)(s * T * 32768.0 * (1 - 1e-7)), above = (float)(s * T * 32768.0 * (1 + 1e-7));
        float a[2] = {below, above};
        ysp_vboxebf3_limiter(r.e.get(), a, 2);
        EXPECT_NEAR(a[0], a[1], 0.02);
    }
}

// One hop of a block-scaling sequence: what is fed and the factor expected for it.
struct BsHop {
    float peak;      // of the hop fed
    float scale;     // the factor it gets (the constant part)
    bool mic_sil = false;
};

TEST(Vboxebf3Output, BlockScalingSequences)
{
    // After the hold the factor grows by 1.1 per hop, from 0.5 to 0.55 and then 0.605.
    const float k55 = 0.5f * 1.1f, k605 = k55 * 1.1f;
    // A peak of 65400 against the limit of 32700 gives 0.5, which lasts four more hops before
    // recovery starts. In the second table 54500 would need just 0.6, so 0.5 stays, but the hold
    // starts over. In the last one 0.997 * 1.1 would exceed 1 and is capped.
    const std::vector<std::pair<const char *, std::vector<BsHop>>> tables = {
        {"overload, hold, recovery",
         {{65400, 0.5f}, {100, 0.5f}, {100, 0.5f}, {100, 0.5f}, {100, 0.5f}, {100, k55}, {100, k605}}},
        {"a milder second overload keeps the smaller factor",
         {{65400, 0.5f}, {54500, 0.5f}, {100, 0.5f}, {100, 0.5f}, {100, 0.5f}, {100, 0.5f}, {100, k55}}},
        {"silent microphones pass everything and restart",
         {{65400, 0.5f}, {65400, 1.0f, true}, {100, 1.0f}, {40000, 32700.0f / 40000.0f}}},
        {"recovery is capped at 1",
         {{32800, 32700.0f / 32800.0f}, {1, 32700.0f / 32800.0f}, {1, 32700.0f / 32800.0f},
          {1, 32700.0f / 32800.0f}, {1, 32700.0f / 32800.0f}, {1, 1.0f}, {1, 1.0f}}},
    };
    for (int win = 0; win < 2; ++win)
        for (const auto &t : tables) {
            SCOPED_TRACE(std::string(t.first) + (win ? ", cross-fade" : ""));
            EngineCfg c = base();
            c.set("use_limiter", 0).set("use_bs_win", win);
            Rig r = rig(c);
            ASSERT_TRUE(r.e);
            ysp_vboxebf3_t *e = r.e.get();
            const int n = e->hop;
            // Mirrors the factor of the previous hop, where the cross-fade has to begin.
            float last = 1.0f;
            for (size_t h = 0; h < t.second.size(); ++h) {
                const BsHop &bh = t.second[h];
                e->mic_sil = bh.mic_sil;
                std::vector<float> x(n);
                // The peak sits at sample 85 of 256, an odd index, so it is negative and is found
                // only if magnitudes are compared. It also lies in the first half, where the
                // cross-fade applies.
                for (int i = 0; i < n; ++i) x[i] = (i == n / 3 ? bh.peak : bh.peak * 0.25f) * (i % 2 ? -1 : 1);
                std::vector<float> y = x;
                ysp_vboxebf3_control_bs(e, y.data(), n);
                for (int i = 0; i < n; ++i) {
                    float f = bh.scale;
                    // With the cross-fade on, the first half of the hop moves from the old factor
                    // to the new one by the window, and the second half uses the new factor alone.
                    // A silent hop passes without any fade.
                    if (win && !bh.mic_sil && i < n / 2)
                        f = e->bs_window[i] * bh.scale + last * (1.0f - e->bs_window[i]);
                    ASSERT_NEAR(y[i], x[i] * f, 1e-6 * fabs(x[i]) + 1e-9) << "hop " << h << " sample " << i;
                }
                // A silent hop leaves this untouched, so in the third table the hop after the
                // silence still fades from 0.5 up to 1.0.
                if (!bh.mic_sil) last = bh.scale;
            }
        }
}

// Guards the audio path against heap use. Buffers are created before the count is taken, so that
// only the four steps are measured.
TEST(Vboxebf3Output, StepsAllocateNothing)
{
    if (!alloc_count_works()) GTEST_SKIP() << "allocations are not counted under the sanitizers";
    EngineCfg c = base();
    c.set("use_agcmean", 1).set("agcmdl_fn", agc_model()).set("use_cnon", 1).set("use_bs_win", 1);
    Rig r = rig(c);
    ASSERT_TRUE(r.e);
    ysp_vboxebf3_t *e = r.e.get();
    std::vector<ysp_complex_t> x = random_spectrum(e->nbin, 4, 10.0f);
    std::vector<float> pcm(e->hop, 40000.0f);
    // Neither silence condition may be set, or gain and block scaling would return early and the
    // check would prove little. The 40000 samples likewise push the limiter onto its curved part.
    e->mic_sil = 0;
    e->edra->bankfeat->flags = 0;
    const long before = alloc_count();
    ysp_vboxebf3_feed_agc2(e, x.data());
    ysp_vboxebf3_feed_cnon(e, x.data());
    ysp_vboxebf3_limiter(e, pcm.data(), e->hop);
    ysp_vboxebf3_control_bs(e, pcm.data(), e->hop);
    EXPECT_EQ(alloc_count(), before);
}

} // namespace

} // namespace vboxebf3_test
