#ifndef TESTS_SUPPORT_PI_H
#define TESTS_SUPPORT_PI_H
#include <cmath>

namespace ysptest {

/* The double nearest pi, for the oracles that build sines and turns. */
inline const double kPi = std::acos(-1.0);

} // namespace ysptest

#endif
