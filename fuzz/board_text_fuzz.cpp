// The board's list of sound cards as the capture and playback card lookups
// read it, under a board root in the scratch directory; and the same bytes
// as the free-space command's output.
#include <stdlib.h>
#include <sys/stat.h>

#include "app/board.h"
#include "app/mod.h"
#include "app/play.h"
#include "app/record.h"
#include "fuzz/harness.h"

namespace board_text_fuzz {

namespace {

/* The cards file under the scratch root, or "" when the root in force is
 * not the scratch directory (then nothing is written). */
const std::string &cards_path()
{
    static std::string path = [] {
        const std::string &dir = yspfuzz::scratch_dir();
        if (!getenv("YSP_BOARD_ROOT"))
            setenv("YSP_BOARD_ROOT", dir.c_str(), 1);
        if (dir != jrn_board_root())
            return std::string();
        mkdir((dir + "/proc").c_str(), 0700);
        mkdir((dir + "/proc/asound").c_str(), 0700);
        return std::string(jrn_board_path(JRN_BOARD_SOUND_CARDS));
    }();
    return path;
}

} // namespace

YSP_FUZZ_TARGET(board_text)
{
    const std::string &path = cards_path();
    if (path.empty())
        return 0;
    FILE *f = fopen(path.c_str(), "wb");
    if (!f)
        return 0;
    if (size)
        fwrite(data, 1, size, f);
    fclose(f);
    for (const char *name : {"U", "UAC1_Gadget", "audiocodec", "snddmic", "sndahub", ""}) {
        int a = jrn_record_get_sound_card(name);
        int b = jrn_play_get_sound_card(name);
        if (a != b)
            abort();
    }
    /* Read back from the file: fmemopen refuses an empty buffer. */
    f = fopen(path.c_str(), "rb");
    if (!f)
        return 0;
    const long long space = jrn_mod_read_free_space(f);
    fclose(f);
    /* Only digits of the last line can make a number other than 0. */
    if (space != 0 && size == 0)
        abort();
    return 0;
}

} // namespace board_text_fuzz
