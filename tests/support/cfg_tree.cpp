/*
 * Parses configuration text into a tree owned by CfgTree and reads it back as strings that tests
 * can compare. The constructor feeds the whole text at once and exposes the root only on success;
 * lookups and dumps then work on sections borrowed from that tree, which die with the object.
 */
#include "tests/support/cfg_tree.h"

namespace ysptest {

CfgTree::CfgTree(const std::string &text)
{
    file = ysp_cfg_file_new();
    if (!file)
        return;
    ret = ysp_cfg_file_feed(file, text.data(), (int)text.size());
    if (ret == 0)
        root = file->main;
}

CfgTree::~CfgTree()
{
    ysp_cfg_file_delete(file);
}

ysp_local_cfg_t *CfgTree::section(const std::string &name) const
{
    return root ? ysp_local_cfg_find_lc(root, name.data(), (int)name.size()) : nullptr;
}

std::string cfg_string(ysp_local_cfg_t *section, const std::string &key)
{
    ysp_string_t *s = ysp_local_cfg_find_string(section, key.data(), (int)key.size());
    return s ? std::string(s->data, (size_t)s->len) : std::string("<none>");
}

std::string cfg_dump(const ysp_local_cfg_t *section)
{
    std::string out;
    if (!section)
        return out;
    // Recurses into sub-sections, and any type other than string or section is read as an array of
    // strings. Only strings end in a semicolon, so "gc={ level=3; };" dumps as "gc={level=3;}".
    for (ysp_queue_node_t *n = section->items->queue.head; n; n = n->next) {
        auto *item = ysp_queue_data(n, ysp_cfg_item_t, link);
        out.append(item->key->data, (size_t)item->key->len).append("=");
        if (item->type == YSP_CFG_STRING) {
            auto *v = (ysp_string_t *)item->value;
            out.append(v->data, (size_t)v->len).append(";");
        } else if (item->type == YSP_CFG_LC) {
            out += "{" + cfg_dump((ysp_local_cfg_t *)item->value) + "}";
        } else {
            auto *a = (ysp_array_t *)item->value;
            out += "[";
            for (int i = 0; i < a->count; ++i) {
                ysp_string_t *e = ((ysp_string_t **)a->slot)[i];
                out.append(i ? "," : "").append(e->data, (size_t)e->len);
            }
            out += "]";
        }
    }
    return out;
}

} // namespace ysptest
