#ifndef BENCH_ENGINES_PEER_H
#define BENCH_ENGINES_PEER_H
#include <benchmark/benchmark.h>
#include <speex/speex_echo.h>
#include <speex/speex_preprocess.h>

#include <time.h>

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

/* The thread's CPU seconds: on a loaded machine wall time also counts the
 * time other processes held the core. */
inline double thread_cpu_seconds()
{
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return (double)t.tv_sec + 1e-9 * (double)t.tv_nsec;
}

/* The percentage of one core a hop takes, as counter "core_pct": the CPU
 * time per hop over the hop's duration. Made before the loop, it reports
 * when it goes out of scope after it. */
struct CorePct {
    benchmark::State &state;
    int hop;
    double t0 = thread_cpu_seconds();
    CorePct(benchmark::State &s, int h) : state(s), hop(h) {}
    ~CorePct()
    {
        double secs = thread_cpu_seconds() - t0;
        double audio = (double)state.iterations() * hop / kRate;
        state.counters["core_pct"] = audio > 0 ? 100.0 * secs / audio : 0.0;
    }
};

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
