/*
 * Checks how the bf4 engine turns frames into masks: the queue of spectra, the smoothed
 * covariance, the two envelope trackers that overrule the per-bin masks, and the pool the frame
 * records come from. Tests enter at three depths: samples through feed, ready spectra through
 * ysp_gainnet_bf4_feed_bf, or single records popped from the pool and handed to an inner step.
 * Output comes back through the callback of Bf4Run, whose call count tells how many frames have
 * left the engine. A record in use sits in the queue or among the held frames and has to return to
 * the pool, which several tests count.
 */
#include <gtest/gtest.h>
#include <math.h>
#include <unistd.h>

#include <complex>
#include <random>
#include <string>
#include <vector>

#include "tests/support/alloc_count.h"
#include "tests/support/py_oracle.h"
#include "tests/support/tempdir.h"
#include "tests/ysp/engines/gainnet_bf4_fixture.h"
#include "ysp/engines/gainnet_bf4.h"

namespace gainnet_bf4_mask_test {

namespace {

using namespace bf4test;
using cd = std::complex<double>;

// These follow the 320-point window set by base(): half a window per hop and 320 / 2 + 1 bins.
const int kWins = 320, kHop = 160, kNbin = 161;

/* One microphone, an estimator that needs a covariance and its inverse,
 * the simple tracker forced to speech, the debug weights: a decided frame
 * leaves its own spectrum in beam, so beam tells which frame came out. */
EngineCfg one_mic(int lt, int envelope_nf = 1)
{
    // envelope_nf sets how many frames the tracker collects before it decides; the default of 1
    // lets it decide from the first frame.
    EngineCfg c = base(1, 0, line(1, 0.0), "use_mvdrspec");
    c.set("use_preemph", 0).set("lt", lt).set("lf", 2).set("use_simple_jenvelope", 1);
    c.section("jenvelope",
              EngineCfg().set("envelope_nf", envelope_nf).set("min_speccrest", -1).set("right_nf", 3).set("debug", 1));
    return c;
}

/* Spectra tagged with their frame number in every bin. */
struct Tagged {
    // Indexed by bin, then microphone; ptr holds the row addresses in the form
    // ysp_gainnet_bf4_feed_bf takes.
    std::vector<std::vector<ysp_complex_t>> rows;
    std::vector<ysp_complex_t *> ptr;
    Tagged(int nmic, float tag) : rows(kNbin, std::vector<ysp_complex_t>(nmic, ysp_complex_t{tag, 0.5f}))
    {
        for (auto &r : rows) ptr.push_back(r.data());
    }
};

TEST(GainnetBf4Mask, QueueProcessesEachFrameLtFramesLate)
{
    // With lt = 2 a frame needs two later ones: calls 0 and 1 put out nothing and call 2 puts out
    // frame 0.
    struct Case {
        int lt;
        std::vector<int> out; // frame output by each call, -1: none
    };
    const Case cases[] = {
        {0, {0, 1, 2, 3, 4}},
        {1, {-1, 0, 1, 2, 3}},
        {2, {-1, -1, 0, 1, 2, 3}},
    };
    for (const Case &c : cases) {
        Bf4Run r(load(one_mic(c.lt)));
        ASSERT_TRUE(r.ok()) << c.lt;
        // Without these two matrices the engine would not be on the covariance path that this test
        // is about.
        ASSERT_NE(r.e->cov, nullptr) << r.e->aspec->kind << " " << r.e->aspec->need_cov;
        ASSERT_NE(r.e->inv_cov, nullptr);
        for (int t = 0; t < (int)c.out.size(); ++t) {
            // Tags start at 1, so a beam left at zero cannot pass for frame 0.
            Tagged x(1, (float)(t + 1));
            const int before = r.calls;
            ysp_gainnet_bf4_feed_bf(r.e.get(), x.ptr.data());
            EXPECT_EQ(r.calls - before, c.out[t] < 0 ? 0 : 1) << c.lt << " " << t;
            if (c.out[t] >= 0) {
                EXPECT_EQ(r.e->beam[7].a, (float)(c.out[t] + 1)) << c.lt << " " << t;
            }
            // A frame is processed with up to lt frames on either side, and the oldest is then let
            // go, which leaves 2 lt queued. For lt = 1 the lengths are 1, 2, 2, 2 ...; for lt = 0
            // the queue is empty after each call.
            EXPECT_EQ(r.e->fft_queue.length, std::min(t + 1, 2 * c.lt)) << c.lt << " " << t;
        }
    }
}

// The first envelope_nf - 1 frames keep their per-bin masks (a single
// microphone scores every direction alike: noise); then the tracker decides.
TEST(GainnetBf4Mask, SimpleTrackerWaitsForAFullRing)
{
    Bf4Run r(load(one_mic(0, 12)));
    ASSERT_TRUE(r.ok());
    for (int t = 0; t < 14; ++t) {
        Tagged x(1, 3.0f);
        ysp_gainnet_bf4_feed_bf(r.e.get(), x.ptr.data());
        // The ring of 12 is full at t = 11. Up to then the noise masks leave a zero beam; from
        // there on the input value 3 comes through.
        EXPECT_EQ(r.e->beam[9].a, t < 11 ? 0.0f : 3.0f) << t;
    }
}

// The decision on chosen frame scores: envelope, hang-over and masks.
TEST(GainnetBf4Mask, SimpleTrackerEnvelopeAndHangover)
{
    struct Step {
        float score;
        float env;
        int env_cnt;
        float mask; // 0: the per-bin mask kept
    };
    // In the first case, score 1 meets a ring that is not yet full, so nothing is decided. Score
    // 20 lifts the envelope at once, and it holds for one more step because the ring of two still
    // contains the 20. It then halves to 10, 5 and 2.5. At 10 the counter is renewed to 4, at 5
    // (between 3 and 6) it drops to 3, and at 2.5 it is cleared and the frame becomes noise.
    struct Case {
        const char *name;
        int sjenvelope;
        std::vector<Step> steps;
    };
    // envelope_nf 2, alpha 0.5, min_speccrest 10, envelope_thresh 6,
    // right_min_thresh 3, right_nf 4.
    const Case cases[] = {
        {"rise at once, fall by alpha",
         1,
         {{1, 0, 0, 0}, {20, 20, 4, 1}, {0, 20, 4, 1}, {0, 10, 4, 1}, {0, 5, 3, 1}, {0, 2.5f, 0, -1}, {12, 12, 4, 1}}},
        {"held between the thresholds", 1, {{1, 0, 0, 0}, {8, 8, 0, -1}, {7, 8, 0, -1}}},
        {"speech keeps the per-bin mask without use_sjenvelope",
         0,
         {{1, 0, 0, 0}, {20, 20, 4, 0}, {0, 20, 4, 0}, {0, 10, 4, 0}, {0, 5, 3, 0}, {0, 2.5f, 0, -1}}},
    };
    // In the second case a score of 8 is under min_speccrest 10, so speech never starts, although
    // 8 lies above envelope_thresh. The third case shows that use_sjenvelope affects speech frames
    // only: noise still sets every mask to -1.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EngineCfg e = base(2, 0, line(2, 0.05));
        e.set("use_simple_jenvelope", 1).set("use_sjenvelope", c.sjenvelope).set("jenvel_alpha", 0.5);
        e.section("jenvelope", EngineCfg()
                                   .set("envelope_nf", 2)
                                   .set("min_speccrest", 10)
                                   .set("envelope_thresh", 6)
                                   .set("right_min_thresh", 3)
                                   .set("right_nf", 4));
        Bf4Run r(load(e));
        ASSERT_TRUE(r.ok());
        // Taking a record straight from the pool lets the test choose the frame score without
        // building spectra for it.
        ysp_gainnet_bf4_fft_t *rec = (ysp_gainnet_bf4_fft_t *)ysp_hoard_pop(&r.e->fft_hoard);
        for (size_t i = 0; i < c.steps.size(); ++i) {
            const Step &s = c.steps[i];
            // Refilled on each step because a decision may overwrite the masks. The alternating
            // signs tell a kept mask from one forced to 1 or to -1.
            for (int k = 1; k < kNbin - 1; ++k) rec->mask[k] = k % 2 ? 1.0f : -1.0f;
            const int before = r.calls;
            ysp_gainnet_bf4_decide(r.e.get(), rec, s.score);
            // One frame goes out per decision, for noise as well as for speech.
            EXPECT_EQ(r.calls, before + 1);
            EXPECT_FLOAT_EQ(r.e->env, s.env) << i;
            EXPECT_EQ(r.e->env_cnt, s.env_cnt) << i;
            for (int k : {1, 2, 80}) EXPECT_EQ(rec->mask[k], s.mask != 0 ? s.mask : (k % 2 ? 1.0f : -1.0f)) << i << " " << k;
            EXPECT_EQ(rec->mask[0], 0.0f);
            EXPECT_EQ(rec->mask[kNbin - 1], 0.0f);
        }
        ysp_hoard_push(&r.e->fft_hoard, rec);
    }
}

TEST(GainnetBf4Mask, EnvelopeTrackerStatesSetTheMasks)
{
    EngineCfg c = base(2, 0, line(2, 0.05));
    c.set("use_jenvelope", 1);
    Bf4Run r(load(c));
    ASSERT_TRUE(r.ok());
    ASSERT_NE(r.e->jenvelope, nullptr);
    // Wanted masks for the states below: 0 and 2 force speech, 1 forces noise, 3 and -1 keep the
    // per-bin masks (written as 0).
    const float want[] = {1, -1, 1, 0, 0};
    const int states[] = {0, 1, 2, 3, -1};
    for (int i = 0; i < 5; ++i) {
        ysp_gainnet_bf4_fft_t *rec = (ysp_gainnet_bf4_fft_t *)ysp_hoard_pop(&r.e->fft_hoard);
        for (int k = 1; k < kNbin - 1; ++k) rec->mask[k] = k % 3 ? 1.0f : -1.0f;
        // The callback takes its record out of held and gives it back to the pool, so the record
        // has to be queued there first.
        ysp_queue_push(&r.e->held, &rec->held_n);
        ysp_jenvelope_msg_t msg{};
        msg.item = rec;
        const int before = r.calls, used = r.e->fft_hoard.use_count;
        ysp_gainnet_bf4_on_jenvelope(r.e.get(), &msg, states[i], 0, 0);
        EXPECT_EQ(r.calls, before + 1);
        EXPECT_EQ(r.e->fft_hoard.use_count, used - 1); // back in the pool
        EXPECT_EQ(r.e->held.length, 0);
        for (int k : {1, 3, 6})
            EXPECT_EQ(rec->mask[k], want[i] != 0 ? want[i] : (k % 3 ? 1.0f : -1.0f)) << states[i] << " " << k;
    }
    const int before = r.calls;
    // A call with a null message carries no frame, so nothing may come out.
    ysp_gainnet_bf4_on_jenvelope(r.e.get(), nullptr, 1, 1, 0);
    EXPECT_EQ(r.calls, before);
}

// The gate holds frames for its look-ahead and hands every one back; the
// records all return to the pool.
TEST(GainnetBf4Mask, EnvelopeTrackerEndToEnd)
{
    EngineCfg c = base(2, 0, line(2, 0.05));
    c.set("use_jenvelope", 1).section("jenvelope", EngineCfg().set("left_nf", 5).set("envelope_nf", 4));
    Bf4Run r(load(c));
    ASSERT_TRUE(r.ok());
    std::mt19937 rng(2);
    std::normal_distribution<float> g(0.0f, 300.0f);
    std::vector<short> pcm((size_t)40 * kHop * 2);
    for (short &s : pcm) s = (short)g(rng);
    // The gate starts once it holds envelope_nf 4 frames, then releases 4
    // whenever it holds 4 + left_nf 5: after the first release it always
    // keeps 5 ... 8 frames back.
    for (int h = 0; h < 40; ++h) {
        ASSERT_EQ(r.feed(pcm.data() + (size_t)h * kHop * 2, kHop), 0);
        // Each frame fed so far has either been put out or is still held; none is lost or doubled.
        EXPECT_EQ(r.calls + r.e->held.length, h + 1);
        EXPECT_EQ(r.e->fft_hoard.use_count, r.e->held.length);
        // The first release needs 4 + 5 = 9 frames, so it comes at h = 8 and leaves 5 held.
        if (h < 8) {
            EXPECT_EQ(r.calls, 0) << h;
        } else {
            EXPECT_GE(r.e->held.length, 5) << h;
            EXPECT_LE(r.e->held.length, 8) << h;
        }
    }
    // Releases of 4 come at h = 8, 12, ..., 36: eight of them make 32 and leave 8 frames held.
    EXPECT_EQ(r.calls, 32);
    // Records are reused, so 40 frames must not create 40 of them.
    EXPECT_LE(r.e->fft_created, 8 + 11);
}

TEST(GainnetBf4Mask, RowsPickTheThresholds)
{
    struct Case {
        float theta;
        int range;
        float envelope_thresh, min_speccrest, right_min_thresh;
    };
    // Rows start with azimuth and range, and an azimuth of -1 fits any. At azimuth 90 both r0 and
    // r1 fit: range 5 takes r0 with its range of 5, while range 40 takes r1, whose 45 is nearer
    // than 5.
    const Case cases[] = {
        {90, 5, 700, 1100, 150},
        {90, 40, 500, 900, 80},
        {60, 40, 700, 1100, 150}, // only the row for any azimuth fits
        {45, 45, 1, 2, 3},        // the exact row wins
    };
    for (const Case &k : cases) {
        EngineCfg c = base(2, 0, line(2, 0.05));
        c.set("theta", k.theta).set("theta_range", k.range).set("use_t_r_jenvelope", 1);
        c.section("theta_range_jenvelope", EngineCfg()
                                               .list("r0", {-1, 5, 0, 700, 1100, 150})
                                               .list("r1", {90, 45, 0, 500, 900, 80})
                                               .list("r2", {45, 45, 0, 1, 2, 3}));
        Bf4Run r(load(c));
        ASSERT_TRUE(r.ok());
        // The choice is already visible in the loaded configuration, before any frame is fed.
        const ysp_jenvelope_cfg_t &j = r.cfg->jenvelope;
        EXPECT_EQ(j.envelope_thresh, k.envelope_thresh) << k.theta << " " << k.range;
        EXPECT_EQ(j.min_speccrest, k.min_speccrest) << k.theta << " " << k.range;
        EXPECT_EQ(j.right_min_thresh, k.right_min_thresh) << k.theta << " " << k.range;
    }
}

// One bin's smoothed covariance over three queued records against a
// float64 transcription.
TEST(GainnetBf4Mask, CovarianceMatchesATranscription)
{
    EngineCfg c = base(3, 0, line(3, 0.04), "use_mvdrspec");
    // With lt = 1 the window spans 2 x 1 + 1 = 3 records, exactly the three pushed below.
    c.set("lt", 1).set("lf", 2);
    Bf4Run r(load(c));
    ASSERT_TRUE(r.ok());
    ysp_gainnet_bf4_t *e = r.e.get();
    std::mt19937 rng(17);
    std::normal_distribution<float> g(0.0f, 1.0f);
    std::vector<double> spectra; // [record][bin][mic][re, im]
    for (int t = 0; t < 3; ++t) {
        ysp_gainnet_bf4_fft_t *rec = (ysp_gainnet_bf4_fft_t *)ysp_hoard_pop(&e->fft_hoard);
        for (int b = 0; b < kNbin; ++b)
            for (int m = 0; m < 3; ++m) {
                rec->fft[b][m] = ysp_complex_t{g(rng), g(rng)};
                spectra.push_back(rec->fft[b][m].a);
                spectra.push_back(rec->fft[b][m].b);
            }
        // Queues the record without processing it; from here the queue holds it until the reset at
        // the end.
        ysp_gainnet_bf4_queue_push(e, rec);
    }
    // Bins 1, 2 and 159 cut the frequency window, which runs over k - 2 ... k + 2 but stays within
    // 1 ... 159: bin 1 uses bins 1 ... 3, bin 80 uses 78 ... 82.
    const std::vector<double> ks = {1, 2, 80, 159};
    // The time weights are 0.5, 1, 0.5 and the frequency weights 0.25, 0.75, 1, 0.75, 0.25.
    // Dividing by the sum of the weights actually used keeps the level right where the window is
    // cut.
    const std::vector<double> want = py_oracle(R"(
x = a[0].reshape(3, 161, 3, 2)
x = x[..., 0] + 1j * x[..., 1]
lt, lf, n = 1, 2, 3
def hann(h):
    m = 2 * h + 1
    return 0.5 * (1 - np.cos(2 * np.pi * (np.arange(m) + 1) / (m + 1)))
wt, wf = hann(lt), hann(lf)
out = []
for k in a[1].astype(int):
    R = np.zeros((3, 3), complex)
    W = 0.0
    for j in range(n):
        for b in range(max(k - lf, 1), min(k + lf, 159) + 1):
            w = wt[2 * lt + 1 - n + j] * wf[b - k + lf]
            R += w * np.outer(x[j, b], np.conj(x[j, b]))
            W += w
    R /= W
    out.append(np.concatenate([R.real.ravel(), R.imag.ravel(), [R.trace().real / 3]]))
out = np.array(out)
)",
                                               {spectra, ks});
    // Each bin returns 9 real parts, 9 imaginary parts and the mean of the diagonal.
    ASSERT_EQ(want.size(), 19 * ks.size());
    for (size_t q = 0; q < ks.size(); ++q) {
        const int k = (int)ks[q];
        const double *w = want.data() + 19 * q;
        ysp_gainnet_bf4_smooth_cov(e, k);
        for (int i = 0; i < 9; ++i) {
            EXPECT_NEAR(e->cov[i].a, w[i], 1e-5) << k << " " << i;
            EXPECT_NEAR(e->cov[i].b, w[9 + i], 1e-5) << k << " " << i;
        }
        double tr = 0;
        // Step 4 walks the diagonal of the 3 x 3 matrix: entries 0, 4 and 8.
        for (int i = 0; i < 3; ++i) tr += e->cov[i * 4].a;
        EXPECT_NEAR(tr / 3, w[18], 1e-5);
    }
    // The reset must empty the queue and bring all three records back to the pool.
    ysp_gainnet_bf4_reset(e);
    EXPECT_EQ(e->fft_queue.length, 0);
    EXPECT_EQ(e->fft_hoard.use_count, 0);
}

