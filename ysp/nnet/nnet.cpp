/*
 * Provides the activation functions and inner products the nets are built on; nothing here keeps
 * state between calls. An inner product is gathered in four partial sums, one per index modulo 4,
 * folded as (0 + 2) + (1 + 3) and finished by a scalar tail. The single and the batched form both
 * keep to that order, so a new path has to follow it too. ysp_nnet_dot_n cuts its vectors into
 * groups of four for dot4 and hands a lone vector to ysp_nnet_dot.
 */
#include "ysp/nnet/nnet.h"

#include <math.h>

#if defined(__ARM_NEON)
#include <arm_neon.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

float ysp_nnet_sigmoid(float x)
{
    // For a large negative x expf overflows to infinity and the quotient becomes 0, so no clamp is
    // needed.
    float e = expf(-x);
    return (float)(1.0 / (1.0 + (double)e));
}

float ysp_nnet_tanh(float x)
{
    // The branch keeps the exponent at or below zero, so e cannot overflow. For x = 1, e = 0.1353
    // and 2 / 1.1353 - 1 = 0.7616; x = -1 has the same e and gives -0.7616.
    if (x > 0.0f) {
        float e = expf(-2.0f * x);
        return (float)(2.0 / (1.0 + (double)e)) - 1.0f;
    }
    float e = expf(2.0f * x);
    return 1.0f - (float)(2.0 / ((double)e + 1.0));
}

void ysp_nnet_activate(float *x, int n, ysp_nnet_act_t act, float slope)
{
    // slope matters to PRELU alone. LINEAR and NONE reach the default and leave x as it is.
    switch (act) {
    case YSP_NNET_ACT_SIGMOID:
        for (int i = 0; i < n; ++i)
            x[i] = ysp_nnet_sigmoid(x[i]);
        break;
    case YSP_NNET_ACT_RELU:
        for (int i = 0; i < n; ++i)
            x[i] = x[i] < 0.0f ? 0.0f : x[i];
        break;
    case YSP_NNET_ACT_PRELU:
        for (int i = 0; i < n; ++i)
            x[i] = x[i] > 0.0f ? x[i] : slope * x[i];
        break;
    case YSP_NNET_ACT_TANH:
        for (int i = 0; i < n; ++i)
            x[i] = ysp_nnet_tanh(x[i]);
        break;
    case YSP_NNET_ACT_LOG_SOFTMAX: {
        /* Shifted by the maximum: the same values, but no overflow to inf/inf. */
        if (n <= 0)
            break;
        float m = x[0];
        for (int i = 1; i < n; ++i)
            m = x[i] > m ? x[i] : m;
        // The largest entry contributes exp(0) = 1, so the sum of finite inputs is at least 1 and
        // can be inverted. For {1, 3} the exponentials are 0.1353 and 1, and the results -2.127
        // and -0.127.
        float s = 0.0f;
        for (int i = 0; i < n; ++i) {
            x[i] = expf(x[i] - m);
            s += x[i];
        }
        float inv = 1.0f / s;
        for (int i = 0; i < n; ++i)
            x[i] = logf(x[i] * inv);
        break;
    }
    default:
        break;
    }
}

float ysp_nnet_dot(const float *w, const float *v, int n)
{
    int i = 0;
    float s;
#if defined(__ARM_NEON)
    float32x4_t acc = vdupq_n_f32(0.0f);
    for (; i + 4 <= n; i += 4)
        acc = vmlaq_f32(acc, vld1q_f32(w + i), vld1q_f32(v + i)); /* not fused on VFP */
    float32x2_t half = vadd_f32(vget_low_f32(acc), vget_high_f32(acc));
    s = vget_lane_f32(vpadd_f32(half, half), 0);
#else
    float a0 = 0.0f, a1 = 0.0f, a2 = 0.0f, a3 = 0.0f;
    for (; i + 4 <= n; i += 4) {
        a0 += w[i] * v[i];
        a1 += w[i + 1] * v[i + 1];
        a2 += w[i + 2] * v[i + 2];
        a3 += w[i + 3] * v[i + 3];
    }
    s = (a0 + a2) + (a1 + a3);
#endif
    // With n = 10 the blocks cover 0 to 7 and this loop adds 8 and 9; below n = 4 it does all the
    // work.
    for (; i < n; ++i)
        s += w[i] * v[i];
    return s;
}

