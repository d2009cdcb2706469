/*
 * Drives the mixed voice engine hop by hop through ysp_vboxebf6_feed and checks what comes out.
 * Each test builds an engine from configuration text, adjusts settings, feeds synthetic
 * interleaved PCM and compares the samples collected by Sink, or the engine's own fields, with an
 * independent expectation. That expectation is the delayed input, the result of the separate
 * Chain, or values worked out by hand. Settings are usually changed after the engine is built and
 * before the first feed, and the edits to the loaded configuration record still take effect then.
 * The engine carries state from hop to hop, so the order of feeds is part of each scenario.
 */
#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "tests/support/alloc_count.h"
#include "tests/support/engine_cfg.h"
#include "tests/ysp/engines/vboxebf6_fixture.h"
#include "ysp/engines/vboxebf6.h"

namespace vboxebf6_feed_test {

namespace {

using namespace vb6;

/* Everything the audio callback delivered, and how often. */
struct Sink {
    // The samples of successive callbacks joined together, so a position here counts from the
    // start of the stream.
    std::vector<short> pcm;
    // One entry per callback, which lets a test tell one delivery of 512 samples from two of 256.
    std::vector<int> sizes;
    static void on(void *u, short *x, int n)
    {
        // u is the pointer registered with ysp_vboxebf6_set_notify, so the Sink must outlive the
        // feeds that report to it. The samples are copied out here and x is not kept after the
        // callback returns.
        Sink *s = (Sink *)u;
        s->pcm.insert(s->pcm.end(), x, x + n);
        s->sizes.push_back(n);
    }
};

/* Interleaved frames of nch channels: channel c of frame i from fn(c, i). */
std::vector<short> frames(int nch, int n, const std::function<double(int, int)> &fn)
{
    std::vector<short> v((size_t)nch * n);
    // fn is called channel by channel within a frame, frame after frame. Callers that draw random
    // numbers inside fn rely on this fixed order to get the same signal on each run.
    for (int i = 0; i < n; ++i)
        for (int c = 0; c < nch; ++c) v[(size_t)i * nch + c] = (short)lrint(fn(c, i));
    return v;
}

/* Noise of the given amplitude per channel, zero on the channels listed silent. */
std::vector<short> noise(int nch, int n, double amp, std::vector<int> silent = {}, unsigned seed = 3)
{
    std::mt19937 rng(seed);
    std::normal_distribution<double> g;
    return frames(nch, n, [&](int c, int) {
        // The number is drawn before the silent list is looked at, so silencing a channel leaves
        // the values on the other channels unchanged for the same seed.
        const double v = amp * g(rng);
        for (int s : silent)
            if (s == c) return 0.0;
        return v;
    });
}

// Splits the signal into calls of chunk frames, the last one shorter if need be: 3072 frames in
// chunks of 700 give four calls of 700 and one of 272. The final argument stays 0, so a rest
// smaller than a hop remains queued and is not delivered. A failed ASSERT leaves only this helper;
// the calling test goes on.
void feed_chunks(ysp_vboxebf6_t *e, const std::vector<short> &pcm, int nch, int chunk)
{
    const int n = (int)(pcm.size() / nch);
    for (int i = 0; i < n; i += chunk) ASSERT_EQ(ysp_vboxebf6_feed(e, pcm.data() + (size_t)i * nch, std::min(chunk, n - i), 0), 0);
}

/* The identity set-up: denoise off, no AGC model or gain controller, the
 * band limit keeping every bin. */
void make_identity(ysp_vboxebf6_t *e)
{
    e->cfg->clip_s = -1; // written into the loaded record, in bins
    e->cfg->clip_e = e->nbin;
    ysp_vboxebf6_set_denoiseenable(e, 0);
}

TEST(Vboxebf6Feed, IdentityIsMicrophoneZeroOneHopLate)
{
    // 4000 frames hold 15 whole hops of 256, that is 3840 samples; the other 160 frames stay in
    // the queue and must not show up in the sink.
    const int nch = 3, n = 4000, hop = 256;
    // Microphones 0 and 1, a silent reference on channel 2.
    const std::vector<short> pcm = noise(nch, n, 3000.0, {2});
    std::vector<std::vector<short>> outs;
    // One frame per call, a size that does not divide the hop, and the whole signal at once. Each
    // size gets a new engine because overlap and queue contents would carry over.
    for (int chunk : {1, 160, 4096}) {
        Engine en(with_models().text);
        ASSERT_NE(en.e, nullptr) << en.out;
        make_identity(en.e);
        Sink sink;
        ysp_vboxebf6_set_notify(en.e, &sink, Sink::on);
        feed_chunks(en.e, pcm, nch, chunk);
        ASSERT_EQ(sink.pcm.size(), (size_t)(n / hop * hop));
        for (size_t i = 0; i < sink.pcm.size(); ++i) {
            // The first hop out is silence, and output sample 256 then corresponds to input frame
            // 0. One step of difference is allowed for rounding through the transform and back.
            const int want = i < (size_t)hop ? 0 : pcm[(i - hop) * nch];
            ASSERT_LE(abs(sink.pcm[i] - want), 1) << i;
        }
        outs.push_back(sink.pcm);
    }
    // Between chunk sizes no tolerance is given: how the caller cuts the stream must not change a
    // single sample.
    EXPECT_EQ(outs[0], outs[1]);
    EXPECT_EQ(outs[0], outs[2]);
}

/* The test's own analysis, suppression and synthesis chain. */
struct Chain {
    // For a window of 512 the hop is 256 and there are 257 bins. The constructor's initialisers
    // use w and not these members, so they do not depend on declaration order.
    int wins, hop, nbin;
    ysp_drft_t *drft;
    std::vector<float> aw, sw, buf, out_mem, pcm;
    // Memory and spectrum are kept per microphone, since the analysis carries samples over from
    // one hop to the next. Synthesis has a single output and needs just one out_mem.
    std::vector<std::vector<float>> mem;
    std::vector<std::vector<ysp_complex_t>> spec;
    Chain(int w, int nmic) : wins(w), hop(w / 2), nbin(w / 2 + 1), drft(ysp_drft_new(w)), aw(w), sw(w), buf(w), out_mem(w / 2), pcm(w / 2)
    {
        // A sine window sampled at half-integer points, symmetric about the middle. The synthesis
        // window is derived from it, so aw must be filled before the next call.
        for (int i = 0; i < w; ++i) aw[i] = (float)sin((i + 0.5) * 3.14159265358979 / w);
        ysp_drft_init_synthesis_window(sw.data(), aw.data(), w);
        mem.assign(nmic, std::vector<float>(hop));
        spec.assign(nmic, std::vector<ysp_complex_t>(nbin));
    }
    ~Chain() { ysp_drft_delete(drft); }
    // Takes one hop of a single channel, already de-interleaved, and leaves the result in spec[m].
    // Hops of one microphone must come in time order because mem[m] is updated on the way.
    void analyse(int m, const short *x) { ysp_drft_frame_analysis2(drft, buf.data(), mem[m].data(), spec[m].data(), x, wins, aw.data()); }
    // Leaves hop samples as floats in pcm, overwriting the previous hop, so the caller has to take
    // them before the next call.
    void synthesise(const ysp_complex_t *x) { ysp_drft_frame_synthesis(drft, buf.data(), out_mem.data(), x, pcm.data(), wins, sw.data()); }
};

// Rebuilds the engine's output outside the engine and expects equality to the last bit. With the
// denoise model and jmmse4 off and a silent reference, the path is analysis per microphone, mean
// over microphones, suppression, band limit, synthesis and conversion to short. The 700-frame
// chunks do not line up with hops, while the chain works hop by hop.
TEST(Vboxebf6Feed, AlgorithmicPathIsTheDenoisedMicrophoneMean)
{
    const int nch = 4, nmic = 3, n = 256 * 12, hop = 256;
    const std::vector<short> pcm = noise(nch, n, 2000.0, {3}, 9);
    Engine en(with_models(nmic, 1).text + "use_denoise_mdl=0; use_jmmse4=0;");
    ASSERT_NE(en.e, nullptr) << en.out;
    Sink sink;
    ysp_vboxebf6_set_notify(en.e, &sink, Sink::on);
    feed_chunks(en.e, pcm, nch, 700);

    // A second suppressor with the same settings as the engine's. It adapts over time, so it must
    // see the same spectra in the same order from the first hop on.
    ysp_jmmse_t *twin = ysp_jmmse_new(&en.cfg->jmmse2);
    Chain chain(512, nmic);
    std::vector<short> x(hop);
    std::vector<ysp_complex_t> mean(chain.nbin);
    std::vector<short> want;
    for (int h = 0; h < n / hop; ++h) {
        for (int m = 0; m < nmic; ++m) {
            for (int i = 0; i < hop; ++i) x[i] = pcm[(size_t)(h * hop + i) * nch + m];
            chain.analyse(m, x.data());
        }
        for (int k = 0; k < chain.nbin; ++k) {
            float re = 0, im = 0;
            for (int m = 0; m < nmic; ++m) {
                re += chain.spec[m][k].a;
                im += chain.spec[m][k].b;
            }
            // The sums are float and the scaling goes through double before the cast back.
            // Arithmetic in another precision or order could differ in the last bit and break the
            // exact comparison below.
            mean[k] = {(float)(re * (1.0 / nmic)), (float)(im * (1.0 / nmic))};
        }
        ysp_jmmse_denoise(twin, mean.data());
        // This has to come after the suppressor, which still sees the two edge bins, and before
        // synthesis.
        mean[0] = mean[chain.nbin - 1] = {0, 0}; // the default band limit
        chain.synthesise(mean.data());
        for (float v : chain.pcm) want.push_back(ysp_engine_to_short(v));
    }
    ysp_jmmse_delete(twin);
    EXPECT_EQ(sink.pcm, want);
    EXPECT_EQ(en.e->denoise_alg_factor, 1.0f);
}

// A label and a self-contained body. An ASSERT failing inside a body returns from that body alone,
// so the remaining cases still run, and the label is added to the failure message.
struct EdgeCase {
    const char *what;
    std::function<void()> run;
};

TEST(Vboxebf6Feed, EdgeCases)
{
    const std::vector<EdgeCase> cases = {
        {"short feeds produce nothing until a hop is there",
         [] {
             Engine en(with_models().text);
             Sink sink;
             ysp_vboxebf6_set_notify(en.e, &sink, Sink::on);
             const std::vector<short> pcm = noise(3, 300, 100.0);
             ASSERT_EQ(ysp_vboxebf6_feed(en.e, pcm.data(), 255, 0), 0);
             EXPECT_TRUE(sink.sizes.empty());
             // The offset is 255 frames of 3 channels. This one frame completes the first hop, so
             // exactly one callback of 256 follows.
             ASSERT_EQ(ysp_vboxebf6_feed(en.e, pcm.data() + 255 * 3, 1, 0), 0);
             EXPECT_EQ(sink.sizes, std::vector<int>{256});
             // A null pointer is accepted when the frame count is 0; with a positive count it is
             // refused, as BadFeedsAndAllocations checks.
             ASSERT_EQ(ysp_vboxebf6_feed(en.e, nullptr, 0, 0), 0);
             EXPECT_EQ(sink.sizes.size(), 1u);
         }},
        {"without references both reference bits stay set",
         [] {
             Engine en(with_models(3, 0).text);
             ASSERT_NE(en.e, nullptr) << en.out;
             Sink sink;
             ysp_vboxebf6_set_notify(en.e, &sink, Sink::on);
             feed_chunks(en.e, noise(3, 2600, 8000.0), 3, 333);
             EXPECT_EQ(sink.sizes.size(), 10u);
             // The two flags are added, so 2 means both are set, even after ten hops of loud
             // microphone input.
             EXPECT_EQ(en.e->sp_sil + en.e->sp_sil_long, 2u);
         }},
        {"mic_channel2 feeds the spectra, mic_channel the hop count",
         [] {
             Engine en(with_models().text + "mic_channel2=[3,4]; channel=5;");
             ASSERT_NE(en.e, nullptr) << en.out;
             EXPECT_EQ(en.cfg->channel, 5);
             make_identity(en.e);
             Sink sink;
             ysp_vboxebf6_set_notify(en.e, &sink, Sink::on);
             const std::vector<short> pcm = noise(5, 1024, 2000.0, {2});
             feed_chunks(en.e, pcm, 5, 1024);
             ASSERT_EQ(sink.pcm.size(), 1024u);
             // The output follows channel 3, the first entry of mic_channel2, one hop late.
             // Channels 0 and 1 carry different noise and would fail the comparison.
             for (int i = 256; i < 1024; ++i) ASSERT_LE(abs(sink.pcm[i] - pcm[(size_t)(i - 256) * 5 + 3]), 1) << i;
         }},
        {"the end hands over the raw rest of microphone 0",
         [] {
             Engine en(with_models().text);
             Sink sink;
             ysp_vboxebf6_set_notify(en.e, &sink, Sink::on);
             const std::vector<short> pcm = noise(3, 612, 900.0);
             ASSERT_EQ(ysp_vboxebf6_feed(en.e, pcm.data(), 612, 1), 0);
             // 612 frames are two hops and 100 left over; the last flag makes the engine deliver
             // those 100 in a callback of their own.
             ASSERT_EQ(sink.sizes, (std::vector<int>{256, 256, 100}));
             // The rest sits at its own input position, without the one-hop delay, and is compared
             // exactly because it bypasses the transform.
             for (int i = 0; i < 100; ++i) ASSERT_EQ(sink.pcm[512 + i], pcm[(size_t)(512 + i) * 3]);
         }},
        {"the output gate after reset",
         [] {
             Engine en(with_models().text + "gc_cnt=2;");
             make_identity(en.e);
             const std::vector<short> pcm = noise(3, 256 * 6, 2000.0, {2});
             // Feeds hop h with the gate threshold set just before it, as the threshold is read
             // anew from the configuration on each feed. A negative threshold opens the gate, 5
             // leaves it to the hold.
             auto hop = [&](int h, float thresh) {
                 en.cfg->gc_min_thresh = thresh;
                 ASSERT_EQ(ysp_vboxebf6_feed(en.e, pcm.data() + (size_t)h * 256 * 3, 256, 0), 0);
             };
             // Looks at the last hop's output spectrum rather than the delivered samples, which
             // would still contain the overlap of the hop before.
             auto muted = [&] {
                 for (int k = 0; k < en.e->nbin; ++k)
                     if (en.e->out[k].a != 0.0f || en.e->out[k].b != 0.0f) return false;
                 return true;
             };
             EXPECT_EQ(en.e->gate_cnt, 0);
             hop(0, 5.0f); // no mask mean exceeds 5
             EXPECT_TRUE(muted());
             hop(1, -1.0f);
             EXPECT_FALSE(muted());
             // The gate opened in hop 1. With gc_cnt 2 it stays open for hops 2 and 3 although the
             // threshold is out of reach, and hop 4 is the first muted again.
             hop(2, 5.0f);
             EXPECT_FALSE(muted());
             hop(3, 5.0f);
             EXPECT_FALSE(muted());
             hop(4, 5.0f);
             EXPECT_TRUE(muted());
             EXPECT_EQ(en.e->gate_cnt, -1);
         }},
        {"entropy_scale 1 skips the measure; the suppressor runs every hop",
         [] {
             Engine en(with_models().text + "use_jmmse_mask=0;");
             feed_chunks(en.e, noise(3, 256 * 5, 2000.0), 3, 256);
             EXPECT_EQ(en.e->entropy_count + en.e->entropy_speech + en.e->entropy_in_count, 0);
             EXPECT_EQ(en.e->jmmse4->nframe, 5);
         }},
        {"default factors stay 1",
         [] {
             Engine en(with_models().text);
             std::vector<short> pcm = noise(3, 256 * 8, 2000.0);
             for (size_t i = 2; i < pcm.size() / 2; i += 3) pcm[i] = 0; // the reference starts halfway
             feed_chunks(en.e, pcm, 3, 256);
             // Confirms that the reference counts as active at the end, so the factors below have
             // been through both silent and active hops.
             EXPECT_EQ(en.e->sp_sil, 0u);
             EXPECT_EQ(en.e->aec_alg_factor, 1.0f);
             EXPECT_EQ(en.e->denoise_alg_factor, 1.0f);
             EXPECT_EQ(en.e->alg_factor, 1.0f);
         }},
        {"comfort noise spares bins 0 and nbin - 1 and full-mask bins",
         [] {
             Engine en(with_models().text + "use_cnon=1; sym=50; use_denoise_mdl=0; use_jmmse4=0;");
             // The band limit is opened fully so that it cannot be what zeroes the edge bins;
             // their zeros must then come from the comfort noise step.
             en.cfg->clip_s = -1;
             en.cfg->clip_e = en.e->nbin;
             feed_chunks(en.e, std::vector<short>(3 * 512, 0), 3, 512);
             const ysp_complex_t *o = en.e->out;
             const int last = en.e->nbin - 1;
             EXPECT_EQ(o[0].a + o[0].b + o[last].a + o[last].b, 0.0f);
             int touched = 0;
             // The input is all zeros, so a non-zero bin can only be added noise. More than 128 of
             // the 255 inner bins must have received some.
             for (int k = 1; k < last; ++k) touched += o[k].a != 0.0f;
             EXPECT_GT(touched, last / 2);
             // Denoise off: the mask is 1 on every inner bin; nothing is added.
             Engine full(with_models().text + "use_cnon=1; sym=50;");
             make_identity(full.e);
             feed_chunks(full.e, std::vector<short>(3 * 512, 0), 3, 512);
             for (int k = 0; k <= last; ++k) ASSERT_EQ(full.e->out[k].a + full.e->out[k].b, 0.0f) << k;
         }},
        {"clip_s -1 clears no low bin, 0 bin 0 only",
         [] {
             for (int clip : {-1, 0}) {
                 Engine en(with_models().text);
                 make_identity(en.e);
                 en.cfg->clip_s = clip;
                 feed_chunks(en.e, noise(3, 512, 2000.0, {2}), 3, 512);
                 // Bin 0 must be zero exactly when clip_s is 0. Bin 1 is non-zero in both runs,
                 // which shows that the clearing stops at bin 0.
                 EXPECT_EQ(en.e->out[0].a == 0.0f, clip == 0) << clip;
                 EXPECT_NE(en.e->out[1].a, 0.0f) << clip;
             }
         }},
    };
    for (const EdgeCase &c : cases) {
        SCOPED_TRACE(c.what);
        c.run();
    }
}

/* The microphone spectra after a hop with a silent reference (the filters
 * leave them alone): the analysis times the volume where it applies and the
 * pre-emphasis on its band. */
TEST(Vboxebf6Feed, MicrophoneVolumeAndPreemphasis)
{
    struct Case {
        int agc, denoise;
        float volume;
        bool preemph;
        float factor; // the volume's share
    };
    // Taken together the rows say that the volume counts only with AGC off, denoise on and a
    // volume above 1: 2.0 gives factor 2, while 0.5 gives 1.
    const std::vector<Case> cases = {
        {0, 1, 2.0f, false, 2.0f}, {1, 1, 2.0f, false, 1.0f}, {0, 0, 2.0f, false, 1.0f},
        {0, 1, 1.0f, false, 1.0f}, {0, 1, 0.5f, false, 1.0f}, {1, 1, 1.0f, true, 1.0f},
        {0, 1, 3.0f, true, 3.0f},
    };
    const std::vector<short> pcm = noise(3, 256, 1500.0, {2}, 4);
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.agc) + std::to_string(c.denoise) + " " + std::to_string(c.volume) +
                     (c.preemph ? " preemph" : ""));
        Engine en(with_models().text + (c.preemph ? "use_freq_preemph=1; pre_clip_s=2000; pre_clip_e=6000;" : ""));
        ASSERT_NE(en.e, nullptr) << en.out;
        ysp_vboxebf6_set_agcenable(en.e, c.agc);
        ysp_vboxebf6_set_denoiseenable(en.e, c.denoise);
        ysp_vboxebf6_set_micvolume(en.e, c.volume);
        ASSERT_EQ(ysp_vboxebf6_feed(en.e, pcm.data(), 256, 0), 0);
        Chain chain(512, 1);
        std::vector<short> x(256);
        for (int i = 0; i < 256; ++i) x[i] = pcm[(size_t)i * 3];
        chain.analyse(0, x.data());
        for (int k = 0; k < en.e->nbin; ++k) {
            float want = chain.spec[0][k].a * c.factor;
            // The bins follow from 2000 and 6000 Hz: at 16 kHz with a window of 512 a bin is 31.25
            // Hz wide, so the band runs from 64 up to but not including 192. Outside it the
            // spectrum must be unchanged.
            if (c.preemph && k >= 64 && k < 192) want *= en.e->preemph[k];
            ASSERT_EQ(en.e->fft[0][k].a, want) << k;
        }
    }
}

