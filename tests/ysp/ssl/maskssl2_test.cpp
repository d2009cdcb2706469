#include "ysp/ssl/maskssl2.h"

#include "tests/support/alloc_count.h"
#include "tests/support/cfg_tree.h"
#include "tests/support/scene.h"
#include "tests/ysp/ssl/maskwin_oracle.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <complex>
#include <memory>
#include <string>
#include <vector>

namespace maskssl2_test {

using ysp_test::cdouble;

namespace
{

const char *kCircle = "mic={m0=[0.05,0,0]; m1=[0,0.05,0]; m2=[-0.05,0,0]; m3=[0,-0.05,0];}";
const std::string kGcc = std::string(kCircle) + " use_maskds=0; use_maskgcc=1;";
/* The same circle turned by 40 degrees. */
const char *kCircle2 = "mic2={m0=[0.0383022,0.0321394,0]; m1=[-0.0321394,0.0383022,0];"
                       "m2=[-0.0383022,-0.0321394,0]; m3=[0.0321394,-0.0383022,0];}";

/* A "maskssl2" configuration from text (the section's body and the body of
 * its "maskaspec"), cleaned with the object. */
struct Cfg {
    ysptest::CfgTree tree;
    ysp_maskssl2_cfg_t c;
    int local = -1, update = -1;

    Cfg(const std::string &keys, const std::string &aspec = std::string(kCircle),
        const std::string &outer = "")
        : tree(outer + "maskssl2={" + keys + " maskaspec={" + aspec + "}}")
    {
        ysp_maskssl2_cfg_init(&c);
        ysp_local_cfg_t *s = tree.section("maskssl2");
        EXPECT_NE(s, nullptr);
        if (!s) return;
        local = ysp_maskssl2_cfg_update_local(&c, s);
        update = ysp_maskssl2_cfg_update(&c);
    }
    ~Cfg() { ysp_maskssl2_cfg_clean(&c); }
};

struct Deleter {
    void operator()(ysp_maskssl2_t *p) const { ysp_maskssl2_delete(p); }
};
using Obj = std::unique_ptr<ysp_maskssl2_t, Deleter>;

/* Every report, with the grid's summed scores as they stood at the call. */
struct Report {
    int frame; /* feeds made before the report, counting the one that made it */
    std::vector<ysp_ssl_extp_t> list;
    int start_ms, end_ms;
    std::vector<float> sums;
};

struct Recorder {
    ysp_maskssl2_t *obj = nullptr;
    int feeds = 0;
    std::vector<Report> reports;

    explicit Recorder(ysp_maskssl2_t *o) : obj(o) { ysp_maskssl2_set_notify(o, this, on_notify); }
    static void on_notify(void *user, ysp_ssl_extp_t *list, int n, int s, int e)
    {
        auto *r = (Recorder *)user;
        Report rep{r->feeds, std::vector<ysp_ssl_extp_t>(list, list + n), s, e, {}};
        for (int g = 0; g < r->obj->ngrid; ++g)
            rep.sums.push_back(r->obj->grid[g].nspecsum);
        r->reports.push_back(rep);
    }
};

ysp_test::Scene scene_of(const ysp_maskssl2_cfg_t &c, double theta, double presence = 0.5,
                         unsigned seed = 7)
{
    ysp_test::Scene s;
    for (int m = 0; m < c.maskaspec.nmic; ++m)
        s.mics.push_back({c.maskaspec.mic[m][0], c.maskaspec.mic[m][1], c.maskaspec.mic[m][2]});
    s.rate = c.rate;
    s.wins = c.wins;
    s.speed = c.maskaspec.speed;
    ysp_test::Source src;
    src.theta = theta;
    src.presence = presence;
    s.sources.push_back(src);
    s.diffuse_power = 0.05;
    s.sensor_power = 0.01;
    s.seed = seed;
    return s;
}

/* Scene frames as the localiser takes them. */
struct Feeder {
    ysp_test::Frames fr;
    std::vector<ysp_complex_t *> rows;

    Feeder(const ysp_test::Scene &s, int nframes) : fr(ysp_test::make_frames(s, nframes)) {}

    ysp_complex_t **bin_major(int f)
    {
        rows.clear();
        for (int k = 0; k < fr.nbin; ++k)
            rows.push_back((ysp_complex_t *)fr.at(f, k));
        return rows.data();
    }
    ysp_complex_t **channel_major(int f)
    {
        rows.clear();
        for (int m = 0; m < fr.nmic; ++m)
            rows.push_back((ysp_complex_t *)(fr.channel_major(f) + (size_t)m * fr.nbin));
        return rows.data();
    }
    const float *mask(int f) const { return &fr.mask[(size_t)f * fr.nbin]; }

    void feed(Recorder &r, int f, int is_end = 0, bool channel_major = false)
    {
        ++r.feeds;
        if (channel_major)
            ysp_maskssl2_feed_fft2(r.obj, this->channel_major(f), mask(f), is_end);
        else
            ysp_maskssl2_feed_fft(r.obj, bin_major(f), mask(f), is_end);
    }
};

/* A localiser on a scene of one talker, with its recorder and frames. */
struct Localiser {
    Cfg cfg;
    Obj o;
    ysp_test::Scene s;
    Feeder in;
    Recorder r;

