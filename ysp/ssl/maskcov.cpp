#include "ysp/ssl/maskcov.h"

#include "ysp/core/complex_solver.h"

float ysp_maskcov_pow(float m, int nmic)
{
    float p = 1;
    for (int i = 0; i < nmic; ++i)
        p *= m;
    return p;
}

void ysp_maskcov_add(ysp_complex_t *S, ysp_complex_t *N, float *swsum, float *nwsum,
                     const ysp_complex_t *x, int nmic, float m)
{
    const float ws = ysp_maskcov_pow(m, nmic);
    const float wn = ysp_maskcov_pow(1 - m, nmic);
    *swsum += ws;
    *nwsum += wn;
    for (int i = 0; i < nmic; ++i) {
        const ysp_complex_t xi = x[i];
        ysp_complex_t *si = S + i * nmic, *ni = N + i * nmic;
        si[i].a += ws * (xi.a * xi.a + xi.b * xi.b);
        si[i].b = 0;
        ni[i].a += wn * (xi.a * xi.a + xi.b * xi.b);
        ni[i].b = 0;
        for (int j = i + 1; j < nmic; ++j) {
            const float re = xi.a * x[j].a + xi.b * x[j].b;
            const float im = xi.b * x[j].a - xi.a * x[j].b;
            si[j].a += ws * re;
            si[j].b += ws * im;
            ni[j].a += wn * re;
            ni[j].b += wn * im;
            S[j * nmic + i] = {si[j].a, -si[j].b};
            N[j * nmic + i] = {ni[j].a, -ni[j].b};
        }
    }
}

namespace
{

void scale(ysp_complex_t *X, int n, float d)
{
    for (int i = 0; i < n; ++i) {
        X[i].a /= d;
        X[i].b /= d;
    }
}

} // namespace

int ysp_maskcov_score(const ysp_maskcov_win_t *w)
{
    const int n = w->nmic, nn = n * n;
    float T = 0;
    for (int k = w->ns; k < w->ne; k += w->skip)
        T += w->scov_wsum[k];
    const float v = 1.0f / T;
    const ysp_complex_t *inv = w->scorer->need_inv ? w->inv_ncov : nullptr;
    int used = 0;
    for (int k = w->ns; k < w->ne; k += w->skip) {
        const float ws = w->scov_wsum[k], wn = w->ncov_wsum[k];
        if (ws == 0 || wn == 0) continue;
        ysp_complex_t *S = w->scov[k], *N = w->ncov[k];
        scale(S, nn, ws);
        scale(N, nn, wn);
        if (inv && ysp_complex_invx4(N, w->inv_work, n, w->inv_ncov, 1) != 0) {
            for (int i = 0; i < n; ++i)
                N[i * n + i].a = (float)((double)N[i * n + i].a + 0.03);
            ysp_complex_invx4(N, w->inv_work, n, w->inv_ncov, 1);
        }
        const float wk = v * ws;
        if (w->spec_k2) {
            ysp_maskaspec_flush_spec_k2(w->scorer, nullptr, S, N, inv, k, w->ngrid, w->spec_k2, wk);
            for (int g = 0; g < w->ngrid; ++g)
                w->grid[g].nspecsum += w->spec_k2[g];
        } else {
            for (int g = 0; g < w->ngrid; ++g)
                w->grid[g].nspecsum +=
                    ysp_maskaspec_flush_spec_k(w->scorer, nullptr, S, N, inv, k, g, wk);
        }
        ++used;
    }
    return used;
}
