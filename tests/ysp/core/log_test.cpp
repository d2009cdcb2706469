/*
 * Tests the logger by writing lines and reading the file, or captured standard output, back as
 * text. Free-standing tests cover the prefix, level filter, path limits and threads. The DailyLog
 * fixture freezes the logger's time cache and edits it to force a change of day. Several tests
 * read the file while the log is still open, so they also rely on each line being written out at
 * once.
 */
#include "ysp/core/log.h"

#include "tests/support/tempdir.h"

#include <gtest/gtest.h>
#include <regex>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace log_test {

namespace {

// Formats local time in the layout the log prefix uses, so the two can be compared as strings.
std::string now_text()
{
    time_t now = time(nullptr);
    struct tm tm;
    localtime_r(&now, &tm);
    char buf[32];
    strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return buf;
}

// A final line end does not add an empty last entry, so the size equals the number of lines
// written.
std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        lines.push_back(l);
    return lines;
}

// Matches only a line logged at level 2 from f:10 with the text x; group 1 captures the time.
const std::regex line_re(R"(^(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d) \[2\]\(f:10\) x$)");

TEST(Log, LineCarriesTheLocalTimeLevelAndOrigin)
{
    TempDir dir;
    // Neither sub nor sub/dir exists in the fresh directory, so the logger has to create them.
    std::string path = dir / "sub/dir/run.log";
    ysp_log_t *log = ysp_log_new(path.c_str());
    ASSERT_NE(log, nullptr);
    EXPECT_EQ(log->flags, YSP_LOG_PREFIX | YSP_LOG_REFRESH);
    // Reading the clock on both sides of the call gives bounds that hold even if a second passes
    // in between.
    std::string before = now_text();
    EXPECT_EQ(ysp_log_printf(log, "f", 10, 2, "%s", "x"), 0);
    std::string after = now_text();
    std::string text = read_file(path);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(text, m, std::regex(R"(([^\n]*)\n)"))) << text;
    // The copy is needed because the next match writes its results into m again.
    std::string line = m[1];
    ASSERT_TRUE(std::regex_match(line, m, line_re)) << line;
    // The fixed-width local time sorts like the time itself.
    EXPECT_LE(before, m[1].str());
    EXPECT_GE(after, m[1].str());

    log->flags &= ~YSP_LOG_PREFIX;
    ysp_log_printf(log, "f", 10, 2, "plain %d", 7);
    EXPECT_EQ(lines_of(read_file(path)).back(), "plain 7");
    ysp_log_delete(log);
}

TEST(Log, CreationEmptiesAnEarlierLog)
{
    TempDir dir;
    std::string path = dir / "run.log";
    ysp_log_t *log = ysp_log_new(path.c_str());
    ysp_log_printf(log, "f", 1, 0, "old");
    ysp_log_delete(log);
    log = ysp_log_new(path.c_str());
    EXPECT_EQ(read_file(path), "");
    ysp_log_delete(log);
}

TEST(Log, LinesBelowTheMinimumLevelAreDropped)
{
    TempDir dir;
    std::string path = dir / "run.log";
    ysp_log_t *log = ysp_log_new(path.c_str());
    // Levels 0, 1 and 2 are tried below; the minimum itself passes, so two lines remain.
    log->min_level = 1;
    for (int level = 0; level <= 2; ++level)
        ysp_log_printf(log, "g", 3, level, "level %d", level);
    auto lines = lines_of(read_file(path));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find(" [1](g:3) level 1"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find(" [2](g:3) level 2"), std::string::npos) << lines[1];
    ysp_log_delete(log);
}

TEST(Log, EmptyPathWritesToStandardOutput)
{
    testing::internal::CaptureStdout();
    ysp_log_t *log = ysp_log_new("");
    ASSERT_NE(log, nullptr);
    EXPECT_EQ(log->file, stdout);
    ysp_log_printf(log, "f", 10, 2, "x");
    ysp_log_delete(log);
    std::string out = testing::internal::GetCapturedStdout();
    ASSERT_EQ(out.back(), '\n');
    // regex_match must cover the whole string and line_re has no line end, so it is removed first.
    out.pop_back();
    EXPECT_TRUE(std::regex_match(out, line_re)) << out;
}

TEST(Log, PathOf255IsAcceptedAnd256Refused)
{
    TempDir dir;
    EXPECT_EQ(ysp_log_new(nullptr), nullptr);
    for (size_t len : {255u, 256u}) {
        // Two components: a file name may be 255 bytes at most.
        std::string path = dir.path + "/" + std::string(100, 'd') + "/";
        // Pads the name until the whole path has len characters. If the prefix takes 122, the name
        // gets 133 for 255 and 134 for 256, both within the file name limit.
        path += std::string(len - path.size(), 'f');
        ASSERT_EQ(path.size(), len);
        testing::internal::CaptureStdout();
        ysp_log_t *log = ysp_log_new(path.c_str());
        std::string out = testing::internal::GetCapturedStdout();
        if (len == 255) {
            ASSERT_NE(log, nullptr);
            ysp_log_printf(log, "f", 10, 2, "x");
            EXPECT_EQ(lines_of(read_file(path)).size(), 1u);
            EXPECT_EQ(out, "");
        } else {
            EXPECT_EQ(log, nullptr);
            EXPECT_EQ(out, "Error: " + path + " doesn't exist or path size overcome 256\n");
        }
        // In the refused case log is null here, so the call also covers deleting a null log.
        ysp_log_delete(log);
    }
}

