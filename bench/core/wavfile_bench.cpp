/*
 * Times appending 512-byte blocks through the WAV writer, at two settings of its interval, against
 * bare fwrite calls. Both loops restart their file outside the timed part and remove it at the
 * end.
 */
#include "ysp/core/wavfile.h"

#include <benchmark/benchmark.h>

#include <stdio.h>
#include <stdlib.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

/* Files are started afresh every so many writes so a long run stays at
 * 16 MiB on disk. */
constexpr int kWritesPerFile = 32768;
constexpr int kBlock = 512;

// The process id keeps simultaneous runs from writing to the same file.
std::string bench_path()
{
    return "/tmp/ysp-wavfile-bench-" + std::to_string(getpid()) + ".wav";
}

void BM_WavfileWrite(benchmark::State &state)
{
    const std::string path = bench_path();
    const std::vector<char> block(kBlock, 3);
    ysp_wavfile_t *w = ysp_wavfile_new(16000);
    w->interval = (int)state.range(0);
    ysp_wavfile_open(w, path.c_str());
    int n = 0;
    for (auto _ : state) {
        // The count is raised before the write, so the first file takes 32767 blocks. Each later
        // one takes 32768, as the write right after a restart is not counted.
        if (++n == kWritesPerFile) {
            state.PauseTiming();
            ysp_wavfile_open(w, path.c_str());
            n = 0;
            state.ResumeTiming();
        }
        benchmark::DoNotOptimize(ysp_wavfile_write(w, block.data(), kBlock));
    }
    ysp_wavfile_delete(w);
    remove(path.c_str());
    state.SetBytesProcessed(state.iterations() * kBlock);
}
BENCHMARK(BM_WavfileWrite)->Arg(0)->Arg(-1);

// The floor: the same appends as plain fwrite calls.
void BM_PlainFwrite(benchmark::State &state)
{
    const std::string path = bench_path();
    const std::vector<char> block(kBlock, 3);
    FILE *f = fopen(path.c_str(), "wb");
    int n = 0;
    for (auto _ : state) {
        if (++n == kWritesPerFile) {
            state.PauseTiming();
            fclose(f);
            f = fopen(path.c_str(), "wb");
            n = 0;
            state.ResumeTiming();
        }
        // stdio buffering stays on, so a call need not reach the system each time.
        benchmark::DoNotOptimize(fwrite(block.data(), kBlock, 1, f));
    }
    fclose(f);
    remove(path.c_str());
    state.SetBytesProcessed(state.iterations() * kBlock);
}
BENCHMARK(BM_PlainFwrite);

} // namespace
