#ifndef TESTS_SUPPORT_DFT_ORACLE_H
#define TESTS_SUPPORT_DFT_ORACLE_H

/* Discrete Fourier transforms by their definition in double precision, the
 * oracle the fast transforms are held against, and the signals and buffers
 * their tests share. */

#include <complex>
#include <cstdlib>
#include <memory>
#include <vector>

namespace oracle {

using cd = std::complex<double>;

/* Uniform in [-1, 1), reproducible from the seed. */
std::vector<float> random_signal(int n, unsigned seed);

/* Samples uniform in [-8000, 8000], reproducible from the seed. */
std::vector<short> random_pcm(int n, unsigned seed);

/* X[k] = sum x[j] e^(-2 pi i jk/n), k = 0 .. n/2. */
std::vector<cd> real_dft(const std::vector<float> &x);

/* x[j] = sum over all k of X[k] e^(+2 pi i jk/n) for the real signal whose
 * bins 0 .. n/2 are given (the rest by symmetry); the imaginary parts of
 * bins 0 and n/2 (even n) do not count. Unscaled. */
std::vector<double> real_idft(const std::vector<cd> &bins, int n);

/* Largest |a - b| over both parts. */
double max_error(const std::vector<cd> &a, const std::vector<cd> &b);
double max_error(const std::vector<float> &a, const std::vector<double> &b);

double rms(const std::vector<float> &x);

/* n floats on a 16-byte boundary, zero-filled. */
struct FreeDeleter {
    void operator()(void *p) const { std::free(p); }
};
using AlignedFloats = std::unique_ptr<float[], FreeDeleter>;
AlignedFloats aligned_floats(int n);

} // namespace oracle

#endif
