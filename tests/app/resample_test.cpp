/*
 * Checks the resampler, which gathers input until a chunk is full, runs the converter on it and
 * hands the output to a callback. Resampler owns one such object and connects it to a Sink, which
 * keeps the samples and notes the size of each callback and the input pending at that time. Input
 * goes in through feed after a start with the two rates. Counts in the tests are samples, while
 * the interface takes bytes. For stalls and errors the converter function is replaced by Script,
 * whose results are set by the test.
 */
#include <gtest/gtest.h>
#include <math.h>

#include <algorithm>
#include <vector>

#include "app/resample.h"
#include "tests/support/py_oracle.h"

namespace resample_test {

namespace {

/* Collects the output and what each callback saw. */
struct Sink {
    ysp_resample_t *r = nullptr;
    std::vector<short> out;
    std::vector<int> calls;   /* samples per callback */
    int max_pending = 0;      /* samples pending during a callback */

    static void on(void *user, short *s, int bytes)
    {
        // r must be set before the first feed, because pending is read from inside the callback.
        Sink *k = (Sink *)user;
        k->out.insert(k->out.end(), s, s + bytes / 2);
        k->calls.push_back(bytes / 2);
        k->max_pending = std::max(k->max_pending, k->r->pending->pos / 2);
    }
};

// The resampler is given the address of sink, so an object of this type must not be copied or
// moved. The default chunk is 960 samples.
struct Resampler {
    ysp_resample_t *r;
    Sink sink;
    explicit Resampler(int chunk = 960) : r(ysp_resample_new(chunk))
    {
        sink.r = r;
        ysp_resample_set_notify(r, &sink, Sink::on);
    }
    ~Resampler() { ysp_resample_delete(r); }
    int feed(const std::vector<short> &s, int is_end = 0)
    {
        return ysp_resample_feed(r, (const char *)s.data(), (int)s.size() * 2, is_end);
    }
    int pending() const { return r->pending->pos / 2; }
};

std::vector<short> sine(int n, double freq, double rate, double amp)
{
    std::vector<short> s(n);
    for (int i = 0; i < n; ++i)
        s[i] = (short)lrint(amp * sin(2.0 * M_PI * freq * i / rate));
    return s;
}

// Halves go up, also below zero: 2.5 gives 3 and -2.5 gives -2. The range ends at -32767, so
// -32768 never comes out. For 0.49999997f, adding 0.5f in single precision would round to 1 and
// give the wrong result.
TEST(ResampleConvert, RoundsHalfUpAndSaturatesSymmetrically)
{
    const struct {
        float in;
        short out;
    } cases[] = {{32767.6f, 32767},  {32767.0f, 32767}, {40000.0f, 32767}, {-40000.0f, -32767},
                 {-32768.0f, -32767}, {-32767.4f, -32767}, {-2.5f, -2}, {2.5f, 3}, {-0.5f, 0}, {0.49999997f, 0},
                 {-1.2f, -1}, {1.7f, 2}};
    for (const auto &c : cases)
        EXPECT_EQ(ysp_resample_to_short(c.in), c.out) << c.in;
}

// 320 samples are a third of the chunk, so the first output can come only with the third block, at
// 960.
TEST(Resample, UpByThreeInBlocksOfAThirdOfTheChunk)
{
    Resampler rs;
    ASSERT_EQ(ysp_resample_start(rs.r, 16000, 48000), 0);
    const auto in = sine(160000, 440.0, 16000.0, 8000.0);
    int fed = 0;
    for (int off = 0; off < (int)in.size(); off += 320) {
        std::vector<short> block(in.begin() + off, in.begin() + off + 320);
        ASSERT_EQ(rs.feed(block), 0);
        fed += 320;
        if (fed < 960) {
            EXPECT_TRUE(rs.sink.out.empty()) << fed;
        }
        // Less than a chunk may be left from before, and one block of 320 is added to it.
        EXPECT_LE(rs.pending(), 960 + 320);
        /* What the converter took in but still holds stays within one
         * chunk of input. */
        const long lag = 3L * (fed - rs.pending()) - (long)rs.sink.out.size();
        // A negative lag would mean more output than the input taken in can give.
        EXPECT_GE(lag, 0) << fed;
        EXPECT_LE(lag, 3 * 960) << fed;
    }
    EXPECT_LE(rs.sink.max_pending, 960 + 320);
    // The output of a chunk, up to 2880 samples at this ratio, has to arrive in pieces of at most
    // 960.
    EXPECT_LE(*std::max_element(rs.sink.calls.begin(), rs.sink.calls.end()), 960);
    /* Over 10 s the output falls short of three times the input by what is
     * pending and what the converter holds: less than two chunks of input. */
    const long want = 3L * fed;
    EXPECT_LE((long)rs.sink.out.size(), want);
    EXPECT_LT(want - (long)rs.sink.out.size(), 2 * 3 * 960) << rs.sink.out.size();
}

// One feed of 9600 samples holds ten chunks and must use them all. Each gives at most 480 samples,
// 4800 together, less what the converter still holds.
TEST(Resample, DownByTwoConsumesWholeChunks)
{
    Resampler rs;
    ASSERT_EQ(ysp_resample_start(rs.r, 16000, 8000), 0);
    const auto in = sine(9600, 440.0, 16000.0, 8000.0);
    ASSERT_EQ(rs.feed(in), 0);
    EXPECT_EQ(rs.pending(), 0);
    long total = 0;
    for (int m : rs.sink.calls) {
        EXPECT_LE(m, 480);
        total += m;
    }
    EXPECT_NEAR(total, 4800, 480);
}

TEST(Resample, LessThanAChunkWaitsForMore)
{
    Resampler rs;
    ASSERT_EQ(ysp_resample_start(rs.r, 16000, 48000), 0);
    ASSERT_EQ(rs.feed(sine(959, 440.0, 16000.0, 1000.0)), 0);
    EXPECT_TRUE(rs.sink.out.empty());
    // One sample short of a chunk: all 959 must wait, and the single sample fed next starts the
    // conversion.
    EXPECT_EQ(rs.pending(), 959);
    ASSERT_EQ(rs.feed(sine(1, 440.0, 16000.0, 1000.0)), 0);
    EXPECT_FALSE(rs.sink.out.empty());
}

TEST(Resample, SineKeepsItsFrequencyAndLevelWithoutImages)
{
    Resampler rs;
    ASSERT_EQ(ysp_resample_start(rs.r, 16000, 48000), 0);
    const int n = 32000;
    const auto in = sine(n, 1000.0, 16000.0, 10000.0);
    for (int off = 0; off < n; off += 320)
        ASSERT_EQ(rs.feed(std::vector<short>(in.begin() + off, in.begin() + off + 320)), 0);
    // An empty block with is_end set adds nothing and only draws out what is still held.
    ASSERT_EQ(rs.feed({}, 1), 0);
    /* The one last call returns at most a chunk; the converter may keep
     * output of up to one chunk of input beyond it. */
    const long want = 3L * n;
    EXPECT_LE((long)rs.sink.out.size(), want);
    EXPECT_LE(want - (long)rs.sink.out.size(), 3 * 960) << rs.sink.out.size();
    /* Half a second from the middle, Hann window: peak bin, its level in dB
     * against the input's, and the strongest bin within 300 Hz of 15 and
     * 17 kHz relative to the peak. */
    ASSERT_GE(rs.sink.out.size(), 72000u);
    // The middle keeps the start and the end of the signal out of the measurement. 24000 samples
    // at 48 kHz give bins 2 Hz apart, and that step, r[1], is how far the peak may be off.
    std::vector<short> mid(rs.sink.out.begin() + 24000, rs.sink.out.begin() + 48000);
    const auto r = py_oracle("x = a[0]\n"
                             "w = np.hanning(len(x))\n"
                             "X = np.abs(np.fft.rfft(x * w))\n"
                             "f = np.fft.rfftfreq(len(x), 1/48000)\n"
                             "k = np.argmax(X)\n"
                             "lvl = 20*np.log10(X[k] / (np.sum(w)/2) / 10000)\n"
                             "img = max(X[(abs(f-15000) < 300) | (abs(f-17000) < 300)])\n"
                             "out = [f[k], f[1], lvl, 20*np.log10(img / X[k])]",
                             {to_doubles(mid)});
    ASSERT_EQ(r.size(), 4u);
    EXPECT_LE(fabs(r[0] - 1000.0), r[1]);
    EXPECT_LT(fabs(r[2]), 0.5);
    EXPECT_LT(r[3], -50.0);
}

// If the first 500 samples survived the restart, the next 500 would make 1000, more than a chunk,
// and there would be output.
TEST(Resample, RestartDropsThePendingInput)
{
    Resampler rs;
    ASSERT_EQ(ysp_resample_start(rs.r, 16000, 48000), 0);
    ASSERT_EQ(rs.feed(sine(500, 440.0, 16000.0, 1000.0)), 0);
    EXPECT_EQ(rs.pending(), 500);
    ASSERT_EQ(ysp_resample_start(rs.r, 16000, 48000), 0);
    EXPECT_EQ(rs.pending(), 0);
    ASSERT_EQ(rs.feed(sine(500, 440.0, 16000.0, 1000.0)), 0);
    EXPECT_TRUE(rs.sink.out.empty());
}

TEST(Resample, WithoutAHandleFeedRefuses)
{
    Resampler never;
    // The refused input isn't kept either, so it can't come out after a later start.
    EXPECT_EQ(never.feed(sine(2000, 440.0, 16000.0, 1000.0)), -1);
    EXPECT_EQ(never.pending(), 0);
    Resampler rs;
    // A start with a rate of 0 fails and leaves no handle. Feeding then fails in the same way as
    // before any start, even with is_end set.
    EXPECT_EQ(ysp_resample_start(rs.r, 16000, 0), -1);
    EXPECT_EQ(rs.r->handle, nullptr);
    EXPECT_EQ(rs.feed(sine(2000, 440.0, 16000.0, 1000.0), 1), -1);
    EXPECT_TRUE(rs.sink.out.empty());
    EXPECT_EQ(ysp_resample_new(0), nullptr);
}

/* The converter stand-in: scripted results, counting the calls. */
struct Script {
    static std::vector<std::pair<int, int>> steps; /* result, used */
    static std::vector<int> lasts;
    static int process(void *, double, float *, int, int last, int *used, float *out, int)
    {
        lasts.push_back(last);
        std::pair<int, int> s = steps.empty() ? std::pair{0, 0} : steps.front();
        if (!steps.empty())
            steps.erase(steps.begin());
        *used = s.second;
        for (int i = 0; i < s.first; ++i)
            out[i] = 1.0f;
        return s.first;
    }
};
std::vector<std::pair<int, int>> Script::steps;
std::vector<int> Script::lasts;

// A converter that fails or uses nothing must not keep feed in an endless loop. Feed still returns
// 0, and the input stays pending.
TEST(Resample, CallsWithoutProgressEndTheFeed)
{
    const struct {
        std::pair<int, int> step;
        int is_end;
        std::vector<int> lasts;
    } cases[] = {
        {{-1, 0}, 0, {0}},
        {{0, 0}, 0, {0}},
        /* With is_end the rest still goes in one last call. */
        {{-1, 0}, 1, {0, 1}},
        {{0, 0}, 1, {0, 1}},
    };
    for (const auto &c : cases) {
        Resampler rs;
        ASSERT_EQ(ysp_resample_start(rs.r, 16000, 48000), 0);
        // The start comes first, since feed refuses without a handle.
        rs.r->process = Script::process;
        // Given twice, so that the last call with is_end meets the same result.
        Script::steps = {c.step, c.step};
        Script::lasts.clear();
        EXPECT_EQ(rs.feed(sine(2000, 440.0, 16000.0, 1000.0), c.is_end), 0);
        EXPECT_EQ(Script::lasts, c.lasts) << c.step.first << " " << c.is_end;
        EXPECT_EQ(rs.pending(), 2000);
        EXPECT_TRUE(rs.sink.out.empty());
    }
    /* Progress goes on: 960 used, then a stall keeps the rest. */
    Resampler rs;
    ASSERT_EQ(ysp_resample_start(rs.r, 16000, 48000), 0);
    rs.r->process = Script::process;
    Script::steps = {{5, 960}, {0, 0}};
    Script::lasts.clear();
    EXPECT_EQ(rs.feed(sine(2000, 440.0, 16000.0, 1000.0)), 0);
    EXPECT_EQ(Script::lasts, (std::vector<int>{0, 0}));
    // 2000 - 960 = 1040 is still more than a chunk, so the converter is asked a second time, and
    // this call stalls.
    EXPECT_EQ(rs.pending(), 1040);
    EXPECT_EQ(rs.sink.out, std::vector<short>(5, 1));
}

} // namespace

} // namespace resample_test
