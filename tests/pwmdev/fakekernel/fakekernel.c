/*
 * A fake kernel for one module: enough of the driver core, chrdev, class,
 * managed-resource, PWM, mutex and user-copy machinery to probe, open, drive
 * and unbind a driver in user space. Every call is logged; calls that break
 * the kernel's rules are recorded as misuse; any step can be made to fail.
 */
#include <linux/cdev.h>
#include <linux/device.h>
#include <linux/err.h>
#include <linux/fs.h>
#include <linux/kernel.h>
#include <linux/kref.h>
#include <linux/module.h>
#include <linux/mutex.h>
#include <linux/platform_device.h>
#include <linux/pwm.h>
#include <linux/slab.h>
#include <linux/uaccess.h>
#include <linux/version.h>

#include "fake_control.h"
#include "fakehost.h"

/* What the module defines through module.h. */
extern int (*const fk_module_init)(void);
extern void (*const fk_module_exit)(void);
extern const char fk_module_license[];
extern const char fk_module_description[];
/* Compared by address with the registered driver's match table in fk_read_driver_info, so an equal
   copy of the table would not count as exported. */
extern const void *const fk_module_of_table;

struct module fk_this_module = { "pwmdev" };

enum { MAX_REGIONS = 8, MAX_CDEVS = 8, MAX_CLASSES = 8, MAX_DEVICES = 8, MAX_FILES = 8,
       MAX_INJECTIONS = 8, MAX_ALLOCS = 16, FIRST_DYNAMIC_MAJOR = 254 };

enum res_kind { RES_MEMORY, RES_PWM };

/* One entry in a device's list of managed resources. The kind decides how ptr is read on release:
   a block to free, or a struct pwm_device whose taken flag is cleared. */
struct fk_devres {
	struct fk_devres *next;
	enum res_kind kind;
	void *ptr;
};

/* A platform device slot. The used flag is set by fk_add_node and outlives a failed probe or an
   unbind, so a later driver registration can probe the node again; bound is true only between a
   successful probe and the unbind. */
struct node {
	bool used;
	bool bound;
	struct platform_device pdev;
};

struct region {
	bool live;
	unsigned int major;
	unsigned int baseminor;
	unsigned int count;
};

/* An open file; its index in files[] is the handle that fk_open returns and fk_ioctl and fk_close
   take. */
struct open_file {
	bool used;
	struct file file;
	struct inode inode;
	int refs; /* module references taken at open */
};

/* A pending failure that fires once. A slot is free when call is NULL. */
struct injection {
	const char *call;
	long result;
};

static struct platform_driver *registered;
static bool loaded;
/* Sum of the refs of the open files; fk_module_unload refuses while it is not zero. */
static int module_refs;

static struct node nodes[FK_MAX_NODES];
/* The state in each PWM is not touched when a driver lets go of it, so settings survive an unbind
   and can still be read with fk_pwm_get until fk_reset. */
static struct pwm_device pwms[FK_MAX_NODES];
static bool pwm_taken[FK_MAX_NODES];
static struct region regions[MAX_REGIONS];
static struct cdev *cdevs[MAX_CDEVS];
static struct class *classes[MAX_CLASSES];
static struct device *devices[MAX_DEVICES];
static struct open_file files[MAX_FILES];
/* Counts blocks from devm_kmalloc, kmalloc and cdev_alloc together. The fakes' own bookkeeping,
   such as classes, class devices and devres entries, is left out. */
static int live_memory;
/* Blocks from kmalloc and cdev_alloc, not yet freed; one thread allocates at a time. */
static void *heap_blocks[MAX_ALLOCS];
/* The first kmalloc of the probe running, which should become the driver data. */
static const void *probe_first_block;

static struct injection injections[MAX_INJECTIONS];
/* Bytes that a user copy may move before it faults. A negative value turns faults off, while 0
   makes a copy of one or more bytes fail at once. */
static long user_fault_after = -1;
static const char *apply_lock;
static long apply_calls;
static int applying;

unsigned int fk_linux_version_code(void)
{
	return LINUX_VERSION_CODE;
}

/* ---- failure injection ---- */

void fk_inject(const char *call, long result)
{
	int i;

	for (i = 0; i < MAX_INJECTIONS; i++) {
		if (!injections[i].call) {
			/* The pointer is kept, not the text, so the string must stay valid until the injection
			   fires or fk_reset clears it. */
			injections[i].call = call;
			injections[i].result = result;
			return;
		}
	}
	fk_host_misuse("too many injections");
}

/* Uses up the lowest slot that matches, so a call that should fail twice needs two injections. On
   a miss, result is left unset and must not be read. */
static bool injected(const char *call, long *result)
{
	int i;

	for (i = 0; i < MAX_INJECTIONS; i++) {
		if (fk_host_streq(injections[i].call, call)) {
			*result = injections[i].result;
			injections[i].call = NULL;
			return true;
		}
	}
	return false;
}

/* Lets a test pick either failure form of a call that returns a pointer: -12 becomes ERR_PTR(-12),
   and 0 becomes NULL. */
