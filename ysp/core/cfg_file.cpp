/*
 * Parses configuration text one character at a time into a tree of sections, whose items are
 * strings, arrays or further sections, and looks values up in that tree. The feed loop hands each
 * character to the handler for the current state, which collects text in the name, value and var
 * buffers and stores an item once a statement is complete. Includes run the same loop again on the
 * same parser. The parser keeps its state between characters, and what it stores comes from its
 * heap, so results last only until the parser is deleted.
 */
#include "ysp/core/cfg_file.h"

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "ysp/core/debug.h"
#include "ysp/core/file.h"
#include "ysp/core/string_parser.h"

namespace {

enum {
    ST_STATEMENT,
    ST_NAME,
    ST_AFTER_QNAME,
    ST_VALUE_START,
    ST_VALUE,
    ST_AFTER_VALUE,
    ST_VAR_START,
    ST_VAR_NAME_START,
    ST_VAR_NAME,
    ST_ELEM_START,
    ST_ELEM,
    ST_AFTER_ELEM,
    ST_COMMENT,
    ST_ESCAPE,
    ST_HEX1,
    ST_HEX2,
    ST_OCT2,
    ST_OCT3,
    ST_COND,
};

/* Step results besides 0 and -1 (-1: print the error index). */
enum {
    AGAIN = 1,     /* the character is handled again in the new state */
    REPORTED = -2, /* an included text failed and printed its own index */
};

const int kCommentWord = 7; /* strlen("include") */

bool is_name_char(int c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == ':' || c == '-' || c == '.' || c == '/' || c == '@';
}

bool is_value_char(int c)
{
    return c != '@' && is_name_char(c);
}

int push_byte(ysp_strbuf_t *buf, int c)
{
    char ch = (char)c;
    return ysp_strbuf_push(buf, &ch, 1);
}

bool buf_is(const ysp_strbuf_t *buf, const char *word)
{
    int n = (int)strlen(word);
    return buf->pos == n && memcmp(buf->data, word, (size_t)n) == 0;
}

ysp_cfg_item_t *item_of(ysp_queue_node_t *n)
{
    return ysp_queue_data(n, ysp_cfg_item_t, link);
}

// Conditions form a stack with its top at the tail: 'if' pushes there and 'end' takes the tail
// off.
ysp_cfg_condition_t *innermost(ysp_cfg_file_t *f)
{
    return f->conds.tail ? ysp_queue_data(f->conds.tail, ysp_cfg_condition_t, link) : nullptr;
}

/* Only the innermost condition decides whether a statement counts. */
bool conditions_allow(ysp_cfg_file_t *f)
{
    ysp_cfg_condition_t *c = innermost(f);
    return !c || (c->flags & YSP_CFG_COND_VALUE);
}

int append_item(ysp_cfg_queue_t *list, int type, const char *name, int len, void *value)
{
    auto *item = (ysp_cfg_item_t *)ysp_heap_zalloc(list->heap, sizeof(ysp_cfg_item_t));
    ysp_string_t *key = item ? ysp_heap_dup_string(list->heap, name, len) : nullptr;
    if (!key)
        return -1;
    item->type = type;
    item->key = key;
    item->value = value;
    ysp_queue_push(&list->queue, &item->link);
    return 0;
}

/* Stores a section or an array under a key, in place when the key exists. */
ysp_cfg_item_t *put_object(ysp_cfg_queue_t *list, int type, const char *name, int len, void *value)
{
    ysp_cfg_item_t *item = ysp_cfg_queue_find(list, name, len);
    if (item) {
        item->type = type;
        item->value = value;
        return item;
    }
    if (append_item(list, type, name, len, value) != 0)
        return nullptr;
    return item_of(list->queue.tail);
}

// An item of the right name but another type does not end the climb: a string asked for in a
// section that holds an array of that name is taken from the nearest ancestor that has it as a
// string. With up false only the given section is searched.
template <int Type> void *find_kind(ysp_local_cfg_t *section, const char *name, int len, bool up)
{
    for (ysp_local_cfg_t *s = section; s; s = up ? s->parent : nullptr) {
        ysp_cfg_item_t *item = ysp_cfg_queue_find(s->items, name, len);
        if (item && item->type == Type)
            return item->value;
    }
    return nullptr;
}

} // namespace

/* ---- sections and items ---- */

ysp_cfg_queue_t *ysp_cfg_queue_new_h(ysp_heap_t *heap)
{
    auto *list = (ysp_cfg_queue_t *)ysp_heap_zalloc(heap, sizeof(ysp_cfg_queue_t));
    if (!list)
        return nullptr;
    ysp_queue_init(&list->queue);
    list->heap = heap;
    return list;
}

