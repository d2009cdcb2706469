#include "ysp/bfio/eig.h"

#include <limits.h>
#include <math.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include "ysp/core/alloc.h"
#include "ysp/core/debug.h"

/* gfortran passes the length of each character argument after the others;
 * leaving them out is undefined. */
extern "C" void zgeev_(const char *jobvl, const char *jobvr, const int *n, ysp_eig_complex_t *a,
                       const int *lda, ysp_eig_complex_t *w, ysp_eig_complex_t *vl, const int *ldvl,
                       ysp_eig_complex_t *vr, const int *ldvr, ysp_eig_complex_t *work, const int *lwork,
                       double *rwork, int *info, size_t jobvl_len, size_t jobvr_len);

extern "C" void zheevr_(const char *jobz, const char *range, const char *uplo, const int *n,
                        ysp_eig_complex_t *a, const int *lda, const double *vl, const double *vu,
                        const int *il, const int *iu, const double *abstol, int *m, double *w,
                        ysp_eig_complex_t *z, const int *ldz, int *isuppz, ysp_eig_complex_t *work,
                        const int *lwork, double *rwork, const int *lrwork, int *iwork, const int *liwork,
                        int *info, size_t jobz_len, size_t range_len, size_t uplo_len);

namespace {

/* The status LAPACK gives a bad matrix argument; its balancing step would
 * otherwise stop the process on a NaN or an infinity. */
constexpr int kNonFiniteInput = -4;

int call_zgeev(ysp_eig_t *e, ysp_eig_complex_t *work, const int *lwork)
{
    int info = 0;
    zgeev_(&e->jobvl, &e->jobvr, &e->n, e->a, &e->lda, e->w, nullptr, &e->ldvl, e->vr, &e->ldvr, work, lwork,
           e->rwork, &info, 1, 1);
    return info;
}

/* The steps every process call shares: A widened into a (storage column
 * after column, the matrix itself unchanged), then the solve. */
int decompose(ysp_eig_t *e, const ysp_complex_t *A)
{
    const int n = e->n;
    const size_t nn = (size_t)n * n;
    for (size_t p = 0; p < nn; ++p) {
        if (!isfinite(A[p].a) || !isfinite(A[p].b))
            return kNonFiniteInput;
    }
    for (int i = 0; i < n; ++i) {
        for (int j = 0; j < n; ++j) {
            const ysp_complex_t v = A[(size_t)i * n + j];
            e->a[i + (size_t)j * n] = {(double)v.a, (double)v.b};
        }
    }
    return call_zgeev(e, e->work, &e->lwork);
}

/* Eigen-pairs il ... iu in ascending order (1-based); the eigenvalues land
 * in rwork, the vectors in the columns of vr. The workspace sizes do not
 * depend on how many pairs are asked for, only isuppz's (2 per pair). */
int call_zheevr(ysp_eig_t *e, ysp_eig_complex_t *work, const int *lwork, double *rwork, const int *lrwork,
                int *iwork, const int *liwork, int *isuppz, int il, int iu)
{
    const double none = 0.0, abstol = 0.0;
    int m = 0, info = 0;
    zheevr_("V", "I", "U", &e->n, e->a, &e->lda, &none, &none, &il, &iu, &abstol, &m, e->rwork, e->vr,
            &e->ldvr, isuppz, work, lwork, rwork, lrwork, iwork, liwork, &info, 1, 1, 1);
    return info;
}

/* The top pair only. */
int hermitian_top(ysp_eig_t *e)
{
    return call_zheevr(e, e->hwork, &e->hlwork, e->hrwork, &e->hlrwork, e->hiwork, &e->hliwork,
                       e->hiwork + e->hliwork, e->n, e->n);
}

/* Plain double complex arithmetic: std::complex's product goes through a
 * library call for its NaN rules. */
using zc = ysp_eig_complex_t;
inline zc zmul(zc x, zc y)
{
    return {x.a * y.a - x.b * y.b, x.a * y.b + x.b * y.a};
}
inline zc zsub(zc x, zc y)
{
    return {x.a - y.a, x.b - y.b};
}
inline double znorm(zc x)
{
    return x.a * x.a + x.b * x.b;
}

double vnorm(const zc *x, int n)
{
    double s = 0.0;
    for (int i = 0; i < n; ++i)
        s += znorm(x[i]);
    return sqrt(s);
}

bool unit(zc *x, int n)
{
    const double m = vnorm(x, n);
    if (!(m > 0.0) || !isfinite(m))
        return false;
    const double f = 1.0 / m;
    for (int i = 0; i < n; ++i)
        x[i] = {x[i].a * f, x[i].b * f};
    return true;
}

void matvec(const zc *H, const zc *x, int n, zc *y)
{
    for (int i = 0; i < n; ++i) {
        zc s = {0.0, 0.0};
        for (int j = 0; j < n; ++j) {
            const zc p = zmul(H[(size_t)i * n + j], x[j]);
            s = {s.a + p.a, s.b + p.b};
        }
        y[i] = s;
    }
}

/* mu = x^H M x for a unit x, y = M x; returns the residual |M x - mu x|. */
double rayleigh(const zc *M, const zc *x, int n, zc *y, zc *mu)
{
    matvec(M, x, n, y);
    zc q = {0.0, 0.0};
    for (int i = 0; i < n; ++i)
        q = {q.a + x[i].a * y[i].a + x[i].b * y[i].b, q.b + x[i].a * y[i].b - x[i].b * y[i].a};
    double rr = 0.0;
    for (int i = 0; i < n; ++i)
        rr += znorm(zsub(y[i], zmul(q, x[i])));
    *mu = q;
    return sqrt(rr);
}

/* Solves (H - mu I) y = x by elimination with partial pivoting; a zero
 * pivot becomes a tiny one, as inverse iteration wants. */
void shifted_solve(const zc *H, zc mu, double tiny, int n, zc *L, zc *x, zc *y)
{
    for (size_t p = 0; p < (size_t)n * n; ++p)
        L[p] = H[p];
    for (int i = 0; i < n; ++i) {
        L[(size_t)i * n + i] = zsub(L[(size_t)i * n + i], mu);
        y[i] = x[i];
    }
    for (int c = 0; c < n; ++c) {
        int r = c;
        for (int i = c + 1; i < n; ++i)
            if (znorm(L[(size_t)i * n + c]) > znorm(L[(size_t)r * n + c]))
                r = i;
        if (r != c) {
            for (int j = c; j < n; ++j) {
                const zc t = L[(size_t)c * n + j];
                L[(size_t)c * n + j] = L[(size_t)r * n + j];
                L[(size_t)r * n + j] = t;
            }
            const zc t = y[c];
            y[c] = y[r];
            y[r] = t;
        }
        zc d = L[(size_t)c * n + c];
        if (znorm(d) == 0.0)
            d = L[(size_t)c * n + c] = {tiny, 0.0};
        const double q = 1.0 / znorm(d);
        const zc inv = {d.a * q, -d.b * q};
        for (int i = c + 1; i < n; ++i) {
            const zc f = zmul(L[(size_t)i * n + c], inv);
            for (int j = c + 1; j < n; ++j)
                L[(size_t)i * n + j] = zsub(L[(size_t)i * n + j], zmul(f, L[(size_t)c * n + j]));
            y[i] = zsub(y[i], zmul(f, y[c]));
        }
    }
    for (int i = n - 1; i >= 0; --i) {
        zc s = y[i];
        for (int j = i + 1; j < n; ++j)
            s = zsub(s, zmul(L[(size_t)i * n + j], y[j]));
        const zc d = L[(size_t)i * n + i];
        const double q = 1.0 / znorm(d);
        y[i] = zmul(s, {d.a * q, -d.b * q});
    }
}

/* In place: the upper triangle of the Hermitian L becomes R with
 * R^H R = L, row after row; false unless every pivot is positive. */
bool cholesky_upper(zc *L, int n)
{
    for (int i = 0; i < n; ++i) {
        double d = L[(size_t)i * n + i].a;
        for (int k = 0; k < i; ++k)
            d -= znorm(L[(size_t)k * n + i]);
        if (!(d > 0.0))
            return false;
        const double r = sqrt(d);
        L[(size_t)i * n + i] = {r, 0.0};
        for (int j = i + 1; j < n; ++j) {
            zc s = L[(size_t)i * n + j];
            for (int k = 0; k < i; ++k) {
                const zc u = L[(size_t)k * n + i], w = L[(size_t)k * n + j];
                /* conj(u) w */
                s = zsub(s, {u.a * w.a + u.b * w.b, u.a * w.b - u.b * w.a});
            }
            L[(size_t)i * n + j] = {s.a / r, s.b / r};
        }
    }
    return true;
}

/* Whether sigma B - H is positive definite (B null: the identity), i.e.
 * every eigenvalue of the Hermitian pencil (H, B) lies below sigma: a
 * Cholesky factorisation that must meet positive pivots. */
bool above_spectrum(const zc *H, const zc *B, double sigma, int n, zc *L)
{
    for (int i = 0; i < n; ++i) {
        for (int j = i; j < n; ++j) {
            const zc h = H[(size_t)i * n + j];
            const zc b = B ? B[(size_t)i * n + j] : zc{i == j ? 1.0 : 0.0, 0.0};
            L[(size_t)i * n + j] = {sigma * b.a - h.a, sigma * b.b - h.b};
        }
    }
    return cholesky_upper(L, n);
}

/* The vector of M's top eigen-pair into x, by a few power steps and then
 * Rayleigh-quotient iteration, for an M whose eigenvalues are those of the
 * Hermitian pencil (H, B): M = H itself (B null) or M = B^-1 H. True only
 * when the residual has reached rounding level and the pencil has no
 * eigenvalue above the quotient by more than rounding. */
bool top_by_iteration(const zc *M, const zc *H, const zc *B, double slack, int n, zc *L, zc *x, zc *y,
                      const ysp_complex_t *guess = nullptr)
{
    double s = 0.0;
    int start = 0;
    for (int i = 0; i < n; ++i) {
        for (int j = 0; j < n; ++j)
            s = fmax(s, fabs(M[(size_t)i * n + j].a) + fabs(M[(size_t)i * n + j].b));
        if (M[(size_t)i * n + i].a > M[(size_t)start * n + start].a)
            start = i;
    }
    if (!(s > 0.0) || !isfinite(s))
        return false;
    /* The column of the largest diagonal value leans toward the top vector
     * of a covariance; two power steps lean it further. A guess (the last
     * hop's vector of a slowly moving covariance) is most of the way there. */
    for (int i = 0; i < n; ++i)
        x[i] = guess ? zc{guess[i].a, guess[i].b} : M[(size_t)i * n + start];
    if (!unit(x, n))
        return false;
    for (int p = guess ? 1 : 0; p < 2; ++p) {
        matvec(M, x, n, y);
        for (int i = 0; i < n; ++i)
            x[i] = y[i];
        if (!unit(x, n))
            return false;
    }
    const double scale = n * s;
    const double tol = 1e-13 * scale;
    for (int it = 0; it < 8; ++it) {
        zc mu;
        const double res = rayleigh(M, x, n, y, &mu);
        if (res <= tol)
            return above_spectrum(H, B, mu.a + 2.0 * res + slack * (fabs(mu.a) + 1e-3 * scale), n, L);
        shifted_solve(M, mu, 1e-300 + 1e-16 * scale, n, L, x, y);
        for (int i = 0; i < n; ++i)
            x[i] = y[i];
        if (!unit(x, n))
            return false;
    }
    return false;
}

/* The general solver's normalisation, step for step: unit norm, then the
 * first component of largest modulus turned real and positive. */
void lapack_normalise(zc *z, int n)
{
    const double scl = 1.0 / vnorm(z, n);
    int top = 0;
    double big = -1.0;
    for (int i = 0; i < n; ++i) {
        z[i] = {z[i].a * scl, z[i].b * scl};
        const double m = znorm(z[i]);
        if (m > big) {
            big = m;
            top = i;
        }
    }
    const double r = sqrt(big);
    const zc t = {z[top].a / r, -z[top].b / r};
    for (int i = 0; i < n; ++i)
        z[i] = zmul(z[i], t);
    z[top].b = 0.0;
}

/* The full Hermitian matrix of X's upper triangle and its diagonal's real
 * parts; false on a value that is not finite. */
bool widen_hermitian(const ysp_complex_t *X, int n, zc *H)
{
    for (int i = 0; i < n; ++i) {
        for (int j = i; j < n; ++j) {
            const ysp_complex_t e = X[(size_t)i * n + j];
            if (!isfinite(e.a) || (j > i && !isfinite(e.b)))
                return false;
            H[(size_t)i * n + j] = {(double)e.a, j > i ? (double)e.b : 0.0};
            H[(size_t)j * n + i] = {(double)e.a, j > i ? -(double)e.b : 0.0};
        }
    }
    return true;
}

ysp_complex_t to_float(const ysp_eig_complex_t &v)
{
    return {(float)v.a, (float)v.b};
}

} // namespace

