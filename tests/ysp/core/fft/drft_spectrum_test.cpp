/*
 * Checks the real FFT and the overlapped framing built on it, through two kinds of ysp_drft_t
 * object. Objects from ysp_drft_new divide the forward transform by n and leave the inverse
 * unscaled. Those from ysp_drft_new2 use PFFFT, leave the forward unscaled and have two inverses,
 * ifft22 without scaling and ifft23 dividing by n. Spectra hold n / 2 + 1 bins, real part in a and
 * imaginary part in b. The frame tests run analysis, then synthesis, with a hop of n / 2 and carry
 * history and overlap buffers between calls; the last test compares hashes of the output bits.
 */
#include "ysp/core/fft/drft.h"

#include "tests/support/dft_oracle.h"
#include "tests/support/pi.h"
#include "ysp/core/window.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <memory>
#include <vector>

namespace drft_spectrum_test {

namespace {

using oracle::cd;
using Drft = std::unique_ptr<ysp_drft_t, decltype(&ysp_drft_delete)>;
using Drft2 = std::unique_ptr<ysp_drft_t, decltype(&ysp_drft_delete2)>;
using Bins = std::vector<ysp_complex_t>;

// The deleter is stored as a function pointer beside the object, so each wrapper must pair a
// constructor with its own delete function.
Drft make_drft(int n)
{
    return Drft(ysp_drft_new(n), &ysp_drft_delete);
}

// ysp_drft_new2 may return null for a size it cannot handle; unique_ptr then skips the deleter,
// and callers check for null before using the object.
Drft2 make_drft2(int n)
{
    return Drft2(ysp_drft_new2(n), &ysp_drft_delete2);
}

using ysptest::kPi;
/* Relative to full scale; see the transform tests for where it comes from. */
const double kTol = 1e-5;

std::vector<cd> to_cd(const Bins &b)
{
    std::vector<cd> out(b.size());
    for (size_t k = 0; k < b.size(); ++k)
        out[k] = {b[k].a, b[k].b};
    return out;
}

std::vector<cd> scaled(std::vector<cd> v, double s)
{
    for (cd &c : v)
        c *= s;
    return v;
}

/* Random bins of a real signal, DC and Nyquist real. */
Bins random_bins(int n, unsigned seed)
{
    // The n / 2 + 1 bins take two floats each, which is n + 2 floats for even n.
    const std::vector<float> v = oracle::random_signal(n + 2, seed);
    Bins b(n / 2 + 1);
    for (size_t k = 0; k < b.size(); ++k)
        b[k] = {v[2 * k], v[2 * k + 1]};
    b[0].b = b[n / 2].b = 0.0f;
    return b;
}

/* Sizes of both paths: radix-2 and mixed radix. */
const int kSizes[] = {2, 4, 6, 18, 64, 96, 320, 480, 1024};

TEST(DrftSpectrum, ForwardIsTheDefinitionOverN)
{
    for (int n : kSizes) {
        Drft d = make_drft(n);
        const std::vector<float> x = oracle::random_signal(n, n);
        Bins out(n / 2 + 1);
        ysp_drft_fft2(d.get(), x.data(), out.data());
        // Unscaled bins of a random signal grow with sqrt(n); the forward transform's division by
        // n leaves 1 / sqrt(n), and the tolerance follows that size.
        const double full = oracle::rms(x) / std::sqrt((double)n);
        EXPECT_LT(oracle::max_error(to_cd(out), scaled(oracle::real_dft(x), 1.0 / n)), kTol * full) << n;
        // The imaginary parts of DC and Nyquist must be exactly zero, not merely within tolerance.
        EXPECT_EQ(out[0].b, 0.0f) << n;
        EXPECT_EQ(out[n / 2].b, 0.0f) << n;
    }
}

TEST(DrftSpectrum, InverseIsTheUnscaledDefinitionAndUndoesTheForward)
{
    for (int n : kSizes) {
        Drft d = make_drft(n);
        const Bins in = random_bins(n, 50 + n);
        std::vector<float> out(n);
        ysp_drft_ifft2(d.get(), in.data(), out.data());
        // The unscaled inverse sums contributions from n bins, so the allowed error grows with n.
        EXPECT_LT(oracle::max_error(out, oracle::real_idft(to_cd(in), n)), kTol * n) << n;

        // The forward transform has already divided by n, so the unscaled inverse gives the
        // samples back with no further factor.
        const std::vector<float> x = oracle::random_signal(n, 60 + n);
        Bins bins(n / 2 + 1);
        ysp_drft_fft2(d.get(), x.data(), bins.data());
        ysp_drft_ifft2(d.get(), bins.data(), out.data());
        for (int j = 0; j < n; ++j)
            EXPECT_NEAR(out[j], x[j], 1e-6) << n << " at " << j;
    }
}

TEST(DrftSpectrum, ConstantAndBinFiveOnBothPaths)
{
    for (int n : {1024, 320}) {
        Drft d = make_drft(n);
        // 1024 is a power of two and takes the radix-2 path; 320 = 64 * 5 does not, so the flag
        // must be clear.
        EXPECT_EQ((d->flags & YSP_DRFT_RADIX2) != 0, n == 1024);
        // A unit cosine splits evenly between bin 5 and its mirror n - 5, which is not stored, so
        // after the division by n bin 5 holds 0.5. With the e^(-) forward kernel a sine gives
        // -0.5i there. A constant has no mirror and keeps its whole 0.75 in bin 0.
        const struct {
            const char *name;
            double (*f)(int j, int n);
            int bin;
            ysp_complex_t want;
        } cases[] = {
            {"constant", [](int, int) { return 0.75; }, 0, {0.75f, 0.0f}},
            {"cos", [](int j, int n) { return std::cos(2 * kPi * 5 * j / n); }, 5, {0.5f, 0.0f}},
            {"sin", [](int j, int n) { return std::sin(2 * kPi * 5 * j / n); }, 5, {0.0f, -0.5f}},
        };
        for (const auto &c : cases) {
            std::vector<float> x(n);
            for (int j = 0; j < n; ++j)
                x[j] = (float)c.f(j, n);
            Bins out(n / 2 + 1);
            ysp_drft_fft2(d.get(), x.data(), out.data());
            for (int k = 0; k <= n / 2; ++k) {
                // Bins other than the expected one must be near zero, so energy leaking into a
                // wrong bin fails as well.
                const ysp_complex_t want = k == c.bin ? c.want : ysp_complex_t{0.0f, 0.0f};
                EXPECT_NEAR(out[k].a, want.a, 1e-6) << n << " " << c.name << " bin " << k;
                EXPECT_NEAR(out[k].b, want.b, 1e-6) << n << " " << c.name << " bin " << k;
            }
        }
    }
}

/* Whatever sits in the imaginary parts of DC and Nyquist, every inverse
 * gives the same samples. */
TEST(DrftSpectrum, InversesIgnoreTheImaginaryPartsOfDcAndNyquist)
{
    for (int n : {1024, 320}) {
        Drft d = make_drft(n);
        Drft2 p = make_drft2(n);
        ASSERT_NE(p, nullptr);
        const Bins clean = random_bins(n, 3);
        Bins dirty = clean;
        dirty[0].b = 123.0f;
        dirty[n / 2].b = -77.0f;
        auto a = oracle::aligned_floats(n), b = oracle::aligned_floats(n);
        // Each inverse is paired with the kind of object it belongs to: ifft2 runs on the
        // ysp_drft_new object, the other two on the PFFFT one.
        const struct {
            const char *name;
            ysp_drft_t *obj;
            void (*inverse)(ysp_drft_t *, const ysp_complex_t *, float *);
        } inverses[] = {{"ifft2", d.get(), ysp_drft_ifft2}, {"ifft22", p.get(), ysp_drft_ifft22},
                        {"ifft23", p.get(), ysp_drft_ifft23}};
        for (const auto &inv : inverses) {
            inv.inverse(inv.obj, clean.data(), a.get());
            inv.inverse(inv.obj, dirty.data(), b.get());
            // Comparing bytes rather than using a tolerance shows that the stray values take no
            // part in the arithmetic at all.
            EXPECT_EQ(std::memcmp(a.get(), b.get(), n * sizeof(float)), 0) << n << " " << inv.name;
        }
    }
}

// PFFFT's real transform needs a multiple of 32 with no prime factors beyond 2, 3 and 5. 480 = 32
// * 15 qualifies; 100 is not a multiple of 32, 224 = 32 * 7 brings in a 7, and 16 is too short.
TEST(DrftPffft, RecordAndSizes)
{
    Drft2 p = make_drft2(480);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->n, 480);
    EXPECT_EQ(p->trig_cache, nullptr);
    EXPECT_EQ(p->factors, nullptr);
    EXPECT_EQ(p->rfft, nullptr);
    EXPECT_EQ(p->flags, 0);
    EXPECT_NE(p->setup, nullptr);
    // PFFFT's SIMD code needs its work area on a 16-byte boundary.
    EXPECT_EQ((uintptr_t)p->work % 16, 0u);