// A bin whose covariance stays singular after the diagonal loading (equal
// values far above it) scores nothing: noise and no share of the frame
// score, like an empty bin; not the scores of the inverse that the bin
// before it left behind (which favours the steering azimuth here).
TEST(GainnetBf4Mask, UninvertibleBinCountsAsNoise)
{
    float masks[2], scores[2];
    // Both runs use the same random spectra and differ in bin 40 alone: equal large values in the
    // first, zeros in the second.
    for (int t = 0; t < 2; ++t) {
        EngineCfg c = base(2, 0, line(2, 0.05), "use_mvdrspec");
        // lf = 0 keeps the neighbouring bins out of the covariance of bin 40, which would
        // otherwise make it invertible.
        c.set("lt", 1).set("lf", 0).set("use_simple_jenvelope", 1);
        // Three frames never fill a ring of 50, so the per-bin masks stay as they were scored.
        c.section("jenvelope", EngineCfg().set("envelope_nf", 50));
        Bf4Run r(load(c));
        ASSERT_TRUE(r.ok());
        ysp_gainnet_bf4_t *e = r.e.get();
        std::mt19937 rng(4);
        std::normal_distribution<float> g(0.0f, 1.0f);
        ysp_test::Scene sc;
        sc.mics = line(2, 0.05);
        sc.wins = kWins;
        // 60 degrees is the theta set by base(), so bin 39 points where the engine listens.
        const auto a = ysp_test::steering(sc, 60.0, 0.0, ysp_test::bin_omega(sc, 39));
        for (int f = 0; f < 3; ++f) {
            Tagged x(2, 0.0f);
            for (int k = 0; k < kNbin; ++k)
                for (int m = 0; m < 2; ++m) x.rows[k][m] = ysp_complex_t{g(rng), g(rng)};
            // Bin 39: a talker at the steering azimuth over a little noise.
            for (int m = 0; m < 2; ++m) {
                x.rows[39][m].a += (float)(100.0 * a[m].real());
                x.rows[39][m].b += (float)(100.0 * a[m].imag());
            }
            x.rows[40][0] = x.rows[40][1] = t == 0 ? ysp_complex_t{1e3f, 0.0f} : ysp_complex_t{0.0f, 0.0f};
            ysp_gainnet_bf4_feed_bf(e, x.ptr.data());
        }
        ASSERT_EQ(r.calls, 2);
        // The frame just scored is the older of the two still queued.
        const ysp_gainnet_bf4_fft_t *rec = ysp_queue_data(e->fft_queue.head, ysp_gainnet_bf4_fft_t, q_n);
        // Bin 39 has to score as speech; otherwise a leftover inverse from it would also give
        // noise in bin 40 and the test could not tell the two apart.
        ASSERT_EQ(rec->mask[39], 1.0f);
        masks[t] = rec->mask[40];
        ASSERT_EQ(e->fring->used, 2);
        // Of the two scores stored, the one after start is the newer and belongs to the frame
        // checked above.
        scores[t] = e->fring->items[(e->fring->start + 1) % e->fring->capacity];
    }
    EXPECT_EQ(masks[0], -1.0f);
    EXPECT_EQ(masks[1], -1.0f);
    EXPECT_TRUE(std::isfinite(scores[0]));
    // Exact equality shows that the singular bin adds as little to the frame score as the empty
    // one.
    EXPECT_EQ(scores[0], scores[1]);
}

