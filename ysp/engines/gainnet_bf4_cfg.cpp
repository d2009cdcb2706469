/*
 * Builds the engine's configuration from defaults, a text section and a final derivation step,
 * either from a text file or from a pack. The order is init, update_local, then update or update2:
 * the last step turns band limits from Hz into bins, sizes the feature rows, loads the model and
 * updates the embedded block configurations. The two public constructors pass these steps as
 * callbacks to a container that holds the record. The record keeps a pointer to its container, and
 * each constructor has its own matching delete.
 */
#include "ysp/engines/gainnet_bf4_cfg.h"

#include <limits.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "ysp/core/alloc.h"
#include "ysp/core/cfg_value.h"
#include "ysp/core/debug.h"
#include "ysp/core/str.h"
#include "ysp/engines/engine_kit.h"

namespace {

/* A list of integers replaces *list and *count when the key is present. */
int read_channels(ysp_local_cfg_t *section, const char *key, int **list, int *count)
{
    // An absent key is no error and leaves the earlier list and count as they were.
    ysp_array_t *a = ysp_local_cfg_find_array(section, key, (int)strlen(key));
    if (!a)
        return 0;
    // An empty list still gets one element, so a null result can only mean that memory ran out.
    int *v = ysp_zalloc<int>(a->count > 0 ? a->count : 1);
    if (!v) {
        ysp_debug("no memory for %s\n", key);
        return -1;
    }
    ysp_string_t *const *items = (ysp_string_t *const *)a->slot;
    for (int i = 0; i < a->count; ++i) {
        int64_t x = ysp_str_atoi(items[i]->data, items[i]->len);
        // The value is clamped before the cast, since 4294967297 would otherwise typically wrap to
        // channel 1.
        v[i] = x > INT_MAX ? INT_MAX : x < INT_MIN ? INT_MIN : (int)x;
    }
    // The old list is released only once the new one is complete, so a failed allocation leaves
    // the configuration unchanged.
    free(*list);
    *list = v;
    *count = a->count;
    return 0;
}

// The name must be a string literal: taken by reference it keeps its array size, so "echo_rls"
// gives 9 - 1 = 8. A pointer would yield the size of the pointer instead.
template <class C> ysp_local_cfg_t *find_section(ysp_local_cfg_t *section, const C &name)
{
    return ysp_local_cfg_find_lc(section, name, (int)sizeof(name) - 1);
}

/* The suppressors work on the engine's hop + 1 bins, whether or not their
 * section was written. */
int read_jmmse(ysp_jmmse_cfg_t *j, int hop, ysp_local_cfg_t *sub)
{
    // The step is forced to the hop after the section is read, so a step written there has no
    // effect; wins 320 gives 160.
    int ret = sub ? ysp_jmmse_cfg_update_local(j, sub) : 0;
    j->step = hop;
    return ret;
}

/* Shared by update and update2: everything but the model and the
 * sub-configurations' updates. */
int derive(ysp_gainnet_bf4_cfg_t *cfg)
{
    // The sum is kept in 64 bits so that large settings reach the range check without overflowing.
    // With 22 bands and 6 delta coefficients it is 22 + 13 = 35 per row, 70 for both rows.
    int64_t nf = cfg->nb_bands;
    if (cfg->use_ceps)
        nf += 2 * (int64_t)cfg->nb_delta_ceps + 1;
    // Half the int range is the limit because the total stored below is twice this number.
    if (nf > INT_MAX / 2 || nf < INT_MIN / 2) {
        ysp_debug("feature count out of range (nb_bands=%d nb_delta_ceps=%d)\n", cfg->nb_bands,
                  cfg->nb_delta_ceps);
        return -1;
    }
    cfg->nb_features = (int)nf;
    cfg->nb_features_total = 2 * (int)nf;
    const int w = cfg->wins, r = cfg->rate;
    // These four fields hold Hz before and bins after, in the same place. The step must therefore
    // run once per configuration; a second pass would take the bins for Hz.
    cfg->specsum_fs = ysp_engine_bin_first(ysp_engine_hz_pos((float)cfg->specsum_fs, w, r));
    cfg->specsum_fe = ysp_engine_bin_last(ysp_engine_hz_pos((float)cfg->specsum_fe, w, r), w);
    cfg->pframe_fs = ysp_engine_bin_first(ysp_engine_hz_pos((float)cfg->pframe_fs, w, r));
    cfg->pframe_fe = ysp_engine_bin_last(ysp_engine_hz_pos((float)cfg->pframe_fe, w, r), w);
    // The canceller's dimensions follow the channel lists and replace anything its own section
    // set.
    cfg->echo_rls.channel = cfg->nmicchannel;
    cfg->echo_rls.N = cfg->nspchannel;
    return 0;
}

/* The embedded updates; aspec_first runs aspec before jmmse (the text
 * path) or after it (the pack path). */
int update_blocks(ysp_gainnet_bf4_cfg_t *cfg, bool aspec_first, ysp_source_loader_t *loader)
{
    /* Without references there is no canceller to build, and N = 0 would
     * refuse the whole configuration. */
    if (cfg->nspchannel > 0 && ysp_rls_cfg_update(&cfg->echo_rls) != 0)
        return -1;
    // This block and the ones below, apart from maskssl2, are updated even when their use switch
    // is off, so a setting one of them rejects refuses the whole configuration.
    if (ysp_jmmse_cfg_update(&cfg->prejmmse) != 0)
        return -1;
    if (ysp_covm_cfg_update(&cfg->covm) != 0)
        return -1;
    if (ysp_bf_cfg_update(&cfg->bf) != 0)
        return -1;
    /* The engine hands the estimator bin-major spectra. */
    cfg->aspec.use_fftnbinfirst = 1;
    if (aspec_first && ysp_aspec_cfg_update(&cfg->aspec) != 0)
        return -1;
    if (ysp_jmmse_cfg_update(&cfg->jmmse) != 0)
        return -1;
    if (!aspec_first && ysp_aspec_cfg_update(&cfg->aspec) != 0)
        return -1;
    if (ysp_jenvelope_cfg_update(&cfg->jenvelope) != 0)
        return -1;
    if (cfg->use_maskssl2) {
        // A loader is passed only on the pack path, and its presence selects the matching update.
        int ret = loader ? ysp_maskssl2_cfg_update2(&cfg->maskssl2, loader)
                         : ysp_maskssl2_cfg_update(&cfg->maskssl2);
        if (ret != 0)
            return ret;
    }
    // The interleaved frame must have room for all microphones and references. With 4 and 2 of
    // them a channel count of 0 becomes 6, while a larger count stays, leaving channels unused.
    if (cfg->channel < cfg->nmicchannel + cfg->nspchannel)
        cfg->channel = cfg->nmicchannel + cfg->nspchannel;
    return 0;
}

} // namespace

