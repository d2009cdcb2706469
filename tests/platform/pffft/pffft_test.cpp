/*
 * Compares real transforms of several sizes with reference values from the oracle helpers, and
 * checks the accepted sizes, the aligned blocks and the includes of the layer's sources. Setups
 * live in a smart pointer, so a refused size appears as null and an accepted one is destroyed at
 * scope end. Spectra go through unpack before they are compared. The transforms are unscaled, so
 * the error bounds grow with the length.
 */
#include "platform/pffft/pffft.h"

#include "tests/support/dft_oracle.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <gtest/gtest.h>
#include <memory>
#include <vector>

namespace {

using oracle::cd;
using FftSetup = std::unique_ptr<PFFFT_Setup, decltype(&pffft_destroy_setup)>;

FftSetup make_setup(int n)
{
    return FftSetup(pffft_new_setup(n, PFFFT_REAL), &pffft_destroy_setup);
}

/* Ordered layout -> bins 0 .. n/2. */
std::vector<cd> unpack(const float *f, int n)
{
    // Bins 0 and n/2 of a real signal have no imaginary part, so they share the first two floats.
    // With n = 8, f[0] is bin 0, f[1] is bin 4, and f[2], f[3] form bin 1.
    std::vector<cd> bins(n / 2 + 1);
    bins[0] = f[0];
    bins[n / 2] = f[1];
    for (int k = 1; k < n / 2; ++k)
        bins[k] = {f[2 * k], f[2 * k + 1]};
    return bins;
}

TEST(Pffft, SizeRule)
{
    for (int n : {32, 64, 96, 160, 320, 480, 512, 1024, 32 * 2 * 3 * 5 * 9})
        EXPECT_NE(make_setup(n), nullptr) << n;
    /* Not a multiple of 32, or a quotient with a prime factor above 5. */
    for (int n : {0, -32, 16, 48, 100, 224, 352, 32 * 49})
        EXPECT_EQ(make_setup(n), nullptr) << n;
    // 64 is accepted for real transforms above, so this null comes from the transform kind.
    EXPECT_EQ(pffft_new_setup(64, PFFFT_COMPLEX), nullptr);
    pffft_destroy_setup(nullptr);
}

TEST(Pffft, OrderedUnscaledBothWays)
{
    for (int n : {96, 320, 480, 512}) {
        FftSetup s = make_setup(n);
        const std::vector<float> x = oracle::random_signal(n, n);
        auto in = oracle::aligned_floats(n), out = oracle::aligned_floats(n), work = oracle::aligned_floats(n);
        std::copy(x.begin(), x.end(), in.get());
        pffft_transform_ordered(s.get(), in.get(), out.get(), work.get(), PFFFT_FORWARD);
        // By Parseval, the rms magnitude of an unscaled bin is the signal's rms times sqrt(n),
        // which makes the bound relative.
        const double full = oracle::rms(x) * std::sqrt((double)n);
        const std::vector<cd> want = oracle::real_dft(x);
        EXPECT_LT(oracle::max_error(unpack(out.get(), n), want), 1e-5 * full) << n;

        /* The backward transform by the definition, from random bins. */
        const std::vector<float> r = oracle::random_signal(n, 2 * n);
        // The same random floats serve as the packed spectrum here and, unpacked, as the oracle's
        // input, so a forward error cannot hide a backward one.
        std::copy(r.begin(), r.end(), in.get());
        pffft_transform_ordered(s.get(), in.get(), out.get(), work.get(), PFFFT_BACKWARD);
        EXPECT_LT(oracle::max_error(std::vector<float>(out.get(), out.get() + n), oracle::real_idft(unpack(r.data(), n), n)),
                  1e-5 * n)
            << n;

        /* In place, and without scratch: backward of forward is n x. */
        std::copy(x.begin(), x.end(), in.get());
        pffft_transform_ordered(s.get(), in.get(), in.get(), nullptr, PFFFT_FORWARD);
        EXPECT_LT(oracle::max_error(unpack(in.get(), n), want), 1e-5 * full) << n;
        // With n = 320, a sample of 0.5 must come back as 160, within 0.0032.
        pffft_transform_ordered(s.get(), in.get(), in.get(), nullptr, PFFFT_BACKWARD);
        for (int j = 0; j < n; ++j)
            EXPECT_NEAR(in[j], n * x[j], 1e-5 * n) << n << " at " << j;
    }
}

/* The layer's own blocks: aligned, writable, usable as transform arrays. */
TEST(Pffft, AlignedBlocksServeTheTransform)
{
    for (size_t bytes : {0, 1, 4, 15, 17, 256, 4096 + 4}) {
        void *p = pffft_aligned_malloc(bytes);
        ASSERT_NE(p, nullptr) << bytes;
        EXPECT_EQ((uintptr_t)p % 16, 0u) << bytes;
        // Writing the full requested length lets a heap checker notice a block that is too short.
        memset(p, 0x5a, bytes);
        pffft_aligned_free(p);
    }
    pffft_aligned_free(nullptr);

    const int n = 320;
    FftSetup s = make_setup(n);
    // One block holds the signal in its first half and the scratch in its second; 320 floats are
    // 1280 bytes, so the scratch also starts on a 16-byte boundary.
    float *buf = (float *)pffft_aligned_malloc(2 * n * sizeof(float));
    ASSERT_NE(buf, nullptr);
    const std::vector<float> x = oracle::random_signal(n, 9);
    std::copy(x.begin(), x.end(), buf);
    pffft_transform_ordered(s.get(), buf, buf, buf + n, PFFFT_FORWARD);
    EXPECT_LT(oracle::max_error(unpack(buf, n), oracle::real_dft(x)), 1e-5 * oracle::rms(x) * std::sqrt((double)n));
    pffft_aligned_free(buf);
}

/* A device build may link another PFFFT in its place: the layer stands on
 * its own and reaches into none of our libraries. */
TEST(Pffft, IncludesNothingOfOurLibraries)
{
    for (const char *name : {"pffft.h", "pffft.cpp"}) {
        std::ifstream f(std::string(YSP_SOURCE_DIR) + "/platform/pffft/" + name);
        ASSERT_TRUE(f.good()) << name;
        std::string line;
        while (std::getline(f, line)) {
            // rfind with position 0 tests only the start of the line.
            if (line.rfind("#include", 0) == 0) {
                EXPECT_EQ(line.find("ysp/"), std::string::npos) << name << ": " << line;
            }
        }
    }
}

#ifndef NDEBUG
TEST(PffftDeathTest, MisalignedArraysAreCaught)
{
    FftSetup s = make_setup(64);
    auto buf = oracle::aligned_floats(2 * 64);
    // One float moves the input 4 bytes off its boundary; the next case does the same to the
    // output.
    EXPECT_DEATH(pffft_transform_ordered(s.get(), buf.get() + 1, buf.get() + 64, nullptr, PFFFT_FORWARD), "");
    EXPECT_DEATH(pffft_transform_ordered(s.get(), buf.get(), buf.get() + 65, nullptr, PFFFT_BACKWARD), "");
}
#endif

} // namespace
