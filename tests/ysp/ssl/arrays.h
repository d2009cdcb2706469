#ifndef TESTS_YSP_SSL_ARRAYS_H
#define TESTS_YSP_SSL_ARRAYS_H
#include <cstddef>
#include <vector>

/* Microphone arrays of the localisation tests, as the estimators take them
 * (one x, y, z row per microphone). */

namespace ssltest {

/* A 7 cm square in the plane. */
const float kMic4[4][3] = {{0.035f, 0, 0}, {0, 0.035f, 0}, {-0.035f, 0, 0}, {0, -0.035f, 0}};
/* An irregular 3-D array, so elevation and z matter. */
const float kMic5[5][3] = {{0.041f, 0.003f, 0},
                           {-0.012f, 0.05f, 0.01f},
                           {-0.033f, -0.02f, -0.015f},
                           {0.02f, -0.04f, 0.02f},
                           {0, 0, 0.03f}};

template <size_t N> std::vector<float *> rows(const float (&m)[N][3])
{
    std::vector<float *> r;
    for (auto &row : m)
        r.push_back(const_cast<float *>(row));
    return r;
}

} // namespace ssltest

#endif
