/*
 * Drives a mask-based beamformer with random spectra, hand-set state and a simulated scene, and
 * compares covariances, steering vectors, weights and output with double precision references,
 * numpy solutions or exact float values. The covariance tests write selections, weights and the
 * smoothing factor into the state and run that stage alone. Other tests call the whole feed, which
 * takes a spectrum and masks through covariances and weights to the output bins, or call the
 * weight and output steps directly. State builds up inside one object from call to call, so the
 * order of calls in a test decides what its later checks see. Bitwise comparison is used where the
 * expected value follows exactly in float, a tolerance where the reference is computed another
 * way.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <complex>
#include <random>
#include <string>
#include <vector>

#include "tests/support/alloc_count.h"
#include "tests/support/py_oracle.h"
#include "tests/support/scene.h"
#include "tests/ysp/bfio/mask_bf_fixture.h"

namespace mask_bf_feed_test {

namespace
{

using mask_bf_test::Mbf;
using mask_bf_test::Spectrum;
using cd = std::complex<double>;

cd C(ysp_complex_t v)
{
    return {v.a, v.b};
}

/* Interleaved re, im of n values, for the oracle. */
void push(std::vector<double> &dst, const ysp_complex_t *v, int n)
{
    for (int i = 0; i < n; ++i) {
        dst.push_back(v[i].a);
        dst.push_back(v[i].b);
    }
}

/* Random Hermitian positive definite n x n matrix. */
std::vector<ysp_complex_t> random_hpd(int n, std::mt19937 &rng, double load)
{
    std::normal_distribution<double> g;
    std::vector<cd> a(n * n);
    for (auto &v : a)
        v = {g(rng), g(rng)};
    // Forms A A^H + load * I. The product is positive semidefinite by construction, and a positive
    // load lifts the eigenvalues to at least load before rounding to float.
    std::vector<ysp_complex_t> m(n * n);
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) {
            cd s = i == j ? load : 0;
            for (int l = 0; l < n; ++l)
                s += a[i * n + l] * std::conj(a[j * n + l]);
            // The diagonal of a Hermitian matrix is real, so its imaginary part is written as an
            // exact 0 instead of whatever rounding leaves in the sum.
            m[i * n + j] = {(float)s.real(), (float)(i == j ? 0 : s.imag())};
        }
    return m;
}

/* ----- covariances ----- */

/* Sets the statistics stage's outputs by hand and runs the covariance stage. */
struct CovFrame {
    // One entry per bin. A selection of 0 keeps the bin out of the sums whatever its weight is.
    std::vector<int> ssel, nsel;
    std::vector<float> sw, nw;
    // Nonzero lets the coherence covariance msc_cov take in this frame.
    int speech = 0;
    // Smoothing factor of the speech side. The noise side takes its factors from the configuration
    // instead.
    float alpha = 0.01f;
};

// A nonzero silent accumulates into and normalises from scov_sum and ncov_sum, 0 uses the separate
// set whose names end in _e. The vectors are copied whole, so they must be no longer than the bin
// count the object was made for.
void run_covm(ysp_mask_bf_t *mb, Spectrum &x, const CovFrame &f, int silent)
{
    std::copy(f.ssel.begin(), f.ssel.end(), mb->sbin_sel);
    std::copy(f.nsel.begin(), f.nsel.end(), mb->nbin_sel);
    std::copy(f.sw.begin(), f.sw.end(), mb->smask_pow);
    std::copy(f.nw.begin(), f.nw.end(), mb->nmask_pow);
    mb->speech_frame = f.speech;
    mb->scov_alpha = f.alpha;
    ysp_mask_bf_feed_covm(mb, x.rows(), silent);
}

// Gives all bins the same selection and weight. The smoothing factor is not listed, so it stays at
// the 0.01f of CovFrame.
CovFrame uniform(int nbin, int ssel, int nsel, float sw, float nw, int speech = 0)
{
    return {std::vector<int>(nbin, ssel), std::vector<int>(nbin, nsel),
            std::vector<float>(nbin, sw), std::vector<float>(nbin, nw), speech};
}

// One object is carried through all steps: the later expectations depend on the sums and counters
// the earlier calls left, so steps can't be reordered or dropped alone.
TEST(MaskBfCovm, EdgeCases)
{
    // Noise removal off unless a case turns it on.
    Mbf m("wins=16; gamma=0; ncov_alpha_e=0.25;", 2);
    ASSERT_TRUE(m.mb);
    ysp_mask_bf_t *mb = m.mb;
    const int nbin = m.cfg.nbin;
    Spectrum x(2, nbin, 4), y(2, nbin, 5);

    // Outer products with the conjugate on the second factor, both triangles.
    run_covm(mb, x, uniform(nbin, 0, 0, 0, 0), 1);
    // Element (i, j) of a bin's matrix sits at i * 2 + j, row by row, with i and j the
    // microphones.
    for (int k = 0; k < nbin; ++k)
        for (int i = 0; i < 2; ++i)
            for (int j = 0; j < 2; ++j) {
                const cd want = C(x.v[i][k]) * std::conj(C(x.v[j][k]));
                EXPECT_NEAR(mb->inst_cov[k][i * 2 + j].a, want.real(), 1e-6 * (1 + std::abs(want)));
                EXPECT_NEAR(mb->inst_cov[k][i * 2 + j].b, want.imag(), 1e-6 * (1 + std::abs(want)));
            }
    // Index 3 is the diagonal element (1, 1). A value times its own conjugate is real, so the
    // imaginary part must be 0 exactly and not merely small.
    EXPECT_EQ(mb->inst_cov[3][3].b, 0.0f);
    EXPECT_EQ(mb->msc_cov[3][0].a, 0.0f); // not a speech frame
    EXPECT_EQ(mb->scov[3][0].a, 0.0f);    // never selected: exactly zero
    EXPECT_EQ(mb->ncov[3][0].a, 0.0f);

    // Speech frame: the coherence covariance moves by 1 - 0.9f.
    run_covm(mb, x, uniform(nbin, 1, 0, 0.5f, 0, 1), 1);
    // The factor is written as 1.0f - 0.9f because that differs from 0.1f in the last bits, and
    // the comparison is bitwise. The old value was 0, so the 0.9f share adds nothing.
    EXPECT_EQ(mb->msc_cov[3][1].a, (1.0f - 0.9f) * mb->inst_cov[3][1].a);
    EXPECT_EQ(mb->scov_cnt[3], 1);
    EXPECT_EQ(mb->scov_wsum[3], 0.5f);
    // Weighted sum over weight sum: 0.5 * inst / (0.5 + 1e-10), which is nearly inst. The
    // reciprocal is taken in double and rounded to float before multiplying, and the expectation
    // must follow that order to match bitwise.
    EXPECT_EQ(mb->scov[3][1].a, (float)(1.0 / (0.5 + 1e-10)) * (0.5f * mb->inst_cov[3][1].a));
    const ysp_complex_t msc = mb->msc_cov[3][1], s = mb->scov[3][1];

    // No bin selected: the normalised covariances come again from the same sums.
    run_covm(mb, y, uniform(nbin, 0, 0, 1, 1), 1);
    // The weights of 1 have no effect because the selections are 0, so the sums still hold x and
    // not y.
    EXPECT_EQ(mb->scov[3][1].a, s.a);
    EXPECT_EQ(mb->scov[3][1].b, s.b);
    EXPECT_EQ(mb->msc_cov[3][1].a, msc.a);
    // inst_cov is different: it follows the current spectrum y even when no bin is selected and it
    // is not a speech frame.
    EXPECT_EQ(mb->inst_cov[3][1].a, (y.v[0][3].a * y.v[1][3].a + y.v[0][3].b * y.v[1][3].b));

    // Weight 0 during the first 99 updates: counter only. From the 100th,
    // the same frame decays the sums by 1 - alpha.
    for (int f = 0; f < 98; ++f)
        run_covm(mb, y, uniform(nbin, 0, 1, 0, f == 0 ? 2.0f : 0), 0);
    EXPECT_EQ(mb->ncov_cnt[3], 98);
    EXPECT_EQ(mb->ncov_wsum_e[3], 2.0f);
    // The first of the 98 updates carried weight 2 and the rest weight 0, so the plain sum is
    // still exactly twice one outer product.
    const float n1 = mb->ncov_sum_e[3][1].a;
    EXPECT_EQ(n1, 2.0f * mb->inst_cov[3][1].a);    // the same spectrum every frame
    run_covm(mb, y, uniform(nbin, 0, 1, 0, 0), 0); // update 99
    EXPECT_EQ(mb->ncov_sum_e[3][1].a, n1);
    run_covm(mb, y, uniform(nbin, 0, 1, 0, 0), 0); // update 100
    EXPECT_EQ(mb->ncov_cnt[3], 100);
    // ncov_alpha_e is 0.25, so the weight sum goes from 2 to 0.75 * 2 + 0.25 * 0 = 1.5. The
    // covariance sum shrinks by the same factor, which leaves the normalised covariance in place.
    EXPECT_EQ(mb->ncov_wsum_e[3], 0.75f * 2.0f);
    EXPECT_EQ(mb->ncov_sum_e[3][1].a, 0.75f * n1 + 0.0f);
    EXPECT_EQ(mb->ncov_wsum[3], 0.0f); // the silent set was not touched
}