// Each reset takes back the frames the envelope tracker holds.
TEST(GainnetBf4Mask, ResetsReturnHeldFrames)
{
    EngineCfg c = base(2, 0, line(2, 0.05));
    c.set("use_jenvelope", 1).section("jenvelope", EngineCfg().set("left_nf", 6).set("envelope_nf", 4));
    Bf4Run r(load(c));
    ASSERT_TRUE(r.ok());
    std::vector<short> pcm((size_t)4 * kHop * 2);
    std::mt19937 rng(9);
    std::normal_distribution<float> g(0.0f, 500.0f);
    for (short &s : pcm) s = (short)g(rng);
    for (int i = 0; i < 200; ++i) {
        ASSERT_EQ(r.feed(pcm.data(), 4 * kHop), 0);
        // Four frames are fewer than the 4 + 6 the gate needs for a release, so there are frames
        // for the reset to take back.
        ASSERT_GT(r.e->held.length, 0);
        ysp_gainnet_bf4_reset(r.e.get());
        ysp_gainnet_bf4_start(r.e.get());
        ASSERT_EQ(r.e->held.length, 0);
        ASSERT_EQ(r.e->fft_hoard.use_count, 0);
    }
    // If resets lost the held frames, 200 rounds of 4 would need 800 records.
    EXPECT_LE(r.e->fft_created, 12);
}