static void *injected_ptr(long result)
{
	return result ? ERR_PTR(result) : NULL;
}

/* ---- managed resources ---- */

static bool is_node_device(const struct device *dev)
{
	int i;

	for (i = 0; i < FK_MAX_NODES; i++)
		if (nodes[i].used && dev == &nodes[i].pdev.dev)
			return true;
	return false;
}

/* Pushes at the head of the list, which is what gives devres_release_all its newest-first order. */
static void devres_add(struct device *dev, enum res_kind kind, void *ptr)
{
	struct fk_devres *res = fk_host_alloc(sizeof(*res));

	res->kind = kind;
	res->ptr = ptr;
	res->next = dev->fk_devres;
	dev->fk_devres = res;
}

/* Newest first, as the driver core does. */
static void devres_release_all(struct device *dev)
{
	while (dev->fk_devres) {
		struct fk_devres *res = dev->fk_devres;

		/* Unlinked before it is released, because res itself is freed at the end of the pass and
		   its next pointer would be gone. */
		dev->fk_devres = res->next;
		if (res->kind == RES_MEMORY) {
			fk_host_log("devm release: memory");
			fk_host_free(res->ptr);
			live_memory--;
		} else {
			struct pwm_device *pwm = res->ptr;

			fk_host_log("devm release: pwm");
			pwm_taken[pwm->fk_index] = false;
		}
		fk_host_free(res);
	}
}

/* Finds the oldest managed block. The list runs newest first, so the last match wins: after
   allocating A and then B the list is B, A, and the loop ends with A. */
static const void *first_allocation(const struct device *dev)
{
	const struct fk_devres *res;
	const void *first = NULL;

	for (res = dev->fk_devres; res; res = res->next)
		if (res->kind == RES_MEMORY)
			first = res->ptr;
	return first;
}

/* The call is logged before any check, so failed attempts show in the log too. An injected failure
   gives NULL whatever its result value, since this call has no way to return an error code. */
void *devm_kmalloc(struct device *dev, size_t size, gfp_t gfp)
{
	bool zero = (gfp & __GFP_ZERO) != 0;
	long result;
	void *p;

	fk_host_log("devm_kmalloc(%s)", zero ? "zeroed" : "not zeroed");
	if (!is_node_device(dev)) {
		fk_host_misuse("devm_kmalloc on a device that is being neither probed nor bound");
		return NULL;
	}
	if (injected("devm_kmalloc", &result))
		return NULL;
	p = fk_host_alloc(size);
	/* Stale bytes make a missing zero-fill visible. */
	fk_host_fill(p, zero ? 0 : 0xa5, size);
	devres_add(dev, RES_MEMORY, p);
	live_memory++;
	return p;
}

/* ---- heap ---- */

static void *heap_alloc(size_t size, bool zero)
{
	int i;

	for (i = 0; i < MAX_ALLOCS; i++) {
		if (!heap_blocks[i]) {
			heap_blocks[i] = fk_host_alloc(size);
			/* Stale bytes make a missing zero-fill visible. */
			fk_host_fill(heap_blocks[i], zero ? 0 : 0xa5, size);
			live_memory++;
			return heap_blocks[i];
		}
	}
	/* The table size is a limit of the fake, so running out is reported as misuse as well as
	   returned as NULL. */
	fk_host_misuse("more than %d heap blocks", MAX_ALLOCS);
	return NULL;
}

static void heap_free(const void *p)
{
	int i;

	for (i = 0; i < MAX_ALLOCS; i++) {
		/* Free slots hold NULL, so without the test on p a NULL argument would match the first
		   empty slot and lower live_memory for nothing. */
		if (p && heap_blocks[i] == p) {
			fk_host_free(heap_blocks[i]);
			heap_blocks[i] = NULL;
			live_memory--;
			return;
		}
	}
	fk_host_misuse("freeing a block that is not allocated");
}

void *kmalloc(size_t size, gfp_t gfp)
{
	bool zero = (gfp & __GFP_ZERO) != 0;
	long result;
	void *p;

	fk_host_log("kmalloc(%s)", zero ? "zeroed" : "not zeroed");
	if (injected("kmalloc", &result))
		return NULL;
	p = heap_alloc(size, zero);
	/* Only the first block since probe_node cleared the marker is recorded. A cdev from cdev_alloc
	   goes straight to heap_alloc and so never counts as the driver's record. */
	if (!probe_first_block)
		probe_first_block = p;
	return p;
}

void kfree(const void *p)
{
	if (!p)
		return;
	fk_host_log("kfree");
	heap_free(p);
}

/* ---- reference counts ---- */

void kref_init(struct kref *kref)
{
	__atomic_store_n(&kref->refcount, 1, __ATOMIC_SEQ_CST);
}

void kref_get(struct kref *kref)
{
	/* The fetch returns the count before the increment, so a value of 0 or less means that the
	   last reference had already gone. */
	if (__atomic_fetch_add(&kref->refcount, 1, __ATOMIC_SEQ_CST) <= 0)
		fk_host_misuse("kref_get on a released count");
}

