/*
 * Splits a command line into a queue of name and value options and an array of bare words, which
 * ysp_arg_delete releases together with their arena. ysp_arg_new parses everything once, skipping
 * argv[0], and the getters then search the queue by name. Names and values are not copied but
 * point into the argv strings, so these must outlive the record.
 */
#include "ysp/core/arg.h"

#include "ysp/core/str.h"

#include <stddef.h>
#include <stdlib.h>
#include <string.h>

static bool is_option_word(const char *s)
{
    // Wider than starts_option: "-5" where a new word is expected opens an option named "5", but
    // after "-n" it is the value. A lone "-" is a bare word.
    return s[0] == '-' && s[1] != 0;
}

/* Only a dash and a letter start the next option; a dash and anything else
 * (a digit, another dash, nothing) is a value, so "-n -5" gives n = -5. */
static bool starts_option(const char *s)
{
    char c = s[0] == '-' ? s[1] : 0;
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

static int add_bare(ysp_arg_t *arg, char *word)
{
    // The array is created with the first bare word, so bare stays null when there is none.
    if (!arg->bare && !(arg->bare = ysp_array_new_h(arg->heap, 5, sizeof(char *))))
        return -1;
    return ysp_array_push2(arg->bare, &word) ? 0 : -1;
}

static int add_option(ysp_arg_t *arg, char *name, char *value)
{
    auto *item = (ysp_arg_item_t *)ysp_heap_zalloc(arg->heap, sizeof(ysp_arg_item_t));
    if (!item)
        return -1;
    item->name = name;
    item->name_len = (int)strlen(name);
    item->value = value;
    item->value_len = (int)strlen(value);
    return ysp_queue_push(&arg->options, &item->link);
}

static int parse(ysp_arg_t *arg, int argc, char **argv)
{
    for (int i = 1; i < argc;) {
        if (!is_option_word(argv[i])) {
            if (add_bare(arg, argv[i++]) != 0)
                return -1;
            continue;
        }
        /* An option word followed by another option word has no value and
         * is kept as a bare word; the same for one that stands last. */
        while (i + 1 < argc && starts_option(argv[i + 1])) {
            // The dash is dropped: "-v -n -5 out" gives the bare words "v" and "out" and the
            // option n = "-5".
            if (add_bare(arg, argv[i] + 1) != 0)
                return -1;
            ++i;
        }
        if (i + 1 == argc) {
            if (add_bare(arg, argv[i] + 1) != 0)
                return -1;
            ++i;
        } else {
            if (add_option(arg, argv[i] + 1, argv[i + 1]) != 0)
                return -1;
            i += 2;
        }
    }
    return 0;
}

ysp_arg_t *ysp_arg_new(int argc, char **argv)
{
    ysp_heap_t *heap = ysp_heap_new(4096);
    if (!heap)
        return nullptr;
    auto *arg = (ysp_arg_t *)ysp_heap_zalloc(heap, sizeof(ysp_arg_t));
    if (!arg) {
        ysp_heap_delete(heap);
        return nullptr;
    }
    arg->heap = heap;
    ysp_queue_init(&arg->options);
    if (parse(arg, argc, argv) != 0) {
        ysp_heap_delete(heap);
        return nullptr;
    }
    return arg;
}

int ysp_arg_delete(ysp_arg_t *arg)
{
    if (arg)
        ysp_heap_delete(arg->heap); /* the record lives in its own arena */
    return 0;
}

int ysp_arg_item_cmp(void *key, void *item)
{
    auto *it = (ysp_arg_item_t *)item;
    return ysp_string_cmp((const ysp_string_t *)key, it->name, it->name_len);
}

static ysp_arg_item_t *find(ysp_arg_t *arg, const char *name, int name_len)
{
    ysp_string_t key{};
    key.data = (char *)name;
    key.len = name_len;
    return (ysp_arg_item_t *)ysp_queue_find(&arg->options, offsetof(ysp_arg_item_t, link), ysp_arg_item_cmp,
                                            &key);
}

int ysp_arg_get_str(ysp_arg_t *arg, const char *name, int name_len, char **value)
{
    ysp_arg_item_t *item = find(arg, name, name_len);
    // An option with an empty value is reported like a missing one, and *value becomes null in
    // both cases.
    if (!item || item->value_len <= 0) {
        *value = nullptr;
        return -1;
    }
    *value = item->value;
    return 0;
}

int ysp_arg_get_int(ysp_arg_t *arg, const char *name, int name_len, int *value)
{
    ysp_arg_item_t *item = find(arg, name, name_len);
    if (!item)
        return -1;
    // Here an empty value counts as found but leaves *value as the caller set it. Text that does
    // not start with a number gives 0.
    if (item->value_len > 0)
        *value = atoi(item->value);
    return 0;
}
