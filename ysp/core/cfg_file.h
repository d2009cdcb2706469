#ifndef YSP_CORE_CFG_FILE_H
#define YSP_CORE_CFG_FILE_H

#include "ysp/core/array.h"
#include "ysp/core/heap.h"
#include "ysp/core/queue.h"
#include "ysp/core/rbin2.h"
#include "ysp/core/str.h"
#include "ysp/core/strbuf.h"

/* The configuration language: name=value; statements, name={...} sections,
 * name=[a, b] arrays, ${name} variables, #include and if/then/else/end,
 * parsed into a tree of sections. Everything of a tree (sections, keys,
 * values, arrays, conditions) lives in the parser's arena until the parser
 * is deleted; a lookup's result stays valid that long. */

enum {
    YSP_CFG_STRING = 0,
    YSP_CFG_LC = 1,
    YSP_CFG_ARRAY = 2,
};

typedef struct ysp_local_cfg ysp_local_cfg_t;

/* One section's items and the arena they are allocated from. */
typedef struct {
    ysp_queue_t queue; /* ysp_cfg_item_t, order of first definition */
    ysp_heap_t *heap;
} ysp_cfg_queue_t;

typedef struct {
    ysp_queue_node_t link;
    int type;          /* YSP_CFG_STRING, YSP_CFG_LC or YSP_CFG_ARRAY */
    ysp_string_t *key; /* NUL after the bytes; never null data */
    void *value;       /* ysp_string_t *, ysp_local_cfg_t * or ysp_array_t * of ysp_string_t * */
} ysp_cfg_item_t;

struct ysp_local_cfg {
    ysp_queue_node_t link; /* in the parser's list of sections */
    ysp_string_t name;     /* "main" for the root */
    ysp_cfg_queue_t *items;
    ysp_heap_t *heap;
    ysp_local_cfg_t *parent; /* null for the root */
};

typedef struct {
    ysp_queue_node_t link;
    ysp_string_t *name;
    ysp_string_t *value; /* null: the term only asks that the name exists */
} ysp_cfg_term_t;

enum {
    YSP_CFG_COND_OR = 1,    /* clear: every term must hold */
    YSP_CFG_COND_VALUE = 2, /* the condition holds */
};

typedef struct {
    ysp_queue_node_t link;
    ysp_queue_t terms; /* ysp_cfg_term_t */
    unsigned char flags;
} ysp_cfg_condition_t;

enum {
    YSP_CFG_FLAG_ELEM_ESCAPE = 1, /* next byte of a quoted array element is literal */
    YSP_CFG_FLAG_QUOTED = 2,
    YSP_CFG_FLAG_INCLUDE = 4, /* the statement being read is an #include */
};

typedef struct {
    ysp_queue_t sections; /* ysp_local_cfg_t, root first */
    ysp_rbin2_t *pack;    /* includes come from here; null: from disk */
    ysp_heap_t *heap;
    ysp_local_cfg_t *main;
    ysp_local_cfg_t *cur;
    int state;
    int ret_state;  /* where a ${name} goes back to */
    int cond_state; /* -1 fresh, 0 between words, 1 in a word, 2 in a term value */
    ysp_strbuf_t *name;
    ysp_strbuf_t *value;
    ysp_strbuf_t *var;
    ysp_queue_t conds;  /* ysp_cfg_condition_t, innermost at the tail */
    ysp_array_t *array; /* the array elements go to */
    int depth;          /* open sub-sections */
    char quote;
    char esc;
    unsigned int flags;
    int include_depth; /* nested #include levels, bounded so a file can't include itself forever */
} ysp_cfg_file_t;

/* Deepest #include nesting accepted. */
enum { YSP_CFG_MAX_INCLUDE_DEPTH = 16 };

ysp_cfg_file_t *ysp_cfg_file_new(void);
ysp_cfg_file_t *ysp_cfg_file_new_ex(int buffer_size, int block_size);
int ysp_cfg_file_delete(ysp_cfg_file_t *file);
void ysp_cfg_file_set_rbin(ysp_cfg_file_t *file, ysp_rbin2_t *pack);
int ysp_cfg_file_add_var(ysp_cfg_file_t *file, const char *name, int name_len, const char *value,
                         int value_len);
/* Parses text from the root section; open sections and conditions carry
 * over from an earlier feed. Returns 0, or -1 after a syntax error (items
 * stored before the error stay). */
int ysp_cfg_file_feed(ysp_cfg_file_t *file, const char *text, int len);
/* Parses a file with "pwd" set to its directory ("." when it has none). */
ysp_cfg_file_t *ysp_cfg_file_new_fn(const char *path);
int ysp_cfg_file_feed_string(ysp_cfg_file_t *file, const char *text, int len);
/* String items of the current section only. */
ysp_string_t *ysp_cfg_file_get_var(ysp_cfg_file_t *file, const char *name, int len);

ysp_local_cfg_t *ysp_local_cfg_new_h(ysp_heap_t *heap);
ysp_cfg_queue_t *ysp_cfg_queue_new_h(ysp_heap_t *heap);
ysp_cfg_item_t *ysp_cfg_queue_find(ysp_cfg_queue_t *list, const char *name, int len);
/* "nil" removes the key instead of storing it. */
int ysp_cfg_queue_add_string(ysp_cfg_queue_t *list, const char *name, int name_len, const char *value,
                             int value_len);
int ysp_cfg_queue_add_lc(ysp_cfg_queue_t *list, const char *name, int len, ysp_local_cfg_t *section);
int ysp_cfg_queue_add_array(ysp_cfg_queue_t *list, const char *name, int len, ysp_array_t *array);
int ysp_cfg_queue_add(ysp_cfg_queue_t *list, ysp_cfg_item_t *item);
int ysp_cfg_queue_remove(ysp_cfg_queue_t *list, ysp_cfg_item_t *item);

/* Lookups search the section, then each ancestor; an item of the key but
 * of another kind is passed over. Null when nothing is found. */
ysp_string_t *ysp_local_cfg_find_string(ysp_local_cfg_t *section, const char *name, int len);
ysp_string_t *ysp_local_cfg_find_string2(ysp_local_cfg_t *section, const char *name, int len, int up);
ysp_local_cfg_t *ysp_local_cfg_find_lc(ysp_local_cfg_t *section, const char *name, int len);
ysp_array_t *ysp_local_cfg_find_array(ysp_local_cfg_t *section, const char *name, int len);
ysp_cfg_item_t *ysp_local_cfg_find(ysp_local_cfg_t *section, const char *name, int len);
/* Merges src into dst. Strings and arrays that dst already has are shared
 * with src, and new sections are src's own objects (their lookups go on
 * in src's ancestors), so src must outlive dst. */
int ysp_local_cfg_update(ysp_local_cfg_t *dst, ysp_local_cfg_t *src);

#endif
