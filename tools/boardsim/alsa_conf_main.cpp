/* Writes the test ALSA configuration (every "hw:C,D" a file PCM under
 * $YSP_ALSA_DIR) to the path given, for the board simulator's runs. */
#include "tests/support/alsa_conf.h"

#include <stdio.h>

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: %s <asound.conf to write>\n", argv[0]);
        return 2;
    }
    if (ysp_test::alsa_conf_write(argv[1]) != 0) {
        fprintf(stderr, "%s: cannot write %s\n", argv[0], argv[1]);
        return 1;
    }
    return 0;
}