/* Returns 1 only to the caller that brings the count to exactly 0, after release has run. With a
   count of 2 the first put returns 0 and the second releases; a third is reported and does not
   release again. */
int kref_put(struct kref *kref, void (*release)(struct kref *kref))
{
	int left = __atomic_sub_fetch(&kref->refcount, 1, __ATOMIC_SEQ_CST);

	if (left < 0)
		fk_host_misuse("kref_put on a released count");
	if (left != 0)
		return 0;
	release(kref);
	return 1;
}

/* ---- platform bus ---- */

static bool driver_matches(const struct platform_driver *drv, const char *compatible)
{
	const struct of_device_id *id;

	if (!drv->driver.of_match_table)
		return false;
	/* The table has no length; an entry with an empty compatible string ends it. */
	for (id = drv->driver.of_match_table; id->compatible[0]; id++)
		if (fk_host_streq(id->compatible, compatible))
			return true;
	return false;
}

/* Runs the driver's probe and settles the result. A failed probe gets no remove call: managed
   resources are released here, and anything else the driver took it must have undone itself. */
static int probe_node(struct node *n)
{
	int ret;

	/* Cleared on both sides of the probe, so that a block from an earlier probe or from a later
	   open is not taken for this probe's record. */
	probe_first_block = NULL;
	ret = registered->probe(&n->pdev);
	probe_first_block = NULL;

	if (ret) {
		devres_release_all(&n->pdev.dev);
		n->pdev.dev.driver_data = NULL;
	} else {
		n->bound = true;
	}
	return ret;
}

/* The driver's remove runs first, while its managed memory and PWM are still there to use. Only
   then are they released, and this happens whatever remove returns. */
static int unbind_node(struct node *n)
{
	int ret = 0;

#if LINUX_VERSION_CODE < KERNEL_VERSION(6, 11, 0)
	/* Kernels before 6.11 have a remove that returns int; from 6.11 on it returns void and ret
	   stays 0. */
	ret = registered->remove(&n->pdev);
#else
	registered->remove(&n->pdev);
#endif
	devres_release_all(&n->pdev.dev);
	n->pdev.dev.driver_data = NULL;
	n->bound = false;
	return ret;
}

/* Nodes added before the driver are probed here. Their probe results are dropped: registration
   still returns 0, and a node that failed simply stays unbound. */
int platform_driver_register(struct platform_driver *drv)
{
	int i;

	if (registered) {
		fk_host_misuse("a second platform driver registered");
		return -EBUSY;
	}
	registered = drv;
	for (i = 0; i < FK_MAX_NODES; i++)
		if (nodes[i].used && !nodes[i].bound && driver_matches(drv, nodes[i].pdev.fk_compatible))
			probe_node(&nodes[i]);
	return 0;
}

void platform_driver_unregister(struct platform_driver *drv)
{
	int i;

	if (drv != registered) {
		fk_host_misuse("unregistering a driver that is not registered");
		return;
	}
	/* Nodes are unbound before registered is cleared, because unbind_node calls remove through it. */
	for (i = 0; i < FK_MAX_NODES; i++)
		if (nodes[i].bound)
			unbind_node(&nodes[i]);
	registered = NULL;
}

void platform_set_drvdata(struct platform_device *pdev, void *data)
{
	/* A driver may keep its record in kmalloc memory or in managed memory. The first kmalloc of
	   the probe is preferred, and the oldest managed block is the fallback; the log then tells
	   whether data is that block. */
	const void *record = probe_first_block ? probe_first_block : first_allocation(&pdev->dev);

	fk_host_log("platform_set_drvdata(%s)", data && data == record ? "record" : "other");
	pdev->dev.driver_data = data;
}

/* Adds a device and probes it at once if the loaded driver matches, returning the probe's result.
   With no matching driver it returns -ENODEV but the node stays, ready for
   platform_driver_register to find. */
int fk_add_node(int node, const char *compatible)
{
	struct node *n;

	/* A bound node is refused because the fill below would wipe its resource list and driver data
	   while the driver still uses them. */
	if (node < 0 || node >= FK_MAX_NODES || nodes[node].bound)
		return -EINVAL;
	n = &nodes[node];
	fk_host_fill(n, 0, sizeof(*n));
	n->used = true;
	n->pdev.name = "pwm-ioctl";
	n->pdev.id = node;
	n->pdev.dev.fk_index = node;
	n->pdev.fk_compatible = compatible;
	if (!registered || !driver_matches(registered, compatible))
		return -ENODEV;
	return probe_node(n);
}

int fk_unbind(int node)
{
	if (node < 0 || node >= FK_MAX_NODES || !nodes[node].bound)
		return -ENODEV;
	return unbind_node(&nodes[node]);
}

/* ---- module ---- */

int fk_module_load(void)
{
	int ret;

	if (loaded)
		return -EEXIST;
	ret = fk_module_init();
	/* A failed init leaves the module unloaded, so its exit function will not be called and
	   loading can be tried again. */
	loaded = ret == 0;
	return ret;
}

