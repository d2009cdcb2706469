/*
 * Times the creation of the dnmspec tables and the scoring of one window of covariances, each next
 * to a reference computation. The creation benchmarks make their own ring or matrices, while both
 * scoring benchmarks share one Pairs object, built on first use, so its six estimators are started
 * over the grid just once. A scoring pass hands each bin's covariance, with a grid index, either
 * to the library or to a naive sum. That sum reads its steering, gamma and dnm tables from the
 * started library objects, so the two sides differ in the scoring arithmetic and not in their
 * inputs.
 */
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cmath>
#include <complex>
#include <random>
#include <vector>

#include "bench/ssl/window.h"
#include "tests/support/lapack.h"
#include "ysp/ssl/dnmspec.h"
#include "ysp/ssl/pairspec.h"

/* The diffuse-model estimator's creation at the localiser's grid (360
 * points x 161 bins): time and heap, beside the bare cost of as many
 * LAPACK zgeev calls on the same rank-one matrices (the floor the
 * per-point decomposition sets). And one window's pair scoring (158 bins x
 * 360 points, 6 pairs of a 4-microphone ring) for each pair kind, beside a
 * naive double-precision transcription of the same terms. */

namespace {

using namespace sslbench;

size_t heap_bytes()
{
    // uordblks counts bytes in use inside the malloc arenas and leaves out blocks that malloc
    // serves through mmap, as it does for large requests; hblkhd adds those, so big tables are
    // counted either way.
    struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;
}

void BM_dnmspec_create(benchmark::State &state)
{
    Ring r((int)state.range(0));
    int n = (int)r.mic.size();
    double peak = 0;
    for (auto _ : state) {
        size_t before = heap_bytes();
        ysp_dnmspec_t *s = ysp_dnmspec_new(kNbin, n, kGrid);
        for (int g = 0; g < kGrid; ++g)
            ysp_dnmspec_start(s, r.mic.data(), kRate, g, kSpeed, (float)g, 0.0f);
        // The tables are all that stays; start's scratch is a few matrices.
        peak = (double)(heap_bytes() - before);
        benchmark::DoNotOptimize(s->fit[kGrid - 1][80][0]);
        ysp_dnmspec_delete(s);
    }
    state.counters["heap_MiB"] = peak / (1 << 20);
    // The expected table size, to set against heap_MiB: n * n + 2 * n entries of 8 bytes per bin
    // and grid point. For n = 4 that is 24 * 8 = 192 bytes, times 360 * 161, or about 10.6 MiB.
    state.counters["tables_MiB"] = (double)kGrid * kNbin * (n * n + 2 * n) * 8 / (1 << 20);
    state.counters["zgeev_calls"] = (double)kGrid * (kNbin - 2);
}

/* Floor: zgeev on a rank-one a d^T per grid point and bin, nothing else. */
void BM_zgeev_floor(benchmark::State &state)
{
    int n = (int)state.range(0);
    std::mt19937 rng(1);
    std::normal_distribution<double> g;
    std::vector<std::complex<double>> a(n), d(n), A(n * n), w(n), vr(n * n);
    std::vector<double> rwork(2 * n);
    std::complex<double> query;
    int lwork = -1, info = 0;
    // With lwork = -1 zgeev decomposes nothing and only writes its preferred workspace size into
    // query, so this call must come before work is allocated.
    zgeev_("N", "V", &n, A.data(), &n, w.data(), nullptr, &n, vr.data(), &n, &query, &lwork, rwork.data(), &info, 1, 1);
    lwork = (int)query.real();
    std::vector<std::complex<double>> work(lwork);
    for (auto _ : state) {
        for (int c = 0; c < kGrid * (kNbin - 2); ++c) {
            for (int i = 0; i < n; ++i) {
                a[i] = std::polar(1.0, 0.01 * c * (i + 1));
                d[i] = {g(rng), g(rng)};
            }
            // Column-major, as LAPACK expects. A is refilled before each call because zgeev
            // overwrites its input matrix.
            for (int i = 0; i < n; ++i)
                for (int j = 0; j < n; ++j)
                    A[i + j * n] = a[i] * d[j];
            zgeev_("N", "V", &n, A.data(), &n, w.data(), nullptr, &n, vr.data(), &n, work.data(), &lwork,
                   rwork.data(), &info, 1, 1);
            benchmark::DoNotOptimize(vr.data());
        }
    }
    state.counters["zgeev_calls"] = (double)kGrid * (kNbin - 2);
}

// These values are the benchmark arguments, and kinds() walks them from DS to DNM, so they must
// stay consecutive with DS first and DNM last.
enum Kind { DS, MVDR, MUSIC, DSW, MVDRW, DNM };

/* The six estimators of one ring, all started over the grid. */
struct Pairs {
    Ring ring{4};
    // Microphone indices are stored as floats. The position of a pair in this list is the index q
    // into the estimators' per-pair tables, so the order must be the same at start and when
    // scoring.
    std::vector<std::vector<float>> list{{0, 1}, {0, 2}, {0, 3}, {1, 2}, {1, 3}, {2, 3}};
    std::vector<float *> p;
    Window win{4};
    ysp_dsspec2_t *ds;
    ysp_mvdrspec2_t *mvdr;
    ysp_musicspec2_t *music;
    ysp_dswspec2_t *dsw;
    ysp_mvdrwspec2_t *mvdrw;
    ysp_dnmspec2_t *dnm;
    Pairs()
    {
        // p points into the rows of list, which must therefore not be resized while the estimators
        // are in use.
        for (auto &q : list)
            p.push_back(q.data());
        int np = (int)p.size();
        ds = ysp_dsspec2_new(kNbin, 4, np, kGrid);
        mvdr = ysp_mvdrspec2_new(kNbin, 4, np, kGrid);
        music = ysp_musicspec2_new(kNbin, 4, np, kGrid);
        dsw = ysp_dswspec2_new(kNbin, 4, np, kGrid);
        mvdrw = ysp_mvdrwspec2_new(kNbin, 4, np, kGrid);
        dnm = ysp_dnmspec2_new(kNbin, 4, np, kGrid);
        for (int g = 0; g < kGrid; ++g) {
            float **m = ring.mic.data(), th = (float)g;
            ysp_dsspec2_start(ds, m, kRate, p.data(), kSpeed, th, 0, g);
            ysp_mvdrspec2_start(mvdr, m, kRate, p.data(), kSpeed, th, 0, g);
            ysp_musicspec2_start(music, m, kRate, p.data(), kSpeed, th, 0, g);
            ysp_dswspec2_start(dsw, m, kRate, p.data(), kSpeed, th, 0, g);
            ysp_mvdrwspec2_start(mvdrw, m, kRate, p.data(), kSpeed, th, 0, g);
            ysp_dnmspec2_start(dnm, m, kRate, p.data(), kSpeed, th, 0, g);
        }
    }
    ~Pairs()
    {
        ysp_dsspec2_delete(ds);
        ysp_mvdrspec2_delete(mvdr);
        ysp_musicspec2_delete(music);
        ysp_dswspec2_delete(dsw);
        ysp_mvdrwspec2_delete(mvdrw);
        ysp_dnmspec2_delete(dnm);
    }
    // Each kind gets the same arguments: the pair list, the covariance of bin k and the grid index
    // g. The window's inverse and p0 are not passed.
    float score(int kind, ysp_complex_t *R, int k, int g)
    {
        switch (kind) {
        case DS: return ysp_dsspec2_flush_spec_k(ds, p.data(), nullptr, R, nullptr, k, g, 0, 0);
        case MVDR: return ysp_mvdrspec2_flush_spec_k(mvdr, p.data(), nullptr, R, nullptr, k, g, 0, 0);
        case MUSIC: return ysp_musicspec2_flush_spec_k(music, p.data(), nullptr, R, nullptr, k, g, 0, 0);
        case DSW: return ysp_dswspec2_flush_spec_k(dsw, p.data(), nullptr, R, nullptr, k, g, 0, 0);
        case MVDRW: return ysp_mvdrwspec2_flush_spec_k(mvdrw, p.data(), nullptr, R, nullptr, k, g, 0, 0);
        default: return ysp_dnmspec2_flush_spec_k(dnm, p.data(), nullptr, R, nullptr, k, g, 0, 0);
        }
    }
    /* The same sum in double with std::complex, term by term. */
    double naive(int kind, const ysp_complex_t *R, int k, int g)
    {
        using cd = std::complex<double>;
        double sum = 0;
        for (size_t q = 0; q < p.size(); ++q) {
            int i = (int)p[q][0], j = (int)p[q][1];
            double Rii = R[i * 4 + i].a, Rjj = R[j * 4 + j].a, t = Rii + Rjj;
            cd Rij(R[i * 4 + j].a, R[i * 4 + j].b), Rji(R[j * 4 + i].a, R[j * 4 + i].b);
            const ysp_complex_t &es = ds->steer[g][k][q];
            cd e(es.a, es.b);
            // P is the determinant of the pair's 2x2 covariance over t - 2r, the minimum-variance
            // output power. With Rii = Rjj = 2, Rij = 1 and e = 1: t = 4, r = 1, P = 3 / 2 = 1.5,
            // and both the DS term 6 / 2 and the MVDR term 1.5 / 0.5 come to 3.
            double r = (Rij * e).real(), P = (Rii * Rjj - (Rij * Rji).real()) / (t - 2 * r);
            double G = kind == DSW ? dsw->gamma[k][q] : mvdrw->gamma[k][q];
            switch (kind) {
            case DS: sum += (t + 2 * r) / (t - 2 * r); break;
            case MVDR: sum += P / (t / 2 - P); break;
            // Gamma rescales the plain ratio: at G = 0 a DS ratio of 3 becomes 1.5 - 0.5 = 1, and
            // at G = -1 it is left as it was.
            case DSW: sum += ((1 - G) / 2 * (t + 2 * r)) / (t - 2 * r) - (G + 1) / 2; break;
            case MVDRW: sum += ((1 - G) / 2 * P) / (t / 2 - P) - (G + 1) / 2; break;
            case MUSIC: {
                double m = std::norm(Rij);
                // Uncorrelated channels would make the division by Rij below divide by zero; such
                // a pair adds nothing and the loop goes on to the next one.
                if (m == 0)
                    break;
                // The larger eigenvalue of the 2x2 matrix, whose eigenvector is (1, w). For t = 4
                // and determinant 3 it is (4 + 2) / 2 = 3, and w = (3 - 2) / 1 = 1.
                double lambda = (t + std::sqrt(t * t - 4 * (Rii * Rjj - m))) / 2;
                cd w = (lambda - Rii) / Rij;
                // The subtracted fraction is the squared cosine between eigenvector and steering
                // vector, 1 at a perfect match. The small excess over 1 keeps the term finite
                // there, at about 1e10.
                sum += 1 / (1.0000000001 - std::norm(1.0 + std::conj(w) * e) / ((1 + std::norm(w)) * (1 + std::norm(e))));
                break;
            }
            default: {
                cd ji(dnm->dnm_ji[g][k][q].a, dnm->dnm_ji[g][k][q].b), ij(dnm->dnm_ij[g][k][q].a, dnm->dnm_ij[g][k][q].b);
                double base = dnm->dnm_ii[g][k][q] * Rii + dnm->dnm_jj[g][k][q] * Rjj;
                double A = base - 2 * (Rji * ji).real(), B = base + 2 * (Rij * ij).real();
                double num = A * dnm->dnm_num[g][k][q] + B / 2, den = A * dnm->dnm_den[g][k][q];
                // A term counts only when both parts are positive, which also keeps a zero
                // denominator out of the division.
                sum += num > 0 && den > 0 ? num / den : 0;
            }
            }
        }
        return sum;
    }
};

Pairs &pairs()
{
    static Pairs p;
    return p;
}

void BM_pair_flush(benchmark::State &state)
{
    Pairs &ps = pairs();
    int kind = (int)state.range(0);
    std::vector<float> out(kGrid);
    for (auto _ : state) {
        // Bins 1 to 158 by 360 directions make 56880 scores per iteration. Each bin overwrites
        // out, so nothing is summed over frequency.
        for (int k = 1; k < kNbin - 2; ++k)
            for (int g = 0; g < kGrid; ++g)
                out[g] = ps.score(kind, ps.win.R[k].data(), k, g);
        benchmark::DoNotOptimize(out.data());
    }
}

void BM_pair_naive(benchmark::State &state)
{
    Pairs &ps = pairs();
    int kind = (int)state.range(0);
    std::vector<double> out(kGrid);
    for (auto _ : state) {
        // These bounds must match those of BM_pair_flush, or the two times no longer cover the
        // same work.
        for (int k = 1; k < kNbin - 2; ++k)
            for (int g = 0; g < kGrid; ++g)
                out[g] = ps.naive(kind, ps.win.R[k].data(), k, g);
        benchmark::DoNotOptimize(out.data());
    }
}

/* Kind 0 ... 5: dsspec2, mvdrspec2, musicspec2, dswspec2, mvdrwspec2, dnmspec2. */
void kinds(benchmark::internal::Benchmark *b)
{
    for (int k = DS; k <= DNM; ++k)
        b->Arg(k);
    b->Unit(benchmark::kMicrosecond);
}

} // namespace

// One iteration already starts all 360 grid points. The microphone counts match those of
// BM_zgeev_floor, so each creation time has its own floor.
BENCHMARK(BM_dnmspec_create)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_zgeev_floor)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_pair_flush)->Apply(kinds);
BENCHMARK(BM_pair_naive)->Apply(kinds);
