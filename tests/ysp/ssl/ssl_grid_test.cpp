/*
 * The tests build small grids of directions, write scores into them by hand and compare the marked
 * peaks and picked directions with worked results. A spec first goes through the check, which
 * yields the counts that size the point array; the fill then sets angles and clears scores,
 * marking flags the local maxima, and selection reads those flags. Selection therefore depends on
 * marking having run after the last score change. Time stamps are tested separately, from frame
 * counts alone.
 */
#include "ysp/ssl/ssl_grid.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <string>
#include <vector>

namespace ssl_grid_test {

namespace
{

// Both maxima are inclusive, so 359 with step 1 gives 360 azimuths, and the default phi range of 0
// to 0 gives one elevation. The minima and the marking mode stay at zero from the initialiser;
// tests that need others set them on the returned copy.
ysp_ssl_grid_spec_t spec(int max_theta, int theta_step, int max_phi = 0, int phi_step = 1)
{
    ysp_ssl_grid_spec_t s{};
    s.max_theta = max_theta;
    s.theta_step = theta_step;
    s.max_phi = max_phi;
    s.phi_step = phi_step;
    s.max_extp = 3;
    s.rate = 16000;
    s.wins = 512;
    return s;
}

// Runs check and fill on construction and keeps the points together with the angles passed to the
// callback, so a test can compare the two records of the same grid.
struct Grid {
    int ntheta = 0, nphi = 0, ngrid = 0;
    std::vector<ysp_ssl_extp_t> p;
    std::vector<float> theta, phi; /* as handed to start */

    explicit Grid(const ysp_ssl_grid_spec_t &s)
    {
        EXPECT_EQ(ysp_ssl_grid_check(&s, &ntheta, &nphi, &ngrid), 0);
        // The counts come from the check, so it has to run first. The points start with values a
        // filled grid must not keep (score 5, peak flag 1), which shows up a fill that leaves a
        // field unwritten.
        p.assign(ngrid, ysp_ssl_extp_t{-1, -1, 5, 1});
        ysp_ssl_grid_fill(&s, p.data(), this, [](void *user, int g, float t, float f) {
            auto *self = (Grid *)user;
            // The number of angles stored so far is the index expected next, so this fails if the
            // fill skips a point, repeats one or visits them out of order.
            EXPECT_EQ(g, (int)self->theta.size());
            self->theta.push_back(t);
            self->phi.push_back(f);
        });
    }

    // Writes scores from index 0 upwards and leaves later points as they were. The list must not
    // be longer than the grid, since the index is not checked.
    void set(std::initializer_list<float> v)
    {
        int i = 0;
        for (float x : v)
            p[i++].nspecsum = x;
    }

