/* Golden outputs: every engine in a few configurations on a short seeded
 * scene (talkers in diffuse noise, loudspeaker echo), with models of random
 * weights so the nets compute; a hash of the output bytes and one of the
 * direction reports against the table below. A change meant to keep every
 * bit leaves the table as it is; one that moves results regenerates it in
 * the same commit and says why.
 *
 * Regenerating: YSP_GOLDEN_PRINT=1 makes every case print its row.
 *     cd build && YSP_GOLDEN_PRINT=1 ./test_engines --gtest_filter='Engines/Golden*' \
 *         | grep '^    {' | sed 's| //.*||'
 * The NEON table comes from the device build under qemu, as ctest runs it:
 *     bash scripts/deps.sh armhf
 *     make configure BUILD=build-armhf CMAKE_FLAGS="-DCMAKE_TOOLCHAIN_FILE=$PWD/cmake/armhf-toolchain.cmake -DYSP_BENCH=OFF"
 *     cmake --build build-armhf -j3 --target test_engines
 *     cd build-armhf && YSP_GOLDEN_PRINT=1 qemu-arm -E GTEST_DEATH_TEST_STYLE=fast ./test_engines \
 *         --gtest_filter='Engines/Golden*' | grep '^    {' | sed 's| //.*||'
 * Each case runs in a child process: the bf3 and bf4 output limiters are
 * process-wide, so a case must not see another's. */
#include <gtest/gtest.h>
#include <math.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "tests/support/engine_cfg.h"
#include "tests/support/engine_models.h"
#include "tests/support/gainnet_bf_cfg.h"
#include "tests/support/model_pack.h"
#include "tests/support/pack_writer.h"
#include "tests/support/scene.h"
#include "ysp/engines/gainnet_bf.h"
#include "ysp/engines/gainnet_bf3.h"
#include "ysp/engines/gainnet_bf4.h"
#include "ysp/engines/gainnet_bf6.h"
#include "ysp/engines/vboxebf3.h"
#include "ysp/engines/vboxebf4.h"
#include "ysp/engines/vboxebf6.h"