// One microphone through the covariance path and a tracker forced to
// speech: the output is the input one hop and lt frames late, less its DC
// and Nyquist bins.
TEST(GainnetBf4Mask, ForcedTrackerPassesTheMicrophone)
{
    const int lt = 1, nf = 3, hops = 40;
    Bf4Run r(load(one_mic(lt, nf)));
    ASSERT_TRUE(r.ok());
    std::mt19937 rng(6);
    std::normal_distribution<double> g(0.0, 2000.0);
    std::vector<short> pcm((size_t)hops * kHop);
    for (short &s : pcm) s = (short)floor(g(rng) + 0.5);
    ASSERT_EQ(r.feed(pcm.data(), hops * kHop), 0);
    // The last lt frames are still waiting for later neighbours.
    ASSERT_EQ(r.calls, hops - lt);
    // Second half of the previous synthesised frame, which overlaps the first half of the next.
    // The window is applied twice, and sin^2 + cos^2 = 1 across the overlap restores the input
    // level.
    std::vector<double> tail(kHop, 0.0);
    for (int f = 0; f + lt < hops; ++f) {
        std::vector<double> frame(kWins);
        for (int i = 0; i < kWins; ++i) {
            // Frame f starts one hop before sample f x 160, so frame 0 is half zeros and the
            // output runs one hop late.
            const long t = (long)(f - 1) * kHop + i;
            frame[i] = t >= 0 ? pcm[t] : 0.0;
        }
        auto X = dft_frame(frame);
        X[0] = X[kNbin - 1] = 0.0;
        const std::vector<double> y = idft_frame(X, kWins);
        // With nf = 3, frames 0 and 1 come out as noise. Frame 2 passes but lacks the tail of
        // frame 1, so frame 3 is the first to match.
        if (f >= nf) { // the earlier frames were noise: their tails are missing
            for (int i = 0; i < kHop; ++i)
                ASSERT_NEAR(r.out[(size_t)f * kHop + i], floor(y[i] + tail[i] + 0.5), 1.0) << f << " " << i;
        }
        // Updated for the skipped frames too, because frame 3 needs the tail of frame 2.
        for (int i = 0; i < kHop; ++i) tail[i] = y[kHop + i];
    }
}

