#ifndef TESTS_YSP_SSL_MASKWIN_ORACLE_H
#define TESTS_YSP_SSL_MASKWIN_ORACLE_H

/* Double-precision transcriptions of a mask localiser's window: the
 * steered responses of frames (maskgcc) and the mask-weighted covariance
 * window scored by the delay-and-sum or MVDR beam, with LAPACK's inverse.
 * Shared by the tests (as oracle) and the benchmarks (as peer). */

#include "tests/support/lapack.h"
#include "tests/support/scene.h"

#include <cmath>
#include <complex>
#include <vector>

namespace maskwin_oracle
{

using cd = std::complex<double>;
using cf = std::complex<float>;

/* Steering e^(j omega tau) / sqrt(nmic) of every (azimuth, bin), phi 0. */
struct Steer {
    int ngrid = 0, nbin = 0, nmic = 0;
    std::vector<cd> a;
    const cd *at(int g, int k) const { return &a[((size_t)g * nbin + k) * nmic]; }
};

inline Steer make_steer(const ysp_test::Scene &s, const std::vector<double> &azimuths)
{
    Steer st;
    st.ngrid = (int)azimuths.size();
    st.nbin = s.wins / 2 + 1;
    st.nmic = (int)s.mics.size();
    const double scale = 1 / std::sqrt((double)st.nmic);
    for (double az : azimuths)
        for (int k = 0; k < st.nbin; ++k)
            for (const cd &v : ysp_test::steering(s, az, 0, ysp_test::bin_omega(s, k)))
                st.a.push_back(v * scale);
    return st;
}

/* One frame (nbin x nmic, bin-major): sum over the band of
 * m^nmic |a^H x| / |x| per direction. */
inline std::vector<double> gcc_frame(const Steer &st, const cf *x, const float *mask, int ns, int ne,
                                     int skip)
{
    const int n = st.nmic;
    std::vector<double> sums(st.ngrid, 0.0);
    for (int k = ns; k < ne; k += skip) {
        const cf *xk = x + (size_t)k * n;
        const double w = std::pow((double)mask[k], n);
        double e = 0;
        for (int m = 0; m < n; ++m)
            e += std::norm(cd(xk[m]));
        const double inv_norm = 1 / std::sqrt(e);
        for (int g = 0; g < st.ngrid; ++g) {
            const cd *a = st.at(g, k);
            cd r = 0;
            for (int m = 0; m < n; ++m)
                r += std::conj(a[m]) * cd(xk[m]);
            sums[g] += w * std::abs(r) * inv_norm;
        }
    }
    return sums;
}

inline double quad(const std::vector<cd> &X, const cd *v, int n)
{
    cd q = 0;
    for (int i = 0; i < n; ++i) {
        cd row = 0;
        for (int j = 0; j < n; ++j)
            row += X[i * n + j] * v[j];
        q += std::conj(v[i]) * row;
    }
    return q.real();
}

/* Inverse of a row-major n x n matrix through zgetrf_ / zgetri_; false
 * when LAPACK finds it singular. */
inline bool invert(std::vector<cd> &m, int n)
{
    /* Row-major is the transpose in column-major, and inv(A^T) = inv(A)^T. */
    std::vector<int> ipiv(n);
    int info = 0, lwork = 16 * n;
    std::vector<cd> work(lwork);
    zgetrf_(&n, &n, m.data(), &n, ipiv.data(), &info);
    if (info) return false;
    zgetri_(&n, m.data(), &n, ipiv.data(), work.data(), &lwork, &info);
    return info == 0;
}

/* A window of frames (bin-major, with their masks): per band bin the
 * mask-weighted speech and noise covariances normalised by their weight
 * sums, each bin weighted by its share of the window's speech weight, and
 * w Ps / (Ps + Pn) of the delay-and-sum beam, or of the MVDR beam
 * invN a / (a^H invN a) with Pn = 1 / (a^H invN a); a singular N is
 * inverted with 0.03 added to its diagonal. Bins with a zero weight sum are
 * left out. */
inline std::vector<double> cov_window(const Steer &st, const std::vector<const cf *> &frames,
                                      const std::vector<const float *> &masks, int ns, int ne,
                                      int skip, bool mvdr)
{
    const int n = st.nmic, nn = n * n;
    std::vector<double> sums(st.ngrid, 0.0);
    std::vector<std::vector<cd>> S, N;
    std::vector<double> ws;
    std::vector<int> bins;
    double T = 0;
    for (int k = ns; k < ne; k += skip) {
        std::vector<cd> Sk(nn), Nk(nn);
        double a = 0, b = 0;
        for (size_t f = 0; f < frames.size(); ++f) {
            const double m = masks[f][k];
            const double pa = std::pow(m, n), pb = std::pow(1 - m, n);
            a += pa;
            b += pb;
            const cf *x = frames[f] + (size_t)k * n;
            for (int i = 0; i < n; ++i)
                for (int j = 0; j < n; ++j) {
                    const cd p = cd(x[i]) * std::conj(cd(x[j]));
                    Sk[i * n + j] += pa * p;
                    Nk[i * n + j] += pb * p;
                }
        }
        T += a;
        if (a == 0 || b == 0) continue;
        for (int e = 0; e < nn; ++e) {
            Sk[e] /= a;
            Nk[e] /= b;
        }
        S.push_back(Sk);
        N.push_back(Nk);
        ws.push_back(a);
        bins.push_back(k);
    }
    std::vector<cd> u(n);
    for (size_t b = 0; b < bins.size(); ++b) {
        const double wk = ws[b] / T;
        std::vector<cd> inv = N[b];
        if (mvdr && !invert(inv, n)) {
            /* Singular: once more with 0.03 on the diagonal. */
            for (int i = 0; i < n; ++i)
                N[b][i * n + i] += 0.03;
            inv = N[b];
            if (!invert(inv, n)) continue;
        }
        for (int g = 0; g < st.ngrid; ++g) {
            const cd *a = st.at(g, bins[b]);
            if (!mvdr) {
                const double ps = quad(S[b], a, n), pn = quad(N[b], a, n);
                sums[g] += wk * ps / (ps + pn);
                continue;
            }
            double d = 0;
            for (int i = 0; i < n; ++i) {
                u[i] = 0;
                for (int j = 0; j < n; ++j)
                    u[i] += inv[i * n + j] * a[j];
                d += (std::conj(a[i]) * u[i]).real();
            }
            for (auto &v : u)
                v /= d;
            const double ps = quad(S[b], u.data(), n);
            sums[g] += wk * ps / (1 / d + ps);
        }
    }
    return sums;
}

} // namespace maskwin_oracle

#endif