int ysp_gainnet_bf4_cfg_init(ysp_gainnet_bf4_cfg_t *cfg)
{
    // Only some fields are set here. The pointers, the list counts and the remaining switches must
    // already be zero, because later steps free or test them.
    cfg->wins = 320;
    cfg->rate = 16000;
    cfg->nb_bands = 0;
    cfg->ceps_mem = 8;
    cfg->nb_delta_ceps = 6;
    cfg->spenr_thresh = 100.0f;
    cfg->spenr_cnt = 10;
    cfg->micenr_thresh = 300.0f;
    cfg->micenr_cnt = 10;
    cfg->micnenr = 0.5f;
    cfg->spnenr = 0.5f;
    cfg->agc_a = 0.69f;
    cfg->agc_b = 6.9f;
    cfg->channel = 0;
    cfg->fft_scale = 1.0f;
    cfg->theta = 180.0f;
    cfg->phi = 0.0f;
    cfg->theta_range = 45;
    cfg->lf = 6;
    cfg->lt = 1;
    // The band limits are in Hz at this stage, as they are in a configuration section.
    cfg->specsum_fs = 0;
    cfg->specsum_fe = 8000;
    cfg->pframe_fs = 200;
    cfg->pframe_fe = 8000;
    cfg->pframe_thresh = 0.1f;
    cfg->pframe_alpha = 0.2f;
    cfg->jenvel_alpha = 0.8f;
    cfg->use_preemph = 1;
    cfg->use_ceps = 1;
    cfg->use_sjenvelope = 1;
    ysp_jmmse_cfg_init(&cfg->prejmmse);
    ysp_aspec_cfg_init(&cfg->aspec);
    ysp_covm_cfg_init(&cfg->covm);
    ysp_bf_cfg_init(&cfg->bf);
    ysp_rls_cfg_init(&cfg->echo_rls);
    ysp_jenvelope_cfg_init(&cfg->jenvelope);
    ysp_jmmse_cfg_init(&cfg->jmmse);
    ysp_maskssl2_cfg_init(&cfg->maskssl2);
    return 0;
}

