/*
 * Checks a complex eigenvector solver with single precision input and output against LAPACK's
 * double precision zheev and zgeev, and against numpy. Random, covariance-like, tied, indefinite
 * and diagonal matrices go through the general, Hermitian and pencil entry points. Results are
 * judged by residual, by normalisation and, where the top eigenvalue is well separated, by direct
 * comparison of vectors. One solver object of fixed order is reused across calls, and some tests
 * read its internal eigenvalues and vectors after a call. Refused input must leave the caller's
 * output arrays as they were.
 */
#include "ysp/bfio/eig.h"

#include "tests/support/lapack.h"
#include "tests/support/py_oracle.h"
#include "ysp/core/complex_solver.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>
#include <gtest/gtest.h>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace eig_test {

namespace
{

using cd = std::complex<double>;
using Matrix = std::vector<ysp_complex_t>; /* n x n, row after row */

struct EigDeleter {
    void operator()(ysp_eig_t *e) const { ysp_eig_delete(e); }
};
using Eig = std::unique_ptr<ysp_eig_t, EigDeleter>;

cd at(const Matrix &m, int n, int i, int j) { return cd(m[(size_t)i * n + j].a, m[(size_t)i * n + j].b); }
cd val(const ysp_complex_t &v) { return cd(v.a, v.b); }

// With hermitian set, the diagonal is made real and the lower triangle becomes the conjugate of
// the upper one. The n * n draws happen first in either case, so the flag does not change how far
// the generator advances.
Matrix random_matrix(int n, std::mt19937 &rng, bool hermitian)
{
    std::normal_distribution<float> g;
    Matrix m((size_t)n * n);
    for (auto &v : m)
        v = {g(rng), g(rng)};
    if (hermitian) {
        for (int i = 0; i < n; ++i) {
            m[(size_t)i * n + i].b = 0.0f;
            for (int j = 0; j < i; ++j)
                m[(size_t)i * n + j] = {m[(size_t)j * n + i].a, -m[(size_t)j * n + i].b};
        }
    }
    return m;
}

// Serves as the scale of the error bounds. It is never smaller than the modulus of an eigenvalue,
// so bounds relative to it suit matrices of any size.
double frobenius(const Matrix &m)
{
    double s = 0.0;
    for (const auto &v : m)
        s += std::norm(val(v));
    return std::sqrt(s);
}

/* ||A v - lambda v|| in double. */
double residual(const Matrix &A, int n, const std::vector<cd> &v, cd lambda)
{
    double s = 0.0;
    for (int i = 0; i < n; ++i) {
        // Starts from the -lambda v part and adds row i of A times v, so r ends as one component
        // of the difference.
        cd r = -lambda * v[i];
        for (int j = 0; j < n; ++j)
            r += at(A, n, i, j) * v[j];
        s += std::norm(r);
    }
    return std::sqrt(s);
}

/* Eigenvalues ascending and eigenvectors (columns) of a Hermitian matrix. */
struct Hermitian {
    // Ascending order puts the largest at n - 1, and the r-th largest, counted from 0, at n - 1 -
    // r.
    std::vector<double> w;
    std::vector<cd> z; /* column-major */
};

Hermitian zheev(const Matrix &A, int n)
{
    Hermitian h{std::vector<double>(n), std::vector<cd>((size_t)n * n)};
    // LAPACK stores columns one after another while A is stored by rows. Copying without this swap
    // would hand over the transpose, which for a Hermitian matrix is its conjugate and would give
    // conjugated vectors.
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j)
            h.z[i + (size_t)j * n] = at(A, n, i, j);
    // The size zheev asks for; at n = 1 the formula gives exactly 1.
    std::vector<double> rwork(std::max(1, 3 * n - 2));
    int lwork = -1, info = 0;
    cd query;
    // With lwork = -1 the call only reports the workspace it wants, as the real part of query; the
    // matrix is not factored yet.
    zheev_("V", "U", &n, h.z.data(), &n, h.w.data(), &query, &lwork, rwork.data(), &info, 1, 1);
    lwork = (int)query.real();
    std::vector<cd> work(lwork);
    // The real run replaces the matrix in h.z with the eigenvectors, one per column.
    zheev_("V", "U", &n, h.z.data(), &n, h.w.data(), work.data(), &lwork, rwork.data(), &info, 1, 1);
    EXPECT_EQ(info, 0);
    return h;
}

// Float to double is exact, so the checks see the solver's result without further rounding.
std::vector<cd> widen(const ysp_complex_t *v, int n)
{
    std::vector<cd> out(n);
    for (int i = 0; i < n; ++i)
        out[i] = val(v[i]);
    return out;
}

double norm2(const std::vector<cd> &v)
{
    double s = 0.0;
    for (const cd &x : v)
        s += std::norm(x);
    return std::sqrt(s);
}

/* LAPACK's normalisation: unit norm and the largest component real. */
void expect_normalised(const std::vector<cd> &v, const char *what)
{
    EXPECT_NEAR(norm2(v), 1.0, 1e-6) << what;
    double biggest = 0.0;
    for (const cd &x : v)
        biggest = std::max(biggest, std::abs(x));
    // Components can tie for the largest modulus after rounding to single precision, so it is
    // enough that one within 1e-6 of the top is exactly real.
    bool real_top = false;
    for (const cd &x : v)
        real_top |= x.imag() == 0.0 && std::abs(x) >= biggest * (1.0 - 1e-6);
    EXPECT_TRUE(real_top) << what;
}

