#include "platform/bsp_upgrade/bsp_upgrade.h"

#include "ysp/core/debug.h"
#include "ysp/core/spawn.h"

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <string>

#ifndef BSP_BOOT_INFO_FILE_DEFAULT
#error "BSP_BOOT_INFO_FILE_DEFAULT must name the record file"
#endif

// The record is copied byte for byte to and from the file; its fields are
// little-endian.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "little-endian record");

#define BSP_RUN_PATH "/usr/sbin:/usr/bin:/sbin:/bin"

namespace {

constexpr size_t kHeadCrcFrom = offsetof(BOOT_INFO_S, u32Magic);
constexpr size_t kHeadCrcTo = offsetof(BOOT_INFO_S, u32HeadCrc32);
constexpr size_t kDataCrcFrom = offsetof(BOOT_INFO_S, astPartInfo);
constexpr size_t kDataCrcTo = offsetof(BOOT_INFO_S, u32DataCrc32);

constexpr std::array<uint32_t, 256> crc_table()
{
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int k = 0; k < 8; ++k)
            c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        t[i] = c;
    }
    return t;
}

constexpr std::array<uint32_t, 256> kCrcTable = crc_table();

uint32_t crc32_range(const BOOT_INFO_S *info, size_t from, size_t to)
{
    const auto *p = (const unsigned char *)info;
    uint32_t c = 0xFFFFFFFFu;
    for (size_t i = from; i < to; ++i)
        c = kCrcTable[(c ^ p[i]) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

void seal(BOOT_INFO_S *info)
{
    info->u32HeadCrc32 = crc32_range(info, kHeadCrcFrom, kHeadCrcTo);
    info->u32DataCrc32 = crc32_range(info, kDataCrcFrom, kDataCrcTo);
}

void default_record(BOOT_INFO_S *info)
{
    memset(info, 0, sizeof(*info));
    info->u32Magic = BSP_BOOT_INFO_MAGIC;
    info->u32HeadVersion = BSP_BOOT_INFO_VERSION;
    info->enBootType = BOOT_E_SYSTEM_A;
    for (int i = 0; i < PARTITION_E_BUTT; ++i) {
        info->aenUpgradeStat[i] = UPGRADE_E_NONE;
        info->aenPartStat[i] = PARTITION_STAT_E_OK_DATA;
    }
    seal(info);
}

// A privileged program's invoker must not choose the file that gets replaced:
// in a set-user-ID or set-capability process the variable is not read.
std::string record_path()
{
    const char *env = secure_getenv("BSP_BOOT_INFO_FILE");
    return env && *env ? env : BSP_BOOT_INFO_FILE_DEFAULT;
}

// Reads up to len bytes; returns the count read or -1.
ssize_t read_all(int fd, void *buf, size_t len)
{
    size_t got = 0;
    while (got < len) {
        ssize_t n = read(fd, (char *)buf + got, len - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -1;
        if (n == 0)
            break;
        got += (size_t)n;
    }
    return (ssize_t)got;
}

int write_all(int fd, const void *buf, size_t len)
{
    size_t put = 0;
    while (put < len) {
        ssize_t n = write(fd, (const char *)buf + put, len - put);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return -1;
        put += (size_t)n;
    }
    return 0;
}

// A rename is durable only once the directory holding it is on disk.
int sync_dir_of(const std::string &path)
{
    size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    int r = fsync(fd);
    close(fd);
    return r;
}

} // namespace

extern "C" BU_S32 BSP_GetBootMode(BOOT_INFO_S *info)
{
    if (!info)
        return -1;
    std::string path = record_path();
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) {
            default_record(info);
            return 0;
        }
        ysp_debug("cannot open %s: %s\n", path.c_str(), strerror(errno));
        return -1;
    }
    BOOT_INFO_S rec;
    // One byte more than the record tells a long file from an exact one.
    unsigned char extra;
    ssize_t n = read_all(fd, &rec, sizeof(rec));
    ssize_t more = n == (ssize_t)sizeof(rec) ? read_all(fd, &extra, 1) : 0;
    close(fd);
    if (n < 0 || more < 0) {
        ysp_debug("cannot read %s: %s\n", path.c_str(), strerror(errno));
        return -1;
    }
    if (n != (ssize_t)sizeof(rec) || more != 0) {
        ysp_debug("%s is not a %zu-byte boot record\n", path.c_str(), sizeof(rec));
        return -1;
    }
    if (rec.u32Magic != BSP_BOOT_INFO_MAGIC) {
        ysp_debug("%s: bad magic 0x%08x\n", path.c_str(), rec.u32Magic);
        return -1;
    }
    if (rec.u32HeadCrc32 != crc32_range(&rec, kHeadCrcFrom, kHeadCrcTo) ||
        rec.u32DataCrc32 != crc32_range(&rec, kDataCrcFrom, kDataCrcTo)) {
        ysp_debug("%s: checksum mismatch\n", path.c_str());
        return -1;
    }
    memcpy(info, &rec, sizeof(rec));
    return 0;
}

extern "C" BU_S32 BSP_SetBootMode(BOOT_INFO_S *info)
{
    if (!info)
        return -1;
    // A record with another magic could never be read back.
    if (info->u32Magic != BSP_BOOT_INFO_MAGIC) {
        ysp_debug("refusing a record with magic 0x%08x\n", info->u32Magic);
        return -1;
    }
    seal(info);
    std::string path = record_path();
    std::string tmp = path + ".XXXXXX";
    int fd = mkostemp(&tmp[0], O_CLOEXEC);
    if (fd < 0) {
        ysp_debug("cannot create %s: %s\n", tmp.c_str(), strerror(errno));
        return -1;
    }
    int ok = write_all(fd, info, sizeof(*info)) == 0 && fchmod(fd, 0644) == 0 && fsync(fd) == 0;
    ok = close(fd) == 0 && ok;
    if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
        ysp_debug("cannot store %s: %s\n", path.c_str(), strerror(errno));
        unlink(tmp.c_str());
        return -1;
    }
    if (sync_dir_of(path) != 0) {
        ysp_debug("cannot sync the folder of %s: %s\n", path.c_str(), strerror(errno));
        return -1;
    }
    return 0;
}

// The commands are found on a fixed search path, never on the caller's, and
// the caller's own environment is left as it is (other threads may read it).
// They hold none of the caller's descriptors but 0 to 2.
extern "C" BU_S32 BU_RunCmd(const BU_CHAR *cmd)
{
    fflush(stdout);
    pid_t pid;
    if (ysp_spawn_shell(cmd, BSP_RUN_PATH, -1, -1, &pid) != 0)
        return -1;
    int status;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR)
            return -1;
    if (!WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}
