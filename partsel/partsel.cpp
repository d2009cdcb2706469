/*
 * Gets the two parameter volumes mounted at boot and repairs what cannot be mounted. partsel_main
 * reads the boot record and hands it to bspGuideCfgPartition, which tries both volumes and then
 * picks one course: format both from the backup image, refill the failed one from its healthy
 * twin, or, with both mounted, copy a volume whose upgrade has finished over the other. The work
 * is done by shell commands through BU_RunCmd, and a volume has to be detached before it is
 * formatted. A null record is allowed throughout: volumes are still repaired, but no state is read
 * or saved.
 */
#include "partsel/partsel.h"

#include "ysp/core/debug.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

namespace {

constexpr int kAttachRounds = 3;
constexpr size_t kCmdLen = 128;
constexpr const char *kPathA = "/parameter0";
constexpr const char *kPathB = "/parameter1";
constexpr const char *kReserve = "/reserve";

// Device number passed to ubiattach, not the mtd number, which is the enum value itself. -1 marks
// a part that cannot be attached here.
int ubi_number(PARTITION_TYPE_E part)
{
    switch (part) {
    case PARTITION_E_PARAMETER_A: return 3;
    case PARTITION_E_PARAMETER_B: return 4;
    case PARTITION_E_APP_A: return 1;
    case PARTITION_E_APP_B: return 2;
    case PARTITION_E_LOG: return 0;
    default: return -1;
    }
}

// The path goes into a shell command line: allow only what a mount point
// needs, so no caller can slip a second command or a glob into it.
bool path_is_plain(const char *path)
{
    if (!path || path[0] != '/')
        return false;
    for (const char *p = path; *p; ++p) {
        char c = *p;
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '/' || c == '_' || c == '-' || c == '.';
        if (!ok)
            return false;
    }
    return true;
}

// A cut-off command line would run something other than intended.
__attribute__((format(printf, 1, 2))) int run_fmt(const char *fmt, ...)
{
    char cmd[kCmdLen];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(cmd, sizeof(cmd), fmt, ap);
    va_end(ap);
    // vsnprintf returns the length the full text needs without its NUL: 127 fits in the 128 bytes,
    // 128 is already cut.
    if (n < 0 || (size_t)n >= sizeof(cmd)) {
        ysp_debug("command line longer than %zu bytes\n", sizeof(cmd) - 1);
        return -1;
    }
    return BU_RunCmd(cmd);
}

bool is_parameter(PARTITION_TYPE_E part)
{
    return part == PARTITION_E_PARAMETER_A || part == PARTITION_E_PARAMETER_B;
}

// Anything but A yields B's path, so the caller checks is_parameter first.
const char *own_path(PARTITION_TYPE_E part)
{
    return part == PARTITION_E_PARAMETER_A ? kPathA : kPathB;
}

// A step whose failure the caller acts on: reported with the command line.
int run_reported(const char *func, int line, const char *cmd)
{
    if (BU_RunCmd(cmd) != 0) {
        printf("[%s: %d] %s error\n", func, line, cmd);
        return -1;
    }
    return 0;
}

// Expects the part to be detached already, since ubiformat refuses an mtd device that UBI holds.
int format_from_backup(const char *func, int line, PARTITION_TYPE_E part)
{
    char cmd[kCmdLen];
    snprintf(cmd, sizeof(cmd), "ubiformat /dev/mtd%d -f /backup/parameter.ubifs -y", (int)part);
    return run_reported(func, line, cmd);
}

int attach_with_retries(PARTITION_TYPE_E part, const char *path)
{
    for (int i = 0; i < kAttachRounds; ++i) {
        // Clears what a half-done earlier attempt left; failure is normal when nothing is mounted,
        // so the result is ignored.
        bspAttachMountUbifs(part, path, 0);
        if (bspAttachMountUbifs(part, path, 1) == 0)
            return 0;
    }
    return -1;
}

} // namespace

