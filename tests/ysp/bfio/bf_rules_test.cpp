/*
 * Checks the weights that the beamformer's rules compute against closed forms. A case builds a
 * Rig, hands noise and speech covariances and a steering vector to a single bin, runs
 * ysp_bf_update_w and compares the result with a formula, with another rule or with weights
 * planted beforehand. The covariances must be handed over before the update, because the rules
 * work on what the take-overs stored. The last test repeats this for random matrices of several
 * sizes, with numpy and scipy computing the expected weights in double.
 */
#include "ysp/bfio/bf.h"

#include "tests/support/py_oracle.h"
#include "tests/ysp/bfio/bf_fixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

namespace bf_rules_test {

using namespace bftest;

namespace
{

// An inner bin of the five that an 8-point window gives (8 / 2 + 1), so neither the first nor the
// last one.
constexpr int kBin = 1;

/* n microphones on a 5 cm circle: only their count matters to the rules. */
std::vector<Position> circle(int n)
{
    std::vector<Position> m;
    for (int i = 0; i < n; ++i)
        m.push_back({0.05 * std::cos(2.0 * M_PI * i / n), 0.05 * std::sin(2.0 * M_PI * i / n), 0.0});
    return m;
}

/* One beamformer with its configuration, covariances handed over through
 * the take-overs as the estimator would. */
struct Rig {
    // cfg is declared before bf, so it is built first and destroyed last. The beamformer reads its
    // configuration at update time too: tests rewrite rig.cfg->mu and qrank after creation and
    // expect the next update to follow.
    Config cfg;
    Bf bf;
    CovArray nc, sc;
    Rig(const std::string &keys, int n = 4)
        : cfg(keys, circle(n)), bf(ysp_bf_new(cfg.get(), 8)), nc(5, n * n), sc(5, n * n)
    {
        // gtest's ASSERT macros cannot be used in a constructor, so a refused configuration is
        // only recorded here, while n() would still dereference bf.
        EXPECT_NE(bf, nullptr) << keys;
    }
    int n() const { return bf->nmic; }
    void load(const CVec &Rn, const CVec &Rs, const CVec &d)
    {
        // Only the upper triangles are written; the take-overs below complete the lower ones. The
        // steering goes in last, because a speech take-over may itself rewrite ovec when
        // use_eig_ovec is on.
        store_upper(Rn, n(), nc.p[kBin]);
        store_upper(Rs, n(), sc.p[kBin]);
        ysp_bf_update_ncov(bf.get(), nc.p, kBin);
        ysp_bf_update_scov(bf.get(), sc.p, kBin);
        store(d, bf->ovec[kBin]);
    }
    // Plants weights without running a rule, so that weights kept by an update can be told from
    // computed ones.
    void set_w(const CVec &w) { store(w, bf->w[kBin]); }
    CVec w() { return widen(bf->w[kBin], n()); }
    CVec update()
    {
        // The result must be 0 even when a rule cannot be solved and keeps the old weights; -1 is
        // for refused calls.
        EXPECT_EQ(ysp_bf_update_w(bf.get(), kBin), 0);
        return w();
    }
};

CVec unit(int n, int i, double s = 1.0)
{
    CVec e(n);
    e[i] = s;
    return e;
}

CVec random_vec(int n, std::mt19937 &rng)
{
    std::normal_distribution<double> g;
    CVec v(n);
    for (cd &x : v)
        x = cd(g(rng), g(rng));
    return v;
}

// Values such as 0.1 have no exact float form, so the tests compare with rounded(kPrevious), which
// is what the single-precision array holds. Four elements fit the default Rig.
const CVec kPrevious = {cd(0.1, 0.2), cd(-0.3, 0.4), cd(0.5, -0.6), cd(0.7, 0.8)};

} // namespace

/* The documented rule cases, one table. */
TEST(BfRules, Table)
{
    std::mt19937 rng(21);
    const CVec Rn = random_cov(4, rng, 0.1), Rs = random_cov(4, rng, 0.05);
    const CVec d = rounded(random_vec(4, rng));
    const std::vector<std::pair<const char *, std::function<void()>>> cases = {
        {"use_mvdr with use_gev gives the MVDR weights",
         [&] {
             Rig both("use_mvdr=1; use_gev=1;"), mvdr("use_mvdr=1;");
             both.load(Rn, Rs, d);
             mvdr.load(Rn, Rs, d);
             // Exact equality is meant: with both switches on, the same MVDR computation runs on
             // the same input, so no bit may differ.
             EXPECT_EQ(both.update(), mvdr.update());
         }},
        {"MVDR with Rn = I: w = d / |d|^2",
         [&] {
             Rig r("use_mvdr=1;");
             r.load(identity(4), Rs, d);
             // With Rn = I, Rn^-1 d is d itself, and the normaliser d^H d is |d|^2.
             const double n2 = dot(d, d).real();
             CVec want = d;
             for (cd &x : want)
                 x /= n2;
             EXPECT_LE(max_diff(r.update(), want), 1e-6);
         }},
        {"MVDR with Rn = I and normalised steering: w = d",
         [&] {
             Rig r("use_mvdr=1;");
             r.load(identity(4), Rs, CVec());
             // Writes the steering that load was given empty. Four elements of magnitude 1/2 give
             // |d|^2 = 4 * 0.25 = 1, so the division changes nothing.
             ysp_bf_update_ovec(r.bf.get(), 40.0f, 0.0f);
             EXPECT_LE(max_diff(r.update(), widen(r.bf->ovec[kBin], 4)), 1e-7);
         }},
        {"MVDR is distortionless",
         [&] {
             Rig r("use_mvdr=1; use_norm=1;");
             r.load(Rn, Rs, d);
             // w = Rn^-1 d / (d^H Rn^-1 d) makes d^H w equal 1. use_norm is on here, so this also
             // shows that it does not scale MVDR.
             EXPECT_NEAR(dot(d, r.update()).real(), 1.0, 1e-5);
         }},
        {"SDW-MWF with Rn = 0 and invertible Rs: e0, and e0/4 with use_norm",
         [&] {
             // With Rn = 0 the rule solves Rs w = Rs e0, which gives e0 for an invertible Rs.
             // use_norm then divides by the four microphones, giving 0.25.
             Rig plain("use_sdw_mwf=1;"), norm("use_sdw_mwf=1; use_norm=1;");
             plain.load(CVec(16), Rs, d);
             norm.load(CVec(16), Rs, d);
             EXPECT_LE(max_diff(plain.update(), unit(4, 0)), 1e-5);
             EXPECT_LE(max_diff(norm.update(), unit(4, 0, 0.25)), 1e-5);
         }},
        {"R1-MWF with Rs = Rn and mu = 1: e0 / (1 + nmic)",
         [&] {
             // Rn^-1 Rs is the identity with trace 4, so its first column over mu + trace is e0 /
             // (1 + 4) = 0.2 e0; use_norm divides again by 4, giving 0.05.
             Rig r("use_r1_mwf=1; mu=1;");
             r.load(Rn, Rn, d);
             EXPECT_LE(max_diff(r.update(), unit(4, 0, 0.2)), 1e-5);
             Rig n("use_r1_mwf=1; mu=1; use_norm=1;");
             n.load(Rn, Rn, d);
             EXPECT_LE(max_diff(n.update(), unit(4, 0, 0.05)), 1e-5);
         }},
        {"VS with qrank = nmic - 1: unit norm along the principal generalised eigenvector",
         [&] {
             // qrank = 3 leaves 4 - 3 = 1 eigenvector in the sum, so w is a multiple of it. Its
             // phase is free, which is why only the magnitude of the inner product with the GEV
             // weights is compared.
             Rig vs("use_vs=1; qrank=3;"), gev("use_gev=1;");
             vs.load(Rn, Rs, d);
             gev.load(Rn, Rs, d);
             const CVec w = vs.update(), u = gev.update();
             EXPECT_NEAR(norm(w), 1.0, 1e-6);
             EXPECT_NEAR(std::abs(dot(w, u)) / norm(u), 1.0, 1e-5);
         }},
        {"VS ignores use_norm, GEV adds no scaling",
         [&] {
             Rig vs("use_vs=1; qrank=1; use_norm=1;"), gev("use_gev=1; use_norm=1;");
             vs.load(Rn, Rs, d);
             gev.load(Rn, Rs, d);
             // A division by nmic would show up as a norm of 0.25 instead of 1.
             EXPECT_NEAR(norm(vs.update()), 1.0, 1e-6);
             EXPECT_NEAR(norm(gev.update()), 1.0, 1e-6); /* the solver's unit vector */
         }},
        {"no rule: the weights stay",
         [&] {
             // use_ncov_eig changes how the noise covariance is taken over but selects no weight
             // rule, so the update succeeds and leaves w alone.
             Rig r("use_ncov_eig=1;");
             r.load(Rn, Rs, d);
             r.set_w(kPrevious);
             EXPECT_EQ(r.update(), rounded(kPrevious));
         }},
        {"singular Rn keeps the previous weights under MVDR, R1-MWF, GEV and VS",
         [&] {
             for (const char *keys : {"use_mvdr=1;", "use_r1_mwf=1;", "use_gev=1;", "use_vs=1; qrank=1;"}) {
                 Rig r(keys);
                 // CVec(16) is a 4 x 4 zero matrix. These four rules all need the inverse of Rn,
                 // unlike SDW-MWF, which inverts a sum and has its own case below.
                 r.load(CVec(16), Rs, d);
                 r.set_w(kPrevious);
                 EXPECT_EQ(r.update(), rounded(kPrevious)) << keys;
             }
         }},
        {"singular Rs + mu Rn keeps the previous weights under SDW-MWF",
         [&] {
             Rig r("use_sdw_mwf=1; mu=2;");
             CVec half = Rn;
             // Scaling by 2 is exact in floating point, so the sum cancels to true zeros and not
             // to a small residue that could still be solved.
             for (cd &x : half)
                 x *= -2.0; /* Rs = -2 Rn: Rs + 2 Rn = 0 */
             r.load(Rn, half, d);
             r.set_w(kPrevious);
             EXPECT_EQ(r.update(), rounded(kPrevious));
         }},
        {"MVDR with d = 0 keeps the previous weights",
         [&] {
             Rig r("use_mvdr=1;");
             // A zero steering makes the normaliser d^H Rn^-1 d zero, and dividing by it would
             // give NaN weights.
             r.load(Rn, Rs, CVec(4));
             r.set_w(kPrevious);
             EXPECT_EQ(r.update(), rounded(kPrevious));
         }},
        {"VS with mu = 0 and a rank-1 Rs keeps the previous weights",
         [&] {
             // qrank = 0 keeps all four eigenvectors. The rank-1 Rs has three zero eigenvalues, so
             // with mu = 0 three of the divisors mu + lambda are zero.
             Rig r("use_vs=1; qrank=0; mu=0;");
             r.load(identity(4), outer(unit(4, 0), 2.0), d);
             r.set_w(kPrevious);
             EXPECT_EQ(r.update(), rounded(kPrevious));
         }},
        {"R1-MWF with mu = -trace(Rn^-1 Rs) keeps the previous weights",
         [&] {
             Rig r("use_r1_mwf=1; mu=-4;");
             r.load(identity(4), identity(4), d);
             r.set_w(kPrevious);
             EXPECT_EQ(r.update(), rounded(kPrevious));
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.first);
        c.second();
    }
}

TEST(BfRules, CalledWithoutTheirArraysOrWithAnUnusableQrank)
{
    Rig none("");
    // Created with a valid qrank, because an unusable one would already be refused by ysp_bf_new;
    // it is spoilt further down.
    Rig vs("use_vs=1; qrank=1;");
    testing::internal::CaptureStdout();
    // Without a rule the speech covariance and the VS arrays were not allocated, so a rule called
    // directly must refuse instead of touching them.
    EXPECT_EQ(ysp_bf_update_sdw_mwf_w(none.bf.get(), kBin), -1);
    EXPECT_EQ(ysp_bf_update_r1_mwf_w(none.bf.get(), kBin), -1);
    EXPECT_EQ(ysp_bf_update_vs_w(none.bf.get(), kBin), -1);
    none.cfg->use_gev = 1; /* switched on after creation: no eigen-solver */
    EXPECT_EQ(ysp_bf_update_w(none.bf.get(), kBin), -1);
    // The valid range is 0 to nmic - 1, here 0 to 3; both neighbours of it are tried.
    vs.cfg->qrank = 4;
    EXPECT_EQ(ysp_bf_update_w(vs.bf.get(), kBin), -1);
    vs.cfg->qrank = -1;
    EXPECT_EQ(ysp_bf_update_w(vs.bf.get(), kBin), -1);
    const std::string out = testing::internal::GetCapturedStdout();
    // One line per refusal: three direct calls, the missing eigen-solver and two bad qranks.
    EXPECT_EQ((int)std::count(out.begin(), out.end(), '\n'), 6) << out;
}

/* Random covariances against numpy/scipy in double. One object per rule,
 * mu and qrank rewritten between calls as the engines do. */
TEST(BfRules, RandomCovariancesAgainstClosedForms)
{
    // Per trial the script appends MVDR, SDW-MWF, R1-MWF, VS and GEV weights, in the order of
    // rules[] below; changing one order means changing the other. It returns all real parts first,
    // then all imaginary parts.
    const char *code = "n, T = int(a[8][0]), int(a[9][0])\n"
                       "Rn = (a[0] + 1j * a[1]).reshape(T, n, n)\n"
                       "Rs = (a[2] + 1j * a[3]).reshape(T, n, n)\n"
                       "d = (a[4] + 1j * a[5]).reshape(T, n)\n"
                       "parts = []\n"
                       "for t in range(T):\n"
                       "    N, S, D, mu, q = Rn[t], Rs[t], d[t], a[6][t], int(a[7][t])\n"
                       "    v = np.linalg.solve(N, D)\n"
                       "    parts.append(v / np.real(np.vdot(D, v)))\n"
                       "    parts.append(np.linalg.solve(S + mu * N, S[:, 0]))\n"
                       "    M = np.linalg.solve(N, S)\n"
                       "    parts.append(M[:, 0] / (mu + np.trace(M)))\n"
                       "    lam, V = np.linalg.eig(M)\n"
                       "    P = np.zeros((n, n), complex)\n"
                       "    for e in np.argsort(-lam.real, kind='stable')[:n - q]:\n"
                       "        P += np.outer(V[:, e], V[:, e].conj()) / (mu + lam[e].real)\n"
                       "    w = P @ S[:, 0]\n"
                       "    parts.append(w / np.linalg.norm(w))\n"
                       "    parts.append(scipy.linalg.eigh(S, N)[1][:, -1])\n"
                       "z = np.concatenate(parts)\n"
                       "out = np.concatenate([z.real, z.imag])\n";
    // VS starts with qrank=0, because the default of 2 would be refused for the two-microphone
    // size.
    const char *rules[] = {"use_mvdr=1;", "use_sdw_mwf=1;", "use_r1_mwf=1;", "use_vs=1; qrank=0;", "use_gev=1;"};
    constexpr int kRules = 5, kTrials = 8;
    std::mt19937 rng(99);
    std::uniform_real_distribution<double> mus(0.2, 3.0);
    for (int n : {2, 4, 7}) {
        SCOPED_TRACE(n);
        std::vector<CVec> Rn, Rs, d;
        std::vector<double> mu, qrank;
        for (int t = 0; t < kTrials; ++t) {
            Rn.push_back(rounded(random_cov(n, rng, 0.05)));
            /* A strong rank-1 talker over a weaker full-rank part. */
            CVec s = outer(random_vec(n, rng), 2.0), base = random_cov(n, rng, 0.01);
            // The weak full-rank part keeps Rs invertible, while the strong talker keeps the
            // largest eigenvalue well apart from the others.
            for (size_t p = 0; p < s.size(); ++p)
                s[p] += 0.1 * base[p];
            Rs.push_back(rounded(s));
            d.push_back(rounded(random_vec(n, rng)));
            // cfg->mu is a float, so the oracle gets the value after the same rounding.
            mu.push_back((double)(float)mus(rng));
            // Eight trials run through every valid qrank even for n = 7: 0 to 6, then 0 again.
            qrank.push_back((double)(t % n));
        }
        auto flat = [](const std::vector<CVec> &v) {
            CVec out;
            for (const CVec &x : v)
                out.insert(out.end(), x.begin(), x.end());
            return out;
        };
        const std::vector<double> ref =
            py_oracle(code, {re(flat(Rn)), im(flat(Rn)), re(flat(Rs)), im(flat(Rs)), re(flat(d)), im(flat(d)), mu,
                             qrank, {(double)n}, {(double)kTrials}});
        const size_t half = (size_t)kTrials * kRules * n;
        ASSERT_EQ(ref.size(), 2 * half);
        std::vector<std::unique_ptr<Rig>> rigs;
        for (const char *r : rules)
            rigs.emplace_back(new Rig(r, n));
        double mvdr_response = 0.0;
        CVec sdw_first;
        for (int t = 0; t < kTrials; ++t) {
            for (int r = 0; r < kRules; ++r) {
                SCOPED_TRACE(rules[r]);
                Rig &rig = *rigs[r];
                rig.cfg->mu = (float)mu[t];
                rig.cfg->qrank = (int)qrank[t];
                rig.load(Rn[t], Rs[t], d[t]);
                const CVec w = rig.update();
                CVec want(n);
                for (int i = 0; i < n; ++i) {
                    // Trial, rule, element. For n = 4, t = 1, r = 2, i = 3 this is (5 + 2) * 4 + 3
                    // = 31, with the imaginary part at 160 + 31 = 191.
                    const size_t at = ((size_t)t * kRules + r) * n + i;
                    want[i] = cd(ref[at], ref[half + at]);
                }
                if (r == 4) {
                    /* Any scaling of the generalised eigenvector. */
                    EXPECT_GE(std::abs(dot(w, want)) / (norm(w) * norm(want)), 1.0 - 1e-5) << t;
                } else {
                    EXPECT_LE(max_diff(w, want), 2e-4 * norm(want)) << t;
                }
                if (r == 0)
                    mvdr_response = std::max(mvdr_response, std::abs(dot(d[t], w) - 1.0));
                if (r == 1 && t == 0)
                    sdw_first = w;
            }
        }
        EXPECT_LE(mvdr_response, 1e-4);
        /* The same covariances under another mu give other SDW-MWF weights. */
        Rig &sdw = *rigs[1];
        // Only mu differs from trial 0, so a change in the weights proves that mu is read at the
        // update and not fixed at creation.
        sdw.cfg->mu = (float)mu[0] * 4.0f;
        sdw.load(Rn[0], Rs[0], d[0]);
        EXPECT_GT(max_diff(sdw.update(), sdw_first), 1e-3 * norm(sdw_first));
    }
}

} // namespace bf_rules_test
