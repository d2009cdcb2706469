/*
 * Gathers the mask-weighted spectra of a window into speech and noise covariances per bin and
 * turns them into scores per grid direction. Tables are made and directions started once; then
 * each window is cleared, filled frame by frame and scored. Sums stay raw while frames arrive, and
 * scoring divides them by their weight sums, inverts N if the scorer reads the inverse, and adds
 * the results to the grid. The scorer, the grid and spec_k2 are borrowed, not freed here.
 */
#include "ysp/ssl/maskcov.h"

#include "ysp/core/alloc.h"
#include "ysp/core/complex_solver.h"
#include "ysp/core/debug.h"
#include "ysp/core/rowarray.h"

#include <limits.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>

int ysp_maskcov_floor(double v)
{
    // NaN is the one value unequal to itself. The limits below are tested before the cast because
    // converting a double outside the int range is undefined.
    if (v != v)
        return 0;
    v = floor(v);
    if (v <= (double)INT_MIN)
        return INT_MIN;
    if (v >= (double)INT_MAX)
        return INT_MAX;
    return (int)v;
}

void ysp_maskcov_band(float fs, float fe, int rate, int wins, int *ns, int *ne)
{
    // At rate 16000 and wins 512, 100 Hz falls at 3.2 and gives bin 3, while 8000 Hz gives 256,
    // capped to 255, so 254 is the last bin used. ns may reach ne or pass it, which leaves the
    // band empty.
    const int s = ysp_maskcov_floor((double)fs / rate * wins);
    const int e = ysp_maskcov_floor((double)fe / rate * wins);
    *ns = s < 1 ? 1 : s;
    *ne = e < wins / 2 ? e : wins / 2 - 1;
}

float ysp_maskcov_pow(float m, int nmic)
{
    float p = 1;
    for (int i = 0; i < nmic; ++i)
        p *= m;
    return p;
}

void ysp_maskcov_add(ysp_complex_t *S, ysp_complex_t *N, float *swsum, float *nwsum, const ysp_complex_t *x,
                     int nmic, float m)
{
    // With 4 microphones a mask of 0.5 gives both weights 0.0625, while a mask of 1 gives 1 and 0,
    // so undecided bins count little in either sum.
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
            // Copied from the finished upper sum, so the triangles are exact conjugates.
            S[j * nmic + i] = {si[j].a, -si[j].b};
            N[j * nmic + i] = {ni[j].a, -ni[j].b};
        }
    }
}

namespace {

// dst may be X itself, as each entry depends only on the same entry.
void scale(ysp_complex_t *dst, const ysp_complex_t *X, int n, float d)
{
    for (int i = 0; i < n; ++i) {
        dst[i].a = X[i].a / d;
        dst[i].b = X[i].b / d;
    }
}

} // namespace

int ysp_maskcov_score(const ysp_maskcov_win_t *w)
{
    // Without temporaries the division overwrites the window sums, so the window must be cleared
    // before it takes more frames.
    return ysp_maskcov_score2(w, nullptr, nullptr);
}

