/*
 * Checks a multichannel short-time Fourier transform: how its settings are validated and loaded
 * from text, which frames a fed signal yields, what spectra those frames hold and how message
 * buffers are recycled. A typical test derives the hop with the config update, creates the
 * transform, attaches a Receiver and feeds rows of 16-bit samples. The update has to come first,
 * because creation refuses a config whose hop is still 0. The Receiver copies a frame inside the
 * callback, so later checks do not depend on the message it came from. Those copies are compared
 * with another run or with a plain double-precision sum.
 */
#include "ysp/core/fft/stft2.h"

#include "ysp/core/main_cfg.h"
#include "ysp/core/window.h"

#include "tests/support/pi.h"
#include "tests/support/tempdir.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <complex>
#include <fstream>
#include <memory>
#include <random>
#include <set>
#include <vector>

namespace stft2_test {

namespace {

using Stft = std::unique_ptr<ysp_stft2_t, decltype(&ysp_stft2_delete)>;
using zd = std::complex<double>;

using ysptest::kPi;

// Starts from the defaults and lets the update derive the hop, so the result can go straight to
// ysp_stft2_new. The check is an EXPECT because ASSERT needs a function returning void; a failed
// update is recorded and the config is still returned.
ysp_stft2_cfg_t config(int channel, int win, float overlap)
{
    ysp_stft2_cfg_t cfg;
    ysp_stft2_cfg_init(&cfg);
    cfg.channel = channel;
    cfg.win = win;
    cfg.overlap = overlap;
    EXPECT_EQ(ysp_stft2_cfg_update(&cfg), 0);
    return cfg;
}

// One callback as the test saw it. Once the message has been given back it belongs to the pool and
// may be refilled for a later frame, so read start and bins from here and use msg for its
// identity.
struct Frame {
    ysp_stft2_msg_t *msg; /* null for the empty end-of-stream call */
    float start;
    int pos;
    int is_end;
    std::vector<std::vector<ysp_complex_t>> bins; /* [channel][bin] */
};

/* Copies every frame it is handed; keeps the messages (or returns them at
 * once) so the pool can be observed. */
struct Receiver {
    // Borrowed, not owned. It must be set before the first frame arrives, since notify takes the
    // channel and bin counts from it.
    ysp_stft2_t *stft = nullptr;
    // When false, the messages stay out of the pool and the test has to return them or leave them
    // for the transform's delete.
    bool give_back = true;
    std::vector<Frame> frames;

    // Static so that it can serve as a plain callback; the Receiver itself travels through the
    // user pointer.
    static int notify(void *user, ysp_stft2_msg_t *msg, int pos, int is_end)
    {
        Receiver *r = (Receiver *)user;
        // A start of -1 marks the call without a message, a value no frame in these tests can
        // have.
        Frame f{msg, msg ? msg->start : -1.0f, pos, is_end, {}};
        if (msg) {
            const int channels = r->stft->cfg->channel;
            // The message is laid out as [bin][channel]. The copy is turned round to
            // [channel][bin], so that the spectrum of one channel is a single vector that can be
            // compared as a whole.
            f.bins.assign(channels, std::vector<ysp_complex_t>(r->stft->nbin));
            for (int c = 0; c < channels; ++c)
                for (int k = 0; k < r->stft->nbin; ++k)
                    f.bins[c][k] = msg->fft[k][c];
            // The copy has to be complete before this point: once pushed, the message can be
            // handed out again for the next frame.
            if (r->give_back)
                ysp_stft2_push_msg(r->stft, msg);
        }
        r->frames.push_back(f);
        return 0;
    }

    // Registers the address of this object, so the Receiver must stay where it is and outlive the
    // last feed.
    void attach(ysp_stft2_t *s)
    {
        stft = s;
        ysp_stft2_set_notify(s, this, notify);
    }
};

/* Channel c of a multichannel signal, and the row pointers the feed takes. */
struct Signal {
    std::vector<std::vector<short>> ch;

    // A fixed seed makes a test's signal repeatable from run to run. Values span the full 16-bit
    // range with both extremes included, so scaling is exercised at its limits.
    Signal(int channels, int len, unsigned seed)
    {
        std::mt19937 rng(seed);
        std::uniform_int_distribution<int> u(SHRT_MIN, SHRT_MAX);
        ch.assign(channels, std::vector<short>(len));
        for (auto &c : ch)
            for (short &v : c)
                v = (short)u(rng);
    }

