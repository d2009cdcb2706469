/*
 * Measures how much faster than real time two localisers run on random input, one fed spectra
 * frame by frame and the other fed PCM blocks. Each is configured from a small text that joins the
 * shared microphone layout with the options of the case. The hand-written MVDR peer works on its
 * own random frames, with steering computed from the same positions. All of them report through
 * realtime(), which needs the seconds of audio that one iteration stands for.
 */
#include <benchmark/benchmark.h>

#include <cmath>
#include <complex>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include "ysp/core/cfg_file.h"
#include "ysp/ssl/ssl.h"
#include "ysp/ssl/ssl2.h"

/* The grid localiser per 10 ms frame at its defaults (4 microphones, 158
 * bins, 360 points), plain and on the covariance path, and the block
 * localiser per second of 4-channel PCM; the counter "x_realtime" is audio
 * time per processing time. Peer: a naive double-precision covariance step
 * with MVDR scoring over the same frames. */

namespace {

using cd = std::complex<double>;

const char *kMics = "mic={ a=[0.035,0,0]; b=[0,0.035,0]; c=[-0.035,0,0]; d=[0,-0.035,0]; };";
// Must list the same positions in the same order as kMics, otherwise the peer would steer for a
// different array than the localisers.
const double kPos[4][3] = {{0.035, 0, 0}, {0, 0.035, 0}, {-0.035, 0, 0}, {0, -0.035, 0}};

// Owns the configuration and the localiser built from it, and deletes the localiser first. The
// entries of rows point into frames, so the frames must keep their size after construction.
struct Ssl2Bench {
    ysp_ssl2_cfg_t cfg{};
    ysp_ssl2_t *s = nullptr;
    std::vector<std::vector<ysp_complex_t>> frames;
    std::vector<std::vector<ysp_complex_t *>> rows;
    explicit Ssl2Bench(const std::string &aspec)
    {
        ysp_ssl2_cfg_init(&cfg);
        // The case's options go inside the aspec block after the microphones; an empty string
        // leaves the defaults from ysp_ssl2_cfg_init in place.
        const std::string text = "aspec={ " + std::string(kMics) + aspec + " };";
        ysp_cfg_file_t *file = ysp_cfg_file_new();
        ysp_cfg_file_feed(file, text.data(), (int)text.size());
        ysp_ssl2_cfg_update_local(&cfg, file->main);
        ysp_cfg_file_delete(file);
        // Runs after the parsed values are in and before the localiser is created from the
        // configuration.
        ysp_ssl2_cfg_update(&cfg);
        s = ysp_ssl2_new(&cfg);
        std::mt19937 rng(1);
        std::normal_distribution<float> n;
        frames.resize(8);
        rows.resize(8);
        for (int f = 0; f < 8; ++f) {
            // The frame size depends on s->nbin, so the spectra can only be drawn once the
            // localiser exists.
            frames[f].resize((size_t)s->nbin * 4);
            for (auto &x : frames[f])
                x = {n(rng), n(rng)};
            // Row k points at the four microphone values of bin k, which lie next to each other in
            // the frame.
            for (int k = 0; k < s->nbin; ++k)
                rows[f].push_back(&frames[f][(size_t)k * 4]);
        }
    }
    ~Ssl2Bench()
    {
        ysp_ssl2_delete(s);
        ysp_ssl2_cfg_clean(&cfg);
    }
};

void realtime(benchmark::State &state, double seconds_per_iteration)
{
    // A rate counter is divided by the elapsed time: 1000 iterations of 0.010 s are 10 s of audio,
    // and done in 2 s they report 5.
    state.counters["x_realtime"] =
        benchmark::Counter((double)state.iterations() * seconds_per_iteration,
                           benchmark::Counter::kIsRate);
}

void BM_ssl2_frame(benchmark::State &state, const char *aspec)
{
    Ssl2Bench b(aspec);
    int f = 0;
    for (auto _ : state) {
        ysp_ssl2_feed_fft2(b.s, b.rows[f].data(), 0);
        // The mask wraps the index over the eight prepared frames, so 7 is followed by 0.
        f = (f + 1) & 7;
    }
    benchmark::DoNotOptimize(b.s->grid[0].nspecsum);
    realtime(state, 0.010);
}

/* Peer: one frame's covariance rebuild (3 frames x 13 bins, double),
 * Gauss-Jordan inverse and MVDR ratio over 360 points, for 158 bins. */
void BM_naive_mvdr_frame(benchmark::State &state)
{
    const int nbin = 161, n = 4, lf = 6, ngrid = 360;
    std::mt19937 rng(1);
    std::normal_distribution<double> nd;
    std::vector<std::vector<cd>> x(3, std::vector<cd>((size_t)nbin * n));
    for (auto &f : x)
        for (auto &v : f)
            v = {nd(rng), nd(rng)};
    std::vector<cd> steer((size_t)ngrid * nbin * n);
    for (int g = 0; g < ngrid; ++g)
        for (int k = 0; k < nbin; ++k)
            for (int m = 0; m < n; ++m) {
                // Bins are 16000 / 320 = 50 Hz apart, so k = 20 means 1000 Hz.
                const double th = g * M_PI / 180, om = 2 * M_PI * k * 16000.0 / 320;
                // The delay is the position projected on the look direction over a sound speed of
                // 340. For microphone 0 at azimuth 0 it is 0.035 / 340, about 0.10 ms.
                const double tau = (cos(th) * kPos[m][0] + sin(th) * kPos[m][1]) / 340.0;
                steer[((size_t)g * nbin + k) * n + m] = std::polar(1.0, om * tau);
            }
    double wt[3], wf[13];
    // The divisor 4 leaves out the zero end points of the raised cosine, so the three frames weigh
    // 0.5, 1 and 0.5. The 13 bin weights below are formed the same way and peak at 1 for i = 6.
    for (int i = 0; i < 3; ++i)
        wt[i] = 0.5 * (1 - cos(2 * M_PI * (i + 1) / 4));
    for (int i = 0; i < 13; ++i)
        wf[i] = 0.5 * (1 - cos(2 * M_PI * (i + 1) / 14));
    std::vector<double> sums(ngrid);
    for (auto _ : state) {
        for (int k = 1; k < 159; ++k) {
            // The left four columns hold the covariance and the right four start as the identity,
            // so elimination leaves the inverse on the right.
            cd R[4][8] = {};
            double s = 0;
            // The range is clipped to bins 1 to 159, with k1 exclusive. For k = 1 it covers bins 1
            // to 7, and for k = 158 bins 152 to 159. Dividing by the summed weights s later makes
            // up for the missing bins.
            const int k0 = std::max(1, k - lf), k1 = std::min(k + lf + 1, nbin - 1);
            for (int j = 0; j < 3; ++j)
                for (int kk = k0; kk < k1; ++kk) {
                    const double w = wt[j] * wf[kk - k0];
                    s += w;
                    const cd *v = &x[j][(size_t)kk * n];
                    for (int a = 0; a < n; ++a)
                        for (int c = 0; c < n; ++c)
                            R[a][c] += w * v[a] * std::conj(v[c]);
                }
            double p0 = 0;
            for (int a = 0; a < n; ++a) {
                for (int c = 0; c < n; ++c)
                    R[a][c] /= s;
                // Mean power per microphone, taken from the diagonal after normalisation; the
                // score below compares the beam output with it.
                p0 += R[a][a].real() / n;
                R[a][n + a] = 1;
            }
            for (int c = 0; c < n; ++c) { // Gauss-Jordan with partial pivoting
                int p = c;
                for (int r = c + 1; r < n; ++r)
                    if (std::norm(R[r][c]) > std::norm(R[p][c]))
                        p = r;
                // Swaps whole rows, so the right half follows the same exchange.
                std::swap(R[p], R[c]);
                const cd inv = 1.0 / R[c][c];
                for (int j = 0; j < 2 * n; ++j)
                    R[c][j] *= inv;
                for (int r = 0; r < n; ++r)
                    if (r != c) {
                        // The factor has to be copied first, because the loop changes R[r][c]
                        // itself when j reaches c.
                        const cd f = R[r][c];
                        for (int j = 0; j < 2 * n; ++j)
                            R[r][j] -= f * R[c][j];
                    }
            }
            for (int g = 0; g < ngrid; ++g) {
                const cd *a = &steer[((size_t)g * nbin + k) * n];
                cd q = 0;
                for (int r = 0; r < n; ++r) {
                    cd t = 0;
                    for (int c = 0; c < n; ++c)
                        t += R[r][n + c] * a[c];
                    q += std::conj(a[r]) * t;
                }
                // q is a^H R^-1 a, so its reciprocal is the MVDR output power. The imaginary part
                // is only rounding, as R is Hermitian. With p0 = 1 and p = 0.2 the score is 0.2 /
                // 0.8 = 0.25.
                const double p = 1 / q.real(), d = p0 - p;
                sums[g] += d < 1e-6 ? p * 1e6 : p / d;
            }
        }
        benchmark::DoNotOptimize(sums.data());
    }
    realtime(state, 0.010);
}

void BM_ssl_second(benchmark::State &state, const char *aspec)
{
    const std::string text = "min_energy=1e30; aspec={ " + std::string(kMics) + aspec + " };";
    // A writable array is required, since mkstemp replaces the trailing X characters in place.
    char path[] = "/tmp/ssl_bench_XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0 || write(fd, text.data(), text.size()) != (ssize_t)text.size()) {
        state.SkipWithError("no temporary file");
        return;
    }
    close(fd);
    ysp_ssl_cfg_t *cfg = ysp_ssl_cfg_new(path);
    // The file is only needed while the configuration is read, so its name is removed before any
    // later step can fail.
    unlink(path);
    ysp_ssl_t *s = cfg ? ysp_ssl_new(cfg) : nullptr;
    if (!s) {
        state.SkipWithError("no localiser");
        ysp_ssl_cfg_delete(cfg);
        return;
    }
    std::mt19937 rng(2);
    std::uniform_int_distribution<int> u(-8000, 8000);
    std::vector<std::vector<short>> ch(4, std::vector<short>(16000));
    for (auto &c : ch)
        for (auto &v : c)
            v = (short)u(rng);
    short *p[4];
    for (auto _ : state) {
        // 100 blocks of 160 samples use up the 16000 samples of each channel, one second at 16
        // kHz; the last block starts at 15840. Every iteration replays the same second into the
        // running localiser.
        for (int i = 0; i < 100; ++i) {
            for (int c = 0; c < 4; ++c)
                p[c] = ch[c].data() + i * 160;
            ysp_ssl_feed_count(s, p, 160, 0);
        }
    }
    benchmark::DoNotOptimize(s->grid[0].nspecsum);
    realtime(state, 1.0);
    ysp_ssl_delete(s);
    ysp_ssl_cfg_delete(cfg);
}

} // namespace

BENCHMARK_CAPTURE(BM_ssl2_frame, gccspec, "")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_ssl2_frame, mvdrspec_lt1_lf6, "use_gccspec=0; use_mvdrspec=1;")
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_naive_mvdr_frame)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_ssl_second, gccspec, "")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ssl_second, mvdrspec, "use_gccspec=0; use_mvdrspec=1;")
    ->Unit(benchmark::kMillisecond);
