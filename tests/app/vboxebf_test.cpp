/*
 * Tests the vboxebf adapter with its engine function tables replaced by a recording fake, so no
 * real engine runs. A test puts FakeTables in scope first, describes the engine in a Shape, turns
 * that into a Cfg and hands it to an Adapter, whose Hub collects what comes back. Input goes from
 * Adapter::feed through the adapter to the fake's feed, and output returns through the callback
 * kept by set_notify into Hub::on_audio. The table entries work on the one object behind g_fake,
 * so FakeTables must outlive the Adapter; declaring it earlier gives that, since locals are
 * destroyed in reverse order.
 */
#include "app/vboxebf.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/app/app_test_util.h"
#include "tests/support/py_oracle.h"
#include "tests/support/tempdir.h"

namespace vboxebf_test {

/* The adapter against a fake engine that records every call, its values
 * and its thread, and answers feeds with one sample of output per frame
 * fed, in hops. */
namespace {

// Holds what the engine entries were asked to do and the settings for their answers. The lock
// covers calls and threads, because ssl_delay_new can be reached from a second thread; the feed
// fields are used without it and rely on feeding and checking staying on one thread. A test that
// feeds data must set channel to the engine's channel count, because feed multiplies by it to know
// how many samples to copy.
struct Fake {
    std::mutex lock;
    std::vector<std::string> calls; /* "name value" in call order */
    // Entry i is the thread that made calls[i]; record() appends to both under one lock, so the
    // indexes stay paired.
    std::vector<std::thread::id> threads;
    std::vector<std::vector<short>> fed; /* per feed call with data */
    std::vector<int> feed_frames;
    std::vector<int> feed_end;
    void *user = nullptr;
    jrn_vboxebf_pcm_f on_pcm = nullptr;
    jrn_vboxebf_ssl_f on_ssl = nullptr;
    jrn_vboxebf_eng_f on_eng = nullptr;
    int channel = 1;
    int hop = 0;        /* output hop in samples; 0: no output */
    // Carried from one feed to the next: with a hop of 48, a feed of 80 frames sends one hop and
    // leaves 32 here, and the next 80 make 112, which sends two and leaves 16.
    int pending = 0;    /* frames fed short of a hop */
    short next = 1;     /* the next output sample */
    short out_value = 0; /* when set, every output sample */
    int delay_ms = 0;   /* ssl_delay_new takes this long */
    std::vector<short> emitted;

