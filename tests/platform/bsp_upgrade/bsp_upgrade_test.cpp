/*
 * Drives the boot-record and command-running calls of the BSP upgrade library through GoogleTest
 * and checks what they return, store and print. Most record tests build a temporary folder, point
 * the library at a file in it through an environment variable, store a pseudo-random record and
 * read it back. Others damage or rewrite the stored bytes first, with Python's zlib serving as an
 * independent judge of the checksums. The environment and captured stdout belong to the whole
 * process, so tests sharing one process must run one after another, and each capture must be ended
 * before the next begins.
 */
#include "platform/bsp_upgrade/bsp_upgrade.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "tests/support/fd_probe.h"

namespace {

// A private folder holding the record file, named to the library through the
// environment for the test's lifetime.
class RecordDir {
public:
    RecordDir()
    {
        // mkdtemp replaces the six X characters in place, so it needs a writable string rather
        // than a literal; the same buffer then holds the finished folder name.
        std::string tmpl = std::string(getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp") + "/bspXXXXXX";
        dir_ = mkdtemp(&tmpl[0]) ? tmpl : "";
        path_ = dir_ + "/boot_info";
        setenv("BSP_BOOT_INFO_FILE", path_.c_str(), 1);
    }
    ~RecordDir()
    {
        unsetenv("BSP_BOOT_INFO_FILE");
        std::string cmd = "rm -rf '" + dir_ + "'";
        // An empty dir_ means mkdtemp failed, so the short circuit keeps rm from running at all. A
        // failed removal is reported as a test failure instead of being ignored.
        if (!dir_.empty() && system(cmd.c_str()) != 0)
            ADD_FAILURE() << cmd;
    }
    const std::string &dir() const { return dir_; }
    const std::string &path() const { return path_; }

    // Lists hidden names too, so a temporary file left beside the record would show up. The order
    // is whatever readdir yields, which does not matter to callers expecting no entry or a single
    // one. A folder that cannot be opened gives an empty list.
    std::vector<std::string> entries() const
    {
        std::vector<std::string> out;
        DIR *d = opendir(dir_.c_str());
        while (d) {
            dirent *e = readdir(d);
            if (!e)
                break;
            if (strcmp(e->d_name, ".") && strcmp(e->d_name, ".."))
                out.push_back(e->d_name);
        }
        if (d)
            closedir(d);
        return out;
    }

private:
    std::string dir_;
    std::string path_;
};

// A file that cannot be opened yields an empty vector, so callers compare the size with
// sizeof(BOOT_INFO_S) to tell a real record from nothing.
std::vector<unsigned char> read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const std::string &path, const std::vector<unsigned char> &bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write((const char *)bytes.data(), (std::streamsize)bytes.size());
}

// The script is placed between double quotes for the shell, so it must use single quotes for its
// own strings and avoid characters the shell expands there, such as $ and backquotes.
std::string run_python(const std::string &script)
{
    std::string cmd = "/usr/bin/python3 -c \"" + script + "\"";
    FILE *p = popen(cmd.c_str(), "r");
    std::string out;
    char buf[256];
    while (p && fgets(buf, sizeof(buf), p))
        out += buf;
    // pclose gives the wait status, which is 0 only when Python exited normally with code 0; a
    // script that raises an exception therefore fails the calling test.
    EXPECT_TRUE(p && pclose(p) == 0) << cmd;
    return out;
}

// The same seed gives the same bytes, so a failure can be repeated. Every byte is filled, enum
// fields and checksums included, so a round trip covers values outside the named enumerators; only
// the magic is put right, because BSP_SetBootMode refuses a record without it.
BOOT_INFO_S random_record(unsigned seed)
{
    BOOT_INFO_S r;
    std::mt19937 rng(seed);
    auto *p = (unsigned char *)&r;
    for (size_t i = 0; i < sizeof(r); ++i)
        p[i] = (unsigned char)rng();
    r.u32Magic = BSP_BOOT_INFO_MAGIC;
    return r;
}

// Pins the numbers behind the names: a stored record holds such values as raw bytes, so
// renumbering an enumerator would change the meaning of files already written.
TEST(BspUpgradeLayout, EnumValues)
{
    struct {
        int value, want;
    } cases[] = {
        {PARTITION_E_IPL, 0}, {PARTITION_E_IPL_CUST_A, 1}, {PARTITION_E_IPL_CUST_B, 2},
        {PARTITION_E_UBOOT_A, 3}, {PARTITION_E_UBOOT_B, 4}, {PARTITION_E_ENV, 5},
        {PARTITION_E_RESERVE, 6}, {PARTITION_E_PARAMETER_A, 7}, {PARTITION_E_PARAMETER_B, 8},
        {PARTITION_E_KERNEL_A, 9}, {PARTITION_E_KERNEL_B, 10}, {PARTITION_E_APP_A, 11},
        {PARTITION_E_APP_B, 12}, {PARTITION_E_LOG, 13}, {PARTITION_E_BUTT, 14},
        {PARTITION_E_XML, 15}, {PARTTIION_E_END, 16},
        {UPGRADE_E_NONE, 10}, {UPGRADE_E_RUNNING, 11}, {UPGRADE_E_FAILED, 12}, {UPGRADE_E_FINISH, 13},
        {BOOT_E_SYSTEM_A, 170}, {BOOT_E_SYSTEM_B, 187},
        {PARTITION_STAT_E_WRONG_DATA, 10}, {PARTITION_STAT_E_OK_DATA, 11},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.value, c.want);
    EXPECT_EQ(sizeof(BU_U32), 4u);
    EXPECT_EQ(sizeof(BU_S32), 4u);
    EXPECT_EQ(sizeof(BU_CHAR), 1u);
}

TEST(BspUpgrade, MissingFileGivesTheDefaultRecord)
{
    RecordDir d;
    BOOT_INFO_S r;
    // The filler makes a field that BSP_GetBootMode leaves untouched show up as 0xEE bytes instead
    // of passing by chance.
    memset(&r, 0xEE, sizeof(r));
    ASSERT_EQ(BSP_GetBootMode(&r), 0);
    EXPECT_EQ(r.u32Magic, BSP_BOOT_INFO_MAGIC);
    EXPECT_EQ(r.u32HeadVersion, 1u);
    EXPECT_EQ(r.enBootType, BOOT_E_SYSTEM_A);
    for (int i = 0; i < PARTITION_E_BUTT; ++i) {
        EXPECT_EQ(r.aenUpgradeStat[i], UPGRADE_E_NONE) << i;
        EXPECT_EQ(r.aenPartStat[i], PARTITION_STAT_E_OK_DATA) << i;
    }
    EXPECT_EQ(r.au32SysVersion[0], 0u);
    EXPECT_TRUE(d.entries().empty()) << "Get must not create the file";

    // The default is a valid record: stored as it is, it reads back the same.
    BOOT_INFO_S copy = r;
    // The result is compared with r, not with the copy handed to Set, so the default must already
    // carry the same checksums that Set computes.
    ASSERT_EQ(BSP_SetBootMode(&copy), 0);
    BOOT_INFO_S back;
    ASSERT_EQ(BSP_GetBootMode(&back), 0);
    EXPECT_EQ(memcmp(&back, &r, sizeof(r)), 0);
}

TEST(BspUpgrade, RoundTripLeavesOneFile)
{
    RecordDir d;
    for (unsigned seed = 1; seed <= 3; ++seed) {
        BOOT_INFO_S r = random_record(seed);
        ASSERT_EQ(BSP_SetBootMode(&r), 0);
        BOOT_INFO_S back;
        memset(&back, 0, sizeof(back));
        ASSERT_EQ(BSP_GetBootMode(&back), 0);
        EXPECT_EQ(memcmp(&back, &r, sizeof(r)), 0) << seed;
        EXPECT_EQ(read_file(d.path()).size(), sizeof(BOOT_INFO_S));
    }
    EXPECT_EQ(d.entries(), std::vector<std::string>{"boot_info"});
}

// The stored checksums are zlib's CRC-32 over bytes 0..7 and 12..8651.
TEST(BspUpgrade, ChecksumsMatchZlib)
{
    RecordDir d;
    for (unsigned seed = 10; seed <= 12; ++seed) {
        BOOT_INFO_S r = random_record(seed);
        ASSERT_EQ(BSP_SetBootMode(&r), 0);
        // Python slices exclude their end, so d[0:8] is bytes 0 to 7 and d[12:8652] is bytes 12 to
        // 8651. Each stored checksum sits right after the range it covers and is read as a
        // little-endian 32-bit value.
        std::string out = run_python(
            "import zlib,struct; d=open('" + d.path() + "','rb').read(); "
            "print(zlib.crc32(d[0:8]), struct.unpack('<I', d[8:12])[0], "
            "zlib.crc32(d[12:8652]), struct.unpack('<I', d[8652:8656])[0])");
        unsigned long head, head_stored, data, data_stored;
        ASSERT_EQ(sscanf(out.c_str(), "%lu %lu %lu %lu", &head, &head_stored, &data, &data_stored), 4);
        EXPECT_EQ(head, head_stored);
        EXPECT_EQ(data, data_stored);
        // BSP_SetBootMode also writes the checksums into the caller's record, replacing the random
        // ones; the whole-record comparisons after a round trip depend on that.
        EXPECT_EQ(r.u32HeadCrc32, head);
        EXPECT_EQ(r.u32DataCrc32, data);
    }
}

TEST(BspUpgrade, DamagedFilesAreRefused)
{
    RecordDir d;
    BOOT_INFO_S r = random_record(7);
    ASSERT_EQ(BSP_SetBootMode(&r), 0);
    const std::vector<unsigned char> good = read_file(d.path());
    ASSERT_EQ(good.size(), sizeof(BOOT_INFO_S));

    std::vector<std::vector<unsigned char>> bad;
    // One flipped bit per case: offsets 0 and 5 lie in the header, 8 and 11 in its stored
    // checksum, 12 to 8651 in the data, and 8652 and 8655 in the data checksum. These become cases
    // 0 to 9 in the failure messages.
    for (size_t at : {0u, 5u, 8u, 11u, 12u, 8023u, 8080u, 8651u, 8652u, 8655u}) {
        bad.push_back(good);
        bad.back()[at] ^= 0x10;
    }
    // Cases 10 to 12 are wrong lengths: one byte short, one byte long, and empty. An empty file is
    // refused, whereas a missing one gives the default record.
    bad.emplace_back(good.begin(), good.end() - 1);
    bad.push_back(good);
    bad.back().push_back(0);
    bad.emplace_back();
    for (size_t i = 0; i < bad.size(); ++i) {
        write_file(d.path(), bad[i]);
        BOOT_INFO_S out;
        memset(&out, 0xCC, sizeof(out));
        testing::internal::CaptureStdout();
        EXPECT_EQ(BSP_GetBootMode(&out), -1) << "case " << i;
        EXPECT_FALSE(testing::internal::GetCapturedStdout().empty()) << "a refusal says why";
    }
    // Restoring the good bytes shows that the refusals came from the damage and that no earlier
    // failure sticks.
    write_file(d.path(), good);
    BOOT_INFO_S out;
    EXPECT_EQ(BSP_GetBootMode(&out), 0);
}

// Checksums right, magic wrong: still not ours.
TEST(BspUpgrade, ForeignMagicIsRefused)
{
    RecordDir d;
    BOOT_INFO_S r = random_record(3);
    ASSERT_EQ(BSP_SetBootMode(&r), 0);
    // The magic is replaced before the header checksum is recomputed over it, leaving the magic as
    // the sole reason to refuse. The data checksum stays valid, since it covers bytes from 12 on.
    run_python("import zlib,struct; p='" + d.path() + "'; d=bytearray(open(p,'rb').read()); "
               "d[0:4]=struct.pack('<I', 0x12345678); "
               "d[8:12]=struct.pack('<I', zlib.crc32(bytes(d[0:8]))); open(p,'wb').write(d)");
    testing::internal::CaptureStdout();
    EXPECT_EQ(BSP_GetBootMode(&r), -1);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("magic"), std::string::npos);
}