ysp_local_cfg_t *ysp_local_cfg_new_h(ysp_heap_t *heap)
{
    auto *s = (ysp_local_cfg_t *)ysp_heap_zalloc(heap, sizeof(ysp_local_cfg_t));
    ysp_string_t *name = s ? ysp_heap_dup_string(heap, nullptr, 0) : nullptr;
    if (!name)
        return nullptr;
    s->name = *name; /* empty, but its data is a readable NUL */
    s->items = ysp_cfg_queue_new_h(heap);
    s->heap = heap;
    return s->items ? s : nullptr;
}

// Scans from the head and returns the first match, so lookups cost time in proportion to the list.
// The add functions that take a name search here first to keep one item per name.
ysp_cfg_item_t *ysp_cfg_queue_find(ysp_cfg_queue_t *list, const char *name, int len)
{
    if (!list)
        return nullptr;
    for (ysp_queue_node_t *n = list->queue.head; n; n = n->next)
        if (ysp_string_cmp(item_of(n)->key, name, len) == 0)
            return item_of(n);
    return nullptr;
}

int ysp_cfg_queue_add_string(ysp_cfg_queue_t *list, const char *name, int name_len, const char *value,
                             int value_len)
{
    if (!list || name_len < 0 || value_len < 0)
        return -1;
    ysp_cfg_item_t *item = ysp_cfg_queue_find(list, name, name_len);
    // The value nil, bare or quoted in the text, is a delete order: it removes the item whatever
    // its type, and succeeds when there is none.
    if (value_len == 3 && memcmp(value, "nil", 3) == 0) {
        if (item)
            ysp_cfg_queue_remove(list, item);
        return 0;
    }
    ysp_string_t *copy = ysp_heap_dup_string(list->heap, value, value_len);
    if (!copy)
        return -1;
    if (item) {
        item->type = YSP_CFG_STRING;
        item->value = copy;
        return 0;
    }
    return append_item(list, YSP_CFG_STRING, name, name_len, copy);
}

int ysp_cfg_queue_add_lc(ysp_cfg_queue_t *list, const char *name, int len, ysp_local_cfg_t *section)
{
    if (!list || !section || len < 0)
        return -1;
    bool is_new = ysp_cfg_queue_find(list, name, len) == nullptr;
    ysp_cfg_item_t *item = put_object(list, YSP_CFG_LC, name, len, section);
    if (!item)
        return -1;
    /* A section merged in from another tree already carries this name in its
     * own arena; pointing it at ours would leave it dangling once we go. */
    if (is_new && ysp_string_cmp(&section->name, name, len) != 0)
        section->name = *item->key;
    return 0;
}

int ysp_cfg_queue_add_array(ysp_cfg_queue_t *list, const char *name, int len, ysp_array_t *array)
{
    if (!list || !array || len < 0)
        return -1;
    return put_object(list, YSP_CFG_ARRAY, name, len, array) ? 0 : -1;
}

// Does not look for the name. The caller must know it is absent, since an earlier item of the same
// name would hide this one from ysp_cfg_queue_find.
int ysp_cfg_queue_add(ysp_cfg_queue_t *list, ysp_cfg_item_t *item)
{
    return ysp_queue_push(&list->queue, &item->link);
}

int ysp_cfg_queue_remove(ysp_cfg_queue_t *list, ysp_cfg_item_t *item)
{
    return ysp_queue_remove(&list->queue, &item->link);
}

/* ---- lookups and merge ---- */

ysp_string_t *ysp_local_cfg_find_string(ysp_local_cfg_t *section, const char *name, int len)
{
    return (ysp_string_t *)find_kind<YSP_CFG_STRING>(section, name, len, true);
}

ysp_string_t *ysp_local_cfg_find_string2(ysp_local_cfg_t *section, const char *name, int len, int up)
{
    return (ysp_string_t *)find_kind<YSP_CFG_STRING>(section, name, len, up != 0);
}

ysp_local_cfg_t *ysp_local_cfg_find_lc(ysp_local_cfg_t *section, const char *name, int len)
{
    return (ysp_local_cfg_t *)find_kind<YSP_CFG_LC>(section, name, len, true);
}

ysp_array_t *ysp_local_cfg_find_array(ysp_local_cfg_t *section, const char *name, int len)
{
    return (ysp_array_t *)find_kind<YSP_CFG_ARRAY>(section, name, len, true);
}

// Returns the nearest item of this name whatever its type, unlike the typed lookups, which pass
// over other types. term_holds needs this, because a bare name in a condition may stand for a
// section or an array.
ysp_cfg_item_t *ysp_local_cfg_find(ysp_local_cfg_t *section, const char *name, int len)
{
    for (ysp_local_cfg_t *s = section; s; s = s->parent) {
        ysp_cfg_item_t *item = ysp_cfg_queue_find(s->items, name, len);
        if (item)
            return item;
    }
    return nullptr;
}

