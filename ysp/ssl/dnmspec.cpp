#include "ysp/ssl/dnmspec.h"

#include <math.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <memory>

#include "ysp/core/alloc.h"
#include "ysp/core/debug.h"
#include "ysp/core/rowarray.h"
#include "ysp/ssl/covspec.h"

namespace {

struct Free {
    void operator()(void *p) const { free(p); }
};
template <class T> using Block = std::unique_ptr<T[], Free>;

inline ysp_complex_t cmul(const ysp_complex_t &x, const ysp_complex_t &y)
{
    return {x.a * y.a - x.b * y.b, x.a * y.b + x.b * y.a};
}

inline void cadd(ysp_complex_t &s, const ysp_complex_t &x)
{
    s.a += x.a;
    s.b += x.b;
}

/* Re(x conj(y)). */
inline float re_conj(const ysp_complex_t &x, const ysp_complex_t &y)
{
    return x.a * y.a + x.b * y.b;
}

/* The whole part of |rho| as the score: NaN is 0, and magnitudes that do
 * not fit an int32 are held at its largest value (2^31 once a float). */
float whole_magnitude(float rho)
{
    if (isnan(rho))
        return 0.0f;
    if (fabsf(rho) >= 2147483648.0f)
        return (float)INT32_MAX;
    int32_t v = (int32_t)rho;
    return (float)(v < 0 ? -v : v);
}

/* A point whose start failed scores 0 (0 / 0 is NaN) instead of what an
 * earlier start or the failed one left half written. */
void clear_point(ysp_dnmspec_t *s, int g)
{
    const size_t nn = (size_t)s->nmic * s->nmic;
    for (int k = 0; k < s->nbin; ++k) {
        memset(s->basis[g][k], 0, nn * sizeof(ysp_complex_t));
        memset(s->fit[g][k], 0, 2 * (size_t)s->nmic * sizeof(ysp_complex_t));
    }
}

} // namespace

ysp_dnmspec_t *ysp_dnmspec_new(int nbin, int nmic, int ngrid)
{
    if (nbin < 0 || nmic < 1 || ngrid < 0) {
        ysp_debug("refused size nbin=%d nmic=%d ngrid=%d\n", nbin, nmic, ngrid);
        return nullptr;
    }
    auto *s = ysp_zalloc<ysp_dnmspec_t>(1);
    if (!s) {
        ysp_debug("no memory for the estimator\n");
        return nullptr;
    }
    s->nbin = nbin;
    s->nmic = nmic;
    s->ngrid = ngrid;
    /* Before the tables, so an order it refuses never reaches nmic * nmic. */
    s->eig = ysp_eig_new(nmic);
    if (!s->eig) {
        ysp_debug("no eigen-solver of order %d\n", nmic);
        free(s);
        return nullptr;
    }
    int64_t nn = (int64_t)nmic * nmic;
    double bytes = (double)ngrid * nbin * (double)(nn + 2 * nmic) * sizeof(ysp_complex_t);
    if (bytes > (double)PTRDIFF_MAX) {
        ysp_debug("tables of %.0f bytes exceed the address space\n", bytes);
        ysp_dnmspec_delete(s);
        return nullptr;
    }
    s->basis = ysp_complex_new_p3(ngrid, nbin, (int)nn);
    s->fit = ysp_complex_new_p3(ngrid, nbin, 2 * nmic);
    s->tmp = ysp_zalloc<ysp_complex_t>(nmic);
    s->tmp_mat = ysp_zalloc<ysp_complex_t>(nn);
    if (!s->basis || !s->fit || !s->tmp || !s->tmp_mat) {
        ysp_debug("no memory for %d x %d tables of order %d\n", ngrid, nbin, nmic);
        ysp_dnmspec_delete(s);
        return nullptr;
    }
    return s;
}

int ysp_dnmspec_reset(ysp_dnmspec_t *s)
{
    ysp_complex_zero_p3(s->basis, s->ngrid, s->nbin, s->nmic * s->nmic);
    ysp_complex_zero_p3(s->fit, s->ngrid, s->nbin, 2 * s->nmic);
    return 0;
}

int ysp_dnmspec_delete(ysp_dnmspec_t *s)
{
    if (!s)
        return 0;
    ysp_complex_delete_p3(s->basis, s->ngrid, s->nbin);
    ysp_complex_delete_p3(s->fit, s->ngrid, s->nbin);
    free(s->tmp);
    free(s->tmp_mat);
    ysp_eig_delete(s->eig);
    free(s);
    return 0;
}

