/* Fake kernel: devices, classes, managed allocation and device messages. */
#ifndef FK_LINUX_DEVICE_H
#define FK_LINUX_DEVICE_H

#include <linux/err.h>
#include <linux/gfp.h>
#include <linux/kdev_t.h>
#include <linux/types.h>
#include <linux/version.h>

/* Ties a driver's private data and its managed resources to a struct device. One struct serves
   both platform devices and class devices, told apart by fk_index. Allocations hang on the
   fk_devres list and go when the device is unbound, while driver_data is only a pointer that
   dev_get_drvdata reads back. The class and device calls change shape at 6.4, so a driver is
   compiled against the signatures of the version being tested. */
struct module;
struct fk_devres;

struct device {
	void *driver_data;
	struct fk_devres *fk_devres; /* managed resources, newest first */
	int fk_index;                /* platform device slot, or -1 for a class device */
	dev_t devt;
	struct class *fk_class;
	char fk_name[32];
};

struct class {
	const char *name;
	struct module *owner;
};

/* Memory that lives until the device is unbound or its probe fails. */
void *devm_kmalloc(struct device *dev, size_t size, gfp_t gfp);

/* Zeroing is just a flag added to gfp, so both forms share one allocation path and one injected
   failure name. */
static inline void *devm_kzalloc(struct device *dev, size_t size, gfp_t gfp)
{
	return devm_kmalloc(dev, size, gfp | __GFP_ZERO);
}

static inline void *dev_get_drvdata(const struct device *dev)
{
	return dev->driver_data;
}

#if LINUX_VERSION_CODE < KERNEL_VERSION(6, 4, 0)
struct class *class_create(struct module *owner, const char *name);
void class_destroy(struct class *cls);
struct device *device_create(struct class *cls, struct device *parent, dev_t devt,
			     void *drvdata, const char *fmt, ...)
	__attribute__((format(printf, 5, 6)));
void device_destroy(struct class *cls, dev_t devt);
#else
struct class *class_create(const char *name);
void class_destroy(const struct class *cls);
struct device *device_create(const struct class *cls, struct device *parent, dev_t devt,
			     void *drvdata, const char *fmt, ...)
	__attribute__((format(printf, 5, 6)));
void device_destroy(const struct class *cls, dev_t devt);
#endif

void fk_dev_printk(const char *level, const struct device *dev, const char *fmt, ...)
	__attribute__((format(printf, 3, 4)));
#define dev_err(dev, fmt, ...) fk_dev_printk("dev_err", (dev), fmt, ##__VA_ARGS__)
#define dev_info(dev, fmt, ...) fk_dev_printk("dev_info", (dev), fmt, ##__VA_ARGS__)

#endif
