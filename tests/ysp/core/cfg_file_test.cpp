/*
 * Feeds configuration texts to the parser and compares the resulting tree, printed by cfg_dump,
 * with the expected one. The cases go from single statements through sections, arrays, variables,
 * escapes and conditions to includes from disk or from a pack, then to merging trees and to random
 * input. A parser keeps its tree, its open conditions and its pack between feeds, so most checks
 * start from a fresh one and a few feed twice on purpose. A feed returns 0 or -1, and what was
 * stored before an error stays in the tree.
 */
#include "ysp/core/cfg_file.h"

#include <string.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "tests/support/cfg_tree.h"
#include "ysp/core/file.h"
#include "tests/support/pack_writer.h"
#include "tests/support/tempdir.h"

namespace cfg_file_test {

namespace {

using ysptest::cfg_dump;
using ysptest::cfg_string;
using ysptest::CfgTree;

// Owns one parser for the length of a test. The tree under f->main is released with it, so
// sections and strings found there must not be used afterwards.
struct Parser {
    ysp_cfg_file_t *f = ysp_cfg_file_new();
    ~Parser() { ysp_cfg_file_delete(f); }
    int feed(const std::string &t) { return ysp_cfg_file_feed(f, t.data(), (int)t.size()); }
};

// Declared ahead of the Parser in tests that use both, so that the parser is destroyed first,
// while the pack it was given still exists.
struct Pack {
    ysp_rbin2_t *p = ysp_rbin2_new();
    ~Pack() { ysp_rbin2_delete(p); }
};

int put(const std::string &path, const std::string &text)
{
    return file_write_buf(path.c_str(), text.data(), (int)text.size());
}

/* Parses text with stdout captured; returns what was printed. */
std::string feed_quietly(ysp_cfg_file_t *f, const std::string &text, int *ret)
{
    // gtest allows a single stdout capture at a time, so this helper must not be called while
    // another capture is open.
    testing::internal::CaptureStdout();
    *ret = ysp_cfg_file_feed(f, text.data(), (int)text.size());
    return testing::internal::GetCapturedStdout();
}

struct Case {
    const char *text;
    int ret;
    const char *tree; /* cfg_dump of the root; ignored when ret is -1 */
};

// Each row gets its own parser, so no definition or open condition leaks into the next row. For a
// row with ret -1 the tree is not compared, although it may hold items.
void check(const std::vector<Case> &cases)
{
    for (const Case &c : cases) {
        Parser p;
        int ret;
        feed_quietly(p.f, c.text, &ret);
        EXPECT_EQ(ret, c.ret) << c.text;
        if (c.ret == 0) {
            EXPECT_EQ(cfg_dump(p.f->main), c.tree) << c.text;
        }
    }
}

// Blanks inside an unquoted name are dropped, so "a b=1;" defines ab, but a blank inside an
// unquoted value is an error. A quoted value may be followed by blanks. The value nil removes the
// name, even when it is written in quotes. A statement takes effect at its semicolon, which is why
// "a=1" alone succeeds and stores nothing.
TEST(CfgFile, Statements)
{
    check({
        {"a=1; a=2;", 0, "a=2;"},
        {"b=0; a=1; c=3; a=2;", 0, "b=0;a=2;c=3;"}, // replaced where first defined
        {"a=1; b=2; a=nil;", 0, "b=2;"},
        {"b=\"nil\";", 0, ""},
        {"a=\"\";", 0, "a=;"},
        {"a b=1;", 0, "ab=1;"},
        {"'q k'=1; \"r\" = 2;", 0, "q k=1;r=2;"},
        {"a=1 ;", -1, ""},
        {"a=\"1\" ;", 0, "a=1;"},
        {"a=x y;", -1, ""},
        {"a=@b;", -1, ""},
        {"a=b@;", -1, ""},
        {"@x=1;", 0, "@x=1;"},
        {"a=1", 0, ""}, // unfinished statement stores nothing
        {"a=1;;; ,; b=2;", 0, "a=1;b=2;"},
        {"a=1; # note b=2;\nc=3;", 0, "a=1;c=3;"},
        {"a=;", -1, ""},
        {"a=(1);", -1, ""},
        {"a!=1;", -1, ""},
        {"a='x';", -1, ""}, // a single quote opens no value
        {"a=\"x\" y;", -1, ""},
    });
}

// Opening a section that already exists continues it: after x={y=1;} the text x={z=2; y=3;}
// changes y in place and appends z. An array is replaced as a whole instead. Empty array elements
// are dropped, whether they come from ",," or from empty quotes. A section left open at the end of
// the text is no error, while a closing brace too many is.
TEST(CfgFile, SectionsAndArrays)
{
    check({
        {"x = {y=1;}", 0, "x={y=1;}"},
        {"x={y=1;};", 0, "x={y=1;}"},
        {"x={y=1;} x={z=2; y=3;}", 0, "x={y=3;z=2;}"},
        {"x=1; y=2; x={z=1;}", 0, "x={z=1;}y=2;"}, // the string becomes a section in place
        {"x={z=1;} x=[a]; x=s;", 0, "x=s;"},
        {"x={a={b={c=1;}}} d=2;", 0, "x={a={b={c=1;}}}d=2;"},
        {"x={y=1;", 0, "x={y=1;}"},
        {"}", -1, ""},
        {"x={} }", -1, ""},
        {"a=[1, 'b c', \"d\",,e];", 0, "a=[1,b c,d,e]"},
        {"a=[];", 0, "a=[]"},
        {"a=[ x , y ]", 0, "a=[x,y]"},
        {"a=[x]; a=[y,z];", 0, "a=[y,z]"},
        {"a=[x y];", -1, ""},
        {"a=[\"x\"y];", -1, ""},
        {"a=[x\"y\", 'p\\'q', \"r\\\\s\", t\\u];", 0, "a=[x\"y\",p'q,r\\s,t\\u]"},
        {"a=['', \"\", ok];", 0, "a=[ok]"},
        {"a=[#x, ;y];", 0, "a=[#x,;y]"},
    });
}

// A reference is looked up in the current section and then in the ones around it, but not in
// siblings: in the last row t sees p=out from the root, not p=in from s. A reference may be part
// of a longer value, so with p=a the text ${p}${p} gives aa, and x${q} then gives xaa.
TEST(CfgFile, Variables)
{
    check({
        {"p=/data; s={m=${p}/x.bin;}", 0, "p=/data;s={m=/data/x.bin;}"},
        {"p=/data; s={m=${ p }/x.bin;}", 0, "p=/data;s={m=/data/x.bin;}"},
        {"p=/data; m=$p;", -1, ""},
        {"m=${q};", -1, ""},
        {"m=${};", -1, ""},
        {"p=1; m=${p!};", -1, ""},
        {"p=1; m=\"${p}\";", 0, "p=1;m=${p};"}, // no expansion inside quotes
        {"p=a; q=${p}${p}; r=[${p}, x${q}];", 0, "p=a;q=aa;r=[a,xaa]"},
        {"p={x=1;} m=${p};", -1, ""}, // a section is no string
        {"s={p=in;} p=out; t={m=${p};}", 0, "s={p=in;}p=out;t={m=out;}"},
    });
}

// A hex escape takes two digits and an octal one three: \x4a is 4*16+10 = 74, the letter J, and
// \101 is 64+1 = 65, the letter A. Too few digits or a wrong digit fails the feed. An unknown
// escape such as \q yields the character itself.
TEST(CfgFile, Escapes)
{
    struct E {
        const char *value; // between the quotes of a="...";
        // Held as a std::string because one expected result contains a zero byte, which would cut
        // a C string short.
        std::string bytes;
    };
    const E table[] = {
        {"\\\"", "\""},     {"\\'", "'"},        {"\\\\", "\\"},      {"\\n", "\n"},
        {"\\r", "\r"},      {"\\t", "\t"},       {"\\q", "q"},        {"\\x4a", "J"},
        {"\\X4A", "J"},     {"\\101", "A"},      {"\\377", "\xff"},   {"\\x00z", std::string("\0z", 2)},
        {"\\x41\\101\\z", "AAz"}, {"$;#{}", "$;#{}"},
    };
    for (const E &e : table) {
        std::string text = std::string("a=\"") + e.value + "\";";
        CfgTree t(text);
        ASSERT_EQ(t.ret, 0) << text;
        EXPECT_EQ(cfg_string(t.root, "a"), e.bytes) << text;
    }
    // Outside quotes an escape works inside a value but cannot begin one, so A\x41 gives AA and
    // \x41 alone is refused.
    check({
        {"a=A\\x41;", 0, "a=AA;"},
        {"a=b\\;c;", 0, "a=b;c;"},
        {"a=\\x41;", -1, ""},
        {"a=\"\\x4g\";", -1, ""},
        {"a=\"\\x\";", -1, ""},
        {"a=\"\\18\";", -1, ""},
        {"a=\"\\1\";", -1, ""},
    });
}

// Terms are joined by a single connective for the whole condition, "and" unless one is given. That
// makes "if then" true and "if or then" false, and in "a or b and b" the final "and" demands the
// undefined a as well. A term without a comparison asks whether the name exists, whatever its
// kind; a comparison needs a string. The words if, else and end are ordinary names when followed
// by "=".
TEST(CfgFile, Conditions)
{
    // The nested rows show that the innermost open condition decides alone: with y set and x not,
    // v=1 is stored inside the false outer block, and w=2 is skipped once the inner one has ended.
    // A false branch skips strings and includes, so the missing file there is no error.
    check({
        {"if mode=1 then k=a; else k=b; end\n", 0, "k=b;"},
        {"mode=1; if mode=1 then k=a; else k=b; end\n", 0, "mode=1;k=a;"},
        {"mode=1; if mode=\"1\" then k=a; end\n", 0, "mode=1;k=a;"},
        {"mode=2; if mode=1 then k=a; end\n", 0, "mode=2;"},
        {"mode={x=1;} if mode=1 then k=a; end\n", 0, "mode={x=1;}"},
        {"mode={x=1;} if mode then k=a; end\n", 0, "mode={x=1;}k=a;"},
        {"b=1; if a or b then k=1; end\n", 0, "b=1;k=1;"},
        {"b=1; if or a b then k=1; end\n", 0, "b=1;k=1;"},
        {"b=1; if a and b then k=1; end\n", 0, "b=1;"},
        {"b=1; if a or b and b then k=1; end\n", 0, "b=1;"}, // the last connective decides
        {"if then k=1; end\n", 0, "k=1;"},
        {"if or then k=1; end\n", 0, ""},
        {"if a then k=1; else k=2; else k=3; end\n", 0, "k=2;"},
        {"x=1; if x then if y then v=1; end w=2; end ", 0, "x=1;w=2;"},
        {"y=1; if x then if y then v=1; end w=2; end ", 0, "y=1;v=1;"},
        {"if x then s={a=1; t=[1];} end ", 0, "s={t=[1]}"}, // sections and arrays are opened anyway
        {"if x then s={a=1;} end ", 0, "s={}"},
        {"s={v=1;} s={ if v then k=1; end }", 0, "s={v=1;k=1;}"}, // terms seen from the section
        {"end k=1;", 0, "k=1;"},
        {"else k=1;", -1, ""},
        {"if nope then\n#include missing.cfg;\nend\nk=1;", 0, "k=1;"},
        {"if=1; end=2; else=3;", 0, "if=1;end=2;else=3;"},
        {"if a then k=1; end", 0, ""}, // "end" without a blank after it closes nothing
    });
}

TEST(CfgFile, ConditionLeftOpenCarriesToTheNextFeed)
{
    Parser p;
    ASSERT_EQ(p.feed("if a then k=1; end"), 0);
    // The text stops right after "end", so the condition is still open and still false. That is
    // why k=2 in the next feed is skipped; the "end" there has a newline behind it and closes the
    // condition before k=3.
    EXPECT_EQ(p.f->conds.length, 1);
    ASSERT_EQ(p.feed("k=2; end\nk=3;"), 0);
    EXPECT_EQ(p.f->conds.length, 0);
    EXPECT_EQ(cfg_dump(p.f->main), "k=3;");
}

// A typed lookup passes over a nearer item of another kind and goes on outward. From s, the string
// k is the root's "top" because s holds k as a section; from deep, the array n is the root's
// because s holds n as a string.
TEST(CfgFile, LookupsSearchAncestorsAndSkipOtherKinds)
{
    CfgTree t("k=top; n=[1,2]; s={k={z=1;} n=str; deep={}} other={x=1;}");
    ASSERT_EQ(t.ret, 0);
    ysp_local_cfg_t *s = t.section("s");
    ASSERT_NE(s, nullptr);
    ysp_local_cfg_t *deep = ysp_local_cfg_find_lc(s, "deep", 4);
    ASSERT_NE(deep, nullptr);
    EXPECT_EQ(deep->parent, s);
    EXPECT_EQ(s->parent, t.root);
    EXPECT_EQ(std::string(s->name.data, s->name.len), "s");
    EXPECT_EQ(std::string(t.root->name.data, t.root->name.len), "main");

    EXPECT_EQ(cfg_string(s, "k"), "top");
    ysp_local_cfg_t *k = ysp_local_cfg_find_lc(s, "k", 1);
    ASSERT_NE(k, nullptr);
    EXPECT_EQ(cfg_dump(k), "z=1;");
    EXPECT_EQ(ysp_local_cfg_find_lc(t.root, "k", 1), nullptr);
    EXPECT_EQ(cfg_string(deep, "n"), "str");
    ysp_array_t *n = ysp_local_cfg_find_array(deep, "n", 1);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->count, 2);
    EXPECT_NE(ysp_local_cfg_find_lc(deep, "other", 5), nullptr);
    // The last argument selects the scope: 0 looks in deep alone, 1 goes on to its ancestors.
    EXPECT_EQ(ysp_local_cfg_find_string2(deep, "k", 1, 0), nullptr);
    EXPECT_NE(ysp_local_cfg_find_string2(deep, "k", 1, 1), nullptr);
    // Without a wanted kind the nearest item wins, which is the section k in s and not the root's
    // string.
    EXPECT_EQ(ysp_local_cfg_find(deep, "k", 1)->type, YSP_CFG_LC);
    EXPECT_EQ(ysp_local_cfg_find(deep, "none", 4), nullptr);
    // A null section is accepted and finds nothing, so the result of one lookup can be passed
    // straight to the next.
    EXPECT_EQ(ysp_local_cfg_find_string(nullptr, "k", 1), nullptr);
    EXPECT_EQ(ysp_local_cfg_find_array(nullptr, "k", 1), nullptr);
    EXPECT_EQ(ysp_local_cfg_find_lc(nullptr, "k", 1), nullptr);
}

// Callers may treat keys, values and array elements as C strings. The text includes an empty name
// with an empty value, since a length of zero is where a missing buffer would show up.
TEST(CfgFile, StoredStringsEndInNul)
{
    CfgTree t("\"\"=\"\"; a=\"xy\"; l=[p];");
    ASSERT_EQ(t.ret, 0);
    for (ysp_queue_node_t *n = t.root->items->queue.head; n; n = n->next) {
        auto *item = ysp_queue_data(n, ysp_cfg_item_t, link);
        ASSERT_NE(item->key->data, nullptr);
        EXPECT_EQ(item->key->data[item->key->len], '\0');
        if (item->type == YSP_CFG_STRING) {
            auto *v = (ysp_string_t *)item->value;
            ASSERT_NE(v->data, nullptr); // an empty value is still a readable C string
            EXPECT_EQ(v->data[v->len], '\0');
        }
    }
    ysp_array_t *l = ysp_local_cfg_find_array(t.root, "l", 1);
    ysp_string_t *e = ((ysp_string_t **)l->slot)[0];
    EXPECT_EQ(e->data[e->len], '\0');
    ysp_string_t *empty = ysp_local_cfg_find_string(t.root, "", 0);
    ASSERT_NE(empty, nullptr);
    EXPECT_STREQ(empty->data, "");
}

// The index counts characters from zero and names the one that was refused. In "a=1;\nb=1 ;" that
// is the blank at 8, and in the include row it is the semicolon at 22, because the file is looked
// up when the statement ends.
TEST(CfgFile, ErrorsPrintTheirMessageAndTheIndex)
{
    struct E {
        const char *text;
        const char *output;
    };
    const E table[] = {
        {"}", "ysp_cfg_file_feed_string:LINE:error cfg idx = 0\n"},
        {"a=1;\nb=1 ;", "ysp_cfg_file_feed_expr_value_tok_start:LINE:expect var value   end.\n"
                        "ysp_cfg_file_feed_string:LINE:error cfg idx = 8\n"},
        {"a=(", "ysp_cfg_file_feed_expr_value_start:LINE:expect expr value start (.\n"
                "ysp_cfg_file_feed_string:LINE:error cfg idx = 2\n"},
        {"a=\"x\" y", "ysp_cfg_file_feed_expr_value_tok_end:LINE:expect \";\"\n"
                      "ysp_cfg_file_feed_string:LINE:error cfg idx = 6\n"},
        {"a=$x", "ysp_cfg_file_feed_var_start:LINE:expect var { start.\n"
                 "ysp_cfg_file_feed_string:LINE:error cfg idx = 3\n"},
        {"a=${nope};", "ysp_cfg_file_feed_var_tok_start:LINE:var nope not found.\n"
                       "ysp_cfg_file_feed_string:LINE:error cfg idx = 8\n"},
        {"a=${x+", "ysp_cfg_file_feed_var_tok_start:LINE:expect expr tok start.\n"
                   "ysp_cfg_file_feed_string:LINE:error cfg idx = 5\n"},
        {"a=[1 2]", "ysp_cfg_file_feed_array_tok_end:LINE:expect array tok like \",\" or \"]\",buf found[2]\n"
                    "ysp_cfg_file_feed_string:LINE:error cfg idx = 5\n"},
        {"else ", "ysp_cfg_file_feed_string:LINE:error cfg idx = 4\n"},
        {"a=\"\\x9z\"", "ysp_cfg_file_feed_string:LINE:error cfg idx = 6\n"},
        {"#include nowhere/x.cfg;", "ysp_cfg_file_process_include:LINE:nowhere/x.cfg not found.\n"
                                    "ysp_cfg_file_feed_string:LINE:error cfg idx = 22\n"},
    };
    for (const E &e : table) {
        Parser p;
        int ret;
        std::string out = feed_quietly(p.f, e.text, &ret);
        EXPECT_EQ(ret, -1) << e.text;
        // Line numbers are the source's business; mask them.
        std::string masked;
        for (size_t i = 0; i < out.size(); ++i) {
            // Digits count as a line number when they directly follow a colon, so "idx = 8" and
            // "found[2]" are left alone.
            if (out[i] == ':' && i + 1 < out.size() && isdigit((unsigned char)out[i + 1])) {
                masked += ":LINE";
                // Stops on the last digit; the loop's own increment then steps past it.
                while (i + 1 < out.size() && isdigit((unsigned char)out[i + 1]))
                    ++i;
            } else {
                masked += out[i];
            }
        }
        EXPECT_EQ(masked, e.output) << e.text;
    }
}

TEST(CfgFile, ItemsBeforeAnErrorStay)
{
    Parser p;
    int ret;
    // The blank after 3 fails the feed while s is still open. The strings a and b were complete by
    // then and stay; c was not and is missing.
    feed_quietly(p.f, "a=1; s={b=2; c=3 ;", &ret);
    EXPECT_EQ(ret, -1);
    EXPECT_EQ(cfg_dump(p.f->main), "a=1;s={b=2;}");
}

TEST(CfgFile, CloseBraceAtTheRootFailsEvenWithDepthLeftOver)
{
    // The first text leaves a section open; the next feed starts at the root.
    Parser p;
    ASSERT_EQ(p.feed("s={"), 0);
    EXPECT_EQ(p.f->depth, 1);
    int ret;
    // The depth is still 1 from the first text, so a check of the counter alone would let this
    // brace through. The current section is the root, which has no parent to return to.
    feed_quietly(p.f, "}", &ret);
    EXPECT_EQ(ret, -1);
    EXPECT_EQ(p.f->cur, p.f->main);
}

// Uses the item list directly, without any text. Storing nil reports success but adds no item, and
// storing an array under an existing name changes that item's type and value, so two items remain
// from four calls.
TEST(CfgFile, QueueStores)
{
    Parser p;
    ysp_cfg_queue_t *q = ysp_cfg_queue_new_h(p.f->heap);
    ASSERT_EQ(ysp_cfg_queue_add_string(q, "k", 1, "v", 1), 0);
    ASSERT_EQ(ysp_cfg_queue_add_string(q, "nothing", 7, "nil", 3), 0);
    EXPECT_EQ(ysp_cfg_queue_find(q, "nothing", 7), nullptr);
    ysp_local_cfg_t *s = ysp_local_cfg_new_h(p.f->heap);
    ASSERT_EQ(ysp_cfg_queue_add_lc(q, "sec", 3, s), 0);
    EXPECT_EQ(std::string(s->name.data, s->name.len), "sec");
    ysp_array_t *a = ysp_array_new_h(p.f->heap, 5, (int)sizeof(ysp_string_t *));
    ASSERT_EQ(ysp_cfg_queue_add_array(q, "k", 1, a), 0); // replaces the string in place
    ysp_cfg_item_t *k = ysp_cfg_queue_find(q, "k", 1);
    ASSERT_NE(k, nullptr);
    EXPECT_EQ(k->type, YSP_CFG_ARRAY);
    EXPECT_EQ(k->value, a);
    EXPECT_EQ(q->queue.length, 2);
    ysp_cfg_queue_remove(q, k);
    EXPECT_EQ(ysp_cfg_queue_find(q, "k", 1), nullptr);
    // Puts the removed item itself back; it joins at the tail and no longer at its old place.
    ysp_cfg_queue_add(q, k);
    EXPECT_EQ(ysp_queue_data(q->queue.tail, ysp_cfg_item_t, link), k);
}

// A variable set by the caller is an ordinary item of the root, so it is found by normal lookups
// and from text in nested sections.
TEST(CfgFile, VariablesDefinedByTheCaller)
{
    Parser p;
    ASSERT_EQ(ysp_cfg_file_add_var(p.f, "pwd", 3, "/etc/x", 6), 0);
    ASSERT_EQ(p.feed("s={f=${pwd}/a.cfg;}"), 0);
    EXPECT_EQ(cfg_string(p.f->main, "pwd"), "/etc/x");
    EXPECT_EQ(cfg_string(ysp_local_cfg_find_lc(p.f->main, "s", 1), "f"), "/etc/x/a.cfg");
    // get_var answers for the current section only.
    EXPECT_NE(ysp_cfg_file_get_var(p.f, "pwd", 3), nullptr);
    // Moved by hand to compare the scopes: from s, get_var no longer sees the root's pwd although
    // a ${pwd} in a value did.
    p.f->cur = ysp_local_cfg_find_lc(p.f->main, "s", 1);
    EXPECT_EQ(ysp_cfg_file_get_var(p.f, "pwd", 3), nullptr);
    EXPECT_NE(ysp_cfg_file_get_var(p.f, "f", 1), nullptr);
}

TEST(CfgFile, SizesAreChecked)
{
    testing::internal::CaptureStdout();
    // Both calls must be refused, one for a zero first size and one for a second size of 8; the
    // capture hides what they print.
    EXPECT_EQ(ysp_cfg_file_new_ex(0, 4096), nullptr);
    EXPECT_EQ(ysp_cfg_file_new_ex(16, 8), nullptr);
    testing::internal::GetCapturedStdout();
    // Tiny buffers and blocks still parse anything; they only grow.
    ysp_cfg_file_t *f = ysp_cfg_file_new_ex(1, 256);
    ASSERT_NE(f, nullptr);
    // The name has 510 characters and the value 3000, so both outgrow the one-byte buffer and the
    // 256-byte block.
    std::string text = "long_name_" + std::string(500, 'n') + "=" + std::string(3000, 'v') + ";";
    EXPECT_EQ(ysp_cfg_file_feed(f, text.data(), (int)text.size()), 0);
    EXPECT_EQ(f->main->items->queue.length, 1);
    ysp_cfg_file_delete(f);
}

/* ---- includes ---- */

TEST(CfgFile, IncludeFromDiskWithPwd)
{
    TempDir d;
    ASSERT_EQ(ysp_mkdir_p((d / "inc").c_str(), '/', 1), 0);
    ASSERT_EQ(put((d / "inc/sub.cfg"), "s=1; d=${pwd}; sec={z=1;}\n"), 0);
    std::string main_text = "#include ${pwd}/inc/sub.cfg;\nafter=${pwd};\nsec={y=2;}\n";
    ASSERT_EQ(put((d / "main.cfg"), main_text), 0);
    ysp_cfg_file_t *f = ysp_cfg_file_new_fn((d / "main.cfg").c_str());
    ASSERT_NE(f, nullptr);
    // While the include runs, pwd is the directory of the included file. Afterwards the outer
    // value is put back at the tail, so it is listed behind s, d and sec. The section sec, begun
    // by the include, is continued by the main text.
    EXPECT_EQ(cfg_dump(f->main), "s=1;d=" + d.path + "/inc;sec={z=1;y=2;}pwd=" + d.path + ";after=" + d.path + ";");
    ysp_cfg_file_delete(f);
}

TEST(CfgFile, PwdOfAFileWithoutDirectoryIsDot)
{
    // Relative to the working directory, as the test runs in the build tree.
    TempDir d;
    std::string name = "cfg_pwd_probe_" + std::to_string(getpid()) + ".cfg";
    ASSERT_EQ(put((d / name), "x=${pwd};"), 0);
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    // The working directory belongs to the whole process, so it is restored before any result is
    // asserted; a failing assertion in between would leave later tests in the wrong directory.
    ASSERT_EQ(chdir(d.path.c_str()), 0);
    ysp_cfg_file_t *f = ysp_cfg_file_new_fn(name.c_str());
    // An include by bare name sees "." as well, so ${pwd}/x stays relative.
    Parser p;
    std::string inc = "#include " + name + ";";
    int inc_ret = p.feed(inc);
    ASSERT_EQ(chdir(cwd), 0);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(cfg_string(f->main, "x"), ".");
    ysp_cfg_file_delete(f);
    EXPECT_EQ(inc_ret, 0);
    EXPECT_EQ(cfg_string(p.f->main, "x"), ".");
}

TEST(CfgFile, IncludeRestoresPwdInTheSectionItStartedIn)
{
    TempDir d;
    // The included text closes the section it was included in.
    ASSERT_EQ(put((d / "close.cfg"), "inner=${pwd}; }"), 0);
    Parser p;
    ASSERT_EQ(ysp_cfg_file_add_var(p.f, "pwd", 3, "root", 4), 0);
    // The included text closes sec, so the statement after the include already runs in the root
    // and reads the root's pwd. The saved value "mine" still has to go back into sec and must not
    // overwrite pwd in the root.
    std::string text = "sec={ pwd=mine; #include " + d.path + "/close.cfg;\n after=${pwd};";
    ASSERT_EQ(p.feed(text), 0);
    ysp_local_cfg_t *sec = ysp_local_cfg_find_lc(p.f->main, "sec", 3);
    ASSERT_NE(sec, nullptr);
    EXPECT_EQ(cfg_dump(sec), "inner=" + d.path + ";pwd=mine;");
    EXPECT_EQ(cfg_dump(p.f->main), "pwd=root;sec={" + cfg_dump(sec) + "}after=root;");
}

TEST(CfgFile, IncludeFromPack)
{
    std::string path = ysptest::write_temp_file(
        "include.pack", ysptest::pack_bytes(1, {{"./sub.cfg", "v=7; where=${pwd};"},
                                                {"./dir/deep.cfg", "#include ${pwd}/../sub.cfg;\n w=${v};"},
                                                {"./empty.cfg", ""}}));
    Pack pk;
    ASSERT_EQ(ysp_rbin2_read(pk.p, path.c_str()), 0);
    Parser p;
    ysp_cfg_file_set_rbin(p.f, pk.p);
    ASSERT_EQ(ysp_cfg_file_add_var(p.f, "pwd", 3, ".", 1), 0);
    ASSERT_EQ(p.feed("#include ./dir/deep.cfg;\n#include ./empty.cfg;\ns={#include ./sub.cfg;\n}"), 0);
    // The path ./dir/../sub.cfg finds the pack entry ./sub.cfg, while pwd keeps the directory as
    // it was written, ./dir/.. here. The section s had no pwd of its own before its include and
    // has none afterwards.
    EXPECT_EQ(cfg_dump(p.f->main), "v=7;where=./dir/..;w=7;pwd=.;s={v=7;where=.;}");
    // Loaded bytes are dropped after each include.
    for (ysp_queue_node_t *n = pk.p->items.head; n; n = n->next)
        EXPECT_EQ(ysp_queue_data(n, ysp_rbin2_item_t, link)->data, nullptr);
    int ret;
    std::string out = feed_quietly(p.f, "#include ./missing.cfg;", &ret);
    EXPECT_EQ(ret, -1);
    EXPECT_NE(out.find("./missing.cfg not found."), std::string::npos) << out;
}

// Covers a file that includes itself and two pack entries that include each other. Both must end
// in an error at a nesting limit instead of exhausting the stack.
TEST(CfgFile, SelfIncludeFailsCleanly)
{
    TempDir d;
    std::string self = d / "self.cfg";
    std::string text = "n=1;\n#include " + self + ";\n";
    ASSERT_EQ(put(self, text), 0);
    testing::internal::CaptureStdout();
    EXPECT_EQ(ysp_cfg_file_new_fn(self.c_str()), nullptr);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("nested too deep"), std::string::npos) << out;