int ysp_gainnet_bf4_cfg_clean(ysp_gainnet_bf4_cfg_t *cfg)
{
    free(cfg->mic_channel);
    free(cfg->sp_channel);
    cfg->mic_channel = cfg->sp_channel = nullptr;
    cfg->nmicchannel = cfg->nspchannel = 0;
    // A model must go back through the delete that matches its loader, and from_pack records which
    // one that was.
    if (cfg->gainnet5_cfg) {
        if (cfg->from_pack)
            ysp_gainnet5_cfg_delete_bin3(cfg->gainnet5_cfg);
        else
            ysp_gainnet5_cfg_delete_bin2(cfg->gainnet5_cfg);
        cfg->gainnet5_cfg = nullptr;
    }
    ysp_jmmse_cfg_clean(&cfg->prejmmse);
    ysp_aspec_cfg_clean(&cfg->aspec);
    ysp_covm_cfg_clean(&cfg->covm);
    ysp_bf_cfg_clean(&cfg->bf);
    ysp_rls_cfg_clean(&cfg->echo_rls);
    ysp_jenvelope_cfg_clean(&cfg->jenvelope);
    ysp_jmmse_cfg_clean(&cfg->jmmse);
    ysp_maskssl2_cfg_clean(&cfg->maskssl2);
    // The pointers and counts are reset after the frees, so a repeated clean does not release
    // these arrays twice.
    free(cfg->theta_range_jenvelope);
    cfg->theta_range_jenvelope = nullptr;
    cfg->ntheta_range_jenvelope = 0;
    return 0;
}

