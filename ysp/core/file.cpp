/*
 * Wraps POSIX and stdio calls that create directories, read and write whole files, split paths and
 * tell the time. Both functions that open a file for the caller's data, ysp_file_open and
 * file_write_buf, first run the path through ysp_mkdir_p, which shares one mkdir helper with
 * ysp_mkdir. Streams and buffers handed back belong to the caller, who releases them with fclose
 * or free.
 */
#include "ysp/core/file.h"

#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include "ysp/core/debug.h"

/* Another thread or process may create the directory between the check and
 * mkdir: finding it there is success. */
static int make_dir(const char *path)
{
    if (access(path, F_OK) == 0)
        return 0;
    int r = mkdir(path, 0777);
    return r != 0 && errno == EEXIST ? 0 : r;
}

int ysp_mkdir(const char *path)
{
    return make_dir(path);
}

// Cuts a private copy at each separator, creates that prefix and puts the separator back. For
// "/a//b/c" this makes "/a", then "/a//b", and "/a//b/c" only with create_last. The first failure
// ends the walk.
int ysp_mkdir_p(const char *path, int sep, int create_last)
{
    char *s = ysp_str_dup(path);
    if (!s)
        return -1;
    int ret = 0;
    // Starting at the second character keeps a leading separator from producing an empty path.
    char *p = s;
    if (*p)
        ++p;
    for (; *p && ret == 0; ++p) {
        if (*p != sep)
            continue;
        *p = 0;
        ret = make_dir(s);
        if (ret != 0) {
            perror("ysp_mkdir_p");
            ysp_debug("%d:[%s] create failed.\n", ret, s);
        }
        *p = (char)sep;
        while (p[1] == sep)
            ++p;
    }
    if (ret == 0 && create_last) {
        ret = make_dir(s);
        if (ret != 0) {
            perror("ysp_mkdir_p");
            ysp_debug("%d:[%s] create failed.\n", ret, s);
        }
    }
    free(s);
    return ret;
}

FILE *ysp_file_open(const char *path, const char *mode)
{
    if (ysp_mkdir_p(path, '/', 0) != 0)
        return nullptr;
    /* Close-on-exec: a command the process starts must not hold the file. */
    char m[8];
    // Eight bytes hold a mode of up to six characters, the added "e" and the NUL; a longer mode is
    // refused rather than cut.
    if (snprintf(m, sizeof m, "%se", mode) >= (int)sizeof m)
        return nullptr;
    return fopen(path, m);
}

// The result is NUL-terminated, and an empty file gives an empty string with count 0, so null
// means failure only.
char *file_read_buf(const char *path, int *count)
{
    FILE *f = fopen(path, "rbe");
    if (!f)
        return nullptr;
    /* The size is only a hint: the file may change, or not be seekable. */
    long hint = 0;
    if (fseek(f, 0, SEEK_END) == 0) {
        hint = ftell(f);
        if (hint < 0 || hint > INT_MAX - 2)
            hint = 0;
    }
    // Besides going back to the start, rewind clears the stream's error flag, which ferror reads
    // after the loop.
    rewind(f);
    // One spare byte is for the NUL, the other makes the first read ask for more than the hint.
    // With a hint of 10, cap is 12 and 11 bytes are wanted; getting 10 ends the loop without
    // growing.
    size_t cap = hint > 0 ? (size_t)hint + 2 : 4096;
    size_t used = 0;
    char *buf = (char *)malloc(cap);
    bool ok = buf != nullptr;
    while (ok) {
        if (cap - used < 2) {
            // Doubling only up to this limit keeps cap, and so the reported count, within an int.
            ok = cap <= (size_t)INT_MAX / 2;
            char *grown = ok ? (char *)realloc(buf, cap * 2) : nullptr;
            if (!grown) {
                ok = false;
                break;
            }
            buf = grown;
            cap *= 2;
        }
        size_t want = cap - 1 - used;
        size_t got = fread(buf + used, 1, want, f);
        used += got;
        if (got < want)
            break;
    }
    /* A read error (a directory, an I/O fault) must not pass for a short file. */
    ok = ok && !ferror(f) && used <= (size_t)INT_MAX;
    fclose(f);
    if (!ok) {
        free(buf);
        return nullptr;
    }
    buf[used] = 0;
    if (count)
        *count = (int)used;
    return buf;
}

// The file is created or emptied before data is checked: null data or a negative len returns -1
// and leaves it empty, while len 0 with non-null data succeeds.
int file_write_buf(const char *path, const void *data, int len)
{
    ysp_mkdir_p(path, '/', 0);
    FILE *f = fopen(path, "wbe");
    if (!f)
        return -1;
    int ret = -1;
    if (data && len >= 0) {
        size_t done = 0;
        while (done < (size_t)len) {
            size_t n = fwrite((const char *)data + done, 1, (size_t)len - done, f);
            if (n == 0)
                break;
            done += n;
        }
        if (done == (size_t)len)
            ret = 0;
    }
    /* Buffered bytes reach the file only here. */
    if (fclose(f) != 0)
        ret = -1;
    return ret;
}

// "a/b/c" gives "a/b". Without a separator, or with the only one in front as in "/a", the length
// passed on is 0.
ysp_string_t *ysp_dir_name(const char *path, int sep)
{
    if (!path)
        return nullptr;
    int last = -1;
    for (int i = 0; path[i]; ++i)
        if (path[i] == (char)sep)
            last = i;
    return ysp_string_dup_data(path, last > 0 ? last : 0);
}

// This is wall-clock time, so a clock adjustment can make a later call return less. Failure gives
// 0.
double time_get_ms(void)
{
    struct timeval tv;
    if (gettimeofday(&tv, nullptr) != 0) {
        perror("time_get_ms");
        return 0;
    }
    return (double)tv.tv_sec * 1000.0 + (double)tv.tv_usec * 0.001;
}

void ysp_get_build_timestamp(char *buf)
{
    static const char months[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
    const char *date = __DATE__; /* "Mmm dd yyyy", day padded with a blank */
    int month = 0;
    // "Mar" matches at offset 6, where i is 2, and becomes month 3.
    for (int i = 0; i < 12; ++i)
        if (strncmp(months + 3 * i, date, 3) == 0)
            month = i + 1;
    snprintf(buf, YSP_BUILD_TIMESTAMP_SIZE, "%d.%d.%d.%s", atoi(date + 7), month, atoi(date + 4), __TIME__);
}
