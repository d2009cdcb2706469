/*
 * Scans the directions of a frequency bin four at a time by keeping each microphone's steering
 * values contiguous across the grid. Values enter one grid point at a time; the two scans then
 * spread one spectrum or matrix entry over a whole row and build per-direction sums in acc. That
 * scratch belongs to the plane, so two scans of the same plane must not overlap.
 */
#include "ysp/ssl/grid_plane.h"

#include <stdlib.h>
#include <string.h>

#include "ysp/core/alloc.h"
#include "ysp/core/debug.h"
#include "ysp/core/rowarray.h"
#include "ysp/core/v4f.h"

using namespace ysp_v4f;

namespace {

/* y += s p (Conj: conj(p) s) over nv grid points of the planes pr, pi, for
 * a scalar s: the operands in the order the per-point forms use them. */
template <bool Conj>
inline void mac(const float *pr, const float *pi, float sr, float si, float *yr, float *yi, int nv)
{
    const v4f a = vdup(sr), b = vdup(si);
    for (int g = 0; g < nv; g += 4) {
        const v4f x = vload(pr + g), y = vload(pi + g);
        // Multiply and add stay separate steps; fusing or regrouping them would round differently
        // and lose the bit-for-bit match with the per-point forms.
        const v4f re = Conj ? vadd(vmul(x, a), vmul(y, b)) : vsub(vmul(a, x), vmul(b, y));
        const v4f im = Conj ? vsub(vmul(x, b), vmul(y, a)) : vadd(vmul(a, y), vmul(b, x));
        vstore(yr + g, vadd(vload(yr + g), re));
        vstore(yi + g, vadd(vload(yi + g), im));
    }
}

} // namespace

int ysp_grid_plane_init(ysp_grid_plane_t *p, int nbin, int nmic, int ngrid)
{
    memset(p, 0, sizeof(*p));
    if (nbin < 0 || nmic < 0 || ngrid < 0 || ngrid > (1 << 28)) {
        ysp_debug("refused size nbin=%d nmic=%d ngrid=%d\n", nbin, nmic, ngrid);
        return -1;
    }
    p->nbin = nbin;
    p->nmic = nmic;
    p->ngrid = ngrid;
    // 37 grid points give a stride of 40, and with 4 microphones a row of 2 * 4 * 40 = 320 floats.
    // The product is taken in 64 bits so the limit can be tested before it is narrowed to int.
    p->stride = (ngrid + 3) & ~3;
    int64_t row = (int64_t)2 * nmic * p->stride;
    if (row > 0x7fffffff) {
        ysp_debug("refused size nmic=%d ngrid=%d\n", nmic, ngrid);
        return -1;
    }
    p->plane = ysp_float_new_p2(nbin, (int)row);
    p->acc = ysp_aligned_floats((int64_t)3 * p->stride);
    if (p->plane && p->acc)
        return 0;
    // Whichever array was obtained stays in p, so a caller that gets -1 releases it with
    // ysp_grid_plane_clean.
    ysp_debug("no memory for %d x %lld scan planes\n", nbin, (long long)row);
    return -1;
}

void ysp_grid_plane_clean(ysp_grid_plane_t *p)
{
    ysp_float_delete_p2(p->plane, p->nbin);
    free(p->acc);
    p->plane = nullptr;
    p->acc = nullptr;
}

void ysp_grid_plane_zero(ysp_grid_plane_t *p)
{
    for (int k = 0; k < p->nbin; ++k)
        memset(p->plane[k], 0, sizeof(float) * 2 * (size_t)p->nmic * p->stride);
}

void ysp_grid_plane_set(ysp_grid_plane_t *p, int g, int k, const ysp_complex_t *a)
{
    float *re = p->plane[k], *im = re + (size_t)p->nmic * p->stride;
    for (int m = 0; m < p->nmic; ++m) {
        re[(size_t)m * p->stride + g] = a[m].a;
        im[(size_t)m * p->stride + g] = a[m].b;
    }
}

void ysp_grid_plane_power(ysp_grid_plane_t *p, int k, const ysp_complex_t *x, int n, float *out)
{
    const int nmic = p->nmic, st = p->stride;
    const float *re = p->plane[k], *im = re + (size_t)nmic * st;
    n = n < p->ngrid ? n : p->ngrid;
    float *yr = p->acc, *yi = yr + st;
    // n = 5 runs 8 lanes. The extra ones stay inside the stride, and only n results reach out.
    const int nv = (n + 3) & ~3;
    memset(yr, 0, sizeof(float) * 2 * st);
    for (int m = 0; m < nmic; ++m)
        mac<true>(re + (size_t)m * st, im + (size_t)m * st, x[m].a, x[m].b, yr, yi, nv);
    for (int g = 0; g < n; ++g)
        out[g] = yr[g] * yr[g] + yi[g] * yi[g];
}

void ysp_grid_plane_quad_form(ysp_grid_plane_t *p, int k, const ysp_complex_t *M, int n, float *out)
{
    const int nmic = p->nmic, st = p->stride;
    const float *re = p->plane[k], *im = re + (size_t)nmic * st;
    n = n < p->ngrid ? n : p->ngrid;
    float *s = p->acc, *ta = s + st, *tb = ta + st;
    const int nv = (n + 3) & ~3;
    memset(s, 0, sizeof(float) * st);
    for (int i = 0; i < nmic; ++i) {
        const ysp_complex_t *row = M + (size_t)i * nmic;
        // ta and tb are adjacent, so one memset clears both; they hold row i of M a_g and restart
        // for each i.
        memset(ta, 0, sizeof(float) * 2 * st);
        for (int j = 0; j < nmic; ++j)
            mac<false>(re + (size_t)j * st, im + (size_t)j * st, row[j].a, row[j].b, ta, tb, nv);
        const float *xa = re + (size_t)i * st, *xb = im + (size_t)i * st;
        // Only the real part of conj(a_i) t_i is summed. For one microphone with a = 1 + 2j and M
        // = 3, t is 3 + 6j and the score 1 * 3 + 2 * 6 = 15.
        for (int g = 0; g < nv; g += 4)
            vstore(s + g, vadd(vload(s + g),
                               vadd(vmul(vload(xa + g), vload(ta + g)), vmul(vload(xb + g), vload(tb + g)))));
    }
    memcpy(out, s, sizeof(float) * (size_t)n);
}
