/*
 * Holds an RLS echo canceller against a long-double textbook RLS, a numpy least-squares solution
 * and closed forms, then runs it on simulated echo paths. In the comparison tests one random frame
 * goes to both filters: the reference shifts its history, takes a step, and its prediction after
 * that step is compared with the filter's echo. Error weighting, diagonal loading and the cap on P
 * are mirrored by arguments or by a second pass over the reference, in the same order every frame.
 * The last tests check that bad input and long one-sided signals leave the filter able to work.
 */
#include "ysp/bfio/rls.h"

#include "tests/support/cfg_tree.h"
#include "tests/support/py_oracle.h"
#include "tests/ysp/bfio/echo_fixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <functional>
#include <random>
#include <vector>

namespace rls_test {

using namespace echotest;

namespace
{

/* A configured, initialised filter, cleaned on scope exit. */
struct Rls {
    ysp_rls_cfg_t cfg;
    ysp_rls_t f;

    // The changes must fall between the defaults and the update, because the update derives taps,
    // delay and decay from them. An empty callback is skipped, as calling an empty std::function
    // throws.
    explicit Rls(const std::function<void(ysp_rls_cfg_t &)> &set = {})
    {
        ysp_rls_cfg_init(&cfg);
        if (set) set(cfg);
        EXPECT_EQ(ysp_rls_cfg_update(&cfg), 0);
        EXPECT_EQ(ysp_rls_init(&f, &cfg), 0);
    }
    ~Rls() { ysp_rls_clean(&f); }
    Rls(const Rls &) = delete;
    Rls &operator=(const Rls &) = delete;

    void feed(const std::vector<ysp_complex_t> &d, const std::vector<ysp_complex_t> &x,
              int flag = 1)
    {
        ysp_rls_feed3(&f, d.data(), x.data(), flag);
    }
    cd echo(int i) const { return to_cd(f.echo[i]); }
    cd residual(int i) const { return to_cd(f.residual[i]); }
    // Built from the fields directly, so that the stored precision reaches the tests that compare
    // P to 1e-12.
    cd W(int i, int k) const { return {f.W[i * cfg.taps + k].a, f.W[i * cfg.taps + k].b}; }
    cd P(int r, int c) const { return {f.P[r * cfg.taps + c].a, f.P[r * cfg.taps + c].b}; }
};

/* Textbook exponentially weighted RLS in long double, written from the
 * normal equations rather than from our code: full-matrix update, optional
 * frame weight w (Lp-norm cost) and diagonal loading kappa. The prediction
 * is unconjugated, y = sum_k W[k] x[k]. */
struct NaiveRls {
    using C = std::complex<long double>;
    int taps, ch;
    long double lambda;
    // P is the taps x taps inverse correlation matrix and W holds one row of taps per channel,
    // both row-major; x is the regressor, newest frame first.
    std::vector<C> P, W, x;

    NaiveRls(int taps_, int ch_, long double lambda_)
        : taps(taps_), ch(ch_), lambda(lambda_), P((size_t)taps_ * taps_), W((size_t)ch_ * taps_),
          x(taps_)
    {
        // P starts as the identity and W at 0. The closed forms for the first frame and the
        // least-squares test rely on that start.
        for (int r = 0; r < taps; ++r)
            P[r * taps + r] = 1;
    }

    void push(const std::vector<ysp_complex_t> &xnew)
    {
        // Shifts from the old end so that no value is overwritten before it has moved: with 4 taps
        // and 2 new values, x[3] = x[1] and x[2] = x[0], then x[0] and x[1] are filled.
        int n = (int)xnew.size();
        for (int k = taps - 1; k >= n; --k)
            x[k] = x[k - n];
        for (int k = 0; k < n; ++k)
            x[k] = C(xnew[k].a, xnew[k].b);
    }

    // Before step() this is the a-priori estimate, after it the a-posteriori one. The filter's
    // echo is compared with the latter.
    C predict(int i) const
    {
        C y = 0;
        for (int k = 0; k < taps; ++k)
            y += W[i * taps + k] * x[k];
        return y;
    }

