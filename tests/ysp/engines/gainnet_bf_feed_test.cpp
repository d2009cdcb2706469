/*
 * Feeds synthetic audio, spectra and gate messages to the gain-net engine and compares what its
 * callbacks and internal buffers hold with values worked out apart from it. The early tests cover
 * queueing, refusal, rounding and the high-pass; the middle ones call the beamformer, the gate
 * handler and the AGC directly, and the last two run a simulated talker through the whole chain.
 * PCM comes back through the fixture's callback, which appends to out, lens and ends, so a test
 * that resets the engine has to clear those itself. The frame counter behind the printed speech
 * times is global to all engines, so tests compare it with a saved value rather than with zero.
 */
#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <string>
#include <vector>

#include "tests/support/alloc_count.h"
#include "tests/support/py_oracle.h"
#include "tests/support/scene.h"
#include "tests/ysp/engines/gainnet_bf_fixture.h"

namespace gainnet_bf_feed_test {

namespace {

using gbftest::Engine;

// Planar input of n equal channels. A len of 0 gives channels without samples, which is how a test
// sends the end flag on its own.
std::vector<std::vector<short>> channels(int n, int len, short v)
{
    return std::vector<std::vector<short>>(n, std::vector<short>(len, v));
}

TEST(GainnetBfFeed, QueuesAndEndOfStream)
{
    Engine g(gbftest::base(2));
    ASSERT_NE(g.e, nullptr);
    /* 100 samples: less than a hop, nothing comes out. */
    std::vector<std::vector<short>> ch = channels(2, 100, 0);
    // The ramp runs from -15000 to 14700, so it fits a short, and channel 1 differs from it
    // throughout. Output equal to ch[0] therefore cannot have come from the other channel or from
    // a mix.
    for (int i = 0; i < 100; ++i) ch[0][i] = (short)(i * 300 - 15000), ch[1][i] = 5;
    ASSERT_EQ(g.feed(ch), 0);
    EXPECT_TRUE(g.lens.empty());
    /* The end call hands back channel 0's raw samples. */
    ASSERT_EQ(g.feed(channels(2, 0, 0), 1), 0);
    // The 100 queued samples arrive in one call that also carries the end flag, since no full hop
    // of 160 was ever reached.
    ASSERT_EQ(g.lens, std::vector<int>{100});
    EXPECT_EQ(g.ends, std::vector<int>{1});
    EXPECT_EQ(g.out, ch[0]);

    ysp_gainnet_bf_reset(g.e);
    g.out.clear(), g.lens.clear(), g.ends.clear();
    /* A whole hop with the end flag: the hop, then an empty end call. */
    ASSERT_EQ(g.feed(channels(2, 160, 100), 1), 0);
    // The end flag does not ride on the last full hop. The callback sees 160 samples with flag 0
    // and then 0 samples with flag 1, so a consumer must accept an end call with nothing in it.
    EXPECT_EQ(g.lens, (std::vector<int>{160, 0}));
    EXPECT_EQ(g.ends, (std::vector<int>{0, 1}));

    /* No callback, no end call. */
    ysp_gainnet_bf_set_notify(g.e, nullptr, nullptr);
    g.lens.clear();
    ASSERT_EQ(g.feed(channels(2, 50, 1), 1), 0);
    EXPECT_TRUE(g.lens.empty());
}

TEST(GainnetBfFeed, BadFeedsAreRefused)
{
    Engine g(gbftest::base(2));
    ASSERT_NE(g.e, nullptr);
    std::vector<short> a(10, 1);
    // Channel 0 is valid and channel 1 is null, so the bad pointer is found only by looking past
    // the first entry.
    const short *one[2] = {a.data(), nullptr};
    const short *two[2] = {a.data(), a.data()};
    EXPECT_EQ(ysp_gainnet_bf_feed(nullptr, two, 10, 0), -1);
    EXPECT_EQ(ysp_gainnet_bf_feed(g.e, two, -1, 0), -1);
    EXPECT_EQ(ysp_gainnet_bf_feed(g.e, nullptr, 10, 0), -1);
    EXPECT_EQ(ysp_gainnet_bf_feed(g.e, one, 10, 0), -1);
    // Channel 0 of the half-valid feed could have been queued before the null was noticed. A
    // position still at 0 shows that pointers are checked before anything is stored, which keeps
    // the channels in step.
    EXPECT_EQ(g.e->chan_bufs[0]->pos, 0) << "a refused feed queued samples";
    // With no samples to read, a null channel array is accepted.
    EXPECT_EQ(ysp_gainnet_bf_feed(g.e, nullptr, 0, 0), 0);
}

TEST(GainnetBfFeed, Rounding)
{
    // Halves go upwards, as floor(v + 0.5) does: 0.5 gives 1, -0.5 gives 0 and -1.5 gives -1. The
    // limit is symmetric, so -1e6 gives -32767 and not -32768. The last case guards the addition
    // itself: 0.49999997f + 0.5f rounds to 1.0 in float arithmetic and would wrongly give 1.
    const struct {
        float v;
        short want;
    } cases[] = {{32766.6f, 32767}, {32767.0f, 32767}, {1e6f, 32767},     {-32767.0f, -32767},
                 {-1e6f, -32767},   {-32766.4f, -32766}, {0.5f, 1},        {-0.5f, 0},
                 {1.4999999f, 1},   {-1.5f, -1},        {0.49999997f, 0}};
    for (const auto &c : cases) EXPECT_EQ(ysp_gainnet_bf_round(c.v), c.want) << c.v;
}

/* The biquad against scipy's filter in double precision, and against the
 * recursion with its states stored as floats, through the high-passed hops
 * the engine keeps for framing. Float storage costs about 1e-4 of the
 * peak: the double pole next to DC amplifies the rounding of y. */
const char *kBiquads = R"(
exact = scipy.signal.lfilter([1, -2, 1], [1, float(np.float32(-1.99599)), float(np.float32(0.996))], a[0])
f = np.float32
a0, a1, b0, b1 = f(-1.99599), f(0.996), f(-2.0), f(1.0)
m0 = m1 = f(0); stored = np.zeros(8000)
for i, v in enumerate(a[0][:8000].astype(np.float32)):
    y = f(v + m0)
    m0 = f(float(m1) + float(b0) * float(v) - float(a0) * float(y))
    m1 = f(float(b1) * float(v) - float(a1) * float(y))
    stored[i] = y
out = np.concatenate([exact, stored])
)";

TEST(GainnetBfFeed, HighPassMatchesScipy)
{
    Engine g(gbftest::base(1));
    ASSERT_NE(g.e, nullptr);
    const int n = 16000, hop = 160;
    // Amplitude 0 removes the pulses and leaves noise alone. The generator's sum of twelve
    // uniforms minus 6 stays within +-6, so samples stay within +-18000 and the cast to short
    // below cannot overflow.
    const std::vector<float> x = gbftest::pulses(n, 97, 0.0f, 3000.0f, 17);
    std::vector<double> y, xin;
    std::vector<std::vector<short>> ch(1, std::vector<short>(hop));
    for (int at = 0; at < n; at += hop) {
        // The oracle gets the rounded short, not x, so both filters see identical input and
        // rounding does not count as filter error.
        for (int i = 0; i < hop; ++i) ch[0][i] = (short)lrintf(x[at + i]), xin.push_back(ch[0][i]);
        ASSERT_EQ(g.feed(ch), 0);
        // analysis_mem holds just the latest high-passed hop, so it has to be copied after each
        // feed of exactly one hop.
        y.insert(y.end(), g.e->analysis_mem[0], g.e->analysis_mem[0] + hop);
    }
    const std::vector<double> want = py_oracle(kBiquads, {xin});
    ASSERT_EQ(want.size(), y.size() + 8000);
    // The oracle returns 16000 exact values followed by 8000 from the float-state recursion, so
    // the second series starts at y.size().
    const double *exact = want.data(), *stored = want.data() + y.size();
    double peak = 0.0, err = 0.0, err_stored = 0.0;
    for (size_t i = 0; i < y.size(); ++i) {
        peak = fmax(peak, fabs(exact[i]));
        err = fmax(err, fabs(y[i] - exact[i]));
        if (i < 8000) err_stored = fmax(err_stored, fabs(y[i] - stored[i]));
    }
    // The bound against double precision leaves room for the cost of float states. The bound
    // against the same recursion is a hundred times tighter, so a changed order of operations or
    // state type shows there first.
    EXPECT_LT(err, 1e-4 * peak);
    EXPECT_LT(err_stored, 1e-6 * peak);

    /* A constant decays to the float floor. */
    ysp_gainnet_bf_reset(g.e);
    // The numerator has a double zero at DC, so only the transient remains. The poles have radius
    // sqrt(0.996), about 0.998, and over 8000 samples that shrinks by about 1e-7; the check then
    // reads the last hop.
    for (int at = 0; at < n / 2; at += hop) ASSERT_EQ(g.feed(channels(1, hop, 1000)), 0);
    for (int i = 0; i < hop; ++i) EXPECT_LT(fabsf(g.e->analysis_mem[0][i]), 0.05f);
}

/* Speech and noise estimates of n channels, different every call. */
struct Estimates {
    // sp and np point into the rows of s and v, which keep their size after construction, so
    // next() can refill the values without touching the pointers. A copied Estimates would still
    // point at the rows of the one it was copied from.
    std::vector<std::vector<ysp_complex_t>> s, v;
    std::vector<ysp_complex_t *> sp, np;
    unsigned seed = 1;
    Estimates(int n, int nbin) : s(n, std::vector<ysp_complex_t>(nbin)), v(s)
    {
        for (int c = 0; c < n; ++c) sp.push_back(s[c].data()), np.push_back(v[c].data());
    }
    float rnd()
    {
        // A linear congruential step that relies on unsigned wrap-around. The low 8 bits are
        // dropped and the remaining 24 give a value in [-0.5, 0.5), the same on each run.
        seed = seed * 1664525u + 1013904223u;
        return (float)((seed >> 8) / 16777216.0 - 0.5);
    }
    void next()
    {
        for (auto *rows : {&s, &v})
            for (auto &r : *rows)
                for (auto &x : r) x = {rnd(), rnd()};
    }
};

/* Weights exist only from the sixth frame of each covariance; until then,
 * and always at bins 0 and nbin - 1, the beam is 0. */
TEST(GainnetBfBeam, SilentUntilWeightsAndAtTheEdges)
{
    Engine g(gbftest::base(3));
    ASSERT_NE(g.e, nullptr);
    const int nbin = g.e->nbin;
    Estimates est(3, nbin);
    for (int t = 1; t <= 8; ++t) {
        est.next();
        // The edge bins are loaded with 5 before each call, so reading 0 afterwards proves that
        // the beamformer wrote them and did not just leave them alone.
        g.e->fft[0][0] = g.e->fft[0][nbin - 1] = {5.0f, 5.0f};
        ysp_gainnet_bf_feed_bf(g.e, g.e->fft, est.sp.data(), est.np.data());
        int nonzero = 0;
        // The interior runs from bin 1 to nbin - 2, which is nbin - 2 bins. The expected count is
        // nothing or all of them, so weights that appear in only part of the spectrum fail as
        // well.
        for (int k = 1; k < nbin - 1; ++k) nonzero += g.e->fft[0][k].a != 0.0f || g.e->fft[0][k].b != 0.0f;
        EXPECT_EQ(nonzero, t < 6 ? 0 : nbin - 2) << "frame " << t;
        EXPECT_EQ(g.e->fft[0][0].a, 0.0f);
        EXPECT_EQ(g.e->fft[0][nbin - 1].b, 0.0f);
    }
}

/* A released frame as the engine would have queued it. */
ysp_jenvelope_msg_t queued(ysp_gainnet_bf_t *e)
{
    // The record is taken from the engine's own pool and linked into held before the gate handler
    // runs, because the handler takes released frames off that list. The message borrows the
    // record and its other fields stay zero.
    ysp_gainnet_bf_frame_t *f = (ysp_gainnet_bf_frame_t *)ysp_hoard_pop(&e->frame_hoard);
    ysp_queue_push(&e->held, &f->held_n);
    ysp_jenvelope_msg_t m{};
    m.item = f;
    return m;
}

int count(const std::string &s, const std::string &what)
{
    int n = 0;
    for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) ++n;
    return n;
}