TEST(Log, FileThatCannotBeOpenedGivesNullQuietly)
{
    TempDir dir;
    mkdir((dir / "taken").c_str(), 0755); // a directory where the file should be
    testing::internal::CaptureStdout();
    EXPECT_EQ(ysp_log_new((dir / "taken").c_str()), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

// The time cache is frozen (no refresh per line) and set by hand, so the
// day changes when the test says so.
struct DailyLog : ::testing::Test {
    TempDir dir;
    std::string base = dir / "logs/jv.log";
    ysp_log_t *log = nullptr;
    void SetUp() override
    {
        log = ysp_log_new(base.c_str());
        ASSERT_NE(log, nullptr);
        // A plain assignment, so the prefix and refresh flags set at creation are cleared as well;
        // a refresh would overwrite the day set by hand.
        log->flags = YSP_LOG_DAILY; // no prefix, no refresh
        set_day(2031, 1, 2);
    }
    void TearDown() override { ysp_log_delete(log); }
    // struct tm counts years from 1900 and months from 0, so 2031, 1, 2 is stored as 131, 0, 2.
    void set_day(int year, int month, int day)
    {
        log->time->tm.tm_year = year - 1900;
        log->time->tm.tm_mon = month - 1;
        log->time->tm.tm_mday = day;
    }
};

TEST_F(DailyLog, FirstLineOfADayOpensItsFileAndClosesThePrevious)
{
    ysp_log_printf(log, "f", 1, 0, "a");
    ysp_log_printf(log, "f", 1, 0, "b");
    set_day(2031, 1, 3);
    ysp_log_printf(log, "f", 1, 0, "c");
    // Skips most of a year, which also checks that month and day reach the file name as two digits
    // each.
    set_day(2031, 12, 31);
    ysp_log_printf(log, "f", 1, 0, "d");
    EXPECT_EQ(read_file(base), ""); // opened at creation, left at the first switch
    EXPECT_EQ(read_file(base + "-20310102"), "a\nb\n");
    EXPECT_EQ(read_file(base + "-20310103"), "c\n");
    EXPECT_EQ(read_file(base + "-20311231"), "d\n");
    EXPECT_EQ(log->day, 31);
}

TEST_F(DailyLog, LineIsDroppedWhileTheDailyFileCannotBeOpened)
{
    std::string blocked = base + "-20310102";
    // A directory with the daily file's name makes opening it for writing fail.
    ASSERT_EQ(mkdir(blocked.c_str(), 0755), 0);
    ysp_log_printf(log, "f", 1, 0, "lost");
    EXPECT_EQ(log->file, nullptr);
    ASSERT_EQ(rmdir(blocked.c_str()), 0);
    // The day has not changed since the failure, so this passes only if the logger tries again
    // while it has no open file.
    ysp_log_printf(log, "f", 1, 0, "kept");
    EXPECT_EQ(read_file(blocked), "kept\n");
}

TEST(Log, LinesFromManyThreadsNeverInterleave)
{
    TempDir dir;
    std::string path = dir / "run.log";
    ysp_log_t *log = ysp_log_new(path.c_str());
    constexpr int threads = 4, per_thread = 300;
    std::vector<std::thread> ts;
    for (int t = 0; t < threads; ++t)
        ts.emplace_back([log, t] {
            // Every line carries its thread number twice, the index i and 60 copies of the
            // thread's own letter, c for thread 2. A mixture of two lines would contradict itself.
            for (int i = 0; i < per_thread; ++i)
                ysp_log_printf(log, "worker", t, 1, "%d %d %s", t, i, std::string(60, 'a' + t).c_str());
        });
    for (auto &t : ts)
        t.join();
    ysp_log_delete(log);
    auto lines = lines_of(read_file(path));
    ASSERT_EQ(lines.size(), (size_t)threads * per_thread);
    const std::regex re(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \[1\]\(worker:(\d)\) (\d) (\d+) ([a-d]{60})$)");
    // next[t] is the index expected from thread t; threads may alternate freely, but each one's
    // own lines must stay in order.
    std::vector<int> next(threads, 0);
    int bad = 0;
    for (auto &l : lines) {
        std::smatch m;
        if (!std::regex_match(l, m, re) || m[1] != m[2]) {
            ++bad;
            // Without a match the groups are empty and stoi would throw, so the line is only
            // counted.
            continue;
        }
        int t = std::stoi(m[1]);
        // The index comparison stands left of the ||, so next[t] advances whatever the letters
        // say. A line with both parts wrong still adds just 1.
        bad += std::stoi(m[3]) != next[t]++ || m[4] != std::string(60, 'a' + t);
    }
    EXPECT_EQ(bad, 0);
}

} // namespace

} // namespace log_test