TEST(Vboxebf6Feed, LevelReportOncePerHop)
{
    Engine en(with_models().text);
    struct Levels {
        std::vector<float> level, ratio;
    } seen;
    // A lambda without captures converts to a plain function pointer, so the vectors are reached
    // through u.
    ysp_vboxebf6_set_eng_notify(en.e, &seen, [](void *u, float level, float ratio) {
        ((Levels *)u)->level.push_back(level);
        ((Levels *)u)->ratio.push_back(ratio);
    });
    // The first call of 700 frames completes two hops and leaves 188; the second brings 68 and
    // completes the third. Reports must follow hops, not calls.
    feed_chunks(en.e, std::vector<short>(3 * 768, 0), 3, 700);
    ASSERT_EQ(seen.level.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_FLOAT_EQ(seen.level[i], (float)(0.0 - 90.30899869919436)); // 20 log10(1): nothing heard
        EXPECT_EQ(seen.ratio[i], 0.0f);
    }
}

/* The gate from scripted (H, Em) pairs, against a table worked by hand:
 * entropy_cnt 6 (h = 3), entropy_in_cnt 4, entropy_scale 0.2,
 * entropy_in_scale 0.5, entropy_thresh 3, e_th 100. */
TEST(Vboxebf6Feed, EntropyGateStateMachine)
{
    Engine en(with_models().text + "entropy_cnt=6; entropy_in_cnt=4; entropy_scale=0.2; entropy_in_scale=0.5;"
                                   "entropy_thresh=3; e_th=100;");
    ASSERT_NE(en.e, nullptr) << en.out;
    ysp_vboxebf6_t *e = en.e;
    const double s = 0.2, si = 0.5;
    // Expected factor while the hold runs down, for a count c of 3 or less: hold(3) is 1, hold(2)
    // about 0.968, hold(1) about 0.917. The exponent 0.1 keeps it near 1 until the end, and at
    // count 0 it drops to s.
    auto hold = [s](int c) { return s + (1 - s) * pow(1.0 - (3.0 - c) / 3.0, 0.1); };
    // Expected factor during the fade-in, with left hops still to go out of 4. It climbs as a cube
    // from si: fade(3) is about 0.508, fade(2) 0.5625, fade(1) about 0.711.
    auto fade = [si](int left) { const double x = (4.0 - left) / 4.0; return si + (1 - si) * x * x * x; };
    // Inputs of one hop, then the counters and the factor expected after the call.
    struct Row {
        float h, em;
        int count, in_count, speech, restart;
        double factor;
    };
    // Each row starts from the state the row before left behind, so rows cannot be moved, added or
    // removed without working out the later ones again. An h of 4 lies above the threshold of 3
    // and reads as noise, an h of 1 as speech.
    const std::vector<Row> rows = {
        // A noise-like hop from the start state: the hold is out.
        {4.0f, 1.0f, -1, 0, 0, 0, s},
        // Loud noise (Em above e_th) is speech-like; the first sets the bit.
        {4.0f, 500.0f, -1, 0, 1, 0, s},
        // The second refills the hold and, the hold having run out, starts
        // the fade-in: its first step already taken.
        {1.0f, 1.0f, 6, 3, 1, 1, fade(3)},
        {1.0f, 1.0f, 6, 2, 1, 0, fade(2)},
        // Noise-like: the hold counts down.
        {4.0f, 1.0f, 5, 1, 0, 0, fade(1)},
        {4.0f, 1.0f, 4, 0, 0, 0, 1.0},
        {4.0f, 1.0f, 3, 0, 0, 0, hold(3)},
        {4.0f, 1.0f, 2, 0, 0, 0, hold(2)},
        // One speech-like hop is not enough ...
        {1.0f, 1.0f, 2, 0, 1, 0, hold(2)},
        // ... the second refills the hold without a fade (it had not run out).
        {1.0f, 1.0f, 6, 0, 1, 0, 1.0},
        {4.0f, 1.0f, 5, 0, 0, 0, 1.0},
        {4.0f, 1.0f, 4, 0, 0, 0, 1.0},
        {4.0f, 1.0f, 3, 0, 0, 0, hold(3)},
        {4.0f, 1.0f, 2, 0, 0, 0, hold(2)},
        {4.0f, 1.0f, 1, 0, 0, 0, hold(1)},
        {4.0f, 1.0f, 0, 0, 0, 0, s},
        {4.0f, 1.0f, -1, 0, 0, 0, s},
        // The count stops at -1: it never wraps.
        {4.0f, 1.0f, -1, 0, 0, 0, s},
    };
    for (size_t i = 0; i < rows.size(); ++i) {
        const Row &r = rows[i];
        const float f = ysp_vboxebf6_entropy_gate(e, r.h, r.em);
        EXPECT_EQ(e->entropy_count, r.count) << i;
        EXPECT_EQ(e->entropy_in_count, r.in_count) << i;
        EXPECT_EQ(e->entropy_speech, r.speech) << i;
        EXPECT_EQ(e->entropy_restart, r.restart) << i;
        EXPECT_FLOAT_EQ(f, (float)r.factor) << i;
    }
    // Half the hold: strictly between the floor and 1 (a float ratio).
    e->entropy_count = 2; // h = 3
    // The count falls to 1, a third of h: (1/3)^0.1 is about 0.896 and the factor about 0.917.
    // Whole-number division would give 0 here and land on the floor.
    const float f = ysp_vboxebf6_entropy_gate(e, 4.0f, 1.0f); // count 1
    EXPECT_GT(f, 0.2f);
    EXPECT_LT(f, 1.0f);
    // e_th 0 or below: energy plays no part.
    en.cfg->e_th = 0.0f;
    e->entropy_count = 6;
    // This energy would pass as loud under any positive e_th below it. The count going from 6 to 5
    // shows that the hop was taken as noise-like from h alone.
    ysp_vboxebf6_entropy_gate(e, 4.0f, 1e9f);
    EXPECT_EQ(e->entropy_count, 5);
}

