/* Fake kernel: allocation flags; only zeroing changes what the fakes do. */
#ifndef FK_LINUX_GFP_H
#define FK_LINUX_GFP_H

#include <linux/types.h>

#define GFP_KERNEL 0x0cc0u
#define __GFP_ZERO 0x8000u

#endif