    Localiser(const std::string &keys, const std::string &aspec, double theta, int nframes,
        double presence = 0.5, void (*edit)(ysp_test::Scene &) = nullptr)
        : cfg(keys, aspec), o(ysp_maskssl2_new(&cfg.c)), s(edited(cfg.c, theta, presence, edit)),
          in(s, nframes), r(o.get())
    {
    }
    static ysp_test::Scene edited(const ysp_maskssl2_cfg_t &c, double theta, double presence,
                                  void (*edit)(ysp_test::Scene &))
    {
        ysp_test::Scene s = scene_of(c, theta, presence);
        if (edit) edit(s);
        return s;
    }
    /* Frames first .. last - 1, each with the end flag when is_end says so. */
    void feed(int first, int last, bool (*is_end)(int) = nullptr, bool channel_major = false)
    {
        for (int f = first; f < last; ++f)
            in.feed(r, f, is_end && is_end(f), channel_major);
    }
};

/* The double transcription of a covariance window of n frames from first. */
std::vector<double> cov_oracle(Localiser &t, int first, int n, bool mvdr)
{
    std::vector<const ysp_test::cfloat *> frames;
    std::vector<const float *> masks;
    for (int f = first; f < first + n; ++f) {
        frames.push_back(t.in.fr.bin_major(f));
        masks.push_back(t.in.mask(f));
    }
    std::vector<double> az;
    for (int g = 0; g < t.o->ngrid; ++g)
        az.push_back(t.o->grid[g].theta);
    return maskwin_oracle::cov_window(maskwin_oracle::make_steer(t.s, az), frames, masks,
                                      t.cfg.c.specsum_ns, t.cfg.c.specsum_ne, t.cfg.c.freq_skip,
                                      mvdr);
}

/* One frame's band sums of the steered responses, in double. */
std::vector<double> gcc_band_sums(const ysp_maskssl2_cfg_t &c, const maskwin_oracle::Steer &st,
                                  const ysp_test::Frames &fr, int f)
{
    return maskwin_oracle::gcc_frame(st, fr.bin_major(f), &fr.mask[(size_t)f * fr.nbin],
                                     c.specsum_ns, c.specsum_ne, c.freq_skip);
}

std::vector<double> azimuths(const ysp_maskssl2_t *o)
{
    std::vector<double> az;
    for (int g = 0; g < o->ngrid; ++g)
        az.push_back(o->grid[g].theta);
    return az;
}

void expect_near_rel(const std::vector<float> &got, const std::vector<double> &want, double rel,
                     const std::string &what)
{
    ASSERT_EQ(got.size(), want.size()) << what;
    for (size_t g = 0; g < got.size(); ++g)
        EXPECT_NEAR(got[g], want[g], rel * std::fabs(want[g]) + 1e-9) << what << " point " << g;
}

/* Number of lines the call printed (one diagnostic per refusal). */
template <class F> int printed_lines(F f)
{
    testing::internal::CaptureStdout();
    f();
    const std::string out = testing::internal::GetCapturedStdout();
    int n = 0;
    for (char ch : out)
        n += ch == '\n';
    return n;
}

} // namespace

TEST(MaskSsl2Cfg, DefaultsKeysAndBand)
{
    using C = ysp_maskssl2_cfg_t;
    struct Key {
        const char *key, *text;
        double def, set;
        double (*get)(const C &);
    } keys[] = {
#define F(field) [](const C &c) { return (double)c.field; }
        {"wins", "512", 1024, 512, F(wins)},
        {"rate", "8000", 16000, 8000, F(rate)},
        {"theta_step", "5", 1, 5, F(theta_step)},
        {"phi_step", "3", 1, 3, F(phi_step)},
        {"max_theta", "180", 359, 180, F(max_theta)},
        {"min_theta", "10", 0, 10, F(min_theta)},
        {"max_phi", "30", 0, 30, F(max_phi)},
        {"min_phi", "-30", 0, -30, F(min_phi)},
        {"max_extp", "2", 3, 2, F(max_extp)},
        {"min_thetasub", "20", 30, 20, F(min_thetasub)},
        {"specsum_fs", "250", 0, 250, F(specsum_fs)},
        {"specsum_fe", "1000.5", 8000, 1000.5, F(specsum_fe)},
        {"specsum_thresh", "0.5", 0, 0.5, F(specsum_thresh)},
        {"specsum_thresh2", "0.25", 0, 0.25, F(specsum_thresh2)},
        {"online_frame", "9", 31, 9, F(online_frame)},
        {"online_frame_step", "3", 2, 3, F(online_frame_step)},
        {"smooth_theta", "7.5", 10, 7.5, F(smooth_theta)},
        {"smooth_cnt", "4", 2, 4, F(smooth_cnt)},
        {"delay_cnt", "1", 2, 1, F(delay_cnt)},
        {"freq_skip", "2", 1, 2, F(freq_skip)},
        /* Flags: on only for exactly 1. */
        {"use_line", "1", 0, 1, F(use_line)},
        {"use_smooth", "1", 0, 1, F(use_smooth)},
        {"use_sil_delay", "2", 0, 0, F(use_sil_delay)},
        {"use_each_comp", "1", 0, 1, F(use_each_comp)},
        {"use_simple_phi", "0", 0, 0, F(use_simple_phi)},
        {"use_spec_k2", "yes", 0, 0, F(use_spec_k2)},
        /* Derived: 250 / 8000 * 512 = 16; 1000.5 / 8000 * 512 = 64.03 -> 64;
         * by default 8000 Hz is bin 512, limited to 511. */
        {"", "", 1, 16, F(specsum_ns)},
        {"", "", 511, 64, F(specsum_ne)},
#undef F
    };
    std::string text;
    for (const Key &k : keys)
        if (*k.key) text += std::string(k.key) + "=" + k.text + ";";
    const Cfg d(""), set(text);
    ASSERT_EQ(d.update, 0);
    ASSERT_EQ(set.update, 0);
    for (const Key &k : keys) {
        EXPECT_EQ(k.get(d.c), (double)(float)k.def) << k.key;
        EXPECT_EQ(k.get(set.c), (double)(float)k.set) << k.key;
    }
    EXPECT_EQ(d.c.maskaspec.nmic, 4);
}

TEST(MaskSsl2Cfg, ScorerSectionFromAncestorAndItsErrorFirst)
{
    /* "maskaspec" beside "maskssl2" is found through the ancestor. */
    ysptest::CfgTree tree(std::string("maskaspec={use_maskgcc=1; use_maskds=0; ") + kCircle +
                          "} maskssl2={specsum_fe=4000;}");
    ysp_maskssl2_cfg_t c;
    ysp_maskssl2_cfg_init(&c);
    ASSERT_EQ(ysp_maskssl2_cfg_update_local(&c, tree.section("maskssl2")), 0);
    EXPECT_EQ(c.maskaspec.use_maskgcc, 1u);
    EXPECT_EQ(c.maskaspec.nmic, 4);
    EXPECT_EQ(ysp_maskssl2_cfg_update2(&c, nullptr), 0);
    EXPECT_EQ(c.specsum_ne, 256);
    ysp_maskssl2_cfg_clean(&c);

    /* A second geometry of another size: the scorer's error, before the band. */
    const Cfg bad("specsum_fs=1000;", std::string(kCircle) + " mic={mic2={a=[0,0,0];}}");
    EXPECT_EQ(bad.local, 0);
    EXPECT_NE(bad.update, 0);
    EXPECT_EQ(bad.c.specsum_ns, 1); /* not derived */
}

TEST(MaskSsl2Cfg, BandEdgesFloorTowardMinusInfinity)
{
    /* -10 Hz is bin -0.64: floored to -1, where truncation would give 0. */
    const Cfg c("specsum_fs=-10; specsum_fe=-10;");
    ASSERT_EQ(c.update, 0);
    EXPECT_EQ(c.c.specsum_ns, 1);
    EXPECT_EQ(c.c.specsum_ne, -1);
}

TEST(MaskSsl2, CreationRefusals)
{
    struct Case {
        const char *keys;
        const char *aspec_extra;
        const char *after; /* written after update, as owners may */
    } cases[] = {
        {"online_frame=0; online_frame_step=0;", "", ""},
        {"online_frame_step=0;", "", ""},
        {"online_frame_step=32;", "", ""},
        {"freq_skip=0;", "", ""},
        {"min_theta=200; max_theta=100;", "", ""},
        {"theta_step=0;", "", ""},
        {"max_extp=-1;", "", ""},
        {"", "", "ns"},
        {"", "", "ne"},
        {"", "", "frame"},
        {"wins=1;", "", ""},
        {"wins=128; max_theta=359;", "use_maskds=0; use_maskzds=1; use_line=1;", ""},
        {"wins=128; min_theta=-5;", "use_maskds=0; use_maskzds=1;", ""},
        {"use_simple_phi=1; max_theta=180;", "", ""},
    };
    for (const Case &c : cases) {
        Cfg cfg(c.keys, std::string(kCircle) + " " + c.aspec_extra);
        ASSERT_EQ(cfg.update, 0) << c.keys;
        const std::string after = c.after;
        if (after == "ns") cfg.c.specsum_ns = -1;
        if (after == "ne") cfg.c.specsum_ne = 514;
        if (after == "frame") cfg.c.online_frame = 1; /* step 2 now larger */
        ysp_maskssl2_t *o = nullptr;
        EXPECT_EQ(printed_lines([&] { o = ysp_maskssl2_new(&cfg.c); }), 1)
            << c.keys << c.aspec_extra << after;
        EXPECT_EQ(o, nullptr) << c.keys << c.aspec_extra << after;
        ysp_maskssl2_delete(o);
    }
    /* The same cases' neighbours are accepted. */
    for (const char *keys : {"online_frame=1; online_frame_step=1;", "online_frame_step=31;",
                             "min_theta=100; max_theta=100; theta_step=1; max_phi=1;"}) {
        Cfg cfg(keys);
        Obj o(ysp_maskssl2_new(&cfg.c));
        EXPECT_NE(o, nullptr) << keys;
    }
    Cfg zds("wins=128; max_theta=359; theta_step=5;",
            std::string(kCircle) + " use_maskds=0; use_maskzds=1;");
    EXPECT_NE(Obj(ysp_maskssl2_new(&zds.c)), nullptr);
}

TEST(MaskSsl2, GridAndBuffers)
{
    struct Case {
        const char *keys, *aspec;
        int ntheta, nphi, ngrid;
        bool cov, inv, k2, bin_spec;
    } cases[] = {
        {"", "", 360, 1, 360, true, false, false, false},
        {"theta_step=10; min_theta=20; max_theta=80; min_phi=10; max_phi=30; phi_step=10;",
         "use_maskmvdr=1;", 7, 3, 21, true, true, false, false},
        {"use_each_comp=1; use_spec_k2=1;", "use_maskds=0; use_maskgcc=1;", 360, 1, 360, false,
         false, true, true},
        {"use_each_comp=1;", "", 360, 1, 360, true, false, false, false},
        {"use_simple_phi=1; min_theta=0; max_theta=180; theta_step=5;", "", 37, 0, 74, true,
         false, false, false},
    };
    for (const Case &c : cases) {
        Cfg cfg(c.keys, std::string(kCircle) + " " + kCircle2 + " " + c.aspec);
        Obj o(ysp_maskssl2_new(&cfg.c));
        ASSERT_NE(o, nullptr) << c.keys;
        EXPECT_EQ(o->ntheta, c.ntheta) << c.keys;
        EXPECT_EQ(o->nphi, c.nphi) << c.keys;
        EXPECT_EQ(o->ngrid, c.ngrid) << c.keys;
        EXPECT_EQ(o->nbin, 513);
        EXPECT_EQ(o->nmic, 4);
        EXPECT_EQ(o->scov != nullptr, c.cov) << c.keys;
        EXPECT_EQ(o->ncov_wsum != nullptr, c.cov) << c.keys;
        EXPECT_EQ(o->inv_ncov != nullptr, c.inv) << c.keys;
        EXPECT_EQ(o->inv_work != nullptr, c.inv) << c.keys;
        EXPECT_EQ(o->spec_k2 != nullptr, c.k2) << c.keys;
        EXPECT_EQ(o->last_theta, -1.0f);
        EXPECT_EQ(o->cand_theta, -1.0f);
        ysp_maskssl2_msg_t *m = ysp_maskssl2_msg_new(o.get());
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(m->bin_spec != nullptr, c.bin_spec) << c.keys;
        ysp_maskssl2_msg_delete(o.get(), m);
        for (int k = 0; k < cfg.c.max_extp; ++k)
            EXPECT_EQ(o->extp[k].phi, 0);
    }
    /* Grid points count from min_theta / min_phi. */
    Cfg cfg("theta_step=10; min_theta=20; max_theta=80; min_phi=10; max_phi=30; phi_step=10;");
    Obj o(ysp_maskssl2_new(&cfg.c));
    for (const auto &p : {std::array<int, 3>{0, 20, 10}, {4, 30, 20}, {20, 80, 30}}) {
        EXPECT_EQ(o->grid[p[0]].theta, p[1]) << p[0];
        EXPECT_EQ(o->grid[p[0]].phi, p[2]) << p[0];
    }
    /* Two rows: the same azimuths, phi 0, the second row on "mic2". */
    Cfg two("use_simple_phi=1; min_theta=0; max_theta=180; theta_step=5; max_phi=10; min_phi=20;",
            std::string(kCircle) + kCircle2);
    Obj t(ysp_maskssl2_new(&two.c));
    ASSERT_NE(t, nullptr);
    for (int i = 0; i < 37; ++i) {
        EXPECT_EQ(t->grid[i].theta, 5 * i);
        EXPECT_EQ(t->grid[37 + i].theta, 5 * i);
        EXPECT_EQ(t->grid[i].phi, 0);
        EXPECT_EQ(t->grid[37 + i].phi, 0);
    }
}

TEST(MaskSsl2, ReportsEverySecondFrameWithTimeStamps)
{
    Localiser t("theta_step=10;", kCircle, 120, 40);
    auto &r = t.r;
    auto *o = t.o.get();
    t.feed(0, 35);
    ASSERT_EQ(r.reports.size(), 3u);
    EXPECT_EQ(r.reports[0].frame, 31);
    EXPECT_EQ(r.reports[0].start_ms, 928);
    EXPECT_EQ(r.reports[0].end_ms, 992);
    EXPECT_EQ(r.reports[1].frame, 33);
    EXPECT_EQ(r.reports[1].start_ms, 992);
    EXPECT_EQ(r.reports[1].end_ms, 1056);
    EXPECT_EQ(r.reports[2].frame, 35);
    EXPECT_EQ(o->msg_queue.length, 29);
    /* A feed without spectra neither adds a frame nor reports. */
    ++r.feeds;
    ysp_maskssl2_feed_fft(o, nullptr, nullptr, 0);
    ysp_maskssl2_feed_fft(o, nullptr, nullptr, 1);
    EXPECT_EQ(r.reports.size(), 3u);
    EXPECT_EQ(o->msg_queue.length, 29);
    EXPECT_EQ(o->nframe, 35u);
    EXPECT_EQ(o->sil_cnt, 29);
}

/* The frame count goes on past 2^24 frames (where a float stops growing,
 * six days at 32 ms) and past the int range of milliseconds, where the
 * stamps wrap: reports after frames 31, 33 and 35 as above. */
TEST(MaskSsl2, TimeStampsKeepAdvancingOverLongUptimes)
{
    struct Case {
        uint64_t before;
        int start[3], end[3];
    } cases[] = {
        {16777184, {536870816, 536870880, 536870944}, {536870880, 536870944, 536871008}},
        {67108832, {2147483552, 2147483616, -2147483616}, {2147483616, -2147483616, -2147483552}},
    };
    for (const Case &c : cases) {
        Localiser t("theta_step=10;", kCircle, 120, 40);
        t.o->nframe = c.before;
        t.feed(0, 35);
        ASSERT_EQ(t.r.reports.size(), 3u);
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(t.r.reports[i].start_ms, c.start[i]) << c.before << " " << i;
            EXPECT_EQ(t.r.reports[i].end_ms, c.end[i]) << c.before << " " << i;
        }
    }
}

