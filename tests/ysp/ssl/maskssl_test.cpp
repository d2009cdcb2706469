/*
 * Exercises a mask-weighted direction finder from configuration text to reported directions. A
 * text is parsed into a Cfg, create() builds the localiser from it, feed() passes synthetic frames
 * and end() passes a bare end flag; the results are read from the object's fields or from the
 * Reports recorder that its callback fills. The tests share one generated scene with a talker at a
 * known azimuth, so a test that changes masks works on a copy. Exact comparisons check that two
 * ways of feeding agree, while tolerances apply to the talker's direction and to the
 * double-precision oracle.
 */
#include "ysp/ssl/maskssl.h"

#include "tests/support/alloc_count.h"
#include "tests/support/cfg_tree.h"
#include "tests/support/scene.h"
#include "tests/ysp/ssl/maskwin_oracle.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace maskssl_test {

namespace
{

// Four microphones at radius 0.05, a quarter turn apart. These positions have to agree with the
// ones in scene_def(), because the localiser steers by this text while the frames are generated
// from the scene.
const char *kCircle = "mic={m0=[0.05,0,0]; m1=[0,0.05,0]; m2=[-0.05,0,0]; m3=[0,-0.05,0];}";

const char *const kDs = "";
const char *const kMvdr = "use_maskmvdr=1;";
// Clears use_maskds explicitly, as the GCC text does, while the MVDR text sets its own switch and
// leaves use_maskds alone.
const char *const kZds = "use_maskds=0; use_maskzds=1;";
const char *const kGcc = "use_maskds=0; use_maskgcc=1;";

/* A "maskssl" section with its "maskaspec" on the 4-microphone circle. */
std::string text(const std::string &keys, const std::string &aspec = kDs,
                 const std::string &mic = kCircle)
{
    // Only spaces are put between the fragments, so each one has to bring its own closing
    // semicolon.
    return "maskssl={" + keys + " maskaspec={" + aspec + " " + mic + "}}";
}

/* A configuration loaded from text, cleaned with the object. */
struct Cfg {
    ysptest::CfgTree tree;
    ysp_maskssl_cfg_t c;
    // Both results stay at -1 when the section is missing, so a test that expects 0 fails instead
    // of reading an update that never ran.
    int local = -1, update = -1;

    explicit Cfg(const std::string &t) : tree(t)
    {
        // Runs before the early return below, because the destructor cleans c on every path and
        // needs it initialised.
        ysp_maskssl_cfg_init(&c);
        ysp_local_cfg_t *s = tree.section("maskssl");
        EXPECT_NE(s, nullptr) << t;
        if (!s) return;
        // Reads the keys first; the update after it derives values such as online_frame from what
        // was read.
        local = ysp_maskssl_cfg_update_local(&c, s);
        update = ysp_maskssl_cfg_update(&c);
    }
    // The destructor body runs before the members are destroyed, so c is cleaned while the tree it
    // was loaded from still exists.
    ~Cfg() { ysp_maskssl_cfg_clean(&c); }
    // A copy would hold the same struct contents and clean them a second time.
    Cfg(const Cfg &) = delete;
    Cfg &operator=(const Cfg &) = delete;
};

struct Deleter {
    void operator()(ysp_maskssl_t *p) const { ysp_maskssl_delete(p); }
};
using Obj = std::unique_ptr<ysp_maskssl_t, Deleter>;

Obj create(Cfg &cfg)
{
    // A refusal is recorded as a failure but the null pointer is still returned, so a test that
    // goes on to dereference the object has to assert on it first.
    Obj o(ysp_maskssl_new(&cfg.c));
    EXPECT_NE(o, nullptr);
    return o;
}

struct Report {
    std::vector<ysp_ssl_extp_t> list;
    int start_ms, end_ms;
    std::vector<float> grid; /* the grid sums at the call */
};

/* Records every report, with the grid sums it was picked from. */
struct Reports {
    ysp_maskssl_t *obj = nullptr;
    std::vector<Report> got;

    void attach(ysp_maskssl_t *o)
    {
        obj = o;
        // The recorder's own address becomes the callback's user pointer, so a Reports must stay
        // where it is, and outlive the feeding, once it is attached.
        ysp_maskssl_set_notify(o, this, cb);
    }
    static void cb(void *user, ysp_ssl_extp_t *list, int n, int start_ms, int end_ms)
    {
        auto *self = (Reports *)user;
        // Copies the n picks during the call, because the object's picks and grid sums are back at
        // zero once a windowed report has returned. With n at 0 the list is simply empty, which is
        // how a report without a direction shows up.
        Report r{std::vector<ysp_ssl_extp_t>(list, list + n), start_ms, end_ms, {}};
        for (int g = 0; g < self->obj->ngrid; ++g)
            r.grid.push_back(self->obj->grid[g].nspecsum);
        self->got.push_back(r);
    }
};

/* A localiser with its configuration and a recorder of its reports. */
struct Loc {
    // Members are built in this order and destroyed in reverse, so the object is deleted before
    // its configuration is cleaned.
    Cfg cfg;
    Obj o;
    Reports r;