int ysp_gainnet_bf4_cfg_update_local(ysp_gainnet_bf4_cfg_t *cfg, ysp_local_cfg_t *section)
{
// The macros use the field name as the key text, so renaming a field also changes the key that a
// configuration has to use.
#define BF4_INT(k) ysp_cfg_value_int(section, #k, &cfg->k)
#define BF4_FLOAT(k) ysp_cfg_value_float(section, #k, &cfg->k)
#define BF4_SWITCH(k) cfg->k = ysp_cfg_value_switch(section, #k, cfg->k)
    BF4_INT(wins);
    BF4_INT(channel);
    BF4_INT(ceps_mem);
    BF4_INT(nb_delta_ceps);
    BF4_INT(nb_bands);
    // Only the pointer is stored and clean does not free it, so the section's text must stay alive
    // until the model has been loaded.
    if (const char *s = ysp_cfg_value(section, "mdl_fn"))
        cfg->mdl_fn = s;
    BF4_FLOAT(theta);
    BF4_FLOAT(phi);
    BF4_SWITCH(use_preemph);
    BF4_FLOAT(spenr_thresh);
    BF4_INT(spenr_cnt);
    BF4_SWITCH(use_miccnon);
    BF4_SWITCH(use_spcnon);
    BF4_FLOAT(micenr_thresh);
    BF4_INT(micenr_cnt);
    BF4_SWITCH(use_postsingle);
    BF4_FLOAT(micnenr);
    BF4_FLOAT(spnenr);
    BF4_INT(rate);
    BF4_SWITCH(use_ceps);
    BF4_FLOAT(fft_scale);
    BF4_FLOAT(agc_a);
    BF4_FLOAT(agc_b);
    BF4_INT(pframe_fs);
    BF4_INT(pframe_fe);
    BF4_FLOAT(pframe_alpha);
    BF4_FLOAT(pframe_thresh);
    BF4_SWITCH(use_fftsbf);
    BF4_INT(lt);
    BF4_INT(lf);
    /* A real number, truncated toward zero ("4.9" is 4). */
    if (const char *s = ysp_cfg_value(section, "theta_range"))
        cfg->theta_range = ysp_engine_trunc(ysp_str_atof(s, (int)strlen(s)));
    BF4_SWITCH(use_line);
    BF4_SWITCH(use_prejmmse);
    BF4_SWITCH(use_jmmse);
    BF4_SWITCH(use_jenvelope);
    BF4_SWITCH(use_sjenvelope);
    BF4_SWITCH(use_t_r_jenvelope);
    BF4_SWITCH(use_simple_jenvelope);
    BF4_FLOAT(jenvel_alpha);
    BF4_INT(specsum_fs);
    BF4_INT(specsum_fe);
    BF4_SWITCH(use_maskssl2);
    BF4_SWITCH(use_ssl_delay);
#undef BF4_INT
#undef BF4_FLOAT
#undef BF4_SWITCH
    // A failure here or further down returns at once and leaves the values read so far in place;
    // releasing them is left to the clean function.
    if (read_channels(section, "mic_channel", &cfg->mic_channel, &cfg->nmicchannel) != 0)
        return -1;
    if (read_channels(section, "sp_channel", &cfg->sp_channel, &cfg->nspchannel) != 0)
        return -1;

    // The hop is taken after wins has been read, as both suppressor sections below depend on it.
    const int hop = cfg->wins / 2;
    int ret;
    /* Stored configurations may rely on these two being ignored; the
     * engine's creation refuses what it cannot build. */
    if (ysp_local_cfg_t *s = find_section(section, "echo_rls"))
        if (ysp_rls_cfg_update_local(&cfg->echo_rls, s) != 0)
            ysp_debug("echo_rls section not read in full, ignored\n");
    if (ysp_local_cfg_t *s = find_section(section, "aspec"))
        if ((ret = ysp_aspec_cfg_update_local(&cfg->aspec, s)) != 0)
            return ret;
    if (ysp_local_cfg_t *s = find_section(section, "bf"))
        if (ysp_bf_cfg_update_local(&cfg->bf, s) != 0)
            ysp_debug("bf section not read in full, ignored\n");
    if (ysp_local_cfg_t *s = find_section(section, "covm"))
        if ((ret = ysp_covm_cfg_update_local(&cfg->covm, s)) != 0)
            return ret;
    // This is called even when the section is missing, since the step has to follow wins in that
    // case too.
    if ((ret = read_jmmse(&cfg->prejmmse, hop, find_section(section, "prejmmse"))) != 0)
        return ret;
    if ((ret = read_jmmse(&cfg->jmmse, hop, find_section(section, "jmmse"))) != 0)
        return ret;
    if (ysp_local_cfg_t *s = find_section(section, "jenvelope"))
        if ((ret = ysp_jenvelope_cfg_update_local(&cfg->jenvelope, s)) != 0)
            return ret;
    if (cfg->use_maskssl2) {
        // The section is looked at only when the switch is on, and its wins is overwritten so that
        // the localiser frames like the engine.
        ysp_local_cfg_t *s = find_section(section, "maskssl2");
        ret = s ? ysp_maskssl2_cfg_update_local(&cfg->maskssl2, s) : 0;
        cfg->maskssl2.wins = cfg->wins;
        if (ret != 0)
            return ret;
    }
    // The rows are read only with the switch on. If the section is missing, the rows already
    // present are kept.
    if (cfg->use_t_r_jenvelope) {
        if (ysp_local_cfg_t *s = find_section(section, "theta_range_jenvelope")) {
            free(cfg->theta_range_jenvelope);
            if (ysp_engine_cfg_rows(s, YSP_GAINNET_BF4_ROW, &cfg->theta_range_jenvelope,
                                    &cfg->ntheta_range_jenvelope) != 0)
                return -1;
        }
    }
    return 0;
}

int ysp_gainnet_bf4_cfg_update(ysp_gainnet_bf4_cfg_t *cfg)
{
    // The text path derives first, so an impossible feature count is refused before any model is
    // loaded.
    if (derive(cfg) != 0)
        return -1;
    // Without a model name the update still succeeds and gainnet5_cfg stays null; it is the echo
    // suppressor's init that then fails.
    if (cfg->mdl_fn) {
        cfg->gainnet5_cfg = ysp_gainnet5_cfg_new_bin2(cfg->mdl_fn);
        if (!cfg->gainnet5_cfg) {
            ysp_debug("model %s does not load\n", cfg->mdl_fn);
            return -1;
        }
    }
    return update_blocks(cfg, true, nullptr);
}

