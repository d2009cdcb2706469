/* Fake kernel: reference counts; a get or put on a count already at 0 is misuse. */
#ifndef FK_LINUX_KREF_H
#define FK_LINUX_KREF_H

#include <linux/types.h>

struct kref {
	int refcount;
};

void kref_init(struct kref *kref);
void kref_get(struct kref *kref);
/* Calls release and returns 1 when the count drops to 0. */
int kref_put(struct kref *kref, void (*release)(struct kref *kref));

#endif
