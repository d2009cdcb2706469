#ifndef TESTS_YSP_ENGINES_GAINNET_BF_FIXTURE_H
#define TESTS_YSP_ENGINES_GAINNET_BF_FIXTURE_H
#include <math.h>

#include <string>
#include <vector>

#include "tests/support/engine_cfg.h"
#include "tests/support/engine_models.h"
#include "tests/support/gainnet_bf_cfg.h"
#include "tests/support/model_pack.h"
#include "tests/support/scene.h"
#include "ysp/engines/gainnet_bf.h"

/* The gain-net bf engine over a record built from configuration text:
 * constant gain models, a ring of microphones for the beamformer and the
 * localiser. */
namespace gbftest {

/* A gainnet of `width` inputs whose every one of `bands` outputs is g. */
inline std::string const_gainnet(int width, int bands, float g)
{
    return ysptest::write_model_pack("gbf_" + std::to_string(width) + "_" + std::to_string(bands) + "_" +
                                         std::to_string(g) + ".pack",
                                     ysptest::const_model_pack({ysptest::ModelFamily::gainnet, width, 0, bands, g}));
}

inline std::vector<ysp_test::Position> ring(int n, double radius = 0.035)
{
    std::vector<ysp_test::Position> p;
    for (int i = 0; i < n; ++i) {
        const double a = 2.0 * M_PI * i / n;
        p.push_back({radius * cos(a), radius * sin(a), 0.0});
    }
    return p;
}

/* n channels at wins 320 with 22 bands (42 features), a denoise net of
 * constant gain g and an AGC net of constant output agc_g. Without steering
 * the beamformer needs a rule on both covariances: the speech-distortion
 * weighted Wiener filter over recursive averages. */
inline ysptest::EngineCfg base(int n, float g = 0.5f, float agc_g = 0.5f)
{
    ysptest::EngineCfg c;
    c.set("channel", n).set("mdl_fn", const_gainnet(42, 22, g)).set("agcmdl_fn", const_gainnet(42, 22, agc_g));
    c.section("covm", ysptest::EngineCfg().set("use_scov", 1).set("use_covhist", 0));
    c.section("bf", ysptest::EngineCfg().set("use_sdw_mwf", 1).mics(ring(n)));
    ysptest::EngineCfg a;
    a.set("use_gccspec", 1).mics(ring(n));
    c.section("ssl2", ysptest::EngineCfg().set("use_online", 1).section("aspec", a));
    return c;
}

/* Record and engine, deleted at scope end; e is null when either fails. */
struct Engine {
    ysptest::GainnetBfCfg rec;
    ysp_gainnet_bf_t *e = nullptr;
    std::vector<short> out;
    std::vector<int> ends; /* end flag of every call */
    std::vector<int> lens;

    explicit Engine(const ysptest::EngineCfg &c) : rec(c.text)
    {
        if (rec.ok) e = ysp_gainnet_bf_new(&rec.cfg);
        if (e) ysp_gainnet_bf_set_notify(e, this, on_pcm);
    }
    ~Engine() { ysp_gainnet_bf_delete(e); }
    Engine(const Engine &) = delete;
    Engine &operator=(const Engine &) = delete;

    static void on_pcm(void *user, const short *pcm, int n, int is_end)
    {
        Engine *self = (Engine *)user;
        if (n > 0) self->out.insert(self->out.end(), pcm, pcm + n);
        self->ends.push_back(is_end);
        self->lens.push_back(n);
    }

    /* Planar channels, all of the same length. */
    int feed(const std::vector<std::vector<short>> &ch, int is_end = 0)
    {
        std::vector<const short *> p;
        for (auto &v : ch) p.push_back(v.data());
        return ysp_gainnet_bf_feed(e, p.data(), ch.empty() ? 0 : (int)ch[0].size(), is_end);
    }
};

/* n samples of a pulse train of period `period` and amplitude amp plus
 * white noise of standard deviation sd (seeded). */
inline std::vector<float> pulses(int n, int period, float amp, float sd, unsigned seed)
{
    std::vector<float> x(n);
    unsigned s = seed;
    for (int i = 0; i < n; ++i) {
        double u = 0.0;
        for (int k = 0; k < 12; ++k) {
            s = s * 1664525u + 1013904223u;
            u += (s >> 8) / 16777216.0;
        }
        x[i] = (float)((i % period == 0 ? amp : 0.0) + sd * (u - 6.0));
    }
    return x;
}

} // namespace gbftest

#endif
