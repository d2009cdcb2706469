/*
 * Loads adapter configurations from generated files and checks what jrn_vboxebf_cfg_new() makes of
 * them: which engine it picks, which overrides reach that engine's own configuration and what is
 * printed. Several tests load the engine file a second time without the adapter, apply the
 * expected change by hand and compare the two as text from describe(). Loaded holds an adapter
 * configuration with its output, while Alone and sections() hide which of the three engine types
 * is in use. A key at its sentinel, -1, 100000 or -100000 depending on the key, has to leave the
 * engine's value as loaded.
 */
#include "app/vboxebf_cfg.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <math.h>

#include <fstream>
#include <memory>
#include <type_traits>
#include <sstream>
#include <string>
#include <vector>

#include "tests/app/app_test_util.h"
#include "tests/support/engine_cfg.h"
#include "tests/support/py_oracle.h"
#include "tests/support/tempdir.h"
#include "tests/ysp/engines/vboxebf4_fixture.h"

namespace vboxebf_cfg_test {

namespace {

using ysptest::EngineCfg;

/* A small reference-engine configuration: four microphones, one
 * loudspeaker, both suppressor sections (the second with its AGC off) and
 * both mask localisers described, maskssl2 on. */
EngineCfg vb3_engine(bool maskssl, bool maskssl2)
{
    // The two localisers get different counts, 2 and 4, and the suppressor sections different
    // levels, so a test can tell from a value which section it came from. The rate at the top is
    // the engine's; each localiser has one of its own.
    EngineCfg c;
    c.list("mic_channel", {0, 1, 2, 3}).list("sp_channel", {4}).set("wins", 512).set("rate", 16000);
    c.set("use_jmmse", 1).set("use_jmmse2", 1).set("use_mul_jmmse", 0);
    c.set("use_maskssl", maskssl ? 1 : 0).set("use_maskssl2", maskssl2 ? 1 : 0);
    c.section("jmmse", EngineCfg().set("use_agc", 1).set("noise_suppress", -12));
    c.section("jmmse2", EngineCfg().set("use_agc", 0).set("noise_suppress", -15));
    c.section("mul_jmmse", EngineCfg().set("use_agc", 1).set("noise_suppress", -18));
    c.section("maskssl", EngineCfg().set("rate", 16000).set("specsum_fs", 300).set("specsum_fe", 3000)
                             .set("online_tms", 800).set("max_extp", 2));
    c.section("maskssl2", EngineCfg().set("rate", 16000).set("specsum_fs", 200).set("specsum_fe", 4000)
                              .set("online_frame", 40).set("online_frame_step", 5).set("max_extp", 4));
    return c;
}

/* A small mixed-engine configuration: suppressor sections 1, 3 and 5 on;
 * AGC on in every section but the third; no localiser. */
EngineCfg vb6_engine()
{
    EngineCfg c;
    c.list("mic_channel", {0, 1, 2, 3}).list("sp_channel", {4}).set("wins", 512).set("rate", 16000);
    c.set("use_jmmse", 1).set("use_jmmse2", 0).set("use_jmmse3", 1).set("use_jmmse4", 0).set("use_jmmse5", 1);
    c.set("use_maskssl", 0).set("use_maskssl2", 0);
    // Sections 2 and 4 have their AGC on although they are disabled, so a level written without
    // regard to the enable switch would show. The noise levels run from -10 to -14 to keep the
    // sections apart.
    const int agc[] = {1, 1, 0, 1, 1};
    const char *names[] = {"jmmse", "jmmse2", "jmmse3", "jmmse4", "jmmse5"};
    for (int i = 0; i < 5; ++i)
        c.section(names[i], EngineCfg().set("use_agc", agc[i]).set("noise_suppress", -10 - i));
    return c;
}

/* A small-engine configuration with its constant model, the grid
 * localiser described and switched by grid. */
EngineCfg vb4_engine(bool grid)
{
    // Static, so the model is written once, on the first call, and later configurations name the
    // same file.
    static const std::string model = ysptest::write_temp_file("vb4mdl.pack", vb4test::model_bytes({}));
    EngineCfg c = vb4test::base(2, 1);
    vb4test::with_ssl(c, "ssl2", 2);
    c.set("use_ssl", grid ? 1 : 0).set("mdl_fn", model).set("use_jmmse", 1);
    c.section("jmmse", EngineCfg().set("use_agc", 0));
    return c;
}

struct Loaded {
    // Stays null when the adapter refuses the file; out is filled either way, so a failing check
    // can print it.
    jrn_vboxebf_cfg_t *cfg = nullptr;
    std::string out;
    explicit Loaded(const std::string &adapter_text)
    {
        // The loader takes a path, so the text goes through a real file. Loading inside
        // stdout_of() puts both the dump and the diagnostics into out.
        const std::string path = EngineCfg{adapter_text}.write("vboxebf.cfg");
        out = stdout_of([&] { cfg = jrn_vboxebf_cfg_new(path.c_str()); });
    }
    // Frees the adapter configuration and with it the engine configuration inside, so pointers
    // taken from cfg end with this object. Copying is ruled out below because two owners would
    // free it twice.
    ~Loaded() { jrn_vboxebf_cfg_delete(cfg); }
    Loaded(const Loaded &) = delete;
    Loaded &operator=(const Loaded &) = delete;
};

// use_vboxebf3=1 is written every time, so this serves the tests of that engine. With bin set,
// engine_path has to name a pack instead of a text file.
std::string adapter(const std::string &engine_path, const std::string &extra = "", bool bin = false)
{
    return "cfg_fn=\"" + engine_path + "\"; use_vboxebf3=1;" + (bin ? " use_bin=1;" : "") + extra;
}

// Pointers into e, in section order and valid as long as e is. Two engines are compared position
// by position, so the order must stay fixed.
std::vector<const ysp_jmmse_cfg_t *> sections(const ysp_vboxebf3_cfg_t *e) { return {&e->jmmse, &e->jmmse2, &e->mul_jmmse}; }
std::vector<const ysp_jmmse_cfg_t *> sections(const ysp_vboxebf6_cfg_t *e)
{
    return {&e->jmmse, &e->jmmse2, &e->jmmse3, &e->jmmse4, &e->jmmse5};
}

std::vector<const ysp_jmmse_cfg_t *> sections(const ysp_vboxebf4_cfg_t *e) { return {&e->jmmse}; }

// Tells whether an engine type has a use_erlssingle member. The second template is viable only if
// that expression compiles; otherwise the first one remains and gives false.
template <class E, class = void> struct HasErls : std::false_type {};
template <class E> struct HasErls<E, std::void_t<decltype(std::declval<E &>().use_erlssingle)>> : std::true_type {};

// Fallback for engines without this grid section. An exact pointer type is preferred over the
// conversion to const void *, so the vboxebf4 configuration takes the overload below and the
// others print nothing.
void describe_grid(std::ostream &, const void *) {}
void describe_grid(std::ostream &s, const ysp_vboxebf4_cfg_t *e)
{
    const ysp_ssl2_cfg_t &g = e->ssl2;
    s << "ssl2 on=" << e->use_ssl << " extp=" << g.max_extp << " frames=" << g.online_frame << " step=" << g.theta_step
      << " ns=" << g.specsum_ns << " ne=" << g.specsum_ne << " lf=" << g.lf << "\n";
}

/* Every field the adapter may write, and the localisers' derived ones. */
template <class E> std::string describe(const E *e)
{
    // Comparing text has two uses: a failure shows the line that differs, and a NaN equals itself,
    // which the gbias=nan row needs. Nine significant digits are enough to tell two different
    // floats apart, so a changed value cannot hide behind rounding.
    std::ostringstream s;
    s.precision(9);
    s << "gbias=" << e->gbias << " agc_a=" << e->agc_a << " bfmu=" << e->bfmu << " echo_bfmu=" << e->echo_bfmu
      << " spenr=" << e->spenr_thresh << " sym=" << e->sym << " fftsbf=" << e->use_fftsbf << " cnon=" << e->use_cnon
      << " delay=" << e->use_ssl_delay << "\n";
    // The field does not exist in every engine type, and a plain if would still have to compile
    // the access.
    if constexpr (HasErls<E>::value) s << "erls=" << e->use_erlssingle << "\n";
    describe_grid(s, e);
    for (const ysp_jmmse_cfg_t *j : sections(e))
        s << "jmmse ns=" << j->noise_suppress << " es=" << j->echo_suppress << " esa=" << j->echo_suppress_active
          << " agc=" << j->agc_level << "\n";
    const ysp_maskssl_cfg_t &m = e->maskssl;
    s << "maskssl on=" << e->use_maskssl << " extp=" << m.max_extp << " tms=" << m.online_tms
      << " frames=" << m.online_frame << " step=" << m.theta_step << " ns=" << m.specsum_ns << " ne=" << m.specsum_ne
      << "\n";
    const ysp_maskssl2_cfg_t &m2 = e->maskssl2;
    s << "maskssl2 on=" << e->use_maskssl2 << " extp=" << m2.max_extp << " frames=" << m2.online_frame
      << " fstep=" << m2.online_frame_step << " step=" << m2.theta_step << " ns=" << m2.specsum_ns
      << " ne=" << m2.specsum_ne << "\n";
    return s.str();
}

/* An engine configuration loaded on its own from text, freed with it. */
template <class E> struct Alone;
// Ties an engine type to its loader, its deleter and its field in the adapter, so a test template
// can be written once for three engines. What of() returns still belongs to the adapter and must
// not be passed to free().
template <> struct Alone<ysp_vboxebf3_cfg_t> {
    static ysp_vboxebf3_cfg_t *load(const char *p) { return ysp_vboxebf3_cfg_new(p); }
    static void free(ysp_vboxebf3_cfg_t *e) { ysp_vboxebf3_cfg_delete(e); }
    static ysp_vboxebf3_cfg_t *of(const jrn_vboxebf_cfg_t *a) { return a->vboxebf3_cfg; }
};
template <> struct Alone<ysp_vboxebf6_cfg_t> {
    static ysp_vboxebf6_cfg_t *load(const char *p) { return ysp_vboxebf6_cfg_new(p); }
    static void free(ysp_vboxebf6_cfg_t *e) { ysp_vboxebf6_cfg_delete(e); }
    static ysp_vboxebf6_cfg_t *of(const jrn_vboxebf_cfg_t *a) { return a->vboxebf6_cfg; }
};

template <> struct Alone<ysp_vboxebf4_cfg_t> {
    static ysp_vboxebf4_cfg_t *load(const char *p) { return ysp_vboxebf4_cfg_new(p); }
    static void free(ysp_vboxebf4_cfg_t *e) { ysp_vboxebf4_cfg_delete(e); }
    static ysp_vboxebf4_cfg_t *of(const jrn_vboxebf_cfg_t *a) { return a->vboxebf4_cfg; }
};

template <class E> std::unique_ptr<E, void (*)(E *)> load_alone(const std::string &path)
{
    // A failed load is reported here and still returned as null: ASSERT needs a function without a
    // result. The deleter travels with the pointer, so the engine is released when the caller's
    // scope ends.
    E *e = nullptr;
    stdout_of([&] { e = Alone<E>::load(path.c_str()); });
    EXPECT_NE(e, nullptr) << path;
    return {e, Alone<E>::free};
}

std::string golden(const std::string &name)
{
    // Read as a whole, because the dumps are compared down to their blanks and line ends.
    std::ifstream f(std::string(YSP_SOURCE_DIR) + "/tests/app/golden/" + name);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

/* The dump's lines as printed, from "SDK cfg set:" to the end line. */
std::string dump_of(const std::string &out)
{
    // The end line is part of the result. Text around the dump, such as the line with the engine
    // file's path, is left out so that the rest can match a fixed file.
    const size_t a = out.find("SDK cfg set:\n");
    const std::string end = "---------------end-----------------\n";
    const size_t b = out.find(end);
    if (a == std::string::npos || b == std::string::npos) return "";
    return out.substr(a, b + end.size() - a);
}

TEST(VboxebfCfg, OnlyTheEngineChosenLeavesItsConfigurationAsLoaded)
{
    const std::string engine = vb3_engine(true, true).write("vb3.cfg");
    Loaded a(adapter(engine));
    ASSERT_NE(a.cfg, nullptr) << a.out;
    EXPECT_NE(a.out.find("jform cfg==>[" + engine + "]\n"), std::string::npos);
    EXPECT_EQ(dump_of(a.out), golden("vboxebf_dump_sentinels.txt"));
    // Nothing is written but the count: the first enabled localiser's comes
    // back to the adapter, and so reaches the second.
    ysp_vboxebf3_cfg_t *want = nullptr;
    // A second load of the same file gives the expected result. The file has 2 for maskssl and 4
    // for maskssl2. Without a max_extp key the adapter takes the 2 of the first enabled localiser
    // and writes it to the second, so this one field is changed by hand.
    stdout_of([&] { want = ysp_vboxebf3_cfg_new(engine.c_str()); });
    ASSERT_NE(want, nullptr);
    EXPECT_EQ(want->maskssl2.max_extp, 4);
    want->maskssl2.max_extp = 2;
    EXPECT_EQ(describe(a.cfg->vboxebf3_cfg), describe(want));
    ysp_vboxebf3_cfg_delete(want);
    EXPECT_EQ(a.cfg->max_extp, 2);
    // The adapter text has no switches, so both values come from the engine file. Taking them over
    // prints no diagnostic, as the last check of this test shows.
    EXPECT_EQ(a.cfg->use_maskssl, 1);
    EXPECT_EQ(a.cfg->use_maskssl2, 1);
    EXPECT_EQ(a.cfg->use_ssl, -1); // not this engine's
    EXPECT_EQ(a.out.find(":maskssl"), std::string::npos) << a.out;
}

TEST(VboxebfCfg, EveryKeyReachesTheDumpInItsOrder)
{
    const std::string engine = vb3_engine(false, false).write("vb3.cfg");
    // Apart from 3.7 the fractions are exact in binary, so the dump cannot vary with rounding, and
    // of 3.7 just the integer part is printed. The engine file has both localisers off, while this
    // text turns the second one on.
    const std::string text = adapter(engine,
        " use_vboxebf4=0; use_vboxebf6=0; use_ahs=1; spk_channel=2; mic_shift=1.5; spk_shift=0.25;"
        " echo_shift=2; max_extp=3; online_tms=700; theta_range=6; continue_count=4; energy_sum=10.5;"
        " zero_sum=20.25; gbias=0.125; agca=0.5; use_ssl=1; use_maskssl=0; use_maskssl2=1; theta_step=2;"
        " online_frame_step=3; specsum_fs=100; specsum_fe=5000; lf=7; use_ssl_filter=0; use_fftsbf=1; bfmu=0.75;"
        " echo_bfmu=0.625; spenr_thresh=12.5; noise_suppress=-20; echo_suppress=-30; echo_suppress_active=-35;"
        " use_cnon=0; sym=0.5; mic_volume=2.5; agc_level=3.7; ans_level=2; aec_level=3; agc_enable=1;"
        " echo_enable=0; denoise_enable=1; suppress=-9; use_erlssingle=0; use_ssl_delay=1;");
    std::string out;
    jrn_vboxebf_cfg_t *cfg = nullptr;
    const std::string path = EngineCfg{text}.write("vboxebf.cfg");
    out = stdout_of([&] { cfg = jrn_vboxebf_cfg_new(path.c_str()); });
    EXPECT_EQ(dump_of(out), golden("vboxebf_dump_every_key.txt")) << out;
    jrn_vboxebf_cfg_delete(cfg);
}

TEST(VboxebfCfg, LocaliserSwitchesAndTheCountWithoutOne)
{
    struct Case {
        bool maskssl, maskssl2;
        std::string keys;
        int engine_maskssl, engine_maskssl2;
        std::string printed; // diagnostics expected, in order
        int max_extp;
    };
    // A count needs a localiser: with none enabled max_extp ends as 1, even when the file asks for
    // 5. Otherwise it is that of the first enabled one, so 2 where maskssl is on and 4 where
    // maskssl2 is on alone.
    const std::vector<Case> cases = {
        {true, true, "use_maskssl2=0;", 1, 0, "maskssl2=0\n", 2},
        {true, true, "use_maskssl=0; use_maskssl2=0;", 0, 0, "maskssl=0\nmaskssl2=0\n", 1},
        {false, false, "", 0, 0, "", 1},
        {false, false, "max_extp=5;", 0, 0, "", 1},
        // The lowest bit decides: 2 is off, 3 is on.
        {true, true, "use_maskssl=2; use_maskssl2=3;", 0, 1, "maskssl=0\nmaskssl2=1\n", 4},
        // Two localisers: the second gets the first's count.
        {true, true, "use_maskssl=1;", 1, 1, "maskssl=1\n", 2},
    };
    for (const Case &c : cases) {
        const std::string engine = vb3_engine(c.maskssl, c.maskssl2).write("vb3.cfg");
        Loaded a(adapter(engine, c.keys));
        ASSERT_NE(a.cfg, nullptr) << c.keys << a.out;
        const ysp_vboxebf3_cfg_t *e = a.cfg->vboxebf3_cfg;
        EXPECT_EQ((int)e->use_maskssl, c.engine_maskssl) << c.keys;
        EXPECT_EQ((int)e->use_maskssl2, c.engine_maskssl2) << c.keys;
        EXPECT_EQ(a.cfg->max_extp, c.max_extp) << c.keys;
        std::string printed;
        // Gathers the diagnostics in the order printed. at is the colon, so each piece runs from
        // the character after it through the line end. The search text also fits the lines of
        // maskssl2, so one loop finds both kinds.
        for (size_t at = a.out.find(":maskssl"); at != std::string::npos; at = a.out.find(":maskssl", at + 1))
            printed += a.out.substr(at + 1, a.out.find('\n', at) - at);
        EXPECT_EQ(printed, c.printed) << c.keys;
        if (e->use_maskssl && e->use_maskssl2) {
            EXPECT_EQ(e->maskssl2.max_extp, e->maskssl.max_extp) << c.keys;
        }
    }
}

TEST(VboxebfCfg, LocaliserSwitchedOnAfterLoadingIsDerivedAsIfItsFileHadIt)
{
    for (bool bin : {false, true}) {
        // Both files describe the localisers in full and differ in the switches alone, so the
        // sections are there to be derived once the adapter turns them on. The pack round shows
        // that this holds for the binary form too.
        const EngineCfg off = vb3_engine(false, false), on = vb3_engine(true, true);
        const std::string path = bin ? off.pack("vb3off.pack") : off.write("vb3off.cfg");
        Loaded a(adapter(path, "use_maskssl=1; use_maskssl2=1;", bin));
        ASSERT_NE(a.cfg, nullptr) << a.out;
        Loaded b(adapter(bin ? on.pack("vb3on.pack") : on.write("vb3on.cfg"), "", bin));
        ASSERT_NE(b.cfg, nullptr) << b.out;
        EXPECT_EQ(describe(a.cfg->vboxebf3_cfg), describe(b.cfg->vboxebf3_cfg)) << bin;
        // Guards against two configurations that agree because neither was derived.
        EXPECT_GT(a.cfg->vboxebf3_cfg->maskssl.specsum_ne, 1);
    }
}

TEST(VboxebfCfg, OnlineWindowAndBandBinsFromTheLocalisersOwnRateAndSize)
{
    // online_tms 500 at 16 kHz with 512-point frames: 31 frames for each kind.
    {
        // 500 ms at 16 kHz are 8000 samples. With a step of half a 512-point frame that makes 8000
        // / 256 = 31.25, cut to 31. One online_tms and one theta_step key serve both localisers.
        const std::string engine = vb3_engine(true, true).write("vb3.cfg");
        Loaded a(adapter(engine, "online_tms=500; theta_step=3; online_frame_step=7;"));
        ASSERT_NE(a.cfg, nullptr) << a.out;
        const ysp_vboxebf3_cfg_t *e = a.cfg->vboxebf3_cfg;
        EXPECT_EQ(e->maskssl.online_tms, 500);
        EXPECT_EQ(e->maskssl.online_frame, 31);
        EXPECT_EQ(e->maskssl2.online_frame, 31);
        EXPECT_EQ(e->maskssl.theta_step, 3);
        EXPECT_EQ(e->maskssl2.theta_step, 3);
        EXPECT_EQ(e->maskssl2.online_frame_step, 7);
    }
    // Band edges in Hz against a double-precision floor, with the
    // localiser's rate (8 kHz here) and the engine's 512-point frame.
    const std::vector<std::pair<int, int>> edges = {{0, 0}, {1, 1}, {15, 16}, {16, 17}, {100, 3999},
                                                    {250, 4000}, {3999, 4001}, {7999, 8000}, {4000, 100000}};
    std::vector<double> fs, fe;
    for (const auto &e : edges) {
        fs.push_back(e.first);
        fe.push_back(e.second);
    }
    // A bin is 8000 / 512 = 15.625 Hz wide. 15 Hz falls into bin 0 and is raised to 1, 16 Hz is
    // bin 1, 250 Hz is exactly 16. The upper edge is held to 255: 3999 Hz gives that by itself,
    // 4000 Hz would be 256. The two limits are independent, so the pair 0, 0 gives bins 1 and 0.
    const std::vector<double> want = py_oracle(
        "w = 512; r = 8000.0\n"
        "ns = [max(1, int(np.floor(f / r * w))) for f in a[0]]\n"
        "ne = [int(np.floor(f / r * w)) for f in a[1]]\n"
        "ne = [w // 2 - 1 if v >= w // 2 else v for v in ne]\n"
        "out = np.array(ns + ne, dtype=float)",
        {fs, fe});
    ASSERT_EQ(want.size(), 2 * edges.size());
    // The localisers go to 8 kHz while the engine stays at 16 kHz, so a bin computed with the
    // wrong rate shows: 100 Hz is bin 6 here and would be bin 3 at the engine's rate.
    EngineCfg engine = vb3_engine(true, true);
    engine.section("maskssl", EngineCfg().set("rate", 8000));
    engine.section("maskssl2", EngineCfg().set("rate", 8000));
    const std::string path = engine.write("vb3r.cfg");
    for (size_t i = 0; i < edges.size(); ++i) {
        const std::string keys =
            "specsum_fs=" + std::to_string(edges[i].first) + "; specsum_fe=" + std::to_string(edges[i].second) + ";";
        Loaded a(adapter(path, keys));
        ASSERT_NE(a.cfg, nullptr) << keys << a.out;
        for (auto [ns, ne] : {std::pair{a.cfg->vboxebf3_cfg->maskssl.specsum_ns, a.cfg->vboxebf3_cfg->maskssl.specsum_ne},
                              std::pair{a.cfg->vboxebf3_cfg->maskssl2.specsum_ns, a.cfg->vboxebf3_cfg->maskssl2.specsum_ne}}) {
            // want holds the lower bins of all edges first and the upper ones after them, so the
            // upper bin of edge i is at edges.size() + i.
            EXPECT_EQ(ns, (int)want[i]) << keys;
            EXPECT_EQ(ne, (int)want[edges.size() + i]) << keys;
        }
    }
}

TEST(VboxebfCfg, SuppressionLevelsOnlyWhereSetAndOnlyIntoEnabledSections)
{
    const std::string engine = vb3_engine(true, false).write("vb3.cfg");
    ysp_vboxebf3_cfg_t *alone = nullptr;
    stdout_of([&] { alone = ysp_vboxebf3_cfg_new(engine.c_str()); });
    ASSERT_NE(alone, nullptr);
    {
        // 100000 is the sentinel of these keys, with or without a decimal point, so the engine has
        // to look as if loaded alone. The next block uses 99999, which is close to it but an
        // ordinary value.
        Loaded a(adapter(engine, "noise_suppress=100000; echo_suppress=100000.0;"));
        ASSERT_NE(a.cfg, nullptr);
        EXPECT_EQ(describe(a.cfg->vboxebf3_cfg), describe(alone));
    }
    {
        Loaded a(adapter(engine, "noise_suppress=99999; echo_suppress=-31; echo_suppress_active=-41; agc_level=3.7;"));
        ASSERT_NE(a.cfg, nullptr);
        const ysp_vboxebf3_cfg_t *e = a.cfg->vboxebf3_cfg;
        // The two enabled sections. jmmse2 takes the suppression levels although its AGC is off;
        // that switch governs agc_level and nothing else here.
        for (const ysp_jmmse_cfg_t *j : {&e->jmmse, &e->jmmse2}) {
            EXPECT_EQ(j->noise_suppress, 99999.0f);
            EXPECT_EQ(j->echo_suppress, -31.0f);
            EXPECT_EQ(j->echo_suppress_active, -41.0f);
        }
        // AGC level only where that section's AGC is on.
        EXPECT_EQ(e->jmmse.agc_level, 3.7f);
        EXPECT_EQ(e->jmmse2.agc_level, alone->jmmse2.agc_level);
        // The section the engine does not enable is left alone.
        EXPECT_EQ(e->mul_jmmse.noise_suppress, alone->mul_jmmse.noise_suppress);
        EXPECT_EQ(e->mul_jmmse.agc_level, alone->mul_jmmse.agc_level);
        EXPECT_NE(a.out.find("agc_level            =3\n"), std::string::npos);
    }
    ysp_vboxebf3_cfg_delete(alone);
}

/* The dump prints agc_level's integer part; past the int range it
 * saturates (a plain cast is undefined). A value past the float range loads
 * as infinity. */
TEST(VboxebfCfg, AgcLevelDumpsItsIntegerPartSaturated)
{
    const std::string engine = vb3_engine(true, false).write("vb3.cfg");
    // The value is kept as text because it goes into the file as written. -3.7 prints as -3, so
    // the fraction is cut toward zero and not rounded down. 1e30 is a finite float beyond the int
    // range, while the long number is beyond the float range too.
    const struct {
        const char *value, *printed;
    } cases[] = {
        {"3.7", "3"},
        {"-3.7", "-3"},
        {"1e30", "2147483647"},
        {"-1e30", "-2147483648"},
        {"4444444444444444444444444444444444444444444444444444444444444444444444443.7", "2147483647"},
    };
    for (const auto &c : cases) {
        Loaded a(adapter(engine, std::string("agc_level=") + c.value + ";"));
        ASSERT_NE(a.cfg, nullptr) << c.value << a.out;
        EXPECT_NE(a.out.find(std::string("agc_level            =") + c.printed + "\n"), std::string::npos)
            << c.value << a.out;
    }
}

/* Each engine override set, or at its sentinel, on the engine chosen by
 * choose (a key of the adapter file). */
template <class E> void overrides_each_set_or_left_alone(const std::string &engine, const std::string &choose)
{
    struct Row {
        const char *key;
        const char *value;
        void (*expect)(E *); // the engine field as the key should leave it
    };
    // -1 is the sentinel for gbias, but an ordinary value for spenr_thresh and sym, whose sentinel
    // is -100000. Switches keep their lowest bit: 3 turns use_fftsbf on and 2 turns use_cnon off.
    const std::vector<Row> rows = {
        {"gbias", "0.25", [](E *e) { e->gbias = 0.25f; }},
        {"gbias", "nan", [](E *e) { e->gbias = NAN; }}, // NaN is not the sentinel
        {"agca", "0.75", [](E *e) { e->agc_a = 0.75f; }},
        {"bfmu", "0.5", [](E *e) { e->bfmu = 0.5f; }},
        {"echo_bfmu", "0.125", [](E *e) { e->echo_bfmu = 0.125f; }},
        {"spenr_thresh", "-1", [](E *e) { e->spenr_thresh = -1.0f; }},
        {"sym", "-1", [](E *e) { e->sym = -1.0f; }},
        {"use_fftsbf", "3", [](E *e) { e->use_fftsbf = 1; }},
        {"use_cnon", "2", [](E *e) { e->use_cnon = 0; }}, // the lowest bit
        {"use_erlssingle", "0", [](E *e) {
             if constexpr (HasErls<E>::value) e->use_erlssingle = 0;
         }},
        {"use_ssl_delay", "1", [](E *e) { e->use_ssl_delay = 1; }},
    };
    const std::string head = "cfg_fn=\"" + engine + "\"; " + choose;
    const auto alone = load_alone<E>(engine);
    ASSERT_NE(alone, nullptr);
    for (const Row &r : rows) {
        Loaded a(head + r.key + "=" + r.value + ";");
        ASSERT_NE(a.cfg, nullptr) << r.key << a.out;
        // Loaded anew for each row, so changes of earlier rows do not pile up. The row's function
        // then edits this copy into the result the adapter should reach.
        auto want = load_alone<E>(engine);
        r.expect(want.get());
        EXPECT_EQ(describe(Alone<E>::of(a.cfg)), describe(want.get())) << choose << r.key << "=" << r.value;
        // A row whose value the engine file already had would prove nothing, so the result must
        // also differ from alone. use_erlssingle is excepted where the engine has no such field.
        if (HasErls<E>::value || std::string(r.key) != "use_erlssingle") {
            EXPECT_NE(describe(Alone<E>::of(a.cfg)), describe(alone.get())) << choose << r.key << "=" << r.value;
        }
    }
    // The other half of the rule: with these keys present but at their sentinels, the engine must
    // equal the one loaded alone.
    Loaded a(head + "gbias=-1; agca=-1.0; bfmu=-1; echo_bfmu=-1; spenr_thresh=-100000; sym=-100000;"
                    " use_fftsbf=-1; use_cnon=-1; use_erlssingle=-1; use_ssl_delay=-1;");
    ASSERT_NE(a.cfg, nullptr);
    EXPECT_EQ(describe(Alone<E>::of(a.cfg)), describe(alone.get())) << choose;
}

EngineCfg overridable(EngineCfg c)
{
    // Starting values opposite to those in the table: use_cnon and use_erlssingle begin at 1 and
    // are driven to 0, use_fftsbf and use_ssl_delay begin at 0 and are driven to 1. Without this a
    // switch row could pass the first comparison and change nothing.
    return c.set("use_cnon", 1).set("use_erlssingle", 1).set("use_fftsbf", 0).set("use_ssl_delay", 0);
}

TEST(VboxebfCfg, EngineOverridesEachSetOrLeftAlone)
{
    // The second localiser is off in this file. With both on, the first one's count would be
    // written to the second, and no row would match an engine loaded alone.
    overrides_each_set_or_left_alone<ysp_vboxebf3_cfg_t>(overridable(vb3_engine(true, false)).write("vb3.cfg"),
                                                         "use_vboxebf3=1;");
    overrides_each_set_or_left_alone<ysp_vboxebf6_cfg_t>(overridable(vb6_engine()).write("vb6.cfg"),
                                                         "use_vboxebf6=1;");
    // The small engine has no use_erlssingle: that key changes nothing there.
    overrides_each_set_or_left_alone<ysp_vboxebf4_cfg_t>(
        vb4_engine(false).set("use_cnon", 1).set("use_fftsbf", 0).set("use_ssl_delay", 0).write("vb4.cfg"),
        "use_vboxebf4=1;");
}

TEST(VboxebfCfg, SmallEngineGridLocaliserSwitchedOnIsDerivedAndOverridden)
{
    const std::string off = vb4_engine(false).write("vb4off.cfg"), on = vb4_engine(true).write("vb4on.cfg");
    // Switched on by the adapter: derived as the file that had it on.
    Loaded a("cfg_fn=\"" + off + "\"; use_vboxebf4=1; use_ssl=1;");
    ASSERT_NE(a.cfg, nullptr) << a.out;
    EXPECT_NE(a.out.find(":ssl=1\n"), std::string::npos) << a.out;
    const auto want = load_alone<ysp_vboxebf4_cfg_t>(on);
    ASSERT_NE(want, nullptr);
    EXPECT_EQ(describe(a.cfg->vboxebf4_cfg), describe(want.get()));
    // Shows that the bins were really derived, so the equality above is not one of two empty
    // sections.
    EXPECT_GT(want->ssl2.specsum_ne, 1);
    EXPECT_EQ(a.cfg->max_extp, want->ssl2.max_extp);
    // Its window, grid, bins and lf; the one suppressor section.
    Loaded b("cfg_fn=\"" + on + "\"; use_vboxebf4=1; online_tms=500; theta_step=4; lf=7; specsum_fs=1;"
             " specsum_fe=100000; max_extp=2; noise_suppress=-5; agc_level=3;");
    ASSERT_NE(b.cfg, nullptr) << b.out;
    // The band keys lie outside the usable bins on purpose: 1 Hz is raised to bin 1, and 100000 Hz
    // is held to the last bin below half the frame, wins / 2 - 1.
    const ysp_ssl2_cfg_t &g = b.cfg->vboxebf4_cfg->ssl2;
    EXPECT_EQ(g.online_frame, 31);
    EXPECT_EQ(g.theta_step, 4);
    EXPECT_EQ(g.lf, 7);
    EXPECT_EQ(g.specsum_ns, 1);
    EXPECT_EQ(g.specsum_ne, g.wins / 2 - 1);
    EXPECT_EQ(g.max_extp, 2);
    EXPECT_EQ(b.cfg->vboxebf4_cfg->jmmse.noise_suppress, -5.0f);
    EXPECT_EQ(b.cfg->vboxebf4_cfg->jmmse.agc_level, want->jmmse.agc_level); // its AGC is off
}

TEST(VboxebfCfg, MixedEngineWinsAndTakesTheLevelsInItsFiveSections)
{
    const std::string vb6 = vb6_engine().write("vb6.cfg");
    // The engine file belongs to the mixed engine and both switches are on. vboxebf6 has to be
    // taken, and the pointer of the other engine stays null.
    Loaded a("cfg_fn=\"" + vb6 + "\"; use_vboxebf3=1; use_vboxebf6=1; noise_suppress=-3; agc_level=2.5;");
    ASSERT_NE(a.cfg, nullptr) << a.out;
    EXPECT_EQ(a.cfg->vboxebf3_cfg, nullptr);
    ASSERT_NE(a.cfg->vboxebf6_cfg, nullptr);
    const auto alone = load_alone<ysp_vboxebf6_cfg_t>(vb6);
    // Both lists are in section order, so one index compares the same section. was points into
    // alone, which therefore has to live until the loop is done.
    const std::vector<const ysp_jmmse_cfg_t *> got = sections(a.cfg->vboxebf6_cfg), was = sections(alone.get());
    // Sections 1, 3 and 5 are enabled; 1 and 5 have their AGC on.
    const bool enabled[] = {true, false, true, false, true}, agc[] = {true, false, false, false, true};
    // agc is true where a section is enabled and has its AGC on. Section 3 is enabled without AGC,
    // so it takes -3 but keeps its level; sections 2 and 4 have AGC but are disabled, so they keep
    // both values.
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i]->noise_suppress, enabled[i] ? -3.0f : was[i]->noise_suppress) << i;
        EXPECT_EQ(got[i]->agc_level, agc[i] ? 2.5f : was[i]->agc_level) << i;
    }
    EXPECT_EQ(a.cfg->max_extp, 1); // no localiser in this file
}