TEST(MaskSsl2, SilenceGivesAnEmptyReportEverySecondFrame)
{
    Localiser t("theta_step=10;", kCircle, 120, 40, 1.0);
    auto &r = t.r;
    t.feed(0, 40, [](int) { return true; });
    ASSERT_EQ(r.reports.size(), 5u);
    for (size_t i = 0; i < r.reports.size(); ++i) {
        EXPECT_EQ(r.reports[i].frame, 31 + 2 * (int)i);
        EXPECT_TRUE(r.reports[i].list.empty());
        for (float v : r.reports[i].sums)
            EXPECT_EQ(v, 0.0f);
    }
    EXPECT_EQ(t.o->sil_cnt, 29);
}

/* Spectrum estimator (maskgcc): the grid sums of a window are the frames'
 * band sums, each computed once, divided by L (ne - ns + 1) / freq_skip. */
TEST(MaskSsl2, SpectrumSumsOfTheAccumulatedFrames)
{
    struct Case {
        const char *keys;
        bool channel_major;
        /* Frame fed with the end flag, or -1; 31 does not fill the window
         * and reuses the message of a dropped frame. */
        int silent;
        bool silent_counts;
    } cases[] = {
        {"", false, -1, true},
        {"use_spec_k2=1;", true, -1, true},
        {"use_each_comp=1;", false, -1, true},
        {"use_each_comp=1; use_spec_k2=1; freq_skip=3; specsum_fs=1000; specsum_fe=3000;", true,
         -1, true},
        {"", false, 31, true},
        {"use_each_comp=1;", false, 31, false},
        {"use_each_comp=1; use_spec_k2=1;", true, 31, false},
    };
    for (const Case &c : cases) {
        Localiser t(std::string("wins=512; theta_step=15; ") + c.keys, kGcc, 200, 33);
        for (int f = 0; f < 33; ++f)
            t.in.feed(t.r, f, f == c.silent, c.channel_major);
        ASSERT_EQ(t.r.reports.size(), 2u) << c.keys;
        const ysp_maskssl2_cfg_t &k = t.cfg.c;
        const auto az = azimuths(t.o.get());
        const auto st = maskwin_oracle::make_steer(t.s, az);
        std::vector<std::vector<double>> band;
        for (int f = 0; f < 33; ++f)
            band.push_back(gcc_band_sums(k, st, t.in.fr, f));
        const double N = (double)(31 * (k.specsum_ne - k.specsum_ns + 1) / k.freq_skip);
        for (int w = 0; w < 2; ++w) {
            std::vector<double> want(az.size(), 0.0);
            for (int f = 2 * w; f < 2 * w + 31; ++f)
                if (f != c.silent || c.silent_counts)
                    for (size_t g = 0; g < az.size(); ++g)
                        want[g] += band[f][g] / N;
            expect_near_rel(t.r.reports[w].sums, want, 2e-5, std::string(c.keys) + " window");
        }
    }
    /* The defaults divide by 31 x 511. */
    Cfg d("", kGcc);
    EXPECT_EQ(31 * (d.c.specsum_ne - d.c.specsum_ns + 1) / d.c.freq_skip, 31 * 511);
}