// Checks how much of the noise covariance is taken out of the speech one: beta = min(1, ds /
// (gamma * dn + 1e-10)), where ds and dn are the root sums of squares of the two diagonals. With
// gamma 1.5 and speech at 0.75 of the noise, beta is 0.75 / 1.5 = 0.5 and scov ends at 0.25 of
// ncov.
TEST(MaskBfCovm, NoiseRemovalShare)
{
    struct {
        float gamma;
        float s_scale; // speech accumulator = s_scale * noise accumulator
        float beta;
    } cases[] = {
        {0, 2, 0},                         // off
        {-1, 2, 0},                        // off
        {NAN, 2, 0},                       // off
        {1.5f, 3, 1},                      // ratio 2 of the diagonal norms, clamped at 1
        {1.5f, 1.5f, 1},                   // exactly gamma: beta = 1
        {1.5f, 0.75f, 0.5f}, {1.5f, 0, 0}, // zero speech: 0 / (dn + 1e-10)
    };
    for (auto &c : cases) {
        Mbf m("wins=16; gamma=" + std::to_string(c.gamma) + ";", 3);
        ASSERT_TRUE(m.mb);
        // The text carries gamma with six decimals, or as a word for NAN. Assigning it here puts
        // the exact case value into the configuration.
        m.cfg.gamma = c.gamma;
        ysp_mask_bf_t *mb = m.mb;
        const int nbin = m.cfg.nbin;
        Spectrum x(3, nbin, 8);
        // One update of weight 1 fills the noise accumulator. The speech accumulator is not
        // selected and gets its content by hand below.
        run_covm(mb, x, uniform(nbin, 0, 1, 0, 1), 1);
        for (int k = 0; k < nbin; ++k) {
            for (int e = 0; e < 9; ++e)
                mb->scov_sum[k][e] = {c.s_scale * mb->ncov_sum[k][e].a,
                                      c.s_scale * mb->ncov_sum[k][e].b};
            // With equal weight sums, normalisation divides both sides by the same number and the
            // ratio of the covariances stays s_scale.
            mb->scov_wsum[k] = mb->ncov_wsum[k];
        }
        // Nothing is selected, so this call changes no sum. It only normalises the hand-made
        // accumulators again and applies the noise removal.
        run_covm(mb, x, uniform(nbin, 0, 0, 0, 0), 1);
        for (int k = 0; k < nbin; k += 3) {
            for (int e = 0; e < 9; ++e) {
                const float n = mb->ncov[k][e].a;
                EXPECT_NEAR(mb->scov[k][e].a, (c.s_scale - c.beta) * n,
                            1e-5f * std::fabs(n) + 1e-7f)
                    << c.gamma << " " << c.s_scale;
            }
        }
    }
    // Both covariances zero: scov stays zero.
    Mbf m("wins=16;", 2);
    // Here gamma keeps its default. With both diagonals at zero the share is 0 / (0 + 1e-10) = 0,
    // so the small constant is what keeps a NaN out of scov.
    Spectrum x(2, m.cfg.nbin, 0);
    run_covm(m.mb, x, uniform(m.cfg.nbin, 0, 0, 0, 0), 1);
    EXPECT_EQ(m.mb->scov[4][0].a, 0.0f);
}

TEST(MaskBfCovm, SingleMicrophone)
{
    Mbf m("wins=16; gamma=0;", 1);
    ASSERT_TRUE(m.mb);
    Spectrum x(1, m.cfg.nbin, 3);
    run_covm(m.mb, x, uniform(m.cfg.nbin, 1, 0, 0.5f, 0, 1), 1);
    for (int k = 0; k < m.cfg.nbin; ++k) {
        EXPECT_EQ(m.mb->inst_cov[k][0].a, x.v[0][k].a * x.v[0][k].a + x.v[0][k].b * x.v[0][k].b);
        EXPECT_EQ(m.mb->inst_cov[k][0].b, 0.0f);
        // The inner weight 0.5 cancels against the weight sum except for the 1e-10 and rounding,
        // hence a tolerance here while the instantaneous power above is compared bitwise.
        EXPECT_NEAR(m.mb->scov[k][0].a, m.mb->inst_cov[k][0].a, 1e-6f * m.mb->inst_cov[k][0].a);
    }
}

/* Random selections and weights over 150 frames, the reference state
 * switching after every bin has passed 99 updates, against the recursions
 * in double precision. */