    // Gives one pointer per channel, each already advanced to sample i. The pointers go into ch,
    // so they hold while its vectors are not resized, and a feed may read at most size() - i
    // samples through them.
    std::vector<short *> at(int i)
    {
        std::vector<short *> p;
        for (auto &c : ch)
            p.push_back(c.data() + i);
        return p;
    }

    // The rows have equal length, so the first one speaks for all; with no channels the size is 0.
    int size() const { return ch.empty() ? 0 : (int)ch[0].size(); }
};

/* Feeds the signal in pieces of the given lengths (cycled), ending the stream. */
std::vector<Frame> run(ysp_stft2_cfg_t &cfg, Signal &sig, std::vector<int> pieces)
{
    Stft s(ysp_stft2_new(&cfg), &ysp_stft2_delete);
    Receiver r;
    r.attach(s.get());
    // The list must not be empty and needs positive lengths, or the loop could not advance. The
    // last piece is cut to what remains: {7, 64, 1, 130, 19} adds up to 221, so after four rounds
    // of 1000 samples 116 are left, taken as 7, 64, 1 and then 44 instead of 130.
    for (int i = 0, p = 0; i < sig.size(); p = (p + 1) % (int)pieces.size()) {
        const int n = std::min(pieces[p], sig.size() - i);
        std::vector<short *> rows = sig.at(i);
        ysp_stft2_feed(s.get(), rows.data(), n, 0);
        i += n;
    }
    // The end is sent as a call of its own without samples, so the end flag reaches the receiver
    // with the pending remainder, or with the empty call, and not with a full frame.
    ysp_stft2_feed(s.get(), nullptr, 0, 1);
    // The transform is deleted on return, so the msg pointers inside the result must not be
    // followed by the caller.
    return r.frames;
}

// Compares bit values without a tolerance, because the same samples must go through the same
// arithmetic however they were cut. The msg pointers are left out, as they differ between runs.
// The size checks are ASSERTs since the indexing below relies on them.
void expect_same_frames(const std::vector<Frame> &a, const std::vector<Frame> &b)
{
    ASSERT_EQ(a.size(), b.size());
    for (size_t i = 0; i < a.size(); ++i) {
        EXPECT_EQ(a[i].start, b[i].start) << i;
        EXPECT_EQ(a[i].pos, b[i].pos) << i;
        EXPECT_EQ(a[i].is_end, b[i].is_end) << i;
        ASSERT_EQ(a[i].bins.size(), b[i].bins.size());
        for (size_t c = 0; c < a[i].bins.size(); ++c)
            for (size_t k = 0; k < a[i].bins[c].size(); ++k) {
                ASSERT_EQ(a[i].bins[c][k].a, b[i].bins[c][k].a) << i << " " << c << " " << k;
                ASSERT_EQ(a[i].bins[c][k].b, b[i].bins[c][k].b) << i << " " << c << " " << k;
            }
    }
}

TEST(Stft2Config, DefaultsAndHop)
{
    ysp_stft2_cfg_t cfg;
    ysp_stft2_cfg_init(&cfg);
    EXPECT_EQ(cfg.channel, 4);
    EXPECT_EQ(cfg.win, 512);
    // The hop is derived data: it stays 0 until the update computes it, here 512 * (1 - 0.75) =
    // 128.
    EXPECT_EQ(cfg.hop, 0);
    EXPECT_EQ(cfg.overlap, 0.75f);
    EXPECT_EQ(cfg.use_fftscale, 1);
    // The OR of the flags is 0 exactly when none of them is set.
    EXPECT_EQ(cfg.use_sine | cfg.use_hann | cfg.use_hamming | cfg.use_conj_window | cfg.use_synthesis_window, 0);
    EXPECT_EQ(ysp_stft2_cfg_update(&cfg), 0);
    EXPECT_EQ(cfg.hop, 128);
    EXPECT_EQ(ysp_stft2_cfg_clean(&cfg), 0);

    /* Truncated in single precision: 512 * 0.7 is 153.6 -> 153; 0 keeps the whole frame. */
    const struct {
        int win;
        float overlap;
        int hop;
    } hops[] = {{512, 0.3f, 358}, {512, 0.0f, 512}, {2, 0.5f, 1}, {256, 0.5f, 128}, {64, 0.98f, 1}};
    for (auto h : hops) {
        cfg.win = h.win;
        cfg.overlap = h.overlap;
        EXPECT_EQ(ysp_stft2_cfg_update(&cfg), 0) << h.win << " " << h.overlap;
        // The expected hop repeats the calculation in float, and the next check pins it to a
        // literal. For example, 512 * (1 - 0.3) = 358.4 gives 358, and 64 * (1 - 0.98) = 1.28
        // gives 1, the smallest hop accepted.
        EXPECT_EQ(cfg.hop, (int)((float)h.win * (1 - h.overlap)));
        EXPECT_EQ(cfg.hop, h.hop);
    }
}

/* Each of these would hang the feed, write outside the buffers or overrun the
 * transform's output. */
TEST(Stft2Config, RefusesUnsafeShapes)
{
    // Window 1 with overlap 0 would give a hop of 1, so there it is the window itself that is
    // refused. With 64 and 0.999 the product is 0.064, which truncates to a hop of 0. NaN fails
    // every ordered comparison and so slips past a plain range test written as "too small or too
    // large". With -1e30 the product does not fit an int, so it has to be caught before the
    // conversion.
    const struct {
        const char *what;
        int channel, win;
        float overlap;
    } bad[] = {
        {"overlap 1", 4, 512, 1.0f},       {"overlap above 1", 4, 512, 1.5f},
        {"negative overlap", 4, 512, -0.5f}, {"win 480", 4, 480, 0.75f},
        {"win 1", 4, 1, 0.0f},               {"win 0", 4, 0, 0.75f},
        {"negative win", 4, -512, 0.75f},    {"negative channel", -1, 512, 0.75f},
        {"hop under 1", 4, 64, 0.999f},      {"NaN overlap", 4, 512, NAN},
        {"huge overlap", 4, 512, -1e30f},
    };
    for (auto b : bad) {
        ysp_stft2_cfg_t cfg;
        ysp_stft2_cfg_init(&cfg);
        cfg.channel = b.channel;
        cfg.win = b.win;
        cfg.overlap = b.overlap;
        EXPECT_EQ(ysp_stft2_cfg_update(&cfg), -1) << b.what;
        // Creation must refuse the same shapes on its own, since a caller may ignore the result of
        // the update.
        EXPECT_EQ(ysp_stft2_new(&cfg), nullptr) << b.what;
    }
    /* Without the update step the hop is 0. */
    ysp_stft2_cfg_t cfg;
    ysp_stft2_cfg_init(&cfg);
    EXPECT_EQ(ysp_stft2_new(&cfg), nullptr);
}

// The loader works on void pointers. These wrappers restore the type inside the call, because
// calling a function through a pointer of a different function type is undefined.
int cfg_init(void *c)
{
    return ysp_stft2_cfg_init((ysp_stft2_cfg_t *)c);
}
int cfg_clean(void *c)
{
    return ysp_stft2_cfg_clean((ysp_stft2_cfg_t *)c);
}
int cfg_update_local(void *c, ysp_local_cfg_t *section)
{
    return ysp_stft2_cfg_update_local((ysp_stft2_cfg_t *)c, section);
}
int cfg_update(void *c)
{
    return ysp_stft2_cfg_update((ysp_stft2_cfg_t *)c);
}

/* An owner that embeds the STFT settings and reads them from its "stft2"
 * sub-section, so keys the sub-section lacks come from the owner's. */
struct OwnerCfg {
    int level; /* keeps the embedded record off offset 0 */
    ysp_stft2_cfg_t stft2;
};
// The owner callbacks receive the start of the OwnerCfg and pass on the address of the embedded
// member. A plain cast of the record would read level as the first STFT field.
int owner_init(void *c)
{
    return ysp_stft2_cfg_init(&((OwnerCfg *)c)->stft2);
}
int owner_clean(void *c)
{
    return ysp_stft2_cfg_clean(&((OwnerCfg *)c)->stft2);
}
int owner_update_local(void *c, ysp_local_cfg_t *section)
{
    // A text without the sub-section is not an error: 0 is returned and the defaults from init
    // stay in place. The 5 is the length of the name.
    ysp_local_cfg_t *sub = ysp_local_cfg_find_lc(section, "stft2", 5);
    return sub ? ysp_stft2_cfg_update_local(&((OwnerCfg *)c)->stft2, sub) : 0;
}
int owner_update(void *c)
{
    return ysp_stft2_cfg_update(&((OwnerCfg *)c)->stft2);
}

using MainCfg = std::unique_ptr<ysp_main_cfg_t, decltype(&ysp_main_cfg_delete)>;

// Runs text through the real file loader. The result is null when loading fails; otherwise its cfg
// must be cast to the record chosen by owner, OwnerCfg or the bare STFT settings.
MainCfg load(const std::string &text, bool owner = false)
{
    TempDir dir;
    const std::string path = dir / "stft2.cfg";
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the loader opens the file.
    std::ofstream(path) << text;
    // The size and the four callbacks must describe the same record, as the callbacks write into
    // memory of that size.
    ysp_main_cfg_t *m = owner ? ysp_main_cfg_new((int)sizeof(OwnerCfg), owner_init, owner_clean, owner_update_local,
                                                 owner_update, path.c_str())
                              : ysp_main_cfg_new((int)sizeof(ysp_stft2_cfg_t), cfg_init, cfg_clean,
                                                 cfg_update_local, cfg_update, path.c_str());
    return MainCfg(m, &ysp_main_cfg_delete);
}

TEST(Stft2Config, LoadsFromText)
{
    {
        SCOPED_TRACE("empty text keeps the defaults");
        MainCfg m = load("");
        ASSERT_NE(m, nullptr);
        const ysp_stft2_cfg_t *cfg = (ysp_stft2_cfg_t *)m->cfg;
        EXPECT_EQ(cfg->channel, 4);
        EXPECT_EQ(cfg->win, 512);
        EXPECT_EQ(cfg->hop, 128);
        EXPECT_EQ(cfg->use_fftscale, 1);
    }
    {
        SCOPED_TRACE("every key; flags on only for 1");
        // The flag values tell number parsing from text comparison: 01 counts as 1 and is on,
        // while 2 is a number other than 1 and is off.
        MainCfg m = load("use_sine=2;\nuse_hamming=1;\nuse_hann=1;\nuse_fftscale=0;\nuse_conj_window=01;\n"
                         "use_synthesis_window=1;\nchannel=6;\nwin=256;\noverlap=0.5;\n");
        ASSERT_NE(m, nullptr);
        ysp_stft2_cfg_t *cfg = (ysp_stft2_cfg_t *)m->cfg;
        EXPECT_EQ(cfg->use_sine, 0);
        EXPECT_EQ(cfg->use_hamming, 1);
        EXPECT_EQ(cfg->use_hann, 1);
        EXPECT_EQ(cfg->use_fftscale, 0);
        EXPECT_EQ(cfg->use_conj_window, 1);
        EXPECT_EQ(cfg->use_synthesis_window, 1);
        EXPECT_EQ(cfg->channel, 6);
        EXPECT_EQ(cfg->win, 256);
        EXPECT_EQ(cfg->overlap, 0.5f);
        EXPECT_EQ(cfg->hop, 128);
        /* Hamming wins over Hann; without use_fftscale the scale stays 1. */
        Stft s(ysp_stft2_new(cfg), &ysp_stft2_delete);
        ASSERT_NE(s, nullptr);
        // The window generator's buffer is released with free, so the smart pointer needs that
        // deleter in place of delete.
        std::unique_ptr<float, decltype(&free)> ham(ysp_math_create_float_ham_window(256), &free);
        for (int j = 0; j < 256; ++j)
            ASSERT_EQ(s->window[j], ham.get()[j]) << j;
        EXPECT_EQ(s->scale, 1.0f);
    }
    {
        SCOPED_TRACE("sub-section with the owner's keys behind it");
        // The channel count and the overlap stand outside the sub-section and are found through
        // it, while win comes from inside. The hop of 48 proves that both levels were combined: 64
        // * (1 - 0.25).
        MainCfg m = load("channel=3;\noverlap=0.25;\nstft2={\n  win=64;\n  use_sine=1;\n}\n", true);
        ASSERT_NE(m, nullptr);
        const ysp_stft2_cfg_t *cfg = &((OwnerCfg *)m->cfg)->stft2;
        EXPECT_EQ(cfg->channel, 3);
        EXPECT_EQ(cfg->win, 64);
        EXPECT_EQ(cfg->hop, 48);
        EXPECT_EQ(cfg->use_sine, 1);
    }
}

TEST(Stft2Config, UnsafeTextsFailToLoad)
{
    // In the last text, a window of 1 is reason enough for refusal, whatever the unreadable
    // overlap turns into.
    for (const char *text : {"overlap=1;", "overlap=-0.5;", "win=480;", "channel=-1;", "win=0;", "overlap=x;win=1;"}) {
        // gtest allows one stdout capture at a time, so every round must fetch the output before
        // the next capture starts.
        testing::internal::CaptureStdout();
        MainCfg m = load(text);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(m, nullptr) << text;
        EXPECT_NE(out.find("update failed"), std::string::npos) << text << ": " << out;
    }
}

TEST(Stft2, FramesEveryHopFromTheFirstFullFrame)
{
    ysp_stft2_cfg_t cfg = config(2, 512, 0.75f);
    Stft s(ysp_stft2_new(&cfg), &ysp_stft2_delete);
    ASSERT_NE(s, nullptr);
    // A real signal of 512 samples has 512 / 2 + 1 = 257 distinct bins.
    EXPECT_EQ(s->nbin, 257);
    Receiver r;
    r.attach(s.get());
    Signal sig(2, 512 + 3 * 128 + 100, 1);
    std::vector<short *> rows = sig.at(0);
    // One sample short of a window must give no frame; the single sample fed next completes it.
    ysp_stft2_feed(s.get(), rows.data(), 511, 0);
    EXPECT_TRUE(r.frames.empty());
    rows = sig.at(511);
    ysp_stft2_feed(s.get(), rows.data(), 1, 0);
    ASSERT_EQ(r.frames.size(), 1u);
    for (int h = 1; h <= 3; ++h) {
        rows = sig.at(512 + (h - 1) * 128);
        ysp_stft2_feed(s.get(), rows.data(), 128, 0);
    }
    // These last 100 samples are fewer than a hop, so the count stays at four frames.
    rows = sig.at(512 + 3 * 128);
    ysp_stft2_feed(s.get(), rows.data(), 100, 0);
    ASSERT_EQ(r.frames.size(), 4u);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(r.frames[i].start, 128.0f * i);
        EXPECT_EQ(r.frames[i].pos, 512);
        EXPECT_EQ(r.frames[i].is_end, 0);
    }
    EXPECT_EQ(s->samples, 512 + 3 * 128 + 100);
    // After a frame, the last 512 - 128 = 384 samples stay buffered as the overlap for the next
    // one, and the 100 new samples are added behind them.
    EXPECT_EQ(s->pos, 384 + 100);
}

TEST(Stft2, PieceLengthsDoNotChangeTheFrames)
{
    ysp_stft2_cfg_t cfg = config(3, 64, 0.7f); /* hop 19: frames do not line up with the pieces */
    cfg.use_hann = 1;
    Signal sig(3, 1000, 2);
    const auto whole = run(cfg, sig, {1000});
    // One frame for the first full window, (1000 - 64) / 19 = 49 more at whole hops, and the end
    // frame, 51 in all. The end frame starts at 50 * 19 = 950 and holds the remaining 50 samples.
    ASSERT_EQ(whole.size(), 1 + (1000 - 64) / 19 + 1u);
    EXPECT_EQ(whole.back().is_end, 1);
    // Single samples put the frame boundary between two feeds every time; the mixed lengths below
    // add pieces that are longer than a window and complete several frames at once.
    expect_same_frames(run(cfg, sig, {1}), whole);
    expect_same_frames(run(cfg, sig, {7, 64, 1, 130, 19}), whole);
}

/* bins[k] = scale * sum w[j] x[j] / 32768 e^(-2 pi i jk / win), in double. */
std::vector<zd> naive_bins(const std::vector<short> &x, int from, int count, const float *window, double scale,
                           int win)
{
    // The direct sum takes win * win / 2 steps and is meant for small windows. Bins above win / 2
    // are left out because they mirror the lower ones for real input.
    std::vector<zd> out(win / 2 + 1);
    for (int k = 0; k <= win / 2; ++k) {
        zd s = 0;
        // Stopping at count is the same as padding the frame with zeros up to win, which is how an
        // end frame is expected to look. A null window weighs every sample with 1.
        for (int j = 0; j < count; ++j) {
            const double w = window ? window[j] : 1.0;
            // The factor is 2^-15 in float, a power of two, so converting the sample loses
            // nothing.
            s += w * ((float)x[from + j] * 3.0517578e-05f) * std::polar(1.0, -2 * kPi * j * k / win);
        }
        out[k] = scale * s;
    }
    return out;
}

// For real input the first and the last bin are sums of real terms, so their imaginary parts must
// be exactly 0; the other values get the tolerance.
void expect_bins(const std::vector<ysp_complex_t> &got, const std::vector<zd> &want, double tol)
{
    ASSERT_EQ(got.size(), want.size());
    EXPECT_EQ(got.front().b, 0.0f);
    EXPECT_EQ(got.back().b, 0.0f);
    for (size_t k = 0; k < got.size(); ++k) {
        EXPECT_NEAR(got[k].a, want[k].real(), tol) << "bin " << k;
        EXPECT_NEAR(got[k].b, want[k].imag(), tol) << "bin " << k;
    }
}

TEST(Stft2, SpectraFollowTheWindowPrecedenceAndScale)
{
    using Maker = float *(*)(int);
    // Several flags may be set together. The last three rows fix the order in which they win:
    // sine, hamming, hann, conj.
    const struct {
        const char *what;
        bool sine, hamming, hann, conj;
        Maker window;
    } cases[] = {
        {"none", 0, 0, 0, 0, nullptr},
        {"sine", 1, 0, 0, 0, ysp_math_create_sine_window},
        {"hamming", 0, 1, 0, 0, ysp_math_create_float_ham_window},
        {"hann", 0, 0, 1, 0, ysp_math_create_hanning_window},
        {"conj", 0, 0, 0, 1, ysp_math_create_conj_window},
        {"sine over all", 1, 1, 1, 1, ysp_math_create_sine_window},
        {"hamming over hann and conj", 0, 1, 1, 1, ysp_math_create_float_ham_window},
        {"hann over conj", 0, 0, 1, 1, ysp_math_create_hanning_window},
    };
    const int win = 64, hop = 32;
    Signal sig(2, 100, 3);
    for (const auto &c : cases)
        for (int fftscale : {0, 1}) {
            SCOPED_TRACE(testing::Message() << c.what << " fftscale " << fftscale);
            ysp_stft2_cfg_t cfg = config(2, win, 0.5f);
            cfg.use_sine = c.sine;
            cfg.use_hamming = c.hamming;
            cfg.use_hann = c.hann;
            cfg.use_conj_window = c.conj;
            cfg.use_fftscale = fftscale;
            std::unique_ptr<float, decltype(&free)> w(c.window ? c.window(win) : nullptr, &free);
            // The scale applies when a window was chosen and the flag is on, here 1 / sqrt(64) =
            // 0.125. In the "none" case it stays 1 even with the flag set.
            const double scale = c.window && fftscale ? 1 / std::sqrt((double)win) : 1.0;
            const auto frames = run(cfg, sig, {100});
            /* Two full frames and the end frame with 100 - 64 = 36 real samples. */
            ASSERT_EQ(frames.size(), 3u);
            EXPECT_EQ(frames[2].pos, 100 - 2 * hop);
            EXPECT_EQ(frames[2].start, (float)hop * 2);
            // The frame's pos is passed as the sample count, so the end frame is compared as 36
            // windowed samples followed by 28 zeros.
            for (int f = 0; f < 3; ++f)
                for (int ch = 0; ch < 2; ++ch)
                    expect_bins(frames[f].bins[ch], naive_bins(sig.ch[ch], hop * f, frames[f].pos, w.get(), scale, win),
                                2e-5);
        }
}

TEST(Stft2, ConstantHalfScaleGivesOnlyDc)
{
    ysp_stft2_cfg_t cfg = config(4, 512, 0.75f);
    Stft s(ysp_stft2_new(&cfg), &ysp_stft2_delete);
    Receiver r;
    r.attach(s.get());
    std::vector<short> x(512, 16384);
    // All four channels share one buffer, so a mix-up of channels would not show here; this test
    // is about the values.
    std::vector<short *> rows(4, x.data());
    ysp_stft2_feed(s.get(), rows.data(), 512, 0);
    ASSERT_EQ(r.frames.size(), 1u);
    for (const auto &bins : r.frames[0].bins) {
        // A sample of 16384 becomes 0.5, and 512 * 0.5 = 256 without a window or scale. These
        // numbers are exact in float, which is why no tolerance is used.
        EXPECT_EQ(bins[0].a, 256.0f);
        EXPECT_EQ(bins[0].b, 0.0f);
        for (size_t k = 1; k < bins.size(); ++k) {
            EXPECT_EQ(bins[k].a, 0.0f) << k;
            EXPECT_EQ(bins[k].b, 0.0f) << k;
        }
    }
}

TEST(Stft2, EndOfStream)
{
    ysp_stft2_cfg_t cfg = config(1, 16, 0.5f);
    Stft s(ysp_stft2_new(&cfg), &ysp_stft2_delete);
    Receiver r;
    r.attach(s.get());

    /* Nothing pending: one empty call carrying the feed's own flag. */
    ysp_stft2_feed(s.get(), nullptr, 0, 1);
    ASSERT_EQ(r.frames.size(), 1u);
    EXPECT_EQ(r.frames[0].msg, nullptr);
    EXPECT_EQ(r.frames[0].pos, 0);
    EXPECT_EQ(r.frames[0].is_end, 1);

    /* 16 + 8 + 5 samples: frames at 0 and 8, then 8 + 5 pending from 16. */
    r.frames.clear();
    Signal sig(1, 29, 4);
    std::vector<short *> rows = sig.at(0);
    ysp_stft2_feed(s.get(), rows.data(), 29, 1);
    ASSERT_EQ(r.frames.size(), 3u);
    // A reference into the vector: it must not be used after the next feed, which may make the
    // vector grow and move its elements.
    const Frame &last = r.frames[2];
    EXPECT_EQ(last.pos, 13);
    EXPECT_EQ(last.is_end, 1);
    EXPECT_EQ(last.start, 29.0f - 13.0f);
    expect_bins(last.bins[0], naive_bins(sig.ch[0], 16, 13, nullptr, 1.0, 16), 2e-5);
    // Ending the stream drops the overlap as well, so nothing of it leaks into the next frame.
    EXPECT_EQ(s->pos, 0);

    /* The stream just ended: the next end finds nothing pending. */
    ysp_stft2_feed(s.get(), nullptr, 0, 1);
    ASSERT_EQ(r.frames.size(), 4u);
    EXPECT_EQ(r.frames[3].msg, nullptr);

    /* Reset restarts the sample count; the buffers are overwritten. */
    ysp_stft2_reset(s.get());
    r.frames.clear();
    // The rows still point at sample 0, so the first 16 samples are fed again and must give the
    // frame of a new stream.
    ysp_stft2_feed(s.get(), rows.data(), 16, 0);
    ASSERT_EQ(r.frames.size(), 1u);
    EXPECT_EQ(r.frames[0].start, 0.0f);
    expect_bins(r.frames[0].bins[0], naive_bins(sig.ch[0], 0, 16, nullptr, 1.0, 16), 2e-5);
}

TEST(Stft2, PoolKeepsTenReturnedMessages)
{
    ysp_stft2_cfg_t cfg = config(2, 16, 0.5f);
    Stft s(ysp_stft2_new(&cfg), &ysp_stft2_delete);
    Receiver r;
    r.give_back = false;
    r.attach(s.get());
    Signal sig(2, 16 + 11 * 8, 5);
    std::vector<short *> rows = sig.at(0);
    // 16 samples give the first frame and 11 * 8 more give eleven others. As none is returned,
    // twelve separate messages are in use.
    ysp_stft2_feed(s.get(), rows.data(), 16 + 11 * 8, 0);
    ASSERT_EQ(r.frames.size(), 12u);
    EXPECT_EQ(s->msg_hoard.use_count, 12);
    EXPECT_EQ(s->msg_hoard.free_count, 0);
    for (const Frame &f : r.frames)
        EXPECT_EQ(f.msg->flag, 0);

    std::set<ysp_stft2_msg_t *> kept;
    for (int i = 0; i < 11; ++i) {
        ysp_stft2_push_msg(s.get(), r.frames[i].msg);
        if (i < 10)
            kept.insert(r.frames[i].msg);
    }
    /* The eleventh came back while ten were free: destroyed (LSan sees a leak otherwise). */
    EXPECT_EQ(s->msg_hoard.free_count, 10);
    EXPECT_EQ(s->msg_hoard.use_count, 1);

    /* Later frames come from the ten kept ones. */
    r.frames.erase(r.frames.begin(), r.frames.begin() + 11);
    // The buffer still holds 8 samples of overlap, so these 80 samples complete ten frames, one
    // for every 8. The frame at index 0 is the twelfth of the first run, which was never returned,
    // so the loop below starts at 1.
    Signal more(2, 10 * 8, 6);
    rows = more.at(0);
    ysp_stft2_feed(s.get(), rows.data(), 10 * 8, 0);
    ASSERT_EQ(r.frames.size(), 11u);
    for (size_t i = 1; i < r.frames.size(); ++i)
        EXPECT_EQ(kept.count(r.frames[i].msg), 1u) << i;
    EXPECT_EQ(s->msg_hoard.free_count, 0);
    EXPECT_EQ(s->msg_hoard.use_count, 11);
    /* Delete destroys the eleven still held here. */
}

TEST(Stft2, WithoutReceiverMessagesReturnAtOnce)
{
    ysp_stft2_cfg_t cfg = config(2, 16, 0.5f);
    Stft s(ysp_stft2_new(&cfg), &ysp_stft2_delete);
    Signal sig(2, 200, 7);
    std::vector<short *> rows = sig.at(0);
    // Without a callback a message goes back to the pool before the next frame needs one, so a
    // single message serves the whole signal.
    ysp_stft2_feed(s.get(), rows.data(), 200, 1);
    EXPECT_EQ(s->msg_hoard.use_count, 0);
    EXPECT_EQ(s->msg_hoard.free_count, 1);
}

TEST(Stft2, NoChannelsStillFrames)
{
    ysp_stft2_cfg_t cfg = config(0, 16, 0.5f);
    Stft s(ysp_stft2_new(&cfg), &ysp_stft2_delete);
    ASSERT_NE(s, nullptr);
    Receiver r;
    r.attach(s.get());
    // With no channels there is no row to read, so null rows are accepted and only the sample
    // count drives the frames.
    ysp_stft2_feed(s.get(), nullptr, 40, 1);
    ASSERT_EQ(r.frames.size(), 5u); /* at 16, 24, 32, 40 and the end */
    EXPECT_EQ(r.frames[3].start, 24.0f);
    // The 8 samples are the overlap left by the frame completed at 40: overlap alone counts as
    // pending at the end.
    EXPECT_EQ(r.frames[4].pos, 8);
}

/* A daemon runs for months: the start positions stay exact past 2^24
 * samples (where a float stops counting single samples) and past 2^31 and
 * 2^32 (where a 32-bit counter wraps); the float start is the nearest float. */
TEST(Stft2, StartPositionsStayExactOnLongRuns)
{
    // Most bases sit just below a limit, so that the 45 samples fed here cross it during the run.
    // 2^24 + 1 is the first whole number that a float cannot hold.
    const int64_t bases[] = {0, (1 << 24) - 5, (1 << 24) + 1, INT_MAX - 3, ((int64_t)1 << 32) - 7,
                             (int64_t)1 << 32};
    for (int64_t base : bases) {
        ysp_stft2_cfg_t cfg = config(1, 16, 0.5f);
        Stft s(ysp_stft2_new(&cfg), &ysp_stft2_delete);
        struct Seen {
            ysp_stft2_t *stft;
            std::vector<int64_t> starts;
            std::vector<float> floats;
        } seen{s.get(), {}, {}};
        // A lambda without captures converts to the plain callback type, so its state has to come
        // through user.
        ysp_stft2_set_notify(s.get(), &seen, [](void *user, ysp_stft2_msg_t *msg, int, int) {
            Seen *v = (Seen *)user;
            if (!msg) return 0;
            v->starts.push_back(msg->start_sample);
            v->floats.push_back(msg->start);
            return ysp_stft2_push_msg(v->stft, msg);
        });
        // Moving the counter directly stands in for months of input. It must happen before the
        // first feed, since the frame starts are derived from it.
        s->samples = base;
        Signal sig(1, 45, 8);
        // Pieces of 5 do not line up with the hop of 8, so frames are completed in the middle of a
        // feed.
        for (int i = 0; i < sig.size(); i += 5) {
            std::vector<short *> rows = sig.at(i);
            ysp_stft2_feed(s.get(), rows.data(), 5, 0);
        }
        EXPECT_EQ(s->samples, base + 45);
        /* Frames at 16, 24, 32 and 40, then the 13 samples pending from 32. */
        ysp_stft2_feed(s.get(), nullptr, 0, 1);
        const std::vector<int64_t> want{base, base + 8, base + 16, base + 24, base + 32};
        EXPECT_EQ(seen.starts, want) << base;
        ASSERT_EQ(seen.floats.size(), want.size());
        // The float is checked against the exact position rounded once. For a base of 2^24 + 1,
        // the start sample is 16777217 and the float start 16777216.
        for (size_t i = 0; i < want.size(); ++i)
            EXPECT_EQ(seen.floats[i], (float)want[i]) << base << " frame " << i;
    }
}

} // namespace

} // namespace stft2_test