    std::vector<int> marked() const
    {
        std::vector<int> m;
        for (int i = 0; i < ngrid; ++i)
            if (p[i].is_peak) m.push_back(i);
        return m;
    }
};

struct Picks {
    std::vector<ysp_ssl_extp_t> extp;
    std::vector<int> idx;
    // A count that selection never produces, so a call that forgets to write its result is
    // noticed.
    int n = -7;
};

// A negative n stands for the number of points in the whole grid. With an explicit first and n,
// selection looks at that range alone, while the pointer still refers to the start of the grid.
Picks select(const Grid &g, int max_extp, int min_thetasub, float thresh, int first = 0, int n = -1)
{
    Picks r;
    // One slot more than max_extp is allocated and the indices are preset to 99. A test can then
    // see whether selection wrote past its limit, and max_extp 0 still passes valid pointers.
    r.extp.assign(max_extp + 1, ysp_ssl_extp_t{});
    r.idx.assign(max_extp + 1, 99);
    ysp_ssl_grid_select(g.p.data(), first, n < 0 ? g.ngrid : n, max_extp, min_thetasub, thresh,
                        r.extp.data(), r.idx.data(), &r.n);
    return r;
}

std::vector<int> thetas(const Picks &r)
{
    std::vector<int> t;
    for (int i = 0; i < r.n; ++i)
        t.push_back(r.extp[i].theta);
    return t;
}

} // namespace

TEST(SslGrid, RecordLayout)
{
    // The offsets fix the layout of the record: two four-byte angles followed by the score.
    // Reordering or widening a field breaks this test even where the code still compiles.
    EXPECT_EQ(offsetof(ysp_ssl_extp_t, theta), 0u);
    EXPECT_EQ(offsetof(ysp_ssl_extp_t, phi), 4u);
    EXPECT_EQ(offsetof(ysp_ssl_extp_t, nspecsum), 8u);
    // The assignment is a compile-time check: a lambda without captures converts to the callback
    // type only if the parameter list fits.
    ysp_ssl_notify_f f = [](void *, ysp_ssl_extp_t *, int, int, int) {};
    (void)f;
}

TEST(SslGrid, FullCircleHas360PointsInOneRow)
{
    const Grid g(spec(359, 1));
    EXPECT_EQ(g.ntheta, 360);
    EXPECT_EQ(g.nphi, 1);
    EXPECT_EQ(g.ngrid, 360);
    for (int i = 0; i < 360; ++i) {
        EXPECT_EQ(g.p[i].theta, i);
        EXPECT_EQ(g.p[i].phi, 0);
        EXPECT_EQ(g.p[i].nspecsum, 0.0f);
        EXPECT_EQ(g.p[i].is_peak, 0u);
        EXPECT_EQ(g.theta[i], (float)i);
    }
    // Both ends of the half circle are points, hence 181 and not 180.
    const Grid half(spec(180, 1));
    EXPECT_EQ(half.ngrid, 181);
    EXPECT_EQ(half.p.back().theta, 180);
}

TEST(SslGrid, TwoDimensionalGridIsAzimuthOuter)
{
    // Azimuth gives 359 / 10 + 1 = 36 rows and elevation 90 / 30 + 1 = 4 points per row. Point (t,
    // p) lies at t * 4 + p, so elevation runs fastest.
    const Grid g(spec(359, 10, 90, 30));
    ASSERT_EQ(g.ntheta, 36);
    ASSERT_EQ(g.nphi, 4);
    ASSERT_EQ(g.ngrid, 144);
    for (int t = 0; t < 36; ++t)
        for (int p = 0; p < 4; ++p) {
            EXPECT_EQ(g.p[t * 4 + p].theta, 10 * t);
            EXPECT_EQ(g.p[t * 4 + p].phi, 30 * p);
            EXPECT_EQ(g.phi[t * 4 + p], 30.0f * p);
        }

    // Counting starts at the minima, also at a negative one: (150 - 30) / 60 + 1 = 3 azimuths and
    // (20 + 10) / 15 + 1 = 3 elevations.
    ysp_ssl_grid_spec_t s = spec(150, 60, 20, 15);
    s.min_theta = 30;
    s.min_phi = -10;
    const Grid w(s);
    EXPECT_EQ(w.ntheta, 3);
    EXPECT_EQ(w.nphi, 3);
    const std::vector<float> want_t = {30, 30, 30, 90, 90, 90, 150, 150, 150};
    const std::vector<float> want_p = {-10, 5, 20, -10, 5, 20, -10, 5, 20};
    EXPECT_EQ(w.theta, want_t);
    EXPECT_EQ(w.phi, want_p);
}

TEST(SslGrid, CheckRefusesGridsThatCannotBeCountedOrMarked)
{
    struct Case {
        const char *what;
        ysp_ssl_grid_spec_t s;
        int ret;
    };
    // Takes the spec by value and edits the copy, so each case differs from the base in just the
    // fields it names.
    auto with = [](ysp_ssl_grid_spec_t s, auto edit) {
        edit(s);
        return s;
    };
    const ysp_ssl_grid_spec_t base = spec(359, 1);
    // A line or circle needs two points to compare. Which count matters depends on the mode: with
    // max_theta 0 and max_phi 40, a row line has one point and is refused, while a whole-grid line
    // has 41 and passes. The last case would have 100001 * 100001 points, about 1e10, which no
    // 32-bit int holds.
    const Case cases[] = {
        {"default", base, 0},
        {"theta_step 0", with(base, [](auto &s) { s.theta_step = 0; }), -1},
        {"theta_step -5", with(base, [](auto &s) { s.theta_step = -5; }), -1},
        {"phi_step 0", with(base, [](auto &s) { s.phi_step = 0; }), -1},
        {"no rows", with(base, [](auto &s) { s.max_theta = -1; }), -1},
        {"min_theta above max_theta", with(base, [](auto &s) { s.min_theta = 360; }), -1},
        {"rows without points", with(base, [](auto &s) { s.max_phi = -1; }), -1},
        {"one circular point", with(base, [](auto &s) { s.max_theta = 0; }), -1},
        {"two circular points", with(base, [](auto &s) { s.max_theta = 1; }), 0},
        {"one line point", with(base, [](auto &s) { s.max_theta = 0, s.mark = YSP_SSL_MARK_ROW; }),
         -1},
        {"line row of one over a 2-D grid",
         with(base, [](auto &s) { s.max_theta = 0, s.max_phi = 40, s.mark = YSP_SSL_MARK_ROW; }),
         -1},
        {"whole-grid line over a 2-D grid",
         with(base, [](auto &s) { s.max_theta = 0, s.max_phi = 40, s.mark = YSP_SSL_MARK_GRID; }),
         0},
        {"whole-grid line of one point",
         with(base, [](auto &s) { s.max_theta = 0, s.mark = YSP_SSL_MARK_GRID; }), -1},
        {"2-D grid of one row", with(base, [](auto &s) { s.max_theta = 0, s.max_phi = 40; }), 0},
        {"max_extp 0", with(base, [](auto &s) { s.max_extp = 0; }), 0},
        {"max_extp -1", with(base, [](auto &s) { s.max_extp = -1; }), -1},
        {"rate 1000", with(base, [](auto &s) { s.rate = 1000; }), 0},
        {"rate 999", with(base, [](auto &s) { s.rate = 999; }), -1},
        {"wins 2", with(base, [](auto &s) { s.wins = 2; }), 0},
        {"wins 1", with(base, [](auto &s) { s.wins = 1; }), -1},
        {"azimuths past float steps", with(base, [](auto &s) { s.max_theta = 1 << 30; }), -1},
        {"more points than an int",
         with(base, [](auto &s) { s.max_theta = 100000, s.max_phi = 100000; }), -1},
    };
    for (const Case &c : cases) {
        // The outputs start at -3 so that a refusal can be shown to leave ngrid untouched.
        int ntheta = -3, nphi = -3, ngrid = -3;
        testing::internal::CaptureStdout();
        EXPECT_EQ(ysp_ssl_grid_check(&c.s, &ntheta, &nphi, &ngrid), c.ret) << c.what;
        const std::string out = testing::internal::GetCapturedStdout();
        if (c.ret) {
            // Searching backwards from position 0 can match only at the start, so this is a prefix
            // test. A refusal prints one line that names the function; an accepted spec prints
            // nothing.
            EXPECT_EQ(out.rfind("ysp_ssl_grid_check:", 0), 0u) << c.what << ": " << out;
            EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << c.what;
            EXPECT_EQ(ngrid, -3) << c.what;
        } else {
            EXPECT_EQ(out, "") << c.what;
            EXPECT_GT(ngrid, 0) << c.what;
        }
    }
}

TEST(SslGrid, MarkingTable)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char *what;
        int max_theta, max_phi, phi_step, mode;
        std::vector<float> v;
        std::vector<int> want;
    };
    // A point is marked when it is not below any neighbour, so equal neighbours mark each other
    // and flat zero areas show up in the expected lists. A comparison with NaN is false, which
    // bars both the NaN point and its neighbours. In "2-D rows wrap", the 7 at index 0 loses to
    // the 8 at index 10, its diagonal neighbour across the seam, while index 5 sees zeros alone
    // and is marked.
    const Case cases[] = {
        {"plateau", 5, 0, 1, YSP_SSL_MARK_AUTO, {1, 3, 3, 3, 1, 0}, {1, 2, 3}},
        {"NaN neighbour", 5, 0, 1, YSP_SSL_MARK_AUTO, {0, 5, 1, nan, 4, 1}, {1}},
        {"NaN point", 3, 0, 1, YSP_SSL_MARK_AUTO, {nan, 0, 0, 0}, {2}},
        {"wrap at 0", 5, 0, 1, YSP_SSL_MARK_AUTO, {4, 1, 2, 2, 1, 5}, {2, 3, 5}},
        {"wrap at the end", 5, 0, 1, YSP_SSL_MARK_AUTO, {5, 1, 2, 1, 1, 4}, {0, 2}},
        {"line end points", 5, 0, 1, YSP_SSL_MARK_ROW, {2, 1, 0, 1, 2, 9}, {0, 5}},
        {"line first point not below the second",
         3,
         0,
         1,
         YSP_SSL_MARK_ROW,
         {3, 3, 1, 9},
         {0, 1, 3}},
        /* 4 rows of 3: the inner column compares 8 points, the edges 5. */
        {"2-D inner point sees its diagonals",
         3,
         2,
         1,
         YSP_SSL_MARK_AUTO,
         {0, 0, 0, 0, 5, 0, 6, 0, 0, 0, 0, 0},
         {6, 11}},
        {"2-D edge columns do not wrap",
         3,
         2,
         1,
         YSP_SSL_MARK_AUTO,
         {5, 0, 6, 0, 0, 0, 0, 0, 0, 0, 0, 0},
         {0, 2, 6, 7, 8}},
        {"2-D rows wrap",
         3,
         2,
         1,
         YSP_SSL_MARK_AUTO,
         {7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 8, 0},
         {5, 10}},
        {"whole-grid line over 2-D", 1, 2, 1, YSP_SSL_MARK_GRID, {1, 0, 0, 0, 2, 0}, {0, 2, 4}},
        {"first row only", 3, 2, 1, YSP_SSL_MARK_ROW, {9, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0}, {0, 2}},
    };
    for (const Case &c : cases) {
        // The azimuth step is 1, so max_theta 3 means four rows. Row mode treats the first ntheta
        // points of the array as a line, which for the last case is {9, 0, 1, 0} and marks 0 and
        // 2.
        Grid g(spec(c.max_theta, 1, c.max_phi, c.phi_step));
        ASSERT_EQ(g.ngrid, (int)c.v.size()) << c.what;
        for (int i = 0; i < g.ngrid; ++i)
            g.p[i].nspecsum = c.v[i];
        ysp_ssl_grid_mark(g.p.data(), g.ngrid, g.ntheta, g.nphi, c.mode);
        EXPECT_EQ(g.marked(), c.want) << c.what;
    }
}

