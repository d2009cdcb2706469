#ifndef YSP_ENGINES_VBOX_CFG_H
#define YSP_ENGINES_VBOX_CFG_H
#include <string.h>

#include <initializer_list>

#include "ysp/bfio/jmmse.h"
#include "ysp/bfio/nlms.h"
#include "ysp/bfio/rls.h"
#include "ysp/core/cfg_file.h"
#include "ysp/core/cfg_value.h"
#include "ysp/core/main_cfg.h"
#include "ysp/core/source.h"
#include "ysp/engines/engine_kit.h"
#include "ysp/nnet/gainnet2_cfg.h"
#include "ysp/nnet/gainnet7_cfg.h"
#include "ysp/nnet/gainnet_cfg.h"
#include "ysp/ssl/maskssl.h"
#include "ysp/ssl/maskssl2.h"

/* The reading code the voice engines' configurations (vboxebf3, vboxebf6)
 * share: list copies, sub-sections, the level tables, the three models,
 * Hz keys to bins and the two loaders. Each record names its fields as the
 * keys do, so the templates below take any of them. Internal to the
 * engines layer. */

/* Defaults of the keys the post-filter object and its models read. */
template <class C> void ysp_vbox_cfg_postfilter_init(C *c)
{
    c->featm_lm = 1;
    c->featsp_lm = 1;
    c->g_min = 0.05f;
    c->g_max = 0.95f;
    c->g_a = 5.88f;
    c->g_b = 2.94f;
    c->g_minthresh = 0.000001f;
    c->gf_mask_thresh = -1.0f;
    c->agc_a = 0.69f;
    c->agc_a2 = 1.0f;
    c->agc_b = 6.9f;
    c->eagc_a = 0.69f;
    c->eagc_b = 6.9f;
    c->agce_thresh = 0.1f;
    c->agcaddg = 1.0f;
    c->g2_min = 0.05f;
    c->g2_max = 0.95f;
}

/* Those keys, the model file names and the mask and decay settings the
 * object reads, from section s; a missing key keeps its value. */
template <class C> void ysp_vbox_cfg_postfilter_keys(C *c, ysp_local_cfg_t *s)
{
    struct Name {
        const char *key;
        const char *C::*field;
    };
    for (const Name &n :
         {Name{"aecmdl_fn", &C::aecmdl_fn}, Name{"mdl_fn", &C::mdl_fn}, Name{"agcmdl_fn", &C::agcmdl_fn}})
        if (const char *v = ysp_cfg_value(s, n.key))
            c->*n.field = v;
    ysp_cfg_value_int(s, "featm_lm", &c->featm_lm);
    ysp_cfg_value_int(s, "featsp_lm", &c->featsp_lm);
    struct Float {
        const char *key;
        float C::*field;
    };
    static const Float floats[] = {
        {"g_min", &C::g_min},
        {"g_max", &C::g_max},
        {"g_a", &C::g_a},
        {"g_b", &C::g_b},
        {"g_minthresh", &C::g_minthresh},
        {"gbias", &C::gbias},
        {"gf_mask_thresh", &C::gf_mask_thresh},
        {"ralpha", &C::ralpha},
        {"ralpha2", &C::ralpha2},
        {"echo_ralpha2", &C::echo_ralpha2},
        {"echo_ralpha", &C::echo_ralpha},
        {"agc_a", &C::agc_a},
        {"agc_a2", &C::agc_a2},
        {"agc_b", &C::agc_b},
        {"eagc_a", &C::eagc_a},
        {"eagc_b", &C::eagc_b},
        {"agce_thresh", &C::agce_thresh},
        {"agcaddg", &C::agcaddg},
        {"g2_min", &C::g2_min},
        {"g2_max", &C::g2_max},
    };
    for (const Float &f : floats)
        ysp_cfg_value_float(s, f.key, &(c->*f.field));
}

/* The int list under key (ancestors included) copied into *list (freed
 * first) with its length in *count when count is given. A missing key
 * leaves both. -1 when memory is short. */
int ysp_vbox_cfg_ints(ysp_local_cfg_t *section, const char *key, int **list, int *count);
/* The same for a float list. */
int ysp_vbox_cfg_floats(ysp_local_cfg_t *section, const char *key, float **list, int *count);

/* The sub-section name (ancestors included) handed to its component's
 * update_local; 0 when there is none. */
template <class T>
int ysp_vbox_cfg_sub(ysp_local_cfg_t *section, const char *name, T *cfg,
                     int (*update_local)(T *, ysp_local_cfg_t *))
{
    ysp_local_cfg_t *sub = ysp_local_cfg_find_lc(section, name, (int)strlen(name));
    return sub ? update_local(cfg, sub) : 0;
}

