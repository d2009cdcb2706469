/*
 * Copies float input into a double-precision work array, reduces it there and rounds to float only
 * as results are written. The inverse and the elimination solves share one path: [a | rhs] is
 * reduced to a diagonal, then each right-hand row is divided by its pivot. The Cholesky solves
 * test that a is Hermitian, factor it into work and substitute twice, and turn to elimination when
 * the test or a pivot fails.
 */
#include "ysp/core/complex_solver.h"

#include <algorithm>
#include <cmath>

namespace {

/* One row-major matrix of complex doubles inside the caller's work array. */
struct Work {
    double *w;
    int cols;

    double *at(int r, int c) const { return w + 2 * ((long)r * cols + c); }
};

double mag2(const double *z)
{
    return z[0] * z[0] + z[1] * z[1];
}

/* z / d as z * conj(d) / |d|^2, rounded to float. */
ysp_complex_t divide(const double *z, const double *d)
{
    const double m = mag2(d);
    const double re = z[0] * d[0] + z[1] * d[1];
    const double im = z[1] * d[0] - z[0] * d[1];
    return {(float)(re / m), (float)(im / m)};
}

/* Loads [a | rhs] and reduces the left block to a diagonal. The pivot rows are
 * never scaled: the division by the diagonal is left to the output step, once
 * per output element. rhs(r, j, z) writes element j of right-hand row r. */
template <typename Rhs> int reduce(const ysp_complex_t *a, Work W, int n, Rhs rhs)
{
    for (int r = 0; r < n; ++r) {
        for (int c = 0; c < n; ++c) {
            double *z = W.at(r, c);
            z[0] = a[r * n + c].a;
            z[1] = a[r * n + c].b;
        }
        for (int j = 0; j < W.cols - n; ++j)
            rhs(r, j, W.at(r, n + j));
    }
    for (int l = 0; l < n; ++l) {
        int c = l;
        double best = mag2(W.at(l, l));
        for (int r = l + 1; r < n; ++r) {
            const double m = mag2(W.at(r, l));
            if (m > best) {
                best = m;
                c = r;
            }
        }
        if (best == 0)
            return -1;
        // Columns left of l are finished in both rows, so the swap starts at l; W.at(l, W.cols) is
        // one past row l's end.
        if (c != l)
            std::swap_ranges(W.at(l, l), W.at(l, W.cols), W.at(c, l));
        const double pr = W.at(l, l)[0], pi = W.at(l, l)[1];
        const double inv = 1.0 / (pr * pr + pi * pi);
        // Rows above the pivot are cleared too, so no back substitution follows. For real rows (2,
        // 1) and (4, 3), step 0 swaps them and leaves (0, -0.5) below; step 1 subtracts -6 times
        // that from (4, 3), giving diagonal 4 and -0.5.
        for (int m = 0; m < n; ++m) {
            if (m == l)
                continue;
            const double *q = W.at(m, l);
            // The factor is q * conj(pivot) / |pivot|^2, taken before the inner loop because its
            // first step overwrites q.
            const double fr = (q[0] * pr + q[1] * pi) * inv;
            const double fi = (q[1] * pr - q[0] * pi) * inv;
            double *dst = W.at(m, l);
            const double *src = W.at(l, l);
            for (int j = l; j < W.cols; ++j, dst += 2, src += 2) {
                const double sr = src[0], si = src[1];
                dst[0] -= fr * sr - fi * si;
                dst[1] -= fr * si + fi * sr;
            }
        }
    }
    return 0;
}

/* Every output row k is the right block of row k over its diagonal. */
int write_full(Work W, int n, ysp_complex_t *out)
{
    const int m = W.cols - n;
    for (int k = 0; k < n; ++k)
        for (int j = 0; j < m; ++j)
            out[k * m + j] = divide(W.at(k, n + j), W.at(k, k));
    return 0;
}

} // namespace