TEST(SslGrid, SelectionTable)
{
    {
        /* All zero over the full circle: every point is a maximum. */
        Grid g(spec(359, 1));
        ysp_ssl_grid_mark(g.p.data(), g.ngrid, g.ntheta, g.nphi, YSP_SSL_MARK_AUTO);
        // Ties go to the lowest index, so 0 comes first. Points nearer than 30 degrees then drop
        // out and 30 itself is allowed, giving 0, 30 and 60.
        const Picks r = select(g, 3, 30, 0.0f);
        EXPECT_EQ(thetas(r), (std::vector<int>{0, 30, 60}));
        EXPECT_EQ(r.idx[0], 0);
        EXPECT_EQ(r.idx[2], 60);
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(r.extp[i].nspecsum, 0.0f);
        EXPECT_EQ(r.idx[3], 99);

        EXPECT_EQ(select(g, 0, 30, 0.0f).n, 0);
        EXPECT_EQ(select(g, 3, 30, 1e-9f).n, 0);
    }
    {
        /* Peaks at 350 (best) and 10: 20 degrees apart across 0. */
        Grid g(spec(359, 1));
        g.p[350].nspecsum = 5;
        g.p[10].nspecsum = 4;
        g.p[100].nspecsum = 3;
        ysp_ssl_grid_mark(g.p.data(), g.ngrid, g.ntheta, g.nphi, YSP_SSL_MARK_AUTO);
        // Azimuth distance is taken around the circle, so 350 and 10 are 20 apart and not 340. A
        // minimum of 21 removes the weaker peak; a minimum of 20 keeps it, since only smaller
        // distances are excluded.
        EXPECT_EQ(thetas(select(g, 3, 21, 1.0f)), (std::vector<int>{350, 100}));
        const Picks r = select(g, 3, 20, 1.0f);
        EXPECT_EQ(thetas(r), (std::vector<int>{350, 10, 100}));
        EXPECT_EQ(r.extp[1].nspecsum, 4.0f);
        EXPECT_EQ(r.idx[1], 10);
        /* The threshold ends the selection; equal passes. */
        EXPECT_EQ(thetas(select(g, 3, 20, 4.0f)), (std::vector<int>{350, 10}));
        // The second candidate scores 4, below 4.5, and ends the search, so the third slot is
        // never reached and keeps its 99.
        const Picks cut = select(g, 3, 20, 4.5f);
        EXPECT_EQ(cut.n, 1);
        EXPECT_EQ(cut.idx[2], 99);
    }
    {
        /* Equal scores: the lowest index; a score of -2e9 is never picked. */
        Grid g(spec(9, 1));
        g.set({-3e9f, 2, 0, 0, 2, 0, 0, -2e9f, -2e9f, -3e9f});
        ysp_ssl_grid_mark(g.p.data(), g.ngrid, g.ntheta, g.nphi, YSP_SSL_MARK_AUTO);
        // Index 8 is marked too, as -2e9 is not below its neighbours, and the threshold of -1e10
        // would admit it. It still is not picked, and the slot after the third pick receives -1
        // because no candidate is left.
        const Picks r = select(g, 4, 1, -1e10f);
        EXPECT_EQ(thetas(r), (std::vector<int>{1, 4, 6}));
        EXPECT_EQ(r.idx[3], -1);
    }
    {
        /* Two elevations at one azimuth never both appear. */
        Grid g(spec(359, 30, 60, 30));
        // Both peaks of the row at 120 degrees are marked, because elevations 0 and 60 are not
        // neighbours. Their azimuth distance is 0, below the minimum of 1, so the weaker one is
        // dropped.
        g.p[4 * 3 + 0].nspecsum = 9;
        g.p[4 * 3 + 2].nspecsum = 8;
        g.p[8 * 3 + 1].nspecsum = 7;
        ysp_ssl_grid_mark(g.p.data(), g.ngrid, g.ntheta, g.nphi, YSP_SSL_MARK_AUTO);
        const Picks r = select(g, 3, 1, 0.5f);
        ASSERT_EQ(r.n, 2);
        EXPECT_EQ(r.extp[0].theta, 120);
        EXPECT_EQ(r.extp[0].phi, 0);
        EXPECT_EQ(r.extp[1].theta, 240);
        EXPECT_EQ(r.extp[1].phi, 30);
    }
    {
        /* A range of the grid: candidates and indices from the second row. */
        Grid g(spec(3, 1, 1, 1));
        g.set({9, 0, 0, 0, 0, 1, 0, 0});
        ysp_ssl_grid_clear_peaks(g.p.data(), g.ngrid);
        ysp_ssl_grid_mark_line(g.p.data(), 4);
        ysp_ssl_grid_mark_line(g.p.data() + 4, 4);
        // The 9 at index 0 lies before the range and is not considered. The result is 5, counted
        // from the start of the grid, and not 1, counted from the start of the range.
        const Picks r = select(g, 2, 0, 0.5f, 4, 4);
        ASSERT_EQ(r.n, 1);
        EXPECT_EQ(r.idx[0], 5);
    }
}