// Compares through a fitted phase, because zheev does not fix the phase of its vectors while the
// solver under test makes the largest component real.
TEST(Eig, PrincipalVectorOfRandomHermitianMatricesMatchesZheev)
{
    std::mt19937 rng(7);
    for (int n = 1; n <= 8; ++n) {
        Eig eig(ysp_eig_new(n));
        ASSERT_NE(eig, nullptr) << n;
        for (int trial = 0; trial < 4; ++trial) {
            const Matrix A = random_matrix(n, rng, true);
            std::vector<ysp_complex_t> out(n);
            ASSERT_EQ(ysp_eig_process_maxfv(eig.get(), A.data(), out.data()), 0);
            const std::vector<cd> v = widen(out.data(), n);
            const Hermitian h = zheev(A, n);
            const double lambda = h.w[n - 1];
            expect_normalised(v, "maxfv");
            // The residual alone would accept any vector of a near-tied space; the comparison
            // below also pins down the direction.
            EXPECT_LE(residual(A, n, v, lambda), 1e-5 * frobenius(A)) << n;
            /* zheev's top vector times one unit phase. */
            cd dot = 0.0;
            // The inner product of the reference with v. If v is the reference times a unit
            // factor, this is that factor, and dividing by the modulus removes what rounding adds
            // to its length.
            for (int i = 0; i < n; ++i)
                dot += std::conj(h.z[i + (size_t)(n - 1) * n]) * v[i];
            const cd phase = dot / std::abs(dot);
            for (int i = 0; i < n; ++i)
                EXPECT_LE(std::abs(v[i] - phase * h.z[i + (size_t)(n - 1) * n]), 1e-5) << n << " " << i;
        }
    }
}

/* The general LAPACK solver's top vector, with its own normalisation. */
std::vector<cd> zgeev_top(const Matrix &A, int n)
{
    // The workspace of 4n + 64 is above the 2n that zgeev needs, so no size query is made. The
    // matrix a is overwritten by the call, hence the copy, which also turns rows into columns.
    std::vector<cd> a((size_t)n * n), w(n), vr((size_t)n * n), work(4 * (size_t)n + 64);
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j)
            a[i + (size_t)j * n] = at(A, n, i, j);
    std::vector<double> rwork(2 * (size_t)n);
    const int lwork = (int)work.size();
    int info = 0;
    // Left vectors are not requested, so their array may be null; its leading dimension must still
    // be valid.
    zgeev_("N", "V", &n, a.data(), &n, w.data(), nullptr, &n, vr.data(), &n, work.data(), &lwork, rwork.data(),
           &info, 1, 1);
    EXPECT_EQ(info, 0);
    int h = 0;
    // The comparison is strict, so among equal real parts the lowest index wins. The largest real
    // part counts, not the largest modulus.
    for (int j = 1; j < n; ++j)
        if (w[j].real() > w[h].real())
            h = j;
    // Column h lies contiguously in the column-major array.
    return std::vector<cd>(vr.begin() + (size_t)h * n, vr.begin() + (size_t)(h + 1) * n);
}

/* n x n Hermitian sum of `terms` random outer products plus `load` I. */
Matrix covariance(int n, int terms, double load, std::mt19937 &rng)
{
    std::normal_distribution<float> g;
    std::vector<cd> acc((size_t)n * n, 0.0);
    // The rank is at most the number of terms: covariance(4, 1, 0, rng) has one nonzero eigenvalue
    // and three zeros. The load adds the same amount to each eigenvalue and leaves the vectors
    // alone.
    for (int t = 0; t < terms; ++t) {
        std::vector<cd> x(n);
        for (cd &e : x)
            e = cd(g(rng), g(rng));
        for (int i = 0; i < n; ++i)
            for (int j = 0; j < n; ++j)
                acc[(size_t)i * n + j] += x[i] * std::conj(x[j]) / (double)std::max(terms, 1);
    }
    Matrix A((size_t)n * n);
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) {
            const cd e = acc[(size_t)i * n + j] + (i == j ? load : 0.0);
            // The imaginary part of the diagonal is set to an exact zero, as a Hermitian matrix
            // requires.
            A[(size_t)i * n + j] = {(float)e.real(), i == j ? 0.0f : (float)e.imag()};
        }
    return A;
}

/* Covariance-like inputs (sums of a few outer products, some rank-deficient,
 * some loaded) and plain random Hermitian ones; the lower triangle holds junk
 * the Hermitian path must not read. The general solver gives the same vector,
 * phase included. */