int ysp_complex_invx4(const ysp_complex_t *a, double *work, int n, ysp_complex_t *out, int flag)
{
    if (n < 1)
        return 0;
    Work W{work, 2 * n};
    auto identity = [](int r, int j, double *z) {
        z[0] = r == j ? 1.0 : 0.0;
        z[1] = 0.0;
    };
    if (reduce(a, W, n, identity) != 0)
        return -1;
    if (!flag)
        return write_full(W, n, out);
    // The lower triangle is filled by conjugation, so the result is an inverse only if a is
    // Hermitian.
    for (int k = 0; k < n; ++k) {
        for (int j = k; j < n; ++j) {
            const ysp_complex_t v = divide(W.at(k, n + j), W.at(k, k));
            out[k * n + j] = v;
            // Tested after the store but before the mirror: the overflowing element is in out at
            // (k, j), not yet at (j, k).
            if (std::isinf(v.a) || std::isinf(v.b))
                return -1;
            if (j > k)
                out[j * n + k] = {v.a, -v.b};
        }
    }
    return 0;
}

int ysp_complex_guass_elimination_p1(const ysp_complex_t *a, const ysp_complex_t *b, double *work, int n,
                                     ysp_complex_t *x)
{
    if (n < 1)
        return 0;
    Work W{work, n + 1};
    auto column = [b](int r, int, double *z) {
        z[0] = b[r].a;
        z[1] = b[r].b;
    };
    if (reduce(a, W, n, column) != 0)
        return -1;
    return write_full(W, n, x);
}

namespace {

// Comparison is exact: a one-ulp difference between the triangles gives false, as does a NaN off
// the diagonal. Zeros of either sign match.
bool hermitian(const ysp_complex_t *a, int n)
{
    for (int i = 0; i < n; ++i) {
        if (a[i * n + i].b != 0.0f)
            return false;
        for (int j = i + 1; j < n; ++j)
            if (a[j * n + i].a != a[i * n + j].a || a[j * n + i].b != -a[i * n + j].b)
                return false;
    }
    return true;
}

/* a = L L^H from a's lower triangle into L (n x n complex doubles, lower
 * part, real diagonal); false at a pivot that is not positive and finite. */
bool cholesky(const ysp_complex_t *a, int n, double *L)
{
    for (int j = 0; j < n; ++j) {
        const double *lj = L + 2 * (size_t)j * n;
        // Earlier columns have already filled row j left of the diagonal. For a = (4, 2; 2, 5):
        // L00 = 2, L10 = 2 / 2 = 1, d = 5 - 1 = 4, L11 = 2.
        double d = a[j * n + j].a;
        for (int k = 0; k < j; ++k)
            d -= lj[2 * k] * lj[2 * k] + lj[2 * k + 1] * lj[2 * k + 1];
        // Written as !(d > 0.0) so that a NaN is rejected along with zero and negative values.
        if (!(d > 0.0) || !std::isfinite(d))
            return false;
        const double ljj = std::sqrt(d), inv = 1.0 / ljj;
        L[2 * ((size_t)j * n + j)] = ljj;
        L[2 * ((size_t)j * n + j) + 1] = 0.0;
        for (int i = j + 1; i < n; ++i) {
            double *li = L + 2 * (size_t)i * n;
            double sr = a[i * n + j].a, si = a[i * n + j].b;
            for (int k = 0; k < j; ++k) { /* L_ik conj(L_jk) */
                sr -= li[2 * k] * lj[2 * k] + li[2 * k + 1] * lj[2 * k + 1];
                si -= li[2 * k + 1] * lj[2 * k] - li[2 * k] * lj[2 * k + 1];
            }
            li[2 * j] = sr * inv;
            li[2 * j + 1] = si * inv;
        }
    }
    return true;
}

} // namespace

