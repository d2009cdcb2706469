/*
 * Checks the mask-based direction scorers from configuration text to the final peak. Cfg loads the
 * text, create and started build the object and steer its grid, and steer_row reads back the
 * vectors its estimator scores with, so expected values can be recomputed in double or with numpy.
 * The configuration selects at most one of four estimators, and need_cov and need_inv tell the
 * caller whether it must supply covariances and an inverse. The tests cover geometry parsing,
 * selection, refusals, steering, weights and single scores, then locate a simulated talker.
 */
#include "ysp/ssl/maskaspec.h"

#include "ysp/core/complex_solver.h"

#include "tests/support/cfg_tree.h"
#include "tests/support/py_oracle.h"
#include "tests/support/scene.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace maskaspec_test {

using ysp_test::cdouble;

namespace
{

/* A "maskaspec" configuration loaded from text, cleaned with the object. */
struct Cfg {
    // Members are destroyed after the destructor body has run, so the tree still exists while the
    // configuration is cleaned. A copied Cfg would clean the same pointers twice, so it is passed
    // by reference.
    ysptest::CfgTree tree;
    ysp_maskaspec_cfg_t c;
    // Both stay at -1 when the section is not found, so a test that compares them with 0 fails
    // instead of reading a default as success.
    int local = -1, update = -1;

    /* section: a path of sub-section names from the root, '.' between. */
    explicit Cfg(const std::string &text, const std::string &section = "maskaspec") : tree(text)
    {
        ysp_maskaspec_cfg_init(&c);
        ysp_local_cfg_t *s = tree.root;
        // Takes one name per pass and stops at the first that is not found. For "ssl.maskaspec"
        // the first pass covers characters 0 to 2. The second starts at 4 and finds no further
        // dot, so end becomes the size, 13. Then at is 14 and the loop ends.
        for (size_t at = 0; s && at <= section.size();) {
            const size_t end = std::min(section.find('.', at), section.size());
            s = ysp_local_cfg_find_lc(s, section.data() + at, (int)(end - at));
            at = end + 1;
        }
        EXPECT_NE(s, nullptr) << text;
        if (!s) return;
        // The section is read first and the result checked second, because update compares the
        // microphone lists that update_local filled.
        local = ysp_maskaspec_cfg_update_local(&c, s);
        update = ysp_maskaspec_cfg_update(&c);
    }
    ~Cfg() { ysp_maskaspec_cfg_clean(&c); }
};

struct Deleter {
    void operator()(ysp_maskaspec_t *p) const { ysp_maskaspec_delete(p); }
};
using Obj = std::unique_ptr<ysp_maskaspec_t, Deleter>;

// The heights differ, so elevation changes the delays in a way a flat array could not show.
// kCircle below is flat, with a radius of 0.05.
const char *kTetra =
    "mic={m0=[0.01,-0.02,0]; m1=[0.05,0,0.01]; m2=[0,0.04,-0.02]; m3=[-0.03,-0.01,0.03];}";
const char *kCircle = "mic={m0=[0.05,0,0]; m1=[0,0.05,0]; m2=[-0.05,0,0]; m3=[0,-0.05,0];}";

// Copies the positions into vectors that compare by value. With n = 0 the pointer is not read, so
// a null list gives an empty result.
std::vector<std::vector<float>> rows(float **r, int n)
{
    std::vector<std::vector<float>> out;
    for (int i = 0; i < n; ++i)
        out.push_back({r[i][0], r[i][1], r[i][2]});
    return out;
}

// Geometry, rate and speed come from the loaded configuration, so the reference describes the
// array the object was created with. 129 bins give a frame of 256 points.
ysp_test::Scene scene_of(const ysp_maskaspec_cfg_t &c, int nbin)
{
    ysp_test::Scene s;
    for (int m = 0; m < c.nmic; ++m)
        s.mics.push_back({c.mic[m][0], c.mic[m][1], c.mic[m][2]});
    s.rate = c.rate;
    s.wins = 2 * (nbin - 1);
    s.speed = c.speed;
    return s;
}

using Mat = std::vector<ysp_complex_t>;

/* B B^H of a random nmic x rank B: Hermitian positive semi-definite. */
Mat random_psd(int n, int rank, std::mt19937 &rng)
{
    // A rank below n makes the matrix singular, as the covariance of fewer sources than
    // microphones would be. A seeded generator makes the matrices repeatable.
    std::normal_distribution<float> g;
    std::vector<cdouble> b(n * rank);
    for (auto &v : b)
        v = {g(rng), g(rng)};
    Mat m(n * n);
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) {
            cdouble s = 0;
            for (int r = 0; r < rank; ++r)
                s += b[i * rank + r] * std::conj(b[j * rank + r]);
            // A Hermitian matrix has a real diagonal, so its imaginary part is written as exactly
            // zero instead of being left to rounding.
            m[i * n + j] = {(float)s.real(), i == j ? 0.0f : (float)s.imag()};
        }
    return m;
}

std::vector<cdouble> to_d(const ysp_complex_t *v, int n)
{
    std::vector<cdouble> d;
    for (int i = 0; i < n; ++i)
        d.push_back({v[i].a, v[i].b});
    return d;
}

