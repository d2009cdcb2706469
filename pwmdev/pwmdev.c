// SPDX-License-Identifier: GPL-2.0
/*
 * Exposes the PWM output of one device-tree node as /dev/pwm_ctrl, driven
 * through the ioctl commands of pwm_ioctl.h.
 *
 * One source for the device's 4.9 kernel and newer trees: keep it gnu89
 * (no declarations after statements) and guard API changes by version.
 */
#include <linux/cdev.h>
#include <linux/device.h>
#include <linux/err.h>
#include <linux/fs.h>
#include <linux/kernel.h>
#include <linux/kref.h>
#include <linux/mod_devicetable.h>
#include <linux/module.h>
#include <linux/mutex.h>
#include <linux/platform_device.h>
#include <linux/pwm.h>
#include <linux/slab.h>
#include <linux/uaccess.h>
#include <linux/version.h>

#include "pwm_ioctl.h"

/*
 * A file opened before the driver is removed (an unbound PWM controller, a
 * removed overlay) keeps its record: the binding holds one reference and each
 * open file one, and the last of them frees it. The cdev is allocated on its
 * own because the kernel drops an open file's reference on it only after our
 * release has run.
 */
struct pwm_ioctl_dev {
	struct cdev *cdev;
	struct class *class;
	struct device *device;
	struct pwm_device *pwm;
	struct mutex lock; /* serialises each read-modify-apply of the PWM state, and removal */
	bool removed;      /* under lock: the PWM is no longer ours, every ioctl gives -ENODEV */
	struct kref refs;
	struct pwm_ioctl_dev *next; /* among the bound records */
};

/* Open finds its record here, so it never reaches one already released. */
static DEFINE_MUTEX(pwm_ioctl_records_lock);
static struct pwm_ioctl_dev *pwm_ioctl_records;

static void pwm_ioctl_free(struct kref *refs)
{
	kfree(container_of(refs, struct pwm_ioctl_dev, refs));
}

static void pwm_ioctl_link(struct pwm_ioctl_dev *dev)
{
	mutex_lock(&pwm_ioctl_records_lock);
	dev->next = pwm_ioctl_records;
	pwm_ioctl_records = dev;
	mutex_unlock(&pwm_ioctl_records_lock);
}

/* The first step of ending a binding: no open finds dev any more, a running
 * ioctl finishes before the PWM can be given back, later ones fail. The
 * binding's reference is dropped last. */
static void pwm_ioctl_retire(struct pwm_ioctl_dev *dev)
{
	struct pwm_ioctl_dev **p;

	mutex_lock(&pwm_ioctl_records_lock);
	for (p = &pwm_ioctl_records; *p; p = &(*p)->next) {
		if (*p == dev) {
			*p = dev->next;
			break;
		}
	}
	mutex_unlock(&pwm_ioctl_records_lock);

	mutex_lock(&dev->lock);
	dev->removed = true;
	mutex_unlock(&dev->lock);
}

static int pwm_ioctl_apply(struct pwm_device *pwm, struct pwm_state *state)
{
#if LINUX_VERSION_CODE < KERNEL_VERSION(6, 8, 0)
	return pwm_apply_state(pwm, state);
#else
	return pwm_apply_might_sleep(pwm, state);
#endif
}

static int pwm_ioctl_open(struct inode *inode, struct file *file)
{
	struct pwm_ioctl_dev *dev;

	mutex_lock(&pwm_ioctl_records_lock);
	for (dev = pwm_ioctl_records; dev && dev->cdev != inode->i_cdev; dev = dev->next)
		;
	if (dev)
		kref_get(&dev->refs);
	mutex_unlock(&pwm_ioctl_records_lock);
	if (!dev)
		return -ENODEV;
	file->private_data = dev;
	return 0;
}

static int pwm_ioctl_release(struct inode *inode, struct file *file)
{
	struct pwm_ioctl_dev *dev = file->private_data;

	kref_put(&dev->refs, pwm_ioctl_free);
	return 0;
}

