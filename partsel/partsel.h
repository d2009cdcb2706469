#ifndef PARTSEL_PARTSEL_H
#define PARTSEL_PARTSEL_H
/* Boot-time check of the two configuration volumes: A at /parameter0, B at
 * /parameter1. Every function takes the boot-information record or null when
 * it could not be read; without a record no state is written or stored. */
#include "platform/bsp_upgrade/bsp_upgrade.h"

/* s32Flag 1: attach the partition's UBI device and mount its volume at
 * pcPath; 0: unmount pcPath and detach. Both commands always run and the
 * result is the OR of theirs. -1 for a partition without a UBI device or a
 * path unfit for a command line; any other flag does nothing and gives 0. */
BU_S32 bspAttachMountUbifs(PARTITION_TYPE_E enAppPart, const BU_CHAR *pcPath, BU_S32 s32Flag);

/* Rebuilds one parameter volume from the backup image and its twin's files.
 * -1 when a step fails, the refill from the twin included: the volume is then
 * not marked good and the record not stored. */
BU_S32 bspResOneCfgPart(BOOT_INFO_S *pstInfo, PARTITION_TYPE_E enCfgPart);

/* Rebuilds both volumes from the backup image. */
BU_S32 bspResAllCfgPart(BOOT_INFO_S *pstInfo, PARTITION_TYPE_E enPartTypeA,
                        PARTITION_TYPE_E enPartTypeB);

/* Copies a finished upgrade's volume over its twin; the finished flag is
 * cleared only when the copy succeeded. */
BU_S32 bspCheckCfgUpgradeStat(BOOT_INFO_S *pstInfo, PARTITION_TYPE_E enPartTypeA,
                              PARTITION_TYPE_E enPartTypeB);

/* The whole check; 0 or -1. */
BU_S32 bspGuideCfgPartition(BOOT_INFO_S *pstInfo);

/* The program: read the record, run the check; 0 or -1. */
int partsel_main(void);

#endif
