/*
 * Fills, derives and releases the settings record of the engine. Init writes the defaults, the
 * local update overlays the keys and embedded sections of a text, and the final update loads the
 * models and turns Hz limits into bins, so the three steps must run in that order. Text files and
 * packs share this path; from_pack selects the model loaders and later the matching deleters. The
 * record belongs to a loader object whose pointer it keeps, and the delete calls go through that
 * pointer.
 */
#include "ysp/engines/gainnet_bf3_cfg.h"

#include <string.h>

#include "ysp/core/cfg_value.h"
#include "ysp/engines/engine_kit.h"

namespace {

using Cfg = ysp_gainnet_bf3_cfg_t;

// Ties a key's text to a pointer to member, so one loop in the local update can read the whole
// table into whichever record it is given.
struct IntKey {
    const char *key;
    int Cfg::*field;
};
struct FloatKey {
    const char *key;
    float Cfg::*field;
};

// howl_cnt and howl_lf are integers too but are missing here, because their text may hold a real
// number and goes through read_truncated instead. Frequencies in this table are still in Hz after
// reading.
const IntKey kIntKeys[] = {
    {"wins", &Cfg::wins},
    {"rate", &Cfg::rate},
    {"micenr_cnt", &Cfg::micenr_cnt},
    {"xv_len", &Cfg::xv_len},
    {"channel", &Cfg::channel},
    {"pframe_fs", &Cfg::pframe_fs},
    {"pframe_fe", &Cfg::pframe_fe},
    {"clip_s", &Cfg::clip_s},
    {"clip_e", &Cfg::clip_e},
    {"save_s", &Cfg::save_s},
    {"featm_lm", &Cfg::featm_lm},
    {"LM", &Cfg::LM},
    {"LD", &Cfg::LD},
};

const FloatKey kFloatKeys[] = {
    {"micenr_thresh", &Cfg::micenr_thresh},
    {"g_min", &Cfg::g_min},
    {"g_max", &Cfg::g_max},
    {"g2_min", &Cfg::g2_min},
    {"g2_max", &Cfg::g2_max},
    {"g_minthresh", &Cfg::g_minthresh},
    {"g_a", &Cfg::g_a},
    {"g_b", &Cfg::g_b},
    {"agc_a", &Cfg::agc_a},
    {"agc_b", &Cfg::agc_b},
    {"agce_thresh", &Cfg::agce_thresh},
    {"ralpha", &Cfg::ralpha},
    {"theta", &Cfg::theta},
    {"phi", &Cfg::phi},
    {"pframe_thresh", &Cfg::pframe_thresh},
    {"pframe_alpha", &Cfg::pframe_alpha},
    {"gbias", &Cfg::gbias},
    {"ptpr_thresh", &Cfg::ptpr_thresh},
    {"papr_thresh", &Cfg::papr_thresh},
    {"pnpr_thresh", &Cfg::pnpr_thresh},
    {"howllms_palpha", &Cfg::howllms_palpha},
    {"howllms_mufb", &Cfg::howllms_mufb},
};

/* Counts written as real numbers, truncated toward zero. */
void read_truncated(ysp_local_cfg_t *s, const char *key, int *v)
{
    // An absent key leaves the value already in the record. A text of "50.7" gives 50, and text
    // that is no number gives 0, since atof returns 0 for it.
    if (const char *t = ysp_cfg_value(s, key))
        *v = ysp_engine_trunc(atof(t));
}

void read_switches(Cfg *c, ysp_local_cfg_t *s)
{
// The switches are bit-fields, which can have neither a pointer to member nor an address, so they
// cannot sit in a table like the other keys. The macro uses the field's name as the key and passes
// the present value as the fallback.
#define YSP_BF3_SWITCH(name) c->name = ysp_cfg_value_switch(s, #name, c->name)
    YSP_BF3_SWITCH(use_fixtheta);
    YSP_BF3_SWITCH(use_jmmse);
    YSP_BF3_SWITCH(use_eq);
    YSP_BF3_SWITCH(use_maskssl);
    YSP_BF3_SWITCH(use_maskssl2);
    YSP_BF3_SWITCH(use_gainnet2);
    YSP_BF3_SWITCH(use_gainnet4);
    YSP_BF3_SWITCH(use_fftsbf);
    YSP_BF3_SWITCH(use_xvector);
    YSP_BF3_SWITCH(use_gsigmoid);
    YSP_BF3_SWITCH(use_agcmean);
    YSP_BF3_SWITCH(use_howl_detection);
#undef YSP_BF3_SWITCH
}

/* An embedded section: its reader, and what the engine imposes on it after
 * the reading. The suppressor and the localisers take the engine's framing
 * also when their section is absent: left at its own default, the
 * suppressor's step would not match the engine's bins and its gains would
 * be read past their end. */
struct Section {
    const char *name;
    int (*local)(Cfg *, ysp_local_cfg_t *);
    // Null when the engine has nothing to force. Otherwise it runs after the reader, so the
    // engine's value overrides one given in the section.
    void (*impose)(Cfg *);
};

// The sections are read in this order, and a failing one ends the loop before the later ones are
// read or imposed on. The lambdas capture nothing, which lets them convert to the plain function
// pointers of Section.
const Section kSections[] = {
    {"bankfeat", [](Cfg *c, ysp_local_cfg_t *s) { return ysp_bankfeat_cfg_update_local(&c->bankfeat, s); },
     nullptr},
    {"bf", [](Cfg *c, ysp_local_cfg_t *s) { return ysp_bf_cfg_update_local(&c->bf, s); }, nullptr},
    {"covm", [](Cfg *c, ysp_local_cfg_t *s) { return ysp_covm_cfg_update_local(&c->covm, s); }, nullptr},
    {"jmmse", [](Cfg *c, ysp_local_cfg_t *s) { return ysp_jmmse_cfg_update_local(&c->jmmse, s); },
     [](Cfg *c) { c->jmmse.step = c->wins / 2; }},
    {"eq", [](Cfg *c, ysp_local_cfg_t *s) { return ysp_equalizer_cfg_update_local(&c->eq, s); }, nullptr},
    {"maskssl", [](Cfg *c, ysp_local_cfg_t *s) { return ysp_maskssl_cfg_update_local(&c->maskssl, s); },
     [](Cfg *c) { c->maskssl.wins = c->wins; }},
    {"maskssl2", [](Cfg *c, ysp_local_cfg_t *s) { return ysp_maskssl2_cfg_update_local(&c->maskssl2, s); },
     [](Cfg *c) { c->maskssl2.wins = c->wins; }},
};

/* A model from its own file (text configurations) or from the pack item
 * of that name. */
template <class T>
int load_model(T **slot, const char *name, const Cfg *c, ysp_source_loader_t *loader,
               T *(*bin2)(const char *), T *(*bin3)(const char *, int))
{
    if (c->from_pack) {
        *slot = ysp_engine_pack_model(loader, name, bin3);
    } else if (!(*slot = bin2(name))) {
        ysp_debug("model %s does not load\n", name);
    }
    // Both branches report failure through a null slot, so this one test covers files and packs.
    return *slot ? 0 : -1;
}

// The deleter has to match the way the model was loaded, hence the flag. Clearing the slot keeps a
// second clean from freeing the model again.
template <class T> void drop_model(T **slot, int from_pack, int (*bin2)(T *), int (*bin3)(T *))
{
    if (!*slot)
        return;
    (from_pack ? bin3 : bin2)(*slot);
    *slot = nullptr;
}

/* Hz to a bin: int(hz * wins / rate). */
int hz_bin(int hz, int wins, int rate)
{
    // The product is formed in double, so a large hz times wins cannot overflow an int. With wins
    // 1024 and rate 16000, 8000 Hz gives bin 512. The result is not limited to the number of bins.
    return ysp_engine_trunc((double)hz * wins / rate);
}

// Must run once per reading, because the Hz fields are overwritten by their bins: a clip_e of 8000
// becomes 512 at the default framing, and a second pass would turn that into 32.
int update(Cfg *c, ysp_source_loader_t *loader)
{
    // Without mdl_fn no denoise model is loaded and the update still goes on. If both switches are
    // set, use_gainnet4 wins over use_gainnet2; with neither, the model is read as gainnet7.
    if (c->mdl_fn) {
        int r = c->use_gainnet4   ? load_model(&c->gainnet4_cfg, c->mdl_fn, c, loader,
                                               ysp_gainnet4_cfg_new_bin2, ysp_gainnet4_cfg_new_bin3)
                : c->use_gainnet2 ? load_model(&c->gainnet2_cfg, c->mdl_fn, c, loader,
                                               ysp_gainnet2_cfg_new_bin2, ysp_gainnet2_cfg_new_bin3)
                                  : load_model(&c->gainnet7_cfg, c->mdl_fn, c, loader,
                                               ysp_gainnet7_cfg_new_bin2, ysp_gainnet7_cfg_new_bin3);
        if (r != 0)
            return -1;
    }
    // The AGC model is optional only by leaving its key out: once named, a failed load fails the
    // whole update. A denoise model loaded before stays in its slot for the clean to free.
    if (c->agcmdl_fn && load_model(&c->agc_gainnet_cfg, c->agcmdl_fn, c, loader, ysp_gainnet_cfg_new_bin2,
                                   ysp_gainnet_cfg_new_bin3) != 0)
        return -1;
    /* Derived but used by no stage. */
    c->pframe_fs = ysp_engine_bin_first((double)c->pframe_fs * c->wins / c->rate);
    c->pframe_fe = ysp_engine_bin_last((double)c->pframe_fe * c->wins / c->rate, c->wins);
    // From here each block is updated only while r is still 0, so the first failure skips the rest
    // and its code is what the caller gets.
    int r = ysp_bankfeat_cfg_update(&c->bankfeat);
    if (r == 0)
        r = ysp_covm_cfg_update(&c->covm);
    if (r == 0)
        r = ysp_bf_cfg_update(&c->bf);
    if (r == 0)
        r = ysp_jmmse_cfg_update(&c->jmmse);
    if (r == 0)
        r = ysp_equalizer_cfg_update(&c->eq);
    // A localiser that is switched off is not updated at all. From a pack, its update also
    // receives the loader.
    if (r == 0 && c->use_maskssl)
        r = c->from_pack ? ysp_maskssl_cfg_update2(&c->maskssl, loader) : ysp_maskssl_cfg_update(&c->maskssl);
    if (r == 0 && c->use_maskssl2)
        r = c->from_pack ? ysp_maskssl2_cfg_update2(&c->maskssl2, loader)
                         : ysp_maskssl2_cfg_update(&c->maskssl2);
    if (r != 0)
        return r;
    // Reached only when every block succeeded; after a failure these three fields still hold Hz.
    c->clip_s = hz_bin(c->clip_s, c->wins, c->rate);
    c->clip_e = hz_bin(c->clip_e, c->wins, c->rate);
    c->save_s = hz_bin(c->save_s, c->wins, c->rate);
    return 0;
}

} // namespace