/* A suppressor sub-section. Its bins follow the engine's frame whatever
 * the section says, and also without a section: the 256-bin default would
 * meet wins/2 + 1 spectrum bins otherwise. */
template <class C>
int ysp_vbox_cfg_jmmse(C *c, ysp_local_cfg_t *section, const char *name, ysp_jmmse_cfg_t *j)
{
    const int ret = ysp_vbox_cfg_sub(section, name, j, ysp_jmmse_cfg_update_local);
    j->step = c->wins / 2;
    return ret;
}

/* The "maskssl" and "maskssl2" sub-sections; both localisers frame as the
 * engine does, with or without a section. */
template <class C> int ysp_vbox_cfg_localisers(C *c, ysp_local_cfg_t *section)
{
    int ret = ysp_vbox_cfg_sub(section, "maskssl", &c->maskssl, ysp_maskssl_cfg_update_local);
    c->maskssl.wins = c->wins;
    if (ret)
        return ret;
    ret = ysp_vbox_cfg_sub(section, "maskssl2", &c->maskssl2, ysp_maskssl2_cfg_update_local);
    c->maskssl2.wins = c->wins;
    return ret;
}

/* The updates of the localisers the switches ask for; from a pack
 * (loaded_from_pack) with its loader. */
template <class C> int ysp_vbox_cfg_localisers_update(C *c, ysp_source_loader_t *loader)
{
    int ret;
    if (c->use_maskssl && (ret = c->loaded_from_pack ? ysp_maskssl_cfg_update2(&c->maskssl, loader)
                                                     : ysp_maskssl_cfg_update(&c->maskssl)))
        return ret;
    if (c->use_maskssl2 && (ret = c->loaded_from_pack ? ysp_maskssl2_cfg_update2(&c->maskssl2, loader)
                                                      : ysp_maskssl2_cfg_update(&c->maskssl2)))
        return ret;
    return 0;
}

/* The per-bin echo filter's configuration, NLMS with use_nlms, else RLS:
 * one output channel with use_erlssingle, else one per microphone (and
 * then no use_firstds), the references as inputs; then its update. */
template <class C> int ysp_vbox_cfg_echo_filter(C *c)
{
    const int channel = c->use_erlssingle ? 1 : c->nmicchannel;
    if (!c->use_erlssingle)
        c->use_firstds = 0;
    if (c->use_nlms) {
        c->echo_nlms.channel = channel;
        c->echo_nlms.N = c->nspchannel;
        return ysp_nlms_cfg_update(&c->echo_nlms);
    }
    c->echo_rls.channel = channel;
    c->echo_rls.N = c->nspchannel;
    return ysp_rls_cfg_update(&c->echo_rls);
}

/* A list that must give at least need entries (mic_channel2, compsamp):
 * -1 with a diagnostic when it is shorter. */
int ysp_vbox_cfg_at_least(const char *key, int have, int need);

/* ---- level tables ----
 * The seven lists and the three group counts of a record, in the kit's
 * reading order. */
typedef struct {
    float **list[YSP_ENGINE_LEVEL_LISTS];
    int *count[3];
} ysp_vbox_levels_t;

template <class C> ysp_vbox_levels_t ysp_vbox_levels_of(C *c)
{
    return {{&c->jmmse_agc_level, &c->jmmse_max_gain, &c->agc_model_level, &c->gc_gain_level,
             &c->jmmse_noise_suppress, &c->gbias_level, &c->aec_leak_scale},
            {&c->n_agc_level, &c->n_ans_level, &c->n_aec_level}};
}

/* Reads the lists present from section (ancestors included): the first of
 * a group fixes its count, another length fails with the list's message.
 * An empty list fails too: with the count set as a length mismatch, with
 * no count yet because a table of no levels cannot be used. */
int ysp_vbox_levels_read(ysp_local_cfg_t *section, const ysp_vbox_levels_t *lv);
/* What ysp_vbox_levels_read would refuse, without reading or printing:
 * -1 with the message in msg (len bytes), else 0. For a record whose
 * diagnostics must come from its own update_local. */
int ysp_vbox_levels_check(ysp_local_cfg_t *section, const ysp_vbox_levels_t *lv, char *msg, int len);
/* A count of 0 becomes 6; lists not given get their defaults. */
int ysp_vbox_levels_fill(const ysp_vbox_levels_t *lv);
void ysp_vbox_levels_free(const ysp_vbox_levels_t *lv);

/* freq_mask, read when use is on: its length must equal the band count. */
int ysp_vbox_cfg_freq_mask(ysp_local_cfg_t *section, int use, int nb_bands, float **list, int *count);

/* ---- Hz keys ----
 * Each field becomes int(value * wins * (1 / rate)) in double, truncated. */
