/*
 * Serialises named byte strings into a resource pack and stores byte strings as files for tests.
 * pack_bytes computes the directory size first, then builds directory and bodies side by side, so
 * each offset is known when its entry is written. Names are inverted in every version, bodies only
 * when inverted() marks them.
 */
#include "tests/support/pack_writer.h"

#include <stdio.h>

#include "tests/support/tempdir.h"

namespace ysptest {

bool ends_with(const std::string &s, const std::string &suffix)
{
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

namespace {

// Written from the format's rule, independently of the reader under test.
bool inverted(int version, const std::string &name)
{
    // Version 0 tests just the last character, so "car" is marked as well as "a.r".
    if (version == 0)
        return !name.empty() && name.back() == 'r';
    if (name == "cfg" || name == "./cfg")
        return true;
    for (const char *s : {".lex", ".lua", ".cfg", ".r", ".fst", ".nlg", ".srt", ".owl"})
        if (ends_with(name, s))
            return true;
    return false;
}

std::string invert(std::string s)
{
    for (char &c : s)
        c = (char)~c;
    return s;
}

} // namespace

std::string le32(int v)
{
    // Shifting an unsigned copy keeps negative values well defined: -1 becomes four 0xff bytes.
    unsigned u = (unsigned)v;
    return std::string{(char)(u & 0xff), (char)((u >> 8) & 0xff), (char)((u >> 16) & 0xff),
                       (char)((u >> 24) & 0xff)};
}

std::string pack_bytes(int version, const std::vector<PackItem> &items)
{
    std::string head = version == 0 ? le32((int)items.size()) : le32(-version) + le32((int)items.size());
    size_t dir = head.size();
    // Twelve bytes are the name length, offset and size. With version 1 and the single name "a.r",
    // the body starts at 8 + 12 + 3 = 23.
    for (const PackItem &it : items)
        dir += 12 + it.name.size();
    std::string body;
    for (const PackItem &it : items) {
        head += le32((int)it.name.size()) + invert(it.name);
        head += le32((int)(dir + body.size())) + le32((int)it.bytes.size());
        body += inverted(version, it.name) ? invert(it.bytes) : it.bytes;
    }
    return head + body;
}

std::string write_temp_file(const std::string &name, const std::string &bytes)
{
    // Being static, the folder is shared by all calls, so reusing a name overwrites the earlier
    // file.
    static TempDir dir;
    std::string path = dir / name;
    FILE *f = fopen(path.c_str(), "wb");
    if (f) {
        fwrite(bytes.data(), 1, bytes.size(), f);
        fclose(f);
    }
    return path;
}

} // namespace ysptest
