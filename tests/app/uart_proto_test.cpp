/*
 * Exercises the board's serial protocol without hardware: report frames, the direction filter
 * behind them, the collector that cuts host bytes into frames, the dispatcher that answers those
 * frames, and the lookup of voice phrases. Filter cases run once through the C code and once
 * through a Python model, and both traces must be equal. Frames gathers what the collector
 * delivers, while Recorder stands in for port, files, hooks and shell and logs their use in order.
 * The shell hook and the default filter state belong to the whole process, so a test has to
 * restore the one and keep away from the other.
 */
#include "app/uart_proto.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "app/board.h"
#include "tests/support/py_oracle.h"

namespace uart_proto_test {

namespace
{

using Bytes = std::vector<uint8_t>;

// The buffer has exactly JRN_UART_REPORT_BYTES, and returning it as a vector lets a test compare
// the whole frame in one step.
Bytes report(int v)
{
    Bytes b(JRN_UART_REPORT_BYTES);
    jrn_uart_report(b.data(), v);
    return b;
}

TEST(UartReport, FrameCarriesTheLowByteAndItsSuccessor)
{
    // 95 is 0x5F, so the frame carries 5F and later 60. Both bytes are cut to eight bits on their
    // own: 255 gives FF and then 00 with no carry into the byte before it, and -1 gives the same
    // frame because its low byte is also FF.
    EXPECT_EQ(report(95), (Bytes{0xFF, 0x00, 0x5F, 0x01, 0x00, 0x60}));
    EXPECT_EQ(report(JRN_UART_NO_DIRECTION), (Bytes{0xFF, 0x00, 0xE6, 0x01, 0x00, 0xE7}));
    EXPECT_EQ(report(JRN_UART_SPEAKER_ACTIVE), (Bytes{0xFF, 0x00, 0xE7, 0x01, 0x00, 0xE8}));
    EXPECT_EQ(report(255), (Bytes{0xFF, 0x00, 0xFF, 0x01, 0x00, 0x00}));
    EXPECT_EQ(report(-1), (Bytes{0xFF, 0x00, 0xFF, 0x01, 0x00, 0x00}));
    EXPECT_EQ(report(0), (Bytes{0xFF, 0x00, 0x00, 0x01, 0x00, 0x01}));
}

/* ---- direction filter against the reference model ---- */

struct FilterCase {
    // A borrowed pointer; the cases here pass string literals, which live for the whole run.
    const char *name;
    int use_thetaup = 1;
    int count = 5, min_theta = 30, max_theta = 150, hold = 24;
    float min_nspecsum = 0.84f, sil_specsum = 0.5f;
    // In the order first, change_count, err_cnt. With first at 1 nothing has been accepted yet;
    // settled() starts from 0 instead.
    jrn_dirfilter_shared_t start = {1, 0, 0};
    float smoothed = 90.0f, anchor = 90.0f;
    // Angle in degrees and score, fed to the filter in this order.
    std::vector<std::pair<int, float>> readings;
};

std::string model_path()
{
    return std::string(YSP_SOURCE_DIR) + "/tools/oracles/dirfilter_model.py";
}

/* Per reading: V, first, change_count, err_cnt, smoothed, anchor. */
std::vector<double> run_filter(const FilterCase &c)
{
    // A local shared state keeps the cases from influencing one another or the process-wide
    // counters. jrn_dirfilter_init() has to come first, because it sets smoothed and anchor to 90
    // itself and would overwrite the case's values.
    jrn_dirfilter_shared_t shared = c.start;
    jrn_dirfilter_t f;
    jrn_dirfilter_init(&f, &shared);
    f.use_thetaup = c.use_thetaup;
    f.count = c.count;
    f.min_theta = c.min_theta;
    f.max_theta = c.max_theta;
    f.hold = c.hold;
    f.min_nspecsum = c.min_nspecsum;
    f.sil_specsum = c.sil_specsum;
    f.smoothed = c.smoothed;
    f.anchor = c.anchor;
    std::vector<double> out;
    for (auto [theta, score] : c.readings) {
        const int v = jrn_dirfilter_step(&f, theta, score);
        // Taken after the step, so the values show the state this reading left behind. Their order
        // has to be the one the model returns, and expect_matches_model() relies on there being
        // six per reading.
        out.insert(out.end(), {(double)v, (double)shared.first, (double)shared.change_count,
                               (double)shared.err_cnt, (double)f.smoothed, (double)f.anchor});
    }
    return out;
}

std::vector<double> run_model(const FilterCase &c)
{
    // The order is a contract with dirfilter_model(), which gets these as one flat array. Floats
    // are widened, not written out as decimals: 0.84f arrives as about 0.83999997, so a score of
    // 0.84f lies exactly on the threshold on both sides.
    std::vector<double> params = {(double)c.use_thetaup, (double)c.count,  (double)c.min_theta,
                                  (double)c.max_theta,   (double)c.hold,   c.min_nspecsum,
                                  c.sil_specsum,         (double)c.start.first,
                                  (double)c.start.change_count,
                                  (double)c.start.err_cnt, c.smoothed,     c.anchor};
    std::vector<double> thetas, scores;
    for (auto [theta, score] : c.readings) {
        thetas.push_back(theta);
        scores.push_back(score);
    }
    // The snippet executes the script's text, which defines dirfilter_model in place. It sees the
    // three arrays as the list a and leaves its result in out.
    const std::string code = "exec(open('" + model_path() + "').read())\nout = dirfilter_model(a)\n";
    return py_oracle(code.c_str(), {params, thetas, scores});
}

// Compares doubles exactly, without a tolerance, so the model has to reproduce the filter's
// rounding too. Lengths are checked first because the loop indexes both lists. For i = 13 the
// message says reading 2, field 1, which is first. A mismatch leaves the function, so later cases
// of the list are not run.
void expect_matches_model(const std::vector<FilterCase> &cases)
{
    for (const FilterCase &c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = run_filter(c), want = run_model(c);
        ASSERT_EQ(got.size(), want.size());
        for (size_t i = 0; i < got.size(); ++i)
            ASSERT_EQ(got[i], want[i]) << "reading " << i / 6 << ", field " << i % 6;
    }
}

/* A stable talker at 90 degrees, then whatever the case adds. */
FilterCase settled(const char *name, std::vector<std::pair<int, float>> more, int hold = 24)
{
    // Three full-score readings within one degree of the initial 90, with first already 0, so the
    // added readings meet a filter that is following a talker rather than one still waiting for
    // its first direction.
    FilterCase c;
    c.name = name;
    c.hold = hold;
    c.start = {0, 0, 0};
    c.readings = {{90, 1.0f}, {91, 1.0f}, {89, 1.0f}};
    c.readings.insert(c.readings.end(), more.begin(), more.end());
    return c;
}

TEST(DirFilter, SequencesMatchTheReferenceModel)
{
    std::vector<FilterCase> cases;

    FilterCase off;
    off.name = "raw directions";
    off.use_thetaup = 0;
    off.readings = {{95, 1.0f}, {40, 0.5f}, {41, 0.4f}, {300, 0.9f}, {-5, 0.0f}, {230, 0.6f}};
    cases.push_back(off);
    // The same four readings under three holds: two weak ones, one at 0.6, which is above the
    // silence level of 0.5, then a weak one again. The stronger reading in the middle shows what
    // interrupting a weak run does.
    for (int hold : {0, 1, 24}) {
        FilterCase c = off;
        c.name = hold == 0 ? "raw, hold 0" : hold == 1 ? "raw, hold 1" : "raw, hold 24";
        c.hold = hold;
        c.start = {0, 0, 0};
        c.readings = {{100, 0.2f}, {100, 0.2f}, {100, 0.6f}, {100, 0.2f}};
        cases.push_back(c);
    }

    FilterCase first;
    // Begins with first at 1. The scores step across 0.84 and the angles touch min_theta and
    // max_theta, so the first acceptance is compared with the model right at its edges.
    first.name = "first acceptance";
    first.readings = {{90, 0.6f},  {90, 0.84f}, {30, 1.0f}, {150, 1.0f}, {90, 0.5f},
                      {90, -1.0f}, {95, 0.85f}, {96, 1.0f}, {97, 0.3f}};
    cases.push_back(first);

    // Seven readings at 130 against a count of 5, so the trace covers the state before, at and
    // after the moment the count is reached; the 131 then follows from the new place.
    cases.push_back(settled("40-degree jump, anchor moves after count",
                            {{130, 1.0f}, {130, 1.0f}, {130, 1.0f}, {130, 1.0f}, {130, 1.0f},
                             {130, 1.0f}, {130, 1.0f}, {131, 1.0f}}));
    cases.push_back(settled("jump of 20 and back", {{110, 1.0f}, {110, 1.0f}, {92, 1.0f}, {88, 1.0f}}));
    for (int hold : {0, 1, 24})
        cases.push_back(settled("rejections under each hold",
                                {{90, 0.7f}, {90, 0.7f}, {90, 0.2f}, {90, -10.0f}, {90, 0.84f}, {90, 1.0f}},
                                hold));
    // 0.8400001f and 0.5000001f are floats just above the two thresholds. Together with the exact
    // values they tell a strict comparison from one that admits equality.
    cases.push_back(settled("score boundaries",
                            {{95, 0.0f}, {95, 0.5f}, {95, 0.84f}, {95, 0.8400001f}, {95, 0.5000001f}}));
    cases.push_back(settled("theta at the bounds", {{30, 1.0f}, {150, 1.0f}, {29, 1.0f}, {151, 1.0f}, {31, 1.0f}}));
    // The third reading is both weak and 50 degrees away, so a difference in how such a reading is
    // counted shows in err_cnt.
    cases.push_back(settled("double count", {{90, 0.3f}, {90, 0.3f}, {140, 0.3f}, {90, 0.9f}}, 3));
    cases.push_back(settled("rejected jump in silence", {{140, 0.45f}, {140, 0.45f}, {140, 0.45f}}));

    expect_matches_model(cases);
}

TEST(DirFilter, SeededRandomReadingsMatchTheReferenceModel)
{
    // The seed fixes the generator, but the standard leaves the distributions' algorithms to the
    // library, so another library may give other readings. That does no harm, since filter and
    // model get the same list. Scores from -0.3 to 1.6 fall on both sides of the two thresholds.
    std::mt19937 rng(20261217);
    std::uniform_int_distribution<int> jump(-45, 45), pick(0, 9);
    std::uniform_real_distribution<float> score(-0.3f, 1.6f);
    for (int thetaup : {1, 0}) {
        FilterCase c;
        c.name = thetaup ? "random, smoothed" : "random, raw";
        c.use_thetaup = thetaup;
        // Shorter than the default of 24, so that a run of a few weak readings is enough to reach
        // it.
        c.hold = 4;
        // The angle stays within 0 to 180. About one reading in ten lands anywhere in that range;
        // the others move by jump / 5, which integer division limits to 9 degrees either way.
        // Angles outside min_theta and max_theta therefore occur as well.
        int theta = 90;
        for (int i = 0; i < 1000; ++i) {
            /* Mostly a wandering talker, now and then a far jump. */
            theta = pick(rng) == 0 ? (int)(rng() % 181) : std::max(0, std::min(180, theta + jump(rng) / 5));
            c.readings.push_back({theta, score(rng)});
        }
        expect_matches_model({c});
    }
}

TEST(DirFilter, HandCheckedReportsWithTheDefaultConfiguration)
{
    jrn_mod_cfg_t cfg;
    jrn_mod_cfg_init(&cfg);
    // Has to be set before jrn_dirfilter_configure(), which carries the settings into the filter.
    // A later change to cfg needs another call, as in the loop at the end.
    cfg.use_thetaup = 1;
    jrn_dirfilter_shared_t shared = {1, 0, 0};
    jrn_dirfilter_t f;
    jrn_dirfilter_init(&f, &shared);
    EXPECT_EQ(f.smoothed, 90.0f);
    EXPECT_EQ(f.anchor, 90.0f);
    jrn_dirfilter_configure(&f, &cfg);
    EXPECT_EQ(f.hold, 24);
    EXPECT_EQ(f.count, 5);

    /* Nothing accepted yet: 0 while there is sound, 230 in silence. */
    EXPECT_EQ(jrn_dirfilter_step(&f, 90, 0.7f), 0);
    EXPECT_EQ(jrn_dirfilter_step(&f, 90, 0.4f), 230);
    // The first accepted reading still reports 0 and merely clears first; the next one at the same
    // angle reports 90.
    EXPECT_EQ(jrn_dirfilter_step(&f, 90, 1.0f), 0);
    EXPECT_EQ(shared.first, 0);
    EXPECT_EQ(jrn_dirfilter_step(&f, 90, 1.0f), 90);
    /* 40 degrees off: rejected, yet the report already holds 0.9 of it. */
    EXPECT_EQ(jrn_dirfilter_step(&f, 130, 1.0f), 126);
    // The 126 above is 0.9 * 130 + 0.1 * 90 = 117 + 9. That the reading was rejected shows in the
    // counters, which both go up by one.
    EXPECT_EQ(shared.change_count, 1);
    EXPECT_EQ(shared.err_cnt, 1);

    // These pairs fit a division by 128 that cuts toward zero: 255 gives 1, 256 gives 2, 127 gives
    // 0 and -200 gives -1, where an arithmetic right shift by seven would give -2.
    for (auto [delay, hold] : {std::pair<int, int>{255, 1}, {256, 2}, {127, 0}, {-200, -1}}) {
        cfg.right_delay_time = delay;
        jrn_dirfilter_configure(&f, &cfg);
        EXPECT_EQ(f.hold, hold) << delay;
    }
    jrn_mod_cfg_clean(&cfg);
}

TEST(DirFilter, DefaultSharedStateIsTheProcessOne)
{
    // Reads the untouched initial values of a global, so it depends on the other tests giving
    // their filters a state of their own. Stepping a filter that was set up with nullptr could
    // change these numbers for whatever runs later in the process.
    jrn_dirfilter_t f;
    jrn_dirfilter_init(&f, nullptr);
    EXPECT_EQ(f.shared, &jrn_dirfilter_process);
    EXPECT_EQ(jrn_dirfilter_process.first, 1);
    EXPECT_EQ(jrn_dirfilter_process.change_count, 0);
    EXPECT_EQ(jrn_dirfilter_process.err_cnt, 0);
}

TEST(DirFilter, DebugLineCarriesInputAndReport)
{
    jrn_dirfilter_shared_t shared = {0, 0, 0};
    jrn_dirfilter_t f;
    jrn_dirfilter_init(&f, &shared);
    f.debug = 1;
    // The score of 0.25 is below this level, so the report is 230 and not 77. err_cnt starts at 0
    // and prints as 1: the line is written after the reading has been counted.
    f.sil_specsum = 0.5f;
    testing::internal::CaptureStdout();
    jrn_dirfilter_step(&f, 77, 0.25f);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "================================================in_theta=77 theta =230 nspecsum = 0.250000 "
              "err_cnt=1\n");
}

/* ---- host frames ---- */

struct Frames {
    // The collector is given the address of this object for its callback, so a Frames must stay
    // where it was built; a copy would go on delivering into the original.
    jrn_uart_collector_t c;
    std::vector<Bytes> got;
    Frames()
    {
        jrn_uart_collector_init(&c);
        // The bytes are copied during the callback, so got does not depend on a buffer that later
        // input may overwrite.
        jrn_uart_collector_set_notify(&c, this, [](void *u, const uint8_t *f, int n) {
            static_cast<Frames *>(u)->got.emplace_back(f, f + n);
        });
    }
    void feed(const Bytes &b) { ASSERT_EQ(jrn_uart_collector_feed(&c, b.data(), (int)b.size()), 0); }
};

const Bytes kStop = {0x81, 0x01, 0x0E, 0x12, 0x01, 0xFF};
const Bytes kFw = {0x81, 0x09, 0x04, 0xE5, 0x00, 0x00, 0xFF};

TEST(UartCollector, FramesInAnyChunking)
{
    struct Case {
        const char *name;
        std::vector<Bytes> chunks;
        std::vector<Bytes> frames;
    };
    // Bytes before an 81 are dropped, FF ends a frame, and an 81 inside a frame cancels it without
    // starting another. In 81 01 81 01 FF 81 09 and so on, the second 81 cancels, 01 and FF are
    // noise, and the third 81 starts the frame that arrives. An FF directly after 81 completes a
    // frame of two bytes.
    const Case cases[] = {
        {"split after 0E", {{0x00, 0x81, 0x01, 0x0E}, {0x12, 0x01, 0xFF}}, {kStop}},
        {"second 81 discards and is skipped", {{0x81, 0x01, 0x81, 0x01, 0x04, 0xE1, 0x02, 0xFF}}, {}},
        {"81 after a discard starts nothing, the next one does",
         {{0x81, 0x01, 0x81, 0x01, 0xFF, 0x81, 0x09, 0x04, 0xE5, 0x00, 0x00, 0xFF}},
         {kFw}},
        {"two frames in one read, noise around", {{0x10, 0x81, 0x01, 0x0E, 0x12, 0x01, 0xFF, 0xFF, 0x00,
                                                   0x81, 0x09, 0x04, 0xE5, 0x00, 0x00, 0xFF, 0x42}},
         {kStop, kFw}},
        {"bare FF is noise", {{0xFF, 0xFF}, {0x81, 0xFF}}, {{0x81, 0xFF}}},
        {"empty reads change nothing", {{}, {0x81}, {}, {0x01, 0x0E, 0x12, 0x01}, {}, {0xFF}}, {kStop}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Frames f;
        for (const Bytes &b : c.chunks)
            f.feed(b);
        EXPECT_EQ(f.got, c.frames);
    }

    // One byte per call, so the collector has to carry its whole progress from call to call.
    Frames one;
    for (uint8_t b : kFw)
        one.feed({b});
    EXPECT_EQ(one.got, std::vector<Bytes>{kFw});
}

TEST(UartCollector, OverlongFrameIsDroppedAndTheNextCommandStillArrives)
{
    Frames f;
    // One 81 and no FF, running 40 bytes past the limit. The collector gives up inside this read
    // and takes the rest as noise, which is why the message appears once and collecting is 0
    // afterwards. kStop then starts from idle.
    Bytes junk = {0x81};
    junk.resize(JRN_UART_FRAME_MAX + 40, 0x55);
    testing::internal::CaptureStdout();
    f.feed(junk);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("uart frame too long, dropped"), std::string::npos);
    EXPECT_EQ(out.find("dropped", out.find("dropped") + 1), std::string::npos) << "one line only";
    EXPECT_EQ(f.c.collecting, 0);
    f.feed(kStop);
    EXPECT_EQ(f.got, std::vector<Bytes>{kStop});

    /* The longest frame that fits still completes. */
    Bytes full = {0x81};
    // The 81 and the filling make JRN_UART_FRAME_MAX - 1 bytes, and the FF brings the frame
    // exactly to the limit: start and end bytes count toward it.
    full.resize(JRN_UART_FRAME_MAX - 1, 0x55);
    full.push_back(0xFF);
    Frames g;
    g.feed(full);
    EXPECT_EQ(g.got, std::vector<Bytes>{full});
}

TEST(UartCollector, RefusesBadArguments)
{
    Frames f;
    // A null pointer is refused when bytes are promised, but accepted with length 0. Empty reads
    // depend on that, since data() of an empty vector may be null.
    EXPECT_EQ(jrn_uart_collector_feed(&f.c, nullptr, 3), -1);
    EXPECT_EQ(jrn_uart_collector_feed(&f.c, kStop.data(), -1), -1);
    EXPECT_EQ(jrn_uart_collector_feed(&f.c, nullptr, 0), 0);
}

TEST(UartCommands, OnlyWholeFramesOfTheTableAreCommands)
{
    // The length and each byte have to match a table entry. near_start differs from the start
    // command in one byte, the shortened kFw lacks its FF, and longer is kStop with one byte more;
    // all three give -1.
    EXPECT_EQ(jrn_uart_cmd_find(kStop.data(), 6), JRN_UART_CMD_CONSIST_STOP);
    EXPECT_EQ(jrn_uart_cmd_find(kFw.data(), 7), JRN_UART_CMD_FW_VERSION);
    const Bytes start = {0x81, 0x01, 0x0E, 0x00, 0x00, 0xFF}, near_start = {0x81, 0x01, 0x0E, 0x00, 0x05, 0xFF};
    EXPECT_EQ(jrn_uart_cmd_find(start.data(), 6), JRN_UART_CMD_CONSIST_START);
    EXPECT_EQ(jrn_uart_cmd_find(near_start.data(), 6), -1);
    EXPECT_EQ(jrn_uart_cmd_find(kFw.data(), 6), -1);
    const Bytes longer = {0x81, 0x01, 0x0E, 0x12, 0x01, 0xFF, 0xFF};
    EXPECT_EQ(jrn_uart_cmd_find(longer.data(), 7), -1);
}

/* ---- the dispatcher with a recording context ---- */

struct Recorder {
    // Port writes, hooks and shell commands go into one list, so a test can check their order
    // across these channels and not just within each.
    jrn_uart_cmd_ctx_t ctx{};
    std::vector<std::string> events; // "shell:<text>", "write:<hex>", "start", "stop"
    // The value of ctx.upgrading as each shell command saw it. run() clears events but not this
    // list, so it grows over the recorder's life.
    std::vector<int> upgrading_at_shell;
    // Path to contents. A path not in the map reads as a missing file, one with an empty string as
    // an empty file.
    std::map<std::string, std::string> files;

