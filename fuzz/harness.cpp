/*
 * Shared support for the fuzz targets: a registry of targets, a scratch directory that becomes the
 * current one on first use, input files written into it, and a filter for inputs that name outside
 * paths.
 */
#include "fuzz/harness.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "tests/support/tempdir.h"

namespace yspfuzz {

std::vector<Target> &targets()
{
    // A function-local static is ready even when another file's static initialiser calls this
    // first.
    static std::vector<Target> all;
    return all;
}

const std::string &scratch_dir()
{
    static TempDir dir;
    static bool entered = chdir(dir.path.c_str()) == 0;
    (void)entered;
    return dir.path;
}

std::string write_input(const char *name, const uint8_t *data, size_t size)
{
    std::string path = scratch_dir() + "/" + name;
    FILE *f = fopen(path.c_str(), "wb");
    if (f) {
        if (size)
            fwrite(data, 1, size, f);
        fclose(f);
    }
    // The path is returned even if the file could not be opened.
    return path;
}

// The block is exactly n bytes, with no terminator, so a memory checker can catch reads past the
// end; empty input still gets one byte.
Bytes::Bytes(const uint8_t *d, size_t n) : data((char *)malloc(n ? n : 1)), len((int)n)
{
    if (n)
        memcpy(data, d, n);
}

Bytes::~Bytes()
{
    free(data);
}

bool names_outside(const uint8_t *data, size_t size)
{
    std::string s((const char *)data, size);
    for (const char *bad : {"/dev", "/proc", "/sys", "..", "/run", "/tmp"})
        if (s.find(bad) != std::string::npos)
            return true;
    return false;
}

} // namespace yspfuzz
