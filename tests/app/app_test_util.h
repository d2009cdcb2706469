#ifndef TESTS_APP_APP_TEST_UTIL_H
#define TESTS_APP_APP_TEST_UTIL_H
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "tests/support/cfg_tree.h"
#include "tests/support/py_oracle.h"

/* A configuration record read from a section text by its own reader; the
 * tree lives as long as the record. */
template <class T, int (*Init)(T *), int (*Clean)(T *), int (*Local)(T *, ysp_local_cfg_t *)>
struct SectionCfg {
    ysptest::CfgTree tree;
    T cfg;
    explicit SectionCfg(const std::string &text) : tree(text)
    {
        Init(&cfg);
        Local(&cfg, tree.root);
    }
    ~SectionCfg() { Clean(&cfg); }
};

/* What f printed on standard output. */
inline std::string stdout_of(const std::function<void()> &f)
{
    testing::internal::CaptureStdout();
    f();
    return testing::internal::GetCapturedStdout();
}

inline std::string random_bytes(size_t n, unsigned seed)
{
    std::mt19937 rng(seed);
    std::string s(n, 0);
    for (char &c : s)
        c = (char)(rng() & 0xff);
    return s;
}

/* A WAV file as Python's wave module reads it: channels, rate, sample
 * width, frames, then the samples. */
inline std::vector<double> wave_read(const std::string &path)
{
    std::string code = "import wave\nw = wave.open('" + path +
                       "', 'rb')\nn = w.getnframes()\n"
                       "out = [w.getnchannels(), w.getframerate(), w.getsampwidth(), n] + "
                       "list(np.frombuffer(w.readframes(n), dtype='<i2'))\n";
    return py_oracle(code.c_str());
}

#endif
