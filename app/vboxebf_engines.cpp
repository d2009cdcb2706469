/*
 * Puts engine APIs with different engine types behind one table of function pointers that take
 * void *. A row's first entry builds an engine from its own slot of the configuration, and the
 * row's other entries take that pointer as their first argument. The cast back is unchecked, so an
 * engine must stay with the row that made it. Operations an engine lacks are null and need a test
 * before the call.
 */
#include <type_traits>

#include "app/vboxebf.h"
#include "ysp/engines/vboxebf3.h"
#include "ysp/engines/vboxebf4.h"
#include "ysp/engines/vboxebf6.h"

/* The voice engines behind the adapter's seam: each operation casts the
 * untyped engine back to its kind. */

namespace {

// Takes the engine type from a function pointer's first parameter. The primary template has no
// body, so a function whose first parameter is not a pointer fails to compile.
template <class F> struct EngineOf;
template <class R, class E, class... A> struct EngineOf<R (*)(E *, A...)> {
    using type = E;
};

// Wraps F in the slot's signature: call<ysp_vboxebf3_set_micvolume, void, float> is a void (void
// *, float). Arguments convert to F's own parameter types at the call.
template <auto F, class R, class... A> R call(void *e, A... a)
{
    using E = typename EngineOf<decltype(F)>::type;
    if constexpr (std::is_void_v<R>)
        F((E *)e, a...);
    else
        return (R)F((E *)e, a...);
}

// Entries are positional: their order must match the members of jrn_vboxebf_engine_ops_t, and the
// rows must follow the kind numbers. The table is not const, so a row can be replaced in place.
jrn_vboxebf_engine_ops_t tables[JRN_VBOXEBF_KINDS] = {
    {
        "vboxebf3",
        [](jrn_vboxebf_cfg_t *cfg) -> void * { return ysp_vboxebf3_new(cfg->vboxebf3_cfg); },
        call<ysp_vboxebf3_delete, void>,
        call<ysp_vboxebf3_start, void>,
        call<ysp_vboxebf3_feed, int, short *, int, int>,
        call<ysp_vboxebf3_set_notify, void, void *, jrn_vboxebf_pcm_f>,
        call<ysp_vboxebf3_set_ssl_notify, void, void *, jrn_vboxebf_ssl_f>,
        call<ysp_vboxebf3_set_eng_notify, void, void *, jrn_vboxebf_eng_f>,
        call<ysp_vboxebf3_set_micvolume, void, float>,
        call<ysp_vboxebf3_set_agcenable, void, int>,
        call<ysp_vboxebf3_set_echoenable, void, int>,
        call<ysp_vboxebf3_set_denoiseenable, void, int>,
        call<ysp_vboxebf3_set_denoisesuppress, void, float>,
        call<ysp_vboxebf3_set_agclevel, void, int>,
        call<ysp_vboxebf3_set_denoiselevel, void, int>,
        call<ysp_vboxebf3_set_echolevel, void, int>,
        call<ysp_vboxebf3_set_sslenable, void, int>,
        call<ysp_vboxebf3_ssl_delay_new, int>,
    },
    {
        "vboxebf4",
        [](jrn_vboxebf_cfg_t *cfg) -> void * { return ysp_vboxebf4_new(cfg->vboxebf4_cfg); },
        call<ysp_vboxebf4_delete, void>,
        call<ysp_vboxebf4_start, void>,
        call<ysp_vboxebf4_feed, int, short *, int, int>,
        call<ysp_vboxebf4_set_notify, void, void *, jrn_vboxebf_pcm_f>,
        call<ysp_vboxebf4_set_ssl_notify, void, void *, jrn_vboxebf_ssl_f>,
        call<ysp_vboxebf4_set_eng_notify, void, void *, jrn_vboxebf_eng_f>,
        call<ysp_vboxebf4_set_micvolume, void, float>,
        call<ysp_vboxebf4_set_agcenable, void, int>,
        call<ysp_vboxebf4_set_echoenable, void, int>,
        call<ysp_vboxebf4_set_denoiseenable, void, int>,
        nullptr, /* the small engine has no suppression or level tables */
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        call<ysp_vboxebf4_ssl_delay_new, int>,
    },
    {
        "vboxebf6",
        [](jrn_vboxebf_cfg_t *cfg) -> void * { return ysp_vboxebf6_new(cfg->vboxebf6_cfg); },
        call<ysp_vboxebf6_delete, void>,
        call<ysp_vboxebf6_start, void>,
        call<ysp_vboxebf6_feed, int, short *, int, int>,
        call<ysp_vboxebf6_set_notify, void, void *, jrn_vboxebf_pcm_f>,
        call<ysp_vboxebf6_set_ssl_notify, void, void *, jrn_vboxebf_ssl_f>,
        call<ysp_vboxebf6_set_eng_notify, void, void *, jrn_vboxebf_eng_f>,
        call<ysp_vboxebf6_set_micvolume, void, float>,
        call<ysp_vboxebf6_set_agcenable, void, int>,
        call<ysp_vboxebf6_set_echoenable, void, int>,
        call<ysp_vboxebf6_set_denoiseenable, void, int>,
        call<ysp_vboxebf6_set_denoisesuppress, void, float>,
        call<ysp_vboxebf6_set_agclevel, void, int>,
        call<ysp_vboxebf6_set_denoiselevel, void, int>,
        call<ysp_vboxebf6_set_echolevel, void, int>,
        nullptr, /* localisation is switched on the reference engine only */
        call<ysp_vboxebf6_ssl_delay_new, int>,
    },
};

} // namespace

// Null for a kind below 0 or from JRN_VBOXEBF_KINDS up. Otherwise the result is the shared row
// itself, so writes through it reach later callers.
jrn_vboxebf_engine_ops_t *jrn_vboxebf_engine_ops(int kind)
{
    return kind >= 0 && kind < JRN_VBOXEBF_KINDS ? &tables[kind] : nullptr;
}