ysp_eig_t *ysp_eig_new(int n)
{
    if (n < 1 || (int64_t)n * n > INT_MAX / 2) {
        ysp_debug("refused order %d\n", n);
        return nullptr;
    }
    const uint64_t nn = (uint64_t)n * n;
    const uint64_t bytes = (2 * nn + n) * sizeof(ysp_eig_complex_t) + 2 * (uint64_t)n * sizeof(double) +
                           (uint64_t)n * sizeof(int);
    if (bytes > (uint64_t)PTRDIFF_MAX) {
        ysp_debug("refused order %d: too large\n", n);
        return nullptr;
    }
    ysp_eig_t *e = ysp_zalloc<ysp_eig_t>(1);
    char *block = ysp_zalloc<char>((int64_t)bytes);
    if (!e || !block) {
        ysp_debug("out of memory for order %d\n", n);
        free(e);
        free(block);
        return nullptr;
    }
    /* Complex values first, so every part stays aligned. */
    e->a = (ysp_eig_complex_t *)block;
    e->w = e->a + nn;
    e->vr = e->w + n;
    e->rwork = (double *)(e->vr + nn);
    e->idx = (int *)(e->rwork + 2 * (size_t)n);
    e->n = e->lda = e->ldvl = e->ldvr = n;
    e->jobvl = 'N';
    e->jobvr = 'V';

    ysp_eig_complex_t query = {0.0, 0.0};
    const int ask = -1;
    const int info = call_zgeev(e, &query, &ask);
    if (info != 0) {
        ysp_debug("workspace query failed: %d\n", info);
        ysp_eig_delete(e);
        return nullptr;
    }
    e->lwork = (int)(unsigned)query.a;

    double rquery = 0.0;
    int iquery[3] = {0, 0, 0}; /* the answer, then room for the support indices */
    const int hinfo = call_zheevr(e, &query, &ask, &rquery, &ask, iquery, &ask, iquery + 1, n, n);
    if (hinfo != 0) {
        ysp_debug("Hermitian workspace query failed: %d\n", hinfo);
        ysp_eig_delete(e);
        return nullptr;
    }
    e->hlwork = (int)(unsigned)query.a;
    e->hlrwork = (int)(unsigned)rquery;
    e->hliwork = iquery[0];
    e->work = ysp_zalloc<ysp_eig_complex_t>(e->lwork);
    e->hwork = ysp_zalloc<ysp_eig_complex_t>(e->hlwork);
    e->hrwork = ysp_zalloc<double>(e->hlrwork);
    e->hiwork = ysp_zalloc<int>((int64_t)e->hliwork + 2 * (int64_t)n);
    e->iter = ysp_zalloc<ysp_eig_complex_t>((int64_t)(4 * nn + 2 * (uint64_t)n));
    if (!e->work || !e->hwork || !e->hrwork || !e->hiwork || !e->iter) {
        ysp_debug("out of memory for the work space of order %d\n", n);
        ysp_eig_delete(e);
        return nullptr;
    }
    return e;
}

