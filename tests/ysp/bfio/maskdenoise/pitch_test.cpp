#include "ysp/bfio/maskdenoise/pitch.h"

#include "tests/support/py_oracle.h"

#include <algorithm>
#include <cmath>
#include <csignal>
#include <functional>
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <vector>

namespace pitch_test {

namespace
{

std::vector<float> noise(int n, unsigned seed, float amp = 1)
{
    std::mt19937 rng(seed);
    std::normal_distribution<float> d(0, amp);
    std::vector<float> v(n);
    for (float &s : v)
        s = d(rng);
    return v;
}

/* Harmonics h = 1, 2, ... of a period of `period` samples below `fmax`
 * cycles per sample, amplitude 1 / h, random phases. */
std::vector<float> harmonic(int n, double period, double fmax, unsigned seed)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> phase(0, 2 * M_PI);
    std::vector<double> acc(n, 0.0);
    for (int h = 1; h / period < fmax; h++) {
        double ph = phase(rng);
        for (int i = 0; i < n; i++)
            acc[i] += std::cos(2 * M_PI * h * i / period + ph) / h;
    }
    return std::vector<float>(acc.begin(), acc.end());
}

/* Within rel_tol of the largest reference magnitude, element by element. */
void expect_close(const std::vector<float> &got, const std::vector<double> &want, double rel_tol)
{
    ASSERT_EQ(got.size(), want.size());
    double scale = 0;
    for (double w : want)
        scale = std::max(scale, std::fabs(w));
    for (size_t i = 0; i < got.size(); i++)
        EXPECT_NEAR(got[i], want[i], rel_tol * scale) << "at " << i;
}

TEST(CeltPitchXcorr, MatchesNumpyCorrelate)
{
    struct Case {
        int len, max_pitch;
    } cases[] = {{5, 1}, {5, 3}, {3, 4}, {17, 4}, {64, 7}, {160, 98}, {320, 129}};
    for (const Case &c : cases) {
        SCOPED_TRACE("len " + std::to_string(c.len) + " max_pitch " + std::to_string(c.max_pitch));
        std::vector<float> x = noise(c.len, 1), y = noise(c.len + c.max_pitch - 1, 2);
        std::vector<float> xc(c.max_pitch);
        celt_pitch_xcorr(x.data(), y.data(), xc.data(), c.len, c.max_pitch);
        expect_close(
            xc,
            py_oracle("out = np.correlate(a[1], a[0], 'valid')", {to_doubles(x), to_doubles(y)}),
            1e-5);
    }
}

TEST(CeltAutocorr, MatchesNumpyWithAndWithoutTaper)
{
    struct Case {
        int n, lag, overlap;
    } cases[] = {{3, 2, 0}, {7, 4, 0}, {100, 4, 0}, {64, 10, 8}, {300, 24, 40}, {2047, 16, 120}};
    for (const Case &c : cases) {
        SCOPED_TRACE("n " + std::to_string(c.n) + " lag " + std::to_string(c.lag));
        std::vector<float> x = noise(c.n, 3);
        std::vector<float> window(c.overlap);
        for (int i = 0; i < c.overlap; i++)
            window[i] = (float)std::sin(M_PI / 2 * (i + 0.5) / c.overlap);
        std::vector<float> ac(c.lag + 1, 99.f);
        EXPECT_EQ(_celt_autocorr(x.data(), ac.data(), c.overlap ? window.data() : nullptr,
                                 c.overlap, c.lag, c.n),
                  0);
        std::vector<double> want = py_oracle("x, win = a[0].copy(), a[1]\n"
                                             "n, ov, lag = len(x), len(win), int(a[2][0])\n"
                                             "if ov:\n"
                                             "    x[:ov] *= win\n"
                                             "    x[n - ov:] *= win[::-1]\n"
                                             "out = np.correlate(x, x, 'full')[n - 1:n + lag]",
                                             {to_doubles(x), to_doubles(window), {(double)c.lag}});
        expect_close(ac, want, 1e-5);
    }
}

/* An AR(p) signal driven by white noise, and its autocorrelation in double. */
std::vector<float> ar_autocorr(const std::vector<double> &a, int lags, int n, unsigned seed)
{
    std::vector<float> e = noise(n, seed);
    std::vector<double> x(n, 0.0);
    for (int i = 0; i < n; i++) {
        double v = e[i];
        for (size_t k = 0; k < a.size(); k++)
            if (i > (int)k) v += a[k] * x[i - 1 - k];
        x[i] = v;
    }
    std::vector<float> ac(lags + 1);
    for (int k = 0; k <= lags; k++) {
        double s = 0;
        for (int i = k; i < n; i++)
            s += x[i] * x[i - k];
        ac[k] = (float)s;
    }
    return ac;
}

TEST(CeltLpc, MatchesToeplitzSolveOnArAutocorrelations)
{
    const double r2 = 0.8, w2 = 0.3 * M_PI;
    struct Case {
        const char *name;
        std::vector<double> ar;
        int order;
    } cases[] = {
        {"AR(2)", {2 * r2 * std::cos(w2), -r2 * r2}, 2},
        // Poles 0.9 at 0.1 pi and 0.7 at 0.6 pi.
        {"AR(4)", {1.28043, -1.0703, 0.69165, -0.3969}, 4},
        {"AR(4) fitted with 10", {1.28043, -1.0703, 0.69165, -0.3969}, 10},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<float> ac = ar_autocorr(c.ar, c.order, 8000, 5);
        std::vector<float> lpc(c.order);
        _celt_lpc(lpc.data(), ac.data(), c.order);
        // A(z) = 1 + sum lpc z^-k is the whitening filter, so lpc = -a.
        expect_close(
            lpc,
            py_oracle("p = len(a[0]) - 1\nout = -scipy.linalg.solve_toeplitz(a[0][:p], a[0][1:])",
                      {to_doubles(ac)}),
            2e-4);
        // The recovered filter is the generating one.
        for (size_t k = 0; k < c.ar.size(); k++)
            EXPECT_NEAR(lpc[k], -c.ar[k], 0.05) << "k " << k;
    }
}

TEST(CeltLpc, StopsOnceThePredictionErrorIs30DbDown)
{
    const float w = 0.4f;
    struct Case {
        const char *name;
        std::vector<float> ac;
        std::vector<float> want;
    } cases[] = {
        // A pure tone is predicted exactly by its second-order resonator.
        {"tone",
         {1, std::cos(w), std::cos(2 * w), std::cos(3 * w), std::cos(4 * w), std::cos(5 * w)},
         {-2 * std::cos(w), 1, 0, 0, 0}},
        // Order 1 leaves 1 - 0.9995^2 = 0.00099975 < 0.001.
        {"just below", {1, 0.9995f, 0.5f, 0.2f}, {-0.9995f, 0, 0}},
        {"silence", {0, 0, 0, 0, 0}, {0, 0, 0, 0}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<float> lpc(c.want.size(), 7.f);
        _celt_lpc(lpc.data(), c.ac.data(), (int)lpc.size());
        for (size_t k = 0; k < lpc.size(); k++)
            EXPECT_NEAR(lpc[k], c.want[k], 1e-3) << "k " << k;
    }

    // Order 1 leaves 0.0010997: the second coefficient is still computed.
    const std::vector<float> ac = {1, 0.99945f, 0.9980f};
    std::vector<float> lpc(2);
    _celt_lpc(lpc.data(), ac.data(), 2);
    expect_close(
        lpc, py_oracle("out = -scipy.linalg.solve_toeplitz(a[0][:2], a[0][1:])", {to_doubles(ac)}),
        1e-3);
    EXPECT_GT(std::fabs(lpc[1]), 0.1f);
}

TEST(PitchDownsample, MatchesSmoothingAndWhiteningInDouble)
{
    const int len = 576;
    std::vector<float> ch0 = harmonic(len, 91.3, 0.2, 7), ch1 = harmonic(len, 53.0, 0.3, 8);
    std::vector<float> n0 = noise(len, 9, 0.1f), n1 = noise(len, 10, 0.1f);
    for (int i = 0; i < len; i++) {
        ch0[i] += n0[i];
        ch1[i] += n1[i];
    }
    const char *oracle =
        "def smooth(x):\n"
        "    n = len(x) // 2\n"
        "    i = np.arange(1, n)\n"
        "    return np.r_[0.5 * (x[0] + 0.5 * x[1]), 0.5 * (x[2 * i] + 0.5 * (x[2 * i - 1] + x[2 * "
        "i + 1]))]\n"
        "lp = sum(smooth(x) for x in a)\n"
        "n = len(lp)\n"
        "ac = np.correlate(lp, lp, 'full')[n - 1:n + 4]\n"
        "ac[0] *= 1.0001\n"
        "ac[1:] *= 1 - (0.008 * np.arange(1, 5)) ** 2\n"
        "lpc = -scipy.linalg.solve_toeplitz(ac[:4], ac[1:]) * 0.9 ** np.arange(1, 5)\n"
        "out = scipy.signal.lfilter(np.convolve(np.r_[1, lpc], [1, 0.8]), [1], lp)\n";
    for (int channels : {1, 2}) {
        SCOPED_TRACE(channels);
        const float *x[2] = {ch0.data(), ch1.data()};
        std::vector<float> x_lp(len / 2);
        pitch_downsample(x, x_lp.data(), len, channels);
        std::vector<std::vector<double>> in = {to_doubles(ch0)};
        if (channels == 2) in.push_back(to_doubles(ch1));
        expect_close(x_lp, py_oracle(oracle, in), 1e-4);
    }
}

/* White noise through a moving average of 6: low-passed enough for the
 * coarse search on every other sample, still sharply peaked in time. */
std::vector<float> smooth_noise(int n, unsigned seed)
{
    std::vector<float> w = noise(n + 5, seed), v(n);
    for (int i = 0; i < n; i++) {
        float s = 0;
        for (int k = 0; k < 6; k++)
            s += w[i + k];
        v[i] = s;
    }
    return v;
}

TEST(PitchSearch, FindsWhereTheFrameWasCopiedFrom)
{
    const int len = 320, max_pitch = 196;
    // At 1e6 the energies reach 1e15: the products that compare normalised
    // correlations overflow unless the correlations are scaled down first.
    for (float scale : {1.f, 1e6f}) {
        std::vector<float> y = smooth_noise((len + max_pitch) / 2, 11);
        for (float &v : y)
            v *= scale;
        for (int d : {0, 1, 2, 17, 40, 63, 96, 97}) {
            int pitch = -1;
            pitch_search(y.data() + d, y.data(), len, max_pitch, &pitch);
            EXPECT_NEAR(pitch, 2 * d, 1) << "copied from " << d << " scale " << scale;
        }
    }
}

TEST(PitchSearch, AnAntiPhaseMatchDoesNotCount)
{
    const int len = 320, max_pitch = 196;
    std::vector<float> y = smooth_noise((len + max_pitch) / 2, 12);
    std::vector<float> x(len / 2);
    for (int j = 0; j < len / 2; j++)
        x[j] = y[30 + j] - 1.5f * y[80 + j];
    int pitch = -1;
    pitch_search(x.data(), y.data(), len, max_pitch, &pitch);
    EXPECT_NEAR(pitch, 60, 1);
}

/* With x_lp a unit pulse the half-rate correlation at lag i is y[i], so the
 * three values around the peak are set directly. A loud sample a few lags
 * on (odd, so the coarse search never sees it) keeps the window energies,
 * which normalise the correlations, alike for all three. */
TEST(PitchSearch, SubSampleStepLeansToAStrongNeighbour)
{
    const int len = 320, max_pitch = 196, d = 60;
    struct Case {
        float a, b, c; // correlation at half-rate lags d - 1, d, d + 1
        int want;
    } cases[] = {
        {0, 10, 7.1f, 2 * d - 1},                           // c - a > 0.7 (b - a)
        {0, 10, 6.9f, 2 * d},     {7.1f, 10, 0, 2 * d + 1}, // a - c > 0.7 (b - c)
        {6.9f, 10, 0, 2 * d},     {5, 10, 8.6f, 2 * d - 1},
        {5, 10, 8.4f, 2 * d},     {-3, 10, 6.5f, 2 * d}, // a is floored at -1 first: 7.5 < 0.7 x 11
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.a) + " " + std::to_string(c.b) + " " + std::to_string(c.c));
        std::vector<float> x(len / 2, 0.f), y((len + max_pitch) / 2, 0.f);
        x[0] = 1;
        y[d - 1] = c.a;
        y[d] = c.b;
        y[d + 1] = c.c;
        y[d + 5] = 1000;
        int pitch = -1;
        pitch_search(x.data(), y.data(), len, max_pitch, &pitch);
        EXPECT_EQ(pitch, c.want);
    }
}

