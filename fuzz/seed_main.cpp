// Writes a target's seed inputs into a directory: fuzz_seeds <target> <dir>.
#include <stdio.h>

#include "fuzz/seeds.h"

int main(int argc, char **argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: %s <target> <dir>\n", argv[0]);
        return 2;
    }
    // An unknown target has no seeds, so nothing is written and the exit status is still 0.
    for (const auto &s : yspfuzz::seeds(argv[1])) {
        std::string path = std::string(argv[2]) + "/" + s.first;
        FILE *f = fopen(path.c_str(), "wb");
        // fclose is checked last because buffered bytes may fail to reach the file only then.
        if (!f || fwrite(s.second.data(), 1, s.second.size(), f) != s.second.size() || fclose(f) != 0) {
            fprintf(stderr, "%s: cannot write\n", path.c_str());
            return 1;
        }
    }
    return 0;
}
