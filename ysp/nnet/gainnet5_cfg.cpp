/*
 * Loads and frees the configuration of gainnet5 from one table, kSeq, that lists its four chains.
 * ysp_gainnet5_cfg_update_local sets the switches, which ysp_gainnet5_cfg_update_mdl then uses to
 * choose the chains to read, so the text settings must come before the model data. Family builds
 * the nested and pack-file loads from these same functions.
 */
#include "ysp/nnet/gainnet5_cfg.h"

#include <iterator>

#include "ysp/nnet/model_cfg.h"

namespace {

using C = ysp_gainnet5_cfg_t;
enum : unsigned { kUseAgc = 1 };

// Serves both reading and cleaning. The order is that of the records in the model data, so moving
// an entry would misread existing models.
const ysp_model_pos_t kSeq[] = {
    YSP_MODEL_CHAIN(C, ns, 0),
    YSP_MODEL_CHAIN(C, de, 0),
    YSP_MODEL_CHAIN(C, der, 0),
    YSP_MODEL_CHAIN(C, agc, kUseAgc),
};

using Family = ysp_model_family<C, ysp_gainnet5_cfg_init, ysp_gainnet5_cfg_clean,
                                ysp_gainnet5_cfg_update_local, ysp_gainnet5_cfg_update_mdl>;

} // namespace

// Overwrites pointers without freeing them, so a loaded configuration must be cleaned first.
int ysp_gainnet5_cfg_init(ysp_gainnet5_cfg_t *cfg)
{
    memset(cfg, 0, sizeof *cfg);
    return 0;
}

int ysp_gainnet5_cfg_clean(ysp_gainnet5_cfg_t *cfg)
{
    ysp_model_seq_clean(cfg, kSeq, (int)std::size(kSeq));
    return 0;
}

int ysp_gainnet5_cfg_update_local(ysp_gainnet5_cfg_t *cfg, ysp_local_cfg_t *section)
{
    cfg->model_fn = ysp_model_cfg_text(section, "model_fn", cfg->model_fn);
    cfg->use_agc = ysp_model_cfg_switch(section, "use_agc", cfg->use_agc);
    return 0;
}

int ysp_gainnet5_cfg_update_mdl(ysp_gainnet5_cfg_t *cfg, ysp_source_t *src)
{
    // With use_agc set the mask is 1 and matches the agc entry; otherwise it is 0 and only the
    // unconditional chains are read.
    unsigned switches = cfg->use_agc ? kUseAgc : 0u;
    return ysp_model_seq_read(cfg, kSeq, (int)std::size(kSeq), switches, src, __func__);
}

int ysp_gainnet5_cfg_update2(ysp_gainnet5_cfg_t *cfg, ysp_source_loader_t *loader)
{
    return Family::update2(cfg, loader);
}

ysp_gainnet5_cfg_t *ysp_gainnet5_cfg_new_bin2(const char *path)
{
    return Family::new_bin2(path, "./gainnet.cfg");
}

int ysp_gainnet5_cfg_delete_bin2(ysp_gainnet5_cfg_t *cfg)
{
    return Family::delete_bin2(cfg);
}

ysp_gainnet5_cfg_t *ysp_gainnet5_cfg_new_bin3(const char *path, int offset)
{
    return Family::new_bin3(path, offset, "./gainnet.cfg");
}

int ysp_gainnet5_cfg_delete_bin3(ysp_gainnet5_cfg_t *cfg)
{
    return Family::delete_bin3(cfg);
}
