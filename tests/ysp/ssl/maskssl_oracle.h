#ifndef TESTS_YSP_SSL_MASKSSL_ORACLE_H
#define TESTS_YSP_SSL_MASKSSL_ORACLE_H
#include "ysp/core/complex.h"

#include "tests/support/lapack.h"

#include <cmath>
#include <complex>
#include <vector>

/* A mask localiser's window in double precision, written from the
 * definitions: per bin the mask-weighted sums of x x^H, normalised by their
 * weight sums, N inverted by LAPACK for MVDR, every direction scored as
 * w Ps / (Ps + Pn) with w the bin's share of the window's speech weight.
 * The test's oracle and the benchmarks' peer. */

namespace maskssl_oracle
{

using cd = std::complex<double>;

struct Window {
    int nmic, ns, ne;
    std::vector<std::vector<cd>> S, N; /* [nbin][nmic * nmic] raw sums */
    std::vector<double> ws, wn;
    std::vector<cd> s, n, inv, u, work; /* scratch of one bin */
    std::vector<int> piv;

    Window(int nbin, int nmic_, int ns_, int ne_)
        : nmic(nmic_), ns(ns_), ne(ne_), S(nbin, std::vector<cd>(nmic_ * nmic_)),
          N(nbin, std::vector<cd>(nmic_ * nmic_)), ws(nbin), wn(nbin), s(nmic_ * nmic_),
          n(nmic_ * nmic_), inv(nmic_ * nmic_), u(nmic_), work(4 * nmic_), piv(nmic_)
    {
    }

    /* One frame's band; x(k) gives bin k's nmic values. */
    template <class Bin> void add(Bin x, const float *mask)
    {
        const int M = nmic;
        for (int k = ns; k < ne; ++k) {
            const double a = std::pow((double)mask[k], M), b = std::pow(1.0 - mask[k], M);
            ws[k] += a;
            wn[k] += b;
            const ysp_complex_t *v = x(k);
            for (int p = 0; p < M; ++p)
                for (int q = 0; q < M; ++q) {
                    const cd o = cd(v[p].a, v[p].b) * std::conj(cd(v[q].a, v[q].b));
                    S[k][p * M + q] += a * o;
                    N[k][p * M + q] += b * o;
                }
        }
    }

    double quad(const std::vector<cd> &X, const cd *v) const
    {
        const int M = nmic;
        cd r = 0;
        for (int p = 0; p < M; ++p)
            for (int q = 0; q < M; ++q)
                r += std::conj(v[p]) * X[p * M + q] * v[q];
        return r.real();
    }

    /* sum[g] of the window's scores; steer[g][k] are the directions'
     * vectors. The raw sums are left as they are. */
    void score(ysp_complex_t ***steer, int ngrid, bool mvdr, double *sum)
    {
        const int M = nmic;
        double T = 0;
        for (int k = ns; k < ne; ++k)
            T += ws[k];
        for (int g = 0; g < ngrid; ++g)
            sum[g] = 0;
        std::vector<cd> a(M);
        for (int k = ns; k < ne; ++k) {
            for (int e = 0; e < M * M; ++e) {
                s[e] = S[k][e] / ws[k];
                n[e] = N[k][e] / wn[k];
            }
            if (mvdr) {
                /* Row-major N is column-major N^T, whose inverse read back
                 * row-major is N^-1. */
                inv = n;
                int info = 0, lwork = (int)work.size();
                zgetrf_(&M, &M, inv.data(), &M, piv.data(), &info);
                zgetri_(&M, inv.data(), &M, piv.data(), work.data(), &lwork, &info);
            }
            const double w = ws[k] / T;
            for (int g = 0; g < ngrid; ++g) {
                for (int p = 0; p < M; ++p)
                    a[p] = {steer[g][k][p].a, steer[g][k][p].b};
                double ps, pn;
                if (mvdr) {
                    const double d = quad(inv, a.data());
                    for (int p = 0; p < M; ++p) {
                        u[p] = 0;
                        for (int q = 0; q < M; ++q)
                            u[p] += inv[p * M + q] * a[q];
                        u[p] /= d;
                    }
                    ps = quad(s, u.data());
                    pn = 1 / d;
                } else {
                    ps = quad(s, a.data());
                    pn = quad(n, a.data());
                }
                sum[g] += w * ps / (ps + pn);
            }
        }
    }
};

} // namespace maskssl_oracle

#endif
