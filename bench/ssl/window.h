/*
 * Supplies the constants and the synthetic inputs for the localisation benchmarks. Ring spaces its
 * microphones evenly and exposes them as raw pointers into rows it owns; Window draws its
 * covariances from a fixed seed, so repeated runs work on the same data.
 */
#ifndef BENCH_SSL_WINDOW_H
#define BENCH_SSL_WINDOW_H
#include <cmath>
#include <complex>
#include <random>
#include <vector>

#include "ysp/core/complex_solver.h"

/* The localisation benchmarks' setting: a 3.5 cm ring of microphones and a
 * window of random covariances over the localiser's 161 bins. */

namespace sslbench {

const int kNbin = 161, kGrid = 360, kRate = 16000;
const float kSpeed = 340.0f;

struct Ring {
    std::vector<std::vector<float>> pos;
    std::vector<float *> mic;
    explicit Ring(int n) : pos(n)
    {
        for (int m = 0; m < n; ++m) {
            double a = 2 * M_PI * m / n;
            pos[m] = {(float)(0.035 * cos(a)), (float)(0.035 * sin(a)), 0.0f};
            // The pointers stay valid because pos has its full size from the start. A copied Ring
            // would still point into the original's rows.
            mic.push_back(pos[m].data());
        }
    }
};

/* A random Hermitian positive-definite covariance per bin, its inverse and P0. */
struct Window {
    int n;
    std::vector<std::vector<ysp_complex_t>> R, Ri;
    std::vector<float> p0;
    explicit Window(int n_) : n(n_), R(kNbin), Ri(kNbin), p0(kNbin)
    {
        std::mt19937 rng(5);
        std::normal_distribution<float> g;
        std::vector<double> work(4 * n * n);
        for (int k = 0; k < kNbin; ++k) {
            std::vector<std::complex<float>> B(n * n);
            for (auto &b : B)
                b = {g(rng), g(rng)};
            R[k].resize(n * n);
            Ri[k].resize(n * n);
            for (int i = 0; i < n; ++i)
                for (int j = 0; j < n; ++j) {
                    std::complex<float> s = i == j ? 1.0f : 0.0f;
                    for (int m = 0; m < n; ++m)
                        s += B[i * n + m] * std::conj(B[j * n + m]);
                    // A Hermitian matrix has a real diagonal, so its imaginary part is written as
                    // exact zero.
                    R[k][i * n + j] = {s.real(), i == j ? 0.0f : s.imag()};
                }
            ysp_complex_invx4(R[k].data(), work.data(), n, Ri[k].data(), 1);
            // P0 is the mean of the diagonal: 4, 8, 6 and 2 give 5.
            for (int i = 0; i < n; ++i)
                p0[k] += R[k][i * n + i].a / n;
        }
    }
};

} // namespace sslbench

#endif