TEST(MaskBfCovm, RandomFramesAgainstDouble)
{
    const int nmic = 3, n2 = 9;
    Mbf m("wins=64; scov_alpha=0.05; ncov_alpha=0.02; ncov_alpha_e=0.1;", nmic);
    ASSERT_TRUE(m.mb);
    ysp_mask_bf_t *mb = m.mb;
    const int nbin = m.cfg.nbin;
    // Reference accumulators of one state: a covariance sum and a weight sum for each bin. Index 1
    // of S and N is the silent state, index 0 the other.
    struct Side {
        std::vector<std::vector<cd>> sum;
        std::vector<double> w;
    };
    auto side = [&] {
        return Side{std::vector<std::vector<cd>>(nbin, std::vector<cd>(n2)),
                    std::vector<double>(nbin)};
    };
    Side S[2] = {side(), side()}, N[2] = {side(), side()};
    // A bin has one update counter per side, shared by both states. A state that is first used
    // late therefore starts in the decaying recursion although its own sums are still zero.
    std::vector<int> scnt(nbin), ncnt(nbin);
    std::vector<std::vector<cd>> msc(nbin, std::vector<cd>(n2));
    std::mt19937 rng(17);
    std::uniform_real_distribution<float> u;
    for (int f = 0; f < 150; ++f) {
        // Frames 0 to 119 use set 1, frames 120 to 139 set 0, and from frame 140 set 1 again,
        // which must have kept its sums through the pause.
        const int silent = f < 120 || f >= 140;
        Spectrum x(nmic, nbin, 100 + f);
        CovFrame fr = uniform(nbin, 0, 0, 0, 0, f % 3 == 0);
        // The speech factor changes from frame to frame, so the recursion has to use the value in
        // the state at that moment and not the configured 0.05.
        fr.alpha = f % 2 ? 0.05f : 0.03f;
        for (int k = 0; k < nbin; ++k) {
            fr.ssel[k] = u(rng) < 0.9f;
            fr.nsel[k] = u(rng) < 0.9f;
            fr.sw[k] = u(rng);
            fr.nw[k] = u(rng);
        }
        run_covm(mb, x, fr, silent);
        // The speech factor is the same in both states here, while the noise factor depends on the
        // state: 0.02 when silent and 0.1 otherwise.
        const double as = fr.alpha, an = silent ? m.cfg.ncov_alpha : m.cfg.ncov_alpha_e;
        for (int k = 0; k < nbin; ++k) {
            std::vector<cd> inst(n2);
            for (int i = 0; i < nmic; ++i)
                for (int j = 0; j < nmic; ++j)
                    inst[i * nmic + j] = C(x.v[i][k]) * std::conj(C(x.v[j][k]));
            if (fr.speech)
                for (int e = 0; e < n2; ++e)
                    msc[k][e] = 0.9 * msc[k][e] + 0.1 * inst[e];
            // Adds one weighted outer product to bin k. Updates 1 to 99 are plain sums, and from
            // update 100 old content decays by 1 - a while the new one enters with a * w. For a =
            // 0.02 and w = 0.5 a weight sum of 50 becomes 0.01 + 0.98 * 50 = 49.01. The counter
            // rises even when w is 0.
            auto upd = [&](Side &sd, int &cnt, double w, double a) {
                if (++cnt <= 99) {
                    for (int e = 0; e < n2; ++e)
                        sd.sum[k][e] += w * inst[e];
                    sd.w[k] += w;
                } else {
                    for (int e = 0; e < n2; ++e)
                        sd.sum[k][e] = (1 - a) * sd.sum[k][e] + a * w * inst[e];
                    sd.w[k] = a * w + (1 - a) * sd.w[k];
                }
            };
            if (fr.ssel[k]) upd(S[silent], scnt[k], fr.sw[k], as);
            if (fr.nsel[k]) upd(N[silent], ncnt[k], fr.nw[k], an);
            // Selection is random at 90 percent, about 108 of the first 120 frames, so the count
            // is asserted and not assumed. A bin still at 99 or less would leave the late start of
            // set 0 untested.
            if (f == 120) {
                ASSERT_GT(scnt[k], 99) << k;
            } // the switch comes after the 99th update
            std::vector<cd> sc(n2), nc(n2);
            double es = 0, en = 0;
            for (int e = 0; e < n2; ++e) {
                // The small constant gives 0 instead of 0 / 0 while a state has no weight in this
                // bin yet.
                sc[e] = S[silent].sum[k][e] / (S[silent].w[k] + 1e-10);
                nc[e] = N[silent].sum[k][e] / (N[silent].w[k] + 1e-10);
            }
            for (int i = 0; i < nmic; ++i) {
                es += std::pow(sc[i * nmic + i].real(), 2);
                en += std::pow(nc[i * nmic + i].real(), 2);
            }
            // The 1.5 stands for gamma, which this test leaves at its default. Both norms come
            // from the covariances before the subtraction.
            const double beta = std::min(1.0, std::sqrt(es) / (1.5 * std::sqrt(en) + 1e-10));
            // The tolerance is scaled by the largest speech element before noise removal.
            // Subtracting beta * nc can cancel to nearly nothing, and a tolerance relative to the
            // difference would then fail on ordinary float rounding.
            double scale = 0;
            for (int e = 0; e < n2; ++e)
                scale = std::max(scale, std::abs(sc[e]));
            for (int e = 0; e < n2; ++e) {
                const cd want = sc[e] - beta * nc[e];
                ASSERT_NEAR(mb->scov[k][e].a, want.real(), 1e-4 * scale) << f << " " << k;
                ASSERT_NEAR(mb->scov[k][e].b, want.imag(), 1e-4 * scale) << f << " " << k;
                ASSERT_NEAR(mb->ncov[k][e].a, nc[e].real(), 1e-4 * std::abs(nc[0]) + 1e-12)
                    << f << " " << k;
                ASSERT_NEAR(mb->msc_cov[k][e].b, msc[k][e].imag(),
                            1e-4 * std::abs(msc[k][0]) + 1e-12);
            }
        }
    }
}

/* ----- feed, weights and output ----- */

/* Feeds frames of a fixed random spectrum with a fixed speech mask. */
struct Feeder {
    // The spectrum is fixed at construction, so repeated feeds of one Feeder repeat the same
    // frame. Tests that need varying data make a new one with another seed.
    Spectrum x;
    std::vector<float> smask;
    Feeder(int nmic, int nbin, unsigned seed, float s = 0.7f) : x(nmic, nbin, seed), smask(nbin, s)
    {
    }
    // With nmask null the feed derives the noise mask as 1 - smask, and with post null the speech
    // mask is the source of the post mask.
    void feed(ysp_mask_bf_t *mb, int silent = 1, const float *nmask = nullptr,
              const float *post = nullptr)
    {
        ysp_mask_bf_feed(mb, x.rows(), smask.data(), nmask, post, silent);
    }
};

/* out = post_mask w^H x in every bin that has weights. */
void expect_weighted_output(const ysp_mask_bf_t *mb, Spectrum &x)
{
    const int nmic = mb->cfg->channel;
    for (int k = 0; k < mb->cfg->nbin; ++k) {
        // A bin without weights gives out the reference microphone instead of a weighted sum, so
        // the formula does not apply to it.
        if (!mb->w_valid[k]) continue;
        cd y = 0;
        double scale = 0;
        for (int i = 0; i < nmic; ++i) {
            y += std::conj(C(mb->w[k][i])) * C(x.v[i][k]);
            // The sum of |w| |x| bounds the size of the terms before they cancel. Measuring the
            // error against it keeps the check fair in bins where y itself is close to 0.
            scale += std::abs(C(mb->w[k][i])) * std::abs(C(x.v[i][k]));
        }
        EXPECT_LT(std::abs(C(mb->out[k]) - (double)mb->post_mask[k] * y), 1e-5 * scale + 1e-30)
            << "bin " << k;
    }
}

