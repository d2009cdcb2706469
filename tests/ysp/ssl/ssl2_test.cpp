/*
 * Exercises a sound-direction estimator from configuration text through creation and frame feeding
 * to the directions it picks. Cfg parses a section, Ssl2 owns the estimator built from it, and
 * Frame supplies spectra as row pointers; a null frame with last argument 1 serves as the end
 * mark. Results are read from the estimator's own fields and, for online windows, through the
 * notify callback. Many expected numbers rest on the defaults: 16000 Hz and a 320-sample window
 * give 161 bins and 10 ms frames, so 500 ms is 50 frames. The covariance kinds queue frames first,
 * so their scored count lags the fed count.
 */
#include "ysp/ssl/ssl2.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <complex>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "tests/support/alloc_count.h"
#include "tests/support/cfg_tree.h"
#include "tests/support/scene.h"
#include "tests/ysp/ssl/arrays.h"
#include "tests/ysp/ssl/smooth_oracle.h"

namespace ssl2_test {

namespace {

using cf = std::complex<float>;

const char *kMics = "mic={ a=[0.035,0,0]; b=[0,0.035,0]; c=[-0.035,0,0]; d=[0,-0.035,0]; };";

/* An "ssl2" section as an engine embeds it: keys, then an "aspec" section. */
struct Cfg {
    ysp_ssl2_cfg_t c{};
    // Stays nonzero unless both update steps succeed; tests check it before they use c.
    int ret = -1;
    explicit Cfg(const std::string &keys, const std::string &aspec = "", bool with_aspec = true)
    {
        ysp_ssl2_cfg_init(&c);
        // The microphones come first inside "aspec", followed by the case's own keys. With
        // with_aspec false the section is left out altogether, which is not the same as an empty
        // one.
        const std::string a = with_aspec ? " aspec={ " + std::string(kMics) + aspec + " };" : "";
        ysptest::CfgTree t("ssl2={ " + keys + a + " };");
        ret = ysp_ssl2_cfg_update_local(&c, t.section("ssl2"));
        if (ret == 0)
            ret = ysp_ssl2_cfg_update(&c);
    }
    ~Cfg() { ysp_ssl2_cfg_clean(&c); }
};

// unique_ptr skips the deleter for a null pointer, so a refused creation can be held in an Ssl2 as
// well.
struct Del {
    void operator()(ysp_ssl2_t *s) const { ysp_ssl2_delete(s); }
};
using Ssl2 = std::unique_ptr<ysp_ssl2_t, Del>;

struct Report {
    std::vector<ysp_ssl_extp_t> list;
    int start_ms, end_ms;
};

// Copies each reported list, so reports can be examined after the callback has returned. The
// estimator is given this object's address, so a Recorder must stay in place and alive while
// frames are being fed.
struct Recorder {
    std::vector<Report> reports;
    static void on(void *user, ysp_ssl_extp_t *list, int count, int start_ms, int end_ms)
    {
        static_cast<Recorder *>(user)->reports.push_back(
            {std::vector<ysp_ssl_extp_t>(list, list + count), start_ms, end_ms});
    }
    void attach(ysp_ssl2_t *s) { ysp_ssl2_set_notify(s, this, on); }
};

/* Bin-major frames as row pointers. */
struct Frame {
    // The rows point into v, so they are valid only as long as this object, and a copied Frame
    // would still point at the storage of the original.
    std::vector<cf> v;
    std::vector<ysp_complex_t *> rows;
    Frame(const cf *data, int nbin, int nmic) : v(data, data + (size_t)nbin * nmic)
    {
        // Row k starts at element k * nmic: with 4 microphones, row 2 starts at element 8. The
        // cast relies on ysp_complex_t having the layout of std::complex<float>. Swapping the two
        // size arguments gives channel-major rows.
        for (int k = 0; k < nbin; ++k)
            rows.push_back(reinterpret_cast<ysp_complex_t *>(&v[(size_t)k * nmic]));
    }
    ysp_complex_t **p() { return rows.data(); }
};

// The generator's state lives with the caller, so successive calls give different frames while a
// fixed seed repeats the whole sequence.
std::vector<cf> noise_frame(std::mt19937 &rng, int nbin, int nmic)
{
    std::normal_distribution<float> n;
    std::vector<cf> v((size_t)nbin * nmic);
    for (auto &x : v)
        x = {n(rng), n(rng)};
    return v;
}

// Each frame's storage ends with its loop pass, so anything the estimator keeps for later frames
// has to be its own copy. No end mark is sent; tests do that themselves.
void feed_noise(ysp_ssl2_t *s, std::mt19937 &rng, int frames)
{
    for (int f = 0; f < frames; ++f) {
        std::vector<cf> v = noise_frame(rng, s->nbin, s->nmic);
        Frame fr(v.data(), s->nbin, s->nmic);
        ysp_ssl2_feed_fft2(s, fr.p(), 0);
    }
}

// Compares with exact zero, because cleared sums are expected to be set to zero, not merely to
// become small. A leftover peak flag counts as not clear too.
bool sums_clear(const ysp_ssl2_t *s)
{
    for (int g = 0; g < s->ngrid; ++g)
        if (s->grid[g].nspecsum != 0 || s->grid[g].is_peak)
            return false;
    return true;
}

// Frequencies become bins through rate / wins: at 50 Hz per bin, 1000 and 4000 Hz give 20 and 80,
// and 7990 Hz gives 159.8, floored to 159. The start is raised to at least 1 and the end is held
// to wins / 2 - 1. Frames advance by half a window: 512 samples step by 16 ms, so 500 ms holds 31
// whole frames.
TEST(Ssl2Cfg, DerivedValues)
{
    // Without use_line the azimuth range is forced to 0 .. 359, so max_theta=90 with elevations 0,
    // 10 and 20 gives 360 * 3 = 1080 points. With use_line it is forced to 0 .. 180 at elevation
    // 0: 181 points at step 1, 19 at step 10.
    struct Row {
        const char *keys;
        int ns, ne, online_frame, max_theta, max_phi, ngrid;
    } rows[] = {
        {"", 1, 159, 50, 359, 0, 360},
        {"specsum_fs=1000; specsum_fe=4000;", 20, 80, 50, 359, 0, 360},
        {"specsum_fs=-10; specsum_fe=-10;", 1, -1, 50, 359, 0, 360}, // floor, not trunc
        {"specsum_fe=7990;", 1, 159, 50, 359, 0, 360},
        {"specsum_fe=7900;", 1, 158, 50, 359, 0, 360},
        {"wins=512; online_tms=500;", 1, 255, 31, 359, 0, 360},
        {"online_tms=15;", 1, 159, 1, 359, 0, 360},
        {"rate=8000; specsum_fe=3000;", 1, 120, 25, 359, 0, 360},
        {"max_theta=90; max_phi=20; phi_step=10;", 1, 159, 50, 359, 20, 1080},
        {"use_line=1; max_theta=90; max_phi=20;", 1, 159, 50, 180, 0, 181},
        {"use_line=1; max_theta=400; theta_step=10;", 1, 159, 50, 180, 0, 19},
    };
    for (const Row &r : rows) {
        Cfg cfg(r.keys);
        ASSERT_EQ(cfg.ret, 0) << r.keys;
        EXPECT_EQ(cfg.c.specsum_ns, r.ns) << r.keys;
        EXPECT_EQ(cfg.c.specsum_ne, r.ne) << r.keys;
        EXPECT_EQ(cfg.c.online_frame, r.online_frame) << r.keys;
        EXPECT_EQ(cfg.c.max_theta, r.max_theta) << r.keys;
        EXPECT_EQ(cfg.c.max_phi, r.max_phi) << r.keys;
        EXPECT_EQ(cfg.c.aspec.use_fftnbinfirst, 1u) << r.keys;
        // The grid sizes exist only after creation, and the embedded spectrum object must have as
        // many points as the estimator that sums over them.
        Ssl2 s(ysp_ssl2_new(&cfg.c));
        ASSERT_NE(s, nullptr) << r.keys;
        EXPECT_EQ(s->ngrid, r.ngrid) << r.keys;
        EXPECT_EQ(s->aspec->ngrid, r.ngrid) << r.keys;
    }
}

TEST(Ssl2Cfg, DefaultsAndMissingAspec)
{
    // Parsing succeeds without any array; the microphone count simply stays 0.
    Cfg cfg("", "", false);
    ASSERT_EQ(cfg.ret, 0);
    const ysp_ssl2_cfg_t &c = cfg.c;
    EXPECT_EQ(c.wins, 320);
    EXPECT_EQ(c.theta_step, 1);
    EXPECT_EQ(c.phi_step, 1);
    EXPECT_EQ(c.max_extp, 3);
    EXPECT_EQ(c.min_thetasub, 30);
    EXPECT_EQ(c.lf, 6);
    EXPECT_EQ(c.lt, 1);
    EXPECT_EQ(c.rate, 16000);
    EXPECT_EQ(c.online_tms, 500);
    EXPECT_EQ(c.use_line + c.use_online, 0u);
    EXPECT_EQ(c.aspec.nmic, 0);
    EXPECT_EQ(c.aspec.use_gccspec, 1u);

    // Keys of the enclosing section reach "aspec"; flags only for exactly 1.
    Cfg up("rate=8000; use_online=2; use_line=1;");
    EXPECT_EQ(up.c.aspec.rate, 8000);
    EXPECT_EQ(up.c.aspec.nmic, 4);
    EXPECT_EQ(up.c.use_online, 0u);
    EXPECT_EQ(up.c.use_line, 1u);
}

// The bad values all pass parsing, so the refusal has to come from ysp_ssl2_new, as a null result
// with one printed line.
TEST(Ssl2, CreationRefusals)
{
    const struct {
        const char *keys, *aspec;
    } bad[] = {
        {"lt=-1;", "use_gccspec=0; use_mvdrspec=1;"}, // would queue frames forever
        {"lt=-1;", ""},
        {"lt=2000000000;", "use_gccspec=0; use_dsspec=1;"},
        {"theta_step=0;", ""},
        {"max_theta=-1;", ""}, // overwritten to 359: refused only through the steps below
        {"max_extp=-1;", ""},
        {"rate=0;", ""},
        {"wins=1;", ""},
        {"max_phi=-5;", ""},
        {"", "use_gccspec=0; use_gccspec2=1; pairs_mic={ p=[0,7]; };"}, // pair outside the array
    };
    int refused = 0;
    for (auto &b : bad) {
        Cfg cfg(b.keys, b.aspec);
        ASSERT_EQ(cfg.ret, 0);
        // Capture encloses creation alone, so the newline count below covers nothing but its
        // diagnostics.
        testing::internal::CaptureStdout();
        Ssl2 s(ysp_ssl2_new(&cfg.c));
        const std::string said = testing::internal::GetCapturedStdout();
        refused += s == nullptr;
        // The exception in the table: without use_line the negative max_theta has already been
        // replaced by 359, so creation must succeed. The total below therefore expects one refusal
        // fewer than there are rows.
        if (std::string(b.keys) != "max_theta=-1;") {
            EXPECT_EQ(s, nullptr) << b.keys << b.aspec;
            // One diagnostic line per refusal.
            EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
        } else {
            EXPECT_NE(s, nullptr);
        }
    }
    EXPECT_EQ(refused, (int)(sizeof(bad) / sizeof(bad[0])) - 1);
}

TEST(Ssl2, CreationBuildsWhatTheEstimatorNeeds)
{
    {
        // The default kind works without covariances, so neither buffer is allocated. The bin
        // count is 320 / 2 + 1 = 161, and online_cnt starts at a full window and counts down.
        Cfg cfg("");
        Ssl2 s(ysp_ssl2_new(&cfg.c));
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->cov, nullptr);
        EXPECT_EQ(s->inv_cov, nullptr);
        EXPECT_EQ(s->nbin, 161);
        EXPECT_EQ(s->nmic, 4);
        EXPECT_EQ(s->online_cnt, 50);
        EXPECT_EQ(s->grid[37].theta, 37);
    }
    {
        // Delay-and-sum needs the covariance but not its inverse. The windows have 2 * lt + 1 = 3
        // and 2 * lf + 1 = 13 weights; dividing by length + 1 keeps the end weights above zero,
        // hence 0.5, 1, 0.5 in time.
        Cfg cfg("", "use_gccspec=0; use_dsspec=1;");
        Ssl2 s(ysp_ssl2_new(&cfg.c));
        ASSERT_NE(s, nullptr);
        ASSERT_NE(s->cov, nullptr);
        EXPECT_EQ(s->inv_cov, nullptr);
        EXPECT_FLOAT_EQ(s->win_t[0], 0.5f);
        EXPECT_FLOAT_EQ(s->win_t[1], 1.0f);
        EXPECT_FLOAT_EQ(s->win_t[2], 0.5f);
        for (int i = 0; i < 13; ++i)
            EXPECT_NEAR(s->win_f[i], 0.5 * (1 - std::cos(2 * M_PI * (i + 1) / 14)), 1e-6);
    }
    {
        // MVDR also needs the inverse and its scratch buffer. A half width of zero or less means
        // no smoothing, which leaves a single weight of 1.
        Cfg cfg("lt=0; lf=-2;", "use_gccspec=0; use_mvdrspec=1;");
        Ssl2 s(ysp_ssl2_new(&cfg.c));
        ASSERT_NE(s, nullptr);
        ASSERT_NE(s->inv_cov, nullptr);
        ASSERT_NE(s->inv_tmp, nullptr);
        EXPECT_EQ(s->win_t[0], 1.0f);
        EXPECT_EQ(s->win_f[0], 1.0f);
    }
}

TEST(Ssl2, OnlineWindowsAndEndMarks)
{
    Cfg cfg("use_online=1;");
    Ssl2 s(ysp_ssl2_new(&cfg.c));
    ASSERT_NE(s, nullptr);
    Recorder rec;
    rec.attach(s.get());
    std::mt19937 rng(5);

    // Two full windows: each report clears the sums and the picked list, so the next window starts
    // from nothing while the time stamps run on.
    feed_noise(s.get(), rng, 100);
    ASSERT_EQ(rec.reports.size(), 2u);
    EXPECT_EQ(rec.reports[0].start_ms, 0);
    EXPECT_EQ(rec.reports[0].end_ms, 500);
    EXPECT_EQ(rec.reports[1].start_ms, 500);
    EXPECT_EQ(rec.reports[1].end_ms, 1000);
    EXPECT_EQ(rec.reports[0].list.size(), 3u);
    EXPECT_TRUE(sums_clear(s.get()));
    EXPECT_EQ(s->nextp, 0);

    // An end mark right after a full window: nothing open, nothing reported.
    ysp_ssl2_feed_fft2(s.get(), nullptr, 1);
    EXPECT_EQ(rec.reports.size(), 2u);

    // Half a window (ratio 0.5) is reported with its own width.
    feed_noise(s.get(), rng, 25);
    ysp_ssl2_feed_fft2(s.get(), nullptr, 1);
    ASSERT_EQ(rec.reports.size(), 3u);
    EXPECT_EQ(rec.reports[2].start_ms, 1000);
    EXPECT_EQ(rec.reports[2].end_ms, 1250);
    EXPECT_EQ(s->online_cnt, 50);

    // 24 frames (ratio 0.52) are not, but the sums are cleared all the same.
    feed_noise(s.get(), rng, 24);
    // Shows that the 24 frames did leave sums behind, so the cleared state after the end mark is
    // the mark's doing.
    EXPECT_FALSE(sums_clear(s.get()));
    ysp_ssl2_feed_fft2(s.get(), nullptr, 1);
    EXPECT_EQ(rec.reports.size(), 3u);
    EXPECT_TRUE(sums_clear(s.get()));
    EXPECT_EQ(s->online_cnt, 50);
    EXPECT_EQ(s->nextp, 0);

    // The next full window counts from there: frames 149 .. 199.
    feed_noise(s.get(), rng, 50);
    // Frames of the unreported stretch still advance time: 100 + 25 + 24 = 149 frames, hence 1490
    // ms.
    ASSERT_EQ(rec.reports.size(), 4u);
    EXPECT_EQ(rec.reports[3].start_ms, 1490);
    EXPECT_EQ(rec.reports[3].end_ms, 1990);

    // A reset restarts the time stamps.
    ysp_ssl2_reset(s.get());
    feed_noise(s.get(), rng, 50);
    ASSERT_EQ(rec.reports.size(), 5u);
    EXPECT_EQ(rec.reports[4].start_ms, 0);
    EXPECT_EQ(rec.reports[4].end_ms, 500);
}

/* The frame count goes on past 2^24 frames (where a float stops growing,
 * two days at 10 ms) and past the int range of milliseconds (24.8 days),
 * where the stamps wrap; 50-frame windows of 10 ms frames. */
TEST(Ssl2, TimeStampsKeepAdvancingOverLongUptimes)
{
    // The first case crosses 2^24 = 16777216 after 20 frames, inside its first window. In the
    // second, the first window ends at frame 214748384, or 2147483840 ms, which is past INT_MAX
    // and wraps by 2^32 to -2147483456.
    struct Case {
        uint64_t before;
        int start[2], end[2];
    } cases[] = {
        {16777196, {167771960, 167772460}, {167772460, 167772960}},
        {214748334, {2147483340, -2147483456}, {-2147483456, -2147482956}},
    };
    Cfg cfg("use_online=1;");
    Ssl2 s(ysp_ssl2_new(&cfg.c));
    ASSERT_NE(s, nullptr);
    std::mt19937 rng(5);
    for (const Case &c : cases) {
        Recorder rec;
        // Each case attaches its own recorder before feeding, because the one from the previous
        // pass no longer exists. The frame count is set after the reset, which would otherwise put
        // it back to 0.
        rec.attach(s.get());
        ysp_ssl2_reset(s.get());
        s->nframe = c.before;
        feed_noise(s.get(), rng, 100);
        ASSERT_EQ(rec.reports.size(), 2u) << c.before;
        for (int i = 0; i < 2; ++i) {
            EXPECT_EQ(rec.reports[i].start_ms, c.start[i]) << c.before << " " << i;
            EXPECT_EQ(rec.reports[i].end_ms, c.end[i]) << c.before << " " << i;
        }
    }
    /* Without online windows the count of missing frames runs down for the
     * whole uptime: it stops instead of wrapping. */
    Cfg offline("");
    Ssl2 o(ysp_ssl2_new(&offline.c));
    ASSERT_NE(o, nullptr);
    const int window = o->cfg->online_frame;
    // Puts the missing count at INT_MAX - 2. Two of the five frames bring it to INT_MAX, and the
    // other three must leave it there.
    o->online_cnt = window - INT_MAX + 2;
    feed_noise(o.get(), rng, 5);
    EXPECT_EQ(window - o->online_cnt, INT_MAX);
}

// Without online windows an end mark fills extp and returns the queued frames, but it calls no
// callback and leaves the sums in place.
TEST(Ssl2, EndMarkWithoutOnlinePicksAndKeepsEverything)
{
    Cfg cfg("", "use_gccspec=0; use_dsspec=1;");
    Ssl2 s(ysp_ssl2_new(&cfg.c));
    ASSERT_NE(s, nullptr);
    Recorder rec;
    rec.attach(s.get());
    std::mt19937 rng(7);
    feed_noise(s.get(), rng, 6);
    EXPECT_EQ(s->msg_queue.length, 2); // the oldest of three went back after scoring
    EXPECT_EQ(s->nframe, 5u); // the first frame only fills the queue
    ysp_ssl2_feed_fft2(s.get(), nullptr, 1);
    EXPECT_TRUE(rec.reports.empty());
    EXPECT_EQ(s->msg_queue.length, 0);
    ASSERT_EQ(s->nextp, 3);
    // Finds the highest sum independently of the estimator's peak picking; the first listed
    // direction must be that global maximum.
    int best = 0;
    for (int g = 1; g < s->ngrid; ++g)
        if (s->grid[g].nspecsum > s->grid[best].nspecsum)
            best = g;
    EXPECT_EQ(s->extp[0].theta, s->grid[best].theta);
    EXPECT_EQ(s->extp[0].nspecsum, s->grid[best].nspecsum);
    EXPECT_FALSE(sums_clear(s.get()));

    // A second end mark over the same sums picks the same list.
    const std::vector<ysp_ssl_extp_t> first(s->extp, s->extp + s->nextp);
    ysp_ssl2_feed_fft2(s.get(), nullptr, 1);
    ASSERT_EQ(s->nextp, 3);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(s->extp[i].theta, first[i].theta);
        EXPECT_EQ(s->extp[i].nspecsum, first[i].nspecsum);
    }
    EXPECT_TRUE(rec.reports.empty());

