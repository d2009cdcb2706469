#ifndef YSP_CORE_FILE_H
#define YSP_CORE_FILE_H
#include <stdio.h>

#include "ysp/core/str.h"

/* Operating-system helpers without state, safe from any thread. Missing
 * parent directories are created on the way to a file. */

/* Room ysp_get_build_timestamp needs, NUL included. */
#define YSP_BUILD_TIMESTAMP_SIZE 32

int ysp_mkdir(const char *path);
int ysp_mkdir_p(const char *path, int sep, int create_last);
FILE *ysp_file_open(const char *path, const char *mode);
char *file_read_buf(const char *path, int *count);
int file_write_buf(const char *path, const void *data, int len);
ysp_string_t *ysp_dir_name(const char *path, int sep);
double time_get_ms(void);
void ysp_get_build_timestamp(char *buf);

#endif