// Merges src into dst with src winning on a clash of names; sections present on both sides are
// merged item by item. New strings are copied into dst's heap, but a string replacing a string,
// arrays and new sections are shared by pointer, so src's heap must outlive dst. A failure
// part-way leaves the items already merged in place.
int ysp_local_cfg_update(ysp_local_cfg_t *dst, ysp_local_cfg_t *src)
{
    if (!dst || !src)
        return -1;
    for (ysp_queue_node_t *n = src->items->queue.head; n; n = n->next) {
        ysp_cfg_item_t *s = item_of(n);
        const ysp_string_t *key = s->key;
        ysp_cfg_item_t *d = ysp_cfg_queue_find(dst->items, key->data, key->len);
        int ret = 0;
        if (d && d->type == s->type) {
            if (s->type != YSP_CFG_LC)
                d->value = s->value;
            else if (d->value != s->value)
                ret = ysp_local_cfg_update((ysp_local_cfg_t *)d->value, (ysp_local_cfg_t *)s->value);
        } else if (s->type == YSP_CFG_STRING) {
            auto *v = (ysp_string_t *)s->value;
            ret = ysp_cfg_queue_add_string(dst->items, key->data, key->len, v->data, v->len);
        } else if (s->type == YSP_CFG_LC) {
            ret = ysp_cfg_queue_add_lc(dst->items, key->data, key->len, (ysp_local_cfg_t *)s->value);
        } else {
            ret = ysp_cfg_queue_add_array(dst->items, key->data, key->len, (ysp_array_t *)s->value);
        }
        if (ret != 0)
            return -1;
    }
    return 0;
}

/* ---- parser ---- */

ysp_cfg_file_t *ysp_cfg_file_new(void)
{
    return ysp_cfg_file_new_ex(2048, 4096);
}

ysp_cfg_file_t *ysp_cfg_file_new_ex(int buffer_size, int block_size)
{
    if (buffer_size <= 0) {
        ysp_debug("buffer size %d invalid\n", buffer_size);
        return nullptr;
    }
    auto *f = (ysp_cfg_file_t *)calloc(1, sizeof(ysp_cfg_file_t));
    if (!f)
        return nullptr;
    ysp_queue_init(&f->sections);
    ysp_queue_init(&f->conds);
    f->heap = ysp_heap_new(block_size);
    if (!f->heap) {
        ysp_debug("block size %d invalid\n", block_size);
        free(f);
        return nullptr;
    }
    f->name = ysp_strbuf_new(buffer_size, 1.0f);
    f->value = ysp_strbuf_new(buffer_size, 1.0f);
    f->var = ysp_strbuf_new(buffer_size, 1.0f);
    f->main = ysp_local_cfg_new_h(f->heap);
    ysp_string_t *name = ysp_heap_dup_string(f->heap, "main", 4);
    if (!f->name || !f->value || !f->var || !f->main || !name) {
        ysp_cfg_file_delete(f);
        return nullptr;
    }
    f->main->name = *name;
    ysp_queue_push(&f->sections, &f->main->link);
    f->cur = f->main;
    f->state = ST_STATEMENT;
    f->cond_state = -1;
    return f;
}

// Sections, items, arrays and conditions made by the parser come from the heap and go with it at
// once; the three buffers and the parser itself are separate allocations.
int ysp_cfg_file_delete(ysp_cfg_file_t *file)
{
    if (!file)
        return 0;
    ysp_heap_delete(file->heap);
    ysp_strbuf_delete(file->name);
    ysp_strbuf_delete(file->value);
    ysp_strbuf_delete(file->var);
    free(file);
    return 0;
}

// Once a pack is set, includes are looked up in it alone and not read through file_read_buf. The
// pack is not deleted with the parser, so its owner must keep it until parsing is done.
void ysp_cfg_file_set_rbin(ysp_cfg_file_t *file, ysp_rbin2_t *pack)
{
    file->pack = pack;
}

// Stores into the root, where ${name} in a nested section finds it by climbing, unless a nearer
// section has a string of the same name.
int ysp_cfg_file_add_var(ysp_cfg_file_t *file, const char *name, int name_len, const char *value,
                         int value_len)
{
    return ysp_cfg_queue_add_string(file->main->items, name, name_len, value, value_len);
}

ysp_string_t *ysp_cfg_file_get_var(ysp_cfg_file_t *file, const char *name, int len)
{
    return (ysp_string_t *)find_kind<YSP_CFG_STRING>(file->cur, name, len, false);
}

// Starts over at the root, so a section left open by an earlier text is not continued; the items
// read so far stay. ysp_cfg_file_feed_string is the call that carries on where the last text
// stopped.
int ysp_cfg_file_feed(ysp_cfg_file_t *file, const char *text, int len)
{
    if (!file)
        return -1;
    file->cur = file->main;
    file->state = ST_STATEMENT;
    return ysp_cfg_file_feed_string(file, text, len);
}

