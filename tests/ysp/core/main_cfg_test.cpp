/*
 * Drives two configuration loaders, one reading a text file and one reading an item of a pack,
 * with the same set of callbacks. The callbacks fill a TestCfg and append their names to g_calls,
 * so a test can check both the resulting values and the exact order of init, update_local, update
 * and clean. Setting g_fail makes one chosen step fail, which shows how far loading goes and that
 * clean still runs. The pack tests add overlays, includes and items absent from the pack.
 */
#include "ysp/core/main_cfg.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "tests/support/cfg_tree.h"
#include "tests/support/pack_writer.h"
#include "tests/support/tempdir.h"
#include "ysp/core/file.h"

namespace main_cfg_test {

namespace {

/* A component configuration that records what the driver did to it. */
struct SubCfg {
    int level;
    float gain;
};

struct TestCfg {
    int a;
    float b;
    ysp_string_t *label; /* taken from the section, owned by the tree */
    SubCfg sub;
    int model_bytes;
    int derived;
    char *owned; /* released by clean */
};

// Shared by all callbacks; the fixture empties it before each test, and tests that load more than
// once also clear it in between.
std::vector<std::string> g_calls;
std::string g_fail; /* the step that fails */

// Looks at every byte, padding included, so it tells a record that init never touched from one
// that was filled in.
bool is_zero(const void *p, size_t n)
{
    const unsigned char *b = (const unsigned char *)p;
    for (size_t i = 0; i < n; ++i)
        if (b[i])
            return false;
    return true;
}

int step(const char *name)
{
    // Recorded before the result is chosen, so a failing step still shows up in the call list.
    g_calls.push_back(name);
    return g_fail == name ? -1 : 0;
}

int read_int(ysp_local_cfg_t *s, const char *key, int *v)
{
    ysp_string_t *str = ysp_local_cfg_find_string(s, key, (int)strlen(key));
    // An absent key leaves *v alone, which is how the defaults from init survive.
    if (str)
        *v = (int)ysp_str_atoi(str->data, str->len);
    return 0;
}

int test_init(void *p)
{
    auto *cfg = (TestCfg *)p;
    cfg->a = 7;
    cfg->b = 0.5f;
    cfg->sub.level = 3;
    cfg->sub.gain = 1.0f;
    // Allocated before step can report failure, so clean has a string to release even when init
    // fails.
    cfg->owned = strdup("owned");
    return step("init");
}

int test_clean(void *p)
{
    auto *cfg = (TestCfg *)p;
    // The test for zero has to come before the record is changed. "clean zero" means that clean
    // ran on a record init had not filled.
    g_calls.push_back(is_zero(cfg, sizeof *cfg) ? "clean zero" : "clean");
    free(cfg->owned);
    cfg->owned = nullptr;
    return 0;
}

int sub_update_local(SubCfg *sub, ysp_local_cfg_t *s)
{
    read_int(s, "level", &sub->level);
    ysp_string_t *g = ysp_local_cfg_find_string(s, "gain", 4);
    if (g)
        sub->gain = (float)ysp_str_atof(g->data, g->len);
    return 0;
}

int test_update_local(void *p, ysp_local_cfg_t *s)
{
    auto *cfg = (TestCfg *)p;
    read_int(s, "a", &cfg->a);
    ysp_string_t *b = ysp_local_cfg_find_string(s, "b", 1);
    if (b)
        cfg->b = (float)ysp_str_atof(b->data, b->len);
    // Assigned even when the key is absent, so label may be null. The text belongs to the parsed
    // tree and must not be freed here or used after the tree is gone.
    cfg->label = ysp_local_cfg_find_string(s, "label", 5);
    ysp_local_cfg_t *sub = ysp_local_cfg_find_lc(s, "sub", 3);
    if (sub)
        sub_update_local(&cfg->sub, sub);
    // Reported last, so the values are already stored when this step is told to fail.
    return step("update_local");
}

int count_bytes(void *user, ysp_source_t *source)
{
    int *n = (int *)user;
    // A negative value from get marks the end of the data; each earlier call counts as one byte.
    while (source->get(source->data) >= 0)
        ++*n;
    return 0;
}

// Shared by both update callbacks, which differ only in the loader they pass. It needs
// update_local to have run, because it uses a and label; without a label there is no model to
// load, and that counts as success.
int load_model(TestCfg *cfg, ysp_source_loader_t *loader)
{
    cfg->derived = cfg->a * 2;
    if (!cfg->label)
        return 0;
    // Builds a terminated file name from the pointer and length of the label.
    std::string fn(cfg->label->data, (size_t)cfg->label->len);
    return ysp_source_loader_load(loader, &cfg->model_bytes, count_bytes, fn.c_str());
}

int test_update(void *p)
{
    // The disk loader gets no hook, while the pack variant is handed one tied to its pack.
    ysp_source_loader_t disk = {nullptr, ysp_source_load_file_v};
    // A failed load returns before step, so the call list then lacks the update entry.
    if (load_model((TestCfg *)p, &disk) != 0)
        return -1;
    return step("update");
}

int test_update2(void *p, ysp_source_loader_t *loader)
{
    if (load_model((TestCfg *)p, loader) != 0)
        return -1;
    return step("update2");
}

struct Fixture : testing::Test {
    void SetUp() override
    {
        g_calls.clear();
        // An empty name equals no step, so nothing fails unless a test asks for it.
        g_fail.clear();
    }
};

using MainCfg = Fixture;
using MbinCfg = Fixture;

ysp_main_cfg_t *new_main(const char *path)
{
    return ysp_main_cfg_new((int)sizeof(TestCfg), test_init, test_clean, test_update_local, test_update, path);
}

ysp_mbin_cfg_t *new_mbin(const std::string &pack, const char *name, ysp_local_cfg_t *overlay = nullptr)
{
    return ysp_mbin_cfg_new((int)sizeof(TestCfg), test_init, test_clean, test_update_local, test_update2,
                            pack.c_str(), name, overlay);
}

// level stands outside sub on purpose: the lookup inside sub has to fall back to the enclosing
// section. ${pwd} makes the label depend on where the text was loaded from.
const char kText[] = "a=5; b=2.5;\nlabel=${pwd}/model.bin;\nsub={ gain=0.25; }\nlevel=9;\n";
const char kModel[] = "0123456789";

/* The same configuration as a directory on disk and as a pack. */
struct Sample {
    TempDir dir;
    std::string cfg_path, pack_path;
    Sample()
    {
        cfg_path = dir / "main.cfg";
        file_write_buf(cfg_path.c_str(), kText, (int)strlen(kText));
        file_write_buf((dir / "model.bin").c_str(), kModel, (int)strlen(kModel));
        // The item names start with "./" because ${pwd} becomes "." for "./cfg", so the label
        // resolves to "./model.bin" inside the pack.
        pack_path = ysptest::write_temp_file(
            "sample.pack", ysptest::pack_bytes(1, {{"./cfg", kText}, {"./model.bin", kModel}}));
    }
};

TEST_F(MainCfg, LoadsFromTextFileAndPackToTheSameRecord)
{
    Sample s;
    ysp_main_cfg_t *m = new_main(s.cfg_path.c_str());
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(g_calls, (std::vector<std::string>{"init", "update_local", "update"}));
    g_calls.clear();
    ysp_mbin_cfg_t *b = new_mbin(s.pack_path, "./cfg");
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(g_calls, (std::vector<std::string>{"init", "update_local", "update2"}));
    // The loader given to update2 must read from the same pack as the configuration, or the model
    // would not be found.
    EXPECT_EQ(b->loader.hook, b->pack);
    EXPECT_EQ(b->loader.load, ysp_rbin2_load_file);

    for (auto *cfg : {(TestCfg *)m->cfg, (TestCfg *)b->cfg}) {
        EXPECT_EQ(cfg->a, 5);
        EXPECT_FLOAT_EQ(cfg->b, 2.5f);
        EXPECT_EQ(cfg->sub.level, 9); // found in the section above
        EXPECT_FLOAT_EQ(cfg->sub.gain, 0.25f);
        EXPECT_EQ(cfg->model_bytes, 10);
        // derived is twice the loaded a, 2 * 5; the default of 7 would give 14, so this shows that
        // update ran after update_local.
        EXPECT_EQ(cfg->derived, 10);
    }
    EXPECT_EQ(m->cfg_bytes, (int)sizeof(TestCfg));
    // The labels are the one intended difference: the text file expands ${pwd} to its directory,
    // the pack to a dot.
    EXPECT_EQ(std::string(((TestCfg *)m->cfg)->label->data), s.dir.path + "/model.bin");
    EXPECT_EQ(std::string(((TestCfg *)b->cfg)->label->data), "./model.bin");
    g_calls.clear();
    EXPECT_EQ(ysp_main_cfg_delete(m), 0);
    EXPECT_EQ(ysp_mbin_cfg_delete(b), 0);
    EXPECT_EQ(g_calls, (std::vector<std::string>{"clean", "clean"}));
}

TEST_F(MainCfg, WithoutPathOnlyInitRuns)
{
    // No path means no parser and no update steps, so a keeps its default of 7.
    ysp_main_cfg_t *m = new_main(nullptr);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->parser, nullptr);
    EXPECT_EQ(g_calls, (std::vector<std::string>{"init"}));
    EXPECT_EQ(((TestCfg *)m->cfg)->a, 7);
    ysp_main_cfg_delete(m);
}

TEST_F(MainCfg, FailuresCleanUpAndReport)
{
    Sample s;
    std::string bad = s.dir / "bad.cfg";
    // All five characters are written; the space before the semicolon is what makes the text
    // invalid.
    file_write_buf(bad.c_str(), "a=1 ;", 5);
    // Each case gives the path, the step to fail, the calls expected up to the failure and a piece
    // of the printed message. Here init runs before the file is parsed, so even an unreadable file
    // yields init and then clean.
    struct Case {
        std::string path, fail;
        std::vector<std::string> calls;
        std::string message;
    } cases[] = {
        {bad, "", {"init", "clean"}, bad + " invalid."},
        {s.dir / "missing.cfg", "", {"init", "clean"}, s.dir / "missing.cfg invalid."},
        {s.cfg_path, "init", {"init", "clean"}, "ysp_main_cfg_new2:"},
        {s.cfg_path, "init", {"init", "clean"}, "init failed."},
        {s.cfg_path, "update_local", {"init", "update_local", "clean"}, "ysp_main_cfg_update_cfg_lc:"},
        {s.cfg_path, "update_local", {"init", "update_local", "clean"}, "update lc failed"},
        {s.cfg_path, "update", {"init", "update_local", "update", "clean"}, "update failed"},
    };
    for (const Case &c : cases) {
        g_calls.clear();
        g_fail = c.fail;
        testing::internal::CaptureStdout();
        EXPECT_EQ(new_main(c.path.c_str()), nullptr);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(g_calls, c.calls) << c.path << " " << c.fail;
        EXPECT_NE(out.find(c.message), std::string::npos) << out;
    }
    testing::internal::CaptureStdout();
    // A record size of 0 is refused even though the callbacks are valid; the capture only keeps
    // the message out of the test output.
    EXPECT_EQ(ysp_main_cfg_new(0, test_init, test_clean, nullptr, nullptr, nullptr), nullptr);
    testing::internal::GetCapturedStdout();
}

TEST_F(MbinCfg, FailuresCleanUpAndReport)
{
    Sample s;
    std::string bad = ysptest::write_temp_file("bad.pack", ysptest::pack_bytes(1, {{"./cfg", "a=1 ;"}}));
    std::string junk = ysptest::write_temp_file("junk.pack", "\x01\x02");
    // Unlike the text loader, this one reads and parses before init. The first four cases
    // therefore expect clean on an all-zero record, so a clean callback must cope with one. In the
    // messages / binds tighter than +, so the directory is joined to the rest of the text first.
    struct Case {
        std::string pack;
        const char *name;
        std::string fail;
        std::vector<std::string> calls;
        std::string message;
    } cases[] = {
        {s.dir / "none.pack", "./cfg", "", {"clean zero"}, "read [" + s.dir / "none.pack:./cfg] failed."},
        {junk, "./cfg", "", {"clean zero"}, "read [" + junk + ":./cfg] failed."},
        {s.pack_path, "./other.cfg", "", {"clean zero"}, "read [" + s.pack_path + ":./other.cfg] failed."},
        {bad, "./cfg", "", {"clean zero"}, "parse configure failed\n"},
        {s.pack_path, "./cfg", "init", {"init", "clean"}, "init configure failed\n"},
        {s.pack_path, "./cfg", "update_local", {"init", "update_local", "clean"}, "update lc configure failed\n"},
        {s.pack_path, "./cfg", "update2", {"init", "update_local", "update2", "clean"}, "update configure failed\n"},
    };
    for (const Case &c : cases) {
        g_calls.clear();
        g_fail = c.fail;
        testing::internal::CaptureStdout();
        EXPECT_EQ(new_mbin(c.pack, c.name), nullptr);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(g_calls, c.calls) << c.pack << " " << c.fail;
        // Every failure names the constructor, whichever step went wrong.
        EXPECT_NE(out.find("ysp_mbin_cfg_new:"), std::string::npos) << out;
        EXPECT_NE(out.find(c.message), std::string::npos) << out;
    }
    // The read failure carries no line end.
    testing::internal::CaptureStdout();
    EXPECT_EQ(new_mbin(s.dir / "none.pack", "./cfg"), nullptr);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.back(), '.');
}

