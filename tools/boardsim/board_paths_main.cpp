/* Prints the board's fixed paths, one "NAME PATH" a line, from the daemon's
 * own table, so that the board simulator builds the same tree. Run it
 * without YSP_BOARD_ROOT to get the paths as they stand on the device. */
#include "app/board.h"

#include <stdio.h>

int main(int argc, char **argv)
{
    static const struct {
        jrn_board_path_id_t id;
        const char *name;
    } kNames[] = {
        {JRN_BOARD_PID_FILE, "PID_FILE"},         {JRN_BOARD_DROP_CACHES, "DROP_CACHES"},
        {JRN_BOARD_SOUND_CARDS, "SOUND_CARDS"},   {JRN_BOARD_MIC_GAIN_REG, "MIC_GAIN_REG"},
        {JRN_BOARD_GADGET, "GADGET"},             {JRN_BOARD_UDC_DIR, "UDC_DIR"},
        {JRN_BOARD_UPGRADE_TOOL, "UPGRADE_TOOL"}, {JRN_BOARD_UPGRADE_CFG, "UPGRADE_CFG"},
        {JRN_BOARD_FW_VERSION, "FW_VERSION"},     {JRN_BOARD_ALGO_VERSION, "ALGO_VERSION"},
    };
    static_assert(sizeof kNames / sizeof kNames[0] == JRN_BOARD_PATH_COUNT, "a board path without a name");
    (void)argv;
    if (argc != 1) {
        fprintf(stderr, "usage: board_paths_tool\n");
        return 2;
    }
    for (const auto &n : kNames) printf("%s %s\n", n.name, jrn_board_path(n.id));
    return fflush(stdout) == 0 ? 0 : 1;
}
