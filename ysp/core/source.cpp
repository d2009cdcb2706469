/*
 * Reads characters, tokens, numbers and float vectors through the function pointers of a source,
 * so the same readers work on a file and on text in memory. The readers pass source->data to get
 * and put one byte of lookahead back with unget. A file source refills a fixed buffer as it runs
 * dry, while a string source walks the caller's text. A source must be initialised before any
 * reader uses it, and one handed to a load callback is valid only during that call.
 */
#include "ysp/core/source.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "ysp/core/array.h"
#include "ysp/core/debug.h"

// Looks at the lowest-addressed byte of a 16-bit 1, which is stored as 01 00 on a little-endian
// host and 00 01 on a big-endian one.
int ysp_is_little_endian(void)
{
    uint16_t one = 1;
    unsigned char first;
    memcpy(&first, &one, 1);
    return first == 1;
}

int ysp_source_init(ysp_source_t *source)
{
    *source = ysp_source_t{};
    // With this flag ysp_source_read_float takes binary floats as big-endian on either kind of
    // host.
    source->flags = ysp_is_little_endian() ? YSP_SOURCE_SWAP : 0;
    return 0;
}

/* ---- string source ---- */

int ysp_source_str_get(void *data)
{
    auto *s = (ysp_source_str_t *)data;
    if (s->pos >= s->len)
        return -1;
    // The cast keeps a 0xff byte at 255; as a signed char it would read as -1, the end marker.
    return (unsigned char)s->data[s->pos++];
}

// Steps back over the text instead of storing ch. The get at the end does not advance pos, so
// undoing a -1 would repeat the last byte.
int ysp_sources_str_unget(void *data, int ch)
{
    auto *s = (ysp_source_str_t *)data;
    if (ch != -1 && s->pos > 0)
        --s->pos;
    return 0;
}

// Keeps a pointer to data without copying it, so the text must outlive the source. The position
// record is allocated here and released by ysp_source_clean_str.
int ysp_source_init_str(ysp_source_t *source, const char *data, int len)
{
    ysp_source_init(source);
    auto *s = (ysp_source_str_t *)calloc(1, sizeof(ysp_source_str_t));
    if (!s)
        return -1;
    s->data = data;
    s->len = len > 0 ? len : 0;
    source->data = s;
    source->get = ysp_source_str_get;
    source->unget = ysp_sources_str_unget;
    return 0;
}

int ysp_source_clean_str(ysp_source_t *source)
{
    free(source->data);
    source->data = nullptr;
    return 0;
}

/* ---- file source ---- */

static bool file_fill(ysp_source_file_item_t *f)
{
    if (f->flags & 1u)
        return false;
    size_t got = fread(f->buf, 1, (size_t)f->size, f->fp);
    // A short read marks the end, yet its bytes are still served: a 5000-byte file fills 4096,
    // then 904 with the flag set. A file of exactly 4096 bytes gets the flag on a second, empty
    // fill.
    if (got < (size_t)f->size)
        f->flags |= 1u;
    f->cursor = f->buf;
    f->end = f->buf + got;
    return got > 0;
}

int ysp_source_file_item_get(void *data)
{
    auto *f = (ysp_source_file_item_t *)data;
    if (f->cursor >= f->end && !file_fill(f))
        return -1;
    return (unsigned char)*f->cursor++;
}

int ysp_source_file_item_unget(void *data, int ch)
{
    auto *f = (ysp_source_file_item_t *)data;
    /* Putting back the end marker would invent a 0xff byte; after a refill
     * at a buffer boundary it would also land before the buffer. */
    if (ch == -1)
        return 0;
    // One put-back after a successful get always fits, because get leaves cursor at least one past
    // buf, even just after a refill.
    if (f->cursor <= f->buf) {
        ysp_debug("unget\n");
        exit(0);
    }
    *--f->cursor = (char)ch;
    return 0;
}

