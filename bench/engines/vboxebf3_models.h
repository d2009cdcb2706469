#ifndef BENCH_ENGINES_VBOXEBF3_MODELS_H
#define BENCH_ENGINES_VBOXEBF3_MODELS_H
#include <random>
#include <string>
#include <vector>

#include "tests/support/engine_cfg.h"
#include "tests/support/model_pack.h"
#include "tests/support/model_writer.h"
#include "tests/support/scene.h"

namespace yspbench {

/* The echo model at the default band features (83 per frame, 64 bands):
 * a 32-channel convolution over three frames of [cancelled, echo] features,
 * a chain of hidden width 128, random weights. */
inline std::string vb3_echo_model()
{
    const int n = 83, row = 2 * n, hidden = 128, bands = 64, u = 32 * 3;
    std::mt19937 rng(5);
    ysptest::CnnSpec c;
    c.out_channels = 32;
    c.kernel_t = 3;
    c.kernel_f = row;
    c.pad_left = c.pad_right = 1;
    c.lead_frames = 2;
    c.act = "use_relu";
    ysptest::randomize(c, rng, 0.05f);
    auto dense = [&](int i, int o, const char *act) { return ysptest::random_dense_record(i, o, act, rng, 0.1f); };
    auto gru = [&](int i, int h) { return ysptest::random_gru_record(i, h, rng, 0.1f); };
    ysptest::ModelPack p;
    p.family = ysptest::ModelFamily::gainnet2;
    p.model = ysptest::cnn_record(c) + dense(u, hidden, "use_relu") + gru(hidden, hidden) + gru(2 * hidden + u, hidden) +
              gru(2 * hidden + u, hidden) + dense(hidden, bands, "use_sigmoid");
    return ysptest::model_pack_bytes(p);
}

/* The hop benchmarks' setting of both voice engines at 1024 points: nmic
 * microphones on the peer's 4 cm ring, nref references after them, the
 * echo model at aec_path, MVDR weights steered to the talker and the
 * windowed mask localiser. */
inline ysptest::EngineCfg vbox_hop_cfg(int nmic, int nref, const std::string &aec_path)
{
    std::vector<double> mics, refs;
    for (int i = 0; i < nmic; ++i) mics.push_back(i);
    for (int j = 0; j < nref; ++j) refs.push_back(nmic + j);
    const std::vector<ysp_test::Position> ring = ysp_test::ring(nmic, 0.04);
    ysptest::EngineCfg c;
    c.set("wins", 1024).list("mic_channel", mics).list("sp_channel", refs).set("aecmdl_fn", aec_path);
    c.set("theta", 60).set("use_maskssl2", 1);
    c.section("bf", ysptest::EngineCfg().set("use_mvdr", 1).mics(ring));
    c.section("maskssl2", ysptest::EngineCfg().section("maskaspec", ysptest::EngineCfg().mics(ring)));
    return c;
}

} // namespace yspbench

#endif