int ysp_gainnet_bf3_cfg_init(ysp_gainnet_bf3_cfg_t *cfg)
{
    // Zeroing matters beyond the numbers: it makes the model slots null, which drop_model tests,
    // and leaves from_pack and all switches off.
    memset(cfg, 0, sizeof(*cfg));
    cfg->wins = 1024;
    cfg->rate = 16000;
    cfg->micenr_thresh = 300.0f;
    cfg->micenr_cnt = 10;
    cfg->xv_len = 256;
    cfg->channel = 4;
    cfg->g_min = 0.05f;
    cfg->g_max = 0.95f;
    cfg->g2_min = 0.05f;
    cfg->g2_max = 0.95f;
    cfg->g_minthresh = 0.000001f;
    cfg->g_a = 5.88f;
    cfg->g_b = 2.94f;
    cfg->agc_a = 0.69f;
    cfg->agc_b = 6.9f;
    cfg->agce_thresh = 0.1f;
    cfg->ralpha = 0.6f;
    cfg->theta = 180.0f;
    cfg->phi = 0.0f;
    cfg->pframe_fs = 200;
    cfg->pframe_fe = 8000;
    cfg->pframe_thresh = 0.1f;
    cfg->pframe_alpha = 0.2f;
    cfg->clip_s = 0;
    // Still in Hz here. At the default framing 48000 becomes bin 3072, far above the 513 bins of a
    // 1024-sample frame, so by default neither this limit nor save_s falls inside the spectrum.
    cfg->clip_e = 48000;
    cfg->save_s = 48000;
    cfg->gbias = 0.0f;
    cfg->featm_lm = 1;
    cfg->ptpr_thresh = 10.0f;
    cfg->papr_thresh = 10.0f;
    cfg->pnpr_thresh = 15.0f;
    cfg->LM = 8;
    cfg->LD = 2;
    cfg->howllms_palpha = 0.1f;
    cfg->howllms_mufb = 0.01f;
    cfg->howl_cnt = 50;
    cfg->howl_lf = 5;
    // The embedded blocks bring their own defaults. The suppressor's step and the localisers' wins
    // are replaced later by the local update.
    ysp_covm_cfg_init(&cfg->covm);
    ysp_bf_cfg_init(&cfg->bf);
    ysp_jmmse_cfg_init(&cfg->jmmse);
    ysp_bankfeat_cfg_init(&cfg->bankfeat);
    ysp_maskssl_cfg_init(&cfg->maskssl);
    ysp_maskssl2_cfg_init(&cfg->maskssl2);
    ysp_equalizer_cfg_init(&cfg->eq);
    return 0;
}

