/*
 * Reads a pack in two stages: read_directory records name, position and length of the items, and
 * ysp_rbin2_load_item fetches an item's bytes later through the file handle that stays open.
 * Lookups go through find; the get functions differ in whether they load and where the bytes live.
 * ysp_rbin2_load_file instead lends an item to a reader callback as a byte source, whose position
 * is kept in the item itself. Items share the pack's one file position, so each load seeks first,
 * and nothing here locks.
 */
#include "ysp/core/rbin2.h"

#include <limits.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include "ysp/core/debug.h"
#include "ysp/core/strbuf.h"

/* Item names are paths; anything longer is a damaged or hostile directory. */
static const int kMaxNameLen = 4096;

ysp_rbin2_t *ysp_rbin2_new(void)
{
    auto *pack = (ysp_rbin2_t *)calloc(1, sizeof(ysp_rbin2_t));
    if (!pack)
        return nullptr;
    pack->heap = ysp_heap_new(4096);
    if (!pack->heap) {
        free(pack);
        return nullptr;
    }
    ysp_queue_init(&pack->items);
    pack->version = 1;
    return pack;
}

static ysp_rbin2_item_t *item_of(ysp_queue_node_t *n)
{
    return ysp_queue_data(n, ysp_rbin2_item_t, link);
}

// The items themselves live in the arena, so the walk that releases separately allocated bytes
// must come before the arena is deleted.
int ysp_rbin2_delete(ysp_rbin2_t *pack)
{
    if (!pack)
        return 0;
    for (ysp_queue_node_t *n = pack->items.head; n; n = n->next)
        ysp_rbin2_item_clean(item_of(n));
    if (pack->fp)
        fclose(pack->fp);
    ysp_heap_delete(pack->heap);
    free(pack);
    return 0;
}

// Inverts every bit in place, so a second call restores the data: 0x41 becomes 0xBE and then 0x41
// again.
void ysp_rbin_reverse_data(char *buf, int len)
{
    for (int i = 0; i < len; ++i)
        buf[i] = (char)~buf[i];
}

// Decides from the name alone whether an item's bytes are stored inverted. In version 0 a final
// 'r' is enough, so "bar" counts; in other versions it does not, but "x.lua" does, which version 0
// would leave plain.
static int name_is_reverse(int version, const char *name, int len)
{
    if (version == 0)
        return len > 0 && name[len - 1] == 'r';
    if ((len == 3 && memcmp(name, "cfg", 3) == 0) || (len == 5 && memcmp(name, "./cfg", 5) == 0))
        return 1;
    static const char *const kSuffixes[] = {".lex", ".lua", ".cfg", ".r", ".fst", ".nlg", ".srt", ".owl"};
    for (const char *s : kSuffixes)
        if (ysp_str_end_with(name, len, s, (int)strlen(s)))
            return 1;
    return 0;
}

int ysp_rbin2_is_file_reverse(ysp_rbin2_t *pack, const char *name, int len)
{
    return name_is_reverse(pack->version, name, len);
}

// Assembles a little-endian value whatever the host's byte order: bytes 10 27 00 00 (hex) give
// 10000. A short read returns false and leaves *v untouched.
static bool read_int(FILE *fp, int32_t *v)
{
    unsigned char b[4];
    if (fread(b, 1, 4, fp) != 4)
        return false;
    *v = (int32_t)((uint32_t)b[0] | (uint32_t)b[1] << 8 | (uint32_t)b[2] << 16 | (uint32_t)b[3] << 24);
    return true;
}

