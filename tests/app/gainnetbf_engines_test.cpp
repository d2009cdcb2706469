#include <gtest/gtest.h>
#include <math.h>

#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "app/gainnetbf.h"
#include "tests/app/gainnetbf_hub.h"
#include "tests/app/mix_fixture.h"
#include "tests/support/engine_cfg.h"
#include "tests/support/engine_models.h"
#include "tests/support/model_pack.h"
#include "tests/support/pack_writer.h"
#include "tests/support/py_oracle.h"
#include "tests/support/scene.h"
#include "tests/ysp/engines/gainnet_bf4_fixture.h"
#include "tests/ysp/engines/gainnet_bf6_fixture.h"

namespace gainnetbf_engines_test {

/* The gain-net adapter running bf3 and bf4: loading their configurations,
 * the adapter's controls over a fake engine, the energy gate against a
 * model of its rule, and the real engines on short scenes. */
namespace {

using gainnettest::Hub;
using mixtest::cfg_file;
using ysptest::EngineCfg;
using ysptest::ModelFamily;

/* ---- engine configurations from the engine kit ---- */

/* bf3: 1024-point frames, 16 bands (25 features), a covariance beam of
 * two microphones. */
EngineCfg bf3_text()
{
    return EngineCfg()
        .set("wins", 1024)
        .set("channel", 2)
        .section("bankfeat", EngineCfg().set("nb_bands", 16).set("nb_delta_ceps", 4))
        .section("bf", EngineCfg().set("use_mvdr", 1).set("use_eig_ovec", 1).set("eye", 1e-4).mics(
                           ysp_test::ring(2, 0.03)))
        .section("covm", EngineCfg().set("use_scov", 1).set("use_covhist", 0));
}

std::string bf3_model() { return ysptest::model_pack_bytes(ysptest::const_model_pack({ModelFamily::gainnet7, 25, 0, 16, 0.9f})); }

std::string bf4_model()
{
    ysptest::ConstModel c;
    c.family = ModelFamily::gainnet5;
    c.width = c.width2 = bf4test::kFeatures;
    c.bands = bf4test::kBands;
    c.g = 1.0f;
    return ysptest::model_pack_bytes(ysptest::const_model_pack(c));
}

std::string bf6_model() { return ysptest::model_pack_bytes(ysptest::const_model_pack({ModelFamily::gainnet2, 80, 0, 18, 0.5f})); }

/* bf4: two microphones 5 cm apart, no reference, steered to 60 degrees
 * over 45; with_ssl adds a localiser whose construction use_ssl_delay
 * defers. */
EngineCfg bf4_text(bool with_ssl = false, int use_ssl_delay = 0)
{
    EngineCfg c = bf4test::base(2, 0, bf4test::line(2, 0.05));
    if (with_ssl) {
        c.set("use_maskssl2", 1).set("use_ssl_delay", use_ssl_delay);
        c.section("maskssl2", EngineCfg().set("online_frame", 20).set("online_frame_step", 10).section(
                                  "maskaspec", EngineCfg().set("use_maskgcc", 1).mics(bf4test::line(2, 0.05))));
    }
    return c;
}

EngineCfg bf6_text()
{
    return bf6test::base(bf6test::circle(4, 0.03), "use_dsspec", EngineCfg(), false);
}

enum class Path { text, pack };

/* The engine file: the text with its model named as a file of its own, or
 * a pack holding both. */
std::string engine_file(EngineCfg c, Path p, const std::string &model)
{
    static int serial = 0;
    const std::string tag = "gnad_" + std::to_string(serial++);
    if (p == Path::text) {
        c.set("mdl_fn", ysptest::write_temp_file(tag + "_mdl.pack", model));
        return c.write(tag + ".cfg");
    }
    c.set("mdl_fn", "mdl.bin");
    return c.pack(tag + ".pack", {{"mdl.bin", model}});
}

/* An adapter configuration over cfg_fn, deleted at scope end. */
struct Cfg {
    jrn_gainnetbf_cfg_t *cfg;
    Cfg(const std::string &cfg_fn, const std::string &text)
        : cfg(jrn_gainnetbf_cfg_new(cfg_file("cfg_fn=\"" + cfg_fn + "\"; " + text).c_str()))
    {
    }
    ~Cfg() { jrn_gainnetbf_cfg_delete(cfg); }
    Cfg(const Cfg &) = delete;
    Cfg &operator=(const Cfg &) = delete;
};

std::string said_by(const std::function<void()> &f)
{
    testing::internal::CaptureStdout();
    f();
    return testing::internal::GetCapturedStdout();
}

/* ---- loading ---- */

TEST(GainnetbfEngineCfg, LoadsEachSelectedEngineThroughItsOwnLoaderAndDeleter)
{
    struct Case {
        const char *selection;
        int slot; /* 3, 4 or 6 */
    } cases[] = {{"use_gainnet_bf3=1;", 3}, {"use_gainnet_bf4=1;", 4}, {"use_gainnet_bf6=1;", 6}};
    for (const Case &k : cases)
        for (Path p : {Path::text, Path::pack}) {
            SCOPED_TRACE(std::string(k.selection) + (p == Path::pack ? " pack" : " text"));
            const std::string fn = k.slot == 3   ? engine_file(bf3_text(), p, bf3_model())
                                   : k.slot == 4 ? engine_file(bf4_text(), p, bf4_model())
                                                 : engine_file(bf6_text(), p, bf6_model());
            Cfg c(fn, std::string(k.selection) + (p == Path::pack ? "use_bin=1;" : ""));
            ASSERT_NE(c.cfg, nullptr);
            const jrn_gainnetbf_cfg_t &g = *c.cfg;
            EXPECT_EQ(g.gainnet_bf3_cfg != nullptr, k.slot == 3);
            EXPECT_EQ(g.gainnet_bf4_cfg != nullptr, k.slot == 4);
            EXPECT_EQ(g.gainnet_bf6_cfg != nullptr, k.slot == 6);
            EXPECT_EQ(g.mix_speech_cfg, nullptr);
            EXPECT_EQ(std::vector<int>(g.skip_channels, g.skip_channels + g.n_skip_channels),
                      std::vector<int>({4, 5, 6, 7, 9}));
            /* The record knows its loader: the deleter that clean picks
             * must match it, which LeakSanitizer checks. */
            const bool from_pack = k.slot == 3   ? g.gainnet_bf3_cfg->mbin_cfg != nullptr
                                   : k.slot == 4 ? g.gainnet_bf4_cfg->mbin_cfg != nullptr
                                                 : g.gainnet_bf6_cfg->mbin_cfg != nullptr;
            EXPECT_EQ(from_pack, p == Path::pack);
            if (k.slot == 6) {
                /* bf6 loads but cannot run. */
                const std::string said = said_by([&] { EXPECT_EQ(jrn_gainnetbf_new(c.cfg), nullptr); });
                EXPECT_NE(said.find("gainnet_bf6 cannot be created"), std::string::npos) << said;
            }
        }
}

TEST(GainnetbfEngineCfg, SeveralSelectionsLoadFromOneFileAndAFailedOneStaysEmpty)
{
    /* One text read as a bf3 and as a mixer configuration. */
    EngineCfg both = bf3_text();
    both.list("mic_scale", {1.5});
    const std::string fn = engine_file(both, Path::text, bf3_model());
    {
        Cfg c(fn, "use_gainnet_bf3=1; use_mix_speech=1;");
        ASSERT_NE(c.cfg, nullptr);
        ASSERT_NE(c.cfg->gainnet_bf3_cfg, nullptr);
        ASSERT_NE(c.cfg->mix_speech_cfg, nullptr);
        EXPECT_EQ(c.cfg->gainnet_bf3_cfg->channel, 2);
        EXPECT_EQ(c.cfg->mix_speech_cfg->wins, 1024);
    }
    /* bf4 cannot load a gainnet7 model as its gainnet5: its slot stays
     * empty while bf3 loads, and the adapter refuses to run bf4. */
    {
        Cfg c(fn, "use_gainnet_bf3=1; use_gainnet_bf4=1;");
        ASSERT_NE(c.cfg, nullptr);
        EXPECT_NE(c.cfg->gainnet_bf3_cfg, nullptr);
        ASSERT_EQ(c.cfg->gainnet_bf4_cfg, nullptr);
        c.cfg->use_gainnet_bf3 = 0;
        const std::string said = said_by([&] { EXPECT_EQ(jrn_gainnetbf_new(c.cfg), nullptr); });
        EXPECT_NE(said.find("gainnet_bf4 cfg missing"), std::string::npos) << said;
    }
    /* Every selected load failing fails the whole configuration. */
    Cfg none(fn, "use_gainnet_bf4=1; use_gainnet_bf=1;");
    EXPECT_EQ(none.cfg, nullptr);
}

/* ---- a fake engine ---- */

/* What the fake saw, in order. */
struct FakeLog {
    std::vector<std::string> calls;
    float theta = -2, phi = -2;
    int theta_range = -2;
    int use_ssl_delay = -2;
    int hop = 160;
    bool refuse = false;
};
FakeLog fake;

struct FakeEngine {
    jrn_gainnetbf_t *a = nullptr;
    int kind;
};

void *fake_create(jrn_gainnetbf_cfg_t *cfg, int kind)
{
    fake.calls.push_back("create");
    if (kind == JRN_GAINNETBF_BF4)
        fake.use_ssl_delay = cfg->gainnet_bf4_cfg->use_ssl_delay;
    return fake.refuse ? nullptr : new FakeEngine{nullptr, kind};
}

/* One hop of a ramp each feed that brings data, as the engines emit. */
int fake_feed(void *e, const short *data, int frames, int is_end)
{
    auto *f = (FakeEngine *)e;
    fake.calls.push_back(is_end ? "end" : "feed " + std::to_string(frames));
    if (!data || frames <= 0)
        return 0;
    std::vector<short> hop(fake.hop);
    for (int i = 0; i < fake.hop; ++i)
        hop[i] = (short)(i + 1);
    (f->kind == JRN_GAINNETBF_BF3 ? jrn_gainnetbf3_on_data : jrn_gainnetbf4_on_data)(f->a, hop.data(), fake.hop);
    return 0;
}

int fake_destroy(void *e)
{
    delete (FakeEngine *)e;
    return 0;
}

int fake_set_notify(void *e, jrn_gainnetbf_t *a)
{
    ((FakeEngine *)e)->a = a;
    return 0;
}

/* Records the direction values start finds in the bf4 configuration. */
int fake_start(void *e)
{
    const ysp_gainnet_bf4_cfg_t *c = ((FakeEngine *)e)->a->cfg->gainnet_bf4_cfg;
    fake.calls.push_back("start");
    fake.theta = c->theta;
    fake.phi = c->phi;
    fake.theta_range = c->theta_range;
    return 0;
}

int fake_ssl_delay_new(void *)
{
    fake.calls.push_back("ssl_delay_new");
    return 0;
}

const jrn_gainnetbf_engine_ops_t kFake[2] = {
    {[](jrn_gainnetbf_cfg_t *c) { return fake_create(c, JRN_GAINNETBF_BF3); }, fake_destroy, fake_set_notify, nullptr,
     fake_feed, nullptr},
    {[](jrn_gainnetbf_cfg_t *c) { return fake_create(c, JRN_GAINNETBF_BF4); }, fake_destroy, fake_set_notify,
     fake_start, fake_feed, fake_ssl_delay_new},
};

/* Swaps the fakes into the operation table for the scope. */
struct FakeEngines {
    FakeEngines()
    {
        fake = FakeLog();
        jrn_gainnetbf_engine_ops[JRN_GAINNETBF_BF3] = kFake[0];
        jrn_gainnetbf_engine_ops[JRN_GAINNETBF_BF4] = kFake[1];
    }
    ~FakeEngines()
    {
        for (int i = 0; i <= JRN_GAINNETBF_MIX_SPEECH; ++i)
            jrn_gainnetbf_engine_ops[i] = jrn_gainnetbf_engine_ops_real[i];
    }
};


/* A configuration, an adapter on it (started unless asked not to), the
 * hub's side. */
struct Rig {
    Cfg cfg;
    jrn_gainnetbf_t *a = nullptr;
    Hub hub;
    Rig(const std::string &cfg_fn, const std::string &text, bool start = true) : cfg(cfg_fn, text)
    {
        if (cfg.cfg)
            a = jrn_gainnetbf_new(cfg.cfg);
        if (a) {
            jrn_gainnetbf_set_notify(a, &hub, Hub::on_audio);
            if (start)
                jrn_gainnetbf_start(a);
        }
    }
    ~Rig() { jrn_gainnetbf_delete(a); }
    void feed(std::vector<short> block, int is_end = 0)
    {
        ASSERT_EQ(jrn_gainnetbf_feed(a, (char *)block.data(), (int)block.size() * 2, is_end), 0);
    }
};

const std::string &bf3_fn()
{
    static const std::string fn = engine_file(bf3_text(), Path::text, bf3_model());
    return fn;
}

/* bf4 files by the use_ssl_delay switch they hold. */
const std::string &bf4_fn(int file_delay = 0)
{
    static const std::string fn[2] = {engine_file(bf4_text(true, 0), Path::text, bf4_model()),
                                      engine_file(bf4_text(true, 1), Path::text, bf4_model())};
    return fn[file_delay];
}

TEST(GainnetbfFake, StartWritesOnlyTheNonNegativeDirectionsBeforeStartingBf4)
{
    FakeEngines fe;
    /* The file steers to 60 over 45, phi 0. */
    struct Case {
        const char *text;
        float theta, phi;
        int range;
    } cases[] = {
        {"", 90.0f, 0.0f, 5},
        {"theta=-1; phi=-1; theta_range=-1;", 60.0f, 0.0f, 45},
        {"theta=-0.5; phi=12.5; theta_range=0;", 60.0f, 12.5f, 0},
        {"theta=0; theta_range=-7;", 0.0f, 0.0f, 45},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.text);
        fake = FakeLog();
        Rig r(bf4_fn(), std::string("use_gainnet_bf4=1; use_manual=1; ") + k.text);
        ASSERT_NE(r.a, nullptr);
        EXPECT_EQ(fake.calls, std::vector<std::string>({"create", "start"}));
        EXPECT_EQ(fake.theta, k.theta);
        EXPECT_EQ(fake.phi, k.phi);
        EXPECT_EQ(fake.theta_range, k.range);
    }
    /* bf3 has no start. */
    fake = FakeLog();
    Rig r3(bf3_fn(), "use_gainnet_bf3=1; use_manual=1;");
    ASSERT_NE(r3.a, nullptr);
    EXPECT_EQ(fake.calls, std::vector<std::string>({"create"}));
}

TEST(GainnetbfFake, UseSslDelayTakesItsLowestBitBeforeTheEngineIsBuilt)
{
    FakeEngines fe;
    struct Case {
        int file;
        const char *text;
        int want;
    } cases[] = {
        {1, "", 1}, {0, "", 0}, {1, "use_ssl_delay=-1;", 1}, {1, "use_ssl_delay=2;", 0},
        {0, "use_ssl_delay=3;", 1}, {0, "use_ssl_delay=1;", 1}, {1, "use_ssl_delay=0;", 0},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(std::to_string(k.file) + " " + k.text);
        fake = FakeLog();
        Rig r(bf4_fn(k.file), std::string("use_gainnet_bf4=1; use_manual=1; ") + k.text);
        ASSERT_NE(r.a, nullptr);
        EXPECT_EQ(fake.use_ssl_delay, k.want);
        EXPECT_EQ((int)r.cfg.cfg->gainnet_bf4_cfg->use_ssl_delay, k.want);
    }
}

TEST(GainnetbfFake, TheDeferredLocaliserIsAskedForOnceBeforeTheFirstFeed)
{
    FakeEngines fe;
    for (int delay : {1, 0}) {
        SCOPED_TRACE(delay);
        fake = FakeLog();
        Rig r(bf4_fn(), "use_gainnet_bf4=1; use_manual=1; use_ssl_delay=" + std::to_string(delay) + ";");
        ASSERT_NE(r.a, nullptr);
        for (int i = 0; i < 3; ++i)
            r.feed(std::vector<short>(2 * 160));
        r.feed({}, 1);
        std::vector<std::string> want = {"create", "start", "feed 160", "feed 160", "feed 160", "end"};
        if (delay)
            want.insert(want.begin() + 2, "ssl_delay_new");
        EXPECT_EQ(fake.calls, want);
    }
}

TEST(GainnetbfFake, Bf4OutputGoesOnWholeOrReblocked)
{
    FakeEngines fe;
    struct Case {
        const char *text;
        int hop, feeds;
        std::vector<int> calls; /* bytes of each hub call */
        int left;               /* bytes held after */
    } cases[] = {
        {"", 160, 3, {320, 320, 320}, 0},
        /* The first block on the thirteenth output, 64 bytes kept. */
        {"use_cachebuf=1; cache_len=4096;", 160, 13, {4096}, 64},
        {"use_cachebuf=1; cache_len=4096;", 160, 12, {}, 3840},
        /* Blocks shorter than one output all go out at once. */
        {"use_cachebuf=1; cache_len=100;", 160, 1, {100, 100, 100}, 20},
        {"use_cachebuf=1; cache_len=100;", 160, 2, {100, 100, 100, 100, 100, 100}, 40},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(std::string(k.text) + " feeds " + std::to_string(k.feeds));
        fake = FakeLog();
        fake.hop = k.hop;
        Rig r(bf4_fn(), std::string("use_gainnet_bf4=1; use_manual=1; ") + k.text);
        ASSERT_NE(r.a, nullptr);
        for (int i = 0; i < k.feeds; ++i)
            r.feed(std::vector<short>(2 * 160));
        EXPECT_EQ(r.hub.calls, k.calls);
        EXPECT_EQ(r.a->out_buf->pos, k.left);
        /* What came out is the start of the ramps emitted, in order. */
        for (size_t i = 0; i < r.hub.pcm.size(); ++i)
            ASSERT_EQ(r.hub.pcm[i], (short)(i % k.hop + 1)) << i;
    }
}

TEST(GainnetbfFake, CreationFailsForARefusedEngineOrAnEmptyGateSegment)
{
    FakeEngines fe;
    fake.refuse = true;
    EXPECT_EQ(Rig(bf3_fn(), "use_gainnet_bf3=1; use_manual=1;").a, nullptr);
    EXPECT_EQ(Rig(bf4_fn(), "use_gainnet_bf4=1; use_manual=1;").a, nullptr);
    fake.refuse = false;
    struct Case {
        const char *text;
        bool runs;
    } cases[] = {
        {"use_min_sil=1; energy_thr_time=0;", false},
        {"use_min_sil=1; energy_thr_time=-4;", false},
        {"use_min_sil=1; energy_thr_time=2000000000;", false},
        {"use_min_sil=1; energy_thr_time=1;", true},
        {"use_min_sil=0; energy_thr_time=0;", true}, /* no gate, nothing to refuse */
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.text);
        std::string said;
        said = said_by([&] {
            Rig r(bf3_fn(), std::string("use_gainnet_bf3=1; use_manual=1; ") + k.text);
            EXPECT_EQ(r.a != nullptr, k.runs);
        });
        EXPECT_EQ(said.find("energy_thr_time") != std::string::npos, !k.runs) << said;
    }
}