    /* The size comes from configuration: one PFFFT cannot transform gives no
     * object rather than one without a setup. */
    for (int n : {100, 224, 16, 0, -64})
        EXPECT_EQ(ysp_drft_new2(n), nullptr) << n;
}

TEST(DrftPffft, ForwardIsTheDefinitionAndBothInversesUndoIt)
{
    for (int n : {96, 320, 480, 512}) {
        Drft2 p = make_drft2(n);
        ASSERT_NE(p, nullptr) << n;
        const std::vector<float> x = oracle::random_signal(n, 9 + n);
        // PFFFT's aligned loads and stores are why the samples go through aligned_floats instead
        // of plain vectors.
        auto in = oracle::aligned_floats(n), out = oracle::aligned_floats(n);
        std::copy(x.begin(), x.end(), in.get());
        Bins bins(n / 2 + 1);
        ysp_drft_fft23(p.get(), in.get(), bins.data());
        // This forward transform is unscaled, so full scale is multiplied by sqrt(n) where the
        // ysp_drft_new test divides by it.
        const double full = oracle::rms(x) * std::sqrt((double)n);
        EXPECT_LT(oracle::max_error(to_cd(bins), oracle::real_dft(x)), kTol * full) << n;
        EXPECT_EQ(bins[0].b, 0.0f);
        EXPECT_EQ(bins[n / 2].b, 0.0f);
        EXPECT_TRUE(std::equal(x.begin(), x.end(), in.get())) << "input kept";

        ysp_drft_ifft23(p.get(), bins.data(), out.get());
        for (int j = 0; j < n; ++j)
            EXPECT_NEAR(out[j], x[j], 1e-5) << n << " at " << j;
        // The same bins through ifft22 come back n times too large, so both the expected value and
        // the tolerance carry a factor n.
        ysp_drft_ifft22(p.get(), bins.data(), out.get());
        for (int j = 0; j < n; ++j)
            EXPECT_NEAR(out[j], n * x[j], 1e-5 * n) << n << " at " << j;

        // Bins that did not come from the forward transform test the inverse by itself; in a round
        // trip, matching errors in both directions could cancel.
        const Bins r = random_bins(n, 11);
        ysp_drft_ifft22(p.get(), r.data(), out.get());
        EXPECT_LT(oracle::max_error(std::vector<float>(out.get(), out.get() + n), oracle::real_idft(to_cd(r), n)),
                  kTol * n)
            << n;
    }
}

TEST(DrftPffft, BinsAreNTimesThoseOfTheRadix2Path)
{
    const int n = 512;
    Drft d = make_drft(n);
    Drft2 p = make_drft2(n);
    const std::vector<float> x = oracle::random_signal(n, 5);
    auto in = oracle::aligned_floats(n);
    std::copy(x.begin(), x.end(), in.get());
    Bins a(n / 2 + 1), b(n / 2 + 1);
    ysp_drft_fft2(d.get(), x.data(), a.data());
    ysp_drft_fft23(p.get(), in.get(), b.data());
    // Multiplying the radix-2 bins by n undoes their scaling; the tolerance then follows the
    // sqrt(n) size of unscaled bins.
    EXPECT_LT(oracle::max_error(scaled(to_cd(a), n), to_cd(b)), kTol * std::sqrt((double)n));
}

// A matched window pair for frames of n samples. The synthesis window is computed from the
// analysis window, so the analysis half has to be filled first.
struct Windows {
    std::vector<float> analysis, synthesis;
    explicit Windows(int n) : analysis(n), synthesis(n)
    {
        float *w = ysp_math_create_sine_window(n);
        std::copy(w, w + n, analysis.begin());
        // The window array belongs to the caller and is released with free once its values are
        // copied.
        std::free(w);
        ysp_drft_init_synthesis_window(synthesis.data(), analysis.data(), n);
    }
};

TEST(DrftFrames, SynthesisWindows)
{
    const int n = 320, hop = n / 2;
    std::vector<float> ones(n, 1.0f), ws(n);
    // Each output position is covered by two frames, at i and i + hop, and the products of
    // analysis and synthesis weights there must add up to one. With an analysis window of ones
    // that takes 0.5 + 0.5.
    ysp_drft_init_synthesis_window(ws.data(), ones.data(), n);
    for (float v : ws)
        EXPECT_EQ(v, 0.5f);

    // The squares of a sine window at i and i + hop already add up to one, so it serves as its own
    // synthesis window.
    Windows sine(n);
    for (int i = 0; i < n; ++i)
        EXPECT_NEAR(sine.synthesis[i], sine.analysis[i], 1e-6) << i;

    /* Both frames covering position 0 give it no weight: no gain there
     * instead of a NaN that would poison every later output. */
    std::vector<float> wa = sine.analysis;
    // Positions 0 and hop = 160 are the two weights that meet at output position 0, so clearing
    // both leaves nothing to normalise by.
    wa[0] = wa[hop] = 0.0f;
    ysp_drft_init_synthesis_window(ws.data(), wa.data(), n);
    for (int i = 0; i < n; ++i)
        ASSERT_TRUE(std::isfinite(ws[i])) << i;
    EXPECT_EQ(ws[0], 0.0f);
    EXPECT_EQ(ws[hop], 0.0f);
    // The neighbouring pair, 1 and 161, keeps its normal weight: only the empty position loses its
    // gain.
    EXPECT_NEAR(ws[1], sine.analysis[1], 1e-6);
}

/* Analysis and synthesis with unchanged spectra give back each hop of input
 * one call later, on both paths and from both sample types. */
TEST(DrftFrames, ReconstructOneHopLate)
{
    for (int n : {1024, 320}) {
        for (bool shorts : {false, true}) {
            const int hop = n / 2, calls = 50;
            Drft d = make_drft(n);
            const Windows w(n);
            // The history, the overlap memory and the expected output all start at zero, so call 0
            // must return silence.
            std::vector<float> frame(n), prev(hop, 0.0f), mem(hop, 0.0f), out(hop), last(hop, 0.0f);
            Bins bins(n / 2 + 1);
            for (int t = 0; t < calls; ++t) {
                std::vector<float> in = oracle::random_signal(hop, 1000 * t + n);
                if (shorts) {
                    std::vector<short> s(hop);
                    for (int i = 0; i < hop; ++i) {
                        s[i] = (short)std::lround(in[i] * 32767);
                        // The reference becomes the rounded sample at 16-bit scale, since that is
                        // what the analysis receives; the tolerance below is raised by the same
                        // 32767.
                        in[i] = s[i];
                    }
                    ysp_drft_frame_analysis2(d.get(), frame.data(), prev.data(), bins.data(), s.data(), n,
                                             w.analysis.data());
                } else {
                    ysp_drft_frame_analysis(d.get(), frame.data(), prev.data(), bins.data(), in.data(), n,
                                            w.analysis.data());
                }
                // Synthesis must follow analysis in the same call, because it takes the bins just
                // written and adds the overlap kept in mem from the call before.
                ysp_drft_frame_synthesis(d.get(), frame.data(), mem.data(), bins.data(), out.data(), n,
                                         w.synthesis.data());
                const double tol = (shorts ? 32767 : 1) * 2e-6;
                for (int i = 0; i < hop; ++i)
                    ASSERT_NEAR(out[i], last[i], tol) << n << (shorts ? " shorts" : " floats") << " call " << t
                                                      << " at " << i;
                // The newest half of a frame still lacks its second overlapping frame, so the
                // input of call t is expected as the output of call t + 1.
                last = in;
            }
        }
    }
}

TEST(DrftFrames, AnalysisKeepsTheRawHalfAndWindowsTheFrame)
{
    const int n = 320, hop = n / 2;
    Drft d = make_drft(n);
    // A random window has no symmetry, so swapped halves or a shifted index would show.
    const std::vector<float> window = oracle::random_signal(n, 1);
    const std::vector<float> old = oracle::random_signal(hop, 2), in = oracle::random_signal(hop, 3);
    std::vector<float> frame(n), prev = old;
    Bins out(n / 2 + 1);
    ysp_drft_frame_analysis(d.get(), frame.data(), prev.data(), out.data(), in.data(), n, window.data());
    // The history must hold the new input before windowing, because the next frame weights the
    // same samples with the other half of the window.
    EXPECT_EQ(prev, in);
    std::vector<float> want(n);
    // The frame is the old hop followed by the new one: with hop = 160, index 159 takes old[159]
    // and index 160 takes in[0].
    for (int i = 0; i < n; ++i)
        want[i] = (i < hop ? old[i] : in[i - hop]) * window[i];
    EXPECT_EQ(frame, want);
    Bins direct(n / 2 + 1);
    ysp_drft_fft2(d.get(), want.data(), direct.data());
    EXPECT_EQ(std::memcmp(out.data(), direct.data(), out.size() * sizeof(ysp_complex_t)), 0);
}

TEST(DrftFrames, SixteenBitSamplesAreNotScaled)
{
    for (int n : {1024, 320}) {
        const int hop = n / 2;
        Drft d = make_drft(n);
        const std::vector<short> in(hop, 32767);
        const std::vector<float> ones(n, 1.0f);
        std::vector<float> frame(n), prev(hop, 0.0f);
        Bins out(n / 2 + 1);
        ysp_drft_frame_analysis2(d.get(), frame.data(), prev.data(), out.data(), in.data(), n, ones.data());
        // The first frame is half zeros and half 32767, and bin 0 is the mean, so it reads
        // 16383.5.
        EXPECT_NEAR(out[0].a, 32767 / 2.0, 32767 * 1e-6) << n;
        EXPECT_EQ(out[0].b, 0.0f);
        EXPECT_EQ(prev, std::vector<float>(hop, 32767.0f));
        // The history now holds the first hop, so the whole frame is constant: bin 0 reads 32767
        // and bin 1 cancels to zero.
        ysp_drft_frame_analysis2(d.get(), frame.data(), prev.data(), out.data(), in.data(), n, ones.data());
        EXPECT_NEAR(out[0].a, 32767.0, 32767 * 1e-6) << n;
        EXPECT_NEAR(out[1].a, 0.0, 32767 * 1e-6) << n;
    }
}

} // namespace