static long pwm_ioctl_set_config(struct pwm_device *pwm, struct pwm_state *state,
				 void __user *argp)
{
	struct pwm_ioctl_config cfg;

	if (copy_from_user(&cfg, argp, sizeof(cfg)))
		return -EFAULT;
	if (!pwm || cfg.duty_ns < 0 || cfg.period_ns < 0)
		return -EINVAL;
	/* Both are non-negative here, so the u32 casts keep their values. */
	if (state->duty_cycle == (u32)cfg.duty_ns && state->period == (u32)cfg.period_ns)
		return 0;
	state->duty_cycle = (u32)cfg.duty_ns;
	state->period = (u32)cfg.period_ns;
	return pwm_ioctl_apply(pwm, state);
}

static long pwm_ioctl_set_polarity(struct pwm_device *pwm, struct pwm_state *state,
				   void __user *argp)
{
	__s32 value;
	enum pwm_polarity polarity;

	if (copy_from_user(&value, argp, sizeof(value)))
		return -EFAULT;
	if (!pwm)
		return -EINVAL;
	polarity = value ? PWM_POLARITY_INVERSED : PWM_POLARITY_NORMAL;
	if (polarity == state->polarity)
		return 0;
	/* Flipping a running output would glitch it. */
	if (state->enabled)
		return -EBUSY;
	state->polarity = polarity;
	return pwm_ioctl_apply(pwm, state);
}

static long pwm_ioctl_get_state(struct pwm_device *pwm, const struct pwm_state *state,
				void __user *argp)
{
	struct pwm_ioctl_state out;

	if (!pwm)
		return -EINVAL;
	/* Newer kernels keep u64 times; the record carries 32 bits. */
	out.duty_ns = (u32)state->duty_cycle;
	out.period_ns = (u32)state->period;
	out.enabled = state->enabled ? 1 : 0;
	out.inversed = state->polarity == PWM_POLARITY_INVERSED ? 1 : 0;
	if (copy_to_user(argp, &out, sizeof(out)))
		return -EFAULT;
	return 0;
}

/* One command on a bound record, its lock held. */
static long pwm_ioctl_command(struct pwm_device *pwm, unsigned int cmd, void __user *argp)
{
	struct pwm_state state = { 0 };
	long ret;

	if (pwm)
		pwm_get_state(pwm, &state);

	switch (cmd) {
	case PWM_IOCTL_SET_CONFIG:
		ret = pwm_ioctl_set_config(pwm, &state, argp);
		break;
	case PWM_IOCTL_ENABLE:
		if (!pwm) {
			ret = -EINVAL;
		} else if (state.enabled) {
			ret = 0;
		} else {
			state.enabled = true;
			ret = pwm_ioctl_apply(pwm, &state);
		}
		break;
	case PWM_IOCTL_DISABLE:
		/* Switching off is best effort: the caller cannot act on a failure. */
		if (pwm && state.enabled) {
			state.enabled = false;
			pwm_ioctl_apply(pwm, &state);
		}
		ret = 0;
		break;
	case PWM_IOCTL_SET_POLARITY:
		ret = pwm_ioctl_set_polarity(pwm, &state, argp);
		break;
	case PWM_IOCTL_GET_STATE:
		ret = pwm_ioctl_get_state(pwm, &state, argp);
		break;
	default:
		ret = -ENOTTY;
		break;
	}
	return ret;
}

static long pwm_ioctl_unlocked_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	struct pwm_ioctl_dev *dev = file->private_data;
	long ret;

	mutex_lock(&dev->lock);
	ret = dev->removed ? -ENODEV : pwm_ioctl_command(dev->pwm, cmd, (void __user *)arg);
	mutex_unlock(&dev->lock);
	return ret;
}

static const struct file_operations pwm_ioctl_fops = {
	.owner = THIS_MODULE,
	.open = pwm_ioctl_open,
	.release = pwm_ioctl_release,
	.unlocked_ioctl = pwm_ioctl_unlocked_ioctl,
};