TEST(GainnetbfFake, DirectionResultsAreDropped)
{
    FakeEngines fe;
    Rig r(bf4_fn(), "use_gainnet_bf4=1; use_manual=1;");
    ASSERT_NE(r.a, nullptr);
    ysp_ssl_extp_t items[2] = {};
    jrn_gainnetbf_on_ssl(r.a, items, 2, 0, 500);
    jrn_gainnetbf4_on_ssl(r.a, items, 2, 0.0f, 0.5f);
    jrn_gainnetbf_on_ssl(r.a, nullptr, 0, 0, 0);
    EXPECT_TRUE(r.hub.calls.empty());
    EXPECT_EQ(r.a->out_buf->pos, 0);
}

/* ---- the energy gate ---- */

/* A segment-by-segment case the rule settles by hand: q quiet (mean square
 * 2500), L loud (10^6), T exactly at the threshold (10^4, not quiet). */
TEST(GainnetbfGate, QuietSegmentsPassUpToTheCountThenZerosAndAnyOtherResets)
{
    FakeEngines fe;
    struct Case {
        int count;
        std::string segs, want; /* '0' a zeroed segment */
    } cases[] = {
        {2, "qqqqqLqqq", "qq000Lqq0"},
        {2, "qqTqqqTq", "qqTqq0Tq"},
        {0, "qqLq", "00L0"},
        {5, "qqqqqqq", "qqqqq00"},
    };
    for (const Case &k : cases)
        for (int time : {1, 4}) {
            SCOPED_TRACE(k.segs + " count " + std::to_string(k.count) + " time " + std::to_string(time));
            fake = FakeLog();
            Rig r(bf3_fn(), "use_gainnet_bf3=1; use_manual=1; skip_channels=[0]; use_min_sil=1; energy_thr=10000; "
                            "energy_thr_count=" +
                                std::to_string(k.count) + "; energy_thr_time=" + std::to_string(time) + ";");
            ASSERT_NE(r.a, nullptr);
            const int seg = 16 * time;
            auto level = [](char c) { return c == 'q' ? 50 : c == 'L' ? 1000 : c == 'T' ? 100 : 0; };
            std::vector<short> ch0;
            for (char c : k.segs + "q") /* one more: the walk leaves the last segment */
                for (int i = 0; i < seg; ++i)
                    ch0.push_back((short)(i % 2 ? level(c) : -level(c)));
            /* Captured channel 1 is the compacted channel 0; channel 0 is
             * dropped, as is what the engine makes. */
            std::vector<short> block;
            for (short s : ch0) {
                block.push_back(7777);
                block.push_back(s);
                block.push_back(-7777);
            }
            r.feed(block);
            ASSERT_EQ(r.hub.pcm.size(), k.want.size() * seg);
            for (size_t j = 0; j < k.want.size(); ++j)
                for (int i = 0; i < seg; ++i) {
                    const short s = ch0[j * seg + i];
                    ASSERT_EQ(r.hub.pcm[j * seg + i], k.want[j] == '0' ? 0 : s) << j << " " << i;
                }
            EXPECT_EQ(r.a->gate_in->pos, seg * 2);
        }
}

