#ifndef TESTS_YSP_ENGINES_VBOXEBF4_FIXTURE_H
#define TESTS_YSP_ENGINES_VBOXEBF4_FIXTURE_H
#include <gtest/gtest.h>
#include <math.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/support/engine_cfg.h"
#include "tests/support/engine_models.h"
#include "tests/support/pack_writer.h"
#include "ysp/engines/vboxebf4.h"

/* Small-engine configurations for the tests: 512-point frames at 16 kHz,
 * band features of 8 bands without cepstra (8 features), microphones on a
 * 4 cm circle, loaded from text or from a pack with a constant-output
 * model. */
namespace vb4test {

enum class Path { text, pack };

constexpr int kWins = 512, kNbin = kWins / 2 + 1, kBands = 8, kFeatures = 8;

struct Model {
    ysptest::ModelFamily family = ysptest::ModelFamily::gainnet5;
    float g = 0.5f;
    bool agc = false;
    float agc_g = 0.25f;
};

inline std::string model_bytes(const Model &m)
{
    ysptest::ConstModel c;
    c.family = m.family;
    c.width = kFeatures;
    c.width2 = kFeatures;
    c.bands = kBands;
    c.g = m.g;
    c.agc = m.agc;
    c.agc_bands = kBands;
    c.agc_g = m.agc_g;
    return ysptest::model_pack_bytes(ysptest::const_model_pack(c));
}

inline std::vector<ysp_test::Position> circle(int n, double r = 0.04)
{
    std::vector<ysp_test::Position> p;
    for (int m = 0; m < n; ++m) p.push_back({n > 1 ? r * cos(2 * M_PI * m / n) : 0, n > 1 ? r * sin(2 * M_PI * m / n) : 0, 0});
    return p;
}

/* nmic microphones on channels 0 ..., nref references after them. */
inline ysptest::EngineCfg base(int nmic = 2, int nref = 1)
{
    ysptest::EngineCfg c;
    std::vector<double> mics, refs;
    for (int m = 0; m < nmic; ++m) mics.push_back(m);
    for (int r = 0; r < nref; ++r) refs.push_back(nmic + r);
    c.set("wins", kWins).list("mic_channel", mics).list("sp_channel", refs);
    c.section("bankfeat", ysptest::EngineCfg().set("wins", kWins).set("nb_bands", kBands).set("nb_delta_ceps", 2).set("use_ceps", 0));
    c.section("bf", ysptest::EngineCfg().mics(circle(nmic)));
    return c;
}

/* A localiser's section ("ssl2", "maskssl" or "maskssl2") at the tests'
 * frame over nmic microphones on the circle, with its switch on. */
inline ysptest::EngineCfg &with_ssl(ysptest::EngineCfg &c, const std::string &kind, int nmic, int wins = kWins)
{
    ysptest::EngineCfg s;
    s.set("wins", wins).set("theta_step", 30);
    ysptest::EngineCfg est;
    est.mics(circle(nmic));
    if (kind == "ssl2") {
        s.set("use_online", 1).set("online_tms", 160).section("aspec", est);
        c.set("use_ssl", 1);
    } else {
        if (kind == "maskssl") s.set("use_online", 1).set("online_tms", 160);
        else s.set("online_frame", 4).set("online_frame_step", 4);
        s.section("maskaspec", est.set("use_maskds", 0).set("use_maskgcc", 1));
        c.set("use_" + kind, 1);
    }
    return c.section(kind, s);
}

struct CfgDeleter {
    void operator()(ysp_vboxebf4_cfg_t *c) const
    {
        if (c->mbin_cfg)
            ysp_vboxebf4_cfg_delete_bin(c);
        else
            ysp_vboxebf4_cfg_delete(c);
    }
};
using CfgPtr = std::unique_ptr<ysp_vboxebf4_cfg_t, CfgDeleter>;

struct EngineDeleter {
    void operator()(ysp_vboxebf4_t *e) const { ysp_vboxebf4_delete(e); }
};
using EnginePtr = std::unique_ptr<ysp_vboxebf4_t, EngineDeleter>;

/* Loads c with the model as mdl_fn (a file of its own on the text path,
 * the pack item "./mdl.bin" on the pack path); no model with has_model
 * false. */
inline CfgPtr load(ysptest::EngineCfg c, Path p = Path::text, const Model &m = {}, bool has_model = true)
{
    static int serial = 0;
    const std::string tag = "vb4_" + std::to_string(serial++);
    std::vector<ysptest::PackItem> items;
    if (has_model) {
        if (m.family == ysptest::ModelFamily::gainnet6) c.set("use_gainnet6", 1);
        if (p == Path::text) {
            c.set("mdl_fn", ysptest::write_temp_file(tag + "_mdl.pack", model_bytes(m)));
        } else {
            c.set("mdl_fn", "./mdl.bin");
            items.push_back({"./mdl.bin", model_bytes(m)});
        }
    }
    return CfgPtr(p == Path::text ? ysp_vboxebf4_cfg_new(c.write(tag + ".cfg").c_str())
                                  : ysp_vboxebf4_cfg_new_bin(c.pack(tag + ".pack", items).c_str()));
}

/* An engine, started, with its creation's output in out. */
inline EnginePtr engine(ysp_vboxebf4_cfg_t *cfg, std::string *out = nullptr)
{
    testing::internal::CaptureStdout();
    EnginePtr e(ysp_vboxebf4_new(cfg));
    std::string s = testing::internal::GetCapturedStdout();
    if (out) *out = s;
    if (e) ysp_vboxebf4_start(e.get());
    return e;
}

} // namespace vb4test

#endif
