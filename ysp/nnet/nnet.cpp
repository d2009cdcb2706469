#include "ysp/nnet/nnet.h"

#include <math.h>

#if defined(__ARM_NEON)
#include <arm_neon.h>
#endif

float ysp_nnet_sigmoid(float x)
{
    float e = expf(-x);
    return (float)(1.0 / (1.0 + (double)e));
}

float ysp_nnet_tanh(float x)
{
    if (x > 0.0f) {
        float e = expf(-2.0f * x);
        return (float)(2.0 / (1.0 + (double)e)) - 1.0f;
    }
    float e = expf(2.0f * x);
    return 1.0f - (float)(2.0 / ((double)e + 1.0));
}

void ysp_nnet_activate(float *x, int n, ysp_nnet_act_t act, float slope)
{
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
    for (; i < n; ++i)
        s += w[i] * v[i];
    return s;
}