// Computes v^H X v. With a Hermitian X the result is real, so the imaginary part dropped here is
// only rounding. For an identity matrix and a vector of unit norm it gives 1.
double quad(const Mat &X, const std::vector<cdouble> &v)
{
    const int n = (int)v.size();
    cdouble s = 0;
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j)
            s += std::conj(v[i]) * cdouble(X[i * n + j].a, X[i * n + j].b) * v[j];
    return s.real();
}

/* The four estimators' flags. */
const char *const kEstimators[] = {"", "use_maskmvdr=1;", "use_maskds=0; use_maskzds=1;",
                                   "use_maskds=0; use_maskgcc=1;"};

// Returns an empty pointer when creation is refused. Callers declare the Cfg before the object, so
// the object is deleted before its configuration is cleaned.
Obj create(const Cfg &cfg, int nbin, int ngrid)
{
    return Obj(ysp_maskaspec_new(const_cast<ysp_maskaspec_cfg_t *>(&cfg.c), nbin, ngrid));
}

/* Grid point g started at azimuth g * step. */
Obj started(const Cfg &cfg, int nbin, int ngrid, float step)
{
    // EXPECT is used because ASSERT cannot appear in a function that returns a value. The loop
    // tests o itself so that a failed creation does not lead to start calls on null.
    Obj o = create(cfg, nbin, ngrid);
    EXPECT_NE(o, nullptr);
    for (int g = 0; o && g < ngrid; ++g)
        EXPECT_EQ(ysp_maskaspec_start(o.get(), g, step * g, 0), 0);
    return o;
}

// For maskzds the row holds the solved weights and not plain steering, since those are what its
// scores use. An object without an estimator must not be passed, because the last return assumes
// maskzdsspec is set.
ysp_complex_t *steer_row(ysp_maskaspec_t *o, int g, int k)
{
    if (o->maskmvdrspec) return o->maskmvdrspec->steer[g][k];
    if (o->maskdsspec) return o->maskdsspec->steer[g][k];
    if (o->maskgccspec) return o->maskgccspec->steer[g][k];
    return o->maskzdsspec->w[g][k];
}

} // namespace

TEST(MaskAspecCfg, Defaults)
{
    const Cfg cfg("maskaspec={}");
    EXPECT_EQ(cfg.c.rate, 16000);
    EXPECT_EQ(cfg.c.speed, 340.0f);
    EXPECT_EQ(cfg.c.nmic, 0);
    EXPECT_EQ(cfg.c.mic, nullptr);
    EXPECT_EQ(cfg.c.mic2, nullptr);
    EXPECT_EQ(cfg.c.th_step, 5.0f);
    EXPECT_EQ(cfg.c.ls_eye, 0.5f);
    EXPECT_EQ(cfg.c.use_maskds, 1u);
    EXPECT_EQ(cfg.c.use_maskmvdr + cfg.c.use_maskgcc + cfg.c.use_maskzds + cfg.c.use_line +
                  cfg.c.use_mic2,
              0u);
}

