/*
 * Drives the sample-rate converter through its C calls for twelve rate pairs. Converter asks for
 * the buffer size, initialises a handle in that buffer, feeds whole blocks and releases the handle
 * at scope end. Generated tones go in, and sine fits on the output judge level, noise, aliasing
 * and channel separation. The remaining tests cover output counts, refused settings and the state
 * of a handle before and after release.
 */
#include "src_linux.h"
#include "tests/support/sine_fit.h"

#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <vector>

namespace {

struct Mode {
    int in_khz, out_khz;
};
// The index is the mode number given to the library, so the order matters: modes[5] is 16 to 48
// kHz and modes[10] is 48 to 16. An input rate that disagrees with the mode is refused.
const Mode modes[12] = {{8, 16},  {8, 32},  {8, 48},  {16, 8},  {16, 32}, {16, 48},
                        {32, 8},  {32, 16}, {32, 48}, {48, 8},  {48, 16}, {48, 32}};

/* A converter in its own work buffer, released at scope end. */
struct Converter {
    // Init receives this storage, so it must not be resized while the handle is live. The
    // destructor body releases the handle before the vector is freed.
    std::vector<char> buffer;
    IaaSrc_Handle handle = nullptr;
    int channels, src_arg;
    Mode rates;

    Converter(int mode, int channels_, int src_arg_) : channels(channels_), src_arg(src_arg_), rates(modes[mode])
    {
        // The size is asked with the same settings that Init gets below; 0 would mean they were
        // refused.
        unsigned size = IaaSrc_GetBufferSize(mode, channels, src_arg, rates.in_khz);
        EXPECT_GT(size, 0u);
        buffer.resize(size);
        IaaSrc_Params p = {rates.in_khz, mode, 1, channels, src_arg};
        handle = IaaSrc_Init(buffer.data(), &p);
        EXPECT_NE(handle, nullptr);
    }
    ~Converter()
    {
        if (handle) {
            EXPECT_EQ(IaaSrc_Release(handle), 0);
        }
    }
    // Rounds the frames per channel up: 100 frames from 48 to 32 kHz give (3200 + 47) / 48 = 67.
    int max_out_frames() const { return (src_arg * rates.out_khz + rates.in_khz - 1) / rates.in_khz; }

