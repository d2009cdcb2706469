/*
 * Keeps growable byte buffers that serve as append buffers, per-channel FIFOs and the output of
 * path normalising. The pushes go through ysp_strbuf_expand, which makes room before any byte
 * moves, so a failed allocation leaves the old contents in place. Pops take bytes from the front
 * and shift the rest down. Growing or replacing storage frees the old block, so pointers into data
 * must be taken again afterwards.
 */
#include "ysp/core/strbuf.h"

#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "ysp/core/array.h"
#include "ysp/core/debug.h"
#include "ysp/core/str.h"

static const int kChannelBytes = 1024;

ysp_strbuf_t *ysp_strbuf_new(int size, float rate)
{
    if (size < 0) {
        ysp_debug("size %d invalid\n", size);
        return nullptr;
    }
    ysp_strbuf_t *buf = (ysp_strbuf_t *)malloc(sizeof(ysp_strbuf_t));
    if (!buf)
        return nullptr;
    buf->data = size > 0 ? (char *)malloc((size_t)size) : nullptr;
    if (size > 0 && !buf->data) {
        free(buf);
        return nullptr;
    }
    buf->pos = 0;
    buf->length = size;
    buf->rate = rate + 1.0f;
    return buf;
}

int ysp_strbuf_delete(ysp_strbuf_t *buf)
{
    if (buf) {
        free(buf->data);
        free(buf);
    }
    return 0;
}

/* Replaces the storage by a fresh one of size bytes; the old one is freed
 * only once the new one exists. */
static int replace_storage(ysp_strbuf_t *buf, int size)
{
    char *data = nullptr;
    if (size > 0) {
        data = (char *)malloc((size_t)size);
        if (!data)
            return -1;
    }
    free(buf->data);
    buf->data = data;
    buf->pos = 0;
    buf->length = size;
    return 0;
}

// Drops the contents as well; ysp_strbuf_expand keeps them.
int ysp_strbuf_resize(ysp_strbuf_t *buf, int size)
{
    if (size < 0) {
        ysp_debug("size %d invalid\n", size);
        return -1;
    }
    return replace_storage(buf, size);
}

int ysp_strbuf_expand(ysp_strbuf_t *buf, int n)
{
    // Comparing with the free space avoids the sum pos + n, which is known to fit an int only
    // after the next check.
    if (n <= buf->length - buf->pos)
        return 0;
    if (n > INT_MAX - buf->pos)
        return -1;
    int need = buf->pos + n;
    // With 1024 bytes, a stored rate of 2 and 1000 used, 100 more need 1100 and get 2048, while
    // 3000 more need 4000 and get exactly that.
    float grown = (float)buf->length * buf->rate;
    /* A product past INT_MAX (or a NaN rate) cannot be converted: fall back
     * to what is needed. */
    int size = grown > (float)need && grown < 2147483520.0f ? (int)grown : need;
    char *data = (char *)malloc((size_t)size);
    if (!data)
        return -1;
    if (buf->pos > 0)
        memcpy(data, buf->data, (size_t)buf->pos);
    free(buf->data);
    buf->data = data;
    buf->length = size;
    return 0;
}

// Null data appends n zero bytes. data must not point into buf, since growing frees the old block
// before the copy.
int ysp_strbuf_push(ysp_strbuf_t *buf, const void *data, int n)
{
    if (n <= 0)
        return 0;
    if (ysp_strbuf_expand(buf, n) != 0)
        return -1;
    if (data)
        memcpy(buf->data + buf->pos, data, (size_t)n);
    else
        memset(buf->data + buf->pos, 0, (size_t)n);
    buf->pos += n;
    return 0;
}

int ysp_strbuf_push_float(ysp_strbuf_t *buf, const float *data, int n)
{
    if (n <= 0)
        return 0;
    if (n > INT_MAX / (int)sizeof(float))
        return -1;
    return ysp_strbuf_push(buf, data, n * (int)sizeof(float));
}

int ysp_strbuf_push_front(ysp_strbuf_t *buf, const void *data, int n)
{
    if (n <= 0)
        return 0;
    if (ysp_strbuf_expand(buf, n) != 0)
        return -1;
    // The old bytes must move up before the front is overwritten; the two ranges can overlap,
    // hence memmove.
    if (buf->pos > 0)
        memmove(buf->data + n, buf->data, (size_t)buf->pos);
    if (data)
        memcpy(buf->data, data, (size_t)n);
    else
        memset(buf->data, 0, (size_t)n);
    buf->pos += n;
    return 0;
}

// Returns 0 on success, not the number of characters. Output is cut to 4095 bytes and its NUL is
// not stored.
int ysp_strbuf_push_f(ysp_strbuf_t *buf, const char *format, ...)
{
    char text[4096];
    va_list ap;
    va_start(ap, format);
    int n = vsnprintf(text, sizeof(text), format, ap);
    va_end(ap);
    if (n < 1)
        return n;
    /* vsnprintf reports the untruncated length; only what fit is there. */
    if (n > (int)sizeof(text) - 1)
        n = (int)sizeof(text) - 1;
    return ysp_strbuf_push(buf, text, n);
}