TEST(MaskAspecCfg, GeometryTable)
{
    using R = std::vector<std::vector<float>>;
    struct Case {
        const char *what;
        std::string text;
        const char *section;
        R mic, mic2;
        // The expected return of the final check: -1 when both lists are present with different
        // lengths, otherwise 0. Reading the section is expected to succeed in every case.
        int update;
    };
    const R four = {{0, 0, 0}, {0.05f, 0, 0}, {0, 0.05f, 0}, {0, 0, 0.05f}};
    const std::string four_text = "[0,0,0]; b=[0.05,0,0]; c=[0,0.05,0]; d=[0,0,0.05];";
    const std::string mic4 = "mic={a=" + four_text + "}";
    // An entry counts as a microphone only if it is a list of exactly three numbers; shorter or
    // longer lists, scalars and sub-sections are skipped. mic may come from an enclosing section,
    // and mic2 may sit beside mic or inside it. With use_mic2 the main list is filled from mic_2
    // alone, so it stays empty if mic_2 is absent, even when mic is given.
    const Case cases[] = {
        {"only triples",
         "maskaspec={mic={a=[1,2]; b=[0.5,0,-1]; c=[1,2,3,4]; d=7; e={x=1;}; f=[0,2.5,3];}}",
         "maskaspec", R{{0.5f, 0, -1}, {0, 2.5f, 3}}, R{}, 0},
        {"mic in an ancestor", "mic={a=[1,2,3];} ssl={maskaspec={}}", "ssl.maskaspec", R{{1, 2, 3}},
         R{}, 0},
        {"mic2 beside mic",
         "maskaspec={" + mic4 + " mic2={a=[1,1,1]; b=[2,2,2]; c=[3,3,3]; d=[4,4,4];}}", "maskaspec",
         four, R{{1, 1, 1}, {2, 2, 2}, {3, 3, 3}, {4, 4, 4}}, 0},
        {"mic2 inside mic", "maskaspec={mic={a=[1,0,0]; mic2={a=[2,0,0];};}}", "maskaspec",
         R{{1, 0, 0}}, R{{2, 0, 0}}, 0},
        {"mic2 of 3 beside mic of 4",
         "maskaspec={" + mic4 + " mic2={a=[1,1,1]; b=[2,2,2]; c=[3,3,3];}}", "maskaspec", four,
         R{{1, 1, 1}, {2, 2, 2}, {3, 3, 3}}, -1},
        {"mic2 of 5 beside mic of 4",
         "maskaspec={" + mic4 + " mic2={a=[1,1,1]; b=[2,2,2]; c=[3,3,3]; d=[4,4,4]; e=[5,5,5];}}",
         "maskaspec", four, R{{1, 1, 1}, {2, 2, 2}, {3, 3, 3}, {4, 4, 4}, {5, 5, 5}}, -1},
        {"an empty mic section", "maskaspec={mic={}}", "maskaspec", R{}, R{}, 0},
        {"mic2 without mic is not read", "maskaspec={mic2={a=[1,1,1];}}", "maskaspec", R{}, R{}, 0},
        {"use_mic2 reads mic_2 only",
         "maskaspec={use_mic2=1; " + mic4 + " mic2={a=[1,1,1];} mic_2={a=[7,8,9]; b=[1,2];}}",
         "maskaspec", R{{7, 8, 9}}, R{}, 0},
        {"use_mic2 from an ancestor without mic_2", "use_mic2=1; x={maskaspec={" + mic4 + "}}",
         "x.maskaspec", R{}, R{}, 0},
    };
    for (const Case &c : cases) {
        // Capturing starts before the configuration is built, because the constructor is where the
        // message about unequal lengths is printed.
        testing::internal::CaptureStdout();
        const Cfg cfg(c.text, c.section);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(cfg.local, 0) << c.what;
        EXPECT_EQ(cfg.update, c.update) << c.what;
        // A message must appear exactly when the check fails: silence goes with 0 and output with
        // -1.
        EXPECT_EQ(out.empty(), c.update == 0) << c.what << ": " << out;
        EXPECT_EQ(rows(cfg.c.mic, cfg.c.nmic), c.mic) << c.what;
        // A second list of the wrong length is still kept after the failed check, so the return
        // value has to be looked at and not just the pointer.
        EXPECT_EQ(rows(cfg.c.mic2, cfg.c.nmic2), c.mic2) << c.what;
        EXPECT_EQ(cfg.c.mic2 != nullptr, !c.mic2.empty()) << c.what;
    }
}

TEST(MaskAspecCfg, KeysComeFromAncestors)
{
    // The keys are spread over three levels, and the innermost section ends up with all of them.
    const Cfg cfg("rate=8000; use_line=1; speed=343.5; maskssl={th_step=10; "
                  "maskaspec={ls_eye=0.25; use_maskgcc=1;}}",
                  "maskssl.maskaspec");
    EXPECT_EQ(cfg.c.rate, 8000);
    EXPECT_EQ(cfg.c.use_line, 1u);
    EXPECT_EQ(cfg.c.speed, 343.5f);
    EXPECT_EQ(cfg.c.th_step, 10.0f);
    EXPECT_EQ(cfg.c.ls_eye, 0.25f);
    EXPECT_EQ(cfg.c.use_maskgcc, 1u);
    // Only 1 switches these flags on. The value 2 turns off use_maskds, which is on by default,
    // and the word true leaves use_line at 0.
    const Cfg two("maskaspec={use_maskds=2; use_line=true;}");
    EXPECT_EQ(two.c.use_maskds, 0u);
    EXPECT_EQ(two.c.use_line, 0u);
}

TEST(MaskAspec, SelectionTable)
{
    enum { none, mvdr, ds, zds, gcc };
    struct Case {
        const char *flags;
        int kind, need_cov, need_inv;
    };
    // The order of preference is maskmvdr, maskds, maskzds, maskgcc. Since maskds is on by
    // default, setting use_maskzds or use_maskgcc alone changes nothing until use_maskds is 0.
    // Every estimator but maskgcc needs covariances, and only maskmvdr needs the inverse.
    const Case cases[] = {
        {"", ds, 1, 0},
        {"use_maskzds=1;", ds, 1, 0},
        {"use_maskgcc=1;", ds, 1, 0},
        {"use_maskds=0; use_maskzds=1;", zds, 1, 0},
        {"use_maskds=0; use_maskzds=1; use_maskgcc=1;", zds, 1, 0},
        {"use_maskds=0; use_maskgcc=1;", gcc, 0, 0},
        {"use_maskmvdr=1;", mvdr, 1, 1},
        {"use_maskmvdr=1; use_maskds=0; use_maskzds=1; use_maskgcc=1;", mvdr, 1, 1},
        {"use_maskds=0;", none, 0, 0},
        {"use_maskds=2;", none, 0, 0},
    };
    for (const Case &c : cases) {
        const Cfg cfg(std::string("maskaspec={") + kTetra + c.flags + "}");
        const Obj o = create(cfg, 65, 8);
        ASSERT_NE(o, nullptr) << c.flags;
        EXPECT_EQ(o->nbin, 65);
        // At most one of the four pointers is set. steer_row depends on that to find the estimator
        // in use.
        EXPECT_EQ(o->maskmvdrspec != nullptr, c.kind == mvdr) << c.flags;
        EXPECT_EQ(o->maskdsspec != nullptr, c.kind == ds) << c.flags;
        EXPECT_EQ(o->maskzdsspec != nullptr, c.kind == zds) << c.flags;
        EXPECT_EQ(o->maskgccspec != nullptr, c.kind == gcc) << c.flags;
        EXPECT_EQ((int)o->need_cov, c.need_cov) << c.flags;
        EXPECT_EQ((int)o->need_inv, c.need_inv) << c.flags;
    }
}

