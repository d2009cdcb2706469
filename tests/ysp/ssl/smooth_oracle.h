/*
 * Computes reference values for a covariance-based beam ratio in double precision, so that a
 * single-precision estimator can be compared with them. The function flattens microphone positions
 * and spectra into plain arrays, hands them with the scalar settings to a Python script, and cuts
 * the flat result back into one row of 360 sums per frame. The sums accumulate over the frames, so
 * a row includes what earlier frames added, and rows stay zero until more than lt frames are
 * queued.
 */
#ifndef TESTS_YSP_SSL_SMOOTH_ORACLE_H
#define TESTS_YSP_SSL_SMOOTH_ORACLE_H
#include <complex>
#include <vector>

#include "tests/support/py_oracle.h"

/* numpy, in double: the grid sums of the delay-and-sum beam ratio over
 * Hanning-smoothed covariances, as a localiser holding the last 2 lt + 1
 * frames forms them, after each of the given frames. The grid is azimuth
 * 0 .. 359 at elevation 0; frames are [frame][bin][mic]. */
namespace ssltest {

inline std::vector<std::vector<double>>
smoothed_ds_sums(const std::vector<std::vector<std::complex<float>>> &frames, int nbin, int nmic,
                 const float (*mic)[3], int rate, float speed, int lt, int lf, int ns, int ne)
{
    std::vector<double> pos, re, im;
    for (int m = 0; m < nmic; ++m)
        pos.insert(pos.end(), {mic[m][0], mic[m][1], mic[m][2]});
    for (auto &f : frames)
        for (auto &v : f) {
            re.push_back(v.real());
            im.push_back(v.imag());
        }
    // Bins 0 and nbin - 1 stay out of the smoothing. At the low edge the weights are taken from
    // the start of wf, not from its centre: with k = 1 and lf = 6, bins 1 .. 7 get wf[0 .. 6]. A
    // partly filled queue likewise takes the first entries of wt, and W.sum() renormalises both
    // cases.
    const std::vector<double> out = py_oracle(
        "P = a[0].reshape(-1, 3); n = len(P)\n"
        "rate, c, lt, lf, ns, ne, nbin = a[3]; lt, lf, ns, ne, nbin = int(lt), int(lf), int(ns), int(ne), int(nbin)\n"
        "X = (a[1] + 1j * a[2]).reshape(-1, nbin, n)\n"
        "def hann(m):\n"
        "    i = np.arange(m); return 0.5 * (1 - np.cos(2 * np.pi * (i + 1) / (m + 1)))\n"
        "wt = hann(2 * lt + 1) if lt > 0 else np.ones(1)\n"
        "wf = hann(2 * lf + 1) if lf > 0 else np.ones(1)\n"
        "th = np.radians(np.arange(360.0))\n"
        "tau = (np.cos(th)[:, None] * P[None, :, 0] + np.sin(th)[:, None] * P[None, :, 1]) / c\n"
        "tot = np.zeros(360); q = []; res = []\n"
        "for x in X:\n"
        "    q.append(x)\n"
        "    if len(q) > lt:\n"
        "        Q = np.array(q)\n"
        "        for k in range(ns, ne):\n"
        "            k0 = max(1, k - lf); k1 = min(k + lf + 1, nbin - 1)\n"
        "            S = Q[:, k0:k1, :]\n"
        "            W = wt[:len(q), None] * wf[None, :k1 - k0]\n"
        "            R = np.einsum('jb,jbi,jbm->im', W, S, S.conj()) / W.sum()\n"
        "            om = 2 * np.pi * k * rate / (2 * (nbin - 1))\n"
        "            A = np.exp(1j * om * tau)\n"
        "            p = np.real(np.einsum('gi,ij,gj->g', A.conj(), R, A)) / n**2\n"
        "            d = np.trace(R).real / n - p\n"
        "            tot += np.where(d < 1e-6, p * 1e6, p / np.where(d < 1e-6, 1, d))\n"
        "    if len(q) == 2 * lt + 1:\n"
        "        q.pop(0)\n"
        "    res.append(tot.copy())\n"
        "out = np.concatenate(res)",
        {pos, re, im,
         {(double)rate, (double)speed, (double)lt, (double)lf, (double)ns, (double)ne,
          (double)nbin}});
    std::vector<std::vector<double>> sums;
    // Short script output yields fewer rows instead of a read past the end, so callers must check
    // the row count.
    for (size_t f = 0; f + 1 <= frames.size() && (f + 1) * 360 <= out.size(); ++f)
        sums.emplace_back(out.begin() + f * 360, out.begin() + (f + 1) * 360);
    return sums;
}

} // namespace ssltest

#endif