    std::string pack = ysptest::write_temp_file("self.pack", ysptest::pack_bytes(1, {{"./a.cfg", "#include ./b.cfg;\na=1;"},
                                                                                     {"./b.cfg", "#include ./a.cfg;\nb=1;"}}));
    Pack pk;
    ASSERT_EQ(ysp_rbin2_read(pk.p, pack.c_str()), 0);
    Parser p;
    ysp_cfg_file_set_rbin(p.f, pk.p);
    int ret;
    feed_quietly(p.f, "#include ./a.cfg;", &ret);
    EXPECT_EQ(ret, -1);
    // The counter has to unwind on the error path as well, or later includes in the same parser
    // would reach the limit too early.
    EXPECT_EQ(p.f->include_depth, 0);
}

TEST(CfgFile, IncludeOfThePackItemBeingReadKeepsItsBytes)
{
    // The inner include finds the item already loaded by the outer one; the
    // outer one still reads the rest of it afterwards.
    std::string pack = ysptest::write_temp_file(
        "again.pack", ysptest::pack_bytes(1, {{"./a.cfg", "if deep then else deep=1;\n#include ./a.cfg;\nend\na=1;"}}));
    Pack pk;
    ASSERT_EQ(ysp_rbin2_read(pk.p, pack.c_str()), 0);
    Parser p;
    ysp_cfg_file_set_rbin(p.f, pk.p);
    // In the first pass deep is undefined, so the else branch sets it and includes the same entry.
    // The second pass finds deep defined, skips the include and stores a=1. The first pass then
    // reads on from the same bytes, so the inner include must not release them.
    ASSERT_EQ(p.feed("#include ./a.cfg;\nz=1;"), 0);
    EXPECT_EQ(cfg_dump(p.f->main), "deep=1;a=1;z=1;");
    EXPECT_EQ(ysp_queue_data(pk.p->items.head, ysp_rbin2_item_t, link)->data, nullptr);
}