TEST(MaskAspec, WithoutEstimatorNothingHappens)
{
    // No microphones are given and creation still succeeds, because the geometry is needed only
    // once an estimator is built. The same empty geometry is refused below, where maskds is on.
    const Cfg cfg("maskaspec={use_maskds=0;}");
    const Obj o = create(cfg, 65, 4);
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(ysp_maskaspec_start(o.get(), 0, 10, 0), 0);
    EXPECT_EQ(ysp_maskaspec_start2(o.get(), 0, 10, 0), 0);
    EXPECT_EQ(ysp_maskaspec_flush_spec_k(o.get(), nullptr, nullptr, nullptr, nullptr, 3, 0, 1.0f),
              0.0f);
    // The array form leaves the output as it was and does not clear it, while the single form
    // returns 0. A caller that sums the array has to fill it beforehand.
    float out[4] = {7, 7, 7, 7};
    ysp_maskaspec_flush_spec_k2(o.get(), nullptr, nullptr, nullptr, nullptr, 3, 4, out, 1.0f);
    EXPECT_EQ(out[3], 7.0f);
    EXPECT_EQ(ysp_maskaspec_reset(o.get()), 0);
}

TEST(MaskAspec, CreationRefusals)
{
    struct Case {
        const char *what;
        std::string text;
        int nbin, ngrid;
    };
    // maskzds needs a scan step that is at least 1 once cut to an integer, which rules out 0.5,
    // negative values and nan. The other cases are refused with the default estimator.
    const Case cases[] = {
        {"maskzds th_step 0.5",
         std::string("maskaspec={use_maskds=0; use_maskzds=1; th_step=0.5;") + kTetra + "}", 65, 4},
        {"maskzds th_step -3",
         std::string("maskaspec={use_maskds=0; use_maskzds=1; th_step=-3;") + kTetra + "}", 65, 4},
        {"maskzds th_step nan",
         std::string("maskaspec={use_maskds=0; use_maskzds=1; th_step=nan;") + kTetra + "}", 65, 4},
        {"no microphones", "maskaspec={}", 65, 4},
        {"one bin", std::string("maskaspec={") + kTetra + "}", 1, 4},
        {"negative grid", std::string("maskaspec={") + kTetra + "}", 65, -1},
    };
    for (const Case &c : cases) {
        const Cfg cfg(c.text);
        testing::internal::CaptureStdout();
        EXPECT_EQ(ysp_maskaspec_new(const_cast<ysp_maskaspec_cfg_t *>(&cfg.c), c.nbin, c.ngrid),
                  nullptr)
            << c.what;
        const std::string out = testing::internal::GetCapturedStdout();
        // rfind with position 0 can match only at the start, so the message has to begin with this
        // name.
        EXPECT_EQ(out.rfind("ysp_maskaspec_new:", 0), 0u) << c.what << ": " << out;
    }
    /* th_step only matters to maskzds; 1.9 counts as 1. */
    const Cfg ds(std::string("maskaspec={th_step=0.5;") + kTetra + "}");
    EXPECT_NE(create(ds, 65, 4), nullptr);
    const Cfg zds(std::string("maskaspec={use_maskds=0; use_maskzds=1; th_step=1.9;") + kTetra +
                  "}");
    EXPECT_NE(create(zds, 9, 1), nullptr);
}

/* Steering of the three plain estimators against e^(+j omega tau)/sqrt(nmic)
 * in double, every bin 0 .. nbin-1 included; start2 uses "mic2". */