int ysp_gainnet_bf3_cfg_clean(ysp_gainnet_bf3_cfg_t *cfg)
{
    /* At most one denoise model is ever loaded; each present one is freed. */
    drop_model(&cfg->gainnet7_cfg, cfg->from_pack, ysp_gainnet7_cfg_delete_bin2,
               ysp_gainnet7_cfg_delete_bin3);
    drop_model(&cfg->gainnet4_cfg, cfg->from_pack, ysp_gainnet4_cfg_delete_bin2,
               ysp_gainnet4_cfg_delete_bin3);
    drop_model(&cfg->gainnet2_cfg, cfg->from_pack, ysp_gainnet2_cfg_delete_bin2,
               ysp_gainnet2_cfg_delete_bin3);
    drop_model(&cfg->agc_gainnet_cfg, cfg->from_pack, ysp_gainnet_cfg_delete_bin2,
               ysp_gainnet_cfg_delete_bin3);
    ysp_bankfeat_cfg_clean(&cfg->bankfeat);
    ysp_bf_cfg_clean(&cfg->bf);
    ysp_covm_cfg_clean(&cfg->covm);
    ysp_jmmse_cfg_clean(&cfg->jmmse);
    ysp_equalizer_cfg_clean(&cfg->eq);
    ysp_maskssl_cfg_clean(&cfg->maskssl);
    ysp_maskssl2_cfg_clean(&cfg->maskssl2);
    return 0;
}

