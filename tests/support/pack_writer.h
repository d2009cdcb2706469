#ifndef TESTS_SUPPORT_PACK_WRITER_H
#define TESTS_SUPPORT_PACK_WRITER_H
#include <string>
#include <vector>

namespace ysptest {

struct PackItem {
    std::string name;
    std::string bytes;
};

/* The bytes of a resource pack: header, directory with inverted names, then
 * the items in order, each inverted when the pack's inversion rule marks it.
 * version 0 writes the count as the first integer, others write -version
 * and the count. Item offsets are relative to the pack's first byte. */
std::string pack_bytes(int version, const std::vector<PackItem> &items);

bool ends_with(const std::string &s, const std::string &suffix);

/* Little-endian 32-bit integer, as packs store them. */
std::string le32(int v);

/* A file in a per-process temporary folder (removed at exit) holding bytes;
 * returns its path. */
std::string write_temp_file(const std::string &name, const std::string &bytes);

} // namespace ysptest

#endif
