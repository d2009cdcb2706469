/* Recordings may pass 2 GiB on a 32-bit system: keep file offsets 64-bit. */
#define _FILE_OFFSET_BITS 64

#include "ysp/core/wavfile.h"

#include "ysp/core/debug.h"
#include "ysp/core/file.h"

#include <stdlib.h>
#include <string.h>
#include <sys/types.h>

namespace {

/* The RIFF size field is 32-bit and counts 36 header bytes beside the data. */
constexpr int64_t kMaxDataBytes = 0xFFFFFFFFLL - 36;

unsigned char *put16(unsigned char *p, uint16_t v)
{
    p[0] = (unsigned char)v;
    p[1] = (unsigned char)(v >> 8);
    return p + 2;
}

unsigned char *put32(unsigned char *p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = (unsigned char)(v >> (8 * i));
    return p + 4;
}

unsigned char *put_id(unsigned char *p, const char id[4])
{
    memcpy(p, id, 4);
    return p + 4;
}

int write_header(ysp_wavfile_t *w)
{
    unsigned char bytes[WAVEHDR_BYTES];
    wavehdr_to_bytes(&w->header, bytes);
    return fwrite(bytes, sizeof(bytes), 1, w->file) == 1 ? 0 : -1;
}

/* Header with the current sizes at the start of the file, then back to the end of the data. */
int refresh_header(ysp_wavfile_t *w)
{
    if (fseeko(w->file, 0, SEEK_SET) != 0)
        return -1;
    wavehdr_set_size(&w->header, w->total);
    if (write_header(w) != 0)
        return -1;
    if (fflush(w->file) != 0)
        return -1;
    if (fseeko(w->file, (off_t)(WAVEHDR_BYTES + w->total), SEEK_SET) != 0)
        return -1;
    w->since = 0;
    return 0;
}

/* With force the file is closed whatever happens to its header. */
int finish(ysp_wavfile_t *w, bool force)
{
    if (!w->file)
        return 0;
    int ret = 0;
    if (fseeko(w->file, 0, SEEK_SET) != 0) {
        ret = -1;
    } else {
        wavehdr_set_size(&w->header, w->total);
        ret = write_header(w);
    }
    if (ret != 0) {
        ysp_debug("header of the recording could not be written\n");
        if (!force)
            return -1;
    }
    if (fclose(w->file) != 0)
        ret = -1;
    w->file = nullptr;
    return ret;
}

} // namespace

void wavehdr_init(wavehdr_t *h)
{
    if (!h)
        return;
    memcpy(h->riff_id, "RIFF", 4);
    memcpy(h->wave_id, "WAVE", 4);
    memcpy(h->fmt_id, "fmt ", 4);
    h->fmt_size = 16;
    h->audio_format = 1;
    memcpy(h->data_id, "data", 4);
}

wavehdr_t *wavehdr_set_fmt(wavehdr_t *h, int channels, int rate, int bytes_per_sample)
{
    if (!h)
        return nullptr;
    h->channels = (uint16_t)channels;
    h->sample_rate = (uint32_t)rate;
    h->block_align = (uint16_t)(channels * bytes_per_sample);
    h->byte_rate = (uint32_t)rate * h->block_align;
    h->bits_per_sample = (uint16_t)(bytes_per_sample * 8);
    return h;
}

void wavehdr_set_size(wavehdr_t *h, int64_t data_bytes)
{
    if (data_bytes < 0)
        data_bytes = 0;
    if (data_bytes > kMaxDataBytes)
        data_bytes = kMaxDataBytes;
    h->data_size = (uint32_t)data_bytes;
    h->riff_size = (uint32_t)(data_bytes + 36);
}

void wavehdr_to_bytes(const wavehdr_t *h, unsigned char out[WAVEHDR_BYTES])
{
    unsigned char *p = put_id(out, h->riff_id);
    p = put32(p, h->riff_size);
    p = put_id(p, h->wave_id);
    p = put_id(p, h->fmt_id);
    p = put32(p, h->fmt_size);
    p = put16(p, h->audio_format);
    p = put16(p, h->channels);
    p = put32(p, h->sample_rate);
    p = put32(p, h->byte_rate);
    p = put16(p, h->block_align);
    p = put16(p, h->bits_per_sample);
    p = put_id(p, h->data_id);
    put32(p, h->data_size);
}

ysp_wavfile_t *ysp_wavfile_new(int rate)
{
    if (rate < 1) {
        ysp_debug("refused sample rate %d\n", rate);
        return nullptr;
    }
    ysp_wavfile_t *w = (ysp_wavfile_t *)calloc(1, sizeof(*w));
    if (!w)
        return nullptr;
    wavehdr_init(&w->header);
    wavehdr_set_fmt(&w->header, 1, rate, 2);
    w->interval = -1;
    return w;
}

int ysp_wavfile_set_channel(ysp_wavfile_t *w, int channels)
{
    return ysp_wavfile_set_channel2(w, channels, 2);
}

int ysp_wavfile_set_channel2(ysp_wavfile_t *w, int channels, int bytes_per_sample)
{
    /* Beyond these the 16-bit channel and block-align fields would wrap. */
    if (channels < 1 || channels > 65535 || bytes_per_sample < 1 || bytes_per_sample > 4 ||
        channels * bytes_per_sample > 65535) {
        ysp_debug("refused %d channels of %d bytes\n", channels, bytes_per_sample);
        return -1;
    }
    wavehdr_set_fmt(&w->header, channels, (int)w->header.sample_rate, bytes_per_sample);
    return 0;
}

int ysp_wavfile_open(ysp_wavfile_t *w, const char *path)
{
    finish(w, true);
    w->total = 0;
    w->since = 0;
    /* Not ysp_file_open: the file must be opened here, with 64-bit offsets. */
    if (ysp_mkdir_p(path, '/', 0) == 0)
        w->file = fopen(path, "wbe");
    if (!w->file) {
        ysp_debug("cannot create %s\n", path);
        return -1;
    }
    if (write_header(w) != 0) {
        ysp_debug("cannot write the header of %s\n", path);
        fclose(w->file);
        w->file = nullptr;
        return -1;
    }
    /* On disk at once, so that a recording that never gets data still has
     * its header while the writer lives; a failure shows at the next write
     * or the close. */
    fflush(w->file);
    return 0;
}

int ysp_wavfile_write(ysp_wavfile_t *w, const void *data, int len)
{
    if (!w->file || len < 1 || fwrite(data, (size_t)len, 1, w->file) != 1)
        return -1;
    w->since += len;
    w->total += len;
    if (w->interval >= 0 && w->since > w->interval)
        return refresh_header(w);
    return 0;
}

int ysp_wavfile_close(ysp_wavfile_t *w)
{
    return finish(w, false);
}

int ysp_wavfile_delete(ysp_wavfile_t *w)
{
    if (w) {
        finish(w, true);
        free(w);
    }
    return 0;
}
