#include "ysp/engines/vboxebf4.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/ysp/engines/vboxebf4_fixture.h"

namespace vboxebf4_test {

namespace {

using namespace vb4test;

/* A configuration the engine refuses: the text over two microphones and
 * one reference, an override written after loading, and the diagnostic. */
struct Refusal {
    const char *what;
    std::function<ysptest::EngineCfg()> text;
    std::function<void(ysp_vboxebf4_cfg_t *)> override;
    const char *message;
    Model model = {};
};

TEST(Vboxebf4, CreationRefusesWhatItCannotRun)
{
    auto plain = [] { return base(2, 1); };
    auto none = [](ysp_vboxebf4_cfg_t *) {};
    const std::vector<Refusal> cases = {
        {"references past the derived channel count",
         [] {
             ysptest::EngineCfg c = base(4, 0);
             return c.list("sp_channel", {8, 9});
         },
         none, "sp_channel[0] = 8 outside 0 ... 5"},
        {"a microphone past the channels", plain, [](ysp_vboxebf4_cfg_t *c) { c->mic_channel[1] = 3; },
         "mic_channel[1] = 3 outside 0 ... 2"},
        {"a negative channel", plain, [](ysp_vboxebf4_cfg_t *c) { c->sp_channel[0] = -1; }, "sp_channel[0] = -1"},
        {"no microphones", plain, [](ysp_vboxebf4_cfg_t *c) { c->nmicchannel = 0; }, "0 microphones"},
        {"65 microphones", plain, [](ysp_vboxebf4_cfg_t *c) { c->nmicchannel = 65; }, "65 microphones"},
        {"11 references", plain, [](ysp_vboxebf4_cfg_t *c) { c->nspchannel = 11; }, "11 references"},
        {"no reference", plain, [](ysp_vboxebf4_cfg_t *c) { c->nspchannel = 0; }, "no reference channel"},
        {"more beamformer channels than microphones", plain, [](ysp_vboxebf4_cfg_t *c) { c->nbfchannel = 3; },
         "nbfchannel 3 outside 1 ... 2"},
        {"no beamformer channel", plain, [](ysp_vboxebf4_cfg_t *c) { c->nbfchannel = -1; }, "nbfchannel -1"},
        {"an odd frame", plain, [](ysp_vboxebf4_cfg_t *c) { c->wins = 511; }, "wins 511"},
        {"band features of another frame",
         [] { return base(2, 1).section("bankfeat", ysptest::EngineCfg().set("wins", 1024)); }, none,
         "bankfeat wins is 1024"},
        {"band features of another rate", plain, [](ysp_vboxebf4_cfg_t *c) { c->rate = 8000; },
         "bankfeat rate is 16000"},
        {"an echo filter of other outputs", plain, [](ysp_vboxebf4_cfg_t *c) { c->echo_rls.channel = 1; },
         "echo_rls channel is 1"},
        {"a beamformer of other microphones", plain, [](ysp_vboxebf4_cfg_t *c) { c->bf.nmic = 1; },
         "bf microphones is 1"},
        {"a suppressor of other bins", [] { return base(2, 1).set("use_jmmse", 1); },
         [](ysp_vboxebf4_cfg_t *c) { c->jmmse.step = 128; }, "jmmse step is 128"},
        {"an ssl2 of another frame", [] { ysptest::EngineCfg c = base(2, 1); return with_ssl(c, "ssl2", 2, 320); },
         none, "ssl2 wins is 320"},
        {"a maskssl of another frame",
         [] { ysptest::EngineCfg c = base(2, 1); return with_ssl(c, "maskssl", 2, 1024); }, none,
         "maskssl wins is 1024"},
        {"a maskssl2 of other microphones",
         [] { ysptest::EngineCfg c = base(2, 1); return with_ssl(c, "maskssl2", 3); }, none,
         "maskssl2 microphones is 3"},
        {"a deferred localiser is checked at creation",
         [] { ysptest::EngineCfg c = base(2, 1).set("use_ssl_delay", 1); return with_ssl(c, "ssl2", 3); }, none,
         "ssl2 microphones is 3"},
        {"an RLS filter that cannot be built", plain, [](ysp_vboxebf4_cfg_t *c) { c->echo_rls.taps = 0; },
         "RLS filter of bin 0 cannot be built"},
        {"a covariance estimator that cannot be built", plain, [](ysp_vboxebf4_cfg_t *c) { c->covm.ncov_hist = 0; },
         ""},
        {"an echo covariance estimator that cannot be built", [] { return base(2, 1).set("use_echocovm", 1); },
         [](ysp_vboxebf4_cfg_t *c) { c->echo_covm.ncov_hist = 0; }, ""},
    };
    for (const Refusal &r : cases) {
        SCOPED_TRACE(r.what);
        CfgPtr cfg = load(r.text(), Path::text, r.model);
        ASSERT_NE(cfg, nullptr);
        ysp_vboxebf4_cfg_t saved = *cfg;
        r.override(cfg.get());
        std::string out;
        EXPECT_EQ(engine(cfg.get(), &out), nullptr);
        EXPECT_NE(out.find(r.message), std::string::npos) << out;
        *cfg = saved; // the loader frees what it allocated
    }
}

TEST(Vboxebf4, ModelsOfAnotherInputWidthAreRefused)
{
    struct Case {
        ysptest::ModelFamily family;
        int width, width2;
        const char *message;
    };
    const std::vector<Case> cases = {
        {ysptest::ModelFamily::gainnet5, kFeatures + 1, kFeatures, "gainnet5 takes rows of 9"},
        {ysptest::ModelFamily::gainnet5, kFeatures, kFeatures - 2, "gainnet5 second chain"},
        {ysptest::ModelFamily::gainnet6, kFeatures, kFeatures + 3, "gainnet6 takes rows of 19"},
    };
    for (const Case &m : cases) {
        SCOPED_TRACE(m.message);
        ysptest::ConstModel cm;
        cm.family = m.family;
        cm.width = m.width;
        cm.width2 = m.width2;
        cm.bands = kBands;
        ysptest::EngineCfg c = base(2, 1);
        if (m.family == ysptest::ModelFamily::gainnet6) c.set("use_gainnet6", 1);
        c.set("mdl_fn", ysptest::write_temp_file("vb4_width.pack", ysptest::model_pack_bytes(ysptest::const_model_pack(cm))));
        CfgPtr cfg(ysp_vboxebf4_cfg_new(c.write("vb4_width.cfg").c_str()));
        ASSERT_NE(cfg, nullptr);
        std::string out;
        EXPECT_EQ(engine(cfg.get(), &out), nullptr);
        EXPECT_NE(out.find(m.message), std::string::npos) << out;
    }
}

/* Every field reset sets, for comparing an engine with itself. */
std::vector<double> state(const ysp_vboxebf4_t *e)
{
    std::vector<double> s = {(double)e->flags, (double)e->ref_count, (double)e->mic_count, e->pframe_value,
                             e->volume,        e->bs_scale,          e->bs_last,           (double)e->bs_hold,
                             (double)e->rand.state, (double)e->ssl.enable, (double)(e->ssl.ssl != nullptr),
                             (double)e->mic_fifo[0]->pos, (double)e->sp_fifo[0]->pos};
    for (int k = 0; k < e->nbin; ++k) s.push_back(e->window[k] + 3.0 * e->synth_window[k]);
    for (int k = 0; k < e->nbin; ++k) s.push_back(e->aec[0].bin_gain[k] + e->speech[k][0].a + e->noise[k][0].b);
    return s;
}

TEST(Vboxebf4, ResetAfterCreationChangesNothing)
{
    for (const char *kind : {"", "ssl2", "maskssl", "maskssl2"}) {
        SCOPED_TRACE(kind);
        ysptest::EngineCfg c = base(2, 1);
        if (*kind) with_ssl(c, kind, 2);
        CfgPtr cfg = load(c);
        ASSERT_NE(cfg, nullptr);
        EnginePtr e = engine(cfg.get());
        ASSERT_NE(e, nullptr);
        const std::vector<double> before = state(e.get());
        EXPECT_EQ(e->flags, (unsigned)(YSP_VBOXEBF4_SP_SIL | YSP_VBOXEBF4_MIC_SIL | YSP_VBOXEBF4_AGC |
                                       YSP_VBOXEBF4_ECHO | YSP_VBOXEBF4_DENOISE));
        EXPECT_EQ(e->ssl.enable, *kind ? 1 : 0);
        EXPECT_EQ(e->volume, 1.0f);
        EXPECT_EQ(e->bs_scale, 1.0f);
        EXPECT_EQ(e->naec, 2);
        EXPECT_NE(e->covm, nullptr);
        EXPECT_EQ(e->echo_covm, nullptr);
        ASSERT_EQ(ysp_vboxebf4_reset(e.get()), 0);
        EXPECT_EQ(state(e.get()), before);
    }
}

TEST(Vboxebf4, DeferredLocaliserArrivesWithItsBit)
{
    for (const char *kind : {"ssl2", "maskssl", "maskssl2"}) {
        SCOPED_TRACE(kind);
        ysptest::EngineCfg c = base(2, 1).set("use_ssl_delay", 1);
        with_ssl(c, kind, 2);
        CfgPtr cfg = load(c);
        ASSERT_NE(cfg, nullptr);
        EnginePtr e = engine(cfg.get());
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->ssl.ssl, nullptr);
        EXPECT_EQ(e->ssl.enable, 0);
        ASSERT_EQ(ysp_vboxebf4_ssl_delay_new(e.get()), 0);
        EXPECT_NE(e->ssl.ssl, nullptr);
        EXPECT_EQ(e->ssl.enable, 1);
        // A second call replaces the first (LSan sees no leak).
        ASSERT_EQ(ysp_vboxebf4_ssl_delay_new(e.get()), 0);
        ysp_vboxebf4_reset(e.get());
        EXPECT_EQ(e->ssl.enable, 1);
    }
    CfgPtr cfg = load(base(2, 1).set("use_ssl_delay", 1));
    EnginePtr e = engine(cfg.get());
    testing::internal::CaptureStdout();
    EXPECT_EQ(ysp_vboxebf4_ssl_delay_new(e.get()), -1);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("no localiser"), std::string::npos);
}

