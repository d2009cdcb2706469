/* Fake kernel: a sleeping lock over a host mutex, remembering the name it was initialised with. */
#ifndef FK_LINUX_MUTEX_H
#define FK_LINUX_MUTEX_H

#include <linux/types.h>

struct mutex {
	union {
		long long align;
		unsigned char bytes[64];
	} fk_host;
	const char *fk_name;
};

void fk_mutex_init(struct mutex *lock, const char *name);
/* The kernel names the lock class after the expression. */
#define mutex_init(lock) fk_mutex_init((lock), #lock)

/* Zero bytes are an unlocked host mutex. */
#define DEFINE_MUTEX(name) struct mutex name = { { 0 }, #name }

void mutex_lock(struct mutex *lock);
void mutex_unlock(struct mutex *lock);

#endif