    explicit Loc(const std::string &keys, const std::string &aspec = kDs)
        : cfg(text(keys, aspec)), o(create(cfg))
    {
        if (o) r.attach(o.get());
    }
    ysp_maskssl_t *get() const { return o.get(); }
};

/* Frames in both layouts as row-pointer arrays. */
struct Spectra {
    int nmic = 0, nbin = 0, nframes = 0;
    // bm keeps the microphones of one bin together, cm the bins of one microphone. With 161 bins
    // and 4 microphones, bin 10 of frame 3 starts at (3 * 161 + 10) * 4 = 1972 in bm, and
    // microphone 2 of frame 3 starts at (3 * 4 + 2) * 161 = 2254 in cm.
    std::vector<ysp_complex_t> bm, cm;
    std::vector<float> mask;
    std::vector<ysp_complex_t *> bm_rows, cm_rows;

    explicit Spectra(const ysp_test::Frames &f)
        : nmic(f.nmic), nbin(f.nbin), nframes(f.nframes), bm(f.mix.size()), cm(f.mix_cm.size()),
          mask(f.mask)
    {
        // A byte copy, which needs the generated samples to have the size and layout of
        // ysp_complex_t.
        memcpy(bm.data(), f.mix.data(), sizeof(ysp_complex_t) * bm.size());
        memcpy(cm.data(), f.mix_cm.data(), sizeof(ysp_complex_t) * cm.size());
        link();
    }
    // The row pointers are left out of the copy and rebuilt by link(); copied as they are, they
    // would point into the other object's samples. Assignment is deleted for the same reason.
    Spectra(const Spectra &o)
        : nmic(o.nmic), nbin(o.nbin), nframes(o.nframes), bm(o.bm), cm(o.cm), mask(o.mask)
    {
        link();
    }
    Spectra &operator=(const Spectra &) = delete;
    // Appends to the row arrays, so it runs once per object, after bm and cm have their final
    // size; resizing either later would leave the rows dangling.
    void link()
    {
        for (int i = 0; i < nframes; ++i) {
            for (int k = 0; k < nbin; ++k)
                bm_rows.push_back(&bm[((size_t)i * nbin + k) * nmic]);
            for (int m = 0; m < nmic; ++m)
                cm_rows.push_back(&cm[((size_t)i * nmic + m) * nbin]);
        }
    }
    ysp_complex_t **bin_major(int i) { return &bm_rows[(size_t)i * nbin]; }
    ysp_complex_t **channel_major(int i) { return &cm_rows[(size_t)i * nmic]; }
    float *mask_at(int i) { return &mask[(size_t)i * nbin]; }
    const ysp_complex_t *at(int i, int k) const { return &bm[((size_t)i * nbin + k) * nmic]; }
};

// Both the azimuth the scene is generated with and the one the direction checks expect, so
// changing it moves the two together.
const double kSource = 137;

/* A talker at kSource degrees in diffuse and sensor noise, heard by the
 * 4-microphone circle at wins 320. */
ysp_test::Scene scene_def()
{
    ysp_test::Scene sc;
    sc.mics = {{0.05, 0, 0}, {0, 0.05, 0}, {-0.05, 0, 0}, {0, -0.05, 0}};
    sc.wins = 320;
    ysp_test::Source src;
    src.theta = kSource;
    src.presence = 0.6;
    sc.sources = {src};
    sc.diffuse_power = 0.3;
    sc.sensor_power = 0.01;
    // A fixed seed, so that runs work on the same frames and the tight direction limits stay
    // repeatable.
    sc.seed = 7;
    return sc;
}

/* Its frames with their ideal masks. */
Spectra &scene()
{
    // Built on the first call and shared by the tests after that. It is handed out non-const
    // because the feed functions take non-const pointers; a test that edits masks must copy it
    // first, or later tests would see the edit.
    static Spectra s(ysp_test::make_frames(scene_def(), 240));
    return s;
}

void feed(ysp_maskssl_t *o, Spectra &s, int from, int n, int is_end = 0, bool channel = false)
{
    // The end flag goes with each frame of the range, so callers that set it pass n = 1.
    for (int i = from; i < from + n; ++i) {
        if (channel)
            ysp_maskssl_feed_fft2(o, s.channel_major(i), s.mask_at(i), is_end);
        else
            ysp_maskssl_feed_fft(o, s.bin_major(i), s.mask_at(i), is_end);
    }
}

void end(ysp_maskssl_t *o)
{
    // An end flag without a spectrum closes or evaluates the window and leaves the frame count
    // alone: 30 frames followed by this call are reported as 0 to 300 ms.
    ysp_maskssl_feed_fft(o, nullptr, nullptr, 1);
}

std::vector<float> grid_sums(const ysp_maskssl_t *o)
{
    std::vector<float> v;
    for (int g = 0; g < o->ngrid; ++g)
        v.push_back(o->grid[g].nspecsum);
    return v;
}

void expect_same(const ysp_ssl_extp_t *a, int na, const ysp_ssl_extp_t *b, int nb,
                 const std::string &what)
{
    // Guards the indexing below when the counts differ. A fatal assertion leaves only this helper,
    // and the calling test carries on.
    ASSERT_EQ(na, nb) << what;
    for (int i = 0; i < na; ++i) {
        EXPECT_EQ(a[i].theta, b[i].theta) << what << " pick " << i;
        EXPECT_EQ(a[i].phi, b[i].phi) << what << " pick " << i;
        EXPECT_EQ(a[i].nspecsum, b[i].nspecsum) << what << " pick " << i;
    }
}

int azimuth_error(int theta, double want)
{
    // Takes the shorter way round the circle: 359 against 1 differs by 358, and 360 - 358 gives 2.
    const int d = std::abs(theta - (int)std::lround(want)) % 360;
    return std::min(d, 360 - d);
}

/* The reports cover these spans, each with the talker as its first pick
 * within tol degrees. */
void expect_spans(const Reports &r, const std::vector<std::pair<int, int>> &spans, int tol)
{
    ASSERT_EQ(r.got.size(), spans.size());
    for (size_t i = 0; i < spans.size(); ++i) {
        EXPECT_EQ(r.got[i].start_ms, spans[i].first) << i;
        EXPECT_EQ(r.got[i].end_ms, spans[i].second) << i;
        ASSERT_FALSE(r.got[i].list.empty()) << i;
        EXPECT_LE(azimuth_error(r.got[i].list[0].theta, kSource), tol) << r.got[i].list[0].theta;
    }
}

} // namespace

