/* Fake kernel: the error numbers the driver and the fakes use (Linux values). */
#ifndef FK_LINUX_ERRNO_H
#define FK_LINUX_ERRNO_H

#define EPERM   1
#define ENOENT  2
#define EIO     5
#define ENXIO   6
#define EBADF   9
#define ENOMEM  12
#define EFAULT  14
#define EBUSY   16
#define EEXIST  17
#define ENODEV  19
#define EINVAL  22
#define ENOTTY  25
/* Kernel-internal: the driver core retries the probe later. */
#define EPROBE_DEFER 517

#endif