/* 30 s of quiet, loud and threshold stretches of random lengths, fed in
 * blocks of random sizes: the hub gets the model's gate of channel 0, every
 * input sample once (as itself or as zero), all but less than two
 * segments. */
TEST(GainnetbfGate, MatchesTheModelOverALongInput)
{
    FakeEngines fe;
    std::mt19937 rng(11);
    const int n = 30 * 16000;
    std::vector<short> ch0;
    while ((int)ch0.size() < n) {
        const int kind = (int)(rng() % 3), len = 50 + (int)(rng() % 3000);
        std::uniform_int_distribution<int> quiet(-150, 150), loud(-1000, 1000);
        for (int i = 0; i < len && (int)ch0.size() < n; ++i)
            ch0.push_back((short)(kind == 0 ? quiet(rng) : kind == 1 ? loud(rng) : (i % 2 ? 100 : -100)));
    }
    /* The model's verdict on every whole segment (1 passed, 0 zeroed), for
     * each case in one run. */
    const std::vector<std::pair<int, int>> cases = {{1, 2}, {1, 7}, {4, 2}, {4, 7}}; /* time, count */
    std::string code = "exec(open('" YSP_SOURCE_DIR "/tools/oracles/gate_oracle.py').read())\n"
                       "x = a[0].astype(np.int16)\nout = []\n";
    for (auto [time, count] : cases)
        code += "g = gate_model(x, 10000.0, " + std::to_string(count) + ", " + std::to_string(time) +
                ")\nout += list((g.reshape(-1, " + std::to_string(16 * time) + ") == x[:len(g)].reshape(-1, " +
                std::to_string(16 * time) + ")).all(axis=1))\n";
    const std::vector<double> verdicts = py_oracle(code.c_str(), {to_doubles(ch0)});
    ASSERT_EQ(verdicts.size(), (size_t)(2 * (n / 16) + 2 * (n / 64)));
    size_t at = 0;
    for (auto [time, count] : cases) {
        SCOPED_TRACE("time " + std::to_string(time) + " count " + std::to_string(count));
        const int seg = 16 * time;
        const double *pass = verdicts.data() + at;
        at += n / seg;
        fake = FakeLog();
        Rig r(bf3_fn(), "use_gainnet_bf3=1; use_manual=1; skip_channels=[0]; use_min_sil=1; energy_thr=10000; "
                        "energy_thr_count=" + std::to_string(count) +
                            "; energy_thr_time=" + std::to_string(time) + ";");
        ASSERT_NE(r.a, nullptr);
        r.hub.pcm.reserve(n);
        for (int t = 0; t < n;) {
            const int frames = std::min(n - t, 100 + (int)(rng() % 900));
            std::vector<short> block;
            for (int i = 0; i < frames; ++i) {
                block.push_back(3);
                block.push_back(ch0[t + i]);
                block.push_back(-3);
            }
            r.feed(block);
            t += frames;
        }
        ASSERT_GT(r.hub.pcm.size(), (size_t)(n - 2 * seg));
        ASSERT_EQ(r.hub.pcm.size() % seg, 0u);
        size_t zeroed = 0, passed_quiet = 0;
        for (size_t i = 0; i < r.hub.pcm.size(); ++i) {
            const bool passes = pass[i / seg] != 0;
            ASSERT_EQ(r.hub.pcm[i], passes ? ch0[i] : 0) << i;
            zeroed += !passes && ch0[i] != 0;
            passed_quiet += passes && abs(ch0[i]) <= 150 && abs(ch0[i]) != 100;
        }
        /* The stretches are long enough that the gate both zeroes and
         * passes quiet input. */
        EXPECT_GT(zeroed, (size_t)n / 20);
        EXPECT_GT(passed_quiet, 0u);
        EXPECT_EQ(r.hub.pcm.size() + r.a->gate_in->pos / 2, (size_t)n);
    }
}