TEST(BspUpgrade, SetRefusesWhatCannotBeStored)
{
    RecordDir d;
    BOOT_INFO_S r = random_record(4);
    r.u32Magic = 0;
    testing::internal::CaptureStdout();
    EXPECT_EQ(BSP_SetBootMode(&r), -1);
    EXPECT_EQ(BSP_SetBootMode(nullptr), -1);
    EXPECT_EQ(BSP_GetBootMode(nullptr), -1);
    setenv("BSP_BOOT_INFO_FILE", (d.dir() + "/no/such/folder/record").c_str(), 1);
    // With the magic valid again, the missing folder is the only cause left for the failure.
    r.u32Magic = BSP_BOOT_INFO_MAGIC;
    EXPECT_EQ(BSP_SetBootMode(&r), -1);
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(d.entries().empty());
}

TEST(BspUpgrade, EnvironmentChoosesTheFile)
{
    RecordDir d;
    const std::string one = d.dir() + "/one", two = d.dir() + "/two";
    BOOT_INFO_S r = random_record(5);
    setenv("BSP_BOOT_INFO_FILE", one.c_str(), 1);
    ASSERT_EQ(BSP_SetBootMode(&r), 0);
    EXPECT_EQ(read_file(one).size(), sizeof(BOOT_INFO_S));

    // Switching the variable between calls shows that the path is looked up afresh each time and
    // that no record is carried over from the first file.
    setenv("BSP_BOOT_INFO_FILE", two.c_str(), 1);
    BOOT_INFO_S back;
    ASSERT_EQ(BSP_GetBootMode(&back), 0);
    EXPECT_EQ(back.enBootType, BOOT_E_SYSTEM_A) << "no file there yet: the default";
    EXPECT_NE(memcmp(&back, &r, sizeof(r)), 0);

    setenv("BSP_BOOT_INFO_FILE", one.c_str(), 1);
    ASSERT_EQ(BSP_GetBootMode(&back), 0);
    EXPECT_EQ(memcmp(&back, &r, sizeof(r)), 0);
}

