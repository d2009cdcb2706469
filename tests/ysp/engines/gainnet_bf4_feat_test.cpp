/*
 * Checks how gain-net bf4 turns spectra into network inputs: the band map, the band energies, the
 * cepstral features with their ring of past frames, and the limiting of the echo estimate. Results
 * are held against formulas written out here, a NumPy script run on the same spectra, or numbers
 * worked by hand. Feat owns the arrays of one signal and aims the routine's parameter struct at
 * them, and Aec joins two of them for the microphone and the echo. The ring and its write position
 * carry over between calls, so frames have to be run in order.
 */
#include <gtest/gtest.h>
#include <math.h>

#include <random>
#include <vector>

#include "tests/support/alloc_count.h"
#include "tests/support/py_oracle.h"
#include "ysp/bfio/bankfeat.h"
#include "ysp/bfio/jmmse.h"
#include "ysp/engines/gainnet_bf4_aec.h"
#include "ysp/engines/gainnet_bf4_feat.h"

namespace gainnet_bf4_feat_test {

namespace {

// The Bark map written out from its definition: single-precision
// arguments and linear term, double arctangents and sum.
float bark_ref(float f)
{
    // The maps are compared for equality, so the precision of each term matters: a last-digit
    // difference near a band edge would move a bin into the neighbouring band.
    const float a1 = 0.00074f * f, a2 = 1.85e-8f * (f * f), lin = 0.0001f * f;
    return (float)(13.1 * atan((double)a1) + 2.24 * atan((double)a2) + (double)lin);
}

std::vector<int> band_map_ref(int nb, int rate, int nbin)
{
    // An entry still at -1 at the end marks a band into which no bin falls.
    std::vector<int> eb(nb, -1);
    const float e = bark_ref((float)(rate / 2));
    // Bin spacing in Hz: 16000 Hz with 161 bins gives 16000 / 320 = 50.
    const float df = (float)((double)rate / (2.0 * (nbin - 1)));
    const float scale = (float)(nb - 1) / e;
    for (int i = 0; i < nbin; ++i) {
        const float b = bark_ref((float)i * df);
        // Stopping past the Bark value of half the rate keeps j within 0 ... nb - 1.
        if (b > e) break;
        const int j = (int)floorf(b * scale);
        // Bins come in rising order, so the first one to reach a band is its lowest and later ones
        // must not replace it.
        if (eb[j] == -1) eb[j] = i;
    }
    // The last entry is pinned to the last bin, whatever the loop put there, so it closes the
    // range of the band before it.
    eb[nb - 1] = nbin - 1;
    return eb;
}

std::vector<int> band_map(int nb, int rate, int nbin)
{
    // The filler 7 is neither 0 nor the empty mark -1, so an entry the routine fails to write
    // stands out.
    std::vector<int> eb(nb, 7);
    ysp_gainnet_bf4_xfilterbank_init(eb.data(), nb, rate, nbin);
    return eb;
}

TEST(GainnetBf4Feat, BandMapAt320Points)
{
    EXPECT_EQ(band_map(22, 16000, 161), (std::vector<int>{0, 3, 5, 7, 9, 11, 14, 16, 19, 22, 26, 30, 35, 40, 47, 55,
                                                          65, 77, 92, 111, 133, 160}));
    // With 64 bands the scale is about 63 / 21.1 = 2.98 bands per Bark. Bin 2 (100 Hz, 0.98 Bark)
    // lands in band 2 and bin 3 (150 Hz, 1.46 Bark) in band 4, so band 3 stays empty. With 48
    // bands the same bins land in bands 2 and 3.
    EXPECT_EQ(band_map(64, 16000, 161)[3], -1);
    for (int v : band_map(48, 16000, 161)) EXPECT_GE(v, 0);
}

// The routine, the band-feature layer's map and the definition agree
// everywhere, empty bands included.
TEST(GainnetBf4Feat, BandMapMatchesDefinitionAndBandFeatures)
{
    // The shape with 5 bins fills at most 5 of up to 100 bands, which puts long runs of -1 into
    // the comparison.
    const int shapes[][2] = {{16000, 161}, {16000, 257}, {16000, 513}, {8000, 129}, {48000, 1025}, {16000, 5}};
    for (const auto &s : shapes)
        for (int nb = 2; nb <= 100; ++nb) {
            SCOPED_TRACE(testing::Message() << "rate " << s[0] << " nbin " << s[1] << " nb " << nb);
            const std::vector<int> got = band_map(nb, s[0], s[1]);
            std::vector<int> layer(nb, 7);
            ysp_bankfeat_cfg_xfilterbank_init(layer.data(), nb, s[0], s[1]);
            ASSERT_EQ(got, band_map_ref(nb, s[0], s[1]));
            ASSERT_EQ(got, layer);
        }
}

// The arrays of one signal's features, with or without a ring.
struct Feat {
    // Bands, coefficients that get differences, and rows in the ring; m = 0 means no ring.
    int nb, nd, m;
    std::vector<int> eband;
    std::vector<float> Ex, Ly, dct;
    std::vector<std::vector<float>> rows;
    std::vector<float *> ring;
    // Ring row the next frame is written to; the routine moves it on after each frame.
    int pos = 0;
    // Holds pointers into the vectors above, so a copy of a Feat would go on using the arrays of
    // the original.
    ysp_gainnet_bf4_feat_t f;