int ysp_gainnet_bf3_cfg_update_local(ysp_gainnet_bf3_cfg_t *cfg, ysp_local_cfg_t *section)
{
    // The plain keys come before the sections because the impose steps use wins: a text with wins
    // 512 must already be in the record for the suppressor's step to become 256.
    for (const IntKey &k : kIntKeys)
        ysp_cfg_value_int(section, k.key, &(cfg->*k.field));
    for (const FloatKey &k : kFloatKeys)
        ysp_cfg_value_float(section, k.key, &(cfg->*k.field));
    read_truncated(section, "howl_cnt", &cfg->howl_cnt);
    read_truncated(section, "howl_lf", &cfg->howl_lf);
    // Only the pointer is stored, so the text behind it must stay alive until the update has
    // loaded the model.
    if (const char *v = ysp_cfg_value(section, "mdl_fn"))
        cfg->mdl_fn = v;
    if (const char *v = ysp_cfg_value(section, "agcmdl_fn"))
        cfg->agcmdl_fn = v;
    read_switches(cfg, section);
    for (const Section &s : kSections) {
        ysp_local_cfg_t *sub = ysp_local_cfg_find_lc(section, s.name, (int)strlen(s.name));
        int r = sub ? s.local(cfg, sub) : 0;
        // Runs before r is checked and also when sub is null, so the engine's framing reaches the
        // block in both cases.
        if (s.impose)
            s.impose(cfg);
        if (r != 0)
            return r;
    }
    return 0;
}

