// The engines' configuration loaders: the text as a configuration file of
// its own, and as the "./cfg" item of a pack that also holds model packs,
// through every registered loader. The first loader is the engines' shared
// reading (switches, level tables, rows, Hz-to-bin limits, channel checks,
// a model from the pack); each engine adds its own _cfg_new/_cfg_new_bin.
#include <string.h>

#include "fuzz/harness.h"
#include "tests/support/engine_models.h"
#include "tests/support/pack_writer.h"
#include "ysp/core/main_cfg.h"
#include "ysp/engines/engine_kit.h"
#include "ysp/engines/gainnet_bf4_cfg.h"
#include "ysp/engines/gainnet_bf6_cfg.h"
#include "ysp/engines/vboxebf3_cfg.h"
#include "ysp/engines/vboxebf6_cfg.h"
#include "ysp/engines/vboxebf4_cfg.h"
#include "ysp/engines/gainnet_bf3_cfg.h"
#include "ysp/nnet/gainnet5_cfg.h"

namespace engine_cfg_fuzz {

namespace {

// The record the shared loader fills through the kit_ callbacks. It owns mic_channel, the level
// lists, rows and model, which kit_clean releases; mdl_fn is not freed there. level_count is
// indexed by a list's group, not by the list, so lists of one group share a count and a group must
// be 0 to 2.
struct Kit {
    int wins, rate, channel, nmic, use_cnon;
    int *mic_channel;
    float clip_s, clip_e;
    int bin_s, bin_e;
    float *level[YSP_ENGINE_LEVEL_LISTS];
    int level_count[3];
    float *rows;
    int nrows;
    const char *mdl_fn;
    ysp_gainnet5_cfg_t *model;
};

// Sets only the defaults that are not zero. The pointers and counts must already be zero when the
// record arrives, because kit_clean frees whatever the pointers hold.
int kit_init(void *p)
{
    Kit *k = (Kit *)p;
    k->wins = 512;
    k->rate = 16000;
    k->channel = 8;
    k->clip_s = 150;
    k->clip_e = 7000;
    return 0;
}

// Works on a partly filled record too: free accepts null, and the model, which only kit_update2
// sets, is tested first.
int kit_clean(void *p)
{
    Kit *k = (Kit *)p;
    free(k->mic_channel);
    for (float *l : k->level) free(l);
    free(k->rows);
    if (k->model) ysp_gainnet5_cfg_delete_bin3(k->model);
    return 0;
}

// Reads the keys and stores them; checks that span several fields wait for kit_update. The number
// after a key in the find calls is the length of that key, 11 for "mic_channel", and has to change
// with it.
int kit_local(void *p, ysp_local_cfg_t *s)
{
    Kit *k = (Kit *)p;
    ysp_cfg_value_int(s, "wins", &k->wins);
    ysp_cfg_value_int(s, "rate", &k->rate);
    ysp_cfg_value_int(s, "channel", &k->channel);
    ysp_cfg_value_float(s, "clip_s", &k->clip_s);
    ysp_cfg_value_float(s, "clip_e", &k->clip_e);
    k->use_cnon = ysp_engine_cfg_odd(s, "use_cnon", k->use_cnon);
    k->mdl_fn = ysp_cfg_value(s, "mdl_fn");
    if (ysp_array_t *a = ysp_local_cfg_find_array(s, "mic_channel", 11)) {
        float *v = ysp_cfg_array_floats(a);
        // The extra element keeps the size above zero: calloc may return null for zero bytes, and
        // an empty list would then look like a failed allocation.
        int *c = (int *)calloc((size_t)a->count + 1, sizeof(int));
        if (!v || !c) {
            free(v);
            free(c);
            return -1;
        }
        // Converting NaN or a float beyond the range of int is undefined, so those become -1: 2.7
        // gives 2, while 3e9 and NaN give -1. NaN fails both comparisons. kit_update passes the
        // result to the channel check.
        for (int i = 0; i < a->count; ++i) c[i] = v[i] > -1e9f && v[i] < 1e9f ? (int)v[i] : -1;
        free(v);
        // The old list is released only after the new one is complete, so a second reading into
        // the same record does not leak and a failed one leaves the old list in place.
        free(k->mic_channel);
        k->mic_channel = c;
        k->nmic = a->count;
    }
    ysp_local_cfg_t *lists = ysp_local_cfg_find_lc(s, "maskssl2", 8);
    // Without a "maskssl2" section the loop does not run, and the lists are left for
    // ysp_engine_levels_fill in kit_update.
    for (int i = 0; lists && i < YSP_ENGINE_LEVEL_LISTS; ++i) {
        const ysp_engine_level_list_t *d = &ysp_engine_level_lists[i];
        if (ysp_engine_levels_read(lists, d, &k->level[i], &k->level_count[d->group]) != 0) return -1;
    }
    if (ysp_local_cfg_t *t = ysp_local_cfg_find_lc(s, "theta_range_jenvelope", 21)) {
        free(k->rows);
        if (ysp_engine_cfg_rows(t, 6, &k->rows, &k->nrows) != 0) return -1;
    }
    return 0;
}

// Runs after the values are read, and the order matters: framing, rate and channels are checked
// before anything is derived from them. Any failure returns -1.
int kit_update(void *p)
{
    Kit *k = (Kit *)p;
    if (k->rate < 1 || k->wins < 4 || k->wins > 8192) return -1;
    if (ysp_engine_check_counts(k->nmic, 0) != 0) return -1;
    if (ysp_engine_check_channels("mic_channel", k->mic_channel, k->nmic, k->channel) != 0) return -1;
    for (int i = 0; i < YSP_ENGINE_LEVEL_LISTS; ++i) {
        const ysp_engine_level_list_t *d = &ysp_engine_level_lists[i];
        if (ysp_engine_levels_fill(d, &k->level[i], &k->level_count[d->group]) != 0) return -1;
    }
    // With the defaults a bin is 16000 / 512 = 31.25 Hz wide, so 150 Hz lies at 4.8 and 7000 Hz at
    // 224. The range is then fitted to the wins / 2 + 1 = 257 bins of a real spectrum.
    k->bin_s = ysp_engine_bin_first(ysp_engine_hz_pos(k->clip_s, k->wins, k->rate));
    k->bin_e = ysp_engine_bin_last(ysp_engine_hz_pos(k->clip_e, k->wins, k->rate), k->wins);
    ysp_engine_bin_range(&k->bin_s, &k->bin_e, k->wins / 2 + 1);
    // The result is dropped; the call is here to exercise the search. List 3 is paired with the
    // AGC group's count, so it has to belong to that group.
    ysp_engine_level_nearest(k->level[3], k->level_count[YSP_ENGINE_AGC_GROUP], 50000);
    return 0;
}

// The pack form of kit_update: the loader lets mdl_fn be resolved to a model, which a text file's
// kit_update never does. Without mdl_fn no model is needed. The model is stored before the other
// checks, so kit_clean can release it if they fail.
int kit_update2(void *p, ysp_source_loader_t *loader)
{
    Kit *k = (Kit *)p;
    if (k->mdl_fn && !(k->model = ysp_engine_pack_model(loader, k->mdl_fn, ysp_gainnet5_cfg_new_bin3))) return -1;
    return kit_update(p);
}

// One configuration type behind untyped pointers. A result must go back to the drop function of
// the same route, as text and pack loads may have different deleters.
struct Loader {
    const char *name;
    void *(*from_text)(const char *path);
    void (*drop_text)(void *cfg);
    void *(*from_pack)(const char *path);
    void (*drop_pack)(void *cfg);
};

// Each lambda captures nothing, so it converts to a plain function pointer, and each drop casts
// back to the type its own loader returned. A new engine needs only an entry here, since the
// target walks the whole table.
const Loader kLoaders[] = {
    {"kit",
     [](const char *path) -> void * {
         return ysp_main_cfg_new((int)sizeof(Kit), kit_init, kit_clean, kit_local, kit_update, path);
     },
     [](void *m) { ysp_main_cfg_delete((ysp_main_cfg_t *)m); },
     [](const char *path) -> void * {
         // "./cfg" must match the item name the target gives the input in its pack.
         return ysp_mbin_cfg_new((int)sizeof(Kit), kit_init, kit_clean, kit_local, kit_update2, path, "./cfg",
                                 nullptr);
     },
     [](void *m) { ysp_mbin_cfg_delete((ysp_mbin_cfg_t *)m); }},
    {"vboxebf3", [](const char *path) -> void * { return ysp_vboxebf3_cfg_new(path); },
     [](void *c) { ysp_vboxebf3_cfg_delete((ysp_vboxebf3_cfg_t *)c); },
     [](const char *path) -> void * { return ysp_vboxebf3_cfg_new_bin(path); },
     [](void *c) { ysp_vboxebf3_cfg_delete_bin((ysp_vboxebf3_cfg_t *)c); }},
    {"vboxebf6", [](const char *path) -> void * { return ysp_vboxebf6_cfg_new(path); },
     [](void *c) { ysp_vboxebf6_cfg_delete((ysp_vboxebf6_cfg_t *)c); },
     [](const char *path) -> void * { return ysp_vboxebf6_cfg_new_bin(path); },
     [](void *c) { ysp_vboxebf6_cfg_delete_bin((ysp_vboxebf6_cfg_t *)c); }},
    {"vboxebf4", [](const char *path) -> void * { return ysp_vboxebf4_cfg_new(path); },
     [](void *c) { ysp_vboxebf4_cfg_delete((ysp_vboxebf4_cfg_t *)c); },
     [](const char *path) -> void * { return ysp_vboxebf4_cfg_new_bin(path); },
     [](void *c) { ysp_vboxebf4_cfg_delete_bin((ysp_vboxebf4_cfg_t *)c); }},
    {"gainnet_bf4", [](const char *path) -> void * { return ysp_gainnet_bf4_cfg_new(path); },
     [](void *c) { ysp_gainnet_bf4_cfg_delete((ysp_gainnet_bf4_cfg_t *)c); },
     [](const char *path) -> void * { return ysp_gainnet_bf4_cfg_new_bin(path); },
     [](void *c) { ysp_gainnet_bf4_cfg_delete_bin((ysp_gainnet_bf4_cfg_t *)c); }},
    {"gainnet_bf3", [](const char *path) -> void * { return ysp_gainnet_bf3_cfg_new(path); },
     [](void *c) { ysp_gainnet_bf3_cfg_delete((ysp_gainnet_bf3_cfg_t *)c); },
     [](const char *path) -> void * { return ysp_gainnet_bf3_cfg_new_bin(path); },
     [](void *c) { ysp_gainnet_bf3_cfg_delete_bin((ysp_gainnet_bf3_cfg_t *)c); }},
    {"gainnet_bf6", [](const char *path) -> void * { return ysp_gainnet_bf6_cfg_new(path); },
     [](void *c) { ysp_gainnet_bf6_cfg_delete((ysp_gainnet_bf6_cfg_t *)c); },
     [](const char *path) -> void * { return ysp_gainnet_bf6_cfg_new_bin(path); },
     [](void *c) { ysp_gainnet_bf6_cfg_delete_bin((ysp_gainnet_bf6_cfg_t *)c); }},
};

// Built on the first call and kept, since the model does not depend on the input; the other model
// functions do the same.
const std::string &model_bytes()
{
    static const std::string m = ysptest::model_pack_bytes(
        ysptest::const_model_pack({ysptest::ModelFamily::gainnet5, 4, 2, 3, 0.5f, true, 2, 0.5f}));
    return m;
}

/* The voice engines' denoise, echo and AGC models. */
const std::string &voice_model_bytes(ysptest::ModelFamily family)
{
    static const std::string ns = ysptest::model_pack_bytes(
        ysptest::const_model_pack({ysptest::ModelFamily::gainnet7, 4, 0, 3, 0.5f}));
    static const std::string aec = ysptest::model_pack_bytes(
        ysptest::const_model_pack({ysptest::ModelFamily::gainnet2, 4, 2, 3, 0.5f}));
    static const std::string agc = ysptest::model_pack_bytes(
        ysptest::const_model_pack({ysptest::ModelFamily::gainnet, 4, 0, 3, 0.5f}));
    // Any family other than gainnet7 and gainnet2 gets the AGC model. All three are built on the
    // first call, whichever is asked for.
    return family == ysptest::ModelFamily::gainnet7 ? ns : family == ysptest::ModelFamily::gainnet2 ? aec : agc;
}

/* The small voice engine's gainnet6 model (its gainnet5 is ./mdl.bin). */
const std::string &gainnet6_bytes()
{
    static const std::string m = ysptest::model_pack_bytes(
        ysptest::const_model_pack({ysptest::ModelFamily::gainnet6, 4, 4, 3, 0.5f, true, 3, 0.5f}));
    return m;
}

/* The gain-net engines' models: a denoise net of 83 features (the default
 * band features) and 64 bands, and an AGC net on features and bands. */
const std::string &gainnet7_bytes()
{
    static const std::string m =
        ysptest::model_pack_bytes(ysptest::const_model_pack({ysptest::ModelFamily::gainnet7, 83, 0, 64, 0.5f}));
    return m;
}

// The input width is 83 + 64 = 147, so it has to follow the feature and band counts in
// gainnet7_bytes.
const std::string &agc_bytes()
{
    static const std::string m =
        ysptest::model_pack_bytes(ysptest::const_model_pack({ysptest::ModelFamily::gainnet, 83 + 64, 0, 64, 0.5f}));
    return m;
}

} // namespace

YSP_FUZZ_TARGET(engine_cfg)
{
    if (yspfuzz::names_outside(data, size))
        return 0;
    std::string text((const char *)data, size);
    std::string path = yspfuzz::write_input("engine.cfg", data, size);
    // The item names are what a configuration can refer to, for example mdl_fn=./mdl.bin. The
    // models go into the pack only; no model files are written beside engine.cfg.
    std::string pack = ysptest::pack_bytes(2, {{"./cfg", text},
                                           {"./mdl.bin", model_bytes()},
                                           {"inc.cfg", "wins=320;"},
                                           {"./ns.bin", voice_model_bytes(ysptest::ModelFamily::gainnet7)},
                                           {"./aec.bin", voice_model_bytes(ysptest::ModelFamily::gainnet2)},
                                           {"./agc.bin", voice_model_bytes(ysptest::ModelFamily::gainnet)},
                                           {"./g7.bin", gainnet7_bytes()},
                                           {"./bf3agc.bin", agc_bytes()},
                                           {"./g6.bin", gainnet6_bytes()}});
    std::string pack_path = yspfuzz::write_input("engine.pack", (const uint8_t *)pack.data(), pack.size());
    // Null means the loader refused the input, which is an ordinary outcome. Each configuration is
    // dropped before the next load, so no two are alive at once.
    for (const Loader &l : kLoaders) {
        if (void *c = l.from_text(path.c_str())) l.drop_text(c);
        if (void *c = l.from_pack(pack_path.c_str())) l.drop_pack(c);
    }
    return 0;
}

} // namespace engine_cfg_fuzz
