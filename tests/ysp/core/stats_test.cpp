/*
 * Compares the float, int and short vector routines with plain loops in double, then fixes exact
 * results and the handling of empty input. random_data supplies the three vectors, the main test
 * works out reference values from them, and sum_tolerance turns the sum of magnitudes into an
 * allowed error. Maxima and products are compared exactly, as no rounding builds up in them. The
 * fixed seed gives the same data on each run.
 */
#include "ysp/core/stats.h"

#include <algorithm>
#include <cmath>
#include <gtest/gtest.h>
#include <random>
#include <vector>

namespace stats_test {

namespace {

/* A single-precision sum of n terms stays within about n * eps of the sum of
 * the magnitudes, whatever order the lanes add in. */
double sum_tolerance(double abs_sum, int n)
{
    // The extra 2 gives short vectors some slack, and 1e-30 keeps the bound above zero for
    // all-zero data. With n = 1024 and magnitudes adding up to 500000 the bound is about 62.
    return 1.2e-7 * (n + 2) * abs_sum + 1e-30;
}

struct Data {
    std::vector<float> f;
    std::vector<int> i;
    std::vector<short> s;
};

Data random_data(int n, std::mt19937 &rng)
{
    std::uniform_real_distribution<float> uf(-1000.0f, 1000.0f);
    std::uniform_int_distribution<int> ui(-100000, 100000);
    std::uniform_int_distribution<int> us(-32768, 32767);
    Data d;
    for (int k = 0; k < n; ++k) {
        d.f.push_back(uf(rng));
        d.i.push_back(ui(rng));
        d.s.push_back((short)us(rng));
    }
    /* The extremes of 16 bits, somewhere inside the vector. */
    if (n > 2) {
        // -32768 has no positive counterpart in 16 bits, so the routines must widen before taking
        // a magnitude. With n = 2 both writes would hit index 1, hence the check for n > 2.
        d.s[n / 2] = -32768;
        d.s[n - 1] = 32767;
    }
    return d;
}

TEST(Stats, MatchesDoubleSumsForEveryLength)
{
    std::mt19937 rng(11);
    std::vector<int> lengths;
    // Consecutive lengths give every remainder for blocks of up to 32 items, so the tail after the
    // last full block is covered too.
    for (int n = 1; n <= 37; ++n)
        lengths.push_back(n);
    lengths.push_back(1024);
    lengths.push_back(1001);
    for (int n : lengths) {
        Data d = random_data(n, rng);
        // The int and short totals are whole numbers far below 2^53, so double holds them exactly.
        double fsum = 0, fabs_sum = 0, isum = 0, sq = 0, ssum = 0, sabs = 0;
        for (int k = 0; k < n; ++k) {
            fsum += d.f[k];
            fabs_sum += std::fabs(d.f[k]);
            isum += d.i[k];
            sq += (double)d.s[k] * d.s[k];
            ssum += d.s[k];
            sabs += std::abs((int)d.s[k]);
        }
        // Positive and negative items cancel in the sum but their rounding errors need not, so the
        // tolerance uses magnitudes.
        double iabs = 0;
        for (int v : d.i)
            iabs += std::abs(v);
        double mean = ssum / n, var = 0;
        for (short v : d.s)
            var += (v - mean) * (v - mean);
        // Divides by n, not n - 1.
        var /= n;

        /* Maxima involve no rounding: they must be exact. */
        EXPECT_EQ(ysp_float_max(d.f.data(), n), *std::max_element(d.f.begin(), d.f.end())) << n;
        float amax = 0;
        for (float v : d.f)
            amax = std::max(amax, std::fabs(v));
        EXPECT_EQ(ysp_float_abs_max(d.f.data(), n), amax) << n;

        EXPECT_NEAR(ysp_float_mean(d.f.data(), n), fsum / n, sum_tolerance(fabs_sum, n) / n) << n;
        EXPECT_NEAR(ysp_float_abs_mean(d.f.data(), n), fabs_sum / n, sum_tolerance(fabs_sum, n) / n) << n;
        EXPECT_NEAR(ysp_int_sum(d.i.data(), n), isum, sum_tolerance(iabs, n)) << n;
        EXPECT_NEAR(ysp_short_energy(d.s.data(), n), sq / n, sum_tolerance(sq, n) / n) << n;
        EXPECT_NEAR(ysp_short_abs_sum(d.s.data(), n), sabs, sum_tolerance(sabs, n)) << n;
        EXPECT_NEAR(ysp_short_abs_mean(d.s.data(), n), sabs / n, sum_tolerance(sabs, n) / n) << n;
        /* The mean is rounded before the squares; its error enters squared. */
        EXPECT_NEAR(ysp_short_variance(d.s.data(), n), var, sum_tolerance(sq, n) / n + 1e-3) << n;

        std::vector<float> c(n + 1, -1.0f);
        // The second input is the same array shifted by (n - 1) / 2. For n = 10 that is 4, so six
        // products are written, the last reads item 9, and c[6] must keep its -1.
        ysp_float_mult(d.f.data(), d.f.data() + (n - 1) / 2, c.data(), n - (n - 1) / 2);
        for (int k = 0; k < n - (n - 1) / 2; ++k)
            ASSERT_EQ(c[k], d.f[k] * d.f[k + (n - 1) / 2]) << n;
        EXPECT_EQ(c[n - (n - 1) / 2], -1.0f) << "wrote past the end, n=" << n;
    }
}

TEST(Stats, MaximumKeepsTheFirstOfEqualsAndFindsItAnywhere)
{
    const float a[] = {-5, -2, -2};
    EXPECT_EQ(ysp_float_max(a, 3), -2.0f);
    const float b[] = {-5, 4};
    EXPECT_EQ(ysp_float_abs_max(b, 2), 5.0f);
    /* The maximum in each lane, in the tail and at the very start. */
    for (int n : {1, 8, 9, 16, 21}) {
        for (int at = 0; at < n; ++at) {
            std::vector<float> v(n, -3.0f);
            v[at] = 2.5f;
            EXPECT_EQ(ysp_float_max(v.data(), n), 2.5f) << n << " " << at;
            // -7 is the lowest value but the largest magnitude, so a signed comparison would miss
            // it.
            v[at] = -7.0f;
            EXPECT_EQ(ysp_float_abs_max(v.data(), n), 7.0f) << n << " " << at;
        }
    }
}

TEST(Stats, ExactCases)
{
    const short lowest[] = {-32768};
    // 32768 squared is 2^30, which a float holds exactly. Sums of up to 19 such squares are exact
    // too, so the mean below can be compared without a tolerance.
    EXPECT_EQ(ysp_short_energy(lowest, 1), 1073741824.0f);
    EXPECT_EQ(ysp_short_abs_sum(lowest, 1), 32768.0f);
    std::vector<short> many(19, -32768);
    EXPECT_EQ(ysp_short_energy(many.data(), 19), 1073741824.0f);
    EXPECT_EQ(ysp_short_abs_mean(many.data(), 19), 32768.0f);

    const short pair[] = {1, 3};
    // The mean is 2 and both squared distances are 1, so the result is 2 / 2 = 1.
    EXPECT_EQ(ysp_short_variance(pair, 2), 1.0f);

    // Empty input gives 0 for sums and maxima but NaN for means, energy and variance. The null
    // pointers require that no item is read.
    EXPECT_EQ(ysp_int_sum(nullptr, 0), 0.0f);
    EXPECT_EQ(ysp_int_sum(nullptr, -4), 0.0f);
    EXPECT_EQ(ysp_short_abs_sum(nullptr, 0), 0.0f);
    EXPECT_TRUE(std::isnan(ysp_float_mean(nullptr, 0)));
    EXPECT_TRUE(std::isnan(ysp_float_abs_mean(nullptr, 0)));
    EXPECT_TRUE(std::isnan(ysp_short_energy(nullptr, 0)));
    EXPECT_TRUE(std::isnan(ysp_short_variance(nullptr, 0)));
    EXPECT_TRUE(std::isnan(ysp_short_abs_mean(nullptr, 0)));
    EXPECT_EQ(ysp_float_max(nullptr, 0), 0.0f);
    EXPECT_EQ(ysp_float_abs_max(nullptr, 0), 0.0f);
    ysp_float_mult(nullptr, nullptr, nullptr, 0);
}

} // namespace

} // namespace stats_test
