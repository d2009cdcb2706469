/*
 * Fills, checks and releases the front end's configuration record, read either from a text file or
 * from a resource pack. Both constructors hand the same init, clean and section callbacks to an
 * owner object; they differ in the update step, which loads the two nets from files or from pack
 * items. A record needs its defaults first, then the section values, then a single update that
 * checks sizes, loads the nets and derives the rest. The from_pack bit links loading to cleaning,
 * since it selects the deleters of the nets.
 */
#include "ysp/ssl/gainnet_ssl.h"

#include "ysp/core/alloc.h"
#include "ysp/core/cfg_value.h"
#include "ysp/core/debug.h"
#include "ysp/core/rbin2.h"
#include "ysp/core/str.h"

#include <limits.h>
#include <stdlib.h>
#include <string.h>

namespace {

/* A list of decimal ints: *count entries into a new array (null for an
 * empty list). Entries beyond the int range saturate, so an index stays out
 * of range instead of wrapping onto a valid one. -1 when memory is short. */
int read_list(ysp_local_cfg_t *section, const char *key, int **list, int *count)
{
    // An absent key leaves the earlier list and count as they were.
    const ysp_array_t *a = ysp_local_cfg_find_array(section, key, (int)strlen(key));
    if (!a)
        return 0;
    // Pointer and count are cleared together before the allocation, so when memory is short the
    // record holds a valid empty list and not a dangling pointer.
    free(*list);
    *list = nullptr;
    *count = 0;
    if (a->count < 1)
        return 0;
    int *v = ysp_zalloc<int>(a->count);
    if (!v)
        return -1;
    ysp_string_t *const *items = (ysp_string_t *const *)a->slot;
    for (int i = 0; i < a->count; ++i) {
        // Plain truncation would turn an entry of 4294967296 into 0, a valid channel. Here it
        // becomes INT_MAX, which check_channels refuses because an index must be below channel.
        const int64_t x = ysp_str_atoi(items[i]->data, items[i]->len);
        v[i] = x > INT_MAX ? INT_MAX : x < INT_MIN ? INT_MIN : (int)x;
    }
    *list = v;
    *count = a->count;
    return 0;
}

// The flags are one-bit fields, whose address cannot be taken, so the value travels in and out by
// copy. Assigning the result to the field keeps its lowest bit.
unsigned int read_flag(ysp_local_cfg_t *section, const char *key, unsigned int current)
{
    return (unsigned int)ysp_cfg_value_switch(section, key, (int)current);
}

// An absent section counts as success and leaves the embedded record untouched. C is deduced from
// the record and from its updater, so a mismatched pair does not compile.
template <class C>
int read_section(ysp_local_cfg_t *section, const char *name, C *cfg,
                 int (*update_local)(C *, ysp_local_cfg_t *))
{
    ysp_local_cfg_t *sub = ysp_local_cfg_find_lc(section, name, (int)strlen(name));
    return sub ? update_local(cfg, sub) : 0;
}

/* What the front end cannot run on, found before anything is loaded. */
int check_sizes(const ysp_gainnet_ssl_cfg_t *cfg)
{
    // Both names are required even with no references listed, because ysp_gainnet_ssl_edra_init
    // builds both nets in every case.
    if (!cfg->mdl_fn || !cfg->aecmdl_fn) {
        ysp_debug("both mdl_fn and aecmdl_fn are needed\n");
        return -1;
    }
    // Two hops of wins / 2 must add up to one frame, which an odd size breaks: 5 / 2 is 2, and 2 +
    // 2 is 4. The remainder test alone would accept 0 and negative even sizes.
    if (cfg->wins < 2 || cfg->wins % 2) {
        ysp_debug("wins %d must be even and at least 2\n", cfg->wins);
        return -1;
    }
    // These limits match the fixed arrays that ysp_gainnet_ssl_feed_edra fills per bin. The lower
    // one also keeps its factor 1 / nmic finite.
    if (cfg->nmic < 1 || cfg->nmic > YSP_GAINNET_SSL_MAX_MIC) {
        ysp_debug("%d microphones outside 1 .. %d\n", cfg->nmic, YSP_GAINNET_SSL_MAX_MIC);
        return -1;
    }
    if (cfg->nsp > YSP_GAINNET_SSL_MAX_SP) {
        ysp_debug("%d references above %d\n", cfg->nsp, YSP_GAINNET_SSL_MAX_SP);
        return -1;
    }
    // The section reader copies wins to the suppressor and the localisers but not to bankfeat, so
    // bankfeat has to arrive at the same framing through its own defaults or section.
    if (cfg->bankfeat.wins != cfg->wins || cfg->bankfeat.rate != cfg->rate) {
        ysp_debug("bankfeat wins %d rate %d unlike wins %d rate %d\n", cfg->bankfeat.wins, cfg->bankfeat.rate,
                  cfg->wins, cfg->rate);
        return -1;
    }
    return 0;
}

// Pass 0 walks the microphones, pass 1 the references. It needs the final channel value, so it
// runs last in update_rest.
int check_channels(const ysp_gainnet_ssl_cfg_t *cfg)
{
    for (int pass = 0; pass < 2; ++pass) {
        const int *list = pass ? cfg->sp_channel : cfg->mic_channel;
        const int n = pass ? cfg->nsp : cfg->nmic;
        for (int i = 0; i < n; ++i)
            if (list[i] < 0 || list[i] >= cfg->channel) {
                ysp_debug("%s entry %d outside 0 .. %d\n", pass ? "sp_channel" : "mic_channel", list[i],
                          cfg->channel - 1);
                return -1;
            }
    }
    return 0;
}

// Reports a null model by name and passes the verdict on, so that two loads can be chained in one
// condition.
bool loaded(const void *model, const char *name)
{
    if (!model)
        ysp_debug("model %s not loaded\n", name);
    return model != nullptr;
}

/* A model pack nested in the front end's pack, by item name. */
template <class C> C *from_pack(ysp_rbin2_t *pack, const char *name, C *(*load)(const char *, int))
{
    // The nested model is addressed by the outer pack's path and the item's offset. A missing item
    // gives null, which the caller reports like a failed load.
    ysp_rbin2_item_t *item = ysp_rbin2_get(pack, name, (int)strlen(name));
    return item ? load(pack->path, item->offset) : nullptr;
}

/* Steps after the models: bins, bands, filters, suppressor, localisers,
 * frame width. */
int update_rest(ysp_gainnet_ssl_cfg_t *cfg, ysp_source_loader_t *loader)
{
    // Hz become bins as f / rate * wins, in double so that integer division does not drop the
    // fraction. With the defaults, 200 Hz gives 12.8, stored as 12, and 8000 Hz gives 512, limited
    // to 510. The bins overwrite the Hz values, so a second update would scale them again.
    double fs = (double)cfg->pframe_fs / cfg->rate * cfg->wins;
    double fe = (double)cfg->pframe_fe / cfg->rate * cfg->wins;
    if (fs < 1)
        fs = 1;
    if (fe > cfg->wins / 2 - 2)
        fe = cfg->wins / 2 - 2;
    // Casting a double beyond the int range is undefined. The limits above bound fs from below and
    // fe from above, so the open side of each is caught here.
    cfg->pframe_fs = fs < INT_MAX ? (int)fs : INT_MAX;
    cfg->pframe_fe = fe > INT_MIN ? (int)fe : INT_MIN;
    int ret = ysp_bankfeat_cfg_update(&cfg->bankfeat);
    if (ret)
        return ret;
    if (cfg->nsp > 0) {
        /* Without references there are no filters to configure. */
        cfg->echo_rls.N = cfg->nsp;
        // A single filter has one input channel whatever the microphone count. Otherwise every
        // microphone is a filter channel of its own and an averaged input has no place, so
        // use_firstds is cleared.
        if (cfg->use_erlssingle) {
            cfg->echo_rls.channel = 1;
        } else {
            cfg->echo_rls.channel = cfg->nmic;
            cfg->use_firstds = 0;
        }
        ret = ysp_rls_cfg_update(&cfg->echo_rls);
        if (ret)
            return ret;
    } else if (!cfg->use_erlssingle) {
        cfg->use_firstds = 0;
    }
    ret = ysp_jmmse_cfg_update(&cfg->jmmse);
    if (ret)
        return ret;
    /* Both, so that a localiser switched on later has its derived values. */
    ret = loader ? ysp_maskssl_cfg_update2(&cfg->maskssl, loader) : ysp_maskssl_cfg_update(&cfg->maskssl);
    if (ret)
        return ret;
    ret = loader ? ysp_maskssl2_cfg_update2(&cfg->maskssl2, loader) : ysp_maskssl2_cfg_update(&cfg->maskssl2);
    if (ret)
        return ret;
    // A missing or small channel value is raised to the number of listed inputs: four microphones
    // and one reference give 5. Without this step the default of 0 would make the check below
    // refuse every index.
    if (cfg->channel < cfg->nmic + cfg->nsp)
        cfg->channel = cfg->nmic + cfg->nsp;
    return check_channels(cfg);
}

} // namespace