namespace {

/* x = a^-1 b for the m columns of b (n x m) from the factor L; y: n complex
 * doubles. */
void cholesky_solve(const double *L, const ysp_complex_t *b, int n, int m, double *y, ysp_complex_t *x)
{
    for (int c = 0; c < m; ++c) {
        // Row i needs only y[0..i-1], and the diagonal is real, so a plain division ends it. With
        // L = (2, 0; 1, 2) and b = (8, 8), y = (4, (8 - 4) / 2) = (4, 2).
        for (int i = 0; i < n; ++i) { /* L y = b */
            const double *li = L + 2 * (size_t)i * n;
            double sr = b[i * m + c].a, si = b[i * m + c].b;
            for (int k = 0; k < i; ++k) {
                sr -= li[2 * k] * y[2 * k] - li[2 * k + 1] * y[2 * k + 1];
                si -= li[2 * k] * y[2 * k + 1] + li[2 * k + 1] * y[2 * k];
            }
            y[2 * i] = sr / li[2 * i];
            y[2 * i + 1] = si / li[2 * i];
        }
        // Going from the last row up lets x overwrite y, since row i uses only later entries,
        // already solved. From y = (4, 2): x1 = 2 / 2 = 1, x0 = (4 - 1) / 2 = 1.5.
        for (int i = n - 1; i >= 0; --i) { /* L^H x = y, x kept in y */
            double sr = y[2 * i], si = y[2 * i + 1];
            for (int k = i + 1; k < n; ++k) { /* conj(L_ki) x_k */
                const double *lk = L + 2 * (size_t)k * n;
                sr -= lk[2 * i] * y[2 * k] + lk[2 * i + 1] * y[2 * k + 1];
                si -= lk[2 * i] * y[2 * k + 1] - lk[2 * i + 1] * y[2 * k];
            }
            const double d = L[2 * ((size_t)i * n + i)];
            y[2 * i] = sr / d;
            y[2 * i + 1] = si / d;
        }
        for (int i = 0; i < n; ++i)
            x[i * m + c] = {(float)y[2 * i], (float)y[2 * i + 1]};
    }
}

} // namespace

int ysp_complex_cholesky_p1(const ysp_complex_t *a, const ysp_complex_t *b, double *work, int n,
                            ysp_complex_t *x)
{
    if (n < 1)
        return 0;
    double *L = work;
    // A failed factorisation may leave part of L in work; elimination reloads work from a and b,
    // so none of it is used.
    if (!hermitian(a, n) || !cholesky(a, n, L))
        return ysp_complex_guass_elimination_p1(a, b, work, n, x);
    // L takes 2n^2 doubles and y the next 2n, exactly filling n rows of n + 1 complex doubles; for
    // n = 3, 18 + 6 = 24.
    cholesky_solve(L, b, n, 1, work + 2 * (size_t)n * n, x);
    return 0;
}

int ysp_complex_cholesky_p2(const ysp_complex_t *a, const ysp_complex_t *b, double *work, int n,
                            ysp_complex_t *x)
{
    if (n < 1)
        return 0;
    double *L = work;
    if (!hermitian(a, n) || !cholesky(a, n, L))
        return ysp_complex_guass_elimination_p2(a, b, work, n, x);
    cholesky_solve(L, b, n, n, work + 2 * (size_t)n * n, x);
    return 0;
}

int ysp_complex_guass_elimination_p2(const ysp_complex_t *a, const ysp_complex_t *b, double *work, int n,
                                     ysp_complex_t *x)
{
    if (n < 1)
        return 0;
    Work W{work, 2 * n};
    auto matrix = [b, n](int r, int j, double *z) {
        z[0] = b[r * n + j].a;
        z[1] = b[r * n + j].b;
    };
    if (reduce(a, W, n, matrix) != 0)
        return -1;
    return write_full(W, n, x);
}

ysp_complex_t ysp_complex_sqrf(float a, float b)
{
    if (b == 0) {
        if (a >= 0)
            return {std::sqrt(a), 0.0f};
        return {0.0f, std::sqrt(-a)};
    }
    const float s = b * b + a * a; /* single precision, as the callers' data */
    const double r = std::sqrt((double)s);
    // The clamp is needed because s is rounded to single precision: r can land just below |a|, and
    // the root of a negative value is NaN. For a = 3, b = 4: r = 5, re = sqrt(4) = 2, im = sqrt(1)
    // = 1.
    const double re = std::sqrt(std::max(0.0, (r + a) / 2));
    double im = std::sqrt(std::max(0.0, (r - a) / 2));
    if (b < 0)
        im = -im;
    return {(float)re, (float)im};
}
