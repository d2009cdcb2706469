#ifndef YSP_CORE_TIMECACHE_H
#define YSP_CORE_TIMECACHE_H
#include <pthread.h>
#include <time.h>

/* The local time, read once per refresh and kept formatted. Each refresh
 * writes the other of two text slots, so a text handed out by the previous
 * refresh stays intact while readers that take it without locking use it. */
typedef struct {
    struct tm tm; /* broken-down local time of the last refresh */
    double ms;    /* wall clock in milliseconds */
    char web_slot[2][40];
    char local_slot[2][41];
    int slot;
    pthread_mutex_t mutex;
    const char *web; /* "Sun, 6 Dec 2026 14:03:09 GMT" (local time all the same) */
    int web_len;
    const char *local; /* "2026-12-06 14:03:09" */
    int local_len;
} ysp_time_t;

ysp_time_t *ysp_time_new();
int ysp_time_delete(ysp_time_t *t);
/* Refreshes under the cache's mutex. */
int ysp_time_update(ysp_time_t *t);
/* Refreshes without locking: for callers that serialise refreshes themselves. */
int ysp_time_update_direct(ysp_time_t *t);

#endif