/* After a silent frame that filled the window, the window holds L - D
 * frames with the countdown at L - D; the next evaluations take positions
 * >= the countdown only. */
TEST(MaskSsl2, SilenceDelayAccumulatesTheNewerPositions)
{
    Localiser t("theta_step=15; use_sil_delay=1;", kGcc, 200, 35);
    t.feed(0, 31, [](int) { return true; });
    ASSERT_EQ(t.r.reports.size(), 1u);
    EXPECT_EQ(t.o->sil_cnt, 29);
    EXPECT_EQ(t.o->msg_queue.length, 29);
    t.feed(31, 35);
    ASSERT_EQ(t.r.reports.size(), 3u);
    const auto az = azimuths(t.o.get());
    const auto st = maskwin_oracle::make_steer(t.s, az);
    const double N = 31.0 * 511;
    /* Window 1 holds frames 2 .. 32, countdown 27: positions 27 .. 31 are
     * frames 28 .. 32 (three silent, two speech). Window 2 holds frames
     * 4 .. 34, countdown 25: frames 28 .. 34. */
    const int first[2] = {28, 28};
    for (int w = 0; w < 2; ++w) {
        std::vector<double> want(az.size(), 0.0);
        for (int f = first[w]; f <= 32 + 2 * w; ++f) {
            const auto b = gcc_band_sums(t.cfg.c, st, t.in.fr, f);
            for (size_t g = 0; g < az.size(); ++g)
                want[g] += b[g] / N;
        }
        expect_near_rel(t.r.reports[1 + w].sums, want, 2e-5, "window " + std::to_string(w));
    }
    EXPECT_EQ(t.o->sil_cnt, 25);
}

