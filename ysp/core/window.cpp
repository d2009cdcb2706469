#include "ysp/core/window.h"

#include "ysp/core/debug.h"
#include "ysp/core/vector.h"

#include <math.h>
#include <stdlib.h>

namespace {

/* The literals the windows were tuned with; the vector Hamming form carries
 * a slightly different 2*pi and keeps it so its values stay as they were. */
constexpr double kTwoPi = 6.28318530717958;
constexpr double kTwoPiVector = 6.28318530717959;
constexpr double kPi = 3.14159265358979;

float *new_window(int n)
{
    if (n < 1) {
        ysp_debug("refused window length %d\n", n);
        return nullptr;
    }
    return (float *)calloc((size_t)n, sizeof(float));
}

/* i * 2pi / (n - 1) with the first angle exactly 0: for n = 1 the divisor is
 * 0 and 0 * inf would be NaN. */
double closed_angle(int i, int n)
{
    return i == 0 ? 0.0 : i * kTwoPi / (n - 1);
}

double hann(double angle)
{
    return 0.5 * (1.0 - cos(angle));
}
double hamming(double angle)
{
    return 0.54 - 0.46 * cos(angle);
}

/* One quarter of the power-complementary window: a raised cosine whose
 * argument is stretched so that it passes 1/sqrt(2) at u = 1. */
float conj_section(float u)
{
    const double k = 1.271903;
    const double half_pi = 1.570796326794895;
    float r = (float)(k * u);
    return (float)(0.5 * (1.0 - cos(half_pi * r)));
}

} // namespace

float *ysp_math_create_hanning_window(int n)
{
    float *w = new_window(n);
    if (!w)
        return nullptr;
    /* The angle runs in single precision, step by step. */
    float step = (float)(kTwoPi / (n + 1));
    float angle = step;
    for (int i = 0; i < n; ++i) {
        w[i] = (float)hann(angle);
        angle += step;
    }
    return w;
}

float *ysp_math_create_hanning_window2(int n)
{
    float *w = new_window(n);
    if (!w)
        return nullptr;
    for (int i = 0; i < n; ++i)
        w[i] = (float)hann(closed_angle(i, n));
    return w;
}

float *ysp_math_create_sine_window(int n)
{
    float *w = new_window(n);
    if (!w)
        return nullptr;
    for (int i = 0; i < n; ++i)
        w[i] = (float)sin((i + 0.5) * kPi / n);
    return w;
}

float *ysp_math_create_float_ham_window(int n)
{
    float *w = new_window(n);
    if (!w)
        return nullptr;
    for (int i = 0; i < n; ++i)
        w[i] = (float)hamming(closed_angle(i, n));
    return w;
}

float *ysp_math_create_ham_window(int n)
{
    if (n < 1) {
        ysp_debug("refused window length %d\n", n);
        return nullptr;
    }
    float *v = ysp_vector_new(n);
    if (!v)
        return nullptr;
    float step = (float)(kTwoPiVector / (n - 1));
    for (int k = 1; k <= n; ++k) {
        double angle = k == 1 ? 0.0 : (double)((float)(k - 1) * step);
        v[k] = (float)hamming(angle);
    }
    return v;
}

float *ysp_math_create_conj_window(int n)
{
    float *w = new_window(n);
    if (!w)
        return nullptr;
    float step = (float)(4.0 / n);
    for (int i = 0; i < n; ++i) {
        float x = (float)i * step;
        float h;
        if (x < 1.0f) {
            h = conj_section(x);
            w[i] = sqrtf(h * h);
        } else if (x < 2.0f) {
            h = conj_section(2.0f - x);
            w[i] = sqrtf(1.0f - h * h);
        } else if (x < 3.0f) {
            h = conj_section(x - 2.0f);
            w[i] = sqrtf(1.0f - h * h);
        } else {
            h = conj_section(4.0f - x);
            w[i] = sqrtf(h * h);
        }
    }
    return w;
}
