#ifndef TESTS_YSP_BFIO_BF_FIXTURE_H
#define TESTS_YSP_BFIO_BF_FIXTURE_H

/* Beamformer test helpers: a configuration parsed from text and owned for
 * the test's life, the object under RAII, per-bin matrices in double. */

#include "ysp/bfio/bf.h"
#include "ysp/core/rowarray.h"

#include "tests/support/cfg_tree.h"

#include <gtest/gtest.h>

#include <complex>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace bftest
{

using cd = std::complex<double>;
using CVec = std::vector<cd>; /* a vector, or an n x n matrix row after row */

struct Position {
    double x, y, z;
};

/* mic={m0=[x,y,z]; ...} with full-precision numbers. */
inline std::string mic_text(const std::vector<Position> &mics)
{
    std::string s = "mic={";
    char buf[128];
    for (size_t m = 0; m < mics.size(); ++m) {
        snprintf(buf, sizeof buf, "m%zu=[%.9g,%.9g,%.9g];", m, mics[m].x, mics[m].y, mics[m].z);
        s += buf;
    }
    return s + "}";
}

/* A "bf" configuration read from bf={<keys> <mic>} and cleaned at the end. */
struct Config {
    ysp_bf_cfg_t cfg{};
    explicit Config(const std::string &keys, const std::vector<Position> &mics = {})
    {
        ysp_bf_cfg_init(&cfg);
        ysptest::CfgTree tree("bf={" + keys + (mics.empty() ? "" : mic_text(mics)) + "};");
        EXPECT_EQ(tree.ret, 0) << keys;
        if (ysp_local_cfg_t *bf = tree.section("bf")) {
            EXPECT_EQ(ysp_bf_cfg_update_local(&cfg, bf), 0);
        }
        EXPECT_EQ(ysp_bf_cfg_update(&cfg), 0);
    }
    ~Config() { ysp_bf_cfg_clean(&cfg); }
    Config(const Config &) = delete;
    Config &operator=(const Config &) = delete;
    ysp_bf_cfg_t *operator->() { return &cfg; }
    ysp_bf_cfg_t *get() { return &cfg; }
};

struct BfDeleter {
    void operator()(ysp_bf_t *bf) const { ysp_bf_delete(bf); }
};
using Bf = std::unique_ptr<ysp_bf_t, BfDeleter>;

/* An estimator-shaped array of nbin covariances, freed at the end. */
struct CovArray {
    ysp_complex_t **p;
    int rows;
    CovArray(int nbin, int n2) : p(ysp_complex_new_p2(nbin, n2)), rows(nbin) {}
    ~CovArray() { ysp_complex_delete_p2(p, rows); }
    CovArray(const CovArray &) = delete;
    CovArray &operator=(const CovArray &) = delete;
};

inline const std::vector<Position> &square_5cm()
{
    static const std::vector<Position> m = {{0.025, 0.025, 0}, {-0.025, 0.025, 0}, {-0.025, -0.025, 0},
                                            {0.025, -0.025, 0}};
    return m;
}

inline cd val(const ysp_complex_t &v) { return cd(v.a, v.b); }

inline CVec widen(const ysp_complex_t *v, int n)
{
    CVec out(n);
    for (int i = 0; i < n; ++i)
        out[i] = val(v[i]);
    return out;
}

inline void store(const CVec &v, ysp_complex_t *out)
{
    for (size_t i = 0; i < v.size(); ++i)
        out[i] = {(float)v[i].real(), (float)v[i].imag()};
}

/* The value as stored in single precision, read back. */
inline CVec rounded(const CVec &v)
{
    std::vector<ysp_complex_t> f(v.size());
    store(v, f.data());
    return widen(f.data(), (int)v.size());
}

/* Hands an n x n Hermitian matrix over the way the estimator leaves one:
 * upper triangle and diagonal, zeros below. */
inline void store_upper(const CVec &m, int n, ysp_complex_t *out)
{
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j)
            out[i * n + j] = j >= i ? ysp_complex_t{(float)m[i * n + j].real(), (float)m[i * n + j].imag()}
                                    : ysp_complex_t{0.0f, 0.0f};
}

inline CVec identity(int n, double s = 1.0)
{
    CVec m((size_t)n * n);
    for (int i = 0; i < n; ++i)
        m[i * n + i] = s;
    return m;
}

/* B B^H / n + load I with a Gaussian n x n B: Hermitian positive definite. */
inline CVec random_cov(int n, std::mt19937 &rng, double load)
{
    std::normal_distribution<double> g;
    CVec b((size_t)n * n), m((size_t)n * n);
    for (cd &v : b)
        v = cd(g(rng), g(rng));
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) {
            cd s = 0.0;
            for (int l = 0; l < n; ++l)
                s += b[i * n + l] * std::conj(b[j * n + l]);
            m[i * n + j] = s / (double)n + (i == j ? load : 0.0);
        }
    for (int i = 0; i < n; ++i)
        m[i * n + i] = m[i * n + i].real();
    return m;
}

/* scale * v v^H. */
inline CVec outer(const CVec &v, double scale = 1.0)
{
    const int n = (int)v.size();
    CVec m((size_t)n * n);
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j)
            m[i * n + j] = scale * v[i] * std::conj(v[j]);
    for (int i = 0; i < n; ++i)
        m[i * n + i] = m[i * n + i].real();
    return m;
}

inline cd dot(const CVec &a, const CVec &b) /* a^H b */
{
    cd s = 0.0;
    for (size_t i = 0; i < a.size(); ++i)
        s += std::conj(a[i]) * b[i];
    return s;
}

inline double norm(const CVec &v) { return std::sqrt(dot(v, v).real()); }

inline double max_diff(const CVec &a, const CVec &b)
{
    double d = 0.0;
    for (size_t i = 0; i < a.size(); ++i)
        d = std::max(d, std::abs(a[i] - b[i]));
    return d;
}

/* The real and imaginary parts of a complex list, for the Python oracle. */
inline std::vector<double> re(const CVec &v)
{
    std::vector<double> out;
    for (const cd &x : v)
        out.push_back(x.real());
    return out;
}
inline std::vector<double> im(const CVec &v)
{
    std::vector<double> out;
    for (const cd &x : v)
        out.push_back(x.imag());
    return out;
}

} // namespace bftest

#endif
