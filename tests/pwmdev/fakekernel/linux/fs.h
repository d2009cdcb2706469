/* Fake kernel: files, inodes, file operations and character-device regions. */
#ifndef FK_LINUX_FS_H
#define FK_LINUX_FS_H

#include <linux/types.h>
#include <linux/kdev_t.h>

/* Carries calls into a driver through a table of function pointers. Open gets the inode and the
   file; later calls get the same file, so state put in private_data at open can be found again
   until release. */
struct module;
struct cdev;
struct file;

struct inode {
	dev_t i_rdev;
	struct cdev *i_cdev;
};

/* Operations a driver leaves out are NULL, so callers must test a pointer before using it. */
struct file_operations {
	struct module *owner;
	loff_t (*llseek)(struct file *, loff_t, int);
	ssize_t (*read)(struct file *, char __user *, size_t, loff_t *);
	ssize_t (*write)(struct file *, const char __user *, size_t, loff_t *);
	long (*unlocked_ioctl)(struct file *, unsigned int, unsigned long);
	long (*compat_ioctl)(struct file *, unsigned int, unsigned long);
	int (*open)(struct inode *, struct file *);
	int (*release)(struct inode *, struct file *);
};

struct file {
	const struct file_operations *f_op;
	void *private_data;
};

int alloc_chrdev_region(dev_t *dev, unsigned int baseminor, unsigned int count, const char *name);
void unregister_chrdev_region(dev_t from, unsigned int count);

#endif