TEST_F(MbinCfg, ModelMissingFromThePackFailsUpdate2)
{
    std::string pack = ysptest::write_temp_file("nomodel.pack", ysptest::pack_bytes(1, {{"./cfg", kText}}));
    testing::internal::CaptureStdout();
    EXPECT_EQ(new_mbin(pack, "./cfg"), nullptr);
    std::string out = testing::internal::GetCapturedStdout();
    // update2 is absent because loading the model fails before step records it; compare the case
    // above where the step itself fails and is listed.
    EXPECT_EQ(g_calls, (std::vector<std::string>{"init", "update_local", "clean"}));
    EXPECT_NE(out.find("update configure failed"), std::string::npos) << out;
}

TEST_F(MbinCfg, OverlayReplacesAndAddsBeforeUpdateLocal)
{
    Sample s;
    // Covers a replaced value, a value added to an existing section, a nil and a key the pack does
    // not have.
    ysptest::CfgTree overlay("a=2; label=nil; sub={ level=4; } extra=5;");
    ASSERT_EQ(overlay.ret, 0);
    ysp_mbin_cfg_t *b = new_mbin(s.pack_path, "./cfg", overlay.root);
    ASSERT_NE(b, nullptr);
    auto *cfg = (TestCfg *)b->cfg;
    EXPECT_EQ(cfg->a, 2);               // replaced
    // The pack's own text has no level in sub and would give 9 from the section above; the
    // overlay's 4 is now found first, while gain stays untouched.
    EXPECT_EQ(cfg->sub.level, 4);       // added inside the pack's section
    EXPECT_FLOAT_EQ(cfg->sub.gain, 0.25f);
    EXPECT_EQ(ysptest::cfg_string(b->parser->main, "extra"), "5");
    EXPECT_EQ(ysptest::cfg_string(b->parser->main, "label"), "./model.bin"); // nil stores nothing
    ysp_mbin_cfg_delete(b);
}