namespace {

/* Four vectors against one row: each vector's four partial sums in a
 * register of their own, reduced as the single dot reduces them, then the
 * scalar tail. */
void dot4(const float *w, const float *const *v, int n, float *out)
{
    int i = 0;
#if defined(__ARM_NEON)
    float32x4_t a0 = vdupq_n_f32(0.0f), a1 = a0, a2 = a0, a3 = a0;
    for (; i + 4 <= n; i += 4) {
        const float32x4_t x = vld1q_f32(w + i);
        a0 = vmlaq_f32(a0, x, vld1q_f32(v[0] + i));
        a1 = vmlaq_f32(a1, x, vld1q_f32(v[1] + i));
        a2 = vmlaq_f32(a2, x, vld1q_f32(v[2] + i));
        a3 = vmlaq_f32(a3, x, vld1q_f32(v[3] + i));
    }
    const float32x4_t acc[4] = {a0, a1, a2, a3};
    for (int j = 0; j < 4; ++j) {
        float32x2_t half = vadd_f32(vget_low_f32(acc[j]), vget_high_f32(acc[j]));
        out[j] = vget_lane_f32(vpadd_f32(half, half), 0);
    }
#elif defined(__SSE2__)
    __m128 a0 = _mm_setzero_ps(), a1 = a0, a2 = a0, a3 = a0;
    for (; i + 4 <= n; i += 4) {
        const __m128 x = _mm_loadu_ps(w + i);
        a0 = _mm_add_ps(a0, _mm_mul_ps(x, _mm_loadu_ps(v[0] + i)));
        a1 = _mm_add_ps(a1, _mm_mul_ps(x, _mm_loadu_ps(v[1] + i)));
        a2 = _mm_add_ps(a2, _mm_mul_ps(x, _mm_loadu_ps(v[2] + i)));
        a3 = _mm_add_ps(a3, _mm_mul_ps(x, _mm_loadu_ps(v[3] + i)));
    }
    /* After the transpose lane j of a<p> holds partial sum p of vector j. */
    _MM_TRANSPOSE4_PS(a0, a1, a2, a3);
    _mm_storeu_ps(out, _mm_add_ps(_mm_add_ps(a0, a2), _mm_add_ps(a1, a3)));
#else
    float a[4][4] = {};
    for (; i + 4 <= n; i += 4)
        for (int j = 0; j < 4; ++j)
            for (int p = 0; p < 4; ++p)
                a[j][p] += w[i + p] * v[j][i + p];
    for (int j = 0; j < 4; ++j)
        out[j] = (a[j][0] + a[j][2]) + (a[j][1] + a[j][3]);
#endif
    for (; i < n; ++i)
        for (int j = 0; j < 4; ++j)
            out[j] += w[i] * v[j][i];
}

} // namespace

void ysp_nnet_dot_n(const float *w, const float *const *v, int count, int n, float *out)
{
    // dot4 would give the same value but compute three lanes for nothing.
    if (count == 1) {
        out[0] = ysp_nnet_dot(w, v[0], n);
        return;
    }
    int j = 0;
    for (; j + 4 <= count; j += 4)
        dot4(w, v + j, n, out + j);
    if (j == count)
        return;
    /* The last few: lanes past the end repeat the last vector. */
    const float *u[4];
    // dot4 writes four results, more than out has room for here, so they go through o. With count
    // = 6 the lanes are v[4], v[5], v[5], v[5], and only o[0] and o[1] are copied.
    float o[4];
    for (int k = 0; k < 4; ++k)
        u[k] = v[j + k < count ? j + k : count - 1];
    dot4(w, u, n, o);
    for (int k = 0; j + k < count; ++k)
        out[j + k] = o[k];
}