/* The whole chain at 16 kHz: 20 ms frames, periods 20 .. 256 samples
 * (800 Hz down to 62.5 Hz). The search covers lags down to 3 * minperiod;
 * shorter periods come back as multiples that remove_doubling undoes. */
constexpr int kMin = 20, kMax = 256, kFrame = 320, kBuf = kMax + kFrame;

struct PitchResult {
    int period;
    float gain;
};

PitchResult estimate_period(const std::vector<float> &full, int prev_period = 0,
                            float prev_gain = 0)
{
    std::vector<float> lp(kBuf / 2);
    const float *ch[1] = {full.data()};
    pitch_downsample(ch, lp.data(), kBuf, 1);
    int lag;
    pitch_search(lp.data() + kMax / 2, lp.data(), kFrame, kMax - 3 * kMin, &lag);
    int period = kMax - lag;
    float gain = remove_doubling(lp.data(), kMax, kMin, kFrame, &period, prev_period, prev_gain);
    return {period, gain};
}

TEST(PitchChain, FindsThePeriodOfHarmonicSignals)
{
    for (double period : {30.0, 37.5, 45.0, 57.0, 64.0, 80.0, 101.0, 128.0, 163.3, 200.0, 250.0}) {
        SCOPED_TRACE(period);
        // Harmonics below 2 kHz, and noise 30 dB down.
        std::vector<float> x = harmonic(kBuf, period, 0.125, 13);
        std::vector<float> n = noise(kBuf, 14, 0.03f);
        for (int i = 0; i < kBuf; i++)
            x[i] += n[i];
        PitchResult r = estimate_period(x);
        EXPECT_NEAR(r.period, period, 1.0);
        EXPECT_GT(r.gain, 0.7f);
    }
}

