/*
 * Gives tests a private directory that lives as long as its object, and a way to read whole files
 * back.
 */
#include "tempdir.h"

#include <fstream>
#include <ftw.h>
#include <sstream>
#include <stdexcept>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

TempDir::TempDir()
{
    char tmpl[] = "/tmp/ysp-test-XXXXXX";
    if (!mkdtemp(tmpl))
        throw std::runtime_error("mkdtemp failed");
    path = tmpl;
    owner = (int)getpid();
}

TempDir::~TempDir()
{
    if ((int)getpid() != owner)
        return;
    // FTW_DEPTH visits a directory after its contents, so remove() finds it empty; FTW_PHYS keeps
    // the walk from following symbolic links out of the tree.
    nftw(
        path.c_str(),
        [](const char *p, const struct stat *, int, struct FTW *) { return remove(p); }, 16,
        FTW_DEPTH | FTW_PHYS);
}

std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return "<missing>";
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}
