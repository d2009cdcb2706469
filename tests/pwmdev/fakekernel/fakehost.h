/*
 * Host services for the fake kernel. The fakes are compiled against the fake
 * kernel headers, whose types clash with the C library's, so everything that
 * needs the C library lives behind this header.
 */
#ifndef FK_FAKEHOST_H
#define FK_FAKEHOST_H

#include <stdarg.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

void *fk_host_alloc(size_t size);
void fk_host_free(void *p);
void fk_host_fill(void *p, int byte, size_t size);
void fk_host_copy(void *to, const void *from, size_t size);
int fk_host_streq(const char *a, const char *b);
void fk_host_vformat(char *buf, size_t size, const char *fmt, va_list ap);
void fk_host_format(char *buf, size_t size, const char *fmt, ...) __attribute__((format(printf, 3, 4)));

void fk_host_log(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
/* One line: "<prefix>: <message>". */
void fk_host_vlog(const char *prefix, const char *fmt, va_list ap);
void fk_host_misuse(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void fk_host_clear(void);

/* A host mutex placed in `storage`; lock and unlock remember the name per thread. */
void fk_host_mutex_init(void *storage, size_t size);
void fk_host_mutex_lock(void *storage, const char *name);
void fk_host_mutex_unlock(void *storage, const char *name);
int fk_host_holds(const char *name);
/* Unlocks what the calling thread still holds; returns how many. */
int fk_host_release_held(void);
void fk_host_yield(void);

#ifdef __cplusplus
}
#endif

#endif