int fk_module_unload(void)
{
	if (!loaded)
		return -ENOENT;
	/* Open files block the unload, as their operations point into the module's code. */
	if (module_refs)
		return -EBUSY;
	fk_module_exit();
	loaded = false;
	return 0;
}

/* Licence and description are always filled in; the rest stays zero unless a driver is registered
   at the time of the call. */
void fk_read_driver_info(struct fk_driver_info *info)
{
	const struct of_device_id *id;

	fk_host_fill(info, 0, sizeof(*info));
	info->license = fk_module_license;
	info->description = fk_module_description;
	if (!registered)
		return;
	info->name = registered->driver.name;
	info->suppress_bind_attrs = registered->driver.suppress_bind_attrs;
	info->of_table_exported = fk_module_of_table == registered->driver.of_match_table;
	for (id = registered->driver.of_match_table; id && id->compatible[0]; id++)
		info->of_entries++;
	if (info->of_entries)
		info->of_compatible = registered->driver.of_match_table[0].compatible;
}

/* ---- PWM ---- */

static bool is_taken_pwm(const struct pwm_device *pwm)
{
	/* The range tests come first, so that the subtraction and the index are only evaluated for a
	   pointer into pwms[]. */
	return pwm >= pwms && pwm < pwms + FK_MAX_NODES && pwm_taken[pwm - pwms];
}

/* The PWM is chosen by the device's slot, so node 2 gets pwms[2]; con_id is only logged. A second
   get before the first is released returns -EBUSY. */
struct pwm_device *devm_pwm_get(struct device *dev, const char *con_id)
{
	struct pwm_device *pwm;
	long result;

	fk_host_log("devm_pwm_get(%s)", con_id ? con_id : "NULL");
	if (!is_node_device(dev)) {
		fk_host_misuse("devm_pwm_get on a device that is being neither probed nor bound");
		return ERR_PTR(-EINVAL);
	}
	if (injected("devm_pwm_get", &result))
		return injected_ptr(result);
	pwm = &pwms[dev->fk_index];
	if (pwm_taken[dev->fk_index])
		return ERR_PTR(-EBUSY);
	pwm->fk_index = dev->fk_index;
	pwm_taken[dev->fk_index] = true;
	devres_add(dev, RES_PWM, pwm);
	return pwm;
}

void pwm_get_state(const struct pwm_device *pwm, struct pwm_state *state)
{
	if (!is_taken_pwm(pwm))
		fk_host_misuse("pwm_get_state on a PWM nobody holds");
	*state = pwm->state;
}

/* Shared body of both apply entry points. Misuse is recorded but does not stop the call, so one
   bad call can report several broken rules and still return a result. */
static int apply(struct pwm_device *pwm, const struct pwm_state *state)
{
	long result;
	int ret;

	__atomic_add_fetch(&apply_calls, 1, __ATOMIC_SEQ_CST);
	if (!is_taken_pwm(pwm))
		fk_host_misuse("apply on a PWM nobody holds");
	if (apply_lock && !fk_host_holds(apply_lock))
		fk_host_misuse("apply without %s held", apply_lock);
	/* The counter is 1 when this is the only apply running. A second thread that enters before the
	   first has left sees 2, which shows that the driver does not serialise its calls. */
	if (__atomic_add_fetch(&applying, 1, __ATOMIC_SEQ_CST) != 1)
		fk_host_misuse("applies overlap");
	/* Widen the window in which an unserialised caller would overlap. */
	fk_host_yield();
	/* An injected result is returned before the state is checked or stored, so even an injected 0
	   leaves the PWM unchanged. Otherwise a duty cycle equal to the period is accepted: 1000 of
	   1000 passes, 1001 of 1000 gives -EINVAL. */
	if (injected("pwm_apply", &result))
		ret = (int)result;
	else if (!state->period || state->duty_cycle > state->period)
		ret = -EINVAL;
	else {
		pwm->state = *state;
		ret = 0;
	}
	__atomic_sub_fetch(&applying, 1, __ATOMIC_SEQ_CST);
	return ret;
}

#if LINUX_VERSION_CODE < KERNEL_VERSION(6, 8, 0)
int pwm_apply_state(struct pwm_device *pwm, const struct pwm_state *state)
{
	return apply(pwm, state);
}
#else
int pwm_apply_might_sleep(struct pwm_device *pwm, const struct pwm_state *state)
{
	return apply(pwm, state);
}
#endif

/* Sets the state behind the driver's back: no range check, no lock check and no addition to
   apply_calls. The index is not checked, so the caller must keep it below FK_MAX_NODES. */
void fk_pwm_set(int pwm, const struct fk_pwm_view *view)
{
	struct pwm_state *state = &pwms[pwm].state;

	state->period = view->period;
	state->duty_cycle = view->duty_cycle;
	state->polarity = view->inversed ? PWM_POLARITY_INVERSED : PWM_POLARITY_NORMAL;
	state->enabled = view->enabled != 0;
}