static int pwm_ioctl_probe(struct platform_device *pdev)
{
	struct pwm_ioctl_dev *dev;
	dev_t devt;
	int ret;

	dev = kzalloc(sizeof(*dev), GFP_KERNEL);
	if (!dev)
		return -ENOMEM;

	dev->pwm = devm_pwm_get(&pdev->dev, NULL);
	if (IS_ERR(dev->pwm)) {
		ret = PTR_ERR(dev->pwm);
		/* The PWM controller may simply not be bound yet: let the core retry. */
		if (ret != -EPROBE_DEFER) {
			dev_err(&pdev->dev, "Failed to get PWM\n");
			ret = -ENXIO;
		}
		goto err_free;
	}

	mutex_init(&dev->lock);
	kref_init(&dev->refs);

	ret = alloc_chrdev_region(&devt, 0, 1, "pwm_ioctl");
	if (ret)
		goto err_free;

	dev->cdev = cdev_alloc();
	if (!dev->cdev) {
		ret = -ENOMEM;
		goto err_region;
	}
	dev->cdev->ops = &pwm_ioctl_fops;
	dev->cdev->owner = THIS_MODULE;
	/* The cdev is live once added: open must find the record by then. */
	pwm_ioctl_link(dev);
	ret = cdev_add(dev->cdev, devt, 1);
	if (ret) {
		kobject_put(&dev->cdev->kobj);
		goto err_linked;
	}

#if LINUX_VERSION_CODE < KERNEL_VERSION(6, 4, 0)
	dev->class = class_create(THIS_MODULE, "pwm_ioctl");
#else
	dev->class = class_create("pwm_ioctl");
#endif
	if (IS_ERR(dev->class)) {
		ret = PTR_ERR(dev->class);
		goto err_cdev;
	}

	dev->device = device_create(dev->class, NULL, devt, NULL, "pwm_ctrl");
	if (IS_ERR(dev->device)) {
		ret = PTR_ERR(dev->device);
		goto err_class;
	}

	platform_set_drvdata(pdev, dev);
	dev_info(&pdev->dev, "PWM ioctl driver probed\n");
	return 0;

err_class:
	class_destroy(dev->class);
err_cdev:
	cdev_del(dev->cdev);
err_linked:
	pwm_ioctl_retire(dev);
	unregister_chrdev_region(devt, 1);
	kref_put(&dev->refs, pwm_ioctl_free);
	return ret;
err_region:
	unregister_chrdev_region(devt, 1);
err_free:
	kfree(dev);
	return ret;
}

static void pwm_ioctl_unbind(struct platform_device *pdev)
{
	struct pwm_ioctl_dev *dev = platform_get_drvdata(pdev);
	dev_t devt = dev->cdev->dev;

	pwm_ioctl_retire(dev);
	device_destroy(dev->class, devt);
	class_destroy(dev->class);
	cdev_del(dev->cdev);
	unregister_chrdev_region(devt, 1);
	kref_put(&dev->refs, pwm_ioctl_free);
}

#if LINUX_VERSION_CODE < KERNEL_VERSION(6, 11, 0)
static int pwm_ioctl_remove(struct platform_device *pdev)
{
	pwm_ioctl_unbind(pdev);
	return 0;
}
#else
static void pwm_ioctl_remove(struct platform_device *pdev)
{
	pwm_ioctl_unbind(pdev);
}
#endif

static const struct of_device_id pwm_ioctl_of_match[] = {
	{ .compatible = "vendor,pwm-ioctl" },
	{ }
};
MODULE_DEVICE_TABLE(of, pwm_ioctl_of_match);

static struct platform_driver pwm_ioctl_driver = {
	.probe = pwm_ioctl_probe,
	.remove = pwm_ioctl_remove,
	.driver = {
		.name = "pwm-ioctl",
		.of_match_table = pwm_ioctl_of_match,
		/*
		 * No unbinding through sysfs: a program holding /dev/pwm_ctrl
		 * would lose control of the output it set.
		 */
		.suppress_bind_attrs = true,
	},
};
module_platform_driver(pwm_ioctl_driver);

MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("PWM ioctl control driver");