TEST(Eig, HermitianPrincipalVectorMatchesTheGeneralSolver)
{
    std::mt19937 rng(23);
    std::normal_distribution<float> g;
    for (int n : {1, 2, 3, 4, 6, 8, 12}) {
        Eig eig(ysp_eig_new(n));
        ASSERT_NE(eig, nullptr) << n;
        for (int trial = 0; trial < 6; ++trial) {
            Matrix A;
            // Trials 0 and 1 are plain Hermitian. Trial 2 uses one outer product, trial 3 two,
            // trial 4 uses 3n, and trial 5 uses 3n with the identity added.
            if (trial < 2) {
                A = random_matrix(n, rng, true);
            } else {
                A = covariance(n, trial == 2 ? 1 : trial == 3 ? 2 : 3 * n, trial == 5 ? 1.0 : 0.0, rng);
            }
            // The reference must come from the intact matrix, because the general solver reads
            // both triangles.
            const std::vector<cd> want = zgeev_top(A, n);
            Matrix junk = A;
            for (int i = 0; i < n; ++i) {
                // A wrong imaginary part on the diagonal must be ignored as well, not only the
                // entries below it.
                junk[(size_t)i * n + i].b = 7.0f;
                for (int j = 0; j < i; ++j)
                    junk[(size_t)i * n + j] = {g(rng), g(rng)};
            }
            // The filler of 9 makes a component that is never written fail the comparison.
            std::vector<ysp_complex_t> out(n, {9.0f, 9.0f});
            ASSERT_EQ(ysp_eig_process_hmaxfv(eig.get(), junk.data(), out.data()), 0);
            const std::vector<cd> v = widen(out.data(), n);
            expect_normalised(v, "hmaxfv");
            for (int i = 0; i < n; ++i)
                EXPECT_LE(std::abs(v[i] - want[i]), 2e-5) << n << " " << trial << " " << i;
        }
    }
}

/* Inputs whose power steps head for the eigenvalue of largest modulus, a
 * negative one, or that stop before rounding level: the top pair must still
 * win. */
