#define _FILE_OFFSET_BITS 64

#include "ysp/core/riff.h"

#include "ysp/core/debug.h"

#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>

namespace {

/* Capacity per channel when the data chunk is empty. */
constexpr int kEmptyDataCapacity = 10240;

uint16_t get16(const unsigned char *p)
{
    return (uint16_t)(p[0] | p[1] << 8);
}

uint32_t get32(const unsigned char *p)
{
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

/* An 8-byte chunk header. Returns the bytes read: 8, or fewer at the end. */
size_t read_chunk_header(ysp_riff_t *r)
{
    unsigned char b[8];
    const size_t got = fread(b, 1, sizeof(b), r->file);
    if (got == sizeof(b)) {
        memcpy(r->chunk_id, b, 4);
        r->chunk_size = get32(b + 4);
    }
    return got;
}

/* Skips n bytes and the pad byte of an odd chunk, refusing to move past the
 * end of the file (a hostile size would otherwise send us anywhere). */
int skip(FILE *f, int64_t file_size, uint32_t n)
{
    const off_t at = ftello(f);
    const int64_t to = (int64_t)at + n + (n & 1);
    if (at < 0 || to > file_size)
        return -1;
    return fseeko(f, (off_t)to, SEEK_SET);
}

int64_t size_of(FILE *f)
{
    struct stat st;
    return fstat(fileno(f), &st) == 0 ? (int64_t)st.st_size : -1;
}

/* After the data: walk the remaining chunks to the end of the file. */
void ysp_riff_read(ysp_riff_t *r)
{
    const int64_t file_size = size_of(r->file);
    if (r->data_size & 1)
        fgetc(r->file);
    for (;;) {
        const size_t got = read_chunk_header(r);
        if (got == 0)
            return;
        if (got < 8 || skip(r->file, file_size, r->chunk_size) != 0) {
            ysp_debug("Malform riff file\n");
            return;
        }
    }
}

} // namespace

int ysp_riff_open(ysp_riff_t *r, const char *path)
{
    memset(r, 0, sizeof(*r));
    r->file = fopen(path, "rbe");
    if (!r->file) {
        ysp_debug("file open failed:%s\n", path);
        return -1;
    }
    const int64_t file_size = size_of(r->file);
    unsigned char b[24];
    if (file_size < 0 || fread(b, 12, 1, r->file) != 1) {
        ysp_debug("riff header read failed\n");
        goto fail;
    }
    memcpy(r->riff_id, b, 4);
    r->riff_size = get32(b + 4);
    memcpy(r->format, b + 8, 4);
    if (memcmp(r->riff_id, "RIFF", 4) != 0 || memcmp(r->format, "WAVE", 4) != 0) {
        ysp_debug("riff header format is wrong.\n");
        goto fail;
    }
    if (fread(b, 24, 1, r->file) != 1) {
        ysp_debug("riff fmt read failed.\n");
        goto fail;
    }
    memcpy(r->fmt_id, b, 4);
    r->fmt_size = get32(b + 4);
    r->audio_format = get16(b + 8);
    r->channels = get16(b + 10);
    r->sample_rate = get32(b + 12);
    r->byte_rate = get32(b + 16);
    r->block_align = get16(b + 20);
    r->bits_per_sample = get16(b + 22);
    /* A fmt chunk under 16 bytes would have lent us bytes of the next chunk. */
    if (memcmp(r->fmt_id, "fmt ", 4) != 0 || r->fmt_size < 16) {
        ysp_debug("riff fmt format is wrong.\n");
        goto fail;
    }
    /* The extension of a longer fmt chunk; pad included, as for any chunk. */
    if (skip(r->file, file_size, r->fmt_size - 16) != 0) {
        ysp_debug("wavhdr read failed.\n");
        goto fail;
    }
    for (;;) {
        if (read_chunk_header(r) != 8) {
            ysp_debug("wavhdr read failed.\n");
            goto fail;
        }
        if (memcmp(r->chunk_id, "data", 4) == 0)
            break;
        if (skip(r->file, file_size, r->chunk_size) != 0) {
            ysp_debug("wavhdr read failed.\n");
            goto fail;
        }
    }
    r->data_offset = ftello(r->file);
    {
        const int64_t left = file_size - r->data_offset;
        r->data_size = (int64_t)r->chunk_size < left ? r->chunk_size : (uint32_t)left;
    }
    r->data_left = r->data_size;
    return 0;
fail:
    fclose(r->file);
    r->file = nullptr;
    return -1;
}

ysp_strbuf_t **ysp_riff_read_channel(const char *path, int *channels)
{
    ysp_riff_t r;
    if (ysp_riff_open(&r, path) != 0)
        return nullptr;
    const int nch = r.channels, width = r.bits_per_sample / 8, frame = nch * width;
    if (nch < 1 || width < 1) {
        ysp_debug("%s: %d channels of %d bits cannot be split\n", path, nch, (int)r.bits_per_sample);
        fclose(r.file);
        return nullptr;
    }
    const int64_t per_channel = r.data_size / nch;
    ysp_strbuf_t **bufs = ysp_strbufs_new(nch);
    unsigned char *one = (unsigned char *)malloc((size_t)frame);
    bool ok = bufs && one;
    for (int c = 0; ok && c < nch; ++c)
        ok = per_channel <= INT_MAX &&
             ysp_strbuf_resize(bufs[c], r.data_size ? (int)per_channel : kEmptyDataCapacity) == 0;
    while (ok && r.data_left > 0) {
        const size_t want = r.data_left < (uint32_t)frame ? r.data_left : (size_t)frame;
        const size_t got = fread(one, 1, want, r.file);
        r.data_left -= (uint32_t)got;
        /* The end of the data, or a partial last frame, which is dropped. */
        if (got < (size_t)frame)
            break;
        for (int c = 0; ok && c < nch; ++c)
            ok = ysp_strbuf_push(bufs[c], one + c * width, width) == 0;
    }
    if (ok && r.data_left == 0)
        ysp_riff_read(&r);
    free(one);
    fclose(r.file);
    if (!ok) {
        ysp_debug("%s: out of memory\n", path);
        ysp_strbufs_delete(bufs, bufs ? nch : 0);
        return nullptr;
    }
    *channels = nch;
    return bufs;
}
