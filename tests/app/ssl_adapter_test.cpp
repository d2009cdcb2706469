/*
 * Checks the adapter that stands between a hub's interleaved 16-bit capture and two sound
 * localisers, a block one and a gain-net front end. Configuration texts are written to temporary
 * files and loaded, which shows the values the adapter overrides, takes over or refuses. The feed
 * checks swap the global table of localiser entry points for recorders, so that chunk sizes,
 * channel selection and scaling can be compared exactly, partly against numpy. Later checks run
 * the real localiser on a simulated talker and build the adapter through the hub. The helpers
 * delete an adapter before the configuration it was made from.
 */
#include "app/ssl.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <math.h>

#include <random>
#include <string>
#include <vector>

#include "app/mod.h"
#include "tests/app/app_test_util.h"
#include "tests/app/mod_rig.h"
#include "tests/support/gainnet_ssl_pack.h"
#include "tests/support/pack_writer.h"
#include "tests/support/py_oracle.h"
#include "tests/support/scene.h"

namespace ssl_adapter_test {

namespace {

/* Eight microphones on a 4 cm circle, 45 degrees apart. */
std::vector<ysp_test::Position> circle8()
{
    std::vector<ysp_test::Position> p;
    for (int m = 0; m < 8; ++m)
        p.push_back({0.04 * cos(m * M_PI / 4), 0.04 * sin(m * M_PI / 4), 0});
    return p;
}

/* A block localiser configuration over circle8 whose own notify_time and
 * min_energy the adapter must overwrite. */
std::string ssl_text(const std::string &keys = "")
{
    std::string mics;
    int m = 0;
    for (auto &p : circle8())
        mics += "m" + std::to_string(m++) + "=[" + std::to_string(p.x) + "," + std::to_string(p.y) + ",0];";
    // The 800 and 7000 differ from every value the override rows expect, so a setting the adapter
    // failed to overwrite shows up at once.
    return "notify_time=800; min_energy=7000; stft2={channel=8;} aspec={mic={" + mics + "}} " + keys;
}

// One counter serves all stems, so each call in a run gives a new name and files that are alive
// together do not overwrite each other.
std::string unique(const std::string &stem)
{
    static int n = 0;
    return stem + std::to_string(++n);
}

std::string file_of(const std::string &text) { return ysptest::write_temp_file(unique("ssla") + ".cfg", text); }

// Holds the same text as file_of would write, but as the entry ./cfg of a pack, which is the form
// the use_bin=1 rows load.
std::string pack_of(const std::string &text)
{
    return ysptest::write_temp_file(unique("sslp") + ".bin", ysptest::pack_bytes(2, {{"./cfg", text}}));
}

/* The gain-net front end over 4 microphones and one reference in a frame
 * of 5, with constant nets. */
std::string gainnet_text(const std::string &keys)
{
    ysptest::GainnetSslModels m;
    m.bands = 16;
    // The model sizes are kept in step with the bankfeat keys below: 16 is nb_bands and the 4 is
    // nb_delta_ceps, which gives 16 + 8 + 1 = 25 features.
    m.features = 16 + 2 * 4 + 1;
    auto f = ysptest::write_gainnet_ssl_models(unique("sslm"), m);
    return "mdl_fn=\"" + f.ns + "\"; aecmdl_fn=\"" + f.aec +
           "\"; wins=256; rate=16000; bankfeat={wins=256; rate=16000; nb_bands=16; nb_delta_ceps=4;} "
           "channel=5; mic_channel=[0,1,2,3]; sp_channel=[4]; use_jmmse=0; "
           "maskaspec={mic={m0=[0.05,0,0]; m1=[0,0.05,0]; m2=[-0.05,0,0]; m3=[0,-0.05,0];}} "
           "maskssl={use_online=1;} maskssl2={online_frame=8;} " +
           keys;
}

/* An adapter configuration loaded from text (printing captured). */
struct Cfg {
    // Stays null when the text is refused, so a test has to check it before looking inside; the
    // destructor passes it on either way.
    jrn_ssl_cfg_t *cfg = nullptr;
    std::string said;
    explicit Cfg(const std::string &text)
    {
        // The path is held in a named string so that the pointer from c_str() stays valid for the
        // whole load inside the lambda.
        const std::string path = file_of(text);
        said = stdout_of([&] { cfg = jrn_ssl_cfg_new(path.c_str()); });
    }
    ~Cfg() { jrn_ssl_cfg_delete(cfg); }
    // The destructor deletes cfg, so a copied object would delete the same configuration twice.
    Cfg(const Cfg &) = delete;
    Cfg &operator=(const Cfg &) = delete;
};

// Two files are involved: ssl_keys go into the localiser's own file, while keys go into the
// adapter text that points to it through cfg_fn.
std::string with_ssl(const std::string &keys, const std::string &ssl_keys = "")
{
    return "cfg_fn=\"" + file_of(ssl_text(ssl_keys)) + "\"; use_ssl=1; " + keys;
}

// Same split as with_ssl: fe_keys reach the front end's file and keys reach the adapter text.
std::string with_gainnet(const std::string &keys, const std::string &fe_keys = "")
{
    return "cfg_fn=\"" + file_of(gainnet_text(fe_keys)) + "\"; use_gainnet_ssl=1; " + keys;
}

/* The hub's side: every result handed over. */
struct Hub {
    std::vector<jrn_ssl_result_t> got;
    // Plain static function, as the adapter takes a C callback; user is the Hub address given to
    // jrn_ssl_set_notify. The result is copied, so the pointer is not needed after the call
    // returns.
    static void on(void *user, const jrn_ssl_result_t *r) { static_cast<Hub *>(user)->got.push_back(*r); }
};

// Builds a running adapter with a Hub listening. The destructor body deletes the adapter first,
// and only then do the members go, so the hub and the configuration are still there while it shuts
// down. When the load or the construction fails, a stays null and tests check that before feeding.
struct Adapter {
    Cfg cfg;
    jrn_ssl_t *a = nullptr;
    Hub hub;
    explicit Adapter(const std::string &text) : cfg(text)
    {
        EXPECT_NE(cfg.cfg, nullptr) << cfg.said;
        if (cfg.cfg)
            a = jrn_ssl_new(cfg.cfg);
        if (a) {
            // The callback is set before the start, so no result can arrive without a receiver.
            jrn_ssl_set_notify(a, &hub, Hub::on);
            jrn_ssl_start(a);
        }
    }
    ~Adapter() { jrn_ssl_delete(a); }
    // Takes the block by value because jrn_ssl_feed wants a writable char pointer; the caller's
    // samples stay as they were for later comparison. The length is given in bytes, two for each
    // sample. A failed ASSERT here ends only this helper, not the test that called it.
    void feed(std::vector<short> block, int is_end = 0)
    {
        ASSERT_EQ(jrn_ssl_feed(a, (char *)block.data(), (int)block.size() * 2, is_end), 0);
    }
};

std::vector<short> noise(size_t n, unsigned seed, int amp = 3000)
{
    // The generator is seeded by the caller, so a test gets the same samples on each run and a
    // failure can be repeated.
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> d(-amp, amp);
    std::vector<short> v(n);
    for (auto &s : v)
        s = (short)d(rng);
    return v;
}

TEST(SslAdapterCfg, BlockLocaliserOverridesFromTextAndPack)
{
    const struct {
        const char *keys;
        // The expected min_energy is energy_sum cut towards zero: 12.9 gives 12 and -3.7 gives -3,
        // where rounding down would give -4. Without continue_time the period becomes 500 ms, not
        // the 800 of the file.
        float notify_time, min_energy;
    } rows[] = {
        {"", 500, 0},
        {"energy_sum=12.9;", 500, 12},
        {"continue_time=300; energy_sum=-3.7;", 300, -3},
    };
    // Each row runs twice, first from a plain text file and then from a pack, since the overrides
    // must not depend on how the localiser's file was read.
    for (int bin = 0; bin < 2; ++bin)
        for (const auto &r : rows) {
            const std::string fn = bin ? pack_of(ssl_text()) : file_of(ssl_text());
            Cfg c("cfg_fn=\"" + fn + "\"; use_ssl=1; use_bin=" + std::to_string(bin) + "; " + r.keys);
            ASSERT_NE(c.cfg, nullptr) << r.keys << c.said;
            EXPECT_NE(c.said.find("ssl cfg==>[" + fn + "]\n"), std::string::npos);
            ASSERT_NE(c.cfg->ssl_cfg, nullptr);
            EXPECT_EQ(c.cfg->ssl_cfg->notify_time, r.notify_time) << r.keys;
            EXPECT_EQ(c.cfg->ssl_cfg->min_energy, r.min_energy) << r.keys;
            /* The localiser's block follows the written period. */
            ysp_ssl_t *s = ysp_ssl_new(c.cfg->ssl_cfg);
            ASSERT_NE(s, nullptr);
            // The period in samples at 16 kHz: 500 ms gives 8000 and 300 ms gives 4800. This shows
            // that the override was written early enough for the localiser to size its block from
            // it.
            EXPECT_EQ(s->cfg->notify_len, (int)(16000 * r.notify_time / 1000)) << r.keys;
            ysp_ssl_delete(s);
        }
}

TEST(SslAdapterCfg, RefusedSelections)
{
    // Each text must give no configuration at all. The last row shows that the switch is not a
    // plain nonzero test: use_ssl=2 selects nothing, just like leaving both switches out.
    const struct {
        std::string what, text;
    } rows[] = {
        {"ssl without cfg_fn", "use_ssl=1;"},
        {"ssl with an empty cfg_fn", "cfg_fn=\"\"; use_ssl=1; use_gainnet_ssl=1;"},
        {"gainnet alone, missing file", "cfg_fn=\"/nonexistent/fe.cfg\"; use_gainnet_ssl=1;"},
        {"ssl, missing file", "cfg_fn=\"/nonexistent/ssl.cfg\"; use_ssl=1;"},
        {"neither", "cfg_fn=\"" + file_of(ssl_text()) + "\";"},
        {"switch text 2 is off", "cfg_fn=\"" + file_of(ssl_text()) + "\"; use_ssl=2;"},
    };
    for (const auto &r : rows) {
        Cfg c(r.text);
        EXPECT_EQ(c.cfg, nullptr) << r.what;
        // The path line is printed even for a refused configuration, which tells whoever reads the
        // log which file was tried.
        EXPECT_NE(c.said.find("ssl cfg==>["), std::string::npos) << r.what;
    }
    Cfg empty("use_ssl=1;");
    EXPECT_NE(empty.said.find("ssl cfg==>[]\n"), std::string::npos) << empty.said;
}

TEST(SslAdapterCfg, SkipListAndDefaults)
{
    const struct {
        const char *keys;
        // Without keys the adapter skips five channels; use_manual=1 empties that default. A list
        // written in the text wins in both modes, as the last two rows show.
        std::vector<int> skip;
    } rows[] = {
        {"", {4, 5, 6, 7, 9}},
        {"use_manual=1;", {}},
        {"skip_channels=[8, 9];", {8, 9}},
        {"use_manual=1; skip_channels=[1];", {1}},
    };
    for (const auto &r : rows) {
        Cfg c(with_ssl(r.keys));
        ASSERT_NE(c.cfg, nullptr) << r.keys;
        EXPECT_EQ(std::vector<int>(c.cfg->skip_channels, c.cfg->skip_channels + c.cfg->n_skip_channels), r.skip)
            << r.keys;
    }
    // No front end is loaded here, so max_extp keeps its starting -1 instead of taking over a mask
    // localiser's value.
    Cfg d(with_ssl(""));
    ASSERT_NE(d.cfg, nullptr);
    EXPECT_EQ(d.cfg->mic_shift, 1.0f);
    EXPECT_EQ(d.cfg->use_echoenable, -1);
    EXPECT_EQ(d.cfg->max_extp, -1);
}

/* The adapter's integer keys. */
const struct {
    const char *key;
    int jrn_ssl_cfg_t::*field;
} kIntKeys[] = {
    {"continue_time", &jrn_ssl_cfg_t::continue_time},
    {"theta_range", &jrn_ssl_cfg_t::theta_range},
    {"use_maskssl", &jrn_ssl_cfg_t::use_maskssl},
    {"use_maskssl2", &jrn_ssl_cfg_t::use_maskssl2},
    {"max_extp", &jrn_ssl_cfg_t::max_extp},
    {"online_tms", &jrn_ssl_cfg_t::online_tms},
    {"online_frame_step", &jrn_ssl_cfg_t::online_frame_step},
    {"theta_step", &jrn_ssl_cfg_t::theta_step},
    {"specsum_fs", &jrn_ssl_cfg_t::specsum_fs},
    {"specsum_fe", &jrn_ssl_cfg_t::specsum_fe},
    {"use_echoenable", &jrn_ssl_cfg_t::use_echoenable},
};

/* A number no int holds is refused as written, whatever integer key holds
 * it, instead of being read as the platform's atoi reads it (4294967296 as
 * 0 on the build machine, INT_MAX on the board); the ends of the int range
 * are taken as written. */
TEST(SslAdapterCfg, IntegersOutOfRangeAreRefusedAsWritten)
{
    const std::string ssl = file_of(ssl_text());
    // Tells whether a text is accepted and frees the result at once, also when it is null. The
    // temporary path string lives until the end of the full expression, so its c_str() is valid
    // during the load.
    const auto loads = [&](const std::string &text) {
        jrn_ssl_cfg_t *cfg = jrn_ssl_cfg_new(file_of("cfg_fn=\"" + ssl + "\"; use_ssl=1; " + text).c_str());
        jrn_ssl_cfg_delete(cfg);
        return cfg != nullptr;
    };
    for (const auto &k : kIntKeys)
        for (const std::string &v : int_overflow_texts())
            expect_refused_as_written(loads, k.key, v);
    // This is 2 to the power 32, whose low 32 bits are all 0, so a read that wrapped would quietly
    // turn the switch off instead of refusing the text.
    expect_refused_as_written(loads, "use_maskssl", "4294967296");

    expect_int_ends_read<jrn_ssl_cfg_t, jrn_ssl_cfg_init, jrn_ssl_cfg_clean, jrn_ssl_cfg_update_local>(kIntKeys);
    // The same limits once more, this time through a complete load from a file instead of the
    // update function alone.
    Cfg ends(with_ssl("continue_time=2147483647; theta_range=-2147483648;"));
    ASSERT_NE(ends.cfg, nullptr) << ends.said;
    EXPECT_EQ(ends.cfg->continue_time, INT_MAX);
    EXPECT_EQ(ends.cfg->theta_range, INT_MIN);
}

/* Owns a front-end configuration loaded on its own, to compare with. */
struct FeCfg {
    ysp_gainnet_ssl_cfg_t *cfg;
    explicit FeCfg(const std::string &path) : cfg(ysp_gainnet_ssl_cfg_new(path.c_str())) {}
    ~FeCfg() { ysp_gainnet_ssl_cfg_delete(cfg); }
};

TEST(SslAdapterCfg, MaskLocaliserOverrides)
{
    // The file enables maskssl only and gives the two localisers different max_extp values, 2 and
    // 4, so a check can tell which of them a value was taken from.
    const std::string fe = file_of(gainnet_text("use_maskssl=1; use_maskssl2=0; maskssl={max_extp=2;} "
                                                "maskssl2={max_extp=4; theta_step=3;}"));
    FeCfg own(fe);
    ASSERT_NE(own.cfg, nullptr);
    {
        /* maskssl2 switched on: printed, and every override reaches it. */
        Cfg c("cfg_fn=\"" + fe + "\"; use_gainnet_ssl=1; use_maskssl2=3; max_extp=5; online_tms=40; "
              "online_frame_step=2; theta_step=7; specsum_fs=300; specsum_fe=3500;");
        ASSERT_NE(c.cfg, nullptr) << c.said;
        // The switch was written as 3 but is reported as 1. The next search cannot match this line
        // by accident, because the 2 stands between the name and the equals sign.
        EXPECT_NE(c.said.find("maskssl2=1\n"), std::string::npos) << c.said;
        EXPECT_EQ(c.said.find("maskssl=1\n"), std::string::npos);
        const ysp_gainnet_ssl_cfg_t *g = c.cfg->gainnet_ssl_cfg;
        // maskssl was on in the front end's file and stays on, since the adapter text gives no
        // switch for it.
        EXPECT_TRUE(g->use_maskssl && g->use_maskssl2);
        // The loop carries bare addresses and picks the struct to read through two, so both
        // localisers get the same checks.
        for (auto *l : {(const void *)&g->maskssl, (const void *)&g->maskssl2}) {
            const bool two = l == &g->maskssl2;
            EXPECT_EQ(two ? g->maskssl2.max_extp : g->maskssl.max_extp, 5);
            EXPECT_EQ(two ? g->maskssl2.theta_step : g->maskssl.theta_step, 7);
        }
        /* Hz to bins, and ms to frames of a hop, in double. */
        const auto want = py_oracle("r, w = 16000.0, 256.0\n"
                                    "out = [max(1, np.floor(300 / r * w)), min(np.floor(3500 / r * w), w / 2 - 1),"
                                    " np.floor(40 * 0.001 * r / (w // 2))]");
        ASSERT_EQ(want.size(), 3u);
        EXPECT_EQ(g->maskssl.specsum_ns, (int)want[0]);
        EXPECT_EQ(g->maskssl.specsum_ne, (int)want[1]);
        EXPECT_EQ(g->maskssl2.specsum_ns, (int)want[0]);
        EXPECT_EQ(g->maskssl2.specsum_ne, (int)want[1]);
        EXPECT_EQ(g->maskssl.online_tms, 40);
        EXPECT_EQ(g->maskssl.online_frame, (int)want[2]);
        // The same online_tms lands differently in the two localisers: maskssl keeps the 40 and
        // derives 5 frames from it, while maskssl2 stores the 40 itself as its frame count.
        EXPECT_EQ(g->maskssl2.online_frame, 40);
        EXPECT_EQ(g->maskssl2.online_frame_step, 2);
    }
    {
        /* Both switches left alone: the adapter takes the enabled
         * localiser's max_extp and writes none. */
        Cfg c("cfg_fn=\"" + fe + "\"; use_gainnet_ssl=1; max_extp=9;");
        ASSERT_NE(c.cfg, nullptr) << c.said;
        EXPECT_EQ(c.said.find("maskssl"), std::string::npos) << c.said;
        // The 9 in the adapter text gives way to the front end's own value, and the next two lines
        // show that neither localiser received the 9.
        EXPECT_EQ(c.cfg->max_extp, own.cfg->maskssl.max_extp);
        EXPECT_EQ(c.cfg->gainnet_ssl_cfg->maskssl.max_extp, own.cfg->maskssl.max_extp);
        EXPECT_EQ(c.cfg->gainnet_ssl_cfg->maskssl2.max_extp, own.cfg->maskssl2.max_extp);
        EXPECT_EQ(c.cfg->gainnet_ssl_cfg->maskssl.specsum_ns, own.cfg->maskssl.specsum_ns);
    }
    {
        /* A switch given, max_extp not: the localiser's value comes back. */
        Cfg c("cfg_fn=\"" + fe + "\"; use_gainnet_ssl=1; use_maskssl=1;");
        ASSERT_NE(c.cfg, nullptr);
        EXPECT_NE(c.said.find("maskssl=1\n"), std::string::npos);
        EXPECT_EQ(c.cfg->max_extp, own.cfg->maskssl.max_extp);
    }
}

/* Replaces the localisers' feeds for a scope and records every call. */
struct FakeFeeds {
    // One recorded call. Samples are copied out during the call, so the checks do not depend on
    // the adapter's buffers afterwards; null tells a call without data from one with an empty
    // block.
    struct Call {
        bool null;
        int n, is_end;
        std::vector<std::vector<short>> planar; /* ssl */
        std::vector<short> interleaved;         /* gainnet_ssl */
    };
    // Static because the replacements are lambdas converted to plain function pointers, which
    // cannot capture the object. The lists therefore outlive a test, and the constructor clears
    // them.
    static inline std::vector<Call> ssl, fe;
    // Must equal the width the adapter hands over, 8 for the block localiser and 5 for the front
    // end here; a larger number would read past the data.
    static inline int channels = 0;
    // Filled before the constructor body changes the table, so the destructor can put the real
    // entry points back.
    jrn_ssl_feeds_t saved = jrn_ssl_feeds;
    explicit FakeFeeds(int ch)
    {
        ssl.clear();
        fe.clear();
        channels = ch;
        jrn_ssl_feeds.ssl_feed_count = [](ysp_ssl_t *, short **data, int n, int is_end) {
            Call c{data == nullptr, n, is_end, {}, {}};
            // The count n is in frames for each channel, so every plane holds n samples; the test
            // on data skips the closing call, which brings no planes.
            for (int k = 0; data && k < channels; ++k)
                c.planar.emplace_back(data[k], data[k] + n);
            ssl.push_back(c);
            return 0;
        };
        jrn_ssl_feeds.gainnet_ssl_feed = [](ysp_gainnet_ssl_t *, const short *data, int n, int is_end) {
            Call c{data == nullptr, n, is_end, {}, {}};
            // Interleaved data holds n frames of channels samples, hence the product, taken in
            // size_t.
            if (data)
                c.interleaved.assign(data, data + (size_t)n * channels);
            fe.push_back(c);
            return 0;
        };
    }
    ~FakeFeeds() { jrn_ssl_feeds = saved; }
};

TEST(SslAdapterFeed, ChunksPlanarContentsAndEnd)
{
    FakeFeeds fake(8);
    Adapter ad(with_ssl("skip_channels=[10, 4, 0];"));
    ASSERT_NE(ad.a, nullptr);
    EXPECT_EQ(ad.a->channel, 8);
    // Eleven captured channels minus the three skipped leave the 8 the localiser takes. The skip
    // list is written out of order on purpose of the case: its order must not matter.
    const int total = 11, frames = 3000;
    const std::vector<short> in = noise((size_t)total * frames, 3);
    ad.feed(in, 1);
    ASSERT_EQ(fake.ssl.size(), 4u);
    // 3000 frames are cut at 1024: 1024 + 1024 + 952. The end mark does not ride on the last chunk
    // but follows as a fourth call with no data.
    const int want_n[] = {1024, 1024, 952};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(fake.ssl[i].n, want_n[i]);
        EXPECT_EQ(fake.ssl[i].is_end, 0);
    }
    EXPECT_TRUE(fake.ssl[3].null);
    EXPECT_EQ(fake.ssl[3].n, 0);
    EXPECT_EQ(fake.ssl[3].is_end, 1);
    /* numpy drops the skipped columns and transposes. */
    std::vector<double> got;
    // Channel outside and chunk inside joins the three pieces of each plane, which is the order
    // numpy gives when the transposed array is flattened.
    for (int k = 0; k < 8; ++k)
        for (int i = 0; i < 3; ++i)
            got.insert(got.end(), fake.ssl[i].planar[k].begin(), fake.ssl[i].planar[k].end());
    const auto want = py_oracle("x = a[0].reshape(-1, 11)\n"
                                "out = np.delete(x, [10, 4, 0], axis=1).T",
                                {to_doubles(in)});
    EXPECT_EQ(got, want);
}

TEST(SslAdapterFeed, MicShiftSaturates)
{
    FakeFeeds fake(8);
    Adapter ad(with_ssl("use_manual=1; mic_shift=2.0;"));
    ASSERT_NE(ad.a, nullptr);
    std::vector<short> in(8 * 4, 0);
    // The values sit on both sides of the limits after doubling: 16383 gives 32766 and fits, 16384
    // gives 32768 and is held at 32767; -16384 gives exactly -32768, and -16385 is held there.
    const short v[] = {100, -100, 20000, -20000, 16383, -16384, 16384, -16385};
    for (int f = 0; f < 4; ++f)
        for (int c = 0; c < 8; ++c)
            in[f * 8 + c] = v[c];
    ad.feed(in);
    ASSERT_EQ(fake.ssl.size(), 1u);
    const short want[] = {200, -200, 32767, -32768, 32766, -32768, 32767, -32768};
    for (int c = 0; c < 8; ++c)
        EXPECT_EQ(fake.ssl[0].planar[c], std::vector<short>(4, want[c])) << c;
}

TEST(SslAdapterFeed, FrontEndGetsInterleavedChunks)
{
    FakeFeeds fake(5);
    Adapter ad(with_gainnet("skip_channels=[5, 6];"));
    ASSERT_NE(ad.a, nullptr);
    EXPECT_EQ(ad.a->channel, 5);
    // Seven captured channels with 5 and 6 skipped leave five, and 1500 frames split into 1024 and
    // 476.
    const std::vector<short> in = noise(7 * 1500, 4);
    ad.feed(in, 1);
    ASSERT_EQ(fake.fe.size(), 3u);
    EXPECT_TRUE(fake.ssl.empty());
    EXPECT_EQ(fake.fe[0].n, 1024);
    EXPECT_EQ(fake.fe[1].n, 476);
    EXPECT_TRUE(fake.fe[2].null);
    EXPECT_EQ(fake.fe[2].is_end, 1);
    std::vector<short> got = fake.fe[0].interleaved;
    // Joining the two chunks lets the comparison run across the boundary, so a frame lost or
    // repeated there would be seen. The kept channels are the first five, so input and output
    // share the index c.
    got.insert(got.end(), fake.fe[1].interleaved.begin(), fake.fe[1].interleaved.end());
    ASSERT_EQ(got.size(), 5u * 1500);
    for (int f = 0; f < 1500; ++f)
        for (int c = 0; c < 5; ++c)
            ASSERT_EQ(got[(size_t)f * 5 + c], in[(size_t)f * 7 + c]) << f << " " << c;
}

TEST(SslAdapterNew, RefusesSkipListsThatMisalignFrames)
{
    /* The front end takes 5 channels: a frame of 10 with five skipped. */
    FakeFeeds fake(5);
    // The frame width is the localiser's 5 plus the length of the list. A repeated 4 would drop
    // only four channels out of ten and leave six; 12 lies outside a frame of ten; -1 is below the
    // first channel. Each would shift samples between channels, so construction fails.
    const struct {
        const char *list;
        bool ok;
    } rows[] = {{"[4, 4, 5, 6, 7]", false}, {"[4, 5, 6, 7, 12]", false}, {"[-1]", false}, {"[4, 5, 6, 7, 9]", true}};
    for (const auto &r : rows) {
        Cfg c(with_gainnet(std::string("skip_channels=") + r.list + ";"));
        ASSERT_NE(c.cfg, nullptr);
        jrn_ssl_t *a = nullptr;
        const std::string said = stdout_of([&] { a = jrn_ssl_new(c.cfg); });
        EXPECT_EQ(a != nullptr, r.ok) << r.list;
        if (!r.ok)
            EXPECT_NE(said.find("skip_channels invalid"), std::string::npos) << said;
        else {
            std::vector<short> block = noise(10 * 2000, 5);
            EXPECT_EQ(jrn_ssl_feed(a, (char *)block.data(), (int)block.size() * 2, 1), 0);
            // The recorder is not cleared between rows, but refused rows feed nothing, so the
            // three calls all belong to the valid list: 1024 frames, 976 frames and the end.
            ASSERT_EQ(fake.fe.size(), 3u);
            // The list 4, 5, 6, 7, 9 keeps channels 0 to 3 and 8, so the last sample of the last
            // frame, number 1999, must come from channel 8.
            EXPECT_EQ(fake.fe[1].interleaved.back(), block[(size_t)1999 * 10 + 8]);
        }
        jrn_ssl_delete(a);
    }
}

TEST(SslAdapterNew, RefusesMissingLocalisersAndDisagreeingWidths)
{
    {
        /* use_ssl's file fails to load, the front end's loads. */
        Cfg c("cfg_fn=\"" + file_of(gainnet_text("stft2={win=500;}")) + "\"; use_ssl=1; use_gainnet_ssl=1;");
        ASSERT_NE(c.cfg, nullptr) << c.said;
        // Loading succeeds because one of the two localisers is usable; the refusal comes only
        // when an adapter is built, as use_ssl asks for the one that is absent.
        EXPECT_EQ(c.cfg->ssl_cfg, nullptr);
        EXPECT_EQ(jrn_ssl_new(c.cfg), nullptr);
    }
    {
        /* A localiser the constructor refuses: four positions for 8 channels. */
        Cfg c("cfg_fn=\"" + file_of("stft2={channel=8;} aspec={mic={a=[0.03,0,0];b=[0,0.03,0];c=[-0.03,0,0];"
                                    "d=[0,-0.03,0];}}") +
              "\"; use_ssl=1;");
        ASSERT_NE(c.cfg, nullptr);
        EXPECT_EQ(jrn_ssl_new(c.cfg), nullptr);
    }
    EXPECT_EQ(jrn_ssl_new(nullptr), nullptr);
    {
        /* One file read by both loaders, one frame layout each. */
        const std::string both = file_of(ssl_text() + " " + gainnet_text(""));
        Cfg c("cfg_fn=\"" + both + "\"; use_ssl=1; use_gainnet_ssl=1;");
        ASSERT_NE(c.cfg, nullptr) << c.said;
        ASSERT_NE(c.cfg->ssl_cfg, nullptr);
        ASSERT_NE(c.cfg->gainnet_ssl_cfg, nullptr);
        // The block localiser wants 8 channels and the front end 5, and one captured frame cannot
        // serve both widths.
        const std::string said = stdout_of([&] { EXPECT_EQ(jrn_ssl_new(c.cfg), nullptr); });
        EXPECT_NE(said.find("differs"), std::string::npos) << said;
    }
}

TEST(SslAdapterResults, CopiedToTheHubFrontEndsDropped)
{
    Adapter ad(with_ssl(""));
    ASSERT_NE(ad.a, nullptr);
    // The odd values make a swapped or dropped field visible in the copy the hub receives.
    ysp_ssl_extp_t item{123, 17, 4567.5f, 1};
    jrn_ssl_on_data(ad.a, &item);
    ASSERT_EQ(ad.hub.got.size(), 1u);
    EXPECT_EQ(ad.hub.got[0].theta, 123);
    EXPECT_EQ(ad.hub.got[0].phi, 17);
    EXPECT_EQ(ad.hub.got[0].nspecsum, 4567.5f);
    jrn_ssl_on_gainnet_ssl(ad.a, &item, 1, 0, 10);
    // The count is still 1: a result from the front end does not reach the hub's callback.
    EXPECT_EQ(ad.hub.got.size(), 1u);
    const std::string line = stdout_of([&] { jrn_mod_on_ssl(nullptr, &ad.hub.got[0]); });
    EXPECT_EQ(line, "ssl===>theta =123\n");
}

/* 8 microphones, talker at 60 degrees in diffuse noise 20 dB down. */
std::vector<short> talker_at_60(int seconds)
{
    ysp_test::Scene scene;
    scene.mics = circle8();
    scene.sources = {{60, 0, 2000.0 * 2000.0}};
    // Power, not amplitude: a hundredth of the talker's power is 10 * log10(100) = 20 dB below it.
    scene.diffuse_power = 2000.0 * 2000.0 / 100.0;
    scene.seed = 11;
    return ysp_test::make_pcm(scene, 16000 * seconds).pcm;
}

/* The captured layout: the scene's 8 channels with two silent ones at 8, 9. */
std::vector<short> with_skipped(const std::vector<short> &pcm)
{
    std::vector<short> out;
    // Counts whole frames of eight; samples of an incomplete last frame would be left out.
    for (size_t f = 0; f < pcm.size() / 8; ++f) {
        out.insert(out.end(), pcm.begin() + f * 8, pcm.begin() + f * 8 + 8);
        out.push_back(0);
        out.push_back(0);
    }
    return out;
}

TEST(SslAdapterResults, RealLocaliserFindsTheTalkerEveryPeriod)
{
    const std::vector<short> captured = with_skipped(talker_at_60(4));
    const struct {
        // Both rows feed the same signal. The second sets the energy limit to 1e30, far above this
        // talker, and must stay silent, which shows that the limit really gates the reports.
        const char *keys;
        bool reports;
    } rows[] = {{"skip_channels=[8, 9];", true}, {"skip_channels=[8, 9]; energy_sum=1e30;", false}};
    for (const auto &r : rows) {
        Adapter ad(with_ssl(r.keys, "max_phi=0;"));
        ASSERT_NE(ad.a, nullptr);
        /* 20 ms blocks, as the hub hands them over. */
        for (size_t pos = 0; pos < captured.size(); pos += 320 * 10)
            ad.feed(std::vector<short>(captured.begin() + pos, captured.begin() + pos + 3200));
        if (!r.reports) {
            EXPECT_TRUE(ad.hub.got.empty()) << r.keys;
            continue;
        }
        /* One report per 500 ms block over 4 s. */
        EXPECT_GE(ad.hub.got.size(), 7u);
        // The first two reports are left unchecked; from the third on each must lie within 10
        // degrees of the talker.
        for (size_t i = 2; i < ad.hub.got.size(); ++i)
            EXPECT_NEAR(ad.hub.got[i].theta, 60, 10) << i;
    }
}

/* The hub's adapter table: audio_type 3 builds this adapter and checks its
 * input width against the captured frame (8 channels in the rig). */
TEST(SslAdapterHubThreaded, TypeThreeBuildsTheAdapter)
{
    // With use_manual=1 alone the adapter takes 8 channels, the width of the rig. Skipping one
    // raises the need to 8 + 1 = 9, which draws a warning but still gives a working hub.
    const struct {
        const char *skip;
        bool warns;
    } rows[] = {{"use_manual=1;", false}, {"use_manual=1; skip_channels=[3];", true}};
    for (const auto &r : rows) {
        modrig::Rig rig;
        const std::string adapter = file_of(with_ssl(r.skip));
        std::string out;
        jrn_mod_t *hub = rig.build(&out, {{"audio_type", "3"}, {"vboxebf_fn", modrig::in_quotes(adapter)}});
        ASSERT_NE(hub, nullptr) << out;
        EXPECT_TRUE(modrig::in_order(out, {"MOD_BF_SSL resname=" + adapter + "\n", "MOD NEW OK!!!\n"}));
        ASSERT_NE(hub->ssl, nullptr);
        // The localiser's own width is 8 in both rows; only the captured width the adapter expects
        // changes with the skip list.
        EXPECT_EQ(((jrn_ssl_t *)hub->ssl)->channel, 8);
        EXPECT_EQ(out.find("engine takes 9 channels, a captured block has 8") != std::string::npos, r.warns) << out;
        jrn_mod_delete(hub);
    }
}

} // namespace

} // namespace ssl_adapter_test
