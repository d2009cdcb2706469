#ifndef YSP_CORE_STRING_PARSER_H
#define YSP_CORE_STRING_PARSER_H

#include "ysp/core/str.h"
#include "ysp/core/strbuf.h"

/* Expands a path-like text: blanks between tokens go, quotes are removed,
 * escapes are decoded and ${name} is replaced by what the lookup returns.
 * The lookup stays set for the whole text, so every reference in it
 * resolves, not only those of its first token. */

typedef ysp_string_t *(*ysp_string_parser2_lookup_f)(void *user, const char *name, int len);

typedef struct {
    ysp_strbuf_t *tok; /* the result after process */
    ysp_strbuf_t *var;
    void *user;
    ysp_string_parser2_lookup_f lookup;
    int state;
    char quote;
    char hex;
    unsigned int flags; /* bit 0: inside quotes */
} ysp_string_parser2_t;

ysp_string_parser2_t *ysp_string_parser2_new(void);
int ysp_string_parser2_delete(ysp_string_parser2_t *parser);
void ysp_string_parser2_set(ysp_string_parser2_t *parser, void *user, ysp_string_parser2_lookup_f lookup);
/* Leaves the expansion in parser->tok. Returns 0, 1 when the text ended
 * with a closing quote, 2 when it ended with a delimiter, or -1 when a
 * variable can't be resolved or an escape or variable is malformed. */
int ysp_string_parser2_process(ysp_string_parser2_t *parser, const char *text, int len);

#endif