// Drains what is left in the buffer before refilling: 6000 bytes from a full 4096-byte buffer are
// copied as 4096 and 1904. On -1 the bytes copied so far are already consumed.
int ysp_source_file_item_get_buf(void *data, char *dst, int n)
{
    auto *f = (ysp_source_file_item_t *)data;
    int done = 0;
    while (done < n) {
        if (f->cursor >= f->end && !file_fill(f))
            return -1;
        int k = (int)(f->end - f->cursor);
        if (k > n - done)
            k = n - done;
        memcpy(dst + done, f->cursor, (size_t)k);
        f->cursor += k;
        done += k;
    }
    return n;
}

// Owns the file and its buffer for one scope. source.data points into the object itself, so it
// must not be copied or moved. ok is set last, and the destructor copes with a constructor that
// stopped early.
struct FileSource {
    ysp_source_t source;
    ysp_source_file_item_t item{};
    bool ok = false;

    explicit FileSource(const char *path)
    {
        ysp_source_init(&source);
        item.fp = fopen(path, "rbe");
        if (!item.fp)
            return;
        item.size = YSP_SOURCE_FILE_BUF;
        item.buf = (char *)malloc((size_t)item.size);
        if (!item.buf)
            return;
        // An empty range makes the first get fill the buffer.
        item.cursor = item.end = item.buf;
        source.get = ysp_source_file_item_get;
        source.unget = ysp_source_file_item_unget;
        source.get_buf = ysp_source_file_item_get_buf;
        source.data = &item;
        ok = true;
    }
    ~FileSource()
    {
        if (item.fp)
            fclose(item.fp);
        free(item.buf);
    }
};

int ysp_source_loader_load(ysp_source_loader_t *loader, void *user, ysp_source_reader_f reader,
                           const char *name)
{
    return loader->load(loader->hook, user, reader, name);
}

int ysp_source_load_file_v(void *, void *user, ysp_source_reader_f reader, const char *path)
{
    // Starting at -1 makes a file that cannot be opened fail like a reader that returns non-zero.
    // The inner scope closes the file before the message is printed.
    int ret = -1;
    {
        FileSource f(path);
        if (f.ok)
            ret = reader(user, &f.source);
    }
    if (ret != 0) {
        /* Reported under the name the rest of the system knows it by. */
        printf("%s:%d:load %s failed.\n", "ysp_source_load_file", __LINE__, path);
        fflush(stdout);
    }
    return ret;
}

// Collects numbers until one cannot be read, be it the end or other text. The caller frees the
// result with free.
float *ysp_file_read_float(const char *path, int *count)
{
    *count = 0;
    FileSource f(path);
    if (!f.ok)
        return nullptr;
    ysp_larray_t *values = ysp_larray_new(100, sizeof(float));
    if (!values)
        return nullptr;
    double v;
    while (ysp_source_atof(&f.source, &v) == 0) {
        float x = (float)v;
        if (!ysp_larray_push2(values, &x))
            break;
    }
    // At least one element is requested, so a file without numbers gives a non-null result with
    // *count 0, distinct from a failure.
    float *out = (float *)calloc(values->count > 0 ? (size_t)values->count : 1, sizeof(float));
    if (out) {
        if (values->count > 0)
            memcpy(out, values->slot, (size_t)values->count * sizeof(float));
        *count = values->count;
    }
    ysp_larray_delete(values);
    return out;
}

/* ---- readers ---- */

int ysp_source_read_char(ysp_source_t *source)
{
    return source->get(source->data);
}

static int octal(int c)
{
    return c >= '0' && c <= '7' ? c - '0' : -1;
}

