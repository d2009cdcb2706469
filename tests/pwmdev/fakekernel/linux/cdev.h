/* Fake kernel: character devices bound to a range of device numbers. */
#ifndef FK_LINUX_CDEV_H
#define FK_LINUX_CDEV_H

#include <linux/fs.h>

/* Only the reference count: an open file holds one on its cdev until after
 * the driver's release has run, as the kernel's file-put path does. */
struct kobject {
	int fk_refs;
};

void kobject_put(struct kobject *kobj);

struct cdev {
	struct kobject kobj;
	struct module *owner;
	const struct file_operations *ops;
	dev_t dev;
	unsigned int count;
	bool fk_added;
	bool fk_dynamic; /* from cdev_alloc: freed with its last reference */
};

struct cdev *cdev_alloc(void);
void cdev_init(struct cdev *cdev, const struct file_operations *fops);
int cdev_add(struct cdev *cdev, dev_t dev, unsigned int count);
void cdev_del(struct cdev *cdev);

#endif
