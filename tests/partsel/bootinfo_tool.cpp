// Sets and shows the state fields of the two parameter volumes in the record
// file named by BSP_BOOT_INFO_FILE, through the board-support library:
//   bootinfo_tool [upgrade7=N] [upgrade8=N] [part7=N] [part8=N]
// Any assignment stores the record; the four fields are printed last.
#include "platform/bsp_upgrade/bsp_upgrade.h"

#include <stdio.h>
#include <string.h>

int main(int argc, char **argv)
{
    BOOT_INFO_S info;
    if (BSP_GetBootMode(&info) != 0)
        return 1;
    for (int i = 1; i < argc; ++i) {
        int part, value;
        if (sscanf(argv[i], "upgrade%d=%d", &part, &value) == 2 && (part == 7 || part == 8))
            info.aenUpgradeStat[part] = (UPGRADE_TYPE_E)value;
        else if (sscanf(argv[i], "part%d=%d", &part, &value) == 2 && (part == 7 || part == 8))
            info.aenPartStat[part] = (PARTITION_STAT_E)value;
        else {
            fprintf(stderr, "bad assignment %s\n", argv[i]);
            return 2;
        }
    }
    if (argc > 1 && BSP_SetBootMode(&info) != 0)
        return 1;
    printf("upgrade7=%d upgrade8=%d part7=%d part8=%d\n", (int)info.aenUpgradeStat[7],
           (int)info.aenUpgradeStat[8], (int)info.aenPartStat[7], (int)info.aenPartStat[8]);
    // Out before any exit-time check of a sanitizer can end the process.
    fflush(stdout);
    return 0;
}