/* ---- the real engines ---- */

ysp_test::Pcm talker(int nmic_line, double spacing, int samples, bool ring)
{
    ysp_test::Scene sc;
    sc.mics = ring ? ysp_test::ring(nmic_line, spacing) : bf4test::line(nmic_line, spacing);
    sc.sources.push_back({60.0, 0.0, 1e6});
    sc.diffuse_power = 1e4;
    sc.sensor_power = 100;
    sc.seed = 5;
    return ysp_test::make_pcm(sc, samples);
}

/* Two seconds of a talker through the adapter, the references of a
 * ten-channel capture skipped. */
TEST(GainnetbfReal, Bf3AndBf4RunOnCapturedBlocks)
{
    const int n = 2 * 16000;
    struct Case {
        std::string fn, text;
        bool ring;
        int hop;
    } cases[] = {
        {bf3_fn(), "use_gainnet_bf3=1; use_manual=1; skip_channels=[2,3];", true, 512},
        {engine_file(bf3_text(), Path::pack, bf3_model()), "use_bin=1; use_gainnet_bf3=1; use_manual=1; skip_channels=[2,3];", true, 512},
        {bf4_fn(1), "use_gainnet_bf4=1; use_manual=1; skip_channels=[2,3]; theta=60;", false, 160},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.text);
        const ysp_test::Pcm p = talker(2, k.ring ? 0.03 : 0.05, n, k.ring);
        Rig r(k.fn, k.text);
        ASSERT_NE(r.a, nullptr);
        ASSERT_EQ(r.a->channel, 2);
        if (r.a->engine == JRN_GAINNETBF_BF4) {
            auto *e = (ysp_gainnet_bf4_t *)r.a->eng;
            EXPECT_EQ(e->ssl_notify, jrn_gainnetbf4_on_ssl);
            EXPECT_EQ(e->maskssl2.ssl, nullptr); /* deferred */
        } else {
            EXPECT_EQ(((ysp_gainnet_bf3_t *)r.a->eng)->ssl_notify, jrn_gainnetbf_on_ssl);
        }
        double in_ms = 0;
        for (int t = 0; t < n; t += 320) {
            std::vector<short> block;
            for (int i = t; i < t + 320; ++i) {
                block.push_back(p.pcm[(size_t)i * 2]);
                block.push_back(p.pcm[(size_t)i * 2 + 1]);
                block.push_back(12345); /* references */
                block.push_back(-12345);
                in_ms += (double)p.pcm[(size_t)i * 2] * p.pcm[(size_t)i * 2];
            }
            r.feed(block);
            if (r.a->engine == JRN_GAINNETBF_BF4) {
                /* Built at the first feed. */
                EXPECT_NE(((ysp_gainnet_bf4_t *)r.a->eng)->maskssl2.ssl, nullptr);
            }
        }
        r.feed({}, 1);
        EXPECT_GT((int)r.hub.pcm.size(), n - k.hop);
        EXPECT_LE((int)r.hub.pcm.size(), n);
        /* The talker comes through: the output's level is within 20 dB of
         * the first microphone's. */
        double out_ms = 0;
        for (short s : r.hub.pcm)
            out_ms += (double)s * s;
        out_ms /= std::max<size_t>(1, r.hub.pcm.size());
        in_ms /= n;
        EXPECT_GT(out_ms, in_ms / 100) << out_ms << " " << in_ms;
        EXPECT_LT(out_ms, in_ms * 100) << out_ms << " " << in_ms;
    }
}

/* bf3 with the gate: the hub gets channel 0 of the input, not what the
 * engine makes. */
TEST(GainnetbfReal, Bf3GatePassesTheInputNotTheEngineOutput)
{
    const int n = 16000;
    const ysp_test::Pcm p = talker(2, 0.03, n, true);
    Rig r(bf3_fn(), "use_gainnet_bf3=1; use_manual=1; use_min_sil=1; energy_thr=0;");
    ASSERT_NE(r.a, nullptr);
    for (int t = 0; t < n; t += 512)
        r.feed(std::vector<short>(p.pcm.begin() + (size_t)t * 2, p.pcm.begin() + (size_t)std::min(n, t + 512) * 2));
    ASSERT_GT((int)r.hub.pcm.size(), n - 512 - 32);
    for (size_t i = 0; i < r.hub.pcm.size(); ++i)
        ASSERT_EQ(r.hub.pcm[i], p.pcm[i * 2]) << i;
}

} // namespace

} // namespace gainnetbf_engines_test