// Everything not set here stays zero from the fill, including ralpha, the lists and both localiser
// switches. Defaults alone do not pass check_sizes: a section has to supply the model names and at
// least one microphone.
int ysp_gainnet_ssl_cfg_init(ysp_gainnet_ssl_cfg_t *cfg)
{
    *cfg = ysp_gainnet_ssl_cfg_t{};
    cfg->wins = 1024;
    cfg->rate = 16000;
    ysp_rls_cfg_init(&cfg->echo_rls);
    ysp_jmmse_cfg_init(&cfg->jmmse);
    cfg->spenr_thresh = 100;
    cfg->spenr_cnt = 10;
    cfg->micenr_thresh = 300;
    cfg->micenr_cnt = 10;
    ysp_bankfeat_cfg_init(&cfg->bankfeat);
    ysp_maskssl_cfg_init(&cfg->maskssl);
    ysp_maskssl2_cfg_init(&cfg->maskssl2);
    cfg->theta = 180;
    cfg->pframe_fs = 200;
    cfg->pframe_fe = 8000;
    cfg->pframe_alpha = 1;
    cfg->use_erlssingle = 1;
    cfg->use_jmmse = 1;
    return 0;
}

// Frees the lists and the nets, then has each embedded record clean itself. The model names are
// left alone because they are borrowed from the parsed text. from_pack must still have the value
// under which the nets were loaded, as each loader is paired with its own deleter.
int ysp_gainnet_ssl_cfg_clean(ysp_gainnet_ssl_cfg_t *cfg)
{
    free(cfg->mic_channel);
    free(cfg->sp_channel);
    cfg->mic_channel = cfg->sp_channel = nullptr;
    if (cfg->from_pack) {
        if (cfg->ns_cfg)
            ysp_gainnet7_cfg_delete_bin3(cfg->ns_cfg);
        if (cfg->aec_cfg)
            ysp_gainnet2_cfg_delete_bin3(cfg->aec_cfg);
    } else {
        if (cfg->ns_cfg)
            ysp_gainnet7_cfg_delete_bin2(cfg->ns_cfg);
        if (cfg->aec_cfg)
            ysp_gainnet2_cfg_delete_bin2(cfg->aec_cfg);
    }
    cfg->ns_cfg = nullptr;
    cfg->aec_cfg = nullptr;
    ysp_bankfeat_cfg_clean(&cfg->bankfeat);
    ysp_rls_cfg_clean(&cfg->echo_rls);
    ysp_jmmse_cfg_clean(&cfg->jmmse);
    ysp_maskssl_cfg_clean(&cfg->maskssl);
    ysp_maskssl2_cfg_clean(&cfg->maskssl2);
    return 0;
}

