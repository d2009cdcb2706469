#include "ysp/ssl/pairspec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "tests/support/alloc_count.h"
#include "tests/support/cfg_tree.h"
#include "tests/support/scene.h"
#include "tests/ysp/ssl/arrays.h"
#include "tests/ysp/ssl/covs.h"
#include "ysp/ssl/aspec.h"

namespace pairspec_test {

namespace {

using ssltest::kMic4;
using ssltest::kMic5;
using ssltest::rows;

using ld = long double;
using cd = std::complex<double>;

const int kRate = 16000;
const float kSpeed = 340.0f;

enum Kind { DS, MVDR, MUSIC, DSW, MVDRW, DNM, NKIND };
const char *const kName[NKIND] = {"dsspec2", "mvdrspec2", "musicspec2", "dswspec2", "mvdrwspec2", "dnmspec2"};

template <class T> struct Del;
#define YSP_TEST_DEL(k)                                                                            \
    template <> struct Del<ysp_##k##_t> {                                                          \
        void operator()(ysp_##k##_t *s) const { ysp_##k##_delete(s); }                             \
    };
YSP_TEST_DEL(dsspec2)
YSP_TEST_DEL(mvdrspec2)
YSP_TEST_DEL(musicspec2)
YSP_TEST_DEL(dswspec2)
YSP_TEST_DEL(mvdrwspec2)
YSP_TEST_DEL(dnmspec2)
#undef YSP_TEST_DEL
template <class T> using Ptr = std::unique_ptr<T, Del<T>>;

/* A pair list as the estimators take it. */
struct PairList {
    std::vector<std::vector<float>> v;
    std::vector<float *> p;
    PairList(std::initializer_list<std::pair<float, float>> l)
    {
        for (auto &q : l)
            v.push_back({q.first, q.second});
        for (auto &r : v)
            p.push_back(r.data());
    }
    int n() const { return (int)p.size(); }
    float **data() { return p.empty() ? nullptr : p.data(); }
};

/* All six kinds over one geometry and pair list. */
struct Six {
    int nbin, nmic;
    PairList &pairs;
    Ptr<ysp_dsspec2_t> ds;
    Ptr<ysp_mvdrspec2_t> mvdr;
    Ptr<ysp_musicspec2_t> music;
    Ptr<ysp_dswspec2_t> dsw;
    Ptr<ysp_mvdrwspec2_t> mvdrw;
    Ptr<ysp_dnmspec2_t> dnm;
    Six(int nbin_, int nmic_, PairList &pl, int ngrid)
        : nbin(nbin_), nmic(nmic_), pairs(pl), ds(ysp_dsspec2_new(nbin, nmic, pl.n(), ngrid)),
          mvdr(ysp_mvdrspec2_new(nbin, nmic, pl.n(), ngrid)), music(ysp_musicspec2_new(nbin, nmic, pl.n(), ngrid)),
          dsw(ysp_dswspec2_new(nbin, nmic, pl.n(), ngrid)), mvdrw(ysp_mvdrwspec2_new(nbin, nmic, pl.n(), ngrid)),
          dnm(ysp_dnmspec2_new(nbin, nmic, pl.n(), ngrid))
    {
        EXPECT_TRUE(ds && mvdr && music && dsw && mvdrw && dnm);
    }
    void start(float **mic, int g, float theta, float phi)
    {
        float **p = pairs.data();
        ASSERT_EQ(ysp_dsspec2_start(ds.get(), mic, kRate, p, kSpeed, theta, phi, g), 0);
        ASSERT_EQ(ysp_mvdrspec2_start(mvdr.get(), mic, kRate, p, kSpeed, theta, phi, g), 0);
        ASSERT_EQ(ysp_musicspec2_start(music.get(), mic, kRate, p, kSpeed, theta, phi, g), 0);
        ASSERT_EQ(ysp_dswspec2_start(dsw.get(), mic, kRate, p, kSpeed, theta, phi, g), 0);
        ASSERT_EQ(ysp_mvdrwspec2_start(mvdrw.get(), mic, kRate, p, kSpeed, theta, phi, g), 0);
        ASSERT_EQ(ysp_dnmspec2_start(dnm.get(), mic, kRate, p, kSpeed, theta, phi, g), 0);
    }
    float score(int kind, ysp_complex_t *R, int k, int g)
    {
        float **p = pairs.data();
        switch (kind) {
        case DS: return ysp_dsspec2_flush_spec_k(ds.get(), p, nullptr, R, nullptr, k, g, 0, 0);
        case MVDR: return ysp_mvdrspec2_flush_spec_k(mvdr.get(), p, nullptr, R, nullptr, k, g, 0, 0);
        case MUSIC: return ysp_musicspec2_flush_spec_k(music.get(), p, nullptr, R, nullptr, k, g, 0, 0);
        case DSW: return ysp_dswspec2_flush_spec_k(dsw.get(), p, nullptr, R, nullptr, k, g, 0, 0);
        case MVDRW: return ysp_mvdrwspec2_flush_spec_k(mvdrw.get(), p, nullptr, R, nullptr, k, g, 0, 0);
        default: return ysp_dnmspec2_flush_spec_k(dnm.get(), p, nullptr, R, nullptr, k, g, 0, 0);
        }
    }