// Callers make sure that n is at most pos. pos is lowered first, so it is already the count of
// bytes to move.
static void drop_front(ysp_strbuf_t *buf, int n)
{
    buf->pos -= n;
    if (buf->pos > 0 && n > 0)
        memmove(buf->data, buf->data + n, (size_t)buf->pos);
}

// All or nothing: with fewer than n bytes used, nothing is copied or removed. A null out discards
// the bytes.
int ysp_strbuf_pop(ysp_strbuf_t *buf, void *out, int n)
{
    if (n < 0 || n > buf->pos)
        return -1;
    if (out && n > 0)
        memcpy(out, buf->data, (size_t)n);
    drop_front(buf, n);
    return 0;
}

ysp_strbuf_t **ysp_strbufs_new(int n)
{
    if (n < 0) {
        ysp_debug("channels %d invalid\n", n);
        return nullptr;
    }
    /* At least one slot, so that zero channels still give a usable array. */
    ysp_strbuf_t **bufs = (ysp_strbuf_t **)calloc((size_t)(n > 0 ? n : 1), sizeof(ysp_strbuf_t *));
    if (!bufs)
        return nullptr;
    for (int i = 0; i < n; ++i) {
        bufs[i] = ysp_strbuf_new(kChannelBytes, 1.0f);
        if (!bufs[i]) {
            // i counts the buffers made so far, so just those are released.
            ysp_strbufs_delete(bufs, i);
            return nullptr;
        }
    }
    return bufs;
}

int ysp_strbufs_delete(ysp_strbuf_t **bufs, int n)
{
    if (!bufs)
        return 0;
    for (int i = 0; i < n; ++i)
        ysp_strbuf_delete(bufs[i]);
    free(bufs);
    return 0;
}

int ysp_strbufs_reset(ysp_strbuf_t **bufs, int n)
{
    for (int i = 0; i < n; ++i) {
        ysp_strbuf_t *b = bufs[i];
        if (!b)
            continue;
        /* Keeping the grown storage is the fallback when trimming fails. */
        if (b->length > kChannelBytes)
            replace_storage(b, kChannelBytes);
        b->pos = 0;
    }
    return 0;
}

int ysp_strbufs_pop(ysp_strbuf_t **bufs, int n, int bytes)
{
    if (bytes <= 0)
        return 0;
    for (int i = 0; i < n; ++i) {
        // A channel with fewer bytes than asked keeps them all while the others still drop theirs.
        if (bufs[i] && bufs[i]->pos >= bytes)
            drop_front(bufs[i], bytes);
    }
    return 0;
}

namespace {

/* Ends the component that starts after buf->data[mark] (after the '/' at
 * mark when components are kept already). marks holds, per kept component,
 * where buf ended before it. */
int close_component(ysp_strbuf_t *buf, ysp_larray_t *marks, int mark, int start)
{
    const char *c = buf->data + start;
    int len = buf->pos - start;
    int *kept = (int *)marks->slot;
    if (len == 0) {
        // Going back to mark also removes the '/' written after the previous component.
        buf->pos = mark;
    } else if (len == 2 && c[0] == '.' && c[1] == '.') {
        // Going back to the mark of the last kept component removes it and the '/' before it. In
        // a/b/../c the marks are 0 and 1, so buf shrinks to a before /c is added. With nothing
        // kept, the .. vanishes.
        buf->pos = marks->count > 0 ? kept[--marks->count] : mark;
    } else if (len == 1 && c[0] == '.' && marks->count > 0) {
        buf->pos = mark;
    } else if (!ysp_larray_push2(marks, &mark)) {
        return -1;
    }
    return 0;
}

} // namespace

int ysp_strbuf_real_path(ysp_strbuf_t *buf, const char *path, int len)
{
    buf->pos = 0;
    ysp_larray_t *marks = ysp_larray_new(8, sizeof(int));
    if (!marks)
        return -1;
    int ret = 0;
    int mark = 0;
    int start = 0;
    for (int i = 0; i < len && ret == 0;) {
        if (path[i] == '/') {
            ret = close_component(buf, marks, mark, start);
            // mark is taken before the separator is added, start after it. A leading '/' is not
            // written because nothing is kept yet.
            mark = buf->pos;
            if (ret == 0 && marks->count > 0)
                ret = ysp_strbuf_push(buf, "/", 1);
            start = buf->pos;
            ++i;
            continue;
        }
        // Characters are copied whole, so the '/' test meets lead bytes only; the clamp stops at
        // the end of path when the last one is cut short.
        int n = ysp_utf8_bytes(path[i]);
        if (n > len - i)
            n = len - i;
        ret = ysp_strbuf_push(buf, path + i, n);
        i += n;
    }
    if (ret == 0)
        ret = close_component(buf, marks, mark, start);
    ysp_larray_delete(marks);
    return ret;
}