void fk_pwm_get(int pwm, struct fk_pwm_view *view)
{
	const struct pwm_state *state = &pwms[pwm].state;

	view->period = state->period;
	view->duty_cycle = state->duty_cycle;
	view->inversed = state->polarity == PWM_POLARITY_INVERSED;
	view->enabled = state->enabled;
}

long fk_apply_calls(void)
{
	return __atomic_load_n(&apply_calls, __ATOMIC_SEQ_CST);
}

/* From here on, each apply must run with the named lock held; NULL switches the check off. */
void fk_apply_requires_lock(const char *name)
{
	apply_lock = name;
}

/* ---- mutex ---- */

void fk_mutex_init(struct mutex *lock, const char *name)
{
	fk_host_log("mutex_init(%s)", name);
	fk_host_mutex_init(&lock->fk_host, sizeof(lock->fk_host));
	lock->fk_name = name;
}

void mutex_lock(struct mutex *lock)
{
	fk_host_mutex_lock(&lock->fk_host, lock->fk_name);
}

void mutex_unlock(struct mutex *lock)
{
	fk_host_mutex_unlock(&lock->fk_host, lock->fk_name);
}

/* ---- character devices ---- */

/* Like the kernel, the highest dynamic major not in use. */
static unsigned int free_major(void)
{
	unsigned int major;
	int i;

	/* Counts down from 254, so with 254 and 253 in use it returns 252. The loop needs no lower
	   bound because at most MAX_REGIONS majors can be taken. */
	for (major = FIRST_DYNAMIC_MAJOR;; major--) {
		bool used = false;

		for (i = 0; i < MAX_REGIONS; i++)
			used = used || (regions[i].live && regions[i].major == major);
		if (!used)
			return major;
	}
}

int alloc_chrdev_region(dev_t *dev, unsigned int baseminor, unsigned int count, const char *name)
{
	long result;
	int i;

	fk_host_log("alloc_chrdev_region(%u, %u, %s)", baseminor, count, name);
	if (injected("alloc_chrdev_region", &result))
		return (int)result;
	for (i = 0; i < MAX_REGIONS; i++) {
		if (!regions[i].live) {
			/* Chosen before the slot goes live; otherwise the major left over from its last use
			   would count as taken and be skipped. */
			regions[i].major = free_major();
			regions[i].live = true;
			regions[i].baseminor = baseminor;
			regions[i].count = count;
			*dev = MKDEV(regions[i].major, baseminor);
			return 0;
		}
	}
	return -EBUSY;
}

/* The first number and the count must both equal those of one allocation. Giving back part of a
   region is misuse and releases nothing. */
void unregister_chrdev_region(dev_t from, unsigned int count)
{
	int i;

	fk_host_log("unregister_chrdev_region(%u:%u, %u)", MAJOR(from), MINOR(from), count);
	for (i = 0; i < MAX_REGIONS; i++) {
		if (regions[i].live && MKDEV(regions[i].major, regions[i].baseminor) == from &&
		    regions[i].count == count) {
			regions[i].live = false;
			return;
		}
	}
	fk_host_misuse("unregister_chrdev_region(%u:%u, %u) matches no region", MAJOR(from), MINOR(from), count);
}

static const char *owner_name(const struct module *owner)
{
	if (!owner)
		return "NULL";
	return owner == THIS_MODULE ? "THIS_MODULE" : "other";
}

static void describe_fops(char *buf, size_t size, const struct file_operations *fops)
{
	if (!fops) {
		fk_host_format(buf, size, "no ops");
		return;
	}
	fk_host_format(buf, size, "owner=%s%s%s%s%s%s%s%s", owner_name(fops->owner),
		       fops->open ? " open" : "", fops->release ? " release" : "",
		       fops->llseek ? " llseek" : "", fops->read ? " read" : "",
		       fops->write ? " write" : "", fops->unlocked_ioctl ? " unlocked_ioctl" : "",
		       fops->compat_ioctl ? " compat_ioctl" : "");
}

/* Clears the whole structure, so owner has to be set after this call. The count starts at 1, the
   reference that cdev_del later drops. */
void cdev_init(struct cdev *cdev, const struct file_operations *fops)
{
	char ops[128];

	describe_fops(ops, sizeof(ops), fops);
	fk_host_log("cdev_init(%s)", ops);
	fk_host_fill(cdev, 0, sizeof(*cdev));
	cdev->kobj.fk_refs = 1;
	cdev->ops = fops;
}

/* The block comes zeroed, so the caller still has to set ops and owner before cdev_add. */
struct cdev *cdev_alloc(void)
{
	struct cdev *cdev;
	long result;

	fk_host_log("cdev_alloc");
	if (injected("cdev_alloc", &result))
		return NULL;
	cdev = heap_alloc(sizeof(*cdev), true);
	if (cdev) {
		cdev->kobj.fk_refs = 1;
		cdev->fk_dynamic = true;
	}
	return cdev;
}

/* The kernel frees an allocated cdev with its last reference; one embedded
 * in the driver's record must still be there now. */