    // After the queue was given back the path starts over: one frame waits.
    const uint64_t before = s->nframe;
    feed_noise(s.get(), rng, 1);
    EXPECT_EQ(s->nframe, before);
}

TEST(Ssl2, CovariancePathMatchesDoubleOracle)
{
    Cfg cfg("lt=1; lf=6;", "use_gccspec=0; use_dsspec=1;");
    Ssl2 s(ysp_ssl2_new(&cfg.c));
    ASSERT_NE(s, nullptr);
    std::mt19937 rng(3);
    std::vector<std::vector<cf>> frames;
    std::vector<std::vector<double>> got;
    // Takes a snapshot of the running sums after every frame, covering the three queue states: one
    // frame with nothing scored, a partly filled window, and a full one.
    for (int f = 0; f < 3; ++f) {
        frames.push_back(noise_frame(rng, s->nbin, s->nmic));
        Frame fr(frames.back().data(), s->nbin, s->nmic);
        ysp_ssl2_feed_fft2(s.get(), fr.p(), 0);
        got.emplace_back();
        for (int g = 0; g < s->ngrid; ++g)
            got.back().push_back(s->grid[g].nspecsum);
    }
    // These settings have to match the configuration above. The end bin 159 is exclusive, so bins
    // 1 .. 158 are summed.
    const auto want = ssltest::smoothed_ds_sums(frames, s->nbin, s->nmic, ssltest::kMic4, 16000,
                                                340.0f, 1, 6, 1, 159);
    // Guards the indexing below, as the oracle returns fewer rows when its output is short.
    ASSERT_EQ(want.size(), 3u);
    for (int f = 0; f < 3; ++f)
        for (int g = 0; g < 360; ++g)
            ASSERT_NEAR(got[f][g], want[f][g], 1e-4 * std::fabs(want[f][g]) + 1e-9)
                << "after frame " << f << " theta " << g;
}