/* Covariance estimators on a talker in diffuse noise with ideal masks. */
TEST(MaskSsl2, CovarianceEstimatorsFindTheTalker)
{
    for (const char *est : {"", "use_maskmvdr=1;", "use_maskds=0; use_maskzds=1;"}) {
        for (double theta : {60.0, 235.0}) {
            Localiser t("wins=512; theta_step=5; online_frame=20;", std::string(kCircle) + est, theta,
                  20);
            t.feed(0, 20);
            const auto &r = t.r;
            ASSERT_EQ(r.reports.size(), 1u);
            ASSERT_GE(r.reports[0].list.size(), 1u) << est;
            const int d = std::abs(r.reports[0].list[0].theta - (int)theta);
            EXPECT_LE(std::min(d, 360 - d), 5) << est << " " << theta;
        }
    }
}

/* One evaluation against a double transcription: weighted outer products,
 * per-bin normalisation, the bins' speech shares and the beams' ratios,
 * LAPACK's inverse for the MVDR beam. */
TEST(MaskSsl2, CovarianceWindowAgainstDoubleOracle)
{
    for (bool mvdr : {false, true}) {
        for (int skip : {1, 4}) {
            Localiser t("wins=256; theta_step=20; online_frame=12; online_frame_step=3; freq_skip=" +
                      std::to_string(skip) + ";" + (mvdr ? "use_spec_k2=1;" : ""),
                  std::string(kCircle) + (mvdr ? "use_maskmvdr=1;" : ""), 100, 15);
            t.feed(0, 15);
            ASSERT_EQ(t.r.reports.size(), 2u);
            /* The second window: frames 3 .. 14. */
            expect_near_rel(t.r.reports[1].sums, cov_oracle(t, 3, 12, mvdr), 1e-4,
                            std::string(mvdr ? "mvdr" : "ds") + " skip " + std::to_string(skip));
        }
    }
}

