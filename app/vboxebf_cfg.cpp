/*
 * Builds the voice engine configuration the adapter runs with: defaults first, then the values of
 * a configuration section, then the chosen engine's own file with the section's overrides laid
 * over it. Many numeric settings start at a sentinel meaning "not configured", and an override
 * step leaves the engine's loaded value alone when it meets one. The localiser step also writes
 * back into the adapter's configuration, so after a successful load it shows the switches and
 * direction limit in effect. Templates over the Engine traits let one set of steps serve three
 * engine types whose fields differ slightly.
 */
#include "app/vboxebf_cfg.h"

#include <stdio.h>
#include <stdlib.h>

#include <type_traits>

#include "app/cfg_load.h"
#include "ysp/core/cfg_value.h"
#include "ysp/core/debug.h"
#include "ysp/engines/engine_kit.h"
#include "ysp/ssl/ssl2.h"
#include "ysp/ssl/ssl_sum.h"

int jrn_vboxebf_cfg_init(jrn_vboxebf_cfg_t *cfg)
{
    *cfg = jrn_vboxebf_cfg_t{};
    // Fields not set in this function stay zero or null from the value-initialisation above, so
    // the engine choice and the other plain switches start off.
    cfg->mic_shift = 1.0f;
    cfg->spk_shift = 1.0f;
    cfg->echo_shift = 1.0f;
    cfg->spk_channel = 1;
    // From here -1 stands for "not configured". The override steps compare against exactly these
    // values, so a sentinel changed here must change in its test too.
    cfg->mic_volume = -1.0f;
    cfg->agc_enable = -1;
    cfg->echo_enable = -1;
    cfg->denoise_enable = -1;
    cfg->suppress = -1.0f;
    cfg->agc_level = -1.0f;
    cfg->ans_level = -1;
    cfg->aec_level = -1;
    cfg->ssl_enable = -1;
    cfg->use_ssl = -1;
    cfg->use_maskssl = -1;
    cfg->use_maskssl2 = -1;
    cfg->max_extp = -1;
    cfg->online_tms = -1;
    cfg->theta_step = -1;
    cfg->online_frame_step = -1;
    cfg->specsum_fs = -1;
    cfg->specsum_fe = -1;
    cfg->lf = -1;
    cfg->gbias = -1.0f;
    cfg->agca = -1.0f;
    cfg->bfmu = -1.0f;
    cfg->echo_bfmu = -1.0f;
    // These two, and the three suppress values below, take a far-off sentinel instead, which
    // leaves -1 free as a real setting.
    cfg->spenr_thresh = -100000.0f;
    cfg->sym = -100000.0f;
    cfg->use_fftsbf = -1;
    cfg->use_cnon = -1;
    cfg->use_erlssingle = -1;
    cfg->use_ssl_delay = -1;
    cfg->noise_suppress = 100000.0f;
    cfg->echo_suppress = 100000.0f;
    cfg->echo_suppress_active = 100000.0f;
    // Ordinary defaults again, not sentinels: they hold as they are unless the section names the
    // key.
    cfg->channel = 2;
    cfg->continue_count = 1;
    cfg->theta_range = 5;
    cfg->use_ssl_filter = 1;
    cfg->use_ssl_and_jform = 1;
    return 0;
}

int jrn_vboxebf_cfg_clean(jrn_vboxebf_cfg_t *cfg)
{
    /* Nothing else owns the engine configuration, so it goes whatever
     * use_ahs says. */
    jrn_cfg_delete_loaded(&cfg->vboxebf6_cfg, cfg->use_bin, ysp_vboxebf6_cfg_delete_bin,
                          ysp_vboxebf6_cfg_delete);
    // use_bin selects the deleter that matches the loader used, so it must keep its value from
    // load to clean.
    jrn_cfg_delete_loaded(&cfg->vboxebf4_cfg, cfg->use_bin, ysp_vboxebf4_cfg_delete_bin,
                          ysp_vboxebf4_cfg_delete);
    jrn_cfg_delete_loaded(&cfg->vboxebf3_cfg, cfg->use_bin, ysp_vboxebf3_cfg_delete_bin,
                          ysp_vboxebf3_cfg_delete);
    // The null pointer and zero count leave the list empty, so a second clean frees nothing twice.
    free(cfg->skip_channels);
    cfg->skip_channels = nullptr;
    cfg->n_skip_channels = 0;
    return 0;
}

