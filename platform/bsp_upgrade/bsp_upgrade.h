#ifndef BSP_UPGRADE_H
#define BSP_UPGRADE_H
/* Board-support upgrade library: the boot-information record shared between
 * the boot loader, the upgrade tool and the boot-time programs, and a runner
 * for shell command lines.
 *
 * This build is a file-backed stand-in. The record lives in one file of
 * exactly sizeof(BOOT_INFO_S) bytes: the path given by the environment
 * variable BSP_BOOT_INFO_FILE, else the path fixed at build time. A
 * set-user-ID or set-capability program ignores the variable.
 * Both checksums are CRC-32 (IEEE 802.3, reflected polynomial 0xEDB88320,
 * initial and final xor 0xFFFFFFFF, as zlib's crc32):
 *   u32HeadCrc32 covers bytes 0..7 (u32Magic, u32HeadVersion),
 *   u32DataCrc32 covers bytes 12..8651 (astPartInfo up to s8Reserve). */
#include <assert.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef unsigned int BU_U32;
typedef signed int BU_S32;
typedef char BU_CHAR;

/* The value is also the partition's MTD device number. */
typedef enum {
    PARTITION_E_IPL = 0,
    PARTITION_E_IPL_CUST_A = 1,
    PARTITION_E_IPL_CUST_B = 2,
    PARTITION_E_UBOOT_A = 3,
    PARTITION_E_UBOOT_B = 4,
    PARTITION_E_ENV = 5,
    PARTITION_E_RESERVE = 6,
    PARTITION_E_PARAMETER_A = 7,
    PARTITION_E_PARAMETER_B = 8,
    PARTITION_E_KERNEL_A = 9,
    PARTITION_E_KERNEL_B = 10,
    PARTITION_E_APP_A = 11,
    PARTITION_E_APP_B = 12,
    PARTITION_E_LOG = 13,
    PARTITION_E_BUTT = 14,
    PARTITION_E_XML = 15,
    PARTTIION_E_END = 16
} PARTITION_TYPE_E;

typedef enum {
    UPGRADE_E_NONE = 10,
    UPGRADE_E_RUNNING = 11,
    UPGRADE_E_FAILED = 12,
    UPGRADE_E_FINISH = 13
} UPGRADE_TYPE_E;

typedef enum {
    BOOT_E_SYSTEM_A = 170,
    BOOT_E_SYSTEM_B = 187
} BOOT_TYPE_E;

typedef enum {
    PARTITION_STAT_E_WRONG_DATA = 10,
    PARTITION_STAT_E_OK_DATA = 11
} PARTITION_STAT_E;

typedef struct {
    BU_U32 u32Magic;
    BU_U32 u32HeadLen;
    BU_U32 u32HeadCrc32;
    BU_U32 u32HeadVersion;
    BU_U32 u32BuildDate;
    BU_CHAR as8PartName[24];
    PARTITION_TYPE_E enPartType;
    BU_U32 u32ImgLen;
    BU_U32 u32ImgCrc32;
    BU_U32 u32ImgVersion;
    signed char s8Reserve[512];
} PART_INFO_HEAD_S;

typedef struct {
    BU_U32 u32Magic;
    BU_U32 u32HeadVersion;
    BU_U32 u32HeadCrc32;
    PART_INFO_HEAD_S astPartInfo[PARTITION_E_BUTT];
    BOOT_TYPE_E enBootType;
    UPGRADE_TYPE_E aenUpgradeStat[PARTITION_E_BUTT]; /* indexed by PARTITION_TYPE_E */
    PARTITION_STAT_E aenPartStat[PARTITION_E_BUTT];  /* indexed by PARTITION_TYPE_E */
    BU_U32 au32SysVersion[2];
    signed char s8Reserve[508];
    BU_U32 u32DataCrc32;
} BOOT_INFO_S;