TEST_F(MbinCfg, EmptyConfigurationItemIsEmptyText)
{
    std::string pack = ysptest::write_temp_file("empty.pack", ysptest::pack_bytes(1, {{"./cfg", ""}}));
    ysp_mbin_cfg_t *b = new_mbin(pack, "./cfg");
    // An item that exists but is empty is not a read failure: all steps run and the defaults
    // remain.
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(g_calls, (std::vector<std::string>{"init", "update_local", "update2"}));
    EXPECT_EQ(((TestCfg *)b->cfg)->a, 7);
    // pwd is set from the item name, not from the text, so it is there even without any text.
    EXPECT_EQ(ysptest::cfg_string(b->parser->main, "pwd"), ".");
    ysp_mbin_cfg_delete(b);
}

TEST_F(MbinCfg, IncludesComeFromThePack)
{
    // The include expands to ./common.cfg, which exists only as a pack item, so a and level can
    // come only from there.
    std::string pack = ysptest::write_temp_file(
        "inc.pack", ysptest::pack_bytes(1, {{"./cfg", "#include ${pwd}/common.cfg;\nb=1.5;"},
                                            {"./common.cfg", "a=11; sub={level=2;}"}}));
    ysp_mbin_cfg_t *b = new_mbin(pack, "./cfg");
    ASSERT_NE(b, nullptr);
    auto *cfg = (TestCfg *)b->cfg;
    EXPECT_EQ(cfg->a, 11);
    EXPECT_FLOAT_EQ(cfg->b, 1.5f);
    EXPECT_EQ(cfg->sub.level, 2);
    ysp_mbin_cfg_delete(b);
}

} // namespace

} // namespace main_cfg_test
