#ifndef TESTS_YSP_ENGINES_GAINNET_BF6_FIXTURE_H
#define TESTS_YSP_ENGINES_GAINNET_BF6_FIXTURE_H
#include <string>
#include <vector>

#include "tests/support/alloc_count.h"
#include "tests/support/engine_cfg.h"
#include "tests/support/engine_models.h"
#include "tests/support/model_pack.h"
#include "tests/support/scene.h"
#include "ysp/engines/gainnet_bf6.h"

/* The gain-net bf6 engine over a configuration written as text: the
 * geometry goes to both the "aspec" and the "bf" sections. */
namespace bf6test {

inline std::vector<ysp_test::Position> circle(int n, double radius)
{
    std::vector<ysp_test::Position> p;
    for (int i = 0; i < n; ++i) {
        const double a = 2.0 * M_PI * i / n;
        p.push_back({radius * cos(a), radius * sin(a), 0.0});
    }
    return p;
}

inline std::vector<ysp_test::Position> line(int n, double spacing)
{
    std::vector<ysp_test::Position> p;
    for (int i = 0; i < n; ++i) p.push_back({(i - (n - 1) / 2.0) * spacing, 0.0, 0.0});
    return p;
}

/* A gainnet2 of the gain-mask block at 18 bands (80 features) whose every
 * band gain is g; its file's path. */
inline std::string const_gainnet2(float g = 0.5f)
{
    return ysptest::write_model_pack("bf6_g2_" + std::to_string(g) + ".pack",
                                     ysptest::const_model_pack({ysptest::ModelFamily::gainnet2, 80, 0, 18, g}));
}

/* channel = the geometry's size, the estimator kind on ("use_dsspec", ...;
 * the estimator's own default, gccspec, off unless named), 18 bands with a
 * constant gainnet2 of gain 0.5 unless with_model is false. */
inline ysptest::EngineCfg base(const std::vector<ysp_test::Position> &mics, const std::string &kind,
                               const ysptest::EngineCfg &bf = ysptest::EngineCfg(), bool with_model = true)
{
    ysptest::EngineCfg c;
    c.set("channel", (double)mics.size()).set("nb_bands", 18);
    if (with_model) c.set("mdl_fn", const_gainnet2());
    ysptest::EngineCfg a;
    a.set("use_gccspec", kind == "use_gccspec" ? 1 : 0);
    if (!kind.empty()) a.set(kind, 1);
    c.section("aspec", a.mics(mics));
    ysptest::EngineCfg b = bf;
    c.section("bf", b.mics(mics));
    return c;
}

/* nmic planar channels of the first n interleaved frames of pcm. */
inline std::vector<std::vector<short>> planar(const std::vector<short> &pcm, int nmic, int n, int stride = 0)
{
    if (stride < nmic) stride = nmic;
    std::vector<std::vector<short>> ch(nmic, std::vector<short>(n));
    for (int i = 0; i < n; ++i)
        for (int c = 0; c < nmic; ++c) ch[c][i] = pcm[(size_t)i * stride + c];
    return ch;
}

/* Configuration and engine, deleted at scope end; either may be null. */
struct Engine {
    ysp_gainnet_bf6_cfg_t *cfg = nullptr;
    ysp_gainnet_bf6_t *e = nullptr;
    std::vector<short> out; /* everything the notify delivered */
    int calls = 0;

    explicit Engine(const ysptest::EngineCfg &c)
    {
        cfg = ysp_gainnet_bf6_cfg_new(c.write("bf6_engine.cfg").c_str());
        if (cfg) e = ysp_gainnet_bf6_new(cfg);
        if (e) ysp_gainnet_bf6_set_notify(e, this, on_pcm);
    }
    ~Engine()
    {
        ysp_gainnet_bf6_delete(e);
        ysp_gainnet_bf6_cfg_delete(cfg);
    }
    Engine(const Engine &) = delete;
    Engine &operator=(const Engine &) = delete;

    static void on_pcm(void *user, const short *pcm, int n)
    {
        Engine *self = (Engine *)user;
        self->out.insert(self->out.end(), pcm, pcm + n);
        ++self->calls;
    }

    /* Feeds interleaved frames [first, first + count) of pcm as planar
     * channels. */
    int feed(const std::vector<short> &pcm, int nmic, int first, int count)
    {
        std::vector<std::vector<short>> ch(nmic, std::vector<short>(count > 0 ? count : 1));
        for (int i = 0; i < count; ++i)
            for (int c = 0; c < nmic; ++c) ch[c][i] = pcm[(size_t)(first + i) * nmic + c];
        std::vector<const short *> p;
        for (auto &v : ch) p.push_back(v.data());
        return ysp_gainnet_bf6_feed(e, p.data(), count);
    }
};

/* Heap allocations made by feeding the scene in chunks after a first
 * chunk (warm-up); -1 when a feed fails. */
inline long allocs_after_warmup(Engine &g, const ysp_test::Pcm &p, int chunk)
{
    const auto ch = planar(p.pcm, p.nmic, p.nsamples);
    g.out.reserve(p.nsamples);
    std::vector<const short *> ptr(p.nmic);
    long before = 0;
    for (int at = 0; at + chunk <= p.nsamples; at += chunk) {
        if (at == chunk) before = alloc_count();
        for (int c = 0; c < p.nmic; ++c) ptr[c] = &ch[c][at];
        if (ysp_gainnet_bf6_feed(g.e, ptr.data(), chunk) != 0) return -1;
    }
    return alloc_count() - before;
}

} // namespace bf6test

#endif
