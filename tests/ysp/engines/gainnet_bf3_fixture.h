#ifndef TESTS_YSP_ENGINES_GAINNET_BF3_FIXTURE_H
#define TESTS_YSP_ENGINES_GAINNET_BF3_FIXTURE_H
#include <memory>
#include <string>
#include <vector>

#include "tests/support/engine_cfg.h"
#include "tests/support/engine_models.h"
#include "tests/support/pack_writer.h"
#include "ysp/engines/gainnet_bf3_cfg.h"

/* Gain-net bf3 configurations for the tests, loaded from text or from a
 * pack, with their models. */
namespace bf3test {

enum class Path { text, pack };

/* A model the configuration names under key: a file of its own on the
 * text path, an item of the engine pack on the pack path. */
struct NamedModel {
    std::string key;  // "mdl_fn" or "agcmdl_fn"
    std::string item; // its pack item name
    std::string bytes;
};

struct CfgDeleter {
    void operator()(ysp_gainnet_bf3_cfg_t *c) const
    {
        if (c->mbin_cfg)
            ysp_gainnet_bf3_cfg_delete_bin(c);
        else
            ysp_gainnet_bf3_cfg_delete(c);
    }
};
using CfgPtr = std::unique_ptr<ysp_gainnet_bf3_cfg_t, CfgDeleter>;

inline CfgPtr load(ysptest::EngineCfg c, Path p, const std::vector<NamedModel> &models = {})
{
    static int serial = 0;
    const std::string tag = "bf3_" + std::to_string(serial++);
    std::vector<ysptest::PackItem> items;
    for (const NamedModel &m : models) {
        if (p == Path::text) {
            c.set(m.key, ysptest::write_temp_file(tag + "_" + m.key + ".pack", m.bytes));
        } else {
            c.set(m.key, m.item);
            items.push_back({m.item, m.bytes});
        }
    }
    return CfgPtr(p == Path::text ? ysp_gainnet_bf3_cfg_new(c.write(tag + ".cfg").c_str())
                                  : ysp_gainnet_bf3_cfg_new_bin(c.pack(tag + ".pack", items).c_str()));
}

/* A constant-output model's pack bytes. */
inline std::string model(ysptest::ModelFamily f, int width, int width2 = 0, int bands = 4, float g = 0.5f)
{
    return ysptest::model_pack_bytes(ysptest::const_model_pack({f, width, width2, bands, g}));
}

} // namespace bf3test

#endif