/* Identical channels (a talker straight above a flat array, no noise) make
 * every noise covariance singular: each inversion is retried with 0.03 on
 * the diagonal, and the retry's inverse is the one scored. */
TEST(MaskSsl2, SingularNoiseCovarianceRetried)
{
    Localiser t("wins=128; theta_step=30; online_frame=4; online_frame_step=4;",
          std::string(kCircle) + "use_maskmvdr=1;", 0, 4, 1.0, [](ysp_test::Scene &s) {
              s.sources[0].phi = 90;
              s.diffuse_power = s.sensor_power = 0;
          });
    std::fill(t.in.fr.mask.begin(), t.in.fr.mask.end(), 0.5f);
    t.feed(0, 4);
    ASSERT_EQ(t.r.reports.size(), 1u);
    expect_near_rel(t.r.reports[0].sums, cov_oracle(t, 0, 4, true), 1e-4, "retried");
    for (float v : t.r.reports[0].sums)
        EXPECT_GT(v, 0.0f);
}

/* A bin whose noise (or speech) weights are all exactly 0 is left out; a
 * window without any usable bin reports no direction. */
TEST(MaskSsl2, ZeroWeightBinsAreLeftOut)
{
    for (const char *est : {"", "use_maskmvdr=1;"}) {
        struct Case {
            int bin;     /* -1: every bin */
            float value; /* the mask there in every frame */
            bool found;
        } cases[] = {{40, 1.0f, true}, {41, 0.0f, true}, {-1, 1.0f, false}, {-1, 0.0f, false}};
        for (const Case &c : cases) {
            Localiser t("wins=512; theta_step=5; online_frame=20;", std::string(kCircle) + est, 60, 20);
            auto &fr = t.in.fr;
            for (int f = 0; f < 20; ++f)
                for (int k = 0; k < fr.nbin; ++k)
                    if (c.bin < 0 || k == c.bin) fr.mask[(size_t)f * fr.nbin + k] = c.value;
            t.feed(0, 20);
            const auto &r = t.r;
            ASSERT_EQ(r.reports.size(), 1u);
            if (!c.found) {
                EXPECT_TRUE(r.reports[0].list.empty()) << est << c.value;
                continue;
            }
            ASSERT_FALSE(r.reports[0].list.empty()) << est << c.bin;
            EXPECT_LE(std::abs(r.reports[0].list[0].theta - 60), 5) << est << c.bin;
            for (float v : r.reports[0].sums)
                EXPECT_TRUE(std::isfinite(v));
        }
    }
}

/* The smoothing, driven report by report with the defaults (delay 2,
 * count 2, tolerance 10, threshold 0). */