// Each expectation is the source value limited to the range from a floor to 1. The floor is
// init_post_clip while the frame count is below init_cnt, then post_clip in the silent state or
// post_clip_e otherwise. With init_cnt 5, frame 4 still has the start floor and frame 5 the normal
// one: a source of 0.2 gives 0.2 over a floor of 0.1, then 0.3.
TEST(MaskBfFeed, PostMaskAndClip)
{
    struct {
        const char *text;
        int silent;
        int frames;
        bool given_post;
        float want_at_02, want_at_15; // the post mask of a bin whose source value is 0.2 or 1.5
    } cases[] = {
        {"", 1, 1, false, 0.2f, 1.0f},   // start phase: clip 0 and 1
        {"", 1, 99, false, 0.2f, 1.0f},  // still the start phase
        {"", 1, 100, false, 1.0f, 1.0f}, // post_clip 1.0 from frame 100
        {"post_clip=0.3; post_clip_e=0.6; init_cnt=0;", 1, 1, false, 0.3f, 1.0f},
        {"post_clip=0.3; post_clip_e=0.6; init_cnt=0;", 0, 1, false, 0.6f, 1.0f},
        {"post_clip=0.3; init_cnt=5; init_post_clip=0.1;", 1, 4, true, 0.2f, 1.0f},
        {"post_clip=0.3; init_cnt=5; init_post_clip=0.25;", 1, 4, true, 0.25f, 1.0f},
        {"post_clip=0.3; init_cnt=5; init_post_clip=0.1;", 1, 5, true, 0.3f, 1.0f},
    };
    for (auto &c : cases) {
        Mbf m(std::string("wins=64; ") + c.text, 2);
        ASSERT_TRUE(m.mb);
        const int nbin = m.cfg.nbin;
        Feeder fd(2, nbin, 3);
        std::vector<float> post(nbin, 0.5f);
        // Bins 5 and 6 of whichever vector drives the post mask get the probe values. When a
        // separate post mask is given, the speech mask stays at 0.7 throughout, so picking the
        // wrong source would show.
        auto *src = c.given_post ? &post : &fd.smask;
        (*src)[5] = 0.2f;
        (*src)[6] = 1.5f;
        // Taken before the feeds, so the checks below compare with the input values even if the
        // vector handed over were written to.
        std::vector<float> smask = fd.smask;
        for (int f = 0; f < c.frames; ++f)
            fd.feed(m.mb, c.silent, nullptr, c.given_post ? post.data() : nullptr);
        EXPECT_EQ(m.mb->nframe, c.frames);
        EXPECT_EQ(m.mb->post_mask[5], c.want_at_02) << c.text << " frames " << c.frames;
        EXPECT_EQ(m.mb->post_mask[6], c.want_at_15) << c.text << " frames " << c.frames;
        for (int k = 0; k < nbin; ++k) {
            // Only the post mask is limited. A speech mask of 1.5 is stored as it is and gives a
            // noise mask of -0.5.
            EXPECT_EQ(m.mb->nmask[k], 1 - smask[k]);
            EXPECT_EQ(m.mb->smask[k], smask[k]);
        }
    }
    // A noise mask given is taken as it is.
    Mbf m("wins=64;", 2);
    Feeder fd(2, m.cfg.nbin, 3);
    std::vector<float> nmask(m.cfg.nbin, 0.05f);
    fd.feed(m.mb, 1, nmask.data());
    EXPECT_EQ(m.mb->nmask[9], 0.05f);
}

/* The frame count only meets small numbers: after years of frames it holds
 * at INT_MAX instead of wrapping back into the start phase. */
TEST(MaskBfFeed, FrameCountHoldsInsteadOfWrapping)
{
    Mbf m("wins=64;", 2);
    ASSERT_TRUE(m.mb);
    Feeder fd(2, m.cfg.nbin, 3);
    fd.smask[5] = 0.2f;
    // One step below the limit: the first feed reaches INT_MAX and the next two must stay there.
    // Signed overflow would be undefined behaviour.
    m.mb->nframe = INT_MAX - 1;
    for (int f = 0; f < 3; ++f)
        fd.feed(m.mb, 1, nullptr, nullptr);
    EXPECT_EQ(m.mb->nframe, INT_MAX);
    EXPECT_EQ(m.mb->post_mask[5], 1.0f); // post_clip, not the start phase's clip
}

// Four objects with different rules get identical input. The one with both rules must match the
// MVDR one bit for bit, and the one with neither must leave the output array and w_valid at zero.
TEST(MaskBfFeed, MvdrTakesPrecedenceAndNeitherKeepsOut)
{
    Mbf both("wins=128; use_gev=1;", 3), mvdr("wins=128;", 3),
        gev("wins=128; use_mvdr=0; use_gev=1;", 3), none("wins=128; use_mvdr=0;", 3);
    const int nbin = both.cfg.nbin;
    // Masks of 0.05 and 0.9 alternate so that both the noise and the speech covariance receive
    // data.
    for (int f = 0; f < 6; ++f) {
        Feeder fd(3, nbin, 40 + f, f % 2 ? 0.9f : 0.05f);
        for (Mbf *m : {&both, &mvdr, &gev, &none})
            fd.feed(m->mb);
    }
    // Counts bins where the GEV output departs from the one with both rules. Without this, the
    // equality above would also hold if the two rules happened to give the same result.
    int differ = 0;
    for (int k = 0; k < nbin; ++k) {
        EXPECT_EQ(both.mb->out[k].a, mvdr.mb->out[k].a);
        EXPECT_EQ(both.mb->out[k].b, mvdr.mb->out[k].b);
        differ += both.mb->out[k].a != gev.mb->out[k].a;
        EXPECT_EQ(none.mb->out[k].a, 0.0f); // never written
        EXPECT_EQ(none.mb->w_valid[k], 0);
    }
    EXPECT_GT(differ, nbin / 2);
}

/* MVDR weights of every bin against numpy's solve of L w = a, normalised,
 * L rebuilt from ncov with the loading of the frame. */
void check_mvdr_against_numpy(const Mbf &m, bool second = false)
{
    // Reads the state the last feed left, so that feed must have renewed the weights of all tested
    // bins. With the update spread over several frames, some weights would belong to an older ncov
    // than the one read here.
    const ysp_mask_bf_t *mb = m.mb;
    ysp_complex_t *const *ovec = second ? mb->ovec2 : mb->ovec;
    ysp_complex_t *const *weights = second ? mb->w2 : mb->w;
    const ysp_mask_bf_cfg_t &c = m.cfg;
    const int n = c.channel;
    std::vector<double> L, a, dims{(double)n};
    std::vector<int> bins;
    // Every seventh bin is solved, starting at bin 1; the bin numbers are kept so the stacked
    // numpy results can be mapped back.
    for (int k = 1; k < c.nbin; k += 7) {
        std::vector<ysp_complex_t> l(mb->ncov[k], mb->ncov[k] + n * n);
        // Trace and loading are summed in float on a copy of ncov. The loading is reg * trace plus
        // a constant, and the constant is init_eps while the frame count is below init_cnt and eps
        // after that.
        float t = 0;
        for (int i = 0; i < n; ++i)
            t += l[i * n + i].a;
        const float lambda = c.reg * t + (mb->nframe < c.init_cnt ? c.init_eps : c.eps);
        for (int i = 0; i < n; ++i)
            l[i * n + i].a += lambda;
        push(L, l.data(), n * n);
        push(a, ovec[k], n);
        bins.push_back(k);
    }
    // Solves all bins as one stack and then divides by Re(v^H L^-1 v), which makes the response
    // w^H v equal to 1. The oracle takes arrays of doubles, so complex values travel as
    // interleaved pairs and n as an array of length one.
    const auto want = py_oracle("n = int(a[2][0])\n"
                                "L = (a[0][0::2] + 1j * a[0][1::2]).reshape(-1, n, n)\n"
                                "v = (a[1][0::2] + 1j * a[1][1::2]).reshape(-1, n)\n"
                                "w = np.linalg.solve(L, v[..., None])[..., 0]\n"
                                "w = w / np.real(np.sum(np.conj(v) * w, axis=1))[:, None]\n"
                                "out = np.stack([w.real, w.imag], -1)",
                                {L, a, dims});
    ASSERT_EQ(want.size(), bins.size() * 2 * n);
    for (size_t b = 0; b < bins.size(); ++b) {
        const int k = bins[b];
        double norm = 0, err = 0, resp = 0;
        for (int i = 0; i < n; ++i) {
            const cd w(want[(b * n + i) * 2], want[(b * n + i) * 2 + 1]);
            norm += std::norm(w);
            // The error is taken over the whole vector relative to its norm, because a single
            // small element may carry a large relative error of its own.
            err += std::norm(C(weights[k][i]) - w);
            // Re(v^H w) is the response to the steering vector, which the normalisation fixes at
            // 1. It is checked apart from numpy and to a tighter bound.
            resp += (std::conj(C(ovec[k][i])) * C(weights[k][i])).real();
        }
        EXPECT_LT(std::sqrt(err / norm), 1e-4) << "bin " << k;
        EXPECT_NEAR(resp, 1.0, 1e-5) << "bin " << k;
    }
}

