/* Fake kernel: ioctl numbers are direction(2) | size(14) | type(8) | number(8), high to low. */
#ifndef FK_LINUX_IOCTL_H
#define FK_LINUX_IOCTL_H

#define _IOC_NONE  0U
#define _IOC_WRITE 1U
#define _IOC_READ  2U

#define _IOC(dir, type, nr, size) \
	((unsigned int)(((dir) << 30) | ((unsigned int)(size) << 16) | ((type) << 8) | (nr)))

#define _IO(type, nr)        _IOC(_IOC_NONE, (type), (nr), 0)
#define _IOW(type, nr, arg)  _IOC(_IOC_WRITE, (type), (nr), sizeof(arg))
#define _IOR(type, nr, arg)  _IOC(_IOC_READ, (type), (nr), sizeof(arg))

#endif
