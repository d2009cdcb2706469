/*
 * Keeps the wall clock and the local calendar time in a struct together with two ready-made texts,
 * so readers need not format them. Creation allocates the zeroed struct, sets up its mutex and
 * runs a first refresh. A refresh under the mutex delegates to the unlocked one, which reads the
 * clock, switches text slots and then publishes pointers and lengths.
 */
#include "ysp/core/timecache.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/time.h>

static const char *const month[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
static const char *const wkday[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

/* snprintf's result is the length it wanted; the slot holds what fitted. */
static int clipped(int n, int size)
{
    // A 45-character result for a 40-byte slot gives 39, since the last byte holds the terminator;
    // an error counts as empty.
    return n < 0 ? 0 : n < size ? n : size - 1;
}

int ysp_time_update_direct(ysp_time_t *t)
{
    struct timeval tv;
    if (gettimeofday(&tv, nullptr) != 0)
        perror("gettimeofday failed.");
    else
        t->ms = (double)tv.tv_sec * 1000.0 + (double)tv.tv_usec * 0.001;

    time_t now = time(nullptr);
    // Returning here or below leaves the previous tm, slot and texts in place; only ms may have
    // moved on.
    if (now == (time_t)-1) {
        perror("time failed.");
        return -1;
    }
    struct tm tm;
    if (!localtime_r(&now, &tm)) {
        perror("gmtime failed.");
        return -1;
    }
    t->tm = tm;

    // A text survives one further refresh and is overwritten by the second.
    t->slot ^= 1;
    char *web = t->web_slot[t->slot];
    int n = snprintf(web, sizeof t->web_slot[0], "%s, %d %s %04d %02d:%02d:%02d GMT", wkday[tm.tm_wday],
                     tm.tm_mday, month[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    t->web = web;
    t->web_len = clipped(n, sizeof t->web_slot[0]);

    char *local = t->local_slot[t->slot];
    n = snprintf(local, sizeof t->local_slot[0], "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900,
                 tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    t->local = local;
    t->local_len = clipped(n, sizeof t->local_slot[0]);
    return 0;
}

int ysp_time_update(ysp_time_t *t)
{
    int ret = pthread_mutex_lock(&t->mutex);
    // The pthread call returns its error instead of setting errno, which perror reads.
    if (ret != 0) {
        errno = ret;
        perror("ysp_time_update");
        return 0;
    }
    ysp_time_update_direct(t);
    pthread_mutex_unlock(&t->mutex);
    return 0;
}

ysp_time_t *ysp_time_new()
{
    auto *t = (ysp_time_t *)calloc(1, sizeof(ysp_time_t));
    if (!t)
        return nullptr;
    if (pthread_mutex_init(&t->mutex, nullptr) != 0) {
        free(t);
        return nullptr;
    }
    ysp_time_update(t);
    return t;
}

int ysp_time_delete(ysp_time_t *t)
{
    if (!t)
        return 0;
    pthread_mutex_destroy(&t->mutex);
    free(t);
    return 0;
}