/* The record is exchanged byte for byte with other programs: pin the layout. */
static_assert(sizeof(PARTITION_TYPE_E) == 4, "32-bit enum");
static_assert(sizeof(UPGRADE_TYPE_E) == 4, "32-bit enum");
static_assert(sizeof(BOOT_TYPE_E) == 4, "32-bit enum");
static_assert(sizeof(PARTITION_STAT_E) == 4, "32-bit enum");
static_assert(sizeof(PART_INFO_HEAD_S) == 572, "record layout");
static_assert(offsetof(PART_INFO_HEAD_S, u32Magic) == 0, "record layout");
static_assert(offsetof(PART_INFO_HEAD_S, u32HeadLen) == 4, "record layout");
static_assert(offsetof(PART_INFO_HEAD_S, u32HeadCrc32) == 8, "record layout");
static_assert(offsetof(PART_INFO_HEAD_S, u32HeadVersion) == 12, "record layout");
static_assert(offsetof(PART_INFO_HEAD_S, u32BuildDate) == 16, "record layout");
static_assert(offsetof(PART_INFO_HEAD_S, as8PartName) == 20, "record layout");
static_assert(offsetof(PART_INFO_HEAD_S, enPartType) == 44, "record layout");
static_assert(offsetof(PART_INFO_HEAD_S, u32ImgLen) == 48, "record layout");
static_assert(offsetof(PART_INFO_HEAD_S, u32ImgCrc32) == 52, "record layout");
static_assert(offsetof(PART_INFO_HEAD_S, u32ImgVersion) == 56, "record layout");
static_assert(offsetof(PART_INFO_HEAD_S, s8Reserve) == 60, "record layout");
static_assert(sizeof(BOOT_INFO_S) == 8656, "record layout");
static_assert(offsetof(BOOT_INFO_S, u32Magic) == 0, "record layout");
static_assert(offsetof(BOOT_INFO_S, u32HeadVersion) == 4, "record layout");
static_assert(offsetof(BOOT_INFO_S, u32HeadCrc32) == 8, "record layout");
static_assert(offsetof(BOOT_INFO_S, astPartInfo) == 12, "record layout");
static_assert(offsetof(BOOT_INFO_S, enBootType) == 8020, "record layout");
static_assert(offsetof(BOOT_INFO_S, aenUpgradeStat) == 8024, "record layout");
static_assert(offsetof(BOOT_INFO_S, aenPartStat) == 8080, "record layout");
static_assert(offsetof(BOOT_INFO_S, au32SysVersion) == 8136, "record layout");
static_assert(offsetof(BOOT_INFO_S, s8Reserve) == 8144, "record layout");
static_assert(offsetof(BOOT_INFO_S, u32DataCrc32) == 8652, "record layout");

/* Magic and version of a record this stand-in creates. */
#define BSP_BOOT_INFO_MAGIC 0x4F464E49u /* "INFO" in the file */
#define BSP_BOOT_INFO_VERSION 1u

/* Fills *info from the record file; 0 on success. A missing file gives the
 * default record (our magic, version 1, system A, no upgrade, every partition
 * OK); a file of the wrong size, magic or checksum prints why and gives -1. */
BU_S32 BSP_GetBootMode(BOOT_INFO_S *info);

/* Recomputes the checksums in *info and replaces the record file atomically
 * (temporary file, fsync, rename); 0 on success, -1 on any failure. */
BU_S32 BSP_SetBootMode(BOOT_INFO_S *info);

/* Runs one shell command line with /bin/sh (after flushing standard output
 * so the messages before it stay in order), in the caller's environment but
 * with PATH=/usr/sbin:/usr/bin:/sbin:/bin, holding none of the caller's
 * descriptors but 0 to 2. 0 when the shell exited with status 0,
 * the exit status when it exited with another, -1 for a null command, a
 * shell that could not be started or one killed by a signal. */
BU_S32 BU_RunCmd(const BU_CHAR *cmd);

#ifdef __cplusplus
}
#endif

#endif
