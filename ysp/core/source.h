#ifndef YSP_CORE_SOURCE_H
#define YSP_CORE_SOURCE_H
#include <stdio.h>

#include "ysp/core/str.h"
#include "ysp/core/strbuf.h"

/* Byte sources: model files and data read from a file, a string or a pack
 * item through one set of token, number and float readers. */

typedef struct {
    int (*get)(void *data);                            /* next byte 0..255, or -1 at the end */
    int (*unget)(void *data, int ch);                  /* puts back the last byte read */
    int (*get_buf)(void *data, char *dst, int n);      /* n, or -1 when fewer remain; may be null */
    ysp_string_t *(*get_data)(void *data);             /* pack items only */
    int (*read_string)(void *data, ysp_strbuf_t *buf); /* null: the generic token reader */
    void *data;
    unsigned int flags; /* bit 0: swap, set on a little-endian host */
} ysp_source_t;

enum { YSP_SOURCE_SWAP = 1 };

typedef int (*ysp_source_reader_f)(void *user, ysp_source_t *source);
typedef int (*ysp_source_load_f)(void *hook, void *user, ysp_source_reader_f reader, const char *name);

/* Opens a named model file: hook is null for plain files, the pack for packs. */
typedef struct {
    void *hook;
    ysp_source_load_f load;
} ysp_source_loader_t;

enum { YSP_SOURCE_FILE_BUF = 4096 };

typedef struct {
    FILE *fp;
    char *buf;
    char *end; /* end of the valid bytes */
    char *cursor;
    unsigned int flags; /* bit 0: end of file seen */
    int size;
} ysp_source_file_item_t;

typedef struct {
    const char *data;
    int len;
    int pos;
} ysp_source_str_t;

int ysp_is_little_endian(void);

int ysp_source_loader_load(ysp_source_loader_t *loader, void *user, ysp_source_reader_f reader,
                           const char *name);
int ysp_source_load_file_v(void *hook, void *user, ysp_source_reader_f reader, const char *path);
float *ysp_file_read_float(const char *path, int *count);

int ysp_source_init(ysp_source_t *source);
int ysp_source_init_str(ysp_source_t *source, const char *data, int len);
int ysp_source_clean_str(ysp_source_t *source);

int ysp_source_str_get(void *data);
int ysp_sources_str_unget(void *data, int ch);
int ysp_source_file_item_get(void *data);
int ysp_source_file_item_unget(void *data, int ch);
int ysp_source_file_item_get_buf(void *data, char *dst, int n);

int ysp_source_read_char(ysp_source_t *source);
int ysp_source_read_string(ysp_source_t *source, ysp_strbuf_t *buf);
int ysp_source_atoi(ysp_source_t *source, int *value);
int ysp_source_atof(ysp_source_t *source, double *value);
int ysp_source_read_float(ysp_source_t *source, float *out, int n, int binary);
int ysp_source_read_float_little(ysp_source_t *source, float *out, int n, int binary);

#endif
