/*
 * Checks six direction-scoring estimators that share one idea: a bin's covariance R, or its
 * inverse, is projected on a table for a grid direction to give a power P, which is then set
 * against the mean power P0. The tests build estimators with a start per grid point, which fills
 * the tables, and then flush scores from them bin by bin. Expected values come from closed forms,
 * long-double re-evaluation of the same tables, a numpy script, a direct rebuild of the
 * superdirective tables, and simulated scenes whose band sum must peak at the source. Most tests
 * go through AllKinds, whose score order is fixed, so an index stands for the same kind
 * throughout.
 */
#include "ysp/ssl/covspec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "tests/support/cfg_tree.h"
#include "tests/support/py_oracle.h"
#include "tests/support/scene.h"
#include "tests/ysp/ssl/arrays.h"
#include "tests/ysp/ssl/covs.h"
#include "tests/ysp/ssl/zds_direct.h"
#include "ysp/core/complex_solver.h"
#include "ysp/ssl/aspec.h"

namespace covspec_test {

namespace {

using ssltest::Cov;
using ssltest::kMic4;
using ssltest::kMic5;
using ssltest::rows;

using cd = std::complex<double>;
using ld = long double;

// With nbin bins a frame has 2 * (nbin - 1) points, so the bin spacing here is 16000 / (2 * (nbin
// - 1)): 50 Hz for 161 bins, 250 Hz for 33.
const int kRate = 16000;
const float kSpeed = 340.0f;



/* Each estimator kind behind one interface for table-driven tests. */
template <class T> struct Del;
// Stamps out one stateless deleter per kind, so that Ptr<T> releases each object with the delete
// function of its own type. unique_ptr does not call it on null, so a failed new needs no special
// case.
#define YSP_TEST_DEL(k)                                                                            \
    template <> struct Del<ysp_##k##_t> {                                                          \
        void operator()(ysp_##k##_t *s) const { ysp_##k##_delete(s); }                             \
    };
YSP_TEST_DEL(mvdrspec)
YSP_TEST_DEL(dsspec)
YSP_TEST_DEL(zdsspec)
YSP_TEST_DEL(mvdrwspec)
YSP_TEST_DEL(dswspec)
YSP_TEST_DEL(zdswspec)
#undef YSP_TEST_DEL
template <class T> using Ptr = std::unique_ptr<T, Del<T>>;

/* Re(x^H M x) in long double. */
ld quad(const ysp_complex_t *M, const ysp_complex_t *x, int n)
{
    // Forms t = M x row by row and adds Re(conj(x[i]) * t[i]). The imaginary part is dropped
    // because it is zero for a Hermitian M.
    ld s = 0;
    for (int i = 0; i < n; ++i) {
        ld ta = 0, tb = 0;
        for (int j = 0; j < n; ++j) {
            ta += (ld)M[i * n + j].a * x[j].a - (ld)M[i * n + j].b * x[j].b;
            tb += (ld)M[i * n + j].a * x[j].b + (ld)M[i * n + j].b * x[j].a;
        }
        s += x[i].a * ta + x[i].b * tb;
    }
    return s;
}

// The reference form of P / (P0 - P). When P reaches or passes P0 the quotient would blow up or
// turn negative, so P is scaled by 1e6 instead: P = 2 gives 2 with P0 = 3, but 2e6 with P0 = 2 or
// P0 = 1.
ld ratio(ld p, ld p0) { return p0 - p < 1e-6L ? p * 1000000 : p / (p0 - p); }

TEST(DiffuseGamma, SincOfTheDistance)
{
    // 5 cm apart at 1 kHz: bin 20 of a 320-point frame at 16 kHz.
    float two[2][3] = {{0, 0, 0}, {0.03f, 0.04f, 0}};
    auto m2 = rows(two);
    ysp_complex_t g[4];
    ysp_diffuse_gamma(g, m2.data(), 2, kRate, 161, 20, kSpeed);
    // The offsets 3 and 4 cm give d = 5 cm, so x = 2 pi * 1000 * 0.05 / 340 = 0.924 and sin(x) / x
    // = 0.8637.
    EXPECT_NEAR(g[1].a, 0.8637, 1e-4);
    EXPECT_EQ(g[1].a, g[2].a);
    EXPECT_EQ(g[0].a, 1.0f);
    EXPECT_EQ(g[1].b, 0.0f);

    auto mic = rows(kMic5);
    std::vector<ysp_complex_t> G(25);
    for (int k : {1, 7, 80, 159}) {
        ysp_diffuse_gamma(G.data(), mic.data(), 5, kRate, 161, k, kSpeed);
        for (int i = 0; i < 5; ++i)
            for (int j = 0; j < 5; ++j) {
                double d = std::hypot(kMic5[i][0] - kMic5[j][0], kMic5[i][1] - kMic5[j][1], kMic5[i][2] - kMic5[j][2]);
                // k * 50.0 is the bin frequency in Hz. The diagonal is set apart on the next line
                // because x is 0 there and the quotient would be NaN.
                double x = 2 * M_PI * k * 50.0 * d / kSpeed;
                double want = i == j ? 1.0 : std::sin(x) / x;
                ASSERT_NEAR(G[i * 5 + j].a, want, 1e-6) << k << " " << i << " " << j;
                ASSERT_EQ(G[i * 5 + j].b, 0.0f);
            }
    }
    // Coincident microphones: the limit 1, not 0/0.
    float same[2][3] = {{0.01f, 0.02f, 0}, {0.01f, 0.02f, 0}};
    auto ms = rows(same);
    ysp_diffuse_gamma(g, ms.data(), 2, kRate, 161, 40, kSpeed);
    EXPECT_EQ(g[1].a, 1.0f);
}

/* Scores of every kind at grid point 0 of a start at (theta, phi). */
struct AllKinds {
    // These two must stay declared before the pointers: members are initialised in declaration
    // order, and the new calls below read nbin and nmic.
    int nbin, nmic;
    Ptr<ysp_mvdrspec_t> mvdr;
    Ptr<ysp_dsspec_t> ds;
    Ptr<ysp_zdsspec_t> zds;
    Ptr<ysp_mvdrwspec_t> mvdrw;
    Ptr<ysp_dswspec_t> dsw;
    Ptr<ysp_zdswspec_t> zdsw;
    AllKinds(int nbin_, int nmic_, int ngrid)
        : nbin(nbin_), nmic(nmic_), mvdr(ysp_mvdrspec_new(nbin, nmic, ngrid)), ds(ysp_dsspec_new(nbin, nmic, ngrid)),
          zds(ysp_zdsspec_new(nbin, nmic, ngrid)), mvdrw(ysp_mvdrwspec_new(nbin, nmic, ngrid)),
          dsw(ysp_dswspec_new(nbin, nmic, ngrid)), zdsw(ysp_zdswspec_new(nbin, nmic, ngrid))
    {
        // A fatal ASSERT cannot be used in a constructor, so a failed allocation is reported here
        // but the test carries on with a null pointer.
        EXPECT_TRUE(mvdr && ds && zds && mvdrw && dsw && zdsw);
    }
    // Fills the tables of grid point g in all six estimators. ls_eye and use_line reach only the
    // two superdirective kinds. The ASSERTs need a void function and leave only this one, so the
    // calling test still continues after a failed start.
    void start(float **mic, int g, float theta, float phi, float ls_eye = 0.5f, int use_line = 0)
    {
        ASSERT_EQ(ysp_mvdrspec_start(mvdr.get(), mic, kRate, g, kSpeed, theta, phi), 0);
        ASSERT_EQ(ysp_dsspec_start(ds.get(), mic, kRate, g, kSpeed, theta, phi), 0);
        ASSERT_EQ(ysp_zdsspec_start(zds.get(), mic, kRate, g, kSpeed, theta, phi, ls_eye, use_line), 0);
        ASSERT_EQ(ysp_mvdrwspec_start(mvdrw.get(), mic, kRate, g, kSpeed, theta, phi), 0);
        ASSERT_EQ(ysp_dswspec_start(dsw.get(), mic, kRate, g, kSpeed, theta, phi), 0);
        ASSERT_EQ(ysp_zdswspec_start(zdsw.get(), mic, kRate, g, kSpeed, theta, phi, ls_eye, use_line), 0);
    }
    /* mvdr, ds, zds, mvdrw, dsw, zdsw */
    std::vector<float> scores(ysp_complex_t *R, ysp_complex_t *Rinv, int k, int g, float p0)
    {
        // The order of this list is the index used by the tests: s[0] to s[2] are the plain
        // ratios, s[3] to s[5] their weighted forms. All are given the same R, inverse and P0.
        return {ysp_mvdrspec_flush_spec_k(mvdr.get(), nullptr, nullptr, R, Rinv, k, g, 0, p0),
                ysp_dsspec_flush_spec_k(ds.get(), nullptr, nullptr, R, Rinv, k, g, 0, p0),
                ysp_zdsspec_flush_spec_k(zds.get(), nullptr, nullptr, R, Rinv, k, g, 0, p0),
                ysp_mvdrwspec_flush_spec_k(mvdrw.get(), nullptr, nullptr, R, Rinv, k, g, 0, p0),
                ysp_dswspec_flush_spec_k(dsw.get(), nullptr, nullptr, R, Rinv, k, g, 0, p0),
                ysp_zdswspec_flush_spec_k(zdsw.get(), nullptr, nullptr, R, Rinv, k, g, 0, p0)};
    }
};

// Bins 0 and nbin - 1 score from zero vectors, and a reset brings an inner bin to that same state.
// The infinities and the NaN are pinned on purpose, so a change that guards these divisions will
// show up here.
TEST(CovSpec, EdgeBinsAndReset)
{
    auto mic = rows(kMic4);
    AllKinds e(161, 4, 2);
    e.start(mic.data(), 0, 40.0f, 10.0f);
    e.start(mic.data(), 1, 200.0f, 0.0f);
    Cov c(4, 5);
    for (int k : {0, 160}) {
        auto s = e.scores(c.R.data(), c.Rinv.data(), k, 1, c.p0);
        EXPECT_TRUE(std::isinf(s[0]) && s[0] > 0) << k; // MVDR: P = 1/0
        EXPECT_EQ(s[1], 0.0f);
        EXPECT_EQ(s[2], 0.0f);
        // An infinite r with W = 0 makes ((W - 1) r - 1) / W minus infinity. The NaN of s[5] is
        // likewise 0 / 0, from r, u and v all being 0.
        EXPECT_TRUE(std::isinf(s[3]) && s[3] < 0) << k;
        EXPECT_EQ(s[4], 0.0f);
        EXPECT_TRUE(std::isnan(s[5])) << k;
    }
    // Bin 60 must score finite and non-zero first, otherwise the zeros expected after the reset
    // would prove nothing.
    auto before = e.scores(c.R.data(), c.Rinv.data(), 60, 1, c.p0);
    for (float v : before)
        EXPECT_TRUE(std::isfinite(v) && v != 0.0f);
    // Copied by value before the resets, so that the comparison below is with the old contents and
    // not with the table itself.
    float wgt = e.dsw->wgt[1][60], u = e.zdsw->u[1][60], v = e.zdsw->v[1][60], mw = e.mvdrw->wgt[1][60];
    ysp_mvdrspec_reset(e.mvdr.get());
    ysp_dsspec_reset(e.ds.get());
    ysp_zdsspec_reset(e.zds.get());
    ysp_mvdrwspec_reset(e.mvdrw.get());
    ysp_dswspec_reset(e.dsw.get());
    ysp_zdswspec_reset(e.zdsw.get());
    // Only the vector tables are cleared: every kind then scores as at the edge bins, except
    // that the weighted kinds keep their float tables.
    auto s = e.scores(c.R.data(), c.Rinv.data(), 60, 1, c.p0);
    EXPECT_TRUE(std::isinf(s[0]));
    EXPECT_EQ(s[1], 0.0f);
    EXPECT_EQ(s[2], 0.0f);
    EXPECT_EQ(e.dsw->wgt[1][60], wgt);
    EXPECT_EQ(e.mvdrw->wgt[1][60], mw);
    EXPECT_EQ(e.zdsw->u[1][60], u);
    EXPECT_EQ(e.zdsw->v[1][60], v);
    // The cleared vectors sit beside scalars that survive, so a weighted kind has to be started
    // again after a reset before its scores mean anything.
    for (int m = 0; m < 4; ++m) {
        EXPECT_EQ(e.zdsw->w[1][60][m].a, 0.0f);
        EXPECT_EQ(e.mvdrw->steer[0][60][m].b, 0.0f);
    }
}

// With one microphone each table is a single number, so the scores can be worked out by hand. Grid
// point 0 uses the full-circle scan and grid point 1 the line-array scan.
TEST(CovSpec, SingleMicrophone)
{
    float origin[1][3] = {{0, 0, 0}};
    auto mic = rows(origin);
    AllKinds e(33, 1, 2);
    e.start(mic.data(), 0, 30.0f, 0.0f, 0.5f, 0);
    e.start(mic.data(), 1, 30.0f, 0.0f, 0.5f, 1);
    // Exact inverses of each other, so a^H R a and 1 / (a^H Rinv a) are both exactly 2 and the
    // scores can be compared without a tolerance.
    ysp_complex_t R = {2.0f, 0.0f}, Rinv = {0.5f, 0.0f};
    for (int k = 1; k < 32; ++k) {
        // The steering of a microphone at the origin is exactly 1.
        ASSERT_EQ(e.ds->steer[0][k][0].a, 1.0f);
        auto s = e.scores(&R, &Rinv, k, 0, 2.0f);
        EXPECT_EQ(s[1], 2.0f * 1000000.0f); // P = R(0, 0) = P0: the 1e-6 branch
        EXPECT_EQ(s[0], 2.0f * 1000000.0f); // P = 1 / Rinv(0, 0)
        // A lone microphone has Gamma = 1, hence W = 1 and N = 1. The factor W - 1 or N - W then
        // removes r, however large, and leaves -1.
        EXPECT_EQ(s[3], -1.0f);
        EXPECT_EQ(s[4], -1.0f);
        // 360 scan directions, or 181 for a line array, plus the loading.
        EXPECT_NEAR(e.zds->w[0][k][0].a, 1.0 / 360.5, 1e-6 / 360);
        EXPECT_NEAR(e.zds->w[1][k][0].a, 1.0 / 181.5, 1e-6 / 181);
        EXPECT_NEAR(e.zdsw->w[1][k][0].a, 1.0 / 181.5, 1e-6 / 181);
        EXPECT_EQ(e.zds->w[0][k][0].b, 0.0f);
        // P above P0 takes the same branch; below it, the ratio.
        EXPECT_EQ(ysp_dsspec_flush_spec_k(e.ds.get(), nullptr, nullptr, &R, &Rinv, k, 0, 0, 1.0f), 2e6f);
        // 2 / (3 - 2) = 2, the ordinary branch.
        EXPECT_EQ(ysp_dsspec_flush_spec_k(e.ds.get(), nullptr, nullptr, &R, &Rinv, k, 0, 0, 3.0f), 2.0f);
        // The float nearest 2.0000005 is about 4.8e-7 above 2, still inside the 1e-6 limit, so the
        // scaled branch applies although P is below P0.
        EXPECT_EQ(ysp_dsspec_flush_spec_k(e.ds.get(), nullptr, nullptr, &R, &Rinv, k, 0, 0, 2.0000005f), 2e6f);
    }
}

/* Every flush against a long-double evaluation from the same tables. */
TEST(CovSpec, FlushesMatchExtendedPrecision)
{
    auto mic = rows(kMic5);
    AllKinds e(65, 5, 3);
    const float dirs[3][2] = {{20, 0}, {133.5f, 30}, {300, -15}};
    for (int g = 0; g < 3; ++g)
        e.start(mic.data(), g, dirs[g][0], dirs[g][1], 0.3f, 0);
    for (unsigned seed = 1; seed <= 6; ++seed) {
        Cov c(5, seed);
        for (int k = 1; k < 64; k += 3)
            for (int g = 0; g < 3; ++g) {
                auto s = e.scores(c.R.data(), c.Rinv.data(), k, g, c.p0);
                // N is the microphone count squared, 5 * 5, because an unnormalised a^H R a grows
                // with the square of the count.
                ld N = 25, p0 = c.p0;
                ld r_mvdr = ratio(1 / quad(c.Rinv.data(), e.mvdr->steer[g][k], 5), p0);
                ld r_ds = ratio(quad(c.R.data(), e.ds->steer[g][k], 5) / N, p0);
                ld r_zds = ratio(quad(c.R.data(), e.zds->w[g][k], 5), p0);
                ld r_mvdrw = ratio(1 / quad(c.Rinv.data(), e.mvdrw->steer[g][k], 5), p0);
                ld r_dsw = ratio(quad(c.R.data(), e.dsw->steer[g][k], 5) / N, p0);
                ld r_zdsw = ratio(quad(c.R.data(), e.zdsw->w[g][k], 5), p0);
                ld W = e.mvdrw->wgt[g][k], Wd = e.dsw->wgt[g][k], u = e.zdsw->u[g][k], v = e.zdsw->v[g][k];
                // The weighted forms undo the noise that leaks into P. For R = vs a a^H + vn Gamma
                // and P0 = vs + vn, delay-and-sum gives P = vs + vn W / N, and the score comes
                // back to vs / vn. With vs = 3, vn = 1, W = 5, N = 25: P = 3.2, r = 3.2 / 0.8 = 4,
                // and (20 * 4 - 5) / 25 = 3. The order must match that of scores().
                const ld want[6] = {r_mvdr,
                                    r_ds,
                                    r_zds,
                                    ((W - 1) * r_mvdrw - 1) / W,
                                    ((N - Wd) * r_dsw - Wd) / N,
                                    ((1 - u) * r_zdsw - u) / (r_zdsw * v - r_zdsw + v)};
                for (int i = 0; i < 6; ++i)
                    ASSERT_NEAR(s[i], (double)want[i], 1e-4 * std::fabs((double)want[i]) + 1e-6)
                        << "kind " << i << " seed " << seed << " k " << k << " g " << g;
            }
    }
}

/* The tables against numpy: the superdirective weights and v, u of the
 * weighted form, and both wgt tables. */
TEST(CovSpec, TablesMatchNumpy)
{
    auto mic = rows(kMic4);
    const int nbin = 33, nmic = 4;
    // A whole-degree theta is needed for the comparison of the two w tables below, as the weighted
    // kind drops the fraction. In the script phi enters only the two wgt values; w, v and u use
    // the azimuth alone.
    const float theta = 57.0f, phi = 20.0f, ls_eye = 0.5f;
    AllKinds e(nbin, nmic, 1);
    e.start(mic.data(), 0, theta, phi, ls_eye, 0);
    std::vector<double> pos;
    for (auto &m : kMic4)
        pos.insert(pos.end(), {m[0], m[1], m[2]});
    // For each inner bin the script returns 2 * nmic + 4 numbers: the real parts of w, its
    // imaginary parts, then v, u and the two wgt values. np.sinc(x) is sin(pi x) / (pi x), hence
    // the extra division by pi.
    auto want = py_oracle(
        "P = a[0].reshape(-1, 3); rate, nbin, c, eye, th, ph = a[1]; n = len(P)\n"
        "res = []\n"
        "for k in range(1, int(nbin) - 1):\n"
        "    om = 2 * np.pi * k * rate / (2 * (nbin - 1))\n"
        "    def b(psi):\n"
        "        r = np.radians(psi)\n"
        "        return np.exp(1j * om * (np.cos(r) * P[:, 0] + np.sin(r) * P[:, 1]) / c)\n"
        "    S = eye * np.eye(n, dtype=complex)\n"
        "    for psi in range(360):\n"
        "        v = b(psi); S += np.outer(v, v.conj())\n"
        "    look = b(th); w = np.linalg.solve(S, look)\n"
        "    d = np.linalg.norm(P[:, None, :] - P[None, :, :], axis=2)\n"
        "    G = np.sinc(om * d / c / np.pi)\n"
        "    t, f = np.radians(th), np.radians(ph)\n"
        "    u = np.array([np.cos(f) * np.cos(t), np.cos(f) * np.sin(t), np.sin(f)])\n"
        "    A = np.exp(1j * om * (P @ u) / c)\n"
        "    res += [w.real, w.imag, [np.real(look.conj() @ w), np.real(w.conj() @ G @ w),\n"
        "            np.real(A.conj() @ np.linalg.inv(G).real @ A), np.real(A.conj() @ G @ A)]]\n"
        "out = np.concatenate(res)",
        {pos, {(double)kRate, (double)nbin, kSpeed, ls_eye, theta, phi}});
    // 31 inner bins of 12 numbers each, 372 in all. This must hold before the fixed offsets below
    // are used.
    ASSERT_EQ(want.size(), (size_t)(nbin - 2) * (2 * nmic + 4));
    auto near = [](double got, double w, const char *what, int k) {
        EXPECT_NEAR(got, w, 1e-4 * std::fabs(w) + 1e-6) << what << " bin " << k;
    };
    // Below 750 Hz this 7 cm array leaves the scan sum and Gamma too
    // ill-conditioned for single precision to hold 1e-4.
    for (int k = 3; k < nbin - 1; ++k) {
        // The script starts at bin 1, so the row of bin k begins at (k - 1) * 12; bin 3, at 750
        // Hz, starts at 24.
        const double *r = &want[(size_t)(k - 1) * (2 * nmic + 4)];
        for (int m = 0; m < nmic; ++m) {
            near(e.zds->w[0][k][m].a, r[m], "w.re", k);
            near(e.zds->w[0][k][m].b, r[nmic + m], "w.im", k);
            EXPECT_EQ(e.zdsw->w[0][k][m].a, e.zds->w[0][k][m].a); // a whole-degree azimuth
        }
        near(e.zdsw->v[0][k], r[2 * nmic], "v", k);
        near(e.zdsw->u[0][k], r[2 * nmic + 1], "u", k);
        near(e.mvdrw->wgt[0][k], r[2 * nmic + 2], "mvdrw wgt", k);
        near(e.dsw->wgt[0][k], r[2 * nmic + 3], "dsw wgt", k);
    }
}

/* The superdirective tables are those of a direct per-point build: the scan
 * sum over whole degrees, loaded, solved for every point and bin. */
void direct_zds(float **mic, int nmic, int nbin, float deg, float ls_eye, int use_line, int k,
                ysp_zdsspec_t *any, std::vector<ysp_complex_t> &w, float *v, float *u)
{
    // Rebuilds one point and bin without any reuse between starts: scan sum S, look vector a,
    // solution w of S w = a, then v = Re(a^H w) and u = Re(w^H Gamma w). The caller compares the
    // results bit for bit, so the steps have to stay in the estimator's own precision and order.
    std::vector<float> tau(nmic);
    std::vector<ysp_complex_t> S, a(nmic), G(nmic * nmic);
    std::vector<double> work(nmic * (nmic + 1) * 2);
    ssltest::zds_scan_direct(any, mic, nmic, kRate, kSpeed, k, ls_eye, use_line, S);
    ysp_zdsspec_flush_ovec(any, a.data(), mic, kRate, kSpeed, deg, k, tau.data());
    w.assign(nmic, {0, 0});
    ysp_complex_guass_elimination_p1(S.data(), a.data(), work.data(), nmic, w.data());
    *v = 0;
    // Summed in float on purpose; a double accumulator would be closer to the true value but would
    // break the exact comparison.
    for (int i = 0; i < nmic; ++i)
        *v += a[i].a * w[i].a + a[i].b * w[i].b;
    ysp_diffuse_gamma(G.data(), mic, nmic, kRate, nbin, k, kSpeed);
    *u = 0;
    for (int i = 0; i < nmic; ++i) {
        // Gamma is real, so only its .a part enters. The row sums are formed first and then
        // weighted, and regrouping these terms could change the last bit.
        float ta = 0, tb = 0;
        for (int j = 0; j < nmic; ++j) {
            ta += G[i * nmic + j].a * w[j].a;
            tb += G[i * nmic + j].a * w[j].b;
        }
        *u += w[i].a * ta + w[i].b * tb;
    }
}

// Walks one pair of estimators through starts that change the loading, the scan range and the
// array, and checks each point right after its start. A sum kept from an earlier start under other
// arguments would show up as a bit difference.
TEST(CovSpec, SuperdirectiveTablesAreThoseOfADirectBuild)
{
    const int nbin = 17, ngrid = 12;
    auto m4 = rows(kMic4);
    auto m5 = rows(kMic5);
    AllKinds e(nbin, 5, ngrid);
    AllKinds e4(nbin, 4, ngrid);
    struct Point {
        float theta, ls_eye;
        int use_line;
        bool five;
    };
    // The start arguments change between points, so the cached sums must follow.
    const Point pts[ngrid] = {{0, 0.5f, 0, true},    {37.9f, 0.5f, 0, true}, {90, 0.5f, 1, true},
                              {123.25f, 0.5f, 1, true}, {180, 0.1f, 1, true}, {200, 0.1f, 0, true},
                              {271.5f, 0.1f, 0, false}, {300, 0.1f, 0, false}, {359.9f, 2.0f, 0, false},
                              {10, 2.0f, 1, false},     {45, 0.5f, 0, true},  {-20.5f, 0.5f, 0, true}};
    for (int g = 0; g < ngrid; ++g) {
        const Point &p = pts[g];
        // A copy of the pointer list, so replacing one entry moves the microphone for this point
        // only. Points 6 to 9 use the moved array and point 10 returns to the first one.
        std::vector<float *> five = m5;
        if (!p.five) // a moved array: microphone 4 shifted
            five[4] = const_cast<float *>(kMic4[0]);
        ASSERT_EQ(ysp_zdsspec_start(e.zds.get(), five.data(), kRate, g, kSpeed, p.theta, 0, p.ls_eye, p.use_line), 0);
        ASSERT_EQ(ysp_zdswspec_start(e.zdsw.get(), five.data(), kRate, g, kSpeed, p.theta, 0, p.ls_eye, p.use_line), 0);
        for (int k = 1; k < nbin - 1; ++k) {
            std::vector<ysp_complex_t> w;
            float v, u;
            direct_zds(five.data(), 5, nbin, p.theta, p.ls_eye, p.use_line, k, e.zds.get(), w, &v, &u);
            ASSERT_EQ(0, memcmp(w.data(), e.zds->w[g][k], sizeof(ysp_complex_t) * 5)) << g << " " << k;
            // The cast truncates toward zero: 37.9 becomes 37 and 359.9 becomes 359, but -20.5
            // becomes -20, not -21.
            direct_zds(five.data(), 5, nbin, (float)(int)p.theta, p.ls_eye, p.use_line, k, e.zds.get(), w, &v, &u);
            ASSERT_EQ(0, memcmp(w.data(), e.zdsw->w[g][k], sizeof(ysp_complex_t) * 5)) << g << " " << k;
            ASSERT_EQ(v, e.zdsw->v[g][k]) << g << " " << k;
            ASSERT_EQ(u, e.zdsw->u[g][k]) << g << " " << k;
        }
    }
    // 37.9 degrees: the plain kind looks at 37.9, the weighted one at 37.
    ASSERT_EQ(ysp_zdsspec_start(e4.zds.get(), m4.data(), kRate, 0, kSpeed, 37.9f, 0, 0.5f, 0), 0);
    ASSERT_EQ(ysp_zdsspec_start(e4.zds.get(), m4.data(), kRate, 1, kSpeed, 37.0f, 0, 0.5f, 0), 0);
    ASSERT_EQ(ysp_zdswspec_start(e4.zdsw.get(), m4.data(), kRate, 0, kSpeed, 37.9f, 0, 0.5f, 0), 0);
    // Shows that 0.9 degrees does change the plain table at this bin, so the equality on the next
    // line is not satisfied by chance.
    EXPECT_NE(e4.zds->w[0][8][0].b, e4.zds->w[1][8][0].b);
    EXPECT_EQ(0, memcmp(e4.zdsw->w[0][8], e4.zds->w[1][8], sizeof(ysp_complex_t) * 4));
}

// Loads the general weighted estimator with the beam of each simpler kind and expects that kind's
// score. With v = 1 the denominator r v - r + v is 1, which leaves (1 - u) r - u.
TEST(CovSpec, WeightedFormulasAreOneFamily)
{
    auto mic = rows(kMic4);
    AllKinds e(33, 4, 1);
    e.start(mic.data(), 0, 75.0f, 0.0f);
    Cov c(4, 9);
    for (int k = 2; k < 31; k += 4) {
        const ysp_complex_t *a = e.dsw->steer[0][k];
        // Delay-and-sum: w = a / nmic gives w^H R w = a^H R a / N; u = W / N, v = 1.
        for (int m = 0; m < 4; ++m)
            e.zdsw->w[0][k][m] = {a[m].a / 4, a[m].b / 4};
        // N is 4 * 4 = 16. With u = W / 16 the score (1 - u) r - u equals ((16 - W) r - W) / 16,
        // the delay-and-sum form.
        e.zdsw->u[0][k] = e.dsw->wgt[0][k] / 16;
        e.zdsw->v[0][k] = 1;
        float want = ysp_dswspec_flush_spec_k(e.dsw.get(), nullptr, nullptr, c.R.data(), c.Rinv.data(), k, 0, 0, c.p0);
        float got = ysp_zdswspec_flush_spec_k(e.zdsw.get(), nullptr, nullptr, c.R.data(), c.Rinv.data(), k, 0, 0, c.p0);
        EXPECT_NEAR(got, want, 1e-4 * std::fabs(want)) << k;
        // MVDR: w = R^-1 a / (a^H R^-1 a) gives w^H R w = 1 / (a^H R^-1 a); u = 1 / W, v = 1.
        const ysp_complex_t *am = e.mvdrw->steer[0][k];
        // t becomes Rinv a and den a^H Rinv a, so t / den is the beam with unit response to a.
        // Double keeps the rounding of this setup well under the tolerance.
        std::vector<cd> t(4);
        cd den = 0;
        for (int i = 0; i < 4; ++i) {
            for (int j = 0; j < 4; ++j)
                t[i] += cd(c.Rinv[i * 4 + j].a, c.Rinv[i * 4 + j].b) * cd(am[j].a, am[j].b);
            den += std::conj(cd(am[i].a, am[i].b)) * t[i];
        }
        for (int m = 0; m < 4; ++m)
            e.zdsw->w[0][k][m] = {(float)(t[m] / den).real(), (float)(t[m] / den).imag()};
        // (1 - 1 / W) r - 1 / W is ((W - 1) r - 1) / W, the MVDR form. This overwrites the values
        // set above, so the delay-and-sum comparison has to come first.
        e.zdsw->u[0][k] = 1 / e.mvdrw->wgt[0][k];
        want = ysp_mvdrwspec_flush_spec_k(e.mvdrw.get(), nullptr, nullptr, c.R.data(), c.Rinv.data(), k, 0, 0, c.p0);
        got = ysp_zdswspec_flush_spec_k(e.zdsw.get(), nullptr, nullptr, c.R.data(), c.Rinv.data(), k, 0, 0, c.p0);
        EXPECT_NEAR(got, want, 1e-4 * std::fabs(want)) << k;
    }
}

// The array form must agree with the one-point form at all bins, the two edge bins included, and
// must write exactly ngrid values.
TEST(CovSpec, DswArrayFormMatchesSinglePoints)
{
    auto mic = rows(kMic5);
    const int ngrid = 24;
    Ptr<ysp_dswspec_t> s(ysp_dswspec_new(65, 5, ngrid));
    for (int g = 0; g < ngrid; ++g)
        ASSERT_EQ(ysp_dswspec_start(s.get(), mic.data(), kRate, g, kSpeed, 15.0f * g, 5.0f), 0);
    // A strongly loaded R keeps P well below P0, so the ratio does not
    // magnify the last-bit difference of P.
    Cov c(5, 3);
    // Adding 2 to each diagonal entry raises P0, the mean of the diagonal, by 2, but P by only 2 *
    // 5 / 25 = 0.4. The gap P0 - P therefore grows by 1.6.
    for (int i = 0; i < 5; ++i)
        c.R[i * 5 + i].a += 2.0f;
    c.p0 += 2.0f;
    float out[ngrid + 1];
    for (int k = 0; k < 65; ++k) {
        // A marker one past the last score, set anew for each bin; a changed value means the call
        // wrote beyond ngrid.
        out[ngrid] = 42.0f;
        ASSERT_EQ(ysp_dswspec_flush_spec_k2(s.get(), nullptr, nullptr, c.R.data(), nullptr, k, ngrid, out, 0, c.p0), 0);
        EXPECT_EQ(out[ngrid], 42.0f);
        for (int g = 0; g < ngrid; ++g) {
            float one = ysp_dswspec_flush_spec_k(s.get(), nullptr, nullptr, c.R.data(), nullptr, k, g, 0, c.p0);
            // P = S x (1/N) against S / N: a last-bit difference in r, carried
            // through (N - W) r - W, whose terms can be far larger than the score.
            float W = s->wgt[g][k], big = (std::fabs(25 * one + W) + std::fabs(W)) / 25;
            // nextafter(big) - big is one unit in the last place at the size of the larger term,
            // so the two forms may differ by four of those. 25 * one + W recovers (N - W) r from
            // the score.
            ASSERT_LE(std::fabs(out[g] - one), 4 * (std::nextafter(big, INFINITY) - big)) << k << " " << g;
        }
    }
    // A count of zero must leave the output untouched.
    out[0] = 42.0f;
    ASSERT_EQ(ysp_dswspec_flush_spec_k2(s.get(), nullptr, nullptr, c.R.data(), nullptr, 10, 0, out, 0, c.p0), 0);
    EXPECT_EQ(out[0], 42.0f);
}

// Two microphones at one position give Gamma two equal rows, so it has no inverse, yet wgt and u
// must come out finite. The covariance is an unrelated well-conditioned one, so a non-finite score
// would point to the tables.
TEST(CovSpec, CoincidentMicrophonesScoreFinite)
{
    float mic3[3][3] = {{0.02f, 0, 0}, {0.02f, 0, 0}, {-0.03f, 0.01f, 0}};
    auto mic = rows(mic3);
    AllKinds e(33, 3, 1);
    e.start(mic.data(), 0, 60.0f, 0.0f);
    Cov c(3, 4);
    for (int k = 1; k < 32; ++k) {
        ASSERT_TRUE(std::isfinite(e.dsw->wgt[0][k]) && std::isfinite(e.mvdrw->wgt[0][k]));
        ASSERT_TRUE(std::isfinite(e.zdsw->u[0][k]));
        for (float v : e.scores(c.R.data(), c.Rinv.data(), k, 0, c.p0))
            ASSERT_TRUE(std::isfinite(v)) << k;
    }
}

// Two grid points make 0 and 1 the valid indices, so 2 and -1 probe just past each end. Stdout is
// captured because a refusal must also print something.
TEST(CovSpec, GridIndexOutsideTheTableIsRefused)
{
    auto mic = rows(kMic4);
    AllKinds e(17, 4, 2);
    testing::internal::CaptureStdout();
    EXPECT_EQ(ysp_dsspec_start(e.ds.get(), mic.data(), kRate, 2, kSpeed, 0, 0), -1);
    EXPECT_EQ(ysp_mvdrwspec_start(e.mvdrw.get(), mic.data(), kRate, -1, kSpeed, 0, 0), -1);
    EXPECT_EQ(ysp_zdswspec_start(e.zdsw.get(), mic.data(), kRate, 2, kSpeed, 0, 0, 0.5f, 0), -1);
    EXPECT_NE(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(ysp_dsspec_new(17, -1, 2), nullptr);
}

/* Naive Gauss-Jordan inverse in double for the scene covariances. */
std::vector<cd> inverse(std::vector<cd> A, int n)
{
    std::vector<cd> I(n * n);
    for (int i = 0; i < n; ++i)
        I[i * n + i] = 1;
    for (int c = 0; c < n; ++c) {
        // Takes the largest remaining entry of the column as pivot, which limits rounding growth;
        // when p stays c the swap below changes nothing.
        int p = c;
        for (int r = c + 1; r < n; ++r)
            if (std::abs(A[r * n + c]) > std::abs(A[p * n + c]))
                p = r;
        for (int j = 0; j < n; ++j) {
            std::swap(A[c * n + j], A[p * n + j]);
            std::swap(I[c * n + j], I[p * n + j]);
        }
        // The pivot is copied first because the loop overwrites A[c][c] when j reaches c, and
        // later columns would then be divided by 1. The factor f below is copied for the same
        // reason.
        cd d = A[c * n + c];
        for (int j = 0; j < n; ++j) {
            A[c * n + j] /= d;
            I[c * n + j] /= d;
        }
        for (int r = 0; r < n; ++r)
            if (r != c) {
                cd f = A[r * n + c];
                for (int j = 0; j < n; ++j) {
                    A[r * n + j] -= f * A[c * n + j];
                    I[r * n + j] -= f * I[c * n + j];
                }
            }
    }
    return I;
}

/* R = Ps a a^H + Pn Gamma + s2 I of a scene: the band sums of every kind
 * peak at the source on a 360-point grid. */
TEST(CovSpec, SceneCovariancePeaksAtTheSource)
{
    const char *kinds[] = {"use_mvdrspec", "use_dsspec", "use_zdsspec", "use_mvdrwspec", "use_dswspec", "use_zdswspec"};
    // A 6-microphone ring: on a 4-microphone one the superdirective beam's own
    // response bends its peak by over 3 degrees at some azimuths, in double
    // precision too.
    const int nbin = 161, nmic = 6;
    // 320-point frames match nbin = 161, so bin k means the same frequency in the scene and in the
    // estimator.
    auto ring = ssltest::ring(nmic, 320);
    const double sources[] = {37.0, 250.6};
    std::vector<ssltest::BinCovs> scenes(2);
    for (int s = 0; s < 2; ++s) {
        scenes[s].R.resize(nbin);
        scenes[s].Ri.resize(nbin);
        // The mean diagonal of R is the sum of the source, diffuse and sensor powers, 1.35,
        // because the steering entries have modulus 1 and Gamma has ones on its diagonal.
        scenes[s].p0.assign(nbin, (float)((1.0 + 0.3 + 0.05)));
        // The edge bins keep empty vectors, so the band summed below must stay within 1 to 159.
        for (int k = 1; k < nbin - 1; ++k) {
            auto M = ring.cov(sources[s], 1.0, 0.3, 0.05, k);
            scenes[s].R[k] = ssltest::to_float(M);
            scenes[s].Ri[k] = ssltest::to_float(inverse(M, nmic));
        }
    }
    for (const char *kind : kinds) {
        auto sums = ssltest::band_scores(ring.mics + "use_gccspec=0; " + kind + "=1;", nbin, scenes, 1, 158);
        // band_scores returns an empty list when the configuration or the estimator fails, and
        // this stops the test before sums is indexed.
        ASSERT_EQ(sums.size(), 2u);
        for (int s = 0; s < 2; ++s)
            EXPECT_LE(ssltest::peak_error(sums[s], sources[s]), 2.0) << kind << " source " << sources[s];
    }
}

} // namespace

} // namespace covspec_test
