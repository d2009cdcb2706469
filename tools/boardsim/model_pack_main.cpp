/* Writes a constant-output gain model pack (every frame's gains g) for the
 * board simulator's presets, whose engines need a model file:
 *     model_pack_tool <out> <family> <width> <width2> <bands> <g> */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <fstream>
#include <string>

#include "tests/support/engine_models.h"

int main(int argc, char **argv)
{
    if (argc != 7) {
        fprintf(stderr, "usage: %s <out> <family> <width> <width2> <bands> <g>\n", argv[0]);
        return 2;
    }
    static const struct {
        const char *name;
        ysptest::ModelFamily family;
    } families[] = {
        {"gainnet", ysptest::ModelFamily::gainnet},   {"gainnet2", ysptest::ModelFamily::gainnet2},
        {"gainnet5", ysptest::ModelFamily::gainnet5}, {"gainnet6", ysptest::ModelFamily::gainnet6},
        {"gainnet7", ysptest::ModelFamily::gainnet7},
    };
    ysptest::ConstModel m;
    bool known = false;
    for (const auto &f : families)
        if (strcmp(argv[2], f.name) == 0)
            m.family = f.family, known = true;
    if (!known) {
        fprintf(stderr, "%s: unknown family %s\n", argv[0], argv[2]);
        return 2;
    }
    m.width = atoi(argv[3]);
    m.width2 = atoi(argv[4]);
    m.bands = atoi(argv[5]);
    m.agc_bands = m.bands;
    m.g = (float)atof(argv[6]);
    const std::string bytes = ysptest::model_pack_bytes(ysptest::const_model_pack(m));
    std::ofstream out(argv[1], std::ios::binary);
    out.write(bytes.data(), (std::streamsize)bytes.size());
    if (!out) {
        fprintf(stderr, "%s: cannot write %s\n", argv[0], argv[1]);
        return 1;
    }
    return 0;
}
