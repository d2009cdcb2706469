// The portable twin of the radix-2 passes: the same source built with the
// vector butterflies off, under names of its own, checked against the same
// pinned bits and the same definition as the vector build.
#define YSP_RFFT_PORTABLE 1
#define ysp_rfft_next_pow portable_rfft_next_pow
#define ysp_rfft_new portable_rfft_new
#define ysp_rfft_delete portable_rfft_delete
#define ysp_rfft_process_fft portable_rfft_process_fft
#define ysp_rfft_process_ifft portable_rfft_process_ifft
#define ysp_rfft_process_ifft_times portable_rfft_process_ifft_times
#define ysp_xcorr_freq_mult portable_xcorr_freq_mult
#define ysp_rfft_xcorr3 portable_rfft_xcorr3
#define ysp_rfft_xcorr2 portable_rfft_xcorr2
#include "ysp/core/fft/rfft.cpp"

#include "tests/support/dft_oracle.h"
#include "tests/ysp/core/fft/rfft_pinned.h"

#include <gtest/gtest.h>

namespace {

TEST(RfftPortable, OutputBitsArePinned)
{
    for (const auto &t : rfftpin::kTable) {
        const uint64_t got = rfftpin::transform_hash(t.n, portable_rfft_new, portable_rfft_process_fft,
                                                     portable_rfft_process_ifft, portable_rfft_delete);
        EXPECT_EQ(got, t.hash) << "n = " << t.n << std::hex << " got 0x" << got;
    }
}

TEST(RfftPortable, ForwardMatchesTheDefinition)
{
    for (int n : {256, 512, 1024}) {
        ysp_rfft_t *r = portable_rfft_new(n / 2);
        const std::vector<float> x = oracle::random_signal(n, n);
        std::vector<float> f(n);
        portable_rfft_process_fft(r, f.data(), x.data());
        const std::vector<oracle::cd> want = oracle::real_dft(x);
        std::vector<oracle::cd> got(n / 2 + 1);
        got[0] = f[0];
        got[n / 2] = f[n / 2];
        for (int k = 1; k < n / 2; ++k)
            got[k] = {f[k], -f[n / 2 + k]};
        EXPECT_LT(oracle::max_error(got, want), 1e-5 * oracle::rms(x) * std::sqrt((double)n)) << n;
        portable_rfft_delete(r);
    }
}

} // namespace