TEST(GainnetBfGate, SegmentsAndSharedFrameCounter)
{
    ysptest::EngineCfg c = gbftest::base(4);
    c.set("use_jenvl_ssl", 1);
    Engine a(c), b(c);
    ASSERT_NE(a.e, nullptr);
    ASSERT_NE(b.e, nullptr);
    // Other tests in the same process may have moved the global counter, so the checks below are
    // relative to this value.
    const uint64_t t0 = ysp_gainnet_bf_nframe;
    testing::internal::CaptureStdout();
    // State 0 opens a segment, 2 carries it on and feeds the localiser, and the first 1 closes it
    // and resets the localiser. The second 1 must print nothing, which is why a single "speech
    // end" is expected.
    const int states[] = {0, 2, 1, 1};
    for (int s : states) {
        ysp_jenvelope_msg_t m = queued(a.e);
        ysp_gainnet_bf_on_jenvl(a.e, &m, s, 0, 0);
        if (s == 2) {
            EXPECT_GT(a.e->ssl2->nframe, 0.0f);
        }
    }
    EXPECT_EQ(a.e->ssl2->nframe, 0.0f) << "the localiser was not reset";
    // An end call without a message releases no frame. It neither advances the counter nor prints
    // a second end, as the segment is already closed.
    ysp_gainnet_bf_on_jenvl(a.e, nullptr, 1, 1, 0);
    ysp_jenvelope_msg_t m = queued(b.e);
    ysp_gainnet_bf_on_jenvl(b.e, &m, 0, 0, 0);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(count(out, "speech start"), 2);
    EXPECT_EQ(count(out, "speech end"), 1) << out;
    // Four frames from a and one from b. A printed time uses the count before its own frame is
    // added: a's frames are t0 to t0 + 3, so the end on the third reads t0 + 2 and b's start reads
    // t0 + 4.
    EXPECT_EQ(ysp_gainnet_bf_nframe, t0 + 5);
    char line[128];
    snprintf(line, sizeof line, "speech end %f ms\n", ysp_gainnet_bf_frame_ms(320, 16000, t0 + 2));
    EXPECT_NE(out.find(line), std::string::npos) << out;
    snprintf(line, sizeof line, "speech start %f ms\n", ysp_gainnet_bf_frame_ms(320, 16000, t0 + 4));
    EXPECT_NE(out.find(line), std::string::npos) << "the second engine counts on from the first's frames\n" << out;
    EXPECT_TRUE(ysp_queue_peek(&a.e->held, 0) == nullptr);
}

