#ifndef BENCH_ENGINE_SCENES_SCENE_ENGINES_H
#define BENCH_ENGINE_SCENES_SCENE_ENGINES_H
/* The engines' set-ups on a scene and their runs, each in a child process
 * of its own: the gain-net limiters and frame counter are process-wide, so
 * one engine's run must not see another's. One configuration template per
 * engine; only the geometry and the steering follow the scene. Where a
 * mask drives the beam or the localiser, the informative model (band gains
 * from the band SNR against a fixed floor) stands in for a trained one;
 * elsewhere a constant model (every output 1), so the algorithmic blocks
 * decide. */
#include <speex/speex_echo.h>
#include <speex/speex_preprocess.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "bench/engine_scenes/scene_file.h"
#include "tests/support/engine_cfg.h"
#include "tests/support/engine_models.h"
#include "tests/support/pack_writer.h"
#include "ysp/engines/gainnet_bf3.h"
#include "ysp/engines/gainnet_bf4.h"
#include "ysp/engines/gainnet_bf6.h"
#include "ysp/engines/vboxebf3.h"
#include "ysp/engines/vboxebf4.h"
#include "ysp/engines/vboxebf6.h"

namespace yspquality {

/* What a child hands back, in memory shared with the parent. */
struct Sink {
    int cap_out = 0, cap_az = 0;
    int nout = 0, naz = 0;
    short *out = nullptr;
    int *az = nullptr;

