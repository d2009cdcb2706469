/*
 * Tests a delay estimator for 16-bit PCM at three levels: one block pair through
 * ysp_fft_align_process, the vote over per-step delays in ysp_fft_align_vote, and the sliding
 * search in ysp_fft_align_xcorr4, which combines the two. Expected delays come from noise cut at
 * known offsets, or from Tones, which can be sampled at fractional delays and is judged by the
 * slow reference naive_gcc_phat. Lengths are passed to the aligner in bytes, while delays come
 * back in samples. A positive whole delay is reported one sample short, and many expected values
 * below depend on that.
 */
#include "ysp/core/fft/fft_align.h"

#include "tests/support/dft_oracle.h"
#include "tests/support/pi.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdlib>
#include <gtest/gtest.h>
#include <memory>
#include <random>
#include <vector>

namespace fft_align_test {

namespace {

using cd = std::complex<double>;
using ysptest::kPi;

// The aligner owns four separate heap buffers, which must be released before the struct that
// points to them. Another owned buffer in the struct would need its own line here.
struct AlignFree {
    void operator()(ysp_fft_align_t *al) const
    {
        free(al->X);
        free(al->Y);
        free(al->U);
        free(al->window);
        free(al);
    }
};
using Align = std::unique_ptr<ysp_fft_align_t, AlignFree>;

int bytes(const std::vector<short> &v)
{
    return (int)(2 * v.size());
}

using oracle::random_pcm;

/* A band-limited signal that can be sampled at any fractional delay. */
struct Tones {
    std::vector<double> freq, phase, amp;
    explicit Tones(unsigned seed)
    {
        std::mt19937 rng(seed);
        std::uniform_real_distribution<double> f(0.01, 0.45), p(0, 2 * kPi), a(500, 2000);
        for (int m = 0; m < 24; ++m) {
            freq.push_back(f(rng));
            phase.push_back(p(rng));
            amp.push_back(a(rng));
        }
    }
    // A positive delay moves the signal later. The reference and the delayed block must come from
    // the same Tones object, since the seed fixes the frequencies, phases and amplitudes.
    std::vector<short> block(int n, double delay) const
    {
        std::vector<short> x(n);
        for (int t = 0; t < n; ++t) {
            double s = 0;
            for (size_t m = 0; m < freq.size(); ++m)
                s += amp[m] * std::cos(2 * kPi * freq[m] * (t - delay) + phase[m]);
            x[t] = (short)std::lround(s);
        }
        return x;
    }
};

/* The whole estimate in double by the definitions: Hamming window, e^(-)
 * DFTs, whitened cross-spectrum on the non-negative bins, e^(+) DFT at up
 * times the length, peak over the negative lags. */
int naive_gcc_phat(const std::vector<short> &a, const std::vector<short> &ref, int nfft, int up)
{
    const int n = (int)a.size(), L = up * nfft, half = L / 2, nbins = nfft / 2 + 1;
    std::vector<cd> X(nbins), Y(nbins);
    for (int k = 0; k < nbins; ++k)
        for (int t = 0; t < n; ++t) {
            const double w = 0.54 - 0.46 * std::cos(2 * kPi * t / (n - 1));
            const cd e = std::polar(1.0, -2 * kPi * (double)k * t / nfft);
            X[k] += w * ref[t] * e;
            Y[k] += w * a[t] * e;
        }
    double best = 0;
    int at = 0;
    for (int i = 0; i < half; ++i) {
        // Indices in the upper half of the inverse transform are negative lags: i = 0 is lag -half
        // and i = half - 1 is lag -1. Lag 0 is never examined.
        const int idx = L - half + i;
        double r = 0;
        for (int k = 0; k < nbins; ++k) {
            // Conjugating the delayed block's spectrum puts the peak for a delay of d samples at
            // lag -d * up, which is why only negative lags are searched. The 1e-7 keeps an empty
            // bin from dividing by zero.
            const cd z = X[k] * std::conj(Y[k]);
            r += (z / (std::abs(z) + 1e-7) * std::polar(1.0, 2 * kPi * (double)k * idx / L)).real();
        }
        if (r > best) {
            best = r;
            at = i;
        }
    }
    // The peak lies half - at fine steps back, and one is subtracted before the truncating
    // division. With up = 4, a delay of 5 samples is 20 steps and gives 19 / 4 = 4. When no lag
    // scores above zero, as with silence, the answer is 0.
    return best > 0 ? (half - at - 1) / up : 0;
}

TEST(FftAlign, SizesFromTheBlockLength)
{
    // Lengths between powers of two round up to the next one, but exact powers differ: 64, 128,
    // 4096 and 8192 keep their size, while 2 and 256 to 2048 double.
    const struct {
        int n, nfft;
    } table[] = {{2, 4},       {3, 4},       {63, 64},     {64, 64},     {65, 128},    {100, 128},
                 {128, 128},   {160, 256},   {256, 512},   {512, 1024},  {1024, 2048}, {2048, 4096},
                 {4096, 4096}, {8192, 8192}, {1000, 1024}, {12800, 16384}};
    for (auto c : table) {
        Align al(ysp_fft_align_new(2 * c.n, 4));
        ASSERT_NE(al, nullptr) << c.n;
        EXPECT_EQ(al->up, 4);
        EXPECT_EQ(al->n, c.n);
        EXPECT_EQ(al->nfft, c.nfft) << c.n;
        EXPECT_EQ(al->nbins, c.nfft / 2 + 1);
        EXPECT_EQ(al->L, 4 * c.nfft);
        EXPECT_EQ(al->half, 2 * c.nfft);
        EXPECT_TRUE(std::all_of(al->X, al->X + 2 * al->nfft, [](float v) { return v == 0.0f; }));
        EXPECT_TRUE(std::all_of(al->U, al->U + 2 * al->L, [](float v) { return v == 0.0f; }));
        // The first float slot of the window stores the block length as an int, so the
        // coefficients occupy 1 to n. Both ends of a Hamming window are 0.54 - 0.46 = 0.08.
        ASSERT_EQ(*(int *)al->window, c.n);
        EXPECT_FLOAT_EQ(al->window[1], 0.08f);
        EXPECT_FLOAT_EQ(al->window[c.n], 0.08f);
    }
    /* An odd byte count drops its last byte. */
    Align odd(ysp_fft_align_new(201, 4));
    ASSERT_NE(odd, nullptr);
    EXPECT_EQ(odd->n, 100);

    for (auto [nbytes, up] : {std::pair{3, 4}, {1, 4}, {0, 4}, {-8, 4}, {200, 0}, {200, -1}, {1 << 28, 4}})
        EXPECT_EQ(ysp_fft_align_new(nbytes, up), nullptr) << nbytes << " " << up;
}

TEST(FftAlign, ProcessRefusesMismatchedOrShortBlocks)
{
    Align al(ysp_fft_align_new(200, 4));
    const std::vector<short> a = random_pcm(100, 1), b = random_pcm(100, 2);
    EXPECT_EQ(ysp_fft_align_process(al.get(), a.data(), 200, b.data(), 198), -1);
    // Equal lengths are not enough: both blocks here are one sample shorter than the 100 the
    // aligner was built for.
    EXPECT_EQ(ysp_fft_align_process(al.get(), a.data(), 198, b.data(), 198), -1);
    EXPECT_GE(ysp_fft_align_process(al.get(), a.data(), 200, b.data(), 200), 0);
}

TEST(FftAlign, IntegerDelaysComeBackOneShort)
{
    // The margin must be at least the largest delay tried, so that a still starts inside src and
    // its first d samples are real noise rather than padding.
    const int n = 1024, margin = 32;
    const std::vector<short> src = random_pcm(n + margin, 5);
    const std::vector<short> ref(src.begin() + margin, src.end());
    Align al(ysp_fft_align_new(2 * n, 4));
    for (int d = 0; d <= 20; ++d) {
        /* a[t] = ref[t - d] */
        const std::vector<short> a(src.begin() + margin - d, src.begin() + margin - d + n);
        EXPECT_EQ(ysp_fft_align_process(al.get(), a.data(), 2 * n, ref.data(), 2 * n), std::max(d - 1, 0))
            << "delay " << d;
    }
}

TEST(FftAlign, FractionalDelaysMatchADoublePrecisionOracle)
{
    const int n = 100;
    Align al(ysp_fft_align_new(2 * n, 4));
    ASSERT_EQ(al->nfft, 128);
    const Tones tones(9);
    const std::vector<short> ref = tones.block(n, 0.0);
    // At up = 4 a step of 0.375 samples is 1.5 fine lags, so the true peak falls alternately on
    // and between grid points. The step is exact in binary, so the loop does reach 12.0.
    for (double delay = 0.0; delay <= 12.0; delay += 0.375) {
        const std::vector<short> a = tones.block(n, delay);
        const int got = ysp_fft_align_process(al.get(), a.data(), 2 * n, ref.data(), 2 * n);
        EXPECT_EQ(got, naive_gcc_phat(a, ref, al->nfft, al->up)) << "delay " << delay;
        EXPECT_NEAR(got, delay - 1, 1.0) << "delay " << delay;
    }
}

TEST(FftAlign, SilenceGivesNoDelay)
{
    const int n = 800;
    Align al(ysp_fft_align_new(2 * n, 4));
    const std::vector<short> zero(n, 0), sound = random_pcm(n, 3);
    EXPECT_EQ(ysp_fft_align_process(al.get(), zero.data(), 2 * n, zero.data(), 2 * n), 0);
    EXPECT_EQ(ysp_fft_align_process(al.get(), zero.data(), 2 * n, sound.data(), 2 * n), 0);
    EXPECT_EQ(ysp_fft_align_process(al.get(), sound.data(), 2 * n, zero.data(), 2 * n), 0);

    const std::vector<short> silent(16000, 0);
    EXPECT_EQ(ysp_fft_align_xcorr4(silent.data(), bytes(silent), sound.data(), bytes(sound)), 0);
}

TEST(FftAlign, AnAlignerCanBeReused)
{
    const int n = 512;
    const std::vector<short> src = random_pcm(n + 16, 4);
    // The block starts 7 samples before the reference, so the delay is 7 and the reported value 6.
    // Anything left in the work buffers by one round could show up in the next.
    const std::vector<short> ref(src.begin() + 16, src.end()), a(src.begin() + 9, src.begin() + 9 + n);
    Align al(ysp_fft_align_new(2 * n, 4));
    for (int round = 0; round < 3; ++round)
        EXPECT_EQ(ysp_fft_align_process(al.get(), a.data(), 2 * n, ref.data(), 2 * n), 6) << round;
}

TEST(FftAlign, VotingKeepsTheLongestRunTiesToTheLater)
{
    // For {200, 40, 180, 20} the candidates are 200, 160 + 40 = 200, 320 + 180 = 500 and 480 + 20
    // = 500: two runs of two, and the later wins. In {400, 240, 0, 80} the zero stands at 320, not
    // 400, so it ends the run.
    const struct {
        std::vector<int> d;
        int want;
    } table[] = {
        {{}, 0},
        {{0, 0, 0}, 0},                  /* no positive delay: no run at all */
        {{5}, 5},
        {{5, 0, 0}, 5},                  /* zeros outside a run change nothing */
        {{0, 0, 10, 0}, 330},            /* candidate = 160 * step + d */
        {{320, 160, 0}, 320},            /* a zero extends a run whose position it hits */
        {{400, 240, 0, 80}, 400},        /* a zero elsewhere ends the run */
        {{200, 40, 180, 20}, 500},       /* equal runs: the later one, still current */
        {{200, 40, 180, 20, 1000}, 500}, /* equal runs: the later one, already ended */
        {{400, 240, 80, 520, 360}, 400}, /* a longer earlier run beats the current one */
        {{7, 7, 7, 7}, 487},             /* every step differs: the last single run */
    };
    for (const auto &c : table)
        EXPECT_EQ(ysp_fft_align_vote(c.d.data(), (int)c.d.size()), c.want) << ::testing::PrintToString(c.d);
}

/* A 1 s noise buffer with a 1600-sample reference cut from it at sample 5000. */
struct Embedded {
    static constexpr int kAt = 5000, kRef = 1600;
    std::vector<short> buf = random_pcm(16000, 21);
    std::vector<short> ref{buf.begin() + kAt, buf.begin() + kAt + kRef};
};

// Step 30 starts at sample 4800, sees a delay of 200 and reports 199; step 31 starts at 4960 and
// reports 39. Both candidates come to 4999, so these steps form one run.
TEST(FftAlign, Xcorr4FindsAnEmbeddedReference)
{
    const Embedded e;
    /* The steps that see the reference late agree on one sample short of it. */
    EXPECT_EQ(ysp_fft_align_xcorr4(e.buf.data(), bytes(e.buf), e.ref.data(), bytes(e.ref)), Embedded::kAt - 1);
}

TEST(FftAlign, Xcorr4SharesTheReferenceSpectrumWithoutChangingResults)
{
    const Embedded e;
    const int nb = bytes(e.ref);
    std::vector<int> d;
    // Positions are byte offsets, hence pos / 2 for the sample pointer; 320 bytes are the 160
    // samples per step that the vote assumes. A fresh aligner for each step leaves nothing to
    // carry over, and the loop stops once a full block no longer fits.
    for (int pos = 0; bytes(e.buf) - pos >= nb; pos += 320) {
        Align al(ysp_fft_align_new(nb, 4));
        d.push_back(ysp_fft_align_process(al.get(), e.buf.data() + pos / 2, nb, e.ref.data(), nb));
    }
    EXPECT_EQ(ysp_fft_align_xcorr4(e.buf.data(), bytes(e.buf), e.ref.data(), nb),
              ysp_fft_align_vote(d.data(), (int)d.size()));
}

TEST(FftAlign, Xcorr4BlockLengthAndStepCount)
{
    /* The reference is capped at 25600 bytes: with 26000 the buffer would be
     * too short; capped it holds exactly one step. */
    const int at = 40;
    std::vector<short> buf = random_pcm(12850, 31);
    std::vector<short> ref(buf.begin() + at, buf.begin() + at + 12800);
    // These 200 extra samples lie beyond the cap and are generated separately from buf.
    const std::vector<short> tail = random_pcm(200, 32);
    ref.insert(ref.end(), tail.begin(), tail.end());
    ASSERT_EQ(bytes(ref), 26000);
    EXPECT_EQ(ysp_fft_align_xcorr4(buf.data(), 25700, ref.data(), 26000), at - 1);
    EXPECT_EQ(ysp_fft_align_xcorr4(buf.data(), 25600, ref.data(), 26000), at - 1);
    // One sample less than the capped block leaves no step to run, and the result is 0.
    EXPECT_EQ(ysp_fft_align_xcorr4(buf.data(), 25598, ref.data(), 26000), 0);

    const Embedded e;
    EXPECT_EQ(ysp_fft_align_xcorr4(e.buf.data(), bytes(e.ref) - 2, e.ref.data(), bytes(e.ref)), 0);
    // Three bytes hold a single sample, a block size for which ysp_fft_align_new returns null; the
    // search then reports 0.
    EXPECT_EQ(ysp_fft_align_xcorr4(e.buf.data(), bytes(e.buf), e.ref.data(), 3), 0);
    EXPECT_EQ(ysp_fft_align_xcorr4(e.buf.data(), bytes(e.buf), e.ref.data(), 0), 0);
    /* One block: the single step's own estimate. */
    EXPECT_EQ(ysp_fft_align_xcorr4(e.buf.data() + Embedded::kAt - 12, bytes(e.ref), e.ref.data(), bytes(e.ref)), 11);
}

} // namespace

} // namespace fft_align_test