void kobject_put(struct kobject *kobj)
{
	struct cdev *cdev = container_of(kobj, struct cdev, kobj);
	int left = __atomic_sub_fetch(&kobj->fk_refs, 1, __ATOMIC_SEQ_CST);

	if (left < 0)
		fk_host_misuse("kobject_put on a released cdev");
	if (left == 0 && cdev->fk_dynamic) {
		fk_host_log("cdev released");
		heap_free(cdev);
	}
}

/* The cdev is changed only on success. After a failure it is not in the table, so cdev_del would
   be misuse; the caller drops an allocated one with kobject_put. */
int cdev_add(struct cdev *cdev, dev_t dev, unsigned int count)
{
	char ops[128];
	long result;
	int i;

	describe_fops(ops, sizeof(ops), cdev->ops);
	fk_host_log("cdev_add(owner=%s, fops %s, %u:%u, %u)", owner_name(cdev->owner), ops, MAJOR(dev), MINOR(dev),
		    count);
	if (injected("cdev_add", &result))
		return (int)result;
	if (cdev->fk_added) {
		fk_host_misuse("cdev added twice");
		return -EBUSY;
	}
	for (i = 0; i < MAX_CDEVS; i++) {
		if (!cdevs[i]) {
			cdevs[i] = cdev;
			cdev->dev = dev;
			cdev->count = count;
			cdev->fk_added = true;
			return 0;
		}
	}
	return -ENOMEM;
}

void cdev_del(struct cdev *cdev)
{
	int i;

	fk_host_log("cdev_del(%u:%u)", MAJOR(cdev->dev), MINOR(cdev->dev));
	for (i = 0; i < MAX_CDEVS; i++) {
		if (cdevs[i] == cdev) {
			cdevs[i] = NULL;
			/* Must come before the put, which may free the cdev. If a file is still open, its own
			   reference keeps the cdev alive until fk_close. */
			cdev->fk_added = false;
			kobject_put(&cdev->kobj);
			return;
		}
	}
	fk_host_misuse("cdev_del of a cdev that was never added");
}

/* ---- classes and class devices ---- */

static int class_slot(const struct class *cls)
{
	int i;

	for (i = 0; i < MAX_CLASSES; i++)
		if (classes[i] && classes[i] == cls)
			return i;
	return -1;
}

static struct class *create_class(struct module *owner, const char *name)
{
	struct class *cls;
	long result;
	int i, free_slot = -1;

	fk_host_log("class_create(%s)", name);
	if (injected("class_create", &result))
		return injected_ptr(result);
	/* The scan does not stop at the first free slot, since a class of the same name may sit in a
	   later one. */
	for (i = 0; i < MAX_CLASSES; i++) {
		if (classes[i] && fk_host_streq(classes[i]->name, name))
			return ERR_PTR(-EEXIST);
		if (!classes[i] && free_slot < 0)
			free_slot = i;
	}
	if (free_slot < 0)
		return ERR_PTR(-ENOMEM);
	cls = fk_host_alloc(sizeof(*cls));
	cls->name = name;
	cls->owner = owner;
	classes[free_slot] = cls;
	return cls;
}

static void destroy_class(const struct class *cls)
{
	int slot, i;

	/* Error pointers and NULL are ignored without a log entry, so an error path may pass on a
	   failed class_create result. */
	if (IS_ERR_OR_NULL(cls))
		return;
	fk_host_log("class_destroy(%s)", cls->name);
	slot = class_slot(cls);
	if (slot < 0) {
		fk_host_misuse("class_destroy of an unknown class");
		return;
	}
	/* Leftover devices are reported but not removed; the class is freed all the same. */
	for (i = 0; i < MAX_DEVICES; i++)
		if (devices[i] && devices[i]->fk_class == cls)
			fk_host_misuse("class %s destroyed with device %s still in it", cls->name,
				       devices[i]->fk_name);
	classes[slot] = NULL;
	fk_host_free((void *)cls);
}

static struct device *create_device(const struct class *cls, struct device *parent, dev_t devt,
				    void *drvdata, const char *fmt, va_list ap)
{
	struct device *dev;
	char name[32];
	long result;
	int i;

	/* The name is built before any check, so that the log shows it even when the creation fails. */
	fk_host_vformat(name, sizeof(name), fmt, ap);
	fk_host_log("device_create(%s, %s, %u:%u, %s, %s)", class_slot(cls) >= 0 ? cls->name : "?",
		    parent ? "parent" : "NULL", MAJOR(devt), MINOR(devt), drvdata ? "data" : "NULL", name);
	if (injected("device_create", &result))
		return injected_ptr(result);
	if (class_slot(cls) < 0) {
		fk_host_misuse("device_create in an unknown class");
		return ERR_PTR(-EINVAL);
	}
	/* Names must be unique across all classes, because fk_open looks a device up by name alone. */
	for (i = 0; i < MAX_DEVICES; i++)
		if (devices[i] && fk_host_streq(devices[i]->fk_name, name))
			return ERR_PTR(-EEXIST);
	for (i = 0; i < MAX_DEVICES; i++) {
		if (!devices[i]) {
			dev = fk_host_alloc(sizeof(*dev));
			fk_host_fill(dev, 0, sizeof(*dev));
			dev->fk_index = -1;
			dev->devt = devt;
			dev->fk_class = (struct class *)cls;
			dev->driver_data = drvdata;
			fk_host_copy(dev->fk_name, name, sizeof(name));
			devices[i] = dev;
			return dev;
		}
	}
	return ERR_PTR(-ENOMEM);
}

