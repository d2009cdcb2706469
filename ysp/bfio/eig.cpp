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

extern "C" void zheevr_(const char *jobz, const char *range, const char *uplo, const int *n, ysp_eig_complex_t *a,
                        const int *lda, const double *vl, const double *vu, const int *il, const int *iu,
                        const double *abstol, int *m, double *w, ysp_eig_complex_t *z, const int *ldz, int *isuppz,
                        ysp_eig_complex_t *work, const int *lwork, double *rwork, const int *lrwork, int *iwork,
                        const int *liwork, int *info, size_t jobz_len, size_t range_len, size_t uplo_len);

namespace
{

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

/* The top eigen-pair only (il = iu = n); the eigenvalue lands in rwork. */
int call_zheevr(ysp_eig_t *e, ysp_eig_complex_t *work, const int *lwork, double *rwork, const int *lrwork, int *iwork,
                const int *liwork, int *isuppz)
{
    const double none = 0.0, abstol = 0.0;
    int m = 0, info = 0;
    zheevr_("V", "I", "U", &e->n, e->a, &e->lda, &none, &none, &e->n, &e->n, &abstol, &m, e->rwork, e->vr, &e->ldvr,
            isuppz, work, lwork, rwork, lrwork, iwork, liwork, &info, 1, 1, 1);
    return info;
}

ysp_complex_t to_float(const ysp_eig_complex_t &v) { return {(float)v.a, (float)v.b}; }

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
    const int hinfo = call_zheevr(e, &query, &ask, &rquery, &ask, iquery, &ask, iquery + 1);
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
    e->hiwork = ysp_zalloc<int>((int64_t)e->hliwork + 2);
    if (!e->work || !e->hwork || !e->hrwork || !e->hiwork) {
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
    const int n = eig->n;
    for (int i = 0; i < n; ++i) {
        for (int j = i; j < n; ++j) {
            const ysp_complex_t x = A[(size_t)i * n + j];
            if (!isfinite(x.a) || (j > i && !isfinite(x.b)))
                return kNonFiniteInput;
            eig->a[i + (size_t)j * n] = {(double)x.a, j > i ? (double)x.b : 0.0};
        }
    }
    const int info = call_zheevr(eig, eig->hwork, &eig->hlwork, eig->hrwork, &eig->hlrwork, eig->hiwork, &eig->hliwork,
                                 eig->hiwork + eig->hliwork);
    if (info != 0)
        return info;
    /* The general solver's normalisation, step for step. */
    ysp_eig_complex_t *z = eig->vr;
    double ss = 0.0;
    for (int i = 0; i < n; ++i)
        ss += z[i].a * z[i].a + z[i].b * z[i].b;
    const double scl = 1.0 / sqrt(ss);
    int top = 0;
    double big = -1.0;
    for (int i = 0; i < n; ++i) {
        z[i] = {z[i].a * scl, z[i].b * scl};
        const double m = z[i].a * z[i].a + z[i].b * z[i].b;
        if (m > big) {
            big = m;
            top = i;
        }
    }
    const double r = sqrt(big);
    const ysp_eig_complex_t t = {z[top].a / r, -z[top].b / r};
    for (int i = 0; i < n; ++i)
        z[i] = {z[i].a * t.a - z[i].b * t.b, z[i].a * t.b + z[i].b * t.a};
    z[top].b = 0.0;
    for (int i = 0; i < n; ++i)
        v[i] = to_float(z[i]);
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