TEST(VboxebfCfg, PackLoadsTheSameOverridesAsText)
{
    const EngineCfg engine = vb3_engine(true, true);
    // With maskssl switched off the count comes from maskssl2, so the comparison of max_extp also
    // covers the choice of the localiser in both file forms.
    const std::string keys = "online_tms=600; specsum_fs=400; gbias=0.5; noise_suppress=-7; use_maskssl=0;";
    Loaded text(adapter(engine.write("vb3.cfg"), keys));
    Loaded pack(adapter(engine.pack("vb3.pack"), keys, true));
    ASSERT_NE(text.cfg, nullptr) << text.out;
    ASSERT_NE(pack.cfg, nullptr) << pack.out;
    // A non-null mbin_cfg shows that the pack was loaded as a pack; otherwise the comparison could
    // be one of text with text.
    EXPECT_NE(pack.cfg->vboxebf3_cfg->mbin_cfg, nullptr);
    EXPECT_EQ(describe(pack.cfg->vboxebf3_cfg), describe(text.cfg->vboxebf3_cfg));
    EXPECT_EQ(pack.cfg->max_extp, text.cfg->max_extp);
}

TEST(VboxebfCfg, SkipListDefaultsUnlessManualAndTheKeyReplacesIt)
{
    const std::string engine = vb3_engine(false, false).write("vb3.cfg");
    // The default list applies when use_manual is off and no key is given. A skip_channels key
    // replaces the list as a whole and is not merged: with [8, 9] nothing of 4, 5, 6 and 7
    // remains.
    struct Case {
        std::string keys;
        std::vector<int> want;
    } cases[] = {
        {"", {4, 5, 6, 7, 9}},
        {"use_manual=1;", {}},
        {"skip_channels=[8, 9];", {8, 9}},
        {"use_manual=1; skip_channels=[1];", {1}},
    };
    for (const Case &c : cases) {
        Loaded a(adapter(engine, c.keys));
        ASSERT_NE(a.cfg, nullptr) << c.keys;
        EXPECT_EQ(std::vector<int>(a.cfg->skip_channels, a.cfg->skip_channels + a.cfg->n_skip_channels), c.want)
            << c.keys;
    }
}

