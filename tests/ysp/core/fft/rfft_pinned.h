#ifndef TESTS_YSP_CORE_FFT_RFFT_PINNED_H
#define TESTS_YSP_CORE_FFT_RFFT_PINNED_H
/* The radix-2 transform's output bits, pinned: for every length a hash
 * (FNV-1a over the float bit patterns) of the forward transform of one
 * signal and the inverse of another, both from a fixed integer generator so
 * no libm is involved. The vector and the portable builds of the passes must
 * both give these. */
#include <cstdint>
#include <cstring>
#include <vector>

namespace rfftpin {

inline uint64_t fnv(uint64_t h, const float *v, int n)
{
    for (int i = 0; i < n; ++i) {
        uint32_t b;
        std::memcpy(&b, v + i, 4);
        for (int k = 0; k < 4; ++k) {
            h ^= (b >> (8 * k)) & 0xff;
            h *= 0x100000001b3ull;
        }
    }
    return h;
}

/* Values in [-1, 1) on a 2^-23 grid. */
inline std::vector<float> lcg_signal(int n, uint32_t seed)
{
    std::vector<float> x(n);
    for (float &v : x) {
        seed = seed * 1664525u + 1013904223u;
        v = (float)((int32_t)(seed >> 8) - (1 << 23)) / (float)(1 << 23);
    }
    return x;
}

template <class R>
uint64_t transform_hash(int n, R *(*make)(int), void (*fwd)(R *, float *, const float *),
                        void (*inv)(R *, const float *, float *), void (*destroy)(R *))
{
    R *r = make(n / 2);
    const std::vector<float> x = lcg_signal(n, (uint32_t)n), g = lcg_signal(n, (uint32_t)n + 1);
    std::vector<float> f(n), y(n);
    fwd(r, f.data(), x.data());
    inv(r, g.data(), y.data());
    destroy(r);
    return fnv(fnv(0xcbf29ce484222325ull, f.data(), n), y.data(), n);
}

struct Pin {
    int n;
    uint64_t hash;
};

constexpr Pin kTable[] = {
    {2, 0x95e6b267e25d93eull},     {4, 0xe33065c542eb49c8ull},    {8, 0xb46500c2238f888ull},
    {16, 0x27b40b152ab7fb55ull},   {32, 0xbbb6c91ae56e353full},   {64, 0x233e91e3796237c1ull},
    {128, 0x4f89841f4d639eeull},   {256, 0xabb3fabe43596a5full},  {512, 0xf7c58b4f46effc30ull},
    {1024, 0x59a566a39cae96e3ull}, {2048, 0x8a785b391fca09bull},  {4096, 0x9a2b6e4572914037ull},
    {8192, 0xc033d9662b349345ull}, {16384, 0xa5d00c7c1b653d5aull}, {32768, 0xe6ce87ef41c02570ull},
};

} // namespace rfftpin

#endif
