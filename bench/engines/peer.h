#ifndef BENCH_ENGINES_PEER_H
#define BENCH_ENGINES_PEER_H
#include <benchmark/benchmark.h>
#include <speex/speex_echo.h>
#include <speex/speex_preprocess.h>

#include <vector>

#include "tests/support/engine_cfg.h"

/* The peer of every engine hop: speexdsp's multichannel echo canceller on
 * all microphones and references, then its preprocessor (denoise on) on the
 * first microphone's output, over the same scene and hop as the engine. */
namespace yspbench {

enum { kRate = 16000, kSeconds = 4, kFilter = 2048 };

/* The scene every engine benchmark feeds: nmic microphones on a circle of
 * 4 cm, a talker at 60 degrees in diffuse noise, nref references with echo
 * (a decaying filter per path, 40 samples of delay). */
const ysptest::EnginePcm &engine_scene(int nmic, int nref);

/* The percentage of one core a hop takes: the benchmark's time per hop
 * over the hop's duration. */
inline benchmark::Counter core_pct(int hop)
{
    return benchmark::Counter((double)hop / kRate / 100.0,
                              benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

struct SpeexPeer {
    int nmic, nref, hop, hops;
    SpeexEchoState *echo;
    SpeexPreprocessState *pre;
    std::vector<short> mic, ref, out;

    SpeexPeer(int nmic, int nref, int hop);
    ~SpeexPeer();
    SpeexPeer(const SpeexPeer &) = delete;
    SpeexPeer &operator=(const SpeexPeer &) = delete;
    void feed(int h);
};

} // namespace yspbench

#endif
