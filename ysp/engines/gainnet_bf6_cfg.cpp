/*
 * Builds the engine's configuration: defaults first, then values from a configuration section,
 * then a model load and the quantities derived from it all. Two parallel routes exist, one loading
 * the model by path and one through a pack loader; they share the defaults, the section reader and
 * the derivation, and from_pack records which one was taken so that cleanup matches. Derivation
 * overwrites some fields in place, so it is meant to run once per loaded configuration.
 */
#include "ysp/engines/gainnet_bf6_cfg.h"

#include <limits.h>
#include <stdint.h>
#include <string.h>

#include "ysp/core/cfg_value.h"
#include "ysp/core/debug.h"
#include "ysp/engines/engine_kit.h"
#include "ysp/engines/vbox_cfg.h"

namespace {

// Takes the name as an array so that sizeof yields its length: "bf" occupies 3 bytes and gives 2.
// A plain pointer would give the pointer's size instead.
template <class C> ysp_local_cfg_t *find_section(ysp_local_cfg_t *section, const C &name)
{
    return ysp_local_cfg_find_lc(section, name, (int)sizeof(name) - 1);
}

/* The feature sizes; -1 when they leave the int range. */
int derive_features(ysp_gainnet_bf6_cfg_t *cfg)
{
    // Summed in 64 bits so that overflow can be detected before narrowing. With 22 bands and 6
    // delta cepstra, nf is 22 + 13 = 35 and the length 22 + 70 = 92; without use_ceps they are 22
    // and 66.
    int64_t nf = cfg->nb_bands;
    if (cfg->use_ceps)
        nf += 2 * (int64_t)cfg->nb_delta_ceps + 1;
    int64_t len = cfg->nb_bands + 2 * nf;
    if (len > INT_MAX || len < INT_MIN || nf > INT_MAX || nf < INT_MIN) {
        ysp_debug("feature count out of range (nb_bands=%d nb_delta_ceps=%d)\n", cfg->nb_bands,
                  cfg->nb_delta_ceps);
        return -1;
    }
    cfg->nb_features = (int)nf;
    cfg->feat_len = (int)len;
    return 0;
}

/* Everything after the model, shared by both load paths. */
int derive_rest(ysp_gainnet_bf6_cfg_t *cfg)
{
    // The limits are read as frequencies and stored back in the same fields as bin positions, so a
    // second pass would convert positions as if they were frequencies.
    const int w = cfg->wins, r = cfg->rate;
    cfg->specsum_fs = ysp_engine_bin_first(ysp_engine_hz_pos((float)cfg->specsum_fs, w, r));
    cfg->specsum_fe = ysp_engine_bin_last(ysp_engine_hz_pos((float)cfg->specsum_fe, w, r), w);
    int ret;
    if ((ret = ysp_covm_cfg_update(&cfg->covm)) != 0)
        return ret;
    if ((ret = ysp_bf_cfg_update(&cfg->bf)) != 0)
        return ret;
    /* The engine hands the estimator bin-major spectra. */
    cfg->aspec.use_fftnbinfirst = 1;
    if ((ret = ysp_aspec_cfg_update(&cfg->aspec)) != 0)
        return ret;
    // Set again right before the update that depends on it, which also covers configurations that
    // never went through the section reader.
    cfg->jmmse.step = w / 2;
    if ((ret = ysp_jmmse_cfg_update(&cfg->jmmse)) != 0)
        return ret;
    // The engine uses these two directly as bin numbers when it clears the output spectrum.
    cfg->clip_s = ysp_engine_trunc(ysp_engine_hz_pos((float)cfg->clip_s, w, r));
    cfg->clip_e = ysp_engine_trunc(ysp_engine_hz_pos((float)cfg->clip_e, w, r));
    return 0;
}

} // namespace

