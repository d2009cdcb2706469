/*
 * What the tests see of the fake kernel: load the module, add device-tree
 * nodes, open the device node, issue ioctls, inject failures and read back
 * the call log. No kernel type crosses this header (the driver's record has
 * a field named `class`, which C++ cannot include).
 */
#ifndef FK_FAKE_CONTROL_H
#define FK_FAKE_CONTROL_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#define FK_EPROBE_DEFER 517
#define FK_MAX_NODES 4

unsigned int fk_linux_version_code(void);

/* Forgets every node, file, log line and injection; the module is unloaded. */
void fk_reset(void);

/* Runs the module's init or exit. Unload refuses with -EBUSY while a file is open. */
int fk_module_load(void);
int fk_module_unload(void);

/*
 * Adds a device-tree node in slot `node` (0..FK_MAX_NODES-1). When the
 * registered driver matches `compatible` it is probed and its result returned;
 * -ENODEV when nothing matches. The node gets PWM number `node`.
 */
int fk_add_node(int node, const char *compatible);
/* Unbinds a bound node: remove, then its managed resources. Returns remove's result. */
int fk_unbind(int node);

/* Opens /dev/<name>; returns a handle >= 0 or a negative error. */
int fk_open(const char *name);
long fk_ioctl(int file, unsigned int cmd, unsigned long arg);
int fk_close(int file);

/*
 * The next call of `call` fails: "devm_kmalloc" returns NULL; "devm_pwm_get",
 * "class_create" and "device_create" return ERR_PTR(result), or NULL when
 * result is 0; "alloc_chrdev_region", "cdev_add" and "pwm_apply" return result.
 */
void fk_inject(const char *call, long result);

/* User copies fault after `bytes` bytes; negative: never. */
void fk_user_fault_after(long bytes);

struct fk_pwm_view {
	unsigned long long period;
	unsigned long long duty_cycle;
	int inversed;
	int enabled;
};
/* The PWM's own state, as the hardware holds it. */
void fk_pwm_set(int pwm, const struct fk_pwm_view *state);
void fk_pwm_get(int pwm, struct fk_pwm_view *state);
/* Successful and failed applies since the last reset. */
long fk_apply_calls(void);
/* Applies made without the calling thread holding a lock of this name are misuse. */
void fk_apply_requires_lock(const char *name);

struct fk_live {
	int memory;
	int pwms;
	int regions;
	int cdevs;
	int classes;
	int devices;
	int files;
};
void fk_live_objects(struct fk_live *live);

struct fk_driver_info {
	const char *name;
	int suppress_bind_attrs;
	int of_entries;
	const char *of_compatible; /* of the first entry */
	int of_table_exported;     /* the module's device table is the driver's match table */
	const char *license;
	const char *description;
};
/* Needs the module loaded. */
void fk_read_driver_info(struct fk_driver_info *info);

/* Call log: one line per kernel call the driver made, and its messages. */
size_t fk_log_size(void);
const char *fk_log_line(size_t i);
void fk_log_clear(void);
/* Broken API rules, seen by the fakes. */
size_t fk_misuse_size(void);
const char *fk_misuse_line(size_t i);

#ifdef __cplusplus
}
#endif

#endif