ysp_cfg_file_t *ysp_cfg_file_new_fn(const char *path)
{
    if (!path)
        return nullptr;
    int len = 0;
    char *text = file_read_buf(path, &len);
    if (!text)
        return nullptr;
    ysp_cfg_file_t *f = ysp_cfg_file_new_ex(2048, 4096);
    ysp_string_t *dir = ysp_dir_name(path, '/');
    bool ok = f && dir;
    if (ok) {
        bool here = dir->len <= 0;
        // pwd has to be stored before the feed, because ${pwd} is expanded while the text is being
        // read. An empty directory part gives '.', so ${pwd}/x becomes ./x.
        ok = ysp_cfg_file_add_var(f, "pwd", 3, here ? "." : dir->data, here ? 1 : dir->len) == 0 &&
             ysp_cfg_file_feed(f, text, len) == 0;
    }
    ysp_string_delete(dir);
    free(text);
    if (!ok) {
        ysp_cfg_file_delete(f);
        return nullptr;
    }
    return f;
}

/* ---- the character loop ---- */

static int open_section(ysp_cfg_file_t *f)
{
    ysp_cfg_item_t *item = ysp_cfg_queue_find(f->cur->items, f->name->data, f->name->pos);
    ysp_local_cfg_t *s;
    // A section named twice is opened again, not replaced: a={x=1;} a={y=2;} leaves one section a
    // with both items. An item of another type gives way to a new section.
    if (item && item->type == YSP_CFG_LC) {
        s = (ysp_local_cfg_t *)item->value;
    } else {
        s = ysp_local_cfg_new_h(f->heap);
        if (!s)
            return -1;
        s->parent = f->cur;
        if (ysp_cfg_queue_add_lc(f->cur->items, f->name->data, f->name->pos, s) != 0)
            return -1;
        ysp_queue_push(&f->sections, &s->link);
    }
    f->cur = s;
    ++f->depth;
    f->state = ST_STATEMENT;
    return 0;
}

static int open_array(ysp_cfg_file_t *f)
{
    // Five is only the starting room. The array goes into the tree before its elements are read;
    // later growth swaps its storage but not the ysp_array_t, so f->array and the tree keep seeing
    // the same object.
    ysp_array_t *a = ysp_array_new_h(f->heap, 5, (int)sizeof(ysp_string_t *));
    if (!a || ysp_cfg_queue_add_array(f->cur->items, f->name->data, f->name->pos, a) != 0)
        return -1;
    f->array = a;
    f->state = ST_ELEM_START;
    return 0;
}

static int store_element(ysp_cfg_file_t *f)
{
    // An empty element is dropped, which lets [], a trailing comma and [a,,b] through; the last
    // stores just a and b. An empty quoted string is dropped too.
    if (f->value->pos == 0)
        return 0;
    ysp_string_t *s = ysp_heap_dup_string(f->heap, f->value->data, f->value->pos);
    return s && ysp_array_push2(f->array, &s) ? 0 : -1;
}

static int open_condition(ysp_cfg_file_t *f)
{
    auto *c = (ysp_cfg_condition_t *)ysp_heap_zalloc(f->heap, sizeof(ysp_cfg_condition_t));
    if (!c)
        return -1;
    ysp_queue_init(&c->terms);
    c->flags = YSP_CFG_COND_VALUE;
    ysp_queue_push(&f->conds, &c->link);
    f->cond_state = -1;
    f->state = ST_COND;
    return 0;
}

// Terms are added as their names end; a value, if there is one, follows later through
// set_term_value, and a term left without one only tests that the item exists.
static int add_term(ysp_cfg_file_t *f)
{
    auto *t = (ysp_cfg_term_t *)ysp_heap_zalloc(f->heap, sizeof(ysp_cfg_term_t));
    ysp_string_t *name = t ? ysp_heap_dup_string(f->heap, f->name->data, f->name->pos) : nullptr;
    if (!name)
        return -1;
    t->name = name;
    ysp_queue_push(&innermost(f)->terms, &t->link);
    return 0;
}

static int set_term_value(ysp_cfg_file_t *f)
{
    const char *v = f->value->data;
    int n = f->value->pos;
    // Strips one pair of quotes: "on" has n = 4 and becomes on with n = 2. The n >= 2 test keeps a
    // lone quote from counting as both ends.
    if (n >= 2 && v[0] == '"' && v[n - 1] == '"') {
        ++v;
        n -= 2;
    }
    ysp_string_t *s = ysp_heap_dup_string(f->heap, v, n);
    if (!s)
        return -1;
    ysp_queue_node_t *last = innermost(f)->terms.tail;
    if (last)
        ysp_queue_data(last, ysp_cfg_term_t, link)->value = s;
    return 0;
}

static ysp_string_t *get_var(void *user, const char *name, int len)
{
    return ysp_cfg_file_get_var((ysp_cfg_file_t *)user, name, len);
}

/* A name starting with '#' that no item answers to is a path to test. */
static bool path_exists(ysp_cfg_file_t *f, const ysp_string_t *name)
{
    if (name->len < 1 || name->data[0] != '#')
        return false;
    ysp_string_parser2_t *p = ysp_string_parser2_new();
    if (!p)
        return false;
    ysp_string_parser2_set(p, f, get_var);
    bool ok = ysp_string_parser2_process(p, name->data + 1, name->len - 1) >= 0 && p->tok->pos > 0;
    if (ok) {
        std::string path(p->tok->data, (size_t)p->tok->pos);
        ok = access(path.c_str(), F_OK) == 0;
    }
    ysp_string_parser2_delete(p);
    return ok;
}

