#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "app/vboxebf.h"
#include "tests/app/app_test_util.h"
#include "tests/support/engine_cfg.h"
#include "tests/ysp/engines/vboxebf3_fixture.h"
#include "tests/ysp/engines/vboxebf4_fixture.h"
#include "tests/ysp/engines/vboxebf6_fixture.h"
#include "tests/support/wait.h"

namespace vboxebf_engine_test {

/* The adapter with the real engines of each kind: four microphones and one
 * loudspeaker, constant-gain models, the reference engine's talker scene
 * (a 5 cm circle, which the reference engine's localiser shares). The reference
 * engine's mask localiser scores the steered response (a constant-gain
 * model gives a flat mask, which the covariance scores cannot tell
 * directions by), one direction a report. The engines' own channel maps
 * derive the skip list; a captured frame carries each engine channel where
 * the adapter's keep list says. */
namespace {

struct Kind {
    const char *name;
    const char *flag; /* the adapter's engine switch */
    std::string (*engine_file)(bool delay);
};

std::string vb3_file(bool delay)
{
    ysptest::EngineCfg c = vb3test::base();
    c.set("aecmdl_fn", vb3test::aec_model());
    c.text += std::string("use_maskssl2=1;") + (delay ? " use_ssl_delay=1;" : "") + "\n" +
              vb3test::localiser("maskssl2", "use_maskgcc=1; use_maskds=0; max_extp=1;");
    return c.write(delay ? "vbad_vb3_delay.cfg" : "vbad_vb3.cfg");
}

std::string vb4_file(bool delay)
{
    ysptest::EngineCfg c = vb4test::base(4, 1);
    vb4test::with_ssl(c, "maskssl2", 4);
    c.set("mdl_fn", ysptest::write_temp_file("vbad_vb4_mdl.pack", vb4test::model_bytes({})));
    if (delay)
        c.set("use_ssl_delay", 1);
    return c.write(delay ? "vbad_vb4_delay.cfg" : "vbad_vb4.cfg");
}

std::string vb6_file(bool)
{
    return vb6::with_models(4, 1).write("vbad_vb6.cfg");
}

const Kind kVb3 = {"vboxebf3", "use_vboxebf3", vb3_file};
const Kind kVb4 = {"vboxebf4", "use_vboxebf4", vb4_file};
const Kind kVb6 = {"vboxebf6", "use_vboxebf6", vb6_file};

struct Loaded {
    jrn_vboxebf_cfg_t *cfg = nullptr;
    explicit Loaded(const std::string &text)
    {
        const std::string path = ysptest::EngineCfg{text}.write("vbad_adapter.cfg");
        stdout_of([&] { cfg = jrn_vboxebf_cfg_new(path.c_str()); });
    }
    ~Loaded() { jrn_vboxebf_cfg_delete(cfg); }
};

struct Hub {
    std::vector<short> pcm;
    std::vector<int> thetas;
    static void on_audio(void *user, short *data, int bytes)
    {
        auto *h = static_cast<Hub *>(user);
        h->pcm.insert(h->pcm.end(), data, data + bytes / 2);
    }
    static void on_dir(void *user, int theta, float)
    {
        static_cast<Hub *>(user)->thetas.push_back(theta);
    }
};

/* The engine's frames spread over captured frames of channel + n_skip. */
std::vector<short> captured(const ysptest::EnginePcm &p, const jrn_vboxebf_t *a)
{
    const int c = a->channel, width = c + a->cfg->n_skip_channels;
    std::vector<short> out((size_t)p.nsamples * width, 0);
    for (int f = 0; f < p.nsamples; ++f)
        for (int j = 0; j < c; ++j)
            out[(size_t)f * width + a->keep[j]] = p.pcm[(size_t)f * c + j];
    return out;
}

struct EngineRun {
    Loaded cfg;
    jrn_vboxebf_t *a = nullptr;
    Hub hub;
    std::string out;
    EngineRun(const Kind &k, bool delay)
        : cfg("cfg_fn=\"" + k.engine_file(delay) + "\"; " + k.flag + "=1;" +
              (delay ? " use_ssl_delay=1; ssl_enable=1;" : ""))
    {
        if (!cfg.cfg)
            return;
        out = stdout_of([&] { a = jrn_vboxebf_new(cfg.cfg); });
    }
    ~EngineRun() { jrn_vboxebf_delete(a); }
    /* Blocks of block_frames through the started adapter, then the end;
     * before_block, when given, runs ahead of each block. */
    void feed(const ysptest::EnginePcm &p, int block_frames, const std::function<void(int)> &before_block = {})
    {
        jrn_vboxebf_set_notify(a, &hub, Hub::on_audio);
        jrn_vboxebf_set_notify3(a, &hub, Hub::on_dir);
        jrn_vboxebf_start(a);
        const std::vector<short> in = captured(p, a);
        const int width = a->channel + a->cfg->n_skip_channels;
        std::vector<short> block;
        for (int f = 0; f < p.nsamples; f += block_frames) {
            if (before_block)
                before_block(f / block_frames);
            const int n = std::min(block_frames, p.nsamples - f);
            block.assign(in.begin() + (long)f * width, in.begin() + (long)(f + n) * width);
            jrn_vboxebf_feed(a, (char *)block.data(), n * width * 2, 0);
        }
        jrn_vboxebf_feed(a, nullptr, 0, 1);
    }
};

/* Readings within 10 degrees of the talker. */
int near_talker(const std::vector<int> &thetas)
{
    int n = 0;
    for (int t : thetas)
        n += std::abs(t - 60) <= 10;
    return n;
}

TEST(VboxebfEngine, TalkerSceneGivesOutputOfItsLengthAndDirections)
{
    EngineRun r(kVb3, false);
    ASSERT_NE(r.a, nullptr) << r.out;
    EXPECT_EQ(std::vector<int>(r.cfg.cfg->skip_channels, r.cfg.cfg->skip_channels + r.cfg.cfg->n_skip_channels),
              (std::vector<int>{0, 1, 6, 7, 9}));
    const ysptest::EnginePcm pcm = vb3test::talker_pcm(5 * 16000);
    r.feed(pcm, 320);
    EXPECT_NEAR((double)r.hub.pcm.size(), (double)pcm.nsamples, 256.0);
    ASSERT_GT(r.hub.thetas.size(), 0u);
    EXPECT_GE(near_talker(r.hub.thetas), (int)r.hub.thetas.size() * 9 / 10) << testing::PrintToString(r.hub.thetas);
}

/* The other two kinds run through their tables: output of the input's
 * length, and their directions kept from the hub. */
TEST(VboxebfEngine, SmallAndMixedEnginesRun)
{
    for (const Kind *k : {&kVb4, &kVb6}) {
        SCOPED_TRACE(k->name);
        EngineRun r(*k, false);
        ASSERT_NE(r.a, nullptr) << r.out;
        const ysptest::EnginePcm pcm = vb3test::talker_pcm(16000);
        r.feed(pcm, 320);
        EXPECT_NEAR((double)r.hub.pcm.size(), (double)pcm.nsamples, 256.0);
        EXPECT_TRUE(r.hub.thetas.empty());
        double energy = 0;
        for (short v : r.hub.pcm)
            energy += (double)v * v;
        EXPECT_GT(energy, 0.0);
    }
}

/* The delay thread builds the localiser while the engine thread feeds 500
 * blocks, the engine having been made without one; once the thread is done
 * the localiser is in, and the reference engine's directions reach the hub
 * at the talker. */
TEST(VboxebfThreaded, DeferredLocaliserWhileFeeding)
{
    for (const Kind *k : {&kVb3, &kVb4}) {
        SCOPED_TRACE(k->name);
        EngineRun r(*k, true);
        ASSERT_NE(r.a, nullptr) << r.out;
        const int blocks = 500, block_frames = 64;
        ASSERT_TRUE(r.a->delay_started);
        /* The second half waits for the thread, so that on a loaded
         * machine the localiser still has a second of audio to report on. */
        r.feed(vb3test::talker_pcm(blocks * block_frames), block_frames, [&](int b) {
            if (b == blocks / 2) {
                EXPECT_TRUE(ysp_test::wait_until(
                    [&] { return r.a->delay_thread.state.load() == YSP_THREAD_FINISHED; }));
            }
        });
        const ysp_engine_ssl_slot_t &slot =
            k == &kVb3 ? ((ysp_vboxebf3_t *)r.a->vboxebf3)->ssl : ((ysp_vboxebf4_t *)r.a->vboxebf4)->ssl;
        EXPECT_NE(slot.ssl, nullptr);
        EXPECT_EQ(slot.enable, 1);
        if (k == &kVb3) {
            ASSERT_GT(r.hub.thetas.size(), 0u);
            EXPECT_GE(near_talker(r.hub.thetas), (int)r.hub.thetas.size() * 9 / 10);
        } else {
            EXPECT_TRUE(r.hub.thetas.empty());
        }
    }
}

} // namespace

} // namespace vboxebf_engine_test