// These three macros use the field's name as the key as well, so renaming a field renames its key
// in the configuration. They expect locals called cfg and section, and VBOXEBF_INT also ret.
#define VBOXEBF_SWITCH(key) cfg->key = ysp_cfg_value_switch(section, #key, cfg->key)
// Failures gather in ret instead of returning at once, so one load reports all the bad integers.
// Switches and floats add nothing to ret.
#define VBOXEBF_INT(key) ret |= jrn_cfg_value_int(section, #key, &cfg->key)
#define VBOXEBF_FLOAT(key) ysp_cfg_value_float(section, #key, &cfg->key)

int jrn_vboxebf_cfg_update_local(jrn_vboxebf_cfg_t *cfg, ysp_local_cfg_t *section)
{
    int ret = 0;
    ysp_cfg_value_string(section, "cfg_fn", &cfg->cfg_fn);
    // The precision limits the print to the string's length, and the empty literal stands in for a
    // null pointer, which %s must not be given.
    printf("jform cfg==>[%.*s]\n", cfg->cfg_fn.len, cfg->cfg_fn.data ? cfg->cfg_fn.data : "");
    fflush(stdout);
    VBOXEBF_SWITCH(use_bin);
    VBOXEBF_SWITCH(use_vboxebf3);
    VBOXEBF_SWITCH(use_vboxebf4);
    VBOXEBF_SWITCH(use_vboxebf6);
    VBOXEBF_SWITCH(use_ahs);
    ysp_cfg_value_string(section, "cache_fn", &cfg->cache_fn);
    VBOXEBF_SWITCH(use_log_wav);
    VBOXEBF_SWITCH(use_cache_mode);
    VBOXEBF_SWITCH(use_manual);
    VBOXEBF_FLOAT(mic_shift);
    VBOXEBF_FLOAT(spk_shift);
    VBOXEBF_FLOAT(echo_shift);
    VBOXEBF_INT(spk_channel);
    VBOXEBF_FLOAT(mic_volume);
    VBOXEBF_INT(agc_enable);
    VBOXEBF_INT(echo_enable);
    VBOXEBF_INT(denoise_enable);
    VBOXEBF_FLOAT(suppress);
    VBOXEBF_INT(ans_level);
    VBOXEBF_INT(aec_level);
    VBOXEBF_INT(ssl_enable);
    // The localiser switches are read as integers because they have three states: off, on, and -1
    // for the engine's own choice.
    VBOXEBF_INT(use_ssl);
    VBOXEBF_INT(use_maskssl);
    VBOXEBF_INT(use_maskssl2);
    VBOXEBF_INT(max_extp);
    VBOXEBF_INT(online_tms);
    VBOXEBF_INT(theta_step);
    VBOXEBF_INT(online_frame_step);
    VBOXEBF_INT(specsum_fs);
    VBOXEBF_INT(specsum_fe);
    VBOXEBF_INT(lf);
    VBOXEBF_FLOAT(gbias);
    VBOXEBF_FLOAT(agca);
    VBOXEBF_FLOAT(bfmu);
    VBOXEBF_FLOAT(echo_bfmu);
    VBOXEBF_FLOAT(spenr_thresh);
    VBOXEBF_FLOAT(sym);
    VBOXEBF_INT(use_fftsbf);
    VBOXEBF_INT(use_cnon);
    VBOXEBF_INT(use_erlssingle);
    VBOXEBF_INT(use_ssl_delay);
    VBOXEBF_FLOAT(noise_suppress);
    VBOXEBF_FLOAT(echo_suppress);
    VBOXEBF_FLOAT(echo_suppress_active);
    ysp_cfg_value_string(section, "theta_fn", &cfg->theta_fn);
    VBOXEBF_INT(channel);
    VBOXEBF_INT(continue_count);
    VBOXEBF_INT(theta_range);
    VBOXEBF_FLOAT(energy_sum);
    VBOXEBF_FLOAT(zero_sum);
    VBOXEBF_SWITCH(use_ssl_filter);
    VBOXEBF_SWITCH(use_ssl_and_jform);
    VBOXEBF_SWITCH(use_thread);
    VBOXEBF_FLOAT(agc_level);
    /* The dump shows the file's own values, before any override. */
    jrn_vboxebf_cfg_printf(cfg);
    // Has to follow the reading of use_manual, which it takes as an argument.
    ret |= jrn_cfg_skip_channels(section, cfg->use_manual, &cfg->skip_channels, &cfg->n_skip_channels);
    /* An integer no int holds fails the load, each named above. */
    return ret ? -1 : 0;
}