static bool term_holds(ysp_cfg_file_t *f, const ysp_cfg_term_t *t)
{
    ysp_cfg_item_t *item = ysp_local_cfg_find(f->cur, t->name->data, t->name->len);
    if (!item)
        return path_exists(f, t->name);
    if (!t->value)
        return true;
    return item->type == YSP_CFG_STRING &&
           ysp_string_cmp((ysp_string_t *)item->value, t->value->data, t->value->len) == 0;
}

// Runs once, when 'then' is read, against the items stored so far; later changes to them do not
// alter the result. For two terms, the first holding and the second not, 'and' stops at the second
// with false and 'or' stops at the first with true. With no terms at all 'and' gives true.
static void evaluate_condition(ysp_cfg_file_t *f)
{
    ysp_cfg_condition_t *c = innermost(f);
    bool any = (c->flags & YSP_CFG_COND_OR) != 0;
    /* "and" holds until a term fails, "or" fails until a term holds. */
    bool value = !any;
    for (ysp_queue_node_t *n = c->terms.head; n; n = n->next) {
        if (term_holds(f, ysp_queue_data(n, ysp_cfg_term_t, link)) == any) {
            value = any;
            break;
        }
    }
    c->flags = (unsigned char)((c->flags & ~YSP_CFG_COND_VALUE) | (value ? YSP_CFG_COND_VALUE : 0));
}

// cond_state is 1 inside a word, 2 inside a value, and anything else between words. A word is
// acted on only at the blank that ends it, or at '=' for a term with a value, so 'then' needs a
// blank after it.
static int feed_condition(ysp_cfg_file_t *f, int c)
{
    bool blank = ysp_is_blank(c);
    switch (f->cond_state) {
    case 1:
        if (c == '=') {
            f->value->pos = 0;
            f->cond_state = 2;
            return add_term(f);
        }
        if (!blank)
            return push_byte(f->name, c);
        f->cond_state = 0;
        // The operator is one flag for the whole condition, so the last 'and' or 'or' read governs
        // every term; without either, all terms must hold.
        if (buf_is(f->name, "or")) {
            innermost(f)->flags |= YSP_CFG_COND_OR;
        } else if (buf_is(f->name, "and")) {
            innermost(f)->flags &= (unsigned char)~YSP_CFG_COND_OR;
        } else if (buf_is(f->name, "then")) {
            evaluate_condition(f);
            f->state = ST_STATEMENT;
        } else {
            return add_term(f);
        }
        return 0;
    case 2:
        if (!blank)
            return push_byte(f->value, c);
        f->cond_state = 0;
        return set_term_value(f);
    default:
        if (blank)
            return 0;
        f->name->pos = 0;
        f->cond_state = 1;
        return push_byte(f->name, c);
    }
}

// Characters that start nothing are skipped, which is how the blanks between statements and a ';'
// after '}' or ']' pass.
static int feed_statement(ysp_cfg_file_t *f, int c)
{
    if (is_name_char(c)) {
        f->name->pos = 0;
        f->flags &= ~YSP_CFG_FLAG_QUOTED;
        f->state = ST_NAME;
        return push_byte(f->name, c);
    }
    if (c == '"' || c == '\'') {
        f->name->pos = 0;
        f->quote = (char)c;
        f->flags |= YSP_CFG_FLAG_QUOTED;
        f->state = ST_NAME;
    } else if (c == '}') {
        /* The root has no parent to return to, whatever the depth says
         * (a later feed starts at the root with the depth kept). */
        if (f->depth <= 0 || !f->cur->parent)
            return -1;
        --f->depth;
        f->cur = f->cur->parent;
    } else if (c == '#') {
        f->name->pos = 0;
        f->state = ST_COMMENT;
    }
    return 0;
}

// Called at a blank after an unquoted name, so a keyword counts only when a blank follows, and
// quoting a name keeps it from being read as one.
static int name_keyword(ysp_cfg_file_t *f)
{
    if (buf_is(f->name, "if")) {
        f->name->pos = 0;
        return open_condition(f);
    }
    // An 'end' without an open condition is accepted, while an 'else' without one is an error.
    if (buf_is(f->name, "end")) {
        if (f->conds.tail)
            ysp_queue_remove(&f->conds, f->conds.tail);
    } else if (buf_is(f->name, "else")) {
        ysp_cfg_condition_t *c = innermost(f);
        if (!c)
            return -1;
        // Flips the stored result, so the terms are not evaluated again for the other branch.
        c->flags ^= YSP_CFG_COND_VALUE;
    } else {
        return 0; /* blanks inside a name are dropped */
    }
    f->name->pos = 0;
    f->state = ST_STATEMENT;
    return 0;
}

