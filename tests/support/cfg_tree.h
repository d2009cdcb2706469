#ifndef TESTS_SUPPORT_CFG_TREE_H
#define TESTS_SUPPORT_CFG_TREE_H
#include <string>

#include "ysp/core/cfg_file.h"

namespace ysptest {

/* A configuration text parsed into a section tree in one call; the tree
 * lives as long as this object:
 *     ysptest::CfgTree cfg("gc={ level=3; };");
 *     my_cfg_update_local(&rec, cfg.root);
 * root is null when the text does not parse (ret is then -1). */
struct CfgTree {
    ysp_cfg_file_t *file = nullptr;
    ysp_local_cfg_t *root = nullptr;
    int ret = -1;

    explicit CfgTree(const std::string &text);
    ~CfgTree();
    CfgTree(const CfgTree &) = delete;
    CfgTree &operator=(const CfgTree &) = delete;

    /* The sub-section of that name, searched from the root; null if none. */
    ysp_local_cfg_t *section(const std::string &name) const;
};

/* The string value of key seen from a section (ancestors included), or
 * "<none>" when there is none. */
std::string cfg_string(ysp_local_cfg_t *section, const std::string &key);

/* A section's own items in order, one text: k=v; for strings, k={...} for
 * sections, k=[a,b] for arrays. For comparing whole trees in tables. */
std::string cfg_dump(const ysp_local_cfg_t *section);

} // namespace ysptest

#endif
