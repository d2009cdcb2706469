#ifndef TESTS_APP_APP_TEST_UTIL_H
#define TESTS_APP_APP_TEST_UTIL_H
#include <gtest/gtest.h>

#include <climits>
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

/* Numbers no int holds, as a configuration file may hold them: each must be
 * refused as written, never taken wrapped (4294967297 as 1). */
inline std::vector<std::string> int_overflow_texts()
{
    return {"4294967297", "2147483648", "-2147483649", "99999999999999999999"};
}

/* Loading the text "key=value;" through loads (true when it loaded) is
 * refused, with "invalid key=value" on standard output. */
inline void expect_refused_as_written(const std::function<bool(const std::string &)> &loads, const std::string &key,
                                      const std::string &value)
{
    const std::string text = key + "=" + value + ";";
    bool loaded = true;
    const std::string said = stdout_of([&] { loaded = loads(text); });
    EXPECT_FALSE(loaded) << text;
    EXPECT_NE(said.find("invalid " + text.substr(0, text.size() - 1) + "\n"), std::string::npos)
        << text << "\n" << said;
}

/* Every integer key of keys ({key, member} pairs), at each end of the int
 * range, reads as written through the record's own section reader. */
template <class T, int (*Init)(T *), int (*Clean)(T *), int (*Local)(T *, ysp_local_cfg_t *), class Keys>
void expect_int_ends_read(const Keys &keys)
{
    for (const int end : {INT_MAX, INT_MIN}) {
        std::string text;
        for (const auto &k : keys)
            text += std::string(k.key) + "=" + std::to_string(end) + ";";
        ysptest::CfgTree tree(text);
        ASSERT_EQ(tree.ret, 0);
        T c;
        Init(&c);
        int ret = -1;
        const std::string out = stdout_of([&] { ret = Local(&c, tree.root); });
        EXPECT_EQ(ret, 0) << out;
        for (const auto &k : keys)
            EXPECT_EQ(c.*k.field, end) << k.key;
        Clean(&c);
    }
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