TEST(Vboxebf4, Ssl2WithoutOnlineWindowsWarnsAndRuns)
{
    ysptest::EngineCfg c = base(2, 1);
    with_ssl(c, "ssl2", 2);
    CfgPtr cfg = load(c);
    ASSERT_NE(cfg, nullptr);
    cfg->ssl2.use_online = 0;
    std::string out;
    EnginePtr e = engine(cfg.get(), &out);
    EXPECT_NE(e, nullptr);
    EXPECT_NE(out.find("without use_online"), std::string::npos) << out;
}

TEST(Vboxebf4, EnablesTakeTheLowestBit)
{
    CfgPtr cfg = load(base(2, 1));
    EnginePtr e = engine(cfg.get());
    ASSERT_NE(e, nullptr);
    using Set = int (*)(ysp_vboxebf4_t *, int);
    const std::vector<std::pair<Set, unsigned>> setters = {{ysp_vboxebf4_set_agcenable, YSP_VBOXEBF4_AGC},
                                                           {ysp_vboxebf4_set_echoenable, YSP_VBOXEBF4_ECHO},
                                                           {ysp_vboxebf4_set_denoiseenable, YSP_VBOXEBF4_DENOISE}};
    for (const auto &[set, bit] : setters) {
        const unsigned others = e->flags & ~bit;
        set(e.get(), 2);
        EXPECT_EQ(e->flags, others);
        set(e.get(), 3);
        EXPECT_EQ(e->flags, others | bit);
    }
}

} // namespace

} // namespace vboxebf4_test