TEST(GainnetBf4Mask, CovariancePathAndTrackersAllocateNothing)
{
    if (!alloc_count_works()) GTEST_SKIP() << "allocations not counted here";
    for (const char *tracker : {"use_simple_jenvelope", "use_jenvelope"}) {
        EngineCfg c = base(4, 1, line(4, 0.04), "use_mvdrspec");
        c.set("lt", 1).set(tracker, 1);
        c.section("jenvelope", EngineCfg().set("envelope_nf", 4).set("left_nf", 3));
        Bf4Run r(load(c));
        ASSERT_TRUE(r.ok()) << tracker;
        // Room for more than the 60 frames fed, so that the callback's insert does not allocate
        // and spoil the count.
        r.out.reserve(100 * kHop);
        std::mt19937 rng(1);
        std::normal_distribution<float> g(0.0f, 1000.0f);
        // Five interleaved channels: 4 microphones and 1 reference.
        std::vector<short> pcm((size_t)60 * kHop * 5);
        for (short &s : pcm) s = (short)g(rng);
        // The first 30 hops let the record pool grow to its working size; only the second 30 are
        // counted.
        ASSERT_EQ(r.feed(pcm.data(), 30 * kHop), 0);
        const long before = alloc_count();
        ASSERT_EQ(r.feed(pcm.data() + (size_t)30 * kHop * 5, 30 * kHop), 0);
        EXPECT_EQ(alloc_count(), before) << tracker;
        // Makes sure frames really went through the tracker, since an idle engine would allocate
        // nothing either.
        EXPECT_GT(r.calls, 40) << tracker;
    }
}

} // namespace

} // namespace gainnet_bf4_mask_test
