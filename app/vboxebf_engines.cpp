#include <type_traits>

#include "app/vboxebf.h"
#include "ysp/core/debug.h"
#include "ysp/engines/vboxebf3.h"

/* The voice engines behind the adapter's seam: each operation casts the
 * untyped engine back to its kind. */

namespace {

template <class F> struct EngineOf;
template <class R, class E, class... A> struct EngineOf<R (*)(E *, A...)> {
    using type = E;
};

template <auto F, class R, class... A> R call(void *e, A... a)
{
    using E = typename EngineOf<decltype(F)>::type;
    if constexpr (std::is_void_v<R>)
        F((E *)e, a...);
    else
        return (R)F((E *)e, a...);
}

template <auto F> void call_delete(void *e) { call<F, void>(e); }

/* A kind this build cannot run: creation refuses with a message. */
void *cannot_run(jrn_vboxebf_cfg_t *cfg)
{
    ysp_debug("%s cannot run in this build\n", cfg->use_vboxebf6 ? "vboxebf6" : "vboxebf4");
    return nullptr;
}

jrn_vboxebf_engine_ops_t refusing(const char *name)
{
    jrn_vboxebf_engine_ops_t t{};
    t.name = name;
    t.engine_new = cannot_run;
    return t;
}

jrn_vboxebf_engine_ops_t tables[JRN_VBOXEBF_KINDS] = {
    {
        "vboxebf3",
        [](jrn_vboxebf_cfg_t *cfg) -> void * { return ysp_vboxebf3_new(cfg->vboxebf3_cfg); },
        call_delete<ysp_vboxebf3_delete>,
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
    refusing("vboxebf4"),
    refusing("vboxebf6"),
};

} // namespace

jrn_vboxebf_engine_ops_t *jrn_vboxebf_engine_ops(int kind)
{
    return kind >= 0 && kind < JRN_VBOXEBF_KINDS ? &tables[kind] : nullptr;
}