// Prints the fields as they stand. When called while the section is being read, a -1 or a value of
// 100000 in size usually means the setting was left out, not that the engine will run with it.
void jrn_vboxebf_cfg_printf(const jrn_vboxebf_cfg_t *cfg)
{
    const auto d = [](const char *name, int v) { printf("%-21s=%d\n", name, v); };
    const auto f = [](const char *name, float v) { printf("%-21s=%f\n", name, v); };
    printf("SDK cfg set:\n");
    d("use_vboxebf3", cfg->use_vboxebf3);
    d("use_vboxebf4", cfg->use_vboxebf4);
    d("use_vboxebf6", cfg->use_vboxebf6);
    d("use_ahs", cfg->use_ahs);
    d("spk_channel", cfg->spk_channel);
    f("mic_shift", cfg->mic_shift);
    f("spk_shift", cfg->spk_shift);
    f("echo_shift", cfg->echo_shift);
    d("max_extp", cfg->max_extp);
    d("online_tms", cfg->online_tms);
    d("theta_range", cfg->theta_range);
    d("continue_count", cfg->continue_count);
    f("energy_sum", cfg->energy_sum);
    f("zero_sum", cfg->zero_sum);
    f("gbias", cfg->gbias);
    f("agca", cfg->agca);
    d("use_ssl", cfg->use_ssl);
    d("use_maskssl", cfg->use_maskssl);
    d("use_maskssl2", cfg->use_maskssl2);
    d("theta_step", cfg->theta_step);
    d("online_frame_step", cfg->online_frame_step);
    d("specsum_fs", cfg->specsum_fs);
    d("specsum_fe", cfg->specsum_fe);
    d("lf", cfg->lf);
    d("use_ssl_filter", cfg->use_ssl_filter);
    d("use_fftsbf", cfg->use_fftsbf);
    f("bfmu", cfg->bfmu);
    f("echo_bfmu", cfg->echo_bfmu);
    f("spenr_thresh", cfg->spenr_thresh);
    f("noise_suppress", cfg->noise_suppress);
    f("echo_suppress", cfg->echo_suppress);
    f("echo_suppress_active", cfg->echo_suppress_active);
    d("use_cnon", cfg->use_cnon);
    f("sym", cfg->sym);
    f("mic_volume", cfg->mic_volume);
    /* Its integer part, saturated: a plain cast past the int range is undefined. */
    d("agc_level", ysp_engine_trunc(cfg->agc_level));
    d("ans_level", cfg->ans_level);
    d("aec_level", cfg->aec_level);
    d("agc_enable", cfg->agc_enable);
    d("echo_enable", cfg->echo_enable);
    d("denoise_enable", cfg->denoise_enable);
    f("suppress", cfg->suppress);
    d("use_erlssingle", cfg->use_erlssingle);
    d("use_ssl_delay", cfg->use_ssl_delay);
    printf("---------------end-----------------\n");
    fflush(stdout);
}

