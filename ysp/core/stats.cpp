/*
 * Computes maxima, sums, means, energy and variance of sample arrays, and the element-wise product
 * of two vectors. Each reduction hands lane_sum or lane_max two lambdas: block yields four terms
 * at once and term yields one. Both must compute the same value for an index, since blocks cover
 * the bulk of the array and term the rest. Results are accumulated in single precision, so long
 * sums are rounded. The averaging functions divide by n, which must be at least 1.
 */
#include "ysp/core/stats.h"

#include <math.h>
#include <stdlib.h>

#if defined(__ARM_NEON)
#include <arm_neon.h>
#endif

namespace {

/* Four single-precision lanes. The NEON and the portable forms do the same
 * operations in the same order, so both builds give the same sums. */
#if defined(__ARM_NEON)
using lanes = float32x4_t;
inline lanes lanes_zero()
{
    return vdupq_n_f32(0.0f);
}
inline lanes lanes_dup(float v)
{
    return vdupq_n_f32(v);
}
inline lanes lanes_load(const float *p)
{
    return vld1q_f32(p);
}
inline void lanes_store(float *p, lanes v)
{
    vst1q_f32(p, v);
}
inline lanes lanes_add(lanes x, lanes y)
{
    return vaddq_f32(x, y);
}
inline lanes lanes_sub(lanes x, lanes y)
{
    return vsubq_f32(x, y);
}
inline lanes lanes_mul(lanes x, lanes y)
{
    return vmulq_f32(x, y);
}
inline lanes lanes_abs(lanes x)
{
    return vabsq_f32(x);
}
/* y where y > x, else x: a running maximum that only moves on strictly
 * greater values, like the scalar scan. */
inline lanes lanes_keep_max(lanes x, lanes y)
{
    return vbslq_f32(vcgtq_f32(y, x), y, x);
}
inline lanes lanes_from_int(const int *p)
{
    return vcvtq_f32_s32(vld1q_s32(p));
}
inline lanes lanes_from_short(const short *p)
{
    return vcvtq_f32_s32(vmovl_s16(vld1_s16(p)));
}
/* Widened before the absolute value: |-32768| does not fit 16 bits. */
inline lanes lanes_abs_short(const short *p)
{
    return vcvtq_f32_s32(vabsq_s32(vmovl_s16(vld1_s16(p))));
}
inline lanes lanes_square_short(const short *p)
{
    int16x4_t v = vld1_s16(p);
    // The widening multiply keeps the full product: -32768 squared is 1073741824, which fits a
    // 32-bit lane but not a 16-bit one.
    return vcvtq_f32_s32(vmull_s16(v, v));
}
// Goes through memory because the NEON lane-extract intrinsics need a constant index, while
// lane_max passes a loop variable.
inline float lanes_lane(lanes v, int i)
{
    float t[4];
    vst1q_f32(t, v);
    return t[i];
}
#else
// Offers the same operations under the same names as the NEON branch, so the code after the #endif
// compiles unchanged with either.
struct lanes {
    float v[4];
};
/* Spelled out rather than looped so the compiler sees four independent
 * lanes it can put in one vector register. */
template <class F> inline lanes lanes_map(F f)
{
    return lanes{{f(0), f(1), f(2), f(3)}};
}
inline lanes lanes_zero()
{
    return lanes{{0.0f, 0.0f, 0.0f, 0.0f}};
}
inline lanes lanes_dup(float x)
{
    return lanes{{x, x, x, x}};
}
inline lanes lanes_load(const float *p)
{
    return lanes_map([p](int i) { return p[i]; });
}
inline void lanes_store(float *p, lanes x)
{
    for (int i = 0; i < 4; ++i)
        p[i] = x.v[i];
}
inline lanes lanes_add(lanes x, lanes y)
{
    return lanes_map([&](int i) { return x.v[i] + y.v[i]; });
}
inline lanes lanes_sub(lanes x, lanes y)
{
    return lanes_map([&](int i) { return x.v[i] - y.v[i]; });
}
inline lanes lanes_mul(lanes x, lanes y)
{
    return lanes_map([&](int i) { return x.v[i] * y.v[i]; });
}
inline lanes lanes_abs(lanes x)
{
    return lanes_map([&](int i) { return fabsf(x.v[i]); });
}
inline lanes lanes_keep_max(lanes x, lanes y)
{
    return lanes_map([&](int i) { return y.v[i] > x.v[i] ? y.v[i] : x.v[i]; });
}
inline lanes lanes_from_int(const int *p)
{
    return lanes_map([p](int i) { return (float)p[i]; });
}
inline lanes lanes_from_short(const short *p)
{
    return lanes_map([p](int i) { return (float)p[i]; });
}
inline lanes lanes_abs_short(const short *p)
{
    return lanes_map([p](int i) { return (float)abs((int)p[i]); });
}
inline lanes lanes_square_short(const short *p)
{
    return lanes_map([p](int i) { return (float)((int)p[i] * (int)p[i]); });
}
inline float lanes_lane(lanes x, int i)
{
    return x.v[i];
}
#endif

inline float lanes_sum(lanes x)
{
    // Float addition is not associative, so this pairing is part of the result; regrouping it can
    // change the last bits.
    return (lanes_lane(x, 0) + lanes_lane(x, 1)) + (lanes_lane(x, 2) + lanes_lane(x, 3));
}

/* Sum of term(i) over i < n: two four-lane accumulators over blocks of
 * eight, then a sequential tail. block(i) yields terms i .. i + 3. */
template <class Block, class Term> float lane_sum(int n, Block block, Term term)
{
    // With n = 19 the blocks at 0 and 8 add sixteen terms and the tail adds terms 16 to 18. Below
    // eight items only the tail runs, and n <= 0 gives 0.
    lanes acc0 = lanes_zero(), acc1 = lanes_zero();
    int i = 0;
    for (; i + 8 <= n; i += 8) {
        acc0 = lanes_add(acc0, block(i));
        acc1 = lanes_add(acc1, block(i + 4));
    }
    float s = lanes_sum(lanes_add(acc0, acc1));
    for (; i < n; ++i)
        s += term(i);
    return s;
}

/* Largest term(i), replaced only by a strictly greater one. */
template <class Block, class Term> float lane_max(int n, Block block, Term term)
{
    if (n < 1)
        return 0.0f;
    // Starting from a real term rather than 0 lets an array of negative values return its own
    // largest one.
    float best = term(0);
    int i = 1;
    if (n >= 8) {
        lanes m0 = block(0), m1 = block(4);
        // The first eight terms already seed m0 and m1, so the loop starts at 8. For n = 21 it
        // takes 8 to 15 and leaves 16 to 20 to the tail.
        for (i = 8; i + 8 <= n; i += 8) {
            m0 = lanes_keep_max(m0, block(i));
            m1 = lanes_keep_max(m1, block(i + 4));
        }
        lanes m = lanes_keep_max(m0, m1);
        // Term 0 is among the terms behind m, so replacing best loses nothing.
        best = lanes_lane(m, 0);
        for (int k = 1; k < 4; ++k)
            if (lanes_lane(m, k) > best)
                best = lanes_lane(m, k);
    }
    // Below eight items i is still 1 here, as term 0 is already in best.
    for (; i < n; ++i)
        if (term(i) > best)
            best = term(i);
    return best;
}

} // namespace