// Overlays one section on a record that init has filled. Model names and channel lists change only
// when their key is present. Ranges are not judged here but in the update step, once all values
// are known.
int ysp_gainnet_ssl_cfg_update_local(ysp_gainnet_ssl_cfg_t *cfg, ysp_local_cfg_t *section)
{
    ysp_cfg_value_int(section, "wins", &cfg->wins);
    ysp_cfg_value_int(section, "rate", &cfg->rate);
    ysp_cfg_value_float(section, "spenr_thresh", &cfg->spenr_thresh);
    ysp_cfg_value_int(section, "spenr_cnt", &cfg->spenr_cnt);
    ysp_cfg_value_float(section, "micenr_thresh", &cfg->micenr_thresh);
    ysp_cfg_value_int(section, "micenr_cnt", &cfg->micenr_cnt);
    const char *s = ysp_cfg_value(section, "mdl_fn");
    if (s)
        cfg->mdl_fn = s;
    s = ysp_cfg_value(section, "aecmdl_fn");
    if (s)
        cfg->aecmdl_fn = s;
    ysp_cfg_value_int(section, "channel", &cfg->channel);
    if (read_list(section, "mic_channel", &cfg->mic_channel, &cfg->nmic) ||
        read_list(section, "sp_channel", &cfg->sp_channel, &cfg->nsp)) {
        ysp_debug("no memory for the channel lists\n");
        return -1;
    }
    ysp_cfg_value_float(section, "theta", &cfg->theta);
    ysp_cfg_value_float(section, "phi", &cfg->phi);
    ysp_cfg_value_int(section, "pframe_fs", &cfg->pframe_fs);
    ysp_cfg_value_int(section, "pframe_fe", &cfg->pframe_fe);
    ysp_cfg_value_float(section, "pframe_alpha", &cfg->pframe_alpha);
    ysp_cfg_value_float(section, "ralpha", &cfg->ralpha);
    cfg->use_erlssingle = read_flag(section, "use_erlssingle", cfg->use_erlssingle);
    cfg->use_firstds = read_flag(section, "use_firstds", cfg->use_firstds);
    cfg->use_maskssl = read_flag(section, "use_maskssl", cfg->use_maskssl);
    cfg->use_maskssl2 = read_flag(section, "use_maskssl2", cfg->use_maskssl2);
    cfg->use_jmmse = read_flag(section, "use_jmmse", cfg->use_jmmse);
    // The embedded sections are read in turn until one fails; its code is then returned before the
    // framing below is copied.
    int ret = read_section(section, "bankfeat", &cfg->bankfeat, ysp_bankfeat_cfg_update_local);
    if (!ret)
        ret = read_section(section, "echo_rls", &cfg->echo_rls, ysp_rls_cfg_update_local);
    if (!ret)
        ret = read_section(section, "jmmse", &cfg->jmmse, ysp_jmmse_cfg_update_local);
    if (!ret)
        ret = read_section(section, "maskssl", &cfg->maskssl, ysp_maskssl_cfg_update_local);
    if (!ret)
        ret = read_section(section, "maskssl2", &cfg->maskssl2, ysp_maskssl2_cfg_update_local);
    if (ret)
        return ret;
    /* Set whether or not the sections exist: the suppressor's gains and the
     * localisers' bins must follow this framing. */
    cfg->jmmse.step = cfg->wins / 2;
    cfg->maskssl.wins = cfg->wins;
    cfg->maskssl2.wins = cfg->wins;
    return 0;
}