int ysp_eig_delete(ysp_eig_t *eig)
{
    if (!eig)
        return 0;
    free(eig->work);
    free(eig->hwork);
    free(eig->hrwork);
    free(eig->hiwork);
    free(eig->iter);
    free(eig->a);
    free(eig);
    return 0;
}

int ysp_eig_process_maxfv(ysp_eig_t *eig, const ysp_complex_t *A, ysp_complex_t *v)
{
    const int info = decompose(eig, A);
    if (info != 0)
        return info;
    const int n = eig->n;
    int h = 0;
    float best = (float)eig->w[0].a;
    for (int j = 1; j < n; ++j) {
        const float re = (float)eig->w[j].a;
        if (re > best) {
            best = re;
            h = j;
        }
    }
    const ysp_eig_complex_t *col = eig->vr + (size_t)h * n;
    for (int i = 0; i < n; ++i)
        v[i] = to_float(col[i]);
    return 0;
}

int ysp_eig_process_hmaxfv(ysp_eig_t *eig, const ysp_complex_t *A, ysp_complex_t *v)
{
    return ysp_eig_process_hmaxfv_near(eig, A, nullptr, v);
}

int ysp_eig_process_hmaxfv_near(ysp_eig_t *eig, const ysp_complex_t *A, const ysp_complex_t *guess,
                                ysp_complex_t *v)
{
    const int n = eig->n;
    const size_t nn = (size_t)n * n;
    zc *H = eig->iter, *L = H + nn, *x = L + 3 * nn, *y = x + n;
    if (!widen_hermitian(A, n, H))
        return kNonFiniteInput;
    zc *z = x;
    if (!(guess && top_by_iteration(H, H, nullptr, 1e-11, n, L, x, y, guess)) &&
        !top_by_iteration(H, H, nullptr, 1e-11, n, L, x, y)) {
        for (int i = 0; i < n; ++i)
            for (int j = i; j < n; ++j)
                eig->a[i + (size_t)j * n] = H[(size_t)i * n + j];
        const int info = hermitian_top(eig);
        if (info != 0)
            return info;
        z = eig->vr;
    }
    lapack_normalise(z, n);
    for (int i = 0; i < n; ++i)
        v[i] = to_float(z[i]);
    return 0;
}

