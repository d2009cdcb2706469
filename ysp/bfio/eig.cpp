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
    e->work = ysp_zalloc<ysp_eig_complex_t>(e->lwork);
    if (!e->work) {
        ysp_debug("out of memory for %d work values\n", e->lwork);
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