TEST(MaskSslCfg, DefaultsAndDerivedValues)
{
    struct Case {
        std::string keys;
        int ns, ne, online_frame;
        unsigned use_line, use_online;
    };
    // The expected values follow a bin width of rate / wins and a hop of half a window, both
    // rounded down. For wins 512 at 16000 Hz a bin is 31.25 Hz, so 300 Hz gives 9 and 3400 Hz
    // gives 108, and a hop is 16 ms, so 320 ms is 20 frames. At 8000 Hz with wins 320 a hop is 20
    // ms and 333 ms becomes 16 frames; 5 ms at the default 10 ms hop becomes 0. Band edges outside
    // the spectrum end up at 1 and 159.
    const Case cases[] = {
        {"", 1, 159, 50, 0, 0},
        {"wins=512; specsum_fs=300; specsum_fe=3400; online_tms=320;", 9, 108, 20, 0, 0},
        {"specsum_fe=9000; specsum_fs=-100;", 1, 159, 50, 0, 0},
        {"specsum_fs=50.5; specsum_fe=7999;", 1, 159, 50, 0, 0},
        {"rate=8000; online_tms=333;", 1, 159, 16, 0, 0},
        {"online_tms=5;", 1, 159, 0, 0, 0},
        {"use_line=1; use_online=2;", 1, 159, 50, 1, 0},
        {"use_line=0; use_online=1;", 1, 159, 50, 0, 1},
    };
    for (const Case &c : cases) {
        const Cfg cfg(text(c.keys));
        EXPECT_EQ(cfg.local, 0) << c.keys;
        EXPECT_EQ(cfg.update, 0) << c.keys;
        EXPECT_EQ(cfg.c.specsum_ns, c.ns) << c.keys;
        EXPECT_EQ(cfg.c.specsum_ne, c.ne) << c.keys;
        EXPECT_EQ(cfg.c.online_frame, c.online_frame) << c.keys;
        EXPECT_EQ(cfg.c.use_line, c.use_line) << c.keys;
        EXPECT_EQ(cfg.c.use_online, c.use_online) << c.keys;
    }
    const Cfg d(text(""));
    EXPECT_EQ(d.c.wins, 320);
    EXPECT_EQ(d.c.rate, 16000);
    EXPECT_EQ(d.c.theta_step, 1);
    EXPECT_EQ(d.c.phi_step, 1);
    EXPECT_EQ(d.c.max_theta, 359);
    EXPECT_EQ(d.c.max_phi, 0);
    EXPECT_EQ(d.c.max_extp, 3);
    EXPECT_EQ(d.c.min_thetasub, 30);
    EXPECT_EQ(d.c.specsum_thresh, 0.0f);
    EXPECT_EQ(d.c.online_tms, 500);
    EXPECT_EQ(d.c.maskaspec.nmic, 4);
    EXPECT_EQ(d.c.maskaspec.use_maskds, 1u);
}

TEST(MaskSslCfg, ScorerSectionFromAncestorsAndItsUpdateFirst)
{
    const Cfg up(std::string("maskaspec={use_maskmvdr=1; ") + kCircle + "} maskssl={}");
    EXPECT_EQ(up.update, 0);
    EXPECT_EQ(up.c.maskaspec.use_maskmvdr, 1u);
    EXPECT_EQ(up.c.maskaspec.nmic, 4);

    testing::internal::CaptureStdout();
    // The mic2 section stands beside the circle and makes the scorer's update fail. online_frame
    // then stays 0 instead of the default 50, which shows that nothing is derived after that
    // failure.
    const Cfg bad(text("", std::string("mic2={a=[1,1,1];}")));
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(bad.update, -1);
    EXPECT_EQ(bad.c.online_frame, 0) << "derived values follow the scorer's update";
}