namespace {

/* Solves R^H y = b in place for the upper factor R (row after row). */
void lower_solve(const zc *R, int n, zc *b, size_t stride)
{
    for (int i = 0; i < n; ++i) {
        zc t = b[i * stride];
        for (int k = 0; k < i; ++k) {
            const zc r = R[(size_t)k * n + i];
            const zc z = b[k * stride];
            /* conj(r) z */
            t = zsub(t, {r.a * z.a + r.b * z.b, r.a * z.b - r.b * z.a});
        }
        const double d = R[(size_t)i * n + i].a;
        b[i * stride] = {t.a / d, t.b / d};
    }
}

/* M's top vector by way of the pencil (H, B): with B = R^H R, the top pair
 * (lambda, u) of R^-H H R^-1 from LAPACK's Hermitian solver gives the
 * pencil's vector R^-1 u, which two inverse steps on M at lambda carry to
 * M's own. For spectra too clustered for the plain iteration. */
bool top_by_reduction(ysp_eig_t *e, const zc *M, zc *H, zc *B, zc *L, zc *x, zc *y)
{
    const int n = e->n;
    const size_t nn = (size_t)n * n;
    for (size_t p = 0; p < nn; ++p)
        L[p] = B[p];
    if (!cholesky_upper(L, n))
        return false;
    /* Z = R^-H H column by column into B; then C = R^-H Z^H. */
    for (int c = 0; c < n; ++c) {
        for (int i = 0; i < n; ++i)
            B[(size_t)i * n + c] = H[(size_t)i * n + c];
        lower_solve(L, n, B + c, (size_t)n);
    }
    for (int c = 0; c < n; ++c) {
        for (int i = 0; i < n; ++i) {
            const zc z = B[(size_t)c * n + i];
            H[(size_t)i * n + c] = {z.a, -z.b};
        }
        lower_solve(L, n, H + c, (size_t)n);
    }
    for (int i = 0; i < n; ++i)
        for (int j = i; j < n; ++j)
            e->a[i + (size_t)j * n] = H[(size_t)i * n + j];
    if (hermitian_top(e) != 0)
        return false;
    const double lambda = e->rwork[0];
    for (int i = n - 1; i >= 0; --i) {
        zc t = e->vr[i];
        for (int k = i + 1; k < n; ++k)
            t = zsub(t, zmul(L[(size_t)i * n + k], x[k]));
        x[i] = {t.a / L[(size_t)i * n + i].a, t.b / L[(size_t)i * n + i].a};
    }
    if (!unit(x, n))
        return false;
    double s = 0.0;
    for (size_t p = 0; p < nn; ++p)
        s = fmax(s, fabs(M[p].a) + fabs(M[p].b));
    const double scale = n * s;
    for (int step = 0; step < 2; ++step) {
        shifted_solve(M, {lambda, 0.0}, 1e-300 + 1e-16 * scale, n, L, x, y);
        for (int i = 0; i < n; ++i)
            x[i] = y[i];
        if (!unit(x, n))
            return false;
    }
    zc mu;
    return rayleigh(M, x, n, y, &mu) <= 1e-9 * scale;
}

} // namespace

