/*
 * Runs argument vectors through ysp_arg_new and checks which words become options with a value,
 * which stay bare words, and what the lookups return. Argv builds the writable, null-terminated
 * vector, and parsed copies the resulting lists into plain containers so a table row can be
 * compared with ==. The parser result refers to the vector's own characters, so an Argv has to
 * stay alive until ysp_arg_delete has been called.
 */
#include "ysp/core/arg.h"

#include <gtest/gtest.h>
#include <string.h>
#include <string>
#include <vector>

namespace arg_test {

namespace {

// Owns a writable argument vector, as main() gets one.
struct Argv {
    std::vector<std::string> words;
    std::vector<char *> ptrs;
    // Pointers are taken after words has its final contents; growing or copying words later would
    // leave ptrs pointing at old characters.
    explicit Argv(std::vector<std::string> w) : words(std::move(w))
    {
        for (auto &s : words)
            ptrs.push_back(s.data());
        ptrs.push_back(nullptr);
    }
    int argc() const { return (int)words.size(); }
};

struct Parsed {
    std::vector<std::pair<std::string, std::string>> options;
    std::vector<std::string> bare;
};

Parsed parsed(ysp_arg_t *arg)
{
    Parsed p;
    for (ysp_queue_node_t *n = arg->options.head; n; n = n->next) {
        auto *it = ysp_queue_data(n, ysp_arg_item_t, link);
        // Name and value are copied by their stored lengths, so an empty value such as the one
        // after -q still gives a pair.
        p.options.emplace_back(std::string(it->name, it->name_len),
                               std::string(it->value, it->value_len));
    }
    // The bare list may be null, which counts as no bare words.
    if (arg->bare)
        for (int i = 0; i < arg->bare->count; ++i)
            p.bare.push_back(((char **)arg->bare->slot)[i]);
    return p;
}

struct ParseCase {
    std::vector<std::string> argv;
    std::vector<std::pair<std::string, std::string>> options;
    std::vector<std::string> bare;
};

// A dash word takes the next word as its value unless that word looks like an option itself: in
// "-x -y v", x ends up bare and y gets v, while "-n -5" keeps -5 as a value.
TEST(Arg, ParseTable)
{
    const ParseCase cases[] = {
        {{"prog"}, {}, {}},
        {{"prog", "-c", "a.cfg"}, {{"c", "a.cfg"}}, {}},
        {{"prog", "-n", "-5"}, {{"n", "-5"}}, {}},
        {{"prog", "-x", "-y", "v"}, {{"y", "v"}}, {"x"}},
        {{"prog", "-x", "-y"}, {}, {"x", "y"}},
        {{"prog", "-d"}, {}, {"d"}},
        {{"prog", "-a", "-b", "-c", "1", "word"}, {{"c", "1"}}, {"a", "b", "word"}},
        // A lone minus is a bare word, but as a value it is taken whole.
        {{"prog", "-", "-o", "-", "-p", "--", "-q", ""}, {{"o", "-"}, {"p", "--"}, {"q", ""}}, {"-"}},
        // An option word needs only a dash and one more character.
        {{"prog", "-5", "x", "--long", "y"}, {{"5", "x"}, {"-long", "y"}}, {}},
        {{"prog", "a", "b", "-k", "v", "c"}, {{"k", "v"}}, {"a", "b", "c"}},
        {{"prog", "-c", "1", "-c", "2"}, {{"c", "1"}, {"c", "2"}}, {}},
    };
    for (const ParseCase &c : cases) {
        Argv av(c.argv);
        ysp_arg_t *arg = ysp_arg_new(av.argc(), av.ptrs.data());
        ASSERT_NE(arg, nullptr);
        Parsed p = parsed(arg);
        std::string where = ::testing::PrintToString(c.argv);
        EXPECT_EQ(p.options, c.options) << where;
        EXPECT_EQ(p.bare, c.bare) << where;
        ysp_arg_delete(arg);
    }
}

TEST(Arg, ValuesPointIntoTheArgumentVector)
{
    Argv av({"prog", "-c", "a.cfg", "-d"});
    ysp_arg_t *arg = ysp_arg_new(av.argc(), av.ptrs.data());
    char *value = nullptr;
    ASSERT_EQ(ysp_arg_get_str(arg, "c", 1, &value), 0);
    EXPECT_EQ(value, av.ptrs[2]);
    // The bare word d is the text of "-d" one character in, past its dash.
    EXPECT_EQ(((char **)arg->bare->slot)[0], av.ptrs[3] + 1);
    ysp_arg_delete(arg);
}

TEST(Arg, LookupsCompareWholeNamesAndTheFirstOptionWins)
{
    Argv av({"prog", "-cfg", "a.cfg", "-n", "-5", "-n", "7", "-e", "", "-d"});
    ysp_arg_t *arg = ysp_arg_new(av.argc(), av.ptrs.data());
    // Starts non-null so that the failed lookup of "cf" can be seen to set it to null.
    char *value = (char *)"untouched";
    EXPECT_EQ(ysp_arg_get_str(arg, "cfg", 3, &value), 0);
    EXPECT_STREQ(value, "a.cfg");
    EXPECT_EQ(ysp_arg_get_str(arg, "cf", 2, &value), -1);
    EXPECT_EQ(value, nullptr);
    EXPECT_EQ(ysp_arg_get_str(arg, "cfgx", 4, &value), -1);
    // Only the first name_len bytes of the name given count.
    EXPECT_EQ(ysp_arg_get_str(arg, "cfgx", 3, &value), 0);

    int n = 0;
    EXPECT_EQ(ysp_arg_get_int(arg, "n", 1, &n), 0);
    EXPECT_EQ(n, -5);
    // An empty value: found, but neither a string nor a number.
    n = 42;
    EXPECT_EQ(ysp_arg_get_int(arg, "e", 1, &n), 0);
    EXPECT_EQ(n, 42);
    EXPECT_EQ(ysp_arg_get_str(arg, "e", 1, &value), -1);
    EXPECT_EQ(value, nullptr);
    // -d stands last: a bare word, not an option.
    EXPECT_EQ(ysp_arg_get_int(arg, "d", 1, &n), -1);
    EXPECT_EQ(n, 42);
    ysp_arg_delete(arg);
}

} // namespace

} // namespace arg_test