// An entry is the name length, the inverted name, the offset from base and the item length. The
// item is queued after its checks have passed, so the queue never holds a half-read one; what a
// failed entry took from the arena stays there until the pack is deleted.
static int read_entry(ysp_rbin2_t *pack, int base)
{
    int32_t name_len, offset, length;
    if (!read_int(pack->fp, &name_len) || name_len < 1 || name_len > kMaxNameLen)
        return -1;
    auto *item = (ysp_rbin2_item_t *)ysp_heap_zalloc(pack->heap, sizeof(ysp_rbin2_item_t));
    ysp_string_t *name = item ? ysp_heap_dup_string(pack->heap, nullptr, name_len) : nullptr;
    if (!name)
        return -1;
    if (fread(name->data, 1, (size_t)name_len, pack->fp) != (size_t)name_len)
        return -1;
    ysp_rbin_reverse_data(name->data, name_len);
    if (!read_int(pack->fp, &offset) || !read_int(pack->fp, &length))
        return -1;
    /* The whole item must lie within what an int can address. */
    int64_t abs_offset = (int64_t)base + offset;
    // The sum is made in 64 bits so it cannot wrap. With base 100, offset 2147483000 and length
    // 1000 it is 2147484100, above INT_MAX, and the entry is refused. This also makes the
    // narrowing of abs_offset below exact.
    if (offset < 0 || length < 0 || abs_offset + length > INT_MAX)
        return -1;
    item->pack = pack;
    item->name = *name;
    item->offset = (int)abs_offset;
    item->length = length;
    item->inverted = name_is_reverse(pack->version, name->data, name_len) ? 1u : 0u;
    ysp_queue_push(&pack->items, &item->link);
    return 0;
}

// The first integer tells the two layouts apart. A negative one is the negated version and the
// count follows: -1, 3 means version 1 with three items. Otherwise it is the count itself and the
// version is 0. The version has to be known before the entries are read, because it decides which
// items are marked inverted.
static int read_directory(ysp_rbin2_t *pack, const char *path, int base)
{
    if (pack->fp)
        fclose(pack->fp);
    pack->fp = base >= 0 ? fopen(path, "rbe") : nullptr;
    if (!pack->fp)
        return -1;
    int32_t h, count;
    bool ok = fseek(pack->fp, base, SEEK_SET) == 0 && read_int(pack->fp, &h);
    if (ok && h < 0) {
        // INT32_MIN is refused because its negation does not fit in an int.
        ok = h != INT32_MIN && read_int(pack->fp, &count) && count >= 0;
        pack->version = ok ? -h : 0;
    } else if (ok) {
        pack->version = 0;
        count = h;
    }
    for (int i = 0; ok && i < count; ++i)
        ok = read_entry(pack, base) == 0;
    if (ok)
        pack->path = ysp_heap_dup_str(pack->heap, path);
    if (!ok || !pack->path) {
        fclose(pack->fp);
        pack->fp = nullptr;
        return -1;
    }
    return 0;
}

int ysp_rbin2_read(ysp_rbin2_t *pack, const char *path)
{
    return read_directory(pack, path, 0);
}

// Entry offsets count from base, so an item at offset 24 in a pack that starts at 1000 is read
// from 1024.
int ysp_rbin2_read2(ysp_rbin2_t *pack, const char *path, int base)
{
    return read_directory(pack, path, base);
}

// Tries the name as given, then its normalised path form. Only the request is normalised, not the
// stored names. Among duplicates the first in directory order wins.
static ysp_rbin2_item_t *find(ysp_rbin2_t *pack, const char *name, int len)
{
    for (ysp_queue_node_t *n = pack->items.head; n; n = n->next)
        if (ysp_string_cmp(&item_of(n)->name, name, len) == 0)
            return item_of(n);
    ysp_strbuf_t *norm = ysp_strbuf_new(len + 16, 0.5f);
    ysp_rbin2_item_t *found = nullptr;
    if (norm && ysp_strbuf_real_path(norm, name, len) == 0) {
        for (ysp_queue_node_t *n = pack->items.head; n && !found; n = n->next)
            if (ysp_string_cmp(&item_of(n)->name, norm->data, norm->pos) == 0)
                found = item_of(n);
    }
    ysp_strbuf_delete(norm);
    return found;
}