TEST(GainnetBfGate, FrameTimesKeepCountingPastFloatRange)
{
    EXPECT_EQ(ysp_gainnet_bf_frame_ms(320, 16000, 1001), (double)(320.0f * 1001.0f * 0.5f / 16.0f));
    // A float holds consecutive integers only up to 2^24; adding 1 there rounds back to 2^24. At
    // 512 samples and 16 kHz a frame lasts 512 * 0.5 / 16 = 16 ms, so the time at 2^24 must be
    // exactly 16 * 2^24.
    const uint64_t t = (1ull << 24) - 2;
    const double s0 = ysp_gainnet_bf_frame_ms(512, 16000, t), s1 = ysp_gainnet_bf_frame_ms(512, 16000, t + 1),
                 s2 = ysp_gainnet_bf_frame_ms(512, 16000, t + 2);
    EXPECT_LT(s0, s1);
    EXPECT_LT(s1, s2);
    EXPECT_EQ(s2, 16.0 * (1ull << 24));
    const uint64_t saved = ysp_gainnet_bf_nframe;
    ysp_gainnet_bf_nframe = t;
    ysptest::EngineCfg c = gbftest::base(2);
    c.set("use_jenvl_ssl", 1);
    Engine g(c);
    ASSERT_NE(g.e, nullptr);
    // Three frames carry the counter from 2^24 - 2 to 2^24 + 1, the first whole number a float
    // cannot hold.
    for (int i = 0; i < 3; ++i) {
        ysp_jenvelope_msg_t m = queued(g.e);
        ysp_gainnet_bf_on_jenvl(g.e, &m, 1, 0, 0);
    }
    EXPECT_EQ(ysp_gainnet_bf_nframe, t + 3);
    ysp_gainnet_bf_nframe = saved;
}

