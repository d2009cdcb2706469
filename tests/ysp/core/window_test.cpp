/*
 * Compares window functions, computed in float, with reference formulas in double over many
 * lengths, then checks exact points and the limits of the length. One table pairs each creator
 * with its formula and tolerance, and both the formula test and the edge test walk it. The
 * creators return memory that the caller frees, so each result goes straight into an owning
 * pointer.
 */
#include "ysp/core/window.h"

#include "tests/support/pi.h"
#include "ysp/core/vector.h"

#include <cmath>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <vector>

namespace window_test {

namespace {

using Window = std::unique_ptr<float, decltype(&free)>;

// The deleter is free, so this suits only creators that allocate with malloc or its kin.
Window make(float *(*create)(int), int n)
{
    return Window(create(n), &free);
}

/* The ham window is length-prefixed: its values start at element 1. */
const float *values(const Window &w, float *(*create)(int))
{
    return create == ysp_math_create_ham_window ? w.get() + 1 : w.get();
}

using ysptest::kPi;

// x runs from 0 to 4 over the window, one unit per quarter. The outer quarters use h and the inner
// ones sqrt(1 - h * h), so points half a window apart have squares that sum to 1. The factor
// 1.271903 makes h(1) about 0.7071, where the quarters meet. For n = 8, i = 1 gives h(0.5) =
// 0.2294 and i = 5 gives 0.9733.
double conj_reference(int i, int n)
{
    auto h = [](double u) { return 0.5 * (1.0 - std::cos(kPi / 2 * 1.271903 * u)); };
    double x = 4.0 * i / n;
    if (x < 1)
        return h(x);
    if (x < 2)
        return std::sqrt(1 - h(2 - x) * h(2 - x));
    if (x < 3)
        return std::sqrt(1 - h(x - 2) * h(x - 2));
    return h(4 - x);
}

struct WindowCase {
    const char *name;
    float *(*create)(int);
    std::function<double(int i, int n)> reference;
    double tolerance_per_point; /* the Hann angle accumulates in single precision */
};

// The two Hann forms differ at the ends: the first divides by n + 1 and never reaches 0, the
// second by n - 1 and does. Formulas with n - 1 need their own value for n = 1, where they would
// divide 0 by 0.
const std::vector<WindowCase> &window_cases()
{
    static const std::vector<WindowCase> cases = {
        {"hanning", ysp_math_create_hanning_window,
         [](int i, int n) { return 0.5 * (1 - std::cos(2 * kPi * (i + 1) / (n + 1))); }, 3e-7},
        {"hanning2", ysp_math_create_hanning_window2,
         [](int i, int n) { return n == 1 ? 0.0 : 0.5 * (1 - std::cos(2 * kPi * i / (n - 1))); }, 0},
        {"sine", ysp_math_create_sine_window, [](int i, int n) { return std::sin((i + 0.5) * kPi / n); }, 0},
        {"float_ham", ysp_math_create_float_ham_window,
         [](int i, int n) { return n == 1 ? 0.08 : 0.54 - 0.46 * std::cos(2 * kPi * i / (n - 1)); }, 0},
        {"ham", ysp_math_create_ham_window,
         [](int i, int n) { return n == 1 ? 0.08 : 0.54 - 0.46 * std::cos(2 * kPi * i / (n - 1)); }, 0},
        {"conj", ysp_math_create_conj_window, conj_reference, 0},
    };
    return cases;
}

TEST(Window, MatchesDoubleFormulas)
{
    for (const WindowCase &wc : window_cases())
        for (int n : {1, 2, 3, 4, 5, 7, 8, 12, 64, 160, 400, 511, 512}) {
            Window w = make(wc.create, n);
            ASSERT_NE(w, nullptr) << wc.name;
            const float *v = values(w, wc.create);
            // The allowance grows with length only for the first Hann form: at 512 points it is
            // 1e-6 + 512 * 3e-7, about 1.5e-4.
            double tol = 1e-6 + wc.tolerance_per_point * n;
            for (int i = 0; i < n; ++i)
                ASSERT_NEAR(v[i], wc.reference(i, n), tol) << wc.name << " n=" << n << " i=" << i;
        }
}

TEST(Window, ExactValues)
{
    Window hann1 = make(ysp_math_create_hanning_window, 1);
    // The single point sits in the middle: 0.5 * (1 - cos(pi)) = 1.
    EXPECT_EQ(hann1.get()[0], 1.0f);
    for (int n : {2, 3, 16, 511, 512}) {
        Window w = make(ysp_math_create_hanning_window, n);
        EXPECT_GT(w.get()[0], 0.0f) << n;
        EXPECT_NEAR(w.get()[0], w.get()[n - 1], 1e-6) << n;
    }

    Window hann5 = make(ysp_math_create_hanning_window2, 5);
    EXPECT_EQ(std::vector<float>(hann5.get(), hann5.get() + 5), (std::vector<float>{0, 0.5f, 1, 0.5f, 0}));

    Window sine2 = make(ysp_math_create_sine_window, 2);
    EXPECT_EQ(sine2.get()[0], (float)std::sin(kPi / 4));
    EXPECT_EQ(sine2.get()[1], (float)std::sin(3 * kPi / 4));

    for (int n : {2, 3, 400}) {
        Window fh = make(ysp_math_create_float_ham_window, n);
        EXPECT_EQ(fh.get()[0], 0.08f);
        EXPECT_FLOAT_EQ(fh.get()[n - 1], 0.08f);
        Window vh = make(ysp_math_create_ham_window, n);
        // The size excludes the prefix element, so the last value is at index n, not n - 1.
        EXPECT_EQ(ysp_vector_size(vh.get()), n);
        EXPECT_EQ(vh.get()[1], 0.08f);
        EXPECT_FLOAT_EQ(vh.get()[n], 0.08f);
    }

    Window c8 = make(ysp_math_create_conj_window, 8);
    const float expect8[] = {0, 0.2294f, 0.7071f, 0.9733f, 1, 0.9733f, 0.7071f, 0.2294f};
    for (int i = 0; i < 8; ++i)
        EXPECT_NEAR(c8.get()[i], expect8[i], 1e-4) << i;
    EXPECT_EQ(c8.get()[0], 0.0f);
    // The peak is at n / 2 and the window is periodic, not mirrored end to end: element 7 pairs
    // with element 1, and element 0 has no twin.
    EXPECT_EQ(c8.get()[4], 1.0f);
}

TEST(Window, ConjIsPowerComplementary)
{
    for (int n : {8, 12, 512}) {
        Window w = make(ysp_math_create_conj_window, n);
        for (int i = 0; i < n / 2; ++i) {
            double a = w.get()[i], b = w.get()[i + n / 2];
            // This is what lets halves overlapped by n / 2 and windowed twice add up to the
            // original level.
            EXPECT_NEAR(a * a + b * b, 1.0, 2e-6) << "n=" << n << " i=" << i;
        }
    }
}

TEST(Window, OnePointIsFiniteAndEmptyIsRefused)
{
    for (const WindowCase &wc : window_cases()) {
        Window w = make(wc.create, 1);
        ASSERT_NE(w, nullptr) << wc.name;
        EXPECT_TRUE(std::isfinite(values(w, wc.create)[0])) << wc.name;
        // Zero and negative lengths give null, so there is nothing to free here.
        EXPECT_EQ(wc.create(0), nullptr) << wc.name;
        EXPECT_EQ(wc.create(-3), nullptr) << wc.name;
    }
}

} // namespace

} // namespace window_test