int ysp_maskcov_score2(const ysp_maskcov_win_t *w, ysp_complex_t *S_tmp, ysp_complex_t *N_tmp)
{
    const int n = w->nmic, nn = n * n;
    float T = 0;
    // T also counts bins that are skipped below. Speech weights 2 and 6 give T = 8 and shares of
    // 0.25 and 0.75. If all weights are 0, v is never used, as each bin is skipped. The step must
    // be at least 1.
    for (int k = w->ns; k < w->ne; k += w->skip)
        T += w->scov_wsum[k];
    const float v = 1.0f / T;
    const ysp_complex_t *inv = w->scorer->need_inv ? w->inv_ncov : nullptr;
    int used = 0;
    for (int k = w->ns; k < w->ne; k += w->skip) {
        const float ws = w->scov_wsum[k], wn = w->ncov_wsum[k];
        if (ws == 0 || wn == 0)
            continue;
        ysp_complex_t *S = S_tmp ? S_tmp : w->scov[k], *N = N_tmp ? N_tmp : w->ncov[k];
        scale(S, w->scov[k], nn, ws);
        scale(N, w->ncov[k], nn, wn);
        // Fewer frames than microphones leave N without full rank, where inversion can fail; the
        // diagonal term restores the rank.
        if (inv && ysp_complex_invx4(N, w->inv_work, n, w->inv_ncov, 1) != 0) {
            for (int i = 0; i < n; ++i)
                N[i * n + i].a = (float)((double)N[i * n + i].a + 0.03);
            ysp_complex_invx4(N, w->inv_work, n, w->inv_ncov, 1);
        }
        ysp_maskcov_each_score(w->scorer, nullptr, S, N, inv, k, w->ngrid, v * ws, w->spec_k2,
                               [w](int g, float s) { w->grid[g].nspecsum += s; });
        ++used;
    }
    return used;
}

// Pointers the scorer's bits do not ask for are left as they are, so they must be null on entry:
// _delete frees them and _clear tests scov.
int ysp_maskcov_win_new(ysp_maskcov_win_t *w, int nbin)
{
    const int nn = w->nmic * w->nmic;
    bool ok = true;
    if (w->scorer->need_cov) {
        w->scov_wsum = ysp_zalloc<float>(nbin);
        w->ncov_wsum = ysp_zalloc<float>(nbin);
        w->scov = ysp_complex_new_p2(nbin, nn);
        w->ncov = ysp_complex_new_p2(nbin, nn);
        ok = w->scov_wsum && w->ncov_wsum && w->scov && w->ncov;
    }
    if (w->scorer->need_inv) {
        w->inv_ncov = ysp_zalloc<ysp_complex_t>(nn);
        w->inv_work = ysp_zalloc<double>(4 * (int64_t)nn);
        ok = ok && w->inv_ncov && w->inv_work;
    }
    if (ok)
        return 0;
    ysp_debug("out of memory\n");
    return -1;
}

void ysp_maskcov_win_delete(ysp_maskcov_win_t *w, int nbin)
{
    free(w->scov_wsum);
    free(w->ncov_wsum);
    ysp_complex_delete_p2(w->scov, nbin);
    ysp_complex_delete_p2(w->ncov, nbin);
    free(w->inv_ncov);
    free(w->inv_work);
    w->scov_wsum = w->ncov_wsum = nullptr;
    w->scov = w->ncov = nullptr;
    w->inv_ncov = nullptr;
    w->inv_work = nullptr;
}

void ysp_maskcov_win_clear(const ysp_maskcov_win_t *w, int nbin)
{
    // A scorer that reads no covariances has no tables here, yet its grid still needs clearing.
    if (w->scov) {
        const int nn = w->nmic * w->nmic;
        memset(w->scov_wsum, 0, sizeof(float) * nbin);
        memset(w->ncov_wsum, 0, sizeof(float) * nbin);
        ysp_complex_zero_p2(w->scov, nbin, nn);
        ysp_complex_zero_p2(w->ncov, nbin, nn);
    }
    ysp_ssl_grid_clear(w->grid, w->ngrid);
}

namespace {

struct Starter {
    ysp_maskaspec_t *scorer;
    int failed;
};

void start_point(void *user, int g, float theta, float phi)
{
    auto *s = (Starter *)user;
    // The callback returns nothing and cannot stop the fill, so the flag makes the calls after a
    // refusal do nothing.
    if (!s->failed && ysp_maskaspec_start(s->scorer, g, theta, phi))
        s->failed = 1;
}

} // namespace

int ysp_maskcov_start_grid(const ysp_ssl_grid_spec_t *spec, ysp_ssl_extp_t *grid, ysp_maskaspec_t *scorer)
{
    Starter s{scorer, 0};
    ysp_ssl_grid_fill(spec, grid, &s, start_point);
    return s.failed ? -1 : 0;
}
