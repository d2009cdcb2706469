#ifndef TESTS_YSP_BFIO_MASK_BF_NAIVE_H
#define TESTS_YSP_BFIO_MASK_BF_NAIVE_H

/* Straight double-precision transcriptions of the mask beamformer's frame
 * statistics, for the tests' tolerances and the benchmarks' peer. */

#include <math.h>

#include <complex>
#include <vector>

namespace mask_bf_naive
{

/* Entropy measure of one spectrum of nbin values over the band [lo, hi). */
inline double entropy(const std::complex<double> *y, int wins, int lo, int hi)
{
    const int nbin = wins / 2 + 1;
    std::vector<double> p(nbin, 0.0);
    double s = 1e-10;
    for (int k = lo; k < hi; ++k)
        s += p[k] = std::norm(y[k]);
    for (int k = lo; k < hi; ++k)
        if (p[k] / s >= 0.9) p[k] = 0;
    double t = 0;
    for (int j = 0; j < wins / 8; ++j)
        t += 0.5 + p[4 * j + 1] + p[4 * j + 2] + p[4 * j + 3] + p[4 * j + 4];
    double e = 0;
    for (int k = 0; k < nbin; ++k) {
        const double q = (p[k] + 0.5) / t;
        e -= q * log(q + 1e-12);
    }
    return e;
}

/* One frame of the statistics step on a channel-major spectrum: band powers,
 * mask powers, the lowest entropy over the channels and the per-channel
 * SNR of decayed sums; returns the lowest entropy. State is kept by the
 * caller in spow_sum / npow_sum (nmic each) and the two mask sums. */
struct Stats {
    int wins, nmic, lo, hi, en_lo, en_hi;
    double zeta = 0.97, s_frame = 0.1, En = 19.2;
    std::vector<double> spow_sum, npow_sum, snr, smask_pow, nmask_pow;
    std::vector<std::complex<double>> tmp;
    double smask_sum = 0, nmask_sum = 0;
    int ref = 0;

    Stats(int wins_, int nmic_, int lo_, int hi_, int en_lo_, int en_hi_)
        : wins(wins_), nmic(nmic_), lo(lo_), hi(hi_), en_lo(en_lo_), en_hi(en_hi_), spow_sum(nmic_),
          npow_sum(nmic_), snr(nmic_), smask_pow(wins_ / 2 + 1), nmask_pow(wins_ / 2 + 1),
          tmp(wins_ / 2 + 1)
    {
    }

    int frame(const std::complex<float> *const *x, const float *smask, const float *nmask)
    {
        const int nbin = wins / 2 + 1;
        double ms = 0, mn = 0;
        for (int k = lo; k < hi; ++k) {
            ms += smask[k];
            mn += nmask[k];
        }
        ms /= hi - lo;
        mn /= hi - lo;
        for (int k = 0; k < nbin; ++k) {
            smask_pow[k] = pow((double)smask[k], nmic);
            nmask_pow[k] = pow((double)nmask[k], nmic);
        }
        double en = 1e300;
        for (int i = 0; i < nmic; ++i) {
            for (int k = 0; k < nbin; ++k)
                tmp[k] = std::complex<double>(x[i][k]) * (double)smask[k];
            en = std::min(en, entropy(tmp.data(), wins, en_lo, en_hi));
        }
        const double sf = smask_sum > 0.1 ? zeta : 1, nf = nmask_sum > 0.5 ? zeta : 1;
        smask_sum *= sf;
        nmask_sum *= nf;
        const bool speech = ms > s_frame && en < En;
        for (int i = 0; i < nmic; ++i) {
            double sp = 0, np = 0;
            for (int k = lo; k < hi; ++k) {
                const double p = std::norm(std::complex<double>(x[i][k]));
                sp += p * smask[k];
                np += p * nmask[k];
            }
            spow_sum[i] *= sf;
            npow_sum[i] *= nf;
            if (speech) {
                snr[i] =
                    spow_sum[i] / (smask_sum + 0.001) / (npow_sum[i] / (nmask_sum + 0.001) + 1e-9);
                spow_sum[i] += ms * sp;
            } else {
                npow_sum[i] += mn * np;
            }
        }
        if (speech) {
            int h = 0;
            for (int i = 1; i < nmic; ++i)
                if (snr[i] > snr[h]) h = i;
            if (snr[h] > 1.05 * snr[ref]) ref = h;
            smask_sum += ms;
        } else {
            nmask_sum += mn;
        }
        return ref;
    }
};

} // namespace mask_bf_naive

#endif
