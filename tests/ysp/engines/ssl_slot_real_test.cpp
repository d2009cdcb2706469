/*
 * Drives three real localisers through the engine's slot with one shared routine. Kind carries the
 * section name, configuration text and function pointers of one localiser, and run() takes them
 * from parsing through two rounds of install, feed, disable and reset to the clean-up. Reports
 * reach the test through a file-wide counter, which run() zeroes before its first round and
 * returns at the end.
 */
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "tests/support/cfg_tree.h"
#include "ysp/engines/engine_kit.h"
#include "ysp/ssl/maskssl.h"
#include "ysp/ssl/maskssl2.h"
#include "ysp/ssl/ssl2.h"

namespace ssl_slot_real_test {

namespace {

const char *kCircle = "mic={m0=[0.05,0,0]; m1=[0,0.05,0]; m2=[-0.05,0,0]; m3=[0,-0.05,0];};";

// on_ssl ignores its arguments and run() passes a null context, so the count has to live at file
// scope.
int reports = 0;
void on_ssl(void *, ysp_ssl_extp_t *, int, int, int) { ++reports; }

// Each kind of localiser in a slot: fed channel-major frames of noise with
// a speech mask, then disabled (which flushes it), reset, replaced and
// deleted with the slot.
template <class Cfg, class Obj> struct Kind {
    const char *section;
    std::string text;
    int (*init)(Cfg *);
    int (*clean)(Cfg *);
    int (*local)(Cfg *, ysp_local_cfg_t *);
    int (*update)(Cfg *);
    Obj *(*make)(Cfg *);
    int (*notify)(Obj *, void *, ysp_ssl_notify_f);
    const ysp_engine_ssl_ops_t *ops;
    std::function<void(Obj *, ysp_complex_t **, const float *)> feed;

    // wins has to agree with the wins key in text; otherwise the rows of wins / 2 + 1 bins, 257
    // for 512, would not fit what the localiser reads.
    int run(int wins) const
    {
        Cfg cfg{};
        init(&cfg);
        ysptest::CfgTree t(text);
        EXPECT_EQ(local(&cfg, t.section(section)), 0) << section;
        EXPECT_EQ(update(&cfg), 0) << section;
        ysp_engine_ssl_slot_t slot;
        EXPECT_EQ(ysp_engine_ssl_init(&slot), 0);
        const int nbin = wins / 2 + 1, nmic = 4;
        std::mt19937 rng(3);
        std::normal_distribution<float> g;
        std::vector<ysp_complex_t> v((size_t)nbin * nmic);
        std::vector<ysp_complex_t *> rows(nmic);
        std::vector<float> mask(nbin, 0.9f);
        reports = 0;
        // The second round installs over the object the first one left in the slot, which
        // exercises replacement; the last object is left for ysp_engine_ssl_clean().
        for (int round = 0; round < 2; ++round) {
            Obj *o = make(&cfg);
            EXPECT_NE(o, nullptr) << section;
            if (!o) break;
            notify(o, nullptr, on_ssl);
            ysp_engine_ssl_install(&slot, o, ops);
            for (int f = 0; f < 40; ++f) {
                for (auto &x : v) x = {g(rng), g(rng)};
                for (int m = 0; m < nmic; ++m) rows[m] = v.data() + (size_t)m * nbin;
                ysp_engine_ssl_feed(&slot, [&](void *s) { feed((Obj *)s, rows.data(), mask.data()); });
            }
            ysp_engine_ssl_set_enable(&slot, 0);
            ysp_engine_ssl_reset(&slot);
        }
        // The slot goes first, so the localiser is deleted while the configuration it was made
        // from is still intact.
        ysp_engine_ssl_clean(&slot);
        clean(&cfg);
        return reports;
    }
};

TEST(EngineSslSlot, HoldsEachKindOfLocaliser)
{
    const std::string mask_keys = std::string("wins=512; maskaspec={") + kCircle + "};";
    Kind<ysp_maskssl_cfg_t, ysp_maskssl_t> maskssl{
        "maskssl", "maskssl={ use_online=1; online_tms=1000; " + mask_keys + "};", ysp_maskssl_cfg_init, ysp_maskssl_cfg_clean,
        ysp_maskssl_cfg_update_local, ysp_maskssl_cfg_update, ysp_maskssl_new, ysp_maskssl_set_notify,
        &ysp_engine_ssl_maskssl_ops,
        [](ysp_maskssl_t *o, ysp_complex_t **x, const float *m) { ysp_maskssl_feed_fft2(o, x, m, 0); }};
    Kind<ysp_maskssl2_cfg_t, ysp_maskssl2_t> maskssl2{
        "maskssl2", "maskssl2={" + mask_keys + "};", ysp_maskssl2_cfg_init, ysp_maskssl2_cfg_clean,
        ysp_maskssl2_cfg_update_local, ysp_maskssl2_cfg_update, ysp_maskssl2_new, ysp_maskssl2_set_notify,
        &ysp_engine_ssl_maskssl2_ops,
        [](ysp_maskssl2_t *o, ysp_complex_t **x, const float *m) { ysp_maskssl2_feed_fft2(o, x, m, 0); }};
    // This feed drops the mask, as ysp_ssl2_feed_fft() takes spectra only.
    Kind<ysp_ssl2_cfg_t, ysp_ssl2_t> ssl2{
        "ssl2", std::string("ssl2={ wins=512; use_online=1; online_tms=1000; aspec={") + kCircle + "}; };", ysp_ssl2_cfg_init,
        ysp_ssl2_cfg_clean, ysp_ssl2_cfg_update_local, ysp_ssl2_cfg_update, ysp_ssl2_new, ysp_ssl2_set_notify,
        &ysp_engine_ssl_ssl2_ops, [](ysp_ssl2_t *o, ysp_complex_t **x, const float *) { ysp_ssl2_feed_fft(o, x, 0); }};
    // The end mark of the flush reports the pending online window (40 of
    // 62 frames), once per round.
    EXPECT_EQ(maskssl.run(512), 2);
    EXPECT_EQ(ssl2.run(512), 2);
    // This text sets no online window, so the number of reports is left unchecked; the
    // expectations inside run() still apply.
    maskssl2.run(512);
}

} // namespace

} // namespace ssl_slot_real_test