    Recorder()
    {
        // A lambda that becomes a C function pointer cannot capture, so each callback finds its
        // recorder through this pointer.
        ctx.user_data = this;
        ctx.write = [](void *u, const void *d, int n) {
            auto *r = static_cast<Recorder *>(u);
            std::string hex;
            for (int i = 0; i < n; ++i) {
                // Room for two digits, the space and the terminator. The last space is cut off
                // below; with n = 0 the size minus one wraps to npos and the result is an empty
                // string.
                char b[4];
                snprintf(b, sizeof b, "%02X ", ((const uint8_t *)d)[i]);
                hex += b;
            }
            r->events.push_back("write:" + hex.substr(0, hex.size() - 1));
            return n;
        };
        ctx.read_file = [](void *u, const char *path, int *len) -> char * {
            auto *r = static_cast<Recorder *>(u);
            auto it = r->files.find(path);
            if (it == r->files.end())
                return nullptr;
            // Allocated with malloc and handed over; the recorder keeps no pointer to it. The
            // extra byte carries the terminator, which std::string guarantees behind its data,
            // while len leaves it out.
            char *buf = (char *)malloc(it->second.size() + 1);
            memcpy(buf, it->second.data(), it->second.size() + 1);
            *len = (int)it->second.size();
            return buf;
        };
        ctx.consist_start = [](void *u) { static_cast<Recorder *>(u)->events.push_back("start"); };
        ctx.consist_stop = [](void *u) { static_cast<Recorder *>(u)->events.push_back("stop"); };
        jrn_board_shell_t shell = {};
        shell.user = this;
        shell.system = [](void *u, const char *text) {
            auto *r = static_cast<Recorder *>(u);
            r->events.push_back(std::string("shell:") + text);
            r->upgrading_at_shell.push_back(r->ctx.upgrading.load());
            return 0;
        };
        // The shell is set for the process and not for ctx, so the Recorder built last receives
        // the commands and one at a time should be alive. The destructor removes the hook before
        // its user pointer can dangle.
        jrn_board_set_shell(&shell);
    }
    ~Recorder() { jrn_board_set_shell(nullptr); }
    // A copy would still carry the original's address in ctx.user_data, and its destructor would
    // take away the hook while the original is in use.
    Recorder(const Recorder &) = delete;
    Recorder &operator=(const Recorder &) = delete;