TEST(MaskBfMvdr, FrameOneAndLaterWeightsAgainstNumpy)
{
    Mbf m("wins=256; use_ref_change=0; refchannel=2;", 4);
    ASSERT_TRUE(m.mb);
    ysp_mask_bf_t *mb = m.mb;
    const int nbin = m.cfg.nbin;
    Feeder fd(4, nbin, 77, 0.05f); // a noise frame
    fd.feed(mb);
    for (int k = 0; k < nbin; ++k) {
        // With updates not split into groups, the first frame already gives weights to all bins,
        // and the steering vectors are still the unit vector of microphone 2.
        ASSERT_EQ(mb->w_valid[k], 1);
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(mb->ovec[k][i].a, i == 2 ? 1.0f : 0.0f);
            EXPECT_EQ(mb->ovec[k][i].b, 0.0f);
        }
    }
    // w = L^-1 e_r / Re(L^-1(r, r)).
    check_mvdr_against_numpy(m);
    expect_weighted_output(mb, fd.x);
    // Two of three frames are speech, so the steering vectors can move away from the unit vector.
    // The output is checked on each frame and the solve once at the end, on the accumulated state.
    for (int f = 0; f < 30; ++f) {
        Feeder g(4, nbin, 200 + f, f % 3 ? 0.8f : 0.05f);
        g.feed(mb);
        expect_weighted_output(mb, g.x);
    }
    check_mvdr_against_numpy(m);
}

// The start-phase loading init_eps holds for frames 1 .. init_cnt - 1.
TEST(MaskBfMvdr, LoadingAfterTheStartPhase)
{
    Mbf m("wins=64; init_cnt=3;", 2);
    ASSERT_TRUE(m.mb);
    for (int f = 1; f <= 4; ++f) {
        Feeder fd(2, m.cfg.nbin, 40 + f, 0.05f);
        fd.feed(m.mb);
        // Frame 2 is the last one with init_eps and frame 3 the first with eps, so the checks lie
        // on both sides of the change.
        if (f >= 2) check_mvdr_against_numpy(m);
    }
}

// The second weight set solves for the phase-corrected steering vector and
// the output blends both by the coherence.
TEST(MaskBfMvdr, SecondWeightSet)
{
    // The three values lie above, between and below the default limits 0.58 and 0.48. For 0.53 the
    // blend is (0.53 - 0.48) / (0.58 - 0.48) = 0.5.
    for (float msc : {1.0f, 0.53f, 0.2f}) {
        Mbf m("wins=64; use_phase_corr2=1;", 3);
        ASSERT_TRUE(m.mb);
        ysp_mask_bf_t *mb = m.mb;
        for (int f = 0; f < 6; ++f) {
            Feeder fd(3, m.cfg.nbin, 60 + f, f % 2 ? 0.9f : 0.05f);
            fd.feed(mb);
            // Speech frames may compute msc anew, so the test value is put back after each feed.
            // It is then in place for the last frame, whose output is the one checked.
            mb->msc = msc;
        }
        Feeder fd(3, m.cfg.nbin, 70, 0.05f); // a mixed frame leaves msc alone
        fd.feed(mb);
        ASSERT_EQ(mb->msc, msc);
        // Both sets are solved from the same loaded noise matrix and differ only in the steering
        // vector, ovec for w and ovec2 for w2.
        check_mvdr_against_numpy(m, false);
        check_mvdr_against_numpy(m, true);
        const double a = msc > 0.58f ? 1 : msc < 0.48f ? 0 : 0.5;
        for (int k = 0; k < m.cfg.nbin; ++k) {
            cd y1 = 0, y2 = 0;
            for (int i = 0; i < 3; ++i) {
                y1 += std::conj(C(mb->w[k][i])) * C(fd.x.v[i][k]);
                y2 += std::conj(C(mb->w2[k][i])) * C(fd.x.v[i][k]);
            }
            const cd want = (double)mb->post_mask[k] * (a * y1 + (1 - a) * y2);
            EXPECT_LT(std::abs(C(mb->out[k]) - want), 1e-4 * (std::abs(y1) + std::abs(y2)) + 1e-30)
                << msc << " " << k;
        }
    }
}

// With update_w_cnt 4 one feed renews a quarter of the bins, and w_group moves on by one and wraps
// to 0 after the fourth. A bin whose group has not had its turn yet passes the reference
// microphone times the post mask.
TEST(MaskBfMvdr, GroupsPassTheReferenceUntilTheirTurn)
{
    Mbf m("update_w_cnt=4; refchannel=1;", 2);
    ASSERT_TRUE(m.mb);
    ysp_mask_bf_t *mb = m.mb;
    const int nbin = m.cfg.nbin;
    // Entry f is the number of bins that have weights after f frames: 129 after the first, 257
    // after the second, and all 513 after the fourth.
    const int first[] = {0, 129, 257, 385, 513};
    for (int f = 1; f <= 5; ++f) {
        Feeder fd(2, nbin, 300 + f);
        fd.feed(mb);
        EXPECT_EQ(mb->w_group, f % 4);
        for (int k = 0; k < nbin; ++k) {
            // The test f >= 4 must come first: at frame 5 it short-circuits and keeps first[5],
            // one past the end of the table, from being read.
            const bool valid = f >= 4 || k < first[f];
            ASSERT_EQ(mb->w_valid[k], valid) << f << " " << k;
            if (!valid) {
                const float p = mb->post_mask[k];
                ASSERT_EQ(mb->out[k].a, p * fd.x.v[1][k].a);
                ASSERT_EQ(mb->out[k].b, p * fd.x.v[1][k].b);
            }
        }
    }
}

// The phase correction goes to one place only: into ovec by default, or into ovec2 when
// use_phase_corr2 is set, and then ovec stays unturned even if use_phase_corr is on.
TEST(MaskBfMvdr, SteeringVectorRules)
{
    struct {
        const char *text;
        bool corrected; // ovec phase-corrected
        bool second;    // ovec2 kept
    } cases[] = {
        {"", true, false},
        {"use_phase_corr=0;", false, false},
        {"use_phase_corr2=1;", false, true},
        {"use_phase_corr2=1; use_phase_corr=0;", false, true},
    };
    for (auto &c : cases) {
        Mbf m(std::string("wins=64; refchannel=1; ") + c.text, 3);
        ASSERT_TRUE(m.mb);
        ysp_mask_bf_t *mb = m.mb;
        const int nbin = m.cfg.nbin;
        for (int f = 0; f < 8; ++f) {
            Feeder fd(3, nbin, 500 + f, f % 2 ? 0.9f : 0.05f);
            fd.feed(mb);
        }
        for (int k = 1; k < nbin; ++k) {
            EXPECT_NEAR(std::sqrt(std::norm(C(mb->ovec[k][0])) + std::norm(C(mb->ovec[k][1])) +
                                  std::norm(C(mb->ovec[k][2]))),
                        1.0, 1e-6);
            if (c.corrected) {
                EXPECT_EQ(mb->ovec[k][1].b, 0.0f);
                EXPECT_GE(mb->ovec[k][1].a, 0.0f);
            } else {
                // A nonzero imaginary part at the reference shows that the vector really was left
                // unturned. Without it the rotation check against ovec2 could pass trivially.
                EXPECT_NE(mb->ovec[k][1].b, 0.0f) << c.text << " " << k;
            }
            // Turning multiplies the whole vector by conj(v_r) / |v_r|. That makes element r real
            // and not negative and leaves norm and relative phases alone, so both vectors describe
            // the same direction.
            if (c.second) {
                EXPECT_EQ(mb->ovec2[k][1].b, 0.0f);
                EXPECT_GE(mb->ovec2[k][1].a, 0.0f);
                // ovec2 is ovec turned to a real element r
                const cd rot = std::conj(C(mb->ovec[k][1])) / std::abs(C(mb->ovec[k][1]));
                for (int i = 0; i < 3; ++i)
                    EXPECT_LT(std::abs(C(mb->ovec[k][i]) * rot - C(mb->ovec2[k][i])), 1e-5);
            } else {
                // An unused second vector stays at zero.
                EXPECT_EQ(mb->ovec2[k][0].a, 0.0f);
            }
        }
    }
}