namespace {

// Mixes bytes into a running hash by xor and then multiply, wrapping modulo 2^64. The state goes
// in and comes back out, so calls chain over several arrays and their order affects the result.
uint64_t fnv(uint64_t h, const void *p, size_t bytes)
{
    const unsigned char *b = (const unsigned char *)p;
    for (size_t i = 0; i < bytes; ++i) {
        h ^= b[i];
        h *= 0x100000001b3ull;
    }
    return h;
}

// Makes values in [lo, 1) from a 32-bit generator whose unsigned arithmetic wraps the same way
// everywhere. The results of std::uniform_real_distribution may differ between standard libraries,
// which pinned hashes could not tolerate.
std::vector<float> lcg_signal(int n, uint32_t seed, float lo = -1.0f)
{
    std::vector<float> x(n);
    for (float &v : x) {
        seed = seed * 1664525u + 1013904223u;
        // Dropping the low 8 bits leaves 24, which a float holds exactly, so the largest value
        // stays below 1 instead of rounding up to it.
        const float u = (float)(seed >> 8) / (float)(1 << 24); /* [0, 1) */
        v = lo + (1.0f - lo) * u;
    }
    return x;
}

/* Three frames through analysis (float and 16-bit) and synthesis: every
 * array the calls write. */
uint64_t frame_hash(int n)
{
    const int hop = n / 2;
    Drft d = make_drft(n);
    // These windows are unrelated random weights, not a reconstructing pair; only repeatable bits
    // matter here.
    const std::vector<float> wa = lcg_signal(n, 5, 0.0f), ws = lcg_signal(n, 6, 0.0f);
    std::vector<float> frame(n), prev(hop), mem(hop), out(hop);
    Bins bins(n / 2 + 1);
    uint64_t h = 0xcbf29ce484222325ull;
    for (int t = 0; t < 3; ++t) {
        const std::vector<float> in = lcg_signal(hop, 100 + t);
        // The 16-bit call sits between two float calls, so the history passes from one sample type
        // to the other in both directions.
        if (t == 1) {
            std::vector<short> s(hop);
            for (int i = 0; i < hop; ++i)
                s[i] = (short)(in[i] * 32000.0f);
            ysp_drft_frame_analysis2(d.get(), frame.data(), prev.data(), bins.data(), s.data(), n, wa.data());
        } else {
            ysp_drft_frame_analysis(d.get(), frame.data(), prev.data(), bins.data(), in.data(), n, wa.data());
        }
        // The frame is hashed before synthesis, which is handed the same buffer, and again
        // afterwards, so both contents count.
        h = fnv(h, frame.data(), n * sizeof(float));
        h = fnv(h, prev.data(), hop * sizeof(float));
        h = fnv(h, bins.data(), bins.size() * sizeof(bins[0]));
        ysp_drft_frame_synthesis(d.get(), frame.data(), mem.data(), bins.data(), out.data(), n, ws.data());
        h = fnv(h, frame.data(), n * sizeof(float));
        h = fnv(h, mem.data(), hop * sizeof(float));
        h = fnv(h, out.data(), hop * sizeof(float));
    }
    return h;
}

} // namespace

/* Speed work on the transforms must not change one output bit of the frame
 * operations at the engines' sizes (both paths): the hashes are pinned. */
TEST(DrftFrames, OutputBitsArePinned)
{
    // 256, 512 and 1024 are powers of two, while 320 and 480 have a factor of 5 and take the
    // mixed-radix path. A failure prints the new hash in hex.
    const struct {
        int n;
        uint64_t hash;
    } table[] = {{256, 0x1ca8f14bcafbb397ull}, {320, 0x4e857ee677bb87b2ull}, {480, 0x2a95df1e82294b3dull}, {512, 0x7a6483dbdd4e0b3eull}, {1024, 0xa973d2ff08ecf06dull}};
    for (const auto &t : table)
        EXPECT_EQ(frame_hash(t.n), t.hash) << "n = " << t.n << std::hex << " got 0x" << frame_hash(t.n);
}

} // namespace drft_spectrum_test