TEST(MaskSsl2Smooth, Sequence)
{
    Cfg cfg("use_smooth=1; theta_step=10;");
    Obj o(ysp_maskssl2_new(&cfg.c));
    Recorder r(o.get());
    struct Step {
        int n, theta;
        float score;
        int out_n, out_theta; /* out_theta -1: not looked at */
        const char *why;
    } steps[] = {
        {0, 0, 0, 0, -1, "nothing: start over"},
        {1, 100, 1, 0, 100, "withheld, extp untouched"},
        {1, 77, 1, 0, 77, "withheld"},
        {1, 100, 1, 1, 100, "taken"},
        {1, 105, 1, 1, 100, "within the tolerance: the taken azimuth"},
        {1, 140, 1, 1, 100, "far once: still the old one"},
        {1, 143, 1, 1, 143, "near the candidate again: moves"},
        {2, 10, 1, 2, 10, "two directions pass as picked"},
        {1, 146, 1, 1, 143, "state kept across the pair"},
        {1, 200, 0, 1, 143, "far but weak: not counted"},
        {1, 203, 1, 1, 143, "far and strong: first count"},
        {1, 206, 1, 1, 206, "second count near the candidate: moves"},
        {0, 0, 0, 0, -1, "nothing: start over"},
        {1, 50, 1, 0, -1, "withheld"},
        {1, 50, 1, 0, -1, "withheld"},
        {1, 50, 0, 0, -1, "too weak to be taken: empty"},
        {1, 52, 1, 1, 52, "taken"},
    };
    for (const Step &s : steps) {
        o->nextp = s.n;
        o->extp[0] = ysp_ssl_extp_t{s.theta, 7, s.score, 0};
        o->extp[1] = ysp_ssl_extp_t{s.theta + 90, 3, s.score, 0};
        ysp_maskssl2_notify_data(o.get());
        ASSERT_FALSE(r.reports.empty());
        const Report &rep = r.reports.back();
        EXPECT_EQ((int)rep.list.size(), s.out_n) << s.why;
        if (s.out_theta >= 0) {
            EXPECT_EQ(o->extp[0].theta, s.out_theta) << s.why;
        }
        if (s.out_n > 0) {
            EXPECT_EQ(rep.list[0].theta, s.out_theta) << s.why;
        }
        if (s.out_n == 2) {
            EXPECT_EQ(rep.list[1].theta, s.theta + 90) << s.why;
        }
        EXPECT_EQ(o->extp[0].phi, 7);
    }
    EXPECT_EQ(o->last_theta, 52.0f);
}

/* The documented cases beyond the defaults: no delay compares against
 * "nothing yet" (-1), and a count of 0 follows every near report. */
TEST(MaskSsl2Smooth, NoDelayAndNoCount)
{
    Cfg cfg("use_smooth=1; theta_step=10; delay_cnt=0; smooth_cnt=0;");
    Obj o(ysp_maskssl2_new(&cfg.c));
    struct Step {
        int theta, out;
    } steps[] = {{5, 5}, {12, 12}, {40, 12}, {44, 44}};
    /* First: last -1, |trunc(-1 - 5)| = 6 < 10, count 0 -> taken; so is
     * 12. 40 is off target and off the candidate 12: the old azimuth, 40
     * the new candidate; 44 lies near it and moves at once. */
    for (const Step &s : steps) {
        o->nextp = 1;
        o->extp[0] = ysp_ssl_extp_t{s.theta, 0, 1, 0};
        ysp_maskssl2_notify_data(o.get());
        EXPECT_EQ(o->nextp, 1);
        EXPECT_EQ(o->extp[0].theta, s.out) << s.theta;
    }
    /* After a report without directions a far first report is compared
     * with -1 and gives -1; it becomes the candidate, so the next one near
     * it is taken. */
    o->nextp = 0;
    ysp_maskssl2_notify_data(o.get());
    for (int out : {-1, 100}) {
        o->nextp = 1;
        o->extp[0] = ysp_ssl_extp_t{100, 0, 1, 0};
        ysp_maskssl2_notify_data(o.get());
        EXPECT_EQ(o->extp[0].theta, out);
        EXPECT_EQ(o->last_theta, (float)out);
    }
}

/* Full-grid picking on a hand-made 4 x 2 grid: use_line marks along all
 * points in index order, otherwise rows wrap and columns do not. */
TEST(MaskSsl2, LineMarkingRunsOverTheWholeGrid)
{
    const float scores[8] = {0.1f, 0.2f, 3, 0.3f, 0.4f, 4, 0.5f, 0.6f};
    for (bool line : {false, true}) {
        Cfg cfg(std::string("theta_step=30; max_theta=90; phi_step=10; max_phi=10;") +
                (line ? "use_line=1;" : ""));
        Obj o(ysp_maskssl2_new(&cfg.c));
        ASSERT_NE(o, nullptr);
        ASSERT_EQ(o->ngrid, 8);
        for (int g = 0; g < 8; ++g)
            o->grid[g].nspecsum = scores[g];
        ysp_maskssl2_flush_spec_ssl(o.get());
        std::vector<int> picked;
        for (int k = 0; k < o->nextp; ++k)
            picked.push_back(o->extp[k].theta);
        /* In index order 3 and 0.6 (the last point) are maxima too. */
        const std::vector<int> want = line ? std::vector<int>{60, 30, 90} : std::vector<int>{60};
        EXPECT_EQ(picked, want) << line;
    }
}

/* Two-row picking on a hand-made grid: each row marked on its own,
 * theta and score from row 1, phi and the second score from row 2. */