TEST(VboxebfCfg, RefusesWhatCannotLoadAndLeaksNothing)
{
    const std::string engine = vb3_engine(false, false).write("vb3.cfg");
    // Loading needs both an engine file that can be read and a chosen engine. use_vboxebf3=2 does
    // not choose one, in line with the other switches, whose lowest bit decides. Each result is
    // destroyed at the end of its turn, so what a refused load left behind would show up as a
    // leak.
    struct Case {
        std::string text;
        bool loads;
    } cases[] = {
        {"cfg_fn=\"" + engine + "\"; use_vboxebf3=1;", true},
        {"cfg_fn=\"\"; use_vboxebf3=1;", false},
        {"use_vboxebf3=1;", false},
        {"cfg_fn=\"" + engine + "\";", false},
        {"cfg_fn=\"" + engine + "\"; use_vboxebf3=2;", false},
        {"cfg_fn=\"/nonexistent/vb3.cfg\"; use_vboxebf3=1;", false},
        {"cfg_fn=\"" + engine + "\"; use_vboxebf3=1; use_bin=1;", false}, // a text file is no pack
        // Nothing else frees the engine configuration: use_ahs must not keep
        // it (LeakSanitizer watches this one).
        {"cfg_fn=\"" + engine + "\"; use_vboxebf3=1; use_ahs=1;", true},
    };
    for (const Case &c : cases) {
        Loaded a(c.text);
        EXPECT_EQ(a.cfg != nullptr, c.loads) << c.text << a.out;
    }
}