int ysp_gainnet_bf4_cfg_update2(ysp_gainnet_bf4_cfg_t *cfg, ysp_source_loader_t *loader)
{
    // The flag is set before anything can fail, so that a later clean picks the pack delete for
    // the model.
    cfg->from_pack = 1;
    if (derive(cfg) != 0)
        return -1;
    // The model is loaded through the loader instead of from a path of its own; a name that yields
    // no model refuses the configuration.
    if (cfg->mdl_fn &&
        !(cfg->gainnet5_cfg = ysp_engine_pack_model(loader, cfg->mdl_fn, ysp_gainnet5_cfg_new_bin3)))
        return -1;
    return update_blocks(cfg, false, loader);
}

namespace {
// These adapters give the typed functions the untyped signature that both containers expect.
int init_cb(void *c)
{
    return ysp_gainnet_bf4_cfg_init((ysp_gainnet_bf4_cfg_t *)c);
}
int clean_cb(void *c)
{
    return ysp_gainnet_bf4_cfg_clean((ysp_gainnet_bf4_cfg_t *)c);
}
int local_cb(void *c, ysp_local_cfg_t *s)
{
    return ysp_gainnet_bf4_cfg_update_local((ysp_gainnet_bf4_cfg_t *)c, s);
}
} // namespace

ysp_gainnet_bf4_cfg_t *ysp_gainnet_bf4_cfg_new(const char *path)
{
    // The container is told the record's size and gets the four steps as plain function pointers;
    // the lambda captures nothing, so it converts to one.
    ysp_main_cfg_t *m = ysp_main_cfg_new(
        (int)sizeof(ysp_gainnet_bf4_cfg_t), init_cb, clean_cb, local_cb,
        [](void *c) { return ysp_gainnet_bf4_cfg_update((ysp_gainnet_bf4_cfg_t *)c); }, path);
    if (!m)
        return nullptr;
    ysp_gainnet_bf4_cfg_t *cfg = (ysp_gainnet_bf4_cfg_t *)m->cfg;
    // The back pointer is the only way the delete function can find the container from the record
    // the caller holds.
    cfg->main_cfg = m;
    return cfg;
}

int ysp_gainnet_bf4_cfg_delete(ysp_gainnet_bf4_cfg_t *cfg)
{
    if (!cfg)
        return 0;
    // The record goes away through its container and must not be freed directly. Only a
    // configuration from ysp_gainnet_bf4_cfg_new belongs here, as only that one has main_cfg set.
    return ysp_main_cfg_delete(cfg->main_cfg);
}

ysp_gainnet_bf4_cfg_t *ysp_gainnet_bf4_cfg_new_bin(const char *path)
{
    // The same init, clean and section callbacks serve the pack; only the last step differs, since
    // it also receives the loader.
    ysp_mbin_cfg_t *m =
        ysp_mbin_cfg_new((int)sizeof(ysp_gainnet_bf4_cfg_t), init_cb, clean_cb, local_cb,
                         [](void *c, ysp_source_loader_t *l) {
                             return ysp_gainnet_bf4_cfg_update2((ysp_gainnet_bf4_cfg_t *)c, l);
                         },
                         path, "./cfg", nullptr);
    if (!m)
        return nullptr;
    ysp_gainnet_bf4_cfg_t *cfg = (ysp_gainnet_bf4_cfg_t *)m->cfg;
    // The pack container goes into mbin_cfg, and main_cfg is not set, so the two kinds of
    // configuration cannot swap their delete functions.
    cfg->mbin_cfg = m;
    return cfg;
}

int ysp_gainnet_bf4_cfg_delete_bin(ysp_gainnet_bf4_cfg_t *cfg)
{
    // Null is accepted and reported as success, as in the text variant.
    if (!cfg)
        return 0;
    return ysp_mbin_cfg_delete(cfg->mbin_cfg);
}