namespace engine_golden_test {

namespace {

using ysptest::EngineCfg;
using ysptest::ModelFamily;

struct GoldenRow {
    const char *name;
    uint64_t out, dir;
};

// clang-format off
#if defined(__ARM_NEON)
const GoldenRow kGolden[] = {
    {"vboxebf3 rls maskssl2", 0x3c91e0cb2181b554ull, 0x77f2807ce743cbb5ull},
    {"vboxebf3 maskssl", 0x785f04e6a98065a8ull, 0x20df16839484e633ull},
    {"vboxebf6 models", 0x756fb3a3a1efc01eull, 0x0defbc9c3a97d80full},
    {"vboxebf6 algorithmic", 0x0115cbfadead8411ull, 0x952b97ddd5bcb6d0ull},
    {"vboxebf4 ssl2", 0x6cb6431a23400d1aull, 0x5d644df9e784bd94ull},
    {"vboxebf4 agc maskssl2", 0x1be07cbb4217c799ull, 0x6892b3e44269a7caull},
    {"gainnet_bf3 mvdr", 0x3f61c6baea3db785ull, 0xf8ffca9f00e83310ull},
    {"gainnet_bf3 gev", 0x8dd792097f28192dull, 0x99347d590bf19bebull},
    {"gainnet_bf4 direct", 0x92a5d9938c9c0629ull, 0x79a1cddecd8adb0cull},
    {"gainnet_bf4 covariance", 0x573e50aaedd87c93ull, 0x83083bea584cf16aull},
    {"gainnet_bf6 spectrum", 0x318e372fa8037d55ull, 0xcbf29ce484222325ull},
    {"gainnet_bf6 covariance", 0x68a1ed636340230dull, 0xcbf29ce484222325ull},
    {"gainnet_bf pitch agc ssl", 0xcd07102063c63934ull, 0x555c2fde0ea27b45ull},
    {"gainnet_bf plain", 0xb42701d7c1ebfd69ull, 0xcbf29ce484222325ull},
};
#else
const GoldenRow kGolden[] = {
    {"vboxebf3 rls maskssl2", 0x3c91e0cb2181b554ull, 0x47fa9272970b9194ull},
    {"vboxebf3 maskssl", 0x785f04e6a98065a8ull, 0x20df16839484e633ull},
    {"vboxebf6 models", 0x756fb3a3a1efc01eull, 0x414064fc0e964022ull},
    {"vboxebf6 algorithmic", 0x0115cbfadead8411ull, 0x952b97ddd5bcb6d0ull},
    {"vboxebf4 ssl2", 0x6cb6431a23400d1aull, 0x5d644df9e784bd94ull},
    {"vboxebf4 agc maskssl2", 0x1be07cbb4217c799ull, 0x6892b3e44269a7caull},
    {"gainnet_bf3 mvdr", 0x3f61c6baea3db785ull, 0xf6de4f455e8e3f54ull},
    {"gainnet_bf3 gev", 0x8dd792097f28192dull, 0x99347d590bf19bebull},
    {"gainnet_bf4 direct", 0x92a5d9938c9c0629ull, 0x79a1cddecd8adb0cull},
    {"gainnet_bf4 covariance", 0x573e50aaedd87c93ull, 0x83083bea584cf16aull},
    {"gainnet_bf6 spectrum", 0x318e372fa8037d55ull, 0xcbf29ce484222325ull},
    {"gainnet_bf6 covariance", 0x68a1ed636340230dull, 0xcbf29ce484222325ull},
    {"gainnet_bf pitch agc ssl", 0xcd07102063c63934ull, 0x555c2fde0ea27b45ull},
    {"gainnet_bf plain", 0xb42701d7c1ebfd69ull, 0xcbf29ce484222325ull},
};
#endif
// clang-format on

/* FNV-1a, 64 bits. */
struct Fnv {
    uint64_t h = 0xcbf29ce484222325ull;
    void byte(uint8_t b)
    {
        h ^= b;
        h *= 0x100000001b3ull;
    }
    void u32(uint32_t v)
    {
        for (int i = 0; i < 4; ++i) byte((uint8_t)(v >> (8 * i)));
    }
    void i32(int v) { u32((uint32_t)v); }
    void f32(float v)
    {
        uint32_t u;
        memcpy(&u, &v, 4);
        u32(u);
    }
};

/* What a case's child hands back through shared memory. */
struct Result {
    int ok;
    long nout, nreports, nonzero;
    uint64_t out, dir;
};

/* Collects the output and the direction reports of one run. */
struct Sink {
    Fnv out, dir;
    long nout = 0, nreports = 0, nonzero = 0;
    void pcm(const short *p, int n)
    {
        for (int i = 0; i < n; ++i) {
            nonzero += p[i] != 0;
            out.byte((uint8_t)((unsigned)p[i] & 0xff));
            out.byte((uint8_t)((unsigned)p[i] >> 8 & 0xff));
        }
        nout += n;
    }
    template <class T> void ssl(const ysp_ssl_extp_t *items, int count, T t0, T t1)
    {
        ++nreports;
        dir.i32(count);
        hash_time(t0);
        hash_time(t1);
        for (int i = 0; i < count; ++i) {
            dir.i32(items[i].theta);
            dir.i32(items[i].phi);
            dir.f32(items[i].nspecsum);
        }
    }
    void hash_time(int t) { dir.i32(t); }
    void hash_time(float t) { dir.f32(t); }
};

template <class P> void on_pcm(void *u, P pcm, int n) { ((Sink *)u)->pcm(pcm, n); }
void on_pcm_end(void *u, const short *pcm, int n, int) { ((Sink *)u)->pcm(pcm, n); }
template <class T> void on_ssl(void *u, ysp_ssl_extp_t *items, int count, T t0, T t1)
{
    ((Sink *)u)->ssl(items, count, t0, t1);
}

/* ---- the scene ---- */

enum { kRate = 16000, kSamples = 32000 /* 2 s */, kBlock = 160 };

std::vector<ysp_test::Position> ring(int nmic) { return ysp_test::ring(nmic, 0.04); }

/* nmic microphones on a 4 cm ring and nref references: a talker at 60
 * degrees for 0.1 ... 1 s, another at 200 degrees from 1.4 s, diffuse and
 * sensor noise throughout; the references play from 1 s on, reaching each
 * microphone through a decaying random filter 40 samples late. So: near
 * end alone, far end alone, both. */
const ysptest::EnginePcm &scene(int nmic, int nref)
{
    static std::map<std::pair<int, int>, ysptest::EnginePcm> cache;
    auto key = std::make_pair(nmic, nref);
    auto it = cache.find(key);
    if (it != cache.end()) return it->second;
    ysptest::EngineScene s;
    s.scene.mics = ring(nmic);
    ysp_test::Source a, b;
    a.theta = 60;
    a.power = 1e7;
    a.start = 0.1;
    a.stop = 1.0;
    b.theta = 200;
    b.power = 1e7;
    b.start = 1.4;
    s.scene.sources = {a, b};
    s.scene.diffuse_power = 1e4;
    s.scene.sensor_power = 10;
    s.scene.seed = 11;
    s.nref = nref;
    s.ref_power = 1e6;
    s.delay = 40;
    s.seed = 13;
    std::mt19937 rng(17);
    std::uniform_real_distribution<double> u(-1, 1);
    for (int i = 0; i < nmic * nref; ++i) {
        std::vector<double> h(64);
        for (int j = 0; j < 64; ++j) h[j] = 0.3 * u(rng) * exp(-j / 12.0);
        s.fir.push_back(h);
    }
    ysptest::EnginePcm p = ysptest::make_engine_pcm(s, kSamples);
    // The references silent for the first second, and so their echo.
    const int ch = nmic + nref;
    for (int n = 0; n < kRate; ++n) {
        for (int m = 0; m < nmic; ++m)
            p.pcm[(size_t)n * ch + m] =
                (short)std::max(-32768.0, std::min(32767.0, floor(p.near[(size_t)n * nmic + m] + 0.5)));
        for (int r = 0; r < nref; ++r) p.pcm[(size_t)n * ch + nmic + r] = 0;
    }
    return cache[key] = p;
}

/* Interleaved frames of the first `keep` channels of the scene. */
std::vector<short> interleaved(const ysptest::EnginePcm &p, int keep)
{
    const int ch = p.nmic + p.nref;
    std::vector<short> v((size_t)p.nsamples * keep);
    for (int n = 0; n < p.nsamples; ++n)
        for (int c = 0; c < keep; ++c) v[(size_t)n * keep + c] = p.pcm[(size_t)n * ch + c];
    return v;
}

std::vector<std::vector<short>> planar(const ysptest::EnginePcm &p)
{
    const int ch = p.nmic + p.nref;
    std::vector<std::vector<short>> v(p.nmic, std::vector<short>(p.nsamples));
    for (int n = 0; n < p.nsamples; ++n)
        for (int m = 0; m < p.nmic; ++m) v[m][n] = p.pcm[(size_t)n * ch + m];
    return v;
}

/* Feeds interleaved frames of ch channels block by block. */
template <class Feed> int feed_blocks(std::vector<short> &pcm, int ch, Feed feed)
{
    const int n = (int)(pcm.size() / ch);
    for (int at = 0; at < n; at += kBlock)
        if (feed(pcm.data() + (size_t)at * ch, std::min((int)kBlock, n - at)) != 0) return -1;
    return 0;
}

template <class Feed> int feed_planar(std::vector<std::vector<short>> &ch, Feed feed)
{
    const int n = (int)ch[0].size();
    std::vector<const short *> p(ch.size());
    for (int at = 0; at < n; at += kBlock) {
        for (size_t m = 0; m < ch.size(); ++m) p[m] = ch[m].data() + at;
        if (feed(p.data(), std::min((int)kBlock, n - at)) != 0) return -1;
    }
    return 0;
}

/* ---- models: the families' layer sequences, random weights ---- */

std::string model(ModelFamily f, int width, int width2, int bands, unsigned seed, bool agc = false)
{
    ysptest::ConstModel m;
    m.family = f;
    m.width = width;
    m.width2 = width2;
    m.bands = bands;
    m.agc = agc;
    m.agc_bands = bands;
    m.scale = 0.4f;
    m.seed = seed;
    static int serial = 0;
    return ysptest::write_model_pack("golden_" + std::to_string(serial++) + ".pack",
                                     ysptest::const_model_pack(m));
}

std::vector<double> indices(int n, int first = 0)
{
    std::vector<double> v;
    for (int i = 0; i < n; ++i) v.push_back(first + i);
    return v;
}

/* ---- the engines' runs ---- */

/* The voice engines' frame and band features: 512 points, 8 bands, two
 * cepstral differences (13 features). */
enum { kVoxWins = 512, kVoxBands = 8, kVoxFeat = 13 };

EngineCfg voice_base(int nmic, int nref)
{
    EngineCfg c;
    c.set("wins", kVoxWins).set("rate", kRate).list("mic_channel", indices(nmic)).list("sp_channel", indices(nref, nmic));
    c.set("theta", 60).set("phi", 0);
    c.section("bankfeat", EngineCfg().set("nb_bands", kVoxBands).set("nb_delta_ceps", 2).set("wins", kVoxWins).set(
                              "rate", kRate));
    return c;
}

/* The localisers' sections: a 5 degree grid keeps the scans short. */
EngineCfg maskaspec(int nmic)
{
    return EngineCfg().set("theta_step", 5).section("maskaspec", EngineCfg().mics(ring(nmic)));
}

template <class CfgNew, class CfgDel, class New, class Del, class Go>
int with_engine(const std::string &path, CfgNew cfg_new, CfgDel cfg_del, New make, Del del, Go go)
{
    auto *cfg = cfg_new(path.c_str());
    if (!cfg) return -1;
    auto *e = make(cfg);
    int r = -1;
    if (e) {
        r = go(e);
        del(e);
    }
    cfg_del(cfg);
    return r;
}

/* Interleaved microphones and references in, started after the callbacks
 * are set. */
template <class P, class T, class CfgNew, class CfgDel, class New, class Del, class Notify, class SslNotify,
          class Start, class Feed>
int run_voice(const std::string &path, int nmic, int nref, Sink &k, CfgNew cfg_new, CfgDel cfg_del, New make, Del del,
              Notify set_notify, SslNotify set_ssl_notify, Start start, Feed feed)
{
    return with_engine(path, cfg_new, cfg_del, make, del, [&](auto *e) {
        set_notify(e, &k, on_pcm<P>);
        set_ssl_notify(e, &k, on_ssl<T>);
        start(e);
        std::vector<short> pcm = interleaved(scene(nmic, nref), nmic + nref);
        return feed_blocks(pcm, nmic + nref, [&](short *p, int n) { return feed(e, p, n, 0); });
    });
}

struct Case {
    std::string name;
    int nmic, nref; /* the scene's */
    std::function<int(Sink &)> run;
    bool reports = true; /* a localiser on: directions expected */
};

void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

std::string write_cfg(const std::string &name, const EngineCfg &c)
{
    std::string file = "golden_" + name + ".cfg";
    for (char &ch : file)
        if (ch == ' ') ch = '_';
    return c.write(file);
}

/* The voice engines' and bf4's runs on a configuration file. */
using VoiceRun = int (*)(const std::string &path, int nmic, int nref, Sink &k);

int run_vboxebf3(const std::string &path, int nmic, int nref, Sink &k)
{
    return run_voice<short *, float>(path, nmic, nref, k, ysp_vboxebf3_cfg_new, ysp_vboxebf3_cfg_delete,
                                     ysp_vboxebf3_new, ysp_vboxebf3_delete, ysp_vboxebf3_set_notify,
                                     ysp_vboxebf3_set_ssl_notify, ysp_vboxebf3_start, ysp_vboxebf3_feed);
}

int run_vboxebf6(const std::string &path, int nmic, int nref, Sink &k)
{
    return run_voice<short *, float>(path, nmic, nref, k, ysp_vboxebf6_cfg_new, ysp_vboxebf6_cfg_delete,
                                     ysp_vboxebf6_new, ysp_vboxebf6_delete, ysp_vboxebf6_set_notify,
                                     ysp_vboxebf6_set_ssl_notify, ysp_vboxebf6_start, ysp_vboxebf6_feed);
}

int run_vboxebf4(const std::string &path, int nmic, int nref, Sink &k)
{
    return run_voice<short *, float>(path, nmic, nref, k, ysp_vboxebf4_cfg_new, ysp_vboxebf4_cfg_delete,
                                     ysp_vboxebf4_new, ysp_vboxebf4_delete, ysp_vboxebf4_set_notify,
                                     ysp_vboxebf4_set_ssl_notify, ysp_vboxebf4_start, ysp_vboxebf4_feed);
}

int run_gainnet_bf4(const std::string &path, int nmic, int nref, Sink &k)
{
    return run_voice<const short *, float>(path, nmic, nref, k, ysp_gainnet_bf4_cfg_new, ysp_gainnet_bf4_cfg_delete,
                                           ysp_gainnet_bf4_new, ysp_gainnet_bf4_delete, ysp_gainnet_bf4_set_notify,
                                           ysp_gainnet_bf4_set_ssl_notify, ysp_gainnet_bf4_start,
                                           ysp_gainnet_bf4_feed);
}

/* A case on the configuration base(nmic, nref) as tune leaves it. */
Case file_case(const std::string &name, int nmic, int nref, VoiceRun run, EngineCfg (*base)(int, int),
               const std::function<void(EngineCfg &)> &tune)
{
    return {name, nmic, nref, [=](Sink &k) {
                EngineCfg c = base(nmic, nref);
                tune(c);
                return run(write_cfg(name, c), nmic, nref, k);
            }};
}

/* The voice engines: MVDR steered at the first talker. */
EngineCfg voice_mvdr(int nmic, int nref)
{
    EngineCfg c = voice_base(nmic, nref);
    c.section("bf", EngineCfg().set("use_mvdr", 1).mics(ring(nmic)));
    return c;
}

/* Both echo-model inputs (13 features each) to 8 band gains. */
std::string vox_echo_model(unsigned seed)
{
    return model(ModelFamily::gainnet2, kVoxFeat, kVoxFeat, kVoxBands, seed);
}

/* 320-point frames, 22 bands (35 features), steered at the talker, the
 * windowed mask localiser. */
EngineCfg bf4_base(int nmic, int nref)
{
    EngineCfg c;
    c.set("wins", 320).set("nb_bands", 22).list("mic_channel", indices(nmic));
    c.list("sp_channel", indices(nref, nmic)).set("theta", 60).set("theta_range", 45);
    c.set("mdl_fn", model(ModelFamily::gainnet5, 35, 35, 22, 7));
    c.set("use_maskssl2", 1).section("maskssl2", maskaspec(nmic));
    return c;
}

/* 512-point frames, 16 bands with four cepstral differences (25
 * features), recursive speech and noise statistics, the windowed mask
 * localiser. Microphones only. */
Case gainnet_bf3_case(const std::string &name, int nmic, const EngineCfg &bf)
{
    return {name, nmic, 1, [=](Sink &k) {
                EngineCfg c;
                c.set("wins", kVoxWins).set("channel", nmic).set("use_jmmse", 1).set("use_maskssl2", 1);
                c.set("mdl_fn", model(ModelFamily::gainnet7, 25, 0, 16, 8));
                c.section("bankfeat", EngineCfg().set("nb_bands", 16).set("nb_delta_ceps", 4));
                EngineCfg b = bf;
                c.section("bf", b.mics(ring(nmic)));
                c.section("covm", EngineCfg().set("use_scov", 1).set("use_covhist", 0)).section("maskssl2", maskaspec(nmic));
                return with_engine(write_cfg(name, c), ysp_gainnet_bf3_cfg_new, ysp_gainnet_bf3_cfg_delete,
                                   ysp_gainnet_bf3_new, ysp_gainnet_bf3_delete, [&](ysp_gainnet_bf3_t *e) {
                                       ysp_gainnet_bf3_set_notify(e, &k, on_pcm<const short *>);
                                       ysp_gainnet_bf3_set_ssl_notify(e, &k, on_ssl<int>);
                                       std::vector<short> pcm = interleaved(scene(nmic, 1), nmic);
                                       return feed_blocks(pcm, nmic, [&](short *p, int n) {
                                           return ysp_gainnet_bf3_feed(e, p, n, 0);
                                       });
                                   });
            }};
}

/* 18 bands for the gain-mask block's gainnet2 (80 features), MVDR
 * weights, steered at the talker; no localiser reports. */
Case gainnet_bf6_case(const std::string &name, int nmic, const std::string &kind)
{
    return {name, nmic, 1, [=](Sink &k) {
                EngineCfg c;
                c.set("channel", nmic).set("nb_bands", 18).set("mdl_fn", model(ModelFamily::gainnet2, 80, 0, 18, 9));
                c.section("aspec", EngineCfg().set("use_gccspec", kind == "use_gccspec" ? 1 : 0).set(kind, 1).mics(ring(nmic)));
                c.section("bf", EngineCfg().set("use_mvdr", 1).mics(ring(nmic)));
                return with_engine(write_cfg(name, c), ysp_gainnet_bf6_cfg_new, ysp_gainnet_bf6_cfg_delete,
                                   ysp_gainnet_bf6_new, ysp_gainnet_bf6_delete, [&](ysp_gainnet_bf6_t *e) {
                                       ysp_gainnet_bf6_set_notify(e, &k, on_pcm<const short *>);
                                       ysp_gainnet_bf6_start(e, 60.0f, 0.0f);
                                       std::vector<std::vector<short>> ch = planar(scene(nmic, 1));
                                       return feed_planar(ch, [&](const short *const *p, int n) {
                                           return ysp_gainnet_bf6_feed(e, p, n);
                                       });
                                   });
            },
            false};
}

/* 320-point frames, 22 bands (42 features), a denoiser per channel and the
 * AGC on random gainnets, the speech-distortion weighted Wiener filter on
 * recursive statistics. */
Case gainnet_bf_case(const std::string &name, int nmic, const std::function<void(EngineCfg &)> &tune)
{
    return {name, nmic, 1, [=](Sink &k) {
                EngineCfg c;
                c.set("channel", nmic).set("mdl_fn", model(ModelFamily::gainnet, 42, 0, 22, 10));
                c.set("agcmdl_fn", model(ModelFamily::gainnet, 42, 0, 22, 11));
                c.section("covm", EngineCfg().set("use_scov", 1).set("use_covhist", 0));
                c.section("bf", EngineCfg().set("use_sdw_mwf", 1).mics(ring(nmic)));
                c.section("ssl2", EngineCfg().set("use_online", 1).set("theta_step", 5).section(
                                      "aspec", EngineCfg().set("use_gccspec", 1).mics(ring(nmic))));
                tune(c);
                ysptest::GainnetBfCfg rec(c.text);
                if (!rec.ok) return -1;
                ysp_gainnet_bf_t *e = ysp_gainnet_bf_new(&rec.cfg);
                if (!e) return -1;
                ysp_gainnet_bf_set_notify(e, &k, on_pcm_end);
                ysp_gainnet_bf_set_ssl_notify(e, &k, on_ssl<int>);
                std::vector<std::vector<short>> ch = planar(scene(nmic, 1));
                int r = feed_planar(ch, [&](const short *const *p, int n) { return ysp_gainnet_bf_feed(e, p, n, 0); });
                ysp_gainnet_bf_delete(e);
                return r;
            }};
}

const std::vector<Case> &cases()
{
    static const std::vector<Case> v = [] {
        std::vector<Case> c;
        // Per-bin RLS, the limiter, the windowed mask localiser; or the
        // default filter with the online mask localiser.
        c.push_back(file_case("vboxebf3 rls maskssl2", 4, 1, run_vboxebf3, voice_mvdr, [](EngineCfg &e) {
            e.set("aecmdl_fn", vox_echo_model(3));
            e.set("use_rls", 1).set("use_erlssingle", 1).set("use_jmmse2", 1).set("use_limiter", 1);
            e.set("bfflush_cnt", 1).set("use_maskssl2", 1).section("maskssl2", maskaspec(4));
        }));
        c.push_back(file_case("vboxebf3 maskssl", 6, 2, run_vboxebf3, voice_mvdr, [](EngineCfg &e) {
            e.set("aecmdl_fn", vox_echo_model(3));
            e.set("use_jmmse2", 1).set("use_maskssl", 1);
            e.section("maskssl", EngineCfg().set("use_online", 1).set("online_tms", 160).set("theta_step", 5).section(
                                     "maskaspec", EngineCfg().set("use_maskds", 0).set("use_maskgcc", 1).mics(ring(6))));
        }));
        // Both models on with the entropy gate; both off (the algorithmic
        // suppressors alone).
        auto vb6_models = [](EngineCfg &e) {
            e.set("aecmdl_fn", vox_echo_model(4));
            e.set("mdl_fn", model(ModelFamily::gainnet7, kVoxFeat, 0, kVoxBands, 5));
        };
        c.push_back(file_case("vboxebf6 models", 4, 1, run_vboxebf6, voice_mvdr, [=](EngineCfg &e) {
            vb6_models(e);
            e.set("entropy_scale", 0.5).set("use_maskssl2", 1).section("maskssl2", maskaspec(4));
        }));
        c.push_back(file_case("vboxebf6 algorithmic", 5, 1, run_vboxebf6, voice_mvdr, [=](EngineCfg &e) {
            vb6_models(e);
            e.set("use_denoise_mdl", 0).set("use_aec_mdl", 0).set("use_jmmse2", 1).set("use_jmmse3", 1);
            e.set("use_jmmse5", 1).set("use_maskssl2", 1).section("maskssl2", maskaspec(5));
        }));
        // The suppressor's echo and noise gains beside the net, the online
        // localiser; or the AGC chain, the suppressor and the windowed one.
        // Band features without cepstra: 8 per frame.
        auto vb4_model = [](EngineCfg &e, bool agc) {
            e.section("bankfeat", EngineCfg().set("use_ceps", 0));
            e.set("mdl_fn", model(ModelFamily::gainnet5, kVoxBands, kVoxBands, kVoxBands, 6, agc));
        };
        c.push_back(file_case("vboxebf4 ssl2", 4, 1, run_vboxebf4, voice_mvdr, [=](EngineCfg &e) {
            vb4_model(e, false);
            e.set("use_demmse", 1).set("use_aecmmse", 1).set("use_ssl", 1);
            e.section("ssl2", EngineCfg().set("use_online", 1).set("theta_step", 5).section(
                                  "aspec", EngineCfg().mics(ring(4))));
        }));
        c.push_back(file_case("vboxebf4 agc maskssl2", 7, 2, run_vboxebf4, voice_mvdr, [=](EngineCfg &e) {
            vb4_model(e, true);
            e.set("use_jmmse", 1).set("use_epostsingle", 1).set("use_maskssl2", 1).section("maskssl2", maskaspec(7));
        }));
        c.push_back(gainnet_bf3_case("gainnet_bf3 mvdr", 4, EngineCfg().set("use_mvdr", 1).set("use_eig_ovec", 1).set("eye", 1e-4)));
        c.push_back(gainnet_bf3_case("gainnet_bf3 gev", 5, EngineCfg().set("use_gev", 1).set("eye", 1)));
        // The direct path (gcc scores per frame) behind the pre-suppressor,
        // and the covariance path over one frame each side and six bins.
        c.push_back(file_case("gainnet_bf4 direct", 6, 1, run_gainnet_bf4, bf4_base, [](EngineCfg &e) {
            e.set("use_prejmmse", 1).section("prejmmse", EngineCfg());
            e.section("bf", EngineCfg().mics(ring(6)));
            e.section("aspec", EngineCfg().set("use_gccspec", 1).mics(ring(6)));
        }));
        c.push_back(file_case("gainnet_bf4 covariance", 5, 2, run_gainnet_bf4, bf4_base, [](EngineCfg &e) {
            e.set("lt", 1).set("lf", 6).set("use_jmmse", 1);
            e.section("bf", EngineCfg().set("use_mvdr", 1).mics(ring(5)));
            e.section("aspec", EngineCfg().set("use_gccspec", 0).set("use_mvdrspec", 1).mics(ring(5)));
        }));
        c.push_back(gainnet_bf6_case("gainnet_bf6 spectrum", 4, "use_gccspec"));
        c.push_back(gainnet_bf6_case("gainnet_bf6 covariance", 4, "use_mvdrspec"));
        c.push_back(gainnet_bf_case("gainnet_bf pitch agc ssl", 6, [](EngineCfg &e) {
            e.set("use_pitch_filter", 1).set("use_jmmse", 1).set("use_agc", 1).set("use_jenvl_ssl", 1);
            e.section("jenvelope", EngineCfg().set("envelope_nf", 8).set("left_nf", 2).set("envelope_thresh", 40).set(
                                       "min_speccrest", 60).set("right_min_thresh", 20));
        }));
        c.push_back(gainnet_bf_case("gainnet_bf plain", 4, [](EngineCfg &) {}));
        c.back().reports = false;
        return c;
    }();
    return v;
}

/* Runs a case in a child process; its hashes come back through shared
 * memory. */
Result run_in_child(const Case &c)
{
    Result r = {};
    void *mem = mmap(nullptr, sizeof(Result), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (mem == MAP_FAILED) return r;
    Result *shared = new (mem) Result();
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        // Quiet: the engines print their diagnostics to stdout.
        if (!freopen("/dev/null", "w", stdout)) _exit(3);
        Sink k;
        const int rc = c.run(k);
        shared->ok = rc == 0;
        shared->nout = k.nout;
        shared->nreports = k.nreports;
        shared->nonzero = k.nonzero;
        shared->out = k.out.h;
        shared->dir = k.dir.h;
        _exit(rc == 0 ? 0 : 2);
    }
    int status = 0;
    if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0) r = *shared;
    munmap(mem, sizeof(Result));
    return r;
}

class Golden : public testing::TestWithParam<Case> {};

TEST_P(Golden, OutputAndDirectionsMatchTheTable)
{
    const Case &c = GetParam();
    (void)scene(c.nmic, c.nref); // made once, before the fork
    const Result r = run_in_child(c);
    ASSERT_TRUE(r.ok) << c.name << ": the engine did not build or a feed failed";
    // Output of every whole hop of the scene, less what the engine holds.
    EXPECT_GT(r.nout, kSamples - 1024) << c.name;
    EXPECT_GT(r.nonzero, r.nout / 4) << c.name << ": a silent output";
    if (c.reports) {
        EXPECT_GT(r.nreports, 0) << c.name << ": no direction reports";
    }
    char row[160];
    snprintf(row, sizeof row, "    {\"%s\", 0x%016llxull, 0x%016llxull},", c.name.c_str(), (unsigned long long)r.out,
             (unsigned long long)r.dir);
    if (getenv("YSP_GOLDEN_PRINT")) printf("%s // %ld of %ld samples nonzero, %ld reports\n", row, r.nonzero, r.nout, r.nreports);
    const GoldenRow *g = nullptr;
    for (const GoldenRow &x : kGolden)
        if (c.name == x.name) g = &x;
    ASSERT_NE(g, nullptr) << c.name << ": no row in the table; this build's row: " << row + 4;
    EXPECT_EQ(r.out, g->out) << c.name << ": output hash 0x" << std::hex << r.out << ", table 0x" << g->out;
    EXPECT_EQ(r.dir, g->dir) << c.name << ": direction hash 0x" << std::hex << r.dir << ", table 0x" << g->dir
                             << " (" << std::dec << r.nreports << " reports)";
}

INSTANTIATE_TEST_SUITE_P(Engines, Golden, testing::ValuesIn(cases()), [](const testing::TestParamInfo<Case> &i) {
    std::string n = i.param.name;
    for (char &ch : n)
        if (ch == ' ') ch = '_';
    return n;
});

} // namespace

} // namespace engine_golden_test
