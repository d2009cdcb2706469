/*
 * Implements the board-support calls over one shared object: commands are echoed and counted but
 * not executed, and failure rules decide by occurrence what they return.
 */
#include "tests/partsel/fake_bsp.h"

#include <stdio.h>
#include <string.h>

FakeBsp &fake_bsp()
{
    static FakeBsp fake;
    return fake;
}

extern "C" BU_S32 BSP_GetBootMode(BOOT_INFO_S *info)
{
    if (fake_bsp().get_fails)
        return -1;
    memcpy(info, &fake_bsp().record, sizeof(*info));
    return 0;
}

extern "C" BU_S32 BSP_SetBootMode(BOOT_INFO_S *info)
{
    fake_bsp().stored.push_back(*info);
    return fake_bsp().set_result;
}

extern "C" BU_S32 BU_RunCmd(const BU_CHAR *cmd)
{
    if (!cmd)
        return -1;
    printf("$ %s\n", cmd);
    FakeBsp &f = fake_bsp();
    int n = ++f.seen[cmd];
    // The first matching rule wins, so overlapping rules apply in the order they were added.
    for (const FakeBsp::Failure &x : f.failures)
        if (x.cmd == cmd && n >= x.first && n <= x.last)
            return x.result;
    return 0;
}
