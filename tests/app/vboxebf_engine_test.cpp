#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "app/vboxebf.h"
#include "tests/app/app_test_util.h"
#include "tests/support/engine_cfg.h"
#include "tests/ysp/engines/vboxebf3_fixture.h"

/* The adapter with the real reference engine: four microphones on a 5 cm
 * circle, one loudspeaker, a mask localiser on the same circle that scores
 * the steered response (a constant-gain model gives a flat mask, which
 * the covariance scores cannot tell directions by), one direction a
 * report. The engine's
 * own channel maps (eight microphone channels, two loudspeaker channels)
 * derive the skip list 0 1 6 7 9, so a captured frame of ten channels
 * carries the microphones at 2 ... 5 and the loudspeaker at 8. */
namespace {

constexpr int kCaptured = 10;
const int kPlace[5] = {2, 3, 4, 5, 8};

std::string engine_file(bool delay)
{
    ysptest::EngineCfg c = vb3test::base();
    c.set("aecmdl_fn", vb3test::aec_model());
    c.text += std::string("use_maskssl2=1;") + (delay ? " use_ssl_delay=1;" : "") + "\n" +
              vb3test::localiser("maskssl2", "use_maskgcc=1; use_maskds=0; max_extp=1;");
    return c.write(delay ? "vbad_engine_delay.cfg" : "vbad_engine.cfg");
}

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
    std::atomic<int> dirs{0};
    std::vector<int> thetas;
    static void on_audio(void *user, short *data, int bytes)
    {
        auto *h = static_cast<Hub *>(user);
        h->pcm.insert(h->pcm.end(), data, data + bytes / 2);
    }
    static void on_dir(void *user, int theta, float)
    {
        auto *h = static_cast<Hub *>(user);
        h->thetas.push_back(theta);
        ++h->dirs;
    }
};

/* The talker scene's frames spread over captured frames. */
std::vector<short> captured(const ysptest::EnginePcm &p)
{
    std::vector<short> out((size_t)p.nsamples * kCaptured, 0);
    for (int f = 0; f < p.nsamples; ++f)
        for (int c = 0; c < 5; ++c)
            out[(size_t)f * kCaptured + kPlace[c]] = p.pcm[(size_t)f * 5 + c];
    return out;
}

/* Blocks of block_frames through a started adapter, then the end. */
void run(jrn_vboxebf_t *a, Hub *hub, const std::vector<short> &in, int block_frames)
{
    jrn_vboxebf_set_notify(a, hub, Hub::on_audio);
    jrn_vboxebf_set_notify3(a, hub, Hub::on_dir);
    jrn_vboxebf_start(a);
    const int frames = (int)(in.size() / kCaptured);
    std::vector<short> block;
    for (int f = 0; f < frames; f += block_frames) {
        const int n = std::min(block_frames, frames - f);
        block.assign(in.begin() + (long)f * kCaptured, in.begin() + (long)(f + n) * kCaptured);
        jrn_vboxebf_feed(a, (char *)block.data(), n * kCaptured * 2, 0);
    }
    jrn_vboxebf_feed(a, nullptr, 0, 1);
}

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
    Loaded cfg("cfg_fn=\"" + engine_file(false) + "\"; use_vboxebf3=1;");
    ASSERT_NE(cfg.cfg, nullptr);
    jrn_vboxebf_t *a = nullptr;
    const std::string out = stdout_of([&] { a = jrn_vboxebf_new(cfg.cfg); });
    ASSERT_NE(a, nullptr) << out;
    EXPECT_EQ(std::vector<int>(cfg.cfg->skip_channels, cfg.cfg->skip_channels + cfg.cfg->n_skip_channels),
              (std::vector<int>{0, 1, 6, 7, 9}));
    const int seconds = 5;
    const ysptest::EnginePcm pcm = vb3test::talker_pcm(seconds * 16000);
    Hub hub;
    run(a, &hub, captured(pcm), 320);
    jrn_vboxebf_delete(a);
    EXPECT_NEAR((double)hub.pcm.size(), (double)pcm.nsamples, 256.0);
    ASSERT_GT(hub.dirs.load(), 0);
    EXPECT_GE(near_talker(hub.thetas), (int)hub.thetas.size() * 9 / 10) << testing::PrintToString(hub.thetas);
}

/* The delay thread builds the localiser while the engine thread feeds 500
 * blocks; the directions then come from the localiser it installed, the
 * engine having been made without one. */
TEST(VboxebfThreaded, DeferredLocaliserWhileFeeding)
{
    Loaded cfg("cfg_fn=\"" + engine_file(true) + "\"; use_vboxebf3=1; use_ssl_delay=1; ssl_enable=1;");
    ASSERT_NE(cfg.cfg, nullptr);
    ASSERT_EQ(cfg.cfg->vboxebf3_cfg->use_ssl_delay, 1);
    jrn_vboxebf_t *a = nullptr;
    const std::string out = stdout_of([&] { a = jrn_vboxebf_new(cfg.cfg); });
    ASSERT_NE(a, nullptr) << out;
    const int blocks = 500, block_frames = 64;
    const ysptest::EnginePcm pcm = vb3test::talker_pcm(blocks * block_frames);
    Hub hub;
    run(a, &hub, captured(pcm), block_frames);
    jrn_vboxebf_delete(a);
    ASSERT_GT(hub.dirs.load(), 0);
    EXPECT_GE(near_talker(hub.thetas), (int)hub.thetas.size() * 9 / 10) << testing::PrintToString(hub.thetas);
}

} // namespace
