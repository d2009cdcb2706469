/*
 * Exercises the estimator dispatcher from configuration text to scores. Text is parsed into a
 * configuration, from which ysp_aspec_new fills at most one estimator slot; ysp_aspec_start then
 * sets a steering direction per grid point before the flush calls score a bin. The tests follow
 * that path through defaults and inherited keys, the order in which kinds are picked, refused
 * sizes and pair indices, and scores equal to direct calls on the chosen estimator. The
 * configuration is referenced, not copied, so it must outlive the estimator. Errors are reported
 * on stdout, so refusals are checked by capturing it.
 */
#include "ysp/ssl/aspec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/cfg_tree.h"
#include "ysp/ssl/gccspec.h"
#include "ysp/ssl/gccspec2.h"

namespace aspec_test {

namespace {

/* An "aspec" configuration loaded from text inside an enclosing section. */
struct Cfg {
    ysp_aspec_cfg_t c{};
    int ret = -1;
    // Wraps the text so that aspec sits inside loc, which lets keys in outer act as inherited
    // ones: rate=8000 outside and rate=48000 inside form loc={ rate=8000; aspec={ rate=48000; };
    // };. ret ends up nonzero if either load step fails, and the second step runs only after the
    // first returns 0.
    explicit Cfg(const std::string &outer, const std::string &inner = "")
    {
        ysp_aspec_cfg_init(&c);
        ysptest::CfgTree t("loc={ " + outer + " aspec={ " + inner + " }; };");
        ysp_local_cfg_t *loc = t.section("loc");
        ysp_local_cfg_t *s = loc ? ysp_local_cfg_find_lc(loc, "aspec", 5) : nullptr;
        EXPECT_NE(s, nullptr);
        ret = ysp_aspec_cfg_update_local(&c, s);
        if (ret == 0)
            ret = ysp_aspec_cfg_update(&c);
    }
    ~Cfg() { ysp_aspec_cfg_clean(&c); }
};

struct AspecDel {
    void operator()(ysp_aspec_t *a) const { ysp_aspec_delete(a); }
};
using Aspec = std::unique_ptr<ysp_aspec_t, AspecDel>;

// Opposite microphones are 0.07 apart. The four rows make 0 to 3 the valid pair indices.
const char *kFourMics = "mic={ a=[0.035,0,0]; b=[0,0.035,0]; c=[-0.035,0,0]; d=[0,-0.035,0]; };";

/* Which slot is filled, by its name; "none" when none is. */
std::string created(const ysp_aspec_t *a)
{
    const std::pair<const char *, const void *> slots[] = {
        {"gccspec", a->gccspec},   {"ml", a->ml},           {"gccspec2", a->gccspec2},
        {"ngccspec2", a->ngccspec2}, {"dnmspec", a->dnmspec}, {"dnmspec2", a->dnmspec2},
        {"mvdrspec", a->mvdrspec}, {"mvdrspec2", a->mvdrspec2}, {"mvdrwspec", a->mvdrwspec},
        {"mvdrwspec2", a->mvdrwspec2}, {"dsspec", a->dsspec}, {"dsspec2", a->dsspec2},
        {"dswspec", a->dswspec},   {"dswspec2", a->dswspec2}, {"musicspec2", a->musicspec2},
        {"zdsspec", a->zdsspec},   {"zdswspec", a->zdswspec}};
    std::string name = "none";
    int n = 0;
    // The loop goes on after a hit, so that n counts a second filled slot instead of hiding it.
    for (auto &s : slots)
        if (s.second) {
            name = s.first;
            ++n;
        }
    EXPECT_LE(n, 1);
    // This binds only when no slot is filled: spec must then be null.
    EXPECT_EQ(a->spec, n ? (const void *)a->spec : nullptr);
    return name;
}

TEST(AspecCfg, DefaultsAndAncestorLookup)
{
    Cfg d("");
    EXPECT_EQ(d.c.rate, 16000);
    EXPECT_EQ(d.c.speed, 340.0f);
    EXPECT_EQ(d.c.ls_eye, 0.5f);
    EXPECT_EQ(d.c.nmic, 0);
    EXPECT_EQ(d.c.npairs, 0);
    EXPECT_EQ(d.c.use_gccspec, 1u);
    EXPECT_EQ(d.c.use_ml + d.c.use_quick + d.c.use_fftnbinfirst + d.c.use_line, 0u);

    // Keys and the position lists set in the enclosing localiser reach "aspec".
    Cfg up(std::string("rate=8000; use_line=1; speed=343.5; ") + kFourMics, "ls_eye=0.25;");
    ASSERT_EQ(up.ret, 0);
    EXPECT_EQ(up.c.rate, 8000);
    EXPECT_EQ(up.c.speed, 343.5f);
    EXPECT_EQ(up.c.ls_eye, 0.25f);
    EXPECT_EQ(up.c.use_line, 1u);
    EXPECT_EQ(up.c.nmic, 4);

    // The section's own value is nearer than the ancestor's.
    Cfg near("rate=8000;", "rate=48000;");
    EXPECT_EQ(near.c.rate, 48000);
}

TEST(AspecCfg, FlagsAreOnOnlyForOne)
{
    const struct {
        const char *value;
        unsigned int on;
    } cases[] = {{"1", 1}, {"2", 0}, {"0", 0}, {"-1", 0}, {"yes", 0}, {"1.5", 1}};
    // use_quick starts at 0 and use_gccspec at 1, so the two together show that a key can both set
    // and clear its flag. The value is cut to a whole number first: 1.5 becomes 1 and counts as
    // on, while 2 and -1 do not equal 1.
    for (const auto &c : cases) {
        Cfg cfg("", std::string("use_quick=") + c.value + "; use_gccspec=" + c.value + ";");
        EXPECT_EQ(cfg.c.use_quick, c.on) << c.value;
        EXPECT_EQ(cfg.c.use_gccspec, c.on) << c.value;
    }
}

TEST(AspecCfg, PositionListsKeepOnlyRowsOfTheirWidth)
{
    // Only a and b are direct rows of three numbers. The list inside sub has the right width but
    // sits one level deeper, so it is left out, as are the scalar s and the rows of two and four.
    // Among the pairs, p, q and r have two values and stay.
    Cfg cfg("", "mic={ a=[0.1,0.2,0.3]; two=[1,2]; four=[1,2,3,4]; s=7; sub={ x=[1,2,3]; };"
                "b=[-0.5, 1e-2, 2]; };"
                "pairs_mic={ p=[0,1]; three=[0,1,2]; q=[1.9,0]; one=[1]; r=[3,2]; };");
    ASSERT_EQ(cfg.ret, 0);
    ASSERT_EQ(cfg.c.nmic, 2);
    const float mic[2][3] = {{0.1f, 0.2f, 0.3f}, {-0.5f, 0.01f, 2.0f}};
    for (int m = 0; m < 2; ++m)
        for (int j = 0; j < 3; ++j)
            EXPECT_EQ(cfg.c.mic[m][j], mic[m][j]) << m << "," << j;
    ASSERT_EQ(cfg.c.npairs, 3);
    // Pairs are kept as floats and are not matched against the microphones at load time: 1.9
    // survives, and 3 is accepted with only two microphones loaded. The range check comes when an
    // estimator is created.
    const float pairs[3][2] = {{0, 1}, {1.9f, 0}, {3, 2}};
    for (int p = 0; p < 3; ++p)
        for (int j = 0; j < 2; ++j)
            EXPECT_EQ(cfg.c.pairs_mic[p][j], pairs[p][j]) << p << "," << j;
}

TEST(AspecCfg, SecondLoadReplacesTheLists)
{
    Cfg cfg("", kFourMics);
    ASSERT_EQ(cfg.c.nmic, 4);
    // One microphone follows the earlier four, so appending would give 5 rather than 1.
    ysptest::CfgTree t("aspec={ mic={ a=[1,2,3]; }; pairs_mic={ p=[0,0]; }; };");
    ASSERT_EQ(ysp_aspec_cfg_update_local(&cfg.c, t.section("aspec")), 0);
    ASSERT_EQ(cfg.c.nmic, 1);
    EXPECT_EQ(cfg.c.mic[0][2], 3.0f);
    EXPECT_EQ(cfg.c.npairs, 1);
    // A section without the lists leaves them alone.
    ysptest::CfgTree none("aspec={ rate=8000; };");
    ASSERT_EQ(ysp_aspec_cfg_update_local(&cfg.c, none.section("aspec")), 0);
    EXPECT_EQ(cfg.c.nmic, 1);
    EXPECT_EQ(cfg.c.npairs, 1);
}

TEST(Aspec, SelectionTakesTheFirstKindInSlotOrder)
{
    const std::string pairs = "pairs_mic={ p=[0,1]; q=[2,3]; };";
    // The order of the flags in the text does not matter: use_dsspec2 written before use_mvdrspec
    // still gives mvdrspec. use_gccspec=2 reads as off, which lets ml through.
    const struct {
        const char *flags;
        const char *kind;
        // Rows that leave these out get 0, meaning the kind needs none of them.
        unsigned int need_cov = 0, trace_power = 0, need_inv = 0;
    } cases[] = {
        {"", "gccspec"},
        {"use_mvdrspec=1;", "gccspec"},
        {"use_gccspec=0; use_mvdrspec=1;", "mvdrspec", 1, 1, 1},
        {"use_gccspec=0; use_dsspec2=1; use_mvdrspec=1;", "mvdrspec", 1, 1, 1},
        {"use_gccspec=0; use_mvdrwspec=1; use_quick=1; use_fftnbinfirst=1;", "mvdrwspec", 1, 1, 1},
        {"use_gccspec=0; use_dsspec=1; use_zdsspec=1;", "dsspec", 1, 1, 0},
        {"use_gccspec=0; use_dswspec=1;", "dswspec", 1, 1, 0},
        {"use_gccspec=0; use_zdsspec=1; use_zdswspec=1;", "zdsspec", 1, 1, 0},
        {"use_gccspec=0; use_zdswspec=1;", "zdswspec", 1, 1, 0},
        {"use_ml=1; use_ngccspec2=1;", "gccspec"}, // use_gccspec defaults to 1
        {"use_gccspec=0; use_ml=1; use_gccspec2=1;", "ml"},
        {"use_gccspec=0; use_gccspec2=1; use_ngccspec2=1;", "gccspec2"},
        {"use_gccspec=0; use_ngccspec2=1; use_zdswspec=1;", "ngccspec2"},
        {"use_gccspec=2; use_ml=1;", "ml"},
        {"use_gccspec=0;", "none"},
        {"use_gccspec=0; use_quick=1; use_fftnbinfirst=1; use_line=1;", "none"},
    };
    for (const auto &c : cases) {
        Cfg cfg("", std::string(kFourMics) + pairs + c.flags);
        Aspec a(ysp_aspec_new(&cfg.c, 161, 4));
        ASSERT_NE(a, nullptr) << c.flags;
        EXPECT_EQ(created(a.get()), c.kind) << c.flags;
        EXPECT_EQ(a->cfg, &cfg.c);
        EXPECT_EQ(a->nbin, 161);
        // Creation with room for 4 directions still starts ngrid at 0, since the owner writes it
        // later.
        EXPECT_EQ(a->ngrid, 0);
        // The four signal kinds, and none, need no covariance.
        EXPECT_EQ(a->need_cov, c.need_cov) << c.flags;
        EXPECT_EQ(a->trace_power, c.trace_power) << c.flags;
        EXPECT_EQ(a->need_inv, c.need_inv) << c.flags;
        std::string kind = c.kind;
        // Only these two of the kinds in the table have an array form that scores many grid points
        // in one call.
        EXPECT_EQ(a->spec_k2_f != nullptr, kind == "gccspec" || kind == "dswspec") << c.flags;
    }
}

TEST(Aspec, PairAndDiffuseModelKindsNeedOnlyTheCovariance)
{
    // Three pairs against four microphones keep the two counts distinguishable in the size check
    // below.
    const std::string pairs = "pairs_mic={ p=[0,1]; q=[2,3]; r=[1,3]; };";
    for (const char *k : {"dnmspec", "dnmspec2", "mvdrspec2", "mvdrwspec2", "dsspec2", "dswspec2",
                          "musicspec2"}) {
        Cfg cfg("", std::string(kFourMics) + pairs + "use_gccspec=0; use_" + k + "=1; use_fftnbinfirst=1;");
        Aspec a(ysp_aspec_new(&cfg.c, 33, 4));
        ASSERT_NE(a, nullptr) << k;
        EXPECT_EQ(created(a.get()), k);
        EXPECT_EQ(a->need_cov, 1u) << k;
        EXPECT_EQ(a->trace_power, 0u) << k;
        EXPECT_EQ(a->need_inv, 0u) << k;
        EXPECT_EQ(a->spec_k2_f, nullptr) << k;
        EXPECT_NE(a->spec_f, nullptr) << k;
        // Pair kinds are sized by the configuration's list.
        if (std::string(k) != "dnmspec") {
            // Reads the third int of the estimator through the untyped spec pointer, so this
            // depends on the pair count keeping that position in each pair kind's struct.
            EXPECT_EQ(((const int *)a->spec)[2], 3) << k;
        }
    }
    // The diffuse-model estimator cannot be made without microphones (no
    // eigen-solver of order 0); the dispatcher says so and passes the null on.
    Cfg none("", "use_gccspec=0; use_dnmspec=1;");
    // Capture starts before creation because the message is printed while ysp_aspec_new runs.
    testing::internal::CaptureStdout();
    Aspec a(ysp_aspec_new(&none.c, 33, 4));
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(a, nullptr);
    EXPECT_NE(out.find("dnmspec"), std::string::npos) << out;
}

TEST(Aspec, OwnerWritesNgridAndResetClearsIt)
{
    Cfg cfg("", kFourMics);
    Aspec a(ysp_aspec_new(&cfg.c, 161, 8));
    ASSERT_NE(a, nullptr);
    for (int g = 0; g < 8; ++g)
        ASSERT_EQ(ysp_aspec_start(a.get(), g, 45.0f * g, 0.0f), 0);
    a->ngrid = 8;
    // steer is indexed by grid point, bin and microphone. Seeing a nonzero value first is what
    // gives the zero check after the reset its meaning.
    ASSERT_NE(a->gccspec->steer[3][10][0].a, 0.0f);
    ysp_aspec_reset(a.get());
    EXPECT_EQ(a->ngrid, 0);
    for (int m = 0; m < 4; ++m) // the estimator's steering is cleared too
        EXPECT_EQ(a->gccspec->steer[3][10][m].a, 0.0f);
    // A direction outside what the estimator holds is refused, not written.
    testing::internal::CaptureStdout();
    // Room was made for 8 directions, so 8 is one past the last valid index.
    EXPECT_EQ(ysp_aspec_start(a.get(), 8, 0.0f, 0.0f), -1);
    EXPECT_EQ(ysp_aspec_start(a.get(), -1, 0.0f, 0.0f), -1);
    EXPECT_NE(testing::internal::GetCapturedStdout(), "");
}

TEST(Aspec, NoEstimatorScoresZeroAndSaysSoOnce)
{
    Cfg cfg("", std::string(kFourMics) + "use_gccspec=0;");
    Aspec a(ysp_aspec_new(&cfg.c, 161, 4));
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->spec, nullptr);
    EXPECT_EQ(ysp_aspec_start(a.get(), 0, 10.0f, 0.0f), 0);
    float out[4] = {7, 7, 7, 7};
    testing::internal::CaptureStdout();
    EXPECT_EQ(ysp_aspec_flush_spec_k(a.get(), nullptr, nullptr, nullptr, 5, 0, 1.0f, 0.0f), 0.0f);
    EXPECT_EQ(ysp_aspec_flush_spec_k(a.get(), nullptr, nullptr, nullptr, 6, 1, 1.0f, 0.0f), 0.0f);
    // The array call fails with -1 and leaves out alone, while the per-point call has no status to
    // return and gives a score of 0.
    EXPECT_EQ(ysp_aspec_flush_spec_k2(a.get(), nullptr, nullptr, nullptr, 5, 4, out, 1.0f, 0.0f), -1);
    std::string said = testing::internal::GetCapturedStdout();
    // Equal first and last positions mean the text occurs at most once; the next check shows that
    // it is there at all. Three scoring calls thus produce one line.
    EXPECT_EQ(said.find("error: no spec_f"), said.rfind("error: no spec_f"));
    EXPECT_NE(said.find("error: no spec_f\n"), std::string::npos) << said;
    EXPECT_EQ(said.rfind("ysp_aspec_flush_spec_k:", 0), 0u) << said;
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
    for (float v : out)
        EXPECT_EQ(v, 7.0f);
}

TEST(Aspec, PairIndexOutsideTheMicrophonesIsRefused)
{
    // Valid indices run from 0 to 3 after truncation toward zero, so 3.9 becomes 3 and -0.5
    // becomes 0, while -1.5 becomes -1 and fails. 1e30 does not fit an int, and converting it
    // would be undefined, so it has to be refused while still a float.
    const struct {
        const char *pairs;
        bool ok;
    } cases[] = {
        {"p=[0,4];", false},   {"p=[-1,0];", false}, {"p=[0,1]; q=[5,0];", false},
        {"p=[3.9,0];", true},  {"p=[-0.5,3];", true}, // truncated to 3 and 0
        {"p=[4.0,0];", false}, {"p=[1e30,0];", false}, {"p=[0,-1.5];", false},
    };
    for (const char *kind : {"use_gccspec2", "use_ngccspec2", "use_dnmspec2", "use_mvdrspec2",
                             "use_mvdrwspec2", "use_dsspec2", "use_dswspec2", "use_musicspec2"})
        for (const auto &c : cases) {
            Cfg cfg("", std::string(kFourMics) + "use_gccspec=0;" + kind + "=1; pairs_mic={ " +
                            c.pairs + " };");
            testing::internal::CaptureStdout();
            Aspec a(ysp_aspec_new(&cfg.c, 161, 4));
            std::string out = testing::internal::GetCapturedStdout();
            EXPECT_EQ(a != nullptr, c.ok) << kind << " " << c.pairs;
            // Acceptance must be silent, and refusal must print something.
            EXPECT_EQ(out.empty(), c.ok) << out;
        }
    // Full-array kinds do not read the pair list.
    Cfg cfg("", std::string(kFourMics) + "pairs_mic={ p=[0,9]; };");
    Aspec a(ysp_aspec_new(&cfg.c, 161, 4));
    EXPECT_NE(a, nullptr);
}

TEST(Aspec, NegativeSizesAreRefused)
{
    Cfg cfg("", kFourMics);
    testing::internal::CaptureStdout();
    EXPECT_EQ(ysp_aspec_new(&cfg.c, -1, 4), nullptr);
    EXPECT_EQ(ysp_aspec_new(&cfg.c, 161, -4), nullptr);
    EXPECT_NE(testing::internal::GetCapturedStdout(), "");
}

/* A random frame in both layouts. */
struct Frame {
    // ch is indexed by channel then bin, and bin the other way round. chp and binp point into
    // these vectors, so a copied Frame would still point at the original's storage.
    std::vector<std::vector<ysp_complex_t>> ch, bin;
    std::vector<ysp_complex_t *> chp, binp;
    Frame(int nmic, int nbin, unsigned seed)
        : ch(nmic, std::vector<ysp_complex_t>(nbin)), bin(nbin, std::vector<ysp_complex_t>(nmic))
    {
        srand(seed);
        for (int m = 0; m < nmic; ++m)
            for (int k = 0; k < nbin; ++k) {
                // Both parts lie between -0.5 and 0.5. The braces fix the order of evaluation, so
                // the real part takes the first draw.
                ysp_complex_t v{rand() / (float)RAND_MAX - 0.5f, rand() / (float)RAND_MAX - 0.5f};
                ch[m][k] = bin[k][m] = v;
            }
        for (auto &r : ch)
            chp.push_back(r.data());
        for (auto &r : bin)
            binp.push_back(r.data());
    }
};

/* The dispatcher forwards start and scoring unchanged, with the pair list
 * inserted: its scores equal the estimator's own on the same object. */
TEST(Aspec, ForwardsToTheSelectedVariant)
{
    const int nbin = 33, ngrid = 6;
    Frame f(4, nbin, 7);
    const std::string base = std::string(kFourMics) + "rate=8000; pairs_mic={ p=[0,1]; q=[3,1]; r=[2,0]; };";
    using est_f = float (*)(ysp_aspec_t *, ysp_complex_t **, int, int, float);
    // Each row gives the flags, the layout they expect and the estimator call that should be
    // chosen. For gccspec, use_quick and use_fftnbinfirst together select one of four forms, while
    // ml with use_quick still goes to its plain form. The lambdas capture nothing, which lets them
    // convert to est_f.
    const struct {
        const char *flags;
        bool bin_major;
        est_f direct;
    } cases[] = {
        {"", false,
         [](ysp_aspec_t *a, ysp_complex_t **x, int k, int g, float p) {
             return ysp_gccspec_flush_spec_k(a->gccspec, nullptr, x, nullptr, nullptr, k, g, p, 0);
         }},
        {"use_quick=1;", false,
         [](ysp_aspec_t *a, ysp_complex_t **x, int k, int g, float p) {
             return ysp_gccspec_flush_spec_k2(a->gccspec, nullptr, x, nullptr, nullptr, k, g, p, 0);
         }},
        {"use_fftnbinfirst=1;", true,
         [](ysp_aspec_t *a, ysp_complex_t **x, int k, int g, float p) {
             return ysp_gccspec_flush_spec_k3(a->gccspec, nullptr, x, nullptr, nullptr, k, g, p, 0);
         }},
        {"use_fftnbinfirst=1; use_quick=1;", true,
         [](ysp_aspec_t *a, ysp_complex_t **x, int k, int g, float p) {
             return ysp_gccspec_flush_spec_k4(a->gccspec, nullptr, x, nullptr, nullptr, k, g, p, 0);
         }},
        {"use_gccspec=0; use_ml=1; use_quick=1;", false,
         [](ysp_aspec_t *a, ysp_complex_t **x, int k, int g, float p) {
             return ysp_ml_flush_spec_k(a->ml, nullptr, x, nullptr, nullptr, k, g, p, 0);
         }},
        {"use_gccspec=0; use_ml=1; use_fftnbinfirst=1;", true,
         [](ysp_aspec_t *a, ysp_complex_t **x, int k, int g, float p) {
             return ysp_ml_flush_spec_k2(a->ml, nullptr, x, nullptr, nullptr, k, g, p, 0);
         }},
        {"use_gccspec=0; use_gccspec2=1;", false,
         [](ysp_aspec_t *a, ysp_complex_t **x, int k, int g, float p) {
             // Pair estimators get the configured pair list as their second argument, where the
             // full-array ones above get null.
             return ysp_gccspec2_flush_spec_k(a->gccspec2, a->cfg->pairs_mic, x, nullptr, nullptr, k, g, p, 0);
         }},
        {"use_gccspec=0; use_gccspec2=1; use_fftnbinfirst=1;", true,
         [](ysp_aspec_t *a, ysp_complex_t **x, int k, int g, float p) {
             return ysp_gccspec2_flush_spec_k2(a->gccspec2, a->cfg->pairs_mic, x, nullptr, nullptr, k, g, p, 0);
         }},
        {"use_gccspec=0; use_ngccspec2=1;", false,
         [](ysp_aspec_t *a, ysp_complex_t **x, int k, int g, float p) {
             return ysp_ngccspec2_flush_spec_k(a->ngccspec2, a->cfg->pairs_mic, x, nullptr, nullptr, k, g, p, 0);
         }},
        {"use_gccspec=0; use_ngccspec2=1; use_fftnbinfirst=1;", true,
         [](ysp_aspec_t *a, ysp_complex_t **x, int k, int g, float p) {
             return ysp_ngccspec2_flush_spec_k2(a->ngccspec2, a->cfg->pairs_mic, x, nullptr, nullptr, k, g, p, 0);
         }},
    };
    for (const auto &c : cases) {
        Cfg cfg("", base + c.flags);
        Aspec a(ysp_aspec_new(&cfg.c, nbin, ngrid));
        ASSERT_NE(a, nullptr) << c.flags;
        for (int g = 0; g < ngrid; ++g)
            ASSERT_EQ(ysp_aspec_start(a.get(), g, 60.0f * g + 5.0f, 10.0f), 0);
        // The row pointers must match the configured layout, 33 rows of 4 for bin-first and 4 rows
        // of 33 otherwise; a mismatch would index past the end of a row.
        ysp_complex_t **x = c.bin_major ? f.binp.data() : f.chp.data();
        for (int k = 1; k < nbin - 1; k += 5)
            for (int g = 0; g < ngrid; ++g) {
                float want = c.direct(a.get(), x, k, g, 2.5f);
                float got = ysp_aspec_flush_spec_k(a.get(), x, nullptr, nullptr, k, g, 2.5f, 0.0f);
                // Two equal infinities would pass the equality check, so finiteness is required
                // first.
                ASSERT_TRUE(std::isfinite(want)) << c.flags;
                ASSERT_EQ(got, want) << c.flags << " k=" << k << " g=" << g;
            }
        // The array form exists for gccspec only; it writes nothing elsewhere.
        float out[ngrid];
        std::fill(out, out + ngrid, -7.0f);
        int r = ysp_aspec_flush_spec_k2(a.get(), x, nullptr, nullptr, 9, ngrid, out, 2.5f, 0.0f);
        if (a->gccspec) {
            EXPECT_EQ(r, 0);
            // The array form multiplies by a reciprocal where the per-point one divides, so it is
            // held to one part in a million of the score rather than to equality.
            for (int g = 0; g < ngrid; ++g)
                EXPECT_NEAR(out[g], c.direct(a.get(), x, 9, g, 2.5f), 1e-6f * out[g]) << g;
        } else {
            EXPECT_EQ(r, -1);
            for (float v : out)
                EXPECT_EQ(v, -7.0f);
        }
    }
}

} // namespace

} // namespace aspec_test