// Checks that each factor moves by factor = alpha * factor + (1 - alpha) * target, starting at 1.
// In the first state the denoise factor goes from 1 to 0.5 * 1 + 0.5 * 0.2 = 0.6.
TEST(Vboxebf6Feed, MixingFactorsSmoothTowardsTheStateTargets)
{
    Engine en(with_models().text +
              "denoise_alg_alpha=0.5; aec_alg_alpha=0.3; denoise_alg_scale=0.2; denoise_alg_scale2=0.6;"
              "denoise_alg_scale3=0.9; aec_alg_scale=0.1; aec_alg_scale2=0.7; aec_alg_scale3=0.4;"
              "spenr_cnt2=3; micenr_thresh=1e6; micenr_cnt=1;");
    ASSERT_NE(en.e, nullptr) << en.out;
    ysp_vboxebf6_t *e = en.e;
    std::mt19937 rng(2);
    std::normal_distribution<double> g;
    double den = 1.0, aec = 1.0;
    std::vector<int> states;
    for (int h = 0; h < 24; ++h) {
        // The reference plays in hops 4 to 13 and the microphones are loud in every third hop, so
        // that the silence flags meet in different combinations.
        const bool ref = h >= 4 && h < 14, loud = h % 3 == 0;
        std::vector<short> pcm = frames(3, 256, [&](int c, int) {
            return c == 2 ? (ref ? 3000 * g(rng) : 0.0) : (loud ? 9000 : 20) * g(rng);
        });
        ASSERT_EQ(ysp_vboxebf6_feed(e, pcm.data(), 256, 0), 0);
        double dt, at;
        // The target is chosen from the engine's own flags after the feed, so this tests the
        // choice and the smoothing, not when the flags change. Long reference silence goes first,
        // whatever the microphones do.
        if (e->sp_sil_long) {
            dt = 0.2f, at = 0.1f;
        } else if (e->mic_sil) {
            dt = 0.9f, at = 0.4f;
        } else {
            dt = 0.6f, at = 0.7f;
        }
        states.push_back(e->sp_sil_long * 2 + e->mic_sil);
        // The product is taken in float and the sum in double, then rounded to float. The
        // comparison is exact, so this mix must match the engine; for 0.3 it also matters that 1 -
        // alpha starts from the float value.
        den = (float)((double)(0.5f * (float)den) + (1.0 - 0.5) * dt);
        aec = (float)((double)(0.3f * (float)aec) + (1.0 - (double)0.3f) * at);
        EXPECT_EQ(e->denoise_alg_factor, (float)den) << h;
        EXPECT_EQ(e->aec_alg_factor, (float)aec) << h;
    }
    // All three targets were visited.
    EXPECT_NE(std::find(states.begin(), states.end(), 3), states.end());
    EXPECT_NE(std::find(states.begin(), states.end(), 1), states.end());
    EXPECT_NE(std::find(states.begin(), states.end(), 0), states.end());

    // One common factor: the denoise target while silent for long.
    Engine common(with_models().text + "alg_alpha=0.25; denoise_alg_scale=0.2; aec_alg_scale=0.1;");
    feed_chunks(common.e, noise(3, 512, 100.0, {2}), 3, 256);
    // Two hops of smoothing by hand: about 0.25 + 0.15 = 0.4, then 0.1 + 0.15 = 0.25.
    const float a1 = (float)((double)(0.25f * 1.0f) + 0.75 * (double)0.2f);
    const float a2 = (float)((double)(0.25f * a1) + 0.75 * (double)0.2f);
    EXPECT_EQ(common.e->alg_factor, a2);
}

