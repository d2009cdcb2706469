#ifndef YSP_CORE_ARG_H
#define YSP_CORE_ARG_H
#include "ysp/core/array.h"
#include "ysp/core/heap.h"
#include "ysp/core/queue.h"

/* The parsed command line: "-name value" pairs and bare words. Names and
 * values point into the argument vector, which must outlive the parser. */

typedef struct {
    ysp_queue_node_t link;
    char *name; /* without the leading '-' */
    int name_len;
    char *value;
    int value_len;
} ysp_arg_item_t;

typedef struct {
    ysp_queue_t options; /* of ysp_arg_item_t, in command-line order */
    ysp_array_t *bare;   /* of char *; null until the first bare word */
    ysp_heap_t *heap;
} ysp_arg_t;

ysp_arg_t *ysp_arg_new(int argc, char **argv);
int ysp_arg_delete(ysp_arg_t *arg);
/* 0 and the value when the option is given with a non-empty value; else -1
 * and null. */
int ysp_arg_get_str(ysp_arg_t *arg, const char *name, int name_len, char **value);
/* -1 when the option is not given; otherwise 0, and *value is set (atoi)
 * unless the option's value is empty. */
int ysp_arg_get_int(ysp_arg_t *arg, const char *name, int name_len, int *value);
/* key is the ysp_string_t name looked for, item a ysp_arg_item_t. */
int ysp_arg_item_cmp(void *key, void *item);

#endif
