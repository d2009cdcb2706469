#include "ysp/core/timecache.h"

#include <gtest/gtest.h>
#include <math.h>
#include <string>

namespace timecache_test {

namespace {

std::string strftime_of(const struct tm &tm, const char *format)
{
    char buf[64];
    size_t n = strftime(buf, sizeof buf, format, &tm);
    return std::string(buf, n);
}

// strftime in the C locale is the oracle for both texts; the web-style day
// of the month has no leading zero.
TEST(TimeCache, TextsMatchTheCachedLocalTime)
{
    ysp_time_t *t = ysp_time_new();
    ASSERT_NE(t, nullptr);
    ASSERT_NE(t->local, nullptr);
    EXPECT_EQ(std::string(t->local, t->local_len), strftime_of(t->tm, "%Y-%m-%d %H:%M:%S"));
    std::string web = strftime_of(t->tm, "%a, ") + std::to_string(t->tm.tm_mday) +
                      strftime_of(t->tm, " %b %Y %H:%M:%S GMT");
    EXPECT_EQ(std::string(t->web, t->web_len), web);

    // The cached milliseconds and broken-down time are the same instant.
    struct tm copy = t->tm;
    double seconds = (double)mktime(&copy);
    EXPECT_LT(fabs(t->ms / 1000.0 - seconds), 2.0);
    ysp_time_delete(t);
}

TEST(TimeCache, RefreshWritesTheOtherSlotAndLeavesTheLastTextIntact)
{
    ysp_time_t *t = ysp_time_new();
    ASSERT_NE(t, nullptr);
    const char *local = t->local, *web = t->web;
    std::string local_text(local, t->local_len), web_text(web, t->web_len);
    EXPECT_EQ(ysp_time_update(t), 0);
    EXPECT_NE(t->local, local);
    EXPECT_NE(t->web, web);
    EXPECT_EQ(std::string(local, local_text.size()), local_text);
    EXPECT_EQ(std::string(web, web_text.size()), web_text);
    EXPECT_EQ(ysp_time_update_direct(t), 0);
    EXPECT_EQ(t->local, local); // back to the first slot
    ysp_time_delete(t);
}

} // namespace

} // namespace timecache_test