TEST(MaskSslNew, RefusesWithOneDiagnostic)
{
    std::string mic65 = "mic={";
    for (int m = 0; m < 65; ++m)
        mic65 += "m" + std::to_string(m) + "=[" + std::to_string(0.001 * m) + ",0,0]; ";
    mic65 += "}";
    using Tweak = std::function<void(ysp_maskssl_cfg_t &)>;
    struct Case {
        const char *what;
        std::string text;
        // Changes the struct after the update, for values the update itself would not produce from
        // keys: it limits a band end of 9000 Hz to bin 159, for instance, so 162 can only be set
        // directly.
        Tweak tweak;
    };
    const Case cases[] = {
        {"65 microphones", text("", kDs, mic65), nullptr},
        {"theta_step 0", text("theta_step=0;"), nullptr},
        {"phi_step 0", text("phi_step=0;"), nullptr},
        {"no azimuth rows", text("max_theta=-1;"), nullptr},
        {"rows without points", text("max_phi=-1;"), nullptr},
        {"a single azimuth", text("max_theta=0;"), nullptr},
        {"a single azimuth on a line", text("max_theta=0; use_line=1;"), nullptr},
        {"negative max_extp", text("max_extp=-1;"), nullptr},
        {"rate below 1000", text("rate=500;"), nullptr},
        {"maskzds beyond 359", text("max_theta=400; theta_step=10;", kZds), nullptr},
        {"maskzds half circle", text("", std::string(kZds) + " use_line=1;"), nullptr},
        {"band end past the spectrum", text(""), [](ysp_maskssl_cfg_t &c) { c.specsum_ne = 162; }},
        {"negative band start", text(""), [](ysp_maskssl_cfg_t &c) { c.specsum_ns = -1; }},
        {"negative online window", text("use_online=1;"),
         [](ysp_maskssl_cfg_t &c) { c.online_frame = -1; }},
    };
    for (const Case &c : cases) {
        Cfg cfg(c.text);
        // The text has to pass the update, so that the refusal checked below comes from
        // ysp_maskssl_new alone.
        ASSERT_EQ(cfg.update, 0) << c.what;
        if (c.tweak) c.tweak(cfg.c);
        testing::internal::CaptureStdout();
        EXPECT_EQ(ysp_maskssl_new(&cfg.c), nullptr) << c.what;
        const std::string out = testing::internal::GetCapturedStdout();
        // Each refusal prints exactly one line, counted by its newline.
        EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << c.what << ": " << out;
    }
    /* Accepted neighbours of the refusals. */
    const Case fine[] = {
        {"64 microphones", text("", kDs, mic65.substr(0, mic65.rfind("m64=")) + "}"), nullptr},
        {"two azimuths", text("max_theta=1;"), nullptr},
        {"maskzds on a half circle", text("max_theta=180;", std::string(kZds) + " use_line=1;"),
         nullptr},
        {"an empty band", text(""), [](ysp_maskssl_cfg_t &c) { c.specsum_ns = 400; }},
        {"band end at nbin", text(""), [](ysp_maskssl_cfg_t &c) { c.specsum_ne = 161; }},
        {"negative window off line", text(""), [](ysp_maskssl_cfg_t &c) { c.online_frame = -1; }},
    };
    // These sit just inside the limits: 64 microphones by cutting the text before m64, a band end
    // equal to the 161 bins, and a half circle ending at 180. A band start of 400 lies past the
    // band end and makes the band empty, which is accepted; a negative window is accepted while
    // use_online is off.
    for (const Case &c : fine) {
        Cfg cfg(c.text);
        if (c.tweak) c.tweak(cfg.c);
        Obj o(ysp_maskssl_new(&cfg.c));
        EXPECT_NE(o, nullptr) << c.what;
    }
}

TEST(MaskSslNew, GridAndBuffersByEstimator)
{
    struct Case {
        const char *aspec;
        bool cov, inv;
    };
    for (const Case &c : {Case{kDs, true, false}, Case{kMvdr, true, true}, Case{kZds, true, false},
                          Case{kGcc, false, false}}) {
        Cfg cfg(text("use_online=1;", c.aspec));
        Obj o = create(cfg);
        ASSERT_NE(o, nullptr);
        EXPECT_EQ(o->nmic, 4);
        EXPECT_EQ(o->nbin, 161);
        EXPECT_EQ(o->ntheta, 360);
        EXPECT_EQ(o->nphi, 1);
        EXPECT_EQ(o->ngrid, 360);
        EXPECT_EQ(o->online_cnt, 50);
        EXPECT_EQ(o->nframe, 0u);
        EXPECT_EQ(o->nextp, 0);
        EXPECT_EQ(o->notify, nullptr);
        // The delay-and-sum, MVDR and ZDS texts need the covariance sums, only MVDR also needs the
        // inverse and its work space, and GCC needs neither.
        EXPECT_EQ(o->scov != nullptr, c.cov) << c.aspec;
        EXPECT_EQ(o->ncov_wsum != nullptr, c.cov) << c.aspec;
        EXPECT_EQ(o->inv_ncov != nullptr, c.inv) << c.aspec;
        EXPECT_EQ(o->inv_work != nullptr, c.inv) << c.aspec;
        for (int g = 0; g < o->ngrid; ++g) {
            EXPECT_EQ(o->grid[g].theta, g);
            EXPECT_EQ(o->grid[g].phi, 0);
        }
    }
    Cfg cfg(text("theta_step=7; max_theta=100; max_phi=10; phi_step=4;"));
    Obj o = create(cfg);
    ASSERT_NE(o, nullptr);
    // Both ends count: 100 / 7 gives 14 steps and so 15 azimuths, 10 / 4 gives 2 steps and so 3
    // elevations. Elevation runs fastest, so index 3 * 3 + 2 is azimuth 3 * 7 = 21 and elevation 2
    // * 4 = 8.
    EXPECT_EQ(o->ntheta, 15);
    EXPECT_EQ(o->nphi, 3);
    EXPECT_EQ(o->ngrid, 45);
    EXPECT_EQ(o->grid[3 * 3 + 2].theta, 21);
    EXPECT_EQ(o->grid[3 * 3 + 2].phi, 8);
}