TEST(PitchChain, NoiseHasALowGain)
{
    PitchResult r = estimate_period(noise(kBuf, 15));
    EXPECT_LT(r.gain, 0.3f);
    EXPECT_GE(r.period, kMin);
    EXPECT_LE(r.period, kMax + 1);
}

/* Half-rate input laid out as remove_doubling reads it: kMax / 2 values of
 * history, then kFrame / 2 of the current frame. */
std::vector<float> half_rate(double period)
{
    return harmonic((kMax + kFrame) / 2, period, 0.2, 17);
}

TEST(RemoveDoubling, RecoversThePeriodFromAMultiple)
{
    for (double period : {12.0, 20.0, 25.5, 32.0, 41.0, 60.0}) {
        for (int multiple : {2, 3, 4}) {
            if (multiple * period >= kMax / 2) continue;
            SCOPED_TRACE(std::to_string(period) + " x" + std::to_string(multiple));
            std::vector<float> x = half_rate(period);
            int T = (int)std::lround(2 * multiple * period);
            float gain = remove_doubling(x.data(), kMax, kMin, kFrame, &T, 0, 0);
            EXPECT_NEAR(T, 2 * period, 1.0);
            EXPECT_GT(gain, 0.8f);
        }
    }
}

/* A period-40 signal plus a weaker period-80 component (odd harmonics of
 * 1/80) of energy ratio b2: lag 80 correlates at 1 and lag 40 at
 * (1 - b2) / (1 + b2), which is 0.55 for b2 = 0.29 and 0.78 for 0.1236. */