    Feat(int nb_, int nd_, int m_, int nbin) : nb(nb_), nd(nd_), m(m_), eband(band_map(nb_, 16000, nbin)), Ex(nb_), Ly(nb_), dct(nb_ * nb_)
    {
        ysp_gainnet_bf4_dct_init(dct.data(), nb);
        // All rows exist before their addresses are taken, and rows is not resized afterwards, so
        // the pointers in ring stay valid.
        rows.assign(m > 0 ? m : 0, std::vector<float>(nb));
        for (auto &r : rows) ring.push_back(r.data());
        f = {eband.data(), nb, nd, dct.data(), Ex.data(), Ly.data(), m > 0 ? ring.data() : nullptr, m};
    }
    // With a ring, 22 bands and 6 differences give 22 + 2 x 6 + 1 = 35 values: the cepstrum, the
    // first and second differences, and one measure of how much the rows vary. Without a ring only
    // the cepstrum is left.
    int nf() const { return m > 0 ? nb + 2 * nd + 1 : nb; }
    std::vector<float> run(const std::vector<ysp_complex_t> &S)
    {
        std::vector<float> F(nf());
        ysp_gainnet_bf4_frame_features(&f, S.data(), &pos, F.data());
        return F;
    }
};

// Spectra whose level varies by orders of magnitude across bins and frames,
// so the log floor and its follower both act.
std::vector<std::vector<ysp_complex_t>> random_spectra(int frames, int nbin, unsigned seed)
{
    std::mt19937 g(seed);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    std::vector<std::vector<ysp_complex_t>> s(frames, std::vector<ysp_complex_t>(nbin));
    for (auto &fr : s) {
        const float level = powf(10.0f, 2.0f * u(g));
        for (int k = 0; k < nbin; ++k) {
            // On top of the frame level, the factor spans 10^-2.5 ... 10^2.5 at bin 0 and tilts
            // down by about 10^-1.5 towards the last bin.
            const float a = level * powf(10.0f, 2.5f * u(g) - 1.5f * k / nbin);
            fr[k] = {a * u(g), a * u(g)};
        }
    }
    return s;
}

// Inputs are a[0] the band map, a[1] the shape, a[2] and a[3] the real and imaginary parts of all
// frames. Each log energy is held no lower than 7 below the running maximum and 1.5 below the
// follower: a band at 3 followed by silent ones gives 1.5, 0, -1.5 and then the floor log10(0.01)
// = -2. The last feature averages, over the ring rows, the squared distance to the nearest other
// row, less 2.1.
const char *kFeatureOracle = R"PY(
import scipy.fft
eb = [int(x) for x in a[0]]
nb, nd, m, T, nbin = [int(x) for x in a[1]]
X = (a[2] + 1j * a[3]).reshape(T, nbin)
ring = np.zeros((m, nb))
pos = 0
res = []
for t in range(T):
    P = np.abs(X[t]) ** 2
    Ex = np.zeros(nb)
    for b in range(nb - 1):
        n = eb[b + 1] - eb[b]
        for j in range(max(n, 0)):
            fr = j / n
            Ex[b] += (1 - fr) * P[eb[b] + j]
            Ex[b + 1] += fr * P[eb[b] + j]
    Ex[0] *= 2
    Ex[-1] *= 2
    Ly = np.zeros(nb)
    lm = -2.0
    fo = -2.0
    for b in range(nb):
        Ly[b] = max(lm - 7, max(fo - 1.5, np.log10(Ex[b] + 0.01)))
        lm = max(lm, Ly[b])
        fo = max(fo - 1.5, Ly[b])
    F = np.zeros(nb + 2 * nd + 1)
    F[:nb] = scipy.fft.dct(Ly, norm='ortho')
    F[0] -= 12
    F[1] -= 4
    ring[pos] = F[:nb]
    c0 = ring[pos].copy(); c1 = ring[(pos - 1) % m].copy(); c2 = ring[(pos - 2) % m].copy()
    pos = (pos + 1) % m
    F[:nd] = c0[:nd] + c1[:nd] + c2[:nd]
    F[nb:nb + nd] = c0[:nd] - c2[:nd]
    F[nb + nd:nb + 2 * nd] = c0[:nd] - 2 * c1[:nd] + c2[:nd]
    d = [min(np.sum((ring[i] - ring[j]) ** 2) for j in range(m) if j != i) for i in range(m)]
    F[nb + 2 * nd] = sum(d) / m - 2.1
    res.append(F)
out = np.array(res)
)PY";

TEST(GainnetBf4Feat, FrameFeaturesMatchDoubleOracle)
{
    struct Shape {
        int nb, nd, m, nbin;
    };
    // 12 frames wrap the ring more than once.
    for (const Shape &s : {Shape{22, 6, 5, 161}, Shape{32, 8, 8, 257}, Shape{22, 6, 2, 161}}) {
        // In the shape with two rows, the row two frames back is the current one again, so the
        // first differences are zero and the second ones become 2 (c0 - c1).
        SCOPED_TRACE(testing::Message() << "nb " << s.nb << " ceps_mem " << s.m);
        const int T = 12;
        const auto spectra = random_spectra(T, s.nbin, 11u + (unsigned)s.nb + (unsigned)s.m);
        Feat f(s.nb, s.nd, s.m, s.nbin);
        std::vector<double> re, im, got;
        for (const auto &fr : spectra) {
            for (const ysp_complex_t &c : fr) {
                re.push_back(c.a);
                im.push_back(c.b);
            }
            // The same Feat takes all frames, so its ring fills and wraps just as the script's
            // does over the whole batch.
            for (float v : f.run(fr)) got.push_back(v);
        }
        const std::vector<double> want = py_oracle(
            kFeatureOracle, {to_doubles(f.eband), {(double)s.nb, (double)s.nd, (double)s.m, (double)T, (double)s.nbin}, re, im});
        ASSERT_EQ(want.size(), got.size());
        // The tolerance is absolute for values up to 1 and relative above.
        for (size_t i = 0; i < got.size(); ++i)
            ASSERT_NEAR(got[i], want[i], 2e-4 * fmax(1.0, fabs(want[i]))) << "frame " << i / f.nf() << " feature " << i % f.nf();
    }
}

TEST(GainnetBf4Feat, FirstFrameAfterResetHasEmptyHistory)
{
    // The seven rows not yet written are zero, so with c1 = c2 = 0 the sum c0 + c1 + c2 and both
    // differences all reduce to c0.
    Feat f(22, 6, 8, 161);
    const auto S = random_spectra(1, 161, 5)[0];
    const std::vector<float> F = f.run(S);
    const std::vector<float> &c0 = f.rows[0];
    EXPECT_EQ(f.pos, 1);
    double sq = 0;
    for (int k = 0; k < 22; ++k) sq += (double)c0[k] * c0[k];
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(F[i], c0[i]);
        EXPECT_EQ(F[22 + i], c0[i]);
        EXPECT_EQ(F[28 + i], c0[i]);
    }
    for (int i = 6; i < 22; ++i) EXPECT_EQ(F[i], c0[i]);
    // Row 0 is nearest to a zero row, at squared distance sq, while each zero row has another zero
    // row at distance 0. The mean over 8 rows is therefore sq / 8.
    EXPECT_NEAR(F[34], sq / 8 - 2.1, 1e-5 * fmax(1.0, sq / 8));
}

