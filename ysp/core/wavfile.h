#ifndef YSP_CORE_WAVFILE_H
#define YSP_CORE_WAVFILE_H
#include <stdint.h>
#include <stdio.h>

/* The 44-byte canonical PCM WAV header. Stored on disk little-endian, field
 * by field in this order. */
typedef struct {
    char riff_id[4];       /* "RIFF" */
    uint32_t riff_size;    /* data_size + 36 */
    char wave_id[4];       /* "WAVE" */
    char fmt_id[4];        /* "fmt " */
    uint32_t fmt_size;     /* 16 */
    uint16_t audio_format; /* 1: PCM */
    uint16_t channels;
    uint32_t sample_rate;
    uint32_t byte_rate;       /* sample_rate * block_align */
    uint16_t block_align;     /* channels * bytes per sample */
    uint16_t bits_per_sample; /* bytes per sample * 8 */
    char data_id[4];          /* "data" */
    uint32_t data_size;
} wavehdr_t;

#define WAVEHDR_BYTES 44

/* The constant fields; a null header is ignored. */
void wavehdr_init(wavehdr_t *header);
/* Returns the header, null for null. */
wavehdr_t *wavehdr_set_fmt(wavehdr_t *header, int channels, int rate, int bytes_per_sample);
/* Sizes past what the 32-bit fields hold are clamped (RIFF size at 2^32 - 1). */
void wavehdr_set_size(wavehdr_t *header, int64_t data_bytes);
/* The on-disk form of the header. */
void wavehdr_to_bytes(const wavehdr_t *header, unsigned char out[WAVEHDR_BYTES]);

/* PCM recorder whose header can be kept valid while the file grows. */
typedef struct {
    wavehdr_t header; /* written as it is held here */
    FILE *file;       /* null when closed */
    int64_t total;    /* data bytes written since open */
    int interval;     /* -1: header sizes only at close; n >= 0: rewritten once more than n bytes came */
    int64_t since;    /* data bytes since the header was last written */
} ysp_wavfile_t;

/* One channel of 16-bit samples at rate; interval -1, no file. rate < 1 is
 * refused (null). */
ysp_wavfile_t *ysp_wavfile_new(int rate);
/* Channel count with 16-bit samples, or with bytes_per_sample-byte samples;
 * the rate is kept. Channels outside 1 .. 65535 or sample widths outside
 * 1 .. 4 bytes are refused (-1, header unchanged). */
int ysp_wavfile_set_channel(ysp_wavfile_t *w, int channels);
int ysp_wavfile_set_channel2(ysp_wavfile_t *w, int channels, int bytes_per_sample);
/* Closes a file still open, resets the counts, creates missing parent
 * directories, truncates or creates path and writes the header held in
 * memory (after a previous file, with that file's sizes until the first
 * rewrite). 0, or -1 when the file cannot be opened or the header written. */
int ysp_wavfile_open(ysp_wavfile_t *w, const char *path);
/* Appends len bytes in one write (len < 1 fails), then rewrites the header
 * when the interval says so. 0 or -1. */
int ysp_wavfile_write(ysp_wavfile_t *w, const void *data, int len);
/* Final sizes into the header, flush, close. 0 also when no file is open; -1
 * when the header cannot be written, and the file then stays open. */
int ysp_wavfile_close(ysp_wavfile_t *w);
/* Like close, but the file is closed even when its header cannot be
 * written; frees the writer. Returns 0. */
int ysp_wavfile_delete(ysp_wavfile_t *w);

#endif
