/* Fake kernel: container_of and the basic headers kernel.h brings in. */
#ifndef FK_LINUX_KERNEL_H
#define FK_LINUX_KERNEL_H

#include <linux/types.h>
#include <linux/errno.h>

#define container_of(ptr, type, member) \
	((type *)((char *)(ptr) - offsetof(type, member)))

#endif
