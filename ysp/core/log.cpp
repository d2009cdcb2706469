#include "ysp/core/log.h"

#include "ysp/core/file.h"

#include <stdarg.h>
#include <stdlib.h>
#include <string.h>

namespace {

/* The file for the next line: standard output, the daily file of the cached
 * time (switched when the day changed), or the path itself. Null when the
 * file cannot be opened; a daily switch that failed is tried again with the
 * next line. */
FILE *_f(ysp_log_t *log)
{
    if (log->file == stdout || log->path[0] == 0)
        return stdout;
    if (log->flags & YSP_LOG_DAILY) {
        const struct tm &tm = log->time->tm;
        if (tm.tm_mday != log->day) {
            char name[300];
            snprintf(name, sizeof name, "%s-%04d%02d%02d", log->path, tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday);
            if (log->file)
                fclose(log->file);
            log->file = ysp_file_open(name, "w");
            if (log->file)
                log->day = tm.tm_mday;
        }
    } else if (!log->file) {
        log->file = ysp_file_open(log->path, "w");
    }
    return log->file;
}

} // namespace

ysp_log_t *ysp_log_new(const char *path)
{
    if (!path || strlen(path) >= sizeof(ysp_log_t::path)) {
        printf("Error: %s doesn't exist or path size overcome 256\n", path ? path : "(null)");
        fflush(stdout);
        return nullptr;
    }
    auto *log = (ysp_log_t *)calloc(1, sizeof(ysp_log_t));
    if (!log)
        return nullptr;
    strcpy(log->path, path);
    log->day = -1;
    log->flags = YSP_LOG_PREFIX | YSP_LOG_REFRESH;
    log->time = ysp_time_new();
    if (!log->time) {
        free(log);
        return nullptr;
    }
    if (pthread_mutex_init(&log->mutex, nullptr) != 0) {
        ysp_time_delete(log->time);
        free(log);
        return nullptr;
    }
    if (path[0] == 0)
        log->file = stdout;
    else if (!_f(log)) {
        ysp_log_delete(log);
        return nullptr;
    }
    return log;
}

int ysp_log_delete(ysp_log_t *log)
{
    if (!log)
        return 0;
    pthread_mutex_destroy(&log->mutex);
    if (log->file && log->file != stdout)
        fclose(log->file);
    ysp_time_delete(log->time);
    free(log);
    return 0;
}

int ysp_log_printf(ysp_log_t *log, const char *func, int line, int level, const char *format, ...)
{
    if (level < log->min_level)
        return 0;
    if (pthread_mutex_lock(&log->mutex) != 0)
        return 0;
    /* A daily log whose last switch failed has no file but may open one now. */
    if (!log->file && !(log->flags & YSP_LOG_DAILY)) {
        pthread_mutex_unlock(&log->mutex);
        return 0;
    }
    if (log->flags & YSP_LOG_REFRESH)
        ysp_time_update(log->time);
    FILE *file = _f(log);
    if (!file) {
        pthread_mutex_unlock(&log->mutex);
        return 0;
    }
    if (log->flags & YSP_LOG_PREFIX) {
        const char *now = log->time->local ? log->time->local : "";
        int len = log->time->local ? log->time->local_len : 0;
        fprintf(file, "%*.*s [%d](%s:%d) ", len, len, now, level, func, line);
    }
    va_list ap;
    va_start(ap, format);
    vfprintf(file, format, ap);
    va_end(ap);
    fputc('\n', file);
    fflush(file);
    pthread_mutex_unlock(&log->mutex);
    return 0;
}
