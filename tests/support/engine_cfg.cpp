/*
 * Builds engine configuration text by appending entries to one string, then writes it as a file or
 * inside a pack. It also synthesises matching input: make_engine_pcm mixes the scene's microphone
 * signals with filtered loudspeaker references into interleaved 16-bit frames, keeping the
 * unquantised parts for checks.
 */
#include "tests/support/engine_cfg.h"

#include <stdio.h>

namespace ysptest {

std::string cfg_number(double v)
{
    char buf[64];
    snprintf(buf, sizeof buf, "%.9g", v);
    return buf;
}

EngineCfg &EngineCfg::set(const std::string &key, const std::string &value)
{
    text += key + "=" + value + ";\n";
    return *this;
}

EngineCfg &EngineCfg::set(const std::string &key, double value) { return set(key, cfg_number(value)); }

EngineCfg &EngineCfg::list(const std::string &key, const std::vector<double> &values)
{
    text += key + "=[";
    for (size_t i = 0; i < values.size(); ++i) text += (i ? "," : "") + cfg_number(values[i]);
    text += "];\n";
    return *this;
}

EngineCfg &EngineCfg::section(const std::string &name, const EngineCfg &inner)
{
    // Copies the inner text as it is now, so later changes to inner do not show here.
    text += name + "={\n" + inner.text + "};\n";
    return *this;
}

EngineCfg &EngineCfg::mics(const std::vector<ysp_test::Position> &positions)
{
    EngineCfg m;
    for (size_t i = 0; i < positions.size(); ++i)
        m.list("m" + std::to_string(i), {positions[i].x, positions[i].y, positions[i].z});
    return section("mic", m);
}

std::string EngineCfg::write(const std::string &file_name) const { return write_temp_file(file_name, text); }

std::string EngineCfg::pack(const std::string &file_name, const std::vector<PackItem> &items, int version) const
{
    std::vector<PackItem> all = {{"readme", "engine test pack"}, {"./cfg", text}};
    all.insert(all.end(), items.begin(), items.end());
    return write_temp_file(file_name, pack_bytes(version, all));
}

} // namespace ysptest

#include <math.h>

#include <algorithm>
#include <random>

namespace ysptest {

EnginePcm make_engine_pcm(const EngineScene &s, int nsamples)
{
    const int nmic = (int)s.scene.mics.size(), nref = s.nref;
    // The scene's speech and noise are stored as [frame][mic], the layout near and echo use below.
    ysp_test::Pcm near = ysp_test::make_pcm(s.scene, nsamples);
    EnginePcm e;
    e.nmic = nmic;
    e.nref = nref;
    e.nsamples = nsamples;
    std::mt19937 rng(s.seed);
    // The deviation is the root of the power: 1e6 gives samples of about 1000 rms.
    std::normal_distribution<double> gauss(0.0, sqrt(s.ref_power));
    e.ref.resize((size_t)nsamples * nref);
    // Rounds to nearest with halves going up (2.5 to 3, -2.5 to -2), then clamps before the cast
    // to short.
    for (short &r : e.ref) r = (short)std::max(-32768.0, std::min(32767.0, floor(gauss(rng) + 0.5)));
    e.near.resize((size_t)nsamples * nmic);
    e.echo.assign((size_t)nsamples * nmic, 0.0);
    e.pcm.resize((size_t)nsamples * (nmic + nref));
    for (int n = 0; n < nsamples; ++n) {
        for (int m = 0; m < nmic; ++m) {
            double sum = 0;
            for (int r = 0; r < nref; ++r) {
                // fir must hold nmic * nref filters, grouped by microphone.
                const std::vector<double> &h = s.fir[(size_t)m * nref + r];
                for (size_t j = 0; j < h.size(); ++j) {
                    // The echo is made from the rounded references, the very samples the engine
                    // receives. With delay 2, tap 1 of frame 5 reads reference frame 2; frames
                    // before the start count as silence.
                    long t = (long)n - s.delay - (long)j;
                    if (t >= 0) sum += h[j] * e.ref[(size_t)t * nref + r];
                }
            }
            size_t i = (size_t)n * nmic + m;
            e.near[i] = near.speech[i] + near.noise[i];
            e.echo[i] = sum;
            // Only pcm is rounded and clipped, so near + echo can exceed the 16-bit range where
            // pcm saturates.
            double x = floor(e.near[i] + sum + 0.5);
            e.pcm[(size_t)n * (nmic + nref) + m] = (short)std::max(-32768.0, std::min(32767.0, x));
        }
        // References follow the microphones in each frame: with 4 microphones and 1 reference,
        // frame 2 has its reference at index 2 * 5 + 4 = 14.
        for (int r = 0; r < nref; ++r) e.pcm[(size_t)n * (nmic + nref) + nmic + r] = e.ref[(size_t)n * nref + r];
    }
    return e;
}

} // namespace ysptest