    void pcm(const short *p, int n)
    {
        for (int i = 0; i < n && nout < cap_out; ++i) out[nout++] = p[i];
    }
    void ssl(const ysp_ssl_extp_t *items, int count)
    {
        if (count > 0 && naz < cap_az) az[naz++] = items[0].theta;
    }
};

template <class P> void on_pcm(void *u, P pcm, int n) { ((Sink *)u)->pcm(pcm, n); }
template <class T> void on_ssl(void *u, ysp_ssl_extp_t *items, int count, T, T) { ((Sink *)u)->ssl(items, count); }

struct EngineSetup;
using RunFn = int (*)(const EngineSetup &, const SceneFile &, Sink &);

struct EngineSetup {
    std::string name;
    bool echo = false;      /* cancels echo: also run on far-end scenes */
    bool localiser = false; /* reports directions */
    int hop = 0;            /* samples per output block */
    int held = 0;           /* whole hops held beyond a partial one */
    int latency = 0;        /* nominal: output sample n + latency answers input n */
    std::string cfg_path;
    RunFn run = nullptr;
};

enum { kBlock = 160 }; /* input samples per feed: one 10 ms period */

namespace detail {

inline std::vector<double> index_list(int n, int first = 0)
{
    std::vector<double> v;
    for (int i = 0; i < n; ++i) v.push_back(first + i);
    return v;
}

/* Interleaved microphones only (the reference dropped), or all channels. */
inline std::vector<short> channels(const SceneFile &s, bool with_ref)
{
    if (with_ref) return s.pcm;
    std::vector<short> v((size_t)s.nsamples * s.nmic);
    for (int n = 0; n < s.nsamples; ++n)
        for (int m = 0; m < s.nmic; ++m) v[(size_t)n * s.nmic + m] = s.pcm[(size_t)n * (s.nmic + 1) + m];
    return v;
}

/* Feeds the scene block by block: feed(pointer to the block, frames). */
template <class Feed> int feed_blocks(std::vector<short> &pcm, int ch, int nsamples, Feed feed)
{
    for (int at = 0; at < nsamples; at += kBlock) {
        const int n = std::min((int)kBlock, nsamples - at);
        if (feed(pcm.data() + (size_t)at * ch, n) != 0) return -1;
    }
    return 0;
}

/* Loads the configuration, builds the engine, runs go(engine) and frees
 * both. */
template <class NewCfg, class DelCfg, class NewEng, class DelEng, class Go>
int with_engine(const EngineSetup &su, NewCfg new_cfg, DelCfg del_cfg, NewEng new_eng, DelEng del_eng, Go go)
{
    auto *cfg = new_cfg(su.cfg_path.c_str());
    if (!cfg) return -1;
    auto *e = new_eng(cfg);
    int r = -1;
    if (e) {
        r = go(e);
        del_eng(e);
    }
    del_cfg(cfg);
    return r;
}

inline std::string const_model(ysptest::ModelFamily f, int width, int width2, int bands, const std::string &tag)
{
    ysptest::ConstModel m;
    m.family = f;
    m.width = width;
    m.width2 = width2;
    m.bands = bands;
    m.g = 1.0f;
    m.agc_bands = bands;
    return ysptest::write_temp_file("quality_" + tag + ".pack", ysptest::model_pack_bytes(ysptest::const_model_pack(m)));
}

/* A gain model whose band gains are E / (E + F) of the band energies its
 * features describe (tests/support/engine_models.h), F = 10^floor. */
inline std::string informative_model(ysptest::ModelFamily f, int width, int width2, int bands, int delta,
                                     float floor, const std::string &tag)
{
    ysptest::InformativeModel m;
    m.family = f;
    m.width = width;
    m.width2 = width2;
    m.bands = bands;
    m.nb_delta_ceps = delta;
    m.floor = floor;
    return ysptest::write_temp_file("quality_" + tag + ".pack",
                                    ysptest::model_pack_bytes(ysptest::informative_model_pack(m)));
}

/* The voice engines' frame and band features: 512 points, 8 bands, two
 * cepstral differences (13 features). */
enum { kVoxWins = 512, kVoxBands = 8, kVoxFeat = 13 };

/* The informative models' noise floor: log10 of a band energy (the
 * spectra are in 16-bit units); between 0 and 2 every band reads speech,
 * from 4 on the talker's bands start to read noise on these scenes. */
constexpr float kVoxFloor = 3.0f;
/* The covariance beamformers' noise window: 50 hops (0.8 s at 512
 * points). The estimator's default of one frame makes the MVDR weights null
 * whatever the frame holds, the talker included. */
constexpr int kNcovHist = 50;
/* Diagonal loading of the noise covariance, in squared spectrum units:
 * the window holds few frames for 8 microphones and the mask leaves little
 * noise in it, so the estimate is near singular. On the 8-microphone
 * ne_snr5 scene vboxebf3's SI-SDR gain was 0.3 dB at 1e3 and 2.1 dB from
 * 1e5 to 1e7. */
constexpr double kVoxEye = 1e6;

inline ysptest::EngineCfg voice_base(const SceneFile &s)
{
    ysptest::EngineCfg c;
    c.set("wins", kVoxWins).set("rate", 16000).list("mic_channel", index_list(s.nmic)).list("sp_channel", {(double)s.nmic});
    c.set("theta", s.azimuth).set("phi", 0);
    c.section("bankfeat", ysptest::EngineCfg().set("nb_bands", kVoxBands).set("nb_delta_ceps", 2).set("wins", kVoxWins).set(
                              "rate", 16000));
    return c;
}

inline ysptest::EngineCfg maskssl2(const SceneFile &s)
{
    return ysptest::EngineCfg().section("maskaspec", ysptest::EngineCfg().mics(s.mics));
}

/* The engines fed the interleaved microphones and reference, started
 * after their callbacks are set; P is their output's sample pointer. */
template <class P, class CfgNew, class CfgDel, class New, class Del, class Notify, class SslNotify, class Start,
          class Feed>
int run_voice(const EngineSetup &su, const SceneFile &s, Sink &k, CfgNew cfg_new, CfgDel cfg_del, New make, Del del,
              Notify set_notify, SslNotify set_ssl_notify, Start start, Feed feed)
{
    return with_engine(su, cfg_new, cfg_del, make, del, [&](auto *e) {
        set_notify(e, &k, on_pcm<P>);
        set_ssl_notify(e, &k, on_ssl<float>);
        start(e);
        std::vector<short> pcm = channels(s, true);
        return feed_blocks(pcm, s.nmic + 1, s.nsamples, [&](short *p, int n) { return feed(e, p, n, 0); });
    });
}

inline int run_vboxebf3(const EngineSetup &su, const SceneFile &s, Sink &k)
{
    return run_voice<short *>(su, s, k, ysp_vboxebf3_cfg_new, ysp_vboxebf3_cfg_delete, ysp_vboxebf3_new,
                              ysp_vboxebf3_delete, ysp_vboxebf3_set_notify, ysp_vboxebf3_set_ssl_notify,
                              ysp_vboxebf3_start, ysp_vboxebf3_feed);
}

inline int run_vboxebf6(const EngineSetup &su, const SceneFile &s, Sink &k)
{
    return run_voice<short *>(su, s, k, ysp_vboxebf6_cfg_new, ysp_vboxebf6_cfg_delete, ysp_vboxebf6_new,
                              ysp_vboxebf6_delete, ysp_vboxebf6_set_notify, ysp_vboxebf6_set_ssl_notify,
                              ysp_vboxebf6_start, ysp_vboxebf6_feed);
}

inline int run_vboxebf4(const EngineSetup &su, const SceneFile &s, Sink &k)
{
    return run_voice<short *>(su, s, k, ysp_vboxebf4_cfg_new, ysp_vboxebf4_cfg_delete, ysp_vboxebf4_new,
                              ysp_vboxebf4_delete, ysp_vboxebf4_set_notify, ysp_vboxebf4_set_ssl_notify,
                              ysp_vboxebf4_start, ysp_vboxebf4_feed);
}

inline int run_gainnet_bf4(const EngineSetup &su, const SceneFile &s, Sink &k)
{
    return run_voice<const short *>(su, s, k, ysp_gainnet_bf4_cfg_new, ysp_gainnet_bf4_cfg_delete,
                                    ysp_gainnet_bf4_new, ysp_gainnet_bf4_delete, ysp_gainnet_bf4_set_notify,
                                    ysp_gainnet_bf4_set_ssl_notify, ysp_gainnet_bf4_start, ysp_gainnet_bf4_feed);
}

inline int run_gainnet_bf3(const EngineSetup &su, const SceneFile &s, Sink &k)
{
    return with_engine(su, ysp_gainnet_bf3_cfg_new, ysp_gainnet_bf3_cfg_delete, ysp_gainnet_bf3_new,
                       ysp_gainnet_bf3_delete, [&](ysp_gainnet_bf3_t *e) {
                           ysp_gainnet_bf3_set_notify(e, &k, on_pcm<const short *>);
                           ysp_gainnet_bf3_set_ssl_notify(e, &k, on_ssl<int>);
                           std::vector<short> pcm = channels(s, false);
                           return feed_blocks(pcm, s.nmic, s.nsamples,
                                              [&](short *p, int n) { return ysp_gainnet_bf3_feed(e, p, n, 0); });
                       });
}

inline int run_gainnet_bf6(const EngineSetup &su, const SceneFile &s, Sink &k)
{
    return with_engine(su, ysp_gainnet_bf6_cfg_new, ysp_gainnet_bf6_cfg_delete, ysp_gainnet_bf6_new,
                       ysp_gainnet_bf6_delete, [&](ysp_gainnet_bf6_t *e) {
                           ysp_gainnet_bf6_set_notify(e, &k, on_pcm<const short *>);
                           ysp_gainnet_bf6_start(e, (float)s.azimuth, 0.0f);
                           std::vector<short> pcm = channels(s, false);
                           std::vector<std::vector<short>> planar(s.nmic, std::vector<short>(kBlock));
                           std::vector<const short *> p(s.nmic);
                           return feed_blocks(pcm, s.nmic, s.nsamples, [&](short *x, int n) {
                               for (int m = 0; m < s.nmic; ++m) {
                                   for (int i = 0; i < n; ++i) planar[m][i] = x[(size_t)i * s.nmic + m];
                                   p[m] = planar[m].data();
                               }
                               return ysp_gainnet_bf6_feed(e, p.data(), n);
                           });
                       });
}

/* speexdsp on microphone 0 with the reference: echo canceller of 256-sample
 * frames and a 4096-sample tail, then its preprocessor with denoise at
 * -15 dB and residual echo suppression -40 / -15 dB, no AGC and no
 * dereverberation. */
inline int run_speexdsp(const EngineSetup &, const SceneFile &s, Sink &k)
{
    const int frame = 256, ch = s.nmic + 1;
    SpeexEchoState *echo = speex_echo_state_init(frame, 4096);
    SpeexPreprocessState *pre = speex_preprocess_state_init(frame, s.rate);
    int rate = s.rate, on = 1, off = 0, ns = -15, es = -40, esa = -15;
    speex_echo_ctl(echo, SPEEX_ECHO_SET_SAMPLING_RATE, &rate);
    speex_preprocess_ctl(pre, SPEEX_PREPROCESS_SET_ECHO_STATE, echo);
    speex_preprocess_ctl(pre, SPEEX_PREPROCESS_SET_DENOISE, &on);
    speex_preprocess_ctl(pre, SPEEX_PREPROCESS_SET_NOISE_SUPPRESS, &ns);
    speex_preprocess_ctl(pre, SPEEX_PREPROCESS_SET_ECHO_SUPPRESS, &es);
    speex_preprocess_ctl(pre, SPEEX_PREPROCESS_SET_ECHO_SUPPRESS_ACTIVE, &esa);
    speex_preprocess_ctl(pre, SPEEX_PREPROCESS_SET_AGC, &off);
    speex_preprocess_ctl(pre, SPEEX_PREPROCESS_SET_DEREVERB, &off);
    std::vector<short> mic(frame), ref(frame), out(frame);
    for (int at = 0; at + frame <= s.nsamples; at += frame) {
        for (int i = 0; i < frame; ++i) {
            mic[i] = s.pcm[(size_t)(at + i) * ch];
            ref[i] = s.pcm[(size_t)(at + i) * ch + s.nmic];
        }
        speex_echo_cancellation(echo, mic.data(), ref.data(), out.data());
        speex_preprocess_run(pre, out.data());
        k.pcm(out.data(), frame);
    }
    speex_preprocess_state_destroy(pre);
    speex_echo_state_destroy(echo);
    return 0;
}

inline int run_unprocessed(const EngineSetup &, const SceneFile &s, Sink &k)
{
    for (int n = 0; n < s.nsamples; ++n) k.pcm(&s.pcm[(size_t)n * (s.nmic + 1)], 1);
    return 0;
}

} // namespace detail

/* Every set-up for a scene's array and steering, its configuration files
 * written. Rows: the unprocessed microphone 0, the peer, then the engines. */
inline std::vector<EngineSetup> setups(const SceneFile &s)
{
    using ysptest::EngineCfg;
    using ysptest::ModelFamily;
    using namespace detail;
    std::vector<EngineSetup> v;
    const std::string tag = std::to_string(s.nmic) + "_" + std::to_string((int)s.azimuth);
    auto write = [&](const std::string &name, const EngineCfg &c) {
        return c.write("quality_" + name + "_" + tag + ".cfg");
    };
    v.push_back({"unprocessed", true, false, 1, 0, 0, "", run_unprocessed});
    // The canceller hands a frame back one frame late.
    v.push_back({"speexdsp", true, false, 256, 0, 256, "", run_speexdsp});

    // Per-bin RLS with one filter (the defaults), the informative echo
    // model (its mask capped by the suppressor's gain), MVDR steered to the
    // talker over a noise covariance of 50 frames with loading, weights
    // recomputed every fourth hop, the output suppressor, the limiter
    // (default) and the windowed mask localiser.
    {
        static const std::string aec =
            informative_model(ModelFamily::gainnet2, kVoxFeat, kVoxFeat, kVoxBands, 2, kVoxFloor, "vb3_aec");
        EngineCfg c = voice_base(s);
        c.set("aecmdl_fn", aec).set("use_rls", 1).set("use_erlssingle", 1).set("use_jmmse2", 1).set("use_limiter", 1);
        c.set("bfflush_cnt", 4).set("use_maskssl2", 1);
        c.section("covm", EngineCfg().set("ncov_hist", kNcovHist));
        c.section("bf", EngineCfg().set("use_mvdr", 1).set("eye", kVoxEye).mics(s.mics)).section("maskssl2", maskssl2(s));
        v.push_back({"vboxebf3", true, true, kVoxWins / 2, 0, kVoxWins / 2, write("vb3", c), run_vboxebf3});
    }
    // The noise model off in the output: without the loudspeaker the
    // output is the algorithmic signal of the suppressors; the informative
    // models' masks drive the beam and the localiser. While the loudspeaker
    // plays the echo model's signal stays in (the default): the algorithmic
    // signal alone is built to take the near end out there (the echo
    // suppressor's residual is 1.5 times the echo estimate, the fifth
    // suppressor keeps what a noise suppressor removes), and left alone it
    // lowered the talker in double talk by 23 dB on the 8 s dt scene.
    // MVDR as vboxebf3's, weights every hop (the default).
    {
        static const std::string aec =
            informative_model(ModelFamily::gainnet2, kVoxFeat, kVoxFeat, kVoxBands, 2, kVoxFloor, "vb6_aec");
        static const std::string ns =
            informative_model(ModelFamily::gainnet7, kVoxFeat, 0, kVoxBands, 2, kVoxFloor, "vb6_ns");
        EngineCfg c = voice_base(s);
        c.set("aecmdl_fn", aec).set("mdl_fn", ns).set("use_denoise_mdl", 0);
        c.set("use_jmmse2", 1).set("use_jmmse3", 1).set("use_jmmse5", 1).set("use_maskssl2", 1);
        c.set("bfflush_cnt", 1);
        c.section("covm", EngineCfg().set("ncov_hist", kNcovHist));
        c.section("bf", EngineCfg().set("use_mvdr", 1).set("eye", kVoxEye).mics(s.mics)).section("maskssl2", maskssl2(s));
        v.push_back({"vboxebf6", true, true, kVoxWins / 2, 0, kVoxWins / 2, write("vb6", c), run_vboxebf6});
    }
    // A constant gainnet5 beside the suppressor's echo and noise gains, the
    // covariance beamformer (as vboxebf3's) and the online localiser.
    {
        static const std::string g5 = const_model(ModelFamily::gainnet5, kVoxBands, kVoxBands, kVoxBands, "vb4_g5");
        EngineCfg c = voice_base(s);
        c.section("bankfeat", EngineCfg().set("use_ceps", 0));
        c.set("mdl_fn", g5).set("use_demmse", 1).set("use_aecmmse", 1).set("use_ssl", 1);
        c.section("covm", EngineCfg().set("ncov_hist", kNcovHist));
        c.section("bf", EngineCfg().set("use_mvdr", 1).set("eye", kVoxEye).mics(s.mics));
        c.section("ssl2", EngineCfg().set("use_online", 1).section("aspec", EngineCfg().mics(s.mics)));
        v.push_back({"vboxebf4", true, true, kVoxWins / 2, 0, kVoxWins / 2, write("vb4", c), run_vboxebf4});
    }
    // The informative gainnet7, its mask capped by the suppressor's gain,
    // the MVDR beam on recursive speech and noise statistics. No echo
    // canceller.
    {
        static const std::string g7 = informative_model(ModelFamily::gainnet7, 25, 0, 16, 4, kVoxFloor, "bf3_g7");
        EngineCfg c;
        c.set("wins", kVoxWins).set("channel", s.nmic).set("mdl_fn", g7).set("use_jmmse", 1).set("use_maskssl2", 1);
        c.section("bankfeat", EngineCfg().set("nb_bands", 16).set("nb_delta_ceps", 4));
        c.section("bf", EngineCfg().set("use_mvdr", 1).set("use_eig_ovec", 1).set("eye", 1e-4).mics(s.mics));
        c.section("covm", EngineCfg().set("use_scov", 1).set("use_covhist", 0)).section("maskssl2", maskssl2(s));
        v.push_back({"gainnet_bf3", false, true, kVoxWins / 2, 0, kVoxWins / 2, write("bf3", c), run_gainnet_bf3});
    }
    // A constant gainnet5 behind the pre-suppressor; the spatial mask on
    // the direct path (gcc scores per frame) or on the covariance path
    // with lt 1 (one frame of context each side): that frame is emitted a
    // hop later in time but keeps its place in the stream, and the last
    // one stays held.
    for (int lt : {0, 1}) {
        static const std::string g5 = const_model(ModelFamily::gainnet5, 35, 35, 22, "bf4_g5");
        EngineCfg c;
        c.set("wins", 320).set("nb_bands", 22).set("mdl_fn", g5).list("mic_channel", index_list(s.nmic));
        c.list("sp_channel", {(double)s.nmic}).set("theta", s.azimuth).set("theta_range", 45);
        c.set("use_prejmmse", 1).section("prejmmse", EngineCfg()).set("use_maskssl2", 1);
        c.section("bf", EngineCfg().mics(s.mics)).section("maskssl2", maskssl2(s));
        if (lt)
            c.set("lt", 1).section("aspec", EngineCfg().set("use_gccspec", 0).set("use_mvdrspec", 1).mics(s.mics));
        else
            c.section("aspec", EngineCfg().set("use_gccspec", 1).mics(s.mics));
        v.push_back({lt ? "gainnet_bf4 lt1" : "gainnet_bf4", true, true, 160, lt, 160,
                     write(lt ? "bf4lt" : "bf4", c), run_gainnet_bf4});
    }
    // The gain-mask block on a constant gainnet2, gcc sector scores, MVDR.
    // No echo canceller, no localiser reports.
    {
        static const std::string g2 = const_model(ModelFamily::gainnet2, 80, 0, 18, "bf6_g2");
        EngineCfg c;
        c.set("channel", s.nmic).set("nb_bands", 18).set("mdl_fn", g2);
        c.section("aspec", EngineCfg().set("use_gccspec", 1).mics(s.mics));
        c.section("bf", EngineCfg().set("use_mvdr", 1).mics(s.mics));
        v.push_back({"gainnet_bf6", false, false, 160, 0, 160, write("bf6", c), run_gainnet_bf6});
    }
    return v;
}

/* One run's result. */
struct Run {
    bool ok = false;
    std::vector<short> out;
    std::vector<int> az; /* first item of every report */
    double cpu = 0;      /* child CPU seconds */
};

/* Runs su on s in a child process; its output and reports come back through
 * shared memory, its CPU time through wait4. */
inline Run run_in_child(const EngineSetup &su, const SceneFile &s)
{
    Run r;
    const int cap_out = s.nsamples + 4096, cap_az = s.nsamples / 16 + 16;
    const size_t bytes = sizeof(Sink) + (size_t)cap_out * sizeof(short) + (size_t)cap_az * sizeof(int) + 16;
    void *mem = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (mem == MAP_FAILED) return r;
    Sink *k = new (mem) Sink();
    k->cap_out = cap_out;
    k->cap_az = cap_az;
    k->az = (int *)((char *)mem + sizeof(Sink));
    k->out = (short *)(k->az + cap_az);
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        // Quiet: engines print their diagnostics to stdout, the tables go there too.
        if (!freopen("/dev/null", "w", stdout)) _exit(3);
        _exit(su.run(su, s, *k) == 0 ? 0 : 2);
    }
    if (pid < 0) {
        munmap(mem, bytes);
        return r;
    }
    int status = 0;
    struct rusage ru = {};
    if (wait4(pid, &status, 0, &ru) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        r.ok = true;
        r.out.assign(k->out, k->out + k->nout);
        r.az.assign(k->az, k->az + k->naz);
        r.cpu = (double)ru.ru_utime.tv_sec + ru.ru_utime.tv_usec * 1e-6 + (double)ru.ru_stime.tv_sec +
                ru.ru_stime.tv_usec * 1e-6;
    }
    munmap(mem, bytes);
    return r;
}