// Sets only the defaults listed here. The model name, the model pointers, from_pack and switches
// such as use_line are not touched, so the struct has to arrive zeroed.
int ysp_gainnet_bf6_cfg_init(ysp_gainnet_bf6_cfg_t *cfg)
{
    cfg->wins = 320;
    cfg->rate = 16000;
    // The engine compares this with the model's output width to pick the mask block, so a band
    // model needs it set in the section.
    cfg->nb_bands = 0;
    cfg->ceps_mem = 8;
    cfg->nb_delta_ceps = 6;
    cfg->micnenr = 0.5f;
    cfg->agc_a = 0.69f;
    cfg->agc_b = 6.9f;
    cfg->channel = 4;
    cfg->thstep = 1;
    cfg->theta_range = 45;
    cfg->lf = 6;
    cfg->ls_eye = 0.5f;
    cfg->specsum_fs = 0;
    cfg->specsum_fe = 8000;
    cfg->clip_s = 0;
    cfg->clip_e = 8000;
    cfg->use_preemph = 1;
    cfg->use_ceps = 1;
    cfg->use_nbands = 1;
    cfg->use_lsbf = 1;
    ysp_aspec_cfg_init(&cfg->aspec);
    ysp_covm_cfg_init(&cfg->covm);
    ysp_bf_cfg_init(&cfg->bf);
    ysp_jmmse_cfg_init(&cfg->jmmse);
    return 0;
}

int ysp_gainnet_bf6_cfg_clean(ysp_gainnet_bf6_cfg_t *cfg)
{
    // Each loader has its own delete function, and from_pack picks the matching one. The pointer
    // is cleared afterwards, so a repeated clean does not free the model twice.
    if (cfg->gainnet2_cfg) {
        if (cfg->from_pack)
            ysp_gainnet2_cfg_delete_bin3(cfg->gainnet2_cfg);
        else
            ysp_gainnet2_cfg_delete_bin2(cfg->gainnet2_cfg);
        cfg->gainnet2_cfg = nullptr;
    }
    if (cfg->masknet_cfg) {
        if (cfg->from_pack)
            ysp_masknet_cfg_delete_bin3(cfg->masknet_cfg);
        else
            ysp_masknet_cfg_delete_bin2(cfg->masknet_cfg);
        cfg->masknet_cfg = nullptr;
    }
    ysp_bf_cfg_clean(&cfg->bf);
    ysp_covm_cfg_clean(&cfg->covm);
    ysp_aspec_cfg_clean(&cfg->aspec);
    ysp_jmmse_cfg_clean(&cfg->jmmse);
    return 0;
}

int ysp_gainnet_bf6_cfg_update_local(ysp_gainnet_bf6_cfg_t *cfg, ysp_local_cfg_t *section)
{
// The field name doubles as the key in the section, so renaming a field also changes the key that
// stored configurations must use. Switches pass their current value along as the fallback.
#define BF6_INT(k) ysp_cfg_value_int(section, #k, &cfg->k)
#define BF6_FLOAT(k) ysp_cfg_value_float(section, #k, &cfg->k)
#define BF6_SWITCH(k) cfg->k = ysp_cfg_value_switch(section, #k, cfg->k)
    BF6_INT(wins);
    BF6_INT(rate);
    BF6_INT(nb_bands);
    BF6_INT(ceps_mem);
    BF6_INT(nb_delta_ceps);
    BF6_FLOAT(micnenr);
    // Only the pointer is kept, not a copy of the text, so the string must stay alive until the
    // model has been loaded. Without the key the earlier value stands.
    if (const char *s = ysp_cfg_value(section, "mdl_fn"))
        cfg->mdl_fn = s;
    BF6_FLOAT(agc_a);
    BF6_FLOAT(agc_b);
    BF6_INT(channel);
    BF6_INT(thstep);
    BF6_INT(theta_range);
    BF6_INT(lf);
    BF6_FLOAT(ls_eye);
    BF6_INT(specsum_fs);
    BF6_INT(specsum_fe);
    BF6_INT(clip_s);
    BF6_INT(clip_e);
    BF6_SWITCH(use_line);
    BF6_SWITCH(use_preemph);
    BF6_SWITCH(use_ceps);
    BF6_SWITCH(use_spec2);
    BF6_SWITCH(use_jmmse);
    BF6_SWITCH(use_premask);
    BF6_SWITCH(use_specmean);
    BF6_SWITCH(use_nbands);
    BF6_SWITCH(use_masknet);
    BF6_SWITCH(use_lsbf);
#undef BF6_INT
#undef BF6_FLOAT
#undef BF6_SWITCH
    int ret;
    if (ysp_local_cfg_t *s = find_section(section, "aspec"))
        if ((ret = ysp_aspec_cfg_update_local(&cfg->aspec, s)) != 0)
            return ret;
    /* Stored configurations may rely on this one being ignored; the
     * engine's creation refuses a beamformer it cannot build. */
    if (ysp_local_cfg_t *s = find_section(section, "bf"))
        if (ysp_bf_cfg_update_local(&cfg->bf, s) != 0)
            ysp_debug("bf section not read in full, ignored\n");
    if (ysp_local_cfg_t *s = find_section(section, "covm"))
        if ((ret = ysp_covm_cfg_update_local(&cfg->covm, s)) != 0)
            return ret;
    // An error in this section is held back instead of returned at once, so that the step below is
    // still set before the caller sees it.
    ret = 0;
    if (ysp_local_cfg_t *s = find_section(section, "jmmse"))
        ret = ysp_jmmse_cfg_update_local(&cfg->jmmse, s);
    /* The suppressor works on the engine's hop + 1 bins, whether or not its
     * section was written. */
    cfg->jmmse.step = cfg->wins / 2;
    return ret;
}