    std::string run(const Bytes &frame)
    {
        events.clear();
        testing::internal::CaptureStdout();
        jrn_uart_cmd_run(&ctx, frame.data(), (int)frame.size());
        return testing::internal::GetCapturedStdout();
    }
};

const Bytes kService = {0x81, 0x01, 0x04, 0xE1, 0x02, 0xFF};
const Bytes kAlgo = {0x81, 0x09, 0x04, 0xE6, 0x00, 0x00, 0xFF};

TEST(UartCommands, ServiceModeRunsTheGadgetSetupThenRepliesThenUpgrades)
{
    if (jrn_board_root()[0])
        GTEST_SKIP() << "command texts are compared with the board's own paths";
    Recorder r;
    const std::string out = r.run(kService);
    // The order matters. Old links go before new ones are made, each function directory exists
    // before it is linked, and the controller's name goes into UDC last, the write that enables a
    // configfs gadget. The host gets its reply before the updater starts.
    const std::vector<std::string> want = {
        "shell:rm /sys/kernel/config/usb_gadget/g1/configs/c.1/f*",
        "shell:echo 0x18d1 > /sys/kernel/config/usb_gadget/g1/idVendor",
        "shell:echo 0x2d05 > /sys/kernel/config/usb_gadget/g1/idProduct",
        "shell:mkdir /sys/kernel/config/usb_gadget/g1/functions/ffs.adb",
        "shell:mkdir /sys/kernel/config/usb_gadget/g1/functions/uac1.gs0",
        "shell:mkdir /sys/kernel/config/usb_gadget/g1/functions/acm.usb0",
        "shell:ln -s /sys/kernel/config/usb_gadget/g1/functions/uac1.gs0 "
        "/sys/kernel/config/usb_gadget/g1/configs/c.1/f0",
        "shell:ln -s /sys/kernel/config/usb_gadget/g1/functions/acm.usb0/ "
        "/sys/kernel/config/usb_gadget/g1/configs/c.1/f1",
        "shell:ln -s /sys/kernel/config/usb_gadget/g1/functions/ffs.adb "
        "/sys/kernel/config/usb_gadget/g1/configs/c.1/f2",
        "shell:ls /sys/class/udc/ | xargs echo > /sys/kernel/config/usb_gadget/g1/UDC",
        "write:90 41 FF 90 51 FF",
        "shell:/usr/bin/norvale/624_ota_packge/tavrin/brisk_uartup -c "
        "/usr/bin/norvale/624_ota_packge/tavrin/res/uart.cfg",
    };
    EXPECT_EQ(r.events, want);
    // Ten setup commands see 0 and the eleventh, the updater, sees 1; after the call the flag is 0
    // again. The reply is a port write and has no entry here.
    EXPECT_EQ(r.upgrading_at_shell, (std::vector<int>{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}));
    EXPECT_EQ(r.ctx.upgrading.load(), 0);
    EXPECT_NE(out.find("**********************cmd:0x81 0x01 0x04 0xe1 0x02 0xff \n"), std::string::npos);
    EXPECT_NE(out.find("---->open uart"), std::string::npos);
    EXPECT_NE(out.find("cmd: rm /sys/kernel/config/usb_gadget/g1/configs/c.1/f*\n"), std::string::npos);
    EXPECT_NE(out.find("cmd: /usr/bin/norvale/624_ota_packge/tavrin/brisk_uartup -c"), std::string::npos);
}

TEST(UartCommands, ConsistencyStartAndStopReachTheirHooks)
{
    Recorder r;
    std::string out = r.run({0x81, 0x01, 0x0E, 0x00, 0x00, 0xFF});
    EXPECT_EQ(r.events, std::vector<std::string>{"start"});
    EXPECT_NE(out.find("===============>>>>>>>>>>>>consist start"), std::string::npos);
    out = r.run(kStop);
    EXPECT_EQ(r.events, std::vector<std::string>{"stop"});
    EXPECT_NE(out.find("===============>>>>>>>>>>>>consist stop"), std::string::npos);

    /* Without hooks the lines are still printed. */
    r.ctx.consist_start = nullptr;
    out = r.run({0x81, 0x01, 0x0E, 0x00, 0x00, 0xFF});
    EXPECT_TRUE(r.events.empty());
    EXPECT_NE(out.find("consist start"), std::string::npos);
}

TEST(UartCommands, VersionReplies)
{
    struct Case {
        const char *name;
        bool fw;
        const char *file; // null: missing
        const char *reply;
        const char *printed; // null: no version line
    };
    // A reply is 90 50, the text, FF. For fw the dots go first, then one final newline: 1.2.3
    // becomes 31 32 33, while a second newline stays as 0A. A file that is missing, empty or made
    // of dots alone gives 46 30 30 31, which is F001. A dot with a newline does not, because the
    // newline still counts as content when emptiness is tested. For algo the dots stay, as 2E, and
    // the fallback is A001.
    const Case cases[] = {
        {"fw with newline", true, "1.2.3\n", "write:90 50 31 32 33 FF", "fw version: 123\n\n"},
        {"fw of dots and a newline", true, ".\n", "write:90 50 FF", "fw version: \n\n"},
        {"fw of dots only", true, "...", "write:90 50 46 30 30 31 FF", nullptr},
        {"fw missing", true, nullptr, "write:90 50 46 30 30 31 FF", nullptr},
        {"fw empty", true, "", "write:90 50 46 30 30 31 FF", nullptr},
        {"fw without newline", true, "2.10", "write:90 50 32 31 30 FF", "fw version: 210\n"},
        {"fw keeps a second newline", true, "4\n\n", "write:90 50 34 0A FF", "fw version: 4\n\n\n"},
        {"algo keeps dots", false, "A1.0.2\n", "write:90 50 41 31 2E 30 2E 32 FF", "algo version: A1.0.2\n\n"},
        {"algo empty", false, "", "write:90 50 41 30 30 31 FF", nullptr},
        {"algo missing", false, nullptr, "write:90 50 41 30 30 31 FF", nullptr},
        {"algo only a newline", false, "\n", "write:90 50 FF", "algo version: \n\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Recorder r;
        const char *path = jrn_board_path(c.fw ? JRN_BOARD_FW_VERSION : JRN_BOARD_ALGO_VERSION);
        // Entered under the path jrn_board_path() gives, so the cases hold with a board root set
        // as well.
        if (c.file)
            r.files[path] = c.file;
        const std::string out = r.run(c.fw ? kFw : kAlgo);
        EXPECT_EQ(r.events, std::vector<std::string>{c.reply});
        EXPECT_NE(out.find(c.fw ? "get fw version" : "get algo version"), std::string::npos);
        // The colon and space keep this from matching the line that announces the request, so its
        // absence shows that a fallback prints no version.
        const char *label = c.fw ? "fw version: " : "algo version: ";
        if (c.printed)
            EXPECT_NE(out.find(c.printed), std::string::npos) << out;
        else
            EXPECT_EQ(out.find(label), std::string::npos) << out;
    }
}

TEST(UartCommands, VersionFilesAreTheBoardOnes)
{
    /* The default reader goes to the real paths; none exists here unless a
     * board root was set up, so the defaults come back. */
    if (jrn_board_root()[0])
        GTEST_SKIP() << "a board root may hold version files";
    Recorder r;
    r.ctx.read_file = nullptr;
    r.run(kAlgo);
    EXPECT_EQ(r.events, std::vector<std::string>{"write:90 50 41 30 30 31 FF"});
    EXPECT_STREQ(jrn_board_path(JRN_BOARD_FW_VERSION), "/sys/class/mrv_version/mrv_os_version");
    EXPECT_STREQ(jrn_board_path(JRN_BOARD_ALGO_VERSION), "/usr/bin/norvale/624_ota_packge/tavrin/version.txt");
}

TEST(UartCommands, OtherFramesDoNothingButArePrinted)
{
    Recorder r;
    // One byte away from the start command, the shortest frame the collector can deliver, and kFw
    // with one 00 missing. Searching with rfind from position 0 matches at the very beginning of
    // the output and nowhere else.
    for (const Bytes &f : {Bytes{0x81, 0x01, 0x0E, 0x00, 0x05, 0xFF}, Bytes{0x81, 0xFF},
                           Bytes{0x81, 0x09, 0x04, 0xE5, 0x00, 0xFF}}) {
        const std::string out = r.run(f);
        EXPECT_TRUE(r.events.empty());
        EXPECT_EQ(out.rfind("**********************cmd:0x81 ", 0), 0u) << out;
    }
}

TEST(UartCommands, WithoutPortNothingIsWritten)
{
    Recorder r;
    r.ctx.write = nullptr;
    // With the file present a reply could be built, so the null write is the one reason that
    // nothing is recorded.
    r.files[jrn_board_path(JRN_BOARD_FW_VERSION)] = "1.0\n";
    r.run(kFw);
    EXPECT_TRUE(r.events.empty());
}

/* ---- voice commands ---- */

struct Row {
    const char *phrase;
    Bytes code;
};

// The order of the rows carries meaning: a shortened text takes the first row it fits, and the
// tests below refer to rows by index, such as 2, 7, 8 and 10.
const Row kRows[] = {
    {"开机", {0x99, 0x23, 0x80, 0x01, 0x7F, 0xAA}},
    {"关机", {0x99, 0x23, 0x01, 0x01, 0xFE, 0xAA}},
    {"切换OPS通道", {0x99, 0x23, 0x11, 0x01, 0xEE, 0xAA}},
    {"回到主页", {0x99, 0x23, 0x00, 0x01, 0xFF, 0xAA}},
    {"切换HDMI1通道", {0x99, 0x23, 0x0E, 0x01, 0xF1, 0xAA}},
    {"切换HDMI2通道", {0x99, 0x23, 0x0F, 0x01, 0xF0, 0xAA}},
    {"切换HDMI3通道", {0x99, 0x23, 0x10, 0x01, 0xEF, 0xAA}},
    {"切换VGA通道", {0x99, 0x23, 0x0B, 0x01, 0xF4, 0xAA}},
    {"音量加大", {0x99, 0x23, 0x17, 0x01, 0xE8, 0xAA}},
    {"音量降低", {0x99, 0x23, 0x18, 0x01, 0xE7, 0xAA}},
    {"启动白板", {0x70, 0x00, 0x00, 0x00, 0x01, 0xAA}},
    {"启动批注", {0x70, 0x00, 0x00, 0x00, 0x02, 0xAA}},
    {"启动录音", {0x70, 0x00, 0x00, 0x00, 0x03, 0xAA}},
    {"启动相机", {0x70, 0x00, 0x00, 0x00, 0x04, 0xAA}},
    {"启动光感", {0x70, 0x00, 0x00, 0x00, 0x05, 0xAA}},
    {"启动音乐模式", {0x70, 0x00, 0x00, 0x00, 0x06, 0xAA}},
};

/* The code looked up, or empty for no match. */
Bytes lookup(const char *text, int bytes)
{
    uint8_t code[JRN_UART_REPORT_BYTES] = {};
    int count = 0;
    // A successful lookup prints the code; the capture keeps that out of the test log.
    testing::internal::CaptureStdout();
    const int r = jrn_comm_get_number(text, bytes, code, &count);
    testing::internal::GetCapturedStdout();
    if (r != 0)
        return {};
    EXPECT_EQ(count, JRN_UART_REPORT_BYTES);
    return Bytes(code, code + JRN_UART_REPORT_BYTES);
}

TEST(VoiceCommands, EveryPhraseAndItsPrefix)
{
    /* First three bytes shared with an earlier row: that row wins. */
    const std::map<std::string, int> first_of_prefix = {{"切", 2}, {"音", 8}, {"启", 10}};
    // strlen counts bytes, and the leading characters here take three each in UTF-8, so a length
    // of 3 is the first character alone. For 切换HDMI1通道 that is 切, which row 2 already has, so the
    // lookup gives the code of row 2 instead of row 4.
    for (const Row &row : kRows) {
        SCOPED_TRACE(row.phrase);
        EXPECT_EQ(lookup(row.phrase, (int)strlen(row.phrase)), row.code);
        const std::string prefix(row.phrase, 3);
        auto it = first_of_prefix.find(prefix);
        EXPECT_EQ(lookup(row.phrase, 3), it == first_of_prefix.end() ? row.code : kRows[it->second].code);
    }
}

TEST(VoiceCommands, ComparisonStopsAtNulAndMissesGiveMinusOne)
{
    // The comparison behaves like strncmp. with_nul is 10 bytes long, but both texts end after
    // six, so it matches; cut ends after three while the phrase goes on, so it does not. 开机吧
    // misses because the phrase is over before its third character.
    const char with_nul[] = "开机\0xyz";
    EXPECT_EQ(lookup(with_nul, (int)sizeof(with_nul) - 1), kRows[0].code);
    const char cut[] = "开\0机";
    EXPECT_EQ(lookup(cut, (int)sizeof(cut) - 1), Bytes{});
    EXPECT_EQ(lookup("开机吧", 9), Bytes{});
    EXPECT_EQ(lookup("hello", 5), Bytes{});
    EXPECT_EQ(lookup("开机", -1), Bytes{});
    /* A text that does not end where it is cut: only its first bytes count. */
    EXPECT_EQ(lookup("切换VGA通道!!", (int)strlen("切换VGA通道")), kRows[7].code);

    uint8_t code[6];
    int count = 0;
    testing::internal::CaptureStdout();
    ASSERT_EQ(jrn_comm_get_number("开机", 6, code, &count), 0);
    // The bytes print as unpadded lower-case hex, so 01 appears as 1, and each is followed by a
    // space.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "99 23 80 1 7f aa \n");
}

} // namespace

} // namespace uart_proto_test
