/* Fake kernel: the version the harness pretends to be, set by the build. */
#ifndef FK_LINUX_VERSION_H
#define FK_LINUX_VERSION_H

#define KERNEL_VERSION(a, b, c) (((a) << 16) + ((b) << 8) + ((c) > 255 ? 255 : (c)))

#ifndef FK_LINUX_VERSION_CODE
#error "define FK_LINUX_VERSION_CODE to the kernel version to pretend"
#endif
#define LINUX_VERSION_CODE FK_LINUX_VERSION_CODE

#endif