/* The adapter's integer keys. */
const struct {
    // Key and member stand side by side, so the range tests below can write a key as text and read
    // the value it set. A row added here takes part in both tests.
    const char *key;
    int jrn_vboxebf_cfg_t::*field;
} kIntKeys[] = {
    {"spk_channel", &jrn_vboxebf_cfg_t::spk_channel},
    {"agc_enable", &jrn_vboxebf_cfg_t::agc_enable},
    {"echo_enable", &jrn_vboxebf_cfg_t::echo_enable},
    {"denoise_enable", &jrn_vboxebf_cfg_t::denoise_enable},
    {"ans_level", &jrn_vboxebf_cfg_t::ans_level},
    {"aec_level", &jrn_vboxebf_cfg_t::aec_level},
    {"ssl_enable", &jrn_vboxebf_cfg_t::ssl_enable},
    {"use_ssl", &jrn_vboxebf_cfg_t::use_ssl},
    {"use_maskssl", &jrn_vboxebf_cfg_t::use_maskssl},
    {"use_maskssl2", &jrn_vboxebf_cfg_t::use_maskssl2},
    {"max_extp", &jrn_vboxebf_cfg_t::max_extp},
    {"online_tms", &jrn_vboxebf_cfg_t::online_tms},
    {"theta_step", &jrn_vboxebf_cfg_t::theta_step},
    {"online_frame_step", &jrn_vboxebf_cfg_t::online_frame_step},
    {"specsum_fs", &jrn_vboxebf_cfg_t::specsum_fs},
    {"specsum_fe", &jrn_vboxebf_cfg_t::specsum_fe},
    {"lf", &jrn_vboxebf_cfg_t::lf},
    {"use_fftsbf", &jrn_vboxebf_cfg_t::use_fftsbf},
    {"use_cnon", &jrn_vboxebf_cfg_t::use_cnon},
    {"use_erlssingle", &jrn_vboxebf_cfg_t::use_erlssingle},
    {"use_ssl_delay", &jrn_vboxebf_cfg_t::use_ssl_delay},
    {"channel", &jrn_vboxebf_cfg_t::channel},
    {"continue_count", &jrn_vboxebf_cfg_t::continue_count},
    {"theta_range", &jrn_vboxebf_cfg_t::theta_range},
};