TEST(Vboxebf6Feed, BadFeedsAndAllocations)
{
    Engine en(with_models(4, 2).text + "use_cnon=1; use_gc=1; agcmdl_fn=" + agc_model() + "; mdl_fn=" + ns_model() +
              "; leak_frame=2; entropy_scale=0.5; mix_channel=[6]; channel=7;");
    ASSERT_NE(en.e, nullptr) << en.out;
    ysp_vboxebf6_t *e = en.e;
    Sink sink;
    // Room for all 16 hops is reserved up front; otherwise the sink's own growth would be counted
    // as an allocation during the feeds.
    sink.pcm.reserve(256 * 16);
    sink.sizes.reserve(16);
    ysp_vboxebf6_set_notify(e, &sink, Sink::on);
    std::vector<short> pcm = noise(7, 256 * 16, 3000.0);
    testing::internal::CaptureStdout();
    EXPECT_EQ(ysp_vboxebf6_feed(nullptr, pcm.data(), 10, 0), -1);
    EXPECT_EQ(ysp_vboxebf6_feed(e, pcm.data(), -1, 0), -1);
    // A null pointer with a positive count is refused even when the last flag is set, and the
    // empty sink below shows that the refused call did not flush either.
    EXPECT_EQ(ysp_vboxebf6_feed(e, nullptr, 5, 1), -1);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("bad feed"), std::string::npos);
    EXPECT_TRUE(sink.sizes.empty());
    EXPECT_EQ(e->mic_queues[0]->pos, 0);

    // The queues grow to what one call brings; then nothing is allocated.
    for (int h = 0; h < 8; ++h) ASSERT_EQ(ysp_vboxebf6_feed(e, pcm.data() + (size_t)h * 256 * 7, 256, 0), 0);
    // Placed after the error checks and the first eight hops, so those are tested even where
    // allocations cannot be counted.
    if (!alloc_count_works()) GTEST_SKIP() << "allocations are not counted here";
    const long before = alloc_count();
    for (int h = 8; h < 16; ++h) ASSERT_EQ(ysp_vboxebf6_feed(e, pcm.data() + (size_t)h * 256 * 7, 256, 0), 0);
    EXPECT_EQ(alloc_count(), before);
    EXPECT_EQ(sink.sizes.size(), 16u);
}