// in_arena serves only as a flag: non-null puts the bytes in the pack's arena, null in a separate
// string that ysp_rbin2_item_clean can free. An empty item succeeds with data still null, so
// callers must read null data as no bytes. A pack without an open file, or a failed seek, ends the
// process instead of returning.
int ysp_rbin2_load_item(ysp_rbin2_t *pack, ysp_rbin2_item_t *item, void *in_arena)
{
    if (item->length == 0)
        return 0;
    if (!pack->fp || fseek(pack->fp, item->offset, SEEK_SET) != 0) {
        printf("%s:%d:seek failed %d f=%p\n", "ysp_rbin2_load_item", __LINE__, item->offset,
               (void *)pack->fp);
        fflush(stdout);
        perror("ysp_rbin2_load_item");
        exit(0);
    }
    /* A directory can promise up to 2 GB for any item: what the file does
     * not hold is refused before anything is allocated for it. */
    struct stat st;
    // A failed fstat counts as nothing held. In a 1000-byte file an item at 900 has 100 bytes
    // held, so a length of 200 is refused.
    int64_t held = fstat(fileno(pack->fp), &st) == 0 ? (int64_t)st.st_size - item->offset : 0;
    if (held < item->length) {
        printf("%s:%d:read failed %d/%d\n", "ysp_rbin2_load_item", __LINE__, item->length,
               (int)(held > 0 ? held : 0));
        fflush(stdout);
        return -1;
    }
    ysp_string_t *data =
        in_arena ? ysp_heap_dup_string(pack->heap, nullptr, item->length) : ysp_string_new(item->length);
    if (!data)
        return -1;
    size_t got = fread(data->data, 1, (size_t)item->length, pack->fp);
    if (got != (size_t)item->length) {
        printf("%s:%d:read failed %d/%d\n", "ysp_rbin2_load_item", __LINE__, item->length, (int)got);
        fflush(stdout);
        if (!in_arena)
            ysp_string_delete(data);
        return -1;
    }
    if (item->inverted)
        ysp_rbin_reverse_data(data->data, item->length);
    // Set last, so non-null data means complete, decoded bytes.
    item->data = data;
    item->in_heap = in_arena ? 1u : 0u;
    return 0;
}

// Looks up without loading, so data may be null even for an item that has bytes.
ysp_rbin2_item_t *ysp_rbin2_get(ysp_rbin2_t *pack, const char *name, int len)
{
    return find(pack, name, len);
}

// Passing pack as the flag puts the bytes in the arena, where they last until the pack is deleted.
// An item loaded earlier is returned as it is, wherever its bytes live.
ysp_rbin2_item_t *ysp_rbin2_get2(ysp_rbin2_t *pack, const char *name, int len)
{
    ysp_rbin2_item_t *item = find(pack, name, len);
    if (item && !item->data && ysp_rbin2_load_item(pack, item, pack) != 0)
        return nullptr;
    return item;
}

ysp_rbin2_item_t *ysp_rbin2_get3(ysp_rbin2_t *pack, const char *name, int len, void *in_arena)
{
    ysp_rbin2_item_t *item = find(pack, name, len);
    if (item && !item->data && ysp_rbin2_load_item(pack, item, in_arena) != 0) {
        ysp_debug("load failed\n");
        return nullptr;
    }
    return item;
}

int ysp_rbin2_item_clean(ysp_rbin2_item_t *item)
{
    /* Arena bytes can't be freed singly; they stay for the pack's life. */
    if (item->data && !item->in_heap) {
        ysp_string_delete(item->data);
        item->data = nullptr;
    }
    return 0;
}

/* ---- byte source over an item ---- */

int ysp_rbin2_item_get(void *p)
{
    auto *item = (ysp_rbin2_item_t *)p;
    if (item->cursor >= item->end)
        return -1;
    // The cast keeps a byte of 0xFF at 255, distinct from the -1 that marks the end.
    return (unsigned char)*item->cursor++;
}

int ysp_rbin2_item_unget(void *p, int ch)
{
    auto *item = (ysp_rbin2_item_t *)p;
    /* After the end marker there is nothing to put back. */
    if (ch != -1 && item->data && item->cursor > item->data->data)
        --item->cursor;
    return 0;
}

// All or nothing: with fewer than n bytes left it returns -1 and the cursor does not move.
int ysp_rbin2_item_get2(void *p, char *dst, int n)
{
    auto *item = (ysp_rbin2_item_t *)p;
    if (n < 0 || item->end - item->cursor < n)
        return -1;
    if (n > 0)
        memcpy(dst, item->cursor, (size_t)n);
    item->cursor += n;
    return n;
}