TEST(MaskBfMvdr, ZeroSpeechCovarianceAndNoPowerSteps)
{
    // Noise frames only: scov stays 0, the power step gives 0 and e_r returns.
    Mbf m("wins=64; refchannel=2;", 3);
    ASSERT_TRUE(m.mb);
    for (int f = 0; f < 3; ++f) {
        Feeder fd(3, m.cfg.nbin, 600 + f, 0.0f);
        fd.feed(m.mb);
    }
    for (int k = 0; k < m.cfg.nbin; ++k)
        for (int i = 0; i < 3; ++i)
            ASSERT_EQ(C(m.mb->ovec[k][i]), cd(i == 2 ? 1 : 0, 0)) << k;

    // rss_iter 0: the vector is only renormalised and turned.
    Mbf z("wins=64; rss_iter=0; refchannel=0;", 2);
    ASSERT_TRUE(z.mb);
    Feeder fd(2, z.cfg.nbin, 9, 0.9f);
    // Frame 1 ends with the unit vector in ovec, so it is run first. The vectors written below are
    // then picked up by the second feed.
    fd.feed(z.mb);
    for (int k = 0; k < z.cfg.nbin; ++k) {
        // The vector (3i, 4) has norm 5 and becomes (0.6i, 0.8). Turning it so that element 0 is
        // real multiplies by -i and gives (0.6, -0.8i), the values expected below.
        z.mb->ovec[k][0] = {0, 3};
        z.mb->ovec[k][1] = {4, 0};
    }
    fd.feed(z.mb);
    for (int k = 0; k < z.cfg.nbin; ++k) {
        EXPECT_NEAR(z.mb->ovec[k][0].a, 0.6f, 1e-6);
        EXPECT_EQ(z.mb->ovec[k][0].b, 0.0f);
        EXPECT_NEAR(z.mb->ovec[k][1].a, 0.0f, 1e-6);
        EXPECT_NEAR(z.mb->ovec[k][1].b, -0.8f, 1e-6);
    }
}

// Calls the blending output step directly for bin 4, with hand-made weights and msc, so no
// covariance or solve can affect the result. At or below the low limit only w2 counts, above the
// high limit only w, and in between the share rises linearly.
TEST(MaskBfMvdr, BlendFactors)
{
    struct {
        const char *text;
        float msc;
        float a; // weight of w against w2
    } cases[] = {
        {"", 1.0f, 1},
        {"", 0.58f, 1},
        {"", 0.53f, 0.5f},
        {"", 0.48f, 0},
        {"", 0.3f, 0},
        {"msc_low_thresh=0.5; msc_high_thresh=0.5;", 0.5f, 0}, // equal limits, msc on them
        {"msc_low_thresh=0.5; msc_high_thresh=0.5;", 0.51f, 1},
        {"msc_low_thresh=0.6; msc_high_thresh=0.5;", 0.55f, 1},
    };
    for (auto &c : cases) {
        Mbf m(std::string("wins=16; use_phase_corr2=1; ") + c.text, 3);
        ASSERT_TRUE(m.mb);
        ysp_mask_bf_t *mb = m.mb;
        // The single rows serve as plain lists of random values: six weights, the first three for
        // w and the last three for w2, and three microphone values of one bin.
        Spectrum w(1, 6, 1), x(1, 3, 2);
        for (int i = 0; i < 3; ++i) {
            mb->w[4][i] = w.v[0][i];
            mb->w2[4][i] = w.v[0][3 + i];
        }
        mb->msc = c.msc;
        ysp_complex_t y;
        // The input is one bin's values across microphones, not a spectrum across bins. The result
        // is compared without a post mask, which this step does not apply.
        ysp_mask_bf_output_fft_k2(mb, x.v[0].data(), &y, 4);
        cd y1 = 0, y2 = 0;
        for (int i = 0; i < 3; ++i) {
            y1 += std::conj(C(mb->w[4][i])) * C(x.v[0][i]);
            y2 += std::conj(C(mb->w2[4][i])) * C(x.v[0][i]);
        }
        const cd want = (double)c.a * y1 + (1.0 - c.a) * y2;
        // With equal limits the linear ramp would be 0 / 0 when msc sits exactly on them. The
        // finite check guards that case, whose expected share is 0.
        EXPECT_TRUE(std::isfinite(y.a) && std::isfinite(y.b)) << c.text;
        EXPECT_LT(std::abs(C(y) - want), 1e-5 * (1 + std::abs(want))) << c.text << " msc " << c.msc;
    }
}

/* A zero noise covariance with no loading is singular in every bin: no
 * weights are made and every bin passes the reference, finite. */
TEST(MaskBfFeed, SingularNoiseKeepsThePassThrough)
{
    // Runs the same input through both weight rules, since each has its own way of using the noise
    // matrix and both must fall back alike.
    for (const char *rule : {"", "use_mvdr=0; use_gev=1;"}) {
        Mbf m(
            std::string(
                "wins=64; use_tik_reg=0; eye=0; En_thresh=100; s_frame_thresh=-1; refchannel=1; ") +
                rule,
            3);
        ASSERT_TRUE(m.mb);
        ysp_mask_bf_t *mb = m.mb;
        for (int f = 0; f < 4; ++f) {
            Feeder fd(3, m.cfg.nbin, 700 + f, 0.8f);
            // An explicit zero noise mask is needed: left null, it would become 1 - 0.8 = 0.2 and
            // could put power into the noise covariance.
            std::vector<float> nmask(m.cfg.nbin, 0.0f);
            fd.feed(mb, 1, nmask.data());
            // Confirms that the thresholds in the text make this a speech frame, so the
            // pass-through is tested with speech present and not just on an idle frame.
            ASSERT_EQ(mb->speech_frame, 1);
            for (int k = 0; k < m.cfg.nbin; ++k) {
                ASSERT_EQ(mb->w_valid[k], 0) << rule;
                ASSERT_EQ(mb->out[k].a, mb->post_mask[k] * fd.x.v[1][k].a) << rule;
                ASSERT_EQ(mb->out[k].b, mb->post_mask[k] * fd.x.v[1][k].b) << rule;
            }
        }
    }
}

/* ----- GEV ----- */

TEST(MaskBfGev, FrameOneAlignsOnTheLoadedMatrix)
{
    // A mixed frame builds a noise covariance, a speech frame a speech one;
    // either way frame 1 keeps e_r.
    for (float smask : {0.05f, 0.9f}) {
        Mbf m("wins=64; use_mvdr=0; use_gev=1; use_gev_norm=0; refchannel=1;", 3);
        ASSERT_TRUE(m.mb);
        Feeder fd(3, m.cfg.nbin, 4, smask);
        fd.feed(m.mb);
        // Confirms which kind of frame the mask produced, so that the two loop passes really cover
        // both starts.
        EXPECT_EQ(m.mb->speech_frame, smask > 0.5f);
        for (int k = 0; k < m.cfg.nbin; ++k) {
            ASSERT_EQ(m.mb->w_valid[k], 1);
            for (int i = 0; i < 3; ++i)
                EXPECT_EQ(C(m.mb->ovec[k][i]), cd(i == 1, 0)) << smask << " " << k;
            // e_r L(r, r) / (|L(r, r)| + 1e-16): L(r, r) is real and positive.
            EXPECT_NEAR(m.mb->w[k][1].a, 1.0f, 1e-6);
            EXPECT_EQ(m.mb->w[k][0].a + m.mb->w[k][2].a + m.mb->w[k][1].b, 0.0f);
        }
    }
}