static int feed_name(ysp_cfg_file_t *f, int c)
{
    if (f->flags & YSP_CFG_FLAG_QUOTED) {
        if (c == (unsigned char)f->quote) {
            f->flags &= ~YSP_CFG_FLAG_QUOTED;
            f->state = ST_AFTER_QNAME;
            return 0;
        }
        return push_byte(f->name, c);
    }
    if (is_name_char(c))
        return push_byte(f->name, c);
    if (c == '=') {
        f->state = ST_VALUE_START;
        return 0;
    }
    if (ysp_is_blank(c))
        return name_keyword(f);
    return -1;
}

static int ysp_cfg_file_feed_expr_value_start(ysp_cfg_file_t *f, int c)
{
    /* An include names a file; a section or array there is no file name. */
    if ((c == '{' || c == '[') && !(f->flags & YSP_CFG_FLAG_INCLUDE))
        return c == '{' ? open_section(f) : open_array(f);
    if (c == '"') {
        f->value->pos = 0;
        f->quote = '"';
        f->flags |= YSP_CFG_FLAG_QUOTED;
        f->state = ST_VALUE;
        return 0;
    }
    if (is_name_char(c) || c == '$') {
        f->value->pos = 0;
        f->flags &= ~YSP_CFG_FLAG_QUOTED;
        f->state = ST_VALUE;
        return AGAIN;
    }
    if (ysp_is_blank(c))
        return 0;
    ysp_debug("expect expr value start %c.\n", c);
    return -1;
}

static int ysp_cfg_file_feed_expr_value_tok_start(ysp_cfg_file_t *f, int c)
{
    // Tested before the quotes, so that \" adds a quote character instead of ending the value;
    // escapes also work in unquoted values once they have begun.
    if (c == '\\') {
        f->state = ST_ESCAPE;
        return 0;
    }
    if (f->flags & YSP_CFG_FLAG_QUOTED) {
        if (c == (unsigned char)f->quote) {
            f->flags &= ~YSP_CFG_FLAG_QUOTED;
            f->state = ST_AFTER_VALUE;
            return 0;
        }
        // No '$' test here: quoted values keep ${name} as plain text.
        return push_byte(f->value, c);
    }
    if (is_value_char(c))
        return push_byte(f->value, c);
    if (c == ';') {
        f->state = ST_AFTER_VALUE;
        return AGAIN;
    }
    if (c == '$') {
        f->ret_state = ST_VALUE;
        f->state = ST_VAR_START;
        return 0;
    }
    ysp_debug("expect var value %c end.\n", c);
    return -1;
}

static int ysp_cfg_file_process_include(ysp_cfg_file_t *f)
{
    // Cleared first, or the values in the included text would be taken for file names.
    f->flags &= ~YSP_CFG_FLAG_INCLUDE;
    f->state = ST_STATEMENT;
    if (!conditions_allow(f))
        return 0;
    std::string path(f->value->data, (size_t)f->value->pos);
    // Each include nests another feed loop on the C stack; the limit turns a file that includes
    // itself into an error instead of endless recursion.
    if (f->include_depth >= YSP_CFG_MAX_INCLUDE_DEPTH) {
        ysp_debug("%s nested too deep.\n", path.c_str());
        return -1;
    }
    const char *text = nullptr;
    int len = 0;
    char *file_text = nullptr;
    ysp_rbin2_item_t *item = nullptr;
    bool loaded_here = false;
    if (f->pack) {
        item = ysp_rbin2_get(f->pack, path.data(), (int)path.size());
        /* Bytes an outer include is still reading must stay where they are. */
        loaded_here = item && !item->data;
        if (loaded_here && ysp_rbin2_load_item(f->pack, item, nullptr) != 0)
            item = nullptr;
        if (item && item->data) {
            text = item->data->data;
            len = item->data->len;
        }
    } else {
        file_text = file_read_buf(path.c_str(), &len);
        text = file_text;
    }
    // An item that was found but has no bytes counts as an empty text, not as a missing one: text
    // stays null with len 0, which the feed accepts.
    if (!item && !file_text) {
        ysp_debug("%s not found.\n", path.c_str());
        return -1;
    }
    /* The included text sees its own directory as ${pwd}; the section it
     * starts in gets its own "pwd" back afterwards, wherever the text ends. */
    ysp_local_cfg_t *s = f->cur;
    ysp_cfg_item_t *saved = ysp_cfg_queue_find(s->items, "pwd", 3);
    // Taken out rather than overwritten: ysp_cfg_queue_add_string would reuse this very item and
    // the old directory would be lost.
    if (saved)
        ysp_cfg_queue_remove(s->items, saved);
    size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash);
    if (dir.empty())
        dir = "."; /* as for the top-level file: ${pwd}/x stays relative */
    int ret = ysp_cfg_queue_add_string(s->items, "pwd", 3, dir.data(), (int)dir.size());
    if (ret == 0) {
        ++f->include_depth;
        f->state = ST_STATEMENT;
        ret = ysp_cfg_file_feed_string(f, text, len) == 0 ? 0 : REPORTED;
        --f->include_depth;
    }
    free(file_text);
    if (loaded_here)
        ysp_rbin2_item_clean(item);
    ysp_cfg_item_t *pwd = ysp_cfg_queue_find(s->items, "pwd", 3);
    if (pwd)
        ysp_cfg_queue_remove(s->items, pwd);
    if (saved)
        ysp_cfg_queue_add(s->items, saved);
    // The text may have stopped inside a name or a quoted value; without this reset the rest of
    // the including text would be read as its continuation.
    f->state = ST_STATEMENT;
    f->flags = 0;
    return ret;
}