std::vector<float> with_subharmonic(double b2)
{
    const int n = (kMax + kFrame) / 2;
    const double b = std::sqrt(b2);
    std::vector<float> x(n);
    for (int i = 0; i < n; i++) {
        double t = 2 * M_PI * i;
        x[i] = (float)(std::cos(t / 40 + 0.3) + 0.5 * std::cos(2 * t / 40 + 1.1) +
                       b * (std::cos(t / 80 + 2.0) + 0.5 * std::cos(3 * t / 80 + 0.7)));
    }
    return x;
}

TEST(RemoveDoubling, HalvesOnlyPastTheThreshold)
{
    // Full-rate values; the half-rate period candidates are 40 and 80.
    struct Case {
        const char *why;
        double b2;
        int minperiod, prev_period;
        float prev_gain;
        int want;
        float want_gain;
    } cases[] = {
        {"0.55 is under 0.7", 0.29, 20, 0, 0, 160, 1.0f},
        {"same period last frame: full credit", 0.29, 20, 80, 0.5f, 80, 0.55f},
        {"one lag away: full credit, 0.7 - 0.23 < 0.55", 0.29, 20, 82, 0.23f, 80, 0.55f},
        {"two lags away: half credit, 0.7 - 0.25 < 0.55", 0.29, 20, 84, 0.5f, 80, 0.55f},
        {"two lags away: half credit, 0.7 - 0.115 > 0.55", 0.29, 20, 84, 0.23f, 160, 1.0f},
        {"three lags away: none", 0.29, 20, 86, 0.5f, 160, 1.0f},
        {"0.78 is over 0.7", 0.1236, 20, 0, 0, 80, 0.78f},
        {"below 3 minperiod the bar is 0.85", 0.1236, 28, 0, 0, 160, 1.0f},
        {"and credit lowers it as well", 0.1236, 28, 80, 0.2f, 80, 0.78f},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        std::vector<float> x = with_subharmonic(c.b2);
        int T = 160;
        float gain =
            remove_doubling(x.data(), kMax, c.minperiod, kFrame, &T, c.prev_period, c.prev_gain);
        EXPECT_EQ(T, c.want);
        EXPECT_NEAR(gain, c.want_gain, 0.03f);
    }
}

