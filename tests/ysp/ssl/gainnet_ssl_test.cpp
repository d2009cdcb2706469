/*
 * These tests drive the front end through its C interface: a text or packed configuration is
 * loaded, a front end is created from it, interleaved samples are fed hop by hop, and spectra,
 * gates, masks and reports are read straight from the object's state. The nets are written to
 * temporary files with a constant gain each, so expected masks can be worked out by hand. A small
 * RAII holder owns the configuration and front end and records reports for most tests. Expected
 * spectra and energies are recomputed in double with a direct Fourier sum rather than with the
 * library's own transform.
 */
#include "ysp/ssl/gainnet_ssl.h"

#include "tests/support/alloc_count.h"
#include "tests/support/gainnet_ssl_pack.h"
#include "tests/support/pack_writer.h"
#include "tests/support/scene.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace gainnet_ssl_test {

namespace
{

using ysptest::GainnetSslModels;

const int kBands = 16;
// 16 + 8 + 1 = 25. The same number goes into the model files and is compared with the feature
// count derived from the bankfeat section, so the two band keys in body() and this constant have
// to change together.
const int kFeatures = kBands + 2 * 4 + 1; /* 4 delta cepstra */
// Four microphones 90 degrees apart on a circle of radius 0.05. The localiser takes its microphone
// count from here, so a test with fewer entries in mic_channel cannot create one.
const char *kCircle = "maskaspec={mic={m0=[0.05,0,0]; m1=[0,0.05,0]; m2=[-0.05,0,0]; "
                      "m3=[0,-0.05,0];}}";

// The two default gains differ so that the mask tells which net ran, and both are exact in binary,
// which lets several tests compare with EXPECT_EQ.
GainnetSslModels models(float ns = 0.75f, float aec = 0.25f)
{
    GainnetSslModels m;
    m.features = kFeatures;
    m.bands = kBands;
    m.ns_gain = ns;
    m.aec_gain = aec;
    return m;
}

// The counter is shared by the whole process, so two configurations alive at once, as in the text
// and pack comparison, never share a file name.
std::string unique(const std::string &stem)
{
    static int n = 0;
    return stem + std::to_string(++n);
}

/* Keys given last win. */
std::string body(const std::string &keys, int wins = 256)
{
    const std::string w = std::to_string(wins);
    // wins is written twice because a bankfeat window that differs from the outer one is refused.
    // use_jmmse=0 is spelled out because the suppressor is created when the key is absent, and it
    // would lower the constant gains that most tests expect.
    return "wins=" + w + "; rate=16000; bankfeat={wins=" + w +
           "; rate=16000; nb_bands=16; nb_delta_ceps=4;} mic_channel=[0,1,2,3]; "
           "sp_channel=[4]; use_jmmse=0; " +
           kCircle + " maskssl={use_online=1;} maskssl2={online_frame=8;} " + keys + "\n";
}

// Writes fresh model files on each call and puts their paths in front of the body, so a test can
// still override mdl_fn through keys.
std::string text_cfg(const std::string &keys, const GainnetSslModels &m = models(), int wins = 256)
{
    auto f = ysptest::write_gainnet_ssl_models(unique("m"), m);
    return "mdl_fn=\"" + f.ns + "\"; aecmdl_fn=\"" + f.aec + "\"; " + body(keys, wins);
}

ysp_gainnet_ssl_cfg_t *load_text(const std::string &text)
{
    return ysp_gainnet_ssl_cfg_new(ysptest::write_temp_file(unique("c") + ".cfg", text).c_str());
}

// The model names here are items inside the same pack, not paths on disk; the helper stores the
// text and both models together.
ysp_gainnet_ssl_cfg_t *load_pack(const std::string &keys, const GainnetSslModels &m = models())
{
    const std::string text = "mdl_fn=ns.pack; aecmdl_fn=aec.pack; " + body(keys);
    return ysp_gainnet_ssl_cfg_new_bin(
        ysptest::write_temp_file(unique("p") + ".pack", ysptest::gainnet_ssl_pack_bytes(text, m))
            .c_str());
}

// The list is copied out of the callback's array so that it can be checked after the feed has
// returned.
struct Report {
    std::vector<ysp_ssl_extp_t> list;
    float start_ms, end_ms;
};

/* A loaded configuration, its front end and every report. */
struct Front {
    // Both pointers stay null when a step fails, so a test asserts on obj before it touches any
    // state.
    ysp_gainnet_ssl_cfg_t *cfg = nullptr;
    ysp_gainnet_ssl_t *obj = nullptr;
    std::vector<Report> reports;

    // Takes ownership of c. Failures are recorded with EXPECT because the ASSERT macros return
    // from the function and cannot be used in a constructor. The notify call stores this object's
    // address as the user pointer.
    explicit Front(ysp_gainnet_ssl_cfg_t *c) : cfg(c)
    {
        EXPECT_NE(cfg, nullptr);
        if (!cfg) return;
        obj = ysp_gainnet_ssl_new(cfg);
        EXPECT_NE(obj, nullptr);
        if (obj) ysp_gainnet_ssl_set_ssl_notify(obj, this, on_report);
    }
    explicit Front(const std::string &keys, const GainnetSslModels &m = models(), int wins = 256)
        : Front(load_text(text_cfg(keys, m, wins)))
    {
    }
    ~Front()
    {
        // The front end goes before the configuration it was made from. from_pack picks the delete
        // function that matches the loader, and after a failed load either pointer may be null
        // here.
        ysp_gainnet_ssl_delete(obj);
        if (cfg && cfg->from_pack)
            ysp_gainnet_ssl_cfg_delete_bin(cfg);
        else
            ysp_gainnet_ssl_cfg_delete(cfg);
    }
    // A copy would delete both handles twice, and the callback would still point at the first
    // object.
    Front(const Front &) = delete;
    Front &operator=(const Front &) = delete;