int ysp_gainnet_bf3_cfg_update(ysp_gainnet_bf3_cfg_t *cfg)
{
    return update(cfg, nullptr);
}

int ysp_gainnet_bf3_cfg_update2(ysp_gainnet_bf3_cfg_t *cfg, ysp_source_loader_t *loader)
{
    // Set before any loading, so that a clean after a half-finished update already picks the pack
    // deleters for the models that did load.
    cfg->from_pack = 1;
    return update(cfg, loader);
}

ysp_gainnet_bf3_cfg_t *ysp_gainnet_bf3_cfg_new(const char *path)
{
    // The loader works on untyped memory, so it gets the record's size and small lambdas that cast
    // back to Cfg.
    ysp_main_cfg_t *m = ysp_main_cfg_new(
        (int)sizeof(Cfg), [](void *c) { return ysp_gainnet_bf3_cfg_init((Cfg *)c); },
        [](void *c) { return ysp_gainnet_bf3_cfg_clean((Cfg *)c); },
        [](void *c, ysp_local_cfg_t *s) { return ysp_gainnet_bf3_cfg_update_local((Cfg *)c, s); },
        [](void *c) { return ysp_gainnet_bf3_cfg_update((Cfg *)c); }, path);
    if (!m)
        return nullptr;
    Cfg *cfg = (Cfg *)m->cfg;
    // The back pointer is what the delete function hands to the loader, so it has to be set before
    // the record is given out.
    cfg->main_cfg = m;
    return cfg;
}

// For records made by ysp_gainnet_bf3_cfg_new; one from a pack has its owner in mbin_cfg instead.
// Null is accepted and returns 0.
int ysp_gainnet_bf3_cfg_delete(ysp_gainnet_bf3_cfg_t *cfg)
{
    return cfg ? ysp_main_cfg_delete(cfg->main_cfg) : 0;
}

ysp_gainnet_bf3_cfg_t *ysp_gainnet_bf3_cfg_new_bin(const char *path)
{
    // Differs from the text path in the last callback, which also receives the source loader and
    // passes it to the pack update.
    ysp_mbin_cfg_t *m = ysp_mbin_cfg_new(
        (int)sizeof(Cfg), [](void *c) { return ysp_gainnet_bf3_cfg_init((Cfg *)c); },
        [](void *c) { return ysp_gainnet_bf3_cfg_clean((Cfg *)c); },
        [](void *c, ysp_local_cfg_t *s) { return ysp_gainnet_bf3_cfg_update_local((Cfg *)c, s); },
        [](void *c, ysp_source_loader_t *l) { return ysp_gainnet_bf3_cfg_update2((Cfg *)c, l); }, path,
        "./cfg", nullptr);
    if (!m)
        return nullptr;
    Cfg *cfg = (Cfg *)m->cfg;
    cfg->mbin_cfg = m;
    return cfg;
}

// The counterpart of ysp_gainnet_bf3_cfg_new_bin. The record lies within what the loader owns, so
// cfg must not be used afterwards.
int ysp_gainnet_bf3_cfg_delete_bin(ysp_gainnet_bf3_cfg_t *cfg)
{
    return cfg ? ysp_mbin_cfg_delete(cfg->mbin_cfg) : 0;
}
