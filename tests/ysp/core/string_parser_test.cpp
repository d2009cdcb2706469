/*
 * Runs a text expander over a table of inputs and compares its return code and output. Variables
 * go through a callback that reads a map, and each row gets a fresh parser so that no state
 * carries over.
 */
#include "ysp/core/string_parser.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace string_parser_test {

namespace {

std::map<std::string, std::string> g_vars = {{"dir", "/data/x"}, {"f", "a b.cfg"}, {"e", ""}};

// The result is one static record, overwritten by the next call, and its data points into the map.
// A caller must use it before the next lookup. Null means an unknown name, unlike "e", which is
// found but empty.
ysp_string_t *lookup(void *user, const char *name, int len)
{
    static ysp_string_t out;
    auto *vars = (std::map<std::string, std::string> *)user;
    auto it = vars->find(std::string(name, (size_t)len));
    if (it == vars->end())
        return nullptr;
    out.data = (char *)it->second.data();
    out.len = (int)it->second.size();
    return &out;
}

struct Expander {
    ysp_string_parser2_t *p = ysp_string_parser2_new();
    ~Expander() { ysp_string_parser2_delete(p); }
    int run(const std::string &text) { return ysp_string_parser2_process(p, text.data(), (int)text.size()); }
    std::string result() const { return std::string(p->tok->data, (size_t)p->tok->pos); }
};

TEST(StringParser2, ExpandsTokensQuotesEscapesAndVariables)
{
    struct Case {
        std::string text;
        // In these rows the code follows the last token: 1 after a closed quote, 2 after a lone
        // mark such as ')' or '/', 0 otherwise, and -1 on failure.
        int ret;
        std::string out;
    } cases[] = {
        {"plain", 0, "plain"},
        {"  a  b ", 0, "ab"}, // blanks between tokens go
        {"a/b/c.cfg", 0, "a/b/c.cfg"},
        {"(x)", 2, "(x)"},
        {"a/", 2, "a/"},
        {"'x y'/z", 0, "x y/z"},
        {"\"q\"", 1, "q"},
        {"\"a\\tb\"", 1, "a\tb"},
        {"\\x41\\n\\b\\f\\r\\\\\\q", 0, "A\n\b\f\r\\q"},
        {"${dir}/f.cfg", 0, "/data/x/f.cfg"},
        {"${dir}/${f}", 0, "/data/x/a b.cfg"}, // later references resolve too
        {"'${dir}'", 1, "/data/x"},
        {"${e}x", 0, "x"},
        {"$x", 0, "$x"},
        {"a$b", 0, "a$b"},
        {"end$", 0, "end$"},
        {"'open", 0, "open"},
        {"\xc3\xa9/\xe2\x82\xac", 0, "\xc3\xa9/\xe2\x82\xac"},
        {"'\xc3\xa9'", 1, "\xc3\xa9"},
        {"\xc3", 0, "\xc3"}, // a character cut short by the end
        {"", 0, ""},
        {"${missing}", -1, ""},
        {"${dir", -1, ""},
        {"\\xZ1", -1, ""},
        {"\\x\xc3\xa9", -1, ""},
        {"abc\\", -1, ""},
    };
    for (const Case &c : cases) {
        Expander e;
        ysp_string_parser2_set(e.p, &g_vars, lookup);
        EXPECT_EQ(e.run(c.text), c.ret) << c.text;
        // After a failure only the code is checked; the output is left unspecified.
        if (c.ret >= 0) {
            EXPECT_EQ(e.result(), c.out) << c.text;
        }
    }
}

TEST(StringParser2, VariableWithoutLookupFails)
{
    Expander e;
    EXPECT_EQ(e.run("${dir}"), -1);
    // The same parser works again after a failure, and its output starts afresh.
    EXPECT_EQ(e.run("no vars"), 0);
    EXPECT_EQ(e.result(), "novars");
}

} // namespace

} // namespace string_parser_test