/* One frame's sums hold exactly what single precision gives: weights as
 * products of nmic factors, a real diagonal, a mirrored lower triangle,
 * nothing outside the band. */
TEST(MaskSsl, OneFrameSumsExactly)
{
    Cfg cfg(text("specsum_fs=500; specsum_fe=7000;"));
    Obj o = create(cfg);
    Spectra &s = scene();
    feed(o.get(), s, 3, 1);
    const int ns = cfg.c.specsum_ns, ne = cfg.c.specsum_ne, n = o->nmic;
    ASSERT_EQ(ns, 10);
    ASSERT_EQ(ne, 140);
    for (int k = 0; k < o->nbin; ++k) {
        const float m = s.mask_at(3)[k];
        const bool in = k >= ns && k < ne;
        // The product is written out factor by factor because the comparison is exact; a pow()
        // call could round differently in the last bit.
        EXPECT_EQ(o->scov_wsum[k], in ? m * m * m * m : 0.0f) << k;
        EXPECT_EQ(o->ncov_wsum[k], in ? (1 - m) * (1 - m) * (1 - m) * (1 - m) : 0.0f) << k;
        const ysp_complex_t *S = o->scov[k], *x = s.at(3, k);
        for (int i = 0; i < n; ++i) {
            EXPECT_EQ(S[i * n + i].b, 0.0f);
            const float d = x[i].a * x[i].a + x[i].b * x[i].b;
            EXPECT_EQ(S[i * n + i].a, in ? o->scov_wsum[k] * d : 0.0f) << k;
            for (int j = i + 1; j < n; ++j) {
                EXPECT_EQ(S[j * n + i].a, S[i * n + j].a);
                // Outside the band both sides are zeros, and the negated one still passes because
                // -0.0f compares equal to 0.0f.
                EXPECT_EQ(S[j * n + i].b, -S[i * n + j].b);
            }
        }
    }
}

/* The picking runs on the grid with this configuration's settings. */
TEST(MaskSsl, PickingFollowsTheConfiguration)
{
    struct Case {
        std::string keys;
        // Expected picks, highest score first. 170 is dropped for lying 10 degrees from the
        // stronger 180, while 130 survives at exactly the default distance of 30 from 100. Raising
        // min_thetasub to 40 drops 130 too, and a threshold of 8.5 drops the scores 8 and 5.
        std::vector<int> thetas;
    };
    /* Scores falling one per degree from bumps at 0 (5), 100 (9), 130 (8),
     * 170 (3) and 180 (10): on a line 0 is a maximum, on a circle it is
     * next to 180. */
    const Case cases[] = {
        {"use_line=1; max_theta=180; max_extp=5;", {180, 100, 130, 0}},
        {"max_theta=180; max_extp=5;", {180, 100, 130}},
        {"use_line=1; max_theta=180; max_extp=5; min_thetasub=40;", {180, 100, 0}},
        {"use_line=1; max_theta=180; specsum_thresh=8.5;", {180, 100}},
        {"use_line=1; max_theta=180; max_extp=0;", {}},
    };
    for (const Case &c : cases) {
        Cfg cfg(text(c.keys));
        Obj o = create(cfg);
        ASSERT_NE(o, nullptr);
        for (int g = 0; g < o->ngrid; ++g) {
            float v = -1e9f;
            for (const auto &bump :
                 {std::pair<int, float>{0, 5}, {100, 9}, {130, 8}, {170, 3}, {180, 10}})
                v = std::max(v, bump.second - (float)std::abs(o->grid[g].theta - bump.first));
            o->grid[g].nspecsum = v;
        }
        // Picks straight from the sums written above; no frame has been fed, so the result depends
        // on the grid and the settings alone.
        ysp_maskssl_flush_spec_ssl(o.get());
        std::vector<int> got;
        for (int i = 0; i < o->nextp; ++i)
            got.push_back(o->extp[i].theta);
        EXPECT_EQ(got, c.thetas) << c.keys;
    }
}

