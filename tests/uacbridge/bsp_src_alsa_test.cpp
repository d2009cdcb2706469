#include "bsp_uac.h"
#include "tests/support/sine_fit.h"

#include <gtest/gtest.h>
#include <math.h>
#include <sys/mman.h>
#include <unistd.h>

#include <vector>

namespace {

/* Through libuacbridge.so and libSRC_LINUX.so as another program loads them. */
TEST(BspSrcShared, FortyEightToSixteenKhzKeepsASine)
{
    BSP_UacSrc_t src{};
    src.in_rate = 48000;
    src.out_rate = 16000;
    src.channels = 1;
    src.src_arg = 480;
    ASSERT_EQ(BSP_UacSrcInit(&src), 0);
    std::vector<short> in = ysp_test::make_tones({1000}, 16000, 48000, 48000), out;
    short block[160];
    for (size_t at = 0; at < in.size(); at += 480) {
        int n = BSP_UacSrcProcess(&src, &in[at], block);
        ASSERT_EQ(n, 160);
        out.insert(out.end(), block, block + n);
    }
    EXPECT_EQ(BSP_UacSrcDeinit(&src), 0);
    auto fit = ysp_test::fit_tones(out, 1, 16000, 0.1, {1000});
    ASSERT_EQ(fit.size(), 1u);
    EXPECT_NEAR(20 * log10(fit[0].amplitudes[0] / 16000), 0, 0.5);
    EXPECT_LT(20 * log10(fit[0].residual_rms / (16000 / sqrt(2.0))), -60);
}

/* count samples ending exactly at an inaccessible page: one sample more and
 * the process faults, whatever the build (the converter library is not
 * instrumented, so a sanitizer would not see it). */
class GuardedSamples {
public:
    explicit GuardedSamples(size_t count)
    {
        const size_t page = (size_t)sysconf(_SC_PAGESIZE);
        const size_t bytes = count * sizeof(short);
        size_ = (bytes + page - 1) / page * page + page;
        base_ = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (base_ == MAP_FAILED) {
            base_ = nullptr;
            return;
        }
        char *guard = (char *)base_ + size_ - page;
        if (mprotect(guard, page, PROT_NONE) == 0)
            data_ = (short *)(guard - bytes);
    }
    ~GuardedSamples()
    {
        if (base_)
            munmap(base_, size_);
    }
    GuardedSamples(const GuardedSamples &) = delete;
    GuardedSamples &operator=(const GuardedSamples &) = delete;
    short *data() const { return data_; }

private:
    void *base_ = nullptr;
    size_t size_ = 0;
    short *data_ = nullptr;
};

/* Rates off their band's exact value make the converter's whole-kHz ratio
 * differ from the one in Hz: 16999 -> 8000 Hz gives half the frames, not
 * 8000/16999 of them. */
TEST(BspSrcShared, OutputStaysWithinTheCapacityForEveryAcceptedSetting)
{
    const int rates[] = {8000, 8999, 16000, 16999, 32000, 32999, 48000, 48999};
    const int src_args[] = {1, 7, 160, 480, 1001};
    int cases = 0;
    for (int in_rate : rates)
        for (int out_rate : rates) {
            if (in_rate / 1000 == out_rate / 1000)
                continue;
            for (int channels = 1; channels <= 2; ++channels)
                for (int src_arg : src_args) {
                    SCOPED_TRACE(testing::Message() << in_rate << " -> " << out_rate << " Hz, " << channels
                                                    << " channels, src_arg " << src_arg);
                    BSP_UacSrc_t src{};
                    src.in_rate = in_rate;
                    src.out_rate = out_rate;
                    src.channels = channels;
                    src.src_arg = src_arg;
                    const int capacity = BSP_UacSrcOutCapacity(&src);
                    const int in_khz = in_rate / 1000, out_khz = out_rate / 1000;
                    ASSERT_EQ(capacity, (int)ceil((double)src_arg * out_khz / in_khz) * channels);
                    ASSERT_EQ(BSP_UacSrcInit(&src), 0);
                    GuardedSamples in((size_t)src_arg * channels), out((size_t)capacity);
                    ASSERT_TRUE(in.data() && out.data());
                    for (int i = 0; i < src_arg * channels; ++i)
                        in.data()[i] = (short)(12000 * sin(0.05 * i));
                    for (int block = 0; block < 4; ++block) {
                        int n = BSP_UacSrcProcess(&src, in.data(), out.data());
                        EXPECT_GE(n, 0);
                        EXPECT_LE(n, capacity);
                    }
                    EXPECT_EQ(BSP_UacSrcDeinit(&src), 0);
                    ++cases;
                }
        }
    EXPECT_EQ(cases, 48 * 2 * 5);
}

} // namespace