int ysp_eig_process_gmaxfv(ysp_eig_t *eig, const ysp_complex_t *M, const ysp_complex_t *Rn,
                           const ysp_complex_t *Rs, ysp_complex_t *v)
{
    const int n = eig->n;
    const size_t nn = (size_t)n * n;
    zc *W = eig->iter, *L = W + nn, *B = L + nn, *H = B + nn, *x = H + nn, *y = x + n;
    bool fast = widen_hermitian(Rn, n, B) && widen_hermitian(Rs, n, H);
    for (size_t p = 0; p < nn && fast; ++p) {
        W[p] = {(double)M[p].a, (double)M[p].b};
        fast = isfinite(M[p].a) && isfinite(M[p].b);
    }
    /* M carries the single-precision rounding of its solve, so its spectrum
     * sits a little off the pencil's. */
    if (!fast || (!top_by_iteration(W, H, B, 1e-5, n, L, x, y) && !top_by_reduction(eig, W, H, B, L, x, y)))
        return ysp_eig_process_maxfv(eig, M, v);
    lapack_normalise(x, n);
    for (int i = 0; i < n; ++i)
        v[i] = to_float(x[i]);
    return 0;
}

int ysp_eig_process_fv2(ysp_eig_t *eig, const ysp_complex_t *A, ysp_complex_t *V, float *lambda)
{
    const int info = decompose(eig, A);
    if (info != 0)
        return info;
    const int n = eig->n;
    int *idx = eig->idx;
    for (int i = 0; i < n; ++i) {
        lambda[i] = (float)eig->w[i].a;
        idx[i] = i;
    }
    /* An exchange sort on purpose: equal values never move. */
    for (int i = 0; i < n - 1; ++i) {
        for (int j = i + 1; j < n; ++j) {
            if (lambda[i] < lambda[j]) {
                const float t = lambda[i];
                lambda[i] = lambda[j];
                lambda[j] = t;
                const int u = idx[i];
                idx[i] = idx[j];
                idx[j] = u;
            }
        }
    }
    for (int r = 0; r < n; ++r) {
        const ysp_eig_complex_t *col = eig->vr + (size_t)idx[r] * n;
        for (int i = 0; i < n; ++i)
            V[(size_t)r * n + i] = to_float(col[i]);
    }
    return 0;
}

