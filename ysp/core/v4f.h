#ifndef YSP_CORE_V4F_H
#define YSP_CORE_V4F_H
#include <string.h>

/* Four float lanes, each the same IEEE product, sum or difference as scalar
 * code (no fused or reordered operations), so a loop over lanes gives the
 * scalar loop's bits. NEON through its intrinsics: GCC keeps plain vector
 * arithmetic on ARMv7 in scalar registers, since NEON flushes subnormals
 * (as the daemon's floating-point mode does anyway). Elsewhere the
 * compiler's vectors: SSE2 on x86, scalar code where the target has none.
 * YSP_V4F_HW says whether the lanes are hardware lanes. */
#if defined(__ARM_NEON)
#include <arm_neon.h>
#endif
#if defined(__SSE2__) || defined(__ARM_NEON)
#define YSP_V4F_HW 1
#endif

namespace ysp_v4f {

#if defined(__ARM_NEON)
typedef float32x4_t v4f;
inline v4f vload(const float *p)
{
    return vld1q_f32(p);
}
inline void vstore(float *p, v4f v)
{
    vst1q_f32(p, v);
}
inline v4f vdup(float x)
{
    return vdupq_n_f32(x);
}
inline v4f vadd(v4f a, v4f b)
{
    return vaddq_f32(a, b);
}
inline v4f vsub(v4f a, v4f b)
{
    return vsubq_f32(a, b);
}
inline v4f vmul(v4f a, v4f b)
{
    return vmulq_f32(a, b);
}
/* Lanes in reverse order. */
inline v4f vrev(v4f v)
{
    v = vrev64q_f32(v);
    return vcombine_f32(vget_high_f32(v), vget_low_f32(v));
}
#else
typedef float v4f __attribute__((vector_size(16)));
typedef int v4i __attribute__((vector_size(16)));
inline v4f vload(const float *p)
{
    v4f v;
    memcpy(&v, p, sizeof v);
    return v;
}
inline void vstore(float *p, v4f v)
{
    memcpy(p, &v, sizeof v);
}
inline v4f vdup(float x)
{
    return v4f{x, x, x, x};
}
inline v4f vadd(v4f a, v4f b)
{
    return a + b;
}
inline v4f vsub(v4f a, v4f b)
{
    return a - b;
}
inline v4f vmul(v4f a, v4f b)
{
    return a * b;
}
/* Lanes in reverse order. */
inline v4f vrev(v4f v)
{
#if defined(__clang__)
    return __builtin_shufflevector(v, v, 3, 2, 1, 0);
#else
    return __builtin_shuffle(v, v4i{3, 2, 1, 0});
#endif
}
#endif

} // namespace ysp_v4f

#endif