TEST(CfgFile, IncludeErrorIndexRefersToTheIncludedText)
{
    TempDir d;
    ASSERT_EQ(put((d / "bad.cfg"), "ok=1;\nx=1 ;"), 0);
    Parser p;
    int ret;
    // In the included text the blank after x=1 is character 9. Neither b=2 nor a pwd shows up in
    // the tree: the outer text stops with the failed include, and the temporary pwd is removed on
    // failure too.
    std::string out = feed_quietly(p.f, "a=1;\n#include " + d.path + "/bad.cfg;\nb=2;", &ret);
    EXPECT_EQ(ret, -1);
    EXPECT_NE(out.find("error cfg idx = 9\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("error cfg idx", out.find("idx = 9") + 1), std::string::npos) << out; // reported once
    EXPECT_EQ(cfg_dump(p.f->main), "a=1;ok=1;");
}

TEST(CfgFile, IncludeKeywordNeedsAFileName)
{
    // A section or an array cannot stand where the file name belongs. With a blank after "#" the
    // line is a comment.
    check({
        {"#include {x=1;}", -1, ""},
        {"#include [x]", -1, ""},
        {"# include x;\nk=1;", 0, "k=1;"},
    });
    TempDir d;
    ASSERT_EQ(put((d / "s"), "got=1;"), 0);
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir(d.path.c_str()), 0);
    CfgTree t("#includes;\nk=1;"); // "#include" then the value "s"
    ASSERT_EQ(chdir(cwd), 0);
    EXPECT_EQ(t.ret, 0);
    EXPECT_EQ(cfg_dump(t.root), "got=1;k=1;");
}

// The term "#path" is true when the file exists. An unresolved reference makes it false without
// failing the feed, unlike the same reference in a value.
TEST(CfgFile, PathConditions)
{
    TempDir d;
    ASSERT_EQ(put((d / "there.cfg"), ""), 0);
    Parser p;
    ASSERT_EQ(ysp_cfg_file_add_var(p.f, "pwd", 3, d.path.c_str(), (int)d.path.size()), 0);
    ASSERT_EQ(p.feed("f=there.cfg;\n"
                     "if #${pwd}/there.cfg then a=1; end\n"
                     "if #${pwd}/absent.cfg then b=1; else b=2; end\n"
                     "if #${nope}/there.cfg then c=1; else c=2; end\n"
                     "if #${pwd}/${f} then e=1; end\n"
                     "if # then g=1; else g=2; end\n"
                     "s={ if #${pwd}/there.cfg then h=1; else h=2; end }\n"),
              0);
    EXPECT_EQ(cfg_string(p.f->main, "a"), "1");
    EXPECT_EQ(cfg_string(p.f->main, "b"), "2");
    EXPECT_EQ(cfg_string(p.f->main, "c"), "2");  // a failed expansion is false
    EXPECT_EQ(cfg_string(p.f->main, "e"), "1");  // every reference of the path resolves
    EXPECT_EQ(cfg_string(p.f->main, "g"), "2");  // an empty path names nothing
    // References in such a path are looked up in the current section alone, so inside s the root's
    // pwd is not found and the else branch runs.
    EXPECT_EQ(cfg_string(ysp_local_cfg_find_lc(p.f->main, "s", 1), "h"), "2"); // pwd is the root's
}

/* ---- merge ---- */

TEST(CfgFile, MergeReplacesAddsAndShares)
{
    // The trees cover a value, a section and an array on both sides, a string that meets a section
    // (kind and deeper), and names held by one side alone. The result keeps dst's order, with new
    // names at the tail.
    CfgTree src("k=2; n=new; s={x=1; deeper={q=1;}} arr=[a,b]; kind={q=1;} t={only=here; inner={}}");
    CfgTree dst("k=1; kind=str; s={y=2; x=0; deeper=9;} arr=[z]; last=1;");
    ASSERT_EQ(src.ret, 0);
    ASSERT_EQ(dst.ret, 0);
    ASSERT_EQ(ysp_local_cfg_update(dst.root, src.root), 0);
    EXPECT_EQ(cfg_dump(dst.root), "k=2;kind={q=1;}s={y=2;x=1;deeper={q=1;}}arr=[a,b]last=1;n=new;t={only=here;inner={}}");
    // Values already present are shared, not copied.
    EXPECT_EQ(ysp_local_cfg_find_string(dst.root, "k", 1), ysp_local_cfg_find_string(src.root, "k", 1));
    // Because values are shared, src must outlive every use of dst. Being declared first, it is
    // destroyed last.
    EXPECT_EQ(ysp_local_cfg_find_array(dst.root, "arr", 3), ysp_local_cfg_find_array(src.root, "arr", 3));
    // New strings are copies; new sections are src's own, with src's parent.
    EXPECT_NE(ysp_local_cfg_find_string(dst.root, "n", 1), ysp_local_cfg_find_string(src.root, "n", 1));
    ysp_local_cfg_t *t = ysp_local_cfg_find_lc(dst.root, "t", 1);
    EXPECT_EQ(t, src.section("t"));
    EXPECT_EQ(ysp_local_cfg_find_lc(dst.root, "kind", 4), src.section("kind"));
    // The adopted section t still has src's root as its parent, so a lookup from inside it does
    // not reach dst's "last".
    EXPECT_EQ(cfg_string(ysp_local_cfg_find_lc(t, "inner", 5), "last"), "<none>"); // src's ancestors
    EXPECT_EQ(cfg_string(ysp_local_cfg_find_lc(t, "inner", 5), "only"), "here");
    // Merging a tree into itself changes nothing.
    std::string before = cfg_dump(src.root);
    // Source and target items are the same objects here, so the merge must cope with a list it is
    // reading and updating at once.
    ASSERT_EQ(ysp_local_cfg_update(src.root, src.root), 0);
    EXPECT_EQ(cfg_dump(src.root), before);
}

TEST(CfgFile, MergedSectionsOutliveTheMergedTree)
{
    CfgTree src("sec={a=1;}");
    {
        // The inner scope destroys the target first. The section it took over belongs to src and
        // must still be complete, its name included.
        CfgTree dst("b=1;");
        ASSERT_EQ(ysp_local_cfg_update(dst.root, src.root), 0);
        EXPECT_EQ(cfg_dump(dst.root), "b=1;sec={a=1;}");
    }
    ysp_local_cfg_t *sec = src.section("sec");
    ASSERT_NE(sec, nullptr);
    EXPECT_EQ(std::string(sec->name.data, sec->name.len), "sec"); // not pointing into the freed arena
}

/* ---- hostile input ---- */

std::string mutate(std::mt19937 &rng, std::string s)
{
    // Mostly characters that mean something to the parser, so that an edit tends to hit its
    // decisions and not just change a name.
    static const char kAlphabet[] = "abc=;{}[],\"'\\$#ifthenlsndor@x0178 \n\t";
    int edits = 1 + (int)(rng() % 4);
    for (int e = 0; e < edits; ++e) {
        // The position may equal the length, which lets an insertion append; replacing and erasing
        // check for that case because there is no character to act on.
        size_t at = s.empty() ? 0 : rng() % (s.size() + 1);
        // One edit in eight uses a random byte, which can be zero or above 127. Subtracting 1 from
        // the size leaves out the alphabet's terminating zero.
        char c = (rng() % 8 == 0) ? (char)(rng() & 0xff) : kAlphabet[rng() % (sizeof kAlphabet - 1)];
        switch (rng() % 3) {
        case 0: s.insert(s.begin() + (long)at, c); break;
        case 1: if (at < s.size()) s[at] = c; break;
        default: if (at < s.size()) s.erase(at, 1 + rng() % 3); break;
        }
    }
    return s;
}

/* Walks a tree the way a component would, touching every byte. */
size_t walk(const ysp_local_cfg_t *s, int depth)
{
    size_t bytes = 0;
    // Bounds the recursion, so a deeply nested random text cannot exhaust the stack here.
    if (depth > 64)
        return bytes;
    // Reads keys, strings and array elements up to their terminating zero; a wrong pointer or a
    // missing terminator shows up as a bad read. The sum itself is not checked.
    for (ysp_queue_node_t *n = s->items->queue.head; n; n = n->next) {
        auto *item = ysp_queue_data(n, ysp_cfg_item_t, link);
        bytes += strlen(item->key->data);
        if (item->type == YSP_CFG_STRING)
            bytes += strlen(((ysp_string_t *)item->value)->data);
        else if (item->type == YSP_CFG_LC)
            bytes += walk((ysp_local_cfg_t *)item->value, depth + 1);
        else
            for (int i = 0; i < ((ysp_array_t *)item->value)->count; ++i)
                bytes += strlen(((ysp_string_t **)((ysp_array_t *)item->value)->slot)[i]->data);
    }
    return bytes;
}

TEST(CfgFile, RandomAndMutatedTextsParseOrFailCleanly)
{
    const std::vector<std::string> corpus = {
        "a=1; b=\"x\\x41\\101\"; s={ t=[1, 'b c', \"d\"]; u=${a}; } s={v=2;}",
        "p=/d; if p=/d or q then k=${p}/x; else k=nil; end\n m={ if #${pwd}/a then z=1; end }",
        "#include ./inc.cfg;\nr=[${p}, \"q\\\"\"]; 'n m'=\"v\";\n}",
        "x={y={z={}}} } if a then if b then c=1; end else d=2; end\n",
        "#include ./self.cfg;\nq=1;",
    };
    std::string pack_path = ysptest::write_temp_file(
        "fuzz.pack", ysptest::pack_bytes(1, {{"./inc.cfg", "i=1; s={j=${i};}"}, {"./self.cfg", "#include ./self.cfg;"}}));
    Pack pk;
    ASSERT_EQ(ysp_rbin2_read(pk.p, pack_path.c_str()), 0);
    // The fixed seed gives the same texts in each run, so a failing round can be repeated.
    std::mt19937 rng(12345);
    int failed = 0, passed = 0;
    // One capture spans all rounds, which is why the loop calls the feed function directly and not
    // feed_quietly.
    testing::internal::CaptureStdout();
    for (int round = 0; round < 4000; ++round) {
        std::string text;
        // A quarter of the rounds use up to 119 random bytes, possibly none; the others change a
        // corpus text in one to four places.
        if (round % 4 == 0) {
            int n = (int)(rng() % 120);
            for (int i = 0; i < n; ++i)
                text += (char)(rng() & 0xff);
        } else {
            text = mutate(rng, corpus[rng() % corpus.size()]);
        }
        // Small sizes make the buffers grow in ordinary rounds.
        ysp_cfg_file_t *f = ysp_cfg_file_new_ex(8, 512);
        ASSERT_NE(f, nullptr);
        ysp_cfg_file_set_rbin(f, pk.p);
        ysp_cfg_file_add_var(f, "pwd", 3, ".", 1);
        // Two feeds: state left by the first must not hurt the second.
        int r1 = ysp_cfg_file_feed(f, text.data(), (int)text.size());
        // Half of the text is likely to break off inside a statement, on top of the sections and
        // conditions the first feed left open.
        int r2 = ysp_cfg_file_feed(f, text.data(), (int)text.size() / 2);
        EXPECT_TRUE((r1 == 0 || r1 == -1) && (r2 == 0 || r2 == -1)) << text;
        (r1 == 0 ? passed : failed)++;
        walk(f->main, 0);
        CfgTree other("x={y=1;} a=b;");
        // The merge runs even after failed feeds, since a partial tree must be usable as well. The
        // merged tree shares values with f, so it is walked before f is deleted.
        ysp_local_cfg_update(other.root, f->main);
        walk(other.root, 0);
        ysp_cfg_file_delete(f);
    }
    testing::internal::GetCapturedStdout();
    // Guards the test itself: if nearly all texts passed or nearly all failed, one of the two
    // paths would hardly be tried.
    EXPECT_GT(passed, 100);
    EXPECT_GT(failed, 100);
}

} // namespace

} // namespace cfg_file_test