TEST(MaskSsl, WithoutOnlinePicksAppearAtTheEndFlagOnly)
{
    Loc l("");
    feed(l.get(), scene(), 0, 120);
    EXPECT_EQ(l.o->nextp, 0);
    EXPECT_EQ(l.o->nframe, 120u);
    end(l.get());
    // Without online windows the callback stays silent, and the picks are read from extp instead.
    EXPECT_TRUE(l.r.got.empty());
    ASSERT_GE(l.o->nextp, 1);
    EXPECT_LE(azimuth_error(l.o->extp[0].theta, kSource), 1) << l.o->extp[0].theta;
    for (int i = 1; i < l.o->nextp; ++i)
        EXPECT_LE(l.o->extp[i].nspecsum, l.o->extp[i - 1].nspecsum);
}

TEST(MaskSsl, OnlineWindowsReportBackToBack)
{
    Loc l("use_online=1;");
    // Stops one frame short of a window to show that nothing is reported early; the 51 frames that
    // follow complete the first window and exactly fill the second.
    feed(l.get(), scene(), 0, 49);
    EXPECT_TRUE(l.r.got.empty());
    feed(l.get(), scene(), 49, 51);
    expect_spans(l.r, {{0, 500}, {500, 1000}}, 1);
    /* Each report starts the next window from zero. */
    EXPECT_EQ(l.o->nextp, 0);
    EXPECT_EQ(l.o->online_cnt, 50);
    for (int g = 0; g < l.o->ngrid; ++g)
        ASSERT_EQ(l.o->grid[g].nspecsum, 0.0f);
    // The weights are even powers and cannot be negative, so a zero sum means that both are zero.
    for (int k = 0; k < l.o->nbin; ++k)
        ASSERT_EQ(l.o->scov_wsum[k] + l.o->ncov_wsum[k], 0.0f);
}

/* The frame count goes on past 2^24 frames (where a float stops growing)
 * and past the int range of milliseconds, where the stamps wrap. */
TEST(MaskSsl, TimeStampsKeepAdvancingOverLongUptimes)
{
    // The first start lies 20 frames below 2^24, so the count crosses it inside the first window.
    // In the second case 214748334 frames are 2147483340 ms; adding 500 passes the int maximum of
    // 2147483647 and wraps to -2147483456.
    struct Case {
        uint64_t before;
        std::vector<std::pair<int, int>> spans;
    } cases[] = {
        {16777196, {{167771960, 167772460}, {167772460, 167772960}}},
        {214748334, {{2147483340, -2147483456}, {-2147483456, -2147482956}}},
    };
    for (const Case &c : cases) {
        Loc l("use_online=1;");
        l.o->nframe = c.before;
        feed(l.get(), scene(), 0, 100);
        expect_spans(l.r, c.spans, 1);
    }
}

TEST(MaskSsl, EndFlagClosesTheWindowEarly)
{
    struct Case {
        int filled;
        bool reported;
    };
    // The limit is half of the 50-frame window, inclusive: 25 frames are reported, 24 are
    // discarded. Discarded frames still count as time, so with 24 the next window runs from 740 to
    // 1240 ms.
    for (const Case &c : {Case{30, true}, Case{25, true}, Case{24, false}, Case{20, false}}) {
        Loc l("use_online=1;");
        feed(l.get(), scene(), 0, 50 + c.filled);
        end(l.get());
        const int n = 50 + c.filled;
        /* A fresh window either way: the next report covers 50 new frames. */
        feed(l.get(), scene(), n, 50);
        std::vector<std::pair<int, int>> spans = {{0, 500}, {n * 10, (n + 50) * 10}};
        if (c.reported) spans.insert(spans.begin() + 1, {500, n * 10});
        SCOPED_TRACE(c.filled);
        expect_spans(l.r, spans, 2);
    }
}

TEST(MaskSsl, TwoEndFlagsInARowGiveNoReport)
{
    Loc l("use_online=1;");
    feed(l.get(), scene(), 0, 50);
    // The 50th frame has already closed its window, so both end flags meet an empty one.
    end(l.get());
    end(l.get());
    EXPECT_EQ(l.r.got.size(), 1u);
}

TEST(MaskSsl, FrameWithEndFlagMovesTheEndTimeOnly)
{
    for (const char *aspec : {kDs, kGcc}) {
        Cfg cfg(text("use_online=1;", aspec));
        Obj with = create(cfg), without = create(cfg);
        Reports rw, rwo;
        rw.attach(with.get());
        rwo.attach(without.get());
        feed(with.get(), scene(), 0, 30);
        feed(with.get(), scene(), 30, 1, 1);
        feed(without.get(), scene(), 0, 30);
        end(without.get());
        ASSERT_EQ(rw.got.size(), 1u);
        ASSERT_EQ(rwo.got.size(), 1u);
        // The frame that carries the flag advances the clock to 310 ms but stays out of the sums.
        // The window still holds 30 frames, and its start is 300 ms before the end, at 10 rather
        // than 0.
        EXPECT_EQ(rw.got[0].start_ms, 10);
        EXPECT_EQ(rw.got[0].end_ms, 310);
        EXPECT_EQ(rwo.got[0].start_ms, 0);
        EXPECT_EQ(rwo.got[0].end_ms, 300);
        EXPECT_EQ(rw.got[0].grid, rwo.got[0].grid) << aspec;
        expect_same(rw.got[0].list.data(), (int)rw.got[0].list.size(), rwo.got[0].list.data(),
                    (int)rwo.got[0].list.size(), aspec);
    }
}