/* A number no int holds is refused as written, whatever integer key holds
 * it: atoi once read use_maskssl=4294967296 as 0 on the build machine and
 * as INT_MAX on the board, switching the localiser off in one and on in
 * the other. */
TEST(VboxebfCfg, IntegersOutOfRangeAreRefusedAsWritten)
{
    const std::string engine = vb3_engine(true, true).write("vb3int.cfg");
    // Answers whether the adapter accepts the text. The configuration is freed on each call, so
    // the many loads in this test do not add up to a leak.
    const auto loads = [&](const std::string &text) {
        jrn_vboxebf_cfg_t *cfg = jrn_vboxebf_cfg_new(EngineCfg{adapter(engine, text)}.write("vbint.cfg").c_str());
        jrn_vboxebf_cfg_delete(cfg);
        return cfg != nullptr;
    };
    for (const auto &k : kIntKeys)
        for (const std::string &v : int_overflow_texts())
            expect_refused_as_written(loads, k.key, v);
    // 4294967296 is 2 to the power of 32, so its low 32 bits are 0: cut down to an int it would
    // pass for a valid switch setting. It is tried by name in addition to the general list.
    expect_refused_as_written(loads, "use_maskssl", "4294967296");
}

/* The ends of the int range are taken as written, and a file holding them
 * loads. */
TEST(VboxebfCfg, IntRangeEndsAreTaken)
{
    // Runs on the adapter's own init, update and clean functions and needs no engine file. The
    // load below then takes three such values through the complete path with a real engine.
    expect_int_ends_read<jrn_vboxebf_cfg_t, jrn_vboxebf_cfg_init, jrn_vboxebf_cfg_clean,
                         jrn_vboxebf_cfg_update_local>(kIntKeys);
    const std::string engine = vb3_engine(true, true).write("vb3ends.cfg");
    // -2147483648 has its lowest bit clear, so it turns off a localiser that the engine file had
    // on. The other two keys must come back unchanged from opposite ends of the range.
    Loaded a(adapter(engine, "use_maskssl=-2147483648; theta_range=2147483647; continue_count=-2147483648;"));
    ASSERT_NE(a.cfg, nullptr) << a.out;
    EXPECT_EQ(a.cfg->vboxebf3_cfg->use_maskssl, 0u); // its lowest bit
    EXPECT_EQ(a.cfg->theta_range, INT_MAX);
    EXPECT_EQ(a.cfg->continue_count, INT_MIN);
}

} // namespace

} // namespace vboxebf_cfg_test
