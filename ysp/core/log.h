#ifndef YSP_CORE_LOG_H
#define YSP_CORE_LOG_H
#include "ysp/core/timecache.h"

#include <pthread.h>
#include <stdio.h>

/* The log file. Every line is "YYYY-MM-DD hh:mm:ss [level](function:line) "
 * and the message, flushed at once so a crash right after it keeps it.
 * Lines from several threads never interleave. */

enum {
    YSP_LOG_PREFIX = 1,  /* write the time, level and origin before the message */
    YSP_LOG_DAILY = 2,   /* one file per day: path-YYYYMMDD */
    YSP_LOG_REFRESH = 4, /* read the clock for every line */
};

typedef struct {
    char path[256]; /* empty: standard output */
    FILE *file;
    ysp_time_t *time;
    int day; /* day of the month of the open daily file, -1 before the first */
    pthread_mutex_t mutex;
    int min_level; /* lines of a lower level are dropped */
    int flags;
} ysp_log_t;

ysp_log_t *ysp_log_new(const char *path);
int ysp_log_delete(ysp_log_t *log);
int ysp_log_printf(ysp_log_t *log, const char *func, int line, int level, const char *format, ...)
    __attribute__((format(printf, 5, 6)));

#endif