TEST(MaskAspec, SteeringMatchesTheDoubleFormula)
{
    const int nbin = 257;
    for (const char *flags : {"", "use_maskmvdr=1;", "use_maskds=0; use_maskgcc=1;"}) {
        const Cfg cfg(std::string("maskaspec={rate=16000; speed=343; ") + flags + kTetra +
                      " mic2={a=[0.1,0,0]; b=[0,0.1,0]; c=[0,0,0.1]; d=[-0.02,0.03,0.04];}}");
        ASSERT_EQ(cfg.update, 0);
        // Four grid points are started with the first geometry and the fifth with the second, so
        // one object holds both kinds of steering.
        const Obj o = create(cfg, nbin, 5);
        ASSERT_NE(o, nullptr);
        const float dirs[][2] = {{0, 0}, {37, 0}, {200, 25}, {300, -40}};
        for (int g = 0; g < 4; ++g)
            ASSERT_EQ(ysp_maskaspec_start(o.get(), g, dirs[g][0], dirs[g][1]), 0);
        ASSERT_EQ(ysp_maskaspec_start2(o.get(), 4, 123, 10), 0);
        ysp_test::Scene s = scene_of(cfg.c, nbin);
        // The copy keeps rate, frame size and speed and replaces only the positions, which must
        // equal the mic2 rows in the text above.
        ysp_test::Scene s2 = s;
        s2.mics = {{0.1, 0, 0}, {0, 0.1, 0}, {0, 0, 0.1}, {-0.02, 0.03, 0.04}};
        double worst = 0;
        for (int g = 0; g < 5; ++g) {
            for (int k = 0; k < nbin; ++k) {
                const auto want =
                    g < 4 ? ysp_test::steering(s, dirs[g][0], dirs[g][1], ysp_test::bin_omega(s, k))
                          : ysp_test::steering(s2, 123, 10, ysp_test::bin_omega(s2, k));
                const ysp_complex_t *a = steer_row(o.get(), g, k);
                // Halving divides by sqrt(4), the normalisation for four microphones.
                for (int m = 0; m < 4; ++m)
                    worst = std::max(worst, std::abs(cdouble(a[m].a, a[m].b) - want[m] / 2.0));
            }
        }
        EXPECT_LT(worst, 1e-6) << flags;
        // Valid grid indices run from 0 to 4 here, so the first index past the end and a negative
        // one are both refused.
        EXPECT_EQ(ysp_maskaspec_start(o.get(), 5, 0, 0), -1);
        EXPECT_EQ(ysp_maskaspec_start(o.get(), -1, 0, 0), -1);
    }
    /* No second geometry: start2 refuses. */
    const Cfg cfg(std::string("maskaspec={") + kTetra + "}");
    const Obj o = create(cfg, nbin, 1);
    testing::internal::CaptureStdout();
    EXPECT_EQ(ysp_maskaspec_start2(o.get(), 0, 0, 0), -1);
    EXPECT_NE(testing::internal::GetCapturedStdout(), "");
}

TEST(MaskAspecZds, ScanTablesAndCounts)
{
    const int nbin = 129;
    for (int use_line : {0, 1}) {
        const Cfg cfg(std::string("maskaspec={use_maskds=0; use_maskzds=1; ls_eye=0.5; use_line=") +
                      std::to_string(use_line) + ";" + kTetra + "}");
        const Obj o = create(cfg, nbin, 2);
        ASSERT_NE(o, nullptr);
        const ysp_maskzdsspec_t *z = o->maskzdsspec;
        // max_scan is the last valid index and not a count: the tables hold 360 azimuths on the
        // circle or 181 on the half, one per degree.
        EXPECT_EQ(z->max_scan, use_line ? 180 : 359);
        /* Azimuth 0 takes sin 0 and cos 1 exactly. */
        for (int m = 0; m < 4; ++m)
            EXPECT_EQ(z->scan_tau[0][m], cfg.c.mic[m][0] * (1.0f / 340.0f));
        const ysp_test::Scene s = scene_of(cfg.c, nbin);
        double worst = 0;
        for (int t = 0; t <= z->max_scan; t += 7)
            for (int k = 0; k < nbin; ++k) {
                const auto want = ysp_test::steering(s, t, 0, ysp_test::bin_omega(s, k));
                for (int m = 0; m < 4; ++m)
                    worst = std::max(worst, std::abs(cdouble(z->scan_steer[t][k][m].a,
                                                             z->scan_steer[t][k][m].b) -
                                                     want[m] / 2.0));
            }
        EXPECT_LT(worst, 1e-6);
        /* Every scan vector has unit norm, so the scan matrix's trace
         * counts the scan directions: 72 on the circle, 37 on the half. */
        ASSERT_EQ(ysp_maskaspec_start(o.get(), 0, 90, 0), 0);
        double trace = 0;
        for (int i = 0; i < 4; ++i)
            trace += z->mat[i * 4 + i].a;
        // ls_eye was added to each of the four diagonal elements, so 4 * 0.5 = 2 is taken off
        // first. With the default step of 5 the circle visits 0, 5 ... 355, which is 72
        // directions, and the half visits 0 ... 180, which is 37.
        EXPECT_NEAR(trace - 4 * 0.5, use_line ? 37 : 72, 1e-4);
        /* An azimuth off the scan circle is refused. */
        testing::internal::CaptureStdout();
        EXPECT_EQ(ysp_maskaspec_start(o.get(), 1, use_line ? 181.0f : 360.0f, 0), -1);
        EXPECT_EQ(ysp_maskaspec_start(o.get(), 1, -1.0f, 0), -1);
        testing::internal::GetCapturedStdout();
    }
}