/* Each spectrum the localiser gets is the speech estimate of the hop the
 * gate judged, not of the hop during which the gate released it. */
struct Recorder {
    // Stands in for both callbacks: on_pcm copies the speech estimates once per hop, and on_gate
    // copies those in each released record. The rows are copied because the engine goes on using
    // its buffers.
    ysp_gainnet_bf_t *e;
    std::vector<std::vector<ysp_complex_t>> hops, released;
    static std::vector<ysp_complex_t> flat(ysp_complex_t **rows, int ch, int nbin)
    {
        std::vector<ysp_complex_t> v;
        for (int c = 0; c < ch; ++c) v.insert(v.end(), rows[c], rows[c] + nbin);
        return v;
    }
    static void on_pcm(void *u, const short *, int, int)
    {
        Recorder *r = (Recorder *)u;
        r->hops.push_back(flat(r->e->speech_fft, r->e->cfg->channel, r->e->nbin));
    }
    static void on_gate(void *u, ysp_jenvelope_msg_t *msg, int state, int end, int idx)
    {
        Recorder *r = (Recorder *)u;
        // The copy is taken before the call is passed on, because the engine's handler gives up
        // the record. An end call may come without a message, and then there is nothing to copy.
        if (msg) r->released.push_back(flat(((ysp_gainnet_bf_frame_t *)msg->item)->fft, r->e->cfg->channel, r->e->nbin));
        ysp_gainnet_bf_on_jenvl(r->e, msg, state, end, idx);
    }
};

