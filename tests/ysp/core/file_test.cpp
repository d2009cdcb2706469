/*
 * Tests file and directory helpers on the real file system, together with a directory-name
 * splitter, a millisecond clock and a build timestamp. The fixture gives a test its own temporary
 * directory, and outcomes are checked with stat or by reading the data back, not by return codes
 * alone. Failures are provoked with real obstacles, such as a plain file where a directory is
 * needed. Buffers and strings returned by the helpers belong to the test, which releases them.
 */
#include "ysp/core/file.h"

#include "tests/support/tempdir.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace file_test {

namespace {

// A missing path makes stat fail and counts as "not a directory", so it can also be used to check
// absence. Symbolic links are followed.
bool is_dir(const std::string &p)
{
    struct stat st;
    return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_file(const std::string &p)
{
    struct stat st;
    return stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

/* A fresh directory per test, removed with everything in it. */
struct FileTest : ::testing::Test {
    TempDir tmp;
    // Initialised from tmp, so it must stay declared after it: members are initialised in the
    // order of declaration.
    const std::string dir = tmp.path;
    std::string at(const char *rel) const { return tmp / rel; }
};

TEST_F(FileTest, MkdirCreatesOnceAndAcceptsExisting)
{
    std::string p = at("one");
    EXPECT_EQ(ysp_mkdir(p.c_str()), 0);
    EXPECT_TRUE(is_dir(p));
    EXPECT_EQ(ysp_mkdir(p.c_str()), 0);
    // The single-level call does not create parents, and "no" does not exist.
    EXPECT_NE(ysp_mkdir(at("no/such").c_str()), 0);
}

TEST_F(FileTest, MkdirPWalksPrefixes)
{
    // With create_last 0 the last part is treated like a file name and left out. A trailing
    // separator makes that last part empty, so "j/k/" still creates k. Doubled separators count as
    // one.
    struct {
        const char *rel;
        int create_last;
        const char *made;    /* must exist as a directory afterwards */
        const char *notmade; /* must not exist */
    } cases[] = {
        {"a/b/c", 0, "a/b", "a/b/c"},
        {"d/e/f", 1, "d/e/f", nullptr},
        {"g//h///i", 0, "g/h", "g/h/i"},
        {"j/k/", 0, "j/k", nullptr},
    };
    for (auto &c : cases) {
        EXPECT_EQ(ysp_mkdir_p(at(c.rel).c_str(), '/', c.create_last), 0) << c.rel;
        EXPECT_TRUE(is_dir(at(c.made))) << c.rel;
        if (c.notmade) {
            EXPECT_FALSE(is_dir(at(c.notmade))) << c.rel;
        }
    }
    /* again: everything exists */
    EXPECT_EQ(ysp_mkdir_p(at("d/e/f").c_str(), '/', 1), 0);
    /* another separator */
    EXPECT_EQ(ysp_mkdir_p(at("k:l:m").c_str(), ':', 0), 0);
    // The separator decides where the path is cut and is not translated: the prefixes are
    // directories literally named "k" and "k:l".
    EXPECT_TRUE(is_dir(at("k:l")));
}

TEST_F(FileTest, MkdirPReportsTheFailingPrefix)
{
    ASSERT_EQ(file_write_buf(at("plain").c_str(), "x", 1), 0);
    testing::internal::CaptureStdout();
    int r = ysp_mkdir_p(at("plain/sub/x").c_str(), '/', 0);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(r, -1);
    // The plain file itself passes as an existing prefix; the walk stops at the first name that
    // cannot be created below it, and the message quotes that prefix.
    EXPECT_NE(out.find("-1:[" + at("plain/sub") + "] create failed."), std::string::npos) << out;
}

TEST_F(FileTest, MkdirPRacingItselfSucceedsEverywhere)
{
    /* Several walkers find the same prefixes missing at once; whoever loses
     * the race to mkdir must still succeed. */
    std::vector<std::thread> walkers;
    std::atomic<int> failures{0};
    for (int t = 0; t < 8; ++t)
        walkers.emplace_back([&, t] {
            for (int i = 0; i < 20; ++i) {
                // The threads share the upper levels, and t % 2 leaves two different last parts,
                // so four threads compete for each full path.
                std::string p = at(("r/" + std::to_string(i) + "/s/" + std::to_string(t % 2)).c_str());
                if (ysp_mkdir_p(p.c_str(), '/', 1) != 0)
                    ++failures;
            }
        });
    // The threads use the counter and the fixture by reference, so they must be joined before the
    // result is read and the test ends.
    for (auto &w : walkers)
        w.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_TRUE(is_dir(at("r/19/s/1")));
}

TEST_F(FileTest, FileOpenCreatesParents)
{
    FILE *f = ysp_file_open(at("x/y/z.log").c_str(), "w");
    ASSERT_NE(f, nullptr);
    fclose(f);
    EXPECT_TRUE(is_dir(at("x")));
    EXPECT_TRUE(is_dir(at("x/y")));
    EXPECT_TRUE(is_file(at("x/y/z.log")));

    ASSERT_EQ(file_write_buf(at("blocker").c_str(), "x", 1), 0);
    // Captured to keep the expected complaint out of the test output; its text is not checked.
    testing::internal::CaptureStdout();
    EXPECT_EQ(ysp_file_open(at("blocker/q/z.log").c_str(), "w"), nullptr);
    testing::internal::GetCapturedStdout();
}

TEST_F(FileTest, WriteAndReadRoundTrip)
{
    // The explicit length keeps the embedded zero byte, at which a C string would stop.
    std::string bytes("ab\0\xff\ncd", 7);
    std::string p = at("m/n/data.bin");
    ASSERT_EQ(file_write_buf(p.c_str(), bytes.data(), (int)bytes.size()), 0);
    int count = -1;
    char *back = file_read_buf(p.c_str(), &count);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(count, 7);
    EXPECT_EQ(std::string(back, 7), bytes);
    // The reader adds a terminating zero that is not included in count, so text can be used as a C
    // string.
    EXPECT_EQ(back[7], 0);
    free(back);

    /* larger than any first guess of the reader */
    std::string big(300000, '\0');
    // The i / 251 term shifts the pattern as it goes, so a block that is repeated, lost or swapped
    // would show in the comparison.
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = (char)(i * 7 + i / 251);
    ASSERT_EQ(file_write_buf(p.c_str(), big.data(), (int)big.size()), 0);
    back = file_read_buf(p.c_str(), &count);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(count, (int)big.size());
    EXPECT_EQ(memcmp(back, big.data(), big.size()), 0);
    free(back);
}

TEST_F(FileTest, EmptyAndMissingFiles)
{
    std::string p = at("e/empty");
    EXPECT_EQ(file_write_buf(p.c_str(), "", 0), 0);
    int count = -1;
    char *back = file_read_buf(p.c_str(), &count);
    // An empty file yields a terminated buffer and a count of 0, which sets it apart from a
    // failure, where the result is null.
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(back[0], 0);
    free(back);

    count = 5;
    EXPECT_EQ(file_read_buf(at("missing").c_str(), &count), nullptr);
    // On failure the count is left untouched, so callers must test the pointer and not the count.
    EXPECT_EQ(count, 5);
    /* a directory opens but cannot be read */
    EXPECT_EQ(file_read_buf(dir.c_str(), &count), nullptr);
}

TEST_F(FileTest, WriteWithoutDataStillCreatesTheFile)
{
    std::string p = at("nd/file");
    // Parents and file are created before the missing data is noticed, so a result of -1 does not
    // mean that nothing was left on disk.
    EXPECT_EQ(file_write_buf(p.c_str(), nullptr, 4), -1);
    EXPECT_TRUE(is_dir(at("nd")));
    EXPECT_TRUE(is_file(p));
    EXPECT_EQ(file_write_buf(dir.c_str(), "abcd", 4), -1);
}

TEST_F(FileTest, WriteReportsAFullDevice)
{
    if (access("/dev/full", W_OK) != 0)
        GTEST_SKIP() << "no /dev/full";
    /* the bytes sit in the stdio buffer until the close fails */
    EXPECT_EQ(file_write_buf("/dev/full", "abcd", 4), -1);
}

TEST(DirName, Table)
{
    // The cut is made at the last separator, which is dropped: "a//b" keeps its first slash and
    // gives "a/". A file in the root gives the same empty result as a bare name.
    struct {
        const char *path;
        int sep;
        const char *want;
    } cases[] = {
        {"a/b/c.cfg", '/', "a/b"}, {"c.cfg", '/', ""}, {"/c.cfg", '/', ""}, {"a/b/", '/', "a/b"},
        {"", '/', ""},             {"/a/b", '/', "/a"}, {"a:b", ':', "a"},  {"a//b", '/', "a/"},
    };
    for (auto &c : cases) {
        ysp_string_t *s = ysp_dir_name(c.path, c.sep);
        ASSERT_NE(s, nullptr);
        // An empty result may carry a null data pointer, from which a std::string must not be
        // built.
        EXPECT_EQ(std::string(s->data ? s->data : "", (size_t)(s->len > 0 ? s->len : 0)), c.want) << c.path;
        ysp_string_delete(s);
    }
}

TEST(Clock, MillisecondsFollowTheWallClock)
{
    struct timeval before, after;
    gettimeofday(&before, nullptr);
    double ms = time_get_ms();
    gettimeofday(&after, nullptr);
    // The reading must lie between two others taken around it. The 0.001 ms of slack absorbs
    // rounding, since at this magnitude a double resolves about 0.0002 ms.
    EXPECT_GE(ms, before.tv_sec * 1000.0 + before.tv_usec / 1000.0 - 0.001);
    EXPECT_LE(ms, after.tv_sec * 1000.0 + after.tv_usec / 1000.0 + 0.001);
}

TEST(Clock, BuildTimestampShape)
{
    char buf[YSP_BUILD_TIMESTAMP_SIZE];
    // Prefilled with a non-zero byte, so the match below depends on the function writing its own
    // terminator.
    memset(buf, 'x', sizeof(buf));
    ysp_get_build_timestamp(buf);
    EXPECT_TRUE(std::regex_match(buf, std::regex(R"(^\d{4}\.\d{1,2}\.\d{1,2}\.\d\d:\d\d:\d\d$)"))) << buf;
    int y, m, d;
    // The pattern checks the number of digits only, so the ranges of month and day are tested
    // separately.
    ASSERT_EQ(sscanf(buf, "%d.%d.%d.", &y, &m, &d), 3);
    EXPECT_GE(m, 1);
    EXPECT_LE(m, 12);
    EXPECT_GE(d, 1);
    EXPECT_LE(d, 31);
}

} // namespace

} // namespace file_test