TEST(Vboxebf6Feed, CountersStopAtTheirFloor)
{
    // A gate threshold of 5 is never exceeded and an entropy threshold of -1 makes each hop
    // noise-like, so both counters are pushed down on all three hops and have to hold at -1.
    Engine en(with_models().text + "gc_min_thresh=5; entropy_scale=0.5; entropy_thresh=-1;");
    ASSERT_NE(en.e, nullptr) << en.out;
    en.e->gate_cnt = -1;
    en.e->entropy_count = -1;
    feed_chunks(en.e, noise(3, 256 * 3, 1000.0), 3, 256);
    EXPECT_EQ(en.e->gate_cnt, -1);
    EXPECT_EQ(en.e->entropy_count, -1);
}

TEST(Vboxebf6Feed, ConversionSaturates)
{
    // Block scaling to a bound above 16 bits, the spectrum doubled.
    Engine en(with_models().text + "use_limiter=0; max_out=40000; b_agc_scale=2;");
    ASSERT_NE(en.e, nullptr) << en.out;
    make_identity(en.e);
    Sink sink;
    ysp_vboxebf6_set_notify(en.e, &sink, Sink::on);
    // A sine with a peak of 30000 doubles to 60000 and is scaled back to at most 40000, still
    // above 32767. The period is about 126 samples, so each hop contains full peaks of both signs.
    const std::vector<short> pcm = frames(3, 1024, [](int c, int i) { return c == 2 ? 0.0 : 30000 * sin(i * 0.05); });
    feed_chunks(en.e, pcm, 3, 1024);
    // Scaled down as whole hops, the peaks still pass 16 bits: they stop at
    // the limit instead of wrapping to the other sign.
    int top = 0;
    // Starts at 256 because the output is one hop late. Samples with a sine within 0.05 of zero
    // are skipped, as their sign is not reliable.
    for (size_t i = 256; i < sink.pcm.size(); ++i) {
        const double want = sin((i - 256) * 0.05);
        top += sink.pcm[i] == 32767;
        if (want > 0.05) {
            ASSERT_GT(sink.pcm[i], 0) << i;
        } else if (want < -0.05) {
            ASSERT_LT(sink.pcm[i], 0) << i;
        }
    }
    // Without a fair number of samples exactly at the limit, the sign checks could pass on a
    // signal that never reached saturation.
    EXPECT_GT(top, 10);
}