TEST(Ssl2, ChannelMajorFeedEqualsBinMajor)
{
    Cfg cfg("", "use_gccspec=0; use_mvdrspec=1;");
    Ssl2 a(ysp_ssl2_new(&cfg.c)), b(ysp_ssl2_new(&cfg.c));
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    std::mt19937 rng(9);
    for (int f = 0; f < 4; ++f) {
        std::vector<cf> v = noise_frame(rng, a->nbin, a->nmic);
        Frame bm(v.data(), a->nbin, a->nmic);
        // Transposes the same spectra: with 161 bins and 4 microphones, bin 2 of microphone 1
        // moves from v[9] to t[163]. Both estimators thus see identical values, so the sums are
        // compared exactly, without a tolerance.
        std::vector<cf> t((size_t)a->nbin * a->nmic);
        for (int k = 0; k < a->nbin; ++k)
            for (int m = 0; m < a->nmic; ++m)
                t[(size_t)m * a->nbin + k] = v[(size_t)k * a->nmic + m];
        Frame cm(t.data(), a->nmic, a->nbin);
        ysp_ssl2_feed_fft2(a.get(), bm.p(), 0);
        ysp_ssl2_feed_fft(b.get(), cm.p(), 0);
    }
    for (int g = 0; g < a->ngrid; ++g)
        ASSERT_EQ(a->grid[g].nspecsum, b->grid[g].nspecsum) << g;
}

