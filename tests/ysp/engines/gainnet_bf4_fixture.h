#ifndef TESTS_YSP_ENGINES_GAINNET_BF4_FIXTURE_H
#define TESTS_YSP_ENGINES_GAINNET_BF4_FIXTURE_H
#include <math.h>

#include <complex>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/engine_cfg.h"
#include "tests/support/engine_models.h"
#include "tests/support/model_pack.h"
#include "ysp/engines/gainnet_bf4.h"

/* Gain-net bf4 engines for the tests: a configuration built in code with a
 * constant-output gainnet5, loaded from text, and the engine on it. */
namespace bf4test {

using ysptest::EngineCfg;

struct CfgDeleter {
    void operator()(ysp_gainnet_bf4_cfg_t *c) const { ysp_gainnet_bf4_cfg_delete(c); }
};
using CfgPtr = std::unique_ptr<ysp_gainnet_bf4_cfg_t, CfgDeleter>;

struct EngineDeleter {
    void operator()(ysp_gainnet_bf4_t *e) const { ysp_gainnet_bf4_delete(e); }
};
using EnginePtr = std::unique_ptr<ysp_gainnet_bf4_t, EngineDeleter>;

enum { kBands = 22, kFeatures = 35 /* 22 + 2 x 6 + 1 */ };

struct Model {
    float g = 1.0f; // every band gain
    bool agc = false;
    float agc_g = 0.5f;
    int width = kFeatures;
};

inline std::string model_file(const Model &m)
{
    static int serial = 0;
    ysptest::ConstModel c;
    c.family = ysptest::ModelFamily::gainnet5;
    c.width = c.width2 = m.width;
    c.bands = kBands;
    c.g = m.g;
    c.agc = m.agc;
    c.agc_bands = kBands;
    c.agc_g = m.agc_g;
    return ysptest::write_model_pack("bf4e_g5_" + std::to_string(serial++) + ".pack", ysptest::const_model_pack(c));
}

/* Microphones on the x axis, d metres apart, centred on the origin. */
inline std::vector<ysp_test::Position> line(int n, double d)
{
    std::vector<ysp_test::Position> p;
    for (int i = 0; i < n; ++i) p.push_back({(i - (n - 1) / 2.0) * d, 0.0, 0.0});
    return p;
}

/* nmic microphones (channels 0 ...), nref references after them, 320-point
 * frames, 22 bands, the estimator switched on by its key, the geometry for
 * the beamformer and the estimator. A section written twice merges. The
 * gcc estimator is on by default and comes first: it is switched off. */
inline EngineCfg base(int nmic, int nref, const std::vector<ysp_test::Position> &mics,
                      const char *estimator = "use_gccspec")
{
    EngineCfg c;
    std::vector<double> mc, sc;
    for (int i = 0; i < nmic; ++i) mc.push_back(i);
    for (int j = 0; j < nref; ++j) sc.push_back(nmic + j);
    c.set("wins", 320).set("nb_bands", kBands).list("mic_channel", mc);
    if (nref > 0) c.list("sp_channel", sc);
    c.set("theta", 60).set("theta_range", 45);
    c.section("bf", EngineCfg().mics(mics)).section("aspec", EngineCfg().set("use_gccspec", 0).set(estimator, 1).mics(mics));
    return c;
}

inline CfgPtr load(EngineCfg c, const Model &m = Model())
{
    static int serial = 0;
    c.set("mdl_fn", model_file(m));
    return CfgPtr(ysp_gainnet_bf4_cfg_new(c.write("bf4e_" + std::to_string(serial++) + ".cfg").c_str()));
}

/* An engine, started, collecting its output. */
struct Bf4Run {
    CfgPtr cfg;
    EnginePtr e;
    std::vector<short> out;
    int calls = 0;

    explicit Bf4Run(CfgPtr c) : cfg(std::move(c))
    {
        if (!cfg) return;
        e.reset(ysp_gainnet_bf4_new(cfg.get()));
        if (!e) return;
        ysp_gainnet_bf4_set_notify(e.get(), this, [](void *u, const short *pcm, int n) {
            Bf4Run *r = (Bf4Run *)u;
            ++r->calls;
            r->out.insert(r->out.end(), pcm, pcm + n);
        });
        ysp_gainnet_bf4_start(e.get());
    }
    bool ok() const { return e != nullptr; }
    int feed(const short *pcm, int frames) { return ysp_gainnet_bf4_feed(e.get(), pcm, frames, 0); }
};

/* The sine analysis window and a naive transform in double: bins 0 ...
 * wins/2 of the windowed frame, scaled by 1/wins. */
inline std::vector<std::complex<double>> dft_frame(const std::vector<double> &frame)
{
    const int n = (int)frame.size();
    std::vector<std::complex<double>> X(n / 2 + 1);
    for (int k = 0; k <= n / 2; ++k) {
        std::complex<double> s = 0;
        for (int i = 0; i < n; ++i) {
            const double w = sin((i + 0.5) * M_PI / n);
            s += w * frame[i] * std::polar(1.0, -2.0 * M_PI * k * i / n);
        }
        X[k] = s / (double)n;
    }
    return X;
}

/* The inverse of a one-sided spectrum (unnormalised), times the window. */
inline std::vector<double> idft_frame(const std::vector<std::complex<double>> &X, int n)
{
    std::vector<double> y(n);
    for (int i = 0; i < n; ++i) {
        double s = X[0].real() + X[n / 2].real() * cos(M_PI * i);
        for (int k = 1; k < n / 2; ++k) s += 2.0 * (X[k] * std::polar(1.0, 2.0 * M_PI * k * i / n)).real();
        y[i] = s * sin((i + 0.5) * M_PI / n);
    }
    return y;
}

} // namespace bf4test

#endif
