/*
 * Fills a gain-net bf record from one configuration section and later frees what it holds. Filling
 * runs in layers: built-in defaults, scalar keys, nested sections, the sub-records' own update
 * calls, then the band map and the models, with later steps relying on values settled by earlier
 * ones. The first failure ends it with -1 and a partly filled record, which the clean function
 * takes apart. The scoped wrapper ties the two together, so a test needs only to look at ok.
 */
#include "tests/support/gainnet_bf_cfg.h"

#include <stdio.h>
#include <string.h>

#include "ysp/core/cfg_value.h"

namespace ysptest {

namespace {

using Cfg = ysp_gainnet_bf_cfg_t;

// The zeroing nulls eband and both model pointers, so cleaning after an early failure frees only
// what was really made. It also forgets anything the record owned, so a filled record must be
// cleaned before it is filled again.
void defaults(Cfg *c)
{
    memset(c, 0, sizeof(*c));
    c->channel = 4;
    c->wins = 320;
    c->rate = 16000;
    c->pitch_min_period = 20;
    c->pitch_max_period = 256;
    c->pitch_frame_size = 320;
    c->pitch_buf_size = 576;
    c->nb_bands = 22;
    c->ceps_mem = 8;
    c->nb_delta_ceps = 6;
    c->nb_features = 42;
    c->agc_feat_len = 42;
    c->agc_a = 0.69f;
    c->agc_b = 6.9f;
    c->agc_level_thresh = 0.1f;
    c->level_alpha = 0.1f;
    ysp_jmmse_cfg_init(&c->jmmse);
    ysp_jenvelope_cfg_init(&c->jenvelope);
    ysp_ssl2_cfg_init(&c->ssl2);
    ysp_covm_cfg_init(&c->covm);
    ysp_bf_cfg_init(&c->bf);
}

ysp_local_cfg_t *sub(ysp_local_cfg_t *s, const char *name) { return ysp_local_cfg_find_lc(s, name, (int)strlen(name)); }

// A missing key is no error: the slot stays null and 0 is returned. Only a path that is named and
// fails to load gives -1.
int model(ysp_gainnet_cfg_t **slot, ysp_local_cfg_t *s, const char *key)
{
    const char *path = ysp_cfg_value(s, key);
    if (!path) return 0;
    if (!(*slot = ysp_gainnet_cfg_new_bin2(path))) {
        fprintf(stderr, "model %s does not load\n", path);
        return -1;
    }
    return 0;
}

} // namespace

int gainnet_bf_cfg_fill(Cfg *c, ysp_local_cfg_t *s)
{
    defaults(c);
    const struct {
        const char *key;
        int *v;
    } ints[] = {{"channel", &c->channel},
                {"wins", &c->wins},
                {"rate", &c->rate},
                {"pitch_min_period", &c->pitch_min_period},
                {"pitch_max_period", &c->pitch_max_period},
                {"pitch_frame_size", &c->pitch_frame_size},
                {"pitch_buf_size", &c->pitch_buf_size},
                {"nb_bands", &c->nb_bands},
                {"ceps_mem", &c->ceps_mem},
                {"nb_delta_ceps", &c->nb_delta_ceps},
                {"nb_features", &c->nb_features},
                {"agc_feat_len", &c->agc_feat_len}};
    for (const auto &k : ints) ysp_cfg_value_int(s, k.key, k.v);
    ysp_cfg_value_float(s, "agc_a", &c->agc_a);
    ysp_cfg_value_float(s, "agc_b", &c->agc_b);
    ysp_cfg_value_float(s, "agc_level_thresh", &c->agc_level_thresh);
    ysp_cfg_value_float(s, "level_alpha", &c->level_alpha);
    c->use_pitch_filter = ysp_cfg_value_switch(s, "use_pitch_filter", 0);
    c->use_one_denoise = ysp_cfg_value_switch(s, "use_one_denoise", 0);
    c->use_jenvl_ssl = ysp_cfg_value_switch(s, "use_jenvl_ssl", 0);
    c->use_jmmse = ysp_cfg_value_switch(s, "use_jmmse", 0);
    c->use_agc = ysp_cfg_value_switch(s, "use_agc", 0);
    if (ysp_local_cfg_t *j = sub(s, "jmmse"))
        if (ysp_jmmse_cfg_update_local(&c->jmmse, j) != 0) return -1;
    // Set after the section is applied, so wins decides the step even if the section changed it:
    // wins 320 gives 160.
    c->jmmse.step = c->wins / 2;
    if (ysp_local_cfg_t *j = sub(s, "jenvelope"))
        if (ysp_jenvelope_cfg_update_local(&c->jenvelope, j) != 0) return -1;
    if (ysp_local_cfg_t *j = sub(s, "ssl2"))
        if (ysp_ssl2_cfg_update_local(&c->ssl2, j) != 0) return -1;
    c->ssl2.wins = c->wins;
    if (ysp_local_cfg_t *j = sub(s, "covm"))
        if (ysp_covm_cfg_update_local(&c->covm, j) != 0) return -1;
    if (ysp_local_cfg_t *j = sub(s, "bf"))
        if (ysp_bf_cfg_update_local(&c->bf, j) != 0) return -1;
    // The updates come after every override, including step and wins above. The chain stops at the
    // first failure, leaving the later sub-records without their update.
    if (ysp_jmmse_cfg_update(&c->jmmse) != 0 || ysp_jenvelope_cfg_update(&c->jenvelope) != 0 ||
        ysp_ssl2_cfg_update(&c->ssl2) != 0 || ysp_covm_cfg_update(&c->covm) != 0 || ysp_bf_cfg_update(&c->bf) != 0)
        return -1;
    // Bins of a real spectrum over wins samples, both ends included: 320 gives 161.
    const int nbin = c->wins / 2 + 1;
    if (c->nb_bands > 0 && c->wins > 0) {
        c->eband = (int *)calloc((size_t)c->nb_bands, sizeof(int));
        if (!c->eband) return -1;
        ysp_gainnet_bf_xfilterbank_init(c->eband, c->nb_bands, c->rate, nbin);
    }
    // The second model is not tried once the first has failed.
    if (model(&c->gainnet_cfg, s, "mdl_fn") != 0 || model(&c->agc_gainnet_cfg, s, "agcmdl_fn") != 0) return -1;
    return 0;
}

// The final zeroing leaves no stale pointers behind. The sub-record cleans must also accept
// all-zero records, as they get those when the configuration text gave no root.
void gainnet_bf_cfg_clean(Cfg *c)
{
    if (c->gainnet_cfg) ysp_gainnet_cfg_delete_bin2(c->gainnet_cfg);
    if (c->agc_gainnet_cfg) ysp_gainnet_cfg_delete_bin2(c->agc_gainnet_cfg);
    free(c->eband);
    ysp_jmmse_cfg_clean(&c->jmmse);
    ysp_jenvelope_cfg_clean(&c->jenvelope);
    ysp_ssl2_cfg_clean(&c->ssl2);
    ysp_covm_cfg_clean(&c->covm);
    ysp_bf_cfg_clean(&c->bf);
    memset(c, 0, sizeof(*c));
}

GainnetBfCfg::GainnetBfCfg(const std::string &text) : tree(text)
{
    // The destructor cleans the record even when no root was parsed and the fill never ran, so it
    // must not hold indeterminate pointers.
    memset(&cfg, 0, sizeof(cfg));
    if (tree.root) ok = gainnet_bf_cfg_fill(&cfg, tree.root) == 0;
    if (!ok) fprintf(stderr, "gain-net bf configuration not filled\n");
}

GainnetBfCfg::~GainnetBfCfg() { gainnet_bf_cfg_clean(&cfg); }

} // namespace ysptest