// Flag 1 attaches and mounts, 0 unmounts and detaches, and for a supported part other values
// return 0 with nothing done. With flag 0 or 1 the result is 0 only if both commands return 0.
BU_S32 bspAttachMountUbifs(PARTITION_TYPE_E enAppPart, const BU_CHAR *pcPath, BU_S32 s32Flag)
{
    int ubi = ubi_number(enAppPart);
    if (ubi < 0) {
        printf("don't support part %d", (int)enAppPart);
        return -1;
    }
    if (s32Flag != 0 && s32Flag != 1)
        return 0;
    if (!path_is_plain(pcPath)) {
        ysp_debug("refusing mount point %s\n", pcPath ? pcPath : "(null)");
        return -1;
    }
    // The second command runs even when the first failed: a detach after a
    // failed unmount still frees a device that was never mounted.
    int ret;
    if (s32Flag == 1) {
        ret = run_fmt("ubiattach /dev/ubi_ctrl -m %d -d %d", (int)enAppPart, ubi);
        ret |= run_fmt("mount -t ubifs ubi%d_0 %s", ubi, pcPath);
    } else {
        ret = run_fmt("umount %s", pcPath);
        ret |= run_fmt("ubidetach -d %d /dev/ubi_ctrl", ubi);
    }
    return ret;
}

// Refills one parameter volume from its twin, which must already be mounted at its own path. The
// target is formatted, mounted at /reserve for the copy, then moved back to its own path.
BU_S32 bspResOneCfgPart(BOOT_INFO_S *pstInfo, PARTITION_TYPE_E enCfgPart)
{
    if (!is_parameter(enCfgPart)) {
        ysp_debug("part %d is not a parameter volume\n", (int)enCfgPart);
        return -1;
    }
    const char *path = own_path(enCfgPart);
    bspAttachMountUbifs(enCfgPart, path, 0);
    if (format_from_backup(__FUNCTION__, __LINE__, enCfgPart) != 0)
        return -1;

    BU_RunCmd("mkdir -p /reserve");
    // Going on without the mount would empty and fill a plain directory instead of the volume.
    if (bspAttachMountUbifs(enCfgPart, kReserve, 1) != 0) {
        printf("[%s: %d] bspAttachMountUbifs parameter error\n", __FUNCTION__, __LINE__);
        return -1;
    }
    // The image's files go and the twin's come, dot-files included (a plain
    // * skips them). A volume left half-filled must not be marked good: the
    // caller keeps its record as it was, so an upgrade's copy is retried.
    bool copied = run_reported(__FUNCTION__, __LINE__, "rm -rf /reserve/* /reserve/.[!.]* /reserve/..?*") == 0 &&
                  run_reported(__FUNCTION__, __LINE__,
                               enCfgPart == PARTITION_E_PARAMETER_A ? "cp -a /parameter1/. /reserve/"
                                                                    : "cp -a /parameter0/. /reserve/") == 0;
    // Runs after a failed copy too, as do the steps that move the volume back, so that failure is
    // returned only once remounting has been tried.
    BU_RunCmd("sync");

    // While the volume is still mounted there, removing /reserve would erase
    // the files just copied into it.
    if (bspAttachMountUbifs(enCfgPart, kReserve, 0) == 0)
        BU_RunCmd("rm -rf /reserve");
    else
        printf("[%s: %d] umount /reserve error\n", __FUNCTION__, __LINE__);
    bspAttachMountUbifs(enCfgPart, path, 1);

    if (!copied)
        return -1;
    if (!pstInfo)
        return 0;
    pstInfo->aenPartStat[enCfgPart] = PARTITION_STAT_E_OK_DATA;
    return BSP_SetBootMode(pstInfo);
}

// For when neither volume can serve as a source: both are formatted from the backup image, so
// settings stored on them are lost.
BU_S32 bspResAllCfgPart(BOOT_INFO_S *pstInfo, PARTITION_TYPE_E enPartTypeA,
                        PARTITION_TYPE_E enPartTypeB)
{
    if (enPartTypeA >= PARTITION_E_BUTT || enPartTypeB >= PARTITION_E_BUTT) {
        ysp_debug("parts %d and %d out of range\n", (int)enPartTypeA, (int)enPartTypeB);
        return -1;
    }
    bspAttachMountUbifs(enPartTypeA, kPathA, 0);
    bspAttachMountUbifs(enPartTypeB, kPathB, 0);
    if (format_from_backup(__FUNCTION__, __LINE__, enPartTypeA) != 0)
        return -1;
    if (format_from_backup(__FUNCTION__, __LINE__, enPartTypeB) != 0)
        return -1;

    // Both mounts are tried before either result counts, so one failure does not keep the other
    // volume unmounted.
    int ret_a = bspAttachMountUbifs(enPartTypeA, kPathA, 1);
    int ret_b = bspAttachMountUbifs(enPartTypeB, kPathB, 1);
    if (ret_a != 0 || ret_b != 0) {
        printf("[%s: %d] bspAttachMountUbifs error\n", __FUNCTION__, __LINE__);
        return -1;
    }
    if (pstInfo) {
        pstInfo->aenPartStat[enPartTypeA] = PARTITION_STAT_E_OK_DATA;
        pstInfo->aenPartStat[enPartTypeB] = PARTITION_STAT_E_OK_DATA;
        BSP_SetBootMode(pstInfo);
    }
    return 0;
}

