#include "bsp_uac.h"
#include "tests/support/sine_fit.h"

#include <gtest/gtest.h>
#include <math.h>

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

} // namespace