namespace {

/* What the adapter knows of each voice engine's configuration. */
template <class E> struct Engine;

// The two flags steer if constexpr, so code naming a field this engine's type lacks is dropped at
// compile time.
template <> struct Engine<ysp_vboxebf3_cfg_t> {
    static constexpr bool has_ssl2 = false;
    static constexpr bool has_erlssingle = true;
    static ysp_vboxebf3_cfg_t *load(const char *fn, bool bin)
    {
        return bin ? ysp_vboxebf3_cfg_new_bin(fn) : ysp_vboxebf3_cfg_new(fn);
    }
    // Calls each only for the blocks the engine has switched on; a disabled block keeps its loaded
    // values.
    template <class F> static void jmmse(ysp_vboxebf3_cfg_t *e, F &&each)
    {
        if (e->use_jmmse)
            each(&e->jmmse);
        if (e->use_jmmse2)
            each(&e->jmmse2);
    }
};

// Same shape as the engine above but with up to five jmmse blocks, each behind its own switch, so
// one override can land in several places.
template <> struct Engine<ysp_vboxebf6_cfg_t> {
    static constexpr bool has_ssl2 = false;
    static constexpr bool has_erlssingle = true;
    static ysp_vboxebf6_cfg_t *load(const char *fn, bool bin)
    {
        return bin ? ysp_vboxebf6_cfg_new_bin(fn) : ysp_vboxebf6_cfg_new(fn);
    }
    template <class F> static void jmmse(ysp_vboxebf6_cfg_t *e, F &&each)
    {
        if (e->use_jmmse)
            each(&e->jmmse);
        if (e->use_jmmse2)
            each(&e->jmmse2);
        if (e->use_jmmse3)
            each(&e->jmmse3);
        if (e->use_jmmse4)
            each(&e->jmmse4);
        if (e->use_jmmse5)
            each(&e->jmmse5);
    }
};

// The one engine with an ssl2 localiser. It has a single jmmse block and takes no use_erlssingle
// override.
template <> struct Engine<ysp_vboxebf4_cfg_t> {
    static constexpr bool has_ssl2 = true;
    static constexpr bool has_erlssingle = false;
    static ysp_vboxebf4_cfg_t *load(const char *fn, bool bin)
    {
        return bin ? ysp_vboxebf4_cfg_new_bin(fn) : ysp_vboxebf4_cfg_new(fn);
    }
    template <class F> static void jmmse(ysp_vboxebf4_cfg_t *e, F &&each)
    {
        if (e->use_jmmse)
            each(&e->jmmse);
    }
};

/* The pack holder's loader when the engine came from a pack, else null. */
template <class E> ysp_source_loader_t *pack_loader(E *e)
{
    return e->mbin_cfg ? &e->mbin_cfg->loader : nullptr;
}

/* A localiser's derived fields, for one switched on after the engine
 * configuration was loaded: the engine derives them only for localisers it
 * had on. */
template <class L, int (*Update)(L *), int (*Update2)(L *, ysp_source_loader_t *)>
int refresh(L *l, ysp_source_loader_t *loader)
{
    return loader ? Update2(l, loader) : Update(l);
}

// The overloads let localiser_switch pick the right update functions from the pointer's type
// alone. A non-zero result counts as failure.
int refresh_localiser(ysp_maskssl_cfg_t *l, ysp_source_loader_t *loader)
{
    return refresh<ysp_maskssl_cfg_t, ysp_maskssl_cfg_update, ysp_maskssl_cfg_update2>(l, loader);
}
int refresh_localiser(ysp_maskssl2_cfg_t *l, ysp_source_loader_t *loader)
{
    return refresh<ysp_maskssl2_cfg_t, ysp_maskssl2_cfg_update, ysp_maskssl2_cfg_update2>(l, loader);
}
// Here the loader is ignored: this localiser is derived the same way with or without a pack.
int refresh_localiser(ysp_ssl2_cfg_t *l, ysp_source_loader_t *)
{
    return ysp_ssl2_cfg_update(l);
}

/* Step 3 for one switch: -1 copies the engine's switch back, anything else
 * sets it to its lowest bit. Returns the engine's switch afterwards, or -1
 * when switching on failed to derive the localiser. */
template <class L>
int localiser_switch(int *adapter, unsigned int engine_on, const char *name, L *l,
                     ysp_source_loader_t *loader, unsigned int *now)
{
    // Writing the engine's switch back replaces the -1, so later readers of the adapter's
    // configuration see the real state.
    if (*adapter == -1) {
        *adapter = (int)engine_on;
        *now = engine_on;
        return (int)engine_on;
    }
    *now = (unsigned int)*adapter & 1u;
    ysp_debug("%s=%d\n", name, (int)*now);
    // Only a change from off to on needs deriving. With the setting 1 and the engine's switch 0
    // the localiser is refreshed; with both 1 the engine has already done it. A setting of 2 has
    // lowest bit 0 and so means off.
    if (*now && !engine_on && refresh_localiser(l, loader)) {
        ysp_debug("%s: the localiser configuration does not update\n", name);
        return -1;
    }
    return (int)*now;
}

/* Step 4 for one enabled localiser. Frame counts use the engine's rate and
 * wins, bins the localiser's own. */
template <class L> void localiser_overrides(jrn_vboxebf_cfg_t *a, L *l, int rate, int wins)
{
    // When unset, the limit comes from the first enabled localiser to get here and is then imposed
    // on the later ones. If ssl2 has 3 and maskssl has 2, the adapter takes 3 and maskssl is
    // changed to 3.
    if (a->max_extp == -1)
        a->max_extp = l->max_extp;
    else
        l->max_extp = a->max_extp;
    if (a->online_tms != -1) {
        // Milliseconds become samples, then steps of half a window, rounded down: 500 ms at rate
        // 16000 with wins 512 is 8000 / 256 = 31.25, so 31 frames. wins must be at least 2, or the
        // divisor is zero.
        const int frames =
            ysp_ssl_floor_int((double)a->online_tms * 0.001 * (double)rate / (double)(wins / 2));
        // Only this type is given the milliseconds as well; the other localisers get just the
        // frame count.
        if constexpr (std::is_same_v<L, ysp_maskssl_cfg_t>)
            l->online_tms = a->online_tms;
        l->online_frame = frames;
    }
    if (a->theta_step != -1)
        l->theta_step = a->theta_step;
    if constexpr (std::is_same_v<L, ysp_maskssl2_cfg_t>)
        if (a->online_frame_step != -1)
            l->online_frame_step = a->online_frame_step;
    if (a->specsum_fs != -1) {
        // Frequency to bin, rounded down: 300 at rate 16000 with wins 512 gives 9.6, so bin 9. The
        // floor of 1 keeps bin 0, the constant component, out of the sum.
        const int ns = ysp_ssl_floor_int((double)a->specsum_fs / (double)l->rate * (double)l->wins);
        l->specsum_ns = ns < 1 ? 1 : ns;
    }
    if (a->specsum_fe != -1) {
        // The upper bin stays below half the window: with the same rate and wins, 3400 gives 108,
        // while 8000 gives 256 and is cut to 255.
        const int ne = ysp_ssl_floor_int((double)a->specsum_fe / (double)l->rate * (double)l->wins);
        l->specsum_ne = ne >= l->wins / 2 ? l->wins / 2 - 1 : ne;
    }
    if constexpr (std::is_same_v<L, ysp_ssl2_cfg_t>)
        if (a->lf != -1)
            l->lf = a->lf;
}

// Settles all the switches first and applies overrides afterwards, since the overrides go only to
// localisers that end up on. The first one that fails to derive stops the load.
template <class E> int localisers(jrn_vboxebf_cfg_t *a, E *e)
{
    ysp_source_loader_t *loader = pack_loader(e);
    unsigned int on = 0;
    bool any = false;
    if constexpr (Engine<E>::has_ssl2) {
        const int r = localiser_switch(&a->use_ssl, e->use_ssl, "ssl", &e->ssl2, loader, &on);
        if (r < 0)
            return -1;
        e->use_ssl = on;
        any |= on != 0;
    }
    int r = localiser_switch(&a->use_maskssl, e->use_maskssl, "maskssl", &e->maskssl, loader, &on);
    if (r < 0)
        return -1;
    e->use_maskssl = on;
    any |= on != 0;
    r = localiser_switch(&a->use_maskssl2, e->use_maskssl2, "maskssl2", &e->maskssl2, loader, &on);
    if (r < 0)
        return -1;
    e->use_maskssl2 = on;
    any |= on != 0;
    // With no localiser on, the direction limit becomes 1 whatever was configured, and no
    // localiser field is touched.
    if (!any) {
        a->max_extp = 1;
        return 0;
    }
    // This order decides which localiser supplies an unset max_extp: ssl2, then maskssl, then
    // maskssl2.
    if constexpr (Engine<E>::has_ssl2)
        if (e->use_ssl)
            localiser_overrides(a, &e->ssl2, e->rate, e->wins);
    if (e->use_maskssl)
        localiser_overrides(a, &e->maskssl, e->rate, e->wins);
    if (e->use_maskssl2)
        localiser_overrides(a, &e->maskssl2, e->rate, e->wins);
    return 0;
}

// Writes the configured suppression and gain values into each enabled jmmse block. Exact float
// comparison works because the sentinels are whole numbers that a float holds exactly.
template <class E> void set_agcanc(jrn_vboxebf_cfg_t *a, E *e)
{
    Engine<E>::jmmse(e, [a](ysp_jmmse_cfg_t *j) {
        if (a->noise_suppress != 100000.0f)
            j->noise_suppress = a->noise_suppress;
        if (a->echo_suppress != 100000.0f)
            j->echo_suppress = a->echo_suppress;
        if (a->echo_suppress_active != 100000.0f)
            j->echo_suppress_active = a->echo_suppress_active;
        // The level needs the block's own use_agc as well; this override never switches it on.
        if (a->agc_level != -1.0f && j->use_agc)
            j->agc_level = a->agc_level;
    });
}

// Copies the configured tuning values over the loaded ones. A section that spells out the
// sentinel, such as gbias = -1, has the same effect as leaving the key out.
template <class E> void engine_overrides(jrn_vboxebf_cfg_t *a, E *e)
{
    if (a->gbias != -1.0f)
        e->gbias = a->gbias;
    if (a->agca != -1.0f)
        e->agc_a = a->agca;
    if (a->bfmu != -1.0f)
        e->bfmu = a->bfmu;
    if (a->echo_bfmu != -1.0f)
        e->echo_bfmu = a->echo_bfmu;
    if (a->spenr_thresh != -100000.0f)
        e->spenr_thresh = a->spenr_thresh;
    if (a->sym != -100000.0f)
        e->sym = a->sym;
    // Only the lowest bit counts in these switches, so 1 and 3 turn one on and 2 turns it off.
    if (a->use_fftsbf != -1)
        e->use_fftsbf = (unsigned int)a->use_fftsbf & 1u;
    if (a->use_cnon != -1)
        e->use_cnon = (unsigned int)a->use_cnon & 1u;
    if constexpr (Engine<E>::has_erlssingle)
        if (a->use_erlssingle != -1)
            e->use_erlssingle = (unsigned int)a->use_erlssingle & 1u;
    if (a->use_ssl_delay != -1)
        e->use_ssl_delay = (unsigned int)a->use_ssl_delay & 1u;
}

// Loads into the slot before anything can fail further on, so a configuration whose localisers do
// not derive is still held by cfg, where jrn_vboxebf_cfg_clean finds and deletes it.
template <class E> int load_and_override(jrn_vboxebf_cfg_t *a, E **slot)
{
    *slot = Engine<E>::load(a->cfg_fn.data, a->use_bin);
    if (!*slot)
        return -1;
    // The only override step that can fail, so it runs before the plain copies.
    if (localisers(a, *slot))
        return -1;
    set_agcanc(a, *slot);
    engine_overrides(a, *slot);
    return 0;
}

} // namespace