    static void on_report(void *user, ysp_ssl_extp_t *list, int n, float s, float e)
    {
        ((Front *)user)->reports.push_back({std::vector<ysp_ssl_extp_t>(list, list + n), s, e});
    }
    // Frames overlap by half, so each hop of wins / 2 new samples completes one frame: 128 samples
    // for the default 256.
    int hop() const { return cfg->wins / 2; }
    int nbin() const { return obj->nbin; }
    // Points into the live state that later feeds overwrite; a test that needs values from several
    // hops has to copy them.
    const float *mask() const { return obj->edra->mask; }
    /* One hop of frames made by sample(channel, index in the hop). */
    void hop_of(const std::function<short(int, int)> &sample)
    {
        // Samples are interleaved, channel index running fastest, and sample() is called in
        // exactly that order, which fixes the sequence of random draws. cfg->channel is the count
        // after loading, which may be larger than the channel key.
        std::vector<short> pcm((size_t)hop() * cfg->channel);
        for (int i = 0; i < hop(); ++i)
            for (int c = 0; c < cfg->channel; ++c)
                pcm[(size_t)i * cfg->channel + c] = sample(c, i);
        ysp_gainnet_ssl_feed(obj, pcm.data(), hop());
    }
};

/* Microphones of Gaussian noise, the reference (channel 4) a square wave of
 * amplitude ref: variance ref^2. */
struct Noise {
    // The seed is fixed so that runs repeat. Passing a Noise to hop_of copies it into the
    // std::function, so a change of ref between hops takes effect while the draws start again from
    // the caller's generator state.
    std::mt19937 rng{5};
    std::normal_distribution<float> d{0, 1000};
    int ref = 0;
    short operator()(int c, int i)
    {
        // Alternating signs give a zero mean over an even hop, so ref 5 has variance 25, which the
        // tests expect to keep the default gate shut, and ref 50 has 2500, which opens it.
        if (c == 4) return (short)(i % 2 ? ref : -ref);
        // The standard deviation is 1000, so the limit of a short lies more than 32 deviations
        // away and no clamp is needed.
        return (short)std::lround(d(rng));
    }
};

/* The first band edge past which interpolated gains are 0. */
int last_edge(const Front &f)
{
    return f.cfg->bankfeat.eband[kBands - 1];
}

TEST(GainnetSslCfg, TextAndPackLoadTheSameRecord)
{
    const std::string keys = "channel=3; spenr_thresh=50; spenr_cnt=4; micenr_thresh=20.5; "
                             "micenr_cnt=7; theta=90; phi=10; ralpha=0.5; pframe_alpha=0.3;";
    // Both holders load the same keys, one through files and one through a pack, and the loop
    // below applies one set of expectations to both.
    Front t(load_text(text_cfg(keys)));
    Front p(load_pack(keys));
    ASSERT_TRUE(t.cfg && p.cfg);
    // Exactly one of the two source handles is set, matching the flag that the destructor relies
    // on.
    EXPECT_TRUE(t.cfg->main_cfg && !t.cfg->mbin_cfg && !t.cfg->from_pack);
    EXPECT_TRUE(p.cfg->mbin_cfg && !p.cfg->main_cfg && p.cfg->from_pack);
    for (const ysp_gainnet_ssl_cfg_t *c : {t.cfg, p.cfg}) {
        EXPECT_EQ(c->wins, 256);
        EXPECT_EQ(c->spenr_thresh, 50.0f);
        EXPECT_EQ(c->spenr_cnt, 4);
        EXPECT_EQ(c->micenr_thresh, 20.5f);
        EXPECT_EQ(c->micenr_cnt, 7);
        EXPECT_EQ(c->theta, 90.0f);
        EXPECT_EQ(c->phi, 10.0f);
        EXPECT_EQ(c->ralpha, 0.5f);
        // 0.3 has no exact binary form, so this equality also requires the parser to round to the
        // same float as the literal.
        EXPECT_EQ(c->pframe_alpha, 0.3f);
        ASSERT_EQ(c->nmic, 4);
        ASSERT_EQ(c->nsp, 1);
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(c->mic_channel[i], i);
        EXPECT_EQ(c->sp_channel[0], 4);
        /* Derived values. */
        EXPECT_EQ(c->pframe_fs, 3);   /* 200 / 16000 * 256 = 3.2 */
        EXPECT_EQ(c->pframe_fe, 126); /* 128 capped at wins/2 - 2 */
        EXPECT_EQ(c->bankfeat.nb_features, kFeatures);
        // N follows the single reference. channel is the number of filter outputs, 1 here because
        // the single output is in use, although there are four microphones.
        EXPECT_EQ(c->echo_rls.N, 1);
        EXPECT_EQ(c->echo_rls.channel, 1);
        EXPECT_EQ(c->jmmse.step, 128);
        EXPECT_EQ(c->maskssl.wins, 256);
        EXPECT_EQ(c->maskssl2.wins, 256);
        EXPECT_EQ(c->channel, 5); /* 3 raised to nmic + nsp */
        EXPECT_TRUE(c->use_erlssingle && !c->use_firstds && !c->use_jmmse);
        EXPECT_TRUE(c->ns_cfg && c->aec_cfg);
    }
}

TEST(GainnetSslCfg, FlagsAndFilterOutputs)
{
    // channel is the larger of the key and microphones plus references: 9 stays 9, and without the
    // key it is 4 + 1 = 5. rls_channel is 1 with the single output and otherwise one per
    // microphone, 4.
    struct Case {
        const char *keys;
        int channel, rls_channel, firstds, erlssingle, jmmse;
    } cases[] = {
        {"", 5, 1, 0, 1, 0},
        {"use_firstds=1; channel=9;", 9, 1, 1, 1, 0},
        /* without the single output the mean input is dropped */
        {"use_erlssingle=0; use_firstds=1;", 5, 4, 0, 0, 0},
        /* a flag is on only for 1 */
        {"use_erlssingle=2; use_jmmse=1;", 5, 4, 0, 0, 1},
        {"use_jmmse=true;", 5, 1, 0, 1, 0},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.keys);
        Front f(k.keys);
        ASSERT_TRUE(f.cfg && f.obj);
        EXPECT_EQ(f.cfg->channel, k.channel);
        EXPECT_EQ(f.cfg->echo_rls.channel, k.rls_channel);
        EXPECT_EQ(f.cfg->use_firstds, (unsigned)k.firstds);
        EXPECT_EQ(f.cfg->use_erlssingle, (unsigned)k.erlssingle);
        // The suppressor object exists only when its flag is on, so this checks that the flag
        // reached the creation step and not just the record.
        EXPECT_EQ(f.obj->edra->jmmse != nullptr, k.jmmse == 1);
    }
}