/* Marking starts from clear flags: a point that stopped being a maximum
 * since the last pick is no candidate any more. */
TEST(SslGrid, RepeatedPickForgetsOldMaxima)
{
    Grid g(spec(359, 1));
    g.p[40].nspecsum = 5;
    g.p[200].nspecsum = 3;
    ysp_ssl_grid_mark(g.p.data(), g.ngrid, g.ntheta, g.nphi, YSP_SSL_MARK_AUTO);
    EXPECT_EQ(thetas(select(g, 3, 30, 1.0f)), (std::vector<int>{40, 200}));
    g.p[41].nspecsum = 6;
    ysp_ssl_grid_mark(g.p.data(), g.ngrid, g.ntheta, g.nphi, YSP_SSL_MARK_AUTO);
    EXPECT_FALSE(g.p[40].is_peak);
    // The minimum distance is lowered to 1 here so that a stale flag at 40 would appear in the
    // result; with 30 the stronger peak at 41 would hide it.
    EXPECT_EQ(thetas(select(g, 3, 1, 1.0f)), (std::vector<int>{41, 200}));
}

/* Past 2^24 frames the stamps keep advancing frame by frame, and past the
 * int range of milliseconds they wrap modulo 2^32 (a difference of two
 * stamps stays right) instead of overflowing. */
