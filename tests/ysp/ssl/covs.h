#ifndef TESTS_YSP_SSL_COVS_H
#define TESTS_YSP_SSL_COVS_H
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <random>
#include <string>
#include <vector>

#include "tests/support/scene.h"
#include "ysp/core/complex.h"
#include "ysp/core/complex_solver.h"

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

/* nmic microphones evenly on a 3.5 cm circle in the plane, as a scene at
 * 16 kHz with wins-point frames and as the "mic" list of a configuration. */
struct Ring {
    ysp_test::Scene scene;
    std::string mics;
    Ring(int nmic, int wins)
    {
        scene.wins = wins;
        mics = "mic={ ";
        for (int m = 0; m < nmic; ++m) {
            float x = (float)(0.035 * std::cos(2 * M_PI * m / nmic));
            float y = (float)(0.035 * std::sin(2 * M_PI * m / nmic));
            scene.mics.push_back({x, y, 0});
            mics += "m" + std::to_string(m) + "=[" + std::to_string(x) + "," + std::to_string(y) + ",0]; ";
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

} // namespace ssltest

#endif
