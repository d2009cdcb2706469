#ifndef TESTS_APP_MIX_FIXTURE_H
#define TESTS_APP_MIX_FIXTURE_H
#include <stdint.h>
#include <string.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "app/mix_speech.h"
#include "app/mix_speech_internal.h"
#include "tests/support/pack_writer.h"
#include "tests/support/py_oracle.h"

namespace mixtest {

/* A text configuration in a file of its own; a fresh name every call. */
inline std::string cfg_file(const std::string &text)
{
    static int n = 0;
    return ysptest::write_temp_file("mix" + std::to_string(n++) + ".cfg", text);
}

/* A mixer configuration loaded from text, deleted at scope end. */
struct MixCfg {
    ysp_mix_speech_cfg_t *cfg;
    explicit MixCfg(const std::string &text) : cfg(ysp_mix_speech_cfg_new(cfg_file(text).c_str())) {}
    ~MixCfg() { ysp_mix_speech_cfg_delete(cfg); }
    MixCfg(const MixCfg &) = delete;
    MixCfg &operator=(const MixCfg &) = delete;
};

/* What a mixer delivered: the samples, and the limiter scale after each
 * block. */
struct Collected {
    std::vector<short> out;
    std::vector<float> f;
    int calls = 0;
    static void on_data(void *user, short *pcm, int n)
    {
        auto *c = static_cast<Collected *>(user);
        c->out.insert(c->out.end(), pcm, pcm + n);
        c->f.push_back(ysp_mix_speech_limiter());
        ++c->calls;
    }
};

inline std::vector<int16_t> read_raw(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::vector<int16_t> v(bytes.size() / 2);
    for (size_t i = 0; i < v.size(); ++i)
        v[i] = (int16_t)((uint8_t)bytes[2 * i] | (uint8_t)bytes[2 * i + 1] << 8);
    return v;
}

inline std::vector<float> read_f32(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::vector<float> v(bytes.size() / 4);
    for (size_t i = 0; i < v.size(); ++i) {
        uint32_t u = 0;
        for (int b = 3; b >= 0; --b)
            u = u << 8 | (uint8_t)bytes[4 * i + b];
        memcpy(&v[i], &u, 4);
    }
    return v;
}

/* The reference mixer of tools/oracles run on its generated test signal
 * (4 channels, the given targets before normalisation, defaults
 * otherwise): writes prefix.in.raw, prefix.out.raw and prefix.f.raw. */
inline bool run_oracle(const std::string &prefix, int seconds, int seed, const char *mic_scale = "2,1,1,1")
{
    std::string code = "sys.path.insert(0, '" + std::string(YSP_SOURCE_DIR) +
                       "/tools/oracles')\nimport mix_oracle\nmix_oracle.main(['" + prefix + "', '--seconds', '" +
                       std::to_string(seconds) + "', '--seed', '" + std::to_string(seed) + "', '--mic-scale', '" + mic_scale + "'])\nout = [0]\n";
    return py_oracle(code.c_str()).size() == 1;
}

/* The configuration the oracle's command line mixes with. */
inline const char *oracle_cfg_text() { return "channel=4; mic_channel=[0,1,2,3]; mic_scale=[2,1,1,1];"; }

} // namespace mixtest

#endif
