/*
 * Fake kernel: user copies. Both return the number of bytes not copied; a
 * short copy from the user zero-fills the rest of the destination.
 */
#ifndef FK_LINUX_UACCESS_H
#define FK_LINUX_UACCESS_H

#include <linux/types.h>

unsigned long copy_from_user(void *to, const void __user *from, unsigned long n);
unsigned long copy_to_user(void __user *to, const void *from, unsigned long n);

#endif