TEST(BspUpgrade, RunCmdResults)
{
    struct {
        const char *cmd;
        // In the fourth case the shell kills itself, so there is no exit code to pass on and the
        // result is -1, the same as for a null command.
        int want;
    } cases[] = {
        {"true", 0}, {"false", 1}, {"exit 3", 3}, {"kill -9 $$", -1}, {nullptr, -1},
    };
    for (const auto &c : cases)
        EXPECT_EQ(BU_RunCmd(c.cmd), c.want) << (c.cmd ? c.cmd : "null");
}

// Commands are found on the fixed search path whatever the caller's PATH,
// which stays as it was; the rest of the environment reaches them.
TEST(BspUpgrade, RunCmdSearchesTheFixedPath)
{
    const char *saved = getenv("PATH");
    // Copied into a string because the pointer from getenv may stop being valid once setenv
    // changes the variable.
    const std::string caller_path = saved ? saved : "";
    setenv("PATH", "/nonexistent/evil", 1);
    setenv("BSP_TEST_PROBE", "kept", 1);
    EXPECT_EQ(BU_RunCmd("test \"$PATH\" = /usr/sbin:/usr/bin:/sbin:/bin"), 0);
    EXPECT_EQ(BU_RunCmd("test \"$BSP_TEST_PROBE\" = kept"), 0);
    EXPECT_EQ(BU_RunCmd("true"), 0);
    EXPECT_STREQ(getenv("PATH"), "/nonexistent/evil");
    // An absent PATH is a separate case from a wrong one: the command must still see the fixed
    // path.
    unsetenv("PATH");
    EXPECT_EQ(BU_RunCmd("test \"$PATH\" = /usr/sbin:/usr/bin:/sbin:/bin"), 0);
    unsetenv("BSP_TEST_PROBE");
    setenv("PATH", caller_path.c_str(), 1);
}

// The command holds no descriptor of ours above 2, however high, with
// close_range, without it (a kernel before 5.9) and without it nor a
// readable /proc/self/fd.
TEST(BspUpgrade, RunCmdHoldsNoDescriptorAboveTwoOnAnyKernel)
{
    // Joins the number of descriptors in d.fds with the command's result, so "4 0" means four
    // descriptors and status 0. Including the count keeps a zero status from passing when there
    // were fewer descriptors to look for.
    const auto run = [](const ysptest::OpenDescriptors &d) {
        return std::to_string(d.fds.size()) + " " + std::to_string(BU_RunCmd(d.shell_probe("exit 1").c_str()));
    };
    ysptest::expect_on_each_kernel(run, "4 0");
}

// Our own pending output reaches the log before the command's.
TEST(BspUpgrade, RunCmdFlushesFirst)
{
    testing::internal::CaptureStdout();
    // Without a newline the text stays in the stdio buffer. If BU_RunCmd did not flush it before
    // starting the command, the capture would read "after\nbefore ".
    printf("before ");
    EXPECT_EQ(BU_RunCmd("echo after"), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "before after\n");
}

} // namespace