int ysp_gainnet_bf6_cfg_update(ysp_gainnet_bf6_cfg_t *cfg)
{
    if (derive_features(cfg) != 0)
        return -1;
    // Having no model name is accepted at this stage; the engine's creation is what refuses a
    // configuration without a model. With a name, use_masknet decides which of the two model
    // pointers is filled, and the other stays as it was.
    if (cfg->mdl_fn) {
        bool loaded;
        if (cfg->use_masknet)
            loaded = (cfg->masknet_cfg = ysp_masknet_cfg_new_bin2(cfg->mdl_fn)) != nullptr;
        else
            loaded = (cfg->gainnet2_cfg = ysp_gainnet2_cfg_new_bin2(cfg->mdl_fn)) != nullptr;
        if (!loaded) {
            ysp_debug("model %s does not load\n", cfg->mdl_fn);
            return -1;
        }
    }
    return derive_rest(cfg);
}

int ysp_gainnet_bf6_cfg_update2(ysp_gainnet_bf6_cfg_t *cfg, ysp_source_loader_t *loader)
{
    // Set before anything can fail, so that cleaning up after an error already uses the pack
    // variants of the delete functions.
    cfg->from_pack = 1;
    if (derive_features(cfg) != 0)
        return -1;
    if (cfg->mdl_fn) {
        bool loaded;
        if (cfg->use_masknet)
            loaded = (cfg->masknet_cfg =
                          ysp_engine_pack_model(loader, cfg->mdl_fn, ysp_masknet_cfg_new_bin3)) != nullptr;
        else
            loaded = (cfg->gainnet2_cfg =
                          ysp_engine_pack_model(loader, cfg->mdl_fn, ysp_gainnet2_cfg_new_bin3)) != nullptr;
        if (!loaded)
            return -1;
    }
    return derive_rest(cfg);
}

ysp_gainnet_bf6_cfg_t *ysp_gainnet_bf6_cfg_new(const char *path)
{
    // The shared template receives the four life-cycle functions as arguments. This route uses the
    // update that loads the model by path.
    return ysp_vbox_cfg_new<ysp_gainnet_bf6_cfg_t, ysp_gainnet_bf6_cfg_init, ysp_gainnet_bf6_cfg_clean,
                            ysp_gainnet_bf6_cfg_update_local, ysp_gainnet_bf6_cfg_update>(path);
}

int ysp_gainnet_bf6_cfg_delete(ysp_gainnet_bf6_cfg_t *cfg)
{
    // The configuration is released through the main_cfg that holds it, so this pairs with
    // ysp_gainnet_bf6_cfg_new only. Null is accepted and returns 0.
    return cfg ? ysp_main_cfg_delete(cfg->main_cfg) : 0;
}

ysp_gainnet_bf6_cfg_t *ysp_gainnet_bf6_cfg_new_bin(const char *path)
{
    // Same sequence as the plain route, except that the last function takes a loader and reads the
    // model from the pack.
    return ysp_vbox_cfg_new_bin<ysp_gainnet_bf6_cfg_t, ysp_gainnet_bf6_cfg_init, ysp_gainnet_bf6_cfg_clean,
                                ysp_gainnet_bf6_cfg_update_local, ysp_gainnet_bf6_cfg_update2>(path);
}

int ysp_gainnet_bf6_cfg_delete_bin(ysp_gainnet_bf6_cfg_t *cfg)
{
    // Goes through mbin_cfg, the counterpart for configurations made by the pack route; the two
    // delete functions are not interchangeable.
    return cfg ? ysp_mbin_cfg_delete(cfg->mbin_cfg) : 0;
}
