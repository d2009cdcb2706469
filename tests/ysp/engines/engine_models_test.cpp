/*
 * Builds small model packs whose output is known in advance, runs them through the gain and mask
 * networks and compares what the callbacks deliver. The template run does the shared work: it
 * loads a pack by path and again at an offset inside a larger file, makes a net, attaches the
 * callbacks, feeds the frames and returns one Got per load way. Constant packs must answer the
 * same value whatever is fed, which checks widths, callback counts and loading. Informative packs
 * must follow a formula computed from the band energies, which also checks that each band reaches
 * the right output.
 */
#include <gtest/gtest.h>

#include <math.h>

#include <functional>
#include <random>
#include <vector>

#include "tests/support/engine_models.h"
#include "ysp/bfio/bankfeat.h"
#include "ysp/nnet/gainnet.h"
#include "ysp/nnet/gainnet2.h"
#include "ysp/nnet/gainnet4.h"
#include "ysp/nnet/gainnet5.h"
#include "ysp/nnet/gainnet6.h"
#include "ysp/nnet/gainnet7.h"
#include "ysp/nnet/masknet.h"

namespace engine_models_test {

namespace {

using namespace ysptest;

// What one net delivered, one row per callback. The two lists stay apart so that a missing or
// extra AGC callback shows up in the row count.
struct Got {
    std::vector<std::vector<float>> gains, agc;
};

// u is the Got given to set_notify. The values are copied, so the rows outlive the net's buffer.
void on_gains(void *u, float *v, int n, int) { ((Got *)u)->gains.emplace_back(v, v + n); }
void on_agc(void *u, float *v, int n, int) { ((Got *)u)->agc.emplace_back(v, v + n); }

// Loads the pack both ways (a pack file of its own and nested at an
// offset), feeds frames of noise and returns what came back.
template <class Cfg, class Net>
std::vector<Got> run(const ModelPack &p, Cfg *(*bin2)(const char *), int (*del2)(Cfg *),
                     Cfg *(*bin3)(const char *, int), int (*del3)(Cfg *), Net *(*make)(Cfg *), int (*drop)(Net *),
                     const std::function<void(Net *, Got *)> &hook, const std::function<void(Net *, const float *)> &feed,
                     int frames)
{
    // Sized once and not resized afterwards, because the net holds a pointer to its element while
    // frames are fed.
    std::vector<Got> out(2);
    int offset = 0;
    std::string nested = write_nested_model_pack("kit_nested.pack", p, &offset);
    for (int way = 0; way < 2; ++way) {
        // The first way reads a pack that is a file of its own, the second the same pack at the
        // offset the nested writer reported. Both must give the same results.
        Cfg *cfg = way == 0 ? bin2(write_model_pack("kit_const.pack", p).c_str()) : bin3(nested.c_str(), offset);
        // ASSERT_ macros need a function returning void, so a failed load is recorded here and
        // skipped below. Its Got stays empty and then fails the caller's row count too.
        EXPECT_NE(cfg, nullptr) << way;
        if (!cfg) continue;
        Net *net = make(cfg);
        EXPECT_NE(net, nullptr);
        hook(net, &out[way]);
        // Longer than the two inputs of any model that reads from it. The feed callbacks take the
        // second input from right behind the first, such as x + 9.
        std::vector<float> x(64);
        for (int f = 0; f < frames; ++f) {
            // Repeatable whole numbers from -6 to 6 that change from frame to frame. Constant
            // gains have to hold in spite of them.
            for (size_t i = 0; i < x.size(); ++i) x[i] = (float)((f * 31 + i * 7) % 13) - 6.0f;
            feed(net, x.data());
        }
        // The net goes before the configuration it was made from, and that goes to the delete
        // belonging to its loader.
        drop(net);
        (way == 0 ? del2 : del3)(cfg);
    }
    return out;
}

// The row count is compared first, since the loop below would pass on an empty list. A count of 0
// states that the callback must not have fired.
void expect_const(const std::vector<std::vector<float>> &rows, size_t count, int width, float g)
{
    ASSERT_EQ(rows.size(), count);
    for (const auto &r : rows) {
        ASSERT_EQ((int)r.size(), width);
        for (float v : r) EXPECT_NEAR(v, g, 1e-6);
    }
}

TEST(EngineModels, ConstantGainsFromEveryChainFamily)
{
    const int frames = 5;
    for (bool agc : {false, true}) {
        // First and second input width, number of gains and their value, then whether there is an
        // AGC output, its width and its value. The feed and the expectations below repeat these
        // numbers and must change with them.
        ConstModel m{ModelFamily::gainnet5, 9, 3, 6, 0.3f, agc, 4, 0.8f};
        auto got = run<ysp_gainnet5_cfg_t, ysp_gainnet5_t>(
            const_model_pack(m), ysp_gainnet5_cfg_new_bin2, ysp_gainnet5_cfg_delete_bin2, ysp_gainnet5_cfg_new_bin3,
            ysp_gainnet5_cfg_delete_bin3, ysp_gainnet5_new, ysp_gainnet5_delete,
            [](ysp_gainnet5_t *n, Got *g) {
                ysp_gainnet5_set_notify(n, g, on_gains);
                ysp_gainnet5_set_notify2(n, g, on_agc);
            },
            [](ysp_gainnet5_t *n, const float *x) { ysp_gainnet5_feed(n, x, 9, x + 9, 3, 0); }, frames);
        for (const Got &g : got) {
            expect_const(g.gains, frames, 6, 0.3f);
            // Both callbacks are attached in either case, so a model without the AGC output must
            // leave the second one silent.
            expect_const(g.agc, agc ? frames : 0, 4, 0.8f);
        }
    }
    {
        // This family takes a single input, so the second width is 0 and the feed passes one
        // vector.
        ConstModel m{ModelFamily::gainnet7, 10, 0, 5, 0.9f, false, 4, 0.5f};
        auto got = run<ysp_gainnet7_cfg_t, ysp_gainnet7_t>(
            const_model_pack(m), ysp_gainnet7_cfg_new_bin2, ysp_gainnet7_cfg_delete_bin2, ysp_gainnet7_cfg_new_bin3,
            ysp_gainnet7_cfg_delete_bin3, ysp_gainnet7_new, ysp_gainnet7_delete,
            [](ysp_gainnet7_t *n, Got *g) { ysp_gainnet7_set_notify(n, g, on_gains); },
            [](ysp_gainnet7_t *n, const float *x) { ysp_gainnet7_feed(n, x, 10, 0); }, frames);
        for (const Got &g : got) expect_const(g.gains, frames, 5, 0.9f);
    }
    {
        ConstModel m{ModelFamily::gainnet, 7, 0, 3, 0.05f, false, 4, 0.5f};
        auto got = run<ysp_gainnet_cfg_t, ysp_gainnet_t>(
            const_model_pack(m), ysp_gainnet_cfg_new_bin2, ysp_gainnet_cfg_delete_bin2, ysp_gainnet_cfg_new_bin3,
            ysp_gainnet_cfg_delete_bin3, ysp_gainnet_new, ysp_gainnet_delete,
            [](ysp_gainnet_t *n, Got *g) { ysp_gainnet_set_notify(n, g, on_gains); },
            [](ysp_gainnet_t *n, const float *x) { ysp_gainnet_feed(n, x, 7, 0); }, frames);
        for (const Got &g : got) expect_const(g.gains, frames, 3, 0.05f);
    }
    {
        ConstModel m{ModelFamily::masknet, 12, 0, 7, 0.4f};
        // ysp_masknet_new also wants the input width, so a lambda fits it to the one-argument make
        // that run expects.
        auto got = run<ysp_masknet_cfg_t, ysp_masknet_t>(
            const_model_pack(m), ysp_masknet_cfg_new_bin2, ysp_masknet_cfg_delete_bin2, ysp_masknet_cfg_new_bin3,
            ysp_masknet_cfg_delete_bin3, [](ysp_masknet_cfg_t *c) { return ysp_masknet_new(c, 12); },
            ysp_masknet_delete,
            [](ysp_masknet_t *n, Got *g) {
                // This callback has one more pointer than on_gains accepts, hence a lambda of its
                // own that stores rows in the same way.
                ysp_masknet_set_notify(n, g, [](void *u, void *, float *v, int len, int) {
                    ((Got *)u)->gains.emplace_back(v, v + len);
                });
            },
            [](ysp_masknet_t *n, const float *x) { EXPECT_EQ(ysp_masknet_feed(n, x, 12, 0), 0); }, frames);
        for (const Got &g : got) expect_const(g.gains, frames, 7, 0.4f);
    }
}

// The convolution-fronted families: no gains while the first convolution's
// window fills, then one set per frame.
TEST(EngineModels, ConstantGainsAfterTheConvolutionWindow)
{
    const int frames = 6;
    // A window of 1 needs no filling and gives a row for each frame. A window of 3 stays silent
    // for two frames, so 6 frames give 6 - 3 + 1 = 4 rows.
    for (int window : {1, 3}) {
        ConstModel m{ModelFamily::gainnet6, 5, 3, 4, 0.6f, true, 3, 0.2f, window};
        auto got = run<ysp_gainnet6_cfg_t, ysp_gainnet6_t>(
            const_model_pack(m), ysp_gainnet6_cfg_new_bin2, ysp_gainnet6_cfg_delete_bin2, ysp_gainnet6_cfg_new_bin3,
            ysp_gainnet6_cfg_delete_bin3, ysp_gainnet6_new, ysp_gainnet6_delete,
            [](ysp_gainnet6_t *n, Got *g) {
                ysp_gainnet6_set_notify(n, g, on_gains);
                ysp_gainnet6_set_notify2(n, g, on_agc);
            },
            [](ysp_gainnet6_t *n, const float *x) { ysp_gainnet6_feed(n, x, 5, x + 5, 3, 0); }, frames);
        for (const Got &g : got) {
            expect_const(g.gains, frames - window + 1, 4, 0.6f);
            // The AGC output waits for the same window as the gains, so both lists have equal
            // length.
            expect_const(g.agc, frames - window + 1, 3, 0.2f);
        }
        // No AGC output here, so its width and value are 0 and just the gains are collected.
        ConstModel m2{ModelFamily::gainnet2, 6, 3, 5, 0.1f, false, 0, 0, window};
        auto got2 = run<ysp_gainnet2_cfg_t, ysp_gainnet2_t>(
            const_model_pack(m2), ysp_gainnet2_cfg_new_bin2, ysp_gainnet2_cfg_delete_bin2,
            ysp_gainnet2_cfg_new_bin3, ysp_gainnet2_cfg_delete_bin3, ysp_gainnet2_new, ysp_gainnet2_delete,
            [](ysp_gainnet2_t *n, Got *g) { ysp_gainnet2_set_notify(n, g, on_gains); },
            [](ysp_gainnet2_t *n, const float *x) { ysp_gainnet2_feed2(n, x, 6, x + 6, 3, 0); }, frames);
        for (const Got &g : got2) expect_const(g.gains, frames - window + 1, 5, 0.1f);
        // The second input is 4 wide here instead of 3, so mixing up the two widths would not go
        // unnoticed.
        ConstModel m4{ModelFamily::gainnet4, 5, 4, 6, 0.95f, false, 0, 0, window};
        auto got4 = run<ysp_gainnet4_cfg_t, ysp_gainnet4_t>(
            const_model_pack(m4), ysp_gainnet4_cfg_new_bin2, ysp_gainnet4_cfg_delete_bin2,
            ysp_gainnet4_cfg_new_bin3, ysp_gainnet4_cfg_delete_bin3, ysp_gainnet4_new, ysp_gainnet4_delete,
            [](ysp_gainnet4_t *n, Got *g) { ysp_gainnet4_set_notify(n, g, on_gains); },
            [](ysp_gainnet4_t *n, const float *x) { ysp_gainnet4_feed(n, x, 5, x + 5, 4, 0); }, frames);
        for (const Got &g : got4) expect_const(g.gains, frames - window + 1, 6, 0.95f);
    }
}

/* The informative packs give each band E / (E + F) of the energy the band
 * features describe: frames of random spectra whose bands lie 7 dB under
 * to 7 dB over the floor, features from the band-feature layer, gains
 * against the formula in double on the layer's own band energies. The
 * tanh the log-energies pass through bends the curve a little; a constant
 * or mixed-up band would be off by far more. */
TEST(EngineModels, InformativeGainsFollowTheBandSnr)
{
    // X is the feature count: 8 bands, two sets of 2 deltas and one more value make 13. The models
    // are sized by it, which is why it is compared with nb_features below.
    const int N = 8, D = 2, X = N + 2 * D + 1, frames = 40;
    const float floor_log = 5.0f;
    ysp_bankfeat_cfg_t bc;
    ysp_bankfeat_cfg_init(&bc);
    bc.nb_bands = N;
    bc.nb_delta_ceps = D;
    bc.wins = 512;
    bc.rate = 16000;
    // The update comes after the fields are set. The feature count and the band edges used below
    // are read after it.
    ASSERT_EQ(ysp_bankfeat_cfg_update(&bc), 0);
    ASSERT_EQ(bc.nb_features, X);
    // A fixed seed, so a failure can be repeated with the same spectra.
    std::mt19937 rng(3);
    // Levels are powers of ten, not decibels, in spite of the name band_db: 0.7 is a factor of 5,
    // or 7 dB.
    std::uniform_real_distribution<double> level(-0.7, 0.7), phase(0, 6.283185307179586);
    // The same frames of features for every family, with the gains they
    // should give.
    ysp_bankfeat_t *bf = ysp_bankfeat_new(&bc);
    ASSERT_NE(bf, nullptr);
    std::vector<std::vector<float>> feats;
    std::vector<std::vector<double>> want;
    for (int f = 0; f < frames; ++f) {
        // 257 bins are 512 / 2 + 1, the half spectrum of the configured window.
        std::vector<ysp_complex_t> spec(257);
        std::vector<double> band_db(N);
        for (double &v : band_db) v = level(rng);
        for (int k = 0; k < 257; ++k) {
            // Finds the last band starting at or below bin k. Bins past the last edge stay in band
            // N - 1.
            int b = 0;
            while (b + 1 < N && bc.eband[b + 1] <= k) ++b;
            // Amplitude is the root of the wanted power. At level 0 that is sqrt(10^5 / 4), about
            // 158, and the random phase leaves the power unchanged.
            const double a = sqrt(pow(10.0, floor_log + band_db[b]) / 4), ph = phase(rng);
            spec[k].a = (float)(a * cos(ph));
            spec[k].b = (float)(a * sin(ph));
        }
        // One feature object sees the frames in order, because some features depend on earlier
        // frames.
        ysp_bankfeat_flush_frame_features(bf, spec.data());
        feats.emplace_back(bf->features, bf->features + X);
        std::vector<double> w(N);
        // Uses the energy the layer measured and not the level drawn above, so the shape of its
        // bands doesn't count as an error. Energy equal to the floor gives 0.5, and 7 dB above it
        // gives 5.01 / 6.01, about 0.83.
        for (int b = 0; b < N; ++b) w[b] = bf->Ex[b] / (bf->Ex[b] + pow(10.0, floor_log));
        want.push_back(w);
    }
    ysp_bankfeat_delete(bf);
    // A constant second input. The expected gains don't contain it, so a model that let it through
    // would miss them.
    std::vector<float> second(3, 9.0f);
    int at = 0; // the frame the next feed takes; each load way runs them all
    // Wraps after 40 frames, so the second load way starts again at frame 0. The pointer stays
    // valid because feats no longer changes.
    auto next = [&]() { return feats[(size_t)(at++ % frames)].data(); };
    for (ModelFamily fam : {ModelFamily::gainnet2, ModelFamily::gainnet7, ModelFamily::gainnet5}) {
        InformativeModel im;
        im.family = fam;
        im.width = X;
        im.width2 = fam == ModelFamily::gainnet7 ? 0 : 3;
        im.bands = N;
        im.nb_delta_ceps = D;
        im.floor = floor_log;
        const ModelPack p = informative_model_pack(im);
        // Each family has to start on frame 0, since row f of its gains is compared with want[f].
        at = 0;
        std::vector<Got> got;
        // The branches differ in their types and functions, so each needs its own instance of run.
        // The noise that run offers is ignored, and the prepared features are fed in its place.
        if (fam == ModelFamily::gainnet2)
            got = run<ysp_gainnet2_cfg_t, ysp_gainnet2_t>(
                p, ysp_gainnet2_cfg_new_bin2, ysp_gainnet2_cfg_delete_bin2, ysp_gainnet2_cfg_new_bin3,
                ysp_gainnet2_cfg_delete_bin3, ysp_gainnet2_new, ysp_gainnet2_delete,
                [](ysp_gainnet2_t *n, Got *g) { ysp_gainnet2_set_notify(n, g, on_gains); },
                [&](ysp_gainnet2_t *n, const float *) { ysp_gainnet2_feed2(n, next(), X, second.data(), 3, 0); },
                frames);
        else if (fam == ModelFamily::gainnet7)
            got = run<ysp_gainnet7_cfg_t, ysp_gainnet7_t>(
                p, ysp_gainnet7_cfg_new_bin2, ysp_gainnet7_cfg_delete_bin2, ysp_gainnet7_cfg_new_bin3,
                ysp_gainnet7_cfg_delete_bin3, ysp_gainnet7_new, ysp_gainnet7_delete,
                [](ysp_gainnet7_t *n, Got *g) { ysp_gainnet7_set_notify(n, g, on_gains); },
                [&](ysp_gainnet7_t *n, const float *) { ysp_gainnet7_feed(n, next(), X, 0); }, frames);
        else
            got = run<ysp_gainnet5_cfg_t, ysp_gainnet5_t>(
                p, ysp_gainnet5_cfg_new_bin2, ysp_gainnet5_cfg_delete_bin2, ysp_gainnet5_cfg_new_bin3,
                ysp_gainnet5_cfg_delete_bin3, ysp_gainnet5_new, ysp_gainnet5_delete,
                [](ysp_gainnet5_t *n, Got *g) { ysp_gainnet5_set_notify(n, g, on_gains); },
                [&](ysp_gainnet5_t *n, const float *) { ysp_gainnet5_feed(n, next(), X, second.data(), 3, 0); },
                frames);
        for (const Got &g : got) {
            // Checked before the loop, which indexes the rows by frame.
            ASSERT_EQ(g.gains.size(), (size_t)frames) << (int)fam;
            double worst = 0;
            // From the third frame on the three-frame sums are whole.
            for (int f = 2; f < frames; ++f)
                for (int b = 0; b < N; ++b) worst = std::max(worst, fabs(g.gains[f][b] - want[f][b]));
            // The gains wanted reach from about 0.17 to 0.83, so a constant 0.5 would be off by up
            // to about 0.33, well past this limit.
            EXPECT_LT(worst, 0.06) << (int)fam;
        }
    }
    // Comes last because the band edges in bc were needed while the spectra were built, and the
    // feature object made from it is already gone.
    ysp_bankfeat_cfg_clean(&bc);
}

} // namespace

} // namespace engine_models_test
