/*
 * Expands a text one character at a time through a small state machine. ysp_string_parser2_process
 * measures each character and hands it to byte_step or multibyte_step; these collect the current
 * token in tok and a variable name in var, and end_token appends finished tokens to a local
 * string. At the end that string replaces the contents of tok, which thus serves first as scratch
 * and then as the result. Each run resets the state, so a parser can be reused.
 */
#include "ysp/core/string_parser.h"

#include <stdlib.h>
#include <string.h>

#include <string>

namespace {

// SP_BETWEEN waits for a token to begin. SP_HEX1 and SP_HEX2 await the first and second digit of
// \x, SP_VAR_START the byte after '$'.
enum {
    SP_BETWEEN,
    SP_TOKEN,
    SP_QUOTED,
    SP_ESCAPE,
    SP_HEX1,
    SP_HEX2,
    SP_VAR_START,
    SP_VAR_NAME,
};

enum { SP_IN_QUOTES = 1 };

bool is_delimiter(int c)
{
    // strchr would also find the terminating NUL, so a 0 byte must be excluded first.
    return ysp_is_blank(c) || (c != 0 && strchr("()[]{};<=>/,", c) != nullptr);
}

int push(ysp_strbuf_t *buf, const void *data, int n)
{
    return ysp_strbuf_push(buf, data, n);
}

int push_byte(ysp_strbuf_t *buf, int c)
{
    char ch = (char)c;
    return ysp_strbuf_push(buf, &ch, 1);
}

/* Escapes and variables go back to the kind of token they interrupted. */
int token_state(const ysp_string_parser2_t *p)
{
    return (p->flags & SP_IN_QUOTES) ? SP_QUOTED : SP_TOKEN;
}

int escaped(int c)
{
    switch (c) {
    case 'b':
        return 8;
    case 'f':
        return 12;
    case 'n':
        return 10;
    case 'r':
        return 13;
    case 't':
        return 9;
    default:
        return c; /* the backslash itself included */
    }
}

/* The finished token goes to the output; the next one starts between
 * tokens. */
void end_token(ysp_string_parser2_t *p, std::string &out)
{
    out.append(p->tok->data ? p->tok->data : "", (size_t)p->tok->pos);
    p->tok->pos = 0;
    p->state = SP_BETWEEN;
    p->flags = 0;
}

/* A multi-byte character is never syntax: it goes whole to the token or
 * the variable name. 0, or -1 on an error. */
int multibyte_step(ysp_string_parser2_t *p, const char *ch, int n)
{
    int r = 0;
    switch (p->state) {
    case SP_HEX1:
    case SP_HEX2:
        // A hex digit is a single byte, so no multi-byte character can follow \x.
        return -1;
    case SP_VAR_NAME:
        r = push(p->var, ch, n);
        break;
    case SP_VAR_START:
        // The '$' held back turns out to be literal and goes in before the character.
        r = push_byte(p->tok, '$');
        p->state = token_state(p);
        break;
    case SP_ESCAPE:
        p->state = token_state(p);
        break;
    case SP_BETWEEN:
        p->state = SP_TOKEN;
        break;
    default:
        break;
    }
    if (p->state != SP_VAR_NAME)
        r = r ? r : push(p->tok, ch, n);
    return r != 0 ? -1 : 0;
}

/* One single-byte character c in the parser's state. *reread asks for c
 * again in the new state; *last is 1 after a closing quote, 2 after a
 * delimiter. 0, or -1 on an error. */
int byte_step(ysp_string_parser2_t *p, int c, std::string &out, bool *reread, int *last)
{
    int r = 0;
    switch (p->state) {
    case SP_BETWEEN:
        if (ysp_is_blank(c))
            break;
        if (c == '"' || c == '\'') {
            p->quote = (char)c;
            p->flags |= SP_IN_QUOTES;
            p->state = SP_QUOTED;
        } else if (c == '$') {
            // A '$' opens a variable here or inside quotes; within an unquoted token it is an
            // ordinary byte.
            p->state = SP_VAR_START;
        } else {
            // The byte is read again in the new state, so the SP_TOKEN case handles an escape or
            // delimiter in first place too.
            p->state = SP_TOKEN;
            *reread = true;
        }
        break;
    case SP_TOKEN:
        if (c == '\\') {
            p->state = SP_ESCAPE;
        } else if (is_delimiter(c)) {
            *last = 2;
            // For a/b, the '/' first ends a, is read again between tokens, and comes back here
            // with tok empty to be written by itself.
            if (p->tok->pos > 0) {
                end_token(p, out);
                *reread = true; /* the delimiter starts the next token */
            } else {
                out.push_back((char)c);
                p->state = SP_BETWEEN;
            }
        } else {
            r = push_byte(p->tok, c);
        }
        break;
    case SP_QUOTED:
        // Blanks and delimiters fall through to the last branch, so quotes keep them.
        if (c == '\\') {
            p->state = SP_ESCAPE;
        } else if (c == '$') {
            p->state = SP_VAR_START;
        } else if (c == (unsigned char)p->quote) {
            end_token(p, out);
            *last = 1;
        } else {
            r = push_byte(p->tok, c);
        }
        break;
    case SP_ESCAPE:
        if (c == 'x' || c == 'X') {
            p->state = SP_HEX1;
        } else {
            r = push_byte(p->tok, escaped(c));
            p->state = token_state(p);
        }
        break;
    case SP_HEX1:
    case SP_HEX2: {
        int v = ysp_char_to_hex(c);
        if (v < 0)
            return -1;
        if (p->state == SP_HEX1) {
            // \x41 stores 4 here, then pushes 4 * 16 + 1 = 65, the letter A.
            p->hex = (char)v;
            p->state = SP_HEX2;
        } else {
            r = push_byte(p->tok, p->hex * 16 + v);
            p->state = token_state(p);
        }
        break;
    }
    case SP_VAR_START:
        if (c == '{') {
            p->var->pos = 0;
            p->state = SP_VAR_NAME;
        } else {
            // Without '{' both bytes are literal: $5 stays $5.
            char lit[2] = {'$', (char)c};
            r = push(p->tok, lit, 2);
            p->state = token_state(p);
        }
        break;
    case SP_VAR_NAME:
        if (c == '}') {
            // The name is passed with its length and without a NUL. The returned string is read
            // but not freed here, and its bytes go into the token unscanned, so a '$' or quote in
            // a value stays literal.
            ysp_string_t *v = p->lookup ? p->lookup(p->user, p->var->data, p->var->pos) : nullptr;
            // No lookup or no result fails the whole text; a result of length 0 expands to
            // nothing.
            if (!v)
                return -1;
            if (v->len > 0)
                r = push(p->tok, v->data, v->len);
            p->state = token_state(p);
        } else {
            r = push_byte(p->var, c);
        }
        break;
    }
    return r != 0 ? -1 : 0;
}

/* The end of the text: an open escape or variable is an error, a lone '$'
 * is literal. 0, or -1. */
int end_step(ysp_string_parser2_t *p)
{
    switch (p->state) {
    case SP_ESCAPE:
    case SP_HEX1:
    case SP_HEX2:
    case SP_VAR_NAME:
        return -1;
    case SP_VAR_START:
        return push_byte(p->tok, '$') != 0 ? -1 : 0;
    // An unclosed quote is accepted and its token ends with the text.
    default:
        return 0;
    }
}

} // namespace