TEST(GainnetSslCfg, RefusesWhatCannotRun)
{
    auto f = ysptest::write_gainnet_ssl_models("refuse", models());
    const std::string both = "mdl_fn=\"" + f.ns + "\"; aecmdl_fn=\"" + f.aec + "\"; ";
    // good loads as it stands; most rows append one key that overrides it, so the refusal comes
    // from that key alone.
    const std::string bodyonly = body(""), good = both + bodyonly;
    // message is text that has to appear on standard output. The window rows change the outer and
    // the bankfeat window together, since otherwise the mismatch check could refuse them first. In
    // the row with channel=6 the valid indices are 0 to 5, so microphone 6 is the first one past
    // the frame.
    struct Case {
        std::string name, text, message;
    } cases[] = {
        {"no mdl_fn", "aecmdl_fn=\"" + f.aec + "\"; " + bodyonly, "mdl_fn"},
        {"no aecmdl_fn", "mdl_fn=\"" + f.ns + "\"; " + bodyonly, "aecmdl_fn"},
        {"missing model file", good + "mdl_fn=\"/nonexistent/ns.pack\";", "read ["},
        {"no microphones", good + "mic_channel=[];", "microphones"},
        {"65 microphones", good + "mic_channel=[" + [] {
             std::string s;
             for (int i = 0; i < 65; ++i)
                 s += (i ? "," : "") + std::to_string(i);
             return s;
         }() + "];",
         "microphones"},
        {"11 references", good + "sp_channel=[4,5,6,7,8,9,10,11,12,13,14];",
         "references"},
        {"microphone past the frame", good + "channel=6; mic_channel=[0,1,2,6];",
         "mic_channel"},
        {"negative reference", good + "sp_channel=[-1];", "sp_channel"},
        {"bankfeat wins", good + "bankfeat={wins=512;}", "bankfeat"},
        {"bankfeat rate", good + "bankfeat={rate=8000;}", "bankfeat"},
        {"odd wins", both + body("", 255), "wins"},
        {"wins 0", good + "wins=0; bankfeat={wins=0;}", "wins"},
        {"bad band table", good + "bankfeat={nb_bands=300;}", ""},
        {"bad filter", good + "echo_rls={L=0;}", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        testing::internal::CaptureStdout();
        ysp_gainnet_ssl_cfg_t *cfg = load_text(c.text);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(cfg, nullptr);
        EXPECT_NE(out.find(c.message), std::string::npos) << out;
        // The pointer is null whenever the expectation above holds, so this also runs the delete
        // function on null.
        ysp_gainnet_ssl_cfg_delete(cfg);
    }
}

TEST(GainnetSslCfg, PackWithoutModelItemFails)
{
    // The text asks for an item that the pack does not hold, and the printed error has to name it.
    const std::string text = "mdl_fn=ns.pack; aecmdl_fn=other.pack; " + body("");
    const std::string path = ysptest::write_temp_file(
        "noitem.pack", ysptest::gainnet_ssl_pack_bytes(text, models()));
    testing::internal::CaptureStdout();
    ysp_gainnet_ssl_cfg_t *cfg = ysp_gainnet_ssl_cfg_new_bin(path.c_str());
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(cfg, nullptr);
    EXPECT_NE(out.find("other.pack"), std::string::npos) << out;
}

/* Without the "jmmse" and localiser sections the suppressor and both
 * localisers still follow the front end's framing. */
TEST(GainnetSslCfg, FramingReachesAbsentSections)
{
    auto f = ysptest::write_gainnet_ssl_models("absent", models());
    /* the localiser's section holds no wins: its geometry comes from above */
    const std::string text = "mdl_fn=\"" + f.ns + "\"; aecmdl_fn=\"" + f.aec +
                             "\"; bankfeat={nb_bands=16; nb_delta_ceps=4;} "
                             "mic_channel=[0,1,2,3]; sp_channel=[4]; use_maskssl=1; maskssl={use_online=1;} " +
                             std::string(kCircle) + "\n";
    Front fe(load_text(text));
    ASSERT_TRUE(fe.cfg && fe.obj);
    // With no wins key the window is 1024, so the suppressor steps by 512 and the localiser has
    // 1024 / 2 + 1 = 513 bins.
    EXPECT_EQ(fe.cfg->jmmse.step, 512);
    EXPECT_EQ(fe.cfg->maskssl.wins, 1024);
    EXPECT_EQ(fe.cfg->maskssl2.wins, 1024);
    ASSERT_NE(fe.obj->maskssl, nullptr);
    EXPECT_EQ(fe.obj->maskssl->nbin, 513);
    // No use_jmmse key was given, so the suppressor is on by default.
    ASSERT_NE(fe.obj->edra->jmmse, nullptr);
    Noise n;
    n.ref = 100;
    for (int h = 0; h < 12; ++h)
        fe.hop_of(n);
    // Only an upper bound can be checked: the suppressor may lower a bin below the net's gain but
    // never raise it, and 0.75 is the larger of the two net gains.
    for (int k = 1; k < 512; ++k)
        ASSERT_LE(fe.mask()[k], 0.75f) << k;
}

TEST(GainnetSslCfg, BothLocalisersOnCreatesOnlyTheMaskLocaliser)
{
    // With both flags set the first localiser wins. specsum_fe=4000 gives bin 4000 / 16000 * 256 =
    // 64, which shows that the section of the localiser left out was still brought to this
    // framing.
    Front f("use_maskssl=1; use_maskssl2=1; maskssl2={specsum_fe=4000; online_frame=8;}");
    ASSERT_TRUE(f.obj);
    EXPECT_NE(f.obj->maskssl, nullptr);
    EXPECT_EQ(f.obj->maskssl2, nullptr);
    /* Both were updated: band bins from this framing. */
    EXPECT_EQ(f.cfg->maskssl2.specsum_ne, 64);
    EXPECT_EQ(f.cfg->maskssl.specsum_ne, 127);
}

TEST(GainnetSsl, LocaliserOverMoreMicrophonesIsRefused)
{
    // Three microphones and one reference guarantee only four channels, so channel=5 keeps
    // reference channel 4 inside the frame. The configuration then loads, and the clash with the
    // four positions of the circle is found only when the front end is created.
    const std::string text = text_cfg("channel=5; mic_channel=[0,1,2]; use_maskssl2=1;");
    ysp_gainnet_ssl_cfg_t *cfg = load_text(text);
    ASSERT_NE(cfg, nullptr);
    testing::internal::CaptureStdout();
    ysp_gainnet_ssl_t *obj = ysp_gainnet_ssl_new(cfg);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(obj, nullptr);
    EXPECT_NE(out.find("localiser over 4"), std::string::npos) << out;
    ysp_gainnet_ssl_cfg_delete(cfg);
}

/* Which net ran shows in the mask: 0.75 from the denoise net, 0.25 from the
 * echo net, with the ralpha floor; the echo net delivers nothing while its
 * window of three frames fills, so the last gains stay. */
TEST(GainnetSsl, NetChoiceAndDecayFloor)
{
    struct Case {
        const char *keys;
        bool echo_enable;
        // In the ralpha=0.9 row a gain may fall to no less than 0.9 of the last one: 0.75 * 0.9 =
        // 0.675, then 0.6075, then 0.54675, all above the echo net's 0.25. Hops 3 and 4 still show
        // 0.75 because the echo net has seen only one and two frames.
        std::vector<float> want; /* mask of bin 1 over the hops */
    } cases[] = {
        /* three quiet hops, then five loud ones */
        {"", true, {0.75f, 0.75f, 0.75f, 0.75f, 0.75f, 0.25f, 0.25f, 0.25f}},
        {"ralpha=0.9;", true, {0.75f, 0.75f, 0.75f, 0.75f, 0.75f, 0.675f, 0.6075f, 0.54675f}},
        /* echo disabled: the denoise net all along */
        {"", false, {0.75f, 0.75f, 0.75f, 0.75f, 0.75f, 0.75f, 0.75f, 0.75f}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.keys + std::string(c.echo_enable ? " echo" : " no echo"));
        Front f(c.keys);
        ASSERT_TRUE(f.obj);
        // Only the lowest bit counts: 3 enables echo handling and 2 disables it.
        ysp_gainnet_ssl_set_echoenable(f.obj, c.echo_enable ? 3 : 2); /* lowest bit */
        Noise n;
        for (size_t h = 0; h < c.want.size(); ++h) {
            // Variance 25 keeps the reference gate shut for three hops; 2500 opens it within the
            // same hop, which switches from the denoise net to the echo net.
            n.ref = h < 3 ? 5 : 50;
            f.hop_of(n);
            EXPECT_EQ(f.obj->sp_silent, h < 3 ? 1u : 0u) << h;
            EXPECT_NEAR(f.mask()[1], c.want[h], 1e-6) << h;
        }
    }
}

/* Without references, or with echo cancellation off, nothing adapts: the
 * gain stage sees microphone 0 (the mean with use_firstds) and no echo. */
TEST(GainnetSsl, NoAdaptationPassesTheMicrophones)
{
    // The first row has no reference at all; the other two have a loud one, so only the switch
    // keeps the filter from running.
    struct Case {
        const char *keys;
        bool echo_enable;
        bool mean;
    } cases[] = {
        {"sp_channel=[];", true, false},
        {"", false, false},
        {"use_firstds=1;", false, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.keys);
        Front f(c.keys);
        ASSERT_TRUE(f.obj);
        ysp_gainnet_ssl_set_echoenable(f.obj, c.echo_enable);
        Noise n;
        n.ref = 50;
        for (int h = 0; h < 6; ++h) {
            f.hop_of(n);
            EXPECT_NEAR(f.mask()[1], 0.75f, 1e-6) << h;
            for (int k = 1; k < f.nbin() - 1; ++k) {
                // fft_bin is indexed by bin and then microphone, the reverse of mic_fft, and holds
                // the spectra before masking, so it can serve as the expected input of the gain
                // stage.
                std::complex<float> want = {f.obj->fft_bin[k][0].a, f.obj->fft_bin[k][0].b};
                if (c.mean) {
                    want = 0;
                    for (int m = 0; m < 4; ++m)
                        want += std::complex<float>{f.obj->fft_bin[k][m].a, f.obj->fft_bin[k][m].b};
                    // The mean over the four microphones, matching use_firstds.
                    want *= 0.25f;
                }
                ASSERT_NEAR(f.obj->err_fft[k].a, want.real(), 1e-3f * (1 + std::abs(want)));
                ASSERT_NEAR(f.obj->err_fft[k].b, want.imag(), 1e-3f * (1 + std::abs(want)));
                // Exact zero is required: the echo spectrum has to be cleared, not left from an
                // earlier hop or filled with a small estimate.
                ASSERT_EQ(f.obj->echo_fft[k].a, 0.0f);
                ASSERT_EQ(f.obj->echo_fft[k].b, 0.0f);
            }
        }
    }
}

/* The suppressor caps bins 1 .. nbin - 2 only. */
TEST(GainnetSsl, SuppressorCapsInnerBins)
{
    Front f("use_jmmse=1;");
    ASSERT_TRUE(f.obj && f.obj->edra->jmmse);
    // ref stays 0, so the reference gate remains shut and the denoise net gives 0.75 throughout;
    // any lower value in the mask comes from the suppressor.
    Noise n;
    int capped = 0;
    for (int h = 0; h < 40; ++h) {
        f.hop_of(n);
        const float *cap = f.obj->edra->jmmse->gain;
        EXPECT_FLOAT_EQ(f.mask()[0], 0.75f);
        EXPECT_EQ(f.mask()[f.nbin() - 1], 0.0f); /* past the last band edge */
        for (int k = 1; k < last_edge(f); ++k) {
            ASSERT_FLOAT_EQ(f.mask()[k], std::min(0.75f, cap[k])) << k;
            // Counts bins where the cap is clearly below the net's 0.75. Without the final check
            // the test could pass with a suppressor that never acts.
            capped += cap[k] < 0.7f;
        }
    }
    EXPECT_GT(capped, 0);
}

/* The scaled echo against min(1, Pe / Py) in double; a zero estimate stays
 * zero. */
TEST(GainnetSsl, EchoScaledByResidualRatio)
{
    Front f("");
    ASSERT_TRUE(f.obj);
    std::mt19937 rng(3);
    std::normal_distribution<float> d(0, 1);
    const int nbin = f.nbin();
    std::vector<ysp_complex_t> err(nbin), echo(nbin), was(nbin);
    for (int k = 0; k < nbin; ++k) {
        // Scaling the residual by a random power of ten spreads the power ratio over decades, so
        // both sides of the limit at 1 are covered.
        const float s = std::pow(10.0f, d(rng));
        err[k] = {s * d(rng), s * d(rng)};
        // Bins 3, 10, 17 and so on have no echo, which would make the ratio a division by zero.
        echo[k] = k % 7 == 3 ? ysp_complex_t{0, 0} : ysp_complex_t{d(rng), d(rng)};
    }
    // The feed scales echo in place, so the input is kept for the comparison. err is read again
    // afterwards and has to come through unchanged.
    was = echo;
    ysp_gainnet_ssl_edra_feed(f.obj->edra, err.data(), echo.data(), 1);
    for (int k = 0; k < nbin; ++k) {
        const double pe = (double)err[k].a * err[k].a + (double)err[k].b * err[k].b;
        const double py = (double)was[k].a * was[k].a + (double)was[k].b * was[k].b;
        if (py == 0) {
            EXPECT_EQ(echo[k].a, 0.0f);
            EXPECT_EQ(echo[k].b, 0.0f);
            continue;
        }
        // The ratio is one of powers, so amplitudes are scaled by its root: a residual power of 1
        // against an echo power of 4 gives 0.5.
        const double r = std::sqrt(std::min(1.0, pe / py));
        EXPECT_NEAR(echo[k].a, was[k].a * r, 1e-5 * std::sqrt(py) + 1e-6) << k;
        EXPECT_NEAR(echo[k].b, was[k].b * r, 1e-5 * std::sqrt(py) + 1e-6) << k;
    }
}

/* Narrower net outputs are read only as far as they go. */
TEST(GainnetSsl, NarrowNetOutput)
{
    GainnetSslModels m = models();
    // The nets deliver 14 gains while the configuration still has 16 bands, so the last two bands
    // have no source and are expected to be 0.
    m.bands = kBands - 2;
    testing::internal::CaptureStdout();
    {
        Front f("", m);
        ASSERT_TRUE(f.obj);
        Noise n;
        for (int h = 0; h < 4; ++h)
            f.hop_of(n);
        for (int b = 0; b < kBands; ++b)
            EXPECT_EQ(f.obj->edra->gain[b], b < kBands - 2 ? 0.75f : 0.0f) << b;
    }
    const std::string out = testing::internal::GetCapturedStdout();
    size_t at = out.find("14 gains for 16 bands");
    ASSERT_NE(at, std::string::npos) << out;
    // Four hops run the net four times, yet the warning may appear only once.
    EXPECT_EQ(out.find("14 gains for 16 bands", at + 1), std::string::npos); /* once */
}

/* Gates: the reference opens above spenr_thresh (the variance, a DC level
 * not counting) and closes spenr_cnt hops after the last loud hop; the
 * microphones the same on the masked energy of microphone 0. */
TEST(GainnetSsl, ReferenceGate)
{
    Front f("spenr_cnt=3;");
    ASSERT_TRUE(f.obj);
    EXPECT_EQ(f.obj->sp_silent, 1u);
    /* per hop: square-wave amplitude, or a DC level of 1000 (-1) */
    const int amp[] = {5, -1, 20, 5, 5, 20, 5, 5, 5, 5};
    // The 20 at hop 2 opens the gate with a count of 3. Hops 3 and 4 lower it to 1, the second 20
    // at hop 5 restores 3, and hops 6, 7 and 8 bring it to 0, so the gate closes at hop 8. The
    // constant 1000 at hop 1 has no variance and leaves it shut.
    const unsigned silent[] = {1, 1, 0, 0, 0, 0, 0, 0, 1, 1};
    for (size_t h = 0; h < std::size(amp); ++h) {
        f.hop_of([&](int c, int i) -> short {
            if (c != 4) return 0;
            if (amp[h] < 0) return 1000;
            return (short)(i % 2 ? amp[h] : -amp[h]);
        });
        EXPECT_EQ(f.obj->sp_silent, silent[h]) << h;
    }
}

TEST(GainnetSsl, SpeechGateFollowsMaskedEnergy)
{
    Front f("micenr_cnt=2; micenr_thresh=1000;");
    ASSERT_TRUE(f.obj);
    const int hop = f.hop(), wins = 2 * hop, nbin = f.nbin();
    std::mt19937 rng(9);
    std::normal_distribution<double> d(0, 1);
    const double level[] = {0, 3000, 0, 0, 0, 0, 50, 3000, 10, 0, 0, 0};
    // One extra hop of zeros at the front stands for the empty history of the first frame, so
    // frame h covers mic0 from h * hop for wins samples.
    std::vector<short> mic0((std::size(level) + 1) * hop);
    for (size_t h = 0; h < std::size(level); ++h)
        for (int i = 0; i < hop; ++i)
            mic0[(h + 1) * hop + i] = (short)std::lround(std::clamp(level[h] * d(rng), -32000.0, 32000.0));
    unsigned silent = 1;
    int cnt = 0;
    for (size_t h = 0; h < std::size(level); ++h) {
        f.hop_of([&](int c, int i) -> short { return c == 0 ? mic0[(h + 1) * hop + i] : 0; });
        /* masked energy in double: the sine-windowed frame, 0.75 below the
         * last band edge */
        double e = 0;
        for (int k = 1; k < nbin - 1; ++k) {
            std::complex<double> X = 0;
            for (int n = 0; n < wins; ++n) {
                // The sine window and the division by wins below match the front end's scaling;
                // with another scale the energies could not be held against the same threshold.
                const double w = std::sin((n + 0.5) * M_PI / wins);
                X += w * mic0[h * hop + n] * std::polar(1.0, -2 * M_PI * k * n / wins);
            }
            X /= wins;
            // Read after the feed, so this is the mask that belongs to the frame just processed.
            const double g = f.mask()[k];
            e += g * g * std::norm(X);
        }
        // The library works in float and this sum in double. Keeping a distance of 1 % from the
        // threshold means that rounding cannot flip the expected decision.
        ASSERT_GT(std::abs(e - 1000) / 1000, 0.01) << "energy too close to the threshold at " << h;
        // A loud hop lies in two overlapping frames. The one at hop 1 therefore sets the count at
        // frames 1 and 2; frame 3 lowers it to 1 and frame 4 to 0, where the gate closes.
        if (e > 1000) {
            cnt = 2;
            silent = 0;
        } else if (!silent && --cnt <= 0) {
            silent = 1;
        }
        EXPECT_EQ(f.obj->mic_silent, silent) << h << " energy " << e;
    }
}

/* Microphones and reference read from their channels of the frame, each
 * spectrum the sine-windowed frame over wins; blocks of any length, calls
 * without data and the four-argument form change nothing. */
TEST(GainnetSsl, DeinterleavesAnyBlocking)
{
    // The microphone channels are out of order and channel 2 is unused, so a spectrum read from
    // the wrong channel does not match.
    const std::string keys = "channel=6; mic_channel=[3,1,4,0]; sp_channel=[5];";
    Front a(keys), b(keys);
    ASSERT_TRUE(a.obj && b.obj);
    const int hop = a.hop(), wins = 2 * hop, nbin = a.nbin(), frames = 5 * hop + 77;
    std::mt19937 rng(4);
    std::normal_distribution<double> d(0, 1);
    std::vector<short> pcm((size_t)frames * 6);
    for (int i = 0; i < frames; ++i)
        for (int c = 0; c < 6; ++c)
            pcm[(size_t)i * 6 + c] = (short)std::lround(c == 5 ? 3 * (i % 2 ? 1 : -1) : (c + 1) * 300 * d(rng));
    ysp_gainnet_ssl_feed(a.obj, pcm.data(), frames);
    // Block lengths run 1, 4, 13, 40, 121, 364 and then the remaining 174 of 717 frames, so blocks
    // shorter than a hop and blocks spanning several hops both occur.
    for (int at = 0, n = 1; at < frames; at += n, n = n * 3 % 401 + 1) {
        n = std::min(n, frames - at);
        ysp_gainnet_ssl_feed(b.obj, pcm.data() + (size_t)at * 6, n, 0);
        ysp_gainnet_ssl_feed(b.obj, nullptr, 0);
        ysp_gainnet_ssl_feed(b.obj, pcm.data(), 0, 1);
    }
    // 717 frames are five hops of 128 and 77 left over, queued as two bytes per sample in each
    // channel's buffer.
    EXPECT_EQ(a.obj->mic_bufs[0]->pos, 77 * 2);
    EXPECT_EQ(b.obj->sp_bufs[0]->pos, 77 * 2);
    const int chan[] = {3, 1, 4, 0, 5};
    const int first = 3 * hop; /* the last hop's frame: history and new half */
    for (int m = 0; m < 5; ++m) {
        const ysp_complex_t *got = m < 4 ? a.obj->mic_fft[m] : a.obj->sp_fft[0];
        const ysp_complex_t *same = m < 4 ? b.obj->mic_fft[m] : b.obj->sp_fft[0];
        for (int k = 0; k < nbin; ++k) {
            // Exact equality: the way the input is cut into blocks must not change even the
            // rounding.
            ASSERT_EQ(got[k].a, same[k].a);
            ASSERT_EQ(got[k].b, same[k].b);
            if (m < 4 && k > 0 && k < nbin - 1) {
                ASSERT_EQ(a.obj->fft_bin[k][m].a, b.obj->fft_bin[k][m].a);
                ASSERT_EQ(a.obj->fft_bin[k][m].b, b.obj->fft_bin[k][m].b);
            }
            std::complex<double> X = 0;
            for (int n = 0; n < wins; ++n)
                X += std::sin((n + 0.5) * M_PI / wins) * pcm[(size_t)(first + n) * 6 + chan[m]] *
                     std::polar(1.0, -2 * M_PI * k * n / wins);
            X /= wins;
            /* the microphones as they reached the localiser, unmasked */
            const ysp_complex_t v = m < 4 ? (k == 0 || k == nbin - 1 ? ysp_complex_t{0, 0}
                                                                     : a.obj->fft_bin[k][m])
                                          : got[k];
            if (m < 4 && (k == 0 || k == nbin - 1)) {
                EXPECT_EQ(v.a, 0.0f);
                continue;
            }
            // The tolerance grows with the level, since float rounding error is proportional to
            // it.
            const double tol = 1e-4 * (m + 1) * 300 + 1e-3;
            ASSERT_NEAR(v.a, X.real(), tol) << m << " " << k;
            ASSERT_NEAR(v.b, X.imag(), tol) << m << " " << k;
        }
    }
}

/* A reference through two-tap responses per bin, with a little
 * microphone noise: once converged the residual is 30 dB below the echo. */
TEST(GainnetSsl, CancelsPerBinEcho)
{
    for (const char *keys : {"", "use_erlssingle=0;"}) {
        SCOPED_TRACE(keys);
        Front f(keys);
        ASSERT_TRUE(f.obj);
        const int nbin = f.nbin(), frames = 200;
        std::mt19937 rng(8);
        std::normal_distribution<float> d(0, 1);
        // With the single output one filter serves all microphones, so they must share one echo
        // path; otherwise each gets its own.
        const bool single = f.cfg->use_erlssingle;
        /* per microphone (one shared with the single output) and bin */
        std::vector<std::complex<float>> h0(4 * nbin), h1(4 * nbin);
        for (int i = 0; i < 4 * nbin; ++i) {
            h0[i] = {d(rng), d(rng)};
            h1[i] = {0.5f * d(rng), 0.5f * d(rng)};
        }
        std::vector<ysp_complex_t> prev(nbin, {0, 0});
        double echo_e = 0, res_e = 0;
        // Spectra go straight to the cancelling stage, past the feed that would set this gate, so
        // it is opened by hand.
        f.obj->sp_silent = 0;
        for (int t = 0; t < frames; ++t) {
            std::vector<std::complex<float>> echo(4 * nbin);
            for (int k = 0; k < nbin; ++k) {
                const std::complex<float> r{d(rng), d(rng)}, rp{prev[k].a, prev[k].b};
                for (int m = 0; m < 4; ++m) {
                    const int i = (single ? 0 : m) * nbin + k;
                    // The echo depends on the current and the previous reference frame, so a
                    // filter with only one tap could not remove it.
                    echo[m * nbin + k] = h0[i] * r + h1[i] * rp;
                    const std::complex<float> x = echo[m * nbin + k] + 1e-3f * std::complex<float>{d(rng), d(rng)};
                    f.obj->mic_fft[m][k] = {x.real(), x.imag()};
                }
                // prev takes the new value only after rp has read the old one.
                f.obj->sp_fft[0][k] = prev[k] = {r.real(), r.imag()};
            }
            // Works in place: mic_fft holds microphones before the call and residuals after it,
            // which is why the clean echo is kept separately.
            ysp_gainnet_ssl_feed_edra(f.obj, f.obj->mic_fft, f.obj->sp_fft);
            // Only the last 50 frames are measured, leaving 150 for convergence.
            if (t < frames - 50) continue;
            for (int m = 0; m < 4; ++m)
                for (int k = 0; k < nbin; ++k) {
                    echo_e += std::norm(echo[m * nbin + k]);
                    res_e += std::norm(std::complex<float>{f.obj->mic_fft[m][k].a, f.obj->mic_fft[m][k].b});
                }
        }
        // The added noise has power 2e-6 against an average echo power of about 5, roughly -64 dB,
        // so the limit of -30 dB tests the filter and not the noise floor.
        EXPECT_LT(10 * std::log10(res_e / echo_e), -30);
    }
}

/* Reports pass on with float stamps; without a callback nothing happens. */
TEST(GainnetSsl, ReportsPassOn)
{
    Front f("");
    ASSERT_TRUE(f.obj);
    ysp_ssl_extp_t e{30, 0, 1.5f, 1};
    ysp_gainnet_ssl_on_ssl2(f.obj, &e, 1, 123456789, 2000);
    ASSERT_EQ(f.reports.size(), 1u);
    EXPECT_EQ(f.reports[0].list[0].theta, 30);
    // A float steps by 8 at this size, so both the stamp and the literal become 123456792.
    EXPECT_EQ(f.reports[0].start_ms, 123456789.0f);
    EXPECT_EQ(f.reports[0].end_ms, 2000.0f);
    ysp_gainnet_ssl_set_ssl_notify(f.obj, nullptr, nullptr);
    ysp_gainnet_ssl_on_ssl2(f.obj, &e, 1, 0, 0);
    EXPECT_EQ(f.reports.size(), 1u);
}

/* Reset: silent gates, empty queues, zero state, echo enabled again; the
 * same input gives the same output as from new. */
TEST(GainnetSsl, ResetRepeatsTheRun)
{
    Front f("use_jmmse=1; use_maskssl2=1;");
    ASSERT_TRUE(f.obj);
    auto run = [&] {
        // A new generator in each run makes the second input identical to the first.
        Noise n;
        std::vector<float> out;
        for (int h = 0; h < 12; ++h) {
            n.ref = h % 4 ? 50 : 0;
            f.hop_of(n);
            out.insert(out.end(), f.mask(), f.mask() + f.nbin());
        }
        // 33 frames are less than a hop, so they stay in the queues and the reset has something to
        // empty.
        ysp_gainnet_ssl_feed(f.obj, std::vector<short>(5 * 33).data(), 33);
        return out;
    };
    const std::vector<float> first = run();
    // Turned off on purpose: if reset did not turn it on again, the second run would keep to the
    // denoise net.
    ysp_gainnet_ssl_set_echoenable(f.obj, 0);
    ysp_gainnet_ssl_reset(f.obj);
    EXPECT_TRUE(f.obj->sp_silent && f.obj->mic_silent && f.obj->echo_enable);
    EXPECT_EQ(f.obj->mic_bufs[0]->pos, 0);
    EXPECT_EQ(f.obj->sp_cnt, 0);
    EXPECT_EQ(f.obj->mic_cnt, 0);
    EXPECT_EQ(ysp_gainnet_ssl_start(f.obj), 0);
    EXPECT_EQ(run(), first);
    /* the window: sin((i + 0.5) pi / wins) */
    for (int i = 0; i < f.cfg->wins; ++i)
        ASSERT_EQ(f.obj->window[i], (float)std::sin((i + 0.5) * (3.14159265358979 / f.cfg->wins)));
}

TEST(GainnetSsl, FeedingAllocatesOnlyQueueRoom)
{
    Front f("use_jmmse=1; use_maskssl2=1;");
    // Static because a lambda without captures can still reach it, and only such a lambda converts
    // to a plain function pointer.
    ASSERT_TRUE(f.obj);
    /* a callback that keeps nothing: the test's own records would allocate */
    static int reports = 0;
    ysp_gainnet_ssl_set_ssl_notify(f.obj, nullptr,
                                   [](void *, ysp_ssl_extp_t *, int, float, float) { ++reports; });
    Noise n;
    n.ref = 50;
    // The input is built once before counting starts, so the loop below contains no allocation of
    // the test's own.
    std::vector<short> pcm((size_t)f.hop() * 5);
    for (int i = 0; i < f.hop(); ++i)
        for (int c = 0; c < 5; ++c)
            pcm[(size_t)i * 5 + c] = n(c, i);
    // Buffers may still grow during these hops; the count starts once they have reached their
    // steady size.
    for (int h = 0; h < 12; ++h) /* the localiser's pool fills */
        ysp_gainnet_ssl_feed(f.obj, pcm.data(), f.hop());
    if (!alloc_count_works()) GTEST_SKIP();
    const long before = alloc_count();
    for (int h = 0; h < 6; ++h)
        ysp_gainnet_ssl_feed(f.obj, pcm.data(), f.hop());
    EXPECT_EQ(alloc_count(), before);
    // Shows that the localiser really reported, so the allocation check did not pass on an idle
    // path.
    EXPECT_GT(reports, 0);
}

/* End to end: a talker at 60 degrees from 0.3 s and a loudspeaker echo
 * twice as strong; the windowed mask localiser (pair phase transform) over
 * the cancelled spectra. */
std::vector<Report> localise(bool echo_enable)
{
    const std::string keys =
        "use_maskssl2=1; micenr_thresh=100; maskssl2={online_frame=16; online_frame_step=4; "
        "specsum_fs=300; specsum_fe=3500; max_extp=1;} maskaspec={mic={m0=[0.05,0,0]; "
        "m1=[0,0.05,0]; m2=[-0.05,0,0]; m3=[0,-0.05,0];} use_maskds=0; use_maskgcc=1;}";
    // Both nets get the gain 0.9, so the choice between them does not alter the mask and only the
    // cancellation separates the two runs. The positions in the keys match those given to the
    // scene.
    Front f(load_text(text_cfg(keys, models(0.9f, 0.9f), 512)));
    EXPECT_TRUE(f.obj && f.obj->maskssl2);
    // A function that returns a value cannot use ASSERT, so it leaves by hand with no reports.
    if (!f.obj) return {};
    ysp_gainnet_ssl_set_echoenable(f.obj, echo_enable);
    ysp_test::Scene s;
    for (auto p : {ysp_test::Position{0.05, 0, 0}, {0, 0.05, 0}, {-0.05, 0, 0}, {0, -0.05, 0}})
        s.mics.push_back(p);
    s.wins = 512;
    ysp_test::Source talker;
    talker.theta = 60;
    talker.power = 1e6;
    talker.start = 0.3;
    s.sources.push_back(talker);
    s.diffuse_power = 1e4;
    s.sensor_power = 10;
    const int n = 16000 * 2;
    const ysp_test::Pcm mics = ysp_test::make_pcm(s, n);
    std::mt19937 rng(12);
    std::normal_distribution<double> d(0, 2000);
    std::vector<double> ref(n);
    for (double &r : ref)
        r = d(rng);
    std::vector<short> pcm((size_t)n * 5);
    for (int i = 0; i < n; ++i) {
        // The delays of 40 and 300 samples are 2.5 ms and 18.75 ms. The second is longer than the
        // hop of 256, so cancelling it needs earlier reference frames. The same echo is added to
        // all four microphones, so it carries no delay between them that fits the talker.
        const double echo = 1.2 * (i >= 40 ? ref[i - 40] : 0) + 0.6 * (i >= 300 ? ref[i - 300] : 0);
        // Talker, noise and echo together can exceed the range of a short, so the sum is limited
        // before the conversion.
        for (int m = 0; m < 4; ++m)
            pcm[(size_t)i * 5 + m] = (short)std::lround(
                std::clamp(mics.pcm[(size_t)i * 4 + m] + echo, -32000.0, 32000.0));
        pcm[(size_t)i * 5 + 4] = (short)std::lround(ref[i]);
    }
    ysp_gainnet_ssl_feed(f.obj, pcm.data(), n);
    return f.reports;
}

TEST(GainnetSsl, LocalisesTalkerThroughEcho)
{
    const std::vector<Report> reports = localise(true);
    int late = 0;
    for (const Report &r : reports) {
        EXPECT_LT(r.start_ms, r.end_ms);
        EXPECT_EQ(r.start_ms, std::floor(r.start_ms));
        // The talker starts at 300 ms, which leaves 200 ms to settle before the angles are judged.
        if (r.start_ms < 500) continue; /* onset and convergence */
        ++late;
        ASSERT_EQ(r.list.size(), 1u) << r.start_ms;
        EXPECT_LE(std::abs(r.list[0].theta - 60), 5) << r.start_ms;
    }
    // Guards against an empty result, for which the loop above would check nothing.
    EXPECT_GT(late, 15);
    /* without cancellation the echo takes over */
    int off = 0;
    // Counts late reports that are empty or more than 5 degrees off. More than half as many as the
    // good run's late reports are required, which shows that the scene is hard enough to need the
    // cancellation.
    for (const Report &r : localise(false))
        off += r.start_ms >= 500 && (r.list.empty() || std::abs(r.list[0].theta - 60) > 5);
    EXPECT_GT(off, late / 2);
}

} // namespace

} // namespace gainnet_ssl_test