static int ysp_cfg_file_feed_expr_value_tok_end(ysp_cfg_file_t *f, int c)
{
    if (c == ';') {
        f->state = ST_STATEMENT;
        if (f->flags & YSP_CFG_FLAG_INCLUDE)
            return ysp_cfg_file_process_include(f);
        // A statement ruled out by its condition is still parsed in full and dropped only here, so
        // its syntax and its variables must be valid too.
        if (!conditions_allow(f))
            return 0;
        return ysp_cfg_queue_add_string(f->cur->items, f->name->data, f->name->pos, f->value->data,
                                        f->value->pos);
    }
    if (ysp_is_blank(c))
        return 0;
    ysp_debug("expect \";\"\n");
    return -1;
}

static int ysp_cfg_file_feed_var_start(ysp_cfg_file_t *f, int c)
{
    if (c == '{') {
        f->state = ST_VAR_NAME_START;
        return 0;
    }
    ysp_debug("expect var { start.\n");
    return -1;
}

static int ysp_cfg_file_feed_var_tok_start(ysp_cfg_file_t *f, int c)
{
    // The collected value stays in its own buffer while the name is read into var, so a${x}b with
    // x = 12 becomes a12b. Blanks around or inside the name are dropped.
    if (f->state == ST_VAR_NAME_START) {
        if (ysp_is_blank(c))
            return 0;
        f->var->pos = 0;
        f->state = ST_VAR_NAME;
        return AGAIN;
    }
    if (is_name_char(c))
        return push_byte(f->var, c);
    if (ysp_is_blank(c))
        return 0;
    if (c != '}') {
        ysp_debug("expect expr tok start.\n");
        return -1;
    }
    int n = f->var->pos;
    // Searches the current section and its parents. An unknown variable fails the parse, while an
    // empty one adds nothing.
    ysp_string_t *v = ysp_local_cfg_find_string(f->cur, f->var->data, n);
    if (!v) {
        ysp_debug("var %*.*s not found.\n", n, n, f->var->data);
        return -1;
    }
    f->state = f->ret_state;
    return v->len > 0 ? ysp_strbuf_push(f->value, v->data, v->len) : 0;
}

static int feed_element(ysp_cfg_file_t *f, int c)
{
    if (f->flags & YSP_CFG_FLAG_QUOTED) {
        // Elements have their own, simpler escape: the character after the backslash is taken as
        // it is, so \n gives the letter n, and there are no numeric forms.
        if (f->flags & YSP_CFG_FLAG_ELEM_ESCAPE) {
            f->flags &= ~YSP_CFG_FLAG_ELEM_ESCAPE;
            return push_byte(f->value, c);
        }
        if (c == (unsigned char)f->quote) {
            f->flags &= ~YSP_CFG_FLAG_QUOTED;
            f->state = ST_AFTER_ELEM;
            return store_element(f);
        }
        if (c == '\\') {
            f->flags |= YSP_CFG_FLAG_ELEM_ESCAPE;
            return 0;
        }
        return push_byte(f->value, c);
    }
    // A blank only closes the element, so a ',' or ']' must follow: [a b] is an error, [a , b] is
    // not.
    if (ysp_is_blank(c) || c == ',' || c == ']') {
        f->state = ysp_is_blank(c) ? ST_AFTER_ELEM : c == ',' ? ST_ELEM_START : ST_STATEMENT;
        return store_element(f);
    }
    if (c == '$') {
        f->ret_state = ST_ELEM;
        f->state = ST_VAR_START;
        return 0;
    }
    // A quote opens a quoted element only as its first character; in ab"c it is ordinary text.
    if ((c == '"' || c == '\'') && f->value->pos == 0) {
        f->quote = (char)c;
        f->flags |= YSP_CFG_FLAG_QUOTED;
        return 0;
    }
    return push_byte(f->value, c);
}

static int ysp_cfg_file_feed_array_tok_end(ysp_cfg_file_t *f, int c)
{
    if (c == ',')
        f->state = ST_ELEM_START;
    else if (c == ']')
        f->state = ST_STATEMENT;
    else if (!ysp_is_blank(c)) {
        ysp_debug("expect array tok like \",\" or \"]\",buf found[%c]\n", c);
        return -1;
    }
    return 0;
}

