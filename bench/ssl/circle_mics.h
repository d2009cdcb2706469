#ifndef BENCH_SSL_CIRCLE_MICS_H
#define BENCH_SSL_CIRCLE_MICS_H
#include <cmath>
#include <string>

/* A "mic" section of nmic microphones evenly on a circle of radius metres
 * in the plane, the first on +x: the localisation benchmarks' array. */
inline std::string circle_mics(int nmic, double radius = 0.05)
{
    std::string text = "mic={";
    for (int m = 0; m < nmic; ++m) {
        const double a = 2 * M_PI * m / nmic;
        text += "m" + std::to_string(m) + "=[" + std::to_string(radius * std::cos(a)) + "," +
                std::to_string(radius * std::sin(a)) + ",0];";
    }
    return text + "}";
}

#endif