TEST(Vboxebf6Feed, AlgorithmicEchoPathLowersTheEcho)
{
    // Echo alone at two microphones; the model signal left out while the
    // reference plays.
    ysptest::EngineScene s;
    s.scene.mics = circle(2);
    s.nref = 1;
    s.ref_power = 4e6;
    // One echo path per microphone, so the two channels hold different echoes of the same
    // reference.
    s.fir = {{0.0, 0.5, 0.25, -0.1}, {0.0, 0.4, 0.3, -0.05}};
    s.delay = 40;
    const int n = 16000 * 2;
    const ysptest::EnginePcm p = ysptest::make_engine_pcm(s, n);
    Engine en(with_models().text + "use_aec_mdl=0; use_jmmse4=0;");
    ASSERT_NE(en.e, nullptr) << en.out;
    Sink sink;
    ysp_vboxebf6_set_notify(en.e, &sink, Sink::on);
    feed_chunks(en.e, p.pcm, 3, 512);
    double in = 0, out = 0;
    // Only the second half is measured, which gives the adaptive filters 16000 frames to settle.
    // The input is read 256 frames earlier to line up with the delayed output.
    for (int i = n / 2; i < (int)sink.pcm.size(); ++i) {
        in += (double)p.pcm[(size_t)(i - 256) * 3] * p.pcm[(size_t)(i - 256) * 3];
        out += (double)sink.pcm[i] * sink.pcm[i];
    }
    // The 1 added to the output energy keeps the ratio finite if the output is complete silence.
    const double db = 10 * log10(in / (out + 1));
    EXPECT_GT(db, 60.0) << db; // 72.6 dB measured
}

} // namespace

} // namespace vboxebf6_feed_test
