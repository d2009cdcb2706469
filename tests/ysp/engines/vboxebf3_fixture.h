#ifndef TESTS_YSP_ENGINES_VBOXEBF3_FIXTURE_H
#define TESTS_YSP_ENGINES_VBOXEBF3_FIXTURE_H
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/support/engine_cfg.h"
#include "tests/support/engine_models.h"
#include "tests/support/pack_writer.h"
#include "ysp/engines/vboxebf3.h"

/* Reference voice engine configurations for the tests: four microphones on
 * a 5 cm circle and one reference by default, 512-point frames at 16 kHz,
 * band features of nb_bands bands (13 features at 8 bands) and constant
 * models of the widths the engine feeds. */
namespace vb3test {

struct CfgDeleter {
    void operator()(ysp_vboxebf3_cfg_t *c) const { ysp_vboxebf3_cfg_delete(c); }
};
using CfgPtr = std::unique_ptr<ysp_vboxebf3_cfg_t, CfgDeleter>;

struct EngineDeleter {
    void operator()(ysp_vboxebf3_t *e) const { ysp_vboxebf3_delete(e); }
};
using EnginePtr = std::unique_ptr<ysp_vboxebf3_t, EngineDeleter>;

/* Features per frame of the band extractor with nb_delta_ceps 2. */
inline int nfeat(int bands) { return bands + 2 * 2 + 1; }

/* A constant model's pack file. */
inline std::string model_file(ysptest::ModelFamily f, int width, int width2, int bands, float g, float agc_g = 0.25f)
{
    static int serial = 0;
    ysptest::ConstModel m;
    m.family = f;
    m.width = width;
    m.width2 = width2;
    m.bands = bands;
    m.g = g;
    m.agc_bands = bands;
    m.agc_g = agc_g;
    return ysptest::write_temp_file("vb3_model_" + std::to_string(serial++) + ".pack",
                                    ysptest::model_pack_bytes(ysptest::const_model_pack(m)));
}

/* The echo model for a history of nhist rows (1: none). */
inline std::string aec_model(int bands = 8, float g = 0.5f, int nhist = 1)
{
    return model_file(ysptest::ModelFamily::gainnet2, nfeat(bands), nfeat(bands) * nhist, bands, g);
}
inline std::string ns_model(int bands = 8, float g = 0.5f)
{
    return model_file(ysptest::ModelFamily::gainnet7, nfeat(bands), 0, bands, g);
}
inline std::string agc_model(int bands = 8, float g = 0.5f)
{
    return model_file(ysptest::ModelFamily::gainnet, nfeat(bands) + bands, 0, bands, g);
}

inline std::vector<ysp_test::Position> circle(int n, double r = 0.05)
{
    std::vector<ysp_test::Position> p;
    for (int i = 0; i < n; ++i) {
        const double a = 2 * 3.14159265358979323846 * i / n;
        p.push_back({r * cos(a), r * sin(a), 0});
    }
    return p;
}

/* The base configuration: nmic microphones on channels 0 .. nmic - 1, one
 * reference after them, the echo model. */
inline ysptest::EngineCfg base(int nmic = 4, int wins = 512, int bands = 8)
{
    ysptest::EngineCfg c;
    std::vector<double> mics;
    for (int i = 0; i < nmic; ++i) mics.push_back(i);
    c.set("wins", wins).set("rate", 16000).list("mic_channel", mics).list("sp_channel", {(double)nmic});
    c.section("bankfeat", ysptest::EngineCfg().set("nb_bands", bands).set("nb_delta_ceps", 2).set("wins", wins).set(
                              "rate", 16000));
    c.section("bf", ysptest::EngineCfg().mics(circle(nmic)));
    return c;
}

/* Loads text; null (and what the load printed) on failure. */
inline CfgPtr load(const ysptest::EngineCfg &c)
{
    static int serial = 0;
    return CfgPtr(ysp_vboxebf3_cfg_new(c.write("vb3_" + std::to_string(serial++) + ".cfg").c_str()));
}

/* The base with the echo model, loaded. */
inline CfgPtr load_with_models(ysptest::EngineCfg c, int bands = 8)
{
    c.set("aecmdl_fn", aec_model(bands));
    return load(c);
}

/* An engine built quietly; out gets what creation printed. */
inline EnginePtr make(ysp_vboxebf3_cfg_t *cfg, std::string *out = nullptr)
{
    testing::internal::CaptureStdout();
    ysp_vboxebf3_t *e = ysp_vboxebf3_new(cfg);
    std::string s = testing::internal::GetCapturedStdout();
    if (out) *out = s;
    return EnginePtr(e);
}

} // namespace vb3test

#endif