int ysp_gainnet_ssl_cfg_update(ysp_gainnet_ssl_cfg_t *cfg)
{
    if (check_sizes(cfg))
        return -1;
    // Each net is stored in the record before it is tested, so if the second fails, the first is
    // still there for the clean step to release.
    if (!loaded(cfg->ns_cfg = ysp_gainnet7_cfg_new_bin2(cfg->mdl_fn), cfg->mdl_fn) ||
        !loaded(cfg->aec_cfg = ysp_gainnet2_cfg_new_bin2(cfg->aecmdl_fn), cfg->aecmdl_fn))
        return -1;
    return update_rest(cfg, nullptr);
}

int ysp_gainnet_ssl_cfg_update2(ysp_gainnet_ssl_cfg_t *cfg, ysp_source_loader_t *loader)
{
    // Set ahead of the first possible return, so that a clean after any failure picks the deleters
    // matching the pack loaders.
    cfg->from_pack = 1;
    if (check_sizes(cfg))
        return -1;
    // This step relies on the loader's hook being the open pack that holds the models.
    auto *pack = (ysp_rbin2_t *)loader->hook;
    if (!loaded(cfg->ns_cfg = from_pack(pack, cfg->mdl_fn, ysp_gainnet7_cfg_new_bin3), cfg->mdl_fn) ||
        !loaded(cfg->aec_cfg = from_pack(pack, cfg->aecmdl_fn, ysp_gainnet2_cfg_new_bin3), cfg->aecmdl_fn))
        return -1;
    return update_rest(cfg, loader);
}