TEST(SslGrid, TimeStamps)
{
    struct Case {
        uint64_t n;
        int m, rate, wins, start, end;
    };
    // A frame advances by wins / 2 samples; end is the time of n frames and start that of n - m,
    // both rounded down to milliseconds. For 44100 and 512, three frames are 768 samples or 17.4
    // ms, giving 17. With 10 ms frames, 214748365 frames are 2147483650 ms, which wraps to
    // -2147483646.
    const Case cases[] = {
        {50, 50, 16000, 320, 0, 500},   {100, 50, 16000, 320, 500, 1000},
        {31, 2, 16000, 1024, 928, 992}, {3, 1, 44100, 512, 11, 17},
        {7, 7, 1000, 2, 0, 7},          {0, 0, 16000, 512, 0, 0},
        {16777216, 50, 16000, 320, 167771660, 167772160},
        {16777217, 50, 16000, 320, 167771670, 167772170},
        {16777219, 2, 16000, 1024, 536870944, 536871008},
        {214748364, 0, 16000, 320, 2147483640, 2147483640},
        {214748365, 1, 16000, 320, 2147483640, -2147483646},
        {429496730, 1, 16000, 320, -6, 4},
        {16777215, 0, 1000, 512, -256, -256},
        {(uint64_t)1 << 40, 0, 16000, 320, 0, 0},
    };
    for (const Case &c : cases) {
        int start = -1, end = -1;
        ysp_ssl_time_stamps(c.n, c.m, c.rate, c.wins, &start, &end);
        EXPECT_EQ(start, c.start) << c.n << " " << c.rate << " " << c.wins;
        EXPECT_EQ(end, c.end) << c.n << " " << c.rate << " " << c.wins;
    }
}

} // namespace ssl_grid_test
