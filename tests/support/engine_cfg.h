#ifndef TESTS_SUPPORT_ENGINE_CFG_H
#define TESTS_SUPPORT_ENGINE_CFG_H
#include <string>
#include <vector>

#include "tests/support/pack_writer.h"
#include "tests/support/scene.h"

/* Engine configurations for the tests, as text or as a resource pack:
 *     ysptest::EngineCfg c;
 *     c.set("wins", 512).list("mic_channel", {0, 1, 2, 3})
 *      .section("bf", ysptest::EngineCfg().mics(ysp_test::ring(4, 0.03)));
 *     std::string text_path = c.write("e.cfg");
 *     std::string pack_path = c.pack("e.pack", {{"mdl.bin", model_bytes}});
 * Keys keep the order they are set in. */
namespace ysptest {

struct EngineCfg {
    std::string text;

    EngineCfg &set(const std::string &key, const std::string &value);
    EngineCfg &set(const std::string &key, double value);
    EngineCfg &list(const std::string &key, const std::vector<double> &values);
    EngineCfg &section(const std::string &name, const EngineCfg &inner);
    /* A "mic" section of one [x, y, z] row per microphone, keys m0, m1, ...
     * (the parser keeps one item per key). */
    EngineCfg &mics(const std::vector<ysp_test::Position> &positions);

    /* The text in a temporary file; its path. */
    std::string write(const std::string &file_name) const;
    /* A pack: an item of its own first (so nothing starts at offset 0),
     * "./cfg" holding the text, then the given items (models, possibly
     * whole model packs nested as items); its path. */
    std::string pack(const std::string &file_name, const std::vector<PackItem> &items = {}, int version = 2) const;
};

/* A number as configuration text, exact for floats. */
std::string cfg_number(double v);

} // namespace ysptest

namespace ysptest {

/* The input of an engine: the scene's microphones (plane-wave talkers,
 * diffuse and sensor noise) plus loudspeaker echo, and the loudspeaker
 * references. Echo at microphone m is sum over r of fir[m * nref + r]
 * applied to reference r delayed by delay samples. */
struct EngineScene {
    ysp_test::Scene scene;
    int nref = 1;
    double ref_power = 1e6; /* mean square of each white reference, 16-bit units */
    std::vector<std::vector<double>> fir;
    int delay = 0;
    unsigned seed = 7;
};

struct EnginePcm {
    int nmic = 0, nref = 0, nsamples = 0;
    std::vector<short> pcm;          /* frames of nmic microphones then nref references */
    std::vector<short> ref;          /* [frame][ref], as in pcm */
    std::vector<double> near, echo; /* [frame][mic]: the echo-free signals and the echo, unquantised */
};

EnginePcm make_engine_pcm(const EngineScene &s, int nsamples);

} // namespace ysptest

#endif