TEST(GainnetBfGate, LocaliserGetsTheJudgedHopsEstimates)
{
    ysptest::EngineCfg c = gbftest::base(2);
    c.set("use_jenvl_ssl", 1).section("jenvelope", ysptest::EngineCfg().set("left_nf", 4));
    Engine g(c);
    ASSERT_NE(g.e, nullptr);
    Recorder r{g.e, {}, {}};
    ysp_gainnet_bf_set_notify(g.e, &r, Recorder::on_pcm);
    // This replaces the engine's own gate callback, so on_gate must forward each call or held
    // records would never be released.
    ysp_jenvelope_set_notify(g.e->jenvelope, &r, Recorder::on_gate);
    const std::vector<float> x = gbftest::pulses(160 * 30, 80, 3000.0f, 500.0f, 8);
    std::vector<std::vector<short>> ch(2, std::vector<short>(x.size()));
    // Channel 1 is channel 0 three samples ahead, wrapping at the end, so the two channels have
    // different spectra and a swap of rows would show.
    for (size_t i = 0; i < x.size(); ++i) ch[0][i] = (short)x[i], ch[1][i] = (short)x[(i + 3) % x.size()];
    testing::internal::CaptureStdout();
    ASSERT_EQ(g.feed(ch), 0);
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(r.hops.size(), 30u);
    ASSERT_GE(r.released.size(), 20u);
    ASSERT_LT(r.released.size(), 30u) << "no look-ahead";
    // Release i must equal hop i bit for bit. Had the engine stored the spectrum current at
    // release time, the look-ahead would pair release 0 with a later hop and the comparison would
    // fail.
    for (size_t i = 0; i < r.released.size(); ++i)
        EXPECT_EQ(memcmp(r.released[i].data(), r.hops[i].data(), r.hops[i].size() * sizeof(ysp_complex_t)), 0)
            << "released frame " << i;
    /* Records the gate holds go back at every reset; the pool stops growing. */
    long after_first = 0;
    // Each round stops after 7 hops, while the gate still holds frames, and then resets. Records
    // lost at a reset would have to be replaced, and frames_created would climb over the 100
    // rounds.
    for (int i = 0; i < 100; ++i) {
        testing::internal::CaptureStdout();
        std::vector<std::vector<short>> part(2, std::vector<short>(ch[0].begin(), ch[0].begin() + 160 * 7));
        ASSERT_EQ(g.feed(part), 0);
        testing::internal::GetCapturedStdout();
        ysp_gainnet_bf_reset(g.e);
        ASSERT_TRUE(ysp_queue_peek(&g.e->held, 0) == nullptr);
        if (i == 0) after_first = g.e->frames_created;
    }
    EXPECT_EQ(g.e->frames_created, after_first);
    EXPECT_LE(g.e->frames_created, 30);
}