// Applies the suppression and gain values again to whichever engine configuration is loaded, for
// use after those fields change; before a load it does nothing. Setting a field back to its
// sentinel does not bring back the file's value, which an earlier call has overwritten.
int jrn_vboxebf_cfg_set_agcanc(jrn_vboxebf_cfg_t *cfg)
{
    if (cfg->vboxebf6_cfg)
        set_agcanc(cfg, cfg->vboxebf6_cfg);
    if (cfg->vboxebf4_cfg)
        set_agcanc(cfg, cfg->vboxebf4_cfg);
    if (cfg->vboxebf3_cfg)
        set_agcanc(cfg, cfg->vboxebf3_cfg);
    return 0;
}

// Loads exactly one engine. If several are switched on, vboxebf6 wins over vboxebf4, and vboxebf4
// over vboxebf3; the others' slots stay as they were.
int jrn_vboxebf_cfg_update(jrn_vboxebf_cfg_t *cfg)
{
    // The file name is needed by all three loaders, so it is checked before the engine choice.
    if (cfg->cfg_fn.len <= 0 || !cfg->cfg_fn.data) {
        ysp_debug("cfg_fn is empty\n");
        return -1;
    }
    if (cfg->use_vboxebf6)
        return load_and_override(cfg, &cfg->vboxebf6_cfg);
    if (cfg->use_vboxebf4)
        return load_and_override(cfg, &cfg->vboxebf4_cfg);
    if (cfg->use_vboxebf3)
        return load_and_override(cfg, &cfg->vboxebf3_cfg);
    ysp_debug("no voice engine chosen\n");
    return -1;
}

// The shared loader gets this type's four steps as template arguments, so their signatures must
// stay as the loader expects.
jrn_vboxebf_cfg_t *jrn_vboxebf_cfg_new(const char *path)
{
    return jrn_cfg_new<jrn_vboxebf_cfg_t, jrn_vboxebf_cfg_init, jrn_vboxebf_cfg_clean,
                       jrn_vboxebf_cfg_update_local, jrn_vboxebf_cfg_update>(path);
}

// Accepts null. The deletion goes through main_cfg, not a direct free, so cfg must still hold the
// main_cfg it was given and must not be used afterwards.
int jrn_vboxebf_cfg_delete(jrn_vboxebf_cfg_t *cfg)
{
    if (cfg)
        ysp_main_cfg_delete(cfg->main_cfg);
    return 0;
}