// Covariances are set by hand and the GEV step is called alone, so they stay constant and the
// repeated power steps can settle. The result is compared with the eigenvector of L^-1 S that
// belongs to the largest eigenvalue.
TEST(MaskBfGev, ConvergesToThePrincipalGeneralisedEigenvector)
{
    const int n = 4;
    Mbf m("wins=16; use_mvdr=0; use_gev=1; use_gev_norm=0; rss_iter=1;", n);
    ASSERT_TRUE(m.mb);
    ysp_mask_bf_t *mb = m.mb;
    const int nbin = m.cfg.nbin;
    std::mt19937 rng(23);
    std::vector<double> L, S, dims{(double)n};
    for (int k = 0; k < nbin; ++k) {
        auto s = random_hpd(n, rng, 0.1), nn = random_hpd(n, rng, 2.0);
        std::copy(s.begin(), s.end(), mb->scov[k]);
        // The matrix is stored before the loading is added, because the GEV step loads its own
        // copy. The loaded version made below goes to numpy only; storing that one would load the
        // matrix twice.
        std::copy(nn.begin(), nn.end(), mb->ncov[k]);
        float t = 0;
        for (int i = 0; i < n; ++i)
            t += nn[i * n + i].a;
        for (int i = 0; i < n; ++i)
            nn[i * n + i].a += m.cfg.reg * t + m.cfg.eps;
        push(L, nn.data(), n * n);
        push(S, s.data(), n * n);
    }
    Spectrum x(n, nbin, 1);
    for (int f = 1; f <= 200; ++f) {
        // The whole feed is bypassed, so the frame count has to be advanced here. Frame 1 is
        // treated specially and keeps the unit vector; later ones refine it.
        mb->nframe = f;
        ysp_mask_bf_feed_gev(mb, x.rows());
    }
    const auto want = py_oracle("n = int(a[2][0])\n"
                                "L = (a[0][0::2] + 1j * a[0][1::2]).reshape(-1, n, n)\n"
                                "S = (a[1][0::2] + 1j * a[1][1::2]).reshape(-1, n, n)\n"
                                "out = []\n"
                                "for l, s in zip(L, S):\n"
                                "    e, v = np.linalg.eig(np.linalg.solve(l, s))\n"
                                "    p = v[:, np.argmax(np.abs(e))]\n"
                                "    out.append(np.stack([p.real, p.imag], -1))\n",
                                {L, S, dims});
    ASSERT_EQ(want.size(), (size_t)nbin * n * 2);
    for (int k = 0; k < nbin; ++k) {
        // An eigenvector is fixed only up to a complex factor, so elements can't be compared
        // directly. |p^H v| / (|p| |v|) is 1 exactly when both point the same way, whatever their
        // phase and length.
        cd dot = 0;
        double nv = 0, nw = 0;
        for (int i = 0; i < n; ++i) {
            const cd p(want[(k * n + i) * 2], want[(k * n + i) * 2 + 1]);
            dot += std::conj(p) * C(mb->ovec[k][i]);
            nv += std::norm(p);
            nw += std::norm(C(mb->ovec[k][i]));
        }
        EXPECT_GE(std::abs(dot) / std::sqrt(nv * nw), 0.999) << "bin " << k;
    }
}

/* sqrt(|w^H N^2 w| / n) / (|w^H N w| + 1e-9) in double. */
double rescale_gain(const ysp_complex_t *wf, const ysp_complex_t *Nf, int n)
{
    cd q1 = 0, q2 = 0;
    for (int i = 0; i < n; ++i) {
        cd nw = 0;
        for (int j = 0; j < n; ++j)
            nw += C(Nf[i * n + j]) * C(wf[j]);
        q1 += std::conj(C(wf[i])) * nw;
        q2 += std::norm(nw); // N is Hermitian: w^H N N w = |N w|^2
    }
    // For N equal to the identity, a unit-norm w and n = 4, this gives sqrt(1 / 4) / 1 = 0.5. The
    // constant in the denominator avoids a division by zero when w or N is zero. N is the stored
    // covariance without diagonal loading.
    return std::sqrt(std::abs(q2) / n) / (std::abs(q1) + 1e-9);
}

TEST(MaskBfGev, RescaleAgainstDouble)
{
    const int n = 3;
    Mbf m("wins=16; use_mvdr=0; use_gev=1;", n);
    ASSERT_TRUE(m.mb);
    ysp_mask_bf_t *mb = m.mb;
    std::mt19937 rng(31);
    std::normal_distribution<float> g;
    for (int trial = 0; trial < 20; ++trial) {
        // The 20 trials reuse bins in turn. That is harmless because each trial writes a new
        // covariance and new weights into its bin before the call.
        const int k = trial % m.cfg.nbin;
        auto nn = random_hpd(n, rng, trial % 2 ? 1e-3 : 5.0);
        std::copy(nn.begin(), nn.end(), mb->ncov[k]);
        std::vector<cd> w(n);
        for (int i = 0; i < n; ++i) {
            mb->w[k][i] = {g(rng), g(rng)};
            w[i] = C(mb->w[k][i]);
        }
        // The gain has to be computed before the call, which rescales w in place. For the same
        // reason the old weights are kept in a separate copy.
        const double gain = rescale_gain(mb->w[k], mb->ncov[k], n);
        ysp_mask_bf_update_gev_w_nrom(mb, k);
        for (int i = 0; i < n; ++i)
            EXPECT_LT(std::abs(C(mb->w[k][i]) - gain * w[i]), 1e-4 * gain * std::abs(w[i]))
                << trial;
    }
}

// Without rescaling the GEV weights are the steering vector turned by the
// phase of the reference row of the loaded noise matrix against it. With
// the defaults the feed rescales them; the steering vectors do not depend
// on it.
TEST(MaskBfGev, PhaseAlignmentAndDefaultRescaling)
{
    Mbf on("wins=64; use_mvdr=0; use_gev=1; refchannel=1;", 3),
        off("wins=64; use_mvdr=0; use_gev=1; use_gev_norm=0; refchannel=1;", 3);
    ASSERT_TRUE(on.mb && off.mb);
    for (int f = 0; f < 8; ++f) {
        Feeder fd(3, on.cfg.nbin, 900 + f, f % 2 ? 0.9f : 0.05f);
        fd.feed(on.mb);
        fd.feed(off.mb);
        expect_weighted_output(on.mb, fd.x);
        expect_weighted_output(off.mb, fd.x);
    }
    const ysp_mask_bf_cfg_t &c = off.cfg;
    for (int k = 0; k < c.nbin; ++k) {
        const ysp_complex_t *n = off.mb->ncov[k], *v = off.mb->ovec[k];
        // Indices 0, 4 and 8 are the diagonal of the 3 x 3 matrix, so the loading is reg times the
        // trace plus eps.
        const double lambda = c.reg * (n[0].a + n[4].a + n[8].a) + c.eps;
        cd s = 0;
        // Sums row 1, the reference row, of the loaded matrix against the conjugate steering
        // vector; the row starts at index 3 and the loading touches its diagonal element alone.
        // Dividing s by |s| leaves a pure phase, so the weights keep the norm of the vector.
        for (int j = 0; j < 3; ++j)
            s += (C(n[3 + j]) + (j == 1 ? lambda : 0.0)) * std::conj(C(v[j]));
        for (int i = 0; i < 3; ++i)
            EXPECT_LT(std::abs(C(off.mb->w[k][i]) - s / std::abs(s) * C(v[i])), 1e-5) << k;
        EXPECT_EQ(v[1].b, 0.0f); // phase-corrected on the reference
        EXPECT_GE(v[1].a, 0.0f);
    }
    // The object without rescaling holds the weights as they were before the gain, on the same
    // covariances, so gain times its weights is what the other one must contain.
    for (int k = 0; k < on.cfg.nbin; ++k) {
        const double gain = rescale_gain(off.mb->w[k], off.mb->ncov[k], 3);
        for (int i = 0; i < 3; ++i) {
            // Bitwise equality after eight frames shows that the rescaled weights do not feed back
            // into the steering vector recursion.
            EXPECT_EQ(C(on.mb->ovec[k][i]), C(off.mb->ovec[k][i]));
            EXPECT_LT(std::abs(C(on.mb->w[k][i]) - gain * C(off.mb->w[k][i])),
                      1e-4 * gain * std::abs(C(off.mb->w[k][i])) + 1e-12)
                << k;
        }
    }
}

