#ifndef TESTS_SUPPORT_PY_ORACLE_H
#define TESTS_SUPPORT_PY_ORACLE_H

#include <vector>

/* Reference values from Debian's numpy/scipy (/usr/bin/python3). The inputs
 * are bound as float64 arrays a[0], a[1], ...; np, scipy.linalg and
 * scipy.signal are imported; the code assigns `out`, which is flattened and
 * returned at full double precision. A Python error fails the calling test
 * and returns an empty vector. */
std::vector<double> py_oracle(const char *code,
                              const std::vector<std::vector<double>> &inputs = {});

template <typename T> std::vector<double> to_doubles(const std::vector<T> &v)
{
    return std::vector<double>(v.begin(), v.end());
}

#endif
