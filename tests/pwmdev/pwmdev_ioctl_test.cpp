// The ioctl commands on /dev/pwm_ctrl against a fake PWM whose core enforces
// its own rules (no zero period, duty within the period).
#include "pwmdev_fixture.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <random>
#include <thread>

namespace {

// Sends ioctls to an opened node and compares three things: the return value, how many applies
// reached the fake PWM, and the state the PWM ends in. Command builds the argument for the setting
// commands and get_state covers the reading one, both ending in fk_ioctl. The table tests that
// change the PWM give each row a fresh kernel through next_row. The other tests cover faulting
// user copies, a missing PWM, times wider than 32 bits and four threads sharing one PWM.
constexpr unsigned kUnknownCommands[] = {
    _IO('P', 6),
    _IO('P', 0),
    _IOR('P', 5, uint64_t), // get state's number with another size
    _IOW('P', 1, int32_t),  // set configuration's number with another size
    _IO('Q', 2),
};

// One command and its argument, passed the way a user program passes them.
struct Command {
    unsigned cmd;
    int32_t a = 0; // duty, or the polarity value
    int32_t b = 0; // period

    // The argument lives in locals, which is enough because fk_ioctl is done with it on return.
    // Commands other than the two setters get a null pointer, so get state needs its own helper
    // with a caller's buffer.
    long run(int file) const
    {
        pwm_ioctl_config cfg{a, b};
        int32_t value = a;
        void *arg = nullptr;
        if (cmd == PWM_IOCTL_SET_CONFIG)
            arg = &cfg;
        else if (cmd == PWM_IOCTL_SET_POLARITY)
            arg = &value;
        return fk_ioctl(file, cmd, reinterpret_cast<unsigned long>(arg));
    }
};

Command set_config(int32_t duty, int32_t period)
{
    return {PWM_IOCTL_SET_CONFIG, duty, period};
}
Command polarity(int32_t value)
{
    return {PWM_IOCTL_SET_POLARITY, value};
}
const Command kEnable{PWM_IOCTL_ENABLE};
const Command kDisable{PWM_IOCTL_DISABLE};

long get_state(int file, pwm_ioctl_state *st)
{
    return fk_ioctl(file, PWM_IOCTL_GET_STATE, reinterpret_cast<unsigned long>(st));
}

struct Step {
    Command command;
    long expected;
};

// Each row starts from a given PWM state and runs its steps in order. Any nonzero polarity counts
// as inversed: 7 and -1 on an already inversed PWM return 0 without an apply, even while enabled.
// A real change on an enabled PWM is refused with -EBUSY.
TEST_F(PwmdevTest, CommandSequences)
{
    const fk_pwm_view off{1000000, 500000, 0, 0};
    const fk_pwm_view on{1000000, 500000, 0, 1};
    const struct {
        const char *what;
        fk_pwm_view initial;
        std::vector<Step> steps;
        // Total applies over all steps, which shows whether a redundant or refused command stopped
        // before the core. Enabling twice from off gives 1. In the polarity row the -EBUSY step
        // adds nothing, so disable and the second attempt make 2.
        long applies;
        fk_pwm_view final;
    } rows[] = {
        {"new configuration applies once, the same again does not", {},
         {{set_config(500000, 1000000), 0}, {set_config(500000, 1000000), 0}}, 1, off},
        {"duty alone changes", off, {{set_config(250000, 1000000), 0}}, 1, {1000000, 250000, 0, 0}},
        {"period alone changes", on, {{set_config(500000, 2000000), 0}}, 1, {2000000, 500000, 0, 1}},
        {"negative duty", off, {{set_config(-1, 1000000), -EINVAL}}, 0, off},
        {"negative period", off, {{set_config(0, -1), -EINVAL}}, 0, off},
        {"enable twice", off, {{kEnable, 0}, {kEnable, 0}}, 1, on},
        {"disable twice", on, {{kDisable, 0}, {kDisable, 0}}, 1, off},
        {"polarity while enabled, then after disable", on,
         {{polarity(1), -EBUSY}, {kDisable, 0}, {polarity(1), 0}}, 2, {1000000, 500000, 1, 0}},
        {"unchanged polarity is no change even while enabled", {1000000, 500000, 1, 1},
         {{polarity(7), 0}, {polarity(-1), 0}}, 0, {1000000, 500000, 1, 1}},
        {"polarity back to normal", {1000000, 500000, 1, 0}, {{polarity(0), 0}}, 1, off},
        {"unknown commands", on,
         {{{kUnknownCommands[0]}, -ENOTTY}, {{kUnknownCommands[1]}, -ENOTTY},
          {{kUnknownCommands[2]}, -ENOTTY}, {{kUnknownCommands[3]}, -ENOTTY},
          {{kUnknownCommands[4]}, -ENOTTY}},
         0, on},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        next_row();
        int f = bind_and_open(row.initial);
        for (const Step &s : row.steps)
            EXPECT_EQ(s.command.run(f), s.expected) << "command " << std::hex << s.command.cmd;
        EXPECT_EQ(fk_apply_calls(), row.applies);
        EXPECT_EQ(pwm_state(), row.final);

        pwm_ioctl_state st;
        // The 0xff fill makes a field the driver forgot to write read as 0xffffffff instead of
        // passing as a zero.
        std::memset(&st, 0xff, sizeof st);
        ASSERT_EQ(get_state(f, &st), 0);
        EXPECT_EQ(st.period_ns, row.final.period);
        EXPECT_EQ(st.duty_ns, row.final.duty_cycle);
        EXPECT_EQ(st.enabled, static_cast<uint32_t>(row.final.enabled));
        EXPECT_EQ(st.inversed, static_cast<uint32_t>(row.final.inversed));
    }
}

// Unlike negative values, a zero period or an overlong duty passes the driver's own check and is
// refused by the core. Disable is the exception in reporting: it returns 0 although the apply
// failed, and the PWM stays enabled.
TEST_F(PwmdevTest, ApplyErrorsReachTheCallerExceptOnDisable)
{
    const fk_pwm_view off{1000000, 500000, 0, 0};
    const fk_pwm_view on{1000000, 500000, 0, 1};
    const struct {
        const char *what;
        fk_pwm_view initial;
        long injected; // 0: the fake core decides
        Command command;
        long expected;
        fk_pwm_view final;
    } rows[] = {
        {"zero period", off, 0, set_config(0, 0), -EINVAL, off},
        {"duty beyond the period", off, 0, set_config(2000, 1000), -EINVAL, off},
        {"set configuration, I/O error", off, -EIO, set_config(1, 2), -EIO, off},
        {"enable with no period yet", {}, 0, kEnable, -EINVAL, {}},
        {"enable, I/O error", off, -EIO, kEnable, -EIO, off},
        {"polarity, I/O error", off, -EIO, polarity(1), -EIO, off},
        {"disable, I/O error", on, -EIO, kDisable, 0, on},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        next_row();
        int f = bind_and_open(row.initial);
        // Zero has to be kept out of fk_inject because it is a result that can be injected too, as
        // the null PWM further down shows.
        if (row.injected)
            fk_inject("pwm_apply", row.injected);
        EXPECT_EQ(row.command.run(f), row.expected);
        // Failed applies are counted as well, so 1 means the command reached the core and was not
        // retried.
        EXPECT_EQ(fk_apply_calls(), 1);
        EXPECT_EQ(pwm_state(), row.final);
    }
}

TEST_F(PwmdevTest, UserCopyFaults)
{
    const fk_pwm_view off{1000000, 500000, 0, 0};
    // One binding serves all rows, since a command whose copy faults must leave the PWM as it was;
    // the checks after the loop cover them together.
    int f = bind_and_open(off);

    const struct {
        const char *what;
        Command command;
        // Number of bytes that can be copied before the fault. The configuration is 8 bytes, so 7
        // leaves a single byte uncopied, and even that must give -EFAULT rather than a
        // configuration with a zero-filled tail.
        long fault_after;
    } rows[] = {
        {"configuration, nothing readable", set_config(1, 2), 0},
        {"configuration, duty only", set_config(1, 2), 4},
        {"configuration, one byte short", set_config(1, 2), 7},
        {"polarity, nothing readable", polarity(1), 0},
        {"polarity, two bytes", polarity(1), 2},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        fk_user_fault_after(row.fault_after);
        EXPECT_EQ(row.command.run(f), -EFAULT);
    }
    // A limit of -1 switches the fault off, so the null arguments below fail on their own account.
    fk_user_fault_after(-1);
    EXPECT_EQ(fk_apply_calls(), 0);
    EXPECT_EQ(pwm_state(), off);

    // A null argument faults as any unmapped address does.
    EXPECT_EQ(fk_ioctl(f, PWM_IOCTL_SET_CONFIG, 0), -EFAULT);
    EXPECT_EQ(fk_ioctl(f, PWM_IOCTL_SET_POLARITY, 0), -EFAULT);
    EXPECT_EQ(fk_ioctl(f, PWM_IOCTL_GET_STATE, 0), -EFAULT);
}

TEST_F(PwmdevTest, GetStateIntoAPartlyWritableBuffer)
{
    int f = bind_and_open({1000000, 500000, 1, 0});
    // 7 differs from everything the driver would write here (500000, 1000000, 0 and 1), so an
    // untouched word can be recognised.
    uint32_t buf[4] = {7, 7, 7, 7};
    // Eight bytes cover the first two words of the record, duty and then period; enabled and
    // inversed lie beyond the limit.
    fk_user_fault_after(8);
    EXPECT_EQ(fk_ioctl(f, PWM_IOCTL_GET_STATE, reinterpret_cast<unsigned long>(buf)), -EFAULT);
    fk_user_fault_after(-1);
    // The writable part got what fitted, the rest was never touched.
    EXPECT_EQ(buf[0], 500000u);
    EXPECT_EQ(buf[1], 1000000u);
    EXPECT_EQ(buf[2], 7u);
    EXPECT_EQ(buf[3], 7u);
}

// Probe accepts a null PWM and still creates the device, so the commands themselves have to check
// for it. Disable returns 0 here too, in line with its ignoring apply errors.
TEST_F(PwmdevTest, WithoutAPwmEveryCommandIsRefused)
{
    fk_inject("devm_pwm_get", 0); // a null PWM instead of an error
    int f = bind_and_open();
    const Step steps[] = {
        {set_config(1, 2), -EINVAL}, {kEnable, -EINVAL}, {kDisable, 0}, {polarity(1), -EINVAL},
    };
    for (const Step &s : steps)
        EXPECT_EQ(s.command.run(f), s.expected) << "command " << std::hex << s.command.cmd;
    pwm_ioctl_state st;
    EXPECT_EQ(get_state(f, &st), -EINVAL);
    // A bad argument is still reported first.
    EXPECT_EQ(fk_ioctl(f, PWM_IOCTL_SET_CONFIG, 0), -EFAULT);
    EXPECT_EQ(fk_apply_calls(), 0);
}

TEST_F(PwmdevTest, WideTimesAreCutTo32Bits)
{
    // The value is 0x50900, KERNEL_VERSION(5, 9, 0), from which struct pwm_state holds its times
    // as u64. Before that a period of 5000000000 does not fit the state at all.
    if (fk_linux_version_code() < ((5u << 16) | (9u << 8)))
        GTEST_SKIP() << "this kernel keeps PWM times in 32 bits";
    const unsigned long long period = 5000000000ull; // 5 s, beyond any s32 configuration
    int f = bind_and_open({period, 1000000000ull, 0, 1});
    pwm_ioctl_state st;
    ASSERT_EQ(get_state(f, &st), 0);
    // The cut keeps the low 32 bits: 5000000000 - 4294967296 = 705032704. The duty of 1000000000
    // fits and stays whole, so the reported duty can exceed the reported period.
    EXPECT_EQ(st.period_ns, static_cast<uint32_t>(period));
    EXPECT_EQ(st.duty_ns, 1000000000u);
    EXPECT_EQ(st.enabled, 1u);
    EXPECT_EQ(st.inversed, 0u);
}

// Four processes' worth of random commands. The fake apply flags any call made
// without "&dev->lock" held or overlapping another; TearDown checks for both.
TEST_F(PwmdevTest, ConcurrentCommandsAreSerialised)
{
    int first = bind_and_open({1000000, 500000, 0, 0});
    int files[4] = {first, open_node(), open_node(), open_node()};
    // Each thread writes only its own element and the main thread reads them after the joins, so
    // no atomics are needed.
    int unexpected[4] = {};

    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++) {
        threads.emplace_back([t, &files, &unexpected] {
            // Fixed seeds give each thread the same commands on every run of a build; only the
            // interleaving varies.
            std::mt19937 rng(1234 + t);
            for (int i = 0; i < 10000; i++) {
                long ret = 0;
                switch (rng() % 5) {
                case 0:
                    // Duty is 0 to 750000 and period 1000000 or 2000000, so no configuration can
                    // be refused, whatever the other threads have set. The period also never
                    // becomes zero, so enable cannot fail either.
                    ret = set_config(static_cast<int32_t>(rng() % 4) * 250000,
                                     static_cast<int32_t>(1 + rng() % 2) * 1000000)
                              .run(files[t]);
                    break;
                case 1:
                    ret = kEnable.run(files[t]);
                    break;
                case 2:
                    ret = kDisable.run(files[t]);
                    break;
                case 3:
                    ret = polarity(static_cast<int32_t>(rng() % 2)).run(files[t]);
                    // Another thread may have the PWM enabled at this moment, which makes -EBUSY a
                    // correct answer.
                    if (ret == -EBUSY)
                        ret = 0;
                    break;
                default: {
                    pwm_ioctl_state st{};
                    ret = get_state(files[t], &st);
                    // Every duty sent is below every period sent, so a larger duty, or a flag
                    // other than 0 or 1, means a damaged record.
                    if (st.enabled > 1 || st.inversed > 1 || st.duty_ns > st.period_ns)
                        ret = -1;
                    break;
                }
                }
                if (ret != 0)
                    unexpected[t]++;
            }
        });
    }
    for (auto &th : threads)
        th.join();

    for (int t = 0; t < 4; t++)
        EXPECT_EQ(unexpected[t], 0) << "thread " << t;
    // The exact count depends on the interleaving, because unchanged settings are not applied.
    EXPECT_GT(fk_apply_calls(), 0);
    pwm_ioctl_state st;
    ASSERT_EQ(get_state(first, &st), 0);
    // With the threads joined nothing changes the PWM any more, so the driver's report and the
    // fake's own state must agree.
    fk_pwm_view hw = pwm_state();
    EXPECT_EQ(st.period_ns, hw.period);
    EXPECT_EQ(st.duty_ns, hw.duty_cycle);
    EXPECT_EQ(st.enabled, static_cast<uint32_t>(hw.enabled));
    EXPECT_EQ(st.inversed, static_cast<uint32_t>(hw.inversed));
}

} // namespace