/* Both the class and the number must match. The driver data is left alone, as the device only
   borrowed the pointer. */
static void destroy_device(const struct class *cls, dev_t devt)
{
	int i;

	fk_host_log("device_destroy(%s, %u:%u)", class_slot(cls) >= 0 ? cls->name : "?", MAJOR(devt),
		    MINOR(devt));
	for (i = 0; i < MAX_DEVICES; i++) {
		if (devices[i] && devices[i]->fk_class == cls && devices[i]->devt == devt) {
			fk_host_free(devices[i]);
			devices[i] = NULL;
			return;
		}
	}
	fk_host_misuse("device_destroy matches no device");
}

#if LINUX_VERSION_CODE < KERNEL_VERSION(6, 4, 0)
struct class *class_create(struct module *owner, const char *name)
{
	/* Only kernels before 6.4 pass an owner; later ones have no such argument, and the class is
	   then created with a NULL owner. */
	if (owner != THIS_MODULE)
		fk_host_misuse("class_create owner is %s", owner_name(owner));
	return create_class(owner, name);
}

void class_destroy(struct class *cls)
{
	destroy_class(cls);
}

/* The two signatures differ only in the const on cls and share the one body after the #endif. */
struct device *device_create(struct class *cls, struct device *parent, dev_t devt, void *drvdata,
			     const char *fmt, ...)
#else
struct class *class_create(const char *name)
{
	return create_class(NULL, name);
}

void class_destroy(const struct class *cls)
{
	destroy_class(cls);
}

struct device *device_create(const struct class *cls, struct device *parent, dev_t devt, void *drvdata,
			     const char *fmt, ...)
#endif
{
	struct device *dev;
	va_list ap;

	va_start(ap, fmt);
	dev = create_device(cls, parent, devt, drvdata, fmt, ap);
	va_end(ap);
	return dev;
}

#if LINUX_VERSION_CODE < KERNEL_VERSION(6, 4, 0)
void device_destroy(struct class *cls, dev_t devt)
#else
void device_destroy(const struct class *cls, dev_t devt)
#endif
{
	destroy_device(cls, devt);
}

void fk_dev_printk(const char *level, const struct device *dev, const char *fmt, ...)
{
	va_list ap;

	(void)dev;
	va_start(ap, fmt);
	fk_host_vlog(level, fmt, ap);
	va_end(ap);
}

/* ---- user copies ---- */

static unsigned long user_reachable(const void *p, unsigned long n)
{
	if (!p)
		return 0;
	/* The limit holds for each copy on its own and is not used up. With a limit of 4, a copy of 16
	   bytes moves 4, and a copy of 4 bytes succeeds in full. */
	if (user_fault_after >= 0 && (unsigned long)user_fault_after < n)
		return (unsigned long)user_fault_after;
	return n;
}

/* Returns the number of bytes not copied, so 0 means success. If 4 of 16 bytes are reachable, 4
   are copied, the other 12 are zeroed in the target and 12 is returned. */
unsigned long copy_from_user(void *to, const void __user *from, unsigned long n)
{
	unsigned long done = user_reachable(from, n);

	fk_host_copy(to, from, done);
	fk_host_fill((char *)to + done, 0, n - done);
	return n - done;
}

unsigned long copy_to_user(void __user *to, const void *from, unsigned long n)
{
	unsigned long done = user_reachable(to, n);

	fk_host_copy(to, from, done);
	return n - done;
}

void fk_user_fault_after(long bytes)
{
	user_fault_after = bytes;
}

/* ---- files ---- */

static struct cdev *cdev_for(dev_t devt)
{
	int i;

	/* A cdev covers count numbers from its first: with first minor 0 and count 4, minors 0 to 3
	   match and 4 does not. The lower bound is tested first so the difference cannot wrap. */
	for (i = 0; i < MAX_CDEVS; i++)
		if (cdevs[i] && devt >= cdevs[i]->dev && devt - cdevs[i]->dev < cdevs[i]->count)
			return cdevs[i];
	return NULL;
}

/* Goes from the device name to its number, and from the number to the cdev that covers it. A
   device whose cdev is not added yet, or is already deleted, gives -ENXIO. */