// Looks for a finished upgrade and copies that volume over the other: with A marked, B is
// formatted and refilled from A. If both are marked, A is the source and B's mark stays.
BU_S32 bspCheckCfgUpgradeStat(BOOT_INFO_S *pstInfo, PARTITION_TYPE_E enPartTypeA,
                              PARTITION_TYPE_E enPartTypeB)
{
    if (!pstInfo)
        return 0;
    if (enPartTypeA >= PARTITION_E_BUTT || enPartTypeB >= PARTITION_E_BUTT) {
        ysp_debug("parts %d and %d out of range\n", (int)enPartTypeA, (int)enPartTypeB);
        return -1;
    }
    PARTITION_TYPE_E upgraded;
    if (pstInfo->aenUpgradeStat[enPartTypeA] == UPGRADE_E_FINISH)
        upgraded = enPartTypeA;
    else if (pstInfo->aenUpgradeStat[enPartTypeB] == UPGRADE_E_FINISH)
        upgraded = enPartTypeB;
    else
        return 0;
    // Cleared before the copy because bspResOneCfgPart saves the record itself on success; cleared
    // later, that save would still carry the mark.
    pstInfo->aenUpgradeStat[upgraded] = UPGRADE_E_NONE;
    int ret = bspResOneCfgPart(pstInfo, upgraded == enPartTypeA ? enPartTypeB : enPartTypeA);
    if (ret != 0) {
        // Not copied: the flag stays, so the next boot tries again.
        pstInfo->aenUpgradeStat[upgraded] = UPGRADE_E_FINISH;
        printf("[%s: %d] bspResOneCfgPart error\n", __FUNCTION__, __LINE__);
        return -1;
    }
    return BSP_SetBootMode(pstInfo);
}

BU_S32 bspGuideCfgPartition(BOOT_INFO_S *pstInfo)
{
    const PARTITION_TYPE_E a = PARTITION_E_PARAMETER_A;
    const PARTITION_TYPE_E b = PARTITION_E_PARAMETER_B;
    bool a_ok = attach_with_retries(a, kPathA) == 0;
    bool b_ok = attach_with_retries(b, kPathB) == 0;

    if (!a_ok && !b_ok) {
        if (pstInfo) {
            pstInfo->aenPartStat[a] = PARTITION_STAT_E_WRONG_DATA;
            pstInfo->aenPartStat[b] = PARTITION_STAT_E_WRONG_DATA;
        }
        if (bspResAllCfgPart(pstInfo, a, b) != 0) {
            printf("[%s %d]: bspResAllCfgPart error\n", __FUNCTION__, __LINE__);
            return -1;
        }
    } else if (!a_ok || !b_ok) {
        // The healthy twin is mounted at its own path by now, as the copy requires.
        PARTITION_TYPE_E failed = a_ok ? b : a;
        if (pstInfo)
            pstInfo->aenPartStat[failed] = PARTITION_STAT_E_WRONG_DATA;
        if (bspResOneCfgPart(pstInfo, failed) != 0) {
            printf("[%s %d]: bspResOneCfgPart error\n", __FUNCTION__, __LINE__);
            return -1;
        }
    } else if (bspCheckCfgUpgradeStat(pstInfo, a, b) != 0) {
        printf("[%s %d]: bspCheckCfgUpgradeStat error\n", __FUNCTION__, __LINE__);
        return -1;
    }
    return 0;
}

int partsel_main(void)
{
    BOOT_INFO_S info;
    memset(&info, 0, sizeof(info));
    BOOT_INFO_S *record = &info;
    // An unreadable record must not be used or saved back, so null is passed on and the volumes
    // are still checked.
    if (BSP_GetBootMode(&info) != 0) {
        printf("BSP_GetBootMode error\n");
        record = nullptr;
    }
    if (bspGuideCfgPartition(record) != 0) {
        printf("bspGuideCfgPartition error\n");
        return -1;
    }
    return 0;
}