/* A frame three times louder than its history: the lagged window's energy
 * is below the cross energy, yet the gain stays the normalised correlation
 * (6 / sqrt(45) = 0.89 for a lag of half the frame), not 1. */
TEST(RemoveDoubling, GainIsCappedByTheCorrelation)
{
    const int n = (kMax + kFrame) / 2;
    std::vector<float> x(n);
    for (int i = 0; i < n; i++)
        x[i] =
            (float)((std::cos(2 * M_PI * i / 80 + 0.3) + 0.5 * std::cos(4 * M_PI * i / 80 + 1.1)) *
                    (i >= kMax / 2 ? 3 : 1));
    int T = 160;
    float gain = remove_doubling(x.data(), kMax, kMin, kFrame, &T, 0, 0);
    EXPECT_NEAR(T, 160, 1); // the loud frame tilts the +-1 step
    EXPECT_NEAR(gain, 6 / std::sqrt(45.0), 0.02);
}

TEST(RemoveDoubling, KeepsThePeriodInsideItsLimits)
{
    // An estimate beyond the history is taken as the longest lag it holds,
    // 127 at half rate, which is near 4 periods of 32.
    std::vector<float> x = half_rate(32.0);
    for (int T0 : {kMax, kMax + 1, 100000}) {
        int T = T0;
        remove_doubling(x.data(), kMax, kMin, kFrame, &T, 0, 0);
        EXPECT_NEAR(T, 64, 1) << "from " << T0;
    }
    // Nothing below minperiod comes back, odd minperiod included.
    for (int T0 : {-7, 0, 1, 2, 6, 20}) {
        int T = T0;
        remove_doubling(x.data(), kMax, 21, kFrame, &T, 0, 0);
        EXPECT_EQ(T, T0 < 21 ? 21 : T0) << "from " << T0;
    }
    // Tiny minperiods let submultiples reach lag 1, never lag 0.
    std::vector<float> dc((kMax + kFrame) / 2, 1.f);
    for (int minperiod : {0, 1, 2}) {
        int T = 50;
        float gain = remove_doubling(dc.data(), kMax, minperiod, kFrame, &T, 0, 0);
        EXPECT_GE(T, 1);
        EXPECT_GT(gain, 0.9f);
    }
}