ysp_string_t *ysp_rbin2_item_get3(void *p)
{
    return ((ysp_rbin2_item_t *)p)->data;
}

static bool pack_blank(int c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

static int push_byte(ysp_strbuf_t *buf, int c)
{
    char ch = (char)c;
    return ysp_strbuf_push(buf, &ch, 1);
}

// Appends the next blank-separated or quoted token to buf. Returns -1 when only blanks remain or a
// push fails; an empty quoted string returns 0 and adds nothing. Backslashes are plain bytes
// inside quotes.
int ysp_rbin2_read_string(void *p, ysp_strbuf_t *buf)
{
    auto *item = (ysp_rbin2_item_t *)p;
    // A reference to the item's own cursor, so what is consumed here stays consumed, even when -1
    // is returned.
    const char *&cur = item->cursor;
    const char *end = item->end;
    while (cur < end && pack_blank((unsigned char)*cur))
        ++cur;
    if (cur >= end)
        return -1;
    char quote = *cur;
    if (quote == '"' || quote == '\'') {
        const char *start = ++cur;
        const char *close = (const char *)memchr(start, quote, (size_t)(end - start));
        /* Unclosed: the last byte stands in for the missing quote. */
        const char *stop = close ? close : (end > start ? end - 1 : start);
        // An unclosed "abc at the end of the item therefore yields ab.
        if (stop > start && ysp_strbuf_push(buf, start, (int)(stop - start)) != 0)
            return -1;
        cur = close ? close + 1 : end;
        return 0;
    }
    while (cur < end && !pack_blank((unsigned char)*cur)) {
        int c = (unsigned char)*cur++;
        /* An octal escape needs its three digits inside the item. */
        if (c == '\\' && cur < end && *cur >= '0' && *cur <= '7' && end - cur >= 3) {
            // \101 gives 1*64 + 0*8 + 1 = 65, the letter A; the mask keeps larger values such as
            // \777 within a byte, here 255.
            c = ((cur[0] - '0') * 64 + (cur[1] - '0') * 8 + (cur[2] - '0')) & 0xff;
            cur += 3;
        }
        if (push_byte(buf, c) != 0)
            return -1;
    }
    return 0;
}

// Has the form a source loader expects: hook is the pack. After a successful load the return value
// is the reader's own.
int ysp_rbin2_load_file(void *hook, void *user, ysp_source_reader_f reader, const char *name)
{
    auto *pack = (ysp_rbin2_t *)hook;
    ysp_rbin2_item_t *item = find(pack, name, (int)strlen(name));
    if (!item) {
        ysp_debug("[%s] not found\n", name);
        return -1;
    }
    bool loaded_here = false;
    if (!item->data && item->length > 0) {
        int ret = ysp_rbin2_load_item(pack, item, nullptr);
        if (ret != 0) {
            ysp_debug("[%s] load failed\n", name);
            return ret;
        }
        loaded_here = true;
    }
    ysp_source_t source;
    ysp_source_init(&source);
    source.get = ysp_rbin2_item_get;
    source.unget = ysp_rbin2_item_unget;
    source.get_buf = ysp_rbin2_item_get2;
    source.get_data = ysp_rbin2_item_get3;
    source.read_string = ysp_rbin2_read_string;
    source.data = item;
    // Rewinds the item for this reader. An empty item gets null for both pointers, so its first
    // get reports the end.
    item->cursor = item->data ? item->data->data : nullptr;
    item->end = item->cursor ? item->cursor + item->length : nullptr;
    int ret = reader(user, &source);
    // Frees just what this call loaded, since bytes loaded earlier may still be in use by whoever
    // asked for them. Without YSP_RBIN2_KEEP a reader must therefore not hold pointers into the
    // data after it returns.
    if (loaded_here && !(pack->flags & YSP_RBIN2_KEEP))
        ysp_rbin2_item_clean(item);
    return ret;
}
