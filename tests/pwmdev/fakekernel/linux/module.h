/*
 * Fake kernel: the module's identity lands in globals the fakes read back
 * (licence, description, the exported device table, init and exit).
 */
#ifndef FK_LINUX_MODULE_H
#define FK_LINUX_MODULE_H

#include <linux/types.h>

struct module {
	const char *name;
};

extern struct module fk_this_module;
#define THIS_MODULE (&fk_this_module)

#define __init
#define __exit

#define module_init(fn) int (*const fk_module_init)(void) = fn
#define module_exit(fn) void (*const fk_module_exit)(void) = fn

#define MODULE_LICENSE(text) const char fk_module_license[] = text
#define MODULE_DESCRIPTION(text) const char fk_module_description[] = text
#define MODULE_DEVICE_TABLE(type, table) const void *const fk_module_##type##_table = table

#endif
