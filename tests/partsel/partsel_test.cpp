/*
 * Tests the partition selection against the fake board-support calls by comparing what it printed,
 * returned and stored. capture() redirects standard output, so echoed commands and error messages
 * land in one ordered transcript, and without_line_numbers() keeps the messages comparable when
 * the source moves. BootSequences runs partsel_main over a table of whole boots, with
 * run_boot_case() resetting the fake before each; the later tests call single functions with their
 * own records. They share fake_bsp(), whose failure rules count occurrences of a command, so state
 * left from an earlier run would shift them.
 */
#include "partsel/partsel.h"
#include "tests/partsel/fake_bsp.h"

#include <gtest/gtest.h>

#include <functional>
#include <regex>
#include <sstream>
#include <string.h>
#include <string>
#include <vector>

namespace {

using Lines = std::vector<std::string>;

// A is MTD partition 7 on UBI device 3 and B is partition 8 on UBI device 4; the command texts
// below depend on these pairs.
constexpr PARTITION_TYPE_E kA = PARTITION_E_PARAMETER_A;
constexpr PARTITION_TYPE_E kB = PARTITION_E_PARAMETER_B;

// A record whose every byte is known, so a stray write shows up in a compare.
BOOT_INFO_S initial_record()
{
    BOOT_INFO_S r;
    // This fills the padding too, which matters because run_boot_case() compares whole records
    // with memcmp. The loop then gives the two status arrays valid values; since both volumes
    // start as wrong data, a store that marks one OK is visible.
    memset(&r, 0x5A, sizeof(r));
    for (int i = 0; i < PARTITION_E_BUTT; ++i) {
        r.aenUpgradeStat[i] = UPGRADE_E_RUNNING;
        r.aenPartStat[i] = PARTITION_STAT_E_WRONG_DATA;
    }
    r.aenUpgradeStat[kA] = UPGRADE_E_NONE;
    r.aenUpgradeStat[kB] = UPGRADE_E_NONE;
    return r;
}

// Source line numbers in the messages are not part of what we check.
std::string without_line_numbers(const std::string &s)
{
    // Matches "[name: 12]" as well as "[name 12]" and keeps the separator, giving "[name: #]" and
    // "[name #]", so a changed colon still fails the comparison.
    static const std::regex line_no(R"(\[(\w+)(:? )\d+\])");
    return std::regex_replace(s, line_no, "[$1$2#]");
}

Lines split_lines(const std::string &s)
{
    Lines out;
    std::istringstream in(s);
    // A final newline adds no empty line, and empty output gives no lines.
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

struct Outcome {
    int ret;
    Lines transcript;
};

Outcome capture(const std::function<int()> &fn)
{
    // gtest supports one stdout capture at a time, so fn must not start another. The flush moves
    // text still held in the stdio buffer into the capture before it is read.
    testing::internal::CaptureStdout();
    int ret = fn();
    fflush(stdout);
    return {ret, split_lines(without_line_numbers(testing::internal::GetCapturedStdout()))};
}

Lines concat(std::initializer_list<Lines> parts)
{
    Lines out;
    for (const Lines &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The same groups recur in most sequences; spelled out once here.
const Lines kMountA = {
    "$ umount /parameter0",
    "$ ubidetach -d 3 /dev/ubi_ctrl",
    "$ ubiattach /dev/ubi_ctrl -m 7 -d 3",
    "$ mount -t ubifs ubi3_0 /parameter0",
};
const Lines kMountB = {
    "$ umount /parameter1",
    "$ ubidetach -d 4 /dev/ubi_ctrl",
    "$ ubiattach /dev/ubi_ctrl -m 8 -d 4",
    "$ mount -t ubifs ubi4_0 /parameter1",
};
// B is formatted from the image, mounted at /reserve, emptied and filled from /parameter0; after
// the sync it is detached and attached again at its own mount point. The three rm patterns cover
// plain names, names with one leading dot and names with two, without matching . or .. themselves.
// /reserve is removed after the detach, since removing it while mounted would delete the files
// just copied.
const Lines kRebuildB = {
    "$ umount /parameter1",
    "$ ubidetach -d 4 /dev/ubi_ctrl",
    "$ ubiformat /dev/mtd8 -f /backup/parameter.ubifs -y",
    "$ mkdir -p /reserve",
    "$ ubiattach /dev/ubi_ctrl -m 8 -d 4",
    "$ mount -t ubifs ubi4_0 /reserve",
    "$ rm -rf /reserve/* /reserve/.[!.]* /reserve/..?*",
    "$ cp -a /parameter0/. /reserve/",
    "$ sync",
    "$ umount /reserve",
    "$ ubidetach -d 4 /dev/ubi_ctrl",
    "$ rm -rf /reserve",
    "$ ubiattach /dev/ubi_ctrl -m 8 -d 4",
    "$ mount -t ubifs ubi4_0 /parameter1",
};
// The same steps with the sides exchanged: partition 7, UBI device 3, and /parameter1 as the
// source.
const Lines kRebuildA = {
    "$ umount /parameter0",
    "$ ubidetach -d 3 /dev/ubi_ctrl",
    "$ ubiformat /dev/mtd7 -f /backup/parameter.ubifs -y",
    "$ mkdir -p /reserve",
    "$ ubiattach /dev/ubi_ctrl -m 7 -d 3",
    "$ mount -t ubifs ubi3_0 /reserve",
    "$ rm -rf /reserve/* /reserve/.[!.]* /reserve/..?*",
    "$ cp -a /parameter1/. /reserve/",
    "$ sync",
    "$ umount /reserve",
    "$ ubidetach -d 3 /dev/ubi_ctrl",
    "$ rm -rf /reserve",
    "$ ubiattach /dev/ubi_ctrl -m 7 -d 3",
    "$ mount -t ubifs ubi3_0 /parameter0",
};

// A rebuild whose step `at` failed: its message follows that command.
Lines with_refill_error(Lines rebuild, size_t at, const std::string &cmd)
{
    // The steps after the failed one stay in the expected list: with 7 in kRebuildA the message
    // follows the cp line, and the sync, the detach and the final mount still come behind it.
    rebuild.insert(rebuild.begin() + (long)at + 1, "[bspResOneCfgPart: #] " + cmd + " error");
    return rebuild;
}

Lines without_line(Lines lines, size_t at)
{
    // Stands for a step that is skipped. After with_refill_error() put a message at index 7 of
    // kRebuildB, index 8 is the cp line.
    lines.erase(lines.begin() + (long)at);
    return lines;
}

class Partsel : public testing::Test {
protected:
    void SetUp() override
    {
        // The fake is one static object, so without this reset the rules, counts and stores of an
        // earlier test would remain.
        fake_bsp() = FakeBsp{};
        fake_bsp().record = initial_record();
    }
};

// One boot, from reading the record to the exit status.
struct BootCase {
    const char *name;
    // Runs after the record is set to initial_record(), so it can alter the record as well as add
    // failures.
    std::function<void(FakeBsp &)> setup;
    int ret;
    Lines transcript;
    // Each stored record, as a change of the record Get handed out.
    std::vector<std::function<void(BOOT_INFO_S &)>> stores;
};

void run_boot_case(const BootCase &c)
{
    SCOPED_TRACE(c.name);
    // Repeated here although SetUp does the same, because the whole table runs inside one test.
    fake_bsp() = FakeBsp{};
    fake_bsp().record = initial_record();
    c.setup(fake_bsp());
    Outcome r = capture(partsel_main);
    EXPECT_EQ(r.ret, c.ret);
    EXPECT_EQ(r.transcript, c.transcript);
    // Stops on a mismatch, since the loop below indexes both lists.
    ASSERT_EQ(fake_bsp().stored.size(), c.stores.size());
    for (size_t i = 0; i < c.stores.size(); ++i) {
        BOOT_INFO_S want = initial_record();
        c.stores[i](want);
        EXPECT_EQ(memcmp(&fake_bsp().stored[i], &want, sizeof(want)), 0) << "store " << i;
    }
}

const char *const kFormatB = "ubiformat /dev/mtd8 -f /backup/parameter.ubifs -y";
const char *const kFormatA = "ubiformat /dev/mtd7 -f /backup/parameter.ubifs -y";
const char *const kMountBCmd = "mount -t ubifs ubi4_0 /parameter1";
const char *const kMountACmd = "mount -t ubifs ubi3_0 /parameter0";

// The first three mounts of B at /parameter1 fail; the fourth, which ends a rebuild, works.
void b_broken(FakeBsp &f) { f.fail(kMountBCmd, 1, 3); }

TEST_F(Partsel, BootSequences)
{
    // A mounts at once, and B goes through umount, detach, attach and mount three times. B's
    // ubidetach has thus run three times before a rebuild begins; the fourth opens the rebuild and
    // the fifth releases /reserve, which is the one made to fail in the ubidetach row.
    const Lines b_three_rounds = concat({kMountA, kMountB, kMountB, kMountB});
    // A row gives the faults, the exit status, the transcript and the stored records. A volume
    // counts as broken after three failed rounds. One broken side is refilled from the other,
    // while two broken sides are both formatted from the image and get no copy. Where an upgrade
    // finished and the copy worked, both expected stores already have the source side's flag
    // cleared, because the change starts from a record without it.
    const BootCase cases[] = {
        {"both healthy, no upgrade", [](FakeBsp &) {}, 0, concat({kMountA, kMountB}), {}},
        {"B fails three rounds and is rebuilt from A",
         b_broken, 0, concat({b_three_rounds, kRebuildB}),
         {[](BOOT_INFO_S &r) { r.aenPartStat[kB] = PARTITION_STAT_E_OK_DATA; }}},
        {"A fails twice, mounts on the third round",
         [](FakeBsp &f) { f.fail(kMountACmd, 1, 2); }, 0,
         concat({kMountA, kMountA, kMountA, kMountB}), {}},
        {"B's upgrade finished: A gets B's files, stored twice",
         [](FakeBsp &f) { f.record.aenUpgradeStat[kB] = UPGRADE_E_FINISH; }, 0,
         concat({kMountA, kMountB, kRebuildA}),
         {[](BOOT_INFO_S &r) { r.aenPartStat[kA] = PARTITION_STAT_E_OK_DATA; },
          [](BOOT_INFO_S &r) { r.aenPartStat[kA] = PARTITION_STAT_E_OK_DATA; }}},
        {"A's upgrade finished: B gets A's files, stored twice",
         [](FakeBsp &f) { f.record.aenUpgradeStat[kA] = UPGRADE_E_FINISH; }, 0,
         concat({kMountA, kMountB, kRebuildB}),
         {[](BOOT_INFO_S &r) { r.aenPartStat[kB] = PARTITION_STAT_E_OK_DATA; },
          [](BOOT_INFO_S &r) { r.aenPartStat[kB] = PARTITION_STAT_E_OK_DATA; }}},
        {"both finished: A wins, B's flag stays",
         [](FakeBsp &f) {
             f.record.aenUpgradeStat[kA] = UPGRADE_E_FINISH;
             f.record.aenUpgradeStat[kB] = UPGRADE_E_FINISH;
         },
         0, concat({kMountA, kMountB, kRebuildB}),
         {[](BOOT_INFO_S &r) {
              // B's flag is still set in what gets stored, while A's has been cleared, so the
              // record goes on saying that B's upgrade finished.
              r.aenUpgradeStat[kB] = UPGRADE_E_FINISH;
              r.aenPartStat[kB] = PARTITION_STAT_E_OK_DATA;
          },
          [](BOOT_INFO_S &r) {
              r.aenUpgradeStat[kB] = UPGRADE_E_FINISH;
              r.aenPartStat[kB] = PARTITION_STAT_E_OK_DATA;
          }}},
        {"format of B fails: B stays detached, nothing stored",
         [](FakeBsp &f) {
             b_broken(f);
             // A result other than the default 1, so nonzero values in general have to count as
             // failure.
             f.fail(kFormatB, 1, INT_MAX, 255);
         },
         -1,
         concat({b_three_rounds,
                 {"$ umount /parameter1", "$ ubidetach -d 4 /dev/ubi_ctrl",
                  "$ ubiformat /dev/mtd8 -f /backup/parameter.ubifs -y",
                  "[bspResOneCfgPart: #] ubiformat /dev/mtd8 -f /backup/parameter.ubifs -y error",
                  "[bspGuideCfgPartition #]: bspResOneCfgPart error",
                  "bspGuideCfgPartition error"}}),
         {}},
        {"B's mount at /reserve fails",
         [](FakeBsp &f) { f.fail(kMountBCmd, 1, 3); f.fail("mount -t ubifs ubi4_0 /reserve"); },
         -1,
         concat({b_three_rounds,
                 {"$ umount /parameter1", "$ ubidetach -d 4 /dev/ubi_ctrl",
                  "$ ubiformat /dev/mtd8 -f /backup/parameter.ubifs -y", "$ mkdir -p /reserve",
                  "$ ubiattach /dev/ubi_ctrl -m 8 -d 4", "$ mount -t ubifs ubi4_0 /reserve",
                  "[bspResOneCfgPart: #] bspAttachMountUbifs parameter error",
                  "[bspGuideCfgPartition #]: bspResOneCfgPart error",
                  "bspGuideCfgPartition error"}}),
         {}},
        {"the store after a rebuild fails",
         [](FakeBsp &f) { b_broken(f); f.set_result = -1; }, -1,
         concat({b_three_rounds, kRebuildB,
                 {"[bspGuideCfgPartition #]: bspResOneCfgPart error", "bspGuideCfgPartition error"}}),
         {[](BOOT_INFO_S &r) { r.aenPartStat[kB] = PARTITION_STAT_E_OK_DATA; }}},
        {"upgrade rebuild fails: no second store",
         [](FakeBsp &f) {
             f.record.aenUpgradeStat[kB] = UPGRADE_E_FINISH;
             // The rebuild ends at the format: A stays detached, and neither of the two stores is
             // reached.
             f.fail(kFormatA);
         },
         -1,
         concat({kMountA, kMountB,
                 {"$ umount /parameter0", "$ ubidetach -d 3 /dev/ubi_ctrl",
                  "$ ubiformat /dev/mtd7 -f /backup/parameter.ubifs -y",
                  "[bspResOneCfgPart: #] ubiformat /dev/mtd7 -f /backup/parameter.ubifs -y error",
                  "[bspCheckCfgUpgradeStat: #] bspResOneCfgPart error",
                  "[bspGuideCfgPartition #]: bspCheckCfgUpgradeStat error",
                  "bspGuideCfgPartition error"}}),
         {}},
        // A refill that fails leaves the volume unmarked and the record as
        // it was, so a finished upgrade is copied again at the next boot.
        {"B's upgrade finished, the copy into A fails: nothing stored",
         [](FakeBsp &f) {
             f.record.aenUpgradeStat[kB] = UPGRADE_E_FINISH;
             // A failed copy does not stop the clean-up: the transcript still has the sync, the
             // detach from /reserve and A's final mount, yet the run returns -1.
             f.fail("cp -a /parameter1/. /reserve/");
         },
         -1,
         concat({kMountA, kMountB, with_refill_error(kRebuildA, 7, "cp -a /parameter1/. /reserve/"),
                 {"[bspCheckCfgUpgradeStat: #] bspResOneCfgPart error",
                  "[bspGuideCfgPartition #]: bspCheckCfgUpgradeStat error", "bspGuideCfgPartition error"}}),
         {}},
        {"B is rebuilt, emptying /reserve fails: no copy, nothing stored",
         [](FakeBsp &f) {
             b_broken(f);
             // When emptying fails, the cp line is missing from the transcript, while the sync,
             // the detach and the remount remain.
             f.fail("rm -rf /reserve/* /reserve/.[!.]* /reserve/..?*");
         },
         -1,
         concat({b_three_rounds, without_line(with_refill_error(kRebuildB, 6, "rm -rf /reserve/* /reserve/.[!.]* /reserve/..?*"), 8),
                 {"[bspGuideCfgPartition #]: bspResOneCfgPart error", "bspGuideCfgPartition error"}}),
         {}},
        {"both fail: everything rebuilt from the image",
         [](FakeBsp &f) { f.fail(kMountACmd, 1, 3); f.fail(kMountBCmd, 1, 3); }, 0,
         concat({kMountA, kMountA, kMountA, kMountB, kMountB, kMountB,
                 {"$ umount /parameter0", "$ ubidetach -d 3 /dev/ubi_ctrl",
                  "$ umount /parameter1", "$ ubidetach -d 4 /dev/ubi_ctrl",
                  "$ ubiformat /dev/mtd7 -f /backup/parameter.ubifs -y",
                  "$ ubiformat /dev/mtd8 -f /backup/parameter.ubifs -y",
                  "$ ubiattach /dev/ubi_ctrl -m 7 -d 3", "$ mount -t ubifs ubi3_0 /parameter0",
                  "$ ubiattach /dev/ubi_ctrl -m 8 -d 4", "$ mount -t ubifs ubi4_0 /parameter1"}}),
         {[](BOOT_INFO_S &r) {
             // One store carries both marks; storing after each volume would give two.
             r.aenPartStat[kA] = PARTITION_STAT_E_OK_DATA;
             r.aenPartStat[kB] = PARTITION_STAT_E_OK_DATA;
         }}},
        {"both fail, and the rebuilt A will not mount: B is still mounted",
         [](FakeBsp &f) { f.fail(kMountACmd); f.fail(kMountBCmd, 1, 3); }, -1,
         concat({kMountA, kMountA, kMountA, kMountB, kMountB, kMountB,
                 {"$ umount /parameter0", "$ ubidetach -d 3 /dev/ubi_ctrl",
                  "$ umount /parameter1", "$ ubidetach -d 4 /dev/ubi_ctrl",
                  "$ ubiformat /dev/mtd7 -f /backup/parameter.ubifs -y",
                  "$ ubiformat /dev/mtd8 -f /backup/parameter.ubifs -y",
                  "$ ubiattach /dev/ubi_ctrl -m 7 -d 3", "$ mount -t ubifs ubi3_0 /parameter0",
                  "$ ubiattach /dev/ubi_ctrl -m 8 -d 4", "$ mount -t ubifs ubi4_0 /parameter1",
                  "[bspResAllCfgPart: #] bspAttachMountUbifs error",
                  "[bspGuideCfgPartition #]: bspResAllCfgPart error", "bspGuideCfgPartition error"}}),
         {}},
        {"both fail, and the format of B fails",
         [](FakeBsp &f) { f.fail(kMountACmd, 1, 3); f.fail(kMountBCmd, 1, 3); f.fail(kFormatB); },
         -1,
         concat({kMountA, kMountA, kMountA, kMountB, kMountB, kMountB,
                 {"$ umount /parameter0", "$ ubidetach -d 3 /dev/ubi_ctrl",
                  "$ umount /parameter1", "$ ubidetach -d 4 /dev/ubi_ctrl",
                  "$ ubiformat /dev/mtd7 -f /backup/parameter.ubifs -y",
                  "$ ubiformat /dev/mtd8 -f /backup/parameter.ubifs -y",
                  "[bspResAllCfgPart: #] ubiformat /dev/mtd8 -f /backup/parameter.ubifs -y error",
                  "[bspGuideCfgPartition #]: bspResAllCfgPart error", "bspGuideCfgPartition error"}}),
         {}},
        {"no record: B still rebuilt, nothing stored",
         [](FakeBsp &f) { f.get_fails = true; b_broken(f); }, 0,
         concat({{"BSP_GetBootMode error"}, b_three_rounds, kRebuildB}), {}},
        {"no record: both rebuilt, nothing stored",
         [](FakeBsp &f) { f.get_fails = true; f.fail(kMountACmd, 1, 3); f.fail(kMountBCmd, 1, 3); },
         0,
         concat({{"BSP_GetBootMode error"}, kMountA, kMountA, kMountA, kMountB, kMountB, kMountB,
                 {"$ umount /parameter0", "$ ubidetach -d 3 /dev/ubi_ctrl",
                  "$ umount /parameter1", "$ ubidetach -d 4 /dev/ubi_ctrl",
                  "$ ubiformat /dev/mtd7 -f /backup/parameter.ubifs -y",
                  "$ ubiformat /dev/mtd8 -f /backup/parameter.ubifs -y",
                  "$ ubiattach /dev/ubi_ctrl -m 7 -d 3", "$ mount -t ubifs ubi3_0 /parameter0",
                  "$ ubiattach /dev/ubi_ctrl -m 8 -d 4", "$ mount -t ubifs ubi4_0 /parameter1"}}),
         {}},
        // The record says B's upgrade finished, but it could not be read.
        {"no record: no upgrade check", [](FakeBsp &f) {
             // BSP_GetBootMode then returns -1 without filling the caller's record. The finished
             // flag is set in the fake alone, so a rebuild in the transcript would mean that the
             // unread record was used.
             f.get_fails = true;
             f.record.aenUpgradeStat[kB] = UPGRADE_E_FINISH;
         },
         0, concat({{"BSP_GetBootMode error"}, kMountA, kMountB}), {}},
        {"umount /reserve refused: /reserve is left, not emptied",
         [](FakeBsp &f) { b_broken(f); f.fail("umount /reserve"); }, 0,
         concat({b_three_rounds,
                 {"$ umount /parameter1", "$ ubidetach -d 4 /dev/ubi_ctrl",
                  "$ ubiformat /dev/mtd8 -f /backup/parameter.ubifs -y", "$ mkdir -p /reserve",
                  "$ ubiattach /dev/ubi_ctrl -m 8 -d 4", "$ mount -t ubifs ubi4_0 /reserve",
                  "$ rm -rf /reserve/* /reserve/.[!.]* /reserve/..?*", "$ cp -a /parameter0/. /reserve/", "$ sync",
                  "$ umount /reserve", "$ ubidetach -d 4 /dev/ubi_ctrl",
                  "[bspResOneCfgPart: #] umount /reserve error",
                  "$ ubiattach /dev/ubi_ctrl -m 8 -d 4", "$ mount -t ubifs ubi4_0 /parameter1"}}),
         {[](BOOT_INFO_S &r) { r.aenPartStat[kB] = PARTITION_STAT_E_OK_DATA; }}},
        {"ubidetach from /reserve refused: /reserve is left too",
         [](FakeBsp &f) { b_broken(f); f.fail("ubidetach -d 4 /dev/ubi_ctrl", 5, 5); }, 0,
         concat({b_three_rounds,
                 {"$ umount /parameter1", "$ ubidetach -d 4 /dev/ubi_ctrl",
                  "$ ubiformat /dev/mtd8 -f /backup/parameter.ubifs -y", "$ mkdir -p /reserve",
                  "$ ubiattach /dev/ubi_ctrl -m 8 -d 4", "$ mount -t ubifs ubi4_0 /reserve",
                  "$ rm -rf /reserve/* /reserve/.[!.]* /reserve/..?*", "$ cp -a /parameter0/. /reserve/", "$ sync",
                  "$ umount /reserve", "$ ubidetach -d 4 /dev/ubi_ctrl",
                  "[bspResOneCfgPart: #] umount /reserve error",
                  "$ ubiattach /dev/ubi_ctrl -m 8 -d 4", "$ mount -t ubifs ubi4_0 /parameter1"}}),
         {[](BOOT_INFO_S &r) { r.aenPartStat[kB] = PARTITION_STAT_E_OK_DATA; }}},
    };
    for (const BootCase &c : cases)
        run_boot_case(c);
}

// The broken side is marked before its rebuild, so a store made during the
// rebuild would carry that mark; with a failing format nothing is stored and
// the mark stays in the caller's record.
TEST_F(Partsel, MarksTheBrokenSideBeforeRebuilding)
{
    BOOT_INFO_S info = initial_record();
    // Both sides begin as OK, unlike in initial_record(), so a change to wrong data can be seen.
    info.aenPartStat[kA] = PARTITION_STAT_E_OK_DATA;
    info.aenPartStat[kB] = PARTITION_STAT_E_OK_DATA;
    fake_bsp().fail(kMountBCmd, 1, 3);
    // With the format failing, the rebuild does not get as far as setting the OK mark, which
    // leaves the earlier mark visible in info.
    fake_bsp().fail(kFormatB);
    Outcome r = capture([&] { return bspGuideCfgPartition(&info); });
    EXPECT_EQ(r.ret, -1);
    EXPECT_EQ(info.aenPartStat[kA], PARTITION_STAT_E_OK_DATA);
    EXPECT_EQ(info.aenPartStat[kB], PARTITION_STAT_E_WRONG_DATA);
}

// The caller's record keeps the finished flag when the copy failed, and
// loses it once a later run copied.
TEST_F(Partsel, FinishedFlagStaysUntilTheCopySucceeds)
{
    BOOT_INFO_S info = initial_record();
    info.aenUpgradeStat[kA] = UPGRADE_E_FINISH;
    // Fails the first copy alone. The count in seen carries over to the second call, where the
    // same command is occurrence 2 and works.
    fake_bsp().fail("cp -a /parameter0/. /reserve/", 1, 1);
    EXPECT_EQ(capture([&] { return bspCheckCfgUpgradeStat(&info, kA, kB); }).ret, -1);
    EXPECT_EQ(info.aenUpgradeStat[kA], UPGRADE_E_FINISH);
    EXPECT_EQ(info.aenPartStat[kB], PARTITION_STAT_E_WRONG_DATA);
    EXPECT_TRUE(fake_bsp().stored.empty());

    EXPECT_EQ(capture([&] { return bspCheckCfgUpgradeStat(&info, kA, kB); }).ret, 0);
    EXPECT_EQ(info.aenUpgradeStat[kA], UPGRADE_E_NONE);
    EXPECT_EQ(info.aenPartStat[kB], PARTITION_STAT_E_OK_DATA);
    // As in the boot table, a successful copy stores twice, and the last store has the flag
    // cleared.
    ASSERT_EQ(fake_bsp().stored.size(), 2u);
    EXPECT_EQ(fake_bsp().stored[1].aenUpgradeStat[kA], UPGRADE_E_NONE);
}

TEST_F(Partsel, NullRecordInEachFunction)
{
    // Without a record the rebuild still runs in full and reports success, but there is nothing to
    // mark and nothing is stored. The upgrade check has no flag to read and issues no command.
    Outcome one = capture([] { return bspResOneCfgPart(nullptr, kA); });
    EXPECT_EQ(one.ret, 0);
    EXPECT_EQ(one.transcript, kRebuildA);
    fake_bsp().seen.clear();
    Outcome all = capture([] { return bspResAllCfgPart(nullptr, kA, kB); });
    EXPECT_EQ(all.ret, 0);
    fake_bsp().seen.clear();
    Outcome check = capture([] { return bspCheckCfgUpgradeStat(nullptr, kA, kB); });
    EXPECT_EQ(check.ret, 0);
    EXPECT_TRUE(check.transcript.empty());
    EXPECT_TRUE(fake_bsp().stored.empty());
}

// Every partition value with flags 0, 1 and 2: the UBI number table, the
// unsupported-partition message and the do-nothing flag.
TEST_F(Partsel, AttachMountEveryPartition)
{
    // Maps partition number to UBI device number; a partition outside this table must be refused.
    const std::map<int, int> ubi = {{7, 3}, {8, 4}, {11, 1}, {12, 2}, {13, 0}};
    // Goes one past PARTTIION_E_END, so a number beyond the range is tried as well.
    for (int part = 0; part <= PARTTIION_E_END + 1; ++part) {
        for (int flag = 0; flag <= 2; ++flag) {
            SCOPED_TRACE("part " + std::to_string(part) + " flag " + std::to_string(flag));
            Outcome r = capture([&] { return bspAttachMountUbifs((PARTITION_TYPE_E)part, "/mnt/x", flag); });
            auto it = ubi.find(part);
            // The partition counts before the flag: an unsupported one fails even with flag 2,
            // which does nothing for a supported one.
            if (it == ubi.end()) {
                EXPECT_EQ(r.ret, -1);
                EXPECT_EQ(r.transcript, Lines{"don't support part " + std::to_string(part)});
                continue;
            }
            std::string n = std::to_string(it->second);
            Lines want;
            // Attaching comes before mounting, and unmounting before detaching, because a UBI
            // device cannot be detached while a volume on it is in use. Flag 2 leaves want empty.
            if (flag == 1)
                want = {"$ ubiattach /dev/ubi_ctrl -m " + std::to_string(part) + " -d " + n,
                        "$ mount -t ubifs ubi" + n + "_0 /mnt/x"};
            else if (flag == 0)
                want = {"$ umount /mnt/x", "$ ubidetach -d " + n + " /dev/ubi_ctrl"};
            EXPECT_EQ(r.ret, 0);
            EXPECT_EQ(r.transcript, want);
        }
    }
}

// Both commands run whatever the first gave, and the results are OR-ed.
TEST_F(Partsel, AttachMountOrsBothResults)
{
    struct Case {
        int flag;
        // Results of the two commands and the expected return value: 1 and 2 give 1 | 2 = 3, so an
        // early failure is not hidden by a later success. A 0 installs no failure rule.
        int first, second, ret;
    } cases[] = {
        {1, 0, 0, 0}, {1, 1, 0, 1}, {1, 0, 2, 2}, {1, 1, 2, 3}, {1, -1, 0, -1},
        {0, 0, 0, 0}, {0, 4, 0, 4}, {0, 0, 32, 32}, {0, 1, 2, 3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.flag << " " << c.first << " " << c.second);
        fake_bsp() = FakeBsp{};
        // PARTITION_E_APP_B is partition 12, which maps to UBI device 2. The order of the two
        // commands follows the flag.
        const char *first = c.flag ? "ubiattach /dev/ubi_ctrl -m 12 -d 2" : "umount /app";
        const char *second = c.flag ? "mount -t ubifs ubi2_0 /app" : "ubidetach -d 2 /dev/ubi_ctrl";
        if (c.first)
            fake_bsp().fail(first, 1, 1, c.first);
        if (c.second)
            fake_bsp().fail(second, 1, 1, c.second);
        Outcome r = capture([&] { return bspAttachMountUbifs(PARTITION_E_APP_B, "/app", c.flag); });
        EXPECT_EQ(r.ret, c.ret);
        EXPECT_EQ(r.transcript, (Lines{std::string("$ ") + first, std::string("$ ") + second}));
    }
}

TEST_F(Partsel, AttachMountRefusesPathsUnfitForAShellLine)
{
    // The path goes into the command line unquoted, so shell characters, spaces and quotes are
    // refused, as are relative and empty paths.
    for (const char *path : {"/a;reboot", "/a b", "/a/*", "/$(x)", "rel/path", "", "/a'b"}) {
        SCOPED_TRACE(path);
        Outcome r = capture([&] { return bspAttachMountUbifs(kA, path, 1); });
        EXPECT_EQ(r.ret, -1);
        // An error message may be printed, but a line starting with the fake's "$ " would mean
        // that a command ran.
        for (const std::string &line : r.transcript)
            EXPECT_NE(line.rfind("$ ", 0), 0u) << line;
    }
    // A null path is refused with flag 0 as well, where the path would go to umount.
    Outcome r = capture([] { return bspAttachMountUbifs(kA, nullptr, 0); });
    EXPECT_EQ(r.ret, -1);
    // Any other flag still does nothing and succeeds.
    Outcome idle = capture([] { return bspAttachMountUbifs(kA, "/a;b", 2); });
    EXPECT_EQ(idle.ret, 0);
    EXPECT_TRUE(idle.transcript.empty());
}

// A line that does not fit the 128-byte buffer is not run, and counts as a
// failed command; the other command still runs.
TEST_F(Partsel, AttachMountTooLongLine)
{
    // "mount -t ubifs ubi3_0 " is 22 bytes: 105 more fill 127, 106 overflow.
    std::string fits = "/" + std::string(104, 'f');
    // With the leading slash this is 106 characters, so the line has 128 and leaves no room for
    // the terminator.
    std::string over = "/" + std::string(105, 'o');
    Outcome ok = capture([&] { return bspAttachMountUbifs(kA, fits.c_str(), 1); });
    EXPECT_EQ(ok.ret, 0);
    EXPECT_EQ(ok.transcript.back(), "$ mount -t ubifs ubi3_0 " + fits);

    Outcome bad = capture([&] { return bspAttachMountUbifs(kA, over.c_str(), 1); });
    // The attach gave 0 and the mount that was not run counts as -1, so the OR is -1.
    EXPECT_EQ(bad.ret, -1);
    EXPECT_EQ(bad.transcript.front(), "$ ubiattach /dev/ubi_ctrl -m 7 -d 3");
    for (const std::string &line : bad.transcript)
        EXPECT_EQ(line.find("$ mount"), std::string::npos) << line;
}

} // namespace