TEST(GainnetBf4Feat, SilenceGivesTheFloor)
{
    for (int nb : {2, 22, 40}) {
        Feat f(nb, 0, 0, 161);
        const std::vector<float> F = f.run(std::vector<ysp_complex_t>(161, ysp_complex_t{0, 0}));
        for (float l : f.Ly) EXPECT_FLOAT_EQ(l, -2.0f);
        for (float e : f.Ex) EXPECT_EQ(e, 0.0f);
        // A constant -2 under the orthonormal DCT leaves only the first coefficient, -2 nb /
        // sqrt(nb): about -9.38 for 22 bands. Without a ring, the offsets of 12 and 4 are not
        // subtracted.
        EXPECT_NEAR(F[0], -2.0 * sqrt((double)nb), 1e-5);
        for (int i = 1; i < nb; ++i) EXPECT_NEAR(F[i], 0.0, 1e-5) << i;
    }
}

// Band energy of a single bin splits between its band and the next by its
// position in the band; the outer bands count twice.
TEST(GainnetBf4Feat, BandEnergySplitsEachBin)
{
    const int eband[4] = {0, 2, 2, 6}; // band 1 owns no bin and adds nothing
    struct Probe {
        int bin;
        std::vector<float> want;
    };
    // Bin 1 sits halfway through band 0: 0.5 stays there, doubled to 1, and 0.5 goes to band 1.
    // Bin 3 is a quarter into band 2: 0.75 stays, and 0.25 goes to the last band, doubled to 0.5.
    // Bin 6 is the closing edge and counts nowhere.
    for (const Probe &p : {Probe{0, {2, 0, 0, 0}}, Probe{1, {1, 0.5f, 0, 0}}, Probe{3, {0, 0, 0.75f, 0.5f}},
                           Probe{6, {0, 0, 0, 0}}}) {
        std::vector<ysp_complex_t> X(7, ysp_complex_t{0, 0});
        // Power 0.36 + 0.64 = 1, so the wanted values are the weights themselves.
        X[p.bin] = {0.6f, 0.8f};
        // Starting from 9 shows that the routine clears the energies before it adds to them.
        std::vector<float> Ex(4, 9.0f);
        compute_band_energy(Ex.data(), eband, 4, X.data());
        for (int b = 0; b < 4; ++b) EXPECT_FLOAT_EQ(Ex[b], p.want[b]) << "bin " << p.bin << " band " << b;
    }
}

