// Binding and unbinding the driver: identity, the order of probe's steps,
// their unwinding on failure and the undo at remove.
#include "pwmdev_fixture.h"

#include <cerrno>

namespace {

using Log = std::vector<std::string>;

// A successful probe of the first node, as the fake kernel logs it.
const Log kProbeLog = {
    "kmalloc(zeroed)",
    "devm_pwm_get(NULL)",
    "mutex_init(&dev->lock)",
    "alloc_chrdev_region(0, 1, pwm_ioctl)",
    "cdev_alloc",
    "cdev_add(owner=THIS_MODULE, fops owner=THIS_MODULE open release unlocked_ioctl, 254:0, 1)",
    "class_create(pwm_ioctl)",
    "device_create(pwm_ioctl, NULL, 254:0, NULL, pwm_ctrl)",
    "platform_set_drvdata(record)",
    "dev_info: PWM ioctl driver probed\n",
};

// Compares the fake kernel's whole call log with an expected list when a node is bound, when probe
// fails partway and when the node is unbound. The list of a full probe is the base: first cuts it
// at the failing step and concat adds the cleanup that must follow. Both the calls and their order
// are thus fixed, and a new step in probe changes several lists at once. Tests clear the log right
// before the action they measure if earlier calls have filled it.
Log concat(Log a, const Log &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The failing call is logged too, so n counts it: a failure in cdev_alloc, the fifth step, needs
// first(5). n must not exceed the length of kProbeLog.
Log first(size_t n)
{
    return Log(kProbeLog.begin(), kProbeLog.begin() + n);
}

TEST_F(PwmdevTest, ModuleIdentity)
{
    fk_driver_info info;
    fk_read_driver_info(&info);
    EXPECT_STREQ(info.name, "pwm-ioctl");
    EXPECT_EQ(info.of_entries, 1);
    EXPECT_STREQ(info.of_compatible, "vendor,pwm-ioctl");
    EXPECT_TRUE(info.of_table_exported);
    EXPECT_TRUE(info.suppress_bind_attrs);
    EXPECT_STREQ(info.license, "GPL");
    EXPECT_STREQ(info.description, "PWM ioctl control driver");
}

// One string extends the real compatible and the other is a prefix of it, so only a comparison of
// the whole string rejects both. The empty log shows that probe was not entered, since its first
// step already logs an allocation.
TEST_F(PwmdevTest, OtherCompatibleIsNotProbed)
{
    EXPECT_EQ(fk_add_node(0, "vendor,pwm-ioctl2"), -ENODEV);
    EXPECT_EQ(fk_add_node(1, "vendor,pwm"), -ENODEV);
    EXPECT_EQ(call_log(), Log{});
}

TEST_F(PwmdevTest, ProbeStepsInOrder)
{
    ASSERT_EQ(fk_add_node(0, kCompatible), 0);
    EXPECT_EQ(call_log(), kProbeLog);
    fk_live live = live_objects();
    EXPECT_EQ(live.memory, 2); // the record and the cdev
    EXPECT_EQ(live.pwms, 1);
    EXPECT_EQ(live.regions, 1);
    EXPECT_EQ(live.cdevs, 1);
    EXPECT_EQ(live.classes, 1);
    EXPECT_EQ(live.devices, 1);
}

TEST_F(PwmdevTest, ProbeFailureUnwindsInReverse)
{
    // The record is freed by probe itself, while the managed PWM goes back only after probe has
    // returned its error. Failures from alloc_chrdev_region on therefore end with these two lines
    // in this order; when getting the PWM fails there is nothing to release and only kfree
    // appears.
    const Log release = {"kfree", "devm release: pwm"};
    const struct {
        const char *call;
        // 0 stands for a null pointer, the way kmalloc and cdev_alloc report failure; the other
        // calls fail with a negative error code. A plain failure to get the PWM, here -ENODEV, is
        // logged and turned into -ENXIO, but a deferral passes through unchanged and without a
        // message.
        long injected;
        int expected;
        Log log;
    } rows[] = {
        {"kmalloc", 0, -ENOMEM, first(1)},
        {"devm_pwm_get", -ENODEV, -ENXIO, concat(first(2), {"dev_err: Failed to get PWM\n", "kfree"})},
        // A PWM controller that is not bound yet: the core must be able to retry.
        {"devm_pwm_get", -FK_EPROBE_DEFER, -FK_EPROBE_DEFER, concat(first(2), {"kfree"})},
        {"alloc_chrdev_region", -EBUSY, -EBUSY, concat(first(4), release)},
        {"cdev_alloc", 0, -ENOMEM, concat(first(5), concat({"unregister_chrdev_region(254:0, 1)"}, release))},
        {"cdev_add", -ENOMEM, -ENOMEM,
         concat(first(6), concat({"cdev released", "unregister_chrdev_region(254:0, 1)"}, release))},
        {"class_create", -ENOMEM, -ENOMEM,
         concat(first(7),
                concat({"cdev_del(254:0)", "cdev released", "unregister_chrdev_region(254:0, 1)"}, release))},
        {"device_create", -ENOMEM, -ENOMEM,
         concat(first(8), concat({"class_destroy(pwm_ioctl)", "cdev_del(254:0)", "cdev released",
                                  "unregister_chrdev_region(254:0, 1)"},
                                 release))},
    };
    // The rows share one kernel without next_row, so each also relies on the one before having
    // cleaned up: the device number is 254:0 again every time.
    for (const auto &row : rows) {
        SCOPED_TRACE(std::string(row.call) + " fails with " + std::to_string(row.injected));
        fk_log_clear();
        fk_inject(row.call, row.injected);
        EXPECT_EQ(fk_add_node(0, kCompatible), row.expected);
        EXPECT_EQ(call_log(), row.log);
        fk_live live = live_objects();
        EXPECT_TRUE(nothing_alive(live)) << describe(live);
        EXPECT_EQ(fk_open("pwm_ctrl"), -ENOENT);
    }
}

TEST_F(PwmdevTest, DeferredProbeBindsOnRetry)
{
    // The injection is used up by the first probe, so the second attempt succeeds without it being
    // lifted.
    fk_inject("devm_pwm_get", -FK_EPROBE_DEFER);
    EXPECT_EQ(fk_add_node(0, kCompatible), -FK_EPROBE_DEFER);
    EXPECT_EQ(fk_add_node(0, kCompatible), 0);
    open_node();
}

TEST_F(PwmdevTest, SecondNodeCollidesOnTheClassName)
{
    ASSERT_EQ(fk_add_node(0, kCompatible), 0);
    fk_log_clear();
    // The second node gets as far as its own device number, 253:0, and fails at the class because
    // the name is taken. No class_destroy follows in the log, since the class of that name belongs
    // to the first node.
    EXPECT_EQ(fk_add_node(1, kCompatible), -EEXIST);
    const Log expected = {
        "kmalloc(zeroed)",
        "devm_pwm_get(NULL)",
        "mutex_init(&dev->lock)",
        "alloc_chrdev_region(0, 1, pwm_ioctl)",
        "cdev_alloc",
        "cdev_add(owner=THIS_MODULE, fops owner=THIS_MODULE open release unlocked_ioctl, 253:0, 1)",
        "class_create(pwm_ioctl)",
        "cdev_del(253:0)",
        "cdev released",
        "unregister_chrdev_region(253:0, 1)",
        "kfree",
        "devm release: pwm",
    };
    EXPECT_EQ(call_log(), expected);
    // The first binding is untouched.
    fk_live live = live_objects();
    EXPECT_EQ(live.memory, 2);
    EXPECT_EQ(live.regions, 1);
    EXPECT_EQ(live.classes, 1);
    // A working command shows more than the counts do: the first node's device can still be opened
    // and its record used.
    int f = open_node();
    pwm_ioctl_state st;
    EXPECT_EQ(fk_ioctl(f, PWM_IOCTL_GET_STATE, reinterpret_cast<unsigned long>(&st)), 0);
}

TEST_F(PwmdevTest, RemoveUndoesProbe)
{
    ASSERT_EQ(fk_add_node(0, kCompatible), 0);
    fk_log_clear();
    // No file is open, so the record and the cdev are freed during the unbind itself. The steps
    // run in the reverse of probe, with the managed PWM released last, after the driver's remove
    // is done.
    EXPECT_EQ(fk_unbind(0), 0);
    const Log expected = {
        "device_destroy(pwm_ioctl, 254:0)",
        "class_destroy(pwm_ioctl)",
        "cdev_del(254:0)",
        "cdev released",
        "unregister_chrdev_region(254:0, 1)",
        "kfree",
        "devm release: pwm",
    };
    EXPECT_EQ(call_log(), expected);
    fk_live live = live_objects();
    EXPECT_TRUE(nothing_alive(live)) << describe(live);
    EXPECT_EQ(fk_open("pwm_ctrl"), -ENOENT);

    // Everything with a fixed name was given back: the node binds again.
    EXPECT_EQ(fk_add_node(0, kCompatible), 0);
    open_node();
}

TEST_F(PwmdevTest, OpenFileKeepsTheModuleLoaded)
{
    int f = bind_and_open();
    EXPECT_EQ(fk_module_unload(), -EBUSY);
    EXPECT_EQ(fk_close(f), 0);
    // The file is already closed, so it must leave the list before TearDown goes through it.
    open_files_.clear();
    EXPECT_EQ(fk_module_unload(), 0);
    EXPECT_EQ(fk_open("pwm_ctrl"), -ENOENT);
    // TearDown unloads the module itself and expects success, so the test has to leave it loaded.
    EXPECT_EQ(fk_module_load(), 0);
}

} // namespace
