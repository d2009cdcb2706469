#ifndef TESTS_SUPPORT_BEAM_BOUND_H
#define TESTS_SUPPORT_BEAM_BOUND_H

#include <cmath>
#include <complex>

namespace ysp_test {

/* The factor the covariance beamformer's net applies to its linear response
 * y = w^H x of one bin: 1, or the limit over |y| where weights a rule
 * computed make y louder than their rule allows. net is the bin's
 * bf->net[k] (0 for weights no rule computed), x_norm2 = ||x||^2. */
inline double beam_bound(std::complex<double> y, double x_norm2, float net)
{
    const double a = std::abs(y), b = std::sqrt(x_norm2 * net);
    return net > 0 && a > b ? b / a : 1.0;
}

} // namespace ysp_test

#endif