/* ----- scene ----- */

struct SceneResult {
    double gain_db;         // output SNR over microphone r's
    double median_response; // |w^H d| of the unit-norm source steering vector
};

// Runs all frames through one object and applies its weights to the speech and noise parts
// separately. The weighting is linear, so the two powers can be measured apart although the
// beamformer sees only the mixture. The bin range read below needs at least 400 bins.
SceneResult run_scene(const std::string &text, const ysp_test::Frames &fr, const ysp_test::Scene &s)
{
    const int nmic = fr.nmic, nbin = fr.nbin;
    Mbf m(text, nmic);
    EXPECT_TRUE(m.mb);
    // The zero result still fails the caller's gain bound, and the null object is not touched.
    if (!m.mb) return {};
    ysp_mask_bf_t *mb = m.mb;
    Spectrum x(nmic, nbin, 0);
    std::vector<float> smask(nbin);
    double ps = 0, pn = 0, rs = 0, rn = 0;
    std::vector<double> resp;
    for (int f = 0; f < fr.nframes; ++f) {
        for (int k = 0; k < nbin; ++k) {
            for (int i = 0; i < nmic; ++i)
                x.v[i][k] = {fr.at(f, k)[i].real(), fr.at(f, k)[i].imag()};
            smask[k] = fr.mask_at(f, k);
        }
        ysp_mask_bf_feed(mb, x.rows(), smask.data(), nullptr, nullptr, 1);
        // The first half of the frames serves for settling and is left out of the measurement.
        if (f < fr.nframes / 2) continue;
        const int r = mb->refchannel;
        for (int k = 8; k < 400; ++k) {
            cd ys = 0, yn = 0;
            for (int i = 0; i < nmic; ++i) {
                // Uses the weights of this very frame and leaves the post mask out, so the
                // measured gain is that of the spatial filter alone.
                ys += std::conj(C(mb->w[k][i])) * cd(fr.speech_at(f, k)[i]);
                yn += std::conj(C(mb->w[k][i])) * cd(fr.noise_at(f, k)[i]);
            }
            ps += std::norm(ys);
            pn += std::norm(yn);
            rs += std::norm(cd(fr.speech_at(f, k)[r]));
            rn += std::norm(cd(fr.noise_at(f, k)[r]));
            // The response is sampled once, from the final weights, giving one value for each of
            // the 392 bins from 8 to 399.
            if (f == fr.nframes - 1) {
                const auto d = ysp_test::steering(s, s.sources[0].theta, s.sources[0].phi,
                                                  ysp_test::bin_omega(s, k));
                cd y = 0;
                for (int i = 0; i < nmic; ++i)
                    y += std::conj(C(mb->w[k][i])) * d[i] / std::sqrt((double)nmic);
                resp.push_back(std::abs(y));
            }
        }
    }
    std::sort(resp.begin(), resp.end());
    // Gain as a ratio of ratios: an output ratio of 4 against 1 at the microphone is about 6 dB.
    // The median is element 196 of the sorted responses, so a few bad bins do not move it much.
    return {10 * std::log10((ps / pn) / (rs / rn)), resp[resp.size() / 2]};
}

TEST(MaskBfScene, PlaneWaveInDiffuseNoise)
{
    ysp_test::Scene s;
    for (int i = 0; i < 4; ++i)
        s.mics.push_back({0.05 * std::cos(i * M_PI / 2), 0.05 * std::sin(i * M_PI / 2), 0});
    s.wins = 1024;
    // Makes five sources that differ only in their start and end times. They share one direction,
    // so the steering vector of the first one is valid for the whole run.
    for (double t = 0.5; t < 9.6; t += 2) // talk for a second, pause for a second
        s.sources.push_back({60, 0, 1.0, 0.6, t, t + 1});
    s.coherence = ysp_test::Coherence::sinc;
    s.diffuse_power = 0.5;
    s.sensor_power = 0.05;
    s.seed = 4;
    const ysp_test::Frames fr = ysp_test::make_frames(s, 300);
    struct {
        const char *text;
        double min_gain_db;
    } cases[] = {
        // About 5.6 dB each when the bound was set.
        {"", 4.5},
        {"update_w_cnt=4;", 4.5},
        {"use_mvdr=0; use_gev=1;", 4.5},
        {"use_mvdr=0; use_gev=1; update_w_cnt=4;", 4.5},
    };
    for (auto &c : cases) {
        const SceneResult r = run_scene(c.text, fr, s);
        EXPECT_GT(r.gain_db, c.min_gain_db) << c.text;
        // Only MVDR normalises its weights to a response of 1 towards the steering vector. GEV
        // weights have another scale, so their response is not bounded here.
        if (std::string(c.text).find("gev") == std::string::npos) {
            EXPECT_NEAR(r.median_response, 1.0, 0.1) << c.text;
        }
    }
}

// Checks that feeding allocates no memory once the object exists, for MVDR with two weight sets
// and for GEV with grouped updates. It is skipped where the counter can't see allocations, since
// it would then pass without testing anything.
TEST(MaskBfFeed, NoAllocationPerFeed)
{
    if (!alloc_count_works()) GTEST_SKIP() << "allocation counting is blind here";
    for (const char *rule : {"use_phase_corr2=1;", "use_mvdr=0; use_gev=1; update_w_cnt=3;"}) {
        Mbf m(std::string("wins=256; ") + rule, 4);
        ASSERT_TRUE(m.mb);
        int calls = 0;
        m.mb->notify_ths = &calls;
        // The lambda captures nothing, so it can be stored as a plain function pointer. The
        // counter reaches it through the first argument instead, and must outlive the feeds.
        m.mb->notify = [](void *ths, ysp_complex_t *) { ++*(int *)ths; };
        Feeder fd(4, m.cfg.nbin, 5);
        // Read after the object and the test data are built, so that only allocations made during
        // the feeds count. Five feeds in alternating states cover both sets of accumulators.
        const long before = alloc_count();
        for (int f = 0; f < 5; ++f)
            fd.feed(m.mb, f % 2);
        EXPECT_EQ(alloc_count(), before) << rule;
        // The callback ran once per feed, which also shows that the feeds went through to the
        // output.
        EXPECT_EQ(calls, 5);
    }
}

} // namespace

} // namespace mask_bf_feed_test
