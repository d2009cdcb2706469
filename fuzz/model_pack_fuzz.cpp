// Model packs of every model configuration, as a pack of their own and
// nested in an outer pack. The first byte picks the family and the way in;
// the configuration text runs to the first NUL, the model file follows.
#include <string.h>

#include "fuzz/harness.h"
#include "tests/support/model_pack.h"
#include "ysp/nnet/gainnet2_cfg.h"
#include "ysp/nnet/gainnet4_cfg.h"
#include "ysp/nnet/gainnet5_cfg.h"
#include "ysp/nnet/gainnet6_cfg.h"
#include "ysp/nnet/gainnet7_cfg.h"
#include "ysp/nnet/gainnet_cfg.h"
#include "ysp/nnet/masknet_cfg.h"

namespace {

using ysptest::ModelFamily;

template <class Cfg>
void load(Cfg *(*new_bin2)(const char *), int (*delete_bin2)(Cfg *), Cfg *(*new_bin3)(const char *, int),
          int (*delete_bin3)(Cfg *), const ysptest::ModelPack &p, bool nested)
{
    if (nested) {
        int offset = 0;
        std::string path = ysptest::write_nested_model_pack("fuzz_outer.pack", p, &offset);
        delete_bin3(new_bin3(path.c_str(), offset));
    } else {
        std::string path = ysptest::write_model_pack("fuzz_model.pack", p);
        delete_bin2(new_bin2(path.c_str()));
    }
}

#define LOAD(f) load(ysp_##f##_cfg_new_bin2, ysp_##f##_cfg_delete_bin2, ysp_##f##_cfg_new_bin3, \
                     ysp_##f##_cfg_delete_bin3, p, nested)

} // namespace

YSP_FUZZ_TARGET(model_pack)
{
    if (size < 1 || yspfuzz::names_outside(data, size))
        return 0;
    static const ModelFamily families[] = {ModelFamily::gainnet,  ModelFamily::gainnet2, ModelFamily::gainnet4,
                                           ModelFamily::gainnet5, ModelFamily::gainnet6, ModelFamily::gainnet7,
                                           ModelFamily::masknet};
    ysptest::ModelPack p;
    p.family = families[(data[0] & 7) % 7];
    bool nested = data[0] & 8;
    const char *text = (const char *)data + 1;
    const char *nul = (const char *)memchr(text, 0, size - 1);
    size_t text_len = nul ? (size_t)(nul - text) : size - 1;
    p.cfg_text.assign(text, text_len);
    if (nul)
        p.model.assign(nul + 1, (const char *)data + size);
    switch (p.family) {
    case ModelFamily::gainnet: LOAD(gainnet); break;
    case ModelFamily::gainnet2: LOAD(gainnet2); break;
    case ModelFamily::gainnet4: LOAD(gainnet4); break;
    case ModelFamily::gainnet5: LOAD(gainnet5); break;
    case ModelFamily::gainnet6: LOAD(gainnet6); break;
    case ModelFamily::gainnet7: LOAD(gainnet7); break;
    case ModelFamily::masknet: LOAD(masknet); break;
    }
    return 0;
}
