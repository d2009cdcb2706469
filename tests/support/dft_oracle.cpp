/*
 * Computes slow reference transforms straight from the sums, plus seeded inputs, error measures
 * and aligned buffers for comparing fast transforms with them. Both directions draw on one table
 * of unit roots and differ in its sign. Neither scales, so real_idft after real_dft returns n
 * times the input.
 */
#include "tests/support/dft_oracle.h"
#include "tests/support/pi.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>

namespace oracle {

namespace {

using ysptest::kPi;

/* e^(sign 2 pi i j/n) for j < n: products k*j are reduced mod n, so the
 * angles stay exact however large k*j grows. */
std::vector<cd> unit_roots(int n, int sign)
{
    std::vector<cd> w(n);
    for (int j = 0; j < n; ++j)
        w[j] = std::polar(1.0, sign * 2 * kPi * j / n);
    return w;
}

} // namespace

std::vector<float> random_signal(int n, unsigned seed)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    std::vector<float> x(n);
    for (float &v : x)
        v = u(rng);
    return x;
}

std::vector<short> random_pcm(int n, unsigned seed)
{
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> u(-8000, 8000);
    std::vector<short> x(n);
    for (short &v : x)
        v = (short)u(rng);
    return x;
}

std::vector<cd> real_dft(const std::vector<float> &x)
{
    const int n = (int)x.size();
    const std::vector<cd> w = unit_roots(n, -1);
    std::vector<cd> out(n / 2 + 1);
    for (int k = 0; k <= n / 2; ++k) {
        cd s = 0;
        // The product is widened before the reduction because k * j can pass the int range for
        // large n.
        for (int j = 0; j < n; ++j)
            s += (double)x[j] * w[(long long)k * j % n];
        out[k] = s;
    }
    return out;
}

std::vector<double> real_idft(const std::vector<cd> &bins, int n)
{
    const std::vector<cd> w = unit_roots(n, +1);
    std::vector<double> x(n);
    for (int j = 0; j < n; ++j) {
        // Bins strictly between 0 and n/2 stand for themselves and their conjugate mirror, hence
        // the factor 2. For n = 8, bins 1 to 3 are doubled while 0 and 4 count once; for n = 5,
        // bins 1 and 2 are doubled and there is no middle bin. The middle bin's root is +1 or -1
        // by the parity of j.
        double s = bins[0].real();
        for (int k = 1; 2 * k < n; ++k)
            s += 2 * (bins[k] * w[(long long)k * j % n]).real();
        if (n % 2 == 0)
            s += bins[n / 2].real() * (j % 2 ? -1 : 1);
        x[j] = s;
    }
    return x;
}

double max_error(const std::vector<cd> &a, const std::vector<cd> &b)
{
    double e = 0;
    // The length comes from a, so b must hold at least as many elements.
    for (size_t k = 0; k < a.size(); ++k)
        e = std::max({e, std::abs(a[k].real() - b[k].real()), std::abs(a[k].imag() - b[k].imag())});
    return e;
}

double max_error(const std::vector<float> &a, const std::vector<double> &b)
{
    double e = 0;
    for (size_t k = 0; k < a.size(); ++k)
        e = std::max(e, std::abs(a[k] - b[k]));
    return e;
}

double rms(const std::vector<float> &x)
{
    double s = 0;
    for (float v : x)
        s += (double)v * v;
    // x must not be empty, or this divides zero by zero.
    return std::sqrt(s / x.size());
}

AlignedFloats aligned_floats(int n)
{
    // At least one float is allocated, so n = 0 still yields a usable pointer; null means the
    // allocation failed.
    const size_t bytes = std::max(n, 1) * sizeof(float);
    void *p = nullptr;
    if (posix_memalign(&p, 16, bytes))
        return nullptr;
    std::memset(p, 0, bytes);
    return AlignedFloats((float *)p);
}

} // namespace oracle