/* The superdirective weights solve (sum of scan c c^H + ls_eye I) v = target. */
TEST(MaskAspecZds, WeightsMatchNumpySolve)
{
    const int nbin = 65;
    // The step of 7.6 is cut to 7, so the matrix is summed over 0, 7 ... 357, which is 52
    // directions. The reference loop below has to use the same step.
    const Cfg cfg(std::string("maskaspec={use_maskds=0; use_maskzds=1; ls_eye=0.3; th_step=7.6;") +
                  kTetra + "}");
    const Obj o = create(cfg, nbin, 3);
    ASSERT_NE(o, nullptr);
    // Azimuths are cut to whole degrees, so 45.9 uses scan row 45. The elevation of 55 passed to
    // start has no influence on the weights.
    const float thetas[] = {0, 45.9f, 359};
    for (int g = 0; g < 3; ++g)
        ASSERT_EQ(ysp_maskaspec_start(o.get(), g, thetas[g], 55), 0);
    const ysp_maskzdsspec_t *z = o->maskzdsspec;
    for (int k : {0, nbin - 1})
        for (int m = 0; m < 4; ++m)
            EXPECT_EQ(z->w[1][k][m].a == 0 && z->w[1][k][m].b == 0, true);

    /* Flattened per-bin scan tables and targets for numpy. */
    std::vector<double> scan, target, got;
    // The values are laid out by bin, then direction, then microphone, with the real part before
    // the imaginary one. Each bin adds 3 * 4 * 2 = 24 target values, the divisor the script uses
    // to recover the number of bins.
    for (int k = 1; k < nbin - 1; ++k) {
        for (int t = 0; t <= 359; t += 7)
            for (int m = 0; m < 4; ++m) {
                scan.push_back(z->scan_steer[t][k][m].a);
                scan.push_back(z->scan_steer[t][k][m].b);
            }
        for (int g = 0; g < 3; ++g)
            for (int m = 0; m < 4; ++m) {
                const int t = (int)thetas[g];
                target.push_back(z->scan_steer[t][k][m].a);
                target.push_back(z->scan_steer[t][k][m].b);
                got.push_back(z->w[g][k][m].a);
                got.push_back(z->w[g][k][m].b);
            }
    }
    // The scan vectors are rows of C, so C.T @ C.conj() is the sum of c c^H; with the conjugate on
    // the other factor it would be the conjugate matrix. The three targets are solved together as
    // columns, then turned back into rows so that the output order matches got.
    const std::vector<double> want =
        py_oracle("nb = len(a[1]) // 24\n"
                  "C = (a[0][0::2] + 1j*a[0][1::2]).reshape(nb, -1, 4)\n"
                  "T = (a[1][0::2] + 1j*a[1][1::2]).reshape(nb, 3, 4)\n"
                  "res = []\n"
                  "for k in range(nb):\n"
                  "    R = C[k].T @ C[k].conj() + 0.3*np.eye(4)\n"
                  "    V = np.linalg.solve(R, T[k].T).T\n"
                  "    res.append(np.stack([V.real, V.imag], -1))\n"
                  "out = np.array(res)\n",
                  {scan, target});
    ASSERT_EQ(want.size(), got.size());
    // Eight doubles make one weight vector of four complex values. The error is taken relative to
    // the whole vector, so an element close to zero does not dominate.
    for (size_t i = 0; i < got.size(); i += 8) {
        double err = 0, norm = 0;
        for (size_t j = i; j < i + 8; ++j) {
            err += (got[j] - want[j]) * (got[j] - want[j]);
            norm += want[j] * want[j];
        }
        EXPECT_LT(std::sqrt(err / norm), 1e-4) << "at " << i;
    }

    /* start2 gives what start gives; reset zeroes only the weights. */
    ASSERT_EQ(ysp_maskaspec_start2(o.get(), 2, 45.9f, -20), 0);
    // Grid points 1 and 2 were started with elevations 55 and -20 and still have to agree byte for
    // byte, since maskzds ignores elevation. start2 works here without a mic2 list, unlike in the
    // plain estimators.
    for (int k = 0; k < nbin; ++k)
        EXPECT_EQ(std::memcmp(z->w[1][k], z->w[2][k], 4 * sizeof(ysp_complex_t)), 0);
    // Taken by value before the reset, so the comparison afterwards does not read the same memory
    // twice.
    const ysp_complex_t kept = z->scan_steer[100][9][2];
    ysp_maskaspec_reset(o.get());
    EXPECT_EQ(z->w[1][9][2].a, 0.0f);
    EXPECT_EQ(z->scan_steer[100][9][2].a, kept.a);
    EXPECT_EQ(z->scan_steer[100][9][2].b, kept.b);
}

/* Scores on random Hermitian positive semi-definite matrices against the
 * formulas in double, with the object's own steering. */
