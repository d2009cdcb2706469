/* Fake kernel: platform devices and drivers matched through the device tree. */
#ifndef FK_LINUX_PLATFORM_DEVICE_H
#define FK_LINUX_PLATFORM_DEVICE_H

#include <linux/device.h>
#include <linux/mod_devicetable.h>
#include <linux/module.h>
#include <linux/version.h>

/* Declares the platform bus side of the fake kernel: a driver registers its callbacks and match
   table, and finds its per-device data again through the embedded struct device. The return type
   of remove follows the pretended kernel version, int below 6.11 and void from there on, so a
   driver's callback must switch at the same point. */
struct platform_device {
	const char *name;
	int id;
	struct device dev;
	const char *fk_compatible; /* of the device-tree node */
};

struct device_driver {
	const char *name;
	struct module *owner;
	const struct of_device_id *of_match_table;
	bool suppress_bind_attrs;
};

struct platform_driver {
	int (*probe)(struct platform_device *pdev);
#if LINUX_VERSION_CODE < KERNEL_VERSION(6, 11, 0)
	int (*remove)(struct platform_device *pdev);
#else
	void (*remove)(struct platform_device *pdev);
#endif
	struct device_driver driver;
};

int platform_driver_register(struct platform_driver *drv);
void platform_driver_unregister(struct platform_driver *drv);

void platform_set_drvdata(struct platform_device *pdev, void *data);

static inline void *platform_get_drvdata(const struct platform_device *pdev)
{
	return dev_get_drvdata(&pdev->dev);
}

/* The argument is pasted into function names, so it must be a plain identifier, and module_init
   defines a global of fixed name, so a module can use this once. */
#define module_platform_driver(drv)					\
	static int __init drv##_fk_init(void)				\
	{								\
		return platform_driver_register(&(drv));		\
	}								\
	static void __exit drv##_fk_exit(void)				\
	{								\
		platform_driver_unregister(&(drv));			\
	}								\
	module_init(drv##_fk_init);					\
	module_exit(drv##_fk_exit)

#endif