TEST(Ssl2, ZeroSpectraRetryTheInversionWithLoading)
{
    Cfg cfg("", "use_gccspec=0; use_mvdrspec=1;");
    Ssl2 s(ysp_ssl2_new(&cfg.c));
    ASSERT_NE(s, nullptr);
    std::vector<cf> zero((size_t)s->nbin * s->nmic);
    // Of three frames two are scored, over bins 1 .. 158, which gives the factor 2 * 158 below and
    // a sum of 790000 at every grid point.
    for (int f = 0; f < 3; ++f) {
        Frame fr(zero.data(), s->nbin, s->nmic);
        ysp_ssl2_feed_fft2(s.get(), fr.p(), 0);
    }
    // Loaded R = 0.01 I: a^H R^-1 a = 400, the beam power 1/400 against a
    // covariance power left at 0, so each bin gives 1/400 * 1e6.
    for (int g = 0; g < s->ngrid; ++g) {
        ASSERT_TRUE(std::isfinite(s->grid[g].nspecsum));
        ASSERT_NEAR(s->grid[g].nspecsum, 2 * 158 * 2500.0, 2 * 158 * 2500.0 * 1e-4) << g;
    }
    // The loading of the retry stays visible on the diagonal of the stored covariance.
    EXPECT_NEAR(s->cov[0].a, 0.01f, 1e-9);
}