int fk_open(const char *name)
{
	struct open_file *f = NULL;
	struct cdev *cdev;
	dev_t devt = 0;
	bool found = false;
	int i, ret;

	for (i = 0; i < MAX_DEVICES && !found; i++) {
		if (devices[i] && fk_host_streq(devices[i]->fk_name, name)) {
			devt = devices[i]->devt;
			found = true;
		}
	}
	if (!found)
		return -ENOENT;
	cdev = cdev_for(devt);
	if (!cdev)
		return -ENXIO;
	for (i = 0; i < MAX_FILES; i++) {
		if (!files[i].used) {
			f = &files[i];
			break;
		}
	}
	if (!f)
		return -ENOMEM;
	fk_host_fill(f, 0, sizeof(*f));
	f->used = true;
	f->inode.i_rdev = devt;
	f->inode.i_cdev = cdev;
	/* Taken before the driver's open runs, so the cdev stays valid for the whole life of the file. */
	__atomic_add_fetch(&cdev->kobj.fk_refs, 1, __ATOMIC_SEQ_CST);
	f->file.f_op = cdev->ops;
	/* Held until release: the module cannot go while its code may still run. */
	f->refs = (cdev->owner != NULL) + (cdev->ops->owner != NULL);
	module_refs += f->refs;
	ret = cdev->ops->open ? cdev->ops->open(&f->inode, &f->file) : 0;
	/* A failed open gives back both kinds of reference and the slot. The driver's release is not
	   called, so its open must clean up after itself. */
	if (ret) {
		kobject_put(&cdev->kobj);
		module_refs -= f->refs;
		f->used = false;
		return ret;
	}
	/* The search loop stopped at the free slot, so i is still its index. */
	return i;
}

static struct open_file *file_at(int file)
{
	if (file < 0 || file >= MAX_FILES || !files[file].used)
		return NULL;
	return &files[file];
}

long fk_ioctl(int file, unsigned int cmd, unsigned long arg)
{
	struct open_file *f = file_at(file);
	long ret;

	if (!f)
		return -EBADF;
	if (!f->file.f_op->unlocked_ioctl)
		return -ENOTTY;
	ret = f->file.f_op->unlocked_ioctl(&f->file, cmd, arg);
	/* Released here only so that the next caller does not hang. */
	if (fk_host_release_held())
		fk_host_misuse("ioctl %#x returned to user space with a lock held", cmd);
	return ret;
}

/* The slot and the references are given up even if release returns an error; that error is only
   passed on. */
int fk_close(int file)
{
	struct open_file *f = file_at(file);
	int ret;

	if (!f)
		return -EBADF;
	ret = f->file.f_op->release ? f->file.f_op->release(&f->inode, &f->file) : 0;
	/* After release, as the kernel's file-put path drops it. */
	kobject_put(&f->inode.i_cdev->kobj);
	module_refs -= f->refs;
	f->used = false;
	return ret;
}

/* ---- bookkeeping ---- */

void fk_live_objects(struct fk_live *live)
{
	int i;

	fk_host_fill(live, 0, sizeof(*live));
	/* Memory comes from a running counter, while the other figures are counted afresh from the
	   tables. */
	live->memory = live_memory;
	for (i = 0; i < FK_MAX_NODES; i++)
		live->pwms += pwm_taken[i];
	for (i = 0; i < MAX_REGIONS; i++)
		live->regions += regions[i].live;
	for (i = 0; i < MAX_CDEVS; i++)
		live->cdevs += cdevs[i] != NULL;
	for (i = 0; i < MAX_CLASSES; i++)
		live->classes += classes[i] != NULL;
	for (i = 0; i < MAX_DEVICES; i++)
		live->devices += devices[i] != NULL;
	for (i = 0; i < MAX_FILES; i++)
		live->files += files[i].used;
}

void fk_reset(void)
{
	int i;

	/* Files go first, because their release functions belong to the module and need it still
	   loaded. */
	for (i = 0; i < MAX_FILES; i++)
		if (files[i].used)
			fk_close(i);
	if (loaded) {
		/* Called directly and not through fk_module_unload, so a reference count that is off
		   cannot stop the reset. */
		fk_module_exit();
		loaded = false;
	}
	registered = NULL;
	module_refs = 0;
	/* Whatever a faulty driver left behind. */
	for (i = 0; i < FK_MAX_NODES; i++)
		devres_release_all(&nodes[i].pdev.dev);
	for (i = 0; i < MAX_DEVICES; i++) {
		fk_host_free(devices[i]);
		devices[i] = NULL;
	}
	for (i = 0; i < MAX_CLASSES; i++) {
		fk_host_free(classes[i]);
		classes[i] = NULL;
	}
	for (i = 0; i < MAX_ALLOCS; i++) {
		fk_host_free(heap_blocks[i]);
		heap_blocks[i] = NULL;
	}
	probe_first_block = NULL;
	/* Only now can the tables be wiped: the loops above needed the pointers in them to free what
	   was left. */
	fk_host_fill(nodes, 0, sizeof(nodes));
	fk_host_fill(pwms, 0, sizeof(pwms));
	fk_host_fill(pwm_taken, 0, sizeof(pwm_taken));
	fk_host_fill(regions, 0, sizeof(regions));
	fk_host_fill(cdevs, 0, sizeof(cdevs));
	fk_host_fill(files, 0, sizeof(files));
	fk_host_fill(injections, 0, sizeof(injections));
	live_memory = 0;
	user_fault_after = -1;
	apply_lock = NULL;
	apply_calls = 0;
	applying = 0;
	fk_host_clear();
}
