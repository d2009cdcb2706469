// Removal while /dev/pwm_ctrl is open (a PWM controller unbound, an overlay
// removed): the record stays until the last file closes, and every command on
// such a file gives ENODEV without touching the PWM that is gone.
#include "pwmdev_fixture.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <thread>

namespace {

// Every command, with an argument it would accept on a bound driver.
long each_command(int file, unsigned cmd)
{
    pwm_ioctl_config cfg{250000, 1000000};
    int32_t inversed = 1;
    pwm_ioctl_state st{};
    void *arg = nullptr;
    if (cmd == PWM_IOCTL_SET_CONFIG)
        arg = &cfg;
    else if (cmd == PWM_IOCTL_SET_POLARITY)
        arg = &inversed;
    else if (cmd == PWM_IOCTL_GET_STATE)
        arg = &st;
    return fk_ioctl(file, cmd, reinterpret_cast<unsigned long>(arg));
}

const unsigned kCommands[] = {PWM_IOCTL_SET_CONFIG, PWM_IOCTL_ENABLE, PWM_IOCTL_DISABLE,
                              PWM_IOCTL_SET_POLARITY, PWM_IOCTL_GET_STATE, _IO('P', 6)};

bool logged(const char *line)
{
    for (const std::string &l : call_log())
        if (l == line)
            return true;
    return false;
}

TEST_F(PwmdevTest, CommandsAfterRemovalGiveEnodevAndCloseFreesTheRecord)
{
    const fk_pwm_view on{1000000, 500000, 0, 1};
    int f = bind_and_open(on);
    ASSERT_EQ(fk_unbind(0), 0);
    EXPECT_FALSE(logged("kfree")) << "freed under an open file";
    fk_live live = live_objects();
    EXPECT_EQ(live.memory, 2) << "the record and its cdev stay";
    EXPECT_EQ(live.pwms, 0);
    EXPECT_EQ(live.cdevs + live.regions + live.classes + live.devices, 0);
    EXPECT_EQ(fk_open("pwm_ctrl"), -ENOENT);

    for (unsigned cmd : kCommands)
        EXPECT_EQ(each_command(f, cmd), -ENODEV) << std::hex << cmd;
    EXPECT_EQ(fk_apply_calls(), 0);
    EXPECT_EQ(pwm_state(), on);

    fk_log_clear();
    EXPECT_EQ(fk_close(f), 0);
    open_files_.clear();
    EXPECT_EQ(call_log(), (std::vector<std::string>{"kfree", "cdev released"}));
    live = live_objects();
    EXPECT_TRUE(nothing_alive(live)) << describe(live);
}

// The last of several files frees it; a new binding meanwhile is another
// record, which the old files never reach.
TEST_F(PwmdevTest, LastFileFreesTheRecordAndANewBindingIsSeparate)
{
    int a = bind_and_open({1000000, 500000, 0, 0});
    int b = open_node();
    ASSERT_EQ(fk_unbind(0), 0);
    ASSERT_EQ(fk_add_node(0, kCompatible), 0);
    int fresh = open_node();
    EXPECT_EQ(each_command(fresh, PWM_IOCTL_ENABLE), 0);
    EXPECT_EQ(each_command(a, PWM_IOCTL_DISABLE), -ENODEV);
    EXPECT_EQ(live_objects().memory, 4);

    EXPECT_EQ(fk_close(a), 0);
    EXPECT_EQ(live_objects().memory, 4);
    EXPECT_EQ(each_command(b, PWM_IOCTL_GET_STATE), -ENODEV);
    EXPECT_EQ(fk_close(b), 0);
    EXPECT_EQ(live_objects().memory, 2);
    open_files_ = {fresh};
    EXPECT_EQ(each_command(fresh, PWM_IOCTL_GET_STATE), 0);
    EXPECT_EQ(pwm_state().enabled, 1);
}

// The module stays loaded while a file of a removed binding is open.
TEST_F(PwmdevTest, RemovedBindingsFileStillHoldsTheModule)
{
    int f = bind_and_open();
    ASSERT_EQ(fk_unbind(0), 0);
    EXPECT_EQ(fk_module_unload(), -EBUSY);
    EXPECT_EQ(fk_close(f), 0);
    open_files_.clear();
}

// Commands from four threads while the node is removed: each sees its
// commands work, then ENODEV from the removal on, never anything else. The
// fake flags an apply on a PWM already given back; under ASan a touch of a
// freed record fails the run.
TEST_F(PwmdevTest, CommandsRacingRemoval)
{
    for (int round = 0; round < 20; round++) {
        SCOPED_TRACE(round);
        if (round)
            next_row();
        int files[4] = {bind_and_open({1000000, 500000, 0, 0}), open_node(), open_node(), open_node()};
        std::atomic<bool> go{false};
        int wrong[4] = {};
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; t++)
            threads.emplace_back([t, &files, &go, &wrong] {
                while (!go.load())
                    std::this_thread::yield();
                // Until the removal shows, and a few commands after; the cap
                // only ends a run whose removal never came.
                int after = 0;
                for (long i = 0; after < 50 && i < 10000000; i++) {
                    long ret = each_command(files[t], kCommands[(i + t) % 5]);
                    if (ret == -ENODEV)
                        after++;
                    else if (after || (ret != 0 && ret != -EBUSY))
                        wrong[t]++;
                }
                if (after < 50)
                    wrong[t]++;
            });
        go = true;
        std::this_thread::yield();
        EXPECT_EQ(fk_unbind(0), 0);
        for (auto &th : threads)
            th.join();
        for (int t = 0; t < 4; t++)
            EXPECT_EQ(wrong[t], 0) << "thread " << t;
        EXPECT_EQ(misuse(), std::vector<std::string>{});
    }
}

} // namespace
