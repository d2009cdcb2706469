#include "bsp_uac.h"
#include "guarded_samples.h"
#include "tests/support/sine_fit.h"

#include <gtest/gtest.h>
#include <math.h>

#include <algorithm>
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
                    /* A caller sized by the rates in Hz, as the header said
                     * before the capacity existed, is safe too. */
                    const int hz_rule = (int)ceil((double)src_arg * out_rate / in_rate) * channels;
                    const int room = std::min(capacity, hz_rule);
                    ASSERT_EQ(BSP_UacSrcInit(&src), 0);
                    GuardedSamples in((size_t)src_arg * channels), out((size_t)room);
                    ASSERT_TRUE(in.data() && out.data());
                    for (int i = 0; i < src_arg * channels; ++i)
                        in.data()[i] = (short)(12000 * sin(0.05 * i));
                    for (int block = 0; block < 4; ++block) {
                        int n = BSP_UacSrcProcess(&src, in.data(), out.data());
                        EXPECT_GE(n, 0);
                        EXPECT_LE(n, room);
                    }
                    EXPECT_EQ(BSP_UacSrcDeinit(&src), 0);
                    ++cases;
                }
        }
    EXPECT_EQ(cases, 48 * 2 * 5);
}

/* 16999 Hz counts as 16 kHz: the converter makes 240 samples of each 480,
 * a block sized from the rates in Hz holds 226, and the rest comes first
 * in the next call. A sample lost or repeated at a block's edge shows as a
 * residual beside the tone. Nothing is lost while less than a block is
 * held; from then on 14 a call: 4 calls later 4 x 240 more were made, 4 x
 * 226 handed out, and a block and a call's surplus (254) are held. */
TEST(BspSrcShared, WhatABlockCannotHoldComesFirstNextCall)
{
    BSP_UacSrc_t src{};
    src.in_rate = 16999;
    src.out_rate = 8000;
    src.channels = 1;
    src.src_arg = 480;
    ASSERT_EQ(BSP_UacSrcInit(&src), 0);
    const int calls = 16; /* the carry grows by 14 a call: it holds a block's worth for 17 */
    std::vector<short> in = ysp_test::make_tones({700}, 16000, 16000, 480 * calls), out;
    GuardedSamples block(226);
    ASSERT_TRUE(block.data());
    for (int call = 0; call < calls; ++call) {
        int n = BSP_UacSrcProcess(&src, &in[(size_t)call * 480], block.data());
        ASSERT_EQ(n, 226);
        out.insert(out.end(), block.data(), block.data() + n);
    }
    EXPECT_EQ(BSP_UacSrcDropped(&src), 0);
    for (int call = 0; call < 4; ++call)
        ASSERT_EQ(BSP_UacSrcProcess(&src, &in[(size_t)call * 480], block.data()), 226);
    EXPECT_EQ(BSP_UacSrcDropped(&src), 20 * 240 - 20 * 226 - 254);
    EXPECT_EQ(BSP_UacSrcDeinit(&src), 0);
    auto fit = ysp_test::fit_tones(out, 1, 8000, 0.05, {700});
    ASSERT_EQ(fit.size(), 1u);
    EXPECT_NEAR(20 * log10(fit[0].amplitudes[0] / 16000), 0, 0.5);
    EXPECT_LT(20 * log10(fit[0].residual_rms / (16000 / sqrt(2.0))), -60);
}

} // namespace
