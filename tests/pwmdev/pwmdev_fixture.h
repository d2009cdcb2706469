// The module loaded into the fake kernel, and the checks every test ends with:
// nothing left alive after unload and no kernel rule broken.
#ifndef PWMDEV_FIXTURE_H
#define PWMDEV_FIXTURE_H

#include "pwmdev/pwm_ioctl.h"
#include "tests/pwmdev/fakekernel/fake_control.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

// Loads the module into a freshly reset fake kernel before each test, and afterwards closes the
// files still open, unloads, and requires that no object is alive and no misuse was recorded.
// Tests reach the driver through bind_and_open and open_node, which note each file in open_files_.
// A test that closes a file itself must take it off that list, or teardown closes it a second
// time.
inline constexpr const char *kCompatible = "vendor,pwm-ioctl";

inline std::vector<std::string> call_log()
{
    std::vector<std::string> lines;
    for (size_t i = 0; i < fk_log_size(); i++)
        lines.emplace_back(fk_log_line(i));
    return lines;
}

inline std::vector<std::string> misuse()
{
    std::vector<std::string> lines;
    for (size_t i = 0; i < fk_misuse_size(); i++)
        lines.emplace_back(fk_misuse_line(i));
    return lines;
}

inline fk_live live_objects()
{
    fk_live live;
    fk_live_objects(&live);
    return live;
}

inline bool nothing_alive(const fk_live &l)
{
    return !l.memory && !l.pwms && !l.regions && !l.cdevs && !l.classes && !l.devices && !l.files;
}

inline std::string describe(const fk_live &l)
{
    return "memory " + std::to_string(l.memory) + ", pwms " + std::to_string(l.pwms) + ", regions " +
           std::to_string(l.regions) + ", cdevs " + std::to_string(l.cdevs) + ", classes " +
           std::to_string(l.classes) + ", devices " + std::to_string(l.devices) + ", files " +
           std::to_string(l.files);
}

class PwmdevTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        fk_reset();
        // The fake names a lock after the expression given to mutex_init, so this string must
        // match the driver's spelling exactly.
        fk_apply_requires_lock("&dev->lock");
        ASSERT_EQ(fk_module_load(), 0);
    }

    // Files are closed before the unload because an open one makes it fail with -EBUSY. The live
    // counts and misuse are read before the last reset, while they still describe this test.
    void TearDown() override
    {
        for (int f : open_files_)
            EXPECT_EQ(fk_close(f), 0);
        EXPECT_EQ(fk_module_unload(), 0);
        fk_live live = live_objects();
        EXPECT_TRUE(nothing_alive(live)) << describe(live);
        EXPECT_EQ(misuse(), std::vector<std::string>{});
        fk_reset();
    }

    // Starts over with a fresh kernel, for tables whose rows each need one.
    void next_row()
    {
        for (int f : open_files_)
            EXPECT_EQ(fk_close(f), 0);
        open_files_.clear();
        // Misuse in one row shows up when the next row starts, or in TearDown for the last row.
        EXPECT_EQ(misuse(), std::vector<std::string>{});
        fk_reset();
        fk_apply_requires_lock("&dev->lock");
        ASSERT_EQ(fk_module_load(), 0);
    }

    // Binds node 0 with its PWM in `initial` and opens /dev/pwm_ctrl.
    int bind_and_open(const fk_pwm_view &initial = {})
    {
        // The PWM gets its state before the node is added, so probe already finds it.
        fk_pwm_set(0, &initial);
        EXPECT_EQ(fk_add_node(0, kCompatible), 0);
        return open_node();
    }

    int open_node()
    {
        int f = fk_open("pwm_ctrl");
        EXPECT_GE(f, 0);
        // Only successful opens are noted, so teardown never closes an error code.
        if (f >= 0)
            open_files_.push_back(f);
        return f;
    }

    static fk_pwm_view pwm_state(int pwm = 0)
    {
        fk_pwm_view v;
        fk_pwm_get(pwm, &v);
        return v;
    }

    std::vector<int> open_files_;
};

inline bool operator==(const fk_pwm_view &a, const fk_pwm_view &b)
{
    return a.period == b.period && a.duty_cycle == b.duty_cycle && a.inversed == b.inversed &&
           a.enabled == b.enabled;
}

// EXPECT_EQ prints mismatches through this; without it gtest would dump the struct's raw bytes.
inline std::ostream &operator<<(std::ostream &os, const fk_pwm_view &v)
{
    return os << "{period " << v.period << ", duty " << v.duty_cycle << ", inversed " << v.inversed
              << ", enabled " << v.enabled << "}";
}

#endif