// Runs the same simulated source through five spectrum kinds. The pair-based kinds list all six
// pairs of the four microphones.
TEST(Ssl2, PlaneWaveIsFoundWithinOneStep)
{
    const struct {
        const char *aspec;
    } kinds[] = {
        {""},
        {"use_gccspec=0; use_mvdrspec=1;"},
        {"use_gccspec=0; use_dsspec=1;"},
        {"use_gccspec=0; use_gccspec2=1; pairs_mic={ p=[0,1]; q=[0,2]; r=[0,3]; s=[1,2]; t=[1,3]; u=[2,3]; };"},
        {"use_gccspec=0; use_mvdrspec2=1; pairs_mic={ p=[0,1]; q=[0,2]; r=[0,3]; s=[1,2]; t=[1,3]; u=[2,3]; };"},
    };
    // One source direction per kind, two directions over the table.
    const double sources[] = {70, 213};
    for (size_t i = 0; i < sizeof(kinds) / sizeof(kinds[0]); ++i) {
        const auto &k = kinds[i];
        // Alternates by table position: kinds 0, 2 and 4 get 70 degrees, kinds 1 and 3 get 213.
        const double theta = sources[i % 2];
        Cfg cfg("", k.aspec);
        Ssl2 s(ysp_ssl2_new(&cfg.c));
        ASSERT_NE(s, nullptr) << k.aspec;
        ysp_test::Scene scene;
        for (auto &m : ssltest::kMic4)
            scene.mics.push_back({m[0], m[1], m[2]});
        // Has to equal the configured wins, since the frames must have the bin count the estimator
        // expects.
        scene.wins = 320;
        scene.sources = {{theta, 0, 1.0}};
        scene.diffuse_power = 0.01;
        scene.sensor_power = 0.001;
        scene.seed = 21;
        const int nframes = 40;
        const ysp_test::Frames fr = ysp_test::make_frames(scene, nframes);
        for (int f = 0; f < nframes; ++f) {
            Frame x(fr.bin_major(f), fr.nbin, fr.nmic);
            ysp_ssl2_feed_fft2(s.get(), x.p(), 0);
        }
        ysp_ssl2_feed_fft2(s.get(), nullptr, 1);
        ASSERT_GE(s->nextp, 1) << k.aspec;
        int d = std::abs(s->extp[0].theta - (int)theta);
        // Azimuth wraps, so a difference of 358 degrees really means 2.
        d = d > 180 ? 360 - d : d;
        EXPECT_LE(d, cfg.c.theta_step) << k.aspec << " source " << theta << " found "
                                       << s->extp[0].theta;
    }
}