    /* The term of pair p, in long double from the same single-precision tables. */
    ld ref_term(int kind, const ysp_complex_t *R, int p, int k, int g) const
    {
        int i = (int)pairs.v[p][0], j = (int)pairs.v[p][1], n = nmic;
        ld Rii = R[i * n + i].a, Rjj = R[j * n + j].a, t = Rii + Rjj;
        std::complex<ld> Rij(R[i * n + j].a, R[i * n + j].b), Rji(R[j * n + i].a, R[j * n + i].b);
        const ysp_complex_t *steer = kind == DSW ? dsw->steer[g][k] : kind == MVDRW ? mvdrw->steer[g][k]
                                     : kind == MUSIC ? music->steer[g][k] : kind == MVDR ? mvdr->steer[g][k]
                                                                                         : ds->steer[g][k];
        std::complex<ld> e(steer[p].a, steer[p].b);
        ld r = (Rij * e).real();
        ld P = (Rii * Rjj - (Rij * Rji).real()) / (t - 2 * r);
        ld G = kind == DSW ? dsw->gamma[k][p] : kind == MVDRW ? mvdrw->gamma[k][p] : 0;
        switch (kind) {
        case DS: return (t + 2 * r) / (t - 2 * r);
        case MVDR: return P / (t / 2 - P);
        case DSW: return ((1 - G) / 2 * (t + 2 * r)) / (t - 2 * r) - (G + 1) / 2;
        case MVDRW: return ((1 - G) / 2 * P) / (t / 2 - P) - (G + 1) / 2;
        case MUSIC: {
            ld m = std::norm(Rij);
            if (m == 0)
                return 0;
            ld lambda = (t + std::sqrt(t * t - 4 * (Rii * Rjj - m))) / 2;
            std::complex<ld> w = (lambda - Rii) / Rij;
            ld va = std::norm(1.0L + std::conj(w) * e), vv = 1 + std::norm(w), aa = 1 + std::norm(e);
            return 1 / (1.0000000001L - va / (vv * aa));
        }
        default: {
            const ysp_dnmspec2_t *d = dnm.get();
            std::complex<ld> ji(d->dnm_ji[g][k][p].a, d->dnm_ji[g][k][p].b), ij(d->dnm_ij[g][k][p].a, d->dnm_ij[g][k][p].b);
            ld base = d->dnm_ii[g][k][p] * Rii + d->dnm_jj[g][k][p] * Rjj;
            ld A = base - 2 * (Rji * ji).real(), B = base + 2 * (Rij * ij).real();
            ld num = A * d->dnm_num[g][k][p] + B / 2, den = A * d->dnm_den[g][k][p];
            return num > 0 && den > 0 ? num / den : 0;
        }
        }
    }
};

PairList all_pairs(int nmic)
{
    PairList pl({});
    for (int i = 0; i < nmic; ++i)
        for (int j = i + 1; j < nmic; ++j)
            pl.v.push_back({(float)i, (float)j});
    for (auto &r : pl.v)
        pl.p.push_back(r.data());
    return pl;
}

/* The pair phase e^(-j omega_k (tau_i - tau_j)), the coherence sin x / x and
 * the diffuse-model tables against double-precision geometry. */
TEST(PairSpec, TablesMatchTheGeometry)
{
    auto mic = rows(kMic5);
    const int nbin = 161;
    PairList pl = all_pairs(5);
    pl.v.push_back({3.7f, 1.2f}); // truncated to (3, 1)
    pl.p.clear();
    for (auto &r : pl.v)
        pl.p.push_back(r.data());
    Six s(nbin, 5, pl, 3);
    const float dirs[3][2] = {{0, 0}, {123.4f, 25}, {-70, -40}};
    for (int g = 0; g < 3; ++g)
        s.start(mic.data(), g, dirs[g][0], dirs[g][1]);
    for (int g = 0; g < 3; ++g) {
        double th = dirs[g][0] * M_PI / 180, ph = dirs[g][1] * M_PI / 180;
        double u[3] = {std::cos(ph) * std::cos(th), std::cos(ph) * std::sin(th), std::sin(ph)};
        for (int p = 0; p < pl.n(); ++p) {
            int i = (int)pl.v[p][0], j = (int)pl.v[p][1];
            double dtau = 0, d2 = 0;
            for (int c = 0; c < 3; ++c) {
                dtau += u[c] * ((double)kMic5[i][c] - kMic5[j][c]) / kSpeed;
                d2 += std::pow((double)kMic5[i][c] - kMic5[j][c], 2);
            }
            for (int k = 0; k < nbin; ++k) {
                bool edge = k == 0 || k == nbin - 1;
                double om = 2 * M_PI * k * kRate / (2.0 * (nbin - 1));
                cd want = edge ? 0.0 : std::exp(cd(0, -om * dtau));
                double x = om * std::sqrt(d2) / kSpeed;
                double gam = edge ? 0.0 : std::sin(x) / x;
                for (auto *t : {s.ds->steer[g][k], s.mvdr->steer[g][k], s.music->steer[g][k], s.dsw->steer[g][k],
                                s.mvdrw->steer[g][k]}) {
                    ASSERT_NEAR(t[p].a, want.real(), 2e-6) << g << " " << p << " " << k;
                    ASSERT_NEAR(t[p].b, want.imag(), 2e-6) << g << " " << p << " " << k;
                }
                ASSERT_NEAR(s.dsw->gamma[k][p], gam, 1e-6) << p << " " << k;
                ASSERT_EQ(s.dsw->gamma[k][p], s.mvdrw->gamma[k][p]);

                // The diffuse-model tables in double from the same Gamma and phase.
                const ysp_dnmspec2_t *d = s.dnm.get();
                double G = s.dsw->gamma[k][p], c = s.ds->steer[g][k][p].a, sn = s.ds->steer[g][k][p].b;
                double a = 1 - G * c, u0 = 0.7071067811865476 / a, U = a * u0, V = G * sn * u0;
                double Y = sn * sn + (G - c) * (G - c);
                double Z = (G * sn * (G - c) + sn * (G * c - 1)) / Y, X = ((G - c) * (G * c - 1) - sn * G * sn) / Y;
                double F = U * Z + V * X, Gg = U * X - V * Z, D = std::max(G * G + 1 - 2 * G * c, 1e-12), h = 0.5 / D;
                const double tab[8][2] = {{d->dnm_ii[g][k][p], V * V + U * U},
                                          {d->dnm_jj[g][k][p], F * F + Gg * Gg},
                                          {d->dnm_ji[g][k][p].a, U * Gg - V * F},
                                          {d->dnm_ji[g][k][p].b, V * Gg + U * F},
                                          {d->dnm_ij[g][k][p].a, U * Gg + V * F},
                                          {d->dnm_ij[g][k][p].b, V * Gg - U * F},
                                          {d->dnm_num[g][k][p], (G * G - 1) * h},
                                          {d->dnm_den[g][k][p], 2 * (1 - G * c) * h}};
                // Near Gamma c = 1 (low bins) the recipe divides by small
                // differences, which magnify the single-precision rounding.
                double cond = 1 + 1 / D + 1 / std::fabs(a) + 1 / Y;
                for (int q = 0; q < 8; ++q) {
                    if (edge) {
                        ASSERT_EQ(tab[q][0], 0.0);
                        continue;
                    }
                    double w = tab[q][1];
                    ASSERT_NEAR(tab[q][0], w, (1e-4 + 1e-6 * cond) * std::fabs(w) + 1e-5) << "entry " << q << " g " << g << " p " << p << " k " << k;
                }
            }
        }
    }
}

/* Every kind on random Hermitian covariances against a long-double
 * transcription of its terms from the same tables. */
TEST(PairSpec, ScoresMatchExtendedPrecision)
{
    auto mic = rows(kMic5);
    const int nbin = 65;
    PairList pl = all_pairs(5);
    pl.v.push_back({4, 0}); // a pair given the other way round
    pl.p.clear();
    for (auto &r : pl.v)
        pl.p.push_back(r.data());
    Six s(nbin, 5, pl, 3);
    const float dirs[3][2] = {{20, 0}, {133.5f, 30}, {300, -15}};
    for (int g = 0; g < 3; ++g)
        s.start(mic.data(), g, dirs[g][0], dirs[g][1]);
    int dnm_counted = 0;
    for (unsigned seed = 1; seed <= 8; ++seed) {
        ssltest::Cov c(5, seed);
        for (int k = 1; k < nbin - 1; k += 2)
            for (int g = 0; g < 3; ++g)
                for (int kind = 0; kind < NKIND; ++kind) {
                    ld want = 0, scale = 0;
                    for (int p = 0; p < pl.n(); ++p) {
                        ld t = s.ref_term(kind, c.R.data(), p, k, g);
                        want += t;
                        scale += std::fabs(t);
                        dnm_counted += kind == DNM && t > 0;
                    }
                    float got = s.score(kind, c.R.data(), k, g);
                    ASSERT_NEAR(got, (double)want, 1e-4 * (double)scale + 1e-6)
                        << kName[kind] << " seed " << seed << " k " << k << " g " << g;
                }
    }
    EXPECT_GT(dnm_counted, 1000); // the diffuse-model terms are not all cut to 0
}

TEST(PairSpec, EmptyListAndEdgeBins)
{
    auto mic = rows(kMic4);
    ssltest::Cov c(4, 3);
    PairList none({});
    Six e(33, 4, none, 1);
    e.start(mic.data(), 0, 30, 0);
    PairList pl({{0, 1}, {1, 2}, {3, 0}});
    Six s(33, 4, pl, 1);
    s.start(mic.data(), 0, 30, 0);
    for (int kind = 0; kind < NKIND; ++kind) {
        for (int k = 0; k < 33; ++k)
            ASSERT_EQ(e.score(kind, c.R.data(), k, 0), 0.0f) << kName[kind];
        ASSERT_NE(s.score(kind, c.R.data(), 16, 0), 0.0f) << kName[kind];
    }
    // Bins 0 and nbin-1 hold zero tables: a term of 1 per pair for
    // delay-and-sum, 0 for the diffuse model.
    for (int k : {0, 32}) {
        EXPECT_EQ(s.score(DS, c.R.data(), k, 0), 3.0f);
        EXPECT_EQ(s.score(DNM, c.R.data(), k, 0), 0.0f);
    }
}

/* A plane wave in sensor noise peaks at its direction in a single bin.
 * MUSIC is left to the band-summed scene test: with an exact model its
 * terms at the source and at each pair's mirror directions are all near
 * 1e10, and rounding decides which is largest. */
TEST(PairSpec, PlaneWavePeaksAtItsDirection)
{
    auto ring = ssltest::ring(4, 320);
    auto mic = rows(kMic4);
    PairList pl({{0, 1}, {0, 2}, {1, 3}, {2, 3}});
    Six s(161, 4, pl, 360);
    for (int g = 0; g < 360; ++g)
        s.start(mic.data(), g, (float)g, 0);
    for (int theta : {0, 57, 211})
        for (int k : {12, 30}) {
            auto R = ssltest::to_float(ring.cov(theta, 1.0, 0.0, 0.05, k));
            for (int kind : {DS, MVDR, DSW, MVDRW, DNM}) {
                std::vector<float> sc(360);
                for (int g = 0; g < 360; ++g)
                    sc[g] = s.score(kind, R.data(), k, g);
                int best = (int)(std::max_element(sc.begin(), sc.end()) - sc.begin());
                EXPECT_LE(std::fabs(std::remainder(best - theta, 360.0)), 2.0)
                    << kName[kind] << " theta " << theta << " k " << k << " peak " << best;
            }
        }
}

/* Without noise the delay-and-sum terms are unbounded at the source (+inf
 * where the difference power rounds to 0) and no direction beats it. The
 * irregular 3-D array keeps every pair's mirror direction off the grid. */
TEST(PairSpec, NoiselessPlaneWaveIsUnboundedAtTheSource)
{
    auto mic = rows(kMic5);
    PairList pl = all_pairs(5);
    Six s(161, 5, pl, 360);
    ysp_test::Scene scene;
    scene.wins = 320;
    for (auto &m : kMic5)
        scene.mics.push_back({m[0], m[1], m[2]});
    for (int g = 0; g < 360; ++g)
        s.start(mic.data(), g, (float)g, 0);
    for (int theta : {0, 57, 211})
        for (int k : {12, 30, 70}) {
            auto a = ysp_test::steering(scene, theta, 0, ysp_test::bin_omega(scene, k));
            std::vector<ysp_complex_t> R;
            for (int i = 0; i < 5; ++i)
                for (int j = 0; j < 5; ++j) {
                    cd v = a[i] * std::conj(a[j]);
                    R.push_back({(float)v.real(), (float)v.imag()});
                }
            float at = s.score(DS, R.data(), k, theta);
            EXPECT_GT(at, 1e5f) << theta << " " << k;
            for (int g = 0; g < 360; ++g)
                ASSERT_LE(s.score(DS, R.data(), k, g), at) << theta << " " << k << " " << g;
        }
}

/* The diffuse-model terms stay >= 0 on indefinite matrices, and a NaN
 * term counts as 0. */
TEST(PairSpec, DiffuseModelNeverNegative)
{
    auto mic = rows(kMic5);
    PairList pl = all_pairs(5);
    Six s(33, 5, pl, 4);
    for (int g = 0; g < 4; ++g)
        s.start(mic.data(), g, 90.0f * g + 10, 0);
    std::mt19937 rng(11);
    std::normal_distribution<float> n;
    std::vector<ysp_complex_t> R(25);
    int positive = 0;
    for (int trial = 0; trial < 200; ++trial) {
        for (int i = 0; i < 5; ++i) {
            R[i * 6] = {3 * n(rng), 0};
            for (int j = i + 1; j < 5; ++j) {
                R[i * 5 + j] = {n(rng), n(rng)};
                R[j * 5 + i] = {R[i * 5 + j].a, -R[i * 5 + j].b};
            }
        }
        for (int k = 1; k < 32; k += 3)
            for (int g = 0; g < 4; ++g) {
                float v = s.score(DNM, R.data(), k, g);
                ASSERT_GE(v, 0.0f);
                positive += v > 0;
            }
    }
    EXPECT_GT(positive, 100);
    // A NaN in R(0, 1) makes that pair's term NaN, counted as 0.
    ssltest::Cov c(5, 2);
    ld rest = 0;
    for (int p = 1; p < pl.n(); ++p)
        rest += s.ref_term(DNM, c.R.data(), p, 9, 0);
    c.R[1] = {NAN, 0};
    float v = s.score(DNM, c.R.data(), 9, 0);
    EXPECT_NEAR(v, (double)rest, 1e-4 * (double)rest + 1e-6);
}

/* gamma follows the positions of the first start after a reset. */
TEST(PairSpec, GammaComesFromTheFirstStartAfterReset)
{
    auto m4 = rows(kMic4);
    float wide[4][3] = {{0.1f, 0, 0}, {0, 0.1f, 0}, {-0.1f, 0, 0}, {0, -0.1f, 0}};
    auto mw = rows(wide);
    PairList pl({{0, 1}, {1, 3}});
    Six a(33, 4, pl, 2), b(33, 4, pl, 2);
    a.start(m4.data(), 0, 10, 0);
    a.start(mw.data(), 1, 10, 0); // steering follows, gamma does not
    b.start(mw.data(), 0, 10, 0);
    for (int k = 1; k < 32; ++k)
        for (int p = 0; p < 2; ++p) {
            ASSERT_EQ(a.ds->steer[1][k][p].a, b.ds->steer[0][k][p].a);
            ASSERT_EQ(a.dsw->steer[1][k][p].b, b.dsw->steer[0][k][p].b);
            ASSERT_NE(a.dsw->gamma[k][p], b.dsw->gamma[k][p]) << k;
            ASSERT_NE(a.mvdrw->gamma[k][p], b.mvdrw->gamma[k][p]) << k;
        }
    float keep = a.dsw->gamma[7][1], dnm = a.dnm->dnm_ii[1][7][0];
    ysp_dswspec2_reset(a.dsw.get());
    ysp_mvdrwspec2_reset(a.mvdrw.get());
    ysp_dsspec2_reset(a.ds.get());
    ysp_mvdrspec2_reset(a.mvdr.get());
    ysp_musicspec2_reset(a.music.get());
    ysp_dnmspec2_reset(a.dnm.get());
    // Reset clears the steering and the flag; gamma stays until the next start.
    EXPECT_EQ(a.dsw->gamma_ready, 0u);
    EXPECT_EQ(a.mvdrw->gamma_ready, 0u);
    EXPECT_EQ(a.dsw->gamma[7][1], keep);
    EXPECT_EQ(a.dnm->dnm_ii[1][7][0], dnm);
    for (auto *t : {a.ds->steer[1][7], a.mvdr->steer[0][7], a.music->steer[1][7], a.dsw->steer[1][7], a.mvdrw->steer[0][7]})
        EXPECT_EQ(t[0].a, 0.0f);
    a.start(mw.data(), 1, 10, 0);
    for (int k = 1; k < 32; ++k)
        for (int p = 0; p < 2; ++p) {
            ASSERT_EQ(a.dsw->gamma[k][p], b.dsw->gamma[k][p]);
            ASSERT_EQ(a.mvdrw->gamma[k][p], b.mvdrw->gamma[k][p]);
        }
}

/* (j, i) instead of (i, j): the symmetric kinds score the same on a
 * Hermitian covariance. */
TEST(PairSpec, SwappedPairGivesTheSameSymmetricTerm)
{
    auto mic = rows(kMic5);
    PairList fwd({{0, 3}, {1, 4}}), rev({{3, 0}, {4, 1}});
    Six f(65, 5, fwd, 2), r(65, 5, rev, 2);
    for (int g = 0; g < 2; ++g) {
        f.start(mic.data(), g, 70.0f + 150 * g, 10);
        r.start(mic.data(), g, 70.0f + 150 * g, 10);
    }
    for (unsigned seed = 1; seed <= 4; ++seed) {
        ssltest::Cov c(5, seed);
        for (int k = 1; k < 64; k += 5)
            for (int g = 0; g < 2; ++g)
                for (int kind : {DS, MVDR}) {
                    float a = f.score(kind, c.R.data(), k, g), b = r.score(kind, c.R.data(), k, g);
                    ASSERT_NEAR(a, b, 1e-5 * std::fabs(a)) << kName[kind] << " " << k;
                }
    }
}

/* A pair without a cross term has no principal direction: MUSIC skips it
 * instead of spoiling the bin with 0/0. */
TEST(PairSpec, MusicSkipsAPairWithoutCrossTerm)
{
    auto mic = rows(kMic4);
    PairList all({{0, 1}, {0, 2}, {1, 2}}), rest({{0, 2}, {1, 2}});
    Six a(33, 4, all, 1), b(33, 4, rest, 1);
    a.start(mic.data(), 0, 45, 0);
    b.start(mic.data(), 0, 45, 0);
    ssltest::Cov c(4, 6);
    c.R[1] = c.R[4] = {0, 0};
    for (int k = 1; k < 32; ++k) {
        float v = a.score(MUSIC, c.R.data(), k, 0);
        ASSERT_TRUE(std::isfinite(v)) << k;
        ASSERT_EQ(v, b.score(MUSIC, c.R.data(), k, 0)) << k;
    }
}

/* A pair whose principal vector matches the steering exactly scores about
 * 1e10, also where the rounded steering term is a little longer than 1
 * (taking |a|^2 as 2 would make that denominator negative). */
TEST(PairSpec, MusicMatchedDirectionIsLargeAndPositive)
{
    auto mic = rows(kMic5);
    PairList pl({{0, 2}});
    Six s(161, 5, pl, 8);
    for (int g = 0; g < 8; ++g)
        s.start(mic.data(), g, 45.0f * g + 3, 0);
    int longer = 0;
    std::vector<ysp_complex_t> R(25, {0, 0});
    for (int g = 0; g < 8; ++g)
        for (int k = 1; k < 160; ++k) {
            const ysp_complex_t e = s.music->steer[g][k][0];
            double n2 = (double)e.a * e.a + (double)e.b * e.b;
            // R(0, 2) = conj(e): the pair covariance of a plane wave from g.
            R[0] = R[12] = {1, 0};
            R[2] = {e.a, -e.b};
            R[10] = e;
            float v = s.score(MUSIC, R.data(), k, g);
            ASSERT_GT(v, 1e6f) << g << " " << k;
            longer += n2 > 1 + 1e-9;
        }
    EXPECT_GT(longer, 10);
}

/* Coincident microphones: the coherence takes its limit 1 and the
 * weighted and diffuse-model terms stay finite. */
TEST(PairSpec, CoincidentMicrophonesGiveFiniteTerms)
{
    float mic3[3][3] = {{0.02f, 0, 0}, {0.02f, 0, 0}, {-0.03f, 0.01f, 0}};
    auto mic = rows(mic3);
    PairList pl({{0, 1}, {0, 2}});
    Six s(33, 3, pl, 1);
    s.start(mic.data(), 0, 60, 0);
    ssltest::Cov c(3, 4);
    for (int k = 1; k < 32; ++k) {
        ASSERT_EQ(s.dsw->gamma[k][0], 1.0f);
        for (int kind : {DSW, MVDRW, DNM})
            ASSERT_TRUE(std::isfinite(s.score(kind, c.R.data(), k, 0))) << kName[kind] << " " << k;
    }
}

TEST(PairSpec, RefusalsAndNoAllocationPerScore)
{
    testing::internal::CaptureStdout();
    EXPECT_EQ(ysp_dsspec2_new(-1, 4, 1, 1), nullptr);
    EXPECT_EQ(ysp_dnmspec2_new(33, 4, -2, 1), nullptr);
    EXPECT_EQ(ysp_mvdrwspec2_new(33, 4, 1, -1), nullptr);
    auto mic = rows(kMic4);
    PairList pl({{0, 1}});
    Six s(33, 4, pl, 2);
    EXPECT_EQ(ysp_dsspec2_start(s.ds.get(), mic.data(), kRate, pl.data(), kSpeed, 0, 0, 2), -1);
    EXPECT_EQ(ysp_dnmspec2_start(s.dnm.get(), mic.data(), kRate, pl.data(), kSpeed, 0, 0, -1), -1);
    EXPECT_EQ(ysp_dswspec2_start(s.dsw.get(), mic.data(), kRate, pl.data(), kSpeed, 0, 0, 2), -1);
    EXPECT_NE(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(s.dsw->gamma_ready, 0u); // a refused start changes nothing
    if (!alloc_count_works())
        GTEST_SKIP();
    ssltest::Cov c(4, 1);
    long before = alloc_count();
    float sum = 0;
    for (int kind = 0; kind < NKIND; ++kind)
        sum += s.score(kind, c.R.data(), 10, 1);
    EXPECT_EQ(alloc_count(), before);
    EXPECT_TRUE(std::isfinite(sum));
}

/* R = Ps a a^H + Pn Gamma + s2 I of a plane wave in diffuse and sensor
 * noise: the band sums peak at the source on a 360-point grid, through the
 * dispatcher with the configuration's pair list. The irregular array: on a
 * symmetric ring the diffuse-model estimator meets bins where the solver's
 * null-space vectors are nearly dependent, and one such bin's score (up to
 * 2^31) outweighs the band. */
TEST(PairSpec, SceneCovariancePeaksAtTheSource)
{
    const int nbin = 81;
    ssltest::Array arr(kMic5, 160);
    std::string pairs = "pairs_mic={ ";
    for (int i = 0; i < 5; ++i)
        for (int j = i + 1; j < 5; ++j)
            pairs += "p" + std::to_string(i) + std::to_string(j) + "=[" + std::to_string(i) + "," + std::to_string(j) + "]; ";
    pairs += "}; ";
    const double sources[] = {37.0, 250.0};
    std::vector<ssltest::BinCovs> scenes(2);
    for (int s = 0; s < 2; ++s) {
        scenes[s].R.resize(nbin);
        scenes[s].p0.assign(nbin, 0.0f);
        for (int k = 1; k < nbin - 1; ++k)
            scenes[s].R[k] = ssltest::to_float(arr.cov(sources[s], 1.0, 0.05, 0.01, k));
    }
    for (const char *kind : {"dsspec2", "mvdrspec2", "musicspec2", "dswspec2", "mvdrwspec2", "dnmspec2", "dnmspec"}) {
        auto sums = ssltest::band_scores(arr.mics + pairs + "use_gccspec=0; use_" + kind + "=1;", nbin, scenes, 1, nbin - 2);
        ASSERT_EQ(sums.size(), 2u);
        for (int s = 0; s < 2; ++s)
            EXPECT_LE(ssltest::peak_error(sums[s], sources[s]), 2.0) << kind << " source " << sources[s];
    }
}

} // namespace

} // namespace pairspec_test