    /* Returns the a-priori errors; after it predict() gives the outputs. */
    std::vector<C> step(const std::vector<ysp_complex_t> &d, long double w = 1,
                        long double kappa = 0)
    {
        std::vector<C> e(ch), Px(taps), xP(taps);
        // The errors are taken with the old W, since they drive its correction. Likewise Px = P x
        // and xP = x^H P are both finished before P is overwritten in place.
        for (int i = 0; i < ch; ++i)
            e[i] = C(d[i].a, d[i].b) - predict(i);
        for (int r = 0; r < taps; ++r)
            for (int c = 0; c < taps; ++c) {
                Px[r] += P[r * taps + c] * x[c];
                xP[c] += std::conj(x[r]) * P[r * taps + c];
            }
        C xPx = 0;
        for (int r = 0; r < taps; ++r)
            xPx += std::conj(x[r]) * Px[r];
        std::vector<C> k(taps);
        // The frame weight enters as lambda / w, so a smaller weight means a smaller gain. With
        // one tap, P = 1, x = 1 and lambda 0.99, w = 1 gives k = 1 / 1.99, about 0.50, while w =
        // 0.1 gives 1 / 10.9, about 0.09.
        for (int r = 0; r < taps; ++r)
            k[r] = Px[r] / (lambda / w + xPx);
        // The gain is conjugated because the prediction is not: W x then moves by e * xPx /
        // (lambda / w + xPx), a real share of the error.
        for (int i = 0; i < ch; ++i)
            for (int c = 0; c < taps; ++c)
                W[i * taps + c] += e[i] * std::conj(k[c]);
        // kappa is added after the division by lambda, so it is not aged in the frame that loads
        // it.
        for (int r = 0; r < taps; ++r)
            for (int c = 0; c < taps; ++c)
                P[r * taps + c] = (P[r * taps + c] - k[r] * xP[c]) / lambda + (r == c ? kappa : 0);
        return e;
    }
};

/* Diagonals over cap are brought onto it by P = S P S, S diagonal. */
void cap_naive(NaiveRls &ref, long double cap)
{
    // Scaling rows and columns alike keeps P Hermitian and positive semi-definite, which clipping
    // the diagonal alone could break. With a cap of 20, a diagonal of 80 gets s = 0.5: it becomes
    // 80 * 0.25 = 20, and its entries shared with uncapped rows are halved. All scales are read
    // before P changes.
    const int n = ref.taps;
    std::vector<long double> s(n);
    for (int r = 0; r < n; ++r) {
        const long double d = ref.P[r * n + r].real();
        s[r] = d > cap ? std::sqrt(cap / d) : 1;
    }
    for (int r = 0; r < n; ++r)
        for (int c = 0; c < n; ++c)
            ref.P[r * n + c] *= s[r] * s[c];
}

double mag(cd z)
{
    return std::abs(z);
}

struct Shape {
    int L, N, channel;
};

class RlsMatchesTextbook : public ::testing::TestWithParam<Shape>
{
};

TEST_P(RlsMatchesTextbook, OverRandomFrames)
{
    const Shape s = GetParam();
    std::mt19937 rng(100 + s.L * 10 + s.N + s.channel);
    Rls r([&](ysp_rls_cfg_t &c) {
        c.L = s.L;
        c.N = s.N;
        c.channel = s.channel;
    });
    // 0.99f is widened rather than written as 0.99L, so that both filters forget at the same rate.
    NaiveRls ref(s.L * s.N, s.channel, (long double)0.99f);
    double worst = 0;
    for (int t = 0; t < 200; ++t) {
        auto x = white(s.N, rng), d = white(s.channel, rng);
        r.feed(d, x);
        ref.push(x);
        ref.step(d);
        for (int i = 0; i < s.channel; ++i) {
            cd want((double)ref.predict(i).real(), (double)ref.predict(i).imag());
            double scale = std::max(mag(want), mag(to_cd(d[i])));
            worst = std::max(worst, mag(r.echo(i) - want) / scale);
            ASSERT_LT(mag(r.echo(i) - want), 1e-5 * scale) << "frame " << t << " channel " << i;
            ASSERT_LT(mag(r.residual(i) - (to_cd(d[i]) - want)), 1e-5 * scale) << "frame " << t;
        }
    }
    /* P stays exactly Hermitian with a real diagonal. */
    for (int a = 0; a < r.cfg.taps; ++a) {
        EXPECT_EQ(r.P(a, a).imag(), 0.0);
        // Compared exactly, since a rounding difference between the two halves would be carried on
        // by the recursion and aged by 1 / lambda every frame.
        for (int b = 0; b < r.cfg.taps; ++b)
            EXPECT_EQ(r.P(a, b), std::conj(r.P(b, a)));
    }
}

INSTANTIATE_TEST_SUITE_P(Shapes, RlsMatchesTextbook,
                         ::testing::Values(Shape{1, 1, 1}, Shape{1, 1, 3}, Shape{4, 1, 1},
                                           Shape{4, 1, 3}, Shape{2, 2, 3}, Shape{8, 1, 1},
                                           Shape{4, 2, 3}, Shape{8, 1, 3}));

/* With P(0) = I, RLS solves the regularised, exponentially weighted least
 * squares problem exactly: numpy solves the normal equations directly. */
TEST(Rls, WeightsSolveWeightedLeastSquares)
{
    std::mt19937 rng(7);
    const int L = 3, N = 2, frames = 60;
    Rls r([&](ysp_rls_cfg_t &c) {
        c.L = L;
        c.N = N;
        // Over 60 frames the initial identity still weighs 0.95^60, about 0.046, so a wrong start
        // of P would show in the weights.
        c.lemma = 0.95f;
    });
    EchoPath room(L, N, 1, rng);
    std::vector<double> xs, ds;
    for (int t = 0; t < frames; ++t) {
        auto x = white(N, rng);
        auto d = room.push(x.data());
        auto noise = white(1, rng, 0.1f);
        d[0] = {d[0].a + noise[0].a, d[0].b + noise[0].b};
        r.feed(d, x);
        // The filter's own regressor is recorded after the feed, once it holds the new frame. One
        // row is thus the 3 newest frames of 2 references, with real and imaginary parts
        // interleaved.
        for (int k = 0; k < L * N; ++k) {
            xs.push_back(r.f.x[k].a);
            xs.push_back(r.f.x[k].b);
        }
        ds.push_back(d[0].a);
        ds.push_back(d[0].b);
    }
    // Frame t weighs lam^(n-1-t), so the newest counts 1, and the identity start adds lam^n to the
    // diagonal of R. The model is d = X w with X unconjugated, which is the filter's convention. T
    // repeats L * N and has to change with them.
    auto w = py_oracle("T = 6\n"
                       "X = (a[0][0::2] + 1j * a[0][1::2]).reshape(-1, T)\n"
                       "d = a[1][0::2] + 1j * a[1][1::2]\n"
                       "lam = a[2][0]\n"
                       "n = len(d)\n"
                       "f = lam ** (n - 1 - np.arange(n))\n"
                       "R = (X.conj().T * f) @ X + lam ** n * np.eye(T)\n"
                       "w = np.linalg.solve(R, (X.conj().T * f) @ d)\n"
                       "out = np.column_stack([w.real, w.imag])\n",
                       {xs, ds, {(double)0.95f}});
    ASSERT_EQ(w.size(), 12u);
    for (int k = 0; k < L * N; ++k) {
        cd want(w[2 * k], w[2 * k + 1]);
        EXPECT_LT(mag(r.W(0, k) - want), 1e-6 * (1 + mag(want))) << k;
    }
}

TEST(Rls, FirstFrameClosedForm)
{
    std::mt19937 rng(3);
    Rls r([](ysp_rls_cfg_t &c) { c.channel = 2; });
    auto x = white(1, rng), d = white(2, rng);
    r.feed(d, x);
    // Only the first tap holds a value, so x^H P x = xx and the share xx / (0.99 + xx) of d is
    // explained at once. For xx = 0.99, half of d goes to the echo and half stays in the residual.
    double xx = std::norm(to_cd(x[0]));
    for (int i = 0; i < 2; ++i) {
        cd di = to_cd(d[i]);
        EXPECT_LT(mag(r.echo(i) - di * xx / (0.99 + xx)), 1e-6 * mag(di));
        EXPECT_LT(mag(r.residual(i) - di * 0.99 / (0.99 + xx)), 1e-6 * mag(di));
    }
    EXPECT_EQ(r.f.count, 1.0f);
}

/* xi = x^H P x = |x|^2 on the first frame, where P = I. */
TEST(Rls, ForgettingFactorFollowsTheNormalisedEnergy)
{
    struct Case {
        double xi;
        float min_lemma, max_lemma, want;
    };
    // The expected lambda before bounding falls as xi grows, from about 0.996 at 0 to exactly 0.5
    // at 1, so min_lemma decides for large energies.
    auto logistic = [](double xi) {
        return 1.0 / (1.0 + std::exp(5.436 * (xi - 1) / (0.99 * 0.99)));
    };
    const Case cases[] = {
        {0.0, 0.9f, 0.999f, (float)logistic(0.0)}, /* about 0.99611 */
        {0.5, 0.9f, 0.999f, (float)logistic(0.5)}, /* about 0.94121 */
        {1.0, 0.9f, 0.999f, 0.9f},                 /* raw 0.5 */
        {400.0, 0.9f, 0.999f, 0.9f},
        {0.0, 0.9f, 0.995f, 0.995f}, /* upper bound */
        {0.0, 0.999f, 0.9f, 0.999f}, /* crossed: min wins */
        {0.5, 0.95f, 1.0f, 0.95f},
        {NAN, 0.9f, 0.999f, 0.9f}, /* not a number counts as v = -1000 */
    };
    EXPECT_NEAR(logistic(0.0), 0.99611, 1e-5);
    EXPECT_NEAR(logistic(0.5), 0.94121, 1e-5);
    for (const Case &c : cases) {
        Rls r([&](ysp_rls_cfg_t &k) {
            k.min_lemma = c.min_lemma;
            k.max_lemma = c.max_lemma;
        });
        // Puts |x|^2 = xi into the one non-zero tap. The square root of NaN is NaN, which takes
        // that case into the filter through the reference.
        float v = (float)std::sqrt(c.xi);
        r.feed({{1, 0}}, {{v, 0}});
        EXPECT_NEAR(r.f.lambda, c.want, 2e-6) << "xi " << c.xi;
    }
}

TEST(Rls, NewForgettingFactorActsFromTheNextFrame)
{
    Rls r([](ysp_rls_cfg_t &c) {
        c.min_lemma = 0.9f;
        c.max_lemma = 0.999f;
    });
    const std::vector<ysp_complex_t> zero = {{0, 0}}, d = {{1, 1}};
    // With a zero regressor P is only divided by lambda, so P(0, 0) shows which lambda each frame
    // used.
    r.feed(d, zero);
    const double l1 = r.f.lambda;
    EXPECT_DOUBLE_EQ(r.P(0, 0).real(), (double)(1.0f / 0.99f)); /* the old lambda */
    r.feed(d, zero);
    // For xi = 0 the new lambda is about 0.996, so P reaches about 1.0101 * 1.0039 = 1.0140. The
    // reciprocals are rounded to float before they are multiplied in double; EXPECT_DOUBLE_EQ
    // allows just 4 units in the last place and would notice a difference.
    EXPECT_DOUBLE_EQ(r.P(0, 0).real(), (double)(1.0f / 0.99f) * (double)(1.0f / (float)l1));
}

TEST(Rls, FixedBoundsKeepTheConfiguredLambda)
{
    std::mt19937 rng(5);
    Rls r([](ysp_rls_cfg_t &c) { c.lemma = 0.9f; });
    for (int t = 0; t < 20; ++t)
        r.feed(white(1, rng), white(1, rng));
    EXPECT_EQ(r.f.lambda, 0.9f);
}

/* A silent regressor teaches nothing: W stays, P only ages and is loaded. */
TEST(Rls, ZeroRegressorOnlyAgesP)
{
    std::mt19937 rng(9);
    Rls r([](ysp_rls_cfg_t &c) {
        c.L = 2;
        c.N = 2;
        c.channel = 2;
        c.Q_eye = 0.01f;
        c.Q_eye_alpha = 3.0f;
    });
    for (int t = 0; t < 10; ++t)
        r.feed(white(2, rng), white(2, rng));
    const std::vector<ysp_complex_t> zero(2, ysp_complex_t{0, 0});
    // The regressor spans L = 2 frames, so two silent ones are needed to clear it.
    r.feed(white(2, rng), zero);
    r.feed(white(2, rng), zero); /* now the whole regressor is zero */
    const int T = 4;
    std::vector<cd> W0, P0;
    for (int k = 0; k < 2 * T; ++k)
        W0.push_back(r.W(k / T, k % T));
    for (int k = 0; k < T * T; ++k)
        P0.push_back(r.P(k / T, k % T));
    auto d = white(2, rng);
    r.feed(d, zero);
    // 1 / lambda rounded to float; the exact quotient would miss the 1e-12 tolerance below.
    const double il = 1.0f / 0.99f;
    // Exact, because the gain P x is 0 and nothing is added to the weights, whatever d holds.
    for (int k = 0; k < 2 * T; ++k)
        EXPECT_EQ(r.W(k / T, k % T), W0[k]);
    for (int a = 0; a < T; ++a)
        for (int b = 0; b < T; ++b) {
            cd want = P0[a * T + b] * il + (a == b ? (double)0.01f : 0.0);
            EXPECT_LT(mag(r.P(a, b) - want), 1e-12 * (1 + mag(want)));
        }
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(r.echo(i), cd(0, 0));
        EXPECT_EQ(r.residual(i), to_cd(d[i]));
    }
}

TEST(Rls, LoadingGrowsWithTheRegressorEnergy)
{
    std::mt19937 rng(13);
    Rls r([](ysp_rls_cfg_t &c) {
        c.L = 2;
        c.Q_eye = 0.02f;
        c.Q_eye_alpha = 0.5f;
    });
    NaiveRls ref(2, 1, (long double)0.99f);
    for (int t = 0; t < 30; ++t) {
        auto x = white(1, rng), d = white(1, rng);
        r.feed(d, x);
        ref.push(x);
        // The energy covers the whole regressor with the new frame in it, so push() comes first.
        // An energy of 2 loads 0.02 + 0.5 * 2 = 1.02.
        long double energy = std::norm(ref.x[0]) + std::norm(ref.x[1]);
        ref.step(d, 1, 0.02L + 0.5L * energy);
        cd want((double)ref.predict(0).real(), (double)ref.predict(0).imag());
        ASSERT_LT(mag(r.echo(0) - want), 1e-5 * std::max(mag(want), mag(to_cd(d[0])))) << t;
    }
}

TEST(Rls, FlagZeroShiftsAndKeepsTheOutputs)
{
    std::mt19937 rng(17);
    Rls r([](ysp_rls_cfg_t &c) {
        c.L = 3;
        c.channel = 2;
    });
    NaiveRls ref(3, 2, (long double)0.99f);
    for (int t = 0; t < 12; ++t) {
        auto x = white(1, rng), d = white(2, rng);
        // Frames 1, 4, 7 and 10 do not adapt, but both histories still move on, or later
        // predictions would use different regressors. The final count is 12 - 4 = 8, so it covers
        // adapting frames only.
        const int flag = t % 3 != 1;
        ysp_complex_t e0 = r.f.echo[1], r0 = r.f.residual[1];
        r.feed(d, x, flag);
        ref.push(x);
        EXPECT_EQ(r.f.x[0].a, x[0].a);
        if (!flag) {
            EXPECT_EQ(r.f.echo[1].a, e0.a);
            EXPECT_EQ(r.f.residual[1].b, r0.b);
            continue;
        }
        ref.step(d);
        cd want((double)ref.predict(1).real(), (double)ref.predict(1).imag());
        EXPECT_LT(mag(r.echo(1) - want), 1e-5 * std::max(mag(want), mag(to_cd(d[1])))) << t;
    }
    EXPECT_EQ(r.f.count, 8.0f);
}

/* p = 2 makes the frame weight 1 whatever the error; p < 2 weighs frames by
 * the smoothed error, which the oracle recomputes. */
TEST(Rls, ErrorWeightedFrames)
{
    for (float p : {2.0f, 0.75f}) {
        std::mt19937 rng(19);
        Rls r([&](ysp_rls_cfg_t &c) {
            c.L = 2;
            c.channel = 3;
            c.use_wx = 1;
            c.use_admm = 1; /* ignored next to use_wx */
            c.p = p;
        });
        EXPECT_EQ(r.f.history, nullptr);
        NaiveRls ref(2, 3, (long double)0.99f);
        std::vector<std::complex<long double>> wx(3);
        for (int t = 0; t < 100; ++t) {
            // Ten times the amplitude from frame 50 on is 100 times the power. With p = 0.75 the
            // exponent is -0.625, so the frame weight drops to roughly 100^-0.625 = 0.056 of what
            // it was.
            auto x = white(1, rng), d = white(3, rng, t < 50 ? 1.0f : 10.0f);
            r.feed(d, x);
            ref.push(x);
            long double sum = 0;
            std::vector<std::complex<long double>> e(3);
            // The frame weight is an input to step(), so the errors behind it have to be worked
            // out before that call.
            for (int i = 0; i < 3; ++i)
                e[i] = std::complex<long double>(d[i].a, d[i].b) - ref.predict(i);
            for (int i = 0; i < 3; ++i) {
                // The first frame takes the error itself, as there is nothing to smooth with. The
                // complex error is smoothed, not its power, so errors of opposite sign cancel.
                wx[i] = t == 0 ? e[i] : 0.2L * wx[i] + 0.8L * e[i];
                sum += std::norm(wx[i]);
            }
            long double w = std::pow(sum / 3 + 1e-10L, p / 2.0L - 1);
            ref.step(d, w);
            for (int i = 0; i < 3; ++i) {
                cd want((double)ref.predict(i).real(), (double)ref.predict(i).imag());
                ASSERT_LT(mag(r.echo(i) - want), 2e-5 * std::max(mag(want), mag(to_cd(d[i]))))
                    << "p " << p << " frame " << t;
            }
        }
    }
}

TEST(Rls, ConfigurationDerivesDelayAndDecay)
{
    ysp_rls_cfg_t c;
    ysp_rls_cfg_init(&c);
    ASSERT_EQ(ysp_rls_cfg_update(&c), 0);
    EXPECT_EQ(c.taps, 4);
    EXPECT_EQ(c.delay, 2);
    // ln(1000) / 10 = 0.6907755: the amplitude falls to a thousandth over T60, here 10 periods of
    // Td. The power left after one period is exp(-2 * decay), about 0.2512.
    EXPECT_FLOAT_EQ(c.decay, 0.6907755f);
    EXPECT_NEAR(std::exp(-2.0 * c.decay), 0.2512, 1e-4);

    c.T60 = 40; /* shorter than Td */
    ASSERT_EQ(ysp_rls_cfg_update(&c), 0);
    // T60 / Td is 0 in integers, so the decay becomes infinite and the late power factor exp(-2 *
    // decay) is 0.
    EXPECT_TRUE(std::isinf(c.decay));
    c.T60 = 120; /* integer division: 2 periods */
    ASSERT_EQ(ysp_rls_cfg_update(&c), 0);
    EXPECT_FLOAT_EQ(c.decay, (float)(6.907755278982138 / 2));
}

TEST(Rls, ConfigurationRefusesSizesThatWouldCrash)
{
    // Each entry spoils the defaults in one way. NaN has its own case because ordered comparisons
    // with it are false, so a check for max_P <= 0 alone would accept it.
    const std::function<void(ysp_rls_cfg_t &)> bad[] = {
        [](ysp_rls_cfg_t &c) { c.Td = 0; },
        [](ysp_rls_cfg_t &c) { c.Td = -50; },
        [](ysp_rls_cfg_t &c) { c.step = 0; },
        [](ysp_rls_cfg_t &c) { c.step = -512; },
        [](ysp_rls_cfg_t &c) { c.L = 0; },
        [](ysp_rls_cfg_t &c) { c.N = 0; },
        [](ysp_rls_cfg_t &c) { c.N = -2; },
        [](ysp_rls_cfg_t &c) { c.channel = 0; },
        [](ysp_rls_cfg_t &c) { c.rate = -16000; },
        [](ysp_rls_cfg_t &c) { c.max_P = 0; },
        [](ysp_rls_cfg_t &c) { c.max_P = -1; },
        [](ysp_rls_cfg_t &c) { c.max_P = NAN; },
        [](ysp_rls_cfg_t &c) {
            c.L = 65536;
            c.N = 65536;
        },
    };
    for (const auto &set : bad) {
        ysp_rls_cfg_t c;
        ysp_rls_cfg_init(&c);
        set(c);
        testing::internal::CaptureStdout();
        EXPECT_EQ(ysp_rls_cfg_update(&c), -1);
        EXPECT_NE(testing::internal::GetCapturedStdout().find("ysp_rls_cfg_update:"),
                  std::string::npos);
    }
    ysp_rls_cfg_t c;
    ysp_rls_cfg_init(&c);
    c.channel = -1; /* never updated */
    // f is uninitialised, so the clean below relies on init leaving it in a state that can be
    // cleaned even when it refuses the configuration.
    ysp_rls_t f;
    testing::internal::CaptureStdout();
    EXPECT_EQ(ysp_rls_init(&f, &c), -1);
    testing::internal::GetCapturedStdout();
    ysp_rls_clean(&f);
}

TEST(Rls, ReadsItsSectionAndTheEngineAbove)
{
    /* Keys missing from echo_rls come from the engine's section; a switch is
     * on only at exactly 1. */
    ysptest::CfgTree tree(
        "L=6; Td=40; use_admm=1;\n"
        "echo_rls={ N=2; channel=3; lemma=0.995; w_alpha=0.5; sigma=1e-6; p=1.5;\n"
        "  use_wx=2; T60=300; rate=48000; step=480; iters=5; px=200;\n"
        "  Q_eye=0.001; Q_eye_alpha=0.25; min_lemma=0.95; max_lemma=0.9999;\n"
        "  use_zvar=1; max_P=250; };\n");
    ASSERT_EQ(tree.ret, 0);
    ysp_rls_cfg_t c;
    ysp_rls_cfg_init(&c);
    // Switched on beforehand, so that the 0 below proves use_wx=2 was read and turned it off.
    c.use_wx = 1;
    ASSERT_EQ(ysp_rls_cfg_update_local(&c, tree.section("echo_rls")), 0);
    EXPECT_EQ(c.L, 6);
    EXPECT_EQ(c.N, 2);
    EXPECT_EQ(c.channel, 3);
    EXPECT_EQ(c.lemma, 0.995f);
    EXPECT_EQ(c.w_alpha, 0.5f);
    EXPECT_EQ(c.sigma, 1e-6f);
    EXPECT_EQ(c.p, 1.5f);
    EXPECT_EQ(c.use_wx, 0);
    EXPECT_EQ(c.Td, 40);
    EXPECT_EQ(c.T60, 300);
    EXPECT_EQ(c.rate, 48000);
    EXPECT_EQ(c.step, 480);
    EXPECT_EQ(c.iters, 5);
    EXPECT_EQ(c.px, 200.0f);
    EXPECT_EQ(c.Q_eye, 0.001f);
    EXPECT_EQ(c.Q_eye_alpha, 0.25f);
    EXPECT_EQ(c.min_lemma, 0.95f);
    EXPECT_EQ(c.max_lemma, 0.9999f);
    EXPECT_EQ(c.use_admm, 1);
    EXPECT_EQ(c.use_zvar, 1);
    EXPECT_EQ(c.max_P, 250.0f);

    /* The owner's values win over the file's, then the update derives. */
    c.N = 1;
    c.channel = 2;
    ASSERT_EQ(ysp_rls_cfg_update(&c), 0);
    EXPECT_EQ(c.taps, 6);
    EXPECT_EQ(c.delay, 4); /* 48000 * 0.04 / 480 = 4 */
    EXPECT_FLOAT_EQ(c.decay, (float)(6.907755278982138 / 7));

    /* An empty section keeps everything; a word reads as 0. */
    ysptest::CfgTree empty("echo_rls={ };");
    ysp_rls_cfg_t d;
    ysp_rls_cfg_init(&d);
    ASSERT_EQ(ysp_rls_cfg_update_local(&d, empty.section("echo_rls")), 0);
    EXPECT_EQ(d.L, 4);
    EXPECT_EQ(d.lemma, 0.99f);
    EXPECT_EQ(d.Q_eye_alpha, -1.0f);
    EXPECT_EQ(d.max_P, 1e4f);
    ysptest::CfgTree word("echo_rls={ Td=soon; };");
    // Reading accepts the word and stores 0; it is the update that refuses Td = 0.
    ASSERT_EQ(ysp_rls_cfg_update_local(&d, word.section("echo_rls")), 0);
    EXPECT_EQ(d.Td, 0);
    testing::internal::CaptureStdout();
    EXPECT_EQ(ysp_rls_cfg_update(&d), -1);
    testing::internal::GetCapturedStdout();
}

/* A silent frame divides by the power plus sigma under the frame weight
 * and the ADMM bound, so sigma must be positive there. */
TEST(Rls, SigmaMustBePositiveUnderTheFrameWeightOrAdmm)
{
    const char *bad[] = {
        "echo_rls={ use_wx=1; sigma=0; };",
        "echo_rls={ use_admm=1; sigma=0; };",
        "echo_rls={ use_wx=1; sigma=-1e-6; };",
        "echo_rls={ use_admm=1; sigma=nan; };",
    };
    for (const char *text : bad) {
        ysptest::CfgTree tree(text);
        ASSERT_EQ(tree.ret, 0) << text;
        ysp_rls_cfg_t c;
        ysp_rls_cfg_init(&c);
        ASSERT_EQ(ysp_rls_cfg_update_local(&c, tree.section("echo_rls")), 0) << text;
        testing::internal::CaptureStdout();
        EXPECT_EQ(ysp_rls_cfg_update(&c), -1) << text;
        EXPECT_NE(testing::internal::GetCapturedStdout().find("ysp_rls_cfg_update:"),
                  std::string::npos)
            << text;
    }
    /* Without either switch sigma is never a divisor. */
    ysptest::CfgTree plain("echo_rls={ sigma=0; };");
    ysp_rls_cfg_t c;
    ysp_rls_cfg_init(&c);
    ASSERT_EQ(ysp_rls_cfg_update_local(&c, plain.section("echo_rls")), 0);
    EXPECT_EQ(ysp_rls_cfg_update(&c), 0);

    /* With the default sigma, speech then a run of silence keeps every weight finite. */
    const std::function<void(ysp_rls_cfg_t &)> modes[] = {
        [](ysp_rls_cfg_t &c) { c.use_wx = 1; },
        [](ysp_rls_cfg_t &c) {
            c.use_admm = 1;
            c.use_zvar = 1;
            c.iters = 3;
        },
    };
    for (const auto &mode : modes) {
        Rls r(mode);
        std::mt19937 rng(5);
        std::normal_distribution<float> g;
        const int ch = r.cfg.channel, n = r.cfg.N;
        std::vector<ysp_complex_t> d(ch), x(n);
        for (int t = 0; t < 60; ++t) {
            // Ten active frames fill the weights and the smoothed powers; 50 silent ones then
            // drive those powers down until sigma dominates the divisors.
            const bool silent = t >= 10;
            for (auto &v : d)
                v = silent ? ysp_complex_t{0, 0} : ysp_complex_t{g(rng), g(rng)};
            for (auto &v : x)
                v = silent ? ysp_complex_t{0, 0} : ysp_complex_t{g(rng), g(rng)};
            r.feed(d, x);
        }
        for (int i = 0; i < ch; ++i)
            for (int k = 0; k < r.cfg.taps; ++k) {
                ASSERT_TRUE(std::isfinite(r.W(i, k).real()) && std::isfinite(r.W(i, k).imag()))
                    << "channel " << i << " tap " << k;
            }
    }
}

/* ---- late-reverberation weighting and ADMM ---- */

std::function<void(ysp_rls_cfg_t &)> admm(int iters, bool zvar, float p = 0.75f)
{
    return [=](ysp_rls_cfg_t &c) {
        c.L = 2;
        c.channel = 2;
        c.use_admm = 1;
        c.use_zvar = zvar;
        c.iters = iters;
        c.p = p;
    };
}

TEST(RlsAdmm, BoundedValueIsZeroUntilTheLateEstimateExists)
{
    std::mt19937 rng(23);
    Rls r(admm(3, true));
    ASSERT_EQ(r.cfg.delay, 2);
    // The second round starts from a reset, which has to empty the late estimate as well;
    // otherwise the echo could be non-zero in its first two frames.
    for (int round = 0; round < 2; ++round) {
        for (int t = 0; t < 40; ++t) {
            auto d = white(2, rng);
            r.feed(d, white(1, rng));
            for (int i = 0; i < 2; ++i) {
                // The late power is still 0 here, so the bound is 0 and the whole microphone frame
                // stays in the residual.
                if (t < r.cfg.delay) {
                    EXPECT_EQ(r.echo(i), cd(0, 0)) << t;
                    EXPECT_EQ(r.residual(i), to_cd(d[i]));
                }
                /* |z| <= bound <= |d| */
                EXPECT_LE(r.f.bound[i], mag(to_cd(d[i])) * (1 + 1e-6));
                EXPECT_LE(mag(r.echo(i)), r.f.bound[i] * (1 + 1e-6) + 1e-12) << t;
            }
        }
        ysp_rls_reset(&r.f); /* restarts the count: zero again for D frames */
    }
}

TEST(RlsAdmm, LateEstimateIsTheSmoothedPowerOfDelayFramesAgo)
{
    Rls r(admm(3, false));
    std::mt19937 rng(29);
    // Both channels get the same power, once on the real and once on the imaginary axis. The
    // smoothed powers run 4, 4, 1.6, 7.52. Frame 2 has late = 4 * 0.2512 = 1.005, above its own
    // power of 1, so early is clamped to 0 and the bound is 1. In frame 3 the power of 9 leaves
    // early at about 7.995 and the bound at about 1.002.
    const float amp[] = {2.0f, 2.0f, 1.0f, 3.0f, 0.5f, 1.5f};
    std::vector<float> smoothed;
    for (int t = 0; t < 6; ++t) {
        float pw = amp[t] * amp[t];
        smoothed.push_back(t == 0 ? pw : 0.2f * smoothed.back() + 0.8f * pw);
        r.feed({{amp[t], 0}, {0, amp[t]}}, white(1, rng));
        for (int i = 0; i < 2; ++i) {
            float want = t >= 2 ? smoothed[t - 2] * (float)std::exp(-2.0 * r.cfg.decay) : 0.0f;
            EXPECT_NEAR(r.f.late[i], want, 1e-5f * want) << t;
            EXPECT_NEAR(r.f.early[i], std::max(pw - want, 0.0f), 1e-5f * pw) << t;
            EXPECT_NEAR(r.f.bound[i], std::sqrt(std::min(pw, want)), 1e-6f) << t;
        }
    }
}

TEST(RlsAdmm, ZeroDelayUsesTheNewestSmoothedPower)
{
    Rls r([](ysp_rls_cfg_t &c) {
        admm(3, false)(c);
        // The delay rounds to 0 hops, and 500 / 10 = 50 periods make the decay 0.138, a power
        // factor of about 0.759.
        c.Td = 10; /* under half a hop */
        c.T60 = 500;
    });
    ASSERT_EQ(r.cfg.delay, 0);
    std::mt19937 rng(31);
    float smoothed = 0;
    for (int t = 0; t < 4; ++t) {
        float a = 1.0f + t;
        // Without a delay the frame's own power has to be in the smoothed value before it is read,
        // so frame 1 already uses 0.2 * 1 + 0.8 * 4 = 3.4.
        smoothed = t == 0 ? a * a : 0.2f * smoothed + 0.8f * a * a;
        r.feed({{a, 0}, {a, 0}}, white(1, rng));
        EXPECT_NEAR(r.f.late[0], smoothed * (float)std::exp(-2.0 * r.cfg.decay), 1e-5f * smoothed)
            << t;
    }
}

/* No iteration leaves the RLS output, and p = 2 makes it the plain RLS; one
 * iteration pulls it towards 0 by the ADMM gain. */
TEST(RlsAdmm, ZeroAndOneIterationClosedForms)
{
    std::mt19937 rng(37);
    Rls zero(admm(0, false, 2.0f)), one(admm(1, false, 2.0f)), one_z(admm(1, true, 2.0f));
    NaiveRls ref(2, 2, (long double)0.99f);
    for (int t = 0; t < 10; ++t) {
        auto x = white(1, rng), d = white(2, rng);
        ref.push(x);
        ref.step(d);
        zero.feed(d, x);
        for (int i = 0; i < 2; ++i) {
            cd want((double)ref.predict(i).real(), (double)ref.predict(i).imag());
            EXPECT_LT(mag(zero.echo(i) - want), 1e-5 * std::max(mag(want), mag(to_cd(d[i]))));
        }
        /* A fresh one-iteration filter on the same first frame. */
        if (t == 0) {
            one.feed(d, x);
            one_z.feed(d, x);
            // Uses P from after the step, where the first frame gives xPx = xx / (0.99 + xx). At
            // xx = 0.99 that is 0.5, and the estimate shrinks by 0.002 / 0.502 to about 0.4 % of
            // the RLS output.
            long double xPx = 0;
            for (int a = 0; a < 2; ++a)
                for (int b = 0; b < 2; ++b)
                    xPx += std::real(std::conj(ref.x[a]) * ref.P[a * 2 + b] * ref.x[b]);
            const double pen = 2.0f / 1000.0f;
            for (int i = 0; i < 2; ++i) {
                cd plain((double)ref.predict(i).real(), (double)ref.predict(i).imag());
                cd want = plain * pen / (pen + (double)xPx);
                EXPECT_LT(mag(one.echo(i) - want), 1e-5 * mag(to_cd(d[i])));
                // With use_zvar the output is the bounded value, and the late power of a first
                // frame is 0.
                EXPECT_EQ(one_z.echo(i), cd(0, 0));
                EXPECT_EQ(one_z.residual(i), to_cd(d[i]));
            }
        }
    }
}

/* ---- identification of a known echo path ---- */

double erle_db(Rls &r, EchoPath &room, int frames, float noise, std::mt19937 &rng, int measure)
{
    // Powers are summed over all channels and the last measure frames, which leaves the
    // convergence out of the ratio. noise is an absolute amplitude here, not a fraction of the
    // reference.
    double pd = 0, pe = 0;
    for (int t = 0; t < frames; ++t) {
        auto x = white(room.refs, rng);
        auto d = room.push(x.data());
        if (noise > 0) {
            auto n = white(room.channels, rng, noise);
            for (int i = 0; i < room.channels; ++i)
                d[i] = {d[i].a + n[i].a, d[i].b + n[i].b};
        }
        r.feed(d, x);
        if (t >= frames - measure)
            for (int i = 0; i < room.channels; ++i) {
                pd += std::norm(to_cd(d[i]));
                pe += std::norm(r.residual(i));
            }
    }
    return 10 * std::log10(pd / pe);
}

TEST(Rls, IdentifiesAKnownEchoPath)
{
    struct Case {
        int L, N, channel;
        float noise;
        double min_erle;
    };
    const Case cases[] = {
        {4, 1, 1, 0.0f, 60}, {4, 2, 3, 0.0f, 60}, {4, 1, 1, 0.01f, 25}, {2, 2, 3, 0.01f, 25}};
    for (const Case &c : cases) {
        std::mt19937 rng(41);
        EchoPath room(c.L, c.N, c.channel, rng);
        Rls r([&](ysp_rls_cfg_t &k) {
            k.L = c.L;
            k.N = c.N;
            k.channel = c.channel;
        });
        double erle = erle_db(r, room, 400, c.noise, rng, 50);
        EXPECT_GT(erle, c.min_erle)
            << c.L << "x" << c.N << " ch " << c.channel << " noise " << c.noise;
    }
}

/* A tone leaves every direction but one unexcited, so P grows there until
 * its diagonal meets max_P; from then on each step is the textbook step
 * followed by the congruence that caps it. White frames in between bring
 * P back under the cap, where nothing is capped. */
TEST(Rls, CappedPIsTheTextbookPScaledOntoTheCap)
{
    // With lemma 0.9 an unexcited diagonal grows from 1 by 1 / 0.9 a frame and passes 20 after
    // about 29 frames, well within the 100 frames of tone.
    const float cap = 20.0f;
    std::mt19937 rng(12);
    Rls r([&](ysp_rls_cfg_t &c) {
        c.L = 4;
        c.channel = 2;
        c.lemma = 0.9f;
        c.max_P = cap;
    });
    NaiveRls ref(4, 2, (long double)0.9f);
    bool capped = false, free = false;
    for (int t = 0; t < 300; ++t) {
        const bool tone = (t / 100) % 2 == 0;
        auto x = tone ? std::vector<ysp_complex_t>{to_cx(std::polar(0.5, 0.3 * t))} : white(1, rng);
        auto d = white(2, rng);
        r.feed(d, x);
        ref.push(x);
        ref.step(d);
        double top = 0;
        for (int k = 0; k < 4; ++k)
            top = std::max(top, (double)ref.P[k * 4 + k].real());
        capped |= top > cap;
        // t > 100 leaves out the first frames, where P is below the cap simply because it has not
        // grown yet.
        free |= t > 100 && top < cap;
        // Has to follow step() in every frame, as the next gain comes from the capped P. It leaves
        // W alone, so predict() below is unaffected.
        cap_naive(ref, cap);
        for (int i = 0; i < 2; ++i) {
            const cd want((double)ref.predict(i).real(), (double)ref.predict(i).imag());
            ASSERT_LT(mag(r.echo(i) - want), 1e-4 * std::max(1.0, mag(want))) << "frame " << t;
        }
        for (int a = 0; a < 4; ++a) {
            ASSERT_LE(r.P(a, a).real(), cap);
            for (int b = 0; b < 4; ++b) {
                const cd want((double)ref.P[a * 4 + b].real(), (double)ref.P[a * 4 + b].imag());
                /* 1/lambda is a float here, exact there: 3e-8 a frame */
                ASSERT_LT(mag(r.P(a, b) - want), 1e-4 * std::max(1.0, mag(want))) << "frame " << t;
                ASSERT_EQ(r.P(a, b), std::conj(r.P(b, a)));
            }
        }
    }
    EXPECT_TRUE(capped && free) << "the cap was never reached, or never left";
}

/* A NaN from the microphone would stay in the weights for good: the
 * filter restarts, passes the frame through and says so once. */
TEST(Rls, NonFiniteStateRestartsTheFilter)
{
    std::mt19937 rng(4);
    const auto set = [](ysp_rls_cfg_t &c) {
        c.L = 2;
        c.channel = 2;
    };
    Rls r(set);
    for (int t = 0; t < 20; ++t)
        r.feed(white(2, rng), white(1, rng));
    std::vector<ysp_complex_t> bad = white(2, rng);
    // Only channel 1 is spoiled, yet the restart covers the whole filter, so channel 0 passes
    // through as well. Channel 0 is the one checked below, since NaN never equals itself.
    bad[1].a = NAN;
    for (int round = 0; round < 2; ++round) {
        testing::internal::CaptureStdout();
        r.feed(bad, white(1, rng));
        const std::string said = testing::internal::GetCapturedStdout();
        // The restart count must survive the restart itself, and so must the memory of having
        // reported it: the second round expects 2 restarts and no message.
        EXPECT_EQ(r.f.restarts, round + 1);
        EXPECT_EQ(said.find("ysp_rls_feed2:") != std::string::npos, round == 0) << said;
        EXPECT_EQ(r.echo(0), cd(0, 0));
        EXPECT_EQ(r.residual(0), to_cd(bad[0]));
        /* From here on it is a fresh filter. */
        Rls fresh(set);
        for (int t = 0; t < 20; ++t) {
            // Both filters get the same drawn frame. Exact equality then means that weights, P and
            // regressor were all cleared, including the reference value of the frame that failed.
            auto x = white(1, rng), d = white(2, rng);
            r.feed(d, x);
            fresh.feed(d, x);
            for (int i = 0; i < 2; ++i)
                ASSERT_EQ(r.echo(i), fresh.echo(i)) << t;
        }
    }
}

/* ---- what a device hears before anyone talks ---- */

/* Bursty white reference: a 3 Hz syllable envelope over frames of 10 ms. */
std::vector<ysp_complex_t> speech_frame(int t, std::mt19937 &rng)
{
    const double s = t / 100.0;
    // Negative half-waves are cut to 0, so about half of each cycle of some 33 frames is silence.
    // The 0.4 Hz term shifts the phase, so the syllables do not come at even intervals.
    const double env = std::max(0.0, std::sin(2 * M_PI * 3 * s + 0.7 * std::sin(2 * M_PI * 0.4 * s)));
    return white(1, rng, (float)env);
}

/* Each of these for a few thousand frames, then speech-like echo through a
 * room: the narrow-band references leave directions of P unexcited, so it
 * grows by 1/lambda every frame (lemma 0.95 makes it grow faster than at
 * the device's 0.99), and a silent or muted side teaches nothing or a zero
 * path. Afterwards every mode must cancel within 3 dB of a fresh filter,
 * and no state may ever be NaN or infinite, without a forced restart. */
TEST(Rls, RecoversFromWhatADeviceHears)
{
    // At a lambda of 0.95, 8000 frames would let an uncapped P grow by (1 / 0.95)^8000, about
    // 1e178. The talk leaves 2000 frames to recover before the 1000 that are measured.
    const int before = 8000, talk = 3000, tail = 1000;
    struct Mode {
        const char *name;
        bool cancels; /* the ADMM modes pull the estimate towards a bounded value */
        std::function<void(ysp_rls_cfg_t &)> set;
    };
    const Mode modes[] = {
        {"plain", true, [](ysp_rls_cfg_t &) {}},
        {"use_wx, adapted lambda, Q_eye", true,
         [](ysp_rls_cfg_t &c) {
             c.use_wx = 1;
             c.min_lemma = 0.95f;
             c.max_lemma = 0.98f;
             c.Q_eye = 1e-3f;
         }},
        {"use_admm", false, [](ysp_rls_cfg_t &c) { c.use_admm = 1; }},
        {"use_admm, use_zvar", false,
         [](ysp_rls_cfg_t &c) {
             c.use_admm = 1;
             c.use_zvar = 1;
         }},
    };
    struct Prelude {
        const char *name;
        std::function<ysp_complex_t(int, std::mt19937 &)> ref;
        int mic; /* 0: the echo, 1: a loud talker alone, 2: silent */
    };
    const cd c0(0.3, 0.2);
    const Prelude preludes[] = {
        {"DC offset", [&](int, std::mt19937 &) { return to_cx(c0); }, 0},
        {"square wave", [&](int t, std::mt19937 &) { return to_cx((t / 4) % 2 ? c0 : -c0); }, 0},
        {"tone", [&](int t, std::mt19937 &) { return to_cx(c0 * std::polar(1.0, 0.37 * t)); }, 0},
        {"silence", [](int, std::mt19937 &) { return ysp_complex_t{0, 0}; }, 0},
        {"silent reference, loud microphone", [](int, std::mt19937 &) { return ysp_complex_t{0, 0}; }, 1},
        {"loud reference, muted microphone", [](int, std::mt19937 &rng) { return white(1, rng)[0]; }, 2},
    };
    const int L = 4, ch = 2;

    const auto finite_state = [](const Rls &r) {
        const int taps = r.cfg.taps, n = r.cfg.channel;
        for (int k = 0; k < taps * taps; ++k)
            if (!std::isfinite(r.f.P[k].a) || !std::isfinite(r.f.P[k].b)) return false;
        for (int k = 0; k < taps * n; ++k)
            if (!std::isfinite(r.f.W[k].a) || !std::isfinite(r.f.W[k].b)) return false;
        for (int i = 0; i < n; ++i)
            if (!std::isfinite(std::abs(r.echo(i))) || !std::isfinite(std::abs(r.residual(i)))) return false;
        return true;
    };
    /* ERLE over the last `tail` frames of the talk, on the same room and signals. */
    const auto erle = [&](Rls &r) {
        // Seeded inside the lambda, so that each filter hears identical signals in an identical
        // room and a difference in ERLE comes from its earlier state alone.
        std::mt19937 rng(5), room_rng(6);
        EchoPath room(L, 1, ch, room_rng);
        double pd = 0, pe = 0;
        bool finite = true;
        for (int t = 0; t < talk; ++t) {
            auto x = speech_frame(t, rng);
            auto d = room.push(x.data());
            auto n = white(ch, rng, 1e-3f);
            for (int i = 0; i < ch; ++i)
                d[i] = {d[i].a + n[i].a, d[i].b + n[i].b};
            r.feed(d, x);
            // Reports the first bad frame only and keeps going. A fatal assertion is not possible
            // here, as the lambda returns a value.
            if (finite && !finite_state(r)) {
                ADD_FAILURE() << "not finite from talk frame " << t;
                finite = false;
            }
            if (t >= talk - tail)
                for (int i = 0; i < ch; ++i) {
                    pd += std::norm(to_cd(d[i]));
                    pe += std::norm(r.residual(i));
                }
        }
        return 10 * std::log10(pd / pe);
    };

    for (const Mode &m : modes) {
        const auto set = [&](ysp_rls_cfg_t &c) {
            c.L = L;
            c.channel = ch;
            c.lemma = 0.95f;
            m.set(c);
        };
        Rls fresh(set);
        const double want = erle(fresh);
        if (m.cancels) {
            ASSERT_GT(want, 20) << m.name << ": the fresh filter does not cancel, so nothing is compared";
        }
        for (const Prelude &p : preludes) {
            SCOPED_TRACE(::testing::Message() << m.name << ", after " << p.name);
            Rls r(set);
            // The seeds differ from those of the talk, so a filter that has learnt this room's
            // path has to unlearn it there.
            std::mt19937 rng(8), room_rng(9);
            EchoPath room(L, 1, ch, room_rng);
            bool finite = true;
            for (int t = 0; t < before; ++t) {
                std::vector<ysp_complex_t> x{p.ref(t, rng)};
                auto d = room.push(x.data());
                if (p.mic == 1) d = white(ch, rng, 10.0f);
                if (p.mic == 2) d.assign(ch, ysp_complex_t{0, 0});
                r.feed(d, x);
                if (finite && !finite_state(r)) {
                    ADD_FAILURE() << "not finite from frame " << t;
                    finite = false;
                }
            }
            // The same filter goes on into the talk without a reset, so it has to recover from
            // whatever the prelude left in P and W.
            EXPECT_GT(erle(r), want - 3);
            // A restart would turn the filter into a fresh one and could satisfy the ERLE check by
            // itself, so it is ruled out here.
            EXPECT_EQ(r.f.restarts, 0);
        }
    }
}

} // namespace

} // namespace rls_test