TEST(MaskSsl, OnlineFrameZeroReportsAtEndFlags)
{
    Cfg cfg(text("use_online=1; online_tms=5;"));
    ASSERT_EQ(cfg.c.online_frame, 0);
    Obj o = create(cfg);
    Reports r;
    r.attach(o.get());
    // With a window length of 0 only end flags close a window, and one that holds no frames gives
    // no report, here or at the second flag below.
    end(o.get());
    feed(o.get(), scene(), 0, 70);
    EXPECT_TRUE(r.got.empty());
    end(o.get());
    end(o.get());
    feed(o.get(), scene(), 70, 30);
    end(o.get());
    expect_spans(r, {{0, 700}, {700, 1000}}, 2);
}

TEST(MaskSsl, DegenerateMasksReportNoDirection)
{
    for (const char *aspec : {kDs, kZds, kMvdr}) {
        // A mask of 0 leaves the speech weights at zero and a mask of 1 the noise weights, so no
        // bin can be normalised on both sides. The window is still reported, with an empty list.
        for (float m : {0.0f, 1.0f}) {
            Spectra s = scene();
            std::fill(s.mask.begin(), s.mask.end(), m);
            Loc l("use_online=1;", aspec);
            feed(l.get(), s, 0, 50);
            ASSERT_EQ(l.r.got.size(), 1u);
            EXPECT_TRUE(l.r.got[0].list.empty()) << aspec << " mask " << m;
        }
    }
}

TEST(MaskSsl, BinMaskedOneThroughoutDoesNotHideTheSource)
{
    for (const char *aspec : {kDs, kMvdr}) {
        Spectra s = scene();
        for (int i = 0; i < s.nframes; ++i)
            s.mask_at(i)[40] = 1;
        Loc l("use_online=1;", aspec);
        feed(l.get(), s, 0, 50);
        ASSERT_EQ(l.r.got.size(), 1u);
        ASSERT_FALSE(l.r.got[0].list.empty()) << aspec;
        EXPECT_LE(azimuth_error(l.r.got[0].list[0].theta, kSource), 1) << aspec;
    }
}

/* Without online windows an engine's silence flags evaluate the same window
 * again and again: each evaluation must see the raw sums of every frame. */
TEST(MaskSsl, RepeatedEndFlagsMatchOneEvaluation)
{
    for (const char *aspec : {kDs, kMvdr, kGcc}) {
        Cfg cfg(text("", aspec));
        Obj twice = create(cfg), once = create(cfg);
        feed(twice.get(), scene(), 0, 40);
        end(twice.get());
        // Saved at once, because the second evaluation overwrites nextp; it shows that the early
        // evaluation really picked from the sums.
        const int first = twice->nextp;
        feed(twice.get(), scene(), 40, 60);
        end(twice.get());
        feed(once.get(), scene(), 0, 100);
        end(once.get());
        EXPECT_GT(first, 0) << aspec;
        EXPECT_EQ(grid_sums(twice.get()), grid_sums(once.get())) << aspec;
        expect_same(twice->extp, twice->nextp, once->extp, once->nextp, aspec);
        ASSERT_GT(once->nextp, 0);
        EXPECT_LE(azimuth_error(once->extp[0].theta, kSource), 1) << aspec;
    }
}

TEST(MaskSsl, WindowGridSumsAgainstDoublePrecision)
{
    for (bool mvdr : {false, true}) {
        Cfg cfg(text("use_online=1; theta_step=5; specsum_fs=230; specsum_fe=6100;",
                     mvdr ? kMvdr : kDs));
        Obj o = create(cfg);
        Reports r;
        r.attach(o.get());
        feed(o.get(), scene(), 50, 50);
        ASSERT_EQ(r.got.size(), 1u);
        std::vector<double> azimuths;
        for (int g = 0; g < o->ngrid; ++g)
            azimuths.push_back(o->grid[g].theta);
        std::vector<const ysp_test::cfloat *> frames;
        std::vector<const float *> masks;
        for (int i = 50; i < 100; ++i) {
            // The frame's bins lie one after another in bm, so the address of bin 0 reaches all of
            // them.
            frames.push_back((const ysp_test::cfloat *)scene().at(i, 0));
            masks.push_back(scene().mask_at(i));
        }
        const std::vector<double> want =
            maskwin_oracle::cov_window(maskwin_oracle::make_steer(scene_def(), azimuths), frames,
                                       masks, cfg.c.specsum_ns, cfg.c.specsum_ne, 1, mvdr);
        for (int g = 0; g < o->ngrid; ++g)
            EXPECT_NEAR(r.got[0].grid[g], want[g], 1e-4 * std::fabs(want[g]))
                << (mvdr ? "mvdr" : "ds") << " point " << g;
    }
}

