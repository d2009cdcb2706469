// The ioctl header as user programs include it, against the system's own
// <linux/ioctl.h>: the numbers and layouts are the device's ABI.
#include "pwmdev/pwm_ioctl.h"

#include <gtest/gtest.h>

#include <cstddef>

namespace {

// Checks the command numbers and record layouts that user programs compile in, against literals
// that do not come from the header. A changed type letter, number, field order or size therefore
// fails here.
TEST(PwmIoctlHeader, CommandNumbersAreTheAbi)
{
    const struct {
        const char *name;
        unsigned long value;
        // Taking 0x40085001 apart from the top: direction 1 (write), size 8, type 0x50 ('P'),
        // number 1. Get state, 0x80105005, has direction 2 (read) and size 16.
        unsigned long abi;
    } commands[] = {
        {"PWM_IOCTL_SET_CONFIG", PWM_IOCTL_SET_CONFIG, 0x40085001ul},
        {"PWM_IOCTL_ENABLE", PWM_IOCTL_ENABLE, 0x5002ul},
        {"PWM_IOCTL_DISABLE", PWM_IOCTL_DISABLE, 0x5003ul},
        {"PWM_IOCTL_SET_POLARITY", PWM_IOCTL_SET_POLARITY, 0x40045004ul},
        {"PWM_IOCTL_GET_STATE", PWM_IOCTL_GET_STATE, 0x80105005ul},
    };
    for (const auto &c : commands)
        EXPECT_EQ(c.value, c.abi) << c.name;
}

TEST(PwmIoctlHeader, RecordsAreNative32BitWords)
{
    EXPECT_EQ(sizeof(pwm_ioctl_config), 8u);
    EXPECT_EQ(offsetof(pwm_ioctl_config, duty_ns), 0u);
    EXPECT_EQ(offsetof(pwm_ioctl_config, period_ns), 4u);

    EXPECT_EQ(sizeof(pwm_ioctl_state), 16u);
    EXPECT_EQ(offsetof(pwm_ioctl_state, duty_ns), 0u);
    EXPECT_EQ(offsetof(pwm_ioctl_state, period_ns), 4u);
    EXPECT_EQ(offsetof(pwm_ioctl_state, enabled), 8u);
    EXPECT_EQ(offsetof(pwm_ioctl_state, inversed), 12u);
}

} // namespace
