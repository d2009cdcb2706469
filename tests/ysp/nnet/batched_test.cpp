/* The models of several channels run together must give each channel's
 * single run bit for bit: row widths on and off the four-lane step, and
 * channel counts below, at and past the lanes of one batch. */
#include <gtest/gtest.h>
#include <string.h>

#include <random>
#include <string>
#include <vector>

#include "tests/support/engine_models.h"
#include "tests/support/model_pack.h"
#include "ysp/nnet/gainnet.h"
#include "ysp/nnet/gainnet5.h"
#include "ysp/nnet/nnet.h"

namespace batched_test {

namespace {

// Values come from the caller's generator, so successive calls give different vectors while a
// fixed seed repeats the whole sequence.
std::vector<float> uniform(size_t n, std::mt19937 &rng)
{
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    std::vector<float> v(n);
    for (float &x : v) x = u(rng);
    return v;
}

// Comparing bit patterns is stricter than comparing floats: 0.0f and -0.0f compare equal as floats
// but differ here, and a NaN matches a NaN with the same bits.
uint32_t bits(float x)
{
    uint32_t u;
    memcpy(&u, &x, 4);
    return u;
}

TEST(NnetBatched, DotOfSeveralVectorsIsTheSingleDot)
{
    std::mt19937 rng(5);
    // The lengths cover the empty vector, lengths below four, multiples of four, and lengths with
    // a remainder: 83 is 20 steps of four plus 3.
    for (int n : {0, 1, 3, 4, 5, 8, 13, 64, 83})
        for (int count = 1; count <= 2 * YSP_NNET_LANES + 1; ++count) {
            const std::vector<float> w = uniform((size_t)n, rng);
            std::vector<std::vector<float>> v;
            std::vector<const float *> p;
            for (int j = 0; j < count; ++j) v.push_back(uniform((size_t)n, rng));
            for (auto &x : v) p.push_back(x.data());
            // The -1 prefill makes an output that was never written show up as a mismatch, unless
            // the expected dot happens to be -1 itself.
            std::vector<float> out((size_t)count, -1.0f);
            ysp_nnet_dot_n(w.data(), p.data(), count, n, out.data());
            for (int j = 0; j < count; ++j)
                ASSERT_EQ(bits(out[j]), bits(ysp_nnet_dot(w.data(), v[j].data(), n))) << n << " " << count << " " << j;
        }
}

/* Each model's callback outputs, in order. */
struct Log {
    // Values of successive callbacks are appended, so an index runs across all frames and the
    // boundaries between calls are not kept.
    std::vector<float> gains, agc;
};

void on_gains(void *u, float *g, int len, int) { ((Log *)u)->gains.insert(((Log *)u)->gains.end(), g, g + len); }
void on_agc(void *u, float *g, int len, int) { ((Log *)u)->agc.insert(((Log *)u)->agc.end(), g, g + len); }

// The file name holds only family and seed, so calls that differ only in width, bands or agc share
// one name.
std::string model_path(ysptest::ModelFamily f, int width, int bands, bool agc, unsigned seed)
{
    ysptest::ConstModel m;
    m.family = f;
    m.width = m.width2 = width;
    m.bands = m.agc_bands = bands;
    m.agc = agc;
    m.scale = 0.5f;
    m.seed = seed;
    return ysptest::write_model_pack("batched_" + std::to_string((int)f) + "_" + std::to_string(seed) + ".pack",
                                     ysptest::const_model_pack(m));
}

/* Frames of features for count channels, fed one model at a time and all
 * together; the recurrent state carries over the frames. */
template <class Single, class Together>
void expect_same(int count, int width, Single single, Together together, std::vector<Log> &a, std::vector<Log> &b)
{
    std::mt19937 rng(9);
    // The first frame starts from fresh models; the later ones also compare the state each model
    // built up from the frames before.
    for (int frame = 0; frame < 4; ++frame) {
        std::vector<std::vector<float>> x, y;
        std::vector<const float *> px, py;
        for (int j = 0; j < count; ++j) {
            x.push_back(uniform((size_t)width, rng));
            y.push_back(uniform((size_t)width, rng));
        }
        for (int j = 0; j < count; ++j) px.push_back(x[j].data()), py.push_back(y[j].data());
        // Both ways read the same rows but advance separate model instances, so neither run
        // disturbs the other's state.
        for (int j = 0; j < count; ++j) single(j, px[j], py[j]);
        together(px.data(), py.data());
    }
    // A failing ASSERT returns only from this function, so the calling test still goes on to
    // delete its models.
    for (int j = 0; j < count; ++j) {
        ASSERT_EQ(a[j].gains.size(), b[j].gains.size()) << count << " " << j;
        // Two empty logs would pass the loop below without comparing anything.
        ASSERT_FALSE(a[j].gains.empty());
        for (size_t i = 0; i < a[j].gains.size(); ++i)
            ASSERT_EQ(bits(a[j].gains[i]), bits(b[j].gains[i])) << count << " " << j << " " << i;
        // Both sizes may be 0 here, as for a model with no AGC callback set.
        ASSERT_EQ(a[j].agc.size(), b[j].agc.size());
        for (size_t i = 0; i < a[j].agc.size(); ++i) ASSERT_EQ(bits(a[j].agc[i]), bits(b[j].agc[i]));
    }
}

TEST(NnetBatched, Gainnet5OfSeveralChannelsIsEachChannelAlone)
{
    // Width 11 is two steps of four plus 3, so the rows end off the four-lane step.
    const int width = 11, bands = 6;
    ysp_gainnet5_cfg_t *cfg = ysp_gainnet5_cfg_new_bin2(model_path(ysptest::ModelFamily::gainnet5, width, bands, true, 3).c_str());
    ASSERT_NE(cfg, nullptr);
    for (int count : {1, 2, 5, (int)YSP_NNET_LANES, YSP_NNET_LANES + 3}) {
        std::vector<ysp_gainnet5_t *> one, all;
        // The logs get their full size before the callbacks are set, because each model keeps a
        // pointer to its element and growing the vector could move it.
        std::vector<Log> a((size_t)count), b((size_t)count);
        for (int j = 0; j < count; ++j) {
            one.push_back(ysp_gainnet5_new(cfg));
            all.push_back(ysp_gainnet5_new(cfg));
            ysp_gainnet5_set_notify(one[j], &a[j], on_gains);
            ysp_gainnet5_set_notify2(one[j], &a[j], on_agc);
            ysp_gainnet5_set_notify(all[j], &b[j], on_gains);
            ysp_gainnet5_set_notify2(all[j], &b[j], on_agc);
        }
        expect_same(
            count, width, [&](int j, const float *x, const float *y) { ysp_gainnet5_feed(one[j], x, width, y, width, 0); },
            [&](const float *const *x, const float *const *y) {
                ysp_gainnet5_feed_n(all.data(), count, x, width, y, width, 0);
            },
            a, b);
        for (int j = 0; j < count; ++j) {
            // Equal sizes are expected because model_path gives the AGC output as many bands as
            // the gains.
            EXPECT_EQ(a[j].agc.size(), a[j].gains.size()) << "the AGC chain ran";
            ysp_gainnet5_delete(one[j]);
            ysp_gainnet5_delete(all[j]);
        }
    }
    // The configuration is shared by every model above, so it goes only after all of them are
    // deleted.
    ysp_gainnet5_cfg_delete_bin2(cfg);
}

TEST(NnetBatched, GainnetOfSeveralChannelsIsEachChannelAlone)
{
    const int width = 14, bands = 5;
    ysp_gainnet_cfg_t *cfg = ysp_gainnet_cfg_new_bin2(model_path(ysptest::ModelFamily::gainnet, width, bands, false, 4).c_str());
    ASSERT_NE(cfg, nullptr);
    for (int count : {1, 3, (int)YSP_NNET_LANES + 1}) {
        std::vector<ysp_gainnet_t *> one, all;
        std::vector<Log> a((size_t)count), b((size_t)count);
        for (int j = 0; j < count; ++j) {
            one.push_back(ysp_gainnet_new(cfg));
            all.push_back(ysp_gainnet_new(cfg));
            ysp_gainnet_set_notify(one[j], &a[j], on_gains);
            ysp_gainnet_set_notify(all[j], &b[j], on_gains);
        }
        // This model takes a single feature row, so the second row that expect_same generates is
        // ignored.
        expect_same(
            count, width, [&](int j, const float *x, const float *) { ysp_gainnet_feed(one[j], x, width, 0); },
            [&](const float *const *x, const float *const *) { ysp_gainnet_feed_n(all.data(), count, x, width, 0); }, a,
            b);
        for (int j = 0; j < count; ++j) {
            ysp_gainnet_delete(one[j]);
            ysp_gainnet_delete(all[j]);
        }
    }
    ysp_gainnet_cfg_delete_bin2(cfg);
}

} // namespace

} // namespace batched_test
