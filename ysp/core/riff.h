#ifndef YSP_CORE_RIFF_H
#define YSP_CORE_RIFF_H
#include <stdint.h>
#include <stdio.h>

#include "ysp/core/strbuf.h"

/* Reader of RIFF/WAVE files: the header and format fields as read, and the
 * position of the sample data. */
typedef struct {
    FILE *file;
    char riff_id[4];
    uint32_t riff_size;
    char format[4];
    char fmt_id[4];
    uint32_t fmt_size;
    uint16_t audio_format;
    uint16_t channels;
    uint32_t sample_rate;
    uint32_t byte_rate;
    uint16_t block_align;
    uint16_t bits_per_sample;
    char chunk_id[4]; /* the last chunk header read */
    uint32_t chunk_size;
    int64_t data_offset;
    uint32_t data_size; /* the data chunk's size, cut to what the file holds */
    uint32_t data_left; /* data bytes still to read */
} ysp_riff_t;

/* Opens path and positions it at the first sample byte; chunks before the
 * data are skipped (odd sizes with their pad byte). 0, or -1 with a message
 * and the file closed. */
int ysp_riff_open(ysp_riff_t *reader, const char *path);

/* The whole file as one byte buffer per channel, *channels set to their
 * count; null when the file is no WAV file or declares no channels or
 * samples under 8 bits. Free with ysp_strbufs_delete(bufs, *channels). */
ysp_strbuf_t **ysp_riff_read_channel(const char *path, int *channels);

#endif