int ysp_dnmspec_start(ysp_dnmspec_t *s, float **mic, int rate, int g, float speed, float theta, float phi)
{
    if (g < 0 || g >= s->ngrid) {
        ysp_debug("grid index %d outside 0..%d\n", g, s->ngrid - 1);
        return -1;
    }
    const int n = s->nmic;
    const size_t nn = (size_t)n * n;
    /* The 2 x 2 inversion needs 8 work values even when n is 1. */
    const int64_t nwork = 2 * (nn < 4 ? 4 : (int64_t)nn);
    Block<ysp_complex_t> blk(ysp_zalloc<ysp_complex_t>(5 * (int64_t)nn + 6 * (int64_t)n + 8));
    Block<double> work(ysp_zalloc<double>(2 * nwork));
    Block<float> tau(ysp_zalloc<float>(n));
    Block<float> lambda(ysp_zalloc<float>(n));
    if (!blk || !work || !tau || !lambda) {
        ysp_debug("no memory for start scratch\n");
        return -1;
    }
    ysp_complex_t *gam = blk.get(), *ginv = gam + nn, *E = ginv + nn, *F = E + nn, *H = F + nn;
    ysp_complex_t *a = H + nn, *d = a + n, *t = d + n, *A = t + n, *B = A + 2 * n, *Binv = B + 4;

    ysp_covspec_delays(tau.get(), mic, n, speed, theta, phi);
    for (int k = 1; k < s->nbin - 1; ++k) {
        ysp_covspec_steer_vec(a, tau.get(), n, rate, s->nbin, k);
        ysp_diffuse_gamma(gam, mic, n, rate, s->nbin, k, speed);
        ysp_covspec_inv_loaded(gam, work.get(), n, ginv, 1);
        /* d = a^H Re(Gamma^-1); E = a d has rank one with a as its eigenvector. */
        for (int j = 0; j < n; ++j) {
            d[j] = {0.0f, 0.0f};
            for (int i = 0; i < n; ++i) {
                float r = ginv[i * n + j].a;
                d[j].a += a[i].a * r;
                d[j].b += -a[i].b * r;
            }
        }
        /* The eigenvectors of E = a d: a, and the null space of d. The
         * general solver returns the null space as nearly dependent vectors
         * on symmetric arrays, which makes F close to singular and single
         * coordinates of M R M^H huge; the Hermitian solver on d^H d gives an
         * orthonormal basis of it (all rows but its first, the top one). */
        for (int i = 0; i < n; ++i)
            for (int j = 0; j < n; ++j)
                E[i * n + j] = cmul({d[i].a, -d[i].b}, d[j]);
        /* Without that basis there is no model to fit: non-finite
         * geometry (a speed of 0, a NaN position) or a solver that did not
         * converge. */
        const int info = ysp_eig_process_hfv(s->eig, E, H, lambda.get());
        if (info != 0) {
            ysp_debug("no null space at bin %d of point %d: Hermitian eigen-solver failed (%d)\n", k, g,
                      info);
            clear_point(s, g);
            return -1;
        }
        float norm = 0.0f;
        for (int i = 0; i < n; ++i)
            norm += re_conj(a[i], a[i]);
        norm = sqrtf(norm);
        for (int i = 0; i < n; ++i) {
            F[i * n] = {a[i].a / norm, a[i].b / norm};
            for (int r = 1; r < n; ++r)
                F[i * n + r] = H[r * n + i];
        }
        ysp_complex_t *M = s->basis[g][k];
        ysp_covspec_inv_loaded(F, work.get(), n, M, 0);
        /* Model columns: the source's and the diffuse field's power per coordinate. */
        for (int i = 0; i < n; ++i) {
            t[i] = {0.0f, 0.0f};
            for (int j = 0; j < n; ++j)
                cadd(t[i], cmul(M[i * n + j], a[j]));
        }
        for (int i = 0; i < n; ++i) {
            float col1 = 0.0f;
            for (int j = 0; j < n; ++j) {
                ysp_complex_t h = {0.0f, 0.0f};
                for (int l = 0; l < n; ++l) {
                    float r = gam[l * n + j].a;
                    h.a += M[i * n + l].a * r;
                    h.b += M[i * n + l].b * r;
                }
                H[i * n + j] = h;
                col1 += re_conj(h, M[i * n + j]);
            }
            A[2 * i] = {re_conj(t[i], t[i]), 0.0f};
            A[2 * i + 1] = {col1, 0.0f};
        }
        /* Least squares: V = (A^T A)^-1 A^T. */
        for (int r = 0; r < 2; ++r)
            for (int c = 0; c < 2; ++c) {
                float v = 0.0f;
                for (int i = 0; i < n; ++i)
                    v += A[2 * i + r].a * A[2 * i + c].a;
                B[2 * r + c] = {v, 0.0f};
            }
        ysp_covspec_inv_loaded(B, work.get(), 2, Binv, 1);
        ysp_complex_t *V = s->fit[g][k];
        for (int r = 0; r < 2; ++r)
            for (int i = 0; i < n; ++i) {
                float v = 0.0f;
                for (int c = 0; c < 2; ++c)
                    v += Binv[2 * r + c].a * A[2 * i + c].a;
                V[r * n + i] = {v, 0.0f};
            }
    }
    return 0;
}

float ysp_dnmspec_flush_spec_k(ysp_dnmspec_t *s, float **, ysp_complex_t **, ysp_complex_t *cov,
                               ysp_complex_t *, int k, int g, float, float)
{
    const int n = s->nmic;
    if (n <= 0)
        return 0.0f;
    const ysp_complex_t *M = s->basis[g][k], *V = s->fit[g][k];
    ysp_complex_t *T = s->tmp_mat;
    memset(T, 0, sizeof(*T) * (size_t)n * n);
    for (int i = 0; i < n; ++i)
        for (int l = 0; l < n; ++l) {
            const ysp_complex_t m = M[i * n + l];
            const ysp_complex_t *row = cov + (size_t)l * n;
            for (int j = 0; j < n; ++j)
                cadd(T[i * n + j], cmul(m, row[j]));
        }
    float vs = 0.0f, vn = 0.0f;
    for (int i = 0; i < n; ++i) {
        float p = 0.0f;
        for (int j = 0; j < n; ++j)
            p += re_conj(T[i * n + j], M[i * n + j]);
        s->tmp[i] = {p, 0.0f};
        vs += V[i].a * p;
        vn += V[n + i].a * p;
    }
    return whole_magnitude(vs / vn);
}
