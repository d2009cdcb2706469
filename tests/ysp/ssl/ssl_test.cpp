/*
 * The tests take the block localiser from configuration text to reported directions. The text is
 * written to a temporary file and loaded, some fields are overwritten, and a localiser is created
 * from the record and fed with 16-bit audio, mostly in pieces of 160 samples. A callback collects
 * the first direction of each report, while the tests also read the localiser's own counters and
 * grid. Overrides have to be in the record before the localiser is created. Audio is random or
 * simulated from fixed seeds, so runs can be compared exactly.
 */
#include "ysp/ssl/ssl.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "tests/support/alloc_count.h"
#include "tests/support/pack_writer.h"
#include "tests/support/scene.h"
#include "tests/support/tempdir.h"
#include "tests/ysp/ssl/arrays.h"
#include "tests/ysp/ssl/smooth_oracle.h"

namespace ssl_test {

namespace {

using cf = std::complex<float>;

// Four microphones on a circle of radius 0.035, at 0, 90, 180 and 270 degrees in the order of the
// channels.
const char *kMics = "mic={ a=[0.035,0,0]; b=[0,0.035,0]; c=[-0.035,0,0]; d=[0,-0.035,0]; };";

/* A top-level configuration text of the block localiser. */
std::string cfg_text(const std::string &keys, const std::string &aspec = "")
{
    // The microphones are always present, so the extra aspec text can switch estimators or add
    // keys without repeating the geometry.
    return keys + " aspec={ " + kMics + " " + aspec + " };";
}

// For records loaded from text. A record loaded from a pack is released with
// ysp_ssl_cfg_delete_bin and so must not be put into this pointer.
struct CfgDel {
    void operator()(ysp_ssl_cfg_t *c) const { ysp_ssl_cfg_delete(c); }
};
using Cfg = std::unique_ptr<ysp_ssl_cfg_t, CfgDel>;
struct Del {
    void operator()(ysp_ssl_t *s) const { ysp_ssl_delete(s); }
};
using Ssl = std::unique_ptr<ysp_ssl_t, Del>;

Cfg load(const TempDir &dir, const std::string &text)
{
    // The name is fixed, so a second load in the same directory replaces the file. It is closed
    // before loading, which flushes the text for the reader. A refused configuration comes back as
    // an empty pointer.
    const std::string path = dir / "ssl.cfg";
    FILE *f = fopen(path.c_str(), "wb");
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
    return Cfg(ysp_ssl_cfg_new(path.c_str()));
}

struct Recorder {
    std::vector<ysp_ssl_extp_t> best;
    static int on(void *user, ysp_ssl_extp_t *extp)
    {
        // Copies the record, so the test does not depend on the localiser's pick array after the
        // callback returns. The first entry is the strongest direction.
        static_cast<Recorder *>(user)->best.push_back(extp[0]);
        return 1; // ignored
    }
    // The localiser is given this object's address, so the recorder has to stay in place while
    // audio is being fed.
    void attach(ysp_ssl_t *s) { ysp_ssl_set_notify(s, this, on); }
};

/* Per-channel 16-bit PCM. */
struct Channels {
    std::vector<std::vector<short>> ch;
    int n = 0;
    explicit Channels(const ysp_test::Pcm &p) : ch(p.nmic), n(p.nsamples)
    {
        // Splits interleaved audio: sample i of channel c is at i * nmic + c. The cast makes the
        // product size_t, so long recordings do not overflow an int.
        for (int c = 0; c < p.nmic; ++c)
            for (int i = 0; i < p.nsamples; ++i)
                ch[c].push_back(p.pcm[(size_t)i * p.nmic + c]);
    }
    Channels(int nmic, int nsamples, unsigned seed) : ch(nmic), n(nsamples)
    {
        // A fixed seed gives the same noise on each run with a given library, which lets two
        // localisers be fed identical audio.
        std::mt19937 rng(seed);
        std::uniform_int_distribution<int> u(-8000, 8000);
        for (auto &c : ch)
            for (int i = 0; i < nsamples; ++i)
                c.push_back((short)u(rng));
    }
    /* Feeds [from, from + len) of every channel. */
    int feed(ysp_ssl_t *s, int from, int len, int is_end = 0)
    {
        // Only entries for existing channels are set, so the localiser must not be configured for
        // more channels than this object holds. The pointers refer directly into the stored audio,
        // and from + len must stay within n.
        short *p[8];
        for (size_t c = 0; c < ch.size() && c < 8; ++c)
            p[c] = ch[c].data() + from;
        return ysp_ssl_feed_count(s, p, len, is_end);
    }
};

/* A localiser loaded from text, with min_energy overwritten after
 * loading, and the best direction of every report. */
struct Loc {
    // The order of the members matters: the directory must exist before the configuration is
    // loaded from it, and destruction in reverse order deletes the localiser before its
    // configuration.
    TempDir dir;
    Cfg cfg;
    Ssl ssl;
    Recorder rec;
    // The default of -1e30 lets ordinary scores pass the energy test, so a closed block with a
    // pick is reported. Tests that care about the limit pass their own value.
    explicit Loc(const std::string &text, float min_energy = -1e30f) : cfg(load(dir, text))
    {
        EXPECT_NE(cfg, nullptr) << text;
        if (!cfg)
            return;
        cfg->min_energy = min_energy;
        ssl.reset(ysp_ssl_new(cfg.get()));
        EXPECT_NE(ssl, nullptr) << text;
        if (ssl)
            rec.attach(ssl.get());
    }
    /* Feeds first .. last - 1 of 160 samples each. */
    void feeds(Channels &pcm, int first, int last)
    {
        // Feed i starts at sample i * 160, so a caller continues a stream by starting at the
        // previous last. The audio must hold at least last * 160 samples.
        for (int i = first; i < last && ssl; ++i)
            pcm.feed(ssl.get(), i * 160, 160);
    }
};

ysp_test::Pcm plane_wave(double theta, int nsamples, unsigned seed)
{
    ysp_test::Scene scene;
    for (auto &m : ssltest::kMic4)
        scene.mics.push_back({m[0], m[1], m[2]});
    scene.sources = {{theta, 0, 2000.0 * 2000.0}};
    // A power ratio of 100 is 10 * log10(100) = 20 dB between the source and the diffuse noise.
    scene.diffuse_power = 2000.0 * 2000.0 / 100.0; // 20 dB
    scene.seed = seed;
    return ysp_test::make_pcm(scene, nsamples);
}

TEST(SslCfg, TextFileAndPackGiveTheSameRecord)
{
    TempDir dir;
    const std::string text = cfg_text("specsum_fs=0; stft2={ win=512; };");
    Cfg a = load(dir, text);
    const std::string pack = dir / "ssl.bin";
    {
        // The pack loader looks for the item "./cfg"; the failure test stores similar text under
        // another name and gets null.
        const std::string bytes = ysptest::pack_bytes(2, {{"./cfg", text}});
        FILE *f = fopen(pack.c_str(), "wb");
        fwrite(bytes.data(), 1, bytes.size(), f);
        fclose(f);
    }
    ysp_ssl_cfg_t *b = ysp_ssl_cfg_new_bin(pack.c_str());
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    // The source handle left in the record shows which loader made it: main_cfg for text, mbin_cfg
    // for a pack. The remaining fields must agree whichever way the text came in.
    EXPECT_NE(a->main_cfg, nullptr);
    EXPECT_EQ(a->mbin_cfg, nullptr);
    EXPECT_NE(b->mbin_cfg, nullptr);
    EXPECT_EQ(b->main_cfg, nullptr);
    for (const ysp_ssl_cfg_t *c : {a.get(), b}) {
        EXPECT_EQ(c->notify_len, 16000);
        // Bin 0 is left out even though specsum_fs is 0. The upper limit of 255 likewise stays
        // below bin 256, the last one of a 512-point transform.
        EXPECT_EQ(c->specsum_ns, 1);
        EXPECT_EQ(c->specsum_ne, 255);
        EXPECT_EQ(c->stft2.channel, 4);
        EXPECT_EQ(c->stft2.hop, 128);
        EXPECT_EQ(c->aspec.nmic, 4);
        EXPECT_EQ(c->aspec.use_fftnbinfirst, 1u);
        EXPECT_EQ(c->max_theta, 359);
        EXPECT_EQ(c->max_extp, 3);
        EXPECT_EQ(c->min_thetasub, 30);
        EXPECT_EQ(c->lt, 1);
        EXPECT_EQ(c->lf, 6);
        EXPECT_EQ(c->min_energy, 5000.0f);
        EXPECT_EQ(c->use_stft2, 1u);
        EXPECT_EQ(c->use_line, 0u);
    }
    ysp_ssl_cfg_delete_bin(b);
}

TEST(SslCfg, LoaderFailuresGiveNull)
{
    TempDir dir;
    EXPECT_EQ(ysp_ssl_cfg_new((dir / "missing.cfg").c_str()), nullptr);
    EXPECT_EQ(ysp_ssl_cfg_new_bin((dir / "missing.bin").c_str()), nullptr);
    // The STFT's update refuses a window that is not a power of two.
    EXPECT_EQ(load(dir, cfg_text("stft2={ win=500; };")), nullptr);
    // A pack without the item "./cfg".
    const std::string pack = dir / "other.bin";
    const std::string bytes = ysptest::pack_bytes(2, {{"./other", cfg_text("")}});
    FILE *f = fopen(pack.c_str(), "wb");
    fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
    EXPECT_EQ(ysp_ssl_cfg_new_bin(pack.c_str()), nullptr);
}

TEST(SslCfg, DerivedValues)
{
    TempDir dir;
    // Block length is time times rate: 250.5 ms at 8000 is 2004 samples. Bins are frequency * win
    // / rate: 3000 * 512 / 8000 = 192 and 500 * 256 / 16000 = 8. Without use_line the azimuth
    // limit is forced to 359, and with it to 180 and a single elevation, whatever the text says.
    // Three elevations over 360 azimuths give 1080 points.
    const struct {
        const char *keys;
        int notify_len, ns, ne, max_theta, max_phi, ngrid;
    } rows[] = {
        {"", 16000, 1, 255, 359, 0, 360},
        {"notify_time=250.5; rate=8000; specsum_fe=3000;", 2004, 1, 192, 359, 0, 360},
        {"specsum_fs=500; stft2={ win=256; };", 16000, 8, 127, 359, 0, 360},
        {"max_theta=90; use_stft2=0;", 16000, 1, 255, 359, 0, 360},
        {"max_phi=20; phi_step=10;", 16000, 1, 255, 359, 20, 1080},
        {"use_line=1; max_theta=90; max_phi=20;", 16000, 1, 255, 180, 0, 181},
    };
    for (auto &r : rows) {
        Cfg c = load(dir, cfg_text(r.keys));
        ASSERT_NE(c, nullptr) << r.keys;
        EXPECT_EQ(c->notify_len, r.notify_len) << r.keys;
        EXPECT_EQ(c->specsum_ns, r.ns) << r.keys;
        EXPECT_EQ(c->specsum_ne, r.ne) << r.keys;
        EXPECT_EQ(c->max_theta, r.max_theta) << r.keys;
        EXPECT_EQ(c->max_phi, r.max_phi) << r.keys;
        Ssl s(ysp_ssl_new(c.get()));
        ASSERT_NE(s, nullptr) << r.keys;
        EXPECT_EQ(s->ngrid, r.ngrid) << r.keys;
        EXPECT_EQ(s->grid[s->ngrid - 1].theta, r.max_theta) << r.keys;
    }
}

TEST(Ssl, CreationRefusals)
{
    TempDir dir;
    // These texts load without complaint and are refused when the localiser is created, so a
    // non-null configuration does not yet mean a usable one.
    const char *bad[] = {
        "lt=-1;",
        "stft2={ channel=3; };", // four positions for three channels
        "theta_step=-2;",
        "max_extp=-1;",
        "rate=10;",
        "max_phi=-1;",
    };
    // A refusal has to print exactly one line, so an inner failure must not be reported again by
    // its caller.
    auto refused = [](ysp_ssl_cfg_t *c) {
        testing::internal::CaptureStdout();
        ysp_ssl_t *s = ysp_ssl_new(c);
        const std::string said = testing::internal::GetCapturedStdout();
        EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
        ysp_ssl_delete(s);
        return s == nullptr;
    };
    for (const char *keys : bad) {
        Cfg c = load(dir, cfg_text(keys));
        ASSERT_NE(c, nullptr) << keys;
        EXPECT_TRUE(refused(c.get())) << keys;
    }
    // The pair refers to microphone 9, while the array has indices 0 to 3. The default estimator
    // is switched off so that the one using the pairs is started.
    Cfg c = load(dir, cfg_text("", "use_gccspec=0; use_dnmspec2=1; pairs_mic={ p=[0,9]; };"));
    ASSERT_NE(c, nullptr);
    EXPECT_TRUE(refused(c.get()));
    /* An estimator whose start fails on the geometry: one line, no localiser. */
    Cfg dnm = load(dir, cfg_text("", "use_gccspec=0; use_dnmspec=1; speed=0;"));
    ASSERT_NE(dnm, nullptr);
    EXPECT_TRUE(refused(dnm.get()));
}

TEST(Ssl, BlocksCloseAfterNotifyLenAndReportOnlyAboveMinEnergy)
{
    TempDir dir;
    Cfg c = load(dir, cfg_text("specsum_fe=2000;"));
    ASSERT_NE(c, nullptr);
    c->min_energy = -1e30f;
    Ssl s(ysp_ssl_new(c.get()));
    ASSERT_NE(s, nullptr);
    Recorder rec;
    rec.attach(s.get());
    Channels pcm(4, 16160 * 2, 1);
    // A hundred feeds make exactly 16000 samples, which does not close the block yet. The next
    // feed exceeds the length, closes it and sets the count to 0 instead of carrying the extra 160
    // samples over.
    for (int i = 0; i < 100; ++i)
        ASSERT_EQ(pcm.feed(s.get(), i * 160, 160), 0);
    EXPECT_TRUE(rec.best.empty());
    EXPECT_EQ(s->nsample, 16000);
    pcm.feed(s.get(), 100 * 160, 160);
    ASSERT_EQ(rec.best.size(), 1u);
    EXPECT_EQ(s->nsample, 0);
    EXPECT_EQ(s->nextp, 0);
    for (int g = 0; g < s->ngrid; ++g)
        ASSERT_EQ(s->grid[g].nspecsum, 0.0f);
    // Serves as the limit in the next runs. This works because the same audio and settings must
    // reproduce the score to the last bit.
    const float best = rec.best[0].nspecsum;

    // The same audio again, a best score equal to min_energy: no report;
    // just below it: reported.
    for (float min_energy : {best, std::nextafter(best, -1e30f)}) {
        // The comparison is strict: a limit equal to the score suppresses the report, and one
        // float step lower lets it through.
        c->min_energy = min_energy;
        Ssl t(ysp_ssl_new(c.get()));
        Recorder r2;
        r2.attach(t.get());
        for (int i = 0; i <= 100; ++i)
            pcm.feed(t.get(), i * 160, 160);
        EXPECT_EQ(r2.best.size(), min_energy == best ? 0u : 1u);
    }

    // No direction passes the threshold: no report whatever min_energy says.
    c->min_energy = -1e30f;
    // No score reaches 1e30, so there is nothing to pick. The block still closes and its sample
    // count returns to 0, so silence about directions does not stall the stream.
    c->specsum_thresh = 1e30f;
    Ssl u(ysp_ssl_new(c.get()));
    Recorder r3;
    r3.attach(u.get());
    for (int i = 0; i <= 100; ++i)
        pcm.feed(u.get(), i * 160, 160);
    EXPECT_TRUE(r3.best.empty());
    EXPECT_EQ(u->nsample, 0);
}

TEST(Ssl, EndOfStreamInsideABlockPicksWithoutReport)
{
    Loc l(cfg_text("", "use_gccspec=0; use_dsspec=1;"));
    ASSERT_NE(l.ssl, nullptr);
    ysp_ssl_t *s = l.ssl.get();
    const auto &rec = l.rec;
    Channels pcm(4, 8000, 2);
    l.feeds(pcm, 0, 50);
    // Ending the stream needs no audio: a null pointer with length 0 is accepted. The 8000 samples
    // are half a block, so the picks are made without calling the callback and the sample count is
    // kept.
    EXPECT_EQ(ysp_ssl_feed_count(s, nullptr, 0, 1), 0);
    EXPECT_TRUE(rec.best.empty());
    EXPECT_EQ(s->nextp, 3);
    EXPECT_EQ(s->nsample, 8000);
    // The picks are those of the sums: the best point's azimuth first.
    int best = 0;
    // The highest point of the whole grid is also a local maximum, so it has to be the first pick.
    // The strict comparison keeps the lowest index on a tie, as selection does.
    for (int g = 1; g < s->ngrid; ++g)
        if (s->grid[g].nspecsum > s->grid[best].nspecsum)
            best = g;
    EXPECT_EQ(s->extp[0].theta, s->grid[best].theta);
    EXPECT_EQ(ysp_ssl_feed_count(s, nullptr, -1, 0), -1);
}

TEST(Ssl, NotifyTimeWrittenAfterLoadingSetsTheBlock)
{
    TempDir dir;
    Cfg c = load(dir, cfg_text(""));
    ASSERT_NE(c, nullptr);
    // Creation derives the block length again from the time and writes it back to the record: 500
    // ms at 16000 is 8000 samples. A value computed at loading would still be 16000, and no block
    // would close in this test.
    c->notify_time = 500;
    c->min_energy = -1e30f;
    Ssl s(ysp_ssl_new(c.get()));
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(c->notify_len, 8000);
    Recorder rec;
    rec.attach(s.get());
    Channels pcm(4, 8160, 3);
    for (int i = 0; i < 50; ++i)
        pcm.feed(s.get(), i * 160, 160);
    EXPECT_TRUE(rec.best.empty());
    pcm.feed(s.get(), 50 * 160, 160);
    EXPECT_EQ(rec.best.size(), 1u);
}

/* Spectra of the audio as the localiser's own STFT frames them. */
std::vector<std::vector<cf>> frames_of(ysp_stft2_cfg_t *cfg, Channels &pcm, int len)
{
    std::vector<std::vector<cf>> out;
    ysp_stft2_t *st = ysp_stft2_new(cfg);
    struct Sink {
        ysp_stft2_t *st;
        std::vector<std::vector<cf>> *out;
    } sink{st, &out};
    ysp_stft2_set_notify(st, &sink, [](void *u, ysp_stft2_msg_t *m, int, int) {
        auto *k = static_cast<Sink *>(u);
        // The callback may come without a message, in which case there is no spectrum to copy.
        if (!m)
            return 0;
        std::vector<cf> v;
        // Values are stored bin by bin with the channels side by side, so channel c of bin b is at
        // b * channel + c.
        for (int b = 0; b < k->st->nbin; ++b)
            for (int c = 0; c < k->st->cfg->channel; ++c)
                v.push_back({m->fft[b][c].a, m->fft[b][c].b});
        k->out->push_back(v);
        // The message goes back to the STFT after its values have been copied; from then on the
        // sink relies on its own copy.
        ysp_stft2_push_msg(k->st, m);
        return 0;
    });
    std::vector<short *> p;
    for (auto &c : pcm.ch)
        p.push_back(c.data());
    ysp_stft2_feed(st, p.data(), len, 0);
    ysp_stft2_delete(st);
    return out;
}

TEST(Ssl, CovarianceStepMatchesDoubleOracle)
{
    TempDir dir;
    for (int lt : {0, 1}) {
        Cfg c = load(dir, cfg_text("lt=" + std::to_string(lt) + ";",
                                   "use_gccspec=0; use_dsspec=1;"));
        ASSERT_NE(c, nullptr);
        Ssl s(ysp_ssl_new(c.get()));
        ASSERT_NE(s, nullptr);
        Channels pcm(4, 768, 4 + lt);
        const auto frames = frames_of(&c->stft2, pcm, 768);
        // With a window of 512 and a hop of 128, 768 samples hold (768 - 512) / 128 + 1 = 3
        // frames.
        ASSERT_EQ(frames.size(), 3u);
        const auto want = ssltest::smoothed_ds_sums(frames, s->nbin, 4, ssltest::kMic4, 16000,
                                                    340.0f, lt, 6, 1, 255);
        ASSERT_EQ(want.size(), 3u);
        pcm.feed(s.get(), 0, 768);
        // The block is still open after 768 samples, so the grid holds the running sums and is
        // compared with the oracle's last entry. The tolerance is relative, with a small absolute
        // part for sums close to zero.
        for (int g = 0; g < 360; ++g)
            ASSERT_NEAR(s->grid[g].nspecsum, want[2][g], 1e-4 * std::fabs(want[2][g]) + 1e-9)
                << "lt " << lt << " theta " << g;
        // lt 0 holds nothing once scored; lt 1 the last two frames.
        EXPECT_EQ(s->msg_queue.length, 2 * lt);
    }
}

TEST(Ssl, IgnoredKeysChangeNothing)
{
    const ysp_test::Pcm p = plane_wave(120, 16160, 5);
    std::vector<std::vector<ysp_ssl_extp_t>> runs;
    // The second text adds an azimuth limit and an STFT switch that loading overrides. Both runs
    // share one recording, so the scores must be equal exactly and not just close.
    for (const char *keys : {"specsum_fe=3000;", "specsum_fe=3000; max_theta=90; use_stft2=0;"}) {
        Loc l(cfg_text(keys));
        Channels pcm(p);
        l.feeds(pcm, 0, 101);
        ASSERT_EQ(l.rec.best.size(), 1u);
        runs.push_back(l.rec.best);
    }
    EXPECT_EQ(runs[0][0].theta, runs[1][0].theta);
    EXPECT_EQ(runs[0][0].nspecsum, runs[1][0].nspecsum);
}

TEST(Ssl, LinearArrayScansTheHalfCircle)
{
    // A line along x: a source at 60 degrees is seen at 60 on 0 .. 180.
    const std::string line = "mic={ a=[-0.045,0,0]; b=[-0.015,0,0]; c=[0.015,0,0]; d=[0.045,0,0]; };";
    // A source on either side of a line of microphones gives the same delays, so 0 to 180 covers
    // what can be told apart. The limits of 300 and 10 in the text are replaced, leaving 181
    // azimuths and one elevation.
    Loc l("use_line=1; max_theta=300; max_phi=10; aspec={ " + line + " };");
    ASSERT_NE(l.ssl, nullptr);
    EXPECT_EQ(l.ssl->ngrid, 181);
    EXPECT_EQ(l.ssl->nphi, 1);
    ysp_test::Scene scene;
    scene.mics = {{-0.045, 0, 0}, {-0.015, 0, 0}, {0.015, 0, 0}, {0.045, 0, 0}};
    scene.sources = {{60, 0, 2000.0 * 2000.0}};
    scene.seed = 8;
    Channels pcm(ysp_test::make_pcm(scene, 16160));
    l.feeds(pcm, 0, 101);
    ASSERT_EQ(l.rec.best.size(), 1u);
    EXPECT_NEAR(l.rec.best[0].theta, 60, 2);
    EXPECT_EQ(l.rec.best[0].phi, 0);
}

TEST(Ssl, PlaneWaveInDiffuseNoiseEveryBlock)
{
    const double theta = 135;
    const ysp_test::Pcm p = plane_wave(theta, 16160 * 2, 6);
    const struct {
        const char *aspec;
        int blocks;
    } rows[] = {{"", 2}, {"use_gccspec=0; use_mvdrspec=1;", 1}};
    for (auto [aspec, blocks] : rows) {
        // The energy limit is 0 here, so a block must score above zero to be reported.
        Loc l(cfg_text("", aspec), 0);
        Channels pcm(p);
        // Each block takes 101 feeds, since the count restarts at 0 after closing. Two blocks use
        // 2 * 16160 samples, the full length of the recording.
        l.feeds(pcm, 0, 101 * blocks);
        ASSERT_EQ(l.rec.best.size(), (size_t)blocks) << aspec;
        for (auto &b : l.rec.best)
            EXPECT_NEAR(b.theta, theta, 2) << aspec;
    }
}

TEST(Ssl, HeldFramesAreFreedAndFramesAllocateNothing)
{
    TempDir dir;
    Cfg c = load(dir, cfg_text("lt=3; specsum_fe=2000; notify_time=300;",
                               "use_gccspec=0; use_dsspec=1;"));
    ASSERT_NE(c, nullptr);
    Channels pcm(4, 160 * 82, 9);
    {
        Ssl s(ysp_ssl_new(c.get()));
        ASSERT_NE(s, nullptr);
        // 2000 samples give 12 frames, enough for the queue to hold some when the localiser goes
        // out of scope.
        pcm.feed(s.get(), 0, 2000);
        EXPECT_GT(s->msg_queue.length, 0); // deleted while holding frames
    }
    if (!alloc_count_works())
        GTEST_SKIP() << "allocations are not counted here";
    c->min_energy = -1e30f;
    Ssl s(ysp_ssl_new(c.get()));
    int calls = 0;
    ysp_ssl_set_notify(s.get(), &calls, [](void *u, ysp_ssl_extp_t *) {
        return ++*static_cast<int *>(u);
    });
    // 20 feeds are 3200 samples or 22 frames. That fills the queue before counting starts, so
    // allocations made while it grows are not included.
    for (int i = 0; i < 20; ++i)
        pcm.feed(s.get(), i * 160, 160);
    const long before = alloc_count();
    // The block is 300 ms or 4800 samples, which 30 feeds fill and the 31st exceeds. The counted
    // stretch thus covers ordinary frames as well as two closings with their picks and callbacks.
    for (int i = 20; i < 82; ++i) // blocks close on feeds 31 and 62
        pcm.feed(s.get(), i * 160, 160);
    EXPECT_EQ(alloc_count(), before);
    EXPECT_EQ(calls, 2);
    // Smoothing keeps 2 * lt frames, which is 6 for lt 3. Closing a block clears the sums and not
    // this queue, so smoothing continues across the boundary.
    EXPECT_EQ(s->msg_queue.length, 6); // the frames held survive the blocks
}

} // namespace

} // namespace ssl_test
