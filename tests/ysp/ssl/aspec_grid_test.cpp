/*
 * Holds the grid scoring calls of the estimator dispatcher to exact float equality with
 * point-by-point scoring. Each test loads a configuration from text, creates an estimator, sets
 * every grid direction with ysp_aspec_start, which must come before scoring, and then scores
 * random spectra or covariances bin by bin. The second test covers the array call, whose rounding
 * differs, by rebuilding its formula from per-point power and the stored steering vectors.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "tests/support/cfg_tree.h"
#include "tests/ysp/ssl/covs.h"
#include "ysp/core/rowarray.h"
#include "ysp/ssl/aspec.h"
#include "ysp/ssl/covspec.h"
#include "ysp/ssl/gccspec.h"

namespace aspec_grid_test {

/* The grid scans against the per-point scoring they replace: every score
 * must be the same float, bit for bit. */

namespace {

// The text tree lives only inside the constructor, while the estimator keeps a pointer to c. A Cfg
// must therefore outlive the estimator made from it, which the tests get by declaring it first.
struct Cfg {
    ysp_aspec_cfg_t c{};
    explicit Cfg(const std::string &body)
    {
        ysp_aspec_cfg_init(&c);
        ysptest::CfgTree t("aspec={ " + body + " };");
        EXPECT_EQ(ysp_aspec_cfg_update_local(&c, t.section("aspec")), 0);
    }
    ~Cfg() { ysp_aspec_cfg_clean(&c); }
};

struct AspecDel {
    void operator()(ysp_aspec_t *a) const { ysp_aspec_delete(a); }
};
using Aspec = std::unique_ptr<ysp_aspec_t, AspecDel>;

/* n microphones on an irregular 3-D layout, as a "mic" list. */
std::string mic_list(int n)
{
    // Points lie on a slightly stretched circle with an extra 0.3 radian twist per microphone, and
    // z cycles through 0, 0.01 and 0.02. Microphone 0 comes out as [0.0400,0.0000,0.0000]. The
    // fixed pairs use indices 0 to 2, so n must be at least 3.
    std::string s = "mic={ ";
    for (int m = 0; m < n; ++m) {
        const double a = 2.0 * M_PI * m / n + 0.3 * m;
        char row[96];
        snprintf(row, sizeof row, "m%d=[%.4f,%.4f,%.4f]; ", m, 0.04 * cos(a), 0.045 * sin(a),
                 0.01 * (m % 3));
        s += row;
    }
    return s + "}; pairs_mic={ p=[0,1]; q=[1,2]; r=[2,0]; };";
}

// Unlike ==, this tells 0.0 from -0.0 and accepts two NaNs with the same bits.
bool same_bits(float a, float b) { return memcmp(&a, &b, sizeof a) == 0; }

TEST(AspecGrid, EveryKindScoresAsItsPerPointForm)
{
    // use_gccspec is on by default and wins the selection, so every other kind has to switch it
    // off.
    const char *kinds[] = {"use_gccspec=1;",
                           "use_gccspec=1; use_quick=1;",
                           "use_gccspec=1; use_fftnbinfirst=1;",
                           "use_gccspec=1; use_fftnbinfirst=1; use_quick=1;",
                           "use_gccspec=0; use_ml=1;",
                           "use_gccspec=0; use_mvdrspec=1;",
                           "use_gccspec=0; use_dsspec=1;",
                           "use_gccspec=0; use_zdsspec=1;",
                           "use_gccspec=0; use_mvdrwspec=1;",
                           "use_gccspec=0; use_dswspec=1;",
                           "use_gccspec=0; use_zdswspec=1;",
                           "use_gccspec=0; use_mvdrspec2=1;",
                           "use_gccspec=0; use_dnmspec=1;"};
    const int nbin = 33;
    for (int nmic : {3, 4, 8})
        for (int ngrid : {1, 7, 73})
            for (const char *kind : kinds) {
                Cfg cfg(mic_list(nmic) + kind);
                Aspec a(ysp_aspec_new(&cfg.c, nbin, ngrid));
                ASSERT_TRUE(a) << kind;
                for (int g = 0; g < ngrid; ++g)
                    ASSERT_EQ(ysp_aspec_start(a.get(), g, 360.0f * g / ngrid, 10.0f * (g % 3)), 0);
                // Both spectrum layouts, one bin per row, and a covariance.
                std::mt19937 rng(nmic * 1000 + ngrid);
                std::normal_distribution<float> nd;
                ysp_complex_t **bm = ysp_complex_new_p2(nbin, nmic), **cm = ysp_complex_new_p2(nmic, nbin);
                // One draw goes into both layouts, so only the order of the indices differs
                // between them.
                for (int k = 0; k < nbin; ++k)
                    for (int m = 0; m < nmic; ++m)
                        cm[m][k] = bm[k][m] = {nd(rng), nd(rng)};
                ysp_complex_t **fft = cfg.c.use_fftnbinfirst ? bm : cm;
                ssltest::Cov cov(nmic, 7u + nmic);
                // The extra last slot and the -7 fill reveal a write past n.
                std::vector<float> out(ngrid + 1, -7.0f);
                // Takes bins 1, 6, 11 and so on up to 31, leaving out the first and last bins.
                for (int k = 1; k < nbin - 1; k += 5) {
                    // The covariance power rises from 1.6 * p0 at bin 1 to 4.6 * p0 at bin 31, so
                    // it stays above p0 throughout.
                    const float sigpow = 0.5f + k, covpow = cov.p0 * (1.5f + 0.1f * k);
                    ASSERT_EQ(ysp_aspec_flush_grid_k(a.get(), fft, cov.R.data(), cov.Rinv.data(), k, ngrid,
                                                     out.data(), sigpow, covpow),
                              0);
                    for (int g = 0; g < ngrid; ++g) {
                        float one = ysp_aspec_flush_spec_k(a.get(), fft, cov.R.data(), cov.Rinv.data(), k, g,
                                                           sigpow, covpow);
                        ASSERT_TRUE(same_bits(out[g], one))
                            << kind << " nmic " << nmic << " k " << k << " g " << g << ": " << out[g]
                            << " vs " << one;
                    }
                    EXPECT_EQ(out[ngrid], -7.0f) << "wrote past n";
                }
                // A run longer than the grid is refused without writing.
                out.assign(ngrid + 1, -7.0f);
                EXPECT_EQ(ysp_aspec_flush_grid_k(a.get(), fft, cov.R.data(), cov.Rinv.data(), 1, ngrid + 1,
                                                 out.data(), 1.0f, 1.0f),
                          -1);
                EXPECT_EQ(out[0], -7.0f);
                // Each array is freed with its own row count: bins for bm, microphones for cm.
                ysp_complex_delete_p2(bm, nbin);
                ysp_complex_delete_p2(cm, nmic);
            }
}

/* Re(x^H M x) forming M x row by row in single precision: the order the
 * array forms have always summed in. */
float quad_form(const ysp_complex_t *M, const ysp_complex_t *x, int n)
{
    // Float sums depend on their order, so regrouping these would break the bit-for-bit
    // comparison. ta and tb are the real and imaginary parts of row i of M x, and only the real
    // part of the product with conj(x) is kept. With n = 1, M = 2 and x = 1 + 1i, both are 2 and
    // the result is 4.
    float s = 0.0f;
    for (int i = 0; i < n; ++i) {
        float ta = 0.0f, tb = 0.0f;
        for (int j = 0; j < n; ++j) {
            ta += M[i * n + j].a * x[j].a - M[i * n + j].b * x[j].b;
            tb += M[i * n + j].a * x[j].b + M[i * n + j].b * x[j].a;
        }
        s += x[i].a * ta + x[i].b * tb;
    }
    return s;
}

TEST(AspecGrid, ArrayFormsKeepTheirOwnScaling)
{
    // gccspec's array forms scale by 1 / P where the per-point ones divide;
    // dswspec's array form likewise. Both are checked against that formula
    // over the per-point power, then against the kept steering vectors.
    const int nbin = 17, ngrid = 11, nmic = 5;
    Cfg cfg(mic_list(nmic) + "use_gccspec=1; use_fftnbinfirst=1;");
    Aspec a(ysp_aspec_new(&cfg.c, nbin, ngrid));
    ASSERT_TRUE(a);
    for (int g = 0; g < ngrid; ++g)
        ASSERT_EQ(ysp_aspec_start(a.get(), g, 33.0f * g, 0.0f), 0);
    ysp_complex_t **bm = ysp_complex_new_p2(nbin, nmic);
    std::mt19937 rng(3);
    std::normal_distribution<float> nd;
    for (int k = 0; k < nbin; ++k)
        for (int m = 0; m < nmic; ++m)
            bm[k][m] = {nd(rng), nd(rng)};
    const float P = 3.25f;
    std::vector<float> out(ngrid);
    for (int k = 1; k < nbin - 1; ++k) {
        ASSERT_EQ(ysp_aspec_flush_spec_k2(a.get(), bm, nullptr, nullptr, k, ngrid, out.data(), P, 0.0f), 0);
        for (int g = 0; g < ngrid; ++g) {
            // p is the per-point value taken with zero power. The array call must equal the square
            // root of (1 / P) * p, and since 1 / 3.25 is not exact in binary, dividing p by P
            // could differ in the last bit.
            float p = ysp_gccspec_flush_spec_k4(a->gccspec, nullptr, bm, nullptr, nullptr, k, g, 0.0f, 0.0f);
            EXPECT_TRUE(same_bits(out[g], sqrtf((1.0f / P) * p))) << k << " " << g;
        }
    }
    ysp_complex_delete_p2(bm, nbin);

    Cfg dsw(mic_list(nmic) + "use_gccspec=0; use_dswspec=1;");
    Aspec d(ysp_aspec_new(&dsw.c, nbin, ngrid));
    ASSERT_TRUE(d);
    for (int g = 0; g < ngrid; ++g)
        ASSERT_EQ(ysp_aspec_start(d.get(), g, 33.0f * g, 0.0f), 0);
    ssltest::Cov cov(nmic, 11);
    const float N = (float)(nmic * nmic), inv = 1.0f / N;
    for (int k = 1; k < nbin - 1; ++k) {
        ASSERT_EQ(ysp_aspec_flush_spec_k2(d.get(), nullptr, cov.R.data(), nullptr, k, ngrid, out.data(), 0.0f,
                                          cov.p0),
                  0);
        for (int g = 0; g < ngrid; ++g) {
            float p = quad_form(cov.R.data(), d->dswspec->steer[g][k], nmic) * inv;
            float diff = cov.p0 - p;
            // The ratio is capped: once the residual drops below 1e-6, or goes negative, p is
            // multiplied by 1e6 instead of being divided by it. With p0 = 1 and p = 0.75 the
            // residual is 0.25 and r is 3.
            float r = (double)diff < 1e-6 ? p * 1000000.0f : p / diff;
            float W = d->dswspec->wgt[g][k];
            // With N = 25, W = 5 and r = 3 this gives (20 * 3 - 5) / 25 = 2.2. It multiplies by
            // inv because a division could round differently.
            EXPECT_TRUE(same_bits(out[g], ((N - W) * r - W) * inv)) << k << " " << g;
        }
    }
}

} // namespace

} // namespace aspec_grid_test