TEST(GainnetBfAgc, MapStaysFiniteAndMatchesTheInverseLogistic)
{
    ysptest::EngineCfg c = gbftest::base(1);
    c.set("use_agc", 1).set("agc_a", 0.5).set("agc_b", 2.0);
    Engine g(c);
    ASSERT_NE(g.e, nullptr);
    std::vector<float> gains(22, 0.25f);
    // Outputs of exactly 0 and 1 are where the inverse logistic goes to infinity, so they show
    // that the map limits its input. The order of the results must still follow the order of the
    // gains.
    gains[0] = 0.0f, gains[1] = 1.0f;
    ysp_gainnet_bf_agc_on_gainnet(g.e->agc, gains.data(), 22, 0);
    EXPECT_TRUE(std::isfinite(g.e->agc->agc_gain[0]));
    EXPECT_TRUE(std::isfinite(g.e->agc->agc_gain[1]));
    EXPECT_LT(g.e->agc->agc_gain[0], g.e->agc->agc_gain[2]);
    EXPECT_GT(g.e->agc->agc_gain[1], g.e->agc->agc_gain[2]);
    // The map is (log(1 / g - 1) - b) * (-1 / a). For g = 0.25, a = 0.5 and b = 2 that is (1.0986
    // - 2) * -2, about 1.803.
    EXPECT_NEAR(g.e->agc->agc_gain[2], (log(3.0) - 2.0) * (-1.0 / 0.5), 1e-5);
}

