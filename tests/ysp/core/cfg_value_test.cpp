#include "ysp/core/cfg_value.h"

#include <gtest/gtest.h>
#include <limits.h>

#include <string>

#include "tests/support/cfg_tree.h"

namespace cfg_value_test {

namespace {

using ysptest::CfgTree;

/* An integer setting reads as atoi reads it on the board, where long has 32
 * bits: a number no int holds saturates there, whereas a 64-bit long wraps
 * it (4294967296 as 0). The expectations hold on either. */
TEST(CfgValueInt, ReadsAsAtoiAndSaturatesOutsideTheIntRange)
{
    const struct {
        const char *text;
        int want;
    } cases[] = {
        {"42", 42},
        {"-42", -42},
        {"+5", 5},
        {"007", 7},
        {"  \t-42x", -42},
        {"12.9", 12},
        {"0x10", 0},
        {"junk", 0},
        {"-", 0},
        {"", 0},
        {"2147483647", INT_MAX},
        {"-2147483648", INT_MIN},
        {"2147483648", INT_MAX},
        {"-2147483649", INT_MIN},
        {"4294967296", INT_MAX},
        {"4294967297", INT_MAX},
        {"-4294967296", INT_MIN},
        {"99999999999999999999", INT_MAX},
        {"-99999999999999999999", INT_MIN},
        {"  4294967296 apples", INT_MAX},
    };
    for (const auto &c : cases) {
        /* Quoted, so that the blanks and the junk reach the conversion. */
        CfgTree t(std::string("k=\"") + c.text + "\";");
        ASSERT_EQ(t.ret, 0) << c.text;
        ASSERT_EQ(ysptest::cfg_string(t.root, "k"), c.text);
        int v = 12345;
        ysp_cfg_value_int(t.root, "k", &v);
        EXPECT_EQ(v, c.want) << '"' << c.text << '"';
    }
    CfgTree t("other=4294967296;");
    int v = 12345;
    ysp_cfg_value_int(t.root, "k", &v);
    EXPECT_EQ(v, 12345) << "a missing key keeps the value";
}

} // namespace

} // namespace cfg_value_test
