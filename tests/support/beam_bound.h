#ifndef TESTS_SUPPORT_BEAM_BOUND_H
#define TESTS_SUPPORT_BEAM_BOUND_H

#include <cmath>
#include <complex>

namespace ysp_test {

/* The factor the covariance beamformer applies to its linear response
 * y = w^H x of one bin: 1, or ||x|| / |y| where the response is louder
 * than the microphones together (x_norm2 = ||x||^2). */
inline double beam_bound(std::complex<double> y, double x_norm2)
{
    const double a = std::abs(y), b = std::sqrt(x_norm2);
    return a > b ? b / a : 1.0;
}

} // namespace ysp_test

#endif
