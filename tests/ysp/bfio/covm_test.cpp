/*
 * Feeds a per-bin covariance estimator with seeded random frames and compares its state, after
 * each frame, with slow reference models that rebuild the answer from the outer products in double
 * precision. A case pairs a configuration setter with a model, and feed() hands the same frame
 * over in one of three memory layouts. The estimator keeps separate noise and speech state, so the
 * helpers also check that feeding one side and bin leaves the rest at zero. Further tests cover
 * configuration parsing, refused sizes and windows, and what becomes of queued messages and pooled
 * memory on reset and during steady feeding.
 */
#include "ysp/bfio/covm.h"

#include "tests/support/alloc_count.h"
#include "tests/support/cfg_tree.h"
#include "tests/support/tempdir.h"
#include "ysp/core/main_cfg.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <vector>

namespace covm_test {

namespace
{

using cd = std::complex<double>;
using Mat = std::vector<cd>; /* nmic x nmic, upper triangle used */
using CfgSet = std::function<void(ysp_covm_cfg_t &)>;

/* An estimator with its own configuration (the object points into it). */
struct Covm {
    // The estimator keeps a pointer to this member, so both must live in one object that never
    // moves. That is why copying is deleted below.
    ysp_covm_cfg_t cfg;
    ysp_covm_t *c = nullptr;
    Covm(const CfgSet &set, int nbin, int nmic)
    {
        // Defaults come first, so that a setter names just the fields its case is about.
        ysp_covm_cfg_init(&cfg);
        set(cfg);
        // Stays null when the configuration or a size is refused; tests that expect a refusal look
        // at c directly.
        c = ysp_covm_new(&cfg, nbin, nmic);
    }
    ~Covm() { ysp_covm_delete(c); }
    Covm(const Covm &) = delete;
    Covm &operator=(const Covm &) = delete;
};

/* frames[t][k][i]: frame t, bin k, microphone i. */
using Frames = std::vector<std::vector<std::vector<ysp_complex_t>>>;

// The same seed gives the same frames, so several estimators or modes can be run on identical
// input. Real and imaginary parts lie in [-1, 1); braces fix the order of the two draws, real part
// first.
Frames random_frames(int nframes, int nbin, int nmic, unsigned seed)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    Frames f(nframes, std::vector<std::vector<ysp_complex_t>>(nbin, std::vector<ysp_complex_t>(nmic)));
    for (auto &frame : f)
        for (auto &bin : frame)
            for (auto &v : bin)
                v = {u(rng), u(rng)};
    return f;
}

// Builds x times its conjugate transpose in double, upper triangle only; the lower part stays zero
// as in the estimator. For x = (1, i) the elements are (0,0) = 1, (0,1) = 1 * conj(i) = -i and
// (1,1) = 1.
Mat outer(const std::vector<ysp_complex_t> &x)
{
    const int n = (int)x.size();
    Mat m(n * n);
    for (int i = 0; i < n; ++i)
        for (int j = i; j < n; ++j)
            m[i * n + j] = cd(x[i].a, x[i].b) * std::conj(cd(x[j].a, x[j].b));
    return m;
}

// The order in which a frame reaches the estimator: one vector of microphones for the bin, a row
// pointer per bin, or a row pointer per microphone. Each goes to its own feed function.
enum class Layout { bin_vector, bin_major, mic_major };

/* One frame of one bin in the chosen layout. */
int feed(ysp_covm_t *c, Layout layout, const std::vector<std::vector<ysp_complex_t>> &frame, int k, int is_noise)
{
    const int nbin = (int)frame.size(), nmic = (int)frame[0].size();
    // Both containers are declared ahead of the switch, because a jump to a later case may not
    // pass an initialised declaration, and the pointers in rows must stay valid during the call.
    std::vector<ysp_complex_t *> rows;
    std::vector<std::vector<ysp_complex_t>> mic(nmic, std::vector<ysp_complex_t>(nbin));
    switch (layout) {
    case Layout::bin_vector:
        return ysp_covm_feed_fft3(c, frame[k].data(), k, is_noise);
    case Layout::bin_major:
        // The rows point straight into the frame; the cast is there because the pointer array
        // holds non-const pointers.
        for (auto &r : frame)
            rows.push_back(const_cast<ysp_complex_t *>(r.data()));
        return ysp_covm_feed_fft2(c, rows.data(), k, is_noise);
    case Layout::mic_major:
        // Frames are stored bin by microphone, so this layout needs a transposed copy.
        for (int b = 0; b < nbin; ++b)
            for (int i = 0; i < nmic; ++i)
                mic[i][b] = frame[b][i];
        for (auto &r : mic)
            rows.push_back(r.data());
        return ysp_covm_feed_fft(c, rows.data(), k, is_noise);
    }
    // Not reached for the three layouts; it gives the function a value on every path.
    return -1;
}

/* Upper triangle within rel of the largest expected element, the lower one
 * exactly zero, the diagonal exactly real. */
void expect_cov(const ysp_complex_t *got, const Mat &want, int n, const std::string &where)
{
    // The tolerance is relative to the largest expected element. If the expected matrix is zero,
    // as before a delayed frame is applied, the tolerance is zero too and the result must be
    // exactly zero.
    double scale = 0.0;
    for (const cd &v : want)
        scale = std::max(scale, std::abs(v));
    for (int i = 0; i < n; ++i) {
        // An exact comparison: a product of a number with its own conjugate has no imaginary part,
        // and averaging must not bring one in.
        EXPECT_EQ(got[i * n + i].b, 0.0f) << where << " diagonal " << i;
        for (int j = 0; j < n; ++j) {
            const ysp_complex_t g = got[i * n + j];
            if (j < i) {
                EXPECT_TRUE(g.a == 0.0f && g.b == 0.0f) << where << " lower (" << i << "," << j << ")";
                continue;
            }
            EXPECT_LE(std::abs(cd(g.a, g.b) - want[i * n + j]), 1e-5 * scale)
                << where << " (" << i << "," << j << ")";
        }
    }
}

// What a model predicts for one bin after t frames: the matrix, and the number of frames that went
// into it, which is compared with the estimator's counter.
struct Expect {
    Mat cov;
    double count;
};
using Model = std::function<Expect(const std::vector<Mat> &m, int t)>; /* after frames m[0..t-1] */

/* Mean of the last min(t, H) outer products. */
Model window(int H)
{
    return [H](const std::vector<Mat> &m, int t) {
        // With H = 3 and t = 5 this is 2, so frames 2, 3 and 4 are averaged and the count is 3.
        // Both H and t must be at least 1, or the division below is by zero.
        const int from = std::max(0, t - H);
        Mat r(m[0].size());
        for (int s = from; s < t; ++s)
            for (size_t p = 0; p < r.size(); ++p)
                r[p] += m[s][p];
        for (cd &v : r)
            v /= (double)(t - from);
        return Expect{r, (double)(t - from)};
    };
}

/* Plain mean of the first N applied frames, then exponential smoothing; the
 * frame applied at t is the one delay - 1 frames earlier. */
Model recursive(int N, float alpha, int delay = 0)
{
    return [=](const std::vector<Mat> &m, int t) {
        // A delay of 3 gives a lag of 2: nothing is applied after frames 1 and 2, and the third
        // feed applies the first frame. Delays of 1, 0 or less give no lag.
        const int lag = delay > 1 ? delay - 1 : 0;
        Mat r(m[0].size()), s(m[0].size());
        const int applied = std::max(0, t - lag);
        for (int f = 0; f < applied; ++f) {
            for (size_t p = 0; p < r.size(); ++p) {
                // The sum s is kept apart from r so that the mean is exact for each f below N.
                // With N = 2 and alpha = 0.5, three frames give 0.25 m0 + 0.25 m1 + 0.5 m2. With N
                // = 0 smoothing starts from a zero matrix, so the first result is alpha times m0.
                if (f < N) {
                    s[p] += m[f][p];
                    r[p] = s[p] / (double)(f + 1);
                } else {
                    // Alpha stays the float that the configuration holds and is widened here; a
                    // double 0.1 would be a slightly different factor.
                    r[p] = (1.0 - alpha) * r[p] + (double)alpha * m[f][p];
                }
            }
        }
        // Unlike the window's count, which stops at H, this one keeps growing after the plain mean
        // has ended.
        return Expect{r, (double)applied};
    };
}

// One run of the table test: a configuration, the side and layout to feed, how many frames, and
// the model that must hold after each of them.
struct EdgeCase {
    const char *name;
    CfgSet set;
    int is_noise;
    Layout layout;
    int frames;
    Model model;
};

// Sets the noise side only; the speech side keeps its default smoothing values. The closure
// captures by value because it outlives this call.
CfgSet recursive_cfg(int N, float alpha, int delay = 0)
{
    return [=](ysp_covm_cfg_t &c) {
        c.use_covhist = 0;
        c.init_ncovnf = N;
        c.ncov_alpha = alpha;
        c.ncov_flush_delay = delay;
    };
}

// Relies on history mode being on by default, and leaves the speech side off.
CfgSet window_cfg(int H)
{
    return [=](ysp_covm_cfg_t &c) { c.ncov_hist = H; };
}

/* Both sides in history mode. */
CfgSet windows_cfg(int noise_H, int speech_H)
{
    return [=](ysp_covm_cfg_t &c) {
        c.use_scov = 1;
        c.ncov_hist = noise_H;
        c.scov_hist = speech_H;
    };
}

/* Frames [from, to) of every bin, noise then speech, as the engines feed. */
void feed_frames(ysp_covm_t *c, const Frames &frames, int from, int to)
{
    // The return values are dropped here. Speech is fed even if the speech side is off, which must
    // change nothing, so one loop serves each mode.
    for (int t = from; t < to; ++t)
        for (int k = 0; k < c->nbin; ++k)
            for (int is_noise : {1, 0})
                ysp_covm_feed_fft3(c, frames[t][k].data(), k, is_noise);
}

const std::vector<EdgeCase> &edge_cases()
{
    // Frame counts are chosen to cross the point where behaviour changes. With N = 100 it takes
    // 101 frames to see one smoothed step, and a window of 3 needs more than 3 frames to drop one.
    static const std::vector<EdgeCase> cases = {
        {"window H=1", window_cfg(1), 1, Layout::bin_vector, 4, window(1)},
        {"window H=3", window_cfg(3), 1, Layout::bin_vector, 5, window(3)},
        {"window H=3 bin-major", window_cfg(3), 1, Layout::bin_major, 5, window(3)},
        {"recursive N=100 a=0.1", recursive_cfg(100, 0.1f), 1, Layout::bin_vector, 101, recursive(100, 0.1f)},
        {"recursive N=0", recursive_cfg(0, 0.25f), 1, Layout::bin_vector, 5, recursive(0, 0.25f)},
        {"recursive N=2 a=0.5", recursive_cfg(2, 0.5f), 1, Layout::bin_vector, 6, recursive(2, 0.5f)},
        {"delay 3", recursive_cfg(100, 0.1f, 3), 1, Layout::bin_vector, 6, recursive(100, 0.1f, 3)},
        {"delay 3 past the plain mean", recursive_cfg(2, 0.5f, 3), 1, Layout::bin_vector, 7,
         recursive(2, 0.5f, 3)},
        {"delay 1 is none", recursive_cfg(100, 0.1f, 1), 1, Layout::bin_vector, 3, recursive(100, 0.1f)},
        {"delay -2 is none", recursive_cfg(100, 0.1f, -2), 1, Layout::bin_vector, 3, recursive(100, 0.1f)},
        {"delay not on bin-major", recursive_cfg(100, 0.1f, 3), 1, Layout::bin_major, 3, recursive(100, 0.1f)},
        {"delay not on mic-major", recursive_cfg(100, 0.1f, 3), 1, Layout::mic_major, 7, recursive(100, 0.1f)},
        {"delay not on speech",
         [](ysp_covm_cfg_t &c) {
             // The delay belongs to the noise side. Speech is expected to follow its own defaults,
             // a plain mean over 100 frames and alpha 0.1, with the first frame applied at once.
             recursive_cfg(100, 0.1f, 3)(c);
             c.use_scov = 1;
         },
         0, Layout::bin_vector, 3, recursive(100, 0.1f)},
        /* The speech side runs on its own settings. */
        {"speech window H=3", windows_cfg(1, 3), 0, Layout::bin_vector, 5, window(3)},
        {"speech recursive N=2 a=0.5",
         [](ysp_covm_cfg_t &c) {
             c.use_scov = 1;
             c.use_covhist = 0;
             c.init_scovnf = 2;
             c.scov_alpha = 0.5f;
         },
         0, Layout::bin_vector, 5, recursive(2, 0.5f)},
        {"mic-major recursive", recursive_cfg(100, 0.1f), 1, Layout::mic_major, 8, recursive(100, 0.1f)},
        {"mic-major window H=5", window_cfg(5), 1, Layout::mic_major, 8, window(5)},
        {"mic-major window H=6", window_cfg(6), 1, Layout::mic_major, 8, window(6)},
    };
    return cases;
}

// Compares by value, so a negative zero passes here although memcmp would tell it apart.
bool all_zero(const ysp_complex_t *p, int n)
{
    for (int i = 0; i < n; ++i)
        if (p[i].a != 0.0f || p[i].b != 0.0f)
            return false;
    return true;
}

/* Everything of every bin but k, and of the other side, still as after reset. */
void expect_untouched_except(const ysp_covm_t *c, int k, int is_noise, const std::string &where)
{
    const int nn = c->nmic * c->nmic;
    for (int b = 0; b < c->nbin; ++b) {
        // For k = 3 on the noise side this checks noise bins other than 3 and, below, the speech
        // bins including 3. A k of -1 matches no bin, so then both sides are checked in full.
        if (b != k || !is_noise) {
            EXPECT_EQ(c->ncov_cnt[b], 0.0f) << where << " noise bin " << b;
            EXPECT_TRUE(all_zero(c->ncov[b], nn) && all_zero(c->ncov_sum[b], nn)) << where << " noise bin " << b;
        }
        // The speech arrays are null when that side is off, so the counter pointer decides whether
        // there is anything to look at.
        if (c->scov_cnt && (b != k || is_noise)) {
            EXPECT_EQ(c->scov_cnt[b], 0.0f) << where << " speech bin " << b;
            EXPECT_TRUE(all_zero(c->scov[b], nn) && all_zero(c->scov_sum[b], nn)) << where << " speech bin " << b;
        }
    }
}

// Feeds a single bin and compares matrix, count and ready flag after each frame, not just at the
// end, so that an error shows at the frame where it starts.
TEST(CovmEstimate, EdgeCasesAgainstDoubleSums)
{
    // Bin 3 of 6 has neighbours on both sides, so a write into an adjacent bin is noticed by the
    // untouched check.
    const int nbin = 6, nmic = 4, k = 3;
    for (const EdgeCase &ec : edge_cases()) {
        Covm covm(ec.set, nbin, nmic);
        ASSERT_NE(covm.c, nullptr) << ec.name;
        const Frames frames = random_frames(ec.frames, nbin, nmic, 17);
        std::vector<Mat> m;
        // The mic-major feed reports ready only when the count is above 5; the other two do so as
        // soon as one frame has been applied.
        const float ready_above = ec.layout == Layout::mic_major ? 5.0f : 0.0f;
        for (int t = 1; t <= ec.frames; ++t) {
            const std::string where = std::string(ec.name) + " frame " + std::to_string(t);
            // The history is kept whole, and the model recomputes from its start for each t, so
            // rounding does not build up in the reference as it may in a running sum.
            m.push_back(outer(frames[t - 1][k]));
            const int ready = feed(covm.c, ec.layout, frames[t - 1], k, ec.is_noise);
            const Expect e = ec.model(m, t);
            const ysp_complex_t *got = ec.is_noise ? covm.c->ncov[k] : covm.c->scov[k];
            const float count = ec.is_noise ? covm.c->ncov_cnt[k] : covm.c->scov_cnt[k];
            EXPECT_EQ(count, (float)e.count) << where;
            EXPECT_EQ(ready, e.count > ready_above ? 1 : 0) << where;
            expect_cov(got, e.cov, nmic, where);
            expect_untouched_except(covm.c, k, ec.is_noise, where);
        }
    }
}

TEST(CovmEstimate, ReadyRuleOfTheMicMajorFeed)
{
    /* Spelled out: ready from the sixth frame, and never with a window of five. */
    struct Case {
        CfgSet set;
        // Entry t is the flag returned by feed number t + 1. A window of five never counts beyond
        // 5, so the rule "more than 5" is never met there.
        std::vector<int> ready;
    } cases[] = {
        {recursive_cfg(100, 0.1f), {0, 0, 0, 0, 0, 1, 1, 1}},
        {window_cfg(5), {0, 0, 0, 0, 0, 0, 0, 0}},
        {window_cfg(6), {0, 0, 0, 0, 0, 1, 1, 1}},
    };
    for (const Case &c : cases) {
        Covm covm(c.set, 2, 2);
        const Frames frames = random_frames(8, 2, 2, 5);
        std::vector<int> ready;
        for (const auto &f : frames)
            ready.push_back(feed(covm.c, Layout::mic_major, f, 1, 1));
        EXPECT_EQ(ready, c.ready);
    }
}

TEST(CovmEstimate, SpeechFeedWithoutSpeechSideChangesNothing)
{
    // The empty setter leaves the defaults: a noise window of one frame and no speech side.
    Covm covm([](ysp_covm_cfg_t &) {}, 3, 2);
    ASSERT_NE(covm.c, nullptr);
    EXPECT_EQ(covm.c->scov, nullptr);
    EXPECT_EQ(covm.c->scov_sum, nullptr);
    EXPECT_EQ(covm.c->scov_cnt, nullptr);
    EXPECT_EQ(covm.c->scov_queue, nullptr);
    const Frames frames = random_frames(2, 3, 2, 9);
    EXPECT_EQ(ysp_covm_feed_fft3(covm.c, frames[0][1].data(), 1, 1), 1);
    // A copy of the 2 x 2 matrix, taken after one noise frame so that there is something nonzero
    // to lose.
    const std::vector<ysp_complex_t> before(covm.c->ncov[1], covm.c->ncov[1] + 4);
    for (Layout layout : {Layout::bin_vector, Layout::bin_major, Layout::mic_major})
        EXPECT_EQ(feed(covm.c, layout, frames[1], 1, 0), 0);
    // The speech feeds used a different frame, so a write to the noise side by mistake would
    // change these bytes, the count or the queue length.
    EXPECT_EQ(memcmp(before.data(), covm.c->ncov[1], sizeof(ysp_complex_t) * 4), 0);
    EXPECT_EQ(covm.c->ncov_cnt[1], 1.0f);
    EXPECT_EQ(covm.c->ncov_queue[1].length, 1);
}

// A side has a queue when it must remember frames: for a window on either side, or for the noise
// delay. Speech has no delay, so in recursive mode it has no queue even when the noise side has
// one.
TEST(CovmEstimate, QueuesExistAsTheModeNeeds)
{
    struct Case {
        const char *name;
        CfgSet set;
        bool ncov_queue, scov_queue, speech;
    } cases[] = {
        {"window", [](ysp_covm_cfg_t &) {}, true, false, false},
        {"window with speech", [](ysp_covm_cfg_t &c) { c.use_scov = 1; }, true, true, true},
        {"recursive", recursive_cfg(3, 0.1f), false, false, false},
        {"recursive with delay and speech",
         [](ysp_covm_cfg_t &c) {
             recursive_cfg(3, 0.1f, 2)(c);
             c.use_scov = 1;
         },
         true, false, true},
    };
    for (const Case &c : cases) {
        Covm covm(c.set, 4, 3);
        ASSERT_NE(covm.c, nullptr) << c.name;
        EXPECT_EQ(covm.c->ncov_queue != nullptr, c.ncov_queue) << c.name;
        EXPECT_EQ(covm.c->scov_queue != nullptr, c.scov_queue) << c.name;
        EXPECT_EQ(covm.c->scov_cnt != nullptr, c.speech) << c.name;
    }
}

/* The three layouts give the same bits; only the ready rule differs. */
TEST(CovmEstimate, LayoutsAgreeBitForBit)
{
    const int nbin = 5, nmic = 3, nn = nmic * nmic;
    // The sides get different lengths, so mixing up their settings would show. Neither mode uses a
    // delay, since that acts on the bin-vector feed alone and the layouts would rightly differ.
    const CfgSet modes[] = {
        windows_cfg(3, 2),
        [](ysp_covm_cfg_t &c) {
            recursive_cfg(4, 0.3f)(c);
            c.use_scov = 1;
            c.init_scovnf = 2;
            c.scov_alpha = 0.2f;
        },
    };
    for (const CfgSet &mode : modes) {
        Covm a(mode, nbin, nmic), b(mode, nbin, nmic), c(mode, nbin, nmic);
        const Frames frames = random_frames(9, nbin, nmic, 23);
        // Nine frames run past both windows and past the end of both plain means, and reach the
        // sixth frame, where the mic-major feed first reports ready in recursive mode.
        for (const auto &f : frames) {
            for (int k = 0; k < nbin; ++k) {
                for (int is_noise : {1, 0}) {
                    const int ra = feed(a.c, Layout::bin_vector, f, k, is_noise);
                    const int rb = feed(b.c, Layout::bin_major, f, k, is_noise);
                    const int rc = feed(c.c, Layout::mic_major, f, k, is_noise);
                    // Read from a after its feed; it also predicts c's flag, because the three
                    // estimators must hold equal counts.
                    const float cnt = is_noise ? a.c->ncov_cnt[k] : a.c->scov_cnt[k];
                    EXPECT_EQ(ra, rb);
                    EXPECT_EQ(rc, cnt > 5.0f ? 1 : 0);
                }
            }
        }
        // The state is compared bit for bit, running sums and lower triangles included, so the
        // layouts must perform the same arithmetic in the same order.
        for (const Covm *o : {&b, &c}) {
            EXPECT_EQ(memcmp(a.c->ncov_cnt, o->c->ncov_cnt, nbin * sizeof(float)), 0);
            EXPECT_EQ(memcmp(a.c->scov_cnt, o->c->scov_cnt, nbin * sizeof(float)), 0);
            for (int k = 0; k < nbin; ++k) {
                const size_t bytes = nn * sizeof(ysp_complex_t);
                EXPECT_EQ(memcmp(a.c->ncov[k], o->c->ncov[k], bytes), 0) << k;
                EXPECT_EQ(memcmp(a.c->ncov_sum[k], o->c->ncov_sum[k], bytes), 0) << k;
                EXPECT_EQ(memcmp(a.c->scov[k], o->c->scov[k], bytes), 0) << k;
                EXPECT_EQ(memcmp(a.c->scov_sum[k], o->c->scov_sum[k], bytes), 0) << k;
            }
        }
    }
}

/* ---- configuration ---- */

TEST(CovmConfig, DefaultsAndEveryKey)
{
    ysp_covm_cfg_t cfg;
    ysp_covm_cfg_init(&cfg);
    EXPECT_EQ(cfg.ncov_alpha, 0.1f);
    EXPECT_EQ(cfg.init_ncovnf, 100);
    EXPECT_EQ(cfg.scov_alpha, 0.1f);
    EXPECT_EQ(cfg.init_scovnf, 100);
    EXPECT_EQ(cfg.ncov_hist, 1);
    EXPECT_EQ(cfg.scov_hist, 1);
    EXPECT_EQ(cfg.ncov_flush_delay, 0);
    EXPECT_EQ(cfg.use_scov, 0);
    EXPECT_EQ(cfg.use_covhist, 1);

    // Each value differs from its default, so a key that is not read would show. The fractions
    // 0.25 and 0.5 are exact in float, which allows plain equality.
    ysptest::CfgTree tree("covm={ ncov_alpha=0.25; init_ncovnf=7; scov_alpha=0.5; init_scovnf=9; "
                          "ncov_hist=4; scov_hist=5; ncov_flush_delay=3; use_scov=1; use_covhist=0; };");
    ASSERT_NE(tree.section("covm"), nullptr);
    EXPECT_EQ(ysp_covm_cfg_update_local(&cfg, tree.section("covm")), 0);
    // The values are checked after this second step as well, so it must leave valid settings as
    // they were read.
    EXPECT_EQ(ysp_covm_cfg_update(&cfg), 0);
    EXPECT_EQ(cfg.ncov_alpha, 0.25f);
    EXPECT_EQ(cfg.init_ncovnf, 7);
    EXPECT_EQ(cfg.scov_alpha, 0.5f);
    EXPECT_EQ(cfg.init_scovnf, 9);
    EXPECT_EQ(cfg.ncov_hist, 4);
    EXPECT_EQ(cfg.scov_hist, 5);
    EXPECT_EQ(cfg.ncov_flush_delay, 3);
    EXPECT_EQ(cfg.use_scov, 1);
    EXPECT_EQ(cfg.use_covhist, 0);
    EXPECT_EQ(ysp_covm_cfg_clean(&cfg), 0);
}

// A switch is on for exactly 1; 2 and -1 turn it off. In the last case use_covhist is absent and
// keeps its default of 1.
TEST(CovmConfig, SwitchesAreOnOnlyForOne)
{
    struct Case {
        const char *text;
        int use_scov, use_covhist;
    } cases[] = {
        {"use_scov=1; use_covhist=1;", 1, 1},
        {"use_scov=2; use_covhist=2;", 0, 0},
        {"use_scov=0; use_covhist=0;", 0, 0},
        {"use_scov=-1;", 0, 1},
    };
    for (const Case &c : cases) {
        ysp_covm_cfg_t cfg;
        ysp_covm_cfg_init(&cfg);
        ysptest::CfgTree tree(c.text);
        ysp_covm_cfg_update_local(&cfg, tree.root);
        EXPECT_EQ(cfg.use_scov, c.use_scov) << c.text;
        EXPECT_EQ(cfg.use_covhist, c.use_covhist) << c.text;
    }
}

TEST(CovmConfig, MissingKeysKeepTheirValuesAndEmptyValuesReadAsZero)
{
    ysp_covm_cfg_t cfg;
    ysp_covm_cfg_init(&cfg);
    // Values that are not the defaults, so that falling back to a default for a missing key would
    // be caught.
    cfg.ncov_alpha = 0.7f;
    cfg.init_scovnf = 33;
    cfg.use_scov = 1;
    ysptest::CfgTree tree("ncov_alpha=\"\"; other=5;");
    ASSERT_NE(tree.root, nullptr);
    EXPECT_EQ(ysp_covm_cfg_update_local(&cfg, tree.root), 0);
    EXPECT_EQ(cfg.ncov_alpha, 0.0f);
    EXPECT_EQ(cfg.init_scovnf, 33);
    EXPECT_EQ(cfg.use_scov, 1);
    EXPECT_EQ(cfg.use_covhist, 1);
    EXPECT_EQ(cfg.ncov_hist, 1);
}

// Takes the text through the whole loading path, with the estimator's configuration functions as
// callbacks. The result is null when a callback refuses the values; otherwise the caller must
// delete it.
ysp_main_cfg_t *load(const TempDir &dir, const std::string &text)
{
    // The stream is a temporary, closed at the end of this statement, so the text is on disk
    // before it is read back. Each call overwrites the previous text.
    std::ofstream(dir / "covm.cfg") << text;
    using C = ysp_covm_cfg_t;
    return ysp_main_cfg_new(
        sizeof(C), [](void *c) { return ysp_covm_cfg_init((C *)c); },
        [](void *c) { return ysp_covm_cfg_clean((C *)c); },
        [](void *c, ysp_local_cfg_t *lc) { return ysp_covm_cfg_update_local((C *)c, lc); },
        [](void *c) { return ysp_covm_cfg_update((C *)c); }, (dir / "covm.cfg").c_str());
}

/* An empty window would pop an empty queue, a negative one would never trim. */
TEST(CovmConfig, WindowBelowOneIsRefusedWhereItIsUsed)
{
    // A window length matters only if its side is on and history mode is in use; otherwise zero or
    // less must still load.
    struct Case {
        const char *text;
        bool loads;
    } cases[] = {
        {"ncov_hist=1;", true},
        {"ncov_hist=0;", false},
        {"ncov_hist=-1;", false},
        {"use_scov=1; scov_hist=0;", false},
        {"use_scov=1; scov_hist=-3;", false},
        {"scov_hist=0;", true},                       /* no speech side */
        {"use_covhist=0; ncov_hist=0; scov_hist=0; use_scov=1;", true}, /* no window */
    };
    TempDir dir;
    for (const Case &c : cases) {
        ysp_main_cfg_t *m = load(dir, c.text);
        EXPECT_EQ(m != nullptr, c.loads) << c.text;
        if (m) {
            // The values are copied into Covm's own configuration, because m is deleted while covm
            // still exists.
            Covm covm([&](ysp_covm_cfg_t &cfg) { cfg = *(ysp_covm_cfg_t *)m->cfg; }, 2, 2);
            EXPECT_NE(covm.c, nullptr) << c.text;
            ysp_main_cfg_delete(m);
        }
    }
    /* The same values set by hand are refused by new. */
    Covm zero(window_cfg(0), 2, 2);
    EXPECT_EQ(zero.c, nullptr);
}

TEST(CovmConfig, NewRefusesEmptySizes)
{
    // One size is valid in each pair, so both the bin and the microphone count are tested alone.
    const int sizes[][2] = {{0, 2}, {2, 0}, {-1, 2}, {2, -1}};
    for (const auto &s : sizes) {
        Covm covm([](ysp_covm_cfg_t &c) { c.use_scov = 1; }, s[0], s[1]);
        EXPECT_EQ(covm.c, nullptr) << s[0] << " x " << s[1];
    }
}

/* ---- ownership ---- */

size_t queued(const ysp_queue_t *q, int n)
{
    size_t total = 0;
    // A side without a queue counts as holding nothing.
    for (int k = 0; q && k < n; ++k)
        total += q[k].length;
    return total;
}

TEST(CovmOwnership, ResetReturnsQueuedMessagesAndClearsEverything)
{
    const int nbin = 6, nmic = 3, nn = nmic * nmic;
    // Three frames fit in both windows, and with a delay of 5 none of them is applied yet, so in
    // either mode the noise queue holds 3 messages per bin.
    const CfgSet modes[] = {
        windows_cfg(4, 3),
        recursive_cfg(2, 0.5f, 5),
    };
    for (const CfgSet &mode : modes) {
        Covm covm(mode, nbin, nmic);
        ASSERT_NE(covm.c, nullptr);
        const Frames frames = random_frames(3, nbin, nmic, 31);
        feed_frames(covm.c, frames, 0, 3);
        EXPECT_EQ(queued(covm.c->ncov_queue, nbin), (size_t)nbin * 3);
        /* What a beamformer's take-over writes below the diagonal. */
        for (int k = 0; k < nbin; ++k)
            covm.c->ncov[k][nmic] = {1.0f, -1.0f};

        ysp_covm_reset(covm.c);
        EXPECT_EQ(queued(covm.c->ncov_queue, nbin), 0u);
        EXPECT_EQ(queued(covm.c->scov_queue, nbin), 0u);
        // The 18 noise messages, 6 bins by 3 frames, must have left the queues: none may count as
        // in use, and 10 are expected on the free list.
        EXPECT_EQ(covm.c->ncov_hoard.use_count, 0);
        EXPECT_EQ(covm.c->ncov_hoard.free_count, 10);
        if (covm.c->scov_queue) {
            EXPECT_EQ(covm.c->scov_hoard.use_count, 0);
            EXPECT_EQ(covm.c->scov_hoard.free_count, 10);
        }
        expect_untouched_except(covm.c, -1, 1, "after reset");

        /* The window or the averaging starts again; then the object is
         * deleted with messages queued on both sides. */
        feed_frames(covm.c, frames, 2, 3);
        // After one frame the window's mean is that frame alone. With a delay of 5, four more
        // frames would be needed before the first is applied, so count and matrix stay zero.
        if (covm.cfg.use_covhist) {
            const Mat m = outer(frames[2][0]);
            EXPECT_EQ(covm.c->ncov_cnt[0], 1.0f);
            expect_cov(covm.c->ncov[0], m, nmic, "restarted window");
            expect_cov(covm.c->scov[0], m, nmic, "restarted speech window");
        } else {
            EXPECT_EQ(covm.c->ncov_cnt[0], 0.0f);
            EXPECT_TRUE(all_zero(covm.c->ncov[0], nn));
        }
    }
}

TEST(CovmOwnership, NoAllocationPerFeedOnceThePoolsAreWarm)
{
    if (!alloc_count_works())
        GTEST_SKIP() << "allocations are not counted in this build";
    const int nbin = 8, nmic = 4;
    const CfgSet modes[] = {
        windows_cfg(3, 2),
        recursive_cfg(2, 0.5f, 3),
        recursive_cfg(2, 0.5f),
    };
    const Frames frames = random_frames(10, nbin, nmic, 41);
    for (const CfgSet &mode : modes) {
        Covm covm(mode, nbin, nmic);
        ASSERT_NE(covm.c, nullptr);
        // Three frames fill the window of 3, turn over the window of 2 and fill the delay of 3.
        // From then on a feed can reuse a message that has been released.
        feed_frames(covm.c, frames, 0, 3);
        const long before = alloc_count();
        feed_frames(covm.c, frames, 3, 10);
        EXPECT_EQ(alloc_count(), before);
    }
}

} // namespace

} // namespace covm_test