TEST(MaskSsl, EveryEstimatorFindsTheTalkerInEitherLayout)
{
    for (const char *aspec : {kDs, kMvdr, kZds, kGcc}) {
        Cfg cfg(text("", aspec));
        Obj bm = create(cfg), cm = create(cfg);
        feed(bm.get(), scene(), 0, 50);
        feed(cm.get(), scene(), 0, 50, 0, true);
        // GCC has no covariance sums to compare, so for it only the grid sums and picks below are
        // checked.
        if (bm->scov) {
            for (int k = 0; k < bm->nbin; ++k) {
                ASSERT_EQ(bm->scov_wsum[k], cm->scov_wsum[k]);
                ASSERT_EQ(bm->ncov_wsum[k], cm->ncov_wsum[k]);
                // Compares the bytes of the whole 4 by 4 matrix, which is stricter than comparing
                // floats: even the sign of a zero has to agree between the layouts.
                ASSERT_EQ(memcmp(bm->scov[k], cm->scov[k], sizeof(ysp_complex_t) * 16), 0);
                ASSERT_EQ(memcmp(bm->ncov[k], cm->ncov[k], sizeof(ysp_complex_t) * 16), 0);
            }
        }
        end(bm.get());
        end(cm.get());
        EXPECT_EQ(grid_sums(bm.get()), grid_sums(cm.get())) << aspec;
        ASSERT_GT(bm->nextp, 0) << aspec;
        EXPECT_LE(azimuth_error(bm->extp[0].theta, kSource), cfg.c.theta_step)
            << aspec << " " << bm->extp[0].theta;
    }
}

TEST(MaskSsl, ResetMidWindowStartsAfresh)
{
    Cfg cfg(text("use_online=1;", kMvdr));
    Obj o = create(cfg), fresh = create(cfg);
    Reports r, rf;
    r.attach(o.get());
    rf.attach(fresh.get());
    feed(o.get(), scene(), 0, 30);
    ysp_maskssl_reset(o.get());
    EXPECT_EQ(o->nframe, 0u);
    EXPECT_EQ(o->online_cnt, 50);
    // Feeds frames other than those before the reset, so anything left over from the first 30
    // would make the sums differ from the fresh object's.
    feed(o.get(), scene(), 100, 50);
    feed(fresh.get(), scene(), 100, 50);
    ASSERT_EQ(r.got.size(), 1u) << "the reset keeps the callback";
    ASSERT_EQ(rf.got.size(), 1u);
    EXPECT_EQ(r.got[0].start_ms, 0);
    EXPECT_EQ(r.got[0].end_ms, 500);
    EXPECT_EQ(r.got[0].grid, rf.got[0].grid);
    expect_same(r.got[0].list.data(), (int)r.got[0].list.size(), rf.got[0].list.data(),
                (int)rf.got[0].list.size(), "reset");
}

TEST(MaskSsl, DeleteWithAWindowOpen)
{
    for (const char *aspec : {kDs, kMvdr, kGcc}) {
        Cfg cfg(text("use_online=1;", aspec));
        // Held as a raw pointer because the return value of the delete is checked, which the Obj
        // deleter discards.
        ysp_maskssl_t *o = ysp_maskssl_new(&cfg.c);
        ASSERT_NE(o, nullptr);
        feed(o, scene(), 0, 10);
        EXPECT_EQ(ysp_maskssl_delete(o), 0);
    }
    EXPECT_EQ(ysp_maskssl_delete(nullptr), 0);
}

TEST(MaskSsl, FeedingAllocatesNothing)
{
    // The check means nothing where allocations cannot be counted, so the test is skipped there.
    if (!alloc_count_works()) GTEST_SKIP();
    scene(); /* made once, before counting */
    for (const char *aspec : {kDs, kMvdr, kGcc}) {
        for (const char *mode : {"use_online=1;", ""}) {
            Cfg cfg(text(std::string(mode) + " theta_step=10;", aspec));
            Obj o = create(cfg);
            int calls = 0;
            // Only counts its calls. The Reports recorder would not do here, as its vectors
            // allocate inside the callback.
            ysp_maskssl_set_notify(o.get(), &calls,
                                   [](void *u, ysp_ssl_extp_t *, int, int, int) { ++*(int *)u; });
            // Read after the object is built, so that only allocations made while feeding count.
            const long before = alloc_count();
            feed(o.get(), scene(), 0, 20);
            feed(o.get(), scene(), 20, 20, 0, true);
            ysp_maskssl_feed_fft(o.get(), nullptr, nullptr, 0);
            end(o.get());
            feed(o.get(), scene(), 40, 1, 1);
            EXPECT_EQ(alloc_count(), before) << aspec << mode;
            // Forty frames are at least half a window, so the end flag gives one report; the
            // flagged frame after it meets an empty window and gives none. Without online windows
            // the callback is not called.
            EXPECT_EQ(calls, *mode ? 1 : 0) << aspec << mode;
        }
    }
}

} // namespace maskssl_test
