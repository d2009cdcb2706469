#ifndef TESTS_SUPPORT_GAINNET_BF_CFG_H
#define TESTS_SUPPORT_GAINNET_BF_CFG_H
#include <string>

#include "tests/support/cfg_tree.h"
#include "ysp/engines/gainnet_bf.h"

/* The gain-net bf engine has no loader: its callers build the record. This
 * fills every field from one configuration section, with the sibling
 * engines' keys where they exist ("channel", "wins", "rate", "nb_bands",
 * "ceps_mem", "nb_delta_ceps", "agc_a", "agc_b", "use_jmmse", "mdl_fn",
 * "agcmdl_fn" and the sections "jmmse", "covm", "bf", "ssl2", "jenvelope")
 * and keys of its own for the rest ("pitch_min_period", "pitch_max_period",
 * "pitch_frame_size", "pitch_buf_size", "nb_features", "agc_feat_len",
 * "agc_level_thresh", "level_alpha", "use_pitch_filter", "use_one_denoise",
 * "use_jenvl_ssl", "use_agc"). eband is the Bark band map; the suppressor
 * gets step = wins/2 and the localiser the engine's wins. Models are model
 * packs of their own, named by path. */
namespace ysptest {

/* -1 with a message when a section or a named model does not load; what
 * was loaded stays for gainnet_bf_cfg_clean. */
int gainnet_bf_cfg_fill(ysp_gainnet_bf_cfg_t *cfg, ysp_local_cfg_t *section);
void gainnet_bf_cfg_clean(ysp_gainnet_bf_cfg_t *cfg);

/* A record built from configuration text, cleaned at scope end; ok tells
 * whether it was filled. */
struct GainnetBfCfg {
    CfgTree tree;
    ysp_gainnet_bf_cfg_t cfg;
    bool ok = false;
    explicit GainnetBfCfg(const std::string &text);
    ~GainnetBfCfg();
    GainnetBfCfg(const GainnetBfCfg &) = delete;
    GainnetBfCfg &operator=(const GainnetBfCfg &) = delete;
};

} // namespace ysptest

#endif
