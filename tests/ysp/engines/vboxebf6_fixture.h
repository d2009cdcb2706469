#ifndef TESTS_YSP_ENGINES_VBOXEBF6_FIXTURE_H
#define TESTS_YSP_ENGINES_VBOXEBF6_FIXTURE_H

/* The mixed voice engine built from a text configuration: nmic microphones
 * on a small circle (channels 0 ... nmic - 1), nsp references after them,
 * band features of 8 bands and constant-output models that fit them. */

#include <gtest/gtest.h>
#include <math.h>

#include <string>
#include <vector>

#include "tests/support/engine_cfg.h"
#include "tests/support/engine_models.h"
#include "tests/support/pack_writer.h"
#include "ysp/engines/vboxebf6.h"

namespace vb6 {

constexpr int kBands = 8;
constexpr int kFeat = kBands + 2 * 2 + 1; // nb_delta_ceps 2

/* Model pack files of the given constant gains, written once per name. */
inline std::string aec_model(float g = 0.5f)
{
    return ysptest::write_temp_file("vb6_aec_" + std::to_string(g) + ".pack",
                                    ysptest::model_pack_bytes(ysptest::const_model_pack(
                                        {ysptest::ModelFamily::gainnet2, kFeat, kFeat, kBands, g})));
}
inline std::string ns_model(float g = 0.5f)
{
    return ysptest::write_temp_file("vb6_ns_" + std::to_string(g) + ".pack",
                                    ysptest::model_pack_bytes(ysptest::const_model_pack(
                                        {ysptest::ModelFamily::gainnet7, kFeat, 0, kBands, g})));
}
inline std::string agc_model(float g = 0.5f)
{
    return ysptest::write_temp_file("vb6_agc_" + std::to_string(g) + ".pack",
                                    ysptest::model_pack_bytes(ysptest::const_model_pack(
                                        {ysptest::ModelFamily::gainnet, kFeat + kBands, 0, kBands, g})));
}

inline std::vector<ysp_test::Position> circle(int nmic, double radius = 0.03)
{
    std::vector<ysp_test::Position> p;
    for (int m = 0; m < nmic; ++m)
        p.push_back({radius * cos(2 * M_PI * m / nmic), radius * sin(2 * M_PI * m / nmic), 0.0});
    return p;
}

/* The configuration without models; add them with set("aecmdl_fn", ...). */
inline ysptest::EngineCfg base(int nmic = 2, int nsp = 1, int wins = 512)
{
    std::vector<double> mic, sp;
    for (int i = 0; i < nmic; ++i) mic.push_back(i);
    for (int j = 0; j < nsp; ++j) sp.push_back(nmic + j);
    ysptest::EngineCfg c;
    c.set("wins", wins).list("mic_channel", mic);
    if (nsp > 0) c.list("sp_channel", sp);
    c.section("bankfeat", ysptest::EngineCfg().set("nb_bands", kBands).set("nb_delta_ceps", 2).set("wins", wins));
    c.section("bf", ysptest::EngineCfg().mics(circle(nmic)));
    return c;
}

/* With the echo model: what every engine needs. */
inline ysptest::EngineCfg with_models(int nmic = 2, int nsp = 1, int wins = 512)
{
    ysptest::EngineCfg c = base(nmic, nsp, wins);
    c.set("aecmdl_fn", aec_model());
    return c;
}

/* A loaded configuration and an engine built from it (either may be null);
 * out holds what loading and creation printed. */
struct Engine {
    ysp_vboxebf6_cfg_t *cfg = nullptr;
    ysp_vboxebf6_t *e = nullptr;
    std::string out;

    explicit Engine(const std::string &text, bool build = true)
    {
        static int n = 0;
        const std::string path = ysptest::EngineCfg{text}.write("vb6_" + std::to_string(n++) + ".cfg");
        testing::internal::CaptureStdout();
        cfg = ysp_vboxebf6_cfg_new(path.c_str());
        if (cfg && build) {
            e = ysp_vboxebf6_new(cfg);
            if (e) ysp_vboxebf6_start(e);
        }
        out = testing::internal::GetCapturedStdout();
    }
    /* A second engine on the same configuration. */
    ysp_vboxebf6_t *another() const
    {
        ysp_vboxebf6_t *o = ysp_vboxebf6_new(cfg);
        if (o) ysp_vboxebf6_start(o);
        return o;
    }
    ~Engine()
    {
        ysp_vboxebf6_delete(e);
        ysp_vboxebf6_cfg_delete(cfg);
    }
    Engine(const Engine &) = delete;
    Engine &operator=(const Engine &) = delete;
};

} // namespace vb6

#endif