// The owner allocates the record from the size given here and keeps it at main_cfg->cfg. The
// lambdas capture nothing, so they convert to plain function pointers.
ysp_gainnet_ssl_cfg_t *ysp_gainnet_ssl_cfg_new(const char *path)
{
    ysp_main_cfg_t *main_cfg = ysp_main_cfg_new(
        (int)sizeof(ysp_gainnet_ssl_cfg_t),
        [](void *c) { return ysp_gainnet_ssl_cfg_init((ysp_gainnet_ssl_cfg_t *)c); },
        [](void *c) { return ysp_gainnet_ssl_cfg_clean((ysp_gainnet_ssl_cfg_t *)c); },
        [](void *c, ysp_local_cfg_t *s) {
            return ysp_gainnet_ssl_cfg_update_local((ysp_gainnet_ssl_cfg_t *)c, s);
        },
        [](void *c) { return ysp_gainnet_ssl_cfg_update((ysp_gainnet_ssl_cfg_t *)c); }, path);
    if (!main_cfg)
        return nullptr;
    auto *cfg = (ysp_gainnet_ssl_cfg_t *)main_cfg->cfg;
    // Stored only once the owner is complete, because init zero-fills the record and would wipe
    // it. Deletion finds the owner through this pointer.
    cfg->main_cfg = main_cfg;
    return cfg;
}

// Takes a record from ysp_gainnet_ssl_cfg_new; one built from a pack has its owner in mbin_cfg and
// needs the other deleter.
int ysp_gainnet_ssl_cfg_delete(ysp_gainnet_ssl_cfg_t *cfg)
{
    if (!cfg)
        return 0;
    return ysp_main_cfg_delete(cfg->main_cfg);
}

// Same scheme as the text loader, except that the update callback also receives the source loader
// through which nested items are found.
ysp_gainnet_ssl_cfg_t *ysp_gainnet_ssl_cfg_new_bin(const char *path)
{
    ysp_mbin_cfg_t *mbin_cfg =
        ysp_mbin_cfg_new((int)sizeof(ysp_gainnet_ssl_cfg_t),
                         [](void *c) { return ysp_gainnet_ssl_cfg_init((ysp_gainnet_ssl_cfg_t *)c); },
                         [](void *c) { return ysp_gainnet_ssl_cfg_clean((ysp_gainnet_ssl_cfg_t *)c); },
                         [](void *c, ysp_local_cfg_t *s) {
                             return ysp_gainnet_ssl_cfg_update_local((ysp_gainnet_ssl_cfg_t *)c, s);
                         },
                         [](void *c, ysp_source_loader_t *l) {
                             return ysp_gainnet_ssl_cfg_update2((ysp_gainnet_ssl_cfg_t *)c, l);
                         },
                         path, "./cfg", nullptr);
    if (!mbin_cfg)
        return nullptr;
    auto *cfg = (ysp_gainnet_ssl_cfg_t *)mbin_cfg->cfg;
    cfg->mbin_cfg = mbin_cfg;
    return cfg;
}

// Counterpart of ysp_gainnet_ssl_cfg_new_bin, releasing the record through its pack owner.
int ysp_gainnet_ssl_cfg_delete_bin(ysp_gainnet_ssl_cfg_t *cfg)
{
    if (!cfg)
        return 0;
    return ysp_mbin_cfg_delete(cfg->mbin_cfg);
}
