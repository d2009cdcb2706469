/*
 * Checks complex inversion, linear solving and square roots against hand-worked values and against
 * LAPACK in double precision. Test matrices are row-major float pairs; to_lapack widens and
 * reorders them for the reference routines, and relative_error compares the two layouts. Output
 * buffers are often prefilled with kSentinel, so a test can tell which entries a call wrote. The
 * solvers share a caller-supplied work array of doubles whose size depends on the routine. The
 * Cholesky entry points are also held to the Gauss elimination results, bit for bit where the
 * matrix is not Hermitian positive definite.
 */
#include "ysp/core/complex_solver.h"

#include "tests/support/lapack.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

namespace complex_solver_test {

using zd = std::complex<double>;

namespace {

using Mat = std::vector<ysp_complex_t>;

// Both parts are whole numbers that float holds exactly, so an unwritten entry can be recognised
// with a plain ==.
const ysp_complex_t kSentinel = {-777.0f, 555.0f};

// Values are listed row by row, so {1, 0, 2, 1} as a 2 x 2 matrix has the 2 in row 1, column 0.
Mat from_real(std::initializer_list<float> v)
{
    Mat m;
    for (float x : v)
        m.push_back({x, 0.0f});
    return m;
}

Mat identity(int n)
{
    Mat m(n * n, ysp_complex_t{0, 0});
    for (int i = 0; i < n; ++i)
        m[i * n + i] = {1, 0};
    return m;
}

// The generator is taken by reference and advances with each call, so adding or reordering calls
// in a test changes all the data drawn after them. The braces fix the order within an entry: real
// part first, then imaginary.
Mat random_matrix(int rows, int cols, std::mt19937 &rng)
{
    std::normal_distribution<float> g;
    Mat m(rows * cols);
    for (auto &z : m)
        z = {g(rng), g(rng)};
    return m;
}

/* LAPACK is column-major: feeding it our row-major data gives the transpose. */
std::vector<zd> to_lapack(const Mat &m, int rows, int cols)
{
    // Entry (r, c) moves from r * cols + c to c * rows + r. In a 2 x 3 matrix, entry (0, 1) goes
    // from index 1 to index 2.
    std::vector<zd> out(rows * cols);
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c)
            out[c * rows + r] = {m[r * cols + c].a, m[r * cols + c].b};
    return out;
}

std::vector<zd> lapack_inverse(const Mat &a, int n)
{
    std::vector<zd> m = to_lapack(a, n, n);
    std::vector<int> ipiv(n);
    // zgetri needs a workspace of at least n entries; 64 per column leaves room for its blocked
    // algorithm.
    int info = 0, lwork = 64 * n;
    std::vector<zd> work(lwork);
    // The factors replace m and the row exchanges go to ipiv; zgetri needs both, so the two calls
    // must stay in this order. The checks are EXPECT because ASSERT cannot be used in a function
    // that returns a value.
    zgetrf_(&n, &n, m.data(), &n, ipiv.data(), &info);
    EXPECT_EQ(info, 0);
    zgetri_(&n, m.data(), &n, ipiv.data(), work.data(), &lwork, &info);
    EXPECT_EQ(info, 0);
    return m;
}

std::vector<zd> lapack_solve(const Mat &a, const Mat &b, int n, int nrhs)
{
    // zgesv overwrites both arguments, the matrix with its factors and the right-hand side with
    // the solution, so it works on converted copies and x is what gets returned.
    std::vector<zd> m = to_lapack(a, n, n), x = to_lapack(b, n, nrhs);
    std::vector<int> ipiv(n);
    int info = 0;
    zgesv_(&n, &nrhs, m.data(), &n, ipiv.data(), x.data(), &n, &info);
    EXPECT_EQ(info, 0);
    return x;
}

/* max |ours - ref| / max |ref| over an n x cols result; ref column-major. */
double relative_error(const Mat &ours, const std::vector<zd> &ref, int rows, int cols)
{
    // The error is scaled by the largest reference entry, not entry by entry, so tiny entries are
    // not held to their own relative accuracy. An all-zero reference divides by zero, and the
    // result then fails any EXPECT_LT bound.
    double diff = 0, scale = 0;
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c) {
            const zd want = ref[c * rows + r];
            const zd got = {ours[r * cols + c].a, ours[r * cols + c].b};
            diff = std::max(diff, std::abs(got - want));
            scale = std::max(scale, std::abs(want));
        }
    return diff / scale;
}

