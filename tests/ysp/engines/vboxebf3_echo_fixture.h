#ifndef TESTS_YSP_ENGINES_VBOXEBF3_ECHO_FIXTURE_H
#define TESTS_YSP_ENGINES_VBOXEBF3_ECHO_FIXTURE_H
#include <math.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "tests/support/engine_cfg.h"
#include "tests/support/engine_models.h"
#include "tests/support/pack_writer.h"
#include "ysp/engines/vboxebf3.h"

/* Reference engines for the echo and post-filter tests: constant-output
 * models, band features of 16 bands (25 features), microphones on a ring. */
namespace vb3echo {

constexpr int kBands = 16, kFeat = 25;

struct EngineSetup {
    int wins = 512;
    int nmic = 2;
    int nsp = 1;
    int featm_lm = 1;
    int featsp_lm = 1;
    float aec_g = 0.25f;    // echo model output
    float denoise_g = 0.0f; // denoise model output; 0: no denoise model
    float agc_g = 0.0f;     // AGC model output; 0: no AGC model
    std::string extra;      // more configuration text, after the rest
};

struct CfgDeleter {
    void operator()(ysp_vboxebf3_cfg_t *c) const { ysp_vboxebf3_cfg_delete(c); }
};
using CfgPtr = std::unique_ptr<ysp_vboxebf3_cfg_t, CfgDeleter>;

inline std::string model_file(const std::string &name, ysptest::ModelFamily f, int width, int width2, float g)
{
    return ysptest::write_temp_file(name, ysptest::model_pack_bytes(ysptest::const_model_pack({f, width, width2, kBands, g})));
}

inline CfgPtr load(const EngineSetup &s)
{
    static int serial = 0;
    const std::string tag = "vb3echo_" + std::to_string(serial++);
    const int nhist = s.featm_lm + s.featsp_lm - 1;
    const int len2 = nhist > 1 ? nhist * kFeat : kFeat;
    std::vector<double> mics, refs;
    for (int i = 0; i < s.nmic; ++i) mics.push_back(i);
    for (int j = 0; j < s.nsp; ++j) refs.push_back(s.nmic + j);
    std::vector<ysp_test::Position> ring;
    for (int i = 0; i < s.nmic; ++i)
        ring.push_back({0.04 * cos(2 * M_PI * i / s.nmic), 0.04 * sin(2 * M_PI * i / s.nmic), 0});
    ysptest::EngineCfg c;
    c.set("wins", s.wins)
        .list("mic_channel", mics)
        .list("sp_channel", refs)
        .set("featm_lm", s.featm_lm)
        .set("featsp_lm", s.featsp_lm)
        .set("aecmdl_fn", model_file(tag + "_aec.pack", ysptest::ModelFamily::gainnet2, kFeat, len2, s.aec_g))
        .section("bankfeat", ysptest::EngineCfg().set("wins", s.wins).set("nb_bands", kBands).set("nb_delta_ceps", 4))
        .section("echo_kalman", ysptest::EngineCfg().set("wins", s.wins))
        .section("jmmse", ysptest::EngineCfg().set("step", s.wins / 2))
        .section("bf", ysptest::EngineCfg().mics(ring));
    if (s.denoise_g > 0)
        c.set("mdl_fn", model_file(tag + "_dn.pack", ysptest::ModelFamily::gainnet7, kFeat, 0, s.denoise_g));
    if (s.agc_g > 0)
        c.set("agcmdl_fn", model_file(tag + "_agc.pack", ysptest::ModelFamily::gainnet, kFeat + kBands, 0, s.agc_g));
    c.text += s.extra;
    return CfgPtr(ysp_vboxebf3_cfg_new(c.write(tag + ".cfg").c_str()));
}

/* A loaded configuration and the engine built on it, the reference active
 * and every processing switch on. */
struct Engine {
    CfgPtr cfg;
    ysp_vboxebf3_t *e = nullptr;

    explicit Engine(const EngineSetup &s) : cfg(load(s))
    {
        if (cfg) e = ysp_vboxebf3_new(cfg.get());
        if (e) e->sp_sil = 0;
    }
    ~Engine()
    {
        if (e) ysp_vboxebf3_delete(e);
    }
    Engine(const Engine &) = delete;
    Engine &operator=(const Engine &) = delete;
    ysp_vboxebf3_edra_t *d() const { return e->edra; }
};

/* A configuration line for EngineSetup::extra. */
inline std::string kv(const std::string &key, double v) { return key + "=" + ysptest::cfg_number(v) + ";\n"; }

using Spectrum = std::vector<ysp_complex_t>;

/* Complex Gaussian bins of the given deviation. */
inline Spectrum noise(int nbin, std::mt19937 &rng, float sd)
{
    std::normal_distribution<float> g(0.0f, sd);
    Spectrum s(nbin);
    for (ysp_complex_t &v : s) v = {g(rng), g(rng)};
    return s;
}

} // namespace vb3echo

#endif
