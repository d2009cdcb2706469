/*
 * Tests the helpers that engine tests build on. One test writes a small configuration record as
 * text and as a pack, loads it through the init, local, update and clean callbacks, and runs the
 * net built from the packed model. A failed lookup of the model must make loading fail. The other
 * test generates a scene with echo and compares its echo, mixed samples and reference channels
 * with a scipy computation.
 */
#include <gtest/gtest.h>
#include <math.h>

#include <vector>

#include "tests/support/engine_cfg.h"
#include "tests/support/engine_models.h"
#include "tests/support/py_oracle.h"
#include "ysp/bfio/bf.h"
#include "ysp/core/main_cfg.h"
#include "ysp/engines/engine_kit.h"
#include "ysp/nnet/gainnet5.h"
#include "ysp/nnet/gainnet5_cfg.h"

namespace engine_fixture_test {

namespace {

using namespace ysptest;

// A small engine-like record: scalars, a list, the beamformer's section
// with its geometry, and a model from the pack.
struct Rec {
    int wins;
    int nmic;
    int *mic_channel;
    ysp_bf_cfg_t bf;
    const char *mdl_fn;
    ysp_gainnet5_cfg_t *model;
};

// The default of 1024 differs from the sample's 512, so a passing check shows the value was read.
// The pointers are not set here, so rec_clean and rec_local rely on the record arriving zeroed.
int rec_init(void *p)
{
    Rec *r = (Rec *)p;
    r->wins = 1024;
    return ysp_bf_cfg_init(&r->bf);
}

// The model is released with the counterpart of the constructor that rec_update2 passes to the
// pack lookup.
int rec_clean(void *p)
{
    Rec *r = (Rec *)p;
    free(r->mic_channel);
    if (r->model) ysp_gainnet5_cfg_delete_bin3(r->model);
    return ysp_bf_cfg_clean(&r->bf);
}

int rec_local(void *p, ysp_local_cfg_t *s)
{
    Rec *r = (Rec *)p;
    ysp_cfg_value_int(s, "wins", &r->wins);
    // Kept as returned and not freed in rec_clean; rec_update2 reads it later, so it must stay
    // valid until then.
    r->mdl_fn = ysp_cfg_value(s, "mdl_fn");
    if (ysp_array_t *a = ysp_local_cfg_find_array(s, "mic_channel", 11)) {
        float *v = ysp_cfg_array_floats(a);
        if (!v) return -1;
        // Freeing first lets a repeated list replace the earlier one instead of leaking it.
        free(r->mic_channel);
        r->mic_channel = (int *)calloc((size_t)a->count, sizeof(int));
        for (int i = 0; i < a->count; ++i) r->mic_channel[i] = (int)v[i];
        r->nmic = a->count;
        free(v);
    }
    // Without a "bf" section the values from ysp_bf_cfg_init stand.
    if (ysp_local_cfg_t *bf = ysp_local_cfg_find_lc(s, "bf", 2))
        if (ysp_bf_cfg_update_local(&r->bf, bf) != 0) return -1;
    return 0;
}

// Has no loader, so a text configuration keeps its model name but leaves the model null.
int rec_update(void *p) { return ysp_bf_cfg_update(&((Rec *)p)->bf); }

// An empty model name pointer skips the lookup; a named model that cannot be loaded returns -1.
int rec_update2(void *p, ysp_source_loader_t *loader)
{
    Rec *r = (Rec *)p;
    if (r->mdl_fn && !(r->model = ysp_engine_pack_model(loader, r->mdl_fn, ysp_gainnet5_cfg_new_bin3))) return -1;
    return rec_update(p);
}

EngineCfg sample_cfg()
{
    EngineCfg c;
    c.set("wins", 512).list("mic_channel", {0, 1, 2, 3}).set("mdl_fn", "./mdl.bin");
    c.section("bf", EngineCfg().set("rate", 16000).mics({{0.03, 0, 0}, {0, 0.03, 0}, {-0.03, 0, 0}, {0, -0.03, 0}}));
    return c;
}

// ASSERT failures leave this helper only, not the calling test. The counts are asserted before the
// indexing that depends on them.
void expect_loaded(const Rec *r)
{
    EXPECT_EQ(r->wins, 512);
    ASSERT_EQ(r->nmic, 4);
    EXPECT_EQ(r->mic_channel[3], 3);
    ASSERT_EQ(r->bf.nmic_pos, 4);
    EXPECT_FLOAT_EQ(r->bf.mic[2][0], -0.03f);
    EXPECT_FLOAT_EQ(r->bf.mic[3][1], -0.03f);
}

TEST(EngineFixtures, ConfigurationAsTextAndAsPackWithANestedModel)
{
    EngineCfg c = sample_cfg();
    ysp_main_cfg_t *m = ysp_main_cfg_new((int)sizeof(Rec), rec_init, rec_clean, rec_local, rec_update,
                                         c.write("kit_engine.cfg").c_str());
    ASSERT_NE(m, nullptr);
    expect_loaded((Rec *)m->cfg);
    EXPECT_EQ(((Rec *)m->cfg)->model, nullptr);
    ysp_main_cfg_delete(m);

    // The model pack sits inside the engine pack behind other items.
    ConstModel cm{ModelFamily::gainnet5, 6, 2, 4, 0.7f};
    std::string model = model_pack_bytes(const_model_pack(cm));
    std::string path = c.pack("kit_engine.pack", {{"other.bin", std::string(37, 'x')}, {"./mdl.bin", model}});
    ysp_mbin_cfg_t *b = ysp_mbin_cfg_new((int)sizeof(Rec), rec_init, rec_clean, rec_local, rec_update2,
                                         path.c_str(), "./cfg", nullptr);
    ASSERT_NE(b, nullptr);
    Rec *r = (Rec *)b->cfg;
    expect_loaded(r);
    ASSERT_NE(r->model, nullptr);
    ysp_gainnet5_t *net = ysp_gainnet5_new(r->model);
    ASSERT_NE(net, nullptr);
    std::vector<float> got;
    // The lambda captures nothing so that it converts to a plain function pointer; the vector
    // travels as the user pointer.
    ysp_gainnet5_set_notify(net, &got, [](void *u, float *v, int n, int) {
        ((std::vector<float> *)u)->assign(v, v + n);
    });
    const float x[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    // The first six values are one input and the last two the other, matching the model's widths
    // of 6 and 2.
    ysp_gainnet5_feed(net, x, 6, x + 6, 2, 0);
    ASSERT_EQ(got.size(), 4u);
    for (float g : got) EXPECT_NEAR(g, 0.7f, 1e-6);
    // The net goes before the record, whose cleanup deletes the model the net was built from.
    ysp_gainnet5_delete(net);
    ysp_mbin_cfg_delete(b);

    // A model name the pack lacks refuses the configuration.
    testing::internal::CaptureStdout();
    EngineCfg missing = sample_cfg();
    missing.set("mdl_fn", "none.bin");
    EXPECT_EQ(ysp_mbin_cfg_new((int)sizeof(Rec), rec_init, rec_clean, rec_local, rec_update2,
                               missing.pack("kit_missing.pack", {{"./mdl.bin", model}}).c_str(), "./cfg", nullptr),
              nullptr);
    // This also ends the capture, so later test output reaches the console again.
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("none.bin"), std::string::npos) << out;
}

// Echo through per-microphone filters with a delay, against scipy.
TEST(EngineFixtures, SceneEchoMatchesLfilter)
{
    EngineScene s;
    s.scene.mics = {{0.03, 0, 0}, {0, 0.03, 0}, {-0.03, 0, 0}};
    s.scene.sources = {{30, 0, 1e5}};
    s.scene.sensor_power = 10;
    s.nref = 2;
    s.delay = 17;
    // Filters are stored microphone by microphone, at index 2 * m + r. For m = 2, r = 1 that is
    // fir[5], with taps 0.3, 0.1, 0.15, -0.02.
    for (int m = 0; m < 3; ++m)
        for (int r = 0; r < 2; ++r) s.fir.push_back({0.5 - 0.1 * m, 0.2 * r - 0.1, 0.05 * (m + 1), -0.02});
    const int n = 4096;
    EnginePcm e = make_engine_pcm(s, n);
    ASSERT_EQ(e.pcm.size(), (size_t)n * 5);
    // The references become a[0] in the script and the filters follow, so fir[5] is a[6]. The
    // script's d = 17 must be kept equal to s.delay.
    std::vector<std::vector<double>> in = {to_doubles(e.ref)};
    for (auto &h : s.fir) in.push_back(h);
    std::vector<double> want = py_oracle(R"(
ref = a[0].reshape(-1, 2)
n, d = ref.shape[0], 17
echo = np.zeros((n, 3))
for m in range(3):
    for r in range(2):
        x = np.concatenate([np.zeros(d), ref[:n - d, r]])
        echo[:, m] += scipy.signal.lfilter(a[1 + 2 * m + r], [1.0], x)
out = echo
)",
                                         in);
    ASSERT_EQ(want.size(), (size_t)n * 3);
    for (int t = 0; t < n; ++t) {
        for (int m = 0; m < 3; ++m) {
            ASSERT_NEAR(e.echo[t * 3 + m], want[t * 3 + m], 1e-6) << t;
            // The sum is clamped to the 16-bit range before comparing; the tolerance of one allows
            // for conversion to whole samples.
            double total = std::max(-32768.0, std::min(32767.0, e.near[t * 3 + m] + want[t * 3 + m]));
            ASSERT_NEAR(e.pcm[t * 5 + m], total, 1.0) << t << " " << m;
        }
        // References follow the three microphones unchanged: for t = 2, r = 1, pcm[14] equals
        // ref[5].
        for (int r = 0; r < 2; ++r) ASSERT_EQ(e.pcm[t * 5 + 3 + r], e.ref[t * 2 + r]);
    }
    // The talker is in the echo-free signal, not only noise.
    double p = 0;
    // Sensor noise is configured at a power of 10, so a mean square above 1e4 needs the talker.
    for (double v : e.near) p += v * v;
    EXPECT_GT(p / e.near.size(), 1e4);
}

} // namespace

} // namespace engine_fixture_test