/* Each size limit ends the process, in release builds too; the call just
 * inside the limit runs. */
TEST(PitchLimitsDeathTest, OutOfRangeSizesAbort)
{
    static std::vector<float> a(8192, 0.5f), b(8192, 0.25f), out(8192);
    const float *ch[2] = {a.data(), b.data()};
    int T = 0;
    struct Case {
        const char *name;
        std::function<void()> call;
        bool dies;
    } cases[] = {
        {"search len/4 at 1022", [&] { pitch_search(a.data(), b.data(), 4088, 4, &T); }, false},
        {"search len/4 at 1024", [&] { pitch_search(a.data(), b.data(), 4096, 4, &T); }, true},
        {"search (len+max)/4 at 1023", [&] { pitch_search(a.data(), b.data(), 3072, 1023, &T); },
         false},
        {"search (len+max)/4 at 1024", [&] { pitch_search(a.data(), b.data(), 3074, 1023, &T); },
         true},
        {"search max/2 at 512", [&] { pitch_search(a.data(), b.data(), 100, 1024, &T); }, true},
        {"search len 0", [&] { pitch_search(a.data(), b.data(), 0, 8, &T); }, true},
        {"search max_pitch 0", [&] { pitch_search(a.data(), b.data(), 64, 0, &T); }, true},
        {"doubling max/2+1 at 1023",
         [&] {
             T = 100;
             remove_doubling(a.data(), 2045, 20, 320, &T, 0, 0);
         },
         false},
        {"doubling max/2+1 at 1024",
         [&] {
             T = 100;
             remove_doubling(a.data(), 2046, 20, 320, &T, 0, 0);
         },
         true},
        {"doubling max below 4",
         [&] {
             T = 2;
             remove_doubling(a.data(), 3, 0, 320, &T, 0, 0);
         },
         true},
        {"doubling N < 0",
         [&] {
             T = 100;
             remove_doubling(a.data(), 256, 20, -2, &T, 0, 0);
         },
         true},
        {"autocorr n 2047", [&] { _celt_autocorr(a.data(), out.data(), nullptr, 0, 4, 2047); },
         false},
        {"autocorr n 2048", [&] { _celt_autocorr(a.data(), out.data(), nullptr, 0, 4, 2048); },
         true},
        {"autocorr n 0", [&] { _celt_autocorr(a.data(), out.data(), nullptr, 0, 0, 0); }, true},
        {"autocorr overlap < 0", [&] { _celt_autocorr(a.data(), out.data(), b.data(), -1, 4, 64); },
         true},
        {"autocorr overlap > n", [&] { _celt_autocorr(a.data(), out.data(), b.data(), 65, 4, 64); },
         true},
        {"autocorr taper without window",
         [&] { _celt_autocorr(a.data(), out.data(), nullptr, 4, 4, 64); }, true},
        {"autocorr lag > n", [&] { _celt_autocorr(a.data(), out.data(), nullptr, 0, 2, 1); }, true},
        {"xcorr max_pitch 0", [&] { celt_pitch_xcorr(a.data(), b.data(), out.data(), 8, 0); },
         true},
        {"xcorr misaligned x",
         [&] {
             celt_pitch_xcorr((const float *)((const char *)a.data() + 1), b.data(), out.data(), 8,
                              1);
         },
         true},
        {"xcorr four lags over 2", [&] { celt_pitch_xcorr(a.data(), b.data(), out.data(), 2, 4); },
         true},
        {"xcorr one lag over 2", [&] { celt_pitch_xcorr(a.data(), b.data(), out.data(), 2, 3); },
         false},
        {"downsample 3 channels", [&] { pitch_downsample(ch, out.data(), 64, 3); }, true},
        {"downsample len 12", [&] { pitch_downsample(ch, out.data(), 12, 1); }, true},
        {"downsample len 14", [&] { pitch_downsample(ch, out.data(), 14, 2); }, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.dies)
            EXPECT_EXIT(c.call(), testing::KilledBySignal(SIGABRT), "");
        else
            c.call();
    }
}

} // namespace

} // namespace pitch_test
