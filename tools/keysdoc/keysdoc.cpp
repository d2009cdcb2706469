/* Prints docs/keys.md: every field of every engine configuration record
 * with the default its _cfg_init gives, its unit and its meaning, taken
 * from the record's header by fields.py. The keysdoc.current test compares
 * the output with the committed file. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <type_traits>

#include "ysp/engines/gainnet_bf3_cfg.h"
#include "ysp/engines/gainnet_bf4_cfg.h"
#include "ysp/engines/gainnet_bf6_cfg.h"
#include "ysp/engines/vboxebf3_cfg.h"
#include "ysp/engines/vboxebf4_cfg.h"
#include "ysp/engines/vboxebf6_cfg.h"

namespace {

std::string shown(int v) { return std::to_string(v); }
/* A switch (one-bit field). */
std::string shown(unsigned v) { return v ? "on" : "off"; }
std::string shown(float v)
{
    char text[32];
    snprintf(text, sizeof text, "%g", (double)v);
    return text;
}
std::string shown(const char *v) { return v ? std::string("\"") + v + "\"" : "none"; }
template <class T> std::string shown(T *v) { return v ? "set" : "none"; }
template <class T, size_t N> std::string shown(const T (&v)[N])
{
    std::string out;
    for (size_t i = 0; i < N; ++i)
        out += (i ? ", " : "") + shown(v[i]);
    return out;
}
/* An embedded block configuration: its own keys, in its sub-section. */
template <class T> std::enable_if_t<std::is_class<T>::value, std::string> shown(const T &)
{
    return "sub-section";
}

/* Table cells hold no bar and no line break. */
std::string cell(const std::string &text)
{
    std::string out;
    for (char ch : text)
        out += ch == '|' ? std::string("\\|") : std::string(1, ch);
    return out;
}

void row(const char *field, const char *type, const std::string &value, const char *unit, const char *meaning)
{
    printf("| `%s` | %s | %s | %s | %s |\n", field, cell(type).c_str(), cell(value).c_str(), cell(unit).c_str(),
           cell(meaning).c_str());
}

void head(const char *title, const char *init, const char *header, bool block)
{
    printf("\n%s %s\n\n`%s`; defaults from `%s`.\n\n", block ? "###" : "##", title, header, init);
    printf("| %s | type | default | unit | meaning |\n| --- | --- | --- | --- | --- |\n", block ? "field" : "key");
}

template <class C> void clean_and_free(C *c, int (*clean)(C *))
{
    clean(c);
    free(c);
}

template <class C> C *initialised(int (*init)(C *))
{
    C *c = (C *)calloc(1, sizeof(C));
    if (!c || init(c) != 0) {
        fprintf(stderr, "keysdoc: init failed\n");
        exit(1);
    }
    return c;
}

const char kBlocks[] =
    "The block configurations the engines embed, each read from the\n"
    "sub-section named by the engine's field. Rows are the record's\n"
    "fields; a key is the field's name unless the block's header or its\n"
    "reader says otherwise (the gain controller's \"Maximun_Gain\", for\n"
    "one). The comments are the headers' own.\n";

} // namespace

int main()
{
    printf("# Engine configuration keys\n\n"
           "Written by `keysdoc` (tools/keysdoc/) from the records' headers and\n"
           "their `_cfg_init`; do not edit: change the header's comment or the\n"
           "default, then run `cmake --build build --target keys_md`. The test\n"
           "`keysdoc.current` fails when this file is stale.\n\n"
           "A key is the field's name in the engine's section of the text\n"
           "configuration. Unit \"Hz -> bin\": read in Hz, turned into an FFT bin\n"
           "index by the record's update. \"sub-section\": an embedded block\n"
           "configuration read from the sub-section of that name, with the\n"
           "block's own keys (under \"Block sub-sections\", by type). Fields whose meaning says \"derived\" or \"not a key\"\n"
           "are filled by the loader or the update, not read. A level list\n"
           "shows \"none\": the update gives every level list that was not\n"
           "read six default levels (ysp/engines/engine_kit.cpp).\n");
#define RECORD(type, title, init, clean, header)                       \
    {                                                                 \
        type *c = initialised<type>(init);                            \
        auto done = [&] { clean_and_free<type>(c, clean); };          \
        head(title, #init, header, false);
#define BLOCK(type, title, init, clean, header)                        \
    {                                                                 \
        if (!blocks) {                                                \
            printf("\n## Block sub-sections\n\n%s", kBlocks);        \
            blocks = true;                                            \
        }                                                             \
        type *c = initialised<type>(init);                            \
        auto done = [&] { clean_and_free<type>(c, clean); };          \
        head(title, #init, header, true);
#define FIELD(field, type, unit, meaning) row(#field, type, shown(c->field), unit, meaning);
#define END_RECORD() \
    done();          \
    }
    bool blocks = false;
#include "keysdoc_fields.inc"
#undef RECORD
#undef BLOCK
#undef FIELD
#undef END_RECORD
    return 0;
}