TEST(Eig, HermitianPrincipalVectorOfIndefiniteAndZeroMatrices)
{
    // In the first case the eigenvalues are about 1.785 and -10.785 (trace -9, determinant
    // -19.25). Plain power steps would settle on the negative one, yet the answer must belong to
    // 1.785.
    struct Case {
        int n;
        std::vector<float> re, im; /* row after row */
    } cases[] = {
        {2, {-10, 3, 3, 1}, {0, 0.5f, -0.5f, 0}},
        {3, {-4, 1, 0, 1, -4, 1, 0, 1, -3.9f}, {0, 0, 1, 0, 0, 0, -1, 0, 0}},
        {3, {1, 0, 0, 0, 1, 0, 0, 0, 1e-30f}, {0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {2, {0, 0, 0, 0}, {0, 0, 0, 0}},
    };
    for (const Case &c : cases) {
        const int n = c.n;
        Matrix A((size_t)n * n);
        for (size_t p = 0; p < A.size(); ++p)
            A[p] = {c.re[p], c.im[p]};
        Eig eig(ysp_eig_new(n));
        std::vector<ysp_complex_t> out(n);
        ASSERT_EQ(ysp_eig_process_hmaxfv(eig.get(), A.data(), out.data()), 0);
        const std::vector<cd> v = widen(out.data(), n);
        expect_normalised(v, "hmaxfv");
        const std::vector<double> w = zheev(A, n).w;
        // Only a separated top eigenvalue has a vector that is unique up to phase. The third and
        // fourth matrices have ties at the top, 1 with 1 and 0 with 0, so there the residual
        // decides. The index n - 2 needs an order of at least 2, which each case has.
        if (w[n - 1] - w[n - 2] > 1e-3) {
            const std::vector<cd> want = zgeev_top(A, n);
            for (int i = 0; i < n; ++i)
                EXPECT_LE(std::abs(v[i] - want[i]), 2e-5) << n << " " << c.re[0] << " " << i;
        } else {
            /* A tie: any unit vector of the top space. */
            EXPECT_LE(residual(A, n, v, w[n - 1]), 1e-5) << n << " " << c.re[0];
        }
    }
}

/* M = Rn^-1 Rs solved in single precision as the weight rules do: the top
 * vector of M from the general solver, whether the pencil confirms the
 * iteration's answer or not (speech-like, noise-like with a clustered
 * spectrum, an indefinite Rn). */
TEST(Eig, PencilPrincipalVectorMatchesTheGeneralSolverOnM)
{
    // rs_terms sets the number of outer products in Rs, and the loads are the multiples of the
    // identity added to each matrix.
    struct Case {
        const char *what;
        int rs_terms;
        double rn_load, rs_load;
        bool indefinite_rn;
    } cases[] = {
        {"one talker", 1, 0.1, 0.0, false},
        {"two talkers", 2, 0.5, 0.0, false},
        {"noise alike", 64, 1.0, 1.0, false},
        {"full rank speech", 40, 0.05, 0.0, false},
        {"indefinite Rn", 1, -0.2, 0.0, true},
    };
    std::mt19937 rng(31);
    for (int n : {1, 2, 4, 8}) {
        Eig eig(ysp_eig_new(n));
        std::vector<double> work((size_t)n * 4 * n);
        for (const Case &c : cases) {
            for (int trial = 0; trial < 3; ++trial) {
                const Matrix Rn = covariance(n, c.indefinite_rn ? 1 : 3 * n, c.rn_load, rng);
                const Matrix Rs = covariance(n, c.rs_terms, c.rs_load, rng);
                Matrix M((size_t)n * n);
                // When the elimination fails there is no M to compare with, so the trial is passed
                // over.
                if (ysp_complex_guass_elimination_p2(Rn.data(), Rs.data(), work.data(), n, M.data()) != 0)
                    continue;
                // M is in general not Hermitian even though Rn and Rs are, so the reference has to
                // be the general solver.
                const std::vector<cd> want = zgeev_top(M, n);
                std::vector<ysp_complex_t> out(n);
                // The call gets M together with the pair it came from: M v = lambda v is the same
                // condition as Rs v = lambda Rn v, which gives it a second way to test a candidate
                // vector.
                ASSERT_EQ(ysp_eig_process_gmaxfv(eig.get(), M.data(), Rn.data(), Rs.data(), out.data()), 0);
                const std::vector<cd> v = widen(out.data(), n);
                expect_normalised(v, c.what);
                for (int i = 0; i < n; ++i)
                    EXPECT_LE(std::abs(v[i] - want[i]), 2e-5) << c.what << " n " << n << " " << trial << " " << i;
            }
        }
    }
}

/* The start and the first quotient lean to the second pair: its vector
 * dominates the column of the largest diagonal value, while the top
 * vector spreads evenly. Both paths must still give the top pair; for the
 * pencil also with a noise covariance D that is not the identity (Rs =
 * D^1/2 S D^1/2, the same spectrum, vectors D^-1/2 times S's). */
TEST(Eig, IterationLandingOnTheSecondPairIsNotTaken)
{
    // S has the eigenvalues 1.01, 0.99 and 0.01. Its largest diagonal value is S(0,0), about
    // 0.997, and column 0 is roughly (0.997, 0.007, 0.007). That column has a component of 0.583
    // along v1 but 0.808 along v2, so a start from it leans to the wrong pair, and a ratio of 0.99
    // to 1.01 corrects this very slowly.
    const int n = 3;
    const double s3 = std::sqrt(3.0), s6 = std::sqrt(6.0);
    const double v1[n] = {1 / s3, 1 / s3, 1 / s3}, v2[n] = {2 / s6, -1 / s6, -1 / s6};
    Matrix S((size_t)n * n);
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j)
            S[(size_t)i * n + j] = {(float)(1.0 * v1[i] * v1[j] + 0.98 * v2[i] * v2[j] + 0.01 * (i == j)), 0.0f};
    Eig eig(ysp_eig_new(n));
    ysp_complex_t h[n];
    ASSERT_EQ(ysp_eig_process_hmaxfv(eig.get(), S.data(), h), 0);
    for (int i = 0; i < n; ++i) {
        // The three components of v1 are equal, so the normalised answer is 1/sqrt(3) in each
        // place.
        EXPECT_NEAR(h[i].a, 1 / s3, 1e-5) << i;
        EXPECT_EQ(h[i].b, 0.0f);
    }
    // The first entry is the identity, and the others stretch the axes unevenly, so the top vector
    // of M is no longer v1.
    const double diagonals[][n] = {{1, 1, 1}, {1, 1.1, 0.9}, {2, 1, 0.5}, {0.3, 3, 1}};
    for (const auto &d : diagonals) {
        Matrix Rn((size_t)n * n, {0.0f, 0.0f}), Rs((size_t)n * n), M((size_t)n * n);
        for (int i = 0; i < n; ++i) {
            // M then has the elements sqrt(d[j] / d[i]) * S(i,j), which is similar to S. For d =
            // (2, 1, 0.5) its top vector is proportional to (0.707, 1, 1.414).
            Rn[(size_t)i * n + i] = {(float)d[i], 0.0f};
            for (int j = 0; j < n; ++j)
                Rs[(size_t)i * n + j] = {(float)(std::sqrt(d[i] * d[j]) * S[(size_t)i * n + j].a), 0.0f};
        }
        std::vector<double> work((size_t)n * 4 * n);
        ASSERT_EQ(ysp_complex_guass_elimination_p2(Rn.data(), Rs.data(), work.data(), n, M.data()), 0);
        const std::vector<cd> want = zgeev_top(M, n);
        ysp_complex_t g[n];
        ASSERT_EQ(ysp_eig_process_gmaxfv(eig.get(), M.data(), Rn.data(), Rs.data(), g), 0);
        for (int i = 0; i < n; ++i)
            EXPECT_LE(std::abs(val(g[i]) - want[i]), 2e-5) << d[0] << " " << d[1] << " " << i;
    }
}

/* A start from a guess ends on the same top vector, whatever the guess:
 * the top vector itself, a nearby one, the second vector (where the
 * iteration would settle on the wrong pair), zero or not a number. */
TEST(Eig, GuessedStartGivesTheSameTopVector)
{
    std::mt19937 rng(41);
    std::normal_distribution<float> g;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    for (int n : {2, 4, 8}) {
        Eig eig(ysp_eig_new(n));
        for (int trial = 0; trial < 4; ++trial) {
            // At least two outer products are summed, so the second eigenvalue is not zero and its
            // vector is a meaningful wrong guess.
            const Matrix A = covariance(n, trial + 2, trial == 3 ? 0.5 : 0.0, rng);
            const Hermitian ref = zheev(A, n);
            const std::vector<cd> want = zgeev_top(A, n);
            std::vector<std::vector<ysp_complex_t>> guesses;
            std::vector<ysp_complex_t> top(n), near(n), second(n);
            for (int i = 0; i < n; ++i) {
                top[i] = {(float)want[i].real(), (float)want[i].imag()};
                near[i] = {top[i].a + 0.2f * g(rng), top[i].b + 0.2f * g(rng)};
                // The columns of ref.z follow ascending eigenvalues, so column n - 2 belongs to
                // the second largest.
                const cd s = ref.z[(size_t)(n - 2) * n + i];
                second[i] = {(float)s.real(), (float)s.imag()};
            }
            // The zero vector has no direction and the NaN vector spoils any arithmetic done with
            // it, so neither can be used as a start; the call must still succeed and return the
            // top vector.
            guesses = {top, near, second, std::vector<ysp_complex_t>(n, {0.0f, 0.0f}),
                       std::vector<ysp_complex_t>(n, {nan, 0.0f})};
            for (size_t q = 0; q < guesses.size(); ++q) {
                // Filled anew for each guess, so a result left over from the previous one cannot
                // pass.
                std::vector<ysp_complex_t> out(n, {9.0f, 9.0f});
                ASSERT_EQ(ysp_eig_process_hmaxfv_near(eig.get(), A.data(), guesses[q].data(), out.data()), 0);
                const std::vector<cd> v = widen(out.data(), n);
                expect_normalised(v, "hmaxfv_near");
                for (int i = 0; i < n; ++i)
                    EXPECT_LE(std::abs(v[i] - want[i]), 2e-5) << n << " " << trial << " guess " << q << " " << i;
            }
        }
    }
}

TEST(Eig, HermitianPathRefusesNonFiniteUpperTriangle)
{
    const int n = 3;
    std::mt19937 rng(29);
    Eig eig(ysp_eig_new(n));
    Matrix A = random_matrix(n, rng, true);
    // For n = 3 this is element (0,1), above the diagonal, in a part the solver reads.
    A[1].b = std::numeric_limits<float>::quiet_NaN();
    ysp_complex_t v[n] = {{5.0f, 5.0f}, {5.0f, 5.0f}, {5.0f, 5.0f}};
    EXPECT_EQ(ysp_eig_process_hmaxfv(eig.get(), A.data(), v), -4);
    // A refusal must not write to the output, not even part of it.
    for (const ysp_complex_t &x : v)
        EXPECT_EQ(x.a, 5.0f);
    /* Below the diagonal nothing is read. */
    A = random_matrix(n, rng, true);
    // Element (1,0) lies below the diagonal, so an infinity there must not cause a refusal.
    A[3].a = std::numeric_limits<float>::infinity();
    EXPECT_EQ(ysp_eig_process_hmaxfv(eig.get(), A.data(), v), 0);
}

// Checks that this entry point returns each vector as a row of V, sorted by falling eigenvalue,
// whereas the column test further down reads vectors from columns.
TEST(Eig, SortedPairsOfRandomHermitianMatrices)
{
    std::mt19937 rng(11);
    for (int n = 1; n <= 8; ++n) {
        Eig eig(ysp_eig_new(n));
        ASSERT_NE(eig, nullptr);
        const Matrix A = random_matrix(n, rng, true);
        Matrix V((size_t)n * n);
        std::vector<float> lambda(n);
        ASSERT_EQ(ysp_eig_process_fv2(eig.get(), A.data(), V.data(), lambda.data()), 0);
        const Hermitian h = zheev(A, n);
        for (int r = 0; r < n; ++r) {
            if (r > 0) {
                EXPECT_GE(lambda[r - 1], lambda[r]);
            }
            // The reference is ascending and lambda descending, so r is matched with n - 1 - r.
            EXPECT_NEAR(lambda[r], h.w[n - 1 - r], 1e-5 * frobenius(A)) << n << " " << r;
            const std::vector<cd> row = widen(&V[(size_t)r * n], n);
            expect_normalised(row, "fv2 row");
            EXPECT_LE(residual(A, n, row, lambda[r]), 1e-5 * frobenius(A)) << n << " " << r;
        }
    }
}

/* The Hermitian solver's pairs: the eigenvalues of zheev largest first, and
 * rows that are orthonormal, also within the repeated zero eigenvalue of a
 * rank-one d^H d (where the general solver's vectors may be nearly
 * dependent). Only the upper triangle is read; a non-finite value there is
 * refused with V untouched. */
TEST(Eig, HermitianPairsAreOrthonormal)
{
    std::mt19937 rng(12);
    std::normal_distribution<float> g;
    for (int n = 1; n <= 8; ++n)
        for (bool rank_one : {false, true}) {
            SCOPED_TRACE("n " + std::to_string(n) + (rank_one ? ", rank one" : ""));
            Eig eig(ysp_eig_new(n));
            ASSERT_NE(eig, nullptr);
            Matrix A = random_matrix(n, rng, true);
            if (rank_one) {
                std::vector<cd> d(n);
                for (cd &x : d)
                    x = {g(rng), g(rng)};
                for (int i = 0; i < n; ++i)
                    for (int j = 0; j < n; ++j) {
                        // A product of this form has the eigenvalue |d|^2 once and zero n - 1
                        // times. The vectors of the zero eigenvalue are not unique, so the test
                        // asks for orthonormal rows and small residuals, not for particular
                        // vectors.
                        const cd v = std::conj(d[i]) * d[j];
                        A[(size_t)i * n + j] = {(float)v.real(), i == j ? 0.0f : (float)v.imag()};
                    }
            }
            // Taken before the garbage goes in, although zheev itself is asked for the upper
            // triangle only.
            const Hermitian h = zheev(A, n);
            for (int i = 1; i < n; ++i) // garbage below the diagonal
                A[(size_t)i * n] = {1e3f, -7.0f};
            Matrix V((size_t)n * n);
            std::vector<float> lambda(n);
            ASSERT_EQ(ysp_eig_process_hfv(eig.get(), A.data(), V.data(), lambda.data()), 0);
            const double scale = frobenius(A);
            for (int r = 0; r < n; ++r) {
                EXPECT_NEAR(lambda[r], h.w[n - 1 - r], 1e-5 * scale) << r;
                // Goes through each pair of rows: a row with itself must give 1, and two different
                // rows 0.
                for (int q = 0; q < n; ++q) {
                    cd dot = 0.0;
                    for (int i = 0; i < n; ++i)
                        dot += std::conj(val(V[(size_t)q * n + i])) * val(V[(size_t)r * n + i]);
                    EXPECT_NEAR(std::abs(dot), q == r ? 1.0 : 0.0, 1e-6) << r << " " << q;
                }
                /* A v = lambda v with the matrix as zheev saw it. */
                double res = 0.0;
                for (int i = 0; i < n; ++i) {
                    cd y = -(double)lambda[r] * val(V[(size_t)r * n + i]);
                    for (int j = 0; j < n; ++j) {
                        // The lower triangle of A now holds garbage in its first column, so those
                        // elements are rebuilt as conjugates of the upper ones.
                        const cd aij = j >= i ? at(A, n, i, j) : std::conj(at(A, n, j, i));
                        y += (i == j ? cd(aij.real(), 0.0) : aij) * val(V[(size_t)r * n + j]);
                    }
                    res += std::norm(y);
                }
                EXPECT_LE(std::sqrt(res), 1e-5 * scale) << r;
            }
        }
    Eig eig(ysp_eig_new(3));
    Matrix A(9, {1.0f, 0.0f}), V(9, {5.0f, 5.0f});
    float lambda[3] = {5, 5, 5};
    // Element (1,2) of the 3 x 3 matrix, above the diagonal.
    A[5].b = std::numeric_limits<float>::quiet_NaN();
    EXPECT_NE(ysp_eig_process_hfv(eig.get(), A.data(), V.data(), lambda), 0);
    for (const ysp_complex_t &v : V)
        EXPECT_EQ(v.a, 5.0f);
    EXPECT_EQ(lambda[0], 5.0f);
}

/* LAPACK keeps a diagonal's order in w, so the rows show the sort: equal
 * values are never exchanged. */
TEST(Eig, SortedPairsOfDiagonalMatrices)
{
    // For d = (1, 3, 2) the sorted values are 3, 2, 1, so the rows are the unit vectors e1, e2 and
    // e0. For d = (2, 1, 2) the tied values keep their order: e0, then e2, then e1.
    struct Case {
        float d[3];
        float lambda[3];
        int unit[3]; /* row r is e(unit[r]) */
    } cases[] = {
        {{1, 3, 2}, {3, 2, 1}, {1, 2, 0}},
        {{2, 2, 1}, {2, 2, 1}, {0, 1, 2}},
        {{1, 2, 2}, {2, 2, 1}, {1, 2, 0}},
        {{2, 1, 2}, {2, 2, 1}, {0, 2, 1}},
    };
    Eig eig(ysp_eig_new(3));
    for (const Case &c : cases) {
        Matrix A(9, {0.0f, 0.0f});
        // A step of 4 walks the diagonal of a 3 x 3 matrix: 0, 4, 8.
        for (int i = 0; i < 3; ++i)
            A[i * 4] = {c.d[i], 0.0f};
        Matrix V(9, {9.0f, 9.0f});
        std::vector<float> lambda(3);
        ASSERT_EQ(ysp_eig_process_fv2(eig.get(), A.data(), V.data(), lambda.data()), 0);
        // The expected rows assume that the solver leaves the diagonal in its original order. If
        // that fails, the checks below say nothing about the sort, so the test stops here.
        for (int j = 0; j < 3; ++j)
            ASSERT_EQ(eig->w[j].a, c.d[j]) << "solver order changed";
        EXPECT_EQ(lambda, std::vector<float>(c.lambda, c.lambda + 3)) << c.d[0] << c.d[1] << c.d[2];
        for (int r = 0; r < 3; ++r)
            for (int i = 0; i < 3; ++i) {
                EXPECT_EQ(V[r * 3 + i].a, i == c.unit[r] ? 1.0f : 0.0f) << c.d[0] << c.d[1] << c.d[2] << " " << r;
                EXPECT_EQ(V[r * 3 + i].b, 0.0f);
            }
    }
}

// A 1 x 1 matrix has the vector 1 whatever its value. The value here is deliberately not real: the
// reported lambda is its real part, 2.5.
TEST(Eig, OrderOne)
{
    Eig eig(ysp_eig_new(1));
    const ysp_complex_t A[1] = {{2.5f, -0.75f}};
    ysp_complex_t v[1], V[1], M[1];
    float lambda[1];
    ASSERT_EQ(ysp_eig_process_maxfv(eig.get(), A, v), 0);
    ASSERT_EQ(ysp_eig_process_fv2(eig.get(), A, V, lambda), 0);
    ASSERT_EQ(ysp_eig_process2_matlab(eig.get(), A, M), 0);
    for (const ysp_complex_t &x : {v[0], V[0], M[0]}) {
        EXPECT_EQ(x.a, 1.0f);
        EXPECT_EQ(x.b, 0.0f);
    }
    EXPECT_EQ(lambda[0], 2.5f);
}

/* U diag(2, 2, 1, 0.5) U^H: the two top eigenvalues differ in double only by
 * rounding and are equal in single precision. */
TEST(Eig, TiedLargestValuesGoToTheLowestIndex)
{
    const int n = 4;
    std::mt19937 rng(3);
    Eig eig(ysp_eig_new(n));
    int checked = 0;
    for (int trial = 0; trial < 20; ++trial) {
        /* A random unitary from the eigenvectors of a random Hermitian matrix. */
        const Hermitian basis = zheev(random_matrix(n, rng, true), n);
        const double d[n] = {2.0, 2.0, 1.0, 0.5};
        Matrix A((size_t)n * n);
        for (int i = 0; i < n; ++i)
            for (int j = 0; j < n; ++j) {
                cd s = 0.0;
                // Element (i,j) of U diag(d) U^H, where U(i,q) is found at i + q * n.
                for (int q = 0; q < n; ++q)
                    s += basis.z[i + (size_t)q * n] * d[q] * std::conj(basis.z[j + (size_t)q * n]);
                A[(size_t)i * n + j] = {(float)s.real(), (float)s.imag()};
            }
        ysp_complex_t v[n];
        ASSERT_EQ(ysp_eig_process_maxfv(eig.get(), A.data(), v), 0);
        std::vector<int> top;
        // The tie is judged after rounding to float, the precision in which the two top values can
        // be equal.
        float best = -std::numeric_limits<float>::infinity();
        for (int j = 0; j < n; ++j)
            best = std::max(best, (float)eig->w[j].a);
        for (int j = 0; j < n; ++j)
            if ((float)eig->w[j].a == best)
                top.push_back(j);
        if (top.size() < 2)
            continue; /* rounding split the pair this time */
        ++checked;
        for (int i = 0; i < n; ++i) {
            // The vectors left in the solver object are double and stored by columns. The output
            // must be exactly the column of the lowest tied index, rounded to float.
            const ysp_eig_complex_t e = eig->vr[i + (size_t)top[0] * n];
            EXPECT_EQ(v[i].a, (float)e.a) << trial;
            EXPECT_EQ(v[i].b, (float)e.b) << trial;
        }
    }
    // If none of the 20 trials produced a tie, the test would have proved nothing, so that counts
    // as a failure.
    EXPECT_GT(checked, 0);
}

TEST(Eig, ColumnsOfNonHermitianMatricesMatchNumpy)
{
    std::mt19937 rng(19);
    const int top = 6;
    // Indexed by order, so entry 0 stays empty, whereas scales starts with order 1 at index 0.
    std::vector<std::vector<cd>> values(top + 1);
    std::vector<double> re, im, scales;
    for (int n = 1; n <= top; ++n) {
        Eig eig(ysp_eig_new(n));
        const Matrix A = random_matrix(n, rng, false);
        Matrix V((size_t)n * n);
        ASSERT_EQ(ysp_eig_process2_matlab(eig.get(), A.data(), V.data()), 0);
        const double scale = frobenius(A);
        for (int j = 0; j < n; ++j) {
            values[n].push_back(cd(eig->w[j].a, eig->w[j].b));
            std::vector<cd> col(n);
            // V is stored by rows, so column j is gathered with a stride of n.
            for (int i = 0; i < n; ++i)
                col[i] = val(V[(size_t)i * n + j]);
            expect_normalised(col, "column");
            EXPECT_LE(residual(A, n, col, values[n][j]), 1e-5 * scale) << n << " " << j;
        }
        // The matrices are joined end to end, row after row, which is the layout that reshape(n,
        // n) expects in the script.
        for (const auto &v : A) {
            re.push_back(v.a);
            im.push_back(v.b);
        }
        scales.push_back(scale);
    }
    /* Every order's eigenvalues in one call: real parts, then imaginary parts. */
    const std::vector<double> ref = py_oracle("z = a[0] + 1j * a[1]\n"
                                              "parts, at = [], 0\n"
                                              "for n in range(1, int(a[2][0]) + 1):\n"
                                              "    e = np.linalg.eigvals(z[at:at + n * n].reshape(n, n))\n"
                                              "    parts += [e.real, e.imag]\n"
                                              "    at += n * n\n"
                                              "out = np.concatenate(parts)\n",
                                              {re, im, {(double)top}});
    // Each order n contributes n real and n imaginary parts: 2 + 4 + ... + 12 = 42 = 6 * 7.
    ASSERT_EQ(ref.size(), (size_t)top * (top + 1));
    size_t at = 0;
    // The offset advances by 2n before n is incremented, so the order matters. The block for n = 3
    // starts at 2 + 4 = 6.
    for (int n = 1; n <= top; at += 2 * (size_t)n, ++n) {
        std::vector<bool> used(n, false);
        const std::vector<cd> &w = values[n];
        for (int q = 0; q < n; ++q) {
            const cd r(ref[at + q], ref[at + n + q]);
            // The two libraries need not list eigenvalues in the same order, so each reference
            // value takes the nearest one not yet used. The used flags keep one value from
            // standing in for two.
            int best = -1;
            for (int j = 0; j < n; ++j)
                if (!used[j] && (best < 0 || std::abs(w[j] - r) < std::abs(w[best] - r)))
                    best = j;
            used[best] = true;
            // The bound is far tighter than in the vector checks because the eigenvalues are read
            // from the solver object in double, before any rounding to float.
            EXPECT_LE(std::abs(w[best] - r), 1e-9 * scales[n - 1]) << n << " " << q;
        }
    }
}

TEST(Eig, NonFiniteInputIsRefusedAndOutputsStayUntouched)
{
    const int n = 3;
    std::mt19937 rng(5);
    Eig eig(ysp_eig_new(n));
    const float bad[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                         -std::numeric_limits<float>::infinity()};
    for (float b : bad) {
        for (int part = 0; part < 2; ++part) {
            Matrix A = random_matrix(n, rng, true);
            (part ? A[5].b : A[4].a) = b;
            Matrix V((size_t)n * n), V0;
            std::vector<float> lambda(n), lambda0;
            // A byte pattern compared with memcmp reveals any write, even one that a comparison of
            // float values might miss.
            std::memset(V.data(), 0x5a, V.size() * sizeof(ysp_complex_t));
            std::memset(lambda.data(), 0x5a, lambda.size() * sizeof(float));
            V0 = V;
            lambda0 = lambda;
            EXPECT_EQ(ysp_eig_process_maxfv(eig.get(), A.data(), V.data()), -4);
            EXPECT_EQ(ysp_eig_process_fv2(eig.get(), A.data(), V.data(), lambda.data()), -4);
            EXPECT_EQ(ysp_eig_process2_matlab(eig.get(), A.data(), V.data()), -4);
            EXPECT_EQ(std::memcmp(V.data(), V0.data(), V.size() * sizeof(ysp_complex_t)), 0);
            EXPECT_EQ(std::memcmp(lambda.data(), lambda0.data(), lambda.size() * sizeof(float)), 0);
        }
    }
    /* Still usable. */
    const Matrix A = random_matrix(n, rng, true);
    ysp_complex_t v[n];
    EXPECT_EQ(ysp_eig_process_maxfv(eig.get(), A.data(), v), 0);
}

/* LAPACK would stop the whole process on an empty order. */
TEST(Eig, NewRefusesOrdersBelowOne)
{
    EXPECT_EQ(ysp_eig_new(0), nullptr);
    EXPECT_EQ(ysp_eig_new(-1), nullptr);
    Eig eig(ysp_eig_new(2));
    EXPECT_NE(eig, nullptr);
    // Only right eigenvectors are requested, as the tests that read vr depend on.
    EXPECT_EQ(eig->jobvl, 'N');
    EXPECT_EQ(eig->jobvr, 'V');
    EXPECT_GE(eig->lwork, 2);
}

/* Beyond 512 the sort's index table must still hold every entry. */
TEST(Eig, SortsOrdersAboveFiveHundredTwelve)
{
    const int n = 600;
    Eig eig(ysp_eig_new(n));
    ASSERT_NE(eig, nullptr);
    Matrix A((size_t)n * n, {0.0f, 0.0f});
    for (int i = 0; i < n; ++i)
        A[(size_t)i * n + i] = {(float)((i * 7) % n), 0.0f};
    Matrix V((size_t)n * n);
    std::vector<float> lambda(n);
    ASSERT_EQ(ysp_eig_process_fv2(eig.get(), A.data(), V.data(), lambda.data()), 0);
    for (int r = 0; r < n; ++r) {
        ASSERT_EQ(lambda[r], (float)(n - 1 - r)) << r;
        // Finds the position of the 1 in row r; if there is none, the result is n and the next
        // check stops the test.
        const int i = (int)(std::find_if(V.begin() + (size_t)r * n, V.begin() + (size_t)(r + 1) * n,
                                         [](const ysp_complex_t &x) { return x.a == 1.0f; }) -
                            (V.begin() + (size_t)r * n));
        ASSERT_LT(i, n) << r;
        // The values are distinct, so this ties each row to exactly one diagonal entry and catches
        // an index that was cut off or swapped even when lambda itself is sorted correctly.
        EXPECT_EQ((i * 7) % n, n - 1 - r) << r;
    }
}

} // namespace

} // namespace eig_test
