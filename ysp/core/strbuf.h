#ifndef YSP_CORE_STRBUF_H
#define YSP_CORE_STRBUF_H

/* Growable byte buffer. The used bytes always start at data, so a FIFO pop
 * moves the rest down and readers can take data as the oldest byte. When it
 * must grow, the capacity becomes the larger of length * rate and what is
 * needed; a failed growth leaves the buffer as it was. */
typedef struct {
    char *data;
    int pos;    /* bytes used */
    int length; /* capacity */
    float rate; /* growth factor: the rate given at creation plus 1 */
} ysp_strbuf_t;

ysp_strbuf_t *ysp_strbuf_new(int size, float rate);
int ysp_strbuf_delete(ysp_strbuf_t *buf);
int ysp_strbuf_resize(ysp_strbuf_t *buf, int size);
int ysp_strbuf_expand(ysp_strbuf_t *buf, int n);
int ysp_strbuf_push(ysp_strbuf_t *buf, const void *data, int n);
int ysp_strbuf_push_float(ysp_strbuf_t *buf, const float *data, int n);
int ysp_strbuf_push_front(ysp_strbuf_t *buf, const void *data, int n);
int ysp_strbuf_push_f(ysp_strbuf_t *buf, const char *format, ...) __attribute__((format(printf, 2, 3)));
int ysp_strbuf_pop(ysp_strbuf_t *buf, void *out, int n);

/* One FIFO per channel: 1024 bytes each, doubling. */
ysp_strbuf_t **ysp_strbufs_new(int n);
int ysp_strbufs_delete(ysp_strbuf_t **bufs, int n);
int ysp_strbufs_reset(ysp_strbuf_t **bufs, int n);
int ysp_strbufs_pop(ysp_strbuf_t **bufs, int n, int bytes);

/* Collapses ".", ".." and repeated '/' of a path into buf, without leading
 * or trailing '/'; a leading "." is kept ("./cfg"). */
int ysp_strbuf_real_path(ysp_strbuf_t *buf, const char *path, int len);

#endif