TEST(Ssl2, QueuedMessagesAreFreedAndFramesAllocateNothing)
{
    Cfg cfg("lt=2;", "use_gccspec=0; use_dsspec=1;");
    std::mt19937 rng(11);
    {
        Ssl2 s(ysp_ssl2_new(&cfg.c));
        ASSERT_NE(s, nullptr);
        // Three frames stay below the five-frame window of lt = 2, so none has been returned to
        // the pool when the estimator is deleted at the end of this scope.
        feed_noise(s.get(), rng, 3);
        EXPECT_EQ(s->msg_queue.length, 3); // deleted with frames held
    }
    if (!alloc_count_works())
        GTEST_SKIP() << "allocations are not counted here";
    // 50 frames: the plain path completes its window; the covariance path
    // scored only 49 of them, and its end mark reports those.
    for (const char *aspec : {"", "use_gccspec=0; use_dsspec=1;"}) {
        Cfg c2("use_online=1;", aspec);
        Ssl2 s(ysp_ssl2_new(&c2.c));
        ASSERT_NE(s, nullptr);
        int calls = 0;
        // Counts through a plain int, because a Recorder would allocate while storing a report and
        // spoil the measurement.
        ysp_ssl2_set_notify(s.get(), &calls, [](void *u, ysp_ssl_extp_t *, int, int, int) {
            ++*static_cast<int *>(u);
        });
        // Built once and fed repeatedly, since making a frame allocates.
        std::vector<cf> v = noise_frame(rng, s->nbin, s->nmic);
        Frame fr(v.data(), s->nbin, s->nmic);
        // Warm-up: ten frames let the queue reach its working size before the count is taken. The
        // 40 further frames and the end mark, with the report they produce, must then allocate
        // nothing.
        for (int f = 0; f < 10; ++f)
            ysp_ssl2_feed_fft2(s.get(), fr.p(), 0);
        const long before = alloc_count();
        for (int f = 0; f < 40; ++f)
            ysp_ssl2_feed_fft2(s.get(), fr.p(), 0);
        ysp_ssl2_feed_fft2(s.get(), nullptr, 1);
        EXPECT_EQ(alloc_count(), before) << aspec;
        EXPECT_EQ(calls, 1) << aspec;
    }
}

} // namespace

} // namespace ssl2_test