/* The measures of one run on one scene; NaN where the scene has no part
 * for them. */
struct Scores {
    int out_len = 0, expected_len = 0, lag = 0;
    double erle = NAN, erle_seg = NAN;         /* far end alone, from 2 s */
    double sisdr = NAN, sisdr_lag = NAN;       /* gain on the near end alone: nominal latency, best lag */
    double sisdr_dt = NAN;                     /* gain on the near end during double talk */
    double talker = NAN;                       /* the talker's level kept, near end alone (dB) */
    double talker_dt = NAN;                    /* the same while the loudspeaker plays */
    double noise = NAN; /* the level kept in the talker's pauses (far end silent) less the talker's (dB) */
    DirScore dir;
    double cpu_per_s = 0;
};

inline Scores evaluate(const EngineSetup &su, const SceneFile &s, const Run &r)
{
    Scores c;
    c.out_len = (int)r.out.size();
    c.expected_len = su.hop > 1 ? (s.nsamples / su.hop - su.held) * su.hop : s.nsamples;
    c.cpu_per_s = r.cpu / ((double)s.nsamples / s.rate);
    const std::vector<double> out(r.out.begin(), r.out.end());
    // Four seconds from 1 s find the lag as well as the whole scene, at a
    // fraction of the cost.
    c.lag = best_lag(s.mic0, out, detail::kVoxWins, s.rate, 5 * s.rate);
    const int L = su.latency;
    const Spans far_alone = from(intersect(s.far_span, s.near_span, false), 2 * s.rate);
    if (!far_alone.empty()) {
        c.erle = erle(s.mic0, out, far_alone, L);
        c.erle_seg = segmental_erle(s.mic0, out, far_alone, L, s.rate);
    }
    const Spans near_alone = intersect(s.near_active, s.far_span, false);
    const Spans double_talk = intersect(s.near_active, s.far_span, true);
    if (!near_alone.empty()) {
        const double base = si_sdr(s.mic0, s.near, near_alone, 0);
        c.sisdr = si_sdr(out, s.near, near_alone, L) - base;
        c.sisdr_lag = si_sdr(out, s.near, near_alone, c.lag) - base;
        c.talker = kept_level(out, s.near, near_alone, L);
        // What an output keeps of the noise, set against what it keeps of
        // the talker: a louder or quieter copy of the microphone reads 0.
        const Spans pauses = intersect(intersect({{0, s.nsamples}}, s.near_active, false), s.far_span, false);
        c.noise = -erle(s.mic0, out, pauses, L) - c.talker;
    }
    if (!double_talk.empty()) {
        c.sisdr_dt = si_sdr(out, s.near, double_talk, L) - si_sdr(s.mic0, s.near, double_talk, 0);
        c.talker_dt = kept_level(out, s.near, double_talk, L);
    }
    if (su.localiser && s.talker) c.dir = direction_score(r.az, s.azimuth);
    return c;
}

/* Whether a set-up belongs on a scene: engines without an echo canceller
 * are not run where the loudspeaker plays. */
inline bool applies(const EngineSetup &su, const SceneFile &s) { return su.echo || !s.far; }

} // namespace yspquality

#endif