// Reads one token, either up to a blank or between matching single or double quotes. Returns -1
// when the input ends before a token starts.
static int generic_read_string(ysp_source_t *s, ysp_strbuf_t *buf)
{
    int c = s->get(s->data);
    while (ysp_is_blank(c))
        c = s->get(s->data);
    if (c == -1)
        return -1;
    int quote = 0;
    if (c == '"' || c == '\'') {
        quote = c;
        c = s->get(s->data);
    }
    for (;; c = s->get(s->data)) {
        if (c == -1)
            return 0;
        // A closing quote is consumed, but the blank after a bare token is put back for the next
        // reader.
        if (quote ? c == quote : ysp_is_blank(c)) {
            if (!quote)
                s->unget(s->data, c);
            return 0;
        }
        if (c == '\\') {
            c = s->get(s->data);
            if (c == -1)
                return -1;
            // An octal escape needs exactly three digits: \101 gives 1, 8, then 65, the letter A.
            // Any other character after the backslash is taken as it is, so an escaped quote does
            // not end the token.
            if (octal(c) >= 0) {
                int v = octal(c);
                for (int i = 0; i < 2; ++i) {
                    int d = octal(s->get(s->data));
                    if (d < 0)
                        return -1;
                    v = v * 8 + d;
                }
                c = v & 0xff;
            }
        }
        char ch = (char)c;
        if (ysp_strbuf_push(buf, &ch, 1) != 0)
            return -1;
    }
}

int ysp_source_read_string(ysp_source_t *source, ysp_strbuf_t *buf)
{
    buf->pos = 0;
    if (source->read_string)
        return source->read_string(source->data, buf);
    return generic_read_string(source, buf);
}

// Accepts digits only after leading blanks; a sign gives -1 and leaves *value untouched.
int ysp_source_atoi(ysp_source_t *source, int *value)
{
    int c = source->get(source->data);
    while (ysp_is_blank(c))
        c = source->get(source->data);
    if (c < '0' || c > '9')
        return -1;
    int v = 0;
    for (; c >= '0' && c <= '9'; c = source->get(source->data))
        v = (int)((unsigned int)v * 10u + (unsigned int)(c - '0')); /* wraps like the int it is */
    // For "42]" v goes 4, 42, and the bracket is put back for the next reader.
    source->unget(source->data, c);
    *value = v;
    return 0;
}

int ysp_source_atof(ysp_source_t *source, double *value)
{
    return ysp_read_number([source] { return source->get(source->data); },
                           [source](int c) { source->unget(source->data, c); }, value);
}

static int read_float(ysp_source_t *source, float *out, int n, int binary, bool may_swap)
{
    if (n < 0)
        return -1;
    if (!binary) {
        for (int i = 0; i < n; ++i) {
            double v;
            if (ysp_source_atof(source, &v) != 0)
                return -1;
            out[i] = (float)v;
        }
        return 0;
    }
    // Keeps 4 * n within int: the largest n allowed, 536870911, gives 2147483644 bytes.
    if ((size_t)n > (size_t)INT32_MAX / 4)
        return -1;
    char *bytes = (char *)out;
    int total = 4 * n;
    if (source->get_buf) {
        if (source->get_buf(source->data, bytes, total) != total)
            return -1;
    } else {
        // Sources without a block read, such as string sources, deliver the bytes one at a time.
        for (int i = 0; i < total; ++i) {
            int c = source->get(source->data);
            if (c == -1)
                return -1;
            bytes[i] = (char)c;
        }
    }
    // Reverses each group of four in place: 3f 80 00 00 becomes 00 00 80 3f, which is 1.0 on a
    // little-endian host.
    if (may_swap && (source->flags & YSP_SOURCE_SWAP)) {
        for (int i = 0; i < total; i += 4) {
            char t0 = bytes[i], t1 = bytes[i + 1];
            bytes[i] = bytes[i + 3];
            bytes[i + 1] = bytes[i + 2];
            bytes[i + 2] = t1;
            bytes[i + 3] = t0;
        }
    }
    return 0;
}

int ysp_source_read_float(ysp_source_t *source, float *out, int n, int binary)
{
    return read_float(source, out, n, binary, true);
}

// Leaves binary floats in the byte order they were stored in; text input is read as in
// ysp_source_read_float.
int ysp_source_read_float_little(ysp_source_t *source, float *out, int n, int binary)
{
    return read_float(source, out, n, binary, false);
}
