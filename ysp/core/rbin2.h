#ifndef YSP_CORE_RBIN2_H
#define YSP_CORE_RBIN2_H
#include <stdio.h>

#include "ysp/core/heap.h"
#include "ysp/core/queue.h"
#include "ysp/core/source.h"
#include "ysp/core/str.h"

/* Resource pack reader: a directory of named items, item bytes loaded only
 * when looked up. A pack may start at an offset inside a larger file. */

typedef struct {
    ysp_queue_t items; /* ysp_rbin2_item_t, directory order */
    ysp_heap_t *heap;  /* items, names, path, arena-loaded bytes */
    FILE *fp;          /* open from a successful read until delete */
    char *path;
    int version;
    unsigned int flags; /* bit 0: keep bytes loaded for a reader */
} ysp_rbin2_t;

enum { YSP_RBIN2_KEEP = 1 };

typedef struct {
    ysp_queue_node_t link;
    ysp_rbin2_t *pack;
    ysp_string_t name;  /* plain text, in the arena */
    ysp_string_t *data; /* null until loaded */
    int offset;         /* absolute position in the file */
    int length;
    const char *cursor; /* byte source over the item */
    const char *end;
    unsigned int inverted : 1;
    unsigned int in_heap : 1; /* data lives in the pack's arena */
} ysp_rbin2_item_t;

ysp_rbin2_t *ysp_rbin2_new(void);
int ysp_rbin2_delete(ysp_rbin2_t *pack);
int ysp_rbin2_read(ysp_rbin2_t *pack, const char *path);
int ysp_rbin2_read2(ysp_rbin2_t *pack, const char *path, int base);
ysp_rbin2_item_t *ysp_rbin2_get(ysp_rbin2_t *pack, const char *name, int len);
ysp_rbin2_item_t *ysp_rbin2_get2(ysp_rbin2_t *pack, const char *name, int len);
ysp_rbin2_item_t *ysp_rbin2_get3(ysp_rbin2_t *pack, const char *name, int len, void *in_arena);
int ysp_rbin2_load_item(ysp_rbin2_t *pack, ysp_rbin2_item_t *item, void *in_arena);
int ysp_rbin2_item_clean(ysp_rbin2_item_t *item);
int ysp_rbin2_load_file(void *pack, void *user, ysp_source_reader_f reader, const char *name);
int ysp_rbin2_is_file_reverse(ysp_rbin2_t *pack, const char *name, int len);
void ysp_rbin_reverse_data(char *buf, int len);

int ysp_rbin2_item_get(void *item);
int ysp_rbin2_item_unget(void *item, int ch);
int ysp_rbin2_item_get2(void *item, char *dst, int n);
ysp_string_t *ysp_rbin2_item_get3(void *item);
int ysp_rbin2_read_string(void *item, ysp_strbuf_t *buf);

#endif