TEST(GainnetBf4Feat, EchoLimitedToMicrophone)
{
    struct Case {
        const char *name;
        float scale; // Y = scale X
        float want;  // limited Y = want X
    };
    auto X0 = random_spectra(1, 161, 9)[0];
    // Raises the powers by 10^4 so that enough bins pass the 0.1 limit below.
    for (ysp_complex_t &x : X0) x = {100.0f * x.a, 100.0f * x.b};
    for (const Case &c : {Case{"twice", 2.0f, 1.0f}, Case{"half", 0.5f, 0.5f}, Case{"equal", 1.0f, 1.0f}}) {
        SCOPED_TRACE(c.name);
        std::vector<ysp_complex_t> X = X0, Y(161);
        for (int k = 0; k < 161; ++k) Y[k] = {c.scale * X[k].a, c.scale * X[k].b};
        std::vector<float> e(161);
        ysp_gainnet_bf4_limit_echo(X.data(), Y.data(), e.data(), 161);
        int seen = 0;
        for (int k = 0; k < 161; ++k) {
            const double px = (double)X0[k].a * X0[k].a + (double)X0[k].b * X0[k].b;
            if (px < 0.1) continue; // the 1e-9 regulariser shows only below
            ++seen;
            EXPECT_NEAR(Y[k].a, c.want * X0[k].a, 1e-5 * sqrt(px)) << k;
            EXPECT_NEAR(Y[k].b, c.want * X0[k].b, 1e-5 * sqrt(px)) << k;
            // The returned power belongs to the limited estimate: for "half" it is 0.25 px.
            EXPECT_NEAR(e[k], c.want * c.want * px, 1e-5 * px) << k;
            EXPECT_EQ(X[k].a, X0[k].a);
            EXPECT_EQ(X[k].b, X0[k].b);
        }
        // Guards against a pass in which nearly every bin was skipped.
        EXPECT_GT(seen, 50);
    }
    // Under a silent microphone the estimate must drop to exact zero; the powers start at 1 to
    // show they are written.
    std::vector<ysp_complex_t> X(161, ysp_complex_t{0, 0}), Y = X0;
    std::vector<float> e(161, 1.0f);
    ysp_gainnet_bf4_limit_echo(X.data(), Y.data(), e.data(), 161);
    for (int k = 0; k < 161; ++k) {
        EXPECT_EQ(Y[k].a, 0.0f);
        EXPECT_EQ(Y[k].b, 0.0f);
        EXPECT_EQ(e[k], 0.0f);
    }
}

// A suppressor's arrays, laid out as its creation will.
struct Aec {
    ysp_gainnet_bf4_cfg_t cfg{};
    Feat mic, echo;
    ysp_gainnet_bf4_aec_t a{};
    std::vector<float> features;