void ysp_vbox_cfg_hz_bins(int *const *fields, int n, int wins, int rate);

/* ---- models ----
 * The denoise model (mdl_fn, with use_nsgainnet), the echo model
 * (aecmdl_fn) and the AGC model (agcmdl_fn). From a text configuration each
 * name is a model pack file; from a pack it is an item of that pack
 * (loader), and loaded_from_pack tells the free which deletes to use. */
template <class T>
int ysp_vbox_model(const char *name, bool from_pack, ysp_source_loader_t *loader, T **model,
                   T *(*new_bin2)(const char *), T *(*new_bin3)(const char *, int))
{
    if (!name)
        return 0;
    *model = from_pack ? ysp_engine_pack_model(loader, name, new_bin3) : new_bin2(name);
    return *model ? 0 : -1;
}

/* The record's loaded_from_pack, set before, picks the path. */
template <class C> int ysp_vbox_models_load(C *c, ysp_source_loader_t *loader)
{
    const bool pack = c->loaded_from_pack;
    if (c->use_nsgainnet && ysp_vbox_model(c->mdl_fn, pack, loader, &c->gainnet7_cfg,
                                           ysp_gainnet7_cfg_new_bin2, ysp_gainnet7_cfg_new_bin3))
        return -1;
    if (ysp_vbox_model(c->aecmdl_fn, pack, loader, &c->gainnet2_cfg, ysp_gainnet2_cfg_new_bin2,
                       ysp_gainnet2_cfg_new_bin3))
        return -1;
    return ysp_vbox_model(c->agcmdl_fn, pack, loader, &c->agc_gainnet_cfg, ysp_gainnet_cfg_new_bin2,
                          ysp_gainnet_cfg_new_bin3);
}

template <class C> void ysp_vbox_models_free(C *c)
{
    const bool pack = c->loaded_from_pack;
    if (c->gainnet7_cfg)
        (pack ? ysp_gainnet7_cfg_delete_bin3 : ysp_gainnet7_cfg_delete_bin2)(c->gainnet7_cfg);
    if (c->gainnet2_cfg)
        (pack ? ysp_gainnet2_cfg_delete_bin3 : ysp_gainnet2_cfg_delete_bin2)(c->gainnet2_cfg);
    if (c->agc_gainnet_cfg)
        (pack ? ysp_gainnet_cfg_delete_bin3 : ysp_gainnet_cfg_delete_bin2)(c->agc_gainnet_cfg);
    c->gainnet7_cfg = nullptr;
    c->gainnet2_cfg = nullptr;
    c->agc_gainnet_cfg = nullptr;
}

/* ---- loaders ----
 * The record from a text file (main_cfg set) or from the pack item "./cfg"
 * (mbin_cfg set); null when loading fails. The record's operations reach
 * the loaders through these adapters, each called with its own type. */
template <class C, int (*F)(C *)> int ysp_vbox_cfg_op(void *c)
{
    return F((C *)c);
}
template <class C, int (*F)(C *, ysp_local_cfg_t *)> int ysp_vbox_cfg_op_local(void *c, ysp_local_cfg_t *s)
{
    return F((C *)c, s);
}
template <class C, int (*F)(C *, ysp_source_loader_t *)> int ysp_vbox_cfg_op2(void *c, ysp_source_loader_t *l)
{
    return F((C *)c, l);
}

template <class C, int (*init)(C *), int (*clean)(C *), int (*update_local)(C *, ysp_local_cfg_t *),
          int (*update)(C *)>
C *ysp_vbox_cfg_new(const char *path)
{
    ysp_main_cfg_t *m =
        ysp_main_cfg_new((int)sizeof(C), ysp_vbox_cfg_op<C, init>, ysp_vbox_cfg_op<C, clean>,
                         ysp_vbox_cfg_op_local<C, update_local>, ysp_vbox_cfg_op<C, update>, path);
    if (!m)
        return nullptr;
    C *c = (C *)m->cfg;
    c->main_cfg = m;
    return c;
}

template <class C, int (*init)(C *), int (*clean)(C *), int (*update_local)(C *, ysp_local_cfg_t *),
          int (*update2)(C *, ysp_source_loader_t *)>
C *ysp_vbox_cfg_new_bin(const char *path)
{
    ysp_mbin_cfg_t *m = ysp_mbin_cfg_new((int)sizeof(C), ysp_vbox_cfg_op<C, init>, ysp_vbox_cfg_op<C, clean>,
                                         ysp_vbox_cfg_op_local<C, update_local>, ysp_vbox_cfg_op2<C, update2>,
                                         path, "./cfg", nullptr);
    if (!m)
        return nullptr;
    C *c = (C *)m->cfg;
    c->mbin_cfg = m;
    return c;
}

#endif