int ysp_eig_process2_matlab(ysp_eig_t *eig, const ysp_complex_t *A, ysp_complex_t *V)
{
    const int info = decompose(eig, A);
    if (info != 0)
        return info;
    const int n = eig->n;
    for (int i = 0; i < n; ++i) {
        for (int j = 0; j < n; ++j)
            V[(size_t)i * n + j] = to_float(eig->vr[i + (size_t)j * n]);
    }
    return 0;
}

int ysp_eig_process_hfv(ysp_eig_t *eig, const ysp_complex_t *A, ysp_complex_t *V, float *lambda)
{
    const int n = eig->n;
    zc *H = eig->iter;
    if (!widen_hermitian(A, n, H))
        return kNonFiniteInput;
    for (int i = 0; i < n; ++i)
        for (int j = i; j < n; ++j)
            eig->a[i + (size_t)j * n] = H[(size_t)i * n + j];
    const int info = call_zheevr(eig, eig->hwork, &eig->hlwork, eig->hrwork, &eig->hlrwork, eig->hiwork,
                                 &eig->hliwork, eig->hiwork + eig->hliwork, 1, n);
    if (info != 0)
        return info;
    for (int r = 0; r < n; ++r) {
        const int c = n - 1 - r;
        lambda[r] = (float)eig->rwork[c];
        for (int i = 0; i < n; ++i)
            V[(size_t)r * n + i] = to_float(eig->vr[i + (size_t)c * n]);
    }
    return 0;
}