float ysp_float_max(const float *a, int n)
{
    return lane_max(
        n, [a](int i) { return lanes_load(a + i); }, [a](int i) { return a[i]; });
}

float ysp_float_abs_max(const float *a, int n)
{
    return lane_max(
        n, [a](int i) { return lanes_abs(lanes_load(a + i)); }, [a](int i) { return fabsf(a[i]); });
}

float ysp_float_mean(const float *a, int n)
{
    return lane_sum(
               n, [a](int i) { return lanes_load(a + i); }, [a](int i) { return a[i]; }) /
           (float)n;
}

float ysp_float_abs_mean(const float *a, int n)
{
    return lane_sum(
               n, [a](int i) { return lanes_abs(lanes_load(a + i)); }, [a](int i) { return fabsf(a[i]); }) /
           (float)n;
}

// Each value becomes a float before it is added, so the sum cannot wrap as an int would, but
// magnitudes above 16777216 may round: 16777217 counts as 16777216.
float ysp_int_sum(const int *a, int n)
{
    return lane_sum(
        n, [a](int i) { return lanes_from_int(a + i); }, [a](int i) { return (float)a[i]; });
}

// The mean of the squares, not their total: samples 3 and 4 give (9 + 16) / 2 = 12.5.
float ysp_short_energy(const short *a, int n)
{
    return lane_sum(
               n, [a](int i) { return lanes_square_short(a + i); },
               [a](int i) { return (float)((int)a[i] * (int)a[i]); }) /
           (float)n;
}

// Makes two passes, first for the mean, then for the mean squared deviation from it. It divides by
// n, not n - 1: samples 1 and 3 have mean 2 and variance (1 + 1) / 2 = 1.
float ysp_short_variance(const short *a, int n)
{
    float mean = lane_sum(
                     n, [a](int i) { return lanes_from_short(a + i); }, [a](int i) { return (float)a[i]; }) /
                 (float)n;
    lanes m = lanes_dup(mean);
    auto block = [a, m](int i) {
        lanes d = lanes_sub(lanes_from_short(a + i), m);
        return lanes_mul(d, d);
    };
    auto term = [a, mean](int i) {
        float d = (float)a[i] - mean;
        return d * d;
    };
    return lane_sum(n, block, term) / (float)n;
}

// abs works on the value widened to int, so -32768 counts as 32768 in the tail as it does in the
// blocks.
float ysp_short_abs_sum(const short *a, int n)
{
    return lane_sum(
        n, [a](int i) { return lanes_abs_short(a + i); }, [a](int i) { return (float)abs((int)a[i]); });
}

float ysp_short_abs_mean(const short *a, int n)
{
    return ysp_short_abs_sum(a, n) / (float)n;
}

// c may be a or b itself, as each group is loaded before it is stored. A c that starts a few items
// into an input would overwrite values not yet read.
void ysp_float_mult(const float *a, const float *b, float *c, int n)
{
    int i = 0;
    for (; i + 8 <= n; i += 8) {
        lanes_store(c + i, lanes_mul(lanes_load(a + i), lanes_load(b + i)));
        lanes_store(c + i + 4, lanes_mul(lanes_load(a + i + 4), lanes_load(b + i + 4)));
    }
    for (; i < n; ++i)
        c[i] = a[i] * b[i];
}