TEST(MaskAspec, ScoresMatchDoubleOracle)
{
    const int nbin = 33, ngrid = 6;
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> unit(0, 1);
    for (const char *flags : kEstimators) {
        const Cfg cfg(std::string("maskaspec={") + flags + kCircle + "}");
        const Obj o = started(cfg, nbin, ngrid, 60.0f);
        ASSERT_NE(o, nullptr);
        const bool gcc = o->maskgccspec != nullptr, mvdr = o->maskmvdrspec != nullptr;
        for (int trial = 0; trial < 12; ++trial) {
            // k stays between 1 and nbin - 2. The first and last bins have zero weights in maskzds
            // and are tested separately below.
            const int k = 1 + trial % (nbin - 2);
            // S runs through ranks 1 to 4, while N has full rank so that the noise term does not
            // vanish.
            const Mat S = random_psd(4, 1 + trial % 4, rng), N = random_psd(4, 4, rng);
            std::vector<ysp_complex_t> x(4);
            for (auto &v : x)
                v = {unit(rng) - 0.5f, unit(rng) - 0.5f};
            const float w = 0.1f + unit(rng);
            float k2[ngrid];
            ysp_maskaspec_flush_spec_k2(o.get(), x.data(), S.data(), N.data(), N.data(), k, ngrid,
                                        k2, w);
            for (int g = 0; g < ngrid; ++g) {
                const float got = ysp_maskaspec_flush_spec_k(o.get(), x.data(), S.data(), N.data(),
                                                             N.data(), k, g, w);
                // The single and the array form must return identical bits, so both have to round
                // in the same way.
                EXPECT_EQ(std::memcmp(&got, &k2[g], sizeof got), 0) << flags;
                const auto a = to_d(steer_row(o.get(), g, k), 4);
                double want;
                // The maskgcc score needs the spectrum alone: the magnitude of a^H x divided by
                // the norm of x, times the weight. S and N do not enter.
                if (gcc) {
                    cdouble c = 0;
                    double e = 0;
                    for (int m = 0; m < 4; ++m) {
                        c += std::conj(a[m]) * cdouble(x[m].a, x[m].b);
                        e += std::norm(cdouble(x[m].a, x[m].b));
                    }
                    want = w * std::abs(c) / std::sqrt(e);
                } else if (mvdr) {
                    /* N stands in for the inverse of the noise covariance. */
                    std::vector<cdouble> u(4);
                    double d = 0;
                    for (int i = 0; i < 4; ++i) {
                        for (int j = 0; j < 4; ++j)
                            u[i] += cdouble(N[i * 4 + j].a, N[i * 4 + j].b) * a[j];
                        d += (std::conj(a[i]) * u[i]).real();
                    }
                    // Dividing by d = a^H N a gives the weights unit gain in the steered
                    // direction. The noise they let through is then 1 / d, so the noise covariance
                    // itself is not needed. With d = 4 and ps = 0.75 the score is 0.75 / (0.25 +
                    // 0.75) = 0.75 times w.
                    for (auto &v : u)
                        v /= d;
                    const double ps = quad(S, u);
                    want = w * ps / (1 / d + ps);
                } else {
                    // The speech share of the output power, times the weight: ps = 3, pn = 1 and w
                    // = 0.5 give 0.375. Neither power can be negative for these matrices, which
                    // keeps the score between 0 and w.
                    const double ps = quad(S, a), pn = quad(N, a);
                    want = w * ps / (ps + pn);
                    EXPECT_GE(got, 0.0f);
                    EXPECT_LE(got, w);
                }
                // The tolerance is relative, with a floor of 1e-7 for expected values that are
                // close to zero.
                EXPECT_NEAR(got, want, 1e-4 * std::max(1e-3, std::fabs(want)))
                    << flags << " g " << g;
                // The weight is a plain factor, and doubling a float only changes its exponent, so
                // the result must be exactly twice as large.
                const float twice = ysp_maskaspec_flush_spec_k(o.get(), x.data(), S.data(),
                                                               N.data(), N.data(), k, g, 2 * w);
                EXPECT_EQ(twice, 2 * got) << flags;
            }
        }
        /* S = 0 scores 0; a zero spectrum is 0/0. */
        const Mat zero(16, ysp_complex_t{0, 0}), N = random_psd(4, 4, rng);
        const std::vector<ysp_complex_t> silent(4, ysp_complex_t{0, 0});
        const float s0 = ysp_maskaspec_flush_spec_k(o.get(), silent.data(), zero.data(), N.data(),
                                                    N.data(), 5, 1, 1);
        if (gcc)
            EXPECT_TRUE(std::isnan(s0));
        else
            EXPECT_EQ(s0, 0.0f) << flags;
        // The weights of the first and last bins are zero, so both powers are zero and the ratio
        // is 0/0. A caller that sums over a band has to leave these bins out, or the whole sum
        // becomes nan.
        if (o->maskzdsspec) {
            const Mat S = random_psd(4, 2, rng);
            EXPECT_TRUE(std::isnan(ysp_maskaspec_flush_spec_k(o.get(), nullptr, S.data(), N.data(),
                                                              nullptr, 0, 1, 1)));
            EXPECT_TRUE(std::isnan(ysp_maskaspec_flush_spec_k(o.get(), nullptr, S.data(), N.data(),
                                                              nullptr, nbin - 1, 1, 1)));
        }
        /* n beyond the grid stops at the grid. */
        float out[ngrid + 2];
        // The two extra slots show whether a count above the grid size writes past the last grid
        // point.
        out[ngrid] = out[ngrid + 1] = 9;
        ysp_maskaspec_flush_spec_k2(o.get(), silent.data(), zero.data(), N.data(), N.data(), 5,
                                    ngrid + 2, out, 1);
        EXPECT_EQ(out[ngrid], 9.0f);
    }
}