TEST(GainnetBfAgc, AppliedOnlyToLoudBeamsAboveTheLevel)
{
    ysptest::EngineCfg c = gbftest::base(1, 0.5f, 0.3f);
    c.set("use_agc", 1).set("agc_level_thresh", 0.25);
    Engine g(c);
    ASSERT_NE(g.e, nullptr);
    ysp_gainnet_bf_agc_t *a = g.e->agc;
    int feeds = 0;
    struct Hook {
        ysp_gainnet_bf_agc_t *a;
        int *feeds;
    } hook{a, &feeds};
    // The hook takes the place of the net's callback, counts the call and passes it on, so the AGC
    // still gets its gains.
    ysp_gainnet_set_notify(a->gainnet, &hook, [](void *u, float *gv, int len, int end) {
        Hook *h = (Hook *)u;
        ++*h->feeds;
        ysp_gainnet_bf_agc_on_gainnet(h->a, gv, len, end);
    });
    const int nbin = g.e->nbin;
    struct Case {
        const char *name;
        float value, level;
        bool applied;
    };
    // Gain needs both a loud beam and a level strictly above 0.25. The second case sits exactly on
    // the threshold and the third a few float steps above it; the first fails on loudness alone.
    const Case cases[] = {{"quiet beam", 0.01f, 1.0f, false},
                          {"level at the threshold", 30.0f, 0.25f, false},
                          {"loud beam above the level", 30.0f, 0.2500001f, true}};
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        std::vector<ysp_complex_t> spec(nbin, {k.value, -k.value}), before;
        before = spec;
        g.e->level = k.level;
        const int memid = a->memid, f0 = feeds;
        ysp_gainnet_bf_feed_agc(g.e, spec.data());
        // The net and the cepstral ring move on even when the gain is withheld, so their history
        // has no gaps when gain is next applied. The index wraps at ceps_mem.
        EXPECT_EQ(feeds, f0 + 1) << "the net did not advance";
        EXPECT_EQ(a->memid, (memid + 1) % g.rec.cfg.ceps_mem) << "the ring did not advance";
        // The edge bins keep their value in all three cases, including the one where gain is
        // applied.
        for (int kb : {0, nbin - 1}) EXPECT_EQ(spec[kb].a, before[kb].a);
        for (int kb = 1; kb < nbin - 1; ++kb) {
            const float want = k.applied ? before[kb].a * a->agc_bin_gain[kb] : before[kb].a;
            ASSERT_EQ(spec[kb].a, want) << kb;
        }
        if (k.applied) {
            // Without this, a bin gain of 1 would make the applied case look the same as no gain
            // at all.
            EXPECT_NE(spec[5].a, before[5].a);
        }
    }
}

ysptest::EngineCfg scene_cfg(int n)
{
    /* An AGC net output of 0.002 maps to a band gain of about 1. */
    ysptest::EngineCfg c = gbftest::base(n, 0.9f, 0.002f);
    c.set("use_jenvl_ssl", 1).set("use_jmmse", 1).set("use_agc", 1).set("use_pitch_filter", 1);
    /* A window of 8 with a look-ahead of 2: the gate never holds more
     * frames than its message pool (and the engine's record pool) keeps
     * free, so nothing is allocated once they are filled. */
    c.section("jenvelope", ysptest::EngineCfg()
                               .set("envelope_nf", 8)
                               .set("left_nf", 2)
                               .set("envelope_thresh", 40)
                               .set("min_speccrest", 60)
                               .set("right_min_thresh", 20));
    return c;
}

ysp_test::Pcm talker_scene(int n, double seconds)
{
    ysp_test::Scene s;
    s.mics = gbftest::ring(n);
    s.wins = 320;
    s.coherence = ysp_test::Coherence::bessel_j0;
    // Two bursts from the same direction, at 0.2 to 0.7 s and 1.0 to 1.5 s, with a pause in which
    // the gate can close a segment. The source power is 400 times the diffuse power.
    for (double at : {0.2, 1.0}) {
        ysp_test::Source t;
        t.theta = 60, t.power = 4e6, t.start = at, t.stop = at + 0.5;
        s.sources.push_back(t);
    }
    s.diffuse_power = 1e4;
    s.sensor_power = 100;
    s.seed = 3;
    return ysp_test::make_pcm(s, (int)(seconds * 16000));
}

struct Reports {
    std::vector<int> counts, starts, ends;
    static void on(void *u, ysp_ssl_extp_t *, int count, int start, int end)
    {
        // One entry per localiser report is added to all three vectors, so equal indices belong to
        // the same report.
        Reports *r = (Reports *)u;
        r->counts.push_back(count), r->starts.push_back(start), r->ends.push_back(end);
    }
};