ysp_string_parser2_t *ysp_string_parser2_new(void)
{
    auto *p = (ysp_string_parser2_t *)calloc(1, sizeof(ysp_string_parser2_t));
    if (!p)
        return nullptr;
    p->tok = ysp_strbuf_new(256, 1.0f);
    p->var = ysp_strbuf_new(64, 1.0f);
    if (!p->tok || !p->var) {
        // calloc left both buffers null, so delete can take a parser built halfway.
        ysp_string_parser2_delete(p);
        return nullptr;
    }
    return p;
}

int ysp_string_parser2_delete(ysp_string_parser2_t *parser)
{
    if (!parser)
        return 0;
    // The result lives in tok, so it must be copied before the parser is deleted.
    ysp_strbuf_delete(parser->tok);
    ysp_strbuf_delete(parser->var);
    free(parser);
    return 0;
}

void ysp_string_parser2_set(ysp_string_parser2_t *parser, void *user, ysp_string_parser2_lookup_f lookup)
{
    parser->user = user;
    parser->lookup = lookup;
}

int ysp_string_parser2_process(ysp_string_parser2_t *p, const char *text, int len)
{
    if (!p || len < 0 || (!text && len > 0))
        return -1;
    std::string out;
    p->tok->pos = 0;
    p->var->pos = 0;
    p->state = SP_BETWEEN;
    p->flags = 0;
    int last = 0;
    for (int i = 0; i < len;) {
        int n = ysp_utf8_bytes((unsigned char)text[i]);
        if (n > len - i)
            n = len - i;
        // Cleared for each character, so the return value reflects the final one alone: a/ gives
        // 2, a/b gives 0.
        last = 0;
        if (n > 1) {
            if (multibyte_step(p, text + i, n) != 0)
                return -1;
            i += n;
            continue;
        }
        bool reread = false;
        if (byte_step(p, (unsigned char)text[i], out, &reread, &last) != 0)
            return -1;
        if (!reread)
            ++i;
    }
    if (end_step(p) != 0)
        return -1;
    // The last token may have no delimiter or quote after it to end it.
    end_token(p, out);
    p->tok->pos = 0;
    if (!out.empty() && push(p->tok, out.data(), (int)out.size()) != 0)
        return -1;
    return last;
}
