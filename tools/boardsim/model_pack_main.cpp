/* Writes a gain model whose every output is one constant, as a model pack,
 * for the board simulator's engine presets (engines that need a model get
 * one without shipping binary files).
 *     model_pack_tool OUT FAMILY WIDTH WIDTH2 BANDS GAIN */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "tests/support/engine_models.h"

int main(int argc, char **argv)
{
    static const struct {
        const char *name;
        ysptest::ModelFamily family;
    } kFamilies[] = {{"gainnet", ysptest::ModelFamily::gainnet},   {"gainnet2", ysptest::ModelFamily::gainnet2},
                     {"gainnet4", ysptest::ModelFamily::gainnet4}, {"gainnet5", ysptest::ModelFamily::gainnet5},
                     {"gainnet6", ysptest::ModelFamily::gainnet6}, {"gainnet7", ysptest::ModelFamily::gainnet7}};
    if (argc != 7) {
        fprintf(stderr, "usage: %s OUT FAMILY WIDTH WIDTH2 BANDS GAIN\n", argv[0]);
        return 2;
    }
    ysptest::ConstModel m;
    bool known = false;
    for (const auto &f : kFamilies)
        if (strcmp(argv[2], f.name) == 0) {
            m.family = f.family;
            known = true;
        }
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
    FILE *f = fopen(argv[1], "wb");
    if (!f || fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size() || fclose(f) != 0) {
        fprintf(stderr, "%s: cannot write %s\n", argv[0], argv[1]);
        return 1;
    }
    return 0;
}