static int feed_comment(ysp_cfg_file_t *f, int c)
{
    if (c == '\n') {
        f->state = ST_STATEMENT;
        return 0;
    }
    // Nothing is collected past the seventh character, so a long comment does not grow the buffer.
    // The word must follow '#' directly: '# include' collects ' includ' and stays a comment.
    if (f->name->pos >= kCommentWord)
        return 0;
    if (push_byte(f->name, c) != 0)
        return -1;
    if (buf_is(f->name, "include")) {
        f->flags |= YSP_CFG_FLAG_INCLUDE;
        f->state = ST_VALUE_START;
    }
    return 0;
}

// Numeric forms have a fixed length, two hex or three octal digits, and a wrong digit is an error.
// \x41 gives 4 * 16 + 1 = 65, and \101 gives 1, then 1 * 8 + 0 = 8, then 8 * 8 + 1 = 65, the
// letter A both times.
static int feed_escape(ysp_cfg_file_t *f, int c)
{
    int digit = c >= '0' && c <= '7' ? c - '0' : -1;
    switch (f->state) {
    case ST_ESCAPE:
        if (c == 'x' || c == 'X') {
            f->esc = 0;
            f->state = ST_HEX1;
            return 0;
        }
        if (digit >= 0) {
            f->esc = (char)digit;
            f->state = ST_OCT2;
            return 0;
        }
        f->state = ST_VALUE;
        // Any other character stands for itself, which covers an escaped quote or backslash. The
        // quoted flag is untouched, so the value goes on as it was.
        return push_byte(f->value, c == 'n' ? '\n' : c == 'r' ? '\r' : c == 't' ? '\t' : c);
    case ST_HEX1:
    case ST_HEX2: {
        int v = ysp_char_to_hex(c);
        if (v < 0)
            return -1;
        if (f->state == ST_HEX1) {
            f->esc = (char)v;
            f->state = ST_HEX2;
            return 0;
        }
        f->state = ST_VALUE;
        return push_byte(f->value, f->esc * 16 + v);
    }
    case ST_OCT2:
        if (digit < 0)
            return -1;
        f->esc = (char)(f->esc * 8 + digit);
        f->state = ST_OCT3;
        return 0;
    default: /* ST_OCT3 */
        if (digit < 0)
            return -1;
        f->state = ST_VALUE;
        return push_byte(f->value, f->esc * 8 + digit);
    }
}

static int feed_char(ysp_cfg_file_t *f, int c)
{
    switch (f->state) {
    case ST_STATEMENT:
        return feed_statement(f, c);
    case ST_NAME:
        return feed_name(f, c);
    case ST_AFTER_QNAME:
        if (c == '=')
            f->state = ST_VALUE_START;
        return 0;
    case ST_VALUE_START:
        return ysp_cfg_file_feed_expr_value_start(f, c);
    case ST_VALUE:
        return ysp_cfg_file_feed_expr_value_tok_start(f, c);
    case ST_AFTER_VALUE:
        return ysp_cfg_file_feed_expr_value_tok_end(f, c);
    case ST_VAR_START:
        return ysp_cfg_file_feed_var_start(f, c);
    case ST_VAR_NAME_START:
    case ST_VAR_NAME:
        return ysp_cfg_file_feed_var_tok_start(f, c);
    case ST_ELEM_START:
        if (ysp_is_blank(c))
            return 0;
        f->value->pos = 0;
        f->flags &= ~(YSP_CFG_FLAG_QUOTED | YSP_CFG_FLAG_ELEM_ESCAPE);
        f->state = ST_ELEM;
        return AGAIN;
    case ST_ELEM:
        return feed_element(f, c);
    case ST_AFTER_ELEM:
        return ysp_cfg_file_feed_array_tok_end(f, c);
    case ST_COMMENT:
        return feed_comment(f, c);
    case ST_COND:
        return feed_condition(f, c);
    default:
        return feed_escape(f, c);
    }
}

// Keeps its place in the parser, so a text may be split between calls at any character; success
// means no character was refused, and an unfinished statement waits for the next call.
int ysp_cfg_file_feed_string(ysp_cfg_file_t *file, const char *text, int len)
{
    if (!file || len < 0 || (!text && len > 0))
        return -1;
    for (int i = 0; i < len;) {
        int r = feed_char(file, (unsigned char)text[i]);
        // The index stays put. This cannot loop for ever: each state that returns AGAIN has moved
        // on to a state that deals with the same character.
        if (r == AGAIN)
            continue;
        if (r < 0) {
            // A failed included text has already printed the index into itself, so the outer
            // levels stay quiet. An include that is not found returns -1 instead and so reports
            // its place in the including text.
            if (r != REPORTED)
                ysp_debug("error cfg idx = %ld\n", (long)i);
            return -1;
        }
        ++i;
    }
    return 0;
}
