#ifndef TESTS_YSP_SSL_COVS_H
#define TESTS_YSP_SSL_COVS_H
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <complex>
#include <random>
#include <string>
#include <vector>

#include "tests/support/cfg_tree.h"
#include "tests/support/scene.h"
#include "ysp/core/complex.h"
#include "ysp/core/complex_solver.h"
#include "ysp/ssl/aspec.h"

/* Covariances of the localisation tests: random Hermitian matrices, and the
 * exact covariance of a plane wave in diffuse and sensor noise on a ring. */

namespace ssltest {

/* A random Hermitian positive-definite matrix, its inverse and P0. */
struct Cov {
    int n;
    std::vector<ysp_complex_t> R, Rinv;
    float p0;
    Cov(int n_, unsigned seed) : n(n_), R(n_ * n_), Rinv(n_ * n_)
    {
        std::mt19937 rng(seed);
        std::normal_distribution<double> g;
        std::vector<std::complex<double>> B(n * n), A(n * n);
        for (auto &b : B)
            b = {g(rng), g(rng)};
        for (int i = 0; i < n; ++i)
            for (int j = 0; j < n; ++j) {
                std::complex<double> s = i == j ? 0.5 : 0.0;
                for (int m = 0; m < n; ++m)
                    s += B[i * n + m] * std::conj(B[j * n + m]);
                A[i * n + j] = s / (double)n;
            }
        for (int i = 0; i < n * n; ++i)
            R[i] = {(float)A[i].real(), (float)A[i].imag()};
        for (int i = 0; i < n; ++i) // exactly Hermitian in float
            R[i * n + i].b = 0;
        std::vector<double> work(4 * n * n);
        EXPECT_EQ(ysp_complex_invx4(R.data(), work.data(), n, Rinv.data(), 0), 0);
        float tr = 0;
        for (int i = 0; i < n; ++i)
            tr += R[i * n + i].a;
        p0 = tr / n;
    }
};

/* An array as a scene at 16 kHz with wins-point frames and as the "mic"
 * list of a configuration, with exactly the same positions. */
struct Array {
    ysp_test::Scene scene;
    std::string mics;
    template <size_t N> Array(const float (&pos)[N][3], int wins) : Array(std::vector<float>(&pos[0][0], &pos[0][0] + 3 * N), wins) {}
    Array(const std::vector<float> &xyz, int wins)
    {
        scene.wins = wins;
        mics = "mic={ ";
        for (size_t m = 0; m + 2 < xyz.size(); m += 3) {
            scene.mics.push_back({xyz[m], xyz[m + 1], xyz[m + 2]});
            char pos[80];
            snprintf(pos, sizeof pos, "m%zu=[%.9g,%.9g,%.9g]; ", m / 3, xyz[m], xyz[m + 1], xyz[m + 2]);
            mics += pos;
        }
        mics += "}; ";
    }
    /* ps a a^H + pn Gamma + s2 I of bin k for a source at azimuth theta, in double. */
    std::vector<std::complex<double>> cov(double theta, double ps, double pn, double s2, int k) const
    {
        int n = (int)scene.mics.size();
        double om = ysp_test::bin_omega(scene, k);
        auto a = ysp_test::steering(scene, theta, 0, om);
        auto G = ysp_test::coherence_matrix(scene, om);
        std::vector<std::complex<double>> M(n * n);
        for (int i = 0; i < n; ++i)
            for (int j = 0; j < n; ++j)
                M[i * n + j] = ps * a[i] * std::conj(a[j]) + pn * G[i * n + j] + (i == j ? s2 : 0.0);
        return M;
    }
};

inline std::vector<ysp_complex_t> to_float(const std::vector<std::complex<double>> &M)
{
    std::vector<ysp_complex_t> R;
    for (auto &v : M)
        R.push_back({(float)v.real(), (float)v.imag()});
    return R;
}

/* nmic microphones evenly on a 3.5 cm circle in the plane. */
inline Array ring(int nmic, int wins)
{
    std::vector<float> xyz;
    for (int m = 0; m < nmic; ++m)
        xyz.insert(xyz.end(), {(float)(0.035 * std::cos(2 * M_PI * m / nmic)), (float)(0.035 * std::sin(2 * M_PI * m / nmic)), 0.0f});
    return Array(xyz, wins);
}

/* Bin covariances of one scene: R[k], Ri[k] its inverse (may be empty),
 * p0[k] the covariance power. */
struct BinCovs {
    std::vector<std::vector<ysp_complex_t>> R, Ri;
    std::vector<float> p0;
};

/* For each scene, the scores of azimuths 0 ... 359 (elevation 0) summed
 * over bins kmin ... kmax, through one dispatcher configured by the "aspec"
 * section text. The array scoring is used where the kind has one. Empty on
 * failure. */
inline std::vector<std::vector<double>> band_scores(const std::string &aspec, int nbin, std::vector<BinCovs> &scenes,
                                                    int kmin, int kmax)
{
    ysp_aspec_cfg_t cfg;
    ysp_aspec_cfg_init(&cfg);
    ysptest::CfgTree t("aspec={ " + aspec + " };");
    std::vector<std::vector<double>> sums;
    ysp_aspec_t *a = nullptr;
    if (ysp_aspec_cfg_update_local(&cfg, t.section("aspec")) == 0)
        a = ysp_aspec_new(&cfg, nbin, 360);
    EXPECT_NE(a, nullptr) << aspec;
    if (a) {
        EXPECT_EQ(a->need_cov, 1u);
        for (int g = 0; g < 360; ++g)
            EXPECT_EQ(ysp_aspec_start(a, g, (float)g, 0.0f), 0);
        a->ngrid = 360;
        std::vector<float> out(360);
        for (BinCovs &sc : scenes) {
            std::vector<double> sum(360, 0.0);
            for (int k = kmin; k <= kmax; ++k) {
                ysp_complex_t *inv = sc.Ri.empty() ? nullptr : sc.Ri[k].data();
                if (a->spec_k2_f) {
                    EXPECT_EQ(ysp_aspec_flush_spec_k2(a, nullptr, sc.R[k].data(), inv, k, 360, out.data(), 0, sc.p0[k]), 0);
                    for (int g = 0; g < 360; ++g)
                        sum[g] += out[g];
                } else {
                    for (int g = 0; g < 360; ++g)
                        sum[g] += ysp_aspec_flush_spec_k(a, nullptr, sc.R[k].data(), inv, k, g, 0, sc.p0[k]);
                }
            }
            sums.push_back(sum);
        }
        ysp_aspec_delete(a);
    }
    ysp_aspec_cfg_clean(&cfg);
    return sums;
}

/* Distance in degrees from the largest of 360 azimuth scores to theta. */
inline double peak_error(const std::vector<double> &sum, double theta)
{
    int best = 0;
    for (int g = 1; g < (int)sum.size(); ++g)
        if (sum[g] > sum[best])
            best = g;
    return std::fabs(std::remainder(best - theta, 360.0));
}

} // namespace ssltest

#endif