/* A talker at 70 degrees in diffuse noise: each estimator's scores, summed
 * over a band, peak within one grid step of the talker. */
TEST(MaskAspec, PlaneWavePeaksAtTheTalker)
{
    const int nbin = 129, nframes = 60, ngrid = 360;
    for (const char *flags : kEstimators) {
        const Cfg cfg(std::string("maskaspec={") + flags + kCircle + "}");
        // One grid point per degree, so a grid index can be read directly as an azimuth.
        const Obj o = started(cfg, nbin, ngrid, 1.0f);
        ASSERT_NE(o, nullptr);

        ysp_test::Scene s = scene_of(cfg.c, nbin);
        s.sources = {{70, 0, 1.0, 0.5}};
        s.diffuse_power = 0.3;
        s.sensor_power = 0.01;
        s.seed = 11;
        const ysp_test::Frames fr = ysp_test::make_frames(s, nframes);
        // k1 is not included, so bins 8 to 63 are summed. At 62.5 Hz per bin that is 500 to 3937.5
        // Hz.
        const int k0 = 8, k1 = 64; /* 1 to 8 kHz at 16 kHz and 256 points */
        std::vector<double> sum(ngrid, 0.0);
        std::vector<float> out(ngrid);
        // n is both the number of microphones and the power to which the mask is raised. A change
        // for one of these uses would also alter the other.
        const int n = 4;
        // Estimators that need covariances are scored once per bin, after averaging over all
        // frames. The other branch scores every frame from its spectrum and lets the sum do the
        // averaging.
        if (o->need_cov) {
            for (int k = k0; k < k1; ++k) {
                Mat S(16, ysp_complex_t{0, 0}), N(16, ysp_complex_t{0, 0});
                double ws = 0, wn = 0;
                std::vector<cdouble> cs(16), cn(16);
                for (int f = 0; f < nframes; ++f) {
                    const double m = fr.mask_at(f, k);
                    // The fourth power pushes uncertain cells down in both averages: a mask of 0.9
                    // weighs 0.6561 for speech and 0.0001 for noise, while 0.5 weighs 0.0625 for
                    // each.
                    const double a = std::pow(m, n), b = std::pow(1 - m, n);
                    const ysp_test::cfloat *x = fr.at(f, k);
                    for (int i = 0; i < n; ++i)
                        for (int j = 0; j < n; ++j) {
                            const cdouble p = cdouble(x[i]) * std::conj(cdouble(x[j]));
                            cs[i * n + j] += a * p;
                            cn[i * n + j] += b * p;
                        }
                    ws += a;
                    wn += b;
                }
                for (int i = 0; i < 16; ++i) {
                    // Dividing by the summed weights turns each sum into a weighted mean, so S and
                    // N are on comparable scales even when one class has far more frames.
                    S[i] = {(float)(cs[i].real() / ws), (float)(cs[i].imag() / ws)};
                    N[i] = {(float)(cn[i].real() / wn), (float)(cn[i].imag() / wn)};
                }
                // Stays all zero when the estimator does not need an inverse. It is still passed,
                // so the scoring call is the same for every covariance estimator.
                Mat inv(16);
                if (o->need_inv) {
                    double work[2 * 16 * 2];
                    // A return of 0 means the inversion succeeded. The test stops otherwise, as
                    // the scores would have no valid inverse to work with.
                    ASSERT_EQ(ysp_complex_invx4(N.data(), work, 4, inv.data(), 1), 0);
                }
                ysp_maskaspec_flush_spec_k2(o.get(), nullptr, S.data(), N.data(), inv.data(), k,
                                            ngrid, out.data(), 1.0f);
                for (int g = 0; g < ngrid; ++g)
                    sum[g] += out[g];
            }
        } else {
            for (int f = 0; f < nframes; ++f)
                for (int k = k0; k < k1; ++k) {
                    std::vector<ysp_complex_t> x(n);
                    for (int m = 0; m < n; ++m)
                        x[m] = {fr.at(f, k)[m].real(), fr.at(f, k)[m].imag()};
                    // Here the mask acts as the weight of the score, so frames dominated by noise
                    // add little to the sum. The covariance arguments are null because this
                    // estimator does not need them.
                    ysp_maskaspec_flush_spec_k2(o.get(), x.data(), nullptr, nullptr, nullptr, k,
                                                ngrid, out.data(),
                                                (float)std::pow(fr.mask_at(f, k), n));
                    for (int g = 0; g < ngrid; ++g)
                        sum[g] += out[g];
                }
        }
        const int best = (int)(std::max_element(sum.begin(), sum.end()) - sum.begin());
        // A plain difference is enough, as 70 is far from the point where the azimuth wraps. A
        // talker near 0 would need the difference taken around the circle.
        EXPECT_LE(std::abs(best - 70), 1) << flags << " peak at " << best;
    }
}

} // namespace maskaspec_test