// Comparison is exact, without tolerance, so it suits only results that involve no rounding. A
// zero matches a negative zero.
void expect_equal(const Mat &got, const Mat &want)
{
    // Stops before the loop could index past the shorter matrix. It leaves only this helper; the
    // calling test carries on.
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].a, want[i].a) << "entry " << i;
        EXPECT_EQ(got[i].b, want[i].b) << "entry " << i;
    }
}

void expect_untouched(const Mat &m)
{
    for (const auto &z : m)
        EXPECT_TRUE(z.a == kSentinel.a && z.b == kSentinel.b);
}

// Room for n rows of 2n complex values, the matrix beside an n-column right-hand side, at two
// doubles each: 4 n n, plus 2 spare. For n = 2 that is 16 + 2. The -1 fill means a routine that
// counted on zeroed work would show wrong results.
std::vector<double> work_for(int n)
{
    return std::vector<double>(4 * n * n + 2, -1.0);
}

// Entries and pivots are chosen so that the arithmetic is exact in binary, which is what allows
// comparison without tolerance.
TEST(ComplexSolver, SmallExactCases)
{
    struct Case {
        const char *what;
        int n;
        Mat a;
        Mat inverse;
        bool hermitian; /* the flag-1 mirror reproduces the inverse */
    } cases[] = {
        {"identity 3", 3, identity(3), identity(3), true},
        {"row exchange", 2, from_real({0, 1, 1, 0}), from_real({0, 1, 1, 0}), true},
        {"n = 1", 1, from_real({2}), from_real({0.5f}), true},
        {"complex n = 1", 1, {{0, 2}}, {{0, -0.5f}}, true},
        {"lower triangle", 2, from_real({1, 0, 2, 1}), from_real({1, 0, -2, 1}), false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const int n = c.n;
        for (int flag : {0, 1}) {
            // The mirror would replace the -2 below the diagonal of the "lower triangle" inverse
            // by the conjugate of the 0 above it.
            if (flag && !c.hermitian)
                continue;
            std::vector<double> work = work_for(n);
            Mat out(n * n, kSentinel);
            EXPECT_EQ(ysp_complex_invx4(c.a.data(), work.data(), n, out.data(), flag), 0);
            expect_equal(out, c.inverse);
        }
        /* A x = A gives the identity; A x = e_k gives column k of the inverse. */
        std::vector<double> work = work_for(n);
        // From here work is reused without being cleared, so each solver has to set up its own
        // contents. The matrix also serves as its own right-hand side, so input arguments may
        // alias each other.
        Mat x(n * n, kSentinel);
        EXPECT_EQ(ysp_complex_guass_elimination_p2(c.a.data(), c.a.data(), work.data(), n, x.data()), 0);
        expect_equal(x, identity(n));
        for (int k = 0; k < n; ++k) {
            // For "lower triangle" and k = 0, want collects entries 0 and 2 of the inverse, giving
            // {1, -2}.
            Mat e(n, ysp_complex_t{0, 0}), col(n, kSentinel), want(n);
            e[k] = {1, 0};
            for (int r = 0; r < n; ++r)
                want[r] = c.inverse[r * n + k];
            EXPECT_EQ(ysp_complex_guass_elimination_p1(c.a.data(), e.data(), work.data(), n, col.data()), 0);
            expect_equal(col, want);
        }
    }
}

// With unit pivots and zeros elsewhere nothing is rounded, and a float survives the trip through
// double, so even random right-hand sides must come back exactly.
TEST(ComplexSolver, IdentitySystemsReturnTheRightHandSide)
{
    std::mt19937 rng(7);
    const int n = 4;
    const Mat I = identity(n), b = random_matrix(n, n, rng), v = random_matrix(n, 1, rng);
    std::vector<double> work = work_for(n);
    Mat x(n * n), y(n);
    EXPECT_EQ(ysp_complex_guass_elimination_p2(I.data(), b.data(), work.data(), n, x.data()), 0);
    expect_equal(x, b);
    EXPECT_EQ(ysp_complex_guass_elimination_p1(I.data(), v.data(), work.data(), n, y.data()), 0);
    expect_equal(y, v);
}

// A singular matrix must be reported as -1 before any output is written, by the inverse with
// either flag and by both solvers.
TEST(ComplexSolver, SingularLeavesOutputUntouched)
{
    struct Case {
        const char *what;
        int n;
        // In "dependent rows" the 2 becomes the first pivot, and the elimination factor 1/2 is
        // exact. Row {1, 2, 3} therefore cancels to exact zeros, and the last pivot is 0 rather
        // than a rounding remnant.
        Mat a;
    } cases[] = {
        {"zero column 1", 2, from_real({2, 0, 0, 0})},
        {"zero 1 x 1", 1, from_real({0})},
        {"dependent rows", 3, from_real({1, 2, 3, 2, 4, 6, 0, 1, 1})},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const int n = c.n;
        std::vector<double> work = work_for(n);
        // p2 reads all n x n entries as its right-hand sides, p1 only the first n as a single
        // vector.
        const Mat b(n * n, ysp_complex_t{1, 1});
        Mat out(n * n, kSentinel);
        for (int flag : {0, 1})
            EXPECT_EQ(ysp_complex_invx4(c.a.data(), work.data(), n, out.data(), flag), -1);
        EXPECT_EQ(ysp_complex_guass_elimination_p2(c.a.data(), b.data(), work.data(), n, out.data()), -1);
        EXPECT_EQ(ysp_complex_guass_elimination_p1(c.a.data(), b.data(), work.data(), n, out.data()), -1);
        expect_untouched(out);
    }
}

// A size of zero or below counts as success, not as an error. The buffers here hold a single
// entry.
TEST(ComplexSolver, EmptySizeWritesNothing)
{
    const Mat a = identity(1);
    Mat out(1, kSentinel);
    double work[2] = {0, 0};
    EXPECT_EQ(ysp_complex_invx4(a.data(), work, 0, out.data(), 1), 0);
    EXPECT_EQ(ysp_complex_guass_elimination_p1(a.data(), a.data(), work, -1, out.data()), 0);
    EXPECT_EQ(ysp_complex_guass_elimination_p2(a.data(), a.data(), work, 0, out.data()), 0);
    expect_untouched(out);
}

/* The reduced work matrix shows the pivot choice and that pivot rows are never
 * scaled: a tie keeps the upper row, a strictly larger lower row is exchanged
 * up, and the diagonal keeps the unscaled pivots. */
TEST(ComplexSolver, WorkHoldsTheUnscaledReduction)
{
    struct Case {
        const char *what;
        Mat a;
        // Each row is the 2 x 2 matrix followed by the carried identity. In the second case the
        // exchange gives {2, 1, 0, 1} and {1, 0, 1, 0}; subtracting half the first from the second
        // leaves {0, -0.5, 1, -0.5}, and adding twice that to the first gives {2, 0, 2, 0}.
        // Dividing the rows by 2 and -0.5 yields the inverse.
        std::vector<double> reduced; /* re parts; every im part is 0 */
    } cases[] = {
        {"tie keeps first", from_real({1, 2, 1, 0}), {1, 0, 0, 1, 0, -2, -1, 1}},
        {"larger row moves up", from_real({1, 0, 2, 1}), {2, 0, 2, 0, 0, -0.5, 1, -0.5}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Sixteen doubles are exactly the 2 x 4 complex values in use, and the 99 fill exposes any
        // entry the reduction leaves unset.
        std::vector<double> work(16, 99.0);
        Mat out(4);
        ASSERT_EQ(ysp_complex_invx4(c.a.data(), work.data(), 2, out.data(), 0), 0);
        for (int i = 0; i < 8; ++i) {
            // Real and imaginary parts alternate in work, so complex entry i sits at 2 * i and 2 *
            // i + 1.
            EXPECT_EQ(work[2 * i], c.reduced[i]) << i;
            EXPECT_EQ(work[2 * i + 1], 0.0) << i;
        }
    }
}

TEST(ComplexSolver, HermitianFlagMirrorsTheUpperTriangle)
{
    std::mt19937 rng(3);
    const int n = 4;
    const Mat a = random_matrix(n, n, rng); /* not Hermitian, so neither is its inverse */
    std::vector<double> work = work_for(n);
    Mat full(n * n), herm(n * n);
    ASSERT_EQ(ysp_complex_invx4(a.data(), work.data(), n, full.data(), 0), 0);
    ASSERT_EQ(ysp_complex_invx4(a.data(), work.data(), n, herm.data(), 1), 0);
    // Establishes that the unflagged inverse is right before it serves as the reference for the
    // flagged one.
    EXPECT_LT(relative_error(full, lapack_inverse(a, n), n, n), 1e-5);
    bool differs = false;
    for (int k = 0; k < n; ++k)
        for (int j = k; j < n; ++j) {
            EXPECT_EQ(herm[k * n + j].a, full[k * n + j].a);
            EXPECT_EQ(herm[k * n + j].b, full[k * n + j].b);
            EXPECT_EQ(herm[j * n + k].a, herm[k * n + j].a);
            // Below the diagonal the imaginary part is negated; on the diagonal it is kept as
            // computed, even when it is not zero.
            EXPECT_EQ(herm[j * n + k].b, j > k ? -herm[k * n + j].b : herm[k * n + j].b);
            differs |= j > k && std::abs(herm[j * n + k].a - full[j * n + k].a) > 1e-3f;
        }
    // Guards the test itself: had the true inverse been Hermitian, a routine ignoring the flag
    // would pass the checks above.
    EXPECT_TRUE(differs);
}

/* 1e-39 is a subnormal float: its inverse is finite in double but not in float. */
TEST(ComplexSolver, HermitianFlagStopsAtTheFirstInfinity)
{
    const float tiny = 1e-39f;
    // If subnormals were flushed to zero the matrix would be singular, and the -1 expected below
    // would come for the wrong reason.
    ASSERT_GT(tiny, 0.0f);
    {
        SCOPED_TRACE("diagonal");
        const Mat a = from_real({1, 0, 0, tiny});
        std::vector<double> work = work_for(2);
        Mat out(4, kSentinel);
        // The inverse of tiny is about 1e39, beyond the float maximum of about 3.4e38. The
        // infinity is stored first and then reported, so the output is partly filled despite the
        // -1.
        EXPECT_EQ(ysp_complex_invx4(a.data(), work.data(), 2, out.data(), 1), -1);
        EXPECT_EQ(out[0].a, 1.0f);
        EXPECT_EQ(out[1].a, 0.0f);
        EXPECT_EQ(out[2].a, 0.0f);
        EXPECT_TRUE(std::isinf(out[3].a));
        /* Without the flag the overflow is written and not reported. */
        Mat plain(4, kSentinel);
        EXPECT_EQ(ysp_complex_invx4(a.data(), work.data(), 2, plain.data(), 0), 0);
        EXPECT_TRUE(std::isinf(plain[3].a));
    }
    {
        SCOPED_TRACE("above the diagonal");
        const Mat a = from_real({1, -1, 0, tiny}); /* inverse [[1, 1/tiny], [0, 1/tiny]] */
        std::vector<double> work = work_for(2);
        Mat out(4, kSentinel);
        // The overflow now comes at entry (0, 1), before its mirror at (1, 0) is written, so only
        // row 0 has been touched.
        EXPECT_EQ(ysp_complex_invx4(a.data(), work.data(), 2, out.data(), 1), -1);
        EXPECT_EQ(out[0].a, 1.0f);
        EXPECT_TRUE(std::isinf(out[1].a));
        expect_untouched(Mat(out.begin() + 2, out.end())); /* no mirror, no row 1 */
    }
}

// Floats convert to double exactly, so both sides solve the same system and the 1e-5 bound
// measures only the solver and its rounding to float.
TEST(ComplexSolver, RandomSystemsMatchLapack)
{
    std::mt19937 rng(11);
    for (int n = 1; n <= 8; ++n) {
        for (int trial = 0; trial < 20; ++trial) {
            SCOPED_TRACE(testing::Message() << "n " << n << " trial " << trial);
            const Mat a = random_matrix(n, n, rng), b = random_matrix(n, n, rng), v = random_matrix(n, 1, rng);
            std::vector<double> work = work_for(n);
            Mat inv(n * n), x(n * n), y(n);
            ASSERT_EQ(ysp_complex_invx4(a.data(), work.data(), n, inv.data(), 0), 0);
            EXPECT_LT(relative_error(inv, lapack_inverse(a, n), n, n), 1e-5);
            ASSERT_EQ(ysp_complex_guass_elimination_p2(a.data(), b.data(), work.data(), n, x.data()), 0);
            EXPECT_LT(relative_error(x, lapack_solve(a, b, n, n), n, n), 1e-5);
            /* p1 needs only n (n + 1) complex values of work. */
            std::vector<double> small(2 * n * (n + 1));
            // The matrix plus one right-hand column is n rows of n + 1 complex values: for n = 2,
            // 12 doubles where work_for gives 18.
            ASSERT_EQ(ysp_complex_guass_elimination_p1(a.data(), v.data(), small.data(), n, y.data()), 0);
            EXPECT_LT(relative_error(y, lapack_solve(a, v, n, 1), n, 1), 1e-5);
        }
    }
}

TEST(ComplexSolver, HermitianInverseOfCovarianceMatchesLapack)
{
    std::mt19937 rng(5);
    for (int n = 1; n <= 8; ++n) {
        /* R = X X^H + I: the Hermitian positive definite case the callers have. */
        const Mat X = random_matrix(n, 2 * n, rng);
        Mat R(n * n);
        for (int i = 0; i < n; ++i)
            for (int j = 0; j < n; ++j) {
                // Starting from the identity lifts every eigenvalue of the exact sum to at least
                // 1, which keeps R positive definite and well away from singular.
                zd s = i == j ? 1.0 : 0.0;
                for (int k = 0; k < 2 * n; ++k)
                    s += zd(X[i * 2 * n + k].a, X[i * 2 * n + k].b) * zd(X[j * 2 * n + k].a, -X[j * 2 * n + k].b);
                R[i * n + j] = {(float)s.real(), (float)s.imag()};
            }
        std::vector<double> work = work_for(n);
        Mat inv(n * n);
        ASSERT_EQ(ysp_complex_invx4(R.data(), work.data(), n, inv.data(), 1), 0);
        EXPECT_LT(relative_error(inv, lapack_inverse(R, n), n, n), 1e-5) << "n " << n;
    }
}

/* X X^H + load I, both triangles exact mirrors, real diagonal. */
Mat covariance(int n, float load, std::mt19937 &rng)
{
    // With only n columns the product alone can be nearly singular, so load sets the lower limit
    // on the eigenvalues: a smaller load gives a harder system.
    const Mat X = random_matrix(n, n, rng);
    Mat R(n * n);
    for (int i = 0; i < n; ++i)
        for (int j = i; j < n; ++j) {
            zd s = i == j ? load : 0.0;
            for (int k = 0; k < n; ++k)
                s += zd(X[i * n + k].a, X[i * n + k].b) * zd(X[j * n + k].a, -X[j * n + k].b);
            // The lower entry is copied from the already rounded upper one, so the two match to
            // the last bit. On the diagonal the second assignment leaves a negative zero as
            // imaginary part, which still compares equal to zero.
            R[i * n + j] = {(float)s.real(), i == j ? 0.0f : (float)s.imag()};
            R[j * n + i] = {R[i * n + j].a, -R[i * n + j].b};
        }
    return R;
}

// Loads down to 1e-4 make the systems progressively worse conditioned, yet the bound stays at
// 2e-6, tighter than the 1e-5 used for the elimination tests.
TEST(ComplexSolver, CholeskyMatchesLapackOnHermitianPositiveDefinite)
{
    std::mt19937 rng(23);
    double worst_vs_gauss = 0;
    for (int n = 1; n <= 8; ++n)
        for (float load : {1.0f, 1e-2f, 1e-4f})
            for (int trial = 0; trial < 10; ++trial) {
                SCOPED_TRACE(testing::Message() << "n " << n << " load " << load << " trial " << trial);
                const Mat R = covariance(n, load, rng), v = random_matrix(n, 1, rng);
                std::vector<double> work(2 * n * (n + 1));
                Mat x(n, kSentinel), g(n);
                ASSERT_EQ(ysp_complex_cholesky_p1(R.data(), v.data(), work.data(), n, x.data()), 0);
                std::vector<zd> A = to_lapack(R, n, n), y = to_lapack(v, n, 1);
                int one = 1, info = 0;
                // The final 1 is the hidden length that Fortran compilers pass for the character
                // argument. Only the named triangle is read; this call uses the lower one and the
                // later call the upper.
                zposv_("L", &n, &one, A.data(), &n, y.data(), &n, &info, 1);
                ASSERT_EQ(info, 0);
                EXPECT_LT(relative_error(x, y, n, 1), 2e-6);
                ASSERT_EQ(ysp_complex_guass_elimination_p1(R.data(), v.data(), work.data(), n, g.data()), 0);
                // A single column has the same layout in row-major and column-major order, so no
                // reordering is needed.
                std::vector<zd> gz(n);
                for (int i = 0; i < n; ++i)
                    gz[i] = {g[i].a, g[i].b};
                worst_vs_gauss = std::max(worst_vs_gauss, relative_error(x, gz, n, 1));
                /* n right-hand sides at once, in the work size of p2. */
                const Mat B = random_matrix(n, n, rng);
                std::vector<double> work2 = work_for(n);
                Mat X(n * n, kSentinel);
                ASSERT_EQ(ysp_complex_cholesky_p2(R.data(), B.data(), work2.data(), n, X.data()), 0);
                // The first zposv replaced A with its Cholesky factor, so the matrix must be
                // converted again.
                A = to_lapack(R, n, n);
                std::vector<zd> Y = to_lapack(B, n, n);
                zposv_("U", &n, &n, A.data(), &n, Y.data(), &n, &info, 1);
                ASSERT_EQ(info, 0);
                EXPECT_LT(relative_error(X, Y, n, n), 2e-6);
            }
    /* Both round the same double solution to float. */
    EXPECT_LT(worst_vs_gauss, 2e-6);
}

// Each matrix fails a condition for Cholesky, and the entry points must then give precisely what
// Gauss elimination gives, including its return code.
TEST(ComplexSolver, CholeskyLeavesOtherMatricesToGaussJordan)
{
    std::mt19937 rng(29);
    const int n = 4;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    Mat indefinite = covariance(n, 1.0f, rng), imag_diag = covariance(n, 1.0f, rng),
        skew = covariance(n, 1.0f, rng), with_nan = covariance(n, 1.0f, rng);
    // One negative diagonal entry rules out positive definiteness while the triangles still
    // mirror, so this can surface only during factorisation, not in a symmetry check.
    indefinite[2 * n + 2].a = -50.0f;
    imag_diag[1 * n + 1].b = 0.5f;
    // Changes the upper entry alone, so the pair (0, 3) and (3, 0) no longer mirrors by a mere
    // 1e-3.
    skew[0 * n + 3].b += 1e-3f;
    // Both triangles get the NaN, with imaginary parts 0 and -0, so the pair is conjugate in form
    // and only the NaN itself sets it apart.
    with_nan[1 * n + 2] = {nan, 0.0f};
    with_nan[2 * n + 1] = {nan, -0.0f};
    const struct {
        const char *what;
        Mat a;
        int ret;
    } cases[] = {
        {"general", random_matrix(n, n, rng), 0},
        {"indefinite Hermitian", indefinite, 0},
        {"imaginary diagonal", imag_diag, 0},
        {"triangles not mirrored", skew, 0},
        {"not a number", with_nan, 0},
        {"zero", Mat(n * n, ysp_complex_t{0, 0}), -1},
    };
    const Mat v = random_matrix(n, 1, rng);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<double> work(2 * n * (n + 1));
        Mat x(n, kSentinel), g(n, kSentinel);
        EXPECT_EQ(ysp_complex_cholesky_p1(c.a.data(), v.data(), work.data(), n, x.data()), c.ret);
        EXPECT_EQ(ysp_complex_guass_elimination_p1(c.a.data(), v.data(), work.data(), n, g.data()), c.ret);
        // Bytes are compared because NaN never equals itself. Both buffers start from the
        // sentinel, so they also match when neither call writes.
        EXPECT_EQ(memcmp(x.data(), g.data(), sizeof(x[0]) * n), 0);
        if (c.ret != 0)
            expect_untouched(x);
        const Mat B = random_matrix(n, n, rng);
        std::vector<double> work2 = work_for(n);
        Mat X(n * n, kSentinel), G(n * n, kSentinel);
        EXPECT_EQ(ysp_complex_cholesky_p2(c.a.data(), B.data(), work2.data(), n, X.data()), c.ret);
        EXPECT_EQ(ysp_complex_guass_elimination_p2(c.a.data(), B.data(), work2.data(), n, G.data()), c.ret);
        EXPECT_EQ(memcmp(X.data(), G.data(), sizeof(X[0]) * n * n), 0);
    }
}

// The root has a non-negative real part, and its imaginary part takes the sign of b. For -3 - 4i
// the modulus is 5, so the parts are sqrt((5 - 3) / 2) = 1 and -sqrt((5 + 3) / 2) = -2. A negative
// real such as -4 gives a positive imaginary root.
TEST(ComplexSqrt, KnownRoots)
{
    struct Case {
        float a, b, re, im;
    } cases[] = {
        {3, 4, 2, 1}, {0, -2, 1, -1}, {-4, 0, 0, 2}, {4, 0, 2, 0}, {0, 0, 0, 0}, {-3, -4, 1, -2}, {0, 8, 2, 2},
    };
    for (const Case &c : cases) {
        const ysp_complex_t r = ysp_complex_sqrf(c.a, c.b);
        EXPECT_EQ(r.a, c.re) << c.a << " " << c.b;
        EXPECT_EQ(r.b, c.im) << c.a << " " << c.b;
    }
}

/* a^2 + b^2 is rounded to float before the root, so the smaller component
 * (a difference r -+ a) can be off by up to sqrt(2^-24 r / 2); the larger one
 * (a sum) stays within float rounding. */
TEST(ComplexSqrt, RandomAgainstStdSqrt)
{
    std::mt19937 rng(2);
    std::uniform_real_distribution<float> u(-100.0f, 100.0f);
    for (int i = 0; i < 2000; ++i) {
        // Every tenth sample lies on the real axis, where one component of the root vanishes and
        // the cancellation in r -+ a is complete.
        const float a = u(rng), b = i % 10 == 0 ? 0.0f : u(rng);
        const zd want = std::sqrt(zd(a, b));
        const ysp_complex_t got = ysp_complex_sqrf(a, b);
        const double m = std::abs(want);
        const bool re_larger = std::abs(want.real()) >= std::abs(want.imag());
        // m * m equals r, so ldexp by -25 is 2^-24 r / 2. For r = 100, m is 10 and the loose bound
        // is about 1.7e-3, against 1e-5 for the larger component.
        const double loose = 1e-6 * m + std::sqrt(std::ldexp(m * m, -25));
        EXPECT_GE(got.a, 0.0f);
        // On the real axis b has no sign to pass on, so the sign check is skipped there.
        EXPECT_TRUE(b == 0 || (got.b < 0) == (b < 0)) << a << " " << b;
        EXPECT_NEAR(got.a, want.real(), re_larger ? 1e-6 * m : loose) << a << " " << b;
        EXPECT_NEAR(got.b, want.imag(), re_larger ? loose : 1e-6 * m) << a << " " << b;
    }
}

} // namespace

} // namespace complex_solver_test