    /* Converts whole blocks of in; the output, and each block's sample count. */
    std::vector<short> run(const std::vector<short> &in, std::vector<int> *counts = nullptr)
    {
        std::vector<short> out;
        const size_t block = (size_t)src_arg * channels;
        const size_t bound = (size_t)max_out_frames() * channels;
        std::vector<short> piece(bound + 8, 0x7A7A); /* guard past the bound */
        // Positions count interleaved samples, and a partial block at the end is dropped.
        for (size_t at = 0; at + block <= in.size(); at += block) {
            // If Run left this at -1, the cast to size_t below would make it huge and fail the
            // bound check.
            int count = -1;
            EXPECT_EQ(IaaSrc_Run(handle, &in[at], piece.data(), &count), 0);
            EXPECT_LE((size_t)count, bound);
            EXPECT_EQ(piece[bound], 0x7A7A);
            if (counts)
                counts->push_back(count);
            out.insert(out.end(), piece.begin(), piece.begin() + count);
        }
        return out;
    }
};

double db(double ratio) { return 20 * log10(ratio); }

TEST(SrcLinux, EveryModeKeepsASineCleanAndAtItsLevel)
{
    for (int mode = 0; mode < 12; ++mode) {
        Converter c(mode, 1, 480);
        const double in_rate = c.rates.in_khz * 1000.0, out_rate = c.rates.out_khz * 1000.0;
        // At 8 kHz a second needs 17 blocks, so 8160 frames; at 48 kHz it is exactly 100 blocks.
        const int frames = ((int)in_rate + 479) / 480 * 480; /* a second, in whole blocks */
        std::vector<short> out = c.run(ysp_test::make_tones({1000}, 16000, in_rate, frames));
        EXPECT_EQ(out.size(), (size_t)frames * c.rates.out_khz / c.rates.in_khz) << "mode " << mode;
        auto fit = ysp_test::fit_tones(out, 1, out_rate, 0.1, {1000});
        ASSERT_EQ(fit.size(), 1u) << "mode " << mode;
        // Half a decibel allows an amplitude from about 15100 to 16950.
        EXPECT_NEAR(db(fit[0].amplitudes[0] / 16000), 0, 0.5) << "mode " << mode;
        // The reference is the sine's own rms, about 11314, so the residual must stay below about
        // 11.3.
        EXPECT_LT(db(fit[0].residual_rms / (16000 / sqrt(2.0))), -60) << "mode " << mode;
    }
}

TEST(SrcLinux, DownsamplingRemovesToneAboveTheNewNyquist)
{
    // Mode 10 goes from 48 to 16 kHz, where the limit is 8 kHz. Without filtering, the 10 kHz tone
    // would fold down to 6 kHz.
    Converter c(10, 1, 480);
    std::vector<short> out = c.run(ysp_test::make_tones({10000}, 16000, 48000, 48000));
    // No tone is fitted, because whatever remains in the output counts against the limit.
    auto fit = ysp_test::fit_tones(out, 1, 16000, 0.1, {});
    ASSERT_EQ(fit.size(), 1u);
    EXPECT_LT(db(fit[0].rms / (16000 / sqrt(2.0))), -40);
}

TEST(SrcLinux, StereoChannelsKeepTheirOwnTones)
{
    // One upward and one downward ratio. At 16 kHz the second is not a whole number of blocks, so
    // run drops the last 160 frames.
    for (int mode : {5, 10}) {
        Converter c(mode, 2, 480);
        const double in_rate = c.rates.in_khz * 1000.0, out_rate = c.rates.out_khz * 1000.0;
        std::vector<short> out = c.run(ysp_test::make_tones({500, 1500}, 16000, in_rate, (int)in_rate));
        auto fit = ysp_test::fit_tones(out, 2, out_rate, 0.1, {500, 1500});
        ASSERT_EQ(fit.size(), 2u);
        for (int ch = 0; ch < 2; ++ch) {
            EXPECT_NEAR(db(fit[ch].amplitudes[ch] / 16000), 0, 0.5) << "mode " << mode << " ch " << ch;
            // Both tones are fitted on both channels, so the other channel's tone measures the
            // crosstalk.
            EXPECT_LT(db(fit[ch].amplitudes[1 - ch] / 16000), -60) << "mode " << mode << " ch " << ch;
            EXPECT_LT(db(fit[ch].residual_rms / (16000 / sqrt(2.0))), -60) << "mode " << mode << " ch " << ch;
        }
    }
}

TEST(SrcLinux, BlockCountsAreExactForWholeRatiosAndNeverPastTheBound)
{
    for (int mode = 0; mode < 12; ++mode)
        for (int channels : {1, 2}) {
            Converter c(mode, channels, 480);
            std::vector<int> counts;
            c.run(std::vector<short>(480 * channels * 10, 100), &counts);
            // 480 frames divide evenly for each pair, so even the first block must be full length:
            // mode 11 in stereo gives 320 * 2 = 640 samples.
            for (int n : counts)
                EXPECT_EQ(n, 480 * c.rates.out_khz / c.rates.in_khz * channels) << "mode " << mode;
        }

    Converter c(11, 2, 100); /* 48 -> 32 kHz: 66.67 frames a block */
    std::vector<int> counts;
    c.run(ysp_test::make_tones({440, 880}, 8000, 48000, 100 * 100), &counts);
    ASSERT_EQ(counts.size(), 100u);
    long total = 0;
    for (int n : counts) {
        EXPECT_TRUE(n == 66 * 2 || n == 67 * 2) << n;
        total += n / 2;
    }
    // 10000 input frames correspond to 6666.67 output frames, so the fraction must carry over
    // between blocks; rounding each block alone would drift far from this total.
    EXPECT_NEAR((double)total, 100 * 100 * 32 / 48.0, 1.0);
}

TEST(SrcLinux, RefusesSettingsOneByOne)
{
    // Each row changes one field of the accepted mono setting {48, 10, 1, 1, 480}.
    struct Case {
        const char *what;
        IaaSrc_Params p;
    } cases[] = {
        {"mode -1", {48, -1, 1, 1, 480}},   {"mode 12", {48, 12, 1, 1, 480}},
        {"wrong input", {16, 10, 1, 1, 480}}, {"constant 2", {48, 10, 2, 1, 480}},
        {"constant 0", {48, 10, 0, 1, 480}}, {"0 channels", {48, 10, 1, 0, 480}},
        {"3 channels", {48, 10, 1, 3, 480}}, {"empty block", {48, 10, 1, 1, 0}},
        {"block too long", {48, 10, 1, 1, 48001}},
    };
    std::vector<char> buffer(4096);
    for (const auto &k : cases) {
        EXPECT_EQ(IaaSrc_Init(buffer.data(), &k.p), nullptr) << k.what;
        // The size query takes no argument for this field, so it cannot refuse the two rows that
        // change it.
        if (k.p.one == 1) {
            EXPECT_EQ(IaaSrc_GetBufferSize(k.p.mode, k.p.channels, k.p.src_arg, k.p.in_khz), 0u) << k.what;
        }
    }
    IaaSrc_Params good = {48, 10, 1, 2, 48000};
    EXPECT_EQ(IaaSrc_Init(nullptr, &good), nullptr);
    EXPECT_EQ(IaaSrc_Init(buffer.data(), nullptr), nullptr);
    // The same settings get a size, so the two refusals above come from the null pointers. 48000
    // is accepted while 48001 is refused.
    EXPECT_GT(IaaSrc_GetBufferSize(10, 2, 48000, 48), 0u);
}

TEST(SrcLinux, BadHandlesAndBuffersAreRefused)
{
    short in[480] = {}, out[160];
    int count = 0;
    // Zeroed memory that never went through Init must be refused, not taken for a converter.
    std::vector<char> junk(4096, 0);
    EXPECT_EQ(IaaSrc_Run(nullptr, in, out, &count), -1);
    EXPECT_EQ(IaaSrc_Run(junk.data(), in, out, &count), -1);
    EXPECT_EQ(IaaSrc_Release(nullptr), -1);
    EXPECT_EQ(IaaSrc_Release(junk.data()), -1);

    std::vector<char> buffer(IaaSrc_GetBufferSize(10, 1, 480, 48));
    IaaSrc_Params p = {48, 10, 1, 1, 480};
    IaaSrc_Handle h = IaaSrc_Init(buffer.data(), &p);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(IaaSrc_Run(h, nullptr, out, &count), -1);
    EXPECT_EQ(IaaSrc_Run(h, in, nullptr, &count), -1);
    EXPECT_EQ(IaaSrc_Run(h, in, out, nullptr), -1);
    // The refused calls above must leave the handle usable: 480 frames at 3 to 1 give 160.
    EXPECT_EQ(IaaSrc_Run(h, in, out, &count), 0);
    EXPECT_EQ(count, 160);
    EXPECT_EQ(IaaSrc_Release(h), 0);
    // The test still owns the buffer after release, so the stale handle points to valid memory and
    // must be recognised as released.
    EXPECT_EQ(IaaSrc_Release(h), -1);
    EXPECT_EQ(IaaSrc_Run(h, in, out, &count), -1);
}

TEST(SrcLinux, ThousandSetupsAndReleasesLeaveNothingBehind)
{
    // One buffer serves each round, so a release must leave it fit for the next Init.
    std::vector<char> buffer(IaaSrc_GetBufferSize(5, 2, 160, 16));
    IaaSrc_Params p = {16, 5, 1, 2, 160};
    for (int i = 0; i < 1000; ++i) {
        IaaSrc_Handle h = IaaSrc_Init(buffer.data(), &p);
        ASSERT_NE(h, nullptr);
        ASSERT_EQ(IaaSrc_Release(h), 0);
    }
}

} // namespace