    explicit Aec(int nbin) : mic(22, 6, 8, nbin), echo(22, 6, 8, nbin), features(70)
    {
        cfg.nb_bands = 22;
        cfg.nb_delta_ceps = 6;
        cfg.ceps_mem = 8;
        cfg.use_ceps = 1;
        a.cfg = &cfg;
        a.nbin = nbin;
        // Band map, work arrays and table come from echo alone and serve both halves; only the
        // rings are separate, which keeps the two histories from mixing.
        a.eband = echo.eband.data();
        a.Ex = echo.Ex.data();
        a.Ly = echo.Ly.data();
        a.dct_table = echo.dct.data();
        a.cepstral_mem = mic.ring.data();
        a.cepstral_mem2 = echo.ring.data();
        a.features = features.data();
    }
};

// The echo half of the features is the frame features of the limited
// estimate with the second ring; the pre-suppressor sees the microphone
// spectrum, unchanged, and the limited echo powers.
TEST(GainnetBf4Feat, EchoFeaturesUseLimitedEstimateAndSecondRing)
{
    ysp_jmmse_cfg_t jc;
    ysp_jmmse_cfg_init(&jc);
    jc.step = 160;
    ASSERT_EQ(ysp_jmmse_cfg_update(&jc), 0);
    // Two suppressors with the same configuration: the tested routine drives pre, the test drives
    // twin by hand with the same frames, so their gains must agree exactly.
    ysp_jmmse_t *pre = ysp_jmmse_new(&jc), *twin = ysp_jmmse_new(&jc);
    ASSERT_NE(pre, nullptr);
    ASSERT_NE(twin, nullptr);
    Aec aec(161);
    aec.a.prejmmse = pre;
    Feat ref(22, 6, 8, 161);
    const auto frames = random_spectra(10, 161, 21);
    // Nine frames, one more than the ring has rows, so the position wraps.
    for (int t = 0; t + 1 < 10; ++t) {
        std::vector<ysp_complex_t> X = frames[t], X2 = frames[t], Y(161), Yref(161);
        // The factors 0, 1 and 2 give bins without echo, with plain echo and with doubled echo.
        for (int k = 0; k < 161; ++k) Y[k] = {(k % 3) * frames[t + 1][k].a, (k % 3) * frames[t + 1][k].b};
        Yref = Y;
        std::vector<float> e(161);
        ysp_gainnet_bf4_limit_echo(X2.data(), Yref.data(), e.data(), 161);
        ysp_jmmse_flush_mask(twin, X2.data(), e.data());
        const std::vector<float> want = ref.run(Yref);

        compute_frame_gaec_features2(&aec.a, aec.features.data() + 35, X.data(), Y.data());
        // Only the echo's ring position moves; the microphone's stays at 0.
        EXPECT_EQ(aec.a.memid2, ref.pos);
        EXPECT_EQ(aec.a.memid, 0);
        for (int k = 0; k < 161; ++k) {
            ASSERT_EQ(Y[k].a, Yref[k].a);
            ASSERT_EQ(X[k].a, frames[t][k].a);
        }
        for (int i = 0; i < 35; ++i) {
            ASSERT_EQ(aec.features[35 + i], want[i]) << t << " " << i;
            // The microphone half in front of the output pointer must stay untouched.
            ASSERT_EQ(aec.features[i], 0.0f);
        }
        for (int k = 0; k <= 160; ++k) ASSERT_EQ(pre->gain[k], twin->gain[k]) << k;
    }
    ysp_jmmse_delete(pre);
    ysp_jmmse_delete(twin);
}

TEST(GainnetBf4Feat, FeatureRoutinesAllocateNothing)
{
    if (!alloc_count_works()) GTEST_SKIP() << "allocations not counted here";
    Aec aec(161);
    const auto frames = random_spectra(4, 161, 3);
    std::vector<ysp_complex_t> X = frames[0], Y = frames[1];
    const ysp_gainnet_bf4_feat_t f = ysp_gainnet_bf4_aec_feat(&aec.a, aec.a.cepstral_mem);
    // The baseline is taken once every vector exists, so only the two routines can change the
    // count.
    const long before = alloc_count();
    for (int t = 0; t < 4; ++t) {
        ysp_gainnet_bf4_frame_features(&f, X.data(), &aec.a.memid, aec.features.data());
        compute_frame_gaec_features2(&aec.a, aec.features.data() + 35, X.data(), Y.data());
    }
    EXPECT_EQ(alloc_count(), before);
}

} // namespace

} // namespace gainnet_bf4_feat_test
