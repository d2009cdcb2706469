/* Fake kernel: fixed-width types, dev_t and bool as the kernel spells them. */
#ifndef FK_LINUX_TYPES_H
#define FK_LINUX_TYPES_H

#include <stddef.h>

typedef signed char __s8;
typedef unsigned char __u8;
typedef short __s16;
typedef unsigned short __u16;
typedef int __s32;
typedef unsigned int __u32;
typedef long long __s64;
typedef unsigned long long __u64;

typedef __s8 s8;
typedef __u8 u8;
typedef __s16 s16;
typedef __u16 u16;
typedef __s32 s32;
typedef __u32 u32;
typedef __s64 s64;
typedef __u64 u64;

typedef u32 dev_t;
typedef unsigned int gfp_t;
typedef long ssize_t;
typedef long long loff_t;

typedef _Bool bool;
enum { false = 0, true = 1 };

/* Only the checker gives user pointers an address space. */
#define __user

#endif
