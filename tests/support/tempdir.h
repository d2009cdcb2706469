#ifndef TESTS_SUPPORT_TEMPDIR_H
#define TESTS_SUPPORT_TEMPDIR_H
#include <string>

// A fresh directory under /tmp, removed with everything in it at scope end.
// A forked child (a death test) that exits leaves it to its parent.
struct TempDir {
    std::string path;
    int owner; // the process that made it
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    std::string operator/(const std::string &name) const { return path + "/" + name; }
};

// The whole file, or "<missing>" when it cannot be opened.
std::string read_file(const std::string &path);

#endif