TEST(GainnetBfScene, TalkerInDiffuseNoise)
{
    const int n = 4;
    Engine g(scene_cfg(n));
    ASSERT_NE(g.e, nullptr);
    Reports rep;
    ysp_gainnet_bf_set_ssl_notify(g.e, &rep, Reports::on);
    const ysp_test::Pcm p = talker_scene(n, 1.8);
    const auto ch = [&] {
        std::vector<std::vector<short>> v(n, std::vector<short>(p.nsamples));
        // The scene is interleaved by channel, while the engine takes one pointer per channel.
        for (int i = 0; i < p.nsamples; ++i)
            for (int c = 0; c < n; ++c) v[c][i] = p.pcm[(size_t)i * n + c];
        return v;
    }();
    testing::internal::CaptureStdout();
    ASSERT_EQ(g.feed(ch, 1), 0);
    const std::string log = testing::internal::GetCapturedStdout();
    /* Every whole hop comes out, then the rest with the end flag. */
    ASSERT_EQ((int)g.out.size(), p.nsamples);
    EXPECT_EQ(g.ends.back(), 1);
    // One call per whole hop plus the end call: 28800 samples give 180 + 1 = 181.
    EXPECT_EQ((int)g.lens.size(), p.nsamples / 160 + 1);
    /* One hop late: the output starts with a hop of near silence from the
     * zeroed overlap, and the talker's first burst comes through. */
    double e_first = 0.0, e_talk = 0.0;
    for (int i = 0; i < 160; ++i) e_first += (double)g.out[i] * g.out[i];
    // The burst starts at sample 3200 (0.2 s) and comes out a hop later. The 4000 samples summed
    // cover 0.25 s, well inside the 0.5 s burst.
    for (int i = 3200 + 160; i < 3200 + 160 + 4000; ++i) e_talk += (double)g.out[i] * g.out[i];
    EXPECT_LT(e_first / 160, 1e4);
    /* A NaN or an overflow in the beam would come out as +-32767. */
    int clamped = 0;
    for (short v : g.out) clamped += v == 32767 || v == -32767;
    EXPECT_EQ(clamped, 0);
    EXPECT_GT(e_talk / 4000, 1e4);
    const int starts = count(log, "speech start"), ends = count(log, "speech end");
    EXPECT_GE(starts, 1) << log;
    // One more start than ends is allowed, because a segment may still be open when the input
    // stops. A localiser report belongs to each closed segment, so the reports are matched with
    // the ends.
    EXPECT_TRUE(starts == ends || starts == ends + 1) << log;
    EXPECT_EQ((int)rep.counts.size(), ends) << log;
    for (size_t i = 0; i < rep.starts.size(); ++i) EXPECT_LE(rep.starts[i], rep.ends[i]);
}

TEST(GainnetBfScene, FeedAllocatesNothingAfterWarmUp)
{
    if (!alloc_count_works()) GTEST_SKIP();
    const int n = 4;
    Engine g(scene_cfg(n));
    ASSERT_NE(g.e, nullptr);
    const ysp_test::Pcm p = talker_scene(n, 1.5);
    std::vector<std::vector<short>> ch(n, std::vector<short>(p.nsamples));
    for (int i = 0; i < p.nsamples; ++i)
        for (int c = 0; c < n; ++c) ch[c][i] = p.pcm[(size_t)i * n + c];
    // The fixture's callback appends to these vectors during the counted feeds. Reserved up front,
    // they do not add allocations of their own to the count.
    g.out.reserve(p.nsamples), g.lens.reserve(1000), g.ends.reserve(1000);
    const int chunk = 400;
    // The pointer array is built once and the engine is called directly, because g.feed() builds a
    // new vector on each call.
    std::vector<const short *> ptr(n);
    testing::internal::CaptureStdout();
    long before = 0;
    for (int at = 0; at + chunk <= p.nsamples; at += chunk) {
        // Counting starts after 8 chunks, 3200 samples or 20 hops, just as the first burst begins.
        // A chunk of 400 is 2.5 hops, so the feeds also cover a partly filled queue.
        if (at == 8 * chunk) before = alloc_count();
        for (int c = 0; c < n; ++c) ptr[c] = &ch[c][at];
        ASSERT_EQ(ysp_gainnet_bf_feed(g.e, ptr.data(), chunk, 0), 0);
    }
    // Read before the capture ends, since fetching the captured text allocates a string.
    const long made = alloc_count() - before;
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(made, 0);
}

} // namespace

} // namespace gainnet_bf_feed_test