TEST(MaskSsl2TwoRow, PicksOnEachRow)
{
    Cfg cfg("use_simple_phi=1; min_theta=0; max_theta=180; theta_step=5; max_extp=3;"
            "min_thetasub=30; specsum_thresh=0.1;",
            std::string(kCircle) + kCircle2);
    Obj o(ysp_maskssl2_new(&cfg.c));
    ASSERT_NE(o, nullptr);
    ASSERT_EQ(o->ntheta, 37);
    ASSERT_EQ(o->ngrid, 74);
    auto set_rows = [&](std::vector<std::pair<int, float>> r1, std::vector<std::pair<int, float>> r2) {
        for (int g = 0; g < 74; ++g)
            o->grid[g].nspecsum = 0.01f;
        for (auto &p : r1)
            o->grid[p.first / 5].nspecsum = p.second;
        for (auto &p : r2)
            o->grid[37 + p.first / 5].nspecsum = p.second;
    };
    /* The last point of row 1 and the first of row 2 are neighbours in
     * index order but not in the rows: both are maxima of their own row. */
    set_rows({{60, 5}, {180, 3}, {120, 1}}, {{0, 4}, {90, 6}, {110, 5}});
    o->extp[2].phi = 99; /* left from an earlier evaluation */
    ysp_maskssl2_flush_spec_ssl2(o.get());
    ASSERT_EQ(o->nextp, 3);
    /* Row 2's picks: 90, then 0 (110 lies within 30 of 90); no third. */
    const ysp_ssl_extp_t want[3] = {{60, 90, 6, 0}, {180, 0, 4, 0}, {120, 99, 1, 0}};
    for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(o->extp[k].theta, want[k].theta) << k;
        EXPECT_EQ(o->extp[k].phi, want[k].phi) << k;
        EXPECT_EQ(o->extp[k].nspecsum, want[k].nspecsum) << k;
    }
    EXPECT_TRUE(o->grid[36].is_peak);
    EXPECT_TRUE(o->grid[37].is_peak);

    /* Nothing above the threshold on row 1: no result at all. */
    set_rows({}, {{90, 5}});
    ysp_maskssl2_flush_spec_ssl2(o.get());
    EXPECT_EQ(o->nextp, 0);
}

/* End to end: the first geometry sees the talker at 60 degrees; read on
 * the turned second one, the same signals put it at 100. */
TEST(MaskSsl2TwoRow, SceneGivesThetaAndPhiFromTheTwoGeometries)
{
    for (const char *est : {"", "use_maskds=0; use_maskgcc=1;"}) {
        Localiser t("wins=512; use_simple_phi=1; min_theta=0; max_theta=180; theta_step=5;"
              "online_frame=20; max_extp=1;",
              std::string(kCircle) + kCircle2 + est, 60, 20);
        t.feed(0, 20);
        const auto &r = t.r;
        ASSERT_EQ(r.reports.size(), 1u);
        ASSERT_EQ(r.reports[0].list.size(), 1u) << est;
        EXPECT_LE(std::abs(r.reports[0].list[0].theta - 60), 5) << est;
        EXPECT_LE(std::abs(r.reports[0].list[0].phi - 100), 5) << est;
    }
}

TEST(MaskSsl2Life, ResetMidWindowAndPool)
{
    Localiser t("theta_step=10;", kCircle, 120, 60);
    auto *o = t.o.get();
    auto &r = t.r;
    t.feed(0, 20, [](int f) { return f == 3; });
    EXPECT_EQ(o->msg_queue.length, 20);
    o->last_theta = 40;
    o->hold_cnt = 1;
    o->delay = 1;
    ysp_maskssl2_reset(o);
    EXPECT_EQ(o->msg_queue.length, 0);
    EXPECT_EQ(o->msg_hoard.use_count, 0);
    EXPECT_EQ(o->msg_hoard.free_count, 10); /* the other ten were freed */
    EXPECT_EQ(o->nframe, 0u);
    EXPECT_EQ(o->sil_cnt, 0);
    EXPECT_EQ(o->last_theta, -1.0f);
    EXPECT_EQ(o->cand_theta, -1.0f);
    EXPECT_EQ(o->hold_cnt + o->delay, 0);
    /* The scorer keeps its directions: the next window finds the talker
     * as a fresh object does. */
    r.feeds = 0;
    t.feed(20, 51);
    ASSERT_EQ(r.reports.size(), 1u);
    EXPECT_EQ(r.reports[0].frame, 31);
    EXPECT_EQ(r.reports[0].start_ms, 928);
    Obj fresh(ysp_maskssl2_new(&t.cfg.c));
    Recorder r2(fresh.get());
    for (int f = 20; f < 51; ++f)
        t.in.feed(r2, f);
    ASSERT_EQ(r2.reports.size(), 1u);
    EXPECT_EQ(r.reports[0].sums, r2.reports[0].sums);
    EXPECT_LE(o->msg_hoard.free_count, 10);
    /* Deleting with a full-but-one window leaves nothing behind (LSan). */
    t.feed(0, 30);
}

TEST(MaskSsl2Life, NoAllocationPerFrame)
{
    if (!alloc_count_works()) GTEST_SKIP() << "allocations are not counted here";
    for (const char *est : {"use_maskmvdr=1;", "use_maskds=0; use_maskgcc=1;"}) {
        Localiser t("wins=256; theta_step=10; use_each_comp=1; use_spec_k2=1; use_smooth=1;"
              "use_sil_delay=1;",
              std::string(kCircle) + est, 120, 80);
        t.feed(0, 40, [](int f) { return f % 17 == 0; });
        auto &in = t.in;
        auto *o = t.o.get();
        std::vector<std::vector<ysp_complex_t *>> rows;
        for (int f = 40; f < 80; ++f) {
            in.bin_major(f);
            rows.push_back(in.rows);
        }
        int reports = 0;
        ysp_maskssl2_set_notify(o, &reports, [](void *u, ysp_ssl_extp_t *, int, int, int) {
            ++*(int *)u;
        });
        const long before = alloc_count();
        for (int f = 40; f < 80; ++f)
            ysp_maskssl2_feed_fft(o, rows[f - 40].data(), in.mask(f), f == 60);
        const long after = alloc_count();
        EXPECT_EQ(after - before, 0) << est;
        EXPECT_EQ(reports, 20) << est;
    }
}

} // namespace maskssl2_test