    void record(const std::string &s)
    {
        std::lock_guard<std::mutex> g(lock);
        calls.push_back(s);
        threads.push_back(std::this_thread::get_id());
    }
    std::vector<std::string> snapshot()
    {
        std::lock_guard<std::mutex> g(lock);
        return calls;
    }
};

Fake *g_fake = nullptr;

template <class T> std::string with(const char *name, T v)
{
    std::ostringstream s;
    s << name << " " << v;
    return s.str();
}

// The lambdas capture nothing, which lets them convert to the table's plain function pointers.
// engine_new finds the fake through g_fake and returns it as the engine, so the later entries get
// it back as their void pointer. Setters write their argument through with(), so tests compare
// order and values together as strings such as "agclevel 3".
jrn_vboxebf_engine_ops_t fake_ops(const char *name)
{
    jrn_vboxebf_engine_ops_t t{};
    t.name = name;
    t.engine_new = [](jrn_vboxebf_cfg_t *) -> void * {
        g_fake->record("new");
        return g_fake;
    };
    t.engine_delete = [](void *e) { static_cast<Fake *>(e)->record("delete"); };
    t.start = [](void *e) { static_cast<Fake *>(e)->record("start"); };
    t.feed = [](void *e, short *data, int nframes, int is_end) {
        auto *f = static_cast<Fake *>(e);
        f->record(with("feed", nframes));
        f->feed_frames.push_back(nframes);
        f->feed_end.push_back(is_end);
        // Copies the samples, because the buffer belongs to the caller. A null pointer gives an
        // empty entry, which keeps fed, feed_frames and feed_end at the same length.
        f->fed.emplace_back(data ? std::vector<short>(data, data + (size_t)nframes * f->channel) : std::vector<short>());
        if (f->hop > 0) {
            f->pending += nframes;
            std::vector<short> out((size_t)f->hop);
            while (f->pending >= f->hop) {
                for (short &s : out)
                    s = f->out_value ? f->out_value : f->next++;
                // Saved before the callback, which gets a writable pointer and could change the
                // samples in place.
                f->emitted.insert(f->emitted.end(), out.begin(), out.end());
                f->on_pcm(f->user, out.data(), f->hop);
                f->pending -= f->hop;
            }
        }
        return 0;
    };
    t.set_notify = [](void *e, void *user, jrn_vboxebf_pcm_f fn) {
        auto *f = static_cast<Fake *>(e);
        // This user pointer serves the other callbacks too: the ssl and eng entries ignore theirs,
        // and the tests pass this one when they call on_ssl and on_eng.
        f->user = user, f->on_pcm = fn;
        f->record("set_notify");
    };
    t.set_ssl_notify = [](void *e, void *, jrn_vboxebf_ssl_f fn) {
        auto *f = static_cast<Fake *>(e);
        f->on_ssl = fn;
        f->record(fn == jrn_vboxebf_on_ssl2 ? "set_ssl_notify ssl2" : fn == jrn_vboxebf_on_ssl_new ? "set_ssl_notify new"
                                                                                                : "set_ssl_notify ?");
    };
    t.set_eng_notify = [](void *e, void *, jrn_vboxebf_eng_f fn) {
        auto *f = static_cast<Fake *>(e);
        f->on_eng = fn;
        f->record(fn == jrn_vboxebf_on_eng ? "set_eng_notify eng" : "set_eng_notify ?");
    };
    t.set_micvolume = [](void *e, float v) { static_cast<Fake *>(e)->record(with("micvolume", v)); };
    t.set_agcenable = [](void *e, int v) { static_cast<Fake *>(e)->record(with("agcenable", v)); };
    t.set_echoenable = [](void *e, int v) { static_cast<Fake *>(e)->record(with("echoenable", v)); };
    t.set_denoiseenable = [](void *e, int v) { static_cast<Fake *>(e)->record(with("denoiseenable", v)); };
    t.set_denoisesuppress = [](void *e, float v) { static_cast<Fake *>(e)->record(with("denoisesuppress", v)); };
    t.set_agclevel = [](void *e, int v) { static_cast<Fake *>(e)->record(with("agclevel", v)); };
    t.set_denoiselevel = [](void *e, int v) { static_cast<Fake *>(e)->record(with("denoiselevel", v)); };
    t.set_echolevel = [](void *e, int v) { static_cast<Fake *>(e)->record(with("echolevel", v)); };
    t.set_sslenable = [](void *e, int v) { static_cast<Fake *>(e)->record(with("sslenable", v)); };
    t.ssl_delay_new = [](void *e) {
        auto *f = static_cast<Fake *>(e);
        // The sleep comes before the record, so a deletion that did not wait for the thread would
        // log its delete ahead of this entry.
        if (f->delay_ms > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(f->delay_ms));
        f->record("ssl_delay_new");
        return 0;
    };
    return t;
}

/* Every kind's table swapped for the fake while in scope. */
struct FakeTables {
    jrn_vboxebf_engine_ops_t saved[JRN_VBOXEBF_KINDS];
    Fake fake;
    FakeTables()
    {
        // Indexed by kind, so the order has to follow the values of JRN_VBOXEBF3, JRN_VBOXEBF4 and
        // JRN_VBOXEBF6.
        static const char *names[] = {"vboxebf3", "vboxebf4", "vboxebf6"};
        for (int k = 0; k < JRN_VBOXEBF_KINDS; ++k) {
            saved[k] = *jrn_vboxebf_engine_ops(k);
            *jrn_vboxebf_engine_ops(k) = fake_ops(names[k]);
        }
        g_fake = &fake;
    }
    ~FakeTables()
    {
        for (int k = 0; k < JRN_VBOXEBF_KINDS; ++k)
            *jrn_vboxebf_engine_ops(k) = saved[k];
        g_fake = nullptr;
    }
};

// The numbers of one engine record. For kinds 3 and 4 the counts m, n, s and p decide the derived
// skip list; for kind 6 they are not copied. With the defaults m equals n and s equals p, so the
// derived list is empty.
struct Shape {
    int kind = JRN_VBOXEBF3;
    int channel = 5;
    int m = 4, n = 4, s = 1, p = 1; /* mchannel, mic_channel count, schannel, sp_channel count */
    int wins = 512;
};

/* An adapter configuration over a hand-filled engine record of the kind;
 * the default skip list as loading leaves it. */
struct Cfg {
    jrn_vboxebf_cfg_t c;
    ysp_vboxebf3_cfg_t e3{};
    ysp_vboxebf4_cfg_t e4{};
    ysp_vboxebf6_cfg_t e6{};
    std::string dir;
    // The order matters: init sets up c, set_skip replaces the list init left, and then the engine
    // record of the chosen kind is attached. The record pointers refer to members of this object,
    // so a Cfg must stay in place while c is in use.
    explicit Cfg(const Shape &sh, std::vector<int> skip = {4, 5, 6, 7, 9})
    {
        jrn_vboxebf_cfg_init(&c);
        set_skip(skip);
        auto fill = [&](auto &e) {
            e.channel = sh.channel, e.rate = 16000, e.wins = sh.wins;
        };
        switch (sh.kind) {
        case JRN_VBOXEBF3:
            fill(e3);
            e3.mchannel = sh.m, e3.nmicchannel = sh.n, e3.schannel = sh.s, e3.nspchannel = sh.p;
            c.vboxebf3_cfg = &e3, c.use_vboxebf3 = 1;
            break;
        case JRN_VBOXEBF4:
            fill(e4);
            e4.mchannel = sh.m, e4.nmicchannel = sh.n, e4.schannel = sh.s, e4.nspchannel = sh.p;
            c.vboxebf4_cfg = &e4, c.use_vboxebf4 = 1;
            break;
        default:
            fill(e6);
            c.vboxebf6_cfg = &e6, c.use_vboxebf6 = 1;
            break;
        }
    }
    void set_skip(const std::vector<int> &skip)
    {
        // Frees what init or an earlier call left, so that pointer has to be null or come from
        // malloc. The extra element keeps the allocation above zero bytes for an empty list, where
        // malloc(0) could return null.
        free(c.skip_channels);
        c.skip_channels = (int *)malloc(sizeof(int) * (skip.size() + 1));
        std::copy(skip.begin(), skip.end(), c.skip_channels);
        c.n_skip_channels = (int)skip.size();
    }
    void set_cache_fn(const std::string &d)
    {
        // cache_fn borrows these characters, so the string is kept as a member and must not change
        // while the adapter may read it.
        dir = d;
        c.cache_fn.data = (char *)dir.data();
        c.cache_fn.len = (int)dir.size();
    }
    std::vector<int> skip() const { return std::vector<int>(c.skip_channels, c.skip_channels + c.n_skip_channels); }
    ~Cfg()
    {
        // The records live inside this object and not on the heap, so they are detached before the
        // clean-up call can treat them as its own.
        c.vboxebf3_cfg = nullptr, c.vboxebf4_cfg = nullptr, c.vboxebf6_cfg = nullptr;
        jrn_vboxebf_cfg_clean(&c);
    }
};

/* The hub's side: audio bytes and call lengths, and direction calls. */
struct Hub {
    std::vector<short> pcm;
    std::vector<int> calls;
    std::vector<std::pair<int, float>> dirs;
    // The length is in bytes and a sample takes two, so 8 bytes append 4 samples. The byte counts
    // are kept apart from the samples, so a test can check how the stream was cut as well as what
    // it held.
    static void on_audio(void *user, short *data, int bytes)
    {
        auto *h = static_cast<Hub *>(user);
        h->pcm.insert(h->pcm.end(), data, data + bytes / 2);
        h->calls.push_back(bytes);
    }
    static void on_dir(void *user, int theta, float specsum)
    {
        static_cast<Hub *>(user)->dirs.emplace_back(theta, specsum);
    }
};

// Owns one adapter from creation to deletion. When creation fails, a stays null and no hub is
// attached, so a test has to check it before feeding. A test that deletes early sets a to null,
// which keeps the destructor from deleting the adapter a second time.
struct Adapter {
    jrn_vboxebf_t *a = nullptr;
    Hub hub;
    std::string out;
    explicit Adapter(Cfg &cfg, bool start = true)
    {
        out = stdout_of([&] { a = jrn_vboxebf_new(&cfg.c); });
        if (!a)
            return;
        jrn_vboxebf_set_notify(a, &hub, Hub::on_audio);
        jrn_vboxebf_set_notify3(a, &hub, Hub::on_dir);
        if (start)
            jrn_vboxebf_start(a);
    }
    ~Adapter() { jrn_vboxebf_delete(a); }
    // The block is taken by value because the adapter gets a writable pointer; the caller's vector
    // stays as it was and can be compared afterwards. The length is passed in bytes, two per
    // sample.
    int feed(std::vector<short> block, int is_end = 0)
    {
        return jrn_vboxebf_feed(a, (char *)block.data(), (int)block.size() * 2, is_end);
    }
};

/* Frames whose sample at channel c of frame f is 100 f + c. */
std::vector<short> labelled(int frames, int channels)
{
    // The values stay distinct below 100 channels and fit a short up to frame 326; the longest
    // block used here, 80 frames, ends near 7900.
    std::vector<short> v((size_t)frames * channels);
    for (int f = 0; f < frames; ++f)
        for (int c = 0; c < channels; ++c)
            v[(size_t)f * channels + c] = (short)(100 * f + c);
    return v;
}

/* ---- creation ---- */

TEST(Vboxebf, CreationBindsTheCallbacksOfItsKind)
{
    const struct {
        int kind;
        const char *ssl;
    } cases[] = {{JRN_VBOXEBF3, "set_ssl_notify ssl2"}, {JRN_VBOXEBF4, "set_ssl_notify new"},
                 {JRN_VBOXEBF6, "set_ssl_notify new"}};
    for (const auto &k : cases) {
        SCOPED_TRACE(k.kind);
        FakeTables t;
        Shape sh;
        sh.kind = k.kind;
        sh.wins = 256;
        Cfg cfg(sh);
        Adapter ad(cfg, false);
        ASSERT_NE(ad.a, nullptr);
        EXPECT_EQ(t.fake.snapshot(), (std::vector<std::string>{"new", "set_notify", "set_eng_notify eng", k.ssl}));
        EXPECT_EQ(ad.a->channel, 5);
        EXPECT_EQ(ad.a->rate, 16000);
        // The prime buffer is wins times channel bytes, 256 * 5 = 1280, or 128 frames of five
        // 16-bit samples, and it starts as silence.
        ASSERT_EQ(ad.a->prime_bytes, 256 * 5);
        EXPECT_EQ(std::vector<char>(ad.a->prime_buf, ad.a->prime_buf + ad.a->prime_bytes), std::vector<char>(1280, 0));
        // One slot holds what engine_new returned and the other two stay null. The index
        // comparison relies on the kinds being numbered 0 to 2 in this order.
        void *slots[] = {ad.a->vboxebf3, ad.a->vboxebf4, ad.a->vboxebf6};
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(slots[i], i == k.kind ? (void *)&t.fake : nullptr);
    }
}

TEST(Vboxebf, CreationFailsWhenTheEngineDoesNot)
{
    FakeTables t;
    t.fake.record("x"); // keeps the fake from being read as created
    jrn_vboxebf_engine_ops(JRN_VBOXEBF3)->engine_new = [](jrn_vboxebf_cfg_t *) -> void * { return nullptr; };
    Cfg cfg(Shape{});
    Adapter ad(cfg);
    EXPECT_EQ(ad.a, nullptr);
    EXPECT_NE(ad.out.find("vboxebf3 new failed"), std::string::npos) << ad.out;

    Cfg none(Shape{});
    // The failing engine_new is still in place, so the missing-configuration message shows that
    // this check comes before the engine is created.
    none.c.vboxebf3_cfg = nullptr;
    Adapter ad2(none);
    EXPECT_EQ(ad2.a, nullptr);
    EXPECT_NE(ad2.out.find("vboxebf3 cfg missing"), std::string::npos) << ad2.out;
}

/* ---- skip lists ---- */

TEST(Vboxebf, SkipListDerivedFromTheEngineOrKept)
{
    // A derived list has m - n entries, and one more when s is greater than p: m=6 and n=4 give 0
    // and 5, and s=2 with p=1 adds 7. An s below p is treated like s equal to p. The default list
    // survives when use_manual is set, when m is below n, and for kind 6.
    const std::vector<int> dflt = {4, 5, 6, 7, 9};
    const struct {
        const char *name;
        int kind, m, n, s, p;
        bool manual;
        std::vector<int> want;
    } cases[] = {
        {"k1 S>P", JRN_VBOXEBF3, 3, 2, 2, 1, false, {2, 3}},
        {"k1 S=P", JRN_VBOXEBF3, 3, 2, 1, 1, false, {2}},
        {"k2 S>P", JRN_VBOXEBF3, 6, 4, 2, 1, false, {0, 5, 7}},
        {"k2 S=P", JRN_VBOXEBF3, 6, 4, 1, 1, false, {0, 5}},
        {"k3 S>P", JRN_VBOXEBF3, 5, 2, 2, 1, false, {0, 1, 7, 9}},
        {"k3 S=P", JRN_VBOXEBF4, 5, 2, 2, 2, false, {0, 1, 7}},
        {"k4 S>P", JRN_VBOXEBF4, 6, 2, 3, 2, false, {0, 1, 6, 7, 9}},
        {"k4 S=P", JRN_VBOXEBF4, 6, 2, 2, 2, false, {0, 1, 6, 7}},
        {"k4 S<P", JRN_VBOXEBF3, 6, 2, 1, 2, false, {0, 1, 6, 7}},
        {"k5 S>P", JRN_VBOXEBF3, 7, 2, 2, 1, false, {2, 3, 4, 5, 6, 7}},
        {"k5 S=P", JRN_VBOXEBF3, 7, 2, 1, 1, false, {2, 3, 4, 5, 6}},
        {"k0 S=P: nothing skipped", JRN_VBOXEBF3, 4, 4, 1, 1, false, {}},
        {"k0 S>P", JRN_VBOXEBF3, 4, 4, 2, 1, false, {4}},
        {"manual keeps", JRN_VBOXEBF4, 6, 2, 3, 2, true, dflt},
        {"M<N keeps", JRN_VBOXEBF3, 2, 4, 2, 1, false, dflt},
        {"vboxebf6 keeps", JRN_VBOXEBF6, 6, 2, 3, 2, false, dflt},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        FakeTables t;
        // Eight engine channels make the input frame wide enough for the indexes in the table; the
        // default list needs index 9 and gets a frame of 8 + 5 = 13.
        Shape sh{k.kind, 8, k.m, k.n, k.s, k.p, 64};
        Cfg cfg(sh);
        cfg.c.use_manual = k.manual;
        Adapter ad(cfg);
        ASSERT_NE(ad.a, nullptr) << ad.out;
        // Creation writes the derived list back into the caller's configuration, where it is read
        // here.
        EXPECT_EQ(cfg.skip(), k.want);
    }
}

TEST(Vboxebf, SkipListsThatMisalignFramesAreRefused)
{
    // An input frame is channel plus the number of skip entries wide, and indexes must stay below
    // that sum. With 5 channels and one entry the frame is 6 wide, so index 6 is refused. A
    // repeated index would remove fewer channels than were counted.
    const struct {
        const char *name;
        int channel;
        std::vector<int> skip;
        int m, n, s, p;
    } cases[] = {
        {"repeated", 5, {4, 4}, 4, 4, 1, 1},
        {"negative", 5, {-1}, 4, 4, 1, 1},
        {"past the frame", 5, {6}, 4, 4, 1, 1},
        {"derived past the frame", 2, {}, 6, 2, 3, 2}, /* 0 1 6 7 9 in a frame of 7 */
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        FakeTables t;
        Shape sh{JRN_VBOXEBF3, k.channel, k.m, k.n, k.s, k.p, 64};
        Cfg cfg(sh, k.skip);
        // An empty list in the table asks for derivation; the other rows use their list as given.
        cfg.c.use_manual = k.skip.empty() ? 0 : 1;
        Adapter ad(cfg);
        EXPECT_EQ(ad.a, nullptr);
        EXPECT_NE(ad.out.find("skip_channels invalid"), std::string::npos) << ad.out;
        /* The engine made before the check is deleted. */
        EXPECT_EQ(t.fake.snapshot().back(), "delete");
    }
}

/* ---- feeding ---- */

TEST(Vboxebf, SkipChannelsLeaveTheBlockInOrder)
{
    FakeTables t;
    t.fake.channel = 5;
    Shape sh;
    sh.m = 10; // derivation off through use_manual
    Cfg cfg(sh, {4, 5, 6, 7, 9});
    cfg.c.use_manual = 1;
    Adapter ad(cfg);
    ASSERT_NE(ad.a, nullptr);
    // The 80 samples are 8 frames of 10 channels. Dividing by the engine's width of 5 before the
    // skipped channels are taken out would give 16 frames.
    ad.feed(labelled(8, 10));
    ASSERT_EQ(t.fake.fed.size(), 1u);
    EXPECT_EQ(t.fake.feed_frames[0], 8);
    EXPECT_EQ(t.fake.feed_end[0], 0);
    std::vector<short> want;
    for (int f = 0; f < 8; ++f)
        for (int c : {0, 1, 2, 3, 8})
            want.push_back((short)(100 * f + c));
    EXPECT_EQ(t.fake.fed[0], want);
}

TEST(Vboxebf, EndAloneAndAfterABlock)
{
    FakeTables t;
    t.fake.channel = 5;
    Cfg cfg(Shape{}, {});
    cfg.c.use_manual = 1;
    Adapter ad(cfg);
    // A block with the end flag reaches the engine as two calls: the 4 frames with is_end 0, then
    // an empty call with is_end 1. An end without data makes just the empty call.
    ad.feed(labelled(4, 5), 1);
    jrn_vboxebf_feed(ad.a, nullptr, 0, 1);
    EXPECT_EQ(t.fake.feed_frames, (std::vector<int>{4, 0, 0}));
    EXPECT_EQ(t.fake.feed_end, (std::vector<int>{0, 1, 1}));
    EXPECT_TRUE(t.fake.fed[1].empty() && t.fake.fed[2].empty());
}

TEST(Vboxebf, InputGainsByChannelGroup)
{
    const struct {
        float mic, spk;
        int spk_channel;
    } cases[] = {{2.0f, 1.0f, 1}, {1.0f, 0.5f, 1}, {0.5f, 3.0f, 2}, {1.0f, 1.0f, 2}, {-1.5f, 40.0f, 2}};
    for (const auto &k : cases) {
        SCOPED_TRACE(testing::Message() << k.mic << " " << k.spk << " " << k.spk_channel);
        FakeTables t;
        t.fake.channel = 6;
        Shape sh;
        sh.channel = 6;
        Cfg cfg(sh, {});
        cfg.c.use_manual = 1;
        cfg.c.mic_shift = k.mic, cfg.c.spk_shift = k.spk, cfg.c.spk_channel = k.spk_channel;
        Adapter ad(cfg);
        std::vector<short> in = {1000, -2000, 30000, -30000, 7, 999, 3, -3, 16000, 20000, -32768, 32767};
        ad.feed(in);
        ASSERT_EQ(t.fake.fed.size(), 1u);
        for (size_t i = 0; i < in.size(); ++i) {
            // The last spk_channel channels of a frame take the speaker gain and the ones before
            // them the microphone gain: with 6 channels and spk_channel 2, indexes 4 and 5 are
            // speaker channels.
            const bool spk = (int)(i % 6) >= 6 - k.spk_channel;
            double v = (double)in[i] * (spk ? k.spk : k.mic);
            // Clamped first, then cut toward zero: 30000 * 2 = 60000 becomes 32767, and -3 * 0.5 =
            // -1.5 becomes -1. The gains in the table are exact in binary, so the arithmetic here
            // adds no rounding of its own.
            v = v > 32767 ? 32767 : v < -32768 ? -32768 : std::trunc(v);
            EXPECT_EQ(t.fake.fed[0][i], (short)v) << i;
        }
    }
}

/* ---- start ---- */

TEST(Vboxebf, StartAppliesTheSetLevelsInOrder)
{
    const auto all3 = [](const char *agclevel) {
        return std::vector<std::string>{"micvolume 0.5", "agcenable 1",  "echoenable 0",   "denoiseenable 1",
                                        "denoisesuppress 0.25", agclevel, "denoiselevel 2", "echolevel 4",
                                        "sslenable 1",   "start"};
    };
    // Kind 6 gets the same levels as kind 3 without sslenable, and kind 4 stops after
    // denoiseenable. With unset the other fields keep their initial values, and start is the
    // single call. The fraction is dropped toward zero, so 3.7 gives 3 and -3.7 gives -3.
    const struct {
        int kind;
        float agc_level;
        bool unset;
        std::vector<std::string> want;
    } cases[] = {
        {JRN_VBOXEBF3, 3.7f, false, all3("agclevel 3")},
        // Past the int range the integer part saturates and NaN gives 0,
        // as the device's conversion does (a plain cast is undefined).
        {JRN_VBOXEBF3, 1e30f, false, all3("agclevel 2147483647")},
        {JRN_VBOXEBF3, INFINITY, false, all3("agclevel 2147483647")},
        {JRN_VBOXEBF3, -1e30f, false, all3("agclevel -2147483648")},
        {JRN_VBOXEBF3, NAN, false, all3("agclevel 0")},
        {JRN_VBOXEBF6, -3.7f, false,
         {"micvolume 0.5", "agcenable 1", "echoenable 0", "denoiseenable 1", "denoisesuppress 0.25", "agclevel -3",
          "denoiselevel 2", "echolevel 4", "start"}},
        {JRN_VBOXEBF4, 3.7f, false, {"micvolume 0.5", "agcenable 1", "echoenable 0", "denoiseenable 1", "start"}},
        {JRN_VBOXEBF3, -1.0f, true, {"start"}},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(testing::Message() << k.kind << " " << k.agc_level);
        FakeTables t;
        Shape sh;
        sh.kind = k.kind;
        Cfg cfg(sh);
        if (!k.unset) {
            jrn_vboxebf_cfg_t &c = cfg.c;
            c.mic_volume = 0.5f, c.agc_enable = 1, c.echo_enable = 0, c.denoise_enable = 1, c.suppress = 0.25f;
            c.ans_level = 2, c.aec_level = 4, c.ssl_enable = 1;
        }
        cfg.c.agc_level = k.agc_level;
        Adapter ad(cfg, false);
        // Counts the creation calls, so the comparison below begins with the first call made by
        // start.
        const size_t made = t.fake.snapshot().size();
        ASSERT_EQ(jrn_vboxebf_start(ad.a), 0);
        std::vector<std::string> calls = t.fake.snapshot();
        EXPECT_EQ(std::vector<std::string>(calls.begin() + (long)made, calls.end()), k.want);
        EXPECT_TRUE(ad.a->prime_pending);
    }
}

/* ---- directions and levels ---- */

TEST(Vboxebf, DirectionsReachTheHubBestFirstOrAsNone)
{
    FakeTables t;
    Cfg cfg(Shape{});
    Adapter ad(cfg);
    ysp_ssl_extp_t items[3] = {};
    items[0].theta = 60, items[0].nspecsum = 3.5f;
    items[1].theta = 200, items[1].nspecsum = 1.25f;
    items[2].theta = 355, items[2].nspecsum = 0.5f;
    // The items are filled but the count is 0, so the count decides: the hub gets one call with
    // angle 0 and strength -10, the report for no direction.
    t.fake.on_ssl(t.fake.user, items, 0, 1.0f, 2.0f);
    EXPECT_EQ(ad.hub.dirs, (std::vector<std::pair<int, float>>{{0, -10.0f}}));
    ad.hub.dirs.clear();
    t.fake.on_ssl(t.fake.user, items, 3, 7.0f, 9.0f);
    EXPECT_EQ(ad.hub.dirs, (std::vector<std::pair<int, float>>{{60, 3.5f}, {200, 1.25f}, {355, 0.5f}}));
}

TEST(Vboxebf, OtherEnginesDirectionsAndLevelsGoNowhere)
{
    FakeTables t;
    Shape sh;
    sh.kind = JRN_VBOXEBF4;
    Cfg cfg(sh);
    Adapter ad(cfg);
    ysp_ssl_extp_t item = {};
    item.theta = 30;
    t.fake.on_ssl(t.fake.user, &item, 1, 0, 0);
    // On kind 3 a count of 0 produces a report of its own, so silence has to be checked for it
    // separately.
    t.fake.on_ssl(t.fake.user, &item, 0, 0, 0);
    t.fake.on_eng(t.fake.user, -20.0f, 3.0f);
    EXPECT_TRUE(ad.hub.dirs.empty());
    EXPECT_TRUE(ad.hub.calls.empty());
}

/* ---- deferred localiser ---- */

TEST(VboxebfThreaded, DelayThreadBuildsTheLocaliserOffTheEngineThread)
{
    // A use_ssl_delay of 1 brings in the second thread; 0 and 2 must not. On kind 3 that thread
    // also sends sslenable once the localiser is built, which the other kinds do not do.
    const struct {
        int kind;
        int use_ssl_delay;
        std::vector<std::string> want;
    } cases[] = {
        {JRN_VBOXEBF4, 1, {"ssl_delay_new"}},
        {JRN_VBOXEBF3, 1, {"ssl_delay_new", "sslenable 1"}},
        {JRN_VBOXEBF6, 1, {"ssl_delay_new"}},
        {JRN_VBOXEBF3, 2, {}},
        {JRN_VBOXEBF3, 0, {}},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(testing::Message() << k.kind << " " << k.use_ssl_delay);
        FakeTables t;
        // Keeps the thread busy while the adapter is deleted right after its creation, so the join
        // has something to wait for.
        t.fake.delay_ms = 20;
        Shape sh;
        sh.kind = k.kind;
        Cfg cfg(sh);
        cfg.c.use_ssl_delay = k.use_ssl_delay;
        cfg.c.ssl_enable = 1;
        {
            Adapter ad(cfg, false);
            ASSERT_NE(ad.a, nullptr);
        }
        /* Deletion joined the thread: its calls precede the engine's delete. */
        const std::vector<std::string> calls = t.fake.snapshot();
        ASSERT_EQ(calls.back(), "delete");
        std::vector<std::string> off;
        for (size_t i = 0; i < calls.size(); ++i)
            if (t.fake.threads[i] != std::this_thread::get_id())
                off.push_back(calls[i]);
        EXPECT_EQ(off, k.want);
    }
}

/* ---- output ---- */

TEST(Vboxebf, EchoShiftAfterTheLogAndWavLogsReadBack)
{
    FakeTables t;
    t.fake.channel = 3;
    t.fake.hop = 4;
    // A constant output makes the gain easy to follow: 20000 * 2 = 40000 is cut to 32767 at the
    // hub, while the echo log keeps 20000, which places the gain after the log.
    t.fake.out_value = 20000;
    TempDir d;
    Shape sh;
    sh.channel = 3;
    Cfg cfg(sh, {});
    cfg.c.use_manual = 1;
    cfg.c.use_log_wav = 1;
    cfg.c.echo_shift = 2.0f;
    cfg.set_cache_fn(d.path);
    Adapter ad(cfg);
    ASSERT_NE(ad.a, nullptr);
    EXPECT_NE(ad.out.find("mic:===>[" + d.path + "/mic.wav]"), std::string::npos) << ad.out;
    EXPECT_NE(ad.out.find("echo:===>[" + d.path + "/echo.wav]"), std::string::npos) << ad.out;
    const std::vector<short> in = labelled(8, 3);
    ad.feed(in);
    t.fake.out_value = -1000;
    ad.feed(labelled(4, 3));
    EXPECT_EQ(ad.hub.calls, (std::vector<int>{8, 8, 8}));
    EXPECT_EQ(ad.hub.pcm, (std::vector<short>{32767, 32767, 32767, 32767, 32767, 32767, 32767, 32767, -2000, -2000,
                                                -2000, -2000}));
    jrn_vboxebf_delete(ad.a);
    ad.a = nullptr;
    // wave_read puts the channel count, rate, bytes per sample and frame count ahead of the
    // samples. The mic log holds the input as fed, 8 + 4 = 12 frames.
    std::vector<double> want_mic = {3, 16000, 2, 12};
    for (const std::vector<short> &b : {in, labelled(4, 3)})
        want_mic.insert(want_mic.end(), b.begin(), b.end());
    EXPECT_EQ(wave_read(d / "mic.wav"), want_mic);
    std::vector<double> want_echo = {1, 16000, 2, 12};
    want_echo.insert(want_echo.end(), 8, 20000);
    want_echo.insert(want_echo.end(), 4, -1000);
    EXPECT_EQ(wave_read(d / "echo.wav"), want_echo);
}

/* A directory of 150 characters: the recordings land in it whole. */
TEST(Vboxebf, WavLogsUnderALongDirectory)
{
    FakeTables t;
    t.fake.channel = 2;
    t.fake.hop = 2;
    TempDir d;
    std::string dir = d.path + "/";
    // Pads the path to exactly 150 characters; the temporary path has to be shorter than that, or
    // the unsigned subtraction would wrap. The test does not create this last directory, so
    // creating the adapter has to.
    dir += std::string(150 - dir.size(), 'd');
    ASSERT_EQ(dir.size(), 150u);
    Shape sh;
    sh.channel = 2;
    Cfg cfg(sh, {});
    cfg.c.use_manual = 1;
    cfg.c.use_log_wav = 1;
    cfg.set_cache_fn(dir);
    Adapter ad(cfg);
    ad.feed(labelled(2, 2));
    jrn_vboxebf_delete(ad.a);
    ad.a = nullptr;
    EXPECT_EQ(wave_read(dir + "/mic.wav"), (std::vector<double>{2, 16000, 2, 2, 0, 1, 100, 101}));
    EXPECT_EQ(wave_read(dir + "/echo.wav"), (std::vector<double>{1, 16000, 2, 2, 1, 2}));
}

TEST(Vboxebf, WavLogsThatDoNotOpenAreSkipped)
{
    FakeTables t;
    t.fake.channel = 2;
    t.fake.hop = 2;
    TempDir d;
    const std::string file = d / "plain";
    FILE *f = fopen(file.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fclose(f);
    Shape sh;
    sh.channel = 2;
    Cfg cfg(sh, {});
    cfg.c.use_manual = 1;
    cfg.c.use_log_wav = 1;
    cfg.set_cache_fn(file); // a file where the directory should be
    Adapter ad(cfg);
    ASSERT_NE(ad.a, nullptr);
    EXPECT_EQ(ad.a->mic_wav, nullptr);
    EXPECT_EQ(ad.a->echo_wav, nullptr);
    for (const char *line : {"mic:===>[", "=====================>>>>>mic wav open faild", "echo:===>[",
                             "=====================>>>>>echo wav open faild"})
        EXPECT_NE(ad.out.find(line), std::string::npos) << line << "\n" << ad.out;
    ad.feed(labelled(4, 2));
    // Audio still flows without the logs: 4 frames in give two hops of 2 samples, 4 bytes each.
    EXPECT_EQ(ad.hub.calls, (std::vector<int>{4, 4}));
}

/* ---- cache mode ---- */

/* The hub's pieces are each the block's mono size; the engine first gets
 * zeros that fill the first block up to the prime size. */
TEST(Vboxebf, CacheModePrimesAndReblocks)
{
    const struct {
        const char *name;
        int channel;
        std::vector<int> skip;
        int wins, block_frames, hop;
    } cases[] = {
        /* 320-byte blocks, a 640-byte prime: 320 bytes of zeros first. */
        {"plain", 2, {}, 320, 80, 48},
        /* 640 bytes of 4 channels compact to 320 bytes of 2: measured after compaction. */
        {"skip channels", 2, {1, 3}, 320, 80, 48},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        FakeTables t;
        t.fake.channel = k.channel;
        t.fake.hop = k.hop;
        Shape sh;
        sh.channel = k.channel;
        sh.wins = k.wins;
        Cfg cfg(sh, k.skip);
        cfg.c.use_manual = 1;
        cfg.c.use_cache_mode = 1;
        Adapter ad(cfg);
        ASSERT_NE(ad.a, nullptr);
        // Width of the input frame before the skipped channels are taken out, 2 + 2 = 4 in the
        // second case. If the raw block were measured, its 640 bytes would already equal the prime
        // and no zeros would be sent.
        const int width = k.channel + (int)k.skip.size();
        const int blocks = 6;
        for (int b = 0; b < blocks; ++b)
            ad.feed(labelled(k.block_frames, width));
        const int out_bytes = k.block_frames * 2;
        // Prime bytes minus block bytes, turned into frames: (320 * 2 - 80 * 2 * 2) / 2 / 2 = 80.
        const int prime_frames = (k.wins * k.channel - k.block_frames * k.channel * 2) / 2 / k.channel;
        ASSERT_EQ(t.fake.fed.size(), (size_t)blocks + 1);
        EXPECT_EQ(t.fake.fed[0], std::vector<short>((size_t)prime_frames * k.channel, 0));
        std::vector<short> want1;
        const std::vector<short> raw = labelled(k.block_frames, width);
        for (int f = 0; f < k.block_frames; ++f)
            for (int c = 0; c < width; ++c)
                if (std::find(k.skip.begin(), k.skip.end(), c) == k.skip.end())
                    want1.push_back(raw[(size_t)f * width + c]);
        EXPECT_EQ(t.fake.fed[1], want1);
        /* Every piece out-sized, the stream in order, nothing made up. */
        ASSERT_FALSE(ad.hub.calls.empty());
        // A block of 80 frames makes pieces of 160 mono bytes, although the engine answers in hops
        // of 96 bytes.
        for (int c : ad.hub.calls)
            EXPECT_EQ(c, out_bytes);
        // Guards the iterator range below. The engine sees 80 + 6 * 80 = 560 frames and answers
        // with 11 hops, 528 samples; the hub may lag behind that but not exceed it.
        ASSERT_LE(ad.hub.pcm.size(), t.fake.emitted.size());
        EXPECT_EQ(ad.hub.pcm, std::vector<short>(t.fake.emitted.begin(), t.fake.emitted.begin() + (long)ad.hub.pcm.size()));
        /* What is held stays under one piece plus one hop. */
        EXPECT_LT((int)(t.fake.emitted.size() - ad.hub.pcm.size()) * 2, out_bytes + 2 * k.hop);
        EXPECT_FALSE(ad.a->prime_pending);
    }
}

TEST(Vboxebf, CacheModeDoesNotPrimeWithABlockAsLongAsThePrime)
{
    FakeTables t;
    t.fake.channel = 2;
    Shape sh;
    sh.channel = 2;
    sh.wins = 64;
    Cfg cfg(sh, {});
    cfg.c.use_manual = 1;
    cfg.c.use_cache_mode = 1;
    Adapter ad(cfg);
    ad.feed(labelled(32, 2)); // 128 bytes, the prime's size
    ad.feed(labelled(16, 2)); // shorter: primes now, once
    ad.feed(labelled(16, 2));
    // The 32-frame block goes through alone and leaves the priming armed. The first 16-frame block
    // is 64 bytes short of 128, so 16 frames of zeros go ahead of it, and the last block gets
    // none.
    EXPECT_EQ(t.fake.feed_frames, (std::vector<int>{32, 16, 16, 16}));
    EXPECT_EQ(t.fake.fed[1], std::vector<short>(32, 0));
}

} // namespace

} // namespace vboxebf_test
