/*
 * Writes small pack files to disk, opens them with ysp_rbin2_read and checks what comes back. A
 * pack is a directory of names, offsets and lengths followed by the item bytes. Lookups search the
 * directory, some of them also load the bytes, and ysp_rbin2_load_file hands the bytes to a reader
 * callback through a ysp_source_t. Damaged packs are assembled by hand from little-endian
 * integers, and the cases that end the process or limit its memory run in a child process.
 */
#include "ysp/core/rbin2.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>
#include <string>
#include <vector>

#include "tests/support/alloc_count.h"
#include "tests/support/pack_writer.h"

namespace rbin2_test {

namespace {

using ysptest::le32;
using ysptest::pack_bytes;
using ysptest::write_temp_file;

// Ties the pack to the scope, so it is deleted even when a failed ASSERT returns early from the
// test.
struct Pack {
    ysp_rbin2_t *p = ysp_rbin2_new();
    ~Pack() { ysp_rbin2_delete(p); }
};

std::string item_text(ysp_rbin2_item_t *it)
{
    // The length is passed explicitly because item bytes may contain zeros. A missing item, an
    // unloaded one and an empty one all give an empty string, so tests that care check the
    // pointers as well.
    return it && it->data ? std::string(it->data->data, it->data->len) : std::string();
}

TEST(Rbin2, HeaderVersionsAndInversionRule)
{
    const std::vector<ysptest::PackItem> items = {
        {"cfg", "a=1;"}, {"./cfg", "b=2;"}, {"main.cfg", "c=3;"},
        {"dict.lex", "lex"}, {"model.bin", "\x01\x02"}, {"mdl.r", "rr"},
    };
    // The flags follow the order of items. The last flag of the version 2 row is replaced just
    // below, so that row really expects 1, 1, 1, 1, 0, 1, while version 0 expects only mdl.r to be
    // inverted.
    struct {
        int version;
        std::vector<int> inverted; // per item
    } cases[] = {{2, {1, 1, 1, 1, 0, 0}}, {0, {0, 0, 0, 0, 0, 1}}};
    // .r is a suffix only for version != 0; mdl.r ends in 'r' for version 0.
    cases[0].inverted[5] = 1;
    for (auto &c : cases) {
        std::string path = write_temp_file("v" + std::to_string(c.version) + ".pack",
                                           pack_bytes(c.version, items));
        Pack pk;
        ASSERT_EQ(ysp_rbin2_read(pk.p, path.c_str()), 0);
        EXPECT_EQ(pk.p->version, c.version);
        EXPECT_EQ(pk.p->items.length, (int)items.size());
        for (size_t i = 0; i < items.size(); ++i) {
            const std::string &name = items[i].name;
            ysp_rbin2_item_t *it = ysp_rbin2_get2(pk.p, name.c_str(), (int)name.size());
            ASSERT_NE(it, nullptr) << name;
            // The flag is checked twice, on the loaded item and through the query by name, so the
            // two cannot drift apart.
            EXPECT_EQ((int)it->inverted, c.inverted[i]) << name << " v" << c.version;
            EXPECT_EQ(ysp_rbin2_is_file_reverse(pk.p, name.c_str(), (int)name.size()), c.inverted[i]);
            EXPECT_EQ(item_text(it), items[i].bytes) << name; // read back plain either way
        }
        EXPECT_STREQ(pk.p->path, path.c_str());
    }
}

TEST(Rbin2, LookupIsExactThenNormalised)
{
    // Only the requested name is normalised, not the stored one. "a//b/../c" reduces to "a/c" and
    // is found, but "cfg" does not reach the stored "./cfg", and "./a/c" does not reach "a/c".
    std::string path = write_temp_file("lookup.pack", pack_bytes(1, {{"a/c", "x"}, {"./cfg", "y"}}));
    Pack pk;
    ASSERT_EQ(ysp_rbin2_read(pk.p, path.c_str()), 0);
    struct {
        const char *name;
        const char *found;
    } cases[] = {{"a/c", "a/c"}, {"a//b/../c", "a/c"}, {"./a/c", nullptr}, {"./cfg", "./cfg"},
                 {"cfg", nullptr}, {"b", nullptr}};
    for (auto &c : cases) {
        ysp_rbin2_item_t *it = ysp_rbin2_get(pk.p, c.name, (int)strlen(c.name));
        if (!c.found) {
            EXPECT_EQ(it, nullptr) << c.name;
            continue;
        }
        ASSERT_NE(it, nullptr) << c.name;
        EXPECT_EQ(std::string(it->name.data, it->name.len), c.found);
        EXPECT_EQ(it->data, nullptr); // get does not load
    }
}

TEST(Rbin2, ZeroLengthItemLoadsAsEmpty)
{
    std::string path = write_temp_file("empty.pack", pack_bytes(2, {{"none.bin", ""}}));
    Pack pk;
    ASSERT_EQ(ysp_rbin2_read(pk.p, path.c_str()), 0);
    ysp_rbin2_item_t *it = ysp_rbin2_get2(pk.p, "none.bin", 8);
    ASSERT_NE(it, nullptr);
    // An empty item is found but has no data buffer, so a null data pointer alone does not mean
    // that loading failed.
    EXPECT_EQ(it->data, nullptr);
    int calls = 0;
    auto reader = [](void *user, ysp_source_t *s) {
        ++*(int *)user;
        // The very first get must report the end with -1. The reader returns 0 only then, so a 0
        // from load_file shows that the reader ran and saw an empty source.
        return s->get(s->data) == -1 ? 0 : -1;
    };
    EXPECT_EQ(ysp_rbin2_load_file(pk.p, &calls, reader, "none.bin"), 0);
    EXPECT_EQ(calls, 1);
}

TEST(Rbin2, NestedPackAtABaseOffset)
{
    std::string inner = pack_bytes(2, {{"model.bin", "MODEL"}, {"./gainnet.cfg", "x=1;"}});
    // The pack sits between 1000 filler bytes and a tail, so neither its start nor its end matches
    // that of the file.
    std::string file = std::string(1000, 'z') + inner + "tail";
    std::string path = write_temp_file("nested.bin", file);
    Pack pk;
    ASSERT_EQ(ysp_rbin2_read2(pk.p, path.c_str(), 1000), 0);
    ysp_rbin2_item_t *it = ysp_rbin2_get2(pk.p, "model.bin", 9);
    ASSERT_NE(it, nullptr);
    // Directory: 8 header bytes, then entries of 12 + name bytes.
    int stored = 8 + (12 + 9) + (12 + 13);
    // Stored offsets count from the start of the pack and the reader adds the base. Here stored is
    // 8 + 21 + 25 = 54, so the item is expected at 1054.
    EXPECT_EQ(it->offset, 1000 + stored);
    EXPECT_EQ(item_text(it), "MODEL");
    EXPECT_EQ(item_text(ysp_rbin2_get2(pk.p, "./gainnet.cfg", 13)), "x=1;");
}

TEST(Rbin2, LoadFileReleasesOnlyWhatItLoadedUnlessKept)
{
    std::string path = write_temp_file("keep.pack", pack_bytes(2, {{"a.bin", "AAAA"}, {"b.bin", "BB"}}));
    Pack pk;
    ASSERT_EQ(ysp_rbin2_read(pk.p, path.c_str()), 0);
    ysp_rbin2_item_t *a = ysp_rbin2_get2(pk.p, "a.bin", 5); // arena load
    // Unlike a, b is only looked up here and has no bytes yet. That difference decides what
    // load_file releases below.
    ysp_rbin2_item_t *b = ysp_rbin2_get(pk.p, "b.bin", 5);
    auto reader = [](void *user, ysp_source_t *s) {
        std::string *out = (std::string *)user;
        for (int c; (c = s->get(s->data)) != -1;)
            *out += (char)c;
        return 0;
    };
    std::string got;
    EXPECT_EQ(ysp_rbin2_load_file(pk.p, &got, reader, "a.bin"), 0);
    EXPECT_EQ(ysp_rbin2_load_file(pk.p, &got, reader, "b.bin"), 0);
    EXPECT_EQ(got, "AAAABB");
    // The bytes of a were there before load_file ran, so they stay. Those of b were loaded by
    // load_file itself and are gone again after the reader returns.
    EXPECT_NE(a->data, nullptr);
    EXPECT_EQ(b->data, nullptr);

    // With this flag set, load_file leaves the bytes it loaded in place, so b can still be read
    // afterwards.
    pk.p->flags |= YSP_RBIN2_KEEP;
    EXPECT_EQ(ysp_rbin2_load_file(pk.p, &got, reader, "b.bin"), 0);
    EXPECT_EQ(item_text(b), "BB");
}

TEST(Rbin2, LoadFileOfAbsentNameDoesNotCallTheReader)
{
    std::string path = write_temp_file("absent.pack", pack_bytes(0, {{"x", "1"}}));
    Pack pk;
    ASSERT_EQ(ysp_rbin2_read(pk.p, path.c_str()), 0);
    bool called = false;
    auto reader = [](void *user, ysp_source_t *) {
        *(bool *)user = true;
        return 0;
    };
    // The failure is reported on stdout, so the output is captured to check that the message names
    // the item.
    testing::internal::CaptureStdout();
    EXPECT_EQ(ysp_rbin2_load_file(pk.p, &called, reader, "model.bin"), -1);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_FALSE(called);
    EXPECT_NE(out.find("[model.bin] not found"), std::string::npos) << out;
}

TEST(Rbin2, Get3SeparateBytesAreCleanedByTheCaller)
{
    std::string path = write_temp_file("get3.pack", pack_bytes(2, {{"m.bin", "hello"}}));
    Pack pk;
    ASSERT_EQ(ysp_rbin2_read(pk.p, path.c_str()), 0);
    // With a null last argument the bytes are allocated apart from the pack, and the caller has to
    // release them with ysp_rbin2_item_clean. That resets data to null, so the item can be loaded
    // again below.
    ysp_rbin2_item_t *it = ysp_rbin2_get3(pk.p, "m.bin", 5, nullptr);
    ASSERT_NE(it, nullptr);
    EXPECT_EQ(item_text(it), "hello");
    EXPECT_EQ(ysp_rbin2_item_clean(it), 0);
    EXPECT_EQ(it->data, nullptr);
    // Loading into the arena instead: clean leaves arena bytes alone.
    it = ysp_rbin2_get3(pk.p, "m.bin", 5, pk.p);
    ysp_rbin2_item_clean(it);
    EXPECT_EQ(item_text(it), "hello");
}

TEST(Rbin2, ItemSourceReadsNumbersFloatsAndTokens)
{
    // The explicit length is needed because the literal contains zero bytes and would otherwise be
    // cut at the first one. It holds the two floats that are checked below as 1.0 and 2.0.
    std::string floats_le("\x00\x00\x80\x3f\x00\x00\x00\x40", 8);
    std::string path = write_temp_file(
        "src.pack", pack_bytes(2, {{"t.txt", " 12 'q u' \"a\\101\" b\\101c"}, {"f.bin", floats_le}}));
    Pack pk;
    ASSERT_EQ(ysp_rbin2_read(pk.p, path.c_str()), 0);
    // The number has to be read first, since it stands at the front of the text. The string reader
    // then carries on from where ysp_source_atoi stopped.
    auto tokens = [](void *user, ysp_source_t *s) {
        auto *out = (std::vector<std::string> *)user;
        int v;
        if (ysp_source_atoi(s, &v) != 0)
            return -1;
        out->push_back(std::to_string(v));
        ysp_strbuf_t *buf = ysp_strbuf_new(8, 0.5f);
        // Each call leaves one token in buf with its length in pos. The bytes are copied out at
        // once because the next call reuses the buffer.
        while (ysp_source_read_string(s, buf) == 0)
            out->emplace_back(buf->data, buf->pos);
        ysp_strbuf_delete(buf);
        return 0;
    };
    // Octal 101 is 65, the letter A. The unquoted b\101c therefore comes out as bAc, while the
    // quoted a\101 keeps all five characters.
    std::vector<std::string> got;
    ASSERT_EQ(ysp_rbin2_load_file(pk.p, &got, tokens, "t.txt"), 0);
    // Quoted tokens keep backslashes; unquoted ones decode octal escapes.
    EXPECT_EQ(got, (std::vector<std::string>{"12", "q u", "a\\101", "bAc"}));

    // Two floats use up all 8 bytes, so the request for one more must give -1. The reader returns
    // 0 only if both hold.
    auto floats = [](void *user, ysp_source_t *s) {
        float *f = (float *)user;
        int ret = ysp_source_read_float_little(s, f, 2, 1);
        // A request beyond the item fails and consumes nothing.
        char extra;
        return ret == 0 && s->get_buf(s->data, &extra, 1) == -1 ? 0 : -1;
    };
    float f[2] = {};
    ASSERT_EQ(ysp_rbin2_load_file(pk.p, f, floats, "f.bin"), 0);
    EXPECT_EQ(f[0], 1.0f);
    EXPECT_EQ(f[1], 2.0f);
    float three[3];
    // Three floats need 12 bytes and the item has 8. The reader's -1 must come back as the result
    // of load_file.
    auto too_many = [](void *user, ysp_source_t *s) { return ysp_source_read_float_little(s, (float *)user, 3, 1); };
    EXPECT_EQ(ysp_rbin2_load_file(pk.p, three, too_many, "f.bin"), -1);
}

TEST(Rbin2, PackTokenReaderEdgeCases)
{
    // In these texts a token or a run of blanks meets the end of the item, where no closing quote,
    // digit or separator is left to stop on.
    struct {
        std::string text;
        std::vector<std::string> tokens;
    } cases[] = {
        {"'abc", {"ab"}},        // unclosed quote: up to the end less one byte
        {"x\\1", {"x\\1"}},      // escape cut off by the end stays as it is
        {"\\q\\", {"\\q\\"}},    // other backslashes stay
        {"\v", {"\v"}},          // vertical tab is not a blank here
        {"  \t\r\n", {}},
    };
    for (auto &c : cases) {
        std::string path = write_temp_file("tok.pack", pack_bytes(2, {{"t", c.text}}));
        Pack pk;
        ASSERT_EQ(ysp_rbin2_read(pk.p, path.c_str()), 0);
        std::vector<std::string> got;
        auto reader = [](void *user, ysp_source_t *s) {
            ysp_strbuf_t *buf = ysp_strbuf_new(8, 0.5f);
            // A text of blanks only fails on the first read, which leaves the list empty rather
            // than holding an empty token.
            while (ysp_source_read_string(s, buf) == 0)
                ((std::vector<std::string> *)user)->emplace_back(buf->data, buf->pos);
            ysp_strbuf_delete(buf);
            return 0;
        };
        ASSERT_EQ(ysp_rbin2_load_file(pk.p, &got, reader, "t"), 0);
        EXPECT_EQ(got, c.tokens) << c.text;
    }
}

TEST(Rbin2, DamagedAndHostileDirectoriesFail)
{
    std::string good = pack_bytes(2, {{"a.bin", "xyz"}});
    // Builds one directory entry. The length field is passed separately from the name, so the two
    // can be made to disagree.
    auto entry = [](int name_len, const std::string &name, int off, int len) {
        return le32(name_len) + name + le32(off) + le32(len);
    };
    // Where le32(1) stands first it is the entry count; a negative first number marks a version
    // and the count follows it. The good pack cut at 14 bytes ends after 2 of the 5 name bytes. In
    // the "past int range" row, 0x7ffffff0 + 0x100 is above 0x7fffffff, so an end computed in int
    // would overflow.
    struct {
        const char *what;
        std::string bytes;
    } cases[] = {
        {"empty file", ""},
        {"truncated header", good.substr(0, 6)},
        {"truncated entry", good.substr(0, 14)},
        {"zero name", le32(1) + entry(0, "", 20, 1)},
        {"negative name", le32(1) + entry(-5, "", 20, 1)},
        {"huge name", le32(1) + le32(0x7fffffff) + "abc"},
        {"negative offset", le32(1) + entry(1, "~", -4, 1)},
        {"negative length", le32(1) + entry(1, "~", 20, -1)},
        {"past int range", le32(1) + entry(1, "~", 0x7ffffff0, 0x100)},
        {"negative count", le32(-2) + le32(-1)},
        {"minimum int version", le32(INT32_MIN) + le32(1)},
        {"count beyond entries", le32(1000000)},
    };
    for (auto &c : cases) {
        std::string path = write_temp_file("bad.pack", c.bytes);
        Pack pk;
        EXPECT_EQ(ysp_rbin2_read(pk.p, path.c_str()), -1) << c.what;
        // A refused pack must not keep its file open.
        EXPECT_EQ(pk.p->fp, nullptr) << c.what;
    }
    Pack pk;
    EXPECT_EQ(ysp_rbin2_read(pk.p, "/nonexistent.pack"), -1);
    EXPECT_EQ(ysp_rbin2_read2(pk.p, write_temp_file("g.pack", good).c_str(), -1), -1);
}

// The pack is spelled out by hand: a count of 1, a name length of 1, the name with its bits
// inverted, offset 17 and length 100. The offset is 4 + 4 + 1 + 4 + 4, the first byte after the
// directory, where only the 5 bytes of "short" remain.
TEST(Rbin2, ShortItemReadFailsAndSeekFailureExits)
{
    // The directory promises more bytes than the file has.
    std::string bytes = le32(1) + le32(1) + std::string(1, (char)~'m') + le32(17) + le32(100) + "short";
    std::string path = write_temp_file("short.pack", bytes);
    Pack pk;
    ASSERT_EQ(ysp_rbin2_read(pk.p, path.c_str()), 0);
    testing::internal::CaptureStdout();
    EXPECT_EQ(ysp_rbin2_get2(pk.p, "m", 1), nullptr);
    // This reader would return 0, so the -1 can come only from the failed load.
    EXPECT_EQ(ysp_rbin2_load_file(pk.p, nullptr, [](void *, ysp_source_t *) { return 0; }, "m"), -1);
    std::string out = testing::internal::GetCapturedStdout();
    // The message gives the bytes wanted and the bytes obtained, 100 and 5.
    EXPECT_NE(out.find("read failed 100/5"), std::string::npos) << out;
    EXPECT_NE(out.find("[m] load failed"), std::string::npos) << out;
    // The directory entry outlives the failed load, and its data pointer stays null.
    EXPECT_EQ(ysp_rbin2_get(pk.p, "m", 1)->data, nullptr);

    // An item on a pack whose file is gone cannot be sought: the process ends with 0.
    ysp_rbin2_item_t *it = ysp_rbin2_get(pk.p, "m", 1);
    // The block runs in a child process, so closing the file there leaves the parent's pack
    // intact. Status 3 is reached only if the load returns, which tells a return apart from the
    // expected exit.
    EXPECT_EXIT(
        {
            fclose(pk.p->fp);
            pk.p->fp = nullptr;
            ysp_rbin2_load_item(pk.p, it, nullptr);
            exit(3);
        },
        testing::ExitedWithCode(0), "");
}

TEST(Rbin2, ItemLongerThanTheFileIsRefusedBeforeAllocating)
{
    // 2 GB promised by a 25-byte file: refused with the read message even
    // where that much memory cannot be had.
    if (!alloc_count_works())
        GTEST_SKIP() << "the sanitizers reserve more address space than the limit";
    std::string bytes = le32(1) + le32(1) + std::string(1, (char)~'m') + le32(17) + le32(2000000000) + "bytes";
    std::string path = write_temp_file("huge_item.pack", bytes);
    // Runs only inside EXPECT_EXIT. The lowered limit covers the whole process and an ordinary
    // user cannot raise a hard limit again, so setting it in the test process would starve the
    // tests that follow.
    auto child = [&] {
        // 256 MB more address space than the process already has.
        unsigned long pages = 0;
        // The first number in statm is the size of the address space in pages. If it cannot be
        // read, pages stays 0 and the limit is 256 MB in total.
        if (FILE *f = fopen("/proc/self/statm", "r")) {
            if (fscanf(f, "%lu", &pages) != 1)
                pages = 0;
            fclose(f);
        }
        rlim_t cap = (rlim_t)pages * (rlim_t)sysconf(_SC_PAGESIZE) + (256u << 20);
        struct rlimit lim = {cap, cap};
        setrlimit(RLIMIT_AS, &lim);
        Pack pk;
        testing::internal::CaptureStdout();
        int read = ysp_rbin2_read(pk.p, path.c_str());
        ysp_rbin2_item_t *it = ysp_rbin2_get2(pk.p, "m", 1);
        // EXPECT_EXIT matches its pattern against stderr, so the results and the captured stdout
        // are written there. The expected "0 0" means that the directory was read and that no item
        // was returned.
        fprintf(stderr, "%d %d %s", read, it != nullptr, testing::internal::GetCapturedStdout().c_str());
        exit(0);
    };
    EXPECT_EXIT(child(), testing::ExitedWithCode(0), "^0 0 .*read failed 2000000000/5");
}

} // namespace

} // namespace rbin2_test
